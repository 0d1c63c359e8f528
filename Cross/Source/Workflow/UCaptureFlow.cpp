/*
 * Runs a capture session around a task manager: it builds the settings, caches and servers, polls
 * for finished work and camera events, and turns requests into jobs. Construct sets up either kind
 * of flow. Once a task manager is present, StartServers adds the servers, and SubmitJob is the way
 * in for imports, saves, thumbnail and folder reads, handing each context over to the manager.
 * Poll delivers the results on a timer and fills the browser when no job is active. The fast
 * preview export works apart from the jobs: it reads the stored preview, turns and crops it, and
 * writes a TIFF that replaces the destination only on commit.
 */
#include "UCaptureFlow.h"

#include "UAnalyzeTool.h"
#include "UCameraPixelCorrection.h"
#include "UCameraProxy.h"
#include "UCaptureSequencer.h"
#include "UClarify.h"
#include "UColorManager.h"
#include "UCorrectChromaticAberration.h"
#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "ULensCorrectionBase.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "UMessageFactory.h"
#include "UMetaCollection.h"
#include "UMutex.h"
#include "UPreferences.h"
#include "UProcessedTileController.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "URotateImage.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UTaskServerImageFileReader.h"
#include "UTaskServerImport.h"
#include "UTaskServerProcessBuffer.h"
#include "UTaskServerProcessCrop.h"
#include "UTaskServerProcessSixShot.h"
#include "UThumbnailHandler.h"
#include "UTiffTags.h"
#include "UTokenNameHandler.h"
#include "UXMLLut.h"
#include "UXMPData.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <cmath>
#include <string>
#include <vector>

namespace {

// A stored preview larger than this is refused before anything is allocated: it cannot come
// from any back, so the file is damaged or hostile.
constexpr uint64_t kMaxFastPreviewBytes = uint64_t(1) << 30;
// The TIFF field type UNDEFINED, meaning raw bytes; the ICC profile tag is written with it.
constexpr uint16_t kTypeUndefined = 7;
// Below this turn (degrees) the preview is written as stored.
constexpr double kNoRotation = 0.01;

}   // namespace

// The image data is not owned but is used again in the destructor, so it must outlive the flow.
CCaptureFlow::CCaptureFlow(CImageData* imageData, CDeviceManager* deviceManager, CCameraProxy* cameraProxy,
                           CThumbnailHandler* browser, tFlowPreviewProc previewCallback, void* previewCallbackData,
                           tFlowStatusProc statusCallback, void* statusCallbackData)
    : fDeviceManager(deviceManager), fPreviewCallback(previewCallback), fPreviewCallbackData(previewCallbackData),
      fStatusCallback(statusCallback), fStatusCallbackData(statusCallbackData)
{
    Construct(imageData, cameraProxy, browser);
    // The engine below asks the flow about its current file through these two.
    if (fImageData)
        fImageData->fCaptureFlow = this;
    // The first flow to register stays the setup handler's flow; a later one does not displace it,
    // and the destructor clears the entry only when it is its own.
    if (gSetupHandler && !gSetupHandler->GetCaptureFlow())
        gSetupHandler->SetCaptureFlow(this);
}

// A flow for work without a camera. fOwnsTaskManager is not set here, unlike in
// SetOwnedTaskManager, and the flow registers itself neither with the image data nor with the
// setup handler.
CCaptureFlow::CCaptureFlow(CTaskManager* taskManager, CImageData* imageData, CThumbnailHandler* browser)
{
    Construct(imageData, nullptr, browser);
    fTaskManager = taskManager;
}

// The steps of the construction, in their order. A flow without a proxy is sound: it has no
// camera image and no pixel correction.
void CCaptureFlow::Construct(CImageData* imageData, CCameraProxy* cameraProxy, CThumbnailHandler* browser)
{
    // The proxy must be stored before UpdatePreviewSize runs, because that method reads
    // fCameraProxy to choose between the camera's preview size and the fixed one.
    fCameraProxy = cameraProxy;
    fCameraImage = cameraProxy ? cameraProxy->GetCameraImage() : nullptr;
    fThumbnailHandler = browser;
    fProgress = imageData ? imageData->GetProgress() : nullptr;
    UpdatePreviewSize();
    fImageData = imageData;
    if (fCameraProxy) {
        // The correction starts disabled. The image data gets only a plain pointer to it, which
        // the destructor takes back before deleting the object.
        fPixelCorrection = std::make_unique<CCameraPixelCorrection>(4, 0);
        fPixelCorrection->SetEnabled(false);
        if (fImageData)
            fImageData->SetCameraPixelCorrection(fPixelCorrection.get());
    }
    fCameraHorizon = 360.0;
    fCaptureNameHandler = std::make_unique<CCaptureNameHandler>();
    fDummySetting = std::make_unique<CImageSetting>(new CImageCorrection, new CImageDescription);
    fDummySetting->SetUserName("Dummy setting!");
    // Copied from the dummy setting, so it must come after that one is made and named; from here
    // on the two are separate objects.
    fPreviewSetting = std::make_unique<CImageSetting>(*fDummySetting);
    fAnalyzeTool = std::make_unique<CAnalyzeTool>(this);
    fCaptureSequencer = std::make_unique<CCaptureSequencer>(this);
    // Decode gets null when there are no preferences. Whatever the reason, a sequence still
    // without a name afterwards is replaced by preset 0, so the sequencer starts with something to
    // run.
    fCaptureSequencer->Decode(gPreferences ? gPreferences->GetCaptureSequence() : nullptr);
    if (fCaptureSequencer->GetName().empty())
        fCaptureSequencer->LoadPreset(0);
}

