// The image hub: its buffers, input profile, key-coded copies, and its line path run as the
// export server runs it (memory TIFF in, TIFF out), read back by libtiff, tifffile and exiftool.
#include "ExternalProgram.h"
#include "InjectedProfiles.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "MemoryFileStream.h"
#include "MiniTiff.h"
#include "UCameraPixelCorrection.h"
#include "UColorSyncManagerNG.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UProgress.h"
#include "UScannerTIFF.h"
#include "USharpenAndBlur.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A colour manager that records what the hub asks of it, in order.
class CRecordingColorManager : public CPlainColorManager {
public:
    // The call is noted before it is passed on, so the list keeps the order of the requests
    // whatever their outcome. The kind is written as a number, as in "verify 0 Camera Input.icc".
    int16_t VerifyProfileName(int32_t kind, CFileSpec& spec) override
    {
        fCalls.push_back("verify " + std::to_string(kind) + " " + spec.GetPath());
        return CPlainColorManager::VerifyProfileName(kind, spec);
    }
    bool SetProfileByName(int32_t kind, const std::string& name) override
    {
        fCalls.push_back("set " + std::to_string(kind) + " " + name);
        return CPlainColorManager::SetProfileByName(kind, name);
    }
    std::vector<std::string> fCalls;
};

// A progress that can ask for a cancel from the first fraction it shows (after 10 lines), or
// from the start.
class CCancellingProgress : public CProgress {
public:
    // With fAfterFraction the cancel starts once a value above 0 has been shown, so some lines are
    // already through. With fFromStart it holds from the first question on.
    bool IsCancelled() override { return (fAfterFraction && GetLastValue() > 0) || fFromStart; }
    bool fAfterFraction = false;
    bool fFromStart = false;
};

