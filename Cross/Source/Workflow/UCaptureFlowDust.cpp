// The capture flow's dust gain maps and its image caches.
//
// A dust point without a gain map goes through up to three stages, each ending on the main
// thread: the raw read of its file (RawBufferArrived), the crop of the developed tile around it
// (TileArrived) and the "Process gainmap" job (GainMapArrived). The first two intakes ask for the
// file's gain maps again, which moves every waiting point one stage on; the third stores the map
// with every copy of the point the flow holds. Imports make their gain maps at once, on their own
// thread (BuildDustGainMaps).
#include "UCaptureFlow.h"

#include "UCameraImage.h"
#include "UClarify.h"
#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UDust2.h"
#include "UFileReference.h"
#include "UGeometry.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageSetting.h"
#include "UProcessedTileController.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "UResultCodes.h"
#include "USensorTables.h"
#include "USystemHelpers.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UThumbnailHandler.h"

#include <algorithm>
#include <memory>

namespace {

// Only the log lines of CollectMemory divide by this. The gauge and `needed` stay in bytes, so
// 524288000 is logged as 500.0 MB.
constexpr double kBytesPerMB = 1048576.0;

// A map counts only when the pointer is set and the count is above zero, so a point holding an
// empty map is still treated as waiting for one.
bool HasGainMap(const CDustPoint& point)
{
    uint32_t count = 0;
    return point.GetGainMap(count) != nullptr && count > 0;
}

// The point's centre turned from the image's frame into the raw frame of the capture.
CTemplatePoint<double> TurnIntoRawFrame(const CDustPoint& point, const CRawCaptureInfo& capture)
{
    // Only the difference between the capture's rotation and that of its sensor type is turned.
    // With both at 90 the point stays where it is; with 180 against 90 it turns by 90 inside a
    // frame of the image's width and height.
    const int32_t angle = int32_t(capture.GetRotation()) - SensorRotationForType(capture.GetCCDType());
    CTemplatePoint<double> centre(point.X, point.Y);
    centre.RotateInFrame(angle, double(capture.GetImageWidth()), double(capture.GetImageHeight()));
    return centre;
}

// What a gain-map tile is developed without: clarity, highlight recovery, shadow fill and the
// geometric lens correction, none of which takes part in the spot's gain.
void StripForGainMap(sProcessParams& record)
{
    // The record must own its clarify map, as it is deleted here, so callers pass a copy of their
    // parameters and not the shared ones. The pointer is cleared at once so that nothing handling
    // the record later touches the deleted map.
    delete record.fClarifyMap;
    record.fClarifyMap = nullptr;
    record.fHighlightRecovery = 0;
    record.fShadowFill = 0;
    record.fClarity = 0;
    record.fLensCorrection &= ~2;
    record.fPurpose = sProcessParams::kPurposeGainMapTile;
}

// The points before `index` whose regions meet the point's, in list order: the tile of the
// point is developed with them removed.
void SetEarlierOverlaps(sProcessParams& record, const std::vector<CDustPoint>& points, size_t index)
{
    // The record was copied from full parameters and may carry a dust list of its own. Clearing it
    // leaves only the earlier overlapping points, so the point itself is not removed from the tile
    // its gain is measured on. For index 0 the list stays empty.
    record.fDustPoints.clear();
    for (size_t j = 0; j < index; ++j)
        if (points[j].Overlaps(points[index]))
            record.fDustPoints.push_back(points[j]);
}

// Exact comparison is intended: an untouched copy of a point matches bit for bit, while any edit
// of position, radius or amount makes it a different point. The gain map and the pending flag are
// left out, since they differ between copies of the same point.
bool SamePoint(const CDustPoint& a, const CDustPoint& b)
{
    return a.X == b.X && a.Y == b.Y && a.Radius == b.Radius && a.Amount == b.Amount;
}

// The static entry point that SetDocumentNotifier registers, with the flow itself as `userData`.
void DocumentEventListener(int32_t event, const CFileSpec& file, void* data, void*, void* userData)
{
    if (!userData)
        return;
    // `data` is read as a file spec for a rename only, because other events may pass something
    // else there. A rename without data goes on as an empty spec, which OnDocumentEvent ignores.
    const CFileSpec* renamed =
        event == CRawImageFileController::kEventRenamed ? static_cast<CFileSpec*>(data) : nullptr;
    static_cast<CCaptureFlow*>(userData)->OnDocumentEvent(event, file, renamed ? *renamed : CFileSpec());
}

}   // namespace

