/*
 * Checks the detection of columns that stand out from a dark zone, together with the column
 * profile and statistics functions beside it. Zone builds synthetic 16-bit frames, Detect runs the
 * detector over a whole frame and gathers its outputs, and Reported turns the filtered profile
 * into a sparse map that compares easily with an expected one. Outputs start at 0xDEAD, so a
 * result the detector left alone can be told from a computed one. The detection cases set the
 * global gCameraPreferences and clear it again before they end.
 */
#include "UBrightColumns.h"
#include "UCameraPreferences.h"
#include "UGeometry.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {
// A noiseless dark zone of level 100 with some columns brighter by the given amounts.
std::vector<uint16_t> Zone(int32_t width, int32_t height, const std::map<int32_t, int32_t>& bright)
{
    std::vector<uint16_t> zone(size_t(width) * height, 100);
    // The keys of bright must lie below width, since the index is not checked: a key equal to
    // width would land in column 0 of the next row.
    for (const auto& [column, excess] : bright)
        for (int32_t y = 0; y < height; ++y)
            zone[size_t(y) * width + column] = uint16_t(100 + excess);
    return zone;
}

struct sDetection {
    std::vector<uint16_t> fProfile, fFiltered;
    uint16_t fVariance = 0xDEAD, fThreshold = 0xDEAD, fCount = 0xDEAD;
};

sDetection Detect(const std::vector<uint16_t>& zone, int32_t width, int32_t height)
{
    sDetection d;
    d.fProfile.assign(size_t(width), 0xDEAD);
    d.fFiltered.assign(size_t(width), 0xDEAD);
    DetectBrightColumns(zone.data(), width, CXRect(0, 0, width, height), d.fProfile.data(), d.fFiltered.data(),
                        &d.fVariance, &d.fThreshold, &d.fCount);
    return d;
}

// Zero means not reported. After a run that measured nothing the map would hold every column,
// because 0xDEAD is non-zero too, so such a run is checked on the fields directly.
std::map<int32_t, int32_t> Reported(const sDetection& d)
{
    std::map<int32_t, int32_t> columns;
    for (size_t i = 0; i < d.fFiltered.size(); ++i)
        if (d.fFiltered[i])
            columns[int32_t(i)] = d.fFiltered[i];
    return columns;
}
}   // namespace

TEST(BrightColumns, DetectionCases)
{
    const struct {
        const char* fWhat;
        int32_t fWidth;
        std::map<int32_t, int32_t> fBright;
        // fCount includes columns that give way to a neighbour, so it can exceed the size of
        // fReported: the pair of 100 and 300 counts 2 and reports 1.
        uint16_t fVariance, fThreshold, fCount;
        std::map<int32_t, int32_t> fReported;
    } cases[] = {
        {"flat zone", 40, {}, 0, 8, 0, {}},
        {"one column 150 brighter, too far from its neighbours to count as noise", 40, {{20, 150}}, 0, 8, 1, {{20, 150}}},
        {"adjacent 100 and 300: the 100 is noise, the stronger one stays", 1000, {{500, 100}, {501, 300}}, 10, 30, 2,
         {{501, 300}}},
        {"the two columns at either end are never reported", 40, {{0, 150}, {1, 150}, {38, 150}, {39, 150}}, 0, 8, 0, {}},
        {"adjacent equal columns: the earlier one gives way", 4000, {{2000, 300}, {2001, 300}}, 45, 135, 2,
         {{2001, 300}}},
    };
    gCameraPreferences = nullptr;   // the factor is then 3.0
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // Fifteen rows make five row-triples, the smallest height that gives a profile. The
        // expected thresholds follow from the factor: 10 x 3.0 = 30 and 45 x 3.0 = 135, while a
        // variance of 0 gives the floor of 8.
        const sDetection d = Detect(Zone(c.fWidth, 15, c.fBright), c.fWidth, 15);
        EXPECT_EQ(d.fVariance, c.fVariance);
        EXPECT_EQ(d.fThreshold, c.fThreshold);
        EXPECT_EQ(d.fCount, c.fCount);
        EXPECT_EQ(Reported(d), c.fReported);
    }

    CCameraPreferences preferences;
    // The same two columns gave variance 10 and threshold 30 above. Here the threshold falls to
    // 20, so 512 acts as a factor of 2.0.
    preferences.fBrightColumnFactor = 512;
    gCameraPreferences = &preferences;
    const sDetection twice = Detect(Zone(1000, 15, {{500, 100}, {501, 300}}), 1000, 15);
    // preferences is a local object, so the global pointer has to be cleared before it goes out of
    // scope.
    gCameraPreferences = nullptr;
    EXPECT_EQ(twice.fThreshold, 20);
}

