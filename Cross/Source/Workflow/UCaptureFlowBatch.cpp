// Changes to many files at once: a setting or some of its tools, metadata, keywords, names and
// approval applied to a list of documents, each change kept in an undo record that the undo
// exchanges with the file's state (so that the same list undoes and redoes). Also the approval
// of the current and previewed file, the collection of files by approval into the second
// browser model and two small operations on the current file.
#include "UCaptureFlow.h"

#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "ULensTables.h"
#include "UMessageFactory.h"
#include "UMetaCollection.h"
#include "UMutex.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "URawImageUndo.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UTaskManager.h"
#include "UThumbnailHandler.h"
#include "UTokenNameHandler.h"
#include "UXMPData.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// Tested against a batch's mask bits. The dust bit can be taken out for a single document whose
// back differs, while the lens bit holds for the whole batch.
constexpr uint32_t kLensGroup = 1u << 8;    // manual lens type, aperture and distance
constexpr uint32_t kDustGroup = 1u << 15;   // dust points
constexpr int32_t kProgressRange = 1000;
constexpr const char* kModifyingText = "Modifying images";
// An undo counts as long from this many records with metadata, or from this much development
// (a setting weighs (dust points + 2) / 15).
constexpr float kLongUndoRecords = 50.0f;

// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3. A plain floor(value +
// 0.5) would turn -2.5 into -2.
int32_t RoundHalfAway(double value)
{
    return int32_t(value < 0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5));
}

// The quarter turns nearest to a rotation, counted within one turn (-4 to 4).
int32_t QuarterTurns(double degrees)
{
    // std::fmod keeps the sign of the rotation, so -350 degrees gives -3.89 and rounds to -4,
    // while 400 degrees is first cut to 40 and gives 0.
    return RoundHalfAway(std::fmod(degrees, 360.0) / 90.0);
}

// Null answers false, so the result of a lookup can be passed straight in. Documents of other
// kinds are passed over without an entry in the list of failed files.
bool TakesPart(const CRawImageFile* document)
{
    return document && (document->GetKind() == kRawDocumentFile || document->GetKind() == kRawDocumentForeign);
}

// Missing XMP data reads as an empty rating, so ratings before and after a change can be compared
// without null checks.
std::string RatingOf(const CXMPData* xmp)
{
    return xmp ? xmp->GetProperty(kXMPRating) : std::string();
}

// Empty when the document has no capture record. A batch whose dust points name a back then finds
// no match and leaves the dust points out for that document.
std::string BackSerialOf(CRawImageFile& document)
{
    const CSourceInfo* source = document.GetSourceInfo();
    const CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    return capture ? GetBackSerialNumberString(capture) : std::string();
}

bool MarksManualLens(const CSourceInfo* source)
{
    int32_t lens = -1;
    return source && GetManualLensIndex(&lens, source);
}

}   // namespace

// What one batch (or one undo) carries from document to document.
struct CCaptureFlow::sBatch {
    // Zero applies no setting. PrepareBatch also clears it when the setting cannot be had;
    // metadata, approval and names still go through.
    uint32_t fMask = 0;
    int32_t fAction = 0;
    // This pointer and the four after it are held without ownership and may be null. Null keywords
    // mean that the XMP data is set as a whole instead of merging the subject keywords.
    const CXMPData* fXMP = nullptr;
    const char* fKeywords = nullptr;
    CExportNameHandler* fNames = nullptr;
    CRawImageUndoList* fUndo = nullptr;
    std::vector<CFileSpec>* fFailed = nullptr;
    // Values from 0 to 2 are applied; the default of -1 leaves each document's approval alone.
    int32_t fApproval = -1;

    bool fHorizon = false;
    CHistoryEntry fSetting;   // what the batch applies
    // Not fixed for the batch: AddBatchSetting replaces it with a document's own setting name, or
    // adds a plus sign to it, as it goes.
    std::string fName;        // the name the new settings are given
    tRelativeCrop fCrop = FullRelativeCrop();
    double fFineAngle = 0;      // the rotation beyond its quarter turns
    bool fSidesSwap = false;    // the quarter turns are odd
    bool fManualLens = false;   // the current file marks a manual lens
    std::string fDustSerial;    // the back the setting's dust points belong to

