// The inner kernels of the optimised gradient interpolation, one sample at a time, computing
// what each lane of the SSE2 kernels computes. Float expressions are written in the order the
// vector code evaluates them, so that the two agree bit for bit wherever no approximate
// reciprocal is involved.
#include "UGradientInterpolateOptimized.h"

#include "UGradientInterpolateLanes.h"

#include <algorithm>
#include <cmath>

using namespace GradientLanes;

CGradientInterpolateScalar::~CGradientInterpolateScalar() = default;

// Ratio green / other colour along one line through a green X0, from its green neighbours X- and
// X+ two steps away and the other colour Y- and Y+ one step away:
//      X-  Y-  X0  Y+  X+
void CGradientInterpolateScalar::GreenRatiosAt(int32_t row, int32_t first, int32_t last, const float* gr,
                                               const float* gb)
{
    const ptrdiff_t W = fTileWidth;
    const float noise = float(fNoiseLevel);
    const float* M = fMosaicF.data();
    for (int32_t c = first + (first & 1); c <= last; c += 2) {
        const float ratioR = gr[c / 2], ratioB = gb[c / 2];
        // Green between reds on the red row, between blues down its column.
        const ptrdiff_t g1 = row * W + c + 1, g2 = (row + 1) * W + c;
        fRatioHF[g1] = GreenRatioLane(M[g1], M[g1 - 2], M[g1 + 2], M[g1 - 1], M[g1 + 1], noise, ratioR);
        fRatioVF[g1] = GreenRatioLane(M[g1], M[g1 - 2 * W], M[g1 + 2 * W], M[g1 - W], M[g1 + W], noise, ratioB);
        fRatioHF[g2] = GreenRatioLane(M[g2], M[g2 - 2], M[g2 + 2], M[g2 - 1], M[g2 + 1], noise, ratioB);
        fRatioVF[g2] = GreenRatioLane(M[g2], M[g2 - 2 * W], M[g2 + 2 * W], M[g2 - W], M[g2 + W], noise, ratioR);
    }
}

void CGradientInterpolateScalar::EstimateGreenRatios(int32_t row, int32_t width, const float* gr, const float* gb)
{
    GreenRatiosAt(row, 2, width - 4, gr, gb);
}

void CGradientInterpolateScalar::RatioAtOwnColour(int32_t row, int32_t first, int32_t last)
{
    const ptrdiff_t W = fTileWidth;
    for (int32_t c = first + ((first + row) & 1); c <= last; c += 2) {
        const ptrdiff_t p = row * W + c;
        fRatioGF[p] = MiddleTwoMeanLane(fRatioHF[p - 1], fRatioHF[p + 1], fRatioVF[p - W], fRatioVF[p + W]);
    }
}

void CGradientInterpolateScalar::RatioAtRed(int32_t row, int32_t width)
{
    RatioAtOwnColour(row, 2, width - 4);
}

void CGradientInterpolateScalar::RatioAtBlue(int32_t row, int32_t width)
{
    RatioAtOwnColour(row, 3, width - 3);
}

void CGradientInterpolateScalar::BlendRow(float*, const float*, const float*, const float*, float, float, int32_t)
{
    // Nothing calls it.
}

void CGradientInterpolateScalar::BuildEdgeMask(const float*, const float*, float*, int32_t, int32_t)
{
    // Nothing calls it.
}

// At the red or blue samples of the row (the first of them at `first`), then at its greens.
void CGradientInterpolateScalar::GreenRowAt(int32_t row, int32_t first, int32_t last)
{
    const ptrdiff_t W = fTileWidth;
    const sLanePlanes planes = {fDetail.data(), fMosaic.data(), fMosaicF.data(), fRatioHF.data(),
                                fRatioVF.data(),  fRatioGF.data(), W,              fDetailFloor,
                                fRawFloor};
    const bool redRow = (row & 1) == 0;
    for (int32_t c = first; c <= last; ++c) {
        const ptrdiff_t p = row * W + c;
        const bool own = ((c & 1) == 0) == redRow;
        if (own) {
            const sGreenLane lane = GreenAtOwnColourLane(planes, p);
            fGreenF[p] = lane.fGreen;
            fDirections[p] = lane.fCode;
        } else {
            fGreenF[p] = fMosaicF[p];
            fDirections[p] = GreenSiteCodeLane(planes, p);
        }
    }
}

void CGradientInterpolateScalar::InterpolateRedRow(int32_t row, int32_t width)
{
    GreenRowAt(row, 4, width - 5);
}

