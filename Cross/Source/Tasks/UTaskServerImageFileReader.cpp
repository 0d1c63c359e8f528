/*
 * Runs folder, preview and raw reads on a thread of their own and delivers the outcome on the main
 * thread. RunTask picks the read from the job's context; the read leaves its results in that
 * context, in the preview cache or in fRawBuffer, and FinishJob ends the job with the read's code.
 * FinishTask then hands the results to the browser model or the capture flow. The raw buffer and
 * its sizes pass between the threads without a lock and rely on that order, while the folder
 * listing is guarded by fListingLock because IsListingCurrent may ask for it during a read.
 */
#include "UTaskServerImageFileReader.h"

#include "UCaptureFlow.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UImageCache.h"
#include "UHighlightRecoverer.h"
#include "UMutex.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "UCustomWhiteSelection.h"
#include "UStitchInterface.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UThumbnailHandler.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <map>
#include <thread>

namespace {
constexpr int32_t kProgressRange = 1000;
// How long a folder read waits once for a file that is being copied.
constexpr auto kCopyWait = std::chrono::milliseconds(1000);
// A folder read asks whether it was cancelled before the first file and after every fifth.
constexpr int32_t kCancelQuestionEvery = 5;
}   // namespace

CTaskServerImageFileReader::CTaskServerImageFileReader()
    : CTaskServer(kServerKindImageFileReader, kThreadName), fProgress(std::make_unique<CProgressBackground>(this))
{
}

CTaskServerImageFileReader::~CTaskServerImageFileReader()
{
    // The thread goes first: a running read still uses the raw buffer, the progress and the
    // listing, which are destroyed before the base class's own destructor runs.
    StopThread();
    delete[] fRawBuffer;
}

void CTaskServerImageFileReader::RunTask()
{
    CTask* job = GetCurrentJob();
    auto* context = job ? dynamic_cast<CTaskContextImageFileReader*>(job->GetContext()) : nullptr;
    int16_t result = 0;
    // Without a context of the reader's type nothing is read, the progress is not started and the
    // job ends with 0.
    if (context) {
        fProgress->Start(kProgressRange, nullptr, false, false);
        switch (context->fOperation) {
        case CTaskContextImageFileReader::eReadRaw:
            result = ReadRaw(*context);
            break;
        case CTaskContextImageFileReader::eReadPreview:
            result = ReadPreview(*context);
            break;
        case CTaskContextImageFileReader::eReadDirectory:
            result = ReadDirectory(*context);
            break;
        default:
            break;
        }
    }
    // This comes last because the main thread may pick up the results as soon as the job has
    // ended.
    FinishJob(int32_t(result));
}

void CTaskServerImageFileReader::StoreListing(const CFileSpec& folder, const std::vector<CFileSpec>& files,
                                              const std::vector<CDateTime>& dates)
{
    // Folder, files and dates change under one lock, so a reader of the listing cannot pair one
    // folder with the files of another.
    std::lock_guard<std::mutex> lock(fListingLock);
    fListedFolder = folder;
    fListedFiles = files;
    fListedDates = dates;
}

void CTaskServerImageFileReader::SetListingInProgress(bool on)
{
    std::lock_guard<std::mutex> lock(fListingLock);
    fListingInProgress = on;
}

std::vector<CFileSpec> CTaskServerImageFileReader::GetFilesBeingCopied()
{
    std::lock_guard<std::mutex> lock(fListingLock);
    return fFilesBeingCopied;
}

