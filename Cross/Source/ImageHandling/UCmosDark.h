#pragma once
// The dark calibration of a whole-frame CMOS sensor and the corrections that use it.
//
// Each sensor has its own calibration file "<serial>.CCD" in the application-support folder
// (little-endian): a 512-byte header (file length at 4, serial at 12, W and N at 44, offset A at
// 92, offset B at 100, gain code base and step at 162 and 164), an exposure table of 22 words at
// B (kind, count n <= 10, then n pairs of exposure milliseconds and blemish-list offset) and, in
// map mode, a 7-word map descriptor at A (version 100 ... 255, reference dark-current level,
// offsets of the gain plane, the dark-offset plane, the dark-current plane and the block tables
// for base ISO 200 and 100; relative to A when any is non-zero and below A). Files without a
// descriptor (profile mode) hold 2 W N bytes at A, bytes 2 and 3 of each group of four the gain
// codes of two pixels, and their blemish list runs from B up to A.
//
// A blemish list is one record per row: a word not read, an entry count c, then c pairs of
// (column, repair flags). The flags select same-colour neighbours as the defect kernels do,
// bit 10 the blemish kernel.
//
// A frame is corrected in three steps: CMosDark measures the frame's own dark areas (rows 40 ... 93,
// the dark columns at both sides), CMosDarkRow corrects each row in place with a black offset, and
// CorrectBlemishRow repairs the listed pixels two rows behind the newest corrected row.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CStream;

struct sCmosDark {
    int32_t fWidth = 0;             // W, samples per row of the maps
    int32_t fRows = 0;              // N, rows of the maps
    int32_t fChannelBlack[4] = {};  // per channel: (column parity) + 2 (row parity)

    // Map mode.
    std::vector<int8_t> fOffsetMap;         // W N dark offsets
    std::vector<int8_t> fDarkCurrentMap;    // W N signed square roots of the dark current
    std::vector<int8_t> fBlockTable;        // fBlockTableWidth x 1576
    int32_t fDarkCurrentScale = 0;          // 16.16
    int32_t fBlockTableWidth = 0;
    int32_t fBlockSize = 0;
    int32_t fReferenceLevel = 0;
    int32_t fGain14 = 0;                    // the capture's gain in 1/16384
    int32_t fGain16 = 0;                    // in 1/65536

    // Profile mode: horizontal profiles by row parity (W values), vertical profiles by column
    // parity (N values) for the left and the right side, blended between the two columns.
    std::vector<int16_t> fRowProfile[2];
    std::vector<int16_t> fLeftProfile[2];
    std::vector<int16_t> fRightProfile[2];
    int32_t fBlendStart = 9999999;
    int32_t fBlendEnd = 9999999;

    bool fProfileMode = true;
    bool fMapsOff = false;          // map mode: subtract the channel black only
    bool fFullWidth = false;        // correct from row 0 and column 2 to 8374
    bool fFrameChecked = false;     // CMosDark found the frame to fit the maps

    std::vector<uint16_t> fGainMap;         // W N gains, 0x8000 = 1.0
    std::vector<uint16_t> fBlemishList;     // exactly N row records
    int32_t fBlemishRow = 0;
    int64_t fBlemishCursor = -1;            // word index of fBlemishRow's record; -1: not placed

    // A record loaded with its planes shared from a kept file (LoadSharedCmosDarkCalibration)
    // leaves fGainMap, fOffsetMap, fDarkCurrentMap and fBlockTable empty: the corrections read
    // the kept planes these point into, which fSharedFile keeps alive.
    std::shared_ptr<const void> fSharedFile;
    const uint16_t* fSharedGains = nullptr;
    const int8_t* fSharedOffsets = nullptr;
    const int8_t* fSharedCurrents = nullptr;
    const int8_t* fSharedBlockTable = nullptr;
};

constexpr int32_t kCmosTransferRowLength = 8448;
constexpr int32_t kCmosBlockTableWidth = 2094;
constexpr int32_t kCmosBlockTableRows = 1576;

// Frees the buffers of the current mode and sets the new mode with empty slots. The gain map and
// the blemish list belong to the loader.
void ResetCmosDark(sCmosDark& record, bool profileMode);

// The dark-current scale the conversion passes: 0.1 x seconds x (ISO / base ISO, at most 16).
double CmosDarkCurrentScale(double seconds, double isoRatio);