void CGradientInterpolateScalar::InterpolateBlueRow(int32_t row, int32_t width)
{
    GreenRowAt(row, 4, width - 5);
}

// Blue at the reds of a red row (red at the blues of a blue row) from the diagonal pairs of the
// code. The diagonal neighbours hold the colour sought as their own sample, so it is read from
// the mosaic: the row below has not had its own colour plane filled yet.
void CGradientInterpolateScalar::OtherAtOwnColour(int32_t row, int32_t first, int32_t last)
{
    const ptrdiff_t W = fTileWidth;
    float* other = (row & 1) == 0 ? fBlueF.data() : fRedF.data();
    for (int32_t c = first + ((first + row) & 1); c <= last; c += 2) {
        const ptrdiff_t p = row * W + c;
        const ptrdiff_t a = p - W - 1, b = p - W + 1, cc = p + W - 1, d = p + W + 1;
        const ptrdiff_t pairs[8][2] = {{a, b}, {b, d}, {cc, d}, {a, cc}, {b, cc}, {a, d}, {b, cc}, {a, d}};
        other[p] = MeanAlongCodeLane(fGreenF.data(), fMosaicF.data(), p, fDirections[p], pairs);
    }
}

void CGradientInterpolateScalar::InterpolateBlueAtRed(int32_t row, int32_t width)
{
    const ptrdiff_t W = fTileWidth;
    std::copy_n(fMosaicF.data() + row * W, width, fRedF.data() + row * W);
    OtherAtOwnColour(row, 6, width - 8);
}

void CGradientInterpolateScalar::InterpolateRedAtBlue(int32_t row, int32_t width)
{
    const ptrdiff_t W = fTileWidth;
    std::copy_n(fMosaicF.data() + row * W, width, fBlueF.data() + row * W);
    OtherAtOwnColour(row, 7, width - 7);
}

// Red and blue at the greens of the row from the axial pairs of their codes, then luminance and
// chroma of every sample of columns first..last.
void CGradientInterpolateScalar::GreensRowAt(int32_t row, int32_t first, int32_t last)
{
    const ptrdiff_t W = fTileWidth;
    const bool redRow = (row & 1) == 0;
    for (int32_t c = first + (redRow ? (first & 1) == 0 : (first & 1)); c <= last; c += 2) {
        const ptrdiff_t p = row * W + c;
        const ptrdiff_t u = p - W, d = p + W, l = p - 1, r = p + 1;
        const ptrdiff_t pairs[8][2] = {{u, d}, {l, r}, {u, d}, {l, r}, {u, r}, {r, d}, {d, l}, {l, u}};
        fRedF[p] = MeanAlongCodeLane(fGreenF.data(), fRedF.data(), p, fDirections[p], pairs);
        fBlueF[p] = MeanAlongCodeLane(fGreenF.data(), fBlueF.data(), p, fDirections[p], pairs);
    }
    for (int32_t c = first; c <= last; ++c) {
        const ptrdiff_t p = row * W + c;
        const sLumaChroma out = ConvertLane(fRedF[p], fGreenF[p], fBlueF[p], Divide);
        fLumaF[p] = out.fLuma;
        fRedChromaF[p] = out.fRed;
        fBlueChromaF[p] = out.fBlue;
    }
}

void CGradientInterpolateScalar::InterpolateGreensRedRow(int32_t row, int32_t width)
{
    GreensRowAt(row, 8, width - 9);
}

void CGradientInterpolateScalar::InterpolateGreensBlueRow(int32_t row, int32_t width)
{
    GreensRowAt(row, 8, width - 9);
}

void CGradientInterpolateScalar::RefineChromaAt(int32_t row, int32_t first, int32_t last)
{
    const ptrdiff_t W = fTileWidth;
    const sRefinePlanes planes = {fLumaF.data(),      fRedChromaF.data(), fBlueChromaF.data(),
                                  fLumaSmoothF.data(), fRedMedianF.data(), fBlueMedianF.data(),
                                  fDirections.data(),  W};
    for (int32_t c = first; c <= last; ++c) {
        const ptrdiff_t p = row * W + c;
        const sRefined out = RefineChromaLane(planes, p, Divide);
        fRedChromaF[p] = out.fRed;
        fBlueChromaF[p] = out.fBlue;
        fEdgeWeightF[p] = out.fWeight;
    }
}

void CGradientInterpolateScalar::RefineChromaRow(int32_t row, int32_t width)
{
    RefineChromaAt(row, 8, width - 9);
}
