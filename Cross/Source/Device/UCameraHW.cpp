/*
 * Implements the base camera driver: it finds out what device is behind an interface, opens and
 * releases it, sends the tether command, follows asynchronous commands and derives sensor windows,
 * exposure times and ISO values. Derived drivers supply the device, back, capture and poll records
 * through four accessors that answer null here, so the shared code tests each record before use.
 * CheckDevice() has to succeed before the device getters answer anything but 0. The long run of
 * short methods near the end holds the defaults for a driver without a device. Commands go out
 * under a CCameraHWLock, and one driver can hand its whole state to a successor.
 */
#include "UCameraHW.h"

#include "UCamera.h"
#include "UCameraHWLock.h"
#include "UCaptureTimingLog.h"
#include "UDebugManager.h"
#include "UDeviceIdentification.h"
#include "UDateTime.h"
#include "UHWInterface.h"
#include "UMutex.h"
#include "USensorArea.h"
#include "USensorTables.h"
#include "UVideoCamera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Packs exactly four bytes into a word in the byte order of the host, so "Bas" is read with its
// terminating zero and becomes 0x00736142 on a little-endian machine. Ids are comparable only when
// they were built the same way; memcpy avoids an unaligned read.
uint32_t MakeDeviceId(const char* id)
{
    uint32_t word = 0;
    std::memcpy(&word, id, 4);
    return word;
}

}  // namespace

CCameraHW::CCameraHW(CCamera* camera)
    : fDeviceId(MakeDeviceId("Bas")), fCamera(camera)
{
}

// Builds a more specific driver out of one that has already identified its device. The interface,
// the mutex, the trace and the timing log are taken over as pointers, not duplicated, so both
// objects refer to the same ones until the predecessor is destroyed.
CCameraHW::CCameraHW(CCameraHW& predecessor, const char deviceId[4])
    : fDeviceId(MakeDeviceId(deviceId)),
      fConnectionMode(predecessor.fConnectionMode),
      fDeviceType(predecessor.fDeviceType),
      fHasInquiry(predecessor.fHasInquiry),
      fCamera(predecessor.fCamera),
      fProgress(predecessor.fProgress),
      fProgressStart(predecessor.fProgressStart),
      fProgressEnd(predecessor.fProgressEnd),
      fIdentified(predecessor.fIdentified),
      fNoFullCorrection(predecessor.fNoFullCorrection),
      fInterface(predecessor.fInterface),
      fHWMutex(predecessor.fHWMutex),
      fTimeSource(predecessor.fTimeSource),
      // The completion slot of a pending asynchronous block is a member of the predecessor's
      // transfer timing, which is deleted with it: the successor starts without one, and the
      // block, when it completes, is polled and its status kept but not timed.
      fAsyncDoneTime(nullptr),
      fResendPending(predecessor.fResendPending),
      fResendLength(predecessor.fResendLength),
      fResendBuffer(predecessor.fResendBuffer),
      fResendAsync(predecessor.fResendAsync),
      fIsBaseDriver(0),
      fLastAsyncStatus(predecessor.fLastAsyncStatus),
      fLastAsyncResidual(predecessor.fLastAsyncResidual),
      fHWBusy(predecessor.fHWBusy),
      fEEPROMChanged(predecessor.fEEPROMChanged),
      fTetherTextTime(predecessor.fTetherTextTime),
      fTrace(predecessor.fTrace),
      fTraceCount(predecessor.fTraceCount),
      fTraceDumped(predecessor.fTraceDumped),
      fTimingLog(predecessor.fTimingLog)
{
    std::memcpy(fInquiryData, predecessor.fInquiryData, sizeof(fInquiryData));
    std::memcpy(fCommandBlock, predecessor.fCommandBlock, sizeof(fCommandBlock));
    std::memcpy(fTetherText, predecessor.fTetherText, sizeof(fTetherText));
    // Passes the ownership on: the predecessor's destructor now returns at once. Without it the
    // mutex and the timing log would be deleted twice.
    predecessor.fTakenOver = true;
}

CCameraHW::~CCameraHW()
{
    // A successor uses the mutex, trace and timing log now, so nothing may be released here.
    if (fTakenOver)
        return;
    SetTracing(false);
    delete fHWMutex;
    delete fTimingLog;
}

void CCameraHW::SetTimeSource(tTimeSource timeSource)
{
    fTimeSource = timeSource;
    // The log is created once, with the first time source that is not null. A later source changes
    // what Now() reads but does not initialise the log again.
    if (!fTimingLog && timeSource) {
        fTimingLog = new CCaptureTimingLog;
        fTimingLog->Init(timeSource);
    }
}

// Milliseconds of the time source, or a constant 0 without one. All differences are then 0, which
// is why loops that wait for a time limit also have to test fTimeSource.
uint32_t CCameraHW::Now() const
{
    return fTimeSource ? fTimeSource() : 0;
}

// Takes ownership of the mutex and deletes the one held before. Nobody may be holding the old
// mutex during the call.
void CCameraHW::SetHWMutex(CXMutex* mutex)
{
    // Setting the same mutex again must not delete it, or the field would be left pointing at
    // freed memory.
    if (mutex == fHWMutex)
        return;
    delete fHWMutex;
    fHWMutex = mutex;
}

// With requireInterface set, a driver without an interface reports mode 0 although fConnectionMode
// may still hold the mode of the last device.
int32_t CCameraHW::GetConnectionMode(bool requireInterface) const
{
    return requireInterface && !fInterface ? 0 : fConnectionMode;
}

// Like the getters after it, answers 0 until the device is identified and its record is marked
// valid, so a caller cannot tell "not known" from a real 0.
int32_t CCameraHW::GetControllerSerial()
{
    sDeviceInfo* info = fIdentified ? GetDeviceInfo() : nullptr;
    return info && info->fValid ? info->fControllerSerial : 0;
}

int32_t CCameraHW::GetControllerProductCode()
{
    sDeviceInfo* info = fIdentified ? GetDeviceInfo() : nullptr;
    return info && info->fValid ? info->fControllerProductCode : 0;
}

uint32_t CCameraHW::GetFirmwareRevision()
{
    sDeviceInfo* info = fIdentified ? GetDeviceInfo() : nullptr;
    return info && info->fValid ? info->fFirmwareRevision : 0;
}

uint32_t CCameraHW::GetControllerHardwareLevel()
{
    sDeviceInfo* info = fIdentified ? GetDeviceInfo() : nullptr;
    // Only the top 12 bits are the level: 0x12345678 gives 0x123.
    return info && info->fValid ? info->fHardwareWord >> 20 : 0;
}

// The buffer needs at least 12 bytes: the longest decimal form of an int32_t has 11 characters
// plus the terminating zero. On false the text is empty.
bool CCameraHW::GetFirmwareText(char* text)
{
    text[0] = 0;
    sDeviceInfo* info = fIdentified ? GetDeviceInfo() : nullptr;
    if (!info || !info->fValid)
        return false;
    if (fHasInquiry) {
        int32_t n = 0;
        // Bytes 32 to 35 of a SCSI INQUIRY answer hold the product revision. Copying stops at the
        // first byte below a space, so a zero or control character ends the text early.
        while (n < 4 && fInquiryData[32 + n] >= ' ') {
            text[n] = static_cast<char>(fInquiryData[32 + n]);
            ++n;
        }
        text[n] = 0;
    } else {
        std::snprintf(text, 12, "%d", static_cast<int32_t>(info->fFirmwareRevision));
    }
    return true;
}

int32_t CCameraHW::GetBackProductCode()
{
    sBackInfo* info = GetBackInfo();
    return info && info->fValid ? info->fBackProductCode : 0;
}

int32_t CCameraHW::GetBackFirmware()
{
    sBackInfo* info = GetBackInfo();
    return info && info->fValid ? info->fBackFirmware : 0;
}

int32_t CCameraHW::GetBackCalibrationIndex()
{
    sBackInfo* info = GetBackInfo();
    return info ? info->fCalibrationIndex : 0;
}

// Copies at most size - 1 characters and terminates the text, so a size of 1 gives an empty
// string. The time is returned even when no text is asked for.
uint32_t CCameraHW::GetLastTetherText(char* text, int32_t size) const
{
    if (text && size > 0) {
        const size_t n = std::min(sizeof(fTetherText) - 1, static_cast<size_t>(size) - 1);
        std::memcpy(text, fTetherText, n);
        text[n] = 0;
    }
    return fTetherTextTime;
}

// Reading clears the status, so a failed asynchronous command is reported to one caller only.
// PollAsyncCommand() sets it when a block completes.
int16_t CCameraHW::TakeLastAsyncStatus()
{
    const int16_t status = fLastAsyncStatus;
    fLastAsyncStatus = 0;
    return status;
}

