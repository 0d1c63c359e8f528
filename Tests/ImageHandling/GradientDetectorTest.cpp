// The gradient detector: its three passes against a numpy model, and the values the simple
// neighbourhoods must give.
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UGenImage.h"
#include "UGradientDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {
struct sMosaic {
    sMosaic(int32_t width, int32_t height)
        : fImage(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1)
    {
    }
    uint16_t& At(int32_t y, int32_t x) { return static_cast<uint16_t*>(fImage.fBuffer)[y * fImage.fWidth + x]; }
    CGenImage fImage;
};

std::vector<float> Values(const CGenImage& image)
{
    const auto* v = static_cast<const float*>(image.fBuffer);
    return std::vector<float>(v, v + size_t(image.fWidth) * image.fHeight);
}

std::unique_ptr<CGenImage> Detect(sMosaic& m, int32_t level, bool lab, const int32_t origin[2], const int32_t end[2],
                                  double a = 180)
{
    CGradientDetector detector(&m.fImage, origin, end, lab, false, a, a / 9, false, level);
    return std::unique_ptr<CGenImage>(detector.Run());
}

// The detector as read from its definition, in doubles, each value stored as float32.
const char* const kModel = R"PY(
w, h, L, lab, left, top, right, bottom = (int(v) for v in data[:8])
a = data[8]
m = data[9:].reshape(h, w)
out_ = np.zeros((h, w), np.float32)
dark = a - 10 * L
mind = {1: a - 10, 2: a - 20, 3: a / 8}.get(L, a / 9)
noise = min(max(a / 9, 20.0), 80.0)
K = min(102.4 * noise, 4096.0)
tenth = float(np.float32(0.1))
def cd(I, n):
    d = I - n
    if d < -0.66 * I: d = -0.66 * I
    elif d > 0.33 * I: d = 0.33 * I
    if abs(d) < mind: d = 0.0
    return d
def green(y, x):
    u = m[y, x]
    if u < int(dark): return
    ul, ur, dl, dr = m[y-1, x-1], m[y-1, x+1], m[y+1, x-1], m[y+1, x+1]
    v = (abs(cd(u, ul) + cd(u, dr)) + abs(cd(u, ur) + cd(u, dl))) / (u + ul + ur + dl + dr + tenth)
    out_[y, x] = np.float32(abs(v))
last, end = min(w - 1, right), min(h - 1, bottom)
c0 = max(left & ~1, 2)
i = max(top | 1, 1)
while i < end:
    for j in range(c0, last, 2): green(i, j)
    if i + 1 < end:
        for j in range(c0 - 1, last, 2): green(i + 1, j)
    i += 2
def moments(vals):
    mu = sum(vals) / len(vals)
    return mu, np.sqrt(max(sum(v * v for v in vals) / len(vals) - mu * mu, 0.0))
def curv(y, x, I, q):
    up, dn, lf, rt = m[y-1, x], m[y+1, x], m[y, x-1], m[y, x+1]
    ul, ur, dl, dr = m[y-1, x-1] * q, m[y-1, x+1] * q, m[y+1, x-1] * q, m[y+1, x+1] * q
    S = abs(cd(I, ul) + cd(I, dr)) + abs(cd(I, up) + cd(I, dn)) + abs(cd(I, ur) + cd(I, dl)) + abs(cd(I, lf) + cd(I, rt))
    return S, up + dn + lf + rt + ul + ur + dl + dr
