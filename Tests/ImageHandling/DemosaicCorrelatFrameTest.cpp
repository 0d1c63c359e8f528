// The correlation demosaic's frame: inputs and tuning, the rotation geometry, white balance,
// the moire stage, the output gain with its highlight variants, the diagnostic run and the
// refusal of unusable inputs.
#include "DemosaicCorrelatTestSupport.h"
#include "InstalledDebugManager.h"
#include "MoireStageSupport.h"
#include "NumpyReference.h"
#include "UDemosaicCorrelat.h"
#include "UGenImage.h"
#include "UGridMap.h"
#include "UHighlightRecoverer.h"
#include "UMorphology.h"
#include "UMosaicImage.h"
#include "URgbImage.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#ifndef ZR_CORRELAT_MODEL
#define ZR_CORRELAT_MODEL ""
#endif

namespace {
// The name is taken by value, so a test can pass a literal and the manager still gets a named,
// modifiable string. A value of 1 turns a switch on; numeric keys pass their own.
void SetKey(CDebugManager& manager, std::string name, double value = 1)
{
    manager.SetKey(name, false, value);
}

// Stands in for the application's task queues: it counts the abort queries and can answer one of
// them with a stop, so a test can end a pass at an exact point. With stopAtQuery 0 it never stops.
class CRecordingQueues : public CTaskQueues {
public:
    explicit CRecordingQueues(int32_t stopAtQuery) : CTaskQueues(nullptr), fStopAt(stopAtQuery) { SetTotal(1000); }
    bool IsAborted() override
    {
        ++fAsked;
        // Once reached, the stop holds: with fStopAt 2 the first query is answered false, the
        // second and every later one true.
        return fStopAt > 0 && fAsked >= fStopAt;
    }
    void PostProgress(uint32_t packed) override
    {
        // Only the low 16 bits of the packed value are kept; the base class still gets the whole
        // value, so its own handling goes on.
        fPosted.push_back(packed & 0xFFFF);
        CTaskQueues::PostProgress(packed);
    }
    int32_t fStopAt;
    int32_t fAsked = 0;
    std::vector<uint32_t> fPosted;
};

// Runs the model's source and then the body in one Python namespace, so the body can call the
// model's functions, such as geometry and column_range, by name.
std::string ModelScript(const std::string& body)
{
    return std::string("exec(open('") + ZR_CORRELAT_MODEL + "').read())\n" + body;
}
}   // namespace

TEST(DemosaicCorrelatFrame, TuningFollowsTheInputs)
{
    CInstalledDebugManager<> debug;
    const struct {
        int32_t fLevel;
        double fFlatness;
        int32_t fGrid;
        // The level left after clamping to 0..5: 7 is kept as 5 and -2 as 0. Such a row expects
        // the tuning of the clamped level and one log message; rows whose level is kept expect no
        // message.
        int32_t fKept;
    } levels[] = {{0, 0.08, 0, 0}, {1, 0.08, 2, 1}, {2, 0.04, 2, 2}, {3, 0.03, 2, 3},
                  {4, 0.03, 2, 4}, {5, 0.03, 4, 5}, {7, 0.03, 4, 5}, {-2, 0.08, 0, 0}};
    for (const auto& c : levels) {
        SCOPED_TRACE(c.fLevel);
        // The log has to exist before Make, because the clamping message is written while the
        // demosaic is being built.
        sCorrelatLog log;
        sCorrelatSetup s;
        s.fMoireLevel = c.fLevel;
        auto d = s.Make();
        EXPECT_DOUBLE_EQ(d->fPassParams[0], c.fFlatness);
        EXPECT_EQ(d->fMoireGridSize, c.fGrid);
        EXPECT_EQ(d->fMoireLevel, c.fKept);
        EXPECT_EQ(d->fMoireOn, c.fKept > 0);
        EXPECT_EQ(log.Count("outside 0..5"), c.fLevel == c.fKept ? 0 : 1);
    }
    // Each row is the black deviation, then what parameter 43 and parameter 42 become. Mind the
    // order: the second column belongs to index 43. A deviation four times as large (10 to 40)
    // only doubles parameter 43 (5 to 10), while parameter 42 stays at 20.
    const double deviations[][3] = {{10, 5, 20}, {40, 10, 20}, {100, 16, 20}};
    for (const auto& c : deviations) {
        sCorrelatSetup s;
        s.fBlackSD = c[0];
        auto d = s.Make();
        EXPECT_EQ(d->fPassParams[41], c[0]);
        EXPECT_EQ(d->fPassParams[43], c[1]) << c[0];
        EXPECT_EQ(d->fPassParams[42], c[2]);
    }
    {
        sCorrelatSetup s;
        EXPECT_EQ(s.Make()->fPassParams[45], 2.0);
        // The key is read when a demosaic is built: the one made before this line has the default
        // of 2, the next one made from the same setup has 3.
        SetKey(debug.fManager, "MaxRidgeContrib", 3);
        EXPECT_EQ(s.Make()->fPassParams[45], 3.0);
    }
    {
        sCorrelatSetup s;
        // A negative clip level stands for no limit of its own: the full 16-bit range, 65535, is
        // used for the picture and for both limits of each channel.
        s.fClipLevel = -1;
        auto d = s.Make();
        EXPECT_EQ(d->fClipLevel, 65535);
        for (int32_t c = 0; c < 3; ++c) {
            EXPECT_EQ(d->fChannelClip[c], 65535);
            EXPECT_EQ(d->fChannelClip2[c], 65535);
        }
    }
    // Highlight level: 0 none, else the plain variant or, under the key, the interpolating one.
    const struct {
        int32_t fLevel;
        bool fKey;
        int32_t fMode;
    } modes[] = {{0, false, 0}, {0, true, 0}, {1, false, 3}, {1, true, 5}};
    for (const auto& c : modes) {
        // A manager for each row, so that a key set for one row cannot reach the next.
        CInstalledDebugManager<> keys;
        if (c.fKey)
            SetKey(keys.fManager, "InterpolHighlight");
        sCorrelatSetup s;
        s.fHighlightLevel = c.fLevel;
        s.fGains[0] = 2, s.fGains[2] = 1.5;
        auto d = s.Make();
        EXPECT_EQ(d->fHighlightMode, c.fMode);
        EXPECT_EQ(d->fRunDeSat, c.fMode != 0);
        EXPECT_EQ(d->fUseNormGains, c.fMode != 0);
        // In a highlight mode the output gain has to bring back what the normalised white balance
        // leaves out, here the largest gain of 2. Without one the white balance applies the full
        // gains and 1 remains.
        EXPECT_DOUBLE_EQ(d->fHighlightGain, c.fMode != 0 ? 2.0 : 1.0);
    }
}

