// The simulated pass-through: exclusive access, time on the clock, the asynchronous queue and the
// faults as a transport sees them.
#include "SimExchange.h"
#include "SimFixture.h"
#include "USimCdbLog.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Walks through the results of Open and Close, then the transfer limit. Refused calls must leave
// the log empty, as they never become an exchange.
TEST(SimPassThroughOpen, ExclusiveAccess)
{
    CSimFixture sim;
    CSimPassThrough& device = sim.PassThrough();
    // Without exclusive access a command fails as a call, and never reaches the back.
    const sSimSent closed = SendIn(device, {0x12, 0, 0, 0, 96, 0}, 96);
    // A refused call shows in the platform result, not in the SCSI status, which belongs to
    // commands that were carried out.
    EXPECT_EQ(closed.fOutcome.fPlatformResult, kSimNotOpen);
    EXPECT_EQ(sim.Log().Count(), 0u);

    device.SetHeldElsewhere(true);
    EXPECT_EQ(device.Open(), kScsiHeldElsewhere);
    device.SetHeldElsewhere(false);
    EXPECT_EQ(device.Open(), 0);
    // Opening twice through the same channel has its own result, distinct from the one for a
    // device held elsewhere.
    EXPECT_EQ(device.Open(), kScsiAlreadyOpenHere);
    EXPECT_EQ(device.Close(), 0);
    EXPECT_EQ(device.Close(), kSimNotOpen);

    sSimFault held;
    held.fKind = eSimFaultKind::kHeldElsewhere;
    // The fault uses up one count for each Open it refuses, so the third attempt succeeds.
    held.fCount = 2;
    sim.Back().Faults().Add(held);
    EXPECT_EQ(device.Open(), kScsiHeldElsewhere);
    EXPECT_EQ(device.Open(), kScsiHeldElsewhere);
    EXPECT_EQ(device.Open(), 0);
    EXPECT_EQ(device.MaxTransfer(), 2048000u);

    // Like the kernel's pass-through, a transfer above the device's limit fails as a call.
    device.SetMaxTransfer(65536);
    EXPECT_EQ(device.MaxTransfer(), 65536u);
    // One byte over the limit: bytes 6 to 8 of the block are 0x010001, or 65537. Execute and
    // Submit must both refuse it.
    EXPECT_EQ(SendIn(device, {0x28, 0, 1, 0, 0, 0, 0x01, 0, 0x01, 0}, 65537).fOutcome.fPlatformResult, kSimTooLarge);
    std::vector<uint8_t> buffer(65537);
    EXPECT_EQ(device.Submit(MakeCommand({0x28, 0, 1, 0, 0, 0, 0x01, 0, 0x01, 0}, eDataDirection::kFromDevice, buffer)),
              kSimTooLarge);
    EXPECT_EQ(sim.Log().Count(), 0u);
}

// Measures how far one synchronous read moves the clock: the fixed command time plus the transfer
// time.
TEST(SimPassThroughTiming, SynchronousCommandsTakeTheirTimeOnTheClock)
{
    sSimBackConfig config;
    config.fCommandMilliseconds = 3;
    CSimFixture sim(config);
    ASSERT_EQ(sim.PassThrough().Open(), 0);
    sim.Back().RegisterReadSelector(1, [](CSimBack&, uint32_t, uint8_t*, uint32_t n) { return sSimReply::Good(n); });
    // With a read step of 0, looking at the clock doesn't move it, so the difference is the
    // command's time alone.
    sim.Clock().SetReadStep(0);
    const int64_t before = sim.Clock().Peek();
    // 3 ms for the command, 25.6 ms for 2,048,000 bytes at 80 MB/s.
    SendIn(sim.PassThrough(), {0x28, 0, 1, 0, 0, 0, 0x1F, 0x40, 0x00, 0}, 2048000);
    // The sum is 28.6 ms, which the clock's whole milliseconds round up to 29.
    EXPECT_EQ(sim.Clock().Peek() - before, 29);
}

