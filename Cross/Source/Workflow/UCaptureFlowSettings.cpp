// The settings of the flow's current file and of other files: adding a setting (as every export
// that records itself does), deleting one, copying and counting them for the preset menus, the
// as-shot white of the current capture, the document listeners, and deleting or reporting files.
#include "UCaptureFlow.h"

#include "UCameraPixelCorrection.h"
#include "UColorTempConversion.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UPreferences.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "UResultCodes.h"
#include "UStreamFactory.h"
#include "USetupHandler.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UThumbnailHandler.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Holds the task manager's documents' mutex for its scope: job threads develop the same files.
// Without a task manager no job thread reads documents and nothing is held.
class CDocumentLock {
public:
    explicit CDocumentLock(CTaskManager* manager)
        : fManager(manager), fHeld(manager && manager->LockMutex(CTaskManager::kMutexSharedDocuments, true))
    {
    }
    CDocumentLock(const CDocumentLock&) = delete;
    CDocumentLock& operator=(const CDocumentLock&) = delete;
    ~CDocumentLock()
    {
        if (fHeld)
            fManager->UnlockMutex(CTaskManager::kMutexSharedDocuments);
    }

private:
    CTaskManager* fManager;
    bool fHeld;
};

// The rendered 16-bit RGB preview of an export context, when it has one whose pixels cover its size.
bool HasRenderedPreview(const CTaskContextSaveFromKv* context)
{
    if (!context || context->fPreview.empty() || context->fPreviewWidth <= 0 || context->fPreviewHeight <= 0)
        return false;
    const uint64_t samples = uint64_t(context->fPreviewWidth) * uint64_t(context->fPreviewHeight) * 3;
    return uint64_t(context->fPreview.size()) >= samples;
}

}   // namespace

// ---- Settings of files ----

int16_t CCaptureFlow::AddSettingToFile(const CFileSpec& file, const CHistoryEntry* setting, bool makeCurrent,
                                       const CTaskContextSaveFromKv* renderedPreview)
{
    int16_t result = -1;
    CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(file, true) : nullptr;
    std::unique_ptr<CRawImageFile> created;
    if (!document) {
        created = std::make_unique<CRawImageFile>(file, false, 0);
        document = created.get();
    }
    const bool isCurrent = HasCurrentFile() && file == fCurrentFileSpec;
    bool changed = false;
    bool foreign = false;
    if (setting && document->ContainsRawData()) {
        CDocumentLock lock(fTaskManager);
        // An open for writing would make a file that has gone anew, holding nothing but the
        // setting: a file that is not there cannot be opened.
        const bool present = gStreamFactory && gStreamFactory->Exists(file);
        if (!present || document->Open(false) != 0) {
            document->Close();
        } else {
            auto entry = std::make_unique<CHistoryEntry>(*setting);
            // The capture type is the current file's; any other file keeps the one its setting
            // carries, which is that file's own.
            if (isCurrent && entry->GetImageDescription())
                entry->GetImageDescription()->SetCaptureType(fCaptureType);
            if (entry->GetImageCorrection())
                entry->GetImageCorrection()->SetMode(0);
            entry->SetCreated(GetCurrentDateTime());
            document->Reload();
            foreign = document->GetKind() == kRawDocumentForeign;
            // The stored list is read first: an added setting must join it, never replace it.
            document->GetSettingCount();
            const CImageSetting* previous = document->CurrentSetting();
            CHistoryEntry* added = entry.get();
            const int32_t index = document->AddSetting(entry.release(), -1);
            if (index >= 0) {
                changed = !previous || added->Compare(*previous, "AddedSetting", "CurrentSetting", false) != 0;
                document->SetCurrentSettingIndex(index);
                if (changed) {
                    if (HasRenderedPreview(renderedPreview) && !foreign) {
                        document->WritePreview(true, renderedPreview->fPreview.data(), renderedPreview->fPreviewWidth,
                                               renderedPreview->fPreviewHeight, false);
                    } else {
                        if (isCurrent) {
                            WaitForCurrentDustAnalysis();
                            if (added->GetImageCorrection())
                                added->GetImageCorrection()->GetDustPoints() = GetCurrentDustPoints();
                        }
                        document->UpdateThumbnails(added->GetImageCorrection(), added->GetImageDescription(),
                                                   fImageData);
                    }
                }
                // A setting that did not reach the file is no added setting.
                result = document->Write() == 0 ? 0 : -1;
                if (result == 0 && isCurrent) {
                    if (makeCurrent) {
                        fCurrentSettingIndex = int16_t(index);
                        if (fImageData)
                            fImageData->ApplySetupToImageData(CSetupHandler::AddedSettingId(index), nullptr, nullptr);
                    }
                    RefreshDefaultSetting();
                    fHistoryEntry = std::make_unique<CHistoryEntry>(*added);
                }
            }
            document->Close();
        }
        created.reset();
        if (changed && fThumbnailHandler) {
            if (foreign)
                fThumbnailHandler->FileDeleted(file);
            fThumbnailHandler->UpdateThumbnail(file, foreign, true);
        }
        if (isCurrent)
            RefreshBrowser(-1, false);
    }
    created.reset();
    if (fDocumentNotifier)
        fDocumentNotifier->NotifyListeners(CRawImageFileController::kEventAdjustmentsChanged, file, nullptr, this);
    return result;
}

