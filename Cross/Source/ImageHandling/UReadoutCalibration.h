#pragma once
// Per-sample calibration of sensor rows in 15-bit fixed point: rows read out from both ends at
// once (the stream interleaves the two readouts) and rows read from one end, the analysis of the
// dark rows at the top of a dual-readout frame, and three kernels of the same sensors that the
// conversion does not call (a self-calibrating linearity correction, a slow balance of the two
// row halves for live pictures and a two-plane calibration).
//
// The calibration header is read as unsigned 16-bit words hdr[n]: hdr[22] the image samples of a
// row (W), hdr[24]/hdr[29] and hdr[25]/hdr[30] column and row origins, hdr[28] the dark rows at
// the top, hdr[40] (bits 0-4 of its low byte) the fraction bits s of the channel gains,
// hdr[41]-hdr[43] the channel gains of the Bayer colours, hdr[81] the gain base A (0 selects
// 16-bit pattern and gain tables), hdr[82] the gain multiplier G, hdr[83]/hdr[84] the smear ramp starts and hdr[85]/hdr[86] (signed) their
// per-sample increments, both 16.16.
//
// Mask rows: bit 31 - (x mod 32) of word x / 32 stands for output column x.
#include <cstdint>

// Correction bits: which steps run.
enum : uint32_t {
    kCalBlack = 0x2,           // the readout's black, from the overscan of the same row
    kCalLinearise = 0x4,       // the readout's linearisation table
    kCalSmear = 0x8,           // the smear ramp times the readout's previous sample
    kCalSecondBlack = 0x10,    // the black that varies from the top to the bottom of the frame
    kCalDarkPattern = 0x20,    // the per-pixel dark pattern times the pattern coefficient
    kCalColumnOffset = 0x40,   // the column offsets
    kCalGain = 0x80,           // the per-pixel gain
    kCalChannelGain = 0x100,   // the channel gains folded into the per-pixel gain
    kCalAllSteps = 0xFE,
};

// One row of a dual-readout sensor. Stream samples 0, 2, 4, ... are output columns 0, 1, 2, ...
// (the left readout) and 1, 3, 5, ... are columns W - 1, W - 2, ... (the right readout); `width`
// (W) stream samples make the row. Per readout: a black, a linearisation table (65,536 entries;
// used only when both are given), a second black and a smear ramp. The pattern table (int8_t, or
// int16_t when hdr[81] is 0) and the gain table (uint8_t, or uint16_t) hold one entry per stream
// sample; the column offsets one per output column. A stream sample above 0xFFFB gives 0xFFFF
// and sets its column's mask bit (the mask row may be null). Results of the gain step are at
// most 0xFFFE, so that 0xFFFF stays the defect marker.
void CalibrateDualReadoutRow(int32_t row, uint16_t* out, const uint16_t* stream, int32_t width,
                             const uint16_t blacks[2], uint32_t bits, int32_t patternCoefficient,
                             const int32_t secondBlacks[2], const int16_t* columnOffsets, uint32_t* maskRow,
                             const void* patternTable, const void* gainTable, const uint16_t* table0,
                             const uint16_t* table1, const uint16_t* hdr);

// On by default; off sends every row through the step-by-step path, so that the two paths can
// be compared.
extern bool gDualReadoutCombinedPath;

// One row read from one end: stream sample i is output column i, with one black, one table (or
// none), one second black and the ramp of hdr[83]/hdr[85]. The gain product is taken in 64 bits
// and clipped at 0xFFFE like the dual path.
void CalibrateSingleReadoutRow(int32_t row, uint16_t* out, const uint16_t* in, int32_t count, uint16_t black,
                               uint32_t bits, int32_t patternCoefficient, int32_t secondBlack,
                               const int16_t* columnOffsets, uint32_t* maskRow, const void* patternTable,
                               const void* gainTable, const uint16_t* table, const uint16_t* hdr);