    bool fShowProgress = false;
    // Counts documents that opened and gives the progress its position; fCount is the length of
    // the whole list.
    int32_t fOpened = 0;
    int32_t fCount = 0;
    // Stays set after the first failed rename, so that the renames after it pass false as the last
    // argument of RenameFile.
    bool fRenameFailed = false;
    int32_t fRenameFailures = 0;
    // Gathered over all documents so that the further-change event goes out once, after the loop.
    bool fMetadataChanged = false;
    // Starts at -1 and becomes 0 with the first document that changes. Later failures do not turn
    // it back, so 0 means that at least one document was changed.
    int16_t fResult = -1;
};

// ---- The batch ----

int16_t CCaptureFlow::ModifyImages(const std::vector<CRawImageFile*>& documents, uint32_t mask, int32_t action,
                                   int32_t settingId, const CXMPData* xmp, const char* keywords,
                                   CExportNameHandler* nameHandler, CRawImageUndoList* undoList,
                                   std::vector<CFileSpec>* failed, int32_t approval)
{
    sBatch batch;
    batch.fMask = mask;
    batch.fAction = action;
    batch.fXMP = xmp;
    batch.fKeywords = keywords;
    batch.fNames = nameHandler;
    batch.fUndo = undoList;
    batch.fFailed = failed;
    batch.fApproval = approval;
    // Both the mask and the action must match. Such a batch loads no setting: each document is
    // levelled by its own camera tilt.
    batch.fHorizon = mask == kHorizonMask && action == kHorizonAction;
    // Must run before the progress is decided, since it may clear the mask and it loads the
    // setting whose dust points are weighed there.
    PrepareBatch(batch, settingId);

    // The list may change under the batch (a rename re-sorts the browser model), so it walks a copy.
    const std::vector<CRawImageFile*> list(documents);
    batch.fCount = int32_t(list.size());
    batch.fShowProgress = IsLongModification(
        list, batch.fMask, xmp || nameHandler,
        int32_t(batch.fSetting.GetImageCorrection() ? batch.fSetting.GetImageCorrection()->GetDustPoints().size() : 0));
    if (batch.fShowProgress)
        StartBatchProgress(kModifyingText);

    for (CRawImageFile* document : list) {
        // Cancelling takes effect between documents. Those already done stay changed and keep
        // their undo records, and the closing event and the end of the progress below still run.
        if (batch.fShowProgress && fProgress && fProgress->IsCancelled())
            break;
        if (document)
            ModifyDocument(batch, document);
    }

    if (batch.fMetadataChanged)
        NotifyDocumentEvent(CRawImageFileController::kEventFurtherChange, CFileSpec());
    if (batch.fShowProgress)
        StopBatchProgress();
    return batch.fResult;
}

// Loads the setting and works out once what is the same for every document: crop, quarter turns,
// manual lens and the back of the dust points. An id of -1 stands for the adjustments in the image
// data; another id is fetched from the setup handler.
void CCaptureFlow::PrepareBatch(sBatch& batch, int32_t settingId)
{
    // Both parts are put in place first because the code below dereferences them without a null
    // check, also when no setting is loaded.
    batch.fSetting.SetImageCorrection(new CImageCorrection);
    batch.fSetting.SetImageDescription(new CImageDescription);
    if (!batch.fHorizon && batch.fMask != 0) {
        if (settingId == -1 && fImageData) {
            fImageData->MakeImageSetting(&batch.fSetting, nullptr, nullptr);
            batch.fName = fImageData->GetDisplayName(true);
        } else if (settingId != -1 && gSetupHandler && gSetupHandler->GetSetting(settingId, batch.fSetting) == 0) {
            // A setting that belongs to a file (its id gives an added index) carries its own name;
            // for the others the setup handler knows the name.
            batch.fName = CSetupHandler::AddedSettingIndex(settingId) == -1 ? gSetupHandler->GetItemName(settingId)
                                                                            : batch.fSetting.GetInfo();
        } else {
            // Blank adjustments would reset every file: the files keep their settings.
            DebugMessage("CCaptureFlow::ModifyImages - setting %d cannot be had; no setting is applied", settingId);
            batch.fMask = 0;
        }
    }
    CImageCorrection& setting = *batch.fSetting.GetImageCorrection();
    if (batch.fHorizon || batch.fMask == 0)
        return;

    if (batch.fMask & CImageSetting::kCopyOrientation) {
        const CImageDescription& description = *batch.fSetting.GetImageDescription();
        batch.fCrop = description.GetRelativeCrop();
        const int32_t turns = SplitBatchRotation(description.GetRotation(), batch.fFineAngle);
        // Compared with 0 and not with 1, because the remainder of a negative odd number is -1 in
        // C++: -3 % 2 is -1 and still means swapped sides.
        batch.fSidesSwap = (turns % 2) != 0;
    }
    if (batch.fMask & kLensGroup) {
        // The lens values of the setting count only when the current file marks a manual lens.
        // AddBatchSetting compares this answer with that of each document.
        batch.fManualLens = HasCurrentFile() && fCurrentSource && MarksManualLens(fCurrentSource.get());
        if (batch.fManualLens) {
            // An aperture outside the lens's range at this distance is dropped alone; lens type
            // and distance are kept.
            if (!IsApertureInManualLensRange(setting.GetVLensType(), setting.GetLensAperture(),
                                             setting.GetVLensDistance()))
                setting.SetLensAperture(-1);
        } else {
            setting.SetVLensType(-1);
            setting.SetLensAperture(-1);
            setting.SetVLensDistance(-1.0);
        }
    }
    // A setting without a serial number leaves fDustSerial empty, and the dust points then go to
    // every document whatever its back.
    if ((batch.fMask & kDustGroup) && !setting.GetDustPoints().empty())
        batch.fDustSerial = setting.GetDustSerialNumber();
}

