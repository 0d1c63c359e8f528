#pragma once
// The sensor correction object of backs read through four outputs, one at each corner of the
// sensor (CCD types 12 and 14), owned by the back calibration. It keeps a copy of the
// calibration block header, the tables the header locates inside the block and the buffers
// kept between frames, and finishes the hardware-corrected frames of such backs on import.
//
// Every table is read bounded by the stream and by its own allocation: a table that does not
// fit, or whose kind or size check fails, is absent. Construction never fails.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class CStream;
class CRawTiffHeader;
class CRawImageFile;

// The internal sample form of four-output backs: signed, black at 0, values from -16384 to
// 32767; below that, codes. The output form is 2v + 512 limited to 0..65534 with black 512.
namespace FourOutputForm {
constexpr int32_t kMinValue = -16384;
constexpr int32_t kMaxValue = 32767;
constexpr uint16_t kNoSignalBit = 0x2000;
constexpr uint16_t kDefectBit = 0x0001;
constexpr uint16_t kClippedBits = 0x0006;
constexpr int32_t kOutputBlack = 512;
constexpr uint16_t kDefectOutput = 65535;
constexpr uint16_t kClippedOutput = 65534;
constexpr uint64_t kCorrectedFlag = 0x400;
inline bool IsCode(int16_t sample) { return sample < kMinValue; }
}

class CDalsaCorrection {
public:
    static constexpr uint32_t kHeaderBytes = 328;
    static constexpr uint32_t kMaxExtraWords = 27;
    static constexpr uint32_t kLinearisationValues = 512;

    // The least object: no header, no tables.
    CDalsaCorrection();
    // Builds the object from the calibration block at the stream's current position.
    explicit CDalsaCorrection(CStream& stream);
    CDalsaCorrection(const CDalsaCorrection&) = delete;
    CDalsaCorrection& operator=(const CDalsaCorrection&) = delete;
    virtual ~CDalsaCorrection();

    // Loads (or drops) the row correction list; the constructor leaves it empty.
    void LoadRowCorrections(CStream& stream);
    // fChannelCount tables of 65536 values from the breakpoint linearisation, or empty.
    std::vector<int16_t> BuildChannelLuts(CStream& stream) const;
    void ReloadExtraTable(CStream& stream);
    bool IsDarkFrameStale(double now) const;
    bool LoadDarkFrame(CStream& stream, double time);
    // Table dumps, 16-bit host order (the row-list image 3 bytes a sample); nothing without the table.
    void WriteGainTable(std::FILE* file) const;
    void WriteCoefficientImage(std::FILE* file, double a, double b) const;
    void WriteRowListImage(std::FILE* file, double base, double a) const;

    // Finishes a whole frame of the internal form: mode 0 keeps it for the black frame that
    // follows, +1 is that black frame (its array receives the output), -1 a single frame.
    bool RunFpgaCorrection(uint16_t* pixels, CRawTiffHeader* raw, int32_t mode);
    void ApplyDefectLists(int16_t* pixels, const double blacks[4], double seconds);
    void ApplyRowCorrections(int16_t* pixels, int32_t row, const int16_t* items, int32_t itemWords,
                             int32_t count, const double blacks[2], double seconds) const;
    void RepairListedPixels(int16_t* pixels, int32_t row, const int16_t* entry) const;
    bool MeasureNoise(const int16_t* pixels);
    void SubtractBlackFrame(uint16_t* output, int16_t* image, const int16_t* black, const double noise[4]) const;
    void ToOutput(uint16_t* output, const int16_t* input) const;