int16_t CTaskServerImageFileReader::ReadDirectory(CTaskContextImageFileReader& context)
{
    // Until the new listing is stored, IsListingCurrent answers false instead of comparing the one
    // about to be replaced.
    SetListingInProgress(false);
    CThumbnailHandler* browser = context.fBrowser;
    if (context.fFile.GetPath() != CCaptureFlow::kRazarCollectionPath) {
        std::vector<CFileSpec> files;
        std::vector<CDateTime> dates;
        fListingFilter.clear();
        if (gStreamFactory)
            files = gStreamFactory->DirectoryContents(context.fFile, fListingFilter, false, &dates);
        // Keeps dates parallel to files, one date for each file, even if the listing gave fewer
        // dates or there was no stream factory.
        dates.resize(files.size());
        StoreListing(context.fFile, files, dates);
        context.fSourceFiles = std::make_unique<std::vector<CFileSpec>>(files);
    }
    // The razar collection's files were given by the submitter; the stored listing stays.
    const std::vector<CFileSpec> entries = context.fSourceFiles ? *context.fSourceFiles : std::vector<CFileSpec>();
    // Set after StoreListing, so whoever sees the flag on also sees the listing that belongs to
    // this read.
    SetListingInProgress(true);

    // Finds a document of the snapshot by its path. The values point into the job's
    // fKnownDocuments, which must not change while the map is in use; of two entries with the same
    // path the first is kept.
    std::map<std::string, const CTaskContextImageFileReader::sKnownDocument*> known;
    for (const auto& document : context.fKnownDocuments)
        known.emplace(document.fFile.GetPath(), &document);

    bool cancelled = fProgress->IsCancelled();
    const int32_t n = int32_t(entries.size());
    // Counting from 1 makes the fraction reach 1.0 with the last file and puts the cancel
    // questions after files 5, 10 and so on. With 12 files, a cancel that arrives after the tenth
    // is not noticed and the read ends with 0. Without a browser model the loop does not run at
    // all.
    for (int32_t i = 1; i <= n && !cancelled && browser; ++i) {
        const CFileSpec& file = entries[size_t(i - 1)];
        // A file that a job of the system is writing is neither opened nor present.
        if (!browser->IsFileBeingWritten(file)) {
            CDateTime creation, modification;
            browser->GetFileDates(file, creation, modification);
            bool selected = false;
            bool unchanged = false;
            if (auto found = known.find(file.GetPath()); found != known.end()) {
                // Path and modification date together decide whether the model's document is still
                // good. A known file with another date is read anew but keeps its selection.
                unchanged = found->second->fFileDate == modification;
                selected = found->second->fSelected;
            }
            if (unchanged) {
                context.fPresentFiles.push_back(file);
            } else {
                // A file still being copied is waited for once, and never again by this reader.
                if (browser->IsFileBeingCopied(file) &&
                    std::find(fFilesBeingCopied.begin(), fFilesBeingCopied.end(), file) == fFilesBeingCopied.end()) {
                    std::this_thread::sleep_for(kCopyWait);
                    if (!browser->IsFileBeingCopied(file)) {
                        // The copy ended during the wait, so the dates fetched before it are out
                        // of date. The document must carry the final modification date, or the
                        // next folder read would take the file for changed.
                        browser->GetFileDates(file, creation, modification);
                    } else {
                        // The lock is for GetFilesBeingCopied on other threads. The search above
                        // needs none, since this thread is the one that adds entries. A file that
                        // is still being copied is recorded here and then opened as it stands.
                        std::lock_guard<std::mutex> lock(fListingLock);
                        fFilesBeingCopied.push_back(file);
                    }
                }
                CRawImageFile* document = new CRawImageFile(file, false, 0);
                // Raw comes first; a file without raw data, or with another source type, is tried
                // as a foreign image. If that gives null the file is skipped and ends up neither
                // among the documents nor among the present files.
                if (!document->ContainsRawData() || document->GetSourceType() != 1) {
                    delete document;
                    document = browser->CreateForeignImageFile(file, 0);
                }
                if (document) {
                    CDateTime captureDate;
                    document->GetCaptureDateTime(captureDate);
                    // Year 0 counts as no capture date. The file's creation date then stands in
                    // for it, with a GMT offset of 0.
                    if (captureDate.GetYear() == 0) {
                        captureDate = creation;
                        captureDate.SetGMTOffset(0);
                        document->SetCaptureDateTime(captureDate);
                    }
                    // This is the date that the snapshot of a later folder read brings back as
                    // fFileDate for the comparison above.
                    document->SetFileDateTime(modification);
                    document->SetSelected(selected);
                    // The context holds plain pointers from here on; a cancelled read gives them
                    // up through ClearDocuments.
                    context.fDocuments.push_back(document);
                }
            }
        }
        fProgress->SetFraction(double(i) / double(n));
        if (i % kCancelQuestionEvery == 0)
            cancelled = fProgress->IsCancelled();
    }
    SetListingInProgress(false);
    // A cancelled read leaves neither documents nor present files, so a half-read folder cannot be
    // taken for the whole one.
    if (cancelled) {
        context.ClearDocuments();
        context.fPresentFiles.clear();
        return kReadCancelled;
    }
    return 0;
}

