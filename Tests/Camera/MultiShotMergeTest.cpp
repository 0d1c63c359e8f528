// The merge of exposures: a forward model of whole captures, every rule of one merge against the
// reference model in MultiShotModel.py, bands in one call and as jobs of the six-shot job server,
// the channel-image mode, refusals and cancels, and what the completion hands the camera.
#include "CountingTaskManager.h"
#include "InstalledStreamFactory.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MultiShotTestSupport.h"
#include "UCalibrationBlockWriter.h"
#include "UGenImage.h"
#include "UMorvaneCFCalibration.h"
#include "UMultiShot.h"
#include "UProgress.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "UTaskContext.h"
#include "UTaskServer.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// A capture's geometry: a raw buffer of columns x rows inside a border of one sample (or more).
struct sCapture {
    int32_t fKind;
    int16_t fRotation;
    int32_t fColumns = 48, fRows = 40;
    // Samples outside the active area on each side. With the defaults the raw buffer is 50 x 42
    // around 48 x 40 active samples, and just the active ones reach the output.
    int32_t fBorder = 1;
    int32_t RawWidth() const { return fColumns + 2 * fBorder; }
    int32_t RawHeight() const { return fRows + 2 * fBorder; }
    // A half turn keeps the output's shape. At 90 and 270 degrees the sensor's rows become output
    // columns, so width and height trade places.
    bool Upright() const { return fRotation == 0 || fRotation == 180; }
};

// The step is the number of output pixels per sensor sample along each axis. A 24 x 20 capture at
// step 2 gives 48 x 40 upright and 40 x 48 at a quarter turn.
int32_t OutputWidth(const sCapture& c, int32_t step)
{
    return (c.Upright() ? c.fColumns : c.fRows) * step;
}
int32_t OutputHeight(const sCapture& c, int32_t step)
{
    return (c.Upright() ? c.fRows : c.fColumns) * step;
}

// The samples run row by row over the whole raw buffer, border included, so the vector must hold
// RawWidth() * RawHeight() values, not just the active area. The caller owns the result and keeps
// it alive while a shot is being merged from it.
std::unique_ptr<CTestRawBuffer> MakeRaw(const sCapture& c, const std::vector<uint16_t>& samples)
{
    auto raw = std::make_unique<CTestRawBuffer>(c.RawWidth(), c.RawHeight());
    raw->Borders(c.fBorder, c.fBorder, c.fBorder, c.fBorder);
    raw->Rotate(c.fRotation);
    raw->Fill(samples);
    return raw;
}

// The six-shot job server of the tests: merges the band of its job as the job server does.
class CMergeServer : public CTaskServer {
public:
    // The server keeps a reference to the merge and does not own it, so the context must be alive
    // whenever a job of this kind runs.
    explicit CMergeServer(CMultiShot& merge) : CTaskServer(kServerKindProcessSixShot, "Process SixShot"), fMerge(merge)
    {
    }
    void RunTask() override
    {
        // The cast is unchecked. It relies on the jobs of this server kind carrying a
        // CTaskContextProcessSixShot, so a job with another context must not be queued under the
        // kind.
        const auto* job = static_cast<const CTaskContextProcessSixShot*>(GetCurrentJob()->GetContext());
        // The same call serves the bands of an ordinary four-shot merge and those of the two
        // six-shot passes. The job's slice index and count choose the band, and its pass chooses
        // the work.
        fMerge.RunSixShotJob(job->fOrientation, job->fShot, nullptr, job->fSliceIndex, job->fSliceCount, job->fPass);
        // The result of the call is not passed on. The tests judge the jobs by the buffer they
        // leave, which they compare with a run that used no jobs.
        FinishJob(0);
    }

private:
    CMultiShot& fMerge;
};

// Answers a cancel from the n-th question on.
class CCancellingProgress : public CProgress {
public:
    explicit CCancellingProgress(int32_t from) : fFrom(from) {}
    // The question is counted before it is compared. With 2 the first question is answered no and
    // the second yes, and so are all later ones; with 1 the first is already a cancel.
    bool IsCancelled() override { return ++fAsked >= fFrom; }
    int32_t fFrom;
    int32_t fAsked = 0;
};

}   // namespace

// ---- Whole captures against the scene ----

TEST(MultiShotMerge, FourAndSixteenShotCapturesGiveTheScene)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask &= uint8_t(~0x10);     // no spot filter
    std::vector<sCapture> captures;
    for (int32_t kind : {1, 2})
        for (int16_t q : {0, 90, 180, 270})
            captures.push_back({kind, q, 24, 20});
    std::vector<double> data;
    // One record per capture: eight numbers, then an x, y pair per shot, which is the layout the
    // script unpacks. The first number seeds the scene, so 90 degrees of kind 2 uses 2090 and no
    // two captures share a random blue plane.
    for (const sCapture& c : captures) {
        CMultiShot context(c.fKind, false, false, 0, nullptr);
        Append(data, std::vector<int32_t>{c.fKind * 1000 + c.fRotation, c.fRotation, context.fStep,
                                          context.fShotCount, OutputWidth(c, context.fStep),
                                          OutputHeight(c, context.fStep), c.RawWidth(), c.RawHeight()});
        for (int32_t s = 0; s < context.fShotCount; ++s)
            Append(data, std::vector<int32_t>{context.fShots[s].fX, context.fShots[s].fY});
    }
    // The model renders a scene on the output grid and the exposures that sample it.
    const std::vector<double> r = Model(
        "at = 0\n"
        "while at < len(data):\n"
        "    seed, q, t, n, W, H, cols, rows = [int(v) for v in data[at:at + 8]]\n"
        "    xy = [int(v) for v in data[at + 8:at + 8 + 2 * n]]\n"
        "    at += 8 + 2 * n\n"
        "    rng = np.random.default_rng(seed)\n"
        "    yy, xx = np.mgrid[0:H, 0:W]\n"
        "    scene = np.stack([(20000 + 300 * xx + 97 * yy) % 60000, (5000 + 211 * yy + 53 * xx) % 60000,\n"
        "                      rng.integers(0, 60000, (H, W))], axis=2)\n"
        "    planes = render_exposures(scene, q, t, [(xy[2 * k], xy[2 * k + 1]) for k in range(n)], 1, 1,\n"
        "                              rows - 1, cols - 1, rows, cols)\n"
        "    out(scene, *planes)\n",
        data);
    // Walks the model's output in the order the script wrote it: per capture the scene, then one
    // raw plane for each shot. Both sides must agree on that order, because nothing in the data
    // marks where a block begins.
    size_t at = 0;
    for (const sCapture& c : captures) {
        SCOPED_TRACE(testing::Message() << "kind " << c.fKind << " rotation " << c.fRotation);
        CMultiShot context(c.fKind, false, false, 0, nullptr);
        const int32_t t = context.fStep, W = OutputWidth(c, t), H = OutputHeight(c, t);
        const size_t sceneSize = size_t(W) * H * 3, planeSize = size_t(c.RawWidth()) * c.RawHeight();
        ASSERT_LE(at + sceneSize + planeSize * context.fShotCount, r.size());
        const std::vector<double> scene(r.begin() + at, r.begin() + at + sceneSize);
        at += sceneSize;
        // 65535 stands for a sample that no exposure has set. The scene's values stay below 60000,
        // so a leftover mark cannot be taken for picture data.
        std::vector<uint16_t> buffer(sceneSize, 65535);
        // The pitch is counted in 16-bit samples, not bytes: three colours for each of the W
        // pixels. The last argument is false for a merge in memory; the stream tests pass true.
        context.SetBuffer(buffer.data(), W * 3, W, H, false);
        for (int32_t s = 0; s < context.fShotCount; ++s, at += planeSize) {
            auto raw = MakeRaw(c, std::vector<uint16_t>(r.begin() + at, r.begin() + at + planeSize));
            ASSERT_TRUE(context.AddShot(raw.get(), nullptr, nullptr, 1, nullptr));
        }
        // AddShot moves the index on after each good merge, so here it must have reached the shot
        // count, the state in which the capture is complete.
        EXPECT_EQ(context.fShotIndex, context.fShotCount);
        int32_t wrong = 0;
        // One step is left out on each side. The shots are displaced against each other, so the
        // outermost pixels miss some colours and hold filled values instead of scene values.
        for (int32_t y = t; y < H - t; ++y)
            for (int32_t x = t; x < W - t; ++x)
                for (int32_t k = 0; k < 3; ++k) {
                    const size_t i = (size_t(y) * W + x) * 3 + k;
                    wrong += buffer[i] != scene[i];
                }
        // The match can be exact because the exposures sample the scene without noise. Two greens
        // that land on one pixel are equal, and their mean is that same value.
        EXPECT_EQ(wrong, 0);
        // The border ring is filled from the inside: no pixel is left unset.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), uint16_t(65535)), 0);
    }
    // Everything the model wrote must be used up. A remainder would mean that the test and the
    // script disagree about shot counts or sizes.
    EXPECT_EQ(at, r.size());
}

// ---- Every rule of one merge ----