// Takes one document through the whole change: open, reload, add the setting, change metadata and
// approval, write once, close, rename, announce. The undo record is filled along the way and joins
// the list only if something changed.
void CCaptureFlow::ModifyDocument(sBatch& batch, CRawImageFile* given)
{
    // The thumbnail handler's own object for this file is preferred to the one given, so that the
    // change lands in the object the browser holds.
    CRawImageFile* held = fThumbnailHandler ? fThumbnailHandler->FindFile(given->GetFileSpec(), true) : nullptr;
    CRawImageFile& document = held ? *held : *given;
    if (!TakesPart(&document))
        return;
    CMutexProtector lock(fTaskManager ? fTaskManager->GetMutex(CTaskManager::kMutexSharedDocuments) : nullptr);
    // Copied before a rename can alter it. AnnounceChangedDocument needs the old place to tell
    // whether this was the current or the previewed file.
    const CFileSpec file = document.GetFileSpec();
    // An open for writing would make a file that has gone anew: it counts as one that cannot be opened.
    if (!gStreamFactory || !gStreamFactory->Exists(file) || document.Open(false) != 0) {
        document.Close();
        DebugMessage("CCaptureFlow::ModifyImages - %s cannot be opened", file.GetPath().c_str());
        if (batch.fFailed)
            batch.fFailed->push_back(file);
        return;
    }
    // Owned here until the end: a document that did not change, or a batch without an undo list,
    // lets the record be freed on return.
    auto undo = std::make_unique<CRawImageUndoState>(&document);
    if (batch.fShowProgress)
        StepBatchProgress(document, batch.fOpened, batch.fCount);
    ++batch.fOpened;
    // One moment per document serves both as the creation date of the added setting and for the
    // new name, so the two agree.
    const CDateTime now = GetCurrentDateTime();
    document.Reload();

    // A copy for this document, so that dropping the dust points for one back does not drop them
    // for the next document. If dust was all the mask held, it becomes 0 here and no setting is
    // added.
    uint32_t mask = batch.fMask;
    if (!batch.fDustSerial.empty() && BackSerialOf(document) != batch.fDustSerial)
        mask &= ~kDustGroup;
    bool changed = false;
    bool settingsChanged = false;
    bool ratingChanged = false;
    bool approvalChanged = false;
    if (mask != 0) {
        AddBatchSetting(batch, document, *undo, mask, now);
        changed = settingsChanged = true;
    }
    if (batch.fXMP) {
        const CXMPData* present = document.GetXMPData();
        // A document without XMP data gets an empty object in its record, because UndoDocument
        // takes a null pointer to mean that metadata was not part of the change.
        undo->fXMPData = present ? new CXMPData(*present) : new CXMPData;
        if (batch.fKeywords)
            document.MergeKeywords(batch.fXMP->GetProperty(kXMPSubject), batch.fKeywords);
        else
            document.SetXMPData(*batch.fXMP);
        // Only a rating that really changed is announced: XMP data without a rating leaves the
        // document's as it was.
        ratingChanged = RatingOf(undo->fXMPData) != RatingOf(document.GetXMPData());
        changed = true;
        batch.fMetadataChanged = true;
    }
    // Setting the approval a document already has is no change: it needs no write, no event and no
    // undo value.
    if (batch.fApproval >= 0 && batch.fApproval <= 2 && batch.fApproval != document.GetApproval()) {
        undo->fApproval = document.GetApproval();
        document.SetApproval(batch.fApproval);
        changed = approvalChanged = true;
    }
    // A failed write is logged and does not end the work: the document in memory has changed, so
    // it is still announced and its record still kept.
    if (changed && document.Write() != 0)
        DebugMessage("CCaptureFlow::ModifyImages - %s was not written whole", file.GetPath().c_str());
    document.Close();

    // Runs on the closed document, after the other changes were written under the old name.
    if (batch.fNames)
        RenameBatchDocument(batch, document, *undo, now);
    // RenameBatchDocument fills the old name on success alone, so a name in the record shows that
    // the file was renamed. That counts as a change by itself.
    if (!undo->fName.empty())
        changed = true;

    if (changed) {
        AnnounceChangedDocument(file, document, settingsChanged, ratingChanged, approvalChanged, batch.fMask != 0,
                                batch.fManualLens);
        // The list takes over the record, hence the release.
        if (batch.fUndo)
            batch.fUndo->Add(undo.release());
        batch.fResult = 0;
    }
}

