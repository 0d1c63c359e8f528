// Green balance of a development crop: bloom suppression, the global balance, the local
// equalisation and the grid map, at every Bayer phase a crop can have.
#include "UGGbalance.h"

#include "ImageTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UGridMap.h"
#include "URawCrop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// A mosaic of a crop whose rectangle starts at (left, top) of the raw buffer; the channel of
// (y, x) follows from the parities of left and top.
struct sCropMosaic {
    // fPhase keeps the parity of left in bit 0 and that of top in bit 1, so a crop at left 11, top
    // 6 has phase 1.
    int32_t fWidth, fHeight, fPhase;
    std::vector<uint16_t> fSamples;
    sRawCrop fCrop;

    // fCrop points into fSamples, so what the balance writes shows up through At(). Resizing
    // fSamples or copying the struct would leave that pointer on the wrong storage.
    sCropMosaic(int32_t left, int32_t top, int32_t width, int32_t height)
        : fWidth(width), fHeight(height), fPhase((left & 1) + 2 * (top & 1)), fSamples(size_t(width) * height)
    {
        fCrop.fBuffer = fSamples.data();
        fCrop.fWidth = width;
        fCrop.fRawBufferRect.Set(left, top, left + width, top + height);
    }
    uint16_t& At(int32_t y, int32_t x) { return fSamples[size_t(y) * fWidth + x]; }
    // The parities of the sample, column in bit 0 and row in bit 1, are flipped by the phase. With
    // phase 1, (0, 0) is channel 1 and (0, 1) is channel 0. The tests take 0 and 3 as red and
    // blue, 1 and 2 as the two greens.
    int32_t Channel(int32_t y, int32_t x) const { return ((2 * (y & 1)) | (x & 1)) ^ fPhase; }
    // Every sample of a channel at its level.
    void Fill(const uint16_t levels[4])
    {
        for (int32_t y = 0; y < fHeight; ++y)
            for (int32_t x = 0; x < fWidth; ++x)
                At(y, x) = levels[Channel(y, x)];
    }
};

// Pairs of {left, top}; in this order they give the phases 0, 1, 2 and 3.
const int32_t kOrigins[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

TEST(GGbalance, FindsChannelsByTheMosaicRule)
{
    for (const auto& origin : kOrigins) {
        sCropMosaic m(origin[0] + 10, origin[1] + 6, 8, 8);
        CGGbalance balance(m.fCrop);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x)
                EXPECT_EQ(balance.GetChannel(y, x), m.Channel(y, x));
        // A red in the raw buffer's even rows and columns.
        EXPECT_EQ(balance.GetChannel(origin[1], origin[0]), 0);
    }
}

TEST(GGbalance, SuppressesBloomAfterBrightRedOrBlue)
{
    CInstalledDebugManager<> debug;
    for (const auto& origin : kOrigins) {
        SCOPED_TRACE(testing::Message() << "crop origin " << origin[0] << ", " << origin[1]);
        const struct {
            const char* fWhat;
            uint16_t fBright;
            uint16_t fGreen;
            // Share of the diagonal mean in the corrected green. The checks use just its sign and
            // whether it equals 1; the expected value is worked out from fBright.
            double fWeight;   // -1: untouched
        } cases[] = {
            {"red of 55000", 55000, 2000, -1},
            {"red of 55001", 55001, 2000, 1.0 / 10535},
            {"saturated red", 65535, 2000, 1},
            {"saturated red, defective green", 65535, 0xFFFF, -1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.fWhat);
            sCropMosaic m(origin[0], origin[1], 12, 10);
            const uint16_t levels[4] = {3000, 1000, 1000, 500};
            m.Fill(levels);
            // Find a red at (4, x) with a green at (4, x + 1); its four diagonal greens are close
            // to their mean 1003.
            int32_t x = 2;
            // Greens take every other place in a row, so this stops at column 2 or 3. When top is
            // odd, row 4 holds blue instead of red, and the same cases then test a bright blue.
            while (m.Channel(4, x) != 0 && m.Channel(4, x) != 3)
                ++x;
            m.At(4, x) = c.fBright;
            m.At(4, x + 1) = c.fGreen;
            m.At(3, x) = 1000;
            m.At(3, x + 2) = 1002;
            m.At(5, x) = 1004;
            m.At(5, x + 2) = 1006;
            // Taken before the balance runs, because it corrects the crop's buffer in place.
            // Comparing whole buffers later also shows that no other sample moved.
            std::vector<uint16_t> expected = m.fSamples;
            // The weight rises linearly from 0 at 55000 to 1 at 65535, so the factor is 1 / 10535.
            // At 55001 the green becomes 2000 - 997 / 10535, about 1999.9, which the cast cuts to
            // 1999.
            if (c.fWeight >= 0)
                expected[size_t(4) * 12 + x + 1] =
                    uint16_t(1003.0 * ((c.fBright - 55000) * 9.492168960607498e-5) +
                             (1 - (c.fBright - 55000) * 9.492168960607498e-5) * c.fGreen);
            CGGbalance balance(m.fCrop);
            EXPECT_TRUE(balance.SuppressBloomGG());
            EXPECT_EQ(m.fSamples, expected);
            if (c.fWeight == 1) {
                EXPECT_EQ(m.At(4, x + 1), 1003);
            }
        }
    }
}

