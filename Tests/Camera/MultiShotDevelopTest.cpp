// The development of a stored multi-shot capture: the routing of a shot buffer into an RGB
// mosaic and the finishing of that mosaic, case by case against the reference model in
// MultiShotDevelopModel.py (one python run for every case of a test), and the refusals, aborts,
// log lines and damaged blemish lists around them.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MultiShotTestSupport.h"
#include "UMultiShot.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs a model over the cases written into `input` and answers what it wrote back.
std::vector<int64_t> RunModel(const char* model, const std::vector<int64_t>& input)
{
    // mkstemp rewrites the six X characters inside the string it is given, so the path lives in a
    // modifiable std::string, and parallel test runs get separate files. The template has to end
    // in those six X characters.
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    char name[] = "zr-develop-XXXXXX";
    std::string in = (folder / name).string();
    const int file = mkstemp(in.data());
    // An empty answer stands for failure throughout this function. The callers check the answer's
    // size before they index it, so a failed run ends in a failed assertion there.
    if (file < 0)
        return {};
    // Only the unique name is needed from mkstemp, since the data goes through an ofstream. The
    // output path is derived from the same name and is therefore just as unique.
    close(file);
    const std::string out = in + ".out";
    {
        std::ofstream stream(in, std::ios::binary);
        // The exchange format is a bare run of 64-bit integers in the machine's own byte order,
        // with no header. Lengths have to follow from the values themselves or be written in front
        // of a list.
        stream.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size() * sizeof(int64_t)));
    }
    // The short script loads the model's source with exec and calls its run function with the
    // input and output paths, so a model needs no command line handling of its own.
    const sCommandResult run = RunPythonScript(
        std::string("import sys\nexec(open('") + model + "').read())\nrun(sys.argv[1], sys.argv[2])\n",
        "'" + in + "' '" + out + "'", eErrorOutput::kShow);
    std::vector<int64_t> answers;
    if (run.fStatus == 0) {
        // Opening at the end makes tellg give the size in bytes, from which the number of values
        // follows. The stream then goes back to the start to read them.
        std::ifstream stream(out, std::ios::binary | std::ios::ate);
        answers.resize(size_t(stream.tellg()) / sizeof(int64_t));
        stream.seekg(0);
        stream.read(reinterpret_cast<char*>(answers.data()), std::streamsize(answers.size() * sizeof(int64_t)));
    }
    // Both files go away whether or not the run succeeded. If the script wrote no output, the
    // second remove merely fails, and its result is ignored.
    std::remove(in.c_str());
    std::remove(out.c_str());
    return answers;
}

std::vector<int64_t> RunDevelopModel(const std::vector<int64_t>& input)
{
    return RunModel(ZR_DEVELOP_MODEL, input);
}

// Widens each value to 64 bits on the way in, so that samples, signed offsets and counts can share
// one input stream.
template <typename T> void Put(std::vector<int64_t>& data, const std::vector<T>& values)
{
    data.insert(data.end(), values.begin(), values.end());
}

// ---- Routing cases ----

struct sPoke {
    // One sample to overwrite: the position in the shot buffer, the shot within that position, and
    // the new value. With width 64 and four shots, row 10, column 11, shot 3 is index (10 x 64 +
    // 11) x 4 + 3 = 2607.
    int32_t fRow, fColumn, fShot, fValue;
};

// One routing run. The defaults describe random samples, unit levels and equalisation on, so a row
// in the table only spells out what it changes.
struct sRouteCase {
    const char* fName;
    int32_t fForm;                          // 4 or 6 shots
    int32_t fLevels = 0;                    // 0 unit, 1 wild (clamped above and below)
    std::vector<int32_t> fBadColumns = {};
    bool fReversed = false;                 // first shot at (0, -1)
    std::vector<sPoke> fPokes = {};
    int32_t fFlat = -1;                     // every sample this value, else random
    bool fOpenRegion = false;               // bad greens counted everywhere
    bool fMark = false;
    bool fNoHisto = false;
    const char* fFill = nullptr;            // "clrMBuf" or "whtMBuf"
    bool fEqualize = true;
    // This is the size of the mosaic, not of the shot buffer. By default it equals the 64 x 48
    // positions of a four-shot buffer and is twice the 32 x 24 positions of a six-shot one in both
    // directions.
    int32_t fActiveWidth = 64, fActiveHeight = 48;
    int32_t fExpectBadGreens = -1;          // checked besides the model when not -1
};

// A shot buffer of the form's size for the case.
std::vector<uint16_t> ShotBuffer(const sRouteCase& c, int32_t width, int32_t height, uint32_t seed)
{
    // The shots of one position lie next to each other, so a buffer holds width x height x form
    // samples.
    const size_t count = size_t(width) * height * size_t(c.fForm);
    std::vector<uint16_t> shots =
        c.fFlat >= 0 ? std::vector<uint16_t>(count, uint16_t(c.fFlat)) : RandomSamples(seed, count, 0, 65535);
    // The pokes come after the fill, so they stand out from the flat value or replace single
    // random samples.
    for (const sPoke& p : c.fPokes)
        shots[(size_t(p.fRow) * width + p.fColumn) * c.fForm + p.fShot] = uint16_t(p.fValue);
    return shots;
}

