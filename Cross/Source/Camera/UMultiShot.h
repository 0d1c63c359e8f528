#pragma once
// The context of one multi-shot merge: a sensor-shift capture of four, sixteen or six exposures
// combined into one image. It holds the kind of merge, where each exposure lands on the output
// grid, the buffer being worked on, the bad-column maps, the per-shot level tables, the tuning
// switches read from debug keys, and what the sharpness passes need.
//
// Kinds: 1 four shots (step 1), 2 sixteen shots (step 2), 7 six shots (step 2); the step is the
// number of output pixels per sensor pixel along each axis. A context of any other kind says so
// once, when it is made, and its operations do nothing.
//
// Output grid: a sensor sample at (row, column) of the active area lands at
// ((column - left) x step + x, (row - top) x step + y) of the shot's offset (x, y), turned by the
// capture's quarter rotation. Raw samples follow the Bayer phase red at (even row, even column),
// blue at (odd, odd), green elsewhere.
//
// The context is a plain record of the merge: the passes of the merge, the development and the
// sharpness stage read and write its members directly. The source files are split by pass:
// UMultiShot.cpp (set-up and green weights), UMultiShotLevels.cpp (shot statistics, levels and
// the extraction of one shot), UMultiShotColumns.cpp (bad columns, their repair and the spot
// filters), UMultiShotMerge.cpp (the merge of exposures and the completion of a capture),
// UMultiShotSixShot.cpp (the six-shot interpolation passes), UMultiShotStream.cpp (camera
// exposures and the multi-buffer stream), UMultiShotPosition.cpp (shot position analysis) and
// UMultiShotSharpness.cpp (the sharpness stage: full mode and in-place passes).
#include "UGeometry.h"

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class CCamera;
class CGenImage;
class CLabConverter;
class CProgress;
class CRawColorCorrection;
class CRawImageBuffer;
class CStream;
class CTaskManager;
class CTaskQueues;
struct sMicroParams;
class CXMutex;

// Where one exposure lands on the output grid.
struct sShotPosition {
    int32_t fX = 0;
    int32_t fY = 0;
    // An earlier shot lies exactly one step away in both axes: this shot's greens land on
    // positions that already hold green.
    bool fRepeatGreen = false;
};

// The mean levels of one exposure.
struct sShotLevels {
    int32_t fRed = 0;
    int32_t fGreen = 0;
    int32_t fBlue = 0;
};

// The histogram of one exposure's active area by Bayer phase (0 red, 1 green in a red row, 2
// green in a blue row, 3 blue), with the statistics of the first exposure that later ones are
// levelled against.
class CShotHistogram {
public:
    static constexpr int32_t kValues = 65536;
    static constexpr int32_t kMeanLimit = 40960;       // values from here on count as clipped

    // Counts the exposure and keeps its statistics as the reference.
    explicit CShotHistogram(const CRawImageBuffer& raw);
    CShotHistogram(const CShotHistogram&) = delete;
    CShotHistogram& operator=(const CShotHistogram&) = delete;
    ~CShotHistogram();

    // Clears the counters and counts the even-sized part of the active area; answers the samples
    // per channel.
    uint32_t Fill(const CRawImageBuffer& raw);
    // Counts another exposure and writes its four level entries: (sample + offset) x multiplier
    // / divisor brings its dark tail and mean onto the reference. False only without counters.
    bool GetLevels(const CRawImageBuffer& raw, int32_t offsets[4], int32_t multipliers[4], int32_t divisors[4]);

    const uint32_t* GetCounts(int32_t channel) const;
    uint32_t GetTailCount(int32_t channel) const { return fTailCount[channel]; }
    int32_t GetTailLevel(int32_t channel) const { return fTailLevel[channel]; }
    uint32_t GetTotal(int32_t channel) const { return fTotal[channel]; }
    double GetMean(int32_t channel) const { return fMean[channel]; }
    // Lets go of the counters (as an allocation that failed would leave them).
    void ReleaseCounters() { fCounts.reset(); }

private:
    std::unique_ptr<uint32_t[]> fCounts;            // 4 x kValues
    uint32_t fTailCount[4] = {};
    int32_t fTailLevel[4] = {};
    uint32_t fTotal[4] = {};
    double fMean[4] = {};
};