int32_t CCaptureFlow::DeleteCurrentFileSetting(int32_t index)
{
    CRawImageFile* document = nullptr;
    std::unique_ptr<CRawImageFile> owned(OpenCurrentDocument(document) ? document : nullptr);
    if (!document)
        return kErrFailed;
    // The list is read first (the browser model's document may not have read it yet).
    document->GetSettingCount();
    const int32_t documentCurrent = document->GetCurrentSettingIndex();
    const bool adjusted = document->IsSettingChanged();
    if (!document->DeleteSetting(index))
        return kErrFailed;
    // The flow's index follows only a setting that was deleted.
    if (fCurrentSettingIndex == index)
        fCurrentSettingIndex = -1;
    else if (fCurrentSettingIndex > index)
        --fCurrentSettingIndex;

    CDocumentLock lock(fTaskManager);
    const CFileSpec spec = document->GetFileSpec();
    if (document->WriteSettings() != 0)
        return kErrFailed;
    if (index == documentCurrent) {
        if (CImageSetting* current = document->CurrentSetting())
            document->UpdateThumbnails(current->GetImageCorrection(), current->GetImageDescription(), fImageData);
        if (fThumbnailHandler) {
            if (document->IsForeignImage()) {
                fThumbnailHandler->FileDeleted(spec);
                fThumbnailHandler->UpdateThumbnail(spec, true, true);
            } else {
                fThumbnailHandler->UpdateThumbnail(spec, false, true);
            }
        }
        RefreshDefaultSetting();
    } else if (adjusted != document->IsSettingChanged() && fThumbnailHandler) {
        fThumbnailHandler->UpdateThumbnail(spec, true, true);
    }
    if (fDocumentNotifier)
        fDocumentNotifier->NotifyListeners(CRawImageFileController::kEventAdjustmentsChanged, spec, nullptr, this);
    return 0;
}

bool CCaptureFlow::OpenCurrentDocument(CRawImageFile*& document)
{
    document = nullptr;
    if (!HasCurrentFile())
        return false;
    if (CRawImageFile* held = fThumbnailHandler ? fThumbnailHandler->FindFile(fCurrentFileSpec, true) : nullptr) {
        document = held->ContainsRawData() ? held : nullptr;
        return false;
    }
    auto created = std::make_unique<CRawImageFile>(fCurrentFileSpec, false, 0);
    if (!created->ContainsRawData())
        return false;
    document = created.release();
    return true;
}

// ---- Services to the presets and the image data ----

