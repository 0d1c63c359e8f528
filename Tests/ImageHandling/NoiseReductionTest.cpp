// The shared ground of the noise reductions: noise level, kernel, scaling, sign shift, the work
// buffer's phase and the black-offset subtraction.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UNoiseReduction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {
// The by-value parameter turns a string literal into a named std::string, which can then be handed
// to the manager as an lvalue. The default of 1 serves keys that merely switch something on.
void SetKey(CDebugManager& manager, std::string name, double value = 1)
{
    manager.SetKey(name, false, value);
}

// The base with a trivial filter, so that it can be built on its own.
class CPlainReduction : public CNoiseReduction {
public:
    using CNoiseReduction::CNoiseReduction;
    // Makes the class concrete without touching a sample, so whatever the tests read from an
    // object was set by its constructor or by the test itself.
    bool Run() override { return true; }
};

// The struct holds the caller's pointer, so the image must outlive the reductions built from it.
// Fields not set here keep their defaults; tests override single ones afterwards.
sNoiseReductionParams Params(uint16_t* image, int32_t width, int32_t height)
{
    sNoiseReductionParams p;
    p.fImage = image;
    p.fWidth = width;
    p.fHeight = height;
    p.fCorrectedBlackSD = 20;
    return p;
}
}   // namespace

TEST(NoiseReduction, NoiseLevel)
{
    // The static functions take no manager argument, yet they react to the key set below through
    // this object, so it must stay in scope for the whole test.
    CInstalledDebugManager<> debug;
    // Mode 0 adds 3 x ln(SD) to 30, mode 1 adds 4 x ln(71), where 71 = 100 - 30 + 1. In the last
    // row 30 + 3 x ln(1e6) would be 71.4, but the black minimum 20 x 2.5 = 50 is lower and wins.
    const struct { double fSD, fGain, fAnalog; int32_t fMode; double fLevel; } cases[] = {
        {20, 1, 1, 0, 20},                              // below 30 x analog gain: the SD itself
        {100, 2, 1, 0, 30 + 3 * std::log(100.0)},       // 43.8155
        {100, 2, 1, 1, 30 + 4 * std::log(71.0)},        // 47.0507
        {1e6, 1, 1, 2, 80},                             // 80 x analog gain at most
        {1e6, 64, 1, 0, 50},                            // the black minimum 20 x sqrt(400 / 64)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSD);
        EXPECT_NEAR(CNoiseReduction::GetNoiseLevel(c.fSD, c.fGain, c.fAnalog, c.fMode, 0), c.fLevel, 1e-9);
    }
    // The table computes its expectations with std::log; these literals tie the same two rows to
    // plain numbers, 13.8155 and 17.0507 above 30.
    EXPECT_NEAR(CNoiseReduction::GetNoiseLevel(100, 2, 1, 0, 0), 43.8155, 1e-4);
    EXPECT_NEAR(CNoiseReduction::GetNoiseLevel(100, 2, 1, 1, 0), 47.0507, 1e-4);

    // Taking the entries first leaves those of the next call for the check.
    TakeLogEntries();
    CNoiseReduction::GetNoiseLevel(100, 2, 1, 1, 2);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "noiseLevelOld=43.8155 noiseLevel=47.0507"));

    // At gain 64 the black minimum 50 limits the level; a scale below 1 lifts the minimum.
    const double unscaled = CNoiseReduction::GetNoiseLevel(1e6, 64, 1, 0, 0);
    // The unscaled level must be computed before this key is set. The minimum is divided by the
    // scale: 50 / 0.05 = 1000, which is above 71.4, so the logarithmic level comes through.
    SetKey(debug.fManager, "NraGFactScale", 0.05);
    const double scaled = CNoiseReduction::GetNoiseLevel(1e6, 64, 1, 0, 2);
    EXPECT_EQ(unscaled, 50);
    EXPECT_NEAR(scaled, 30 + 3 * std::log(1e6), 1e-9);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "blackMin=1000 noiseLevel="));
}