namespace {

struct sRuleCase {
    sCapture fCapture;
    bool fRecords;                  // levels records, halved above 32000
    bool fHistogram;                // level tables of the histogram stretch
    bool fMarkBadGreen;
    // Column numbers in the raw buffer with its border counted, which is how the merge reads the
    // bit map.
    std::vector<int32_t> fBadColumns;
    std::vector<std::pair<int32_t, int32_t>> fOffsets;   // none: the nominal table
};

struct sRuleRun {
    std::vector<uint16_t> fBuffer;
    int32_t fBadGreens = 0;
};

// The result depends on the seed and count alone. The model test calls this a second time with the
// same arguments to hand the script the samples that were merged, so both calls must keep the same
// seed formula.
std::vector<uint16_t> RuleSamples(uint32_t seed, size_t count)
{
    // The plain range is kept low so that tripling a sample stays within 16 bits: 6000 * 3 is
    // 18000.
    std::vector<uint16_t> samples = RandomSamples(seed, count, 300, 6000);
    for (size_t i = 0; i < count; ++i) {
        // The first matching rule wins. Index 5 becomes 65535, index 7 becomes 65534 and index 3
        // is tripled. The periods share no factor with a row of 50 samples, so the special values
        // wander over all columns and Bayer colours instead of staying in one.
        if (i % 37 == 5)
            samples[i] = 65535;
        else if (i % 53 == 7)
            samples[i] = 65534;
        else if (i % 61 == 3)
            samples[i] = uint16_t(samples[i] * 3);      // greens far off their neighbours
    }
    return samples;
}

// Shot s takes record s % 4, and record 0 also serves the model as the reference. The 40000 in the
// second record is the one value above 32000 and so the one that brings in the halving. The script
// repeats these numbers and has to be changed with them.
const sShotLevels kRecords[4] = {{1000, 2000, 1500}, {1100, 1900, 40000}, {900, 2100, 1400}, {1000, 2000, 1500}};

// Merges every shot of the case band by band; `parts` bands per shot.
sRuleRun RunRuleCase(const sRuleCase& rc, int32_t parts, CMultiShot* seen = nullptr)
{
    const sCapture& c = rc.fCapture;
    CMultiShot context(c.fKind, false, false, 0, nullptr);
    context.fMarkBadGreen = rc.fMarkBadGreen;
    // An empty list leaves the context's own shot table in place. Given offsets replace the
    // position and also clear the repeat-green flag of the shot.
    for (size_t s = 0; s < rc.fOffsets.size(); ++s)
        context.fShots[s] = {rc.fOffsets[s].first, rc.fOffsets[s].second, false};
    const int32_t t = context.fStep, W = OutputWidth(c, t), H = OutputHeight(c, t);
    sRuleRun run;
    run.fBuffer.assign(size_t(W) * H * 3, 65535);
    context.SetBuffer(run.fBuffer.data(), W * 3, W, H, false);
    // One bit per raw column, rounded up to whole words: 50 columns need (50 + 31) / 32 = 2 words.
    context.fBadColumnBits.assign(size_t((c.RawWidth() + 31) / 32), 0);
    // Column 0 is the highest bit of the first word. Column 6 gives 0x80000000 >> 6 = 0x02000000,
    // and column 32 would be the highest bit of the second word.
    for (int32_t column : rc.fBadColumns)
        context.fBadColumnBits[size_t(column / 32)] |= 0x80000000u >> (column % 32);
    for (int32_t s = 0; s < context.fShotCount; ++s) {
        auto raw = MakeRaw(c, RuleSamples(uint32_t(c.fKind * 100 + c.fRotation + s), size_t(c.RawWidth()) * c.RawHeight()));
        // The tables hold four entries per shot, so filling starts at entry 4 and shot 0 keeps the
        // context's own values. Entry 6 gets offset -40 and factor 9 / 8, entry 4 gets 25 and 7 /
        // 8. The script builds the same tables by the same formulas.
        if (rc.fHistogram && s == 0) {
            context.fHistogram = std::make_unique<CShotHistogram>(*raw);
            for (int32_t k = 4; k < 64; ++k) {
                context.fLevelOffset[k] = k % 3 == 0 ? -40 : 25;
                context.fLevelScale[k] = 7 + k % 4;
                context.fLevelDivisor[k] = 8;
            }
        }
        for (int32_t part = 0; part < parts; ++part)
            EXPECT_TRUE(context.MergeShot(raw.get(), rc.fRecords ? &kRecords[s % 4] : nullptr, nullptr, part, parts));
        // MergeShot leaves the index alone, unlike AddShot. The bands of an exposure must all see
        // the same index, so it moves on after the last of them.
        ++context.fShotIndex;
    }
    run.fBadGreens = context.GetBadGreenCount();
    // Hands back the shot table the merge used, with its positions and repeat-green flags, so that
    // the model is fed the real table and not a second guess at it.
    if (seen)
        for (int32_t s = 0; s < 16; ++s)
            seen->fShots[s] = context.fShots[s];
    return run;
}

// The positions callers use when a document or camera supplies none.
const int8_t kCallerX[16] = {3, 3, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0};
// Read in pairs with kCallerX: the first six shots lie at (3, 0), (3, 2), (1, 0), (1, 2), (2, 1)
// and (2, 3).
const int8_t kCallerY[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};

// Each case starts with kind and rotation and keeps the default 48 x 40 area with a border of one.
// The band test picks cases 0, 1, 4 and 5 by position, so new cases belong at the end.
const std::vector<sRuleCase>& RuleCases()
{
    static const std::vector<sRuleCase> cases = {
        {{7, 0}, true, false, false, {6, 21}, {}},
        {{7, 90}, true, false, false, {6, 21}, {}},
        {{7, 180}, false, false, true, {9}, {}},
        {{7, 270}, true, false, false, {30}, {}},
        {{2, 90}, true, false, true, {12}, {}},
        {{1, 180}, false, true, false, {}, {{-1, 0}, {1, 0}, {0, -1}, {1, -1}}},
        {{1, 0}, true, false, false, {3}, {}},
    };
    return cases;
}

}   // namespace

// All cases are merged first while their inputs are gathered, then one call of the model computes
// every expected buffer, and a last loop compares them. The order of the cases ties the results to
// the runs.
TEST(MultiShotMerge, EveryRuleMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    std::vector<double> data;
    std::vector<sRuleRun> runs;
    for (const sRuleCase& rc : RuleCases()) {
        const sCapture& c = rc.fCapture;
        CMultiShot shots(c.fKind, false, false, 0, nullptr);
        runs.push_back(RunRuleCase(rc, 1, &shots));
        const int32_t t = shots.fStep;
        // Thirteen numbers open each case, and the script skips exactly 13 plus the number of bad
        // columns. A number added here must be added there too.
        Append(data, std::vector<int32_t>{c.fKind, c.fRotation, t, shots.fShotCount, OutputWidth(c, t),
                                          OutputHeight(c, t), c.RawWidth(), c.RawHeight(), rc.fRecords,
                                          rc.fHistogram, rc.fMarkBadGreen, shots.fEqualizeG1G2, int32_t(rc.fBadColumns.size())});
        Append(data, rc.fBadColumns);
        for (int32_t s = 0; s < shots.fShotCount; ++s) {
            // Three numbers per shot stand before its samples, which the script reads as position
            // and repeat-green flag before it reshapes the rest into a plane.
            Append(data, std::vector<int32_t>{shots.fShots[s].fX, shots.fShots[s].fY, shots.fShots[s].fRepeatGreen});
            Append(data, RuleSamples(uint32_t(c.fKind * 100 + c.fRotation + s), size_t(c.RawWidth()) * c.RawHeight()));
        }
    }
    const std::vector<double> r = Model(
        "records = [(1000, 2000, 1500), (1100, 1900, 40000), (900, 2100, 1400), (1000, 2000, 1500)]\n"
        "hist = ([-40 if k % 3 == 0 else 25 for k in range(64)], [7 + k % 4 for k in range(64)], [8] * 64)\n"
        "at = 0\n"
        "while at < len(data):\n"
        "    kind, q, t, n, W, H, cols, rows, recs, hst, mark, eq, nb = [int(v) for v in data[at:at + 13]]\n"
        "    bad = set(int(v) for v in data[at + 13:at + 13 + nb])\n"
        "    at += 13 + nb\n"
        "    shots, planes = [], []\n"
        "    for s in range(n):\n"
        "        shots.append((int(data[at]), int(data[at + 1]), bool(data[at + 2])))\n"
        "        planes.append(data[at + 3:at + 3 + rows * cols].astype(np.int64).reshape(rows, cols))\n"
        "        at += 3 + rows * cols\n"
        "    buf = np.full((H, W, 3), 65535, dtype=np.int64)\n"
        "    count = 0\n"
        "    for s in range(n):\n"
        "        h = [hist[i][4 * s:4 * s + 4] for i in range(3)] if hst else None\n"
        "        count += merge_shot(buf, planes[s], (1, 1, rows - 1, cols - 1), q, t, shots, s, n,\n"
        "                            records[0] if recs else None, records[s % 4] if recs else None, h, bad,\n"
        "                            (eq, 512, 800, 25, 0, mark))\n"
        "    out(buf, [count])\n",
        data);
    size_t at = 0;
    int32_t totalBadGreens = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const sCapture& c = RuleCases()[i].fCapture;
        SCOPED_TRACE(testing::Message() << "kind " << c.fKind << " rotation " << c.fRotation);
        const std::vector<uint16_t>& buffer = runs[i].fBuffer;
        // One more than the buffer, for the count of bad greens that the model writes after it.
        ASSERT_LE(at + buffer.size() + 1, r.size());
        int32_t wrong = 0, first = -1;
        // The counter is tested before it rises, so `first` keeps the first differing sample and
        // later ones just add to the count.
        for (size_t k = 0; k < buffer.size(); ++k)
            if (buffer[k] != r[at + k] && wrong++ == 0)
                first = int32_t(k);
        EXPECT_EQ(wrong, 0) << "first at sample " << first << ": " << (first >= 0 ? buffer[size_t(first)] : 0)
                            << " against " << (first >= 0 ? r[at + size_t(first)] : 0);
        at += buffer.size();
        EXPECT_EQ(runs[i].fBadGreens, r[at]);
        totalBadGreens += runs[i].fBadGreens;
        ++at;
    }
    EXPECT_EQ(at, r.size());
    // Guards the comparison above: if no case produced a bad green, the counts would agree as 0
    // against 0 and the rule would go untested.
    EXPECT_GT(totalBadGreens, 0);
}

TEST(MultiShotMerge, GreenRulesOnSingleSamples)
{
    CInstalledDebugManager<> debug;
    // One green of a repeat shot landing on a held green, on a one-pixel buffer.
    struct sCase {
        // The green already in the buffer, and the one the repeat shot brings to the same pixel.
        uint16_t fOld, fNew;
        bool fBadColumn, fMark;
        std::array<uint16_t, 3> fPixel;
        int32_t fBadGreens;
    };
    const sCase cases[] = {
        {4000, 2000, false, false, {7, 3000, 9}, 1},          // a bad green counts
        {4000, 2000, false, true, {65534, 0, 0}, 1},          // and is marked
        {65535, 70, false, false, {7, 70, 9}, 0},             // a missing green is replaced
        {65535, 65535, false, false, {7, 65534, 9}, 0},       // by at most 65534
        {65535, 70, true, false, {7, 65535, 9}, 0},           // a bad column keeps the old green
        {3000, 3100, false, false, {7, 3050, 9}, 0},          // the mean, rounded up
    };
    for (const sCase& c : cases) {
        CMultiShot context(1, false, false, 0, nullptr);
        context.fMarkBadGreen = c.fMark;
        // The set flag makes this a repeat of a green the pixel already holds. The merge then
        // weighs the new sample against the old one instead of simply storing it.
        context.fShots[0] = {0, 0, true};
        std::vector<uint16_t> buffer = {7, c.fOld, 9};
        context.SetBuffer(buffer.data(), 3, 1, 1, false);
        // The second highest bit stands for column 1, the column of the one green sample.
        context.fBadColumnBits = {c.fBadColumn ? 0x40000000u : 0u};
        CTestRawBuffer raw(2, 1);
        raw.At(0, 1) = c.fNew;                      // green at column 1 (even row, odd column)
        // The border takes away column 0 and leaves a single active sample for the single output
        // pixel, so each case shows the outcome of exactly one green.
        raw.Borders(1, 0, 0, 0);
        EXPECT_TRUE(context.MergeShot(&raw, nullptr, nullptr, 0, 1));
        // The whole pixel is compared, not just the green. The red 7 and blue 9 must survive,
        // except where marking a bad green overwrites all three samples with 65534, 0, 0.
        EXPECT_EQ(buffer, std::vector<uint16_t>(c.fPixel.begin(), c.fPixel.end())) << c.fOld << " " << c.fNew;
        EXPECT_EQ(context.GetBadGreenCount(), c.fBadGreens) << c.fOld << " " << c.fNew;
    }
}

