// Calibration blocks as the generator writes them: the image code stream decoded by a small
// python3 decoder written from the block's description alone, the 8-bit image layout and a
// version-20 header pinned in hex, the sections' layouts, and calibrated captures that the
// conversion turns back into their flat scene.
#include "CaptureTestSupport.h"
#include "ConvertedCapture.h"
#include "ExternalProgram.h"
#include "HexBytes.h"
#include "InstalledDebugManager.h"
#include "UCalibrationBlockWriter.h"
#include "UCaptureGenerator.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace {
uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint32_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }

// Reads the header's width (44), height (46), dark rows (56), section offsets (88 dark rows,
// 92 images, 104 column offsets) and codedBase (112); decodes (imagesOffset - codedBase + 4 x
// width x height) / 2 samples from the column offsets (or the dark rows) on and prints them.
const char* const kDecoder = R"(import struct, sys
block = open(sys.argv[1], 'rb').read()
u16 = lambda at: struct.unpack_from('<H', block, at)[0]
u32 = lambda at: struct.unpack_from('<I', block, at)[0]
width, height = u16(44), u16(46)
dark_rows_offset, images_offset, column_offsets_offset, coded_base = u32(88), u32(92), u32(104), u32(112)
assert block[:4] == b'GAIN' and u32(28) == 1
count = (images_offset - coded_base + 4 * width * height) // 2
position = column_offsets_offset or dark_rows_offset
bits = 0
pending = 0
def take(n):
    global bits, pending, position
    value = 0
    for _ in range(n):
        if pending == 0:
            bits = u16(position); position += 2; pending = 16
        pending -= 1
        value = (value << 1) | ((bits >> pending) & 1)
    return value
samples = []
for i in range(count):
    prediction = samples[i - 4] if i >= 4 else 0
    k = 8 if i % 4 < 2 else 10
    code = take(k)
    if code == (1 << k) - 1:
        code = take(16)
    samples.append((prediction + code - (1 << (k - 1))) % 65536)
print(' '.join(map(str, samples)))
)";

std::vector<uint16_t> ExpectedStream(const sCalibrationBlock& b)
{
    std::vector<uint16_t> s;
    for (int16_t v : b.fColumnOffsets)
        s.push_back(uint16_t(v + 2048));
    s.insert(s.end(), b.fDarkRows.begin(), b.fDarkRows.end());
    for (size_t y = 0; y < b.fHeight; ++y)
        for (size_t x = 0; x < b.fWidth; x += 2) {
            const size_t i = y * b.fWidth + x;
            s.insert(s.end(), {uint16_t(b.fPixelDark[i] + 2048), uint16_t(b.fPixelDark[i + 1] + 2048),
                               b.fPixelGain[i], b.fPixelGain[i + 1]});
        }
    return s;
}
}

