#include "UColorLUT.h"

#include "UColorCalculator.h"
#include "UGenImage.h"
#include "UMatrix3x3.h"
#include "UMorphology.h"

#include <algorithm>
#include <cmath>
#include <numeric>

const sHueSector CColorLUT::kDefaultSector1 = {90, 101, 108.5, 123.5, 0, 0, 0.55, 1.45, 3.375, 1};
const sHueSector CColorLUT::kDefaultSector2 = {123.5, 128.5, 131, 141, 0, 0, 0.5, 1.45, -1.125, 1};

CColorLUT::CColorLUT(const CMatrix3x& source, const CMatrix3x& target, int32_t variant)
    : fVariant(variant), fSourceColors(source), fTargetColors(target), fSector1(kDefaultSector1),
      fSector2(kDefaultSector2)
{
    fWorkGrids = {NewGrid(true), NewGrid(true)};
    fGrids = {NewGrid(true), NewGrid(true)};
}

CColorLUT::~CColorLUT() = default;

std::unique_ptr<CGenImage> CColorLUT::NewGrid(bool identity)
{
    auto grid = std::make_unique<CGenImage>(kCbNodes, kCrNodes, 2, CGenImage::eTypeDouble, CGenImage::eAllocateZeroed,
                                            nullptr, -1);
    if (identity)
        for (int32_t row = 0; row < kCrNodes; ++row)
            for (int32_t column = 0; column < kCbNodes; ++column) {
                double* node = Node(*grid, column, row);
                node[0] = column + kCbFirst;
                node[1] = row + kCrFirst;
            }
    return grid;
}

double* CColorLUT::Node(CGenImage& grid, int32_t column, int32_t row)
{
    return static_cast<double*>(grid.fBuffer) + (int64_t(row) * kCbNodes + column) * 2;
}

const double* CColorLUT::IdentityNode(int32_t column, int32_t row) const
{
    return Node(*fGrids.first, column, row);
}

const double* CColorLUT::ResultNode(int32_t column, int32_t row) const
{
    return Node(*fGrids.second, column, row);
}

double CColorLUT::AngleOf(double cb, double cr)
{
    if (cb == 0 && cr == 0)
        return 0;
    const double angle = std::atan2(cr, cb);
    return angle < 0 ? angle + 2 * M_PI : angle;
}

double CColorLUT::DegreesOf(double radians)
{
    return radians * 180.0 / M_PI;
}

double CColorLUT::RadiansOf(double degrees)
{
    return degrees * M_PI / 180.0;
}

double CColorLUT::Trapezoid(double x, double start, double riseEnd, double fallStart, double end)
{
    if (!(start < x && x < end))
        return 0;
    if (x < riseEnd)
        return (x - start) / (riseEnd - start);
    if (x > fallStart)
        return 1 - (x - fallStart) / (end - fallStart);
    return 1;
}

double CColorLUT::AngleMembership(const sHueSector& s, double degrees)
{
    return Trapezoid(degrees, s.hueStart, s.hueRiseEnd, s.hueFallStart, s.hueEnd);
}

double CColorLUT::RadiusMembership(const sHueSector& s, double radius)
{
    return Trapezoid(radius, s.radiusStart, s.radiusRiseEnd, s.radiusFallStart, s.radiusEnd);
}

double CColorLUT::RadiusRamp(double radius, double start, double end)
{
    if (radius <= start)
        return 0;
    if (radius >= end)
        return 1;
    return (radius - start) / (end - start);
}

void CColorLUT::BuildPoints()
{
    fPoints.clear();
    const Matrix3x3 toLumaChroma =
        Matrix3x3(kYCbCrMatrix) * Matrix3x3(kWorkingSpaceMatrices[2]).Inverse();
    const int32_t count = std::min(fSourceColors.GetColumnCount(), fTargetColors.GetColumnCount());
    for (int32_t k = 0; k < count; ++k) {
        const Matrix3x1 s = toLumaChroma * fSourceColors.GetVector(k);
        const Matrix3x1 t = toLumaChroma * fTargetColors.GetVector(k);
        sChromaPoint point;
        point.cb = s[1] / s[0];
        point.cr = s[2] / s[0];
        point.dcb = t[1] / t[0] - point.cb;
        point.dcr = t[2] / t[0] - point.cr;
        fPoints.push_back(point);
    }
}

