// The single-shot sequence with recording stages: the order of the stages for sets of switches,
// the lens stages by flags and adapter, the noise stage and its failure, the demosaic choice, the
// gains handed to the recovery and the demosaic; the developer column test on small rectangles.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UAPFilter.h"
#include "UClarify.h"
#include "UDcbDemosaic.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UDevelopmentSequences.h"
#include "UInterpolateDecimateRotate.h"
#include "ULensInfo.h"
#include "URawColorCorrection.h"
#include "URawCrop.h"
#include "UTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

void SetKey(const char* name, double value = 1)
{
    std::string key = name;
    gDebugManager->SetKey(key, false, value);
}

// Sets developer debug values for one scope.
class CDebugValues {
public:
    CDebugValues() { std::copy_n(debugValue, kDebugValueCount, fSaved); }
    ~CDebugValues() { std::copy_n(fSaved, kDebugValueCount, debugValue); }

private:
    uint16_t fSaved[kDebugValueCount];
};

// Notes every stage it is asked to run, with what the sequence handed it.
class CRecordingStages : public CSingleShotStages {
public:
    void CorrectColumn(int32_t, int32_t, uint16_t*, int32_t, int32_t column, int32_t, int32_t mode) override
    {
        fColumns.push_back({column, mode});
        Note("Columns");
    }
    void BalanceGreenRows(sRawCrop&) override { Note("GreenRows"); }
    void CorrectSeam(sRawCrop&, CRawImageFile*) override { Note("Seam"); }
    bool ReduceNoise(sDevelopment&) override
    {
        Note("Noise");
        return fNoiseSucceeds;
    }
    void CorrectLensBayer(sDevelopment& development, bool tiltShift) override
    {
        Note(tiltShift ? "LensMapBayer" : "AberrationBayer");
        fBayerFlags = development.fLensFlags;
    }
    bool BalanceGreen(sRawCrop&, eGreenBalance treatment) override
    {
        fTreatment = treatment;
        Note("GGBalance");
        return true;
    }
    void StartRecovery(const double gains[3], sDevelopment&) override
    {
        std::copy_n(gains, 3, fRecoveryGains);
        Note("Recovery");
    }
    void FinishRecovery(uint16_t*, int32_t, int32_t) override { Note("Recover"); }
    int32_t Interpolate(const sInterpolateDecimateRotateArgs& args) override
    {
        fArgs = args;
        Note("Demosaic");
        return 0;
    }
    bool RunDcb(sDcbContext& context) override
    {
        fDcb = context;
        Note("DCB");
        return fRunDcb ? CSingleShotStages::RunDcb(context) : true;
    }
    bool RunCorrelat(const sCorrelatInputs& inputs) override
    {
        fCorrelat = inputs;
        Note(inputs.fShowMosaic ? "ShowMosaic" : "Correlat");
        return fRunCorrelat ? CSingleShotStages::RunCorrelat(inputs) : true;
    }
    void RemoveDust(sRawCrop&, uint16_t*, const CXRect&) override { Note("Dust"); }
    void FilterAdaptive(uint16_t*, int32_t, int32_t) override { Note("APFilter"); }
    void ApplyClarity(sDevelopment&) override { Note("Clarity"); }
    void CorrectLensRGB(sDevelopment& development, bool tiltShift) override
    {
        Note(tiltShift ? "LensMapRGB" : "LensRGB");
        fRGBFlags = development.fLensFlags;
    }

    void Note(const char* stage)
    {
        if (!fOrder.empty())
            fOrder += " ";
        fOrder += stage;
    }

    std::string fOrder;
    bool fNoiseSucceeds = true;
    std::vector<std::pair<int32_t, int32_t>> fColumns;
    eGreenBalance fTreatment = eGreenBalance::kNone;
    double fRecoveryGains[3] = {};
    sInterpolateDecimateRotateArgs fArgs;
    sDcbContext fDcb;   // the record as the DCB stage received it (its buffers not to be used)
    bool fRunDcb = false;
    sCorrelatInputs fCorrelat;
    bool fRunCorrelat = false;
    int32_t fBayerFlags = -1;
    int32_t fRGBFlags = -1;
};

// A lens with coefficients, with or without a tilt/shift adapter.
class CTestLens : public CLensInfo {
public:
    explicit CTestLens(bool tiltShift)
    {
        fHasCoefficients = true;
        fHasTiltShift = tiltShift;
    }
};

