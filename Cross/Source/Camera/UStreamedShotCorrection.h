#pragma once
// The streamed shot correction of one camera back: the back's calibration, loaded from its
// calibration file, with which captures of that back are corrected as their rows arrive. The
// camera keeps the correction of the back it holds calibration for.
//
// The row kernels work on one image row of a shot at half scale (0 to 0x7FFF, read as signed
// 16-bit), reading the same-colour neighbours two rows and two columns away. Rows are `stride`
// samples apart, so a row pointer must have the rows it reads above and below it in memory.
//
// Two row layouts, chosen by the calibration's version: rows of 4192 words (below 20), corrected
// by the kernels below at half scale, and rows of 7680 words of a sensor read from both ends (20
// and later), corrected at full scale by the raw-correction toolbox's row kernels.
//
// While the debug key "DumpStreamedShot" is set, each shot of 4192-word rows is also written to
// "Bayer<n>.raw" in the dump folder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CStream;

class CDumpFile;
class CMorvaneCFCalibration;

class CStreamedShotCorrection {
public:
    CStreamedShotCorrection();
    CStreamedShotCorrection(const CStreamedShotCorrection&) = delete;
    CStreamedShotCorrection& operator=(const CStreamedShotCorrection&) = delete;
    virtual ~CStreamedShotCorrection();

    // The calibration the correction was loaded with, or none.
    CMorvaneCFCalibration* GetCalibration() const { return fCalibration.get(); }

    // Reads the calibration at the stream's position, replacing the one held; the header-only
    // form keeps no per-pixel frames. False when the calibration is not usable for a full
    // correction (the object keeps it all the same).
    bool LoadCalibration(CStream& stream, bool headerOnly);
    bool HasValidCalibration() const;
    // Raw rows top to bottom and raw columns left to right of the image area. Rows of 7680 words
    // start the image at the next even column, two columns narrower when left is odd.
    void GetActiveArea(int32_t& top, int32_t& left, int32_t& bottom, int32_t& right) const;
    // Prepares the next shot.
    void Reset();
    // Appends a chunk of the shot to `raw` (room for `capacity` words) and corrects every raw row
    // it completes; the image builds up at the start of the same buffer, row r at word r x W
    // (r x the narrowed width of a 7680-word form).
    // Answers the last image row finished by this call (negative before the first), or 0 when
    // the call completed no raw row.
    int32_t Feed(const uint16_t* chunk, int32_t count, uint16_t* raw, size_t capacity, uint32_t mask);
    uint64_t GetCorrectionFlags() const { return fFlags; }
    // The bright columns kept across shots (the calibration's, then those detected), each with
    // the number of later shots that detected it again.
    const std::vector<uint16_t>& GetBrightColumns() const { return fBrightColumns; }
    const std::vector<uint32_t>& GetBrightColumnCounts() const { return fBrightCounts; }

    // The per-shot values the kernels read: the noise level, the noise-threshold factor of the
    // camera preferences and the calibration's fixed-point shift.
    void SetKernelValues(uint16_t noiseLevel, int32_t noiseThresholdFactor, int32_t shift)
    {
        fNoiseLevel = noiseLevel;
        fNoiseThresholdFactor = noiseThresholdFactor;
        fShift = shift;
    }

