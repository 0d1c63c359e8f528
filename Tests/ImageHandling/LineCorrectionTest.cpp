// The line buffer and the line correction chain: capacity and allocation, step order, mirroring,
// the grey mix and the lines the filter holds back.
#include "InjectedProfiles.h"
#include "InstalledDebugManager.h"
#include "MemoryFileStream.h"
#include "UCurve.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "ULineCorrection.h"
#include "ULineHandler.h"
#include "UPixelCorrection.h"
#include "USelectiveColor.h"
#include "USharpenAndBlur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

class CRecordingHandler : public CLineHandler {
public:
    explicit CRecordingHandler(bool mirror = true) { fAllowsMirror = mirror; }
    int16_t HandleLine(uint16_t* line) override
    {
        fLines.emplace_back(line, line + size_t(fWidth) * 3);
        return int16_t(fLines.size());
    }
    std::vector<std::vector<uint16_t>> fLines;
};

// Marks each line it corrects: sample 0 of every pixel becomes the number of lines seen.
class CCountingPixelCorrection : public CPixelCorrection {
public:
    void CorrectLine(const uint16_t* source, uint16_t* destination, uint32_t width) override
    {
        CPixelCorrection::CorrectLine(source, destination, width);
        ++fCalls;
    }
    int fCalls = 0;
};

// Writes pixel x as (r, g, b) of the table below, whatever the source holds: the step's output
// shows where the chain put it, and a mirror before it would leave the line unmirrored.
class CPlacingPixelCorrection : public CPixelCorrection {
public:
    void CorrectLine(const uint16_t*, uint16_t* destination, uint32_t width) override
    {
        static const uint16_t kPixels[3][3] = {{16000, 1000, 1000}, {1000, 16000, 2000}, {3000, 1000, 16000}};
        for (uint32_t x = 0; x < width; ++x)
            std::copy(kPixels[x % 3], kPixels[x % 3] + 3, destination + 3 * size_t(x));
        ++fCalls;
    }
    int fCalls = 0;
};

struct sHub {
    CPlainColorManager fManager;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fData{&fManager, &fCorrection, &fDescription};
};

std::vector<uint16_t> PixelLine(uint32_t width, uint16_t base)
{
    std::vector<uint16_t> line(size_t(width) * 3);
    for (size_t k = 0; k < line.size(); ++k)
        line[k] = uint16_t(base + k);
    return line;
}

int gFailures = 0;
std::vector<size_t> gRequests;
void* FailingAllocate(size_t bytes)
{
    gRequests.push_back(bytes);
    if (gFailures > 0) {
        --gFailures;
        return nullptr;
    }
    return std::malloc(bytes);
}

}   // namespace

