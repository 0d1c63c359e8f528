/*
 * Fills and refreshes a browser's list of image files and schedules the reading of their previews.
 * An ordinary folder is handed to the capture flow for reading and its result is merged in
 * DirectoryRead, while a camera's storage is listed directly on the calling thread. Both routes
 * flag the documents that were found and then drop the unflagged ones, so documents that stay keep
 * their identity. Preview reads follow the range last shown, which has to be set again after a
 * merge because the merge resets it. The rest maintains the razar collection kept in the
 * preferences and moves captures out of camera storage.
 */
#include "UThumbnailHandler.h"

#include "UCameraProxy.h"
#include "UCaptureFlow.h"
#include "UMessageFactory.h"
#include "UProgress.h"
#include "URawTiffHeader.h"
#include "USystemHelpers.h"
#include "UX12Transfer.h"
#include "UX12_ImageDirectory.h"
#include "UImageCache.h"
#include "UPreferences.h"
#include "URawFolderInfo.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UTaskServerImageFileReader.h"
#include "UDebugManager.h"
#include "UResultCodes.h"

#include <algorithm>
#include <map>
#include <set>

// Modes 0 and 4 take every document, mode 1 filters by approval, and modes 2 and 3 take the
// selected ones. Whatever the mode chose is still refused if the flow's browser already shows the
// capture.
bool CThumbnailHandler::NeedsTransfer(CRawImageFile* document, int32_t mode, int32_t mask)
{
    if (!document || mode < 0 || mode > 4)
        return false;
    bool chosen = true;
    // The mask has one bit per approval value: mask 5 (binary 101) accepts approvals 0 and 2 and
    // refuses 1. The remainder keeps the shift below 32, since shifting a 32-bit value further is
    // undefined.
    if (mode == 1)
        chosen = (uint32_t(mask) >> (uint32_t(document->GetApproval()) % 32)) & 1;
    else if (mode == 2 || mode == 3)
        chosen = document->IsSelected();
    if (!chosen)
        return false;
    // A capture the flow's browser model shows already has been taken; id 0 never matches.
    const uint64_t id = document->GetImageUniqueID();
    return id == 0 || !IsInFlowBrowser(id);
}

// ---- Folder reads ----

void CThumbnailHandler::SnapshotDocuments(CTaskContextImageFileReader& context) const
{
    context.fKnownDocuments.clear();
    if (!IsOwningThread())
        return;
    context.fKnownDocuments.reserve(fAllFiles.size());
    for (CRawImageFile* document : fAllFiles) {
        CTaskContextImageFileReader::sKnownDocument known;
        known.fFile = document->GetFileSpec();
        document->GetFileDateTime(known.fFileDate);
        known.fSelected = document->IsSelected();
        context.fKnownDocuments.push_back(known);
    }
}