// ---- Bands ----

TEST(MultiShotMerge, BandsGiveTheSingleBandsBuffer)
{
    CInstalledDebugManager<> debug;
    // The picked cases cover six-shot merges upright and turned, a turned sixteen-shot merge that
    // marks bad greens, and a four-shot merge with level tables and negative offsets.
    for (size_t i : {size_t(0), size_t(1), size_t(4), size_t(5)}) {
        const sRuleRun whole = RunRuleCase(RuleCases()[i], 1);
        // The 40 sensor rows do not divide evenly by 3 or 7, so the bands differ in size. A row
        // dropped between two bands, or merged twice, would show in the buffer or in the count of
        // bad greens.
        for (int32_t parts : {2, 3, 7}) {
            const sRuleRun split = RunRuleCase(RuleCases()[i], parts);
            EXPECT_EQ(split.fBuffer, whole.fBuffer) << "case " << i << " in " << parts << " bands";
            EXPECT_EQ(split.fBadGreens, whole.fBadGreens) << "case " << i << " in " << parts << " bands";
        }
    }
}

TEST(MultiShotMerge, BandJobsOnTheJobServerGiveTheSingleBandsBuffer)
{
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask &= uint8_t(~0x10);
    const sCapture c{1, 90};
    // Runs a whole capture and returns its buffer, with the count of bad greens through the last
    // parameter. The run with one processor and no servers is the reference for the runs that
    // split each exposure into jobs.
    auto capture = [&](int32_t processors, int32_t smpMerge, bool withServers, int32_t& badGreens) {
        CScopedKey key("SMPMerge", smpMerge);
        CCountingTaskManager manager{int16_t(processors)};
        CMultiShot context(c.fKind, false, false, processors, &manager);
        context.fLogMulti = 1;
        // One server per processor, so that each band of an exposure can find a server of its
        // kind.
        if (withServers)
            for (int32_t i = 0; i < processors; ++i)
                EXPECT_NE(manager.AddTask(new CMergeServer(context)), 0);
        const int32_t t = context.fStep, W = OutputWidth(c, t), H = OutputHeight(c, t);
        std::vector<uint16_t> buffer(size_t(W) * H * 3, 65535);
        context.SetBuffer(buffer.data(), W * 3, W, H, false);
        for (int32_t s = 0; s < context.fShotCount; ++s) {
            auto raw = MakeRaw(c, RuleSamples(uint32_t(700 + s), size_t(c.RawWidth()) * c.RawHeight()));
            EXPECT_TRUE(context.AddShot(raw.get(), &kRecords[s], nullptr, 1, nullptr));
        }
        EXPECT_EQ(context.fShotIndex, context.fShotCount);
        badGreens = context.GetBadGreenCount();
        return buffer;
    };
    int32_t single = 0, split = 0;
    const std::vector<uint16_t> whole = capture(1, 0, false, single);
    // The reference must contain bad greens, or comparing the counts of the split runs would prove
    // nothing.
    EXPECT_GT(single, 0);
    for (int32_t smpMerge : {1, 2}) {
        // Empties the log, so that the entries read after the capture come from that capture
        // alone.
        TakeLogEntries();
        // Bands may finish in any order and on any server, yet the result has to be the same
        // sample for sample.
        EXPECT_EQ(capture(4, smpMerge, true, split), whole) << "SMPMerge " << smpMerge;
        EXPECT_EQ(split, single);
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, smpMerge == 1 ? "Merging 4 shots on 4 processors" : "Merging 4 shots on 2 processors"));
        // A task number is logged when a job is refused, so its absence shows that the servers
        // took all the bands.
        EXPECT_FALSE(LogHas(log, "taskID"));
    }
    // Without a server of the kind the jobs are refused: logged, and the capture still completes.
    TakeLogEntries();
    // Three processors but no server means three refused bands per exposure, numbered 0 to 2; the
    // checks look for the first and the last. The buffer is ignored here, while the checks inside
    // the lambda still require each AddShot to succeed and the index to reach the shot count.
    capture(3, 1, false, split);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "taskID[i]=0"));
    EXPECT_TRUE(LogHas(log, "taskID[i]=2"));
    EXPECT_TRUE(LogHas(log, "MultiShot finalization"));
}

// ---- Channel-image mode, refusals and cancels ----

TEST(MultiShotMerge, ChannelImageHoldsEachShotsPlane)
{
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask = 0;                    // no level tables from the exposures
    for (bool oldMargin : {false, true}) {
        // The key is held for one round of the loop and dropped at its end, so the round without
        // it sees the default margin.
        std::unique_ptr<CScopedKey> key = oldMargin ? std::make_unique<CScopedKey>("Old6Margin") : nullptr;
        CCorrectionCamera camera;
        CMultiShot context(1, false, false, 0, nullptr);
        context.fLevelScale[7] = int32_t(0x90000000u);          // above 2^27 - 1 as unsigned
        // The divisor is small by itself. It is there to show that both numbers of a pair are
        // halved when just one of them is too large.
        context.fLevelDivisor[7] = 400;
        const int32_t width = 100, height = 90;
        std::vector<std::vector<uint16_t>> planes;
        TakeLogEntries();
        for (int32_t s = 0; s < 4; ++s) {
            CTestRawBuffer raw(width, height);
            planes.push_back(RandomSamples(uint32_t(s + 1), size_t(width) * height, 0, 65535));
            raw.Fill(planes.back());
            // No output buffer was set, but a camera is given. That combination makes the context
            // build a channel image, which must exist from the first shot on.
            EXPECT_TRUE(context.AddShot(&raw, nullptr, nullptr, 1, &camera));
            if (s == 0)
                ASSERT_TRUE(context.fChannelImage);
        }
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, "Warning! fMsMultiCol NULL"));
        int32_t count = -1;
        camera.GetMultiColumnData(count);
        // The camera still receives the multi-column data, as an empty list, and the warning in
        // the log belongs to this case.
        EXPECT_EQ(count, 0);
        // After the last exposure the image belongs to the camera and the context has let go of
        // it.
        EXPECT_EQ(context.fChannelImage, nullptr);
        const CGenImage* image = camera.GetShotImage();
        ASSERT_NE(image, nullptr);
        // The old margin cuts 42 columns from each side and 4 rows from the top. Of 100 columns 16
        // are left, and image column 0 is raw column 42.
        const int32_t x0 = oldMargin ? 42 : 0, y0 = oldMargin ? 4 : 0;
        EXPECT_EQ(image->fWidth, width - (oldMargin ? 84 : 0));
        ASSERT_EQ(image->fChannels, 4);
        int32_t wrong = 0;
        for (int32_t y = 0; y < image->fHeight; ++y) {
            // The row length is given in bytes, so the address is stepped in bytes first and
            // turned into samples afterwards.
            const auto* row = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(image->fBuffer) +
                                                                int64_t(y) * image->fRowBytes);
            // Channel s of a pixel is the sample of shot s at the same sensor position. The shot
            // offsets are not applied in this mode, so each plane must come back unchanged.
            for (int32_t x = 0; x < image->fWidth; ++x)
                for (int32_t s = 0; s < 4; ++s)
                    wrong += row[x * 4 + s] != planes[size_t(s)][size_t(y + y0) * width + x + x0];
        }
        EXPECT_EQ(wrong, 0);
        // The level tables go to the camera, a pair above 2^27 - 1 halved first.
        EXPECT_EQ(camera.GetMsScalesA()[7], int32_t(0x90000000u) / 2);
        // Both numbers are halved together to keep their ratio: 400 becomes 200. It happens once,
        // as a signed division, and is not repeated until the value fits.
        EXPECT_EQ(camera.GetMsScalesB()[7], 200);
        EXPECT_EQ(camera.GetMsScalesA()[3], 1);
    }
}

TEST(MultiShotMerge, RefusalsAndCancelChangeNothingBeyond)
{
    CInstalledDebugManager<> debug;
    // More than two hundred rows, so that a merge that ran to the end would ask for a cancel at
    // rows 0, 100 and 200.
    const int32_t width = 8, height = 250;
    CTestRawBuffer raw(width, height);
    raw.Fill(RandomSamples(3, size_t(width) * height, 100, 5000));
    std::vector<uint16_t> buffer(size_t(width) * height * 3, 65535);
    const std::vector<uint16_t> untouched = buffer;
    CMultiShot context(1, false, false, 0, nullptr);
    context.SetBuffer(buffer.data(), width * 3, width, height, false);
    context.fShotIndex = 4;                                 // at the shot count
    // With four shots the valid indices are 0 to 3. A fifth exposure is turned away before it
    // touches the buffer.
    EXPECT_FALSE(context.MergeShot(&raw, nullptr, nullptr, 0, 1));
    context.fShotIndex = 0;
    EXPECT_FALSE(context.MergeShot(nullptr, nullptr, nullptr, 0, 1));
    // Bands are numbered from 0, so of three bands the last is 2 and band 3 is refused.
    EXPECT_FALSE(context.MergeShot(&raw, nullptr, nullptr, 3, 3));
    EXPECT_EQ(buffer, untouched);
    CMultiShot bare(1, false, false, 0, nullptr);           // neither buffer nor channel image
    EXPECT_FALSE(bare.MergeShot(&raw, nullptr, nullptr, 0, 1));
    EXPECT_FALSE(bare.AddShot(&raw, nullptr, nullptr, 1, nullptr));
    EXPECT_EQ(bare.fShotIndex, 0);                          // a failed merge does not advance

    // Asked every 100 rows: a cancel at row 100 ends the merge after that row.
    CCancellingProgress progress(2);
    EXPECT_FALSE(context.MergeShot(&raw, nullptr, &progress, 0, 1));
    // The first question comes at row 0 and is answered no, the second at row 100 and is answered
    // yes. Nothing may ask again after that.
    EXPECT_EQ(progress.fAsked, 2);
    // Looks at the red sample of the first pixel in a row. Reds come from every second sensor row,
    // so row 102 is the next one after 100 that could show one; row 101 would hold 65535 either
    // way.
    auto merged = [&](int32_t row) { return buffer[size_t(row) * width * 3] != 65535; };
    EXPECT_TRUE(merged(0));
    EXPECT_TRUE(merged(100));
    EXPECT_FALSE(merged(102));
    // The progress object goes on answering yes, so this attempt ends at its first question and
    // the exposure is not counted.
    EXPECT_FALSE(context.AddShot(&raw, nullptr, &progress, 1, nullptr));
    EXPECT_EQ(context.fShotIndex, 0);

    int32_t sampleWidth = -1, rows = 0;
    // With no sample rows collected the call returns null but still sets both outputs. They start
    // at values other than the expected ones to prove that they are written.
    EXPECT_EQ(context.TakeSampleRows(sampleWidth, rows), nullptr);
    EXPECT_EQ(sampleWidth, 0);
    EXPECT_EQ(rows, 30);
}

