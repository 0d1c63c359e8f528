// The capture flow's clock, version text and the choice of the import setting, and its small
// services: the done folder, the capture-sequence setting, status reports, the capture-alert quiet
// time, the input-profile check, the capture folder, swapping the current and previewed file and
// the document queries.
#include "ExternalProgram.h"
#include "ExternalTools.h"
#include "FixtureFolder.h"
#include "FlowTestCamera.h"
#include "InstalledDebugManager.h"
#include "MiniVxf.h"
#include "TestHome.h"
#include "TestMessageFactory.h"
#include "UCameraMac.h"
#include "UClock.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlowMacNG.h"
#include "UCaptureSequencer.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UKeyCoder.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UPreferences.h"
#include "UPreferencesMacNG.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UThumbnailHandlerMacNG.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

TEST(CaptureFlowServices, PresetsByNameAndTheImportSetting)
{
    CCaptureFlowMacNG flow;
    CSetupHandler handler(&flow);
    CSetupHandler* const saved = gSetupHandler;
    gSetupHandler = &handler;
    // Gives any folder number that differs from the user folder: a user folder of 0 makes the
    // factory folder 1, and any other value makes it 0.
    const uint16_t user = handler.GetUserFolder(), factory = uint16_t(user == 0 ? 1 : 0);
    // Answers the id the handler gave the new item. The key coder is empty because these cases
    // depend on the name, the folder and the default mark, not on stored settings.
    auto add = [&](const char* name, uint16_t folder) {
        return handler.AddItem(CFileSpec((std::string("/presets/") + name + ".xml").c_str()), name, folder,
                               gStreamFactory->NewKeyCoder(nullptr, 0));
    };
    // Added before the factory preset of the same name, so a search that simply took the first
    // match would return this one and fail the first row. Its id is never expected, so it is not
    // kept.
    add("Portrait", user);
    const int32_t factoryPortrait = add("Portrait", factory);
    const int32_t userLandscape = add("Landscape", user);
    // Without a current file the current setting is the default preset.
    const int32_t fallback = add("Default", factory);
    handler.FindItem(fallback)->fDefault = 1;
    // The fallback rows below all expect this id, so the test stops here if the handler does not
    // answer it.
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
        // A null row stores an empty value, which also takes away what the row before it left
        // behind.
        defaults.SetValue("ImportAdjustment", c.fAdjustment ? CPlistValue::String(c.fAdjustment) : CPlistValue());
        EXPECT_EQ(flow.GetImportAdjustment(), c.fAdjustment ? c.fAdjustment : "");
        // With fUse false the stored name is ignored, so "Portrait" gives the default preset
        // although a preset of that name exists.
        EXPECT_EQ(flow.GetImportSettingId(c.fUse), c.fExpected);
    }
    // The search itself answers -1 when it finds nothing; falling back to the default preset is
    // the work of GetImportSettingId. The second check shows that upper and lower case must match.
    EXPECT_EQ(flow.FindSettingIdByName(""), -1);
    EXPECT_EQ(flow.FindSettingIdByName("portrait"), -1);
    // The defaults belong to the application and not to this test, so the value is removed for
    // whatever runs next.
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

    // Read just before the flow reads the real clock. Only the year and month are compared with
    // it, since the seconds may move on between the two readings.
    const time_t before = time(nullptr);
    const CDateTime now = flow.GetCurrentDateTime();
    struct tm local {};
    localtime_r(&before, &local);
    EXPECT_EQ(now.GetYear(), local.tm_year + 1900);
    EXPECT_EQ(now.GetMonth(), local.tm_mon + 1);
    EXPECT_EQ(now.GetGMTOffset(), flow.GetGMTDelta());
    // tm_gmtoff counts seconds east of UTC, so one hour ahead is 3600; the flow uses the same unit
    // and sign.
    EXPECT_EQ(flow.GetGMTDelta(), int32_t(local.tm_gmtoff));

    // A session on a clock with a calendar names and dates its captures by that calendar.
    CScopedVirtualClock clock;
    clock->SetCalendar(1768471200);   // 2026-01-15 10:00:00 UTC
    // Advance counts milliseconds, so 65000 is the 65 seconds added below: 10:00:00 UTC becomes
    // 10:01:05. Both the minute and the second change, which shows that the date follows the
    // running clock and not just its starting point.
    clock->Advance(65000);
    const time_t pinned = 1768471200 + 65;
    struct tm pinnedLocal {};
    localtime_r(&pinned, &pinnedLocal);
    const CDateTime dated = flow.GetCurrentDateTime();
    // The expected fields come from localtime_r and are not written out, so the checks hold in
    // whatever time zone the test runs.
    EXPECT_EQ(dated.GetYear(), pinnedLocal.tm_year + 1900);
    EXPECT_EQ(dated.GetMonth(), pinnedLocal.tm_mon + 1);
    EXPECT_EQ(dated.GetDay(), pinnedLocal.tm_mday);
    EXPECT_EQ(dated.GetHour(), pinnedLocal.tm_hour);
    EXPECT_EQ(dated.GetMinute(), pinnedLocal.tm_min);
    EXPECT_EQ(dated.GetSecond(), pinnedLocal.tm_sec);
}