    // The software readout correction of a frame of width x height samples in readout order
    // (the four outputs interleaved) into the fWidth x fHeight image in the internal form; without
    // an output the frame is a dark frame. Needs a readout size of at least fReadoutWidth x
    // fReadoutHeight covering fHeight rows and 2 x fSplitColumn (at most fWidth) columns: for any
    // other it does nothing and answers false.
    bool FpgaCorrect(int16_t* output, int32_t width, int32_t height, const uint16_t* input, double* mean,
                     double intercept[4], double exposure, double slope[4], double* rms);
    // The eight offsets of a half row whose dark level is `offset`: the running total rounded
    // half away from zero, so that their mean follows the fraction.
    static void RowOffsets(double offset, int32_t offsets[8]);
    void CorrectChannels(int16_t* const rows[4], const int32_t strides[4], const uint16_t* input, int32_t start,
                         int32_t count) const;
    void CorrectPixels(int16_t* output, const int16_t* temporary, int32_t count, const int32_t offsets[8], int32_t factor,
                       int32_t column, int32_t row) const;
    void CorrectDarkPixels(int16_t* samples, int32_t count, const int32_t offsets[8], int32_t column, int32_t darkRow) const;
    void CoefficientTerm(int16_t* output, int32_t count, int32_t factor, int32_t column, int32_t row) const;
    bool CorrectFrame(int16_t* output, const uint16_t* input, int32_t width, int32_t height, double* mean,
                      double exposure, double* intercept = nullptr, double* slope = nullptr, double* rms = nullptr);
    bool CorrectAndConvert(uint16_t* output, const uint16_t* input, int32_t width, int32_t height, double exposure);
    bool IsReadoutOrder(const uint16_t* frame, int32_t width, int32_t height) const;
    // Without an output the frame is rearranged in place.
    void ToReadoutOrder(uint16_t* output, uint16_t* frame, int32_t width, int32_t height) const;
    // The tethered-shot hook: mode 0 keeps the shot, +1 subtracts the present black frame from
    // the kept one, -1 corrects a single shot. Answers the bytes of the corrected frame, or 0.
    int32_t ProcessShot(uint16_t* output, uint16_t* shot, CRawImageFile* document, int32_t mode);
    // The tethered shot of a back that leaves its readout correction to the host: the frame of
    // width x height samples (readout or image order, host byte order) becomes in place what such
    // a back's own correction stores, for the import's finishing pass (RunFpgaCorrection) to
    // take it from there as it takes a card's capture: the internal form in image order, the
    // fWidth x fHeight image corrected as FpgaCorrect corrects it (defect lists not applied),
    // every other sample (reference columns, further rows) with its output's correction and
    // its row's dark level taken off. The learned dark frame is only read. False, with the frame
    // unchanged, for a frame that does not cover the readout.
    bool CorrectReadoutShot(uint16_t* frame, int32_t width, int32_t height, double exposure);
    bool WantsDarkFrame(double exposure) const;
    // Dark-frame learning on a readout frame of the fixed size (tests pass a smaller one).
    void LearnFromDarkFrame(uint16_t* frame, double time, double exposure, int32_t width = kReferenceWidth,
                            int32_t height = kReferenceHeight);
    void LearnFromRawFile(uint16_t* frame, CRawImageFile* document);
    void MergeHotPixels(const int16_t* frame, const double thresholds[4]);
    // Region statistics into the debug text file, only while it is open.
    void DumpStatistics(const int16_t* samples, int32_t width, const char* label, bool readoutOrder, bool add512);
    void DumpStatisticsPlus512(const int16_t* samples, int32_t width, const char* label, bool readoutOrder);
    int32_t FetchSample(int32_t x, int32_t y, const int16_t* samples, int32_t width, bool readoutOrder, bool add512) const;
    static int32_t DecodeFlaggedSample(int16_t sample);
    // Checks the readout correction against the reference frames prefix + "ref.raw", "DARK.RAW"
    // and "LB4.RAW"; true when a frame is missing.
    bool RunReferenceTest(const std::string& prefix);
    // Opens (or, without the debug key "DumpFpga", only closes) the debug text file.
    void OpenDebugText();

    // Seam matching of a corrected frame (fFrameWidth x fFrameHeight) and the stages of the
    // unsigned sample form. The log of the half-row stages, when given, has room for 1 + fWidth
    // words: a count, then (sample, term) pairs.
    void MatchQuadrantSeams(int16_t* frame, bool force);
    void CorrectHalfRowUnsigned(uint16_t* output, const uint16_t* input, int32_t stride, int32_t channelRow,
                                int32_t offset, double d, double e, int16_t* errors, const int16_t* errorInput,
                                const int16_t* coefficients, const uint16_t* gains, int16_t* log) const;
    // One row of a frame of fFrameWidth x fFrameHeight unsigned samples.
    void RepairListedPixelsUnsigned(uint16_t* pixels, int32_t row, const int16_t* entry) const;
    void MeasureReferenceLevels(const uint16_t* frame, double intercept[4], double slope[4], double level[4],
                                std::vector<uint16_t>& columns, double rms[4], int32_t stride, int32_t height) const;
    static void FixLowPixel(uint16_t* pixel, int32_t threshold, int32_t stride);
    static int32_t Median3(const uint16_t* sample, int32_t stride);
    static int32_t SecondSmallestOfFive(const uint16_t* sample, int32_t stride);
    static int32_t Median5(const int32_t values[5]);

