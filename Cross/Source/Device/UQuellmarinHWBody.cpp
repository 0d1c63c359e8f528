/*
 * Keeps the settings of an attached camera body in step with the host, in both directions. Body
 * events read from the page become flags in fPendingBody; SynchronizeWithCamera either sends one
 * host setting, clearing its flag, or lets TakeBodySettings copy the flagged values into fBody,
 * fBodyStatus and the camera controller. ReadDisplaySetup is the top of the read path: it tries
 * that cheap synchronisation first and otherwise reads body and capture page in full, then settles
 * who controls aperture and shutter. Bodies without feature 0 report no events, so their values
 * come from explicit report requests or from the controller. The flags and presence markers are
 * shared and changed under fStateMutex, which is released before pages are read or written.
 */
#include "UQuellmarinHW.h"

#include "UBodySettings.h"
#include "UCamera.h"
#include "UDebugManager.h"
#include "UModePagesAux.h"
#include "UModePagesBody.h"
#include "UModePagesCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

// The camera body on which a first-generation back sits, reached through the back: its settings
// are read and written in the CameraBody2 page (the ISO in the Capture2 page), kept in the body
// status record and the driver's body settings block, and aperture, shutter and ISO are mirrored
// into the camera controller. A write sets one field of the page with its command-mask bit; the
// body reports what it changed itself in an event word, which marks the settings to read again.

namespace {

// Body types steer most branches here: kNoBody and kBlackBoxBody have no settings to exchange,
// while the relay page and body events are tied to kWritableBody alone.
constexpr int32_t kNoBody = CCameraBodyStatus::kNoBody;
constexpr int32_t kBlackBoxBody = CCameraBodyStatus::kBlackBoxBody;
constexpr int32_t kWritableBody = CCameraBodyStatus::kWritableBody;

// Item numbers index kItemTexts, so both lists must keep the same order and a new item needs its
// text at the same place.
constexpr int32_t kItemAperture = 0;
constexpr int32_t kItemShutter = 1;
constexpr int32_t kItemExposureMode = 2;
constexpr int32_t kItemIso = 3;
constexpr int32_t kItemWhiteBalance = 4;
constexpr int32_t kItemLightmeter = 5;
constexpr int32_t kItemEvAdjust = 6;
constexpr int32_t kItemFocusMode = 7;
constexpr int32_t kItemCamera = 8;
constexpr int32_t kItemNoCamera = 9;
constexpr int32_t kItemStep = 10;
constexpr int32_t kItemMirror = 11;
constexpr int32_t kItemAll = 12;

const char* const kItemTexts[] = {"Aperture ", "Shutter ",  "Exposure ", "ISO ",        "WB ",
                                  "Lightmeter ", "EVAdjust ", "AutoFocus ", "Camera ", "NoCamera ",
                                  "CameraStep ", "Mirror ",  "All "};

// The event bits that mark the body's settings as changed: all but white balance (bit 4) and the
// light-meter range (bit 8).
constexpr uint32_t kChangedEvents = 0x6EF;

constexpr uint32_t kFeatureBodyEvents = 0x20000;
constexpr uint32_t kFeatureBodyExtras = 0x4000;

constexpr uint32_t kLiveVideoBodyCapability = 1u << 3;
constexpr uint32_t kCCapOptionA = 1u << 2;
constexpr uint32_t kCCapOptionB = 1u << 1;
constexpr uint32_t kCCapHostAperture = 1u << 9;
constexpr uint32_t kCCapHostShutter = 1u << 10;
constexpr uint32_t kCCapShutterFollowsBack = 1u << 12;
// ReadCameraSettings shifts bits 13 and 14 straight into the report mask of the page, so these two
// positions cannot be changed on their own.
constexpr uint32_t kCCapReadAperture = 1u << 13;
constexpr uint32_t kCCapReadShutter = 1u << 14;
// Floor for the back's exposure derived from a body shutter; a faster shutter still gives 125 ms.
constexpr uint32_t kShortestExposureMs = 125;

// Page value for a setting the body does not give; TakeBodySettings then keeps the old one.
constexpr uint32_t kUnset8 = 255;
constexpr double kLargestEvAdjust = 10.0;
constexpr uint16_t kLightmeterRangePresent = 0x80;

// Rationals are packed with the numerator in the upper and the denominator in the lower 16 bits:
// 1/250 is 0x000100FA. A zero denominator marks a value that is missing or, for shutters, special.
uint32_t Denominator(uint32_t rational)
{
    return rational & 0xFFFF;
}

// The body's special shutter values: no denominator, 1/0 and 3/0.
bool IsSpecialShutter(uint32_t rational)
{
    // The whole word is compared, so 0/0 and 2/0 do not count as special.
    return rational == (1u << 16) || rational == (3u << 16);
}

// A regular shutter rational in milliseconds, rounded, at least the shortest exposure.
uint32_t ShutterMilliseconds(uint32_t rational)
{
    // Callers check for a non-zero denominator first. 1/2 gives 500 ms; 1/250 gives 4 ms, which
    // the next line raises to 125.
    const double ms = std::round(double(rational >> 16) * 1000.0 / double(Denominator(rational)));
    // Limiting the double before the cast matters if a zero denominator does get here: the
    // division yields infinity or NaN, fmin turns either into 4294967295, and casting them
    // directly would be undefined.
    return std::max(kShortestExposureMs, uint32_t(std::fmin(ms, 4294967295.0)));
}

// Text collected for one log line; what does not fit is cut.
struct sLogText {
    char fText[256] = {};
    size_t fUsed = 0;

