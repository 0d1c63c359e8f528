/*
 * Keeps the list of raw documents a browser shows: adds, sorts, filters, selects and removes them,
 * and keeps approvals, marks and export orders in step. fAllFiles owns the documents;
 * fVisibleFiles holds those that pass the filter, and fSelection is a scratch list built on
 * demand, both borrowing pointers from it. A capture still under way has a placeholder held in
 * fPendingCaptures as well, which AddFile replaces once the real document arrives. Changes to the
 * lists belong on the thread recorded by SetCaptureFlow, and lookups by file from other threads
 * find nothing. Changes travel to other browsers through the document controller, whose events
 * come back in DocumentChanged.
 */
#include "UThumbnailHandler.h"

#include "UCaptureFlow.h"
#include "UDebugManager.h"
#include "UExportJob.h"
#include "UImageData.h"
#include "UImageCache.h"
#include "URawFileFormat.h"
#include "URawFolderInfo.h"
#include "URawImageFile.h"
#include "URawCaptureInfo.h"
#include "URawImageFileController.h"
#include "URawTiffHeader.h"
#include "UResultCodes.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UTiffTags.h"
#include "UX12_ImageData.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The settings CompareFiles reads: one set for the process, filled by SortFiles just before it
// sorts. Sorts run on the main thread only, one at a time.
struct sSortSettings {
    // 0 sorts by short name, 1 by capture date. For any other value CompareFiles finds two files
    // equal once the rating is settled, and SortFiles does not sort at all for 2.
    int32_t fKind = 0;
    bool fDescending = false;
    // The rating comes before the name or date, highest first; fDescending does not turn it round.
    bool fByRating = false;
};
sSortSettings gSortSettings;

// The short name upper-cased into a buffer of 256 bytes: longer names count by their first 255.
void UpperName(CRawImageFile* document, char (&buffer)[256])
{
    const std::string name = document->GetShortName();
    const size_t length = std::min(name.size(), sizeof buffer - 1);
    // toupper is defined only for EOF and the values of unsigned char, so a byte above 127, as in
    // an accented UTF-8 name, must not reach it as a negative char.
    for (size_t i = 0; i < length; ++i)
        buffer[i] = char(std::toupper(static_cast<unsigned char>(name[i])));
    buffer[length] = 0;
}

// Removes one entry at most and tells whether there was one. With a list of pointers the object
// itself is left alone; deleting it is up to the caller.
template <class T> bool EraseFirst(std::vector<T>& list, const T& value)
{
    const auto entry = std::find(list.begin(), list.end(), value);
    if (entry == list.end())
        return false;
    list.erase(entry);
    return true;
}

int32_t IndexOfSpec(const std::vector<CRawImageFile*>& list, const CFileSpec& spec)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i]->GetFileSpec() == spec)
            return int32_t(i);
    return -1;
}

// The EXIF ImageUniqueID text of a raw header; empty without one.
std::string ImageUniqueIDText(const CRawTiffHeader* header)
{
    char text[256] = {};
    if (!header || !header->GetStringTag(kExifIfd, kImageUniqueID, text, sizeof text))
        return std::string();
    return text;
}

}  // namespace

// ---- sExportBatch and CJobInfo ----

void sExportBatch::Reset(int32_t kind, int32_t id, int32_t remaining)
{
    // The batch is reused for a new export: the files gathered for the previous one must go, or
    // they would count as results of this one.
    fKind = kind;
    fId = id;
    fRemaining = remaining;
    fExported.clear();
    fExtraFiles.clear();
}

void sExportBatch::AddExtraFiles(const std::vector<CFileSpec>& files)
{
    fExtraFiles.insert(fExtraFiles.end(), files.begin(), files.end());
}

// The name is prefix, infix and counter. With advance false the counter stays, so the same name
// can be shown beforehand and is given again by the next call.
std::u16string CJobInfo::MakeName(bool advance)
{
    std::u16string digits;
    for (const char c : std::to_string(fCounter))
        digits += char16_t(c);
    // The counter is padded, never cut: with fDigits 4, counter 37 gives "0037" and 12345 stays
    // "12345". The comparison is signed, so a zero or negative fDigits pads nothing.
    if (int32_t(digits.size()) < fDigits)
        digits.insert(0, size_t(fDigits) - digits.size(), u'0');
    if (advance)
        ++fCounter;
    return fPrefix + fInfix + digits;
}

// ---- Construction, binding and destruction ----

CThumbnailHandler::CThumbnailHandler() : fOwningThread(std::this_thread::get_id()) {}

CThumbnailHandler::~CThumbnailHandler()
{
    // The flow may be gone already (the starters end it first), so no read is cancelled here:
    // the model is the last to go. Pending captures outlive ClearFiles, not the model.
    DeleteDocuments();
    // DeleteDocuments skips the placeholders, so they are still valid here and are deleted exactly
    // once.
    for (CRawImageFile* placeholder : fPendingCaptures)
        delete placeholder;
    fPendingCaptures.clear();
    delete fFolderInfo;
    fFolderInfo = nullptr;
    // The image cache is shared by the whole process through CRawImageFile. A device browser
    // neither creates nor deletes it; the pointer is cleared so that a later SetCaptureFlow makes
    // a new one.
    if (!fIsDeviceBrowser && CRawImageFile::GetImageCache()) {
        delete CRawImageFile::GetImageCache();
        CRawImageFile::SetImageCache(nullptr);
    }
    if (fDocumentController)
        fDocumentController->RemoveListener(this);
    for (sExportBatch* batch : fExportBatches)
        delete batch;
    // Orders still waiting for files go with the model.
    for (CExportJob* job : fExportJobs)
        delete job;
    delete fThumbnailImageData;
    fThumbnailImageData = nullptr;
}

