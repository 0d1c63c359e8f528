// The blown-out column repair against an independent model of both methods (BoColumnsModel.py)
// on synthetic clipped areas with column streaks, and the cases a photographer would notice.
#include "UHighlightRecoverer.h"

#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "UGenImage.h"
#include "UMosaicImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kLevel = 0xFFFF;

void SetKey(CDebugManager& manager, std::string name)
{
    manager.SetKey(name, false, 1);
}

int32_t ColourAt(int32_t y, int32_t x)
{
    return (y & 1) == (x & 1) ? ((y & 1) ? 2 : 0) : 1;
}

// A mosaic with two clipped areas: in the upper one every colour is clipped; in the lower one the
// greens are clipped and red and blue lie near 30000 (a strongly coloured highlight). Columns
// carry streaks of near-clipped greens with brightened red or blue beside them.
struct sScene {
    int32_t fWidth, fHeight;
    std::vector<uint16_t> fRaw;

    sScene(int32_t width, int32_t height, uint32_t seed) : fWidth(width), fHeight(height), fRaw(size_t(width) * height)
    {
        std::mt19937 random(seed);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                At(y, x) = uint16_t(8000 + random() % 4000);
        std::uniform_int_distribution<int32_t> nearClip(56001, kLevel - 1);
        const int32_t split = height / 2;
        for (int32_t y = 2; y < height - 2; ++y)
            for (int32_t x = 3; x < width - 3; ++x) {
                const bool colour = ColourAt(y, x) != 1;
                At(y, x) = uint16_t(y < split || !colour ? kLevel : 29000 + random() % 2000);
                if (y < split && colour && random() % 9 == 0)
                    At(y, x) = uint16_t(nearClip(random));
            }
        // Streaks: each column's greens near clipping over a run of rows, its other colour raised.
        for (int32_t x = 4; x < width - 4; x += 3) {
            const int32_t start = 3 + int32_t(random() % uint32_t(height / 2));
            const int32_t length = 5 + int32_t(random() % 12);
            for (int32_t y = start; y < std::min(height - 3, start + 2 * length); ++y) {
                if (ColourAt(y, x) == 1)
                    At(y, x) = uint16_t(random() % 7 == 0 ? 56000 : 61000 + random() % 3500);
                else if (At(y, x) < kLevel)
                    At(y, x) = uint16_t(At(y, x) + 12000 + random() % 2000);
            }
        }
    }
    uint16_t& At(int32_t y, int32_t x) { return fRaw[size_t(y) * fWidth + x]; }
};

std::unique_ptr<CHighlightRecoverer> Recoverer(std::vector<uint16_t>& raw, int32_t width, int32_t height)
{
    const double gains[3] = {1.8, 1.0, 1.4};
    return std::make_unique<CHighlightRecoverer>(gains, 100, kLevel, false, raw.data(), 1, 1, width, height);
}

struct sModelOld {
    std::vector<uint16_t> fRaw;
    std::string fMarks;
    std::vector<int32_t> fEven, fOdd;
};

bool RunModel(const std::string& arguments, const std::vector<uint16_t>& raw, std::vector<uint16_t>& out,
              std::string* printed = nullptr)
{
    const std::string in = "/tmp/zr-bocol-in-" + std::to_string(getpid()),
                      result = "/tmp/zr-bocol-out-" + std::to_string(getpid());
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size() * 2));
    std::string command = arguments;
    command.replace(command.find("IN"), 2, in);
    const sCommandResult run = RunCommand(
        std::string(kSystemPython) + " '" ZR_BOCOLUMNS_MODEL "' " + command + " " + result, eErrorOutput::kShow);
    out.assign(raw.size(), 0);
    std::ifstream file(result, std::ios::binary);
    file.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * 2));
    const bool ok = run.fStatus == 0 && size_t(file.gcount()) == out.size() * 2;
    if (printed)
        *printed = run.fOutput;
    std::remove(in.c_str());
    std::remove(result.c_str());
    return ok;
}

std::string Size(int32_t width, int32_t height)
{
    return std::to_string(width) + " " + std::to_string(height);
}

}   // namespace

