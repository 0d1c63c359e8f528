#pragma once
// The prepared state of the per-pixel colour correction of the vector path: a matrix from
// camera RGB to luminance and two chroma components, the chroma grid of the camera's colour
// table, a matrix back to output RGB, grey protection, luminance desaturation and the output
// tone tables. The line kernel only reads it, so several threads may correct pixels with one
// record at once.
// Stand-in: CColorCorrection keeps its initial values; nothing prepares it; replaced by the ColorCorrection family.
#include "UMatrix3x3.h"

#include <cstdint>
#include <vector>

class CColorCorrection {
public:
    CColorCorrection();   // identity matrices and tone tables, no grid
    virtual ~CColorCorrection();

    static constexpr int32_t kToneEntries = 65536;

    Matrix3x3 fToYCbCr;          // row 0: luminance, rows 1 and 2: chroma (16-bit scale)
    Matrix3x3 fFromYCbCr;        // columns 1 and 2 map chroma back; column 0 counts as 1
    Matrix3x3 fMatchMatrix;      // applied only under the debug key "CCMatchJPEGColors"
    double fGreyHigh = 0.07;     // relative deviations of the grey protection
    double fGreyLow = 0.005;
    int32_t fCbStart = 0;        // node ranges of the chroma grid, both ends included
    int32_t fCbEnd = 0;
    int32_t fCrStart = 0;
    int32_t fCrEnd = 0;
    int32_t fDivFactor = 1;      // node units per unit of chroma / luminance
    // (fCbEnd - fCbStart + 1) x (fCrEnd - fCrStart + 1) nodes, Cb fastest, each a pair of
    // doubles (corrected Cb, corrected Cr); empty until a colour table fills it.
    std::vector<double> fChromaGrid;
    std::vector<uint16_t> fToneTable;         // kToneEntries entries
    std::vector<uint16_t> fSecondToneTable;   // kToneEntries entries
    double fDesatFull = 0;       // luminance at and above which nothing is desaturated
    double fDesatKnee = 0;       // below it the desaturation is linear
    double fDesatA = 0;          // A Y^2 + B Y + C between knee and full
    double fDesatB = 0;
    double fDesatC = 0;
    double fDesatSlope = 0;
    bool fAllowVector = false;   // the line kernel may process four pixels at a time
    bool fExpanded = false;
    int32_t fTemperature = 0;
    bool fReproduction = false;
};