// In a debug build a call from the wrong thread ends the program at once, with the operation's
// name in the log. With NDEBUG defined the check is empty, so callers cannot rely on it to refuse
// anything.
void CThumbnailHandler::CheckOwningThread(const char* operation) const
{
#ifndef NDEBUG
    if (!IsOwningThread()) {
        DebugLog("CThumbnailHandler::%s - the lists were changed off the thread that owns them", operation);
        std::fprintf(stderr, "CThumbnailHandler::%s called off the thread that owns the lists\n", operation);
        std::abort();
    }
#else
    (void)operation;
#endif
}

// Binding to a flow also makes the calling thread the owner of the lists, so this must be called
// on the thread that will change them. A null flow only unbinds: owner thread and cache stay as
// they were.
void CThumbnailHandler::SetCaptureFlow(CCaptureFlow* flow)
{
    fCaptureFlow = flow;
    if (!flow)
        return;
    fOwningThread = std::this_thread::get_id();
    // One cache serves all the browsers of the process, so the first one bound makes it and later
    // ones find it. Without a task manager it gets no mutex.
    if (!fIsDeviceBrowser && !CRawImageFile::GetImageCache()) {
        CTaskManager* manager = flow->GetTaskManager();
        CRawImageFile::SetImageCache(
            new CImageCache(kThumbnailCacheBytes, kThumbnailRecordBytes, manager ? manager->NewMutex() : nullptr));
    }
}

// ---- Lists and lookup ----

bool CThumbnailHandler::IsRazarCollection() const
{
    return fCurrentFolder.GetPath() == CCaptureFlow::kRazarCollectionPath;
}

int32_t CThumbnailHandler::GetFileCount(bool all) const
{
    return int32_t(all ? fAllFiles.size() : fVisibleFiles.size());
}

// The flag selected wins over all. It rebuilds fSelection, so such a call inside a
// TakeNextSelected loop would fill the list again under that loop.
CRawImageFile* CThumbnailHandler::GetFileAt(int32_t position, bool all, bool selected)
{
    if (selected)
        BuildSelection(kSelectSelected);
    const std::vector<CRawImageFile*>& list = selected ? fSelection : all ? fAllFiles : fVisibleFiles;
    return position >= 0 && size_t(position) < list.size() ? list[size_t(position)] : nullptr;
}

int32_t CThumbnailHandler::FindIndex(const CFileSpec& spec, bool all)
{
    // A job thread never gets a document the main thread may delete meanwhile: it opens its own.
    if (!IsOwningThread())
        return -1;
    return IndexOfSpec(all ? fAllFiles : fVisibleFiles, spec);
}

CRawImageFile* CThumbnailHandler::FindFile(const CFileSpec& spec, bool all)
{
    // The index counts in the list that the flag all chose, so the same flag must pick the list it
    // is applied to.
    const int32_t index = FindIndex(spec, all);
    return index < 0 ? nullptr : (all ? fAllFiles : fVisibleFiles)[size_t(index)];
}

int32_t CThumbnailHandler::FindIndexOfStorageRecord(const CX12_FileData& record)
{
    // The back's number fills the upper 32 bits and the image ID the lower: 5 and 7 give
    // 0x0000000500000007. Both pass through uint32_t first, since a negative image ID would
    // otherwise be sign-extended over the upper half.
    const uint64_t id = (uint64_t(uint32_t(record.GetBackSN())) << 32) | uint32_t(record.GetImageID());
    for (size_t i = 0; i < fVisibleFiles.size(); ++i)
        if (fVisibleFiles[i]->GetImageUniqueID() == id)
            return int32_t(i);
    return -1;
}

CRawImageFile* CThumbnailHandler::FindFileOfStorageRecord(const CX12_FileData& record)
{
    const int32_t index = FindIndexOfStorageRecord(record);
    return index < 0 ? nullptr : fVisibleFiles[size_t(index)];
}

int32_t CThumbnailHandler::FindIndexOfCapture(const CRawTiffHeader* header)
{
    const std::string wanted = ImageUniqueIDText(header);
    // Files without the tag all give an empty text; without this test a header lacking the ID
    // would match the first of them.
    if (wanted.empty())
        return -1;
    for (size_t i = 0; i < fVisibleFiles.size(); ++i) {
        CRawImageFile* document = fVisibleFiles[i];
        // Only documents that stand for an image in the camera's storage are compared; a file on
        // disk with the same ID is passed over.
        if (document->GetKind() == kRawDocumentCameraStorage && ImageUniqueIDText(document->GetRawHeader()) == wanted)
            return int32_t(i);
    }
    return -1;
}

CRawImageFile* CThumbnailHandler::FindFileOfCapture(const CRawTiffHeader* header)
{
    const int32_t index = FindIndexOfCapture(header);
    return index < 0 ? nullptr : fVisibleFiles[size_t(index)];
}

// Works for files outside the model too: a temporary document reads the ID from the file. Off the
// owning thread FindFile answers null, so the file is opened even when it is listed. 0 means that
// no complete header was found.
uint64_t CThumbnailHandler::GetImageIDOfFile(const CFileSpec& spec)
{
    if (CRawImageFile* document = FindFile(spec, true))
        return document->GetImageUniqueID();
    CRawImageFile temporary(spec, false, 0);
    return temporary.IsHeaderComplete() ? temporary.GetImageUniqueID() : 0;
}

