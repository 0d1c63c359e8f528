#pragma once
// The workflow controller: one object for the life of the process that holds the camera proxy,
// the image data, the browser model and the task manager with its job servers, and through
// which every import, export, read and processing request becomes a job. It knows the current
// file (whose own stored settings the preset menus show below the presets) and the previewed
// file, and owns the workflow's three 16-bit image caches and the processed-tile controller.
// The platform class (CCaptureFlowMacNG) makes the task manager and starts the servers.
// Stand-in: the core, the job servers, caches, poll, camera events and job submission are built; files become current (`SwitchToFile` with their setting, preview through the preview cache, records, white gains and dust tiles; `CloseCurrentFile`), and their settings are added, deleted, copied and counted (`AddSettingToFile` under the documents' mutex), with the unsaved-changes question, preview geometry, raw-data requests, the dust wait and the dust tile store; files are previewed (`PreviewFile`, `ClearPreviewFile`), with the disk check, the white balance measured on the preview, the exposure check, opening with the status callback, the camera previews' pixel correction, storing the shown adjustments, tool comparison, long modifications, the memory estimate, the IPTC template and capture datasets and capture buffers written as new files (`SaveBufferAsFile`); batch changes of files are made, undone and redone; dust gain maps are made on the servers and in imports, and the caches follow renamed and removed documents and give memory back; the done folder, the capture-sequence setting, status reports, the capture-alert quiet time and the small services of front ends (input-profile check, swapping the current and previewed file, document queries) are built; captures arriving through the camera proxy are received and completed (`Capture`); the KVW fetcher's save count the camera hands on with a saved remote capture is kept (`SetRemoteSaveCount`); replaced by the CaptureFlow family.
#include "UCurrentFileServices.h"
#include "UDateTime.h"
#include "UDustPoint.h"
#include "UFileReference.h"
#include "UGPSHelper.h"
#include "UIPTCHandler.h"
#include "UMatrix3x3.h"
#include "UProcessParams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CAnalyzeTool;
class CCameraImage;
class CCameraPixelCorrection;
class CCameraProxy;
class CCaptureNameHandler;
class CCaptureSequencer;
class CClarifyMap;
class CColorTempConversion;
class CDeviceManager;
class CHistoryEntry;
class CImageCorrection;
class CImageData;
class CImageDescription;
class CImageFileDirectory;
class CImageSetting;
class CLensCorrectionBase;
class CPreferences;
class CProcessedTileController;
class CProgress;
class CRawCaptureInfo;
class CRawImageFile;
class CRawImageFileController;
class CRawImageUndoList;
class CRawImageUndoState;
class CSourceInfo;
class CStream;
class CStreamable;
class CExportNameHandler;
class CTaskContext;
class CTaskContextSaveFromKv;
class CTaskManager;
class CTaskServer;
class CThumbnailHandler;
class CXMPData;
class CXRect;
template <class T> class CImageCacheTemplate;

struct sCaptureSettingsBlock;

// The preview target handed to the camera proxy (the camera proxy's receiver of previews), and
// the status callback of opened files (event code, 0, data).
using tFlowPreviewProc = void (*)(int32_t width, int32_t height, int32_t rawWidth, int32_t rawHeight,
                                  const uint16_t* pixels, void* data, double rotation,
                                  const sCaptureSettingsBlock* header, int32_t kind);
using tFlowStatusProc = void (*)(int32_t event, int32_t zero, void* data);

class CCaptureFlow : public CCurrentFileServices {
public:
    // Capacities of the three image caches in bytes, and their default channels.
    static constexpr uint32_t kRawCacheBytes = 0xF000000;          // 240 MiB of raw mosaics
    static constexpr uint32_t kPreviewCacheBytes = 0x1400000;      // 20 MiB of RGB previews
    static constexpr uint32_t kSpareCacheBytes = 0x1F400000;       // 500 MiB, never used
    // The folder-info refresh runs when the tick count passes this.
    static constexpr uint32_t kTicksPerFolderRefresh = 50;
    // The browser model's background thumbnail reads per idle poll.
    static constexpr int32_t kThumbnailsPerPoll = 4;
    // The razar collection's folder path, read from the preferences' list.
    static constexpr const char* kRazarCollectionPath = ".*collection*/Razar Collection";

    // The image data, device manager (stored, never read), camera proxy and browser model stay
    // the caller's. Builds everything but the task manager, its servers and the caches, which
    // the platform class makes. A flow without a camera proxy has no camera image and no pixel
    // correction.
    CCaptureFlow(CImageData* imageData, CDeviceManager* deviceManager, CCameraProxy* cameraProxy,
                 CThumbnailHandler* browser, tFlowPreviewProc previewCallback = nullptr,
                 void* previewCallbackData = nullptr, tFlowStatusProc statusCallback = nullptr,
                 void* statusCallbackData = nullptr);
    // A flow over a task manager it does not own, without camera, servers or caches: how the
    // engine's own tests meet a flow.
    explicit CCaptureFlow(CTaskManager* taskManager = nullptr, CImageData* imageData = nullptr,
                          CThumbnailHandler* browser = nullptr);
    CCaptureFlow(const CCaptureFlow&) = delete;
    CCaptureFlow& operator=(const CCaptureFlow&) = delete;
    // Deletes the task manager (which stops every server) before the caches and records.
    ~CCaptureFlow() override;

