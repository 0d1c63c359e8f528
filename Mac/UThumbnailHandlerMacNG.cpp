/*
 * Ties the thumbnail handler's file list to a browser view and to the file system. Most requests
 * to the view pass a Responds check first, so a view may support only some of the messages. File
 * work goes through POSIX calls, GIO's trash or the stream factory. Both deletion paths process a
 * file's pending entry, then ask whether its volume has a trash, and unlink the file only when it
 * has none. The handler owns the colour manager, correction and description its image data points
 * at, so their order of creation and destruction matters.
 */
#include "UThumbnailHandlerMacNG.h"

#include "UCaptureFlow.h"
#include "UClock.h"
#include "UColorSyncManagerNG.h"
#include "UDebugManager.h"
#include "UFileReferencePersistentMac.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSource.h"
#include "UMessageFactory.h"
#include "UPreferences.h"
#include "UProgressMacNG.h"
#include "URawImageFileMac.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTokenNameHandler.h"
#include "UUserInterface.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A capture's name taken within its second changes only with the clock: the passes pause
// between two equal names, and after these many passes the first free numbered name is taken.
constexpr int32_t kCaptureNamePasses = 30;
// With a non-empty job name at most 28 of the 30 passes can pause, about 2.8 seconds in all: the
// plain name and the first dated name each differ from the path tried before them.
constexpr int64_t kCaptureNamePauseMs = 100;
constexpr int32_t kCaptureNameNumbers = 1000;

std::string Lower(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char yields for the bytes of non-ASCII UTF-8 names.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string NameOf(const CFileSpec& spec)
{
    const std::string path = spec.GetPath();
    // "/a/b.jpg" gives "b.jpg", a path without a slash is returned whole, and one that ends in a
    // slash gives an empty name, which callers have to expect.
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

CDateTime LocalDate(time_t seconds)
{
    struct tm local = {};
    localtime_r(&seconds, &local);
    // struct tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become
    // January 2024. tm_gmtoff is the zone's offset in seconds east of UTC, daylight saving
    // included.
    return CDateTime(uint16_t(local.tm_year + 1900), uint8_t(local.tm_mon + 1), uint8_t(local.tm_mday),
                     uint8_t(local.tm_hour), uint8_t(local.tm_min), uint8_t(local.tm_sec),
                     int32_t(local.tm_gmtoff));
}

// Whether GIO's trash can take a file of the path's volume: not on a read-only mount, and the
// file system answers that it can trash.
bool VolumeHasTrash(const std::string& path)
{
    struct statvfs volume = {};
    if (statvfs(path.c_str(), &volume) != 0 || (volume.f_flag & ST_RDONLY) != 0)
        return false;
    GFile* file = g_file_new_for_path(path.c_str());
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_ACCESS_CAN_TRASH, G_FILE_QUERY_INFO_NONE, nullptr,
                                        nullptr);
    // A failed query leaves info null and counts as no trash. The file object is released on
    // either path, the info only if there is one.
    const bool can = info && g_file_info_get_attribute_boolean(info, G_FILE_ATTRIBUTE_ACCESS_CAN_TRASH);
    if (info)
        g_object_unref(info);
    g_object_unref(file);
    return can;
}

// Moves the file into the freedesktop trash of its volume.
bool TrashFile(const std::string& path)
{
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    // GIO allocates the error on failure and leaves it to the caller, so it is freed here once its
    // text has been logged.
    const bool done = g_file_trash(file, nullptr, &error);
    if (!done) {
        DebugMessage("CThumbnailHandlerMacNG - %s was not moved to the trash: %s", path.c_str(),
                     error ? error->message : "no reason given");
        if (error)
            g_error_free(error);
    }
    g_object_unref(file);
    return done;
}

}   // namespace

CThumbnailHandlerMacNG::CThumbnailHandlerMacNG(IBrowserView* view)
    : fView(view), fJobInfo(std::make_unique<CJobInfo>()), fColorManager(std::make_unique<CColorSyncManagerNG>()),
      fCorrection(std::make_unique<CImageCorrection>()), fDescription(std::make_unique<CImageDescription>())
{
    // These defaults feed the last part of MakeCaptureFileSpec, which takes its names from
    // fJobInfo when no recent capture folder is known.
    fJobInfo->fPrefix = u"Image_";
    fJobInfo->fDigits = 5;
    // The image data gets plain pointers to three objects this handler owns, so they are created
    // in the initializer list, before this line runs.
    fThumbnailImageData = new CImageDataMacNG(fColorManager.get(), fCorrection.get(), fDescription.get());
    // The view learns of the handler last, when every field set up here is ready for a call back.
    if (Responds(eBrowserViewMessage::kSetHandler))
        fView->SetHandler(this);
}

