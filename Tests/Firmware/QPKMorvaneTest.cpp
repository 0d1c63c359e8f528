// The camera-body relay link in both forms: the pages Connect writes and its waits, messages out
// and back through page 0x2D in both layouts, the acknowledgement wait, the bulk image, leaving
// relay mode and the reboots; against the simulated back and its camera body on the virtual clock.
#include "RelayScene.h"
#include "UQPKLib.h"
#include "UQPKMorvane.h"
#include "USimPagesCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace relay_scene;

namespace {

// A scene of one layout with the link of that layout (the first one on a back in its loader).
struct sLinkScene : sRelayScene {
    explicit sLinkScene(bool firstLayout)
        : sRelayScene(firstLayout ? FirstLayoutBack() : LaterBack(), firstLayout ? 2 : 1)
    {
        if (firstLayout)
            fLink = std::make_unique<CQPKMorvane>(&fProgress, &fCamera, nullptr);
        else
            fLink = std::make_unique<CQPKMorvane2>(&fProgress, &fCamera, nullptr);
    }
    // Both logs are emptied after the connection, so the counts and transfer lists a test reads
    // begin with its own calls. The ASSERT leaves just this helper when it fails; the test that
    // called it runs on.
    void Connect()
    {
        ASSERT_EQ(fLink->Connect(), 0);
        fSim.Log().Clear();
        Body().ClearLog();
    }
    // Holds raw pointers to the progress and camera of the base scene. Members are destroyed
    // before the base, so both outlive the link.
    std::unique_ptr<CQPKMorvane> fLink;
};

}   // namespace

TEST(QPKMorvaneConnect, PagesInOrderWithTheSwitchWait)
{
    // A transfer reads as direction, then page in hex for a read or byte count for a write: W42 is
    // the 34-byte page plus 8, W57 is 49 plus 8.
    const struct {
        bool fFirst;
        std::vector<std::string> fTransfers;
        // Counted from zero, so 3 names W57 in the first layout and W148 in the later one; the
        // wait lies between that transfer and the one at index 4.
        size_t fWaitAfter;   // the transfer after which the 3000 ms wait falls
    } cases[] = {
        // Camera body page (34 bytes + 8), display setup (49 + 8), relay (48 + 8) enabled, option,
        // read back.
        {true, {"R25", "W42", "R2C", "W57", "R2D", "W56", "W56", "R2D"}, 3},
        // Identity, camera body (its length from the back: probe and read), relay likewise, also
        // when it is read back.
        {false, {"R20", "R25", "R25", "W148", "R2D", "R2D", "W68", "W68", "R2D", "R2D"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fFirst ? "first layout" : "later layout");
        sLinkScene scene(c.fFirst);
        scene.fSim.Log().Clear();
        ASSERT_EQ(scene.fLink->Connect(), 0);
        EXPECT_TRUE(scene.fLink->IsConnected());
        EXPECT_EQ(scene.Transfers(), c.fTransfers);
        const auto timed = scene.TimedTransfers();
        // Guards the indexing below: with a wait after index 3 the list must hold at least five
        // transfers.
        ASSERT_GT(timed.size(), c.fWaitAfter + 1);
        const uint64_t gap = timed[c.fWaitAfter + 1].fMs - timed[c.fWaitAfter].fMs;
        EXPECT_GE(gap, 3000u);
        // The upper bound leaves 100 ms for the transfers themselves and would catch a wait that
        // is made twice.
        EXPECT_LT(gap, 3100u);
        EXPECT_EQ(scene.Relay().fEnabled, 1);
        EXPECT_EQ(scene.Relay().fOption, 1);
        if (c.fFirst) {
            EXPECT_TRUE(scene.Body().RelaySelected());
            EXPECT_EQ(SimAux(scene.Back()).fDisplay.fDisplayMode & 0xFF, 0x80);
        } else {
            EXPECT_EQ(SimCameraBody(scene.Back()).fBodyIndex, 28u);
            EXPECT_EQ(SimCameraBody(scene.Back()).fLastMask, 0x1u);
        }
    }
}

TEST(QPKMorvaneConnect, RefusedWithoutProgressOrRelay)
{
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first layout" : "later layout");
        {
            sLinkScene scene(first);
            // The scene's own link has a progress, so a second one is built without it. The two
            // branches differ in type, and the later form's pointer converts to the first form's.
            auto link = first ? std::make_unique<CQPKMorvane>(nullptr, &scene.fCamera, nullptr)
                              : std::make_unique<CQPKMorvane2>(nullptr, &scene.fCamera, nullptr);
            scene.fSim.Log().Clear();
            EXPECT_EQ(link->Connect(), CQPKLib::kNotConnected);
            // Reads are allowed before the refusal, but no page may have been written to the back.
            for (const std::string& t : scene.Transfers())
                EXPECT_NE(t[0], 'W') << t;
            EXPECT_EQ(link->CheckCancel(), CQPKLib::kNoDeviceSelected);
        }
        {
            sLinkScene scene(first);
            CTestMessageFactory catalogue;
            catalogue.AddText("Ostra1FirmwareInfo#13", "No relay in this back");
            // With the capability cleared the back still answers its pages; the refusal comes from
            // what the relay page says and is shown to the user as exactly one alert.
            scene.Relay().fCapability = 0;
            EXPECT_EQ(scene.fLink->Connect(), CQPKLib::kNotConnected);
            EXPECT_FALSE(scene.fLink->IsConnected());
            EXPECT_EQ(catalogue.fAlerts, std::vector<std::string>{"No relay in this back"});
            // A well-formed message with one payload byte, so the missing connection is what gets
            // it refused.
            const uint8_t message[] = {0x84, 0x50, 1, 0x80};
            EXPECT_EQ(scene.fLink->SendMessage(message), CQPKLib::kNotConnected);
        }
    }
}