// The task manager goes first: it stops every server, and the servers use the caches, records
// and settings deleted after it.
CCaptureFlow::~CCaptureFlow()
{
    SetDocumentNotifier(nullptr);
    fAnalyzeTool.reset();
    fCaptureSequencer.reset();      // cancels its delayed actions while the task manager lives
    // The image data still points to the pixel correction, so that pointer is cleared before the
    // object goes.
    if (fImageData && fPixelCorrection)
        fImageData->SetCameraPixelCorrection(nullptr);
    fPixelCorrection.reset();
    if (fOwnsTaskManager)
        delete fTaskManager;
    fTaskManager = nullptr;
    fCurrentSource.reset();
    fPreviewSource.reset();
    fCaptureSource.reset();
    fCaptureNameHandler.reset();
    fDefaultSetting.reset();
    fHistoryEntry.reset();
    fRawCache.reset();
    fPreviewCache.reset();
    fSpareCache.reset();
    fPreviewSetting.reset();
    fDummySetting.reset();
    fCurrentClarifyMap.reset();
    fPreviewClarifyMap.reset();
    fLensCorrection.reset();
    fTileController.reset();
    // These back pointers are cleared only while they name this flow; another flow that has
    // registered itself since keeps its entry.
    if (fImageData && fImageData->fCaptureFlow == this)
        fImageData->fCaptureFlow = nullptr;
    if (gSetupHandler && gSetupHandler->GetCaptureFlow() == this)
        gSetupHandler->SetCaptureFlow(nullptr);
}

// Takes ownership of the given manager and deletes the one owned before. Null leaves the flow with
// no manager, and then SubmitJob, Poll, CreateCaches and StartServers do no work.
void CCaptureFlow::SetOwnedTaskManager(CTaskManager* taskManager)
{
    if (fOwnsTaskManager)
        delete fTaskManager;
    fTaskManager = taskManager;
    fOwnsTaskManager = taskManager != nullptr;
}

// Every cache needs a lock from the task manager, so the manager must be set first; without it the
// cache pointers are left as they are.
void CCaptureFlow::CreateCaches()
{
    if (!fTaskManager)
        return;
    fRawCache = std::make_unique<CImageCacheTemplate<unsigned short>>("", fTaskManager->NewMutex(), 1, kRawCacheBytes);
    fPreviewCache =
        std::make_unique<CImageCacheTemplate<unsigned short>>("", fTaskManager->NewMutex(), 3, kPreviewCacheBytes);
    fSpareCache = std::make_unique<CImageCacheTemplate<unsigned short>>("", fTaskManager->NewMutex(), 3, kSpareCacheBytes);
}

// A zero from AddTask means the thread did not start; the server then still belongs to this method
// and is deleted. Otherwise it is the task manager's. The manager must not be null here, which
// StartServers checks before its first call.
void CCaptureFlow::AddServer(CTaskServer* server)
{
    if (fTaskManager->AddTask(server) == 0) {
        DebugMessage("CCaptureFlow::StartServers - the thread of %s did not start", server->GetName().c_str());
        delete server;
    }
}

void CCaptureFlow::StartServers()
{
    if (!fTaskManager)
        return;
    AddServer(new CTaskServerImageFileReader);
    // One processing set per processor, at least one; the count is read again after each set.
    int32_t index = 0;
    // The test stands at the end so that a processor count of zero still gets one set. With four
    // processors the loop adds twelve servers, indexes 0 to 3 going to the six-shot ones; the file
    // reader and the import server make fourteen.
    do {
        AddServer(new CTaskServerProcessCrop(this, nullptr));
        AddServer(new CTaskServerProcessBuffer(this));
        AddServer(new CTaskServerProcessSixShot(this, index));
        ++index;
    } while (index < fTaskManager->GetProcessorCount());
    AddServer(new CTaskServerImport(fThumbnailHandler));

    // The process-wide caches: the colour tables always get a new lock, the lens caches only
    // when they have none.
    CRawColorParams::Instance()->SetMutex(fTaskManager->NewMutex());
    for (bool (*install)(CXMutex*) : {&SetLensMapCacheMutexRGB, &SetLensMapCacheMutex, &SetIllumCacheMutex}) {
        // Each installer is offered a lock of its own. One that answers false has not taken it, so
        // the lock is deleted here and the cache goes on using the one it has.
        CXMutex* mutex = fTaskManager->NewMutex();
        if (!install(mutex))
            delete mutex;
    }
    fTileController = std::make_unique<CProcessedTileController>(this);
}

