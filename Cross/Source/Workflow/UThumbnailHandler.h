#pragma once
// The browser model: the in-memory model of one folder, collection or camera storage. It owns
// one open document per file, keeps which of them pass the filter and in which order they are
// shown, which are selected and which stand for captures still arriving, and it completes the
// export job orders. Everything that touches the screen or the user's files is a virtual
// operation of the platform class.
//
// The lists belong to the thread that bound the model (the main thread): on any other thread
// the lookups answer as if the model held no document, and in debug builds every operation
// that changes a list stops the program when called there.
#include "UDateTime.h"
#include "UFileReference.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CCameraProxy;
class CCaptureFlow;
class CExportJob;
class CExportNameHandler;
class CHistoryEntry;
class CImageData;
class COutputPreset;
class CProgress;
class CRawFolderInfo;
class CRawImageFile;
class CRawImageFileController;
class CRawTiffHeader;
class CTaskContext;
class CTaskContextImageFileReader;
class CX12Transfer;
class CX12_FileData;
class CX12_ImageData;
class CX12_ImageDirectory;
class CXMPData;

// One export batch: how it is reported when done, its id, the exports still to report, the
// files exported so far and further files reported with it.
struct sExportBatch {
    sExportBatch(int32_t kind, int32_t id, int32_t remaining) : fKind(kind), fId(id), fRemaining(remaining) {}
    // Stores the three numbers and empties both lists.
    void Reset(int32_t kind, int32_t id, int32_t remaining);
    void AddExtraFiles(const std::vector<CFileSpec>& files);

    int32_t fKind;
    int32_t fId;
    int32_t fRemaining;
    std::vector<CFileSpec> fExported;
    std::vector<CFileSpec> fExtraFiles;
};

// Names files from a counter: prefix, infix and the counter padded with "0" to the digits.
class CJobInfo {
public:
    CJobInfo() = default;
    virtual ~CJobInfo() = default;
    // The name of the counter's value; with `advance` the counter then goes on by one. A counter
    // of more digits than fDigits is written whole.
    std::u16string MakeName(bool advance);

    std::u16string fPrefix;
    std::u16string fInfix;
    int32_t fCounter = 0;
    int32_t fDigits = 5;
};

class CThumbnailHandler {
public:
    // The kinds of BuildSelection.
    static constexpr int32_t kSelectAll = 0;
    static constexpr int32_t kSelectByApproval = 1;
    static constexpr int32_t kSelectSelected = 2;
    // The process-wide thumbnail cache: bytes of reduced copies in memory, bytes of a record.
    static constexpr uint32_t kThumbnailCacheBytes = 3000000;
    static constexpr uint32_t kThumbnailRecordBytes = 270008;
    // The task manager's indexed mutex that guards documents job threads read.
    static constexpr int32_t kDocumentMutex = 4;

    CThumbnailHandler();
    CThumbnailHandler(const CThumbnailHandler&) = delete;
    CThumbnailHandler& operator=(const CThumbnailHandler&) = delete;

