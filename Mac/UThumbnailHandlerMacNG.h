#pragma once
// The browser model of this platform: the file services of the Linux desktop (the freedesktop
// trash through GIO, file dates from statx, free space and renames through the stream factory),
// capture names, the folder-information text, foreign image documents, and the forwards of every
// change to an optional browser view. The application makes it without a view, so every forward
// is skipped.
#include "UThumbnailHandler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CColorSyncManagerNG;
class CImageCorrection;
class CImageDescription;

// The messages a browser view may answer; the model asks RespondsTo before each.
enum class eBrowserViewMessage {
    kSetHandler,
    kUpdateThumbnail,
    kUpdateContents,
    kRefreshFull,        // sent without asking
    kEnableButtons,      // sent without asking
    kDeleteImage,
    kAutoExport,
    kInvalidateThumbnail,
    kSetFolderInfo,
    kImageDeleted,
    kIsInPlatformCache,
    kInViewProgress,
    kMakeItemVisible,
    kMakeSelectionVisible,
    kFinishedImporting,
    kRedrawAll,
    kShowRating,
    kSubscribeFolder,
    kUnsubscribeFolder,
    kInvalidatePlatformCache
};

// A view of the browser model, outside this library; each message does nothing unless the view
// overrides it.
class IBrowserView {
public:
    virtual ~IBrowserView() = default;
    virtual bool RespondsTo(eBrowserViewMessage message) const = 0;
    virtual void SetHandler(CThumbnailHandler*) {}
    virtual void UpdateThumbnail(const CFileSpec&, bool /*dontRead*/, bool /*dontCreate*/) {}
    virtual void UpdateContents() {}
    virtual void RefreshFull(bool /*view*/) {}
    virtual void EnableButtons() {}
    virtual void DeleteImage(int32_t /*position*/) {}
    virtual void AutoExport(const std::vector<CFileSpec>&) {}
    virtual void InvalidateThumbnail(int32_t /*position*/) {}
    virtual void SetFolderInfo(const std::string&) {}
    virtual void ImageDeleted(const CFileSpec&) {}
    virtual bool IsInPlatformCache(const CFileSpec&) { return false; }
    virtual void InViewProgress(bool) {}
    virtual void MakeItemVisible(int32_t /*position*/, bool /*force*/) {}
    virtual void MakeSelectionVisible() {}
    virtual void FinishedImporting(const CFileSpec& /*folder*/, const std::vector<CFileSpec>&) {}
    virtual void RedrawAll() {}
    virtual bool ShowRating() { return false; }
    virtual void SubscribeFolder() {}
    virtual bool UnsubscribeFolder() { return false; }
    virtual void InvalidatePlatformCache(const CFileSpec&) {}
};

class CThumbnailHandlerMacNG : public CThumbnailHandler {
public:
    explicit CThumbnailHandlerMacNG(IBrowserView* view = nullptr);
    ~CThumbnailHandlerMacNG() override;