// Every input distinct, so that two inputs of one type swapped show.
TEST(DemosaicCorrelatFrame, InputsKeepTheirMeaning)
{
    CInstalledDebugManager<> debug;
    CTaskQueues queues(nullptr);
    sCorrelatSetup s;
    s.fBayerWidth = 150, s.fBayerHeight = 170;
    s.fWidth = 100, s.fHeight = 80, s.fLeft = -3, s.fTop = 5;
    s.fXOffset = 16, s.fYOffset = 24, s.fRotation = 90, s.fMoireLevel = 3;
    s.fTotalGain = 1.7, s.fBlackSD = 12, s.fClipLevel = 50000, s.fHighlightLevel = 1;
    s.fGains[0] = 2.5, s.fGains[1] = 1.25, s.fGains[2] = 1.0;
    s.fMoireSimd = true, s.fQueues = &queues;
    auto d = s.Make();
    EXPECT_EQ(d->fRefused, nullptr);
    EXPECT_EQ(d->fBayerWidth, 150);
    EXPECT_EQ(d->fBayerHeight, 170);
    EXPECT_EQ(d->fRgbRect.fLeft, -3);
    EXPECT_EQ(d->fRgbRect.fTop, 5);
    EXPECT_EQ(d->fRgbWidth, 100);
    EXPECT_EQ(d->fRgbHeight, 80);
    EXPECT_EQ(d->fBayerXStart, 16);
    EXPECT_EQ(d->fBayerYStart, 24);
    // At 90 degrees the mosaic's columns run along the picture's height and its rows along the
    // width, so the x limit is 16 + 80 = 96 and the y limit 24 + 100 = 124. Adding the width to
    // the x offset would give 116.
    EXPECT_EQ(d->fMaxXBayerRgb, 16 + 80);
    EXPECT_EQ(d->fMaxYBayerRgb, 24 + 100);
    EXPECT_EQ(d->fRotation, 90);
    EXPECT_EQ(d->fMoireLevel, 3);
    EXPECT_DOUBLE_EQ(d->ftotGain, 1.7);
    EXPECT_DOUBLE_EQ(d->fPassParams[41], 12);
    EXPECT_EQ(d->fClipLevel, 50000);
    EXPECT_EQ(d->fHighlightMode, 3);
    EXPECT_EQ(d->fGains, s.fGains);
    EXPECT_DOUBLE_EQ(d->fMaxGain, 2.5);
    // Normalised gains are divided by the largest one: 1.25 / 2.5 = 0.5. The highlight gain then
    // carries the total gain times that largest gain, 1.7 * 2.5 = 4.25.
    EXPECT_DOUBLE_EQ(d->fNormGains[1], 0.5);
    EXPECT_DOUBLE_EQ(d->fHighlightGain, 1.7 * 2.5);
    EXPECT_TRUE(d->fMoireSimd);
    EXPECT_EQ(d->fTaskQueues, &queues);
    // Both images wrap the setup's vectors instead of copying them, so the setup must outlive the
    // demosaic and its vectors must not be reallocated in between.
    EXPECT_EQ(d->fBayerImage->fBuffer, static_cast<void*>(s.fMosaic.data()));
    EXPECT_EQ(d->fRGBImage->fBuffer, static_cast<void*>(s.fRgb.data()));
    // Offsets count samples, one for each mosaic site: with a width of 150, entry 0 is one row up
    // and entry 5 two rows down.
    EXPECT_EQ(d->fBayerLineOffsets[0], -150);
    EXPECT_EQ(d->fBayerLineOffsets[5], 300);
    // At 90 degrees one mosaic row down is one RGB pixel to the left, hence -3 samples, and two
    // rows up are +6. One mosaic column to the left is a whole RGB line up, 3 * 100 = 300 samples
    // back.
    EXPECT_EQ(d->fRgbLines1Down[0], -3);
    EXPECT_EQ(d->fRgbLines1Down[2], 6);
    EXPECT_EQ(d->fRgb1Left, -300);
    EXPECT_EQ(d->fRgb1Right, 300);
    const int32_t pairs[6] = {0, 10, 13, 1, 11, 12};
    for (int32_t i = 0; i < 6; ++i)
        EXPECT_EQ(d->fPairIndex[i], pairs[i]);
    EXPECT_TRUE(d->fNoMaskErosion);
    EXPECT_EQ(d->fGradAB, nullptr);
    EXPECT_EQ(d->fMoireMask, nullptr);
}