// Follows a submitted command to its end: pending, completed, collected once, and in the last part
// aborted.
TEST(SimPassThroughAsync, CompletesWhenTheClockHasPassedItsTransferTime)
{
    sSimBackConfig config;
    config.fCommandMilliseconds = 0;
    // In manual mode the clock moves only when the test advances it, so the moment of completion
    // can be hit exactly.
    CSimFixture sim(config, CVirtualClock::eMode::kManual);
    CSimPassThrough& device = sim.PassThrough();
    ASSERT_EQ(device.Open(), 0);
    sim.Back().RegisterReadSelector(1, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t n) {
        // Only the last byte is marked, so the buffer's end tells whether the data has landed.
        bytes[n - 1] = 0x77;
        return sSimReply::Good(n);
    });
    std::vector<uint8_t> buffer(2048000, 0);
    const sScsiCommand command =
        MakeCommand({0x28, 0, 1, 0, 0, 0, 0x1F, 0x40, 0x00, 0}, eDataDirection::kFromDevice, buffer);
    ASSERT_EQ(device.Submit(command), 0);
    sScsiOutcome outcome;
    EXPECT_FALSE(device.Poll(0, outcome));
    // With no command time the read takes 25.6 ms: still pending after 25, complete after 26.
    sim.Clock().Advance(25);
    EXPECT_FALSE(device.Poll(0, outcome));
    EXPECT_EQ(buffer.back(), 0);                 // nothing lands before the end
    // The exchange is logged on completion, not when it is submitted.
    EXPECT_EQ(sim.Log().Count(), 0u);
    sim.Clock().Advance(1);
    ASSERT_TRUE(device.Poll(0, outcome));
    EXPECT_EQ(outcome.fTaskStatus, 0);
    EXPECT_EQ(buffer.back(), 0x77);
    EXPECT_FALSE(device.Poll(0, outcome));       // once only
    ASSERT_EQ(sim.Log().Count(), 1u);
    // A line starts with the time, then A for an asynchronous exchange (S for a synchronous one).
    EXPECT_EQ(sim.Log().Lines()[0].substr(0, 10), "1000000 A ");

    // A poll that waits is woken by the clock moving on; an aborted command never lands.
    ASSERT_EQ(device.Submit(command), 0);
    // The thread stops once the command has been collected. The limit of 1000100 ends it even if
    // that never happens, so join can't hang.
    std::thread mover([&] {
        while (device.PendingCount() != 0 && sim.Clock().Peek() < 1000100)
            sim.Clock().Advance(1);
    });
    EXPECT_TRUE(device.Poll(1000, outcome));
    mover.join();
    // The previous transfer left 0x77 here; clearing it lets the last check see whether the
    // aborted one wrote anything.
    buffer.back() = 0;
    ASSERT_EQ(device.Submit(command), 0);
    device.Abort();
    // Far more than the 26 ms the transfer needs, so the command would have completed had it not
    // been aborted.
    sim.Clock().Advance(100);
    EXPECT_FALSE(device.Poll(0, outcome));
    EXPECT_EQ(buffer.back(), 0);
}

namespace {

// One fault and what a 96-byte INQUIRY must show under it. A failed call appears in
// fPlatformResult, an answer from the device in fStatus and the sense bytes.
struct sFaultCase {
    const char* fName;
    sSimFault fFault;
    int32_t fPlatformResult;
    uint8_t fStatus;
    uint8_t fSenseByte2;
    uint8_t fAsc;
    uint32_t fResidual;     // of a 96-byte INQUIRY
    int64_t fClockMoves;    // the command's time on the clock (read step 0)
};

// Leaves opcode, selector, page, skip and count at their defaults, with which a fault hits the
// next command and fires once. Tests that need a narrower match set those fields afterwards.
sSimFault Fault(eSimFaultKind kind, uint32_t value = 0, uint8_t key = 0, uint8_t asc = 0)
{
    sSimFault fault;
    fault.fKind = kind;
    fault.fValue = value;
    fault.fSenseKey = key;
    fault.fAsc = asc;
    return fault;
}

} // namespace

