// The TIFF line source: the rectangle a description asks for, its scale, the end of the image,
// refused layouts, and source rectangles of odd sizes fitted to the image.
#include "MemoryFileStream.h"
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

// At scale 1 the file's rows arrive from the crop's corner; a crop reaching past the right and
// bottom edges is fitted to the image, so its last column and its last row repeat. Rows come
// alike from memory and from a file-like stream, with 8 and 16 bits, and whether or not a
// preview destination makes them pass through the source's own row buffer.
TEST(ScannerTIFF, ScaleOneDeliversTheFileRows)
{
    constexpr uint32_t kWidth = 10, kHeight = 6, kLeft = 3, kTop = 2, kOut = 9, kLines = 6;
    const auto cm = [](uint32_t pixels) { return float(pixels) * 2.54f / 300.0f; };
    for (uint16_t bits : {uint16_t(8), uint16_t(16)}) {
        for (bool fileStream : {false, true}) {
            for (bool preview : {false, true}) {
                SCOPED_TRACE(testing::Message() << bits << " bits" << (fileStream ? ", file stream" : ", memory")
                                                << (preview ? ", preview" : ""));
                sMiniTiff tiff;
                tiff.fWidth = kWidth;
                tiff.fHeight = kHeight;
                tiff.fBits = bits;
                tiff.fSample = [bits](uint32_t x, uint32_t y, uint32_t s) {
                    return uint16_t((x * 31 + y * 7 + s * 3 + 1) * (bits == 8 ? 1 : 257) & (bits == 8 ? 0xFF : 0xFFFF));
                };
                sSource source(tiff);
                if (fileStream) {
                    auto* stream = new CMemoryFileStream(false, source.fBytes);
                    ASSERT_TRUE(source.fScanner.AttachStream(stream));
                } else {
                    ASSERT_TRUE(source.Attach());
                }
                CImageDescription description =
                    Description(100, 300, cm(kLeft), cm(kTop), cm(kLeft + kOut), cm(kTop + kLines));
                std::vector<uint16_t> previewPixels(4 * 3 * 4, 0);
                ASSERT_EQ(source.fScanner.Start(&description, false, nullptr, preview ? previewPixels.data() : nullptr,
                                                preview ? 4 : 0),
                          0);
                ASSERT_EQ(source.fScanner.GetScale(), 1.0f);
                ASSERT_EQ(source.fScanner.GetOutputWidth(), kOut);
                ASSERT_EQ(source.fScanner.GetOutputHeight(), kLines);
                const auto expected = [&](uint32_t x, uint32_t y, uint32_t s) -> uint16_t {
                    const uint16_t v = tiff.fSample(std::min(kLeft + x, kWidth - 1), std::min(kTop + y, kHeight - 1), s);
                    return bits == 8 ? uint16_t(v << 6) : uint16_t(v >> 2);
                };
                uint32_t position = 0;
                for (uint32_t y = 0; y < kLines; ++y) {
                    std::vector<uint16_t> line(kOut * 3 + 3, 0xBEEF);
                    ASSERT_EQ(source.fScanner.ReadLine(line.data(), position), 0) << "line " << y;
                    for (uint32_t x = 0; x < kOut; ++x)
                        for (uint32_t s = 0; s < 3; ++s)
                            EXPECT_EQ(line[x * 3 + s], expected(x, y, s)) << "x " << x << " y " << y << " s " << s;
                    EXPECT_EQ(line[kOut * 3], 0xBEEF);   // nothing past the line
                }
                std::vector<uint16_t> line(kOut * 3);
                EXPECT_EQ(source.fScanner.ReadLine(line.data(), position), -1);
                EXPECT_EQ(position, kOut * 3 * kLines);
            }
        }
    }
}

// Resized lines come from the rectangle's columns only: fed with whole rows (a preview destination
// makes the source decode them) or with the rectangle's columns alone, they are the same.
TEST(ScannerTIFF, ResizedLinesReadOnlyTheRectangle)
{
    sMiniTiff tiff;
    tiff.fWidth = 40;
    tiff.fHeight = 30;
    tiff.fSample = [](uint32_t x, uint32_t y, uint32_t s) { return uint16_t((x * 1999 + y * 577 + s * 4099) & 0xFFFF); };
    const auto cm = [](float pixels) { return pixels * 2.54f / 300.0f; };
    for (const float zoom : {50.0f, 37.5f, 66.6f, 150.0f}) {
        SCOPED_TRACE(zoom);
        std::vector<uint16_t> lines[2];
        for (const bool preview : {false, true}) {
            sSource source(tiff);
            ASSERT_TRUE(source.Attach());
            // A crop from (6, 4) to (26, 20) in source pixels; its right part is never read.
            const float f = zoom / 100.0f;
            CImageDescription description = Description(zoom, 300, cm(6 * f), cm(4 * f), cm(26 * f), cm(20 * f));
            std::vector<uint16_t> previewPixels(8 * 3 * 8, 0);
            ASSERT_EQ(source.fScanner.Start(&description, false, nullptr, preview ? previewPixels.data() : nullptr,
                                            preview ? 8 : 0),
                      0);
            ASSERT_LT(source.fScanner.GetSourceLeft() + source.fScanner.GetSourceWidth(), tiff.fWidth);
            std::vector<uint16_t> line(size_t(source.fScanner.GetOutputWidth()) * 3);
            uint32_t position = 0;
            while (source.fScanner.ReadLine(line.data(), position) == 0)
                lines[preview].insert(lines[preview].end(), line.begin(), line.end());
        }
        EXPECT_FALSE(lines[0].empty());
        EXPECT_EQ(lines[0], lines[1]);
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
