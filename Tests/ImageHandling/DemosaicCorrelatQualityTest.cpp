// The correlation demosaic's pictures against the scenes' truth, beside LibRaw's demosaics of the
// same mosaics (dcraw_emu on minimal DNG files): CPSNR, false colour and zipper near edges, with the
// colour maths in numpy.
#include "DemosaicCorrelatTestSupport.h"
#include "DcrawEmuDemosaic.h"
#include "DemosaicScenes.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t kMargin = 16;   // of the mosaic around the measured picture

// Per picture: CPSNR over the interior (the picture less `cut` pixels at each side); the false-colour energy, mean
// sqrt(da*^2 + db*^2) against the truth, and the zipper, mean |dL*(x) - dL*(x + 1)| along rows and
// columns, both within 3 pixels of the truth's edges. CIE L*a*b* from linear RGB with sRGB
// primaries and D65 white.
const char* const kMetrics = R"PY(
from scipy import ndimage
s, count, cut = int(data[0]), int(data[1]), int(data[2])
pics = data[3:].reshape(count + 1, s, s, 3)
truth = pics[0]
M = np.array([[0.4124, 0.3576, 0.1805], [0.2126, 0.7152, 0.0722], [0.0193, 0.1192, 0.9505]])
white = M @ np.ones(3)
def lab(rgb):
    xyz = (rgb / 65535.0) @ M.T / white
    d = 6 / 29
    f = np.where(xyz > d ** 3, np.cbrt(xyz), xyz / (3 * d * d) + 4 / 29)
    return np.stack([116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]), 200 * (f[..., 1] - f[..., 2])], -1)
step = np.zeros((s, s), bool)
dv = (np.abs(np.diff(truth, axis=0)) > 2000).any(-1)
dh = (np.abs(np.diff(truth, axis=1)) > 2000).any(-1)
step[1:, :] |= dv; step[:-1, :] |= dv; step[:, 1:] |= dh; step[:, :-1] |= dh
band = ndimage.binary_dilation(step, np.ones((7, 7), bool))
inner = np.zeros((s, s), bool); inner[cut:s - cut, cut:s - cut] = True
band &= inner
lt = lab(truth)
res = []
for k in range(1, count + 1):
    p = pics[k]
    mse = ((p - truth)[inner] ** 2).mean()
    cpsnr = 10 * np.log10(65535.0 ** 2 / mse) if mse > 0 else 200.0
    lp = lab(p)
    d = lp - lt
    fc = np.sqrt(d[..., 1] ** 2 + d[..., 2] ** 2)[band].mean() if band.any() else 0.0
    dl = d[..., 0]
    zr = np.abs(dl[:, :-1] - dl[:, 1:]); zc = np.abs(dl[:-1, :] - dl[1:, :])
    zm = np.concatenate([zr[band[:, :-1] & band[:, 1:]], zc[band[:-1, :] & band[1:, :]]])
    res.extend([cpsnr, fc, zm.mean() if zm.size else 0.0])
out(np.array(res))
)PY";

struct sMethod {
    const char* fName;
    int32_t fQuality;   // dcraw_emu's, or -1 - the moire level for ours
};

}   // namespace

