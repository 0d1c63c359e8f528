// The capture flow's clock, version text and the choice of the import setting.
#include "InstalledDebugManager.h"
#include "TestHome.h"
#include "UCameraMac.h"
#include "UCaptureFlowMacNG.h"
#include "UKeyCoder.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <ctime>

TEST(CaptureFlowServices, PresetsByNameAndTheImportSetting)
{
    CCaptureFlowMacNG flow;
    CSetupHandler handler(&flow);
    CSetupHandler* const saved = gSetupHandler;
    gSetupHandler = &handler;
    const uint16_t user = handler.GetUserFolder(), factory = uint16_t(user == 0 ? 1 : 0);
    auto add = [&](const char* name, uint16_t folder) {
        return handler.AddItem(CFileSpec((std::string("/presets/") + name + ".xml").c_str()), name, folder,
                               gStreamFactory->NewKeyCoder(nullptr, 0));
    };
    add("Portrait", user);
    const int32_t factoryPortrait = add("Portrait", factory);
    const int32_t userLandscape = add("Landscape", user);
    // Without a current file the current setting is the default preset.
    const int32_t fallback = add("Default", factory);
    handler.FindItem(fallback)->fDefault = 1;
    ASSERT_EQ(handler.GetCurrentSettingId(), fallback);

    CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
    const struct {
        const char* fAdjustment;   // the user default; null: not set
        bool fUse;
        int32_t fExpected;
    } cases[] = {
        {"Portrait", true, factoryPortrait},   // a factory preset wins over an earlier user preset
        {"Landscape", true, userLandscape},
        {"Seascape", true, fallback},   // no such preset
        {"", true, fallback},
        {nullptr, true, fallback},
        {"Portrait", false, fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fAdjustment ? c.fAdjustment : "(unset)");
        defaults.SetValue("ImportAdjustment", c.fAdjustment ? CPlistValue::String(c.fAdjustment) : CPlistValue());
        EXPECT_EQ(flow.GetImportAdjustment(), c.fAdjustment ? c.fAdjustment : "");
        EXPECT_EQ(flow.GetImportSettingId(c.fUse), c.fExpected);
    }
    EXPECT_EQ(flow.FindSettingIdByName(""), -1);
    EXPECT_EQ(flow.FindSettingIdByName("portrait"), -1);
    defaults.SetValue("ImportAdjustment", CPlistValue());
    gSetupHandler = saved;
}

TEST(CaptureFlowServices, ClockAndVersion)
{
    CCaptureFlowMacNG flow;
    // The version text is the host revision every written raw file carries.
    EXPECT_EQ(flow.GetVersionString(), std::string(ZR_APPLICATION_VERSION) + " Mac");
    EXPECT_EQ(flow.GetVersionString(), CCameraMac::MakeVersionText(ZR_APPLICATION_VERSION));
    EXPECT_EQ(CCaptureFlow().GetVersionString(), "");

    const time_t before = time(nullptr);
    const CDateTime now = flow.GetCurrentDateTime();
    struct tm local {};
    localtime_r(&before, &local);
    EXPECT_EQ(now.GetYear(), local.tm_year + 1900);
    EXPECT_EQ(now.GetMonth(), local.tm_mon + 1);
    EXPECT_EQ(now.GetGMTOffset(), flow.GetGMTDelta());
    EXPECT_EQ(flow.GetGMTDelta(), int32_t(local.tm_gmtoff));
}
