// Line resamplers: the choice of stages, streaming through the caller's loop, the box and cubic
// arithmetic, and the thumbnail reducer.
#include "NumpyReference.h"
#include "UDebugManager.h"
#include "UResize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {
using tSample = std::function<uint16_t(uint32_t x, uint32_t y, uint32_t c)>;

std::vector<uint16_t> MakeImage(uint32_t width, uint32_t height, const tSample& sample)
{
    std::vector<uint16_t> image(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                image[(size_t(y) * width + x) * 3 + c] = sample(x, y, c);
    return image;
}

struct sRun {
    std::vector<uint16_t> fOutput;          // the output lines, one after the other
    std::vector<uint32_t> fProducedAt;      // the push (from 1) that delivered each output line
    uint32_t fSourceLines = 0;              // source lines the caller got through
    uint32_t fPushes = 0;
};

// The caller's loop: push, take an output when produced, move on when consumed or when every
// output line is there; stop after the last source line.
sRun Stream(CResizeAC& resizer, const std::vector<uint16_t>& image, uint32_t width, uint32_t height,
         uint32_t outputWidth, uint32_t outputHeight)
{
    sRun run;
    std::vector<uint16_t> line(size_t(outputWidth) * 3 + 1, 0xABCD);
    for (uint32_t y = 0; y < height && run.fPushes < 8 * (height + outputHeight);) {
        bool consumed = false, produced = false;
        resizer.ResizeLine(image.data() + size_t(y) * width * 3, line.data(), consumed, produced);
        ++run.fPushes;
        if (produced) {
            run.fOutput.insert(run.fOutput.end(), line.begin(), line.end() - 1);
            run.fProducedAt.push_back(run.fPushes);
        }
        if (consumed || resizer.GetLinesOut() >= outputHeight)
            ++y;
        run.fSourceLines = y;
    }
    EXPECT_EQ(line.back(), 0xABCD) << "written past the output line";
    return run;
}

// Sets a developer debug value for the life of the object.
class CDebugValue {
public:
    CDebugValue(int32_t index, uint16_t value) : fIndex(index), fOld(debugValue[index]) { debugValue[index] = value; }
    ~CDebugValue() { debugValue[fIndex] = fOld; }

private:
    int32_t fIndex;
    uint16_t fOld;
};
}   // namespace

TEST(ResizeStages, ChosenPerAxisFromLengthAndTarget)
{
    const struct {
        uint32_t fLength, fTarget;
        uint32_t fReduceReads;      // 0: no box stage
        uint32_t fIntermediate;
        bool fSpline;
    } cases[] = {
        {1200, 300, 1200, 300, false},   // exact multiple: reduce by 4 only
        {1201, 300, 1200, 300, false},   // the last column and line are dropped
        {1000, 300, 1000, 500, true},    // box to 500, then cubic
        {1204, 300, 1204, 301, true},    // box to 301, then cubic
        {500, 300, 0, 500, true},        // cubic only
        {100, 250, 0, 100, true},        // enlarging: cubic only
        {640, 640, 0, 640, false},       // equal sizes: lines are copied
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fLength << " -> " << c.fTarget);
        CResize resize(c.fLength, c.fLength, c.fTarget, c.fTarget, false);
        EXPECT_EQ(resize.GetIntermediateWidth(), c.fIntermediate);
        EXPECT_EQ(resize.GetIntermediateHeight(), c.fIntermediate);
        ASSERT_EQ(resize.GetReduceStage() != nullptr, c.fReduceReads != 0);
        if (c.fReduceReads) {
            EXPECT_EQ(resize.GetReduceStage()->GetInputWidth(), c.fReduceReads);
            EXPECT_EQ(resize.GetReduceStage()->GetInputHeight(), c.fReduceReads);
        }
        EXPECT_EQ(resize.GetSplineStage() != nullptr, c.fSpline);
    }
    // Each axis on its own: only the height needs the cubic here.
    CResize mixed(1200, 1000, 300, 300, false);
    EXPECT_EQ(mixed.GetIntermediateWidth(), 300u);
    EXPECT_EQ(mixed.GetIntermediateHeight(), 500u);
    ASSERT_TRUE(mixed.GetSplineStage());
    EXPECT_EQ(mixed.GetSplineStage()->GetInputWidth(), 300u);
    EXPECT_EQ(mixed.GetSplineStage()->GetOutputWidth(), 300u);
}