// Every shared scene at 256 x 256, demosaiced by ours at moire levels 0 and 3 and by LibRaw's
// seven demosaics (dcraw_emu on the mosaic as a DNG), all measured against the scene's truth over
// the interior, 16 pixels in from the scene's edges; ours develops that interior grown by the
// level's GetExtraMargin, as a development does, and keeps the interior. The table is printed. The goals: the mean CPSNR of ours at both levels within 1 dB of the best of AHD, DCB,
// DHT and AAHD; on the scenes of sharp edges, the false colour and the zipper at most AHD's and
// at most DCB's; the moire stage costing the colour edges and the landscape at most 0.2 dB.
// Those met are asserted; the others are printed as missed.
TEST(DemosaicCorrelatQuality, AgainstTruthAndLibRaw)
{
    if (!NumpyAvailable() || RunCommand(std::string(kSystemPython) + " -c 'import scipy'", eErrorOutput::kDrop).fStatus)
        GTEST_SKIP() << "no numpy or scipy";
    if (!DcrawEmuAvailable())
        GTEST_SKIP() << "no dcraw_emu (libraw-bin)";
    CInstalledDebugManager<> debug;
    constexpr int32_t S = 256, m = S - 2 * kMargin;
    const sMethod methods[] = {{"ours 0", -1}, {"ours 3", -4}, {"bilinear", 0}, {"VNG", 1}, {"PPG", 2},
                               {"AHD", 3},     {"DCB", 4},     {"DHT", 11},     {"AAHD", 12}};
    constexpr int32_t kMethods = int32_t(std::size(methods)), kAhd = 5, kDcb = 6;
    std::vector<std::pair<const char*, tScene>> scenes = DemosaicScenes();
    for (auto& more : {MoreDemosaicScenes(S), FineDemosaicScenes(S)})
        scenes.insert(scenes.end(), more.begin(), more.end());
    const auto among = [](const char* name, std::initializer_list<const char*> names) {
        return std::any_of(names.begin(), names.end(), [&](const char* n) { return std::string(name) == n; });
    };
    std::vector<double> sums(kMethods, 0);
    std::vector<std::string> missed;
    std::printf("%-20s", "CPSNR/false/zipper");
    for (const sMethod& method : methods)
        std::printf(" %17s", method.fName);
    std::printf("\n");
    for (const auto& [name, scene] : scenes) {
        SCOPED_TRACE(name);
        const std::vector<uint16_t> mosaic = Mosaic(scene, S, S);
        std::vector<double> data = {double(m), double(kMethods), 0};
        for (int32_t r = kMargin; r < S - kMargin; ++r)
            for (int32_t c = kMargin; c < S - kMargin; ++c) {
                const sRgb t = scene(r, c);
                for (int32_t v : {t.fRed, t.fGreen, t.fBlue})
                    data.push_back(std::clamp(v, 1, 65535));
            }
        for (const sMethod& method : methods) {
            if (method.fQuality < 0) {
                // As a development develops it: the area grown by the level's margin, the inside kept.
                sCorrelatSetup s;
                s.fMoireLevel = -1 - method.fQuality;
                const int32_t grow = CDemosaicCorrelat::GetExtraMargin(s.fMoireLevel);
                ASSERT_LE(grow, kMargin);
                s.fBayerWidth = s.fBayerHeight = S;
                s.fWidth = s.fHeight = m + 2 * grow;
                s.fXOffset = s.fYOffset = kMargin - grow;
                s.fMosaic = mosaic;
                auto d = s.Make(0, 0);
                ASSERT_TRUE(d->Run()) << method.fName;
                for (int32_t r = grow; r < grow + m; ++r)
                    data.insert(data.end(), s.fRgb.begin() + (size_t(r) * s.fWidth + grow) * 3,
                                s.fRgb.begin() + (size_t(r) * s.fWidth + grow + m) * 3);
            } else {
                const std::vector<uint16_t> rgb = DcrawEmuDemosaic(mosaic, S, method.fQuality);
                ASSERT_EQ(rgb.size(), size_t(S) * S * 3) << method.fName;
                for (int32_t r = kMargin; r < S - kMargin; ++r)
                    data.insert(data.end(), rgb.begin() + (size_t(r) * S + kMargin) * 3,
                                rgb.begin() + (size_t(r) * S + S - kMargin) * 3);
            }
        }
        if (const char* folder = std::getenv("ZR_QUALITY_PICTURES"))   // to look at: truth, then each method
            for (int32_t k = 0; k <= kMethods; ++k) {
                std::ofstream file(std::string(folder) + "/" + name + "-" + (k ? methods[k - 1].fName : "truth") + ".ppm",
                                   std::ios::binary);
                file << "P6\n" << m << ' ' << m << "\n65535\n";
                for (size_t i = 0; i < size_t(m) * m * 3; ++i) {
                    const auto v = uint16_t(data[3 + size_t(k) * m * m * 3 + i]);
                    file.put(char(v >> 8)).put(char(v & 0xFF));
                }
            }
        std::vector<double> figures;
        ASSERT_TRUE(RunNumpy(kMetrics, data, figures));
        ASSERT_EQ(figures.size(), size_t(kMethods) * 3);
        std::printf("%-20s", name);
        for (int32_t k = 0; k < kMethods; ++k) {
            std::printf(" %6.2f/%5.2f/%4.2f", figures[k * 3], figures[k * 3 + 1], figures[k * 3 + 2]);
            sums[k] += figures[k * 3];
        }
        std::printf("\n");
        const std::string sceneName = name;
        const auto hold = [&](bool met, const std::string& what) {
            if (!met)
                missed.push_back(sceneName + ": " + what);
        };
        if (among(name, {"edges", "thin lines", "colour patches"}))
            for (int32_t ours : {0, 1})
                for (int32_t other : {kAhd, kDcb}) {
                    const std::string versus = std::string(methods[ours].fName) + " against " + methods[other].fName;
                    hold(figures[ours * 3 + 1] <= figures[other * 3 + 1], "false colour of " + versus);
                    hold(figures[ours * 3 + 2] <= figures[other * 3 + 2], "zipper of " + versus);
                }
        if (among(name, {"edges", "colour patches", "landscape"}))
            hold(figures[3] >= figures[0] - 0.2, "CPSNR at moire level 3 within 0.2 dB of level 0");
    }
    const double n = double(scenes.size());
    const double best = std::max({sums[kAhd], sums[kDcb], sums[7], sums[8]}) / n;
    std::printf("%-20s", "mean CPSNR");
    for (int32_t k = 0; k < kMethods; ++k)
        std::printf(" %17.2f", sums[k] / n);
    std::printf("\n");
    for (int32_t ours : {0, 1})
        if (sums[ours] / n < best - 1.0)
            missed.push_back(std::string("mean CPSNR of ") + methods[ours].fName + " within 1 dB of the best");
    // Goals missed when this test was written: printed, not asserted. Every other goal holds.
    static const char* const kMissedWhenWritten[] = {"colour patches: zipper of ours 0 against AHD",
                                                     "colour patches: zipper of ours 3 against AHD",
                                                     "mean CPSNR of ours 0 within 1 dB of the best"};
    for (const std::string& goal : missed) {
        std::printf("missed: %s\n", goal.c_str());
        EXPECT_TRUE(std::any_of(std::begin(kMissedWhenWritten), std::end(kMissedWhenWritten),
                                [&](const char* known) { return goal == known; }))
            << "a goal met before is missed: " << goal;
    }
}

