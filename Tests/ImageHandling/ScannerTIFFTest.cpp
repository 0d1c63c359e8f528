// The TIFF line source: the rectangle a description asks for, its scale, the end of the image,
// refused layouts, and source rectangles of odd sizes fitted to the image.
#include "MiniTiff.h"
#include "UImageDescription.h"
#include "UScannerTIFF.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A scanner over a memory TIFF; the bytes outlive the stream that reads them.
struct sSource {
    explicit sSource(const sMiniTiff& tiff) : fBytes(tiff.Build()) {}
    bool Attach()
    {
        auto* stream = new CStreamDirectMemory(fBytes.data(), uint32_t(fBytes.size()));
        if (fScanner.AttachStream(stream))
            return true;
        delete stream;
        return false;
    }
    std::vector<uint8_t> fBytes;
    CScannerTIFF fScanner;
};

CImageDescription Description(float zoom, int32_t resolution, float left, float top, float right, float bottom)
{
    CImageDescription description;
    description.SetZoom(zoom);
    description.SetResolution(resolution);
    description.SetCropEdges(left, top, right, bottom);
    return description;
}

}   // namespace

TEST(ScannerTIFF, ScaleAndRectangle)
{
    sMiniTiff tiff;
    tiff.fWidth = 300;
    tiff.fHeight = 200;
    // At scale 1 rows are copied from the crop's left column.
    {
        sSource source(tiff);
        ASSERT_TRUE(source.Attach());
        CImageDescription description = Description(100, 300, 1.0f, 0.5f, 2.0f, 1.5f);
        ASSERT_EQ(source.fScanner.Start(&description, false, nullptr, nullptr, 0), 0);
        EXPECT_EQ(source.fScanner.GetScale(), 1.0f);
        EXPECT_EQ(source.fScanner.GetCropLeftPixels(), 118);   // 1 cm at 300 ppi, rounded
        EXPECT_EQ(source.fScanner.GetCropTopPixels(), 59);
        std::vector<uint16_t> line(size_t(source.fScanner.GetOutputWidth()) * 3);
        uint32_t position = 0;
        ASSERT_EQ(source.fScanner.ReadLine(line.data(), position), 0);
        EXPECT_EQ(position, line.size());
        for (uint32_t x : {0u, 50u})
            for (uint32_t s = 0; s < 3; ++s)
                EXPECT_EQ(line[x * 3 + s], tiff.fSample(118 + x, 59, s) >> 2) << x << " " << s;
    }
    const struct {
        const char* fWhat;
        uint32_t fResolution;
        uint16_t fUnit;
        float fZoom, fRight;
        float fScale;
        uint32_t fWidth;
        double fFileResolution;
    } cases[] = {
        {"a 2.54 cm crop at 300 ppi asks for 300 pixels", 300, 2, 100, 2.54f, 1.0f, 300, 300},
        {"unit 1: the description's resolution", 72, 1, 50, 2.54f, 0.5f, 150, 300},
        {"unit 3: pixels per centimetre", 100, 3, 100, 2.54f, float(300.0 / 254.0), 300, 254},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        tiff.fResolution = c.fResolution;
        tiff.fUnit = c.fUnit;
        sSource source(tiff);
        ASSERT_TRUE(source.Attach());
        CImageDescription description = Description(c.fZoom, 300, 0, 0, c.fRight, c.fRight);
        ASSERT_EQ(source.fScanner.Start(&description, false, nullptr, nullptr, 0), 0);
        EXPECT_FLOAT_EQ(source.fScanner.GetScale(), c.fScale);
        EXPECT_EQ(source.fScanner.GetOutputWidth(), c.fWidth);
        EXPECT_EQ(source.fScanner.GetOutputHeight(), c.fWidth);
        EXPECT_NEAR(source.fScanner.GetResolution(), c.fFileResolution, 1e-9);
    }
}

TEST(ScannerTIFF, FullImageAndEndOfImage)
{
    sMiniTiff tiff;
    tiff.fWidth = 3072;
    tiff.fHeight = 8;
    sSource source(tiff);
    ASSERT_TRUE(source.Attach());
    source.fScanner.MakePreviewSpec(4000000);
    EXPECT_EQ(source.fScanner.GetSpecHeight(), 2u);   // 768 x 8 / 3072
    ASSERT_EQ(source.fScanner.Start(nullptr, true, nullptr, nullptr, 0), 0);
    EXPECT_EQ(source.fScanner.GetScale(), 0.25f);
    EXPECT_EQ(source.fScanner.GetOutputWidth(), 768u);
    std::vector<uint16_t> line(768 * 3);
    uint32_t position = 0;
    EXPECT_EQ(source.fScanner.ReadLine(line.data(), position), 0);
    EXPECT_EQ(source.fScanner.ReadLine(line.data(), position), 0);
    EXPECT_TRUE(source.fScanner.IsOpen());
    EXPECT_EQ(source.fScanner.ReadLine(line.data(), position), -1);
    EXPECT_FALSE(source.fScanner.IsOpen());
    EXPECT_EQ(position, 2u * 768 * 3);
    // Closed and without a file to open: no image.
    EXPECT_EQ(source.fScanner.Start(nullptr, true, nullptr, nullptr, 0), CScannerTIFF::kNoImage);
}