def rb(y, x, red):
    x0 = m[y, x]
    if x0 < int(dark): return
    offs = [(dy, dx) for dy in range(-3, 4) for dx in range(-3, 4)]
    same = [m[y+dy, x+dx] for dy, dx in offs if dy % 2 == 0 and dx % 2 == 0 and abs(dy) <= 2 and abs(dx) <= 2]
    if lab:
        gr = [m[y+dy, x+dx] for dy, dx in offs if (dy + dx) % 2 != 0 and abs(dy) <= 2 and abs(dx) <= 2]
        oth = [m[y+dy, x+dx] for dy, dx in offs if dy % 2 != 0 and dx % 2 != 0 and abs(dy) + abs(dx) <= 4]
    else:
        gr = [m[y+dy, x+dx] for dy, dx in offs if (dy + dx) % 2 != 0]
        oth = [m[y+dy, x+dx] for dy, dx in offs if dy % 2 != 0 and dx % 2 != 0]
    (mx, sx), (mg, sg), (mo, so) = moments(same), moments(gr), moments(oth)
    (mr, sr), (mb, sb) = ((mx, sx), (mo, so)) if red else ((mo, so), (mx, sx))
    if lab:
        if dark > mx or dark > mg or dark > mo: return
        e = min(128.0, 2 * noise)
        px, pg, po = max(sx - e, 0.0), max(sg - e, 0.0), max(so - e, 0.0)
        if px < 1 and pg < 1 and po < 1: return
        pr, pb = (px, po) if red else (po, px)
        Vr, Vb, Vg = pr / (mr + K), pb / (mb + K), pg / (mg + K)
        Gt = 0.0
        if Vg > Vb and Vg > Vr:
            v = (Vg - Vr) + (Vg - Vb) - 2 * abs(sr / (mr + K) - sb / (mb + K))
            if v >= 0: Gt = min(v * min(10.0 * (L - 1) + 12, 31.0), 0.25)
        Hs = 4 * noise
        I = x0 * (mg + Hs) / (mx + Hs)
        S, s8 = curv(y, x, I, (mg + Hs) / (mo + Hs))
        C = 4 * (abs(S / (I + s8 + 2 * K)) - 2 * abs(Vr - Vb))
        out_[y, x] = np.float32(max(Gt, C))
    else:
        if mr <= 0 or mb <= 0: return
        I = x0 * mg / (mx + 0.1)
        S, s8 = curv(y, x, I, mg / (mo + 0.1))
        D = sr / mr - sb / mb
        v = min(15, 4 * L) * (abs(S / (I + s8 + tenth)) - 1.3 * abs(D))
        if v > 0: out_[y, x] = np.float32(v)
last, end = min(w - 3, right), min(h - 3, bottom)
r0 = 4 if (top & ~1) <= 3 else top & ~1
c0 = 4 if (left & ~1) <= 3 else left & ~1
for r in range(r0, end, 2):
    for c in range(c0, last, 2): rb(r, c, True)
    if r + 1 < end:
        for c in range(c0 - 1, last, 2): rb(r + 1, c, False)
out(out_.astype(float))
)PY";

// Stripes a little finer than the colour filter array, coloured patches, a dark corner and noise.
void FillScene(sMosaic& m, uint32_t seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 30);
    for (int32_t y = 0; y < m.fImage.fHeight; ++y)
        for (int32_t x = 0; x < m.fImage.fWidth; ++x) {
            const double stripes = 2000 + 1500 * std::cos(2 * M_PI * (x + 0.4 * y) / 2.3);
            const double colour = (y & 1) == (x & 1) ? ((y & 1) ? 0.6 : 1.3) : 1.0;
            double v = x > 2 * m.fImage.fWidth / 3 ? 900 * colour + 40 * ((x / 4 + y / 5) & 1) : stripes * colour;
            if (x < 8 && y < 8)
                v = 100;
            m.At(y, x) = uint16_t(std::clamp(v + noise(random), 0.0, 65535.0));
        }
}
}   // namespace

TEST(GradientDetector, MatchesModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    const int32_t width = 40, height = 34;
    const struct {
        int32_t fLevel;
        bool fLab;
        int32_t fLeft, fTop, fRight, fBottom;
        double fNoiseLimit;
    } cases[] = {
        {1, true, 0, 0, 40, 34, 180},  {3, true, 3, 5, 37, 31, 180},  {5, true, 2, 4, 30, 28, 400},
        {2, false, 0, 0, 40, 34, 180}, {4, false, 3, 5, 37, 31, 900}, {5, false, 6, 7, 25, 20, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLevel);
        SCOPED_TRACE(c.fLab);
        sMosaic m(width, height);
        FillScene(m, uint32_t(c.fLevel * 7 + c.fLab));
        const int32_t origin[2] = {c.fLeft, c.fTop}, end[2] = {c.fRight, c.fBottom};
        std::unique_ptr<CGenImage> image = Detect(m, c.fLevel, c.fLab, origin, end, c.fNoiseLimit);
        ASSERT_NE(image, nullptr);
        std::vector<double> data = {double(width),    double(height),    double(c.fLevel),
                                    double(c.fLab),   double(c.fLeft),   double(c.fTop),
                                    double(c.fRight), double(c.fBottom), c.fNoiseLimit};
        const auto* s = static_cast<const uint16_t*>(m.fImage.fBuffer);
        data.insert(data.end(), s, s + width * height);
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kModel, data, model));
        const std::vector<float> values = Values(*image);
        ASSERT_EQ(model.size(), values.size());
        int32_t nonZero = 0, negative = 0;
        for (size_t n = 0; n < values.size(); ++n) {
            EXPECT_EQ(values[n], float(model[n])) << "sample " << n % width << "," << n / width;
            nonZero += values[n] != 0;
            negative += values[n] < 0;
        }
        EXPECT_GT(nonZero, 100);
        if (!c.fLab)
            EXPECT_EQ(negative, 0);   // the plain red and blue values are never negative
    }
}

