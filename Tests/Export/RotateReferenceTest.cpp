// The rotation against an independent numpy transcription of its steps (bit for bit) and against
// OpenCV's Lanczos-4 affine warp (by PSNR).
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "TemporarySupportFolder.h"
#include "URotateImage.h"
#include "URotateRect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

void SetSteps(int32_t steps)
{
    std::string key = "debugRotation";
    if (steps >= 6)
        gDebugManager->RemoveKey(key, false);
    else
        gDebugManager->SetKey(key, false, steps);
}

struct sCase {
    int32_t fBits, fWidth, fHeight;
    double fDegrees;
    int32_t fSteps;
};

template <class T>
std::vector<uint8_t> RotateCase(const sCase& c, const std::vector<uint8_t>& bytes, int32_t& w, int32_t& h)
{
    SetSteps(c.fSteps);
    std::unique_ptr<T[]> out =
        RotateRGBImage(reinterpret_cast<const T*>(bytes.data()), c.fWidth, c.fHeight, c.fDegrees, w, h);
    SetSteps(6);
    if (!out)
        return {};
    const auto* begin = reinterpret_cast<const uint8_t*>(out.get());
    return std::vector<uint8_t>(begin, begin + size_t(w) * size_t(h) * 3 * sizeof(T));
}

}   // namespace

