// RGB images: neutral gains, tiling, raw dumps and the colour-difference report.
#include "ImageTestSupport.h"
#include "LogCapture.h"
#include "URgbImage.h"

#include "ExternalTools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

// Runs CRGBImage on tiny interleaved three-channel images whose expected samples can be worked out
// by hand. Images wrap the caller's vectors, so the effect of a call is read straight from the
// vector. Dumps given a bare name land in a temporary folder set through ZR_DUMP_DIR, which must
// happen before the dump call. Files are then checked byte by byte or through the libtiff
// command-line tools, and the log is emptied before a call whose message is tested.
TEST(RgbNeutral, GainsClampAndRefusals)
{
    std::vector<uint16_t> pixels = {40000, 100, 3, 65535, 0, 65535};
    CRGBImage image(2, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, pixels.data(), -1);
    double r, g, b;
    ASSERT_TRUE(image.GetNeutralparams(r, g, b));
    EXPECT_EQ((std::vector<double>{r, g, b}), (std::vector<double>{1, 1, 1}));
    ASSERT_TRUE(image.SetNeutralparams(2, 1, 0.5));
    ASSERT_TRUE(image.ApplyNeutralparams());
    // 40000 x 2 = 80000 clamps to 65535, while halved values lose their fraction: 3 becomes 1 and
    // 65535 becomes 32767.
    EXPECT_EQ(pixels, (std::vector<uint16_t>{65535, 100, 1, 65535, 0, 32767}));

    // Each set also differs from 2, 1, 0.5 in a valid or invalid gain, so a set stored in part
    // before its refusal would show.
    for (const auto& gains : {std::vector<double>{0, 1, 1}, {1, -2, 1}, {1, 1, std::nan("")}, {1, 1, INFINITY}}) {
        EXPECT_FALSE(image.SetNeutralparams(gains[0], gains[1], gains[2]));
        image.GetNeutralparams(r, g, b);
        EXPECT_EQ((std::vector<double>{r, g, b}), (std::vector<double>{2, 1, 0.5}));   // unchanged
    }
    CRGBImage bytes(2, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    EXPECT_FALSE(bytes.ApplyNeutralparams());   // gains work on 16-bit samples only
    CRGBImage copy(image, CGenImage::eWrapBuffer);
    EXPECT_EQ(copy.fBuffer, nullptr);           // nothing to wrap
    EXPECT_EQ(copy.fChannels, 3);
}

TEST(RgbTiles, TileGivesAnRgbImageAndDumps)
{
    CTemporaryDumpFolder folder;
    CEnvironment configured("ZR_DUMP_DIR", folder.Prefix().c_str());
    std::vector<uint16_t> pixels(100 * 40 * 3);
    // The 12000 samples fit in 16 bits without wrapping, so each value is unique and a misplaced
    // sample cannot match by chance.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(i);
    CRGBImage image(100, 40, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, pixels.data(), -1);
    // Gains other than 1 on the source show that the tiled image starts with neutral gains instead
    // of inheriting these.
    image.SetNeutralparams(3, 3, 3);
    int32_t count = 0;
    TakeLogEntries();
    EXPECT_EQ(image.Tile(24, 32, count), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRGBImage::Tile(): tileWidth (24) must be a multiple of 16!"));
    // The caller owns the returned image. Its tiles lie one after another, so tile 1 starts 64 x
    // 32 x 3 = 6144 samples in.
    std::unique_ptr<CRGBImage> tiled(image.Tile(64, 32, count));
    ASSERT_TRUE(tiled);
    // Partial tiles count as whole ones: 100 columns need two tiles of 64 and 40 rows need two of
    // 32.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(tiled->fGainRed, 1.0);
    // Tile 1 begins with pixel (64, 0).
    EXPECT_EQ(static_cast<uint16_t*>(tiled->fBuffer)[64 * 32 * 3 + 2], pixels[64 * 3 + 2]);

    ASSERT_TRUE(CRGBImage::DumpTiledRaw(100, 40, 64, 32, pixels.data(), "Tiled"));
    // The name carries the padded size, 2 x 64 by 2 x 32, and a pixel takes 6 bytes, so the file
    // has 49152 bytes and no header.
    EXPECT_EQ(ReadBytes(folder / "TiledW128H64.raw").size(), 4u * 64 * 32 * 6);
    EXPECT_FALSE(CRGBImage::DumpTiledRaw(100, 40, 60, 32, pixels.data(), "Refused"));

    ASSERT_TRUE(CRGBImage::DumpRawBuffer(100, 40, pixels.data(), "Plain"));
    std::vector<uint16_t> back(pixels.size());
    // Reading back finds the file from the same width, height and name that the dump was given.
    ASSERT_TRUE(CRGBImage::ReadRawBuffer(100, 40, back.data(), "Plain"));
    EXPECT_EQ(back, pixels);
    const std::vector<uint8_t> eight = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(CRGBImage::DumpRawBuffer8(2, 1, eight.data(), "Eight"));
    EXPECT_EQ(ReadBytes(folder / "EightW2H1.raw"), eight);
}

TEST(RgbTiff, LibtiffReadsOurSamplesInBothByteOrders)
{
    CTemporaryDumpFolder folder;
    std::vector<uint16_t> pixels(5 * 3 * 3);
    // The cast keeps the low 16 bits once the product passes 65535. Sample 1 is 4106, or 0x100a,
    // whose two bytes differ, so a wrong byte order would show.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(i * 4099 + 7);
    const std::vector<uint16_t> original = pixels;
    std::string decoded[2];
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian);
        const std::string path = folder / (bigEndian ? "big.tif" : "little.tif");
        ASSERT_TRUE(CRGBImage::WriteTiffFile(5, 3, pixels.data(), path.c_str(), true, bigEndian));
        EXPECT_EQ(pixels, original);   // swapped back for the caller
        const std::vector<uint8_t> file = ReadBytes(path);
        // Stops the test before the first byte of an empty file is indexed.
        ASSERT_GE(file.size(), 2u);
        // TIFF marks its byte order in the first two bytes: II for little-endian, MM for
        // big-endian.
        EXPECT_EQ(file[0], bigEndian ? 'M' : 'I');
        const sCommandResult info = RunCommand("tiffinfo -d " + path);
        ASSERT_EQ(info.fStatus, 0) << info.fOutput;
        EXPECT_NE(info.fOutput.find("Image Width: 5 Image Length: 3"), std::string::npos) << info.fOutput;
        EXPECT_NE(info.fOutput.find("Bits/Sample: 16"), std::string::npos);
        // Cutting at the strip data leaves out the text before it, such as the file name, which
        // differs between the two runs.
        decoded[bigEndian] = info.fOutput.substr(info.fOutput.find("Strip 0:"));
    }
    // libtiff hands both files' samples back in host order, so their dumps agree, and they hold
    // our first samples (7 and 4106: bytes 07 00 0a 10 on this little-endian host).
    EXPECT_EQ(decoded[0], decoded[1]);
    EXPECT_NE(decoded[0].find(" 07 00 0a 10"), std::string::npos) << decoded[0];
    EXPECT_EQ(folder.Files(), (std::vector<std::string>{"big.tif", "little.tif"}));   // no leftovers
}

