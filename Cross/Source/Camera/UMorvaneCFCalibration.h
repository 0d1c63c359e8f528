#pragma once
// The calibration of a camera back, built from the calibration block ("GAIN") stored in each
// capture, and the row pipeline that corrects a capture's raw rows as they arrive.
//
// The block starts with a 428-byte header that other parts of the system read as 16-bit words
// (hdr[n]), reserved words included, so the header is kept whole: every field at its byte offset,
// each value in the host's order as the stream's typed readers delivered it. The sections after
// it (dark rows, per-pixel dark and gain images, column offsets, a crosstalk table, defect lists,
// linearisation tables and colour-shading tiles) are loaded into tables that the row kernels
// read. A damaged or hostile block gives an invalid or partial calibration: every table is
// sized from what the block really holds, and no read leaves the block or a table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

class CDalsaCorrection;
class CRawCorrection;
class CStream;
class CTask;
class CTaskManager;

// Correction bits of the calibration, of the raw file's correction flags and of the callers'
// requests.
enum : uint64_t {
    kCorrectNothing = 0x1,              // request only: apply no correction at all
    kCorrectRowDark = 0x2,
    kCorrectLinearisation = 0x4,
    kCorrectSmear = 0x8,
    kCorrectDarkRamp = 0x10,            // needs the dark reference rows
    kCorrectDarkImage = 0x20,           // needs the per-pixel dark image
    kCorrectColumnOffsets = 0x40,
    kCorrectGainImage = 0x80,           // needs the per-pixel gain image
    kCorrectChannelGains = 0x100,
    kCorrectDefectPixels = 0x400,
    kCorrectRowOutliers = 0x800,
    kCorrectLowSignal = 0x1000,
    kCorrectDiffusion = 0x2000,
    kCorrectDiagonalColumns = 0x4000,
    kCorrectTileGains = 0x8000,
    kCorrectThroughKernels = 0x8000000,
    kCorrectMarkSaturated = 0x10000000,
    kCorrectDefectColumns = 0x20000000,
    kCorrectDarkStatistics = 0x40000000,
    kCorrectSignedSamples = 0x100000000ull,     // request only: signed offsets around 512
    kCorrectionBitsOfBlock = 0x4000FDFE,
};

// The 428 header bytes of a calibration block.
struct sCalibrationHeader {
    static constexpr uint32_t kBytes = 428;

    // The header as words: hdr[n] is the 16-bit value at byte 2n.
    const uint16_t* Words() const { return fWords; }
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(fWords); }

    uint8_t U8(uint32_t offset) const { return offset < kBytes ? Bytes()[offset] : 0; }
    uint16_t U16(uint32_t offset) const { return Get<uint16_t>(offset); }
    int16_t I16(uint32_t offset) const { return int16_t(Get<uint16_t>(offset)); }
    uint32_t U32(uint32_t offset) const { return Get<uint32_t>(offset); }
    void SetU16(uint32_t offset, uint16_t value) { Set(offset, value); }
    void SetU32(uint32_t offset, uint32_t value) { Set(offset, value); }

    bool HasMagic() const { return std::memcmp(Bytes(), "GAIN", 4) == 0; }
    // A block of layout version 6 or later with the magic.
    bool IsValid() const { return HasMagic() && Version() > 5; }

    uint32_t Length() const { return U32(4); }
    int32_t BackSerial() const { return int32_t(U32(12)); }
    uint32_t DataStart() const { return U32(24); }
    uint32_t ImageCoding() const { return U32(28); }
    uint16_t Version() const { return U16(32); }
    uint16_t Year() const { return U16(34); }
    uint8_t Month() const { return U8(36); }
    uint8_t Day() const { return U8(37); }
    uint8_t FixedPointShift() const { return U8(41); }
    uint16_t Width() const { return U16(44); }
    uint16_t Height() const { return U16(46); }
    uint16_t FrameLeft() const { return U16(48); }
    uint16_t FrameTop() const { return U16(50); }
    uint16_t FrameRight() const { return U16(52); }
    uint16_t FrameBottom() const { return U16(54); }
    uint16_t DarkRows() const { return U16(56); }
    uint16_t ImageLeft() const { return U16(58); }
    uint16_t ImageTop() const { return U16(60); }
    uint16_t DarkRowsStart() const { return U16(62); }
    uint16_t CcdType() const { return U16(66); }
    uint16_t DarkDefectThreshold() const { return U16(78); }
    uint16_t ChannelGainShift() const { return U16(80); }
    uint16_t ChannelGain(int32_t i) const { return U16(82 + 2 * uint32_t(i)); }
    uint32_t DarkRowsOffset() const { return U32(88); }
    uint32_t ImagesOffset() const { return U32(92); }
    uint32_t DiffusionOffset() const { return U32(96); }
    uint32_t DefectPixelsOffset() const { return U32(100); }
    uint32_t ColumnOffsetsOffset() const { return U32(104); }
    uint32_t DefectColumnsOffset() const { return U32(108); }
    uint32_t CodedBase() const { return U32(112); }
    uint32_t LinearisationOffset() const { return U32(136); }
    uint32_t LinearisationPoints() const { return U32(140); }
    uint32_t TileGainsOffset() const { return U32(144); }
    uint16_t Readouts() const { return U16(160); }
    uint16_t GainCodeBase() const { return U16(162); }
    uint16_t GainCodeStep() const { return U16(164); }
    uint16_t SmearStart(int32_t d) const { return U16(166 + 2 * uint32_t(d)); }
    int16_t SmearSlope(int32_t d) const { return I16(170 + 2 * uint32_t(d)); }
    uint16_t Flags() const { return U16(186); }
    uint16_t GainFactor() const { return U16(188); }
    uint32_t ExtraOffset() const { return U32(192); }
    uint32_t IrFilter() const { return U32(196); }
    int16_t Displacement(int32_t i) const { return I16(200 + 2 * uint32_t(i)); }
    uint16_t ReadoutColumns() const { return U16(248); }
    uint16_t ReadoutRows() const { return U16(250); }
    uint16_t SplitColumn() const { return U16(252); }
    uint16_t SplitRow() const { return U16(254); }

    uint16_t fWords[kBytes / 2] = {};

