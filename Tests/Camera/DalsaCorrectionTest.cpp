// The four-output sensor correction: the tables it reads from a calibration block, and the
// finishing of a hardware-corrected frame on import.
#include "UDalsaCorrection.h"
#include "UCalibrationBlockWriter.h"
#include "ExternalProgram.h"
#include "NumpyReference.h"
#include "URawCorrection.h"
#include "URawFileFormat.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UImageFileDirectory.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct sBlock {
    std::vector<uint8_t> bytes;
    void U16(uint32_t at, int32_t v)
    {
        bytes[at] = uint8_t(v);
        bytes[at + 1] = uint8_t(v >> 8);
    }
    void U32(uint32_t at, int64_t v)
    {
        U16(at, int32_t(v & 0xFFFF));
        U16(at + 2, int32_t((v >> 16) & 0xFFFF));
    }
};

constexpr int32_t kW = 12, kH = 8;

// A version 30 block of a 12 x 8 frame of eight channels with every table: pixel directory at
// 400 (gain at 600, coefficients at 800, 12 bits each), extra table at 1000, defect lists at
// 1100, segment linearisation at 1200 (512 values), column pairs at 2300. Large enough for the
// pixel tables' size rule.
sBlock MakeBlock()
{
    sBlock b{std::vector<uint8_t>(140000)};
    std::memcpy(b.bytes.data(), "GAIN", 4);
    b.U16(32, 30);
    b.U16(44, kW);
    b.U16(46, kH);
    b.U16(66, 12);
    b.U32(92, 400);
    b.U32(96, 1000);
    b.U32(100, 1100);
    b.U32(104, 2300);
    b.U32(136, 1200);
    b.U16(160, 8);   // channels
    b.U16(162, 7);   // gain offset
    b.U16(164, 2);   // gain scale
    const int32_t directory[7] = {2, 12, 12, 18, 18, 600, 800};
    for (int i = 0; i < 7; ++i)
        b.U32(400 + 4 * i, directory[i]);
    for (int r = 0; r < kH; ++r)
        for (int k = 0; k < kW / 2; ++k) {
            const uint32_t g = 600 + 18 * r + 3 * k, c = 800 + 18 * r + 3 * k;
            b.bytes[g] = 0x00, b.bytes[g + 1] = 0x30, b.bytes[g + 2] = 0x04;   // 3 and 4
            b.bytes[c] = 0x80, b.bytes[c + 1] = 0x00, b.bytes[c + 2] = 0x01;   // -2048 and 1
        }
    const int32_t extra[6] = {1, 2, 3, 4, 2, 6};
    for (int i = 0; i < 6; ++i)
        b.U32(1000 + 4 * i, extra[i]);
    uint32_t at = 1100;
    for (int r = 0; r < kH; ++r) {
        b.U16(at, r);
        b.U16(at + 2, r == 0 ? 1 : 0);
        at += 4;
        if (r == 0) {
            b.U16(at, 5);
            b.U16(at + 2, 0);
            at += 4;
        }
    }
    b.U16(1200, 1);
    b.U16(1202, 4);
    b.U16(1204, 64);
    for (int i = 0; i < 512; ++i)
        b.U16(1206 + 2 * i, i - 64);
    for (int i = 0; i < 2 * kW; ++i)
        b.U16(2300 + 2 * i, i);
    return b;
}

std::unique_ptr<CDalsaCorrection> Build(const std::vector<uint8_t>& bytes, uint32_t position = 0)
{
    CStreamDirectMemory stream(const_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()));
    stream.SetPosition(position);
    return std::make_unique<CDalsaCorrection>(stream);
}

} // namespace

