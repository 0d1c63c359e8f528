// The per-sensor decisions of the noise-reduction driver, one table per decision over the CCD
// types: 0 (undefined), ordinary 1-5, 7 and 10, and the types with rules of their own.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UBayerNoiseReduction.h"
#include "UNoiseInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {
// Wraps the manager's call so that a literal can be passed: the by-value name is an lvalue inside.
// The unnamed namespace keeps it apart from the helper of the same name in the other test file.
void SetKey(CDebugManager& manager, std::string name, double value = 1)
{
    manager.SetKey(name, false, value);
}

// Counterpart of SetKey(). Tests call it between steps, since a key left set would go on deciding
// the following checks.
void RemoveKey(CDebugManager& manager, std::string name)
{
    manager.RemoveKey(name, false);
}

// A driver whose long-exposure limit follows the CCD type, as the driver's own is set.
struct sDriver {
    // Fills in the state that the non-static decisions may read besides their arguments. A fresh
    // driver per table row keeps this state in step with the row's type.
    explicit sDriver(int32_t type, bool flag33 = false, double totalGain = 1)
    {
        fNr.fCCDType = type;
        // The limit depends on the flag as well as the type: type 12 gets 130 without it and 499
        // with it.
        fNr.fLongExposureLimit = CNoiseInterface::GetLongExposureLimit(type, flag33);
        // UseBayer2Pass() has no gain parameter, so the tests of that decision pass their gain in
        // here.
        fNr.fTotalGain = totalGain;
    }
    CNoiseInterface fNr;
};
}   // namespace

TEST(NoiseTuning, GainsAndTimes)
{
    CInstalledDebugManager<> debug;
    // The second factor counts only when the flag is true: 2 x 1.5 = 3, otherwise 2.
    EXPECT_EQ(CNoiseInterface::GetGradationGain(true, 2, 1.5), 3);
    EXPECT_EQ(CNoiseInterface::GetGradationGain(false, 2, 1.5), 2);
    EXPECT_EQ(CNoiseInterface::GetExposureGain(2, 4), 8);
    // A factor of 0.01 leaves the gain at 2 instead of lowering it to 0.02.
    EXPECT_EQ(CNoiseInterface::GetExposureGain(2, 0.01), 2);

    // An integration time from 1 up to the maximum is taken as it is. Otherwise the exposure time
    // plus 125 steps in, so 0.5 with exposure 100 gives 225, or 1000 if there is no exposure time
    // either. The result stops at 1e6, as 2e6 + 125 shows.
    const struct { double fIntegration, fExposure, fTime; } times[] = {
        {0, 0, 1000}, {0, 2000, 2125}, {500, 9, 500}, {1, 0, 1}, {0.5, 100, 225}, {2e6, 2e6, 1e6}, {2e6, 0, 1000},
    };
    for (const auto& t : times) {
        SCOPED_TRACE(testing::Message() << t.fIntegration << " " << t.fExposure);
        EXPECT_EQ(CNoiseInterface::GetReliableIntegrationTime(t.fIntegration, t.fExposure), t.fTime);
    }
    // Set just before the call whose message is checked; the entries of the table loop are dropped
    // first.
    SetKey(debug.fManager, "LogNr");
    TakeLogEntries();
    CNoiseInterface::GetReliableIntegrationTime(0, 2000);
    EXPECT_TRUE(LogHas(TakeLogEntries(),
                       "CNoiseInterface: exposureTime=2000Ms IntegrationTime unreliable(=0Ms) using fallback value=2125Ms"));

    // Types 12 and 14 have a short limit that the flag raises from 130 to 499. Type 15 keeps 3999
    // even with the flag.
    const struct { int32_t fType; bool fFlag; double fLimit; } limits[] = {
        {0, false, 3999}, {3, false, 3999}, {6, false, 3999}, {11, false, 3999}, {12, false, 130},
        {12, true, 499},  {14, false, 130}, {14, true, 499},  {15, true, 3999},  {16, false, 3999},
    };
    for (const auto& l : limits) {
        SCOPED_TRACE(l.fType);
        EXPECT_EQ(CNoiseInterface::GetLongExposureLimit(l.fType, l.fFlag), l.fLimit);
        // The limit itself still counts as short, so the comparison must stay strict.
        EXPECT_FALSE(CNoiseInterface::IsLongExposure(l.fType, l.fFlag, l.fLimit));
        EXPECT_TRUE(CNoiseInterface::IsLongExposure(l.fType, l.fFlag, l.fLimit + 1));
    }
    // 200 ms lies between the limits 130 and 499, so the flag alone decides.
    EXPECT_TRUE(CNoiseInterface::IsLongExposure(12, false, 200));
    EXPECT_FALSE(CNoiseInterface::IsLongExposure(12, true, 200));
}

