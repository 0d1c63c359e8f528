// What switching the current file relies on: the unsaved-changes question, the reference copy
// of the current setting, the preview geometry, the raw-data request and the dust wait.
#include "UCaptureFlow.h"

#include "UCameraImage.h"
#include "UColorManager.h"
#include "UColorTempConversion.h"
#include "UDebugManager.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageSetting.h"
#include "UMessageFactory.h"
#include "UPreferences.h"
#include "URawImageFile.h"
#include "USystemHelpers.h"
#include "UTaskContext.h"
#include "UTask.h"
#include "UTaskManager.h"
#include "UThumbnailHandler.h"

#include <algorithm>
#include <memory>
#include <string>

// Without a catalogue nobody can be asked: the changes are stored, which loses nothing.
bool CCaptureFlow::AskToSaveChanges(bool* stored)
{
    // Cleared before the first return, so a caller that gets true can tell changes that were
    // stored from changes that were left.
    if (stored)
        *stored = false;
    // Flow 1 asks, flow 2 stores without asking, and 0 or an unknown value goes on without
    // storing. Missing preferences count as 2.
    const int32_t flow = gPreferences ? gPreferences->GetAdjustmentsFlow() : 2;
    if (flow == 0 || !HasChangedSettings())
        return true;
    if (flow == 1 && gMessageFactory) {
        const int32_t answer = gMessageFactory->ShowAlertWithButtons(
            gMessageFactory->GetString("Alert", 23), "", gMessageFactory->GetString("Button", 7),
            gMessageFactory->GetString("Button", 8), gMessageFactory->GetString("Button", 1));
        // Answer 0 goes on and leaves the changes unstored, answer 1 falls through to the storing
        // below, and any other answer returns false, which tells the caller not to go on.
        if (answer == 0)
            return true;
        if (answer != 1)
            return false;
    } else if (flow != 1 && flow != 2) {
        return true;
    }
    if (!fImageData)
        return true;
    // The entry can live on the stack because AddSettingToFile adds a copy of it. Passing false
    // for makeCurrent leaves fCurrentSettingIndex and the setup of the image data as they are.
    CHistoryEntry entry(3, "", fImageData->GetDisplayName(true), nullptr, nullptr);
    fImageData->MakeImageSetting(&entry, nullptr, nullptr);
    AddSettingToFile(fCurrentFileSpec, &entry, false, nullptr);
    if (stored)
        *stored = true;
    return true;
}

// The entry goes in as a copy: adding a setting to the current file replaces fHistoryEntry.
int16_t CCaptureFlow::SaveLastHistoryEntry()
{
    if (!fHistoryEntry)
        return -1;
    CHistoryEntry entry(*fHistoryEntry);
    return AddSettingToFile(fCurrentFileSpec, &entry, true, nullptr);
}

// Rebuilds fDefaultSetting from the current setting of the current file's document.
// AddSettingToFile and DeleteCurrentFileSetting call it after a write, so that the reference
// follows what the file now holds.
void CCaptureFlow::RefreshDefaultSetting()
{
    if (!HasCurrentFile())
        return;
    // The browser model's document is preferred because it is already loaded. A document made here
    // has to be reloaded first and is gone when the method returns, so nothing may keep a pointer
    // into it.
    CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(fCurrentFileSpec, true) : nullptr;
    std::unique_ptr<CRawImageFile> opened;
    if (!document) {
        opened = std::make_unique<CRawImageFile>(fCurrentFileSpec, false, 0);
        if (!opened->ContainsRawData())
            return;
        opened->Reload();
        document = opened.get();
    }
    // Dropped before the next test, so a document without a current setting leaves no reference at
    // all instead of that of an earlier state.
    fDefaultSetting.reset();
    CImageSetting* current = document->CurrentSetting();
    if (!current || !fImageData)
        return;
    fDefaultSetting.reset(
        fImageData->MakeImageSetting(nullptr, current->GetImageCorrection(), current->GetImageDescription()));
    CImageCorrection* correction = fDefaultSetting->GetImageCorrection();
    if (!correction)
        return;
    if (document->IsForeignImage()) {
        // A stored temperature of 0 means that the setting names no white of its own, so one is
        // filled in below; any other value is kept.
        correction->SetNonRawDefaults();
    } else if (correction->GetColorTemperature() == 0) {
        int32_t temperature = 0, tintSlider = 0;
        if (GetAsShotColorTemperature(temperature, tintSlider)) {
            correction->SetColorTemperature(temperature);
            correction->SetTint(TintFromSliderValue(tintSlider));
        } else {
            // Without an as-shot white the shown image's temperature is taken, and 5000 if that is
            // missing or 0 too. A shown correction with temperature 0 and tint 3 thus gives 5000
            // and 3.
            const CImageCorrection* shown = fImageData->GetImageCorrection();
            const int32_t own = shown ? shown->GetColorTemperature() : 0;
            correction->SetColorTemperature(own != 0 ? own : 5000);
            correction->SetTint(shown ? shown->GetTint() : 0);
        }
    }
}

// ---- Preview geometry ----

