// Stitch detection end to end: seams planted by a numpy script into crops that straddle each
// stitched sensor's seam column, removed to below 1 DN, and seam-free scenes left untouched.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "SplitTestSupport.h"
#include "USensorArea.h"
#include "UStitchCorrection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A scene of known truth around buffer column rs, with a step planted left of it. Levels stay
// below the value limits of the model each scene is meant for (black level 100).
const char* const kStitchPlantScript = R"PY(
import numpy as np, sys
kind, ccd, W, H, rs, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
rng = np.random.default_rng(ccd)
y, x = np.mgrid[0:H, 0:W].astype(float)
chan = (2 * (y % 2) + (x % 2)).astype(int)
left = x < rs
sigma = 20.0 if kind in ('offsets', 'level', 'drift', 'dark') else 40.0
if kind in ('offsets', 'flat', 'blooming'):
    scene = 200 + 0.02 * y + 0 * x
elif kind == 'level':
    scene = 300 + 150 * np.sin(2 * np.pi * y / 1500.0) + 0 * x
elif kind == 'drift':
    scene = 420 + 0 * y
elif kind == 'dark':
    scene = 140 + 0 * y
if kind in ('level', 'drift'):
    scene = scene + 300 * (y % 97 < 2)
elif kind == 'busy':
    scene = 250 + 180 * ((y // 37) % 2) + 150 * (((x + y // 3) // 23) % 2)
    scene[(np.abs(y - 300) < 3)] = 900
    scene[(np.abs(x - rs + 5) < 2)] += 300
truth = scene + rng.normal(0, sigma, (H, W))
if kind == 'busy':
    for cx, cy in ((rs - 3, 140), (rs + 5, 520), (rs - 9, 800)):
        truth[(x - cx) ** 2 + (y - cy) ** 2 < 81] = 65535
if kind == 'blooming':
    truth[0, :] = np.where(rng.random(W) < 0.6, 65535, 10000)
obs = truth.copy()
offsets = [12, 8, 9, 14] if ccd in (11, 13) else [10, -6, -7, 11]
if kind in ('offsets', 'dark'):
    obs[left] += np.array(offsets)[chan[left]]
elif kind == 'level':
    obs[left] += -4 + 0.03 * scene[left]
elif kind == 'drift':
    obs[left] += -10 + 40 * y[left] / H
np.clip(np.rint(truth), 0, 65535).astype('<u2').tofile(path + '.truth')
np.clip(np.rint(obs), 0, 65535).astype('<u2').tofile(path + '.obs')
)PY";

// Per channel (buffer parity), the trimmed means of the 8 same-colour samples on each side of
// the seam (the extremes left out) of the image minus the truth, their difference averaged over
// the rows from `first` on; for the corrected image, the observed one, and the largest change of
// a sample.
const char* const kStitchMetricScript = R"PY(
import numpy as np, sys
W, H, rs, first, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
t = np.fromfile(path + '.truth', '<u2').reshape(H, W).astype(float)
c = np.fromfile(path + '.out', '<u2').reshape(H, W).astype(float) - t
o = np.fromfile(path + '.obs', '<u2').reshape(H, W).astype(float) - t
def tm(v):
    return np.sort(v, axis=-1)[..., 1:-1].mean(axis=-1)
def steps(e):
    res = [0.0] * 4
    for q in (0, 1):
        for p in (0, 1):
            col = rs - 16 + ((p - rs) % 2)
            a = tm(e[first + q:H:2, col:rs:2]); b = tm(e[first + q:H:2, col + 16:rs + 16:2])
            res[2 * q + ((col) % 2)] = float(np.mean(a - b))
    return res
print(' '.join(repr(v) for v in steps(c) + steps(o)), float(np.abs(c - o).max()))
)PY";

struct sSensor {
    int32_t ccd;
    int32_t rs;   // the seam column in the crop
};

struct sScene {
    const char* kind;
    int32_t model;   // the model expected; 0 for a scene without a seam
};

std::vector<uint16_t> ReadSamples(const std::string& path, size_t count)
{
    std::vector<uint16_t> samples(count);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(count * 2));
    if (!in.good())
        samples.clear();
    return samples;
}