uint32_t CCameraHW::TakeLastAsyncResidual()
{
    const uint32_t residual = fLastAsyncResidual;
    fLastAsyncResidual = 0;
    return residual;
}

void CCameraHW::SetDataLength(uint32_t length)
{
    // GetCaptureRecord() answers null in the base driver, so without a derived driver the value is
    // dropped silently; the other record setters behave the same way.
    if (sCaptureRecord* record = GetCaptureRecord())
        record->fDataLength = length;
}

uint32_t CCameraHW::DataLength()
{
    sCaptureRecord* record = GetCaptureRecord();
    return record ? record->fDataLength : 0;
}

uint32_t CCameraHW::GetBackExposure()
{
    sCaptureRecord* record = GetCaptureRecord();
    return record ? record->fBackExposure : 0;
}

uint32_t CCameraHW::GetReadyTime()
{
    sCaptureRecord* record = GetCaptureRecord();
    return record ? record->fReadyTime : 0;
}

void CCameraHW::SetInterfaceOption(uint8_t value)
{
    if (fInterface)
        fInterface->SetOption(value);
}

int32_t CCameraHW::SensorGeometryChanged()
{
    return -3;
}

void CCameraHW::SetMinimumCaptureInterval(double seconds)
{
    if (sCaptureRecord* record = GetCaptureRecord())
        record->fMinimumInterval =
            seconds > 0 ? static_cast<uint32_t>(std::min(seconds * 1000, 4294967295.0)) : 0;
}

bool CCameraHW::CaptureIntervalElapsed()
{
    sCaptureRecord* record = GetCaptureRecord();
    // A start time of 0 means that no capture has been started yet, so there is nothing to wait
    // for.
    if (!record || record->fLastCaptureStart == 0)
        return true;
    // The tick wraps at 2^32: the time since the last start is the unsigned difference, where
    // the sum of start and interval would wrap and end the wait at once.
    return uint32_t(Now() - record->fLastCaptureStart) >= record->fMinimumInterval;
}

uint32_t CCameraHW::GetCaptureDelayAndExposure()
{
    sCaptureRecord* record = GetCaptureRecord();
    return record ? record->fReleaseDelay + record->fBackExposure : 0;
}

void CCameraHW::SetSettingsChanged(uint8_t value)
{
    if (sPollRecord* record = GetPollRecord())
        record->fSettingsChanged = value;
}

int32_t CCameraHW::GetTetherMode()
{
    sPollRecord* record = GetPollRecord();
    // The low three bits hold the mode; bit 3 is the separate mark that IsTetheredUnconfirmed()
    // tests.
    return record ? static_cast<int32_t>(record->fTetherMode & 7) : 0;
}

bool CCameraHW::IsTetheredUnconfirmed()
{
    sPollRecord* record = GetPollRecord();
    // Both parts are needed: a mode word of 9 is mode 1 and unconfirmed, while 8 has the mark
    // without a mode and gives false.
    return record && (record->fTetherMode & 8) && (record->fTetherMode & 7);
}

bool CCameraHW::HasStatusByte()
{
    sPollRecord* record = GetPollRecord();
    return record && record->fStatusByte;
}

int32_t CCameraHW::SetCameraDelay(uint32_t milliseconds)
{
    // Stored before the write, so that an override of WriteCaptureSettings() that takes the delay
    // from the record sees the new value. The result of the write is not passed on.
    if (sCaptureRecord* record = GetCaptureRecord())
        record->fReleaseDelay = milliseconds;
    WriteCaptureSettings();
    return -3;
}

// Reads the body's settings, then writes the capture settings. The write runs even when the read
// has failed, and the first error wins: the base methods give -1 and -3, so the answer is -1. In
// calibration mode nothing is exchanged and the answer is 0.
int32_t CCameraHW::SyncCameraSettings()
{
    if (IsCalibrationMode())
        return 0;
    const int32_t first = ReadBodySettings(true, false);
    const int32_t second = WriteCaptureSettings();
    return first != 0 ? first : second;
}

bool CCameraHW::UseFullRawCorrection() const
{
    // fNoFullCorrection overrules the service keyword, which is not even looked up while the flag
    // is set.
    return !fNoFullCorrection && ReadServiceKeyword("FULLRAWCORRECTION", nullptr, 0, nullptr, true);
}

bool CCameraHW::DumpBackData() const
{
    // The leading :: is essential here and in the two methods below: without it each would call
    // itself without end.
    return ::DumpBackData();
}

bool CCameraHW::NoFirmwareUpdate() const
{
    return ::NoFirmwareUpdate();
}

int32_t CCameraHW::CastShotNumber() const
{
    return ::CastShotNumber();
}

// Takes one feature bit at a time; a combined mask such as 0x3 matches no case and gives false.
// The answer depends on the firmware revision r, the connection mode m and the device type t. Mode
// 1, type 3 and revision 165, for example, have 0x1 and 0x40 but not 0x20, which starts at 166.
bool CCameraHW::SupportsFeature(uint32_t bit)
{
    sDeviceInfo* info = fIdentified ? GetDeviceInfo() : nullptr;
    if (!info || !info->fValid)
        return false;
    const uint32_t r = info->fFirmwareRevision;
    const int32_t m = fConnectionMode;
    const int32_t t = fDeviceType;
    switch (bit) {
    case 0x1: return m != 1 || r > 164 || t == 4;
    case 0x4: return r >= 126 && t != 4;
    case 0x8: return r > 254 || t == 4;
    case 0x10: return m == 1 && r >= 230 && t != 4;
    case 0x20: return m == 1 && r >= 166 && t != 4;
    case 0x40: return m == 1 && r >= 165 && t != 4;
    case 0x80:
    case 0x100:
    case 0x100000:
    case 0x200000: return r > 161 || t == 4;
    case 0x200: return m == 1 && r <= 159 && t != 4;
    case 0x400: return r >= 134 && t != 4;
    case 0x800:
    // Type 4 is compared with much larger revision numbers than the other types, so its thresholds
    // cannot be exchanged with theirs.
    case 0x1000000: return t == 4 && r > 0x31FFF;
    case 0x1000: return r >= 183 && t != 4;
    case 0x2000: return t == 4 || (m == 1 && r > 211);
    case 0x4000: return t == 4 || (m == 1 && r > 237);
    case 0x8000: return t == 4 || (m == 1 && r > 243);
    // Type 3 needs mode 1 and a revision above 344. Types other than 3 and 4 need only a revision
    // above 257, in any mode.
    case 0x10000: return t == 4 || (m == 1 && t == 3 && r > 344) || (t != 3 && r > 257);
    case 0x20000: return r > 233 || t == 4;
    case 0x40000: return r > 167 || t != 4;
    case 0x80000: return r > 161 || t != 4;
    case 0x400000: return r > 167 || t == 4;
    case 0x800000: return r > 143 || t == 4;
    case 0x2000000:
    case 0x4000000: return m == 1 && t == 4 && r >= 0x31E00;
    case 0x8000000: return m == 1 && t == 4 && r >= 0x31F00;
    case 0x10000000: return t == 4;
    // The base GetDeviceValue() answers 0 for kind 34, so this bit can be set only by a driver
    // that overrides it.
    case 0x20000000: return t == 4 && static_cast<uint32_t>(GetDeviceValue(34)) > 0x20500FF;
    default: return false;
    }
}

int32_t CCameraHW::GetRawWidth()
{
    return CSensorArea::GetRawWidth(GetSensorType());
}

int32_t CCameraHW::GetRawHeight()
{
    return CSensorArea::GetRawHeight(GetSensorType());
}

int32_t CCameraHW::GetReadoutParameter()
{
    return CSensorArea::GetCalibrationHeaderValue(GetSensorType());
}

int32_t CCameraHW::GetLineLength()
{
    return CSensorArea::GetLineLength(GetSensorType());
}

int32_t CCameraHW::GetWindowTop(int32_t mode)
{
    // Any mode other than 0 selects the same top line; the number itself matters only in
    // GetWindowRight().
    return CSensorArea::GetWindowTop(GetSensorType(), mode != 0);
}

int32_t CCameraHW::GetWindowLeft(int32_t mode)
{
    return CSensorArea::GetWindowLeft(GetSensorType(), mode != 0);
}

