/*
 * Exercises the tone curves and the colour matrix of CImageCorrection. A test sets values on a
 * record, calls the update or build step that carries them on, and reads the result back as table
 * entries, curve lookups, matrix sums or corrected pixels. The order matters: the output curves
 * exist only after an enable update or a build, and the channel tables only after a build. Helpers
 * gather channels 1 to 3 into one vector, so that two states of a record, or two records, can be
 * compared whole.
 */
#include "UCurve.h"
#include "UImageCorrection.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {
// Returns a copy, so a table taken before a rebuild can still be compared with the one after it. A
// channel without a table gives an empty vector.
std::vector<uint16_t> Table(const CImageCorrection& record, int32_t channel)
{
    const uint16_t* lut = record.GetChannelLUT(channel);
    return lut ? std::vector<uint16_t>(lut, lut + kCurve14BitSize) : std::vector<uint16_t>();
}

// The output chains after an enable update, sampled across the range: what the channel tables
// would hold, without the cost of filling them.
std::vector<uint16_t> Samples(CImageCorrection& record)
{
    // Has to come first: on a new record GetChannelCurve returns null until this call has created
    // the network.
    record.UpdateCurveEnables();
    std::vector<uint16_t> all;
    for (int32_t c = 1; c <= 3; ++c) {
        CAggregateCurve* chain = record.GetChannelCurve(c);
        chain->Update14BitTable();
        // The step of 61 shares no factor with 64, the distance between neighbouring 8-bit
        // positions on the 14-bit scale, so the samples fall at varying places between curve
        // points. With 16384 inputs that is 269 samples a channel, the last at 16348.
        for (int32_t k = 0; k < kCurve14BitSize; k += 61)
            all.push_back(uint16_t(chain->Lookup14(k)));
    }
    return all;
}

