// Developer dumps of images: where they go, what they hold, and reading raw dumps back.
#include "ImageTestSupport.h"
#include "LogCapture.h"
#include "TemporarySupportFolder.h"
#include "UDumpFile.h"
#include "UGenImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using tImage = std::unique_ptr<CGenImage>;

}   // namespace

TEST(DumpFolder, ConfiguredThenSupportFolderThenTemporary)
{
    CTemporarySupportFolder support;
    {
        // The variable outranks the support folder, which is set up as well, and the missing slash
        // at its end is added.
        CEnvironment configured("ZR_DUMP_DIR", "/data/dumps");
        EXPECT_EQ(GetDumpFolder(), "/data/dumps/");
    }
    // A null value stands for an unset variable, which brings the support folder into play for the
    // rest of the test.
    CEnvironment unset("ZR_DUMP_DIR", nullptr);
    EXPECT_EQ(GetDumpFolder(), support.Path() + "/KDDumpDir/");
    // The image takes its dump folder at construction; ResetDumpFolder() below brings that default
    // back after a folder was set by hand.
    CGenImage image(2, 2, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    EXPECT_EQ(image.fDumpFolder, support.Path() + "/KDDumpDir/");
    image.fDumpFolder = "/elsewhere/";
    image.ResetDumpFolder();
    EXPECT_EQ(image.fDumpFolder, support.Path() + "/KDDumpDir/");

    // Nothing is made until a dump is written; the first one makes the folder.
    struct stat info;
    EXPECT_NE(stat((support.Path() + "/KDDumpDir").c_str(), &info), 0);
    EXPECT_TRUE(image.DumpRaw("First"));
    EXPECT_EQ(ReadBytes(support.Path() + "/KDDumpDir/FirstW2H2.raw").size(), 4u);

    // Without a support folder, dumps go to the user's private temporary folder, not to a
    // folder of the shared temporary folder that another user may have made first.
    CTemporarySupportFolder none;
    // An empty spec stands for having no support folder, so TMPDIR, set below, decides.
    gSupportFolderSpec = CFileSpec();
    const std::string shared = support.Path() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    CEnvironment temporary("TMPDIR", shared.c_str());
    const std::string folder = GetDumpFolder();
    // For shared/name/KDDumpDir/ this leaves shared/name, the private folder whose mode and owner
    // are checked below. It exists as soon as GetDumpFolder() returns.
    const std::string parent = folder.substr(0, folder.size() - std::string("/KDDumpDir/").size());
    EXPECT_EQ(folder.rfind(shared + "/", 0), 0u) << folder;
    EXPECT_NE(folder, shared + "/KDDumpDir/");
    ASSERT_EQ(stat(parent.c_str(), &info), 0) << parent;
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, getuid());
}

TEST(DumpRaw, WritesThePixelsUnderTheImagesName)
{
    CTemporaryDumpFolder folder;
    tImage image = MakeSampleImage(5, 3, 2);
    image->fDumpFolder = folder.Prefix();
    ASSERT_TRUE(image->DumpRaw("Probe"));
    const std::vector<uint8_t> bytes = ReadBytes(folder / "ProbeW5H3.raw");
    ASSERT_EQ(bytes.size(), image->GetBufferSize());
    EXPECT_EQ(0, std::memcmp(bytes.data(), image->fBuffer, bytes.size()));   // host order, no header
    EXPECT_EQ(folder.Files(), std::vector<std::string>{"ProbeW5H3.raw"});    // no temporary left

    // With an empty folder the name alone is the path.
    image->fDumpFolder = "";
    ASSERT_TRUE(image->DumpRaw((folder / "Bare").c_str()));
    EXPECT_EQ(ReadBytes(folder / "BareW5H3.raw").size(), 60u);

    // A pitched image dumps its pixels, not its padding.
    std::vector<uint16_t> pitched = {1, 2, 0xDEAD, 3, 4, 0xDEAD};
    // A pitch of 6 bytes is three 16-bit samples for two pixels, so the third sample of each row
    // is padding, marked 0xDEAD. The bytes compared below have the low byte first, as a
    // little-endian host stores them.
    CGenImage wrapped(2, 2, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, pitched.data(), 6);
    wrapped.fDumpFolder = folder.Prefix();
    ASSERT_TRUE(wrapped.DumpRaw("Pitched"));
    EXPECT_EQ(ReadBytes(folder / "PitchedW2H2.raw"), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0}));
}