TEST(BoColumns, SimpleRepairMatchesTheModel)
{
    if (access(kSystemPython, X_OK) != 0)
        GTEST_SKIP() << "the model needs " << kSystemPython;
    CInstalledDebugManager<> debug;
    // The last size has streaks reaching the last rows, where the evening would read past the
    // mosaic's end.
    const int32_t sizes[][2] = {{40, 48}, {37, 33}, {26, 21}};
    uint32_t seed = 1;
    for (const auto& size : sizes) {
        SCOPED_TRACE(seed);
        sScene scene(size[0], size[1], seed++);
        for (int32_t y = size[1] - 12; y < size[1]; ++y)   // a streak down to the bottom
            if (ColourAt(y, 9) == 1)
                scene.At(y, 9) = 60000;
        std::vector<uint16_t> raw = scene.fRaw;
        auto recoverer = Recoverer(raw, size[0], size[1]);
        std::vector<uint16_t> expected;
        ASSERT_TRUE(RunModel("simple IN " + Size(size[0], size[1]) + " " + std::to_string(recoverer->fTargetLevel),
                             scene.fRaw, expected));
        ASSERT_TRUE(recoverer->RepairBoColumnsSimple(recoverer->fMosaic.get()));
        EXPECT_NE(raw, scene.fRaw);
        EXPECT_EQ(raw, expected);
    }
}

// One streak in a coloured highlight: five near-clipped greens are only snapped; from six on the
// red or blue samples along the streak are evened with their neighbours two columns away.
TEST(BoColumns, SimpleRepairSnapsShortRunsAndEvensLongOnes)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kW = 24, kH = 40, kColumn = 11;   // greens on even rows
    for (const int32_t length : {5, 6}) {
        SCOPED_TRACE(length);
        std::vector<uint16_t> raw(size_t(kW) * kH);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x)
                raw[size_t(y) * kW + x] = uint16_t(ColourAt(y, x) == 1 ? kLevel : 30000);
        for (int32_t k = 0; k < length; ++k) {
            raw[size_t(10 + 2 * k) * kW + kColumn] = 60000;   // the green
            raw[size_t(11 + 2 * k) * kW + kColumn] = 45000;   // the blue below it
        }
        raw[size_t(10 + 2 * length) * kW + kColumn] = 56000;   // exactly 56000 ends the run
        const std::vector<uint16_t> before = raw;
        auto recoverer = Recoverer(raw, kW, kH);
        ASSERT_EQ(recoverer->fTargetLevel, kLevel);
        ASSERT_TRUE(recoverer->RepairBoColumnsSimple(recoverer->fMosaic.get()));
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const size_t i = size_t(y) * kW + x;
                const bool green = x == kColumn && y >= 10 && y < 10 + 2 * length && y % 2 == 0;
                const bool blue = x == kColumn && y >= 11 && y < 11 + 2 * length && y % 2 == 1;
                if (green)
                    EXPECT_EQ(raw[i], kLevel) << y;
                else if (blue && length >= 6)
                    EXPECT_EQ(raw[i], 30000) << y;
                else
                    EXPECT_EQ(raw[i], before[i]) << y << "," << x;
            }
    }
}

TEST(BoColumns, SmallMosaicsAreLeftAlone)
{
    CInstalledDebugManager<> debug;
    for (const auto& size : {std::pair{3, 20}, std::pair{20, 4}, std::pair{20, 2}}) {
        std::vector<uint16_t> raw(size_t(size.first) * size.second, 60000);
        const std::vector<uint16_t> before = raw;
        auto recoverer = Recoverer(raw, size.first, size.second);
        const bool expected = size.first > 3 && size.second > 2;
        EXPECT_EQ(recoverer->RepairBoColumnsSimple(recoverer->fMosaic.get()), expected);
        EXPECT_EQ(recoverer->RepairBoColumnsOld(), expected);
        EXPECT_EQ(raw, before);
    }
    const double gains[3] = {1, 1, 1};
    CHighlightRecoverer none(gains, 100, kLevel, false, nullptr, 1, 1, 0, 0);
    EXPECT_FALSE(none.ProcessBoColumns());
}