// The preference comes from a stored file: an index whose target is not a positive size (which
// would divide by zero) gives no reduction, and the arithmetic is 64-bit so a huge one cannot wrap.
int32_t CCaptureFlow::PreviewFactorFor(int32_t longSide, int32_t sizeIndex)
{
    // Each index step moves the target by 250 pixels, starting from 750 at index 0. Index -3 gives
    // a target of 0 and so leaves through the test below with factor 1.
    const int64_t target = 750 + 250 * int64_t(sizeIndex);
    const int64_t side = std::max(longSide, 0);
    if (target <= 0)
        return 1;
    // The largest factor whose preview is still at least the target, or 1 when the side is already
    // shorter. For a side of 4000 and a target of 750 it is 5: 800 is 50 above, while 4000 / 6 =
    // 666 is 84 below, so 5 stays. A side of 1000 ties at 250 either way and gets 2.
    const int64_t f = std::max<int64_t>(side / target, 1);
    // The reduction whose preview lies nearer the target; on a tie the smaller preview.
    return int32_t(side / f - target < target - side / (f + 1) ? f : f + 1);
}

// Without a camera the preview stays at 900 by 900 with factor 4. With one, the size and factor
// are worked out anew and the preview callback is registered again with that factor, so the method
// has to run after any change that affects them.
void CCaptureFlow::UpdatePreviewSize()
{
    fPreviewFactor = 4;
    fPreviewWidth = fPreviewHeight = 900;
    if (!fCameraProxy)
        return;
    fCameraProxy->GetPreviewSize(fPreviewWidth, fPreviewHeight);
    const int32_t sizeIndex = gPreferences ? gPreferences->GetNewPreviewSize25() : 0;
    fPreviewFactor = PreviewFactorFor(std::max(fPreviewWidth, fPreviewHeight), sizeIndex);
    fCameraProxy->SetPreviewTarget(fPreviewCallback, fPreviewCallbackData, fPreviewFactor, 1);
}

void CCaptureFlow::GetPreviewSize(int32_t& width, int32_t& height) const
{
    width = fPreviewWidth;
    height = fPreviewHeight;
}

// Replaces the source description for coming captures; a null record just clears it. The record is
// copied, so the caller keeps its own, and the copy's sensitivity gain is overwritten with the
// camera's present gain, or 1.0 without a camera.
void CCaptureFlow::SetCaptureSourceInfo(const CRawCaptureInfo* captureRecord)
{
    fCaptureSource.reset();
    if (!captureRecord)
        return;
    auto source = std::make_unique<CSourceInfo>();
    source->SetSourceType(1);
    source->fHostVersion = GetVersionString();
    auto record = std::make_unique<CRawCaptureInfo>(*captureRecord);
    record->SetSensitivityGain(float(fCameraProxy ? fCameraProxy->GetCaptureGain(-1) : 1.0));
    source->SetCaptureInfo(record.release());
    fCaptureSource = std::move(source);
}

// Here -1 stands for a value not set. A lens or aperture already in the correction wins; only a -1
// is filled from the current source, and the aperture only when a manual lens index was found. The
// pair then goes into both the document's current setting and the given correction, so that the
// two agree. If nothing is found, -1 is written to both.
void CCaptureFlow::ApplyManualLens(CRawImageFile* document, CImageCorrection* correction)
{
    if (!correction)
        return;
    int32_t lens = correction->GetVLensType();
    int32_t value = correction->GetLensAperture();
    int32_t found = -1;
    if (GetManualLensIndex(&found, fCurrentSource.get())) {
        if (lens == -1)
            lens = found;
        int32_t aperture = 0;
        if (!CSourceInfo::GetCaptureHeaderFlag(&aperture, fCurrentSource.get()) && value == -1)
            value = aperture;
    }
    if (document)
        if (CImageSetting* setting = document->CurrentSetting())
            if (CImageCorrection* own = setting->GetImageCorrection()) {
                own->SetVLensType(lens);
                own->SetLensAperture(value);
            }
    correction->SetVLensType(lens);
    correction->SetLensAperture(value);
}

// ---- Polling ----