TEST(QPKMorvaneConnect, ACancelStopsBeforeTheNextPage)
{
    sLinkScene scene(false);
    CCancellingProgress progress;
    progress.fCancelFrom = 1;
    CQPKMorvane2 link(&progress, &scene.fCamera, nullptr);
    scene.fSim.Log().Clear();
    EXPECT_EQ(link.Connect(), CQPKLib::kNotConnected);
    // The identity read is still completed; the cancel takes effect before the camera body page is
    // touched.
    EXPECT_EQ(scene.Transfers(), std::vector<std::string>{"R20"});
    // Connect gives the same kNotConnected for a cancel as for a missing relay, so a caller who
    // must tell them apart asks CheckCancel.
    EXPECT_EQ(link.CheckCancel(), CQPKLib::kUserAborted);
}

TEST(QPKMorvaneMessage, FramedOnTheBusAndRepliedInBothLayouts)
{
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first layout" : "later layout");
        sLinkScene scene(first);
        scene.Connect();
        // These three bytes come back as the tail of the ModTest reply below, after 0xA1 and the
        // test number 0x10.
        scene.Body().fTestResults[0x10] = {0xAA, 0xBB, 0xCC};
        CQPKLib lib(&scene.fCamera, &scene.fProgress, false, nullptr, false);
        // Through the link directly: 27 payload bytes go out as 32 and the bus accepts them.
        std::vector<uint8_t> message = {0x84, 0x50, 27};
        for (uint8_t i = 0; i < 27; ++i)
            message.push_back(i);
        // Just a pointer is passed, so the link has to take the length from the third byte, which
        // must agree with the payload that follows.
        ASSERT_EQ(scene.fLink->SendMessage(message.data()), 0);
        ASSERT_EQ(scene.Relay().fMessages.size(), 1u);
        EXPECT_EQ(scene.Relay().fMessages.back(), Framed(message));
        // Three leading bytes, 27 of payload, the check byte and the end marker make 32, the
        // largest frame that fits.
        EXPECT_EQ(scene.Relay().fMessages.back().size(), 32u);
        ASSERT_EQ(scene.Body().Log().size(), 1u);
        EXPECT_EQ(scene.Body().Log()[0].substr(0, 3), "in ");

        // One payload byte more would make a frame of 33. It is refused before the relay sees it,
        // so the message count below stays at 1.
        message[2] = 28;
        message.push_back(27);
        EXPECT_EQ(scene.fLink->SendMessage(message.data()), CQPKLib::kMessageTooLong);
        EXPECT_EQ(scene.Relay().fMessages.size(), 1u);

        // A ModTest there and back.
        const uint8_t request[] = {0x84, 0x50, 5, 0xB1, 0x10, 0, 0, 0};
        ASSERT_EQ(scene.fLink->SendMessage(request), 0);
        EXPECT_EQ(scene.fLink->WaitSent(), 0);
        CQPKLib::tMessage reply = {};
        // The simulated body answers in virtual time; nothing arrives until the clock is moved on.
        scene.fSim.Clock().Advance(100);
        ASSERT_EQ(scene.fLink->ReceiveMessage(reply), 0);
        // The first two bytes change places in the reply, since sender and receiver are exchanged.
        // Three leading bytes, five of payload and two of framing give the 10 compared.
        EXPECT_EQ(std::vector<uint8_t>(reply, reply + 10), Framed({0x50, 0x84, 5, 0xA1, 0x10, 0xAA, 0xBB, 0xCC}));
    }
}