// The dark rows at the top of a dual-readout frame (hdr[28] of them, rows of `rowSamples` stream
// samples, overscan from stream column `firstOverscan`): the pattern coefficient (4096 units),
// the readout blacks 0 and 1 and the lower blacks 2 and 3 (from the band of rows `bandFirst`,
// `bandCount` when given, else a copy of 0 and 1), the excess dark noise (16.16), and the bright
// columns, added to `columnOffsets` (hdr[22] entries) with their threshold, at most 200, as the
// tolerance. `reference` holds hdr[22] entries a row, 2048 meaning 0. With fewer than five dark
// rows only the lower blacks are set; when the bright-column detection finds no threshold, the
// offsets and the tolerance stay. The frame must hold the dark rows, the mask row
// hdr[30] - hdr[25] and the band; a header whose columns do not fit the row measures nothing.
void AnalyseDualReadoutDark(const uint16_t* frame, int32_t& patternCoefficient, uint16_t blacks[4],
                            uint32_t& noise16, int16_t& tolerance, int16_t* columnOffsets, const uint16_t* reference,
                            const uint16_t* table0, const uint16_t* table1, const uint16_t* hdr,
                            int32_t firstOverscan, int32_t rowSamples, int32_t bandFirst = -1,
                            int32_t bandCount = 0);

// The sample standard deviation from sums kept as carry and low 32 bits, 0 when the variance is
// not positive.
float StdDevFromSums(uint32_t squareCarry, uint32_t squareLow, int32_t sumCarry, uint32_t sumLow, uint32_t count);

// The two overscan means of a stream row, one per column parity, as the dark-block statistics
// take them.
void RowOverscanMeans(uint32_t means[2], const uint16_t* row, int32_t firstOverscan, int32_t rowSamples);

// Measures the non-linearity of the sensor from second differences of smooth neighbourhoods at
// the columns just left of `firstColumn` (rows firstRow to lastRow - 3) and, when more than 50
// samples below 4000 were measured, adds the smoothed correction to the columns `firstColumn` to
// `endColumn` - 1 of rows 0 to rowCount - 1, limited to 0 ... 0xFFFE.
void LinearityFromSecondDifferences(uint16_t* frame, int32_t stride, int32_t endColumn, int32_t rowCount,
                                    int32_t firstColumn, int32_t firstRow, int32_t lastRow);

// The slow balance of the two halves of live-picture rows.
constexpr int32_t kHalfBalanceRingRows = 10;
constexpr int32_t kHalfBalanceRingWidth = 20;
struct sHalfBalanceState {
    uint16_t fRing[kHalfBalanceRingRows][kHalfBalanceRingWidth] = {};
    int32_t fNext = 0;          // the ring row the next row goes to
    bool fFilled = false;
    int32_t fCounter = 0;       // the balance counter, -1000 ... 1000
};
// Takes the 20 samples around the middle of the row (`rowLength` samples apart; the first call
// fills the ring from the ten rows ending at this one) and answers the second level minus the
// first after a balance step from levels of 100.
int32_t TrackHalfBalanceRow(const uint16_t* row, int32_t rowLength, sHalfBalanceState& state);
// One balance step over a ring of ten rows of `ringWidth` (20) samples.
void TrackHalfBalance(uint16_t& level1, uint16_t& level2, const uint16_t* ring, int32_t ringWidth, int32_t& counter);

// Combines plane 1, plane 2 and a reference plane into one row (see the .cpp for the model). The
// parameter record holds fourteen words; the breakpoint list pairs of (position | value << 16)
// entries for the even and the odd samples, ending with a pair at position `count`. The mask row
// gets the samples whose plane-2 value is 0xFFFF.
void CalibrateTwoPlaneRow(uint16_t* out, uint32_t* maskRow, const uint16_t* plane1, const uint16_t* reference,
                          const uint16_t* plane2, int32_t count, const int16_t parameters[14], int32_t shift,
                          const uint32_t* breakpoints);