TEST(NoiseTuning, CorrectedBlackStandardDeviation)
{
    CInstalledDebugManager<> debug;
    // The result is the measured SD raised to a lower bound that depends on the sensor. Type 3
    // lifts 10 to 18. Type 14 with the flag lifts 12 to 10 + ln 800 = 16.7. For type 15 the bound
    // scales with analog gain over gain: 5 x 1 / 2 = 2.5 leaves an SD of 5 alone but lifts 2, and
    // 5 x 3 / 2 gives 7.5.
    const struct { int32_t fType; bool fFlag; double fSD, fTime, fGain, fAnalog, fResult; } cases[] = {
        {3, false, 10, 100, 1, 1, 18},                            // below the bound of 18
        {0, false, 50, 100, 1, 1, 50},
        {7, false, 1500, 2100, 1, 1, 18 + std::sqrt(200.0)},      // large SDs end near the bound
        {10, false, 1500, 1000, 1, 1, 18},
        {12, false, 50, 400, 1, 1, 50},
        {14, true, 12, 400, 1, 1, 10 + std::log(800.0)},
        {12, false, 5, 400, 1, 1, 10},
        {15, false, 5, 256, 2, 1, 5},                             // bound (4 + 1) x 1 / 2
        {15, false, 2, 256, 2, 1, 2.5},
        {15, false, 2, 256, 2, 3, 7.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fType << " " << c.fSD << " " << c.fTime);
        EXPECT_DOUBLE_EQ(CNoiseInterface::GetCorrectedBlackStandardDeviation(c.fType, c.fFlag, c.fSD, c.fTime, c.fGain,
                                                                             c.fAnalog),
                         c.fResult);
    }
    // A gain of 0 no longer divides: it is taken as 1, with a warning.
    TakeLogEntries();
    // With the gain taken as 1 the bound is 5 x 1 / 1 = 5, which lifts the SD of 2.
    EXPECT_EQ(CNoiseInterface::GetCorrectedBlackStandardDeviation(15, false, 2, 256, 0, 1), 5);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning!"));

    // The value is cut to 7 and multiplied by the analog gain: 7 x 2 = 14 replaces the usual bound
    // and lifts the SD of 10.
    SetKey(debug.fManager, "blackLow", 7.9);
    EXPECT_EQ(CNoiseInterface::GetCorrectedBlackStandardDeviation(3, false, 10, 100, 1, 2), 14);
    // The bias multiplies the SD: 10 x 2 = 20, well above the bound of 7, since blackLow is still
    // set.
    SetKey(debug.fManager, "sensorBsdBias", 2);
    EXPECT_EQ(CNoiseInterface::GetCorrectedBlackStandardDeviation(3, false, 10, 100, 1, 1), 20);
    // All three keys are active now. The bound would be 7 x 4 = 28, but it is ignored and merely
    // logged, leaving 1 x 2 = 2.
    SetKey(debug.fManager, "NoblackLowTest");
    TakeLogEntries();
    EXPECT_EQ(CNoiseInterface::GetCorrectedBlackStandardDeviation(3, false, 1, 100, 1, 4), 2);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "GetCorrectedBlackStandardDeviation() ignoring blackLowOk=28 - orgBSD=1 BSD=2"));
}

TEST(NoiseTuning, MinimalBlackStandardDeviation)
{
    CInstalledDebugManager<> debug;
    // The estimate grows with the integration time. Types 1, 5, 7 and 10 use 20 + t / 160, so 1600
    // ms gives 30 and a time of 0 leaves the base of 20 for type 3. Type 6 also grows with the
    // number of shots. Types 0 and 16 get the ordinary estimate but leave a log entry.
    const struct { double fTime, fAnalog; int32_t fType, fShots; double fEstimate; const char* fLog; } cases[] = {
        {900, 1, 6, 1, 36, nullptr},  {900, 1, 6, 3, 40, nullptr},   {900, 1, 6, 5, 42, nullptr},
        {640, 1, 8, 1, 21, nullptr},  {640, 1, 9, 1, 21, nullptr},   {800, 1, 11, 1, 30, nullptr},
        {800, 1, 12, 1, 30, nullptr}, {800, 1, 13, 1, 30, nullptr},  {800, 1, 14, 1, 30, nullptr},
        {800, 2, 15, 1, 13.2, nullptr},
        {800, 0.5, 15, 1, 11.6, "CNoiseInterface::GetMinimalBSdEstimate() analogGain=0.5"},
        {1600, 1, 1, 1, 30, nullptr}, {1600, 1, 5, 1, 30, nullptr},  {1600, 1, 7, 1, 30, nullptr},
        {1600, 1, 10, 1, 30, nullptr},
        {1600, 1, 0, 1, 30, "CNoiseInterface::GetMinimalBSdEstimate() UndefinedCCDType"},
        {1600, 1, 16, 1, 30, "CNoiseInterface::GetMinimalBSdEstimate() unknown ccd type 16"},
        {0, 1, 3, 1, 20, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fType << " " << c.fShots << " " << c.fTime);
        TakeLogEntries();
        EXPECT_DOUBLE_EQ(CNoiseInterface::GetMinimalBSdEstimate(c.fTime, c.fAnalog, c.fType, c.fShots), c.fEstimate);
        // Rows without a text make no claim about the log.
        if (c.fLog) {
            EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLog));
        }
    }
    // The factor raises the type 15 estimate for the same inputs from 13.2 in the table to 14.
    SetKey(debug.fManager, "NrminSdOfsFact", 2);
    EXPECT_DOUBLE_EQ(CNoiseInterface::GetMinimalBSdEstimate(800, 2, 15, 1), 14);
}