// Adds the width of the window to its left edge, so the result is the column just after the
// window. A sensor type without an entry gets width 0, which makes right equal to left.
int32_t CCameraHW::GetWindowRight(int32_t mode)
{
    const int32_t type = GetSensorType();
    const bool withMode = mode != 0;
    int32_t width = 0;
    switch (type) {
    case 4:
    // Here the mode is used as a number: mode 1 gives 4088 and mode 2 gives 4096. From type 8 on
    // only zero or not zero counts.
    case 6: width = 4080 + 8 * mode; break;
    case 7: width = 3876 + 4 * mode; break;
    case 8: width = withMode ? 6518 : 6496; break;
    case 9: width = withMode ? 7238 : 7216; break;
    case 11: width = withMode ? 8228 : 8176; break;
    case 12:
    case 14: width = withMode ? 9000 : 8956; break;
    case 13: width = withMode ? 7356 : 7304; break;
    case 15: width = withMode ? 8322 : 8272; break;
    default: break;
    }
    return CSensorArea::GetWindowLeft(type, withMode) + width;
}

// Adds the height to the top of the window and, unless fullHeight is set, takes the trim off the
// lower edge. Type 11 ends 6240 lines below the top in full and 6148 when trimmed. Types without
// an entry use 2060 lines and no trim.
int32_t CCameraHW::GetWindowBottom(bool fullHeight)
{
    const int32_t type = GetSensorType();
    int32_t height = 2060;
    int32_t trim = 0;
    switch (type) {
    case 3: height = 4090; break;
    // The height depends on the connection: 4096 lines in mode 1, 4090 in the others. With the
    // trim of 8 that leaves 4088 or 4082.
    case 4: height = fConnectionMode == 1 ? 4096 : 4090; trim = 8; break;
    case 5:
    case 10: height = 2060; break;
    case 6: height = fConnectionMode == 1 ? 5456 : 5450; trim = 8; break;
    case 7: height = 2592; trim = 4; break;
    case 8: height = 4916; trim = 24; break;
    case 9: height = 5456; trim = 24; break;
    case 11: height = 6240; trim = 92; break;
    case 12:
    case 14: height = 6732; trim = 12; break;
    case 13: height = 5586; trim = 92; break;
    case 1:
    case 2: height = 6304; break;
    case 15: height = 6304; trim = 4; break;
    default: break;
    }
    // The top is asked for with true whatever the caller wants, so the bottom belongs to the
    // window that GetWindowTop() gives for a mode other than 0.
    return CSensorArea::GetWindowTop(type, true) + height - (fullHeight ? 0 : trim);
}

// The 24 entries belong to the codes 22 to 45, and three codes double the time: 24 is 250 ms, 27
// is 500 ms, 30 is 1000 ms. Codes outside that range give 125 ms, so changing the table means
// changing both limits as well.
uint32_t CCameraHW::ExposureCodeToMilliseconds(int32_t code)
{
    static const uint32_t kMilliseconds[] = {157,  198,  250,  315,  397,  500,   650,   794,
                                             1000, 1299, 1587, 2000, 2520, 3175,  4000,  5040,
                                             6350, 8000, 10079, 12699, 16000, 20158, 25398, 32000};
    return code >= 22 && code <= 45 ? kMilliseconds[code - 22] : 125;
}

void CCameraHW::SwapBytes16(void* buffer, uint32_t byteCount)
{
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    // Testing i + 1 rather than byteCount - 1 keeps a count of 0 from wrapping. Of five bytes two
    // pairs are swapped and the last byte stays as it is.
    for (uint32_t i = 0; i + 1 < byteCount; i += 2)
        std::swap(bytes[i], bytes[i + 1]);
}

// Each argument packs a fraction, with the numerator in the upper and the denominator in the lower
// 16 bits. For 1/2, 1/1 and 1/4 the result is a, 0x00010002. One of the three words is returned
// unchanged, never a reduced or averaged value.
uint32_t CCameraHW::MedianRational(uint32_t a, uint32_t b, uint32_t c)
{
    const auto den = [](uint32_t r) { return r & 0xFFFF; };
    if (den(a) == 0 || den(b) == 0) {
        // With a or b unusable there is no median: the usable one of the two wins, c counts only
        // when both have a zero denominator, and b comes back when all three have one.
        uint32_t choice = (den(b) == 0 && den(a) != 0) ? a : b;
        if (den(choice) == 0 && den(c) != 0)
            choice = c;
        return choice;
    }
    // A zero denominator of c alone counts as an infinitely large c.
    const auto quotient = [](uint32_t r) {
        return (r & 0xFFFF) == 0 ? HUGE_VAL : static_cast<double>(r >> 16) / static_cast<double>(r & 0xFFFF);
    };
    const double qa = quotient(a), qb = quotient(b), qc = quotient(c);
    // With c infinitely large, both branches return the larger of a and b.
    if (qa > qb) {
        if (qa < qc)
            return a;
        return qb > qc ? b : c;
    }
    if (qb < qc)
        return b;
    return qc < qa ? a : c;
}

// Turns the windows of a live video request into readout zones sorted by their top line. Windows
// at 500, 100 and 300 with heights 100, 200 and 100 become two zones, 100 to 400 and 500 to 600. A
// window count outside 1 to 3 gives false and leaves the zones untouched.
bool CCameraHW::MergeReadoutWindows(sLiveVideoParameters& p)
{
    // With subsampling there is a single zone, made from the first window. It is filled in before
    // the window count is checked, so it has been written even when the answer is false.
    if (p.fSamplingFactor > 1) {
        p.fZoneCount = 1;
        p.fZoneStarts[0] = p.fWindowTops[0];
        p.fZoneEnds[0] = p.fWindowTops[0] + p.fWindowHeights[0];
        return p.fWindowCount == 1;
    }
    if (p.fWindowCount < 1 || p.fWindowCount > 3)
        return false;
    int32_t order[3] = {0, 1, 2};
    // The loop below compares a window only with the last zone, so the windows have to come in
    // ascending order. Indices are sorted instead of the windows, which keep the caller's order.
    std::stable_sort(order, order + p.fWindowCount,
                     [&p](int32_t x, int32_t y) { return p.fWindowTops[x] < p.fWindowTops[y]; });
    p.fZoneCount = 0;
    for (int32_t i = 0; i < p.fWindowCount; ++i) {
        const int32_t w = order[i];
        const int32_t top = p.fWindowTops[w];
        const int32_t end = top + p.fWindowHeights[w];
        // Only a real gap opens a new zone; a window that starts exactly at the end of the last
        // zone joins it.
        if (p.fZoneCount == 0 || top > p.fZoneEnds[p.fZoneCount - 1]) {
            p.fZoneStarts[p.fZoneCount] = top;
            p.fZoneEnds[p.fZoneCount] = end;
            ++p.fZoneCount;
        } else {
            p.fZoneEnds[p.fZoneCount - 1] = end;
        }
    }
    return true;
}

// Expands packed 14-bit samples in place into big-endian 16-bit words. The packed data starts at
// the beginning of the buffer, which has to have room for count full words.
void CCameraHW::Unpack14BitRow(uint16_t* buffer, int32_t count)
{
    // Backwards, so that no packed word is overwritten before it is read: sample i lies at bit
    // 14 i of the big-endian stream and never starts before word i.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
    for (int32_t i = count - 1; i >= 0; --i) {
        // Sample 3 starts at bit 42, which is byte 5 with a shift of 2. The 64-bit product keeps
        // 14 i from overflowing.
        const int64_t bit = 14 * static_cast<int64_t>(i);
        const int64_t byte = bit / 8;
        const int32_t shift = static_cast<int32_t>(bit % 8);
        // The sample spans at most three bytes; the third exists whenever the shift needs it.
        uint32_t window = static_cast<uint32_t>(bytes[byte]) << 16 | static_cast<uint32_t>(bytes[byte + 1]) << 8;
        // Shift and sample need more than 16 bits only when the shift exceeds 2. Reading the third
        // byte regardless could run past the end of the data.
        if (shift > 2)
            window |= bytes[byte + 2];
        // The window is 24 bits wide and the sample starts shift bits below its top, which leaves
        // 24 - 14 - shift, or 10 - shift, bits to drop on the right.
        const uint16_t sample = static_cast<uint16_t>((window >> (10 - shift)) & 0x3FFF);
        // Aligns the sample with the top of the word, so the largest value, 0x3FFF, becomes
        // 0xFFFC.
        const uint16_t value = static_cast<uint16_t>(sample << 2);
        uint8_t* out = reinterpret_cast<uint8_t*>(buffer + i);
        out[0] = static_cast<uint8_t>(value >> 8);
        out[1] = static_cast<uint8_t>(value);
    }
}

