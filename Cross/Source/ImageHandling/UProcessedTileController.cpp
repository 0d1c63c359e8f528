/*
 * Turns a request for a developed crop into a text key and uses that key for everything else:
 * marking the crop pending, looking it up, storing it and erasing it. A request leaves an empty
 * item in the cache and submits a job; the finished job comes back through PutTile, which rebuilds
 * the key from the same inputs, replaces or drops the pending item and then tells the listeners.
 * Because the file path opens the key, erasing by file is a test on key text. The key layout is
 * therefore shared knowledge: the append helpers write it and IsKeyOfFile parses it, so they must
 * change together.
 */
#include "UProcessedTileController.h"

#include "UCaptureFlow.h"
#include "UCurve.h"
#include "UCustomWhite.h"
#include "UDebugManager.h"
#include "UDustPoint.h"
#include "UFileReference.h"
#include "UGeometry.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "ULensCorrectionBase.h"
#include "URawImageFile.h"
#include "UThumbnailHandler.h"
#include "UMutex.h"
#include "UProcessParams.h"
#include "UTaskContext.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {
// Appends one formatted piece in full. Keys are compared whole, so a piece is never cut: two
// files whose paths share their first few hundred characters must never share tiles.
void AppendFormat(std::string& key, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormat(std::string& key, const char* format, ...)
{
    // Two passes over the same arguments: the first only measures, the second writes. The first
    // pass uses up its argument list, so the second needs the copy taken here.
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length > 0) {
        const size_t start = key.size();
        // One byte more than the text, because vsnprintf also writes a terminating zero; the
        // second resize takes it off again so that it never becomes part of the key.
        key.resize(start + size_t(length) + 1);
        std::vsnprintf(key.data() + start, size_t(length) + 1, format, again);
        key.resize(start + size_t(length));
    }
    va_end(again);
}

void AppendParameters(std::string& key, const sProcessParams& params, bool fallback)
{
    // A dust tile's key leaves out all development settings, so changing the exposure, for
    // example, still finds the same gain map. The rectangle and the dust points are added later by
    // BuildKey.
    if (params.fFlags & CProcessedTileController::kDustTileFlag) {
        key += "_D";
        return;
    }
    // The custom white counts by its checksum and its two switches (cast correction in bit 0,
    // equalization in bit 1).
    const CCustomWhite* white = params.fCustomWhite;
    const uint32_t checksum = white ? uint32_t(white->GetChecksum()) : 0;
    const int32_t switches = white ? (white->fAdjustColors ? 1 : 0) | (white->fAdjustLight ? 2 : 0) : 0;
    // The first value must stay a number followed by a comma, since IsKeyOfFile recognises a
    // parameter key by that. The processing flags come last; with `fallback` they print as 0,
    // which is the one difference between the two keys GetTile tries.
    AppendFormat(key, "_%f,%f,%f,%f,%u,%d,%d,%d,%d,%d,%d,%f,%d,%d,%d,%d,%d,%d,%d", params.fWhiteGains[0],
                 params.fWhiteGains[1], params.fWhiteGains[2], params.fExposure, checksum, switches, params.fColorModel,
                 params.fLensCorrection, params.fVignetteAmount, params.fLensType, params.fLensAperture,
                 params.fLensDistance, params.fMoireRemoval, params.fColorNoiseRadius, params.fNoiseFilterBias,
                 params.fHighlightRecovery, params.fShadowFill, params.fClarity, fallback ? 0 : params.fFlags);
    if (params.fWorkflowPairSet)
        AppendFormat(key, ",%f,%f", params.fWorkflowPair[0], params.fWorkflowPair[1]);
    AppendFormat(key, "%f,", params.fMicro.fColorFactor);
}

void AppendCorrection(std::string& key, const CImageCorrection& correction)
{
    // IsKeyOfFile looks for this exact opening when a key has adjustments but no parameters. Each
    // group that is switched off leaves a short marker instead of its values, so editing the
    // settings of a disabled group keeps the key and its tiles valid.
    key += "<corr:";
    if (correction.GetApplyCurves()) {
        for (int32_t i = 0; i <= 3; ++i) {
            const CPointCurve* curve = correction.GetGradation(i);
            // A missing curve adds nothing; the pointer is tested in the loop condition before its
            // points are counted.
            for (int32_t p = 0; curve && p < curve->GetNumPoints(); ++p)
                AppendFormat(key, "%d_%d_", curve->GetPoint(p).fX, curve->GetPoint(p).fY);
        }
    } else {
        key += "<nc>";
    }
    AppendFormat(key, "%d_%d_%d_%d_", correction.GetShadow(0), correction.GetHighlight(0), correction.GetSaturation(),
                 correction.GetVibrancy());
    if (correction.GetApplyUSM())
        AppendFormat(key, "%d_%d_%d_%d_", correction.GetUSMAmount(), correction.GetUSMRadius(),
                     correction.GetUSMDarkLimit(), correction.GetUSMNoiseLimit());
    else
        key += "<nu>";
    if (correction.GetApplyCC()) {
        for (const sSelectiveColorEntry& entry : correction.GetSelectiveColors())
            AppendFormat(key, "%f_%f_%f_%f_%f_%f_%f", entry.SrcH, entry.SrcL, entry.SrcS, entry.DstH, entry.DstL,
                         entry.DstS, entry.Angle);
    } else {
        key += "<ns>";
    }
    if (correction.GetApplyGrayScale())
        AppendFormat(key, "<%f_%f_%f>", correction.GetGrayScaleWeight(1), correction.GetGrayScaleWeight(2),
                     correction.GetGrayScaleWeight(3));
    else
        key += "<ng>";
    key += ">";
}
}   // namespace

