// The noise-reduction driver over a single-shot crop: the order of its passes, what a failing
// pass ends, the hot-pixel passes' arguments, the black offset, gains and limits, its logs, and
// the old min-max stage and the TF denoiser on the even part of an odd crop.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UBayerNoiseReduction.h"
#include "UFileReference.h"
#include "UHotPixelNr.h"
#include "UNoiseInterface.h"
#include "URawColorCorrection.h"
#include "URawCrop.h"
#include "URawImageFile.h"

#include "UTfRawDeNoiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {
void SetKey(CDebugManager& manager, std::string name, double value = 1)
{
    manager.SetKey(name, false, value);
}

void RemoveKey(CDebugManager& manager, std::string name)
{
    manager.RemoveKey(name, false);
}

// A single-shot crop over the caller's samples: gains 1, black SD 20, 100 ms, CCD type 1.
struct sCropFixture {
    sCropFixture(int32_t width, int32_t height, uint16_t level = 1000, uint32_t seed = 1)
        : fSamples(size_t(width) * height)
    {
        std::mt19937 random(seed);
        std::normal_distribution<double> noise(0, 20);
        for (uint16_t& v : fSamples)
            v = uint16_t(std::clamp(level + noise(random), 0.0, 65535.0));
        fCrop.fBuffer = fSamples.data();
        fCrop.fBufferComponents = 1;
        fCrop.fWidth = width;
        fCrop.fRawBufferRect = CXRect(0, 0, width, height);
        fCrop.fIsoGain = fCrop.fAnalogGain = fCrop.fSensitivityGain = fCrop.fExposureGain = 1;
        fCrop.fShotCount = 1;
        fCrop.fCCDType = 1;
        fCrop.fExposureTimeMs = fCrop.fIntegrationTimeMs = 100;
        fCrop.fBlackSD = 20;
        fCrop.fInputBlackLevel = 256;
        fCrop.fNoiseBlur = true;
    }
    std::vector<uint16_t> fSamples;
    sRawCrop fCrop;
};

// Hot-pixel passes and Bayer runs that only say, in the log, that they ran.
class CRecordingRunner : public CNoisePassRunner {
public:
    void BuildHotPass(int32_t pass, const sHotPixelNrParams& params) override
    {
        fBuilt[pass] = true;
        fParams[pass] = params;
    }
    bool HasHotPass(int32_t pass) const override { return fBuilt[pass]; }
    bool RunHotPass(int32_t pass) override
    {
        DebugMessage("rec: pass %d", pass + 1);
        return fPassResult[pass];
    }
    CMosaicImage* HotPassImage(int32_t) override { return nullptr; }
    void SpotDetect(int32_t) override { DebugMessage("rec: spot detection"); }
    void SpotSearch(int32_t, int32_t, int32_t, int32_t, const CMosaicImage*) override {}
    void DeleteHotPass(int32_t pass) override { fBuilt[pass] = false; }
    bool RunBayer(CBayerNoiseReduction&) override
    {
        DebugMessage("rec: Bayer");
        return fBayerResult;
    }
    bool RunBayer2P(CBayerNoiseReduction&) override
    {
        DebugMessage("rec: two-pass");
        return fBayer2PResult;
    }

    bool fBuilt[3] = {};
    sHotPixelNrParams fParams[3];
    bool fPassResult[3] = {true, true, true};
    bool fBayerResult = true;
    bool fBayer2PResult = true;
};

// The passes in the order the log shows them.
std::vector<std::string> Sequence()
{
    std::vector<std::string> sequence;
    for (const std::string& entry : TakeLogEntries()) {
        if (entry.find("rec: ") != std::string::npos)
            sequence.push_back(entry.substr(entry.find("rec: ") + 5));
        else if (entry.find("OldMinMax...") != std::string::npos)
            sequence.push_back("min-max");
        else if (entry.find("TF RawDeNoiser...") != std::string::npos)
            sequence.push_back("TF");
        else if (entry.find("Black Offset Subtracted") != std::string::npos)
            sequence.push_back("offset");
    }
    return sequence;
}

