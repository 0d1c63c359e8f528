// The sharpness stage of a merged capture: the position analysis' kernels, the full mode in both
// its forms, the in-place passes and their dispatch, progress and cancelling. Results are compared
// bit for bit with the reference model in MultiShotSharpnessModel.py.
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UCameraPreferences.h"
#include "UColorSpaces.h"
#include "UDebugManager.h"
#include "UMultiShot.h"
#include "UProcessParams.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Holds one debug key for the lifetime of the object. The destructor removes the key instead of
// putting back an earlier value, and it goes through gDebugManager, so a CInstalledDebugManager
// has to be declared first and thus destroyed last.
class CScopedKey {
public:
    CScopedKey(const char* name, double value = 1) : fName(name) { gDebugManager->SetKey(fName, false, value); }
    ~CScopedKey() { gDebugManager->RemoveKey(fName, false); }

private:
    // An own copy of the name, so the destructor removes exactly the key the constructor set, even
    // when the caller's string is gone.
    std::string fName;
};

// Points the global preferences at a local object and restores the old pointer at the end of the
// scope. The global refers to fPrefs itself, so a test can change a field between two calls
// without installing anything again. The destructor body runs before the members are destroyed, so
// the global does not outlast the object it points to.
class CPreferencesScope {
public:
    CPreferencesScope() : fSaved(gCameraPreferences)
    {
        fPrefs.SetDefaults();
        // Cleared whatever the defaults say: a test that wants the colour converter turns this on
        // itself.
        fPrefs.fMultiShotUseColorMatrix = false;
        gCameraPreferences = &fPrefs;
    }
    ~CPreferencesScope() { gCameraPreferences = fSaved; }
    CCameraPreferences fPrefs;

private:
    CCameraPreferences* fSaved;
};

// Records progress and asks to stop once a value reaches fCancelAt.
class CRecordingQueues : public CTaskQueues {
public:
    CRecordingQueues() : CTaskQueues(nullptr) {}
    // Progress sits in the low 16 bits of the packed word; the upper bits are dropped before
    // recording.
    void PostProgress(uint32_t packed) override { fPosted.push_back(int32_t(packed & 0xFFFF)); }
    // False until something has been posted, so a cancel can only follow a progress report. A
    // limit of 0 therefore stops at the first report, not before it.
    bool IsAborted() override { return !fPosted.empty() && fPosted.back() >= fCancelAt; }
    std::vector<int32_t> fPosted;
    // Above the largest recordable value, 0xFFFF, so a run is not cancelled unless a test lowers
    // it.
    int32_t fCancelAt = 1 << 30;
};

// Runs the model source in python with the call appended, so the call can use the model's
// functions by name. ZR_SHARPNESS_MODEL must be a string literal from the build, as it is joined
// to its neighbours by the preprocessor. A failed run is reported without stopping; the size
// checks of the caller then deal with a short result.
std::vector<double> Model(const std::string& call, const std::vector<double>& data)
{
    std::vector<double> results;
    const std::string script = "exec(open('" ZR_SHARPNESS_MODEL "').read())\n" + call;
    EXPECT_TRUE(RunNumpy(script, data, results)) << call;
    return results;
}

// Model calls collected over a table of cases, each with its own numbers and the engine's result,
// run in one python process and compared value for value (as single-precision numbers).
class CModelBatch {
public:
    // Queues one case. The calls share one python namespace and one output list, so each call must
    // assign the names it uses and output exactly as many values as actual holds, or the cases
    // after it are compared at the wrong place.
    template <typename T>
    void Add(const std::string& what, const std::string& call, const std::vector<double>& data, const std::vector<T>& actual)
    {
        // The slice is written before the numbers are appended, so fData.size() is still this
        // case's start. With 64 numbers per case the first call sees data_all[0:64] and the second
        // data_all[64:128].
        fScript += "data = data_all[" + std::to_string(fData.size()) + ":" + std::to_string(fData.size() + data.size()) +
                   "]\n" + call + "\n";
        fData.insert(fData.end(), data.begin(), data.end());
        fCases.push_back({what, std::vector<double>(actual.begin(), actual.end())});
    }
    void RunAndCompare()
    {
        // Each case rebinds data to its own slice, so the whole input is first kept under a second
        // name; otherwise the second case would slice the first one's slice.
        const std::vector<double> expected = Model("data_all = data\n" + fScript, fData);
        size_t at = 0;
        for (const auto& c : fCases) {
            SCOPED_TRACE(c.first);
            // Stops before reading past the model's output. It leaves only this function, so the
            // calling test goes on after it.
            ASSERT_LE(at + c.second.size(), expected.size());
            // Counting the differences gives one failure per case instead of one per sample. Both
            // sides are narrowed to float because the model calculates in double precision while
            // the kernels are floats; 16-bit samples pass through unchanged.
            int32_t differing = 0;
            for (size_t i = 0; i < c.second.size(); ++i)
                differing += float(c.second[i]) != float(expected[at + i]);
            EXPECT_EQ(differing, 0);
            at += c.second.size();
        }
        // Catches a model that returned more values than the cases account for, which the loop
        // alone would not notice.
        EXPECT_EQ(at, expected.size());
    }

private:
    std::string fScript;
    std::vector<double> fData;
    std::vector<std::pair<std::string, std::vector<double>>> fCases;
};

// A test image of w x h pixels: a slanted dark-to-bright edge, fine texture and noise.
std::vector<uint16_t> Scene(int32_t w, int32_t h, uint32_t seed, int32_t bright = 40000)
{
    // A fixed seed repeats the image from run to run. The distribution may differ between standard
    // libraries, which does no harm here: both sides of a comparison get the same samples.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> noise(-900, 900);
    std::vector<uint16_t> image(size_t(w) * h * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                // The edge moves left by 0.3 pixel per row. With w = 26 it lies at x = 13 on row 0
                // and at x = 10 on row 10.
                const double edge = (x + 0.3 * y) > w / 2.0 ? bright : 3000;
                // Adds at most 1500 + 800, and the noise 900 more. With the default brightness the
                // maximum is 43200 and with 62000 it is 65200, so neither reaches 65535, the value
                // that marks a missing sample; 63000 can reach it through the clamp.
                const double texture = ((x + y) % 3 == 0 ? 1500 : 0) + 400 * c;
                image[(size_t(y) * w + x) * 3 + c] = uint16_t(std::clamp(edge + texture + noise(random), 0.0, 65535.0));
            }
    return image;
}