    // ---- The virtual operations, in slot order; "= 0" ones are the platform class's ----
    virtual ~CThumbnailHandler();
    // Redraws the file's thumbnail; with both flags only redraws.
    virtual void UpdateThumbnail(const CFileSpec& spec, bool dontRead, bool dontCreate) = 0;
    virtual void UpdateContents() = 0;
    // Removes the file's document from both lists and deletes it; its cache entries go, the
    // listeners hear of it and FileDeleted runs.
    virtual void RemoveFile(const CFileSpec& spec);
    // The flow's current file: the old and the new one are redrawn.
    virtual void SetCurrentMark(const CFileSpec& spec);
    // Names a new capture.
    virtual void MakeCaptureFileSpec(CFileSpec& spec, int32_t flag) = 0;
    virtual void Reserved1() {}
    virtual void RefreshFull() = 0;
    virtual int32_t DeleteFileWithConfirmation(const CFileSpec& spec) = 0;
    virtual int32_t MoveFileToTrash(const std::vector<CFileSpec>& files) = 0;
    virtual int32_t CheckFileVolume(const CFileSpec& spec) = 0;
    virtual int64_t GetFolderFreeSpace() = 0;
    virtual void NotifyImageDeleted(const CFileSpec&) {}
    virtual int32_t Reserved2() = 0;
    virtual int32_t AutoExport(const std::vector<CFileSpec>&) { return 0; }
    // -1 (as 16 bits) sets every visible document's flag; another position out of range does
    // nothing.
    virtual void SelectFile(int32_t position, bool on);
    virtual int32_t GetFileDates(const CFileSpec& spec, CDateTime& creation, CDateTime& modification) = 0;
    virtual bool IsFileBeingCopied(const CFileSpec&) { return false; }
    virtual bool ContainsFile(const CFileSpec& spec) = 0;
    virtual void ProcessPendingFile(const CFileSpec& spec) = 0;
    virtual void RemovePendingFile(const CFileSpec& spec) = 0;
    virtual void ThumbnailUpdated(const CFileSpec& spec) = 0;
    virtual bool CheckFileReadable(const CFileSpec& spec) = 0;
    virtual void Reserved3() = 0;
    virtual void InvalidateThumbnail(const CFileSpec& spec) = 0;
    virtual void RenamePendingFile(const CFileSpec& from, const CFileSpec& to) = 0;
    virtual void ProcessPendingFiles() = 0;
    // Free disk space and counts; called after every rebuild of the visible list.
    virtual int32_t UpdateFolderInfo() = 0;
    // Drops the file's item from the 8-bit preview cache of the flow's document controller.
    virtual void FileDeleted(const CFileSpec& spec);
    // Whether the 8-bit preview cache of the model's document controller holds the document.
    virtual bool IsThumbnailCached(CRawImageFile* document);
    virtual void StartViewProgress() {}
    virtual void StopViewProgress() {}
    // A document of a foreign image file; none in the base.
    virtual CRawImageFile* CreateForeignImageFile(const CFileSpec& spec, int32_t flag);
    virtual CRawImageFile* OpenForeignImageFile(const CFileSpec&) { return nullptr; }
    virtual void Reserved4() {}
    virtual void FolderContentsChanged() {}
    // Whether the document belongs in the visible list; no side effect.
    virtual bool PassesFilter(CRawImageFile* document);
    // Renames the document's file and its sidecar: a name without an extension keeps the file's.
    // The rename's code (-48 when a file has the name; shown to the user with `reportErrors`);
    // a failed rename leaves the document as it was.
    virtual int16_t RenameFile(CRawImageFile* document, std::string& newName, bool reportErrors);
    virtual void Reserved5() = 0;
    virtual CProgress* NewProgress() = 0;
    // Redraws the whole view from the visible list.
    virtual void RefreshView() = 0;
    virtual void MakeItemVisible(int32_t position) = 0;
    virtual int32_t MakeSelectionVisible() = 0;
    // Selects exactly the visible documents the list names; the paths that named none stay in
    // the list. Answers what MakeSelectionVisible answers.
    virtual int32_t SelectFiles(std::vector<CFileSpec>& list);
    // The import server's report of an ended import job: the destination folder, the imported
    // files and the job's batch id (0 for none).
    virtual void FinishedImporting(const CFileSpec& folder, const std::vector<CFileSpec>& files, int32_t batchId) = 0;
    virtual int32_t SortAndRedraw() { return 0; }
    virtual void ShowRating(int32_t rating) = 0;
    virtual void SubscribeFolder() {}
    virtual int32_t UnsubscribeFolder() { return 0; }
    // A new copy of the path, owned by the caller.
    virtual CFileSpec* NewFileSpec(const CFileSpec& spec) { return new CFileSpec(spec); }
    virtual void InvalidatePlatformCache(const CFileSpec&) {}
    virtual int32_t RenameFileOnDisk(const CFileSpec& from, const CFileSpec& to) = 0;

    // ---- Construction and binding ----
    // Binds the flow. With a flow, the process-wide thumbnail cache is made and registered when
    // none is and this is no device browser. The calling thread owns the lists from now on.
    void SetCaptureFlow(CCaptureFlow* flow);
    CCaptureFlow* GetCaptureFlow() const { return fCaptureFlow; }
    const CFileSpec& GetCurrentFolder() const { return fCurrentFolder; }
    // Whether the current folder is the razar collection (".*collection*/Razar Collection").
    bool IsRazarCollection() const;
    // The camera proxy the starter sets after SetCaptureFlow; the import converts with it.
    void SetCameraProxy(CCameraProxy* proxy) { fCameraProxy = proxy; }
    CCameraProxy* GetCameraProxy() const { return fCameraProxy; }
    // The camera storage's directory the model lists; not owned.
    void SetImageDirectory(CX12_ImageDirectory* directory) { fImageDirectory = directory; }
    CX12_ImageDirectory* GetImageDirectory() const { return fImageDirectory; }