private:
    template <class T> T Get(uint32_t offset) const
    {
        T value = 0;
        if (uint64_t(offset) + sizeof(T) <= kBytes)
            std::memcpy(&value, Bytes() + offset, sizeof(T));
        return value;
    }
    template <class T> void Set(uint32_t offset, T value)
    {
        if (uint64_t(offset) + sizeof(T) <= kBytes)
            std::memcpy(reinterpret_cast<uint8_t*>(fWords) + offset, &value, sizeof(T));
    }
};

// One record of the defective-column list.
struct sDefectColumnRecord {
    uint16_t fColumn = 0;
    uint16_t fKind = 0;         // 4 and 6: diagonal repair; 9: offset step; others: interpolation
    uint16_t fRow = 0;          // image row where the defect begins (upper list) or ends (lower)
    uint16_t fValue = 0;
};

// The colour-shading tiles: a grid of the four Bayer channel levels measured on a flat field,
// centred on the image.
struct sTileGains {
    uint16_t fKind = 0;
    uint16_t fTileWidth = 0;
    uint16_t fTileHeight = 0;
    uint16_t fTilesAcross = 0;
    uint16_t fTilesDown = 0;
    uint16_t fRef[4] = {0, 0, 0, 0};    // channel means of the 3 x 3 tiles around the centre
    std::vector<uint16_t> fLevels;      // tilesDown x tilesAcross x 4, channel 2 x row parity + column parity

    uint16_t Level(int32_t across, int32_t down, int32_t channel) const
    {
        return fLevels[(size_t(down) * fTilesAcross + size_t(across)) * 4 + size_t(channel)];
    }
};

// The diffusion coefficients of one row: 16 signed 16-bit words, weights with the calibration's
// fixed-point shift as fraction bits. "Even" and "odd" are the column parity; the steps are in
// 2^-16 weight units per column pair. Words 14 and 15 are always 0 and never read.
struct sDiffusionParams {
    int16_t fUpEven = 0;            // previous row's sample, even columns, value at column 0
    int16_t fDownEven = 0;          // next row's sample, even columns
    int16_t fUpOdd = 0;             // previous row's sample, odd columns, value at column 1
    int16_t fDownOdd = 0;           // next row's sample, odd columns
    int16_t fVertStepEven = 0;      // change of both vertical weights, even columns
    int16_t fVertStepOdd = 0;
    int16_t fHorzEven = 0;          // left and right neighbours, even columns
    int16_t fHorzOdd = 0;
    int16_t fHorzStepEven = 0;      // change of the horizontal weight, even columns
    int16_t fHorzStepOdd = 0;
    int16_t fCentreEven = 0;        // the pixel itself when no row gain table applies
    int16_t fCentreOdd = 0;
    int16_t fDisplacementOdd = 0;   // 0: the row has no displacement at all
    int16_t fDisplacementEven = 0;
    int16_t fUnused14 = 0;
    int16_t fUnused15 = 0;
};
static_assert(sizeof(sDiffusionParams) == 32, "sDiffusionParams is 16 words");

class CMorvaneCFCalibration;

// A flat-field statistics grid: per cell four quadruples (Q0..Q3) of four channel values, and
// per grid row the mean and slope of each of the 16 values along the columns.
class CTileStatistics {
public:
    CTileStatistics(int32_t columns, int32_t rows, int32_t cellSize);
    CTileStatistics(const CTileStatistics&) = default;
    CTileStatistics& operator=(const CTileStatistics&) = default;
    ~CTileStatistics();

    // Stores a cell: Q1 is 0 when not given, Q2 is Q1 and Q3 is Q0 when those are not given.
    // Positions outside the grid are ignored. The row statistics become stale.
    void SetCell(const double q0[4], int32_t column, int32_t row, const double* q1 = nullptr,
                 const double* q3 = nullptr, const double* q2 = nullptr);
    // Fits a line along the columns of every grid row; false, leaving them invalid, for a grid
    // without cells.
    bool GetRowStatistics();
    bool IsValid() const { return fValid; }
    // The grid row of an image row and the fraction toward the next band's centre.
    void GetBandPosition(int32_t row, int32_t height, int32_t& band, double& fraction) const;
    // The band's mean or slope of one channel of one quadruple, interpolated toward the next
    // band; 0 while the statistics are invalid.
    double GetBandMean(int32_t row, int32_t height, int32_t channel, int32_t quadruple);
    double GetBandSlope(int32_t row, int32_t height, int32_t channel, int32_t quadruple);
    const double* Cell(int32_t column, int32_t row) const;
    int32_t Columns() const { return fColumns; }
    int32_t Rows() const { return fRows; }
    int32_t CellSize() const { return fCellSize; }

private:
    double Band(const std::vector<double>& values, int32_t row, int32_t height, int32_t channel, int32_t quadruple);

    int32_t fColumns = 0;
    int32_t fRows = 0;
    int32_t fCellSize = 0;
    bool fValid = false;
    std::vector<double> fCells;       // 16 per cell
    std::vector<double> fMeans;       // 16 per grid row
    std::vector<double> fSlopes;
};

