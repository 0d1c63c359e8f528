#include "UThumbnailHandler.h"

#include "UCamera.h"
#include "UCaptureFlow.h"
#include "UCameraProxy.h"
#include "UDebugManager.h"
#include "UExportJob.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "UKeyCoder.h"
#include "UIPTCHandler.h"
#include "UMetaCollection.h"
#include "UOutputPreset.h"
#include "UPreferences.h"
#include "URawCaptureInfo.h"
#include "UTokenNameHandler.h"
#include "UXMPData.h"
#include "UImageSetting.h"
#include "UMessageFactory.h"
#include "UProgress.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "UImageCache.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UX12Transfer.h"
#include "UX12_ImageDirectory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <type_traits>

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

// No destination document could be made.
constexpr int16_t kImportNoDocument = -17;
// A rename that found a file of the new name.
constexpr int32_t kRenameNameTaken = -48;
// Names a pattern may make again on a clash before the "_n" counter takes over.
constexpr int32_t kImportNameAttempts = 10000;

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

// ---- The import of files ----

struct CThumbnailHandler::sImportWrite {
    std::unique_ptr<CRawImageFile> fDocument;
    std::unique_ptr<CX12Transfer> fTransfer;   // after the document: it ends before the document goes
    CFileSpec fDestination;
};

int32_t CThumbnailHandler::CaptureErrorNumber(int32_t code)
{
    switch (code) {
    case -24: return 15;
    case -23: return 14;
    case -17: return 9;
    case -16: return 8;
    case -14: return 12;
    case -9: return 7;
    case -8: return 6;
    case -6: return 5;
    case -5: return 4;
    case -4: return 3;
    case -3: return 2;
    case -2: return 11;
    case -1: return 1;
    case 2: return 10;
    default: return 0;
    }
}

CFileSpec CThumbnailHandler::ImportDestination(CRawImageFile* source, const CFileSpec& folder,
                                               CExportNameHandler& names, std::string base, const CDateTime* date,
                                               bool* holdsCapture)
{
    if (holdsCapture)
        *holdsCapture = false;
    const bool foreign = source && source->GetKind() == kRawDocumentForeign;
    if (foreign && source->GetFileSpec().GetFolderPath() == folder.GetPath() &&
        base == source->GetFileSpec().ActualName(false))
        return source->GetFileSpec();
    std::string extension = ".vxf";
    if (foreign) {
        // The source's own extension as written: the letters after its last dot.
        const std::string name = source->GetFileSpec().ActualName(true);
        const size_t dot = name.rfind('.');
        extension = "." + (dot == std::string::npos ? std::string() : name.substr(dot + 1));
    }
    const bool remake = names.PatternContainsSequence();
    // A name that holds this very capture already (another import of it finished first) is the
    // capture's: a free numbered name would make a second copy of it.
    const uint64_t capture = foreign || !source ? 0 : source->GetImageUniqueID();
    int32_t counter = 0;
    for (int32_t attempt = 0;; ++attempt) {
        CFileSpec candidate = folder;
        candidate.Append((base + (counter > 0 ? "_" + std::to_string(counter) : std::string()) + extension).c_str());
        if (!gStreamFactory || !gStreamFactory->Exists(candidate))
            return candidate;
        if (CX12Transfer::HoldsCapture(candidate, capture)) {
            if (holdsCapture)
                *holdsCapture = true;
            return candidate;
        }
        // A pattern whose names repeat (its sequence number does not advance) would make the
        // same name for ever: after kImportNameAttempts the counter takes over.
        if (remake && attempt < kImportNameAttempts) {
            base = names.MakeName(source, date);
        } else {
            ++counter;
        }
    }
}

