// The package library: its error texts, the reply wait, the requests with their one resend, the
// argument checks of memory requests, the choice of link, the operator questions, and the flash
// and EEPROM downloads with both transports; against the simulated camera body behind a back's
// relay, on the virtual clock.
#include "ExternalProgram.h"
#include "PackageScene.h"
#include "RelayScene.h"
#include "UPlaceholderConstants.h"
#include "UQPKDownload.h"
#include "UQPKGenerator.h"
#include "UQPKLib.h"
#include "UQPKMorvane.h"
#include "UQPKPackage.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace relay_scene;

namespace {

// Global because the library takes its log sink as a plain function pointer, which cannot carry
// the scene. Tests share it, so whoever compares its contents must clear it first, as the
// sLibScene constructor and the AskOperator test do.
std::vector<std::string> gLogLines;
void CollectLog(const char* line)
{
    gLogLines.push_back(line);
}

// Installs a user interface in the global pointer for one scope. The destructor also runs when a
// failed ASSERT leaves the test early. It sets null rather than the earlier value, so these guards
// must not be nested.
class CInstalledInterface {
public:
    explicit CInstalledInterface(CUserInterface* ui) { gUserInterface = ui; }
    ~CInstalledInterface() { gUserInterface = nullptr; }
};

// A scene with a library whose link is connected.
struct sLibScene : sRelayScene {
    // SelectInterface has to come before Connect, which has no link to open otherwise. The
    // failures are EXPECTs because GoogleTest's ASSERT macros return from the function and cannot
    // be used in a constructor. Both logs are cleared last, so a test sees only the traffic it
    // causes itself and not that of connecting.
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
        // The trailing space belongs to the prefix, so "in" does not also pick up a longer word
        // that begins with it. The prefix is cut off: "in 84 50 05" becomes "84 50 05".
        for (const std::string& line : Body().Log())
            if (line.rfind(kind + " ", 0) == 0)
                lines.push_back(line.substr(kind.size() + 1));
        return lines;
    }
    // Looks at the transfers of the camera link rather than at the relay's messages, so it also
    // notices a write that never became a message to the body.
    bool AnyPageWritten()
    {
        for (const std::string& t : Transfers())
            if (t[0] == 'W')
                return true;
        return false;
    }

    // As a member of the derived struct it is destroyed before the base's camera and progress,
    // whose addresses it holds. The third argument makes it disconnect on deletion, which still
    // needs the camera.
    CQPKLib fLib;
};

}   // namespace

TEST(QPKLibErrorText, BuiltInTextsAndTheCatalogueFirst)
{
    // Only number 9 is in the catalogue, so that row shows the catalogue winning, while 0, 8 and
    // 19 show the fallback to the built-in texts. Numbers 20 and -3 lie just past the last error
    // and below zero, and both give the same text instead of an access outside the table.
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
    // Asks the catalogue directly, because GetErrorText would hide a missing entry behind its
    // built-in text.
    for (int32_t n = 0; n < CQPKLib::kErrorCount; ++n)
        EXPECT_FALSE(catalogue.GetStringQuiet("Ostra1FirmwareError", n).empty()) << n;
    EXPECT_EQ(CQPKLib::GetErrorText(19), "User aborted the download");
    // Among these are the texts that the operator tests below rely on: 3, 13, 14, 15 and 47.
    for (int32_t index : {0, 3, 13, 14, 15, 43, 44, 47})
        EXPECT_FALSE(catalogue.GetStringQuiet("Ostra1FirmwareInfo", index).empty()) << index;
}

TEST(QPKLibWait, MatchBytesAndIgnoreBits)
{
    // The reply the body gives, and what the wait asks for: to 0x50 from 0x84, command 0xA1.
    const struct {
        const char* fWhat;
        uint8_t fDestination, fSource, fCommand;
        // A mask of header bytes that are not compared: bit 0 the destination, bit 1 the source,
        // bit 2 the command. Mask 3 therefore still rejects a wrong command, and mask 7 takes any
        // reply at all.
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
        // The responder ignores what was sent, so the request below serves only to make the body
        // speak. The reply is the same for each message, which leaves the arguments of the wait to
        // decide the result.
        scene.Relay().fResponder = [&](const std::vector<uint8_t>&) { return reply; };
        const uint8_t request[] = {0x84, 0x50, 1, 0x80};
        ASSERT_EQ(scene.fLib.SendMessage(request), 0);
        CQPKLib::tMessage buffer = {};
        const uint64_t start = scene.Now();
        EXPECT_EQ(scene.fLib.WaitForReply(buffer, 1000, 0x50, 0x84, 0xA1, c.fIgnore), c.fResult);
        const uint64_t elapsed = scene.Now() - start;
        if (c.fResult == 0) {
            // The caller's buffer receives the whole frame, including the bytes that Framed puts
            // after the payload.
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
    // Built by hand, since sLibScene would already have selected and connected a link. The two
    // states before that are what is tested here: no link at all, then a link that is not open.
    CQPKLib lib(&scene.fCamera, &scene.fProgress, false, nullptr, false);
    CQPKLib::tMessage buffer = {};
    uint64_t start = scene.Now();
    // The 1000 ms are spent only while the answer is that nothing has arrived yet. An error that
    // waiting cannot cure is returned at once, hence the limit of 10 ms on the virtual clock.
    EXPECT_EQ(lib.WaitForReply(buffer, 1000, 0x50, 0x84, 0xA1, 0), CQPKLib::kNoDeviceSelected);
    EXPECT_LT(scene.Now() - start, 10u);
    ASSERT_EQ(lib.SelectInterface(), 0);   // a link, not connected
    start = scene.Now();
    EXPECT_EQ(lib.WaitForReply(buffer, 1000, 0x50, 0x84, 0xA1, 0), CQPKLib::kNotConnected);
    EXPECT_LT(scene.Now() - start, 10u);
}

TEST(QPKLibRequest, OneResendAfterAFailedWait)
{
    // fTimes is the number of replies the fault spoils, and fSent the number of messages the relay
    // must have seen. With one spoiled reply the resend succeeds, so 2 messages and result 0. With
    // two spoiled replies there is no third attempt, so again 2 messages, but result 9.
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
        // The body's answer to test command 0x32. The values differ from the arguments 1, 2, 3
        // sent below, so an echo of the request cannot pass for a result.
        scene.Body().fTestResults[0x32] = {7, 8, 9};
        // The row without a fault adds none, rather than one with a count of zero.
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
            // A frame is destination, source, payload length, payload, XOR of everything before,
            // and FF. Here the length 05 covers B1, the test command 32 and its three arguments.
            // 84^50^05^B1^32^01^02^03 = 52.
            EXPECT_EQ(scene.BodyLines("in").back(), "84 50 05 B1 32 01 02 03 52 FF");
        }
    }
}

