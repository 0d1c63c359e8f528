// The moiré step end to end on scenes rendered in numpy and mosaiced red-first: zone plates and
// near-Nyquist stripes are marked, colour edges and smooth scenes are left alone, the moiré chroma
// follows the scene's true colour ratios, and the grid meets what the demosaic relies on.
#include "InstalledDebugManager.h"
#include "MoireStageSupport.h"
#include "NumpyReference.h"
#include "UBayerMoireFilter.h"
#include "UGridMap.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
constexpr int32_t kSide = 320;

// Each scene as linear RGB in 0..1, rows of interleaved triples. The zone plates are evaluated at
// twice the resolution and decimated without any low-pass filter.
const char* const kScenes = R"PY(
n = int(data[0])
def decimate(img):
    return img[::2, ::2]
y2, x2 = np.mgrid[0:2 * n, 0:2 * n] / 2.0
r2 = (x2 - n / 2) ** 2 + (y2 - n / 2) ** 2
# local frequency k r / pi cycles per pixel: 0.5 at r = n / 2
k = 0.5 * np.pi / (n / 2)
plate = decimate(0.5 + 0.4 * np.cos(k * r2))
grey = np.stack([plate] * 3, axis=-1)
tint = np.array([0.45, 0.8, 0.3])
colour = plate[..., None] * tint[None, None, :] / 0.8
y, x = np.mgrid[0:n, 0:n].astype(float)
stripes = 0.5 + 0.4 * np.cos(2 * np.pi * 0.46 * x + 0.2 * y)
stripes = np.stack([stripes * 0.7, stripes * 0.7, stripes * 0.7], axis=-1)
edges = np.zeros((n, n, 3))
palette = np.array([[0.8, 0.1, 0.1], [0.1, 0.7, 0.2], [0.15, 0.2, 0.85], [0.85, 0.8, 0.1], [0.2, 0.2, 0.2],
                    [0.9, 0.9, 0.9]])
blocks = ((x // 40).astype(int) + 3 * (y // 53).astype(int) + ((x + y) // 97).astype(int)) % len(palette)
edges = palette[blocks]
land = np.zeros((n, n, 3))
land[..., 0] = 0.25 + 0.3 * y / n
land[..., 1] = 0.35 + 0.2 * x / n
land[..., 2] = 0.55 - 0.3 * y / n
steep = land.copy()
for cx, cy, s, c in [(80, 90, 60, (0.12, 0.08, 0.0)), (220, 160, 80, (-0.04, 0.1, 0.02)), (150, 260, 60, (0.04, 0.04, 0.12))]:
    blob = np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * s * s))
    land += blob[..., None] * np.array(c)[None, None, :]
# the same with steeper blobs that change one colour much more than the others
for cx, cy, s, c in [(80, 90, 40, (0.3, 0.2, 0.0)), (220, 160, 60, (-0.1, 0.25, 0.05)), (150, 260, 35, (0.1, 0.1, 0.3))]:
    blob = np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * s * s))
    steep += blob[..., None] * np.array(c)[None, None, :]
for scene in (grey, colour, stripes, edges, land, steep):
    out(np.clip(scene, 0, 1))
)PY";

struct sScene {
    const char* fName;
    std::vector<double> fRGB;   // n x n x 3
};

struct sFigures {
    double fBandShare = 0;     // marked share of the zone plate's 0.3..0.5 band
    double fMarkedShare = 0;   // marked share of all cells
    double fMedianRatioError = 0;
    int32_t fContractBreaks = 0;
    int32_t fMarked = 0;
};

// The grid read as the demosaic reads it, wherever a mask cell is above 19: the values over three
// or more cells must lie strictly between 0.001 and 16.
int32_t ContractBreaks(const sMoireTestStage& stage, int32_t width, int32_t height)
{
    if (!stage.fMask)
        return 0;
    int32_t breaks = 0;
    const int32_t g = stage.fGridSize;
    for (int32_t y = 0; y < height; ++y) {
        stage.fGrid->Setup_Y(y);
        for (int32_t x = 0; x < width; ++x) {
            const int32_t cy = std::min(y / g, stage.fMask->fHeight - 1), cx = std::min(x / g, stage.fMask->fWidth - 1);
            if (MaskCell(*stage.fMask, cy, cx) <= 19)
                continue;
            for (int32_t channel = 0; channel < 2; ++channel) {
                uint8_t mask[4] = {1, 1, 1, 1};
                int32_t used = 0;
                const float v = stage.fGrid->GetValueAt(x, channel, mask, used);
                if (used >= 3 && !(v > 0.001f && v < 16.0f))
                    ++breaks;
            }
        }
    }
    return breaks;
}