    // ---- The virtual operations, in slot order ----
    // The local date and time with the offset from GMT; the base has no clock.
    virtual CDateTime GetCurrentDateTime();
    // Reports one written file: a one-element list to RawFilesWritten.
    virtual void OpenFile(const CFileSpec& file);
    // Hands a copy of the written raw files to the browser model's automatic export when the
    // preference "AutoExport" is on.
    virtual void RawFilesWritten(const std::vector<CFileSpec>& files);
    // Writes the preview stored in the raw file `source` as an 8-bit RGB TIFF file, turned and
    // cropped like the file's current setting; the base ignores the JPEG flag and the quality.
    // 0, the preview reader's failure, or -1 (no such raw document, or the file cannot be
    // written). The destination appears only once it is whole.
    virtual int32_t ExportFastPreview(const CFileSpec& source, const CFileSpec& destination, bool jpeg,
                                      int32_t quality);
    // The TIFF of ExportFastPreview onto the stream `openStream` gives once the preview has been
    // read (null: -1, nothing logged); `destination` names the file in log lines. The caller
    // keeps or discards what was written. 0, the preview reader's failure, or -1.
    int32_t WriteFastPreview(const CFileSpec& source, const CFileSpec& destination,
                             const std::function<CStream*()>& openStream);
    // Asks the front end to show the job list; nothing without one.
    virtual void ShowJobProgress(bool show);
    // Opens the files with their applications (the flag is the front end's), or shows them in
    // the platform's file browser; the base has neither and does nothing.
    virtual void OpenWithApplication(const std::vector<CFileSpec>& files, int32_t flag);
    virtual void RevealInFinder(const std::vector<CFileSpec>& files);
    // Moves each file into the folder "Done" beside it, when that folder exists (it is never
    // made); a file whose name the done folder holds already stays where it is. The number of
    // files moved.
    virtual int32_t MoveFilesToDoneFolder(const std::vector<CFileSpec>& files);
    // Asks the browser view to redraw (and to load setting `settingId` with the flag; -1 for
    // none); nothing without one.
    virtual void RefreshBrowser(int32_t settingId, bool load);
    virtual void Reserved1() {}
    virtual std::string GetStatusText() { return std::string(); }
    // Takes the camera out of its tethered mode and makes the sequencer's sequence the
    // preferences' capture-sequence record. True.
    virtual bool ApplyCameraSequenceSetting();
    // Converts a TIFF file into a JPEG file of quality 0 to 1023, with the TIFF's metadata; with
    // the flag the source is deleted in every case. 0 or -1; the base cannot convert (-1).
    virtual int32_t ConvertToJPEG(const CFileSpec& source, const CFileSpec& destination, int32_t quality,
                                  bool deleteSource);
    // Hands a status report unchanged (the text as a copy) to the first hook below, then calls
    // the second; both are empty here, so a report changes nothing.
    virtual void ReportStatus(int32_t code, const std::string& text, int32_t a, int32_t b, int32_t c, void* data);
    virtual void Reserved2(int32_t /*code*/, std::string /*text*/, int32_t /*a*/, int32_t /*b*/, int32_t /*c*/,
                           void* /*data*/) {}
    virtual void Reserved3() {}
    virtual void Reserved4() {}
    virtual void Reserved5() {}
    virtual void Reserved6() {}
    virtual void Reserved7() {}
    // Messages to the preview delegate; nothing without one.
    virtual void PreviewNewFileShown(bool delayLoad);
    virtual void PreviewDustGainMapAvailable(const CFileSpec& file, int32_t pointIndex);
    // The raw data or a tile of the file is ready; the value is the read's result (negative
    // when it failed).
    virtual void PreviewRawAvailable(const CFileSpec& file, int32_t value);
    virtual void PreviewTileAvailable(const CFileSpec& file, const CXRect& crop, int32_t value);
    // The metadata template for imports or captures; none in the base.
    virtual std::unique_ptr<CXMPData> GetMetadataTemplate(bool forCapture);
    // The name of the adjustment preset for imports; empty when none is chosen.
    virtual std::string GetImportAdjustment();
    // Whether a new capture may be brought to the front: the preference "ShowCaptures" (true
    // without preferences), false for 8,000 ms after the last capture while a camera is attached.
    virtual bool CanShowCaptureAlert();
    // The row bytes of the preview delegate's pixels; 0 without one.
    virtual int32_t PreviewRowBytes();
    // The application's version text; empty in the base.
    virtual std::string GetVersionString();
    virtual void PreviewWillSwitchToFile(const CFileSpec& file);
    // Puts the current file anew into the second browser model, when there is one.
    virtual void ReloadCurrentFile();
    // The job list changed or jobs reported; nothing in the base.
    virtual void JobsFinished();
    virtual void PreviewNewWindowName(const std::string& name);

    // ---- Construction and accessors ----
    // Creates and registers the job servers, the process-wide caches' mutexes and the
    // processed-tile controller; once, by the platform constructor.
    void StartServers();
    // Negotiates the camera preview's size and reduction factor with the proxy.
    void UpdatePreviewSize();
    // Replaces the capture source record: none without a record, else a camera capture's
    // record with this application's version and the proxy's overall gain.
    void SetCaptureSourceInfo(const CRawCaptureInfo* captureRecord);
    // Carries the manual-lens choice of `correction` into the document's current setting.
    void ApplyManualLens(CRawImageFile* document, CImageCorrection* correction);

    virtual CTaskManager* GetTaskManager() { return fTaskManager; }
    // The image data of the main window; null when none was given.
    virtual CImageData* GetImageData() { return fImageData; }
    // The browser model; null when none was given.
    virtual CThumbnailHandler* GetThumbnailHandler() { return fThumbnailHandler; }
    CCameraProxy* GetCameraProxy() const { return fCameraProxy; }
    CCameraImage* GetCameraImage() const { return fCameraImage; }
    CCameraPixelCorrection* GetPixelCorrection() const { return fPixelCorrection.get(); }
    CProgress* GetProgress() const { return fProgress; }
    bool HasCurrentPreview() const { return fCurrentPreviewLoaded; }
    void SetCurrentFileKind(int32_t kind) { fCurrentFileKind = kind; }
    bool IsRawFileCurrent() const { return fCurrentFileKind == 1; }
    void SetTypeThreeCapture(bool on) { fTypeThreeCapture = on; }
    // The save count of the camera's KVW fetcher (its name handler's sequence number), which the
    // camera hands on with each remote capture it saves; 0 before the first.
    void SetRemoteSaveCount(int32_t count) { fRemoteSaveCount = count; }
    int32_t GetRemoteSaveCount() const { return fRemoteSaveCount; }
    int32_t GetPreviewFactor() const { return fPreviewFactor; }
    void GetPreviewSize(int32_t& width, int32_t& height) const;
    bool IsCameraBusy() const { return fCameraBusy; }
    uint32_t GetPollTicks() const { return fPollTicks; }
    double GetCameraHorizon() const { return fCameraHorizon; }
    const tGPSHelperData& GetCaptureGPS() const { return fCaptureGPS; }
    CImageSetting* GetPreviewSetting() const { return fPreviewSetting.get(); }
    CImageSetting* GetDummySetting() const { return fDummySetting.get(); }
    CSourceInfo* GetCaptureSource() const { return fCaptureSource.get(); }
    CCaptureNameHandler* GetCaptureNameHandler() const { return fCaptureNameHandler.get(); }
    CImageCacheTemplate<unsigned short>* GetRawCache() const { return fRawCache.get(); }
    CImageCacheTemplate<unsigned short>* GetPreviewCache() const { return fPreviewCache.get(); }
    CImageCacheTemplate<unsigned short>* GetSpareCache() const { return fSpareCache.get(); }
    CProcessedTileController* GetTileController() const { return fTileController.get(); }
    CAnalyzeTool* GetAnalyzeTool() const { return fAnalyzeTool.get(); }
    CCaptureSequencer* GetCaptureSequencer() const { return fCaptureSequencer.get(); }
    // A copy: job threads ask for it while the main thread switches files.
    CFileSpec GetCurrentFileSpec() const { return fCurrentFileSpec; }
    const CFileSpec& GetPreviewFileSpec() const { return fPreviewFileSpec; }
    // The controller that hears of document changes; null unless a platform class sets it.
    CRawImageFileController* GetDocumentNotifier() const { return fDocumentNotifier; }

