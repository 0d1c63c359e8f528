#include "UThumbnailHandler.h"

#include "UCamera.h"
#include "UCaptureFlow.h"
#include "UCameraProxy.h"
#include "UDebugManager.h"
#include "UExportJob.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UMessageFactory.h"
#include "UProgress.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UX12Transfer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

void RemoveFirst(std::vector<CFileSpec>& list, const CFileSpec& spec)
{
    const auto entry = std::find(list.begin(), list.end(), spec);
    if (entry != list.end())
        list.erase(entry);
}

std::string CatalogueText(const char* key)
{
    std::string text;
    GetCatalogueString(std::string(key), text);
    return text;
}

// Numbers the temporary imports of the whole process.
std::atomic<int32_t> gTemporaryImportCounter{0};
constexpr int32_t kTemporaryImportAttempts = 10000;

// Makes an empty file under the name only when nothing stands there: 1 made by this call, 0 the
// name is taken, -1 no file can be made there.
int32_t ClaimName(const CFileSpec& file)
{
    std::FILE* made = std::fopen(file.GetPath().c_str(), "wx");
    if (!made)
        return errno == EEXIST ? 0 : -1;
    std::fclose(made);
    return 1;
}

// The empty file a claim made, not yet replaced by a converted file.
bool IsEmptyPlaceholder(const CFileSpec& file)
{
    std::error_code error;
    return std::filesystem::is_regular_file(file.GetPath(), error) &&
           std::filesystem::file_size(file.GetPath(), error) == 0 && !error;
}

}  // namespace

int32_t CThumbnailHandler::RenderPreviews(CRawImageFile& target, CX12Transfer& transfer, const CHistoryEntry& setting,
                                          const CFileSpec& destination)
{
    const CFileSpec* held = transfer.GetHeldFile();
    if (!held)
        return kTransferFailed;
    // The previews go into the written file while it still has its temporary name.
    target.SetFileSpec(*held);
    const int16_t rendered =
        target.UpdateThumbnails(setting.GetImageCorrection(), setting.GetImageDescription(), nullptr);
    target.Close();
    target.SetFileSpec(destination);
    if (rendered < 0) {
        DebugLog("CThumbnailHandler::ImportFile - the previews of %s were not written", destination.GetPath().c_str());
        return kTransferFailed;
    }
    return 0;
}

int16_t CThumbnailHandler::ImportFile(CRawImageFile* source, CRawImageFile* nextSource, const CFileSpec& destination,
                                      std::vector<CFileSpec>* imported, const CHistoryEntry* history, CXMPData* xmp,
                                      CProgress* progress, bool* askedOnce, bool rawCodes)
{
    return Import(source, nextSource, destination, imported, history, xmp, progress, askedOnce, rawCodes, false);
}

int16_t CThumbnailHandler::Import(CRawImageFile* source, CRawImageFile* nextSource, const CFileSpec& destination,
                                  std::vector<CFileSpec>* imported, const CHistoryEntry* history, CXMPData*,
                                  CProgress* progress, bool*, bool rawCodes, bool overPlaceholder)
{
    const auto failed = [&](int32_t code) { return int16_t(rawCodes ? code : 1); };
    // Foreign images are copied, not converted: not taken yet.
    if (!source || source->IsOpenFailed() || !source->ContainsRawData()) {
        DebugLog("CThumbnailHandler::ImportFile - %s holds no raw data",
                 source ? source->GetFileSpec().GetPath().c_str() : "(none)");
        return failed(kTransferFailed);
    }
    int32_t result = 0;
    CFileSpec written = destination;
    {
        auto target = std::make_unique<CRawImageFile>(destination, true, 0);

        // The setting the import attaches: a copy of the given one, named as an import and dated
        // now, cropped as the capture's user crop asks.
        auto entry = history ? std::make_unique<CHistoryEntry>(*history) : std::make_unique<CHistoryEntry>();
        std::string name = CatalogueText("HistoryActions#2");
        if (history && !history->GetUserName().empty())
            name += " (" + history->GetUserName() + ")";
        entry->SetName(name);
        if (fCaptureFlow)
            entry->SetCreated(fCaptureFlow->GetCurrentDateTime());
        else if (CCamera* camera = fCameraProxy ? fCameraProxy->GetCamera() : nullptr; camera && camera->GetTaskManager())
            entry->SetCreated(camera->GetTaskManager()->GetCurrentDateTime());
        if (CImageDescription* description = entry->GetImageDescription()) {
            int32_t width = 0, height = 0;
            source->GetImageSize(width, height);
            if (description->HasNoRelativeCrop() && source->IsUserCropSet())
                description->SetRelativeCrop(CImageDescription::AutoCropRect(1, width, height));
        }
        const CHistoryEntry* attached = entry.get();
        target->AddSetting(entry.release(), -1);
        target->SetPreviewsBuilt(false);
        {
            CX12Transfer transfer(fCameraProxy);
            // The file keeps its temporary name until its previews are rendered too: a failure
            // on the way leaves nothing under the destination's name.
            transfer.DeferCompletion(true);
            transfer.AcceptPlaceholder(overPlaceholder);
            // Another import may finish a file of the same name meanwhile: this one then takes
            // the next free numbered name, and the other's file stays as it is.
            transfer.NumberTakenNames(!overPlaceholder);
            result = transfer.ImportCapture(target.get(), source, progress, nullptr);
            if (result == 0) {
                target->SetPreviewsBuilt(true);
                transfer.StartRawDataWrite(target.get(), target.get());
                // A write that fails (a full disk) leaves no file and fails the import.
                result = transfer.FinishRawDataWrite();
                if (result != 0)
                    DebugLog("CThumbnailHandler::ImportFile - the raw data of %s was not written",
                             destination.GetPath().c_str());
            }
            if (result == 0)
                result = RenderPreviews(*target, transfer, *attached, destination);
            if (result == 0)
                result = transfer.CompleteWrite();
            else
                transfer.DiscardWrite();
            written.SetPath(transfer.GetFinalSpec().GetPath());
        }
        target->SetPreviewsBuilt(false);
    }
    (void)nextSource;
    // A failure leaves nothing of this import (the transfer removed its own file) and never
    // touches what stands under the destination's name.
    if (result != 0)
        return failed(result);
    if (imported)
        imported->push_back(written);
    return 0;
}