void CCaptureFlow::UpdatePreviewFactor()
{
    // The longer side decides, so an upright and a level preview of the same size get the same
    // factor.
    const int32_t sizeIndex = gPreferences ? gPreferences->GetNewPreviewSize25() : 0;
    fPreviewFactor = PreviewFactorFor(std::max(fPreviewWidth, fPreviewHeight), sizeIndex);
}

void CCaptureFlow::SetImageSize(int32_t width, int32_t height)
{
    fImageWidth = width;
    fImageHeight = height;
    UpdatePreviewFactor();
}

int32_t CCaptureFlow::GetPreviewWidth() const
{
    if (fCurrentPreviewWidth != 0)
        return fCurrentPreviewWidth;
    // A factor larger than the side would divide to 0, so that case falls through to the estimate
    // from the image size.
    if (fPreviewFactor != 0 && fPreviewWidth / fPreviewFactor != 0)
        return fPreviewWidth / fPreviewFactor;
    // The divisor comes from the longer side in both getters, which keeps the proportions and the
    // result below 800. For 6000 x 4000 it is 6000 / 800 + 1 = 8, giving 750 here and 500 in
    // GetPreviewHeight.
    return fImageWidth / (std::max(fImageWidth, fImageHeight) / 800 + 1);
}

int32_t CCaptureFlow::GetPreviewHeight() const
{
    if (fCurrentPreviewHeight != 0)
        return fCurrentPreviewHeight;
    if (fPreviewFactor != 0 && fPreviewHeight / fPreviewFactor != 0)
        return fPreviewHeight / fPreviewFactor;
    return fImageHeight / (std::max(fImageWidth, fImageHeight) / 800 + 1);
}

bool CCaptureFlow::IsPreviewBoundingBoxSet(CImageFileDirectory* tree)
{
    return fCameraImage && CCameraImage::IsPreviewBoundingBoxSet(tree);
}

// ---- Raw data and dust ----

bool CCaptureFlow::RequestRawLoad(const CFileSpec& file)
{
    // True means that the samples are in the cache now. False covers a read just submitted, one
    // already under way and one that cannot be made, so callers that need the data must go on to
    // ask IsRawReadPending.
    if (fRawCache && fRawCache->Contains(file.GetFullPath()))
        return true;
    if (file.GetPath().empty() || IsRawReadPending(file))
        return false;
    // The read hands its samples back through the browser model's flow.
    if (!fThumbnailHandler) {
        DebugMessage("CCaptureFlow::RequestRawLoad - no browser model to read %s", file.GetPath().c_str());
        return false;
    }
    CColorManager* colorManager = fImageData ? fImageData->GetColorManager() : nullptr;
    SubmitJob(new CTaskContextImageFileReader(fThumbnailHandler, colorManager, CTaskContextImageFileReader::eReadRaw,
                                              file, nullptr),
              "Read raw", 0, false);
    return false;
}

bool CCaptureFlow::IsRawReadPending(const CFileSpec& file)
{
    // Looks for an unfinished raw read of this very file. Jobs that are neither pending nor
    // running are passed over, and so are reader jobs with another operation, as they bring no raw
    // samples.
    if (!fTaskManager)
        return false;
    for (CTask* job : fTaskManager->GetJobsOfKind(kServerKindImageFileReader, false)) {
        if (job->GetState() != kTaskPending && job->GetState() != kTaskRunning)
            continue;
        const auto* context = dynamic_cast<const CTaskContextImageFileReader*>(job->GetContext());
        if (context && context->fOperation == CTaskContextImageFileReader::eReadRaw && context->fFile == file)
            return true;
    }
    return false;
}

// The gain maps themselves are requested when the raw read has arrived. The waits end when the
// task manager stops polling, so a stopped manager cannot hold the main thread.
void CCaptureFlow::WaitForCurrentDustAnalysis()
{
    // AddSettingToFile calls this before it copies the dust points, so that the copy carries their
    // gain maps. It returns at once when every point has its map.
    const CImageCorrection* correction = fImageData ? fImageData->GetImageCorrection() : nullptr;
    if (!correction || !HasDustPointWithoutGainMap(correction->GetDustPoints()))
        return;
    // The job is looked up again after each 20 ms pause and Poll, since no handle to it is kept.
    // If no read could be submitted, the loop ends on its first test.
    if (!RequestRawLoad(fCurrentFileSpec))
        while (IsRawReadPending(fCurrentFileSpec) && fTaskManager && fTaskManager->IsPollingEnabled()) {
            DelayMilliseconds(20);
            Poll();
        }
    if (fTaskManager) {
        // These waits must follow the raw read: before it has arrived the jobs for the maps may
        // not exist yet, and there would be nothing to wait for.
        fTaskManager->WaitForKind(kServerKindProcessCrop);
        fTaskManager->WaitForKind(kServerKindProcessBuffer);
    }
}

bool CCaptureFlow::HasDustPointWithoutGainMap(const std::vector<CDustPoint>& points)
{
    // An empty list gives false, so a file without dust points causes no wait.
    return std::any_of(points.begin(), points.end(), [](const CDustPoint& point) { return point.GainMap.empty(); });
}

bool CCaptureFlow::HasCurrentFile() const
{
    return !fCurrentFileSpec.ActualName(true).empty();
}

bool CCaptureFlow::HasSavedCurrentFile() const
{
    return HasCurrentFile() && !fCurrentFileSpec.IsTemporary();
}