// The shared scenes beyond the three above, small: every picture at moire levels 0 and 3 and at
// all four turns is written whole, lies near the scene's truth (CPSNR over the interior, printed),
// and the grey zone plate stays grey.
TEST(DemosaicCorrelatQuality, MoreScenesAtEveryTurn)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t S = 96, m = S - 2 * kMargin, kSentinel = 7;
    for (const auto& [name, scene] : MoreDemosaicScenes(S)) {
        SCOPED_TRACE(name);
        for (int32_t level : {0, 3}) {
            SCOPED_TRACE(level);
            for (int32_t rotation : {0, 90, 180, 270}) {
                SCOPED_TRACE(rotation);
                sCorrelatSetup s;
                s.fBayerWidth = s.fBayerHeight = S;
                s.fWidth = s.fHeight = m;
                s.fXOffset = s.fYOffset = kMargin;
                s.fMoireLevel = level;
                s.fRotation = rotation;
                s.fMosaic = Mosaic(scene, S, S);
                auto d = s.Make(0, kSentinel);
                ASSERT_TRUE(d->Run());
                double squares = 0, channels[3] = {0, 0, 0};
                int32_t count = 0, kept = 0;
                for (int32_t j = 0; j < m; ++j)
                    for (int32_t i = 0; i < m; ++i) {
                        // Mosaic row j and column i of the area, where the turn puts them.
                        const int32_t y = rotation == 0 ? j : rotation == 90 ? i : rotation == 180 ? m - 1 - j : m - 1 - i;
                        const int32_t x = rotation == 0 ? i : rotation == 90 ? m - 1 - j : rotation == 180 ? m - 1 - i : j;
                        const uint16_t* p = s.Pixel(y, x);
                        const sRgb t = scene(j + kMargin, i + kMargin);
                        const int32_t truth[3] = {t.fRed, t.fGreen, t.fBlue};
                        for (int32_t c = 0; c < 3; ++c)
                            kept += p[c] == kSentinel;
                        if (j < 8 || i < 8 || j >= m - 8 || i >= m - 8)
                            continue;
                        for (int32_t c = 0; c < 3; ++c) {
                            const double e = double(p[c]) - std::clamp(truth[c], 1, 65535);
                            squares += e * e;
                            channels[c] += p[c];
                        }
                        ++count;
                    }
                // At 270 degrees the green-site pass once read the greens above the area's first
                // rows from the other end of the RGB rows, here the sentinel.
                EXPECT_EQ(kept, 0) << "samples left unwritten";
                const double cpsnr = 10 * std::log10(65535.0 * 65535.0 * 3 * count / std::max(squares, 1.0));
                std::printf("%-16s moire %d, %3d degrees: CPSNR %.2f dB\n", name, level, rotation, cpsnr);
                EXPECT_GT(cpsnr, 20.0);
                if (std::string(name) == "grey zone plate") {
                    EXPECT_NEAR(channels[0] / channels[1], 1.0, 0.02);
                    EXPECT_NEAR(channels[2] / channels[1], 1.0, 0.02);
                }
            }
        }
    }
}