namespace {

namespace fs = std::filesystem;

// A camera that has a capture to show and records how it is tethered.
class CTetherProxy : public CCameraProxyDirect {
public:
    CTetherProxy() : CCameraProxyDirect(new CFlowTestCamera, nullptr, nullptr, 0) {}
    bool HasCaptureAvailable() override { return true; }
    // Notes the call as text, such as "0 false", so that one comparison covers the mode, the flag
    // and the number of calls.
    int32_t Tether(int32_t mode, bool flag) override
    {
        fTethers.push_back(std::to_string(mode) + (flag ? " true" : " false"));
        return 0;
    }
    std::vector<std::string> fTethers;
};

// The browser model records the thumbnails it is asked to redraw.
class CRedrawBrowser : public CThumbnailHandlerMacNG {
public:
    // A plain name means that both reading and creating were forbidden; otherwise " (read)" is
    // added. Lists of plain names in the tests therefore also check that the redraw was not
    // allowed to touch the file.
    void UpdateThumbnail(const CFileSpec& spec, bool dontRead, bool dontCreate) override
    {
        fRedrawn.push_back(spec.ActualName(true) + (dontRead && dontCreate ? "" : " (read)"));
    }
    std::vector<std::string> fRedrawn;
};

// A foreign image holding "raw data" as the platform decoder sees it.
class CForeignDocument : public CRawImageFile {
public:
    explicit CForeignDocument(const std::string& path) : CRawImageFile(CFileSpec(path.c_str()), true, 4) {}
    // The test's file holds only the word "foreign", so this answer has to be given here and
    // cannot come from its contents.
    bool ContainsRawData() override { return true; }
    void GetNeutralWhite(double& temperature, double& tint) override
    {
        temperature = 5500;
        tint = 0;
    }
};

// The flow whose status hooks record what they are handed, whose unsaved-changes question the
// test may have refused, and whose last capture time the test may set.
class CServiceFlow : public CCaptureFlow {
public:
    CServiceFlow(CImageData* imageData, CCameraProxy* proxy, CThumbnailHandler* browser, bool servers = false)
        : CCaptureFlow(imageData, nullptr, proxy, browser)
    {
        // The task manager goes in first, then the caches, then the servers. Only sFilesSetup asks
        // for this; the other tests run without servers.
        if (servers) {
            SetOwnedTaskManager(new COneProcessorManager);
            CreateCaches();
            StartServers();
        }
        // The flow needs the browser model in its constructor and the model needs the flow, so the
        // way back is tied here, once the base is built. Many tests pass no browser model.
        if (browser)
            browser->SetCaptureFlow(this);
    }
    void Reserved2(int32_t code, std::string text, int32_t a, int32_t b, int32_t c, void* data) override
    {
        fHooks.push_back("first " + std::to_string(code) + " " + text + " " + std::to_string(a) + " " +
                         std::to_string(b) + " " + std::to_string(c));
        // Kept as a pointer, apart from the text, so a test can check that the very same address
        // arrived.
        fHookData = data;
    }
    void Reserved3() override { fHooks.push_back("second"); }
    // A refusal answers false without asking the base and also clears `stored` when the caller
    // passed one. Otherwise the base decides as usual.
    bool AskToSaveChanges(bool* stored) override
    {
        if (fRefuse) {
            if (stored)
                *stored = false;
            return false;
        }
        return CCaptureFlow::AskToSaveChanges(stored);
    }
    void RefreshBrowser(int32_t, bool) override {}
    // Sets the capture time directly, for the case without a camera, where the test does not go
    // through StampCaptureClock.
    void SetLastCapture(uint32_t clock) { fLastCaptureClock = clock; }