typedef std::vector<std::string> tSteps;
}   // namespace

TEST(NoiseInterface, PassOrderAndFailures)
{
    CInstalledDebugManager<> debug;
    for (const char* key : {"LogNr", "SpotDetect", "oldMinMaxNr", "useOldTfNr", "Bayer2p", "Use3PassHotNr"})
        SetKey(debug.fManager, key, std::string(key) == "LogNr" ? 2 : 1);
    const tSteps untilOffset = {"pass 1", "spot detection", "min-max", "TF", "Bayer", "two-pass", "offset"};
    tSteps all = untilOffset;
    all.insert(all.end(), {"pass 2", "pass 3"});
    const struct {
        const char* fWhat;
        bool fPass1, fBayer, fBayer2P;
        bool fResult;
        tSteps fSteps;
        bool fOffset;
    } cases[] = {
        {"every pass", true, true, true, true, all, true},
        {"pass 1 fails", false, true, true, false, {"pass 1", "spot detection"}, false},
        {"the last Bayer run fails", true, true, false, false, untilOffset, true},
        // The second pass's result replaces the first one's.
        {"only the first Bayer run fails", true, false, true, true, all, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sCropFixture f(64, 48, 5000);
        const std::vector<uint16_t> input = f.fSamples;
        CRecordingRunner runner;
        runner.fPassResult[0] = c.fPass1;
        runner.fBayerResult = c.fBayer;
        runner.fBayer2PResult = c.fBayer2P;
        int32_t white = 65535;
        bool result = !c.fResult;
        TakeLogEntries();
        CNoiseInterface nr(&f.fCrop, &white, nullptr, nullptr, true, &result, &runner);
        EXPECT_EQ(result, c.fResult);
        EXPECT_EQ(Sequence(), c.fSteps);
        // The Bayer run is the recorder's; only the TF run, then the offset (and the min-max
        // stage, which finds nothing on this bright noise) touch the samples.
        std::vector<uint16_t> denoised = input;
        if (c.fPass1) {
            sTfRawDeNoiser tf;
            TfRawDeNoiserInit(&tf);
            ASSERT_EQ(TfRawDeNoiserRun(&tf, denoised.data(), 64, 48, nullptr, 2, 100, 0, true), 0);
            TfRawDeNoiserFree(&tf);
        }
        for (size_t i = 0; i < input.size(); i += 97)
            EXPECT_EQ(f.fSamples[i], c.fOffset ? denoised[i] - 256 : denoised[i]);
    }
}

TEST(NoiseInterface, HotPassArguments)
{
    CInstalledDebugManager<> debug;
    for (bool three : {false, true}) {
        SCOPED_TRACE(three);
        SetKey(debug.fManager, three ? "Use3PassHotNr" : "Use2PassHotNr");
        sCropFixture f(64, 48);
        CRecordingRunner runner;
        bool result = false;
        CNoiseInterface nr(&f.fCrop, nullptr, nullptr, nullptr, false, &result, &runner);
        EXPECT_TRUE(result);
        EXPECT_TRUE(nr.fUse2PassHotNr);
        EXPECT_EQ(nr.fUse3PassHotNr, three);
        for (int32_t pass = 0; pass < (three ? 3 : 2); ++pass) {
            SCOPED_TRACE(pass);
            const sHotPixelNrParams& p = runner.fParams[pass];
            EXPECT_EQ(p.fBoundFactor1, three ? 2 : 5);
            EXPECT_EQ(p.fBoundFactor2, three ? 3 : 10);
            EXPECT_EQ(p.fBlackOffset, pass == 0 ? 256 : 0);
            EXPECT_EQ(p.fPass, pass);
            EXPECT_EQ(p.fThreePass, three);
            EXPECT_EQ(p.fData, f.fSamples.data());
            EXPECT_EQ(p.fWidth, 64);
        }
        RemoveKey(debug.fManager, three ? "Use3PassHotNr" : "Use2PassHotNr");
    }
}

TEST(NoiseInterface, NoNrOnlySubtractsTheOffset)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "noNr");
    const struct {
        const char* fWhat;
        int32_t fOffset;
        bool fNoBaySubOfs;
        int32_t fExpectedShift;
    } cases[] = {{"offset 256", 256, false, 256}, {"offset 0", 0, false, 0}, {"NoBaySubOfs", 256, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        if (c.fNoBaySubOfs)
            SetKey(debug.fManager, "NoBaySubOfs");
        sCropFixture f(64, 48, 200);
        f.fCrop.fInputBlackLevel = c.fOffset;
        const std::vector<uint16_t> input = f.fSamples;
        bool result = false;
        CNoiseInterface nr(&f.fCrop, nullptr, nullptr, nullptr, true, &result);
        EXPECT_TRUE(result);
        EXPECT_FALSE(nr.fBayerNr);
        for (size_t i = 0; i < input.size(); ++i)
            ASSERT_EQ(f.fSamples[i], std::max(0, input[i] - c.fExpectedShift)) << i;
    }
}