// Developed as a development develops it, the area grown by GetExtraMargin and its inside kept,
// the kept pixels near the edges come out as the inside does: at every turn and at moire levels 0
// and 3 each equals the pixel of the same mosaic site in the picture of the whole mosaic, whose own
// outer band lies beyond. At level 0 the margin is 0 and the demosaic develops its outer band
// again from the mosaic beyond the area; before, that band kept the first pass's one-sided means,
// which drew coloured rings over the grey zone plate. A grey scene stays grey up to the edge.
TEST(DemosaicCorrelatQuality, EdgesDevelopedAsTheInside)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t S = 112, margin = 24, m = S - 2 * margin;
    for (const auto& [name, scene] : MoreDemosaicScenes(S)) {
        SCOPED_TRACE(name);
        for (int32_t level : {0, 3}) {
            SCOPED_TRACE(level);
            sCorrelatSetup whole;
            whole.fBayerWidth = whole.fBayerHeight = whole.fWidth = whole.fHeight = S;
            whole.fXOffset = whole.fYOffset = 0;
            whole.fMoireLevel = level;
            whole.fMosaic = Mosaic(scene, S, S);
            ASSERT_TRUE(whole.Make(0, 0)->Run());
            const int32_t grow = CDemosaicCorrelat::GetExtraMargin(level), a = m + 2 * grow;
            for (int32_t rotation : {0, 90, 180, 270}) {
                SCOPED_TRACE(rotation);
                sCorrelatSetup s;
                s.fBayerWidth = s.fBayerHeight = S;
                s.fWidth = s.fHeight = a;
                s.fXOffset = s.fYOffset = margin - grow;
                s.fMoireLevel = level;
                s.fRotation = rotation;
                s.fMosaic = Mosaic(scene, S, S);
                ASSERT_TRUE(s.Make(0, 7)->Run());
                int32_t differ = 0;
                double chroma = 0, green = 0;
                for (int32_t j = 0; j < m; ++j)
                    for (int32_t i = 0; i < m; ++i) {
                        const int32_t v = j + grow, u = i + grow;   // in the developed area
                        const int32_t y = rotation == 0 ? v : rotation == 90 ? u : rotation == 180 ? a - 1 - v : a - 1 - u;
                        const int32_t x = rotation == 0 ? u : rotation == 90 ? a - 1 - v : rotation == 180 ? a - 1 - u : v;
                        const uint16_t* p = s.Pixel(y, x);
                        if (!std::equal(p, p + 3, whole.Pixel(j + margin, i + margin)) && differ++ < 5)
                            ADD_FAILURE() << "mosaic site row " << j << ", column " << i << " differs";
                        if (std::min({j, i, m - 1 - j, m - 1 - i}) < CDemosaicCorrelat::kEdgeBand) {
                            chroma += std::abs(p[0] - p[1]) + std::abs(p[2] - p[1]);
                            green += p[1];
                        }
                    }
                EXPECT_EQ(differ, 0);
                if (std::string(name) == "grey zone plate")   // 0.15 to 0.31 with the one-sided means
                    EXPECT_LT(chroma / green, level == 0 ? 0.1 : 0.05) << "colour in the outer band";
            }
        }
    }
}

