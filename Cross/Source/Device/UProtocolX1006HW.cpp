// The driver of the newest back generation: the loop channel and the operations that use it.
// Multi-byte values inside loop blocks are little-endian, as everywhere else on these backs; only
// the loop address and the length in the command block are big-endian.
#include "UProtocolX1006HW.h"

#include "UCameraHWLock.h"
#include "UDateTime.h"
#include "UDebugManager.h"
#include "UHWInterface.h"
#include "UModePagesCapture.h"
#include "UModePagesEEPROM.h"
#include "UPlaceholderConstants.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

// One flag for the class instead of one per driver object, so a busy channel is known to every
// instance. It is atomic because it can be touched outside the lock.
std::atomic<bool> ProtocolX1006HW::sLoopBusy{false};

namespace {

constexpr uint8_t kOpLoopRead = 0xE8;
constexpr uint8_t kOpLoopWrite = 0xE9;
// Values put into the reply head before a read is sent. Finding both still there afterwards means
// the back did not write a reply; they must differ from a real answer such as status 0 with value
// 255.
constexpr uint8_t kReplyPresetStatus = 5;
constexpr uint8_t kReplyPresetValue = 1;
// Second byte of a reply when the data behind it are valid. ReadQuellmarinLoop repeats the read
// while a different value comes back.
constexpr int32_t kReplyReady = 255;
constexpr uint32_t kTransferAlignment = 2048;

// Loop addresses.
constexpr int32_t kLoopProductSerial = 0;
constexpr int32_t kLoopSerialWrite = 1;
constexpr int32_t kLoopClockRead = 2;
constexpr int32_t kLoopControllerSerial = 11;
constexpr int32_t kLoopClockWrite = 19;
constexpr int32_t kLoopCaptureStatus[3] = {20, 21, 22};
// Number of 32-bit values behind each address of kLoopCaptureStatus, in the same order.
// ReadStatusMeasurements reads them into a 64-byte buffer, so an entry must not exceed 16.
constexpr int32_t kLoopCaptureStatusCounts[3] = {7, 8, 6};
constexpr int32_t kLoopLevelSensor = 24;
// The order matters: ReadTemperature delivers the readings in this sequence and keeps a history
// for the first two entries only.
constexpr int32_t kLoopTemperatures[4] = {29, 26, 28, 27};
constexpr int32_t kLoopFirstStatusTypes11And13 = 30;
constexpr int32_t kLoopFirstStatusTypes12And14 = 31;
constexpr int32_t kLoopBodyRegistersRead = 51;
constexpr int32_t kLoopBodyRegistersWrite = 52;
constexpr int32_t kLoopFirmwareRevision = 60;
constexpr int32_t kLoopAccessoryFlags[3] = {111, 112, 113};
// Entry i is the flag bit switched through entry i of kLoopAccessoryFlags; the two tables must
// stay in step.
constexpr uint32_t kAccessoryBits[3] = {1, 2, 4};
constexpr int32_t kLoopLogLength = 114;
constexpr int32_t kLoopBodyData = 115;
constexpr int32_t kLoopIsoList = 174;
constexpr int32_t kLoopAdcWrite[3] = {175, 176, 177};
constexpr int32_t kLoopAdcRead[2] = {178, 179};
constexpr int32_t kLoopBodyModeRead = 218;
constexpr int32_t kLoopBodyModeWrite = 219;

// Largest product number that ReadSerialNumbers still looks up in the replacement table; numbers
// above it are kept as read.
constexpr int32_t kSerialWithoutReplacement = 30000000;
constexpr uint32_t kMaxLogLength = 0x80000;
constexpr int32_t kBodyDataBlock = 32;
constexpr uint32_t kAccessoryFlagsRevision = 0x32000;

// Assembles the value unsigned so that a set top bit is not shifted into a signed type; the final
// cast restores the sign.
int32_t Get32(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// The cast makes the value signed: the bytes 0x18 0xFC give 0xFC18, which is -1000.
int16_t Get16(const uint8_t* p)
{
    return int16_t(uint16_t(p[0] | p[1] << 8));
}

// The length in the command counts the two head bytes (status and value) as well as the n data
// bytes. Reading 4 bytes at address 174 gives E8 00 00 AE p1 p2 00 00 06 00, and the rest of the
// 16-byte block stays zero. Only the low bytes of p1 and p2 are sent.
void LoopCommandBlock(uint8_t (&block)[16], uint8_t opcode, int32_t p1, int32_t p2, int32_t address, int32_t n)
{
    const uint32_t length = uint32_t(n) + 2;
    const uint8_t bytes[10] = {opcode, 0, uint8_t(address >> 8), uint8_t(address), uint8_t(p1), uint8_t(p2), 0,
                               uint8_t(length >> 8), uint8_t(length), 0};
    std::memset(block, 0, sizeof(block));
    std::memcpy(block, bytes, sizeof(bytes));
}

// The transfer buffer of one loop command: 2048-aligned, room for the largest block.
struct sLoopBuffer {
    // The bytes start undefined, so each command has to set the two head bytes itself before
    // sending. Data begin at offset 2, which means a block plus its head must fit into the 2048
    // bytes.
    alignas(kTransferAlignment) uint8_t fBytes[kTransferAlignment];
};

}  // namespace

// The base constructor sets its own identifier, so the new one can only be written in the body,
// after the base has finished. The four bytes copied include the terminating zero.
ProtocolX1006HW::ProtocolX1006HW(CCameraHW& predecessor)
    : CProtocolR36HW(predecessor)
{
    // The second generation's own state starts cleared; only the identifier changes.
    std::memcpy(&fDeviceId, "Zmk", 4);
    // The first status poll reads the system status page at once.
    fSystemStatusState = 0;
}

ProtocolX1006HW::~ProtocolX1006HW() = default;

// ---- The loop channel ----

int32_t ProtocolX1006HW::ReadLoopBlock(int32_t p1, int32_t p2, int32_t address, int32_t n, void* data,
                                       int32_t* replyValue)
{
    if (n < 0 || n > kMaxLoopBlock)
        return -4;
    if (fConnectionMode != 1 && fConnectionMode != 2)
        return -1;
    sLoopBuffer buffer;
    bool transportError = false;
    {
        TraceCommandBytes(kOpLoopRead, uint8_t(address), uint8_t((n + 2) >> 8), uint8_t(n + 2));
        CCameraHWLock lock(*this);
        // Without the lock nothing is sent; the caller learns so rather than waiting for a reply
        // that never comes.
        if (lock.Failed())
            return -1;
        // Clears the head and exactly the n data bytes, so that a read the back leaves unanswered
        // hands out zeros and not old stack contents.
        std::memset(buffer.fBytes, 0, size_t(n) + 2);
        buffer.fBytes[0] = kReplyPresetStatus;
        buffer.fBytes[1] = kReplyPresetValue;
        LoopCommandBlock(fCommandBlock, kOpLoopRead, p1, p2, address, n);
        const int16_t result = fInterface->SendCommand(fCommandBlock, uint32_t(n) + 2, buffer.fBytes, false);
        // The interface result and the status of the command are both checked, since either can
        // report a failure. The status is fetched while the lock is still held, before another
        // command can replace it.
        transportError = result != 0 || StatusOfLastCommand() != CHWInterface::kStatusGood;
    }
    const uint8_t status = buffer.fBytes[0];
    // A transport error with a changed head ends here, without touching the caller's data. With
    // the preset still in place the code goes on, hands out the cleared data, marks the channel
    // busy, waits, and returns -2 from the default case.
    if (transportError && !(status == kReplyPresetStatus && buffer.fBytes[1] == kReplyPresetValue)) {
        SetLoopBusy(true);
        return -2;
    }
    // The copy happens before the status is judged, so the caller's buffer may change even when
    // the result is an error. Use its contents only after success.
    if (data && n > 0)
        std::memcpy(data, buffer.fBytes + 2, size_t(n));
    if (replyValue)
        *replyValue = buffer.fBytes[1];
    if (status == 0) {
        SetLoopBusy(false);
    } else {
        SetLoopBusy(true);
        Delay(kLoopBusyWaitMs);
    }
    // Translates the status byte of the back into the driver's result codes. Status 1 becomes 2,
    // which ReadQuellmarinLoop treats as a reason to wait and give up. Status 0 and unlisted
    // values give 0 if the transport was fine, and the reply value then decides whether the data
    // count.
    switch (status) {
    case 1: return 2;
    case 2: return -5;
    case 3: return -3;
    case 4: return -2;
    default: return transportError ? -2 : 0;
    }
}

// Sends one block and does not wait for the back to act on it: 0 means only that the transfer
// succeeded. With n of 0 and null data just the two head bytes travel, and the command carries its
// argument in p1, as SetBodyMode does.
int32_t ProtocolX1006HW::WriteLoopBlock(int32_t p1, int32_t p2, int32_t address, int32_t n, const void* data)
{
    if (n < 0 || n > kMaxLoopBlock || (n > 0 && !data))
        return -4;
    if (fConnectionMode != 1 && fConnectionMode != 2)
        return -1;
    sLoopBuffer buffer;
    TraceCommandBytes(kOpLoopWrite, uint8_t(address), uint8_t((n + 2) >> 8), uint8_t(n + 2));
    // Held until the function returns, because the shared command block and the status of the last
    // command belong to this transfer.
    CCameraHWLock lock(*this);
    // Without the lock nothing was written, and the caller must not count it as done.
    if (lock.Failed())
        return -1;
    buffer.fBytes[0] = 0;
    buffer.fBytes[1] = 0;
    if (n > 0)
        std::memcpy(buffer.fBytes + 2, data, size_t(n));
    LoopCommandBlock(fCommandBlock, kOpLoopWrite, p1, p2, address, n);
    const int16_t result = fInterface->SendCommand(fCommandBlock, uint32_t(n) + 2, buffer.fBytes, false);
    if (result != 0 || StatusOfLastCommand() != CHWInterface::kStatusGood)
        return -2;
    return 0;
}

// Repeats ReadLoopBlock until the reply value is 255. Errors end the loop at once, and a result of
// 2 is passed on after a wait of half the limit, without another try. The limit is checked after a
// read, so at least one read is made even with a limit of 0.
int32_t ProtocolX1006HW::ReadQuellmarinLoop(int32_t p1, int32_t p2, int32_t address, int32_t n, void* data,
                                            uint32_t limitMs)
{
    const uint32_t start = Now();
    // Without a time source the clock stands still: the limit then counts reads instead.
    uint32_t reads = 0;
    for (;;) {
        int32_t reply = 0;
        const int32_t result = ReadLoopBlock(p1, p2, address, n, data, &reply);
        if (result == 2) {
            Delay(limitMs / 2);
            return 2;
        }
        if (result != 0)
            return result;
        if (reply == kReplyReady)
            return 0;
        ++reads;
        // The unsigned difference stays right when the clock wraps around. Without a time source a
        // limit of 500 lets 500 unready reads pass and gives up with -5 on the 501st.
        if (fTimeSource ? Now() - start > limitMs : reads > limitMs)
            return -5;
    }
}

// ---- Replaced operations ----

int32_t ProtocolX1006HW::ReadBodyParameter(int32_t parameter, int32_t* value)
{
    if (!SupportsFeature(0x2000000) || parameter < 1 || parameter > 3)
        return 0;
    uint8_t byte = 0;
    // Parameters 1, 2 and 3 are read at the even addresses 100, 102 and 104; WriteBodyParameter
    // uses the odd ones just below, 99, 101 and 103.
    if (ReadQuellmarinLoop(0, 0, 98 + 2 * parameter, 1, &byte, kLoopReadyLimitMs) != 0)
        return 0;
    if (value)
        *value = byte;
    return 1;
}

int32_t ProtocolX1006HW::WriteBodyParameter(int32_t parameter, int32_t value)
{
    if (!SupportsFeature(0x4000000) || parameter < 1 || parameter > 3)
        return 0;
    // Just the low byte is sent, so a value outside 0 to 255 is cut: 256 is written as 0.
    const uint8_t byte = uint8_t(value);
    return WriteLoopBlock(0, 0, 97 + 2 * parameter, 1, &byte) == 0 ? 1 : 0;
}

// Each axis is a signed 16-bit number of thousandths, so a raw -1000 is delivered as -1.0. Null
// pointers skip their axis, and on failure none of the outputs is written.
int32_t ProtocolX1006HW::ReadLevelSensor(double* x, double* y, double* z)
{
    uint8_t bytes[6] = {};
    const int32_t result = ReadQuellmarinLoop(0, 0, kLoopLevelSensor, sizeof(bytes), bytes, kLoopReadyLimitMs);
    if (result != 0)
        return result;
    double* out[3] = {x, y, z};
    for (int32_t i = 0; i < 3; ++i)
        if (out[i])
            *out[i] = Get16(bytes + 2 * i) * 0.001;
    return 0;
}

// On entry count holds the room in values, on return the number stored. Readings stored before a
// failure stay counted although the result is an error. At least two sensors are asked even when
// the caller has room for fewer, because those two feed the history.
int32_t ProtocolX1006HW::ReadTemperature(double* values, int32_t* count)
{
    const int32_t capacity = count ? std::max(*count, 0) : 0;
    if (count)
        *count = 0;
    int32_t stored = 0;
    bool history = false;
    int32_t result = 0;
    for (int32_t i = 0; i < 4; ++i) {
        uint8_t bytes[4] = {};
        result = ReadQuellmarinLoop(0, 0, kLoopTemperatures[i], sizeof(bytes), bytes, kLoopReadyLimitMs);
        if (result != 0)
            break;
        int32_t reading = Get32(bytes);
        // A small reading is in whole degrees, a larger one in 1/256 degree.
        if (reading < 256)
            reading *= 256;
        if (values && stored < capacity)
            values[stored++] = reading / 256.0;
        if (i < 2) {
            std::lock_guard<std::recursive_mutex> guard(fStateMutex);
            const int32_t at = fTemperatureCount % 3;
            // The first reading fills all three slots, so that the ring does not hold empty
            // entries. Later ones replace the oldest slot, chosen by the count modulo 3.
            if (fTemperatureCount == 0)
                std::fill_n(fTemperatureRings[i], 3, int16_t(reading));
            else
                fTemperatureRings[i][at] = int16_t(reading);
            history = true;
        }
        const int32_t taken = i + 1;
        // Stops after the second sensor unless the caller has room for more: a capacity of 0 to 2
        // reads two sensors, 3 reads three, and 4 or more reads all four.
        if (taken >= 2 && (taken >= capacity || taken == 4))
            break;
    }
    if (history) {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        // Counts once per call and after the loop, so both rings use the same slot for readings
        // taken together.
        ++fTemperatureCount;
    }
    if (count)
        *count = stored;
    return result;
}

int32_t ProtocolX1006HW::GetAccessoryFlags(uint32_t* flags)
{
    // Answers from the driver's own copy, which SetAccessoryFlags maintains, without asking the
    // back. Firmware below revision 0x32000 is reported as having no flags set.
    if (flags)
        *flags = fDeviceInfo.fFirmwareRevision >= kAccessoryFlagsRevision ? fAccessoryFlags : 0;
    return -3;
}

// Sends a command only for bits that differ from the kept copy. Going from 1 to 6 switches address
// 111 off and then 112 and 113 on. Bits above the lowest three are ignored.
int32_t ProtocolX1006HW::SetAccessoryFlags(uint32_t flags)
{
    if (!SupportsFeature(0x8000000))
        return -3;
    for (int32_t i = 0; i < 3; ++i) {
        const uint32_t bit = kAccessoryBits[i];
        if (((flags ^ fAccessoryFlags) & bit) == 0)
            continue;
        const bool on = (flags & bit) != 0;
        if (const int32_t result = WriteLoopBlock(on ? 1 : 0, 0, kLoopAccessoryFlags[i], 0, nullptr); result != 0)
            return result;
        // Updated after each successful write, so that when a later one fails the copy still
        // matches what was sent, and a repeated call resumes with the remaining bits.
        fAccessoryFlags = on ? fAccessoryFlags | bit : fAccessoryFlags & ~bit;
    }
    return 0;
}

int32_t ProtocolX1006HW::GetCameraDateTime(CDateTime& dateTime)
{
    uint8_t bytes[7] = {};
    const int32_t result = ReadQuellmarinLoop(0, 0, kLoopClockRead, sizeof(bytes), bytes, kLoopReadyLimitMs);
    if (result != 0)
        return result;
    // The year byte counts from 2000. Byte 3 of the reply is not used, which is why the hour comes
    // from byte 4.
    dateTime.SetYear(uint16_t(2000 + bytes[0]));
    dateTime.SetMonth(bytes[1]);
    dateTime.SetDay(bytes[2]);
    dateTime.SetHour(bytes[4]);
    dateTime.SetMinute(bytes[5]);
    dateTime.SetSecond(bytes[6]);
    return 0;
}

int32_t ProtocolX1006HW::SetCameraDateTime(const CDateTime& dateTime)
{
    // Adding 48 turns 2000 into 2048, a multiple of 256, so the remainder is the year within the
    // century: 2024 gives 2072 and then 24. This is the inverse of GetCameraDateTime, with byte 3
    // sent as 0.
    const uint8_t bytes[7] = {uint8_t((dateTime.GetYear() + 48) % 256), dateTime.GetMonth(), dateTime.GetDay(), 0,
                              dateTime.GetHour(), dateTime.GetMinute(), dateTime.GetSecond()};
    return WriteLoopBlock(0, 0, kLoopClockWrite, sizeof(bytes), bytes);
}

int32_t ProtocolX1006HW::ReadDisplaySetup()
{
    // The old list is dropped first, so a failed or unsupported read leaves no list and GetIsoList
    // falls back to the base class. Such a failure is not reported; the result is that of the base
    // call alone.
    fIsoList.reset();
    fIsoCount = 0;
    if (SupportsFeature(0x10000000)) {
        // The list is read twice from the same address: first just the 4-byte count, then count
        // and values together, once the size is known. For 10 values the second read asks for 44
        // bytes.
        uint8_t head[4] = {};
        if (ReadQuellmarinLoop(0, 0, kLoopIsoList, sizeof(head), head, kLoopReadyLimitMs) == 0) {
            // The count comes from the back: no more values than one block holds.
            const int32_t n = std::min(Get32(head), (kMaxLoopBlock - 4) / 4);
            if (n > 0) {
                std::vector<uint8_t> bytes(size_t(4 * n + 4));
                if (ReadQuellmarinLoop(0, 0, kLoopIsoList, int32_t(bytes.size()), bytes.data(), kLoopReadyLimitMs) ==
                    0) {
                    fIsoList = std::make_unique<double[]>(size_t(n));
                    for (int32_t i = 0; i < n; ++i)
                        fIsoList[i] = Get32(bytes.data() + 4 + 4 * i);
                    // Set last, when the array is filled, since GetIsoList uses the count as the
                    // array's length.
                    fIsoCount = n;
                }
            }
        }
    }
    return CQuellmarinHW::ReadDisplaySetup();
}

// Entry j is the 16-bit slot on the wire that holds value j of a set. With the common order, value
// 1 goes to slot 3, bytes 6 and 7. Writing and reading must use the same table, or the values come
// back permuted.
const uint8_t* ProtocolX1006HW::AdcWireOrder(int32_t sensorType)
{
    static const uint8_t kOrder[4] = {0, 3, 1, 2};
    static const uint8_t kOrderTypes12And14[4] = {3, 2, 0, 1};
    return sensorType == 12 || sensorType == 14 ? kOrderTypes12And14 : kOrder;
}

int32_t ProtocolX1006HW::Write4ADCs(const uint16_t* set1, const uint16_t* set2, const uint16_t* set3)
{
    if (!SupportsFeature(0x20000000))
        return -8;
    if (set1)
        std::fprintf(stderr, "Write4ADCs(%d %d %d %d)\n", set1[0], set1[1], set1[2], set1[3]);
    const uint8_t* order = AdcWireOrder(GetSensorType());
    const uint16_t* sets[3] = {set1, set2, set3};
    int32_t result = 0;
    // Sets passed as null are skipped and keep their values in the back. The first failed write
    // ends the loop, so earlier sets may already be in effect when an error is returned.
    for (int32_t s = 0; s < 3 && result == 0; ++s) {
        if (!sets[s])
            continue;
        uint8_t wire[8] = {};
        for (int32_t j = 0; j < 4; ++j) {
            wire[2 * order[j]] = uint8_t(sets[s][j]);
            wire[2 * order[j] + 1] = uint8_t(sets[s][j] >> 8);
        }
        result = WriteLoopBlock(0, 0, kLoopAdcWrite[s], sizeof(wire), wire);
    }
    uint16_t readBack[4] = {};
    // Read back for the trace that Read4ADCs prints; neither the values nor the result of this
    // read influence what is returned.
    Read4ADCs(readBack, nullptr, nullptr);
    return result;
}

int32_t ProtocolX1006HW::Read4ADCs(uint16_t* set1, uint16_t* set2, uint16_t* set3)
{
    if (!SupportsFeature(0x20000000))
        return -8;
    const uint8_t* order = AdcWireOrder(GetSensorType());
    uint16_t* sets[2] = {set1, set2};
    int32_t result = 0;
    for (int32_t s = 0; s < 2; ++s) {
        // A set that shares its array with set3 is not read, because the array is filled with
        // zeros below anyway.
        if (!sets[s] || sets[s] == set3)
            continue;
        uint8_t wire[8] = {};
        result = ReadQuellmarinLoop(0, 0, kLoopAdcRead[s], sizeof(wire), wire, kLoopReadyLimitMs);
        if (result != 0)
            break;
        for (int32_t j = 0; j < 4; ++j)
            sets[s][j] = uint16_t(wire[2 * order[j]] | wire[2 * order[j] + 1] << 8);
    }
    // The third set is not read back.
    if (set3)
        std::fill_n(set3, 4, uint16_t(0));
    if (set1)
        std::fprintf(stderr, "Read4ADCs(%d %d %d %d)\n", set1[0], set1[1], set1[2], set1[3]);
    return result;
}

int32_t ProtocolX1006HW::SetBodyMode(int32_t mode)
{
    // The mode travels in p1 of the command and no data follow, so just its low byte reaches the
    // back.
    return WriteLoopBlock(mode, 0, kLoopBodyModeWrite, 0, nullptr);
}

int32_t ProtocolX1006HW::GetBodyMode(int32_t* mode)
{
    uint8_t byte = 0;
    const int32_t result = ReadQuellmarinLoop(0, 0, kLoopBodyModeRead, 1, &byte, kLoopReadyLimitMs);
    if (result == 0 && mode)
        *mode = byte;
    return result;
}

bool ProtocolX1006HW::IsCaptureComplete(bool checkInterval)
{
    // Before the interval has elapsed the answer is false without polling the back.
    if (checkInterval && !CaptureIntervalElapsed())
        return false;
    return PollStatus(1, 500, nullptr) == 0;
}

// Goes on after a failed read, so one missing value does not cost the others. The failed field
// keeps its previous content, and the first error is returned.
int32_t ProtocolX1006HW::ReadDeviceValues()
{
    int32_t first = 0;
    auto read = [&](int32_t address, int32_t n, auto store) {
        uint8_t bytes[4] = {};
        const int32_t result = ReadQuellmarinLoop(0, 0, address, n, bytes, kLoopReadyLimitMs);
        if (result != 0) {
            if (first == 0)
                first = result;
            return;
        }
        // Reads are either 4 bytes, taken as a little-endian number, or a single byte; other
        // lengths would store only their first byte.
        store(n == 4 ? uint32_t(Get32(bytes)) : bytes[0]);
    };
    read(kLoopFirmwareRevision, 4, [&](uint32_t v) { fDeviceInfo.fFirmwareRevision = v; });
    read(36, 4, [&](uint32_t v) { fDeviceInfo.fValue20 = v; });
    read(37, 4, [&](uint32_t v) { fDeviceInfo.fValue21 = v; });
    read(38, 4, [&](uint32_t v) { fDeviceInfo.fValue22 = v; });
    read(40, 4, [&](uint32_t v) { fDeviceInfo.fValue24 = v; });
    read(41, 4, [&](uint32_t v) { fDeviceInfo.fValue26 = v; });
    read(49, 4, [&](uint32_t v) { fDeviceInfo.fValue34 = v; });
    for (int32_t i = 0; i < 5; ++i)
        read(44 + i, 1, [&](uint32_t v) { fDeviceInfo.fValues35[i] = uint8_t(v); });
    return first;
}

// Takes the number from the digits of the product text, then may replace it by a table entry
// chosen through the EEPROM. The controller serial is read only on request and only after a
// non-empty product text. If that second read fails, the whole call fails and serial is left
// unwritten.
int32_t ProtocolX1006HW::ReadSerialNumbers(int32_t* serial, sUnitName* controllerSerial)
{
    int32_t number = 0;
    char text[10] = {};
    int32_t result = ReadQuellmarinLoop(0, 0, kLoopProductSerial, sizeof(text), text, kLoopReadyLimitMs);
    if (result == 0 && text[0] != 0) {
        const char* begin = text;
        const char* end = text + sizeof(text);
        const char* digit = std::find_if(begin, end, [](char c) { return std::isdigit(uint8_t(c)) != 0; });
        // The text may fill all ten bytes without a terminator, so the end pointer bounds the
        // scan. Leading non-digits are skipped: "AB12345" gives 12345. Accumulation stops once the
        // number exceeds 214748363, so that multiplying by 10 and adding a digit cannot overflow.
        for (; digit != end && std::isdigit(uint8_t(*digit)) && number <= (INT32_MAX - 9) / 10; ++digit)
            number = number * 10 + (*digit - '0');
        if (controllerSerial) {
            uint8_t bytes[8] = {};
            result = ReadQuellmarinLoop(0, 0, kLoopControllerSerial, sizeof(bytes), bytes, kLoopReadyLimitMs);
            if (result == 0) {
                std::memcpy(controllerSerial->fName, bytes, sizeof(bytes));
            } else if (gDebugManager) {
                gDebugManager->Log("ProtocolX1006HW::ReadSerialNumbers(%p) ReadQuellmarinLoop(controller) returned %d",
                                   static_cast<void*>(this), result);
            }
        }
    } else if (gDebugManager) {
        gDebugManager->Log("ProtocolX1006HW::ReadSerialNumbers() ReadQuellmarinLoop(product) returned %d", result);
    }
    if (result == 0 && number <= kSerialWithoutReplacement) {
        if (gDebugManager)
            gDebugManager->Log("ProtocolX1006HW::ReadSerialNumbers() serialNumber=%d", number);
        std::unique_ptr<CModePageEEPROM> page = MakeEEPROMPage();
        // If the EEPROM page cannot be read, the number from the text stands and the call still
        // succeeds.
        if (ReadModePage(*page, kModePageEEPROM) == 0) {
            const uint32_t backSerial = page->GetBackSerial();
            for (const sSerialReplacement& entry : kX1006SerialReplacements)
                if (entry.fEEPROMBackSerial == backSerial)
                    number = entry.fArticleNumber;
        }
    }
    if (result != 0 && gDebugManager)
        gDebugManager->Log("ProtocolX1006HW::ReadSerialNumbers(%p) returnes %d", static_cast<void*>(this), result);
    if (serial && result == 0)
        *serial = number;
    return result;
}

int32_t ProtocolX1006HW::WriteSerialNumber(const char* text, const sUnitName* /*identification*/)
{
    if (!text || std::strlen(text) >= 16)
        return -4;
    char bytes[16] = {};
    // The array starts zeroed, so a text shorter than the ten bytes sent is padded with zeros.
    std::memcpy(bytes, text, std::strlen(text));
    return WriteLoopBlock(0, 0, kLoopSerialWrite, 10, bytes);
}

// Chooses the code that CheckReadoutMarkers compares image lines with, and returns 1 if there is
// one. The code is cleared first, so an unreadable page, a non-zero capture mode word, skipped
// vertical shift or another output selection turns the check off.
int32_t ProtocolX1006HW::PrepareReadoutMarkers()
{
    fReadoutMarkers = 0;
    CModePageCapture2 page(true);
    if (!PrepareCapturePage(page) || page.GetCaptureModeWord() != 0 || page.GetSkipVerticalShift() != 0)
        return 0;
    switch (page.GetSelectedOutput()) {
    // The bits below the top byte select how lines are counted; the top byte holds four 2-bit
    // output codes, highest first. 0x60 gives 1, 2, 0, 0, 0x36 gives 0, 3, 1, 2 and 0xE1 gives 3,
    // 2, 0, 1.
    case 16: fReadoutMarkers = 0x60040000; break;
    case 32: fReadoutMarkers = 0x36100000; break;
    case 64: fReadoutMarkers = 0xE1200000; break;
    default: break;
    }
    return fReadoutMarkers != 0 ? 1 : 0;
}

// Checks the first words of a line, where the low two bits are an output code and the next eleven
// a line counter. Without a marker code every line passes. Up to four words are read, so the array
// must hold at least that many.
bool ProtocolX1006HW::CheckReadoutMarkers(const uint16_t* words, int32_t line)
{
    const uint32_t c = fReadoutMarkers;
    if (c == 0)
        return true;
    if (!words)
        return false;
    auto counter = [&](int32_t i) { return uint32_t(words[i] >> 2) & 0x7FF; };
    bool ok = true;
    uint32_t codes[8] = {};
    int32_t codeCount = 0;
    if (c & 0x40000) {
        const uint32_t expected = uint32_t(line + 1) & 0x7FF;
        ok = ok && counter(0) == expected && counter(1) == expected;
        codes[codeCount++] = c >> 30;
        codes[codeCount++] = (c >> 28) & 3;
    }
    if ((c & 0x280000) && line % 2 == 0) {
        const uint32_t expected = uint32_t((line >> 1) + 1) & 0x7FF;
        for (int32_t i = 0; i < 4; ++i)
            ok = ok && counter(i) == expected;
        codes[codeCount++] = c >> 30;
        codes[codeCount++] = (c >> 28) & 3;
        codes[codeCount++] = (c >> 26) & 3;
        codes[codeCount++] = (c >> 24) & 3;
    }
    if (c & 0x100000) {
        const uint32_t expected = uint32_t((line >> 1) + 1) & 0x7FF;
        ok = ok && counter(0) == expected && counter(1) == expected;
        if (line % 2 != 0) {
            codes[codeCount++] = (c >> 26) & 3;
            codes[codeCount++] = (c >> 24) & 3;
        } else {
            codes[codeCount++] = c >> 30;
            codes[codeCount++] = (c >> 28) & 3;
        }
    }
    // With an empty top byte there are no output codes to compare, and only the counters decide.
    if (c >= 0x1000000)
        for (int32_t i = 0; i < codeCount; ++i)
            ok = ok && (words[i] & 3u) == codes[i];
    return ok;
}

// The size comes over the loop channel, the text itself through ReadVendorData. The caller owns
// the returned array; null means unsupported, empty or failed, with length set to 0.
std::unique_ptr<char[]> ProtocolX1006HW::ReadCameraLog(int32_t* length)
{
    if (length)
        *length = 0;
    if (!SupportsFeature(0x800))
        return nullptr;
    uint8_t bytes[4] = {};
    if (ReadQuellmarinLoop(0, 0, kLoopLogLength, sizeof(bytes), bytes, kLoopReadyLimitMs) != 0)
        return nullptr;
    uint32_t size = uint32_t(Get32(bytes));
    if (size == 0)
        return nullptr;
    // A length near the top of the range must not wrap when it is rounded up.
    size = size > kMaxLogLength ? kMaxLogLength : std::min(RoundUp(size, kTransferAlignment), kMaxLogLength);
    // One extra byte leaves room for the terminator, since the transfer may fill the whole rounded
    // size. A log of 5000 bytes is fetched as 6144.
    std::unique_ptr<char[]> log(new char[size + 1]());
    if (ReadVendorData(0x5A, 0, size, log.get(), false) != 0)
        return nullptr;
    log[size] = 0;
    if (length)
        *length = int32_t(std::strlen(log.get()));
    return log;
}

int32_t ProtocolX1006HW::WriteBodyData(const void* data, int32_t length)
{
    if (!SupportsFeature(0x1000000))
        return -8;
    if (!data || length <= 0)
        return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Sends the data in order to one address, in pieces of at most 32 bytes: 70 bytes go out as
    // 32, 32 and 6. After a failure the earlier pieces have already been sent.
    for (int32_t at = 0; at < length; at += kBodyDataBlock)
        if (const int32_t result = WriteLoopBlock(0, 0, kLoopBodyData, std::min(kBodyDataBlock, length - at), bytes + at);
            result != 0)
            return result;
    return 0;
}

int32_t ProtocolX1006HW::ReadStatusMeasurements(int32_t* status, int32_t* values, int32_t* count)
{
    uint32_t flags = 0;
    const int32_t polled = ReadCaptureStateFlags(&flags, 100);
    // The flags are handed out even when the poll failed; a null values pointer asks for them
    // alone.
    if (status)
        *status = int32_t(flags);
    if (polled != 0)
        return polled;
    if (!values)
        return 0;
    const int32_t asked = count ? std::max(*count, 0) : 0;
    int32_t delivered = 0;
    if (count)
        *count = 0;
    // Reads a block in full even if only part of it is wanted, then copies what still fits. Since
    // delivered never exceeds asked, n cannot become negative.
    auto take = [&](int32_t address, int32_t available) {
        const int32_t n = std::min(available, asked - delivered);
        uint8_t bytes[64] = {};
        const int32_t result = ReadQuellmarinLoop(0, 0, address, 4 * available, bytes, kLoopReadyLimitMs);
        if (result != 0)
            return result;
        for (int32_t i = 0; i < n; ++i)
            values[delivered + i] = Get32(bytes + 4 * i);
        delivered += n;
        if (count)
            *count = delivered;
        return 0;
    };
    const int32_t type = GetSensorType();
    // These sensor types put a block of 16 values in front of the common ones. Asking for 20 then
    // gives those 16 and the first 4 of the 7 at address 20; for other types the common blocks
    // start at index 0.
    if (type >= 11 && type <= 14) {
        if (count)
            *count = std::min(asked, 16);
        const int32_t address = type == 11 || type == 13 ? kLoopFirstStatusTypes11And13 : kLoopFirstStatusTypes12And14;
        if (const int32_t result = take(address, 16); result != 0)
            return result;
    }
    for (int32_t i = 0; i < 3 && delivered < asked; ++i)
        if (const int32_t result = take(kLoopCaptureStatus[i], kLoopCaptureStatusCounts[i]); result != 0)
            return result;
    return 0;
}

// Returns 1 and the range for a known kind, or 0 with low and high untouched. Kinds 0 to 15 depend
// on the sensor type, while higher ones are the same for all types.
int32_t ProtocolX1006HW::GetSensorLimits(int32_t kind, int32_t* low, int32_t* high)
{
    struct sLimits {
        int32_t fLow, fHigh;
    };
    // Both tables are indexed by kind, so the order of the entries matters. Kind 1 is 1800 to 2200
    // for types 12 and 14, but -9200 to 3700 for types 11 and 13.
    static const sLimits kTypes12And14[] = {{1700, 1900}, {1800, 2200}, {2800, 3200}, {2800, 3200}, {3150, 3450}};
    static const sLimits kTypes11And13[] = {{-9200, 2700}, {-9200, 3700}, {-16000, -14000}, {3150, 3450},
                                            {1800, 2200},  {1700, 1900},  {2800, 3200},     {2800, 3200}};
    sLimits found{0, 0};
    bool known = false;
    const int32_t type = GetSensorType();
    const bool wide = type == 12 || type == 14;
    const bool narrow = type == 11 || type == 13;
    if (kind >= 0 && kind <= 15) {
        if (kind == 15 && (wide || narrow)) {
            found = wide ? sLimits{18000, 28000} : sLimits{14500, 15500};
            known = true;
        } else if (wide && kind < 5) {
            found = kTypes12And14[kind];
            known = true;
        } else if (narrow && kind < 8) {
            found = kTypes11And13[kind];
            known = true;
        }
    } else {
        known = true;
        switch (kind) {
        case 16: found = {830, 970}; break;
        case 17:
        case 25: found = {1100, 1300}; break;
        case 19:
        case 26:
        case 28: found = {1700, 1900}; break;
        case 20:
        case 21:
        case 27: found = {2350, 2650}; break;
        case 22:
        case 36: found = {3150, 3450}; break;
        default: known = false; break;
        }
    }
    if (!known)
        return 0;
    if (low)
        *low = found.fLow;
    if (high)
        *high = found.fHigh;
    return 1;
}

bool ProtocolX1006HW::SupportsRegisterAccess()
{
    return true;
}

int32_t ProtocolX1006HW::ReadBodyRegisters(void* data, int32_t length, int32_t reg)
{
    // The register number travels in p1, a single byte, hence the limit of 255. ReadLoopBlock
    // applies the tighter kMaxLoopBlock limit to the length, also with -4.
    if (length < 0 || length > 0xFFFF || reg < 0 || reg > 255)
        return -4;
    return ReadQuellmarinLoop(reg, 0, kLoopBodyRegistersRead, length, data, kLoopReadyLimitMs);
}

int32_t ProtocolX1006HW::WriteBodyRegisters(const void* data, int32_t length, int32_t reg)
{
    if (length < 0 || length > 0xFFFF || reg < 0 || reg > 255)
        return -4;
    return WriteLoopBlock(reg, 0, kLoopBodyRegistersWrite, length, data);
}

std::vector<double> ProtocolX1006HW::GetIsoList()
{
    // Uses the list from the last ReadDisplaySetup and returns a copy, so the caller's values
    // survive a later refresh.
    if (fIsoCount > 0 && fIsoList)
        return std::vector<double>(fIsoList.get(), fIsoList.get() + fIsoCount);
    return CProtocolR36HW::GetIsoList();
}