TEST(LineBuffer, CapacityRingAndAllocation)
{
    CLineBuffer buffer(10, 10 * 6 * 4);   // 4 slots
    ASSERT_TRUE(buffer.IsValid());
    EXPECT_EQ(buffer.GetCapacity(), 4u);
    EXPECT_TRUE(buffer.IsEmpty());
    uint16_t* emptySlot = buffer.Pop();
    EXPECT_EQ(buffer.Pop(), emptySlot);   // an empty buffer answers the same slot
    for (uint16_t n = 1; n <= 4; ++n) {
        const std::vector<uint16_t> line = PixelLine(10, uint16_t(100 * n));
        buffer.Push(line.data());   // the fourth is dropped: capacity - 1 lines
    }
    EXPECT_TRUE(buffer.IsFull());
    EXPECT_EQ(buffer.GetFreePercent(), 25);
    for (uint16_t n = 1; n <= 3; ++n)
        EXPECT_EQ(buffer.Pop()[0], 100 * n);
    EXPECT_TRUE(buffer.IsEmpty());

    // A line filled in place counts like a pushed one once committed; a full buffer has no slot.
    for (uint16_t n = 1; n <= 3; ++n) {
        uint16_t* slot = buffer.GetPushSlot();
        ASSERT_NE(slot, nullptr);
        slot[0] = uint16_t(200 + n);
        buffer.CommitPush();
    }
    EXPECT_TRUE(buffer.IsFull());
    EXPECT_EQ(buffer.GetPushSlot(), nullptr);
    buffer.CommitPush();   // ignored
    for (uint16_t n = 1; n <= 3; ++n)
        EXPECT_EQ(buffer.Pop()[0], 200 + n);
    EXPECT_TRUE(buffer.IsEmpty());

    // A budget below one line: capacity 0, not valid; a line over half the budget: capacity 1,
    // which could hold no line, not valid either.
    EXPECT_FALSE(CLineBuffer(10, 59).IsValid());
    EXPECT_FALSE(CLineBuffer(10, 100).IsValid());

    // A failed allocation is retried at half the capacity while the failed capacity was >= 6.
    CLineBuffer::SetAllocator(FailingAllocate);
    gFailures = 10;
    gRequests.clear();
    {
        CLineBuffer failing(1, 6 * 24);
        EXPECT_FALSE(failing.IsValid());
    }
    EXPECT_EQ(gRequests, (std::vector<size_t>{24 * 6, 12 * 6, 6 * 6, 3 * 6}));
    gFailures = 1;
    gRequests.clear();
    {
        CLineBuffer halved(1, 6 * 24);
        EXPECT_TRUE(halved.IsValid());
        EXPECT_EQ(halved.GetCapacity(), 12u);
    }
    CLineBuffer::SetAllocator(nullptr);
}

TEST(LineCorrection, MirroringAndGreyMix)
{
    sHub hub;
    const auto run = [&hub](uint32_t width, bool handlerAllows, bool allowed) {
        auto* handler = new CRecordingHandler(handlerAllows);
        handler->Init(&hub.fData, nullptr, width);
        CLineCorrection chain(width, &hub.fCorrection, &hub.fData, &hub.fManager, handler, 0, 1.0);
        chain.SetMirrorAllowed(allowed);
        const std::vector<uint16_t> line = PixelLine(width, 10);
        chain.CorrectLine(line.data());
        chain.Flush();
        return handler->fLines.at(0);
    };
    hub.fDescription.SetMirror(true);
    EXPECT_EQ(run(3, true, true), (std::vector<uint16_t>{16, 17, 18, 13, 14, 15, 10, 11, 12}));   // centre kept
    EXPECT_EQ(run(2, true, true), (std::vector<uint16_t>{13, 14, 15, 10, 11, 12}));
    EXPECT_EQ(run(1, true, true), (std::vector<uint16_t>{10, 11, 12}));
    EXPECT_EQ(run(2, false, true), PixelLine(2, 10));   // the handler refuses
    EXPECT_EQ(run(2, true, false), PixelLine(2, 10));   // switched off
    hub.fDescription.SetMirror(false);
    EXPECT_EQ(run(2, true, true), PixelLine(2, 10));

    // Grey mix with the default weights 21, 72, 7: white stays white; halves round away from 0.
    hub.fCorrection.SetApplyGrayScale(true);
    hub.fCorrection.SetGrayScaleWeight(1, 21);
    hub.fCorrection.SetGrayScaleWeight(2, 72);
    hub.fCorrection.SetGrayScaleWeight(3, 7);
    auto* handler = new CRecordingHandler;
    handler->Init(&hub.fData, nullptr, 2);
    CLineCorrection chain(2, &hub.fCorrection, &hub.fData, &hub.fManager, handler, 0, 1.0);
    const std::vector<uint16_t> line = {16383, 16383, 16383, 50, 0, 0};   // 50 x 0.21 = 10.5
    chain.CorrectLine(line.data());
    EXPECT_EQ(handler->fLines.at(0), (std::vector<uint16_t>{16383, 16383, 16383, 11, 11, 11}));
}