bool CTaskServerImageFileReader::IsListingCurrent()
{
    CFileSpec folder;
    std::vector<CFileSpec> files;
    std::vector<CDateTime> dates;
    {
        // The listing is copied under the lock and the folder listed again outside it, so a slow
        // disk does not hold up the reader's thread.
        std::lock_guard<std::mutex> lock(fListingLock);
        if (!fListingInProgress || fListedDates.empty())
            return false;
        folder = fListedFolder;
        files = fListedFiles;
        dates = fListedDates;
    }
    if (!gStreamFactory)
        return false;
    std::vector<CDateTime> freshDates;
    // The empty filter matches the one ReadDirectory uses after clearing it; fListingFilter itself
    // is the reader's and is not under the lock. The vectors are compared in order, so a single
    // file with a new date is enough for false.
    const std::vector<CFileSpec> fresh = gStreamFactory->DirectoryContents(folder, {}, false, &freshDates);
    return fresh == files && freshDates == dates;
}

int16_t CTaskServerImageFileReader::ReadPreview(CTaskContextImageFileReader& context)
{
    if (context.fForeignFile) {
        // A document of the reader's own: the model's documents stay the main thread's.
        CRawImageFile* document = context.fBrowser ? context.fBrowser->CreateForeignImageFile(context.fFile, 0) : nullptr;
        delete document;
        return document ? 0 : -1;
    }
    // The cache is keyed by the path: a cached preview needs no open of the file.
    const std::string key = context.fFile.GetPath();
    CImageCacheTemplate<unsigned char>* cache = context.fPreviewCache;
    if (!cache)
        return -1;
    if (cache->Contains(key))
        return 0;
    auto document = std::make_unique<CRawImageFile>(context.fFile, false, 0);
    // One open serves the size and the pixels: each open parses the file's directories again.
    const CRawImageFile::CTempOpen open(document.get(), true);
    int32_t width = 0, height = 0;
    // With a null buffer this call asks for the size alone; the second call below fetches the
    // pixels.
    if (const int16_t sized = document->ReadPreview(nullptr, width, height); sized != 0)
        return sized;
    // The size comes from the file: it is bounded before anything is allocated.
    const uint64_t bytes = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * kPreviewChannels;
    if (bytes == 0 || bytes > kMaxPreviewBytes) {
        DebugMessage("CTaskServerImageFileReader::ReadPreview - a preview of %d x %d pixels in %s is refused", width,
                     height, key.c_str());
        return -1;
    }
    // The buffer read into is the one the cache keeps: no second buffer, no copy.
    std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[size_t(bytes)]());
    if (!pixels)
        return -1;
    int32_t readWidth = 0, readHeight = 0;
    // The read must fill the buffer it was sized for; a failure is reported, not taken as done.
    if (const int16_t read = document->ReadPreview(pixels.get(), readWidth, readHeight);
        read != 0 || readWidth != width || readHeight != height)
        return read != 0 ? read : int16_t(-1);
    // Ownership leaves the unique_ptr before the call, because AddItem takes the address of the
    // pointer and may keep the buffer.
    unsigned char* data = pixels.release();
    const int32_t added = cache->AddItem(key, uint32_t(width), uint32_t(height), &data, 0, kPreviewChannels, true);
    delete[] data;   // left to us only when the cache could not take it
    return int16_t(added);
}