    // ---- Lists and lookup (positions from 0; "all" the all list, else the visible one) ----
    int32_t GetFileCount(bool all) const;
    // With `selected`, the position among the selected visible documents.
    CRawImageFile* GetFileAt(int32_t position, bool all, bool selected);
    // The first document of that file; -1 or null when none, and always off the owning thread.
    int32_t FindIndex(const CFileSpec& spec, bool all);
    CRawImageFile* FindFile(const CFileSpec& spec, bool all);
    // The visible document of a camera-storage record (back serial number in the upper 32 bits
    // of the image id, the record's id in the lower).
    int32_t FindIndexOfStorageRecord(const CX12_FileData& record);
    CRawImageFile* FindFileOfStorageRecord(const CX12_FileData& record);
    // The first visible camera-storage document whose raw header has the same EXIF
    // ImageUniqueID as `header`.
    int32_t FindIndexOfCapture(const CRawTiffHeader* header);
    CRawImageFile* FindFileOfCapture(const CRawTiffHeader* header);
    // The id of the model's document, else of the file read now (0 when its header is not
    // complete).
    uint64_t GetImageIDOfFile(const CFileSpec& spec);
    // The first visible position before which a document of the file and date would sort.
    int32_t FindInsertPosition(const CFileSpec& spec, const CDateTime& captureDate);
    std::vector<CRawImageFile*> ListByApproval(int32_t level, bool all) const;
    // Whether the visible documents of the flow's browser model hold one of that image id;
    // false off the owning thread.
    bool IsInFlowBrowser(uint64_t imageId);
    int16_t GetTag() const { return fTag; }
    void SetTag(int16_t tag) { fTag = tag; }

    // ---- Selection ----
    // Fills the scratch selection in visible order: kind 0 every document, 1 those whose
    // approval bit is set in `mask` (-1 the model's approval mask), 2 the selected ones. `kinds`
    // receives the OR of 1 << source type. The number chosen.
    int32_t BuildSelection(int32_t kind, int32_t mask = -1, uint32_t* kinds = nullptr);
    std::vector<CRawImageFile*> ListSelection(int32_t kind, int32_t mask);
    CRawImageFile* TakeNextSelected();
    int16_t CountSelected() const;
    CRawImageFile* GetFirstSelected() const;
    CRawImageFile* GetLastSelected() const;
    int32_t GetFirstSelectedIndex() const;
    int32_t GetLastSelectedIndex() const;
    bool IsSelectedAt(int32_t position) const;
    // Asks the platform whether each selected file is still there.
    void CheckSelectedFiles();

    // ---- Sorting and filtering ----
    // The setters do not re-sort.
    void SetSortKind(int32_t kind) { fSortKind = kind; }
    void SetSortDescending(bool on) { fSortDescending = on; }
    void SetSortByRating(bool on) { fSortByRating = on; }
    // Sorts both lists stably; true when the visible order changed. Sort kind 2 sorts nothing.
    // The read-ahead cursors are reset in every case.
    bool SortFiles();
    // Whether `a` sorts before `b` under the settings of the last SortFiles.
    static bool CompareFiles(CRawImageFile* a, CRawImageFile* b);
    // Rebuilds the visible list from the all list, sorts and refreshes the folder info.
    int32_t UpdateVisibleFiles();
    void SetApprovalFilter(int32_t mask);
    void SetRatingFilter(int32_t mask);
    // A new text rebuilds the visible list.
    void SetFilterText(const std::string& text);

    // ---- Pending captures ----
    // The placeholder of the capture: an existing one of that id, else a new one named by
    // MakeCaptureFileSpec and dated `captureDate` (now, without GMT offset, when null).
    CRawImageFile* AddPendingCapture(uint64_t imageId, const CDateTime* captureDate);
    CRawImageFile* FindPendingCapture(uint64_t imageId) const;
    CRawImageFile* FindPendingCaptureBySpec(const CFileSpec& spec) const;
    CRawImageFile* GetFirstPendingCapture() const;
    void RemovePendingCapture(uint64_t imageId);
    // The alert text the last MakeCaptureFileSpec set; empty when none.
    const std::string& AlertText() const { return fAlertText; }