// A single-shot record of a small mosaic of CCD type 6.
struct sFixture {
    sFixture() : fMosaic(64 * 48, 1000), fOutput(size_t(60) * 44 * 3, 0), fCorrection(6, 1, 0, 5000, 1)
    {
        fCrop.fShotCount = 1;
        fCrop.fCCDType = 6;
        fCrop.fBuffer = fMosaic.data();
        fCrop.fWidth = 64;
        fCrop.fBufferComponents = 1;
        fCrop.fRawBufferRect = CXRect(100, 200, 164, 248);
        fCrop.fSensorRect = CXRect(102, 202, 162, 246);
        fCrop.fCropRect = CXRect(0, 0, 60, 44);
        fCrop.fOutputRect = fCrop.fCropRect;
        fCrop.fColorCorrection = &fCorrection;
        fCrop.fIsoGain = 1.0;
        fCrop.fSensitivityGain = 1.0;
        fCrop.fExposureGain = 1.0;
        fCrop.fDemosaicMethod = 1;
        fCrop.fNoiseBlur = true;
        fCrop.fGains[0] = 2.0;
        fCrop.fGains[1] = 1.0;
        fCrop.fGains[2] = 1.5;
        fDevelopment.fOutput = fOutput.data();
        fDevelopment.fCrop = &fCrop;
    }
    bool Develop()
    {
        fDevelopment.fTimeline = nullptr;
        return DevelopSingleShot(fDevelopment, fStages);
    }

    std::vector<uint16_t> fMosaic;
    std::vector<uint16_t> fOutput;
    CRawColorCorrection fCorrection;
    sRawCrop fCrop;
    sDevelopment fDevelopment;
    CRecordingStages fStages;
};

}   // namespace

