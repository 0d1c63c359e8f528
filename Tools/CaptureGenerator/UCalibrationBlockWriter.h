#pragma once
// Writes a back calibration block ("GAIN"): the 428-byte header and the sections the caller
// fills in. The block is little-endian whatever the order of the file that carries it, because
// the import reads it through a little-endian memory stream.
// The sections follow the header in a back's order: the lists first, then the column offsets,
// the dark rows and the per-pixel images, which end the block. Coded as one stream, those three
// are followed by a word of padding, since the dark rows' and images' offsets mark the stream's end.
#include <cstdint>
#include <utility>
#include <vector>

enum class eDiffusionLayout { kNone, kOld, kNew, kHeaded };

struct sDefectColumn {
    uint16_t fColumn = 0;
    uint16_t fKind = 0;
    uint16_t fRow = 0;
    uint16_t fValue = 0;
};

struct sCalibrationBlock {
    // Header fields.
    char fMagic[4] = {'G', 'A', 'I', 'N'};
    uint16_t fVersion = 20;
    uint16_t fYear = 2012;
    uint8_t fMonth = 3;
    uint8_t fDay = 14;
    uint8_t fFixedPointShift = 12;
    uint32_t fSerial = 0;
    uint16_t fWidth = 0;
    uint16_t fHeight = 0;
    uint16_t fFrameLeft = 0, fFrameTop = 0, fFrameRight = 0, fFrameBottom = 0;
    uint16_t fImageLeft = 0, fImageTop = 0;
    uint16_t fDarkRowsStart = 0;
    uint16_t fCcdType = 0;
    uint16_t fDarkDefectThreshold = 200;
    uint16_t fChannelGainShift = 12;
    uint16_t fChannelGain[3] = {0, 0, 0};
    bool fImageCoding = false;          // column offsets, dark rows and section B as one code stream
    uint16_t fReadouts = 1;
    uint16_t fGainCodeBase = 0;         // not 0 (with version 20 or later): the 8-bit image layout
    uint16_t fGainCodeStep = 0;
    uint16_t fSmearStart[2] = {0, 0};
    int16_t fSmearSlope[2] = {0, 0};
    uint16_t fFlags = 0;
    uint16_t fGainFactor = 0;
    uint32_t fIrFilter = 0;
    uint16_t fDisplacement[4] = {0, 0, 0, 0};
    uint16_t fSplitRow = 0;

    // Sections; an empty one is absent.
    std::vector<uint16_t> fDarkRows;            // A: rows of fWidth samples
    std::vector<int16_t> fPixelDark;            // B, 16-bit layout: fWidth x fHeight each
    std::vector<uint16_t> fPixelGain;
    std::vector<int8_t> fDarkCodes;             // B, 8-bit layout: fWidth x fHeight codes each,
    std::vector<int8_t> fGainCodes;             // in plain column order
    eDiffusionLayout fDiffusionLayout = eDiffusionLayout::kNone;
    uint32_t fDiffusionPerRow = 0;
    std::vector<int16_t> fDiffusion;            // C: fHeight rows of fDiffusionPerRow entries
    std::vector<std::vector<uint32_t>> fDefectPixels;   // D: one list of entries per image row
    std::vector<int16_t> fColumnOffsets;        // E: fWidth signed offsets
    std::vector<sDefectColumn> fDefectColumns;  // F
    std::vector<int16_t> fSegments;             // H, segment layout: 512 values (slope, offset pairs)
    std::vector<std::pair<uint16_t, uint16_t>> fPoints;  // H, point layout, already interleaved
    uint16_t fTileWidth = 0, fTileHeight = 0, fTilesAcross = 0, fTilesDown = 0;
    std::vector<uint16_t> fTiles;               // I: tilesDown x tilesAcross x 4 levels
};

// The block's bytes; the header's `length` is their count.
std::vector<uint8_t> WriteCalibrationBlock(const sCalibrationBlock& block);

// The image code stream of a run of 16-bit samples: each sample predicted from the one four
// places before it, 8-bit codes for positions 0 and 1 of each group of four and 10-bit codes for
// 2 and 3, an all-ones code escaping to a 16-bit value; the bits packed into little-endian
// 16-bit words, most significant bit first.
std::vector<uint8_t> EncodeImageCodeStream(const std::vector<uint16_t>& samples);

// The tables of a four-output back's block (CCD types 12 and 14), which its sensor correction
// reads through the same header: the section offsets at 96, 100, 136 and 228 locate them, the
// readout geometry sits at 248 to 270 and the channel coefficients at 296.
struct sFourOutputTables {
    std::vector<int32_t> fExtra;                                        // 6 + channels x word 4
    std::vector<std::vector<std::pair<int16_t, int16_t>>> fDefects;     // per row: (column, flags)
    std::vector<std::vector<int16_t>> fRowItems;                        // per row: (column, type, values...)
    std::vector<int16_t> fRowItemCounts;                                // items in each row
    uint16_t fChannelCount = 1;
    int16_t fSegmentShift = 9;
    std::vector<int16_t> fSegments;     // 512 values; the first 64 x channels are the correction's
    uint16_t fGeometry[12] = {};        // readout size, split column and row, the two reference zones
    int16_t fChannelCoef[16] = {};
    // Per-pixel gain and coefficient tables (header width x height signed values of the given bit
    // counts, 1 to 12; none when the bit counts are 0). The gain is read as value x scale + offset.
    // The block is padded so that a reader of it alone finds room for them.
    int32_t fGainBits = 0, fCoefficientBits = 0;
    uint16_t fGainOffset = 0, fGainScale = 1;
    std::vector<int16_t> fPixelGains, fPixelCoefficients;
};

// A version 30 block: `header`'s fields (its sections left out) and the four-output tables after it.
std::vector<uint8_t> WriteFourOutputBlock(const sCalibrationBlock& header, const sFourOutputTables& tables);