// Tells where a file would land among the visible ones without adding it. The binary search needs
// fVisibleFiles to be sorted by the present settings already; among equal keys the answer is the
// place before the first of them.
int32_t CThumbnailHandler::FindInsertPosition(const CFileSpec& spec, const CDateTime& captureDate)
{
    CRawImageFile probe(spec, true, 0);
    probe.SetCaptureDateTime(captureDate);
    // CompareFiles reads the process-wide settings, which another browser's sort may have left
    // with its own values.
    gSortSettings = {fSortKind, fSortDescending, fSortByRating};
    const auto at = std::lower_bound(fVisibleFiles.begin(), fVisibleFiles.end(), &probe, &CompareFiles);
    return int32_t(at - fVisibleFiles.begin());
}

std::vector<CRawImageFile*> CThumbnailHandler::ListByApproval(int32_t level, bool all) const
{
    std::vector<CRawImageFile*> found;
    // Both levels are narrowed to 16 bits before they are compared, so that a value held in a
    // wider type still matches its 16-bit form.
    for (CRawImageFile* document : all ? fAllFiles : fVisibleFiles)
        if (int16_t(document->GetApproval()) == int16_t(level))
            found.push_back(document);
    return found;
}

bool CThumbnailHandler::IsInFlowBrowser(CRawImageFile* document, bool all)
{
    CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr;
    if (!document || !browser || !IsOwningThread())
        return false;
    return browser->FindFileByImageID(document->GetImageUniqueID(), all) != nullptr;
}

// 0 stands for no ID and finds nothing. The visible files are searched first even with all set, so
// a visible document is preferred to a hidden one with the same ID.
CRawImageFile* CThumbnailHandler::FindFileByImageID(uint64_t imageId, bool all)
{
    if (imageId == 0)
        return nullptr;
    for (CRawImageFile* document : fVisibleFiles)
        if (document->GetImageUniqueID() == imageId)
            return document;
    if (all)
        for (CRawImageFile* document : fAllFiles)
            if (document->GetImageUniqueID() == imageId)
                return document;
    return nullptr;
}

bool CThumbnailHandler::IsInFlowBrowser(uint64_t imageId)
{
    CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr;
    if (!browser || !IsOwningThread())
        return false;
    for (CRawImageFile* document : browser->fVisibleFiles)
        if (document->GetImageUniqueID() == imageId)
            return true;
    return false;
}

// ---- Selection ----

int32_t CThumbnailHandler::BuildSelection(int32_t kind, int32_t mask, uint32_t* kinds)
{
    // Each call replaces the previous selection, which is why a loop over fSelection must not call
    // anything that builds it again. Just the visible files are considered: a selected file that
    // the filter hides is left out.
    fSelection.clear();
    if (mask == -1)
        mask = fApprovalMask;
    uint32_t sourceKinds = 0;
    for (CRawImageFile* document : fVisibleFiles) {
        bool chosen = false;
        if (kind == kSelectAll)
            chosen = true;
        else if (kind == kSelectByApproval)
            chosen = (uint32_t(mask) >> (uint32_t(document->GetApproval()) % 32)) & 1;
        else if (kind == kSelectSelected)
            chosen = document->IsSelected();
        if (!chosen)
            continue;
        fSelection.push_back(document);
        // Gathers the source types met as one bit each: files of types 0 and 1 give 3. The
        // remainder keeps the shift within the 32 bits, where a larger one would be undefined.
        sourceKinds |= 1u << (uint32_t(document->GetSourceType()) % 32);
    }
    if (kinds)
        *kinds = sourceKinds;
    return int32_t(fSelection.size());
}

std::vector<CRawImageFile*> CThumbnailHandler::ListSelection(int32_t kind, int32_t mask)
{
    BuildSelection(kind, mask);
    // The caller gets its own copy of the list, which a later BuildSelection does not disturb. The
    // documents in it still belong to the model and may be deleted by it.
    return fSelection;
}

// Consumes the list made by BuildSelection, which has to be called first. Null marks the end, so
// it can drive a while loop.
CRawImageFile* CThumbnailHandler::TakeNextSelected()
{
    if (fSelection.empty())
        return nullptr;
    CRawImageFile* first = fSelection.front();
    fSelection.erase(fSelection.begin());
    return first;
}

void CThumbnailHandler::SelectFile(int32_t position, bool on)
{
    // Position -1 addresses all the visible files at once; other positions outside the list change
    // nothing.
    if (int16_t(position) == -1) {
        for (CRawImageFile* document : fVisibleFiles)
            document->SetSelected(on);
    } else if (position >= 0 && size_t(position) < fVisibleFiles.size()) {
        fVisibleFiles[size_t(position)]->SetSelected(on);
    }
}

int32_t CThumbnailHandler::SelectFiles(std::vector<CFileSpec>& list)
{
    // A visible file is selected when its spec is in the list and deselected otherwise. Matched
    // entries are taken out, so the caller is left with the specs that no visible file answered
    // to.
    for (CRawImageFile* document : fVisibleFiles)
        document->SetSelected(EraseFirst(list, document->GetFileSpec()));
    RefreshView();
    return MakeSelectionVisible();
}

int16_t CThumbnailHandler::CountSelected() const
{
    return int16_t(std::count_if(fVisibleFiles.begin(), fVisibleFiles.end(),
                                 [](CRawImageFile* document) { return document->IsSelected(); }));
}

CRawImageFile* CThumbnailHandler::GetFirstSelected() const
{
    const int32_t index = GetFirstSelectedIndex();
    return index < 0 ? nullptr : fVisibleFiles[size_t(index)];
}