    // Appends printf-style text at fUsed. The format and its arguments must match, as the compiler
    // is not told to check them.
    void Add(const char* format, ...)
    {
        // One byte stays reserved for the terminator, so fUsed never exceeds 255.
        if (fUsed + 1 >= sizeof(fText))
            return;
        va_list arguments;
        va_start(arguments, format);
        const int written = std::vsnprintf(fText + fUsed, sizeof(fText) - fUsed, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length the full text would have had, not what was stored, so the
        // sum is capped. With 250 used and 20 more wanted, fUsed becomes 255. A negative result
        // adds nothing.
        if (written > 0)
            fUsed = std::min(sizeof(fText) - 1, fUsed + size_t(written));
    }
};

}   // namespace

// ---- The body status record ----

CCameraBodyStatus* CQuellmarinHW::GetCameraBodyStatus(bool force)
{
    // Without force, a missing or black-box body gives null, which callers must expect. Otherwise
    // the pointer leads to the live record, not a copy, so changes through it take effect at once.
    const int32_t type = fBodyStatus.fBodyType;
    if (!force && (type == kNoBody || type == kBlackBoxBody))
        return nullptr;
    return &fBodyStatus;
}

int32_t CQuellmarinHW::GetCameraBodyType()
{
    return fBodyStatus.fBodyType;
}

// ---- Synchronisation ----

bool CQuellmarinHW::SynchronizeWithCamera(int32_t* status, int32_t item)
{
    // The transfer status goes to the optional pointer, while the return value says whether the
    // item is settled. That answer is first formed from fBodySettingsChanged before any transfer
    // and can only be lowered to false afterwards.
    int32_t s = 0;
    sLogText text;
    // An item outside the table is logged with an empty text instead of reading past its end.
    const char* itemText = item >= 0 && item < int32_t(std::size(kItemTexts)) ? kItemTexts[item] : "";
    bool done = false;
    bool supported = true;
    // Tested before the feature check, so that the records can be cleared even when the body no
    // longer supports feature 0.
    if (item == kItemNoCamera) {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        done = fBodySettingsChanged == 0;
    } else if (!BodySupportsFeature(0)) {
        // Without feature 0 there is nothing to synchronise: the change mark is dropped, the
        // status stays 0 and the result is false.
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fBodySettingsChanged = 0;
        supported = false;
    } else {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        // The test is reversed for kItemCamera: there, true means marked changes existed and are
        // now being taken over. For the other items it means that no body change was waiting.
        done = item == kItemCamera ? fBodySettingsChanged != 0 : fBodySettingsChanged == 0;
    }
    text.Add("Done=%c ", done ? 'T' : 'F');

    // The controller is set to 0/0 for both values before the record is reset, and pending flags
    // are wiped so that events of the old body are not applied to the next one.
    if (supported && item == kItemNoCamera) {
        text.Add("%s", itemText);
        if (fCamera) {
            fCamera->SetCameraShutterValue(0, "SynchronizeWithCamera");
            fCamera->SetCameraApertureValue(0, "SynchronizeWithCamera");
        }
        fBodyStatus.Reset();
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        std::memset(fPendingBody, 0, sizeof(fPendingBody));
        fBodySettingsChanged = 0;
    } else if (supported) {
        // The page is read before anything is written, so that a later write sends the body's
        // current fields along with the one that is changed.
        CModePageCameraBody2 page(false);
        s = ReadModePage(page, kModePageCameraBody);
        if (s == 0 && item == kItemAll) {
            // A full synchronisation asks the body to report its settings, reads the page again to
            // get them and then raises the flags itself, since no event has announced these
            // values.
            page.SetCommandMask(CModePageCameraBody2::kMaskReportSettings);
            s = WriteModePage(page, kModePageCameraBody);
            if (s == 0)
                s = ReadModePage(page, kModePageCameraBody);
            if (s == 0) {
                // Exposure mode, shutter, aperture and ISO are taken in any case. The next group
                // needs a feature of the back, the last one feature 3 of the body; a flag set to 0
                // here also cancels an earlier event.
                const uint8_t settings = SupportsFeature(kFeatureBodyExtras) ? 1 : 0;
                const uint8_t later = BodySupportsFeature(3) ? 1 : 0;
                std::lock_guard<std::recursive_mutex> guard(fStateMutex);
                for (int32_t flag : {kPendExposureMode, kPendShutter, kPendAperture, kPendIso})
                    fPendingBody[flag] = 1;
                for (int32_t flag : {kPendLightmeter, kPendEvAdjust, kPendFocusMode})
                    fPendingBody[flag] = settings;
                for (int32_t flag : {kPendLightmeterRange, kPendMirror, kPendStep})
                    fPendingBody[flag] = later;
            }
        } else if (s == 0) {
            // Events found in this page are recorded before the item is handled, so kItemCamera
            // takes them over in the same call. The result was formed earlier, though: if these
            // are the first changes, it stays false and ReadDisplaySetup goes on to its full read.
            UpdateOstraCameraEvents(page);
        }
        text.Add("%s", itemText);
        if (s != 0)
            text.Add("%d ", s);
        else
            s = SynchronizeItem(page, item);
    }

    if (s != 0)
        done = false;
    if (item == kItemCamera) {
        // An open status event, a changed poll record or an uninitialised back calls for more than
        // the body settings, so false sends ReadDisplaySetup into the full read.
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        if (fPollRecord.fSettingsChanged || fStatusEvent || fBackNotInitialised)
            done = false;
    }
    if (!supported)
        done = false;
    if (status)
        *status = s;
    if (IsDebugKeySet("SynchCamera"))
        gDebugManager->Log("SynchronizeWithCamera() %s%c", text.fText, done ? 'T' : 'F');
    return done;
}

// Sends one host value to the body, or for kItemCamera and kItemAll takes the body's values
// instead. Returns the transfer status, or -2 if the capture page cannot be prepared.
int32_t CQuellmarinHW::SynchronizeItem(CModePageCameraBody2& page, int32_t item)
{
    uint32_t mask = 0;
    int32_t pending = -1;
    switch (item) {
    case kItemAperture:
        // The value goes into both the current and the requested field, while a single mask bit
        // covers the write. Shutter is handled in the same way.
        page.SetAperture(fBody.fAperture);
        page.SetApertureRequested(fBody.fAperture);
        mask = CModePageCameraBody2::kMaskAperture;
        pending = kPendAperture;
        break;
    case kItemShutter:
        page.SetShutterTime(fBody.fShutter);
        page.SetShutterRequested(fBody.fShutter);
        mask = CModePageCameraBody2::kMaskShutter;
        pending = kPendShutter;
        break;
    case kItemExposureMode:
        page.SetExposureMode(uint16_t(fBodyStatus.fExposureMode));
        mask = CModePageCameraBody2::kMaskExposureMode;
        pending = kPendExposureMode;
        break;
    case kItemIso: {
        // ISO lives in the capture page, so this case does its own write and returns without
        // touching the body page or its mask.
        CModePageCapture2 capture(false);
        if (!PrepareCapturePage(capture))
            return -2;
        const double iso = fCamera ? fCamera->GetISO() : 0.0;
        // Limited to 0..65535 before rounding, so the cast to 16 bits cannot wrap; 70000 would be
        // sent as 65535. No controller means 0.
        capture.SetIso(uint16_t(std::lround(std::fmin(std::fmax(iso, 0.0), 65535.0))));
        const int32_t s = WriteModePage(capture, kModePageCapture);
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fPendingBody[kPendIso] = 0;
        return s;
    }
    case kItemLightmeter:
        page.SetLightMeterMode(uint32_t(fBodyStatus.fLightmeterMode));
        mask = CModePageCameraBody2::kMaskLightMeterMode;
        pending = kPendLightmeter;
        break;
    case kItemEvAdjust:
        page.SetExposureCompensation(fBodyStatus.fEvAdjust);
        mask = CModePageCameraBody2::kMaskExposureCompensation;
        pending = kPendEvAdjust;
        break;
    case kItemFocusMode:
        page.SetAutofocusMode(uint32_t(fBodyStatus.fFocusMode));
        mask = CModePageCameraBody2::kMaskAutofocusMode;
        pending = kPendFocusMode;
        break;
    case kItemStep:
        page.SetCameraStep(uint16_t(fBodyStatus.fStep));
        mask = CModePageCameraBody2::kMaskCameraStep;
        pending = kPendStep;
        break;
    case kItemMirror:
        page.SetMirrorPosition(uint16_t(fBodyStatus.fMirrorPosition));
        mask = CModePageCameraBody2::kMaskMirrorPosition;
        pending = kPendMirror;
        break;
    case kItemCamera:
    case kItemAll:
        // The direction is reversed here: nothing is written, the flagged values are read from the
        // page.
        TakeBodySettings(page);
        return 0;
    // White balance and unknown items leave before the common write, which needs a mask and a
    // valid pending index.
    case kItemWhiteBalance:
    default:
        return 0;
    }
    // Each case that gets here must have set both mask and pending; with pending still at -1 the
    // flag access below would fall outside the array.
    page.SetCommandMask(mask);
    const int32_t s = WriteModePage(page, kModePageCameraBody);
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    // The flag is cleared whatever the write returned: the host's value takes precedence over a
    // change the body had announced for this setting.
    fPendingBody[pending] = 0;
    return s;
}

void CQuellmarinHW::TakeBodySettings(const CModePageCameraBody2& page)
{
    // The flags are copied under the lock and then used without it, so the mutex is not held while
    // the capture page is prepared and the controller is called.
    uint8_t pending[kPendCount];
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        std::memcpy(pending, fPendingBody, sizeof(pending));
    }
    if (pending[kPendExposureMode])
        fBodyStatus.SetExposureMode(page.GetExposureMode());
    if (pending[kPendShutter]) {
        const uint32_t shutter = page.GetShutterTime();
        const uint32_t current = fBody.fShutter;
        // With 1/125 stored, a reported 0/0 is ignored, while 1/0 replaces it. If the stored value
        // is itself 0/0, whatever was reported is taken.
        const bool currentUsable = Denominator(current) != 0 || IsSpecialShutter(current);
        // A shutter without a denominator other than the body's special values does not replace
        // a usable one.
        if (!(Denominator(shutter) == 0 && !IsSpecialShutter(shutter) && currentUsable)) {
            fBody.fShutter = shutter;
            if (fCamera)
                fCamera->SetCameraShutterValue(shutter, "SynchronizeWithCamera");
        }
    }
    if (pending[kPendAperture]) {
        const uint32_t aperture = page.GetAperture();
        // The same rule without special values: an aperture lacking a denominator is taken only if
        // the stored one lacks it too.
        if (Denominator(aperture) != 0 || Denominator(fBody.fAperture) == 0) {
            fBody.fAperture = aperture;
            if (fCamera)
                fCamera->SetCameraApertureValue(aperture, "SynchronizeWithCamera");
        }
    }
    if (pending[kPendIso]) {
        // A pending ISO is fetched from the capture page; the body page passed in does not supply
        // it.
        CModePageCapture2 capture(false);
        if (PrepareCapturePage(capture) && fCamera)
            fCamera->SetISOValue(capture.GetIso(), "SynchronizeWithCamera");
    }
    if (pending[kPendLightmeter]) {
        const uint32_t mode = page.GetLightMeterMode();
        if (mode != kUnset8)
            fBodyStatus.SetLightmeterMode(int32_t(mode));
    }
    if (pending[kPendEvAdjust]) {
        const double ev = page.GetExposureCompensation();
        if (ev <= kLargestEvAdjust)
            fBodyStatus.SetEvAdjust(ev);
    }
    if (pending[kPendFocusMode] && GetSystemStatusState() <= 0) {
        const uint32_t mode = page.GetAutofocusMode();
        if (mode != kUnset8) {
            // The mask is built once: bit 0 is part of 0x7, so it also marks the mask as filled.
            // The current mode adds its own bit, so mode 4 gives 0x17. The limit of 32 avoids an
            // undefined shift.
            if ((fBody.fFocusModeMask & 1) == 0)
                fBody.fFocusModeMask = 0x7u | (mode < 32 ? 1u << mode : 0u);
            fBodyStatus.SetFocusMode(int32_t(mode));
        }
    }
    if (pending[kPendLightmeterRange]) {
        const uint16_t range = page.GetBodyValue();
        // Without the presence bit the range is ignored; with it, the word is passed on whole, the
        // bit included.
        if (range & kLightmeterRangePresent)
            fBodyStatus.SetLightmeterModeRange(range);
    }
    if (pending[kPendMirror]) {
        const uint16_t mirror = page.GetMirrorPosition();
        if (mirror != kUnset8)
            fBodyStatus.SetMirroPosition(mirror);
    }
    if (pending[kPendStep]) {
        const uint16_t step = page.GetCameraStep();
        if (step != 0)
            fBodyStatus.SetStep(step);
    }
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    // Flags are cleared even where a value was rejected above, so an unset value is not tried
    // again until the body reports a new event. White balance keeps its flag, because this method
    // does not read that setting.
    for (int32_t flag = 0; flag < kPendCount; ++flag)
        if (flag != kPendWhiteBalance)
            fPendingBody[flag] = 0;
    fBodySettingsChanged = 0;
}