class CMultiShot {
public:
    CMultiShot(int32_t kind, bool flagA, bool flagB, int32_t processors, CTaskManager* taskManager);
    CMultiShot(const CMultiShot&) = delete;
    CMultiShot& operator=(const CMultiShot&) = delete;
    ~CMultiShot();

    // Kinds 1, 2 and 7.
    bool IsSupported() const { return fShotCount > 0; }

    // ---- Shot positions ----
    // The nominal table of the kind and mode.
    void SetDefaultPositions();
    // Converts raw positions (signed bytes, `count` pairs) into the shot table. Positions whose
    // span the conversion divides by a third of are refused when that third is 0 (logged; the
    // table stays).
    void SetShotPositions(const int8_t* x, const int8_t* y, int16_t count);
    // Kind 7: entries 12 and 13 of both 16-entry arrays go to 4 and 5; false for other kinds.
    bool FixSixShotPositions(int8_t* x, int8_t* y) const;
    // The shots at (smallest x, smallest y) and (largest x, largest y), the highest index when
    // several match, 0 when none does.
    void GetCornerShots(int32_t& first, int32_t& last) const;

    // ---- Buffers and rectangles ----
    void SetBuffer(uint16_t* buffer, int32_t stride, int32_t width, int32_t height, bool streamShots);
    // As SetBuffer; a change of the large mode resets the shot table to the nominal one.
    void SetBufferAndMode(uint16_t* buffer, int32_t stride, int32_t width, int32_t height, bool streamShots);
    void SetActiveRect(const CXRect& rect) { fActiveRect = rect; }
    void SetOutputRect(const CXRect& rect) { fOutputRect = rect; }
    // Gains (three, or null), the colour correction (or null) and the caller's line buffer (or
    // null: one is allocated). True when a line buffer is in place afterwards; false for a context
    // of another kind.
    bool SetColorMatrix(const double* gains, CRawColorCorrection* correction, uint16_t* lineBuffer);
    void SetBadGreenPercent(int32_t percent) { fBadGreenPercent = percent; }
    int32_t GetBadGreenCount() const { return fBadGreenCount; }
    // The next `count` line-buffer allocations fail.
    static void FailAllocationsForTesting(int32_t count);

    // ---- Shot statistics and levels ----
    // The per-exposure step for exposure fShotIndex: the developer hooks, the reference at shot
    // 0 and the level entries (four each) of later shots.
    void CollectShotLevels(CRawImageBuffer& raw, int32_t captureMode, int32_t offsets[4], int32_t multipliers[4],
                           int32_t divisors[4]);
    // Writes the shot of the merged RGB buffer back into the raw buffer's sample plane.
    void ExtractShotPlane(CRawImageBuffer& raw, int32_t shot) const;

    // ---- Directional green weights ----
    // Weights of the upper, left, right and lower neighbours of a missing green from the twelve
    // greens of the diamond around it; they sum to 1.
    void ComputeGreenWeights(const int32_t greens[12], double weights[4]) const;
    // The same weights bit for bit for greens 0..65535, with the square roots and divisions two
    // at a time (SSE2; the plain form where the processor has none).
    void ComputeGreenWeightsVector(const int32_t greens[12], double weights[4]) const;
    // The estimates of eight missing greens two pixels apart from the green sample `green` (rows
    // `stride` samples apart; two rows and three pixels around them are read), before they are
    // rounded and written there: each the upper, left, right and lower greens by their weights,
    // in that order. Eight at once with AVX-512; false, writing nothing, without it.
    bool EstimateGreensWide(uint16_t* green, int64_t stride, double estimates[8]) const;