// Merges a finished folder read into fAllFiles. Each document of the read ends up either deleted
// or owned by the list, so the context must not keep any of them afterwards.
void CThumbnailHandler::DirectoryRead(CTaskContextImageFileReader& context)
{
    CheckOwningThread("DirectoryRead");
    // The user may have moved to another folder while the read ran; its result is then discarded
    // together with its documents.
    if (!(context.fFile == fCurrentFolder)) {
        context.ClearDocuments();
        return;
    }
    // The documents the read found unchanged stay; the rest of the old ones go.
    std::set<std::string> present;
    for (const CFileSpec& file : context.fPresentFiles)
        present.insert(file.GetPath());
    // A document that joined after the read was submitted and whose file the read found as it
    // is stays too; the read's own document of it is not needed.
    std::vector<CRawImageFile*> documents = std::move(context.fDocuments);
    // The pointers now belong to the local vector. Clearing the context's list makes sure nothing
    // there refers to documents that are deleted or adopted below.
    context.fDocuments.clear();
    for (CRawImageFile*& document : documents) {
        CRawImageFile* held = FindFile(document->GetFileSpec(), true);
        CDateTime heldDate, readDate;
        if (held)
            held->GetFileDateTime(heldDate);
        document->GetFileDateTime(readDate);
        // Path and date both have to agree for the held document to win. With a different date the
        // read's document stays a candidate to replace it.
        if (held && heldDate == readDate) {
            // Marks the held document as present even though the read did not list it as known, so
            // the sweep below does not remove it.
            present.insert(held->GetPath());
            delete document;
            document = nullptr;
        }
    }
    documents.erase(std::remove(documents.begin(), documents.end(), nullptr), documents.end());
    std::map<std::string, bool> replacedSelection;
    for (CRawImageFile* document : fAllFiles) {
        document->SetPresent(present.count(document->GetPath()) != 0);
        // The selection has to be saved before RemoveMissingFiles, because afterwards the old
        // document can no longer be asked.
        if (!document->IsPresent())
            replacedSelection.emplace(document->GetPath(), document->IsSelected());
    }
    std::vector<CFileSpec> removed;
    RemoveMissingFiles(&removed);

    std::vector<CRawImageFile*> added;
    for (CRawImageFile* document : documents) {
        // Runs after the sweep, so a replaced file no longer blocks its successor. What is still
        // found here is a file the list kept, or one added earlier in this same loop; the second
        // document is freed.
        if (!fAllFiles.empty() && FindIndex(document->GetFileSpec(), true) >= 0) {
            delete document;
            continue;
        }
        // A changed file's new document keeps the selection the old one has now.
        if (auto old = replacedSelection.find(document->GetPath()); old != replacedSelection.end())
            document->SetSelected(old->second);
        document->SetPresent(true);
        fAllFiles.push_back(document);
        added.push_back(document);
    }
    UpdateVisibleFiles();
    // Has to come before the own-job entries are removed below: the collection skips files by
    // those entries, and without them an exported file would itself be exported again.
    if (gPreferences && gPreferences->GetAutoExport())
        CollectAutoExportFiles(added, removed);
    // A file an export wrote is the system's own until its folder has been read with it.
    for (CRawImageFile* document : added)
        if (IsOwnJobFile(document->GetFileSpec()) && !IsFileBeingWritten(document->GetFileSpec()))
            RemoveOwnJobFile(document->GetFileSpec());
    if (context.fSelectFiles) {
        std::vector<CFileSpec> select = *context.fSelectFiles;
        SelectFiles(select);
    } else {
        RefreshView();
    }
    // With the range at -1, the next SetVisibleRange is not mistaken for an unchanged one, and
    // neither read-ahead starts anything with positions of the old list.
    fFirstShown = fLastShown = -1;
    fReadAheadNext = fReadAheadPrevious = -1;
    if (fLinkedBrowser)
        fLinkedBrowser->LoadFromFolderInfo();
    SubscribeFolder();
}

// Passes on only files that are really new to the folder: not the system's own output, not a
// changed version of a file that was already listed, and not the target of a save job.
void CThumbnailHandler::CollectAutoExportFiles(const std::vector<CRawImageFile*>& documents,
                                               const std::vector<CFileSpec>& removed)
{
    CTaskManager* manager = fCaptureFlow ? fCaptureFlow->GetTaskManager() : nullptr;
    std::vector<CFileSpec> exports;
    for (CRawImageFile* document : documents) {
        const CFileSpec spec = document->GetFileSpec();
        // The lock is taken afresh for each document and held to the end of that pass, so
        // fOwnJobFiles cannot change while it is searched.
        std::lock_guard<std::recursive_mutex> lock(fOwnJobFilesLock);
        if (std::find(fOwnJobFiles.begin(), fOwnJobFiles.end(), spec) != fOwnJobFiles.end())
            continue;
        // A changed file appears both among the removed and among the added ones; it is an edit,
        // not an arrival, so it is not exported.
        if (std::find(removed.begin(), removed.end(), spec) != removed.end())
            continue;
        bool written = false;
        // Covers a file that a save job known to the manager has as its destination, even if it
        // has no entry in fOwnJobFiles.
        if (manager)
            for (CTask* job : manager->GetJobsOfKind(kServerKindSaveFromKv, false))
                if (const auto* save = dynamic_cast<const CTaskContextSaveFromKv*>(job->GetContext()))
                    written = written || save->fDestination == spec;
        if (!written)
            exports.push_back(spec);
    }
    if (!exports.empty())
        AutoExport(exports);
}

// Rebuilds this browser from the selection stored in the source browser's folder information.
// Without such information the present list is left as it is.
void CThumbnailHandler::LoadFromFolderInfo()
{
    CRawFolderInfo* info = fSourceBrowser ? fSourceBrowser->fFolderInfo : nullptr;
    if (!info)
        return;
    ClearFiles();
    const CFileSpec folder = fSourceBrowser->GetCurrentFolder();
    for (int32_t i = 0; i < info->GetSelectionCount(); ++i) {
        // The stored entries are names relative to the source browser's folder, so each is
        // appended to a fresh copy of it.
        CFileSpec spec = folder;
        spec.Append(info->GetSelectionAt(i).c_str());
        auto* document = new CRawImageFile(spec, false, 0);
        // Files without raw data are not listed; the document made for the test is then freed, as
        // nothing else owns it.
        if (document->ContainsRawData())
            fAllFiles.push_back(document);
        else
            delete document;
    }
    UpdateVisibleFiles();
    fContentsChanged = true;
    RefreshView();
}