// ---- Six-shot interpolation ----

namespace {

struct sSixCase {
    int32_t fRotation;
    std::pair<int32_t, int32_t> fShot0;     // (0, -2) sets the layout flag
    std::vector<int32_t> fMarks;            // marked output columns (0, 180) or rows (90, 270)
};

// Each turn appears with the layout flag and without it. The last two cases place shot 0 at x = 2,
// the bit that the model receives as its third number.
const std::vector<sSixCase>& SixCases()
{
    static const std::vector<sSixCase> cases = {
        {0, {0, 1}, {9, 21}},           {0, {0, -2}, {11, 12, 13}}, {90, {0, 1}, {9, 23}},  {90, {0, -2}, {15}},
        {180, {0, 1}, {17, 18, 19}},    {180, {0, -2}, {7}},        {270, {0, 1}, {11, 25}}, {270, {0, -2}, {}},
        {0, {2, 1}, {}},                {270, {2, 1}, {13}},
    };
    return cases;
}

// A copy of the whole buffer after each pass, so that an error in the green pass can be told from
// one in the red and blue pass that builds on it.
struct sSixRun {
    std::vector<uint16_t> fAfterGreen, fAfterBoth;
};

constexpr int32_t kSixWidth = 40, kSixHeight = 36;

// Runs both passes over the case's buffer in `parts` bands, one band after the other.
sSixRun RunSixCase(const sSixCase& c, int32_t parts)
{
    CMultiShot context(7, false, false, 0, nullptr);
    context.fShots[0].fX = c.fShot0.first;
    context.fShots[0].fY = c.fShot0.second;
    // The seed comes from the case itself, and the model test repeats the expression to rebuild
    // the same start buffer. A negative sum wraps to a large unsigned seed, which does no harm.
    std::vector<uint16_t> buffer = RandomSamples(uint32_t(c.fRotation + 7 * c.fShot0.second + c.fShot0.first),
                                                 size_t(kSixWidth) * kSixHeight * 3, 1000, 5000);
    context.SetBuffer(buffer.data(), kSixWidth * 3, kSixWidth, kSixHeight, false);
    const bool upright = c.fRotation == 0 || c.fRotation == 180;
    // Marked sensor columns stay columns in an upright output and turn into rows at a quarter
    // turn. The map has to be as long as the axis it describes: 40 columns or 36 rows.
    std::vector<uint8_t>& map = upright ? context.fColumnMap : context.fRowMap;
    map.assign(size_t(upright ? kSixWidth : kSixHeight), 0);
    for (int32_t m : c.fMarks)
        map[size_t(m)] = 1;
    sSixRun run;
    for (int32_t pass = 1; pass <= 2; ++pass) {
        // Called once before the first band of each pass. A band reads rows beyond its own, which
        // a neighbouring band may already have rewritten, so the bands work from the state the
        // buffer had when the pass began.
        context.BeginSixShotPass();
        // Pass 1 fills the greens and pass 2 the reds and blues. The second reads greens the first
        // has made, so all bands of pass 1 must be done before pass 2 starts.
        for (int32_t part = 0; part < parts; ++part)
            EXPECT_TRUE(context.RunSixShotJob(c.fRotation, nullptr, nullptr, part, parts, pass));
        (pass == 1 ? run.fAfterGreen : run.fAfterBoth) = buffer;
    }
    return run;
}

}   // namespace

TEST(MultiShotSixShot, PassesMatchTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    std::vector<double> data;
    std::vector<sSixRun> runs;
    for (const sSixCase& c : SixCases()) {
        runs.push_back(RunSixCase(c, 1));
        CMultiShot context(7, false, false, 0, nullptr);
        // The run above has already overwritten its buffer, so the start values are made again
        // from the same seed for the script.
        const std::vector<uint16_t> start = RandomSamples(uint32_t(c.fRotation + 7 * c.fShot0.second + c.fShot0.first),
                                                          size_t(kSixWidth) * kSixHeight * 3, 1000, 5000);
        // Four numbers per case: the rotation, the layout flag, bit 2 of shot 0's x, and how many
        // marks follow. The script derives everything else from the buffer.
        Append(data, std::vector<int32_t>{c.fRotation, c.fShot0 == std::make_pair(0, -2), c.fShot0.first & 2,
                                          int32_t(c.fMarks.size())});
        Append(data, c.fMarks);
        Append(data, start);
    }
    const std::vector<double> r = Model(
        "W, H = " + std::to_string(kSixWidth) + ", " + std::to_string(kSixHeight) + "\n"
        "at = 0\n"
        "while at < len(data):\n"
        "    q, layout, p0, nm = [int(v) for v in data[at:at + 4]]\n"
        "    marks = [int(v) for v in data[at + 4:at + 4 + nm]]\n"
        "    at += 4 + nm\n"
        "    buf = data[at:at + W * H * 3].astype(np.int64).reshape(H, W, 3)\n"
        "    at += W * H * 3\n"
        "    n = W if q in (0, 180) else H\n"
        "    m = [1 if i in marks else 0 for i in range(n)]\n"
        "    s = SixShot(buf, q, bool(layout), p0, m if q in (0, 180) else None, m if q in (90, 270) else None)\n"
        "    s.green_pass()\n"
        "    out(buf)\n"
        "    s.red_blue_pass()\n"
        "    out(buf)\n",
        data);
    size_t at = 0;
    const size_t size = size_t(kSixWidth) * kSixHeight * 3;
    int32_t unusable = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const sSixCase& c = SixCases()[i];
        // The script writes the buffer twice per case, after the green pass and after both, and
        // the comparison follows that order.
        for (const std::vector<uint16_t>* b : {&runs[i].fAfterGreen, &runs[i].fAfterBoth}) {
            ASSERT_LE(at + size, r.size());
            int32_t wrong = 0;
            int64_t first = -1;
            for (size_t k = 0; k < size; ++k)
                if ((*b)[k] != r[at + k] && wrong++ == 0)
                    first = int64_t(k);
            EXPECT_EQ(wrong, 0) << "rotation " << c.fRotation << " shot 0 at " << c.fShot0.first << ", "
                                << c.fShot0.second << (b == &runs[i].fAfterGreen ? " green pass" : " both passes")
                                << ": first at pixel " << (first / 3) % kSixWidth << ", " << first / 3 / kSixWidth
                                << " sample " << first % 3;
            at += size;
        }
        // Green is the second of three samples, so the walk starts at 1 and steps by 3. A green
        // the pass could not work out carries 65535.
        for (size_t k = 1; k < size; k += 3)
            unusable += runs[i].fAfterGreen[k] == 65535;
    }
    EXPECT_EQ(at, r.size());
    EXPECT_GT(unusable, 0);         // three marked columns side by side leave greens unusable
}

TEST(MultiShotSixShot, BandsGiveTheSingleBandsBuffer)
{
    CInstalledDebugManager<> debug;
    for (const sSixCase& c : SixCases()) {
        const sSixRun whole = RunSixCase(c, 1);
        // 36 rows split evenly into 2 or 3 bands but not into 7, which gives bands of unequal
        // height. Comparing after each pass names the pass that read across a border it should not
        // have.
        for (int32_t parts : {2, 3, 7}) {
            const sSixRun split = RunSixCase(c, parts);
            EXPECT_EQ(split.fAfterGreen, whole.fAfterGreen) << "rotation " << c.fRotation << " in " << parts;
            EXPECT_EQ(split.fAfterBoth, whole.fAfterBoth) << "rotation " << c.fRotation << " in " << parts;
        }
    }
}

// A band from the top that reads the buffer itself runs in place and puts back the rows past its
// own it reached; it leaves the buffer the band on a copy of its rows (the snapshot road) leaves.
TEST(MultiShotSixShot, ATopBandInPlaceLeavesWhatItsCopyLeaves)
{
    CInstalledDebugManager<> debug;
    // The rows end at 12, 24 or 36. With 36 the band is the whole buffer, nothing lies past it,
    // and the last check compares empty ranges.
    for (const sSixCase& c : SixCases())
        for (const int32_t end : {12, 24, kSixHeight}) {
            SCOPED_TRACE(testing::Message() << "rotation " << c.fRotation << " to row " << end);
            const std::vector<uint16_t> start = RandomSamples(uint32_t(c.fRotation + end),
                                                              size_t(kSixWidth) * kSixHeight * 3, 1000, 5000);
            std::vector<uint16_t> results[2];
            // Round 0 lets the passes read the buffer they are writing. Round 1 first takes the
            // snapshot and is the yardstick for round 0.
            for (int32_t copied = 0; copied < 2; ++copied) {
                CMultiShot context(7, false, false, 0, nullptr);
                context.fShots[0].fX = c.fShot0.first;
                context.fShots[0].fY = c.fShot0.second;
                results[copied] = start;
                context.SetBuffer(results[copied].data(), kSixWidth * 3, kSixWidth, kSixHeight, false);
                const bool upright = c.fRotation == 0 || c.fRotation == 180;
                std::vector<uint8_t>& map = upright ? context.fColumnMap : context.fRowMap;
                map.assign(size_t(upright ? kSixWidth : kSixHeight), 0);
                for (int32_t m : c.fMarks)
                    map[size_t(m)] = 1;
                for (int32_t pass = 1; pass <= 2; ++pass) {
                    if (copied)
                        context.BeginSixShotPass();
                    // These functions answer false when the pass has run through, the reverse of
                    // RunSixShotJob, hence the negative check.
                    ASSERT_FALSE(pass == 1 ? SixShotInterpolGreen(context, c.fRotation, nullptr, 0, end, true, false)
                                           : SixShotInterpolRedBlue(context, c.fRotation, nullptr, 0, end, true, false));
                    context.EndSixShotPass();
                }
            }
            EXPECT_EQ(results[0], results[1]);
            // Without this, two runs that did nothing would pass as equal.
            EXPECT_NE(results[0], start);
            // Rows from the end of the band on must hold their start values after both passes,
            // because in a real run they belong to another band.
            EXPECT_TRUE(std::equal(results[0].begin() + size_t(end) * kSixWidth * 3, results[0].end(),
                                   start.begin() + size_t(end) * kSixWidth * 3));
        }
}

