#pragma once
// The processing source of the development: turns a raw document, or the raw buffer of a bound
// camera, into raw samples ready for development. It loads one rectangle of a document into a
// full-crop description (the samples with a mirrored read margin, the capture values, the colour
// correction), allocates the raw buffer and the raw-correction worker of an unbound source,
// estimates the memory of a development and builds the decimated raw preview of a capture.
//
// It also develops a document: one rectangle on the calling thread (GetFullCrop), or a whole
// image in parallel strips whose rows reach the output stream in order (ProcessImage).
//
// Each source has its own recursive lock, made by the task manager and held for every document
// load, so the strips of one export load one after another.
#include "UDevelopmentDriver.h"
#include "UGeometry.h"

#include <cstdint>
#include <memory>

class CCamera;
class CCaptureFlow;
class CCustomWhite;
class CLensInfo;
class CStream;
class CTaskQueues;
struct sMicroParams;
struct sProcessParams;
class CImageFileDirectory;
class CProgress;
class CRawImageBuffer;
class CRawImageFile;
class CTaskManager;
class CTaskRawCorrection;
class CXMutex;
struct sRawCrop;

class CCameraImage {
public:
    CCameraImage();
    // Bound to a camera: takes the camera's current raw buffer, which stays the camera's.
    explicit CCameraImage(CCamera* camera);
    CCameraImage(const CCameraImage&) = delete;
    CCameraImage& operator=(const CCameraImage&) = delete;
    // Releases the raw-correction worker, the own raw buffer (never a camera's), the camera
    // data block and the lock, in this order.
    ~CCameraImage();

    // The bound camera's current raw buffer, else the own one.
    CRawImageBuffer* GetRawBuffer() const;
    // True when the current buffer has this size already, or a new own buffer of this size was
    // made for a sensor type whose borders are known. A bound camera's buffer is never replaced.
    bool AllocateRawBuffer(int32_t width, int32_t height, int32_t sensorType, int32_t borderOption);
    // The own worker, else the bound camera's, else a new one started through the task manager;
    // null without a task manager.
    CTaskRawCorrection* GetRawCorrectionTask();
    // Takes the block (new uint8_t[]) and its flag; the previous block is released.
    void SetCameraData(bool valid, uint8_t* block);
    // The lock is made through the first manager given.
    void SetTaskManager(CTaskManager* taskManager);

    // Loads the document's rectangle fCropRect (output coordinates; empty for the whole image)
    // into the record with `margin` samples of mirrored read margin. Documents without a
    // complete raw header, and sources without a task manager, go through the older loader.
    // `flow` would offer its raw-buffer cache; no flow keeps one yet. `readOption` goes to the
    // document's reader. False on a failed read or allocation; the record keeps what was filled
    // and its holder releases it.
    bool LoadRawFromImageFile(CRawImageFile* document, sRawCrop* crop, bool legacy, CCaptureFlow* flow,
                              CProgress* progress, int32_t margin, bool* readOption);
    // The older loader, from the capture record stored in the document.
    bool LoadRawFromImageFileOld(CRawImageFile* document, sRawCrop* crop, bool legacy, CProgress* progress);

    // n 32-bit words as 16-bit samples (delete[] as uint16_t), all zero; null, logged, when they
    // cannot be had.
    static uint16_t* SafeBuffer(int64_t n);
    // Whether the capture record stored in the tree's tag 46274 has a bounding box.
    static bool IsPreviewBoundingBoxSet(CImageFileDirectory* directory);
    // The bounding box of that record (at most 480 bytes); false when there is none to read.
    static bool GetPreviewBoundingBox(CImageFileDirectory* directory, int32_t& top, int32_t& left, int32_t& bottom,
                                      int32_t& right);
    // Bytes a development of the processing mode needs with the current raw buffer.
    int64_t EstimateMemory(int32_t mode) const;
    // The whole capture decimated into new 16-bit RGB (delete[]), with its size; null when the
    // capture cannot be loaded.
    uint16_t* MakeRawPreview(CRawImageFile* document, bool stitch, int32_t& width, int32_t& height);

    // ---- Development of a document ----

    // The development driver's signature; ProcessFullCrop unless a test installs another.
    using tDriver = tFullCropDriver;
    // Replaces the driver of every development (null restores ProcessFullCrop), for tests.
    static void SetDriver(tDriver driver);
    static tDriver GetDriver();

