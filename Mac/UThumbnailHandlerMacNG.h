#pragma once
// The browser model of this platform: the model the starters, the tools and the flow's tests
// make. There is no browser view, so the view's operations redraw nothing.
// Stand-in: every operation the platform supplies has a neutral body (nothing, 0, false or null; no capture names, dates, trash, free space or foreign documents; ContainsFile asks the model) until the platform browser model and platform capture flow on the Linux desktop; replaced by the ThumbnailHandlerMacNG family.
#include "UThumbnailHandler.h"

class CThumbnailHandlerMacNG : public CThumbnailHandler {
public:
    CThumbnailHandlerMacNG() = default;
    ~CThumbnailHandlerMacNG() override = default;

    void UpdateThumbnail(const CFileSpec&, bool, bool) override {}
    void UpdateContents() override {}
    void MakeCaptureFileSpec(CFileSpec&, int32_t) override {}
    void RefreshFull() override {}
    int32_t DeleteFileWithConfirmation(const CFileSpec&) override { return 0; }
    int32_t MoveFileToTrash(const std::vector<CFileSpec>&) override { return 0; }
    int32_t CheckFileVolume(const CFileSpec&) override { return 0; }
    int64_t GetFolderFreeSpace() override { return 0; }
    int32_t Reserved2() override { return 0; }
    int32_t GetFileDates(const CFileSpec&, CDateTime&, CDateTime&) override { return 0; }
    // True when the model holds a document of the file.
    bool ContainsFile(const CFileSpec& spec) override { return FindFile(spec, true) != nullptr; }
    void ProcessPendingFile(const CFileSpec&) override {}
    void RemovePendingFile(const CFileSpec&) override {}
    void ThumbnailUpdated(const CFileSpec&) override {}
    bool CheckFileReadable(const CFileSpec&) override { return false; }
    void Reserved3() override {}
    void InvalidateThumbnail(const CFileSpec&) override {}
    void RenamePendingFile(const CFileSpec&, const CFileSpec&) override {}
    void ProcessPendingFiles() override {}
    int32_t UpdateFolderInfo() override { return 0; }
    void Reserved5() override {}
    CProgress* NewProgress() override { return nullptr; }
    void RefreshView() override {}
    void MakeItemVisible(int32_t) override {}
    int32_t MakeSelectionVisible() override { return 0; }
    void FinishedImporting(const std::vector<CFileSpec>&) override {}
    void ShowRating(int32_t) override {}
    int32_t RenameFileOnDisk(const CFileSpec&, const CFileSpec&) override { return 0; }
};