// Joins the tables in channel order 1, 2, 3. A missing table adds nothing, so it shows up as a
// shorter vector and not as zeros.
std::vector<uint16_t> Tables(const CImageCorrection& record)
{
    std::vector<uint16_t> all;
    for (int32_t c = 1; c <= 3; ++c) {
        const std::vector<uint16_t> one = Table(record, c);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

void SetPoints(CPointCurve& curve, std::initializer_list<CCurvePoint> points)
{
    const std::vector<CCurvePoint> list(points);
    curve.SetPoints(int32_t(list.size()), list.data());
}

// Everything but the gradation curves left out, so the tables show those curves alone.
void OnlyCurves(CImageCorrection& record)
{
    // EnablesFollowTheApplyFlags below shows what each flag governs: histogram covers gamma and
    // gray balance, sliders covers contrast, and CC covers the slider curves.
    record.SetApplyHistogram(false);
    record.SetApplySliders(false);
    record.SetApplyCC(false);
}
}   // namespace

TEST(ToneNetwork, NetworkIsAbsentUntilNeededAndDeletedWithoutTheUsersCurves)
{
    CImageCorrection record;
    EXPECT_EQ(record.GetChannelCurve(1), nullptr);
    EXPECT_EQ(record.GetGammaNegCurve(2), nullptr);
    EXPECT_EQ(record.GetChannelLUT(3), nullptr);
    record.UpdateCurveEnables();
    EXPECT_NE(record.GetChannelCurve(1), nullptr);
    EXPECT_NE(record.GetGammaNegCurve(3), nullptr);
    EXPECT_EQ(record.GetChannelLUT(1), nullptr);   // tables come with the first table build
    record.BuildChannelLUTs();
    // Must be an ASSERT, because the loop below indexes the tables and would read through a null
    // pointer if the test went on.
    ASSERT_NE(record.GetChannelLUT(1), nullptr);
    // The default settings are neutral.
    for (int32_t k : {0, 1, 5000, 16383})
        EXPECT_NEAR(record.GetChannelLUT(2)[k], k, 1) << k;

    // Not deleted here: the record takes ownership of a slider curve with SetSliderCurve.
    auto* slider = new CSinglePointCurve;
    record.SetSliderCurve(0, slider);
    CPointCurve* gradation = record.GetGradation(0);
    record.DeleteCurveNetwork();
    EXPECT_EQ(record.GetChannelCurve(1), nullptr);
    EXPECT_EQ(record.GetChannelLUT(1), nullptr);
    // Compares addresses: the very same curve objects must survive, not equal copies, because
    // callers may hold pointers to them across the deletion.
    EXPECT_EQ(record.GetGradation(0), gradation);
    EXPECT_EQ(record.GetSliderCurve(0), slider);
    record.BuildChannelLUTs();   // and builds again
    EXPECT_NE(record.GetChannelLUT(3), nullptr);
}

TEST(ToneNetwork, ChannelTablesRiseByAtMost64AndKeepFallingSteps)
{
    CImageCorrection record;
    OnlyCurves(record);
    // From 0 up to 16320 between the 14-bit inputs 6400 and 6464, then flat.
    SetPoints(*record.GetGradation(0), {{100, 0}, {101, 255}});
    record.BuildChannelLUTs();
    // Gradation 0 acts on all three channels. Its points lie at 100 x 64 = 6400 and 101 x 64 =
    // 6464, and its top is 255 x 64 = 16320, so the curve climbs 255 per entry there. The table
    // may climb only 64 per entry and needs 16320 / 64 = 255 entries, reaching the top at 6655
    // instead of 6464.
    for (int32_t c = 1; c <= 3; ++c) {
        const std::vector<uint16_t> table = Table(record, c);
        EXPECT_EQ(table[6400], 0);
        for (int32_t j = 1; j <= 255; ++j)
            ASSERT_EQ(table[6400 + j], 64 * j) << "channel " << c << " step " << j;
        EXPECT_NEAR(table[6400 + 256], 16320, 1);   // caught up with the curve
        EXPECT_EQ(table[16383], 16383);
    }

    // Up gently to 16320 at 6400, straight down to 0 within 64 entries, then up gently again.
    SetPoints(*record.GetGradation(0), {{100, 255}, {101, 0}});
    // A separate curve with the same points supplies the unlimited values. It belongs to no
    // record, so its table has to be updated by hand before the lookups.
    CPointCurve reference;
    SetPoints(reference, {{100, 255}, {101, 0}});
    reference.Update14BitTable();
    record.BuildChannelLUTs();
    const std::vector<uint16_t> table = Table(record, 2);
    // The drop is 16320 over 64 entries, 255 per entry, and must come through unchanged, since the
    // limit applies to rises alone.
    for (int32_t k = 6400; k <= 6464; ++k)
        ASSERT_EQ(table[k], reference.Lookup14(k)) << k;
    EXPECT_EQ(table[6464], 0);
    // Bounds each entry from above only, so a fall of any size passes while a rise of 65 anywhere
    // in the table fails.
    for (int32_t k = 1; k < kCurve14BitSize; ++k)
        ASSERT_LE(table[k], table[k - 1] + 64) << k;
}

TEST(ToneNetwork, TableBuildLeavesGradationCurvesEnabledUntilTheNextEnableUpdate)
{
    CImageCorrection record;
    record.SetApplyCurves(false);
    // The build leaves the gradation curves enabled although their flag is off. Code that reads
    // IsEnabled after a build therefore has to call UpdateCurveEnables first to see the state the
    // flags ask for.
    record.BuildChannelLUTs();
    for (int32_t i = 0; i < CImageCorrection::kGradationCount; ++i)
        EXPECT_TRUE(record.GetGradation(i)->IsEnabled()) << i;
    record.UpdateCurveEnables();
    for (int32_t i = 0; i < CImageCorrection::kGradationCount; ++i)
        EXPECT_FALSE(record.GetGradation(i)->IsEnabled()) << i;
}

TEST(ToneNetwork, EnablesFollowTheApplyFlags)
{
    // Each adjustment set away from neutral; `neutral` takes one of them back.
    const auto setUp = [](CImageCorrection& record, bool curves, bool sliders, bool histogram, bool cc) {
        record.SetApplyCurves(curves);
        record.SetApplySliders(sliders);
        record.SetApplyHistogram(histogram);
        record.SetApplyCC(cc);
        record.SetGamma(3.0f);
        record.SetContrast(40);
        record.SetGray(1, 150);
        record.SetGray(2, 120);
        record.SetGray(3, 100);
        // Turns the gray values just set into the points of the three gray balance curves; it
        // follows every change of a gray value in these tests.
        record.UpdateGrayBalance();
        SetPoints(*record.GetGradation(0), {{0, 0}, {128, 190}, {255, 255}});
        auto* slider = new CSinglePointCurve;
        slider->SetPoint(100, 160);
        record.SetSliderCurve(0, slider);
    };
    // The order must match `acts` below: gradation, contrast, gamma, gray balance. For the last,
    // all three grays become 120, so their mean is 120 too and each point maps onto itself.
    const std::function<void(CImageCorrection&)> neutral[] = {
        [](CImageCorrection& r) { SetPoints(*r.GetGradation(0), {{0, 0}, {255, 255}}); },
        [](CImageCorrection& r) { r.SetContrast(0); },
        [](CImageCorrection& r) { r.SetGamma(2.0f); },
        [](CImageCorrection& r) {
            r.SetGray(1, 120);
            r.SetGray(3, 120);
            r.UpdateGrayBalance();
        },
    };
    for (int32_t flags = 0; flags < 16; ++flags) {
        // One bit per flag, so the 16 rounds cover every combination: 5, for example, is curves
        // and histogram on, sliders and cc off.
        const bool on[4] = {(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0};
        SCOPED_TRACE("curves " + std::to_string(on[0]) + " sliders " + std::to_string(on[1]) + " histogram " +
                     std::to_string(on[2]) + " cc " + std::to_string(on[3]));
        CImageCorrection record;
        setUp(record, on[0], on[1], on[2], on[3]);
        record.UpdateCurveEnables();
        for (int32_t i = 0; i < CImageCorrection::kGradationCount; ++i)
            EXPECT_EQ(record.GetGradation(i)->IsEnabled(), on[0]);
        CSinglePointCurve* slider = record.GetSliderCurve(0);
        slider->Update14BitTable();
        // Input 6400 is 100 x 64, the slider's own point, which an enabled curve moves towards 160
        // x 64 = 10240. A disabled curve returns the input itself.
        EXPECT_EQ(slider->Lookup14(6400) != 6400, on[3]);
        const std::vector<uint16_t> all = Samples(record);
        // Gradation curves, contrast, gamma and gray balance act exactly when their flag is on.
        const bool acts[4] = {on[0], on[1], on[2], on[2]};
        for (int32_t a = 0; a < 4; ++a) {
            // Same settings and flags with one adjustment neutral. The samples may differ only if
            // that adjustment was acting, so a flag that is off must make the two records equal.
            CImageCorrection without;
            setUp(without, on[0], on[1], on[2], on[3]);
            neutral[a](without);
            EXPECT_EQ(Samples(without) != all, acts[a]) << "adjustment " << a;
        }
    }
}

TEST(ToneNetwork, SettingChangesReachTheNextTableBuild)
{
    struct sChange {
        const char* fName;
        std::function<void(CImageCorrection&)> fApply;
    };
    const sChange kChanges[] = {
        {"gamma", [](CImageCorrection& r) { r.SetGamma(2.6f); }},
        {"contrast", [](CImageCorrection& r) { r.SetContrast(-30); }},
        {"brightness", [](CImageCorrection& r) { r.SetBrightness(20); }},
        {"shadow level", [](CImageCorrection& r) { r.SetShadow(1, 2000); }},
        {"highlight level", [](CImageCorrection& r) { r.SetHighlight(3, 12000); }},
        {"dot colour", [](CImageCorrection& r) { r.SetDotColor(1, 2, 200); }},
        {"gradation point", [](CImageCorrection& r) { r.GetGradation(2)->AddPointXY(60, 100, 1.0); }},
        {"replaced gradation",
         [](CImageCorrection& r) {
             auto* curve = new CPointCurve;   // the record deletes its curves
             SetPoints(*curve, {{0, 40}, {255, 255}});
             // Fetched before the replacement, since afterwards the record no longer leads to it.
             // SetGradation leaves the old curve to the caller, whereas SetSliderCurve deletes the
             // one it replaces.
             CPointCurve* old = r.GetGradation(0);
             r.SetGradation(0, curve);
             delete old;   // the network must no longer read it
         }},
    };
    for (const sChange& change : kChanges) {
        SCOPED_TRACE(change.fName);
        CImageCorrection record;
        // Building first means the network already exists when the setting changes, so the change
        // has to reach curves in use and is not simply picked up when they are created.
        record.BuildChannelLUTs();
        const std::vector<uint16_t> before = Tables(record);
        change.fApply(record);
        record.BuildChannelLUTs();
        const std::vector<uint16_t> after = Tables(record);
        EXPECT_NE(after, before);
        // The same as a record that had the setting from the start.
        CImageCorrection fresh;
        // Each change runs on two records, so it must not share objects between calls; the
        // replaced gradation allocates a new curve every time for that reason.
        change.fApply(fresh);
        fresh.BuildChannelLUTs();
        EXPECT_EQ(Tables(fresh), after);
    }
}

TEST(ToneNetwork, EightBitTablesAreTheOutputChainsLookups)
{
    CImageCorrection record;
    SetPoints(*record.GetGradation(1), {{0, 0}, {100, 150}, {255, 255}});   // red only
    record.SetGamma(2.4f);
    // Three tables of 256 bytes, then 8 guard bytes whose pattern reveals a write past the end.
    std::vector<uint8_t> out(768 + 8, 0xA5);
    record.Build8BitChannelTables(out.data());
    // The tables lie one after another by channel: input 10 of channel 2 is at 1 x 256 + 10 = 266.
    for (int32_t c = 1; c <= 3; ++c)
        for (int32_t i = 0; i < 256; ++i)
            ASSERT_EQ(out[size_t((c - 1) * 256 + i)], record.GetChannelCurve(c)->Lookup8(i)) << c << " " << i;
    EXPECT_NE(std::vector<uint8_t>(out.begin(), out.begin() + 256),
              std::vector<uint8_t>(out.begin() + 256, out.begin() + 512));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 256, out.begin() + 512),
              std::vector<uint8_t>(out.begin() + 512, out.begin() + 768));
    EXPECT_EQ(out[768], 0xA5);   // nothing past the three tables
}