    bool fRefuse = false;
    std::vector<std::string> fHooks;
    void* fHookData = nullptr;
};

// The global preferences for the life of a test: the given record, or none.
class CScopedGlobalPreferences {
public:
    // Only borrows the record and does not delete it. The destructor puts the old pointer back,
    // also when a failed ASSERT leaves the test early.
    explicit CScopedGlobalPreferences(CPreferences* preferences) : fSaved(gPreferences) { gPreferences = preferences; }
    ~CScopedGlobalPreferences() { gPreferences = fSaved; }
    // A copy would put the saved pointer back a second time, at the end of its own life.
    CScopedGlobalPreferences(const CScopedGlobalPreferences&) = delete;
    CScopedGlobalPreferences& operator=(const CScopedGlobalPreferences&) = delete;

private:
    CPreferences* fSaved;
};

}   // namespace

TEST(CaptureFlowServices, CaptureAlertQuietTime)
{
    // Zero doubles as the mark for no capture, so no row can place a capture at clock value 0.
    constexpr uint32_t kNone = 0;
    constexpr uint32_t kLate = 0xFFFFF000;   // 4,096 ms before the clock wraps
    const struct {
        const char* fName;
        int32_t fShowCaptures;   // -1: no preferences
        bool fCamera;
        uint32_t fCapturedAt;    // kNone: no capture yet
        uint32_t fNow;
        bool fExpected;
    } cases[] = {
        {"no capture yet answers the preference at once", 1, true, kNone, 5, true},
        {"no capture yet with ShowCaptures off", 0, true, kNone, 5, false},
        {"7,999 ms after the capture", 1, true, 1000, 8999, false},
        {"8,000 ms after the capture", 1, true, 1000, 9000, true},
        {"7,999 ms across the clock's wrap", 1, true, kLate, kLate + 7999u, false},
        {"8,000 ms across the clock's wrap", 1, true, kLate, kLate + 8000u, true},
        {"ShowCaptures off long after the capture", 0, true, 1000, 900000, false},
        {"without preferences ShowCaptures is on", -1, true, 1000, 9000, true},
        {"without preferences the quiet time holds", -1, true, 1000, 1500, false},
        {"without a camera there is no quiet time", 1, false, 1000, 1001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        CPreferences preferences;
        preferences.SetShowCaptures(c.fShowCaptures == 1);
        // For -1 the record above is filled but not installed: gPreferences is null, and the
        // expected answers come from what the flow assumes without preferences.
        CScopedGlobalPreferences scoped(c.fShowCaptures < 0 ? nullptr : &preferences);
        CTetherProxy proxy;
        CServiceFlow flow(nullptr, c.fCamera ? &proxy : nullptr, nullptr);
        // A manual clock whose 32-bit milliseconds start at the capture (or at the case's now).
        const uint32_t start = c.fCapturedAt != kNone ? c.fCapturedAt : c.fNow;
        // The shift binds before the |, so bit 32 is set and the low 32 bits are `start`. The flow
        // has to work with the low half alone: a clock begun at 0x1FFFFF000 passes 0x200000000 in
        // the wrap rows.
        CScopedVirtualClock clock(int64_t(1) << 32 | start, CVirtualClock::eMode::kManual);
        // Has to come before Advance: the stamp takes the clock's present reading, which is still
        // fCapturedAt.
        if (c.fCapturedAt != kNone) {
            if (c.fCamera)
                flow.StampCaptureClock();   // as a switch to a new capture stamps it
            else
                flow.SetLastCapture(c.fCapturedAt);
        }
        // Unsigned subtraction gives the right distance across the wrap. kLate + 7999 wraps to
        // 3903, and 3903 - kLate is 7999 again, still inside the quiet time; one millisecond more
        // ends it. Without a capture `start` equals fNow and the clock does not move.
        clock->Advance(uint32_t(c.fNow - start));
        EXPECT_EQ(flow.CanShowCaptureAlert(), c.fExpected);
    }
}

TEST(CaptureFlowServices, MovesFilesIntoExistingDoneFolders)
{
    // Each file written holds its own path below the fixture; "/" at the end makes a folder.
    const struct {
        const char* fName;
        std::vector<std::string> fMade;
        std::vector<std::string> fMoved;   // the list handed over
        int32_t fExpected;
        std::vector<std::pair<std::string, std::string>> fAfter;   // path, the file written there
        std::vector<std::string> fGone;
    } cases[] = {
        {"two beside a done folder, one beside none",
         {"a/1.vxf", "a/2.vxf", "a/Done/", "b/3.vxf"},
         {"a/1.vxf", "b/3.vxf", "a/2.vxf"},
         2,
         {{"a/Done/1.vxf", "a/1.vxf"}, {"a/Done/2.vxf", "a/2.vxf"}, {"b/3.vxf", "b/3.vxf"}},
         {"a/1.vxf", "a/2.vxf", "b/Done"}},
        {"an empty list", {"a/1.vxf", "a/Done/"}, {}, 0, {{"a/1.vxf", "a/1.vxf"}}, {}},
        {"a done folder holding a file of that name: both stay",
         {"a/1.vxf", "a/Done/1.vxf"},
         {"a/1.vxf"},
         0,
         {{"a/1.vxf", "a/1.vxf"}, {"a/Done/1.vxf", "a/Done/1.vxf"}},
         {}},
        {"a file named Done is no done folder", {"a/1.vxf", "a/Done"}, {"a/1.vxf"}, 0, {{"a/1.vxf", "a/1.vxf"},
                                                                                  {"a/Done", "a/Done"}}, {}},
        {"a file that is not there", {"a/Done/"}, {"a/1.vxf"}, 0, {}, {"a/Done/1.vxf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        CFixtureFolder folder;
        for (const std::string& made : c.fMade) {
            if (made.back() == '/') {
                fs::create_directories(folder / made);
            } else {
                // Makes the folders above the file first, so a row may list its files without
                // listing their folders.
                fs::create_directories(fs::path(folder / made).parent_path());
                WriteWholeFile(folder / made, made);
            }
        }
        std::vector<CFileSpec> files;
        for (const std::string& name : c.fMoved)
            files.emplace_back((folder / name).c_str());
        CServiceFlow flow(nullptr, nullptr, nullptr);
        // The answer counts the files moved, not those handed over: the first row passes three and
        // gets 2. Its list goes a, b, a, so the missing done folder in b must not stop the later
        // file, and the done folder has to be found for each file anew.
        EXPECT_EQ(flow.MoveFilesToDoneFolder(files), c.fExpected);
        // As each file holds the path it was first written to, its content tells which file now
        // lies there. In the row with two files of one name, a/Done/1.vxf still holding
        // "a/Done/1.vxf" shows that it was not overwritten.
        for (const auto& [path, written] : c.fAfter)
            EXPECT_EQ(ReadWholeFile(folder / path), written) << path;
        // Covers the places the files left and also folders that must not appear: b/Done shows
        // that a missing done folder is not created.
        for (const std::string& path : c.fGone)
            EXPECT_FALSE(fs::exists(folder / path)) << path;
    }
}

TEST(CaptureFlowServices, InputProfileNamedDefaultIsRefusedWithItsAlert)
{
    CTestMessageFactory messages;
    messages.fEnglishFile = std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
    messages.LoadTables();
    // Taken from the loaded table and not written out here, so a new wording of the alert does not
    // break the test.
    const std::string alert = messages.GetString("Alert", 18);
    // An empty text would mean that the table gave nothing to compare with.
    ASSERT_FALSE(alert.empty());

    // The rows show that the file name has to match as a whole and in exact case, with .icc, .icm
    // or no extension. One more digit or space, or the extension .icc2, lets the profile pass.
    const struct {
        const char* fProfile;   // null: no adjustments
        bool fExpected;
    } cases[] = {
        {"/profiles/Morvane Default.icc", false},
        {"/profiles/Morvane Default.icm", false},
        {"/profiles/Morvane Default", false},
        {"/profiles/Morvane Default2.icc", true},
        {"/profiles/Morvane Default.icc2", true},
        {"/profiles/morvane default.icc", true},
        {"/profiles/Morvane Default .icc", true},
        {"", true},
        {nullptr, true},
    };
    CServiceFlow flow(nullptr, nullptr, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fProfile ? c.fProfile : "(none)");
        CImageCorrection correction;
        if (c.fProfile)
            correction.SetInputProfile(CFileSpec(c.fProfile));
        // The message factory serves all rows, so the alerts of the row before have to go first.
        messages.fAlerts.clear();
        // The empty row passes a correction with an empty profile, the null row passes no
        // correction at all; both are accepted.
        EXPECT_EQ(flow.CheckInputProfile(c.fProfile ? &correction : nullptr), c.fExpected);
        // A refusal shows its alert exactly once, and an accepted profile shows none.
        EXPECT_EQ(messages.fAlerts, c.fExpected ? std::vector<std::string>{} : std::vector<std::string>{alert});
    }
}

TEST(CaptureFlowServices, LastRecentCaptureFolderOfTheGlobalPreferences)
{
    CPreferences preferences;
    preferences.AddRecent(CPreferences::kRecent, new CFileSpec("/captures/one"), CPreferences::kCaptureList);
    preferences.AddRecent(CPreferences::kRecent, new CFileSpec("/captures/two"), CPreferences::kCaptureList);
    // Goes to the browse list, so it must not be reachable through the capture index: index 2
    // answers an empty path although three folders were added.
    preferences.AddRecent(CPreferences::kRecent, new CFileSpec("/browsed/three"), CPreferences::kBrowseList);
    const struct {
        bool fPreferences;
        int32_t fIndex;
        const char* fExpected;
    } cases[] = {
        {true, -1, ""}, {true, 0, "/captures/one"}, {true, 1, "/captures/two"}, {true, 2, ""}, {false, 0, ""},
    };
    CServiceFlow flow(nullptr, nullptr, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fIndex);
        // Set even for the row without preferences. Index 0 would name /captures/one, so the empty
        // answer there comes from the missing global record alone.
        preferences.SetLastRecentCapture(c.fIndex);
        CScopedGlobalPreferences scoped(c.fPreferences ? &preferences : nullptr);
        EXPECT_EQ(flow.GetLastRecentCaptureFolder().GetPath(), c.fExpected);
    }
}

TEST(CaptureFlowServices, SequenceSettingBecomesThePreferencesRecord)
{
    CPreferences preferences;
    CScopedGlobalPreferences scoped(&preferences);
    std::unique_ptr<CKeyCoder> stale(gStreamFactory->NewKeyCoder(nullptr, 0));
    stale->PutString("Name", "Stale");
    // Neither this value nor the name "Stale" may survive: the record read back has to carry 5 and
    // the sequencer's own name.
    stale->PutInt("PreDelay", 99);
    preferences.SetCaptureSequence(std::move(stale));

    CTetherProxy proxy;
    CServiceFlow flow(nullptr, &proxy, nullptr);
    CCaptureSequencer& sequencer = *flow.GetCaptureSequencer();
    sequencer.ClearSteps();
    // Position -1 appends, so the steps are read back in the order they were inserted. The first
    // number is the aperture change, the second the shutter change.
    sequencer.InsertStep({3, -6}, -1);
    sequencer.InsertStep({-12, 12}, -1);
    sequencer.SetPreDelay(5);
    sequencer.SetRepeatCount(2);
    sequencer.SetRepeatInterval(60);
    EXPECT_TRUE(flow.ApplyCameraSequenceSetting());
    // Applying the setting tethers the camera once, with mode 0 and the flag false.
    EXPECT_EQ(proxy.fTethers, std::vector<std::string>{"0 false"});

    // A domain of its own keeps the saved record out of the application's preferences.
    CPreferenceDomain& domain = CPreferenceDomain::Named("zr.test.capture-sequence");
    ASSERT_EQ(SavePreferences(domain), 0);
    // Python reads the saved file, so the keys and number types are checked without relying on
    // this program's own reader.
    const sCommandResult read = RunPythonScript(R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)['CaptureSequence']
print('|'.join([d['Name'], str(d['PreDelay']), str(d['RepeatCount']), str(d['RepeatInterval']),
                ';'.join('%d,%d' % (s['DeltaAperture'], s['DeltaShutter']) for s in d['Steps'])]))
)",
                                                "'" + domain.GetFilePath() + "'");
    ASSERT_EQ(read.fStatus, 0) << read.fOutput;
    // The newline at the end is the one Python's print adds.
    EXPECT_EQ(read.fOutput, sequencer.GetName() + "|5|2|60|3,-6;-12,12\n");
}