int16_t CTaskServerImageFileReader::ReadRaw(CTaskContextImageFileReader& context)
{
    // The access mode is changed on a copy, so the job's own file keeps the mode it was submitted
    // with.
    CFileSpec spec = context.fFile;
    if (spec.GetAccessMode() != CFileSpec::kAccessReadOnlyCheck)
        spec.SetAccessMode(CFileSpec::kAccessReadOnly);
    auto document = std::make_unique<CRawImageFile>(spec, false, 0);
    if (!document->ContainsRawData())
        return -1;
    int32_t count = 0;
    // A null buffer makes this a question for the sample count. A negative count becomes 0 below,
    // which ends the read with -1 unless the size may grow.
    document->ReadRawData(nullptr, count, 0, true, nullptr, fExtraReadBuffer, nullptr, nullptr);
    fRawBufferSize = uint32_t(std::max(count, 0));
    CSourceInfo* source = document->GetSourceInfo();
    if (!source)
        return -1;
    CRawCaptureInfo* capture = source->GetCaptureInfo();
    const int32_t shots = document->GetShotCount();
    fSamplesPerPixel = document->GetComponentCount();
    bool mayGrow = false;
    // Multi-shot files with these sample counts take their size from GetRawSize, and their buffer
    // may be enlarged beyond the reported count. The other cases must get by with the count.
    if (shots >= 2 && (fSamplesPerPixel == 4 || fSamplesPerPixel == 6 || fSamplesPerPixel == 16)) {
        CXPoint size;
        document->GetRawSize(size);
        fRawWidth = size.fX;
        fRawHeight = size.fY;
        mayGrow = true;
    } else if (shots >= 2) {
        document->GetImageSize(fRawWidth, fRawHeight);
    } else {
        fRawWidth = capture ? capture->GetBufferInfo().GetWidth() : 0;
        fRawHeight = capture ? capture->GetBufferInfo().GetHeight() : 0;
    }
    // Worked example: 100 x 80 pixels with 4 samples need 32,000 entries. If the count was 8,000,
    // a multi-shot file of the first kind gets a buffer of 32,000, while a single-shot file gets
    // none and the read returns -1.
    const uint64_t needed = uint64_t(std::max(fRawHeight, 0)) * uint64_t(std::max(fRawWidth, 0)) *
                            uint64_t(std::max(fSamplesPerPixel, 0));
    if (needed > fRawBufferSize && mayGrow && needed <= UINT32_MAX)
        fRawBufferSize = uint32_t(needed);
    // An earlier read's buffer is freed before the new one is allocated, so the two are not held
    // at once. The null then marks a refused size or a failed allocation alike.
    delete[] fRawBuffer;
    fRawBuffer = nullptr;
    if (fRawBufferSize != 0 && fRawBufferSize >= needed && fRawBufferSize <= uint32_t(INT32_MAX))
        fRawBuffer = new (std::nothrow) uint16_t[fRawBufferSize];
    if (!fRawBuffer) {
        DebugLog("CTaskServerImageFileReader::ReadRaw, fRawBuffer == NULL");
        return -1;
    }
    // Goes in as the buffer's capacity. It is a signed 32-bit value, which is why sizes above
    // INT32_MAX were refused above.
    int32_t filled = int32_t(fRawBufferSize);
    bool recipesChanged = false;
    int32_t freed = 0;
    if (document->ReadRawData(fRawBuffer, filled, 0, true, fProgress.get(), fExtraReadBuffer, &recipesChanged,
                              &freed) == 0) {
        // The decoder let go of the buffer when it failed: it is not ours to free again.
        if (freed != 0)
            fRawBuffer = nullptr;
        return -1;
    }
    // Both debug outputs come before the seam work, so they show the samples as the decoder
    // delivered them.
    if (gDebugManager && gDebugManager->IsKeySet("DumpReadRaw"))
        DumpSamples("raw.raw", fRawBuffer, fRawBufferSize);
    if (gDebugManager && gDebugManager->IsKeySet("CreateFakeRaw"))
        WriteFakeRaw(fRawBuffer, fRawWidth, fRawHeight);
    UpdateSplitStitchRecipes(*document);
    const int32_t ccdType = capture ? capture->GetCCDType() : 0;
    SeamLessCollectData(gCwSmlHolder, ccdType, fRawBuffer, fRawWidth, fRawHeight, document->GetPath());
    if (recipesChanged && !document->UpdateMakerNote(41))
        DebugMessage("Error updating file with new split/stitch parameters\n");
    return 0;
}