void CColorLUT::FitGrid(int32_t neighbours)
{
    fWorkGrids = {NewGrid(true), NewGrid(false)};
    const int32_t used = std::min<int32_t>(neighbours, int32_t(fPoints.size()));
    std::vector<int32_t> order(fPoints.size());
    std::vector<Matrix3x1> planeA(used + 2), planeB(used + 2);
    std::vector<const Matrix3x1*> pointsA(used + 2), pointsB(used + 2);
    for (int32_t k = 0; k < used + 2; ++k) {
        pointsA[k] = &planeA[k];
        pointsB[k] = &planeB[k];
    }
    for (int32_t row = 0; row < kCrNodes; ++row)
        for (int32_t column = 0; column < kCbNodes; ++column) {
            const double j = column + kCbFirst, i = row + kCrFirst;
            const double x = j / fDivFactor, y = i / fDivFactor;
            double* fitted = Node(*fWorkGrids.second, column, row);
            fitted[0] = j;
            fitted[1] = i;
            if (used < 2)
                continue;
            for (sChromaPoint& p : fPoints)
                p.dist = std::hypot(x - p.cb, y - p.cr);
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(),
                             [this](int32_t a, int32_t b) { return fPoints[a].dist < fPoints[b].dist; });
            for (int32_t k = 0; k < used; ++k) {
                const sChromaPoint& p = fPoints[order[k]];
                planeA[k].Set(p.cb, p.cr, p.dcb);
                planeB[k].Set(p.cb, p.cr, p.dcr);
            }
            // The node itself twice, with the displacements of the two nearest patches.
            for (int32_t k = 0; k < 2; ++k) {
                planeA[used + k].Set(x, y, fPoints[order[k]].dcb);
                planeB[used + k].Set(x, y, fPoints[order[k]].dcr);
            }
            Matrix3x1 a, b;
            if (FitPlaneLeastSquares(pointsA, a) != 0 || FitPlaneLeastSquares(pointsB, b) != 0)
                continue;   // no plane through these patches: the node stays where it is
            fitted[0] = j + fDivFactor * (a[0] + a[1] * x + a[2] * y);
            fitted[1] = i + fDivFactor * (b[0] + b[1] * x + b[2] * y);
        }
    fGrids = {NewGrid(true), NewGrid(false)};
    std::copy_n(static_cast<const double*>(fWorkGrids.second->fBuffer), 2 * kNodeCount,
                static_cast<double*>(fGrids.second->fBuffer));
}

void CColorLUT::SetSectors(int32_t variant, bool reproduction)
{
    fSector1 = kDefaultSector1;
    fSector2 = kDefaultSector2;
    const bool family8 = variant == 8 || variant == 9 || variant == 11 || variant == 13;
    if (family8 && !reproduction) {
        fSector1.hueStart = 83;
        fSector1.rotation = 6.975;
        fSector2.rotation = -2.325;
        fSector2.scale = 1.05;
    } else if (family8) {
        fSector2.scale = 1.05;
    } else if (variant == 12 && !reproduction) {
        fSector1.hueStart = 83;
    } else if (variant == 12) {
        fSector1.rotation = 1.688;
        fSector2.rotation = -0.563;
    }
}

void CColorLUT::TurnSector(const sHueSector& sector)
{
    for (int32_t row = 0; row < kCrNodes; ++row)
        for (int32_t column = 0; column < kCbNodes; ++column) {
            const double* identity = Node(*fGrids.first, column, row);
            const double x = identity[0] / fDivFactor, y = identity[1] / fDivFactor;
            const double w = RadiusMembership(sector, std::hypot(x, y)) *
                             AngleMembership(sector, DegreesOf(AngleOf(x, y)));
            if (std::fabs(w) <= 0.000001)
                continue;
            double* fitted = Node(*fGrids.second, column, row);
            const double turn = RadiansOf(w * sector.rotation);
            const double scale = 1 + w * (sector.scale - 1);
            const double cb = fitted[0] / fDivFactor, cr = fitted[1] / fDivFactor;
            fitted[0] = fDivFactor * scale * (cb * std::cos(turn) - cr * std::sin(turn));
            fitted[1] = fDivFactor * scale * (cb * std::sin(turn) + cr * std::cos(turn));
        }
}