TEST(GGbalance, BloomLeavesMixedNeighbourhoodsAlone)
{
    // Two bright and two dark diagonal neighbours: the green keeps its value.
    CInstalledDebugManager<> debug;
    sCropMosaic m(0, 0, 8, 8);
    const uint16_t levels[4] = {3000, 1000, 1000, 500};
    m.Fill(levels);
    // The red is saturated, so nothing but the mixed diagonals can hold the correction back. Their
    // mean is 33000, and a green of 30000 replaced by it would show.
    m.At(2, 2) = 65535;
    m.At(2, 3) = 30000;
    m.At(1, 2) = m.At(1, 4) = 65000;
    m.At(3, 2) = m.At(3, 4) = 1000;
    const std::vector<uint16_t> before = m.fSamples;
    CGGbalance balance(m.fCrop);
    EXPECT_TRUE(balance.SuppressBloomGG());
    EXPECT_EQ(m.fSamples, before);

    sRawCrop empty;
    CGGbalance none(empty);
    EXPECT_FALSE(none.SuppressBloomGG());
    EXPECT_FALSE(none.BalanceLocal());
    EXPECT_FALSE(none.ApplyGridMap());
    EXPECT_FALSE(none.BuildGridMap());
}

TEST(GGbalance, GlobalBalanceChangesOnlyGreensAtEveryPhase)
{
    CInstalledDebugManager<> debug;
    for (const auto& origin : kOrigins) {
        SCOPED_TRACE(testing::Message() << "crop origin " << origin[0] << ", " << origin[1]);
        sCropMosaic m(origin[0] + 100, origin[1] + 40, 12, 10);
        const uint16_t levels[4] = {3000, 1250, 1000, 500};
        m.Fill(levels);
        // Puts the 0xFFFF of a defective sample on a green: (4, 4) if that is one, otherwise its
        // right neighbour.
        m.At(4, 4 + (m.Channel(4, 4) == 1 || m.Channel(4, 4) == 2 ? 0 : 1)) = 0xFFFF;
        std::vector<uint16_t> before = m.fSamples;
        CGGbalance balance(m.fCrop);
        // Drops the entries logged so far, so the message checked next has to come from this call.
        TakeLogEntries();
        EXPECT_TRUE(balance.BalanceGlobal());
        // Inside a border of two samples the area is 8 x 6, twelve 2 x 2 cells, which matches the
        // 12. The defective green disturbs neither the ratio 1250 / 1000 nor the count.
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Green balancing: G1/G2=1.250000 nggpix=12"));
        // Both greens move to their pair's mean.
        const uint16_t green1 = 1125, green2 = 1125;
        for (int32_t y = 0; y < 10; ++y)
            for (int32_t x = 0; x < 12; ++x) {
                const int32_t c = m.Channel(y, x);
                // Greens in the two outermost rows and columns on each side keep their values.
                const bool inner = y >= 2 && y < 8 && x >= 2 && x < 10;
                uint16_t expected = before[size_t(y) * 12 + x];
                if (inner && expected != 0xFFFF && c == 1)
                    expected = green1;
                if (inner && expected != 0xFFFF && c == 2)
                    expected = green2;
                EXPECT_EQ(m.At(y, x), expected) << y << ", " << x;
            }
    }

    // A uniform grey mosaic: ratio 1 and no change.
    sCropMosaic grey(1, 1, 12, 12);
    const uint16_t flat[4] = {2000, 2000, 2000, 2000};
    grey.Fill(flat);
    CGGbalance balance(grey.fCrop);
    EXPECT_TRUE(balance.BalanceGlobal());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Green balancing: G1/G2=1.000000 nggpix=16"));
    EXPECT_EQ(grey.fSamples, std::vector<uint16_t>(144, 2000));
}

