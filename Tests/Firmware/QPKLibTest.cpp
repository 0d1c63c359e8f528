// The package library: its error texts, the reply wait, the requests with their one resend, the
// argument checks of memory requests, the choice of link and the operator questions; against the
// simulated camera body behind a back's relay, on the virtual clock.
#include "RelayScene.h"
#include "UQPKLib.h"
#include "UQPKMorvane.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace relay_scene;

namespace {

std::vector<std::string> gLogLines;
void CollectLog(const char* line)
{
    gLogLines.push_back(line);
}

class CInstalledInterface {
public:
    explicit CInstalledInterface(CUserInterface* ui) { gUserInterface = ui; }
    ~CInstalledInterface() { gUserInterface = nullptr; }
};

// A scene with a library whose link is connected.
struct sLibScene : sRelayScene {
    explicit sLibScene(const sSimBackConfig& config = LaterBack(), int32_t connectionMode = 1)
        : sRelayScene(config, connectionMode), fLib(&fCamera, &fProgress, true, &CollectLog, false)
    {
        gLogLines.clear();
        EXPECT_EQ(fLib.SelectInterface(), 0);
        EXPECT_EQ(fLib.Connect(), 0);
        fSim.Log().Clear();
        Body().ClearLog();
    }
    // The body's log lines that start with `kind`.
    std::vector<std::string> BodyLines(const std::string& kind)
    {
        std::vector<std::string> lines;
        for (const std::string& line : Body().Log())
            if (line.rfind(kind + " ", 0) == 0)
                lines.push_back(line.substr(kind.size() + 1));
        return lines;
    }
    bool AnyPageWritten()
    {
        for (const std::string& t : Transfers())
            if (t[0] == 'W')
                return true;
        return false;
    }

    CQPKLib fLib;
};

}   // namespace

TEST(QPKLibErrorText, BuiltInTextsAndTheCatalogueFirst)
{
    CTestMessageFactory catalogue;
    catalogue.AddText("Ostra1FirmwareError#9", "The camera body did not answer in time");
    const struct {
        int32_t fNumber;
        const char* fText;
    } cases[] = {
        {0, "No error!"},
        {8, "Receive buffer empty. No Error!"},
        {9, "The camera body did not answer in time"},
        {19, "User aborted the download"},
        {20, "Illegal error number"},
        {-3, "Illegal error number"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CQPKLib::GetErrorText(c.fNumber), c.fText) << c.fNumber;
}

TEST(QPKLibErrorText, TheStringsFileHasEveryText)
{
    CTestMessageFactory catalogue;
    catalogue.fEnglishFile = std::string(ZR_RESOURCES_DIR) + "/English.lproj/Localizable.strings";
    catalogue.LoadTables();
    for (int32_t n = 0; n < CQPKLib::kErrorCount; ++n)
        EXPECT_FALSE(catalogue.GetStringQuiet("Ostra1FirmwareError", n).empty()) << n;
    EXPECT_EQ(CQPKLib::GetErrorText(19), "User aborted the download");
    for (int32_t index : {0, 3, 13, 14, 15, 43, 44, 47})
        EXPECT_FALSE(catalogue.GetStringQuiet("Ostra1FirmwareInfo", index).empty()) << index;
}

TEST(QPKLibWait, MatchBytesAndIgnoreBits)
{
    // The reply the body gives, and what the wait asks for: to 0x50 from 0x84, command 0xA1.
    const struct {
        const char* fWhat;
        uint8_t fDestination, fSource, fCommand;
        uint8_t fIgnore;
        int32_t fResult;
    } cases[] = {
        {"all three match", 0x50, 0x84, 0xA1, 0, 0},
        {"another destination", 0x51, 0x84, 0xA1, 0, 9},
        {"another destination, bit 0", 0x51, 0x84, 0xA1, 1, 0},
        {"another source", 0x50, 0x28, 0xA1, 0, 9},
        {"another source, bit 1", 0x50, 0x28, 0xA1, 2, 0},
        {"another command", 0x50, 0x84, 0xE5, 0, 9},
        {"another command, bit 2", 0x50, 0x84, 0xE5, 4, 0},
        {"another command, bits 0 and 1 only", 0x50, 0x84, 0xE5, 3, 9},
        {"nothing matches, every bit", 0x11, 0x22, 0x33, 7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sLibScene scene;
        const std::vector<uint8_t> reply = Framed({c.fDestination, c.fSource, 1, c.fCommand});
        scene.Relay().fResponder = [&](const std::vector<uint8_t>&) { return reply; };
        const uint8_t request[] = {0x84, 0x50, 1, 0x80};
        ASSERT_EQ(scene.fLib.SendMessage(request), 0);
        CQPKLib::tMessage buffer = {};
        const uint64_t start = scene.Now();
        EXPECT_EQ(scene.fLib.WaitForReply(buffer, 1000, 0x50, 0x84, 0xA1, c.fIgnore), c.fResult);
        const uint64_t elapsed = scene.Now() - start;
        if (c.fResult == 0) {
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + reply.size()), reply);
            EXPECT_LT(elapsed, 1000u);
        } else {
            // A reply of another form is passed over until the time-out.
            EXPECT_GE(elapsed, 1000u);
            EXPECT_LT(elapsed, 1100u);
        }
    }
}