void CColorLUT::CompressChroma()
{
    double* fitted = static_cast<double*>(fGrids.second->fBuffer);
    for (int32_t n = 0; n < kNodeCount; ++n, fitted += 2) {
        const double f = std::hypot(fitted[0], fitted[1]) / fDivFactor;
        const double factor = f < 0.4 ? 1 - 0.0125 * f : f < 0.8 ? 1.02 - 0.0625 * f : 1.05 - 0.1 * f;
        fitted[0] *= factor;
        fitted[1] *= factor;
    }
}

void CColorLUT::BlendNearNeutral(double inner, double outer)
{
    const double* identity = static_cast<const double*>(fGrids.first->fBuffer);
    double* fitted = static_cast<double*>(fGrids.second->fBuffer);
    for (int32_t n = 0; n < kNodeCount; ++n, identity += 2, fitted += 2) {
        const double h = std::hypot(identity[0], identity[1]) / fDivFactor;
        if (h >= outer)
            continue;
        const double t = h < inner ? 0 : (h - inner) / (outer - inner);
        for (int32_t c = 0; c < 2; ++c)
            fitted[c] = identity[c] + t * (fitted[c] - identity[c]);
    }
}

void CColorLUT::SmoothGrid()
{
    const std::vector<double> before(static_cast<const double*>(fGrids.second->fBuffer),
                                     static_cast<const double*>(fGrids.second->fBuffer) + 2 * kNodeCount);
    const double* identity = static_cast<const double*>(fGrids.first->fBuffer);
    for (int32_t row = 0; row < kCrNodes; ++row)
        for (int32_t column = 0; column < kCbNodes; ++column) {
            double sum[2] = {0, 0};
            int32_t count = 0;
            for (int32_t r = std::max(row - 1, 0); r <= std::min(row + 1, kCrNodes - 1); ++r)
                for (int32_t c = std::max(column - 1, 0); c <= std::min(column + 1, kCbNodes - 1); ++c) {
                    const int64_t at = (int64_t(r) * kCbNodes + c) * 2;
                    sum[0] += before[at] - identity[at];
                    sum[1] += before[at + 1] - identity[at + 1];
                    ++count;
                }
            double* fitted = Node(*fGrids.second, column, row);
            const double* own = IdentityNode(column, row);
            fitted[0] = own[0] + sum[0] / count;
            fitted[1] = own[1] + sum[1] / count;
        }
}

void CColorLUT::SmoothGrid(int32_t times)
{
    for (int32_t k = 0; k < times; ++k)
        SmoothGrid();
}

const double* CColorLUT::BuildGrid(int32_t neighbours)
{
    BuildPoints();
    FitGrid(std::clamp(neighbours, 2, 100));
    return static_cast<const double*>(fGrids.second->fBuffer);
}

const double* CColorLUT::BuildStandardGrid()
{
    BuildPoints();
    FitGrid(25);
    SetSectors(fVariant, false);
    TurnSector(fSector1);
    TurnSector(fSector2);
    CompressChroma();
    BlendNearNeutral(0.05, 0.2);
    SmoothGrid(4);
    BlendNearNeutral(0.025, 0.1);
    return static_cast<const double*>(fGrids.second->fBuffer);
}

const double* CColorLUT::BuildReproductionGrid()
{
    BuildPoints();
    FitGrid(10);
    SetSectors(fVariant, true);
    TurnSector(fSector1);
    TurnSector(fSector2);
    BlendNearNeutral(0.05, 0.2);
    SmoothGrid(4);
    BlendNearNeutral(0.025, 0.1);
    return static_cast<const double*>(fGrids.second->fBuffer);
}
