#include "UTaskServerSaveFromKv.h"

#include "UCameraImage.h"
#include "UCaptureFlow.h"
#include "UClarify.h"
#include "UColorTempConversion.h"
#include "UCropGeometry.h"
#include "UCustomWhite.h"
#include "UCustomWhiteSelection.h"
#include "UDebugManager.h"
#include "UDustPoint.h"
#include "UExportJob.h"
#include "UHighlightRecoverer.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "UMessageFactory.h"
#include "UMetaCollection.h"
#include "UMutex.h"
#include "UProcessParams.h"
#include "UProgress.h"
#include "UPSDWriter.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URotateRect.h"
#include "UScannerTIFF.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UJobThumbnail.h"
#include "UTaskManager.h"
#include "UThumbnailHandler.h"
#include "UTiffTags.h"
#include "UTimeline.h"

#include <atomic>
#include <bit>
#include <cctype>
#include <exception>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

namespace {

constexpr const char* kServerName = "Save from kv server";
constexpr double kNoRotation = 0.01;   // degrees below which a picture is developed unturned

bool DefaultProcessImage(CCameraImage* cameraImage, CStream* output, CRawImageFile* document, CProgress* progress,
                         sProcessParams& job, bool* headerChanged, bool driverFlag)
{
    return cameraImage && cameraImage->ProcessImage(output, document, progress, job, headerChanged, driverFlag);
}

std::atomic<CTaskServerSaveFromKv::tProcessImage> gProcessImage{nullptr};
std::atomic<CTaskServerSaveFromKv::tFreeSpace> gFreeSpace{nullptr};
std::atomic<uint64_t> gBufferLimit{0};
std::atomic<CTaskServerSaveFromKv::tIntermediateTiff> gIntermediateTiff{nullptr};

// What stood under a destination's name: an earlier file with content, its size and its last
// write. A job's writers replace a destination only when they succeed, so after a failure that
// file, unchanged, is still the earlier export and is not the job's to remove.
struct sEarlierFile {
    bool fStood = false;
    std::uintmax_t fSize = 0;
    std::filesystem::file_time_type fWritten;
};

std::string NativePath(const CFileSpec& file)
{
    const char* native = gStreamFactory ? gStreamFactory->GetNativePath(file, false) : nullptr;
    return native && *native ? std::string(native) : file.GetPath();
}

sEarlierFile EarlierFile(const CFileSpec& file)
{
    sEarlierFile earlier;
    std::error_code error;
    const std::filesystem::path path = NativePath(file);
    if (!std::filesystem::is_regular_file(path, error))
        return earlier;
    earlier.fSize = std::filesystem::file_size(path, error);
    if (error || earlier.fSize == 0)
        return earlier;
    earlier.fWritten = std::filesystem::last_write_time(path, error);
    earlier.fStood = !error;
    return earlier;
}

// Removes what a failed or cancelled job left under the destination's name: a file it made or
// wrote into; an earlier file it never touched stays.
void RemoveFailedDestination(const CFileSpec& destination, const sEarlierFile& before)
{
    if (!gStreamFactory || !gStreamFactory->Exists(destination))
        return;
    if (before.fStood) {
        const sEarlierFile now = EarlierFile(destination);
        if (now.fStood && now.fSize == before.fSize && now.fWritten == before.fWritten) {
            DebugMessage("CTaskServerSaveFromKv - the earlier %s is kept", destination.GetPath().c_str());
            return;
        }
    }
    gStreamFactory->DeleteFile(destination);
}

// The system's converter keeps an XMP packet of the TIFF it converts: every system this
// application runs on does.
bool SystemTakesXMP() { return true; }
std::atomic<CTaskServerSaveFromKv::tSystemTakesXMP> gSystemTakesXMP{SystemTakesXMP};

// 16-bit values for a working buffer; null when memory runs out or the test limit refuses it.
std::unique_ptr<uint16_t[]> NewBuffer(uint64_t values)
{
    const uint64_t limit = gBufferLimit.load();
    if (values == 0 || values > (uint64_t(1) << 40) || (limit != 0 && values * 2 > limit))
        return nullptr;
    return std::unique_ptr<uint16_t[]>(new (std::nothrow) uint16_t[size_t(values)]);
}

int32_t RoundHalfAway(double value) { return int32_t(std::lround(value)); }

// Holds an indexed mutex of the task manager until it leaves scope or is released early.
class CIndexedLock {
public:
    CIndexedLock(CTaskManager* manager, int32_t index) : fManager(manager), fIndex(index)
    {
        fHeld = fManager && fManager->LockMutex(fIndex, true);
    }
    CIndexedLock(const CIndexedLock&) = delete;
    CIndexedLock& operator=(const CIndexedLock&) = delete;
    ~CIndexedLock() { Release(); }
    void Release()
    {
        if (fHeld)
            fManager->UnlockMutex(fIndex);
        fHeld = false;
    }

private:
    CTaskManager* fManager;
    int32_t fIndex;
    bool fHeld = false;
};

// Drops the correction's reference to a sharpening record when it leaves scope, so that the
// correction never outlives the record it points to.
class CSharpenReference {
public:
    explicit CSharpenReference(CImageCorrection* correction) : fCorrection(correction) {}
    CSharpenReference(const CSharpenReference&) = delete;
    CSharpenReference& operator=(const CSharpenReference&) = delete;
    ~CSharpenReference()
    {
        if (fCorrection)
            fCorrection->SetSharpenAdjustment(nullptr);
    }

private:
    CImageCorrection* fCorrection;
};

}   // namespace