TEST(DemosaicCorrelatFrame, RotationGeometry)
{
    CInstalledDebugManager<> debug;
    const int32_t W = 100, H = 80;
    const struct {
        int32_t fRotation;
        // The first value is the RGB samples passed for each mosaic column, the second the samples
        // for each mosaic row, the third the RGB rows for each mosaic row. At 90 degrees a column
        // step is a full RGB line (300) and a row step one pixel back (-3), so the third is 0.
        int32_t fSteps[3];    // x, xy, y increments
        // The ends lie outside the walk. At 0 degrees x runs from 0 up to 300 and y up to 80; at
        // 180 degrees both count down from 297 and 79, so their ends are -1.
        int32_t fStarts[4];   // x start, y start, x end, y end
        int32_t fDown, fLeft;
        // The returned value first, then the four output arguments in order. At 0 degrees with
        // margins of 6 the mosaic rows are bounded by 16 + 6 = 22 and 16 + 80 - 6 = 90, and the
        // RGB rows by 6 and 74.
        int32_t fRows[5];        // GetBayerRowRange(6, 6)
        // The site lies 20 rows and 10 columns inside the area. At 90 degrees that gives row 10
        // and column 99 - 20 = 79, at 180 degrees row 79 - 20 = 59 and column 99 - 10 = 89, at 270
        // degrees row 79 - 10 = 69 and column 20.
        int32_t fRow, fColumn;   // where mosaic (row 36, column 26) lands
    } cases[] = {
        {0, {3, 0, 1}, {0, 0, 3 * W, H}, 3 * W, -3, {22, 90, 6, 74, 0}, 20, 10},
        {90, {3 * W, -3, 0}, {3 * (W - 1), 1, 3 * (W - 1) + 3 * W * H, 0}, -3, -3 * W, {22, 110, 1, 0, -318}, 10, 79},
        {180, {-3, 0, -1}, {3 * (W - 1), H - 1, -1, -1}, -3 * W, 3, {22, 90, 73, 5, 0}, 59, 89},
        {270, {-3 * W, 3, 0}, {0, H - 1, -3 * W * H, 0}, 3, 3 * W, {16, 111, 79, 0, 0}, 69, 20},
    };
    std::vector<double> columnData, ours;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fRotation);
        sCorrelatSetup s;
        // A square of 16 + 100 + 16 holds the longer side of the picture with its border in either
        // direction, so one mosaic serves all four rotations.
        s.fBayerWidth = s.fBayerHeight = 132;
        s.fWidth = W, s.fHeight = H, s.fXOffset = s.fYOffset = 16, s.fRotation = c.fRotation;
        s.fMosaic.assign(132 * 132, 1000);
        // An even row and an even column make a red site, so the marker has to turn up in channel
        // 0 of exactly one pixel.
        s.At(36, 26) = 1234;
        auto d = s.Make();
        EXPECT_EQ(d->fRgbXIncrement, c.fSteps[0]);
        EXPECT_EQ(d->fRgbXYIncrement, c.fSteps[1]);
        EXPECT_EQ(d->fRgbYIncrement, c.fSteps[2]);
        EXPECT_EQ(d->fRgbXStart, c.fStarts[0]);
        EXPECT_EQ(d->fRgbYStart, c.fStarts[1]);
        EXPECT_EQ(d->fRgbXEnd, c.fStarts[2]);
        EXPECT_EQ(d->fRgbYEnd, c.fStarts[3]);
        EXPECT_EQ(d->fRgbLines1Down[0], c.fDown);
        EXPECT_EQ(d->fRgb1Left, c.fLeft);
        int32_t rows[5];
        rows[0] = d->GetBayerRowRange(6, 6, rows[1], rows[2], rows[3], rows[4]);
        for (int32_t i = 0; i < 5; ++i)
            EXPECT_EQ(rows[i], c.fRows[i]) << "value " << i;
        // Collects the questions (rotation and margin) and our answers (seven values each) over
        // all rotations; the model is asked once after the loop, and its 12 * 7 = 84 values must
        // come in the same order.
        for (int32_t margin : {0, 6, 20}) {
            int32_t v[7];
            v[0] = d->GetBayerColumnRange(margin, v[1], v[2], v[3], v[4], v[5], v[6]);
            columnData.insert(columnData.end(), {double(c.fRotation), double(margin)});
            ours.insert(ours.end(), v, v + 7);
        }
        // The pass is called on its own, not through Run, so neither white balance nor output gain
        // can change the marker's value before it is looked for.
        ASSERT_TRUE(d->NoGradientPass());
        int32_t found = 0;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x)
                if (s.Pixel(y, x)[0] == 1234) {
                    EXPECT_EQ(y, c.fRow);
                    EXPECT_EQ(x, c.fColumn);
                    ++found;
                }
        EXPECT_EQ(found, 1);
    }
    // Only the comparison with the model needs numpy, so the skip stands after the checks above,
    // which run everywhere.
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(ModelScript("for i in range(0, len(data), 2):\n"
                                     "    g = geometry(int(data[i]), 100, 80, 16, 16)\n"
                                     "    out(np.array(column_range(g, int(data[i + 1]))))\n"),
                         columnData, model));
    EXPECT_EQ(model, ours);
}