TEST(DevelopmentSequences, SingleShotStagesRunInTheirOrder)
{
    CInstalledDebugManager<> manager;
    CDebugValues values;
    CTestLens plainLens(false), adapterLens(true);
    CClarifyMap clarifyMap(8, 8);
    const struct {
        const char* fWhat;
        int32_t fCCDType;
        uint8_t fRawFlags;
        bool fNoiseBlur;
        CLensInfo* fLens;
        int32_t fLensFlags;
        int32_t fRecovery;
        bool fAPFilter;
        bool fClarity;
        std::string fOrder;
        int32_t fRGBFlags;
    } cases[] = {
        {"plain record", 6, 0, true, nullptr, 0, 0, false, false, "Noise GGBalance Demosaic Dust", -1},
        {"no noise blur skips the noise stage", 6, 0, false, nullptr, 0, 0, false, false, "GGBalance Demosaic Dust",
         -1},
        {"green rows of type 6 with flag 0x10", 6, 0x10, true, nullptr, 0, 0, false, false,
         "GreenRows Noise GGBalance Demosaic Dust", -1},
        {"the flag on another type balances no rows", 4, 0x10, true, nullptr, 0, 0, false, false,
         "Noise GGBalance Demosaic Dust", -1},
        {"a stitched sensor corrects its seam", 9, 0, true, nullptr, 0, 0, false, false,
         "Seam Noise GGBalance Demosaic Dust", -1},
        {"everything", 9, 0, true, &plainLens, 7, 30, true, true,
         "Seam Noise AberrationBayer GGBalance Recovery Demosaic Dust Recover APFilter Clarity LensRGB", 6},
        {"flags 5: aberration on the mosaic, fall-off on RGB", 6, 0, true, &plainLens, 5, 0, false, false,
         "Noise AberrationBayer GGBalance Demosaic Dust LensRGB", 4},
        {"flags 1 behind an adapter: the mosaic only", 6, 0, true, &adapterLens, 1, 0, false, false,
         "Noise LensMapBayer GGBalance Demosaic Dust", -1},
        {"flags 2 behind an adapter: RGB only", 6, 0, true, &adapterLens, 2, 0, false, false,
         "Noise GGBalance Demosaic Dust LensMapRGB", 2},
        {"a sensor without lens tables corrects no lens", 2, 0, true, &plainLens, 7, 0, false, false,
         "Noise GGBalance Demosaic Dust", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::string key = "APFilter";
        if (c.fAPFilter)
            SetKey("APFilter");
        else
            gDebugManager->RemoveKey(key, false);
        sFixture fixture;
        fixture.fCrop.fCCDType = c.fCCDType;
        fixture.fCrop.fRawFlags = c.fRawFlags;
        fixture.fCrop.fNoiseBlur = c.fNoiseBlur;
        fixture.fCrop.fClarity = c.fClarity ? 20 : 0;
        fixture.fCrop.fClarifyMap = &clarifyMap;
        fixture.fDevelopment.fLensInfo = c.fLens;
        fixture.fDevelopment.fLensFlags = c.fLensFlags;
        fixture.fDevelopment.fRecoveryAmount = c.fRecovery;
        EXPECT_TRUE(fixture.Develop());
        EXPECT_EQ(fixture.fStages.fOrder, c.fOrder);
        EXPECT_EQ(fixture.fStages.fRGBFlags, c.fRGBFlags);
        EXPECT_TRUE(fixture.fDevelopment.fSuccess);
    }
    TakeLogEntries();
}

TEST(DevelopmentSequences, FailedNoiseStageEndsTheDevelopment)
{
    CInstalledDebugManager<> manager;
    sFixture fixture;
    fixture.fStages.fNoiseSucceeds = false;
    EXPECT_FALSE(fixture.Develop());
    EXPECT_EQ(fixture.fStages.fOrder, "Noise");
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Image Buffer allocation failure in CNoiseInterface!"));
}

TEST(DevelopmentSequences, DemosaicChoiceAndMoireLevel)
{
    CInstalledDebugManager<> manager;
    CDebugValues values;
    const struct {
        const char* fWhat;
        uint16_t fValue36;
        int32_t fRecordMethod;
        int32_t fRadius;
        std::vector<const char*> fKeys;
        int32_t fMethod;
        bool fDeveloped;
        int16_t fLevel;   // what the tiled interpolation is handed
    } cases[] = {
        {"the record's gradient interpolation", 1, 1, 3, {}, 1, true, 3},
        {"the record's correlation demosaic", 1, 2, 3, {}, 2, true, 3},
        {"method 255 interpolates unfiltered", 1, 255, 3, {}, 255, true, -1},
        {"value 36 set to 0 demosaics nothing", 0, 2, 3, {}, 0, false, 0},
        {"value 36 of 3 is DCB, not the record's", 3, 1, 3, {}, 3, true, 3},
        {"filtDeb with radius 1", 1, 1, 1, {"filtDeb"}, 3, true, 1},
        {"filtDeb with radius 2", 1, 1, 2, {"filtDeb"}, 2, true, 2},
        {"filtDeb with another radius keeps the method", 1, 1, 4, {"filtDeb"}, 1, true, 4},
        {"UseCDM", 1, 1, 0, {"UseCDM"}, 2, true, 0},
        {"UseCDM and UseDCB: DCB", 1, 1, 0, {"UseCDM", "UseDCB"}, 3, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        for (const char* name : {"filtDeb", "UseCDM", "UseDCB"}) {
            std::string key = name;
            gDebugManager->RemoveKey(key, false);
        }
        for (const char* name : c.fKeys)
            SetKey(name);
        debugValue[36] = c.fValue36;
        sFixture fixture;
        fixture.fCrop.fDemosaicMethod = c.fRecordMethod;
        fixture.fDevelopment.fColorNoiseRadius = c.fRadius;
        EXPECT_EQ(ChooseDemosaicMethod(fixture.fCrop, c.fRadius), c.fMethod);
        TakeLogEntries();
        EXPECT_TRUE(fixture.Develop());
        EXPECT_EQ(fixture.fDevelopment.fSuccess, c.fDeveloped);
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_FALSE(LogHas(log, "Warning!"));
        EXPECT_EQ(fixture.fStages.fOrder.find("DCB") != std::string::npos, c.fMethod == 3);
        EXPECT_EQ(fixture.fStages.fOrder.find("Correlat") != std::string::npos, c.fMethod == 2);
        if (c.fMethod == 2) {
            EXPECT_EQ(fixture.fStages.fOrder.find("Demosaic"), std::string::npos);
        } else if (c.fMethod == 3) {
            EXPECT_EQ(fixture.fStages.fDcb.fLevel, c.fLevel);
        } else if (c.fDeveloped) {
            EXPECT_EQ(fixture.fStages.fArgs.fLevel, c.fLevel);
        } else {
            EXPECT_EQ(fixture.fStages.fOrder.find("Demosaic"), std::string::npos);
            // The later stages still run.
            EXPECT_NE(fixture.fStages.fOrder.find("Dust"), std::string::npos);
        }
    }
    // A record that cannot be demosaiced converts no colour and fails.
    {
        for (const char* name : {"filtDeb", "UseCDM", "UseDCB"}) {
            std::string key = name;
            gDebugManager->RemoveKey(key, false);
        }
        debugValue[36] = 0;
        sFixture fixture;
        fixture.fCrop.fNoiseBlur = false;
        EXPECT_FALSE(RunDevelopment(fixture.fDevelopment, {DevelopSingleShot, DevelopMultiShot}));
        debugValue[36] = 1;
    }

    const struct {
        int32_t fRemoval;
        double fKey;   // < 0: no key
        int32_t fLevel;
    } levels[] = {{0, -1, 0}, {3, -1, 3}, {5, -1, 5}, {7, -1, 0}, {-1, -1, 0}, {7, 3, 3}, {1, 3, 3}, {0, 4.6, 5}};
    for (const auto& l : levels) {
        SCOPED_TRACE(testing::Message() << "moire removal " << l.fRemoval << " key " << l.fKey);
        std::string key = "MoireSupp";
        if (l.fKey >= 0)
            SetKey("MoireSupp", l.fKey);
        else
            gDebugManager->RemoveKey(key, false);
        sRawCrop crop;
        crop.fMoireRemoval = l.fRemoval;
        EXPECT_EQ(ChooseMoireLevel(crop), l.fLevel);
    }
    TakeLogEntries();
}

// The sequence's gain factor, exposure gain and clip level are the interpolation's exposure
// gain, exposure factor and noise divisor; its sensor and crop rectangles the rectangle to
// produce and the destination.
TEST(DevelopmentSequences, GainsReachRecoveryAndDemosaicByMeaning)
{
    CInstalledDebugManager<> manager;
    const struct {
        const char* fWhat;
        int32_t fRecovery;
        double fGains[3];
        double fExposure;
        double fRecoveryGains[3];
        double fDemosaicGains[3];
        double fExposureGain;
        double fExposureFactor;
        double fNoiseDivisor;
    } cases[] = {
        {"with recovery", 40, {2, 1, 1.5}, 1.2, {2, 1, 1.5}, {1, 0.5, 0.75}, 1, 1, 2 * 1.2 * 3},
        {"with recovery, a small exposure counts as 0.5",
         40,
         {2, 1, 1.5},
         0.25,
         {2, 1, 1.5},
         {1, 0.5, 0.75},
         1,
         1,
         2 * 0.5 * 3},
        {"with recovery, gains above 1 are divided by the smallest",
         40,
         {4, 2, 3},
         1,
         {2, 1, 1.5},
         {1, 0.5, 0.75},
         1,
         1,
         2 * 1 * 3},
        {"without recovery the record's gains", 0, {2, 1, 1.5}, 1.2, {0, 0, 0}, {2, 1, 1.5}, 3, 1.2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sFixture fixture;
        std::copy_n(c.fGains, 3, fixture.fCrop.fGains);
        fixture.fCrop.fExposureGain = c.fExposure;
        fixture.fCrop.fScalePercent = 50;
        fixture.fCrop.fBlackSD = 17;
        fixture.fCrop.fOrientation = 90;
        fixture.fDevelopment.fRecoveryAmount = c.fRecovery;
        fixture.fDevelopment.fEffectiveGain = 3;
        EXPECT_TRUE(fixture.Develop());
        const sInterpolateDecimateRotateArgs& a = fixture.fStages.fArgs;
        for (int32_t i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(fixture.fStages.fRecoveryGains[i], c.fRecoveryGains[i]) << i;
            EXPECT_DOUBLE_EQ(a.fGains[i], c.fDemosaicGains[i]) << i;
        }
        EXPECT_DOUBLE_EQ(a.fExposureGain, c.fExposureGain);
        EXPECT_DOUBLE_EQ(a.fExposureFactor, c.fExposureFactor);
        EXPECT_DOUBLE_EQ(a.fNoiseDivisor, c.fNoiseDivisor);
        EXPECT_EQ(a.fSource, fixture.fMosaic.data());
        EXPECT_EQ(a.fSourceRect, fixture.fCrop.fRawBufferRect);
        EXPECT_EQ(a.fCropRect, fixture.fCrop.fSensorRect);
        EXPECT_EQ(a.fDestination, fixture.fOutput.data());
        EXPECT_EQ(a.fDestinationRect, fixture.fCrop.fCropRect);
        EXPECT_EQ(a.fRotation, 90);
        EXPECT_EQ(a.fPixelStep, 3);
        EXPECT_EQ(a.fBlackSD, 17);
        EXPECT_DOUBLE_EQ(a.fScalePercent, 50);
    }
    // The clip level is never below 1.
    sFixture fixture;
    fixture.fDevelopment.fRecoveryAmount = 10;
    fixture.fDevelopment.fEffectiveGain = 0.1;
    std::fill_n(fixture.fCrop.fGains, 3, 1.0);
    EXPECT_TRUE(fixture.Develop());
    EXPECT_DOUBLE_EQ(fixture.fStages.fArgs.fNoiseDivisor, 1.0);
}

TEST(DevelopmentSequences, GreenBalanceTreatmentByDebugValue)
{
    CInstalledDebugManager<> manager;
    CDebugValues values;
    const struct {
        uint16_t fValue;
        bool fForce;
        eGreenBalance fTreatment;
    } cases[] = {{0, false, eGreenBalance::kBloom},         {76, false, eGreenBalance::kNone},
                 {77, false, eGreenBalance::kBloomOrLocal}, {78, false, eGreenBalance::kBuildMap},
                 {79, false, eGreenBalance::kReadMap},      {80, false, eGreenBalance::kBloom},
                 {76, true, eGreenBalance::kForceGlobal}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "value 40 = " << c.fValue << (c.fForce ? " forced" : ""));
        std::string key = "ForceGGBalance";
        if (c.fForce)
            SetKey("ForceGGBalance");
        else
            gDebugManager->RemoveKey(key, false);
        debugValue[40] = c.fValue;
        sFixture fixture;
        EXPECT_TRUE(fixture.Develop());
        EXPECT_EQ(fixture.fStages.fTreatment, c.fTreatment);
    }
    // The real treatments: none changes nothing; reading a map that does not exist fails the
    // development with the balance's line.
    debugValue[40] = 76;
    std::string key = "ForceGGBalance";
    gDebugManager->RemoveKey(key, false);
    {
        sFixture fixture;
        CSingleShotStages real;
        EXPECT_TRUE(real.BalanceGreen(fixture.fCrop, eGreenBalance::kNone));
        EXPECT_EQ(fixture.fMosaic, std::vector<uint16_t>(64 * 48, 1000));
    }
    struct CRealBalance : CRecordingStages {
        bool BalanceGreen(sRawCrop& crop, eGreenBalance treatment) override
        {
            return CSingleShotStages::BalanceGreen(crop, treatment);
        }
    };
    debugValue[40] = 79;
    sFixture fixture;
    CRealBalance stages;
    fixture.fDevelopment.fTimeline = nullptr;
    EXPECT_FALSE(DevelopSingleShot(fixture.fDevelopment, stages));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Image Buffer allocation failure in CGGbalance!"));
}

// The developer column test damages and repairs columns near the middle of the mosaic; on a
// rectangle too small for its pattern it writes only inside the rectangle.
TEST(DevelopmentSequences, ColumnTestStaysInsideSmallRectangles)
{
    CInstalledDebugManager<> manager;
    CDebugValues values;
    debugValue[8] = 1;
    for (const int32_t rows : {12, 30, 39, 90}) {
        SCOPED_TRACE(testing::Message() << rows << " rows");
        constexpr int32_t kWidth = 40, kGuard = 64;
        std::vector<uint16_t> memory(size_t(kWidth) * rows + 2 * kGuard, 7);
        sFixture fixture;
        fixture.fCrop.fBuffer = memory.data() + kGuard;
        fixture.fCrop.fWidth = kWidth;
        fixture.fCrop.fRawBufferRect = CXRect(0, 0, kWidth, rows);
        EXPECT_TRUE(fixture.Develop());
        EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + kGuard, [](uint16_t v) { return v == 7; }));
        EXPECT_TRUE(std::all_of(memory.end() - kGuard, memory.end(), [](uint16_t v) { return v == 7; }));
        // The pattern rows that exist carry it; the column repair runs only where its rows fit.
        EXPECT_EQ(fixture.fCrop.fBuffer[10 * kWidth + 20 - 12], 32000);
        EXPECT_EQ(fixture.fStages.fColumns.empty(), rows - 40 < 41);
        if (rows == 90) {
            EXPECT_EQ(fixture.fStages.fColumns.front(), std::make_pair(10, -10));
            EXPECT_EQ(fixture.fStages.fColumns.back(), std::make_pair(29, 10));
        }
    }
    TakeLogEntries();
}

