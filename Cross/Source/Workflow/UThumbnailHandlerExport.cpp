#include "UThumbnailHandler.h"

#include "UCaptureFlow.h"
#include "UDebugManager.h"
#include "UExportJob.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UMessageFactory.h"
#include "UOutputPreset.h"
#include "UPreferences.h"
#include "URawImageFile.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTokenNameHandler.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int32_t kCreator8BIM = 0x3842494D;   // '8BIM'
constexpr int32_t kType8BPS = 0x38425053;      // '8BPS'
constexpr int32_t kTypeTIFF = 0x54494646;      // 'TIFF'
constexpr int32_t kFormatJpeg = 2;
constexpr int32_t kFormatDng = 4;
constexpr int32_t kLastFormat = 7;
constexpr int32_t kFastPreviewRestriction = 5;
constexpr int32_t kHistoryActionExport = 5;
// A camera-storage thumbnail larger than this is not carried as a job's preview.
constexpr int32_t kMaxThumbnailEdge = 2000;
// Beyond the standard exclusions, keys that never make an export's setting differ from the
// file's current one.
const std::vector<std::string> kRecordExclusions{"ExportSetting", "CurrentSetting"};

bool IsPsdFamily(int32_t format)
{
    return format == 3 || format == 5 || format == 6 || format == 7;
}

bool IsLayered(int32_t format)
{
    return format == 3 || format == 7;
}

// A user crop exports as the centred square of the upright image; otherwise the whole frame.
tRelativeCrop SquareCrop(bool userCrop, int32_t width, int32_t height)
{
    tRelativeCrop crop = FullRelativeCrop();
    if (!userCrop || width <= 0 || height <= 0)
        return crop;
    if (width >= height) {
        crop.fLeft = double(width - height) / (2.0 * width);
        crop.fRight = 1.0 - crop.fLeft;
    } else {
        crop.fTop = double(height - width) / (2.0 * height);
        crop.fBottom = 1.0 - crop.fTop;
    }
    return crop;
}

// The 16-bit preview a job carries so that it shows progress before it reads the raw data.
struct sJobPreview {
    std::vector<uint16_t> fPixels;
    int32_t fWidth = 0;
    int32_t fHeight = 0;

    void GiveTo(CTaskContextSaveFromKv& context)
    {
        if (!fPixels.empty())
            context.SetPreview(fPixels, fWidth, fHeight);
    }
};

// The stored thumbnail of a camera-storage image, its 8-bit samples widened by six bits.
sJobPreview StorageThumbnail(CRawImageFile& document)
{
    sJobPreview preview;
    int32_t width = 0, height = 0;
    if (document.ReadThumbnail(width, height, nullptr) != 0 || width <= 0 || height <= 0 || width > kMaxThumbnailEdge ||
        height > kMaxThumbnailEdge)
        return preview;
    std::vector<uint8_t> samples(size_t(width) * size_t(height) * 3);
    int32_t readWidth = width, readHeight = height;
    if (document.ReadThumbnail(readWidth, readHeight, samples.data()) != 0 || readWidth != width ||
        readHeight != height)
        return preview;
    preview.fPixels.resize(samples.size());
    std::transform(samples.begin(), samples.end(), preview.fPixels.begin(),
                   [](uint8_t sample) { return uint16_t(sample << 6); });
    preview.fWidth = width;
    preview.fHeight = height;
    return preview;
}

// The preview of the flow's current file as the export renders it, with the dust points the
// image data holds now (their gain maps complete first).
sJobPreview CurrentFilePreview(CCaptureFlow& flow, CRawImageFile& document, CHistoryEntry& entry)
{
    sJobPreview preview;
    CImageData* imageData = flow.GetImageData();
    if (!imageData || !imageData->GetImageCorrection())
        return preview;
    flow.WaitForCurrentDustAnalysis();
    entry.GetImageCorrection()->GetDustPoints() = imageData->GetImageCorrection()->GetDustPoints();
    int32_t width = 0, height = 0;
    std::unique_ptr<uint16_t[]> pixels(
        document.CorrectedPreviewImage(entry.GetImageCorrection(), imageData, width, height));
    if (!pixels || width <= 0 || height <= 0)
        return preview;
    preview.fPixels.assign(pixels.get(), pixels.get() + size_t(width) * size_t(height) * 3);
    preview.fWidth = width;
    preview.fHeight = height;
    return preview;
}

