#pragma once
// The conversion of one capture into the corrected raw image of a target document: the capture's
// raw samples (uncompressed, or a lossless JPEG stream decoded beside the correction) run in
// chunks through the back's calibration into the corrected mosaic, after a whole-frame dark
// correction where the sensor needs one, and the mosaic is stored in the target's raw header.
//
// Results are the system's status codes: 0, kErrFailed (missing or unusable input, a damaged
// capture), kErrCaptureOutOfMemory (no buffer, a buffer too small, storing failed) and
// kErrMissingCalibration (the per-sensor dark calibration of a whole-frame sensor is missing).
#include "UGeometry.h"
#include "URawCorrection.h"
#include "UStitchInterface.h"
#include "UStream.h"
#include "USystemHelpers.h"

#include <cstdint>
#include <memory>
#include <vector>

class CJpegInputGate;
class CLosslessJpegReader;
class CLosslessJpegWriter;
class CMorvaneCFCalibration;
class CProgress;
class CRawImageFile;
class CRawTiffHeader;
class CTask;
class CTaskJpegReader;
class CTaskManager;

// A capture the camera controller keeps while it is in flight: the owner, the bytes, the raw
// document and the image made of them.
class CGenImage;
class CJpegInputGate;

// The bytes of a capture that is still being read into its buffer, in order from its start.
class CSourceArrival {
public:
    virtual ~CSourceArrival() = default;
    // Blocks until the first `end` bytes (at most all) are in; false when the read ended short of
    // them.
    virtual bool WaitFor(uint64_t end) = 0;
    // A gate over the bytes from `origin` on, for a decoder whose input starts there.
    virtual CJpegInputGate* GateFrom(uint32_t origin) = 0;
};

// A stream over a capture's buffer that reads only bytes that are in, waiting for them while
// the capture is still being read (`arrival` null: every byte is in). A read the capture's read
// ended short of gives nothing, as a read past the end does; so does a range asked for in place.
class CArrivingStream final : public CStreamDirectMemory {
public:
    CArrivingStream(uint8_t* bytes, uint32_t count, CSourceArrival* arrival);
    int32_t ReadBytes(void* destination, int32_t count) override;
    const uint8_t* BytesInPlace(uint32_t position, uint64_t count) override;

private:
    CSourceArrival* fArrival;
};

struct sCaptureBuffer {
    sCaptureBuffer(const uint8_t* first, const uint8_t* last, void* owner);
    sCaptureBuffer(const sCaptureBuffer&) = delete;
    sCaptureBuffer& operator=(const sCaptureBuffer&) = delete;
    // Deletes the image, closes the document and frees the bytes.
    ~sCaptureBuffer();
    // Hands the bytes, the document and the image to the caller and forgets them.
    void Detach(uint8_t*& buffer, CRawImageFile*& document, CGenImage*& image);

    void* fOwner = nullptr;
    uint8_t* fBuffer = nullptr;
    CRawImageFile* fDocument = nullptr;
    CGenImage* fImage = nullptr;
};

class CCameraData {
public:
    typedef void (*tProgressHook)(void* data);

    // `ignored` is not read. The target header is `targetHeader`, else the document's raw header
    // (an empty one is made when the document has none).
    CCameraData(CRawImageFile* target, const void* ignored, bool swapBytes, CRawTiffHeader* targetHeader);
    CCameraData(const CCameraData&) = delete;
    CCameraData& operator=(const CCameraData&) = delete;
    virtual ~CCameraData();

    void SetTaskList(CTaskManager* manager, int32_t count, CTask* const* workers, int32_t workerCount);
    void SetCorrectedBuffer(uint16_t* buffer, int32_t width, int32_t height);
    void SetPreviewSize(int32_t width, int32_t height) { fPreviewSize = CXPoint(width, height); }
    // Writes the target's correction flags, gains, IR filter and calibration values from the
    // calibration and the capture's flags; false when the calibration header is unusable (unless
    // the capture asks for no correction at all) or a write failed.
    bool SetupCalibration(uint64_t captureBits, uint64_t clearMask);
    // The correction bits of the raw-correction path: what `excludedBits` leaves of the steps
    // that path knows.
    void SetCorrectionBits(uint64_t excludedBits);
    // The source's black level into the calibration; false when the source has none.
    bool SetSourceBlackLevel();

    // Converts the capture (from its third sub-directory when it has three or more). With a
    // progress, each chunk reports its position within the progress's current sub-range.
    uint32_t Run(int32_t dataFormat, CProgress* progress = nullptr);
    // A capture read from a back carries no calibration block: the block the camera holds, when
    // given, goes with the target whose flags leave corrections to its reader, as an imported
    // capture keeps the block of its file.
    uint32_t RunAndSave(int32_t dataFormat, bool afterFirstPass,
                        const std::vector<uint8_t>* calibrationBlock = nullptr);