    // ---- Bad columns and spot filters ----
    // Column range and list (ownership passes to the context, which deletes it with delete[]).
    void SetBadColumns(int32_t width, int32_t firstColumn, int32_t* list, int32_t count);
    // Builds fBadColumnBits over the raw buffer's width from the back's stored correction (a
    // null camera: only the test columns); relative puts bit 0 at the active area's left edge.
    void BuildStreamColumnMap(CCamera* camera, const CRawImageBuffer& raw, bool relative);
    // Repairs the merged band of every defective column of the raw buffer's defect map, or with
    // no raw buffer of the fixed column 1746.
    void RepairDefectColumns(const CRawImageBuffer* raw, bool fromTop);
    // Repairs the band of one sensor column with the fixed geometry (rotation 180, left 3).
    void RepairColumn(int32_t column);
    // Removes bright single-colour blocks on the shot grid and softens isolated deviations in
    // dark areas of the merged RGB buffer.
    void SpotBlurFilter(int32_t threshold, int32_t block, int32_t rowPhase, int32_t columnPhase, CProgress* progress);
    // Replaces dark outliers of the merged buffer.
    void DarkPixelFilter(int32_t threshold);

    // ==== Merging exposures, camera shots and the multi-buffer stream ====
    // Merges the exposure into fBuffer (or stores it as a channel of fChannelImage) as shot
    // fShotIndex, advances the index and, after the last shot, completes the capture. levels is
    // optional (red, green, blue brightness), camera may be null. False when the single-part
    // merge failed (the index then stays) or the single-thread interpolation was cancelled.
    bool AddShot(CRawImageBuffer* raw, const sShotLevels* levels, CProgress* progress, int32_t captureMode,
                 CCamera* camera);
    // Merges band `part` (from 0) of `parts` bands of the current shot's rows; does not advance
    // the index. False for a shot index at the count, no raw buffer, neither buffer nor channel
    // image, a byte map that cannot be had, or a cancel.
    bool MergeShot(CRawImageBuffer* raw, const sShotLevels* levels, CProgress* progress, int32_t part,
                   int32_t parts);
    // Hands over the sample-row block (30 rows): never filled here, so null and width 0.
    uint16_t* TakeSampleRows(int32_t& width, int32_t& rowCount);
    // The exposure in the camera's raw buffer: streamed (fStreamShots) or merged into fBuffer by
    // AddShot without the camera, so that the last exposure completes the merged image there (no
    // channel image; the level tables and column list stay with the merge).
    bool AddCameraShot(CCamera* camera, CProgress* progress, int32_t captureMode);
    // The multi-buffer stream written so far (null when none); the context forgets it.
    std::unique_ptr<CStream> TakeStream();
    // Writes the exposure as the next section of the multi-buffer stream.
    bool WriteShotToStream(CRawImageBuffer* raw, CProgress* progress, int32_t captureMode);
    // One band job of the six-shot job server: pass 0 merges band `part` of the current shot,
    // passes 1 and 2 run the interpolation passes over stripe `part` (SixShotStripe of the
    // buffer's rows). False when nothing ran, it did not succeed or it was cancelled.
    bool RunSixShotJob(int32_t orientation, CRawImageBuffer* shot, CProgress* progress, int32_t part, int32_t parts,
                       int32_t pass);
    // The rows first .. end - 1 of stripe `part` of `parts` over `rows` rows: stripes of rows / parts
    // raised to a multiple of 4, the last to the end. Both ends stay within the rows, so with many
    // parts the stripes past the last row are empty (first == end); the stripes together cover
    // every row once. False, with an empty stripe, for a part outside 0 .. parts - 1.
    static bool SixShotStripe(int32_t rows, int32_t part, int32_t parts, int32_t& first, int32_t& end);
    // Band jobs of an interpolation pass read the buffer as it was before the pass: taken by
    // BeginSixShotPass before the jobs start, let go of after them.
    void BeginSixShotPass();
    void EndSixShotPass();
    std::vector<uint16_t> fPassSource;
    // What the band jobs of the current AddShot read besides their job context.
    const sShotLevels* fMergeLevels = nullptr;
    int32_t fMergeCaptureMode = 0;

    // Whether bit `bit` of a bit map (32-bit words, most significant bit first) is set; false
    // outside the map.
    static bool TestBit(const std::vector<uint32_t>& bits, int64_t bit);


