// TIFF files become JPEG files with their metadata, read back by independent readers.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "TestHome.h"
#include "UCaptureFlowMacNG.h"
#include "UIPTCHandler.h"
#include "UImageFileDirectory.h"
#include "UStreamFactory.h"
#include "UXMPData.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int32_t kWidth = 64, kHeight = 48;

// A smooth test image: kind 0 RGB 8-bit, 1 RGB 16-bit, 2 gray 8-bit.
std::vector<uint8_t> Pixels8(int32_t channels)
{
    std::vector<uint8_t> pixels;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const uint8_t rgb[3] = {uint8_t(40 + x * 3), uint8_t(30 + y * 4), uint8_t(200 - x - y)};
            for (int32_t c = 0; c < channels; ++c)
                pixels.push_back(rgb[c]);
        }
    return pixels;
}

// An sRGB profile with the usual description.
std::string SRGBProfile()
{
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", "sRGB IEC61966-2.1");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

CXMPData CaptureXMP()
{
    CXMPData xmp;
    xmp.SetProperty(0, "Ada Lind");
    xmp.SetProperty(1, "Harbour at dawn");
    xmp.SetProperty(2, "sky, sea");
    xmp.SetProperty(4, "(c) Ada Lind");
    xmp.SetProperty(35, "2024-03-05T10:20:30");
    xmp.SetProperty(36, "2024-03-05T10:20:30");
    xmp.SetProperty(37, "100");
    xmp.SetProperty(38, "1/125");
    xmp.SetProperty(40, "56/10");
    xmp.SetProperty(53, "52,30.0000N");
    xmp.SetProperty(54, "13,24.0000E");
    xmp.SetProperty(58, "Rodan 80mm");
    xmp.SetProperty(60, "Quellmarin");
    return xmp;
}

// Writes an uncompressed TIFF of the kind with the XMP packet, IPTC datasets (those given, with
// an XMP packet by default the by-line) and profile.
void WriteSourceTiff(const std::string& path, int32_t kind, const std::vector<uint8_t>& pixels, const CXMPData* xmp,
                     const std::string& icc, std::vector<CTagIPTC> datasets = {})
{
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(path.c_str())));
    ASSERT_NE(stream, nullptr);
    CImageFileDirectory tree(stream.get(), false, false);
    if (xmp) {
        const std::string packet = SerializeXMPData(*xmp);
        ASSERT_EQ(tree.SetTag(700, uint32_t(packet.size()), 1, packet.data(), false), 0);
        if (datasets.empty())
            datasets.push_back(CTagIPTC(80, "Ada Lind"));
    }
    if (!datasets.empty()) {
        CIPTCHandler iptc;
        for (const CTagIPTC& dataset : datasets)
            iptc.AddTag(dataset);
        iptc.WriteToIFD(&tree);
    }
    tree.SetSimpleTag(274, 1, 3, kind == 2 ? 6 : 1);   // the gray one is shown turned
    if (!icc.empty()) {
        ASSERT_EQ(tree.SetTag(34675, uint32_t(icc.size()), 7, icc.data(), false), 0);
    }
    const uint32_t channels = kind == 2 ? 1 : 3;
    ASSERT_TRUE(tree.SetImageFormat(kHeight, kWidth, kind, 72, 2, channels, 0, 0));
    // 16-bit samples come little-endian and are stored in the file's order.
    std::vector<uint8_t> stored = pixels;
    if (kind == 1 && tree.IsBigEndian())
        for (size_t i = 0; i + 1 < stored.size(); i += 2)
            std::swap(stored[i], stored[i + 1]);
    ASSERT_NE(tree.CreateStrip(uint32_t(stored.size()), 0), nullptr);
    ASSERT_TRUE(tree.WriteStripData(0, 0, stored.data(), uint32_t(stored.size())));
    ASSERT_TRUE(tree.WriteAll());
}

// What djpeg decodes: width, height, samples per pixel and the samples; the warnings in `errors`.
struct sDecoded {
    int32_t fWidth = 0, fHeight = 0, fChannels = 0;
    std::vector<uint8_t> fSamples;
    std::string fErrors;
};

sDecoded Decode(const std::string& jpeg)
{
    sDecoded decoded;
    const std::string pnm = jpeg + ".pnm", errors = jpeg + ".err";
    RunCommand("djpeg -pnm -outfile '" + pnm + "' '" + jpeg + "' 2>'" + errors + "'");
    decoded.fErrors = ReadWholeFile(errors);
    std::ifstream in(pnm, std::ios::binary);
    std::string magic;
    int maximum = 0;
    in >> magic >> decoded.fWidth >> decoded.fHeight >> maximum;
    in.get();
    decoded.fChannels = magic == "P6" ? 3 : magic == "P5" ? 1 : 0;
    decoded.fSamples.assign(std::istreambuf_iterator<char>(in), {});
    return decoded;
}

double PSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

std::string Exif(const std::string& path, const std::string& options)
{
    return RunCommand("exiftool " + options + " '" + path + "'", eErrorOutput::kCollect).fOutput;
}

