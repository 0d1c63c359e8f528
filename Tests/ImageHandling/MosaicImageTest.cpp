// Bayer phase rules of mosaics, their colour planes and neighbour counts, and crop views.
#include "ImageTestSupport.h"
#include "LogCapture.h"
#include "UMosaicImage.h"

#include <gtest/gtest.h>

#include <memory>

namespace {
using tImage = std::unique_ptr<CGenImage>;

// The colour (0 red, 1 Green1, 2 Green2, 3 blue) of (x, y) under a phase, from the definition:
// red sits at column (phase & 1) and row (phase >> 1) of every 2 x 2 cell.
int32_t Colour(int32_t phase, int32_t x, int32_t y)
{
    const bool redRow = ((y - (phase >> 1)) & 1) == 0, redColumn = ((x - (phase & 1)) & 1) == 0;
    return redRow ? (redColumn ? 0 : 1) : (redColumn ? 2 : 3);
}

// A mosaic whose every sample holds its colour in the high byte and a position code in the low.
std::unique_ptr<CMosaicImage> ColourMosaic(int32_t width, int32_t height, int32_t phase)
{
    auto mosaic = std::make_unique<CMosaicImage>(width, height, 1, CGenImage::eTypeUInt16,
                                                 CGenImage::eAllocateUninitialised, nullptr, -1, phase);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            Put<uint16_t>(*mosaic, x, y, 0, uint16_t(Colour(phase, x, y) << 8 | ((y * width + x) & 0xFF)));
    return mosaic;
}

// Every sample of the mosaic has the colour its phase says, which is what every stage relies on.
// Exchanging rows and columns turns the greens of red rows into greens of red columns.
void ExpectPhaseMatchesSamples(const CMosaicImage& mosaic, bool greensExchanged = false)
{
    const int32_t exchanged[] = {0, 2, 1, 3};
    for (int32_t y = 0; y < mosaic.fHeight; ++y)
        for (int32_t x = 0; x < mosaic.fWidth; ++x) {
            int32_t colour = At<uint16_t>(mosaic, x, y) >> 8;
            if (greensExchanged)
                colour = exchanged[colour];
            ASSERT_EQ(colour, Colour(mosaic.GetBayerPhase(), x, y)) << x << ", " << y;
            ASSERT_EQ(mosaic.IsRedRow(y), colour < 2);
            ASSERT_EQ(mosaic.IsRedColumn(x), colour == 0 || colour == 2);
        }
}
}   // namespace

TEST(MosaicPhase, FieldsAndRedRowsAndColumns)
{
    const struct { int32_t fPhase; bool fRedRow0, fRedColumn0; } cases[] = {
        {0, true, true}, {1, true, false}, {2, false, true}, {3, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPhase);
        CMosaicImage mosaic(4, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, c.fPhase);
        EXPECT_EQ(mosaic.GetColumnPhase(), c.fPhase & 1);
        EXPECT_EQ(mosaic.GetRowPhase(), c.fPhase >> 1);
        EXPECT_EQ(mosaic.IsRedRow(0), c.fRedRow0);
        EXPECT_EQ(mosaic.IsRedColumn(0), c.fRedColumn0);
        EXPECT_NE(mosaic.IsRedRow(1), c.fRedRow0);
    }
    const char* names[] = {"Red", "Green1", "Green2", "Blue"};
    for (int32_t c = 0; c < 4; ++c)
        EXPECT_STREQ(CMosaicImage::GetChannelName(c), names[c]);
    EXPECT_STREQ(CMosaicImage::GetChannelName(4), "");
}

