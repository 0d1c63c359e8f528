// Shot position analysis: in a merged sixteen-shot or six-shot image every pixel belongs to one of
// d x d sampling phases, each from another sensor position. Where the sensor did not land on its
// nominal sub-pixel position, the phase's edges sit slightly off. The scan measures each phase's
// offset against phase 0 at sharp blue edges; the kernel build turns the residual offsets into a
// small resampling kernel per phase that the sharpness stage applies first.
#include "UDebugManager.h"
#include "UImageShiftEstimator.h"
#include "UMultiShot.h"

#include <algorithm>
#include <cmath>

namespace {

int32_t Period(int32_t kind)
{
    return kind == 2 || kind == 7 ? 4 : 2;
}

}   // namespace

// Around the pixel h at (b, i), one period d away in each direction:
//      UL  U  UR
//      L   h  R
//      DL  Dn DR
// A pixel between two flat neighbours L and R with a step of more than two to one between the
// row above and the row below lies on a horizontal edge; its level is fitted against phase 0's
// rows around it (one column to the left), which gives its vertical offset. The mirror test gives
// the horizontal offset from phase 0's columns in the row above.
void CMultiShot::ScanPositionRow(sPhaseOffsets accumulator[16], int32_t b) const
{
    if (!fBuffer || !accumulator)
        return;
    const int32_t d = Period(fKind);
    const int32_t g = b % d;
    auto blue = [&](int32_t y, int32_t x) { return int32_t(fBuffer[int64_t(y) * fStride + int64_t(x) * 3 + 2]); };
    for (int32_t i = fActiveRect.fLeft + 8; i < fActiveRect.fRight - 8; ++i) {
        const int32_t h = blue(b, i), t = i % d;
        const int32_t lo = 2 * h / 3, hi = 4 * h / 3;
        const int32_t u = blue(b - d, i), dn = blue(b + d, i), l = blue(b, i - d), r = blue(b, i + d);
        const int32_t ul = blue(b - d, i - d), ur = blue(b - d, i + d), dl = blue(b + d, i - d),
                      dr = blue(b + d, i + d);
        sPhaseOffsets& record = accumulator[t + 4 * g];
        double x;
        if (lo < l && l < hi && lo < r && r < hi) {
            if ((2 * u < dn && 2 * ul < dl && 2 * ur < dr) || (2 * dn < u && 2 * dl < ul && 2 * dr < ur)) {
                if (LevelCrossing(x, h, blue(b - d - g, i - 1), blue(b - g, i - 1), blue(b + d - g, i - 1))) {
                    record.fSumY += x;
                    ++record.fCountY;
                }
            }
        } else if (lo < u && u < hi && lo < dn && dn < hi) {
            if ((2 * l < r && 2 * ul < ur && 2 * dl < dr) || (2 * r < l && 2 * ur < ul && 2 * dr < dl)) {
                if (LevelCrossing(x, h, blue(b - 1, i - d - t), blue(b - 1, i - t), blue(b - 1, i + d - t))) {
                    record.fSumX += x;
                    ++record.fCountX;
                }
            }
        }
    }
}

namespace {

// Moves a 3 x 3 grid by s cells along one axis by linear interpolation; cells past the edge
// count as 0.
void ShiftGrid(double grid[3][3], double s, bool horizontal)
{
    double out[3][3];
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 3; ++x) {
            const int32_t dir = s > 0 ? 1 : -1;
            const int32_t nx = horizontal ? x + dir : x, ny = horizontal ? y : y + dir;
            const double next = nx >= 0 && nx < 3 && ny >= 0 && ny < 3 ? grid[ny][nx] : 0;
            out[y][x] = (1 - std::fabs(s)) * grid[y][x] + std::fabs(s) * next;
        }
    std::copy(&out[0][0], &out[0][0] + 9, &grid[0][0]);
}

}   // namespace