    static constexpr int32_t kReferenceWidth = 9216, kReferenceHeight = 7170;

    // Copies the four noise values (top-left, top-right, bottom-left, bottom-right quadrant);
    // true when all four are positive.
    bool GetNoise(double noise[4]) const;

    static void WriteSignedRaw(const int16_t* values, int32_t width, int32_t rows, const std::string& name);
    static uint16_t DecodeFlaggedOutput(int16_t sample);

    // The geometry of the frame the row operations work on (row stride and rows); set by
    // RunFpgaCorrection from the raw size, and by tests.
    void SetFrameSize(int32_t width, int32_t height);

    // Header copy, in the block's order.
    uint8_t fMagic[4] = {};
    uint16_t fVersion = 0;
    uint16_t fYear = 0;
    uint8_t fCrosstalkShift = 0;
    uint16_t fWidth = 0, fHeight = 0;
    uint16_t fCropLeft = 0, fCropTop = 0, fCropRight = 0, fCropBottom = 0;
    uint16_t fSensorLeft = 0, fSensorTop = 0;
    int16_t fCCDType = 0;
    int32_t fPixelTableOffset = 0, fExtraTableOffset = 0, fDefectListOffset = 0, fColumnPairOffset = 0;
    int32_t fLinearisationOffset = 0, fBreakpointCount = 0;
    uint16_t fChannelCount = 0, fGainOffset = 0, fGainScale = 0;
    int16_t fRampCoef[8] = {};
    int16_t fChannelShift = 0;
    int32_t fRowListOffset = 0;
    uint8_t fChannelOrder[8] = {};
    uint16_t fReadoutWidth = 0, fReadoutHeight = 0, fSplitColumn = 0, fSplitRow = 0;
    uint16_t fRefLeft = 0, fRefTop = 0, fRefRight = 0, fRefBottom = 0;
    uint16_t fRefLeftEnd = 0, fRefBottomStart = 0, fRefRightStart = 0, fRefTopEnd = 0;
    int16_t fChannelCoef[16] = {};
    uint8_t fHeaderCopy[kHeaderBytes] = {};

    int32_t fPixelTableKind = 0;
    int32_t fPixelDirectory[6] = {};
    std::vector<int32_t> fExtraTable;        // at most 27 words
    std::vector<int16_t> fDefectLists;       // per row: row word, count, count x (column, flags)
    std::vector<int32_t> fColumnPairs;       // 2 x fWidth, stored value + 32758
    std::vector<int16_t> fDarkFrame;         // fWidth x fHeight
    std::vector<int16_t> fCoefficientTable;  // fWidth x fHeight
    std::vector<int16_t> fHotPixelList;
    std::vector<int16_t> fRowList;           // per row: length, count, items
    std::vector<uint16_t> fGainTable;        // fWidth x fHeight, Q15
    std::vector<uint16_t> fSavedFrame;
    std::unique_ptr<int16_t[]> fWorkingFrame;   // the readout correction's frame, kept between frames
    size_t fWorkingSamples = 0;
    int32_t fLastWidth = 0;
    double fDarkFrameTime = -1.0, fLongExposureTime = -1.0;
    uint64_t fSavedFlags = 0;
    double fNoise[4] = {0, 0, 0, 0};
    std::vector<int16_t> fLinearisation;     // 512 values when present
    int32_t fLinearisationShift = 0;
    uint32_t fBlockStart = 0;
    uint64_t fCorrectionFlags = 0x5FE;
    uint16_t fUnsignedBlackOffset = 200;
    std::FILE* fDebugText = nullptr;

protected:
    int32_t FrameColumn(int32_t sensorColumn) const { return sensorColumn - fSensorLeft + fCropLeft; }
    int32_t FrameRow(int32_t sensorRow) const { return sensorRow - fSensorTop + fCropTop; }
    int32_t SplitColumn() const { return FrameColumn(fSplitColumn); }
    int32_t SplitRow() const { return FrameRow(fSplitRow); }
    void ReadHeader(CStream& stream);
    void ReadExtraTable(CStream& stream);
    void ReadPixelTables(CStream& stream);
    bool ReadBlockBytes(CStream& stream, int64_t offset, uint32_t count, std::vector<uint8_t>& bytes) const;

    int32_t fFrameWidth = 0, fFrameHeight = 0;
    int32_t fLastHeight = 0;   // rows of the readout frame being corrected
    bool fKeepWorkingFrame = false;   // FpgaCorrect leaves every row of its working frame whole
    bool FitsReadout(int32_t width, int32_t height) const;
};