// Passes on the result of GetCameraDateTime() and leaves seconds unchanged when that is not 0.
int32_t CCameraHW::SecondsSince2000(uint32_t& seconds)
{
    CDateTime now;
    const int32_t result = GetCameraDateTime(now);
    if (result == 0) {
        // Each month counts as 31 days, so the number rises with the date but is not a calendar
        // difference. 3 February 2001 at midnight is 13 months and 2 days, hence 405 days or
        // 34992000. The 64-bit start keeps the intermediate products from overflowing.
        seconds = static_cast<uint32_t>(
            (((((static_cast<int64_t>(now.GetYear()) - 2000) * 12 + now.GetMonth() - 1) * 31 + now.GetDay() - 1) * 24 +
              now.GetHour()) * 60 + now.GetMinute()) * 60 + now.GetSecond());
    }
    return result;
}

// Returns the larger of current and total, a total that covers the progress made: 50 of 200 gives
// 25 percent and 200, while 300 of 200 gives 100 percent and 300.
uint32_t CCameraHW::PercentOf(uint32_t current, uint32_t total, uint32_t& percent)
{
    // A total of 0 takes the branch with 100, so nothing is divided by zero. The product needs 64
    // bits because current * 100 can exceed 32.
    percent = current < total ? static_cast<uint32_t>(static_cast<uint64_t>(current) * 100 / total) : 100;
    return std::max(current, total);
}

// Virtual operations with behaviour of their own.

int32_t CCameraHW::GetBackSerial()
{
    sBackInfo* info = GetBackInfo();
    return info && info->fValid ? info->fBackSerial : 0;
}

uint16_t CCameraHW::GetBackFlags()
{
    sBackInfo* info = GetBackInfo();
    if (!info || !info->fValid)
        return 0;
    uint16_t word = 0;
    const uint8_t bytes[2] = {info->fOrientation, info->fOrientationNext};
    // The first byte in memory is the present orientation and the second the next one. On a
    // little-endian host the values 1 and 2 give 0x0201.
    std::memcpy(&word, bytes, 2);
    return word;
}

int32_t CCameraHW::GetDeviceValue(int32_t kind)
{
    sDeviceInfo* info = GetDeviceInfo();
    // The base driver knows only kind 19, the firmware revision; other kinds give 0, as does a
    // record that is not valid.
    if ((fConnectionMode == 1 || fConnectionMode == 2) && info && info->fValid && kind == 19)
        return static_cast<int32_t>(info->fFirmwareRevision);
    return 0;
}

double CCameraHW::GetExposureScale()
{
    // 2 to the power of -15 in mode 1 and one and a half times that otherwise. An override of
    // GetGainFactor() must not return 0, since the scale is divided by it.
    const double scale = fConnectionMode == 1 ? std::ldexp(1.0, -15) : 1.5 * std::ldexp(1.0, -15);
    return scale / GetGainFactor(false);
}

void CCameraHW::SetBackExposure(uint32_t milliseconds)
{
    if (sCaptureRecord* record = GetCaptureRecord())
        record->fBackExposure = milliseconds;
}

void CCameraHW::SetStatusByte(uint8_t value)
{
    if (sPollRecord* record = GetPollRecord())
        record->fStatusByte = value;
}

// A value of 0 sends nothing here and counts as success. Mode 2 replaces any other value with 1.
int32_t CCameraHW::SetTetherMode(int32_t value, bool)
{
    if ((fConnectionMode == 1 || fConnectionMode == 2) && value != 0)
        return Tether(fConnectionMode == 1 ? value : 1, true);
    return 0;
}

// Answers 1 after closing, 0 when the interface is connected, -1 without an interface and -5 when
// connecting has failed for 8 s.
int32_t CCameraHW::OpenInterface(bool close)
{
    if (!fInterface)
        return -1;
    if (close) {
        // Both commands need the connection, so they have to go out before Disconnect().
        SetTetherMode(0, true);
        SendResetCommand(6);
        fInterface->Disconnect();
        return 1;
    }
    if (!fInterface->IsConnected()) {
        const uint32_t start = Now();
        while (!fInterface->Connect()) {
            // Without a time source there is nothing to wait on: one attempt.
            if (!fTimeSource || Now() - start >= 8000) {
                RefreshDeviceInfo();
                return -5;
            }
            const uint32_t from = Now();
            // Spends the 250 ms between two attempts in ProgressTick() instead of sleeping, so
            // progress keeps being reported.
            do
                ProgressTick();
            while (Now() - from < 250);
        }
    }
    RefreshDeviceInfo();
    return 0;
}

// Prepares the device for use in a fixed order: identify it, tether it if a code is given, then
// decide whether the cached records still hold. Without an identified device the answer is -1 and
// the records stay as they are.
int32_t CCameraHW::InitCameraLevel1(uint32_t /*flags*/, int32_t tetherCode, bool* notReady)
{
    if (!fInterface)
        return -1;
    if (!fIdentified)
        CheckDevice(false);
    // Tethering comes after the identification because that is what sets fConnectionMode.
    if (tetherCode != 0 && fIdentified && fConnectionMode == 1)
        Tether(tetherCode, true);
    if (!fIdentified)
        return -1;
    if (notReady)
        *notReady = false;
    // With the device id read and the EEPROM current, the records keep their valid marks and the
    // flag is set to true. The base methods both answer false, so the base driver always goes on
    // to invalidate.
    if (ReadDeviceId() && IsEEPROMCurrent()) {
        if (notReady)
            *notReady = true;
        return 0;
    }
    // Clearing the marks makes the getters answer 0 until the records are read again, so values of
    // an earlier device cannot show through.
    if (sDeviceInfo* info = GetDeviceInfo())
        info->fValid = 0;
    if (sBackInfo* info = GetBackInfo())
        info->fValid = 0;
    if (sPollRecord* record = GetPollRecord()) {
        record->fStatusByte = 0;
        record->fRemoteCapture = 0;
    }
    return fConnectionMode == 1 || fConnectionMode == 2 ? 0 : -1;
}

bool CCameraHW::InitCameraLevel2(int32_t kind, bool* notReady)
{
    if (notReady)
        *notReady = false;
    return GetDeviceValue(kind) == 0;
}

int32_t CCameraHW::MaxBufferSize()
{
    return MaxBlockSize();
}

int32_t CCameraHW::Tether(int32_t code, bool flag)
{
    return TetherWithText(code, flag);
}

int32_t CCameraHW::TetherDirect(int32_t code, bool flag)
{
    // The qualified name runs this class's Tether() even when a derived driver overrides it.
    return CCameraHW::Tether(code, flag);
}

// Sends the tether command and notes the outcome as text with a time, also when nothing could be
// sent. The result is 0 when the command was accepted, -2 when it failed, and -1 when the mode is
// not 1 or the device record or interface is missing.
int32_t CCameraHW::TetherWithText(int32_t code, bool flag)
{
    // Code 0 gives up the tether, so running live video is stopped before the command goes out.
    if (code == 0 && fCamera)
        if (CVideoCameraInterface* video = fCamera->GetLiveVideo())
            video->Stop();
    int32_t result = -1;
    if (fConnectionMode == 1 && GetDeviceInfo() && fInterface) {
        {
            // The release path sends it from inside a held guard: the block goes out even when
            // this guard fails.
            CCameraHWLock lock(*this);
            const uint8_t block[6] = {0xD1, 0, 0, uint8_t(code), uint8_t(flag ? 1 : 0), 0};
            // Clears the whole block first, so that no bytes of an earlier command remain behind
            // the six that are set here.
            std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
            std::memcpy(fCommandBlock, block, sizeof(block));
            // The trace gets two bytes starting at byte 3, the code and the flag.
            TraceCommand(0xD1, 2, fCommandBlock + 3);
            result = fInterface->SendCommand(fCommandBlock, 0, nullptr, false) != 0 ? -2 : 0;
        }
        // The guard's scope has ended by now, so SetHostName() is called without holding this
        // lock. Its result is ignored; the tether stands even if the name is refused.
        if (code == 1 && result == 0)
            SetHostName("Controlled from Zevrin");
    }
    // An accepted Tether(1, true) leaves "Tether(1 T)0 ". GetLastTetherText() hands this out
    // together with the time.
    std::snprintf(fTetherText, sizeof(fTetherText), "Tether(%d %c)%d ", code, flag ? 'T' : 'F', result);
    fTetherTextTime = Now();
    return result;
}

int32_t CCameraHW::ReadTemperature(double* value, int32_t* count)
{
    if (value)
        *value = 0;
    if (count)
        *count = 0;
    return -3;
}

int32_t CCameraHW::GetTemperature(double* value, int32_t* count)
{
    return ReadTemperature(value, count);
}

// Reports a change once: the second call in a row answers false.
bool CCameraHW::TakeEEPROMChanged()
{
    const bool changed = fEEPROMChanged;
    fEEPROMChanged = false;
    return changed;
}

