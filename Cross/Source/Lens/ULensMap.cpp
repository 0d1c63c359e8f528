#include "ULensMap.h"

#include "UDebugManager.h"
#include "ULensInfo.h"
#include "UMutex.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

std::atomic<CXMutex*> gLensMapMutex{nullptr};
CLensMap* gCachedMap = nullptr;
std::atomic<int64_t> gComputations{0};

constexpr double kDegreesPerRadian = 57.29579143313326;

// Two values differ when their ratio leaves 1 by more than 1e-5; two zeros are equal.
bool Differs(double cached, double fresh)
{
    if (cached == fresh)
        return false;
    return std::fabs(fresh / cached - 1.0) > 0.00001;
}

double Polynomial(const double c[5], double r)
{
    return (c[0] * r + c[1] * r * r + c[2] * r * r * r + c[3] * r * r * r * r + c[4] * r * r * r * r * r) / 1000.0;
}

int32_t KeyInt(const char* name)
{
    int32_t value = 0;
    if (gDebugManager)
        gDebugManager->GetKeyInt(name, value);
    return value;
}

// (left, top, right, bottom) of the extents, each side starting from 0.
struct sExtent {
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    void Add(double x, double y)
    {
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        maxX = std::max(maxX, x);
        maxY = std::max(maxY, y);
    }
    CXRect Rect() const
    {
        return CXRect(int32_t(std::floor(minX)), int32_t(std::floor(minY)), int32_t(std::ceil(maxX)),
                      int32_t(std::ceil(maxY)));
    }
};

CXRect RotateRect(const CXRect& r, int32_t angle)
{
    switch (angle) {
    case 90:
        return CXRect(r.fTop, -r.fRight, r.fBottom, -r.fLeft);
    case 180:
        return CXRect(-r.fRight, -r.fBottom, -r.fLeft, -r.fTop);
    case 270:
        return CXRect(-r.fBottom, r.fLeft, -r.fTop, r.fRight);
    default:
        return r;
    }
}

}   // namespace

void CLensMapGeometry::Displace(EMode mode, double x, double y, sLensMapCell& cell) const
{
    const double u = fCentreX - x, v = fCentreY - y;
    const double r = std::sqrt(u * u + v * v);
    // At the centre itself every pair is zero; the angle is then irrelevant.
    const double phi = r == 0 ? 0.0 : std::atan(u / v);
    const double tau = std::atan(std::cos(phi - fRotation) * fSinTilt / fCosTilt) * kDegreesPerRadian;
    const bool negative = (y - (fHingeSlope * x + fHingeIntercept)) * fTilt < 0;
    const double t = std::clamp((negative ? -std::fabs(tau) : std::fabs(tau)) + 10.0, 0.0, 20.0);
    const int32_t m = std::clamp(int32_t(t), 0, 20);
    const int32_t next = std::min(m + 1, 20);
    const double f = t - m;
    double c[15];
    for (int32_t k = 0; k < 15; ++k)
        c[k] = fTiltCoefficients[m][k] + f * (fTiltCoefficients[next][k] - fTiltCoefficients[m][k]);
    if (mode == kDistortionMode) {
        if (r == 0) {
            cell.fDistortion[0] = cell.fDistortion[1] = 0;
            return;
        }
        const double d = Polynomial(c + 10, r) / r;
        cell.fDistortion[0] = float(u * d);
        cell.fDistortion[1] = float(v * d);
        return;
    }
    double illum = fIllumCurve[std::min(int32_t(r * 100), kCurveSize - 1)] - 1.0;
    double red = r == 0 ? 0 : Polynomial(c, r) / r;
    double blue = r == 0 ? 0 : Polynomial(c + 5, r) / r;
    if (fAnyDebug) {
        if (fMark)
            illum += MarkValue(x, y, t, f);
        if (fRedScale != 0)
            red = red * fRedScale / 100.0;
        if (fBlueScale != 0)
            blue = blue * fBlueScale / 100.0;
    }
    cell.fRed[0] = float(u * red);
    cell.fRed[1] = float(v * red);
    cell.fBlue[0] = float(u * blue);
    cell.fBlue[1] = float(v * blue);
    cell.fIllum = float(illum);
}