TEST(DemosaicCorrelatFrame, WhiteBalanceInPlace)
{
    CInstalledDebugManager<> debug;
    for (int32_t highlight : {0, 1}) {
        SCOPED_TRACE(highlight);
        sCorrelatSetup s;
        s.fGains[0] = 2.0, s.fGains[2] = 1.5, s.fHighlightLevel = highlight;
        auto d = s.Make(40000);
        ASSERT_TRUE(d->Neutralize());
        // Indexed by the parity of row and column: red at even/even, blue at odd/odd, green
        // elsewhere. Without a highlight mode red is 40000 * 2 = 80000, cut to 65535, and blue
        // 60000. In a highlight mode the gains are divided by 2 first, giving 40000, 20000 and
        // 30000, so nothing clips.
        const uint16_t expected[2][2] = {{uint16_t(highlight ? 40000 : 65535), uint16_t(highlight ? 20000 : 40000)},
                                         {uint16_t(highlight ? 20000 : 40000), uint16_t(highlight ? 30000 : 60000)}};
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x)
                EXPECT_EQ(s.At(y, x), expected[y & 1][x & 1]) << y << "," << x;
    }
    // Progress and stop every 2048 rows.
    for (int32_t stopAt : {0, 2}) {
        SCOPED_TRACE(stopAt);
        CRecordingQueues queues(stopAt);
        sCorrelatSetup s;
        // 4100 rows contain three multiples of 2048 (0, 2048 and 4096), hence three queries when
        // nothing stops the walk. The RGB area is only 2 x 2, which shows that the white balance
        // covers the whole mosaic and not just the part that is developed.
        s.fBayerWidth = 4, s.fBayerHeight = 4100, s.fWidth = s.fHeight = 2, s.fXOffset = s.fYOffset = 0;
        // Only green gets a gain, so the rows checked below are read at green sites, where row
        // plus column is odd: 100 becomes 200 once a row has been done.
        s.fGains[1] = 2;
        s.fQueues = &queues;
        auto d = s.Make(100);
        EXPECT_EQ(d->Neutralize(), stopAt == 0);
        EXPECT_EQ(queues.fAsked, stopAt == 0 ? 3 : 2);
        // Progress advances only after a query that lets the work go on: a stop at the second
        // query leaves a count of 1.
        EXPECT_EQ(d->fProgressCount, stopAt == 0 ? 3 : 1);
        EXPECT_EQ(s.At(2049, 0), 200);
        EXPECT_EQ(s.At(2050, 1), stopAt == 0 ? 200 : 100);   // rows after the stop stay as they were
    }
}