TEST(DalsaCorrection, TablesReadFromTheBlock)
{
    struct sCase {
        const char* name;
        std::function<void(sBlock&)> change;
        uint32_t prefix;   // bytes in front of the block in its stream
        bool pixel, gain, extra, defects, linearisation;
    };
    const sCase cases[] = {
        {"every table", [](sBlock&) {}, 0, true, true, true, true, true},
        {"version 29", [](sBlock& b) { b.U16(32, 29); }, 0, false, false, false, true, true},
        {"block not at position 0", [](sBlock&) {}, 16, false, false, true, true, true},
        {"stream too short for pixel tables", [](sBlock& b) { b.bytes.resize(131000); }, 0, false, false, true, true, true},
        {"defect lists without room", [](sBlock& b) { b.U32(100, 1200 - 4 * kH); }, 0, true, true, true, false, true},
        {"defect count past the room", [](sBlock& b) { b.U16(1102, 1000); }, 0, true, true, true, false, true},
        {"segment count 63", [](sBlock& b) { b.U16(1204, 63); }, 0, true, true, true, true, false},
        {"segment shift 0", [](sBlock& b) { b.U16(1202, 0); }, 0, true, true, true, true, false},
        {"segments above 512 values", [](sBlock& b) { b.U16(160, 9); }, 0, true, true, true, true, false},
        {"segments below 512 values", [](sBlock& b) { b.U16(160, 2); }, 0, true, true, true, true, false},
        {"extra table above 27 words", [](sBlock& b) { b.U32(1016, 11); }, 0, true, true, false, true, true},
        {"gain table past the block", [](sBlock& b) { b.U32(420, 139990); }, 0, true, false, true, true, true},
    };
    for (const sCase& c : cases) {
        sBlock b = MakeBlock();
        c.change(b);
        std::vector<uint8_t> stream(c.prefix, 0xEE);
        stream.insert(stream.end(), b.bytes.begin(), b.bytes.end());
        const auto d = Build(stream, c.prefix);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d->fBlockStart, c.prefix);
        EXPECT_EQ(d->fCorrectionFlags, 0x5FEu);
        EXPECT_EQ(d->fUnsignedBlackOffset, 200);
        EXPECT_EQ(d->fWidth, kW);
        EXPECT_EQ(d->fCCDType, 12);
        EXPECT_EQ(!d->fCoefficientTable.empty(), c.pixel);
        EXPECT_EQ(!d->fGainTable.empty(), c.gain);
        EXPECT_EQ(!d->fExtraTable.empty(), c.extra);
        EXPECT_EQ(!d->fDefectLists.empty(), c.defects);
        EXPECT_EQ(!d->fLinearisation.empty(), c.linearisation);
        EXPECT_EQ(d->fColumnPairs.size(), size_t(2 * kW));
        EXPECT_EQ(d->fColumnPairs[3], 3 + 32758);
        if (c.pixel) {
            EXPECT_EQ(d->fCoefficientTable[0], -2048);
            EXPECT_EQ(d->fCoefficientTable[kW * kH - 1], 1);
        }
        if (c.gain) {
            EXPECT_EQ(d->fGainTable[0], 3 * 2 + 7);
            EXPECT_EQ(d->fGainTable[1], 4 * 2 + 7);
        }
        if (c.extra)
            EXPECT_EQ(d->fExtraTable.size(), 6u + 2u * d->fChannelCount);
        if (c.linearisation) {
            EXPECT_EQ(d->fLinearisation.size(), 512u);
            EXPECT_EQ(d->fLinearisation[127], 63);
            EXPECT_EQ(d->fLinearisation[511], 447);
            EXPECT_EQ(d->fLinearisationShift, 4);
        }
    }
}

// The generator's four-output block with pixel tables of 12 and 10 bits: the values at both
// ends of their ranges come back from the packed groups, the gains scaled and offset; the same
// block at another stream position gets none.
TEST(DalsaCorrection, GeneratedPixelTables)
{
    constexpr int32_t w = 16, h = 6;
    sCalibrationBlock header;
    header.fVersion = 30;
    header.fWidth = w;
    header.fHeight = h;
    header.fCcdType = 12;
    sFourOutputTables t;
    t.fGainBits = 12;
    t.fCoefficientBits = 10;
    t.fGainOffset = 30000;
    t.fGainScale = 2;
    for (int32_t i = 0; i < w * h; ++i) {
        t.fPixelGains.push_back(int16_t(i % 3 == 0 ? -2048 : i % 3 == 1 ? 2047 : i - 40));
        t.fPixelCoefficients.push_back(int16_t(i % 2 ? -512 : 511 - i));
    }
    const std::vector<uint8_t> block = WriteFourOutputBlock(header, t);
    const auto d = Build(block);
    ASSERT_EQ(d->fGainTable.size(), size_t(w * h));
    ASSERT_EQ(d->fCoefficientTable.size(), size_t(w * h));
    for (int32_t i = 0; i < w * h; ++i) {
        EXPECT_EQ(d->fGainTable[size_t(i)], uint16_t(t.fPixelGains[size_t(i)] * 2 + 30000)) << i;
        EXPECT_EQ(d->fCoefficientTable[size_t(i)], t.fPixelCoefficients[size_t(i)]) << i;
    }
    std::vector<uint8_t> later(8, 0);
    later.insert(later.end(), block.begin(), block.end());
    const auto moved = Build(later, 8);
    EXPECT_TRUE(moved->fGainTable.empty());
    EXPECT_TRUE(moved->fCoefficientTable.empty());
}

TEST(DalsaCorrection, DarkFrameAgeAndLoading)
{
    const sBlock b = MakeBlock();
    auto d = Build(b.bytes);
    EXPECT_TRUE(d->IsDarkFrameStale(1000));
    CStreamDirectMemory stream(const_cast<uint8_t*>(b.bytes.data()), uint32_t(b.bytes.size()));
    ASSERT_TRUE(d->LoadDarkFrame(stream, 0));
    EXPECT_FALSE(d->IsDarkFrameStale(1e9));
    EXPECT_FALSE(d->LoadDarkFrame(stream, 5));
    EXPECT_EQ(d->fDarkFrame.size(), size_t(kW * kH));
    EXPECT_EQ(d->fDarkFrame[0], int16_t('G' | 'A' << 8));
    d->fDarkFrameTime = 100;
    EXPECT_FALSE(d->IsDarkFrameStale(86500));
    EXPECT_TRUE(d->IsDarkFrameStale(86500.5));
}