// One request of row stages for the raw-correction worker: the calibration, the frame buffer,
// the stages to run, the signed black level and the newest row; the worker answers with the
// last row the stages completed.
struct sRowStagesJob {
    CMorvaneCFCalibration* fCalibration = nullptr;
    uint16_t* fFrame = nullptr;
    uint64_t fBits = 0;
    int32_t fSignedBlackLevel = 0;
    int32_t fRow = 0;
    bool fBusy = false;
};

class CMorvaneCFCalibration {
public:
    // Entries of a row gain array: pairs of (column | gain << 16) for the even and odd columns.
    static constexpr int32_t kRowGainEntries = 450;
    static constexpr int32_t kMaxTileValues = 4194304;

    // Reads the block at the stream's position. `availableBytes` bounds the block; `requested`
    // holds the corrections that must not be applied (usually those the back already applied);
    // `blackOffset` is the black level of the source data. Never fails: an unusable block leaves
    // an object whose header is invalid.
    CMorvaneCFCalibration(CStream* stream, uint32_t availableBytes, uint64_t requested, int32_t blackOffset);
    CMorvaneCFCalibration(const CMorvaneCFCalibration&) = delete;
    CMorvaneCFCalibration& operator=(const CMorvaneCFCalibration&) = delete;
    ~CMorvaneCFCalibration();

    // A calibration for one conversion, so that several captures convert at once: the settings
    // a conversion changes (correction bits, black levels, run width, lens diffusion, noise
    // statistics) and the run state are its own, as this object has them now; the tables are
    // this object's, read in place. This object must outlive the copy and keep its tables
    // unchanged meanwhile. Null without a valid header, and for a four-output back, whose sensor
    // correction keeps state of its own.
    std::unique_ptr<CMorvaneCFCalibration> MakeRunCopy() const;

    // The header, or null when it is invalid; both forms follow that rule.
    const sCalibrationHeader* GetHeader() const { return fHeaderValid ? &fHeader : nullptr; }
    const uint16_t* GetHeaderWords() const { return fHeaderValid ? fHeader.Words() : nullptr; }

    // Narrows the active corrections to those the request leaves; false, leaving them, when the
    // request adds a correction whose table is missing. Corrections that read a missing dark or
    // gain image, dark rows or tiles are dropped without failing.
    bool SetCorrectionBits(uint64_t requested);
    void ClearCorrectionBits(uint64_t mask) { fCorrectionBits &= ~mask; }
    uint64_t GetCorrectionBits() const { return fCorrectionBits; }
    // The correction bits AND the camera preferences' enable mask, widened with its sign.
    uint64_t GetActiveCorrectionBits() const;
    // True when no active correction needs rows below the current one.
    bool SupportsEarlyCorrection() const;

    double GetGainFactor() const;
    void GetChannelGains(double gains[3]) const;
    // The nine lens-diffusion words from a 34-byte lens record (flag, descriptor, flag,
    // descriptor), into `coefficients` or into the raw-correction state when none is given;
    // answers the coefficient scale 2^fixedPointShift.
    double SetDiffusionFromLens(const uint8_t* lensRecord, size_t recordLength, int16_t* coefficients = nullptr);
    void GetRowDiffusionParams(int32_t row, sDiffusionParams& params) const;

    // Colour-shading tiles and the per-row gain arrays built from them.
    bool CreateTileGains(const sTileGains& tiles);
    void ComputeTileReferences();
    // Reads a stand-alone "CASTGAIN" tile stream; false, changing nothing, without that magic.
    bool ReadTileGainStream(CStream& stream);
    bool HasTileGains() const;
    const sTileGains* GetTileGains() const { return fTileGains.get(); }
    // Fills the kRowGainEntries entries of one image row; false without tiles.
    bool BuildRowGains(int32_t* entries, int32_t row, double strength) const;
    // One array pointer per image row; rows of one parity with equal arrays share one. Null
    // without tiles. Free it with FreeGainArrays.
    int32_t** PreComputeGainArray(double strength) const;
    void FreeGainArrays(int32_t** arrays) const;
    bool FreePreComputedGA();
    int32_t* const* GetGainArray() const { return fGainArray; }
    // The tiles resampled to a preview grid: columns, rows, then three values per cell (red,
    // mean green, blue gains with 14 fraction bits). Null without a usable grid; cached by size.
    const int16_t* GetPreviewShading(int32_t columns, int32_t rows);

    // The loaded tables; null or empty when absent.
    int32_t GetWidth() const { return fWidth; }
    int32_t GetHeight() const { return fHeight; }
    // The samples per frame row of the runs that follow, in place of the calibrated width: a
    // whole-frame capture runs over its stored rows, dark samples included. Returns the width it
    // replaces; a width of 0 or less, or an invalid header, changes nothing.
    int32_t SetRunWidth(int32_t width);
    bool IsEightBitImages() const { return fEightBitImages; }
    // Dark reference rows (darkRows rows of width samples), or null.
    const int16_t* GetDarkRows() const { return fDarkRowsLoaded ? fDarkImage.data() : nullptr; }
    int32_t GetDarkRowCount() const { return fDarkRowsLoaded ? fDarkRowCount : 0; }
    // Row y of the per-pixel images: 16-bit values, or `width` packed 8-bit codes (byte 2k the
    // code of column k, byte 2k+1 that of column width-1-k). Null without that image.
    const int16_t* GetDarkImageRow(int32_t y) const;
    const int16_t* GetGainImageRow(int32_t y) const;
    const int8_t* GetDarkCodeRow(int32_t y) const;
    const int8_t* GetGainCodeRow(int32_t y) const;
    const std::vector<int16_t>& GetColumnOffsets() const { return fColumnOffsets; }
    int32_t GetDiffusionPerRow() const { return fDiffusionPerRow; }
    const std::vector<int16_t>& GetDiffusionTable() const { return fDiffusionTable; }
    const int32_t* GetDiffusionHead() const { return fDiffusionHead; }
    const std::vector<uint16_t>& GetDefectPixelRows() const { return fDefectPixelRows; }
    const sDefectColumnRecord* GetDefectColumns() const { return fDefectColumnList; }
    const sDefectColumnRecord* GetLowerDefectColumns() const
    {
        return fDefectColumnList ? fDefectColumnList + fDefectColumnCount : nullptr;
    }
    uint16_t GetDefectColumnCount() const { return fDefectColumnCount; }
    uint16_t GetLowerDefectColumnCount() const { return fLowerDefectColumnCount; }
    // 65,536 entries for readout direction 0 or 1; null without a table (identity).
    const uint16_t* GetLinearisation(int32_t direction) const;
    const std::vector<int16_t>& GetSegmentTable() const { return fSegmentTable; }
    // A copy of the linearisation points (x, y pairs) the object reads, its own or lent.
    std::vector<uint16_t> GetLinearisationPoints() const;
    const int16_t* GetPreviewOffsets() const { return fPreviewOffsets; }
    int16_t GetDisplacement(int32_t i) const { return fDisplacement[i & 3]; }
    void SetDisplacement(const int16_t displacement[4]);