CThumbnailHandlerMacNG::~CThumbnailHandlerMacNG()
{
    fPendingFiles.clear();
    // The image data goes before the colour manager, correction and description it points at.
    delete fThumbnailImageData;
    fThumbnailImageData = nullptr;
}

void CThumbnailHandlerMacNG::UpdateThumbnail(const CFileSpec& spec, bool dontRead, bool dontCreate)
{
    if (Responds(eBrowserViewMessage::kUpdateThumbnail))
        fView->UpdateThumbnail(spec, dontRead, dontCreate);
    // Runs whether or not the view takes the message, so the handler's own follow-up does not
    // depend on the view.
    ThumbnailUpdated(spec);
}

void CThumbnailHandlerMacNG::UpdateContents()
{
    if (Responds(eBrowserViewMessage::kUpdateContents))
        fView->UpdateContents();
}

void CThumbnailHandlerMacNG::MakeCaptureFileSpec(CFileSpec& spec, int32_t flag)
{
    fAlertText.clear();
    CPreferences* preferences = gPreferences;   // the flow keeps none in this application
    const int32_t index = preferences ? preferences->GetLastRecentCapture() : -1;
    CFileSpec* folder = index >= 0 ? preferences->GetRecent(CPreferences::kRecent, index, CPreferences::kCaptureList)
                                   : nullptr;
    if (folder) {
        spec = *folder;
        CCaptureNameHandler* namer = fCaptureFlow ? fCaptureFlow->GetCaptureNameHandler() : nullptr;
        if (!namer)
            return;
        const std::u16string& jobName = preferences->GetCaptureJobName();
        const std::string base(jobName.begin(), jobName.end());
        std::string previous, name, taken;
        for (int32_t pass = 0; pass < kCaptureNamePasses; ++pass) {
            const CDateTime now = fCaptureFlow->GetCurrentDateTime();
            name = namer->MakeName(base, &now);
            // A name the previous pass found taken gets the date. So does an empty one (the
            // default job name), which would make a hidden ".vxf": that is no capture of this
            // name existing already.
            const bool repeated = pass > 0 && name == previous;
            // Kept before the date is appended. The name handler's next answer has no date, so
            // comparing it with a dated name would never match, and the plain name would be tried
            // again.
            previous = name;
            if (repeated || name.empty()) {
                name += " " + now.GetCompactString();
                if (repeated && flag && gMessageFactory)
                    fAlertText = gMessageFactory->GetString("Alert", 22);
            }
            // Append extends the spec in place, so each try has to start again from the folder.
            spec = *folder;
            spec.Append((name + ".vxf").c_str());
            if (!gStreamFactory || !gStreamFactory->Exists(spec))
                return;
            if (spec.GetPath() == taken)
                CurrentClock().Sleep(kCaptureNamePauseMs);
            taken = spec.GetPath();
        }
        // Never the name of a file that exists: a capture would be written over it.
        for (int32_t number = 1; number <= kCaptureNameNumbers; ++number) {
            // name still holds the text of the last pass, date included if it got one, so the
            // candidates run from that text plus "_1.vxf" to "_1000.vxf". The stream factory
            // cannot be null here, as the passes above return at once without one.
            spec = *folder;
            spec.Append((name + "_" + std::to_string(number) + ".vxf").c_str());
            if (!gStreamFactory->Exists(spec))
                return;
        }
        DebugLog("CThumbnailHandlerMacNG::MakeCaptureFileSpec - no free name for %s in %s", name.c_str(),
                 folder->GetPath().c_str());
        // An empty spec tells the caller that no free name was found.
        spec = CFileSpec();
        return;
    }
    spec = fCurrentFolder;
    // Without a recent capture folder the names come from fJobInfo and are tried in the current
    // folder. No ".vxf" is added on this path. Without a stream factory the first name is accepted
    // unchecked.
    for (int32_t pass = 0; pass < 100000; ++pass) {
        const std::u16string name = fJobInfo->MakeName(true);
        CFileSpec candidate = fCurrentFolder;
        candidate.Append(std::string(name.begin(), name.end()).c_str());
        spec = candidate;
        if (!gStreamFactory || !gStreamFactory->Exists(spec))
            return;
    }
}