void CCaptureFlow::Poll()
{
    if (!fTaskManager || !fTaskManager->IsPollingEnabled())
        return;
    // Both calls are made before either answer is tested. Joined in one condition, a changed list
    // would skip the delivery for that pass.
    const bool changed = fTaskManager->TakeListChanged();
    const bool delivered = fTaskManager->Poll();
    if (changed || delivered)
        JobsFinished();
    // Thumbnails are read ahead only while no job is active, and only a few per poll, so browsing
    // does not compete with requested work.
    if (fThumbnailHandler && !fTaskManager->HasActiveJobs())
        fThumbnailHandler->ReadNextThumbnails(kThumbnailsPerPoll);
}

void CCaptureFlow::CountPollTick(int32_t, int32_t, int32_t, int32_t, int32_t)
{
    // The refresh comes on the call after the limit is reached: with a limit of 10 it would be the
    // eleventh. The count starts again even without a browser.
    if (++fPollTicks > kTicksPerFolderRefresh) {
        if (fThumbnailHandler)
            fThumbnailHandler->UpdateFolderInfo();
        fPollTicks = 0;
    }
}

// Counts the tick first, so the folder refresh goes on without a camera too. Event 0 stands in
// when there is no proxy; it matches no case and is returned as it is.
int32_t CCaptureFlow::PollCamera()
{
    CountPollTick(0, 0, 0, 0, 0);
    const int32_t event = fCameraProxy ? fCameraProxy->PollEvent() : 0;
    return HandleCameraEvent(event);
}

// Acts on the event numbers it knows and hands each number back unchanged, known or not, so the
// caller can react as well. The busy flag is set by 18 and cleared by 3, 6, 15 and 22.
int32_t CCaptureFlow::HandleCameraEvent(int32_t event)
{
    switch (event) {
    // The settings go to the camera first, and the preview size is read from it afterwards, so
    // that the factor is worked out from the size the camera then reports.
    case 2:
        if (fCameraProxy)
            fCameraProxy->ApplyCaptureSettings(gPreferences);
        UpdatePreviewSize();
        break;
    case 3:
    case 6:
    case 15:
    case 22:
        fCameraBusy = false;
        break;
    case 7:
        if (fCameraProxy && gPreferences)
            fCameraProxy->SetCameraBodyType(gPreferences->GetCameraType());
        break;
    case 12:
    case 13:
        if (fDeviceBrowser && fCameraProxy) {
            fDeviceBrowser->SetImageDirectory(fCameraProxy->CurrentImageDirectory());
            fDeviceBrowser->UpdateContents();
        }
        break;
    // The gains are sent to the camera before the preview is inserted; the other way round, the
    // insertion would run with the former balance set.
    case 16:
        RefreshColorBalance();
        if (fCameraProxy)
            fCameraProxy->InsertCameraPreview();
        break;
    case 18:
        fCameraBusy = true;
        break;
    case 20:
        if (fCameraProxy)
            fCameraProxy->InvalidatePreview(20);
        break;
    default:
        break;
    }
    return event;
}

// Passes the white balance of the image data through the pixel correction to the camera. It needs
// both the correction object, which exists only in a flow with a proxy, and an image correction;
// otherwise nothing changes.
void CCaptureFlow::RefreshColorBalance()
{
    if (!fPixelCorrection || !fImageData)
        return;
    const CImageCorrection* correction = fImageData->GetImageCorrection();
    if (!correction)
        return;
    // A temperature of zero or less counts as not set: the pixel correction then keeps its gains,
    // and those are sent again below.
    if (correction->GetColorTemperature() > 0)
        fPixelCorrection->SetColorTemperature(correction->GetColorTemperature(), false, correction->GetTint());
    if (fCameraProxy) {
        const Matrix3x1& gains = fPixelCorrection->GetGains();
        fCameraProxy->SetColorBalance(gains[0], gains[1], gains[2]);
    }
}

// ---- Jobs ----

int32_t CCaptureFlow::SubmitJob(CTaskContext* context, const char* text, int32_t, bool finishedAtOnce)
{
    // The context belongs to this method from the call on: it is deleted when there is no task
    // manager, and passes to the manager otherwise. A caller must not touch it afterwards. The
    // answer 0 means that no job was made.
    if (!fTaskManager) {
        delete context;
        return 0;
    }
    // A null text becomes an empty name. One leading colon is dropped, and only one: ":Export"
    // becomes "Export", "::Export" becomes ":Export".
    std::string name = text ? text : "";
    if (!name.empty() && name[0] == ':')
        name.erase(0, 1);
    // Read before AddJob, because the context is no longer this method's once it has been handed
    // over. A null context counts as kind 0.
    const int32_t kind = context ? context->GetServerKind() : 0;
    const int32_t id = fTaskManager->AddJob(context, name.c_str(), finishedAtOnce);
    // Reads of the browser model and raw corrections run unseen.
    if (kind != kServerKindImageFileReader && kind != kServerKindRawCorrection)
        ShowJobProgress(true);
    return id;
}