    // ---- Adding and removing documents (the model owns what it is given) ----
    // Appends the document, replacing the placeholder of its file (or else of its image id).
    void AddFile(CRawImageFile* document);
    // 0 added, -1 for a temporary placeholder path or a file without raw data.
    int32_t AddFileFromSpec(const CFileSpec& spec, const CDateTime& fileDate, const CDateTime& captureDate);
    // The record is the document's from now on. 0 added, -1 without raw data.
    int32_t AddStorageImage(CX12_ImageData* record);
    // The header is the document's from now on. 0 added, -1 without raw data.
    int32_t AddCaptureFile(CRawTiffHeader* header, const std::string& path, int32_t index);
    void InsertFile(CRawImageFile* document, int32_t position);
    // Puts the documents before the one shown at `position` (appends past the end).
    void MoveFiles(int32_t position, const std::vector<CRawImageFile*>& documents);
    // Deletes every document but the pending captures, which stay.
    void ClearFiles();
    // Removes every document the last scan did not find, placeholders excepted; their paths go
    // to `removed` when given. The number removed.
    int16_t RemoveMissingFiles(std::vector<CFileSpec>* removed);
    void ClearPresentFlags();
    void StoreOrderInFolderInfo();

    // ---- Approval ----
    void SetApproval(CRawImageFile* document, int32_t level);
    void SetApprovalAt(int32_t position, int32_t level);
    void SetApprovalOfSelected(int32_t level);

    // ---- Current-file marks and navigation ----
    void SetPreviewMark(const CFileSpec& spec);
    const CFileSpec& GetCurrentMark() const { return fCurrentMark; }
    const CFileSpec& GetPreviewMark() const { return fPreviewMark; }
    void OpenFirstSelected();
    void OpenNeighbour(bool forward, bool flag);

    // ---- Document-change listener ----
    void SetDocumentController(CRawImageFileController* controller);
    static void DocumentListener(int32_t event, const CFileSpec& spec, void* data, void* sender, void* userData);
    void DocumentChanged(int32_t event, const CFileSpec& spec);

    // ---- Export job orders and batches ----
    // Takes the order over; one whose files are all done writes its "job.inf", removes and
    // deletes its sources when it asks to, and is deleted. An incomplete order waits in the
    // list of orders.
    void ExportJobFinished(CExportJob* job);
    const std::vector<CExportJob*>& GetExportJobs() const { return fExportJobs; }

    // ---- Export of files (main thread) ----
    // Submits the export of the files with the preset into the folder: one job per file, one job
    // for all files of a layered format, all counted in one new batch of kind `tag`. Each file is
    // named by `names` with the date (the flow's current date and time when null) and rendered
    // with the import adjustment (a capture not yet converted), the image data's adjustments
    // (`useCurrent`, or the flow's current file) or its own current setting. The caller's preset
    // and the flow's image description are left as they were. The result of the last file
    // handled: 0 submitted, -1 a step failed (every later file is then skipped, still named), or
    // the result of a camera-storage image's temporary import; `jobId` receives the id of the last
    // job submitted (0 when none). A batch counts only the jobs that were submitted.
    int16_t ExportFiles(const std::vector<CRawImageFile*>& files, const CFileSpec& folder, const CDateTime* date,
                        const COutputPreset* preset, CExportNameHandler* names, int32_t tag, bool internal,
                        int32_t* jobId, bool useCurrent);
    // A new batch of that kind expecting `jobs` reports; its id (the count of batches so far).
    int32_t StartExportBatch(int32_t kind, int32_t jobs);
    // An export job of the batch has ended, written or not. Once the batch's last job is in and it
    // exported files, they are revealed (kind 2 or 12), opened (1 or 11) or announced by a
    // notification, and a kind of 10 and more moves the further files into the done folder; the
    // batch then goes. Whatever the batch, the current folder is read again when it is the
    // destination's folder.
    void ReportExported(const std::vector<CFileSpec>& sources, const CFileSpec& destination, int32_t batch,
                        bool succeeded);