int16_t CThumbnailHandler::ImportFiles(const std::vector<CRawImageFile*>& sources, const CFileSpec& folder,
                                       CExportNameHandler& names, const CHistoryEntry* history, const CXMPData* xmp,
                                       CProgress* progress, bool rawCodes, const CDateTime* date,
                                       std::vector<CFileSpec>* imported, CTaskContext* context)
{
    if (progress)
        progress->Start(1000, CatalogueText("Progress#0").c_str(), false, false);
    bool askedOnce = false;
    int16_t result = 0;
    auto* importContext = dynamic_cast<CTaskContextImport*>(context);
    const size_t n = sources.size();
    const auto setFilesToImport = [&](size_t remaining) {
        if (importContext)
            importContext->fFilesToImport = int32_t(remaining);
    };
    // The raw data of the file before is written while the next one is read and converted.
    std::unique_ptr<sImportWrite> inFlight;
    size_t inFlightIndex = 0;
    // Ends the write in flight: its file is imported once it is whole; a write that fails fails
    // its file, which leaves nothing under its name. 0 or that file's result.
    const auto finishWrite = [&]() -> int16_t {
        if (!inFlight)
            return 0;
        const CFileSpec destination = inFlight->fDestination;
        CFileSpec written = destination;
        const int32_t code = FinishImportWrite(inFlight, written);
        int16_t fileResult = 0;
        if (code != 0) {
            ReportConversionResult(code, &askedOnce, rawCodes);
            fileResult = int16_t(rawCodes ? code : 1);
            RemoveOwnJobFile(destination);
            setFilesToImport(n - (inFlightIndex + 1));
        } else {
            if (!(written == destination)) {
                // Another writer took the name meanwhile: the file took the next free one.
                RemoveOwnJobFile(destination);
                AddOwnJobFile(written);
            }
            if (imported)
                imported->push_back(written);
        }
        RemoveFileBeingWritten(destination);
        return fileResult;
    };
    for (size_t i = 0; i < n && result == 0; ++i) {
        CRawImageFile* source = sources[i];
        if (progress) {
            progress->SetSubRange(double(i) / double(n), double(i + 1) / double(n));
            progress->SetText(source ? source->GetFileSpec().ActualName(true).c_str() : "");
        }
        CDateTime naming;
        if (date)
            naming = *date;
        else if (fCaptureFlow)
            naming = fCaptureFlow->GetCurrentDateTime();
        const std::string base = names.MakeName(source, &naming);
        bool holdsCapture = false;
        const CFileSpec destination = ImportDestination(source, folder, names, base, &naming, &holdsCapture);
        if (holdsCapture) {
            // Another import of this capture finished first: its file is this capture's import,
            // after the file before it.
            DebugLog("CThumbnailHandler::ImportFiles - %s holds this capture already; it is not converted again",
                     destination.GetPath().c_str());
            if (const int16_t before = finishWrite(); before != 0) {
                result = before;
                break;
            }
            AddOwnJobFile(destination);
            if (imported)
                imported->push_back(destination);
            setFilesToImport(n - (i + 1));
            continue;
        }
        AddOwnJobFile(destination);
        AddFileBeingWritten(destination);
        std::vector<CFileSpec> written;
        std::unique_ptr<sImportWrite> write;
        result = Import(source, i + 1 < n ? sources[i + 1] : nullptr, destination, &written, history, xmp, progress,
                        &askedOnce, rawCodes, false, &write);
        const int16_t before = finishWrite();
        if (before != 0 && write) {
            // The file before failed: this one is not imported either. Its transfer ends before
            // its document goes.
            write->fTransfer->FinishRawDataWrite();
            write->fTransfer->DiscardWrite();
            write.reset();
        }
        if (result != 0 || before != 0) {
            RemoveOwnJobFile(destination);
            RemoveFileBeingWritten(destination);
            if (before != 0)
                result = before;
            else
                setFilesToImport(n - (i + 1));
            break;
        }
        setFilesToImport(n - (i + 1));
        if (write) {
            inFlight = std::move(write);
            inFlightIndex = i;
            continue;
        }
        if (!written.empty() && !(written.back() == destination)) {
            // Another writer took the name meanwhile: the file took the next free one.
            RemoveOwnJobFile(destination);
            AddOwnJobFile(written.back());
        }
        if (imported)
            imported->insert(imported->end(), written.begin(), written.end());
        RemoveFileBeingWritten(destination);
    }
    // The job's result waits for every write.
    if (const int16_t last = finishWrite(); last != 0 && result == 0)
        result = last;
    if (progress) {
        progress->SetText("");
        progress->Stop();
    }
    return result;
}