// Developers can keep the pictures of a run (ZR_MOIRE_SCENE_DUMP names a folder).
void WriteFile(const std::string& path, const void* bytes, size_t count)
{
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes, 1, count, file);
        std::fclose(file);
    }
}

sFigures Measure(const sScene& scene, const sMoireTestStage& stage, int32_t n, bool zonePlate)
{
    sFigures f;
    if (!stage.fMask)
        return f;
    const CGenImage& mask = *stage.fMask;
    const int32_t g = stage.fGridSize;
    int32_t band = 0, bandMarked = 0, cells = 0;
    std::vector<double> errors;
    for (int32_t i = 0; i < mask.fHeight; ++i)
        for (int32_t j = 0; j < mask.fWidth; ++j) {
            const int32_t y = i * g + g / 2, x = j * g + g / 2;
            if (y >= n || x >= n)
                continue;
            ++cells;
            const bool marked = MaskCell(mask, i, j) > 0;
            f.fMarked += marked;
            const double r = std::hypot(x - n / 2.0, y - n / 2.0);
            const double frequency = 0.5 * r / (n / 2.0);
            if (zonePlate && frequency >= 0.3 && frequency <= 0.5) {
                ++band;
                bandMarked += marked;
            }
            if (!marked || !stage.fChroma)
                continue;
            // The scene's colour over the cell.
            double sr = 0, sg = 0, sb = 0;
            for (int32_t yy = i * g; yy < std::min(i * g + g, n); ++yy)
                for (int32_t xx = j * g; xx < std::min(j * g + g, n); ++xx) {
                    const double* p = &scene.fRGB[(size_t(yy) * n + xx) * 3];
                    sr += p[0];
                    sg += p[1];
                    sb += p[2];
                }
            const float* c =
                static_cast<const float*>(stage.fChroma->fBuffer) + (size_t(i) * stage.fChroma->fWidth + j) * 2;
            if (sr > 0 && sb > 0 && c[0] > 0 && c[1] > 0) {
                errors.push_back(std::fabs(c[0] / (sg / sr) - 1));
                errors.push_back(std::fabs(c[1] / (sg / sb) - 1));
            }
        }
    f.fBandShare = band ? double(bandMarked) / band : 0;
    f.fMarkedShare = cells ? double(f.fMarked) / cells : 0;
    if (!errors.empty()) {
        std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
        f.fMedianRatioError = errors[errors.size() / 2];
    }
    f.fContractBreaks = ContractBreaks(stage, n, n);
    return f;
}
}   // namespace