TEST(NoiseInterface, GainsAndLimits)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "noNr");
    auto driver = [](const std::function<void(sRawCrop&)>& change) {
        sCropFixture f(16, 16);
        f.fCrop.fIsoGain = 2;
        f.fCrop.fSensitivityGain = 1.5;
        change(f.fCrop);
        bool result = false;
        auto nr = std::make_unique<CNoiseInterface>(&f.fCrop, nullptr, nullptr, nullptr, true, &result);
        EXPECT_TRUE(result);
        return nr;
    };
    EXPECT_EQ(driver([](sRawCrop& c) { c.fExposureGain = 0.01; })->fDigitalGain, 2);
    EXPECT_DOUBLE_EQ(driver([](sRawCrop& c) { c.fExposureGain = 0.011; })->fDigitalGain, 0.022);
    EXPECT_DOUBLE_EQ(driver([](sRawCrop& c) { c.fExposureGain = 4; })->fTotalGain, 8);

    // The sensitivity gain counts only with a gradation.
    CRawColorCorrection correction(1, 0, 0, 5000, 1);
    ASSERT_TRUE(correction.HasGradation());
    EXPECT_EQ(driver([&](sRawCrop& c) { c.fColorCorrection = &correction; })->fGradationIsoGain, 3);
    correction.GetGradationLut(0);
    EXPECT_EQ(driver([&](sRawCrop& c) { c.fColorCorrection = &correction; })->fGradationIsoGain, 2);

    const struct {
        int32_t fCCD;
        bool fFlag33;
        double fLimit;
    } limits[] = {{12, false, 130}, {14, true, 499}, {1, false, 3999}, {15, true, 3999}};
    for (const auto& l : limits) {
        SCOPED_TRACE(l.fCCD);
        EXPECT_EQ(driver([&](sRawCrop& c) {
                      c.fCCDType = l.fCCD;
                      c.fRawCorrectionFlags = l.fFlag33 ? uint64_t(1) << 33 : 0;
                  })->fLongExposureLimit,
                  l.fLimit);
    }
}

TEST(NoiseInterface, Logs)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "noNr");
    SetKey(debug.fManager, "LogNr", 4);
    sCropFixture f(16, 16);
    f.fCrop.fSensorTemperature = 21.5;
    for (int32_t i = 0; i < 256; ++i)   // Red 10, Green1 20, Green2 30, Blue 40
        f.fSamples[i] = uint16_t(10 + 10 * ((i / 16 % 2) * 2 + i % 2));
    f.fCrop.fInputBlackLevel = 0;
    CRawImageFile file(CFileSpec("/some/folder/Capture 0042.kvw"), true, 0);
    TakeLogEntries();
    bool result = false;
    CNoiseInterface nr(&f.fCrop, nullptr, &file, nullptr, true, &result);
    std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "Sensor Temperature=21.5 blkSD=20 in Capture 0042.kvw"));
    auto at = [&](const std::string& text) {
        return std::find_if(log.begin(), log.end(),
                            [&](const std::string& e) { return e.find(text) != std::string::npos; });
    };
    ASSERT_NE(at("Before NR:\nChannel   Mean   StdDev    Min   Max"), log.end());
    EXPECT_LT(at("     Red       10        0       10       10"), at("  Green1       20        0       20       20"));
    EXPECT_LT(at("  Green1       20"), at("  Green2       30"));
    EXPECT_LT(at("  Green2       30"), at("    Blue       40        0       40       40"));
    EXPECT_NE(at("    Blue       40"), log.end());

    // Without a document the line has no name.
    CNoiseInterface bare(&f.fCrop, nullptr, nullptr, nullptr, true, &result);
    log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "Sensor Temperature=21.5 blkSD=20"));
    EXPECT_FALSE(LogHas(log, " in "));
}