    // The size of the capture's top dark area (width, height) as its raw file records it; kept
    // for its owner, no correction reads it.
    void SetTopDarkAreaSize(int32_t width, int32_t height)
    {
        fTopDarkWidth = width;
        fTopDarkHeight = height;
    }
    int32_t GetTopDarkWidth() const { return fTopDarkWidth; }
    int32_t GetTopDarkHeight() const { return fTopDarkHeight; }
    // The capture's levels as a capture sets them for its conversion: a 16-bit level, four
    // levels and their count. Kept for the owner.
    void SetCaptureLevels(uint16_t level, double levels)
    {
        fCaptureLevel = level;
        for (double& entry : fCaptureLevels)
            entry = levels;
    }
    uint16_t GetCaptureLevel() const { return fCaptureLevel; }
    double GetCaptureLevelValue(int32_t index) const { return fCaptureLevels[index & 3]; }
    void SetCaptureLevelCount(int32_t count) { fCaptureLevelCount = count; }
    int32_t GetCaptureLevelCount() const { return fCaptureLevelCount; }

    CRawCorrection& GetRawCorrection() const { return *fRawCorrection; }
    CDalsaCorrection* GetFourOutputCorrection() const { return fFpgaCalibration.get(); }
    int32_t GetSignedBlackLevel() const { return fSignedBlackLevel; }
    int32_t GetBlackOffset() const { return fBlackOffset; }
    // The black level of the source samples (0 under the debug key "IgnoreblackOffset"), and the
    // black level around which they arrive as signed offsets (0 or 512).
    void SetSourceBlackLevel(int32_t level);
    void SetSignedBlackLevel(int32_t level) { fSignedBlackLevel = level; }
    bool UsesSimd() const { return fUseSimd; }
    bool IsDiffusionFilterOff() const { return fNoDiffusionFilter; }

    // ---- Preview, gains and section layout ----

    // The camera preview's tone curve: 256 values, each written three times (red, green, blue).
    static std::unique_ptr<uint16_t[]> GetPreviewToneCurve();
    // The preview's gain of the readout direction with the steeper linearisation start: both
    // 0x8000 unless two readouts have close rises over the same first points.
    void GetPreviewChannelRatio(uint16_t& first, uint16_t& second) const;
    // Channel gains from three levels: the largest level (shifted by the gain shift) over each,
    // 65535 when the quotient does not fit 16 bits.
    void SetChannelGainsFromLevels(uint32_t a, uint32_t b, uint32_t c);
    // Moves every section that starts above `position` by `delta` bytes, and the block length.
    void ShiftCalibrationSections(uint32_t position, int32_t delta);
    // Records the two gain words and scales the linearisation and the offset-step columns by x.
    void ApplyGainChange(uint16_t first, uint16_t second, double x);
    bool LinearisationPointsChanged() const { return fLinearisationPointsChanged; }
    // Four groups of five coefficients (even row's two, odd row's two) at position p of row y;
    // false without a diffusion table.
    bool GetDiffusionCoefficients(double out[4][5], double p, int32_t y) const;
    bool HasDefectColumn(int32_t column) const;
    // Pixels per millimetre of a CCD type, from its pixel pitch.
    static double GetPixelsPerMillimetre(int32_t ccdType);
    static int32_t Median3(int32_t a, int32_t b, int32_t c);
    // The median of the sample at x and the same-colour samples two to its left and right.
    static int32_t Median3(const uint16_t* row, int32_t x);
    static bool IsSpecialDefectEntry(uint32_t entry) { return (entry & 0x00FF0000u) != 0; }

    // The row's diffusion entries (15 below version 20, else 10, the rest 0), estimated when the
    // block has no diffusion table, with the centre entries 2 and 7 completed to 2^s; an
    // adjustment record adds per-row and per-column terms first. False, writing nothing, without
    // a valid header; false after writing when an estimate is not valid.
    struct sDiffusionAdjustment {
        int16_t fRow[12] = {};
        int16_t fColumn[12] = {};
    };
    bool GetRowDiffusionKernel(int16_t out[15], int32_t row, const sDiffusionAdjustment* adjustment) const;