TEST(DemosaicCorrelatFrame, OutputGainAndShowMosaic)
{
    CInstalledDebugManager<> debug;
    {
        sCorrelatSetup s;
        s.fTotalGain = 2.0;
        auto d = s.Make();
        // The samples are written after Make, because Make fills the RGB buffer. Doubling takes
        // 40000 to 80000, which must stay at 65535 and not wrap round.
        s.fRgb[0] = 40000, s.fRgb[1] = 100, s.fRgb[2] = 0;
        EXPECT_TRUE(d->ApplyOutputGain());
        EXPECT_EQ(s.fRgb[0], 65535);
        EXPECT_EQ(s.fRgb[1], 200);
        EXPECT_EQ(s.fRgb[2], 0);
        s.fTotalGain = 1.0;
        // The gain is taken over when a demosaic is built, so the change in the setup needs a new
        // one.
        auto same = s.Make();
        s.fRgb[0] = 12345;
        same->ApplyOutputGain();
        EXPECT_EQ(s.fRgb[0], 12345);
    }
    // Offsets other than 0 keep the walk inside the picture at every rotation.
    for (int32_t rotation : {0, 90, 180, 270}) {
        sCorrelatSetup s;
        s.fWidth = s.fHeight = 30, s.fRotation = rotation;
        EXPECT_TRUE(s.Make()->ShowMosaic(true)) << rotation;
    }
    for (bool grey : {false, true}) {
        SCOPED_TRACE(grey);
        sCorrelatSetup s;
        s.fXOffset = s.fYOffset = 0;
        // The mosaic has to have its full size before Make wraps it. The ramp gives each site its
        // own value, so a pixel taken from a wrong site shows at once.
        s.fMosaic.resize(size_t(s.fBayerWidth) * s.fBayerHeight);
        for (size_t i = 0; i < s.fMosaic.size(); ++i)
            s.fMosaic[i] = uint16_t(100 + i);
        const std::vector<uint16_t> mosaic = s.fMosaic;
        auto d = s.Make();
        ASSERT_TRUE(d->ShowMosaic(grey));
        for (int32_t y = 0; y < s.fHeight; ++y)
            for (int32_t x = 0; x < s.fWidth; ++x) {
                const uint16_t v = mosaic[size_t(y) * s.fBayerWidth + x];
                // The two parities add up to the channel: 0 red, 1 green, 2 blue. With offsets of
                // 0 the pixel and its mosaic site share the same coordinates. In grey all three
                // channels take the site's value.
                const int32_t channel = (y & 1) + (x & 1);
                for (int32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(s.Pixel(y, x)[c], c == channel || grey ? v : 0) << y << "," << x << "," << c;
            }
    }
}

// At 90, 180 and 270 degrees the diagnostic run and the no-gradient pass give the 0 degree
// picture turned, pixel for pixel away from the borders.
TEST(DemosaicCorrelatFrame, TurnedPicturesEqualTheTurnedPicture)
{
    CInstalledDebugManager<> debug;
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    std::mt19937 random(99);
    std::vector<uint16_t> mosaic(72 * 72);
    // A ramp along the rows, a little noise and a brighter line every ninth row: the scene has no
    // symmetry that could hide a wrong turn or a mirrored picture.
    for (size_t i = 0; i < mosaic.size(); ++i)
        mosaic[i] = uint16_t(3000 + (i % 72) * 20 + random() % 40 + ((i / 72) % 9 == 0 ? 2000 : 0));
    enum { eShow, ePass, eRun };
    for (int32_t what : {eShow, ePass, eRun}) {
        SCOPED_TRACE(what == eShow ? "ShowMosaic" : what == ePass ? "NoGradientPass" : "Run");
        std::vector<double> data = {56, 48};
        for (int32_t rotation : {0, 90, 180, 270}) {
            sCorrelatSetup s;
            s.fBayerWidth = s.fBayerHeight = 72;
            // Width and height change places at 90 and 270 degrees, so every rotation develops the
            // same part of the mosaic.
            s.fWidth = rotation % 180 ? 48 : 56, s.fHeight = rotation % 180 ? 56 : 48;
            s.fXOffset = s.fYOffset = what == eShow ? 0 : 8;
            s.fRotation = rotation;
            // A fresh copy for each rotation, since Run white-balances the mosaic in place and the
            // next run would start from changed values.
            s.fMosaic = mosaic;
            if (what == eRun) {   // white balance, moire stage, passes and output gain
                s.fGains[0] = 1.3, s.fGains[2] = 1.6, s.fTotalGain = 1.5, s.fMoireLevel = 3;
            }
            auto d = s.Make();
            ASSERT_TRUE(what == eShow ? d->ShowMosaic(false) : what == ePass ? d->NoGradientPass() : d->Run());
            data.insert(data.end(), s.fRgb.begin(), s.fRgb.end());
        }
        // Each turned picture turned back (clockwise turns counted by np.rot90's k = -1 steps).
        std::vector<double> worst;
        // The data holds the size of the unturned picture and then the four pictures one after the
        // other. Cutting 16 pixels from each side of the 56 x 48 picture leaves 24 x 16 pixels to
        // compare.
        ASSERT_TRUE(RunNumpy("W, H = int(data[0]), int(data[1])\n"
                             "n = W * H * 3\n"
                             "p0 = data[2:2 + n].reshape(H, W, 3)\n"
                             "res = []\n"
                             "for k, i in ((1, 1), (2, 2), (3, 3)):\n"
                             "    shape = (W, H, 3) if k % 2 else (H, W, 3)\n"
                             "    pk = data[2 + i * n:2 + (i + 1) * n].reshape(shape)\n"
                             "    back = np.rot90(pk, k)\n"
                             "    res.append(np.abs(back - p0)[16:-16, 16:-16].max())\n"
                             "out(np.array(res))\n",
                             data, worst));
        ASSERT_EQ(worst.size(), 3u);
        for (double w : worst)
            EXPECT_EQ(w, 0);
    }
}

// The border a development grows its area by for each moire level.
TEST(DemosaicCorrelatFrame, ExtraMargins)
{
    CInstalledDebugManager<> debug;
    // Levels outside 0..5 get the largest margin, 32, also for -1. This differs from building a
    // demosaic, where a negative level counts as 0.
    const int32_t margins[][2] = {{0, 0}, {1, 16}, {2, 16}, {3, 16}, {4, 24}, {5, 32}, {6, 32}, {-1, 32}};
    for (const auto& m : margins)
        EXPECT_EQ(CDemosaicCorrelat::GetExtraMargin(m[0]), m[1]) << "level " << m[0];
}

TEST(DemosaicCorrelatFrame, RefusesUnusableInputs)
{
    CInstalledDebugManager<> debug;
    const struct {
        const char* fWhat;
        // Spoils one input of an otherwise usable setup. Moving the x offset to 10, for example,
        // makes the 40 columns end at 50 in a mosaic 48 wide.
        std::function<void(sCorrelatSetup&)> fSpoil;
        const char* fLine;
    } cases[] = {
        {"total gain 0.1", [](sCorrelatSetup& s) { s.fTotalGain = 0.1; }, "refused"},
        {"rotation 45", [](sCorrelatSetup& s) { s.fRotation = 45; }, "refused"},
        {"width 0 at 90 degrees", [](sCorrelatSetup& s) { s.fRotation = 90, s.fWidth = 0; }, "refused"},
        {"area past the mosaic", [](sCorrelatSetup& s) { s.fXOffset = 10; }, "refused"},
        {"no mosaic", [](sCorrelatSetup& s) { s.fNoMosaic = true; }, "BayerImage invalid - not enough memory ?"},
        {"no RGB buffer", [](sCorrelatSetup& s) { s.fNoRgb = true; }, "RGBImage invalid - not enough memory ?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        for (bool show : {false, true}) {
            sCorrelatLog log;
            sCorrelatSetup s;
            c.fSpoil(s);
            // Known fills, 1000 in the mosaic and 7 in the picture, so the checks below can tell
            // that a refused call wrote to neither.
            auto d = s.Make(1000, 7);
            EXPECT_FALSE(show ? d->ShowMosaic(false) : d->Run());
            EXPECT_EQ(log.Count(c.fLine), 1);
            EXPECT_EQ(s.fRgb, std::vector<uint16_t>(s.fRgb.size(), 7));
            EXPECT_EQ(s.fMosaic, std::vector<uint16_t>(s.fMosaic.size(), 1000));
        }
    }
    // Direction codes that cannot be allocated: false, nothing kept.
    const auto saved = CDemosaicCorrelat::sNewGradAB;
    // The allocation hook is static and shared by all tests, so it must be put back before this
    // one returns. That is why the checks up to then are EXPECT: a failing ASSERT would leave the
    // test with the hook still replaced.
    CDemosaicCorrelat::sNewGradAB = [](int32_t w, int32_t h) {
        // Wrapping a null pointer gives an image object without a buffer, which is how a failed
        // allocation looks to the caller.
        return new CGenImage(w, h, 2, CGenImage::eTypeUInt8, CGenImage::eWrapBuffer, nullptr, -1);
    };
    sCorrelatSetup s;
    auto d = s.Make();
    EXPECT_FALSE(d->Run());
    EXPECT_EQ(d->fGradAB, nullptr);
    CDemosaicCorrelat::sNewGradAB = saved;
}

TEST(DemosaicCorrelatFrame, MoireStage)
{
    CInstalledDebugManager<> debug;
    const std::vector<uint16_t> plate = ZonePlate(128);
    // A zone plate at level 3: the run holds a mask, a grid and a chroma until the end.
    {
        sCorrelatSetup s;
        s.fBayerWidth = s.fBayerHeight = 128;
        s.fWidth = s.fHeight = 96, s.fXOffset = s.fYOffset = 16, s.fMoireLevel = 3;
        s.fMosaic = plate;
        auto d = s.Make();
        ASSERT_TRUE(d->Run());
        ASSERT_NE(d->fMoireMask, nullptr);
        ASSERT_NE(d->fMoireGrid, nullptr);
        ASSERT_NE(d->fMoireChroma, nullptr);
        EXPECT_EQ(d->fMoireGrid->fResX, 2);
        // The chroma is a view of the grid's own values and not a copy, so it is valid only as
        // long as the grid lives.
        EXPECT_EQ(d->fMoireChroma->fBuffer, static_cast<void*>(d->fMoireGrid->GetValues()));
        EXPECT_EQ(d->fGradAB, nullptr);
    }
    // The vector switch reaches the stage: the run's mask and chroma are the stage's own with
    // the same switch.
    for (bool simd : {false, true}) {
        sCorrelatSetup s;
        s.fBayerWidth = s.fBayerHeight = 128;
        s.fWidth = s.fHeight = 96, s.fXOffset = s.fYOffset = 16, s.fMoireLevel = 3, s.fMoireSimd = simd;
        s.fMosaic = plate;
        auto d = s.Make();
        // The stage is called without Run, so the mosaic has not been white-balanced and the
        // separate stage below reads the same samples from the same buffer.
        d->RunMoireStage();
        CMosaicImage mosaic(128, 128, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, s.fMosaic.data(), -1, 0);
        sMoireTestStage stage;
        stage.Run(&mosaic, 3, simd);
        ASSERT_NE(d->fMoireChroma, nullptr);
        ASSERT_NE(stage.fChroma, nullptr);
        EXPECT_EQ(std::memcmp(d->fMoireMask->fBuffer, stage.fMask->fBuffer, stage.fMask->GetBufferSize()), 0) << simd;
        EXPECT_EQ(std::memcmp(d->fMoireChroma->fBuffer, stage.fChroma->fBuffer, stage.fChroma->GetBufferSize()), 0)
            << simd;
    }
    // A flat mosaic has no moire: no mask, no grid, no chroma, and the passes run all the same.
    {
        sCorrelatSetup s;
        s.fMoireLevel = 3;
        auto d = s.Make();
        ASSERT_TRUE(d->Run());
        EXPECT_EQ(d->fMoireMask, nullptr);
        EXPECT_EQ(d->fMoireGrid, nullptr);
        EXPECT_EQ(d->fMoireChroma, nullptr);
        EXPECT_EQ(s.Pixel(16, 16)[1], 1000);
    }
    // A filter that answers no chroma drops the mask.
    {
        const auto saved = CDemosaicCorrelat::sNewMoireGrid;
        CDemosaicCorrelat::sNewMoireGrid = [](int32_t w, int32_t h, int32_t cell) {
            return new CGridMap(w, h, cell, cell, 0, 0, 1, CGenImage::eTypeFloat);
        };
        sCorrelatSetup s;
        s.fBayerWidth = s.fBayerHeight = 128;
        s.fWidth = s.fHeight = 96, s.fXOffset = s.fYOffset = 16, s.fMoireLevel = 3;
        s.fMosaic = plate;
        auto d = s.Make();
        EXPECT_TRUE(d->Run());
        EXPECT_EQ(d->fMoireChroma, nullptr);
        EXPECT_EQ(d->fMoireMask, nullptr);
        CDemosaicCorrelat::sNewMoireGrid = saved;
    }
    // The window skips the part of the mosaic outside the image (left -5, top -7).
    const struct {
        int32_t fRotation;
        // The 5 columns and 7 rows outside the image are cut from the side of the mosaic they turn
        // to. At 90 degrees the right edge becomes 128 - 7 = 121 and the bottom 120 - 5 = 115; at
        // 180 degrees they are 128 - 5 = 123 and 120 - 7 = 113.
        int32_t fWindow[4];
    } windows[] = {{0, {5, 7, 128, 120}}, {90, {0, 0, 121, 115}}, {180, {0, 0, 123, 113}}, {270, {7, 5, 128, 120}}};
    for (const auto& w : windows) {
        // The caller owns the returned rectangle.
        std::unique_ptr<CXRect> window(
            CDemosaicCorrelat::GetMoireWindow(CXRect(-5, -7, 60, 50), 128, 120, w.fRotation));
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->fLeft, w.fWindow[0]) << w.fRotation;
        EXPECT_EQ(window->fTop, w.fWindow[1]) << w.fRotation;
        EXPECT_EQ(window->fRight, w.fWindow[2]) << w.fRotation;
        EXPECT_EQ(window->fBottom, w.fWindow[3]) << w.fRotation;
    }
}