// The first shot at (0, -1) where asked, and the bad sensor columns of a routing context.
void SetShotsAndColumns(CMultiShot& context, bool reversed, const std::vector<int32_t>& badColumns, int32_t width)
{
    if (reversed) {
        context.fShots[0].fX = 0;
        context.fShots[0].fY = -1;
    }
    // With no bad columns SetBadColumns is not called at all, and the context keeps the state its
    // constructor gave it.
    if (!badColumns.empty()) {
        auto* list = new int32_t[badColumns.size()];
        std::copy(badColumns.begin(), badColumns.end(), list);
        context.SetBadColumns(width, 0, list, int32_t(badColumns.size()));
    }
}

}   // namespace

// Each case is routed first and its input and settings are appended to one stream. After the loop
// the model answers all cases in a single python run, and a second loop walks the results and the
// answers in step, so both must keep the order of the table.
TEST(MultiShotDevelopment, RoutingFollowsTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    // Pairs at sensor block (10, 10) and (10, 20) of a flat field: base 4000 against 3000 (exactly
    // 25 %, no bad green) and 4000 against 2999 (one more: a bad green).
    const std::vector<sPoke> pairs = {{10, 11, 3, 4000}, {11, 10, 0, 3000}, {10, 21, 3, 4000}, {11, 20, 0, 2999}};
    // Six-shot ratios other / base of exactly 0.8 and 1.25 (neutral) and just inside them.
    // Around sensor block (4, 4): row 8 takes 0.8 and 1.25, row 10 gives the words 819 and 1279.
    const std::vector<sPoke> ratios = {{5, 4, 2, 10000}, {4, 3, 1, 8000}, {4, 5, 3, 8000}, {5, 4, 0, 10000},
                                       {5, 4, 3, 10000}, {6, 3, 0, 8005}, {6, 5, 2, 8000}, {5, 4, 1, 9996}};
    const std::vector<sRouteCase> cases = {
        {"four: unit levels", 4},
        {"four: levels above 65535 and below 0", 4, 1},
        {"four: first shot at (0, -1)", 4, 0, {}, true},
        {"four: one and both candidate columns bad", 4, 0, {9, 20, 21, 40}},
        {"four: 25 % is no bad green, one more is", 4, 0, {}, false, pairs, 1000, true, false, false, nullptr, true, 64,
         48, 1},
        {"four: outside the region averaged, not counted", 4, 0, {}, false, pairs, 1000, false, false, false, nullptr,
         true, 64, 48, 0},
        {"four: marking", 4, 0, {}, false, pairs, 1000, true, true},
        {"four: NoHistoStretch", 4, 1, {}, false, {}, -1, false, false, true},
        {"four: clrMBuf", 4, 0, {}, false, {}, -1, false, false, false, "clrMBuf"},
        {"four: whtMBuf, odd active size", 4, 0, {}, false, {}, -1, false, false, false, "whtMBuf", true, 61, 47},
        {"six: unit levels", 6},
        {"six: levels", 6, 1},
        {"six: bad columns and the first column rule", 6, 0, {5, 12, 13}},
        {"six: ratios at 0.8 and 1.25", 6, 0, {}, false, ratios, 9000},
        {"six: without equalisation", 6, 0, {}, false, {}, -1, false, false, false, nullptr, false},
        {"six: marking, odd active size", 6, 0, {}, false, pairs, 1000, true, true, false, "clrMBuf", true, 63, 45},
    };

    // The results are kept until the model has run, because its answers arrive only after the last
    // case has been routed.
    std::vector<int64_t> input;
    std::vector<std::vector<uint16_t>> results;
    std::vector<int32_t> counts;
    // One generator serves all cases with wild levels, so adding such a case changes the levels of
    // those after it. That does no harm, because the model is sent the levels actually used.
    std::mt19937 random(7);
    for (size_t i = 0; i < cases.size(); ++i) {
        const sRouteCase& c = cases[i];
        const bool six = c.fForm == 6;
        // The six-shot buffer has half the positions in each direction, since its mosaic has two
        // pixels per position along each axis.
        const int32_t width = six ? 32 : 64, height = six ? 24 : 48;
        // The keys live for one pass of the loop, so no setting carries over to the next case. A
        // case can fill at most six of the eight slots: two for the region and one for each of the
        // four other switches.
        std::unique_ptr<CScopedKey> keys[8];
        int32_t k = 0;
        // Zero lower bounds open the region for small test images. With the bounds of 48 and 54
        // that the model is otherwise given, the poked pairs near positions 10 and 20 lie outside
        // and are averaged without being counted.
        if (c.fOpenRegion) {
            keys[k++] = std::make_unique<CScopedKey>("markbadGreenYLo", 0);
            keys[k++] = std::make_unique<CScopedKey>("markbadGreenXLo", 0);
        }
        if (c.fMark)
            keys[k++] = std::make_unique<CScopedKey>("MarkBadGreen");
        if (c.fNoHisto)
            keys[k++] = std::make_unique<CScopedKey>("NoHistoStretch");
        if (c.fFill)
            keys[k++] = std::make_unique<CScopedKey>(c.fFill);
        // All keys are set before the context is constructed, so they are in force whether the
        // constructor or the routing reads them.
        if (!c.fEqualize)
            keys[k++] = std::make_unique<CScopedKey>("noeqG1G2");

        std::vector<uint16_t> shots = ShotBuffer(c, width, height, uint32_t(100 + i));
        CMultiShot context(six ? 7 : 1, false, false, 0, nullptr);
        context.SetBuffer(shots.data(), width * c.fForm, width, height, false);
        context.SetActiveRect(CXRect(0, 0, c.fActiveWidth, c.fActiveHeight));
        SetShotsAndColumns(context, c.fReversed, c.fBadColumns, width);
        if (c.fLevels == 1)
            for (int32_t j = 0; j < 64; ++j) {
                // Offsets run from -4000 to 4000, scales from 1 to 5 and divisors from 1 to 3, so
                // a divisor is never zero. A sample of 65535 with scale 5 and divisor 1 goes far
                // past the 16-bit range.
                context.fLevelOffset[j] = int32_t(random() % 8001) - 4000;
                context.fLevelScale[j] = 1 + int32_t(random() % 5);
                context.fLevelDivisor[j] = 1 + int32_t(random() % 3);
            }
        // The destination starts as noise rather than zeros, so a sample that the routing skips,
        // or writes by mistake, shows up in the comparison.
        std::vector<uint16_t> destination =
            RandomSamples(uint32_t(900 + i), size_t(c.fActiveWidth) * c.fActiveHeight * 3, 0, 65535);
        const std::vector<uint16_t> before = destination;
        // The levels are copied before the routing, so the model gets the values that went in,
        // whatever the routing does to the context.
        const std::vector<int32_t> offsets(context.fLevelOffset, context.fLevelOffset + 64);
        const std::vector<int32_t> scales(context.fLevelScale, context.fLevelScale + 64);
        const std::vector<int32_t> divisors(context.fLevelDivisor, context.fLevelDivisor + 64);

        ASSERT_TRUE(context.PreProcessShots(six ? 7 : 1, destination.data(), width, height, CXRect(), 0, 0, CXRect()))
            << c.fName;
        results.push_back(destination);
        // Taken now because the context ends with this pass of the loop. The model reports two
        // counts, whose sum must equal this one.
        counts.push_back(context.GetBadGreenCount());

        // The leading 1 marks a routing case; the finishing cases sent to the same model begin
        // with 2.
        input.push_back(1);
        // The order of these values is a contract with the model script, so a change here needs
        // the same change there. The thresholds and the cutoff come from the context, while the
        // region bounds are written out as numbers. The last value is the length of the list that
        // follows.
        Put(input, std::vector<int32_t>{c.fForm, width, height, c.fActiveWidth, c.fActiveHeight,
                                        context.fShots[0].fX, context.fShots[0].fY, context.fBadGreenThr,
                                        context.fBadGreenPercent, context.fMaxGreenDeviationAbs, c.fMark ? 1 : 0,
                                        context.fEqualizeG1G2 ? 1 : 0, context.fG1G2Cutoff, c.fOpenRegion ? 0 : 48,
                                        6148, c.fOpenRegion ? 0 : 54, 8224, c.fNoHisto ? 1 : 0,
                                        int32_t(c.fBadColumns.size())});
        Put(input, c.fBadColumns);
        Put(input, offsets);
        Put(input, scales);
        Put(input, divisors);
        Put(input, shots);
        // The model starts from the destination as the routing found it, filled where asked.
        std::vector<uint16_t> start = before;
        // The fill key is compared as a std::string, since comparing the two character pointers
        // would compare addresses.
        if (c.fFill)
            std::fill(start.begin(), start.end(), uint16_t(std::string(c.fFill) == "clrMBuf" ? 0 : 65535));
        Put(input, start);
    }

    const std::vector<int64_t> answers = RunDevelopModel(input);
    // Marks where the current case begins in the flat answer.
    size_t at = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const sRouteCase& c = cases[i];
        const size_t n = results[i].size();
        // An answer holds the mosaic and then two counts. For a 64 x 48 area that is 9216 samples
        // plus 2, or 9218 values. The assertion keeps the loop from reading past the end, and it
        // is also where a failed python run comes to light.
        ASSERT_GE(answers.size(), at + n + 2) << c.fName;
        // Counts all deviations but prints only the first three, so a routing that is wrong
        // throughout doesn't flood the output.
        int32_t differences = 0;
        for (size_t j = 0; j < n; ++j)
            if (answers[at + j] != results[i][j] && differences++ < 3)
                ADD_FAILURE() << c.fName << ": sample " << j << " (pixel " << j / 3 % size_t(c.fActiveWidth) << ", "
                              << j / 3 / size_t(c.fActiveWidth) << ", channel " << j % 3 << ") is " << results[i][j]
                              << ", the model has " << answers[at + j];
        EXPECT_EQ(differences, 0) << c.fName;
        EXPECT_EQ(counts[i], answers[at + n] + answers[at + n + 1]) << c.fName;
        // A number worked out by hand for the threshold cases. It would still fail if the routing
        // and the model shared the same mistake.
        if (c.fExpectBadGreens >= 0)
            EXPECT_EQ(counts[i], c.fExpectBadGreens) << c.fName;
        at += n + 2;
    }
}