double CLensMapGeometry::MarkValue(double x, double y, double t, double f)
{
    double mark = 0;
    if (std::hypot(x - 24.528, y - 18.396) < 0.5)
        mark = -0.9;
    if (std::hypot(x - 24.528, y - 29.4336) < 0.25)
        mark += 100.9;
    if (f < 0.09 && t > 0.0001)
        mark -= 0.9;
    return mark;
}

CLensMap::CLensMap() : fGeometry(new CLensMapGeometry) {}

CLensMap::CLensMap(CLensInfo* lensInfo, int32_t sensorWidth, int32_t sensorHeight, uint16_t step, double pitch)
    : fGeometry(new CLensMapGeometry)
{
    if (lensInfo) {
        fHasTiltShift = lensInfo->GetTiltShift(fShift, fTilt, fRotation, fDistance);
        lensInfo->GetTiltCoefficientTable(fTiltCoefficients);
        lensInfo->GetIllumCurve(fIllumCurve);
    }
    fPitch = pitch * 1000.0;
    fWidth = std::max(sensorWidth, sensorHeight);
    fHeight = std::min(sensorWidth, sensorHeight);
    fStep = step;
}

CLensMap::~CLensMap() = default;

CXRect CLensMap::GetGridRect() const
{
    if (fStep == 0)
        return CXRect(-fBorder, -fBorder, fBorder, fBorder);
    return CXRect(-fBorder, -fBorder, int32_t(std::ceil(float(fWidth) / float(fStep))) + fBorder,
                  int32_t(std::ceil(float(fHeight) / float(fStep))) + fBorder);
}

bool CLensMap::NeedsRecompute(const CLensMap& cached, const CLensMap& fresh)
{
    if (IsDebugKeySet("LCRedComp") || IsDebugKeySet("LCBlueComp") || IsDebugKeySet("LCNoKTACache"))
        return true;
    if (!cached.fCells || cached.fStep != fresh.fStep || cached.fWidth != fresh.fWidth ||
        cached.fHeight != fresh.fHeight)
        return true;
    if (Differs(cached.fTilt, fresh.fTilt) || Differs(cached.fShift, fresh.fShift) ||
        Differs(cached.fRotation, fresh.fRotation) || Differs(cached.fDistance, fresh.fDistance) ||
        Differs(cached.fPitch, fresh.fPitch) || cached.fHasTiltShift != fresh.fHasTiltShift)
        return true;
    // The whole table and the curve, not only the tilt-0 row: captures that differ only in
    // aperture or focus must not reuse another aperture's fall-off or tilt rows.
    for (int32_t i = 0; i < CLensMapGeometry::kTiltRows; ++i)
        for (int32_t k = 0; k < CLensMapGeometry::kTiltRowDoubles; ++k)
            if (Differs(cached.fTiltCoefficients[i][k], fresh.fTiltCoefficients[i][k]))
                return true;
    for (int32_t i = 0; i < CLensMapGeometry::kCurveSize; ++i)
        if (Differs(cached.fIllumCurve[i], fresh.fIllumCurve[i]))
            return true;
    return false;
}

void CLensMap::TakeInputs(const CLensMap& other)
{
    std::memcpy(fTiltCoefficients, other.fTiltCoefficients, sizeof fTiltCoefficients);
    std::memcpy(fIllumCurve, other.fIllumCurve, sizeof fIllumCurve);
    fPitch = other.fPitch;
    fHasTiltShift = other.fHasTiltShift;
    fTilt = other.fTilt;
    fShift = other.fShift;
    fRotation = other.fRotation;
    fDistance = other.fDistance;
    fStep = other.fStep;
    fWidth = other.fWidth;
    fHeight = other.fHeight;
    fCells.reset();
}

void CLensMap::CopyCellsTo(CLensMap& other) const
{
    const size_t count = size_t(GetColumns()) * size_t(GetRows());
    other.fCells.reset(new sLensMapCell[count]);
    if (fCells)
        std::memcpy(other.fCells.get(), fCells.get(), count * sizeof(sLensMapCell));
    else
        std::memset(other.fCells.get(), 0, count * sizeof(sLensMapCell));
    other.fDistortionBounds = fDistortionBounds;
    other.fColorBounds = fColorBounds;
    other.fNoScale = fNoScale;
}

void CLensMap::UpdateFrom(CLensMap& fresh)
{
    if (NeedsRecompute(*this, fresh)) {
        TakeInputs(fresh);
        Compute();
    }
    // The copy has the cached map's grid, which matches the new map's size and step.
    fresh.fWidth = fWidth;
    fresh.fHeight = fHeight;
    fresh.fStep = fStep;
    CopyCellsTo(fresh);
}