// The mask erosion of the stage, which runs only once the erosion switch is cleared and the
// developer mode "noMoireLab" is off.
TEST(DemosaicCorrelatFrame, MaskErosion)
{
    CInstalledDebugManager<> debug;
    const std::vector<uint16_t> plate = ZonePlate(128);
    for (bool lab : {false, true}) {
        CInstalledDebugManager<> keys;
        if (lab)
            SetKey(keys.fManager, "noMoireLab");
        sCorrelatSetup s;
        s.fBayerWidth = s.fBayerHeight = 128;
        s.fWidth = s.fHeight = 96, s.fXOffset = s.fYOffset = 16, s.fMoireLevel = 4;
        s.fMosaic = plate;
        auto kept = s.Make();
        kept->RunMoireStage();
        s.fMosaic = plate;
        auto eroded = s.Make();
        // A new demosaic has this switch set, so the erosion has to be enabled by hand between
        // Make and the stage.
        eroded->fNoMaskErosion = false;
        eroded->RunMoireStage();
        ASSERT_NE(kept->fMoireMask, nullptr);
        ASSERT_NE(eroded->fMoireMask, nullptr);
        // Two rounds with thresholds 19 and 23 turn the uneroded mask into the expected one. With
        // the key set no erosion may happen, and the uneroded mask itself is the reference.
        std::unique_ptr<CGenImage> expected(lab ? nullptr : ErodeMoreThr(kept->fMoireMask, 2, 255, 4, 19));
        const CGenImage& want = expected ? *expected : *kept->fMoireMask;
        ASSERT_EQ(eroded->fMoireMask->GetBufferSize(), want.GetBufferSize());
        EXPECT_EQ(std::memcmp(eroded->fMoireMask->fBuffer, want.fBuffer, want.GetBufferSize()), 0) << lab;
    }
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    std::mt19937 random(7);
    CGenImage mask(23, 17, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    auto* cells = static_cast<uint8_t*>(mask.fBuffer);
    // About a fifth of the cells are low (0 to 29), on both sides of the thresholds 19 and 23; the
    // others lie between 200 and 255, on both sides of the upper limit of 230.
    for (int32_t i = 0; i < 23 * 17; ++i)
        cells[i] = uint8_t(random() % 5 == 0 ? random() % 30 : 200 + random() % 56);
    // The last row tests the threshold's 8-bit wrap: 250, then 350 - 256 = 94, then 194. Its first
    // round changes nothing, as no value is both above 250 and at most 230.
    const struct {
        int32_t fTimes, fStep, fStart;
    } rounds[] = {{2, 4, 19}, {1, 4, 23}, {3, 100, 250}};
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.fStart);
        std::unique_ptr<CGenImage> ours(ErodeMoreThr(&mask, r.fTimes, 230, r.fStep, r.fStart));
        ASSERT_NE(ours, nullptr);
        std::vector<double> data = {double(r.fTimes), double(r.fStep), double(r.fStart)};
        data.insert(data.end(), cells, cells + 23 * 17);
        std::vector<double> model;
        // Each round reads the mask as it was before the round and writes to a copy, so a lowered
        // cell does not spread further until the next round. Border cells are never the centre of
        // a window, yet they can be lowered as neighbours; values above 230 stay.
        ASSERT_TRUE(RunNumpy("n, step, thr = int(data[0]), int(data[1]), int(data[2])\n"
                             "m = data[3:].reshape(17, 23).astype(np.int64)\n"
                             "for _ in range(n):\n"
                             "    c = m.copy()\n"
                             "    for i in range(1, 16):\n"
                             "        for j in range(1, 22):\n"
                             "            if m[i, j] <= thr:\n"
                             "                w = c[i - 1:i + 2, j - 1:j + 2]\n"
                             "                w[(w > thr) & (w <= 230)] = thr\n"
                             "    m = c\n"
                             "    thr = (thr + step) % 256\n"
                             "out(m)\n",
                             data, model));
        const auto* got = static_cast<const uint8_t*>(ours->fBuffer);
        EXPECT_EQ(std::vector<double>(got, got + 23 * 17), model);
    }
    // No rounds give a null pointer and not a copy of the mask, so a caller has to be ready for
    // it.
    EXPECT_EQ(ErodeMoreThr(&mask, 0, 255, 4, 19), nullptr);
}