// The log lines of a run, the verdict on the bad multi-shot pixels, and a kind that is not routed.
TEST(MultiShotDevelopment, RoutingLogsItsVerdictAndRefusesSixteenShots)
{
    CInstalledDebugManager<> debug;
    const int32_t width = 64, height = 48;
    // Every second green pair disagrees everywhere: 4000 against 2000.
    struct sCase {
        int32_t fLogLevel;
        int32_t fFactor;
        bool fRejected, fAccepted;
    };
    // The limit is (positions / factor) x 4: 0 for the default factor here, every position for 1.
    const sCase cases[] = {{1, 5000, true, false}, {1, 1, false, false}, {2, 1, false, true}, {0, 5000, false, false}};
    // There are 64 x 48 = 3072 positions. Integer division by 5000 gives 0, so a single bad green
    // is over the limit, while a factor of 1 gives a limit of 3072 x 4 = 12288, which these shots
    // stay under.
    for (const sCase& c : cases) {
        CScopedKey logLevel("LogMulti", c.fLogLevel);
        CScopedKey factor("MaxBadPixelThrFactor", c.fFactor);
        CScopedKey yLo("markbadGreenYLo", 0), xLo("markbadGreenXLo", 0);
        std::vector<uint16_t> shots(size_t(width) * height * 4, 4000);
        // A position takes four samples, so a step of 8 changes shot 0 of every second position
        // and leaves the others flat.
        for (size_t i = 0; i < shots.size(); i += 8)
            shots[i] = 2000;
        CMultiShot context(1, false, false, 0, nullptr);
        context.SetBuffer(shots.data(), width * 4, width, height, false);
        context.SetActiveRect(CXRect(0, 0, width, height));
        // The levels are stored four to a shot, so entry 5 is the second value of shot 1. That is
        // why the expected log line for shot 1 shows the scales 1,2,1,1.
        context.fLevelScale[5] = 2;
        std::vector<uint16_t> destination(size_t(width) * height * 3);
        // Empties the log first, so that the entries checked below come from this run alone.
        TakeLogEntries();
        ASSERT_TRUE(context.PreProcessShots(1, destination.data(), width, height, CXRect(), 0, 0, CXRect()));
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_GT(context.GetBadGreenCount(), 0);
        EXPECT_EQ(LogHas(log, "(Rejected)"), c.fRejected) << c.fLogLevel << " " << c.fFactor;
        // Acceptance is expected at log level 2 only. The second case has the same count and limit
        // at level 1 and must show neither verdict.
        EXPECT_EQ(LogHas(log, "(Accepted)"), c.fAccepted) << c.fLogLevel << " " << c.fFactor;
        EXPECT_EQ(LogHas(log, "PreProcessShot badGreen="), c.fLogLevel != 0);
        EXPECT_EQ(LogHas(log, "shot 1 ofs/scale 0,0,0,0 / 1,2,1,1"), c.fLogLevel != 0);
    }
    // Sixteen shots: false, the destination untouched.
    std::vector<uint16_t> shots(size_t(16) * 16 * 16, 1000);
    // Kind 2 has sixteen samples per position, so a row of 16 positions is 256 samples long.
    CMultiShot context(2, false, false, 0, nullptr);
    context.SetBuffer(shots.data(), 16 * 16, 16, 16, false);
    context.SetActiveRect(CXRect(0, 0, 32, 32));
    std::vector<uint16_t> destination(size_t(32) * 32 * 3, 77);
    EXPECT_FALSE(context.PreProcessShots(2, destination.data(), 16, 16, CXRect(), 0, 0, CXRect()));
    EXPECT_EQ(destination, std::vector<uint16_t>(size_t(32) * 32 * 3, 77));
}