// ---- Thumbnail reads ----

namespace {
// The read-ahead window: files after the last one shown, and before the first one.
constexpr int32_t kReadAheadAfter = 80;
constexpr int32_t kReadAheadBefore = 40;
// Positions one call of the read-ahead looks at, at most.
constexpr int32_t kReadAheadPositions = 100;
constexpr const char* kDevicePrefix = ".*device*";
}   // namespace

// Walks forward from the last shown file to the end of the window, then backward from the first
// shown one. Only submitted reads count towards the requested number. The result is 0 when
// something started or no range is set, and kStatusNothingStarted otherwise.
int32_t CThumbnailHandler::ReadNextThumbnails(int32_t count)
{
    if (fFirstShown == -1)
        return 0;
    int32_t started = 0;
    // The limit keeps a call short when most files are already cached. With files 50 to 69 shown
    // out of 300, the window is 70 to 149 and 49 down to 10, so 120 positions need at least two
    // calls.
    for (int32_t tried = 0; started < count && tried < kReadAheadPositions; ++tried) {
        int32_t position;
        if (fReadAheadNext <= fReadAheadEnd)
            position = fReadAheadNext++;
        else if (fReadAheadPrevious >= fReadAheadStart && fReadAheadPrevious >= 0)
            position = fReadAheadPrevious--;
        else
            break;
        CRawImageFile* document = position >= 0 && position < int32_t(fVisibleFiles.size())
                                      ? fVisibleFiles[size_t(position)]
                                      : nullptr;
        if (ReadThumbnailIfNeeded(document) == kStatusPreviewSubmitted)
            ++started;
    }
    return started == 0 ? kStatusNothingStarted : 0;
}

// Restarts the read-ahead around a new range; an unchanged range keeps the progress made so far.
// For files 10 to 19 of 60, the window's end is min(99, 59) = 59 and its start max(-30, 0) = 0,
// with the cursors at 20 and 9.
void CThumbnailHandler::SetVisibleRange(int32_t first, int32_t last)
{
    if (first == fFirstShown && last == fLastShown)
        return;
    fFirstShown = first;
    fLastShown = last;
    fReadAheadEnd = std::min(last + kReadAheadAfter, int32_t(fVisibleFiles.size()) - 1);
    fReadAheadStart = std::max(first - kReadAheadBefore, 0);
    fReadAheadNext = last + 1;
    fReadAheadPrevious = first - 1;
}

// Submits a preview job for kinds 0 and 4 only. With wait set, the call returns after the
// manager's wait for that job.
int32_t CThumbnailHandler::ReadThumbnail(CRawImageFile* document, bool wait)
{
    if (!document)
        return 0;
    const int32_t kind = document->GetKind();
    if (*document->ThumbnailRequestedFlag() || (kind != 0 && kind != 4))
        return kind == 0 ? 0 : kErrNoReadablePreview;
    if (!fDocumentController || !fCaptureFlow)
        return 0;
    *document->ThumbnailRequestedFlag() = true;
    auto* context = new CTaskContextImageFileReader(this, nullptr, CTaskContextImageFileReader::eReadPreview,
                                                    document->GetFileSpec(), nullptr);
    context->fNameFilters = fRawExtensions;
    context->fForeignFile = kind == 4;
    // The job works on the controller's own cache through this pointer, so the controller has to
    // outlive the job.
    context->fPreviewCache = &fDocumentController->GetPreviewCache();
    const int32_t id = fCaptureFlow->SubmitJob(context, "Read preview", 0, false);
    // Id 0 names no job to wait for.
    if (wait && id != 0)
        if (CTaskManager* manager = fCaptureFlow->GetTaskManager())
            manager->WaitForJob(id, true);
    return kStatusPreviewSubmitted;
}

// The guarded form for the read-ahead: null, already requested, still pending as a capture and
// already cached all give kErrNotNow, which the caller does not count as a started read.
int32_t CThumbnailHandler::ReadThumbnailIfNeeded(CRawImageFile* document)
{
    if (!document || *document->ThumbnailRequestedFlag() ||
        std::find(fPendingCaptures.begin(), fPendingCaptures.end(), document) != fPendingCaptures.end() ||
        IsThumbnailCached(document))
        return kErrNotNow;
    return ReadThumbnail(document, false);
}