TEST(CaptureFlowServices, StatusReportReachesBothHooksUnchanged)
{
    CServiceFlow flow(nullptr, nullptr, nullptr);
    int marker = 0;
    std::string text = "Round 2 of 3";
    // Negative numbers and the largest 32-bit value, 2147483647, would show any narrowing or loss
    // of sign on the way to the hook.
    flow.ReportStatus(-7, text, 1, -2, 0x7FFFFFFF, &marker);
    // Changing the caller's string shows that what the hook recorded does not depend on it.
    text = "changed after the report";
    // The order counts as well: the hook with the values runs before the one without.
    EXPECT_EQ(flow.fHooks, (std::vector<std::string>{"first -7 Round 2 of 3 1 -2 2147483647", "second"}));
    EXPECT_EQ(flow.fHookData, &marker);
    // The base's hooks are empty: a plain flow takes the report without a trace.
    CCaptureFlow plain;
    plain.ReportStatus(1, "", 0, 0, 0, nullptr);
}

TEST(CaptureFlowServices, AnalysisAnswersTheToolsAnswer)
{
    CServiceFlow flow(nullptr, nullptr, nullptr);
    CRawImageFile document(CFileSpec("/nowhere/a.vxf"), false, 0);
    // The code has its top bit set, so the cast turns it into a negative number for a signed
    // comparison. A document and null get the same answer.
    EXPECT_EQ(flow.AnalyzeCurrentFile(&document), int32_t(0x80C80001));
    EXPECT_EQ(flow.AnalyzeCurrentFile(nullptr), int32_t(0x80C80001));
}