namespace {

// The real adaptive filter and clarity stages over an output the demosaic fills with a seeded
// picture; every other stage does nothing.
class CPictureStages : public CSingleShotStages {
public:
    void CorrectSeam(sRawCrop&, CRawImageFile*) override {}
    bool ReduceNoise(sDevelopment&) override { return true; }
    bool BalanceGreen(sRawCrop&, eGreenBalance) override { return true; }
    void StartRecovery(const double*, sDevelopment&) override {}
    void FinishRecovery(uint16_t*, int32_t, int32_t) override {}
    int32_t Interpolate(const sInterpolateDecimateRotateArgs&) override
    {
        uint32_t state = 12345;
        for (size_t i = 0; i < fOutput->size(); ++i) {
            state = state * 1103515245u + 12345u;
            (*fOutput)[i] = uint16_t(8000 + (i / 3 % 60) * 500 + (state >> 16) % 3000);
        }
        return 0;
    }
    void RemoveDust(sRawCrop&, uint16_t*, const CXRect&) override {}
    void CorrectLensRGB(sDevelopment&, bool) override {}

    std::vector<uint16_t>* fOutput = nullptr;
};

std::vector<uint16_t> DevelopPicture(sFixture& fixture, CTimeline* timeline)
{
    CPictureStages stages;
    stages.fOutput = &fixture.fOutput;
    fixture.fDevelopment.fTimeline = timeline;
    EXPECT_TRUE(DevelopSingleShot(fixture.fDevelopment, stages));
    return fixture.fOutput;
}

}   // namespace