void CThumbnailHandlerMacNG::RefreshFull()
{
    if (fView) {
        fView->RefreshFull(false);
        fView->EnableButtons();
    }
    UpdateFolderInfo();
}

int32_t CThumbnailHandlerMacNG::DeleteNow(const CFileSpec& spec)
{
    // unlink removes the file for good, so this is reached only where the volume offers no trash.
    if (::unlink(spec.GetPath().c_str()) == 0)
        return 0;
    DebugMessage("CThumbnailHandlerMacNG - %s could not be deleted: %s", spec.GetPath().c_str(), std::strerror(errno));
    return -1;
}

// Returns -1 when the file is missing or could not be removed, otherwise 0. A 0 also covers
// deletion being switched off, a missing user interface and a declined question, so it does not
// prove that the file is gone.
int32_t CThumbnailHandlerMacNG::DeleteFileWithConfirmation(const CFileSpec& spec)
{
    if (!fAllowDelete)
        return 0;
    ProcessPendingFile(spec);
    struct stat status = {};
    if (::stat(spec.GetPath().c_str(), &status) != 0)
        return -1;
    // Only the permanent deletion below asks first. A file that can go to the trash is moved there
    // without a question.
    if (CheckFileVolume(spec))
        return TrashFile(spec.GetPath()) ? 0 : -1;
    if (!gUserInterface || !gMessageFactory)
        return 0;
    sAlert alert;
    alert.fMessage = gMessageFactory->GetScriptMessage(9, NameOf(spec));
    alert.fButtons = {gMessageFactory->GetString("Button", 4), gMessageFactory->GetString("Button", 1)};
    // Any answer other than 0, the only one that goes on to DeleteNow, leaves the file in place.
    if (gUserInterface->ShowAlert(alert) != 0)
        return 0;
    return DeleteNow(spec);
}