bool CCameraHW::IsBodyTypeInGroupA(int32_t bodyType)
{
    return bodyType == 108 || (bodyType >= 116 && bodyType <= 118);
}

int32_t CCameraHW::ReadDeviceInfo()
{
    // Withdraws the valid mark as well as failing, so the device getters answer 0 instead of old
    // values.
    if (sDeviceInfo* info = GetDeviceInfo())
        info->fValid = 0;
    return -8;
}

int32_t CCameraHW::ReadBackInfo()
{
    if (sBackInfo* info = GetBackInfo())
        info->fValid = 0;
    return -1;
}

void CCameraHW::DiscardPendingImages()
{
    if (sPollRecord* record = GetPollRecord())
        record->fRemoteCapture = 0;
}

void CCameraHW::SetRemoteCapture(uint8_t value)
{
    if (sPollRecord* record = GetPollRecord())
        record->fRemoteCapture = value;
}

int32_t CCameraHW::RefreshDeviceInfo()
{
    return ReadDeviceInfo();
}

// The flags are discarded; only the result of the read goes back, which is -1 unless
// ReadCaptureState() is overridden.
int32_t CCameraHW::ReadBodySettings(bool /*force*/, bool /*second*/)
{
    uint32_t scratch = 0;
    return ReadCaptureStateFlags(&scratch, 100);
}

// Estimates the whole capture in milliseconds: the exposure, taken as at least 125, the release
// delay, and a processing share of roughly 0.3 times the exposure minus 100. An exposure of 1000
// without delay gives 1000 + 200 = 1200.
int32_t CCameraHW::GetCaptureDuration()
{
    sCaptureRecord* record = GetCaptureRecord();
    if (!record)
        return 0;
    const int32_t exposure = record->fBackExposure < 126 ? 125 : static_cast<int32_t>(record->fBackExposure);
    const int64_t extra = (450 * static_cast<int64_t>(exposure) - 225000) / 1500 + 50;
    // For short exposures the share is negative and counts as 0: with 125 ms it would be -62.
    return static_cast<int32_t>(exposure + static_cast<int64_t>(record->fReleaseDelay) + std::max<int64_t>(extra, 0));
}

// Looks up two timing values for a body type. Types without an entry get 80 for both, while 128,
// 134 and 135 are explicitly 0, so 0 does not mean an unknown type.
void CCameraHW::GetBodyTimingPair(int32_t bodyType, int16_t& first, int16_t& second)
{
    int16_t a = 80, b = 80;
    switch (bodyType) {
    case 100:
    case 119: a = 95; b = 33; break;
    case 101: a = b = 166; break;
    case 102:
    case 114:
    case 115: a = b = 200; break;
    case 108:
    case 117:
    case 118: a = b = 45; break;
    case 110: a = b = 88; break;
    case 112:
    case 121:
    case 129:
    case 130:
    case 131: a = 106; b = 94; break;
    case 113: a = 301; b = 170; break;
    case 116: a = b = 309; break;
    case 120: a = 135; b = 33; break;
    case 122: a = b = 154; break;
    case 128:
    case 134:
    case 135: a = b = 0; break;
    default: break;
    }
    first = a;
    second = b;
}

// Contains all four types of group A and adds 123, 128, 134 and 135.
bool CCameraHW::IsBodyTypeInGroupB(int32_t bodyType)
{
    switch (bodyType) {
    case 108: case 116: case 117: case 118: case 123: case 128: case 134: case 135: return true;
    default: return false;
    }
}

int32_t CCameraHW::ReadStatusMeasurements(int32_t* status, int32_t* /*values*/, int32_t* /*count*/)
{
    if (status)
        *status = 0;
    return -1;
}

int32_t CCameraHW::ReadCaptureStateFlags(uint32_t* flags, int32_t interval)
{
    int16_t zero = 0, remote = 0;
    return ReadCaptureState(flags, &zero, &remote, interval);
}

// Asks the device who it is and repeats the question every second, for up to 30 s, while an
// accepted answer says that it is not ready. The result also becomes fIdentified, on which the
// getters and PollAsyncCommand() depend.
bool CCameraHW::CheckDevice(bool keepMode)
{
    if (!fInterface)
        return false;
    const int32_t modeBefore = fConnectionMode;
    const uint32_t start = Now();
    bool accepted = false;
    bool notReady = false;
    for (bool first = true;; first = false) {
        // The wait lies outside the guard's scope, so the hardware is not locked during the pause.
        if (!first)
            Delay(1000);
        {
            // The INQUIRY goes out even when the guard fails.
            CCameraHWLock lock(*this);
            alignas(4) uint8_t answer[96] = {};
            if (fInterface->Inquiry(answer, sizeof(answer)))
                accepted = CheckDeviceResponse(answer, sizeof(answer), keepMode, &notReady);
            else if (gDebugManager)
                gDebugManager->Log("CCameraHW::CheckDevice() inquiry failed");
        }
        // Without a time source the 30 s cannot pass: one attempt.
        if (!notReady || !fTimeSource || Now() - start > 29999)
            break;
    }
    // With keepMode a device that answers in another connection mode does not count as identified,
    // although its mode has been stored by then. A different device type alone does not matter
    // here.
    const bool identified = accepted && (!keepMode || fConnectionMode == modeBefore);
    fIdentified = identified;
    return identified;
}

// Has the free function of the same name interpret the INQUIRY answer and stores the outcome if it
// is accepted. notReady is true only for an accepted answer.
bool CCameraHW::CheckDeviceResponse(const uint8_t* answer, int32_t length, bool keepMode, bool* notReady)
{
    const sDeviceResponse response = ::CheckDeviceResponse(answer, length);
    if (notReady)
        *notReady = response.fAccepted && response.fNotReady;
    // With keepMode an unchanged mode and type skip this block, since applying them would
    // invalidate the device and back records for nothing.
    if (response.fAccepted &&
        (!keepMode || response.fMode != fConnectionMode || response.fDeviceType != fDeviceType)) {
        ApplyIdentification(response.fMode, response.fDeviceType, response.fNotReady);
        std::memset(fInquiryData, 0, sizeof(fInquiryData));
        // The length is limited at both ends: a negative one copies nothing, a long one stops at
        // the size of the field. The rest stays zero from the memset.
        std::memcpy(fInquiryData, answer, std::min<size_t>(sizeof(fInquiryData), size_t(std::max(length, 0))));
        fHasInquiry = true;
    }
    if (gDebugManager)
        gDebugManager->Log("%s", response.fLogText.c_str());
    return response.fAccepted;
}

void CCameraHW::ApplyIdentification(int32_t mode, int32_t type, bool /*notReady*/)
{
    // Both records describe the device identified before, so they lose their valid marks before
    // the new mode is stored.
    if (sBackInfo* info = GetBackInfo())
        info->fValid = 0;
    if (sDeviceInfo* info = GetDeviceInfo())
        info->fValid = 0;
    // Modes 1 to 4 get a command gap of 2 and an interface that reports busy itself; mode 0 takes
    // both back. Any other mode leaves the interface as it was.
    if (fInterface && mode >= 1 && mode <= 4) {
        fInterface->SetMinCommandGap(2);
        fInterface->SetSelfReportsBusy(true);
    } else if (mode == 0) {
        if (fInterface) {
            fInterface->SetMinCommandGap(0);
            fInterface->SetSelfReportsBusy(false);
        }
        if (sPollRecord* record = GetPollRecord())
            record->fDriverWords[0] = 0;
    }
    fConnectionMode = mode;
    fDeviceType = type;
}

// Tells whether the device on the interface is still the one identified. Where that cannot be
// determined, because there is no interface, no stored answer, no lock or no reply, it says true,
// so that a known device is not given up without evidence.
bool CCameraHW::SameDevice(CHWInterface* hwInterface, int32_t* productOut)
{
    if (!hwInterface || fInquiryData[0] == 0)
        return true;
    CCameraHWLock lock(*this);
    if (lock.Failed())
        return true;
    // The lost mark is cleared for the question and put back afterwards, so the check leaves the
    // interface as it found it.
    const bool lost = hwInterface->IsDeviceLost();
    hwInterface->SetDeviceLost(false);
    alignas(4) uint8_t answer[96] = {};
    bool same = true;
    // 36 bytes are the standard part of an INQUIRY answer. A difference there, such as another
    // revision, is not enough: the product at byte 16 has to map to another device type.
    // productOut is written only in this case.
    if (hwInterface->Inquiry(answer, sizeof(answer)) && std::memcmp(answer, fInquiryData, 36) != 0) {
        const int32_t product = LookupProduct(reinterpret_cast<const char*>(answer + 16));
        if (productOut)
            *productOut = product;
        same = product == fDeviceType;
    }
    hwInterface->SetDeviceLost(lost);
    return same;
}

