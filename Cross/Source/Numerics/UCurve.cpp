/*
 * Maps 8-bit and 14-bit sample values through tone curves, either by filling whole tables or by
 * computing one value per call. Gamma, contrast, single-point and point curves write tables from a
 * formula, while the contrast/brightness, highlight/shadow, aggregate and threshold curves work in
 * their lookups. CBufferedCurve holds the tables with a validity flag each, so a changed parameter
 * needs an invalidation or an update before the tables show it. Several curves take their settings
 * from a CImageCorrection owner, and CHighShadowCurve and CAggregateCurve pass updates and lookups
 * on to the curves they contain.
 */
#include "UCurve.h"

#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UKeyCoder.h"
#include "UStream.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {
// A computed level as a table value: NaN gives 0, everything else is limited to 0..top and
// truncated toward zero.
template <class F>
int32_t ToLevel(F v, int32_t top)
{
    // NaN fails every comparison, so the negated test catches it here; converting it to an integer
    // would be undefined.
    if (!(v > F(0)))
        return 0;
    if (v > F(top))
        return top;
    // The value now lies between 0 and top, so the conversion cannot overflow; 254.9 becomes 254.
    return int32_t(v);
}

template <class T>
void FillIdentity(T* table, int32_t size)
{
    for (int32_t i = 0; i < size; ++i)
        table[i] = T(i);
}

int32_t Clamp14(int32_t v)
{
    return std::clamp(v, 0, kCurve14BitMax);
}
}   // namespace

// ---------------------------------------------------------------------------------------------
// CCurve

CCurve::CCurve() = default;

CCurve::~CCurve() = default;

// Samples Lookup8 at every input, so the table agrees with the single-value lookup. A disabled
// curve gives the identity.
void CCurve::Fill8BitTable(uint8_t* table) const
{
    for (int32_t i = 0; i < kCurve8BitSize; ++i)
        table[i] = uint8_t(fEnabled ? Lookup8(i) : i);
}

void CCurve::Fill14BitTable(uint16_t* table) const
{
    for (int32_t i = 0; i < kCurve14BitSize; ++i)
        table[i] = uint16_t(fEnabled ? Lookup14(i) : i);
}

int32_t CCurve::Lookup14To8(int32_t v) const
{
    // Dropping six bits takes the 14-bit result to 8 bits: 16383 becomes 255 and 64 becomes 1.
    return (Lookup14(v) >> 6) & 0xFF;
}

void CCurve::SetEnabled(bool flag)
{
    fEnabled = flag;
}

// Records the curve as it is now, for MakeDifferenceTable to compare with later. The buffer is
// reused by later snapshots. If the allocation fails there is no snapshot, and MakeDifferenceTable
// then leaves its output untouched.
void CCurve::TakeSnapshot()
{
    if (!fSnapshot)
        fSnapshot.reset(new (std::nothrow) uint8_t[kCurve8BitSize]);
    if (fSnapshot)
        Fill8BitTable(fSnapshot.get());
}

void CCurve::MakeDifferenceTable(uint8_t* out, bool negate) const
{
    if (!fSnapshot)
        return;
    for (int32_t i = 0; i < kCurve8BitSize; ++i) {
        // The change since the snapshot is laid over the identity. If input 100 gave 110 then and
        // gives 120 now, d is 10 and the entry becomes 110, or 90 when negated.
        const int32_t d = Lookup8(i) - fSnapshot[i];
        out[i] = uint8_t(std::clamp(negate ? i - d : i + d, 0, kCurve8BitMax));
    }
}

void CCurve::PrintHeader(FILE* file, int32_t level, int32_t number)
{
    std::fprintf(file, "\n\n");
    std::fprintf(file, "%s\tLevel %i, No %i\n", "Ej cross", level, number);
}

void CCurve::PrintValues(FILE* file, int32_t step, int32_t level, int32_t mode) const
{
    // Mode 1 prints samples at every nesting level, the other modes only at level 1.
    if (mode != 1 && level != 1)
        return;
    // A step of zero would never end the loop, so it is raised to 1.
    for (int32_t v = 0; v < kCurve14BitSize; v += std::max(step, 1))
        std::fprintf(file, "%i\t", Lookup14(v));
    std::fprintf(file, "\n");
}

void CCurve::Print(FILE* file, int32_t step, int32_t level, int32_t number, int32_t mode,
                   const int32_t* values) const
{
    if (WritesHeader(level, mode)) {
        PrintHeader(file, level, number);
        PrintParameters(file);
    }
    PrintValues(file, step, level, mode);
}

// ---------------------------------------------------------------------------------------------
// CBufferedCurve

CBufferedCurve::CBufferedCurve() = default;

CBufferedCurve::~CBufferedCurve() = default;

// Keeps one buffer across rebuilds and sets the valid flag only after the table is filled. When
// memory is short the flag stays as it was.
void CBufferedCurve::Build8BitTable()
{
    if (!f8BitTable)
        f8BitTable.reset(new (std::nothrow) uint8_t[kCurve8BitSize]);
    if (!f8BitTable)
        return;
    Fill8BitTable(f8BitTable.get());
    f8BitValid = true;
}

void CBufferedCurve::Build14BitTable()
{
    if (!f14BitTable)
        f14BitTable.reset(new (std::nothrow) uint16_t[kCurve14BitSize]);
    if (!f14BitTable)
        return;
    Fill14BitTable(f14BitTable.get());
    f14BitValid = true;
}