TEST(ResizeStreaming, ExactMultipleAveragesEachBox)
{
    const auto sample = [](uint32_t x, uint32_t y, uint32_t c) { return uint16_t((x * 37 + y * 101 + c * 4001) % 16384); };
    for (uint32_t width : {1200u, 1201u}) {
        SCOPED_TRACE(width);
        const std::vector<uint16_t> image = MakeImage(width, 900, sample);
        CResize resize(width, 900, 300, 225, false);
        const sRun run = Stream(resize, image, width, 900, 300, 225);
        ASSERT_EQ(run.fProducedAt.size(), 225u);
        EXPECT_EQ(run.fProducedAt[0], 4u);
        EXPECT_EQ(run.fProducedAt[224], 900u);   // an output on every fourth push
        EXPECT_EQ(run.fPushes, 900u);
        for (uint32_t y = 0; y < 225; y += 7)
            for (uint32_t x = 0; x < 300; ++x)
                for (uint32_t c = 0; c < 3; ++c) {
                    uint32_t sum = 0;
                    for (uint32_t dy = 0; dy < 4; ++dy)
                        for (uint32_t dx = 0; dx < 4; ++dx)
                            sum += sample(4 * x + dx, 4 * y + dy, c);
                    ASSERT_EQ(run.fOutput[(size_t(y) * 300 + x) * 3 + c], sum / 16) << x << "," << y;
                }
    }
}

TEST(ResizeStreaming, BothStagesDeliverEveryLineAndThenStop)
{
    const std::vector<uint16_t> image = MakeImage(1000, 1000, [](uint32_t x, uint32_t y, uint32_t c) {
        return uint16_t(2000 + x * 3 + y * 5 + c);
    });
    CResize resize(1000, 1000, 300, 300, false);
    const sRun run = Stream(resize, image, 1000, 1000, 300, 300);
    EXPECT_EQ(run.fProducedAt.size(), 300u);
    EXPECT_EQ(run.fSourceLines, 1000u);
    EXPECT_EQ(resize.GetLinesOut(), 300u);
    EXPECT_EQ(resize.GetLinesIn(), 999u);   // the last line is never reported consumed

    // Pushes after the last output change nothing.
    std::vector<uint16_t> line(900, 7);
    bool consumed = false, produced = true;
    resize.ResizeLine(image.data(), line.data(), consumed, produced);
    EXPECT_FALSE(produced);
    EXPECT_EQ(line, std::vector<uint16_t>(900, 7));
    EXPECT_EQ(resize.GetLinesOut(), 300u);
    EXPECT_EQ(resize.GetLinesIn(), 999u);

    // A smooth ramp stays a ramp: the middle output sits near the middle source value.
    const uint16_t middle = run.fOutput[(size_t(150) * 300 + 150) * 3];
    EXPECT_NEAR(middle, 2000 + 500 * 3 + 500 * 5, 12);
}

TEST(ResizeStreaming, EveryCallerGetsAllItsLines)
{
    // Odd shapes, one-line and one-column images, both directions per axis.
    const uint32_t cases[][4] = {
        {1, 1, 3, 3},     {3, 1, 7, 1},     {1, 5, 1, 2},      {7, 5, 2, 9},     {27, 27, 10, 10},
        {23, 9, 10, 4},   {1203, 5, 300, 1}, {5, 1203, 1, 300}, {640, 480, 641, 479}, {301, 299, 100, 100},
        {1003, 1003, 250, 250}, {64, 64, 64, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << "x" << c[1] << " -> " << c[2] << "x" << c[3]);
        const std::vector<uint16_t> image = MakeImage(c[0], c[1], [](uint32_t, uint32_t, uint32_t ch) {
            return uint16_t(9000 + ch);
        });
        CResize resize(c[0], c[1], c[2], c[3], false);
        const sRun run = Stream(resize, image, c[0], c[1], c[2], c[3]);
        EXPECT_EQ(run.fProducedAt.size(), c[3]);
        EXPECT_EQ(run.fSourceLines, c[1]);
        for (size_t i = 0; i < run.fOutput.size(); ++i)
            ASSERT_EQ(run.fOutput[i], 9000 + i % 3) << "sample " << i;   // a flat image stays flat
    }
}