TEST(MultiShotSixShot, CaptureBeatsABilinearFillAndJobsGiveTheSameBuffer)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask &= uint8_t(~0x10);     // no spot filter
    // The positions a document or camera gives (the callers' defaults), as the merge takes them.
    int8_t rawX[16], rawY[16];
    // FixSixShotPositions works on writable arrays, so it gets copies of the shared tables. The
    // fixed positions then go into every context below and into the script, which keeps exposures
    // and merge in step.
    std::copy_n(kCallerX, 16, rawX);
    std::copy_n(kCallerY, 16, rawY);
    CMultiShot positions(7, false, false, 0, nullptr);
    ASSERT_TRUE(positions.FixSixShotPositions(rawX, rawY));
    positions.SetShotPositions(rawX, rawY, 16);
    // Active areas starting on a red sample (border 2) and on a blue one (border 1).
    const sCapture captures[] = {{7, 0, 40, 32, 2}, {7, 0, 40, 32, 1}, {7, 90, 40, 32, 1}, {7, 270, 40, 32, 2}};
    // Pixels near the edge lack neighbours on one side, so eight on each side are left out. The
    // script uses the same margin, since the two figures are compared directly.
    constexpr int32_t margin = 8;
    std::vector<double> data;
    for (const sCapture& c : captures) {
        // Seven numbers and six x, y pairs make 19 per capture, the stride with which the script
        // walks the data.
        Append(data, std::vector<int32_t>{OutputWidth(c, 2), OutputHeight(c, 2), c.RawWidth(), c.RawHeight(), margin,
                                          c.fBorder, c.fRotation});
        for (int32_t s = 0; s < 6; ++s)
            Append(data, std::vector<int32_t>{positions.fShots[s].fX, positions.fShots[s].fY});
    }
    // For each capture a smooth scene, its exposures, and the CPSNR of a bilinear fill of the same
    // samples.
    const std::vector<double> model = Model(
        "def tent(a, n):\n"
        "    t = np.array([n - abs(i) for i in range(-n + 1, n)], dtype=np.float64)\n"
        "    p = np.pad(a, n - 1)\n"
        "    o = sum(t[i] * p[i:i + a.shape[0], :] for i in range(len(t)))\n"
        "    return sum(t[j] * o[:, j:j + a.shape[1]] for j in range(len(t)))\n"
        "for at in range(0, len(data), 19):\n"
        "    W, H, cols, rows, margin, e, q = [int(v) for v in data[at:at + 7]]\n"
        "    xy = [(int(data[at + 7 + 2 * k]), int(data[at + 8 + 2 * k])) for k in range(6)]\n"
        "    yy, xx = np.mgrid[0:H, 0:W].astype(np.float64)\n"
        "    scene = np.stack([20000 + 12000 * np.sin(xx / 5.0) * np.cos(yy / 7.0),\n"
        "                      25000 + 9000 * np.sin((xx + yy) / 6.0),\n"
        "                      18000 + 10000 * np.cos(xx / 9.0 - yy / 4.0)], axis=2).astype(np.int64)\n"
        "    planes = render_exposures(scene, q, 2, xy, e, e, rows - e, cols - e, rows, cols)\n"
        "    known = np.zeros((H, W, 3)); vals = np.zeros((H, W, 3))\n"
        "    for (x, y), plane in zip(xy, planes):\n"
        "        for rr in range(e, rows - e):\n"
        "            for cc in range(e, cols - e):\n"
        "                X, Y = place(q, W, H, x, y, 2, e, e, rr, cc)\n"
        "                k = 1 if (rr + cc) % 2 else (2 if rr % 2 else 0)\n"
        "                if 0 <= X < W and 0 <= Y < H:\n"
        "                    known[Y, X, k] = 1; vals[Y, X, k] = plane[rr, cc]\n"
        "    fill = np.zeros((H, W, 3))\n"
        "    for k in range(3):\n"
        "        f = tent(vals[:, :, k] * known[:, :, k], 3) / np.maximum(tent(known[:, :, k], 3), 1e-9)\n"
        "        fill[:, :, k] = np.where(known[:, :, k] > 0, vals[:, :, k], f)\n"
        "    d = (fill - scene)[margin:H - margin, margin:W - margin]\n"
        "    out([10 * np.log10(65535.0 ** 2 / np.mean(d * d))], scene, *planes)\n",
        data);
    size_t next = 0;
    for (const sCapture& c : captures) {
        SCOPED_TRACE(testing::Message() << "rotation " << c.fRotation << ", border " << c.fBorder);
        const int32_t W = OutputWidth(c, 2), H = OutputHeight(c, 2);
        const size_t sceneSize = size_t(W) * H * 3, planeSize = size_t(c.RawWidth()) * c.RawHeight();
        ASSERT_LE(next + 1 + sceneSize + 6 * planeSize, model.size());
        // The slice of one capture: element 0 is the figure of the bilinear fill, the scene starts
        // at element 1, and the six exposures follow the scene.
        const std::vector<double> r(model.begin() + int64_t(next),
                                    model.begin() + int64_t(next + 1 + sceneSize + 6 * planeSize));
        next += r.size();
        // Merges the six exposures and returns the finished buffer. One processor runs without
        // servers; with more, one server per processor takes the jobs.
        auto capture = [&](int32_t processors) {
            CCountingTaskManager manager{int16_t(processors)};
            CMultiShot context(7, false, false, processors, &manager);
            context.SetShotPositions(rawX, rawY, 16);
            if (processors > 1)
                for (int32_t i = 0; i < processors; ++i)
                    EXPECT_NE(manager.AddTask(new CMergeServer(context)), 0);
            std::vector<uint16_t> buffer(sceneSize, 65535);
            context.SetBuffer(buffer.data(), W * 3, W, H, false);
            for (int32_t s = 0; s < 6; ++s) {
                const size_t at = 1 + sceneSize + size_t(s) * planeSize;
                auto raw =
                    MakeRaw(c, std::vector<uint16_t>(r.begin() + int64_t(at), r.begin() + int64_t(at + planeSize)));
                EXPECT_TRUE(context.AddShot(raw.get(), nullptr, nullptr, 1, nullptr));
            }
            return buffer;
        };
        const std::vector<uint16_t> single = capture(1);
        double squares = 0;
        int64_t count = 0;
        for (int32_t y = margin; y < H - margin; ++y)
            for (int32_t x = margin; x < W - margin; ++x)
                for (int32_t k = 0; k < 3; ++k) {
                    const size_t i = (size_t(y) * W + x) * 3 + k;
                    const double d = double(single[i]) - r[1 + i];
                    squares += d * d;
                    ++count;
                }
        // The error is averaged over all three colours before the logarithm. A mean square error
        // of about 4295 gives 60 dB, since 65535 squared is about 4.295e9.
        const double cpsnr = 10 * std::log10(65535.0 * 65535.0 / (squares / double(count)));
        std::printf("six-shot rotation %d, active area from (%d, %d): CPSNR %.2f dB, bilinear fill of the same "
                    "samples %.2f dB\n",
                    c.fRotation, c.fBorder, c.fBorder, cpsnr, r[0]);
        // A plain bilinear fill of the same samples is the floor: an interpolation that does no
        // better than that has lost its purpose, even if every pass runs without complaint.
        EXPECT_GT(cpsnr, r[0]);
        // The address picks out the first capture, so the slower run with jobs is made once. The
        // loop must go by reference for this to work.
        if (&c == &captures[0])
            EXPECT_EQ(capture(3), single);      // the passes as jobs on three processors
    }
    EXPECT_EQ(next, model.size());
}

// ---- Camera shots and the multi-buffer stream ----

namespace {

// The section layout as an independent reader sees it: per section the 24 header words, the
// bad-column map and the samples.
const char* kStreamReader =
    "import struct\n"
    "raw = open(path, 'rb').read()\n"
    "block = 2097152\n"
    "hdr = struct.unpack('<24i', raw[:96])\n"
    "n, t, w = hdr[12], hdr[13], hdr[20]\n"
    "section = -(-(128 + 4 * w + 2 * n * t) // block) * block\n"
    "out([len(raw), section])\n"
    "for k in range(len(raw) // section):\n"
    "    b = k * section\n"
    "    out(struct.unpack('<24i', raw[b:b + 96]), struct.unpack('<%dI' % w, raw[b + 128:b + 128 + 4 * w]))\n"
    "    out(np.frombuffer(raw[b + 128 + 4 * w:b + 128 + 4 * w + 2 * n * t], dtype='<u2'))\n";

// The path is pasted into a Python string in single quotes, so it must not contain a quote or a
// backslash. The script takes everything from the file, and the single 0 is there because the
// model expects some data.
std::vector<double> ReadStream(const std::string& path)
{
    return Model("path = '" + path + "'\n" + kStreamReader, {0});
}

}   // namespace

