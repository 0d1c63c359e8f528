#include "UColorReferenceChart.h"

#include "UColorCalculator.h"
#include "UColorChartTables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int32_t kGammaEntries = 65536;

// The display colour of a reference L*a*b*: sRGB, 8 bits.
void DisplayColorOf(const double* lab, uint8_t* rgb)
{
    CColorCalculator calculator;
    calculator.SetFromLab(Matrix3x1(lab), 3);   // D50
    const Matrix3x1 encoded = calculator.GetRGB(1, false);
    for (int32_t c = 0; c < 3; ++c)
        rgb[c] = uint8_t(std::lround(encoded[c] * 255));
}

}   // namespace

void sReferencePatch::SetDisplayColor(uint8_t r, uint8_t g, uint8_t b)
{
    fDisplayColor[0] = r;
    fDisplayColor[1] = g;
    fDisplayColor[2] = b;
}

void sReferencePatch::SetReferenceLab(double L, double a, double b)
{
    fReferenceLab[0] = L;
    fReferenceLab[1] = a;
    fReferenceLab[2] = b;
}

void sReferencePatch::Set(uint8_t r, uint8_t g, uint8_t b, bool neutral, double L, double a, double bStar,
                          double weight)
{
    SetDisplayColor(r, g, b);
    fNeutral = neutral;
    SetReferenceLab(L, a, bStar);
    fWeight = weight;
}

CColorReferenceChart::CColorReferenceChart() = default;

CColorReferenceChart::~CColorReferenceChart() = default;

void CColorReferenceChart::Init(int32_t kind)
{
    fTolerance = 20.0;
    fWhite[0] = 0.9642944;
    fWhite[1] = 1.0;
    fWhite[2] = 0.8251037;
    fRGBToXYZ.Set(0.4851989, 0.3489074, 0.1302947, 0.2501983, 0.6976928, 0.0520935, 0.022705, 0.1163024, 0.6860961);
    SetGammaTable(nullptr, 2.2);
    fChartKind = kind;
    fCursor = 0;
    fPatches.clear();
    fPatchCount = kind == eChart240 ? 240 : kind == eChart24 ? 24 : 0;
    fPatches.resize(fPatchCount);
    for (int32_t k = 0; k < fPatchCount; ++k) {
        sReferencePatch& patch = fPatches[k];
        if (kind == eChart24) {
            Matrix3x1 lab(kReferenceChart24xyY[k]);
            xyYToLab(lab);
            double weight = 1.0;
            if (k == 6)
                weight = 0.4;   // orange
            else if (k == 12)
                weight = 0.3;   // blue
            else if (k == 13)
                weight = 0.7;   // green
            else if (k == 14)
                weight = 0.5;   // red
            uint8_t rgb[3];
            DisplayColorOf(lab.fValue, rgb);
            patch.Set(rgb[0], rgb[1], rgb[2], k >= 18, lab[0], lab[1], lab[2], weight);
        } else {
            const double* lab = kReferenceChart240Lab[k];
            const int32_t column = k / 12, row = k % 12;
            const bool frame = column == 0 || column == 19 || row == 0 || row == 11;
            const bool block = column >= 8 && column <= 11 && row >= 4 && row <= 7;
            const bool ignored = column == 18 && row >= 3 && row <= 10;
            uint8_t rgb[3];
            DisplayColorOf(lab, rgb);
            patch.Set(rgb[0], rgb[1], rgb[2], frame || block, lab[0], lab[1], lab[2], ignored ? 0.0 : 1.0);
        }
    }
}

void CColorReferenceChart::SetGammaTable(const uint16_t* table, double gamma)
{
    fGammaTable.resize(kGammaEntries);
    if (table) {
        std::copy_n(table, kGammaEntries, fGammaTable.begin());
        return;
    }
    for (int32_t i = 0; i < kGammaEntries; ++i)
        fGammaTable[i] = uint16_t(65535.0 * std::pow(i / 65535.0, 1.0 / gamma));
}

double CColorReferenceChart::Linearize(double v) const
{
    if (!(v > 0) || fGammaTable.empty())
        return 0;
    const double target = 65535.0 * v;
    const auto found = std::lower_bound(fGammaTable.begin() + 1, fGammaTable.end(), target,
                                        [](uint16_t entry, double value) { return entry < value; });
    if (found == fGammaTable.end())
        return 1;
    const int32_t i = int32_t(found - fGammaTable.begin());
    const double low = fGammaTable[i - 1], high = fGammaTable[i];
    const double position = high > low ? (i - 1) + (target - low) / (high - low) : i;
    return std::clamp(position / 65535.0, 0.0, 1.0);
}

void CColorReferenceChart::RGBToXYZ(Matrix3x1& v) const
{
    const Matrix3x1 linear(Linearize(v[0]), Linearize(v[1]), Linearize(v[2]));
    v = fRGBToXYZ * linear;
}