// The setting a file is rendered with, owned by its job; null, with one log line, when the
// import adjustment or the image data it asks for is missing.
std::unique_ptr<CHistoryEntry> SettingToRender(CCaptureFlow& flow, CRawImageFile& document, bool useCurrent,
                                               bool userCrop, const tRelativeCrop& square)
{
    auto entry = std::make_unique<CHistoryEntry>();
    const int32_t kind = document.GetKind();
    const CFileSpec current = flow.GetCurrentFileSpec();
    const bool isCurrent = !current.GetPath().empty() && current == document.GetFileSpec();
    if (!useCurrent && (kind == kRawDocumentCapture || kind == kRawDocumentCameraStorage || kind == 3)) {
        // Not converted yet: the import adjustment, as the import would attach it.
        const int32_t id = flow.GetImportSettingId(true);
        if (!gSetupHandler || gSetupHandler->GetSetting(id, *entry) != 0) {
            DebugLog("CThumbnailHandler::ExportFiles - no import setting %d for %s", id, document.GetPath().c_str());
            return nullptr;
        }
        if (userCrop && entry->GetImageDescription())
            entry->GetImageDescription()->SetRelativeCrop(square);
        const std::string name = gSetupHandler->GetItemName(id);
        entry->SetReferenceSettingName(name);
        entry->SetName(name);
    } else if (useCurrent || isCurrent) {
        CImageData* imageData = flow.GetImageData();
        if (!imageData) {
            DebugLog("CThumbnailHandler::ExportFiles - no image data for the adjustments of %s",
                     document.GetPath().c_str());
            return nullptr;
        }
        imageData->MakeImageSetting(entry.get(), nullptr, nullptr);
        entry->SetName(imageData->GetSetupName());
        entry->SetReferenceSettingName(imageData->GetDisplayName(true));
    } else if (CImageSetting* setting = document.CurrentSetting()) {
        entry->AssignSetting(setting);
        if (const std::string user = setting->GetUserName(); !user.empty())
            entry->SetName(user);
    }
    // A file that holds no setting yet is rendered with the default adjustments.
    if (!entry->GetImageCorrection())
        entry->SetImageCorrection(new CImageCorrection);
    if (!entry->GetImageDescription())
        entry->SetImageDescription(new CImageDescription);
    if (kind == kRawDocumentForeign)
        entry->SetNonRawDefaults();
    return entry;
}

// Puts the flow's image description back as the call found it, however the call ends.
class CDescriptionKeeper {
public:
    explicit CDescriptionKeeper(CImageData* imageData)
        : fDescription(imageData ? imageData->GetImageDescription() : nullptr)
    {
        if (fDescription)
            fSaved.emplace(*fDescription);
    }
    ~CDescriptionKeeper()
    {
        if (fDescription && fSaved)
            *fDescription = *fSaved;
    }
    CDescriptionKeeper(const CDescriptionKeeper&) = delete;
    CDescriptionKeeper& operator=(const CDescriptionKeeper&) = delete;

private:
    CImageDescription* fDescription;
    std::optional<CImageDescription> fSaved;
};

// The title of the notification of `count` exported files.
std::string ExportedTitle(size_t count)
{
    return count == 1 ? std::string("1 image exported") : std::to_string(count) + " images exported";
}

}   // namespace

int32_t CThumbnailHandler::StartExportBatch(int32_t kind, int32_t jobs)
{
    ++fExportBatchCount;
    fExportBatches.push_back(new sExportBatch(kind, fExportBatchCount, jobs));
    return fExportBatchCount;
}