TEST(CalibrationBlock, CodeStreamDecodesIndependently)
{
    if (!HasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "python3 is not installed";
    // By hand: large steps that need the escape, steps that wrap modulo 2^16 without it.
    sCalibrationBlock tiny;
    tiny.fWidth = 4;
    tiny.fHeight = 2;
    tiny.fImageCoding = true;
    tiny.fColumnOffsets = {-2048, 2047, 0, 5};
    tiny.fDarkRows = {65535, 0, 1, 65534};                      // 0 - 1 wraps; 4095 -> 0 escapes
    tiny.fPixelDark = {-2048, 2047, 0, -1, 100, -100, 3, 4};
    tiny.fPixelGain = {0, 65535, 32768, 32769, 65535, 0, 40000, 1};
    // And a whole profile's block.
    sCaptureParameters p;
    p.fImageCoding = true;
    const std::vector<std::pair<int32_t, int32_t>> hot = {{5, 5}};
    const sCalibrationBlock full = MakeCalibrationProfile(p, 64, 48, 80, 8, hot);

    CScratchFolder folder;
    const std::string script = folder / "decode.py", path = folder / "block.bin";
    WriteBytes(script, kDecoder, std::strlen(kDecoder));
    for (const sCalibrationBlock* b : std::initializer_list<const sCalibrationBlock*>{&tiny, &full}) {
        const std::vector<uint8_t> bytes = WriteCalibrationBlock(*b);
        ASSERT_EQ(Le32(bytes, 28), 1u);
        WriteBytes(path, bytes.data(), bytes.size());
        const sCommandResult run = RunCommand("/usr/bin/python3 '" + script + "' '" + path + "'");
        ASSERT_EQ(run.fStatus, 0) << run.fOutput;
        std::istringstream in(run.fOutput);
        std::vector<uint16_t> decoded;
        for (uint32_t v; in >> v;)
            decoded.push_back(uint16_t(v));
        EXPECT_EQ(decoded, ExpectedStream(*b));
    }
    // The escapes really occur (4095 -> 0, the gain jumps): without them the 24 samples would
    // take 12 x 8 + 12 x 10 bits, 28 bytes from 428, and the dark rows would follow at 456.
    const std::vector<uint8_t> bytes = WriteCalibrationBlock(tiny);
    EXPECT_EQ(Le32(bytes, 104), 428u);
    EXPECT_GT(Le32(bytes, 88), 456u);
    EXPECT_EQ(Le32(bytes, 92), Le32(bytes, 88)) << "the dark rows and images follow the stream";
}

TEST(CalibrationBlock, EightBitLayoutAndVersion20Header)
{
    sCalibrationBlock b;
    b.fVersion = 20;
    b.fWidth = 4;
    b.fHeight = 1;
    b.fFrameRight = 4;
    b.fFrameBottom = 1;
    b.fCcdType = 6;
    b.fGainCodeBase = 32768;
    b.fGainCodeStep = 4;
    b.fDarkCodes = {1, -2, 3, -4};
    b.fGainCodes = {10, 20, -30, 40};
    const std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
    ASSERT_EQ(bytes.size(), 436u);
    const struct {
        size_t fAt;
        const char* fHex;
    } rows[] = {
        {0, "47 41 49 4E B4 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},  // magic, length
        {24, "AC 01 00 00 00 00 00 00 14 00 DC 07 03 0E 00 00 00 0C 00 00 04 00 01 00"},  // dataStart .. height
        {48, "00 00 00 00 04 00 01 00 00 00 00 00 00 00 00 00 00 00 06 00"},             // frame .. ccdType
        {88, "00 00 00 00 AC 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {160, "01 00 00 80 04 00"},                                                      // readouts, code base, step
        // Word 2k: dark codes of column k (low) and width-1-k (high); word 2k+1 the gain codes.
        {428, "01 FC 0A 28 FE 03 14 E2"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ToHex(bytes.data() + row.fAt, Hex(row.fHex).size()), row.fHex) << "at " << row.fAt;
}

TEST(CalibrationBlock, SectionLayouts)
{
    sCalibrationBlock b;
    b.fVersion = 10;                                            // March: the old diffusion layout
    b.fWidth = 8;
    b.fHeight = 1;
    b.fDiffusionLayout = eDiffusionLayout::kOld;
    b.fDiffusionPerRow = 15;
    for (int16_t e = 100; e < 115; ++e)
        b.fDiffusion.push_back(e);
    b.fDefectPixels = {{0x04FF0003u}};
    b.fDefectColumns = {{5, 9, 7, 40}};
    b.fPoints = {{0, 0}, {65535, 65535}};
    b.fTileWidth = 4;
    b.fTileHeight = 1;
    b.fTilesAcross = 1;
    b.fTilesDown = 1;
    b.fTiles = {1, 2, 3, 4};
    const std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
    const struct {
        const char* fWhat;
        uint32_t fOffsetField;
        const char* fHex;
    } rows[] = {
        // w0..w9 are entries 0, 5, 2, 6, 3, 7, 4, 9, 1, 8; then entries 10 to 14.
        {"diffusion", 96, "64 00 69 00 66 00 6A 00 67 00 6B 00 68 00 6D 00 65 00 6C 00 6E 00 6F 00 70 00 71 00 72 00"},
        {"defective pixels", 100, "01 00 01 00 03 00 FF 04"},
        {"defective columns", 108, "01 00 05 00 09 00 07 00 28 00"},
        {"linearisation points", 136, "00 00 00 00 FF FF FF FF"},
        {"tiles", 144, "01 00 04 00 01 00 01 00 01 00 00 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fWhat);
        const uint32_t at = Le32(bytes, row.fOffsetField);
        ASSERT_GT(at, 0u);
        ASSERT_LE(at + Hex(row.fHex).size(), bytes.size());
        EXPECT_EQ(ToHex(bytes.data() + at, Hex(row.fHex).size()), row.fHex);
    }
    EXPECT_EQ(Le32(bytes, 140), 2u);                            // two points
    EXPECT_EQ(Le32(bytes, 4), bytes.size());

    // Version 30: a head of 26 words (kind 1, the entries' offset 104, 10 per row) before the rows.
    b.fVersion = 30;
    b.fDiffusionLayout = eDiffusionLayout::kHeaded;
    b.fDiffusionPerRow = 10;
    b.fDiffusion.resize(10);
    const std::vector<uint8_t> headed = WriteCalibrationBlock(b);
    const uint32_t at = Le32(headed, 96);
    EXPECT_EQ(ToHex(headed.data() + at, 16), "01 00 00 00 00 00 00 00 68 00 00 00 0A 00 00 00");
    EXPECT_EQ(Le16(headed, at + 104), 100u);
}

TEST(CalibrationBlock, ProfilesCarryTheirSections)
{
    const struct {
        const char* fProfile;
        uint32_t fVersion;
        std::vector<uint32_t> fPresent;     // header fields of the sections present
    } cases[] = {
        {"invalid", 5, {104}},
        {"plain", 20, {92, 104}},
        {"rows", 20, {96, 100, 108, 144}},
        {"full", 20, {88, 92, 96, 100, 104, 108, 136, 144}},
    };
    const uint32_t fields[] = {88, 92, 96, 100, 104, 108, 136, 144};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fProfile);
        sCaptureParameters p;
        p.fCalibration = c.fProfile;
        p.fReadouts = 2;
        const std::vector<uint8_t> bytes = WriteCalibrationBlock(MakeCalibrationProfile(p, 32, 24, 48, 8, {{4, 4}}));
        EXPECT_EQ(Le16(bytes, 32), c.fVersion);
        for (uint32_t field : fields) {
            const bool present = std::find(c.fPresent.begin(), c.fPresent.end(), field) != c.fPresent.end();
            EXPECT_EQ(Le32(bytes, field) != 0, present) << "field " << field;
        }
    }
}

// A calibrated capture converts back to its scene: where the conversion takes out the column
// offsets and the per-pixel and channel gains, the samples carry them, so that a flat patch of
// the scene comes out flat. Measured on the darkest patch, which no defective column crosses:
// the spread of the column medians of each colour site (about 15 when the samples lack the
// offsets, under 4 with them) and, for the profile without dark pattern or crosstalk table,
// the site's spread about them (5 to 8 when they lack the gains; the noise gives about 3).
TEST(CalibrationBlock, CalibratedCaptureConvertsToAFlatScene)
{
    CInstalledDebugManager<> debug;
    for (const char* profile : {"plain", "full"}) {
        SCOPED_TRACE(profile);
        sCaptureParameters p;
        p.fSensorType = 7;
        p.fWidth = 320;
        p.fHeight = 216;
        p.fEncoding = 1;
        p.fCalibration = profile;
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(p, capture), 0);
        const auto converted = ConvertedInMemory(capture.fBytes);
        ASSERT_NE(converted, nullptr);
        const CRawTiffBuffer* strip = converted->FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(strip, nullptr);
        const uint16_t* mosaic = strip->GetData();
        const int32_t width = int32_t(strip->GetLength() / 2 / uint32_t(p.fHeight));
        ASSERT_GE(width, p.fWidth);
        const auto median = [](std::vector<double> v) {
            std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
            return v[v.size() / 2];
        };
        const auto spread = [](const std::vector<double>& v) {
            double sum = 0, squares = 0;
            for (const double x : v) {
                sum += x;
                squares += x * x;
            }
            const double mean = sum / double(v.size());
            return std::sqrt(std::max(0.0, squares / double(v.size()) - mean * mean));
        };
        // The patch of level 800: columns 0 to 15 % and rows 60 to 80 % of the sensor, shrunk.
        const int32_t x0 = p.fWidth * 2 / 100, x1 = p.fWidth * 13 / 100;
        const int32_t y0 = p.fHeight * 63 / 100, y1 = p.fHeight * 77 / 100;
        for (int32_t site = 0; site < 4; ++site) {
            std::vector<double> columnMedians, aboutMedians;
            for (int32_t x = x0 + (site & 1); x < x1; x += 2) {
                std::vector<double> column;
                for (int32_t y = y0 + (site >> 1); y < y1; y += 2)
                    column.push_back(mosaic[size_t(y) * size_t(width) + size_t(x)]);
                const double m = median(column);
                columnMedians.push_back(m);
                for (const double v : column)
                    if (std::abs(v - m) < 200)      // a hot pixel is not the sensor's response
                        aboutMedians.push_back(v - m);
            }
            EXPECT_LT(spread(columnMedians), 6.0) << "site " << site;
            if (std::string(profile) == "plain") {
                EXPECT_LT(spread(aboutMedians), 4.5) << "site " << site;
            }
        }
    }
}
