#include "UThumbnailHandler.h"

#include "UCaptureFlow.h"
#include "UPreferences.h"
#include "URawFolderInfo.h"
#include "URawImageFile.h"
#include "UTaskContext.h"
#include "UTaskManager.h"

#include <algorithm>
#include <map>
#include <set>

bool CThumbnailHandler::NeedsTransfer(CRawImageFile* document, int32_t mode, int32_t mask)
{
    if (!document || mode < 0 || mode > 4)
        return false;
    bool chosen = true;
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

void CThumbnailHandler::DirectoryRead(CTaskContextImageFileReader& context)
{
    CheckOwningThread("DirectoryRead");
    if (!(context.fFile == fCurrentFolder)) {
        context.ClearDocuments();
        return;
    }
    // The documents the read found unchanged stay; the rest of the old ones go.
    std::set<std::string> present;
    for (const CFileSpec& file : context.fPresentFiles)
        present.insert(file.GetPath());
    std::map<std::string, bool> replacedSelection;
    for (CRawImageFile* document : fAllFiles) {
        document->SetPresent(present.count(document->GetPath()) != 0);
        if (!document->IsPresent())
            replacedSelection.emplace(document->GetPath(), document->IsSelected());
    }
    std::vector<CFileSpec> removed;
    RemoveMissingFiles(&removed);

    std::vector<CRawImageFile*> documents = std::move(context.fDocuments);
    context.fDocuments.clear();
    std::vector<CRawImageFile*> added;
    for (CRawImageFile* document : documents) {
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
    fFirstShown = fLastShown = -1;
    fReadAheadNext = fReadAheadPrevious = -1;
    if (fLinkedBrowser)
        fLinkedBrowser->LoadFromFolderInfo();
    SubscribeFolder();
}

void CThumbnailHandler::CollectAutoExportFiles(const std::vector<CRawImageFile*>& documents,
                                               const std::vector<CFileSpec>& removed)
{
    CTaskManager* manager = fCaptureFlow ? fCaptureFlow->GetTaskManager() : nullptr;
    std::vector<CFileSpec> exports;
    for (CRawImageFile* document : documents) {
        const CFileSpec spec = document->GetFileSpec();
        std::lock_guard<std::recursive_mutex> lock(fOwnJobFilesLock);
        if (std::find(fOwnJobFiles.begin(), fOwnJobFiles.end(), spec) != fOwnJobFiles.end())
            continue;
        if (std::find(removed.begin(), removed.end(), spec) != removed.end())
            continue;
        bool written = false;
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

void CThumbnailHandler::LoadFromFolderInfo()
{
    CRawFolderInfo* info = fSourceBrowser ? fSourceBrowser->fFolderInfo : nullptr;
    if (!info)
        return;
    ClearFiles();
    const CFileSpec folder = fSourceBrowser->GetCurrentFolder();
    for (int32_t i = 0; i < info->GetSelectionCount(); ++i) {
        CFileSpec spec = folder;
        spec.Append(info->GetSelectionAt(i).c_str());
        auto* document = new CRawImageFile(spec, false, 0);
        if (document->ContainsRawData())
            fAllFiles.push_back(document);
        else
            delete document;
    }
    UpdateVisibleFiles();
    fContentsChanged = true;
    RefreshView();
}