TEST(QPKLibRequest, ABackThatGoesAwayEndsTheRequestAtOnce)
{
    sLibScene scene;
    // The back vanishes on the very command that carries the relay page, so the failure strikes
    // while the message is being sent and not during the wait for its reply.
    sSimFault gone;
    gone.fOpcode = 0x55;
    gone.fPage = kModePageRelay;
    gone.fKind = eSimFaultKind::kDisappear;
    scene.Back().Faults().Add(gone);
    uint8_t info[9] = {};
    const uint64_t start = scene.Now();
    // Only the sign is checked. A negative number is enough to tell this from the positive 9 of a
    // wait that ran out, which is the case that leads to a resend.
    EXPECT_LT(scene.fLib.ModuleQuery(0x50, info), 0);
    EXPECT_LT(scene.Now() - start, 1000u);   // no wait for a reply, no resend
    EXPECT_TRUE(scene.Back().IsGone());
    // Either 0 or 1 is accepted, as it does not matter whether the relay recorded the message
    // before the back went away. Two would mean a resend.
    EXPECT_LE(scene.Relay().fMessages.size(), 1u);
}

TEST(QPKLibRequest, TheBodyModesAsTheRequestsSeeThem)
{
    // Three observations tell the four modes apart. Service mode differs from normal only by the
    // missing report. The boot loader acknowledges the ModTest but does not answer it, and an
    // absent body does not even acknowledge.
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
        // The destination is passed as 0 and excluded by the mask, so only the source 0x84 and the
        // command 0xE5 have to match. The report is awaited while the wake-up is on, so it must be
        // read before SetWakeUp(false).
        EXPECT_EQ(scene.fLib.WaitForReply(reply, 1000, 0, 0x84, 0xE5, CQPKLib::kIgnoreDestination), c.fReport);
        ASSERT_EQ(scene.fLib.SetWakeUp(false), 0);
        const uint8_t request[] = {0x84, 0x50, 5, 0xB1, 0, 0, 0, 0};
        // SendMessage gives 0 even with no body present: it reports only that the back took the
        // message. Whether the body acknowledged it is known from WaitSent, so a caller that needs
        // this must ask separately.
        ASSERT_EQ(scene.fLib.SendMessage(request), 0);
        EXPECT_EQ(scene.fLib.WaitSent(), c.fSent);
        EXPECT_EQ(scene.fLib.WaitForReply(reply, 1000, 0x50, 0x84, 0xA1, 0), c.fModTest);
    }
}

TEST(QPKLibRequest, ModTestWithAnotherEchoGivesTen)
{
    sLibScene scene;
    // Address, source and command are all as expected, so the wait itself succeeds. Only the
    // echoed test command is wrong, 0x33 for 0x32, which ModTestRequest has to compare on its own.
    scene.Relay().fResponder = [](const std::vector<uint8_t>&) { return Framed({0x50, 0x84, 5, 0xA1, 0x33, 1, 2, 3}); };
    // A marker value that the reply does not contain. It must survive, because results may be
    // stored only after the echo has been checked.
    uint8_t r1 = 0xEE, r2 = 0xEE, r3 = 0xEE;
    EXPECT_EQ(scene.fLib.ModTestRequest(0x84, 0x50, 0x32, 0, 0, 0, r1, r2, r3, 1000), CQPKLib::kWrongTestCommand);
    EXPECT_EQ(r1, 0xEE);
}

TEST(QPKLibRequest, MemoryRequestArgumentsAreCheckedBeforeSending)
{
    sLibScene scene;
    uint8_t buffer[8] = {};
    const uint8_t data[8] = {};
    // Each row breaks one rule and keeps the others, so the refusal can come only from that rule.
    // Direction 2 reads and needs fRead, direction 3 writes and needs fWrite, and the count runs
    // from 1 to 8. The row with direction 1 supplies both buffers for this reason.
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
        // Checked at both ends: nothing was written to the back, and nothing reached the relay.
        EXPECT_FALSE(scene.AnyPageWritten());
        EXPECT_TRUE(scene.Relay().fMessages.empty());
    }
}

TEST(QPKLibRequest, MemoryReadOfTheSerialAndARefusedWrite)
{
    sLibScene scene;
    uint8_t serial[16] = {};
    // A request carries at most 8 bytes, so the 16 characters take two reads, at 0x840 and 0x848.
    // The control byte of each is 8 + 16 x 2 + 64 = 104, or 0x68. The frame has eight data bytes
    // even for a read, where they are zero.
    ASSERT_EQ(scene.fLib.MemoryRequest(0x28, 0x50, 1, 2, 8, 0x840, serial, nullptr), 0);
    ASSERT_EQ(scene.fLib.MemoryRequest(0x28, 0x50, 1, 2, 8, 0x848, serial + 8, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 16), "ZRBODY0000004711");
    // Control byte: 8 bytes + 16 x read + 64 x type 1; address most significant byte first.
    EXPECT_EQ(scene.BodyLines("in").front(), "28 50 0D C0 68 00 08 40 00 00 00 00 00 00 00 00 95 FF");

    // The serial module answers a write with a control byte of neither kind.
    const uint8_t data[2] = {1, 2};
    // The module does answer, so this is not the 9 of a missing reply. The request recognises a
    // refusal by the control byte that comes back.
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
    // A reset is a single message that needs no reply to succeed. The count just after it would
    // show a resend, and a second reset would restart the body again.
    EXPECT_EQ(scene.fLib.SendReset(0x84), 0);
    ASSERT_EQ(scene.Relay().fMessages.size(), before + 1);
    // The source byte is 0x8E here, not the own address 0x50 that the other requests of these
    // tests carry.
    EXPECT_EQ(scene.Relay().fMessages.back(), Framed({0x84, 0x8E, 1, 0xF0}));
    EXPECT_EQ(scene.Body().Resets(), 1u);
}