// A folder of this process's own for files that outside programs read. The destructor removes it,
// also when a failed ASSERT leaves the test early.
struct sScratch {
    sScratch() : fPath(fs::temp_directory_path() / ("zr-hub-" + std::to_string(getpid())))
    {
        fs::create_directories(fPath);
    }
    ~sScratch() { fs::remove_all(fPath); }
    std::string File(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const std::string path = (fPath / name).string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any reader is started on the path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    fs::path fPath;
};

// A hub set up as the export server's: its own correction and description, a progress
// reporter, and a memory TIFF attached to its line source.
struct sExportHub {
    // fHub takes the addresses of fCorrection and fDescription, which are declared before it and
    // so exist first. The TIFF bytes are built here but attached in Run, so a test can still
    // change them and the settings in between.
    explicit sExportHub(CColorManager* manager, const sMiniTiff& tiff = Tiff(40, 30))
        : fBytes(tiff.Build()), fHub(manager, &fCorrection, &fDescription)
    {
        // The pointer is kept as well, so that a test can switch on a cancel before it calls Run.
        fHub.SetProgress(fProgress = new CCancellingProgress);
    }
    static sMiniTiff Tiff(uint32_t width, uint32_t height)
    {
        sMiniTiff tiff;
        tiff.fWidth = width;
        tiff.fHeight = height;
        // The factors spread neighbouring samples far apart and the mask wraps them to 16 bits.
        // For example, x = 3, y = 0, s = 1 gives 2991 + 12345 = 15336.
        tiff.fSample = [](uint32_t x, uint32_t y, uint32_t s) {
            return uint16_t((x * 997 + y * 3001 + s * 12345) & 0xFFFF);
        };
        return tiff;
    }
    // AttachStream, FitDescriptionToSource, UpdateCorrections, WriteTiffHeader, Process.
    int16_t Run(CStream& output)
    {
        // The stream is made over fBytes, so the vector must not be resized once Run has started.
        auto* input = new CStreamDirectMemory(fBytes.data(), uint32_t(fBytes.size()));
        if (!fHub.GetScannerTIFF()->AttachStream(input)) {
            // A refused stream still belongs to this function and is deleted here. The 99, like
            // the 98 below, is this helper's own code and tells a failed setup from a result of
            // Process.
            delete input;
            return 99;
        }
        fHub.SetInputProfile(nullptr);
        fHub.FitDescriptionToSource();
        fHub.UpdateCorrections();
        if (!fHub.WriteTiffHeader(output))
            return 98;
        // Noted between the header and the first line, so it is the offset at which the pixel data
        // starts. The size checks of the tests count from here, also when Process fails
        // afterwards.
        fHeaderBytes = output.GetPosition();
        return fHub.Process(&output, nullptr);
    }
    std::vector<uint8_t> fBytes;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fHub;
    CCancellingProgress* fProgress = nullptr;
    uint32_t fHeaderBytes = 0;
};

// A small CMYK printer profile: Lab in, K = 1 - L out, and back.
std::string MakeCMYKProfile(const fs::path& folder)
{
    // A null context selects the global context of lcms2.
    cmsContext context = nullptr;
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(context);
    cmsSetProfileVersion(profile, 2.1);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    // With two grid points per axis the table from Lab has 2^3 = 8 nodes of 4 inks, and the one
    // back has 2^4 = 16 nodes of 3 Lab values.
    cmsUInt16Number toCMYK[8 * 4] = {}, toLab[16 * 3] = {};
    // L is the highest of the three index bits: nodes 0 to 3 have L = 0 and get full K, nodes 4 to
    // 7 have full L and get none. C, M and Y stay 0 throughout.
    for (int i = 0; i < 8; ++i)
        toCMYK[i * 4 + 3] = (i & 4) ? 0 : 0xFFFF;   // the first input (L) is the slowest axis
    for (int i = 0; i < 16; ++i) {
        // K is the lowest index bit, so odd nodes are black and even ones are white. C, M and Y
        // have no influence, and a and b stay at their middle value.
        toLab[i * 3] = (i & 1) ? 0 : 0xFFFF;   // K is the last input, the fastest axis
        toLab[i * 3 + 1] = toLab[i * 3 + 2] = 0x8080;
    }
    cmsPipeline* forward = cmsPipelineAlloc(context, 3, 4);
    cmsPipelineInsertStage(forward, cmsAT_END, cmsStageAllocCLut16bit(context, 2, 3, 4, toCMYK));
    cmsPipeline* backward = cmsPipelineAlloc(context, 4, 3);
    cmsPipelineInsertStage(backward, cmsAT_END, cmsStageAllocCLut16bit(context, 2, 4, 3, toLab));
    // BToA0 leads from Lab to the inks and AToB0 back from them. lcms2 stores its own copies of
    // what is written as a tag, which is why the pipelines and the text can be freed below.
    cmsWriteTag(profile, cmsSigBToA0Tag, forward);
    cmsWriteTag(profile, cmsSigAToB0Tag, backward);
    cmsMLU* text = cmsMLUalloc(context, 1);
    cmsMLUsetASCII(text, "en", "US", "Hub Test CMYK");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsWriteTag(profile, cmsSigCopyrightTag, text);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    const std::string path = (folder / "Hub Test CMYK.icc").string();
    // Saving needs the profile with its tags still open, so it comes before the clean-up. The
    // result is kept so that everything is freed on failure too.
    const bool saved = cmsSaveProfileToFile(profile, path.c_str());
    cmsMLUfree(text);
    cmsPipelineFree(forward);
    cmsPipelineFree(backward);
    cmsCloseProfile(profile);
    // An empty path reports that the profile could not be saved. The callers assert on it before
    // they go on.
    return saved ? path : std::string();
}

}   // namespace

// Walks through one buffer from a refused size to clearing; the later checks rely on the two lines
// appended in between.
TEST(ImageBuffer, CapacitySizeAndPixels)
{
    // The capacity counts pixels, not values: 4 x 3 = 12 is refused, while 5 x 2 = 10 fits
    // although it holds 30 values.
    CImageBuffer buffer(12);
    EXPECT_FALSE(buffer.SetSize(4, 3));   // exactly the capacity is refused
    EXPECT_EQ(buffer.GetWidth(), 0u);
    ASSERT_TRUE(buffer.SetSize(5, 2));
    // Pixel x of this row is (3x + 1, 3x + 2, 3x + 3), so a wrong column can be read off the
    // values.
    const std::vector<uint16_t> row0 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::vector<uint16_t> row1(15, 99);
    buffer.AppendLine(row0.data());
    buffer.AppendLine(row1.data());
    buffer.AppendLine(row0.data());   // full: ignored
    EXPECT_EQ(buffer.GetPixel(1, 0), CRGBPixel(4, 5, 6));
    EXPECT_EQ(buffer.GetPixel(4, 1), CRGBPixel(99, 99, 99));
    // Column 5 and row 2 are the first positions outside. Reading there gives a default pixel
    // instead of a neighbour from the next row.
    EXPECT_EQ(buffer.GetPixel(5, 0), CRGBPixel());
    EXPECT_EQ(buffer.GetPixel(0, 2), CRGBPixel());
    // Positions are fractions of the last index: 0.5 of 4 is column 2. In the next check 0.5 of
    // row index 1 is rounded up to row 1.
    EXPECT_EQ(buffer.GetPixelAt(0.5, 0.0), CRGBPixel(7, 8, 9));        // column 2
    EXPECT_EQ(buffer.GetPixelAt(0.375, 0.5), CRGBPixel(99, 99, 99));   // 1.5 -> 2, 0.5 -> 1
    std::vector<uint16_t> read(15, 0);
    // Reading starts at the first row although two lines were appended before, so it has a
    // position apart from the one for appending.
    buffer.ReadLine(read.data());
    EXPECT_EQ(read, row0);
    buffer.Clear();
    EXPECT_EQ(buffer.GetPixel(1, 0), CRGBPixel());
}