    // Develops the job's rectangle on the calling thread into `destination` (16-bit RGB, packed
    // rows of the rectangle's width). False, the destination untouched, when the load or the
    // development fails.
    bool GetFullCrop(CCaptureFlow* flow, uint16_t* destination, CRawImageFile* document, sProcessParams& job);
    // Develops the job's rectangle (the whole capture when it has no width) in parallel strips and
    // writes the developed rows, top to bottom, to `output` when one is given. False, nothing
    // written, when a strip fails to load or develop, on a cancel, or on an exception; every
    // worker has ended and everything made is released before it returns.
    bool ProcessImage(CStream* output, CRawImageFile* document, CProgress* progress, sProcessParams& job,
                      bool* readOption, bool columnSplit);
    // Grows `margin` by what the job's lens corrections need around the record's fCropRect, and
    // fills `lensInfo` for the development. `gains` are the job's white-balance gains.
    static void GetLensMargin(const sRawCrop& crop, CRawImageFile* document, int32_t& margin, const sProcessParams& job,
                              CLensInfo& lensInfo, const double gains[3]);

    // The margin every development rectangle grows by, before lens and dust: the noise filter's
    // (for the gain its kernel is made from) plus the demosaic's, the larger of the moire
    // removal's and, under the default demosaic setting, the colour-noise blur's. The demosaic
    // reads the filter's output, so their borders add up.
    static int32_t GetBaseMargin(const sProcessParams& job, CRawImageFile* document);
    // The colour-noise blur's margin for a radius: 16 for 0, 30 for a negative one, else 30 up to
    // radius 9 and radius + 20 above it, at most 60.
    static int32_t GetColorNoiseMargin(int32_t radius);
    // The gain the noise filter's kernel is made from for this job and document: ISO gain, times
    // the sensitivity gain under a film curve, times the job's exposure factor, times the analog
    // gain.
    static double GetNoiseKernelGain(const sProcessParams& job, CRawImageFile* document);

    // How an image is cut for parallel development: `count` strips of `size` rows (columns when
    // `columns`), the last one taking what is left.
    struct sStripPlan {
        int32_t fCount = 1;
        int32_t fSize = 0;
        bool fColumns = false;
    };
    static constexpr int32_t kMaxStrips = 31;
    static sStripPlan PlanStrips(const CXRect& rect, int32_t processors, bool columnSplit, int32_t components);
    // 1 without a task manager or with "NoSmp", the value of "Smp" when set, else the manager's
    // count; never below 1.
    int32_t GetProcessorCount() const;

    // The steps of the current loader, open for their tests.
    //
    // The crop rectangles: an empty fCropRect becomes the bounding box's size (turned for a
    // quarter-turned capture unless it is merged multi-shot data); fSplitColumn and fSensorRect
    // follow from the box and the orientation.
    static void SetupCropRects(sRawCrop& crop, const CXRect& box, int32_t captureMode);
    // fRawBufferRect with its alignment, and the rectangle to read from the available area.
    // True when the whole image is read.
    static bool SetupRawBufferRect(sRawCrop& crop, const CXRect* box, int32_t rawWidth, int32_t rawHeight,
                                   int32_t margin, CXRect& read);
    // Fills the rows and columns of fRawBufferRect outside `read` from two rows or columns
    // further in, so that every sample keeps the colour of its site.
    static void MirrorMargins(sRawCrop& crop, const CXRect& read);
    // The decimation of the raw preview for the larger side of the crop.
    static int32_t GetPreviewFactor(int32_t largestSide, int32_t orientation, int32_t shotCount);

    // Replaces the allocation behind SafeBuffer (null restores the plain one), for tests of
    // what a failed allocation leaves. SafeBuffer zeroes what it returns.
    using tAllocator = uint16_t* (*)(size_t samples);
    static void SetAllocator(tAllocator allocator);

    CXMutex* GetMutex() const { return fMutex; }
    CTaskManager* GetTaskManager() const { return fTaskManager; }
    const uint8_t* GetCameraData() const { return fCameraData; }
    bool IsCameraDataValid() const { return fCameraDataValid; }
    int32_t GetRawBufferMemory() const { return fRawBufferMemory; }

private:
    bool LoadCurrent(CRawImageFile& document, sRawCrop& crop, CCaptureFlow* flow, CProgress* progress, int32_t margin,
                     bool* readOption);
    bool ReadOldSamples(CRawImageFile& document, sRawCrop& crop, int32_t rawWidth, int32_t rawHeight,
                        CProgress* progress);

    CRawImageBuffer* fRawBuffer = nullptr;
    CXMutex* fMutex = nullptr;
    CTaskManager* fTaskManager = nullptr;
    uint8_t* fCameraData = nullptr;
    CCamera* fCamera = nullptr;
    CTaskRawCorrection* fRawCorrectionTask = nullptr;
    int32_t fRawBufferMemory = 0;
    bool fCameraDataValid = false;
};
