#pragma once
// Tethered shots as a camera back streams them: the raw frame, row after row with the dark rows
// above the image and the dark columns at the end of each row, and the back's calibration block.
// Rows of 4192 words (dark columns from word 4144) go with a block below version 20; rows of
// 7680 words from a sensor read from both ends (dark columns from word 7346; the left readout at
// the even words, the right one at the odd words from the far end) with a block of version 20.
#include "UCalibrationBlockWriter.h"

#include <cstdint>
#include <vector>

struct sShotParameters {
    bool fDualReadout = false;
    bool fEightBitImages = false;   // 7680-word rows: 8-bit dark and gain codes, else 16-bit values
    int32_t fWidth = 48, fHeight = 40;
    int32_t fTop = 12, fLeft = 8;   // raw row and column (image column) of the image's first sample
    int32_t fDarkRows = 8;          // dark rows of the calibration; 7680-word rows: frame rows 0 ...
    int32_t fDarkRowsStart = 2;     // 4192-word rows: the raw row of the first of them
    int32_t fRowsBelow = 16;        // raw rows after the image
    uint32_t fSeed = 1;
    bool fSaturated = false;        // samples of 0xFFFC and up, one of them at a listed defect
    bool fDefects = false;          // listed defect pixels of every kind, defect columns of kinds 4 to 7
    int32_t fBrightColumns = 0;     // columns brighter all the way down, dark rows included
    bool fLinearisation = false;    // linearisation knots
    bool fChannelGains = true;
};

struct sTetheredShot {
    sCalibrationBlock fCalibration;
    std::vector<uint8_t> fBlock;
    int32_t fRowWords = 0;
    int32_t fRows = 0;
    std::vector<uint16_t> fRaw;     // fRows x fRowWords
    std::vector<int32_t> fBrightColumns;    // image columns planted bright
};

sTetheredShot MakeTetheredShot(const sShotParameters& parameters);

// The scene above black at image row r, column j, before noise, dark pattern and bright columns:
// a ramp across the image with a colour cast per Bayer site, a dark band over the top quarter
// where the low-signal filter acts, and a little texture.
int32_t TetheredShotScene(int32_t r, int32_t j, int32_t width, int32_t height);