// Returns how many files are still there. A file that no longer exists is skipped and not counted.
// Nothing is asked here: on a volume without a trash the files are unlinked, so any question to
// the user has to come before this call.
int32_t CThumbnailHandlerMacNG::MoveFileToTrash(const std::vector<CFileSpec>& files)
{
    if (!fAllowDelete || files.empty())
        return 0;
    int32_t stayed = 0;
    dev_t lastVolume = 0;
    bool known = false, trash = false;
    for (const CFileSpec& spec : files) {
        ProcessPendingFile(spec);
        struct stat status = {};
        if (::stat(spec.GetPath().c_str(), &status) != 0)
            continue;
        // The trash answer is kept while consecutive files share a device. Files on volumes A, A,
        // B cost two checks, and A, B, A cost three. The known flag forces the first check
        // whatever the device number is.
        if (!known || status.st_dev != lastVolume) {
            trash = CheckFileVolume(spec) != 0;
            lastVolume = status.st_dev;
            known = true;
        }
        struct statvfs volume = {};
        // CheckFileVolume answers 0 for a read-only mount too, which alone would send the file on
        // to DeleteNow. If statvfs fails, the file counts as writable and the removal itself
        // decides.
        const bool readOnly = statvfs(spec.GetPath().c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0;
        if (readOnly) {
            // Neither trashed nor deleted: the file stays where it is.
            DebugMessage("CThumbnailHandlerMacNG - %s lies on a read-only volume and stays", spec.GetPath().c_str());
            ++stayed;
            continue;
        }
        const bool gone = trash ? TrashFile(spec.GetPath()) : DeleteNow(spec) == 0;
        stayed += gone ? 0 : 1;
    }
    return stayed;
}

int32_t CThumbnailHandlerMacNG::CheckFileVolume(const CFileSpec& spec)
{
    std::string path = spec.GetPath();
    // An empty spec asks about the volume of the first listed file. With no file in the list, or
    // none on disk at that path, the answer is 0, no trash.
    if (path.empty()) {
        CRawImageFile* first = GetFileCount(false) > 0 ? GetFileAt(0, false, false) : nullptr;
        if (!first)
            return 0;
        path = first->GetFileSpec().GetPath();
    }
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        return 0;
    return VolumeHasTrash(path) ? 1 : 0;
}

// Answers in units of 1000 bytes, the unit SpaceText expects. When no folder or stream factory is
// known it returns 20000000, which SpaceText shows as "20.0 GB".
int64_t CThumbnailHandlerMacNG::GetFolderFreeSpace()
{
    CFileSpec folder = fCurrentFolder;
    if (folder.GetPath().empty() && fSourceBrowser)
        folder = fSourceBrowser->GetCurrentFolder();
    if (folder.GetPath().empty() || !gStreamFactory)
        return 20000000;
    return int64_t(gStreamFactory->GetFreeSpace(folder) / 1000.0);
}

void CThumbnailHandlerMacNG::NotifyImageDeleted(const CFileSpec& spec)
{
    if (Responds(eBrowserViewMessage::kDeleteImage))
        fView->DeleteImage(FindIndex(spec, false));
}

int32_t CThumbnailHandlerMacNG::AutoExport(const std::vector<CFileSpec>& files)
{
    if (Responds(eBrowserViewMessage::kAutoExport))
        fView->AutoExport(files);
    return 0;
}

int32_t CThumbnailHandlerMacNG::GetFileDates(const CFileSpec& spec, CDateTime& creation, CDateTime& modification)
{
    struct statx status = {};
    // statx is used because plain stat has no creation time on Linux. A file system that does not
    // record one leaves STATX_BTIME out of stx_mask, and the modification time then stands in for
    // it.
    if (::statx(AT_FDCWD, spec.GetPath().c_str(), 0, STATX_BTIME | STATX_MTIME, &status) != 0)
        return -1;
    const time_t modified = time_t(status.stx_mtime.tv_sec);
    const time_t born = (status.stx_mask & STATX_BTIME) != 0 ? time_t(status.stx_btime.tv_sec) : modified;
    creation = LocalDate(born);
    modification = LocalDate(modified);
    return 0;
}

bool CThumbnailHandlerMacNG::IsFileBeingCopied(const CFileSpec& spec)
{
    struct stat status = {};
    if (::stat(spec.GetPath().c_str(), &status) != 0)
        return false;
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond difference may be negative and corrects the whole seconds: now 100.1 and
    // modified 98.9 give 2 - 0.8 = 1.2 seconds, which counts as still being copied. This judges by
    // recent writing alone, so a copy that stalls for two seconds no longer counts.
    const double age = double(now.tv_sec - status.st_mtim.tv_sec) + (now.tv_nsec - status.st_mtim.tv_nsec) * 1e-9;
    return age < 2.0;
}

bool CThumbnailHandlerMacNG::CheckFileReadable(const CFileSpec& spec)
{
    if (!gStreamFactory)
        return false;
    CFileSpec copy(spec);
    // Mode 4 is kept and every other mode becomes 1. The change is made on a copy because the spec
    // belongs to the caller.
    copy.SetAccessMode(spec.GetAccessMode() == 4 ? 4 : 1);
    CStream* stream = gStreamFactory->OpenStream(copy);
    if (!stream)
        return false;
    const int64_t size = int64_t(stream->GetSize());
    delete stream;
    return int32_t(size) != 0;
}

void CThumbnailHandlerMacNG::InvalidateThumbnail(const CFileSpec& spec)
{
    if (Responds(eBrowserViewMessage::kInvalidateThumbnail))
        fView->InvalidateThumbnail(FindIndex(spec, false));
}

void CThumbnailHandlerMacNG::RenamePendingFile(const CFileSpec& from, const CFileSpec& to)
{
    const auto found = fPendingFiles.find(from);
    if (found == fPendingFiles.end())
        return;
    // The value is read before erase, which invalidates the iterator. An entry already waiting
    // under the new name is overwritten.
    const uint64_t value = found->second;
    fPendingFiles.erase(found);
    fPendingFiles[to] = value;
}

void CThumbnailHandlerMacNG::ProcessPendingFiles()
{
    std::map<CFileSpec, uint64_t> pending;
    // The loop walks a map that only this call can reach, so ProcessPendingFile may change
    // fPendingFiles without invalidating the iteration. An entry added there meanwhile is not
    // visited by this loop.
    pending.swap(fPendingFiles);
    for (const auto& entry : pending)
        ProcessPendingFile(entry.first);
}

// Equal counts give one number, such as "12"; otherwise the total follows in brackets, as in "5
// (12)".
std::string CThumbnailHandlerMacNG::CountText(size_t visible, size_t all)
{
    char text[64];
    if (visible == all)
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(visible));
    else
        std::snprintf(text, sizeof text, "%lu (%lu)", static_cast<unsigned long>(visible),
                      static_cast<unsigned long>(all));
    return text;
}