TEST(NoiseTuning, CheckBlackStandardDeviation)
{
    CInstalledDebugManager<> debug;
    const std::vector<double> low = {0.5, 0.4}, two = {150, 250}, three = {300};
    // The fallback estimate for an ordinary sensor at 3999 ms, about 44.99.
    const double minimal3999 = 20 + 3999 / 160.0;
    // The mean of the values is used if it is plausible, otherwise the minimal estimate. A mean of
    // 0.45 is too low. The upper limit moves with time: 200 is refused at 3999 ms but accepted at
    // 4000, and 300 is refused at 8000 ms but accepted at 8001.
    const struct { const std::vector<double>* fValues; int32_t fType, fShots; double fTime, fResult; } cases[] = {
        {nullptr, 3, 1, 3999, minimal3999},
        {&low, 3, 1, 3999, minimal3999},
        {&two, 3, 1, 3999, minimal3999},      // mean 200 above 128
        {&two, 3, 1, 4000, 200},              // ... not above 256
        {&three, 3, 1, 8000, 20 + 8000 / 160.0},
        {&three, 3, 1, 8001, 300},
        {nullptr, 6, 3, 900, 40},             // 30 + t / 90
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fType << " " << c.fTime);
        // A missing list is passed as null with a count of 0, the way a caller without
        // measurements would do it.
        const double* values = c.fValues ? c.fValues->data() : nullptr;
        const int32_t count = c.fValues ? int32_t(c.fValues->size()) : 0;
        EXPECT_DOUBLE_EQ(CNoiseInterface::CheckBlackStandardDeviation(values, count, c.fType, c.fShots, false, 0,
                                                                      c.fTime, 1),
                         c.fResult);
    }
    TakeLogEntries();
    // Time 0 is replaced by the exposure time plus 125, here 135 ms, so the faked value is 20 +
    // 135 / 160 = 20.8438.
    CNoiseInterface::CheckBlackStandardDeviation(nullptr, 0, 3, 1, true, 10, 0, 1);
    CNoiseInterface::CheckBlackStandardDeviation(two.data(), 2, 3, 1, true, 10, 5000, 1);
    // 3000 ms still falls under the limit of 128, so a mean of 300 is reported as too high.
    CNoiseInterface::CheckBlackStandardDeviation(three.data(), 1, 3, 2, true, 10, 3000, 1);
    // The three calls log first and the entries are taken once into a variable, because all three
    // texts are looked up in the same set.
    const auto log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "Warning! BlackStandardDeviation ZERO! ccd=3 exposureTime=10 integrationTimeMs=0, nShots=1 "
                            "faking BSD to 20.8438"));
    EXPECT_TRUE(LogHas(log, "Warning! BlackSD=300 ccd=3 exposureTime=10 integrationTimeMs=3000, nShots=2 blackSDmax=128"));
    EXPECT_TRUE(LogHas(log, "BlackSD=200 OK (ccd=3 exposureTime=10 integrationTimeMs=5000, nShots=1)"));
}

TEST(NoiseTuning, OldMinMaxStage)
{
    CInstalledDebugManager<> debug;
    // The rows sit in pairs around the switching points. Type 6 needs bias 6, since 5 fails with
    // the same readings. Type 8 switches between 7000 and 7001 ms. Type 9 at gain 1.5 needs an SD
    // above 40. Types 0, 3, 7, 10, 12, 14, 15 and 16 refuse at bias 9 even with extreme readings.
    const struct { int32_t fBias, fType; double fTime, fGain, fSD; bool fUse; } cases[] = {
        {10, 3, 100, 1, 1, true},      {0, 8, 1e6, 100, 1000, false}, {-3, 11, 1e6, 100, 1000, false},
        {6, 6, 5000, 8, 90, true},     {5, 6, 5000, 8, 90, false},
        {1, 8, 7001, 2, 41, true},     {1, 8, 7000, 2, 41, false},    {5, 8, 1000, 20, 4, true},
        {6, 9, 5000, 2, 41, true},     {5, 9, 5000, 2, 41, false},    {6, 9, 5000, 1.5, 60, true},
        {6, 9, 5000, 1.5, 40, false},
        {1, 11, 5000, 8, 41, true},    {1, 13, 3000, 8, 50, true},    {1, 11, 3000, 4, 50, false},
        {9, 0, 1e5, 30, 500, false},   {9, 3, 1e5, 30, 500, false},   {9, 7, 1e5, 30, 500, false},
        {9, 10, 1e5, 30, 500, false},  {9, 12, 1e5, 30, 500, false},  {9, 14, 1e5, 30, 500, false},
        {9, 15, 1e5, 30, 500, false},  {9, 16, 1e5, 30, 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fBias << " " << c.fType << " " << c.fTime);
        EXPECT_EQ(sDriver(c.fType).fNr.UseOldMinMaxNr(c.fBias, c.fType, c.fTime, c.fGain, c.fSD), c.fUse);
    }
    // A bias of 10 runs the old min-max stage for every sensor.
    for (int32_t type = 0; type <= 20; ++type)
        EXPECT_TRUE(sDriver(type).fNr.UseOldMinMaxNr(10, type, 1, 1, 1)) << type;

    sDriver driver(3);
    // The order of these steps shows the ranking: noNr beats a bias of 10, and oldMinMaxNr beats
    // noNr while both are set.
    SetKey(debug.fManager, "noNr");
    EXPECT_FALSE(driver.fNr.UseOldMinMaxNr(10, 3, 100, 1, 1));
    SetKey(debug.fManager, "oldMinMaxNr");
    EXPECT_TRUE(driver.fNr.UseOldMinMaxNr(0, 3, 100, 1, 1));
    // Both keys must be gone before the next check, which pits noOldMinMaxNr alone against the
    // bias of 10.
    RemoveKey(debug.fManager, "oldMinMaxNr");
    RemoveKey(debug.fManager, "noNr");
    SetKey(debug.fManager, "noOldMinMaxNr");
    EXPECT_FALSE(driver.fNr.UseOldMinMaxNr(10, 3, 100, 1, 1));
}