CRawImageFile* CThumbnailHandler::GetLastSelected() const
{
    const int32_t index = GetLastSelectedIndex();
    return index < 0 ? nullptr : fVisibleFiles[size_t(index)];
}

int32_t CThumbnailHandler::GetFirstSelectedIndex() const
{
    for (size_t i = 0; i < fVisibleFiles.size(); ++i)
        if (fVisibleFiles[i]->IsSelected())
            return int32_t(i);
    return -1;
}

int32_t CThumbnailHandler::GetLastSelectedIndex() const
{
    for (size_t i = fVisibleFiles.size(); i-- > 0;)
        if (fVisibleFiles[i]->IsSelected())
            return int32_t(i);
    return -1;
}

bool CThumbnailHandler::IsSelectedAt(int32_t position) const
{
    return position >= 0 && size_t(position) < fVisibleFiles.size() && fVisibleFiles[size_t(position)]->IsSelected();
}

void CThumbnailHandler::CheckSelectedFiles()
{
    // The platform may remove files while it answers: the paths are taken first.
    std::vector<CFileSpec> selected;
    for (CRawImageFile* document : fVisibleFiles)
        if (document->IsSelected())
            selected.push_back(document->GetFileSpec());
    for (const CFileSpec& spec : selected)
        ContainsFile(spec);
}

// ---- Sorting and filtering ----

bool CThumbnailHandler::CompareFiles(CRawImageFile* a, CRawImageFile* b)
{
    // The order must be strict, as the standard sorts and lower_bound demand: two equal files
    // answer false both ways round, in descending order as well. That is why equality is tested
    // before the direction is applied.
    const sSortSettings& settings = gSortSettings;
    if (settings.fByRating) {
        const int32_t ratingA = a->GetRating(), ratingB = b->GetRating();
        if (ratingA != ratingB)
            return ratingA > ratingB;
    }
    if (settings.fKind == 1) {
        const CDateTime& dateA = a->GetCaptureDate();
        const CDateTime& dateB = b->GetCaptureDate();
        if (dateA == dateB)
            return false;
        return settings.fDescending ? dateA.IsLaterThan(dateB) : dateB.IsLaterThan(dateA);
    }
    if (settings.fKind == 0) {
        char nameA[256], nameB[256];
        UpperName(a, nameA);
        UpperName(b, nameB);
        // Names are compared without regard to case, so "a.iiq" and "A.IIQ" are equal here and a
        // stable sort leaves them in the order they had.
        const int order = std::strcmp(nameA, nameB);
        if (order == 0)
            return false;
        return settings.fDescending ? order > 0 : order < 0;
    }
    return false;
}

bool CThumbnailHandler::SortFiles()
{
    bool changed = false;
    // Kind 2 keeps the order of the lists as it stands, and then the rating does not reorder them
    // either.
    if (fSortKind != 2) {
        CheckOwningThread("SortFiles");
        gSortSettings = {fSortKind, fSortDescending, fSortByRating};
        // std::stable_sort is a merge sort with one temporary buffer, in place when none can
        // be had; equal keys keep their order either way.
        std::stable_sort(fAllFiles.begin(), fAllFiles.end(), &CompareFiles);
        // The old order is kept for comparison: the answer tells whether the visible order really
        // moved, and the stored order is written again only then.
        const std::vector<CRawImageFile*> before = fVisibleFiles;
        std::stable_sort(fVisibleFiles.begin(), fVisibleFiles.end(), &CompareFiles);
        changed = before != fVisibleFiles;
        if (changed && fSourceBrowser)
            StoreOrderInFolderInfo();
    }
    // The read-ahead starts again just outside the range on show, as other files may now be its
    // neighbours: with 10 to 19 shown, it goes on at 20 and back from 9. This is done even when
    // nothing was sorted.
    fReadAheadNext = fLastShown + 1;
    fReadAheadPrevious = fFirstShown - 1;
    return changed;
}

// Rebuilds the visible list from fAllFiles after a change of filter or content. Hidden documents
// stay in the model and keep their selected flag, so they come back as they were when the filter
// lets them through.
int32_t CThumbnailHandler::UpdateVisibleFiles()
{
    CheckOwningThread("UpdateVisibleFiles");
    fVisibleFiles.clear();
    for (CRawImageFile* document : fAllFiles)
        if (PassesFilter(document))
            fVisibleFiles.push_back(document);
    SortFiles();
    return UpdateFolderInfo();
}

void CThumbnailHandler::SetFilterText(const std::string& text)
{
    if (text == fFilterText)
        return;
    fFilterText = text;
    UpdateVisibleFiles();
}

void CThumbnailHandler::SetApprovalFilter(int32_t mask)
{
    // An unchanged mask returns early, which spares the full filtering and sorting.
    if (mask == fApprovalFilter)
        return;
    fApprovalFilter = mask;
    UpdateVisibleFiles();
}

void CThumbnailHandler::SetRatingFilter(int32_t mask)
{
    if (mask == fRatingFilter)
        return;
    fRatingFilter = mask;
    UpdateVisibleFiles();
}