    // Clips each pixel to the spread of its eight same-colour neighbours. With out == in the
    // pass runs left to right in place, so a pixel sees its left neighbour already clipped.
    static void ClipRow(int16_t* out, const int16_t* in, int32_t stride, int32_t count);
    // Replaces a listed bright column's pixel by the mean of the middle two of its diagonal
    // neighbours when it lies within the threshold of it.
    static void SmoothBrightColumns(uint16_t* row, const uint16_t* above, const uint16_t* below,
        const uint16_t* columns, int32_t columnCount, int16_t threshold, int32_t width);
    // Pulls dark, flat pixels towards their local mean; needs four rows above and below.
    void FilterLowSignal(int16_t* out, const int16_t* in, int32_t stride, int32_t count) const;
    // Repairs the pixels listed in one row's defect record (a count, a second count, then 32-bit
    // entries low word first) and clears their bits in the defect bitmap row. The row is image
    // row `row` of `height` rows of `stride` samples; entries whose column lies outside the row or
    // whose neighbourhood leaves the image are skipped.
    static void CorrectListedDefects(int16_t* image, int32_t stride, int32_t row, int32_t height,
        const uint16_t* record, size_t recordWords, uint32_t* bitmapRow, const int16_t* columnThresholds);
    // The edge-directed estimate of one defect pixel; `flags` holds bits 16 to 31 of its entry.
    // The caller makes sure three rows and columns on each side exist.
    static void InterpolateDefect(int16_t* row, int32_t stride, int32_t column, uint16_t flags, int16_t threshold);
    // Removes the crosstalk of one row from its ring rows and brings it to full scale.
    void CorrectDiffusionRow(uint16_t* out, const int16_t* above, const int16_t* centre, const int16_t* below,
        int32_t count, const int16_t record[15]) const;

private:
    // Whether the AVX2 loops run; "noavx2" keeps the plain ones (the same image).
    static bool UseVectors();
    size_t Append(const uint16_t* chunk, int32_t count, uint16_t* raw, size_t capacity);
    int32_t FeedDualReadout(const uint16_t* chunk, int32_t count, uint16_t* raw, size_t capacity, uint32_t mask);
    void StartDualReadoutFrame(const uint16_t* raw);
    void CorrectDualReadoutRow(uint16_t* raw, int32_t i);
    void RunDualReadoutLaggingSteps(uint16_t* raw, int32_t n);
    void AllocateRings(int32_t width);
    void DumpChunk(const uint16_t* chunk, size_t count);
    void CloseDump();
    void AnalyzeDarkRows(const uint16_t* raw);
    void CorrectRow(uint16_t* raw, int32_t i);
    void RunLaggingSteps(uint16_t* raw, int32_t n);
    const uint16_t* DefectRecord(int32_t row, size_t& words) const;

    std::unique_ptr<CMorvaneCFCalibration> fCalibration;
    std::unique_ptr<CDumpFile> fDump;
    bool fUsable = false;
    int32_t fTop = 0, fLeft = 0, fWidth = 0, fHeight = 0, fDarkCount = 0, fDarkStart = 0;
    bool fDualReadout = false;
    int32_t fImageLeft = 0, fImageWidth = 0;     // the image's raw column and width as corrected
    uint16_t fDarkLevels[2] = {0, 0};            // of the 7680-word form, per column parity
    std::vector<uint16_t> fScratch, fRecord;
    uint16_t fChannelGains[3] = {32768, 32768, 32768};
    std::vector<int16_t> fColumnOffsets;
    std::vector<uint16_t> fLinearisation;
    std::vector<size_t> fDefectRecords;          // start of each image row's record
    std::vector<uint16_t> fBrightColumns;
    std::vector<uint32_t> fBrightCounts;
    size_t fBrightCapacity = 0;
    bool fBrightListMade = false;
    std::vector<int16_t> fColumnThresholds;
    std::vector<int16_t> fRing;
    std::vector<uint32_t> fBitmap;
    int32_t fBitmapWords = 0;
    uint64_t fFlags = 0;
    double fDarkOffset = 0;
    int32_t fRunningLevel = 0, fLevelStep = 0, fNextLevelRow = 0, fK = 0;
    int16_t fBrightThreshold = 0;
    size_t fFill = 0;
    int32_t fCompleteRows = 0, fNextRow = 0;
    bool fAnalysed = false, fOverrunLogged = false;
    bool fVectors = false;                       // the AVX2 loops, where the processor has them
    uint16_t fNoiseLevel = 0;
    int32_t fNoiseThresholdFactor = 0;
    int32_t fShift = 15;
};

// Whether two frames of a run of repeated shots show the same picture (rows r0 to r1 - 1,
// columns c0 to c1 - 1); an early repetition is held to the tighter limit.
bool ShotsMatch(const uint16_t* a, const uint16_t* b, int32_t stride, int32_t r0, int32_t r1, int32_t c0,
    int32_t c1, bool early);