// The pixel step copies unless a camera pixel correction is set, and the platform's filter is
// the SSE2 form.
TEST(ImageData, PixelStepFilterAndPackedPixel)
{
    CImageCorrection correction;
    CImageDataMacNG data(nullptr, &correction, nullptr);
    const std::vector<uint16_t> line = {1, 2, 3, 4, 5, 6};
    std::vector<uint16_t> out(6, 0);
    // The count is in pixels: 2 pixels are the 6 values of the line.
    data.CorrectPixels(line.data(), out.data(), 2);
    EXPECT_EQ(out, line);
    struct sZeroing : CCameraPixelCorrection {
        // Clears the line instead of correcting it, so that a call to it cannot be mistaken for
        // the plain copy.
        sZeroing() : CCameraPixelCorrection(4, 0) {}
        void CorrectLine(const uint16_t*, uint16_t* destination, uint32_t width) override
        {
            std::fill(destination, destination + 3 * width, uint16_t(0));
        }
    } zeroing;
    data.SetCameraPixelCorrection(&zeroing);
    data.CorrectPixels(line.data(), out.data(), 2);
    EXPECT_EQ(out, std::vector<uint16_t>(6, 0));
    std::unique_ptr<CSharpenAndBlur> filter(data.NewSharpenAndBlur(8, nullptr, 0, 1.0));
    EXPECT_NE(dynamic_cast<CSharpenAndBlurSSE*>(filter.get()), nullptr);
    // Filled with 9 so that the leading 0 is known to be written and not left over.
    uint8_t packed[4] = {9, 9, 9, 9};
    // The result points behind the pixel just packed, so calls can be chained along a row. The
    // colours follow a zero byte.
    EXPECT_EQ(data.PackPixel(packed, 10, 20, 30), packed + 4);
    EXPECT_EQ(std::vector<uint8_t>(packed, packed + 4), (std::vector<uint8_t>{0, 10, 20, 30}));
    // Indexed by mode. Mode 6 is beyond the modes used elsewhere in these tests and must give 0.
    const uint32_t bits[] = {24, 48, 8, 1, 32, 16, 0};
    for (int32_t mode = 0; mode <= 6; ++mode) {
        correction.SetMode(mode);
        EXPECT_EQ(data.GetBitsPerPixel(), bits[mode]) << mode;
    }
}