// ---- The intakes ----

void CCaptureFlow::RawBufferArrived(const CFileSpec& file, uint16_t** samples, int32_t width, int32_t height,
                                    int32_t samplesPerPixel, int32_t result, bool takeOver)
{
    // One file can be current, previewed and the tile document at the same time, so the three are
    // tested separately and each match gets its own pass below. A buffer for a file in none of
    // these places is dropped.
    const bool current = file == fCurrentFileSpec;
    const bool previewed = file == fPreviewFileSpec;
    const bool tileFile = fTileDocument && file == fTileDocument->GetFileSpec();
    if (file.GetPath().empty() || (!current && !previewed && !tileFile))
        return;
    // Success without samples is turned into a failure, so the cache is left alone and the preview
    // hears an error instead of waiting for data.
    if (result >= 0 && (!samples || !*samples))
        result = kErrFailed;
    // A file the cache holds already keeps its item; the new buffer stays the caller's.
    if (result >= 0 && fRawCache && !fRawCache->Contains(file.GetFullPath()))
        result = fRawCache->AddItem(file.GetFullPath(), uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0)),
                                    samples, 0, int16_t(samplesPerPixel), takeOver);
    // Called before the failure check so that the preview learns of failed reads too. `result` may
    // by now be the cache's own error from AddItem, which also ends the gain map work for this
    // buffer.
    PreviewRawAvailable(file, result);
    if (result < 0)
        return;
    if (current)
        UpdateDustGainMaps(0);
    if (previewed)
        UpdateDustGainMaps(1);
    if (tileFile && fTileDustPoints) {
        const CSourceInfo* source = fTileDocument->GetSourceInfo();
        const sProcessParams params(fTileParams);
        RequestDustGainMaps(file, *fTileDustPoints, params, source ? source->GetCaptureInfo() : nullptr);
    }
}

// Stores a developed tile, then wakes whoever waits for it. The record's purpose decides who that
// is: the dust points for a gain map tile, the preview for a preview tile.
void CCaptureFlow::TileArrived(const CFileSpec& file, const CXRect& rect, const uint16_t* pixels, int32_t result,
                               const sProcessParams& record, const CImageCorrection* correction)
{
    // With no controller there is nowhere to keep the tile, so even a good result becomes -1 and
    // the steps below treat it as not stored.
    const int32_t stored = fTileController ? fTileController->PutTile(file, rect, pixels, result, record, correction)
                                           : (result < 0 ? result : -1);
    // The new pass finds the tile in the cache and starts the job on it. It runs only after a
    // successful store, because a pass that misses the tile would just request it again.
    if (stored >= 0 && record.fPurpose == sProcessParams::kPurposeGainMapTile) {
        if (file == fCurrentFileSpec)
            UpdateDustGainMaps(0);
        if (file == fPreviewFileSpec)
            UpdateDustGainMaps(1);
        if (fTileDocument && fTileDustPoints && file == fTileDocument->GetFileSpec()) {
            const CSourceInfo* source = fTileDocument->GetSourceInfo();
            const sProcessParams params(fTileParams);
            RequestDustGainMaps(file, *fTileDustPoints, params, source ? source->GetCaptureInfo() : nullptr);
        }
    }
    // Failures are passed on as well, through the negative value of `stored`.
    if (record.fPurpose == sProcessParams::kPurposePreviewTile)
        PreviewTileAvailable(file, rect, stored);
}

// Offers the finished map to each list the flow holds for this file. `index` is the point's place
// in the list the job was started from; in the other lists it may name a different point, which
// StoreGainMap detects and leaves alone.
void CCaptureFlow::GainMapArrived(const CFileSpec& file, const CDustPoint& point, int32_t index)
{
    if (file.GetPath().empty())
        return;
    CImageCorrection* current = SlotCorrection(false);
    if (file == fCurrentFileSpec && current)
        StoreGainMap(current->GetDustPoints(), point, index);
    if (std::vector<CDustPoint>* previewed = GetPreviewDustPoints(); previewed && file == fPreviewFileSpec)
        StoreGainMap(*previewed, point, index);
    if (fTileDocument && fTileDustPoints && file == fTileDocument->GetFileSpec())
        StoreGainMap(*fTileDustPoints, point, index);
}