int16_t CThumbnailHandler::ImportFile(CRawImageFile* source, CRawImageFile* nextSource, const CFileSpec& destination,
                                      std::vector<CFileSpec>* imported, const CHistoryEntry* history,
                                      const CXMPData* xmp, CProgress* progress, bool* askedOnce, bool rawCodes)
{
    return Import(source, nextSource, destination, imported, history, xmp, progress, askedOnce, rawCodes, false);
}

int32_t CThumbnailHandler::ReportConversionResult(int32_t code, bool* askedOnce, bool rawCodes)
{
    if (code == 0 || rawCodes)
        return code;
    const int32_t n = CaptureErrorNumber(code);
    if (n == 0) {
        if (gMessageFactory)
            gMessageFactory->ShowAlertText(gMessageFactory->GetScriptMessage(13, FormatInteger(code)));
        return code;
    }
    if (code == 2) {
        if (!askedOnce)
            return code;
        if (*askedOnce)
            return 0;
        // The first button refuses the file; the second accepts it and every later one of the call.
        if (!gMessageFactory || gMessageFactory->Confirm("CaptureError", n - 1))
            return code;
        *askedOnce = true;
        return 0;
    }
    if (gMessageFactory)
        gMessageFactory->ShowAlert("CaptureError", n - 1);
    return code;
}

int32_t CThumbnailHandler::CompleteCapture(CRawImageFile& target, CRawImageFile* source, CX12Transfer& transfer,
                                           const CFileSpec& destination)
{
    const CFileSpec* held = transfer.GetFileAwaitingRawData();
    if (!held)
        held = transfer.GetHeldFile();
    if (!held)
        return kTransferFailed;
    // The file still has its temporary name: what is added now is in it before it takes its
    // name, and before its raw data when the writer has not been given them yet.
    target.SetFileSpec(*held);
    CImageData* imageData = fThumbnailImageData;
    if (imageData)
        imageData->SetInputProfile(imageData->GetImageCorrection());
    target.CollectMetadata(nullptr, 0, 0);
    target.WriteXMPData(true);
    target.SetPreviewGainFlag(true);
    CImageCorrection* correction = imageData ? imageData->GetImageCorrection() : nullptr;
    CImageDescription* description = imageData ? imageData->GetImageDescription() : nullptr;
    if (!correction || !description) {
        CImageSetting* setting = target.GetSetting(target.GetSettingCount() - 1);
        correction = setting ? setting->GetImageCorrection() : nullptr;
        description = setting ? setting->GetImageDescription() : nullptr;
    }
    if (fCaptureFlow)
        fCaptureFlow->BuildDustGainMaps(source, correction);
    const int16_t rendered = target.UpdateThumbnails(correction, description, nullptr);
    target.Close();
    target.SetFileSpec(destination);
    if (rendered < 0) {
        DebugLog("CThumbnailHandler::ImportFile - the previews of %s were not written", destination.GetPath().c_str());
        return kTransferFailed;
    }
    return 0;
}