TEST(ImageData, InputProfileNamesGoToTheColorManager)
{
    const CInjectedProfiles profiles{{CColorManager::eProfileInput, "Camera Input", "/profiles/Camera Input.icc"}};
    // The rows give the name asked for, the name left in the correction, the gamma left there and
    // the calls expected. The first name changes the gamma to 2.0. A name that is not installed is
    // verified once and replaced by the working profile. The installed one keeps its short name in
    // the correction, while the manager is given its full path.
    const struct {
        const char* fName;
        bool fApplyCM;
        const char* fResult;
        float fGamma;
        std::vector<std::string> fCalls;
    } cases[] = {
        {"Morvane Default",
         false,
         "Quellmarin RGB",
         2.0f,
         {"set 0 Quellmarin RGB", "set 1 rgb.icc", "set 2 cmyk.icc", "set 3 gray.icc"}},
        {"",
         false,
         "Quellmarin RGB",
         1.5f,
         {"set 0 Quellmarin RGB", "set 1 rgb.icc", "set 2 cmyk.icc", "set 3 gray.icc"}},
        // The working profile is never looked up among the installed ones.
        {"Quellmarin RGB",
         false,
         "Quellmarin RGB",
         1.5f,
         {"set 0 Quellmarin RGB", "set 1 rgb.icc", "set 2 cmyk.icc", "set 3 gray.icc"}},
        {"Not Installed.icc",
         false,
         "Quellmarin RGB",
         1.5f,
         {"verify 0 Not Installed.icc", "set 0 Quellmarin RGB", "set 1 rgb.icc", "set 2 cmyk.icc", "set 3 gray.icc"}},
        {"Camera Input.icc",
         true,
         "Camera Input.icc",
         1.5f,
         {"verify 0 Camera Input.icc", "verify 0 Camera Input.icc", "set 0 /profiles/Camera Input.icc", "set 1 rgb.icc",
          "set 2 cmyk.icc", "set 3 gray.icc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        // A new manager for each case starts with an empty call list, so the lists can be compared
        // as a whole.
        CRecordingColorManager manager;
        CImageCorrection correction;
        CImageDescription description;
        correction.SetInputProfile(CFileSpec(c.fName));
        correction.SetApplyCM(c.fApplyCM);
        // Set to something other than 2.0, so that the replaced gamma of the first case differs
        // from the kept ones.
        correction.SetGamma(1.5f);
        correction.SetConvert(true);
        correction.SetRGBProfile(CFileSpec("rgb.icc"));
        correction.SetCMYKProfile(CFileSpec("cmyk.icc"));
        correction.SetGrayProfile(CFileSpec("gray.icc"));
        CImageDataMacNG hub(&manager, &correction, &description);
        hub.SetInputProfile(nullptr);
        EXPECT_EQ(correction.GetInputProfile().GetPath(), c.fResult);
        EXPECT_EQ(correction.GetGamma(), c.fGamma);
        // The order counts as well: verification comes before setting, and the input profile (kind
        // 0) is set before the RGB, CMYK and grey outputs (1 to 3).
        EXPECT_EQ(manager.fCalls, c.fCalls);
        EXPECT_TRUE(manager.GetConvert());
    }
}

// Both copies go through the keyed forms: equal to their source, and independent of it.
TEST(ImageData, KeyCodedCopiesAreDeepAndEqual)
{
    const CInstalledStreamFactory factory;
    CPlainColorManager manager;
    CImageCorrection correction;
    CImageDescription description;
    CImageDataMacNG hub(&manager, &correction, &description);
    correction.SetUSMAmount(77);
    correction.SetColorTemperature(6100);
    // Four different edges show a mix-up between them: right has to come back as 3 and bottom as
    // 4.
    description.SetCropEdges(1, 2, 3, 4);
    // With three null arguments the setting is made from the hub's own correction and description,
    // as the checks below show.
    const std::unique_ptr<CImageSetting> copy(hub.MakeImageSetting(nullptr, nullptr, nullptr));
    ASSERT_NE(copy->GetImageCorrection(), nullptr);
    EXPECT_NE(copy->GetImageCorrection(), &correction);
    EXPECT_EQ(copy->GetImageCorrection()->GetUSMAmount(), 77);
    EXPECT_EQ(copy->GetImageDescription()->GetCropRight(), 3.0f);
    const std::unique_ptr<CImageSetting> again(hub.MakeImageSetting(nullptr, nullptr, nullptr));
    EXPECT_EQ(copy->Compare(*again, "A", "B", true), 0);
    // The source is changed after the copy was made. Had the copy shared the object, its 77 would
    // now be 5.
    correction.SetUSMAmount(5);
    EXPECT_EQ(copy->GetImageCorrection()->GetUSMAmount(), 77);

    CImageCorrection other;
    CImageDescription otherDescription;
    // The second hub starts from default objects, so the values found in them later can only come
    // from the applied setting.
    CImageDataMacNG second(&manager, &other, &otherDescription);
    second.ApplySetting(*copy);
    EXPECT_EQ(other.GetUSMAmount(), 77);
    EXPECT_EQ(other.GetColorTemperature(), 6100);
    EXPECT_EQ(otherDescription.GetCropBottom(), 4.0f);
    const std::unique_ptr<CImageSetting> applied(second.MakeImageSetting(nullptr, nullptr, nullptr));
    EXPECT_EQ(applied->Compare(*copy, "Applied", "Copy", true), 0);
    // The same check in the other direction: changing the setting after it was applied must not
    // reach the correction it was applied to.
    copy->GetImageCorrection()->SetUSMAmount(1);
    EXPECT_EQ(other.GetUSMAmount(), 77);
}

// The export server's road into every image mode; independent readers check the files.
TEST(ImageDataExport, ModesReadBackByIndependentReaders)
{
    const CInjectedProfiles saved{sProfileLists()};
    const sScratch scratch;
    // The profile must be on disk before BuildProfileLists goes through the folders, or the CMYK
    // case would have nothing to convert with.
    const std::string cmykPath = MakeCMYKProfile(scratch.fPath);
    ASSERT_FALSE(cmykPath.empty());
    CColorSyncManagerNG manager({CColorSyncManagerNG::BuiltInProfileFolder(), scratch.fPath.string()});
    manager.BuildProfileLists();
    // tifffile is optional. Without it the checks by tiffinfo and exiftool still run.
    const bool haveTifffile = RunCommand("/usr/bin/python3 -c 'import tifffile'").fStatus == 0;
    // Photometric 2 is RGB, 1 is grey with 0 as black and 5 is separated inks, as TIFF numbers
    // them. The last row runs 16-bit RGB at half size, so 40 x 30 becomes 20 x 15.
    const struct {
        int32_t fMode;
        float fZoom;
        uint32_t fPhotometric, fSamples, fBits;
    } cases[] = {
        {0, 100, 2, 3, 8}, {1, 100, 2, 3, 16}, {2, 100, 1, 1, 8}, {3, 100, 1, 1, 1},
        {4, 100, 5, 4, 8}, {5, 100, 1, 1, 16}, {1, 50, 2, 3, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.fMode << " zoom " << c.fZoom);
        sExportHub export_(&manager);
        export_.fCorrection.SetMode(c.fMode);
        export_.fCorrection.SetCMYKProfile(CFileSpec("Hub Test CMYK.icc"));
        export_.fDescription.SetZoom(c.fZoom);
        // The flag selects the byte order of the output, so the even modes cover one order and the
        // odd modes the other.
        CMemoryFileStream output(c.fMode % 2 == 0);
        ASSERT_EQ(export_.Run(output), -1);
        const uint32_t width = c.fZoom == 100 ? 40 : 20, height = c.fZoom == 100 ? 30 : 15;
        const std::vector<uint8_t> bytes = output.Bytes();
        // Rows are rounded up to whole bytes. For the 1-bit mode 40 pixels take (40 + 7) / 8 = 5
        // bytes.
        const uint64_t rowBytes = (uint64_t(width) * c.fSamples * c.fBits + 7) / 8;
        // The rows follow the header without gaps and nothing comes after them, so the size is
        // exact.
        EXPECT_EQ(bytes.size(), export_.fHeaderBytes + rowBytes * height);
        // Neutral settings: the 14-bit value shifted back, or its high byte.
        if (c.fMode == 1 && c.fZoom == 100 && bytes.size() == export_.fHeaderBytes + rowBytes * height) {
            // Mode 1 is written little-endian here; every sample of every row comes back.
            const sMiniTiff tiff = export_.Tiff(40, 30);
            uint32_t wrong = 0;
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t k = 0; k < width * 3; ++k) {
                    const uint8_t* at = bytes.data() + export_.fHeaderBytes + rowBytes * y + 2 * k;
                    // The hub works in 14 bits, so the two lowest bits of a 16-bit sample are lost
                    // on the way: 997 comes back as 996.
                    wrong += uint16_t(at[0] | at[1] << 8) != uint16_t(tiff.fSample(k / 3, y, k % 3) & ~3);
                }
            EXPECT_EQ(wrong, 0u);
        }
        if (c.fMode == 0) {
            const uint16_t sample = export_.Tiff(40, 30).fSample(3, 0, 1);
            // The offset picks the second sample of pixel 3 in the first row. The source value is
            // 15336, or 0x3BE8, so the byte must be 0x3B.
            EXPECT_EQ(bytes[export_.fHeaderBytes + 3 * 3 + 1], uint8_t((sample & ~3) >> 8));
        }
        // Named by mode alone, so the half-size case writes over the file of the earlier mode 1
        // case, which has been checked by then.
        const std::string path = scratch.File("mode" + std::to_string(c.fMode) + ".tif", bytes);
        const sCommandResult info = RunCommand("tiffinfo '" + path + "'");
        EXPECT_EQ(info.fStatus, 0) << info.fOutput;
        EXPECT_NE(
            info.fOutput.find("Image Width: " + std::to_string(width) + " Image Length: " + std::to_string(height)),
            std::string::npos)
            << info.fOutput;
        EXPECT_NE(info.fOutput.find("Bits/Sample: " + std::to_string(c.fBits)), std::string::npos) << info.fOutput;
        EXPECT_NE(info.fOutput.find("Samples/Pixel: " + std::to_string(c.fSamples)), std::string::npos) << info.fOutput;
        const sCommandResult validate = RunCommand("exiftool -validate -warning -error -a '" + path + "'");
        EXPECT_EQ(validate.fOutput.find("Error"), std::string::npos) << validate.fOutput;
        if (haveTifffile) {
            const sCommandResult read = RunPythonScript(
                "import sys, tifffile\n"
                "with tifffile.TiffFile(sys.argv[1]) as t:\n"
                "    p = t.pages[0]\n"
                "    a = p.asarray()\n"
                "    print(p.imagewidth, p.imagelength, int(p.photometric), p.samplesperpixel, p.bitspersample, a.size)\n",
                "'" + path + "'");
            // The array holds unpacked values, so the 1-bit image counts 40 x 30 = 1200 of them
            // although its rows are packed into 5 bytes.
            const uint64_t values = uint64_t(width) * height * c.fSamples;
            EXPECT_EQ(read.fOutput, std::to_string(width) + " " + std::to_string(height) + " " +
                                        std::to_string(c.fPhotometric) + " " + std::to_string(c.fSamples) + " " +
                                        std::to_string(c.fBits) + " " + std::to_string(values) + "\n");
        }
    }
}

// Reads the profile back from the finished file and compares it with what the manager writes by
// itself, then checks both reasons for leaving the tag out.
TEST(ImageDataExport, EmbeddedProfileIsTheManagersBytes)
{
    const CInjectedProfiles saved{sProfileLists()};
    CColorSyncManagerNG manager({CColorSyncManagerNG::BuiltInProfileFolder()});
    manager.BuildProfileLists();
    for (const bool embed : {true, false}) {
        SCOPED_TRACE(embed);
        sExportHub export_(&manager);
        export_.fCorrection.SetMode(0);
        export_.fCorrection.SetEmbedProfile(embed);
        export_.fCorrection.SetRGBProfile(CFileSpec("sRGB Profile.icc"));
        CMemoryFileStream output(false);
        ASSERT_EQ(export_.Run(output), -1);
        // The file is parsed from a copy of the written bytes, so the check depends on the stored
        // tags and not on the state of the hub.
        CMemoryFileStream reread(false, output.Bytes());
        CImageFileDirectory directory(&reread, true, false);
        ASSERT_TRUE(directory.IsValid());
        // Tag 34675 is the ICC profile. Without embedding it has to be missing altogether, not
        // present and empty.
        if (!embed) {
            EXPECT_EQ(directory.FindTag(34675), nullptr);
            continue;
        }
        // Exactly what the manager embeds for the mode (the working space while Convert is off).
        CMemoryFileStream expected(false);
        // An ICC header alone takes 128 bytes, so anything useful must be longer.
        ASSERT_GT(manager.WriteEmbeddedProfile(expected, 0), 128u);
        const std::vector<uint8_t> profile = expected.Bytes();
        const CTag* tag = directory.FindTag(34675);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->GetType(), eTiffUndefined);
        ASSERT_EQ(tag->GetCount(), profile.size());
        const std::vector<uint8_t> bytes = output.Bytes();
        // A profile does not fit into the 4 bytes of a tag entry, so the value field holds its
        // offset from the start of the file.
        const std::vector<uint8_t> stored(bytes.begin() + tag->GetValueField(),
                                          bytes.begin() + tag->GetValueField() + tag->GetCount());
        EXPECT_EQ(stored, profile);
        // Opening the stored bytes with lcms2 checks that they form a readable profile, beyond
        // being equal to the manager's.
        cmsHPROFILE opened = cmsOpenProfileFromMem(stored.data(), cmsUInt32Number(stored.size()));
        EXPECT_NE(opened, nullptr);
        if (opened)
            cmsCloseProfile(opened);
    }
    // Asked to embed, with nothing the manager can embed: no tag.
    CPlainColorManager plain;
    sExportHub export_(&plain);
    export_.fCorrection.SetEmbedProfile(true);
    CMemoryFileStream output(false);
    ASSERT_EQ(export_.Run(output), -1);
    CMemoryFileStream reread(false, output.Bytes());
    CImageFileDirectory directory(&reread, true, false);
    ASSERT_TRUE(directory.IsValid());
    EXPECT_EQ(directory.FindTag(34675), nullptr);
}