TEST(SimPassThroughFaults, EachKindAsTheTransportSeesIt)
{
    // Where a fault lets some bytes through, the residual is the rest of the 96: 10 moved leaves
    // 86, 31 leaves 65, 8 leaves 88. The time-out uses up the full 10000 ms that MakeCommand
    // allows, while the platform failure takes no time.
    const sFaultCase cases[] = {
        {"busy", Fault(eSimFaultKind::kBusyStatus), 0, 8, 0, 0, 96, 1},
        {"check condition", Fault(eSimFaultKind::kCheckCondition, 0, 5, 0x20), 0, 2, 5, 0x20, 96, 1},
        {"whole sense byte", Fault(eSimFaultKind::kCheckCondition, 0, 0x25, 0x20), 0, 2, 0x25, 0x20, 96, 1},
        {"transport 3", Fault(eSimFaultKind::kTransportStatus, 3), 0, 3, 0, 0, 96, 1},
        {"time-out", Fault(eSimFaultKind::kTimeout), 0, 1, 0, 0, 96, 10000},
        {"short transfer", Fault(eSimFaultKind::kShortTransfer, 10), 0, 0, 0, 0, 86, 1},
        {"short inquiry", Fault(eSimFaultKind::kShortInquiry, 31), 0, 0, 0, 0, 65, 1},
        {"platform failure", Fault(eSimFaultKind::kPlatformFailure, 0x12345), 0x12345, 0, 0, 0, 96, 0},
        {"delay", Fault(eSimFaultKind::kDelay, 700), 0, 0, 0, 0, 0, 700},
        {"disappear", Fault(eSimFaultKind::kDisappear, 8), 0, 4, 0, 0, 88, 1},
    };
    for (const sFaultCase& c : cases) {
        SCOPED_TRACE(c.fName);
        // A new fixture for each case, because a back that has disappeared would spoil the cases
        // after it.
        CSimFixture sim;
        ASSERT_EQ(sim.PassThrough().Open(), 0);
        sim.Clock().SetReadStep(0);
        sim.Back().Faults().Add(c.fFault);
        const int64_t before = sim.Clock().Peek();
        const sSimSent sent = SendIn(sim.PassThrough(), {0x12, 0, 0, 0, 96, 0}, 96);
        EXPECT_EQ(sent.fOutcome.fPlatformResult, c.fPlatformResult);
        EXPECT_EQ(sent.Status(), c.fStatus);
        EXPECT_EQ(sent.SenseKey(), c.fSenseByte2);
        EXPECT_EQ(sent.Asc(), c.fAsc);
        EXPECT_EQ(sent.fOutcome.fResidual, c.fResidual);
        EXPECT_EQ(sim.Clock().Peek() - before, c.fClockMoves);
        // One firing (count 1), then the back answers as usual, unless it went away.
        const sSimSent next = SendIn(sim.PassThrough(), {0x12, 0, 0, 0, 96, 0}, 96);
        EXPECT_EQ(next.Status(), c.fFault.fKind == eSimFaultKind::kDisappear ? 4 : 0);
    }
}

// Shows which commands a fault counts: only those matching its opcode, selector or page use up its
// skip and its count.
TEST(SimPassThroughFaults, MatchSkipAndCount)
{
    CSimFixture sim;
    ASSERT_EQ(sim.PassThrough().Open(), 0);
    sim.Back().RegisterReadSelector(3, [](CSimBack&, uint32_t, uint8_t*, uint32_t n) { return sSimReply::Good(n); });
    auto statusOf = [&](std::initializer_list<uint8_t> cdb) { return SendIn(sim.PassThrough(), cdb, 8).Status(); };
    const std::initializer_list<uint8_t> read3 = {0x28, 0, 3, 0, 0, 0, 0, 0, 8, 0};
    const std::initializer_list<uint8_t> page20 = {0x5A, 0, 0x20, 1, 0, 0, 0, 0, 8, 0};

    sSimFault fault = Fault(eSimFaultKind::kBusyStatus);
    fault.fOpcode = 0x28;
    fault.fSelector = 3;
    // The first two matching reads pass, the next three are busy (8) and the sixth is good again.
    fault.fSkip = 2;
    fault.fCount = 3;
    sim.Back().Faults().Add(fault);
    std::vector<int> seen;
    for (int i = 0; i < 6; ++i) {
        // Sent between the reads to show that a command which doesn't match uses up none of the
        // skip.
        statusOf(page20);                        // never matches
        seen.push_back(statusOf(read3));
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 8, 8, 8, 0}));
    // A fault whose count is used up is removed from the list.
    EXPECT_EQ(sim.Back().Faults().Count(), 0u);

    sSimFault always = Fault(eSimFaultKind::kCheckCondition, 0, 5, 0x26);
    always.fPage = 0x20;
    // A count of -1 never runs out; the fault goes on firing until Clear.
    always.fCount = -1;
    sim.Back().Faults().Add(always);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(statusOf(page20), 2);
    EXPECT_EQ(statusOf(read3), 0);
    sim.Back().Faults().Clear();
    EXPECT_EQ(statusOf(page20), 0);
}