// Rebuilds whether or not the table is marked valid, so owner settings changed since the last
// build are picked up. CPointCurve replaces this with a version that trusts the flag.
void CBufferedCurve::Update14BitTable()
{
    Build14BitTable();
}

void CBufferedCurve::Update8BitTable()
{
    Build8BitTable();
}

void CBufferedCurve::SetEnabled(bool flag)
{
    // The tables have the enabled state baked in, so only a real change makes them stale.
    if (flag != fEnabled)
        Invalidate();
    fEnabled = flag;
}

// ---------------------------------------------------------------------------------------------
// CGammaCurve

CGammaCurve::~CGammaCurve() = default;

double CGammaCurve::GetEffectiveGamma() const
{
    const double p = (fOwner ? double(fOwner->GetGamma()) : 2.0) - 1.0;
    return p >= 1.0 ? p : 1.0 - 0.8 * (1.0 - p);
}

void CGammaCurve::Fill8BitTable(uint8_t* table) const
{
    if (!fEnabled)
        return FillIdentity(table, kCurve8BitSize);
    // The exponent is the reciprocal, so an effective gamma above 1 brightens: with 2.0, input 64
    // gives sqrt(64 / 255) * 255 = 127.75, stored as 127.
    const double e = 1.0 / GetEffectiveGamma();
    for (int32_t i = 0; i < kCurve8BitSize; ++i)
        table[i] = uint8_t(ToLevel(std::pow(i / 255.0, e) * 255.0, kCurve8BitMax));
}

void CGammaCurve::Fill14BitTable(uint16_t* table) const
{
    if (!fEnabled)
        return FillIdentity(table, kCurve14BitSize);
    // Same formula as the 8-bit table, normalised by 16383 so that both ends of the range map to
    // themselves.
    const double e = 1.0 / GetEffectiveGamma();
    for (int32_t i = 0; i < kCurve14BitSize; ++i)
        table[i] = uint16_t(ToLevel(std::pow(i / 16383.0, e) * 16383.0, kCurve14BitMax));
}

void CGammaCurve::PrintParameters(FILE* file) const
{
    std::fprintf(file, "Parameters:\tGamma %.2e\n", GetEffectiveGamma());
}

// ---------------------------------------------------------------------------------------------
// CGammaNegCurve and CNegativeCurve

CGammaNegCurve::~CGammaNegCurve() = default;

// Writes the identity whatever the enabled flag says, and so do the 14-bit version and both
// CNegativeCurve tables.
void CGammaNegCurve::Fill8BitTable(uint8_t* table) const
{
    FillIdentity(table, kCurve8BitSize);
}

void CGammaNegCurve::Fill14BitTable(uint16_t* table) const
{
    FillIdentity(table, kCurve14BitSize);
}

void CGammaNegCurve::PrintParameters(FILE* file) const
{
    std::fprintf(file, "Parameters:\tGamma %.2e\n", 2.0);
}

CNegativeCurve::~CNegativeCurve() = default;

void CNegativeCurve::Fill8BitTable(uint8_t* table) const
{
    FillIdentity(table, kCurve8BitSize);
}

void CNegativeCurve::Fill14BitTable(uint16_t* table) const
{
    FillIdentity(table, kCurve14BitSize);
}

void CNegativeCurve::PrintParameters(FILE* file) const
{
    // The point is kept in 8-bit units; the factor 64 prints it in 14-bit units.
    std::fprintf(file, "Parameters (X1,Y1):\t(%.3e , %.3e)\n", 64.0 * fX1, 64.0 * fY1);
}

// ---------------------------------------------------------------------------------------------
// CContrastCurve

CContrastCurve::~CContrastCurve() = default;

namespace {
// Contrast bends the curve about the middle `half`: 2c (x - half) x / size below it and
// 2c (x - half)(size - x) / size above. Brightness d lifts the lower half in proportion to x
// (d > 0) or lowers the upper half in proportion to the distance from `top` (d <= 0).
template <class T>
void FillContrast(T* table, const CImageCorrection* owner, bool enabled, int32_t size, double lowerTop)
{
    // Without an owner there are no settings to apply, so the table is the identity, as for a
    // disabled curve.
    if (!enabled || !owner)
        return FillIdentity(table, size);
    const double c = owner->GetContrast() / 50.0;
    const double d = owner->GetBrightness() / 50.0;
    const int32_t half = size / 2;
    for (int32_t x = 0; x < size; ++x) {
        double v;
        // With size 256, c = 1 and d = 0, input 64 gives 2 * (64 - 128) * 64 / 256 + 64 = 32, and
        // 192 gives 224 in the other branch. Positive contrast thus darkens the lower half and
        // brightens the upper one, leaving the middle in place.
        if (x < half)
            v = 2.0 * c * (x - half) * x / size + (d > 0 ? double(x) / half : 1.0) * half * d + x;
        else
            v = 2.0 * c * (x - half) * (size - x) / size + (d > 0 ? 1.0 : (lowerTop - x) / half) * half * d + x;
        table[x] = T(ToLevel(v, size - 1));
    }
}
}   // namespace

void CContrastCurve::Fill8BitTable(uint8_t* table) const
{
    FillContrast(table, fOwner, fEnabled, kCurve8BitSize, 256.0);
}