void FillProcessParams(sProcessParams& job, const CImageCorrection& correction, const CImageDescription& description,
                       CRawImageFile& document, const Matrix3x1& gains, const CXRect& rect)
{
    job.fRect = rect;
    job.fWhiteGains = gains;
    const bool applyEV = correction.GetApplyEV();
    job.fExposure = applyEV ? correction.GetEV() : 1.0;
    job.fColorModel = correction.GetApplyCM() ? correction.GetColorModel() : 0;
    job.fFilmCurve = correction.GetFilmCurve();
    if (job.fFilmCurve == 4) {
        // The capture's own curve, as its capture record stores it.
        const CSourceInfo* source = document.GetSourceInfo();
        const CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
        job.fFilmCurve = capture ? capture->GetFilmCurve() : document.GetFilmCurve();
    }
    job.fWorkingSpace = correction.GetColorWorkingSpace();
    job.fLensCorrection = correction.GetApplyLensCorrection() ? correction.GetLensCorrection() : 0;
    job.fVignetteAmount = correction.GetVignetteAmount();
    job.fLensType = correction.GetVLensType();
    job.fLensAperture = correction.GetLensAperture();
    job.fLensDistance = correction.GetVLensDistance();
    const bool noiseFilter = correction.GetApplyCNFilter() || correction.GetApplyNoiseFilterBias();
    job.fMoireRemoval = noiseFilter ? correction.GetMoireRemoval() : 0;
    job.fColorNoiseRadius = noiseFilter ? correction.GetColorNoiseRadius() : 0;
    job.fNoiseFilterBias = noiseFilter ? correction.GetNoiseFilterBias() : 0;
    double blackNoise = 0;
    if (document.GetBlackStandardDeviation(blackNoise))
        job.fBlackNoise = blackNoise;
    const double seconds = document.GetIntegrationSeconds();
    job.fIntegrationMs = seconds > 0 ? seconds * 1000.0 : 1000.0;
    job.fIsoGain = document.GetIsoGain();
    job.fAnalogGain = document.GetAnalogGain();
    job.fHighlightRecovery = applyEV ? correction.GetHighlightRecovery() : 0;
    job.fShadowFill = correction.GetShadowFill();
    job.fClarity = correction.GetClarity();
    if (correction.GetApplyDustRemoval())
        job.fDustPoints = correction.GetDustPoints();
    job.fZoom = description.GetZoom();
    // The export's own custom white, with the two scene switches deciding what it corrects.
    delete job.fCustomWhite;
    job.fCustomWhite = nullptr;
    const bool cast = correction.GetApplySceneCastCorrection();
    const bool light = correction.GetApplySceneEqualization();
    if (correction.GetApplySceneCalibration() && (cast || light)) {
        job.fCustomWhite = CopyCustomWhiteForExport(&correction, document.GetCCDType());
        if (job.fCustomWhite) {
            job.fCustomWhite->fAdjustColors = cast;
            job.fCustomWhite->fAdjustLight = light;
        }
    }
}

namespace {

std::atomic<uint32_t> gClarifyMapsBuilt{0};

// The debug pattern of "sftest": each node's whole curve holds the product of two ramps of 0.2
// per node, the first starting again at every fifth column, the second 0 in every fifth row.
void FillClarifyTestPattern(CClarifyMap& map)
{
    const int32_t nodesX = std::min(map.fNodesX, 21), nodesY = std::min(map.fNodesY, 21);
    for (int32_t ny = 0; ny < nodesY; ++ny)
        for (int32_t nx = 0; nx < nodesX; ++nx) {
            const float across = 0.2f * float(nx % 5);
            const float down = ny % 5 == 0 ? 0.0f : 0.2f * float(ny);
            float* curve = map.fGains.data() + (int64_t(ny) * map.fNodesX + nx) * map.fBins;
            std::fill(curve, curve + map.fBins, across * down);
        }
}

}   // namespace

int16_t BuildExportClarifyMap(sProcessParams& job, const CImageCorrection& correction, CRawImageFile& document)
{
    if (!correction.GetApplyEV() || (job.fShadowFill == 0 && job.fClarity == 0))
        return 0;
    int32_t width = 2000, height = 2000;   // the largest preview taken from a document's tree
    bool marked = false;
    int16_t result = document.ReadUngainedPreview(nullptr, width, height, marked, false, false);
    if (result != 0 || width <= 0 || height <= 0) {
        DebugMessage("CTaskServerSaveFromKv::SaveTIFF - no preview size for the clarity map (%d)", result);
        return result != 0 ? result : int16_t(-1);
    }
    std::unique_ptr<uint16_t[]> preview = NewBuffer(uint64_t(width) * uint64_t(height) * 3);
    if (!preview) {
        DebugMessage("CTaskServerSaveFromKv::SaveTIFF - no memory for a %d x %d preview for the clarity map", width,
                     height);
        return CTaskServerSaveFromKv::kResultNoMemory;
    }
    result = document.ReadUngainedPreview(preview.get(), width, height, marked, false, false);
    if (result != 0) {
        DebugMessage("CTaskServerSaveFromKv::SaveTIFF - the preview for the clarity map could not be read (%d)",
                     result);
        return result;
    }
    const double sensorGain = document.GetIsoGain() * document.GetSensitivityGain();
    Matrix3x1 gains = job.fWhiteGains * (sensorGain * job.fExposure);
    if (job.fHighlightRecovery >= 1) {
        double white[3];
        job.fWhiteGains.Get(white);
        CHighlightRecoverer recoverer(white, double(job.fHighlightRecovery), 65535, true, nullptr, sensorGain,
                                      job.fExposure, 0, 0);
        recoverer.Recover(width, height, preview.get(), false, false);
        gains = Matrix3x1(1, 1, 1);
    }
    delete job.fClarifyMap;
    job.fClarifyMap = BuildClarifyMap(preview.get(), width, height, gains, job.fShadowFill, job.fClarity);
    if (job.fClarifyMap) {
        gClarifyMapsBuilt.fetch_add(1);
        if (IsDebugKeySet("sftest"))
            FillClarifyTestPattern(*job.fClarifyMap);
    }
    return 0;
}

uint32_t ExportClarifyMapsBuilt()
{
    return gClarifyMapsBuilt.load();
}

void ForeignRenderSize(int32_t& width, int32_t& height, double zoom)
{
    const double scale = zoom / 100.0;
    int32_t& longer = width < height ? height : width;
    int32_t& shorter = width < height ? width : height;
    longer = std::max(1, int32_t(std::lround(longer * scale)));
    shorter = std::max(1, int32_t(std::floor(shorter * scale)));
}