bool CThumbnailHandler::PassesFilter(CRawImageFile* document)
{
    if (!document)
        return false;
    // A device browser hides what the flow's browser already shows, unless fShowImported is set.
    // The other browsers test the capture's code instead, except while a pending capture has the
    // same file spec.
    if (fIsDeviceBrowser) {
        if (!fShowImported && IsInFlowBrowser(document->GetImageUniqueID()))
            return false;
    } else if (document->GetSourceType() == 1 && !FindPendingCaptureBySpec(document->GetFileSpec())) {
        // A kept capture of a back whose code lies below 8 is not shown. Code 0 names no back (a
        // record of the camera's storage, a file without the back's tag): such a capture stays.
        const CSourceInfo* record = document->GetSourceInfo();
        const CRawCaptureInfo* capture = record ? record->GetCaptureInfo() : nullptr;
        if (capture && capture->GetIsoIndex() > 0 && capture->GetIsoIndex() < 8)
            return false;
    }
    if (!fFilterText.empty() && !document->MatchesText(fFilterText))
        return false;
    // Bit n admits rating n: mask 48 has bits 4 and 5 set and shows the ratings 4 and 5. A mask of
    // 0 or below switches the filter off.
    if (fRatingFilter > 0 && !((uint32_t(fRatingFilter) >> uint32_t(document->GetRating() % 32)) & 1))
        return false;
    // The same scheme for the approval level, but here only 0 means no filter, so a mask with the
    // top bit set still counts.
    if (fApprovalFilter != 0 && !((uint32_t(fApprovalFilter) >> (uint32_t(document->GetApproval()) % 32)) & 1))
        return false;
    switch (document->GetKind()) {
    case kRawDocumentFile:
        // The condition covers both tests before the question mark: a document made from a date,
        // or with at most one shot, follows fShowSingleShot; one with three shots follows
        // fShowMultiShot.
        return document->IsMadeFromDate() || document->GetShotCount() <= 1 ? fShowSingleShot : fShowMultiShot;
    case kRawDocumentCapture:
        return fShowDNG;
    case kRawDocumentForeign:
        return fShowForeign;
    default:
        return true;
    }
}

// ---- Pending captures ----

CRawImageFile* CThumbnailHandler::AddPendingCapture(uint64_t imageId, const CDateTime* captureDate)
{
    // One placeholder per image ID: asking again returns the first, whose date and file spec stay
    // as they were.
    if (CRawImageFile* existing = FindPendingCapture(imageId))
        return existing;
    CheckOwningThread("AddPendingCapture");
    CFileSpec spec;
    MakeCaptureFileSpec(spec, 0);
    CDateTime date;
    if (captureDate) {
        date = *captureDate;
    } else {
        if (fCaptureFlow)
            date = fCaptureFlow->GetCurrentDateTime();
        // Only a date made up here loses its offset; a date passed in by the caller is taken as it
        // is.
        date.SetGMTOffset(CDateTime::kUnknownGMTOffset);
    }
    auto* placeholder = new CRawImageFile(spec, imageId, date);
    // The placeholder goes into two lists but has one owner at a time in practice: DeleteDocuments
    // leaves it alone while it is listed as pending, and DeleteDocument takes it out of both.
    fPendingCaptures.push_back(placeholder);
    fAllFiles.push_back(placeholder);
    RefreshView();
    // The position is looked up after the refresh, and by spec, because the visible list may have
    // changed. A placeholder that is not among the visible files is not scrolled to.
    if (fCaptureFlow && fCaptureFlow->CanShowCaptureAlert())
        if (const int32_t position = IndexOfSpec(fVisibleFiles, spec); position >= 0)
            MakeItemVisible(position);
    return placeholder;
}

CRawImageFile* CThumbnailHandler::FindPendingCapture(uint64_t imageId) const
{
    for (CRawImageFile* placeholder : fPendingCaptures)
        if (placeholder->GetImageUniqueID() == imageId)
            return placeholder;
    return nullptr;
}

CRawImageFile* CThumbnailHandler::FindPendingCaptureBySpec(const CFileSpec& spec) const
{
    const int32_t index = IndexOfSpec(fPendingCaptures, spec);
    return index < 0 ? nullptr : fPendingCaptures[size_t(index)];
}

CRawImageFile* CThumbnailHandler::GetFirstPendingCapture() const
{
    return fPendingCaptures.empty() ? nullptr : fPendingCaptures.front();
}

void CThumbnailHandler::RemovePendingCapture(uint64_t imageId)
{
    CRawImageFile* placeholder = FindPendingCapture(imageId);
    if (!placeholder)
        return;
    CheckOwningThread("RemovePendingCapture");
    DeleteDocument(placeholder);
    RefreshView();
}

// ---- Adding and removing documents ----

void CThumbnailHandler::DeleteDocument(CRawImageFile* document)
{
    // The pointer leaves all four lists before the document is freed, so none of them keeps a
    // dangling entry. Code that deletes a single document should come through here or clear the
    // lists itself, as RemoveMissingFiles does.
    EraseFirst(fPendingCaptures, document);
    EraseFirst(fVisibleFiles, document);
    EraseFirst(fSelection, document);
    EraseFirst(fAllFiles, document);
    delete document;
}

// Takes over the document. It is appended without sorting, so that many files can be added in a
// row; the caller sorts or updates the visible list afterwards.
void CThumbnailHandler::AddFile(CRawImageFile* document)
{
    if (!document)
        return;
    CheckOwningThread("AddFile");
    const uint64_t imageId = document->GetImageUniqueID();
    CRawImageFile* byId = imageId != 0 ? FindPendingCapture(imageId) : nullptr;
    CRawImageFile* bySpec = FindPendingCaptureBySpec(document->GetFileSpec());
    if (byId != bySpec)
        DebugLog("imageID match issue - ID: %lld", (long long)imageId);
    // The placeholder is found by file spec; the lookup by ID serves only the log message. It must
    // go before PassesFilter runs, which would otherwise still treat the new document as a pending
    // capture.
    if (bySpec)
        DeleteDocument(bySpec);
    fAllFiles.push_back(document);
    if (PassesFilter(document))
        fVisibleFiles.push_back(document);
}