TEST(QPKLibWait, AnErrorOtherThanNothingReceivedEndsTheWaitAtOnce)
{
    sRelayScene scene;
    CQPKLib lib(&scene.fCamera, &scene.fProgress, false, nullptr, false);
    CQPKLib::tMessage buffer = {};
    uint64_t start = scene.Now();
    EXPECT_EQ(lib.WaitForReply(buffer, 1000, 0x50, 0x84, 0xA1, 0), CQPKLib::kNoDeviceSelected);
    EXPECT_LT(scene.Now() - start, 10u);
    ASSERT_EQ(lib.SelectInterface(), 0);   // a link, not connected
    start = scene.Now();
    EXPECT_EQ(lib.WaitForReply(buffer, 1000, 0x50, 0x84, 0xA1, 0), CQPKLib::kNotConnected);
    EXPECT_LT(scene.Now() - start, 10u);
}

TEST(QPKLibRequest, OneResendAfterAFailedWait)
{
    const struct {
        const char* fWhat;
        eSimFaultKind fKind;
        int32_t fTimes;
        int32_t fResult;
        size_t fSent;
    } cases[] = {
        {"answered", eSimFaultKind::kRelaySilent, 0, 0, 1},
        {"first reply lost", eSimFaultKind::kRelaySilent, 1, 0, 2},
        {"both replies lost", eSimFaultKind::kRelaySilent, 2, 9, 2},
        {"first reply after the time-out", eSimFaultKind::kRelayLateReply, 1, 0, 2},
        {"first reply of another command", eSimFaultKind::kRelayOtherCommand, 1, 0, 2},
        {"both replies from another module", eSimFaultKind::kRelayOtherModule, 2, 9, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sLibScene scene;
        scene.Body().fTestResults[0x32] = {7, 8, 9};
        if (c.fTimes > 0) {
            sSimFault fault;
            fault.fKind = c.fKind;
            fault.fCount = c.fTimes;
            scene.Back().Faults().Add(fault);
        }
        uint8_t r1 = 0, r2 = 0, r3 = 0;
        const uint64_t start = scene.Now();
        EXPECT_EQ(scene.fLib.ModTestRequest(0x84, 0x50, 0x32, 1, 2, 3, r1, r2, r3, 1000), c.fResult);
        EXPECT_EQ(scene.Relay().fMessages.size(), c.fSent);
        // Each failed wait lasts the time-out.
        EXPECT_GE(scene.Now() - start, 1000u * std::min<size_t>(c.fTimes, 2));
        if (c.fResult == 0) {
            EXPECT_EQ(r1, 7);
            EXPECT_EQ(r2, 8);
            EXPECT_EQ(r3, 9);
            EXPECT_EQ(scene.BodyLines("in").back(), "84 50 05 B1 32 01 02 03 52 FF");
        }
    }
}

TEST(QPKLibRequest, ABackThatGoesAwayEndsTheRequestAtOnce)
{
    sLibScene scene;
    sSimFault gone;
    gone.fOpcode = 0x55;
    gone.fPage = kModePageRelay;
    gone.fKind = eSimFaultKind::kDisappear;
    scene.Back().Faults().Add(gone);
    uint8_t info[9] = {};
    const uint64_t start = scene.Now();
    EXPECT_LT(scene.fLib.ModuleQuery(0x50, info), 0);
    EXPECT_LT(scene.Now() - start, 1000u);   // no wait for a reply, no resend
    EXPECT_TRUE(scene.Back().IsGone());
    EXPECT_LE(scene.Relay().fMessages.size(), 1u);
}

TEST(QPKLibRequest, TheBodyModesAsTheRequestsSeeThem)
{
    const struct {
        eSimBodyMode fMode;
        int32_t fReport;    // the wake-up report's wait
        int32_t fSent;      // the acknowledgement of a ModTest
        int32_t fModTest;   // its reply
    } cases[] = {
        {eSimBodyMode::kNormal, 0, 0, 0},
        {eSimBodyMode::kService, 9, 0, 0},
        {eSimBodyMode::kBoot, 9, 0, 9},
        {eSimBodyMode::kAbsent, 9, CQPKLib::kNotAcknowledged, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fMode));
        sLibScene scene;
        scene.Body().fMode = c.fMode;
        CQPKLib::tMessage reply = {};
        ASSERT_EQ(scene.fLib.SetWakeUp(true), 0);
        EXPECT_EQ(scene.fLib.WaitForReply(reply, 1000, 0, 0x84, 0xE5, CQPKLib::kIgnoreDestination), c.fReport);
        ASSERT_EQ(scene.fLib.SetWakeUp(false), 0);
        const uint8_t request[] = {0x84, 0x50, 5, 0xB1, 0, 0, 0, 0};
        ASSERT_EQ(scene.fLib.SendMessage(request), 0);
        EXPECT_EQ(scene.fLib.WaitSent(), c.fSent);
        EXPECT_EQ(scene.fLib.WaitForReply(reply, 1000, 0x50, 0x84, 0xA1, 0), c.fModTest);
    }
}