int32_t CThumbnailHandler::ReadThumbnailAt(int32_t position, bool wait)
{
    if (position < 0 || position >= int32_t(fVisibleFiles.size()))
        return 0;
    return ReadThumbnail(fVisibleFiles[size_t(position)], wait);
}

int32_t CThumbnailHandler::CancelAllReads()
{
    CTaskManager* manager = fCaptureFlow ? fCaptureFlow->GetTaskManager() : nullptr;
    return manager ? manager->CancelReaderJobs() : 0;
}

bool CThumbnailHandler::IsThumbnailAvailable(CRawImageFile* document)
{
    if (!document)
        return false;
    // These kinds are ones ReadThumbnail refuses to read, so they are reported as available
    // without asking the cache.
    if (document->GetKind() == 1 || document->GetKind() == 2)
        return true;
    return IsThumbnailCached(document);
}

// ---- Folder contents ----

int32_t CThumbnailHandler::GetFolderKind() const
{
    const std::string path = fCurrentFolder.GetPath();
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return 0;
    if (path == CCaptureFlow::kRazarCollectionPath)
        return 3;
    if (path.compare(0, std::char_traits<char>::length(kDevicePrefix), kDevicePrefix) == 0)
        return 2;
    return 1;
}

// For a device the listing is complete when this returns, and the select list is not used.
// Otherwise the list's ownership passes on to the capture flow with the request.
void CThumbnailHandler::ReadContentsFolder(std::unique_ptr<std::vector<CFileSpec>> select)
{
    if (!fCaptureFlow)
        return;
    if (GetFolderKind() == 2) {
        // A camera's storage is listed at once, on this thread.
        CCameraProxy* proxy = fCameraProxy ? fCameraProxy : fCaptureFlow->GetCameraProxy();
        // Fetched anew on every read, as the proxy may have changed; it becomes null without a
        // proxy, and ReadCameraStorage then does nothing.
        fImageDirectory = proxy ? proxy->CurrentImageDirectory() : nullptr;
        const uint32_t start = ClockMilliseconds();
        const int32_t backType = proxy ? proxy->GetBackType() : 0;
        CProgress* progress = backType >= 50 && backType <= 52 ? fCaptureFlow->GetProgress() : nullptr;
        ReadCameraStorage(progress, fCurrentFolder.ActualName(true));
        const int32_t visible = int32_t(fVisibleFiles.size());
        // Guards the division below: 500 ms for 20 visible images are logged as 25 ms each, while
        // an empty list logs nothing.
        if (visible > 0) {
            const uint32_t elapsed = ClockMilliseconds() - start;
            DebugLog("ReadContentsFolder %ld images. Time pr image %ld ms", long(visible), long(elapsed / uint32_t(visible)));
        }
        RefreshView();
        return;
    }
    fCaptureFlow->ReadDirectory(CFileSpec(fCurrentFolder), this, std::move(select));
}

void CThumbnailHandler::RefreshContents()
{
    CTaskManager* manager = fCaptureFlow ? fCaptureFlow->GetTaskManager() : nullptr;
    auto* reader = manager ? dynamic_cast<CTaskServerImageFileReader*>(manager->FindServer(kServerKindImageFileReader))
                           : nullptr;
    // A listing that is still current makes another read needless.
    if (reader && reader->IsListingCurrent())
        return;
    ReadContentsFolder(nullptr);
}