void CQuellmarinHW::UpdateOstraCameraEvents(const CModePageCameraBody2& page)
{
    // The event word is used only with feature 0; otherwise it counts as empty.
    const uint32_t events = BodySupportsFeature(0) ? page.GetBodyEvents() : 0;
    if (IsDebugKeySet("SynchCamera"))
        gDebugManager->Log("UpdateOstraCameraEvents() 0x%08x", events);
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    // Bit n of the event word sets fPendingBody[n], so the kPend numbering must follow the body's
    // bit order. Flags are only added here, letting events of several reads accumulate.
    for (int32_t flag = 0; flag < kPendCount; ++flag)
        if (events & (1u << flag))
            fPendingBody[flag] = 1;
    // A word of 0x10 raises the white balance flag but does not mark the settings as changed; 0x11
    // does both, through bit 0.
    if (events & kChangedEvents)
        fBodySettingsChanged = 1;
}

// ---- The body as a whole ----

// The camera controller takes the block as 16 words.
static_assert(sizeof(sBackBodySettings) == 16 * sizeof(uint32_t));

bool CQuellmarinHW::CopyCameraBodyStatus(void* status)
{
    if (!status || !fIdentified || !fBackInfo.fValid)
        return false;
    // Without remote polling the state flags are read first, and a failure there leaves the
    // caller's buffer untouched.
    if (!fRemotePolling) {
        uint32_t flags = 0;
        if (ReadCaptureStateFlags(&flags, 100) != 0)
            return false;
    }
    if (fBodyStatus.fBodyType == kBlackBoxBody)
        return false;
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    // The buffer must hold all 16 words. It is filled even when no body is present, so the return
    // value decides whether the content counts.
    std::memcpy(status, &fBody, sizeof(fBody));
    return fBodyPresent != 0;
}

