// The raw colour correction's hue-saturation maps (for the DNG writer) and its developer variants
// of the vector path: the colour cube, the plain gamma matrix and the JPEG colour match.
#include "URawColorCorrection.h"

#include "UColorCalculator.h"
#include "UColorCorrection.h"
#include "UColorSpaces.h"
#include "UDebugManager.h"
#include "ULookup.h"
#include "UVectorMethods.h"

#include <algorithm>
#include <cmath>
#include <new>

const double kMatchAdaptation7[9] = {1.02111277,  -0.005148395, -0.015964375, 0.000745777, 1.005658868,
                                     -0.006404645, -0.000032,    -0.004208159, 1.004240127};
const double kMatchAdaptation8[9] = {1.100465258, -0.065047801, -0.035417458, 0.004846311, 1.002085415,
                                     -0.006931726, 0.001863001,  -0.011327341, 1.00946434};

namespace {

// The camera's own points of its JPEG tone curve; every other entry is ours: a monotone cubic
// (Fritsch-Carlson slopes) through these points, rounded to the nearest unit.
constexpr double kJPEGCurveIn[] = {0, 1, 10, 1000, 10000, 32768, 65535};
constexpr double kJPEGCurveOut[] = {0, 4, 44, 6135, 34188, 57551, 65535};

std::array<uint16_t, 65536> MakeJPEGToneTable()
{
    constexpr int32_t n = int32_t(std::size(kJPEGCurveIn));
    double h[n - 1], delta[n - 1], slope[n];
    for (int32_t i = 0; i + 1 < n; ++i) {
        h[i] = kJPEGCurveIn[i + 1] - kJPEGCurveIn[i];
        delta[i] = (kJPEGCurveOut[i + 1] - kJPEGCurveOut[i]) / h[i];
    }
    for (int32_t i = 1; i + 1 < n; ++i) {
        // Weighted harmonic mean of the neighbouring secants: never overshoots.
        const double w1 = 2 * h[i] + h[i - 1], w2 = h[i] + 2 * h[i - 1];
        slope[i] = (w1 + w2) / (w1 / delta[i - 1] + w2 / delta[i]);
    }
    const auto end = [](double h0, double h1, double d0, double d1) {
        double s = ((2 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
        if (s < 0)
            s = 0;
        else if (d0 * d1 < 0 && std::fabs(s) > 3 * std::fabs(d0))
            s = 3 * d0;
        return std::min(s, 3 * d0);
    };
    slope[0] = end(h[0], h[1], delta[0], delta[1]);
    slope[n - 1] = end(h[n - 2], h[n - 3], delta[n - 2], delta[n - 3]);

    std::array<uint16_t, 65536> table{};
    int32_t segment = 0;
    uint16_t previous = 0;
    for (int32_t x = 0; x < 65536; ++x) {
        while (segment + 2 < n && x > kJPEGCurveIn[segment + 1])
            ++segment;
        const double t = (x - kJPEGCurveIn[segment]) / h[segment];
        const double t2 = t * t, t3 = t2 * t;
        const double y = (2 * t3 - 3 * t2 + 1) * kJPEGCurveOut[segment] +
                         (t3 - 2 * t2 + t) * h[segment] * slope[segment] +
                         (-2 * t3 + 3 * t2) * kJPEGCurveOut[segment + 1] + (t3 - t2) * h[segment] * slope[segment + 1];
        const uint16_t v = uint16_t(std::clamp(std::floor(y + 0.5), 0.0, 65535.0));
        table[size_t(x)] = std::max(v, previous);
        previous = table[size_t(x)];
    }
    return table;
}

Matrix3x3 WorkingSpace(int32_t index)
{
    return Matrix3x3(kWorkingSpaceMatrices[index]);
}

double Dot(const Matrix3x3& m, int32_t row, double a, double b, double c)
{
    return m(row, 0) * a + m(row, 1) * b + m(row, 2) * c;
}

// 0 ... 65535 (NaN as 0).
double Clamp65535(double v)
{
    return v > 0 ? std::min(v, 65535.0) : 0.0;
}

}   // namespace

const std::array<uint16_t, 65536> kJPEGToneTable = MakeJPEGToneTable();

// ---- Hue-saturation map ------------------------------------------------------------------------

void CRawColorCorrection::ComputeHueSatMap(int32_t sensorType, int32_t irFilter, std::vector<float>& entries,
                                           int32_t hues, int32_t saturations, int32_t values, double temperature)
{
    const double unit[3] = {1, 1, 1};
    const auto correction = CreateWithGains(sensorType, irFilter, unit, temperature, 1.0);
    entries.clear();
    correction->ComputeHueSatTable(entries, hues, saturations, values);
}

void CRawColorCorrection::ComputeHueSatTable(std::vector<float>& entries, int32_t hues, int32_t saturations,
                                             int32_t values) const
{
    if (hues < 1 || saturations < 2 || values < 1) {
        DebugMessage("CRawColorCorrection::ComputeHueSatTable - %d hues, %d saturations, %d values refused", hues,
                     saturations, values);
        return;
    }
    entries.reserve(entries.size() + 3 * size_t(hues) * size_t(saturations) * size_t(values));
    const float valueStep = values >= 2 ? float(1.0 / (values - 1)) : 1.0f;
    const float saturationStep = float(1.0 / (saturations - 1));
    const double hueStep = 360.0 / hues;
    for (float v = values >= 2 ? 0.0f : 0.5f; v < 1.001f; v += valueStep)
        for (double hue = 0; hue < 359.99; hue += hueStep)
            for (float s = 0; s <= 1.001f; s += saturationStep) {
                float entry[3];
                ComputeHueSatEntry(entry, hue, std::min(s, 1.0f), std::min(v, 1.0f));
                entries.insert(entries.end(), entry, entry + 3);
            }
}

void CRawColorCorrection::ComputeHueSatEntry(float entry[3], double hue, double saturation, double value) const
{
    entry[0] = 0;
    entry[1] = 1;
    entry[2] = 1;
    if (saturation < 0.001)
        return;
    // The sample as ProPhoto RGB, into working RGB on the 16-bit scale.
    double rgb[3] = {0, 0, 0};
    CHSV::HsvToRgb(hue, saturation, value, rgb[0], rgb[1], rgb[2]);
    const Matrix3x1 xyz = WorkingSpace(4) * Matrix3x1(rgb);
    const Matrix3x1 working = Matrix3x3(kXYZToWorkingRGB) * xyz;
    double w[3];
    for (int32_t c = 0; c < 3; ++c)
        w[c] = std::clamp(working[c], 0.0, 1.0) * 65535;
    const Matrix3x3 ycc(kYCbCrMatrix);
    const double y = Dot(ycc, 0, w[0], w[1], w[2]);
    if (!(y > 0))
        return;
    const sColorCorrectModel model(*fColorCorrection, true);
    double corrected[3];
    model.Correct(w[0], w[1], w[2], y, Dot(ycc, 1, w[0], w[1], w[2]), Dot(ycc, 2, w[0], w[1], w[2]), corrected);
    for (double& c : corrected)
        c = c >= 65535 ? 1.0 : std::max(c, 0.0) / 65535;
    // Back to ProPhoto RGB and HSV.
    const Matrix3x1 p = Matrix3x3(kXYZToProPhoto) * (WorkingSpace(2) * Matrix3x1(corrected));
    double h2, s2, v2;
    CHSV::RgbToHsv(p[0], p[1], p[2], h2, s2, v2);
    double shift = h2 - hue;
    if (h2 < 90 && hue > 270)
        shift = h2 + 360 - hue;
    else if (hue < 90 && h2 > 270)
        shift = h2 - hue - 360;
    entry[0] = float(shift);
    entry[1] = float(s2 / saturation);
    entry[2] = float(v2 / value);
}

// ---- Colour cube ------------------------------------------------------------------------------

void CRawColorCorrection::BuildCube(std::vector<float>& cube, int32_t n) const
{
    n = std::clamp(n, 2, kMaxCubeSize);
    cube.assign(4 * size_t(n) * size_t(n) * size_t(n), 0.0f);
    const double step = 65536.0 / (n - 1);
    const int32_t method = GetMethod();
    const bool corrected = method == kMethodVector || method == kMethodReproduction;
    Matrix3x3 toCamera = Matrix3x3(kXYZToWorkingRGB) * GetTableCameraMatrix();
    bool invertible = InvertMatrix3x3(toCamera);
    if (corrected && !invertible)
        DebugMessage("CRawColorCorrection::BuildCube - the camera matrix is singular: the cube keeps its positions");
    const sColorCorrectModel model(*fColorCorrection, method == kMethodVector);
    const Matrix3x3& fwd = fColorCorrection->fToYCbCr;
    constexpr float kTop = 65535.0f / 65536.0f;   // 0.99998474
    float* node = cube.data();
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j)
            for (int32_t k = 0; k < n; ++k, node += 4) {
                const double position[3] = {k * step, j * step, i * step};
                if (!corrected || !invertible) {
                    // Each node keeps its own place, held inside the tone table.
                    for (int32_t c = 0; c < 3; ++c)
                        node[c] = std::min(float(position[c] / 65536), kTop);
                    node[3] = 1;
                    continue;
                }
                const Matrix3x1 camera = toCamera * Matrix3x1(position);
                const double r = camera[0], g = camera[1], b = camera[2];
                const double y = Dot(fwd, 0, r, g, b);
                node[3] = 1;
                if (!(y > 0))
                    continue;   // black
                double out[3];
                model.Correct(r, g, b, y, Dot(fwd, 1, r, g, b), Dot(fwd, 2, r, g, b), out);
                for (int32_t c = 0; c < 3; ++c) {
                    const double v = std::max(out[c], 0.0);
                    node[c] = v < 65535 ? float(v / 65536) : kTop;
                }
            }
}

void CRawColorCorrection::BuildCubeTable(std::vector<float>& cube, int32_t n, int32_t sensorType, int32_t irFilter,
                                         double temperature)
{
    const CRawColorCorrection correction(sensorType, irFilter, 0, temperature, 1.0);
    correction.BuildCube(cube, n);
}

int32_t CRawColorCorrection::CubeSizeForKey()
{
    int32_t n = 33;
    if (IsDebugKeySet("CC3dLut")) {
        const double value = GetDebugKeyValue("CC3dLut");
        const double rounded = value == value ? std::round(std::clamp(value, -1e6, 1e6)) : 0;
        if (rounded != 0)
            n = int32_t(rounded);
    }
    if (n > kMaxCubeSize) {
        DebugMessage("CRawColorCorrection::ApplyCube - a cube of %d nodes is held to %d", n, kMaxCubeSize);
        n = kMaxCubeSize;
    }
    return std::max(n, 2);
}

void CRawColorCorrection::ApplyCube(uint16_t* out, const uint16_t* in, int32_t count)
{
    const int32_t n = CubeSizeForKey();
    std::vector<float> cube;
    BuildCube(cube, n);
    const CLookup lookup(cube.data(), n);
    const Matrix3x3 m = Matrix3x3(kXYZToWorkingRGB) * GetTableCameraMatrix();
    const uint16_t* tone = fColorCorrection->fToneTable.data();
    for (int32_t p = 0; p < count; ++p, in += 3, out += 3) {
        const double r = in[0], g = in[1], b = in[2];
        const Matrix3x1 v(Clamp65535(Dot(m, 0, r, g, b)), Clamp65535(Dot(m, 1, r, g, b)),
                          Clamp65535(Dot(m, 2, r, g, b)));
        const Matrix3x1 w = lookup.Lookup(v);
        for (int32_t c = 0; c < 3; ++c)
            out[c] = tone[size_t(Clamp65535(w[c] * 65536))];
    }
}

void CRawColorCorrection::ApplyPlainGamma(uint16_t* out, const uint16_t* in, int32_t count) const
{
    const Matrix3x3 m = Matrix3x3(kXYZToWorkingRGB) * GetTableCameraMatrix();
    for (int32_t p = 0; p < count; ++p, in += 3, out += 3) {
        const double r = 1.7 * in[0], g = 1.7 * in[1], b = 1.7 * in[2];
        for (int32_t c = 0; c < 3; ++c) {
            const double v = Clamp65535(Dot(m, c, r, g, b));
            out[c] = uint16_t(int32_t(65535 * std::pow(v / 65535, 1 / 2.2)));
        }
    }
}

// ---- JPEG colour match ------------------------------------------------------------------------

void CRawColorCorrection::PrepareJPEGMatch(int32_t value)
{
    CColorCorrection& cc = *fColorCorrection;
    // Which RGB the camera's JPEG is in, its white adaptation, and its tone table: all 65,536
    // entries, all but the last, or none.
    int32_t space = -1;
    const double* adaptation = nullptr;
    enum { kKeep, kIdentity, kJPEG, kJPEGAll } tone = kKeep;
    switch (value) {
    case 1: space = 0; break;
    case 2: space = 1; tone = kJPEGAll; break;
    case 3: space = 2; break;
    case 4: space = 0; tone = kIdentity; break;
    case 5: space = 1; tone = kIdentity; break;
    case 6: space = 2; tone = kIdentity; break;
    case 7: space = 0; adaptation = kMatchAdaptation7; break;
    case 8: space = 1; adaptation = kMatchAdaptation8; tone = kJPEG; break;
    default: break;
    }
    // The record is written only where it changes, so that runs on other threads see no write
    // once the first run has made it.
    const auto setMatrix = [&cc](const Matrix3x3& wanted) {
        for (int32_t i = 0; i < 9; ++i)
            if (cc.fMatchMatrix.GetElement(i) != wanted.GetElement(i)) {
                cc.fMatchMatrix = wanted;
                return;
            }
    };
    if (space < 0) {
        // No match: the plain output. The match matrix is the identity, so that pixels the line
        // kernel corrects one at a time come out as those it corrects four at a time.
        setMatrix(Matrix3x3());
        if (!cc.fAllowVector)
            cc.fAllowVector = true;
        return;
    }
    if (cc.fAllowVector)
        cc.fAllowVector = false;
    Matrix3x3 inverse = WorkingSpace(space);
    InvertMatrix3x3(inverse);
    const Matrix3x3 s = adaptation ? Matrix3x3(adaptation) : Matrix3x3();
    setMatrix(inverse * s * WorkingSpace(2));
    std::vector<uint16_t>& second = cc.fSecondToneTable;
    if (second.size() != size_t(CColorCorrection::kToneEntries))
        second.resize(size_t(CColorCorrection::kToneEntries));
    for (int32_t i = 0; i < 65535 && tone != kKeep; ++i) {
        const uint16_t v = tone == kIdentity ? uint16_t(i) : kJPEGToneTable[size_t(i)];
        if (second[size_t(i)] != v)
            second[size_t(i)] = v;
    }
    if (tone == kJPEGAll && second[65535] != kJPEGToneTable[65535])
        second[65535] = kJPEGToneTable[65535];
}