// Python lines that take the image from the front of data and leave any numbers behind it for the
// caller. The wide integer type keeps differences and sums from wrapping as they would in 16 bits.
std::string ImageLiteral(int32_t w, int32_t h)
{
    return "img = data[:" + std::to_string(w * h * 3) + "].reshape(" + std::to_string(h) + ", " + std::to_string(w) +
           ", 3).astype(np.int64)\n";
}


}   // namespace

// ---- Position analysis ----

TEST(MultiShotPosition, KernelsFollowTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no python3 with numpy";
    CInstalledDebugManager debug;
    // Accumulators: none, one measurement per phase, the nominal positions, large shifts, and a
    // column whose mean offset comes out 0.
    auto records = [](auto offsetX, auto offsetY, int32_t count) {
        // Sixteen records indexed by column + 4 * row. The sums are offset times count, so the
        // mean of a phase is the given offset for each count above 0; a count of 0 gives an empty
        // record.
        std::vector<CMultiShot::sPhaseOffsets> acc(16);
        for (int32_t r = 0; r < 4; ++r)
            for (int32_t c = 0; c < 4; ++c)
                acc[c + 4 * r] = {offsetX(r, c) * count, offsetY(r, c) * count, count, count};
        return acc;
    };
    auto zero = [](int32_t, int32_t) { return 0.0; };
    auto nominalX = [](int32_t, int32_t c) { return c / 4.0; };
    auto nominalY = [](int32_t r, int32_t) { return r / 4.0; };
    auto offX = [](int32_t r, int32_t c) { return c / 4.0 + (r == 1 && c == 2 ? 0.05 : 0); };
    // Phase (2, 1) lands at 0.25 - 0.7 + 0.02 = -0.43 of a period instead of 0.25.
    auto farX = [](int32_t r, int32_t c) { return c / 4.0 + (r == 2 && c == 1 ? -0.7 : 0) + 0.01 * r; };
    auto farY = [](int32_t r, int32_t c) { return r / 4.0 + (c == 3 ? 0.3 : 0); };
    // Column 2 gets -0.15, -0.05, 0.05 and 0.15 on rows 0 to 3, which cancel in its mean, while
    // the single phases still have offsets.
    auto flatColumn = [](int32_t r, int32_t c) { return c == 2 ? (r - 1.5) * 0.1 : c / 4.0; };
    const struct {
        const char* fWhat;
        int32_t fKind;
        std::vector<const char*> fKeys;
        std::vector<CMultiShot::sPhaseOffsets> fAcc;
    } cases[] = {
        {"no edges", 2, {}, records(zero, zero, 0)},
        {"no edges, forced", 2, {"ForcePosAnal"}, records(zero, zero, 0)},
        {"one measurement, forced", 2, {"ForcePosAnal"}, records(offX, nominalY, 1)},
        {"one measurement", 2, {}, records(offX, nominalY, 1)},
        {"nominal positions", 2, {}, records(nominalX, nominalY, 5000)},
        {"large shifts", 2, {}, records(farX, farY, 5000)},
        {"large shifts, identity base", 2, {"Zirizurived"}, records(farX, farY, 5000)},
        {"zero column mean", 2, {}, records(flatColumn, nominalY, 5000)},
        {"six shots without the switch", 7, {}, records(farX, farY, 5000)},
        {"six shots with the switch", 7, {"PosAnal"}, records(farX, farY, 5000)},
        {"six shots, too few", 7, {"PosAnal"}, records(farX, farY, 500)},
        {"four shots", 1, {}, records(farX, farY, 5000)},
    };
    CModelBatch batch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // The keys are set before the context is constructed and stay until the end of the
        // iteration, so they hold both for the constructor and for the kernel calculation.
        std::vector<std::unique_ptr<CScopedKey>> keys;
        // The same switches as a python dict, such as {'ForcePosAnal': 1, }. Python accepts the
        // trailing comma, and a case without keys gives {}.
        std::string keyText = "{";
        for (const char* k : c.fKeys) {
            keys.push_back(std::make_unique<CScopedKey>(k));
            keyText += std::string("'") + k + "': 1, ";
        }
        keyText += "}";
        CMultiShot context(c.fKind, false, false, 0, nullptr);
        context.SetActiveRect({0, 0, 600, 400});     // a minimum of 24 measurements
        // The function takes a pointer to non-const records, so it works on a copy and the model
        // gets the numbers as they were before the call.
        std::vector<CMultiShot::sPhaseOffsets> acc = c.fAcc;
        float kernels[16][5];
        context.BuildPositionKernels(kernels, acc.data());
        std::vector<double> data;
        for (const auto& a : c.fAcc) {
            data.push_back(a.fSumX);
            data.push_back(a.fSumY);
            data.push_back(a.fCountX);
            data.push_back(a.fCountY);
        }
        // Four shots repeat every 2 pixels and have 2 x 2 kernels, the other kinds 4 x 4. Only the
        // first d * d * 5 floats, 20 or 80, are compared; the array is not initialised, so the
        // rest must not be read.
        const int32_t d = c.fKind == 1 ? 2 : 4;
        batch.Add(c.fWhat,
                  "out(build_kernels(" + std::to_string(c.fKind) + ", (0, 0, 600, 400), data.reshape(16, 4), " +
                      keyText + "))",
                  data, std::vector<float>(&kernels[0][0], &kernels[0][0] + d * d * 5));
        for (int32_t k = 0; k < d * d; ++k) {
            float sum = 0;
            for (int32_t i = 0; i < 5; ++i) {
                // Index 2 is the centre. It takes whatever the four neighbours leave to a sum of
                // 1, so it alone may be negative.
                if (i != 2)
                    EXPECT_GE(kernels[k][i], 0);
                sum += kernels[k][i];
            }
            // A sum of 1 keeps the brightness of flat areas.
            EXPECT_NEAR(sum, 1, 1e-6);
        }
    }
    batch.RunAndCompare();
}