void CQuellmarinHW::ReconnectCameraBody()
{
    Tether(GetTetherMode() & 7, false);
    // The type is saved because SetType overwrites it; the write then starts from kNoBody and is
    // given the old type back.
    const int32_t type = fBodyStatus.fBodyType;
    fBodyStatus.SetType(kNoBody);
    WriteCameraBodyType(type, true);
}

// ---- Small operations ----

bool CQuellmarinHW::SupportsBodyEvents()
{
    return fBodyStatus.fBodyType == kWritableBody && SupportsFeature(kFeatureBodyEvents);
}

bool CQuellmarinHW::HasBodyCapability()
{
    // Unlike the two option tests further down, this one does not rule out kNoBody.
    return fBodyStatus.fBodyType != kBlackBoxBody && (fBody.fLvCap & kLiveVideoBodyCapability) != 0;
}

bool CQuellmarinHW::EnableBodyEvents()
{
    if (!SupportsBodyEvents())
        return false;
    CModePageCameraBody2 page(false);
    if (ReadModePage(page, kModePageCameraBody) != 0)
        return false;
    // Events already in the page are recorded before it is written back with the event bit, so
    // they stay pending.
    UpdateOstraCameraEvents(page);
    page.SetCommandMask(CModePageCameraBody2::kMaskBodyEvents);
    return WriteModePage(page, kModePageCameraBody) == 0;
}

