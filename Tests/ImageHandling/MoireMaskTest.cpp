// The moiré mask's steps against numpy models written from their definitions, the cases that
// decide a window, and the mask's failure paths.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UGenImage.h"
#include "UMoireMaskgenerator.h"
#include "UMorphology.h"
#include "UMosaicImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {
std::unique_ptr<CGenImage> Image(int32_t width, int32_t height, int32_t channels, uint32_t type)
{
    return std::make_unique<CGenImage>(width, height, channels, type, CGenImage::eAllocateZeroed, nullptr, -1);
}

template <class T>
T* Pixels(const CGenImage& image)
{
    return static_cast<T*>(image.fBuffer);
}

template <class T>
std::vector<double> Values(const CGenImage& image)
{
    const T* p = Pixels<T>(image);
    return std::vector<double>(p, p + size_t(image.fWidth) * image.fHeight * image.fChannels);
}

sMoireParams Params(CMosaicImage* mosaic, int32_t level, double gain = 1.0)
{
    sMoireParams p;
    const int32_t origin[2] = {0, 0};
    const int32_t end[2] = {mosaic ? mosaic->fWidth : 0, mosaic ? mosaic->fHeight : 0};
    InitMoireParams(&p, mosaic, level, origin, end, false, gain, 10, nullptr);
    return p;
}

// Equal vectors, or the first index where they differ.
::testing::AssertionResult SameValues(const std::vector<double>& ours, const std::vector<double>& model)
{
    if (ours.size() != model.size())
        return ::testing::AssertionFailure() << "sizes " << ours.size() << " and " << model.size();
    for (size_t i = 0; i < ours.size(); ++i)
        if (ours[i] != model[i])
            return ::testing::AssertionFailure() << "index " << i << ": " << ours[i] << " against " << model[i];
    return ::testing::AssertionSuccess();
}

void Append(std::vector<double>& data, const std::vector<double>& values)
{
    data.insert(data.end(), values.begin(), values.end());
}

const char* const kBlockModel = R"PY(
W, H, k, gain = int(data[0]), int(data[1]), int(data[2]), data[3]
m = data[4:4 + W * H].reshape(H, W)
def c8(v):
    return 0 if not v > 0 else (255 if v > 255 else int(v))
bw, bh = W // k + 1, H // k + 1
lum = np.zeros((bh, bw)); lab = np.zeros((bh, bw, 3))
for r in range(0, H - k + 1, k):
    for c in range(0, W - k + 1, k):
        b = m[r:r + k, c:c + k]
        lum[r // k, c // k] = c8(gain / 255 / (k * k) * b.sum())
        sr, sb = b[0::2, 0::2].sum(), b[1::2, 1::2].sum()
        sg = b[0::2, 1::2].sum() + b[1::2, 0::2].sum()
        nr, nb, ng = b[0::2, 0::2].size, b[1::2, 1::2].size, b[0::2, 1::2].size + b[1::2, 0::2].size
        g = sg / ng; z = 65535 / (2 * gain)
        lab[r // k, c // k] = [c8((sr + sg + sb) * gain / 255 / (nr + ng + nb)), c8((g - sr / nr + z) * gain / 255),
                               c8((g - sb / nb + z) * gain / 255)]
out(lum, lab)
)PY";

const char* const kTextureModel = R"PY(
w, h, k, gw, gh = [int(v) for v in data[0:5]]
lab = data[5:5 + w * h * 3].reshape(h, w, 3)
grad = data[5 + w * h * 3:5 + w * h * 3 + gw * gh].reshape(gh, gw).astype(np.float32)
T = np.array([[-1,-1,-1,1,-1,-1,1,1,-1],[1,-1,-1,1,1,-1,1,1,1],[1,-1,-1,1,-1,-1,1,-1,-1],[1,1,-1,1,1,-1,1,1,-1],
              [1,1,-1,1,-1,-1,-1,-1,-1],[1,1,1,1,1,-1,1,-1,-1],[1,1,1,-1,-1,-1,-1,-1,-1],[1,1,1,1,1,1,-1,-1,-1]])
def c8(v):
    return 0 if not v > 0 else (255 if v > 255 else int(v))
def msd(v):
    n = len(v); s = 0.0; q = 0.0
    for x in v:
        s += x; q += x * x
    m = s / n
    var = q / n - m * m
    return m, (0.0 if var < 0 else math.sqrt(var))