namespace {

// Image data, camera, browser model and a flow with its servers over a folder of files.
struct sFilesSetup {
    sFilesSetup() : fFlow(&fImageData, &fProxy, &fBrowser, true)
    {
        fImageData.SetImageCorrection(&fCorrection);
        fImageData.SetImageDescription(&fDescription);
        fImageData.CreatePreviewBuffer();
    }
    // A destructor's body runs before its members are destroyed, so the image data drops this
    // pointer while the flow and the browser model still exist.
    ~sFilesSetup() { fImageData.SetCameraPixelCorrection(nullptr); }
    CFileSpec Spec(const std::string& name) const { return CFileSpec((fFolder / name).c_str()); }
    // A small VXF with a 16-bit preview, held by the browser model.
    void AddVxf(const std::string& name)
    {
        sMiniVxf vxf;
        vxf.fUngainedWidth = 12;
        vxf.fUngainedHeight = 9;
        // Three samples for each pixel, 12 * 9 * 3 = 324 in all; the count has to agree with the
        // width and height set above.
        vxf.fUngained.assign(size_t(12 * 9 * 3), 500);
        WriteFile(fFolder / name, vxf.Build());
        fBrowser.AddFile(new CRawImageFile(Spec(name), false, 0));
    }
    std::string Current() const { return fFlow.GetCurrentFileSpec().ActualName(true); }
    std::string Previewed() const { return fFlow.GetPreviewFileSpec().ActualName(true); }