int32_t CThumbnailHandler::ConvertCapture(CRawImageFile& target, CRawImageFile* source, CRawImageFile* nextSource,
                                          const CFileSpec& destination, CProgress* progress, bool overPlaceholder,
                                          CFileSpec& written, std::unique_ptr<sImportWrite>* deferred)
{
    const int32_t kind = source->GetKind();
    // A capture of the camera's storage hands on the next one to be read ahead, when it is to be
    // taken at all.
    CRawImageFile* following = nullptr;
    if (kind != kRawDocumentCapture && kind != 3 && nextSource && NeedsTransfer(nextSource, 2, -1))
        following = nextSource;
    auto transfer = std::make_unique<CX12Transfer>(fCameraProxy);
    // The file keeps its temporary name until its raw data and previews are in it: a failure on
    // the way leaves nothing under the destination's name.
    transfer->DeferCompletion(true);
    transfer->AcceptPlaceholder(overPlaceholder);
    // Another import may finish a file of the same name meanwhile: this one then takes the next
    // free numbered name, and the other's file stays as it is.
    transfer->NumberTakenNames(!overPlaceholder);
    // Two imports of one card at once: the one that finishes second finds the capture there.
    transfer->RecognizeCapture(source->GetImageUniqueID());
    int32_t result = transfer->ImportCapture(&target, source, progress, following);
    if (result == 0) {
        target.SetPreviewsBuilt(true);
        // A file that cannot take its previews before its raw data gets the raw data first.
        if (!transfer->GetFileAwaitingRawData()) {
            transfer->StartRawDataWrite(&target, &target);
            result = transfer->FinishRawDataWrite();
            if (result != 0)
                DebugLog("CThumbnailHandler::ImportFile - the raw data of %s was not written",
                         destination.GetPath().c_str());
        }
    }
    if (result == 0) {
        std::lock_guard<std::mutex> lock(fImportImageDataLock);
        LoadImportSetting(target, fThumbnailImageData);
        result = CompleteCapture(target, source, *transfer, destination);
    }
    if (result != 0) {
        // A file prepared or written goes; nothing stands under the destination's name.
        transfer->FinishRawDataWrite();
        transfer->DiscardWrite();
        written.SetPath(transfer->GetFinalSpec().GetPath());
        return result;
    }
    // The raw data goes to the writer's thread; the file takes its name once they are whole.
    transfer->StartRawDataWrite(&target, &target);
    if (deferred) {
        *deferred = std::make_unique<sImportWrite>();
        (*deferred)->fTransfer = std::move(transfer);
        (*deferred)->fDestination = destination;
        return 0;
    }
    result = transfer->TakeFinalName();
    if (result != 0)
        DebugLog("CThumbnailHandler::ImportFile - the raw data of %s was not written", destination.GetPath().c_str());
    written.SetPath(transfer->GetFinalSpec().GetPath());
    return result;
}

int32_t CThumbnailHandler::FinishImportWrite(std::unique_ptr<sImportWrite>& write, CFileSpec& written)
{
    if (!write)
        return 0;
    int32_t result = 0;
    if (write->fTransfer) {
        result = write->fTransfer->TakeFinalName();
        if (result != 0)
            DebugLog("CThumbnailHandler::ImportFile - the raw data of %s was not written",
                     write->fDestination.GetPath().c_str());
        written.SetPath(write->fTransfer->GetFinalSpec().GetPath());
        // The transfer's writer has ended before the document it wrote from goes.
        write->fTransfer.reset();
    }
    write.reset();
    return result;
}