// The old method: the marks, the counters with their completion and the 0xFFFF markers, by
// column counters and, with "DetectIndividualBoPix", by the marks alone.
TEST(BoColumns, OldMethodMatchesTheModel)
{
    if (access(kSystemPython, X_OK) != 0)
        GTEST_SKIP() << "the model needs " << kSystemPython;
    uint32_t seed = 20;
    for (const bool individual : {false, true})
        for (const auto& size : {std::pair{40, 48}, std::pair{35, 41}}) {
            SCOPED_TRACE(testing::Message() << individual << " " << size.first);
            CInstalledDebugManager<> debug;
            SetKey(debug.fManager, "OldBoCol");
            if (individual)
                SetKey(debug.fManager, "DetectIndividualBoPix");
            const sScene scene(size.first, size.second, seed++);
            std::vector<uint16_t> raw = scene.fRaw;
            auto recoverer = Recoverer(raw, size.first, size.second);
            const CHighlightRecoverer& r = *recoverer;
            const int32_t b = r.fTargetLevel;
            std::ostringstream arguments;
            arguments << "old IN " << Size(size.first, size.second) << " " << b;
            for (int32_t c = 0; c < 3; ++c)
                arguments << " " << b - r.fBoColumn[c];
            for (int32_t c = 0; c < 3; ++c)
                arguments << " " << b - r.fBoAbs[c];
            arguments << " " << (individual ? 1 : 0);
            std::vector<uint16_t> expected;
            std::string printed;
            ASSERT_TRUE(RunModel(arguments.str(), scene.fRaw, expected, &printed));

            // The marks and counters, from a run of the marking over a copy.
            std::vector<uint16_t> copy = scene.fRaw;
            auto marker = Recoverer(copy, size.first, size.second);
            CGenImage marks(size.first, size.second, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
            ASSERT_TRUE(marker->MarkBoColumns(marker->fMosaic.get(), &marks));
            std::ostringstream ours;
            bool first = true;
            int32_t marked = 0;
            for (int32_t y = 0; y < size.second; ++y)
                for (int32_t x = 0; x < size.first; ++x) {
                    const uint8_t m = static_cast<const uint8_t*>(marks.fBuffer)[size_t(y) * marks.fRowBytes + x];
                    if (m) {
                        ours << (first ? "" : " ") << y << " " << x << " " << int32_t(m);
                        first = false;
                        ++marked;
                    }
                }
            for (const std::vector<int32_t>* counts : {&marker->fBoEvenRowMarks, &marker->fBoOddRowMarks}) {
                ours << "\n";
                for (size_t i = 0; i < counts->size(); ++i)
                    ours << (i ? " " : "") << (*counts)[i];
            }
            ours << "\n";
            EXPECT_EQ(ours.str(), printed);
            EXPECT_GT(marked, 5);

            ASSERT_TRUE(recoverer->ProcessBoColumns());
            EXPECT_EQ(raw, expected);
            int32_t defects = 0;
            for (uint16_t v : raw)
                defects += v == 0xFFFF;
            EXPECT_GT(defects, 0);
        }
}

TEST(BoColumns, CountersCompleteFromTheirNeighbours)
{
    const double gains[3] = {1, 1, 1};
    CHighlightRecoverer r(gains, 100, kLevel, false, nullptr, 1, 1, 0, 0);
    // Column 4's odd rows: both neighbours' even counts above the limit and a sum above 24.
    r.fBoEvenRowMarks = {0, 0, 0, 13, 0, 13, 0, 0, 0, 0};
    r.fBoOddRowMarks = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    r.CompleteBoColumnCounters(10);
    EXPECT_EQ(r.fBoOddRowMarks[4], 9);
    // Columns 2 and 4 affected on odd rows: column 3's even rows follow; its odd rows need two
    // reasons, here only one (both counters above the limit).
    r.fBoEvenRowMarks.assign(10, 0);
    r.fBoOddRowMarks = {0, 0, 20, 0, 20, 0, 0, 0, 0, 0};
    r.CompleteBoColumnCounters(10);
    EXPECT_EQ(r.fBoEvenRowMarks[3], 9);
    EXPECT_EQ(r.fBoOddRowMarks[3], 0);
    // A second reason: the pair's sum above 128.
    r.fBoEvenRowMarks.assign(10, 0);
    r.fBoOddRowMarks = {0, 0, 70, 0, 70, 0, 0, 0, 0, 0};
    r.CompleteBoColumnCounters(10);
    EXPECT_EQ(r.fBoOddRowMarks[3], 9);
}