    // The four-output correction of the calibration on the pixels, when it has one; else `mode`.
    bool RunFpgaPass(uint16_t* pixels, int32_t mode);
    static void SwapBytes(int16_t* samples, int32_t count);

    // ---- The output stage: what the conversion produced, into the target header ----
    // Tags of the source, black noise, the corrected mosaic, the seam decision, the 16-bit
    // preview and the thumbnail, in that order; each step only when the ones before succeeded.
    bool SaveCorrectedPixels(uint16_t* corrected, uint8_t* compressed, CRawTiffHeader* sourceHeader,
                             int32_t dataFormat);
    // Directories 0 to 4 of the source (not its preview directory), its white level and raw
    // size; false when the raw size cannot be read.
    bool CopySourceTags(CRawTiffHeader* sourceHeader);
    // The calibration block RunAndSave was given into a target that has none and whose flags
    // leave corrections to its reader; false when it cannot be stored.
    bool KeepCalibrationBlock();
    // The tags a converted capture must not keep: the top dark size and ColorMatrix1; and a
    // default crop that leaves the image is reset.
    void RemoveSourceTags();
    // Directory 0's preview size: the visible size divided by the integer that brings its
    // larger side nearest to the preference's step.
    bool SetPreviewDimensions();
    // The corrected pixels into the raw strip: copied, or, when the buffer may be handed over
    // (see fHandOverCorrected), the buffer itself, which the target then frees; a seam decision
    // still to come then works on a copy in fSeamScratch (fSeamSamples).
    bool WriteCorrectedPixels(const uint16_t* corrected, uint8_t* compressed, int32_t dataFormat);
    // The seam decision will run on the corrected pixels (a stitched sensor, not decided yet, the
    // interface's correction on).
    bool SeamDecisionDue(CStitchInterface* seams) const;
    // Decides the seam of a stitched sensor and keeps its recipes for development; bit 17 of
    // the correction flags says it was decided. A skipped decision is a success.
    bool ApplySeamCorrection(uint16_t* corrected);
    // The 16-bit RGB preview of directory 0 and the preview directory, then the thumbnail.
    bool WritePreview(const uint16_t* corrected, bool expand);
    // Tag 50458 from the high bytes of directory 0's preview; false below 300 pixels.
    bool MakeThumbnail();
    // The camera controller's on-screen preview for a document (which stays the target), stored
    // packed and marked with bit 2 of tag 50460 as the conversion stores it.
    bool MakePreview(CRawImageFile* target);
    // Copies the upper-left part of the 16-bit preview into rows of `width` RGB pixels; 0 takes
    // the preview's own width or height.
    bool GetPreviewCopy(uint16_t* destination, int32_t width, int32_t height);
    // Stores the kept corrected buffer again.
    bool SaveAgain(int32_t dataFormat);

    // ---- Streamed correction ----
    // Decodes and corrects a tethered capture while its bytes arrive: `bytesArrived` counts from
    // the start of the capture; the last call comes once all are in. Nothing beyond the bytes
    // arrived is read. RunAndSave goes on where it stopped. With a task manager and two
    // processors or more, a lossless capture decodes on a task of its own, behind the bytes as
    // they arrive, while the calls correct the rows it has released.
    void PreRun(uint32_t bytesArrived, bool lastCall);
    // Ends the decoding task PreRun started and drops what it decoded. The task reads the
    // capture's bytes: a caller that gives the capture up calls this before its bytes go (the
    // destructor and RunAndSave end the task too).
    void StopPreRun();
    // The row correction of the raw-correction path (fUseRawCorrection): any run of the frame's
    // samples, rows of the calibration header's size, finished rows written into `corrected`.
    // Answers the rows final so far; 0, correcting nothing, without a valid calibration header
    // or when the header's frame does not fit the corrected buffer.
    int32_t RawCorrection(const uint16_t* samples, int32_t count, bool startOfFrame, uint16_t* corrected);
    bool DecodeWholeFrame();
    bool CorrectStream(uint16_t* corrected, uint16_t* raw, const CXPoint& rawSize, bool startOfFrame,
                       CLosslessJpegReader* reader, CTaskJpegReader** decodeTask, bool* decodeFinished,
                       CTask* compressorTask, CLosslessJpegWriter* compressor, bool afterFirstPass);
    void CorrectDarkZones(uint16_t* corrected);
    void SetNoiseFromSource();