def dom(v):
    best, bd = 0, -1.0
    for t in range(8):
        d = abs(v[T[t] > 0].sum() / (T[t] > 0).sum() - v[T[t] <= 0].sum() / (T[t] <= 0).sum())
        if d > bd:
            best, bd = t, d
    return best
def hc(v, t):
    ma, sa = msd(v[T[t] > 0]); mb, sb = msd(v[T[t] < 0])
    return abs(ma - mb) * 2.0 / (min(sa, sb) + 2.0)
import math
tex = np.zeros((h, w, 3)); cross = np.zeros((h, w)); doms = []
for y in range(1, h - 1):
    for x in range(1, w - 1):
        L = lab[y-1:y+2, x-1:x+2, 0].ravel(); A = lab[y-1:y+2, x-1:x+2, 1].ravel(); B = lab[y-1:y+2, x-1:x+2, 2].ravel()
        tL, tA, tB = dom(L), dom(A), dom(B)
        doms += [tL, tA, tB]
        dL, dA, dB, eA, eB = hc(L, tL), hc(A, tA), hc(B, tB), hc(A, tL), hc(B, tL)
        if x <= w - 3 and y <= h - 3:
            dLA, dLB, dAB = (tL - tA) % 8, (tL - tB) % 8, (tA - tB) % 8
            X = abs((dB - eB) * (dA - eA))
            cross[y, x] = c8(64 * X)
            v = math.sqrt(eA * eA + eB * eB) - 4
            if dL > 4.0:
                if v > 0 and dLA >= 2 and dLB >= 2:
                    v /= 2
            elif v > 0:
                v = -X if (dAB <= 1 and dLA >= 3 and dLB >= 3 and dLA + dLB > 4) else v / 4
            else:
                v /= 2
            dL += v
        tex[y, x] = [c8(30 * abs(dA)), c8(dL * 25.0 / (math.sqrt(L[4] / 48) + 1)), c8(30 * abs(dB))]
boosted = grad.copy()
for y in range(gh):
    for x in range(gw):
        c = cross[y // k, x // k]
        if c > 128 and boosted[y, x] > np.float32(0.03515625):
            boosted[y, x] = np.float32(boosted[y, x] + np.float32(c - 128) / np.float32(1024))
suppressed = boosted.copy()
for y in range(gh):
    for x in range(gw):
        if tex[y // k, x // k, 1] > 55 and boosted[y, x] > 0 and boosted[y, x] < np.float32(0.3):
            suppressed[y, x] = 0
out(tex, cross, boosted, suppressed, np.array(doms))
)PY";

// The two window sums. Sums run sample after sample in double precision, limits in single.
const char* const kSumModel = R"PY(
Wg, Hg, g, lab = int(data[0]), int(data[1]), int(data[2]), int(data[3])
factor, share, shareClean, maskThr, chromaThr = data[4], data[5], data[6], int(data[7]), int(data[8])
grad = data[9:9 + Wg * Hg].reshape(Hg, Wg).astype(np.float32)
def c8(v):
    return 0 if not v > 0 else (255 if v > 255 else int(v))
def mean(v):
    s = 0.0
    for x in v:
        s += float(x)
    return s / len(v)
r, t = int(81 * share), int(81 * shareClean)
mask = np.zeros((Hg // g + 1, Wg // g + 1))
for cy in range(8, (Hg - 9) & ~1, g):
    for cx in range(8, (Wg - 9) & ~1, g):
        w = grad[cy - 4:cy + 5, cx - 4:cx + 5].ravel()
        if lab:
            P, Q = w[0:80:2], w[1:80:2]
            mP, mQ = mean(P), mean(Q)
            Pk = P[P < np.float32(factor * mP)]; Qk = Q[Q < np.float32(factor * mQ)]
            kP = mean(Pk) if len(Pk) else -1.0
            kQ = mean(Qk) if len(Qk) else -1.0
            if kP > kQ:
                n = int((Pk >= np.float32(0.05)).sum()); rho = 65535.0 if kP <= 0 else mP / kP
            else:
                n = int((Qk >= np.float32(0.05)).sum()); rho = 65535.0 if kQ <= 0 else mQ / kQ
            I = max(kP, kQ)
            if I < 0:
                n = 0; rho = 1.15 + 1
            v = c8(I * 1024.0)
            if v >= maskThr:
                if (rho > 1.15 and n < r) or (rho <= 1.15 and ((rho < 0.75 and v < chromaThr) or n < t)):
                    v = 0
        else:
            mu = mean(w)
            K = w[(w > 0) & (w < np.float32(factor * mu))]
            if len(K) == 0:
                B, n, rho = 0.0, 0, 1.15 + 1
            else:
                B = mean(K); n = int(((K >= np.float32(0.05)) & (K <= np.float32(1.0))).sum())
                rho = mu / B if B > 2.0 ** -23 else 65535.0
            v = c8(B * 1024.0)
            if v < maskThr or (rho > 1.15 and n < r) or (rho <= 1.15 and ((rho < 0.75 and v < chromaThr) or n < t)):
                v = 0
        mask[cy // g, cx // g] = v
out(mask)
)PY";

// A gradient image of a few kinds of windows: empty, flat, noisy, with outliers.
std::unique_ptr<CGenImage> SeededGradient(int32_t width, int32_t height, uint32_t seed)
{
    auto gradient = Image(width, height, 1, CGenImage::eTypeFloat);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0, 1);
    float* g = Pixels<float>(*gradient);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t zone = ((x / 13) + 3 * (y / 11)) % 5;
            float v = 0;
            if (zone == 1)
                v = 0.03f + 0.1f * unit(random);
            else if (zone == 2)
                v = unit(random) < 0.1f ? 0.9f * unit(random) : 0.02f * unit(random);
            else if (zone == 3)
                v = ((x + y) & 1) ? 0.2f * unit(random) : 0.01f;
            else if (zone == 4)
                v = unit(random) < 0.5f ? 0 : 0.12f * unit(random);
            g[y * width + x] = v;
        }
    return gradient;
}
}   // namespace