TEST(NoiseTuning, SecondAndThirdHotPixelPass)
{
    CInstalledDebugManager<> debug;
    // A bias of 9 asks for the second pass whatever the sensor.
    for (int32_t type = 0; type <= 20; ++type)
        EXPECT_TRUE(sDriver(type).fNr.Use2PassHotNr(9, type, 1, 1, 1, 1)) << type;

    // Type 6 needs a bias of at least 1, and types 7 to 10 refuse even at 8. Type 11 with gain 8
    // and SD 101 switches between 3000 and 5000 ms. Type 12 accepts gain 7 at 300 ms but not at
    // 100. Type 15 also looks at the analog gain: 10 x 4 is enough at 100 ms, 2 x 2 is not.
    const struct { int32_t fBias, fType; double fTime, fGain, fAnalog, fSD; bool fUse; } second[] = {
        {0, 3, 1e6, 100, 10, 1000, false},  {0, 16, 1e6, 100, 10, 1000, false}, {0, 0, 1e6, 100, 10, 1000, false},
        {1, 6, 5000, 8, 1, 101, true},      {0, 6, 5000, 8, 1, 101, false},
        {8, 7, 1e6, 100, 1, 1000, false},   {8, 8, 1e6, 100, 1, 1000, false},   {8, 9, 1e6, 100, 1, 1000, false},
        {8, 10, 1e6, 100, 1, 1000, false},
        {0, 11, 5000, 8, 1, 101, true},     {0, 11, 3000, 8, 1, 101, false},    {0, 13, 50000, 2, 1, 400, true},
        {0, 13, 5000, 4, 1, 300, false},
        {0, 12, 100, 16, 1, 10, true},      {0, 14, 200, 8, 1, 10, true},       {0, 12, 300, 7, 1, 10, true},
        {0, 12, 100, 7, 1, 10, false},
        {0, 15, 1000, 10, 4, 10, true},     {0, 15, 100, 10, 4, 10, true},      {0, 15, 5000, 1, 6, 10, true},
        {0, 15, 100, 2, 2, 10, false},
    };
    for (const auto& c : second) {
        SCOPED_TRACE(testing::Message() << c.fBias << " " << c.fType << " " << c.fTime);
        EXPECT_EQ(sDriver(c.fType).fNr.Use2PassHotNr(c.fBias, c.fType, c.fTime, c.fGain, c.fAnalog, c.fSD), c.fUse);
    }

    // Types 12 and 14 are the ones that get a third pass without a key: at 5000 ms gain 8 is
    // enough and 6 is not. The remaining types refuse even at bias 10 with large readings.
    const struct { int32_t fBias, fType; double fTime, fGain, fSD; bool fUse; } third[] = {
        {0, 12, 1000, 16, 0, true},  {10, 14, 1000, 11, 0, true}, {0, 12, 5000, 8, 0, true},
        {0, 12, 5000, 6, 0, false},  {0, 11, 9000, 7, 300, false},   // 11 and 13 only with "65Vfix"
        {10, 0, 1e5, 100, 1000, false}, {10, 3, 1e5, 100, 1000, false}, {10, 6, 1e5, 100, 1000, false},
        {10, 8, 1e5, 100, 1000, false}, {10, 9, 1e5, 100, 1000, false}, {10, 15, 1e5, 100, 1000, false},
        {10, 16, 1e5, 100, 1000, false},
    };
    for (const auto& c : third) {
        SCOPED_TRACE(testing::Message() << c.fBias << " " << c.fType << " " << c.fTime);
        EXPECT_EQ(CNoiseInterface::Use3PassHotNr(c.fBias, c.fType, c.fTime, c.fGain, c.fSD), c.fUse);
    }

    // The extra rules of sensors 11 and 13.
    SetKey(debug.fManager, "65Vfix");
    EXPECT_TRUE(CNoiseInterface::Use3PassHotNr(0, 13, 9000, 7, 300));
    EXPECT_FALSE(CNoiseInterface::Use3PassHotNr(0, 13, 8000, 7, 300));
    // Time and gain are equal in both calls, so the SD alone tips the decision: 4 x 210 = 840 is
    // enough, 4 x 129 = 516 is not.
    EXPECT_TRUE(sDriver(11).fNr.Use2PassHotNr(0, 11, 5000, 4, 1, 210));    // g x s 840
    EXPECT_FALSE(sDriver(11).fNr.Use2PassHotNr(0, 11, 5000, 4, 1, 129));   // 516, t x g 20000
    RemoveKey(debug.fManager, "65Vfix");

    // Key precedence.
    sDriver driver(3);
    // Ranking of the keys: Use2PassHotNr turns the pass on for a sensor that would not get it, and
    // noNr then beats both this key and a bias of 9.
    SetKey(debug.fManager, "Use2PassHotNr");
    EXPECT_TRUE(driver.fNr.Use2PassHotNr(0, 3, 1, 1, 1, 1));
    SetKey(debug.fManager, "noNr");
    EXPECT_FALSE(driver.fNr.Use2PassHotNr(9, 3, 1, 1, 1, 1));
    EXPECT_FALSE(CNoiseInterface::Use3PassHotNr(10, 12, 1e5, 100, 1));
    RemoveKey(debug.fManager, "noNr");
    RemoveKey(debug.fManager, "Use2PassHotNr");
    // Blocks the second pass and the third as well, against biases of 9 and 10.
    SetKey(debug.fManager, "No2PassHotNr");
    EXPECT_FALSE(driver.fNr.Use2PassHotNr(9, 3, 1, 1, 1, 1));
    EXPECT_FALSE(CNoiseInterface::Use3PassHotNr(10, 12, 1e5, 100, 1));
    // Wins although No2PassHotNr is still set. It also brings the second pass back, since a third
    // pass needs the second.
    SetKey(debug.fManager, "Use3PassHotNr");
    EXPECT_TRUE(driver.fNr.Use2PassHotNr(0, 3, 1, 1, 1, 1));
    EXPECT_TRUE(CNoiseInterface::Use3PassHotNr(0, 3, 1, 1, 1));
}