namespace {

// Turns the developed pixels by `degrees` and, unless "debugRotation" keeps the whole turned
// image, cuts the centred crop of cropWidth x cropHeight from it. False when memory runs out.
bool Straighten(std::unique_ptr<uint16_t[]>& pixels, int32_t& width, int32_t& height, double degrees,
                int32_t cropWidth, int32_t cropHeight)
{
    int32_t turnedWidth = 0, turnedHeight = 0;
    std::unique_ptr<uint16_t[]> turned = RotateRect(pixels.get(), width, height, turnedWidth, turnedHeight, degrees);
    if (!turned)
        return false;
    pixels = std::move(turned);
    width = turnedWidth;
    height = turnedHeight;
    if (IsDebugKeySet("debugRotation"))
        return true;
    cropWidth = std::min(cropWidth, width);
    cropHeight = std::min(cropHeight, height);
    const int32_t top = RoundHalfAway((height - cropHeight) * 0.5);
    const int32_t left = RoundHalfAway((width - cropWidth) * 0.5);
    for (int32_t y = 0; y < cropHeight; ++y)
        std::memmove(pixels.get() + size_t(y) * size_t(cropWidth) * 3,
                     pixels.get() + (size_t(y + top) * size_t(width) + size_t(left)) * 3,
                     size_t(cropWidth) * 3 * sizeof(uint16_t));
    width = cropWidth;
    height = cropHeight;
    return true;
}

void ReverseRows(uint16_t* pixels, int32_t width, int32_t height)
{
    for (int32_t y = 0; y < height; ++y) {
        uint16_t* row = pixels + size_t(y) * size_t(width) * 3;
        for (int32_t a = 0, b = width - 1; a < b; ++a, --b)
            for (int32_t c = 0; c < 3; ++c)
                std::swap(row[a * 3 + c], row[b * 3 + c]);
    }
}

// The intermediate TIFF in memory: 16-bit RGB, one strip, 72 per no absolute unit, in a buffer
// of width x height x 3 + 100,000 values. Its directory is laid out first, so that the pixels
// can be developed straight into its strip instead of being copied there afterwards.
class CIntermediateTiff {
public:
    // The buffer and, where it fits, the directory with its strip; false, nothing kept, when the
    // buffer cannot be had.
    bool Start(int32_t width, int32_t height)
    {
        Reset();
        const uint64_t values = uint64_t(width) * uint64_t(height) * 3 + 100000;
        const uint64_t bytes = uint64_t(width) * uint64_t(height) * 6;
        if (!(fBuffer = NewBuffer(values)))
            return false;
        fStream =
            std::make_unique<CStreamDirectMemory>(fBuffer.get(), uint32_t(std::min<uint64_t>(values * 2, UINT32_MAX)));
        fStream->SetByteOrder(std::endian::native == std::endian::big);
        fTree = std::make_unique<CImageFileDirectory>(fStream.get(), false, false);
        const uint32_t offset = bytes <= UINT32_MAX &&
                                        fTree->SetImageFormat(uint32_t(height), uint32_t(width), 1, 72, 1, 3, 0, 0) &&
                                        fTree->CreateStrip(uint32_t(bytes), 0)
                                    ? fTree->GetStripOffset(0)
                                    : 0;
        if (offset == 0 || offset % 2 != 0 || uint64_t(offset) + bytes > fStream->GetSize()) {
            fTree.reset();   // nothing can be written: Finish answers 0
            return true;
        }
        fStrip = fBuffer.get() + offset / 2;
        fBytes = uint32_t(bytes);
        return true;
    }
    // Where the pixels belong, rows top to bottom; null when no directory could be laid out.
    uint16_t* Strip() const { return fStrip; }
    // Puts the pixels into the strip (unless they lie there already) and writes the directory;
    // the byte count of the file, 0 when it cannot be written.
    uint32_t Finish(const uint16_t* pixels)
    {
        if (!fTree || (pixels != fStrip && !fTree->WriteStripData(0, 0, pixels, fBytes)) || !fTree->WriteAll())
            return 0;
        return fTree->GetEndOfData();
    }
    std::unique_ptr<uint16_t[]> TakeBuffer()
    {
        fTree.reset();
        fStream.reset();
        fStrip = nullptr;
        return std::move(fBuffer);
    }
    void Reset() { TakeBuffer().reset(); }

private:
    std::unique_ptr<uint16_t[]> fBuffer;
    std::unique_ptr<CStreamDirectMemory> fStream;
    std::unique_ptr<CImageFileDirectory> fTree;
    uint16_t* fStrip = nullptr;
    uint32_t fBytes = 0;
};

// The capture's EXIF directory (with the lens of the correction for a manual lens) in the tree.
void WriteCaptureExif(CRawImageFile& document, CImageFileDirectory& tree, const CImageCorrection* correction,
                      int32_t width, int32_t height)
{
    const CSourceInfo* sourceInfo = document.GetSourceInfo();
    if (!sourceInfo || !sourceInfo->GetCaptureInfo())
        return;
    CMetaCollection collection(&document);
    int32_t manualLens = -1;
    if (correction && GetManualLensIndex(&manualLens, sourceInfo) && manualLens >= 0)
        collection.SetManualLens(correction->GetVLensType(), correction->GetLensAperture(),
                                 correction->GetVLensDistance());
    collection.WriteExif(&tree, width, height);
}

// The capture's EXIF, GPS, IPTC and, when asked, XMP added to the TIFF written on `output`;
// false when the TIFF cannot be read back or its metadata cannot be written (a full disk): the
// file is then no whole export.
bool AddMetadata(const CFileSpec& source, CStream* output, const CImageCorrection& correction, int32_t width,
                 int32_t height, bool addXMP)
{
    CRawImageFile document(source, false, 0);
    CRawImageFile::CTempOpen open(&document, true);
    if (open.Failed() || !document.ContainsRawData())
        return true;
    document.Reload();
    output->SetPosition(0);
    CImageFileDirectory tree(output, true, false);
    if (!tree.IsValid()) {
        DebugMessage("CTaskServerSaveFromKv::SaveTIFF - the written TIFF cannot be read back for its metadata");
        return false;
    }
    WriteCaptureExif(document, tree, &correction, width, height);
    document.CopyGPSTo(&tree);
    document.ReadIPTC();
    if (document.GetIPTCHandler().GetTagCount() > 0)
        document.GetIPTCHandler().WriteToIFD(&tree);
    if (addXMP)
        document.WriteXMPToDirectory(&tree, true);
    if (tree.WriteAll())
        return true;
    DebugMessage("CTaskServerSaveFromKv::SaveTIFF - the metadata of %s could not be written",
                 source.GetPath().c_str());
    return false;
}

// A foreign image's XMP packet, with the metadata its document collects, added to the TIFF
// written on `output`. Its EXIF, GPS and IPTC values stay with the renderer, which writes the
// file the user gets. False as for AddMetadata.
bool AddForeignMetadata(CRawImageFile& document, CStream* output, bool addXMP)
{
    output->SetPosition(0);
    CImageFileDirectory tree(output, true, false);
    if (!tree.IsValid()) {
        DebugMessage("CTaskServerSaveFromKv::SaveTIFF - the written TIFF cannot be read back for its metadata");
        return false;
    }
    int32_t width = 0, height = 0;
    document.GetImageSize(width, height);
    document.CollectMetadata(&tree, width, height);
    if (addXMP)
        document.WriteXMPToDirectory(&tree, true);
    if (tree.WriteAll())
        return true;
    DebugMessage("CTaskServerSaveFromKv::SaveTIFF - the metadata of %s could not be written",
                 document.GetPath().c_str());
    return false;
}

}   // namespace

CTaskServerSaveFromKv::CTaskServerSaveFromKv(CImageData* imageData, CCaptureFlow* captureFlow,
                                             CCameraImage* cameraImage, CXMutex* progressMutex,
                                             CTaskManager* taskManager, CForeignRenderer* foreignRenderer)
    : CTaskServer(kServerKindSaveFromKv, kServerName), fImageData(imageData), fCaptureFlow(captureFlow),
      fTaskManager(taskManager), fCameraImage(cameraImage), fCorrection(new CImageCorrection),
      fDescription(new CImageDescription), fProgressMutex(progressMutex), fForeignRenderer(foreignRenderer)
{
    if (fImageData) {
        fImageData->SetImageCorrection(fCorrection);
        fImageData->SetImageDescription(fDescription);
        fImageData->SetProgress(new CProgressBackground(this));
    }
    if (!fTaskManager && fCaptureFlow)
        fTaskManager = fCaptureFlow->GetTaskManager();
    if (fForeignRenderer)
        fForeignRenderer->SetServer(this);
}