void CContrastCurve::Fill14BitTable(uint16_t* table) const
{
    FillContrast(table, fOwner, fEnabled, kCurve14BitSize, 16383.0);
}

void CContrastCurve::PrintParameters(FILE* file) const
{
    std::fprintf(file, "Parameters:\tc %i\tb %i\n", fOwner ? fOwner->GetContrast() : 0,
                 fOwner ? fOwner->GetBrightness() : 0);
}

// ---------------------------------------------------------------------------------------------
// CSinglePointCurve

CSinglePointCurve::~CSinglePointCurve() = default;

namespace {
// Below the control point (xp, yp): a parabola from the origin that meets it with slope 1;
// above: a parabola from it, again with slope 1, that reaches the top.
template <class T>
void FillSinglePoint(T* table, float xp, float yp, int32_t top)
{
    const float k = (xp - yp) / ((float(top) - xp) * (float(top) - xp));
    for (int32_t i = 0; i <= top; ++i) {
        const float x = float(i);
        float v;
        if (x < xp) {
            // This branch divides by xp, which is above zero here because x is at least 0 and
            // below it. With the control point (100, 50) the linear term vanishes and the curve is
            // 0.005 * x * x: input 50 gives 12.5, stored as 12.
            v = x * (1.0f - (2.0f * xp - 2.0f * yp) / xp) + (xp - yp) / (xp * xp) * x * x;
        } else {
            const float t = x - xp;
            // For the point (100, 50) and top 255, t is 155 at the top, and the terms 50 + 155 +
            // 50 add up to 255.
            v = k * t * t + t + yp;
        }
        table[i] = T(ToLevel(v, top));
    }
}
}   // namespace

void CSinglePointCurve::Fill8BitTable(uint8_t* table) const
{
    FillSinglePoint(table, fX, fY, kCurve8BitMax);
}

void CSinglePointCurve::Fill14BitTable(uint16_t* table) const
{
    // The control point is stored in 8-bit units and scaled by 64 here, so both tables describe
    // the same shape.
    FillSinglePoint(table, 64.0f * fX, 64.0f * fY, kCurve14BitMax);
}

void CSinglePointCurve::PrintParameters(FILE* file) const
{
    std::fprintf(file, "Parameters (X1,Y1):\t(%.3e , %.3e)\n", 64.0 * fX, 64.0 * fY);
}

// ---------------------------------------------------------------------------------------------
// CCurvePoint

CCurvePoint::CCurvePoint(const CPointCurve& curve, int32_t i)
{
    // An index outside the curve's points leaves the members as their initialisers set them.
    if (i >= 0 && i < curve.GetNumPoints())
        *this = curve.GetPoint(i);
}

CCurvePoint::~CCurvePoint() = default;

int16_t CCurvePoint::Encode(CKeyCoder& coder) const
{
    coder.PutInt("X", fX);
    coder.PutInt("Y", fY);
    // The slope travels as a whole number in this form, so 1.5 is stored as 1, while
    // CPointCurve::WriteTo writes it as a float. FillSegments and FillBezier do not read the
    // slope.
    coder.PutInt("DY", int32_t(fDY));
    return 0;
}