// Once no job of the batch is left to report: the exported files are shown or announced and
// the batch goes.
void CThumbnailHandler::EndExportBatchIfDone(int32_t batchId)
{
    const auto found = std::find_if(fExportBatches.begin(), fExportBatches.end(),
                                    [batchId](const sExportBatch* batch) { return batch->fId == batchId; });
    if (found == fExportBatches.end() || (*found)->fRemaining > 0)
        return;
    std::unique_ptr<sExportBatch> batch(*found);
    fExportBatches.erase(found);
    if (batch->fExported.empty())
        return;
    const int32_t action = batch->fKind <= 9 ? batch->fKind : batch->fKind - 10;
    if (action == 2) {
        if (fCaptureFlow)
            fCaptureFlow->RevealInFinder(batch->fExported);
    } else if (action == 1) {
        if (fCaptureFlow)
            fCaptureFlow->OpenWithApplication(batch->fExported, 1);
    } else if (gMessageFactory) {
        // Up to nine names fit the notification; more leave the subtitle empty.
        std::string names;
        if (batch->fExported.size() <= 9)
            for (const CFileSpec& file : batch->fExported)
                names += (names.empty() ? "" : ", ") + file.ActualName(true);
        gMessageFactory->PostNotification(ExportedTitle(batch->fExported.size()), names, "");
    }
    if (batch->fKind >= 10 && fCaptureFlow)
        fCaptureFlow->MoveFilesToDoneFolder(batch->fExtraFiles);
}

void CThumbnailHandler::ReportExported(const std::vector<CFileSpec>& sources, const CFileSpec& destination,
                                       int32_t batchId, bool succeeded)
{
    if (batchId != 0) {
        const auto found = std::find_if(fExportBatches.begin(), fExportBatches.end(),
                                        [batchId](const sExportBatch* batch) { return batch->fId == batchId; });
        if (found != fExportBatches.end()) {
            sExportBatch* batch = *found;
            --batch->fRemaining;
            if (succeeded) {
                batch->fExported.push_back(destination);
                batch->AddExtraFiles(sources);
            }
            EndExportBatchIfDone(batchId);
        }
    }
    // The folder shown holds the new file: it is read again.
    if (fCaptureFlow && !fCurrentFolder.GetPath().empty() && destination.GetFolderPath() == fCurrentFolder.GetPath())
        fCaptureFlow->ReadDirectory(fCurrentFolder, this, nullptr);
}