// Whether nothing but the expected file is in the folder.
std::vector<std::string> FolderNames(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A flow whose encoder fails after writing part of the file.
class CFailingFlow : public CCaptureFlowMacNG {
protected:
    int32_t EncodeJPEG(CStream& stream, uint32_t, uint32_t, uint32_t, int32_t, const tJpegRowSource&,
                       const sJpegMetadata&) override
    {
        stream.WriteBytes("\xFF\xD8\xFF", 3);
        return -1;
    }
};

}   // namespace

TEST(JpegConversion, CarriesPixelsAndMetadataThatReadersAccept)
{
    CInstalledDebugManager<> manager;
    const std::string folder = NewScratchFolder();
    const std::string source = folder + "/developed.tif", destination = folder + "/developed.jpg";
    const std::vector<uint8_t> pixels = Pixels8(3);
    const CXMPData xmp = CaptureXMP();
    WriteSourceTiff(source, 0, pixels, &xmp, SRGBProfile());

    CCaptureFlowMacNG flow;
    ASSERT_EQ(flow.ConvertToJPEG(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), 768, false), 0);
    EXPECT_TRUE(fs::exists(source));
    const sDecoded decoded = Decode(destination);
    EXPECT_EQ(decoded.fErrors, "");
    EXPECT_EQ(decoded.fWidth, kWidth);
    EXPECT_EQ(decoded.fHeight, kHeight);
    EXPECT_EQ(decoded.fChannels, 3);
    EXPECT_GE(PSNR(decoded.fSamples, pixels), 38.0);

    // The quantisation tables are libjpeg's at quality 75, as PIL writes them.
    const sCommandResult tables =
        RunPythonScript("import sys, io\nfrom PIL import Image\n"
                        "ours = Image.open(sys.argv[1]).quantization\n"
                        "buffer = io.BytesIO()\nImage.new('RGB', (16, 16)).save(buffer, 'JPEG', quality=75)\n"
                        "theirs = Image.open(io.BytesIO(buffer.getvalue())).quantization\n"
                        "print('same' if ours == theirs else 'differ %r %r' % (ours, theirs))\n",
                        "'" + destination + "'");
    EXPECT_EQ(tables.fOutput, "same\n");
    // Full chroma resolution, as an independent reader sees the frame header.
    EXPECT_EQ(Exif(destination, "-s3 -n -YCbCrSubSampling"), "1 1\n");

    const std::string validation = Exif(destination, "-validate -warning -a");
    EXPECT_NE(validation.find("Validate                        : OK"), std::string::npos) << validation;
    // Every tag as "name: value", list items joined by "|".
    const std::string tags = Exif(destination, "-a -S -sep '|'");
    for (const char* expected : {"By-line: Ada Lind", "CopyrightNotice: (c) Ada Lind", "Keywords: sky|sea",
                                 "Caption-Abstract: Harbour at dawn", "ExposureTime: 1/125", "FNumber: 5.6", "ISO: 100",
                                 "DateTimeOriginal: 2024:03:05 10:20:30", "LensModel: Rodan 80mm",
                                 "GPSLatitudeRef: North", "GPSLatitude: 52 deg 30' 0.00\"", "GPSLongitudeRef: East",
                                 "Make: Quellmarin", "Creator: Ada Lind", "Rights: (c) Ada Lind", "Subject: sky|sea",
                                 "Description: Harbour at dawn", "ProfileDescription: sRGB IEC61966-2.1"})
        EXPECT_NE(tags.find(std::string("\n") + expected + "\n"), std::string::npos) << expected << "\n" << tags;
}

// A developed capture's IPTC datasets reach the JPEG although its XMP data names none of them;
// a value the XMP data does give takes the place of the dataset's.
TEST(JpegConversion, CarriesTheSourcesIPTCDatasetsBesideItsXMPData)
{
    CInstalledDebugManager<> manager;
    const std::string folder = NewScratchFolder();
    const std::string source = folder + "/developed.tif", destination = folder + "/developed.jpg";
    CXMPData xmp;
    xmp.SetProperty(19, "Harbour from the XMP data");
    xmp.SetProperty(60, "Quellmarin");
    WriteSourceTiff(source, 0, Pixels8(3), &xmp, SRGBProfile(),
                    {CTagIPTC(80, "Card Photographer"), CTagIPTC(25, "card"), CTagIPTC(25, "test"),
                     CTagIPTC(90, "Kiel"), CTagIPTC(105, "Harbour from the datasets")});

    CCaptureFlowMacNG flow;
    ASSERT_EQ(flow.ConvertToJPEG(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), 768, false), 0);
    const std::string tags = Exif(destination, "-a -S -sep '|'");
    for (const char* expected : {"By-line: Card Photographer", "Keywords: card|test", "City: Kiel",
                                 "Headline: Harbour from the XMP data", "Make: Quellmarin"})
        EXPECT_NE(tags.find(std::string("\n") + expected + "\n"), std::string::npos) << expected << "\n" << tags;
    EXPECT_EQ(tags.find("Harbour from the datasets"), std::string::npos) << tags;
    const std::string validation = Exif(destination, "-validate -warning -a");
    EXPECT_NE(validation.find("Validate                        : OK"), std::string::npos) << validation;
}