TEST(GGbalance, LocalEqualisationLeavesFarRatiosAlone)
{
    CInstalledDebugManager<> debug;
    for (const auto& origin : kOrigins) {
        SCOPED_TRACE(testing::Message() << "crop origin " << origin[0] << ", " << origin[1]);
        sCropMosaic m(origin[0], origin[1], 24, 12);
        const uint16_t levels[4] = {1000, 1000, 1000, 1000};
        m.Fill(levels);
        const uint16_t values[4] = {1300, 700, 1100, 0xFFFF};   // ratios 1.3, 0.7, 1.1, defective
        int32_t columns[4];
        for (int32_t i = 0; i < 4; ++i) {
            // The starts 2, 7, 12 and 17 move right by at most one to reach a green. The columns
            // stay at least four apart, so the 3 x 3 squares round the test samples do not
            // overlap.
            int32_t x = 2 + 5 * i;
            while (m.Channel(6, x) != 1 && m.Channel(6, x) != 2)
                ++x;
            columns[i] = x;
            m.At(6, x) = values[i];
        }
        CGGbalance balance(m.fCrop);
        EXPECT_TRUE(balance.BalanceLocal());
        EXPECT_EQ(m.At(6, columns[0]), 1300);
        EXPECT_EQ(m.At(6, columns[1]), 700);
        // 1100 is near enough to the 1000 around it to be corrected, but it goes just part of the
        // way; the exact value is left open.
        EXPECT_GT(m.At(6, columns[2]), 1000);
        EXPECT_LT(m.At(6, columns[2]), 1100);
        EXPECT_EQ(m.At(6, columns[3]), 0xFFFF);
        // Everything else but the greens that have one of these as a diagonal neighbour stays.
        for (int32_t y = 0; y < 12; ++y)
            for (int32_t x = 0; x < 24; ++x) {
                // Greens diagonal to a test sample have an unusual neighbour themselves and may
                // move, so the 3 x 3 square round each test column is left out.
                bool near = false;
                for (int32_t column : columns)
                    near = near || (std::abs(y - 6) <= 1 && std::abs(x - column) <= 1);
                if (!near) {
                    EXPECT_EQ(m.At(y, x), 1000) << y << ", " << x;
                }
            }
    }
}