TEST(ResizeSpline, UpscalingStartsBetweenTheFirstLines)
{
    // Each source line flat: line 0 at 1000, line 1 at 2000, and so on.
    const std::vector<uint16_t> image = MakeImage(100, 100, [](uint32_t, uint32_t y, uint32_t) {
        return uint16_t(1000 * (y % 2 + 1));
    });
    CResize resize(100, 100, 250, 250, false);
    ASSERT_FALSE(resize.GetReduceStage());
    ASSERT_TRUE(resize.GetSplineStage());
    const sSplineTap& first = resize.GetSplineStage()->GetLineTaps()[0];
    EXPECT_EQ(first.fPosition, 0u);
    EXPECT_EQ(first.fStep, 0u);
    // x = 0.7: taps 0, 0, 0 and 1, so the output leans 0.098 towards the next line, past it.
    EXPECT_NEAR(first.fWeight[3], 2 * 0.49 * -0.3 / 3, 1e-15);
    const sRun run = Stream(resize, image, 100, 100, 250, 250);
    ASSERT_EQ(run.fProducedAt.size(), 250u);
    EXPECT_EQ(run.fProducedAt[0], 2u);      // the first output needs source line 1
    for (uint32_t x = 0; x < 250; ++x)
        ASSERT_EQ(run.fOutput[x * 3], 902) << x;   // 1000 - 0.098 x 1000
}

TEST(ResizeSpline, FlatStaysFlatAndValuesStayInRange)
{
    const auto edges = [](uint32_t x, uint32_t y, uint32_t) { return uint16_t(((x / 5 + y / 3) % 2) ? 16383 : 0); };
    for (uint16_t weights : {0, 1}) {
        SCOPED_TRACE(weights ? "B-spline" : "cubic convolution");
        CDebugValue choice(10, weights);
        for (uint16_t flat : {0, 1, 777, 16383, 65535}) {
            const std::vector<uint16_t> image = MakeImage(37, 23, [flat](uint32_t, uint32_t, uint32_t) { return flat; });
            CResizeSpline spline(37, 23, 100, 61, true);
            const sRun run = Stream(spline, image, 37, 23, 100, 61);
            ASSERT_EQ(run.fOutput.size(), 100u * 61 * 3);
            EXPECT_EQ(std::count(run.fOutput.begin(), run.fOutput.end(), flat), long(run.fOutput.size())) << flat;
        }
        const std::vector<uint16_t> image = MakeImage(40, 30, edges);
        for (bool fullRange : {false, true}) {
            CResizeSpline spline(40, 30, 97, 71, fullRange);
            const sRun run = Stream(spline, image, 40, 30, 97, 71);
            const auto [low, high] = std::minmax_element(run.fOutput.begin(), run.fOutput.end());
            EXPECT_EQ(*low, 0);
            if (!fullRange) {
                EXPECT_EQ(*high, 16383);
            } else if (weights == 0) {
                EXPECT_GT(*high, 16383);   // the cubic overshoots an edge; only the clamp stops it
            }
        }
    }
}

TEST(ResizeSpline, WeightsMatchThePublishedKernels)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // For each output k: x, D and t as the resampler defines them, then the kernel at the four
    // tap distances 1 + t, t, 1 - t and 2 - t.
    const std::string script = R"(
length, count, bspline = int(data[0]), int(data[1]), int(data[2])
def keys(s, a=-2.0/3.0):
    s = np.abs(s)
    return np.where(s <= 1, (a + 2) * s**3 - (a + 3) * s**2 + 1,
           np.where(s < 2, a * s**3 - 5 * a * s**2 + 8 * a * s - 4 * a, 0.0))
def bsp(s):
    s = np.abs(s)
    return np.where(s <= 1, 0.5 * s**3 - s**2 + 2.0 / 3.0, np.where(s < 2, (2 - s)**3 / 6.0, 0.0))
