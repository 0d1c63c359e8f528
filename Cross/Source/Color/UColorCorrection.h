#pragma once
// The prepared state of the per-pixel colour correction of the vector path: a matrix from
// camera RGB to luminance and two chroma components, the chroma grid of the camera's colour
// table for the colour temperature (optionally enlarged), a matrix back to output RGB, grey
// protection, luminance desaturation and the output tone tables. The line kernel
// (CVectorMethods::ColorCorrectLine) is the per-pixel model and only reads the record, so
// several threads may correct pixels with one record at once; Setup must not overlap with them.
#include "UMatrix3x3.h"

#include <cstdint>
#include <vector>

class CXMLLut;

class CColorCorrection {
public:
    CColorCorrection();   // identity matrices and tone tables, no grid
    // A copy owns its own grid and tone tables.
    CColorCorrection(const CColorCorrection& other);
    CColorCorrection& operator=(const CColorCorrection& other);
    virtual ~CColorCorrection();

    static constexpr int32_t kToneEntries = 65536;
    // How far an expanded grid reaches beyond the table's node ranges.
    static constexpr int32_t kExpandCbBelow = 5, kExpandCbAbove = 55;
    static constexpr int32_t kExpandCrBelow = 7, kExpandCrAbove = 12;

    // Takes the matrices, the tone tables given (each kToneEntries entries; none keeps the
    // present one) and the vector flag, and refills the grid from the table when its source
    // changed: the temperature, the reproduction or expand flag, or the table's grid and ranges.
    // The debug key "ExpandLUT", when set, decides the expansion alone (non-zero expands).
    void Setup(const Matrix3x3& toYCbCr, const Matrix3x3& fromYCbCr, const CXMLLut& table, int32_t temperature,
               bool reproduction, const uint16_t* toneTable, const uint16_t* secondToneTable, bool expand,
               bool allowVector);
    // The table's grid over its ranges widened by the fixed margins; kErrInvalidArgument (the
    // record unchanged) when the widened grid would be too large.
    int32_t ExpandGrid(const CXMLLut& table, int32_t temperature, bool reproduction);
    // Developer dump: the grid continued onto 128 x 128 nodes from (fCbStart, fCrStart), its Cb
    // values to "cbValues.txt" and its Cr values to "crValues.txt" in the dump folder, one
    // "%f,\n" per node. kErrFailed when there is no grid or a file cannot be written.
    int32_t DumpChromaValues() const;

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
    bool fExpanded = false;      // the expand flag of the last setup
    int32_t fTemperature = 0;    // the grid was made for this temperature ...
    bool fReproduction = false;  // ... from the reproduction grids when set

private:
    // The table's grid and ranges the present grid was made from. Another table at the same
    // temperature, or the same table changed, must not leave a stale grid behind.
    std::vector<double> fSourceGrid;
    int32_t fSourceRanges[5] = {};   // CbS, CbE, CrS, CrE, DivFactor
};