TEST(GGbalance, GridMapAtTheUpperLimitAndItsFile)
{
    CInstalledDebugManager<> debug;
    CTemporaryDumpFolder folder;
    CEnvironment dumps("ZR_DUMP_DIR", folder.Prefix().c_str());
    for (const auto& origin : kOrigins) {
        SCOPED_TRACE(testing::Message() << "crop origin " << origin[0] << ", " << origin[1]);
        // Green1 / Green2 = 1.25 everywhere: every cell is limited to 1.2.
        sCropMosaic m(origin[0], origin[1], 300, 260);
        const uint16_t levels[4] = {3000, 1250, 1000, 500};
        m.Fill(levels);
        CGGbalance balance(m.fCrop);
        ASSERT_TRUE(balance.BuildGridMap());
        const CGridMap* map = balance.GetGridMap();
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->fNbOfGridPoints_X, 2);
        EXPECT_EQ(map->fNbOfGridPoints_Y, 2);
        for (int32_t i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(map->GetValues()[i], 1.2f);
        EXPECT_FLOAT_EQ(map->fMean[0], 1.2f);
        ASSERT_EQ(balance.WriteGridMap("GGMap"), 0);

        // A bright red keeps the green after it as it is.
        m.At(10, 10 + (m.Channel(10, 10) == 0 || m.Channel(10, 10) == 3 ? 0 : 1)) = 60000;
        // The map was built before the 60000 was placed, so that sample can influence the
        // application of the map but not its values.
        ASSERT_TRUE(balance.ApplyGridMap());
        int32_t kept = 0;
        for (int32_t y = 0; y < 260; ++y)
            for (int32_t x = 0; x < 300; ++x) {
                const int32_t c = m.Channel(y, x);
                if (c == 0 || c == 3) {
                    EXPECT_TRUE(m.At(y, x) == levels[c] || m.At(y, x) == 60000);
                    continue;
                }
                // 1250 x 0.91667 is 1145.8, rounded to 1146. Because the limit 1.2 is below the
                // real ratio 1.25, the greens come closer but do not meet.
                const bool afterBright = x > 0 && m.At(y, x - 1) == 60000;
                kept += afterBright;
                // 1250 x (0.5 / 1.2 + 0.5) and 1000 x (0.5 x 1.2 + 0.5), both 1146 or 1100.
                EXPECT_EQ(m.At(y, x), afterBright ? levels[c] : (c == 1 ? 1146 : 1100)) << y << ", " << x;
            }
        EXPECT_EQ(kept, 1);

        // Read back from the file, applied to a fresh mosaic: the same result.
        sCropMosaic fresh(origin[0], origin[1], 300, 260);
        fresh.Fill(levels);
        CGGbalance reader(fresh.fCrop);
        ASSERT_EQ(reader.ReadGridMap("GGMap"), 0);
        ASSERT_TRUE(reader.ApplyGridMap());
        int32_t wrong = 0;
        for (int32_t y = 0; y < 260; ++y)
            for (int32_t x = 0; x < 300; ++x)
                wrong += fresh.Channel(y, x) == 1 && fresh.At(y, x) != 1146;
        EXPECT_EQ(wrong, 0);
    }
    // With no map built there is nothing to write, and a failed read leaves the map null, so
    // applying it is refused as well.
    sCropMosaic m(0, 0, 8, 8);
    CGGbalance balance(m.fCrop);
    EXPECT_EQ(balance.WriteGridMap("NoMap"), -1);
    EXPECT_EQ(balance.ReadGridMap("Missing"), -1);
    EXPECT_EQ(balance.GetGridMap(), nullptr);
    EXPECT_FALSE(balance.ApplyGridMap());
}

TEST(GGbalance, DumpsAndLogWithTheDebugKey)
{
    CInstalledDebugManager<> debug;
    CTemporaryDumpFolder folder;
    CEnvironment dumps("ZR_DUMP_DIR", folder.Prefix().c_str());
    std::string key = "DumpGGData";
    debug.fManager.SetKey(key, false, 1);
    sCropMosaic m(0, 0, 8, 6);
    const uint16_t levels[4] = {3000, 1000, 1000, 500};
    m.Fill(levels);
    // This saturated red, with a green of 2000 among diagonals of 1000, makes the single pixel
    // counted as corrected below.
    m.At(2, 2) = 65535;
    m.At(2, 3) = 2000;
    {
        CGGbalance balance(m.fCrop);
        // The histograms go to the standard error stream; keep them out of the test's output.
        std::fflush(stderr);
        const int saved = dup(2);
        const int quiet = open("/dev/null", O_WRONLY);
        // The flush above has to come before this switch, or text already buffered would vanish
        // into /dev/null along with the histograms.
        dup2(quiet, 2);
        const bool done = balance.SuppressBloomGG();
        // Pushes out what the call printed while descriptor 2 still leads to /dev/null; after the
        // next line it would reach the real stream.
        std::fflush(stderr);
        dup2(saved, 2);
        close(quiet);
        close(saved);
        EXPECT_TRUE(done);
        EXPECT_EQ(balance.GetCorrectedPixels(), 1);
        EXPECT_TRUE(balance.BalanceGlobal());
    }
    const std::string log = ReadText(debug.fFolder.Path() + "/GGBalanceLog.txt");
    EXPECT_NE(log.find("SuppressBloomGG(): nCorrectedPixels=1\n"), std::string::npos);
    EXPECT_NE(log.find("Green balancing: G1/G2="), std::string::npos);
    // The names carry the crop's 8 x 6 size. BalanceGlobal() ran too and added no dump.
    EXPECT_EQ(folder.Files(), (std::vector<std::string>{"BefBloomGGW8H6.raw", "BloomGGW8H6.raw"}));
}

}   // namespace