// Channel 1 is stored first; group 2 repeats the input of group 1 (an interval of no width).
TEST(DalsaCorrection, ChannelLutsWalkTheBreakpoints)
{
    sBlock b = MakeBlock();
    b.U16(160, 2);
    b.U32(136, 2000);
    b.U32(140, 8);
    b.bytes[240] = 1, b.bytes[241] = 0;
    const uint16_t groups[4][4] = {   // input, output of channel 1, then of channel 0
        {0, 100, 0, 0}, {1000, 100, 1000, 2000}, {1000, 100, 1000, 2000}, {3000, 0, 3000, 1000}};
    for (int g = 0; g < 4; ++g) {
        b.U16(2000 + 8 * g, groups[g][0]);
        b.U16(2002 + 8 * g, groups[g][1]);
        b.U16(2004 + 8 * g, groups[g][2]);
        b.U16(2006 + 8 * g, groups[g][3]);
    }
    auto d = Build(b.bytes);
    CStreamDirectMemory stream(b.bytes.data(), uint32_t(b.bytes.size()));
    const std::vector<int16_t> luts = d->BuildChannelLuts(stream);
    ASSERT_EQ(luts.size(), 2u * 65536);
    const int32_t expected[][3] = {   // input, channel 0, channel 1
        {0, 0, 100}, {500, 1000, 100}, {999, 1998, 100}, {1000, 2000, 100},
        {1001, 2000, 100},   // -1000 x 1 / 2000 truncates toward zero
        {2000, 1500, 50}, {2999, 1001, 1}, {3000, 1000, 0}, {65535, 1000, 0}};
    for (const auto& e : expected) {
        EXPECT_EQ(luts[size_t(e[0])], e[1]) << e[0];
        EXPECT_EQ(luts[65536 + size_t(e[0])], e[2]) << e[0];
    }
    d->fChannelOrder[0] = 0;   // channel 1 not stored
    EXPECT_TRUE(d->BuildChannelLuts(stream).empty());
}

// Every input of every channel against a numpy walk of the breakpoints, written from their
// description: three channels stored in the order 2, 0, 1, equal inputs, falling and wrapping
// outputs (truncating division), inputs below the first breakpoint and at the last.
TEST(DalsaCorrection, ChannelLutsEqualTheModelForEveryInput)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    sBlock b = MakeBlock();
    b.U16(160, 3);
    b.U32(136, 2000);
    const uint16_t inputs[6] = {50, 1000, 1000, 7001, 40000, 65000};
    const uint16_t outputs[3][6] = {{10, 2000, 2100, 333, 60000, 65535},
                                    {0, 1, 2, 3, 4, 5},
                                    {30000, 29000, 29000, 1, 50000, 40000}};
    const uint8_t order[3] = {2, 0, 1};
    b.U32(140, 3 * 6);
    std::copy(order, order + 3, b.bytes.begin() + 240);
    for (int g = 0; g < 6; ++g)
        for (int j = 0; j < 3; ++j) {
            // The inputs of the channels stored after channel 0 differ: only channel 0's count.
            b.U16(uint32_t(2000 + 4 * (3 * g + j)), order[j] == 0 ? inputs[g] : inputs[g] + 7 * j);
            b.U16(uint32_t(2002 + 4 * (3 * g + j)), outputs[order[j]][g]);
        }
    auto d = Build(b.bytes);
    CStreamDirectMemory stream(b.bytes.data(), uint32_t(b.bytes.size()));
    const std::vector<int16_t> luts = d->BuildChannelLuts(stream);
    ASSERT_EQ(luts.size(), 3u * 65536);

    const std::string blockFile = ::testing::TempDir() + "luts-block.bin", tableFile = ::testing::TempDir() + "luts.bin";
    if (std::FILE* f = std::fopen(blockFile.c_str(), "wb")) {
        std::fwrite(b.bytes.data(), 1, b.bytes.size(), f);
        std::fclose(f);
    }
    const sCommandResult run = RunPythonScript(R"(
import struct, sys
import numpy as np
block = open(sys.argv[1], 'rb').read()
u16 = lambda o: struct.unpack_from('<H', block, o)[0]
s32 = lambda o: struct.unpack_from('<i', block, o)[0]
channels, offset, count = u16(160), s32(136), s32(140)
order = list(block[240:240 + channels])
position = [order.index(k) for k in range(channels)]
groups = count // channels
bp = [[(u16(offset + 4 * (g * channels + j)), u16(offset + 4 * (g * channels + j) + 2)) for j in range(channels)]
      for g in range(groups)]
inp = lambda g, k: bp[g][position[k]][0]
out = lambda g, k: bp[g][position[k]][1]
def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q
tables = np.zeros((channels, 65536), dtype=np.int64)
g, prev = 0, 0
for v in range(65536):
    while g < groups and v == inp(g, 0):
        prev, g = v, g + 1
    for m in range(channels):
        if g == 0:
            y = out(0, m)
        elif g >= groups:
            y = out(groups - 1, m)
        else:
            y = out(g - 1, m) + tdiv((out(g, m) - out(g - 1, m)) * (v - prev), inp(g, 0) - prev)
        tables[m, v] = y
(tables & 0xFFFF).astype('<u2').tofile(sys.argv[2])
)",
                                               blockFile + " " + tableFile, eErrorOutput::kShow);
    std::vector<int16_t> model(luts.size());
    if (std::FILE* f = std::fopen(tableFile.c_str(), "rb")) {
        EXPECT_EQ(std::fread(model.data(), 2, model.size(), f), model.size());
        std::fclose(f);
    }
    std::remove(blockFile.c_str());
    std::remove(tableFile.c_str());
    ASSERT_EQ(run.fStatus, 0);
    int32_t mismatches = 0;
    for (size_t i = 0; i < luts.size(); ++i)
        if (luts[i] != model[i] && mismatches++ < 5)
            ADD_FAILURE() << "channel " << i / 65536 << " input " << i % 65536 << ": " << luts[i] << " against "
                          << model[i];
    EXPECT_EQ(mismatches, 0);
}