// Builds a new setting from the document's current one, lays the chosen groups over it, names it,
// fits its crop, then adds it and makes it current. The settings already there are not edited, so
// an undo has just this one to take out.
void CCaptureFlow::AddBatchSetting(sBatch& batch, CRawImageFile& document, CRawImageUndoState& undo, uint32_t mask,
                                   const CDateTime& now)
{
    // A first value, the index an appended setting would get; what AddSetting answers replaces it
    // below.
    undo.fAddedSettingIndex = document.GetSettingCount();
    auto entry = std::make_unique<CHistoryEntry>(batch.fAction, "", "", new CImageCorrection, new CImageDescription);
    const CImageSetting* current = document.CurrentSetting();
    // The new setting starts as a copy of the document's current one.
    if (fImageData)
        fImageData->MakeImageSetting(entry.get(), current ? current->GetImageCorrection() : nullptr,
                                     current ? current->GetImageDescription() : nullptr);
    else if (current)
        entry->CopyAdjustments(*current, ~0u);
    CImageCorrection& correction = *entry->GetImageCorrection();
    CImageDescription& description = *entry->GetImageDescription();

    if (batch.fHorizon) {
        // The camera's tilt (360 when unknown) on the quarter turns the document has.
        batch.fName = current ? current->GetInfo() : std::string();
        const double rotation =
            current && current->GetImageDescription() ? current->GetImageDescription()->GetRotation() : 0;
        // With a rotation of 92 degrees and a tilt of 1.5 the result is 90 + 1.5 = 91.5. An
        // unknown tilt gives 360 + 90 = 450, which the remainder brings to 90: the quarter turn
        // stays and the fine angle goes.
        description.SetRotation(std::fmod(document.GetCameraHorizon() + 90.0 * QuarterTurns(rotation), 360.0));
    } else {
        entry->CopyAdjustments(batch.fSetting, mask);
    }

    // Lens values pass only between files that agree on having a manual lens. If just the document
    // has one, it gets its own values back; if just the current file has one, the document's are
    // set to -1.
    const bool manualLens = (batch.fMask & kLensGroup) && MarksManualLens(document.GetSourceInfo());
    if (manualLens != batch.fManualLens) {
        const CImageCorrection* own = current ? current->GetImageCorrection() : nullptr;
        correction.SetVLensType(manualLens && own ? own->GetVLensType() : -1);
        correction.SetLensAperture(manualLens && own ? own->GetLensAperture() : -1);
        correction.SetVLensDistance(manualLens && own ? own->GetVLensDistance() : -1.0);
    }

    // A setting applied whole keeps its name; a few tools of it name the setting after the
    // document's own, marked as changed once.
    if (CountToolGroups(mask, false) == 0) {
        entry->SetInfo(batch.fName);
    } else {
        const int32_t included = CountToolGroups(mask, true);
        if (included < 2 || CountToolGroups(mask, false) < 2) {
            // With at most one group included the name starts from the document's own setting;
            // with more it stays the batch's name. The search for a plus sign keeps "Portrait+"
            // from becoming "Portrait++", also when the name is carried on to the next document.
            if (included <= 1)
                batch.fName = current ? current->GetInfo() : std::string();
            if (batch.fName.find('+') == std::string::npos)
                batch.fName += "+";
            entry->SetInfo(batch.fName);
        }
    }

    // A crop that suits one image size may not suit another, so it is checked against this
    // document. After an odd number of quarter turns the sides change places: an image of 6000 x
    // 4000 is checked as 4000 x 6000. The fitted crop is used when the check fails; otherwise the
    // copied one stands.
    if ((mask & CImageSetting::kCopyOrientation) && !batch.fHorizon) {
        int32_t width = 0, height = 0;
        document.GetImageSize(width, height);
        tRelativeCrop crop = batch.fCrop;
        tRelativeCrop fitted = crop;
        if (!ValidateRelativeCrop(batch.fSidesSwap ? height : width, batch.fSidesSwap ? width : height, crop, &fitted,
                                  batch.fFineAngle))
            description.SetRelativeCrop(fitted);
    }

    entry->SetCreated(now);
    // Kept because the release below empties the owner. It is used only after the index shows that
    // the document holds the setting.
    CHistoryEntry* added = entry.get();
    const int32_t index = document.AddSetting(entry.release(), -1);
    if (index < 0) {
        // Nothing was added, so an undo has nothing to take out.
        undo.fAddedSettingIndex = -1;
        return;
    }
    undo.fAddedSettingIndex = index;
    document.SetCurrentSettingIndex(index);
    // Waits for the gain maps of the added correction, so this comes before the thumbnails are
    // drawn from that same correction.
    GenerateDustGainMaps(&document, added->GetImageCorrection());
    document.UpdateThumbnails(added->GetImageCorrection(), added->GetImageDescription(), fImageData);
    if (document.IsForeignImage() && fThumbnailHandler)
        fThumbnailHandler->FileDeleted(document.GetFileSpec());
}

