#pragma once
// The job server of the browser model's reads (kind 5): a folder's contents become documents, a
// file's stored preview goes into the 8-bit preview cache, and a thumbnail is refreshed, one job
// at a time on its own thread. The results are merged on the main thread when a job completes.
//
// The reader's thread never reads or changes the browser model's lists or its documents: a
// folder read compares the files it lists with the snapshot the main thread put into the job
// (path, file date and selection of every document), makes documents only for files that are
// new or changed and records which listed files are still the model's; the model merges that on
// the main thread (CThumbnailHandler::DirectoryRead).
#include "UDateTime.h"
#include "UFileReference.h"
#include "UTaskServer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CProgressBackground;
class CRawImageFile;
class CTaskContextImageFileReader;

class CTaskServerImageFileReader : public CTaskServer {
public:
    static constexpr const char* kThreadName = "ImageFile Reader";
    // The largest stored preview a preview read allocates for (width x height x 3 bytes).
    static constexpr uint64_t kMaxPreviewBytes = uint64_t(1) << 30;
    // The 8-bit previews are RGB, 3 bytes a pixel, in the file and in the cache.
    static constexpr int16_t kPreviewChannels = 3;
    // A folder read's result when it was cancelled.
    static constexpr int16_t kReadCancelled = 3;

    CTaskServerImageFileReader();
    ~CTaskServerImageFileReader() override;

    // Runs the job's request: 0 a folder read, 2 a preview read, 3 a raw read; 1 and any other
    // request read nothing and end with 0. The job ends with the request's 16-bit result.
    void RunTask() override;
    // Main thread, for every outcome: a done folder read is merged by its browser model; a done
    // thumbnail or preview read clears the document's request mark and redraws its thumbnail.
    void FinishTask(CTask* job) override;

    // Whether a folder read is processing a listing that still matches the folder on disk: the
    // folder listed again gives the same files with the same dates. Any thread.
    bool IsListingCurrent();

    // Reader's thread. 0, or 3 when the job was cancelled (its documents are then deleted).
    int16_t ReadDirectory(CTaskContextImageFileReader& context);
    // Reader's thread. 0 when the preview is in the cache (or was already), else the read's
    // failure; -1 when a foreign file does not open.
    int16_t ReadPreview(CTaskContextImageFileReader& context);
    // Reader's thread: the file's raw samples into the reader's raw buffer, which the job's
    // completion hands to the capture flow. 0, or -1 without raw data, without a source record,
    // without room for the samples or when the read fails.
    int16_t ReadRaw(CTaskContextImageFileReader& context);
    // The last raw read's buffer and its size; the buffer lives until the job's completion.
    const uint16_t* GetRawBuffer() const { return fRawBuffer; }
    uint32_t GetRawBufferSize() const { return fRawBufferSize; }
    int32_t GetRawWidth() const { return fRawWidth; }
    int32_t GetRawHeight() const { return fRawHeight; }

    // A single-shot document's seam recipes brought up to date from the raw buffer just read:
    // newly detected recipes are stored in the document and, unless "noStitchFileUpdate" is
    // set, in its file's maker note (tag 41). "DetectBoColumns" runs the blown-out column
    // detection over the buffer.
    void UpdateSplitStitchRecipes(CRawImageFile& document);
    // Debug output: the mosaic of width x height samples as 16-bit RGB (red and green on even
    // rows, green and blue on odd ones, the other two samples 0) into "pseudoccd.raw" in the
    // dump folder.
    void WriteFakeRaw(const uint16_t* samples, int32_t width, int32_t height);

    // The files a folder read waited for while they were being copied; never shrinks.
    std::vector<CFileSpec> GetFilesBeingCopied();

private:
    // The listed files, their dates and folder under fListingLock.
    void StoreListing(const CFileSpec& folder, const std::vector<CFileSpec>& files, const std::vector<CDateTime>& dates);
    void SetListingInProgress(bool on);
    // Writes the samples as they lie in memory to the named file of the dump folder.
    static void DumpSamples(const char* name, const uint16_t* samples, size_t count);

    std::unique_ptr<CProgressBackground> fProgress;
    // The raw read's results: written on the reader's thread, read by the job's completion on
    // the main thread after the job's result message.
    uint16_t* fRawBuffer = nullptr;
    uint32_t fRawBufferSize = 0;
    int32_t fRawWidth = 0;
    int32_t fRawHeight = 0;
    int32_t fSamplesPerPixel = 0;
    const void* fExtraReadBuffer = nullptr;         // nothing sets it
    std::vector<CFileSpec> fFilesBeingCopied;       // the reader's thread only
    // The last listing, read by IsListingCurrent on the main thread while a folder read may be
    // replacing it.
    std::mutex fListingLock;
    bool fListingInProgress = false;
    std::vector<CFileSpec> fListedFiles;
    std::vector<CDateTime> fListedDates;
    CFileSpec fListedFolder;
    std::set<std::string> fListingFilter;           // emptied before every listing
};