int16_t CCurvePoint::Decode(CKeyCoder& coder)
{
    fX = uint8_t(coder.GetInt("X"));
    fY = uint8_t(coder.GetInt("Y"));
    fDY = coder.GetInt("DY");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CPointCurve

CPointCurve::CPointCurve()
{
    Reset();
}

CPointCurve::~CPointCurve() = default;

void CPointCurve::Reset()
{
    // The count has to be cleared first, or AddPoint would find X values 0 and 255 already taken
    // and refuse both.
    fNumPoints = 0;
    fTag = -1;
    AddPointXY(0, 0, 1.0);
    AddPointXY(255, 255, 1.0);
    if (!f8BitTable)
        f8BitTable.reset(new (std::nothrow) uint8_t[kCurve8BitSize]);
    if (f8BitTable) {
        // Two points on the diagonal mean the identity, so the 8-bit table is written directly and
        // marked valid. The 14-bit table is left to the next Update14BitTable.
        FillIdentity(f8BitTable.get(), kCurve8BitSize);
        f8BitValid = true;
    }
}

bool CPointCurve::ReadFrom(CStream& stream)
{
    CStreamable::ReadFrom(stream);
    // The count is checked before any point is stored, so a refused record leaves the existing
    // points alone. The fields must be read in the order WriteTo writes them.
    const int16_t count = stream.ReadInt16();
    // Ten points fit; a damaged record must not write past them.
    if (count < 0 || count > kMaxPoints) {
        DebugMessage("CPointCurve::ReadFrom count of %d points outside 0..%d", count, kMaxPoints);
        return false;
    }
    for (int32_t k = 0; k < count; ++k) {
        fPoints[k].fX = stream.ReadUInt8();
        fPoints[k].fY = stream.ReadUInt8();
        fPoints[k].fDY = stream.ReadFloat();
    }
    fNumPoints = count;
    fTag = stream.ReadInt16();
    // Update8BitTable skips a table marked valid, so the invalidation has to come first.
    Invalidate();
    Update8BitTable();
    return true;
}

void CPointCurve::WriteTo(CStream& stream) const
{
    CStreamable::WriteTo(stream);
    stream.WriteUInt16(uint16_t(fNumPoints));
    for (int32_t k = 0; k < fNumPoints; ++k) {
        stream.WriteUInt8(fPoints[k].fX);
        stream.WriteUInt8(fPoints[k].fY);
        stream.WriteFloat(float(fPoints[k].fDY));
    }
    // The tag is written unsigned and read back signed: -1 goes out as 65535 and returns as -1.
    stream.WriteUInt16(uint16_t(fTag));
}

int16_t CPointCurve::Encode(CKeyCoder& coder) const
{
    const CStreamable* records[kMaxPoints];
    // Only pointers to the points are gathered, and only the first fNumPoints entries of the array
    // are set.
    for (int32_t k = 0; k < fNumPoints; ++k)
        records[k] = &fPoints[k];
    coder.PutObjectArray("Points", records, uint64_t(fNumPoints));
    return 0;
}

int16_t CPointCurve::Decode(CKeyCoder& coder)
{
    CStreamable* records[kMaxPoints];
    // Every slot is offered as a target because the number of stored points is not known
    // beforehand. The count passes in the available room, and what comes back is limited to
    // kMaxPoints again.
    for (int32_t k = 0; k < kMaxPoints; ++k)
        records[k] = &fPoints[k];
    uint64_t count = kMaxPoints;
    coder.GetObjectArray("Points", records, count);
    fNumPoints = int16_t(std::min<uint64_t>(count, kMaxPoints));
    // No table is rebuilt here; the next update call does that.
    Invalidate();
    return 0;
}

void CPointCurve::Update14BitTable()
{
    // Because a valid table is kept, each method that changes points must call Invalidate, or the
    // old curve stays in use.
    if (!f14BitValid)
        Build14BitTable();
}

void CPointCurve::Update8BitTable()
{
    if (!f8BitValid)
        Build8BitTable();
}

// Inserts the point in order of X and returns its index, or -1 when the curve is full or the X is
// already present. With points at 0 and 255, adding one at 100 returns 1.
int32_t CPointCurve::AddPoint(const CCurvePoint& point)
{
    if (fNumPoints >= kMaxPoints || FindPoint(point.fX) >= 0)
        return -1;
    int32_t at = 0;
    while (at < fNumPoints && fPoints[at].fX <= point.fX)
        ++at;
    // Moving from the back keeps each point from being overwritten before it is copied.
    for (int32_t k = fNumPoints; k > at; --k)
        fPoints[k] = fPoints[k - 1];
    fPoints[at] = point;
    ++fNumPoints;
    Invalidate();
    return at;
}

int32_t CPointCurve::AddPointXY(uint8_t x, uint8_t y, double dy)
{
    return AddPoint(CCurvePoint(x, y, dy));
}

void CPointCurve::RemovePoint(int32_t i)
{
    if (i < 0 || i >= fNumPoints)
        return;
    for (int32_t k = i; k < fNumPoints - 1; ++k)
        fPoints[k] = fPoints[k + 1];
    --fNumPoints;
    Invalidate();
}

int32_t CPointCurve::FindPoint(uint8_t x) const
{
    for (int32_t k = 0; k < fNumPoints; ++k)
        if (fPoints[k].fX == x)
            return k;
    return -1;
}

// Takes the points in the order given, without the sorting and the duplicate check of AddPoint. At
// most kMaxPoints are copied.
void CPointCurve::SetPoints(int32_t n, const CCurvePoint* points)
{
    fNumPoints = int16_t(std::clamp(n, 0, int32_t(kMaxPoints)));
    for (int32_t k = 0; k < fNumPoints; ++k)
        fPoints[k] = points[k];
    Invalidate();
}

void CPointCurve::SetPointXY(int32_t i, uint8_t x, uint8_t y)
{
    if (i < 0 || i >= fNumPoints)
        return;
    // The point keeps its index even if the new X passes a neighbour; the points are not sorted
    // again.
    fPoints[i].fX = x;
    fPoints[i].fY = y;
    Invalidate();
    Update8BitTable();
}

bool CPointCurve::AllOnDiagonal() const
{
    for (int32_t k = 0; k < fNumPoints; ++k)
        if (fPoints[k].fX != fPoints[k].fY)
            return false;
    return true;
}

// Consecutive points joined by straight lines; a point at 255 stands for the top of the range.
// The table runs from (0, 0) to the first point and from the last point to the top; a segment
// that runs backwards draws nothing.
void CPointCurve::FillSegments(int32_t* table, int32_t scale, int32_t top) const
{
    // 255 * 64 is only 16320, so an end point at 255 is mapped to the top explicitly to reach
    // 16383.
    const auto level = [&](uint8_t v) { return v == 255 ? top : scale * v; };
    const auto draw = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        if (x1 < x0)
            return;
        if (x1 == x0) {
            // A vertical step has no width to divide by; the entry takes the value of the later
            // point.
            table[x0] = y0;
            return;
        }
        // A line from (0, 0) to (128, 64) gives 10 * 64 / 128 = 5 at input 10. The product is at
        // most 16383 * 16383, about 268 million, which fits int32_t.
        for (int32_t i = x0; i <= x1; ++i)
            table[i] = y0 + (i - x0) * (y1 - y0) / (x1 - x0);
    };
    const CCurvePoint& first = fPoints[0];
    const CCurvePoint& last = fPoints[fNumPoints - 1];
    if (first.fX > 0)
        draw(0, 0, scale * first.fX, scale * first.fY);
    for (int32_t k = 0; k + 1 < fNumPoints; ++k)
        draw(scale * fPoints[k].fX, scale * fPoints[k].fY, level(fPoints[k + 1].fX), level(fPoints[k + 1].fY));
    if (last.fX < 255)
        draw(scale * last.fX, scale * last.fY, top, top);
}