TEST(MosaicPhase, CropsSplitsAndTransposesKeepColoursInPlace)
{
    // The phase a derived mosaic reports must describe the samples it holds.
    const struct { const char* fWhat; int32_t fSourcePhase, fX, fY, fExpected; } crops[] = {
        {"odd column", 1, 1, 0, 0}, {"odd column and row", 1, 1, 1, 2}, {"odd row", 1, 0, 1, 3},
        {"even origin", 1, 2, 2, 1}, {"phase 2 at odd column", 2, 3, 2, 3}, {"phase 3 at both odd", 3, 1, 3, 0},
    };
    for (const auto& c : crops) {
        SCOPED_TRACE(c.fWhat);
        auto source = ColourMosaic(9, 8, c.fSourcePhase);
        CMosaicImage crop(c.fX, 5, c.fY, 4, *source);
        EXPECT_EQ(crop.GetBayerPhase(), c.fExpected);
        ExpectPhaseMatchesSamples(crop);
        CCropMosaicImage view(c.fX, 5, c.fY, 4, *source);
        EXPECT_EQ(view.GetBayerPhase(), c.fExpected);
        EXPECT_EQ(view.fOriginX, c.fX);
    }

    const struct { bool fAtColumn; int32_t fPosition, fFirst, fSecond; } splits[] = {
        {true, 5, 1, 0}, {false, 5, 1, 3}, {true, 4, 1, 1}, {false, 2, 1, 1},
    };
    for (const auto& s : splits) {
        SCOPED_TRACE(testing::Message() << (s.fAtColumn ? "column " : "row ") << s.fPosition);
        auto source = ColourMosaic(9, 8, 1);
        CGenImage *first = nullptr, *second = nullptr;
        ASSERT_TRUE(source->Split(first, second, s.fAtColumn, s.fPosition));
        std::unique_ptr<CMosaicImage> a(dynamic_cast<CMosaicImage*>(first)), b(dynamic_cast<CMosaicImage*>(second));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->GetBayerPhase(), s.fFirst);
        EXPECT_EQ(b->GetBayerPhase(), s.fSecond);
        ExpectPhaseMatchesSamples(*a);
        ExpectPhaseMatchesSamples(*b);
    }

    for (int32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE(phase);
        auto source = ColourMosaic(7, 4, phase);
        std::unique_ptr<CMosaicImage> transposed(source->Transpose(CGenImage::eAllocateUninitialised, nullptr));
        ASSERT_TRUE(transposed);
        const int32_t exchanged[] = {0, 2, 1, 3};
        EXPECT_EQ(transposed->GetBayerPhase(), exchanged[phase]);
        ExpectPhaseMatchesSamples(*transposed, true);
    }
}

TEST(MosaicPhase, CopiesAndJoinsKeepThePhase)
{
    auto source = ColourMosaic(4, 2, 3);
    source->fDumpFolder = "/dumps/";
    CMosaicImage copy(*source, CGenImage::eAllocateCopy);
    EXPECT_EQ(copy.GetBayerPhase(), 3);
    EXPECT_EQ(copy.fDumpFolder, "/dumps/");
    EXPECT_EQ(0, std::memcmp(copy.fBuffer, source->fBuffer, 16));
    CMosaicImage joined(*source, *ColourMosaic(4, 2, 3), false);
    EXPECT_EQ(joined.GetBayerPhase(), 3);
    ExpectPhaseMatchesSamples(joined);
}

TEST(MosaicPlanes, SplitChannelsFollowsThePhase)
{
    for (int32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE(phase);
        auto mosaic = ColourMosaic(5, 5, phase);
        CGenImage* planes[4];
        ASSERT_TRUE(mosaic->SplitChannels(planes));
        tImage owned[4] = {tImage(planes[0]), tImage(planes[1]), tImage(planes[2]), tImage(planes[3])};
        for (int32_t c = 0; c < 4; ++c) {
            ASSERT_EQ(planes[c]->fWidth, 2);   // 5 / 2, truncated
            ASSERT_EQ(planes[c]->fHeight, 2);
            for (int32_t j = 0; j < 2; ++j)
                for (int32_t k = 0; k < 2; ++k)
                    EXPECT_EQ(At<uint16_t>(*planes[c], k, j) >> 8, c);
        }
        // Plane row 0 comes from the first red row (for blue: the first blue row).
        const int32_t redRow = phase >> 1, redColumn = phase & 1;
        EXPECT_EQ(At<uint16_t>(*planes[0], 0, 0) & 0xFF, redRow * 5 + redColumn);
        EXPECT_EQ(At<uint16_t>(*planes[3], 0, 0) & 0xFF, (1 - redRow) * 5 + 1 - redColumn);
    }
    CMosaicImage empty(4, 4, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, nullptr, -1, 0);
    CGenImage* planes[4];
    EXPECT_FALSE(empty.SplitChannels(planes));
    EXPECT_EQ(planes[0], nullptr);

    // Other element sizes move whole elements.
    CMosaicImage bytes(4, 2, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateUninitialised, nullptr, -1, 0);
    for (uint8_t i = 0; i < 8; ++i)
        static_cast<uint8_t*>(bytes.fBuffer)[i] = uint8_t(10 + i);
    ASSERT_TRUE(bytes.SplitChannels(planes));
    tImage owned[4] = {tImage(planes[0]), tImage(planes[1]), tImage(planes[2]), tImage(planes[3])};
    EXPECT_EQ(At<uint8_t>(*planes[CMosaicImage::eBlue], 1, 0), 17);
    EXPECT_EQ(At<uint8_t>(*planes[CMosaicImage::eGreen1], 1, 0), 13);
}