    // The model the kernel estimate starts from when a block has no diffusion table. Weights are
    // fractions of a pixel's signal; a group is a column parity (0 even, 1 odd) and its four
    // outer weights are in the kernel's order: up, left, right, down.
    struct sDiffusionModel {
        double fRowSlope = 0;            // change of the vertical weights per row from the image's centre row
        double fColumnCoefficient = 0;   // change of the weights per column (entry 14)
        double fOffset[2] = {0, 0};      // per group, added to every outer weight
        double fFallback[2][4] = {};     // per group, the outer weights without a statistics grid
        double fExtra[3] = {0, 0, 0};    // entries 11 to 13
    };
    void SetDiffusionModel(const sDiffusionModel& model) { fDiffusionModel = model; }
    const sDiffusionModel& GetDiffusionModel() const { return fDiffusionModel; }
    // The flat-field statistics grid the estimate reads; the object owns it, null removes it.
    void SetTileStatistics(std::unique_ptr<CTileStatistics> statistics);
    CTileStatistics* GetTileStatistics() const { return fTileStatistics.get(); }
    // Entries 0 to 14 of image row `row` from the model and, when present, the grid: true when
    // both centre entries (2 and 7) lie in 14000..20000. The first row found invalid is described
    // in the message text.
    bool EstimateRowDiffusionKernel(int16_t out[15], int32_t row) const;
    // The object's message text: empty, or "FV(row) weight weight weight" of the first invalid
    // estimate.
    const char* GetMessageText() const { return fMessageText; }

    // ---- Lent tables ----
    // The setters lend the object tables built elsewhere: it reads them in place of its own
    // (which it releases), never frees them, and the lender keeps them alive as long as the
    // object. A refused table is logged and changes nothing.
    //
    // Per-pixel images in the stored layout the row kernels read. With `stride` equal to the
    // width the image is image-sized (row y at y x width; in the coded layout `width` code bytes
    // per row). With a larger stride it is a frame-sized image of 16-bit samples in readout-frame
    // coordinates: image row y at frame row y + ImageTop - FrameTop, column ImageLeft -
    // FrameLeft, and the dark form holds the dark reference rows at frame rows DarkRowsStart on
    // (the object takes its dark reference rows from there; an image-sized dark image leaves
    // them as they are). Refused: a null image, a stride below the width, a coded image that is
    // not image-sized, a frame that does not hold the rows the object reads from it.
    bool SetGainImage(const int16_t* image, int32_t stride);
    bool SetDarkImage(const int16_t* image, int32_t stride);
    // Two 65,536-entry tables, one per readout direction; null leaves a direction without one
    // (the identity).
    void SetLinearisationTables(const uint16_t* table0, const uint16_t* table1);
    // `count` (x, y) pairs, which ApplyGainChange scales in place; also the header's point count.
    bool SetLinearisationPoints(uint16_t* points, int32_t count, bool changed);
    // The upper defective-column list (ApplyGainChange scales its values in place); the lower
    // list becomes empty.
    bool SetDefectColumns(sDefectColumnRecord* list, int32_t count);
    // Whether every table the object reads is its own.
    bool OwnsTables() const { return fOwnsTables; }
    // The dark reference rows (null without them), and the first sample of the calibrated image
    // in the dark and gain images (null without that image); image rows follow at the image's
    // stride.
    const int16_t* GetDarkRowsOrigin() const { return GetDarkRows(); }
    const int16_t* GetDarkImageOrigin() const { return fHasDarkPixels ? fDarkView.fOrigin : nullptr; }
    const int16_t* GetGainImageOrigin() const { return fGainView.fOrigin; }
    // Samples (16-bit values or code bytes) from one image row to the next.
    int32_t GetDarkImageStride() const { return fHasDarkPixels ? int32_t(fDarkView.fStride) : 0; }
    int32_t GetGainImageStride() const { return fGainView.fOrigin ? int32_t(fGainView.fStride) : 0; }
    // Gives the object column offsets (content undefined) when it has none; true when present.
    bool EnsureColumnOffsets();

    // The kind of a defective column from a readout frame (rows numbered as the frame's, at
    // least FrameBottom rows of `stride` samples): how its medians compare with those of the
    // same-colour columns beside it, per row parity. A column given as 4 or 6 stays 4 or 6.
    int32_t ClassifyDefectColumn(const uint16_t* frame, int32_t stride, int32_t column, int32_t startRow,
                                 int32_t givenKind) const;

    // ---- Image rows and defect maps ----

    // Gain or dark values of image rows first..first+count-1 into `destination` (rows of
    // `width`), decoded from the stored layout; dark values of the two-readout layouts carry
    // 2048. Rows outside the image are not written. False without that image or when its layout
    // gives no rows (coded images with one readout, more than two readouts).
    bool GetGainRows(uint16_t* destination, int32_t first, int32_t count) const;
    bool GetDarkRows(uint16_t* destination, int32_t first, int32_t count) const;
    // All image rows into a readout frame of FrameBottom - FrameTop rows of `stride` samples, at
    // the image's place in the frame; the dark form first copies the dark reference rows to the
    // frame rows of their numbers. Nothing is written outside that frame.
    bool GetGainFrame(uint16_t* frame, int32_t stride) const;
    bool GetDarkFrame(uint16_t* frame, int32_t stride) const;

