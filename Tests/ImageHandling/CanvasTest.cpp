// The histogram's level search, the diagnostic canvas (pen, plotter, stroke font, TIFF dumps)
// and the test-frame header reader.
#include "ExternalProgram.h"
#include "ImageTestSupport.h"
#include "URGB16Canvas.h"
#include "UHistogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {
// The canvas as text, one string a row: '#' where any sample is set.
std::vector<std::string> Picture(const std::vector<uint16_t>& rgb, int32_t width, int32_t height)
{
    std::vector<std::string> rows;
    for (int32_t y = 0; y < height; ++y) {
        std::string row;
        for (int32_t x = 0; x < width; ++x) {
            const uint16_t* p = &rgb[(size_t(y) * width + x) * 3];
            row += p[0] | p[1] | p[2] ? '#' : '.';
        }
        rows.push_back(row);
    }
    return rows;
}
}   // namespace

TEST(Histogram, LevelsFromEitherEnd)
{
    CHistogram histogram;
    EXPECT_EQ(histogram.GetTotal(), 0u);
    // Nothing exceeds a limit of 0, so both searches run to the far end.
    EXPECT_EQ(histogram.FindLowLevel(0), 255);
    EXPECT_EQ(histogram.FindHighLevel(0), 0);

    uint32_t bins[256] = {};
    for (int i = 0; i < 10; ++i)
        bins[i] = 1;
    bins[200] = 990;
    histogram.SetBins(bins);
    EXPECT_EQ(histogram.GetTotal(), 1000u);
    const struct { int8_t fPercent; bool fLow; int32_t fLevel; } cases[] = {
        {0, true, 8},       // 0.8 % of 1,000 is 8: level 8 is the first with 9 counts below
        {-5, true, 8},      // negative asks for the default too
        {1, true, 200},     // a limit of 10 is first exceeded by bin 200
        {0, false, 200},
        {100, false, 0},    // the whole total is never exceeded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.fPercent) << (c.fLow ? " low" : " high"));
        EXPECT_EQ(c.fLow ? histogram.FindLowLevel(c.fPercent) : histogram.FindHighLevel(c.fPercent), c.fLevel);
    }
}