    // Owner members, set directly after construction.
    CRawImageFile* fRawFile = nullptr;
    CRawTiffHeader* fRawFileRaw = nullptr;
    CRawImageFile* fSourceFile = nullptr;
    CRawTiffHeader* fSourceFileRaw = nullptr;
    uint8_t* fSourceBuffer = nullptr;
    int32_t fSourceLength = 0;
    // When set, fSourceBuffer is still being read: nothing is read from it before it is in, the
    // lossless samples decode as they arrive, and nothing is saved before every byte is in.
    CSourceArrival* fSourceArrival = nullptr;
    uint16_t* fCorrectedPixels = nullptr;
    CStitchInterface* fStitch = nullptr;
    CXPoint fCorrectedSize;
    CXPoint fPreviewSize;
    CMorvaneCFCalibration* fConversion = nullptr;
    int32_t fTaskCount = 1;
    CTaskManager* fTaskManager = nullptr;
    tTimeSource fClock = nullptr;
    // 0 start, 1 conversion, 2 row correction, 3 decode task, 4 decode and wait, 5 save,
    // 6 preview and seams, 7 pixel writing.
    uint32_t fTimes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    bool fLosslessSource = false;
    int32_t fDecodedPos = -1;
    int32_t fCorrectedPos = -1;
    CXPoint fRawSize;
    uint32_t fRawOffset = 0;
    uint16_t* fRawPixels = nullptr;
    CLosslessJpegReader* fReader = nullptr;
    CTaskJpegReader* fDecodeTask = nullptr;
    bool fOnePass = true;
    bool fSwapBytes = false;
    bool fStreamedSource = false;
    bool fUseRawCorrection = false;
    bool fWholeFrame = false;
    bool fEstimateNoise = false;
    bool fFullRawCorrection = false;
    int32_t fShotKind = 0;
    int32_t fWorkerCount = 0;
    CTask* fWorkers[4] = {nullptr, nullptr, nullptr, nullptr};
    tProgressHook fProgressHook = nullptr;
    void* fProgressData = nullptr;
    CTask* fCompressorTask = nullptr;
    CLosslessJpegWriter* fCompressor = nullptr;
    uint8_t* fCompressBuffer = nullptr;
    uint32_t fCompressBufferSize = 0;
    uint8_t fCompressFlag = 0;
    uint16_t* fTempPixels = nullptr;
    sStitchRecipe fStitchRecipe;
    sSplitRecipe* fSplitRecipe = nullptr;
    uint64_t fRawCorrectionBits = 0;
    const std::vector<uint8_t>* fCalibrationBlock = nullptr;   // during RunAndSave only
    int32_t fBlackOffset = 0;
    CRawCorrection fRawCorrection;
    int32_t fSamplesIn = 0;
    int32_t fCarry = 0;
    int32_t fRowsDone = 0;

    // Where the chunk loop stands, for the progress hook: samples done of all; the progress
    // `Run` was given.
    int64_t fChunkPosition = 0;
    int64_t fChunkTotal = 0;
    CProgress* fProgress = nullptr;

protected:
    // The seam interface of the decision: the target document's own, else a new one kept as
    // fStitch.
    virtual CStitchInterface* SeamInterface();

private:
    struct sDecodeWait;
    // Waits until the background compressor has encoded every row; false when its task ended
    // without that answer or no answer came for a minute.
    bool WaitForCompressor();
    // Takes one answer of the compressor task without waiting; false when there was none.
    bool TakeCompressorAnswer(bool& complete);
    // Makes the compressor over the corrected buffer (none when it cannot be made).
    void StartCompressor(uint16_t* corrected, int32_t width, int32_t height);
    // Asks the compressor to encode up to `rows`.
    void PostToCompressor(CTask* task, CLosslessJpegWriter* writer, int32_t rows);
    // Takes the answers to every request still out, for at most a minute.
    void DrainCompressor();
    // Releases the compressor and the output it owns, after its requests are answered.
    void DeleteCompressor();
    // Samples of `corrected` the raw-correction path may write.
    int64_t RawCorrectionCapacity(const uint16_t* corrected) const;
    // The top dark samples of the capture, in the machine's byte order (turned in place, or in
    // `copy` when they do not start on a 16-bit boundary).
    uint16_t* TopDarkSamples(uint32_t offset, uint32_t bytes, std::vector<uint16_t>& copy);
    // Samples of the corrected buffer the row correction writes for this frame.
    int64_t CorrectedFrameSamples(int64_t rawSamples) const;
    bool WaitForDecode(sDecodeWait& wait, int64_t samples);
    bool StartDecodeTask(CLosslessJpegReader* reader, uint16_t* raw);
    void EndDecodeTask(CTaskJpegReader*& task, bool finished);
    int32_t RowCorrection(const uint16_t* run, int32_t count, bool startOfFrame, uint16_t* corrected,
                          bool allowInPlace);
    // RowCorrection for PreRun, with the raw-correction worker whenever RunAndSave gives the
    // frame's later rows that worker.
    void PreRunRowCorrection(const uint16_t* run, int32_t count, bool startOfFrame, uint16_t* corrected,
                             bool allowInPlace);
    // The stored rows the calibration reads while it corrects each sample: the source's raw
    // rows, which may carry dark (overscan) samples after the image part; 0 when they are the
    // calibrated rows themselves. The dark samples start at ReadoutDarkStart.
    int32_t ReadoutStride() const;
    int32_t ReadoutDarkStart() const;
    // Lays the calibrated rows out at the raw rows' stride, the samples beside the image taken
    // from the raw rows, so that the corrected buffer has the raw size the target is written with.
    void SpreadCalibratedRows(uint16_t* corrected, const uint16_t* raw, const CXPoint& rawSize) const;
    void SetWholeFrameBits();
    bool WholeFrameCorrection(uint16_t* raw, const CXPoint& rawSize, bool afterFirstPass);
    uint32_t Now() const { return fClock ? fClock() : 0; }
    // The source's first `end` bytes are in (waited for while they are read).
    bool SourceIn(uint64_t end) const { return !fSourceArrival || fSourceArrival->WaitFor(end); }
    // The save's work that does not wait for the samples, done while a streamed capture arrives
    // (`arrived` bytes of it in): the source's tags into the target, and the raw strip that a
    // lent corrected buffer is copied into, its pages mapped a share at a time.
    void PrepareSaveAhead(int64_t arrived);
    // The strip made ahead, handed to the caller (null when there is none for `samples`).
    uint16_t* TakeStripAhead(int64_t samples);
    void DropSaveAhead();
    // Tells the decoding task PreRun started that the capture is in: its first `sourceLength`
    // bytes, no more to come.
    void EndPreRunInput(uint32_t sourceLength);
    // Maps the pages of the first `samples` of fRawPixels (of fRawSize), those not mapped yet.
    void MapRawPixels(int64_t samples);

