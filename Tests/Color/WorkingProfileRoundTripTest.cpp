// The built-in working profiles describe what the raw colour correction writes: a camera pixel
// corrected into an output space (identity chroma grid, the encoding curve alone as tone table)
// and read back through that space's profile gives the XYZ the camera matrix gives.
#include "ColorTableFixture.h"
#include "UColorCorrection.h"
#include "UColorSyncManagerNG.h"
#include "URawColorCorrection.h"
#include "UXMLLut.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

TEST(WorkingProfileRoundTrip, CorrectedPixelsReadBackToTheCameraXYZ)
{
    CColorTableFixture fixture;
    fixture.UseOwnTables();
    CXMLLut table;   // identity grids
    table.SetFlashTemperature(5500);
    table.SetTungstenTemperature(2850);
    table.SetLowTungstenTemperature(2850);
    table.SetFlashMatrix(Matrix3x3(0.62, 0.28, 0.1, 0.26, 0.69, 0.05, 0.03, 0.09, 0.71));
    table.SetTungstenMatrix(Matrix3x3(0.55, 0.33, 0.14, 0.21, 0.74, 0.07, 0.01, 0.14, 0.95));
    // Stored under the key composed from 5, 0 and false before any correction exists, because
    // Create below is given the same 5 and 0 and is meant to work from this matrix.
    CRawColorParams::Instance()->SetTable(table, ComposeColorTableKey(5, 0, false));
    double camera[9];
    // Taken at 5500, the temperature Create also gets, so that the expected XYZ and the corrected
    // pixels rest on one matrix.
    table.InterpolateMatrix(camera, 5500);

    // Saturated and pale colours in the middle of the range, away from the shadow desaturation.
    std::mt19937 random(540);
    // The matrix rows set for flash add up to 1, 1 and 0.83, so levels up to 42000 keep the
    // expected XYZ at or below 42000 / 65535, about 0.64, far from clipping.
    std::uniform_int_distribution<int> level(9000, 42000);
    const int32_t count = 300;
    std::vector<uint16_t> pixels(3 * size_t(count));
    for (uint16_t& v : pixels)
        v = uint16_t(level(random));

    const std::string folder = CColorSyncManagerNG::BuiltInProfileFolder();
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    const struct {
        int32_t fSpace;
        const char* fProfile;
    } cases[] = {{0, "Quellmarin RGB"},
                 {1, "Quellmarin L* RGB"},
                 {4, "Quellmarin L* XTreme RGB"},
                 {5, "Quellmarin L* ProPhoto RGB"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fProfile);
        const auto correction = CRawColorCorrection::Create(5, 0, 7, CRawColorCorrection::kModeStandard, 0, c.fSpace, 5500, 1.0);
        ASSERT_NE(correction, nullptr);
        std::vector<uint16_t> out(pixels.size());
        correction->Apply(out.data(), pixels.data(), count);

        cmsHPROFILE profile = cmsOpenProfileFromFile((folder + "/" + c.fProfile).c_str(), "r");
        ASSERT_NE(profile, nullptr);
        // Without these flags lcms may replace the pipeline with a precalculated approximation,
        // whose error would count against the 0.005 allowed below. TYPE_XYZ_DBL matches the three
        // doubles of cmsCIEXYZ, the element type of the output vector.
        cmsHTRANSFORM toXYZ = cmsCreateTransform(profile, TYPE_RGB_16, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                                 cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
        ASSERT_NE(toXYZ, nullptr);
        std::vector<cmsCIEXYZ> read(static_cast<size_t>(count));
        cmsDoTransform(toXYZ, out.data(), read.data(), cmsUInt32Number(count));
        // The XYZ profile stays open here since the next case builds its transform from it too.
        cmsDeleteTransform(toXYZ);
        cmsCloseProfile(profile);

        double worst = 0;
        for (int32_t i = 0; i < count; ++i) {
            const uint16_t* p = &pixels[3 * size_t(i)];
            double expected[3];
            for (int row = 0; row < 3; ++row)
                expected[row] = (camera[3 * row] * p[0] + camera[3 * row + 1] * p[1] + camera[3 * row + 2] * p[2]) / 65535.0;
            const double got[3] = {read[size_t(i)].X, read[size_t(i)].Y, read[size_t(i)].Z};
            // Errors are measured against the pixel's largest component, so a small X, Y or Z does
            // not inflate them: with a largest value of 0.4, a deviation of 0.002 just reaches the
            // limit.
            const double scale = *std::max_element(expected, expected + 3);
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::fabs(got[k] - expected[k]) / scale);
        }
        EXPECT_LE(worst, 0.005);
    }
    cmsCloseProfile(xyz);
}