    // The preview factor of a preview whose larger side is `longSide`, for the preview-size
    // preference `sizeIndex`: the reduction whose result lies nearest to 750 + 250 x index,
    // a tie taking the larger reduction; at least 1.
    static int32_t PreviewFactorFor(int32_t longSide, int32_t sizeIndex);

    // ---- Polling and jobs (main thread) ----
    // The flow's tick: polls the task manager, tells the front end when jobs changed, and lets
    // the browser model read thumbnails ahead while no job waits or runs.
    void Poll();
    // Counts the tick (the browser model's folder information every 51st) and dispatches the
    // camera's next event, which it answers.
    int32_t PollCamera();
    // The tick count of PollCamera without the camera; the values go to the folder refresh.
    void CountPollTick(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
    // Handles a camera event; answers the code it was given.
    int32_t HandleCameraEvent(int32_t event);
    // The image data's white balance into the camera previews' pixel correction and the camera.
    void RefreshColorBalance();
    // Hands the context to the task manager, which owns it from then on, under the text without
    // one leading ":". Answers the job id, 0 when no server of the context's kind exists (or no
    // task manager: the context is deleted). The value is ignored; `finishedAtOnce` goes to the
    // task manager. Jobs other than reads and raw corrections show the job list.
    virtual int32_t SubmitJob(CTaskContext* context, const char* text, int32_t ignored, bool finishedAtOnce);
    // An import job of the files into the folder; its weight is the file count. Answers 0.
    int32_t Import(const std::vector<CFileSpec>& files, const CFileSpec& destination,
                   std::unique_ptr<CExportNameHandler> nameHandler, std::unique_ptr<CHistoryEntry> setting,
                   std::unique_ptr<CStreamable> metadata, int32_t reportKey);
    // Submits an export job. Unless the context says it needs no stream, its destination is
    // opened as a replacing stream, which the export server commits when the job succeeds and
    // discards otherwise: an earlier file of that name stays until the new one is whole. 0, or
    // -1 when the destination cannot be opened (the context is deleted; no job exists).
    int32_t SubmitSaveJob(CTaskContextSaveFromKv* context, int32_t* jobId);
    // Queues one thumbnail read of the file's open document in the browser model.
    void ReadThumbnail(const CFileSpec& file, CThumbnailHandler* browser);
    // Cancels the earlier folder reads and reads the folder's contents (the razar collection:
    // the preferences' list of files that still resolve). `files`, when given, names the files
    // to select once the contents are merged. The job carries what the browser model holds now.
    void ReadDirectory(const CFileSpec& folder, CThumbnailHandler* browser, std::unique_ptr<std::vector<CFileSpec>> files);
    // Drops the raw reads of files that are neither current nor previewed; a running one is
    // cancelled without waiting.
    void CancelStaleRawReads();
    // Whether the application may quit: the current file's changes are dealt with and the user
    // agrees to stop imports and exports; then every job is cancelled without waiting.
    bool CanQuit();

    // ---- Dust gain maps and the flow's image caches (main thread unless said) ----
    // The image-file reader's raw read of a file has ended: the raw data of the current or
    // previewed file, or of the tile document's, goes into the raw cache under its path unless
    // the cache holds it already (taken over from `*samples` with `takeOver`, which clears it) and
    // the preview delegate hears of it; a failed read (`result` negative) is only told. Then the
    // file's dust points ask for their gain maps again. Other files are ignored.
    void RawBufferArrived(const CFileSpec& file, uint16_t** samples, int32_t width, int32_t height,
                          int32_t samplesPerPixel, int32_t result, bool takeOver);
    // A crop job's tile has ended: into the tile controller; a gain-map tile (purpose 2) asks
    // for the file's gain maps again, a preview tile (purpose 1) is told to the front end.
    void TileArrived(const CFileSpec& file, const CXRect& rect, const uint16_t* pixels, int32_t result,
                     const sProcessParams& record, const CImageCorrection* correction);
    // A "Process gainmap" job has ended: the point (with its gain map, or without one when it
    // could not be made) goes to every list of the file's dust points the flow holds.
    void GainMapArrived(const CFileSpec& file, const CDustPoint& point, int32_t index);
    // The listed point at `index` takes the arriving point's gain map when it still is that
    // point (same position, radius and amount) and has none; the front end hears of the current
    // and previewed lists' points also when no gain map came.
    void StoreGainMap(std::vector<CDustPoint>& points, const CDustPoint& point, int32_t index);
    // Asks for the gain maps of the points that have none and are not queued: the raw read, the
    // tile's crop or the gain-map job, whichever is next. Points outside the turned frame get
    // nothing. 0.
    int32_t RequestDustGainMaps(const CFileSpec& file, std::vector<CDustPoint>& points, const sProcessParams& params,
                                const CRawCaptureInfo* capture);
    // Turns a filled record into the gain-map tile record of point `index` of `points` (turned
    // into the raw frame of the capture when one is given): the point's earlier overlapping
    // points, no clarity, highlight recovery, shadow fill or geometric lens correction, purpose 2
    // and the point's bounding rectangle. False, the record untouched, for an index past the list.
    bool PrepareGainMapParams(sProcessParams& record, const std::vector<CDustPoint>& points, size_t index,
                              const CRawCaptureInfo* capture);
    // The gain maps of every dust point of the adjustments the document's development keeps,
    // made anew on the calling thread (the import server's) through developed tiles; a point the
    // development drops gets none.
    void BuildDustGainMaps(CRawImageFile* document, CImageCorrection* correction);
    // The tile controller's tile without adjustments: true when held (a pending one as 0 x 0).
    bool GetTile(const CFileSpec& file, const CXRect& rect, uint32_t* width, uint32_t* height, uint16_t* pixels,
                 const sProcessParams& record);
    // Submits the tile's crop job; its id.
    int32_t RequestTile(const CFileSpec& file, const sProcessParams& record);
    // Erases the file's tiles; true when there were some.
    bool DropTilesOf(const CFileSpec& file);
    // A copy of the 16-bit RGB preview into the preview cache under the file's path.
    void StorePreview(const CFileSpec& file, int32_t width, int32_t height, const uint16_t* pixels, int32_t tag);
    // The raw cache's item of the file: its size and, into a non-null destination, its samples.
    bool CopyRaw(const CFileSpec& file, uint32_t* width, uint32_t* height, uint16_t* pixels);
    // The raw samples kept alive until ReleaseRaw with the file's full path; null when not held.
    uint16_t* RetainRaw(const CFileSpec& file, uint32_t* width, uint32_t* height);
    void ReleaseRaw(const std::string& fullPath);
    // The rectangle's rows of the cached raw data packed into `pixels`; false when the file is not
    // held or the rectangle does not lie inside it. Any thread.
    bool CopyRawRows(const CFileSpec& file, const CXRect& rect, uint16_t* pixels);
    // Frees cached images until more than `needed` bytes are available: raw data, 16-bit
    // previews, 8-bit previews and other files' tiles, then (without `keepTiles`) every tile;
    // whether more than needed is available afterwards.
    bool CollectMemory(bool keepTiles, double needed);
    // The available memory CollectMemory measures; the system's by default. Tests give a figure.
    void SetMemoryGauge(std::function<double()> gauge) { fMemoryGauge = std::move(gauge); }
    // The controller whose document events the flow follows (renames, removals, new settings).
    void SetDocumentNotifier(CRawImageFileController* notifier);
    void OnDocumentEvent(int32_t event, const CFileSpec& file, const CFileSpec& newFile);
    void UpdateCurrentGainMaps();
    // The dust points of the previewed file's adjustments; null without a previewed setting.
    std::vector<CDustPoint>* GetPreviewDustPoints();

    // ---- Service operations ----
    // With the flag, the id of the import adjustment preset when one has that name; else the
    // setup handler's current setting id (-1 without a setup handler).
    int32_t GetImportSettingId(bool useImportAdjustment);
    // The id of the whole-settings preset of that name, a factory preset before a user preset
    // of the same name; -1 for an empty name or none.
    int32_t FindSettingIdByName(const std::string& name);
    bool GetAsShotColorTemperature(int32_t& temperature, int32_t& tintSlider) override;
    bool IsForeignImageFile(int32_t& temperature, int32_t& tintSlider) override;
    std::unique_ptr<CHistoryEntry> CopyCurrentFileSetting(int32_t index) override;
    int32_t GetCurrentFileSettingIndex() override;
    int32_t DeleteCurrentFileSetting(int32_t index) override;
    // The dust points of the current image's adjustments; none without a current file.
    virtual std::vector<CDustPoint> GetCurrentDustPoints();

    // ---- Service operations of front ends ----
    // The quiet time after a capture in which CanShowCaptureAlert answers false.
    static constexpr uint32_t kCaptureAlertQuietMs = 8000;
    // Whether a file with these adjustments may be developed: not with the input profile
    // "Morvane Default" (its name without a three-letter extension), which shows "Alert#18".
    bool CheckInputProfile(const CImageCorrection* correction);
    // The preferences' capture folder at "LastRecentCapture"; empty when there is none.
    CFileSpec GetLastRecentCaptureFolder();
    // The previewed file becomes current (its current setting applied) and the file current
    // before is previewed. Whether the switch succeeded; a refused switch changes nothing.
    bool SwapCurrentAndPreviewFile(bool force, bool quiet);
    // The browser model's document of the previewed file; null without a previewed file or when
    // the model does not hold it.
    CRawImageFile* GetPreviewDocument();
    // The kind of the current (false) or previewed (true) file's document; 0 without one.
    int32_t GetDocumentKind(bool previewed);
    // The browser model redraws the thumbnails of the current and the previewed file.
    void RefreshThumbnails();
    // The analysis tool's noise analysis of the document's current setting; its answer.
    int32_t AnalyzeCurrentFile(CRawImageFile* document);

    // ---- The current file: switching, preview geometry, raw data and dust tiles ----
    // The largest preview, in pixels, the flow loads into the image data or its preview cache:
    // the image data's preview buffer. A larger size read from a file is refused.
    static constexpr uint32_t kMaxPreviewPixels = 4320000;
    // The budget of tile bytes one store of a file's dust tiles collects.
    static constexpr uint32_t kDustTileBudget = 2097152;
    // Makes the file current with one of its settings: an index, -1 its current setting, -2 its
    // current setting without applying one and without the will-switch notice. `applySetting`
    // false keeps the image data's adjustments, `force` skips the unsaved-changes question and
    // `quiet` the view's notices and the dust gain-map refresh. True when the file became (or
    // stayed) current, or when the current file was closed (an empty path, a file without raw
    // data); false when the switch was refused (the previous file stays current), nothing was to
    // be done (the same file and setting), or a capture was opened without a camera proxy.
    // `isLargePreview` is set for every new file that loads its preview.
    bool SwitchToFile(const CFileSpec& file, bool& isLargePreview, int16_t settingIndex, bool applySetting, bool force,
                      bool quiet);
    // No file is current any more; the browser model's marks go and the browser redraws.
    void CloseCurrentFile();
    // Whether the shown adjustments differ from the current file's current setting.
    bool HasChangedSettings();
    // Unless the clock is kept, the time a capture became ready at the camera.
    void StampCaptureClock();
    // Whether the preview cache holds the file's preview: its size, tag and, into a non-null
    // destination of `capacity` samples, its pixels (counted as a use). A held preview larger
    // than the destination is not copied and answers false. 0 x 0 when not held.
    bool CopyCachedPreview(const CFileSpec& file, int32_t& width, int32_t& height, uint16_t* destination,
                           int32_t& tag, size_t capacity = size_t(kMaxPreviewPixels) * 3);
    // The as-shot neutral of a camera capture's record; false for anything else.
    bool GetFileAsShotNeutral(CRawImageFile* document, double neutral[3]);
    // Loads the document's stored dust tiles into the tile controller: their count, 0 without raw
    // data, dust points or a directory tree, and minus the number of dust points when none are
    // stored.
    int16_t LoadDustTiles(CRawImageFile* document);
    // Makes the missing gain maps of the correction's dust points, waiting for the raw read and
    // the processing jobs; what is still missing is reported on the standard error stream.
    void GenerateDustGainMaps(CRawImageFile* document, CImageCorrection* correction);
    // Writes the processed tiles of the current setting's dust points into the file's tile store,
    // within kDustTileBudget bytes; a setting without dust points drops the stored tiles.
    void StoreDustTiles(CRawImageFile* document);
    // Requests the gain maps of the dust points of the current (0) or previewed (1) file; a
    // setting whose dust serial is another back's, or a file without capture record, leaves that
    // file's processing parameters without dust points. 0.
    int32_t UpdateDustGainMaps(int32_t which);
    // The back serial text of the current (false) or previewed (true) file's capture; empty
    // without one.
    std::string GetFileBackSerial(bool previewed);
    // Whether the current file's changes are dealt with, by the preference "AdjustmentsFlow": 0
    // never stores, 1 asks (store, don't store, cancel), 2 or missing stores without asking.
    // False only when the user cancels; `stored` (may be null) tells whether they were stored.
    virtual bool AskToSaveChanges(bool* stored = nullptr);
    // Stores the last setting added to the current file again, made current; -1 without one.
    int16_t SaveLastHistoryEntry();
    // Rebuilds the reference copy of the current file's current setting.
    void RefreshDefaultSetting();
    // The preview factor from the preview size; the image size, then the factor.
    void UpdatePreviewFactor();
    void SetImageSize(int32_t width, int32_t height);
    // The loaded preview's size, else the image size reduced by the preview factor, else the
    // image size reduced to about 800 pixels.
    int32_t GetPreviewWidth() const;
    int32_t GetPreviewHeight() const;
    bool IsPreviewBoundingBoxSet(CImageFileDirectory* tree);
    // True when the raw cache holds the file's raw data; otherwise submits a "Read raw" job
    // unless one is pending or running (or no browser model can take its samples), and answers
    // false.
    bool RequestRawLoad(const CFileSpec& file);
    bool IsRawReadPending(const CFileSpec& file);
    // Returns once the current file's dust points have their gain maps, or the raw read and the
    // processing jobs that make them have ended.
    void WaitForCurrentDustAnalysis();
    static bool HasDustPointWithoutGainMap(const std::vector<CDustPoint>& points);
    bool HasCurrentFile() const;
    // A current file that is no temporary placeholder.
    bool HasSavedCurrentFile() const;

private:
    // The steps of SwitchToFile with the document open: the question, the setting, then for a
    // file that was not current its sizes, preview, records and dust tiles.
    bool LoadCurrentDocument(CRawImageFile& document, const CFileSpec& file, bool& isLargePreview, int16_t settingIndex,
                             bool applySetting, bool force, bool& rawReady, bool& storeTiles);
    bool LoadSetting(CRawImageFile& document, bool same, int16_t settingIndex, int32_t resolved, bool applySetting);
    bool LoadNewFile(CRawImageFile& document, const CFileSpec& file, bool& isLargePreview, int16_t settingIndex,
                     bool& rawReady, bool& storeTiles);
    void LoadPreview(CRawImageFile& document, const CFileSpec& file);

public:
    // Current file settings
    // Adds a copy of the setting (the caller's) to the file's settings and makes it the file's
    // current one, under the documents' mutex: a setting that differs from the file's current
    // one stores the export's rendered 16-bit preview when `renderedPreview` has one (not for a
    // foreign image), else the previews are made anew from it. For the current file, with
    // `makeCurrent` the image data takes it. The document listeners hear of the file whatever
    // the outcome. 0, or -1 when the file has no raw data, cannot be opened or written, or no
    // setting is given.
    virtual int16_t AddSettingToFile(const CFileSpec& file, const CHistoryEntry* setting, bool makeCurrent,
                                     const CTaskContextSaveFromKv* renderedPreview);
    // The document of the current file: the browser model's (false), else a new one the caller
    // deletes (true); null without a current file or raw data.
    bool OpenCurrentDocument(CRawImageFile*& document);
    int32_t GetCurrentFileSettingCount() override;
    int16_t GetCurrentSettingIndex() const { return fCurrentSettingIndex; }
    void SetCurrentSettingIndex(int16_t index) { fCurrentSettingIndex = index; }
    int32_t GetCaptureType() const { return fCaptureType; }
    void SetCaptureType(int32_t type) { fCaptureType = type; }
    bool IsCapturePending() const { return fCapturePending; }
    bool GetCurrentFileFlag() const { return fCurrentFileFlag; }
    int32_t GetCurrentFileKind() const { return fCurrentFileKind; }
    CFileSpec GetCaptureFileSpec() const { return fCaptureSpec; }
    // Tells the document listeners of the current file, the flow being the sender.
    void NotifyDocumentListeners(int32_t event);
    // The status callback hears event 4 when the file is the current file.
    void NotifyIfCurrentFile(const CFileSpec& file);
    // Closes the file first when it is current, then the browser model deletes and drops it;
    // whether it was current.
    bool DeleteFile(const CFileSpec& file);
    // DeleteFile of every document of the browser model's selection list; whether one of them
    // was current.
    bool DeleteSelectedFiles();
    // The tests reach the current-file state through it.
    friend struct sCaptureFlowTestPeer;

    // ---- Processing parameters ----
    // Fills the record that a development of the file reads from its source record (may be
    // null), the adjustments (null: those of a new setting) and the clarity map (may be null,
    // copied): white gains, exposure, film curve, noise, lens, custom white, highlight, shadow
    // fill and clarity, the levels of the document the browser model holds (without one the
    // fall-backs, logged "raw NULL in CCaptureFlow::UpdateProcessParams()"), the dust points that
    // lie on the turned frame of a capture of the adjustments' back, and whether a cached tile of
    // other adjustments may stand in. Any thread, with a record of the caller's.
    void UpdateProcessParams(sProcessParams& record, const CSourceInfo* source, const CImageCorrection* correction,
                             const CFileSpec& file, const CClarifyMap* clarityMap);
    // The flags of a filled record: the fall-back bit when its adjustments are simple enough that
    // a cached tile of other adjustments may stand in (exposure at most 1, no noise-filter bias,
    // custom white, shadow fill or clarity, white gains averaging below 2, a near-linear tone).
    static int32_t TileFlagsFor(const sProcessParams& record, const CImageCorrection& correction);
    // Refills the record of the current (false) or previewed (true) file as a preview tile's;
    // nothing when that file has no source record.
    void RefreshProcessParams(bool previewed);
    // The red, green and blue gains of the adjustments' colour temperature and tint for the
    // capture's sensor and IR filter, else for the camera's sensor and variant.
    Matrix3x1 CalculatedGain(const CSourceInfo* source, const CImageCorrection& correction) const;
    // Gives the file's adjustments the colour temperature and tint of its as-shot gains; false,
    // changing nothing, when they have a temperature already or the file has no source record.
    bool VerifyColorTemperature(bool previewed);
    // A foreign current file's white goes into the reference setting when that has none.
    void ApplyForeignColorTemperature();
    // Builds the file's clarity map from its cached 16-bit preview (after highlight recovery
    // when the adjustments ask for it) with the two amounts of the clarity filter, in blocks of
    // 20 pixels: the scales ceil(size / 20) / size, the block size and the gains to apply it
    // with come out. Without a capture record or a cached preview the file's map stays as it
    // was. The map stays the flow's.
    CClarifyMap* BuildClarifyMap(const CSourceInfo* source, const CImageCorrection* correction, bool previewed,
                                 const Matrix3x1& gains, float& scaleX, float& scaleY, double toneAmount,
                                 double contrastAmount, int32_t& blockWidth, int32_t& blockHeight, Matrix3x1& outGains);
    // The flow takes the map over; the one it held before is freed (the same map stays).
    void SetCurrentClarifyMap(CClarifyMap* map);
    void SetPreviewClarifyMap(CClarifyMap* map);
    // New manual-lens values for the current file's lens correction, when it has one.
    void UpdateLensCorrection(int32_t lensType, int32_t aperture, double distance);
    // The film curve the current raw capture was taken with; 2 for anything else.
    int32_t GetCaptureFilmCurve() override;
    // Whether the current file develops without the noise blur's mark: every file but a raw
    // capture, and a raw capture whose record lacks it.
    bool IsNoiseBlurFree() const;
    // The pixel correction's temperature conversion; null without a pixel correction.
    CColorTempConversion* GetColorTempConversion() const;
    // Width, height and bytes of the current raw capture's data: a multi-shot's image size in
    // three planes, else its bounding box in one, two bytes a sample. False, the outputs left,
    // without a current raw capture or for a size 32 bits cannot count.
    bool GetCurrentRawSize(int32_t& width, int32_t& height, int32_t& bytes) const;

private:
    // The sensor type and IR-filter code that select the colour matrix; the caller names itself
    // in the warning about an unknown filter.
    void GetSensorIdentity(const CSourceInfo* source, const char* caller, int32_t& sensorType,
                           int32_t& irFilter) const;
    // The adjustments of the current (image data's) or previewed (previewed setting's) file.
    CImageCorrection* SlotCorrection(bool previewed) const;

public:

    // ---- The previewed file and file operations ----
    // PreviewFile's answer for the file that is previewed already, or an empty path.
    static constexpr int32_t kPreviewUnchanged = int32_t(0x80C80001);
    // CheckDiskSpace's answer when a capture does not fit on the disk.
    static constexpr int32_t kDiskTooFull = -9;
    // Makes the file the previewed one: its setting (a copy), white gains, size and source
    // record, its preview in the preview cache and, for a one-shot file, its raw data requested.
    // A file the browser model does not hold, or without raw data, leaves the dummy setting and
    // size 0 x 0. Unless `quiet` the view hears of it; the browser models' marks follow. 0, or
    // kPreviewUnchanged for the previewed file itself (nothing changes) or an empty path.
    int32_t PreviewFile(const CFileSpec& file, bool quiet);
    void ClearPreviewFile();
    // 0, or kDiskTooFull when the browser model's folder has less room than a capture of the
    // capture type needs: the camera's and the browser model's pending captures are dropped.
    int32_t CheckDiskSpace();
    // Thousands of bytes a capture of `estimate` bytes needs on the disk.
    static int64_t DiskSpaceNeeded(int64_t estimate);
    // The white balance measured on the current preview (measured first when none is); the tint
    // slider value.
    int32_t GetPreviewColorTemperature(int32_t& temperature, int32_t& tint);
    // Estimates the white balance of the current camera capture's preview into the previewed
    // colour temperature and tint slider; the estimate's result, 0 without a camera capture.
    int32_t MeasurePreviewColorTemperature();
    // The steps of the measurement: the smallest reduction from 2 up that leaves at most 90,000
    // pixels, the reduced preview, and the mask of pixels without a sample above 64,000 (one bit
    // a pixel, least significant first).
    static int32_t MeasureReduction(int32_t width, int32_t height);
    static std::vector<uint16_t> ReduceForMeasure(const uint16_t* rgb, int32_t width, int32_t height,
                                                  int32_t& reducedWidth, int32_t& reducedHeight);
    static std::vector<uint8_t> BuildMeasureMask(const uint16_t* rgb, int32_t width, int32_t height);
    // The exposure of the shown image from the image data's measure and histogram levels.
    double GetExposureLevel();
    // Once a capture arrived: a badly exposed current file (level below 0.75 or above 0.9) gets
    // approval 1; whether it was marked.
    bool CheckCaptureGain();
    void SetGainCheckPending(bool pending) { fGainCheckPending = pending; }
    // Makes the file current (SwitchToFile, not quiet) and tells the status callback 2, or 3 when
    // it was current already. 0, or -1 when the switch failed.
    int32_t OpenFileWithStatus(const CFileSpec& file, int16_t settingIndex, bool applySetting, bool force);
    // With `reload` opens the current file anew (status 1); with `notify` status 5.
    void ReopenCurrentFile(bool reload, bool notify);
    // The as-shot neutral of the current camera capture; false for anything else.
    bool GetCurrentAsShotNeutral(double neutral[3]);
    // The pixel correction takes the file's sensor type and IR filter. True.
    bool SetCameraTypeFromFile(const CFileSpec& file);
    // The tools of `mask` (bit n for tool n of 13) whose adjustments differ between the shown
    // image and at least one selected file.
    uint32_t GetChangedTools(uint32_t mask);
    // Whether a batch modification of the documents takes long: many documents, or dust points
    // (with bit 15 of the mask, the caller's extra count instead).
    bool IsLongModification(const std::vector<CRawImageFile*>& documents, uint32_t mask, bool count, int32_t extra);
    // Bytes a development of the file with the description's crop and rotation takes.
    int64_t EstimateProcessingMemory(const CFileSpec& file, const CImageDescription* description,
                                     const CImageCorrection* correction, bool flag);
    // The same for an image of width x height after orientation (100 x 100 when unknown).
    static int64_t ProcessingMemory(int32_t width, int32_t height, const CImageDescription* description,
                                    const CImageCorrection* correction, bool flag);

    // The current file's IPTC datasets become the template (its metadata read anew); whether
    // there is a current file.
    bool CopyIPTCFromCurrentFile();
    // The template's datasets into the directory tree: the writer's result, 0 when it is empty.
    int32_t WriteIPTCTemplate(CImageFileDirectory* tree);
    // The template into the file's directory tree, written back in place; nothing when the
    // file cannot be opened.
    void WriteIPTCTemplateToFile(const CFileSpec& file);
    // The IPTC datasets of a capture: record version, copyright and by-line of the preferences,
    // the caption (the file's name), the date and, when the offset from GMT is known, the time.
    void AddCaptureIPTC(CRawImageFile* document);
    const CIPTCHandler& GetIPTCTemplate() const { return fIPTCTemplate; }
    // The shown adjustments replace the current file's current setting (a history entry of
    // action 3 with that setting's names), written into the file; nothing when the browser model
    // does not hold the file.
    void StoreCurrentSetting();
    // Readies the camera previews' pixel correction: the back's sensor, the capture gain and the
    // white balance of the shown adjustments, else of the preferences' camera gains (a 5000 K
    // white, stored and handed to the camera, when none are stored).
    void SetupPixelCorrection();
    // The name of a capture buffer written beside others into `folder`: "c" and the source's
    // name, then letters appended or stepped on until no "<name>.vxf" is there; empty when the
    // name would reach kCaptureBufferNameLimit characters.
    static constexpr size_t kCaptureBufferNameLimit = 27;
    static std::string CaptureBufferName(const CFileSpec& folder, const std::string& sourceName);
    // Writes a processed capture buffer (16-bit RGB samples of 14-bit values at the current
    // preview size) as a new file beside the others in the output folder, under the name
    // CaptureBufferName gives for the source: the source's record, the samples in the full
    // 16-bit range, the 16-bit preview (same size), the thumbnail, the source's stored settings
    // and the capture's IPTC datasets. The file appears under its name only once complete and
    // never over another; nothing is written, with a log line, when a buffer is missing, the
    // sizes do not fit, no name is free or any write fails.
    void SaveBufferAsFile(CRawImageFile* source, int32_t thumbnailWidth, int32_t thumbnailHeight,
                          const uint8_t* thumbnail, const uint16_t* samples, const uint16_t* preview);

    // ---- Capture arrival ----
    // Takes a picture of the capture type (0 single shot, 1 multi-shot, 2 micro-shot, 3 preview,
    // 7 six-shot) with the camera proxy into a new raw file and completes that file; a capture
    // to be shown becomes the current file. `shown` (may be null) is set on entry and finally
    // tells whether it did (never after a failure). 0, kDiskTooFull, -16 (failed silently) or the proxy's failure; each
    // outcome shows at most one alert of the catalogue.
    int32_t Capture(int32_t captureType, bool* shown);
    // The proxy takes the image description's capture type, then the preview target.
    void ApplyCaptureGeometry(int32_t mode);
    // The capture preview's size and reduction factor from the proxy, and the preview target
    // with the mode handed to it.
    void UpdatePreviewTarget(int32_t mode);
    // The service key file's "REPRODUCTION", "TEMP" (2000 to 50000) and "TINT" (-100 to 100)
    // into the correction; whether any applied.
    bool ApplyServiceKeyOverrides(CImageCorrection* correction);
    // A new setting of action 1 from the shown adjustments becomes the document's current one,
    // dated now like the document's capture; with `setApproval` the default approval level of
    // the preferences (3, none, stored as 0) for back types up to 14.
    void RecordCaptureSetting(CRawImageFile* document, bool setApproval);
    // The stored numbers of the alerts of an image status ("ImageStatus") and a capture result
    // ("CaptureError"): the key index plus 1, 0 for no alert.
    static int32_t GetImageStatusNumber(int32_t status);
    static int32_t GetCaptureErrorNumber(int32_t result);
    // Whether every pixel of the preview's inner area (10 pixels in from each side) stays below
    // 500 in all three channels; previews below 21 or above 4999 pixels a side never are.
    static bool IsDarkPreview(const uint16_t* rgb, int32_t width, int32_t height);
    // The hidden name beside a capture's own that the camera writes it under until it is complete.
    static CFileSpec PartialCaptureSpec(const CFileSpec& capture);

private:
    int32_t CaptureAndComplete(int32_t captureType, bool& shown);
    void PrepareCaptureColor();
    int32_t ReceiveCapture(int32_t captureType, bool toShow, bool& shown, bool& dontShow, int32_t& imageStatus);
    void CompleteCapture(CRawImageFile& document, bool shown, bool proxyHides);
    void CachePreviewOfCapture(int32_t width, int32_t height, const uint16_t* fallback);
    void WriteCaptureGPS(CRawImageFile& document);
    void StoreFilmCurve(CRawImageFile& document, int32_t filmCurve);
    void GiveCaptureItsName(CRawImageFile& document);

private:
    void CachePreviewedImage(CRawImageFile& document, const CFileSpec& file);

public:

    // ---- Metadata of documents ----
    // Gives the document (none: nothing) a copy of the capture metadata template; with
    // `withCaptureDate` the template's creation date becomes that of the DateTime tag of `dated`
    // (the document itself when null: a new file of an import, not yet written, has no date of
    // its own and takes its capture's). An empty template is made for the date when none is set
    // up. Nothing without either. The template is this call's copy: no other document sees it.
    void ApplyMetadataTemplate(CRawImageFile* document, bool withCaptureDate, const CRawImageFile* dated = nullptr);
    // One metadata record for the browser model's selected documents, for editing them together:
    // the first selected document's values; a value the other selected documents do not share
    // becomes the "Label#12" text, the rating the range of theirs ("25" for 2 to 5) and the
    // keywords those all have. 0, or -1 when nothing is selected or the first selected document
    // has no metadata to read; `result` holds what could be merged either way.
    int16_t MergeSelectionMetadata(CXMPData& result);

    // ---- Changing many files at once, undoing and redoing it ----
    // The mask and action of a batch that turns each file as its camera's horizon says.
    static constexpr uint32_t kHorizonMask = 0x80000;
    static constexpr int32_t kHorizonAction = 19;
    // Applies one change to the documents (the browser model's document of a file stands in for
    // the given one): the adjustments of `mask` (CImageSetting::CopyAdjustments bits) from setting
    // `settingId` (-1 the image data's adjustments) as a new setting with the action code, the XMP
    // data (or, with `keywords`, its subject merged with the keywords text), a new name from the
    // name handler and the approval level (0 to 2; others leave it). Only raw (kind 0) and
    // foreign (kind 4) documents take part. Each changed document's undo record goes to
    // `undoList` (deleted without one); files that cannot be opened go to `failed`. Both may be
    // null. Long batches show the flow's progress, which can cancel. 0 when a document changed,
    // else -1.
    int16_t ModifyImages(const std::vector<CRawImageFile*>& documents, uint32_t mask, int32_t action,
                         int32_t settingId, const CXMPData* xmp, const char* keywords,
                         CExportNameHandler* nameHandler, CRawImageUndoList* undoList, std::vector<CFileSpec>* failed,
                         int32_t approval);
    // The quarter turns nearest to a rotation taken within one turn (-4 to 4, half a quarter
    // rounded away from 0), and the angle left over beside them.
    static int32_t SplitBatchRotation(double rotation, double& fineAngle);
    // Whether undoing the list takes long: many records with metadata, or settings with dust
    // points to develop.
    bool IsLongUndo(const CRawImageUndoList& list, bool settings, bool metadata);
    // Exchanges every record of the list with its file's present state: the first call undoes a
    // batch, the next one redoes it. Files that cannot be opened go to `failed` (may be null).
    void UndoModification(CRawImageUndoList& list, std::vector<CFileSpec>* failed);
    // The browser model redraws the file's thumbnail.
    void UpdateThumbnail(const CFileSpec& file);
    // The shown adjustments become a new setting of the current file (action 3), made current.
    void StoreAdjustmentsAsHistory();
    // Appends to the second browser model the browser model's visible files of the approval level
    // it does not hold yet; nothing without either model.
    void CollectByApproval(int32_t level);
    // The approval level of the current (previewed) file, in its source record and its document;
    // nothing without a source record.
    void SetCurrentApproval(int16_t level);
    void SetPreviewApproval(int16_t level);
    // Front ends with a second browser hand it over here (the document controller goes to
    // SetDocumentNotifier).
    void SetSecondBrowser(CThumbnailHandler* browser) { fSecondBrowser = browser; }

private:
    struct sBatch;
    void PrepareBatch(sBatch& batch, int32_t settingId);
    void ModifyDocument(sBatch& batch, CRawImageFile* given);
    // The steps of one document: its new setting, and its new name.
    void AddBatchSetting(sBatch& batch, CRawImageFile& document, CRawImageUndoState& undo, uint32_t mask,
                         const CDateTime& now);
    void RenameBatchDocument(sBatch& batch, CRawImageFile& document, CRawImageUndoState& undo, const CDateTime& now);
    void UndoDocument(CRawImageUndoState& state, sBatch& batch);
    // The notices of a changed document: thumbnail, events 1, 6 and 5, and the current or
    // previewed file refreshed. `old` is the file's path before a rename.
    void AnnounceChangedDocument(const CFileSpec& old, CRawImageFile& document, bool settings, bool rating,
                                 bool approval, bool refreshCurrent, bool manualLens);
    void SetFileApproval(CSourceInfo* source, const CFileSpec& file, int16_t level);
    void NotifyDocumentEvent(int32_t event, const CFileSpec& file);
    void StartBatchProgress(const char* text);
    void StepBatchProgress(CRawImageFile& document, int32_t index, int32_t count);
    void StopBatchProgress();

protected:
    // The platform class: the task manager the flow owns from now on.
    void SetOwnedTaskManager(CTaskManager* taskManager);
    // The platform class: the three image caches, each with its own mutex of the task manager.
    void CreateCaches();
    void SetProgress(CProgress* progress) { fProgress = progress; }

private:
    void Construct(CImageData* imageData, CCameraProxy* cameraProxy, CThumbnailHandler* browser);
    // Registers the server; it is deleted when the manager does not take it.
    void AddServer(CTaskServer* server);

protected:
    // The flow's state; the operations of the current and previewed file, capture arrival and
    // the dust gain maps read and write most of it.
    CCameraProxy* fCameraProxy = nullptr;
    CCameraImage* fCameraImage = nullptr;
    CThumbnailHandler* fThumbnailHandler = nullptr;
    CThumbnailHandler* fDeviceBrowser = nullptr;            // no setter: stays null
    CThumbnailHandler* fSecondBrowser = nullptr;            // this application sets none
    CImageData* fImageData = nullptr;
    CDeviceManager* fDeviceManager = nullptr;
    std::unique_ptr<CImageSetting> fPreviewSetting;
    std::unique_ptr<CImageSetting> fDummySetting;
    CFileSpec fCaptureSpec;
    CFileSpec fCurrentFileSpec;
    CFileSpec fPreviewFileSpec;
    CFileSpec fCaptureSourceSpec;
    uint64_t fLastCaptureId = 0;
    int16_t fCurrentSettingIndex = -1;
    bool fCapturePending = false;
    int32_t fPreviewFactor = 4;
    int32_t fPreviewWidth = 900;
    int32_t fPreviewHeight = 900;
    int32_t fImageWidth = 0;
    int32_t fImageHeight = 0;
    int32_t fCurrentPreviewWidth = 0;
    int32_t fCurrentPreviewHeight = 0;
    int32_t fPreviewFileWidth = 0;
    int32_t fPreviewFileHeight = 0;
    bool fCurrentFileFlag = false;
    int32_t fCurrentFileKind = 2;
    bool fCurrentPreviewLoaded = false;
    uint32_t fPollTicks = 0;
    bool fCameraBusy = false;
    tGPSHelperData fCaptureGPS;
    int32_t fCaptureType = 0;
    std::unique_ptr<CCameraPixelCorrection> fPixelCorrection;
    tFlowPreviewProc fPreviewCallback = nullptr;
    void* fPreviewCallbackData = nullptr;
    tFlowStatusProc fStatusCallback = nullptr;
    void* fStatusCallbackData = nullptr;
    bool fTypeThreeCapture = false;
    int32_t fRemoteSaveCount = 0;
    CIPTCHandler fIPTCTemplate;
    CProgress* fProgress = nullptr;
    CTaskManager* fTaskManager = nullptr;
    bool fOwnsTaskManager = false;
    CFileSpec fOutputFolderSpec;
    bool fGainCheckPending = false;
    int32_t fSensorType = 0;
    int32_t fSensorVariant = 0;
    int32_t fPreviewColorTemperature = 0;
    int32_t fPreviewTint = 0;
    CRawImageFileController* fDocumentNotifier = nullptr;   // not owned; SetDocumentNotifier
    std::unique_ptr<CImageSetting> fDefaultSetting;
    std::unique_ptr<CHistoryEntry> fHistoryEntry;
    CPreferences* fPreferences = nullptr;                   // no setter: stays null
    std::unique_ptr<CCaptureNameHandler> fCaptureNameHandler;
    std::unique_ptr<CImageCacheTemplate<unsigned short>> fRawCache;
    std::unique_ptr<CImageCacheTemplate<unsigned short>> fPreviewCache;
    std::unique_ptr<CImageCacheTemplate<unsigned short>> fSpareCache;
    std::unique_ptr<CSourceInfo> fCurrentSource;
    std::unique_ptr<CSourceInfo> fPreviewSource;
    std::unique_ptr<CClarifyMap> fCurrentClarifyMap;
    std::unique_ptr<CClarifyMap> fPreviewClarifyMap;
    std::unique_ptr<CSourceInfo> fCaptureSource;
    Matrix3x1 fCurrentWhiteGains{1, 1, 1};
    Matrix3x1 fPreviewWhiteGains{1, 1, 1};
    int32_t fCurrentColorTemperature = 0;
    int32_t fCurrentTint = 0;
    double fCameraHorizon = 360.0;
    uint32_t fLastCaptureClock = 0;
    bool fKeepCaptureClock = false;
    bool fPlatformWhiteBalance = false;
    sProcessParams fCurrentParams;
    sProcessParams fPreviewParams;
    std::unique_ptr<CLensCorrectionBase> fLensCorrection;
    sProcessParams fTileParams;
    CRawImageFile* fTileDocument = nullptr;
    std::vector<CDustPoint>* fTileDustPoints = nullptr;
    std::unique_ptr<CProcessedTileController> fTileController;
    std::unique_ptr<CAnalyzeTool> fAnalyzeTool;
    std::unique_ptr<CCaptureSequencer> fCaptureSequencer;
    std::function<double()> fMemoryGauge;
};