int16_t CThumbnailHandler::Import(CRawImageFile* source, CRawImageFile* nextSource, const CFileSpec& destination,
                                  std::vector<CFileSpec>* imported, const CHistoryEntry* history, const CXMPData* xmp,
                                  CProgress* progress, bool* askedOnce, bool rawCodes, bool overPlaceholder,
                                  std::unique_ptr<sImportWrite>* deferred)
{
    const auto failed = [&](int32_t code) { return int16_t(rawCodes ? code : 1); };
    if (!source)
        return kImportNoDocument;
    const bool foreign = source->GetKind() == kRawDocumentForeign;
    std::unique_ptr<CRawImageFile> target = MakeImportDocument(source, destination);
    if (!target)
        return kImportNoDocument;

    // The file's own copy of the metadata, dated as the capture; the caller's stays as it was.
    if (xmp) {
        CXMPData metadata(*xmp);
        CDateTime captured;
        if (source->ReadDateTimeTag(captured)) {
            captured.SetGMTOffset(CDateTime::kUnknownGMTOffset);
            metadata.SetProperty(kXMPDateCreated, captured.GetDateTimeString(false, false));
        }
        target->SetXMPData(metadata);
    } else if (fCaptureFlow) {
        // The new file is not written yet: its capture gives the date.
        fCaptureFlow->ApplyMetadataTemplate(target.get(), true, source);
    }

    auto entry = MakeImportEntry(source, history);
    target->AddSetting(entry.release(), -1);
    target->SetPreviewsBuilt(false);

    int32_t result = 0;
    CFileSpec written = destination;
    if (foreign) {
        std::lock_guard<std::mutex> lock(fImportImageDataLock);
        LoadImportSetting(*target, fThumbnailImageData);
        CImageSetting* setting = target->GetSetting(target->GetSettingCount() - 1);
        CImageCorrection* correction =
            fThumbnailImageData ? fThumbnailImageData->GetImageCorrection() : setting->GetImageCorrection();
        CImageDescription* description =
            fThumbnailImageData ? fThumbnailImageData->GetImageDescription() : setting->GetImageDescription();
        target->UpdateThumbnails(correction, description, nullptr);
    } else {
        result = ConvertCapture(*target, source, nextSource, destination, progress, overPlaceholder, written, deferred);
        result = ReportConversionResult(result, askedOnce, rawCodes);
    }
    target->SetPreviewsBuilt(false);
    if (foreign) {
        // The settings and the metadata go to the image's sidecar.
        if (target->Write() != 0)
            DebugLog("CThumbnailHandler::ImportFile - the settings of %s were not stored", destination.GetPath().c_str());
    }
    if (deferred && *deferred) {
        // The document lives until its raw data are written; the name is added then.
        (*deferred)->fDocument = std::move(target);
        return 0;
    }
    target.reset();

    if (result == 0) {
        if (imported)
            imported->push_back(written);
        return 0;
    }
    // The conversion removed its own file; a copied foreign image is this import's to remove.
    // A placeholder path has no file.
    if (foreign && !destination.IsTemporary() && !(destination == source->GetFileSpec()) && gStreamFactory)
        gStreamFactory->DeleteFile(destination);
    return failed(result);
}

std::unique_ptr<CRawImageFile> CThumbnailHandler::MakeImportDocument(CRawImageFile* source,
                                                                     const CFileSpec& destination)
{
    if (source->GetKind() != kRawDocumentForeign)
        return std::make_unique<CRawImageFile>(destination, true, 0);
    const CFileSpec own = source->GetFileSpec();
    if (!(own.GetFolderPath() == destination.GetFolderPath() && own.ActualName(true) == destination.ActualName(true))) {
        CFileSpec folder = destination;
        folder.SetPath(destination.GetFolderPath());
        if (!gStreamFactory || gStreamFactory->CopyFile(own, folder, destination.ActualName(true), nullptr) != 0) {
            DebugLog("CThumbnailHandler::ImportFile - %s was not copied to %s", own.GetPath().c_str(),
                     destination.GetPath().c_str());
            return nullptr;
        }
    }
    return std::unique_ptr<CRawImageFile>(CreateForeignImageFile(destination, 1));
}