int32_t CThumbnailHandler::AddFileFromSpec(const CFileSpec& spec, const CDateTime& fileDate,
                                           const CDateTime& captureDate)
{
    if (spec.IsTemporary())
        return -1;
    // The unique_ptr frees the document when it holds no raw data; release hands it to AddFile,
    // which owns it from then on.
    auto document = std::make_unique<CRawImageFile>(spec, false, 0);
    if (!document->ContainsRawData())
        return -1;
    document->SetFileDateTime(fileDate);
    document->SetCaptureDateTime(captureDate);
    // The source record's date wins when it holds one.
    if (CSourceInfo* record = document->GetSourceInfo())
        if (const CDateTime recorded = record->GetDateTime(); recorded.GetYear() != 0 && recorded.GetMonth() != 0)
            document->SetCaptureDateTime(recorded);
    AddFile(document.release());
    return 0;
}

int32_t CThumbnailHandler::AddStorageImage(CX12_ImageData* record)
{
    auto document = std::make_unique<CRawImageFile>(record);
    if (!document->ContainsRawData())
        return -1;
    AddFile(document.release());
    return 0;
}

int32_t CThumbnailHandler::AddCaptureFile(CRawTiffHeader* header, const std::string& path, int32_t index)
{
    auto document = std::make_unique<CRawImageFile>(header, path, index);
    if (!document->ContainsRawData())
        return -1;
    // The source record must be there before AddFile, because PassesFilter reads the capture
    // information from it.
    document->EnsureSourceInfo();
    AddFile(document.release());
    return 0;
}

// The position counts among the visible files, and the document is put there without asking the
// filter or sorting. The next UpdateVisibleFiles applies both.
void CThumbnailHandler::InsertFile(CRawImageFile* document, int32_t position)
{
    if (!document)
        return;
    CheckOwningThread("InsertFile");
    const int32_t visible = int32_t(fVisibleFiles.size());
    const int16_t at = int16_t(position);
    if (at < visible) {
        auto inAll = fAllFiles.begin();
        if (at > 0) {
            // The place in fAllFiles is that of the visible file now at the position, so hidden
            // files before it stay before the new one. With A, h, B in the model, h hidden,
            // inserting X at 1 gives A, h, X, B.
            inAll = std::find(fAllFiles.begin(), fAllFiles.end(), fVisibleFiles[size_t(at)]);
        }
        fAllFiles.insert(inAll, document);
        fVisibleFiles.insert(fVisibleFiles.begin() + std::max<int32_t>(at, 0), document);
    } else {
        fAllFiles.push_back(document);
        fVisibleFiles.push_back(document);
    }
    if (fSourceBrowser)
        StoreOrderInFolderInfo();
}

void CThumbnailHandler::MoveFiles(int32_t position, const std::vector<CRawImageFile*>& documents)
{
    CheckOwningThread("MoveFiles");
    // The position counts among the visible files and is turned into an index of fAllFiles. -1
    // remains for a position outside the list and means the end.
    int32_t target = -1;
    if (position >= 0 && size_t(position) < fVisibleFiles.size()) {
        const auto at = std::find(fAllFiles.begin(), fAllFiles.end(), fVisibleFiles[size_t(position)]);
        target = int32_t(at - fAllFiles.begin());
    }
    std::vector<CRawImageFile*> moved;
    for (CRawImageFile* document : documents) {
        const auto at = std::find(fAllFiles.begin(), fAllFiles.end(), document);
        if (at == fAllFiles.end())
            continue;   // not the model's: never taken over
        // Taking out a file that lies before the target moves the target down by one. Moving A
        // before D in A, B, C, D starts with target 3; without A it is 2, and the result is B, C,
        // A, D.
        if (target >= 0 && at - fAllFiles.begin() < target)
            --target;
        fAllFiles.erase(at);
        moved.push_back(document);
    }
    for (CRawImageFile* document : moved) {
        if (target < 0 || size_t(target) > fAllFiles.size())
            fAllFiles.push_back(document);
        else
            fAllFiles.insert(fAllFiles.begin() + target, document);
    }
    // This sorts again unless fSortKind is 2, so only with that kind does the new arrangement
    // last.
    UpdateVisibleFiles();
    if (fSourceBrowser)
        StoreOrderInFolderInfo();
}

// The spec is still used after the document is deleted, so it must not refer to storage inside
// that document. A spec that is not listed still leads to the notification and clears its preview.
void CThumbnailHandler::RemoveFile(const CFileSpec& spec)
{
    CheckOwningThread("RemoveFile");
    if (const int32_t visible = IndexOfSpec(fVisibleFiles, spec); visible >= 0)
        fVisibleFiles.erase(fVisibleFiles.begin() + visible);
    if (const int32_t index = IndexOfSpec(fAllFiles, spec); index >= 0) {
        CRawImageFile* document = fAllFiles[size_t(index)];
        document->InvalidateCache();
        DeleteDocument(document);
    }
    if (fSourceBrowser)
        StoreOrderInFolderInfo();
    else if (fDocumentController)
        fDocumentController->NotifyListeners(CRawImageFileController::kEventRemovedFromBrowser, spec, nullptr, this);
    FileDeleted(spec);
}