TEST(RgbTiff, TiledDumpIsATiledTiffOfWholeTiles)
{
    CTemporaryDumpFolder folder;
    std::vector<uint16_t> pixels(100 * 40 * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(i);
    const std::string path = folder / "tiled.tif";
    ASSERT_TRUE(CRGBImage::TiledTiffDump(100, 40, 64, 32, pixels.data(), path.c_str()));
    const sCommandResult info = RunCommand("tiffinfo " + path);
    ASSERT_EQ(info.fStatus, 0) << info.fOutput;
    EXPECT_NE(info.fOutput.find("Tile Width: 64 Tile Length: 32"), std::string::npos) << info.fOutput;
    const sCommandResult dump = RunCommand("tiffdump " + path);
    EXPECT_NE(dump.fOutput.find("TileOffsets (324) LONG (4) 4<"), std::string::npos) << dump.fOutput;
    // Edge tiles are stored at full size too: 64 x 32 pixels x 3 samples x 2 bytes = 12288.
    EXPECT_NE(dump.fOutput.find("TileByteCounts (325) LONG (4) 4<12288 12288 12288 12288>"), std::string::npos)
        << dump.fOutput;
    // A TIFF is laid out in strips or in tiles, so strip tags must not appear beside the tile
    // tags.
    EXPECT_EQ(dump.fOutput.find("StripOffsets"), std::string::npos);
    EXPECT_FALSE(CRGBImage::TiledTiffDump(100, 40, 60, 32, pixels.data(), (folder / "refused.tif").c_str()));
}

TEST(RgbTiff, FailedWritesLeaveNoFile)
{
    CTemporaryDumpFolder folder;
    std::vector<uint16_t> pixels(32 * 16 * 3, 1000);
    // The subfolder does not exist, so the file cannot be created; the next call fails on its zero
    // width instead.
    EXPECT_FALSE(CRGBImage::WriteTiffFile(32, 16, pixels.data(), (folder / "missing/plain.tif").c_str(), true));
    EXPECT_FALSE(CRGBImage::WriteTiffFile(0, 16, pixels.data(), (folder / "empty.tif").c_str(), true));
    EXPECT_TRUE(folder.Files().empty());
    // The caller's samples must survive a failure. Left byte-swapped, 1000 would read 59395.
    EXPECT_EQ(pixels[0], 1000);
}

TEST(RgbDeltaE, ReportAndDifferenceImage)
{
    CTemporaryDumpFolder folder;
    CEnvironment configured("ZR_DUMP_DIR", folder.Prefix().c_str());
    const std::vector<uint16_t> a = {100, 200, 300, 100, 200, 300};
    const std::vector<uint16_t> b = {110, 200, 300, 100, 200, 300};

    ASSERT_TRUE(CRGBImage::CompareDeltaE(2, 1, a.data(), a.data(), 0, 0, 0, 0, 2, 1, (folder / "same.txt").c_str()));
    EXPECT_EQ(ReadText(folder / "same.txt").substr(0, 28), "DeltaEcie76=0 (2x1 pixels)\nM");
    // Later 2x1 comparisons write to this same name, so the image is read before the next call.
    // Two pixels of three 16-bit samples make 12 bytes.
    EXPECT_EQ(ReadBytes(folder / "ImgDeltaEW2H1.raw"), std::vector<uint8_t>(12, 0));

    TakeLogEntries();
    ASSERT_TRUE(CRGBImage::CompareDeltaE(2, 1, a.data(), b.data(), 0, 0, 0, 0, 2, 1, (folder / "one.txt").c_str()));
    // Red differs by 10 in one of two pixels: the mean of B is 105, the mean difference 10 / 2 = 5
    // and the root mean square sqrt(100 / 2) = 7.07107. The headline is likewise a mean, half the
    // differing pixel's 0.0160844.
    EXPECT_EQ(ReadText(folder / "one.txt"),
              "DeltaEcie76=0.00804221 (2x1 pixels)\n"
              "MeanRGB     100     200     300/    105     200     300\n"
              "DeltaR   DeltaG   DeltaB\t\tDeltaL   DeltaA   DeltaB\n"
              "      5       0       0\t\t0.00254317 0.00762951       0\n"
              "7.07107       0       0\t\t0.00359659 0.0107898       0\n");   // root mean squares
    EXPECT_TRUE(LogHas(TakeLogEntries(), "DeltaE for " + (folder / "one.txt") + " is 0.00804221 (2x1 pixels)"));
    // |da|, |dL|, |db| x 8192 of the one differing pixel.
    EXPECT_EQ(ReadBytes(folder / "ImgDeltaEW2H1.raw"), (std::vector<uint8_t>{125, 0, 41, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // B holds A one column to the right: with that offset only the pixels both hold compare.
    const std::vector<uint16_t> shifted = {0, 0, 0, 100, 200, 300, 100, 200, 300};
    // The last pixel has no partner in the shifted image; comparing it would spoil the expected
    // zero.
    const std::vector<uint16_t> wide = {100, 200, 300, 100, 200, 300, 7, 7, 7};
    ASSERT_TRUE(CRGBImage::CompareDeltaE(3, 1, wide.data(), shifted.data(), 1, 0, 0, 0, 3, 1, (folder / "shift.txt").c_str()));
    // The report names the requested 3x1 size, although two pixels overlap.
    EXPECT_EQ(ReadText(folder / "shift.txt").substr(0, 28), "DeltaEcie76=0 (3x1 pixels)\nM");
    // An offset equal to the width leaves no common pixel, and the comparison is refused.
    EXPECT_FALSE(CRGBImage::CompareDeltaE(3, 1, wide.data(), shifted.data(), 3, 0, 0, 0, 3, 1, (folder / "none.txt").c_str()));
}