TEST(MoireMask, BlockImagesMatchModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    std::mt19937 random(98);
    for (const auto& [level, gain] : {std::pair{1, 1.0}, std::pair{5, 2.3}, std::pair{3, 0.7}}) {
        SCOPED_TRACE(level);
        const int32_t W = 38, H = 29;
        CMosaicImage mosaic(W, H, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 0);
        for (int32_t i = 0; i < W * H; ++i)
            Pixels<uint16_t>(mosaic)[i] = uint16_t(random() % 65536 / (i % 7 == 0 ? 1 : 3));
        sMoireParams p = Params(&mosaic, level, gain);
        std::unique_ptr<CGenImage> lum(CreateLuminanceImage(&p)), lab(CreateLabBlockImage(&p));
        ASSERT_NE(lum, nullptr);
        ASSERT_NE(lab, nullptr);
        EXPECT_EQ(lum->fWidth, W / p.fBlockSize + 1);
        EXPECT_EQ(lab->fChannels, 3);
        std::vector<double> data = {double(W), double(H), double(p.fBlockSize), gain};
        Append(data, Values<uint16_t>(mosaic));
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kBlockModel, data, model));
        std::vector<double> ours = Values<uint8_t>(*lum);
        Append(ours, Values<uint8_t>(*lab));
        EXPECT_TRUE(SameValues(ours, model));
        EXPECT_GT(p.fProgressCount, 0);
    }
    // An odd block size is refused.
    CMosaicImage mosaic(16, 16, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 0);
    sMoireParams p = Params(&mosaic, 1);
    p.fBlockSize = 3;
    TakeLogEntries();
    EXPECT_EQ(CreateLuminanceImage(&p), nullptr);
    EXPECT_EQ(CreateLabBlockImage(&p), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "!(NeighbSizeX & 1 )"));
}