TEST(NoiseTuning, FixMode)
{
    CInstalledDebugManager<> debug;
    // The default switches from 0 to 2 between 49 and 50.
    EXPECT_EQ(CNoiseInterface::GetNrFixMode(49), 0);
    EXPECT_EQ(CNoiseInterface::GetNrFixMode(50), 2);
    // The key's value is cut to an integer, so 1.9 acts as 1. Values 0 and 2 come out swapped,
    // while 1, 7 and -1 pass through unchanged.
    const struct { double fKey; int32_t fMode; } keys[] = {{0, 2}, {1, 1}, {1.9, 1}, {2, 0}, {7, 7}, {-1, -1}};
    for (const auto& k : keys) {
        SetKey(debug.fManager, "Ostra5DNrFix", k.fKey);
        EXPECT_EQ(CNoiseInterface::GetNrFixMode(60), k.fMode) << k.fKey;
        // Below 50 the mode stays 0 whatever the key says.
        EXPECT_EQ(CNoiseInterface::GetNrFixMode(10), 0);
    }
}

TEST(NoiseTuning, TwinClustersAndCrossColour)
{
    CInstalledDebugManager<> debug;
    // The two decisions share their inputs but not their rules, so each row expects both. Type 8
    // at 100 ms with gain 16 wants twin detection alone, and at 4500 ms with gain 1 the other
    // alone. For type 11 an SD of 400 holds twin detection back at 4000 ms but not at 13000. Types
    // 12 and 14 depend on the flag: 3000 ms gives both with it and neither without.
    const struct { int32_t fType; bool fFlag; double fTime, fIso, fSD; bool fTwin, fNoCross; } cases[] = {
        {8, false, 5000, 5, 1, true, true},       {9, false, 100, 5, 1, false, false},
        {8, false, 100, 16, 1, true, false},      {8, false, 4500, 1, 1, false, true},
        {9, false, 1000, 2.9, 1, false, false},
        {11, false, 4000, 1, 1, false, true},     {13, false, 40000, 1, 1, true, true},
        {11, false, 4000, 1, 400, false, true},   {11, false, 13000, 1, 400, true, true},
        {13, false, 1000, 1.9, 1, false, false},
        {12, true, 1000, 4, 1, false, false},      {12, true, 3000, 4, 1, true, true},
        {12, false, 3000, 4, 1, false, false},    {12, false, 200, 4, 30, false, true},
        {14, false, 100, 4, 30, false, false},    {14, true, 1000, 3, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fType << " " << c.fFlag << " " << c.fTime << " " << c.fIso);
        EXPECT_EQ(CNoiseInterface::GetDetectTwinClusters(c.fType, c.fFlag, c.fTime, c.fIso, c.fSD), c.fTwin);
        EXPECT_EQ(CNoiseInterface::GetNoCrossColorEstimation(c.fType, c.fFlag, c.fTime, c.fIso, c.fSD), c.fNoCross);
    }
    // Every other sensor: the hot-pixel gain flags or a long exposure.
    for (int32_t type : {0, 1, 5, 6, 7, 10, 15, 16}) {
        SCOPED_TRACE(type);
        // Both static functions have the same signature, so one loop over their pointers applies
        // the same four checks to each.
        for (auto f : {&CNoiseInterface::GetDetectTwinClusters, &CNoiseInterface::GetNoCrossColorEstimation}) {
            // 5000 ms is over the limit of 3999. At 100 ms the gain has to decide: 2 with an SD of
            // 250, or 16 on its own, is enough, but 1 with an SD of 1 is not.
            EXPECT_TRUE(f(type, false, 5000, 1, 1));
            EXPECT_FALSE(f(type, false, 100, 1, 1));
            EXPECT_TRUE(f(type, false, 100, 2, 250));
            EXPECT_TRUE(f(type, false, 100, 16, 1));
        }
    }
    SetKey(debug.fManager, "LogNr");
    TakeLogEntries();
    EXPECT_TRUE(CNoiseInterface::GetDetectTwinClusters(11, false, 13000, 1, 400));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "GetDetectTwinClusters:K5040Fix blackSD=400 integrationTime=13000Ms isoGain=1"));

    // Both keys lead to false, the second because the function reports that the estimation is to
    // be left out. Without them 5000 ms would give true, as in the loop above.
    SetKey(debug.fManager, "forceNoDetectTwin");
    SetKey(debug.fManager, "forceCrossColorEstimation");
    EXPECT_FALSE(CNoiseInterface::GetDetectTwinClusters(3, false, 5000, 1, 1));
    EXPECT_FALSE(CNoiseInterface::GetNoCrossColorEstimation(3, false, 5000, 1, 1));
    // The opposite keys win although the first pair is still set. At 1 ms with gain 1 and SD 1
    // nothing else would give true.
    SetKey(debug.fManager, "forceDetectTwin");
    SetKey(debug.fManager, "forceNoCrossColorEstimation");
    EXPECT_TRUE(CNoiseInterface::GetDetectTwinClusters(3, false, 1, 1, 1));
    EXPECT_TRUE(CNoiseInterface::GetNoCrossColorEstimation(3, false, 1, 1, 1));
}

