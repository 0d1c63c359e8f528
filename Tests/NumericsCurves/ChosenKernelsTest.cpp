/*
 * Verifies that the engine picks SSE2 or plain kernels as the vector switch and the debug key say,
 * and that the pick does not alter results where both do the same arithmetic. A global test
 * environment sets the key for the whole of a plain run, and IsPlainRun tells the tests which
 * answer to expect. ExpectKernels compares the chosen function pointers and filter classes with
 * one side of each pair. The switch and the debug manager are shared state, so the first test
 * changes them one step at a time, each in its own scope.
 */
#include "InstalledDebugManager.h"
#include "UGenImage.h"
#include "UIIRFilter.h"
#include "ULineKernels3x3.h"
#include "UMedianFilter.h"
#include "USystemHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {
// The second run of this area's tests (ctest's ".nosimd" names) runs every test with the debug
// key "nosimd" set, so that the engine's choices take the plain kernels throughout.
bool IsPlainRun()
{
    const char* value = std::getenv("ZR_TEST_NOSIMD");
    // Unset, empty and exactly "0" mean a normal run. Other text, even "false", selects the plain
    // one.
    return value && *value && std::string(value) != "0";
}

class CPlainRun : public testing::Environment {
public:
    void SetUp() override
    {
        if (!IsPlainRun())
            return;
        // Held in a member, because the manager has to stay alive from here until TearDown for the
        // key to apply to the tests in between.
        fManager = std::make_unique<CInstalledDebugManager<>>();
        std::string key = "nosimd";
        fManager->fManager.SetKey(key, false, 1);
    }
    void TearDown() override { fManager.reset(); }

private:
    std::unique_ptr<CInstalledDebugManager<>> fManager;
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the environment and deletes it, so nothing here may do so.
[[maybe_unused]] testing::Environment* const kPlainRun = testing::AddGlobalTestEnvironment(new CPlainRun);

struct sChoice {
    bool fVector;
    const char* fWhat;
};

void ExpectKernels(bool vector)
{
    const sLineKernels3x3& k = ChosenLineKernels3x3();
    EXPECT_EQ(k.fSmooth, vector ? &SmoothLine3x3SSE2 : &SmoothLine3x3);
    EXPECT_EQ(k.fSmoothHalf, vector ? &SmoothLine3x3HalfSSE2 : &SmoothLine3x3Half);
    EXPECT_EQ(k.fSmoothFloat, vector ? &SmoothLine3x3FloatSSE2 : &SmoothLine3x3Float);
    EXPECT_EQ(k.fDiagonalHighPass, vector ? &DiagonalHighPassLineSSE2 : &DiagonalHighPassLine);
    EXPECT_EQ(k.fDiagonalHighPassHalf, vector ? &DiagonalHighPassLineHalfSSE2 : &DiagonalHighPassLineHalf);
    EXPECT_EQ(k.fMedianOf3Float, vector ? &MedianOfColumnsLineFloatSSE2 : &MedianOf3LineFloat);
    EXPECT_EQ(k.fMinMax3, vector ? &MinMax3LineSSE2 : &MinMax3Line);
    EXPECT_EQ(k.fClampToRowRanges, vector ? &ClampToRowRangesLineSSE2 : &ClampToRowRangesLine);
    const auto iir2 = NewChosenIIRFilter2OrderFloat(8, 8);
    const auto iir4 = NewChosenIIRFilter4OrderFloat(8, 8);
    // The filters are chosen by class and not by function pointer, so the run-time type has to
    // tell the two apart: a null cast means the plain one.
    EXPECT_EQ(dynamic_cast<C2DIIRFilter2Order_FloatSSE2*>(iir2.get()) != nullptr, vector);
    EXPECT_EQ(dynamic_cast<C2DIIRFilter4Order_FloatSSE2*>(iir4.get()) != nullptr, vector);
}
}   // namespace

// Every choice between an SSE2 kernel and its plain twin follows the one answer: the vector
// switch on and the debug key "nosimd" not set.
TEST(ChosenKernels, FollowTheVectorSwitchAndTheKey)
{
    const bool vector = !IsPlainRun();
    EXPECT_EQ(UseVectorKernels(), vector);
    {
        SCOPED_TRACE("as the run starts");
        ExpectKernels(vector);
    }
    {
        SCOPED_TRACE("vector switch off");
        SetSimdEnabled(false);
        ExpectKernels(false);
        // The steps and tests that follow expect the switch to be on, so it is restored before the
        // scope ends.
        SetSimdEnabled(true);
    }
    {
        SCOPED_TRACE("key set");
        CInstalledDebugManager<> manager;
        // Spelled with capitals, unlike the key of the plain run, so this step also requires the
        // lookup to ignore case.
        std::string key = "NoSimd";
        manager.fManager.SetKey(key, false, 1);
        ExpectKernels(false);
    }
    if (!IsPlainRun()) {
        SCOPED_TRACE("key not set");
        CInstalledDebugManager<> manager;
        ExpectKernels(true);
    }
}