TEST(MultiShotStream, SectionsReadByAnIndependentReader)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask = 0;
    // The border of 2 on each side leaves 100 x 50 active samples, the line length and line count
    // of an upright section.
    const int32_t width = 104, height = 54, border = 2, n0 = 100, t0 = 50;
    for (int16_t q : {0, 90, 180, 270}) {
        SCOPED_TRACE(testing::Message() << "rotation " << q);
        CMultiShot context(1, false, false, 0, nullptr);
        // No buffer and a last argument of true: the exposures go to a stream instead of being
        // merged in memory.
        context.SetBuffer(nullptr, 0, 0, 0, true);
        context.fBadColumnBits.assign(4, 0);
        // In a stream the map counts from the left edge of the active area. Bit 28 with a border
        // of 2 is therefore raw column 30.
        context.fBadColumnBits[0] = 0x80000000u >> 28;          // sensor column 30
        std::vector<std::vector<uint16_t>> expected;
        for (int32_t s = 0; s < 4; ++s) {
            CTestRawBuffer raw(width, height);
            raw.Borders(border, border, border, border);
            raw.Rotate(q);
            raw.Fill(RandomSamples(uint32_t(40 + s), size_t(width) * height, 0, 60000));
            raw.At(10, 11) = 65534;                             // a green at the clip mark
            raw.At(10, 12) = 65534;                             // a red stays
            // What the lines hold: the marks, then the turned walk over the active area.
            std::vector<uint16_t> marked = raw.fPlane;
            auto at = [&](int32_t r, int32_t c) -> uint16_t& { return marked[size_t(r) * width + c]; };
            // On a green the value 65534 marks a bad column, so a real green of that height is
            // lowered by one. Red has no such mark and keeps its value.
            at(10, 11) = 65533;
            // Column 30 is even, so its greens lie on the odd rows, here 7 to 47. The four active
            // rows at the top and at the bottom are left unmarked. This holds for each exposure,
            // although the first section alone carries the map.
            for (int32_t r = border + 4; r <= height - border - 5; ++r)
                if ((r + 30) % 2 == 1)
                    at(r, 30) = 65534;
            std::vector<uint16_t> lines;
            const int32_t top = border, left = border, bottom = height - border, right = width - border;
            // The four walks write out by hand how a turned picture is read. At 90 degrees the
            // first line is raw column 2 from row 51 up to row 2, which makes 100 lines of 50
            // samples.
            if (q == 0)
                for (int32_t r = top; r < bottom; ++r)
                    for (int32_t c = left; c < right; ++c)
                        lines.push_back(at(r, c));
            else if (q == 180)
                for (int32_t r = bottom - 1; r >= top; --r)
                    for (int32_t c = right - 1; c >= left; --c)
                        lines.push_back(at(r, c));
            else if (q == 90)
                for (int32_t c = left; c < right; ++c)
                    for (int32_t r = bottom - 1; r >= top; --r)
                        lines.push_back(at(r, c));
            else
                for (int32_t c = right - 1; c >= left; --c)
                    for (int32_t r = top; r < bottom; ++r)
                        lines.push_back(at(r, c));
            expected.push_back(lines);
            EXPECT_TRUE(context.AddCameraShot(nullptr, nullptr, 1) == false);   // no camera: refused
            EXPECT_TRUE(context.WriteShotToStream(&raw, nullptr, 1));
            // WriteShotToStream does not move the index, so the caller does. The index decides
            // which shot position goes into the header and whether the section carries the column
            // map.
            ++context.fShotIndex;
        }
        // The stream changes hands here. The context gives it up, so a second call returns null.
        std::unique_ptr<CStream> stream = context.TakeStream();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(context.TakeStream(), nullptr);
        const std::string path = stream->GetFileSpec().GetPath();
        EXPECT_EQ(CFileSpec(path.c_str()).ActualName(true).rfind("KDTemp", 0), 0u);
        const std::vector<double> r = ReadStream(path);
        ASSERT_GE(r.size(), 2u);
        // Each section needs 128 + 4 * 4 + 2 * 100 * 50 = 10144 bytes and is rounded up to one
        // block of 2097152.
        EXPECT_EQ(r[0], 4 * 2097152.0);                         // four sections of one block
        EXPECT_EQ(r[1], 2097152.0);
        const bool across = q == 90 || q == 270;
        // At a quarter turn the stored lines run along the sensor's columns, so samples per line
        // and number of lines change places.
        const int32_t n = across ? t0 : n0, t = across ? n0 : t0;
        size_t k = 2;
        for (int32_t s = 0; s < 4; ++s) {
            ASSERT_LE(k + 24 + 4 + size_t(n) * t, r.size());
            const double* h = &r[k];
            EXPECT_EQ(h[12], n);
            EXPECT_EQ(h[13], t);
            EXPECT_EQ(h[20], 4);                                // words of the map: ceil(104 / 32)
            EXPECT_EQ(h[23], q);
            const int32_t a[4] = {1, 2, 3, 2}, b[4] = {2, 1, 2, 3};
            EXPECT_EQ(h[15], a[q / 90]);
            EXPECT_EQ(h[16], b[q / 90]);
            // The first sample's Bayer phase, and the offset on the turned grid.
            const int32_t firstRow = q == 90 || q == 180 ? height - border - 1 : border;
            const int32_t firstColumn = q == 180 || q == 270 ? width - border - 1 : border;
            // Bit 0 is the parity of the column and bit 1 that of the row. Upright the walk starts
            // at (2, 2) and gives 0, at 90 at row 51 and column 2 it gives 2, at 180 both are odd
            // and give 3, and at 270 it is 1.
            EXPECT_EQ(h[14], firstColumn % 2 + 2 * (firstRow % 2));
            const int32_t x = context.fShots[s].fX, y = context.fShots[s].fY;
            // The offset has to turn with the picture, or the reader would put the samples on the
            // wrong pixels. A shot at (1, 0) becomes (1, 1) at 90, (0, 1) at 180 and (0, 0) at
            // 270.
            const int32_t tx[4] = {x, 1 - y, 1 - x, y}, ty[4] = {y, x, 1 - y, 1 - x};
            EXPECT_EQ(h[17], tx[q / 90]);
            EXPECT_EQ(h[18], ty[q / 90]);
            EXPECT_EQ(r[k + 24], s == 0 ? double(0x80000000u >> 28) : 0.0);     // the map, shot 0 only
            // Moves past the 24 header words and the 4 words of the map to the samples.
            k += 28;
            int32_t wrong = 0;
            for (size_t i = 0; i < size_t(n) * t; ++i)
                wrong += r[k + i] != expected[size_t(s)][i];
            EXPECT_EQ(wrong, 0) << "shot " << s;
            k += size_t(n) * t;
        }
        EXPECT_EQ(k, r.size());
        // Closing the stream deletes its file, which is why the reader had to run before this
        // point.
        stream.reset();
        EXPECT_FALSE(std::filesystem::exists(path));            // deleted when it closes
    }
}

TEST(MultiShotStream, CancelLeavesThePartialBlockAndKeptFilesStay)
{
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask = 0;
    CMultiShot context(1, false, false, 0, nullptr);
    context.SetBuffer(nullptr, 0, 0, 0, true);
    context.fBadColumnBits.assign(40, 0);
    // 1100 * 1000 samples of two bytes are 2200000 bytes, a little more than one block of 2097152,
    // so a complete section would have to write a second one.
    CTestRawBuffer raw(1100, 1000);                             // two blocks of samples
    CCancellingProgress progress(1);
    // The very first question is a cancel, but it comes after a block has gone out. That is why
    // the stream holds one block and not none.
    EXPECT_FALSE(context.WriteShotToStream(&raw, &progress, 1));
    std::unique_ptr<CStream> stream = context.TakeStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->GetSize(), 2097152u);                     // the first block only
    const std::string path = stream->GetFileSpec().GetPath();
    // Turns off the deletion on closing. From here on the file is the test's to remove.
    stream->SetDeleteOnClose(false);
    stream.reset();
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
}

namespace {

// Samples each of the sixteen shots from the scene, merges it into `memory` (when given a
// buffer) and writes it as a section of `streamed`'s stream.
void MergeAndStream(const sCapture& c, const std::vector<uint16_t>& scene, CMultiShot& memory, CMultiShot& streamed)
{
    const int32_t W = OutputWidth(c, 2), H = OutputHeight(c, 2), q = c.fRotation;
    for (int32_t s = 0; s < 16; ++s) {
        // Border samples, and samples whose place falls outside the output, stay 0. The merge does
        // not use them.
        std::vector<uint16_t> plane(size_t(c.RawWidth()) * c.RawHeight(), 0);
        for (int32_t r = c.fBorder; r < c.RawHeight() - c.fBorder; ++r)
            for (int32_t col = c.fBorder; col < c.RawWidth() - c.fBorder; ++col) {
                int64_t X = 0, Y = 0;
                // A sample's place on the upright grid is twice its active position plus the
                // shot's offset; the call then turns that place to the rotation. The positions
                // come from `memory`, so both contexts must have the same shot table.
                TurnOutputPixel(q, W, H, int64_t(col - c.fBorder) * 2 + memory.fShots[s].fX,
                                int64_t(r - c.fBorder) * 2 + memory.fShots[s].fY, X, Y);
                // The Bayer pattern counts raw rows and columns, border included: an odd sum is
                // green, an odd row with an odd column is blue, and the rest is red.
                const int32_t k = (r + col) % 2 ? 1 : (r % 2 ? 2 : 0);
                if (X >= 0 && X < W && Y >= 0 && Y < H)
                    plane[size_t(r) * c.RawWidth() + col] = scene[(size_t(Y) * W + X) * 3 + k];
            }
        auto raw = MakeRaw(c, plane);
        // A context without a buffer is allowed. It then lends its shot positions and nothing is
        // merged into it.
        if (memory.fBuffer)
            EXPECT_TRUE(memory.AddShot(raw.get(), nullptr, nullptr, 1, nullptr));
        EXPECT_TRUE(streamed.WriteShotToStream(raw.get(), nullptr, 1));
        ++streamed.fShotIndex;
    }
}

// The merged output of a stream as 16-bit samples.
// With `ownBuffers` the caller gives the band and line buffers, exactly as large as needed.
std::vector<uint16_t> MergedStream(CStream* input, CCamera* camera, bool swap, bool ownBuffers = false)
{
    std::unique_ptr<CStream> output(gStreamFactory->OpenStream(CFileSpec(CFileSpec::kTemporaryIncrementPath)));
    EXPECT_NE(output, nullptr);
    uint8_t head[56] = {};
    // The same input is merged several times by the callers, so each run has to start from the
    // beginning.
    input->SetPosition(0);
    EXPECT_EQ(input->ReadBytes(head, 56), 56);
    // The samples per line and the number of lines are header words 12 and 13, at bytes 48 and 52,
    // which is why the first 56 bytes are enough.
    int32_t n = 0, t = 0;
    std::memcpy(&n, head + 48, 4);
    std::memcpy(&t, head + 52, 4);
    // An output row has 2n pixels of three colours, so 6n samples. The buffer holds exactly one
    // band, so that a write past it can be caught by a memory checker.
    std::vector<uint16_t> band(ownBuffers ? size_t(MergeStreamBandRows(t)) * 6 * size_t(n) : 0);
    std::vector<uint16_t> line(static_cast<size_t>(n), 0);
    // Null buffers make MergeStream provide its own. On failure an empty result goes back, which
    // the callers' size checks turn into a failed test.
    if (!output || !MergeStream(output.get(), input, camera, ownBuffers ? band.data() : nullptr,
                                ownBuffers ? line.data() : nullptr, swap, nullptr)) {
        ADD_FAILURE() << "MergeStream failed";
        return {};
    }
    std::vector<uint16_t> merged(output->GetSize() / 2);
    output->SetPosition(0);
    EXPECT_EQ(output->ReadBytes(merged.data(), int32_t(merged.size() * 2)), int32_t(merged.size() * 2));
    return merged;
}

}   // namespace

