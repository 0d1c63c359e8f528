/*
 * Builds the parameter sets that jobs carry to their servers and settles who frees what in them.
 * Constructors pass their server kind to the base, copy file references and take over the objects
 * handed in as unique_ptr; other pointers are merely stored. The export context keeps its sources,
 * first sources and settings in parallel lists, which AddSource extends together. Results and
 * images leave a context by being taken out of it, and what remains goes when it is cleared or
 * destroyed.
 */
#include "UTaskContext.h"

#include "UClarify.h"
#include "UDustPoint.h"
#include "UGenImage.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "UTokenNameHandler.h"

#include <cmath>

// The destructors are defined in this file, where the includes complete the types that the header
// only forward-declares for its unique_ptr members.
CTaskContext::~CTaskContext() = default;

CTaskContextImageFileReader::CTaskContextImageFileReader(CThumbnailHandler* browser, CColorManager* colorManager,
                                                         int32_t operation, const CFileSpec& file,
                                                         std::unique_ptr<std::vector<CFileSpec>> sourceFiles)
    : CTaskContext(kServerKindImageFileReader), fBrowser(browser), fColorManager(colorManager),
      fOperation(operation), fFile(file), fSourceFiles(std::move(sourceFiles))
{
}

// A job withdrawn before it ran, or a server that never got to hand them on, leaves its images
// here; they go with the context.
CTaskContextImageFileReader::~CTaskContextImageFileReader()
{
    // Both lists hold plain pointers, which the vectors would drop without deleting the objects.
    ClearImages();
    ClearDocuments();
}

void CTaskContextImageFileReader::ClearDocuments()
{
    for (CRawImageFile* document : fDocuments)
        delete document;
    // Emptying the list lets the destructor call this again without deleting twice. Whoever takes
    // a document over must remove its pointer from the list first, or it is deleted here as well.
    fDocuments.clear();
}

void CTaskContextImageFileReader::ClearImages()
{
    for (CGenImage* image : fImages)
        delete image;
    fImages.clear();
}

// The count of files to import starts at the number of sources, so a job of three files reads 3
// before its run begins.
CTaskContextImport::CTaskContextImport(const std::vector<CFileSpec>& sources, const CFileSpec& destination,
                                       std::unique_ptr<CExportNameHandler> nameHandler,
                                       std::unique_ptr<CHistoryEntry> setting, std::unique_ptr<CStreamable> metadata,
                                       int32_t reportKey)
    : CTaskContext(kServerKindImport), fSources(sources), fDestination(destination),
      fNameHandler(std::move(nameHandler)), fSetting(std::move(setting)), fMetadata(std::move(metadata)),
      fReportKey(reportKey), fFilesToImport(int32_t(sources.size()))
{
}

CTaskContextImport::~CTaskContextImport() = default;

CTaskContextSaveFromKv::CTaskContextSaveFromKv(const CFileSpec& source, const CFileSpec& destination,
                                               std::unique_ptr<CStream> stream, std::unique_ptr<CHistoryEntry> setting,
                                               bool userCrop, bool fastPreview, bool recordInHistory,
                                               CExportJob* exportJob, int32_t historyAction, int32_t exportBatch)
    : CTaskContext(kServerKindSaveFromKv), fOutputStream(std::move(stream)), fDestination(destination),
      fRecordInHistory(recordInHistory), fUserCrop(userCrop), fExportJob(exportJob), fHistoryAction(historyAction),
      fExportBatch(exportBatch), fFastPreview(fastPreview)
{
    // Goes through AddSource so that the first source gets its entry in all three lists, like
    // those added later.
    AddSource(source, std::move(setting));
}

CTaskContextSaveFromKv::~CTaskContextSaveFromKv() = default;

void CTaskContextSaveFromKv::AddSource(const CFileSpec& source, std::unique_ptr<CHistoryEntry> setting)
{
    fSources.push_back(source);
    // Keeps the reference as submitted; SetSource replaces only the entry in fSources.
    fFirstSources.push_back(source);
    fSettings.push_back(std::move(setting));
}

void CTaskContextSaveFromKv::SetSource(int32_t index, const CFileSpec& source, bool temporary)
{
    // Checked while the index is still signed: -1 cast to size_t would become a huge position.
    if (index < 0 || index >= GetSourceCount())
        return;
    fSources[size_t(index)] = source;
    // Assigning overwrites an earlier mark, so a source replaced again by a lasting file no longer
    // counts as temporary.
    fTemporarySources[index] = temporary;
}