TEST(QPKLibInterface, TheLinkFollowsTheBackAndAConnectedOneIsKept)
{
    {
        sRelayScene normal(LaterBack(), 1);
        CQPKLib lib(&normal.fCamera, &normal.fProgress, false, nullptr, false);
        // A result of 1 does not prove that there is a link: Connect on the next line still gives
        // kNoDeviceSelected. GetOwnAddress, being 0 until a link is selected, does tell the two
        // states apart.
        EXPECT_EQ(lib.IsConnected(), 1);   // without a link
        EXPECT_EQ(lib.Connect(), CQPKLib::kNoDeviceSelected);
        EXPECT_FALSE(lib.SupportsBulkDownload());
        EXPECT_EQ(lib.GetOwnAddress(), 0);
        ASSERT_EQ(lib.SelectInterface(), 0);
        // The class of the link shows which back was recognised: CQPKMorvane2 for the later back,
        // and a CQPKMorvane that is not a CQPKMorvane2 for the first layout below.
        EXPECT_NE(dynamic_cast<CQPKMorvane2*>(lib.GetLink()), nullptr);
        EXPECT_EQ(lib.GetOwnAddress(), 0x50);
        ASSERT_EQ(lib.Connect(), 0);
        // The pointer is remembered to show that a refused SelectInterface leaves the open link in
        // place. Replacing it would pull the connection from under whoever is using it.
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
        // Only the presence of a link is checked. Comparing it with the old pointer would prove
        // nothing, as a new object may be given the address of the deleted one.
        EXPECT_NE(lib.GetLink(), nullptr);
    }
}

TEST(QPKLibInterface, DeletingDisconnectsOnlyWhenAsked)
{
    for (const bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect);
        sRelayScene scene;
        {
            // The inner block ends the library's life while the scene goes on, so that the relay's
            // state can be read after the destructor has run. Without the flag the relay stays
            // enabled, and the connection is left as it was.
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
    // The log is compared whole and in order, so a change to any line breaks its row. The question
    // is the caller's text with a catalogue text appended directly, which is why those texts begin
    // with a space. Action 255 stays silent even with alerts on, while an unknown action such as 7
    // also returns false but raises an alert.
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
        // A new catalogue for each row, because it also collects the questions and alerts, and
        // those are compared as complete lists.
        CTestMessageFactory catalogue;
        catalogue.AddText("Ostra1FirmwareInfo#3", "Internal error");
        catalogue.AddText("Ostra1FirmwareInfo#14", "cancelled");
        catalogue.AddText("Ostra1FirmwareInfo#15", " Continue?");
        catalogue.AddText("Ostra1FirmwareInfo#47", " Retry?");
        // The constructor gets the opposite of the queued answer, so a result taken from that
        // value instead of the answer would fail the row.
        CUserInterfaceHeadless ui(!c.fAnswer);
        ui.AddAnswer(c.fAnswer);
        // Declared after ui and so destroyed before it, which keeps the global pointer from
        // outliving the object it points to.
        CInstalledInterface installed(&ui);
        gLogLines.clear();
        // AskOperator works without camera and progress, so both may be null here.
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
    // The last constructor argument switches alerts on. This library has them off, so of its three
    // calls only the forced one may show.
    CQPKLib quiet(nullptr, nullptr, false, nullptr, false);
    quiet.ShowMessage("Ostra1FirmwareInfo", 13);
    quiet.ShowAlert("plain", false);
    quiet.ShowAlert("forced", true);
    CQPKLib shown(nullptr, nullptr, false, nullptr, true);
    shown.ShowMessage("Ostra1FirmwareInfo", 13);
    // The list holds both libraries' alerts in the order of the calls. "plain" and the first "No
    // relay" are missing because alerts were off.
    EXPECT_EQ(catalogue.fAlerts, (std::vector<std::string>{"forced", "No relay"}));
    EXPECT_EQ(CQPKLib::FormatString("%s %02X %d", "Module", 0x84, -6), "Module 84 -6");
}

// ---- downloads ----

using namespace package_scene;

TEST(QPKDownloadBulk, TheBlockMatchesAnIndependentModel)
{
    const std::vector<QPKGenerator::sFile> files = {
        File(0, "one block", {{0x1000, Pattern(100, 1)}}),
        File(1, "two blocks", {{0x10, Pattern(5, 2)}, {0x20, Pattern(5, 3)}}),
        File(0, "three odd blocks", {{0x3, Pattern(7, 4)}, {0x400, Pattern(1, 5)}, {0x800, Pattern(600, 6)}}),
    };
    const std::vector<uint8_t> bytes = FilesBytes(files);
    CQPKPackage package;
    Load(package, bytes);
    // mkstemp replaces the X characters in place, so this must be a writable array. It also
    // creates the file and opens it, and the descriptor is closed at once because the stream below
    // opens the file by name.
    char path[] = "/tmp/zr-bulk-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The stream is a temporary that is destroyed at the end of this statement. The file is thus
    // flushed and closed before the Python reader opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    std::vector<std::vector<uint8_t>> blocks(files.size());
    std::string hex;
    for (uint32_t n = 0; n < files.size(); ++n) {
        ASSERT_TRUE(QPKDownload::BuildBulkBlock(package, n, files[n].fType, blocks[n])) << n;
        // One line of hex for each block, in the order of the files. The reader's output is
        // compared as a single string, so both sides must keep this form.
        hex += HexText(blocks[n]) + "\n";
    }
    const sCommandResult python = RunCommand(std::string(kSystemPython) + " '" ZR_QPK_READER "' '" +
                                             ZR_PLACEHOLDER_CONSTANTS "' --bulk 0,1,2 " + path);
    // Removed before the status is checked, since a failed ASSERT would return and leave the file
    // behind.
    std::remove(path);
    ASSERT_EQ(python.fStatus, 0) << python.fOutput;
    EXPECT_EQ(hex, python.fOutput);

    // One block of 100 bytes: 48 + 12 + 100, zero-filled to 512.
    const std::vector<uint8_t>& one = blocks[0];
    ASSERT_EQ(one.size(), 512u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(one.data())), "QUELLMARIN CAMERA BULK DOWNLOAD");
    // The length of what follows the 48-byte header: 12 bytes of block header and 100 of data. The
    // zeros up to 512 are not counted, and the next field holds the data bytes alone.
    EXPECT_EQ(Le32(&one[32]), 112u);
    EXPECT_EQ(Le32(&one[36]), 100u);
    EXPECT_EQ(one[40], 0);
    EXPECT_EQ(one[41], 0x84);
    EXPECT_EQ(Le32(&one[44]), 48u);
    EXPECT_EQ(Le32(&one[48]), 0x1000u);
    EXPECT_EQ(Le32(&one[52]), 100u);
    EXPECT_EQ(Le32(&one[56]), 0u);
    EXPECT_TRUE(std::all_of(one.begin() + 160, one.end(), [](uint8_t b) { return b == 0; }));
    // Two blocks of 5: the second header at 48 + 12 + 8.
    const std::vector<uint8_t>& two = blocks[1];
    EXPECT_EQ(two[40], 1);
    // The offset of the next block header, counted from the start of the whole block. The 5 data
    // bytes take 8 because data is padded to a multiple of four: 48 + 12 + 8 = 68. A zero here, as
    // in the second header at 76, marks the last block.
    EXPECT_EQ(Le32(&two[56]), 68u);
    EXPECT_EQ(Le32(&two[68]), 0x20u);
    EXPECT_EQ(Le32(&two[76]), 0u);
    // 48 + (12 + 8) + (12 + 4) + (12 + 600) = 696 bytes, which is rounded up to the next multiple
    // of 512.
    EXPECT_EQ(blocks[2].size(), 1024u);

    // An entry whose size its blocks do not hold gives no block (the back would be told one size
    // and sent another).
    std::vector<uint8_t> wrong = bytes;
    const uint32_t fileList = Le32(&wrong[32]);
    // Raises one byte in the first entry of the file list and leaves the blocks alone, so the two
    // no longer agree about the size.
    ++wrong[fileList + 1 + 2];
    CQPKPackage lying;
    Load(lying, wrong);
    // Filled beforehand to show that a refusal empties the vector. A caller that missed the false
    // result would otherwise hold stale data.
    std::vector<uint8_t> block(3, 1);
    EXPECT_FALSE(QPKDownload::BuildBulkBlock(lying, 0, 0, block));
    EXPECT_TRUE(block.empty());
}