TEST(QPKLibRequest, ModTestWithAnotherEchoGivesTen)
{
    sLibScene scene;
    scene.Relay().fResponder = [](const std::vector<uint8_t>&) { return Framed({0x50, 0x84, 5, 0xA1, 0x33, 1, 2, 3}); };
    uint8_t r1 = 0xEE, r2 = 0xEE, r3 = 0xEE;
    EXPECT_EQ(scene.fLib.ModTestRequest(0x84, 0x50, 0x32, 0, 0, 0, r1, r2, r3, 1000), CQPKLib::kWrongTestCommand);
    EXPECT_EQ(r1, 0xEE);
}

TEST(QPKLibRequest, MemoryRequestArgumentsAreCheckedBeforeSending)
{
    sLibScene scene;
    uint8_t buffer[8] = {};
    const uint8_t data[8] = {};
    const struct {
        const char* fWhat;
        uint8_t fDirection, fCount;
        uint8_t* fRead;
        const uint8_t* fWrite;
    } cases[] = {
        {"nine bytes", 2, 9, buffer, nullptr},
        {"no bytes", 2, 0, buffer, nullptr},
        {"direction 1", 1, 4, buffer, data},
        {"a read without a buffer", 2, 4, nullptr, data},
        {"a write without data", 3, 4, buffer, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        EXPECT_EQ(scene.fLib.MemoryRequest(0x28, 0x50, 1, c.fDirection, c.fCount, 0x840, c.fRead, c.fWrite),
                  CQPKLib::kInvalidParameter);
        EXPECT_FALSE(scene.AnyPageWritten());
        EXPECT_TRUE(scene.Relay().fMessages.empty());
    }
}

TEST(QPKLibRequest, MemoryReadOfTheSerialAndARefusedWrite)
{
    sLibScene scene;
    uint8_t serial[16] = {};
    ASSERT_EQ(scene.fLib.MemoryRequest(0x28, 0x50, 1, 2, 8, 0x840, serial, nullptr), 0);
    ASSERT_EQ(scene.fLib.MemoryRequest(0x28, 0x50, 1, 2, 8, 0x848, serial + 8, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 16), "ZRBODY0000004711");
    // Control byte: 8 bytes + 16 x read + 64 x type 1; address most significant byte first.
    EXPECT_EQ(scene.BodyLines("in").front(), "28 50 0D C0 68 00 08 40 00 00 00 00 00 00 00 00 95 FF");

    // The serial module answers a write with a control byte of neither kind.
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(scene.fLib.MemoryRequest(0x28, 0x50, 1, 3, 2, 0x840, nullptr, data), CQPKLib::kMemoryRequestFailed);
}

TEST(QPKLibRequest, ModuleQueryAndReset)
{
    sLibScene scene;
    uint8_t info[9] = {};
    ASSERT_EQ(scene.fLib.ModuleQuery(0x50, info), 0);
    EXPECT_EQ(std::vector<uint8_t>(info, info + 9),
              std::vector<uint8_t>(scene.Body().fModuleInfo.begin(), scene.Body().fModuleInfo.end()));

    const size_t before = scene.Relay().fMessages.size();
    EXPECT_EQ(scene.fLib.SendReset(0x84), 0);
    ASSERT_EQ(scene.Relay().fMessages.size(), before + 1);
    EXPECT_EQ(scene.Relay().fMessages.back(), Framed({0x84, 0x8E, 1, 0xF0}));
    EXPECT_EQ(scene.Body().Resets(), 1u);
}

TEST(QPKLibInterface, TheLinkFollowsTheBackAndAConnectedOneIsKept)
{
    {
        sRelayScene normal(LaterBack(), 1);
        CQPKLib lib(&normal.fCamera, &normal.fProgress, false, nullptr, false);
        EXPECT_EQ(lib.IsConnected(), 1);   // without a link
        EXPECT_EQ(lib.Connect(), CQPKLib::kNoDeviceSelected);
        EXPECT_FALSE(lib.SupportsBulkDownload());
        EXPECT_EQ(lib.GetOwnAddress(), 0);
        ASSERT_EQ(lib.SelectInterface(), 0);
        EXPECT_NE(dynamic_cast<CQPKMorvane2*>(lib.GetLink()), nullptr);
        EXPECT_EQ(lib.GetOwnAddress(), 0x50);
        ASSERT_EQ(lib.Connect(), 0);
        CQPKMorvane* link = lib.GetLink();
        EXPECT_EQ(lib.SelectInterface(), CQPKLib::kAlreadyConnected);
        EXPECT_EQ(lib.GetLink(), link);
        EXPECT_EQ(lib.IsConnected(), 1);
    }
    {
        sRelayScene loader(FirstLayoutBack(), 2);
        CQPKLib lib(&loader.fCamera, &loader.fProgress, false, nullptr, false);
        ASSERT_EQ(lib.SelectInterface(), 0);
        ASSERT_NE(lib.GetLink(), nullptr);
        EXPECT_EQ(dynamic_cast<CQPKMorvane2*>(lib.GetLink()), nullptr);
        // An unconnected link is replaced.
        ASSERT_EQ(lib.SelectInterface(), 0);
        EXPECT_NE(lib.GetLink(), nullptr);
    }
}

TEST(QPKLibInterface, DeletingDisconnectsOnlyWhenAsked)
{
    for (const bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect);
        sRelayScene scene;
        {
            CQPKLib lib(&scene.fCamera, &scene.fProgress, disconnect, nullptr, false);
            ASSERT_EQ(lib.SelectInterface(), 0);
            ASSERT_EQ(lib.Connect(), 0);
            EXPECT_EQ(scene.Relay().fEnabled, 1);
        }
        EXPECT_EQ(scene.Relay().fEnabled, disconnect ? 0 : 1);
    }
}