bool CQuellmarinHW::WriteBodyTimeout(int32_t value)
{
    // Zero is refused as a timeout.
    if (value == 0 || !HasBodyCapability())
        return false;
    CModePageCameraBody2 page(false);
    if (ReadModePage(page, kModePageCameraBody) == 0) {
        UpdateOstraCameraEvents(page);
        // The page counts in steps of 1/25 of the given value: 2 is written as 50. The product
        // must fit 16 bits, which makes 2621 the largest usable value.
        page.SetBodyTimeout(uint16_t(value * 25));
        page.SetCommandMask(CModePageCameraBody2::kMaskBodyTimeout);
        WriteModePage(page, kModePageCameraBody);
    }
    // True says that the value was accepted for this body; the status of the page transfer does
    // not enter into it.
    return true;
}

bool CQuellmarinHW::IsBodyOptionA()
{
    const int32_t type = fBodyStatus.fBodyType;
    return type != kNoBody && type != kBlackBoxBody && (fBody.fCCap & kCCapOptionA) != 0;
}

bool CQuellmarinHW::IsBodyOptionB()
{
    const int32_t type = fBodyStatus.fBodyType;
    return type != kNoBody && type != kBlackBoxBody && (fBody.fCCap & kCCapOptionB) != 0;
}

void CQuellmarinHW::SetBodyStepOffset(int32_t value)
{
    // Values below 3 give no offset, 5 gives 2, and 258 gives 255, the most the byte can hold.
    fStepOffset = value < 3 ? 0 : uint8_t(value - 3);
}