void CLensMap::Assign(const CLensMap& other)
{
    if (NeedsRecompute(*this, other)) {
        TakeInputs(other);
        Compute();
    }
}

void CLensMap::FitDistortionFrame(double& left, double& bottom, double& right, double& top, double& scale) const
{
    const CLensMapGeometry& g = *fGeometry;
    const double w = fWidth * fPitch, h = fHeight * fPitch, s = fStep * fPitch;
    sLensMapCell cell{};
    auto dx = [&](double x, double y) {
        g.Displace(CLensMapGeometry::kDistortionMode, x, y, cell);
        return double(cell.fDistortion[0]);
    };
    auto dy = [&](double x, double y) {
        g.Displace(CLensMapGeometry::kDistortionMode, x, y, cell);
        return double(cell.fDistortion[1]);
    };
    // Candidates along an edge of length `length`: its start, its end, then every node.
    auto extreme = [&](double length, bool largest, auto&& value) {
        double best = 0, bestValue = value(0.0);
        const double atEnd = value(length);
        if (largest ? atEnd > bestValue : atEnd < bestValue) {
            best = length;
            bestValue = atEnd;
        }
        for (int32_t k = 1; s > 0 && k * s < length + 0.5 * s; ++k) {
            const double candidate = value(k * s);
            if (largest ? candidate > bestValue : candidate < bestValue) {
                best = k * s;
                bestValue = candidate;
            }
        }
        return best;
    };
    // Solves p + d(p) = edge from the inside, damped on the far side.
    auto solve = [&](double edge, bool fromBelow, double start, auto&& d) {
        double p = start;
        for (int32_t i = 0; i < 30; ++i) {
            const double e = p + d(p) - edge;
            if (fromBelow ? (e >= 0 && e <= 0.01) : (e >= -0.01 && e <= 0))
                break;
            if (fromBelow)
                p -= e > 0 ? e / 2 : e;
            else
                p -= e < 0 ? e / 2 : e;
        }
        return p;
    };
    const double yl = extreme(h, false, [&](double y) { return dx(0, y); });
    left = solve(0, true, -dx(0, yl), [&](double x) { return dx(x, yl); });
    const double xb = extreme(w, false, [&](double x) { return dy(x, 0); });
    bottom = solve(0, true, -dy(xb, 0), [&](double y) { return dy(xb, y); });
    const double yr = extreme(h, true, [&](double y) { return dx(w, y); });
    right = solve(w, false, w - dx(w, yr), [&](double x) { return dx(x, yr); });
    const double xt = extreme(w, true, [&](double x) { return dy(x, h); });
    top = solve(h, false, h - dy(xt, h), [&](double y) { return dy(xt, y); });
    const double frameWidth = right - left, frameHeight = top - bottom;
    if (frameWidth / frameHeight > w / h) {
        const double trim = (frameWidth - frameHeight * w / h) / 2;
        left += trim;
        right -= trim;
    } else {
        const double trim = (frameHeight - frameWidth * h / w) / 2;
        bottom += trim;
        top -= trim;
    }
    scale = (right - left) / w;
}