    // ---- Development of a stored multi-shot capture ----
    // Turns the stored shot buffer (fBuffer: one sample per shot at every sensor position, rows of
    // fStride words) into a 16-bit RGB mosaic of the active rectangle, packed, in `destination`:
    // kind 1 by the four-shot form, kind 7 by the six-shot form (twice the sensor resolution).
    // Width and height are the shot buffer's size in sensor positions; `activeRect` is the shot
    // buffer's place on the output grid: its left edge tells which sensor column the buffer's
    // first column is, so that the bad-column map (one bit per sensor column) is read at the
    // right place. The other rectangle and the two integers are not consulted. The four-shot
    // form may route in place (`destination` the shot buffer itself, the active rectangle within
    // the buffer's positions): the mosaic is then the one routed into a zeroed image, rows of
    // three times the active width from the buffer's start. False, the destination untouched,
    // for any other kind, an unset buffer or a stride too short for the width, and in place for
    // an active rectangle larger than the buffer.
    bool PreProcessShots(int32_t kind, uint16_t* destination, int32_t width, int32_t height,
                         const CXRect& activeRect, int32_t storedWidth, int32_t storedHeight,
                         const CXRect& outputRect);
    // One form of the pre-processing (six-shot or four-shot); answers true.
    // Marks the output columns of a six-shot mosaic where shots 4 and 5 put a bad sensor column.
    void MarkSixShotColumns(const CXRect& area);
    bool PreProcessShot(uint16_t* destination, int32_t width, int32_t height, bool sixShot);
    // Finishes the RGB mosaic now in fBuffer (area `area` of the output grid, inside `full`, its
    // rows packed as the pre-processing writes them): the
    // six-shot interpolation (kind 7), spot filter, bad columns, listed blemishes (`blemishes`:
    // `blemishWords` 16-bit words of one record a sensor row: a field, a signed count, that many
    // 32-bit entries low word first whose low 16 bits are a sensor column), the border fill on
    // request and the turn into `rotation`. The area is rewritten by the turn; the result
    // rectangle and width receive it. Kind 7 runs AddShotsNew6, kind 1 AddShotsNew4; false for
    // any other kind, with nothing done.
    bool Finalize(int32_t kind, uint16_t* buffer, int32_t rotation, CXRect& result, CXRect& area,
                  const uint16_t* blemishes, size_t blemishWords, int32_t mode, int32_t& resultWidth, CXRect full,
                  CTaskQueues* queues);
    bool AddShotsNew6(uint16_t* buffer, int32_t rotation, CXRect& result, CXRect& area, const uint16_t* blemishes,
                      size_t blemishWords, int32_t mode, int32_t& resultWidth, CXRect full, CTaskQueues* queues);
    bool AddShotsNew4(uint16_t* buffer, int32_t rotation, CXRect& result, CXRect& area, const uint16_t* blemishes,
                      size_t blemishWords, int32_t mode, int32_t& resultWidth, CXRect full, CTaskQueues* queues);