int16_t CThumbnailHandler::ImportToTemporaryFile(CFileSpec& spec, bool& converted, const CHistoryEntry* history,
                                                 CProgress* progress, int32_t rawCodes)
{
    auto source = std::make_unique<CRawImageFile>(CFileSpec(spec.GetPath().c_str(), CFileSpec::kAccessReadOnly), false, 0);
    if (source->IsOpenFailed() || !source->ContainsRawData() || source->GetKind() == kRawDocumentFile)
        return 0;
    // The name is claimed with an empty file made only where none stands, so that another
    // process exporting at the same time never takes it too; the conversion then replaces that
    // placeholder. Names already taken (left by an earlier run) are skipped.
    CFileSpec temporary;
    bool claimed = false;
    if (gStreamFactory) {
        const CFileSpec folder = gStreamFactory->GetTemporaryFolder();
        for (int32_t attempt = 0, claim = 0; attempt < kTemporaryImportAttempts && claim == 0; ++attempt) {
            temporary = folder;
            temporary.Append(("Zevrin_tempImport_" + std::to_string(gTemporaryImportCounter++) + ".vxf").c_str());
            claim = ClaimName(temporary);
            claimed = claim > 0;
        }
        if (claimed)
            gStreamFactory->HoldTemporaryFile(temporary);
    }
    if (!claimed) {
        DebugLog("CThumbnailHandler::ImportToTemporaryFile - no temporary file for %s", spec.GetPath().c_str());
        return -1;
    }
    converted = true;
    CHistoryEntry entry = history ? CHistoryEntry(*history) : CHistoryEntry();
    entry.SetAction(2);
    if (progress) {
        progress->Start(1000, CatalogueText("Progress#0").c_str(), false, false);
        progress->SetSubRange(0, 1);
        progress->SetText(spec.ActualName(true).c_str());
    }
    const int16_t imported =
        Import(source.get(), nullptr, temporary, nullptr, &entry, nullptr, progress, nullptr, rawCodes != 0, true);
    if (progress) {
        progress->SetText("");
        progress->Stop();
    }
    // The placeholder is this call's own: a failure removes it. The converted file is held
    // in its place until the export deletes it.
    if (imported != 0 && gStreamFactory && IsEmptyPlaceholder(temporary))
        gStreamFactory->DeleteFile(temporary);
    else if (imported == 0 && gStreamFactory)
        gStreamFactory->HoldTemporaryFile(temporary);
    spec = temporary;
    return imported == 0 ? 0 : imported == -2 ? 1 : -1;
}

void CThumbnailHandler::AddOwnJobFile(const CFileSpec& spec)
{
    std::lock_guard<std::recursive_mutex> lock(fOwnJobFilesLock);
    fOwnJobFiles.push_back(spec);
}

void CThumbnailHandler::RemoveOwnJobFile(const CFileSpec& spec)
{
    std::lock_guard<std::recursive_mutex> lock(fOwnJobFilesLock);
    RemoveFirst(fOwnJobFiles, spec);
}

bool CThumbnailHandler::IsOwnJobFile(const CFileSpec& spec)
{
    std::lock_guard<std::recursive_mutex> lock(fOwnJobFilesLock);
    return std::find(fOwnJobFiles.begin(), fOwnJobFiles.end(), spec) != fOwnJobFiles.end();
}

void CThumbnailHandler::AddFileBeingWritten(const CFileSpec& spec)
{
    std::lock_guard<std::recursive_mutex> lock(fFilesBeingWrittenLock);
    fFilesBeingWritten.push_back(spec);
}

void CThumbnailHandler::RemoveFileBeingWritten(const CFileSpec& spec)
{
    std::lock_guard<std::recursive_mutex> lock(fFilesBeingWrittenLock);
    RemoveFirst(fFilesBeingWritten, spec);
}

bool CThumbnailHandler::IsFileBeingWritten(const CFileSpec& spec)
{
    std::lock_guard<std::recursive_mutex> lock(fFilesBeingWrittenLock);
    return std::find(fFilesBeingWritten.begin(), fFilesBeingWritten.end(), spec) != fFilesBeingWritten.end();
}


void CThumbnailHandler::SetFileProgress(const CFileSpec& spec, int32_t progress)
{
    std::lock_guard<std::mutex> lock(fProgressLock);
    fFileProgress[spec.GetPath()] = progress;
}

int32_t CThumbnailHandler::GetFileProgress(const CFileSpec& spec)
{
    std::lock_guard<std::mutex> lock(fProgressLock);
    const auto entry = fFileProgress.find(spec.GetPath());
    return entry == fFileProgress.end() ? -1 : entry->second;
}