// Cases with kernels that can be written down by hand, so this test also runs where python or
// numpy is not installed.
TEST(MultiShotPosition, NamedCases)
{
    CInstalledDebugManager debug;
    CMultiShot context(2, false, false, 0, nullptr);
    context.SetActiveRect({0, 0, 600, 400});
    float kernels[16][5];
    CMultiShot::sPhaseOffsets none[16];
    // Without a measurement there is nothing to correct, and each of the sixteen phases gets the
    // low-pass kernel.
    context.BuildPositionKernels(kernels, none);
    for (const auto& k : kernels)
        EXPECT_EQ(std::vector<float>(k, k + 5), (std::vector<float>{0.125f, 0.125f, 0.5f, 0.125f, 0.125f}));
    {
        // The inner block ends the switch before the next calculation, which expects the low-pass
        // kernel as its base again.
        CScopedKey identity("Zirizurived");
        context.BuildPositionKernels(kernels, none);
        EXPECT_EQ(std::vector<float>(kernels[7], kernels[7] + 5), (std::vector<float>{0, 0, 1, 0, 0}));
    }
    // Phase (2, 1) measured 0.6 of a period short moves the kernel of phase (0, 3) by more than a
    // pixel: a weight that would turn negative is 0, and the centre takes up the rest.
    CMultiShot::sPhaseOffsets acc[16];
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 4; ++c)
            acc[c + 4 * r] = {c / 4.0 - (r == 2 && c == 1 ? 0.6 : 0), r / 4.0, 100, 100};
    context.BuildPositionKernels(kernels, acc);
    // The affected kernel is two phases further along both axes than the measured one: (2 + 2) % 4
    // = 0 and (1 + 2) % 4 = 3.
    const float* moved = kernels[0 * 4 + 3];
    // Either side may be the clamped one; the test does not fix the direction of the shift.
    EXPECT_TRUE(moved[1] == 0 || moved[3] == 0);
    // The centre is calculated after the clamp, from the weights that remain. Taking it from the
    // unclamped weights would break the sum of 1.
    EXPECT_FLOAT_EQ(moved[2], 1 - (moved[0] + moved[1] + moved[3] + moved[4]));
    for (int32_t i = 0; i < 5; ++i)
        EXPECT_GE(moved[i], 0) << i;
    // The phases at their nominal places keep the low-pass kernel.
    EXPECT_EQ(std::vector<float>(kernels[0], kernels[0] + 5), (std::vector<float>{0.125f, 0.125f, 0.5f, 0.125f, 0.125f}));
}

// ---- The full mode ----

TEST(MultiShotSharpness, FullModeMatchesModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no python3 with numpy";
    CInstalledDebugManager debug;
    CPreferencesScope prefs;
    // The active area is smaller than the buffer on all four sides, so a mix-up of buffer and
    // active coordinates, or of stride and width, shows up as a difference.
    const int32_t stride = 26, rows = 24;
    const CXRect active{1, 1, 25, 23};                 // 24 x 22 pixels inside the buffer
    const int32_t w = active.fRight - active.fLeft, h = active.fBottom - active.fTop;
    const std::vector<uint16_t> source = Scene(stride, rows, 3, 62000);
    const struct {
        const char* fWhat;
        int32_t fKind;
        // Only the model is told this directly; the context learns it from the key NoWorkInYCC.
        // The two must agree in each row of the table.
        bool fYcc;
        bool fSharpen;
        std::vector<const char*> fKeys;
    } cases[] = {
        {"four shots, luminance", 1, true, true, {}},
        {"four shots, direct", 1, false, true, {"NoWorkInYCC"}},
        {"sixteen shots with kernels, luminance", 2, true, true, {}},
        {"sixteen shots with kernels, direct", 2, false, true, {"NoWorkInYCC"}},
        {"six shots, luminance, amount 0", 7, true, false, {}},
        {"six shots with kernels, direct", 7, false, true, {"NoWorkInYCC", "PosAnal", "usmf"}},
        {"sixteen shots, radial", 2, true, true, {"rsofs", "rslim"}},
        {"no luminance filter", 1, true, true, {"NoFilterYCC"}},
        {"radial keys with a zeroed centre", 1, true, true, {"rsofs", "rslim"}},
    };
    CModelBatch batch;
    const std::vector<double> data(source.begin(), source.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::vector<std::unique_ptr<CScopedKey>> keys;
        std::string keyText = "{";
        for (const char* k : c.fKeys) {
            // The values 2.5 and 7 reach the model as arguments further down, not through the
            // dict, which has 1 for every key. A change here needs the same change in the amount
            // and in the radial tuple.
            keys.push_back(std::make_unique<CScopedKey>(k, std::string(k) == "usmf" ? 2.5 : std::string(k) == "rslim" ? 7 : 1));
            keyText += std::string("'") + k + "': 1, ";
        }
        keyText += "}";
        prefs.fPrefs.fMultiShotSharpening = c.fSharpen;
        CMultiShot context(c.fKind, false, false, 0, nullptr);
        // Set after construction, the switch fills the record without turning the filter off.
        const bool radial = std::string(c.fWhat) == "sixteen shots, radial";
        // Declared after the context, so the constructor has already run when this key is set. The
        // model does not know about that order and simply finds the key in its dict, inserted
        // behind the opening brace.
        std::unique_ptr<CScopedKey> late;
        if (radial) {
            late = std::make_unique<CScopedKey>("Zirizurived");
            keyText.insert(1, "'Zirizurived': 1, ");
        }
        std::vector<uint16_t> buffer = source;
        context.SetBufferAndMode(buffer.data(), stride * 3, stride, rows, false);
        context.SetActiveRect(active);
        // Same size as the active rectangle, 24 x 22, but at another place. The model gets its
        // corner (3, 5) as the last argument.
        context.SetOutputRect({3, 5, 27, 27});
        const double gains[3] = {1.1, 1.0, 1.7};
        ASSERT_TRUE(context.SetColorMatrix(gains, nullptr, nullptr));
        // The preset factor shows whether the record was written: the radial case must replace
        // 0.25 by 1, and the other cases must leave it alone.
        sMicroParams params;
        params.fColorFactor = 0.25;
        // Filled with 7 so that samples the stage fails to write differ from the model instead of
        // passing as zeros.
        std::vector<uint16_t> out(size_t(w) * h * 3, 7);
        CRecordingQueues queues;
        ASSERT_TRUE(context.ProcessSharpness(out.data(), &queues, true, 99, &params));
        EXPECT_EQ(params.fCentreX, radial ? 3120 : 0);
        EXPECT_EQ(params.fCornerAmount, radial ? 250 : 0);
        EXPECT_EQ(params.fColorFactor, radial ? 1.0 : 0.25);
        const bool kernels = c.fKind == 2 || c.fKind == 7;     // the low-pass kernels at least

        // The one six-shot case that sharpens also sets usmf to 2.5. The others that sharpen use
        // 4, and a cleared preference gives 0.
        const double amount = !c.fSharpen ? 0 : c.fKind == 7 ? 2.5 : 4;
        // The rectangle is spelled out as (1, 1, 25, 23) in the strings below and has to follow
        // active when that changes.
        std::string call = "src = data.reshape(" + std::to_string(rows) + ", " + std::to_string(stride) +
                           ", 3).astype(np.int64)\nkeys = " + keyText + "\nkern = None\n";
        // The model measures the offsets with its own scan of the same source, so a difference in
        // the scan, in the kernels or in the filter itself fails the case. Four shots are filtered
        // without kernels.
        if (kernels)
            call += "kern = build_kernels(" + std::to_string(c.fKind) + ", (1, 1, 25, 23), scan_rows(src, " +
                    std::to_string(c.fKind) + ", (1, 1, 25, 23)), keys)\n";
        call += "res = full_mode(src, (1, 1, 25, 23), " + std::to_string(c.fKind) + ", (1.1, 1.0, 1.7), " +
                (c.fYcc ? "True" : "False") + ", " + (keyText.find("NoFilterYCC") != std::string::npos ? "True" : "False") +
                ", " + std::to_string(amount) + ", " + (radial ? "(3120, 2060, 1.0, 7.0)" : "None") +
                ", kern, (3, 5))\nout(res)";
        batch.Add(c.fWhat, call, data, out);
        // The full mode writes to out only; its input must come back unchanged.
        EXPECT_EQ(buffer, source);
    }
    batch.RunAndCompare();
}