// The four-shot routing in place, over the shot buffer it reads, gives the mosaic routed into a
// zeroed image of its own: the first rows of the mosaic reach into shot rows still to be read,
// the later ones only into rows no longer read, however wide the active area is against the
// buffer's stride.
TEST(MultiShotDevelopment, RoutingInPlaceEqualsRoutingIntoAFreshImage)
{
    CInstalledDebugManager<> debug;
    struct sGeometry {
        int32_t fWidth, fHeight, fActiveWidth, fActiveHeight;
        int32_t fSpare = 0;                 // positions of stride beyond the width
        bool fReversed = false;
        std::vector<int32_t> fBadColumns = {};
        const char* fFill = nullptr;        // "clrMBuf" or "whtMBuf"
    };
    // The table mixes odd sizes, active areas smaller than the buffer, padded rows and images of
    // one to three pixels, where the start and end of a row or of the image fall together.
    const std::vector<sGeometry> geometries = {
        {64, 48, 64, 48},
        {64, 48, 64, 48, 0, true, {0, 9, 20, 21, 63}},
        {61, 47, 61, 47},
        {61, 47, 60, 46, 0, true},
        {300, 20, 300, 20},
        {300, 20, 299, 19, 3},
        {33, 9, 17, 5, 1},
        {2, 2, 2, 2},
        {2, 2, 1, 1},
        {3, 1, 3, 1},
        {1, 3, 1, 3, 0, true},
        {5, 16, 5, 16, 0, false, {}, "clrMBuf"},
        {64, 48, 64, 48, 0, true, {}, "whtMBuf"},
    };
    for (size_t i = 0; i < geometries.size(); ++i) {
        const sGeometry& g = geometries[i];
        std::unique_ptr<CScopedKey> fill;
        if (g.fFill)
            fill = std::make_unique<CScopedKey>(g.fFill);
        // In place, a mosaic row takes 3 samples per pixel and a shot row 4 per position. At width
        // 64, mosaic row 1 covers samples 192 to 383 and so reaches into shot row 1, which begins
        // at 256, while mosaic row 3 covers 576 to 767 and stays within shot row 2.
        const int32_t stride = (g.fWidth + g.fSpare) * 4;
        std::vector<uint16_t> shots = RandomSamples(uint32_t(40 + i), size_t(stride) * g.fHeight, 0, 65535);
        // The levels are drawn once per geometry, outside the lambda, because both runs must use
        // the same ones.
        int32_t offsets[64], scales[64], divisors[64];
        std::mt19937 random{uint32_t(i)};
        for (int32_t j = 0; j < 64; ++j) {
            offsets[j] = int32_t(random() % 2001) - 1000;
            scales[j] = 1 + int32_t(random() % 3);
            divisors[j] = 1 + int32_t(random() % 3);
        }
        std::vector<int32_t> greens;
        // Builds a new context for each run, so nothing is carried from one to the other. A null
        // destination means routing into the shot buffer itself.
        const auto route = [&](std::vector<uint16_t>& buffer, uint16_t* destination) {
            CMultiShot context(1, false, false, 0, nullptr);
            context.SetBuffer(buffer.data(), stride, g.fWidth, g.fHeight, false);
            context.SetActiveRect(CXRect(0, 0, g.fActiveWidth, g.fActiveHeight));
            SetShotsAndColumns(context, g.fReversed, g.fBadColumns, g.fWidth);
            std::copy(offsets, offsets + 64, context.fLevelOffset);
            std::copy(scales, scales + 64, context.fLevelScale);
            std::copy(divisors, divisors + 64, context.fLevelDivisor);
            const bool done = context.PreProcessShots(1, destination ? destination : buffer.data(), g.fWidth,
                                                      g.fHeight, CXRect(), 0, 0, CXRect());
            greens.push_back(context.GetBadGreenCount());
            return done;
        };
        const size_t samples = size_t(g.fActiveWidth) * g.fActiveHeight * 3;
        std::vector<uint16_t> fresh(samples, 0);
        // The run into the fresh image works on a copy, and the run in place comes second because
        // it overwrites the shots.
        std::vector<uint16_t> kept = shots;
        ASSERT_TRUE(route(kept, fresh.data())) << i;
        ASSERT_TRUE(route(shots, nullptr)) << i;
        // Entry 0 is the run into the fresh image and entry 1 the run in place.
        EXPECT_EQ(greens[0], greens[1]) << i;
        int32_t differences = 0;
        // Only the front of the buffer holds the mosaic after the run in place; what lies behind
        // it is not compared.
        for (size_t j = 0; j < samples; ++j)
            if (shots[j] != fresh[j] && differences++ < 3)
                ADD_FAILURE() << "geometry " << i << ": sample " << j << " (pixel " << j / 3 % size_t(g.fActiveWidth)
                              << ", " << j / 3 / size_t(g.fActiveWidth) << ", channel " << j % 3 << ") is " << shots[j]
                              << " in place, " << fresh[j] << " in a fresh image";
        EXPECT_EQ(differences, 0) << "geometry " << i;
    }
    // An active area beyond the buffer's positions has samples no shot gives: not routed in place.
    std::vector<uint16_t> shots(size_t(8) * 8 * 4, 1000);
    // Room is not the reason for this refusal: a mosaic of 9 x 8 pixels takes 216 samples and the
    // buffer has 256. Column 8 simply has no shot position behind it.
    CMultiShot context(1, false, false, 0, nullptr);
    context.SetBuffer(shots.data(), 8 * 4, 8, 8, false);
    context.SetActiveRect(CXRect(0, 0, 9, 8));
    EXPECT_FALSE(context.PreProcessShots(1, shots.data(), 8, 8, CXRect(), 0, 0, CXRect()));
    EXPECT_EQ(shots, std::vector<uint16_t>(size_t(8) * 8 * 4, 1000));
}

