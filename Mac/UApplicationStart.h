#pragma once
#include "UCameraProxy.h"
#include "UTask.h"

// The runtime foundation's share of the application's start, in the order the rest relies on:
// the stream factory (which names the application's folders), the message catalogue (which may
// ask "Load Debug Keys?" before its texts are read), the application log, the debug key
// "AllowLowQuality" with value 1, the preferences with the camera preferences, and the holder of
// the seam crops of stitched captures (made once, deleted when the process exits). The
// user-interface service must be installed first; the objects live until the process ends.
constexpr const char* kApplicationLogName = "Zevrin Razar.log";
constexpr const char* kAllowLowQualityKey = "AllowLowQuality";

// Throws std::runtime_error when the user's folders cannot be had.
void StartFoundation();

// The application's whole-settings presets for the tools, which run without a capture flow: makes
// the global list (once) and loads it, so that the default preset can be had at once.
void StartPresets();

class CCameraMac;
class CCameraProxyDirect;
class CCaptureFlowMacNG;
class CColorSyncManagerNG;
class CFlowFrontEnd;
class CHistoryEntry;
class CImageDataMacNG;
class CProgressDelegate;
class CThumbnailHandlerMacNG;

// The setting every new capture starts from: the setup handler's current setting when the engine
// started (with the image data's noise settings, which share its correction).
extern CHistoryEntry* gDefaultSetting;

// The engine's core objects, as the start makes them.
struct sEngine {
    CImageDataMacNG* fImageData = nullptr;         // with its preview buffer
    CCameraMac* fCamera = nullptr;                 // owned by the proxy
    CColorSyncManagerNG* fColorManager = nullptr;
    CThumbnailHandlerMacNG* fBrowser = nullptr;
    CCameraProxyDirect* fCameraProxy = nullptr;
    CCaptureFlowMacNG* fCaptureFlow = nullptr;     // its task manager runs every job server
};

// The engine's start after the foundation's, in the order the application and the tools share:
// the image data with its preview buffer, the camera without a device, the colour manager, the
// browser model, the direct camera proxy, the capture flow (with the front end's controller and
// progress delegate, either may be null), the task manager handed to the camera (which starts
// its raw-correction worker) with `finished` as its job-finished callback, the browser model
// bound to the flow, the global setup handler with its items, the global default setting, which
// becomes the image data's current correction and description with the input profile checked,
// and last the image data's colour-noise radius 4 and noise-filter bias -10.
// The application gives the flow no preview target; a front end that takes captures from a back
// gives it `preview` and its data, which receive the camera's previews of each capture.
// The application keeps the objects until the process ends; a tool may end them with StopEngine.
// Throws std::runtime_error when the flow has no task manager.
sEngine StartEngine(CFlowFrontEnd* controller, CProgressDelegate* progressDelegate, tTaskFinishedProc finished,
                    void* finishedRefCon, tPreviewTargetProc preview = nullptr, void* previewData = nullptr);

// Ends what StartEngine made, in reverse order: the flow (and with its task manager every
// server) before what the servers use; the lens caches freed. Empties `engine`.
void StopEngine(sEngine& engine);
