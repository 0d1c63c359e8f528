#pragma once
// The browser model: the files of the open folders with their thumbnails and open documents.
// Stand-in: holds no files, so FindFile finds no document; imports captures without metadata; keeps the lists of files being written and written by own jobs, the files' progress and the export batches' counts; a finished job order writes its file, deletes its sources when asked and is deleted, without a list of orders or a refresh; reads no thumbnails ahead and lists no folder information or camera storage; replaced by the ThumbnailHandler family.
#include "UFileReference.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CCamera;
class CCaptureFlow;
class CExportJob;
class CHistoryEntry;
class CProgress;
class CRawImageFile;
class CX12Transfer;
class CX12_ImageDirectory;
class CXMPData;

class CThumbnailHandler {
public:
    CThumbnailHandler() = default;
    CThumbnailHandler(const CThumbnailHandler&) = delete;
    CThumbnailHandler& operator=(const CThumbnailHandler&) = delete;
    virtual ~CThumbnailHandler() = default;

    // The open document of the file among all files of the model, or null.
    virtual CRawImageFile* FindFile(const CFileSpec& spec, int32_t scope);

    // The flow whose clock dates imports and the camera whose calibration converts captures;
    // neither is owned, either may be null.
    void SetOwners(CCaptureFlow* captureFlow, CCamera* camera);

    // Imports one source into the new corrected raw file `destination`: attaches a copy of
    // `history` (a default setting when null) named as an import and dated now, cropped as the
    // capture's user crop asks, converts the capture and renders its 8-bit preview and
    // thumbnail with that setting before the file takes its name. The name is taken only where
    // no file stands when the file is complete; a name taken by then (another import's file)
    // gives way to the first free "<name>_1.vxf", "<name>_2.vxf" ... 0 imported (the name the
    // file took is added to `imported` when given); on failure nothing of the import is left,
    // no other file is touched, and the result is the conversion's code (-1 for previews that
    // could not be written) with `rawCodes`, else 1. A source without raw data is not taken (-1 with raw codes). The metadata and
    // `nextSource` are not used yet.
    int16_t ImportFile(CRawImageFile* source, CRawImageFile* nextSource, const CFileSpec& destination,
                       std::vector<CFileSpec>* imported, const CHistoryEntry* history, CXMPData* xmp,
                       CProgress* progress, bool* askedOnce, bool rawCodes);
    // Converts a camera capture (a raw file that is not already corrected) into a new
    // "Zevrin_tempImport_<n>.vxf" of the private temporary folder and replaces `spec` by it,
    // setting `converted`; any other file is left as it is. 0, 1 cancelled, -1 failed (the
    // temporary file is then gone).
    int16_t ImportToTemporaryFile(CFileSpec& spec, bool& converted, const CHistoryEntry* history, CProgress* progress,
                                  int32_t rawCodes);

    // Destinations the system's own jobs have written or are writing; the automatic export of
    // new files skips them. Removing an absent file does nothing.
    void AddOwnJobFile(const CFileSpec& spec);
    void RemoveOwnJobFile(const CFileSpec& spec);
    bool IsOwnJobFile(const CFileSpec& spec);
    // Destinations a job is writing at this moment; the file reader leaves them alone.
    void AddFileBeingWritten(const CFileSpec& spec);
    void RemoveFileBeingWritten(const CFileSpec& spec);
    bool IsFileBeingWritten(const CFileSpec& spec);

    // The progress a file's entry shows: 0 to 100 while a job works on it, -2 queued, -1 none.
    virtual void SetFileProgress(const CFileSpec& spec, int32_t progress);
    // The value last set for the file; -1 when none was.
    int32_t GetFileProgress(const CFileSpec& spec);
    // Redraws the file's thumbnail; the model shows no thumbnails yet.
    virtual void UpdateThumbnail(const CFileSpec& spec);
    // A document of a foreign image file; none without the platform's image framework.
    virtual CRawImageFile* CreateForeignImageFile(const CFileSpec& spec);
    // Counts an export job of the batch as ended, successful or not (batch 0 counts in none).
    virtual void ReportExported(const std::vector<CFileSpec>& sources, const CFileSpec& destination, int32_t batch,
                                bool succeeded);
    // How many jobs of the batch have ended, and how many of those succeeded.
    int32_t GetExportedCount(int32_t batch, bool succeededOnly);
    // A job order whose export jobs have ended: once every file is done, writes its "job.inf",
    // deletes its sources when it still asks for that, and deletes the order (owned from then
    // on). Nothing while a file is pending.
    virtual void ExportJobFinished(CExportJob* job);

    // ---- What the capture flow asks of the model ----
    // Refreshes the folder's free space and counts; nothing is shown yet.
    virtual void UpdateFolderInfo(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
    // Lists the camera storage's contents anew; nothing is listed yet.
    virtual void UpdateContents();
    // Starts at most `count` background thumbnail reads of the read-ahead window: 0, or
    // kStatusNothingStarted when none started (no window is open yet, so always).
    virtual int32_t ReadNextThumbnails(int32_t count);
    // Redraws the view; there is none.
    virtual void RefreshView();
    // The camera storage's directory the model lists; not owned.
    void SetImageDirectory(CX12_ImageDirectory* directory) { fImageDirectory = directory; }
    CX12_ImageDirectory* GetImageDirectory() const { return fImageDirectory; }
    // Removes the pending and cancels the running folder reads (request 0) or preview reads
    // (request 2) of the image-file reader; `wait` goes to the cancel.
    void CancelDirectoryReads(bool wait);
    void CancelThumbnailReads(bool wait);

private:
    // ImportFile; with `overPlaceholder` the destination may be an empty file that claims its
    // name, which the converted file then replaces.
    int16_t Import(CRawImageFile* source, CRawImageFile* nextSource, const CFileSpec& destination,
                   std::vector<CFileSpec>* imported, const CHistoryEntry* history, CXMPData* xmp, CProgress* progress,
                   bool* askedOnce, bool rawCodes, bool overPlaceholder);
    // Renders the 8-bit preview and thumbnail of a converted capture with the attached setting
    // into the transfer's held file. 0, or the transfer's failure code.
    int32_t RenderPreviews(CRawImageFile& target, CX12Transfer& transfer, const CHistoryEntry& setting,
                           const CFileSpec& destination);

    // The reader jobs of one request drop out: the pending removed, the running cancelled.
    void CancelReads(int32_t request, bool wait);

    CCaptureFlow* fCaptureFlow = nullptr;
    CCamera* fCamera = nullptr;
    CX12_ImageDirectory* fImageDirectory = nullptr;
    std::recursive_mutex fOwnJobFilesLock;
    std::vector<CFileSpec> fOwnJobFiles;
    std::recursive_mutex fFilesBeingWrittenLock;
    std::vector<CFileSpec> fFilesBeingWritten;
    std::mutex fProgressLock;
    std::map<std::string, int32_t> fFileProgress;
    std::map<int32_t, std::pair<int32_t, int32_t>> fExported;   // batch: ended, succeeded
};