TEST(DevelopmentSequences, AdaptiveFilterAndClarityChangeTheOutputAsTheirOwnCalls)
{
    CInstalledDebugManager<> manager;
    std::string key = "APFilter";
    gDebugManager->RemoveKey(key, false);
    sFixture fixture;
    fixture.fCrop.fCropRect = CXRect(0, 44, 60, 88);   // the lower half of an image 88 high
    fixture.fDevelopment.fImageHeight = 88;
    const std::vector<uint16_t> plain = DevelopPicture(fixture, nullptr);

    SetKey("APFilter");
    CTimeline timeline;
    const std::vector<uint16_t> filtered = DevelopPicture(fixture, &timeline);
    std::vector<uint16_t> expected = plain;
    sAPFilter filter;
    ASSERT_TRUE(APFilterInit(filter, expected.data(), 60, 44));
    APFilterRun(filter);
    APFilterFree(filter);
    EXPECT_NE(filtered, plain);
    EXPECT_EQ(filtered, expected);
    EXPECT_NE(timeline.Report().find("APFilter"), std::string::npos);
    gDebugManager->RemoveKey(key, false);

    // A map of an image half the height: the development's tiles are twice as large.
    std::vector<uint16_t> small(size_t(60) * 44 * 3);
    for (size_t i = 0; i < small.size(); ++i)
        small[i] = uint16_t(2000 + (i * 7919) % 20000);
    std::unique_ptr<CClarifyMap> map(BuildClarifyMap(small.data(), 60, 44, Matrix3x1(1, 1, 1), 30, 40));
    ASSERT_NE(map, nullptr);
    fixture.fCrop.fClarifyMap = map.get();
    for (const auto& amounts : {std::pair{0, 30}, std::pair{25, 0}}) {
        fixture.fCrop.fShadowFill = amounts.first;
        fixture.fCrop.fClarity = amounts.second;
        CTimeline clarityTimeline;
        const std::vector<uint16_t> clear = DevelopPicture(fixture, &clarityTimeline);
        expected = plain;
        ApplyClarifyMap(expected.data(), fixture.fCrop.fCropRect, 88, map.get(), Matrix3x1(1, 1, 1));
        EXPECT_NE(clear, plain);
        EXPECT_EQ(clear, expected);
        EXPECT_NE(clarityTimeline.Report().find("Clarity"), std::string::npos);
    }

    // Both amounts 0, or no map: no clarity.
    fixture.fCrop.fShadowFill = fixture.fCrop.fClarity = 0;
    EXPECT_EQ(DevelopPicture(fixture, nullptr), plain);
    fixture.fCrop.fClarity = 30;
    fixture.fCrop.fClarifyMap = nullptr;
    CTimeline noMap;
    EXPECT_EQ(DevelopPicture(fixture, &noMap), plain);
    EXPECT_EQ(noMap.Report().find("Clarity"), std::string::npos);
    TakeLogEntries();
}