// Wide lines are converted on several threads and written in order: every mode's file is byte
// for byte the one a single thread writes, with the conversions into sRGB, grey and CMYK on.
TEST(ImageDataExport, ThreadsWriteWhatOneThreadWrites)
{
    // A count of 0, which the standard library returns when it does not know the number, skips the
    // test as well.
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one processor";
    CInstalledDebugManager<> debug;
    const CInjectedProfiles saved{sProfileLists()};
    const sScratch scratch;
    ASSERT_FALSE(MakeCMYKProfile(scratch.fPath).empty());
    CColorSyncManagerNG manager({CColorSyncManagerNG::BuiltInProfileFolder(), scratch.fPath.string()});
    manager.BuildProfileLists();
    for (const int32_t mode : {0, 1, 2, 4, 5}) {
        SCOPED_TRACE(mode);
        std::vector<uint8_t> files[2];
        for (const int32_t threads : {1, 8}) {
            std::string key = "Smp";
            // The "Smp" key sets the number of threads and has to be in place before the run
            // starts.
            debug.fManager.SetKey(key, false, threads);
            sExportHub export_(&manager, sExportHub::Tiff(700, 90));
            export_.fCorrection.SetMode(mode);
            export_.fCorrection.SetConvert(true);
            export_.fCorrection.SetRGBProfile(CFileSpec("sRGB Profile.icc"));
            export_.fCorrection.SetCMYKProfile(CFileSpec("Hub Test CMYK.icc"));
            CMemoryFileStream output(mode % 2 == 0);
            ASSERT_EQ(export_.Run(output), -1);
            // Bytes per pixel by mode, so mode 0 has rows of 700 * 3 = 2100 bytes. Mode 3 is not
            // in the loop and its 0 is not used.
            const uint64_t rowBytes = 700 * std::vector<uint64_t>{3, 6, 1, 0, 4, 2}[size_t(mode)];
            EXPECT_EQ(output.Bytes().size(), export_.fHeaderBytes + rowBytes * 90);
            files[threads == 1 ? 0 : 1] = output.Bytes();
        }
        // Comparing inside EXPECT_TRUE keeps a failure short. EXPECT_EQ would print the contents
        // of two files that can exceed 370000 bytes.
        EXPECT_TRUE(files[0] == files[1]);
    }
}