    // The defective-pixel records (one per image row: entries in effect, entries stored, then
    // 32-bit entries as low and high words).
    // The size in bytes of all records; 0 without records.
    int32_t GetDefectPixelRowsSize(const std::vector<uint16_t>& rows) const;
    // Copies the records of all image rows, record by record, as 16-bit words or as bytes (the
    // words in the host's order); answers the bytes copied, or -1, copying nothing, when the
    // source ends inside a record or the destination cannot hold them all.
    int32_t CopyDefectPixelRows(uint16_t* destination, size_t destinationWords, const uint16_t* source,
                                size_t sourceWords) const;
    int32_t CopyDefectPixelRows(uint8_t* destination, size_t destinationBytes, const uint8_t* source,
                                size_t sourceBytes) const;
    // The entry of `column` in the record of `row` (its low word), or null.
    const uint16_t* FindDefectPixel(const std::vector<uint16_t>& rows, int32_t column, int32_t row) const;
    // The 32-bit entry for a defect at (x, y): its usable same-colour neighbours, the special
    // routine's flag, and whether the 5 x 5 neighbourhood holds no other defect.
    uint32_t EncodeDefectEntry(const std::vector<uint16_t>& rows, int32_t x, int32_t y, bool special) const;
    // Sets one bit per listed defect (most significant bit first in 32-bit words) in a bitmap of
    // frame rows; answers the rows cleared, 0 without records or with too few words per row.
    int32_t BuildDefectBitmap(std::vector<uint32_t>& bitmap, int32_t wordsPerRow) const;
    // The bitmap IsDefectPixelInMap reads, built by BuildDefectBitmap; the object keeps a copy.
    void SetDefectBitmap(const std::vector<uint32_t>& bitmap, int32_t wordsPerRow);
    // Whether the image pixel (x, y) is marked in the defect bitmap or, with `checkDark`, has a
    // dark value at least darkDefectThreshold away from 2048. False outside the bitmap.
    bool IsDefectPixelInMap(int32_t x, int32_t y, bool checkDark) const;

    // ---- Black frames and the dark level ----

    // Looks for hot pixels in a black frame of width x height samples taken with the shutter
    // closed and keeps them as the black-frame list, or leaves the object without one.
    // `exposure` is the exposure the back was set to for the frame.
    void CheckMultiBlackFrame(const uint16_t* frame, uint32_t exposure);
    void ClearBlackImage();
    // The black-frame list: one record per frame row, a count then (column, excess) pairs; the
    // first and the last 8 rows hold a single 0. Empty without a list.
    const std::vector<int16_t>& GetBlackImage() const { return fBlackImage; }
    // The dark level of `row`, tracked from row to row through the overscan columns 4144 to
    // 4191 of rows of `stride` samples; a null frame reads the dark reference rows. Rows asked
    // out of sequence restart from the dark rows. `log` receives a line per step when given.
    uint16_t DarkLevel(int32_t row, const uint16_t* frame, int32_t stride, std::FILE* log, double* level = nullptr);

    // ---- The diffusion filter ----

    // Filters one row: `rows` are copies of the previous, centre and next input rows; the
    // result goes to row `row` of `image` (rows of the calibration's width).
    void FilterDiffusionRow(uint16_t* image, const uint16_t* const rows[3], const CRawCorrection& state, int32_t row,
                            bool useGainTable);
    // The vector path of one row that has no horizontal term and constant vertical weights:
    // `out` receives the calibration's width of samples, `rows` are the previous, centre and
    // next input rows and `table` the row's gain table or null.
    void FilterDiffusionRowSSE2(uint16_t* out, const uint16_t* const rows[3], const sDiffusionParams& params,
                                const int32_t* table);

    // ---- Calibrating runs of raw samples ----

    // Takes the next run of a frame's raw samples (any length, in order), places it into
    // `frame` and corrects every row whose corrections have the rows they need. `stride` is the
    // readout row length and `darkStart` its first overscan sample; both matter only while a
    // per-sample correction is active (0 stands for the calibrated width). `firstRun` starts a
    // new frame. With `allowInPlace` the run may stay in the caller's buffer; the caller keeps it
    // alive until the next call. Answers the last row that every correction has completed;
    // once the frame is complete, `height` at once for every later run of that frame.
    int32_t CorrectRun(const uint16_t* run, int32_t count, int32_t stride, int32_t darkStart, bool firstRun,
                       uint16_t* frame, bool allowInPlace);
    // The samples of `frame` a run with this stride and the active corrections may write; 0
    // without a valid header. A frame buffer must hold at least this many.
    int64_t GetRunFrameSamples(int32_t stride) const;
    // The row pipeline (see RunRowStages below); `row` enters as the newest row and leaves as the
    // last row that every requested stage has completed.
    void RunRowStages(uint16_t* frame, uint64_t bits, int32_t signedBlackLevel, int32_t& row);
    // The owner of the one worker (it made the worker's queues and started its thread); with a
    // positive count the first task becomes the worker. Null or 0 runs every stage here.
    void SetWorkerTasks(CTaskManager* owner, CTask* const* tasks, int32_t count);
    // The stages a run hands to the worker; 0 without a worker or with a frame copy.
    uint64_t GetWorkerBits() const;
    // A copy of the frame's raw samples (which turns the worker off) and the four centre means.
    void SetFrameCopy(bool on);
    // The copy once all width x height samples have arrived, else null; `count` the samples copied.
    const uint16_t* GetFrameCopy(int32_t& count) const;
    const uint16_t* GetCentreMeans() const { return fCentreMeans; }
    // Means per Bayer position of the medians of three same-colour samples along the rows of
    // the 100 x 100 samples around the frame's centre; all 0 for a frame of 99 rows or fewer.
    void ComputeCentreMeans(const uint16_t* frame, uint16_t means[4]) const;
    void SetScaleRows(bool on) { fScaleRows = on; }
    // The rows the fetch (0), the diffusion stage (1) and the saturation marks (2) handled in
    // the last run: smallest and largest; largest below smallest when none.
    void GetExtent(int32_t stage, int32_t& first, int32_t& last) const;

private:
    struct sBlock;
    struct sRunCopy {};

    CMorvaneCFCalibration(const CMorvaneCFCalibration& tables, sRunCopy);

