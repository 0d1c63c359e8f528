// The stored 8-bit preview of a raw document, read upright.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MiniVxf.h"
#include "RawDocumentSupport.h"
#include "URawImageFile.h"
#include "URotateByOrientation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Each orientation turns the stored preview upright: a quarter turn exchanges the sides.
TEST(RawImageFilePreview, ReadsTheStoredPreviewUpright)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const struct {
        uint16_t fOrientation;
        int32_t fTurn;   // the same turn as an orientation transform
    } cases[] = {{1, 1}, {6, 6}, {3, 3}, {8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fOrientation);
        sMiniVxf vxf;
        vxf.fOrientation = c.fOrientation;
        const std::string path = folder.Write("a.vxf", vxf.Build());
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        const bool sideways = c.fTurn >= 5;
        int32_t w = 0, h = 0;
        ASSERT_EQ(document.ReadPreview(nullptr, w, h), 0);
        EXPECT_EQ(w, sideways ? vxf.fPreviewHeight : vxf.fPreviewWidth);
        EXPECT_EQ(h, sideways ? vxf.fPreviewWidth : vxf.fPreviewHeight);

        std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 3, 0xAB);
        ASSERT_EQ(document.ReadPreview(pixels.data(), w, h), 0);
        const std::vector<uint8_t> stored = vxf.Pixels();
        std::vector<uint8_t> upright(stored.size());
        OrientRGB8Image(vxf.fPreviewWidth, vxf.fPreviewHeight, stored.data(), upright.data(), c.fTurn);
        EXPECT_EQ(pixels, upright);
    }
}

// A buffer left unfilled is reported as a failure, not as a preview.
TEST(RawImageFilePreview, RefusesAStripLongerThanThePreview)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sMiniVxf vxf;
    vxf.fExtraPreviewRows = 2;
    const std::string path = folder.Write("a.vxf", vxf.Build());
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t w = 0, h = 0;
    std::vector<uint8_t> pixels(size_t(vxf.fPreviewWidth) * size_t(vxf.fPreviewHeight) * 3, 0xAB);
    EXPECT_EQ(document.ReadPreview(pixels.data(), w, h), -1);
    EXPECT_EQ(w, vxf.fPreviewWidth);
    EXPECT_EQ(h, vxf.fPreviewHeight);
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0xAB));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Invalid preview length 108 expected 72 file " + path));
}

TEST(RawImageFilePreview, ADocumentWithoutAnEightBitPreviewHasNone)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Path("missing.vxf");
    CRawImageFile missing(CFileSpec(path.c_str()), false, 0);
    int32_t w = 0, h = 0;
    EXPECT_EQ(missing.ReadPreview(nullptr, w, h), -1);
}