TEST(ToneNetwork, GrayBalanceMapsEachGrayPointOntoTheMean)
{
    CImageCorrection record;
    record.SetGray(0, 128);
    record.SetGray(1, 130);
    record.SetGray(2, 120);
    record.SetGray(3, 110);
    record.UpdateGrayBalance();
    // X is the channel's own gray and Y the mean of channels 1 to 3: (130 + 120 + 110) / 3 = 120.
    // The 128 set for index 0 takes no part; with it the mean would be 122.
    const float expected[3][2] = {{130, 120}, {120, 120}, {110, 120}};
    for (int32_t c = 1; c <= 3; ++c) {
        EXPECT_EQ(record.GetGrayBalanceCurve(c)->GetX(), expected[c - 1][0]) << c;
        EXPECT_EQ(record.GetGrayBalanceCurve(c)->GetY(), expected[c - 1][1]) << c;
    }
    // Red is pulled down at its gray point, blue lifted; green stays.
    OnlyCurves(record);
    // Must follow OnlyCurves, which has just turned this flag off; without it the gray balance
    // would not act on the tables.
    record.SetApplyHistogram(true);
    record.BuildChannelLUTs();
    EXPECT_LT(record.GetChannelLUT(1)[130 * 64], 130 * 64);
    EXPECT_GT(record.GetChannelLUT(3)[110 * 64], 110 * 64);
    EXPECT_NEAR(record.GetChannelLUT(2)[120 * 64], 120 * 64, 1);

    // Takes effect on the curves at once: the lookups return their input with no build or update
    // in between.
    record.SetGrayBalanceEnabled(false);
    for (int32_t c = 1; c <= 3; ++c)
        EXPECT_EQ(record.GetGrayBalanceCurve(c)->Lookup14(130 * 64), 130 * 64) << c;
}

