#include "UClarify.h"

#include "UCubicSpline.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UGeometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <new>

namespace {

std::atomic<int32_t> gFailCurveAllocations{0};

// Tone curve nodes (16-bit value, target) of version 15 and of version 13 and below. A node is
// moved from the identity towards its target by the tone amount in percent.
constexpr double kToneX15[] = {0, 256, 512, 1024, 2048, 4096, 8192, 16384, 24064, 32768, 35000, 40192, 65535};
constexpr double kToneY15[] = {0, 1640, 2960, 5296, 8800, 13000, 16600, 21600, 26600, 33200, 35240, 40192, 65535};
constexpr double kToneX13[] = {0, 64, 128, 256, 512, 1024, 2048, 4096, 6016, 10048, 25088, 40000, 55000, 65535};
constexpr double kToneY13[] = {0, 410, 740, 1324, 2200, 3280, 4150, 5000, 6050, 10048, 25088, 40000, 55000, 65535};
static_assert(std::size(kToneX15) == std::size(kToneY15) && std::size(kToneX13) == std::size(kToneY13));

// Luminance weights; the blue weight is 0.144 on purpose.
constexpr float kWeightR = 0.298f;
constexpr float kWeightG = 0.587f;
constexpr float kWeightB = 0.144f;

bool AllocationFails()
{
    int32_t left = gFailCurveAllocations.load();
    while (left > 0)
        if (gFailCurveAllocations.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}

// The natural cubic spline through the nodes moved by `amount` percent, sampled at 0 ... 65535.
void SampleSpline(const double* xs, const double* ys, int32_t n, double amount, std::vector<float>& table)
{
    std::vector<double> y(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        y[size_t(i)] = xs[i] + (ys[i] - xs[i]) * amount / 100;
    CCubicSpline spline;
    const bool ok = spline.Init(xs, y.data(), n) == 0;
    table.assign(65536, 0.0f);
    for (int32_t v = 0; v < 65536; ++v) {
        double value = v;
        if (ok)
            splint(xs, y.data(), spline.fY2, n, &value, double(v));
        table[size_t(v)] = float(value);
    }
}

float Luminance(const uint16_t* pixel, const float gains[3])
{
    return kWeightR * float(pixel[0]) * gains[0] + kWeightG * float(pixel[1]) * gains[1] +
           kWeightB * float(pixel[2]) * gains[2];
}

// Trapezoid weights of length 4n: 1 ... n over the first quarter, n + 1 over the middle half,
// n ... 1 over the last quarter.
std::vector<int32_t> Trapezoid(int32_t n)
{
    std::vector<int32_t> weights(size_t(4 * n));
    for (int32_t i = 0; i < 4 * n; ++i)
        weights[size_t(i)] = i < n ? i + 1 : (i < 3 * n ? n + 1 : 4 * n - i);
    return weights;
}

int32_t DebugInt(const char* name, int32_t fallback)
{
    int32_t value = fallback;
    if (gDebugManager && IsDebugKeySet(name))
        gDebugManager->GetKeyInt(name, value);
    return value;
}

}   // namespace

// ---- CClarifyMap ----

CClarifyMap::CClarifyMap(int32_t width, int32_t height) : fWidth(width), fHeight(height), fBinOf(65536, 0)
{
}

CClarifyMap::CClarifyMap(int32_t width, int32_t height, int32_t nodesX, int32_t nodesY, int32_t bins)
    : fWidth(width), fHeight(height), fBins(bins), fNodesX(nodesX), fNodesY(nodesY), fBinOf(65536, 0)
{
    if (nodesX <= 0 || nodesY <= 0 || bins <= 0)
        return;
    try {
        if (AllocationFails())
            throw std::bad_alloc();
        fGains.assign(size_t(int64_t(nodesX) * nodesY * bins), 0.0f);
    } catch (const std::bad_alloc&) {
        DebugLog("CClarifyMap::CClarifyMap fpClarifyMap = NULL");
    }
}

CClarifyMap::CClarifyMap(const CClarifyMap& other)
    : fWidth(other.fWidth), fHeight(other.fHeight), fTileWidth(other.fTileWidth), fTileHeight(other.fTileHeight),
      fBins(other.fBins), fNodesX(other.fNodesX), fNodesY(other.fNodesY), fWhite(other.fWhite), fBinOf(other.fBinOf)
{
    try {
        if (other.HasCurves() && AllocationFails())
            throw std::bad_alloc();
        fGains = other.fGains;
    } catch (const std::bad_alloc&) {
        DebugLog("CClarifyMap::CClarifyMap fpClarifyMap = NULL");
    }
}

CClarifyMap::~CClarifyMap() = default;

void CClarifyMap::FailAllocationsForTesting(int32_t count)
{
    gFailCurveAllocations.store(std::max(count, 0));
}

// ---- CClarify ----

CClarify::CClarify(CClarifyMap* map, double toneAmount, double contrastAmount)
    : fMap(map), fToneAmount(toneAmount), fContrastAmount(contrastAmount)
{
    fRadius = IsDebugKeySet("sfRad") ? float(GetDebugKeyValue("sfRad") / 100) : 1.0f;
    fTaste = IsDebugKeySet("SFTaste");
    BuildToneTable(toneAmount);
}

CClarify::CClarify(CClarifyMap* map) : fMap(map)
{
    fRadius = IsDebugKeySet("sfRad") ? float(GetDebugKeyValue("sfRad") / 100) : 1.0f;
    fTaste = IsDebugKeySet("SFTaste");
}

CClarify::CClarify(const CClarify& other)
    : fScaleX(other.fScaleX), fScaleY(other.fScaleY), fSplineTable(other.fSplineTable),
      fMap(other.fMap ? new CClarifyMap(*other.fMap) : nullptr), fToneTable(other.fToneTable),
      fToneAmount(other.fToneAmount), fContrastAmount(other.fContrastAmount), fRadius(other.fRadius),
      fMapNotOwned(false), fTaste(other.fTaste)
{
}

CClarify::~CClarify()
{
    if (!fMapNotOwned)
        delete fMap;
}

void CClarify::BuildToneTable(double toneAmount)
{
    const int32_t version = DebugInt("sfVer", 15);
    // The clip factors read version 15's spline whatever the version of the tone curve.
    fToneAmount = fTaste ? toneAmount : 0.56 * toneAmount;
    SampleSpline(kToneX15, kToneY15, int32_t(std::size(kToneX15)), fToneAmount, fSplineTable);
    fToneTable.assign(65536, 0.0f);
    if (version == 14) {
        fToneAmount = 0.5 * toneAmount;
        for (int32_t v = 0; v < 65536; ++v)
            fToneTable[size_t(v)] = float(std::sqrt(v / 65536.0) * 65535);
    } else if (version <= 13) {
        fToneAmount = toneAmount;
        SampleSpline(kToneX13, kToneY13, int32_t(std::size(kToneX13)), fToneAmount, fToneTable);
    } else {
        for (int32_t v = 0; v < 65536; ++v)
            fToneTable[size_t(v)] = fSplineTable[size_t(int32_t(std::sqrt(v / 65536.0) * 65535))];
    }
}

std::vector<double> CClarify::ClipFactors() const
{
    std::vector<double> factors(kBins, 1.0);
    if (fSplineTable.size() != 65536)
        return factors;
    const double slope = double(fSplineTable[32]) - double(fSplineTable[0]);
    const double e = std::max(slope / 32, 1.0);
    double f = e < 10 ? 0.75 * e : 7.5;
    double offset = fContrastAmount / 150;
    if (fTaste) {
        f = 2 * f * fContrastAmount / 100;
        offset = 0;
    }
    for (int32_t i = 0; i < kBins; ++i) {
        const int32_t v = 64 * i;
        if (v > 65471 || i > 449) {
            factors[size_t(i)] = 1 + offset;
            continue;
        }
        const double derivative = (double(fSplineTable[size_t(v + 32)]) - double(fSplineTable[size_t(v)])) / 32;
        // A flat or falling tone curve allows any count: the limit is then set by the total.
        const double m = derivative > 0 ? (f - f * i / 450) / derivative : std::numeric_limits<double>::infinity();
        factors[size_t(i)] = std::max(1.0, m) + offset;
    }
    return factors;
}

void CClarify::ClipAndRedistribute(int64_t* h, int64_t total, const std::vector<double>& factors) const
{
    int64_t limit[kBins];
    int64_t excess = 0;
    for (int32_t i = 0; i < kBins; ++i) {
        const double wanted = factors[size_t(i)] * double(total) / kBins;
        limit[i] = std::max<int64_t>(1, wanted >= 9.0e18 ? int64_t(9.0e18) : int64_t(wanted));
        excess += std::max<int64_t>(0, h[i] - limit[i]);
    }
    int64_t share = excess / kBins;
    for (int32_t i = 0; i < kBins; ++i) {
        if (h[i] > limit[i]) {
            h[i] = limit[i];
        } else {
            const int64_t add = std::min(share, limit[i] - h[i]);
            h[i] += add;
            excess -= add;
        }
    }
    while (excess > 0) {
        share = excess / kBins;
        if (share <= 0)
            break;
        bool changed = false;
        for (int32_t i = 0; i < kBins; ++i)
            if (h[i] < limit[i]) {
                const int64_t add = std::min(share, limit[i] - h[i]);
                h[i] += add;
                excess -= add;
                changed = true;
            }
        if (!changed)
            break;
    }
    if (excess <= 0)
        return;
    const int64_t increment = share + 1;
    const int64_t count = excess / increment;
    if (count == 0) {
        h[0] += increment;
        return;
    }
    const double step = 1023.0 / double(count);
    for (int64_t k = 0; k < count; ++k)
        h[std::min<int64_t>(int64_t(double(k) * step), kBins - 1)] += increment;
}

void CClarify::BuildMap(const uint16_t* rgb, int32_t width, int32_t height, const Matrix3x1& gains)
{
    if (!fMapNotOwned)
        delete fMap;
    fMap = nullptr;
    fMapNotOwned = true;
    if (!rgb || width <= 0 || height <= 0 || fToneTable.size() != 65536)
        return;

    // Tiles and the padded size.
    int32_t parts = DebugInt("sfParts", kDefaultParts);
    if (parts <= 0)
        parts = kDefaultParts;
    const int32_t paddedW = (width + parts - 1) / parts * parts;
    const int32_t paddedH = (height + parts - 1) / parts * parts;
    const int32_t tileW = paddedW / parts, tileH = paddedH / parts;
    fScaleX = float(width) / float(paddedW);
    fScaleY = float(height) / float(paddedH);

    // Tone-mapped luminance of the padded image: the last column and row repeat.
    const float g[3] = {float(gains[0]), float(gains[1]), float(gains[2])};
    std::vector<uint16_t> lum;
    try {
        lum.resize(size_t(int64_t(paddedW) * paddedH));
    } catch (const std::bad_alloc&) {
        DebugMessage("CClarify::BuildMap no memory for a %d x %d luminance image", paddedW, paddedH);
        return;
    }
    for (int32_t y = 0; y < paddedH; ++y) {
        const uint16_t* row = rgb + int64_t(std::min(y, height - 1)) * width * 3;
        uint16_t* out = lum.data() + int64_t(y) * paddedW;
        for (int32_t x = 0; x < paddedW; ++x) {
            const float l = Luminance(row + int64_t(std::min(x, width - 1)) * 3, g);
            float value = 65535;
            if (l < 65535)
                value = Tone(std::max(0, int32_t(l)));
            out[x] = uint16_t(std::clamp(value, 0.0f, 65535.0f));
        }
    }

    auto map = std::make_unique<CClarifyMap>(width, height, parts + 1, parts + 1, kBins);
    if (!map->HasCurves())
        return;
    map->fTileWidth = tileW;
    map->fTileHeight = tileH;
    const double green = gains[1] != 0 ? gains[1] : 1;
    map->fWhite = Matrix3x1(gains[0] / green, 1, gains[2] / green);
    for (int32_t v = 0; v < 65536; ++v)
        map->fBinOf[size_t(v)] = uint16_t(v / 64);

    const std::vector<double> factors = ClipFactors();
    const int32_t ex = std::max(1, int32_t(float(tileW) * 1.5f * fRadius));
    const int32_t ey = std::max(1, int32_t(float(tileH) * 1.5f * fRadius));
    const std::vector<int32_t> wx = Trapezoid(ex), wy = Trapezoid(ey);
    std::vector<float> tone64(kBins);
    for (int32_t k = 0; k < kBins; ++k)
        tone64[size_t(k)] = Tone(64 * k) / 64.0f;

    for (int32_t ny = 0; ny <= parts; ++ny)
        for (int32_t nx = 0; nx <= parts; ++nx) {
            // Weighted histogram of the node's window.
            const int32_t cx = nx * tileW, cy = ny * tileH;
            const int32_t x0 = std::max(0, cx - 2 * ex), x1 = std::min(paddedW - 1, cx + 2 * ex);
            const int32_t y0 = std::max(0, cy - 2 * ey), y1 = std::min(paddedH - 1, cy + 2 * ey);
            int64_t histogram[kBins] = {};
            int64_t total = 0;
            for (int32_t y = y0; y < y1; ++y) {
                const uint16_t* row = lum.data() + int64_t(y) * paddedW;
                const int32_t rowWeight = wy[size_t(2 * ey + y - cy)];
                int64_t rowTotal = 0;
                for (int32_t x = x0; x < x1; ++x) {
                    const int32_t w = wx[size_t(2 * ex + x - cx)] + rowWeight;
                    histogram[map->fBinOf[row[x]]] += w;
                    rowTotal += w;
                }
                total += rowTotal;
            }
            float* curve = map->fGains.data() + (int64_t(ny) * (parts + 1) + nx) * kBins;
            if (total <= 0) {
                std::fill(curve, curve + kBins, 1.0f);
                continue;
            }
            ClipAndRedistribute(histogram, total, factors);

            // Cumulative curve, then the gain curve over the input luminance.
            int32_t cumulative[kBins];
            const float scale = 65535.0f / float(total);
            int64_t sum = 0;
            for (int32_t k = 0; k < kBins; ++k) {
                sum += histogram[k];
                const float value = float(sum) * scale;
                cumulative[k] = value >= 65535.0f ? 65535 : int32_t(value);
            }
            for (int32_t k = 1; k < kBins; ++k) {
                const int32_t t = std::clamp(int32_t(tone64[size_t(k)]), 0, kBins - 1);
                const float c = float(cumulative[t]) / 65535.0f;
                curve[k] = c * c * 65535.0f / float(64 * k);
            }
            curve[0] = curve[1];
        }
    fMap = map.release();
}

void CClarify::Apply(uint16_t* rgb, const CXRect& rect, int32_t fullHeight, const Matrix3x1& gains) const
{
    const CClarifyMap* map = fMap;
    if (!rgb || !map || !map->HasCurves() || map->fBins != kBins || map->fHeight <= 0 || map->fTileWidth <= 0 ||
        map->fTileHeight <= 0 || rect.IsEmpty())
        return;
    // The processed image is `scale` times the map's image; a smaller one is taken at scale 1.
    const int32_t scale = std::max(1, fullHeight / map->fHeight);
    const float tileW = float(map->fTileWidth * scale), tileH = float(map->fTileHeight * scale);
    const float g[3] = {float(gains[0]), float(gains[1]), float(gains[2])};
    const int32_t lastX = map->fNodesX - 1, lastY = map->fNodesY - 1;
    const int32_t width = rect.GetWidth();
    for (int32_t y = rect.fTop; y < rect.fBottom; ++y) {
        const float fy = float(y) / tileH;
        const float floorY = std::floor(fy);
        const int32_t y0 = std::clamp(int32_t(floorY), 0, lastY),
                      y1 = std::clamp(int32_t(std::floor(fy + 1)), 0, lastY);
        const float wy = fy - floorY;
        uint16_t* row = rgb + int64_t(y - rect.fTop) * width * 3;
        for (int32_t x = rect.fLeft; x < rect.fRight; ++x) {
            uint16_t* pixel = row + int64_t(x - rect.fLeft) * 3;
            const float l = Luminance(pixel, g);
            if (!(l < 65536.0f))
                continue;
            const float b = std::clamp(l * 1024.0f / 65535.0f, 0.0f, 1023.0f);
            const int32_t b0 = int32_t(b), b1 = std::min(b0 + 1, kBins - 1);
            const float fb = b - float(b0);
            const float fx = float(x) / tileW;
            const float floorX = std::floor(fx);
            const int32_t x0 = std::clamp(int32_t(floorX), 0, lastX),
                          x1 = std::clamp(int32_t(std::floor(fx + 1)), 0, lastX);
            const float wx = fx - floorX;
            const auto at = [map, b0, b1, fb](int32_t nx, int32_t ny) {
                const float* curve = map->GetCurve(nx, ny);
                return (1 - fb) * curve[b0] + fb * curve[b1];
            };
            const float gain = (1 - wx) * (1 - wy) * at(x0, y0) + wx * (1 - wy) * at(x1, y0) +
                               (1 - wx) * wy * at(x0, y1) + wx * wy * at(x1, y1);
            for (int32_t c = 0; c < 3; ++c) {
                const float v = std::max(float(pixel[c]) * gain, 0.1f);
                pixel[c] = v >= 65535.0f ? 65535 : uint16_t(v);
            }
        }
    }
}

int32_t CClarify::MapRange(int64_t sum, int64_t total, int32_t a, int32_t b)
{
    if (total <= 0)
        return a;
    const int64_t value = a + sum * (int64_t(b) - a) / total;
    return int32_t(std::min<int64_t>(value, b));
}

std::vector<int32_t> CClarify::MakeGroupTable(int32_t first, int32_t end, int32_t groups)
{
    std::vector<int32_t> table;
    if (end <= first || groups <= 0)
        return table;
    const int64_t count = int64_t(end) - first;
    table.resize(size_t(count));
    for (int64_t i = 0; i < count; ++i)
        table[size_t(i)] = int32_t(i * groups / count);
    return table;
}

float CClarify::Blend(float a, float b, float t)
{
    return (1 - t) * a + t * b;
}

void CClarify::CopyCounts(const int64_t* counts, float* out)
{
    for (int32_t i = 0; i < kBins; ++i)
        out[i] = float(counts[i]);
}

void CClarify::ConvertRows(const float* in, uint16_t* out, int32_t width, int32_t height, float scale)
{
    const int64_t count = int64_t(std::max(width, 0)) * std::max(height, 0);
    for (int64_t i = 0; i < count; ++i)
        out[i] = uint16_t(std::clamp(in[i] * scale, 0.0f, 65535.0f));
}

bool CClarify::DumpColor(const uint16_t* rgb, int32_t width, int32_t height, const Matrix3x1& gains, int32_t index)
{
    if (!rgb || width <= 0 || height <= 0)
        return false;
    char name[96];
    std::snprintf(name, sizeof name, "clarify%dx%dColor%d.raw", width, height, index);
    CDumpFile file(GetDumpFolder() + name);
    if (!file.Get())
        return false;
    std::vector<uint16_t> row(size_t(width) * 3);
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* in = rgb + int64_t(y) * width * 3;
        for (int32_t i = 0; i < width * 3; ++i)
            row[size_t(i)] = uint16_t(std::clamp(in[i] * gains[i % 3], 0.0, 65535.0));
        if (std::fwrite(row.data(), sizeof(uint16_t), row.size(), file.Get()) != row.size())
            return false;
    }
    return file.Commit();
}

bool CClarify::DumpPlane(const uint16_t* plane, int32_t width, int32_t height, int32_t index)
{
    if (!plane || width <= 0 || height <= 0)
        return false;
    char name[96];
    std::snprintf(name, sizeof name, "%dx%dclarify%d.raw", width, height, index);
    CDumpFile raw(GetDumpFolder() + name);
    const size_t count = size_t(width) * size_t(height);
    if (!raw.Get() || std::fwrite(plane, sizeof(uint16_t), count, raw.Get()) != count || !raw.Commit())
        return false;
    std::snprintf(name, sizeof name, "%dx%dclarify%d.txt", width, height, index);
    CDumpFile text(GetDumpFolder() + name);
    if (!text.Get())
        return false;
    const uint16_t* middle = plane + int64_t(height / 2) * width;
    for (int32_t x = 0; x < width; ++x)
        if (std::fprintf(text.Get(), "%d\n", int32_t(middle[x])) < 0)
            return false;
    return text.Commit();
}

// ---- Free operations ----

CClarifyMap* BuildClarifyMap(const uint16_t* rgb, int32_t width, int32_t height, const Matrix3x1& gains,
                             double toneAmount, double contrastAmount)
{
    CClarify clarify(nullptr, toneAmount, contrastAmount);
    clarify.BuildMap(rgb, width, height, gains);
    CClarifyMap* map = clarify.fMap;
    clarify.fMap = nullptr;
    return map;
}

CClarifyMap* BuildClarifyMapWithScale(const uint16_t* rgb, int32_t width, int32_t height, const Matrix3x1& gains,
                                      double toneAmount, double contrastAmount, float* scaleX, float* scaleY,
                                      int32_t* partsX, int32_t* partsY)
{
    constexpr int32_t kParts = 20;
    if (scaleX)
        *scaleX = width > 0 ? float((width + kParts - 1) / kParts) / float(width) : 1.0f;
    if (scaleY)
        *scaleY = height > 0 ? float((height + kParts - 1) / kParts) / float(height) : 1.0f;
    if (partsX)
        *partsX = kParts;
    if (partsY)
        *partsY = kParts;
    return BuildClarifyMap(rgb, width, height, gains, toneAmount, contrastAmount);
}

void ApplyClarifyMap(uint16_t* rgb, const CXRect& rect, int32_t fullHeight, const CClarifyMap* map,
                     const Matrix3x1& gains)
{
    // Applying only reads the map.
    const CClarify clarify(const_cast<CClarifyMap*>(map));
    clarify.Apply(rgb, rect, fullHeight, gains);
}

void ClarifyImage(uint16_t* rgb, int32_t width, int32_t height, const Matrix3x1& gains, double toneAmount,
                  double contrastAmount)
{
    CClarify clarify(nullptr, toneAmount, contrastAmount);
    clarify.BuildMap(rgb, width, height, gains);
    clarify.fMapNotOwned = false;   // deleted with the builder
    clarify.Apply(rgb, CXRect(0, 0, width, height), height, gains);
}