bool CCameraHW::EnsureIdentified(int32_t tetherCode)
{
    if (!fInterface)
        return fIdentified;
    while (!fIdentified) {
        // NextDevice() is asked only after a failed check; as long as it finds another device the
        // loop goes round and checks that one.
        if (!CheckDevice(false) && !fInterface->NextDevice())
            break;
        if (sBackInfo* info = GetBackInfo())
            info->fValid = 0;
    }
    sBackInfo* info = GetBackInfo();
    // Only an invalid back record leads to the initialisation, so repeated calls do not tether
    // again once the record is valid. The base driver has no such record and skips this.
    if (fIdentified && info && !info->fValid)
        InitCameraLevel1(0, tetherCode, nullptr);
    return fIdentified;
}

// True means that a command is still under way and the caller should poll again. False covers
// completion as well as a lock that could not be taken or a device not identified; how the block
// ended is told by TakeLastAsyncStatus() and TakeLastAsyncResidual().
bool CCameraHW::PollAsyncCommand()
{
    CCameraHWLock lock(*this);
    if (lock.Failed() || !fIdentified)
        return false;
    if (fResendPending) {
        // Sends the stored block again with its original length, buffer and mode. While the
        // interface reports busy, fResendPending stays set and the next poll tries once more.
        const int16_t result = fInterface->SendCommand(fCommandBlock, fResendLength, fResendBuffer, fResendAsync != 0);
        // (A device that vanished during the command has been detached meanwhile.)
        if (result < 0 && fInterface && fInterface->GetStatus() == CHWInterface::kStatusBusy)
            return true;
        fResendPending = false;
        return result > 0;
    }
    if (!fInterface->IsCommandComplete())
        return true;
    // The exchange takes the slot away in one atomic step, so a completion time is stored once and
    // not overwritten by a later poll.
    if (std::atomic<uint32_t>* tick = fAsyncDoneTime.exchange(nullptr))
        tick->store(Now());
    fLastAsyncStatus = int16_t(StatusOfLastCommand());
    fLastAsyncResidual = fInterface ? fInterface->GetLastResidual() : 0;
    if (fLastAsyncStatus != 0)
        TraceStatus(uint16_t(fLastAsyncStatus));
    return false;
}

uint64_t CCameraHW::GetRemoteStatus()
{
    uint32_t flags = 0;
    // The flags are not used. The read comes first so that a driver which updates its poll record
    // there has fresh values for the word below.
    ReadCaptureStateFlags(&flags, 100);
    sPollRecord* record = GetPollRecord();
    if (!record)
        return 0;
    // Bits 16 to 23 hold the status byte, the remote capture count or flag starts at bit 24 and
    // the settings mark at bit 32. Values 1, 2 and 1 give 0x102010000. The casts come before the
    // shifts because a 32-bit value cannot be shifted by 32.
    return static_cast<uint64_t>(record->fStatusByte) << 16 | static_cast<uint64_t>(record->fRemoteCapture) << 24 |
           static_cast<uint64_t>(record->fSettingsChanged) << 32;
}

// Null detaches the interface but keeps mode and type; kReleaseInterface also gives up the tether
// and forgets both; any other pointer is attached. kReleaseInterface is a marker that is only
// compared, never stored or used as an object.
void CCameraHW::SetInterface(CHWInterface* hwInterface)
{
    if (hwInterface == fInterface)
        return;
    CCameraHWLock lock(*this);
    if (!hwInterface) {
        fIdentified = false;
        fInterface = nullptr;
    } else if (hwInterface == kReleaseInterface) {
        // Has to come before the fields are cleared, because TetherWithText() needs both
        // fInterface and fConnectionMode to send the command.
        if (fInterface && fIdentified)
            Tether(0, false);
        fConnectionMode = 0;
        fDeviceType = 0;
        fIdentified = false;
        fInterface = nullptr;
    } else {
        // The identification survives only when the new interface leads to the same device id;
        // otherwise CheckDevice() has to run again.
        if (!fInterface || !(fInterface->GetDeviceID() == hwInterface->GetDeviceID()))
            fIdentified = false;
        fInterface = hwInterface;
        fInterface->SetDeviceLost(false);
    }
    // The guard may have failed (no interface before): the flag is cleared here either way.
    fHWBusy = false;
}

// The lowest ISO by sensor type. Type 12 is used with two values, so the back's product code
// decides: 50 gives ISO 80, anything else, or no record, gives ISO 50.
double CCameraHW::GetBaseIso()
{
    const int32_t type = GetSensorType();
    if (type == 7 || type == 8 || type == 13 || type == 15)
        return 100;
    if (type == 14)
        return 80;
    if (type == 12) {
        sBackInfo* info = GetBackInfo();
        return info && info->fBackProductCode == 50 ? 80 : 50;
    }
    return 50;
}

double CCameraHW::GetMaxIso()
{
    return GetBaseIso() * 8;
}

// Lists the ISO values in full stops from base to maximum. A base of 50 with the maximum of 400
// gives 50, 100, 200 and 400. If an override makes the base 0 or the maximum no larger than the
// base, the list is empty.
std::vector<double> CCameraHW::GetIsoList()
{
    std::vector<double> list;
    const double base = GetBaseIso();
    const double max = GetMaxIso();
    if (base > 0 && max > base) {
        // The logarithm counts the doublings, 3 for a factor of 8; of the 1.5, 1 stands for the
        // base value and 0.5 rounds, so n is 4. The 1.01 below keeps a rounding error from losing
        // the last value.
        const int32_t n = static_cast<int32_t>(std::floor(std::log(max / base) / std::log(2.0) + 1.5));
        list.reserve(static_cast<size_t>(n));
        for (double value = base; value <= 1.01 * max && static_cast<int32_t>(list.size()) < n; value *= 2)
            list.push_back(value);
    }
    return list;
}

// Every other operation answers what a device that is not there answers.

void CCameraHW::UpdateFromStatusBits(uint32_t)
{
}

void CCameraHW::StatusHook()
{
}

int32_t CCameraHW::PollStatus(int32_t, int32_t, bool*)
{
    return -1;
}

int32_t CCameraHW::ReadCameraSettings()
{
    return -1;
}

bool CCameraHW::RefreshStatusPage()
{
    return true;
}

bool CCameraHW::SupportsLiveVideoMode(int32_t)
{
    return false;
}

int32_t CCameraHW::ReadLoopBlock(int32_t, int32_t, int32_t, int32_t, void*, int32_t*)
{
    return -8;
}

int32_t CCameraHW::WriteLoopBlock(int32_t, int32_t, int32_t, int32_t, const void*)
{
    return -8;
}

bool CCameraHW::BodySupportsFeature(int32_t)
{
    return false;
}

bool CCameraHW::GetReadStatusText(char*, int32_t)
{
    return false;
}

double CCameraHW::GetTransferRate()
{
    return 0.0;
}

int32_t CCameraHW::GetLinkSpeed()
{
    return 0;
}

int32_t CCameraHW::GetInquiryCode(bool)
{
    return -1;
}

int32_t CCameraHW::GetSensorFamily()
{
    return 0;
}

double CCameraHW::GetSensorTypeFactor()
{
    return 1.0;
}

int32_t CCameraHW::GetSampleBits()
{
    return 16;
}

bool CCameraHW::HasPendingEEPROMWrite()
{
    return false;
}

bool CCameraHW::GetImageNamePrefix(char*, int32_t)
{
    return false;
}

int32_t CCameraHW::GetNextRemoteImageId()
{
    return 0;
}

int32_t CCameraHW::GetBackType()
{
    return 0;
}

uint32_t CCameraHW::GetBackLevelWord()
{
    return 0;
}

int32_t CCameraHW::GetShortStatus()
{
    return 0;
}

int32_t CCameraHW::GetAuxiliaryStatus()
{
    return 0;
}

void CCameraHW::GetDeviceValueMap(std::map<int32_t, int32_t>&)
{
}

int32_t CCameraHW::GetOptionalValue(int32_t, int32_t*)
{
    return -1;
}

bool CCameraHW::CopyCameraBodyStatus(void*)
{
    return false;
}

CCameraBodyStatus* CCameraHW::GetCameraBodyStatus(bool)
{
    // Callers have to test for null, as with the four record accessors further down.
    return nullptr;
}

bool CCameraHW::IsCameraLinkActive()
{
    return false;
}

int32_t CCameraHW::GetSensorVariant()
{
    return 0;
}

int32_t CCameraHW::GetSensorType()
{
    // Type 0 runs through the sensor methods above: GetWindowRight() adds no width,
    // GetWindowBottom() uses 2060 lines and GetBaseIso() gives 50.
    return 0;
}