TEST(DalsaCorrection, OutputForms)
{
    const int32_t cases[][3] = {   // internal sample, ToOutput, WriteSignedRaw
        {32511, 65534, 65534}, {32510, 65532, 65532}, {32767, 65534, 65535}, {0, 512, 512}, {-256, 0, 0},
        {-257, 0, 0}, {-16384, 0, 0}, {int16_t(0xA000), 0, 65535}, {int16_t(0x8001), 65535, 65535},
        {int16_t(0x8002), 65534, 65535}, {int16_t(0x8004), 65534, 65535}, {int16_t(0x8010), 0x8010, 65535}};
    const int32_t n = int32_t(std::size(cases));
    std::vector<int16_t> in(size_t(n), 0);
    for (int32_t i = 0; i < n; ++i)
        in[size_t(i)] = int16_t(cases[i][0]);
    CDalsaCorrection d;
    d.SetFrameSize(n, 1);
    std::vector<uint16_t> out(static_cast<size_t>(n));
    d.ToOutput(out.data(), in.data());
    const std::string name = ::testing::TempDir() + "signed.raw";
    CDalsaCorrection::WriteSignedRaw(in.data(), n, 1, name);
    std::vector<uint16_t> dumped(static_cast<size_t>(n));
    std::FILE* f = std::fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(dumped.data(), 2, dumped.size(), f), dumped.size());
    std::fclose(f);
    std::remove(name.c_str());
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[size_t(i)], cases[i][1]) << cases[i][0];
        EXPECT_EQ(dumped[size_t(i)], cases[i][2]) << cases[i][0];
        if (cases[i][0] >= -16384)
            EXPECT_EQ(CDalsaCorrection::DecodeFlaggedOutput(int16_t(cases[i][0])), uint16_t(int16_t(cases[i][0])));
        else
            EXPECT_EQ(CDalsaCorrection::DecodeFlaggedOutput(int16_t(cases[i][0])), cases[i][1]);
    }
}

namespace {

// A 9 x 9 frame of the ramp 1000 + 10 r + c.
std::vector<int16_t> Ramp(CDalsaCorrection& d, int32_t w = 9, int32_t h = 9)
{
    d.SetFrameSize(w, h);
    std::vector<int16_t> frame(static_cast<size_t>(w * h));
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            frame[size_t(r * w + c)] = int16_t(1000 + 10 * r + c);
    return frame;
}

} // namespace

TEST(DalsaCorrection, ListedPixelRepair)
{
    struct sCase {
        const char* name;
        int32_t row, column, flags, codeRow, codeColumn, expected;
    };
    const sCase cases[] = {
        {"kernel", 4, 4, 0x400, -1, -1, 1044},
        {"kernel with a code falls to the neighbours", 4, 4, 0x402, 2, 2, 1024},
        {"a code neighbour is not counted", 4, 4, 0x42, 2, 4, 1064},
        {"no flags: two columns left", 4, 5, 0, -1, -1, 1043},
        {"no flags at column 1 stays", 4, 1, 0, -1, -1, 0x8001 - 65536},
        {"kernel at the corner falls to the neighbours", 0, 0, 0x410, -1, -1, 1002},
        {"neighbours outside the frame are absent", 8, 8, 0x81, -1, -1, 1000 + 60 + 6},
        {"column outside the frame", 4, 40, 0x400, -1, -1, 0},
    };
    for (const sCase& c : cases) {
        CDalsaCorrection d;
        std::vector<int16_t> frame = Ramp(d);
        if (c.column < 9)
            frame[size_t(c.row * 9 + c.column)] = int16_t(0x8001);
        if (c.codeRow >= 0)
            frame[size_t(c.codeRow * 9 + c.codeColumn)] = int16_t(0xA000);
        const std::vector<int16_t> before = frame;
        const int16_t entry[4] = {int16_t(c.row), 1, int16_t(c.column), int16_t(c.flags)};
        d.RepairListedPixels(frame.data(), c.row, entry);
        SCOPED_TRACE(c.name);
        if (c.column < 9)
            EXPECT_EQ(frame[size_t(c.row * 9 + c.column)], c.expected);
        else
            EXPECT_EQ(frame, before);
    }
}