TEST(NoiseInterface, OddCropWidthKeepsItsSamplesInPlace)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "noNr");
    SetKey(debug.fManager, "oldMinMaxNr");
    for (bool tf : {false, true}) {
        SCOPED_TRACE(tf);
        if (tf) {
            // The TF run needs noNr off; its hot-pixel and Bayer passes are kept out by keys.
            RemoveKey(debug.fManager, "noNr");
            RemoveKey(debug.fManager, "oldMinMaxNr");
            SetKey(debug.fManager, "useOldTfNr");
            SetKey(debug.fManager, "noHotPixNr");
            SetKey(debug.fManager, "noBayerNr");
            SetKey(debug.fManager, "noOldMinMaxNr");
        }
        const int32_t width = 65, height = 49;
        sCropFixture f(width, height);
        std::fill(f.fSamples.begin(), f.fSamples.end(), 100);
        for (int32_t y = 0; y < height; ++y)
            f.fSamples[size_t(y) * width + width - 1] = uint16_t(9000 + y);   // the odd last column
        f.fSamples[size_t(20) * width + 30] = 30000;
        f.fCrop.fInputBlackLevel = 0;
        std::vector<uint16_t> expected = f.fSamples;
        expected[size_t(20) * width + 30] = 100;
        bool result = false;
        CNoiseInterface nr(&f.fCrop, nullptr, nullptr, nullptr, true, &result);
        EXPECT_TRUE(result);
        EXPECT_EQ(f.fSamples, expected);
    }
}

TEST(NoiseInterface, RealPassesOnANoisyCrop)
{
    CInstalledDebugManager<> debug;
    sCropFixture f(128, 96);
    const std::vector<uint16_t> input = f.fSamples;
    int32_t white = 65535;
    bool result = false;
    CNoiseInterface nr(&f.fCrop, &white, nullptr, nullptr, true, &result);
    EXPECT_TRUE(result);
    ASSERT_TRUE(nr.fBayerNr);
    EXPECT_EQ(nr.fBayerNr->fKX, 16);
    EXPECT_EQ(white, 65535);   // the sign shift keeps the full range
    // Filtered and the offset taken off: the interior's spread shrinks around 1000 - 256.
    double sum = 0, squares = 0;
    int32_t n = 0;
    for (int32_t y = 20; y < 76; ++y)
        for (int32_t x = 20; x < 108; ++x, ++n) {
            const double v = f.fSamples[size_t(y) * 128 + x];
            sum += v;
            squares += v * v;
        }
    const double mean = sum / n;
    EXPECT_NEAR(mean, 744, 3);
    EXPECT_LT(std::sqrt(squares / n - mean * mean), 10);
}

TEST(NoiseInterface, CropWithoutSamples)
{
    CInstalledDebugManager<> debug;
    sCropFixture f(16, 16);
    f.fCrop.fRawBufferRect = CXRect(0, 4, 16, 4);
    bool result = true;
    TakeLogEntries();
    CNoiseInterface nr(&f.fCrop, nullptr, nullptr, nullptr, true, &result);
    EXPECT_FALSE(result);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CNoiseInterface(): a crop without samples (16 x 0)"));
}