// In highlight mode the desaturation pass runs as well: every scene at every turn is still written
// whole, and the grey zone plate stays grey (the pass only moves red and blue that lie on opposite
// sides of neutral toward each other).
TEST(DemosaicCorrelatQuality, ScenesInHighlightMode)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t S = 96, m = S - 2 * kMargin, kSentinel = 7;
    for (const auto& [name, scene] : MoreDemosaicScenes(S)) {
        SCOPED_TRACE(name);
        for (int32_t rotation : {0, 90, 180, 270}) {
            SCOPED_TRACE(rotation);
            sCorrelatSetup s;
            s.fBayerWidth = s.fBayerHeight = S;
            s.fWidth = s.fHeight = m;
            s.fXOffset = s.fYOffset = kMargin;
            s.fMoireLevel = 3;
            s.fRotation = rotation;
            s.fHighlightLevel = 1;
            s.fMosaic = Mosaic(scene, S, S);
            auto d = s.Make(0, kSentinel);
            ASSERT_TRUE(d->fRunDeSat);
            ASSERT_TRUE(d->Run());
            double channels[3] = {0, 0, 0};
            int32_t kept = 0;
            for (size_t k = 0; k < s.fRgb.size(); ++k) {
                kept += s.fRgb[k] == kSentinel;
                channels[k % 3] += s.fRgb[k];
            }
            EXPECT_EQ(kept, 0) << "samples left unwritten";
            if (std::string(name) == "grey zone plate") {
                EXPECT_NEAR(channels[0] / channels[1], 1.0, 0.02);
                EXPECT_NEAR(channels[2] / channels[1], 1.0, 0.02);
            }
        }
    }
}