// A disk that fills while the lines go out fails the run instead of reporting a finished image:
// early in the image (seen while the lines are handled) and at its last line (seen when the
// handler finishes), with one thread and with several, in 8- and 16-bit modes.
TEST(ImageDataExport, AFailedWriteFailsTheRun)
{
    CInstalledDebugManager<> debug;
    CPlainColorManager manager;
    const uint32_t width = 700, height = 60;
    for (const int32_t mode : {0, 1, 2, 5}) {
        // The zeros belong to modes 3 and 4, which the loop leaves out.
        const uint64_t rowBytes = width * std::vector<uint64_t>{3, 6, 1, 0, 0, 2}[size_t(mode)];
        for (const int32_t threads : {1, 8}) {
            std::string key = "Smp";
            debug.fManager.SetKey(key, false, threads);
            // Room for 3 rows fails early in the image, and room for 59 of the 60 fails at the
            // last row.
            for (const uint32_t fullAfter : {3u, height - 1}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " threads " << threads << " rows " << fullAfter);
                // The header size differs between modes, so a complete run measures it first. The
                // capacity below is worked out from it.
                uint32_t header = 0;
                {
                    sExportHub whole(&manager, sExportHub::Tiff(width, height));
                    whole.fCorrection.SetMode(mode);
                    CMemoryFileStream output(false);
                    ASSERT_EQ(whole.Run(output), -1);
                    header = whole.fHeaderBytes;
                }
                sExportHub export_(&manager, sExportHub::Tiff(width, height));
                export_.fCorrection.SetMode(mode);
                CMemoryFileStream output(false);
                // The extra half row makes the write fail in the middle of a line. In mode 0 with
                // 3 rows the room is the header plus 6300 + 1050 bytes, so the fourth row no
                // longer fits.
                output.SetCapacity(header + rowBytes * fullAfter + rowBytes / 2);
                EXPECT_EQ(export_.Run(output), CImageData::kWriteFailed);
                // Just a lower bound, since how many more lines are tried after the first failure
                // is not fixed.
                EXPECT_GE(output.GetFailedWrites(), 1);
            }
            // A stream that throws when it is full throws on the caller's thread, whichever
            // thread wrote the line.
            std::vector<uint8_t> block(16 * 1024);
            CStreamDirectMemory direct(block.data(), uint32_t(block.size()));
            sExportHub export_(&manager, sExportHub::Tiff(width, height));
            export_.fCorrection.SetMode(mode);
            // An exception that leaves a std::thread would end the whole program, so one raised by
            // a worker must be carried over to the thread that called Run.
            EXPECT_THROW(export_.Run(direct), std::runtime_error);
        }
    }
}