// Two faults that answer with good status but useless data, so a host can notice them only by
// looking at the bytes.
TEST(SimPassThroughFaults, ReadAndPageFaults)
{
    CSimFixture sim;
    ASSERT_EQ(sim.PassThrough().Open(), 0);
    sim.Back().RegisterReadSelector(1, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t n) {
        std::fill(bytes, bytes + n, 0x11);
        return sSimReply::Good(n);
    });
    sim.Back().Faults().Add(Fault(eSimFaultKind::kFourFFRead));
    const sSimSent busy = SendIn(sim.PassThrough(), {0x28, 0, 1, 0, 0, 0, 0, 0, 16, 0}, 16);
    EXPECT_EQ(busy.Status(), 0);
    // The fault replaces the selector's 0x11 data: four bytes of 0xFF, then zeros.
    EXPECT_EQ(busy.fData[0], 0xFF);
    EXPECT_EQ(busy.fData[3], 0xFF);
    EXPECT_EQ(busy.fData[4], 0x00);

    // The empty answer on selector 1 sends the host to its retry with selector 2.
    sim.Back().Faults().Add(Fault(eSimFaultKind::kEmptyPageOnSelector1));
    const sSimSent empty = SendIn(sim.PassThrough(), {0x5A, 0, 0x20, 1, 0, 0, 0, 0, 46, 0}, 46);
    EXPECT_EQ(empty.Status(), 0);
    EXPECT_EQ(empty.fData[0] | empty.fData[1], 0);
    // Only 8 of the 46 bytes asked for arrive, which leaves a residual of 38.
    EXPECT_EQ(empty.fOutcome.fResidual, 46u - 8);
    const sSimSent retry = SendIn(sim.PassThrough(), {0x5A, 0, 0x20, 2, 0, 0, 0, 0, 46, 0}, 46);
    EXPECT_EQ(retry.fData[0], 0x25);
}

// Cuts a 1 MiB read off after 4096 bytes and checks that the loss reaches the sender, the
// listener, the registry and the bus alike.
TEST(SimPassThroughFaults, DisappearingMidReadIsReportedByTheBus)
{
    CSimFixture sim;
    ASSERT_EQ(sim.PassThrough().Open(), 0);
    sim.Back().RegisterReadSelector(1, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t n) {
        std::fill(bytes, bytes + n, 0x22);
        return sSimReply::Good(n);
    });
    sSimFault gone = Fault(eSimFaultKind::kDisappear, 4096);
    // Limits the fault to reads, so no other command can set it off.
    gone.fOpcode = 0x28;
    sim.Back().Faults().Add(gone);
    const sSimSent sent = SendIn(sim.PassThrough(), {0x28, 0, 1, 0, 0, 0, 0x10, 0, 0, 0}, 1 << 20);
    EXPECT_EQ(sent.Status(), 4);
    EXPECT_EQ(sent.fOutcome.fResidual, (1u << 20) - 4096);
    EXPECT_EQ(sent.fData[4095], 0x22);
    // Byte 4095 is the last one delivered; byte 4096 still holds the fill from SendIn.
    EXPECT_EQ(sent.fData[4096], 0xA5);
    // The same events as for a call to Unplug, though here the fault took the back away.
    EXPECT_EQ(sim.Listener().Events(), (std::vector<std::string>{"arrived 9-0", "gone 9-0", "terminated 1"}));
    EXPECT_FALSE(sim.Registry().IsRegistered(CDeviceID(9, 0)));
    EXPECT_TRUE(sim.Bus().Devices().empty());
    EXPECT_EQ(SendIn(sim.PassThrough(), {0x12, 0, 0, 0, 96, 0}, 96).Status(), 4);
    // Plugged in again it is the same device, present and answering.
    ASSERT_TRUE(sim.Bus().Replug(sim.Handle()));
    EXPECT_EQ(sim.Listener().Events().back(), "returned 9-0");
    // Replugging makes a new channel, which has to be opened before it takes commands.
    ASSERT_EQ(sim.PassThrough().Open(), 0);
    EXPECT_EQ(SendIn(sim.PassThrough(), {0x12, 0, 0, 0, 96, 0}, 96).Status(), 0);
}