TEST(NoiseTuning, StrengthAndFactors)
{
    // Long exposures get more strength: type 3 goes from 0.5 at 100 ms to 1 at 5000 ms. For type
    // 12, 260 ms is twice the limit without the flag but below the limit of 499 with it, so the
    // strength drops from 0.4 to 0.1.
    const struct { bool fFlag; int32_t fType; double fGain, fSD, fTime, fStrength; } strengths[] = {
        {false, 3, 2, 100, 100, 0.5},  {false, 3, 2, 100, 5000, 1},        {false, 3, 16, 10, 100, 0.4 * 200 / 3999},
        {false, 12, 1, 40, 260, 0.4},  {true, 12, 1, 40, 260, 0.1},
    };
    for (const auto& s : strengths) {
        SCOPED_TRACE(testing::Message() << s.fType << " " << s.fTime);
        EXPECT_DOUBLE_EQ(CNoiseInterface::GetHotPixelStrength(s.fFlag, s.fType, s.fGain, s.fSD, s.fTime), s.fStrength);
    }
    // The factor is 4 - sqrt(t / limit) and never less than 2: time 0 gives 4, the limit 3999
    // gives 3, four times the limit gives 2, and nine times would give 1 but is held at 2. Types
    // 12 and 14 follow the curve below their limit and drop to 2 as soon as they reach it.
    const struct { int32_t fType; bool fFlag; double fTime, fFactor; } factors[] = {
        {3, false, 0, 4},  {3, false, 3999, 3},   {3, false, 4 * 3999, 2},       {3, false, 9 * 3999, 2},
        {12, false, 100, 4 - std::sqrt(100 / 130.0)}, {12, false, 130, 2}, {14, true, 499, 2}, {14, true, 400, 4 - std::sqrt(400 / 499.0)},
    };
    for (const auto& f : factors) {
        SCOPED_TRACE(testing::Message() << f.fType << " " << f.fTime);
        EXPECT_DOUBLE_EQ(CNoiseInterface::GetHotPixelSdFact(f.fType, f.fFlag, f.fTime), f.fFactor);
    }
    // The proportional form is t / limit held between 1 and 1.5: 2000 ms gives 1, 5000 ms gives
    // 1.25, and 9000 ms would give 2.25 and stops at 1.5. The other form has two levels, 2 and 1.5
    // for type 3, 1.5 and 1.2 for type 12. The flag makes 200 ms short again for type 12.
    const struct { int32_t fType; bool fFlag, fProportional; double fTime, fFactor; } integration[] = {
        {3, false, true, 2000, 1},   {3, false, true, 5000, 5000 / 3999.0}, {3, false, true, 9000, 1.5},
        {3, false, false, 100, 2},   {3, false, false, 5000, 1.5},          {12, false, false, 100, 1.5},
        {12, false, false, 200, 1.2}, {12, true, false, 200, 1.5},
    };
    for (const auto& i : integration) {
        SCOPED_TRACE(testing::Message() << i.fType << " " << i.fTime);
        EXPECT_DOUBLE_EQ(CNoiseInterface::GetIntegrationFactor(i.fType, i.fFlag, i.fProportional, i.fTime), i.fFactor);
    }
}

