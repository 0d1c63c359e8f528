/*
 * Checks the two colour conversions against tables of known values, then against each other by
 * sending random colours to hue, saturation and lightness and back. Hue is in degrees, the other
 * values run from 0 to 1.
 */
#include "URgbHsl.h"

#include <gtest/gtest.h>

#include <random>

TEST(RgbHsl, PrimariesGreysAndTheirEdges)
{
    const struct {
        float fR, fG, fB, fH, fS, fL;
    } cases[] = {
        {0.4f, 0.4f, 0.4f, 0, 0, 0.4f},            // grey
        {1, 1, 1, 0, 0, 1},                        // white
        {0, 0, 0, 0, 0, 0},                        // black
        {1, 0, 0, 0, 1, 0.5f},                     // red
        {0, 1, 0, 120, 1, 0.5f},                   // green
        {0, 0, 1, 240, 1, 0.5f},                   // blue
        {1, 1, 0, 60, 1, 0.5f},                    // yellow: red wins the tie
        {1, 0, 0.5f, 330, 1, 0.5f},                // -30 taken round
        {2e-5f, 0, 0, 0, 0, 1e-5f},                // too dark for saturation
        {1, 1, 0.99998f, 60, 0, 0.99999f},         // too bright for saturation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fR << ", " << c.fG << ", " << c.fB);
        // No case expects -1, so an output left unwritten fails its check.
        float h = -1, s = -1, l = -1;
        RgbToHsl(&h, &s, &l, c.fR, c.fG, c.fB);
        // This comparison allows four float steps, which around an expected 0 is practically
        // exact.
        EXPECT_FLOAT_EQ(h, c.fH);
        EXPECT_FLOAT_EQ(s, c.fS);
        EXPECT_FLOAT_EQ(l, c.fL);
    }
}

TEST(RgbHsl, BackToRgb)
{
    // For hue 30, saturation 1, lightness 0.25 the channels span 0 to 0.5; 30 is halfway from red
    // to yellow, so green is 0.25.
    const struct {
        float fH, fS, fL, fR, fG, fB;
    } cases[] = {
        {200, 0, 0.3f, 0.3f, 0.3f, 0.3f},          // no saturation: grey at the lightness
        {0, 1, 0.5f, 1, 0, 0},
        {360, 1, 0.5f, 1, 0, 0},                   // 360 is 0 again
        {120, 1, 0.5f, 0, 1, 0},
        {240, 0.5f, 0.5f, 0.25f, 0.25f, 0.75f},    // q = 0.5 + s - 0.5 s
        {30, 1, 0.25f, 0.5f, 0.25f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fH << ", " << c.fS << ", " << c.fL);
        float r = -1, g = -1, b = -1;
        HslToRgb(&r, &g, &b, c.fH, c.fS, c.fL);
        // An absolute tolerance lets an expected 0 carry a rounding residue.
        EXPECT_NEAR(r, c.fR, 1e-7);
        EXPECT_NEAR(g, c.fG, 1e-7);
        EXPECT_NEAR(b, c.fB, 1e-7);
    }

    // The fixed seed repeats the same colours on each run.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 10000; ++i) {
        const float r = unit(random), g = unit(random), b = unit(random);
        float h, s, l, r2, g2, b2;
        RgbToHsl(&h, &s, &l, r, g, b);
        HslToRgb(&r2, &g2, &b2, h, s, l);
        // The bound is wider here because both conversions add rounding; the first miss ends the
        // test.
        ASSERT_NEAR(r2, r, 2e-6f);
        ASSERT_NEAR(g2, g, 2e-6f);
        ASSERT_NEAR(b2, b, 2e-6f);
    }
}
