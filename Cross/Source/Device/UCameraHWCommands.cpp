// Waits, the busy-status poll and the vendor commands every generation shares. Every elapsed
// time is the unsigned difference of two ticks of the time source, so it survives the wrap.
#include "UCameraHW.h"

#include "UCameraHWLock.h"
#include "UDebugManager.h"
#include "UHWInterface.h"
#include "UModePage.h"
#include "UProgress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Within this many milliseconds of the last poll, an unforced PollDeviceStatus answers "busy"
// without sending a command; AwaitReady also uses it as the pause before and after forced polling.
constexpr uint32_t kPollReuseMs = 35;
// The test against this is >=, so the log line appears once more than 60000 ms have passed.
constexpr uint32_t kOneMinuteMs = 60001;

bool ModeOneOrTwo(int32_t mode)
{
    return mode == 1 || mode == 2;
}

// The vendor data read or write block: the selector in byte 2, address bits 24-28 in byte 1 and
// 29-31 in byte 9, a 24-bit length; the rest of the stored block cleared.
template <size_t N>
void VendorDataBlock(uint8_t (&block)[N], uint8_t opcode, uint8_t selector, uint32_t address, uint32_t length)
{
    static_assert(N >= 10);
    // Address 0x21234567 gives byte 1 = 0x01, bytes 3 to 5 = 0x23 0x45 0x67 and byte 9 = 0x01,
    // which carries the bit that the 0x1F mask removed. Length bits above 24 are dropped, so
    // callers must stay below 0x1000000.
    const uint8_t bytes[10] = {opcode,
                               uint8_t((address >> 24) & 0x1F),
                               selector,
                               uint8_t(address >> 16),
                               uint8_t(address >> 8),
                               uint8_t(address),
                               uint8_t(length >> 16),
                               uint8_t(length >> 8),
                               uint8_t(length),
                               uint8_t(address >> 29)};
    std::memset(block, 0, N);
    std::memcpy(block, bytes, sizeof(bytes));
}

}  // namespace

// Equal start and end ticks mean that no range is armed. That is the state after a null progress,
// a zero duration or a missing time source, and ProgressTick then does nothing.
void CCameraHW::SetProgress(CProgress* progress, uint32_t durationMs)
{
    fProgress = progress;
    if (progress && durationMs != 0 && fTimeSource) {
        fProgressStart = Now();
        fProgressEnd = fProgressStart + durationMs;
    } else {
        fProgressStart = 0;
        fProgressEnd = 0;
    }
}

void CCameraHW::ProgressTick()
{
    // The signed test also rejects spans above 0x7FFFFFFF ms, which would read as an end before
    // the start.
    if (!fProgress || fProgressEnd == fProgressStart || int32_t(fProgressEnd - fProgressStart) < 0)
        return;
    const double span = double(fProgressEnd - fProgressStart);
    // With a span of 5000 ms, 1250 ms elapsed gives 0.25; a wait that overruns its estimate stays
    // at 1.0.
    const double fraction = std::min(1.0, double(Now() - fProgressStart) / span);
    fProgress->SetFraction(fraction);
    fProgress->IsCancelled();
}

// The body runs at least once, so progress is called even for a zero wait. A start of 0xFFFFFFF0
// and a current tick of 0x10 give 32 ms elapsed. Without a time source it returns at once, because
// the loop could not measure its end.
void CCameraHW::WaitUntil(uint32_t startTick, uint32_t ms, CProgress* progress)
{
    if (!fTimeSource) {
        if (progress)
            progress->IsCancelled();
        return;
    }
    do {
        if (progress)
            progress->IsCancelled();
    } while (Now() - startTick < ms);
}

void CCameraHW::Delay(uint32_t ms, CProgress* progress)
{
    WaitUntil(Now(), ms, progress);
}

uint16_t CCameraHW::StatusOfLastCommand() const
{
    return fInterface ? fInterface->GetStatus() : CHWInterface::kStatusNotPresent;
}