void CThumbnailHandler::ClearFiles()
{
    CheckOwningThread("ClearFiles");
    // The directory reads are cancelled with the wait flag set before the documents are deleted.
    CancelDirectoryReads(true);
    DeleteDocuments();
}

void CThumbnailHandler::DeleteDocuments()
{
    fVisibleFiles.clear();
    fSelection.clear();
    // Placeholders are only dropped from fAllFiles here; fPendingCaptures keeps them alive until
    // the capture arrives, is removed or the model ends.
    for (CRawImageFile* document : fAllFiles)
        if (std::find(fPendingCaptures.begin(), fPendingCaptures.end(), document) == fPendingCaptures.end())
            delete document;
    fAllFiles.clear();
}

// Second half of a folder refresh: ClearPresentFlags unmarks the documents, whoever finds a file
// marks it present again, and what is still unmarked is deleted here. The specs go to removed when
// the caller wants them.
int16_t CThumbnailHandler::RemoveMissingFiles(std::vector<CFileSpec>* removed)
{
    CheckOwningThread("RemoveMissingFiles");
    // The visible list is emptied first since it would otherwise hold pointers to deleted
    // documents; UpdateVisibleFiles fills it again at the end.
    fVisibleFiles.clear();
    int16_t count = 0;
    for (auto entry = fAllFiles.begin(); entry != fAllFiles.end();) {
        CRawImageFile* document = *entry;
        // Documents made from a date and pending placeholders are kept whatever their flag says.
        if (document->IsPresent() || document->IsMadeFromDate() ||
            std::find(fPendingCaptures.begin(), fPendingCaptures.end(), document) != fPendingCaptures.end()) {
            ++entry;
            continue;
        }
        if (removed)
            removed->push_back(document->GetFileSpec());
        EraseFirst(fSelection, document);
        delete document;
        entry = fAllFiles.erase(entry);
        ++count;
    }
    UpdateVisibleFiles();
    return count;
}

void CThumbnailHandler::ClearPresentFlags()
{
    for (CRawImageFile* document : fAllFiles)
        document->SetPresent(false);
}

void CThumbnailHandler::StoreOrderInFolderInfo()
{
    CRawFolderInfo* info = fSourceBrowser ? fSourceBrowser->fFolderInfo : nullptr;
    if (!info)
        return;
    info->RemoveFromSelection(-1);
    // The names are stored in the order of fAllFiles, hidden files included, so a filter in force
    // does not shorten the stored list.
    for (CRawImageFile* document : fAllFiles)
        info->AddToSelection(document->GetFileName());
}

// ---- Approval ----

void CThumbnailHandler::SetApproval(CRawImageFile* document, int32_t level)
{
    if (!document)
        return;
    // Job threads read the same documents: the level is written under the documents' mutex.
    // Without a task manager no job thread reads documents, and nothing is to be waited for.
    CTaskManager* manager = fCaptureFlow ? fCaptureFlow->GetTaskManager() : nullptr;
    if (!manager) {
        document->SetApproval(int16_t(level));
    } else if (manager->LockMutex(kDocumentMutex, true)) {
        document->SetApproval(int16_t(level));
        manager->UnlockMutex(kDocumentMutex);
    } else {
        DebugLog("CThumbnailHandler::SetApproval - the approval of %s was not written", document->GetPath().c_str());
    }
    // By now the mutex is released, so the thumbnail update and the listeners run without it. The
    // spec is a copy and stays valid even if one of them leads to the document's removal.
    const CFileSpec spec = document->GetFileSpec();
    UpdateThumbnail(spec, true, true);
    if (fDocumentController)
        fDocumentController->NotifyListeners(CRawImageFileController::kEventApprovalChanged, spec, nullptr, this);
}

void CThumbnailHandler::SetApprovalAt(int32_t position, int32_t level)
{
    if (position >= 0 && size_t(position) < fVisibleFiles.size())
        SetApproval(fVisibleFiles[size_t(position)], level);
}

void CThumbnailHandler::SetApprovalOfSelected(int32_t level)
{
    // The files are taken one by one from fSelection, not from an iterator: a document deleted
    // while SetApproval notifies is dropped from that list by DeleteDocument and never reached.
    BuildSelection(kSelectSelected);
    while (CRawImageFile* document = TakeNextSelected())
        SetApproval(document, level);
}

// ---- Current-file marks and navigation ----

void CThumbnailHandler::SetCurrentMark(const CFileSpec& spec)
{
    // The file that loses the mark is updated as well as the one that gains it; its spec has to be
    // used before the assignment overwrites it.
    UpdateThumbnail(fCurrentMark, true, true);
    fCurrentMark = spec;
    UpdateThumbnail(spec, true, true);
}

void CThumbnailHandler::SetPreviewMark(const CFileSpec& spec)
{
    UpdateThumbnail(fPreviewMark, true, true);
    fPreviewMark = spec;
    UpdateThumbnail(spec, true, true);
}

void CThumbnailHandler::OpenFirstSelected()
{
    CRawImageFile* document = GetFirstSelected();
    if (!document || !fCaptureFlow)
        return;
    bool largePreview = false;
    fCaptureFlow->SwitchToFile(document->GetFileSpec(), largePreview, -1, true, false, false);
}