void CCaptureFlow::RenameBatchDocument(sBatch& batch, CRawImageFile& document, CRawImageUndoState& undo,
                                       const CDateTime& now)
{
    // The name without its extension; its length is used below to cut the extension off the full
    // name. With "shot7.tif" and a new name "Paris", the rest ".tif" makes "Paris.tif".
    const std::string old = document.GetFileSpec().ActualName(false);
    const std::string newName = batch.fNames->MakeName(&document, &now);
    // An empty or unchanged name is not a failure: it is neither logged nor counted.
    if (newName.empty() || newName == old)
        return;
    // The new name keeps the file's extension.
    const std::string full = document.GetFileSpec().ActualName(true);
    std::string target = newName + full.substr(old.size());
    const int16_t code =
        fThumbnailHandler ? fThumbnailHandler->RenameFile(&document, target, !batch.fRenameFailed) : -1;
    if (code != 0) {
        DebugMessage("CCaptureFlow::ModifyImages - %s was not renamed to %s (%d)", full.c_str(), target.c_str(), code);
        batch.fRenameFailed = true;
        ++batch.fRenameFailures;
        return;
    }
    // Written after success alone. UndoDocument finds the file by this place, so it must be the
    // new one.
    undo.fName = old;
    undo.fFileSpec = document.GetFileSpec();
}

// Tells the thumbnails and listeners about one changed document and refreshes what is shown of it.
// The old place is compared with the current and previewed file, while the events carry the place
// the document has now.
void CCaptureFlow::AnnounceChangedDocument(const CFileSpec& old, CRawImageFile& document, bool settings, bool rating,
                                           bool approval, bool refreshCurrent, bool manualLens)
{
    const CFileSpec file = document.GetFileSpec();
    if (settings && fThumbnailHandler)
        fThumbnailHandler->UpdateThumbnail(file, false, true);
    // Sent on every call, also when just the rating, approval or name changed.
    NotifyDocumentEvent(CRawImageFileController::kEventAdjustmentsChanged, file);
    if (rating)
        NotifyDocumentEvent(CRawImageFileController::kEventXMPChanged, file);
    if (approval)
        NotifyDocumentEvent(CRawImageFileController::kEventApprovalChanged, file);
    if (refreshCurrent && HasCurrentFile() && old == fCurrentFileSpec) {
        if (manualLens)
            NotifyDocumentEvent(CRawImageFileController::kEventCurrentSettingChanged, file);
        // Stored first, because the id handed to the browser below is made from it.
        fCurrentSettingIndex = int16_t(document.GetCurrentSettingIndex());
        RefreshDefaultSetting();
        RefreshBrowser(CSetupHandler::AddedSettingId(fCurrentSettingIndex), true);
    } else if (!fPreviewFileSpec.GetPath().empty() && old == fPreviewFileSpec) {
        // Cleared before the file is previewed again, so that PreviewFile starts with no file
        // previewed.
        fPreviewFileSpec.SetPath(std::string());
        PreviewFile(file, false);
    }
}