void CMultiShot::BuildPositionKernels(float (*kernels)[5], sPhaseOffsets accumulator[16]) const
{
    if (!accumulator)
        return;
    const int32_t d = Period(fKind);
    bool apply = fKind == 7 ? IsDebugKeySet("PosAnal") && !IsDebugKeySet("noPosAnal") : !IsDebugKeySet("noPosAnal");

    int64_t minimum = 0;
    if (!IsDebugKeySet("ForcePosAnal"))
        minimum = int64_t((fActiveRect.fRight - fActiveRect.fLeft) / 100) * ((fActiveRect.fBottom - fActiveRect.fTop) / 100);
    if (fKind == 7 && !IsDebugKeySet("NoMinCnt6")) {
        const double f = IsDebugKeySet("MinCnt6") ? GetDebugKeyValue("MinCnt6") : 4;
        const double scaled = double(minimum) * f;
        minimum = std::max<int64_t>(600, std::isfinite(scaled) ? int64_t(std::clamp(scaled, -1e15, 1e15)) : 0);
    }

    // Means per phase; a phase without measurements (only possible when forced) stays unshifted.
    double hx[4][4] = {}, vy[4][4] = {};
    bool measured[4][4] = {};
    double sx0 = 0, sy0 = 0;
    for (int32_t r = 0; r < d && apply; ++r)
        for (int32_t c = 0; c < d; ++c) {
            sPhaseOffsets& record = accumulator[c + 4 * r];
            if (record.fCountX < minimum || record.fCountY < minimum) {
                apply = false;
                break;
            }
            if (record.fCountX > 0)
                record.fSumX /= record.fCountX;
            if (record.fCountY > 0)
                record.fSumY /= record.fCountY;
            measured[r][c] = record.fCountX > 0 && record.fCountY > 0;
            hx[r][c] = record.fSumX;
            vy[r][c] = record.fSumY;
            if (c == 0)
                sx0 += hx[r][c];
            if (r == 0)
                sy0 += vy[r][c];
        }

    const double w = IsDebugKeySet("Zirizurived") ? 0 : IsDebugKeySet("lowPassValue") ? GetDebugKeyValue("lowPassValue") : 0.125;
    if (kernels)
        for (int32_t k = 0; k < d * d; ++k) {
            const float base[5] = {float(w), float(w), float(1 - 4 * w), float(w), float(w)};
            std::copy(base, base + 5, kernels[k]);
        }
    if (!apply)
        return;

    for (int32_t r = 0; r < d; ++r)
        for (int32_t c = 0; c < d; ++c) {
            hx[r][c] -= sx0 / d;
            vy[r][c] -= sy0 / d;
        }
    double mx[4] = {}, my[4] = {};
    for (int32_t k = 1; k < d; ++k) {
        for (int32_t j = 0; j < d; ++j) {
            mx[k] += hx[j][k];
            my[k] += vy[k][j];
        }
        mx[k] /= d;
        my[k] /= d;
    }
    const int32_t half = d / 2;
    for (int32_t r = 0; r < d; ++r)
        for (int32_t c = 0; c < d; ++c) {
            // A column or row whose mean offset is exactly 0 has no scale; its phases stay unshifted.
            if (!measured[r][c] || (c >= 1 && mx[c] == 0) || (r >= 1 && my[r] == 0))
                continue;
            if (c >= 1)
                hx[r][c] *= (double(c) / d) / mx[c];
            if (r >= 1)
                vy[r][c] *= (double(r) / d) / my[r];
            const double sx = (hx[r][c] - double(c) / d) * d * 0.5;
            const double sy = (vy[r][c] - double(r) / d) * d * 0.5;
            if (!kernels || !std::isfinite(sx) || !std::isfinite(sy))
                continue;
            float* kernel = kernels[((r + half) % d) * d + (c + half) % d];
            double grid[3][3] = {{0, kernel[0], 0}, {kernel[1], kernel[2], kernel[3]}, {0, kernel[4], 0}};
            if (sx != 0)
                ShiftGrid(grid, sx, true);
            if (sy != 0)
                ShiftGrid(grid, sy, false);
            const double outer[4] = {std::max(grid[0][1], 0.0), std::max(grid[1][0], 0.0), std::max(grid[1][2], 0.0),
                                     std::max(grid[2][1], 0.0)};
            kernel[0] = float(outer[0]);
            kernel[1] = float(outer[1]);
            kernel[3] = float(outer[2]);
            kernel[4] = float(outer[3]);
            kernel[2] = float(1 - (outer[0] + outer[1] + outer[2] + outer[3]));
        }
}