// Reads ahead only while the cache is expected to have room, and runs to the end of the list
// rather than to the window's end. Returns true while positions remain, so a count of 0 merely
// asks whether there is more to do.
bool CThumbnailHandler::ReadNextThumbnailsWithinCache(int32_t count)
{
    int32_t limit = int32_t(fVisibleFiles.size());
    if (fDocumentController) {
        CImageCacheTemplate<unsigned char>& cache = fDocumentController->GetPreviewCache();
        const size_t items = cache.GetItemCount();
        // The room is judged by the size of the previews the cache holds.
        const uint64_t itemBytes = items == 0 ? 0 : uint64_t(cache.GetBytesInUse()) / items;
        // Ten previews using 1000 bytes average 100, so five more need 1500 in all; a capacity of
        // 1400 refuses them. An empty cache gives an average of 0, and a capacity of 0 skips the
        // test.
        if (cache.GetCapacity() != 0 && uint64_t(cache.GetBytesInUse()) + uint64_t(std::max(count, 0)) * itemBytes >
                                            uint64_t(cache.GetCapacity()))
            limit = -1;
    }
    if (!fCaptureFlow || limit <= 0 || fReadAheadNext == -1 ||
        (fReadAheadNext >= int32_t(fVisibleFiles.size()) && fReadAheadNext >= limit))
        return false;
    if (count == 0)
        return true;
    int32_t started = 0;
    do {
        const int32_t position = fReadAheadNext++;
        CRawImageFile* document = position >= 0 && position < int32_t(fVisibleFiles.size())
                                      ? fVisibleFiles[size_t(position)]
                                      : nullptr;
        if (document && !*document->ThumbnailRequestedFlag() &&
            std::find(fPendingCaptures.begin(), fPendingCaptures.end(), document) == fPendingCaptures.end() &&
            !IsThumbnailCached(document)) {
            ReadThumbnail(document, false);
            ++started;
        }
    } while (fReadAheadNext < limit && started < count);
    return fReadAheadNext < limit;
}

// ---- The razar collection ----

bool CThumbnailHandler::IsInRazarCollection(const CFileSpec& spec)
{
    const int32_t count = gPreferences ? gPreferences->CountRazarSelection() : 0;
    // Entries that fail to resolve, or are null, are passed over and never count as a match.
    for (int32_t i = 0; i < count; ++i) {
        CFileSpec* entry = gPreferences->GetRazarSelection(i);
        if (entry && entry->Resolve() == 0 && *entry == spec)
            return true;
    }
    return false;
}

bool CThumbnailHandler::AddToRazarCollection(const CFileSpec& spec)
{
    if (!gPreferences || IsInRazarCollection(spec))
        return false;
    // The preferences receive their own copy, so the caller's spec may go away. The check above
    // keeps a file from being entered twice.
    gPreferences->AddRazarSelection(std::unique_ptr<CFileSpec>(NewFileSpec(spec)));
    // Listeners are told only if the file is the one the flow currently has open; the same holds
    // on removal.
    if (fCaptureFlow && fDocumentController && fCaptureFlow->GetCurrentFileSpec() == spec)
        fDocumentController->NotifyListeners(1, spec, nullptr, this);
    return true;
}

bool CThumbnailHandler::RemoveFromRazarCollection(const CFileSpec& spec)
{
    const int32_t count = gPreferences ? gPreferences->CountRazarSelection() : 0;
    int32_t found = -1;
    for (int32_t i = 0; i < count && found < 0; ++i) {
        CFileSpec* entry = gPreferences->GetRazarSelection(i);
        if (entry && entry->Resolve() == 0 && *entry == spec)
            found = i;
    }
    if (found < 0)
        return false;
    gPreferences->RemoveRazarSelection(found);
    // The list on screen mirrors the collection only if this browser is showing it; in an ordinary
    // folder the file stays listed.
    if (IsRazarCollection())
        RemoveFile(spec);
    if (fCaptureFlow && fDocumentController && fCaptureFlow->GetCurrentFileSpec() == spec)
        fDocumentController->NotifyListeners(1, spec, nullptr, this);
    return true;
}

// ---- Camera storage and folder information ----

namespace {
// Images under this folder of a storage are listed whichever folder is asked for.
constexpr const char* kStorageRootFolder = "Morvane/";
// Message 39 of "CameraProgress": the text of the storage listing's progress.
constexpr int32_t kStorageProgressMessage = 39;
// Fewer entries than this are listed without progress.
constexpr int32_t kStorageProgressEntries = 11;
}   // namespace

std::unique_ptr<CX12Transfer> CThumbnailHandler::NewStorageTransfer()
{
    return std::make_unique<CX12Transfer>(fCameraProxy);
}