void CLensMap::Compute()
{
    ++gComputations;
    CLensMapGeometry& g = *fGeometry;
    g.fMark = IsDebugKeySet("LCMark");
    g.fRedScale = KeyInt("LCRedComp");
    g.fBlueScale = KeyInt("LCBlueComp");
    g.fAnyDebug = g.fMark || g.fRedScale != 0 || g.fBlueScale != 0;
    fNoScale = IsDebugKeySet("LCNoScale");

    const double w = fWidth * fPitch, h = fHeight * fPitch;
    std::memcpy(g.fTiltCoefficients, fTiltCoefficients, sizeof fTiltCoefficients);
    std::memcpy(g.fIllumCurve, fIllumCurve, sizeof fIllumCurve);
    g.fRotation = std::clamp(fRotation, -1.570796, 1.570796);
    g.fTilt = fTilt;
    const double k = g.fFocal * std::tan(fTilt) - fShift;
    g.fCentreX = w / 2 + std::sin(g.fRotation) * k;
    g.fCentreY = h / 2 + std::cos(g.fRotation) * k;
    double a = g.fCentreY - h / 2;
    const double b = w / 2 - g.fCentreX;
    if (std::fabs(a) < 1e-8)
        a = a < 0 ? -1e-8 : 1e-8;
    g.fHingeSlope = b / a;
    g.fHingeIntercept = g.fCentreY - g.fHingeSlope * g.fCentreX;
    g.fSinTilt = std::sin(fTilt);
    g.fCosTilt = std::cos(fTilt);

    double left = 0, bottom = 0, right = 0, top = 0, scale = 1;
    FitDistortionFrame(left, bottom, right, top, scale);

    const CXRect grid = GetGridRect();
    const int32_t columns = grid.GetWidth(), rows = grid.GetHeight();
    fCells.reset(new sLensMapCell[size_t(columns) * size_t(rows)]);
    const double nodeMm = fStep * fPitch;
    sExtent distortion, colour;
    for (int32_t i = grid.fTop; i < grid.fBottom; ++i) {
        for (int32_t j = grid.fLeft; j < grid.fRight; ++j) {
            sLensMapCell& cell = fCells[size_t(i - grid.fTop) * columns + size_t(j - grid.fLeft)];
            cell = sLensMapCell{};
            const double x = j * nodeMm, y = h - i * nodeMm;
            g.Displace(CLensMapGeometry::kColorMode, x, y, cell);
            double ddx = 0, ddy = 0;
            if (fNoScale) {
                g.Displace(CLensMapGeometry::kDistortionMode, x, y, cell);
                ddx = cell.fDistortion[0];
                ddy = cell.fDistortion[1];
            } else {
                const double xs = left + j * scale * nodeMm, ys = top - i * scale * nodeMm;
                g.Displace(CLensMapGeometry::kDistortionMode, xs, ys, cell);
                ddx = double(cell.fDistortion[0]) - (x - xs);
                ddy = double(cell.fDistortion[1]) - (y - ys);
            }
            cell.fDistortion[0] = float(ddx / fPitch);
            cell.fDistortion[1] = float(ddy / -fPitch);
            cell.fRed[0] = float(cell.fRed[0] / fPitch);
            cell.fRed[1] = float(cell.fRed[1] / -fPitch);
            cell.fBlue[0] = float(cell.fBlue[0] / fPitch);
            cell.fBlue[1] = float(cell.fBlue[1] / -fPitch);
            distortion.Add(cell.fDistortion[0], cell.fDistortion[1]);
            colour.Add(cell.fRed[0], cell.fRed[1]);
            colour.Add(cell.fBlue[0], cell.fBlue[1]);
        }
    }
    fDistortionBounds = distortion.Rect();
    fColorBounds = colour.Rect();
    // The outer two node rows and columns always point inwards, so that no output pixel near
    // the edge samples beyond the sensor.
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < columns; ++c) {
            float* d = fCells[size_t(r) * columns + c].fDistortion;
            if (r < 2)
                d[1] = std::max(d[1], 0.0001f);
            if (r >= rows - 2)
                d[1] = std::min(d[1], -0.0001f);
            if (c < 2)
                d[0] = std::max(d[0], 0.0001f);
            if (c >= columns - 2)
                d[0] = std::min(d[0], -0.0001f);
        }
    }
}

void CLensMap::Rotate(int32_t angle)
{
    if (angle != 90 && angle != 180 && angle != 270)
        return;
    const int32_t rows = GetRows(), columns = GetColumns();
    if (fCells) {
        std::unique_ptr<sLensMapCell[]> rotated(new sLensMapCell[size_t(rows) * size_t(columns)]);
        const int32_t newColumns = angle == 180 ? columns : rows;
        auto turn = [angle](float* p) {
            const float x = p[0], y = p[1];
            if (angle == 90) {
                p[0] = -y;
                p[1] = x;
            } else if (angle == 180) {
                p[0] = -x;
                p[1] = -y;
            } else {
                p[0] = y;
                p[1] = -x;
            }
        };
        for (int32_t r = 0; r < rows; ++r) {
            for (int32_t c = 0; c < columns; ++c) {
                int32_t nr = 0, nc = 0;
                if (angle == 90) {
                    nr = c;
                    nc = rows - 1 - r;
                } else if (angle == 180) {
                    nr = rows - 1 - r;
                    nc = columns - 1 - c;
                } else {
                    nr = columns - 1 - c;
                    nc = r;
                }
                sLensMapCell cell = fCells[size_t(r) * columns + c];
                turn(cell.fRed);
                turn(cell.fDistortion);
                turn(cell.fBlue);
                rotated[size_t(nr) * newColumns + nc] = cell;
            }
        }
        fCells = std::move(rotated);
    }
    if (angle != 180)
        std::swap(fWidth, fHeight);
    fDistortionBounds = RotateRect(fDistortionBounds, angle);
    fColorBounds = RotateRect(fColorBounds, angle);
}

