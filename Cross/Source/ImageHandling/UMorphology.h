#pragma once
// The moiré mask's morphology: dilation and erosion of mask cells steered by the gradient image,
// and the growth of labelled objects into neighbouring cells of the same colour character (the
// per-cell decision is CBayerStats::ChromaSignTest). Also the least-squares plane fit that the
// colour grid uses.
//
// Mask cells map to gradient samples by scale = (gradient side + 4) / mask side: the column of
// mask column j is scale x j + 1 for scales 2 and 4, the row of mask row i is scale x i + (scale / 2
// rounded down to even), so grid 2 reads column 2j + 1, row 2i and grid 4 column 4j + 1, row 4i + 2.
#include <cstdint>
#include <vector>

class CBayerStats;
class CGenImage;
class CLabelImage;
class CMosaicImage;
class Matrix3x1;

// The fixed settings of the morphology; owns nothing.
struct sMorphParams {
    int32_t fMinNeighbours = 8;      // labelled neighbours that pass a cell with few bands agreeing
    double fFlatVariation = 0.025;   // below this largest colour variation a neighbourhood is flat
    double fVariationScale = 8.0;
    double fVariationOffset = 2.0;
    double fTextureVariation = 0.3;   // above this summed variation the distance uses local structure
    double fGreenPairLimit = 0.045;   // relative disagreement of a quad's greens that marks texture
    double fDistanceWeight = 6.0;
    double fBaseScore = 4.0;
    double fAgreementGain = 2.0;
    double fAcceptScore = 2.0;
    // By number of labelled neighbours 0..8: summed variation below which a flat cell is refused.
    double fFlatLimits[9] = {-1.0, 0.42, 0.36, 0.3, 0.15, 0.09, 0.06, 0.03, 0.0};
    int32_t fDumpMorph = 0;   // the developer key "DumpMorph"
};

// Fills the record; `mode` is 0 from every caller.
void InitMorphologyParams(sMorphParams* params, int32_t mode = 0);

// Where mask cell (i, j) reads the gradient image; false when a scale is not positive.
struct sCellMapping {
    int32_t fXScale = 0, fYScale = 0, fColumnOffset = 0, fRowOffset = 0;
};
bool MapCellsToSamples(int32_t maskWidth, int32_t maskHeight, int32_t gradWidth, int32_t gradHeight,
                       sCellMapping& mapping);
// The column offset of a cell of `scale` samples.
int32_t CellColumnOffset(int32_t scale);

// A new mask (the caller owns it): every interior non-zero cell is kept and, where the 3 x 3
// gradient mean around its sample lies above `threshold` or the cell is at least `limit`, spreads
// its value into the zero cells around it. Null when an image cannot be made or the images do not
// fit each other (logged).
CGenImage* DilateMaskThr(const sMorphParams* params, const CGenImage* mask, int32_t limit, const CGenImage* gradient,
                         float threshold);
// A new mask: around every interior zero cell whose gradient mean is at or below `threshold`, the
// cells of value 1 .. limit - 1 are cleared. Null as above.
CGenImage* ErodeMaskThr(const sMorphParams* params, const CGenImage* mask, int32_t limit, const CGenImage* gradient,
                        float threshold);
// Threshold erosion of an 8-bit mask, as a new mask (the caller's): around every interior cell
// of value at most `threshold`, the cells above it and at most maxValue are lowered to it. Null
// when the mask is not an 8-bit plane or no memory is left.
CGenImage* ErodeThrOnce(const CGenImage* mask, int32_t maxValue, int32_t threshold);
// nTimes rounds of ErodeThrOnce, the threshold raised by `step` after each round in 8-bit
// arithmetic. The input mask stays the caller's. Null for fewer than one round or when a round
// has no result (logged).
CGenImage* ErodeMoreThr(const CGenImage* mask, int32_t nTimes, int32_t maxValue, int32_t step, int32_t startThreshold);
// Grows every object (even label B from 2 on) of the label image from its cells of mask value at
// least labelThreshold into neighbouring cells of the same colour character, which receive label
// B + 1. Answers a new 8-bit image, the mask with the cells the growth touched set to 255; the
// label image is changed in place and marked dirty. Null when an image cannot be made or the
// images do not fit each other.
CGenImage* DilateMaskLabThr(const sMorphParams* params, const CGenImage* mask, int32_t labelThreshold,
                            CLabelImage* labelImage, const CMosaicImage* mosaic, CBayerStats* stats, int32_t spiralSize,
                            int32_t grid);

// The plane z = c0 + cx x + cy y through points read as (x, y, z), fitted by least squares, into
// `plane` as (c0, cx, cy). -1 with (1, 1, 1) for fewer than three points or points whose (x, y)
// do not span a plane (all on one line, or repeated); else 0.
int32_t FitPlaneLeastSquares(std::vector<const Matrix3x1*> points, Matrix3x1& plane);
// The same, answering only the plane.
Matrix3x1 FitPlaneLeastSquares(std::vector<const Matrix3x1*> points);
