/*
 * Builds the process-wide services and then the engine's object graph, and takes the graph down
 * again. The foundation fills globals that the later steps use; the presets can be loaded alone,
 * or the engine can be built, which replaces the global setup handler and default setting with its
 * own. The engine's parts hold plain pointers to one another, so the order in which they are made,
 * linked, unlinked and deleted matters. A start that finds no task manager goes through the same
 * teardown before it throws.
 */
#include "UApplicationStart.h"

#include "UCameraImage.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlowMacNG.h"
#include "UColorSyncManagerNG.h"
#include "UCorrectChromaticAberration.h"
#include "UCustomWhiteSelection.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageSetting.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "UTaskManager.h"
#include "UThumbnailHandlerMacNG.h"
#include "UDebugManager.h"
#include "UMessageFactoryMacNG.h"
#include "UPreferencesMacNG.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

void StartFoundation()
{
    CreateStreamFactory();
    CreateMessageFactory();
    StartApplicationLog(kApplicationLogName);
    std::string lowQuality = kAllowLowQualityKey;   // this application always runs with it set
    if (gDebugManager)
        gDebugManager->SetKey(lowQuality, false, 1);
    CreatePreferences();
    // The process's holder of the seam crops of stitched captures, gone with the process.
    static const bool holderMade = [] {
        // This runs on the first call only, as the initialiser of a local static, so a repeated
        // start makes no second holder and registers no second exit handler.
        CreateCwSmlHolder();
        std::atexit(DeleteCwSmlHolder);
        return true;
    }();
    (void)holderMade;
}

void StartPresets()
{
    // A handler that is already there is kept, and only its items are loaded again. One made here
    // has no capture flow.
    if (!gSetupHandler)
        gSetupHandler = new CSetupHandler(nullptr);
    gSetupHandler->LoadItems(false);
}

CHistoryEntry* gDefaultSetting = nullptr;

sEngine StartEngine(CFlowFrontEnd* controller, CProgressDelegate* progressDelegate, tTaskFinishedProc finished,
                    void* finishedRefCon, tPreviewTargetProc preview, void* previewData)
{
    sEngine engine;
    engine.fImageData = new CImageDataMacNG();
    engine.fImageData->CreatePreviewBuffer();
    engine.fCamera = new CCameraMac(engine.fImageData, nullptr, engine.fImageData->GetProgress());
    engine.fColorManager = new CColorSyncManagerNG();
    engine.fImageData->SetColorManager(engine.fColorManager, false);
    engine.fCamera->SetColorManager(engine.fColorManager);
    // The colour manager through which settings name their profiles.
    if (!gColorManager)
        gColorManager = engine.fColorManager;
    engine.fBrowser = new CThumbnailHandlerMacNG();
    engine.fCameraProxy = new CCameraProxyDirect(engine.fCamera, nullptr, engine.fImageData->GetProgress(), 0);
    engine.fCaptureFlow = new CCaptureFlowMacNG(nullptr, controller, nullptr, nullptr, progressDelegate,
                                                engine.fImageData, nullptr, engine.fCameraProxy, engine.fBrowser,
                                                preview, previewData);
    // The flow sets up its task manager while it is constructed, so the manager can be asked for
    // at once.
    CTaskManager* tasks = engine.fCaptureFlow->GetTaskManager();
    if (!tasks) {
        // The struct is only partly wired here, which StopEngine allows for; it also deletes a
        // setup handler that StartPresets made earlier.
        StopEngine(engine);
        throw std::runtime_error("the capture flow has no task manager");
    }
    engine.fCamera->SetTaskManager(tasks);
    if (CCameraImage* image = engine.fCameraProxy->GetCameraImage())
        image->SetTaskManager(tasks);
    tasks->SetFinishedCallback(finished, finishedRefCon);
    engine.fBrowser->SetCaptureFlow(engine.fCaptureFlow);
    engine.fBrowser->SetCameraProxy(engine.fCameraProxy);
    // The flow has bound itself to the image data and to nothing else.

    // The setup handler of the flow, and the setting new captures start from.
    delete gSetupHandler;
    // The handler StartPresets may have made knows no flow, so it is replaced and not reused.
    // Pointers taken from the old one are dead after this.
    gSetupHandler = new CSetupHandler(engine.fCaptureFlow);
    gSetupHandler->LoadItems(false);
    delete gDefaultSetting;
    gDefaultSetting = new CHistoryEntry();
    // The entry is filled in place, and must be before its correction and description are handed
    // to the image data below.
    gSetupHandler->GetSetting(gSetupHandler->GetCurrentSettingId(), *gDefaultSetting);
    engine.fImageData->SetImageCorrection(gDefaultSetting->GetImageCorrection());
    engine.fImageData->SetImageDescription(gDefaultSetting->GetImageDescription());
    engine.fImageData->SetInputProfile(nullptr);
    // The correction is the one the default setting holds, so these two values change what new
    // captures start from as well.
    if (CImageCorrection* correction = engine.fImageData->GetImageCorrection()) {
        correction->SetColorNoiseRadius(4);
        correction->SetNoiseFilterBias(-10);
    }
    return engine;
}

void StopEngine(sEngine& engine)
{
    FreeLensCorrectionCache();
    FreeLensMapCache();
    FreeIllumCache();
    // The camera lets go of the task manager before the flow takes it down.
    if (engine.fCamera)
        engine.fCamera->SetTaskManager(nullptr);
    if (engine.fCaptureFlow) {
        // With the callback cleared, a job that ends during the shutdown no longer calls into the
        // front end.
        if (CTaskManager* tasks = engine.fCaptureFlow->GetTaskManager())
            tasks->SetFinishedCallback(nullptr, nullptr);
        // Its task manager goes with it, and with that every server, before what they use.
        delete engine.fCaptureFlow;
    }
    // The flow is already gone, so the browser model must drop its pointer before its own
    // destructor runs.
    if (engine.fBrowser)
        engine.fBrowser->SetCaptureFlow(nullptr);
    delete engine.fBrowser;
    if (engine.fImageData) {
        // The correction and description belong to the default setting, so the image data gives
        // them up before either object is deleted.
        engine.fImageData->SetImageCorrection(nullptr);
        engine.fImageData->SetImageDescription(nullptr);
    }
    delete engine.fImageData;
    delete gSetupHandler;
    gSetupHandler = nullptr;
    delete gDefaultSetting;
    gDefaultSetting = nullptr;
    delete engine.fCameraProxy;   // the camera image, then the camera
    // Another engine's colour manager may be the global one; only this engine's is cleared, before
    // it is deleted.
    if (gColorManager == engine.fColorManager)
        gColorManager = nullptr;
    delete engine.fColorManager;
    // The struct is left with null pointers, so nothing in it refers to deleted objects.
    engine = sEngine{};
}