// The steps in their order: the pixel step, the channel tables (a threshold curve, which no later
// step commutes with), the selective colour correction (saturation 0), mirroring and the grey
// mix. Each step's own operation on the previous one's output gives the handler's line.
TEST(LineCorrection, StepsRunInTheirOrder)
{
    sHub hub;
    CImageCorrection& correction = hub.fCorrection;
    correction.SetApplyHistogram(false);
    correction.SetApplySliders(false);
    correction.SetApplyCC(true);
    correction.SetSaturation(-100);
    const CCurvePoint threshold[2] = {{100, 0}, {101, 255}};
    correction.GetGradation(0)->SetPoints(2, threshold);
    correction.BuildChannelLUTs();
    correction.SetApplyGrayScale(true);
    correction.SetGrayScaleWeight(1, 21);
    correction.SetGrayScaleWeight(2, 72);
    correction.SetGrayScaleWeight(3, 7);
    hub.fDescription.SetMirror(true);

    auto* handler = new CRecordingHandler;
    handler->Init(&hub.fData, nullptr, 3);
    CPlacingPixelCorrection pixels;
    CLineCorrection chain(3, &hub.fData, handler, &pixels, false, 0, 1.0);
    ASSERT_EQ(chain.GetDelay(), 0);
    const std::vector<uint16_t> source(9, 0);
    chain.CorrectLine(source.data());
    ASSERT_EQ(pixels.fCalls, 1);
    ASSERT_EQ(handler->fLines.size(), 1u);

    // The expected line, step by step.
    std::vector<uint16_t> line(9);
    CPlacingPixelCorrection().CorrectLine(source.data(), line.data(), 3);
    for (size_t k = 0; k < line.size(); ++k)
        line[k] = correction.GetChannelLUT(int32_t(k % 3) + 1)[line[k]];
    const std::vector<uint16_t> afterTables = line;
    const auto selective = NewSelectiveColorTable(correction);
    ASSERT_NE(selective, nullptr);
    selective->Apply(line.data(), line.data(), 3);
    EXPECT_NE(line, afterTables);
    std::vector<uint16_t> expected;
    for (int x = 2; x >= 0; --x) {
        const uint16_t* p = &line[3 * size_t(x)];
        const auto gray = uint16_t(std::lround((p[0] * 21.0 + p[1] * 72.0 + p[2] * 7.0) / 100.0));
        expected.insert(expected.end(), {gray, gray, gray});
    }
    EXPECT_EQ(handler->fLines[0], expected);
    // The tables mark the line: without them the grey values differ.
    EXPECT_NE(afterTables[0], 16000);
}

// The channel tables through the eight-lane gathers give the plain loop's samples: every code
// below, at and above the last entry of 14 bits, on lines whose width leaves a tail of pixels.
TEST(LineCorrection, VectorTablesEqualThePlainOnes)
{
    CInstalledDebugManager<> debug;
    sHub hub;
    CImageCorrection& correction = hub.fCorrection;
    // A different bend per channel, so that a sample looked up in another channel's table shows.
    for (int32_t c = 1; c < 4; ++c) {
        const CCurvePoint bend[3] = {{0, 10}, {90, uint8_t(130 + 30 * c)}, {255, uint8_t(250 - 5 * c)}};
        correction.GetGradation(c)->SetPoints(3, bend);
    }
    correction.BuildChannelLUTs();
    const uint32_t width = 707;
    std::vector<std::vector<uint16_t>> lines;
    std::mt19937 random(16383);
    for (int y = 0; y < 40; ++y) {
        std::vector<uint16_t> line(size_t(width) * 3);
        for (size_t k = 0; k < line.size(); ++k)
            line[k] = y < 4 ? uint16_t((size_t(y) * line.size() + k) * 7 % 16390)   // every 14-bit code
                            : y % 3 ? uint16_t(random() % 16384) : uint16_t(random());
        lines.push_back(line);
    }
    lines[0][0] = 16383, lines[0][1] = 16384, lines[0][2] = 65535, lines[0][3] = 0;
    std::vector<std::vector<uint16_t>> results[2];
    for (int run = 0; run < 2; ++run) {
        std::string key = "noavx2";
        if (run == 1)
            debug.fManager.SetKey(key, false, 1);
        auto* handler = new CRecordingHandler;
        handler->Init(&hub.fData, nullptr, width);
        CLineCorrection chain(width, &hub.fData, handler, nullptr, false, 0, 1.0);
        for (const std::vector<uint16_t>& line : lines)
            chain.CorrectLine(line.data());
        chain.Flush();
        results[run] = handler->fLines;
        debug.fManager.RemoveKey(key, false);
    }
    ASSERT_EQ(results[0].size(), lines.size());
    EXPECT_NE(results[0][5], lines[5]);
    const uint16_t* tables[3] = {correction.GetChannelLUT(1), correction.GetChannelLUT(2), correction.GetChannelLUT(3)};
    EXPECT_NE(tables[0][9000], tables[1][9000]);
    EXPECT_NE(tables[1][9000], tables[2][9000]);
    EXPECT_TRUE(results[0] == results[1]);
}