TEST(QPKMorvaneMessage, TheBusDropsABadCheckByteOrEndMarker)
{
    sLinkScene scene(false);
    scene.Connect();
    // The frames go out through the page itself, because the link builds its own check byte and
    // end marker and could not send a wrong one. The page is read first so that it holds the
    // back's present values.
    CModePageI2Crelay2 page(false);
    ASSERT_EQ(scene.fHW->ReadModePage(page, kModePageRelay), 0);
    std::vector<uint8_t> bad = Framed({0x84, 0x50, 1, 0x80});
    // In this six-byte frame index 4 is the check byte and index 5 the end marker. Flipping one
    // bit is certain to make the check differ.
    bad[4] ^= 1;
    // The page write succeeds even though the frame is bad; the loss shows up in the body's log
    // and in the reply that never comes.
    ASSERT_EQ(page.SendMessage(*scene.fHW, bad.data(), 1), 0);
    // Built afresh so that the check byte is right again and the end marker is the sole error.
    bad = Framed({0x84, 0x50, 1, 0x80});
    bad[5] = 0xFE;
    ASSERT_EQ(page.SendMessage(*scene.fHW, bad.data(), 1), 0);
    ASSERT_EQ(scene.Body().Log().size(), 2u);
    EXPECT_EQ(scene.Body().Log()[0].substr(0, 10), "drop check");
    EXPECT_EQ(scene.Body().Log()[1].substr(0, 8), "drop end");
    // Ten times the wait that brings a reply in the other tests, so an empty answer means the body
    // stayed silent rather than slow.
    scene.fSim.Clock().Advance(1000);
    CQPKLib::tMessage reply = {};
    EXPECT_EQ(scene.fLink->ReceiveMessage(reply), CQPKLib::kReceiveEmpty);
}

TEST(QPKMorvaneMessage, AcknowledgementWaitAndLongReply)
{
    sLinkScene scene(false);
    scene.Connect();
    sSimFault stuck;
    stuck.fKind = eSimFaultKind::kRelayUnacknowledged;
    scene.Back().Faults().Add(stuck);
    const uint8_t request[] = {0x84, 0x50, 1, 0x80};
    // The send itself succeeds with the fault in place; the missing acknowledgement is reported by
    // WaitSent alone.
    ASSERT_EQ(scene.fLink->SendMessage(request), 0);
    const uint64_t start = scene.Now();
    EXPECT_EQ(scene.fLink->WaitSent(), CQPKLib::kNotAcknowledged);
    // The wait has to run past 100 ms before it gives up, and must end soon after that.
    EXPECT_GE(scene.Now() - start, 101u);
    EXPECT_LT(scene.Now() - start, 140u);

    // A reply that claims 40 bytes gives the 32 the area holds.
    std::vector<uint8_t> longReply(40);
    std::iota(longReply.begin(), longReply.end(), uint8_t(1));
    // The vector is captured by reference, so it has to stay alive until the last message that is
    // answered.
    scene.Relay().fResponder = [&](const std::vector<uint8_t>&) { return longReply; };
    ASSERT_EQ(scene.fLink->SendMessage(request), 0);
    scene.fSim.Clock().Advance(100);
    CQPKLib::tMessage reply = {};
    ASSERT_EQ(scene.fLink->ReceiveMessage(reply), 0);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 32), std::vector<uint8_t>(longReply.begin(), longReply.begin() + 32));
}

TEST(QPKMorvaneMessage, AFailedPageWriteIsTheSendsFailure)
{
    sLinkScene scene(false);
    scene.Connect();
    sSimFault refuse;
    // 0x55 is the SCSI MODE SELECT(10) command, which carries the page writes. The fault is added
    // after Connect, which writes pages too and would otherwise fail first.
    refuse.fOpcode = 0x55;
    refuse.fKind = eSimFaultKind::kCheckCondition;
    refuse.fSenseKey = kSimSenseIllegalRequest;
    refuse.fAsc = kSimAscInvalidParameter;
    scene.Back().Faults().Add(refuse);
    const uint8_t request[] = {0x84, 0x50, 1, 0x80};
    EXPECT_LT(scene.fLink->SendMessage(request), 0);
    EXPECT_TRUE(scene.Relay().fMessages.empty());
}