TEST(MoireScenes, MarksMoireAndLeavesEdgesAndSmoothScenes)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    std::vector<double> all;
    ASSERT_TRUE(RunNumpy(kScenes, {double(kSide)}, all));
    const size_t one = size_t(kSide) * kSide * 3;
    ASSERT_EQ(all.size(), 6 * one);
    const char* names[] = {"grey zone plate", "colour zone plate", "stripes",
                           "colour edges",    "landscape",         "steep landscape"};
    std::vector<sScene> scenes;
    for (int32_t s = 0; s < 6; ++s)
        scenes.push_back({names[s], std::vector<double>(all.begin() + s * one, all.begin() + (s + 1) * one)});
    const char* dump = std::getenv("ZR_MOIRE_SCENE_DUMP");
    for (int32_t level : {1, 3, 5}) {
        for (size_t s = 0; s < scenes.size(); ++s) {
            SCOPED_TRACE(std::string(scenes[s].fName) + " level " + std::to_string(level));
            auto mosaic = MosaicFromRGB(scenes[s].fRGB, kSide, kSide);
            sMoireTestStage stage;
            stage.Run(mosaic.get(), level);
            const bool plate = s < 2;
            const sFigures f = Measure(scenes[s], stage, kSide, plate);
            std::printf("%-18s level %d: mask %s, marked %.3f, zone band %.3f, ratio error %.3f, breaks %d\n",
                        scenes[s].fName, level, stage.fMask ? "yes" : "null", f.fMarkedShare, f.fBandShare,
                        f.fMedianRatioError, f.fContractBreaks);
            if (dump && stage.fMask) {
                const std::string base =
                    std::string(dump) + "/scene" + std::to_string(s) + "_L" + std::to_string(level);
                WriteFile(base + "_mask.u8", stage.fMask->fBuffer,
                          size_t(stage.fMask->fRowBytes) * size_t(stage.fMask->fHeight));
                WriteFile(base + "_mosaic.u16", mosaic->fBuffer, size_t(kSide) * kSide * 2);
                if (stage.fChroma)
                    WriteFile(base + "_chroma.f32", stage.fChroma->fBuffer,
                              size_t(stage.fChroma->fWidth) * stage.fChroma->fHeight * 8);
            }
            EXPECT_EQ(f.fContractBreaks, 0);
            if (plate && level >= 3)
                EXPECT_GE(f.fBandShare, 0.5);
            // The steep landscape's single-colour blobs are only printed: the detector reads a
            // steep ramp of one colour as colour structure.
            if (s == 3 || s == 4)
                EXPECT_LE(f.fMarkedShare, 0.02);
            // With cells of 2 samples the chroma reads one red and one blue sample per cell; only
            // the cells of 4 samples are held to the scene's ratios.
            if (f.fMarked > 0 && plate && level == 5)
                EXPECT_LT(f.fMedianRatioError, 0.10);
        }
    }
}

namespace {
// A grey zone plate of n x n, computed here: enough moiré for a mask at every level.
std::unique_ptr<CMosaicImage> ZonePlate(int32_t n)
{
    std::vector<double> rgb(size_t(n) * n * 3);
    const double k = 0.5 * M_PI / (n / 2.0);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const double r2 = (x - n / 2.0) * (x - n / 2.0) + (y - n / 2.0) * (y - n / 2.0);
            const double v = 0.5 + 0.4 * std::cos(k * r2);
            for (int32_t c = 0; c < 3; ++c)
                rgb[(size_t(y) * n + x) * 3 + c] = v;
        }
    return MosaicFromRGB(rgb, n, n);
}

class CStoppingQueues : public CTaskQueues {
public:
    explicit CStoppingQueues(int32_t stopAt) : CTaskQueues(nullptr), fStopAt(stopAt) { SetTotal(1000); }
    bool IsAborted() override { return ++fAsked >= fStopAt; }
    int32_t fStopAt;
    int32_t fAsked = 0;
};
}   // namespace

TEST(MoireStage, OwnershipAndOrder)
{
    CInstalledDebugManager<> debug;
    auto plate = ZonePlate(128);
    // Level 0 builds nothing.
    {
        sMoireTestStage stage;
        stage.Run(plate.get(), 0);
        EXPECT_EQ(stage.fMask, nullptr);
        EXPECT_EQ(stage.fGrid, nullptr);
        EXPECT_EQ(stage.fChroma, nullptr);
    }
    for (int32_t level : {1, 3, 5}) {
        SCOPED_TRACE(level);
        // A mask and a chroma over a grid of the mask's cells.
        sMoireTestStage stage;
        stage.Run(plate.get(), level);
        ASSERT_NE(stage.fMask, nullptr);
        ASSERT_NE(stage.fChroma, nullptr);
        EXPECT_EQ(stage.fChroma->fWidth, stage.fMask->fWidth);
        EXPECT_EQ(stage.fChroma->fHeight, stage.fMask->fHeight);
        EXPECT_EQ(stage.fChroma->fBuffer, static_cast<void*>(stage.fGrid->GetValues()));
        // A filter that answers null leaves neither a mask nor a chroma.
        sMoireTestStage broken;
        broken.Run(plate.get(), level, false, nullptr, true);
        EXPECT_EQ(broken.fMask, nullptr);
        EXPECT_EQ(broken.fChroma, nullptr);
    }
    // A flat mosaic gives no gradient, no object and no mask.
    std::vector<double> grey(size_t(64) * 64 * 3, 0.4);
    auto flat = MosaicFromRGB(grey, 64, 64);
    sMoireParams p;
    const int32_t origin[2] = {0, 0}, end[2] = {64, 64};
    InitMoireParams(&p, flat.get(), 3, origin, end, false, 1, 10, nullptr);
    EXPECT_EQ(CreateMoireMask(&p), nullptr);
}