    // The order of the members matters: they are built from top to bottom and destroyed in
    // reverse. The flow comes last because it takes the addresses of the image data, proxy and
    // browser model, and so it goes before them. The correction and description likewise outlive
    // the image data that points to them.
    CInstalledDebugManager<> fDebug;
    CFixtureFolder fFolder;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fImageData;
    CTetherProxy fProxy;
    CRedrawBrowser fBrowser;
    CServiceFlow fFlow;
};

}   // namespace

TEST(CaptureFlowServices, SwapAndQueriesOfTheCurrentAndPreviewedFile)
{
    sFilesSetup s;
    s.AddVxf("a.vxf");
    s.AddVxf("b.vxf");
    // Nothing current or previewed yet.
    EXPECT_EQ(s.fFlow.GetCurrentFileSettingIndex(), -1);
    EXPECT_EQ(s.fFlow.GetDocumentKind(false), 0);
    EXPECT_EQ(s.fFlow.GetDocumentKind(true), 0);
    EXPECT_EQ(s.fFlow.GetPreviewDocument(), nullptr);
    s.fFlow.RefreshThumbnails();
    EXPECT_TRUE(s.fBrowser.fRedrawn.empty());

    bool large = false;
    ASSERT_TRUE(s.fFlow.SwitchToFile(s.Spec("a.vxf"), large, -1, true, true, true));
    ASSERT_EQ(s.fFlow.PreviewFile(s.Spec("b.vxf"), true), 0);
    // Compares addresses: the flow hands out the browser model's own document and not a second one
    // opened for the same file.
    EXPECT_EQ(s.fFlow.GetPreviewDocument(), s.fBrowser.FindFile(s.Spec("b.vxf"), true));
    // Switching and previewing may have redrawn thumbnails already; only those of the next call
    // are wanted.
    s.fBrowser.fRedrawn.clear();
    s.fFlow.RefreshThumbnails();
    // The current file is redrawn first, then the previewed one. After the swap below the names
    // change places and the order stays.
    EXPECT_EQ(s.fBrowser.fRedrawn, (std::vector<std::string>{"a.vxf", "b.vxf"}));

    // A refused switch leaves both files where they were.
    s.fFlow.fRefuse = true;
    EXPECT_FALSE(s.fFlow.SwapCurrentAndPreviewFile(false, true));
    EXPECT_EQ(s.Current(), "a.vxf");
    EXPECT_EQ(s.Previewed(), "b.vxf");

    s.fFlow.fRefuse = false;
    EXPECT_TRUE(s.fFlow.SwapCurrentAndPreviewFile(false, true));
    EXPECT_EQ(s.Current(), "b.vxf");
    EXPECT_EQ(s.Previewed(), "a.vxf");
    s.fBrowser.fRedrawn.clear();
    s.fFlow.RefreshThumbnails();
    EXPECT_EQ(s.fBrowser.fRedrawn, (std::vector<std::string>{"b.vxf", "a.vxf"}));
}

