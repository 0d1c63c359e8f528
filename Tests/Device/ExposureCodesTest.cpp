// Shutter and aperture codes against packed rationals: the marked values, the formula for the
// rest, the nearest-code searches and their clamps, and an independent model over every code.
#include "ExternalProgram.h"
#include "UExposureCodes.h"
#include "USystemHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

// Holds the conversions to fixed tables first, then to round trips over the marked codes with
// probes outside them, and last to the lines a Python program prints. The tests share no state and
// run in any order. All of them rest on the packed form, numerator in the upper 16 bits and
// denominator in the lower, so both parts must stay below 65536: 1/4 is 0x00010004, and a larger
// denominator would spill into the numerator.
constexpr uint32_t Packed(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// Needs a nonzero denominator: the n/0 words of codes 253 and 254 would give infinity, which no
// tolerance can match.
double Value(uint32_t rational)
{
    return double(rational >> 16) / double(rational & 0xFFFF);
}

// Also carries the aperture rows, and in the tenths table fRational is a plain integer, not a
// packed word.
struct sShutterCase {
    int32_t fCode;
    uint32_t fRational;
};

struct sRationalCase {
    uint32_t fRational;
    int32_t fCode;
};

}   // namespace

TEST(ExposureCodes, EdgeCasesConvertAsMarked)
{
    const sShutterCase shutterCodes[] = {
        {0, Packed(1, 1)},
        {24, Packed(1, 4)},
        {126, Packed(1, 1600)},
        {128, Packed(1, 1660)},
        {253, Packed(1, 0)},
        {254, Packed(3, 0)},
        {255, 0},
        {-192, Packed(4096, 1)},
        {4, Packed(8, 10)},
        {65536 - 60, Packed(32, 1)},   // read as 16-bit two's complement: -60 by the formula
    };
    for (const auto& c : shutterCodes)
        EXPECT_EQ(ShutterCodeToRational(c.fCode), c.fRational) << "shutter code " << c.fCode;

    // The packed word decides, not its value: 1/10 answers the marked 42, while the equal 2/20
    // answers 40. Likewise the all-zero word is 255, but 0/10 is clamped to -192.
    const sRationalCase shutterRationals[] = {
        {Packed(1, 7), 34},       {Packed(1, 3), 19},
        {Packed(2, 20), 40},      {Packed(30, 1), -59},
        {Packed(3600, 1), -142},  {Packed(0, 10), -192},
        {Packed(5, 0), -192},     {Packed(1, 0), 253},
        {Packed(3, 0), 254},      {0, 255},
        {Packed(3, 10), 20},      {Packed(1, 6), 32},
        {Packed(1, 10), 42},      {Packed(1, 20), 54},
        {Packed(65535, 1), -145},   // beyond the search: capped
        {Packed(1, 65535), 168},
    };
    for (const auto& c : shutterRationals)
        EXPECT_EQ(ShutterRationalToCode(c.fRational), c.fCode)
            << "shutter " << (c.fRational >> 16) << "/" << (c.fRational & 0xFFFF);

    const sShutterCase apertureCodes[] = {
        {252, 0},
        {253, 0},
        {254, 0},
        {255, 0},
        {43, Packed(16384, 4819)},
        {91, Packed(4096, 299)},
        {0, Packed(1, 1)},
        {60, Packed(56, 10)},
    };
    for (const auto& c : apertureCodes)
        EXPECT_EQ(ApertureCodeToRational(c.fCode), c.fRational) << "aperture code " << c.fCode;
    // 32768 / 3.4 is 9637.6, rounded to 9638; halving both parts of 32768/9638 gives the
    // 16384/4819 of the table.
    EXPECT_EQ(ApertureCodeToRational(43), ScaleToFraction(3.4));
    EXPECT_EQ(ApertureCodeToRational(91), ScaleToFraction(13.7));

    // The way back is no inverse for unmarked codes: 43 gives 16384/4819, which answers 41 here.
    const sRationalCase apertureRationals[] = {
        {Packed(7, 2), 44}, {Packed(15, 1), 94},  {Packed(1, 2), 0},     {Packed(5, 0), 0},
        {0, 255},           {Packed(56, 10), 60}, {Packed(500, 1), 156}, {Packed(16384, 4819), 41},
    };
    for (const auto& c : apertureRationals)
        EXPECT_EQ(ApertureRationalToCode(c.fRational), c.fCode)
            << "aperture " << (c.fRational >> 16) << "/" << (c.fRational & 0xFFFF);

    const sShutterCase tenths[] = {{43, 34}, {44, 35}, {91, 137}, {92, 140}, {48, 40}, {0, 10}, {156, 905}};
    for (const auto& c : tenths)
        EXPECT_EQ(ApertureCodeToTenths(c.fCode), int32_t(c.fRational)) << "tenths of code " << c.fCode;
}