TEST(Canvas, PenAndPixelsInEveryLayout)
{
    // A 2 x 2 canvas with a stride of 3 pixels; pixel (1, 1) is the fifth stored pixel.
    const struct { uint32_t fLayout; size_t fBytes; std::vector<uint8_t> fPixel; } cases[] = {
        {CRGB16Canvas::kLayoutMosaic16, 2, {0xFF, 0xFF}},                    // blue at an odd row and column
        {CRGB16Canvas::kLayoutRGBA16, 8, {0xFF, 0x7F, 0xFF, 0x3F, 0xFF, 0xFF, 0xFF, 0xBF}},
        {CRGB16Canvas::kLayoutRGB8, 3, {0x7F, 0x3F, 0xFF}},
        {CRGB16Canvas::kLayoutRGB16, 6, {0xFF, 0x7F, 0xFF, 0x3F, 0xFF, 0xFF}},
        {CRGB16Canvas::kLayoutRGBFloat, 12, {0, 0, 0, 0x3F, 0, 0, 0x80, 0x3E, 0, 0, 0x80, 0x3F}},
        {CRGB16Canvas::kLayoutRGBAFloat, 16, {0, 0, 0, 0x3F, 0, 0, 0x80, 0x3E, 0, 0, 0x80, 0x3F, 0, 0, 0x40, 0x3F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLayout);
        std::vector<uint8_t> buffer(6 * c.fBytes, 0);
        CRGB16Canvas canvas(buffer.data(), 2, 2, c.fLayout, 3);
        canvas.SetPen(0.5f, 0.25f, 1.0f, 0.75f);
        canvas.PutPixel(1, 1);
        std::vector<uint8_t> expected(6 * c.fBytes, 0);
        std::copy(c.fPixel.begin(), c.fPixel.end(), expected.begin() + long(4 * c.fBytes));
        EXPECT_EQ(buffer, expected);
        for (const auto& [x, y] : {std::pair{-1, 0}, {2, 0}, {0, 2}, {0, -1}, {2, 1}})
            canvas.PutPixel(x, y);   // outside the bounds (column 2 is stride, not canvas)
        EXPECT_EQ(buffer, expected);
    }

    // The mosaic's colours follow an RGGB pattern.
    std::vector<uint16_t> mosaic(4, 0);
    CRGB16Canvas canvas(mosaic.data(), 2, 2, CRGB16Canvas::kLayoutMosaic16, 0);
    canvas.SetPen16(100, 200, 300, 400);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            canvas.PutPixel(x, y);
    EXPECT_EQ(mosaic, (std::vector<uint16_t>{100, 200, 200, 300}));
    EXPECT_FLOAT_EQ(canvas.fPenFloat[3], 400 / 65535.0f);
    canvas.SetPen(-1, 2, std::nanf(""), 1);
    EXPECT_EQ((std::vector<uint16_t>(canvas.fPen, canvas.fPen + 4)), (std::vector<uint16_t>{0, 65535, 0, 65535}));
}

TEST(Canvas, StampedTextFitsTheCanvas)
{
    // Two characters on 400 x 100: advance 400 / 4 = 100 is too tall, so 100 / 3 = 33; glyph
    // size 24; baseline 50 + 33 = 83; glyphs at x = 33 and 66.
    std::vector<uint16_t> stamped(400 * 100 * 3, 0), drawn(stamped);
    CRGB16Canvas(stamped.data(), 400, 100, CRGB16Canvas::kLayoutRGB16).StampText("11");
    CRGB16Canvas(drawn.data(), 400, 100, CRGB16Canvas::kLayoutRGB16).DrawText("11", 33, 24, 33, 83);
    EXPECT_EQ(stamped, drawn);
    // A "1" is the two right strokes, 24 long and three wide: columns x + 23 .. x + 25, rows
    // 83 - 48 .. 82.
    std::vector<int> columns;
    int top = 100, bottom = -1;
    for (int x = 0; x < 400; ++x)
        for (int y = 0; y < 100; ++y)
            if (stamped[(size_t(y) * 400 + x) * 3]) {
                if (columns.empty() || columns.back() != x)
                    columns.push_back(x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    EXPECT_EQ(columns, (std::vector<int>{56, 57, 58, 89, 90, 91}));
    EXPECT_EQ(top, 35);
    EXPECT_EQ(bottom, 82);
    EXPECT_EQ(stamped[(size_t(50) * 400 + 57) * 3 + 1], 0);   // the default pen is red
}

TEST(Canvas, GlyphsAndStrokes)
{
    const auto draw = [](int32_t width, int32_t height, const std::function<void(CRGB16Canvas&)>& how) {
        std::vector<uint16_t> pixels(size_t(width) * height * 3, 0);
        CRGB16Canvas canvas(pixels.data(), width, height, CRGB16Canvas::kLayoutRGB16);
        how(canvas);
        return Picture(pixels, width, height);
    };
    // Glyphs of size 6, 12 rows tall, drawn with their baseline at row 13. Strokes this short
    // are one pixel wide.
    const auto glyph = [&](char c) {
        return draw(9, 15, [c](CRGB16Canvas& k) { k.DrawText(std::string(1, c).c_str(), 8, 6, 1, 13); });
    };
    EXPECT_EQ(glyph('0'), (std::vector<std::string>{
                              ".........",
                              ".#######.",
                              ".#.....#.",
                              ".#.....#.",
                              ".#.....#.",
                              ".#.....#.",
                              ".#.....#.",
                              ".#.....#.",
                              ".#.....#.",
                              ".#.....#.",
                              ".#.....#.",
                              ".#.....#.",
                              ".#.....#.",
                              ".######..",
                              ".........",
                          }));
    EXPECT_EQ(glyph('T'), glyph('t'));
    EXPECT_EQ(glyph('t'), (std::vector<std::string>{
                              ".........",
                              ".######..",
                              "....#....",
                              "....#....",
                              "....#....",
                              "....#....",
                              "....#....",
                              "....#....",
                              "....#....",
                              "....#....",
                              "....#....",
                              "....#....",
                              "....#....",
                              ".........",
                              ".........",
                          }));
    EXPECT_EQ(glyph('x'), (std::vector<std::string>{
                              ".........",
                              ".........",
                              ".........",
                              ".........",
                              ".........",
                              ".........",
                              ".........",
                              ".#.......",
                              "..#...#..",
                              "...#.#...",
                              "....#....",
                              "...#.#...",
                              "..#...#..",
                              ".#.......",
                              ".........",
                          }));
    // Characters without a glyph draw nothing but still advance.
    EXPECT_EQ(draw(9, 15, [](CRGB16Canvas& k) { k.DrawText("?+", 8, 6, 1, 13); }), std::vector<std::string>(15, "........."));
    EXPECT_EQ(draw(18, 15, [](CRGB16Canvas& k) { k.DrawText("+t", 9, 6, -8, 13); }),
              draw(18, 15, [](CRGB16Canvas& k) { k.DrawText("t", 9, 6, 1, 13); }));

    // A diagonal longer than 13 is inset by 1 at each end and thickened by one copy on each side.
    EXPECT_EQ(draw(16, 16, [](CRGB16Canvas& k) { k.DrawStroke(1, 14, 14, 315); }), (std::vector<std::string>{
                                                                                          "................",
                                                                                          "................",
                                                                                          "............##..",
                                                                                          "...........###..",
                                                                                          "..........###...",
                                                                                          ".........###....",
                                                                                          "........###.....",
                                                                                          ".......###......",
                                                                                          "......###.......",
                                                                                          ".....###........",
                                                                                          "....###.........",
                                                                                          "...###..........",
                                                                                          "..###...........",
                                                                                          "..##............",
                                                                                          "................",
                                                                                          "................",
                                                                                      }));
    // A straight stroke of 21 has a line on each side, one point shorter at each end.
    EXPECT_EQ(draw(24, 5, [](CRGB16Canvas& k) { k.DrawStroke(1, 2, 21, 0); }), (std::vector<std::string>{
                                                                                    "........................",
                                                                                    "..###################...",
                                                                                    ".#####################..",
                                                                                    "..###################...",
                                                                                    "........................",
                                                                                }));
}

TEST(CanvasDump, ExtensionAndCounterChooseTheFile)
{
    CTemporaryDumpFolder folder;
    CEnvironment configured("ZR_DUMP_DIR", folder.Prefix().c_str());
    std::vector<uint16_t> pixels(4 * 3 * 3, 1000);
    CRGB16Canvas canvas(pixels.data(), 4, 3, CRGB16Canvas::kLayoutRGB16);
    EXPECT_TRUE(canvas.DumpTiff("Frame.TIF"));
    EXPECT_TRUE(canvas.DumpTiff((folder / "absolute.tiff").c_str()));
    EXPECT_FALSE(canvas.DumpTiff("Frame.png"));
    EXPECT_FALSE(canvas.DumpTiff("NoExtension"));
    EXPECT_TRUE(canvas.DumpTiff("Live_%d.tif"));
    EXPECT_TRUE(canvas.DumpTiff("Live_%d.tif"));
    EXPECT_TRUE(canvas.DumpTiff("Odd_%s_%d.tif"));   // only "%d" is replaced
    const std::vector<std::string> files = folder.Files();
    ASSERT_EQ(files.size(), 5u) << testing::PrintToString(files);
    EXPECT_EQ(files[0], "Frame.TIF");
    // The run's counter: the first dump of a process gets 1, later ones count on.
    const int first = std::stoi(files[1].substr(5));
    EXPECT_GE(first, 1);
    EXPECT_EQ(files[2], "Live_" + std::to_string(first + 1) + ".tif");
    EXPECT_EQ(files[3], "Odd_%s_" + std::to_string(first + 2) + ".tif");
    EXPECT_EQ(files[4], "absolute.tiff");
    EXPECT_EQ(ReadBytes(folder / "Frame.TIF").size(), 512u + 4 * 3 * 6);
}

TEST(CanvasDump, IndependentReadersSeeOurSamples)
{
    CTemporaryDumpFolder folder;
    // Layout 3, 3 x 2: a 512-byte header and 36 bytes of samples.
    std::vector<uint16_t> rgb(3 * 2 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint16_t(i * 3000 + 17);
    CRGB16Canvas canvas(rgb.data(), 3, 2, CRGB16Canvas::kLayoutRGB16);
    const std::string path = folder / "rgb.tif";
    ASSERT_TRUE(canvas.WriteTiff(path.c_str()));
    const std::vector<uint8_t> file = ReadBytes(path);
    ASSERT_EQ(file.size(), 512u + 36);
    EXPECT_EQ(std::memcmp(file.data() + 512, rgb.data(), 36), 0);

    // Float layouts become 16-bit RGB: 1 and above 65535, negative 0, alpha dropped.
    std::vector<float> rgba = {1.0f, -0.5f, 0.5f, 0.25f, 2.0f, 0.0f, 0.999f, 9.0f};
    CRGB16Canvas floats(rgba.data(), 2, 1, CRGB16Canvas::kLayoutRGBAFloat);
    ASSERT_TRUE(floats.WriteTiff((folder / "rgba.tif").c_str()));
    std::vector<float> rgbFloats = {1.0f, -0.5f, 0.5f, 2.0f, 0.0f, 0.999f};
    CRGB16Canvas plain(rgbFloats.data(), 2, 1, CRGB16Canvas::kLayoutRGBFloat);
    ASSERT_TRUE(plain.WriteTiff((folder / "rgbf.tif").c_str()));
    const std::vector<uint16_t> expected = {65535, 0, 32768, 65535, 0, 65470};
    for (const char* name : {"rgba.tif", "rgbf.tif"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = ReadBytes(folder / name);
        ASSERT_EQ(bytes.size(), 512u + 12);
        std::vector<uint16_t> samples(6);
        std::memcpy(samples.data(), bytes.data() + 512, 12);
        EXPECT_EQ(samples, expected);
    }
    EXPECT_EQ(folder.Files(), (std::vector<std::string>{"rgb.tif", "rgba.tif", "rgbf.tif"}));   // no leftovers

    if (HasProgram("tiffinfo")) {
        const sCommandResult info = RunCommand("tiffinfo -d " + path);
        ASSERT_EQ(info.fStatus, 0) << info.fOutput;
        EXPECT_NE(info.fOutput.find("Image Width: 3 Image Length: 2"), std::string::npos) << info.fOutput;
        EXPECT_NE(info.fOutput.find("Bits/Sample: 16"), std::string::npos);
        EXPECT_NE(info.fOutput.find("Samples/Pixel: 3"), std::string::npos);
        EXPECT_NE(info.fOutput.find("RGB color"), std::string::npos);
        // The first samples, 17 and 3017: bytes 11 00 c9 0b.
        EXPECT_NE(info.fOutput.find(" 11 00 c9 0b"), std::string::npos) << info.fOutput;
    }
    if (RunCommand("/usr/bin/python3 -c 'import tifffile'").fStatus != 0)
        GTEST_SKIP() << "python3-tifffile is not installed";
    const sCommandResult read = RunCommand("/usr/bin/python3 -c \"import tifffile; a = tifffile.imread('" + path +
                                           "'); print(a.shape, a.dtype, ' '.join(str(v) for v in a.ravel()))\"");
    ASSERT_EQ(read.fStatus, 0) << read.fOutput;
    std::string samples;
    for (uint16_t v : rgb)
        samples += " " + std::to_string(v);
    EXPECT_EQ(read.fOutput, "(2, 3, 3) uint16" + samples + "\n");
}

TEST(CanvasDump, NothingToWriteLeavesNoFile)
{
    CTemporaryDumpFolder folder;
    std::vector<uint16_t> pixels(12, 1);
    const struct { const char* fWhat; void* fPixels; int32_t fWidth, fHeight; uint32_t fLayout; int32_t fStride; } cases[] = {
        {"no buffer", nullptr, 2, 2, 3, 0},
        {"no height", pixels.data(), 2, 0, 3, 0},
        {"unknown layout", pixels.data(), 2, 2, 6, 0},
        {"stride beyond a SHORT", pixels.data(), 1, 1, 3, 70000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRGB16Canvas canvas(c.fPixels, c.fWidth, c.fHeight, c.fLayout, c.fStride);
        EXPECT_FALSE(canvas.WriteTiff((folder / "refused.tif").c_str()));
    }
    CRGB16Canvas canvas(pixels.data(), 2, 2, 3);
    EXPECT_FALSE(canvas.WriteTiff((folder / "missing/folder/").c_str()));
    EXPECT_TRUE(folder.Files().empty());
}