    void ReadBlock(CStream* stream, uint32_t availableBytes, uint64_t requested);
    void AllocateTables(const sBlock& block, uint64_t requested);
    void LoadDefectPixels(const sBlock& block);
    void LoadLinearisation(const sBlock& block, uint64_t requested);
    void LoadDefectColumns(const sBlock& block);
    void LoadDiffusion(const sBlock& block);
    void SetPreviewOffsets();
    void LoadTiles(const sBlock& block);
    void LoadImages(const sBlock& block, uint64_t requested);
    void DecodeImageStream(const sBlock& block, bool loadColumns);
    void PutImageSample(uint64_t index, uint16_t sample);
    void DropMissingTableBits(uint64_t& bits) const;
    void ViewOwnTables();
    bool CheckLentImage(const int16_t* image, int32_t stride, bool dark) const;
    void BuildFourOutputCorrection(CStream* stream, uint32_t blockStart);
    int16_t DiffusionEntry(int32_t row, int32_t k) const;

    int32_t RunStride(uint64_t active, int32_t stride) const;
    int32_t RunTopRows(uint64_t active) const;
    void StartRun(const uint16_t*& run, int32_t& count, uint64_t active, bool statistics);
    void StartImageRows(const uint16_t* frame, int32_t stride, int32_t darkStart, uint64_t active);
    void CalibrateReadoutRow(uint16_t* frame, int32_t y, const uint16_t* readout, int32_t stride, int32_t darkStart,
                             int32_t imageStart, uint64_t active);
    int32_t HandOverToWorker(uint16_t* frame, uint64_t bits, int32_t row);
    void CollectWorker(bool wait);
    void ApplyBlackValues(uint16_t* row, int32_t y, bool fetched, uint32_t* mask) const;
    void FetchRow(uint16_t* frame, int32_t row, int32_t signedBlackLevel, bool blackPending, bool intoFrame);
    bool FetchIntoFrame(uint64_t bits) const;
    void Extend(int32_t stage, int32_t row);

    bool fNoDiffusionFilter = false;
    int32_t fMaskRingRows = 7000;
    // Rows of corrected samples in flight. The low-signal filter writes a row four above the
    // newest while the diffusion stage still reads the three rows from ten above it, so the
    // ring holds eight.
    int32_t fRowRingRows = 8;
    std::unique_ptr<CRawCorrection> fRawCorrection;

    bool fHeaderValid = false;
    sCalibrationHeader fHeader;
    uint16_t fCaptureLevel = 0;
    double fCaptureLevels[4] = {};
    int32_t fCaptureLevelCount = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    bool fEightBitImages = false;

    // fDarkImage holds the dark reference rows (when loaded) followed by the object's own
    // per-pixel dark image. The row kernels read the per-pixel images through their views, which
    // point at the object's own storage or at a lent table.
    struct sImageView {
        const int16_t* fOrigin = nullptr;   // the calibrated image's first sample
        size_t fStride = 0;                 // samples (16-bit values or code bytes) per row
    };
    std::vector<int16_t> fGainImage;
    std::vector<int16_t> fDarkImage;
    sImageView fGainView;
    sImageView fDarkView;
    int32_t fTopDarkWidth = 0;
    int32_t fTopDarkHeight = 0;
    int32_t fDarkRowCount = 0;          // rows reserved for dark reference rows at the start
    bool fDarkRowsLoaded = false;
    bool fHasDarkPixels = false;
    std::vector<uint16_t> fDefectPixelRows;
    int32_t fDefectPixelRowsSize = 0;
    int32_t fDiffusionPerRow = 0;
    std::vector<int16_t> fDiffusionTable;
    std::vector<int16_t> fColumnOffsets;
    std::vector<sDefectColumnRecord> fDefectColumns;
    sDefectColumnRecord* fDefectColumnList = nullptr;   // the list read: own or lent
    uint16_t fDefectColumnCount = 0;
    uint16_t fLowerDefectColumnCount = 0;
    std::vector<uint16_t> fLinearisation[2];
    const uint16_t* fLinearisationTable[2] = {nullptr, nullptr};   // the tables read: own or lent
    std::vector<int16_t> fSegmentTable;
    std::vector<uint16_t> fLinearisationPoints;
    uint16_t* fPointList = nullptr;   // the points read (own or lent) and their pair count
    size_t fPointCount = 0;
    std::unique_ptr<sTileGains> fTileGains;
    std::vector<int16_t> fPreviewShading;
    int16_t fDisplacement[4] = {0, 0, 0, 0};
    int32_t fDiffusionHead[26] = {};
    int16_t fPreviewOffsets[6] = {0, 0, 0, 0, 0, 0};
    uint64_t fCorrectionBits = 0;
    int32_t fSignedBlackLevel = 0;
    uint16_t fDarkRamp[4] = {0, 0, 0, 0};
    bool fOwnsTables = true;
    int32_t fBlackOffset = 0;
    bool fMarkBlackValues = false;
    bool fUseBlackValues = true;
    int32_t** fGainArray = nullptr;
    bool fOwnsGainArray = true;         // false in a run copy: the arrays are its source's
    bool fUseSimd = false;
    bool fDiffusionWarned = false;
    bool fNoGainArray = false;
    bool fLinearisationPointsChanged = false;
    sDiffusionModel fDiffusionModel;
    std::unique_ptr<CTileStatistics> fTileStatistics;
    mutable char fMessageText[64] = {};
    std::vector<uint32_t> fDefectBitmap;
    int32_t fDefectBitmapWords = 0;
    std::unique_ptr<CDalsaCorrection> fFpgaCalibration;

    // Black frame: the list and the offset of each row's record in it.
    std::vector<int16_t> fBlackImage;
    std::vector<int32_t> fBlackImageRows;
    // DarkLevel's tracking.
    int32_t fDarkLevelRow = -1;
    double fDarkLevelD = 0;
    double fDarkLevelZ = 0;
    double fDarkLevelStep = 0;