// Splits a rotation into the nearest quarter turns and the angle left over: 92.5 gives 1 and 2.5,
// and -47 gives -1 and 43. Turns and angle add up to the rotation within one turn.
int32_t CCaptureFlow::SplitBatchRotation(double rotation, double& fineAngle)
{
    const int32_t turns = QuarterTurns(rotation);
    // Left over from the rotation within one turn: a stored 400 degrees leaves 40, not 400.
    fineAngle = std::fmod(rotation, 360.0) - 90.0 * turns;
    return turns;
}

// ---- Undo and redo ----

bool CCaptureFlow::IsLongUndo(const CRawImageUndoList& list, bool settings, bool metadata)
{
    // Single precision, as the weights have always been summed.
    float x = metadata ? float(list.GetCount()) / kLongUndoRecords : 0.0f;
    const CRawImageUndoState* first = list.GetAt(0);
    // The first record speaks for the list: without an added index its setting is held in the
    // record, so the next run puts settings back instead of taking them out.
    const bool undone = first && first->fAddedSettingIndex < 0;
    // Ends as soon as the weight reaches 1, which spares reading the settings of the rest of a
    // long list.
    for (int32_t i = 0; i < list.GetCount() && x < 1.0f && settings; ++i) {
        const CRawImageUndoState* state = list.GetAt(i);
        const CImageSetting* setting = nullptr;
        if (undone) {
            setting = state->fHeldSetting;
        } else if (CRawImageFile* document =
                       fThumbnailHandler ? fThumbnailHandler->FindFile(state->fFileSpec, true) : nullptr;
                   TakesPart(document)) {
            // The setting that becomes current again. Its stored index dates from before the
            // batch, so it moves up by one if the added setting sits at or below it: former 2 with
            // one added at 1 is now 3, with one added at 3 it is still 2.
            const int32_t index = state->fSettingIndex + (state->fAddedSettingIndex <= state->fSettingIndex ? 1 : 0);
            setting = document->GetSetting(index);
        }
        const CImageCorrection* correction = setting ? setting->GetImageCorrection() : nullptr;
        const size_t points = correction ? correction->GetDustPoints().size() : 0;
        // A setting without dust points weighs 2 / 15, about 0.13, so eight records are long and
        // seven are not; 13 points in one setting reach 1 alone.
        x += float(points + 2) / 15.0f;
    }
    return x >= 1.0f;
}

// Serves as undo and as redo: each run swaps the records with the files, so calling it again with
// the same list reverses it.
void CCaptureFlow::UndoModification(CRawImageUndoList& list, std::vector<CFileSpec>* failed)
{
    sBatch batch;
    batch.fFailed = failed;
    batch.fCount = list.GetCount();
    if (const CRawImageUndoState* first = list.GetAt(0)) {
        // A setting is part of the change if it is in the file (added index) or out of it and in
        // the record (held index).
        const bool settings = first->fAddedSettingIndex >= 0 || first->fHeldSettingIndex >= 0;
        const bool metadata = first->fXMPData || !first->fName.empty();
        batch.fShowProgress = IsLongUndo(list, settings, metadata);
    }
    if (batch.fShowProgress)
        StartBatchProgress(gMessageFactory ? gMessageFactory->GetString("Progress", 2).c_str() : "");
    batch.fManualLens = HasCurrentFile() && fCurrentSource && MarksManualLens(fCurrentSource.get());
    for (int32_t i = 0; i < list.GetCount(); ++i)
        if (CRawImageUndoState* state = list.GetAt(i))
            UndoDocument(*state, batch);
    if (batch.fMetadataChanged)
        NotifyDocumentEvent(CRawImageFileController::kEventFurtherChange, CFileSpec());
    if (batch.fShowProgress)
        StopBatchProgress();
}