// ---- Finishing ----

namespace {

// One finishing run. Sizes are in output pixels, while bad columns and blemishes count sensor
// columns, which are two output pixels wide with six shots.
struct sFinishCase {
    const char* fName;
    int32_t fForm;                      // 4 or 6
    int32_t fWidth, fHeight;            // the area on the output grid
    int32_t fMode = 0;
    int32_t fRotation = 0;
    std::vector<int32_t> fBadColumns = {};      // relative to the area's first sensor column
    std::vector<int32_t> fSkipColumns = {};     // listed as bad, so that their blemishes are skipped
    bool fBlemishes = true;
    // The value -99999 means that the key is not set. It is also passed to the model as it stands,
    // so both sides have to agree on it.
    int32_t fLeft = -99999, fTop = -99999;      // "leftOfs" and "topOfs" when set
    bool fBorder = false;
};

// A blemish list of one record a sensor row: a few columns per row, some outside the range.
std::vector<uint16_t> BlemishList(int32_t rows, int32_t columns, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint16_t> words;
    for (int32_t r = 0; r < rows; ++r) {
        // A record is the row, the number of entries and then two words per entry. Row 5 with a
        // single blemish in column 17 reads 5, 1, 17, 0xABCD. A count of 0 leaves a record of only
        // two words.
        const int32_t n = int32_t(random() % 3);
        words.push_back(uint16_t(r));
        words.push_back(uint16_t(n));
        for (int32_t e = 0; e < n; ++e) {
            words.push_back(uint16_t(random() % uint32_t(columns)));
            words.push_back(0xABCD);            // the high word is not a column
        }
    }
    return words;
}

// Aborts from the first question on.
class CAbortingQueues : public CTaskQueues {
public:
    CAbortingQueues() : CTaskQueues(nullptr) {}
    // The answer doesn't depend on how often or when it is asked, so the tests see what happens at
    // the earliest point where the finishing looks for an abort.
    bool IsAborted() override { return true; }
};

}   // namespace