TEST(DalsaCorrection, RowCorrectionItems)
{
    struct sCase {
        const char* name;
        int32_t row, column;
        std::vector<int16_t> item;   // type and parameters
        int32_t expected;            // the sample after, or -1 for unchanged
    };
    const sCase cases[] = {
        {"type 4", 0, 3, {4, 64, 32}, 1000 + 3 - 1},               // (64 + 32 x 2) x 1 / 128
        {"type 2", 0, 3, {2, 64, 64}, 1000 + 3 - 1},               // 2^(64/64) x 64 / 128
        {"type 3 in row 0", 0, 4, {3, 128, 0, 256, 0}, -1},
        {"type 5 in row 1", 1, 4, {5}, -1},
        {"type 5 at column 1", 4, 1, {5}, -1},
        {"type 5", 4, 4, {5}, 1028},                               // the mean of the four, 1028.5, truncated
        {"type 3 picks the nearer amount", 4, 4, {3, 128 * 20, 0, 128 * 30, 0}, 1044 - 20},
        {"column outside the frame", 4, 90, {4, 128, 0}, -1},
        {"unknown type ends the row", 4, 4, {9, 128, 0}, -1},
    };
    const double blacks[2] = {2, 2};
    for (const sCase& c : cases) {
        CDalsaCorrection d;
        std::vector<int16_t> frame = Ramp(d);
        const std::vector<int16_t> before = frame;
        std::vector<int16_t> items = {int16_t(c.column)};
        items.insert(items.end(), c.item.begin(), c.item.end());
        d.ApplyRowCorrections(frame.data(), c.row, items.data(), int32_t(items.size()), 1, blacks, 1.0);
        SCOPED_TRACE(c.name);
        if (c.expected < 0)
            EXPECT_EQ(frame, before);
        else
            EXPECT_EQ(frame[size_t(c.row * 9 + c.column)], c.expected);
    }
}

TEST(DalsaCorrection, BlackFrameSubtractionThreshold)
{
    CDalsaCorrection d;
    d.SetFrameSize(4, 1);
    int16_t image[4] = {100, 100, 100, int16_t(0x8001)};
    const int16_t black[4] = {5, 6, -6, 50};
    const double noise[4] = {0, 0, 0, 5.9};   // every pixel is in the bottom-right quadrant here
    uint16_t out[4];
    d.SubtractBlackFrame(out, image, black, noise);
    EXPECT_EQ(out[0], 2 * 100 + 512);
    EXPECT_EQ(out[1], 2 * 94 + 512);
    EXPECT_EQ(out[2], 2 * 106 + 512);
    EXPECT_EQ(out[3], 65535);
}

namespace {

// A 16 x 8 frame split at column 8 and row 4, reference columns 0..1 and 14..15 over all rows.
std::unique_ptr<CDalsaCorrection> FourQuadrants()
{
    sBlock b{std::vector<uint8_t>(400)};
    b.U16(44, 16);
    b.U16(46, 8);
    const int32_t geometry[12] = {16, 8, 8, 4, 0, 0, 16, 8, 3, 8, 13, 0};
    for (int i = 0; i < 12; ++i)
        b.U16(248 + 2 * i, geometry[i]);
    return Build(b.bytes);
}

void SetTags(CRawTiffHeader& raw, int32_t w, int32_t h, uint32_t eight)
{
    ASSERT_TRUE(CRawImageFileData::SetRawSize(&raw, w, h));
    const double blacks[4] = {10, 11, 12, 13}, values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(raw.SetMultiDoubleTag(kMakerNoteIfd, kVerticalOverClockLevelMaker, blacks, 4, eTiffSRational));
    ASSERT_TRUE(raw.SetMultiDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, values, eight, eTiffSRational));
}

// Reference columns alternate -4 and 4 with one outlier far outside the 80 % window.
std::vector<uint16_t> NoisyFrame()
{
    std::vector<uint16_t> frame(16 * 8);
    for (int32_t r = 0; r < 8; ++r)
        for (int32_t c = 0; c < 16; ++c)
            frame[size_t(r * 16 + c)] = uint16_t(int16_t((r + c) % 2 ? 4 : -4));
    frame[17] = 1000;
    frame[5 * 16 + 6] = uint16_t(int16_t(0x8002));
    frame[6 * 16 + 7] = 300;
    return frame;
}

} // namespace