// Returns true while the device reports busy (reply byte 8). False with status untouched means
// that polling can stop; a failure is told only through status, which is never reset here, so the
// caller must set it to 0 first.
bool CCameraHW::PollDeviceStatus(int32_t& status, bool force)
{
    if (!fInterface) {
        status = -8;
        return false;
    }
    sPollRecord* record = GetPollRecord();
    const uint32_t now = Now();
    // A zero fLastPoll means "no poll yet" and forces a real command. For example, a poll 20 ms
    // after the last one returns true unsent, and one after 35 ms goes to the device.
    if (record && !force && record->fLastPoll != 0 && now - record->fLastPoll < kPollReuseMs)
        return true;
    if (record)
        record->fLastPoll = now;
    const uint8_t block[6] = {0xDF, 0, 0, 0, 2, 0};
    std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
    std::memcpy(fCommandBlock, block, sizeof(block));
    alignas(4) uint8_t reply[4] = {0, 0, 0, 0};
    TraceCommandBytes(0xDF, 0, 0, 0xFF);
    const int16_t result = fInterface->SendCommand(fCommandBlock, 2, reply, false);
    // A device that vanished during the command has been detached from this object meanwhile.
    if (!fInterface) {
        TraceUpdate(0xDF, reply[0], 0xFF, 0);
        status = -2;
        return false;
    }
    TraceUpdate(0xDF, reply[0], uint8_t(fInterface->GetStatus()), 0);
    if (result < 0) {
        status = -2;
        return false;
    }
    if (result != 0)
        return false;
    // This sets the error without ending the busy answer: with a reply of 8 the method returns
    // true and status is -2, so a polling loop must test status as well as the result.
    if (fInterface->GetStatus() != 0)
        status = -2;
    return reply[0] == 8;
}

void CCameraHW::PollDeviceStatusNow()
{
    int32_t discarded = 0;
    PollDeviceStatus(discarded, true);
}

// Returns 0 when ready, -5 on timeout, kWaitCancelled on cancel, or the negative status of a
// failed poll. With cachedPolls the loop spins on reused answers and sends at most one command per
// kPollReuseMs; without it, each pass sends one.
int32_t CCameraHW::AwaitReady(uint32_t timeoutMs, bool cachedPolls)
{
    int32_t status = 0;
    sPollRecord* record = GetPollRecord();
    // Clearing the stamp makes the first poll ask the device even if another poll has just run.
    if (record)
        record->fLastPoll = 0;
    const uint32_t start = Now();
    // Keeps progress moving during a pause. It ticks at least once, and exactly once when there is
    // no time source.
    auto tickFor = [&](uint32_t ms) {
        const uint32_t from = Now();
        do
            ProgressTick();
        while (fTimeSource && Now() - from < ms);
    };
    if (cachedPolls)
        ProgressTick();
    else
        tickFor(kPollReuseMs);
    bool logged = false;
    uint32_t elapsed = 0;
    while (PollDeviceStatus(status, !cachedPolls)) {
        ProgressTick();
        if (status != 0)
            break;
        elapsed = Now() - start;
        // Cancel is looked at only after a poll has answered busy, so a device that is ready on
        // the first poll still yields 0.
        if (fWaitsCancelled) {
            if (gDebugManager)
                gDebugManager->Log("CCameraHW::AwaitReady(%u %c) cancelled after %u ms", timeoutMs,
                                   cachedPolls ? 'T' : 'F', elapsed);
            fWaitedMs += elapsed;
            return kWaitCancelled;
        }
        // The limit is checked between polls, so a slow command can overrun it. With a 15000 ms
        // limit the wait gives up at 15001 ms or later, before the one-minute log can be reached.
        if (elapsed > timeoutMs) {
            fWaitedMs += elapsed;
            return -5;
        }
        if (elapsed >= kOneMinuteMs && !logged) {
            logged = true;
            if (gDebugManager)
                gDebugManager->Log("CCameraHW::AwaitReady(%u %c) one minute!", timeoutMs, cachedPolls ? 'T' : 'F');
        }
    }
    // This is the time measured at the last busy pass, so it adds 0 when the first poll ends the
    // loop.
    fWaitedMs += elapsed;
    if (status != 0)
        return status;
    // After forced polls, one more pause separates the last poll from the caller's next command.
    if (!cachedPolls && record && record->fLastPoll != 0)
        tickFor(kPollReuseMs);
    // Only successful waits count here, with both pauses included, while fWaitedMs also takes in
    // failed ones.
    if (record)
        record->fWaitTime += Now() - start;
    return 0;
}