TEST(MultiShotStream, MergeStreamGivesTheInMemoryMerge)
{
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask = 0;                    // unit levels
    for (int16_t q : {0, 90, 180, 270}) {
        SCOPED_TRACE(testing::Message() << "rotation " << q);
        const sCapture c{2, q, 24, 20, 2};
        CMultiShot memory(2, false, false, 0, nullptr), streamed(2, false, false, 0, nullptr);
        const int32_t W = OutputWidth(c, 2), H = OutputHeight(c, 2);
        // A bright scene, out of the spot filter's reach.
        const std::vector<uint16_t> scene = RandomSamples(uint32_t(q + 5), size_t(W) * H * 3, 20000, 60000);
        std::vector<uint16_t> buffer(scene.size(), 65535);
        memory.SetBuffer(buffer.data(), W * 3, W, H, false);
        streamed.SetBuffer(nullptr, 0, W, H, true);
        streamed.fBadColumnBits.assign(1, 0);
        MergeAndStream(c, scene, memory, streamed);
        std::unique_ptr<CStream> input = streamed.TakeStream();
        ASSERT_NE(input, nullptr);
        // The three rounds are plain, byte-swapped, and with the caller's buffers. All read the
        // one stream, so a round that altered its input would spoil the next.
        for (const auto& [swap, ownBuffers] : {std::pair{false, false}, {true, false}, {false, true}}) {
            const std::vector<uint16_t> merged = MergedStream(input.get(), nullptr, swap, ownBuffers);
            ASSERT_EQ(merged.size(), buffer.size());
            int32_t wrong = 0;
            // The two outermost pixels are left out on each side, because some of their colours
            // come from filling and not from an exposure.
            for (int32_t y = 2; y < H - 2; ++y)
                for (int32_t x = 2; x < W - 2; ++x)
                    for (int32_t k = 0; k < 3; ++k) {
                        const size_t i = (size_t(y) * W + x) * 3 + k;
                        // Turns the swapped bytes back before comparing: a sample 0x1234 is
                        // written as 0x3412.
                        const uint16_t v = swap ? uint16_t(merged[i] >> 8 | merged[i] << 8) : merged[i];
                        wrong += v != buffer[i];
                    }
            EXPECT_EQ(wrong, 0) << (swap ? "swapped" : "as stored") << (ownBuffers ? ", the caller's buffers" : "");
        }
    }
    // A four-shot stream does not hold the sixteen sections the reader merges.
    CMultiShot four(1, false, false, 0, nullptr);
    four.SetBuffer(nullptr, 0, 0, 0, true);
    four.fBadColumnBits.assign(1, 0);
    for (int32_t s = 0; s < 4; ++s, ++four.fShotIndex) {
        CTestRawBuffer raw(20, 16);
        EXPECT_TRUE(four.WriteShotToStream(&raw, nullptr, 1));
    }
    std::unique_ptr<CStream> input = four.TakeStream();
    std::unique_ptr<CStream> output(gStreamFactory->OpenStream(CFileSpec(CFileSpec::kTemporaryIncrementPath)));
    TakeLogEntries();
    EXPECT_FALSE(MergeStream(output.get(), input.get(), nullptr, nullptr, nullptr, false, nullptr));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "holds 4 of the 16 sections"));
    // The refusal has to come before the first write, so that the output stays empty.
    EXPECT_EQ(output->GetSize(), 0u);
}

TEST(MultiShotStream, MergeStreamRepairsTheBacksStoredPixels)
{
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask = 0;
    const sCapture c{2, 0, 48, 40, 2};
    const int32_t W = OutputWidth(c, 2), H = OutputHeight(c, 2);
    // `memory` gets no buffer here. It serves just as the source of the shot positions while
    // `streamed` writes the sections.
    CMultiShot memory(2, false, false, 0, nullptr), streamed(2, false, false, 0, nullptr);
    const std::vector<uint16_t> scene = RandomSamples(17, size_t(W) * H * 3, 20000, 60000);
    streamed.SetBuffer(nullptr, 0, W, H, true);
    streamed.fBadColumnBits.assign(2, 0);
    MergeAndStream(c, scene, memory, streamed);
    std::unique_ptr<CStream> input = streamed.TakeStream();
    ASSERT_NE(input, nullptr);

    // The back's calibration lists pixels by row and column of its frame, whose image area is the
    // raw buffer's active area; one pixel lies too close to the left edge to be repaired.
    sCalibrationBlock block;
    block.fWidth = uint16_t(c.RawWidth());
    block.fHeight = uint16_t(c.RawHeight());
    // The frame is given the size of the raw buffer and the image area starts at its border, so
    // the rows and columns of the list can be used as raw coordinates.
    block.fFrameRight = block.fWidth;
    block.fFrameBottom = block.fHeight;
    block.fImageLeft = block.fImageTop = uint16_t(c.fBorder);
    block.fDefectPixels.assign(block.fHeight, {});
    const std::vector<std::array<int32_t, 2>> pixels{{14, 20}, {21, 31}, {27, 24}, {30, 5}};   // row, column
    for (const auto& p : pixels)
        block.fDefectPixels[size_t(p[0])].push_back(uint32_t(p[1]));
    std::vector<uint8_t> bytes = WriteCalibrationBlock(block);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    auto correction = std::make_unique<CStreamedShotCorrection>();
    correction->LoadCalibration(stream, true);
    // If the calibration failed to load, no pixel would be repaired. Stopping here names the cause
    // instead of leaving it to the checks further down.
    ASSERT_NE(correction->GetCalibration()->GetHeader(), nullptr);
    CCorrectionCamera camera;
    camera.Install(std::move(correction), 77);

    // Without a camera there is no list of pixels, so this run shows the merge before any repair.
    // The difference to the next run is the repair alone.
    const std::vector<uint16_t> plain = MergedStream(input.get(), nullptr, false);
    const std::vector<uint16_t> repaired = MergedStream(input.get(), &camera, false);
    ASSERT_EQ(plain.size(), size_t(W) * H * 3);
    ASSERT_EQ(repaired.size(), plain.size());
    // Every change lies in the block of four by four pixels from where the first corner shot put
    // a listed pixel, toward the last corner shot; each repairable pixel changed its block.
    int32_t first = 0, last = 0;
    streamed.GetCornerShots(first, last);
    // The block can extend to either side, depending on which corner of the shot grid comes first.
    // The sign gives the direction from the first corner shot to the last.
    const int32_t dx = streamed.fShots[first].fX < streamed.fShots[last].fX ? 1 : -1;
    const int32_t dy = streamed.fShots[first].fY < streamed.fShots[last].fY ? 1 : -1;
    std::vector<int32_t> changedIn(pixels.size(), 0);
    int32_t elsewhere = 0;
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            for (int32_t k = 0; k < 3; ++k) {
                const size_t i = (size_t(y) * W + x) * 3 + k;
                if (plain[i] == repaired[i])
                    continue;
                bool inside = false;
                for (size_t b = 0; b < pixels.size(); ++b) {
                    // Sensor position to output position: raw column 20 gives 2 * (20 - 2) = 36
                    // plus the x of the first corner shot, and raw row 14 gives 24 plus its y.
                    const int32_t x0 = 2 * (pixels[b][1] - c.fBorder) + streamed.fShots[first].fX;
                    const int32_t y0 = 2 * (pixels[b][0] - c.fBorder) + streamed.fShots[first].fY;
                    // Multiplying by the direction turns the distance positive toward the last
                    // corner, so one test for 0 to 3 covers both directions.
                    const int32_t u = (x - x0) * dx, v = (y - y0) * dy;
                    if (u >= 0 && u < 4 && v >= 0 && v < 4) {
                        ++changedIn[b];
                        inside = true;
                    }
                }
                // A change outside all the blocks means that the repair touched a pixel nobody
                // listed.
                elsewhere += !inside;
            }
    EXPECT_EQ(elsewhere, 0);
    EXPECT_GT(changedIn[0], 0);
    EXPECT_GT(changedIn[1], 0);
    EXPECT_GT(changedIn[2], 0);
    EXPECT_EQ(changedIn[3], 0);             // column 5: within 11 of the left edge
    // With the blemish switch off the back's list is not read.
    prefs.fPrefs.fMultiShotFixBlemishes = false;
    EXPECT_EQ(MergedStream(input.get(), &camera, false), plain);
}

