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
    EXPECT_EQ(document.ReadPreview(pixels.data(), w, h), 0);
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

// A preview strip that runs past the end of the file is a failed read, not a black preview.
TEST(RawImageFilePreview, AStripPastTheEndOfTheFileFails)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sMiniVxf vxf;
    std::vector<uint8_t> bytes = vxf.Build();
    ASSERT_EQ(bytes[0], 'I');
    auto get32 = [&](size_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    const uint32_t ifd = get32(4);
    const uint32_t entries = uint32_t(bytes[ifd]) | uint32_t(bytes[ifd + 1]) << 8;
    bool patched = false;
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t entry = ifd + 2 + 12 * i;
        if ((uint32_t(bytes[entry]) | uint32_t(bytes[entry + 1]) << 8) == 273) {
            const uint32_t offset = uint32_t(bytes.size()) - 10;
            for (int b = 0; b < 4; ++b)
                bytes[entry + 8 + b] = uint8_t(offset >> (8 * b));
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    const std::string path = folder.Write("short.vxf", bytes);
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t w = 0, h = 0;
    std::vector<uint8_t> pixels(size_t(vxf.fPreviewWidth) * size_t(vxf.fPreviewHeight) * 3);
    EXPECT_EQ(document.ReadPreview(pixels.data(), w, h), -1);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageFile::ReadPreview - the preview of " + path + " cannot be read"));
}