// Lists the captures in the camera's storage, for one folder or, with an empty name, for all of
// it. Captures already known are kept, new ones are added and the others leave the list.
void CThumbnailHandler::ReadCameraStorage(CProgress* progress, const std::string& folder)
{
    if (!fImageDirectory)
        return;
    CheckOwningThread("ReadCameraStorage");
    // Every document counts as missing until its capture is met in the loop, which is what
    // RemoveMissingFiles relies on at the end.
    ClearPresentFlags();
    std::unique_ptr<CX12Transfer> transfer = NewStorageTransfer();
    // The directory is brought up to date before its count and folder entries are read.
    fImageDirectory->Update(0, false);
    int32_t count = fImageDirectory->GetCount();
    std::vector<int32_t> entries;
    if (!folder.empty()) {
        entries = fImageDirectory->GetImagesInFolder(folder);
        count = int32_t(entries.size());
    }
    bool started = false;
    // Progress that is already running belongs to someone else: it gets fractions below but is
    // neither started nor stopped here, which is what the started flag records.
    if (progress && count >= kStorageProgressEntries && !progress->IsRunning()) {
        StartViewProgress();
        const std::string text = gMessageFactory ? gMessageFactory->GetString("CameraProgress", kStorageProgressMessage)
                                                 : std::string();
        progress->Start(1000, text.c_str(), false, false);
        started = true;
    }
    const size_t rootLength = std::char_traits<char>::length(kStorageRootFolder);
    for (int32_t i = 0; i < count; ++i) {
        if (progress) {
            if (progress->IsCancelled())
                break;
            progress->SetFraction(double(i + 1) / double(count));
        }
        // With a folder, i is a position in entries and index the image's number in the directory;
        // without one they are equal. The header read takes i together with the entries, the other
        // calls take index.
        const int32_t index = folder.empty() ? i : entries[size_t(i)];
        if (fImageDirectory->IsSkipped(index))
            continue;
        CRawTiffHeader* read = nullptr;
        char name[64] = {};
        const bool ok = transfer && transfer->ReadStorageImageHeader(&read, name, i, folder.empty() ? nullptr : &entries);
        // Takes ownership before the result is checked, so a header is freed on each path that
        // skips the image.
        std::unique_ptr<CRawTiffHeader> header(read);
        if (!ok)
            continue;
        std::string path = name;
        // With folder "B", "Morvane/x" is listed as "x", "A/B/x" passes because its parent's last
        // component is "B", and "A/C/x" is skipped.
        if (path.compare(0, rootLength, kStorageRootFolder) == 0) {
            path.erase(0, rootLength);
        } else if (!folder.empty()) {
            const size_t slash = path.rfind('/');
            const std::string parentPath = slash == std::string::npos ? std::string() : path.substr(0, slash);
            const size_t before = parentPath.rfind('/');
            if ((before == std::string::npos ? parentPath : parentPath.substr(before + 1)) != folder)
                continue;
        }
        if (!header)
            continue;
        if (CRawImageFile* known = FindFileOfCapture(header.get()))
            known->SetPresent(true);
        else
            AddCaptureFile(header.release(), path, index);
    }
    if (started) {
        StopViewProgress();
        progress->Stop();
    }
    RemoveMissingFiles(nullptr);
    // The transfer ends here, and with it the camera's busy mark.
}

void CThumbnailHandler::SetStorageFolder(const CFileSpec* spec)
{
    if (!fImageDirectory)
        return;
    fImageDirectory->SetFileSpec(spec ? *spec : CFileSpec());
}

// Transfers captures and hands back through spec the file spec the directory holds afterwards.
// Returns 0 and leaves spec untouched if there is no image directory.
int32_t CThumbnailHandler::TransferFromStorage(int32_t mode, CFileSpec* spec)
{
    if (!spec || !fImageDirectory)
        return 0;
    if (fCameraProxy)
        fCameraProxy->SetBusy(true);
    std::vector<uint64_t> ids;
    // Only mode 3 names its images, namely the visible selected ones the flow does not show yet.
    // The mask plays no part in that mode, and other modes pass an empty list.
    if (mode == 3)
        for (CRawImageFile* document : fVisibleFiles)
            if (NeedsTransfer(document, 3, -1))
                ids.push_back(document->GetImageUniqueID());
    const int32_t result = fImageDirectory->TransferImages(ids);
    *spec = fImageDirectory->GetFileSpec();
    // Cleared only after the spec was copied out, so this destination does not carry over to the
    // next transfer.
    fImageDirectory->SetFileSpec(CFileSpec());
    if (fCameraProxy)
        fCameraProxy->SetBusy(false);
    fImageDirectory->Update(0, false);
    return result;
}

void CThumbnailHandler::GetStorageVolumeName(char* buffer) const
{
    if (!buffer)
        return;
    // Terminates the buffer first, so the caller gets an empty name when there is no image
    // directory.
    buffer[0] = 0;
    if (fImageDirectory)
        fImageDirectory->GetVolumeName(buffer);
}

CFileSpec CThumbnailHandler::GetRawInfoSpec() const
{
    CFileSpec spec = fCurrentFolder;
    spec.Append("RawInfo.xml");
    return spec;
}