int32_t CQuellmarinHW::GetBodyRevision()
{
    // ReadDisplaySetup fills this field with the selected output of the capture page, not with a
    // value from the body page.
    return fCaptureRecord.fFurtherValue;
}

int32_t CQuellmarinHW::GetBodyVariant()
{
    return fBodyVariant;
}

bool CQuellmarinHW::HasBodyTable()
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    return fBodyTable != nullptr;
}

// ---- Reading the body ----

int32_t CQuellmarinHW::ReadCameraSettings()
{
    // fBodyPresent follows the outcome: 0 if the page or the body table is unavailable, 1 at the
    // end.
    CModePageCameraBody2 page(true);
    int32_t s = ReadModePage(page, kModePageCameraBody);
    if (s != 0) {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fBodyPresent = 0;
        return s;
    }
    // The table is loaded only while there is none. Its presence, not the load status, decides
    // whether to go on; a missing table with status 0 is returned as -1.
    if (!HasBodyTable())
        s = LoadBodyTable(page.GetBodyIdentification1(), page.GetBodyIdentification2());
    if (!HasBodyTable()) {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fBodyPresent = 0;
        return s != 0 ? s : -1;
    }
    fBodyVariant = FindBodyVariant(page.GetFamilyIndex());
    SetBodyTypeCode(FindBodyTypeCode(page.GetBodyIndex()));

    const int32_t type = fBodyStatus.fBodyType;
    if (type != kNoBody && type != kBlackBoxBody && !IsCalibrationMode()) {
        ReadLensCapabilities(page);
        if (!BodySupportsFeature(0)) {
            // Cleared first, so a value that is neither reported nor supplied by the controller
            // reads as 0/0, meaning unknown.
            fBody.fAperture = 0;
            fBody.fShutter = 0;
            // Moves capability bits 13 and 14 to mask bits 3 and 4. A body that reports only the
            // aperture has 0x2000, which gives 0x08; one that reports both gives 0x18.
            const uint32_t reportMask = (fBody.fCCap >> 10) & 0x18;
            if (fBody.fCCap & (kCCapReadAperture | kCCapReadShutter)) {
                page.SetCommandMask(reportMask);
                // The write asks for the report and the second read collects it. If either fails,
                // both values stay 0/0 and the method still succeeds.
                if (WriteModePage(page, kModePageCameraBody) == 0 && ReadModePage(page, kModePageCameraBody) == 0) {
                    if (fBody.fCCap & kCCapReadAperture)
                        fBody.fAperture = page.GetApertureReported();
                    if (fBody.fCCap & kCCapReadShutter)
                        fBody.fShutter = page.GetShutterReported();
                }
            } else if (fHostExposureOption && fCamera) {
                fBody.fAperture = fCamera->GetCameraAperture();
                fBody.fShutter = fCamera->GetCameraExposure();
            }
        }
        sLogText text;
        text.Add("ReadCameraSettings() Body=%d A=%d/%d S=%d/%d", type, fBody.fAperture >> 16,
                 Denominator(fBody.fAperture), fBody.fShutter >> 16, Denominator(fBody.fShutter));
        if (type == kWritableBody) {
            CModePageI2Crelay2 relay(false);
            if (ReadModePage(relay, kModePageRelay) == 0) {
                fBody.fBv = relay.GetBodyValue();
                // A relay answer of kNoBody keeps the house code known so far.
                if (relay.GetHouseCode() != kNoBody)
                    fBody.fHouseCode = relay.GetHouseCode();
            }
            text.Add(" Bv=0x%x House=%d", fBody.fBv, int32_t(fBody.fHouseCode));
        }
        if (IsDebugKeySet("SynchCamera"))
            gDebugManager->Log("%s", text.fText);
    }
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    fBodyPresent = 1;
    return 0;
}