TEST(QPKLibOperator, ActionsAskLogAndAlert)
{
    const struct {
        const char* fWhat;
        int32_t fAction;
        bool fAnswer;
        bool fAlerts;
        bool fResult;
        std::vector<std::string> fLog;
        std::vector<std::string> fQuestions;
        std::vector<std::string> fShown;
    } cases[] = {
        {"cancel",
         0,
         true,
         true,
         false,
         {"Comparison false. Checking Action: 0", "Action CANCEL. Just return false"},
         {},
         {"cancelled"}},
        {"cancel, alerts off",
         0,
         true,
         false,
         false,
         {"Comparison false. Checking Action: 0", "Action CANCEL. Just return false"},
         {},
         {}},
        {"ask, yes",
         1,
         true,
         false,
         true,
         {"Comparison false. Checking Action: 1", "Action ASK. Ask the operator",
          "Operator answered YES. Return true."},
         {"Serial differs. Continue?"},
         {}},
        {"ask, no",
         1,
         false,
         false,
         false,
         {"Comparison false. Checking Action: 1", "Action ASK. Ask the operator",
          "Operator answered NO. Return false."},
         {"Serial differs. Continue?"},
         {}},
        {"retry, yes",
         2,
         true,
         false,
         true,
         {"Comparison false. Checking Action: 2", "Action RETRY. Ask the operator",
          "Operator answered RETRY. Return TRUE."},
         {"Serial differs. Retry?"},
         {}},
        {"retry, no",
         2,
         false,
         true,
         false,
         {"Comparison false. Checking Action: 2", "Action RETRY. Ask the operator",
          "Operator answered CANCEL. Return FALSE."},
         {"Serial differs. Retry?"},
         {}},
        {"none", 255, true, true, false, {"Comparison false. Checking Action: 255"}, {}, {}},
        {"unknown",
         7,
         true,
         true,
         false,
         {"Comparison false. Checking Action: 7", "Unknown action: 7"},
         {},
         {"Internal error (1001)"}},
        {"unknown, alerts off",
         7,
         true,
         false,
         false,
         {"Comparison false. Checking Action: 7", "Unknown action: 7"},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CTestMessageFactory catalogue;
        catalogue.AddText("Ostra1FirmwareInfo#3", "Internal error");
        catalogue.AddText("Ostra1FirmwareInfo#14", "cancelled");
        catalogue.AddText("Ostra1FirmwareInfo#15", " Continue?");
        catalogue.AddText("Ostra1FirmwareInfo#47", " Retry?");
        CUserInterfaceHeadless ui(!c.fAnswer);
        ui.AddAnswer(c.fAnswer);
        CInstalledInterface installed(&ui);
        gLogLines.clear();
        CQPKLib lib(nullptr, nullptr, false, &CollectLog, c.fAlerts);
        EXPECT_EQ(lib.AskOperator(c.fAction, "Serial differs."), c.fResult);
        EXPECT_EQ(gLogLines, c.fLog);
        EXPECT_EQ(catalogue.fQuestions, c.fQuestions);
        EXPECT_EQ(catalogue.fAlerts, c.fShown);
    }
}

TEST(QPKLibOperator, MessagesShowOnlyWithAlertsOnUnlessForced)
{
    CTestMessageFactory catalogue;
    catalogue.AddText("Ostra1FirmwareInfo#13", "No relay");
    CQPKLib quiet(nullptr, nullptr, false, nullptr, false);
    quiet.ShowMessage("Ostra1FirmwareInfo", 13);
    quiet.ShowAlert("plain", false);
    quiet.ShowAlert("forced", true);
    CQPKLib shown(nullptr, nullptr, false, nullptr, true);
    shown.ShowMessage("Ostra1FirmwareInfo", 13);
    EXPECT_EQ(catalogue.fAlerts, (std::vector<std::string>{"forced", "No relay"}));
    EXPECT_EQ(CQPKLib::FormatString("%s %02X %d", "Module", 0x84, -6), "Module 84 -6");
}