void CCaptureFlow::StoreGainMap(std::vector<CDustPoint>& points, const CDustPoint& point, int32_t index)
{
    // The list may have become shorter while the job ran. The sign is tested first, since a
    // negative index cast to size_t would turn into a huge number.
    if (index < 0 || size_t(index) >= points.size())
        return;
    CDustPoint& listed = points[size_t(index)];
    // A point moved, resized or replaced while its job ran is not the point the map was made for.
    if (!SamePoint(listed, point) || HasGainMap(listed))
        return;
    if (HasGainMap(point)) {
        uint32_t count = 0;
        const float* map = point.GetGainMap(count);
        listed.SetGainMap(map, count);
    }
    // The list is recognised by its address, not its content, so the right preview is told even
    // when two lists hold equal points. A list that is neither the current nor the previewed one
    // gets its map without a message. The message is also sent when the job brought no map.
    CImageCorrection* current = SlotCorrection(false);
    if (current && &points == &current->GetDustPoints())
        PreviewDustGainMapAvailable(fCurrentFileSpec, index);
    else if (&points == GetPreviewDustPoints())
        PreviewDustGainMapAvailable(fPreviewFileSpec, index);
}

// ---- Gain maps on the servers ----

int32_t CCaptureFlow::RequestDustGainMaps(const CFileSpec& file, std::vector<CDustPoint>& points,
                                          const sProcessParams& params, const CRawCaptureInfo* capture)
{
    // Without capture info the points cannot be turned into the raw frame, and without a
    // controller there are no tiles to work from.
    if (!capture || points.empty() || !fTileController)
        return 0;
    const double width = capture->GetImageWidth();
    const double height = capture->GetImageHeight();
    for (size_t i = 0; i < points.size(); ++i) {
        CDustPoint& point = points[i];
        // A pending point already has a job running, and these passes come again with every raw
        // buffer and tile, so without this test the same job would be queued repeatedly.
        if (HasGainMap(point) || point.fGainMapPending)
            continue;
        const CTemplatePoint<double> centre = TurnIntoRawFrame(point, *capture);
        // Points with their centre outside the frame are skipped; the edges count as inside. At a
        // width of 6000, a centre at 6000 is kept and one at 6000.5 is not.
        if (centre.fX < 0 || centre.fX > width || centre.fY < 0 || centre.fY > height)
            continue;
        sProcessParams record(params);
        StripForGainMap(record);
        record.fFlags = CProcessedTileController::kDustTileFlag;
        SetEarlierOverlaps(record, points, i);
        // Only this copy is turned, to find the tile's rectangle. The listed point keeps its
        // image-frame position, and the job below gets that one too, since StoreGainMap compares
        // positions when the map comes back.
        CDustPoint turned(point);
        turned.SetPosition(centre.fX, centre.fY);
        record.fRect = turned.GetBoundingRect();

        uint32_t tileWidth = 0, tileHeight = 0;
        // Passing null for the pixels asks for the size alone. There are three outcomes: no entry,
        // so the raw data or the tile is requested; an entry of size zero, which is still being
        // developed; or a finished tile. The record goes along so that a tile is matched with its
        // parameters as well as its rectangle.
        if (!fTileController->GetTile(file, record.fRect, &tileWidth, &tileHeight, nullptr, &record, nullptr)) {
            // Without the raw data the read's end comes back through RawBufferArrived.
            if (RequestRawLoad(file))
                fTileController->RequestTile(file, record, nullptr);
            continue;
        }
        if (tileWidth == 0 || tileHeight == 0)
            continue;   // its crop job is on its way
        // Three values per pixel: a 40 by 30 tile needs 3600. The cast makes the product size_t
        // from the first factor on, so it is not limited to 32 bits.
        std::vector<uint16_t> pixels(size_t(tileWidth) * tileHeight * 3);
        uint32_t copiedWidth = 0, copiedHeight = 0;
        // The tile may have been evicted since the first look.
        if (!fTileController->GetTile(file, record.fRect, &copiedWidth, &copiedHeight, pixels.data(), &record,
                                      nullptr) ||
            copiedWidth != tileWidth || copiedHeight != tileHeight)
            continue;
        // The context takes over the pixels and carries the point and its index, which is what
        // GainMapArrived needs to find the place for the map. Without a task manager nobody takes
        // the context, so it is deleted here and the point stays unmarked.
        auto* context = new CTaskContextProcessBuffer(file, std::move(pixels), point, int32_t(i));
        // A point whose job found no server stays eligible for the next pass.
        if (fTaskManager ? fTaskManager->AddJob(context, "Process gainmap", false) != 0 : (delete context, false))
            point.fGainMapPending = true;
    }
    return 0;
}