namespace {

// A library whose bulk transport follows a script: the start's error, then the statuses (the
// last repeats), each with progress 40, or a status error.
class CScriptedBulkLib : public CQPKLib {
public:
    using CQPKLib::CQPKLib;
    // These tests never select a link, so the override is what leads the downloads into the bulk
    // branch.
    bool SupportsBulkDownload() override { return true; }
    int32_t BulkDownload(const uint8_t* block, uint32_t size) override
    {
        // Keeps a copy, so that a test can tell from an empty fBlock that no download was started.
        fBlock.assign(block, block + size);
        return fStartError;
    }
    int32_t GetBulkStatus(uint8_t& status, uint8_t& progress) override
    {
        // Recorded before the error return, so a poll that fails counts as a poll too.
        fPolls.push_back(GetMilliseconds());
        if (fStatusError != 0)
            return fStatusError;
        // The size is at least 1 here, as this poll has just been added. With the script {3, 5}
        // the first poll gives 3 and each later one 5. The script must not be empty when a poll
        // gets this far, or the index would wrap below zero.
        status = fScript[std::min(fPolls.size(), fScript.size()) - 1];
        progress = 40;
        return 0;
    }
    int32_t fStartError = 0;
    int32_t fStatusError = 0;
    std::vector<uint8_t> fScript;
    std::vector<uint8_t> fBlock;
    std::vector<uint32_t> fPolls;
};

}   // namespace