int16_t CThumbnailHandler::ExportFiles(const std::vector<CRawImageFile*>& files, const CFileSpec& folder,
                                       const CDateTime* date, const COutputPreset* preset, CExportNameHandler* names,
                                       int32_t tag, bool internal, int32_t* jobId, bool useCurrent)
{
    if (jobId)
        *jobId = 0;
    if (!preset || !names || !fCaptureFlow) {
        DebugLog("CThumbnailHandler::ExportFiles - nothing exported: no %s", !preset  ? "preset"
                                                                             : !names ? "name handler"
                                                                                      : "capture flow");
        return -1;
    }
    CheckOwningThread("ExportFiles");
    // What this call changes of the preset (a foreign image's fast preview made a full
    // development) stays in this call: the caller's preset serves later calls as it was given.
    COutputPreset callPreset(*preset);
    const CDescriptionKeeper keeper(fCaptureFlow->GetImageData());
    const int32_t format = callPreset.fOutputFormat;
    const bool layered = IsLayered(format);
    bool fastPreview = callPreset.fSizeRestriction == kFastPreviewRestriction;
    const int32_t plannedJobs = layered ? 1 : int32_t(files.size());
    const int32_t batchId = StartExportBatch(tag, plannedJobs);
    CExportJob* order = nullptr;
    if (fWriteJobOrder) {
        order = new CExportJob(gPreferences ? gPreferences->GetPennacottJobID() : 0, folder, fJobDeletesSources,
                               gPreferences ? gPreferences->GetPennacottCustomerID() : std::string(), fJobCode);
        fExportJobs.push_back(order);
    }
    const CDateTime nameDate = date ? *date : fCaptureFlow->GetCurrentDateTime();
    const int32_t historyAction = internal ? 0 : kHistoryActionExport;
    const bool driverFlag = gPreferences && gPreferences->GetSaveProcessedData();

    int16_t result = 0;
    int32_t lastJob = 0, submittedJobs = 0;
    const auto submitted = [&](int32_t id) {
        if (id == 0)
            return;
        lastJob = id;
        ++submittedJobs;
    };
    std::unique_ptr<CTaskContextSaveFromKv> layeredJob;
    std::string lastName;
    tRelativeCrop keptCrop = FullRelativeCrop();
    double keptRotation = 0;

    for (CRawImageFile* given : files) {
        if (!given)
            continue;
        CRawImageFile* document = FindFile(given->GetFileSpec(), true);
        if (!document)
            document = given;
        document->Reload();
        const int32_t kind = document->GetKind();
        // A DNG holds raw data: a foreign image makes none and takes no name.
        if (format == kFormatDng && kind == kRawDocumentForeign)
            continue;
        const CRawImageFile::CTempOpen open(document, true);
        const CFileSpec source = document->GetFileSpec();
        const std::string name = names->MakeName(document, &nameDate);
        const bool userCrop = document->IsUserCropSet();
        int32_t width = 0, height = 0;
        document->GetImageSize(width, height);
        std::unique_ptr<CHistoryEntry> entry =
            SettingToRender(*fCaptureFlow, *document, useCurrent, userCrop, SquareCrop(userCrop, width, height));
        if (!entry)
            result = -1;

        // A camera-storage image is exported from a converted copy, with its thumbnail as preview.
        sJobPreview preview;
        std::unique_ptr<CRawImageFile> temporaryDocument;
        std::unique_ptr<CRawImageFile::CTempOpen> temporaryOpen;   // goes before its document
        CRawImageFile* rendered = document;
        if (entry && kind == kRawDocumentCameraStorage) {
            preview = StorageThumbnail(*document);
            CThumbnailHandler* browser =
                fCaptureFlow->GetThumbnailHandler() ? fCaptureFlow->GetThumbnailHandler() : this;
            CFileSpec converted = source;
            bool wasConverted = false;
            result =
                browser->ImportToTemporaryFile(converted, wasConverted, entry.get(), fCaptureFlow->GetProgress(), 0);
            if (wasConverted && result == 0) {
                temporaryDocument = std::make_unique<CRawImageFile>(converted, false, 0);
                temporaryOpen = std::make_unique<CRawImageFile::CTempOpen>(temporaryDocument.get(), true);
                rendered = temporaryDocument.get();
            }
        }
        const auto markTemporary = [&](CTaskContextSaveFromKv& context) {
            if (temporaryDocument)
                context.SetSource(context.GetSourceCount() - 1, rendered->GetFileSpec(), true);
        };

        // The export is recorded in the file's history unless it is the file's own setting made
        // into a fast preview.
        bool record = false;
        if (entry && !internal && !useCurrent && (kind == kRawDocumentFile || kind == kRawDocumentForeign) &&
            callPreset.fRecordInSource) {
            bool same = false;
            if (fastPreview) {
                CImageSetting* current = document->CurrentSetting();
                same = current && current->Compare(*entry, "current", "export", false, &kRecordExclusions) == 0;
            }
            record = !(fastPreview && same);
        }

        CFileSpec destination = folder;
        if (!entry || result != 0 || format > kLastFormat) {
            // Skipped: a failure of this call stands, or the format makes no file.
        } else if (format == kFormatDng) {
            destination.Append((name + ".dng").c_str());
            auto* context = new CTaskContextSaveFromKv(source, destination, nullptr, std::move(entry), userCrop, false,
                                                       record, nullptr, historyAction, batchId);
            context->fNoStream = true;   // the DNG writer names its file only when whole
            preview.GiveTo(*context);
            markTemporary(*context);
            submitted(fCaptureFlow->SubmitJob(context, destination.ActualName(true).c_str(), 0, false));
        } else {
            int32_t renderedWidth = 0, renderedHeight = 0;
            rendered->GetImageSize(renderedWidth, renderedHeight);
            // A foreign image without a stored preview of the asked kind has no fast preview: it
            // is developed at the preview's size, and so is every later file of this call.
            if (fastPreview && kind == kRawDocumentForeign && (format != kFormatJpeg || !rendered->IsPreviewStored())) {
                const int32_t edge = gPreferences ? gPreferences->GetPreviewSize() : 750;
                callPreset.fSizeRestriction = 1;
                callPreset.fMaxWidth = callPreset.fMaxHeight = edge;
                fastPreview = false;
            }
            entry->GetImageDescription()->ApplyOutputSize(callPreset, renderedWidth, renderedHeight);
            const int32_t deep = format == 1 || format == 6 || format == 7;
            entry->GetImageCorrection()->SetOutputProfile(callPreset.fOutputProfile, deep);
            entry->SetOutputPreset(&callPreset);
            if (layeredJob) {
                destination = layeredJob->fDestination;
            } else {
                lastName = name + (IsPsdFamily(format) ? ".psd" : format == kFormatJpeg ? ".jpg" : ".tif");
                destination.Append(lastName.c_str());
            }
            if (!layered) {
                destination.SetCreator(kCreator8BIM);
                destination.SetType(IsPsdFamily(format) ? kType8BPS : kTypeTIFF);
                CHistoryEntry& setting = *entry;
                auto* context = new CTaskContextSaveFromKv(source, destination, nullptr, std::move(entry), userCrop,
                                                           fastPreview, record, order, historyAction, batchId);
                context->fDriverFlag = driverFlag;
                if (kind != kRawDocumentCameraStorage && fCaptureFlow->GetCurrentFileSpec() == source &&
                    !source.GetPath().empty())
                    preview = CurrentFilePreview(*fCaptureFlow, *document, setting);
                preview.GiveTo(*context);
                context->fForeignSource = kind == kRawDocumentForeign;
                context->fJpegQuality = int16_t(callPreset.fQualityFactor);
                context->SetInternal(internal);
                // JPEG and fast-preview writers name their files only when whole; TIFF and PSD
                // destinations get a stream that replaces its file only when the job succeeds.
                context->fNoStream = format == kFormatJpeg || fastPreview;
                markTemporary(*context);
                int32_t id = 0;
                result = int16_t(fCaptureFlow->SubmitSaveJob(context, &id));
                submitted(id);
            } else if (!layeredJob) {
                // The first layer's crop and rotation frame every later layer.
                keptCrop = entry->GetImageDescription()->GetRelativeCrop();
                keptRotation = entry->GetImageDescription()->GetRotation();
                // A single file with moiré removal and no noise filter gets a second layer with
                // the moiré removal, over a first layer without it.
                CImageCorrection* correction = entry->GetImageCorrection();
                std::unique_ptr<CHistoryEntry> second;
                if (callPreset.fJobPerFile || (files.size() == 1 && correction->GetMoireRemoval() > 0 &&
                                               correction->GetPartState(CImageCorrection::ePartNoiseFilter) != 0)) {
                    second = std::make_unique<CHistoryEntry>(*entry);
                    correction->SetMoireRemoval(0);
                }
                destination.SetCreator(kCreator8BIM);
                destination.SetType(kType8BPS);
                std::unique_ptr<CStream> stream(gStreamFactory ? gStreamFactory->NewReplacingStream(destination)
                                                               : nullptr);
                if (!stream) {
                    DebugLog("CThumbnailHandler::ExportFiles - %s cannot be written", destination.GetPath().c_str());
                    result = -1;
                } else {
                    layeredJob = std::make_unique<CTaskContextSaveFromKv>(source, destination, std::move(stream),
                                                                          std::move(entry), userCrop, false, false,
                                                                          nullptr, 0, batchId);
                    markTemporary(*layeredJob);
                    if (second) {
                        layeredJob->AddSource(source, std::move(second));
                        markTemporary(*layeredJob);
                    }
                    preview.GiveTo(*layeredJob);
                    if (callPreset.fJobPerFile)
                        submitted(fCaptureFlow->SubmitJob(layeredJob.release(), lastName.c_str(), 0, false));
                }
            } else {
                entry->GetImageDescription()->SetRelativeCrop(keptCrop);
                entry->GetImageDescription()->SetRotation(keptRotation);
                layeredJob->AddSource(source, std::move(entry));
                markTemporary(*layeredJob);
            }
        }
        if (order)
            order->AddFile(source, destination);
        // The jobs hold what they render: the model keeps listing the file without its decoded
        // settings, which are read again on their next use. The file on view keeps them.
        if (!(fCaptureFlow->GetCurrentFileSpec() == source))
            document->ReleaseSettings();
    }
    if (layeredJob)
        submitted(fCaptureFlow->SubmitJob(layeredJob.release(), lastName.c_str(), 0, false));

    // The batch waits for the reports of the jobs that exist: a file that made no job (or a
    // layered file that made its own) would otherwise keep the batch from ever reporting.
    const auto batch = std::find_if(fExportBatches.begin(), fExportBatches.end(),
                                    [batchId](const sExportBatch* b) { return b->fId == batchId; });
    if (batch != fExportBatches.end()) {
        (*batch)->fRemaining += submittedJobs - plannedJobs;
        EndExportBatchIfDone(batchId);
    }
    if (jobId)
        *jobId = lastJob;
    return result;
}