TEST(QPKMorvaneWakeUp, TheLineMakesTheBodyReport)
{
    sLinkScene scene(false);
    scene.Connect();
    CQPKLib lib(&scene.fCamera, &scene.fProgress, false, nullptr, false);
    ASSERT_EQ(scene.fLink->SetWakeUp(true), 0);
    EXPECT_TRUE(scene.Body().WakeUpLine());
    // No message has been sent yet: raising the line is enough to make the body report with 0xE5.
    scene.fSim.Clock().Advance(10);
    CQPKLib::tMessage reply = {};
    ASSERT_EQ(scene.fLink->ReceiveMessage(reply), 0);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 6), Framed({0x50, 0x84, 1, 0xE5}));
    const uint8_t acknowledge[] = {0x84, 0x50, 2, 0xF6, 0};
    ASSERT_EQ(scene.fLink->SendMessage(acknowledge), 0);
    scene.fSim.Clock().Advance(100);
    ASSERT_EQ(scene.fLink->ReceiveMessage(reply), 0);
    // The buffer still holds 0xE5 from the first report, so the proof of a second one is that
    // ReceiveMessage returned 0 and not kReceiveEmpty.
    EXPECT_EQ(reply[3], 0xE5);
    ASSERT_EQ(scene.fLink->SetWakeUp(false), 0);
    EXPECT_FALSE(scene.Body().WakeUpLine());
    // A released line is written to the relay as 2, not as 0.
    EXPECT_EQ(scene.Relay().fWakeUpLine, 2);
}

TEST(QPKMorvaneBulk, HeaderThenPiecesThenTheSwitch)
{
    sLinkScene scene(false);
    scene.Connect();
    std::vector<uint8_t> block(1536);
    // The values run through all 256 bytes and repeat six times in the block, so the sum is 6 *
    // 32640 = 195840, which does not fit in 16 bits.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i * 7);
    const uint32_t sum = std::accumulate(block.begin(), block.end(), 0u);
    scene.fSim.Log().Clear();
    const uint64_t start = scene.Now();
    ASSERT_EQ(scene.fLink->BulkDownload(block.data(), uint32_t(block.size())), 0);
    // The three waits of a bulk download add up to at least 700 ms of virtual time.
    EXPECT_GE(scene.Now() - start, 200u + 200u + 300u);
    EXPECT_EQ(scene.Body().BulkHeaderLength(), 1536u);
    EXPECT_EQ(scene.Body().BulkHeaderSum(), sum);
    EXPECT_EQ(scene.Body().BulkPieces(), (std::vector<uint32_t>{1024, 512}));
    EXPECT_EQ(scene.Body().BulkImage(), block);
    const std::vector<std::string> transfers = scene.Transfers();
    ASSERT_GE(transfers.size(), 4u);
    // An 8-byte header goes to 20, then the pieces to 13 and 14 in turn: 1024 bytes and the
    // remaining 512. The mode page write that starts the programming must come last, once the
    // whole image is across.
    EXPECT_EQ(std::vector<std::string>(transfers.begin(), transfers.begin() + 3),
              (std::vector<std::string>{"D20:8", "D13:1024", "D14:512"}));
    EXPECT_EQ(transfers.back()[0], 'W');
    EXPECT_EQ(scene.Relay().fBulkStarts, 1u);

    // The last piece is made whole granules of 512.
    std::vector<uint8_t> odd(1100, 0x11);
    ASSERT_EQ(scene.fLink->BulkDownload(odd.data(), uint32_t(odd.size())), 0);
    // 1100 bytes leave 76 after the first piece, and those are sent as 512. The body's list starts
    // again with each download, otherwise it would hold four entries here.
    EXPECT_EQ(scene.Body().BulkPieces(), (std::vector<uint32_t>{1024, 512}));

    // The back's bulk values.
    scene.Relay().fBulkStatus = 3;
    scene.Relay().fBulkProgress = 40;
    uint8_t status = 0, progress = 0;
    ASSERT_EQ(scene.fLink->GetBulkStatus(status, progress), 0);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(progress, 40);
}