// A cancel is seen within 4 corrected lines of being asked for; the handler is then not
// finished (no flush) and the rows written stop there.
TEST(ImageDataExport, CancelEndsTheRunWithoutFlushing)
{
    CPlainColorManager manager;
    sExportHub export_(&manager, sExportHub::Tiff(16, 64));
    export_.fCorrection.SetMode(1);
    export_.fProgress->fAfterFraction = true;
    CMemoryFileStream output(false);
    EXPECT_EQ(export_.Run(output), 1);
    // A row has 16 pixels of 6 bytes. The division gives the number of whole rows written after
    // the header.
    const uint64_t rows = (output.Bytes().size() - export_.fHeaderBytes) / (16 * 6);
    EXPECT_GE(rows, 1u);
    EXPECT_LE(rows, 12u);   // asked for at line 10, seen by line 12 at the latest
    // A cancelled run has to close its source too.
    EXPECT_FALSE(export_.fHub.GetScannerTIFF()->IsOpen());

    // A wide 8-bit image whose lines go to worker threads: the lines they still hold go with the
    // handler, nothing more is written.
    sExportHub wide(&manager, sExportHub::Tiff(700, 64));
    wide.fCorrection.SetMode(0);
    wide.fProgress->fAfterFraction = true;
    CMemoryFileStream partial(false);
    EXPECT_EQ(wide.Run(partial), 1);
    // The same limit of 12 lines, here 12 * 2100 = 25200 bytes. There is no lower limit, because
    // lines still with the workers may be dropped.
    EXPECT_LE(partial.Bytes().size(), wide.fHeaderBytes + 12u * 700 * 3);

    sExportHub early(&manager, sExportHub::Tiff(16, 64));
    early.fProgress->fFromStart = true;
    CMemoryFileStream nothing(false);
    EXPECT_EQ(early.Run(nothing), 1);
    // The header is written before Process is called, so it is there even when the cancel holds
    // from the start, and no row follows it.
    EXPECT_EQ(nothing.Bytes().size(), early.fHeaderBytes);
}