// The Bezier curve with the points as control polygon, as a B-spline of order n over the
// knots 0 (n times) and 1 (n times), drawn as a polyline of `top` - 1 steps of t from (0, 0);
// after the last step the table runs straight to the top.
void CPointCurve::FillBezier(int32_t* table, int32_t scale, int32_t top) const
{
    const int32_t n = fNumPoints;
    double knots[2 * kMaxPoints];
    for (int32_t i = 0; i < 2 * n; ++i)
        knots[i] = i < n ? 0.0 : 1.0;
    const auto point = [&](double t, int32_t& x, int32_t& y) {
        // Cox-de Boor: order-1 functions on the knot spans, raised order by order to n.
        double basis[2 * kMaxPoints] = {};
        // The spans are half open, so for t from 0 up to but not including 1 exactly one function,
        // number n - 1, starts at 1. At t = 1 none would, and the point would collapse to (0, 0);
        // the drawing loop stops one step earlier.
        for (int32_t i = 0; i + 1 < 2 * n; ++i)
            basis[i] = knots[i] <= t && t < knots[i + 1] ? 1.0 : 0.0;
        for (int32_t order = 2; order <= n; ++order) {
            for (int32_t i = 0; i + order <= 2 * n - 1; ++i) {
                double value = 0.0;
                const double left = knots[i + order - 1] - knots[i];
                const double right = knots[i + order] - knots[i + 1];
                // Repeated knots give spans of zero width; their terms count as zero, which avoids
                // dividing by zero.
                if (left != 0.0)
                    value += (t - knots[i]) / left * basis[i];
                if (right != 0.0)
                    value += (knots[i + order] - t) / right * basis[i + 1];
                // Overwriting in place works because i rises: basis[i + 1] still holds the lower
                // order when it is read.
                basis[i] = value;
            }
        }
        int16_t sx = 0, sy = 0;
        for (int32_t i = 0; i < n; ++i) {
            // For points (0, 0), (100, 200), (255, 255) at scale 1 and t = 0.5 the weights are
            // 0.25, 0.5, 0.25, giving x = 0 + 50 + 63 and y = 0 + 100 + 63. Each term is truncated
            // on its own, so the sum can fall slightly below the exact curve.
            sx = int16_t(sx + int32_t(scale * fPoints[i].fX * basis[i]));
            sy = int16_t(sy + int32_t(scale * fPoints[i].fY * basis[i]));
        }
        x = std::clamp<int32_t>(sx, 0, top);
        y = std::clamp<int32_t>(sy, 0, top);
    };
    const double dt = 1.0 / top;
    double t = 0.0;
    int32_t xe = 0, ye = 0, x, y;
    point(t, x, y);   // the start of the curve is not drawn: the polyline starts at (0, 0)
    for (int32_t k = 1; k < top; ++k) {
        t += dt;
        point(t, x, y);
        // Many steps of t land on the same x. Nothing is drawn until x moves right, which also
        // keeps the divisor above zero.
        if (x > xe)
            for (int32_t j = xe; j <= x; ++j)
                table[j] = ye + (j - xe) * (y - ye) / (x - xe);
        xe = x;
        ye = y;
    }
    // The remaining entries rise from ye to top. The running sum s grows by top - ye per entry, so
    // at j = top the quotient is exactly top - ye and the table ends at top.
    if (xe <= top - 1) {
        int32_t s = 0;
        for (int32_t j = xe; j <= top; ++j) {
            table[j] = ye + s / (top - xe);
            s += top - ye;
        }
    }
}

template <class T>
void CPointCurve::FillTable(T* table, int32_t scale, int32_t top, bool bezier) const
{
    // Besides giving the identity for a disabled curve, this keeps FillSegments from reading a
    // last point that does not exist.
    if (!fEnabled || fNumPoints == 0)
        return FillIdentity(table, top + 1);
    // Points out of order or with repeated X can leave gaps between the drawn pieces; a gap
    // takes the value left of it, so the table never holds what it held before.
    constexpr int32_t kUnwritten = -1;
    // The levels are built as int32_t because the marker -1 has no place in an unsigned table
    // entry.
    std::vector<int32_t> levels(size_t(top) + 1, kUnwritten);
    if (bezier)
        FillBezier(levels.data(), scale, top);
    else
        FillSegments(levels.data(), scale, top);
    int32_t previous = 0;
    for (int32_t i = 0; i <= top; ++i) {
        if (levels[size_t(i)] == kUnwritten)
            levels[size_t(i)] = previous;
        previous = levels[size_t(i)];
        table[i] = T(previous);
    }
}

void CPointCurve::Fill8BitTable(uint8_t* table) const
{
    // Two points or fewer are joined by straight lines; from three on they form the control
    // polygon of a Bezier curve.
    FillTable(table, 1, kCurve8BitMax, fNumPoints > 2);
}

void CPointCurve::Fill14BitTable(uint16_t* table) const
{
    // Points that all lie on the diagonal use the straight segments, which give the exact
    // identity, whereas the Bezier path truncates each term.
    FillTable(table, 64, kCurve14BitMax, fNumPoints > 2 && !AllOnDiagonal());
}