// Uses decimal units: 999999 gives "999 MB", 1500000 gives "1.5 GB" and 250900000 gives "250 GB".
// The casts to int cut the fraction off, while the form with one decimal rounds.
std::string CThumbnailHandlerMacNG::SpaceText(double freeKilobytes)
{
    const double megabytes = freeKilobytes / 1000.0;
    char text[64];
    if (megabytes < 1000) {
        std::snprintf(text, sizeof text, "%i MB", int(megabytes));
    } else {
        const double gigabytes = megabytes / 1000.0;
        if (gigabytes < 100)
            std::snprintf(text, sizeof text, "%.1f GB", gigabytes);
        else
            std::snprintf(text, sizeof text, "%i GB", int(gigabytes));
    }
    return text;
}

int32_t CThumbnailHandlerMacNG::UpdateFolderInfo()
{
    if (!Responds(eBrowserViewMessage::kSetFolderInfo) || !gMessageFactory)
        return 0;
    const std::string count = CountText(fVisibleFiles.size(), fAllFiles.size());
    std::string text = IsRazarCollection()
                           ? gMessageFactory->GetScriptMessage(4, count)
                           : gMessageFactory->GetScriptMessage(
                                 5, std::vector<std::string>{count, SpaceText(double(GetFolderFreeSpace()))});
    const bool device = GetImageDirectory() != nullptr;
    if (fFolderInfoSecondPart || device) {
        // The text is divided only if it contains ", " exactly once. Something like "12 images,
        // 20.0 GB" becomes "20.0 GB" when fFolderInfoSecondPart is set, and otherwise, for an
        // image directory, "12 images". If both apply, the second part wins. Any other text is
        // shown whole.
        const size_t split = text.find(", ");
        if (split != std::string::npos && text.find(", ", split + 2) == std::string::npos)
            text = fFolderInfoSecondPart ? text.substr(split + 2) : text.substr(0, split);
    }
    fView->SetFolderInfo(text);
    return 0;
}

void CThumbnailHandlerMacNG::FileDeleted(const CFileSpec& spec)
{
    // The view hears of the deletion before the base class handles it.
    if (Responds(eBrowserViewMessage::kImageDeleted))
        fView->ImageDeleted(spec);
    CThumbnailHandler::FileDeleted(spec);
}

bool CThumbnailHandlerMacNG::IsThumbnailCached(CRawImageFile* document)
{
    if (CThumbnailHandler::IsThumbnailCached(document))
        return true;
    // The platform cache is asked only after the base class has said no. The null test has to
    // stand before GetFileSpec.
    return document && Responds(eBrowserViewMessage::kIsInPlatformCache) &&
           fView->IsInPlatformCache(document->GetFileSpec());
}

void CThumbnailHandlerMacNG::StartViewProgress()
{
    if (Responds(eBrowserViewMessage::kInViewProgress))
        fView->InViewProgress(true);
}

void CThumbnailHandlerMacNG::StopViewProgress()
{
    if (Responds(eBrowserViewMessage::kInViewProgress))
        fView->InViewProgress(false);
}

CRawImageFile* CThumbnailHandlerMacNG::CreateForeignImageFile(const CFileSpec& spec, int32_t)
{
    const std::string name = Lower(NameOf(spec));
    // Empty and hidden names and PDFs are refused before the file is opened; Lower makes ".PDF"
    // count as well. The size test keeps size() - 4 from wrapping round, which would make compare
    // throw for a short name.
    if (name.empty() || name.front() == '.' || (name.size() >= 4 && name.compare(name.size() - 4, 4, ".pdf") == 0))
        return nullptr;
    // The image source checks the content (this system's own raw files are refused there) and
    // bounds the sizes before the document trusts them.
    std::unique_ptr<CRawImageFileMac> document = ::CreateForeignImageFile(spec);
    // Ownership passes to the caller through the plain pointer, which is null when the file was
    // refused.
    return document.release();
}

int32_t CThumbnailHandlerMacNG::OpenForeignImageStatus(const CFileSpec& spec)
{
    // The cast gives null both for a file that is not found and for a document of another kind, so
    // both end in the same error code as a missing preview.
    auto* document = dynamic_cast<CRawImageFileMac*>(FindFile(spec, true));
    if (!document || !document->GetPreviewImage(true))
        return int32_t(0x80C80001);
    return 0;
}