TEST(CaptureFlowServices, DocumentKindsOfTheCurrentAndPreviewedFile)
{
    sFilesSetup s;
    s.AddVxf("a.vxf");
    WriteWholeFile(s.fFolder / "f.tif", "foreign");
    // The pointer is kept only to recognise the document after the swap. It is not used again once
    // the browser model has removed the file.
    auto* foreign = new CForeignDocument(s.fFolder / "f.tif");
    s.fBrowser.AddFile(foreign);
    bool large = false;
    ASSERT_TRUE(s.fFlow.SwitchToFile(s.Spec("f.tif"), large, -1, true, true, true));
    ASSERT_EQ(s.fFlow.PreviewFile(s.Spec("a.vxf"), true), 0);
    // False asks about the current file, true about the previewed one.
    EXPECT_EQ(s.fFlow.GetDocumentKind(false), kRawDocumentForeign);
    EXPECT_EQ(s.fFlow.GetDocumentKind(true), kRawDocumentFile);

    ASSERT_TRUE(s.fFlow.SwapCurrentAndPreviewFile(true, true));
    EXPECT_EQ(s.fFlow.GetDocumentKind(false), kRawDocumentFile);
    EXPECT_EQ(s.fFlow.GetDocumentKind(true), kRawDocumentForeign);
    EXPECT_EQ(s.fFlow.GetPreviewDocument(), foreign);

    // The browser model lets go of both documents; the flow still names them.
    s.fBrowser.RemoveFile(s.Spec("f.tif"));
    s.fBrowser.RemoveFile(s.Spec("a.vxf"));
    ASSERT_EQ(s.Previewed(), "f.tif");
    // The previewed document is looked up in the browser model and not opened from disk, so
    // without the model's entry there is none and its kind is 0. The current file is treated
    // differently below.
    EXPECT_EQ(s.fFlow.GetPreviewDocument(), nullptr);
    EXPECT_EQ(s.fFlow.GetDocumentKind(true), 0);
    // The current file's document is opened for the query and deleted again.
    ASSERT_EQ(s.Current(), "a.vxf");
    EXPECT_EQ(s.fFlow.GetDocumentKind(false), kRawDocumentFile);
    EXPECT_EQ(s.fFlow.GetCurrentFileSettingIndex(), -1);
}