TEST(MoireMask, TextureBoostAndSuppressionMatchModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    std::mt19937 random(7);
    const int32_t w = 21, h = 18, k = 2;
    auto lab = Image(w, h, 3, CGenImage::eTypeUInt8);
    uint8_t* l = Pixels<uint8_t>(*lab);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* px = l + (y * w + x) * 3;
            if (x < 5 && y < 5) {
                px[0] = 90;   // flat: every template ties and the first wins
                px[1] = px[2] = 128;
            } else if (y < 9) {
                px[0] = uint8_t(40 + (x > 10 ? 120 : 0) + random() % 8);   // a luminance edge
                px[1] = uint8_t(128 + ((x + y) & 1) * 40 + random() % 5);
                px[2] = uint8_t(128 - ((x + y) & 1) * 35 + random() % 5);
            } else {
                px[0] = uint8_t(random() % 256);
                px[1] = uint8_t(random() % 256);
                px[2] = uint8_t(random() % 256);
            }
        }
    auto gradient = SeededGradient(w * k - 1, h * k - 2, 3);
    CMosaicImage none(4, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 0);
    sMoireParams p = Params(&none, 2);
    CGenImage* crossOut = nullptr;
    std::unique_ptr<CGenImage> texture(AnalyseTexture(&p, lab.get(), &crossOut));
    std::unique_ptr<CGenImage> cross(crossOut);
    ASSERT_NE(texture, nullptr);
    ASSERT_NE(cross, nullptr);
    BoostGradient(&p, gradient.get(), cross.get());
    std::unique_ptr<CGenImage> suppressed(SuppressTexturedGradient(&p, gradient.get(), texture.get()));
    ASSERT_NE(suppressed, nullptr);

    std::vector<double> data = {double(w), double(h), double(k), double(gradient->fWidth), double(gradient->fHeight)};
    Append(data, Values<uint8_t>(*lab));
    // The model boosts the unboosted gradient itself.
    auto original = SeededGradient(w * k - 1, h * k - 2, 3);
    Append(data, Values<float>(*original));
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(kTextureModel, data, model));
    std::vector<double> ours = Values<uint8_t>(*texture);
    Append(ours, Values<uint8_t>(*cross));
    Append(ours, Values<float>(*gradient));
    Append(ours, Values<float>(*suppressed));
    ASSERT_GT(model.size(), ours.size());
    const std::vector<double> templates(model.begin() + ptrdiff_t(ours.size()), model.end());
    model.resize(ours.size());
    EXPECT_TRUE(SameValues(ours, model));
    // The fixture reaches what it is meant to: ties, several templates, boosts and suppressions.
    EXPECT_EQ(templates[0], 0);
    EXPECT_GE(std::set<double>(templates.begin(), templates.end()).size(), 6u);
    EXPECT_NE(Values<float>(*gradient), Values<float>(*original));
    EXPECT_NE(Values<float>(*suppressed), Values<float>(*gradient));
    // Without the cross image nothing else changes.
    std::unique_ptr<CGenImage> again(AnalyseTexture(&p, lab.get(), nullptr));
    EXPECT_EQ(Values<uint8_t>(*again), Values<uint8_t>(*texture));
}

TEST(MoireMask, WindowSumsMatchModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    for (int32_t level : {1, 3, 5}) {
        for (bool lab : {true, false}) {
            SCOPED_TRACE(testing::Message() << "level " << level << (lab ? " lab" : " plain"));
            auto gradient = SeededGradient(71, 64, uint32_t(level));
            CMosaicImage none(4, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 0);
            sMoireParams p = Params(&none, level);
            if (!lab)
                p.fRejectFactor = 2.0;
            std::unique_ptr<CGenImage> mask(lab ? SumMaskLab(&p, gradient.get()) : SumMask(&p, gradient.get()));
            ASSERT_NE(mask, nullptr);
            std::vector<double> data = {71,
                                        64,
                                        double(p.fGridSize),
                                        lab ? 1.0 : 0.0,
                                        p.fRejectFactor,
                                        p.fMinLargeShare,
                                        p.fMinLargeShareClean,
                                        double(p.fMaskThreshold),
                                        double(p.fChromaThreshold)};
            Append(data, Values<float>(*gradient));
            std::vector<double> model;
            ASSERT_TRUE(RunNumpy(kSumModel, data, model));
            const std::vector<double> ours = Values<uint8_t>(*mask);
            EXPECT_TRUE(SameValues(ours, model));
            int32_t kept = 0, cleared = 0;
            for (double v : ours)
                ++(v >= p.fMaskThreshold ? kept : v == 0 ? cleared : kept);
            EXPECT_GT(kept, 10);
            EXPECT_GT(cleared, 10);
        }
    }
}