int32_t CCameraHW::ReadVendorData(uint8_t selector, uint32_t address, uint32_t length, void* buffer, bool async)
{
    if (!ModeOneOrTwo(fConnectionMode))
        return -1;
    // The trace has room for two length bytes: 0x2345 is shown as 23 45, but 0x012345 as 01 45,
    // losing the middle byte.
    TraceCommandBytes(0x28, selector, uint8_t((length >> 16) != 0 ? length >> 16 : length >> 8), uint8_t(length));
    CCameraHWLock lock(*this);
    if (lock.Failed())
        return -1;
    // fCommandBlock is shared by all the commands, so it is filled only once the lock is held.
    VendorDataBlock(fCommandBlock, 0x28, selector, address, length);
    const int16_t result = fInterface->SendCommand(fCommandBlock, length, buffer, async);
    // An asynchronous read returns before its outcome is checked here, so the caller gets only the
    // result of starting it.
    if (result == 0 && !async) {
        const uint16_t status = StatusOfLastCommand();
        if (status != CHWInterface::kStatusGood && status != CHWInterface::kStatusBusy)
            return -1;
    }
    return result;
}

int32_t CCameraHW::SendDataCommand(uint8_t selector, uint32_t address, uint32_t length, const void* buffer)
{
    if (!ModeOneOrTwo(fConnectionMode))
        return -1;
    TraceCommandBytes(0x2A, selector, uint8_t((length >> 16) != 0 ? length >> 16 : length >> 8), uint8_t(length));
    CCameraHWLock lock(*this);
    if (lock.Failed())
        return -1;
    VendorDataBlock(fCommandBlock, 0x2A, selector, address, length);
    const uint32_t start = Now();
    // The transport takes the buffer for both directions; an out command only reads it.
    const int16_t result = fInterface->SendCommand(fCommandBlock, length, const_cast<void*>(buffer), false);
    if (result != 0)
        return result;
    // A transfer of 999 bytes or fewer that took over five seconds counts as failed even though
    // the transport accepted it; longer ones are exempt.
    if (length <= 999 && Now() - start > 5000)
        return -2;
    if (StatusOfLastCommand() != 0)
        return -3;
    return 0;
}

// SendDataCommand has released its lock by the time the wait starts. Selectors below 5 return
// without waiting, and those from 10 up pause before the first poll.
int32_t CCameraHW::SendDataCommandAndWait(uint8_t selector, uint32_t address, uint32_t length, const void* buffer)
{
    const int32_t result = SendDataCommand(selector, address, length, buffer);
    if (result != 0 || selector < 5)
        return result;
    if (selector >= 10)
        CCameraHW::Delay(35);
    const int32_t sensor = GetSensorType();
    const bool cached = selector == 138 && fDeviceType == 3 && (sensor == 12 || sensor == 14);
    // Timeout, cancel and poll errors all become -1 here, whereas a failed send keeps its own
    // code.
    return AwaitReady(15000, cached) == 0 ? 0 : -1;
}

// The buffer must hold the full length for the type, up to 0x10000 bytes for types 5 to 19.
// Without data the length is 0 and byte 2 is clear.
int32_t CCameraHW::ReadTableBlock(int32_t type, bool withData, void* buffer)
{
    if (!ModeOneOrTwo(fConnectionMode))
        return -1;
    uint32_t length = 0;
    if (type == 1)
        length = 0x4000;
    else if (type == 2 || type == 3)
        length = 0x2000;
    else if (type == 4)
        length = 0x8000;
    else if (type >= 5 && type <= 19)
        length = 0x10000;
    else
        return -1;
    if (!withData)
        length = 0;
    CCameraHWLock lock(*this);
    if (lock.Failed())
        return -1;
    // Byte 8 carries the length in units of 256 bytes: type 1 sends 0x40 for 0x4000.
    const uint8_t block[10] = {0xE7, 0, uint8_t(withData ? 1 : 0), uint8_t(type), 0, 0, 0, 0, uint8_t(length >> 8), 0};
    std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
    std::memcpy(fCommandBlock, block, sizeof(block));
    return fInterface->SendCommand(fCommandBlock, length, buffer, false);
}

// Returns the transport's result as it is; it neither checks the device status nor waits for the
// device to be ready again.
int32_t CCameraHW::SendResetCommand(uint8_t code)
{
    if (!ModeOneOrTwo(fConnectionMode))
        return -1;
    CCameraHWLock lock(*this);
    if (lock.Failed())
        return -1;
    const uint8_t block[6] = {0xD0, 0, 0, code, 0, 0};
    std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
    std::memcpy(fCommandBlock, block, sizeof(block));
    return fInterface->SendCommand(fCommandBlock, 0, nullptr, false);
}