int32_t CCaptureFlow::Import(const std::vector<CFileSpec>& files, const CFileSpec& destination,
                             std::unique_ptr<CExportNameHandler> nameHandler, std::unique_ptr<CHistoryEntry> setting,
                             std::unique_ptr<CStreamable> metadata, int32_t reportKey)
{
    auto* context = new CTaskContextImport(files, destination, std::move(nameHandler), std::move(setting),
                                           std::move(metadata), reportKey);
    // One file is named in the job's text, any other number is given as a count: three files use
    // message 16 with "3". Without the message factory the text stays empty.
    std::string text;
    if (gMessageFactory)
        text = files.size() == 1 ? gMessageFactory->GetScriptMessage(15, files[0].ActualName(true))
                                 : gMessageFactory->GetScriptMessage(16, std::to_string(files.size()));
    const int32_t id = SubmitJob(context, text.c_str(), 0, false);
    // The job is looked up again by its id, since SubmitJob returns no pointer and the context has
    // been given away. Its weight is the number of files, so an import of 200 files weighs 200
    // times as much as one of a single file.
    if (CTask* job = id != 0 && fTaskManager ? fTaskManager->FindTask(id) : nullptr)
        job->SetWeight(int32_t(files.size()));
    return 0;
}

// Takes over the context whatever the outcome: it is deleted when its stream cannot be made, and
// goes to SubmitJob otherwise. On -1 the caller's jobId is left untouched. A context with
// fNoStream set is submitted without an output stream.
int32_t CCaptureFlow::SubmitSaveJob(CTaskContextSaveFromKv* context, int32_t* jobId)
{
    if (!context)
        return -1;
    if (!context->fNoStream) {
        // A replacing stream: nothing stands under the destination's name until the export
        // server commits it after a successful job, and an earlier file there stays till then.
        CReplacingStream* stream = gStreamFactory ? gStreamFactory->NewReplacingStream(context->fDestination) : nullptr;
        if (!stream) {
            delete context;
            return -1;
        }
        context->fOutputStream.reset(stream);
    }
    // Copied out of the context before SubmitJob takes it over.
    const std::string name = context->fDestination.ActualName(true);
    const int32_t id = SubmitJob(context, name.c_str(), 0, false);
    if (jobId)
        *jobId = id;
    return 0;
}

void CCaptureFlow::ReadThumbnail(const CFileSpec& file, CThumbnailHandler* browser)
{
    if (!fThumbnailHandler)
        return;
    // The file must already be known to the flow's own browser, even when another browser is to
    // receive the result. The flag on its document makes the request a one-time one: a second call
    // for the same file finds it set and adds no job.
    CRawImageFile* document = fThumbnailHandler->FindFile(file, 0);
    if (!document || *document->ThumbnailRequestedFlag())
        return;
    *document->ThumbnailRequestedFlag() = true;
    CColorManager* colorManager = fImageData ? fImageData->GetColorManager() : nullptr;
    SubmitJob(new CTaskContextImageFileReader(browser ? browser : fThumbnailHandler, colorManager,
                                              CTaskContextImageFileReader::eReadThumbnail, file, nullptr),
              "Read thumbnail", 0, false);
}

// Earlier folder reads are cancelled first, so that a folder left behind does not go on being read
// beside the new one.
void CCaptureFlow::ReadDirectory(const CFileSpec& folder, CThumbnailHandler* browser,
                                 std::unique_ptr<std::vector<CFileSpec>> files)
{
    if (fThumbnailHandler)
        fThumbnailHandler->CancelDirectoryReads(false);
    // For a folder the given list names the files to select once it is read; the razar
    // collection's files to read are the preferences'.
    std::unique_ptr<std::vector<CFileSpec>> select = std::move(files);
    // The move above has left the list empty, so an ordinary folder is submitted without files to
    // read. Only for the collection is a new list built, and entries that no longer resolve are
    // left out of it.
    if (folder.GetPath() == kRazarCollectionPath) {
        files = std::make_unique<std::vector<CFileSpec>>();
        const int32_t count = gPreferences ? gPreferences->CountRazarSelection() : 0;
        for (int32_t i = 0; i < count; ++i) {
            CFileSpec* entry = gPreferences->GetRazarSelection(i);
            if (entry && entry->Resolve() == 0)
                files->push_back(*entry);
        }
    }
    auto* context = new CTaskContextImageFileReader(browser, nullptr, CTaskContextImageFileReader::eReadDirectory,
                                                    folder, std::move(files));
    context->fSelectFiles = std::move(select);
    // The snapshot is written into the context, so it has to be taken before SubmitJob gives the
    // context away.
    if (browser)
        browser->SnapshotDocuments(*context);
    SubmitJob(context, "Read directory", 0, false);
}

