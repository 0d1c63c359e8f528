/*
 * Drives a body status object through its setters, its constructor and Reset, and compares both
 * the stored fields and the log lines they cause. Lines appear only while the "SynchCamera" debug
 * key is on, so a test first does its silent preparation, then calls SetSynchKey, and only then
 * runs the calls whose lines it compares. TakeLogEntries hands over what was logged since the last
 * take, which is why the order of takes matters as much as the order of calls. The debug manager
 * is a fixture member, so a key set in one test does not carry over to the next.
 */
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCameraBodyStatus.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

class CameraBodyStatus : public testing::Test {
protected:
    void SetSynchKey()
    {
        std::string key = "SynchCamera";
        fDebug.fManager.SetKey(key, false, 1);
        // Drops whatever was logged so far, so that the next take holds only lines caused after
        // the key was set.
        TakeLogEntries();
    }

    CInstalledDebugManager<> fDebug;
};

TEST_F(CameraBodyStatus, ConstructionLogsOneLineAndKnowsNoBody)
{
    {
        // Built while the key is still off: the constructor must then log nothing.
        CCameraBodyStatus quiet;
        EXPECT_TRUE(TakeLogEntries().empty());
    }
    SetSynchKey();
    CCameraBodyStatus status;
    // The line and the field differ on purpose of the check: the constructor logs type 143, yet
    // the type reads 99 afterwards. Reset logs the same line but leaves 143.
    EXPECT_EQ(TakeLogEntries(), std::vector<std::string>{"SetType(143)"});
    EXPECT_EQ(status.fBodyType, 99);
    EXPECT_EQ(status.fTetheredState, 255);
    EXPECT_EQ(status.fButtonState, 0);
    EXPECT_EQ(status.fBatteryState, 0);
    EXPECT_EQ(status.fErrorNo, 0);
    EXPECT_EQ(status.fIso, 0);
    EXPECT_EQ(status.fColorTemp, 0);
    EXPECT_EQ(status.fColorTint, 0);
    EXPECT_EQ(status.fTemperature, 0);
}

TEST_F(CameraBodyStatus, ResetRestoresTheSettingsOnly)
{
    // Each field gets a value other than the one expected after Reset, so a field that Reset skips
    // cannot pass as restored.
    CCameraBodyStatus status;
    status.SetTetheredState(3);
    status.SetButtonState(4);
    status.SetBatteryState(5);
    status.SetErrorNo(6);
    status.SetIso(7);
    status.SetColorTemp(5600);
    status.SetColorTint(-9);
    status.SetTemperature(31);
    status.SetExposureMode(1);
    status.SetExposureModeRange(2);
    status.SetMirroPosition(3);
    status.SetStep(0x0C00);
    status.SetLightmeterMode(4);
    status.SetLightmeterModeRange(5);
    status.SetFocusMode(6);
    status.SetEvAdjust(1.5);
    status.SetOstraSymbols(true, true, true, true, true, 1, 2, true, 3);
    status.SetType(7);

    // Set only after the setters have run; otherwise their lines would stand before the single
    // line expected from Reset.
    SetSynchKey();
    status.Reset();
    EXPECT_EQ(TakeLogEntries(), std::vector<std::string>{"SetType(143)"});
    EXPECT_EQ(status.fBodyType, 143);
    // The status values as they were.
    EXPECT_EQ(status.fTetheredState, 3);
    EXPECT_EQ(status.fButtonState, 4);
    EXPECT_EQ(status.fBatteryState, 5);
    EXPECT_EQ(status.fErrorNo, 6);
    EXPECT_EQ(status.fIso, 7);
    EXPECT_EQ(status.fColorTemp, 5600);
    EXPECT_EQ(status.fColorTint, -9);
    EXPECT_EQ(status.fTemperature, 31);
    // The settings unknown again.
    EXPECT_EQ(status.fExposureMode, 255);
    EXPECT_EQ(status.fExposureModeRange, 0);
    EXPECT_EQ(status.fMirrorPosition, 255);
    EXPECT_EQ(status.fStep, 0);
    EXPECT_EQ(status.fLightmeterMode, 255);
    EXPECT_EQ(status.fLightmeterModeRange, 0);
    EXPECT_EQ(status.fFocusMode, 255);
    EXPECT_EQ(status.fEvAdjust, 0.0);
    for (bool flag : status.fSymbolFlags)
        EXPECT_FALSE(flag);
    EXPECT_EQ(status.fSymbolValue6, -1);
    EXPECT_EQ(status.fSymbolValue7, -1);
    EXPECT_FALSE(status.fSymbolFlag8);
    EXPECT_EQ(status.fSymbolValue9, -1);
}

