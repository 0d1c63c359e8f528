#pragma once
// The captures of a tethered session: what a back takes (its exposures released on the camera,
// the captures its card holds), the main loop's part in taking over what the camera has ready,
// and the checks of what was written against what the simulated back generated.
#include "UTetherScript.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CCaptureFetcher;
class CSimBack;
struct sCaptureSettingsBlock;
struct sEngine;
struct sSimBackConfig;

// The capture flow's preview target of the session, as a front end that takes captures gives
// it: it keeps what the camera's raw buffer hands it, each finished preview of a capture and
// each capture whose preview will not come, until the session takes them.
class CTetherPreviews {
public:
    struct sReceived {
        int32_t fImageId = 0;
        int32_t fWidth = 0;        // the preview's size, 0 x 0 for a preview that will not come
        int32_t fHeight = 0;
        int32_t fRawWidth = 0;     // the raw area it covers
        int32_t fRawHeight = 0;
        int32_t fKind = 0;         // the preview's kind, or why it will not come
        bool fPixels = false;
    };
    // The receiver handed to the flow, with the object as its data.
    static void Receive(int32_t width, int32_t height, int32_t rawWidth, int32_t rawHeight, const uint16_t* pixels,
                        void* data, double rotation, const sCaptureSettingsBlock* header, int32_t kind);
    std::vector<sReceived> Take();

private:
    std::mutex fMutex;   // the camera may insert previews on an engine thread
    std::vector<sReceived> fReceived;
};

class CTetherCaptures {
public:
    // The captures go to `folder`; `scratch` takes the checks' own files (made and emptied as
    // needed, removed at the end); `say` prints a line of the session's transcript.
    CTetherCaptures(sEngine& engine, CTetherPreviews& previews, std::string folder, std::string scratch,
                    std::function<void(const std::string&)> say);
    ~CTetherCaptures();
    CTetherCaptures(const CTetherCaptures&) = delete;
    CTetherCaptures& operator=(const CTetherCaptures&) = delete;

    // The configuration of a back that takes captures of these settings.
    static void ApplySettings(const sTetherCaptureSettings& settings, sSimBackConfig& config);
    // The back made from that configuration (it must outlive this object): its pictures, its
    // slots and the calibration block of its captures' size when it serves one.
    void BackMade(const std::string& name, CSimBack& back, const sTetherCaptureSettings& settings, bool calibration);

    // After each poll of the main loop, before the clock moves on: a fetch the poll started runs
    // to its end, and a capture the camera reports ready (event 1) is taken over as the front end
    // takes it (the flow's capture, or in the KVW mode the fetcher's files handed over). False
    // with the reason when something did not end.
    bool AfterPoll(int32_t event, std::string& why);
    // Waits (in real time, without moving the clock) while a fetch run of the fetcher goes on;
    // false with the reason when it did not end.
    bool FetchEnded(CCaptureFetcher& fetcher, std::string& why);

    // While a host capture waits on the back, the events pumped keep the driver's image table
    // (the back's slots), as the engine's own capture tests have their progress do.
    void KeepImageTable();

    // Switches the remote mode as the front end would, its loop answering meanwhile; gives up
    // waiting for the back after `cancelAfter` seconds of the clock (0: waits as long as the
    // camera does).
    bool SetRemoteMode(bool kvw, double cancelAfter, std::string& why);
    // `count` exposures released on the simulated camera of the back; with `cut` above 0 the
    // back's cable is pulled once the first of them has sent that many bytes of its data.
    bool Release(const std::string& name, int32_t count, uint32_t cut, std::string& why);
    // A capture of `type` (0 single, 1 four-shot, 2 sixteen-shot) taken host-side on the back, as
    // the front end takes it: through the capture flow.
    bool Capture(const std::string& name, int32_t type, std::string& said, std::string& why);
    // From the back's next series on, its exposures with the faults set (none: none).
    bool SetShotFault(const std::string& name, const sTetherShotFault& fault, std::string& why);
    // The back's storage image into the capture folder through the camera proxy.
    bool Transfer(const std::string& name, int32_t index, std::string& said, std::string& why);

    // The value of a capture key; `known` false when the key is none of them.
    bool Value(const std::string& key, std::string& value, std::string& why, bool& known);

private:
    struct sBack;
    struct sPreviewCheck;
    struct sFile;
    // The capture the camera has ready, taken over as the front end takes it.
    bool TakeOver(std::string& why);
    void Arrived(const std::string& path, bool kvw);
    // Writes waiting in the capture manager finished.
    void WaitForWrites();
    void Check(sFile& file);
    std::string Compare(const std::string& name);
    std::string ComparePreviews(const std::string& name);
    // The previews the flow's preview target received since the last call, each printed.
    void TakeHardwarePreviews();
    // The captures the camera's fetcher left on the back since the last call, each printed.
    void TakeLeftOnBack();
    std::string CompareSeries(const std::string& name);

    sEngine& fEngine;
    CTetherPreviews& fHardwarePreviews;
    std::vector<CTetherPreviews::sReceived> fUnchecked;   // taken since the last hw-previews check
    std::vector<std::string> fLeftOnBack;                 // told since the last left-on-back check
    std::string fFolder;
    std::string fScratch;
    std::function<void(const std::string&)> fSay;
    std::map<std::string, std::unique_ptr<sBack>> fBacks;
    std::vector<sFile> fFiles;   // every file the session wrote, in order
    int32_t fLastResult = 0;
    int32_t fLastStatus = 0;     // the camera's capture status after the last host capture
    int32_t fPreviewsShown = 0;
    bool fKvw = false;
    bool fHostCapture = false;   // while a host capture runs
};