// The luminance filter's vector runs against its plain loop: widths that leave each count of
// columns after the last run of eight, edges rising to 52,000 and to 63,000 (the highlight steps
// only in some runs, and in some lanes of a run), and the amounts of four and six shots.
TEST(MultiShotSharpness, LuminanceVectorRunsEqualThePlainLoop)
{
    // Compares the engine with itself, so no python is needed.
    CInstalledDebugManager debug;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotSharpening = true;
    for (const int32_t w : {13, 37, 43, 46, 52})
        for (const int32_t bright : {52000, 63000})
            for (const int32_t kind : {1, 7}) {
                SCOPED_TRACE(testing::Message() << w << " " << bright << " " << kind);
                const int32_t h = 21;
                // The seed depends on width and brightness, so each combination has its own noise,
                // while both kinds see the same image.
                const std::vector<uint16_t> source = Scene(w, h, uint32_t(w + bright), bright);
                std::vector<uint16_t> results[2];
                for (int32_t plain = 0; plain < 2; ++plain) {
                    // Set for the second run only, and before the context is constructed; it ends
                    // with the iteration, so the next vector run is not affected.
                    std::optional<CScopedKey> off;
                    if (plain)
                        off.emplace("nosimd");
                    std::vector<uint16_t> buffer = source;
                    CMultiShot context(kind, false, false, 0, nullptr);
                    context.SetBufferAndMode(buffer.data(), w * 3, w, h, false);
                    context.SetActiveRect({0, 0, w, h});
                    ASSERT_TRUE(context.SetColorMatrix(nullptr, nullptr, nullptr));
                    results[plain].assign(source.size(), 1);
                    ASSERT_TRUE(context.ProcessSharpness(results[plain].data(), nullptr, true, 0, nullptr));
                }
                EXPECT_EQ(results[0], results[1]);
                // Two runs that both merely copied the image would be equal too; this rules that
                // out.
                EXPECT_NE(results[0], source);
            }
}

TEST(MultiShotSharpness, FullModeEdgesProgressAndCancel)
{
    CInstalledDebugManager debug;
    CPreferencesScope prefs;
    const int32_t w = 40, h = 60;
    std::vector<uint16_t> source = Scene(w, h, 4);
    // Held by a pointer so that it can be removed in the middle of the test, before the context of
    // the last part is constructed.
    std::unique_ptr<CScopedKey> direct = std::make_unique<CScopedKey>("NoWorkInYCC");
    CMultiShot directContext(2, false, false, 0, nullptr);
    directContext.SetBufferAndMode(source.data(), w * 3, w, h, false);
    directContext.SetActiveRect({0, 0, w, h});
    ASSERT_TRUE(directContext.SetColorMatrix(nullptr, nullptr, nullptr));
    std::vector<uint16_t> out(source.size(), 1);
    CRecordingQueues queues;
    ASSERT_TRUE(directContext.ProcessSharpness(out.data(), &queues, true, 0, nullptr));
    // Two reports come before the rows, which then report every 25 rows on a scale from 300 to
    // 1000. In integers, row 25 of 60 gives 300 + 291 = 591 and row 50 gives 300 + 583 = 883. No
    // final 1000 is posted.
    EXPECT_EQ(queues.fPosted, (std::vector<int32_t>{125, 250, 300 + 25 * 700 / 60, 300 + 50 * 700 / 60}));
    // The border is not symmetric: three rows at the top but two at the bottom are copied. The
    // loop below checks the two columns at either side for the rows between. Without gains a
    // copied sample equals its source.
    for (int32_t y : {0, 1, 2, h - 2, h - 1})
        EXPECT_TRUE(std::equal(out.begin() + y * w * 3, out.begin() + (y + 1) * w * 3, source.begin() + y * w * 3)) << y;
    for (int32_t y = 3; y < h - 2; ++y)
        for (int32_t x : {0, 1, w - 2, w - 1})
            for (int32_t c = 0; c < 3; ++c)
                EXPECT_EQ(out[(y * w + x) * 3 + c], source[(y * w + x) * 3 + c]);

    // A cancel during the position scan: false before any output row.
    std::vector<uint16_t> untouched(source.size(), 1);
    // The context has already finished one run, so this also shows that a second run starts its
    // progress from the beginning.
    CRecordingQueues cancel;
    cancel.fCancelAt = 0;
    EXPECT_FALSE(directContext.ProcessSharpness(untouched.data(), &cancel, true, 0, nullptr));
    // The stop takes effect at the first report, so the 250 of a complete run is missing.
    EXPECT_EQ(cancel.fPosted, (std::vector<int32_t>{125}));
    EXPECT_EQ(untouched, std::vector<uint16_t>(source.size(), 1));

    // A bright window brings the amount to 0 (the cross filter stays); amount 0 keeps the cross filter.
    direct.reset();
    // Grey pixels from 61000 to 64000 in steps of 500. The index i / 3 is the pixel number, and as
    // 40 % 7 = 5 the pattern shifts from row to row, so there is detail in both directions.
    std::vector<uint16_t> bright(size_t(w) * h * 3);
    for (size_t i = 0; i < bright.size(); ++i)
        bright[i] = uint16_t(61000 + (i / 3 % 7) * 500);
    CMultiShot luminance(1, false, false, 0, nullptr);
    luminance.SetBufferAndMode(bright.data(), w * 3, w, h, false);
    luminance.SetActiveRect({0, 0, w, h});
    ASSERT_TRUE(luminance.SetColorMatrix(nullptr, nullptr, nullptr));
    std::vector<uint16_t> sharpened(bright.size()), soft(bright.size());
    ASSERT_TRUE(luminance.ProcessSharpness(sharpened.data(), nullptr, true, 0, nullptr));
    prefs.fPrefs.fMultiShotSharpening = false;
    ASSERT_TRUE(luminance.ProcessSharpness(soft.data(), nullptr, true, 0, nullptr));
    EXPECT_EQ(sharpened, soft);
    // The cross filter must have changed the image; otherwise the equality above would also hold
    // for two plain copies.
    EXPECT_NE(soft, bright);
}