TEST_F(CameraBodyStatus, EverySetterStoresAndLogsItsLine)
{
    using tStatus = CCameraBodyStatus;
    // One row per setter call: the call, a check of the field it must fill, and the exact line.
    // The line may show the value in another form than the field holds: step 0x0300 is logged as
    // 768, and 0.66 is stored unchanged but logged rounded as 0.7.
    const struct {
        std::function<void(tStatus&)> fSet;
        std::function<bool(const tStatus&)> fStored;
        const char* fLine;
    } cases[] = {
        {[](tStatus& s) { s.SetType(250); }, [](const tStatus& s) { return s.fBodyType == 250; }, "SetType(250)"},
        {[](tStatus& s) { s.SetType(-2); }, [](const tStatus& s) { return s.fBodyType == -2; }, "SetType(-2)"},
        {[](tStatus& s) { s.SetTetheredState(255); }, [](const tStatus& s) { return s.fTetheredState == 255; },
         "SetTetheredState(255)"},
        {[](tStatus& s) { s.SetButtonState(200); }, [](const tStatus& s) { return s.fButtonState == 200; },
         "SetButtonState(200)"},
        {[](tStatus& s) { s.SetBatteryState(3); }, [](const tStatus& s) { return s.fBatteryState == 3; },
         "SetBatteryState(3)"},
        {[](tStatus& s) { s.SetErrorNo(65535); }, [](const tStatus& s) { return s.fErrorNo == 65535; },
         "SetErrorNo(65535)"},
        {[](tStatus& s) { s.SetIso(50000); }, [](const tStatus& s) { return s.fIso == 50000; }, "SetIso(50000)"},
        {[](tStatus& s) { s.SetColorTemp(40000); }, [](const tStatus& s) { return s.fColorTemp == 40000; },
         "SetColorTemp(40000)"},
        {[](tStatus& s) { s.SetColorTint(-5); }, [](const tStatus& s) { return s.fColorTint == -5; },
         "SetColorTint(-5)"},
        {[](tStatus& s) { s.SetTemperature(65000); }, [](const tStatus& s) { return s.fTemperature == 65000; },
         "SetTemperature(65000)"},
        {[](tStatus& s) { s.SetExposureMode(-1); }, [](const tStatus& s) { return s.fExposureMode == -1; },
         "SetExposureMode(-1)"},
        {[](tStatus& s) { s.SetExposureModeRange(15); }, [](const tStatus& s) { return s.fExposureModeRange == 15; },
         "SetExposureModeRange(15)"},
        {[](tStatus& s) { s.SetMirroPosition(1); }, [](const tStatus& s) { return s.fMirrorPosition == 1; },
         "SetMirroPosition(1)"},
        {[](tStatus& s) { s.SetStep(0x0300); }, [](const tStatus& s) { return s.fStep == 0x0300; }, "SetStep(768)"},
        {[](tStatus& s) { s.SetLightmeterMode(2); }, [](const tStatus& s) { return s.fLightmeterMode == 2; },
         "SetLightmeterMode(2)"},
        {[](tStatus& s) { s.SetLightmeterModeRange(7); },
         [](const tStatus& s) { return s.fLightmeterModeRange == 7; }, "SetLightmeterModeRange(7)"},
        {[](tStatus& s) { s.SetFocusMode(0); }, [](const tStatus& s) { return s.fFocusMode == 0; },
         "SetFocusMode(0)"},
        {[](tStatus& s) { s.SetEvAdjust(-1.0); }, [](const tStatus& s) { return s.fEvAdjust == -1.0; },
         "SetEvAdjust(-1.0)"},
        {[](tStatus& s) { s.SetEvAdjust(0.66); }, [](const tStatus& s) { return s.fEvAdjust == 0.66; },
         "SetEvAdjust(0.7)"},
        {[](tStatus& s) { s.SetOstraSymbols(true, false, false, true, false, 2, -1, true, 3); },
         [](const tStatus& s) {
             // The first five arguments land in flags 0 to 4, and the other four in value 6, value
             // 7, flag 8 and value 9, in that order.
             return s.fSymbolFlags[0] && !s.fSymbolFlags[1] && !s.fSymbolFlags[2] && s.fSymbolFlags[3] &&
                    !s.fSymbolFlags[4] && s.fSymbolValue6 == 2 && s.fSymbolValue7 == -1 && s.fSymbolFlag8 &&
                    s.fSymbolValue9 == 3;
         },
         "SetOstraSymbols(T F F T F 2 -1 T 3)"},
    };
    // One object serves all rows, so values from earlier rows stay in it; each row checks only
    // what its own setter wrote. It is built before the key is set, which keeps its constructor
    // line out of the first row.
    CCameraBodyStatus status;
    SetSynchKey();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLine);
        // The same value twice logs twice.
        c.fSet(status);
        c.fSet(status);
        EXPECT_TRUE(c.fStored(status));
        EXPECT_EQ(TakeLogEntries(), (std::vector<std::string>{c.fLine, c.fLine}));
    }
    // The key is asked on every call, not once.
    double value = 0;
    int32_t asked = 0;
    fDebug.fManager.GetKeyInfo("SynchCamera", false, value, asked);
    // Two calls for each of the 20 rows make 40 queries. A setter that cached the key's state
    // would give a smaller count.
    EXPECT_EQ(asked, int32_t(2 * std::size(cases)));
}

} // namespace