// Fixes the log's line format, since the golden log compares whole lines: any change here changes
// that file too.
TEST(SimCdbLog, OneLinePerExchange)
{
    sScsiCommand command;
    const uint8_t cdb[] = {0x28, 0x41, 0x0D, 0x23, 0x45, 0x67, 0x00, 0x00, 0x04, 0x07};
    std::copy(cdb, cdb + 10, command.fCdb);
    command.fCdbLength = 10;
    command.fDirection = eDataDirection::kFromDevice;
    command.fLength = 8;
    sScsiOutcome outcome;
    outcome.fTaskStatus = 2;
    outcome.fSense[2] = 0x05;
    outcome.fSense[12] = 0x24;
    // Nothing was moved, so the residual equals the length of 8 and the CRC is that of no bytes,
    // 00000000.
    outcome.fResidual = 8;
    const uint8_t moved[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(SimCrc32(moved, 9), 0xCBF43926u);      // the CRC-32 check value
    EXPECT_EQ(CSimCdbLog::FormatLine(1000123, true, command, outcome, SimCrc32(moved, 0)),
              "1000123 A 28410D23456700000407 I 8 2 05/24 8 00000000");
    // Only fCdbLength bytes are printed: the array still holds ten, but the line ends after 67.
    command.fCdbLength = 6;
    command.fDirection = eDataDirection::kNone;
    command.fLength = 0;
    EXPECT_EQ(CSimCdbLog::FormatLine(5, false, command, sScsiOutcome(), SimCrc32(moved, 9)),
              "5 S 28410D234567 N 0 0 00/00 0 CBF43926");
}

// The log's CRC over blocks of every length and alignment equals the CRC taken byte by byte.
TEST(SimCdbLog, CrcOfLongBlocksIsTheBytewiseCrc)
{
    // Room for the largest case: offset 7 plus length 4090 is 4097.
    std::vector<uint8_t> bytes(4099);
    // A fixed seed gives the same bytes on every run, so a failing offset and length can be
    // reproduced.
    uint32_t state = 12345;
    for (uint8_t& b : bytes) {
        // The byte is taken from the top of the state, because the low bits of such a generator
        // repeat after short periods.
        state = state * 1103515245u + 12345u;
        b = uint8_t(state >> 24);
    }
    // The reference: the reflected CRC-32, one bit at a time, with the value inverted at the start
    // and at the end.
    auto bytewise = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    // The lengths lie on both sides of 8, 16 and 256, and three of the offsets are odd, so block
    // edges and unaligned starts are covered.
    for (size_t offset : {0, 1, 3, 7})
        for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 64, 255, 256, 257, 271, 319, 1000, 4090})
            EXPECT_EQ(SimCrc32(bytes.data() + offset, length), bytewise(bytes.data() + offset, length))
                << offset << " " << length;
}

// Two threads share one channel. Each checks that its replies are its own, and the log must hold
// every exchange.
TEST(SimPassThroughThreads, TwoSendersAreSerialisedByTheBack)
{
    CSimFixture sim;
    ASSERT_EQ(sim.PassThrough().Open(), 0);
    sim.Back().RegisterReadSelector(1, [](CSimBack&, uint32_t address, uint8_t* bytes, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            bytes[i] = uint8_t(address + i);
        return sSimReply::Good(n);
    });
    constexpr int kRounds = 200;
    // Each thread writes only its own element, and both are read after the joins, so no lock is
    // needed.
    int failures[2] = {0, 0};
    auto sender = [&](int which) {
        for (int i = 0; i < kRounds; ++i) {
            const sSimSent inquiry = SendIn(sim.PassThrough(), {0x12, 0, 0, 0, 96, 0}, 96);
            // The address differs by thread, so a mixed-up reply shows: byte 7 must be 7 for the
            // first and 23 for the second.
            const sSimSent read = SendIn(sim.PassThrough(), {0x28, 0, 1, 0, 0, uint8_t(which * 16), 0, 0, 8, 0}, 8);
            if (inquiry.Status() != 0 || inquiry.fData[8] != 'Q' || read.Status() != 0 || read.fData[7] != which * 16 + 7)
                ++failures[which];
        }
    };
    std::thread main(sender, 0), fetcher(sender, 1);
    main.join();
    fetcher.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
    // Two threads with two commands a round make 800 lines; a lost or doubled entry would change
    // the count.
    EXPECT_EQ(sim.Log().Count(), size_t(4 * kRounds));
}