TEST(DumpRaw, FailuresAreLoggedAndLeaveNoFile)
{
    CTemporaryDumpFolder folder;
    WriteBytes(folder / "blocker", {1});   // a file where the dump wants a folder
    tImage image = MakeSampleImage(2, 2, 1);
    // No folder can be made below a regular file, so the three writers fail to open their output,
    // and each logs a message with its own name.
    image->fDumpFolder = folder / "blocker/";
    TakeLogEntries();
    EXPECT_FALSE(image->DumpRaw("X"));
    EXPECT_FALSE(image->DumpCsvColumns("X", 0, 2, 0));
    EXPECT_FALSE(image->DumpAsTxt("X"));
    auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "CGenImage::DumpRaw() f is NULL"));
    EXPECT_TRUE(LogHas(entries, "CGenImage::DumpCsvColumns() f is NULL"));
    EXPECT_TRUE(LogHas(entries, "CGenImage::DumpAsTxt() f is NULL"));

    // The size is fine and just the wrapped pointer is null, so the message is about the buffer
    // and not about an empty size.
    CGenImage noPixels(2, 2, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, nullptr, -1);
    EXPECT_FALSE(noPixels.DumpRaw("Y"));
    EXPECT_FALSE(noPixels.ReadRaw("Y", 0, 0, 0, 0));
    entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "DumpRaw(Y) image buffer is NULL"));
    EXPECT_TRUE(LogHas(entries, "CGenImage::ReadRaw() fBuffer.pC NULL"));
    EXPECT_EQ(folder.Files(), std::vector<std::string>{"blocker"});
}