TEST(QPKDownloadBulk, EveryStatusOfTheTable)
{
    // The two formats differ by one letter, "Progres" for flash and "Progress" for EEPROM. Lines
    // are compared exactly, so both must stay as the library writes them. The 40 is the progress
    // that the scripted library reports.
    constexpr const char* kFlashUnexpected = "Unexpected status received during bulk download. Status=%d, Progres=40.";
    constexpr const char* kEepromUnexpected = "Unexpected status received during bulk download. Status=%d, Progress=40.";
    // The same status can mean different things for the two memories. Status 3 is work in progress
    // for flash but unexpected for EEPROM, and status 4 is the reverse. Codes 32 to 35 are known
    // only to flash, 48 and 49 only to EEPROM, 16 and 17 to both. Flash status 32 is logged
    // without an alert.
    const struct {
        bool fEeprom;
        uint8_t fStatus;
        bool fWorking;    // then finished
        bool fProgress;   // the progress byte shown
        const char* fLine;
        int32_t fAlert;   // -1: none
    } cases[] = {
        {false, 1, true, false, nullptr, -1},
        {false, 2, true, false, nullptr, -1},
        {false, 3, true, true, nullptr, -1},
        {false, 4, false, false, kFlashUnexpected, 56},
        {false, 5, false, false, nullptr, -1},
        {false, 16, false, false, "Invalid checksum on bulk download data.", 50},
        {false, 17, false, false, "Invalid header on bulk download data.", 51},
        {false, 32, false, false, "Timeout when erasing flash during bulk download.", -1},
        {false, 33, false, false, "Error when writing flash during bulk download.", 53},
        {false, 34, false, false, "Error when finalizing flash during bulk download.", 54},
        {false, 35, false, false, "Timeout when writing flash during bulk download.", 55},
        {false, 48, false, false, kFlashUnexpected, 56},
        {false, 49, false, false, kFlashUnexpected, 56},
        {false, 0, false, false, kFlashUnexpected, 56},
        {true, 1, true, false, nullptr, -1},
        {true, 2, false, false, kEepromUnexpected, 56},
        {true, 3, false, false, kEepromUnexpected, 56},
        {true, 4, true, true, nullptr, -1},
        {true, 5, false, false, nullptr, -1},
        {true, 16, false, false, "Invalid checksum on bulk download data.", 50},
        {true, 17, false, false, "Invalid header on bulk download data.", 51},
        {true, 32, false, false, kEepromUnexpected, 56},
        {true, 35, false, false, kEepromUnexpected, 56},
        {true, 48, false, false, "Error when writing EEPROM during bulk download.", 58},
        {true, 49, false, false, "Timeout when writing EEPROM during bulk download.", 59},
        {true, 255, false, false, kEepromUnexpected, 56},
    };
    const std::vector<uint8_t> bytes =
        FilesBytes({File(0, "Main image", {{0x1000, Pattern(40, 1)}}), File(1, "", {{0x10, Pattern(8, 2)}})});
    CQPKPackage package;
    Load(package, bytes);
    sRelayScene scene;   // the camera and its clock
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fEeprom ? "EEPROM " : "flash ") + std::to_string(c.fStatus));
        CTestMessageFactory catalogue;
        AddAlertTexts(catalogue);
        CRecordingProgress progress;
        CScriptedBulkLib lib(&scene.fCamera, &progress, false, &CollectPackageLog, true);
        // A row that only works would poll until the time-out, so the finished status is appended
        // to its script and the download ends at the second poll.
        lib.fScript = {c.fStatus};
        if (c.fWorking)
            lib.fScript.push_back(QPKDownload::kBulkFinished);
        gPackageLog.clear();
        const bool finished = c.fStatus == QPKDownload::kBulkFinished || c.fWorking;
        EXPECT_EQ(c.fEeprom ? lib.EepromDownload(package, 1) : lib.FlashDownload(package, 0), finished);
        EXPECT_EQ(progress.fRange, 100);
        EXPECT_EQ(progress.fText, c.fEeprom ? "Performing EEprom Download..." : "Main image...");
        // The library leaves the progress installed in the camera's hardware object when it
        // returns, which is why the next line has to detach it.
        EXPECT_EQ(scene.fHW->InstalledProgress(), &progress);
        // progress lives for one row and the scene for all of them. Without this the hardware
        // object would keep a pointer to a destroyed progress.
        scene.fHW->SetProgress(nullptr, 0);
        // The expected calls in order: 0 at the start, 40 only where the status makes the progress
        // byte count, and 100 only on success. Flash status 3 gives 0, 40, 100, status 1 gives 0,
        // 100, and a failure stays at 0.
        std::vector<int32_t> shown = {0};
        if (c.fProgress)
            shown.push_back(40);
        if (finished)
            shown.push_back(100);
        EXPECT_EQ(progress.fValues, shown);
        if (finished) {
            EXPECT_TRUE(PackageLogged("Download time = ")) << gPackageLog.back();
            EXPECT_TRUE(catalogue.fAlerts.empty());
            // A status is read every 200 ms.
            for (size_t n = 1; n < lib.fPolls.size(); ++n)
                EXPECT_GE(lib.fPolls[n] - lib.fPolls[n - 1], QPKDownload::kBulkPollMs);
        } else {
            EXPECT_FALSE(PackageLogged("Download time"));
            // Texts without a %d take the same call, because a printf format ignores surplus
            // arguments. Flash status 4 gives "Status=4, Progres=40."
            const std::string line = CQPKLib::FormatString(c.fLine, c.fStatus);
            EXPECT_EQ(gPackageLog.back(), line);
            EXPECT_EQ(catalogue.fAlerts, c.fAlert < 0 ? std::vector<std::string>{}
                                                      : std::vector<std::string>{"alert " + std::to_string(c.fAlert)});
        }
    }
}

TEST(QPKDownloadBulk, ErrorsOfTheTransportAndTheTimeOut)
{
    // The rows with an error still carry the script {5}, so a download that overlooked the error
    // would finish successfully and fail the row. The stuck rows never leave a working status, and
    // only the limit of 120000 ms ends them, with the same number 9 as a reply that never came.
    const struct {
        const char* fWhat;
        bool fEeprom;
        int32_t fStartError, fStatusError;
        std::vector<uint8_t> fScript;
        const char* fLine;
        const char* fAlert;
        uint32_t fAtLeastMs;
    } cases[] = {
        {"the start fails", false, 5, 0, {5}, "Error 5 when starting bulk download.", "alert 48", 0},
        {"a flash status fails", false, 0, 6, {5}, "Error 6 when downloading flash data.", "alert 49", 0},
        {"an EEPROM status fails", true, 0, 6, {5}, "Error 6 when downloading EEPROM data.", "alert 57", 0},
        // Never finished is never a success.
        {"flash stuck at 3", false, 0, 0, {3}, "Error 9 when downloading flash data.", "alert 49", 120000},
        {"EEPROM stuck at 1", true, 0, 0, {1}, "Error 9 when downloading EEPROM data.", "alert 57", 120000},
    };
    const std::vector<uint8_t> bytes =
        FilesBytes({File(0, "Main image", {{0x1000, Pattern(40, 1)}}), File(1, "", {{0x10, Pattern(8, 2)}})});
    CQPKPackage package;
    Load(package, bytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sRelayScene scene;
        CTestMessageFactory catalogue;
        AddAlertTexts(catalogue);
        // Built without a progress object, so each of these paths must also cope with a null one.
        CScriptedBulkLib lib(&scene.fCamera, nullptr, false, &CollectPackageLog, true);
        lib.fStartError = c.fStartError;
        lib.fStatusError = c.fStatusError;
        lib.fScript = c.fScript;
        gPackageLog.clear();
        const uint64_t start = scene.Now();
        EXPECT_FALSE(c.fEeprom ? lib.EepromDownload(package, 1) : lib.FlashDownload(package, 0));
        EXPECT_EQ(gPackageLog.back(), c.fLine);
        EXPECT_EQ(catalogue.fAlerts, std::vector<std::string>{c.fAlert});
        EXPECT_GE(scene.Now() - start, c.fAtLeastMs);
        EXPECT_LT(scene.Now() - start, c.fAtLeastMs + 1000);
        EXPECT_FALSE(PackageLogged("Download time"));
    }

    // Without a camera nothing is tried; an entry its blocks do not fill sends nothing.
    CScriptedBulkLib lib(nullptr, nullptr, false, &CollectPackageLog, true);
    lib.fScript = {5};
    // The script would report success at the first poll, so the false result together with the
    // empty block and poll lists shows that the missing camera stopped it before the start.
    EXPECT_FALSE(lib.FlashDownload(package, 0));
    EXPECT_TRUE(lib.fBlock.empty() && lib.fPolls.empty());
    std::vector<uint8_t> wrong = bytes;
    ++wrong[Le32(&wrong[32]) + 1 + 2];
    CQPKPackage lying;
    Load(lying, wrong);
    sRelayScene scene;
    CScriptedBulkLib refused(&scene.fCamera, nullptr, false, &CollectPackageLog, true);
    refused.fScript = {5};
    EXPECT_FALSE(refused.FlashDownload(lying, 0));
    EXPECT_TRUE(refused.fBlock.empty() && refused.fPolls.empty());
}