// Method 3 hands the DCB record the sequence's values by meaning, with and without highlight
// recovery; a real run writes every output pixel; an odd raw-buffer origin is refused.
TEST(DevelopmentSequences, DcbStageTakesTheSequenceValuesByMeaning)
{
    CInstalledDebugManager<> manager;
    CDebugValues values;
    SetKey("UseDCB");
    for (bool recovery : {false, true}) {
        SCOPED_TRACE(recovery ? "recovery" : "no recovery");
        sFixture fixture;
        fixture.fCrop.fSensorRect = CXRect(108, 216, 162, 246);
        fixture.fCrop.fOrientation = 90;
        fixture.fCrop.fBlackSD = 12;
        fixture.fCrop.fMoireRemoval = 4;
        fixture.fDevelopment.fColorNoiseRadius = 2;
        fixture.fDevelopment.fEffectiveGain = 1.3;
        fixture.fDevelopment.fRecoveryAmount = recovery ? 50 : 0;
        EXPECT_TRUE(fixture.Develop());
        EXPECT_TRUE(fixture.fDevelopment.fSuccess);
        const sDcbContext& dcb = fixture.fStages.fDcb;
        EXPECT_NE(fixture.fStages.fOrder.find("DCB"), std::string::npos) << fixture.fStages.fOrder;
        EXPECT_EQ(fixture.fStages.fOrder.find("Demosaic"), std::string::npos);
        EXPECT_EQ(dcb.fWidth, 64);
        EXPECT_EQ(dcb.fHeight, 48);
        EXPECT_EQ(dcb.fSource, fixture.fMosaic.data());
        EXPECT_EQ(dcb.fOutput, fixture.fOutput.data());
        EXPECT_EQ(dcb.fOutWidth, 60);
        EXPECT_EQ(dcb.fOutHeight, 44);
        EXPECT_EQ(dcb.fCropX, 8);
        EXPECT_EQ(dcb.fCropY, 16);
        EXPECT_EQ(dcb.fBlackSD, 12);
        EXPECT_EQ(dcb.fRotation, 90);
        EXPECT_EQ(dcb.fLevel, 2);
        EXPECT_EQ(dcb.fMoireLevel, 4);
        const double gain = recovery ? 1.0 : 1.3;
        EXPECT_DOUBLE_EQ(dcb.fEpsilon, 20 * std::sqrt(gain));
        // Gains (2, 1, 1.5) over the smallest; with recovery also over the largest.
        const double scale = recovery ? 0.5 : 1.0;
        EXPECT_DOUBLE_EQ(dcb.fGainRed, 2 * scale * gain);
        EXPECT_DOUBLE_EQ(dcb.fGainGreen, 1 * scale * gain);
        EXPECT_DOUBLE_EQ(dcb.fGainBlue, 1.5 * scale * gain);
    }
    {
        SCOPED_TRACE("value 36 of 3 takes the raw buffer's origin");
        debugValue[36] = 3;
        sFixture fixture;
        EXPECT_TRUE(fixture.Develop());
        EXPECT_EQ(fixture.fStages.fDcb.fCropX, 0);
        EXPECT_EQ(fixture.fStages.fDcb.fCropY, 0);
        debugValue[36] = 1;
    }
    {
        SCOPED_TRACE("a real run writes every pixel");
        sFixture fixture;
        std::fill(fixture.fOutput.begin(), fixture.fOutput.end(), uint16_t(0xBEEF));
        for (size_t i = 0; i < fixture.fMosaic.size(); ++i)
            fixture.fMosaic[i] = uint16_t(1000 + 37 * (i % 64) + 11 * (i / 64));
        fixture.fStages.fRunDcb = true;
        EXPECT_TRUE(fixture.Develop());
        EXPECT_TRUE(fixture.fDevelopment.fSuccess);
        EXPECT_EQ(std::count(fixture.fOutput.begin(), fixture.fOutput.end(), uint16_t(0xBEEF)), 0);
    }
    {
        SCOPED_TRACE("a failed allocation and an oversized mosaic fail the development");
        for (int32_t failAfter : {1, 3, 4}) {
            sFixture fixture;
            fixture.fStages.fRunDcb = true;
            DcbFailAllocationAfter(failAfter);
            fixture.Develop();
            DcbFailAllocationAfter(0);
            EXPECT_FALSE(fixture.fDevelopment.fSuccess) << failAfter;
            EXPECT_TRUE(LogHas(TakeLogEntries(), "allocation failure")) << failAfter;
        }
        sFixture fixture;
        fixture.fCrop.fRawBufferRect = CXRect(0, 0, 70000, 8);
        fixture.Develop();
        EXPECT_FALSE(fixture.fDevelopment.fSuccess);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "DCB demosaicing refused"));
    }
    {
        SCOPED_TRACE("odd origin");
        sFixture fixture;
        fixture.fCrop.fRawBufferRect = CXRect(101, 200, 165, 248);
        TakeLogEntries();
        fixture.Develop();
        EXPECT_FALSE(fixture.fDevelopment.fSuccess);
        EXPECT_EQ(fixture.fStages.fOrder.find("DCB"), std::string::npos);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "DCB demosaic refused"));
    }
    std::string key = "UseDCB";
    gDebugManager->RemoveKey(key, false);
}