// ---- The in-place mode ----

TEST(MultiShotSharpness, InPlaceDispatchAndMissingSamples)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no python3 with numpy";
    CInstalledDebugManager debug;
    CPreferencesScope prefs;
    const int32_t w = 20, h = 16;
    std::vector<uint16_t> source = Scene(w, h, 8);
    // The only 65535 in the image, as the scene itself ends at 43200. It sits in the green of
    // pixel (7, 5), with good red and blue values beside it.
    source[(5 * w + 7) * 3 + 1] = 65535;
    // Which pass runs depends on three things. In mode 1 kinds 2 and 7 take the micro-shot pass
    // and kind 1 the multi-shot pass. In mode 2 the first flag decides for kind 2, and in mode 0
    // kind 7 stays with the multi-shot pass despite the flag. Kind 0 is refused.
    const struct { int32_t fKind; int32_t fMode; bool fFlagA; const char* fPass; } cases[] = {
        {1, 1, false, "multi"}, {2, 1, false, "micro"}, {2, 2, true, "micro"}, {2, 2, false, "multi"},
        {7, 1, false, "micro"}, {7, 0, true, "multi"}, {0, 1, false, "none"},
    };
    CModelBatch batch;
    const std::vector<double> data(source.begin(), source.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fKind) + " " + std::to_string(c.fMode) + " " + c.fPass);
        prefs.fPrefs.fExtraSharpenMode = uint8_t(c.fMode);
        // Matches the False that multi_shot gets for the positions argument below.
        prefs.fPrefs.fMicroShotSecondPass = false;
        CMultiShot context(c.fKind, c.fFlagA, false, 0, nullptr);
        std::vector<uint16_t> buffer = source;
        context.SetBufferAndMode(buffer.data(), w * 3, w, h, false);
        context.SetActiveRect({0, 0, w, h});
        context.SetColorMatrix(nullptr, nullptr, nullptr);
        std::vector<uint16_t> out(source.size());
        const bool done = context.ProcessSharpness(out.data(), nullptr, false, 0, nullptr);
        if (c.fKind == 0) {
            EXPECT_FALSE(done);
            continue;
        }
        ASSERT_TRUE(done);
        // One missing channel makes the whole pixel missing before either pass runs, as the engine
        // does while it copies the image to the output.
        std::string call = ImageLiteral(w, h) + "miss = (img == 65535).any(axis=2)\nimg[miss] = 65535\n";
        call += std::string(c.fPass) == "micro" ? "res = micro_shot(img, True)\n"
                                                 : "res, _ = multi_shot(img, " +
                                                       std::to_string(c.fKind == 1 ? 4 : c.fKind == 2 ? 16 : 6) +
                                                       ", True, False, False)\n";
        call += "out(res)";
        batch.Add(std::to_string(c.fKind) + " " + std::to_string(c.fMode) + " " + c.fPass, call, data, out);
    }
    batch.RunAndCompare();
    // Without sharpening and colour converter the pass leaves the scaled copy: the pixel with a
    // missing sample is missing in all three channels.
    prefs.fPrefs.fMultiShotSharpening = false;
    CMultiShot context(1, false, false, 0, nullptr);
    context.SetBufferAndMode(source.data(), w * 3, w, h, false);
    context.SetActiveRect({0, 0, w, h});
    // A gain below 1 in blue makes the check of the missing pixel meaningful: scaled like any
    // other sample, blue could not come out as 65535.
    const double gains[3] = {1.5, 1.0, 0.5};
    context.SetColorMatrix(gains, nullptr, nullptr);
    std::vector<uint16_t> out(source.size());
    ASSERT_TRUE(context.ProcessSharpness(out.data(), nullptr, false, 0, nullptr));
    // The checks on out come after this refused call, so they also require that it left those
    // samples of the earlier result in place.
    context.SetActiveRect({0, 0, w, h + 1});             // past the image: refused
    EXPECT_FALSE(context.ProcessSharpness(out.data(), nullptr, false, 0, nullptr));
    context.SetActiveRect({0, 0, w, h});
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_EQ(out[(5 * w + 7) * 3 + c], 65535);
    // Scaling rounds to nearest by adding 0.5 and truncating, with 65535 as the upper limit: 5301
    // * 0.5 + 0.5 gives 2651.
    EXPECT_EQ(out[2], uint16_t(std::min(source[2] * 0.5 + 0.5, 65535.0)));
    EXPECT_EQ(out[0], source[0] * 1.5 >= 65535 ? 65535 : uint16_t(source[0] * 1.5 + 0.5));
}