int32_t CQuellmarinHW::ReadDisplaySetup()
{
    // Remembered here because the flag is cleared halfway through, while the later steps still
    // depend on it.
    const bool wasNotInitialised = fBackNotInitialised != 0;
    int32_t s = 0;
    // True means the body's changes were marked and taken over without error, so the full read can
    // be skipped.
    if (SynchronizeWithCamera(&s, kItemCamera))
        return s;
    s = ReadCameraSettings();
    const int32_t type = fBodyStatus.fBodyType;
    if (s != 0 || type == kNoBody)
        return s;

    CModePageCapture2 capture(false);
    s = ReadModePage(capture, kModePageCapture);
    if (s != 0)
        return s;
    if (fCamera)
        fCamera->SetISOValue(capture.GetIso(), "ReadDisplaySetup");
    fCaptureRecord.fBaseIso = capture.GetBaseIso();
    fCaptureRecord.fIsoFactor = capture.GetIsoFactor();
    fCaptureRecord.fFurtherValue = capture.GetSelectedOutput();
    if (fCamera)
        fCamera->SetCameraTypeValue(type, "ReadDisplaySetup");

    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        // A status event or first initialisation is passed on as a settings change in the poll
        // record before both causes are cleared.
        if (fStatusEvent || wasNotInitialised)
            fPollRecord.fSettingsChanged = 1;
    }
    if (wasNotInitialised && IsDebugKeySet("SynchCamera")) {
        gDebugManager->Log("ReadDisplaySetup() back initialized Iso=%d[%d .. %d]", int32_t(capture.GetIso()),
                           int32_t(fCaptureRecord.fBaseIso), int32_t(fCaptureRecord.fBaseIso) * fCaptureRecord.fIsoFactor);
        LogCapabilities("Capabilities");
    }
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        // Cleared only after both reads succeeded. The earlier returns leave the flags set, so the
        // next call cannot take the short path and reads everything again.
        fStatusEvent = 0;
        fBackNotInitialised = 0;
    }

    // Who sets aperture and shutter: the host when its option is on and the body takes them.
    const uint32_t cCap = fBody.fCCap;
    bool hostAperture = fHostExposureOption && (cCap & kCCapHostAperture);
    bool hostShutter = fHostExposureOption && (cCap & kCCapHostShutter);
    // True if the body cannot report its aperture or reported none.
    const bool open = (cCap & kCCapReadAperture) == 0 || Denominator(fBody.fAperture) == 0;
    bool push = false;
    if ((cCap & kCCapReadShutter) == 0 && (cCap & kCCapShutterFollowsBack) != 0) {
        if (open && wasNotInitialised && fCamera)
            fBody.fAperture = fCamera->GetCameraAperture();
        if (wasNotInitialised)
            SetBackExposure(capture.GetExposureTime());
        // The back's exposure is in milliseconds and the rational in seconds: 500 becomes 0.5
        // before conversion.
        fBody.fShutter = BodyCodes::RationalFromValue(fCaptureRecord.fBackExposure / 1000.0);
        push = true;
    } else if ((cCap & kCCapReadShutter) != 0 && !open && Denominator(fBody.fShutter) != 0) {
        push = true;
    } else if (wasNotInitialised && fCamera) {
        // Neither side has usable values yet, so the controller's are adopted. They need no push
        // back, and control now depends on the body's capabilities alone, even with the host
        // option off.
        fBody.fAperture = fCamera->GetCameraAperture();
        fBody.fShutter = fCamera->GetCameraExposure();
        hostAperture = (cCap & kCCapHostAperture) != 0;
        hostShutter = (cCap & kCCapHostShutter) != 0;
    }
    if (push && fCamera) {
        // A value the host controls is not overwritten by the body's, except on first
        // initialisation, when the controller needs a starting value.
        if (!hostAperture || wasNotInitialised)
            fCamera->SetCameraApertureValue(fBody.fAperture, "ReadDisplaySetup");
        if (!hostShutter || wasNotInitialised)
            fCamera->SetCameraShutterValue(fBody.fShutter, "ReadDisplaySetup");
    }

    if (hostAperture || hostShutter)
        ReadBodySettings(true, false);
    // Special and unknown shutters have no denominator and leave the back's exposure as it is.
    if (Denominator(fBody.fShutter) != 0)
        SetBackExposure(ShutterMilliseconds(fBody.fShutter));
    if (wasNotInitialised) {
        int32_t all = 0;
        // Comes last, once the back counts as initialised, and fetches all body settings one time;
        // its status does not affect the result.
        SynchronizeWithCamera(&all, kItemAll);
    }
    return 0;
}