TEST(NoiseReduction, KernelSize)
{
    // At bias 0 the kernel grows with the gain: 4 at 0.5, 16 at 1 and 8, 32 at 16. Bias -10 takes
    // gain 16 down from 32 to 16 and gain 1 from 16 to 4.
    const struct { double fGain; int32_t fBias; int32_t fKernel; } cases[] = {
        {1, 0, 16}, {0.5, 0, 4}, {8, 0, 16}, {16, 0, 32},
        {1, 10, 32}, {0.5, 10, 32},                      // bias 10: always 32
        {16, -10, 16}, {1, -10, 4},                      // -10: the rounding step at most
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fGain << " bias " << c.fBias);
        EXPECT_EQ(CNoiseReduction::GetKernelSize(c.fGain, 1, 20, c.fBias, 4, 4, 16), c.fKernel);
    }
    // Rounding of the raw kernel to the step (adder alone, gain 1, no noise).
    const struct { int32_t fRaw, fKernel; } rounding[] = {{23, 16}, {24, 32}, {6, 6}, {7, 16}, {40, 32}};
    for (const auto& r : rounding) {
        SCOPED_TRACE(r.fRaw);
        EXPECT_EQ(CNoiseReduction::GetKernelSize(1, 1, 0, 0, r.fRaw, 2, 16), r.fKernel);
    }
}

TEST(NoiseReduction, ScalingFactors)
{
    // Both results come back by reference. The positive cases follow 1 + bias x a / 100: bias 5
    // with a = 10 gives 1.5, and the floors 2 and 1.66 give 1.1 and 1.083. Bias 0 gives exactly 1
    // even at the odd gain 7.3.
    double channel = 0, averages = 0;
    CNoiseReduction::GetScalingFactors(0, 7.3, 1, channel, averages);
    EXPECT_EQ(channel, 1.0);
    EXPECT_EQ(averages, 1.0);
    CNoiseReduction::GetScalingFactors(5, 1, 1, channel, averages);   // a = 10
    EXPECT_DOUBLE_EQ(channel, 1.5);
    EXPECT_DOUBLE_EQ(averages, 1.5);
    CNoiseReduction::GetScalingFactors(5, 46, 1, channel, averages);  // a = 1: the floors 2 and 1.66
    EXPECT_DOUBLE_EQ(channel, 1.1);
    EXPECT_DOUBLE_EQ(averages, 1.083);
    CNoiseReduction::GetScalingFactors(-10, 2, 2, channel, averages);
    EXPECT_DOUBLE_EQ(channel, 0.6);
    EXPECT_DOUBLE_EQ(averages, 0.1);                                   // 0.1 at least
}

TEST(NoiseReduction, SignShiftAndWhiteLevel)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(16, 100);
    // Without a key the shift is used when the hint is set or either gain is below 2.5; a gain of
    // exactly 2.5 no longer asks for it. The two keys override this in both directions. The white
    // level follows the shift: 65535 with it, 32767 without.
    const struct {
        const char* fKey;
        double fSignShiftGain, fDigitalGain;
        bool fHint, fSignShift;
        int32_t fWhite;
    } cases[] = {
        {"NoNrTrunc", 3, 3, false, true, 65535},
        {"ForceNrTrunc", 1, 1, true, false, 32767},
        {nullptr, 2.0, 3, false, true, 65535},
        {nullptr, 3, 2.4, false, true, 65535},
        {nullptr, 3, 3, true, true, 65535},
        {nullptr, 3, 3, false, false, 32767},
        {nullptr, 2.5, 2.5, false, false, 32767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.fKey ? c.fKey : "-") << " " << c.fSignShiftGain << " " << c.fDigitalGain);
        if (c.fKey)
            SetKey(debug.fManager, c.fKey);
        // Starts at the unshifted maximum, so the rows expecting 32767 pass only if the
        // constructor writes through fWhiteLevel.
        int32_t white = 65535;
        sNoiseReductionParams p = Params(image.data(), 4, 4);
        p.fSignShiftGain = c.fSignShiftGain;
        p.fDigitalGain = c.fDigitalGain;
        p.fSignShiftHint = c.fHint;
        p.fWhiteLevel = &white;
        CPlainReduction reduction(p);
        EXPECT_EQ(reduction.fSignShift, c.fSignShift);
        EXPECT_EQ(reduction.fTruncLevel, c.fWhite);
        EXPECT_EQ(white, c.fWhite);
        // The key has to go before the next row, or the rows without a key would still be decided
        // by it.
        if (c.fKey) {
            std::string name = c.fKey;
            debug.fManager.RemoveKey(name, false);
        }
    }
}