void CTaskServerImageFileReader::UpdateSplitStitchRecipes(CRawImageFile& document)
{
    // Multi-shot documents are left as they are.
    if (document.GetShotCount() != 1 || !fRawBuffer)
        return;
    CSourceInfo* source = document.GetSourceInfo();
    CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    const CRawImageBufferInfo* buffer = capture ? &capture->GetBufferInfo() : nullptr;
    const int32_t ccdType = capture ? capture->GetCCDType() : 0;
    double deviations[4] = {};
    uint32_t deviationCount = 4;
    // The count goes in as the room in the array and comes back as the number filled. Without
    // values from the document, one deviation from the capture's buffer info is used, or 0.0 if
    // there is none.
    if (!document.GetBlackStandardDeviations(deviations, deviationCount) || deviationCount == 0) {
        deviations[0] = buffer ? double(buffer->GetBlackStdDev()) : 0.0;
        deviationCount = 1;
    }
    double gains[3] = {1.0, 1.0, 1.0};
    if (buffer)
        buffer->GetGains(gains);
    const int32_t backModel = document.GetBackModel();
    const double temperature = document.GetSensorTemperature();
    const int32_t blackLevel = buffer ? buffer->GetBlackLevel() : 0;

    CStitchInterface& seams = document.GetStitchInterface();
    bool detected = false;
    {
        // The interface points at this document just for the call. The pointer is set and cleared
        // under the same lock, so the next holder does not find a document that may be gone.
        CMutexProtector lock(seams.GetLock());
        seams.fRawImageFile = &document;
        seams.ConditionallyApplyBuffer(fRawBuffer, fRawWidth, fRawHeight, 0, deviations, temperature, gains[0],
                                       int32_t(std::min<uint32_t>(deviationCount, 4)), blackLevel, ccdType, backModel,
                                       &detected);
        seams.fRawImageFile = nullptr;
    }
    // New recipes go into the document first and into the file's maker note afterwards. A missing
    // or refused recipe is logged, and the other one is still tried.
    if (detected && document.GetRawHeader()) {
        if (!seams.fStitchRecipe || !document.SetStitchRecipe(*seams.fStitchRecipe))
            DebugMessage("Error in SetStitchRecipe()");
        if (!seams.fSplitRecipe)
            DebugMessage("No splitRecipe\n");
        else if (!document.SetSplitRecipe(sSplitRecipe(*seams.fSplitRecipe)))
            DebugMessage("Error in SetSplitRecipe()");
        if (!(gDebugManager && gDebugManager->IsKeySet("noStitchFileUpdate"))) {
            if (gDebugManager && gDebugManager->IsKeySet("logStitch"))
                DebugMessage("Saving new Stitch parameters in maker Note");
            if (!document.UpdateMakerNote(41))
                DebugMessage("Error updating file with new split/stitch parameters");
        }
    }
    if (gDebugManager && gDebugManager->IsKeySet("DetectBoColumns") && buffer) {
        double neutral[3] = {};
        buffer->GetNeutral(neutral);
        CHighlightRecoverer recoverer(neutral, 100, 65535, false, fRawBuffer, 1.0, 1.0, fRawWidth, fRawHeight);
        recoverer.ProcessBoColumns();
    }
}