// ---- Gain maps of an import ----

bool CCaptureFlow::PrepareGainMapParams(sProcessParams& record, const std::vector<CDustPoint>& points, size_t index,
                                        const CRawCaptureInfo* capture)
{
    // A bad index leaves the record untouched.
    if (index >= points.size())
        return false;
    StripForGainMap(record);
    SetEarlierOverlaps(record, points, index);
    CDustPoint point(points[index]);
    // Without capture info the rectangle is taken from the point's own position, unturned.
    if (capture) {
        const CTemplatePoint<double> centre = TurnIntoRawFrame(point, *capture);
        point.SetPosition(centre.fX, centre.fY);
    }
    record.fRect = point.GetBoundingRect();
    return true;
}

// Works on the correction passed in, not on the flow's current or previewed one, and goes through
// all stages in one call: develop the tile, compute the map, set it on the point. A point that
// fails at any step is skipped without stopping the others and keeps no new map.
void CCaptureFlow::BuildDustGainMaps(CRawImageFile* document, CImageCorrection* correction)
{
    if (!document || !correction || correction->GetDustPoints().empty())
        return;
    std::vector<CDustPoint>& points = correction->GetDustPoints();
    const CSourceInfo* source = document->GetSourceInfo();
    const CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    // Filled once for the whole list; each point then works on its own copy, because preparing the
    // record strips settings and replaces its dust points.
    sProcessParams filled;
    UpdateProcessParams(filled, source, correction, document->GetFileSpec(), nullptr);
    // The development keeps the points with dust removal on, of this capture's back and on its
    // frame, in list order: a point it drops gets no map, since no development would use it.
    std::vector<bool> kept(points.size(), false);
    // Both lists are in the same order, so one walk is enough. With points A, B, C and a filled
    // list of A, C, A matches and `k` moves on to C; B differs from C and is not kept; C then
    // matches. `k` moves only on a match, so a dropped point does not put the rest out of step.
    for (size_t i = 0, k = 0; i < points.size() && k < filled.fDustPoints.size(); ++i)
        if (SamePoint(points[i], filled.fDustPoints[k])) {
            kept[i] = true;
            ++k;
        }
    // A flow without a camera has no camera image of its own: the import develops through one
    // of this call's.
    std::unique_ptr<CCameraImage> ownImage;
    CCameraImage* image = fCameraImage;
    if (!image) {
        ownImage = std::make_unique<CCameraImage>();
        ownImage->SetTaskManager(fTaskManager);
        image = ownImage.get();
    }
    for (size_t i = 0; i < points.size(); ++i) {
        if (!kept[i])
            continue;
        sProcessParams record(filled);
        PrepareGainMapParams(record, points, i, capture);
        const int32_t width = record.fRect.GetWidth();
        const int32_t height = record.fRect.GetHeight();
        if (width <= 0 || height <= 0)
            continue;
        // The buffer must hold the whole rectangle at three values per pixel, as the crop is
        // written straight into it.
        std::vector<uint16_t> tile(size_t(width) * size_t(height) * 3);
        if (!image->GetFullCrop(this, tile.data(), document, record)) {
            DebugMessage("CCaptureFlow::BuildDustGainMaps - the tile of dust point %zu of %s was not developed", i,
                         document->GetPath().c_str());
            continue;
        }
        // The computation takes tiles and points as parallel lists, so a single tile goes with a
        // list of one. It works on a copy, and the listed point is changed only after success.
        std::vector<CDustPoint> one(1, points[i]);
        if (ComputeDustGainMaps({tile.data()}, one) != 0)
            continue;
        uint32_t count = 0;
        const float* map = one[0].GetGainMap(count);
        points[i].SetGainMap(map, count);
    }
}

// ---- The caches ----

bool CCaptureFlow::GetTile(const CFileSpec& file, const CXRect& rect, uint32_t* width, uint32_t* height,
                           uint16_t* pixels, const sProcessParams& record)
{
    // A missing controller reads as a missing tile, so callers need no test of their own.
    return fTileController && fTileController->GetTile(file, rect, width, height, pixels, &record, nullptr);
}