    // ---- Import (the transfer converts with the camera proxy) ----
    // Imports the sources in order into the folder, each under the name the name handler makes
    // for it (with `date`, else the flow's date and time) and the clash rule of ImportDestination.
    // Every destination is among the own-job files while it is imported (and stays there when it
    // was imported) and among the files being written until its import has ended. The job
    // context's count of files still to import follows each file. A capture that a file in the
    // folder holds already is not converted again: that file counts as its import. Stops at the
    // first failure: 0 when every file was imported, else that file's result.
    int16_t ImportFiles(const std::vector<CRawImageFile*>& sources, const CFileSpec& folder, CExportNameHandler& names,
                        const CHistoryEntry* history, const CXMPData* xmp, CProgress* progress, bool rawCodes,
                        const CDateTime* date, std::vector<CFileSpec>* imported, CTaskContext* context);
    // The destination of one source: a foreign image already in the folder under its own base
    // name is imported where it stands; otherwise "<base>[_n].<extension>" (the foreign image's
    // own extension, else ".vxf") where nothing stands, or where a raw file of this same capture
    // stands, which `holdsCapture` then tells (the capture is imported already). A pattern with
    // the sequence number makes its base again on a clash; one whose names keep repeating falls
    // back to the "_n" counter.
    CFileSpec ImportDestination(CRawImageFile* source, const CFileSpec& folder, CExportNameHandler& names,
                                std::string base, const CDateTime* date, bool* holdsCapture = nullptr);
    // Imports one source into `destination`: a foreign image is copied (or taken where it
    // stands), any other capture converted into a new corrected raw file. The file gets a copy
    // of the XMP data with the capture's date (or the flow's metadata template), a copy of
    // `history` named and dated as an import with the capture's manual lens, crop and fitting
    // dust points, and previews rendered with that setting through the model's image data; it
    // takes its name only when whole. Results: 0 imported (its name added to `imported`), -17
    // no destination document; with `rawCodes` the conversion's own code, else the failure is
    // shown to the user and the result is 1 (a conversion result 2 is asked about once per
    // `askedOnce` and may be accepted). A failure leaves nothing under the destination's name.
    int16_t ImportFile(CRawImageFile* source, CRawImageFile* nextSource, const CFileSpec& destination,
                       std::vector<CFileSpec>* imported, const CHistoryEntry* history, const CXMPData* xmp,
                       CProgress* progress, bool* askedOnce, bool rawCodes);
    // Converts a camera capture (a raw file that is not already corrected) into a new
    // "Zevrin_tempImport_<n>.vxf" of the private temporary folder with the flow's metadata
    // template and replaces `spec` by it, setting `converted`; any other file is left as it is.
    // 0, 1 cancelled, -1 failed (the temporary file is then gone).
    int16_t ImportToTemporaryFile(CFileSpec& spec, bool& converted, const CHistoryEntry* history, CProgress* progress,
                                  int32_t rawCodes);
    // Whether a document of the camera's storage is to be taken: mode 0 and 4 every one, 1 those
    // whose approval bit is set in `mask`, 2 and 3 the selected ones; a document whose image id
    // the flow's browser model shows already is not. Modes above 4 take none.
    bool NeedsTransfer(CRawImageFile* document, int32_t mode, int32_t mask);
    // A conversion's result as the import takes it: with raw codes the code itself; else the
    // user is told ("CaptureError" n - 1, or scripted message 13 with the code), and a result 2
    // is asked about once per `askedOnce` (0 when the second button accepts it, also for every
    // later one; without `askedOnce` it fails).
    int32_t ReportConversionResult(int32_t code, bool* askedOnce, bool rawCodes);
    // The alert number of a conversion result: "CaptureError" index n - 1 shows it; 0 none.
    static int32_t CaptureErrorNumber(int32_t code);

    // ---- Smaller operations beside the import ----
    // The first visible (then, when asked, any) document of that image id; null for id 0.
    CRawImageFile* FindFileByImageID(uint64_t imageId, bool all);
    // Whether the flow's browser model holds a document of the same image id among its visible
    // (and, when asked, all) documents; false off the owning thread.
    bool IsInFlowBrowser(CRawImageFile* document, bool all);
    // Whether a document of the mode's selection has the source type; `rawKept` is set when one
    // of source type 1 is chosen (`rawOther` never is).
    bool SelectionHasSourceType(int32_t sourceType, int32_t mode, bool& rawKept, bool& rawOther);
    // Adds the model's rights notice, by-line and keywords to the document's IPTC datasets (its
    // own keywords go first unless kept) and writes it. 0, or -1 when it was not written.
    int32_t ApplyIPTCDefaults(CRawImageFile* document);
    // The extension an export with the preset writes; ".vxf" without one.
    static std::string GetOutputExtension(const COutputPreset* preset);
    // For a layered export of two or more files that all remove moire without the noise filter:
    // asks whether to export anyway; true for the first button. False without asking otherwise.
    bool ConfirmLayeredMoireExport(const std::vector<CRawImageFile*>& files, const COutputPreset* preset,
                                   const COutputPreset* second);
    // A device browser only: deletes the selected documents, a camera capture file with the
    // user's confirmation and every other one on the camera's storage (sent in batches), and
    // drops them from the model. The number handled; 0 for any other browser.
    int32_t DeleteSelectedFiles();
    // The names an export of the files with the first preset (and, with `both`, the second)
    // would make, without advancing the handlers' sequence numbers: -1 with the first name
    // planned twice in `name` (across both only into one folder), 1 with the first planned name
    // that exists already, else 0.
    int32_t CheckExportNames(const std::vector<CRawImageFile*>& files, const CDateTime* date, bool both,
                             const CFileSpec& folder1, const COutputPreset* preset1, CExportNameHandler* names1,
                             const CFileSpec& folder2, const COutputPreset* preset2, CExportNameHandler* names2,
                             std::string& name);