namespace {

struct sNodeRange {
    int32_t c0, c1, r0, r1;
};

sNodeRange NodeRange(const CLensMap& map, const CXRect& rect)
{
    const double step = map.fStep > 0 ? map.fStep : 1;
    sNodeRange range;
    range.c0 = std::max(map.fBorder + int32_t(std::floor(rect.fLeft / step)), 0);
    range.c1 = std::min(map.GetColumns() - 1, map.fBorder + int32_t(std::ceil(rect.fRight / step)));
    range.r0 = std::max(map.fBorder + int32_t(std::floor(rect.fTop / step)), 0);
    range.r1 = std::min(map.GetRows() - 1, map.fBorder + int32_t(std::ceil(rect.fBottom / step)));
    return range;
}

}   // namespace

void CLensMap::GetSourceBounds(CXRect& bounds, const CXRect& destination) const
{
    double minX = 9999, minY = 9999, maxX = -9999, maxY = -9999;
    if (fCells) {
        const sNodeRange n = NodeRange(*this, destination);
        const int32_t rows = GetRows(), columns = GetColumns();
        auto inside = [&](int32_t r, int32_t c) { return r >= 0 && r < rows && c >= 0 && c < columns; };
        for (int32_t c = n.c0; c <= n.c1; ++c) {
            for (int32_t r : {n.r0, n.r0 + 1})
                if (inside(r, c))
                    minY = std::min(minY, double(Cell(r, c)->fDistortion[1]));
            for (int32_t r : {n.r1 - 1, n.r1})
                if (inside(r, c))
                    maxY = std::max(maxY, double(Cell(r, c)->fDistortion[1]));
        }
        for (int32_t r = n.r0; r <= n.r1; ++r) {
            for (int32_t c : {n.c0, n.c0 + 1})
                if (inside(r, c))
                    minX = std::min(minX, double(Cell(r, c)->fDistortion[0]));
            for (int32_t c : {n.c1 - 1, n.c1})
                if (inside(r, c))
                    maxX = std::max(maxX, double(Cell(r, c)->fDistortion[0]));
        }
    }
    bounds = CXRect(int32_t(std::floor(minX)), int32_t(std::floor(minY)), int32_t(std::ceil(maxX)),
                    int32_t(std::ceil(maxY)));
}

void CLensMap::GetAreaBounds(CXRect& bounds, const CXRect& rect) const
{
    double minX = 9999, minY = 9999, maxX = -9999, maxY = -9999;
    if (fCells) {
        const sNodeRange n = NodeRange(*this, rect);
        for (int32_t r = n.r0; r <= n.r1; ++r) {
            for (int32_t c = n.c0; c <= n.c1; ++c) {
                const float* d = Cell(r, c)->fDistortion;
                minX = std::min(minX, double(d[0]));
                maxX = std::max(maxX, double(d[0]));
                minY = std::min(minY, double(d[1]));
                maxY = std::max(maxY, double(d[1]));
            }
        }
    }
    bounds = CXRect(int32_t(std::floor(minX)), int32_t(std::floor(minY)), int32_t(std::ceil(maxX)),
                    int32_t(std::ceil(maxY)));
}

bool SetLensMapCacheMutex(CXMutex* mutex)
{
    CXMutex* none = nullptr;
    return gLensMapMutex.compare_exchange_strong(none, mutex);
}

CXMutex* GetLensMapCacheMutex()
{
    return gLensMapMutex.load();
}

CLensMap* GetCachedLensMap()
{
    if (!gCachedMap)
        gCachedMap = new CLensMap;
    return gCachedMap;
}

void FreeLensCorrectionCache()
{
    delete gCachedMap;
    gCachedMap = nullptr;
    delete gLensMapMutex.exchange(nullptr);
}

int64_t GetLensMapComputations()
{
    return gComputations.load();
}