// Loads "<serial>.CCD" of the application-support folder. False when the file is missing or does
// not hold what its header promises (every offset, size and count is checked against the file);
// the record is then reset and `rowLength` untouched. On success `rowLength` becomes 8448.
bool LoadCmosDarkCalibration(sCmosDark& record, int32_t serial, uint16_t& rowLength, bool iso100, double gain,
                             double darkCurrentScale, double seconds);
// The same, but the planes of a file kept in memory are shared with the record instead of copied
// into it (see fSharedFile); the corrections give the same samples either way.
bool LoadSharedCmosDarkCalibration(sCmosDark& record, int32_t serial, uint16_t& rowLength, bool iso100, double gain,
                                   double darkCurrentScale, double seconds);
// The same from an open stream.
bool LoadCmosDarkCalibration(sCmosDark& record, CStream& stream, uint16_t& rowLength, bool iso100, double gain,
                             double darkCurrentScale, double seconds);
// The file name of a sensor's calibration.
std::string CmosDarkFileName(int32_t serial);

// Measures the frame (frameRows rows of frameWidth samples) into the record. False, and the
// record left unusable for the row correction, when the maps do not fit the frame.
bool CMosDark(const uint16_t* frame, int32_t frameWidth, int32_t frameRows, sCmosDark& record);
// Corrects row `rowIndex` (the output may be the input), adding `blackOffset`; output at most
// 65534 except the 0xFFFF marker.
void CMosDarkRow(uint16_t* out, const uint16_t* in, int32_t count, int32_t blackOffset, const sCmosDark& record,
                 int32_t rowIndex);
// Repairs the listed pixels of row `rowIndex` of a frame of `frameWidth` samples a row, whose rows
// two above and two below exist. Rows must come in increasing order.
void CorrectBlemishRow(uint16_t* row, int32_t frameWidth, sCmosDark& record, int32_t rowIndex);

// In place: each value becomes the mean of the `width` values around it `step` apart (those
// inside the array), times `factor`, rounded half away from zero, limited to -16384 ... 16383.
void BoxAverage(int16_t* values, int32_t count, int32_t step, int32_t width, double factor);
// The median bin of 65,536 counts.
int32_t MedianOfHistogram(const uint32_t* counts);
// The median of the value and its two same-channel neighbours on each side, in data of four
// interleaved channels.
uint16_t MedianOfFive(const uint16_t* value);

// A horizontal profile of a sensor read out in four quadrants: two rows of doubles, the upper and
// the lower half.
struct sHorizontalProfile {
    static constexpr int32_t kWidth = 9044;
    static constexpr int32_t kHeight = 6732;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    std::vector<double> fRows[2];
};
// Measures the profile from two frames of interleaved four-channel data (`stride` groups of four
// a row, at least 186 rows); all zeros without both frames.
void CalcHorizontalProfile(sHorizontalProfile& profile, const uint16_t* p, const uint16_t* q, int32_t stride);
// Subtracts the profile from a row of signed samples, with error diffusion.
void ApplyHorizontalProfile(int16_t* out, const int16_t* in, int32_t rowIndex, const sHorizontalProfile& profile);

// Developer functions that build calibration maps from dark frames.
// The median of the values (reordered).
uint16_t BlockMedian(uint16_t* values, int32_t count);
// w x h medians of same-colour 2n x 2n blocks of the input.
std::vector<uint16_t> BuildBlockMedianImage(int32_t w, int32_t h, int32_t n, const uint16_t* input,
                                            int32_t inputWidth, int32_t inputHeight);
bool WriteBlockMedianImage(const std::string& path, int32_t w, int32_t h, int32_t n, const uint16_t* input,
                           int32_t inputWidth, int32_t inputHeight);
// Builds a signed difference map from `frameCount` dark frames named by `pattern` (one %d) and
// consecutive numbers; the first half count negatively. The map is cleared when a frame is missing.
void BuildDarkDifferenceMap(int8_t* map, int32_t w, int32_t h, int32_t n, const std::string& pattern,
                            int32_t firstNumber, int32_t frameCount, int32_t inputHeight, int32_t inputWidth);
// Builds the signed dark-current map of the record's fWidth x fRows from the five black frames
// named by `framePattern` (one %d, numbers 0 ... 4; a 512-byte header, then rows of 8448 samples)
// and writes one signed byte per pixel to `outputPath`. False, and nothing written, when a frame
// is missing or short or the record does not fit the frames.
bool BuildImx161BlackMap(const std::string& outputPath, const sCmosDark& record, const std::string& framePattern);
