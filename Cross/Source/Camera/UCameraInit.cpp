// The initialisation of the controller and the back: the back firmware check, the clock, the
// sensor geometry and the capture settings, with the traces that say how far it came.
#include "UCamera.h"

#include "UBackFirmware.h"
#include "UCameraHW.h"
#include "UCaptureFetcher.h"
#include "UCaptureHeader.h"
#include "UDebugManager.h"
#include "UProgress.h"

#include <cstdio>
#include <string>

namespace {

// Bits of the capture status set here.
constexpr uint16_t kControllerInitialised = 0x01;
constexpr uint16_t kFirstControllerInit = 0x80;
constexpr int32_t kTetherTextSize = 40;

}  // namespace

// Works in two stages over separate calls: while the controller bit is clear a call runs InitCtrl,
// and a later call with the bit set handles the back. Once kBackInitialised is set the hardware
// part is skipped and just the body, delay and gains are applied. The result is 0 whatever
// happens, so how far it came has to be read from fCaptureStatus.
int32_t CCamera::InitCamera(CProgress* progress, const CCaptureSettings* settings)
{
    const auto seconds = [this] { return double(GetMilliseconds() - fStartTime) / 1000.0; };
    if ((fCaptureStatus & kBackInitialised) == 0) {
        fBusy = true;
        if (fHW && fHW->IsOpen()) {
            bool succeeded = false;
            char text[64];
            const bool normalMode = fHW->GetConnectionMode(false) == 1;
            if ((fCaptureStatus & kControllerInitialised) == 0) {
                bool restart = false, failed = false;
                const bool ok = InitCtrl(progress, restart, failed, false);
                // InitCtrl also returns true in connection modes where it does nothing, so success
                // alone is not enough: outside mode 1 the bit stays clear and the next call runs
                // the controller stage again.
                if (normalMode && ok) {
                    fCaptureStatus |= kControllerInitialised;
                    SynchronizeClock(0);
                    fSensorVariant = fHW->GetSensorVariant();
                    SetupSensorGeometry(fHW->GetSensorType(), fSensorVariant);
                    // PollEvent keeps this bit when it resets the status for another back, so a
                    // change of back does not run this branch again.
                    if ((fCaptureStatus & kFirstControllerInit) == 0) {
                        if (restart && progress)
                            progress->Stop();
                        fCaptureStatus |= kFirstControllerInit;
                    }
                }
                std::snprintf(text, sizeof text, " InitCtrl(%.3f)", seconds());
                AppendInitDebug(text);
                // A requested restart counts as not succeeded even though the download worked,
                // which stops the progress below.
                succeeded = ok && !restart;
            } else {
                if (fCaptureFetcher)
                    fCaptureFetcher->SetReadErrorId(-1);
                fLastPreviewId = -1;
                fSensorVariant = fHW->GetSensorVariant();
                if (normalMode) {
                    if (fHW->GetSensorType() != fSensorType)
                        SetupSensorGeometry(fHW->GetSensorType(), fSensorVariant);
                    fCaptureStatus |= kBackInitialised;
                    fBackInitialised = true;
                }
                std::snprintf(text, sizeof text, " InitBack(%.3f %d %c)", seconds(), fBackSerial,
                              fBackInitialised ? 'T' : 'F');
                AppendInitDebug(text);
                succeeded = true;
            }
            std::snprintf(text, sizeof text, " Init?(%.3f)", seconds());
            AppendInitDebug(text);
            if (!succeeded && progress)
                progress->Stop();
        }
        fBusy = false;
    }

    double gains[3] = {1.0, 1.0, 1.0};
    if (settings) {
        // Numerator in the high half, denominator in the low half: 1/125 becomes 0x0001007D. The
        // 16-bit casts keep a negative field from spreading its sign bits into the other half.
        const uint32_t shutter = uint32_t(uint16_t(settings->fExposureNumerator)) << 16 |
                                 uint16_t(settings->fExposureDenominator);
        SetCameraBody(settings->fCameraModel, uint32_t(settings->fFNumberPacked), shutter, settings->fISO);
        for (int i = 0; i < 3; ++i)
            gains[i] = settings->fNeutralGains[i];
    }
    if (fBodyType != fDelayBodyType)
        SetCameraDelayValue(fHW ? ReadCameraDelay(fBodyType) : 0, "InitCamera");
    SetCameraDelay(fDelay);
    // Without settings this puts the gains back to 1, also when an earlier call had set others.
    for (int i = 0; i < 3; ++i)
        fCameraRGBGain[i] = gains[i];

    if (fHW) {
        char tether[kTetherTextSize] = {};
        if (fHW->GetLastTetherText(tether, kTetherTextSize) != 0) {
            // Ends the text even if the call filled all 40 characters.
            tether[kTetherTextSize - 1] = 0;
            LogInitState("InitCamera", 0, tether);
        }
    }
    return 0;
}

// Sends the back firmware if the check asks for it. A missing device or a mode other than 1 and 2
// counts as success with nothing done. The restart flag is written by the download alone, so the
// caller has to set it beforehand.
bool CCamera::InitCtrl(CProgress* progress, bool& restart, bool& failed, bool skipCheck)
{
    failed = false;
    const int32_t mode = fHW ? fHW->GetConnectionMode(false) : 0;
    if (mode != 1 && mode != 2)
        return true;
    const bool wasBusy = fBusy;
    fBusy = true;
    bool result = true;
    if (!fHW->IsCalibrationMode() && !fHW->NoFirmwareUpdate()) {
        const std::vector<uint8_t>* image = GetFirmwareComponent(kBackFirmwareComponent);
        // Without an image there is nothing to check or send.
        bool download = image && !image->empty();
        const uint8_t* data = download ? image->data() : nullptr;
        const int32_t length = download ? int32_t(image->size()) : 0;
        bool restartFlag = true;
        // With skipCheck the image is sent without asking, and restartFlag keeps its initial true.
        if (download && !skipCheck)
            download = CheckConfirmCIM(this, data, length, &restartFlag);
        if (download) {
            bool started = false;
            // A failed download is a failure of the step: the controller stays uninitialised.
            result = DownloadBackFirmware(progress, &started, &restart, restartFlag, data, length) == 0;
        }
    }
    // InitCamera calls this with fBusy already set and still has work to do, so the former value
    // is restored instead of false.
    fBusy = wasBusy;
    return result;
}

// Writes the text gathered by AppendInitDebug and empties it, so each piece is logged once. The
// value labelled captureStatus is the result argument; the one labelled initLevel is
// fCaptureStatus.
void CCamera::LogInitState(const char* name, int32_t result, const char* info)
{
    const uint32_t now = GetMilliseconds();
    DebugLog("CCamera::%s() %.3f captureStatus=%d initLevel=0x%x", name ? name : "", double(now - fStartTime) / 1000.0,
             result, unsigned(fCaptureStatus));
    DebugLog("  Init %s", fInitDebug.c_str());
    fInitDebug.clear();
    DebugLog("  Info %s", info ? info : "");
    std::string events = "  Events";
    // fEventCount keeps growing while the ring holds eight entries. With a count of 11 this lists
    // events 3 to 10, found at indices 3 to 7 and then 0 to 2.
    const int32_t first = fEventCount > 8 ? fEventCount - 8 : 0;
    for (int32_t i = first; i < fEventCount; ++i) {
        char text[48];
        std::snprintf(text, sizeof text, " %d(%.3f %d)", i, double(fEvents[i & 7].fTime - fStartTime) / 1000.0,
                      fEvents[i & 7].fEvent);
        events += text;
    }
    DebugLog("%s", events.c_str());
}