// Runs that cannot finish say so: a cut-short source, a CMYK image without a CMYK world, no image.
TEST(ImageDataExport, FailuresAreNotReportedAsFinished)
{
    CPlainColorManager manager;
    {
        sExportHub export_(&manager, sExportHub::Tiff(10, 8));
        // Cuts 3 rows of 10 pixels with 6 bytes each, 180 bytes, off the end. It has to happen
        // before Run, which hands the size of the vector to the stream.
        export_.fBytes.resize(export_.fBytes.size() - 10 * 6 * 3);
        export_.fCorrection.SetMode(1);
        CMemoryFileStream output(false);
        EXPECT_EQ(export_.Run(output), CImageData::kSourceFailed);
        // All 8 rows would take 480 bytes, so fewer must have been written. How many of the
        // remaining rows get out is left open.
        EXPECT_LT(output.Bytes().size(), export_.fHeaderBytes + 10u * 6 * 8);
    }
    {
        sExportHub export_(&manager);
        export_.fCorrection.SetMode(4);
        // No profile of this name is available, so there is nothing to convert to CMYK with. The
        // run must stop before the first row and leave the header alone in the output.
        export_.fCorrection.SetCMYKProfile(CFileSpec("No Such CMYK.icc"));
        CMemoryFileStream output(false);
        EXPECT_EQ(export_.Run(output), CImageData::kNoConversion);
        EXPECT_EQ(output.Bytes().size(), export_.fHeaderBytes);
    }
    {
        CImageCorrection correction;
        CImageDescription description;
        CImageDataMacNG hub(&manager, &correction, &description);
        CMemoryFileStream output(false);
        // Process is called without a stream attached and without a header. It has to report the
        // missing image and write nothing.
        EXPECT_EQ(hub.Process(&output, nullptr), CScannerTIFF::kNoImage);
        EXPECT_TRUE(output.Bytes().empty());
    }
}