TEST(NoiseReduction, UnusableGainsAreTakenAsOne)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(64, 100);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Covers zero, negative, NaN and infinite gains, first one gain at a time and finally both at
    // once.
    const struct { double fDigital, fAnalog; } cases[] = {{0, 1}, {-2, 1}, {nan, 1}, {1, 0}, {1, inf}, {0, -3}};
    sNoiseReductionParams healthy = Params(image.data(), 8, 8);
    // Built from the default gains before the loop, so its log entries are discarded by the first
    // TakeLogEntries() there.
    CPlainReduction reference(healthy);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fDigital << " " << c.fAnalog);
        TakeLogEntries();
        sNoiseReductionParams p = healthy;
        p.fDigitalGain = c.fDigital;
        p.fAnalogGain = c.fAnalog;
        CPlainReduction reduction(p);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning!"));
        EXPECT_EQ(reduction.fSensorGain, 1);
        // Exact equality is right here: a replaced gain runs through the same arithmetic as a real
        // gain of 1.
        EXPECT_EQ(reduction.fNoiseLevel, reference.fNoiseLevel);
        EXPECT_EQ(reduction.fKX, reference.fKX);
        EXPECT_EQ(reduction.fScalingAverages, reference.fScalingAverages);
        // The static function gets the raw gains without the constructor in between, so it has to
        // cope with them itself.
        EXPECT_TRUE(std::isfinite(CNoiseReduction::GetNoiseLevel(50, c.fDigital, c.fAnalog, 1, 0)));
    }
}

TEST(NoiseReduction, SubtractOffset)
{
    char* text = nullptr;
    size_t length = 0;
    // open_memstream allocates the buffer and updates text and length on a flush or close only,
    // hence the fflush before each look at them. The caller must free the buffer.
    std::FILE* log = open_memstream(&text, &length);
    ASSERT_NE(log, nullptr);

    std::vector<uint16_t> samples = {100, 50, 65535};
    std::vector<uint16_t> out(3, 7);
    // 100 - 60 = 40 and 65535 - 60 = 65475, while 50 - 60 is below zero, becomes 0 and makes the
    // returned count 1.
    EXPECT_EQ(CNoiseReduction::SubtractOffset(samples.data(), 3, 60, out.data(), log), 1);
    EXPECT_EQ(out, (std::vector<uint16_t>{40, 0, 65475}));
    std::fflush(log);
    EXPECT_EQ(std::string(text, length), "SubtractOffset=60, truncated 1 samples \n");

    // In place, and a negative offset clamps at the top without counting.
    std::vector<uint16_t> high = {65500, 10};
    // Subtracting -100 adds 100: 65500 would reach 65600 and stops at 65535. The count covers
    // samples cut off at zero, so it is 0 here. A null log is accepted.
    EXPECT_EQ(CNoiseReduction::SubtractOffset(high.data(), 2, -100, high.data(), nullptr), 0);
    EXPECT_EQ(high, (std::vector<uint16_t>{65535, 110}));

    // Nothing to do: -1, nothing touched, nothing written.
    const size_t before = length;
    // An offset of 0, a null source and a null target each return -1, which a caller can tell from
    // 0, the result of a run that truncated nothing.
    EXPECT_EQ(CNoiseReduction::SubtractOffset(samples.data(), 3, 0, out.data(), log), -1);
    EXPECT_EQ(CNoiseReduction::SubtractOffset(nullptr, 3, 5, out.data(), log), -1);
    EXPECT_EQ(CNoiseReduction::SubtractOffset(samples.data(), 3, 5, nullptr, log), -1);
    std::fflush(log);
    EXPECT_EQ(length, before);
    EXPECT_EQ(out, (std::vector<uint16_t>{40, 0, 65475}));
    // The stream owns the buffer until it is closed, so the close must come before the free.
    std::fclose(log);
    std::free(text);

    // The member form works on the caller's image with the object's offset ("BlackOffset" wins).
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image = {10, 20, 30, 40};
    sNoiseReductionParams p = Params(image.data(), 2, 2);
    p.fBlackOffset = 25;
    // The temporary writes through the caller's pointer, so the result outlives it. 10 and 20 fall
    // below 25 and are counted.
    EXPECT_EQ(CPlainReduction(p).SubtractOffset(), 2);
    EXPECT_EQ(image, (std::vector<uint16_t>{0, 0, 5, 15}));
    // 4.9 is cut to 4 and replaces the 25 in the parameters. The run continues from the previous
    // result: 5 and 15 become 1 and 11, and the two zeros count as truncated again.
    SetKey(debug.fManager, "BlackOffset", 4.9);
    EXPECT_EQ(CPlainReduction(p).SubtractOffset(), 2);
    EXPECT_EQ(image, (std::vector<uint16_t>{0, 0, 1, 11}));
}