CProcessedTileController::CProcessedTileController(CCaptureFlow* captureFlow) : fCaptureFlow(captureFlow)
{
    if (!fCaptureFlow || !fCaptureFlow->GetTaskManager()) {
        DebugMessage("Assertion failed: fCaptureFlow->GetTaskManager() (Image Handling/UProcessedTileController)");
        std::abort();
    }
    fCache = std::make_unique<CImageCacheTemplate<unsigned short>>("", NewMutex(), 3, kCapacity);
}

CProcessedTileController::~CProcessedTileController() = default;

// Pieces go in a fixed order: path, parameters, adjustments, rectangle, dust points. Without
// parameters and adjustments, a 256 x 256 tile at the origin of "/a/b.vxf" gets
// "/a/b.vxf_0,0,256,256". The dust part also depends on the capture flow's current image, not on
// the arguments alone.
std::string CProcessedTileController::BuildKey(const CFileSpec& file, const CXRect& rect, const sProcessParams* params,
                                               bool fallback, const CImageCorrection* correction)
{
    std::string key = file.GetFullPath();
    if (params)
        AppendParameters(key, *params, fallback);
    if (correction)
        AppendCorrection(key, *correction);
    AppendFormat(key, "_%d,%d,%d,%d", rect.fLeft, rect.fTop, rect.fRight, rect.fBottom);
    // The dust points count while the flow shows an image, in the tile's frame when the browser
    // model holds the file (else in the frame they are stored in).
    CImageData* imageData = fCaptureFlow->GetImageData();
    if (params && !params->fDustPoints.empty() && imageData) {
        // Declared outside the block that fills it, because `points` may refer to it until the
        // loop below has finished.
        std::vector<CDustPoint> mapped;
        const std::vector<CDustPoint>* points = &params->fDustPoints;
        const CImageCorrection* current = imageData->GetImageCorrection();
        CThumbnailHandler* browser = fCaptureFlow->GetThumbnailHandler();
        if (CRawImageFile* document = current && browser ? browser->FindFile(file, true) : nullptr) {
            // Stays null unless bit 1 of the lens correction is set; the transform is then called
            // without a lens.
            std::unique_ptr<CLensCorrectionBase> lens;
            if ((params->fLensCorrection & 2) != 0)
                lens = std::make_unique<CLensCorrectionBase>(document, current->GetVLensType(),
                                                             current->GetLensAperture(), current->GetVLensDistance());
            int32_t width = 0, height = 0;
            document->GetImageSize(width, height);
            TransformDustPoints(mapped, lens.get(), *points, rect, document->GetOrientation(), document->GetCCDType(),
                                document->GetShotCount(), width, height);
            points = &mapped;
        }
        for (const CDustPoint& point : *points)
            AppendFormat(key, "_%f%f%f%f_", point.X, point.Y, point.Radius, point.Amount);
    }
    return key;
}

int32_t CProcessedTileController::RequestTile(const CFileSpec& file, const sProcessParams& params,
                                              const CImageCorrection* correction)
{
    // Uses the rectangle inside the parameters. PutTile gets its rectangle separately and reaches
    // this pending item only if both are equal.
    const std::string key = BuildKey(file, params.fRect, &params, false, correction);
    // A 0 x 0 item tells later requests that the tile is on its way.
    fCache->AddItem(key, 0, 0, nullptr, 0, 0, false);
    // The job gets its own copy of the adjustments, so the caller may change or destroy its object
    // once this returns.
    auto* context = new CTaskContextProcessCrop(file, params,
                                                correction ? std::make_unique<CImageCorrection>(*correction) : nullptr);
    return fCaptureFlow->SubmitJob(context, key.c_str(), 1, false);
}

bool CProcessedTileController::GetTile(const CFileSpec& file, const CXRect& rect, uint32_t* width, uint32_t* height,
                                       uint16_t* destination, const sProcessParams* params,
                                       const CImageCorrection* correction)
{
    // The exact key goes first, so a tile made with the requested flags wins over the one stored
    // with flags 0.
    if (fCache->GetItem(BuildKey(file, rect, params, false, correction), width, height, destination, nullptr) == 0)
        return true;
    if (!params || !(params->fFlags & kFallbackFlag))
        return false;
    // With flags 2, the first key has 2 in the flags field and this one has 0, so a tile stored by
    // a request with flags 0 can answer.
    return fCache->GetItem(BuildKey(file, rect, params, true, correction), width, height, destination, nullptr) == 0;
}