TEST(ScannerTIFF, ScanSpecRescales)
{
    CScanSpec spec(300, 301, 201, 3, 5);
    spec.SetResolution(150);
    EXPECT_EQ(spec.GetResolution(), 150u);
    EXPECT_EQ(spec.GetWidth(), 151u);   // 150.5 away from zero
    EXPECT_EQ(spec.GetHeight(), 101u);
    EXPECT_EQ(spec.GetLeft(), 2u);
    EXPECT_EQ(spec.GetTop(), 3u);
    CScanSpec side(768, 768, 1024, 0, 0);
    side.LimitSide(900);
    EXPECT_EQ(side.GetHeight(), 900u);
    EXPECT_EQ(side.GetWidth(), 675u);
}

// Only interleaved RGB of 8 or 16 bits fills the line buffer as sized; other layouts are
// refused and the stream stays with the caller.
TEST(ScannerTIFF, AttachRefusesOtherLayouts)
{
    const struct {
        uint16_t fSamples, fBits;
        bool fAccepted;
    } cases[] = {
        {3, 16, true}, {3, 8, true}, {1, 16, false}, {1, 8, false}, {4, 8, false}, {4, 16, false},
    };
    for (const auto& c : cases) {
        sMiniTiff tiff;
        tiff.fSamples = c.fSamples;
        tiff.fBits = c.fBits;
        sSource source(tiff);
        EXPECT_EQ(source.Attach(), c.fAccepted) << c.fSamples << " x " << c.fBits;
        EXPECT_EQ(source.fScanner.IsOpen(), c.fAccepted);
    }
}

// Zooms whose output pixels round up ask for more source pixels than the image has (1001 at 50 %
// asks for 1002); the rectangle is fitted to the image and every line is delivered. Under the
// sanitizers this also shows that no row is read past its end.
TEST(ScannerTIFF, OddSizesStayInsideTheImage)
{
    const struct {
        uint32_t fWidth, fHeight;
        float fZoom;
    } cases[] = {
        {1001, 1001, 50}, {7, 5, 33}, {13, 1, 150}, {1, 1, 10}, {999, 3, 66.6f}, {5, 9, 100}, {17, 17, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fWidth << " x " << c.fHeight << " at " << c.fZoom);
        sMiniTiff tiff;
        tiff.fWidth = c.fWidth;
        tiff.fHeight = c.fHeight;
        sSource source(tiff);
        ASSERT_TRUE(source.Attach());
        CImageDescription description =
            Description(c.fZoom, 300, 0, 0, source.fScanner.GetWidthCm(), source.fScanner.GetHeightCm());
        ASSERT_EQ(source.fScanner.Start(&description, false, nullptr, nullptr, 0), 0);
        EXPECT_LE(source.fScanner.GetSourceLeft() + source.fScanner.GetSourceWidth(), c.fWidth);
        EXPECT_LE(uint32_t(source.fScanner.GetSourceTop()) + source.fScanner.GetSourceLines(), c.fHeight);
        const uint32_t lines = source.fScanner.GetOutputHeight();
        std::vector<uint16_t> line(size_t(source.fScanner.GetOutputWidth()) * 3);
        uint32_t position = 0, delivered = 0;
        int16_t status = 0;
        while ((status = source.fScanner.ReadLine(line.data(), position)) == 0)
            ++delivered;
        EXPECT_EQ(status, -1);
        EXPECT_EQ(delivered, lines);
    }
}

TEST(ScannerTIFF, RowThatCannotBeReadEndsTheImage)
{
    sMiniTiff tiff;
    tiff.fWidth = 10;
    tiff.fHeight = 6;
    sSource source(tiff);
    source.fBytes.resize(source.fBytes.size() - 3 * 10 * 6);   // the last three rows are gone
    ASSERT_TRUE(source.Attach());
    CImageDescription description =
        Description(100, 300, 0, 0, source.fScanner.GetWidthCm(), source.fScanner.GetHeightCm());
    ASSERT_EQ(source.fScanner.Start(&description, false, nullptr, nullptr, 0), 0);
    std::vector<uint16_t> line(30);
    uint32_t position = 0;
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(source.fScanner.ReadLine(line.data(), position), 0);
    EXPECT_EQ(source.fScanner.ReadLine(line.data(), position), CScannerTIFF::kReadFailed);
    EXPECT_FALSE(source.fScanner.IsOpen());
}