    void UpdateThumbnail(const CFileSpec& spec, bool dontRead, bool dontCreate) override;
    void UpdateContents() override;
    // The file of a capture about to arrive: a name in the recent capture folder, or the next
    // free "Image_nnnnn" of the current folder when no capture folder is chosen. With an alert
    // text asked for (flag non-zero), AlertText() holds "Alert#22" when the date had to be added.
    void MakeCaptureFileSpec(CFileSpec& spec, int32_t flag) override;
    void RefreshFull() override;
    // The file goes to the trash when its volume has one, else after the user's "Script#9"
    // question with "Button#4" first; nothing without permission to delete. 0 done or kept,
    // -1 when the file is not there or could not be removed.
    int32_t DeleteFileWithConfirmation(const CFileSpec& spec) override;
    // Each file to its volume's trash, or deleted at once where the volume has none; a file
    // neither trash nor deletion can remove (a read-only volume) stays, with one log line.
    // The number of files that stayed.
    int32_t MoveFileToTrash(const std::vector<CFileSpec>& files) override;
    // 1 when a trash can take a file of that volume (the first visible document's with an
    // empty path), else 0.
    int32_t CheckFileVolume(const CFileSpec& spec) override;
    // Free kilobytes of the current folder's volume; 20,000,000 without a folder.
    int64_t GetFolderFreeSpace() override;
    void NotifyImageDeleted(const CFileSpec& spec) override;
    int32_t Reserved2() override { return 0; }
    int32_t AutoExport(const std::vector<CFileSpec>& files) override;
    // Birth time (the modification time where the file system keeps none) and modification
    // time in local time; 0, or -1 with nothing written when the file is not there.
    int32_t GetFileDates(const CFileSpec& spec, CDateTime& creation, CDateTime& modification) override;
    // True while the file's modification time is less than 2 seconds old: a copy still writes.
    bool IsFileBeingCopied(const CFileSpec& spec) override;
    bool ContainsFile(const CFileSpec& spec) override { return FindFile(spec, true) != nullptr; }
    void ProcessPendingFile(const CFileSpec&) override {}
    void RemovePendingFile(const CFileSpec& spec) override { fPendingFiles.erase(spec); }
    void ThumbnailUpdated(const CFileSpec&) override {}
    bool CheckFileReadable(const CFileSpec& spec) override;
    void Reserved3() override {}
    void InvalidateThumbnail(const CFileSpec& spec) override;
    void RenamePendingFile(const CFileSpec& from, const CFileSpec& to) override;
    void ProcessPendingFiles() override;
    int32_t UpdateFolderInfo() override;
    void FileDeleted(const CFileSpec& spec) override;
    bool IsThumbnailCached(CRawImageFile* document) override;
    void StartViewProgress() override;
    void StopViewProgress() override;
    // A foreign document of a picture file: its lower-case name neither starts with "." nor
    // ends with ".pdf", the image source finds it complete, and the document opens.
    CRawImageFile* CreateForeignImageFile(const CFileSpec& spec, int32_t flag) override;
    // The model's foreign document of the file with its preview decoded; null when there is no
    // such document or no preview. OpenForeignImageStatus gives the status of the same test.
    CRawImageFile* OpenForeignImageFile(const CFileSpec& spec) override;
    int32_t OpenForeignImageStatus(const CFileSpec& spec);
    void FolderContentsChanged() override { UpdateFolderInfo(); }
    void Reserved5() override {}
    CProgress* NewProgress() override;
    void RefreshView() override;
    void MakeItemVisible(int32_t position) override;
    int32_t MakeSelectionVisible() override;
    // The import server's report of an ended import job: the files go to the flow when
    // "AutoExport" is on; the job counts towards its batch, and a finished batch of kind 3
    // posts "1 image imported" or "N images imported".
    void FinishedImporting(const CFileSpec& folder, const std::vector<CFileSpec>& files, int32_t batchId) override;
    int32_t SortAndRedraw() override;
    void ShowRating(int32_t rating) override;
    bool AnswerShowRating();
    void SubscribeFolder() override;
    int32_t UnsubscribeFolder() override;
    CFileSpec* NewFileSpec(const CFileSpec& spec) override;
    void InvalidatePlatformCache(const CFileSpec& spec) override;
    // Renames the file in its folder to the name of `to`; the stream factory's result.
    int32_t RenameFileOnDisk(const CFileSpec& from, const CFileSpec& to) override;

    const std::map<CFileSpec, uint64_t>& PendingFiles() const { return fPendingFiles; }
    CJobInfo& JobInfo() { return *fJobInfo; }

    // The folder-information text of a count and free bytes, as UpdateFolderInfo makes it.
    static std::string CountText(size_t visible, size_t all);
    static std::string SpaceText(double freeKilobytes);

private:
    bool Responds(eBrowserViewMessage message) const { return fView && fView->RespondsTo(message); }
    // Deletes the file for good: 0 when it is gone.
    int32_t DeleteNow(const CFileSpec& spec);

    IBrowserView* fView;   // not owned; may be null
    std::map<CFileSpec, uint64_t> fPendingFiles;
    std::unique_ptr<CJobInfo> fJobInfo;
    std::unique_ptr<CColorSyncManagerNG> fColorManager;
    std::unique_ptr<CImageCorrection> fCorrection;
    std::unique_ptr<CImageDescription> fDescription;
};