TEST(GradientDetector, SimpleNeighbourhoods)
{
    CInstalledDebugManager<> debug;
    const int32_t whole[2] = {0, 0}, end[2] = {24, 24};
    // All samples below the darkness threshold (180 - 10 L), or all equal and bright: zeros.
    for (uint16_t value : {uint16_t(149), uint16_t(3000)})
        for (bool lab : {true, false}) {
            sMosaic m(24, 24);
            for (int32_t y = 0; y < 24; ++y)
                for (int32_t x = 0; x < 24; ++x)
                    m.At(y, x) = value;
            const std::vector<float> values = Values(*Detect(m, 3, lab, whole, end));
            EXPECT_EQ(values, std::vector<float>(values.size(), 0.0f)) << value << " " << lab;
        }
    // A bright green whose diagonal neighbours are 0, or three times as bright.
    for (double factor : {0.0, 3.0}) {
        sMosaic m(24, 24);
        const double u = 1000;
        m.At(11, 10) = uint16_t(u);   // Green2
        for (auto [dy, dx] : {std::pair{-1, -1}, std::pair{-1, 1}, std::pair{1, -1}, std::pair{1, 1}})
            m.At(11 + dy, 10 + dx) = uint16_t(factor * u);
        const float value = Values(*Detect(m, 3, true, whole, end))[11 * 24 + 10];
        const double expected = factor == 0 ? 1.32 * u / (u + double(0.1f)) : 2.64 * u / (13 * u + double(0.1f));
        EXPECT_FLOAT_EQ(value, float(expected)) << factor;
    }
    // With the region's left edge at 0 the first greens are at columns 2 (odd rows) and 1 (even
    // rows), the first reds and blues at 4 and 3.
    sMosaic m(24, 24);
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 24; ++x)
            m.At(y, x) = uint16_t((y & 1) != (x & 1) ? ((y & 1) ? 1000 : 3000) : 1500 + 700 * ((x / 2 + y / 2) & 1));
    const std::vector<float> values = Values(*Detect(m, 3, false, whole, end));
    auto at = [&](int32_t y, int32_t x) { return values[y * 24 + x]; };
    for (int32_t y = 5; y < 19; y += 2) {
        EXPECT_EQ(at(y, 0), 0.0f);
        EXPECT_GT(at(y, 2), 0.0f);
        EXPECT_GT(at(y + 1, 1), 0.0f);
    }
    float red = 0, blue = 0;
    for (int32_t y = 4; y < 20; y += 2) {
        EXPECT_EQ(at(y, 2), 0.0f);
        EXPECT_EQ(at(y + 1, 1), 0.0f);
        red = std::max(red, at(y, 4));
        blue = std::max(blue, at(y + 1, 3));
    }
    EXPECT_GT(red, 0.0f);
    EXPECT_GT(blue, 0.0f);
}

TEST(GradientDetector, NoImageWithoutRoom)
{
    CInstalledDebugManager<> debug;
    // Wider than an image may be: the strength image is not valid, and Run answers null.
    CGenImage wide(70000, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    const int32_t origin[2] = {0, 0}, end[2] = {70000, 4};
    CGradientDetector detector(&wide, origin, end, true, false, 180, 20, false, 1);
    EXPECT_EQ(detector.Run(), nullptr);
    CGradientDetector none(nullptr, origin, end, false, false, 180, 20, false, 1);
    EXPECT_EQ(none.Run(), nullptr);
}