TEST(QPKDownloadBulk, TheBackProgramsTheBody)
{
    const std::vector<QPKGenerator::sFile> files = {
        File(0, "Main image", {{0x1000, Pattern(40, 1)}, {0x2001, Pattern(20, 2)}}),
        File(1, "Calibration", {{0x10, Pattern(10, 3)}}),
    };
    CQPKPackage package;
    Load(package, FilesBytes(files));
    // The argument decides the transport: the scene made with 200 supports bulk downloads, the
    // ones made with 140 below do not and use relay messages.
    sDownloadScene scene(200);
    ASSERT_TRUE(scene.fLib.SupportsBulkDownload());
    scene.Body().fBulkBytesPerSecond = 100;   // 60 bytes in 600 ms: the percent shows

    ASSERT_TRUE(scene.fLib.FlashDownload(package, 0)) << gPackageLog.back();
    EXPECT_TRUE(Holds(scene.Body().Flash(), files[0]));
    // The body sees the two blocks whole, at their own addresses. The pieces of 16 belong to the
    // message transport.
    EXPECT_EQ(scene.Body().FlashWrites(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x1000, 40}, {0x2001, 20}}));
    EXPECT_EQ(scene.fRecorded.fText, "Main image...");
    const std::vector<int32_t>& values = scene.fRecorded.fValues;
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.front(), 0);
    EXPECT_EQ(values.back(), 100);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // Polls come every 200 ms and the writing takes 600 ms, so at least one value falls between
    // the ends. It shows that the percentage comes from the body and is not just 0 followed by
    // 100.
    EXPECT_GT(values[1], 0);
    EXPECT_LT(values[1], 100);
    EXPECT_EQ(gPackageLog.front(), "FlashDownload: Main image");
    EXPECT_TRUE(PackageLogged("Download time = "));
    EXPECT_TRUE(scene.fCatalogue.fAlerts.empty());
    // The body runs its new image, and again after a reset.
    EXPECT_EQ(scene.Body().fMode, eSimBodyMode::kNormal);
    // Running the image once is not enough: a body without a committed image comes back from a
    // reset in its boot loader, as the failed write further down shows.
    ASSERT_EQ(scene.fLib.SendReset(0x84), 0);
    EXPECT_EQ(scene.Body().fMode, eSimBodyMode::kNormal);

    ASSERT_TRUE(scene.fLib.EepromDownload(package, 1)) << gPackageLog.back();
    EXPECT_TRUE(Holds(scene.Body().EEPROM(), files[1]));
    EXPECT_EQ(scene.fRecorded.fValues.back(), 100);
    // No relay message but the reset.
    EXPECT_EQ(scene.BodyIn(), std::vector<std::string>{"84 8E 01 F0 FB FF"});
    scene.AcceptWrites();
}

TEST(QPKDownloadBulk, AStatusStuckAtWorkingFailsAfterTwoMinutes)
{
    CQPKPackage package;
    Load(package, FilesBytes({File(0, "Main image", {{0x1000, Pattern(40, 1)}})}));
    sDownloadScene scene(200);
    // Here the simulated relay reports the stuck status, so the time-out is tested through the
    // real transport and not through the scripted library.
    scene.Relay().fBulkStatus = 3;
    scene.Relay().fBulkProgress = 50;
    const uint64_t start = scene.Now();
    EXPECT_FALSE(scene.fLib.FlashDownload(package, 0));
    EXPECT_GE(scene.Now() - start, 120000u);
    EXPECT_LT(scene.Now() - start, 121000u);
    EXPECT_EQ(gPackageLog.back(), "Error 9 when downloading flash data.");
    EXPECT_EQ(scene.fCatalogue.fAlerts, std::vector<std::string>{"alert 49"});
    // 100 is kept for success. A failed download must not leave a full bar behind.
    EXPECT_NE(scene.fRecorded.fValues.back(), 100);
}

TEST(QPKDownloadMessages, FlashInPiecesOfSixteenThenTheCommit)
{
    const std::vector<QPKGenerator::sFile> files = {File(0, "", {{0x100, Pattern(20, 1)}})};
    CQPKPackage package;
    Load(package, FilesBytes(files));
    sDownloadScene scene(140);
    ASSERT_FALSE(scene.fLib.SupportsBulkDownload());
    ASSERT_TRUE(scene.fLib.FlashDownload(package, 0)) << gPackageLog.back();
    // 20 bytes from 0x100 make a full piece of 16 and a rest of 4 at 0x110. The commit is absent
    // from this list, as it is not a write of image data.
    EXPECT_EQ(scene.Body().FlashWrites(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x100, 16}, {0x110, 4}}));
    EXPECT_TRUE(Holds(scene.Body().Flash(), files[0]));
    EXPECT_TRUE(scene.Body().ImageCommitted());
    EXPECT_EQ(scene.fRecorded.fText, "Performing Flash Download please wait...");
    // This transport counts bytes, so the range is the file's size of 20 and the values are the
    // bytes written so far. The bulk transport uses a range of 100 and percentages.
    EXPECT_EQ(scene.fRecorded.fRange, 20);
    EXPECT_EQ(scene.fRecorded.fValues, (std::vector<int32_t>{0, 16, 20}));
    EXPECT_EQ(scene.fHW->InstalledProgress(), &scene.fRecorded);
    // All the numbers are hexadecimal, and Stop is the last byte itself: 0x100 + 0x14 - 1 = 0x113.
    // Next is 0 for the last block.
    EXPECT_TRUE(PackageLogged("Flash block 0: Start=000100, Stop=000113, Size=000014, Next=000000"));
    EXPECT_TRUE(PackageLogged("Download time = "));
    // The unlock, two pieces and the commit, each with the address least significant byte first.
    const std::vector<std::string> in = scene.BodyIn();
    // The order matters: the unlock opens the programming, and the commit comes only after the
    // last piece. The length byte counts 4 address bytes plus the data, so 14 is 4 + 16, 08 is 4 +
    // 4, and 06 is 4 + 2. In the commit F0 FF FF 00 is the address 0x00FFFFF0. The first 20
    // characters are seven bytes of a frame.
    ASSERT_EQ(in.size(), 4u);
    EXPECT_EQ(in[0].substr(0, 20), "84 50 04 5A C3 3C A5");
    EXPECT_EQ(in[1].substr(0, 20), "84 50 14 00 01 00 00");
    EXPECT_EQ(in[2].substr(0, 20), "84 50 08 10 01 00 00");
    EXPECT_EQ(in[3], "84 50 06 F0 FF FF 00 4F 4B 26 FF");
    ASSERT_EQ(scene.fLib.SendReset(0x84), 0);
    EXPECT_EQ(scene.Body().fMode, eSimBodyMode::kNormal);
    scene.AcceptWrites();
}