    // ---- Shot position analysis and the sharpness stage ----
    // Offsets measured for one sampling phase (record column phase + 4 x row phase).
    struct sPhaseOffsets {
        double fSumX = 0;
        double fSumY = 0;
        int32_t fCountX = 0;
        int32_t fCountY = 0;
    };
    // Adds the sub-pixel offsets of the blue edges along row `row` of the buffer.
    void ScanPositionRow(sPhaseOffsets accumulator[16], int32_t row) const;
    // Turns the offsets into one 5-tap kernel (up, left, centre, right, down) per phase, d x d
    // of them row-major (d 4 for kinds 2 and 7, else 2); sums become means in place.
    void BuildPositionKernels(float (*kernels)[5], sPhaseOffsets accumulator[16]) const;
    // Copies the active rectangle scaled by the gains into `output` (width x height pixels,
    // packed) and sharpens it: in full mode line by line through a five-row window, otherwise by
    // the multi-shot or micro-shot pass. Fills the caller's sharpening record in full mode. False
    // when cancelled, and in the in-place mode for other kinds.
    bool ProcessSharpness(uint16_t* output, CTaskQueues* queues, bool fullMode, int32_t sensorType,
                          sMicroParams* params);
    // The in-place passes over a packed RGB image of the active rectangle's size.
    bool MultiShotSharpness(uint16_t* image, CTaskQueues* queues);
    bool MicroShotSharpness(uint16_t* image, CTaskQueues* queues);
    // The luminance and colour-difference transform: forward with the gains in its columns,
    // backward without them (nine values each, row-major).
    void MakeYccMatrix(float forward[9], float backward[9]) const;
    // A source row into a row of gained 16-bit samples.
    void GainRowToWork(uint16_t* work, const uint16_t* source, int32_t width) const;
    // The luminance filter of one window row (five rows of `width` x 3 floats, ring[2] the
    // centre): cross filter, then the unsharp mask against the 5 x 5 Gaussian.
    struct sLumaFilter {
        const double* fGauss = nullptr;         // MakeGaussKernel's table
        double fAmount = 0;
        bool fRadial = false;
        double fCentreX = 0, fCentreY = 0;
        int32_t fOutputLeft = 0;
        int32_t fRowY = 0;                      // row + output top
    };
    // `planes`, when given, holds the five rows' luminance alone (width floats each), which the
    // vector runs read; the result is the same without.
    void FilterLumaRow(float* out, const float* const ring[5], const float* const planes[5], int32_t width,
                       const sLumaFilter& filter) const;
    // The sixteen-shot pass's vertical weights per column phase (above b, below a) from the
    // measured offsets; false, leaving them, unless every phase has more than 1000 measurements,
    // the means alternate in sign and the largest is at least 0.02.
    static bool DerivePhaseWeights(const double sums[4], const int64_t counts[4], int32_t above[4],
                                   int32_t below[4]);

    // ---- The context ----
    sShotPosition fShots[16];
    CXRect fActiveRect{0, 0, 32767, 32767};
    CXRect fOutputRect{0, 0, 32767, 32767};
    int16_t fShotIndex = 0;
    int16_t fShotCount = 0;
    int32_t fKind = 0;
    bool fLargeMode = false;
    uint16_t* fBuffer = nullptr;                    // not owned
    // Sample-row block of the camera interface.
    std::unique_ptr<uint16_t[]> fRowSamples;
    int32_t fRowSampleWidth = 0;
    int32_t fRowSampleRow = 0;
    int32_t fRowSampleCount = 0;
    CXMutex* fRowSampleMutex = nullptr;             // not owned
    int32_t fStride = 0;                            // samples per buffer row
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fStep = 0;
    bool fCaptureFlagA = false;
    bool fCaptureFlagB = false;
    bool fOwnsLineBuffer = false;
    bool fStreamShots = false;
    // Bad sensor columns relative to the map's origin, and by absolute sensor column.
    std::vector<uint32_t> fBadColumnBits;
    std::vector<uint32_t> fBlemishSkipBits;
    std::vector<uint8_t> fColumnMap;                // one byte per output column
    // Output pixels (0 or 2 along each axis) by which the six-shot colour pattern of the merged
    // exposures lies shifted against that of an active area starting on a red sample: set by the
    // merge from the active area's corner, read by the red/blue pass.
    int32_t fPatternShiftX = 0;
    int32_t fPatternShiftY = 0;
    std::vector<uint8_t> fRowMap;
    uint16_t* fLineBuffer = nullptr;
    size_t fLineBufferSamples = 0;
    std::unique_ptr<CShotHistogram> fHistogram;
    double fGain[3] = {1.0, 1.0, 1.0};
    int32_t fRefLevels[3] = {};
    sShotLevels fShotLevels[16];
    int32_t fBadGreenPercent = 25;
    int32_t fMaxGreenDeviationAbs = 0;
    int32_t fBadGreenCount = 0;
    CRawColorCorrection* fColorCorrection = nullptr;    // not owned
    std::unique_ptr<CLabConverter> fLabConverter;
    std::unique_ptr<CStream> fStream;
    // Tuning values.
    double fVcOffset = 1.0;
    bool fEqualizeG1G2 = false;
    int32_t fG1G2Cutoff = 512;
    int32_t fSMPMerge = 0;
    int32_t fLogMulti = 0;
    bool fMarkBadGreen = false;
    bool fMarkBlemish = false;
    int32_t fBadGreenThr = 800;
    int32_t fMaxBadPixelThrFactor = 5000;
    bool fDumpMulti = false;
    double fRsOfs = 0;
    double fRsLim = 0;
    bool fNoFilterYCC = false;
    bool fWorkInYCC = true;
    // Level tables, entry 4 x shot + Bayer phase: (s + offset) x multiplier / divisor.
    int32_t fLevelOffset[64];
    int32_t fLevelScale[64];
    int32_t fLevelDivisor[64];
    std::unique_ptr<CGenImage> fChannelImage;
    std::unique_ptr<int32_t[]> fMultiColumns;
    int32_t fMultiColumnCount = 0;
    int32_t fFinalizeMode = 0;
    // The sensor column of the shot buffer's first column, for the pre-processing's reading of
    // fBadColumnBits.
    int32_t fBadColumnOrigin = 0;
    int32_t fDumpNumber = 0;
    int32_t fProcessors = 0;
    CTaskManager* fTaskManager = nullptr;           // not owned

private:
    // ==== Merging exposures (UMultiShotMerge.cpp) ====
    struct sMergeArea;
    sMergeArea ClipMergeArea(const CRawImageBuffer& raw, int32_t shot) const;
    bool PrepareMerge(const CRawImageBuffer& raw, const sShotLevels* levels);
    bool MergeInBands(CRawImageBuffer& raw, int32_t rotation);
    bool RunSixShotPasses(int32_t rotation, CProgress* progress);
    bool CompleteCapture(CRawImageBuffer& raw, CProgress* progress, int32_t captureMode, CCamera* camera,
                         double rangeStart, double rangeEnd, int32_t rotation);
    void RepairCaptureColumns(const sMergeArea& area, int32_t rotation);
    void HandOverBlemishes(CCamera& camera);
    // Fills the border rings of the first `rows` rows (all rows for -1) from the inside outward.
    void FillBorder(int32_t rings, int32_t rows = -1);
    // The common steps of AddShotsNew6 and AddShotsNew4 after the interpolation.
    struct sFinishing;
    void FinishMerge(const sFinishing& how, uint16_t* buffer, int32_t rotation, CXRect& result, CXRect& area,
                     const uint16_t* blemishes, size_t blemishWords, int32_t& resultWidth, const CXRect& full);
    void RepairListedBlemishes(const sFinishing& how, const uint16_t* blemishes, size_t blemishWords,
                               const CXRect& area, const CXRect& full);
    std::atomic<int32_t> fPreparedShot{-1};         // the shot whose merge maps are in place
    // ==== end of the merge block ====