// The stick statistics run four sticks at a time in the vector unit where the processor has
// AVX2, else two; their scalar form and the two-stick form must give the same samples: the
// scenes at moire levels 0 and 3, and the statistics themselves on sticks that are even, dark,
// negative, huge or not a number. Form 0 is the processor's own, 1 the scalar one, 2 two sticks
// at a time.
TEST(DemosaicCorrelatQuality, VectorSticksAsScalar)
{
    CInstalledDebugManager<> debug;
    const bool wide = CDemosaicCorrelat::sWideSticks;
    struct sRestore {
        bool fWide;
        ~sRestore()
        {
            CDemosaicCorrelat::sScalarSticks = false;
            CDemosaicCorrelat::sWideSticks = fWide;
        }
    } restore{wide};
    const auto useForm = [wide](int32_t form) {
        CDemosaicCorrelat::sScalarSticks = form == 1;
        CDemosaicCorrelat::sWideSticks = form == 0 && wide;
    };
    constexpr int32_t S = 64, m = S - 2 * kMargin;
    for (const auto& [name, scene] : MoreDemosaicScenes(S)) {
        SCOPED_TRACE(name);
        for (int32_t level : {0, 3}) {
            SCOPED_TRACE(level);
            std::vector<uint16_t> pictures[3];
            for (int32_t form = 0; form < 3; ++form) {
                useForm(form);
                sCorrelatSetup s;
                s.fBayerWidth = s.fBayerHeight = S;
                s.fWidth = s.fHeight = m;
                s.fXOffset = s.fYOffset = kMargin;
                s.fMoireLevel = level;
                s.fMosaic = Mosaic(scene, S, S);
                auto d = s.Make(0, 7);
                ASSERT_TRUE(d->Run());
                pictures[form] = s.fRgb;
            }
            EXPECT_TRUE(pictures[0] == pictures[1]);
            EXPECT_TRUE(pictures[2] == pictures[1]);
        }
    }

    sCorrelatSetup s;
    s.fBayerWidth = s.fBayerHeight = s.fWidth = s.fHeight = 16;
    s.fMosaic.assign(256, 1000);
    auto d = s.Make(0, 0);
    uint64_t state = 0x2545F4914F6CDD1Dull;
    const auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    const int32_t sticks[7] = {0, 14, 28, 2, 8, 16, 32}, lengths[7] = {0, 5, 5, 5, 5, 4, 4};
    for (int32_t trial = 0; trial < 400; ++trial) {
        const int32_t member = 1 + trial % 6;
        double values[32 * 5];
        for (double& v : values) {
            const uint64_t r = next();
            const int32_t kind = int32_t(r % 16);
            v = kind == 0 ? std::nan("") : kind == 1 ? -double(r >> 40 & 0xFFF) : kind < 4 ? 0.25 * double(r >> 60) :
                1000 + double(r >> 48) * (kind < 8 ? 0.0001 : 1.0);
        }
        for (int32_t i = 0; i < sticks[member]; i += 3)   // a few even sticks
            std::fill(values + i * lengths[member], values + (i + 1) * lengths[member], 700.0);
        // and a few huge ones a little uneven, whose variance comes out below 0 by rounding
        for (int32_t i = 1; i < sticks[member]; i += 4)
            for (int32_t k = 0; k < lengths[member]; ++k)
                values[i * lengths[member] + k] = 1e12 + 0.75 * double(next() >> 62);
        double deviation[3][32], variation[3][32];
        int32_t highest[3], second[3], lowest[3];
        double dissimilarity[3][2];
        // Level matching of every member on the same sticks: factors, levelled samples, counts.
        const int32_t matchMember = 1 + trial % 8;
        double levelled[3][16 * 5], factors[3][64];
        int32_t counts[3];
        bool matched[3];
        for (int32_t form = 0; form < 3; ++form) {
            useForm(form);
            lowest[form] =
                d->ComputeStickVariation(member, values, deviation[form], variation[form], highest[form], second[form]);
            const int32_t L = lengths[member];
            d->StickDissimilarityPair(values, values + L, values + 2 * L, L, dissimilarity[form][0],
                                      dissimilarity[form][1]);
            std::copy(values, values + 16 * 5, levelled[form]);
            std::fill(factors[form], factors[form] + 64, -5.0);
            counts[form] = 3;
            matched[form] = d->MatchStickLevels(matchMember, levelled[form], factors[form], counts[form]);
        }
        SCOPED_TRACE(trial);
        // The same value, a zero of the same sign, or both not a number.
        const auto same = [](double a, double b) {
            return std::isnan(a) ? std::isnan(b) : a == b && std::signbit(a) == std::signbit(b);
        };
        for (int32_t form : {0, 2}) {
            SCOPED_TRACE(form);
            EXPECT_EQ(matched[form], matched[1]);
            EXPECT_EQ(counts[form], counts[1]);
            EXPECT_EQ(std::memcmp(factors[form], factors[1], sizeof factors[1]), 0);
            EXPECT_EQ(std::memcmp(levelled[form], levelled[1], sizeof levelled[1]), 0);
            EXPECT_EQ(lowest[form], lowest[1]);
            EXPECT_EQ(highest[form], highest[1]);
            EXPECT_EQ(second[form], second[1]);
            for (int32_t i = 0; i < sticks[member]; ++i) {
                EXPECT_PRED2(same, deviation[form][i], deviation[1][i]) << "stick " << i;
                EXPECT_PRED2(same, variation[form][i], variation[1][i]) << "stick " << i;
            }
            EXPECT_PRED2(same, dissimilarity[form][0], dissimilarity[1][0]);
            EXPECT_PRED2(same, dissimilarity[form][1], dissimilarity[1][1]);
        }
    }
}