    // Files the system's own jobs have written or are writing; automatic export skips them.
    // Removing an absent file does nothing. Any thread.
    void AddOwnJobFile(const CFileSpec& spec);
    void RemoveOwnJobFile(const CFileSpec& spec);
    bool IsOwnJobFile(const CFileSpec& spec);
    // Destinations a job is writing at this moment; the file reader leaves them alone.
    void AddFileBeingWritten(const CFileSpec& spec);
    void RemoveFileBeingWritten(const CFileSpec& spec);
    bool IsFileBeingWritten(const CFileSpec& spec);

    // The progress mark of a visible document (main thread): 0 to 100 percent of an export, -1
    // done or none, -2 queued; its thumbnail is drawn again. A file that is not visible is
    // left alone.
    void SetFileProgress(const CFileSpec& spec, int32_t progress);
    // The visible document's mark; -1 without one.
    int32_t GetFileProgress(const CFileSpec& spec);

    // ---- Reads of the image-file reader ----
    // Starts at most `count` background thumbnail reads from the read-ahead window (80 files
    // after the last one shown, then 40 before the first, each position tried once per window;
    // at most 100 positions a call): 0, or kStatusNothingStarted when none was started. Nothing
    // is read before the view has reported what it shows.
    virtual int32_t ReadNextThumbnails(int32_t count);
    // The view's first and last visible position; a new range opens a new read-ahead window.
    void SetVisibleRange(int32_t first, int32_t last);
    // Submits one "Read preview" job for a raw file (kind 0) or foreign image (kind 4) whose
    // thumbnail is not requested yet, with `wait` until it has ended: kStatusPreviewSubmitted;
    // 0 when nothing is to be done; kErrNoReadablePreview for the other kinds.
    int32_t ReadThumbnail(CRawImageFile* document, bool wait);
    // kErrNotNow when the document is missing, requested, a placeholder or cached; else
    // ReadThumbnail without waiting.
    int32_t ReadThumbnailIfNeeded(CRawImageFile* document);
    // ReadThumbnail of the visible document at the position (0 out of range).
    int32_t ReadThumbnailAt(int32_t position, bool wait);
    // Cancels every job of the image-file reader; 0 without a flow.
    int32_t CancelAllReads();
    // DNG files and camera-storage images always; others when the 8-bit preview cache holds them.
    bool IsThumbnailAvailable(CRawImageFile* document);
    // A forward read-ahead that starts no more reads than the 8-bit preview cache has room for:
    // whether files are left to read.
    bool ReadNextThumbnailsWithinCache(int32_t count);
    // The razar collection in the preferences: entries that do not resolve are passed over.
    // Adding or removing the flow's current file tells the document listeners (event 1); a file
    // removed while the collection is shown leaves the model. False when nothing changed.
    bool IsInRazarCollection(const CFileSpec& spec);
    bool AddToRazarCollection(const CFileSpec& spec);
    bool RemoveFromRazarCollection(const CFileSpec& spec);
    // The camera storage's directory and its volume name (empty without one).
    bool HasImageDirectory() const { return fImageDirectory != nullptr; }
    void GetStorageVolumeName(char* buffer) const;
    // The place of the current folder's information file, "RawInfo.xml".
    CFileSpec GetRawInfoSpec() const;
    // The kind of the current folder: 0 none, 1 a folder, 2 a device, 3 the razar collection.
    int32_t GetFolderKind() const;
    // Lists the camera storage's images into the lists (only those of the folder of that name,
    // and those under "Morvane/", when a name is given): a document is added for each new
    // capture, one of the same capture stays, the others go. With a progress object and 11
    // entries or more the progress is shown and can end the listing early.
    void ReadCameraStorage(CProgress* progress, const std::string& folder);
    // The storage's directory lists the folder (its device list), or the storage itself for null.
    void SetStorageFolder(const CFileSpec* spec);
    // Takes the images of the mode from the storage into the directory's folder, which `spec`
    // receives; 0 without `spec` or directory (nothing is taken from a storage on this platform).
    int32_t TransferFromStorage(int32_t mode, CFileSpec* spec);
    // Reloads the current folder: a folder or the razar collection through a folder read of the
    // reader, a device's storage at once; `select`, when given, names the files to select once
    // the contents are in.
    void ReadContentsFolder(std::unique_ptr<std::vector<CFileSpec>> select);
    // ReadContentsFolder, unless the reader's folder read in progress still lists the folder as
    // it is.
    void RefreshContents();
    // Removes the pending and cancels the running folder reads (request 0) or preview reads
    // (request 2) of the image-file reader; `wait` goes to the cancel.
    void CancelDirectoryReads(bool wait);
    void CancelThumbnailReads(bool wait);
    // Main thread: what a folder read needs of the model, put into its job when it is
    // submitted (every document's path, file date and selection).
    void SnapshotDocuments(CTaskContextImageFileReader& context) const;
    // Main thread: merges a finished folder read. A read of another folder than the current one
    // merges nothing (its documents go with the job). Otherwise every document the read found
    // unchanged is present, the others go (placeholders stay), the read's new documents join
    // the lists (a replaced file's document takes the old one's selection), newly appeared files
    // go to automatic export when it is on, and the read-ahead window closes. The documents the
    // model takes leave the context.
    void DirectoryRead(CTaskContextImageFileReader& context);
    // Hands the new documents to AutoExport, without those the system's jobs wrote or an export
    // job writes and those replaced in the same scan (`removed`).
    // Replaces the lists by the raw documents of the files the source browser's folder
    // information names, in its order.
    void LoadFromFolderInfo();
    // Answers whether the contents changed since the last call, and clears the mark.
    bool TakeContentsChanged() { return std::exchange(fContentsChanged, false); }
    void CollectAutoExportFiles(const std::vector<CRawImageFile*>& documents, const std::vector<CFileSpec>& removed);

protected:
    // The transfer a storage listing reads the images' headers through.
    virtual std::unique_ptr<CX12Transfer> NewStorageTransfer();
    // Whether the calling thread owns the lists.
    bool IsOwningThread() const { return std::this_thread::get_id() == fOwningThread; }
    // In debug builds, stops the program when a list is changed off the owning thread.
    void CheckOwningThread(const char* operation) const;