    struct sBandGeometry;
    void RepairBand(int32_t column, const sBandGeometry& geometry);
    std::unique_ptr<uint16_t[]> fOwnedLineBuffer;
};

// The normalised weights k(i, j), j <= i <= radius, of a (2 radius + 1)^2 Gaussian of width s, in
// the order (0, 0), (1, 0), (1, 1), (2, 0), ...: radius 2 gives six.
void MakeGaussKernel(double* table, int32_t radius, double s);

// The capture's rotation brought to 0, 90, 180 or 270 degrees (nearest quarter turn, 45 up).
int32_t GetQuarterRotation(const CRawImageBuffer& raw);

// The fields of a multi-buffer stream section that its reader uses: samples per line, lines,
// Bayer phase code of the first sample, the two direction codes and the rotation.
struct sStreamHeader {
    int32_t fSamples = 0, fLines = 0, fPhase = 0, fDirectionA = 0, fDirectionB = 0, fRotation = 0;
};
// Merges a multi-buffer stream of sixteen sections band by band into 16-bit RGB rows of twice
// the samples per line, written to `output` (bytes swapped on request): spot filter, column
// repair and, with a camera whose back's calibration is valid, the repair of its stored pixels
// per band. The band buffer holds MergeStreamBandRows(lines) rows of 2 x samples pixels and the
// line buffer one line of samples; for either, null lets the reader allocate its own. False for
// a stream of another number of sections, one that cannot be read, or a cancel.
bool MergeStream(CStream* output, CStream* input, CCamera* camera, uint16_t* bandBuffer, uint16_t* lineBuffer,
                 bool swapBytes, CProgress* progress);