TEST(BrightColumns, ProfileCountsCompleteGroupsOfRowTriples)
{
    // 14 rows: nothing is measured and every output keeps its contents.
    const sDetection short14 = Detect(Zone(20, 14, {{10, 150}}), 20, 14);
    EXPECT_EQ(short14.fVariance, 0xDEAD);
    EXPECT_EQ(short14.fCount, 0xDEAD);
    EXPECT_EQ(short14.fProfile[10], 0xDEAD);

    // 20 rows: six row-triples, one complete group of five; the sixth (rows 15-17) is left out.
    std::vector<uint16_t> zone = Zone(20, 20, {});
    for (int32_t y = 15; y < 18; ++y)
        zone[size_t(y) * 20 + 7] = 9000;
    uint16_t profile[20];
    ASSERT_TRUE(ColumnProfile(zone.data(), 20, CXRect(0, 0, 20, 20), profile));
    EXPECT_EQ(profile[7], 100);

    // A window inside a larger frame reads at the frame's stride.
    const std::vector<uint16_t> frame = Zone(30, 40, {{12, 40}});
    // The window starts at column 10, so the bright frame column 12 appears at profile index 2,
    // with 100 + 40 = 140.
    ASSERT_TRUE(ColumnProfile(frame.data(), 30, CXRect(10, 5, 20, 35), profile));
    EXPECT_EQ(profile[2], 140);
    EXPECT_EQ(profile[3], 100);

    uint16_t mean = 0, variance = 0;
    const uint16_t two[] = {5, 5};
    EXPECT_FALSE(ProfileStatistics(two, 1, 2, 100, &mean, &variance));
    const uint16_t spiky[] = {0, 0, 0, 900, 0};   // two values within 100 of their median
    EXPECT_TRUE(ProfileStatistics(spiky, 1, 5, 100, &mean, &variance));
    const uint16_t lone[] = {0, 0, 900, 0};        // one
    // One value near the median is refused where two were accepted, which fixes the lower limit.
    EXPECT_FALSE(ProfileStatistics(lone, 1, 4, 100, &mean, &variance));
}

TEST(BrightColumns, SiblingProfiles)
{
    std::vector<uint16_t> zone = Zone(6, 9, {{4, 20}});
    zone[size_t(4) * 6 + 1] = 5000;   // one hot sample: the median of five removes it
    uint16_t full[6], rect[6];
    ASSERT_TRUE(ColumnProfileFull(zone.data(), 6, 9, full));
    ASSERT_TRUE(ColumnProfileRect(zone.data(), 6, CXRect(0, 0, 6, 9), rect));
    EXPECT_EQ(std::vector<uint16_t>(full, full + 6), (std::vector<uint16_t>{100, 100, 100, 100, 120, 100}));
    EXPECT_EQ(std::vector<uint16_t>(rect, rect + 6), std::vector<uint16_t>(full, full + 6));
    EXPECT_FALSE(ColumnProfileRect(zone.data(), 6, CXRect(0, 0, 6, 4), rect));

    uint16_t flat[8] = {110, 110, 110, 110, 110, 110, 110, 110};
    // The profile is rewritten in place: a uniform 110 becomes the requested 1000. With 7 in place
    // of 3 the same eight entries are refused.
    ASSERT_TRUE(FlattenProfile(flat, 8, 3, 1000));
    EXPECT_EQ(std::vector<uint16_t>(flat, flat + 8), std::vector<uint16_t>(8, 1000));
    EXPECT_FALSE(FlattenProfile(flat, 8, 7, 1000));
    EXPECT_FALSE(IsBigEndianHost());
}