bool CTaskContextSaveFromKv::IsTemporarySource(int32_t index) const
{
    // An index that SetSource never touched has no entry and counts as not temporary; find adds
    // none, as operator[] would.
    const auto entry = fTemporarySources.find(index);
    return entry != fTemporarySources.end() && entry->second;
}

void CTaskContextSaveFromKv::DeleteStream()
{
    fOutputStream.reset();
}

void CTaskContextSaveFromKv::ClearSettings()
{
    // The sources stay, so afterwards the source count no longer says how many settings there are.
    fSettings.clear();
}

void CTaskContextSaveFromKv::SetPreview(std::vector<uint16_t> pixels, int32_t width, int32_t height)
{
    // The buffer is moved in, not copied. The caller must see that it holds width x height x 3
    // values: 300 x 200 pixels take 180000.
    fPreview = std::move(pixels);
    fPreviewWidth = width;
    fPreviewHeight = height;
}

CTaskContextProcessCrop::CTaskContextProcessCrop(const CFileSpec& file, const sProcessParams& params,
                                                 std::unique_ptr<CImageCorrection> correction)
    : CTaskContext(kServerKindProcessCrop), fFile(file), fParams(params), fCorrection(std::move(correction))
{
}

CTaskContextProcessCrop::~CTaskContextProcessCrop() = default;

void CTaskContextProcessCrop::ReleaseClarifyMap()
{
    delete fParams.fClarifyMap;
    // With the pointer null a second call does nothing, since deleting null has no effect.
    fParams.fClarifyMap = nullptr;
}

std::vector<uint16_t> CTaskContextProcessCrop::TakeResult()
{
    std::vector<uint16_t> result;
    // The swap leaves fResult empty without copying pixels, so HasResult turns false and a second
    // call returns an empty vector.
    result.swap(fResult);
    return result;
}

// The pixels are moved in, but the dust point is copied into an object of the context's own, so
// the job does not depend on the caller's point.
CTaskContextProcessBuffer::CTaskContextProcessBuffer(const CFileSpec& file, std::vector<uint16_t> pixels,
                                                     const CDustPoint& point, int32_t index)
    : CTaskContext(kServerKindProcessBuffer), fFile(file), fDustPoint(std::make_unique<CDustPoint>()), fIndex(index),
      fPixels(std::move(pixels))
{
    *fDustPoint = point;
}

CTaskContextProcessBuffer::~CTaskContextProcessBuffer() = default;

// The shot and its offsets are only pointed to, so they must outlive the job's use of them.
CTaskContextProcessSixShot::CTaskContextProcessSixShot(double rotation, CRawImageBuffer* shot,
                                                       const int32_t* shotOffsets, int32_t sliceIndex,
                                                       int32_t sliceCount, int32_t pass, int32_t logFlag)
    : CTaskContext(kServerKindProcessSixShot), fOrientation(NormalizeOrientation(rotation)), fShot(shot),
      fShotOffsets(shotOffsets), fSliceIndex(sliceIndex), fSliceCount(sliceCount), fPass(pass), fLogFlag(logFlag)
{
}

CTaskContextProcessSixShot::~CTaskContextProcessSixShot() = default;

// Halfway between two quarter turns rounds away from zero; a rotation that is no number is none.
int32_t CTaskContextProcessSixShot::NormalizeOrientation(double degrees)
{
    if (!std::isfinite(degrees))
        return 0;
    // Reducing by full turns first keeps the value within -4 to 4, so even a huge rotation
    // converts to int32_t. 45 degrees gives 0.5 and rounds to 1; -45 rounds to -1.
    const double quarters = std::round(std::fmod(degrees, 360.0) / 90.0);
    // The remainder of a negative number is negative in C++, hence the added 4: -90 degrees gives
    // -1, then 3, thus 270. 359 degrees rounds to 4 quarters and wraps to 0.
    const int32_t turns = (int32_t(quarters) % 4 + 4) % 4;
    return turns * 90;
}

CTaskContextRawCorrection::CTaskContextRawCorrection(const CFileSpec& first, const CFileSpec& second, int32_t value)
    : CTaskContext(kServerKindRawCorrection), fFirst(first), fSecond(second), fValue(value)
{
}

CTaskContextRawCorrection::~CTaskContextRawCorrection() = default;