// The rows of MergeStream's band buffer for a stream of `lines` lines: a tenth of them, doubled,
// and the 44 rows a band carries over to the next or reads past its end.
inline int32_t MergeStreamBandRows(int32_t lines)
{
    return 2 * ((lines + 9) / 10) + 44;
}
// Repairs, in output rows firstLine .. endLine - 1 held in `band` (2 x samples pixels a row),
// the output line of every bad sensor column of the map.
void RepairStreamColumns(int32_t firstLine, int32_t endLine, uint16_t* band, const sStreamHeader& header,
                         const int32_t* xOffsets, const int32_t* yOffsets, int32_t firstShot, int32_t lastShot,
                         const std::vector<uint32_t>& badColumns);
// Repairs, in the same band, the back's stored defective pixels: `pixelList` holds one record per
// sensor row from the active area's top (a 16-bit field, a signed 16-bit count and as many 32-bit
// entries whose low 16 bits are the sensor column), columnOrigin is the sensor column of the
// active area's left edge. Each listed pixel more than 11 columns from either side and off the
// bad columns is rebuilt as a block of four by four output pixels from the first reference shot's
// position toward the last one, in the channel of its Bayer site.
void RepairStoredPixels(int32_t firstLine, int32_t endLine, uint16_t* band, const sStreamHeader& header,
                        const int32_t* xOffsets, const int32_t* yOffsets, int32_t firstShot, int32_t lastShot,
                        const std::vector<uint32_t>& badColumns, const std::vector<uint16_t>& pixelList,
                        int32_t columnOrigin);

// True where the processor has the AVX-512 forms (F, BW, DQ, VL) and FMA the multi-shot kernels use.
bool MultiShotWideKernels();

// The six-shot interpolation passes over output rows first .. end - 1 of the context's buffer
// (end = fHeight leaves the last four rows to the bottom border pass). The first band runs the
// top border pass, the last band the bottom one; a band writes only its own rows (the first from
// row 0, the last to the end). True when the last progress report asked for a cancel (and for a
// rotation that is no quarter turn).
bool SixShotInterpolGreen(CMultiShot& context, int32_t rotation, CProgress* progress, int32_t firstRow,
                          int32_t endRow, bool firstBand, bool lastBand);
bool SixShotInterpolRedBlue(CMultiShot& context, int32_t rotation, CProgress* progress, int32_t firstRow,
                            int32_t endRow, bool firstBand, bool lastBand);

// Where output pixel (u, v) of the unturned shot grid lies in a width x height buffer turned by
// a quarter rotation: output column and row.
void TurnOutputPixel(int32_t rotation, int32_t width, int32_t height, int64_t u, int64_t v, int64_t& column,
                     int64_t& row);


// Counter walks over one channel's counters.
// The value after the one at which n samples are used up; 0 for n = 0.
int32_t CountToLevel(const uint32_t* counts, uint32_t n);
uint64_t SumCounts(const uint32_t* counts, int32_t length);
// The sum of index x count from index 1.
uint64_t WeightedBinSum(const uint32_t* counts, int32_t length);
// The sum of (base + value) over the n lowest samples.
int64_t PartialLevelSum(const uint32_t* counts, uint32_t n, int32_t base);

// False exactly for the simulated defect columns (50, 151, 252, ...) while the column repair and
// the column simulation of the camera preferences are both on.
bool IsTestColumn(int32_t column);
// Advances a (column, row) cursor over the raw buffer's defect map to the next defective column:
// from the top one marked in row 0, from the bottom a run of at least 16 rows up from the last
// active row (row then being the run's first row).
bool FindDefectColumn(int32_t& column, int32_t& row, const CRawImageBuffer& raw, bool fromTop);
// The spot blur filter over rows first .. end - 1 of an RGB buffer of `width` pixels a row. The
// buffer must hold the rows from first - max(block / 2, 2) to end + 2 x block - block / 2 - 1;
// rows before 0 are never read (the passes skip the rows that would need them).
void SpotBlurRows(int32_t threshold, int32_t block, int32_t rowPhase, int32_t columnPhase, int32_t width,
                  int32_t firstRow, int32_t endRow, uint16_t* buffer);