TEST(QPKDownloadMessages, EepromInMemoryWritesOfEight)
{
    const std::vector<QPKGenerator::sFile> files = {File(1, "", {{0x10, Pattern(20, 1)}})};
    CQPKPackage package;
    Load(package, FilesBytes(files));
    sDownloadScene scene(140);
    ASSERT_TRUE(scene.fLib.EepromDownload(package, 0)) << gPackageLog.back();
    EXPECT_EQ(scene.Body().EEPROMWrites(),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x10, 8}, {0x18, 8}, {0x20, 4}}));
    EXPECT_TRUE(Holds(scene.Body().EEPROM(), files[0]));
    EXPECT_EQ(scene.fRecorded.fText, "Performing EEprom Download...");
    EXPECT_EQ(scene.fRecorded.fValues, (std::vector<int32_t>{0, 8, 16, 20}));
    // No unlock, no commit: three memory requests (8 bytes + 16 x write + 64 x type 1).
    const std::vector<std::string> in = scene.BodyIn();
    // The control bytes are 8 + 48 + 64 = 0x78 and, for the last 4 bytes, 4 + 48 + 64 = 0x74. The
    // length stays at 0D for the short write, because the data field always takes eight bytes. The
    // address goes most significant byte first, the opposite of the flash messages.
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0].substr(0, 23), "84 50 0D C0 78 00 00 10");
    EXPECT_EQ(in[2].substr(0, 23), "84 50 0D C0 74 00 00 20");
    EXPECT_EQ(scene.Body().fMode, eSimBodyMode::kNormal);
    EXPECT_TRUE(PackageLogged("Download time = "));
    scene.AcceptWrites();
}

TEST(QPKDownloadMessages, AFailedWriteStopsWithItsAlert)
{
    // The status of a flash reply stands where other replies have their command byte.
    const auto reply = [](uint8_t status) { return Framed({0x50, 0x84, 1, status}); };
    // The responders tell messages apart by the length in m[2]: 4 is the unlock and 6 the commit.
    // The 40 bytes go out as 16, 16 and 8 with lengths 20, 20 and 12, so no piece is mistaken for
    // either. An acknowledgement counts as success only for the commit, so as the reply to a piece
    // it is an error, although the unlock accepts it.
    const struct {
        const char* fWhat;
        bool fEeprom;
        uint32_t fFailWrite;   // the body's n-th write fails (0: none)
        // A scripted body instead: the status of each write (unset: no reply).
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> fResponder;
        const char* fLine;
        const char* fAlert;
    } cases[] = {
        {"the second piece refused", false, 2, nullptr, "Error 15 when downloading flash data.", "alert 18"},
        {"no reply to a piece", false, 0,
         [&](const std::vector<uint8_t>& m) { return m[2] == 4 ? reply(0) : std::vector<uint8_t>{}; },
         "Error 9 when downloading flash data.", "alert 18"},
        {"the commit refused", false, 0,
         [&](const std::vector<uint8_t>& m) { return reply(m[2] == 6 && m[6] == 0 ? 3 : 0); },
         "Error 15 when finalising the download to the flash memory.", "alert 19"},
        {"the acknowledgement of a piece", false, 0,
         [&](const std::vector<uint8_t>&) { return reply(kQPKFlashCommitAcknowledge); },
         "Error 15 when downloading flash data.", "alert 18"},
        {"EEPROM past the memory", true, 0, nullptr, "Error 12 when downloading Eeprom data.", "alert 23"},
        // Nothing is sent for an address the request cannot carry.
        {"EEPROM past 24 bits", true, 0, [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; },
         "Error 11 when downloading Eeprom data.", "alert 23"},
    };
    // "Calibration" fills 0x7F8 to 0x7FF with its first request, and the second starts at 0x800.
    // "Far" begins below the 24-bit limit but ends at 0x1000003, and it is refused whole before
    // its first byte is sent.
    const std::vector<QPKGenerator::sFile> files = {File(0, "Main image", {{0x100, Pattern(40, 1)}}),
                                                    File(1, "Calibration", {{0x7F8, Pattern(16, 2)}}),
                                                    File(1, "Far", {{0xFFFFFC, Pattern(8, 3)}})};
    CQPKPackage package;
    Load(package, FilesBytes(files));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sDownloadScene scene(140);
        scene.Body().fFailFlashWrite = c.fFailWrite;
        if (c.fResponder)
            scene.Relay().fResponder = c.fResponder;
        // An EEPROM row with a responder takes the file "Far". That responder never answers, so a
        // message sent by mistake would end in error 9 instead of the expected 11.
        const uint32_t eepromFile = c.fResponder && c.fEeprom ? 2 : 1;
        EXPECT_FALSE(c.fEeprom ? scene.fLib.EepromDownload(package, eepromFile) : scene.fLib.FlashDownload(package, 0));
        if (eepromFile == 2)
            EXPECT_TRUE(scene.Relay().fMessages.empty());
        EXPECT_EQ(gPackageLog.back(), c.fLine);
        EXPECT_EQ(scene.fCatalogue.fAlerts, std::vector<std::string>{c.fAlert});
        EXPECT_FALSE(PackageLogged("Download time"));
        // A flash left half-written stays uncommitted: the body comes back in its boot loader.
        if (c.fFailWrite != 0) {
            // The commit is skipped once a piece has failed. Only the first of the three pieces
            // was written, and the missing commit is what keeps the body from starting this image
            // after the reset.
            EXPECT_FALSE(scene.Body().ImageCommitted());
            EXPECT_EQ(scene.Body().FlashWrites().size(), 1u);
            ASSERT_EQ(scene.fLib.SendReset(0x84), 0);
            EXPECT_EQ(scene.Body().fMode, eSimBodyMode::kBoot);
        }
        scene.AcceptWrites();
    }
}