void CColorReferenceChart::XYZToLab(Matrix3x1& v) const
{
    auto f = [](double t) { return t >= 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
    const double tx = v[0] / fWhite[0], ty = v[1] / fWhite[1], tz = v[2] / fWhite[2];
    const double L = ty >= 0.008856 ? 116 * std::cbrt(ty) - 16 : 903.3 * ty;
    v.Set(L, 500 * (f(tx) - f(ty)), 200 * (f(ty) - f(tz)));
}

void CColorReferenceChart::RGBToLab(Matrix3x1& v) const
{
    RGBToXYZ(v);
    XYZToLab(v);
}

void CColorReferenceChart::xyYToLab(Matrix3x1& v) const
{
    xyYToXYZ(v);
    XYZToLab(v);
}

void CColorReferenceChart::xyYToXYZ(Matrix3x1& v)
{
    const double x = v[0], y = v[1], Y = v[2] / 100;
    const double X = x * Y / y;
    v.Set(X, Y, Y / y - X - Y);
}

void CColorReferenceChart::SetPatchPosition(int32_t index, int32_t x, int32_t y)
{
    if (index < 0 || index >= fPatchCount)
        return;
    fPatches[index].fX = x;
    fPatches[index].fY = y;
    fPatches[index].fPositioned = true;
}

void CColorReferenceChart::SetPatchRGB(int32_t index, const Matrix3x1& rgb)
{
    if (index >= 0 && index < fPatchCount)
        rgb.Get(fPatches[index].fRGB);
}

void CColorReferenceChart::SetPatchRaw(int32_t index, const Matrix3x1& rgb)
{
    if (index >= 0 && index < fPatchCount)
        rgb.Get(fPatches[index].fRawRGB);
}

int32_t CColorReferenceChart::ComputePatchSize() const
{
    if (fPatchCount <= 0)
        return 0;
    int32_t corners[4];
    double b = 0, c = 0, s = 1;
    if (fChartKind == eChart24 && fPatchCount == 24) {
        corners[0] = 0, corners[1] = 5, corners[2] = 23, corners[3] = 18;
        b = 3, c = 5, s = 0.9;
    } else if (fChartKind == eChart240 && fPatchCount == 240) {
        corners[0] = 0, corners[1] = 11, corners[2] = 239, corners[3] = 228;
        b = 11, c = 19, s = 0.8;
    } else {
        const int32_t e = int32_t(std::sqrt(double(fPatchCount)));
        if (e < 2)
            return 1;
        corners[0] = 0, corners[1] = e - 1, corners[2] = fPatchCount - 1, corners[3] = fPatchCount - e;
        b = c = e - 1;
    }
    double smallest = 0;
    for (int32_t k = 0; k < 4; ++k) {
        const sReferencePatch& p = fPatches[corners[k]];
        const sReferencePatch& q = fPatches[corners[(k + 1) % 4]];
        const double dy = (p.fY - q.fY) / b, dx = (p.fX - q.fX) / c;
        const double d = std::sqrt(dy * dy + dx * dx);
        smallest = k == 0 ? d : std::min(smallest, d);
    }
    return int32_t(smallest * s + 0.5);
}

void CColorReferenceChart::SetPatchSizes()
{
    const int32_t size = std::max(ComputePatchSize(), 1);
    for (sReferencePatch& patch : fPatches)
        patch.fSize = size;
}

bool CColorReferenceChart::FirstPatch(int32_t& x, int32_t& y, int32_t& size, uint8_t& red, uint8_t& green,
                                      uint8_t& blue, bool& outOfTolerance, double& distance)
{
    fCursor = 0;
    return NextPatch(x, y, size, red, green, blue, outOfTolerance, distance);
}

bool CColorReferenceChart::NextPatch(int32_t& x, int32_t& y, int32_t& size, uint8_t& red, uint8_t& green,
                                     uint8_t& blue, bool& outOfTolerance, double& distance)
{
    while (fCursor < fPatchCount && !fPatches[fCursor].fPositioned)
        ++fCursor;
    if (fCursor >= fPatchCount)
        return false;
    const sReferencePatch& patch = fPatches[fCursor++];
    x = patch.fX;
    y = patch.fY;
    size = patch.fSize;
    red = patch.fDisplayColor[0];
    green = patch.fDisplayColor[1];
    blue = patch.fDisplayColor[2];
    outOfTolerance = false;
    distance = 0;
    if (!patch.fNeutral && patch.fWeight > 0 && patch.fReferenceLab[0] > 0) {
        Matrix3x1 lab(patch.fRGB);
        RGBToLab(lab);
        const double dL = lab[0] - patch.fReferenceLab[0], da = lab[1] - patch.fReferenceLab[1],
                     db = lab[2] - patch.fReferenceLab[2];
        distance = std::sqrt(dL * dL + da * da + db * db);
        outOfTolerance = distance >= fTolerance;
    }
    return true;
}

void CColorReferenceChart::WriteReport(const std::string& path) const
{
    const std::string temporary = path + ".partial";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file)
        return;
    bool written = std::fputs("\tL\ta\tb\tRaw_R\tRaw_G\tRaw_B\tR\tG\tB\tL\ta\tb\r", file) >= 0;
    for (int32_t i = 0; written && i < fPatchCount; ++i) {
        const sReferencePatch& p = fPatches[i];
        Matrix3x1 lab(p.fRGB);
        RGBToLab(lab);
        char line[512];
        std::snprintf(line, sizeof line, "%d\t%g\t%g\t%g\t%g\t%g\t%g\t%g\t%g\t%g\t%g\t%g\t%g\r", i,
                      p.fReferenceLab[0], p.fReferenceLab[1], p.fReferenceLab[2], p.fRawRGB[0], p.fRawRGB[1],
                      p.fRawRGB[2], p.fRGB[0], p.fRGB[1], p.fRGB[2], lab[0], lab[1], lab[2]);
        std::replace(line, line + std::strlen(line), '.', ',');
        written = std::fputs(line, file) >= 0;
    }
    written = std::fclose(file) == 0 && written;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0)
        std::remove(temporary.c_str());
}