int32_t CProcessedTileController::PutTile(const CFileSpec& file, const CXRect& rect, const uint16_t* pixels,
                                          int32_t result, const sProcessParams& params,
                                          const CImageCorrection* correction)
{
    const std::string key = BuildKey(file, rect, &params, false, correction);
    int32_t answer = result;
    if (result < 0) {
        // Without this the empty item would go on answering GetTile as a pending tile after its
        // job had failed.
        fCache->RemoveItem(key);
    } else {
        // Clamped before the conversion to unsigned: left 10 and right 5 give 0, not 4294967291.
        const uint32_t width = uint32_t(std::max(rect.fRight - rect.fLeft, 0));
        const uint32_t height = uint32_t(std::max(rect.fBottom - rect.fTop, 0));
        uint16_t* source = const_cast<uint16_t*>(pixels);   // copied, never written
        answer = fCache->AddItem(key, width, height, &source, 0, 3, false);
    }
    // The cache's lock is not held here: a listener may use the controller.
    for (const auto& [callback, userData] : fListeners)
        callback(file, rect, pixels, result, params, correction, userData);
    // Listeners received the job's own result, while the caller gets the cache's answer if the
    // tile was to be stored.
    return answer;
}

int32_t CProcessedTileController::GetTileByKey(const std::string& key, uint32_t* width, uint32_t* height,
                                               uint16_t* destination, int32_t* tag)
{
    return fCache->GetItem(key, width, height, destination, tag);
}

// Stores under a key the caller has built, and no listener is told, unlike PutTile.
int32_t CProcessedTileController::PutTileByKey(const std::string& key, uint32_t width, uint32_t height,
                                               uint16_t** pixels, int32_t tag, int16_t channels, bool adopt)
{
    return fCache->AddItem(key, width, height, pixels, tag, channels, adopt);
}

bool CProcessedTileController::IsKeyOfFile(const std::string& key, const std::string& path)
{
    // The key must be longer than the path, so at least one character is left to examine below. An
    // empty path owns no key.
    if (path.empty() || key.size() <= path.size() || key.compare(0, path.size(), path) != 0)
        return false;
    const char* tail = key.c_str() + path.size();
    if (std::strncmp(tail, "<corr:", 6) == 0)
        return true;
    if (*tail++ != '_')
        return false;
    // A dust tile's "_D", then its adjustments or its rectangle.
    if (tail[0] == 'D' && (tail[1] == '_' || tail[1] == '<'))
        return true;
    // The first number of the parameters or of the rectangle, which a comma ends (printed
    // numbers only: digits, sign, point, and the letters of "inf" and "nan").
    const char* start = tail;
    // The test for the end of the string comes first because strchr also finds the terminating
    // zero and would let the loop run past the key.
    while (*tail && std::strchr("0123456789+-.infaINFA", *tail))
        ++tail;
    // For the path "/a/b.vxf", the key "/a/b.vxf_2_0,0,10,10" stops at the second underscore after
    // reading "2", so it belongs to another file; "/a/b.vxf_0,0,10,10" stops at a comma and
    // matches.
    return tail != start && *tail == ',';
}

namespace {
// The cache passes two strings to its predicate; this one needs only the first.
bool IsTileOf(const std::string& key, const std::string& path, const std::string&)
{
    return CProcessedTileController::IsKeyOfFile(key, path);
}

bool IsTileOfNeither(const std::string& key, const std::string& first, const std::string& second)
{
    return !CProcessedTileController::IsKeyOfFile(key, first) && !CProcessedTileController::IsKeyOfFile(key, second);
}
}   // namespace

bool CProcessedTileController::RemoveFileTiles(const CFileSpec& file)
{
    return fCache->RemoveWhere(IsTileOf, file.GetFullPath(), std::string());
}

void CProcessedTileController::KeepFileTiles(const std::string& firstPath, const std::string& secondPath)
{
    fCache->RemoveWhere(IsTileOfNeither, firstPath, secondPath);
}

bool CProcessedTileController::RemoveTilesByPrefix(const std::string& prefix)
{
    return fCache->RemoveByPrefix(prefix);
}

void CProcessedTileController::KeepTilesByPrefixes(const std::string& first, const std::string& second)
{
    fCache->KeepOnlyPrefixes(first, second);
}

// A job still running is not cancelled by this; its tile is stored when it arrives at PutTile.
void CProcessedTileController::RemoveAllTiles()
{
    fCache->RemoveAll();
}

void CProcessedTileController::AddListener(tTileListener callback, void* userData)
{
    // PutTile walks this vector while calling back, so a listener must not add or remove listeners
    // from inside its callback.
    fListeners.emplace_back(callback, userData);
}

void CProcessedTileController::RemoveListener(void* userData)
{
    // The user data alone identifies a listener, whatever its callback. One registered twice with
    // the same data needs two calls to disappear.
    const auto it = std::find_if(fListeners.begin(), fListeners.end(),
                                 [userData](const auto& listener) { return listener.second == userData; });
    if (it != fListeners.end())
        fListeners.erase(it);
}