// The main thread never waits here: a running read gets its cancel and ends on its thread.
void CCaptureFlow::CancelStaleRawReads()
{
    if (!fTaskManager)
        return;
    // A raw read is stale when its file is neither the current nor the preview one. The ids are
    // gathered first and the jobs removed in a second loop, so that no job leaves while the jobs
    // are being walked. RemoveJob takes out those still waiting; only one answering kErrJobRunning
    // needs the cancel.
    std::vector<int32_t> stale;
    for (CTask* job : fTaskManager->GetJobsOfKind(kServerKindImageFileReader, false)) {
        const auto* context = dynamic_cast<const CTaskContextImageFileReader*>(job->GetContext());
        if (context && context->fOperation == CTaskContextImageFileReader::eReadRaw &&
            !(context->fFile == fCurrentFileSpec) && !(context->fFile == fPreviewFileSpec))
            stale.push_back(job->GetId());
    }
    for (int32_t id : stale)
        if (fTaskManager->RemoveJob(id) == kErrJobRunning)
            fTaskManager->CancelTask(id, false);
}

// Neither the question nor the cancel waits for a running job: each gets its cancel message and
// ends on its own thread, and the task manager's deletion at termination waits for the threads.
bool CCaptureFlow::CanQuit()
{
    // The question comes before any cancel, so that a user who decides to stay loses no running
    // job.
    if (!AskToSaveChanges())
        return false;
    if (!fTaskManager)
        return true;
    return fTaskManager->ConfirmQuit(false);
}

void CCaptureFlow::ShowJobProgress(bool)
{
}

// ---- Operations of later parts of the flow, and the platform's ----

void CCaptureFlow::RefreshBrowser(int32_t, bool)
{
}

void CCaptureFlow::PreviewNewFileShown(bool) {}
void CCaptureFlow::PreviewDustGainMapAvailable(const CFileSpec&, int32_t) {}
void CCaptureFlow::PreviewRawAvailable(const CFileSpec&, int32_t) {}

void CCaptureFlow::PreviewTileAvailable(const CFileSpec&, const CXRect&, int32_t) {}
void CCaptureFlow::PreviewWillSwitchToFile(const CFileSpec&) {}
void CCaptureFlow::PreviewNewWindowName(const std::string&) {}
void CCaptureFlow::JobsFinished() {}

std::unique_ptr<CXMPData> CCaptureFlow::GetMetadataTemplate(bool)
{
    return nullptr;
}

int32_t CCaptureFlow::PreviewRowBytes()
{
    return 0;
}

// Only a second browser model takes the current file anew; this application has none.
void CCaptureFlow::ReloadCurrentFile()
{
    if (!fSecondBrowser || fCurrentFileSpec.GetPath().empty())
        return;
    fSecondBrowser->RefreshView();
}
CDateTime CCaptureFlow::GetCurrentDateTime()
{
    return CDateTime();
}

int32_t CCaptureFlow::ConvertToJPEG(const CFileSpec& source, const CFileSpec&, int32_t, bool)
{
    DebugMessage("CCaptureFlow::ConvertToJPEG - no JPEG encoder on this flow for %s", source.GetFullPath().c_str());
    return -1;
}

std::string CCaptureFlow::GetImportAdjustment()
{
    return std::string();
}

std::string CCaptureFlow::GetVersionString()
{
    return std::string();
}

// Tries the named import adjustment first when asked to. An empty or unknown name gives -1 and
// falls back to the setup handler's current setting; -1 comes out when there is no handler.
int32_t CCaptureFlow::GetImportSettingId(bool useImportAdjustment)
{
    if (useImportAdjustment) {
        const int32_t id = FindSettingIdByName(GetImportAdjustment());
        if (id != -1)
            return id;
    }
    return gSetupHandler ? gSetupHandler->GetCurrentSettingId() : -1;
}

int32_t CCaptureFlow::FindSettingIdByName(const std::string& name)
{
    if (name.empty() || !gSetupHandler)
        return -1;
    // Factory presets first: a user preset never hides the factory preset of the same name.
    const int32_t id = gSetupHandler->FindItemIdByName(name, false);
    return id != -1 ? id : gSetupHandler->FindItemIdByName(name, true);
}