int32_t CCameraHW::ReadVendorWord(uint32_t* value)
{
    if (!ModeOneOrTwo(fConnectionMode))
        return -1;
    CCameraHWLock lock(*this);
    if (lock.Failed())
        return -1;
    const uint8_t block[10] = {0xF0, 0, 0, 0, 0, 0, 0, 4, 0, 0};
    std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
    std::memcpy(fCommandBlock, block, sizeof(block));
    alignas(4) uint8_t bytes[4] = {0, 0, 0, 0};
    const int16_t result = fInterface->SendCommand(fCommandBlock, 4, bytes, false);
    // The bytes are copied in the order received, without a swap, and even when the command
    // failed; the caller must check the result before using the value.
    if (value)
        std::memcpy(value, bytes, 4);
    return result;
}

int32_t CCameraHW::BodyControlCommand(uint8_t* buffer, uint8_t value, uint8_t a, uint8_t b)
{
    if (fConnectionMode != 1 || !buffer)
        return -1;
    CCameraHWLock lock(*this);
    if (lock.Failed())
        return -1;
    // A non-zero b means no data, otherwise an a other than 0 or 5 means one byte, and the rest
    // two. So a = 3, b = 0 gives 1, and a = 5, b = 0 gives 2. The buffer also supplies byte 2 of
    // the block, so it needs at least one byte even when nothing is transferred.
    const uint8_t n = b != 0 ? 0 : (a != 0 && a != 5 ? 1 : 2);
    const uint8_t block[10] = {0xEE, 0, buffer[0], b, a, value, 0, 0, n, 0};
    std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
    std::memcpy(fCommandBlock, block, sizeof(block));
    return fInterface->SendCommand(fCommandBlock, n, buffer, false);
}

// ---------------------------------------------------------------------------------------------
// Mode pages

namespace {

// These bits are merged into the page code to tell the two directions apart in the trace: page
// 0x05 shows as 0x85 when read and 0xC5 when written.
constexpr uint8_t kTraceModeRead = 0x80;
constexpr uint8_t kTraceModeWrite = 0xC0;
constexpr uint32_t kModeWriteReadyMs = 5000;

uint8_t TraceMilliseconds(uint32_t elapsed)
{
    // Clamping keeps a slow command visible: 300 ms is traced as 255, where a plain cast would
    // give 44.
    return uint8_t(std::min<uint32_t>(elapsed, 255));
}

bool GoodOrBusy(uint16_t status)
{
    return status == CHWInterface::kStatusGood || status == CHWInterface::kStatusBusy;
}

} // namespace

// Returns -1 if the lock fails and -2 for a failed read, a bad status or a page left without a
// buffer, so after 0 the page can be parsed.
int32_t CCameraHW::ReadModePage(CModePage& page, uint8_t pageCode)
{
    const uint8_t op = uint8_t(pageCode | kTraceModeRead);
    TraceCommandBytes(op, 0, 0, 0);
    CCameraHWLock lock(*this);
    if (lock.Failed())
        return -1;
    // The newest backs keep these pages for older hosts only.
    if (fDeviceType == 4 && (pageCode == kModePageStatus || pageCode == kModePageMemory))
        fprintf(stderr, "ReadModePage(0x%02x) Reading obsolete mode page on Zumko\n", pageCode);
    const uint32_t start = Now();
    const int16_t result = page.ReadPage(fInterface, 0);
    TraceUpdate(op, uint8_t(result), TraceMilliseconds(Now() - start), 0);
    // A device that vanished during the read has been detached from this object meanwhile.
    if (result != 0 || !fInterface || !GoodOrBusy(fInterface->GetStatus()) || !page.HasBuffer())
        return -2;
    return 0;
}

// A refused lock or failed write gives -2; after that the result is AwaitReady's, so -5 means the
// page was taken but the device stayed busy.
int32_t CCameraHW::WriteModePage(CModePage& page, uint8_t pageCode)
{
    const uint8_t op = uint8_t(pageCode | kTraceModeWrite);
    TraceCommandBytes(op, 0, 0, 0);
    {
        CCameraHWLock lock(*this);
        if (lock.Failed())
            return -2;
        const uint32_t start = Now();
        const int16_t result = page.WritePage(fInterface, 0, false);
        TraceUpdate(op, 0, TraceMilliseconds(Now() - start), 0);
        if (result != 0)
            return -2;
        // StatusOfLastCommand copes with an interface that was detached during the write,
        // reporting it as not present, which lands in this failure branch.
        if (!GoodOrBusy(StatusOfLastCommand())) {
            fprintf(stderr, "WriteModePage(0x%02x) failed\n", pageCode);
            return -2;
        }
    }
    // The back applies the page after it has taken it; the wait polls outside the lock, as the
    // other commands that wait do.
    return AwaitReady(kModeWriteReadyMs, false);
}