CTaskServerSaveFromKv::~CTaskServerSaveFromKv()
{
    // The thread goes first: nothing it runs may meet the records below half destroyed.
    StopThread();
    delete fImageData;
    delete fCorrection;
    delete fDescription;
    delete fProgressMutex;
    delete fForeignRenderer;
}

// In lower case, so that "x.JPG" is written as the JPEG it is named.
std::string ExportExtension(const CFileSpec& destination)
{
    const std::string path = destination.GetPath();
    const std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    std::string extension;
    if (name.size() >= 5 && name[name.size() - 5] == '.')
        extension = name.substr(name.size() - 4);
    else if (name.size() >= 4 && name[name.size() - 4] == '.')
        extension = name.substr(name.size() - 3);
    for (char& c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

void CTaskServerSaveFromKv::RunTask()
{
    CTask* job = GetCurrentJob();
    auto* context = job ? dynamic_cast<CTaskContextSaveFromKv*>(job->GetContext()) : nullptr;
    if (!context || context->fSources.empty() || context->fSettings.empty()) {
        DebugMessage("CTaskServerSaveFromKv::RunTask() - catch %s", "context is NULL");
        PostText("TaskMessage#6");
        FinishJob(kResultFailed);
        return;
    }
    CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr;
    const CFileSpec destination = context->fDestination;
    const sEarlierFile earlier = EarlierFile(destination);

    int16_t result = PrepareSources(*context);
    CProgress* progress = fImageData ? fImageData->GetProgress() : nullptr;
    if (progress)
        progress->Start(1000, nullptr, false, false);
    if (browser)
        browser->AddFileBeingWritten(destination);

    const std::string extension = ExportExtension(destination);
    try {
        if (extension == "psd") {
            if (result == 0)
                result = RunPSD(*context);
        } else if (result == 0) {
            if (context->fFastPreview)
                result = RunFastPreview(*context, extension == "jpg");
            else if (extension == "dng")
                result = RunDNG(*context);
            else if (extension == "jpg" && !context->fForeignSource)
                result = RunJPEG(*context);
            else
                result = SaveTIFF(context->fSources[0], context->fSettings[0].get(), context->fOutputStream.get(),
                                  destination, context->fSourceDocument, true, context);
        }
    } catch (const std::exception& error) {
        DebugMessage("CTaskServerSaveFromKv::RunTask() - catch %s (%s)", context->fSources[0].GetPath().c_str(),
                     error.what());
        result = kResultFailed;
    } catch (...) {
        DebugMessage("CTaskServerSaveFromKv::RunTask() - catch %s", context->fSources[0].GetPath().c_str());
        result = kResultFailed;
    }

    // Everything the job leaves behind goes before its result is posted: from then on the main
    // thread may finish and delete the job, its context and its stream.
    for (int32_t i = 0; i < context->GetSourceCount(); ++i)
        if (context->IsTemporarySource(i) && gStreamFactory)
            gStreamFactory->DeleteFile(context->fSources[size_t(i)]);
    // An output stream that replaces its file takes the destination's name only now, when the
    // job has succeeded; otherwise its file goes and an earlier file of that name stays.
    if (auto* replacing = dynamic_cast<CReplacingStream*>(context->fOutputStream.get())) {
        if (result != 0) {
            replacing->Discard();
        } else if (const int32_t error = replacing->Commit(); error != 0) {
            DebugMessage("CTaskServerSaveFromKv::RunTask - %s cannot be written (error %d)",
                         destination.GetPath().c_str(), error);
            result = kResultFailed;
        }
    }
    if (!context->fKeepStream)
        context->DeleteStream();
    if (result != 0)
        RemoveFailedDestination(destination, earlier);
    if (browser)
        browser->RemoveFileBeingWritten(destination);
    if (progress)
        progress->Stop();

    if (result == 1)
        PostText("TaskMessage#3");
    else if (result == 14)
        PostText("Alert#2");
    else if (result != 0)
        PostText("TaskMessage#6");
    FinishJob(result);
}

void CTaskServerSaveFromKv::RecordExport(CTaskContextSaveFromKv& context, const CFileSpec& source)
{
    CHistoryEntry* entry = context.fSettings.empty() ? nullptr : context.fSettings[0].get();
    if (!entry || !fCaptureFlow)
        return;
    entry->SetExportName(context.fDestination.ActualName(true));
    entry->SetAction(context.fHistoryAction);
    fCaptureFlow->AddSettingToFile(source, entry, true, &context);
}

// The fraction handed in is the running job's new progress: the job's record is the main
// thread's, so it is taken from here rather than read through the server's current job.
void CTaskServerSaveFromKv::OnProgress(float fraction)
{
    CFileSpec file;
    {
        CMutexProtector lock(fProgressMutex);
        if (!(fProgressEnd > 0) || fProgressEnd < double(GetProgress()))
            return;
        file = fProgressFile;
    }
    if (CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr)
        browser->SetFileProgress(file, RoundHalfAway(double(fraction) * 100.0));
}

// The browser shows the files the user chose, so its entries are those of the first sources,
// not of the temporary copies that replaced some of them.
void CTaskServerSaveFromKv::FinishTask(CTask* job)
{
    auto* context = job ? dynamic_cast<CTaskContextSaveFromKv*>(job->GetContext()) : nullptr;
    if (!context)
        return;
    CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr;
    if (browser) {
        const bool succeeded = job->GetState() == kTaskDone;
        const std::vector<CFileSpec>& sources = context->fFirstSources;
        for (int32_t i = 0; i < int32_t(sources.size()); ++i) {
            if (succeeded && context->IsTemporarySource(i))
                continue;
            if (succeeded && context->fRecordInHistory)
                RecordExport(*context, sources[size_t(i)]);
            else
                browser->UpdateThumbnail(sources[size_t(i)], false, true);
        }
        for (const CFileSpec& source : sources)
            browser->SetFileProgress(source, -1);
        // An export into the folder the browser model shows is the system's own file: the read
        // of the folder that the report starts must not take it for a new file to export. It
        // stays in the list until that read has been merged.
        const std::string shown = browser->GetCurrentFolder().GetPath();
        if (!shown.empty() && context->fDestination.GetFolderPath() == shown)
            browser->AddOwnJobFile(context->fDestination);
        browser->ReportExported(sources, context->fDestination, context->fExportBatch, succeeded);
        // Only a written file counts as done: a failed export must neither be listed in the
        // order's file nor let the order delete the source it came from.
        if (CExportJob* order = context->fExportJob; order && succeeded) {
            order->MarkDone(context->fDestination);
            if (order->IsComplete()) {
                if (order->fDeleteSources &&
                    !(gMessageFactory &&
                      gMessageFactory->ConfirmText("Pennacott export job completed - delete associated kv files?")))
                    order->fDeleteSources = false;
                context->fExportJob = nullptr;   // the browser model deletes the order
                browser->ExportJobFinished(order);
            }
        }
    }
    context->ClearSettings();
}

void CTaskServerSaveFromKv::JobsReported(const std::vector<CTask*>& jobs, int32_t flag)
{
    if ((flag != 1 && flag != 2) || !fCaptureFlow)
        return;
    std::vector<CFileSpec> written;
    for (CTask* job : jobs)
        if (job && job->GetState() == kTaskDone)
            if (auto* context = dynamic_cast<CTaskContextSaveFromKv*>(job->GetContext()))
                written.push_back(context->fDestination);
    if (written.empty())
        return;
    if (flag == 1)
        fCaptureFlow->OpenWithApplication(written, 1);
    else
        fCaptureFlow->RevealInFinder(written);
}

int16_t CTaskServerSaveFromKv::CheckJob(CTask* job)
{
    auto* context = job ? dynamic_cast<CTaskContextSaveFromKv*>(job->GetContext()) : nullptr;
    if (context && fCaptureFlow && context->fRecordInHistory && !context->fSources.empty() &&
        !context->IsTemporarySource(0) && (context->fFastPreview || ExportExtension(context->fDestination) == "dng")) {
        RecordExport(*context, context->fSources[0]);
        context->fRecordInHistory = false;
    }
    return 0;
}

void CTaskServerSaveFromKv::JobQueued(CTask* job, bool finishedAtOnce)
{
    auto* context = job ? dynamic_cast<CTaskContextSaveFromKv*>(job->GetContext()) : nullptr;
    if (!context)
        return;
    MakeJobThumbnail(*job, context->fSourceDocument, {});
    if (finishedAtOnce || context->fFirstSources.empty())
        return;
    if (CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr)
        browser->SetFileProgress(context->fFirstSources[0], -2);
}

// Only a job that never ran: removing a finished job from the list must not delete what it
// wrote nor count it again.
void CTaskServerSaveFromKv::CancelJob(CTask* job)
{
    auto* context = job ? dynamic_cast<CTaskContextSaveFromKv*>(job->GetContext()) : nullptr;
    if (!context || job->GetState() != kTaskPending)
        return;
    // A job that never ran wrote nothing: only the empty file its stream made goes.
    const sEarlierFile earlier = EarlierFile(context->fDestination);
    context->DeleteStream();
    RemoveFailedDestination(context->fDestination, earlier);
    if (CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr) {
        browser->ReportExported(context->fFirstSources, context->fDestination, context->fExportBatch, false);
        if (!context->fFirstSources.empty())
            browser->SetFileProgress(context->fFirstSources[0], -1);
    }
}

// Every source is prepared, with no early stop; the last preparation's result stands.
int16_t CTaskServerSaveFromKv::PrepareSources(CTaskContextSaveFromKv& context)
{
    CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr;
    if (!browser)
        return 0;
    int16_t result = 0;
    for (int32_t i = 0; i < context.GetSourceCount(); ++i) {
        CFileSpec source = context.fSources[size_t(i)];
        bool converted = false;
        const CHistoryEntry* setting = size_t(i) < context.fSettings.size() ? context.fSettings[size_t(i)].get() : nullptr;
        result = browser->ImportToTemporaryFile(source, converted, setting,
                                                fImageData ? fImageData->GetProgress() : nullptr, 1);
        // A failed conversion's file is gone already; marking it keeps the clean-up one road.
        if (converted)
            context.SetSource(i, source, true);
    }
    return result;
}

int16_t CTaskServerSaveFromKv::RunFastPreview(CTaskContextSaveFromKv& context, bool jpeg)
{
    PostText("TaskMessage#2");
    int16_t result = 0;
    if (!context.fForeignSource) {
        result = fCaptureFlow ? int16_t(fCaptureFlow->ExportFastPreview(context.fSources[0], context.fDestination,
                                                                         jpeg, context.fJpegQuality))
                              : kResultFailed;
    } else if (CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr) {
        std::unique_ptr<CRawImageFile> document(browser->CreateForeignImageFile(context.fSources[0], 0));
        if (document) {
            const int32_t code = document->WritePreviewFile(context.fDestination);
            if (code < 0) {
                DebugMessage("RunTask ExportFastPreview (%08X) %s", uint32_t(code),
                             context.fSources[0].GetPath().c_str());
                result = kResultFailed;
            }
        }
    }
    PostText("");
    return result;
}

int16_t CTaskServerSaveFromKv::RunDNG(CTaskContextSaveFromKv& context)
{
    PostText("TaskMessage#4");
    CRawImageFile document(context.fSources[0], false, 0);
    bool rawData = false;
    {
        CRawImageFile::CTempOpen open(&document, true);
        rawData = !open.Failed() && document.ContainsRawData();
    }
    int16_t result = kResultNoRawData;
    if (rawData)
        result = int16_t(document.WriteAsDNG(context.fDestination, fImageData ? fImageData->GetProgress() : nullptr,
                                             reinterpret_cast<const void*>(uintptr_t(fDngOption)), nullptr));
    PostText("");
    return result;
}

int16_t CTaskServerSaveFromKv::RunJPEG(CTaskContextSaveFromKv& context)
{
    CImageSetting* setting = context.fSettings[0].get();
    if (setting && setting->GetImageCorrection()) {
        CImageCorrection* correction = setting->GetImageCorrection();
        if (correction->GetMode() == 1 || correction->GetMode() == 4)
            correction->SetMode(0);
    }
    if (!gStreamFactory)
        return kResultFailed;
    std::unique_ptr<CStream> temporary(gStreamFactory->OpenStream(CFileSpec(CFileSpec::kTemporaryIncrementPath)));
    if (!temporary) {
        DebugMessage("CTaskServerSaveFromKv::RunTask - no temporary file for the JPEG of %s",
                     context.fDestination.GetPath().c_str());
        return kResultFailed;
    }
    const bool addXMP = gSystemTakesXMP.load()();
    int16_t result = SaveTIFF(context.fSources[0], setting, temporary.get(), context.fDestination, nullptr, addXMP,
                              &context);
    if (result != 0)
        return result;   // the temporary file goes with its stream

    PostText("TaskMessage#5");
    const CFileSpec tiff = temporary->GetFileSpec();
    temporary->SetDeleteOnClose(false);
    temporary.reset();
    context.DeleteStream();
    int32_t converted = kResultFailed;
    if (fCaptureFlow)
        converted = fCaptureFlow->ConvertToJPEG(tiff, context.fDestination, context.fJpegQuality, false);
    else if (fJpegCallback)
        converted = fJpegCallback(tiff, context.fDestination, context.fJpegQuality, 0);
    gStreamFactory->DeleteFile(tiff);
    PostText("");
    return int16_t(converted);
}

void CTaskServerSaveFromKv::SetPSDMetadata(CPSDWriter& writer, CTaskContextSaveFromKv& context)
{
    CImageSetting* setting = context.fSettings.empty() ? nullptr : context.fSettings[0].get();
    CRawImageFile* document = context.fSourceDocument;
    std::unique_ptr<CRawImageFile> made;
    if (!document) {
        if (context.fForeignSource) {
            CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr;
            made.reset(browser ? browser->CreateForeignImageFile(context.fSources[0], 0) : nullptr);
            if (made && fImageData && setting)
                fImageData->SetInputProfile(setting->GetImageCorrection());
        } else {
            made = std::make_unique<CRawImageFile>(context.fSources[0], false, 0);
        }
        document = made.get();
    }
    if (!document)
        return;
    CRawImageFile::CTempOpen open(document, true);
    if (open.Failed())
        return;
    int32_t width = 0, height = 0;
    document->GetImageSize(width, height);
    if (width <= 0 || height <= 0)
        width = height = 100;
    // The EXIF block is a TIFF file of its own: a directory of the image's size with the EXIF
    // and GPS directories. The memory grows past its first 5,000 bytes when it must.
    std::unique_ptr<CStreamDirectMemory> block(gStreamFactory ? gStreamFactory->NewMemoryStream(5000) : nullptr);
    if (block) {
        block->SetByteOrder(true);
        // The directory carries the size as plain tags: it describes the exported image and
        // holds no pixels of its own.
        CImageFileDirectory tree(block.get(), false, false);
        tree.SetSimpleTag(kImageWidth, 1, eTiffLong, uint32_t(width));
        tree.SetSimpleTag(kImageLength, 1, eTiffLong, uint32_t(height));
        WriteCaptureExif(*document, tree, setting ? setting->GetImageCorrection() : nullptr, width, height);
        document->CopyGPSTo(&tree);
        bool written = tree.Write(true);
        for (const uint32_t pointer : {uint32_t(kExifIFDOffset), uint32_t(kTagGPS)})
            if (CImageFileDirectory* directory = tree.GetSubDirectory(pointer))
                written = written && directory->WriteTree();
        const uint32_t end = written ? tree.GetEndOfData() : 0;
        if (end > 0 && end <= block->GetSize())
            writer.SetEXIFBlock(block->GetBlock(), int32_t(end));
        else
            DebugMessage("CTaskServerSaveFromKv::RunTask - no EXIF block for %s", context.fSources[0].GetPath().c_str());
    }
    writer.SetXMPBlock(document->GetXMPPacket(true));
}

int16_t CTaskServerSaveFromKv::RunPSD(CTaskContextSaveFromKv& context)
{
    if (!context.fOutputStream || !gStreamFactory) {
        // Nothing is rendered for a document that has nowhere to go.
        DebugMessage("CTaskServerSaveFromKv::RunTask - no output stream for %s", context.fDestination.GetPath().c_str());
        return CPSDWriter::kResultNoStream;
    }
    CProgress* progress = fImageData ? fImageData->GetProgress() : nullptr;
    const int32_t count = context.GetSourceCount();
    // The temporary TIFFs live until the writer is gone: the composite is read from the first.
    std::vector<std::unique_ptr<CStream>> streams;
    std::vector<CFileSpec> foreignFiles;
    auto writer = std::make_unique<CPSDWriter>(context.fOutputStream.get(), fImageData, context.fSources);
    int16_t result = 0;
    for (int32_t i = 0; i < count && result == 0; ++i) {
        std::unique_ptr<CStream> temporary(gStreamFactory->OpenStream(CFileSpec(CFileSpec::kTemporaryIncrementPath)));
        if (!temporary) {
            DebugMessage("CTaskServerSaveFromKv::RunTask - no temporary file for layer %d of %s", i + 1,
                         context.fDestination.GetPath().c_str());
            result = kResultFailed;
            break;
        }
        const CFileSpec tiff = temporary->GetFileSpec();
        if (progress)
            progress->SetSubRange(double(i) / count, (i + 0.5) / count);
        const CFileSpec& source = context.fSources[size_t(i)];
        CImageSetting* setting =
            (size_t(i) < context.fSettings.size() ? context.fSettings[size_t(i)] : context.fSettings[0]).get();
        if (!context.fForeignSource) {
            result = SaveTIFF(source, setting, temporary.get(), tiff, nullptr, false, &context);
        } else {
            // The foreign renderer writes the file itself; it is read through a new stream.
            temporary->SetDeleteOnClose(false);
            temporary.reset();
            foreignFiles.push_back(tiff);
            result = SaveTIFF(source, setting, nullptr, tiff, nullptr, i == 0, &context);
            if (result == 0 && !(temporary.reset(gStreamFactory->OpenStream(tiff)), temporary)) {
                DebugMessage("CTaskServerSaveFromKv::RunTask - the rendering of %s cannot be read", source.GetPath().c_str());
                result = kResultFailed;
            }
        }
        CStream* stream = temporary.get();
        if (temporary)
            streams.push_back(std::move(temporary));
        if (result != 0)
            break;
        if (i == 0)
            SetPSDMetadata(*writer, context);
        stream->SetPosition(0);
        if (progress)
            progress->SetSubRange((i + 0.5) / count, (i + 1.0) / count);
        // A layer the writer refuses fails the job: its records announce every layer.
        const int16_t added = writer->AddImage(stream, progress);
        if (added == CPSDWriter::kResultCancelled)
            result = 1;
        else if (added != 0)
            result = added;
    }
    writer.reset();
    streams.clear();
    for (const CFileSpec& file : foreignFiles)
        gStreamFactory->DeleteFile(file);
    return result;
}

int16_t CTaskServerSaveFromKv::ExportForeign(const CFileSpec& source, CImageSetting* setting,
                                             const CFileSpec& destination, CTaskContextSaveFromKv* context)
{
    CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr;
    std::unique_ptr<CRawImageFile> document(browser ? browser->CreateForeignImageFile(source, 0) : nullptr);
    if (!document)
        return kResultNoSource;
    // The renderer writes the file itself; the job's own stream would replace it when the job
    // ends. A layered document's stream stays: its layer files are written here one by one.
    if (context && ExportExtension(context->fDestination) != "psd")
        context->DeleteStream();
    const int16_t quality = context ? context->fJpegQuality : int16_t(-1);
    const int32_t exported = fForeignRenderer->ExportForeignFile(document.get(), setting, destination, quality, 0);
    if (exported < 0) {
        CProgress* progress = fImageData ? fImageData->GetProgress() : nullptr;
        if (progress && progress->IsCancelled())
            return 1;
        DebugMessage("CTaskServerSaveFromKv::SaveTIFF - %s could not be exported (%d)", source.GetPath().c_str(),
                     int(exported));
        return kResultForeignExportFailed;
    }
    return 0;
}

void CTaskServerSaveFromKv::SetProcessImage(tProcessImage hook) { gProcessImage = hook; }
void CTaskServerSaveFromKv::SetFreeSpaceSource(tFreeSpace hook) { gFreeSpace = hook; }
void CTaskServerSaveFromKv::SetBufferLimit(uint64_t bytes) { gBufferLimit = bytes; }
void CTaskServerSaveFromKv::SetIntermediateTiffFilter(tIntermediateTiff hook) { gIntermediateTiff = hook; }
void CTaskServerSaveFromKv::SetSystemTakesXMP(tSystemTakesXMP hook) { gSystemTakesXMP = hook ? hook : SystemTakesXMP; }

void CTaskServerSaveFromKv::SetProgressWindow(double start, double end, const CFileSpec& file)
{
    CMutexProtector lock(fProgressMutex);
    fProgressStart = start;
    fProgressEnd = end;
    fProgressFile = file;
}

void CTaskServerSaveFromKv::GetProgressWindow(double& start, double& end, CFileSpec& file) const
{
    CMutexProtector lock(fProgressMutex);
    start = fProgressStart;
    end = fProgressEnd;
    file = fProgressFile;
}

int16_t CTaskServerSaveFromKv::SaveTIFF(const CFileSpec& source, CImageSetting* setting, CStream* output,
                                        const CFileSpec& destination, CRawImageFile* document, bool addXMP,
                                        CTaskContextSaveFromKv* context)
{
    CTimeline timeline;
    const auto logTimeline = [&] {
        if (!IsDebugKeySet("exportTimer"))
            return;
        timeline.Stop();
        DebugMessage("SaveTIFF timeline. %s. File %s", timeline.Report().c_str(), source.GetPath().c_str());
    };
    if (CTask* job = GetCurrentJob())
        if (auto* running = dynamic_cast<CTaskContextSaveFromKv*>(job->GetContext()))
            context = running;
    // A foreign image is decoded by the renderer: a job of foreign sources hands it over, and
    // so does the renderer itself when it gives its own document to be developed here.
    const bool foreign = fForeignRenderer && ((fCaptureFlow && context && context->fForeignSource) ||
                                              (document && document->IsForeignImage()));
    if (!output && !foreign) {
        logTimeline();
        return kResultNoSource;
    }
    if (!fImageData || !fCorrection || !fDescription || !setting || !setting->GetImageCorrection() ||
        !setting->GetImageDescription()) {
        logTimeline();
        return kResultNoSource;
    }

    std::unique_ptr<CRawImageFile> opened;
    if (!document) {
        opened = std::make_unique<CRawImageFile>(source, false, 0);
        document = opened.get();
    }
    auto open = std::make_unique<CRawImageFile::CTempOpen>(document, true);
    if (open->Failed() || !document->ContainsRawData() || (foreign && (!output || !document->IsForeignImage()))) {
        open.reset();
        opened.reset();
        const int16_t result = foreign ? ExportForeign(source, setting, destination, context) : kResultNoSource;
        if (result == kResultNoSource)
            DebugMessage("CTaskServerSaveFromKv::SaveTIFF - %s holds no raw data", source.GetPath().c_str());
        logTimeline();
        return result;
    }

    const CSourceInfo* sourceInfo = document->GetSourceInfo();
    int32_t imageWidth = 0, imageHeight = 0;
    document->GetImageSize(imageWidth, imageHeight);
    if (imageWidth <= 0 || imageHeight <= 0)
        imageWidth = imageHeight = 100;

    fImageData->ApplySetting(*setting);
    CImageCorrection& correction = *fCorrection;
    CImageDescription& description = *fDescription;

    if (!destination.GetPath().empty()) {
        // The estimate scales the image by the zoom itself, so a foreign image's size goes in
        // before it is scaled below.
        const double estimate = double(fImageData->GetOutputByteCount(imageWidth, imageHeight));
        const tFreeSpace freeSpace = gFreeSpace.load();
        const double available = freeSpace ? freeSpace(destination)
                                           : (gStreamFactory ? gStreamFactory->GetFreeSpace(destination) : 0.0);
        if (estimate > available - kSpareDiskBytes) {
            DebugMessage("CTaskServerSaveFromKv::SaveTIFF - %.0f bytes needed, %.0f free for %s", estimate, available,
                         destination.GetPath().c_str());
            logTimeline();
            return 14;
        }
    }
    // A foreign image has no capture record: it is rendered by the renderer at the zoomed size,
    // and the crop below is taken from that size.
    if (foreign)
        ForeignRenderSize(imageWidth, imageHeight, description.GetZoom());
    else if (!sourceInfo || sourceInfo->GetSourceType() != 1) {
        DebugMessage("CTaskServerSaveFromKv::SaveTIFF - %s is not a camera capture", source.GetPath().c_str());
        logTimeline();
        return kResultNothingRendered;
    }

    // ---- Development ----
    CProgress* progress = fImageData->GetProgress();
    const double rangeStart = progress ? progress->GetSubRangeStart() : 0.0;
    const double rangeEnd = progress ? progress->GetSubRangeEnd() : 1.0;
    const double developEnd = rangeStart + (rangeEnd - rangeStart) / 1.5;
    if (progress)
        progress->SetSubRange(rangeStart, developEnd);
    SetProgressWindow(rangeStart, developEnd, document->GetFileSpec());

    const double rotation = description.GetRotation();
    const bool mirror = description.GetMirror();
    tRelativeCrop crop = description.GetRelativeCrop();
    if (mirror)
        crop = tRelativeCrop(1.0 - crop.fRight, crop.fTop, 1.0 - crop.fLeft, crop.fBottom);
    const CTemplateRect<int32_t> cropPixels =
        PixelCropRect(imageWidth, imageHeight, crop, true, mirror ? -rotation : rotation);
    const bool rotated = std::fabs(rotation) > kNoRotation;
    CXRect rect(cropPixels.fLeft, cropPixels.fTop, cropPixels.fRight, cropPixels.fBottom);
    if (rotated) {
        CTemplateRect<double> turned(cropPixels.fLeft, cropPixels.fTop, cropPixels.fRight, cropPixels.fBottom);
        const CTemplateRect<double> bounds = RotatedBoundingRect(turned, rotation);
        rect = CXRect(RoundHalfAway(bounds.fLeft), RoundHalfAway(bounds.fTop), RoundHalfAway(bounds.fRight),
                      RoundHalfAway(bounds.fBottom));
    }
    int32_t width = rect.GetWidth(), height = rect.GetHeight();
    if (width <= 0 || height <= 0) {
        DebugMessage("CTaskServerSaveFromKv::SaveTIFF - %s has nothing to develop", source.GetPath().c_str());
        logTimeline();
        return kResultNothingRendered;
    }

    // A picture that is not straightened is developed straight into the intermediate TIFF's strip;
    // when that buffer cannot be had, the development gets a buffer of its own as usual.
    CIntermediateTiff intermediate;
    const bool inPlace = !rotated && intermediate.Start(width, height) && intermediate.Strip();
    if (!inPlace)
        intermediate.Reset();
    std::unique_ptr<uint16_t[]> owned = inPlace ? nullptr : NewBuffer(uint64_t(width) * uint64_t(height) * 3);
    uint16_t* pixels = inPlace ? intermediate.Strip() : owned.get();
    if (!pixels) {
        // Developing into no buffer would report a picture that was never made.
        DebugMessage("CTaskServerSaveFromKv::SaveTIFF - tempProcessBuffer, Out of memory");
        logTimeline();
        return foreign ? kResultForeignNoBuffer : kResultNoMemory;
    }
    PostText("TaskMessage#0");

    // The record outlives the line path, which reads its sharpening values through the
    // correction; the correction lets go of it first.
    sProcessParams job;
    CSharpenReference sharpenReference(&correction);
    int16_t result = 0;
    if (foreign) {
        timeline.Mark("ProcessImageStart");
        CStreamDirectMemory rendered(pixels, uint32_t(std::min<uint64_t>(uint64_t(width) * height * 6, UINT32_MAX)));
        rendered.SetByteOrder(std::endian::native == std::endian::big);
        if (fForeignRenderer->RenderForeignFile(&rendered, document, progress, setting, rect) < 0) {
            DebugMessage("CTaskServerSaveFromKv::SaveTIFF - %s could not be rendered", source.GetPath().c_str());
            result = progress && progress->IsCancelled() ? 1 : kResultForeignRenderFailed;
        }
        // The pixels are at the output's size already, in the working space: the line path
        // neither scales them again nor takes them for a camera's colours.
        description.SetZoom(100);
        correction.SetApplyCM(false);
        timeline.Mark("ProcessImageEnd");
    } else {
        Matrix3x1 gains(1, 1, 1);
        if (correction.GetColorTemperature() == 0) {
            double own[3] = {1, 1, 1};
            document->GetCaptureWhiteGains(own);
            gains = Matrix3x1(own[0], own[1], own[2]);
        } else {
            gains = TemperatureToGainsForCamera(document->GetCCDType(), document->GetIRFilter(),
                                                correction.GetColorTemperature(), correction.GetTint());
        }
        CIndexedLock exportLock(fTaskManager, CTaskManager::kMutexExportProcessing);
        PostText("TaskMessage#1");
        FillProcessParams(job, correction, description, *document, gains, rect);
        result = BuildExportClarifyMap(job, correction, *document);
        timeline.Mark("ProcessImageStart");
        if (result == 0) {
            CStreamDirectMemory developed(pixels,
                                          uint32_t(std::min<uint64_t>(uint64_t(width) * height * 6, UINT32_MAX)));
            developed.SetByteOrder(std::endian::native == std::endian::big);
            bool headerChanged = false;
            const tProcessImage hook = gProcessImage.load();
            const bool developedOk = (hook ? hook : DefaultProcessImage)(
                fCameraImage, &developed, document, progress, job, &headerChanged, context && context->fDriverFlag);
            if (!developedOk) {
                // A cancel is reported as such; any other end of the development is a failure.
                result = progress && progress->IsCancelled() ? 1 : kResultDevelopmentFailed;
            } else {
                if (headerChanged && !document->RewriteHeader())
                    DebugMessage("CTaskServerSaveFromKv::SaveTIFF - the header of %s could not be rewritten",
                                 source.GetPath().c_str());
                if (job.fMicro.fCentreX > 0 && job.fMicro.fCentreY > 0) {
                    job.fMicro.fOffsetX = rect.fLeft - job.fMicro.fCentreX;
                    job.fMicro.fOffsetY = rect.fTop - job.fMicro.fCentreY;
                    correction.SetSharpenAdjustment(&job.fMicro);
                }
            }
        }
        timeline.Mark("ProcessImageEnd");
    }

    // ---- Intermediate TIFF ----
    std::unique_ptr<uint16_t[]> tiff;
    uint32_t tiffBytes = 0;
    if (result == 0) {
        if (mirror)
            ReverseRows(pixels, width, height);
        if (rotated) {
            if (Straighten(owned, width, height, rotation, cropPixels.Width(), cropPixels.Height())) {
                pixels = owned.get();
            } else {
                DebugMessage("CTaskServerSaveFromKv::SaveTIFF - rotation, Out of memory");
                result = kResultNoMemory;
            }
        }
    }
    if (result == 0) {
        if (!inPlace && !intermediate.Start(width, height)) {
            DebugMessage("CTaskServerSaveFromKv::SaveTIFF - tempBuffer OutOfMemory");
            result = kResultNoMemory;
        } else {
            tiffBytes = intermediate.Finish(pixels);
            tiff = intermediate.TakeBuffer();
            if (const tIntermediateTiff filter = gIntermediateTiff.load(); filter && tiffBytes)
                filter(reinterpret_cast<uint8_t*>(tiff.get()), tiffBytes);
        }
    }
    pixels = nullptr;
    owned.reset();
    intermediate.Reset();
    if (progress) {
        progress->SetSubRange(progress->GetSubRangeEnd(), rangeEnd);
        if (result == 0 && progress->IsCancelled())
            result = 1;
    }

    // ---- Final TIFF ----
    open.reset();
    opened.reset();
    timeline.Mark("TiffStart");
    CScannerTIFF* scanner = fImageData->GetScannerTIFF();
    if (result == 0 && tiff) {
        auto* input = tiffBytes ? new CStreamDirectMemory(tiff.get(), tiffBytes) : nullptr;
        if (!input || !scanner || !scanner->AttachStream(input)) {
            delete input;
            DebugMessage("CTaskServerSaveFromKv::SaveTIFF - the developed image of %s cannot be read back",
                         source.GetPath().c_str());
            result = kResultNothingRendered;
        } else {
            PostText("TaskMessage#2");
            fImageData->SetInputProfile(nullptr);
            fImageData->FitDescriptionToSource();
            fImageData->UpdateCorrections();
            int16_t line = 0;
            if (!fImageData->WriteTiffHeader(*output)) {
                DebugMessage("CTaskServerSaveFromKv::SaveTIFF - the TIFF of %s cannot be started",
                             source.GetPath().c_str());
                line = kResultNothingRendered;
            } else {
                line = fImageData->Process(output, nullptr);
            }
            timeline.Mark("LinesEnd");
            scanner->Close();
            // A cancelled or failed line path is reported as such, with or without a source path;
            // so is metadata that cannot be written, which leaves the file no whole export.
            if (line != -1)
                result = line;
            else if (foreign ? !AddForeignMetadata(*document, output, addXMP)
                             : !source.GetPath().empty() && !AddMetadata(source, output, correction, width, height, addXMP))
                result = kResultMetadataNotWritten;
        }
        PostText("");
    }
    timeline.Mark("TiffEnd");
    tiff.reset();
    logTimeline();
    return result;
}