namespace {

// The pixels' block of the last fast preview, kept for the next: fresh pages of a few megabytes
// cost more than the preview's copy. Taken whole by one export at a time; a larger one replaces it.
constexpr size_t kKeptPixelBytes = size_t(64) << 20;
// Guards only the exchange of gKeptPixels; the pixel work itself runs without the lock, on a block
// its export holds alone.
std::mutex gKeptPixelsLock;
std::vector<uint8_t> gKeptPixels;

// Borrows the shared block for the life of one export and gives it back on every way out of the
// function. An export that starts meanwhile finds the shared vector empty and allocates its own.
struct sKeptPixels {
    std::vector<uint8_t> fPixels;
    sKeptPixels()
    {
        std::lock_guard<std::mutex> guard(gKeptPixelsLock);
        fPixels.swap(gKeptPixels);
    }
    ~sKeptPixels()
    {
        // A block over 64 MiB is not kept, so one huge preview does not hold its memory for the
        // rest of the run. Capacity is what counts, not size, because cropping shrinks only the
        // size.
        if (fPixels.capacity() > kKeptPixelBytes)
            return;
        std::lock_guard<std::mutex> guard(gKeptPixelsLock);
        // Only a larger block replaces the kept one: 30 MB returned over 20 MB is kept, 20 MB over
        // 30 MB is not. The loser is freed with this object, after the lock has been released.
        if (fPixels.capacity() > gKeptPixels.capacity())
            fPixels.swap(gKeptPixels);
    }
};

// The stored 8-bit preview of the document: its size is checked in 64 bits against a maximum
// before anything is allocated, and the second read must deliver the size the first announced.
int32_t ReadStoredPreview(CRawImageFile& document, std::vector<uint8_t>& pixels, int32_t& width, int32_t& height)
{
    width = height = 0;
    // The null buffer asks for the size alone; the pixels come with the second call below.
    if (const int16_t result = document.ReadPreview(nullptr, width, height); result != 0) {
        DebugMessage("CCaptureFlow::ExportFastPreview - %s holds no 8-bit preview",
                     document.GetFileSpec().GetFullPath().c_str());
        return result;
    }
    // Negative sides are clamped to zero, since cast to unsigned they would become huge. A preview
    // of 6000 by 4000 needs 72,000,000 bytes and passes; 20000 by 20000 needs 1,200,000,000, above
    // the limit of 1,073,741,824, and is refused.
    const uint64_t bytes = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 3;
    if (width <= 0 || height <= 0 || bytes > kMaxFastPreviewBytes) {
        DebugMessage("CCaptureFlow::ExportFastPreview - a stored preview of %d x %d pixels in %s is refused", width,
                     height, document.GetFileSpec().GetFullPath().c_str());
        return -1;
    }
    pixels.assign(size_t(bytes), 0);
    int32_t readWidth = 0, readHeight = 0;
    if (const int16_t result = document.ReadPreview(pixels.data(), readWidth, readHeight); result != 0)
        return result;
    if (readWidth != width || readHeight != height) {
        DebugMessage("CCaptureFlow::ExportFastPreview - the preview of %s changed its size while read",
                     document.GetFileSpec().GetFullPath().c_str());
        return -1;
    }
    return 0;
}

// Turns and crops the preview like the description.
void ApplyDescription(const CImageDescription& description, std::vector<uint8_t>& pixels, int32_t& width,
                      int32_t& height)
{
    const double degrees = description.GetRotation();
    const bool rotated = std::fabs(degrees) > kNoRotation;
    // With neither a noticeable turn nor a crop the pixels stay exactly as read.
    if (!rotated && description.HasNoRelativeCrop())
        return;
    tRelativeCrop crop = description.GetRelativeCrop();
    tRelativeCrop fitted = crop;
    // When the crop does not fit the picture at this angle, the validation answers false and its
    // fitted rectangle is used instead. It is checked against the size before the turn.
    if (!ValidateRelativeCrop(double(width), double(height), crop, &fitted, rotated ? degrees : 0.0))
        crop = fitted;
    if (rotated) {
        int32_t newWidth = 0, newHeight = 0;
        std::unique_ptr<uint8_t[]> turned = RotateRGB8Image(pixels.data(), width, height, degrees, newWidth, newHeight);
        // Returning here skips the crop too, because the rectangle was validated for the turned
        // picture. Pixels, width and height are still those of the stored preview, so they match.
        if (!turned) {
            DebugMessage("CCaptureFlow::ExportFastPreview - the preview cannot be turned; written as stored");
            return;
        }
        pixels.assign(turned.get(), turned.get() + size_t(newWidth) * size_t(newHeight) * 3);
        width = newWidth;
        height = newHeight;
    }
    // With this debug key the turned picture is left uncropped; width and height already describe
    // it.
    if (IsDebugKeySet("debugRotation"))
        return;
    int32_t croppedWidth = width, croppedHeight = height;
    CropRGB8ToRect(pixels.data(), width, height, crop, croppedWidth, croppedHeight);
    width = croppedWidth;
    height = croppedHeight;
    // The crop leaves its result at the front of the buffer, so the rest is cut off. The writer
    // takes the strip's length from the vector's size: a 4000 by 3000 picture cropped to 2000 by
    // 1500 must go from 36,000,000 to 9,000,000 bytes.
    pixels.resize(size_t(width) * size_t(height) * 3);
}

// Profile, metadata, format and pixels of the fast preview on a new file's stream.
bool WriteFastPreviewTiff(CStream& stream, CRawImageFile& document, CColorManager* colorManager,
                          const std::vector<uint8_t>& pixels, int32_t width, int32_t height)
{
    CImageFileDirectory tree(&stream, false, false);
    if (colorManager) {
        const CFileSpec profile = colorManager->GetDefaultProfileName(1);
        // The first call, without a stream, only tells the profile's size; the tag is reserved
        // with it, and the second call must write exactly that many bytes. A size of zero means no
        // profile tag, which is not a failure.
        if (const uint32_t size = colorManager->CopyProfileData(nullptr, profile, 1)) {
            CStream* data = tree.CreateTagData(kICCProfile, size, kTypeUndefined);
            if (!data || colorManager->CopyProfileData(data, profile, 1) != size)
                return false;
        }
    }
    document.ReadIPTC();   // its answer does not tell whether datasets were found
    if (document.GetIPTCHandler().GetTagCount() > 0)
        document.GetIPTCHandler().WriteToIFD(&tree);
    // The packet and the EXIF values come from the document's own metadata operations, which
    // also merge in what the capture records hold.
    if (document.WriteXMPToDirectory(&tree, true) != 0)
        return false;
    document.CollectMetadata(&tree, width, height);
    document.CopyGPSTo(&tree);
    // The height comes before the width here, the reverse of CollectMetadata above.
    if (!tree.SetImageFormat(uint32_t(height), uint32_t(width), 0, 72, 2, 3, 0, 0))
        return false;
    // The whole picture goes into a single strip, whose length is a 32-bit value, so an empty or
    // larger picture is turned down before the cast.
    const uint64_t bytes = pixels.size();
    if (bytes == 0 || bytes > UINT32_MAX || !tree.CreateStrip(uint32_t(bytes), 0))
        return false;
    // The pixels are written before the directory is finished, and a failed strip stops WriteAll
    // from running.
    return tree.WriteStripData(0, 0, pixels.data(), uint32_t(bytes)) && tree.WriteAll();
}

}   // namespace