TEST(DemosaicCorrelatFrame, DumpsUnderTheKey)
{
    CInstalledDebugManager<> debug;
    // The key has to be set before Make, which takes it over into fDumpCDM.
    SetKey(debug.fManager, "DumpCDM");
    sCorrelatSetup s;
    auto d = s.Make();
    EXPECT_TRUE(d->fDumpCDM);
    const std::string folder = d->fBayerImage->fDumpFolder;
    ASSERT_TRUE(d->Run());
    // The file names carry the size of the image dumped: 48 x 40 for the white-balanced mosaic, 40
    // x 32 for the developed picture.
    EXPECT_TRUE(std::filesystem::exists(folder + "NeutralizedW48H40.raw"));
    EXPECT_TRUE(std::filesystem::exists(folder + "DemosaicCorrelatW40H32.raw"));
}

TEST(DemosaicCorrelatFrame, HighlightVariants)
{
    CInstalledDebugManager<> debug;
    // Gains (2, 1, 1.5) in a highlight mode: the normalised green gain is 0.5.
    {
        sCorrelatSetup s;
        s.fGains[0] = 2, s.fGains[2] = 1.5, s.fHighlightLevel = 1, s.fClipLevel = 65535;
        int32_t boxes[4][3];
        s.Make()->ComputeColourBoxes(boxes);
        // The first two rows lie just below and just above the clipped white point, 65535 times
        // the normalised gains 1, 0.5 and 0.75. Limits such as 65538 and 87160 do not fit in 16
        // bits, hence the int32_t.
        const int32_t expected[4][3] = {
            {65530, 32766, 49146}, {65538, 32768, 49154}, {43908, 32759, 32931}, {87160, 43580, 65369}};
        for (int32_t b = 0; b < 4; ++b)
            for (int32_t c = 0; c < 3; ++c)
                EXPECT_EQ(boxes[b][c], expected[b][c]) << b << "," << c;
    }
    // Pixels through both variants at a highlight gain of 2.
    const struct {
        // Pixel one doubles to 80000, 40000 and 20000; scaling by 65535 / 80000 keeps its colour
        // in both variants. In the last pixel all three channels clip: the plain variant makes it
        // white, the interpolating one scales 80000, 100000 and 120000 by 65535 / 120000.
        uint16_t fIn[3];
        uint16_t fPlain[3];
        uint16_t fInterpolating[3];
    } pixels[] = {
        {{40000, 20000, 10000}, {65535, 32767, 16384}, {65535, 32767, 16384}},
        {{40000, 40000, 40000}, {65535, 65535, 65535}, {65535, 65535, 65535}},
        {{1000, 2000, 3000}, {2000, 4000, 6000}, {2000, 4000, 6000}},
        // Fully clipped with green above red: the interpolating variant keeps the ratio.
        {{40000, 50000, 60000}, {65535, 65535, 65535}, {43690, 54612, 65535}},
    };
    for (int32_t mode : {3, 5}) {
        CInstalledDebugManager<> keys;
        if (mode == 5)
            SetKey(keys.fManager, "InterpolHighlight");
        sCorrelatSetup s;
        s.fGains[0] = 2, s.fHighlightLevel = 1;
        s.fWidth = 4, s.fHeight = 1, s.fXOffset = s.fYOffset = 0;
        auto d = s.Make();
        ASSERT_EQ(d->fHighlightMode, mode);
        for (int32_t i = 0; i < 4; ++i)
            std::copy(pixels[i].fIn, pixels[i].fIn + 3, &s.fRgb[3 * i]);
        d->ApplyOutputGain();
        for (int32_t i = 0; i < 4; ++i)
            for (int32_t c = 0; c < 3; ++c)
                EXPECT_EQ(s.fRgb[3 * i + c], mode == 3 ? pixels[i].fPlain[c] : pixels[i].fInterpolating[c])
                    << "mode " << mode << " pixel " << i << " channel " << c;
    }
    // A near-neutral fully clipped pixel near the white point stays as the passes wrote it.
    {
        CInstalledDebugManager<> keys;
        SetKey(keys.fManager, "InterpolHighlight");
        sCorrelatSetup s;
        s.fGains[0] = 2, s.fGains[2] = 1.5, s.fHighlightLevel = 1, s.fClipLevel = 65535, s.fTotalGain = 1.1;
        s.fWidth = 1, s.fHeight = 1, s.fXOffset = s.fYOffset = 0;
        auto d = s.Make();
        // The list must not be longer than the buffer, since a reallocation would leave the
        // demosaic pointing at freed memory. The pixel lies between the first two colour boxes
        // above (65530 to 65538, 32766 to 32768, 49146 to 49154), so even the total gain of 1.1
        // leaves it alone.
        s.fRgb = {65533, 32767, 49150};
        d->ApplyOutputGain();
        EXPECT_EQ(s.fRgb, (std::vector<uint16_t>{65533, 32767, 49150}));
    }
    // With a recoverer the plain variant applies the recoverer's own rule to the samples.
    {
        const double gains[3] = {2, 1, 1.5};
        CHighlightRecoverer recoverer(gains, 100, 60000, false, nullptr, 1, 1, 8, 1);
        sCorrelatSetup s;
        s.fGains[0] = 2, s.fGains[2] = 1.5, s.fHighlightLevel = 1, s.fRecoverer = &recoverer;
        s.fWidth = 8, s.fHeight = 1, s.fXOffset = s.fYOffset = 0;
        auto d = s.Make();
        for (int32_t c = 0; c < 3; ++c) {
            // With a recoverer both limits of a channel come from it and not from the setup's clip
            // level.
            EXPECT_EQ(d->fChannelClip[c], recoverer.fClipLimit[c]);
            EXPECT_EQ(d->fChannelClip2[c], recoverer.fBoAbs[c]);
        }
        const std::vector<uint16_t> in = {65000, 30000, 20000, 1000,  2000,  3000,  60000, 60000, 60000, 500, 500, 500,
                                          64000, 64000, 10000, 40000, 20000, 10000, 100,   200,   300,   0,   0,   0};
        s.fRgb = in;
        std::vector<uint16_t> expected = in;
        // The expected samples come from the recoverer itself, run on a copy, so the test keeps up
        // with its rule without spelling it out.
        recoverer.Recover(8, 1, expected.data(), false, false);
        d->ApplyOutputGain();
        EXPECT_EQ(s.fRgb, expected);
    }
}