int32_t CQuellmarinHW::ReadBodySettings(bool force, bool /*second*/)
{
    uint32_t flags = 0;
    const int32_t poll = ReadCaptureStateFlags(&flags, 100);
    // Unless forced, an uninitialised back ends the call with status 0 and no body access.
    if (poll != 0 || (!force && fBackNotInitialised))
        return poll;

    CModePageCameraBody2 page(true);
    uint8_t present = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        // Presence is withdrawn while the page is read and the old value kept for the paths that
        // restore it. A missing table leaves it at 0.
        present = fBodyPresent;
        fBodyPresent = 0;
    }
    int32_t s = ReadModePage(page, kModePageCameraBody);
    if (s != 0) {
        // A body that does not answer leaves the records as they were.
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fBodyPresent = present;
        return s;
    }
    if (!HasBodyTable()) {
        s = LoadBodyTable(page.GetBodyIdentification1(), page.GetBodyIdentification2());
        if (!HasBodyTable())
            return s != 0 ? s : -1;
    }
    fBodyVariant = FindBodyVariant(page.GetFamilyIndex());
    if (IsCalibrationMode())
        fBodyStatus.SetType(kBlackBoxBody);

    const int32_t type = fBodyStatus.fBodyType;
    // If the back already has this body selected and its capabilities are known, only the presence
    // is restored. With kNoBody and no such match, neither branch runs and presence stays 0.
    if (type == FindBodyTypeCode(page.GetBodyIndex()) && fBody.fCCap != 0) {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fBodyPresent = present;
    } else if (type != kNoBody) {
        // Select the body on the back.
        const int32_t index = FindBodyRecord(type);
        if (index >= 0)
            page.SetBodyIndex(uint16_t(index));
        page.SetCommandMask(CModePageCameraBody2::kMaskBodyIndex);
        s = WriteModePage(page, kModePageCameraBody);
        {
            std::lock_guard<std::recursive_mutex> guard(fStateMutex);
            fBodyPresent = 1;
        }
        // A black-box body is only selected; it is asked for no values or ranges.
        if (type == kBlackBoxBody)
            return s;
        // The reports must be requested and the page read again before ReadLensCapabilities gets
        // it.
        page.SetCommandMask(CModePageCameraBody2::kMaskReportAperture | CModePageCameraBody2::kMaskReportShutter |
                            CModePageCameraBody2::kMaskReportRanges);
        s = WriteModePage(page, kModePageCameraBody);
        if (s == 0)
            s = ReadModePage(page, kModePageCameraBody);
        if (s != 0)
            return s;
        ReadLensCapabilities(page);
    }

    if (type != kNoBody && type != kBlackBoxBody) {
        // Values are brought into range before a request is built from them, so the stored and the
        // sent value agree.
        fBody.fAperture = MedianRational(fBody.fApertureRange[0], fBody.fAperture, fBody.fApertureRange[1]);
        // The body's special values (1/0, 3/0) are settings of their own, not times to clamp.
        if (!IsSpecialShutter(fBody.fShutter))
            fBody.fShutter = MedianRational(fBody.fShutterRange[0], fBody.fShutter, fBody.fShutterRange[1]);
        // With neither live video nor the host option, the request fields are filled with 0
        // instead of the stored values.
        const bool send = fLiveVideoRunning || fHostExposureOption;
        const uint32_t aperture = send ? fBody.fAperture : 0;
        const uint32_t shutter = send ? fBody.fShutter : 0;
        uint32_t mask = 0;
        // A body with feature 0 gets only an aperture request, and only during live video; its
        // shutter goes through SynchronizeItem. Other bodies get each value they accept from the
        // host.
        if (BodySupportsFeature(0)) {
            if (fLiveVideoRunning && (fBody.fCCap & kCCapHostAperture)) {
                page.SetApertureRequested(aperture);
                mask = CModePageCameraBody2::kMaskApertureRequested;
            }
        } else {
            if (fBody.fCCap & kCCapHostAperture) {
                page.SetApertureRequested(aperture);
                mask |= CModePageCameraBody2::kMaskApertureRequested;
            }
            if (fBody.fCCap & kCCapHostShutter) {
                page.SetShutterRequested(shutter);
                mask |= CModePageCameraBody2::kMaskShutterRequested;
            }
        }
        if (mask != 0) {
            page.SetCommandMask(mask);
            s = WriteModePage(page, kModePageCameraBody);
            if (s != 0)
                return s;
        }
    }
    return poll;
}

void CQuellmarinHW::LogCapabilities(const char* prefix)
{
    // Splits the packed rationals into signed integers, as the %d conversions require. The debug
    // key is not tested here, so the caller does that first.
    const auto numerator = [](uint32_t r) { return int32_t(r >> 16); };
    const auto denominator = [](uint32_t r) { return int32_t(r & 0xFFFF); };
    gDebugManager->Log("%s cCap=0x%x lvCap=0x%x mCap=0x%x A[%d/%d .. %d/%d] S[%d/%d .. %d/%d] F[%d/%d .. %d/%d]",
                       prefix, fBody.fCCap, fBody.fLvCap, fBody.fMCap, numerator(fBody.fApertureRange[0]),
                       denominator(fBody.fApertureRange[0]), numerator(fBody.fApertureRange[1]),
                       denominator(fBody.fApertureRange[1]), numerator(fBody.fShutterRange[0]),
                       denominator(fBody.fShutterRange[0]), numerator(fBody.fShutterRange[1]),
                       denominator(fBody.fShutterRange[1]), numerator(fBody.fFocalRange[0]),
                       denominator(fBody.fFocalRange[0]), numerator(fBody.fFocalRange[1]),
                       denominator(fBody.fFocalRange[1]));
}