// An image of h lines through a filter that holds back d lines: h - d outputs from CorrectLine,
// d from Flush, the last line repeated at the bottom edge; an image shorter than the window gives
// exactly its own lines.
TEST(LineCorrection, HeldBackLinesComeOutOfTheFlush)
{
    sHub hub;
    hub.fCorrection.SetApplyUSM(true);
    hub.fCorrection.SetUSMAmount(100);
    hub.fCorrection.SetUSMRadius(20);
    hub.fCorrection.SetUSMDarkLimit(10);
    for (const int32_t height : {12, 3, 1}) {
        SCOPED_TRACE(height);
        auto* handler = new CRecordingHandler;
        handler->Init(&hub.fData, nullptr, 16);
        CCountingPixelCorrection pixels;
        CLineCorrection chain(16, &hub.fData, handler, &pixels, false, 0, 1.0);
        const uint16_t delay = chain.GetDelay();
        ASSERT_GE(delay, 2);
        int fromLines = 0;
        for (int32_t y = 0; y < height; ++y) {
            const std::vector<uint16_t> line = PixelLine(16, uint16_t(1000 * y));
            if (chain.CorrectLine(line.data()) != -1)
                ++fromLines;
        }
        EXPECT_EQ(pixels.fCalls, height);
        EXPECT_EQ(fromLines, std::max(0, height - delay));
        chain.Flush();
        EXPECT_EQ(int(handler->fLines.size()), height);
    }
}

// The export form picks the handler by mode; with sharpening off the chain passes the pixel
// step's line through the tables to the handler unchanged, and the copy target sees each line.
TEST(LineCorrection, ExportFormAndCopyTarget)
{
    sHub hub;
    hub.fCorrection.SetMode(3);
    CLineCorrection lineArt(9, &hub.fData, nullptr, nullptr, 0);
    EXPECT_EQ(lineArt.GetLineHandler(), nullptr);   // no stream, no handler
    EXPECT_EQ(lineArt.GetDelay(), 0);
    std::vector<uint16_t> copy(9 * 3, 0);
    lineArt.SetCopyTarget(copy.data());
    const std::vector<uint16_t> line = PixelLine(9, 5);
    EXPECT_EQ(lineArt.CorrectLine(line.data()), 0);
    EXPECT_EQ(copy, line);
}

// Through the export form with a stream, every image mode writes its own line size: RGB 8 and
// 16 bit, grey 8 bit, line art, CMYK, grey 16 bit, and the raw line for any other mode.
TEST(LineCorrection, ExportFormWritesEveryImageMode)
{
    const uint32_t width = 9;
    const struct {
        int32_t fMode;
        size_t fBytes;
    } modes[] = {{0, 27}, {1, 54}, {2, 9}, {3, 2}, {4, 36}, {5, 18}, {6, 54}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.fMode);
        sHub hub;
        hub.fCorrection.SetMode(m.fMode);
        CMemoryFileStream stream(true);
        CLineCorrection chain(width, &hub.fData, &stream, nullptr, 0);
        ASSERT_NE(chain.GetLineHandler(), nullptr);
        const std::vector<uint16_t> line = PixelLine(width, 5000);
        chain.CorrectLine(line.data());
        chain.CorrectLine(line.data());
        chain.Flush();
        EXPECT_EQ(stream.Bytes().size(), 2 * m.fBytes);
    }
}