std::unique_ptr<CHistoryEntry> CCaptureFlow::CopyCurrentFileSetting(int32_t index)
{
    CRawImageFile* document = nullptr;
    const std::unique_ptr<CRawImageFile> owned(OpenCurrentDocument(document) ? document : nullptr);
    if (!document)
        return nullptr;
    if (index == -1)
        index = fCurrentSettingIndex;
    if (index < 0 || index >= document->GetSettingCount())
        return nullptr;
    const auto* entry = dynamic_cast<const CHistoryEntry*>(document->GetSetting(index));
    return entry ? std::make_unique<CHistoryEntry>(*entry) : nullptr;
}

int32_t CCaptureFlow::GetCurrentFileSettingCount()
{
    CRawImageFile* document = nullptr;
    const std::unique_ptr<CRawImageFile> owned(OpenCurrentDocument(document) ? document : nullptr);
    return document ? document->GetSettingCount() : 0;
}

// As the browser model holds the current file: a file it does not hold has no index here.
int32_t CCaptureFlow::GetCurrentFileSettingIndex()
{
    if (!HasCurrentFile() || !fThumbnailHandler)
        return -1;
    CRawImageFile* document = fThumbnailHandler->FindFile(fCurrentFileSpec, true);
    return document ? document->GetCurrentSettingIndex() : -1;
}

bool CCaptureFlow::GetAsShotColorTemperature(int32_t& temperature, int32_t& tintSlider)
{
    if (!HasCurrentFile())
        return false;
    if (fPlatformWhiteBalance) {
        temperature = fCurrentColorTemperature;
        tintSlider = fCurrentTint;
        return true;
    }
    const CColorTempConversion* conversion = fPixelCorrection ? fPixelCorrection->GetTempConversion() : nullptr;
    if (!conversion)
        return false;
    double tint = 0;
    conversion->GainsToTemperature(temperature, tint, false, fCurrentWhiteGains[0], fCurrentWhiteGains[1],
                                   fCurrentWhiteGains[2]);
    tintSlider = TintToSliderValue(tint);
    return true;
}

// A foreign file's white comes from the platform's decoder; a capture's never does.
bool CCaptureFlow::IsForeignImageFile(int32_t& temperature, int32_t& tintSlider)
{
    if (!HasCurrentFile() || !fPlatformWhiteBalance)
        return false;
    temperature = fCurrentColorTemperature;
    tintSlider = fCurrentTint;
    return true;
}

std::vector<CDustPoint> CCaptureFlow::GetCurrentDustPoints()
{
    const CImageCorrection* correction = fImageData ? fImageData->GetImageCorrection() : nullptr;
    return correction ? correction->GetDustPoints() : std::vector<CDustPoint>();
}

// ---- Listeners ----

void CCaptureFlow::NotifyDocumentListeners(int32_t event)
{
    if (fDocumentNotifier)
        fDocumentNotifier->NotifyListeners(event, fCurrentFileSpec, nullptr, this);
}

void CCaptureFlow::NotifyIfCurrentFile(const CFileSpec& file)
{
    if (file == fCurrentFileSpec && fStatusCallback)
        fStatusCallback(4, 0, fStatusCallbackData);
}

// ---- Files ----

bool CCaptureFlow::DeleteFile(const CFileSpec& file)
{
    const bool wasCurrent = HasCurrentFile() && file == fCurrentFileSpec;
    if (wasCurrent)
        CloseCurrentFile();
    if (fThumbnailHandler) {
        fThumbnailHandler->DeleteFileWithConfirmation(file);
        fThumbnailHandler->RemoveFile(file);
    }
    return wasCurrent;
}

bool CCaptureFlow::DeleteSelectedFiles()
{
    if (!fThumbnailHandler)
        return false;
    bool current = false;
    while (CRawImageFile* document = fThumbnailHandler->TakeNextSelected())
        current = DeleteFile(document->GetFileSpec()) || current;
    fThumbnailHandler->RefreshFull();
    return current;
}

void CCaptureFlow::OpenFile(const CFileSpec& file)
{
    RawFilesWritten({file});
}

void CCaptureFlow::RawFilesWritten(const std::vector<CFileSpec>& files)
{
    if (gPreferences && gPreferences->GetAutoExport() && fThumbnailHandler)
        fThumbnailHandler->AutoExport(std::vector<CFileSpec>(files));
}