// The pictures themselves, pinned: each shared scene at 64 x 64, moire levels 0 and 3, straight
// and turned by 90 degrees, hashed (FNV-1a over the samples). The passes' speed-ups must keep
// every sample; a change of a hash here is a change of the picture.
TEST(DemosaicCorrelatQuality, PicturesPinned)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t S = 64, m = S - 2 * kMargin;
    struct sPinned {
        const char* fScene;
        int32_t fLevel, fRotation;
        uint64_t fHash;
    };
    const sPinned pinned[] = {
        {"grey zone plate", 0, 0, 0x7e053cc2a442f3b3ull},
        {"grey zone plate", 0, 90, 0xcff348099c01eb8bull},
        {"grey zone plate", 3, 0, 0x0e7ef2614d1aefb3ull},
        {"grey zone plate", 3, 90, 0x23a75a9aa1c0b42bull},
        {"thin lines", 0, 0, 0x52deb707fdb821f0ull},
        {"thin lines", 0, 90, 0x56b8aea6aa6fb546ull},
        {"thin lines", 3, 0, 0x8bee334aa8f2b79dull},
        {"thin lines", 3, 90, 0xa4c82aeef72f16b1ull},
        {"colour patches", 0, 0, 0x5924dd9c34cacc2bull},
        {"colour patches", 0, 90, 0xdccf4abde8ebff1dull},
        {"colour patches", 3, 0, 0x774b42c09f1d83ddull},
        {"colour patches", 3, 90, 0xe5e5678f50b226b6ull},
        {"landscape", 0, 0, 0x45fe246d7a40e88bull},
        {"landscape", 0, 90, 0x005645d8ec809a19ull},
        {"landscape", 3, 0, 0xca00f43e57363c45ull},
        {"landscape", 3, 90, 0x141bcda57ce05d63ull},
        {"coloured zone plate", 0, 0, 0x2901650f58b23f86ull},
        {"coloured zone plate", 0, 90, 0xbc21b4815e729cb8ull},
        {"coloured zone plate", 3, 0, 0xdcb121e3af659936ull},
        {"coloured zone plate", 3, 90, 0xdb439c322e209ba5ull},
        {"near-Nyquist stripes", 0, 0, 0x5648162f1e509712ull},
        {"near-Nyquist stripes", 0, 90, 0x5dcacadc07494458ull},
        {"near-Nyquist stripes", 3, 0, 0x0590570421745a08ull},
        {"near-Nyquist stripes", 3, 90, 0xe2cca066147ac158ull},
    };
    int32_t checked = 0;
    std::vector<std::pair<const char*, tScene>> scenes = MoreDemosaicScenes(S);
    for (auto& scene : FineDemosaicScenes(S))
        scenes.push_back(scene);
    for (const auto& [name, scene] : scenes)
        for (int32_t level : {0, 3})
            for (int32_t rotation : {0, 90}) {
                sCorrelatSetup s;
                s.fBayerWidth = s.fBayerHeight = S;
                s.fWidth = s.fHeight = m;
                s.fXOffset = s.fYOffset = kMargin;
                s.fMoireLevel = level;
                s.fRotation = rotation;
                s.fMosaic = Mosaic(scene, S, S);
                auto d = s.Make(0, 7);
                ASSERT_TRUE(d->Run());
                uint64_t hash = 0xcbf29ce484222325ull;
                for (const uint16_t v : s.fRgb)
                    hash = (hash ^ v) * 0x100000001b3ull;
                for (const sPinned& p : pinned)
                    if (std::string(p.fScene) == name && p.fLevel == level && p.fRotation == rotation) {
                        EXPECT_EQ(p.fHash, hash) << name << ", level " << level << ", rotation " << rotation;
                        ++checked;
                    }
            }
    EXPECT_EQ(checked, int32_t(std::size(pinned)));
}