    int64_t fCorrectedCapacity = 0;   // samples of the buffer the chunk loop writes into
    // The save may give the corrected buffer (new[], the run's own, freed after the save) to the
    // target's raw strip instead of copying it; fCorrectedHandedOver says it did.
    bool fHandOverCorrected = false;
    bool fCorrectedHandedOver = false;
    // A buffer of at least fSeamScratchCapacity samples the run no longer needs (its raw
    // samples), in which the seam decision and the preview may take their copy of the corrected
    // pixels while the buffer itself goes to the strip; fSeamSamples is that copy once made.
    uint16_t* fSeamScratch = nullptr;
    int64_t fSeamScratchCapacity = 0;
    uint16_t* fSeamSamples = nullptr;
    int64_t fDecodeGoal = 0;          // samples the lossless stream must deliver
    int32_t fDecodeResult = 0;        // the decode task's answer
    bool fDecodeFailed = false;
    bool fDecodeTaskEnded = false;   // its thread-ended message has been taken
    int32_t fStreamFailure = 0;      // why CorrectStream failed, when not for the dark file
    uint32_t fDecodeStarted = 0;
    bool fRawCorrectionRefused = false;   // the header's frame does not fit the corrected buffer
    uint8_t* fCompressOutput = nullptr;  // the compressor's output (owned unless fCompressBuffer)
    int64_t fCompressCapacity = 0;       // bytes of fCompressOutput
    std::vector<uint8_t> fCompressJoined; // a stream that did not fit its output, in one piece
    bool fCompressorEnded = false;       // the compressor's thread has ended
    bool fCompressorComplete = false;    // the compressor answered that every row is encoded
    int32_t fCompressorPending = 0;      // requests posted and not answered yet
    std::vector<uint16_t> fTopDarkCopy;  // top dark samples that do not start on a 16-bit boundary
    // The bytes in of a capture PreRun decodes on a task (fDecodeTask).
    std::unique_ptr<CJpegInputGate> fInputGate;
    // What PrepareSaveAhead did: the source header whose tags the target took, and the raw strip
    // (new[]) with its samples and how many of them are mapped.
    bool fSaveAheadStarted = false;
    const CRawTiffHeader* fSourceTagsTaken = nullptr;
    uint16_t* fStripAhead = nullptr;
    int64_t fStripAheadSamples = 0;
    int64_t fStripAheadMapped = 0;
    int64_t fRawPixelsMapped = 0;        // samples of fRawPixels whose pages MapRawPixels mapped
};

// Resets a default crop of the raw directory that leaves the image to the whole raw size; true
// when it was reset.
bool RepairDefaultCrop(CRawTiffHeader* header);
// Estimates the black noise of a corrected mosaic from its flattest blocks; false, leaving 50,
// when the mosaic is too small, has a flat block or too few regions measured.
bool EstimateBlackNoise(double& estimate, const uint16_t* mosaic, int32_t width, int32_t height);
// Halves an RGGB mosaic into its upper-left quarter, in place when both are the same; the rest
// becomes 0.
void HalveMosaic(int32_t width, int32_t height, const uint16_t* source, uint16_t* destination);