TEST(NoiseTuning, DarkInterpolationAndMultiShotRepair)
{
    CInstalledDebugManager<> debug;
    // The two answers agree except for type 15, which gets dark interpolation but no multi-shot
    // repair. Type 11 at 500 ms depends on the gain: 1 refuses both, 4 accepts both.
    const struct { int32_t fType; double fIso, fTime; bool fDark, fMultiShot; const char* fLog; } cases[] = {
        {0, 1, 100, true, true, "UndefinedCCDType"},
        {1, 1, 100, true, true, nullptr},  {5, 1, 100, true, true, nullptr},  {6, 1, 100, true, true, nullptr},
        {7, 1, 100, true, true, nullptr},  {8, 1, 100, true, true, nullptr},  {9, 1, 100, true, true, nullptr},
        {10, 1, 100, true, true, nullptr}, {12, 1, 100, true, true, nullptr}, {14, 1, 100, true, true, nullptr},
        {11, 1, 500, false, false, nullptr}, {11, 4, 500, true, true, nullptr}, {13, 1, 1000, true, true, nullptr},
        {15, 1, 100, true, false, "CNoiseInterface::GetMSHotPixNr() unknown ccd type 15"},
        {16, 1, 100, false, false, "CNoiseInterface::GetDarkInterpolation() unknown ccd type 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fType);
        TakeLogEntries();
        // The table lists the gain before the time, but both functions take the time first. All
        // arguments involved convert silently, so a swap would still compile.
        EXPECT_EQ(CNoiseInterface::GetDarkInterpolation(c.fTime, c.fIso, c.fType), c.fDark);
        EXPECT_EQ(CNoiseInterface::GetMSHotPixNr(c.fTime, c.fIso, c.fType), c.fMultiShot);
        if (c.fLog) {
            // The entries of both calls are taken together; where the text names a function, it
            // shows which of the two logged it.
            EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLog));
        }
    }
    // Turns the answer for type 15 around, which is false in the table. The next key does the same
    // for type 16 and dark interpolation.
    SetKey(debug.fManager, "ForceMSHotPixNr");
    EXPECT_TRUE(CNoiseInterface::GetMSHotPixNr(100, 1, 15));
    SetKey(debug.fManager, "ForceDarkInterpolation");
    EXPECT_TRUE(CNoiseInterface::GetDarkInterpolation(100, 1, 16));
    // Beats ForceDarkInterpolation, which is still set.
    SetKey(debug.fManager, "noDarkInterpolation");
    EXPECT_FALSE(CNoiseInterface::GetDarkInterpolation(100, 1, 3));
}

TEST(NoiseTuning, BayerTwoPassAndIsoBias)
{
    CInstalledDebugManager<> debug;
    // Type 15 is the one sensor with a second Bayer pass here. It starts at gain 16 without a
    // bias, at bias 8 even with gain 1, and bias -8 stops it at gain 20 while -7 does not. The
    // other types refuse even at bias 10.
    const struct { int32_t fBias, fType; double fGain; bool fUse; } cases[] = {
        {0, 15, 16, true}, {0, 15, 15, false}, {8, 15, 1, true}, {-8, 15, 20, false}, {-7, 15, 20, true},
        {10, 3, 20, false}, {10, 0, 20, false}, {10, 14, 20, false}, {10, 16, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fBias << " " << c.fType << " " << c.fGain);
        EXPECT_EQ(sDriver(c.fType, false, c.fGain).fNr.UseBayer2Pass(c.fBias, c.fType), c.fUse);
    }
    // The bias changes in steps at gains 2, 4, 8, 16 and 32, and each of these values still
    // belongs to the lower step. It falls from -1 to -7 up to gain 16 and then jumps to 1.
    const struct { double fGain; int32_t fBias; } biases[] = {
        {33, 2}, {32, 1}, {17, 1}, {16, -7}, {9, -7}, {8, -5}, {5, -5}, {4, -3}, {3, -3}, {2, -1}, {0.5, -1},
    };
    for (const auto& b : biases)
        EXPECT_EQ(CNoiseInterface::GetBayerIsoBias(15, b.fGain), b.fBias) << b.fGain;
    EXPECT_EQ(CNoiseInterface::GetBayerIsoBias(3, 40), 0);

    // The driver hands the bias to its Bayer reduction's second pass.
    sDriver driver(15, false, 40);
    // Gain 40 calls for a bias of 2, but there is no Bayer reduction yet to receive it, so the
    // call reports false.
    EXPECT_FALSE(driver.fNr.SetBayerIsoBias());
    // Must outlive the reduction, whose parameters point into it.
    std::vector<uint16_t> image(64 * 64, 1000);
    sBayerNrParams p;
    p.fData = image.data();
    p.fWidth = p.fHeight = 64;
    p.fCorrectedBlackSD = 20;
    driver.fNr.fBayerNr = std::make_unique<CBayerNoiseReduction>(p);
    EXPECT_TRUE(driver.fNr.SetBayerIsoBias());
    // Read before the thresholds are reset below, which overwrites the biased value. Bias 0 is the
    // neutral setting, and a bias of 2 makes the threshold larger by sqrt(2).
    const double biased = driver.fNr.fBayerNr->fLumaRelThr;
    driver.fNr.fBayerNr->SetRelThresholds(0);
    EXPECT_NEAR(biased, driver.fNr.fBayerNr->fLumaRelThr * std::sqrt(2.0), 1e-12);

    // Suppresses the bias of 2 that gain 40 would otherwise give.
    SetKey(debug.fManager, "NoNRIsoBias");
    EXPECT_EQ(CNoiseInterface::GetBayerIsoBias(15, 40), 0);
    SetKey(debug.fManager, "Bayer2p");
    EXPECT_TRUE(sDriver(3).fNr.UseBayer2Pass(0, 3));
    RemoveKey(debug.fManager, "Bayer2p");
    // Set after Bayer2p is removed, so it is checked against the gain alone: 40 is well over the
    // 16 that type 15 needs.
    SetKey(debug.fManager, "noBayer2p");
    EXPECT_FALSE(sDriver(15, false, 40).fNr.UseBayer2Pass(0, 15));
}