void CThumbnailHandler::OpenNeighbour(bool forward, bool flag)
{
    if (!fCaptureFlow)
        return;
    // Without a current file, or with one that is not visible, the first visible file is opened
    // whichever way was asked. From index 0 backwards the position is -1, and past the last file
    // it equals the count; both open nothing.
    int32_t position = 0;
    const CFileSpec& current = fCaptureFlow->GetCurrentFileSpec();
    if (const int32_t index = current.GetPath().empty() ? -1 : IndexOfSpec(fVisibleFiles, current); index >= 0)
        position = forward ? index + 1 : index - 1;
    if (position < 0 || size_t(position) >= fVisibleFiles.size())
        return;
    bool largePreview = false;
    fCaptureFlow->SwitchToFile(fVisibleFiles[size_t(position)]->GetFileSpec(), largePreview, -1, true, flag, false);
}

// ---- Document-change listener ----

void CThumbnailHandler::SetDocumentController(CRawImageFileController* controller)
{
    fDocumentController = controller;
    // The listener is a static function, so the model passes itself as the user data; the
    // destructor takes the registration back with the same pointer.
    if (controller)
        controller->AddListener(&DocumentListener, this);
}

void CThumbnailHandler::DocumentListener(int32_t event, const CFileSpec& spec, void*, void*, void* userData)
{
    if (userData)
        static_cast<CThumbnailHandler*>(userData)->DocumentChanged(event, spec);
}

void CThumbnailHandler::DocumentChanged(int32_t event, const CFileSpec& spec)
{
    switch (event) {
    case CRawImageFileController::kEventAdjustmentsChanged:
    case CRawImageFileController::kEventApprovalChanged:
        if (CRawImageFile* document = FindFile(spec, true)) {
            // Another party changed the stored document, so it is read again before its thumbnail
            // is updated. Hidden files are reloaded too.
            document->Reload();
            UpdateThumbnail(spec, true, true);
        }
        break;
    // Does the same to the lists as RemoveFile, but sends no notification of its own: browsers
    // listening to one controller would otherwise pass the same removal back and forth.
    case CRawImageFileController::kEventRemovedFromBrowser: {
        CheckOwningThread("DocumentChanged");
        if (const int32_t visible = IndexOfSpec(fVisibleFiles, spec); visible >= 0)
            fVisibleFiles.erase(fVisibleFiles.begin() + visible);
        if (const int32_t index = IndexOfSpec(fAllFiles, spec); index >= 0) {
            CRawImageFile* document = fAllFiles[size_t(index)];
            document->InvalidateCache();
            DeleteDocument(document);
        }
        RefreshView();
        FileDeleted(spec);
        break;
    }
    default:
        break;
    }
}

void CThumbnailHandler::FileDeleted(const CFileSpec& spec)
{
    // The previews are keyed by full path. The controller asked here is the flow's notifier, not
    // fDocumentController, and without a flow nothing is done.
    if (CRawImageFileController* controller = fCaptureFlow ? fCaptureFlow->GetDocumentNotifier() : nullptr)
        controller->GetPreviewCache().RemoveItem(spec.GetFullPath());
}

bool CThumbnailHandler::IsThumbnailCached(CRawImageFile* document)
{
    return fDocumentController && document && fDocumentController->GetPreviewCache().Contains(document->GetFileSpec().GetFullPath());
}

CRawImageFile* CThumbnailHandler::CreateForeignImageFile(const CFileSpec&, int32_t)
{
    return nullptr;
}

// ---- Export job orders ----

void CThumbnailHandler::ExportJobFinished(CExportJob* job)
{
    if (!job)
        return;
    // May be called several times for one job. From the first call the model owns it; an
    // unfinished job stays listed, and the search keeps it from being listed, and later deleted,
    // twice.
    if (std::find(fExportJobs.begin(), fExportJobs.end(), job) == fExportJobs.end())
        fExportJobs.push_back(job);
    if (!job->IsComplete())
        return;
    CheckOwningThread("ExportJobFinished");
    // The job file is written while the sources still exist.
    job->WriteJobFile();
    if (job->fDeleteSources) {
        // The documents leave the browser before the files themselves are deleted, so the lists do
        // not show files that are gone. The specs belong to the job, which lives until the end of
        // this method.
        for (int32_t i = 0; i < job->GetFileCount(); ++i)
            if (const CFileSpec* source = job->GetSource(i))
                RemoveFile(*source);
        job->DeleteSources();
        RefreshFull();
    }
    EraseFirst(fExportJobs, job);
    // After a complete job the caller's pointer is no longer valid.
    delete job;
}

// ---- Reads of the image-file reader ----

void CThumbnailHandler::CancelDirectoryReads(bool wait)
{
    CancelReads(CTaskContextImageFileReader::eReadDirectory, wait);
}

void CThumbnailHandler::CancelThumbnailReads(bool wait)
{
    CancelReads(CTaskContextImageFileReader::eReadPreview, wait);
}

// A job's hook may remove other jobs, so the ids are taken first and each is looked up again.
void CThumbnailHandler::CancelReads(int32_t request, bool wait)
{
    CTaskManager* manager = fCaptureFlow ? fCaptureFlow->GetTaskManager() : nullptr;
    if (!manager)
        return;
    std::vector<int32_t> ids;
    for (CTask* job : manager->GetJobsOfKind(kServerKindImageFileReader, true)) {
        const auto* context = dynamic_cast<const CTaskContextImageFileReader*>(job->GetContext());
        // The server kind also covers other requests of the reader, so the operation in the
        // context decides; a job with another type of context is skipped.
        if (context && context->fOperation == request)
            ids.push_back(job->GetId());
    }
    // A job that has not started is simply removed. One that is running cannot be, which RemoveJob
    // reports as kErrJobRunning, and is cancelled instead; wait is passed on to that call only.
    for (int32_t id : ids)
        if (manager->RemoveJob(id) == kErrJobRunning)
            manager->CancelTask(id, wait);
}