    // Run state.
    int32_t fRow = 0;
    int32_t fPixelsReceived = 0;
    int32_t fLateRow = -100;
    int32_t fLateReached = -100;       // the last row the late stages completed
    int32_t fReachedRow = -1;
    const uint16_t* fCurrentRun = nullptr;
    int32_t fCurrentRunStart = 0;
    const uint16_t* fPreviousRun = nullptr;
    int32_t fPreviousRunStart = 0;
    bool fInPlace = false;
    bool fFetchThroughKernels = false;
    uint64_t fRunBits = 0;              // the active corrections of the current run
    int32_t fDarkCurrentScale = 0;
    std::vector<int16_t> fColumnOffsetRow;
    std::vector<int32_t> fRingRowFetched;   // per ring slot: the row the fetch put there, or -1
    std::vector<uint16_t> fFetchScratch;
    std::vector<uint16_t> fCalibrateScratch;
    CTaskManager* fWorkerOwner = nullptr;
    int32_t fWorkerCount = 0;
    CTask* fWorkers[4] = {nullptr, nullptr, nullptr, nullptr};
    sRowStagesJob fJobs[2];             // one record per worker slot
    int32_t fWaitMark = -1;
    std::vector<uint16_t> fFrameCopy;
    int32_t fFrameCopyCount = 0;
    uint16_t fCentreMeans[4] = {0, 0, 0, 0};
    bool fScaleRows = false;
    int32_t fExtents[3][2] = {{0, -1}, {0, -1}, {0, -1}};
};

// Reads the header of the calibration block at the stream's position, with the header's
// validity rule and version gates, and, when `columns` is given, its defective-column list.
// False when the stream holds no valid block header (bad magic, version 5 or less, fewer bytes
// than a header).
bool ReadCalibrationHeader(CStream& stream, sCalibrationHeader& header,
                           std::vector<sDefectColumnRecord>* columns = nullptr);


// The row pipeline of the calibration: `row` enters as the newest row and leaves as the last
// row that every requested stage has completed. Each stage works a few rows behind the one
// before it, so that the rows it reads are final: 4 rows for the outlier clip (0x800), 8 for the
// low-signal filter (0x1000), 1 for diffusion (0x2000), 2 for the diagonal column repair
// (0x4000) and 12 for the defective-column list (0x20000000).
void RunRowStages(CMorvaneCFCalibration* calibration, uint16_t* frame, uint64_t bits, int32_t signedBlackLevel,
                  int32_t& row);

// Fills the 65,536 entries of a linearisation table from knots (x, y pairs; 65535 stands for
// 65536): piecewise linear in single precision through every step-th knot from knot `first`, the
// end segments going on beyond the knots, the first knot whose y reaches 65535 saturating the
// rest. Two knots or fewer give the identity.
void BuildLinearisationTable(const uint16_t* points, size_t pointCount, int32_t first, int32_t step, uint16_t* table);

// The portable diffusion kernels: every output sample is the weighted sum of the pixel, its
// left and right neighbours and the samples above and below it (`table`, when given, is the
// row's gain table of centre weights). The forms with a black offset weight the samples less
// `black`; the forms with displacement raise a vertical weight where that neighbour is brighter.
void DiffusionRowKernel(uint16_t* out, const uint16_t* previous, const uint16_t* centre, const uint16_t* next,
                        int32_t width, const sDiffusionParams& params, uint32_t shift, const int32_t* table);
void DiffusionRowKernel(uint16_t* out, const uint16_t* previous, const uint16_t* centre, const uint16_t* next,
                        int32_t width, const sDiffusionParams& params, uint32_t shift, const int32_t* table,
                        int32_t black);
void DiffusionRowKernelDisplaced(uint16_t* out, const uint16_t* previous, const uint16_t* centre,
                                 const uint16_t* next, int32_t width, const sDiffusionParams& params, uint32_t shift,
                                 const int32_t* table);
void DiffusionRowKernelDisplaced(uint16_t* out, const uint16_t* previous, const uint16_t* centre,
                                 const uint16_t* next, int32_t width, const sDiffusionParams& params, uint32_t shift,
                                 const int32_t* table, int32_t black);

// The vector kernels for rows with no horizontal term and constant vertical weights. They work
// on halved samples in 16-bit lanes eight columns at a time from column 1, so those columns come
// out even and at most 65534, displacement acts on halved differences and gain-table weights
// use 16-bit slopes chosen once per block. Column 0 and the columns after the last whole block
// (from the width less 2, rounded down to a multiple of 8) are computed as the portable kernels
// compute them.
void DiffusionRowKernelSSE2(uint16_t* out, const uint16_t* previous, const uint16_t* centre, const uint16_t* next,
                            int32_t width, const sDiffusionParams& params, uint32_t shift, const int32_t* table);
void DiffusionRowKernelSSE2(uint16_t* out, const uint16_t* previous, const uint16_t* centre, const uint16_t* next,
                            int32_t width, const sDiffusionParams& params, uint32_t shift, const int32_t* table,
                            int32_t black);
void DiffusionRowKernelDisplacedSSE2(uint16_t* out, const uint16_t* previous, const uint16_t* centre,
                                     const uint16_t* next, int32_t width, const sDiffusionParams& params,
                                     uint32_t shift, const int32_t* table);
void DiffusionRowKernelDisplacedSSE2(uint16_t* out, const uint16_t* previous, const uint16_t* centre,
                                     const uint16_t* next, int32_t width, const sDiffusionParams& params,
                                     uint32_t shift, const int32_t* table, int32_t black);

// Helpers the kernels share: the gain-table segment i with x_i <= column < x_{i+1}, searched
// forward from segment `from`, and the centre weight the portable kernel gives one column of a
// row of `width` samples.
int32_t DiffusionTableSegment(const int32_t* table, int32_t column, int32_t from);
int32_t DiffusionCentreWeight(const int32_t* table, int32_t width, int32_t column);