TEST(NoiseTuning, PreviewHotPixelPasses)
{
    CInstalledDebugManager<> debug;
    // Bias 10 and types 12 and 14 give two passes regardless of the readings. Type 3 needs more
    // than 1000 ms together with enough gain and SD: 1000 ms or gain 4 leaves it at one pass. The
    // analog gain counts too, as 2 x 3 is enough for types 15 and 16. Type 15 switches between SD
    // 21 and 22.
    const struct { int32_t fBias, fType; double fTime, fGain, fAnalog, fSD; int32_t fPasses; } cases[] = {
        {10, 3, 0, 1, 1, 1, 2},       {0, 12, 0, 1, 1, 1, 2},       {0, 14, 0, 1, 1, 1, 2},
        {0, 3, 1001, 5, 1, 36, 2},    {0, 3, 1000, 5, 1, 36, 1},    {0, 3, 1001, 4, 1, 36, 1},
        {0, 0, 1001, 5, 1, 35, 1},    {0, 16, 1001, 2, 3, 36, 2},
        {0, 15, 2000, 2, 3, 22, 2},   {0, 15, 2000, 2, 3, 21, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fBias << " " << c.fType << " " << c.fTime);
        EXPECT_EQ(CNoiseInterface::GetPreviewHotPixNr(c.fBias, c.fType, c.fTime, c.fGain, c.fAnalog, c.fSD), c.fPasses);
    }
    // One pass uses 4 and two passes use 2. A count of 0 has no factor and returns -1, and an
    // unexpected count such as 5 falls back to 3 and is logged.
    const struct { int32_t fCount; double fFactor; } factors[] = {{0, -1}, {1, 4}, {2, 2}, {5, 3}};
    for (const auto& f : factors)
        EXPECT_EQ(CNoiseInterface::GetPreviewHotSdFact(f.fCount), f.fFactor);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CNoiseInterface::GetPreviewHotSdFact() previewHotPix=5"));

    // The keys are not removed between rounds, so each later one must beat those before it: 2,
    // then 1, then 0 passes, which is 2 - k. Bias 10 and type 12 would give 2 without any key.
    const char* keys[] = {"PreviewTwoHotPixNr", "PreviewSingleHotPixNr", "noPreviewHotPixNr"};
    for (int32_t k = 0; k < 3; ++k) {
        SetKey(debug.fManager, keys[k]);
        EXPECT_EQ(CNoiseInterface::GetPreviewHotPixNr(10, 12, 0, 1, 1, 1), 2 - k);
    }
}

TEST(NoiseTuning, NrParameters)
{
    CInstalledDebugManager<> debug;
    // None of the start values is 0, so a cleared output can be told from an untouched one.
    double out1 = -1, out2 = -1, out3 = -7;
    // A window of 0 says there is nothing to filter. out1 and out2 are then cleared but out3 keeps
    // its old value, so a caller must not read it after this result.
    EXPECT_EQ(CNoiseInterface::GetNrParameters(10, 1000, 1, 1, 0, 0, false, out1, out2, out3, 0), 0);
    EXPECT_EQ(out1, 0);
    EXPECT_EQ(out2, 0);
    EXPECT_EQ(out3, -7);   // untouched

    // An SD of 10 is its own level, while 100 goes through the logarithm, whose form depends on
    // the model. The window follows the bias as well: -10 gives 4, 0 gives 10 or 9, and 40 gives
    // 41.
    const struct { double fSD, fTime, fGain; int32_t fBias, fExtra; bool fScaled; int32_t fModel; double fLevel;
                   int32_t fWindow; } cases[] = {
        {100, 2000, 2, 0, 0, true, 0, 30 + 3 * std::log(100.0), 10},
        {100, 2000, 2, 0, 0, true, 50, 30 + 4 * std::log(71.0), 10},
        {100, 500, 2, -10, 0, false, 0, 30 + 3 * std::log(100.0), 4},
        {10, 1000, 1, 0, 5, false, 0, 10, 9},
        {10, 9000, 1, 40, 0, false, 0, 10, 41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fSD << " " << c.fBias << " " << c.fModel);
        const int32_t window = CNoiseInterface::GetNrParameters(c.fSD, c.fTime, c.fGain, 1, c.fBias, c.fExtra,
                                                                c.fScaled, out1, out2, out3, c.fModel);
        // Bias -10 gives k = 0 and halves the level through (1 + k) x 0.5, bias 0 leaves it as it
        // is, and bias 40 gives k = 5 and triples it.
        const double k = (c.fBias + 10) / 10.0;
        // Converts sample units to fractions of the 16-bit range. The gain enters only when
        // scaling is asked for, and at most 16 of it.
        const double u = (c.fScaled ? std::min(16.0, c.fGain) : 1) / 65535;
        const double n = (1 + k) * 0.5 * c.fLevel * u;
        // The time term is 0 at one second, -2 at 500 ms and 4 at 2000 ms; 9000 ms would give 32
        // and is held at 4. The factor r + 8 in out1 therefore stays between 4 and 12.
        const double r = std::clamp(4 * (c.fTime / 1000 - 1), -4.0, 4.0);
        EXPECT_EQ(window, c.fWindow);
        EXPECT_NEAR(out2, 1.5 * n, 1e-15);
        EXPECT_NEAR(out1, n * (r + 8), 1e-15);
        // With no extra amount this expects 0, so a successful call must overwrite the -7 that the
        // first call left in place.
        EXPECT_NEAR(out3, c.fExtra * u, 1e-15);
    }
}