int32_t CCameraHW::GetSensorRows()
{
    return 0;
}

bool CCameraHW::AbleToShoot(int32_t, bool, char*, int32_t, int32_t)
{
    return false;
}

bool CCameraHW::GetBackCalibrationRecord(sBackCalibrationRecord*, bool)
{
    return false;
}

bool CCameraHW::HasBackCalibration()
{
    return false;
}

bool CCameraHW::IsCalibrationMode()
{
    return false;
}

bool CCameraHW::QueryServiceFlag(int32_t)
{
    return false;
}

double CCameraHW::GetAnalogGain()
{
    return 1.0;
}

double CCameraHW::GetGainFactor(bool)
{
    // Must not be 0, as GetExposureScale() divides by it; 1.0 leaves the scale unchanged.
    return 1.0;
}

bool CCameraHW::TakeStatusToggle()
{
    return false;
}

bool CCameraHW::TakeStatusEvent()
{
    return false;
}

int32_t CCameraHW::ReadBodyParameter(int32_t, int32_t*)
{
    return 0;
}

int32_t CCameraHW::WriteBodyParameter(int32_t, int32_t)
{
    return 0;
}

bool CCameraHW::SupportsPreviewMode(int32_t)
{
    return false;
}

bool CCameraHW::IsReadyForCapture()
{
    return true;
}

void CCameraHW::GetOutputFlags(bool*, bool*)
{
}

bool CCameraHW::GetShiftPattern(uint8_t*, uint8_t*)
{
    return false;
}

bool CCameraHW::HasShiftTable()
{
    return false;
}

int32_t CCameraHW::GetLiveVideoSupport()
{
    return 0;
}

int32_t CCameraHW::GetLiveVideoFormat()
{
    return 0;
}

void CCameraHW::SetCaptureTiming(int32_t, int32_t)
{
}

void CCameraHW::SetBodyControl(int32_t)
{
}

void CCameraHW::SpareHookA()
{
}

void CCameraHW::SpareHookB()
{
}

int32_t CCameraHW::ResetCaptureMode()
{
    return -8;
}

int32_t CCameraHW::SpareCommandA()
{
    return -8;
}

void CCameraHW::ClearImageTable()
{
}

void CCameraHW::NextRemote(int32_t)
{
}

void CCameraHW::DeleteImage(int32_t, int32_t)
{
}

void CCameraHW::DeleteImages(const uint32_t*, int32_t)
{
}

void CCameraHW::SpareHookC()
{
}

void CCameraHW::SetImageAttribute(int32_t, int32_t)
{
}

const sStorageRecord* CCameraHW::GetStorageInfo()
{
    return nullptr;
}

void CCameraHW::SpareHookD()
{
}

int32_t CCameraHW::SpareQueryA()
{
    return 0;
}

const sStorageRecord* CCameraHW::GetStorageRecord()
{
    return nullptr;
}

bool CCameraHW::ReadCardInfo(uint32_t*, bool)
{
    return false;
}

void CCameraHW::ReadImageDirectory(CCamera*)
{
}

int32_t CCameraHW::GetStorageFileCount(bool)
{
    return 0;
}

int32_t CCameraHW::GetDirectoryEntrySize()
{
    return 0;
}

bool CCameraHW::IsZumkoGeneration()
{
    return false;
}

int32_t CCameraHW::ReadDataBlock(int32_t, void*, int32_t, uint8_t, uint32_t)
{
    return -2;
}

int32_t CCameraHW::WriteCalibrationData(uint32_t, int32_t, const void*, int32_t*)
{
    return -2;
}

bool CCameraHW::HasCameraStorage()
{
    return false;
}

bool CCameraHW::CheckBackTypeClass(int32_t)
{
    return false;
}

void CCameraHW::ClearBodyEvent()
{
}

bool CCameraHW::HasBodyTable()
{
    return false;
}

bool CCameraHW::GetPendingMessage(char*, int32_t)
{
    return false;
}

bool CCameraHW::SupportsPreviewStream()
{
    return false;
}

int32_t CCameraHW::SetFlushMode(int32_t)
{
    return -3;
}

int32_t CCameraHW::GetFlushMode()
{
    return -3;
}

int32_t CCameraHW::SetVerticalClockScale(double)
{
    return -3;
}

int32_t CCameraHW::SetHorizontalClockScale(int32_t)
{
    return -3;
}

int32_t CCameraHW::SetReadoutMode(int32_t)
{
    return -3;
}

int32_t CCameraHW::GetReadoutMode()
{
    return 0;
}

CX12_ImageDirectory* CCameraHW::GetImageDirectory()
{
    return nullptr;
}

int32_t CCameraHW::ResetCameraState()
{
    return -1;
}

int32_t CCameraHW::MaxBlockSize()
{
    // MaxBufferSize() passes this on, so a caller that splits data into blocks must be prepared
    // for 0.
    return 0;
}

int32_t CCameraHW::GetTransferUnit()
{
    return 0;
}

int32_t CCameraHW::GetTransferSize()
{
    return 0;
}

int32_t CCameraHW::GetTransferUnitCount()
{
    return 0;
}

bool CCameraHW::PollForRemoteExposures(bool, int32_t*)
{
    return false;
}

int32_t CCameraHW::CountRemoteImages(bool, int32_t*, int32_t*)
{
    return 0;
}

int32_t CCameraHW::SetHostName(const char*)
{
    // TetherWithText() ignores this failure, so tethering works without a host name.
    return -8;
}

bool CCameraHW::ReadDeviceId()
{
    // Makes InitCameraLevel1() drop the cached records each time instead of keeping them.
    return false;
}

int32_t CCameraHW::ReadLevelSensor(double*, double*, double*)
{
    return -3;
}

int32_t CCameraHW::GetAccessoryFlags(uint32_t*)
{
    return -3;
}

int32_t CCameraHW::SetAccessoryFlags(uint32_t)
{
    return -3;
}

int32_t CCameraHW::GetCameraDateTime(CDateTime&)
{
    // The date is left as passed in; SecondsSince2000() hands the -8 on and does not touch its own
    // result.
    return -8;
}

int32_t CCameraHW::SetCameraDateTime(const CDateTime&)
{
    return -8;
}

int32_t CCameraHW::ReadDisplaySetup()
{
    return -3;
}

int32_t CCameraHW::WriteBackSetting(int32_t)
{
    return -3;
}

int32_t CCameraHW::WriteGainSettings(uint16_t, uint16_t)
{
    return -3;
}

int32_t CCameraHW::Write4ADCs(const uint16_t*, const uint16_t*, const uint16_t*)
{
    return -3;
}

int32_t CCameraHW::Read4ADCs(uint16_t*, uint16_t*, uint16_t*)
{
    return -3;
}

int32_t CCameraHW::SetBodyMode(int32_t)
{
    return -3;
}

int32_t CCameraHW::GetBodyMode(int32_t*)
{
    return -3;
}

int32_t CCameraHW::WriteEEPROMValue(uint8_t)
{
    return -3;
}

int32_t CCameraHW::WriteCameraBodyType(int32_t, bool)
{
    return -1;
}

int32_t CCameraHW::WriteExposureMode(int32_t)
{
    return -3;
}

int32_t CCameraHW::WriteCameraStep(int32_t)
{
    return -3;
}

int32_t CCameraHW::WriteMirrorPosition(int32_t)
{
    return -3;
}

int32_t CCameraHW::WriteLightmeterMode(int32_t)
{
    return -3;
}

int32_t CCameraHW::WriteFocusMode(int32_t)
{
    return -3;
}

int32_t CCameraHW::WriteEvAdjust(double)
{
    return -3;
}

int32_t CCameraHW::GetCameraBodyType()
{
    // 99 is the value of CCameraBodyStatus::kNoBody.
    return 99;
}

void CCameraHW::SetBodyStepOffset(int32_t)
{
}

int32_t CCameraHW::TakePicture(int32_t, int32_t, int32_t, int32_t, int32_t, bool)
{
    return -1;
}

int32_t CCameraHW::TakePictureFromCamera()
{
    return -8;
}

bool CCameraHW::CanReleaseFromHost()
{
    return false;
}

bool CCameraHW::IsCaptureComplete(bool)
{
    return false;
}

bool CCameraHW::PictureReady(int32_t&, int32_t&)
{
    return false;
}

int32_t CCameraHW::GetUnitName(sUnitName*)
{
    return -8;
}

void CCameraHW::ReconnectCameraBody()
{
}

int32_t CCameraHW::WriteBackEEPROM(const uint64_t*, int32_t, int32_t, int32_t, const sUnitName*, uint8_t,
                                   const uint32_t*, const sEEPROMShiftTable*, uint16_t)
{
    return -1;
}