// Swaps each part of the record with the document's state. Until the document is open the record
// is not touched, so a file that cannot be opened now can be tried again with the same list.
void CCaptureFlow::UndoDocument(CRawImageUndoState& state, sBatch& batch)
{
    CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(state.fFileSpec, true) : nullptr;
    if (!TakesPart(document))
        return;
    CMutexProtector lock(fTaskManager ? fTaskManager->GetMutex(CTaskManager::kMutexSharedDocuments) : nullptr);
    const CFileSpec file = document->GetFileSpec();
    if (!gStreamFactory || !gStreamFactory->Exists(file) || document->Open(false) != 0) {
        document->Close();
        DebugMessage("CCaptureFlow::UndoModification - %s cannot be opened", file.GetPath().c_str());
        if (batch.fFailed)
            batch.fFailed->push_back(state.fFileSpec);
        return;
    }
    if (batch.fShowProgress)
        StepBatchProgress(*document, batch.fOpened, batch.fCount);
    ++batch.fOpened;
    document->Reload();

    bool changed = false;
    bool settingsChanged = false;
    bool ratingChanged = false;
    bool approvalChanged = false;
    if (state.fAddedSettingIndex >= 0 || state.fHeldSettingIndex >= 0) {
        document->GetSettingCount();   // the stored list is read before it changes
        // Read before a setting is taken out or put in, since that can shift the indexes. It
        // becomes the index the opposite run returns to.
        const int32_t present = document->GetCurrentSettingIndex();
        if (state.fAddedSettingIndex >= 0) {
            delete state.fHeldSetting;
            state.fHeldSetting = document->DetachSetting(state.fAddedSettingIndex);
            state.fHeldSettingIndex = state.fAddedSettingIndex;
            state.fAddedSettingIndex = -1;
        } else {
            // AddSetting takes the setting whatever it answers; a setting it refused is gone, and
            // the record holds no index of it.
            state.fAddedSettingIndex = document->AddSetting(state.fHeldSetting, state.fHeldSettingIndex);
            state.fHeldSetting = nullptr;
            state.fHeldSettingIndex = -1;
        }
        // With settings 0 to 2, number 2 current and number 3 added by the batch, an undo takes
        // out 3, makes 2 current and records 3. The redo puts 3 back at its place, makes it
        // current and records 2.
        document->SetCurrentSettingIndex(state.fSettingIndex);
        state.fSettingIndex = present;
        if (CImageSetting* current = document->CurrentSetting())
            document->UpdateThumbnails(current->GetImageCorrection(), current->GetImageDescription(), fImageData);
        if (document->IsForeignImage() && fThumbnailHandler)
            fThumbnailHandler->FileDeleted(file);
        changed = settingsChanged = true;
    }
    if (state.fXMPData) {
        CXMPData* previous = document->ExchangeXMPData(state.fXMPData);
        // The record must not become null here, or the next run would skip the metadata.
        state.fXMPData = previous ? previous : new CXMPData;
        // The IPTC datasets mirror the XMP data the file holds now.
        document->SyncIPTCFromXMP();
        ratingChanged = RatingOf(state.fXMPData) != RatingOf(document->GetXMPData());
        changed = true;
        batch.fMetadataChanged = true;
    }
    if (state.fApproval >= 0 && state.fApproval != document->GetApproval()) {
        const int32_t present = document->GetApproval();
        document->SetApproval(state.fApproval);
        state.fApproval = present;
        changed = approvalChanged = true;
    }
    if (changed && document->Write() != 0)
        DebugMessage("CCaptureFlow::UndoModification - %s was not written whole", file.GetPath().c_str());
    document->Close();

    bool renamed = false;
    if (!state.fName.empty()) {
        std::string target = state.fName;
        state.fName = document->GetFileSpec().ActualName(true);
        renamed = true;
        if (!fThumbnailHandler || fThumbnailHandler->RenameFile(document, target, !batch.fRenameFailed) != 0) {
            DebugMessage("CCaptureFlow::UndoModification - %s was not renamed to %s", file.GetPath().c_str(),
                         target.c_str());
            batch.fRenameFailed = true;
            ++batch.fRenameFailures;
        }
        // Read after the attempt, so the record points to where the file is whether or not the
        // rename worked.
        state.fFileSpec = document->GetFileSpec();
    }
    // The current file is refreshed only if a setting was exchanged; metadata, approval or a name
    // alone leave its adjustments as they are.
    if (changed || renamed)
        AnnounceChangedDocument(file, *document, settingsChanged, ratingChanged, approvalChanged, settingsChanged,
                                batch.fManualLens);
}