TEST(ToneNetwork, GradationSliderMovesItsCurve)
{
    CImageCorrection record;
    record.SetGradationSlider(1, 20);   // no curve: only the value
    EXPECT_EQ(record.GetSliderCurve(1), nullptr);
    record.SetSliderCurve(1, new CSinglePointCurve);
    // Repeated because the first call found no curve to move, and attaching one does not apply the
    // stored value.
    record.SetGradationSlider(1, 20);
    EXPECT_EQ(record.GetGradationSlider(1), 20);
    // The value 20 gives X = 128 - 20 but Y = 127 + 20, so the point is not symmetric about 128.
    EXPECT_EQ(record.GetSliderCurve(1)->GetX(), 108.0f);
    EXPECT_EQ(record.GetSliderCurve(1)->GetY(), 147.0f);
    record.SetSliderCurve(1, new CSinglePointCurve);   // the one it replaces is deleted
    // The new curve stands at 128 although the slider value of 20 was set earlier; a replaced
    // curve needs SetGradationSlider again.
    EXPECT_EQ(record.GetSliderCurve(1)->GetX(), 128.0f);
}

TEST(ColorCorrectionMatrix, SumsAddTheAdjustmentsAndSaturation)
{
    CImageCorrection record;
    record.SetColorCorr(2, 1, 10);   // green hue, cyan adjustment
    record.SetSaturation(5);
    record.UpdateColorCorrectionSums();
    // Rows: red, green, blue output; columns: red, green, blue, cyan, magenta, yellow hue.
    const int16_t expected[3][6] = {{0, 5, 5, 5, 0, 0}, {5, 10, 5, 0, 5, 0}, {5, 15, 0, 0, 0, 5}};
    for (int32_t c = 1; c <= 3; ++c)
        for (int32_t h = 1; h <= 6; ++h)
            EXPECT_EQ(record.GetColorCorrectionSum(c, h), expected[c - 1][h - 1]) << c << " " << h;

    // A damaged matrix saturates the sums instead of flipping their sign.
    for (int32_t h = 1; h <= 6; ++h)
        for (int32_t a = 1; a <= 6; ++a)
            record.SetColorCorr(h, a, (h + a) % 2 ? int16_t(-32768) : int16_t(32767));
    // The exact totals are -32769 and 32771. Cut to 16 bits they would wrap to 32767 and -32765,
    // turning a strong correction into its opposite.
    record.UpdateColorCorrectionSums();
    EXPECT_EQ(record.GetColorCorrectionSum(1, 1), -32768);   // -32768 + 32767 - 32768
    EXPECT_EQ(record.GetColorCorrectionSum(1, 2), 32767);    // 32767 - 32768 + 32767 + 5
}