std::unique_ptr<CHistoryEntry> CThumbnailHandler::MakeImportEntry(CRawImageFile* source, const CHistoryEntry* history)
{
    auto entry = history ? std::make_unique<CHistoryEntry>(*history) : std::make_unique<CHistoryEntry>();
    if (fCaptureFlow)
        entry->SetCreated(fCaptureFlow->GetCurrentDateTime());
    else if (CCamera* camera = fCameraProxy ? fCameraProxy->GetCamera() : nullptr; camera && camera->GetTaskManager())
        entry->SetCreated(camera->GetTaskManager()->GetCurrentDateTime());
    std::string name = CatalogueText("HistoryActions#2");
    if (history && !history->GetUserName().empty())
        name += " (" + history->GetUserName() + ")";
    entry->SetName(name);

    CSourceInfo* record = source->GetSourceInfo();
    if (CImageCorrection* correction = entry->GetImageCorrection()) {
        int32_t lens = -1, aperture = -1, code = 0;
        if (!GetManualLensIndex(&lens, record))
            lens = -1;
        if (CSourceInfo::GetCaptureHeaderFlag(&code, record))
            aperture = code;
        correction->SetVLensType(lens);
        correction->SetLensAperture(aperture);
    }
    if (source->GetKind() == kRawDocumentForeign)
        return entry;

    int32_t width = 0, height = 0;
    source->GetImageSize(width, height);
    CImageDescription* description = entry->GetImageDescription();
    if (description && description->HasNoRelativeCrop()) {
        const int32_t sensor = source->GetCCDType();
        const bool autoCrop = (!gPreferences || gPreferences->GetAutoCropRQD()) && HasSettingsBlockBit6(record) &&
                              (sensor == 12 || sensor == 14);
        if (autoCrop)
            description->SetRelativeCrop(CImageDescription::AutoCropRect(2, width, height));
        else if (source->IsUserCropSet())
            description->SetRelativeCrop(CImageDescription::AutoCropRect(1, width, height));
    }
    if (CImageCorrection* correction = entry->GetImageCorrection(); correction && !correction->GetDustPoints().empty()) {
        if (record)
            correction->ValidateDustPoints(width, height, source->GetRelativeOrientation(),
                                           GetBackSerialNumberString(record->GetCaptureInfo()), false);
        else
            correction->GetDustPoints().clear();
    }
    return entry;
}