// Does all the reading, turning and cropping before it calls openStream, so a source that fails
// leaves the destination without even a stream. The stream remains the caller's, who has to commit
// or discard it.
int32_t CCaptureFlow::WriteFastPreview(const CFileSpec& source, const CFileSpec& destination,
                                       const std::function<CStream*()>& openStream)
{
    CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(source, 1) : nullptr;
    // Declared before the temporary open below, so that it is destroyed after it: the open then
    // ends while the document it refers to still exists.
    std::unique_ptr<CRawImageFile> opened;
    if (!document) {
        opened = std::make_unique<CRawImageFile>(source, false, 0);
        document = opened.get();
    }
    CRawImageFile::CTempOpen open(document, true);
    if (open.Failed() || !document->IsOpen() || !document->ContainsRawData()) {
        DebugMessage("CCaptureFlow::ExportFastPreview - %s holds no raw data", source.GetFullPath().c_str());
        return -1;
    }
    sKeptPixels kept;
    std::vector<uint8_t>& pixels = kept.fPixels;
    int32_t width = 0, height = 0;
    if (const int32_t result = ReadStoredPreview(*document, pixels, width, height); result != 0)
        return result;
    const CImageSetting* setting = document->CurrentSetting();
    if (setting && setting->GetImageDescription())
        ApplyDescription(*setting->GetImageDescription(), pixels, width, height);
    CStream* stream = openStream();
    if (!stream)
        return -1;
    CColorManager* colorManager = fImageData ? fImageData->GetColorManager() : nullptr;
    if (!WriteFastPreviewTiff(*stream, *document, colorManager, pixels, width, height)) {
        DebugMessage("CCaptureFlow::ExportFastPreview - %s cannot be written", destination.GetFullPath().c_str());
        return -1;
    }
    return 0;
}

// The callback keeps the stream in this method's pointer, so it outlives the writing and can be
// settled here. The last two parameters are not used.
int32_t CCaptureFlow::ExportFastPreview(const CFileSpec& source, const CFileSpec& destination, bool, int32_t)
{
    std::unique_ptr<CReplacingStream> stream;
    const int32_t result = WriteFastPreview(source, destination, [&]() -> CStream* {
        if (gStreamFactory)
            stream.reset(gStreamFactory->NewReplacingStream(destination));
        return stream.get();
    });
    // The stream is still null when the failure came before it was opened. After a result of 0 it
    // is always set, because WriteFastPreview answers -1 for a null stream; the commit below
    // relies on that.
    if (result != 0) {
        if (stream)
            stream->Discard();
        return result;
    }
    if (const int32_t error = stream->Commit(); error != 0) {
        DebugMessage("CCaptureFlow::ExportFastPreview - %s cannot be written (error %d)",
                     destination.GetFullPath().c_str(), error);
        return -1;
    }
    return 0;
}

void CCaptureFlow::OpenWithApplication(const std::vector<CFileSpec>&, int32_t)
{
}

void CCaptureFlow::RevealInFinder(const std::vector<CFileSpec>&)
{
}