TEST(ExposureCodes, EveryMarkedValueConvertsBothWays)
{
    // Shared values answer the larger code; every other marked code comes back as itself.
    const int32_t markedShutter[] = {-60, -56, -54, -52, -48, -44, -42, -40, -36, -32, -30, -28, -24, -20, -18, -16,
                                     -12, -8,  -6,  -4,  0,   4,   6,   8,   12,  16,  18,  20,  24,  28,  30,  32,
                                     36,  40,  42,  44,  48,  52,  54,  56,  60,  64,  66,  68,  72,  76,  78,  80,
                                     84,  88,  90,  92,  96,  100, 102, 104, 108, 112, 114, 116, 120, 124, 126, 128,
                                     132, 136, 138, 140, 144, 148, 150, 152, 156, 160, 162, 164, 168};
    for (int32_t code : markedShutter) {
        // The partner is two codes up: 40 and 42 both stand for 1/10, so 40 comes back as 42.
        const bool sharedSmaller = code == 18 || code == 30 || code == 40 || code == 52;
        EXPECT_EQ(ShutterRationalToCode(ShutterCodeToRational(code)), sharedSmaller ? code + 2 : code) << code;
    }
    const int32_t markedAperture[] = {0,   4,   6,   8,   12,  16,  18,  20,  24,  28,  30,  32,  36,  40,
                                      42,  44,  48,  52,  54,  56,  60,  64,  66,  68,  72,  76,  78,  80,
                                      84,  88,  90,  92,  96,  100, 102, 104, 108, 112, 114, 116, 120, 124,
                                      126, 128, 132, 136, 138, 140, 144, 148, 150, 152, 156};
    for (int32_t code : markedAperture)
        EXPECT_EQ(ApertureRationalToCode(ApertureCodeToRational(code)), code) << code;
    // Any code converts, inside or outside the tables, and the searches stay in their ranges.
    for (int32_t code : {157, 200, 251, 256, 1000, -1000, 100000}) {
        // The list leaves out 252 to 255, which do convert to 0, and probes 251 and 256 on either
        // side.
        EXPECT_NE(ApertureCodeToRational(code), 0u) << code;
        // A zero word would show up here too, as it answers 255.
        EXPECT_LE(ApertureRationalToCode(ApertureCodeToRational(code)), 156) << code;
    }
    // The ends of the unsigned range, from 0 to about 4295 seconds.
    for (uint32_t us : {0u, 1u, 1000000u, 4294967295u}) {
        EXPECT_GE(NearestShutterCode(us), -192);
        EXPECT_LE(NearestShutterCode(us), 168);
    }
    for (int32_t x : {-5, 0, 1, 10, 905, 2147483647}) {
        EXPECT_GE(NearestApertureCode(x), 0);
        EXPECT_LE(NearestApertureCode(x), 156);
    }
}

TEST(ExposureCodes, AgreesWithAnIndependentModel)
{
    if (!HasProgram(kSystemPython))
        GTEST_SKIP() << "python3 is needed for the model";
    const sCommandResult model = RunCommand(std::string(kSystemPython) + " '" ZR_EXPOSURE_CODES_MODEL "'");
    // Stops here on failure, so that an error text is not parsed as model lines.
    ASSERT_EQ(model.fStatus, 0) << model.fOutput;
    std::istringstream lines(model.fOutput);
    int32_t checked = 0;
    for (std::string kind; lines >> kind;) {
        if (kind == "S" || kind == "A") {
            int32_t code = 0;
            double value = 0;
            lines >> code >> value;
            const uint32_t rational = kind == "S" ? ShutterCodeToRational(code) : ApertureCodeToRational(code);
            // ScaleToFraction keeps values below 1 to 1/32768 and larger ones to the rounding of
            // 32768 / value.
            const double tolerance = 0.51 * std::max(1.0, value * value) / 32768.0 + 1e-12;
            EXPECT_NEAR(Value(rational), value, tolerance) << kind << " " << code;
        } else if (kind == "N") {
            uint32_t us = 0;
            int32_t code = 0;
            lines >> us >> code;
            EXPECT_EQ(NearestShutterCode(us), code) << us << " us";
        } else if (kind == "T") {
            int32_t x = 0, code = 0;
            lines >> x >> code;
            EXPECT_EQ(NearestApertureCode(x), code) << x << " tenths";
        } else {
            // Leaves the test at once, since the fields of an unknown line would be read as
            // further kinds.
            FAIL() << "model line of kind " << kind;
        }
        ++checked;
    }
    // A number that cannot be read ends the loop quietly, and empty output never enters it; this
    // count catches a model cut short.
    EXPECT_GT(checked, 2000);
}