int32_t CCaptureFlow::RequestTile(const CFileSpec& file, const sProcessParams& record)
{
    return fTileController ? fTileController->RequestTile(file, record, nullptr) : 0;
}

bool CCaptureFlow::DropTilesOf(const CFileSpec& file)
{
    return fTileController && fTileController->RemoveFileTiles(file);
}

// Keeps a preview under the file's full path, the same key that the rename, removal and memory
// steps below use. Empty sizes and null pixels are ignored.
void CCaptureFlow::StorePreview(const CFileSpec& file, int32_t width, int32_t height, const uint16_t* pixels,
                                int32_t tag)
{
    if (!fPreviewCache || !pixels || width <= 0 || height <= 0)
        return;
    uint16_t* source = const_cast<uint16_t*>(pixels);   // copied, never written
    fPreviewCache->AddItem(file.GetFullPath(), uint32_t(width), uint32_t(height), &source, tag, 0, false);
}

bool CCaptureFlow::CopyRaw(const CFileSpec& file, uint32_t* width, uint32_t* height, uint16_t* pixels)
{
    // The cache reports success as 0, which is turned into true here; a missing cache counts as a
    // missing item.
    return fRawCache && fRawCache->GetItem(file.GetFullPath(), width, height, pixels, nullptr) == 0;
}

// Gives direct access to the cached buffer instead of a copy. A caller that gets a buffer pairs
// this with ReleaseRaw, passing the file's full path, since that is the key it was retained under.
uint16_t* CCaptureFlow::RetainRaw(const CFileSpec& file, uint32_t* width, uint32_t* height)
{
    return fRawCache ? fRawCache->RetainItem(file.GetFullPath(), width, height) : nullptr;
}

void CCaptureFlow::ReleaseRaw(const std::string& fullPath)
{
    if (fRawCache)
        fRawCache->ReleaseItem(fullPath);
}

// Copies part of a cached raw image. Nothing is copied unless the whole rectangle lies inside the
// image.
bool CCaptureFlow::CopyRawRows(const CFileSpec& file, const CXRect& rect, uint16_t* pixels)
{
    if (!fRawCache || !pixels || rect.fLeft < 0 || rect.fTop < 0 || rect.GetWidth() <= 0 || rect.GetHeight() <= 0)
        return false;
    const std::string path = file.GetFullPath();
    uint32_t width = 0, height = 0;
    // The first call, without pixels, fetches only the size. Right and bottom are exclusive, so a
    // width of 6000 accepts fRight 6000 and refuses 6001. Comparing as 64-bit values avoids mixing
    // signed and unsigned numbers.
    if (fRawCache->GetItem(path, &width, &height, nullptr, nullptr) != 0 || int64_t(rect.fRight) > int64_t(width) ||
        int64_t(rect.fBottom) > int64_t(height))
        return false;
    return fRawCache->GetItemRect(path, rect.fLeft, rect.fTop, rect.fRight, rect.fBottom, pixels) == 0;
}

// Frees caches step by step until `needed` bytes are available. Available memory is measured again
// before each step, so the later steps run only if the earlier ones did not free enough. The
// result tells whether enough is free in the end.
bool CCaptureFlow::CollectMemory(bool keepTiles, double needed)
{
    // The flow's own gauge, when one is set, replaces the system's figure.
    auto available = [this] { return fMemoryGauge ? fMemoryGauge() : GetAvailableMemory(); };
    const double before = available();
    if (before >= needed)
        return before > needed;
    DebugLog("CCaptureFlow::CollectMemory (%11.1f MB)", needed / kBytesPerMB);
    const std::string current = fCurrentFileSpec.GetPath().empty() ? std::string() : fCurrentFileSpec.GetFullPath();
    const std::string previewed = fPreviewFileSpec.GetPath().empty() ? std::string() : fPreviewFileSpec.GetFullPath();
    // The raw and preview caches go first, and the items of the current and the previewed file are
    // spared in both.
    if (fRawCache && available() < needed)
        fRawCache->KeepOnly(current, previewed);
    if (fPreviewCache && available() < needed)
        fPreviewCache->KeepOnly(current, previewed);
    if (fDocumentNotifier && available() < needed)
        fDocumentNotifier->GetPreviewCache().RemoveAll();
    if (fTileController && available() < needed)
        fTileController->KeepFileTiles(current, previewed);
    // The last resort also drops the tiles of the files in use, which then have to be developed
    // again. `keepTiles` lets a caller rule this out.
    if (fTileController && !keepTiles && available() < needed)
        fTileController->RemoveAllTiles();
    const double after = available();
    DebugLog("CCaptureFlow::SaveFromKv memory freed. Before: %11.1f MB, After: %11.1f MB", before / kBytesPerMB,
             after / kBytesPerMB);
    return after > needed;
}