TEST(JpegConversion, SixteenBitAndGraySourcesConvert)
{
    CInstalledDebugManager<> manager;
    const std::string folder = NewScratchFolder();
    CCaptureFlowMacNG flow;
    // 16-bit samples, written in the host's order, are rounded to 8 bits.
    std::vector<uint8_t> wide;
    for (const uint8_t sample : Pixels8(3)) {
        const uint16_t value = uint16_t(sample * 257 + 100);
        wide.push_back(uint8_t(value & 0xFF));
        wide.push_back(uint8_t(value >> 8));
    }
    const struct {
        const char* fName;
        int32_t fKind;
        std::vector<uint8_t> fPixels;
        std::vector<uint8_t> fExpected;
        int32_t fChannels;
    } cases[] = {{"wide", 1, wide, Pixels8(3), 3}, {"gray", 2, Pixels8(1), Pixels8(1), 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        const std::string source = folder + "/" + c.fName + ".tif", destination = folder + "/" + c.fName + ".jpg";
        WriteSourceTiff(source, c.fKind, c.fPixels, nullptr, "");
        ASSERT_EQ(flow.ConvertToJPEG(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), 1023, false), 0);
        const sDecoded decoded = Decode(destination);
        EXPECT_EQ(decoded.fErrors, "");
        EXPECT_EQ(decoded.fChannels, c.fChannels);
        EXPECT_EQ(decoded.fWidth, kWidth);
        EXPECT_GE(PSNR(decoded.fSamples, c.fExpected), 38.0);
        // The pixels stay as stored, and so does the orientation that shows them.
        EXPECT_EQ(RunCommand("exiftool -s3 -n -Orientation '" + destination + "'").fOutput,
                  c.fKind == 2 ? "6\n" : "1\n");
    }
}

TEST(JpegConversion, AMissingSourceIsLoggedAndADeletedSourceGoesInEveryCase)
{
    CInstalledDebugManager<> manager;
    const std::string folder = NewScratchFolder();
    CCaptureFlowMacNG flow;
    const std::string missing = folder + "/missing.tif", destination = folder + "/out.jpg";
    TakeLogEntries();
    EXPECT_EQ(flow.ConvertToJPEG(CFileSpec(missing.c_str()), CFileSpec(destination.c_str()), 768, true), -1);
    EXPECT_TRUE(LogHas(TakeLogEntries(),
                       "Unable to convert to JPEG - 0 1 - sourceSpec " + missing + " destSpec " + destination));
    EXPECT_TRUE(FolderNames(folder).empty());

    // A source that is no image fails, and with the flag it still goes.
    const std::string junk = folder + "/junk.tif";
    WriteWholeFile(junk, "not a tiff at all");
    EXPECT_EQ(flow.ConvertToJPEG(CFileSpec(junk.c_str()), CFileSpec(destination.c_str()), 768, true), -1);
    EXPECT_TRUE(FolderNames(folder).empty());
    // A good one converts and goes.
    const std::string good = folder + "/good.tif";
    WriteSourceTiff(good, 0, Pixels8(3), nullptr, "");
    EXPECT_EQ(flow.ConvertToJPEG(CFileSpec(good.c_str()), CFileSpec(destination.c_str()), 768, true), 0);
    EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"out.jpg"});
}

// A failing encoder or a full disk leave neither a destination nor a temporary file, and an
// earlier file of the destination's name stays as it was.
TEST(JpegConversion, FailuresLeaveNoFile)
{
    CInstalledDebugManager<> manager;
    const std::string folder = NewScratchFolder();
    const std::string source = NewScratchFolder() + "/big.tif";
    std::vector<uint8_t> noisy(size_t(kWidth) * kHeight * 3);
    for (size_t i = 0; i < noisy.size(); ++i)
        noisy[i] = uint8_t((i * 2654435761u) >> 13);
    WriteSourceTiff(source, 0, noisy, nullptr, "");
    const std::string destination = folder + "/out.jpg";

    CFailingFlow failing;
    EXPECT_EQ(failing.ConvertToJPEG(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), 768, false), -1);
    EXPECT_TRUE(FolderNames(folder).empty());

    // The disk fills after 2,000 bytes: the write fails (SIGXFSZ ignored) and nothing stays.
    CCaptureFlowMacNG flow;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{2000, 2000};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int32_t result =
            flow.ConvertToJPEG(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), 1023, false);
        _exit(result == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(FolderNames(folder).empty());

    // An earlier file of that name is kept as it was.
    WriteWholeFile(destination, "earlier");
    EXPECT_EQ(failing.ConvertToJPEG(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), 768, false), -1);
    EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"out.jpg"});
    EXPECT_EQ(ReadWholeFile(destination), "earlier");
}