TEST(RotateReference, EveryStepMatchesTheNumpyTranscriptionBitForBit)
{
    if (!HasProgram(kSystemPython))
        GTEST_SKIP() << "python3 is not installed";
    CInstalledDebugManager<> manager;
    const CTemporarySupportFolder& folder = manager.fFolder;
    std::vector<sCase> cases;
    for (const int32_t bits : {8, 16}) {
        for (int32_t steps = 1; steps <= 6; ++steps)
            for (const double degrees : {30.0, 60.0, -30.0})
                cases.push_back({bits, 12, 9, degrees, steps});
        for (const double degrees : {7.5, 0.01, 44.99, 100.0, 200.0, 290.0, -135.0, 1000.0})
            for (const auto& [w, h] : {std::pair{7, 5}, {5, 13}, {16, 16}})
                cases.push_back({bits, w, h, degrees, 6});
        for (const auto& [w, h] : {std::pair{1, 1}, {1, 4}, {2, 3}, {3, 2}})
            for (const double degrees : {10.0, 45.0, 80.0, -60.0})
                cases.push_back({bits, w, h, degrees, 6});
    }
    std::mt19937 generator(68);
    std::ofstream manifest(folder.Path() + "/manifest.txt");
    std::vector<std::vector<uint8_t>> inputs;
    for (size_t i = 0; i < cases.size(); ++i) {
        const sCase& c = cases[i];
        std::vector<uint8_t> bytes(size_t(c.fWidth) * size_t(c.fHeight) * 3 * size_t(c.fBits / 8));
        for (uint8_t& b : bytes)
            b = uint8_t(generator());
        std::ofstream(folder.Path() + "/c" + std::to_string(i) + ".in", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        inputs.push_back(std::move(bytes));
        CTemplateRect<double> frame(0, 0, c.fWidth, c.fHeight);
        const CTemplateRect<double> bounds = RotatedBoundingRect(frame, c.fDegrees);
        char line[200];
        std::snprintf(line, sizeof line, "c%zu %d %d %d %.17g %d %ld %ld\n", i, c.fBits, c.fWidth, c.fHeight,
                      c.fDegrees, c.fSteps, std::lround(bounds.Width()), std::lround(bounds.Height()));
        manifest << line;
    }
    manifest.close();
    const sCommandResult run = RunCommand(std::string(kSystemPython) + " '" ZR_ROTATE_REFERENCE "' '" + folder.Path()
                                          + "/manifest.txt' '" + folder.Path() + "'");
    ASSERT_EQ(run.fStatus, 0) << run.fOutput;

    for (size_t i = 0; i < cases.size(); ++i) {
        const sCase& c = cases[i];
        SCOPED_TRACE(std::to_string(c.fBits) + "-bit " + std::to_string(c.fWidth) + " x " + std::to_string(c.fHeight)
                     + " by " + std::to_string(c.fDegrees) + ", steps " + std::to_string(c.fSteps));
        std::ifstream in(folder.Path() + "/c" + std::to_string(i) + ".out", std::ios::binary);
        int32_t size[2] = {0, 0};
        in.read(reinterpret_cast<char*>(size), sizeof size);
        const std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int32_t w = 0, h = 0;
        const std::vector<uint8_t> ours = c.fBits == 8 ? RotateCase<uint8_t>(c, inputs[i], w, h)
                                                       : RotateCase<uint16_t>(c, inputs[i], w, h);
        ASSERT_EQ(w, size[0]);
        ASSERT_EQ(h, size[1]);
        ASSERT_EQ(ours.size(), expected.size());
        EXPECT_TRUE(ours == expected);
    }
}

// A smooth image turned by 7.5 degrees against OpenCV's Lanczos-4 warp about the image centre.
// The shears place rows on whole pixels and the final crop centres by whole pixels, so the turned
// image may sit up to two pixels from the exact centre: the reference is placed at the best
// half-pixel offset within that reach, and only pixels well inside the turned image count.
TEST(RotateReference, ASmoothImageMatchesOpenCVsLanczosWarp)
{
    if (!HasProgram(kSystemPython) || RunCommand(std::string(kSystemPython) + " -c 'import cv2'").fStatus != 0)
        GTEST_SKIP() << "python3 with OpenCV is not installed";
    CTemporarySupportFolder folder;
    constexpr int32_t kWidth = 240, kHeight = 160;
    constexpr double kDegrees = 7.5;
    std::vector<uint16_t> image;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            image.insert(image.end(), {uint16_t(30000 + 20000 * std::sin(x / 9.0) * std::cos(y / 13.0)),
                                       uint16_t(30000 + 15000 * std::cos((x + y) / 11.0)),
                                       uint16_t(30000 + 10000 * std::sin(x / 17.0 - y / 7.0))});
    int32_t w = 0, h = 0;
    std::unique_ptr<uint16_t[]> turned = RotateRect(image.data(), kWidth, kHeight, w, h, kDegrees);
    ASSERT_NE(turned, nullptr);
    const double radians = kDegrees * M_PI / 180;
    EXPECT_EQ(w, std::lround(kWidth * std::cos(radians) + kHeight * std::sin(radians)));
    EXPECT_EQ(h, std::lround(kWidth * std::sin(radians) + kHeight * std::cos(radians)));
    std::ofstream(folder.Path() + "/in.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size() * 2));
    std::ofstream(folder.Path() + "/out.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(turned.get()), std::streamsize(size_t(w) * size_t(h) * 6));

    const char* script = R"(
import math, sys
import cv2
import numpy as np
folder, width, height, out_width, out_height, degrees = sys.argv[1], *map(int, sys.argv[2:6]), float(sys.argv[6])
image = np.fromfile(folder + "/in.raw", dtype=np.uint16).reshape(height, width, 3)
ours = np.fromfile(folder + "/out.raw", dtype=np.uint16).reshape(out_height, out_width, 3).astype(float)
best = 0.0
for dx in np.arange(-2, 2.01, 0.5):
    for dy in np.arange(-2, 2.01, 0.5):
        m = cv2.getRotationMatrix2D(((width - 1) / 2, (height - 1) / 2), degrees, 1.0)
        m[0, 2] += (out_width - width) / 2 + dx
        m[1, 2] += (out_height - height) / 2 + dy
        reference = cv2.warpAffine(image, m, (out_width, out_height), flags=cv2.INTER_LANCZOS4).astype(float)
        inverse = cv2.invertAffineTransform(m)
        oy, ox = np.mgrid[0:out_height, 0:out_width].astype(float)
        sx = inverse[0, 0] * ox + inverse[0, 1] * oy + inverse[0, 2]
        sy = inverse[1, 0] * ox + inverse[1, 1] * oy + inverse[1, 2]
        inside = (sx >= 8) & (sx <= width - 9) & (sy >= 8) & (sy <= height - 9)
        mse = ((ours[inside] - reference[inside]) ** 2).mean()
        best = max(best, 99.0 if mse == 0 else 10 * math.log10(65535.0 ** 2 / mse))
print("%.2f" % best)
)";
    char arguments[300];
    std::snprintf(arguments, sizeof arguments, "'%s' %d %d %d %d %g", folder.Path().c_str(), kWidth, kHeight, w, h,
                  kDegrees);
    const sCommandResult run = RunPythonScript(script, arguments);
    ASSERT_EQ(run.fStatus, 0) << run.fOutput;
    const double psnr = std::stod(run.fOutput);
    std::printf("PSNR against OpenCV's Lanczos-4 warp: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 40.0);
}