// ---- Progress and events ----

void CCaptureFlow::StartBatchProgress(const char* text)
{
    if (fThumbnailHandler)
        fThumbnailHandler->StartViewProgress();
    if (fProgress)
        fProgress->Start(kProgressRange, text, false, false);
}

void CCaptureFlow::StepBatchProgress(CRawImageFile& document, int32_t index, int32_t count)
{
    if (!fProgress || count <= 0)
        return;
    fProgress->SetText(document.GetShortName().c_str());
    // Each document gets an equal slice of the bar: the third of ten has index 2 and fills 0.2 to
    // 0.3. The check above keeps a count of 0 from being divided by.
    fProgress->SetSubRange(double(index) / count, double(index + 1) / count);
    fProgress->SetFraction(0);
}

void CCaptureFlow::StopBatchProgress()
{
    if (fProgress)
        fProgress->Stop();
    if (fThumbnailHandler)
        fThumbnailHandler->StopViewProgress();
}

// Without a notifier the event is dropped, so callers need no check of their own.
void CCaptureFlow::NotifyDocumentEvent(int32_t event, const CFileSpec& file)
{
    if (fDocumentNotifier)
        fDocumentNotifier->NotifyListeners(event, file, nullptr, this);
}

// ---- Small operations on the current file ----

void CCaptureFlow::UpdateThumbnail(const CFileSpec& file)
{
    if (fThumbnailHandler)
        fThumbnailHandler->UpdateThumbnail(file, false, true);
}

void CCaptureFlow::StoreAdjustmentsAsHistory()
{
    if (!fImageData)
        return;
    CHistoryEntry entry(3, "", "", new CImageCorrection, new CImageDescription);
    fImageData->MakeImageSetting(&entry, nullptr, nullptr);
    entry.SetInfo(fImageData->GetDisplayName(true));
    AddSettingToFile(fCurrentFileSpec, &entry, true, nullptr);
}

// ---- Approval ----

void CCaptureFlow::CollectByApproval(int32_t level)
{
    if (!fThumbnailHandler || !fSecondBrowser)
        return;
    const std::vector<CRawImageFile*> found = fThumbnailHandler->ListByApproval(level, false);
    int32_t count = fSecondBrowser->GetFileCount(false);
    for (CRawImageFile* document : found) {
        const CFileSpec file = document->GetFileSpec();
        // Also catches a file listed twice, since the first one has been inserted by then.
        if (fSecondBrowser->FindIndex(file, true) != -1)
            continue;
        // A foreign image is opened as one: a raw document of it would hold nothing.
        CRawImageFile* copy = document->IsForeignImage() ? fSecondBrowser->CreateForeignImageFile(file, 0)
                                                         : new CRawImageFile(file, false, kRawDocumentFile);
        if (!copy)
            continue;
        // Each file goes one past the count so far: with four files present the first goes to 5
        // and the next to 6, which keeps the order of the found list.
        fSecondBrowser->InsertFile(copy, count + 1);
        ++count;
    }
}

void CCaptureFlow::SetCurrentApproval(int16_t level)
{
    SetFileApproval(fCurrentSource.get(), fCurrentFileSpec, level);
}

void CCaptureFlow::SetPreviewApproval(int16_t level)
{
    SetFileApproval(fPreviewSource.get(), fPreviewFileSpec, level);
}

// Sets the approval in the flow's own copy of the source info and in the document, so that both
// agree. Without source info there is no such file, and nothing is set or announced.
void CCaptureFlow::SetFileApproval(CSourceInfo* source, const CFileSpec& file, int16_t level)
{
    if (!source)
        return;
    source->fApproval = level;
    CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(file, true) : nullptr;
    if (!document && fSecondBrowser)
        document = fSecondBrowser->FindFile(file, true);
    std::unique_ptr<CRawImageFile> temporary;
    if (!document) {
        // Neither browser holds the file, so a document is made for this one change and freed on
        // return.
        temporary = std::make_unique<CRawImageFile>(file, false, kRawDocumentFile);
        document = temporary.get();
    }
    {
        // The block frees the mutex before the event goes out, so the listeners do not run under
        // it.
        CMutexProtector lock(fTaskManager ? fTaskManager->GetMutex(CTaskManager::kMutexSharedDocuments) : nullptr);
        document->SetApproval(level);
    }
    NotifyDocumentEvent(CRawImageFileController::kEventApprovalChanged, file);
}