void CPointCurve::FitPolynomial(float scale)
{
    // The identity y = x is stored first, so each early return below leaves usable coefficients.
    fCoefficients[0] = 1.0f;
    fCoefficients[1] = fCoefficients[2] = 0.0f;
    // The first point is taken to be the origin and supplies no equation. Two points give a line,
    // three a quadratic and four or more a cubic through points 1 to 3; later points are not used.
    const int32_t used = fNumPoints == 3 ? 2 : std::min<int32_t>(3, fNumPoints - 1);
    if (used < 1)
        return;
    // Solve sum_j c_j x_i^j = y_i (j = 1..used) for the points after the origin.
    double a[3][4] = {};
    for (int32_t i = 0; i < used; ++i) {
        const double x = double(fPoints[i + 1].fX) * scale;
        // The powers start at x, not 1, because the polynomial has no constant term. For (0, 0)
        // and (200, 100) the single equation gives the coefficient 0.5.
        double power = x;
        for (int32_t j = 0; j < used; ++j, power *= x)
            a[i][j] = power;
        a[i][3] = double(fPoints[i + 1].fY) * scale;
    }
    for (int32_t col = 0; col < used; ++col) {
        // The largest remaining entry becomes the pivot, which limits rounding errors and avoids a
        // zero divisor when another row can serve.
        int32_t pivot = col;
        for (int32_t r = col + 1; r < used; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        if (std::fabs(a[pivot][col]) < 1e-12)
            return;   // points that fix no polynomial leave the identity
        std::swap(a[col], a[pivot]);
        // Rows above and below the pivot are both cleared, so the solution can be read off the
        // diagonal without back substitution.
        for (int32_t r = 0; r < used; ++r) {
            if (r == col)
                continue;
            const double f = a[r][col] / a[col][col];
            for (int32_t c = col; c < 4; ++c)
                a[r][c] -= f * a[col][c];
        }
    }
    for (int32_t j = 0; j < 3; ++j)
        fCoefficients[j] = j < used ? float(a[j][3] / a[j][j]) : 0.0f;
}

int32_t CPointCurve::EvaluatePolynomial(float v, float scale) const
{
    // Horner's scheme without a constant term, so 0 maps to 0. The scale must be the one given to
    // FitPolynomial, since the higher coefficients depend on it; scale 1 limits the result to 255
    // and scale 64 to 16383.
    const float y = ((fCoefficients[2] * v + fCoefficients[1]) * v + fCoefficients[0]) * v;
    return ToLevel(y, int32_t(256.0f * scale) - 1);
}

void CPointCurve::PrintParameters(FILE* file) const
{
    std::fprintf(file, "Parameters:\tNumOfPoints (X,Y): %i\t", fNumPoints);
    for (int32_t k = 0; k < fNumPoints; ++k)
        std::fprintf(file, "(%i , %i)\t", fPoints[k].fX, fPoints[k].fY);
    std::fprintf(file, "\n");
}

// ---------------------------------------------------------------------------------------------
// CContrastBrightnessCurve

CContrastBrightnessCurve::~CContrastBrightnessCurve() = default;

void CContrastBrightnessCurve::SetOwner(const CImageCorrection* owner)
{
    // Only the pointer is kept, so the owner must live as long as this curve reads from it.
    fOwner = owner;
    Update8BitTable();
    Update14BitTable();
}

void CContrastBrightnessCurve::Recompute()
{
    if (!fOwner)
        return;
    const float contrast = fOwner->GetContrast();
    // Negative contrast flattens the line, from slope 1 at 0 to slope 0 at -50. Positive contrast
    // steepens it faster, reaching slope 2 at 30.
    fA = contrast < 0 ? (contrast + 50.0f) / 50.0f : contrast / 30.0f + 1.0f;
    // s is the scaled position of the input that should land on the middle, 8192. Brightness 10 at
    // slope 1 gives s = 6592 and fB = 1600, so input 6592 maps to 8192. With brightness 0 the
    // middle stays fixed at any slope.
    const float s = (fOwner->GetBrightness() / 50.0f * -16000.0f * 0.5f + 8192.0f) * fA;
    fB = 8192.0f - s;
}

int32_t CContrastBrightnessCurve::Lookup14(int32_t v) const
{
    return ToLevel(float(v) * fA + fB, kCurve14BitMax);
}

void CContrastBrightnessCurve::PrintParameters(FILE* file) const
{
    std::fprintf(file, "Parameters:\ta %.3e\tb %.3e\n", fA, fB);
}

// ---------------------------------------------------------------------------------------------
// CHighShadowCurve

CHighShadowCurve::~CHighShadowCurve() = default;

void CHighShadowCurve::Recompute()
{
    if (fOwner && fOwner->GetApplyHistogram()) {
        // Dot colours are brought from 0..255 to the 14-bit range: 255 becomes 16383 and 128
        // becomes 8223.
        fDotmax = uint16_t(fOwner->GetDotColor(0, fChannel) * 16383 / 255);
        fDotmin = uint16_t(fOwner->GetDotColor(1, fChannel) * 16383 / 255);
        fShadow = fOwner->GetShadow(fChannel);
        fHighlight = fOwner->GetHighlight(fChannel);
        // fXScale stretches the span from shadow to highlight over the full range, and fYScale
        // shrinks the full range to the span between the two dot values. Both are plain ratios, so
        // Lookup8 can use them as well.
        fXScale = 16383.0f / float(int32_t(fHighlight) - int32_t(fShadow));
        fYScale = float(int32_t(fDotmin) - int32_t(fDotmax)) / 16383.0f;
        fShadowMode = fOwner->GetEndPoint(0);
        fHighlightMode = fOwner->GetEndPoint(1);
    } else {
        // Neutral settings: each input below 16383 goes to the inner curve unchanged, and 16383
        // itself maps to 16383.
        fDotmax = 0;
        fDotmin = 16383;
        fShadow = 0;
        fHighlight = 16383;
        fXScale = fYScale = 1.0f;
        fShadowMode = fHighlightMode = 0;
    }
}

// The lookups read the values cached by Recompute, not the owner, so a changed owner setting takes
// effect only after one of the two update calls. The inner curve is refreshed along with it.
void CHighShadowCurve::Update14BitTable()
{
    Recompute();
    if (fInner)
        fInner->Update14BitTable();
}

void CHighShadowCurve::Update8BitTable()
{
    Recompute();
    if (fInner)
        fInner->Update8BitTable();
}

int32_t CHighShadowCurve::Lookup14(int32_t v) const
{
    if (v < fShadow) {
        // Mode 1 ramps from 0 towards fDotmax, mode 0 holds fDotmax and other modes give 0. For
        // inputs from 0 up, being below fShadow means the divisor is not zero.
        if (fShadowMode == 1)
            return v * fDotmax / fShadow;
        return fShadowMode == 0 ? fDotmax : 0;
    }
    if (v < fHighlight) {
        // With shadow 1000 and highlight 9000 the scale is 2.047875, so input 5000 becomes 8191
        // before the inner curve sees it. The result is then squeezed into the dot range.
        const int32_t t = Clamp14(int32_t((v - fShadow) * fXScale));
        const int32_t inner = fInner ? fInner->Lookup14(t) : t;
        return int32_t(float(inner) * fYScale + float(fDotmax));
    }
    switch (fHighlightMode) {
    case 2: return kCurve14BitMax;
    // Starts at fDotmin when v equals fHighlight and climbs towards the top.
    case 1: return fDotmin + (16383 - fDotmin) * (v - fHighlight) / (16384 - fHighlight);
    case 0: return fDotmin;
    default: return 0;
    }
}

int32_t CHighShadowCurve::Lookup8(int32_t v) const
{
    // Limits and dot values are cut to 8-bit units, so a shadow of 1000 becomes 15. The zones and
    // modes then follow Lookup14.
    const int32_t shadow = fShadow / 64, highlight = fHighlight / 64;
    const int32_t dotmax = fDotmax / 64, dotmin = fDotmin / 64;
    int32_t result;
    if (v < shadow) {
        result = fShadowMode == 1 ? v * dotmax / shadow : fShadowMode == 0 ? fDotmax >> 6 : 0;
    } else if (v < highlight) {
        const int32_t t = int32_t((v - shadow) * fXScale) & 0xFF;
        const int32_t inner = fInner ? fInner->Lookup8(t) : t;
        result = int32_t(float(inner) * fYScale + float(dotmax));
    } else {
        switch (fHighlightMode) {
        case 2: result = 255; break;
        case 1: result = dotmin + (v - highlight) * (255 - dotmin) / (256 - highlight); break;
        case 0: result = fDotmin >> 6; break;
        default: result = 0; break;
        }
    }
    return result & 0xFF;
}

void CHighShadowCurve::PrintParameters(FILE* file) const
{
    std::fprintf(file, "Parameters:\tHighlight %i\tShadow %i\tDotmax %i\tDotmin %i\n", fHighlight, fShadow,
                 fDotmax, fDotmin);
}

void CHighShadowCurve::Print(FILE* file, int32_t step, int32_t level, int32_t number, int32_t mode,
                             const int32_t* values) const
{
    // The curve itself is printed first. With an inner curve, its three stages follow one level
    // deeper: the input stretch as number 1, the inner curve as 2 and the output scaling as 3.
    CCurve::Print(file, step, level, number, mode, values);
    if (!fInner)
        return;
    const int32_t inner = level + 1;
    const bool samples = mode == 1;   // the sections are never at level 1
    if (WritesHeader(inner, mode)) {
        PrintHeader(file, inner, 1);
        std::fprintf(file, "Parameters:\tX-scale %.3e\tShadow %i\tDotmax %i\n", fXScale, fShadow, fDotmax);
    }
    if (samples) {
        // Shows the first stage alone: 0 below the shadow, the top from the highlight on, and the
        // stretched value between.
        for (int32_t v = 0; v < kCurve14BitSize; v += std::max(step, 1))
            std::fprintf(file, "%i\t", v < fShadow ? 0 : v >= fHighlight ? kCurve14BitMax
                                                                         : Clamp14(int32_t((v - fShadow) * fXScale)));
        std::fprintf(file, "\n");
    }
    fInner->Print(file, step, inner, 2, mode, values);
    if (WritesHeader(inner, mode)) {
        PrintHeader(file, inner, 3);
        std::fprintf(file, "Parameters:\tY-scale %.3e\tDotmin %i\tDotmax %i\tHighlight %i\n", fYScale, fDotmin,
                     fDotmax, fHighlight);
    }
    if (samples) {
        for (int32_t v = 0; v < kCurve14BitSize; v += std::max(step, 1))
            std::fprintf(file, "%i\t", int32_t(float(v) * fYScale + float(fDotmax)));
        std::fprintf(file, "\n");
    }
}

// ---------------------------------------------------------------------------------------------
// CAggregateCurve

CAggregateCurve::~CAggregateCurve() = default;

// Members are applied in the order they are added. The curve is kept as a plain pointer and is not
// deleted here, so it must outlive the aggregate's use of it. Once kMaxMembers is reached, further
// curves are ignored.
void CAggregateCurve::AddCurve(CCurve* curve, int32_t operation)
{
    if (fCount >= kMaxMembers)
        return;
    fMembers[fCount++] = {curve, operation};
}

int32_t CAggregateCurve::Chain14(int32_t v, int32_t members) const
{
    // A sum may pass the top on its way: a curve added and the same curve subtracted again
    // leave the value as it was. Whatever a member reads, and the result, stays within the
    // 14-bit range, because those values index 16,384-entry tables.
    int32_t r = Clamp14(v), base = r;
    for (int32_t k = 0; k < members; ++k) {
        const sMember& m = fMembers[k];
        if (!m.fCurve)
            continue;
        switch (m.fOperation) {
        case eCompose: r = base = Clamp14(m.fCurve->Lookup14(Clamp14(r))); break;
        case eAdd: r = r + m.fCurve->Lookup14(base); break;
        // The lower limit applies at once, so order matters: from 100, subtracting 300 and then
        // adding 300 ends at 300, not 100.
        case eSubtract: r = Clamp14(r - m.fCurve->Lookup14(base)); break;
        default: break;
        }
    }
    return Clamp14(r);
}

int32_t CAggregateCurve::Lookup14(int32_t v) const
{
    return Chain14(v, fCount);
}

int32_t CAggregateCurve::Lookup8(int32_t v) const
{
    // Same chain as Chain14 for 8-bit values. Sums may pass 255 along the way and are cut at the
    // end, while differences stop at 0 immediately.
    int32_t r = v & 0xFF, base = r;
    for (int32_t k = 0; k < fCount; ++k) {
        const sMember& m = fMembers[k];
        if (!m.fCurve)
            continue;
        switch (m.fOperation) {
        case eCompose: r = base = m.fCurve->Lookup8(std::min(r, kCurve8BitMax)); break;
        case eAdd: r = r + m.fCurve->Lookup8(base & 0xFF); break;
        case eSubtract: r = std::max(r - m.fCurve->Lookup8(base & 0xFF), 0); break;
        default: break;
        }
    }
    return std::min(r, kCurve8BitMax);
}

// The aggregate computes its values from its members on each lookup, so updating means refreshing
// the members' tables.
void CAggregateCurve::Update14BitTable()
{
    for (int32_t k = 0; k < fCount; ++k)
        if (fMembers[k].fCurve)
            fMembers[k].fCurve->Update14BitTable();
}

void CAggregateCurve::Update8BitTable()
{
    for (int32_t k = 0; k < fCount; ++k)
        if (fMembers[k].fCurve)
            fMembers[k].fCurve->Update8BitTable();
}

void CAggregateCurve::PrintParameters(FILE* file) const
{
    std::fprintf(file, "Contain %i curves\n", fCount);
}

void CAggregateCurve::Print(FILE* file, int32_t step, int32_t level, int32_t number, int32_t mode,
                            const int32_t* values) const
{
    CCurve::Print(file, step, level, number, mode, values);
    step = std::max(step, 1);
    for (int32_t k = 0; k < fCount; ++k) {
        if (!fMembers[k].fCurve)
            continue;
        // Mode 1 prints each member as a curve of its own, one level deeper.
        if (mode == 1)
            fMembers[k].fCurve->Print(file, step, level + 1, k + 1, mode, values);
        if (mode != 2)
            continue;
        // Mode 2 prints the chain's output after the first k + 1 members, which shows how the
        // result builds up. A given values array supplies the inputs and needs one entry per step:
        // a step of 4096 reads four.
        for (int32_t i = 0, v = 0; v < kCurve14BitSize; ++i, v += step)
            std::fprintf(file, "%i\t", Chain14(values ? values[i] : v, k + 1));
        std::fprintf(file, "\n");
    }
}

// ---------------------------------------------------------------------------------------------
// CThresholdCurve

CThresholdCurve::~CThresholdCurve() = default;

bool CThresholdCurve::IsLineArt() const
{
    // Both lookups return their input unchanged unless an owner is set and its mode is 3. The
    // owner is asked on each call, so a new threshold or mode works without an update.
    return fOwner && fOwner->GetMode() == 3;
}

int32_t CThresholdCurve::Lookup14(int32_t v) const
{
    if (!IsLineArt())
        return v;
    // The threshold is in 8-bit units and the comparison is strict: a threshold of 128 becomes
    // 8192, which still gives 0, while 8193 gives the top.
    return fOwner->GetThreshold() * 64 < v ? kCurve14BitMax : 0;
}

int32_t CThresholdCurve::Lookup8(int32_t v) const
{
    if (!IsLineArt())
        return v;
    return fOwner->GetThreshold() < v ? kCurve8BitMax : 0;
}