TEST(QPKMorvaneBulk, AFailedPieceStopsWithoutTheSwitch)
{
    sLinkScene scene(false);
    scene.Connect();
    sSimFault refuse;
    refuse.fOpcode = 0x2A;
    // 14 is where the second piece goes, so the header and the first 1024 bytes still get through.
    // 0x2A is the SCSI WRITE(10) command.
    refuse.fSelector = 14;
    refuse.fKind = eSimFaultKind::kCheckCondition;
    refuse.fSenseKey = kSimSenseIllegalRequest;
    refuse.fAsc = kSimAscInvalidField;
    scene.Back().Faults().Add(refuse);
    std::vector<uint8_t> block(1536, 1);
    const uint64_t start = scene.Now();
    EXPECT_NE(scene.fLink->BulkDownload(block.data(), uint32_t(block.size())), 0);
    // A failed download takes the same 700 ms at least; the failure does not cut the waits short.
    EXPECT_GE(scene.Now() - start, 200u + 200u + 300u);
    EXPECT_EQ(scene.Relay().fBulkStarts, 0u);
}

TEST(QPKMorvaneBulk, OnlyALaterRelayOfLayoutTwoProgramsByItself)
{
    // The later layout alone is not enough: revision 140 has it but carries relay layout 1, and
    // programming by itself needs layout 2. These cases go through CQPKLib, which picks the form
    // of the link.
    const struct {
        const char* fWhat;
        bool fFirst;
        uint16_t fRevision;
        bool fBulk;
    } cases[] = {
        {"first layout", true, kSimFirstLayoutsBelowRevision - 1, false},
        {"later layout, relay layout 1", false, 140, false},
        {"later layout, relay layout 2", false, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sSimBackConfig config = c.fFirst ? FirstLayoutBack() : LaterBack();
        config.fFirmwareRevision = c.fRevision;
        sRelayScene scene(config, c.fFirst ? 2 : 1);
        CQPKLib lib(&scene.fCamera, &scene.fProgress, false, nullptr, false);
        ASSERT_EQ(lib.SelectInterface(), 0);
        ASSERT_EQ(lib.Connect(), 0);
        EXPECT_EQ(lib.SupportsBulkDownload(), c.fBulk);
        if (c.fFirst) {
            uint8_t status = 9, progress = 9;
            // The first form answers 1 to the bulk calls, even for a null block of length 0.
            EXPECT_EQ(lib.BulkDownload(nullptr, 0), 1);
            EXPECT_EQ(lib.GetBulkStatus(status, progress), 1);
        }
    }
}

TEST(QPKMorvaneDisconnect, TheFirstFormClosesTheTransport)
{
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first layout" : "later layout");
        sLinkScene scene(first);
        scene.Connect();
        EXPECT_EQ(scene.fLink->Disconnect(), 0);
        EXPECT_FALSE(scene.fLink->IsConnected());
        EXPECT_EQ(scene.Relay().fEnabled, 0);
        // Both forms switch the relay off, but after the first form's Disconnect the transport is
        // closed as well, while the later form leaves it open.
        EXPECT_EQ(scene.fTransport.IsConnected(), !first);
    }
}

TEST(QPKMorvaneReboot, FirstFormResetsTheBackOrAnswersTheCancel)
{
    {
        sLinkScene scene(true);
        scene.Connect();
        EXPECT_EQ(scene.fLink->Reboot(), 0);
        EXPECT_EQ(scene.Back().ResetCodes(), std::vector<uint8_t>{4});
        // The reset leaves the relay selected and the transport open, unlike Disconnect in this
        // form.
        EXPECT_TRUE(scene.Body().RelaySelected());
        EXPECT_TRUE(scene.fTransport.IsConnected());
    }
    {
        sLinkScene scene(true);
        CCancellingProgress progress;
        progress.fCancelFrom = 1;
        // This link is never connected; Reboot still runs its wait of 3000 ms, then answers the
        // cancel without sending a reset to the back.
        CQPKMorvane link(&progress, &scene.fCamera, nullptr);
        const uint64_t start = scene.Now();
        EXPECT_EQ(link.Reboot(), CQPKMorvane::kRebootCancelled);
        EXPECT_GE(scene.Now() - start, 3000u);
        EXPECT_TRUE(scene.Back().ResetCodes().empty());
    }
}

TEST(QPKMorvaneReboot, LaterFormReconnectsTheCameraBody)
{
    sLinkScene scene(false);
    scene.Connect();
    const uint64_t start = scene.Now();
    EXPECT_EQ(scene.fLink->Reboot(), 0);
    EXPECT_GE(scene.Now() - start, 2000u);
    EXPECT_EQ(scene.fHW->fReconnects, 1);
    // The transport stays open but the link does not count as connected, so Connect has to be
    // called again before the next message.
    EXPECT_FALSE(scene.fLink->IsConnected());
    EXPECT_TRUE(scene.fTransport.IsConnected());
}