TEST(ReadRaw, WholeFilesAndWindows)
{
    CTemporaryDumpFolder folder;
    tImage source = MakeSampleImage(6, 4, 1);
    source->fDumpFolder = folder.Prefix();
    ASSERT_TRUE(source->DumpRaw("Frame"));

    // File sizes of 0 stand for the image's own.
    CGenImage same(6, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    same.fDumpFolder = folder.Prefix();
    // The zeros settle the file name too: the image's own 6 x 4 leads to FrameW6H4.raw, which
    // holds 48 bytes.
    ASSERT_TRUE(same.ReadRaw("Frame", 0, 0, 0, 0));
    EXPECT_EQ(0, std::memcmp(same.fBuffer, source->fBuffer, 48));

    // A 3 x 2 window from column 2, row 1 of the 6 x 4 file.
    CGenImage window(3, 2, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    window.fDumpFolder = folder.Prefix();
    // The arguments are column, row, file width and file height. The last two lead to
    // FrameW6H4.raw although the image is 3 x 2. Its pixel (2, 1) is (4, 2) in the file.
    ASSERT_TRUE(window.ReadRaw("Frame", 2, 1, 6, 4));
    EXPECT_EQ(At<uint16_t>(window, 0, 0), Sample(2, 1, 0));
    EXPECT_EQ(At<uint16_t>(window, 2, 1), Sample(4, 2, 0));

    // A file cut short is refused with the numbers needed to find it.
    WriteBytes(folder / "ShortW6H4.raw", std::vector<uint8_t>(20));
    TakeLogEntries();
    // A complete 6 x 4 file would hold 48 bytes and this one has 20, while the 6 x 6 image wants
    // 36 pixels, or 72 bytes.
    CGenImage big(6, 6, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    big.fDumpFolder = folder.Prefix();
    EXPECT_FALSE(big.ReadRaw("Short", 0, 0, 6, 4));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CGenImage::ReadRaw() read=0 " + (folder / "ShortW6H4.raw") + ": 36 pixels to read"));
    EXPECT_FALSE(big.ReadRaw("Missing", 0, 0, 0, 0));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CGenImage::ReadRaw() f is NULL"));
}

TEST(DumpText, CsvColumnsAndPerChannelFiles)
{
    CTemporaryDumpFolder folder;
    CGenImage doubles(3, 2, 1, CGenImage::eTypeDouble, CGenImage::eAllocateZeroed, nullptr, -1);
    doubles.fDumpFolder = folder.Prefix();
    const double values[] = {1.5, 10, 9.75, -2, 12.5, 3};
    std::memcpy(doubles.fBuffer, values, sizeof(values));
    // The arguments are the first column, the number of columns and a limit on the rows; 10 is cut
    // to the 2 there are. Lines begin with the row number, and values are padded with zeros to
    // eight characters, so -2 becomes -0000002.
    ASSERT_TRUE(doubles.DumpCsvColumns("Limits", 0, 3, 10));
    EXPECT_EQ(ReadText(folder / "LimitsW3H2.csv"), "00000; 000001.5; 00009.75\n00001; -0000002; 00000003\n");
    ASSERT_TRUE(doubles.DumpCsvColumns("Right", 1, 2, 100));
    EXPECT_EQ(ReadText(folder / "RightW2H2.csv"), "00000; 00000010; 00009.75\n00001; 000012.5; 00000003\n");
    EXPECT_FALSE(doubles.DumpCsvColumns("Past", 2, 2, 100));   // columns beyond the row

    // The padded width depends on the type and not on the value: three digits for 8-bit samples,
    // nine for eTypeInt32, but eight for eTypeInt32Alt.
    const struct { uint32_t fType; const char* fText; } kinds[] = {
        {CGenImage::eTypeUInt8, "007; 200; \n"},
        {CGenImage::eTypeUInt16, "000007; 000200; \n"},
        {CGenImage::eTypeInt16, "00007; 00200; \n"},
        {CGenImage::eTypeInt32, "000000007; 000000200; \n"},
        {CGenImage::eTypeInt32Alt, "00000007; 00000200; \n"},
        {CGenImage::eTypeFloat, "00000007; 00000200; \n"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.fType);
        CGenImage image(2, 1, 2, k.fType, CGenImage::eAllocateZeroed, nullptr, -1);
        image.fDumpFolder = folder.Prefix();
        for (int32_t x = 0; x < 2; ++x) {   // channel 1 holds 7 and 200; channel 0 stays 0
            const double value = x == 0 ? 7 : 200;
            // With two channels per pixel, channel 1 of pixel x is element x * 2 + 1; for x = 1
            // and 2-byte elements that is byte 6.
            uint8_t* element = static_cast<uint8_t*>(image.fBuffer) + (x * 2 + 1) * image.fElemsize;
            switch (k.fType) {
            case CGenImage::eTypeUInt8: *element = uint8_t(value); break;
            case CGenImage::eTypeUInt16: case CGenImage::eTypeInt16: { const int16_t v = int16_t(value); std::memcpy(element, &v, 2); break; }
            case CGenImage::eTypeFloat: { const float v = float(value); std::memcpy(element, &v, 4); break; }
            default: { const int32_t v = int32_t(value); std::memcpy(element, &v, 4); break; }
            }
        }
        // Each pass writes the same two names, one file per channel, so the exact text read back
        // also shows that the previous type's file was replaced.
        ASSERT_TRUE(image.DumpAsTxt("Kind"));
        EXPECT_EQ(ReadText(folder / "KindW2H1C1.csv"), k.fText);
        EXPECT_EQ(ReadBytes(folder / "KindW2H1C0.csv").size(), std::string(k.fText).size());
    }
}

TEST(DumpBuffers, DroppedChannelsAndFloatConversion)
{
    CTemporaryDumpFolder folder;
    // These static calls have no image whose fDumpFolder could be set, so the variable chooses the
    // folder.
    CEnvironment configured("ZR_DUMP_DIR", folder.Prefix().c_str());
    const std::vector<uint16_t> rgbx = {1, 2, 3, 4, 5, 6, 7, 8};
    // The last two arguments are the channel count and the channel to leave out, with -1 for none.
    // Leaving out channel 3 keeps 1, 2, 3 of the first pixel and 5, 6, 7 of the second.
    ASSERT_TRUE(CGenImage::DumpRawBuffer(2, 1, rgbx.data(), "Dropped", 4, 3));
    EXPECT_EQ(ReadBytes(folder / "DroppedW2H1.raw"), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 5, 0, 6, 0, 7, 0}));
    ASSERT_TRUE(CGenImage::DumpRawBuffer(2, 1, rgbx.data(), "All", 4, -1));
    EXPECT_EQ(ReadBytes(folder / "AllW2H1.raw").size(), 16u);
    EXPECT_FALSE(CGenImage::DumpRawBuffer(2, 1, rgbx.data(), "NoSuch", 4, 4));

    // Scaled by 2: below 0 gives 0, fractions are cut, above 65535 gives 65535, NaN gives 0.
    const std::vector<float> floats = {-5.0f, 1.9f, 40000.0f, std::nanf(""), 100.25f, 7.0f};
    // 1.9 x 2 = 3.8 becomes 3, 40000 x 2 = 80000 is held at 65535, and 100.25 x 2 = 200.5 becomes
    // 200.
    ASSERT_TRUE(CGenImage::DumpFloatBuffer(2, 1, floats.data(), "Floats", 3, -1, 2.0f));
    EXPECT_EQ(ReadBytes(folder / "FloatsW2H1.raw"),
              (std::vector<uint8_t>{0, 0, 3, 0, 0xFF, 0xFF, 0, 0, 200, 0, 14, 0}));
    // Leaving out channel 0 removes -5 and the NaN. Unscaled, 40000 fits and is stored as 0x9C40,
    // low byte first.
    ASSERT_TRUE(CGenImage::DumpFloatBuffer(2, 1, floats.data(), "FloatsDropped", 3, 0, 1.0f));
    EXPECT_EQ(ReadBytes(folder / "FloatsDroppedW2H1.raw"), (std::vector<uint8_t>{1, 0, 0x40, 0x9C, 100, 0, 7, 0}));
}