// Checks which samples the finishing repairs, where the others end up after offsets, rotation and
// border, and the resulting area. As in the routing test, the cases are collected first and then
// answered by one python run.
TEST(MultiShotDevelopment, FinishingFollowsTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask &= uint8_t(~0x10);     // no spot filter
    CScopedKey mark("MarkBlemish");                         // repaired samples become markers
    const std::vector<sFinishCase> cases = {
        {"four, mode 0", 4, 64, 48, 0, 0, {8, 13, 40, 60}, {20}},
        {"four, mode 1", 4, 64, 128, 1, 0, {8, 13}, {20}},
        {"four, mode 65", 4, 64, 128, 65, 0, {8, 13}},
        {"four, leftOfs and topOfs", 4, 64, 48, 0, 0, {8, 13}, {}, true, 3, 2},
        {"four, border fill", 4, 64, 48, 1, 0, {8}, {}, true, -99999, -99999, true},
        {"four, 90", 4, 64, 48, 0, 90, {8, 30}},
        {"four, 180", 4, 64, 48, 0, 180, {8, 30}},
        {"four, 270", 4, 64, 48, 0, 270, {8, 30}},
        {"six, mode 0", 6, 96, 128, 0, 0, {10, 17, 25}, {22}},
        {"six, mode 1", 6, 96, 128, 1, 0, {10, 17}, {22}},
        {"six, mode 65", 6, 96, 128, 65, 0, {10, 17}},
        {"six, 90 with the offsets", 6, 96, 128, 0, 90, {10, 17}, {}, true, 2, 5},
        {"six, 270, border fill", 6, 96, 128, 1, 270, {10}, {}, true, -99999, -99999, true},
    };
    std::vector<int64_t> input;
    std::vector<std::vector<uint16_t>> results;
    std::vector<int32_t> counts;
    std::vector<CXRect> areas;
    for (size_t i = 0; i < cases.size(); ++i) {
        const sFinishCase& c = cases[i];
        const bool six = c.fForm == 6;
        const int32_t W = c.fWidth, H = c.fHeight;
        // Set only for the cases that ask for them, and released at the end of each pass so that
        // the next case starts without them.
        std::unique_ptr<CScopedKey> left, top, border;
        if (c.fLeft != -99999)
            left = std::make_unique<CScopedKey>("leftOfs", c.fLeft);
        if (c.fTop != -99999)
            top = std::make_unique<CScopedKey>("topOfs", c.fTop);
        if (c.fBorder)
            border = std::make_unique<CScopedKey>("ForceBorderFill");
        // The number of blemishes is read from a log line below, so logging has to be on.
        CScopedKey log("LogMulti", 1);
        // Noise, so that no repair window looks flat.
        std::vector<uint16_t> image = RandomSamples(uint32_t(40 + i), size_t(W) * H * 3, 100, 60000);
        // Output pixels per sensor pixel along each axis. A six-shot area of 96 x 128 therefore
        // belongs to 48 sensor columns and 64 rows.
        const int32_t t = six ? 2 : 1;
        const CXRect full(0, 0, W, H);
        CXRect area(0, 0, W, H), result;
        int32_t resultWidth = 0;
        // The context gets both kinds of columns as one list. They are kept apart in the table
        // only to show which ones are there for the sake of their blemishes.
        std::vector<int32_t> listed = c.fBadColumns;
        listed.insert(listed.end(), c.fSkipColumns.begin(), c.fSkipColumns.end());
        // Shared by the reference and the context under test, so both see the same geometry and
        // columns. The buffer is a mosaic by now, hence three samples per pixel in the stride.
        auto setUp = [&](CMultiShot& context, std::vector<uint16_t>& buffer) {
            context.SetBuffer(buffer.data(), W * 3, W, H, false);
            context.SetActiveRect(CXRect(0, 0, W, H));
            auto* list = new int32_t[listed.size() + 1];
            std::copy(listed.begin(), listed.end(), list);
            context.SetBadColumns(W / t, 0, list, int32_t(listed.size()));
        };
        // The six-shot interpolation comes first; the model takes over after it.
        std::vector<uint16_t> interpolated = image;
        if (six) {
            // The reference runs the same interpolation functions on a copy, so this test covers
            // the steps around them and not the interpolation itself. The columns are marked
            // first, and the green pass comes before red and blue.
            CMultiShot reference(7, false, false, 0, nullptr);
            setUp(reference, interpolated);
            reference.fFinalizeMode = c.fMode;
            reference.fShotIndex = 5;
            reference.MarkSixShotColumns(full);
            SixShotInterpolGreen(reference, 0, nullptr, 0, H, true, c.fMode <= 0);
            SixShotInterpolRedBlue(reference, 0, nullptr, 0, H, true, c.fMode <= 0);
        }
        const std::vector<uint16_t> blemishes = BlemishList(H / t, W / t, uint32_t(70 + i));
        CMultiShot context(six ? 7 : 1, false, false, 0, nullptr);
        setUp(context, image);
        TakeLogEntries();
        // The area is both input and output: it goes in as the full image and comes back changed
        // by rotation and offsets. The separate result rectangle and the width must agree with it.
        ASSERT_TRUE(context.Finalize(six ? 7 : 1, image.data(), c.fRotation, result, area,
                                     c.fBlemishes ? blemishes.data() : nullptr, blemishes.size(), c.fMode,
                                     resultWidth, full, nullptr))
            << c.fName;
        EXPECT_TRUE(result == area) << c.fName;
        EXPECT_EQ(resultWidth, area.GetWidth()) << c.fName;
        // Stays at -1 if the log line is missing. The offset of 31 is the length of the searched
        // text, so the two have to change together.
        int32_t count = -1;
        for (const std::string& line : TakeLogEntries())
            if (const size_t p = line.find("AddShotsNew6() totBlemishCount="); p != std::string::npos)
                count = std::stoi(line.substr(p + 31));
        results.push_back(image);
        counts.push_back(count);
        areas.push_back(area);

        // The 2 marks a finishing case for the model.
        input.push_back(2);
        Put(input, std::vector<int32_t>{c.fForm, W, H, c.fMode, t, 0, 0, W, H, 0, 0, W, H, context.fShotCount});
        for (int32_t s = 0; s < context.fShotCount; ++s)
            Put(input, std::vector<int32_t>{context.fShots[s].fX, context.fShots[s].fY});
        // The model reads two column lists, each with its length in front, and this test sends the
        // same list for both.
        Put(input, std::vector<int32_t>{c.fRotation, c.fLeft, c.fTop, int32_t(listed.size())});
        Put(input, listed);
        Put(input, std::vector<int32_t>{int32_t(listed.size())});
        Put(input, listed);
        Put(input, std::vector<int32_t>{int32_t(blemishes.size())});
        Put(input, blemishes);
        Put(input, std::vector<int32_t>{c.fBlemishes ? 1 : 0, 1, 1, c.fBorder ? 1 : 0});
        // The image goes last and without a length, since width x height x 3 follows from the
        // sizes at the head of the case.
        Put(input, interpolated);
    }

    const std::vector<int64_t> answers = RunDevelopModel(input);
    size_t at = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const sFinishCase& c = cases[i];
        const size_t n = results[i].size();
        // Five values follow the samples: the number of blemishes and the four edges of the final
        // area.
        ASSERT_GE(answers.size(), at + n + 5) << c.fName;
        int32_t differences = 0, repaired = 0;
        for (size_t j = 0; j < n; ++j) {
            const int64_t want = answers[at + j];
            const uint16_t got = results[i][j];
            repaired += want == -1;
            // The model writes -1 where a sample was repaired, and the marker key turns such
            // samples into 10 or 65000. Both lie outside the noise of 100 to 60000, so an
            // untouched noise sample can't pass for a repaired one.
            const bool same = want == -1 ? got == 10 || got == 65000 : got == want;
            if (!same && differences++ < 3)
                ADD_FAILURE() << c.fName << ": sample " << j << " is " << got << ", the model has " << want;
        }
        EXPECT_EQ(differences, 0) << c.fName;
        // Without any repair the marker comparison would prove nothing, so each case must have at
        // least one.
        EXPECT_GT(repaired, 0) << c.fName;
        EXPECT_EQ(counts[i], answers[at + n]) << c.fName;
        EXPECT_TRUE(areas[i] == CXRect(int32_t(answers[at + n + 1]), int32_t(answers[at + n + 2]),
                                       int32_t(answers[at + n + 3]), int32_t(answers[at + n + 4])))
            << c.fName << ": " << areas[i].fLeft << "," << areas[i].fTop << "," << areas[i].fRight << ","
            << areas[i].fBottom;
        at += n + 5;
    }
}