TEST(MultiShotSharpness, PassesMatchModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no python3 with numpy";
    CInstalledDebugManager debug;
    CPreferencesScope prefs;
    const int32_t w = 30, h = 26;
    const std::vector<uint16_t> source = Scene(w, h, 11);
    // A dark copy reaches the luminance bands of the weighted colour smoothing.
    std::vector<uint16_t> dark = source;
    // Integer division brings the samples from 2100 to 43200 down to 7 to 144.
    for (uint16_t& v : dark)
        v = uint16_t(v / 300);
    const struct {
        const char* fWhat;
        int32_t fKind;
        // Rows may stop early; the last three fields then stay false.
        bool fPositions, fFlagB, fSharpen, fMicro, fConverter = false, fWeighted = false, fDark = false;
    } cases[] = {
        {"four shots", 1, false, false, true, false},
        {"six shots", 7, true, false, true, false},
        {"sixteen shots", 2, false, false, true, false},
        {"sixteen shots, positions", 2, true, false, true, false},
        {"sixteen shots, second flag", 2, false, true, true, false},
        {"sixteen shots, positions, second flag", 2, true, true, true, false},
        {"micro-shot", 2, false, false, true, true},
        {"micro-shot without sharpening", 7, false, false, false, true},
        {"four shots, converter", 1, false, false, true, false, true},
        {"four shots, converter, weighted, dark", 1, false, false, true, false, true, true, true},
        {"sixteen shots, positions, converter, weighted", 2, true, false, true, false, true, true},
        {"six shots, converter, sharpening off", 7, false, false, false, false, true},
        {"micro-shot, converter", 2, false, false, true, true, true},
        {"micro-shot, converter, dark", 7, false, false, true, true, true, false, true},
        {"micro-shot, converter, sharpening off", 2, false, false, false, true, true},
    };
    CModelBatch batch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // The positions variant is chosen by the preference fMicroShotSecondPass. It counts for
        // sixteen shots only, so the model call adds fKind == 2; the six-shot row sets it to show
        // that it changes nothing there.
        prefs.fPrefs.fMicroShotSecondPass = c.fPositions;
        prefs.fPrefs.fMultiShotSharpening = c.fSharpen;
        prefs.fPrefs.fMultiShotUseColorMatrix = c.fConverter;
        prefs.fPrefs.fMultiShotSharpenFlag = c.fWeighted;
        CMultiShot context(c.fKind, false, c.fFlagB, 0, nullptr);
        context.SetActiveRect({0, 0, w, h});
        // The passes are called directly and overwrite this image. The model's input therefore has
        // to be copied from it before the call.
        std::vector<uint16_t> image = c.fDark ? dark : source;
        std::vector<double> data(image.begin(), image.end());
        std::string converter = "None";
        if (c.fConverter) {
            // The converter is created by SetColorMatrix, and only with the colour matrix
            // preference on, which was set above.
            context.SetBufferAndMode(image.data(), w * 3, w, h, false);
            ASSERT_TRUE(context.SetColorMatrix(nullptr, nullptr, nullptr));
            ASSERT_TRUE(context.fLabConverter);
            // The model calculates with the engine's own matrix and white point, so this test
            // compares the passes and not how the converter was made.
            const Matrix3x3& m = context.fLabConverter->GetMatrix();
            for (int32_t r = 0; r < 3; ++r)
                for (int32_t k = 0; k < 3; ++k)
                    data.push_back(m(r, k));
            const double* white = context.fLabConverter->GetWhitePoint();
            data.insert(data.end(), white, white + 3);
            // The twelve extra numbers follow the image. For 30 x 26 pixels the matrix is
            // data[2340:2349], row by row, and the white point data[2349:2352].
            const std::string at = std::to_string(w * h * 3);
            converter = "Converter(data[" + at + ":" + at + " + 9], data[" + at + " + 9:" + at + " + 12])";
        }
        CRecordingQueues queues;
        ASSERT_TRUE(c.fMicro ? context.MicroShotSharpness(image.data(), &queues)
                             : context.MultiShotSharpness(image.data(), &queues));
        const std::string flags = std::string(c.fSharpen ? "True" : "False");
        const std::string call =
            ImageLiteral(w, h) +
            (c.fMicro ? "res = micro_shot(img, " + flags + ", " + converter + ")\n"
                      : "res, _ = multi_shot(img, " + std::to_string(c.fKind == 1 ? 4 : c.fKind == 2 ? 16 : 6) + ", " +
                            flags + ", " + (c.fPositions && c.fKind == 2 ? "True" : "False") + ", " +
                            (c.fFlagB ? "True" : "False") + ", " + converter + ", " +
                            (c.fWeighted ? "True" : "False") + ")\n") +
            "out(res)";
        batch.Add(c.fWhat, call, data, image);
        // A multi-shot pass with neither sharpening nor converter would have nothing to report. No
        // row of the table is like that, so each one must post progress.
        EXPECT_EQ(queues.fPosted.empty(), !c.fSharpen && !c.fConverter && !c.fMicro);
    }
    batch.RunAndCompare();
}