// ---- Documents ----

void CCaptureFlow::SetDocumentNotifier(CRawImageFileController* notifier)
{
    // The old notifier is left before the new one is joined, as it holds a raw pointer to this
    // flow. Setting the same one again therefore does not register twice, and setting null just
    // unsubscribes.
    if (fDocumentNotifier)
        fDocumentNotifier->RemoveListener(this);
    fDocumentNotifier = notifier;
    if (fDocumentNotifier)
        fDocumentNotifier->AddListener(DocumentEventListener, this);
}

// Brings the flow's file specs, source records and caches in line with what happened to a
// document.
void CCaptureFlow::OnDocumentEvent(int32_t event, const CFileSpec& file, const CFileSpec& newFile)
{
    if (file.GetPath().empty())
        return;
    // Taken before the switch, because the rename case overwrites the very specs they are compared
    // with.
    const bool current = file == fCurrentFileSpec;
    const bool previewed = file == fPreviewFileSpec;
    switch (event) {
    case CRawImageFileController::kEventAdjustmentsChanged:
    case CRawImageFileController::kEventApprovalChanged: {
        // The source record of the current and the previewed file follow the document's.
        for (const bool slot : {false, true}) {
            if (!(slot ? previewed : current))
                continue;
            // A document the thumbnail handler has open is preferred; otherwise one is opened just
            // for this pass. It is gone at the end of the pass, which is why the slot gets its own
            // copy of the source record and not the document's pointer.
            std::unique_ptr<CRawImageFile> temporary;
            CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(file, true) : nullptr;
            if (!document) {
                temporary = std::make_unique<CRawImageFile>(file, false, 0);
                document = temporary.get();
            }
            const CSourceInfo* source = document->GetSourceInfo();
            // Foreign documents and those without raw data leave the slot's earlier record in
            // place.
            if (document->GetKind() == kRawDocumentForeign || !document->ContainsRawData() || !source)
                continue;
            (slot ? fPreviewSource : fCurrentSource) = std::make_unique<CSourceInfo>(*source);
        }
        break;
    }
    case CRawImageFileController::kEventRenamed: {
        if (newFile.GetPath().empty())
            break;
        if (current)
            fCurrentFileSpec = newFile;
        if (previewed)
            fPreviewFileSpec = newFile;
        const std::string from = file.GetFullPath();
        const std::string to = newFile.GetFullPath();
        if (fPreviewCache)
            fPreviewCache->RenameItem(from, to);
        if (fRawCache)
            fRawCache->RenameItem(from, to);
        // Previews and raw data move to the new name, but tiles are dropped under the old one and
        // get developed again when next requested.
        if (fTileController)
            fTileController->RemoveFileTiles(file);
        break;
    }
    case CRawImageFileController::kEventRemovedFromBrowser: {
        // The slots are closed first, then the cached data goes. A file in neither slot still
        // loses its cache items.
        if (current)
            CloseCurrentFile();
        if (previewed)
            ClearPreviewFile();
        const std::string path = file.GetFullPath();
        if (fPreviewCache)
            fPreviewCache->RemoveItem(path);
        if (fRawCache)
            fRawCache->RemoveItem(path);
        if (fTileController)
            fTileController->RemoveFileTiles(file);
        break;
    }
    default:
        break;
    }
}

void CCaptureFlow::UpdateCurrentGainMaps()
{
    UpdateDustGainMaps(0);
}

// Hands out the correction's own list, not a copy, so that maps stored through it reach the
// correction and StoreGainMap can recognise it by address. Null means that the preview has no
// correction.
std::vector<CDustPoint>* CCaptureFlow::GetPreviewDustPoints()
{
    CImageCorrection* correction = SlotCorrection(true);
    return correction ? &correction->GetDustPoints() : nullptr;
}