TEST(DalsaCorrection, SingleFrameCorrection)
{
    auto d = FourQuadrants();
    CRawTiffHeader raw;
    SetTags(raw, 16, 8, 8);
    std::vector<uint16_t> frame = NoisyFrame();
    ASSERT_TRUE(d->RunFpgaCorrection(frame.data(), &raw, -1));
    double noise[4];
    EXPECT_TRUE(d->GetNoise(noise));
    for (double n : noise)
        EXPECT_DOUBLE_EQ(n, 4);
    CRawCorrection correction;
    correction.SetNoiseFromChannelLevels(d.get());
    EXPECT_EQ(correction.fNoiseLevel, 8);
    EXPECT_EQ(frame[0], 512 - 8);
    EXPECT_EQ(frame[17], 2512);
    EXPECT_EQ(frame[5 * 16 + 6], 65534);
    EXPECT_EQ(frame[6 * 16 + 7], 1112);
    EXPECT_TRUE(CRawImageFileData::GetRawCorrectionFlags(&raw) & 0x400);
    int32_t black = 0;
    EXPECT_TRUE(CRawImageFileData::GetBlackLevel(&raw, black));
    EXPECT_EQ(black, 512);
}

TEST(DalsaCorrection, RefusedFramesStayAsTheyAre)
{
    struct sCase {
        const char* name;
        int32_t width, height, eight, mode;
    };
    const sCase cases[] = {
        {"seven values in tag 54", 16, 8, 7, -1},
        {"black frame without its image", 16, 8, 8, 1},
        {"calibration larger than the frame", 16, 7, 8, -1},
    };
    for (const sCase& c : cases) {
        auto d = FourQuadrants();
        CRawTiffHeader raw;
        SetTags(raw, c.width, c.height, uint32_t(c.eight));
        std::vector<uint16_t> frame = NoisyFrame();
        const std::vector<uint16_t> before = frame;
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(d->RunFpgaCorrection(frame.data(), &raw, c.mode));
        EXPECT_EQ(frame, before);
        EXPECT_FALSE(CRawImageFileData::GetRawCorrectionFlags(&raw) & 0x400);
    }
}

TEST(DalsaCorrection, BlackFramePair)
{
    auto d = FourQuadrants();
    CRawTiffHeader raw;
    SetTags(raw, 16, 8, 8);
    std::vector<uint16_t> image = NoisyFrame();
    ASSERT_TRUE(d->RunFpgaCorrection(image.data(), &raw, 0));
    EXPECT_EQ(image, NoisyFrame());   // kept, still in the internal form
    std::vector<uint16_t> black(16 * 8, uint16_t(int16_t(-3)));
    black[6 * 16 + 7] = 100;
    ASSERT_TRUE(d->RunFpgaCorrection(black.data(), &raw, 1));
    EXPECT_EQ(black[6 * 16 + 7], 2 * (300 - 100) + 512);
    EXPECT_EQ(black[0], 512 - 8);   // the black sample lies inside the noise
    EXPECT_EQ(black[5 * 16 + 6], 65534);
}