int32_t CCameraHW::SendDiagnostic(int32_t)
{
    return -8;
}

int32_t CCameraHW::ReadData(void*, int32_t*, bool, bool*, bool, bool)
{
    return 0;
}

void CCameraHW::SetReadOffset(uint32_t)
{
}

bool CCameraHW::IsBodyOptionA()
{
    return false;
}

bool CCameraHW::IsBodyOptionB()
{
    return false;
}

bool CCameraHW::SupportsBodyEvents()
{
    return false;
}

bool CCameraHW::HasBodyCapability()
{
    return false;
}

bool CCameraHW::EnableBodyEvents()
{
    return false;
}

int32_t CCameraHW::GetImageSlotCount()
{
    return 0;
}

int32_t CCameraHW::ReadCaptureState(uint32_t*, int16_t*, int16_t*, int32_t)
{
    // Ends up as the result of ReadCaptureStateFlags() and ReadBodySettings(), and so of
    // SyncCameraSettings(), unless a driver overrides one of them. The outputs are not written, so
    // callers set them beforehand.
    return -1;
}

int32_t CCameraHW::ReadImageHeaderBlock(void*, bool*, int32_t)
{
    return -2;
}

int32_t CCameraHW::SpareCommandB()
{
    return -2;
}

int32_t CCameraHW::SelectStorageImage(uint32_t, uint32_t)
{
    return -8;
}

int32_t CCameraHW::SpareCommandC()
{
    return -2;
}

int32_t CCameraHW::SpareQueryB()
{
    return 0;
}

int32_t CCameraHW::SpareQueryC()
{
    return 0;
}

int32_t CCameraHW::SpareQueryD()
{
    return 0;
}

int32_t CCameraHW::SpareQueryE()
{
    return 0;
}

bool CCameraHW::DiscardImage(int32_t)
{
    return false;
}

int32_t CCameraHW::ReadDeviceValues()
{
    return -8;
}

double CCameraHW::GetOrientationAngle()
{
    return 0.0;
}

int32_t CCameraHW::GetBodyVariant()
{
    return 0;
}

int32_t CCameraHW::ReadSerialNumbers(int32_t*, sUnitName*)
{
    return -1;
}

int32_t CCameraHW::WriteSerialNumber(const char*, const sUnitName*)
{
    return -1;
}

bool CCameraHW::ReadStorageEntries(std::unique_ptr<uint8_t[]>& entries, int32_t& count)
{
    // Frees what the caller's pointer held, so that after a failure no old entries can be taken
    // for new ones.
    entries.reset();
    count = 0;
    return false;
}

int32_t CCameraHW::SpareCommandD()
{
    return -1;
}

int32_t CCameraHW::WriteCaptureSettings()
{
    return -3;
}

bool CCameraHW::CheckBodyType(int32_t*, bool)
{
    return false;
}

int32_t CCameraHW::WriteCameraApertureRational(uint32_t, bool)
{
    return -2;
}

int32_t CCameraHW::WriteCameraShutterRational(uint32_t)
{
    return -2;
}

int32_t CCameraHW::WriteCaptureFlags(uint8_t)
{
    return -1;
}

int32_t CCameraHW::PrepareReadoutMarkers()
{
    return 0;
}

bool CCameraHW::CheckReadoutMarkers(const uint16_t*, int32_t)
{
    // True, because the base driver places no markers in PrepareReadoutMarkers() and so has none
    // that could be missing.
    return true;
}

bool CCameraHW::LiveVideoReady()
{
    return false;
}

int32_t CCameraHW::WriteLiveVideoParameters(sLiveVideoParameters&)
{
    return -4;
}

int32_t CCameraHW::RunStopLiveVideo(bool)
{
    return -8;
}

int32_t CCameraHW::WriteBackFlags(uint16_t, uint8_t)
{
    return -8;
}

int32_t CCameraHW::SpareCommandE()
{
    return -3;
}

int32_t CCameraHW::SpareCommandF()
{
    return -3;
}

int32_t CCameraHW::SpareCommandG()
{
    return -3;
}

int32_t CCameraHW::SpareCommandH()
{
    return -1;
}

int32_t CCameraHW::SpareCommandI()
{
    return -1;
}

int32_t CCameraHW::SpareQueryF()
{
    return 0;
}

void CCameraHW::FlushReadCache(uint32_t)
{
}

bool CCameraHW::CheckBodyLink(bool)
{
    return true;
}

std::unique_ptr<char[]> CCameraHW::ReadCameraLog(int32_t*)
{
    return nullptr;
}

int32_t CCameraHW::WriteBodyData(const void*, int32_t)
{
    return -8;
}

void CCameraHW::SetStorageChanged(bool)
{
}

bool CCameraHW::IsSingleFrameLiveVideo()
{
    return false;
}

int32_t CCameraHW::SelectCaptureBuffer(int32_t)
{
    return -3;
}

bool CCameraHW::HasPendingRemoteCapture()
{
    return false;
}

int32_t CCameraHW::GetSensorLimits(int32_t, int32_t*, int32_t*)
{
    return 0;
}

bool CCameraHW::WriteBodyTimeout(int32_t)
{
    return false;
}

uint32_t CCameraHW::AdjustCameraAperture(int32_t* limit, double)
{
    // The limit is cleared even though nothing is adjusted, so the caller does not read an
    // uninitialised value; null is allowed.
    if (limit)
        *limit = 0;
    return 0;
}

int32_t CCameraHW::WriteCardSetup(int32_t, int32_t, int32_t, int32_t, const char*)
{
    return -3;
}

int32_t CCameraHW::SetStorageTarget(int32_t)
{
    return -3;
}

int32_t CCameraHW::SetCaptureOption(bool)
{
    return -3;
}

int32_t CCameraHW::SetCaptureFileType(int32_t, int32_t, int32_t)
{
    return -3;
}

int32_t CCameraHW::ReadEEPROM(sEEPROMRecord*)
{
    return -8;
}

int32_t CCameraHW::WriteBackType(uint8_t)
{
    return -1;
}

int32_t CCameraHW::ReadCalibrationHeader(void*, int32_t*, int32_t, CProgress*)
{
    return -2;
}

int32_t CCameraHW::WriteCalibrationBlock(const void*, int32_t, CProgress*)
{
    return -2;
}

void CCameraHW::ReleaseBuffers()
{
}

namespace {
// One flag for each thread, so keeping pictures on one thread does not affect reads on another.
thread_local bool tKeepReadPictures = false;
}

// Switches the flag on for the lifetime of the object. It has to be destroyed on the thread that
// created it, because the destructor restores the flag of the thread it runs on.
CCameraHW::CKeepReadPictures::CKeepReadPictures() : fWas(tKeepReadPictures)
{
    tKeepReadPictures = true;
}

CCameraHW::CKeepReadPictures::~CKeepReadPictures()
{
    // Restores the earlier value instead of false, so guards can be nested: the inner one puts
    // back true and only the outermost one false.
    tKeepReadPictures = fWas;
}

bool CCameraHW::KeepsReadPictures()
{
    return tKeepReadPictures;
}

int32_t CCameraHW::ReleaseReadPicture(int32_t)
{
    return 0;
}

void CCameraHW::ReadLogicalDisk(sStorageRecord*, bool)
{
}

bool CCameraHW::IsEEPROMCurrent()
{
    return false;
}

sBackInfo* CCameraHW::GetBackInfo()
{
    // The shared methods treat null as "nothing known" and answer 0 or do nothing. A driver that
    // keeps a record returns it here, and that is enough to bring those methods to life.
    return nullptr;
}

sDeviceInfo* CCameraHW::GetDeviceInfo()
{
    return nullptr;
}

sCaptureRecord* CCameraHW::GetCaptureRecord()
{
    // While this is null, CaptureIntervalElapsed() always allows the next capture and
    // GetCaptureDuration() gives 0.
    return nullptr;
}

sPollRecord* CCameraHW::GetPollRecord()
{
    // Null makes GetRemoteStatus() answer 0 and the setters for the status byte and remote capture
    // do nothing.
    return nullptr;
}

bool CCameraHW::SupportsRegisterAccess()
{
    return false;
}

int32_t CCameraHW::ReadBodyRegisters(void*, int32_t, int32_t)
{
    return -8;
}

int32_t CCameraHW::WriteBodyRegisters(const void*, int32_t, int32_t)
{
    return -8;
}

bool CCameraHW::GetCurrentMemorySlotState(sImageSlotEntry*)
{
    return false;
}

int32_t CCameraHW::GetBodyRevision()
{
    return 0;
}