TEST(NoiseReduction, WorkBufferKeepsTheCallersPhase)
{
    // The image starts 3 samples in and needs 64, and the view below starts at 8 and ends exactly
    // at 72, the size of the array.
    alignas(16) static uint16_t storage[8 + 64];
    uint16_t* image = storage + 3;   // 6 bytes past a 16-byte boundary
    for (bool simd : {true, false}) {
        SCOPED_TRACE(simd);
        sNoiseReductionParams p = Params(image, 8, 8);
        p.fUseSimd = simd;
        CPlainReduction reduction(p);
        ASSERT_NE(reduction.fSrcData, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(reduction.fSrcData) % 16, 0u);
        // With SIMD the data starts 3 samples into the aligned buffer, giving it the caller's
        // 6-byte phase, so both can be walked with the same alignment steps. Without SIMD no shift
        // is needed.
        EXPECT_EQ(reduction.fSrcData_da - reduction.fSrcData, simd ? 3 : 0);
        if (simd) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(reduction.fSrcData_da) % 16, 6u);
        }
        // 8 x 8 samples of 2 bytes; the room for the phase shift is not included.
        EXPECT_EQ(reduction.fSrcBytes, 128);

        // A view of the same samples elsewhere gets its own buffer with its own phase.
        CPlainReduction view(reduction, storage + 8, 8, 8);
        EXPECT_EQ(view.fSrcData_da - view.fSrcData, 0);
        EXPECT_EQ(view.fKX, reduction.fKX);
        EXPECT_EQ(view.fNoiseLevel, reduction.fNoiseLevel);
        EXPECT_STREQ(view.fFileName, "Unknown File");
    }
    // An empty image yields no buffer, so callers have to expect null.
    EXPECT_EQ(CNoiseReduction::AllocateWorkBuffer(true, image, 0, 8, 1), nullptr);
    EXPECT_TRUE(CNoiseReduction::IsAligned(16));
    EXPECT_FALSE(CNoiseReduction::IsAligned(20));
}

TEST(NoiseReduction, TestDarkPixels)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "LogNr", 1);
    // Five samples lie below the offset 10 (0, 0, 5, 9, 0), three of them zero. The 10 itself does
    // not count as low.
    std::vector<uint16_t> image = {0, 0, 5, 9, 10, 11, 200, 0};
    sNoiseReductionParams p = Params(image.data(), 4, 2);
    p.fBlackOffset = 10;
    p.fFileName = "capture.iiq";
    CPlainReduction reduction(p);
    EXPECT_STREQ(reduction.fFileName, "capture.iiq");
    // The work buffer is filled by hand, since the trivial Run() would not do it.
    std::copy(image.begin(), image.end(), reduction.fSrcData);
    TakeLogEntries();
    EXPECT_TRUE(reduction.TestDarkPixels());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "TestDarkPixels(): nlow=5 nZero=3"));
}