TEST(MosaicPlanes, FillChannelAndMosaicFromRGB)
{
    CMosaicImage mosaic(3, 3, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 3);
    ASSERT_TRUE(mosaic.FillChannel(CMosaicImage::eGreen1, 7));   // counted from the corner, phase aside
    EXPECT_EQ(std::vector<uint16_t>(static_cast<uint16_t*>(mosaic.fBuffer), static_cast<uint16_t*>(mosaic.fBuffer) + 9),
              (std::vector<uint16_t>{0, 7, 0, 0, 0, 0, 0, 7, 0}));
    EXPECT_FALSE(mosaic.FillChannel(4, 1));

    std::vector<uint16_t> rgb(3 * 3 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint16_t(i);
    std::unique_ptr<uint16_t[]> out(CMosaicImage::MosaicFromRGB(rgb.data(), 3, 3));
    ASSERT_TRUE(out);
    // R G R / G B G / R G R, each from its own pixel.
    EXPECT_EQ(std::vector<uint16_t>(out.get(), out.get() + 9), (std::vector<uint16_t>{0, 4, 6, 10, 14, 16, 18, 22, 24}));
    EXPECT_EQ(CMosaicImage::MosaicFromRGB(nullptr, 3, 3), nullptr);
    EXPECT_EQ(CMosaicImage::MosaicFromRGB(rgb.data(), 0, 3), nullptr);
}

TEST(MosaicNeighbours, CountsMatchTheWindow)
{
    const struct { int32_t fSize, fRed, fGreen1, fGreen2, fBlue; } atRed[] = {
        {3, 1, 2, 2, 4}, {5, 9, 6, 6, 4}, {7, 9, 12, 12, 16},
    };
    for (const auto& c : atRed) {
        int32_t r, g1, g2, b;
        ASSERT_TRUE(CMosaicImage::GetNbNeighbourColoursAtRed(c.fSize, r, g1, g2, b));
        EXPECT_EQ((std::vector<int32_t>{r, g1, g2, b}), (std::vector<int32_t>{c.fRed, c.fGreen1, c.fGreen2, c.fBlue}));
    }
    // Against counting the colours of a phase 0 mosaic in the window, for a range of sizes.
    for (int32_t size = 1; size <= 12; ++size) {
        SCOPED_TRACE(size);
        const bool odd = size & 1;
        const int32_t half = size / 2;
        const struct { bool (*fCount)(int32_t, int32_t&, int32_t&, int32_t&, int32_t&); int32_t fX, fY; } kinds[] = {
            {&CMosaicImage::GetNbNeighbourColoursAtRed, 0, 0},
            {&CMosaicImage::GetNbNeighbourColoursAtGreen1, 1, 0},
            {&CMosaicImage::GetNbNeighbourColoursAtRedTopLeft, 0, 0},
        };
        for (const auto& kind : kinds) {
            int32_t got[4];
            const bool wantsOdd = kind.fCount != &CMosaicImage::GetNbNeighbourColoursAtRedTopLeft;
            TakeLogEntries();
            ASSERT_EQ(kind.fCount(size, got[0], got[1], got[2], got[3]), wantsOdd == odd);
            if (wantsOdd != odd) {
                EXPECT_EQ(got[0] + got[1] + got[2] + got[3], 0);
                EXPECT_EQ(TakeLogEntries().size(), 1u);
                continue;
            }
            // An odd window spans -half..half around the site; an even one -half + 1..half, so
            // that the site is the top-left of its centre block.
            const int32_t from = odd ? -half : -half + 1;
            int32_t counted[4] = {};
            for (int32_t dy = from; dy < from + size; ++dy)
                for (int32_t dx = from; dx < from + size; ++dx)
                    ++counted[Colour(0, kind.fX + dx + 64, kind.fY + dy + 64)];
            EXPECT_EQ((std::vector<int32_t>(got, got + 4)), (std::vector<int32_t>(counted, counted + 4)));
        }
    }
}

TEST(CropViews, OriginsSharingAndTranspose)
{
    tImage source = MakeSampleImage(6, 4, 1);
    CCropImage crop(2, 3, 1, 2, *source);
    EXPECT_EQ(crop.fOriginX, 2);
    EXPECT_EQ(crop.fOriginY, 1);
    EXPECT_EQ(At<uint16_t>(crop, 0, 0), Sample(2, 1, 0));

    CCropImage shared(10, 20, *source, CGenImage::eWrapBuffer);
    EXPECT_EQ(shared.fBuffer, source->fBuffer);
    EXPECT_FALSE(shared.fOwnsBuffer);
    EXPECT_EQ(shared.fOriginX, 10);
    CCropImage copied(10, 20, *source, CGenImage::eAllocateCopy);
    EXPECT_NE(copied.fBuffer, source->fBuffer);
    EXPECT_EQ(At<uint16_t>(copied, 5, 3), Sample(5, 3, 0));
    CCropImage again(crop, CGenImage::eAllocateCopy);
    EXPECT_EQ(again.fOriginX, 2);
    EXPECT_EQ(At<uint16_t>(again, 2, 1), Sample(4, 2, 0));

    std::unique_ptr<CCropImage> transposed(crop.Transpose(CGenImage::eWrapBuffer, nullptr));
    ASSERT_TRUE(transposed);
    EXPECT_TRUE(transposed->fOwnsBuffer);   // always its own copy
    EXPECT_EQ(transposed->fOriginX, 1);
    EXPECT_EQ(transposed->fOriginY, 2);
    EXPECT_EQ(At<uint16_t>(*transposed, 1, 2), Sample(2 + 2, 1 + 1, 0));

    auto mosaic = ColourMosaic(6, 4, 2);
    CCropMosaicImage mosaicView(4, 8, *mosaic, CGenImage::eWrapBuffer);
    EXPECT_EQ(mosaicView.fBuffer, mosaic->fBuffer);
    EXPECT_EQ(mosaicView.GetBayerPhase(), 2);
    CCropMosaicImage mosaicCopy(mosaicView, CGenImage::eAllocateCopy);
    EXPECT_EQ(mosaicCopy.fOriginY, 8);
    ExpectPhaseMatchesSamples(mosaicCopy);
}

TEST(MosaicDumps, DumpSplitWritesFourPlanes)
{
    CTemporaryDumpFolder folder;
    CEnvironment configured("ZR_DUMP_DIR", folder.Prefix().c_str());
    const std::vector<uint16_t> samples = {1, 2, 3, 4, 5, 6, 7, 8};   // 4 x 2
    EXPECT_TRUE(CMosaicImage::DumpSplit(4, 2, samples.data(), "Shot"));
    EXPECT_EQ(folder.Files(), (std::vector<std::string>{"ShotSplitBlueW2H1.raw", "ShotSplitGreen1W2H1.raw",
                                                         "ShotSplitGreen2W2H1.raw", "ShotSplitRedW2H1.raw"}));
    EXPECT_EQ(ReadBytes(folder / "ShotSplitGreen2W2H1.raw"), (std::vector<uint8_t>{5, 0, 7, 0}));
    EXPECT_FALSE(CMosaicImage::DumpSplit(4, 2, nullptr, "Nothing"));
}