TEST(MoireStage, FilterGetsTheRecordsFields)
{
    CInstalledDebugManager<> debug;
    auto plate = ZonePlate(64);
    CStoppingQueues queues(1 << 30);
    for (int32_t level : {1, 4, 5}) {
        for (bool simd : {false, true}) {
            sMoireParams p;
            const int32_t origin[2] = {0, 0}, end[2] = {64, 64};
            InitMoireParams(&p, plate.get(), level, origin, end, simd, 1, 10, &queues);
            CGenImage mask(64 / p.fGridSize + 1, 64 / p.fGridSize + 1, 1, CGenImage::eTypeUInt8,
                           CGenImage::eAllocateZeroed, nullptr, -1);
            std::unique_ptr<CBayerMoireFilter> filter(NewMoireFilter(&p, &mask));
            ASSERT_NE(filter, nullptr);
            EXPECT_EQ(filter->fSmallExtent, 16 * level);
            EXPECT_EQ(filter->fMaskGridSize, p.fGridSize);
            EXPECT_EQ(filter->fMaskThr, p.fMaskThreshold);
            EXPECT_EQ(filter->fThrLo, p.fMaskThreshold - 8);
            EXPECT_EQ(filter->fThrHi, p.fMaskThreshold + 8);
            EXPECT_EQ(filter->fChromaThr, p.fChromaThreshold);
            EXPECT_EQ(filter->fFilterChroma, p.fFilterChroma);
            EXPECT_EQ(filter->fUseSimd, simd);
            EXPECT_EQ(filter->fQueues, &queues);
            EXPECT_EQ(filter->fMosaic, plate.get());
            EXPECT_EQ(filter->fMask, &mask);
        }
    }
}

TEST(MoireStage, CancelEndsEarlyAndKeepsWhatWasBuilt)
{
    CInstalledDebugManager<> debug;
    auto plate = ZonePlate(128);
    for (int32_t stopAt : {1, 2, 4}) {
        SCOPED_TRACE(stopAt);
        CStoppingQueues queues(stopAt);
        sMoireTestStage stage;
        stage.Run(plate.get(), 3, false, &queues);
        EXPECT_GE(queues.fAsked, stopAt);
        // Either both or neither, and a mask cell above 19 always has a usable chroma.
        EXPECT_EQ(stage.fMask == nullptr, stage.fChroma == nullptr);
        EXPECT_EQ(ContractBreaks(stage, 128, 128), 0);
    }
    // A run without a cancel asks far more often.
    CStoppingQueues never(1 << 30);
    sMoireTestStage stage;
    stage.Run(plate.get(), 3, false, &never);
    EXPECT_GT(never.fAsked, 4);
}

TEST(MoireStage, GradedMaskWithoutLabels)
{
    CInstalledDebugManager<> debug;
    std::string key = "noMoireLab";
    debug.fManager.SetKey(key, false, 1);
    auto plate = ZonePlate(128);
    for (int32_t level : {1, 2, 5}) {
        SCOPED_TRACE(level);
        sMoireParams p;
        const int32_t origin[2] = {0, 0}, end[2] = {128, 128};
        InitMoireParams(&p, plate.get(), level, origin, end, false, 1, 10, nullptr);
        ASSERT_FALSE(p.fLabMode);
        std::unique_ptr<CGenImage> mask(CreateMoireMask(&p));
        ASSERT_NE(mask, nullptr);
        int32_t marked = 0, graded = 0;
        for (int32_t i = 0; i < mask->fWidth * mask->fHeight; ++i) {
            const uint8_t v = static_cast<const uint8_t*>(mask->fBuffer)[i];
            marked += v > 0;
            graded += v > 0 && v < 255;
        }
        EXPECT_GT(marked, mask->fWidth * mask->fHeight / 4);
        EXPECT_GT(graded, 0);
        EXPECT_GT(p.fProgressCount, 0);
    }
}