TEST(QPKDownloadMessages, StartAndWriteOfTheBootLoader)
{
    // A refusal is final, and only a missing reply leads to the one resend. The acknowledgement
    // status is valid at the commit address alone. The row with two lost replies has a third, good
    // one ready, so a further attempt would succeed and be noticed.
    const struct {
        const char* fWhat;
        uint8_t fCount;
        uint32_t fAddress;
        std::vector<std::optional<uint8_t>> fReplies;   // the status of each send; none: no reply
        int32_t fResult;
        size_t fSent;
    } cases[] = {
        {"17 bytes", 17, 0x100, {0}, CQPKLib::kInvalidParameter, 0},
        {"no bytes", 0, 0x100, {0}, CQPKLib::kInvalidParameter, 0},
        {"status 0", 4, 0x12345678, {0}, 0, 1},
        {"status 3", 4, 0x100, {3}, CQPKLib::kFlashWriteFailed, 1},
        {"the acknowledgement at the commit address", 2, kQPKFlashCommitAddress, {kQPKFlashCommitAcknowledge}, 0, 1},
        {"the acknowledgement elsewhere", 2, 0x100, {kQPKFlashCommitAcknowledge}, CQPKLib::kFlashWriteFailed, 1},
        {"one lost reply", 16, 0x100, {std::nullopt, 0}, 0, 2},
        {"two lost replies", 16, 0x100, {std::nullopt, std::nullopt, 0}, CQPKLib::kReplyTimeout, 2},
    };
    // 17 bytes, so that even the row with too large a count points at enough data.
    const std::vector<uint8_t> data = Pattern(17, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sDownloadScene scene(140);
        size_t sent = 0;
        scene.Relay().fResponder = [&](const std::vector<uint8_t>&) {
            // One entry for each send, and the last one repeats. The counter moves on with each
            // message, so after the first send of {none, 0} the resend gets status 0.
            const std::optional<uint8_t> status = c.fReplies[std::min(sent++, c.fReplies.size() - 1)];
            // The reply's command byte is not looked at.
            return status ? Framed({0x50, 0x84, 1, *status}) : std::vector<uint8_t>{};
        };
        EXPECT_EQ(scene.fLib.FlashWrite(0x84, 0x50, c.fCount, c.fAddress, data.data()), c.fResult);
        ASSERT_EQ(scene.Relay().fMessages.size(), c.fSent);
        if (c.fAddress == 0x12345678)
            EXPECT_EQ(scene.Relay().fMessages[0], Framed({0x84, 0x50, 8, 0x78, 0x56, 0x34, 0x12, data[0], data[1],
                                                          data[2], data[3]}));
    }

    // The unlock: one attempt, up to 15 s for any reply.
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        sDownloadScene scene(140);
        scene.Relay().fResponder = [&](const std::vector<uint8_t>&) {
            return answered ? Framed({0x50, 0x84, 1, 0x77}) : std::vector<uint8_t>{};
        };
        const uint64_t start = scene.Now();
        // Any reply counts as success, even the arbitrary 0x77, so this call does not tell whether
        // the body accepted the unlock. A silent body costs the full wait, and the request is not
        // repeated.
        EXPECT_EQ(scene.fLib.StartFlashProgramming(0x84, 0x50), answered ? 0 : CQPKLib::kReplyTimeout);
        ASSERT_EQ(scene.Relay().fMessages.size(), 1u);
        EXPECT_EQ(scene.Relay().fMessages[0], Framed({0x84, 0x50, 4, kQPKFlashUnlock[0], kQPKFlashUnlock[1],
                                                      kQPKFlashUnlock[2], kQPKFlashUnlock[3]}));
        if (!answered) {
            EXPECT_GE(scene.Now() - start, 15000u);
            EXPECT_LT(scene.Now() - start, 16000u);
        }
    }
}

TEST(QPKDownloadTestCommands, EachBlockIsAModTest)
{
    // Each block must hold exactly three bytes, the arguments of one ModTest, and its address
    // supplies the test command: 0x132 gives 0x32. The second file breaks the size rule with four
    // bytes.
    const std::vector<QPKGenerator::sFile> files = {
        File(2, "Prepare", {{0x132, {1, 2, 3}}, {0x43, {4, 5, 6}}}),
        File(0, "Four bytes", {{0x32, {1, 2, 3, 4}}}),
    };
    CQPKPackage package;
    Load(package, FilesBytes(files));
    {
        sDownloadScene scene(140);
        EXPECT_TRUE(scene.fLib.TestCmd(package, 0));
        EXPECT_EQ(gPackageLog.front(), "TestCmd: Prepare");
        const std::vector<std::string> in = scene.BodyIn();
        ASSERT_EQ(in.size(), 2u);
        // The low byte of the start address is the test command.
        EXPECT_EQ(in[0].substr(0, 23), "84 50 05 B1 32 01 02 03");
        EXPECT_EQ(in[1].substr(0, 23), "84 50 05 B1 43 04 05 06");
        EXPECT_TRUE(scene.fCatalogue.fAlerts.empty());
    }
    {
        sDownloadScene scene(140);
        EXPECT_FALSE(scene.fLib.TestCmd(package, 1));
        EXPECT_EQ(gPackageLog.back(), "Error in TestCmd. Size=4, shall be 3.");
        EXPECT_EQ(scene.fCatalogue.fAlerts, std::vector<std::string>{"alert 24"});
        // The size is checked before sending, so a block of the wrong size never reaches the body.
        EXPECT_TRUE(scene.Relay().fMessages.empty());
    }
    {
        sDownloadScene scene(140);
        // The boot loader takes the message but does not answer a ModTest. The first command fails
        // after its resend and the second is never sent, which makes 2 messages and not 4.
        scene.Body().fMode = eSimBodyMode::kBoot;
        EXPECT_FALSE(scene.fLib.TestCmd(package, 0));
        EXPECT_EQ(gPackageLog.back(), "Error 9 when send ModTestRequest.");
        EXPECT_EQ(scene.fCatalogue.fAlerts, std::vector<std::string>{"alert 25"});
        EXPECT_EQ(scene.Relay().fMessages.size(), 2u);   // the first command, sent twice
    }
}