kernel = bsp if bspline else keys
k = np.arange(count, dtype=np.float64)
x = ((k + 1) * length - length * 0.5) / count + 0.5
d = np.floor(x)
t = x - d
out(np.stack([d, kernel(1 + t), kernel(t), kernel(1 - t), kernel(2 - t)], axis=1))
)";
    for (uint16_t weights : {0, 1}) {
        CDebugValue choice(10, weights);
        for (const auto& [length, count] : {std::pair{100u, 250u}, {37u, 23u}, {500u, 300u}, {7u, 64u}}) {
            SCOPED_TRACE(testing::Message() << weights << ": " << length << " -> " << count);
            std::vector<double> expected;
            ASSERT_TRUE(RunNumpy(script, {double(length), double(count), double(weights)}, expected));
            ASSERT_EQ(expected.size(), size_t(count) * 5);
            std::vector<sSplineTap> taps;
            CResizeSpline::BuildTaps(length, count, taps);
            for (uint32_t i = 0; i < count; ++i) {
                EXPECT_EQ(taps[i].fPosition, expected[i * 5]);
                for (int w = 0; w < 4; ++w)
                    EXPECT_NEAR(taps[i].fWeight[w], expected[i * 5 + 1 + w], 1e-12) << i << " " << w;
            }
            // The columns of a resampler use the same taps.
            CResizeSpline spline(length, 4, count, 4, false);
            EXPECT_EQ(spline.GetColumnTaps().size(), count);
            EXPECT_EQ(spline.GetColumnTaps().back().fWeight[1], taps.back().fWeight[1]);
        }
    }
}

TEST(ResizeIntegralDown, HalvingGivesTheExactMeanAtAnyDepth)
{
    // Pairs of 14-bit lines, a pair whose first line has 16-bit samples, one whose second has,
    // and a last line on its own. Column 13 is the last whole group's second pixel.
    const auto sample = [](uint32_t x, uint32_t y, uint32_t c) {
        return uint16_t(y == 2 ? 65535 - x : y == 5 ? 40000 + 100 * x + c : (16383 - 7 * x - 3 * y - c) % 16384);
    };
    const std::vector<uint16_t> image = MakeImage(14, 9, sample);
    CResizeIntegralDown reduce(14, 9, 7, 5);
    ASSERT_EQ(reduce.GetFactorX(), 2u);
    ASSERT_EQ(reduce.GetFactorY(), 2u);
    const sRun run = Stream(reduce, image, 14, 9, 7, 5);
    ASSERT_EQ(run.fOutput.size(), 7u * 5 * 3);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 7; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                const uint32_t lines = y < 4 ? 2 : 1;
                uint32_t sum = 0;
                for (uint32_t dy = 0; dy < lines; ++dy)
                    sum += sample(2 * x, 2 * y + dy, c) + sample(2 * x + 1, 2 * y + dy, c);
                ASSERT_EQ(run.fOutput[(y * 7 + x) * 3 + c], sum / (2 * lines)) << x << "," << y << "," << c;
            }
}

TEST(ResizeIntegralDown, EveryColumnIsDefinedWhenWholeGroupsRunShort)
{
    // 27 -> 10: factor 3 leaves 9 whole groups and no partial one for the last column.
    // 23 -> 10: factor 2 gives 11 whole groups for 10 columns. 29 -> 10: 9 groups and a partial
    // group of 2 pixels, weighed up by 3 / 2.
    const struct { uint32_t fWidth; uint32_t fFactor; uint16_t fLast; } cases[] = {
        {27, 3, 500}, {23, 2, 500}, {29, 3, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWidth);
        const std::vector<uint16_t> image = MakeImage(c.fWidth, 2, [](uint32_t, uint32_t, uint32_t) { return 500; });
        CResizeIntegralDown reduce(c.fWidth, 2, 10, 1);
        EXPECT_EQ(reduce.GetFactorX(), c.fFactor);
        std::vector<uint16_t> line(31, 0xABCD);
        bool consumed, produced;
        reduce.ResizeLine(image.data(), line.data(), consumed, produced);
        EXPECT_TRUE(consumed);
        EXPECT_FALSE(produced);
        reduce.ResizeLine(image.data() + c.fWidth * 3, line.data(), consumed, produced);
        ASSERT_TRUE(produced);
        EXPECT_EQ(std::vector<uint16_t>(line.begin(), line.begin() + 30), std::vector<uint16_t>(30, 500));
        EXPECT_EQ(line[30], 0xABCD);
    }
}