TEST(MoireMask, WindowCases)
{
    CInstalledDebugManager<> debug;
    CMosaicImage none(4, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 0);
    const int32_t W = 40, H = 40;
    auto cell = [](const CGenImage& mask) { return Pixels<uint8_t>(mask)[(12 / 2) * mask.fWidth + 12 / 2]; };
    // Zeros: both sets empty, every cell 0.
    {
        sMoireParams p = Params(&none, 1);
        auto zeros = Image(W, H, 1, CGenImage::eTypeFloat);
        std::unique_ptr<CGenImage> lab(SumMaskLab(&p, zeros.get())), plain(SumMask(&p, zeros.get()));
        for (double v : Values<uint8_t>(*lab))
            ASSERT_EQ(v, 0);
        for (double v : Values<uint8_t>(*plain))
            ASSERT_EQ(v, 0);
    }
    // P values 0.02 and Q values 0.01: value 20, kept below the mask threshold at every level.
    for (int32_t level : {1, 3, 5}) {
        sMoireParams p = Params(&none, level);
        auto g = Image(W, H, 1, CGenImage::eTypeFloat);
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x)
                Pixels<float>(*g)[y * W + x] = ((x + y) & 1) ? 0.01f : 0.02f;
        std::unique_ptr<CGenImage> mask(SumMaskLab(&p, g.get()));
        EXPECT_EQ(Pixels<uint8_t>(*mask)[(12 / p.fGridSize) * mask->fWidth + 12 / p.fGridSize], 20) << level;
    }
    // A window whose P set has a few outliers: the rejection lowers the mean by more than 1.15, so
    // the cell stays only with r large samples (10 at level 1).
    for (const auto& [large, expectKept] : {std::pair{9, false}, std::pair{10, true}}) {
        sMoireParams p = Params(&none, 1);
        auto g = Image(W, H, 1, CGenImage::eTypeFloat);
        float* v = Pixels<float>(*g);
        // Window centred at (12, 12): rows 8..16, columns 8..16; P are its even positions.
        int32_t placed = 0;
        for (int32_t dy = 0; dy < 9; ++dy)
            for (int32_t dx = 0; dx < 9; ++dx) {
                const int32_t position = dy * 9 + dx;
                float& s = v[(8 + dy) * W + 8 + dx];
                if (position & 1 || position == 80)
                    s = 0.001f;
                else if (position < 6)
                    s = 5.0f;   // three outliers far above four times the mean
                else
                    s = placed++ < large ? 0.12f : 0.049f;   // only the first are large
            }
        std::unique_ptr<CGenImage> mask(SumMaskLab(&p, g.get()));
        EXPECT_EQ(cell(*mask) != 0, expectKept) << large;
        if (expectKept)
            EXPECT_GE(cell(*mask), p.fMaskThreshold);
    }
}

TEST(MoireMask, DarkAttenuationFollowsGain)
{
    CInstalledDebugManager<> debug;
    CMosaicImage none(4, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 0);
    for (const auto& [gain, limit] : {std::pair{1.0, 7}, std::pair{2.0, 3}, std::pair{8.0, 0}}) {
        SCOPED_TRACE(gain);
        sMoireParams p = Params(&none, 1, gain);
        EXPECT_EQ(p.fSaturationLevel / (p.fDarkDivisor * 256), limit);
        auto lum = Image(12, 1, 1, CGenImage::eTypeUInt8);
        auto mask = Image(12, 1, 1, CGenImage::eTypeUInt8);
        for (int32_t x = 0; x < 12; ++x) {
            Pixels<uint8_t>(*lum)[x] = uint8_t(x);
            Pixels<uint8_t>(*mask)[x] = x == 11 ? 0 : 200;
        }
        AttenuateDarkMask(&p, lum.get(), mask.get());
        for (int32_t h = 0; h < 12; ++h) {
            int32_t expected = h == 11 ? 0 : 200;
            if (h < limit && expected) {
                expected = int32_t(200 * std::sqrt(double(h) / limit));
                if (expected < p.fMaskThreshold)
                    expected = 0;
            }
            EXPECT_EQ(Pixels<uint8_t>(*mask)[h], expected) << h;
        }
    }
}

TEST(MoireMask, ObjectStageSaysWhenObjectsOutrunTheLabels)
{
    // Isolated cells, one in every 2 x 2 block: 66,049 objects, more than 16-bit labels number.
    // No object is measured, so none is judged moiré: no mask (not every foreground cell), and
    // the log says why; an empty mask ends the same way but is no such failure.
    CInstalledDebugManager<> debug;
    CMosaicImage mosaic(1024, 1024, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 0);
    for (const bool isolated : {true, false}) {
        SCOPED_TRACE(isolated);
        sMoireParams p = Params(&mosaic, 3);
        ASSERT_GT(p.fGridSize, 0);
        auto mask = Image(1024 / p.fGridSize + 1, 1024 / p.fGridSize + 1, 1, CGenImage::eTypeUInt8);
        int64_t objects = 0;
        for (int32_t y = 0; isolated && y < mask->fHeight; y += 2)
            for (int32_t x = 0; x < mask->fWidth; x += 2, ++objects)
                Pixels<uint8_t>(*mask)[int64_t(y) * mask->fWidth + x] = 255;
        EXPECT_TRUE(!isolated || objects > 65533) << objects;
        TakeLogEntries();
        std::unique_ptr<CGenImage> result(MoireObjectStage(&p, mask.get()));
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(LogHas(TakeLogEntries(), "outrun the labeller's 16-bit labels"), isolated);
    }
}