TEST(MultiShotStream, BandRepairsMatchTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    // One band of a merged stream, output rows 10 .. 49 of 2n pixels; its upper part noisy, its
    // lower part smooth, so that both the colour fractions and the flat fill take part.
    constexpr int32_t n = 40, t = 30, first = 10, end = 50, W = 2 * n, rows = end - first;
    // Two single columns and a pair side by side, since a column whose neighbour is also bad has
    // to be repaired from further away.
    const std::vector<int32_t> badColumns{5, 13, 14, 22};
    // Stored pixels by sensor row from the active top: columns counted from origin 3.
    constexpr int32_t origin = 3;
    const std::vector<std::vector<int32_t>> listed{{},       {},       {20},         {},   {},   {},   {},
                                                   {},       {},       {17, 25, 30}, {16}, {},   {40}, {},
                                                   {18, 21}, {19},     {},           {},   {12}, {},   {23, 29}};
    // Packs the list in the form the repair reads: per row a 0 and the number of entries, then two
    // words per entry. A row listing just column 20 becomes 0, 1, 20, 1. Empty rows still need
    // their 0, 0, because rows are found by counting.
    std::vector<uint16_t> records;
    for (const std::vector<int32_t>& row : listed) {
        records.push_back(0);
        records.push_back(uint16_t(row.size()));
        for (int32_t column : row) {
            records.push_back(uint16_t(column));
            records.push_back(0x0001);          // the entry's upper half is not the column
        }
    }
    std::vector<uint32_t> bits(2, 0);
    for (int32_t c : badColumns)
        bits[size_t(c / 32)] |= 0x80000000u >> (c % 32);
    const int32_t xs[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};
    // Together with the x values this covers each place of a 4 x 4 grid once. Shot 0 lies at (0,
    // 0) and shot 15 at (3, 3), so these two are the opposite corners that the cases name.
    const int32_t ys[16] = {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 3, 3, 1, 1, 3, 3};
    struct sCase {
        int32_t fRotation, fPhase, fFirst, fLast;
    };
    // Rotation, Bayer phase and the two corner shots. The last case repeats the upright rotation
    // with another phase and the corners exchanged, so that neither is tied to the turn.
    const sCase cases[] = {{0, 0, 0, 15}, {90, 1, 15, 0}, {180, 3, 0, 15}, {270, 2, 15, 0}, {0, 2, 15, 0}};
    std::vector<double> data;
    std::vector<std::vector<uint16_t>> inputs, columnsDone, pixelsDone;
    // The generator's raw numbers are used with a remainder and no library distribution, so the
    // bands are the same on each platform.
    std::mt19937 random(11);
    for (const sCase& c : cases) {
        std::vector<uint16_t> band(size_t(W) * rows * 3);
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t x = 0; x < W; ++x)
                for (int32_t k = 0; k < 3; ++k)
                    band[(size_t(y) * W + x) * 3 + k] =
                        y < rows / 2 ? uint16_t(1000 + random() % 50000)
                                     : uint16_t(8000 + 3000 * k + 40 * x + 25 * y + random() % 30);
        Append(data, std::vector<int32_t>{c.fRotation, c.fPhase, c.fFirst, c.fLast});
        Append(data, band);
        inputs.push_back(band);
        sStreamHeader header;
        header.fSamples = n;
        header.fLines = t;
        header.fPhase = c.fPhase;
        header.fRotation = c.fRotation;
        // The columns come first and the stored pixels work on the result, so a pixel beside a bad
        // column reads repaired neighbours. The script keeps the same order.
        RepairStreamColumns(first, end, band.data(), header, xs, ys, c.fFirst, c.fLast, bits);
        columnsDone.push_back(band);
        RepairStoredPixels(first, end, band.data(), header, xs, ys, c.fFirst, c.fLast, bits, records, origin);
        pixelsDone.push_back(band);
    }
    // The list is written into the script from the same table. The sizes, the shot positions and
    // the bad columns are repeated there by hand and must be changed in both places.
    std::string table = "listed = [";
    for (const std::vector<int32_t>& row : listed) {
        table += "[";
        for (int32_t column : row)
            table += std::to_string(column) + ",";
        table += "],";
    }
    table += "]\n";
    const std::vector<double> r = Model(
        table + "n, t, first, end = 40, 30, 10, 50\n"
        "xs = [0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3]\n"
        "ys = [0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 3, 3, 1, 1, 3, 3]\n"
        "bad = [1 if c in (5, 13, 14, 22) else 0 for c in range(64)]\n"
        "size = 2 * n * (end - first) * 3\n"
        "at = 0\n"
        "while at < len(data):\n"
        "    q, phase, f, l = [int(v) for v in data[at:at + 4]]\n"
        "    band = data[at + 4:at + 4 + size].astype(np.int64).reshape(end - first, 2 * n, 3)\n"
        "    at += 4 + size\n"
        "    stream_columns(band, first, end, n, t, phase, q, xs, ys, f, l, bad)\n"
        "    out(band)\n"
        "    stored_pixels(band, first, end, n, t, phase, q, xs, ys, f, l, bad, listed, 3)\n"
        "    out(band)\n",
        data);
    const size_t size = size_t(W) * rows * 3;
    ASSERT_EQ(r.size(), 2 * size * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        for (int32_t pass = 0; pass < 2; ++pass) {
            const std::vector<uint16_t>& b = pass == 0 ? columnsDone[i] : pixelsDone[i];
            // The model writes two bands per case, columns first. The stored pixels of case 1 are
            // therefore band 2 * 1 + 1 = 3.
            const size_t at = (2 * i + size_t(pass)) * size;
            // Each pass is measured against its own input. The second is compared with the band
            // after the column repair, so changes made by the first do not count for it.
            const std::vector<uint16_t>& before = pass == 0 ? inputs[i] : columnsDone[i];
            int32_t wrong = 0, changed = 0;
            int64_t firstWrong = -1;
            for (size_t k = 0; k < size; ++k) {
                if (b[k] != r[at + k] && wrong++ == 0)
                    firstWrong = int64_t(k);
                changed += b[k] != before[k];
            }
            EXPECT_EQ(wrong, 0) << "rotation " << cases[i].fRotation << (pass == 0 ? " columns" : " stored pixels")
                                << ": first at pixel " << (firstWrong / 3) % W << ", " << firstWrong / 3 / W;
            EXPECT_GT(changed, 0) << "rotation " << cases[i].fRotation << (pass == 0 ? " columns" : " stored pixels")
                                  << ": nothing repaired";
        }
}

TEST(MultiShotStream, CameraExposuresBecomeSections)
{
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask = 0;
    CCorrectionCamera camera;
    ASSERT_TRUE(camera.Allocate(160, 90));
    CRawImageBuffer* raw = camera.GetRawBuffer();
    ASSERT_NE(raw, nullptr);
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    raw->GetActiveArea(top, left, bottom, right);
    CMultiShot context(1, false, false, 0, nullptr);
    context.SetBuffer(nullptr, 0, 0, 0, true);
    int32_t pitch = 0;
    for (int32_t s = 0; s < 4; ++s) {
        // The camera's raw buffer holds each exposure in turn.
        uint16_t* plane = raw->GetPlane(CRawImageBuffer::kRawPlane, &pitch);
        // The pitch counts samples, as the plane is a pointer to 16-bit values. Each exposure is
        // one flat value, 1000 for the first and 4000 for the fourth, so any sample tells which
        // exposure it came from.
        for (int32_t r = 0; r < raw->GetHeight(); ++r)
            std::fill_n(plane + int64_t(r) * pitch, raw->GetWidth(), uint16_t(1000 * (s + 1)));
        // The camera reuses one raw buffer, so the samples must be in the stream before the next
        // round overwrites them.
        EXPECT_TRUE(context.AddCameraShot(&camera, nullptr, 2));
        EXPECT_EQ(context.fShotIndex, s + 1);
    }
    EXPECT_FALSE(context.AddCameraShot(&camera, nullptr, 2));   // a fifth exposure is refused
    EXPECT_FALSE(context.fBadColumnBits.empty());               // built for a capture of mode 2
    std::unique_ptr<CStream> stream = context.TakeStream();
    ASSERT_NE(stream, nullptr);
    const int64_t samples = int64_t(right - left) * (bottom - top);
    const int64_t words = (raw->GetWidth() + 31) / 32;
    // Adding one less than a block before the division rounds up to whole blocks.
    const int64_t section = (128 + 4 * words + 2 * samples + 2097151) / 2097152 * 2097152;
    EXPECT_EQ(int64_t(stream->GetSize()), 4 * section);
    // The last section's first sample is the fourth exposure's.
    uint16_t first = 0;
    // Three sections come before the fourth; inside it the samples follow the 128 header bytes and
    // the column map. A value of 1000 here would mean that the buffer had been written out too
    // early or just once.
    stream->SetPosition(uint32_t(3 * section + 128 + 4 * words));
    ASSERT_EQ(stream->ReadBytes(&first, 2), 2);
    EXPECT_EQ(first, 4000);
}

// ---- Completion ----

TEST(MultiShotMerge, CompletionRunsTheSpotFilterOnTheShotGrid)
{
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    // The comparison run does no completion, so column repair is switched off to leave the spot
    // filter as the one difference in the inner pixels.
    prefs.fPrefs.fMultiShotColumnRepair = false;
    const sCapture c{2, 90, 48, 40};
    const int32_t W = OutputWidth(c, 2), H = OutputHeight(c, 2);
    // A dark exposure with bright red spots: both passes of the filter have work.
    std::vector<std::vector<uint16_t>> planes;
    for (int32_t s = 0; s < 16; ++s) {
        std::vector<uint16_t> plane = RandomSamples(uint32_t(90 + s), size_t(c.RawWidth()) * c.RawHeight(), 0, 500);
        // Clearing the lowest bit moves each spot to an even row and an even column, where the
        // reds are: row 15 becomes 14. The 9000 stands far above the surrounding 0 to 500.
        for (int32_t r = 6; r < c.RawHeight() - 6; r += 9)
            for (int32_t col = 6; col < c.RawWidth() - 6; col += 11)
                plane[size_t(r & ~1) * c.RawWidth() + (col & ~1)] = 9000;
        planes.push_back(plane);
    }
    // With `complete` the exposures go through AddShot, which finishes the capture after the last
    // one, filter included. Otherwise they are merged and counted by hand, which leaves the buffer
    // as it was before completion.
    auto merged = [&](bool complete) {
        CMultiShot context(2, false, false, 0, nullptr);
        std::vector<uint16_t> buffer(size_t(W) * H * 3, 65535);
        context.SetBuffer(buffer.data(), W * 3, W, H, false);
        for (int32_t s = 0; s < 16; ++s) {
            auto raw = MakeRaw(c, planes[size_t(s)]);
            if (complete) {         // capture mode 0: no level tables from the exposures
                EXPECT_TRUE(context.AddShot(raw.get(), nullptr, nullptr, 0, nullptr));
            } else {
                EXPECT_TRUE(context.MergeShot(raw.get(), nullptr, nullptr, 0, 1));
                ++context.fShotIndex;
            }
        }
        return buffer;
    };
    prefs.fPrefs.fMultiShotPassMask = 0x10;
    const std::vector<uint16_t> completed = merged(true);
    // The phases: the smallest output row and column of sensor sample (100, 100) over the shots.
    CMultiShot shots(2, false, false, 0, nullptr);
    int64_t minRow = INT64_MAX, minColumn = INT64_MAX;
    for (int32_t s = 0; s < 16; ++s) {
        // Sensor sample (100, 100) on the upright grid, with the border of 1 taken off. At 90
        // degrees the output row is u and the output column W - 1 - v.
        const int64_t v = (100 - 1) * 2 + shots.fShots[s].fY, u = (100 - 1) * 2 + shots.fShots[s].fX;
        minColumn = std::min(minColumn, W - 1 - v);
        minRow = std::min(minRow, u);
    }
    // The filter's first argument below is 3 * 16 * level / 2, so 24 times the dark level of the
    // preferences.
    const int32_t level = prefs.fPrefs.fMultiShotDarkLevel;
    int32_t differ = 0;
    // Shift 0 uses the phase worked out above and must match the completed capture. Shift 1 is
    // wrong on purpose and shows that the comparison notices a wrong phase.
    for (int32_t shift : {0, 1}) {
        std::vector<uint16_t> expected = merged(false);
        CMultiShot filter(2, false, false, 0, nullptr);
        filter.SetBuffer(expected.data(), W * 3, W, H, false);
        // The sample lies outside this small capture, so its column is negative. In C++ -119 % 4
        // is -3, and adding 4 before a second remainder gives the phase 1, within 0 to 3.
        filter.SpotBlurFilter(3 * 16 * level / 2, 4, int32_t(((minRow + shift) % 4 + 4) % 4),
                              int32_t(((minColumn % 4) + 4) % 4), nullptr);
        int32_t wrong = 0;
        // The outer two pixels are skipped, because completion also fills the border ring and the
        // comparison run does not.
        for (int32_t y = 2; y < H - 2; ++y)
            for (int32_t x = 2; x < W - 2; ++x)
                for (int32_t k = 0; k < 3; ++k)
                    wrong += completed[(size_t(y) * W + x) * 3 + k] != expected[(size_t(y) * W + x) * 3 + k];
        if (shift == 0)
            EXPECT_EQ(wrong, 0);
        else
            differ = wrong;
    }
    EXPECT_GT(differ, 0);           // another row phase gives another image
}