TEST(IntegralDownsizer, FactorLastGroupAndOutputs)
{
    const auto sample = [](uint32_t x, uint32_t y, uint32_t c) { return uint16_t(x < 200 ? 100 * c + x + y : 65535); };
    {
        // 299 -> 100: n = 3; the last output pixel averages the 2 x 3 pixels left for it.
        const std::vector<uint16_t> image = MakeImage(299, 9, [](uint32_t x, uint32_t y, uint32_t c) {
            return uint16_t(x * 10 + y + c);
        });
        CIntegralDownsizer reduce(299, 9, 100, 3);
        EXPECT_EQ(reduce.GetFactor(), 3u);
        EXPECT_EQ(reduce.GetLastGroupWidth(), 2);
        std::vector<uint16_t> line(300);
        std::vector<int32_t> answers;
        for (uint32_t y = 0; y < 9; ++y)
            answers.push_back(reduce.PushLine(image.data() + y * 299 * 3, line.data()));
        EXPECT_EQ(answers, (std::vector<int32_t>{1, 1, 3, 1, 1, 3, 1, 1, 3}));
        // Lines 6 to 8, columns 297 and 298, channel 2: (2970 + 2980) x 3 + 2 x 21 + 6 x 2, by 6.
        EXPECT_EQ(line[99 * 3 + 2], ((2970 + 2980) * 3 + 2 * 21 + 6 * 2) / 6);
        EXPECT_EQ(line[0], (30 * 3 + 3 * 21) / 9);
    }
    {
        // 250 -> 100: n = 2 and pixels 200 to 249 are left out.
        const std::vector<uint16_t> image = MakeImage(250, 4, sample);
        CIntegralDownsizer reduce(250, 4, 100, 2);
        EXPECT_EQ(reduce.GetFactor(), 2u);
        EXPECT_EQ(reduce.GetLastGroupWidth(), 2);
        std::vector<uint16_t> line(300);
        EXPECT_EQ(reduce.PushLine(image.data(), line.data()), 1);
        EXPECT_EQ(reduce.PushLine(image.data() + 750, line.data()), 3);
        // Columns 198 and 199 of lines 0 and 1, channel 1: (4 x 100 + 2 x 397 + 2) / 4.
        EXPECT_EQ(line[99 * 3 + 1], 1196 / 4);
        EXPECT_LT(*std::max_element(line.begin(), line.end()), 400);   // no trace of the 65535 past column 199
    }
    {
        // Lines past the output height are taken without output: the caller sized its image so.
        const std::vector<uint16_t> image(250 * 3, 40);
        CIntegralDownsizer reduce(250, 250, 100, 1);
        std::vector<uint16_t> line(300, 1);
        EXPECT_EQ(reduce.PushLine(image.data(), line.data()), 1);
        EXPECT_EQ(reduce.PushLine(image.data(), line.data()), 3);
        std::fill(line.begin(), line.end(), 1);
        EXPECT_EQ(reduce.PushLine(image.data(), line.data()), 1);
        EXPECT_EQ(reduce.PushLine(image.data(), line.data()), 1);
        EXPECT_EQ(line, std::vector<uint16_t>(300, 1));
    }
    {
        // It never enlarges, and says so on every push.
        CIntegralDownsizer reduce(100, 100, 101, 101);
        std::vector<uint16_t> source(300, 5), line(303, 1);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(reduce.PushLine(source.data(), line.data()), 0);
        EXPECT_EQ(line, std::vector<uint16_t>(303, 1));
        CIntegralDownsizer none(100, 100, 0, 0);
        EXPECT_EQ(none.PushLine(source.data(), line.data()), 0);
    }
}