// A 24 x 16 frame with noise, a bright patch and codes, a block with defect lists of every flag
// kind and a row list of every item type, at frame edges too: the single-frame correction
// against the reference model, bit for bit, and the quadrant noise to 1e-12.
TEST(DalsaCorrection, SingleFrameMatchesTheModel)
{
    constexpr int32_t w = 24, h = 16;
    sBlock b{std::vector<uint8_t>(4096)};
    b.U16(44, w);
    b.U16(46, h);
    b.U16(48, 2), b.U16(58, 3);   // sensor column 3 is frame column 2
    const int32_t geometry[12] = {w, h, 13, 8, 1, 0, 25, h, 6, h, 21, 0};
    for (int i = 0; i < 12; ++i)
        b.U16(248 + 2 * i, geometry[i]);
    b.U32(100, 1000);
    b.U32(136, 3000);
    b.U32(228, 2000);
    uint32_t at = 1000;
    const int16_t flags[] = {0x400, 0x402, 0xFF, 0, 0x10, 0x481, 0x400, 0x42};
    for (int32_t r = 0; r < h; ++r) {
        b.U16(at, r);
        b.U16(at + 2, 2);
        const int32_t columns[2] = {(r * 7) % w, r == 3 ? 30 : (r * 5 + 1) % w};
        for (int k = 0; k < 2; ++k) {
            b.U16(at + 4 + 4 * k, columns[k]);
            b.U16(at + 6 + 4 * k, flags[(r + k) % 8]);
        }
        at += 12;
    }
    std::vector<int16_t> words;
    const std::vector<std::vector<int16_t>> items = {
        {2, 64, 90}, {3, 40, 30, 200, 60}, {4, -30, 25}, {5}, {9, 1, 1}};
    for (int32_t r = 0; r < h; ++r) {
        std::vector<int16_t> entry = {0, 3};
        for (int k = 0; k < 3; ++k) {
            entry.push_back(int16_t(r == 5 && k == 0 ? -3 : (r * 3 + 7 * k) % w));
            const auto& item = items[size_t(r + k) % (r == 9 ? 5 : 4)];
            entry.insert(entry.end(), item.begin(), item.end());
        }
        entry[0] = int16_t(entry.size());
        words.insert(words.end(), entry.begin(), entry.end());
    }
    b.U16(2000, 2);
    b.U32(2004, 2100);
    b.U32(2008, int64_t(2 * words.size()));
    for (size_t i = 0; i < words.size(); ++i)
        b.U16(uint32_t(2100 + 2 * i), words[i]);

    std::vector<uint16_t> frame(size_t(w * h));
    uint32_t seed = 12345;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            seed = seed * 1103515245u + 12345u;
            int32_t v = int32_t(seed >> 16) % 41 - 20;
            if (r >= 4 && r < 12 && c >= 8 && c < 16)
                v += 15000 + 900 * (r - 4) + 70 * (c - 8);
            if ((r * w + c) % 29 == 0)
                v = int16_t(uint16_t(0x8001 << ((r + c) % 3)));
            if ((r * w + c) % 47 == 3)
                v = int16_t(0xA000);
            frame[size_t(r * w + c)] = uint16_t(int16_t(v));
        }

    const std::vector<uint16_t> original = frame;
    auto d = Build(b.bytes);
    CStreamDirectMemory stream(b.bytes.data(), uint32_t(b.bytes.size()));
    d->LoadRowCorrections(stream);
    ASSERT_FALSE(d->fRowList.empty());
    ASSERT_FALSE(d->fDefectLists.empty());

    const std::string dir = ::testing::TempDir();
    const std::string blockFile = dir + "fo-block.bin", frameFile = dir + "fo-frame.raw",
                      outFile = dir + "fo-out.raw", noiseFile = dir + "fo-noise.bin";
    {
        std::FILE* f = std::fopen(blockFile.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(b.bytes.data(), 1, b.bytes.size(), f);
        std::fclose(f);
        f = std::fopen(frameFile.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(frame.data(), 2, frame.size(), f);
        std::fclose(f);
    }
    CRawTiffHeader raw;
    SetTags(raw, w, h, 8);
    const int32_t timing[7] = {2000, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(CRawImageFileData::SetExposureTimingVariables(&raw, timing));
    ASSERT_TRUE(d->RunFpgaCorrection(frame.data(), &raw, -1));

    const std::string command = std::string(kSystemPython) + " '" ZR_FOUR_OUTPUT_MODEL "' " + blockFile + " " + frameFile +
                                " 24 16 10 11 12 13 2 " + outFile + " " + noiseFile;
    const sCommandResult run = RunCommand(command, eErrorOutput::kShow);
    std::vector<uint16_t> model(frame.size());
    double modelNoise[4] = {};
    if (std::FILE* f = std::fopen(outFile.c_str(), "rb")) {
        EXPECT_EQ(std::fread(model.data(), 2, model.size(), f), model.size());
        std::fclose(f);
    }
    if (std::FILE* f = std::fopen(noiseFile.c_str(), "rb")) {
        EXPECT_EQ(std::fread(modelNoise, 8, 4, f), 4u);
        std::fclose(f);
    }
    for (const std::string& name : {blockFile, frameFile, outFile, noiseFile})
        std::remove(name.c_str());
    ASSERT_EQ(run.fStatus, 0);
    int32_t mismatches = 0;
    for (size_t i = 0; i < frame.size(); ++i)
        if (frame[i] != model[i] && mismatches++ < 5)
            ADD_FAILURE() << "row " << i / w << " column " << i % w << ": " << frame[i] << " against " << model[i];
    EXPECT_EQ(mismatches, 0);
    for (int q = 0; q < 4; ++q) {
        EXPECT_GT(d->fNoise[q], 0);
        EXPECT_NEAR(d->fNoise[q], modelNoise[q], 1e-12) << q;
    }

    // The same frame as the first of a pair (mode 0), then its black frame (mode +1): noise
    // about 0, warm sites above the thresholds, codes.
    std::vector<uint16_t> image = original, black(original.size());
    for (size_t i = 0; i < black.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        int32_t v = int32_t(seed >> 16) % 7 - 3;
        if (i % 13 == 4)
            v += 40 + int32_t(i % 5);
        if (i % 37 == 6)
            v = int16_t(0x8001);
        black[i] = uint16_t(int16_t(v));
    }
    const std::vector<uint16_t> blackIn = black;
    auto pair = Build(b.bytes);
    pair->LoadRowCorrections(stream);
    ASSERT_TRUE(pair->RunFpgaCorrection(image.data(), &raw, 0));
    EXPECT_EQ(image.size(), original.size());
    ASSERT_TRUE(pair->RunFpgaCorrection(black.data(), &raw, 1));
    const std::string blackFile = dir + "fo-black.raw";
    for (const auto& [name, data, bytes] :
         {std::tuple<std::string, const void*, size_t>{blockFile, b.bytes.data(), b.bytes.size()},
          {frameFile, original.data(), 2 * original.size()},
          {blackFile, blackIn.data(), 2 * blackIn.size()}}) {
        std::FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data, 1, bytes, f);
        std::fclose(f);
    }
    const sCommandResult pairRun = RunCommand(command + " black=" + blackFile, eErrorOutput::kShow);
    if (std::FILE* f = std::fopen(outFile.c_str(), "rb")) {
        EXPECT_EQ(std::fread(model.data(), 2, model.size(), f), model.size());
        std::fclose(f);
    }
    if (std::FILE* f = std::fopen(noiseFile.c_str(), "rb")) {
        EXPECT_EQ(std::fread(modelNoise, 8, 4, f), 4u);
        std::fclose(f);
    }
    for (const std::string& name : {blockFile, frameFile, outFile, noiseFile, blackFile})
        std::remove(name.c_str());
    ASSERT_EQ(pairRun.fStatus, 0);
    mismatches = 0;
    for (size_t i = 0; i < black.size(); ++i)
        if (black[i] != model[i] && mismatches++ < 5)
            ADD_FAILURE() << "pair, row " << i / w << " column " << i % w << ": " << black[i] << " against " << model[i];
    EXPECT_EQ(mismatches, 0);
    for (int q = 0; q < 4; ++q)
        EXPECT_NEAR(pair->fNoise[q], modelNoise[q], 1e-12) << "pair " << q;
}

namespace {

std::vector<uint8_t> Written(const std::function<void(std::FILE*)>& write)
{
    std::FILE* file = std::tmpfile();
    if (!file)
        return {};
    write(file);
    std::vector<uint8_t> bytes(size_t(std::ftell(file)));
    std::rewind(file);
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
        bytes.clear();
    std::fclose(file);
    return bytes;
}

uint16_t Word(const std::vector<uint8_t>& bytes, size_t i)
{
    uint16_t v;
    std::memcpy(&v, &bytes[2 * i], 2);
    return v;
}

} // namespace

TEST(DalsaCorrection, TableDumps)
{
    sBlock b = MakeBlock();
    b.U32(228, 1700);
    b.U16(1700, 2);
    b.U32(1704, 1800);
    const std::vector<int16_t> words = {
        12, 2, 1, 2, 64, 32, 3, 3, 10, 3, -50, 1,        // row 0: types 2 and 3
        12, 3, 2, 4, 4000, 0, 11, 5, 0, 4, 8000, 0,      // row 1: types 4 and 5, one limited
        6, 2, 5, 9, 7, 4};                               // row 2: an unknown type ends the row
    b.U32(1708, int64_t(2 * words.size()));
    for (size_t i = 0; i < words.size(); ++i)
        b.U16(uint32_t(1800 + 2 * i), words[i]);
    auto d = Build(b.bytes);
    CStreamDirectMemory stream(b.bytes.data(), uint32_t(b.bytes.size()));
    d->LoadRowCorrections(stream);

    const std::vector<uint8_t> gain = Written([&](std::FILE* f) { d->WriteGainTable(f); });
    ASSERT_EQ(gain.size(), size_t(2 * kW * kH));
    EXPECT_EQ(Word(gain, 0), 13);
    EXPECT_EQ(Word(gain, kW * kH - 1), 15);

    const double scales[][4] = {   // a, b, even column, odd column
        {2, 4, 32256, 32768}, {2000, 2000, 0, 65535}, {0, 0, 32768, 32768}};
    for (const auto& s : scales) {
        const std::vector<uint8_t> image = Written([&](std::FILE* f) { d->WriteCoefficientImage(f, s[0], s[1]); });
        ASSERT_EQ(image.size(), size_t(2 * kW * kH));
        EXPECT_EQ(Word(image, 0), s[2]) << s[0];
        EXPECT_EQ(Word(image, kW * kH - 1), s[3]) << s[0];
    }

    const std::vector<uint8_t> rows = Written([&](std::FILE* f) { d->WriteRowListImage(f, 2, 64); });
    ASSERT_EQ(rows.size(), size_t(3 * kW * kH));
    std::vector<uint8_t> expected(rows.size(), 0);
    auto set = [&](int r, int c, uint8_t b0, uint8_t b1, uint8_t type) {
        const size_t at = size_t(3 * (r * kW + c));
        expected[at] = b0, expected[at + 1] = b1, expected[at + 2] = type;
    };
    set(0, 1, 4, 0, 2);    // 2^(64/64) x 32 x 64 / 64 = 64
    set(0, 3, 1, 0, 3);    // (3 x 2 + 10) x 64 / 64 = 16; (1 x 2 - 50) is negative
    set(1, 2, 250, 0, 4);
    set(1, 11, 0, 0, 5);
    set(1, 0, 255, 0, 4);
    EXPECT_EQ(rows, expected);

    CDalsaCorrection empty;
    EXPECT_TRUE(Written([&](std::FILE* f) {
                    empty.WriteGainTable(f);
                    empty.WriteCoefficientImage(f, 1, 1);
                    empty.WriteRowListImage(f, 1, 1);
                }).empty());
}
