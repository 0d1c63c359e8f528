/*
 * Polls the back and turns its answers into the flags that the driver works by. PollStatus is the
 * centre: it takes the system status page if it can, and otherwise switches between the slot list
 * and the short status word. Events are latched in fields under fStateMutex, and ReadCaptureState
 * packs them into one word for callers without clearing them. Reads of the longer Status page feed
 * the status level, the temperature rings, the clock and the angle. The poll holds fPollMutex
 * throughout, but lets go of the state mutex before reading from the device.
 */
#include "UQuellmarinHW.h"

#include "UCamera.h"
#include "UDateTime.h"
#include "UDebugManager.h"
#include "UExposureCodes.h"
#include "UHWInterface.h"
#include "UModePagesStatus.h"
#include "UModePagesStorage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

// Status polling and translation. The back answers every poll with a 16-bit status word (or, when
// it is linked to a camera body through the system link, with the system status page), and the
// driver turns it into its state flags: R ready, P picture ready, pM remote polling, pS
// short-status polling, busy, the events, and SS, the state of the system status page (-1 none
// usable, 0 not read yet, 1 in use).

namespace {

using tStateLock = std::lock_guard<std::recursive_mutex>;

// Status word bits.
constexpr uint32_t kBitReady = 0x0001;
constexpr uint32_t kBitRemoteActivity = 0x0002;
constexpr uint32_t kBitPictureReady = 0x0004;
constexpr uint32_t kBitStatusEvent = 0x0010;
constexpr uint32_t kBitLiveVideoPicture = 0x0020;
constexpr uint32_t kBitSystemStatus = 0x0400;
constexpr uint32_t kBitCard = 0x1000;
constexpr uint32_t kBitBodySettingsChanged = 0x2000;
constexpr uint32_t kBitBusy = 0x4000;

// The trace entry of a Status page read (page code | 0x80).
constexpr uint8_t kTraceStatusRead = 0x80 | kModePageStatus;

// Remote activity without a picture counts for this long.
constexpr uint32_t kRemoteActivityMs = 34999;
// A picture is expected this long after the back reported activity.
constexpr uint32_t kExpectedReadyMs = 1000;
// The card information is re-read when older than this; a changed card brings the next read
// forward.
constexpr uint32_t kCardInfoAgeMs = 15000;
// One more than kCardInfoAgeMs, so a read time set back by this much is overdue at once.
constexpr uint32_t kCardGoneAgeMs = 15001;
// Set back by this much, the read comes due a little over 2 s after the card was noticed.
constexpr uint32_t kCardInsertedAgeMs = 13000;
// The card values compared between two reads.
constexpr size_t kCardValueBytes = 63;
// The Status page is refreshed after this long, or the longer time from status level 70 on; a
// level below 50 tells the caller not to go on.
constexpr uint32_t kStatusRefreshMs = 5000;
constexpr uint32_t kStatusRefreshLongMs = 30000;
constexpr uint8_t kStatusLevelLong = 70;
constexpr uint8_t kStatusLevelGood = 50;
// Temperatures from the rings while at least this many samples exist and the last read is
// younger than the age.
constexpr uint16_t kRingSamplesToUse = 4;
constexpr uint32_t kTemperatureAgeMs = 10001;
// The system status change block.
constexpr int32_t kChangeBlockBytes = CModePageSystemStatus::kChangeBlockBytes;
// The camera body type whose settings the driver does not follow.
constexpr int32_t kBlackBoxBody = CCameraBodyStatus::kBlackBoxBody;
// Quarter turn and whole turn in 1/64 degree.
constexpr int32_t kQuarterTurn = 90 * 64;
constexpr int32_t kWholeTurn = 360 * 64;
// The camera clock's block of the Status page: year (16 bits), month, day, hour, minute, second.
constexpr uint32_t kDateAt = 8;

double Seconds(uint32_t milliseconds)
{
    return milliseconds / 1000.0;
}

// A shutter is a fraction with its denominator in the low 16 bits. Two values with denominator 0,
// 0x10000 and 0x30000, are accepted as well. Others such as 0 or 0x20000 are refused.
bool ValidShutter(uint32_t rational)
{
    return (rational & 0xFFFF) != 0 || rational == 0x10000 || rational == 0x30000;
}

// The body's focus code (1 to 6) as a focus mode; -1 for the codes that are passed over.
int32_t FocusModeOfCode(uint32_t code)
{
    // Mode 0 is a real mode, the one for code 3, so "no mode" has to be -1 and the caller tests
    // for 0 or more. Codes 4 and 5 are among those passed over.
    switch (code) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 0;
    case 6: return 3;
    default: return -1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status bits

void CQuellmarinHW::NoteLiveVideoPicture(const char* operation, uint32_t now)
{
    // Called with the state mutex held. Body type 250, and a body without bit 0 of fLvCap, do not
    // count live video pictures.
    if (fBodyStatus.fBodyType == kBlackBoxBody || (fBody.fLvCap & 1) == 0)
        return;
    fLiveVideoPicturePending = 1;
    ++fLiveVideoPictures;
    if (IsDebugKeySet("livevideotimer"))
        gDebugManager->Log("CQuellmarinHW::%s() LV picture Time=%.3f", operation, Seconds(now));
}

// Called with the state mutex held. It can set fBodySettingsChanged but does not clear it, so the
// event outlasts later polls.
void CQuellmarinHW::ApplyBusyBits(uint32_t bits)
{
    if (bits & kBitBodySettingsChanged)
        fBodySettingsChanged = 1;
    // The end of a busy time counts as a settings change. The test needs the old fBusy, so it must
    // come before the assignment below. Busy followed by a word without 0x4000 sets the event
    // once.
    if (fBusy && (bits & kBitBusy) == 0)
        fBodySettingsChanged = 1;
    fBusy = (bits & kBitBusy) ? 1 : 0;
}

// Ready and busy follow the word in both directions. The other bits are latched: a set bit raises
// its flag and a clear one leaves it. Device type 4 does not enter remote polling.
void CQuellmarinHW::UpdateFromStatusBits(uint32_t bits)
{
    const uint32_t now = Now();
    tStateLock lock(fStateMutex);
    fReady = bits & kBitReady;
    if ((bits & kBitRemoteActivity) && fDeviceType != 4) {
        fRemotePolling = 1;
        fRemoteActivityTime = now;
        // Moves the expected arrival of a picture to one second from now, at each word that
        // reports activity.
        fCaptureRecord.fReadyTime = now + kExpectedReadyMs;
    }
    if (bits & kBitPictureReady)
        fPictureReady = 1;
    if (bits & kBitStatusEvent)
        fStatusEvent = 1;
    if (bits & kBitLiveVideoPicture)
        NoteLiveVideoPicture("UpdateFromStatusBits", now);
    ApplyBusyBits(bits);
}

// ---------------------------------------------------------------------------------------------
// The poll

int32_t CQuellmarinHW::ReadShortStatus(uint32_t& word)
{
    // `word` is written on success alone, so after a failure the caller still has the value it put
    // there. The page is read before the state mutex is taken.
    if (!fShortStatusPage)
        return -2;
    const int32_t status = ReadModePage(*fShortStatusPage, kModePageStatus);
    if (status == 0) {
        word = fShortStatusPage->GetStatusBits();
        tStateLock lock(fStateMutex);
        fShortStatusWord = uint16_t(word);
    }
    return status;
}

// Decides, after a short status was read, what becomes of the system status page. Device type 4
// goes from -1 back to 0 and keeps a state of 0 or 1. Other types are set to -1.
void CQuellmarinHW::ApplyShortStatusRule()
{
    tStateLock lock(fStateMutex);
    if (fDeviceType == 4) {
        if (fSystemStatusState < 0) {
            // Try the system status page again at the next poll, and translate it afresh.
            fSystemStatusState = 0;
            // The copy is filled with 0xFF so that the next change block differs from it and
            // TranslateSystemStatus does not return early.
            std::memset(fSystemStatusCopy, 0xFF, sizeof(fSystemStatusCopy));
            fSystemStatusChanged = 0;
        }
    } else {
        fSystemStatusState = -1;
    }
}

// An empty table gives false, so the flags set from this answer are also cleared when there is no
// picture.
bool CQuellmarinHW::FirstSlotDone()
{
    tStateLock lock(fStateMutex);
    return fSlots.fCount > 0 && fSlots.fEntries[0].fDone != 0;
}

// Notices a card put in or taken out from the status word, and re-reads the card page when it is
// due and no other event waits to be handled. Changed card values raise fStorageChanged, and while
// that is set no further card read starts here.
void CQuellmarinHW::WatchCard(uint32_t word, int32_t mode, uint32_t now)
{
    bool reread = false;
    {
        tStateLock lock(fStateMutex);
        // A read time of 0 means that the card page has not been read. There is no known presence
        // to compare with then, and the first read is due anyway.
        if (fCardInfo.fReadTime != 0) {
            const bool inserted = (word & kBitCard) != 0;
            if (inserted != (fCardInfo.fPresent != 0)) {
                if (!inserted) {
                    fCardInfo.fRereadSoon = 0;
                    // Removal needs no delay, so the next read is overdue at once.
                    fCardInfo.fReadTime = now - kCardGoneAgeMs;
                } else if (!fCardInfo.fRereadSoon) {
                    // fRereadSoon makes the shift happen once per insertion. Until the card page
                    // is read, fPresent still says "no card" at each poll, and setting the time
                    // back again and again would keep the read from coming due. Noticed at 100000,
                    // the read time becomes 87000 and the card is read after 102000.
                    fCardInfo.fRereadSoon = 1;
                    fCardInfo.fReadTime = now - kCardInsertedAgeMs;
                }
            }
        }
        // Mode 1 polls stop here: they note the change of the card but leave the reading to a
        // later poll.
        if (mode == 1)
            return;
        reread = fDeviceInfo.fValue22 != 0 && !fStorageChanged && !fStatusEvent && !fBackNotInitialised &&
                 !fPollRecord.fSettingsChanged && !fPollRecord.fRemoteCapture &&
                 (!fBodySettingsChanged || fDeviceType == 4) && fReady &&
                 (fCardInfo.fReadTime == 0 || now - fCardInfo.fReadTime > kCardInfoAgeMs);
    }
    // Without a value in fValue22 the device information is fetched instead, and the card waits
    // for a later poll.
    if (fDeviceInfo.fValue22 == 0) {
        RefreshDeviceInfo();
        return;
    }
    if (!reread)
        return;
    sCardInfo before;
    {
        tStateLock lock(fStateMutex);
        fCardInfo.fRereadSoon = 0;
        // Kept before ReadCardPage overwrites it. If that read fails, the old and new values are
        // the same and no change is reported.
        before = fCardInfo;
    }
    ReadCardPage();
    bool changed = false;
    {
        tStateLock lock(fStateMutex);
        // Both sides must be valid, so the very first read of a card is not taken for a change.
        changed = fCardInfo.fValid && before.fValid &&
                  std::memcmp(before.fValues, fCardInfo.fValues, kCardValueBytes) != 0;
        if (changed)
            fStorageChanged = 1;
    }
    // The driver's own storage record again, its directory marked for reading again.
    if (changed)
        ReadLogicalDisk(nullptr, true);
}

// Asks the back for its status and updates the flags. Mode 1 always polls. The other modes answer
// without the device when the last poll is younger than `interval`: mode 2 with -2, the rest with
// 0. `force` is tested for null and never read or written, so any non-null pointer forces the
// poll. Negative results are failures, and -1 means that there is no interface.
int32_t CQuellmarinHW::PollStatus(int32_t mode, int32_t interval, bool* force)
{
    if (!fInterface) {
        TraceStatus(uint16_t(-1));
        return -1;
    }
    // Held for the whole poll, which keeps two threads from mixing their steps. It is recursive
    // because PollForRemoteExposures, called below, can call this method again on the same thread.
    std::lock_guard<std::recursive_mutex> polling(fPollMutex);
    const uint32_t now = Now();
    {
        tStateLock lock(fStateMutex);
        const uint32_t last = fPollRecord.fLastPoll;
        // A last poll time of 0 means that there was none yet. Even without polling, a lost
        // connection is reported, as -18.
        if (last != 0 && now - last < uint32_t(interval) && mode != 1 && !force) {
            if (!fInterface->IsConnected()) {
                TraceStatus(uint16_t(-18));
                return -18;
            }
            if (mode == 2) {
                TraceStatus(uint16_t(-2));
                return -2;
            }
            return 0;
        }
    }

    uint32_t word = 0;
    int32_t result = 0;
    bool watchCard = false;
    bool systemStatusRead = false;

    // The system status page: while it is in use or not yet seen, and once on a back that has
    // not been asked yet.
    bool trySystemStatus = false;
    {
        tStateLock lock(fStateMutex);
        // A state of -1 normally means that the page is not asked for. fSystemStatusTried allows
        // one attempt all the same, so a new back is asked at least once.
        trySystemStatus = fSystemStatusPage && (fSystemStatusState >= 0 || !fSystemStatusTried);
        if (fSystemStatusPage)
            fSystemStatusTried = 1;
    }
    if (trySystemStatus) {
        result = ReadModePage(*fSystemStatusPage, kModePageSystemStatus);
        if (result == 0) {
            bool first = false;
            {
                tStateLock lock(fStateMutex);
                first = fSystemStatusState <= 0;
                // The first page is translated whatever its change block holds.
                if (first)
                    std::memset(fSystemStatusCopy, 0xFF, sizeof(fSystemStatusCopy));
            }
            // The word is built from the page's event flags here. After this branch it is handled
            // like a short status word.
            TranslateSystemStatus(&word);
            TranslateSystemMemory(nullptr);
            if (first) {
                // The page keeps the back's length from now on (which gives it a fresh buffer, so
                // only once its contents were taken).
                tStateLock lock(fStateMutex);
                fSystemStatusPage->FixLengthFromDevice();
                fSystemStatusState = 1;
            }
            systemStatusRead = true;
            watchCard = true;
        }
    }
    // Reached when the page was not tried or could not be read. Except for device type 4, the page
    // is given up here and the polling methods below take over.
    if (!systemStatusRead) {
        {
            tStateLock lock(fStateMutex);
            if (fDeviceType != 4)
                fSystemStatusState = -1;
        }
        bool remotePolling = false;
        {
            tStateLock lock(fStateMutex);
            remotePolling = fRemotePolling != 0;
        }
        bool done = false;
        if (remotePolling) {
            // Remote polling: the slot list tells when the picture released on the camera side
            // arrives.
            if (PollForRemoteExposures(true, nullptr)) {
                bool ready = false;
                {
                    tStateLock lock(fStateMutex);
                    ready = fReady != 0;
                }
                if (ready) {
                    const bool firstDone = FirstSlotDone();
                    tStateLock lock(fStateMutex);
                    // Both flags follow the first slot, so they are taken back again while a
                    // picture is still filling.
                    fPictureReady = firstDone;
                    fPollRecord.fRemoteCapture = firstDone;
                    fRemoteActivityTime = 0;
                    result = 0;
                } else {
                    result = ReadShortStatus(word);
                    if (result == 0) {
                        {
                            tStateLock lock(fStateMutex);
                            fReady = word & kBitReady;
                        }
                        ApplyShortStatusRule();
                    }
                }
            } else {
                bool fresh = false;
                {
                    tStateLock lock(fStateMutex);
                    // Activity is fresh for up to 34999 ms while the back is ready. During that
                    // time an empty slot list is a normal answer and nothing more is read. Setting
                    // the time to 0 ends the waiting.
                    if (!fReady || now - fRemoteActivityTime > kRemoteActivityMs)
                        fRemoteActivityTime = 0;
                    else
                        fresh = fRemoteActivityTime != 0;
                }
                result = 0;
                if (!fresh) {
                    const int32_t status = ReadShortStatus(word);
                    if (status != 0) {
                        result = status;
                        // The short status has just failed, so the branches below must not ask for
                        // it again in this poll.
                        done = true;
                    } else {
                        {
                            tStateLock lock(fStateMutex);
                            fReady = word & kBitReady;
                        }
                        ApplyShortStatusRule();
                        // Remote polling goes on only if the word hints at a picture and the slot
                        // list confirms it. A word of 0x0003 with an empty list ends it.
                        const bool expect =
                            (word & (kBitRemoteActivity | kBitPictureReady)) && PollForRemoteExposures(true, nullptr);
                        tStateLock lock(fStateMutex);
                        fRemotePolling = expect;
                        fShortPolling = 1;
                    }
                }
            }
            tStateLock lock(fStateMutex);
            // When remote polling has just ended, `done` is still false and the short status
            // branch below runs in the same poll.
            done = done || fRemotePolling != 0;
        }
        if (!done) {
            bool shortPolling = false;
            {
                tStateLock lock(fStateMutex);
                shortPolling = fShortPolling != 0;
            }
            if (!shortPolling) {
                // Neither kind of polling is set. The slot list is asked once: a picture starts
                // remote polling, an empty list starts short polling from the next poll on. For
                // device type 4 nothing is read here, and the result of the page read above
                // stands.
                if (fDeviceType != 4) {
                    if (PollForRemoteExposures(true, nullptr)) {
                        const bool firstDone = FirstSlotDone();
                        tStateLock lock(fStateMutex);
                        fPictureReady = firstDone;
                        fPollRecord.fRemoteCapture = firstDone;
                        fRemoteActivityTime = 0;
                        fCaptureRecord.fReadyTime = now + kExpectedReadyMs;
                        fRemotePolling = 1;
                    } else {
                        tStateLock lock(fStateMutex);
                        fShortPolling = 1;
                    }
                    result = 0;
                }
            } else {
                result = ReadShortStatus(word);
                if (result == 0) {
                    if (IsTracing()) {
                        // Bits 16 to 23 of the last trace entry are handed back unchanged. The
                        // word follows as two bytes, 0x4001 as 0x40 and 0x01.
                        const uint32_t entry = GetTraceEntry(GetTraceCount() - 1);
                        TraceUpdate(kTraceStatusRead, uint8_t(entry >> 16), uint8_t(word >> 8), uint8_t(word));
                    }
                    {
                        tStateLock lock(fStateMutex);
                        fReady = word & kBitReady;
                        // Short polling lasts until the back is ready. A ready word clears it, so
                        // the next poll looks at the slot list. On an idle back of a type other
                        // than 4, polls therefore alternate between the two.
                        fShortPolling = (word & kBitReady) ? 0 : 1;
                    }
                    ApplyShortStatusRule();
                    tStateLock lock(fStateMutex);
                    // While live video runs, the short status is kept up, so the poll does not
                    // turn to the slot list.
                    if (fLiveVideoRunning)
                        fShortPolling = 1;
                    if ((word & kBitRemoteActivity) && fDeviceType != 4) {
                        fRemotePolling = 1;
                        fRemoteActivityTime = now;
                        fCaptureRecord.fReadyTime = now + kExpectedReadyMs;
                    }
                    if (word & kBitPictureReady)
                        fPictureReady = 1;
                    watchCard = true;
                }
            }
        }
    }
    // Needs a word that really came from the back. After a slot list alone the word is still 0,
    // which WatchCard would take for a card removed.
    if (watchCard && result == 0)
        WatchCard(word, mode, now);

    {
        tStateLock lock(fStateMutex);
        if (word & kBitStatusEvent)
            fStatusEvent = 1;
        if (word & kBitLiveVideoPicture)
            NoteLiveVideoPicture("PollStatus", now);
        if (fLiveVideoRunning)
            ++fLiveVideoFrames;
        ApplyBusyBits(word);
        // Mode 1 polls leave the time alone, so they do not put off the polls that go by the
        // interval.
        if (mode != 1)
            fPollRecord.fLastPoll = now;
    }
    if (result != 0) {
        TraceStatus(uint16_t(result));
        // The failure is traced first and tracing is stopped after it, so the trace still shows
        // the -5.
        if (result == -5)
            SetTracing(false);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The system status page

void CQuellmarinHW::TranslateSystemStatus(uint32_t* wordOut)
{
    // Works on the page as last read and only adds bits to the word. The event flags are looked at
    // each time, the settings after them only when the change block differs from the copy.
    if (!fSystemStatusPage || !wordOut)
        return;
    const CModePageSystemStatus& page = *fSystemStatusPage;
    uint32_t& w = *wordOut;
    tStateLock lock(fStateMutex);

    const uint32_t f = page.GetEventFlags() & 0xFF;
    if (f & 0x83)
        w |= kBitBusy;
    if (f & 0x04)
        w |= kBitReady;
    // Ready is stored here directly. The other events reach their fields through the word, back in
    // PollStatus. Flags of 0x0C, for example, add 0x2011 to the word and set fReady.
    fReady = (f & 0x04) ? 1 : 0;
    if (f & 0x08)
        w |= kBitStatusEvent | kBitBodySettingsChanged;
    if (f & 0x10)
        w |= kBitLiveVideoPicture | kBitBusy;
    if (f & 0x20)
        w |= kBitSystemStatus;
    if (f & 0x40)
        w |= kBitCard;

    uint8_t block[kChangeBlockBytes] = {};
    page.CopyChangeBlock(block, kChangeBlockBytes);
    // The back repeats its page at each poll, and an unchanged block ends the work here.
    // fSystemStatusChanged is left as it was, so an event not yet taken is not lost.
    if (std::memcmp(block, fSystemStatusCopy, kChangeBlockBytes) == 0)
        return;

    // Shutter and aperture.
    const uint32_t shutter = ShutterCodeToRational(page.GetShutterCode());
    // A code without a usable fraction leaves the last good shutter in place and is not reported
    // as a change. The aperture below goes by its denominator in the same way.
    if (ValidShutter(shutter)) {
        if (shutter != fBody.fShutter)
            w |= kBitBodySettingsChanged;
        fBody.fShutter = shutter;
    }
    const uint32_t aperture = ApertureCodeToRational(page.GetApertureCode());
    if ((aperture & 0xFFFF) != 0) {
        if (aperture != fBody.fAperture)
            w |= kBitBodySettingsChanged;
        fBody.fAperture = aperture;
    }

    // ISO, through the camera's gains.
    const double iso = page.GetIso();
    if (fCamera) {
        const double current = fCamera->GetISO();
        // A difference of up to 0.5 is let pass, so 100.3 against 100 does not set the gains again
        // or raise the event at each change of the block.
        if (iso - current > 0.5 || current - iso > 0.5) {
            fCamera->SetISOValue(iso, "TranslateSystemStatus");
            w |= kBitBodySettingsChanged;
        }
    }

    // The modes: light meter bits 11-13, exposure bits 8-10, focus code bits 16-19.
    const uint32_t fields = page.GetBodyFields();
    // Fields of 0x21900, for example, give light meter mode 3, exposure mode 1 and focus code 2,
    // which is focus mode 2.
    const int32_t lightmeter = int32_t(fields >> 11 & 7);
    if (lightmeter != fBodyStatus.fLightmeterMode) {
        fBodyStatus.SetLightmeterMode(lightmeter);
        w |= kBitBodySettingsChanged;
    }
    const uint32_t focusCode = fields >> 16 & 0xF;
    const int32_t focus = FocusModeOfCode(focusCode);
    // For a code that is passed over, the previous focus mode stays.
    if (focus >= 0 && focus != fBodyStatus.fFocusMode) {
        fBodyStatus.SetFocusMode(focus);
        // While bit 0 of the mask is unset, the first three modes and the one just seen are
        // entered as available. Mode 3 gives 0xF, modes 0 to 2 give 0x7.
        if ((fBody.fFocusModeMask & 1) == 0)
            fBody.fFocusModeMask |= 0x7u | 1u << focus;
        w |= kBitBodySettingsChanged;
    }
    const int32_t exposure = int32_t(fields >> 8 & 7);
    if (exposure != fBodyStatus.fExposureMode) {
        fBodyStatus.SetExposureMode(exposure);
        w |= kBitBodySettingsChanged;
    }

    // The body display's symbols: five flags of the symbol byte, the three fields and the focus.
    const uint8_t symbols = page.GetSymbolByte();
    // The symbol bits are not passed in rising order: 0x20 goes before 0x10.
    fBodyStatus.SetOstraSymbols((symbols & 0x02) != 0, (symbols & 0x04) != 0, (symbols & 0x08) != 0,
                                (symbols & 0x20) != 0, (symbols & 0x10) != 0, int8_t(fields & 3),
                                int8_t(fields >> 2 & 3), (fields & 0x10) != 0, int8_t(focusCode));

    bool logChange = false;
    const uint8_t tethered = page.GetTetheredState();
    if (tethered != fBodyStatus.fTetheredState) {
        // A change away from 255 is the first state to arrive and is not logged as a change.
        logChange = fBodyStatus.fTetheredState != 255;
        fBodyStatus.SetTetheredState(tethered);
    }
    fBodyStatus.SetButtonState(page.GetButtonState());
    fBodyStatus.SetBatteryState(page.GetBatteryState());
    const uint16_t error = uint16_t(page.GetErrorNumber());
    if (error != fBodyStatus.fErrorNo) {
        fBodyStatus.SetErrorNo(error);
        logChange = true;
    }
    fBodyStatus.SetColorTemp(page.GetColorTemperature());
    fBodyStatus.SetColorTint(page.GetTint());
    fBodyStatus.SetTemperature(page.GetBodyTemperature());

    fSystemStatusChanged = 1;
    // Stored after all values were taken, so an equal block at the next poll really means that
    // there is nothing to do.
    std::memcpy(fSystemStatusCopy, block, kChangeBlockBytes);

    // Nothing is logged when the new tethered state equals the low three bits of fTetherMode. That
    // also holds for an error number arriving with it.
    if (logChange && gDebugManager && tethered != (fPollRecord.fTetherMode & 7)) {
        gDebugManager->Log("CQuellmarinHW::TranslateSystemStatus tethered = %d", tethered);
        gDebugManager->Log("CQuellmarinHW::TranslateSystemStatus errorNo = %d", int16_t(error));
    }
}

// ---------------------------------------------------------------------------------------------
// The Status page: status level, temperatures, clock, angle and readings

void CQuellmarinHW::ApplyStatusPage(const CModePageStatus2& page)
{
    // Takes the status bits in first, then the level and one pair of temperature samples. Each
    // call adds a sample, so how fast the rings turn over depends on how often the page is read.
    UpdateFromStatusBits(page.GetStatusBits());
    const uint32_t now = Now();
    tStateLock lock(fStateMutex);
    fStatusLevel = page.GetKeptStatusValue();
    int32_t samples[2] = {page.GetTemperature(0), page.GetTemperature(1)};
    // The rings hold 1/256 units. Device type 4 delivers whole units, so 25 is stored as 6400.
    if (fDeviceType == 4)
        for (int32_t& sample : samples)
            sample *= 256;
    const int32_t at = fTemperatureCount % 3;
    for (int32_t ring = 0; ring < 2; ++ring) {
        // The first sample fills all three places, so that a middle value exists from the start.
        // Later samples replace the oldest place in turn.
        if (fTemperatureCount == 0)
            std::fill_n(fTemperatureRings[ring], 3, int16_t(samples[ring]));
        else
            fTemperatureRings[ring][at] = int16_t(samples[ring]);
    }
    ++fTemperatureCount;
    fStatusPageTime = now;
    fStatusPageRead = 1;
}

// Reads the page and, on success, applies it. After a failure the level, the rings and the page's
// age stay as they were, so RefreshStatusPage finds the page still due.
int32_t CQuellmarinHW::ReadStatusPage(CModePageStatus2& page)
{
    const int32_t status = ReadModePage(page, kModePageStatus);
    if (status == 0)
        ApplyStatusPage(page);
    return status;
}

// Tells whether the status level allows going on, reading the page again when it is old. Level 60
// is refreshed after 5 s and gives true, level 40 after 5 s and gives false, level 80 after 30 s.
// If the page was never read, the answer is true, and a failed refresh leaves the last level to
// decide.
bool CQuellmarinHW::RefreshStatusPage()
{
    const uint32_t now = Now();
    bool due = false;
    {
        tStateLock lock(fStateMutex);
        const uint32_t refresh = fStatusLevel < kStatusLevelLong ? kStatusRefreshMs : kStatusRefreshLongMs;
        due = !fStatusPageRead || now - fStatusPageTime > refresh;
    }
    if (due) {
        CModePageStatus2 page(true);
        ReadStatusPage(page);
    }
    tStateLock lock(fStateMutex);
    return !fStatusPageRead || fStatusLevel >= kStatusLevelGood;
}

// Reads temperatures afresh. On entry *count is the room in `values`, on return the number given.
// It is 0 after a failure, and values[0] is then 0.0.
int32_t CQuellmarinHW::ReadTemperature(double* values, int32_t* count)
{
    const int32_t wanted = count ? std::max(*count, 0) : 0;
    if (values && wanted > 0)
        values[0] = 0.0;
    if (count)
        *count = 0;
    if (GetSystemStatusState() > 0) {
        CCameraBodyStatus* body = GetCameraBodyStatus(true);
        if (!body)
            return -3;
        // The system status page has a single temperature, so each requested place receives the
        // same one. The way over the Status page gives two at most.
        for (int32_t i = 0; values && i < wanted; ++i)
            values[i] = body->fTemperature;
        if (count)
            *count = wanted;
        return 0;
    }
    CModePageStatus2 page(true);
    const int32_t status = ReadStatusPage(page);
    if (status != 0)
        return status;
    const int32_t n = std::min(wanted, 2);
    for (int32_t i = 0; values && i < n; ++i)
        values[i] = page.GetTemperature(i) / 256.0;
    if (count)
        *count = n;
    return 0;
}

// Gives the middle one of the last three samples, so that a single outlier has no effect. The
// device is read only when fewer than four samples exist or this method's last read is over 10 s
// old. If that read fails but older samples exist, their middle value is returned with status 0.
int32_t CQuellmarinHW::GetTemperature(double* values, int32_t* count)
{
    const int32_t wanted = count ? std::max(*count, 0) : 0;
    const uint32_t now = Now();
    int32_t status = 0;
    bool fromRings = false;
    {
        tStateLock lock(fStateMutex);
        fromRings = fTemperatureCount >= kRingSamplesToUse && now - fTemperatureTime < kTemperatureAgeMs;
        // Renewed before the read, and so also when the read fails.
        if (!fromRings)
            fTemperatureTime = now;
    }
    if (!fromRings) {
        int32_t read = wanted;
        status = ReadTemperature(values, &read);
        if (count)
            *count = read;
    }
    tStateLock lock(fStateMutex);
    // No sample exists when the values came from the system status page. What ReadTemperature
    // delivered then stands, together with its status.
    if (fTemperatureCount == 0)
        return status;
    const int32_t n = std::min(wanted, 2);
    for (int32_t i = 0; values && i < n; ++i) {
        const int16_t* ring = fTemperatureRings[i];
        const int32_t sum = ring[0] + ring[1] + ring[2];
        const int32_t smallest = std::min({ring[0], ring[1], ring[2]});
        const int32_t largest = std::max({ring[0], ring[1], ring[2]});
        // Taking the smallest and the largest from the sum leaves the middle one. 6400, 6656 and
        // 9000 give 6656, which is 26.0.
        values[i] = (sum - smallest - largest) / 256.0;
    }
    if (count)
        *count = n;
    return 0;
}

// The angle in degrees. A failed read gives 0.0, which cannot be told from a real angle of 0.
double CQuellmarinHW::GetOrientationAngle()
{
    CModePageStatus2 page(true);
    if (ReadStatusPage(page) != 0)
        return 0.0;
    int32_t angle = page.GetOrientation();
    const int32_t sensorType = GetSensorType();
    // These two sensor types are a quarter turn off, and the remainder keeps the sum below a whole
    // turn. 300 degrees is 19200, plus 5760 is 24960, which wraps to 1920, or 30 degrees.
    if (sensorType == 4 || sensorType == 6)
        angle = (angle + kQuarterTurn) % kWholeTurn;
    return angle / 64.0;
}

// The values go to `values` (at most `*count`, at most eight) and `*count` becomes the number
// given (none while the system status page is in use); the answer is the poll's failure, else 0.
int32_t CQuellmarinHW::ReadStatusMeasurements(int32_t* status, int32_t* values, int32_t* count)
{
    const int32_t wanted = count ? *count : 0;
    if (count)
        *count = 0;
    uint32_t flags = 0;
    const int32_t polled = ReadCaptureStateFlags(&flags, 100);
    if (status)
        *status = int32_t(flags);
    if (polled != 0)
        return polled;
    if (GetSystemStatusState() > 0)
        return 0;
    CModePageStatus2 page(true);
    // Read without ReadStatusPage, so that no temperature sample is added. Just the status bits
    // are taken over.
    const int32_t read = ReadModePage(page, kModePageStatus);
    if (read != 0)
        return read;
    UpdateFromStatusBits(page.GetStatusBits());
    const int32_t n = values ? std::max(std::min(wanted, 8), 0) : 0;
    for (int32_t i = 0; i < n; ++i)
        values[i] = int32_t(page.GetMeasurement(i) * 1000.0 + 0.5);
    if (count)
        *count = n;
    return 0;
}

int32_t CQuellmarinHW::GetCameraDateTime(CDateTime& dateTime)
{
    CModePageStatus2 page(true);
    // If the page cannot be read, `dateTime` is left untouched.
    if (ReadStatusPage(page) != 0)
        return -8;
    dateTime.SetYear(page.Get16(kDateAt));
    dateTime.SetMonth(page.GetByte(kDateAt + 2));
    dateTime.SetDay(page.GetByte(kDateAt + 3));
    dateTime.SetHour(page.GetByte(kDateAt + 4));
    dateTime.SetMinute(page.GetByte(kDateAt + 5));
    dateTime.SetSecond(page.GetByte(kDateAt + 6));
    return 0;
}

int32_t CQuellmarinHW::SetCameraDateTime(const CDateTime& dateTime)
{
    // The page is read before it is written, so its other fields go back as the back sent them. If
    // the read fails, nothing is written.
    CModePageStatus2 page(true);
    if (ReadStatusPage(page) != 0)
        return -8;
    page.Set16(kDateAt, dateTime.GetYear());
    page.SetByte(kDateAt + 2, dateTime.GetMonth());
    page.SetByte(kDateAt + 3, dateTime.GetDay());
    page.SetByte(kDateAt + 4, dateTime.GetHour());
    page.SetByte(kDateAt + 5, dateTime.GetMinute());
    page.SetByte(kDateAt + 6, dateTime.GetSecond());
    return WriteModePage(page, kModePageStatus);
}

// ---------------------------------------------------------------------------------------------
// Capture state and the body link

int32_t CQuellmarinHW::ReadCaptureState(uint32_t* flags, int16_t* zero, int16_t* remote, int32_t interval)
{
    if (!fInterface)
        return -1;
    // A poll younger than `interval` is not repeated, and the flags then come from the stored
    // state. On any result other than 0 the output parameters are left as they were.
    const int32_t status = PollStatus(0, interval, nullptr);
    if (status != 0)
        return status;
    tStateLock lock(fStateMutex);
    // 2, plus 1 with the status byte, which this driver never sets.
    uint32_t word = 2;
    if (fPollRecord.fSettingsChanged || fBackNotInitialised)
        word = 0x402;
    // The sums use separate bits, so they work like an or. A status event with changed storage
    // gives 0x3002. Nothing is cleared here, so the same events are reported again until their
    // flags are reset elsewhere.
    if (fStatusEvent || fBodySettingsChanged)
        word += 0x2000;
    if (fStorageChanged)
        word += 0x1000;
    if (fSystemStatusChanged)
        word += 0x4000;
    if (flags)
        *flags = word;
    if (zero)
        *zero = 0;
    if (remote)
        *remote = fPollRecord.fRemoteCapture ? 1 : 0;
    return 0;
}

// Reads the capture state with remote polling switched off for the moment, so that the poll goes
// to the short status word and not to the slot list. Nothing is switched while the system status
// page is in use.
int32_t CQuellmarinHW::ReadCaptureStateFlags(uint32_t* flags, int32_t interval)
{
    int16_t zero = 0, remote = 0;
    uint8_t remotePolling = 0, shortPolling = 0;
    bool forced = false;
    {
        tStateLock lock(fStateMutex);
        if (fSystemStatusState <= 0) {
            forced = true;
            remotePolling = fRemotePolling;
            shortPolling = fShortPolling;
            fRemotePolling = 0;
            fShortPolling = 1;
        }
    }
    const int32_t status = ReadCaptureState(flags, &zero, &remote, interval);
    // The two flags go back to their values from before the call, whatever the poll made of them.
    // The other flags keep what the poll learned.
    if (forced) {
        tStateLock lock(fStateMutex);
        fRemotePolling = remotePolling;
        fShortPolling = shortPolling;
    }
    return status;
}

// Packs the state into one number. Level 80 with ready and picture ready set gives
// 0x0001010000000050. A failed poll is not reported, and the stored state is returned.
uint64_t CQuellmarinHW::GetRemoteStatus()
{
    uint32_t flags = 0;
    ReadCaptureStateFlags(&flags, 100);
    tStateLock lock(fStateMutex);
    // Bits 16-23 carry a status byte that this driver leaves 0.
    return uint64_t(fStatusLevel) | uint64_t(fPollRecord.fRemoteCapture) << 24 |
           uint64_t(fPollRecord.fSettingsChanged) << 32 | uint64_t(fReady) << 40 | uint64_t(fPictureReady) << 48;
}

// Tells whether the back is ready and chooses how the next polls work. Without an interface, or
// with firmware below 133, the answer is true and nothing is chosen.
bool CQuellmarinHW::CheckBodyLink(bool remote)
{
    if (!fInterface || GetFirmwareRevision() < 133)
        return true;
    const uint32_t now = Now();
    tStateLock lock(fStateMutex);
    if (!fReady)
        return false;
    if (fSystemStatusState > 0)
        return fReady != 0;
    fRemotePolling = remote && fDeviceType != 4;
    fShortPolling = !fRemotePolling;
    // Time 0 makes the next poll read the short status if it finds no picture, so it does not sit
    // out a remote activity that was never reported.
    fRemoteActivityTime = fRemotePolling ? 0 : now;
    return fReady != 0;
}

// Runs a chain of conditions, each tested only while those before it held. The text lists the
// outcomes, so its last entry names the condition that failed: "AbleToShoot() L=T S=F " stopped at
// the shutter.
bool CQuellmarinHW::AbleToShoot(int32_t type, bool lightmeter, char* text, int32_t size, int32_t dCheck)
{
    auto letter = [](bool value) { return value ? 'T' : 'F'; };
    std::string reasons = "AbleToShoot() ";
    char part[16];
    bool able = fInterface && fInterface->IsConnected();
    if (type == 1 || type == 2 || type == 7) {
        able = HasShiftTable();
        std::snprintf(part, sizeof(part), "MS=%c ", letter(able));
        reasons += part;
    }
    bool bodyPresent = false;
    uint32_t cCap = 0;
    {
        tStateLock lock(fStateMutex);
        bodyPresent = fBodyPresent && fBodyStatus.fBodyType != kBlackBoxBody;
        cCap = fBody.fCCap;
    }
    if (able && bodyPresent) {
        // The body's capability bit matters only if the light meter was asked for.
        able = lightmeter ? (cCap & 2) != 0 : true;
        std::snprintf(part, sizeof(part), "L=%c ", letter(able));
        reasons += part;
    }
    if (able && BodySupportsFeature(0)) {
        tStateLock lock(fStateMutex);
        // The numerator is tested, so 0x10000 and 0x30000 pass while an unset shutter of 0 does
        // not.
        able = (fBody.fShutter >> 16) != 0;
        std::snprintf(part, sizeof(part), "S=%c ", letter(able));
        reasons += part;
    }
    bool busy = false;
    {
        tStateLock lock(fStateMutex);
        busy = fBusy != 0;
    }
    // With dCheck 1 a busy flag is checked against the back again before it counts, since it may
    // be old. A failed read then means not able. With another dCheck, busy does not matter.
    if (able && busy && dCheck == 1) {
        uint32_t flags = 0;
        if (ReadCaptureStateFlags(&flags, 100) == 0) {
            tStateLock lock(fStateMutex);
            able = !fBusy;
        } else {
            able = false;
        }
        std::snprintf(part, sizeof(part), "D=%c ", letter(able));
        reasons += part;
    }
    if (text && size > 0) {
        std::strncpy(text, reasons.c_str(), size_t(size) - 1);
        // strncpy writes no end mark when it has to cut the text, so the last byte is always set
        // here.
        text[size - 1] = '\0';
    }
    return able;
}

// ---------------------------------------------------------------------------------------------
// Small state operations

int32_t CQuellmarinHW::GetShortStatus()
{
    tStateLock lock(fStateMutex);
    return fShortStatusWord;
}

bool CQuellmarinHW::IsCameraLinkActive()
{
    return GetSystemStatusState() > 0;
}

// Acknowledges the change that ReadCaptureState reports as 0x4000. Without this call that bit
// generally stays set from one poll to the next.
void CQuellmarinHW::ClearBodyEvent()
{
    tStateLock lock(fStateMutex);
    fSystemStatusChanged = 0;
}

// Bit 3 of fTetherMode holds the toggle back. 0x02 becomes 0x12 and gives true, while 0x0A stays
// and gives false. Bits above bit 4 are dropped in both cases.
bool CQuellmarinHW::TakeStatusToggle()
{
    tStateLock lock(fStateMutex);
    const uint32_t old = fPollRecord.fTetherMode;
    const bool unconfirmed = (old & 0x8) != 0;
    fPollRecord.fTetherMode = (old & 0xF) | (unconfirmed ? 0 : 0x10);
    return !unconfirmed;
}

// Needs bits 3 and 4 together and clears bit 4, so an event is delivered once. 0x1A becomes 0x0A
// with true, and the next call gives false.
bool CQuellmarinHW::TakeStatusEvent()
{
    tStateLock lock(fStateMutex);
    const uint32_t word = fPollRecord.fTetherMode;
    if ((word & 0x18) != 0x18)
        return false;
    fPollRecord.fTetherMode = word & 0xF;
    return true;
}

// Other device types store 255, which has bit 0x80 set. If the type later becomes 4, the values
// are reset on the first call, and the 0 stored then keeps further calls from resetting them
// again.
int32_t CQuellmarinHW::ResetType4State()
{
    tStateLock lock(fStateMutex);
    if (fDeviceType != 4) {
        fTranslationFlags = 255;
    } else if (fTranslationFlags & 0x80) {
        fTranslationFlags = 0;
        std::fill_n(fType4Values, 3, -1);
        fType4StatusByte = 0;
    }
    return fDeviceType;
}

// ---------------------------------------------------------------------------------------------
// The card page as the status poll refreshes it

void CQuellmarinHW::ReadCardPage()
{
    if (!fInterface)
        return;
    CModePageCard page;
    // On a failure the old record stays with its old read time, so WatchCard finds the read still
    // due at a later poll.
    if (ReadModePage(page, kModePageCard) != 0)
        return;
    const uint32_t now = Now();
    tStateLock lock(fStateMutex);
    // Cleared first, so that no value of an earlier card can remain in the comparison made by
    // WatchCard.
    std::memset(fCardInfo.fValues, 0, sizeof(fCardInfo.fValues));
    page.GetBytes(4, fCardInfo.fValues, uint32_t(kCardValueBytes));
    fCardInfo.fPresent = page.GetCardFlag(0) ? 1 : 0;
    fCardInfo.fValid = 1;
    // Replaces a time that WatchCard had set back, which starts the normal 15 s again.
    fCardInfo.fReadTime = now;
}