// Aborts, refused kinds and damaged blemish lists.
TEST(MultiShotDevelopment, FinishingStopsWhereItMust)
{
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask &= uint8_t(~0x10);
    const int32_t W = 64, H = 48;
    const std::vector<uint16_t> image = RandomSamples(5, size_t(W) * H * 3, 100, 60000);
    const CXRect full(0, 0, W, H);
    // Runs one finishing with a fresh context and hands back the caller's buffer and area for
    // checking. The rectangles and the width it sets up itself are not looked at afterwards.
    auto run = [&](int32_t kind, std::vector<uint16_t>& buffer, CXRect& area, CTaskQueues* queues, int32_t rotation,
                   int32_t stride, const std::vector<uint16_t>& list) {
        CMultiShot context(kind, false, false, 0, nullptr);
        context.SetBuffer(buffer.data(), stride, W, H, false);
        CXRect result(1, 2, 3, 4);
        int32_t width = -7;
        const bool done = context.Finalize(kind, buffer.data(), rotation, result, area, list.data(), list.size(), 0,
                                           width, full, queues);
        return done;
    };
    CAbortingQueues abort;
    {
        // Six shots stop before the interpolation and leave everything.
        std::vector<uint16_t> buffer = image;
        CXRect area(0, 0, W, H);
        // The rotation of 90 degrees is there to give the run away: had the finishing gone on,
        // both the samples and their order would differ.
        EXPECT_FALSE(run(7, buffer, area, &abort, 90, W * 3, {}));
        EXPECT_EQ(buffer, image);
        EXPECT_TRUE(area == CXRect(0, 0, W, H));
    }
    {
        // Four shots finish all the same and answer false.
        std::vector<uint16_t> aborted = image, finished = image;
        CXRect a(0, 0, W, H), b(0, 0, W, H);
        // Only the queue differs between these two runs, so the equality below shows that an abort
        // changes the answer and not the image.
        EXPECT_FALSE(run(1, aborted, a, &abort, 180, W * 3, {}));
        EXPECT_TRUE(run(1, finished, b, nullptr, 180, W * 3, {}));
        EXPECT_EQ(aborted, finished);
        // Makes sure that finishing did something, since two untouched buffers would be equal as
        // well.
        EXPECT_NE(finished, image);
        EXPECT_TRUE(a == b);
    }
    // Kind 2 is the sixteen-shot one, and 0 is neither of the kinds 1 and 7 finished in these
    // tests.
    for (int32_t kind : {2, 0}) {
        std::vector<uint16_t> buffer = image;
        CXRect area(0, 0, W, H);
        EXPECT_FALSE(run(kind, buffer, area, nullptr, 90, W * 3, {})) << kind;
        EXPECT_EQ(buffer, image) << kind;
    }
    // Damaged blemish lists: a negative count, a count past the end, a record cut short. Each
    // list is exactly as long as it claims to be, so that a read past it shows under ASan.
    CScopedKey log("LogMulti", 1);
    // In the first list the third count, 0xFFFF, is -1 as a signed word. The second list announces
    // 32767 entries and holds one. In the third, the second of two entries lacks its last word,
    // and the fourth ends before its count.
    const std::vector<std::vector<uint16_t>> lists = {
        {0, 0, 0, 0, 0, 0xFFFF, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0x7FFF, 20, 0},
        {0, 0, 0, 2, 20, 0, 21},
        {0},
    };
    for (const std::vector<uint16_t>& words : lists) {
        auto list = std::make_unique<uint16_t[]>(words.size());
        std::copy(words.begin(), words.end(), list.get());
        std::vector<uint16_t> buffer = image;
        CMultiShot context(1, false, false, 0, nullptr);
        context.SetBuffer(buffer.data(), W * 3, W, H, false);
        CXRect area(0, 0, W, H), result;
        int32_t width = 0;
        TakeLogEntries();
        EXPECT_TRUE(context.Finalize(1, buffer.data(), 0, result, area, list.get(), words.size(), 0, width, full,
                                     nullptr));
        // A damaged list doesn't fail the finishing: it answers true and reports no blemishes,
        // even for the third list, whose first entry is complete.
        EXPECT_TRUE(LogHas(TakeLogEntries(), "AddShotsNew6() totBlemishCount=0")) << words.size();
    }
}