TEST(DevelopmentSequences, CorrelationStageTakesTheSequenceValuesByMeaning)
{
    CInstalledDebugManager<> manager;
    CDebugValues values;
    SetKey("UseCDM");
    for (bool recovery : {false, true}) {
        SCOPED_TRACE(recovery ? "recovery" : "no recovery");
        sFixture fixture;
        fixture.fCrop.fSensorRect = CXRect(116, 224, 162, 246);
        fixture.fCrop.fOrientation = 90;
        fixture.fCrop.fBlackSD = 12;
        fixture.fCrop.fMoireRemoval = 3;
        fixture.fDevelopment.fEffectiveGain = 1.3;
        fixture.fDevelopment.fWhiteLevel = 50000;
        fixture.fCrop.fGains[1] = 0.8;   // gains (2, 0.8, 1.5): g is 0.8
        fixture.fDevelopment.fRecoveryAmount = recovery ? 50 : 0;
        EXPECT_TRUE(fixture.Develop());
        EXPECT_TRUE(fixture.fDevelopment.fSuccess);
        const sCorrelatInputs& in = fixture.fStages.fCorrelat;
        EXPECT_NE(fixture.fStages.fOrder.find("Correlat"), std::string::npos) << fixture.fStages.fOrder;
        EXPECT_EQ(in.fBayerWidth, 64);
        EXPECT_EQ(in.fBayerHeight, 48);
        EXPECT_EQ(in.fBayer, fixture.fMosaic.data());
        EXPECT_EQ(in.fRgb, fixture.fOutput.data());
        EXPECT_EQ(in.fRgbRect, CXRect(0, 0, 60, 44));
        EXPECT_EQ(in.fXOffset, 16);
        EXPECT_EQ(in.fYOffset, 24);
        EXPECT_EQ(in.fBlackSD, 12);
        EXPECT_EQ(in.fRotation, 90);
        EXPECT_EQ(in.fMoireLevel, 3);
        EXPECT_EQ(in.fHighlightLevel, 0);
        EXPECT_EQ(in.fClipLevel, 50000);
        EXPECT_FALSE(in.fShowMosaic);
        EXPECT_FALSE(in.fMoireSimd);
        EXPECT_EQ(in.fQueues, fixture.fDevelopment.fQueues);
        EXPECT_DOUBLE_EQ(in.fTotalGain, recovery ? 1.0 : 1.3 * 0.8);
        // Gains over the smallest; with recovery also over the largest.
        const double scale = recovery ? 0.8 / 2 : 1.0;
        EXPECT_DOUBLE_EQ(in.fGains[0], 2 / 0.8 * scale);
        EXPECT_DOUBLE_EQ(in.fGains[1], 1 * scale);
        EXPECT_DOUBLE_EQ(in.fGains[2], 1.5 / 0.8 * scale);
    }
    {
        SCOPED_TRACE("value 36 of 3, cdmIO, MoireSimd and MoireSupp");
        debugValue[36] = 3;
        SetKey("cdmIO");
        SetKey("MoireSimd");
        SetKey("MoireSupp", 3);
        sFixture fixture;
        fixture.fCrop.fOrientation = 270;
        fixture.fCrop.fMoireRemoval = 1;
        EXPECT_TRUE(fixture.Develop());
        const sCorrelatInputs& in = fixture.fStages.fCorrelat;
        EXPECT_NE(fixture.fStages.fOrder.find("ShowMosaic"), std::string::npos) << fixture.fStages.fOrder;
        EXPECT_TRUE(in.fShowMosaic);
        EXPECT_EQ(in.fXOffset, 0);
        EXPECT_EQ(in.fYOffset, 0);
        EXPECT_EQ(in.fRotation, 0);
        EXPECT_TRUE(in.fMoireSimd);
        EXPECT_EQ(in.fMoireLevel, 3);
        for (const char* name : {"cdmIO", "MoireSimd", "MoireSupp"}) {
            std::string key = name;
            gDebugManager->RemoveKey(key, false);
        }
        debugValue[36] = 1;
    }
    {
        SCOPED_TRACE("real runs write every pixel at each rotation");
        for (int32_t rotation : {0, 90, 180, 270}) {
            sFixture fixture;
            fixture.fCrop.fOrientation = rotation;
            fixture.fCrop.fMoireRemoval = 3;
            if (rotation % 180 != 0)
                fixture.fCrop.fCropRect = CXRect(0, 0, 44, 60);
            std::fill(fixture.fOutput.begin(), fixture.fOutput.end(), uint16_t(0xBEEF));
            for (size_t i = 0; i < fixture.fMosaic.size(); ++i)
                fixture.fMosaic[i] = uint16_t(1000 + 37 * (i % 64) + 11 * (i / 64) + (i % 7) * 50);
            fixture.fStages.fRunCorrelat = true;
            EXPECT_TRUE(fixture.Develop());
            EXPECT_TRUE(fixture.fDevelopment.fSuccess) << rotation;
            EXPECT_EQ(std::count(fixture.fOutput.begin(), fixture.fOutput.end(), uint16_t(0xBEEF)), 0) << rotation;
        }
        // A grey card under gains (2, 1, 1.5) comes out grey everywhere.
        sFixture fixture;
        fixture.fCrop.fMoireRemoval = 3;
        for (int32_t y = 0; y < 48; ++y)
            for (int32_t x = 0; x < 64; ++x)
                fixture.fMosaic[size_t(y) * 64 + x] = uint16_t((y & 1) + (x & 1) == 0 ? 600 : (y & 1) + (x & 1) == 1 ? 1200 : 800);
        fixture.fStages.fRunCorrelat = true;
        EXPECT_TRUE(fixture.Develop());
        for (size_t i = 0; i < fixture.fOutput.size(); i += 3) {
            ASSERT_EQ(fixture.fOutput[i + 1], 1200) << i / 3;
            ASSERT_EQ(fixture.fOutput[i], 1200) << i / 3;
            ASSERT_EQ(fixture.fOutput[i + 2], 1200) << i / 3;
        }
    }
    {
        SCOPED_TRACE("odd origin");
        sFixture fixture;
        fixture.fCrop.fRawBufferRect = CXRect(100, 201, 164, 249);
        TakeLogEntries();
        fixture.Develop();
        EXPECT_FALSE(fixture.fDevelopment.fSuccess);
        EXPECT_EQ(fixture.fStages.fOrder.find("Correlat"), std::string::npos);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "correlation demosaic refused"));
    }
    std::string key = "UseCDM";
    gDebugManager->RemoveKey(key, false);
}