TEST(ColorCorrectionMatrix, WhetherThereIsACorrection)
{
    CImageCorrection record;
    // No sums update comes before these calls: the answer follows the entries and Saturation
    // directly, and a negative value counts as well.
    EXPECT_FALSE(record.HasColorCorrection());
    record.SetColorCorr(6, 6, -3);
    EXPECT_TRUE(record.HasColorCorrection());
    record.SetColorCorr(6, 6, 0);
    record.SetSaturation(-20);
    EXPECT_TRUE(record.HasColorCorrection());
    // Entries that cancel Saturation are still a correction.
    for (int32_t h = 1; h <= 6; ++h)
        for (int32_t a = 1; a <= 6; ++a)
            record.SetColorCorr(h, a, 20);
    EXPECT_TRUE(record.HasColorCorrection());
}

TEST(ColorCorrectionMatrix, ApplyMovesOnlyThePixelsOwnHues)
{
    const uint16_t in[] = {12000, 4000, 4000,    // red
                           2000, 10000, 10000,   // cyan
                           16000, 100, 100,      // deep red
                           7000, 7000, 7000};    // gray
    uint16_t out[std::size(in)];

    CImageCorrection record;
    record.UpdateColorCorrectionSums();
    // 0xBEEF is 48879, above the 14-bit maximum of 16383, so no corrected sample can be mistaken
    // for it.
    std::fill(std::begin(out), std::end(out), 0xBEEF);
    record.ApplyColorCorrection(4, in, out);
    for (uint16_t v : out)
        EXPECT_EQ(v, 0xBEEF);   // no correction: the output is not touched

    record.SetSaturation(100);
    record.SetColorCorr(1, 4, 10);   // red hue, more red
    record.UpdateColorCorrectionSums();
    // With the flag off the output stays unwritten even though a correction is set, so a caller
    // must not expect a copy of the input there.
    record.SetApplyCC(false);
    record.ApplyColorCorrection(4, in, out);
    EXPECT_EQ(out[0], 0xBEEF);
    record.SetApplyCC(true);
    record.ApplyColorCorrection(4, in, out);
    // Each output loses its sum in percent of the pixel's largest minus smallest value, and stops
    // at 0. The first red is 12000 - 10 x 8000 / 100 = 11200, the deep red loses 10 x 15900 / 100
    // = 1590, and gray has a difference of 0, so no matrix can change it.
    const uint16_t expected[] = {12000 - 800, 0, 0,   // 4000 - 100 x 8000 / 100 goes below 0
                                 0, 10000, 10000,     // red 2000 - 100 x 8000 / 100
                                 16000 - 1590, 0, 0,  // its own hue only
                                 7000, 7000, 7000};
    for (size_t i = 0; i < std::size(in); ++i)
        EXPECT_EQ(out[i], expected[i]) << i;

    // In place, and a slight saturation that leaves the cyan's red inside the range.
    record.SetSaturation(10);
    record.SetColorCorr(1, 4, 0);
    // Repeated after each change of Saturation or an entry, before the correction is applied
    // again.
    record.UpdateColorCorrectionSums();
    uint16_t line[std::size(in)];
    std::copy(std::begin(in), std::end(in), line);
    record.ApplyColorCorrection(4, line, line);
    EXPECT_EQ(line[1], 4000 - 800);
    EXPECT_EQ(line[2], 4000 - 800);
    EXPECT_EQ(line[3], 2000 - 800);
    EXPECT_EQ(line[4], 10000);
}

TEST(ColorCorrectionMatrix, HueSectors)
{
    struct sCase {
        int32_t r, g, b, sector;
    };
    // Sectors are numbered like the hues of the matrix: red, green, blue, cyan, magenta, yellow.
    // Gray and black count as 1. In 9000, 8000, 1000 the middle value lies nearer the largest than
    // the smallest, and the result is yellow, 6, not red.
    const sCase kCases[] = {
        {5000, 5000, 5000, 1}, {0, 0, 0, 1},         {16383, 0, 0, 1},   {0, 16383, 0, 2},
        {0, 0, 16383, 3},      {0, 16383, 16383, 4}, {16383, 0, 16383, 5}, {16383, 16383, 0, 6},
        {9000, 8000, 1000, 6}, {3000, 9000, 8000, 4},
    };
    for (const sCase& c : kCases)
        EXPECT_EQ(CImageCorrection::GetHueSector(c.r, c.g, c.b), c.sector) << c.r << " " << c.g << " " << c.b;
}