// Both passes of the six-shot interpolation of an upright capture against
// SixShotInterpolationModel.py over the main part of the rows (the model leaves the row ends and
// the border rows out): a random buffer (unknown samples included) and a smooth one, both colour
// phases of shot 0, the weights' default offset and a small one.
TEST(MultiShotDevelopment, SixShotInterpolationFollowsTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    const int32_t W = 48, H = 40;
    const struct {
        int32_t fShot0X;
        double fOffset;
        bool fSmooth;
    } cases[] = {{0, 1.0, false}, {2, 1.0, false}, {0, 0.02, false}, {0, 1.0, true}, {2, 0.02, true}};
    // This model is told the number of cases once at the start, unlike the other one, where each
    // case begins with its kind.
    std::vector<int64_t> input = {int64_t(std::size(cases))};
    std::vector<std::vector<uint16_t>> ours;
    uint32_t seed = 7;
    for (const auto& c : cases) {
        std::vector<uint16_t> buffer = RandomSamples(seed++, size_t(W) * H * 3, 200, 40000);
        // A slope in both directions plus a noise of 0 to 63 taken from the random buffer. The
        // largest value is 8000 + 6000 + 7050 + 3510 + 63 = 24623, so the conversion to 16 bits
        // loses nothing.
        if (c.fSmooth)
            for (int32_t y = 0; y < H; ++y)
                for (int32_t x = 0; x < W; ++x)
                    for (int32_t k = 0; k < 3; ++k)
                        buffer[(size_t(y) * W + x) * 3 + k] =
                            uint16_t(8000 + 3000 * k + 150 * x + 90 * y + buffer[(size_t(y) * W + x) * 3 + k] % 64);
        // The stream carries integers only, so the offset travels in millionths: 0.02 becomes
        // 20000. Rounding keeps a product that falls just below the whole number from losing one.
        input.insert(input.end(), {W, H, c.fShot0X & 2, int64_t(std::llround(c.fOffset * 1e6))});
        // The samples must be stored before the passes run, because those work in the buffer
        // itself.
        Put(input, buffer);
        CScopedKey offset("VcOffset", c.fOffset);
        CMultiShot context(7, false, false, 0, nullptr);
        context.fShots[0].fX = int8_t(c.fShot0X);
        context.SetBuffer(buffer.data(), W * 3, W, H, false);
        // The answer false is the good outcome here. The red and blue pass then runs over the
        // buffer that the green pass has filled, so the two can't change places.
        ASSERT_FALSE(SixShotInterpolGreen(context, 0, nullptr, 0, H, true, true));
        ASSERT_FALSE(SixShotInterpolRedBlue(context, 0, nullptr, 0, H, true, true));
        ours.push_back(buffer);
    }
    const std::vector<int64_t> model = RunModel(ZR_SIXSHOT_MODEL, input);
    // Five cases of 48 x 40 x 3 samples make 28800 values. An empty answer from a failed run stops
    // here, before anything is indexed.
    ASSERT_EQ(model.size(), size_t(W) * H * 3 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        int32_t differing = 0;
        // The main part: rows 6 to H - 7, columns 6 to W - 8.
        for (int32_t y = 6; y < H - 6; ++y)
            for (int32_t x = 6; x < W - 8; ++x)
                for (int32_t k = 0; k < 3; ++k) {
                    const size_t at = (size_t(y) * W + x) * 3 + k;
                    // The answers lie one case after another, 5760 samples each. For case 1, pixel
                    // (6, 6), channel 0, the place is 5760 + (6 x 48 + 6) x 3 = 6642.
                    const int64_t expected = model[i * size_t(W) * H * 3 + at];
                    // Sums of weights taken in another order may round one apart.
                    if (std::abs(expected - ours[i][at]) > 1 && ++differing <= 5)
                        ADD_FAILURE() << "pixel " << x << ", " << y << " channel " << k << ": " << ours[i][at]
                                      << ", the model " << expected;
                }
        // A deviation of one was already let through above and isn't counted, so the total must be
        // zero, although only the first five are printed.
        EXPECT_EQ(differing, 0);
    }
}