void CThumbnailHandler::LoadImportSetting(CRawImageFile& target, CImageData* imageData)
{
    CImageSetting* setting = target.GetSetting(target.GetSettingCount() - 1);
    if (!imageData || !setting || !gStreamFactory)
        return;
    // Through a key coder, as a stored setting is read: the image data's own objects stay. A
    // setting without adjustments is read back with the defaults, and so renders with them.
    const auto copy = [](const auto* from, auto* to) {
        if (!to)
            return;
        std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
        using tObject = std::remove_cv_t<std::remove_pointer_t<decltype(from)>>;
        const tObject defaults;
        if (coder && (from ? from : &defaults)->Encode(*coder) == 0)
            to->Decode(*coder);
    };
    copy(setting->GetImageCorrection(), imageData->GetImageCorrection());
    copy(setting->GetImageDescription(), imageData->GetImageDescription());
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
    std::unique_ptr<CXMPData> metadata = fCaptureFlow ? fCaptureFlow->GetMetadataTemplate(false) : nullptr;
    if (progress) {
        progress->Start(1000, CatalogueText("Progress#0").c_str(), false, false);
        progress->SetSubRange(0, 1);
        progress->SetText(spec.ActualName(true).c_str());
    }
    const int16_t imported =
        Import(source.get(), nullptr, temporary, nullptr, &entry, metadata.get(), progress, nullptr, rawCodes != 0, true);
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

// ---- Renaming ----

int16_t CThumbnailHandler::RenameFile(CRawImageFile* document, std::string& newName, bool reportErrors)
{
    if (!document || !gStreamFactory)
        return -1;
    const bool watched = UnsubscribeFolder() != 0;
    const CFileSpec old = document->GetFileSpec();
    std::unique_ptr<CStream> sidecar(document->OpenSidecarStream(true));
    const CFileSpec oldSidecar = document->GetSidecarSpec();
    document->InvalidateCache();
    // A name without a three- or four-letter extension keeps the file's own.
    const size_t dot = newName.rfind('.');
    const size_t letters = dot == std::string::npos ? 0 : newName.size() - dot - 1;
    if (letters != 3 && letters != 4) {
        const std::string name = old.ActualName(true);
        const size_t own = name.rfind('.');
        if (own != std::string::npos)
            newName += name.substr(own);
    }
    CFileSpec renamed;
    int32_t code = gStreamFactory->RenameFile(old, newName, &renamed);
    if (code == EEXIST)
        code = kRenameNameTaken;
    else if (code == 0 && renamed.GetPath().empty())
        code = -1;      // the file was not there
    if (code == 0) {
        renamed.SetAccessMode(old.GetAccessMode());
        document->SetFileSpec(renamed);
        if (fDocumentController)
            fDocumentController->GetPreviewCache().RenameItem(old.GetFullPath(), renamed.GetFullPath());
        if (sidecar) {
            sidecar.reset();
            gStreamFactory->RenameFile(oldSidecar, document->GetSidecarSpec().ActualName(true), nullptr);
        }
        if (fDocumentController)
            fDocumentController->NotifyListeners(CRawImageFileController::kEventRenamed, old, &renamed, this);
        InvalidateThumbnail(renamed);
    } else if (reportErrors && gMessageFactory) {
        gMessageFactory->ShowAlertText(code == kRenameNameTaken
                                           ? gMessageFactory->GetScriptMessage(14, std::vector<std::string>{old.ActualName(true), newName})
                                           : gMessageFactory->GetScriptMessage(12, FormatInteger(code)));
    }
    if (watched)
        SubscribeFolder();
    return int16_t(code);
}

// ---- Smaller operations ----

bool CThumbnailHandler::SelectionHasSourceType(int32_t sourceType, int32_t mode, bool& rawKept, bool& rawOther)
{
    (void)rawOther;   // no document is ever of the other raw kind
    bool found = false;
    BuildSelection(mode);
    for (CRawImageFile* document : fSelection) {
        if (document->GetSourceType() == sourceType)
            found = true;
        if (document->GetSourceType() == 1)
            rawKept = true;
    }
    return found;
}

int32_t CThumbnailHandler::ApplyIPTCDefaults(CRawImageFile* document)
{
    if (!document)
        return -1;
    CTaskManager* manager = fCaptureFlow ? fCaptureFlow->GetTaskManager() : nullptr;
    if (manager && !manager->LockMutex(kDocumentMutex, true))
        return -1;
    document->ReadIPTC();
    if (!fDefaultRightsNotice.empty())
        document->AddIPTCTag(CTagIPTC(116, fDefaultRightsNotice));
    if (!fDefaultByline.empty())
        document->AddIPTCTag(CTagIPTC(80, fDefaultByline));
    if (!fKeepKeywords)
        document->RemoveIPTCTags(25);
    for (const std::string& keyword : fDefaultKeywords)
        if (!keyword.empty())
            document->AddIPTCTag(CTagIPTC(25, keyword));
    const int32_t written = document->Write();
    if (manager)
        manager->UnlockMutex(kDocumentMutex);
    return written == 0 ? 0 : -1;
}

std::string CThumbnailHandler::GetOutputExtension(const COutputPreset* preset)
{
    if (!preset)
        return ".vxf";
    if (preset->fSizeRestriction == 5)
        return preset->fOutputFormat == 2 ? ".jpg" : ".tif";
    switch (preset->fOutputFormat) {
    case 2: return ".jpg";
    case 4: return ".dng";
    case 3: case 5: case 6: case 7: return ".psd";
    default: return ".tif";
    }
}

bool CThumbnailHandler::ConfirmLayeredMoireExport(const std::vector<CRawImageFile*>& files, const COutputPreset* preset,
                                                  const COutputPreset*)
{
    if (files.size() < 2 || !preset || (preset->fOutputFormat != 3 && preset->fOutputFormat != 7))
        return false;
    for (CRawImageFile* document : files) {
        CImageSetting* setting = document ? document->CurrentSetting() : nullptr;
        const CImageCorrection* correction = setting ? setting->GetImageCorrection() : nullptr;
        if (!correction || correction->GetMoireRemoval() == 0 || correction->GetApplyNoiseFilter())
            return false;
    }
    if (!gMessageFactory)
        return false;
    return gMessageFactory->ShowAlertWithButtons(gMessageFactory->GetString("Alert", 51),
                                                 gMessageFactory->GetString("Alert", 52),
                                                 gMessageFactory->GetString("Button", 14),
                                                 gMessageFactory->GetString("Button", 15), "") == 1;
}

int32_t CThumbnailHandler::DeleteSelectedFiles()
{
    if (!fIsDeviceBrowser)
        return 0;
    BuildSelection(kSelectSelected);
    // The model's own list changes as each document goes.
    const std::vector<CRawImageFile*> chosen = fSelection;
    std::vector<CFileSpec> specs;
    for (CRawImageFile* document : chosen)
        specs.push_back(document->GetFileSpec());
    CX12_ImageDirectory* directory = fCameraProxy ? fCameraProxy->GetImageDirectory() : nullptr;
    int32_t handled = 0;
    for (size_t i = 0; i < chosen.size(); ++i) {
        CRawImageFile* document = FindFile(specs[i], true);
        if (document != chosen[i])
            continue;       // gone meanwhile
        if (document->GetKind() == kRawDocumentCapture) {
            DeleteFileWithConfirmation(specs[i]);
        } else if (directory) {
            // Only marked here: the camera deletes them together below.
            const uint64_t id = document->GetImageUniqueID();
            const int32_t index = directory->FindImage(uint32_t(id), uint32_t(id >> 32),
                                                       specs[i].ActualName(true).c_str());
            directory->RemoveImage(index, true);
        }
        RemoveFile(specs[i]);
        ++handled;
    }
    if (directory)
        directory->PurgeMarkedImages();
    UpdateFolderInfo();
    return handled;
}

int32_t CThumbnailHandler::CheckExportNames(const std::vector<CRawImageFile*>& files, const CDateTime* date, bool both,
                                            const CFileSpec& folder1, const COutputPreset* preset1,
                                            CExportNameHandler* names1, const CFileSpec& folder2,
                                            const COutputPreset* preset2, CExportNameHandler* names2,
                                            std::string& name)
{
    name.clear();
    struct sPlanned {
        CFileSpec fFile;
        int32_t fList;
    };
    std::vector<sPlanned> planned;
    const auto plan = [&](const CFileSpec& folder, const COutputPreset* preset, CExportNameHandler* names, int32_t list) {
        if (!names)
            return;
        const int32_t kept = names->fSequenceNumber;
        const std::string extension = GetOutputExtension(preset);
        const bool dng = preset && preset->fOutputFormat == 4;
        const bool layered = preset && (preset->fOutputFormat == 3 || preset->fOutputFormat == 7) && !preset->fJobPerFile;
        for (CRawImageFile* document : files) {
            if (!document || (dng && document->GetKind() == kRawDocumentForeign))
                continue;
            CFileSpec file = folder;
            file.Append((names->MakeName(document, date) + extension).c_str());
            planned.push_back({file, list});
            if (layered)
                break;      // one document of all the files
        }
        names->fSequenceNumber = kept;
    };
    plan(folder1, preset1, names1, 1);
    if (both && preset2 && names2)
        plan(folder2, preset2, names2, 2);
    const bool oneFolder = folder1.GetPath() == folder2.GetPath();
    for (size_t i = 0; i < planned.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (planned[j].fFile == planned[i].fFile && (planned[j].fList == planned[i].fList || oneFolder)) {
                name = planned[i].fFile.ActualName(true);
                return -1;
            }
    for (const sPlanned& entry : planned)
        if (gStreamFactory && gStreamFactory->Exists(entry.fFile)) {
            name = entry.fFile.ActualName(true);
            return 1;
        }
    return 0;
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
    CRawImageFile* document = FindFile(spec, false);
    if (!document)
        return;
    document->SetProgress(int16_t(progress));
    InvalidateThumbnail(spec);
}

int32_t CThumbnailHandler::GetFileProgress(const CFileSpec& spec)
{
    CRawImageFile* document = FindFile(spec, false);
    return document ? document->GetProgress() : -1;
}