    // The model's state; the operations of thumbnails, folder contents, import and export of
    // later units read and write most of it.
    std::vector<CRawImageFile*> fVisibleFiles;      // not owned: the documents shown, in order
    std::vector<CRawImageFile*> fAllFiles;          // owned
    std::vector<CRawImageFile*> fPendingCaptures;   // not owned: each is also in fAllFiles
    std::string fAlertText;                         // MakeCaptureFileSpec's alert, when any
    std::vector<CRawImageFile*> fSelection;         // not owned: scratch of BuildSelection
    int16_t fTag = -1;
    int32_t fSortKind = 0;                          // 0 name, 1 capture date, 2 unsorted
    bool fSortDescending = false;
    bool fSortByRating = false;
    bool fShowImported = false;
    bool fShowSingleShot = true;
    bool fShowMultiShot = true;
    bool fShowDNG = true;
    bool fShowForeign = true;
    CCaptureFlow* fCaptureFlow = nullptr;
    CX12_ImageDirectory* fImageDirectory = nullptr;
    CCameraProxy* fCameraProxy = nullptr;
    std::string fFilterText;
    std::string fDefaultRightsNotice;
    std::string fDefaultByline;
    std::vector<std::string> fDefaultKeywords;
    bool fKeepKeywords = true;
    int32_t fApprovalMask = 1;
    CFileSpec fCurrentFolder;
    int32_t fReadAheadNext = -1;
    int32_t fReadAheadPrevious = -1;
    int32_t fReadAheadEnd = -1;
    int32_t fReadAheadStart = -1;
    std::string fJobCode;
    bool fWriteJobOrder = false;
    std::vector<CExportJob*> fExportJobs;           // owned
    bool fJobDeletesSources = false;
    bool fIsDeviceBrowser = false;
    int32_t fApprovalFilter = 0;
    int32_t fRatingFilter = 0;
    std::set<std::string> fRawExtensions{"vxf", "kvw"};
    CRawImageFileController* fDocumentController = nullptr;
    CRawFolderInfo* fFolderInfo = nullptr;          // owned
    CThumbnailHandler* fSourceBrowser = nullptr;
    CThumbnailHandler* fLinkedBrowser = nullptr;
    bool fContentsChanged = false;
    CFileSpec fPreviewMark;
    CFileSpec fCurrentMark;
    int32_t fExportBatchCount = 0;
    std::vector<sExportBatch*> fExportBatches;      // owned
    CImageData* fThumbnailImageData = nullptr;      // owned; the platform class makes it
    int32_t fFirstShown = -1;
    int32_t fLastShown = -1;
    // Read only by the platform class.
    bool fAllowDelete = true;
    bool fFolderInfoSecondPart = false;

private:
    // A converted capture whose raw data its transfer's writer is still writing: the transfer
    // and the document it writes, kept until the write has ended.
    struct sImportWrite;
    // ImportFile; with `overPlaceholder` the destination may be an empty file that claims its
    // name, which the converted file then replaces. With `deferred` a capture's raw data may
    // still be written when the call returns 0: the write is handed over there (and its name
    // not yet added to `imported`), to be ended with FinishImportWrite.
    int16_t Import(CRawImageFile* source, CRawImageFile* nextSource, const CFileSpec& destination,
                   std::vector<CFileSpec>* imported, const CHistoryEntry* history, const CXMPData* xmp,
                   CProgress* progress, bool* askedOnce, bool rawCodes, bool overPlaceholder,
                   std::unique_ptr<sImportWrite>* deferred = nullptr);
    // The conversion and the completion of a capture's file: 0 or the failing code. The
    // previews go into the new file before its raw data is handed to the transfer's writer;
    // with `deferred` the write is left running there, else it is waited for.
    int32_t ConvertCapture(CRawImageFile& target, CRawImageFile* source, CRawImageFile* nextSource,
                           const CFileSpec& destination, CProgress* progress, bool overPlaceholder,
                           CFileSpec& written, std::unique_ptr<sImportWrite>* deferred);
    // Waits for a handed-over write; the file then takes its final name (`written`). The
    // transfer ends before its document goes. 0, or -1 when the write failed (no file is left).
    int32_t FinishImportWrite(std::unique_ptr<sImportWrite>& write, CFileSpec& written);
    // The destination document: a new raw file, or a foreign image copied into place (null when
    // it cannot be).
    std::unique_ptr<CRawImageFile> MakeImportDocument(CRawImageFile* source, const CFileSpec& destination);
    // The setting an import attaches: the given one named and dated as an import, with the
    // capture's manual lens, crop and the dust points that fit it.
    std::unique_ptr<CHistoryEntry> MakeImportEntry(CRawImageFile* source, const CHistoryEntry* history);
    // The image data takes the document's last setting.
    void LoadImportSetting(CRawImageFile& target, CImageData* imageData);
    // The previews of a converted capture into its held file, through the model's image data.
    int32_t CompleteCapture(CRawImageFile& target, CRawImageFile* source, CX12Transfer& transfer,
                            const CFileSpec& destination);
    // The reader jobs of one request drop out: the pending removed, the running cancelled.
    void CancelReads(int32_t request, bool wait);
    // Takes the document out of every list and deletes it, dropping its cache entries first.
    void DeleteDocument(CRawImageFile* document);
    // Empties the lists and deletes every document but the pending captures.
    void DeleteDocuments();
    // Reports and deletes the batch once no job of it is left to report.
    void EndExportBatchIfDone(int32_t batchId);

    std::thread::id fOwningThread;
    std::recursive_mutex fOwnJobFilesLock;
    std::vector<CFileSpec> fOwnJobFiles;
    std::recursive_mutex fFilesBeingWrittenLock;
    std::vector<CFileSpec> fFilesBeingWritten;
    // The model's image data renders the previews of one import at a time: imports run on the
    // import server, and temporary imports on the export server and the main thread.
    std::mutex fImportImageDataLock;
};