CRawImageFile* CThumbnailHandlerMacNG::OpenForeignImageFile(const CFileSpec& spec)
{
    return OpenForeignImageStatus(spec) == 0 ? FindFile(spec, true) : nullptr;
}

CProgress* CThumbnailHandlerMacNG::NewProgress()
{
    return new CProgressMacNG(nullptr);
}

void CThumbnailHandlerMacNG::RefreshView()
{
    if (fView)
        fView->RefreshFull(true);
}

void CThumbnailHandlerMacNG::MakeItemVisible(int32_t position)
{
    if (Responds(eBrowserViewMessage::kMakeItemVisible))
        fView->MakeItemVisible(position, false);
}

int32_t CThumbnailHandlerMacNG::MakeSelectionVisible()
{
    if (Responds(eBrowserViewMessage::kMakeSelectionVisible))
        fView->MakeSelectionVisible();
    return 0;
}

// Records one finished folder of a batch. A batch with fRemaining 2 only counts down on the first
// call; the second call brings it to 0, reports it if its kind is 3, and removes it. Batch id 0
// means there is no batch, but the automatic export above that test still runs.
void CThumbnailHandlerMacNG::FinishedImporting(const CFileSpec& folder, const std::vector<CFileSpec>& files,
                                               int32_t batchId)
{
    CPreferences* preferences = gPreferences;   // the flow keeps none in this application
    if (!files.empty() && fCaptureFlow && preferences && preferences->GetAutoExport())
        fCaptureFlow->RawFilesWritten(files);
    if (batchId == 0)
        return;
    const auto found = std::find_if(fExportBatches.begin(), fExportBatches.end(),
                                    [batchId](const sExportBatch* batch) { return batch->fId == batchId; });
    if (found == fExportBatches.end())
        return;
    sExportBatch* batch = *found;
    --batch->fRemaining;
    batch->fExported.push_back(folder);
    if (batch->fRemaining > 0)
        return;
    if (batch->fKind == 3) {
        if (Responds(eBrowserViewMessage::kFinishedImporting))
            fView->FinishedImporting(folder, files);
        const std::string title =
            files.size() < 2 ? std::string("1 image imported") : std::to_string(files.size()) + " images imported";
        if (gMessageFactory)
            gMessageFactory->PostNotification(title, "", "");
    }
    // The list holds plain pointers, so erase drops only the entry and the batch has to be deleted
    // separately. It was copied out of the iterator beforehand, as erase makes that invalid.
    fExportBatches.erase(found);
    delete batch;
}

int32_t CThumbnailHandlerMacNG::SortAndRedraw()
{
    // Sorting comes first so that the redraw shows the new order. The sort's result is returned
    // whether or not the view redraws.
    const int32_t result = SortFiles();
    if (Responds(eBrowserViewMessage::kRedrawAll))
        fView->RedrawAll();
    return result;
}

void CThumbnailHandlerMacNG::ShowRating(int32_t)
{
    AnswerShowRating();
}

bool CThumbnailHandlerMacNG::AnswerShowRating()
{
    // False means either that the view does not take the message or that it answered no.
    // ShowRating drops this answer.
    return Responds(eBrowserViewMessage::kShowRating) && fView->ShowRating();
}

void CThumbnailHandlerMacNG::SubscribeFolder()
{
    if (Responds(eBrowserViewMessage::kSubscribeFolder))
        fView->SubscribeFolder();
}

int32_t CThumbnailHandlerMacNG::UnsubscribeFolder()
{
    // The && binds before the conditional, so 1 needs both a view that takes the message and its
    // answer of true.
    return Responds(eBrowserViewMessage::kUnsubscribeFolder) && fView->UnsubscribeFolder() ? 1 : 0;
}

CFileSpec* CThumbnailHandlerMacNG::NewFileSpec(const CFileSpec& spec)
{
    return new CFileSpecPersistentMac(spec);
}

void CThumbnailHandlerMacNG::InvalidatePlatformCache(const CFileSpec& spec)
{
    if (Responds(eBrowserViewMessage::kInvalidatePlatformCache))
        fView->InvalidatePlatformCache(spec);
}

int32_t CThumbnailHandlerMacNG::RenameFileOnDisk(const CFileSpec& from, const CFileSpec& to)
{
    if (!gStreamFactory)
        return -1;
    // Only the last component of the new path is handed over, so its folder has no effect here.
    // The result is cut to a signed 16-bit code, which turns 65535 into -1.
    return int16_t(gStreamFactory->RenameFile(from, NameOf(to), nullptr));
}