TEST(StitchDetection, PlantedSeamsAreRemovedAndSeamFreeScenesKept)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    CInstalledDebugManager<> debug;
    const std::string path = std::filesystem::temp_directory_path() / ("zr-stitch-" + std::to_string(getpid()));
    const int32_t width = 96;
    const sSensor sensors[] = {{8, 48}, {9, 47}, {11, 48}, {13, 47}};
    const sScene scenes[] = {{"offsets", 1}, {"level", 2}, {"drift", 3},   {"dark", 1},
                             {"flat", 0},    {"busy", 0},  {"blooming", 0}};
    for (const sSensor& sensor : sensors)
        for (const sScene& scene : scenes) {
            SCOPED_TRACE(std::string(scene.kind) + " on type " + std::to_string(sensor.ccd));
            // The channel offsets are estimated per channel from one sample per row pair: enough
            // rows that the estimate rounds to the planted offset.
            const int32_t height = scene.model == 1 ? 12000 : 1600;
            const int32_t left = CSensorArea::GetFirstStitchColumn(sensor.ccd) - sensor.rs;
            const std::string geometry =
                std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(sensor.rs) + " ";
            ASSERT_EQ(
                RunPythonScript(kStitchPlantScript,
                                std::string(scene.kind) + " " + std::to_string(sensor.ccd) + " " + geometry + path,
                                eErrorOutput::kShow)
                    .fStatus,
                0);
            sSplitCrop crop(width, height, left, 0, sensor.ccd);
            crop.fCrop.fInputBlackLevel = 100;
            crop.fCrop.fBlackSD = 30;
            crop.fSamples = ReadSamples(path + ".obs", size_t(width) * height);
            ASSERT_EQ(crop.fSamples.size(), size_t(width) * height);
            crop.fCrop.fBuffer = crop.fSamples.data();
            const std::vector<uint16_t> observed = crop.fSamples;
            CStitchCorrection stitch(crop.Crop(left, 0), "", false);
            const bool detected = stitch.Detect();
            EXPECT_EQ(detected, stitch.fSelectedModel != 0);
            EXPECT_EQ(stitch.Correct(), stitch.fSelectedModel != 0);
            {
                std::ofstream out(path + ".out", std::ios::binary);
                out.write(reinterpret_cast<const char*>(crop.fSamples.data()),
                          std::streamsize(crop.fSamples.size() * 2));
            }
            const sCommandResult metric =
                RunPythonScript(kStitchMetricScript, geometry + std::to_string(stitch.fYactiveBayerStart) + " " + path,
                                eErrorOutput::kShow);
            ASSERT_EQ(metric.fStatus, 0);
            std::istringstream values(metric.fOutput);
            double after[4], before[4], moved = 0;
            for (double& v : after)
                values >> v;
            for (double& v : before)
                values >> v;
            values >> moved;
            std::printf(
                "type %2d %-8s model %d (offsets %.1f %.1f %.1f %.1f): step before %.2f %.2f %.2f %.2f after %.2f %.2f %.2f %.2f, largest move %.0f\n",
                sensor.ccd, scene.kind, stitch.fSelectedModel, stitch.fLeftOffset[0] - stitch.fRightOffset[0],
                stitch.fLeftOffset[1] - stitch.fRightOffset[1], stitch.fLeftOffset[2] - stitch.fRightOffset[2],
                stitch.fLeftOffset[3] - stitch.fRightOffset[3], before[0], before[1], before[2], before[3], after[0],
                after[1], after[2], after[3], moved);
            if (scene.model != 0) {
                EXPECT_EQ(stitch.fSelectedModel, scene.model);
                for (const double step : after)
                    EXPECT_LT(std::fabs(step), 1.0);
            } else {
                EXPECT_EQ(stitch.fSelectedModel, 0);
                EXPECT_TRUE(crop.fSamples == observed);
            }
        }
    for (const char* suffix : {".truth", ".obs", ".out"})
        std::filesystem::remove(path + suffix);
}

// A whole buffer from the sensor's corner whose top row blooms: the blooming limits apply, and a
// scene without a seam stays as it is.
TEST(StitchDetection, BloomingTopRowOfAWholeBuffer)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    CInstalledDebugManager<> debug;
    const std::string path = std::filesystem::temp_directory_path() / ("zr-stitch-bloom-" + std::to_string(getpid()));
    const int32_t seam = CSensorArea::GetFirstStitchColumn(8), width = seam + 48, height = 1200;
    ASSERT_EQ(RunPythonScript(kStitchPlantScript,
                              "blooming 8 " + std::to_string(width) + " " + std::to_string(height) + " " +
                                  std::to_string(seam) + " " + path,
                              eErrorOutput::kShow)
                  .fStatus,
              0);
    std::vector<uint16_t> samples = ReadSamples(path + ".obs", size_t(width) * height);
    ASSERT_EQ(samples.size(), size_t(width) * height);
    const std::vector<uint16_t> observed = samples;
    const double deviation = 30;
    CStitchCorrection stitch(samples.data(), width, height, 0, &deviation, 20, 1.0, 1, 100, 8, false);
    EXPECT_TRUE(stitch.fToplineBlooming);
    EXPECT_EQ(stitch.fCorrectionLimit[2], 256);
    EXPECT_EQ(stitch.fSdRatioMax, 2.0);
    EXPECT_FALSE(stitch.Detect());
    EXPECT_EQ(stitch.fSelectedModel, 0);
    EXPECT_FALSE(stitch.Correct());
    EXPECT_TRUE(samples == observed);
    for (const char* suffix : {".truth", ".obs"})
        std::filesystem::remove(path + suffix);
}

}   // namespace