TEST(MultiShotSharpness, PhaseWeightsNeedAlternatingStrongMeans)
{
    // Each refused row breaks one condition: too few measurements, two neighbouring means of the
    // same sign, or alternating means of at most 0.015. The accepted row shows that a mean of 0.02
    // is enough beside stronger ones.
    const struct { const char* fWhat; double fMeans[4]; int64_t fCount; bool fDerived; } cases[] = {
        {"alternating", {0.1, -0.05, 0.08, -0.02}, 2000, true},
        {"too few", {0.1, -0.05, 0.08, -0.02}, 1000, false},
        {"same signs", {0.1, 0.05, -0.08, -0.02}, 2000, false},
        {"too small", {0.01, -0.015, 0.01, -0.01}, 2000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        double sums[4];
        int64_t counts[4];
        for (int32_t i = 0; i < 4; ++i) {
            // The function takes sums and counts, so the wanted mean is multiplied by the count:
            // 0.1 over 2000 measurements is a sum of 200.
            sums[i] = c.fMeans[i] * double(c.fCount);
            counts[i] = c.fCount;
        }
        // The preset tells the two results apart. A refusal must leave the weights alone, 2 + 2 =
        // 4, while derived weights add up to 128 for each phase.
        int32_t above[4] = {2, 2, 2, 2}, below[4] = {2, 2, 2, 2};
        EXPECT_EQ(CMultiShot::DerivePhaseWeights(sums, counts, above, below), c.fDerived);
        for (int32_t i = 0; i < 4; ++i)
            EXPECT_EQ(above[i] + below[i], c.fDerived ? 128 : 4);
    }
}

TEST(MultiShotSharpness, ConverterPassesKeepFlatImagesAndSmoothOnlyColour)
{
    CInstalledDebugManager debug;
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotUseColorMatrix = true;
    const int32_t w = 18, h = 14;
    for (bool micro : {false, true})
        for (bool weighted : {false, true}) {
            SCOPED_TRACE(std::to_string(micro) + std::to_string(weighted));
            prefs.fPrefs.fMultiShotSharpenFlag = weighted;
            prefs.fPrefs.fMultiShotSharpening = true;
            CMultiShot context(micro ? 2 : 1, false, false, 0, nullptr);
            context.SetActiveRect({0, 0, w, h});
            std::vector<uint16_t> flat(size_t(w) * h * 3);
            // Each channel is constant, at 20000, 23000 and 26000, so there is no edge to sharpen
            // and no colour difference to smooth.
            for (size_t i = 0; i < flat.size(); ++i)
                flat[i] = uint16_t(20000 + 3000 * (i % 3));
            context.SetBufferAndMode(flat.data(), w * 3, w, h, false);
            ASSERT_TRUE(context.SetColorMatrix(nullptr, nullptr, nullptr));
            std::vector<uint16_t> image = flat;
            ASSERT_TRUE(micro ? context.MicroShotSharpness(image.data(), nullptr)
                              : context.MultiShotSharpness(image.data(), nullptr));
            // Exact equality is not possible, since the colours are rounded on the way to the
            // 16-bit form and back.
            for (size_t i = 0; i < image.size(); ++i)
                ASSERT_NEAR(image[i], flat[i], 2) << i;       // there and back in 16 bits
        }
    // Sharpening off: only the colour differences change, on rows 1 to h - 3.
    prefs.fPrefs.fMultiShotSharpening = false;
    prefs.fPrefs.fMultiShotSharpenFlag = false;
    CMultiShot context(1, false, false, 0, nullptr);
    context.SetActiveRect({0, 0, w, h});
    std::vector<uint16_t> scene = Scene(w, h, 2);
    context.SetBufferAndMode(scene.data(), w * 3, w, h, false);
    ASSERT_TRUE(context.SetColorMatrix(nullptr, nullptr, nullptr));
    // The reference starts from the untouched scene because the pass works in place on image.
    std::vector<uint16_t> image = scene, reference = scene;
    ASSERT_TRUE(context.MultiShotSharpness(image.data(), nullptr));
    // The same round trip without smoothing: rows 0, h - 2 and h - 1 come back as they went.
    for (int32_t y : {0, h - 2, h - 1}) {
        // Rows outside the smoothing still go through the conversion, so they are compared with a
        // converted row and not with the scene. Source and destination are the same row, converted
        // in place both ways.
        RgbToChroma16(*context.fLabConverter, reference.data() + y * w * 3, reference.data() + y * w * 3, w);
        Chroma16ToRgb(*context.fLabConverter, reference.data() + y * w * 3, reference.data() + y * w * 3, w);
        EXPECT_TRUE(std::equal(image.begin() + y * w * 3, image.begin() + (y + 1) * w * 3, reference.begin() + y * w * 3))
            << y;
    }
    EXPECT_NE(image, scene);
}

// A soft slanted edge through a sixteen-shot image: the full mode (position analysis, luminance
// sharpening) makes the 10 to 90 % rise narrower and overshoots by less than a tenth of the step.
TEST(MultiShotSharpness, FullModeNarrowsEdgesWithoutRinging)
{
    CInstalledDebugManager debug;
    CPreferencesScope prefs;
    const int32_t w = 96, h = 64;
    const double low = 5000, step = 40000;
    std::vector<uint16_t> image(size_t(w) * h * 3);
    // The edge centre runs from x = 40 on row 0 to x = 52.6 on row 63, well inside the image. The
    // hyperbolic tangent reaches 0.8 at 1.099, so the 10 to 90 % width along a row is 2 * 1.099 *
    // 1.5, about 3.3 pixels.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 3; ++c)
                image[(size_t(y) * w + x) * 3 + c] =
                    uint16_t(low + step * 0.5 * (1 + std::tanh((x - 40 - 0.2 * y) / 1.5)));
    CMultiShot context(2, false, false, 0, nullptr);
    context.SetBufferAndMode(image.data(), w * 3, w, h, false);
    context.SetActiveRect({0, 0, w, h});
    ASSERT_TRUE(context.SetColorMatrix(nullptr, nullptr, nullptr));
    std::vector<uint16_t> out(image.size());
    ASSERT_TRUE(context.ProcessSharpness(out.data(), nullptr, true, 0, nullptr));
    // The width between the 10 and 90 % levels along a row, and the largest excess over the step.
    auto measure = [&](const std::vector<uint16_t>& samples, double& width, double& overshoot) {
        width = overshoot = 0;
        int32_t rows = 0;
        // Skips ten rows at the top and bottom, so the copied border does not dilute the mean; 44
        // rows remain.
        for (int32_t y = 10; y < h - 10; ++y, ++rows) {
            auto at = [&](int32_t x) { return double(samples[(size_t(y) * w + x) * 3 + 1]); };
            // First rise through the level, placed between two pixels by linear interpolation. For
            // the 10 % level of 9000, samples of 8000 and 12000 give a quarter of a pixel past the
            // left one. A row without a crossing gives 0.
            auto crossing = [&](double level) {
                for (int32_t x = 1; x < w; ++x)
                    if (at(x - 1) < level && at(x) >= level)
                        return x - 1 + (level - at(x - 1)) / (at(x) - at(x - 1));
                return 0.0;
            };
            width += crossing(low + 0.9 * step) - crossing(low + 0.1 * step);
            // Takes the worst excess above 45000 or below 5000 over all rows, unlike the width,
            // which is averaged. Starting from 0, an edge that stays within its levels has no
            // overshoot.
            for (int32_t x = 4; x < w - 4; ++x)
                overshoot = std::max({overshoot, at(x) - (low + step), low - at(x)});
        }
        width /= rows;
    };
    double before, after, ringBefore, ringAfter;
    measure(image, before, ringBefore);
    measure(out, after, ringAfter);
    std::printf("10-90 %% edge width %.2f -> %.2f pixels; overshoot %.1f %% of the step\n", before, after,
                100 * ringAfter / step);
    EXPECT_LT(after, before * 0.9);
    EXPECT_LT(ringAfter, 0.1 * step);
}

// A merged sixteen-shot image of a slanted, softened checkerboard with fine texture, one shot
// landed 0.1 pixel off: the shot gives blue at one phase, red at the phase two further along both
// axes and half of the green at the phases two further along one axis. The scan measures that
// phase's offset against the same capture merged without the error. After position analysis and
// the full mode a second scan finds at most half the error left, and less than the low-pass
// kernels alone ("noPosAnal") leave.
TEST(MultiShotSharpness, PositionAnalysisHalvesMisregistration)
{
    CInstalledDebugManager debug;
    CPreferencesScope prefs;
    const int32_t w = 256, h = 256;
    const double error = 0.1;
    auto scene = [](double x, double y) {
        // The tilt moves an edge by about 0.09 pixel per row, so within eleven rows it passes
        // through every position inside a pixel. The values stay between 2600 and 40400, so the
        // clamp does not cut the texture.
        const double angle = 0.09, period = 40;
        const double u = x * std::cos(angle) + y * std::sin(angle), v = y * std::cos(angle) - x * std::sin(angle);
        const double board =
            std::tanh(2.5 * std::sin(2 * M_PI * u / period)) * std::tanh(2.5 * std::sin(2 * M_PI * v / period));
        const double texture = 400 * std::sin(2 * M_PI * (x / 2.7 + y / 3.1));
        return uint16_t(std::clamp(21500 + 18500 * board + texture, 0.0, 65535.0));
    };
    // Builds the merged image with one shot displaced by (dx, dy) pixels. For phase (1, 2) the
    // moved samples are blue at (1, 2), red at (3, 0) and green at (3, 2) and (1, 0); with a
    // displacement of 0 it gives the image without an error.
    auto render = [&](int32_t pr, int32_t pc, double dx, double dy) {
        std::vector<uint16_t> image(size_t(w) * h * 3);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const int32_t r = y % 4, c = x % 4;
                auto at = [&](bool moved) { return moved ? scene(x + dx, y + dy) : scene(x, y); };
                uint16_t* p = image.data() + (size_t(y) * w + x) * 3;
                p[0] = at(r == (pr + 2) % 4 && c == (pc + 2) % 4);
                // Only one of the two green exposures comes from the displaced shot, so half of
                // the error reaches the green. The sum is formed as int and cannot wrap.
                p[1] = uint16_t((scene(x, y) + at((r == (pr + 2) % 4 && c == pc) || (r == pr && c == (pc + 2) % 4))) / 2);
                p[2] = at(r == pr && c == pc);
            }
        return image;
    };
    // Each phase's mean horizontal and vertical crossing, in pixels.
    auto scan = [&](std::vector<uint16_t>& image) {
        CMultiShot context(2, false, false, 0, nullptr);
        context.SetBufferAndMode(image.data(), w * 3, w, h, false);
        context.SetActiveRect({0, 0, w, h});
        CMultiShot::sPhaseOffsets offsets[16];
        // The records add up over the rows, and the image is 64 periods high, so each phase
        // collects measurements from many edges.
        for (int32_t b = 8; b < h - 8; ++b)
            context.ScanPositionRow(offsets, b);
        std::vector<std::pair<double, double>> means;
        for (const auto& o : offsets) {
            // A macro that returns cannot be used in a lambda with a result, so this check goes on
            // after a failure; the maximum with 1 below then avoids a division by zero.
            EXPECT_GT(std::min(o.fCountX, o.fCountY), 100);
            // Offsets are measured in periods of four pixels; the factor 4 turns the mean into
            // pixels.
            means.emplace_back(4 * o.fSumX / std::max(o.fCountX, 1), 4 * o.fSumY / std::max(o.fCountY, 1));
        }
        return means;
    };
    auto develop = [&](std::vector<uint16_t>& image, bool analysis) {
        // Declared before the context, so the switch is in place for its construction and for the
        // whole run.
        std::optional<CScopedKey> off;
        if (!analysis)
            off.emplace("noPosAnal");
        CMultiShot context(2, false, false, 0, nullptr);
        context.SetBufferAndMode(image.data(), w * 3, w, h, false);
        context.SetActiveRect({0, 0, w, h});
        EXPECT_TRUE(context.SetColorMatrix(nullptr, nullptr, nullptr));
        std::vector<uint16_t> out(image.size());
        EXPECT_TRUE(context.ProcessSharpness(out.data(), nullptr, true, 0, nullptr));
        return out;
    };
    std::vector<uint16_t> truth = render(0, 0, 0, 0);
    // Each result is later compared with the error-free image after the same processing. What the
    // filters themselves do to the measured positions then cancels out, and only the effect of the
    // displaced shot remains.
    std::vector<uint16_t> truthOut = develop(truth, true), truthLowPass = develop(truth, false);
    const auto truthScan = scan(truth), truthOutScan = scan(truthOut), truthLowPassScan = scan(truthLowPass);
    const struct { int32_t fRow, fColumn; bool fVertical; } cases[] = {
        {0, 0, false}, {1, 2, false}, {3, 1, false}, {2, 1, true}, {1, 3, true}, {3, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fRow) + std::to_string(c.fColumn) + (c.fVertical ? " vertical" : " horizontal"));
        std::vector<uint16_t> image = render(c.fRow, c.fColumn, c.fVertical ? 0 : error, c.fVertical ? error : 0);
        std::vector<uint16_t> out = develop(image, true), lowPass = develop(image, false);
        // Index of the phase where the displaced shot gives blue, in the order of the scan
        // records: (2, 1) is 1 + 4 * 2 = 9.
        const int32_t k = c.fColumn + 4 * c.fRow;
        // Looks only at the axis of the displacement: second holds the vertical mean, first the
        // horizontal one.
        auto offset = [&](std::vector<uint16_t>& of, const std::vector<std::pair<double, double>>& reference) {
            const auto means = scan(of);
            return c.fVertical ? means[k].second - reference[k].second : means[k].first - reference[k].first;
        };
        const double before = offset(image, truthScan), after = offset(out, truthOutScan),
                     afterLowPass = offset(lowPass, truthLowPassScan);
        std::printf("phase (%d, %d) %s 0.1 pixel off: first scan %.3f, second scan %.3f (low-pass kernels only %.3f)\n",
                    c.fRow, c.fColumn, c.fVertical ? "vertically" : "horizontally", before, after, afterLowPass);
        // The scan has to see the error before its removal means anything: 0.065 to 0.135 pixel is
        // accepted for a displacement of 0.1.
        EXPECT_NEAR(before, error, 0.035);
        EXPECT_LE(std::fabs(after), 0.5 * error);
        // The low-pass kernels blur the phases together and so reduce the error too; the analysis
        // must do better than that, besides staying within 0.05 pixel.
        EXPECT_LT(std::fabs(after), std::fabs(afterLowPass));
    }
}