// Where both twins do the same arithmetic, what the engine computes does not depend on the
// choice: the 5 x 5 median, the float filters inside their limits, and the float line kernels
// on the inner samples of whole-number planes.
TEST(ChosenKernels, GiveThePlainResultsWhereTheArithmeticIsTheSame)
{
    // A fixed seed gives the same samples in each run, so a mismatch can be reproduced.
    std::mt19937 random(5);
    // A width of 37 is no multiple of the eight 16-bit samples in an SSE2 register, so a vector
    // loop has a remainder to deal with.
    const int32_t width = 37, height = 21;
    std::vector<uint16_t> pixels(size_t(width) * height);
    for (uint16_t& pixel : pixels)
        pixel = uint16_t(random() % 65536);
    // The image is handed the storage of pixels, which therefore has to outlive it. Its rows are
    // 37 x 2 = 74 bytes apart, without padding.
    CGenImage image(width, height, 1, 1, CGenImage::eWrapBuffer, pixels.data(), width * 2);
    const std::unique_ptr<CGenImage> chosen(ChosenMedianFilter(&image, 5, 5)), plain(MedianFilter(&image, 5, 5));
    ASSERT_TRUE(chosen && plain);
    EXPECT_EQ(0, std::memcmp(chosen->fBuffer, plain->fBuffer, pixels.size() * 2));

    const int32_t w = 64, h = 37;
    std::vector<float> plane(size_t(w) * h);
    // Whole numbers below 40000 add up exactly in a float while the sum stays under 2^24, and nine
    // of them stay below 360000. The order of the additions then cannot alter a sum, which makes
    // exact comparison fair.
    for (float& sample : plane)
        sample = float(random() % 40000);
    float c2[8], c4[16];
    GetLowPass2OrderFloat(c2, 7);
    GetLowPass4OrderFloat(c4, 20);
    std::vector<float> mine(plane.size()), reference(plane.size());
    NewChosenIIRFilter2OrderFloat(w, h)->Filter(plane.data(), mine.data(), w, h, c2, 65534, -65534);
    C2DIIRFilter2Order_Float(w, h).Filter(plane.data(), reference.data(), w, h, c2, 65534, -65534);
    EXPECT_EQ(mine, reference);
    NewChosenIIRFilter4OrderFloat(w, h)->Filter(plane.data(), mine.data(), w, h, c4, 65534, -65534);
    C2DIIRFilter4Order_Float(w, h).Filter(plane.data(), reference.data(), w, h, c4, 65534, -65534);
    EXPECT_EQ(mine, reference);

    const sLineKernels3x3& k = ChosenLineKernels3x3();
    // Points at the second row, so that a 3 x 3 kernel finds a row above and a row below.
    const float* centre = plane.data() + w;
    const size_t n = size_t(w);
    std::vector<float> a(n), b(n), mx(n), mn(n), mx2(n), mn2(n);
    k.fSmoothFloat(centre, w, w, a.data());
    SmoothLine3x3Float(centre, w, w, b.data());
    k.fMinMax3(centre, w, mx.data(), mn.data());
    MinMax3Line(centre, w, mx2.data(), mn2.data());
    // Columns 0 and w - 1 lack a neighbour on one side, and the twins are not held to agree there.
    for (int32_t i = 1; i < w - 1; ++i) {
        ASSERT_EQ(a[size_t(i)], b[size_t(i)]) << i;
        ASSERT_EQ(mx[size_t(i)], mx2[size_t(i)]) << i;
        ASSERT_EQ(mn[size_t(i)], mn2[size_t(i)]) << i;
    }
    // Both calls take the ranges from the chosen kernel, so a difference found below comes from
    // the clamping itself.
    k.fClampToRowRanges(centre, mx.data(), mn.data(), mx.data(), mn.data(), w, a.data());
    ClampToRowRangesLine(centre, mx.data(), mn.data(), mx.data(), mn.data(), w, b.data());
    for (int32_t i = 1; i < w - 1; ++i)
        ASSERT_EQ(a[size_t(i)], b[size_t(i)]) << i;
}