void CTaskServerImageFileReader::DumpSamples(const char* name, const uint16_t* samples, size_t count)
{
    // Written under a temporary name, the file takes its own only when whole.
    CDumpFile file(GetDumpFolder() + name);
    // Commit is reached only after a full write. With a count of 0 the write is skipped and an
    // empty file is committed.
    if (!file.Get() || (count > 0 && std::fwrite(samples, sizeof(uint16_t), count, file.Get()) != count) ||
        !file.Commit())
        DebugLog("CTaskServerImageFileReader - the dump %s was not written", name);
}

void CTaskServerImageFileReader::WriteFakeRaw(const uint16_t* samples, int32_t width, int32_t height)
{
    if (!samples || width <= 0 || height <= 0)
        return;
    // The mosaic spread into RGB, red and green on even rows, green and blue on odd ones.
    std::vector<uint16_t> rgb(size_t(width) * size_t(height) * 3, 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // Worked example for a width of 4: the sample at x 1, y 1 has index 5 and channel 2,
            // so it lands in rgb[17], and rgb[15] and rgb[16] stay 0.
            const size_t at = size_t(y) * size_t(width) + size_t(x);
            const int32_t channel = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
            rgb[at * 3 + size_t(channel)] = samples[at];
        }
    DumpSamples("pseudoccd.raw", rgb.data(), rgb.size());
}

void CTaskServerImageFileReader::FinishTask(CTask* job)
{
    auto* context = job ? dynamic_cast<CTaskContextImageFileReader*>(job->GetContext()) : nullptr;
    if (!context)
        return;
    // The buffer is freed and nulled before the capture flow is told, so a failed raw read arrives
    // as a null buffer with kErrFailed. For the other operations a leftover buffer is simply
    // dropped.
    if (job->GetState() != kTaskDone) {
        delete[] fRawBuffer;
        fRawBuffer = nullptr;
        CCaptureFlow* flow = context->fBrowser ? context->fBrowser->GetCaptureFlow() : nullptr;
        if (context->fOperation == CTaskContextImageFileReader::eReadRaw && flow)
            flow->RawBufferArrived(context->fFile, &fRawBuffer, fRawWidth, fRawHeight, fSamplesPerPixel, kErrFailed,
                                   false);
        return;
    }
    if (!context->fBrowser) {
        delete[] fRawBuffer;
        fRawBuffer = nullptr;
        return;
    }
    CThumbnailHandler* browser = context->fBrowser;
    switch (context->fOperation) {
    case CTaskContextImageFileReader::eReadDirectory:
        browser->DirectoryRead(*context);
        break;
    case CTaskContextImageFileReader::eReadRaw:
        // The flow gets the address of the pointer. If it keeps the buffer it must null the
        // pointer, because whatever is still there is deleted right after the call.
        if (CCaptureFlow* flow = browser->GetCaptureFlow(); flow && fRawBuffer)
            flow->RawBufferArrived(context->fFile, &fRawBuffer, fRawWidth, fRawHeight, fSamplesPerPixel, 0, true);
        delete[] fRawBuffer;
        fRawBuffer = nullptr;
        break;
    case CTaskContextImageFileReader::eReadThumbnail:
    case CTaskContextImageFileReader::eReadPreview:
        if (CRawImageFile* document = browser->FindFile(context->fFile, false))
            *document->ThumbnailRequestedFlag() = false;
        // The platform's cached image goes before the redraw is asked for, so that the redraw does
        // not show the old one.
        browser->InvalidatePlatformCache(context->fFile);
        browser->UpdateThumbnail(context->fFile, true, true);
        break;
    default:
        break;
    }
}
