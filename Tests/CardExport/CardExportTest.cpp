// The export road end to end: a generated card imported by the import tool, then every VXF and
// some of the card's captures exported with the four presets by the export tool, both run as
// child processes; the files checked against the manifest, the VXFs and independent readers
// (LibRaw, djpeg, exiftool).
#include "CardFolders.h"
#include "ChildTool.h"
#include "ConvertedCapture.h"
#include "ExportedPictures.h"
#include "ExternalProgram.h"
#include "FolderWatch.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LibRawDecode.h"
#include "PictureChecks.h"
#include "SmallDisk.h"
#include "UCameraUtility.h"
#include "UCameraImage.h"
#include "UCardWriter.h"
#include "UCustomWhite.h"
#include "UFileReference.h"
#include "UGeometry.h"
#include "UIPTCHandler.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "URawImageFile.h"
#include "UTaskManagerMac.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const kPresetWords[] = {"dng", "full", "half", "preview"};
const char* const kPresetFolders[] = {"DNG", "JPEG Full Size", "JPEG Medium Size", "JPEG Fast Preview"};


// The image box-reduced by two in each direction (odd last rows and columns left out), cropped
// to width x height.
std::vector<double> HalveBox(const sPixels& image, int32_t width, int32_t height)
{
    std::vector<double> out;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                double sum = 0;
                for (int32_t dy = 0; dy < 2; ++dy)
                    for (int32_t dx = 0; dx < 2; ++dx)
                        sum += image.fRgb[(size_t(2 * y + dy) * image.fWidth + 2 * x + dx) * 3 + c];
                out.push_back(sum / 4);
            }
    return out;
}

// The mean over 3 x 3 pixels of each inner pixel of a width x height RGB image.
std::vector<double> Smooth(const std::vector<double>& image, int32_t width, int32_t height)
{
    std::vector<double> out;
    for (int32_t y = 1; y + 1 < height; ++y)
        for (int32_t x = 1; x + 1 < width; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                double sum = 0;
                for (int32_t dy = -1; dy <= 1; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx)
                        sum += image[(size_t(y + dy) * width + x + dx) * 3 + c];
                out.push_back(sum / 9);
            }
    return out;
}


// The card, its import and the exports; made once for the tests here.
struct sExportedCard {
    std::string fScratch, fCard, fCaptures, fFromCard, fSubset, fNoLens;
    std::vector<sCardCapture> fCards;
    sCommandResult fImport, fExport, fCardExport, fNoLensExport;
    std::vector<std::string> fCardNames;            // the captures exported straight from the card

    std::string Environment() const
    {
        return "env HOME='" + fScratch + "/home' XDG_DATA_HOME='" + fScratch + "/data' XDG_CONFIG_HOME='" + fScratch +
               "/config' TMPDIR='" + fScratch + "/tmp' TZ=UTC ";
    }

    sExportedCard()
    {
        char pattern[] = "/tmp/zr-export-XXXXXX";
        fScratch = mkdtemp(pattern) ? pattern : "";
        fCard = fScratch + "/card";
        fCaptures = fScratch + "/captures";
        fFromCard = fScratch + "/from-card";
        fSubset = fScratch + "/subset";
        fNoLens = fScratch + "/no-lens";
        fs::create_directories(fScratch + "/tmp");

        // Small captures of at least 300 pixels on the longer side, and one more capture after
        // the damaged one in name order.
        sCardParameters card;
        card.fStitchedTypes = false;   // stitched captures: StitchedImportTest (minutes more here)
        card.fRoot = fCard;
        int32_t shortest = INT32_MAX;
        for (const int32_t type : {4, 6, 7, 15}) {
            const sGeneratorSensor sensor = GeneratorSensorForType(type);
            shortest = std::min(shortest, std::max(sensor.fWidth, sensor.fHeight));
        }
        card.fSizeDivisor = std::max(1, shortest / 320);
        // Of the default card: sensor types 4, 6, 7 and 15 in both byte orders and encodings,
        // across two months, the three kinds of lens, two captures with metadata, the damaged one.
        const std::set<std::string> kept = {"A0001001", "A0001002", "B0002002", "C0003001",
                                            "D0004001", "D0004002", "F0006002"};
        for (const sCardCapture& c : DefaultCardCaptures(card))
            if (kept.count(c.fName))
                fCards.push_back(c);
        // Two more of a corrected sensor: the lens the tables know, and the same lens behind a
        // tilt/shift adapter.
        for (const sCardCapture& c : fCards)
            if (c.fName == "C0003001") {
                sCardCapture copy = c;
                copy.fName = "H0008001";
                copy.fParameters.fSeed += 500;
                copy.fParameters.fLens = eGeneratorLens::kIdentified;
                fCards.push_back(copy);
                copy.fName = "H0008002";
                copy.fParameters.fSeed += 100;
                copy.fParameters.fLens = eGeneratorLens::kTiltShift;
                fCards.push_back(copy);
                break;
            }
        std::string why;
        if (WriteCard(card, fCards, &why) != 0) {
            ADD_FAILURE() << why;
            return;
        }
        const std::string support = fScratch + "/data/" ZR_APPLICATION_NAME;
        fs::create_directories(support);
        for (const auto& entry : fs::directory_iterator(fCard + "/Calibration"))
            fs::copy_file(entry.path(), support + "/" + entry.path().filename().string());

        fImport = RunCommand(Environment() + "'" ZR_IMPORT_TOOL "' --manifest '" + fCard + "/Manifest.plist' '" + fCard +
                             "/QM_CARD' '" + fCaptures + "'");
        GiveMetadata();
        fExport = RunCommand(Environment() + "'" ZR_EXPORT_TOOL "' --manifest '" + fCard + "/Manifest.plist' '" +
                             fCaptures + "' '" + fCaptures + "'");

        // The DNG files once more with the preference "UseLensCorrection" off.
        fs::create_directories(fScratch + "/config-no-lens");
        std::ofstream(fScratch + "/config-no-lens/" ZR_APPLICATION_NAME ".plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\"><dict><key>UseLensCorrection</key><false/></dict></plist>\n";
        fNoLensExport = RunCommand("env HOME='" + fScratch + "/home' XDG_DATA_HOME='" + fScratch +
                                   "/data' XDG_CONFIG_HOME='" + fScratch + "/config-no-lens' TMPDIR='" + fScratch +
                                   "/tmp' TZ=UTC '" ZR_EXPORT_TOOL "' --preset dng '" + fCaptures + "' '" + fNoLens +
                                   "'");

        // A card of three of the captures, the damaged one in the middle, exported straight
        // from the card.
        const std::string dcim = fSubset + "/DCIM/100QUELL";
        fs::create_directories(dcim);
        fCardNames = {"A0001001", "F0006002", "H0008001"};
        for (const std::string& name : fCardNames)
            fs::copy_file(KvwPath(name), dcim + "/" + name + ".KVW", fs::copy_options::copy_symlinks);
        for (const std::string& name : fCardNames)
            fs::last_write_time(dcim + "/" + name + ".KVW", fs::last_write_time(KvwPath(name)));
        fCardExport = RunCommand(Environment() + "'" ZR_EXPORT_TOOL "' --manifest '" + fCard + "/Manifest.plist' '" +
                                 fSubset + "' '" + fFromCard + "'");
    }
    ~sExportedCard()
    {
        std::error_code error;
        fs::remove_all(fScratch, error);
    }

    // The captures the import does not yet give their XMP packet and IPTC datasets get them
    // through the document's own writers, as an editing user would; the first capture with
    // metadata keeps only what the import gave it, so that its exports show the capture's own
    // IPTC datasets without an XMP packet that repeats them.
    void GiveMetadata()
    {
        CInstalledDebugManager<> debug;
        CInstalledStreamFactory factory;
        bool first = true;
        for (const sCardCapture& c : fCards) {
            if (!Imports(c) || c.fParameters.fXmpPacket.empty())
                continue;
            if (std::exchange(first, false))
                continue;
            const std::string vxf = VxfPath(c);
            const auto tags = ExiftoolTags(vxf);
            CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
            CRawImageFile::CTempOpen open(&document, false);
            if (AnyGroup(tags, "Creator").empty()) {
                const std::string& packet = c.fParameters.fXmpPacket;
                document.SetXMPData(CXMPData(packet.data(), uint32_t(packet.size())));
                EXPECT_EQ(document.WriteXMPData(false), 0) << c.fName;
            }
            if (AnyGroup(tags, "By-line").empty()) {
                for (const auto& [number, text] : c.fParameters.fIptc)
                    document.GetIPTCHandler().AddTag(CTagIPTC(number, text));
                EXPECT_EQ(document.WriteIPTCTags(), 0) << c.fName;
            }
        }
    }

    bool Imports(const sCardCapture& c) const { return c.fExpectedOutcome == "imported"; }
    std::string Month(const sCardCapture& c) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "%04d-%02d.localized", c.fParameters.fYear, c.fParameters.fMonth);
        return name;
    }
    std::string VxfPath(const sCardCapture& c) const { return fCaptures + "/" + Month(c) + "/Raw.localized/" + c.fName + ".vxf"; }
    std::string KvwPath(const std::string& name) const { return fCard + "/QM_CARD/DCIM/100QUELL/" + name + ".KVW"; }
    std::string Exported(const std::string& root, const sCardCapture& c, int32_t preset) const
    {
        return root + "/" + Month(c) + "/" + kPresetFolders[preset] + ".localized/" + c.fName +
               (preset == 0 ? ".dng" : ".jpg");
    }
    std::vector<const sCardCapture*> Good() const
    {
        std::vector<const sCardCapture*> good;
        for (const sCardCapture& c : fCards)
            if (Imports(c))
                good.push_back(&c);
        std::sort(good.begin(), good.end(), [](auto* a, auto* b) { return a->fName < b->fName; });
        return good;
    }
    const sCardCapture* Find(const std::string& name) const
    {
        for (const sCardCapture& c : fCards)
            if (c.fName == name)
                return &c;
        return nullptr;
    }
};

class CardExport : public testing::Test {
protected:
    static void SetUpTestSuite() { sCard = new sExportedCard; }
    static void TearDownTestSuite()
    {
        delete sCard;
        sCard = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(sCard->fImport.fStatus, 0) << sCard->fImport.fOutput;
    }
    static sExportedCard* sCard;
};
sExportedCard* CardExport::sCard = nullptr;

}   // namespace

// The tool's lines and summary, and the folders: each good capture has one file per preset in
// its month's preset folder and nothing else is there; the folders' language files.
TEST_F(CardExport, EveryCaptureHasOneFilePerPresetInItsPresetFolders)
{
    const sExportedCard& card = *sCard;
    const std::string& out = card.fExport.fOutput;
    EXPECT_EQ(card.fExport.fStatus, 0) << out;
    const std::vector<const sCardCapture*> good = card.Good();
    const size_t n = good.size() * 4;
    EXPECT_NE(out.find("Source: " + card.fCaptures + " (capture folder)\nFiles: " + std::to_string(good.size()) +
                       "\nPresets: 4 (dng, full, half, preview)\nDestination: " + card.fCaptures + "\n"),
              std::string::npos)
        << out;
    size_t index = 0, at = 0;
    std::map<std::string, std::map<int32_t, std::set<std::string>>> expected;   // month -> preset -> names
    for (const sCardCapture* c : good) {
        for (int32_t preset = 0; preset < 4; ++preset) {
            SCOPED_TRACE(c->fName + " " + kPresetWords[preset]);
            const std::string lead = "[" + std::to_string(++index) + "/" + std::to_string(n) + "] " + c->fName +
                                     ".vxf -> " + kPresetWords[preset] + ": ";
            const size_t start = out.find(lead, at);
            ASSERT_NE(start, std::string::npos) << out;
            at = out.find('\n', start);
            const std::string line = out.substr(start, at - start);
            const std::string file = fs::path(card.Exported(card.fCaptures, *c, preset)).filename().string();
            EXPECT_NE(line.find(": " + card.Month(*c) + "/" + kPresetFolders[preset] + ".localized/" + file + ", "),
                      std::string::npos)
                << line;
            EXPECT_TRUE(line.ends_with(" s")) << line;
            expected[card.Month(*c)][preset].insert(file);
        }
    }
    EXPECT_NE(out.find("Exported: " + std::to_string(n) + ", expected failures: 0, unexpected outcomes: 0, total "),
              std::string::npos)
        << out;

    for (const auto& [month, presets] : expected) {
        SCOPED_TRACE(month);
        const std::string folder = card.fCaptures + "/" + month;
        EXPECT_EQ(NamesIn(folder), (std::set<std::string>{".localized", "Raw.localized", "DNG.localized",
                                                           "JPEG Full Size.localized", "JPEG Medium Size.localized",
                                                           "JPEG Fast Preview.localized"}));
        for (const auto& [preset, names] : presets) {
            const std::string presetFolder = folder + "/" + kPresetFolders[preset] + ".localized";
            std::set<std::string> inFolder = names;
            inFolder.insert(".localized");
            EXPECT_EQ(NamesIn(presetFolder), inFolder);
            // Nine languages; none has a text of its own, so each shows the English name.
            const std::set<std::string> languages = NamesIn(presetFolder + "/.localized");
            EXPECT_EQ(languages.size(), 9u);
            for (const std::string& language : languages)
                EXPECT_EQ(ReadAll(presetFolder + "/.localized/" + language),
                          NameFile(kPresetFolders[preset], kPresetFolders[preset]))
                    << language;
        }
    }
}

// A DNG holds the VXF's mosaic within its active area as LibRaw decodes it: the same samples,
// but where the lens tables know the lens (behind a tilt/shift adapter too), whose lateral
// aberration is corrected on the red and blue sites alone. exiftool finds no error.
TEST_F(CardExport, DngHoldsTheVxfMosaicWithinItsActiveArea)
{
    const sExportedCard& card = *sCard;
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    std::string list;
    int32_t corrected = 0;
    for (const sCardCapture* c : card.Good()) {
        SCOPED_TRACE(c->fName);
        const std::string dng = card.Exported(card.fCaptures, *c, 0);
        list += " '" + dng + "'";
        int32_t width = 0, height = 0;
        const std::vector<uint16_t> mosaic = ActiveMosaic(card.VxfPath(*c), width, height);
        ASSERT_FALSE(mosaic.empty());
        const sLibRawImage decoded = DecodeWithLibRaw(dng);
        ASSERT_TRUE(decoded.fError.empty()) << decoded.fError;
        ASSERT_EQ(decoded.fWidth, width);
        // The lossless stream pairs rows: an odd last row is left out.
        ASSERT_EQ(decoded.fHeight, height / 2 * 2);
        int32_t differing = 0, differingGreen = 0;
        for (size_t i = 0; i < decoded.fSamples.size(); ++i)
            if (decoded.fSamples[i] != mosaic[i]) {
                ++differing;
                differingGreen += decoded.fGreen[i] ? 1 : 0;
            }
        EXPECT_EQ(differingGreen, 0);
        if (c->fParameters.fLens == eGeneratorLens::kTiltShift) {
            EXPECT_GT(differing, 0);          // through the displacement map
        } else if (c->fParameters.fLens != eGeneratorLens::kIdentified) {
            EXPECT_EQ(differing, 0);
        }
        corrected += differing > 0 ? 1 : 0;

        // Without the lens correction, every lens gives the mosaic itself.
        const sLibRawImage plain = DecodeWithLibRaw(card.Exported(card.fNoLens, *c, 0));
        ASSERT_TRUE(plain.fError.empty()) << plain.fError;
        ASSERT_EQ(plain.fSamples.size(), decoded.fSamples.size());
        EXPECT_TRUE(std::equal(plain.fSamples.begin(), plain.fSamples.end(), mosaic.begin()));
    }
    EXPECT_EQ(card.fNoLensExport.fStatus, 0) << card.fNoLensExport.fOutput;
    EXPECT_GT(corrected, 0);    // some identified lens on a corrected sensor was corrected
    const sCommandResult check = RunCommand("exiftool -validate -warning -a" + list);
    EXPECT_FALSE(HasValidationError(check.fOutput)) << check.fOutput;
}

// The JPEG files: djpeg decodes each without a word; the sizes of the presets; the fast preview
// close to the stored preview and the half size close to the full size reduced by two; the
// scene's flat patches rising with their levels in each; exiftool's tags against the manifest
// and the VXF, the metadata where the capture has it, and the output profile.
TEST_F(CardExport, JpegFilesHaveTheirPresetsSizesAndTheCapturesMetadata)
{
    const sExportedCard& card = *sCard;
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    std::string list;
    for (const sCardCapture* c : card.Good()) {
        SCOPED_TRACE(c->fName);
        int32_t width = 0, height = 0, previewWidth = 0, previewHeight = 0;
        std::vector<uint8_t> stored;
        {
            CRawImageFile document(CFileSpec(card.VxfPath(*c).c_str(), CFileSpec::kAccessReadOnly), false, 0);
            CRawImageFile::CTempOpen open(&document, true);
            document.GetImageSize(width, height);
            ASSERT_EQ(document.ReadPreview(nullptr, previewWidth, previewHeight), 0);
            stored.resize(size_t(previewWidth) * previewHeight * 3);
            ASSERT_EQ(document.ReadPreview(stored.data(), previewWidth, previewHeight), 0);
        }
        const sPixels full = DecodeJpeg(card.Exported(card.fCaptures, *c, 1), card.fScratch);
        const sPixels half = DecodeJpeg(card.Exported(card.fCaptures, *c, 2), card.fScratch);
        const sPixels preview = DecodeJpeg(card.Exported(card.fCaptures, *c, 3), card.fScratch);
        for (const sPixels* image : {&full, &half, &preview}) {
            EXPECT_EQ(image->fStatus, 0);
            EXPECT_EQ(image->fMessages, "");
            EXPECT_FALSE(image->fRgb.empty());
        }
        // The fast preview is the stored preview, through the JPEG encoder.
        EXPECT_EQ(preview.fWidth, previewWidth);
        EXPECT_EQ(preview.fHeight, previewHeight);
        // The scenes carry detail down to single pixels (the bars' edges, hot pixels, noise),
        // which a JPEG of quality 75 keeps only so far: the measure is cjpeg's JPEG of the same
        // preview at that quality, over the whole picture and over the scene's smooth parts (the
        // gradient and the patches, 3 pixels from any edge), and a floor for each.
        double previewAll = 0, previewSmooth = 0, cjpegAll = 0, cjpegSmooth = 0;
        if (preview.fRgb.size() == stored.size()) {
            const std::vector<double> original(stored.begin(), stored.end());
            const std::string ppm = card.fScratch + "/stored.ppm", jpeg = card.fScratch + "/stored.jpg";
            std::ofstream(ppm, std::ios::binary)
                    << "P6 " << previewWidth << " " << previewHeight << " 255\n"
                    << std::string(stored.begin(), stored.end());
            ASSERT_EQ(RunCommand("cjpeg -quality 75 -outfile '" + jpeg + "' '" + ppm + "'").fStatus, 0);
            const std::vector<double> reference = AsDoubles(DecodeJpeg(jpeg, card.fScratch));
            const std::vector<bool> smooth = CSceneMap(c->fParameters, previewWidth, previewHeight).Smooth(3);
            previewAll = Psnr(AsDoubles(preview), original);
            previewSmooth = Psnr(AsDoubles(preview), original, smooth);
            cjpegAll = Psnr(reference, original);
            cjpegSmooth = Psnr(reference, original, smooth);
            EXPECT_GE(previewAll, cjpegAll - 0.5);
            EXPECT_GE(previewSmooth, cjpegSmooth - 0.5);
            EXPECT_GE(previewAll, 26.0);
            EXPECT_GE(previewSmooth, 35.0);
        }
        EXPECT_EQ(full.fWidth, width);
        EXPECT_EQ(full.fHeight, height);
        EXPECT_LE(std::abs(half.fWidth * 2 - width), 1) << half.fWidth;
        EXPECT_LE(std::abs(half.fHeight * 2 - height), 1) << half.fHeight;
        // The half size shows the full size's picture box-reduced by two: over the smooth parts
        // of the scene as it is, over the whole picture at the scale both show (each side
        // smoothed over 3 x 3 pixels, as the renderings resample and sharpen the fine texture
        // differently).
        double halfAll = 0, halfSmoothed = 0, halfSmooth = 0;
        if (!full.fRgb.empty() && !half.fRgb.empty() && half.fWidth * 2 <= full.fWidth &&
            half.fHeight * 2 <= full.fHeight) {
            const std::vector<double> reduced = HalveBox(full, half.fWidth, half.fHeight);
            halfAll = Psnr(AsDoubles(half), reduced);
            halfSmoothed = Psnr(Smooth(AsDoubles(half), half.fWidth, half.fHeight),
                                Smooth(reduced, half.fWidth, half.fHeight));
            halfSmooth = Psnr(AsDoubles(half), reduced, CSceneMap(c->fParameters, half.fWidth, half.fHeight).Smooth(3));
            EXPECT_GE(halfSmoothed, 30.0);
            EXPECT_GE(halfSmooth, 35.0);
        }
        std::printf("%s %-5s PSNR dB: half/full whole %.1f, smoothed %.1f, smooth parts %.1f; preview/stored "
                    "whole %.1f (cjpeg %.1f), smooth parts %.1f (cjpeg %.1f)\n",
                    c->fName.c_str(), c->fParameters.fCalibration.c_str(), halfAll, halfSmoothed, halfSmooth,
                    previewAll, cjpegAll, previewSmooth, cjpegSmooth);

        // The flat patches rise with the scene's levels in each picture. A patch that reaches
        // white may only stay level; the three darkest never do. The half size and the preview
        // show each patch as the full size does, lens corrections included, but for their own
        // resampling and sharpening.
        std::vector<double> fullLevels;
        for (const auto& [word, image] : {std::pair{"full", &full}, std::pair{"half", &half}, std::pair{"preview", &preview}}) {
            SCOPED_TRACE(word);
            if (image->fRgb.empty())
                continue;
            const sPatchLevels levels = PatchLevels(*image, c->fParameters);
            if (image == &full)
                fullLevels.assign(levels.fMean, levels.fMean + CSceneMap::kPatches);
            for (size_t i = 0; i < fullLevels.size() && image != &full; ++i)
                EXPECT_NEAR(levels.fMean[i], fullLevels[i], 6.0) << "patch " << i + 1;
            EXPECT_GE(levels.fFewest, 16);
            std::string line;
            for (int32_t i = 0; i < CSceneMap::kPatches; ++i) {
                char text[32];
                std::snprintf(text, sizeof text, " %.1f%s", levels.fMean[i], levels.fSaturated[i] ? " (white)" : "");
                line += text;
                if (i < 3) {
                    EXPECT_FALSE(levels.fSaturated[i]) << "patch " << i + 1 << line;
                }
                if (i > 0 && !levels.fSaturated[i]) {
                    EXPECT_GT(levels.fMean[i], levels.fMean[i - 1] + 1.0) << "patch " << i + 1 << line;
                } else if (i > 0) {
                    EXPECT_GE(levels.fMean[i], levels.fMean[i - 1] - 0.5) << "patch " << i + 1 << line;
                }
            }
            std::printf("%s %s patches' green:%s\n", c->fName.c_str(), word, line.c_str());
        }

        // The VXF's tags and its three JPEGs', read by one run of exiftool.
        std::vector<std::string> tagged = {card.VxfPath(*c)};
        for (int32_t preset = 1; preset < 4; ++preset)
            tagged.push_back(card.Exported(card.fCaptures, *c, preset));
        const auto tagsOf = ExiftoolTagsOfEach(tagged);
        const auto& vxf = tagsOf.at(tagged[0]);
        for (int32_t preset = 1; preset < 4; ++preset) {
            SCOPED_TRACE(kPresetWords[preset]);
            const std::string path = card.Exported(card.fCaptures, *c, preset);
            list += " '" + path + "'";
            const auto& tags = tagsOf.at(path);
            const sCaptureParameters& p = c->fParameters;
            const double exposure = double(p.fExposureNumerator) / p.fExposureDenominator;
            EXPECT_NEAR(std::atof(AnyGroup(tags, "ExposureTime").c_str()), exposure, exposure * 1e-6);
            EXPECT_EQ(std::atoi(AnyGroup(tags, "ISO").c_str()), int32_t(p.fIso));
            EXPECT_DOUBLE_EQ(std::atof(AnyGroup(tags, "FNumber").c_str()),
                             double(p.fFNumberNumerator) / p.fFNumberDenominator);
            char date[32];
            std::snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", p.fYear, p.fMonth, p.fDay, p.fHour,
                          p.fMinute, p.fSecond);
            EXPECT_EQ(AnyGroup(tags, "DateTimeOriginal").substr(0, 19), date);
            // Make as the capture's; Model names the back of the manifest (and the body when known).
            EXPECT_FALSE(AnyGroup(tags, "Make").empty());
            EXPECT_EQ(AnyGroup(tags, "Make"), AnyGroup(vxf, "Make"));
            EXPECT_TRUE(AnyGroup(tags, "Model").starts_with(BackTypeName(p.fBackModel, p.fSensorType)))
                << AnyGroup(tags, "Model");
            EXPECT_EQ(AnyGroup(tags, "ProfileDescription"), "sRGB IEC61966-2.1");
            // The IPTC datasets whether or not the VXF's XMP data repeats them; the XMP values as
            // the VXF holds them.
            const bool metadata = !p.fXmpPacket.empty();
            EXPECT_EQ(AnyGroup(tags, "By-line"), metadata ? "Card Photographer" : "");
            EXPECT_EQ(AnyGroup(tags, "Keywords"), metadata ? "card, test" : "");
            EXPECT_EQ(AnyGroup(tags, "By-line"), AnyGroup(vxf, "By-line"));
            EXPECT_EQ(AnyGroup(tags, "Creator"), AnyGroup(vxf, "Creator"));
            EXPECT_EQ(!AnyGroup(tags, "GPSLatitude").empty(), p.fGps);
            if (p.fGps) {
                EXPECT_NEAR(std::atof(AnyGroup(tags, "GPSLatitude").c_str()), p.fGpsLatitude, 1e-4);
            }
        }
    }
    const sCommandResult check = RunCommand("exiftool -validate -warning -a" + list);
    EXPECT_FALSE(HasValidationError(check.fOutput)) << check.fOutput;
    // The body's serial number and the lens model are EXIF 2.3 tags: the version says so.
    EXPECT_EQ(check.fOutput.find("requires ExifVersion"), std::string::npos) << check.fOutput;
}

// The pictures against the scene, in every preset and in LibRaw's rendering of the DNG: grey
// light stays grey (the medians of R - G and B - G within 2 levels), the grey patches rise with
// their light, no thin line runs through the frame, and the full-size JPEG shows the chart's
// colours within a mean CIE DE2000 of 3 and a worst of 6; LibRaw's colour differences are
// printed beside.
TEST_F(CardExport, PicturesShowTheScenesGreyLinesAndColours)
{
    const sExportedCard& card = *sCard;
    for (const sCardCapture* c : card.Good()) {
        SCOPED_TRACE(c->fName);
        sPictureTruth full, libraw;
        for (int32_t preset = 0; preset < 4; ++preset) {
            SCOPED_TRACE(kPresetWords[preset]);
            const std::string path = card.Exported(card.fCaptures, *c, preset);
            const sPixels image = preset == 0 ? RenderWithLibRaw(path, card.fScratch) : DecodeJpeg(path, card.fScratch);
            ASSERT_FALSE(image.fRgb.empty()) << image.fMessages;
            const sPictureTruth truth = JudgePicture(image, c->fParameters);
            EXPECT_GT(truth.fNeutral.fCount, size_t(image.fWidth) * image.fHeight / 8);
            EXPECT_LE(std::abs(truth.fNeutral.fRedMinusGreen), 2.0);
            EXPECT_LE(std::abs(truth.fNeutral.fBlueMinusGreen), 2.0);
            EXPECT_TRUE(truth.fGreyRises);
            EXPECT_TRUE(truth.fColumnLines.empty()) << "columns" << LineList(truth.fColumnLines);
            EXPECT_TRUE(truth.fRowLines.empty()) << "rows" << LineList(truth.fRowLines);
            std::printf("%s %-7s R-G %+.0f B-G %+.0f, lines: columns%s, rows%s\n", c->fName.c_str(),
                        kPresetWords[preset], truth.fNeutral.fRedMinusGreen, truth.fNeutral.fBlueMinusGreen,
                        LineList(truth.fColumnLines).c_str(), LineList(truth.fRowLines).c_str());
            if (preset == 0)
                libraw = truth;
            if (preset == 1) {
                full = truth;
                EXPECT_LE(truth.fMeanDeltaE, 3.0);
                EXPECT_LE(truth.fWorstDeltaE, 6.0);
            }
        }
        // The colours: ours, LibRaw's of the DNG and the difference, patch by patch.
        std::string line;
        for (size_t i = 0; i < full.fDeltaE.size() && i < libraw.fDeltaE.size(); ++i) {
            char text[64];
            std::snprintf(text, sizeof text, " %.1f/%.1f", full.fDeltaE[i], libraw.fDeltaE[i]);
            line += text;
        }
        std::printf("%s chart DE2000 ours/LibRaw:%s; mean %.2f/%.2f (difference %+.2f), worst %.2f/%.2f\n",
                    c->fName.c_str(), line.c_str(), full.fMeanDeltaE, libraw.fMeanDeltaE,
                    full.fMeanDeltaE - libraw.fMeanDeltaE, full.fWorstDeltaE, libraw.fWorstDeltaE);
    }
}

// Straight from the card: the exports equal those of the imported files, the damaged capture
// fails with its file, text and code and leaves nothing under a final name, the exports after
// it run, and no temporary import is left behind.
TEST_F(CardExport, CardCapturesExportLikeTheirImportedFiles)
{
    const sExportedCard& card = *sCard;
    const std::string& out = card.fCardExport.fOutput;
    EXPECT_EQ(card.fCardExport.fStatus, 0) << out;
    EXPECT_NE(out.find("Source: " + card.fSubset + " (card)\nFiles: 3\n"), std::string::npos) << out;
    for (int32_t preset = 0; preset < 4; ++preset) {
        const std::string lead = "] F0006002.KVW -> " + std::string(kPresetWords[preset]) + ": Failed (-1): ";
        const size_t start = out.find(lead);
        ASSERT_NE(start, std::string::npos) << out;
        const std::string line = out.substr(start, out.find('\n', start) - start);
        // The cause is the capture's, not the empty placeholder of its temporary conversion.
        EXPECT_EQ(line.find("Zevrin_tempImport_"), std::string::npos) << line;
        EXPECT_EQ(line.find("[unexpected]"), std::string::npos) << line;
        EXPECT_FALSE(fs::exists(card.Exported(card.fFromCard, *card.Find("F0006002"), preset)));
    }
    EXPECT_NE(out.find("] H0008001.KVW -> preview: "), std::string::npos) << out;
    EXPECT_NE(out.find("Exported: 8, expected failures: 4, unexpected outcomes: 0, total "), std::string::npos) << out;

    for (const std::string name : {"A0001001", "H0008001"}) {
        SCOPED_TRACE(name);
        const sCardCapture& c = *card.Find(name);
        const sLibRawImage fromCard = DecodeWithLibRaw(card.Exported(card.fFromCard, c, 0));
        const sLibRawImage imported = DecodeWithLibRaw(card.Exported(card.fCaptures, c, 0));
        EXPECT_TRUE(fromCard.fError.empty()) << fromCard.fError;
        EXPECT_TRUE(fromCard.fSamples == imported.fSamples);
        for (int32_t preset = 1; preset < 4; ++preset) {
            SCOPED_TRACE(kPresetWords[preset]);
            const sPixels a = DecodeJpeg(card.Exported(card.fFromCard, c, preset), card.fScratch);
            const sPixels b = DecodeJpeg(card.Exported(card.fCaptures, c, preset), card.fScratch);
            EXPECT_FALSE(a.fRgb.empty());
            EXPECT_TRUE(a.fRgb == b.fRgb);
        }
    }
    std::error_code error;
    for (fs::recursive_directory_iterator it(card.fScratch + "/tmp", error), end; !error && it != end;
         it.increment(error))
        EXPECT_FALSE(it->path().filename().string().starts_with("Zevrin_tempImport_")) << it->path();
}

// The checks catch what the synthetic captures once got wrong: a small capture imported and
// exported as it is, once with white gains as far from the scene's light as the old captures'
// were, once with a listed defect column of kind 4 halved, which the repair from the diagonal
// neighbours does not reach.
TEST(PictureTruth, ChecksCatchAWrongWhiteBalanceAndADefectColumn)
{
    enum class eFault { kNone, kWhiteGains, kHalvedColumn };
    char pattern[] = "/tmp/zr-picture-truth-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    sCardCapture capture;
    capture.fName = "D0004009";
    sCaptureParameters& p = capture.fParameters;
    p.fSensorType = 7;
    p.fWidth = 298;
    p.fHeight = 198;
    p.fEncoding = 1;                                // uncompressed, so that samples can be changed in place
    p.fCalibration = "rows";
    p.fBackModel = 27;
    p.fSerial = 1003;
    p.fKeepSamples = false;
    capture.fExpectedOutcome = "imported";
    sCaptureResult made;
    ASSERT_EQ(MakeCapture(p, made), 0);
    const sCameraColour camera = CameraColourForType(p.fSensorType);
    ASSERT_TRUE(camera.fFromTable);                 // the scene's colours come from the shipped table
    const int32_t column = p.fWidth / 5 | 1;        // the listed column of kind 4

    for (const eFault fault : {eFault::kNone, eFault::kWhiteGains, eFault::kHalvedColumn}) {
        SCOPED_TRACE(int(fault));
        const std::string root = scratch + "/" + std::to_string(int(fault));
        sCardParameters card;
        card.fRoot = root + "/card";
        std::string why;
        ASSERT_EQ(WriteCard(card, {capture}, &why), 0) << why;
        const std::string kvw = card.fRoot + "/QM_CARD/DCIM/100QUELL/" + capture.fName + ".KVW";
        std::vector<uint8_t> bytes = ReadAll(kvw);
        ASSERT_EQ(bytes, made.fBytes);
        if (fault == eFault::kWhiteGains) {
            // The three rationals of the as-shot neutral, little-endian, replaced in place by
            // one off as the old captures were: their gains said 0.5 and 0.625 where their
            // filter gave 780 / 1024 and 560 / 1024.
            constexpr double kOldMismatch[3] = {0.5 * 1024 / 780, 1, 0.625 * 1024 / 560};
            std::vector<uint8_t> neutral, wrong;
            const auto put = [](std::vector<uint8_t>& out, uint32_t v) {
                for (int32_t k = 0; k < 4; ++k)
                    out.push_back(uint8_t(v >> (8 * k)));
            };
            for (int32_t c = 0; c < 3; ++c) {
                put(neutral, uint32_t(std::llround(camera.fNeutral[c] * 10000)));
                put(neutral, 10000);
                put(wrong, uint32_t(std::llround(camera.fNeutral[c] * kOldMismatch[c] * 10000)));
                put(wrong, 10000);
            }
            const auto at = std::search(bytes.begin(), bytes.end(), neutral.begin(), neutral.end());
            ASSERT_NE(at, bytes.end());
            std::copy(wrong.begin(), wrong.end(), at);
        } else if (fault == eFault::kHalvedColumn) {
            for (int32_t y = 0; y < made.fRawHeight; ++y) {
                const size_t at = made.fRawOffset + (size_t(y) * made.fRawWidth + size_t(column)) * 2;
                const uint16_t v = uint16_t(bytes[at] | bytes[at + 1] << 8) / 2;
                bytes[at] = uint8_t(v);
                bytes[at + 1] = uint8_t(v >> 8);
            }
        }
        std::ofstream(kvw, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                      std::streamsize(bytes.size()));
        const std::string environment = "env HOME='" + root + "/home' XDG_DATA_HOME='" + root +
                                        "/data' XDG_CONFIG_HOME='" + root + "/config' TMPDIR='" + scratch + "' TZ=UTC ";
        const sCommandResult import = RunCommand(environment + "'" ZR_IMPORT_TOOL "' '" + card.fRoot + "/QM_CARD' '" +
                                                 root + "/captures'");
        ASSERT_EQ(import.fStatus, 0) << import.fOutput;
        const sCommandResult exported = RunCommand(environment + "'" ZR_EXPORT_TOOL "' --preset full '" + root +
                                                   "/captures' '" + root + "/exported'");
        ASSERT_EQ(exported.fStatus, 0) << exported.fOutput;
        std::string jpeg;
        for (const auto& entry : fs::recursive_directory_iterator(root + "/exported"))
            if (entry.path().filename() == capture.fName + ".jpg")
                jpeg = entry.path().string();
        const sPixels full = DecodeJpeg(jpeg, scratch);
        ASSERT_FALSE(full.fRgb.empty()) << full.fMessages << exported.fOutput;
        const sPictureTruth truth = JudgePicture(full, p);
        const bool neutral = std::abs(truth.fNeutral.fRedMinusGreen) <= 2 && std::abs(truth.fNeutral.fBlueMinusGreen) <= 2;
        EXPECT_EQ(neutral, fault != eFault::kWhiteGains)
            << "R-G " << truth.fNeutral.fRedMinusGreen << " B-G " << truth.fNeutral.fBlueMinusGreen;
        // The picture is upright: the sensor's column is a column of the picture.
        const bool line = std::find(truth.fColumnLines.begin(), truth.fColumnLines.end(), column - 1) !=
                              truth.fColumnLines.end() ||
                          std::find(truth.fColumnLines.begin(), truth.fColumnLines.end(), column) !=
                              truth.fColumnLines.end();
        EXPECT_EQ(line, fault == eFault::kHalvedColumn) << "columns" << LineList(truth.fColumnLines);
        if (fault != eFault::kHalvedColumn) {
            EXPECT_TRUE(truth.fColumnLines.empty()) << "columns" << LineList(truth.fColumnLines);
        }
        EXPECT_TRUE(truth.fRowLines.empty()) << "rows" << LineList(truth.fRowLines);
    }
    if (!HasFailure())
        fs::remove_all(scratch);
}

// The colour difference against the published worked pairs of CIE DE2000.
TEST(PictureTruth, ColourDifferenceFollowsTheCieFormula)
{
    struct sPair {
        PictureChecks::sLab fOne, fTwo;
        double fDeltaE;
    };
    const sPair pairs[] = {
        {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
        {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
        {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
        {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
        {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
        {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
    };
    for (const sPair& pair : pairs) {
        EXPECT_NEAR(PictureChecks::DeltaE2000(pair.fOne, pair.fTwo), pair.fDeltaE, 1e-4) << pair.fDeltaE;
        EXPECT_NEAR(PictureChecks::DeltaE2000(pair.fTwo, pair.fOne), pair.fDeltaE, 1e-4) << pair.fDeltaE;
    }
    // sRGB white is L* 100 with no colour; sRGB mid grey 119 is close to L* 50.
    const double white[3] = {255, 255, 255}, grey[3] = {119, 119, 119};
    const PictureChecks::sLab w = PictureChecks::SrgbToLab(white), g = PictureChecks::SrgbToLab(grey);
    EXPECT_NEAR(w.fL, 100, 1e-3);
    EXPECT_NEAR(w.fA, 0, 1e-3);
    EXPECT_NEAR(w.fB, 0, 1e-3);
    EXPECT_NEAR(g.fL, 50, 0.5);
}

namespace {
enum class eMoment { kTemporaryAppears, kTemporaryGrows, kFinalAppears };

// A writer's file that has not taken its final name: ".<name>.partial-XXXXXX" beside it, or a
// "KDTemp" file of the private temporary folder.
bool IsTemporaryName(const std::string& name)
{
    return (name.starts_with(".") && (name.find(".partial-") != std::string::npos ||
                                      name.find(".zrtmp-") != std::string::npos)) ||
           name.starts_with("KDTemp") || name.starts_with("Zevrin_tempImport_");
}

bool IsFinalExport(const fs::path& path)
{
    const std::string name = path.filename().string();
    return !name.starts_with(".") && (name.ends_with(".dng") || name.ends_with(".jpg"));
}

// Waits, looking at every file under the folders, until the moment comes (true) or the child
// ends first (false); `seen` names the file. Between two looks it waits for the next change in
// the folders.
bool WaitForMoment(const std::vector<std::string>& folders, eMoment moment, pid_t child, std::string& seen)
{
    std::map<std::string, uintmax_t> firstSizes;
    CFolderWatch watch;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return false;
        for (const std::string& folder : folders) {
            std::error_code error;
            watch.Watch(folder);
            for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                if (std::error_code kind; it->is_directory(kind))
                    watch.Watch(it->path().string());
                if (!it->is_regular_file(error))
                    continue;
                const std::string path = it->path().string(), name = it->path().filename().string();
                if (IsTemporaryName(name)) {
                    const uintmax_t size = fs::file_size(it->path(), error);
                    if (error)
                        continue;
                    if (moment == eMoment::kTemporaryAppears) {
                        seen = path;
                        return true;
                    }
                    const auto [at, added] = firstSizes.emplace(path, size);
                    if (moment == eMoment::kTemporaryGrows && !added && size > at->second) {
                        seen = path;
                        return true;
                    }
                } else if (moment == eMoment::kFinalAppears && IsFinalExport(it->path())) {
                    seen = path;
                    return true;
                }
            }
        }
        watch.Wait(child);
    }
}
}   // namespace

// The export tool killed while it exports: every file under a final name decodes completely
// and equals the file of an export that ran to its end; only temporary files may be left.
TEST(CardExportKill, KilledAtAnyMomentLeavesOnlyWholeFilesUnderFinalNames)
{
    char pattern[] = "/tmp/zr-export-kill-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    sCardParameters card;
    card.fStitchedTypes = false;   // stitched captures: StitchedImportTest (minutes more here)
    card.fRoot = scratch + "/card";
    card.fSizeDivisor = 6;
    card.fMissingSensorFiles.clear();
    std::vector<sCardCapture> captures = DefaultCardCaptures(card);
    captures.resize(4);                             // CMOS and CCD captures of May
    captures.erase(captures.begin() + 1, captures.begin() + 3);
    std::string why;
    ASSERT_EQ(WriteCard(card, captures, &why), 0) << why;
    const std::string support = scratch + "/data/" ZR_APPLICATION_NAME;
    fs::create_directories(support);
    for (const auto& entry : fs::directory_iterator(card.fRoot + "/Calibration"))
        fs::copy_file(entry.path(), support + "/" + entry.path().filename().string());
    const auto environment = [&](const std::string& tmp) {
        fs::create_directories(tmp);
        return std::vector<std::string>{"HOME=" + scratch + "/home", "XDG_DATA_HOME=" + scratch + "/data",
                                        "XDG_CONFIG_HOME=" + scratch + "/config", "TMPDIR=" + tmp, "TZ=UTC"};
    };
    const auto run = [&](const std::string& tool, std::vector<std::string> arguments) {
        const pid_t child = StartChildTool(tool, std::move(arguments), environment(scratch + "/tmp"));
        int status = -1;
        if (child > 0)
            waitpid(child, &status, 0);
        return child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const std::string captureFolder = scratch + "/captures", reference = scratch + "/reference";
    ASSERT_EQ(run(ZR_IMPORT_TOOL, {card.fRoot + "/QM_CARD", captureFolder}), 0);
    const std::vector<std::string> presets = {"--preset", "dng", "--preset", "full"};
    std::vector<std::string> arguments = presets;
    arguments.insert(arguments.end(), {captureFolder, reference});
    ASSERT_EQ(run(ZR_EXPORT_TOOL, arguments), 0);
    // What an uninterrupted export wrote, by the path under the destination.
    std::map<std::string, std::vector<uint8_t>> expected;
    for (fs::recursive_directory_iterator it(reference), end; it != end; ++it)
        if (IsFinalExport(it->path()))
            expected[fs::relative(it->path(), reference).string()] = ReadAll(it->path().string());
    ASSERT_EQ(expected.size(), 4u);

    int32_t killed = 0, index = 0;
    int32_t caughtAt[3] = {0, 0, 0};
    for (const eMoment moment : {eMoment::kTemporaryAppears, eMoment::kTemporaryGrows, eMoment::kFinalAppears}) {
        for (const uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "moment " << int(moment) << " seed " << seed);
            const std::string destination = scratch + "/exported-" + std::to_string(index);
            const std::string tmp = scratch + "/tmp-" + std::to_string(index++);
            fs::create_directories(destination);
            std::vector<std::string> exportArguments = presets;
            exportArguments.insert(exportArguments.end(), {captureFolder, destination});
            const pid_t child = StartChildTool(ZR_EXPORT_TOOL, exportArguments, environment(tmp));
            ASSERT_GT(child, 0);
            std::string seen;
            const bool caught = WaitForMoment({destination, tmp}, moment, child, seen);
            caughtAt[int(moment)] += caught ? 1 : 0;
            if (caught) {
                usleep(useconds_t(seed * seed * 700 % 3000));    // a seeded delay of up to 3 ms
                kill(child, SIGKILL);
                int status = 0;
                waitpid(child, &status, 0);
                killed += WIFSIGNALED(status) ? 1 : 0;
            }
            std::error_code error;
            for (fs::recursive_directory_iterator it(destination, error), end; !error && it != end;
                 it.increment(error)) {
                const std::string name = it->path().filename().string();
                if (it->is_directory() || IsTemporaryName(name) || name.ends_with(".strings"))
                    continue;
                const std::string relative = fs::relative(it->path(), destination).string();
                ASSERT_TRUE(expected.count(relative)) << relative;
                EXPECT_TRUE(ReadAll(it->path().string()) == expected[relative]) << relative;
                if (name.ends_with(".dng")) {
                    EXPECT_TRUE(DecodeWithLibRaw(it->path().string()).fError.empty()) << relative;
                } else {
                    const sPixels pixels = DecodeJpeg(it->path().string(), scratch);
                    EXPECT_EQ(pixels.fMessages, "") << relative;
                    EXPECT_FALSE(pixels.fRgb.empty()) << relative;
                }
            }
            // The next run into the same folders removes what the killed one left. A start leaves
            // alone the files named in its own second (they may be a live process's, not yet
            // locked), so it starts in a later second than the kill.
            if (seed == 1) {
                const time_t killedAt = time(nullptr);
                while (time(nullptr) <= killedAt)
                    usleep(20000);
                const pid_t again = StartChildTool(ZR_EXPORT_TOOL, exportArguments, environment(tmp));
                int status = -1;
                ASSERT_GT(again, 0);
                waitpid(again, &status, 0);
                for (const std::string& folder : {destination, tmp})
                    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                        const std::string name = it->path().filename().string();
                        EXPECT_TRUE(name == "KDTemp" || !IsTemporaryName(name)) << it->path();
                    }
            }
        }
    }
    // Each moment was met at least once, and the tool was killed there.
    for (const int32_t caught : caughtAt)
        EXPECT_GT(caught, 0);
    EXPECT_GT(killed, 0);
    fs::remove_all(scratch);
}

// Usage: the help, and wrong arguments refused before anything is started.
TEST(CardExportTool, DocumentsItsUsageAndRefusesWrongArguments)
{
    const sCommandResult help = RunCommand("'" ZR_EXPORT_TOOL "' --help");
    EXPECT_EQ(help.fStatus, 0);
    EXPECT_NE(help.fOutput.find("ZevrinExport [--help] [--version] [--preset dng|full|half|preview]... [--manifest FILE] SOURCE "
                                "DESTINATION"),
              std::string::npos)
        << help.fOutput;
    for (const char* arguments : {"", "/tmp", "--bogus /tmp /tmp", "--preset tiff /tmp /tmp", "/nonexistent /tmp",
                                  "a b c", "--preset"}) {
        const sCommandResult run = RunCommand("'" ZR_EXPORT_TOOL "' " + std::string(arguments));
        EXPECT_EQ(WEXITSTATUS(run.fStatus), 2) << arguments << run.fOutput;
    }
    // A destination nothing can be exported into is refused once, before any export, with why.
    char pattern[] = "/tmp/zr-export-destination-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    fs::create_directories(scratch + "/source");
    std::ofstream(scratch + "/plain") << "a file";
    const struct {
        std::string fDestination, fWhy;
    } destinations[] = {
        {"''", "give the destination"},
        {"/dev/null", "cannot export into /dev/null: it is not a folder"},
        {scratch + "/plain", "cannot export into " + scratch + "/plain: it is not a folder"},
        {scratch + "/plain/below", "cannot export into " + scratch + "/plain/below: Not a directory"},
    };
    for (const auto& d : destinations) {
        const sCommandResult run = RunCommand("'" ZR_EXPORT_TOOL "' '" + scratch + "/source' " + d.fDestination);
        EXPECT_EQ(WEXITSTATUS(run.fStatus), 2) << d.fDestination << run.fOutput;
        EXPECT_NE(run.fOutput.find(d.fWhy), std::string::npos) << run.fOutput;
        EXPECT_EQ(run.fOutput.find("Files:"), std::string::npos) << run.fOutput;
    }
    fs::remove_all(scratch);
}

namespace {
// A small imported capture: "<scratch>/card" with one capture of May 2026 (by default of sensor
// type 6, 400 x 300), imported into "<scratch>/captures". The VXF's path, empty when the import
// failed.
std::string ImportSmallCapture(const std::string& scratch, const std::string& name, int32_t sensorType = 6,
                               int32_t width = 400, int32_t height = 300)
{
    sCaptureParameters p;
    p.fSensorType = sensorType;
    p.fWidth = width;
    p.fHeight = height;
    p.fCalibration = "rows";
    sCaptureResult capture;
    fs::create_directories(scratch + "/card/DCIM/100QUELL");
    // Written under a short name and renamed, so that a name of any length can be had.
    const std::string folder = scratch + "/card/DCIM/100QUELL/";
    std::error_code error;
    if (MakeCapture(p, capture) != 0 || WriteFileAtomically(folder + "NEW.KVW", capture.fBytes, 1778000000) != 0)
        return {};
    fs::rename(folder + "NEW.KVW", folder + name + ".KVW", error);
    if (error)
        return {};
    const sCommandResult run = RunCommand("env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch +
                                          "/data' XDG_CONFIG_HOME='" + scratch + "/config' TZ=UTC '" ZR_IMPORT_TOOL
                                          "' '" + scratch + "/card' '" + scratch + "/captures'");
    const std::string vxf = scratch + "/captures/2026-05.localized/Raw.localized/" + name + ".vxf";
    return run.fStatus == 0 && fs::exists(vxf) ? vxf : std::string();
}

std::string TextOf(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadAll(path);
    return std::string(bytes.begin(), bytes.end());
}

// The tool run with its output in `output`; its exit status and its peak memory in bytes.
int RunMeasured(const std::string& tool, std::vector<std::string> arguments, const std::vector<std::string>& environment,
                const std::string& output, long& peakBytes)
{
    std::vector<std::string> all = {"/usr/bin/env"};
    all.insert(all.end(), environment.begin(), environment.end());
    for (const char* keep : {"PATH", "ZR_RESOURCES", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(keep))
            all.push_back(std::string(keep) + "=" + value);
    all.push_back(tool);
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    const bool started = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started)
        return -1;
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    peakBytes = usage.ru_maxrss * 1024L;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}   // namespace

// A VXF whose maker-note entry claims far more than the file holds (tag 25 counted 0x40000000,
// about 1 GiB of data in a file of a few hundred KiB): every preset exports a file of about
// the source's size, with a peak memory like that of the undamaged file, and the DNG reads.
TEST(CardExportTool, AnEntryClaimingMoreThanItsFileHoldsIsNotCopied)
{
    char pattern[] = "/tmp/zr-export-claim-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    const std::string vxf = ImportSmallCapture(scratch, "K0000001");
    ASSERT_FALSE(vxf.empty());
    const std::vector<std::string> environment = {"HOME=" + scratch + "/home", "XDG_DATA_HOME=" + scratch + "/data",
                                                  "XDG_CONFIG_HOME=" + scratch + "/config", "TZ=UTC"};
    long undamagedPeak = 0;
    ASSERT_EQ(RunMeasured(ZR_EXPORT_TOOL, {scratch + "/captures", scratch + "/undamaged"}, environment,
                          scratch + "/undamaged.txt", undamagedPeak),
              0)
        << TextOf(scratch + "/undamaged.txt");

    // The count of the maker note's tag 25: IFD0, its EXIF directory (34665), the maker note
    // (37500), the entry.
    std::vector<uint8_t> bytes = ReadAll(vxf);
    const uint64_t sourceSize = bytes.size();
    ASSERT_GT(bytes.size(), 8u);
    const bool big = bytes[0] == 'M';
    const auto value = [&](size_t at, int size) {
        uint32_t v = 0;
        for (int i = 0; i < size && at + size_t(i) < bytes.size(); ++i)
            v |= uint32_t(bytes[at + size_t(i)]) << (big ? 8 * (size - 1 - i) : 8 * i);
        return v;
    };
    const auto entry = [&](uint32_t ifd, uint16_t tag) -> size_t {
        for (uint32_t i = 0, n = value(ifd, 2); ifd != 0 && i < n; ++i)
            if (value(ifd + 2 + 12 * size_t(i), 2) == tag)
                return ifd + 2 + 12 * size_t(i);
        return 0;
    };
    const size_t exif = entry(value(4, 4), 34665);
    ASSERT_NE(exif, 0u);
    const size_t note = entry(value(exif + 8, 4), 37500);
    ASSERT_NE(note, 0u);
    const size_t tag25 = entry(value(note + 8, 4), 25);
    ASSERT_NE(tag25, 0u);
    for (int i = 0; i < 4; ++i)
        bytes[tag25 + 4 + size_t(i)] = uint8_t(0x40000000u >> (big ? 24 - 8 * i : 8 * i));
    ASSERT_EQ(WriteFileAtomically(vxf, bytes), 0);

    long peak = 0;
    const std::string output = scratch + "/damaged.txt";
    const int status = RunMeasured(ZR_EXPORT_TOOL, {scratch + "/captures", scratch + "/exported"}, environment, output, peak);
    const std::string printed = TextOf(output);
    EXPECT_EQ(status, 0) << printed;
    // Of the same order as the undamaged export's: far from the gigabyte the entry claims.
    EXPECT_LT(peak, undamagedPeak + 64L * 1024 * 1024) << undamagedPeak;
    int32_t files = 0;
    for (fs::recursive_directory_iterator it(scratch + "/exported"), end; it != end; ++it) {
        if (!IsFinalExport(it->path()))
            continue;
        ++files;
        EXPECT_LT(fs::file_size(it->path()), 4 * sourceSize) << it->path();
        if (it->path().extension() == ".dng") {
            EXPECT_TRUE(DecodeWithLibRaw(it->path().string()).fError.empty()) << it->path();
        }
    }
    EXPECT_EQ(files, 4) << printed;
    fs::remove_all(scratch);
}

// Exports onto disks that fill at several points: an export that does not fit fails with the
// cause in words and the path it could not write, every file reported as written is there
// whole, and no temporary file is left.
TEST(CardExportTool, AFullDiskFailsWithItsCauseAndLeavesNoTemporary)
{
    char pattern[] = "/tmp/zr-export-full-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    ASSERT_FALSE(ImportSmallCapture(scratch, "K0000001").empty());
    const std::string environment = "env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch +
                                    "/data' XDG_CONFIG_HOME='" + scratch + "/config' TZ=UTC ";
    int32_t full = 0;
    std::string printed;
    for (const uint32_t kibibytes : {80u, 200u, 420u}) {
        SCOPED_TRACE(testing::Message() << kibibytes << " KiB");
        const std::string disk = scratch + "/disk-" + std::to_string(kibibytes);
        const std::string copy = scratch + "/copy-" + std::to_string(kibibytes);
        fs::create_directories(disk);
        fs::create_directories(copy);
        const sSmallDiskRun run = RunOnSmallDisk(
            disk, kibibytes, environment + "'" ZR_EXPORT_TOOL "' '" + scratch + "/captures' '" + disk + "'", copy);
        if (run.fSkipped)
            GTEST_SKIP() << run.fWhy;
        printed += run.fRun.fOutput;
        std::istringstream lines(run.fRun.fOutput);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("[", 0) != 0)
                continue;
            // "[i/n] <name> -> <preset>: <written file>, <width> x <height>, <seconds> s", or the failure.
            const std::string result = line.substr(line.find(": ", line.find(" -> ")) + 2);
            const std::string written = result.substr(0, result.find(", "));
            if (written.ends_with(".dng") || written.ends_with(".jpg")) {
                const std::string file = copy + "/" + written;
                ASSERT_TRUE(fs::exists(file)) << line;
                if (file.ends_with(".dng")) {
                    EXPECT_TRUE(DecodeWithLibRaw(file).fError.empty()) << line;
                } else {
                    EXPECT_EQ(DecodeJpeg(file, scratch).fMessages, "") << line;
                }
            } else if (line.find("Failed") != std::string::npos) {
                ++full;
                EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
                EXPECT_NE(line.find(disk + "/"), std::string::npos) << line;
            }
        }
        ExpectNoHiddenFiles(copy);
    }
    EXPECT_GT(full, 0) << printed;
    fs::remove_all(scratch);
}

// The temporary folder (where the TIFF a JPEG is made from goes) on disks that fill at every
// step of 4 KiB while that TIFF is written, its pixels and then its metadata: each export either
// fails, leaving no JPEG, or writes a JPEG that carries the capture's EXIF and XMP. Where the
// pixels fitted and the XMP packet after them did not (a half-size JPEG of a 360 x 240 capture
// with 68 KiB), the failed write was only logged and a JPEG without the capture's metadata was
// reported as exported.
TEST(CardExportTool, AFullTemporaryDiskFailsTheJpegOrLeavesItWhole)
{
    char pattern[] = "/tmp/zr-export-temporary-full-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    ASSERT_FALSE(ImportSmallCapture(scratch, "K0000001", 7, 360, 240).empty());
    const std::string environment = "env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch +
                                    "/data' XDG_CONFIG_HOME='" + scratch + "/config' TZ=UTC ";
    int32_t failed = 0, written = 0;
    std::string printed;
    for (const char* preset : {"half"})
        for (uint32_t kibibytes = 56; kibibytes <= 120; kibibytes += 4) {
            SCOPED_TRACE(testing::Message() << preset << " with " << kibibytes << " KiB");
            const std::string tag = std::string(preset) + "-" + std::to_string(kibibytes);
            const std::string disk = scratch + "/temporary-" + tag, copy = scratch + "/copy-" + tag;
            const std::string out = scratch + "/out-" + tag;
            fs::create_directories(disk);
            fs::create_directories(copy);
            const sSmallDiskRun run = RunOnSmallDisk(disk, kibibytes,
                                                     environment + "TMPDIR='" + disk + "' '" ZR_EXPORT_TOOL
                                                                   "' --preset " + preset + " '" + scratch +
                                                                   "/captures' '" + out + "'",
                                                     copy);
            if (run.fSkipped)
                GTEST_SKIP() << run.fWhy;
            std::string jpeg;
            if (fs::exists(out))
                for (const auto& entry : fs::recursive_directory_iterator(out))
                    if (entry.path().extension() == ".jpg")
                        jpeg = entry.path().string();
            if (run.fRun.fStatus != 0) {
                ++failed;
                EXPECT_EQ(jpeg, "") << run.fRun.fOutput;
                EXPECT_NE(run.fRun.fOutput.find("No space left on device"), std::string::npos) << run.fRun.fOutput;
                continue;
            }
            ++written;
            ASSERT_FALSE(jpeg.empty()) << run.fRun.fOutput;
            EXPECT_EQ(DecodeJpeg(jpeg, scratch).fMessages, "");
            const std::string text = TextOf(jpeg);
            EXPECT_NE(text.find("Quellmarin"), std::string::npos) << "no camera in the EXIF data of " << jpeg;
            EXPECT_NE(text.find("<x:xmpmeta"), std::string::npos) << "no XMP packet in " << jpeg;
            printed += tag + ": written\n";
            break;   // from here on every disk holds the TIFF
        }
    EXPECT_GT(failed, 0) << printed;
    EXPECT_EQ(written, 1) << printed;
    if (!HasFailure())
        fs::remove_all(scratch);
}

// A capture whose name is as long as a name may be (250 bytes with its extension) imports and
// exports with every preset under its whole name: no temporary name on the way is too long.
TEST(CardExportTool, ACaptureWithTheLongestNameImportsAndExports)
{
    char pattern[] = "/tmp/zr-export-long-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    std::string name = "Long";
    for (int32_t i = 0; name.size() < 246; ++i)
        name += "-" + std::to_string(i);
    name.resize(246);
    const std::string vxf = ImportSmallCapture(scratch, name);
    ASSERT_FALSE(vxf.empty()) << "the import of " << name << " failed";
    const sCommandResult run = RunCommand("env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch +
                                          "/data' XDG_CONFIG_HOME='" + scratch + "/config' TZ=UTC '" ZR_EXPORT_TOOL
                                          "' '" + scratch + "/captures' '" + scratch + "/exported'");
    EXPECT_EQ(run.fStatus, 0) << run.fOutput;
    std::set<std::string> written;
    for (fs::recursive_directory_iterator it(scratch + "/exported"), end; it != end; ++it)
        if (it->is_regular_file())
            written.insert(it->path().filename().string());
    for (const char* extension : {".dng", ".jpg"})
        EXPECT_TRUE(written.count(name + extension)) << extension;
    fs::remove_all(scratch);
}

// What ended processes left in the private temporary folder (temporary imports, numbered
// temporary files, unfinished writes of a process that is gone) goes when the next run starts;
// a file a live process holds, the kept "KDTemp" and files of other names stay.
TEST(CardExportTool, TheNextRunRemovesWhatEndedProcessesLeftInThePrivateTemporaryFolder)
{
    char pattern[] = "/tmp/zr-export-left-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    ASSERT_FALSE(ImportSmallCapture(scratch, "K0000001").empty());
    const std::string folder = scratch + "/tmp/" ZR_APPLICATION_NAME "-" + std::to_string(getuid());
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    // A process that has ended: its number names no process now.
    const pid_t ended = StartChildTool("/bin/true", {}, {});
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    const std::vector<std::string> left = {"Zevrin_tempImport_3.vxf", "KDTemp 7",
                                           ".Zevrin_tempImport_4.vxf.zrtmp-" + std::to_string(ended) + "-0123456789abcdef"};
    const std::vector<std::string> kept = {"Zevrin_tempImport_9.vxf", "KDTemp", "notes.txt"};
    for (const std::string& name : left)
        std::ofstream(folder + "/" + name) << std::string(name.starts_with("KDTemp") ? 0 : 100000, 'x');
    for (const std::string& name : kept)
        std::ofstream(folder + "/" + name) << "kept";
    const int held = open((folder + "/Zevrin_tempImport_9.vxf").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH), 0);
    sleep(1);       // left before the run starts
    const sCommandResult run = RunCommand("env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch +
                                          "/data' XDG_CONFIG_HOME='" + scratch + "/config' TMPDIR='" + scratch +
                                          "/tmp' TZ=UTC '" ZR_EXPORT_TOOL "' --preset preview '" + scratch +
                                          "/captures' '" + scratch + "/exported'");
    EXPECT_EQ(run.fStatus, 0) << run.fOutput;
    close(held);
    std::set<std::string> expected(kept.begin(), kept.end());
    EXPECT_EQ(NamesIn(folder), expected);
    fs::remove_all(scratch);
}

// The photographer's road to an export: a white surface and a later flat grey capture, both under
// light that falls off by 35 % towards the corners and turns from red to blue across the frame,
// are imported; the custom white measured from the white surface goes into the later capture's
// setting with scene calibration, cast correction and equalization; its full-size JPEG (read by
// djpeg) is as bright and as grey in the corner as in the centre, where the white surface's own
// JPEG is not.
TEST(CustomWhiteExport, TheFullSizeJpegOfACorrectedCaptureIsEven)
{
    char pattern[] = "/tmp/zr-custom-white-export-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    std::vector<sCardCapture> captures(2);
    for (size_t i = 0; i < captures.size(); ++i) {
        captures[i].fName = i == 0 ? "D0004010" : "D0004011";
        sCaptureParameters& p = captures[i].fParameters;
        p.fSeed = uint32_t(11 + i);
        p.fSensorType = 7;
        p.fWidth = 600;
        p.fHeight = 400;
        p.fCalibration = "rows";
        p.fBackModel = 27;
        p.fSerial = 1003;
        p.fKeepSamples = false;
        p.fFlatScene = i == 0 ? 3000 : 2500;
        p.fFallOff = 0.35;
        const double left[3] = {1.15, 1.0, 0.85}, right[3] = {0.85, 1.0, 1.15};
        std::copy_n(left, 3, p.fCastLeft);
        std::copy_n(right, 3, p.fCastRight);
        captures[i].fExpectedOutcome = "imported";
    }
    sCardParameters card;
    card.fRoot = scratch + "/card";
    std::string why;
    ASSERT_EQ(WriteCard(card, captures, &why), 0) << why;
    const std::string environment = PrivateToolEnvironment(scratch);
    const sCommandResult import =
        RunCommand(environment + "'" ZR_IMPORT_TOOL "' '" + card.fRoot + "/QM_CARD' '" + scratch + "/captures'");
    ASSERT_EQ(import.fStatus, 0) << import.fOutput;
    std::string white, later;
    for (const auto& entry : fs::recursive_directory_iterator(scratch + "/captures"))
        if (entry.path().filename() == "D0004010.vxf")
            white = entry.path().string();
        else if (entry.path().filename() == "D0004011.vxf")
            later = entry.path().string();
    ASSERT_FALSE(white.empty() || later.empty()) << import.fOutput;

    {
        CInstalledDebugManager<> debug;
        CCustomWhite reference;
        {
            CTaskManagerMac tasks;
            CCameraImage image;
            image.SetTaskManager(&tasks);
            CRawImageFile document(CFileSpec(white.c_str()), false, 0);
            int32_t status = -1;
            ASSERT_TRUE(reference.CalculateFromImageFile(&document, &image, status));
            EXPECT_EQ(status, 0);
        }
        CRawImageFile document(CFileSpec(later.c_str()), true, 0);
        CImageSetting* setting = document.CurrentSetting();
        ASSERT_NE(setting, nullptr);
        CImageCorrection* correction = setting->GetImageCorrection();
        ASSERT_NE(correction, nullptr);
        *correction->GetCustomWhite() = reference;
        correction->SetApplySceneCalibration(true);
        correction->SetApplySceneCastCorrection(true);
        correction->SetApplySceneEqualization(true);
        ASSERT_EQ(document.WriteSettings(), 0);
    }

    const sCommandResult exported = RunCommand(environment + "'" ZR_EXPORT_TOOL "' --preset full '" + scratch +
                                               "/captures' '" + scratch + "/exported'");
    ASSERT_EQ(exported.fStatus, 0) << exported.fOutput;
    std::map<std::string, sPixels> pictures;
    for (const auto& entry : fs::recursive_directory_iterator(scratch + "/exported"))
        if (entry.path().extension() == ".jpg")
            pictures[entry.path().stem().string()] = DecodeJpeg(entry.path().string(), scratch);
    ASSERT_EQ(pictures.size(), 2u) << exported.fOutput;
    // Mean of each colour over a 40 x 40 patch at (x, y).
    const auto patch = [](const sPixels& picture, int32_t x, int32_t y) {
        std::array<double, 3> mean = {0, 0, 0};
        for (int32_t j = y; j < y + 40; ++j)
            for (int32_t i = x; i < x + 40; ++i)
                for (int32_t c = 0; c < 3; ++c)
                    mean[c] += picture.fRgb[(size_t(j) * size_t(picture.fWidth) + size_t(i)) * 3 + size_t(c)] / 1600.0;
        return mean;
    };
    for (const auto& [name, picture] : pictures) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(picture.fRgb.empty());
        const std::array<double, 3> centre = patch(picture, picture.fWidth / 2 - 20, picture.fHeight / 2 - 20);
        // The corner patches lie on the grid's corner tiles: beyond their centres the gains of the
        // edge tiles hold, and what is left of the fall-off there is not taken out.
        const std::array<double, 3> corner = patch(picture, 50, 50);
        const std::array<double, 3> other = patch(picture, picture.fWidth - 90, picture.fHeight - 90);
        std::printf("%s: centre %.1f %.1f %.1f, top left %.1f %.1f %.1f, bottom right %.1f %.1f %.1f\n", name.c_str(),
                    centre[0], centre[1], centre[2], corner[0], corner[1], corner[2], other[0], other[1], other[2]);
        double worst = 0;
        for (int32_t c = 0; c < 3; ++c)
            worst = std::max({worst, std::abs(corner[c] / centre[c] - 1), std::abs(other[c] / centre[c] - 1)});
        if (name == "D0004011")
            EXPECT_LE(worst, 0.02);
        else
            EXPECT_GT(worst, 0.1);
    }
    if (!HasFailure())
        fs::remove_all(scratch);
}

// A capture whose setting asks for moiré removal 3 exports its full-size JPEG through the
// correlation demosaic: djpeg decodes it without a word, at the size of the same capture's export
// without moiré removal, and its picture follows that one (the mean of each colour within 3 %).
TEST(MoireRemovalExport, TheFullSizeJpegDecodesAndFollowsThePlainDemosaic)
{
    char pattern[] = "/tmp/zr-moire-export-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    std::vector<sCardCapture> captures(2);
    for (size_t i = 0; i < captures.size(); ++i) {
        captures[i].fName = i == 0 ? "D0005010" : "D0005011";
        sCaptureParameters& p = captures[i].fParameters;
        p.fSeed = 21;   // the same scene twice
        p.fSensorType = 7;
        p.fWidth = 600;
        p.fHeight = 400;
        p.fCalibration = "rows";
        p.fBackModel = 27;
        p.fSerial = 1003;
        p.fKeepSamples = false;
        captures[i].fExpectedOutcome = "imported";
    }
    sCardParameters card;
    card.fRoot = scratch + "/card";
    std::string why;
    ASSERT_EQ(WriteCard(card, captures, &why), 0) << why;
    const std::string environment = PrivateToolEnvironment(scratch);
    const sCommandResult import =
        RunCommand(environment + "'" ZR_IMPORT_TOOL "' '" + card.fRoot + "/QM_CARD' '" + scratch + "/captures'");
    ASSERT_EQ(import.fStatus, 0) << import.fOutput;
    std::string moire;
    for (const auto& entry : fs::recursive_directory_iterator(scratch + "/captures"))
        if (entry.path().filename() == "D0005011.vxf")
            moire = entry.path().string();
    ASSERT_FALSE(moire.empty()) << import.fOutput;
    {
        CInstalledDebugManager<> debug;
        CRawImageFile document(CFileSpec(moire.c_str()), true, 0);
        CImageSetting* setting = document.CurrentSetting();
        ASSERT_NE(setting, nullptr);
        CImageCorrection* correction = setting->GetImageCorrection();
        ASSERT_NE(correction, nullptr);
        correction->SetMoireRemoval(3);
        ASSERT_EQ(document.WriteSettings(), 0);
    }

    const sCommandResult exported = RunCommand(environment + "'" ZR_EXPORT_TOOL "' --preset full '" + scratch +
                                               "/captures' '" + scratch + "/exported'");
    ASSERT_EQ(exported.fStatus, 0) << exported.fOutput;
    EXPECT_EQ(exported.fOutput.find("Warning!"), std::string::npos) << exported.fOutput;
    std::map<std::string, sPixels> pictures;
    for (const auto& entry : fs::recursive_directory_iterator(scratch + "/exported"))
        if (entry.path().extension() == ".jpg")
            pictures[entry.path().stem().string()] = DecodeJpeg(entry.path().string(), scratch);
    ASSERT_EQ(pictures.size(), 2u) << exported.fOutput;
    const sPixels& plain = pictures["D0005010"];
    const sPixels& removed = pictures["D0005011"];
    for (const sPixels* picture : {&plain, &removed}) {
        EXPECT_EQ(picture->fStatus, 0);
        EXPECT_EQ(picture->fMessages, "");
        ASSERT_FALSE(picture->fRgb.empty());
    }
    ASSERT_EQ(removed.fWidth, plain.fWidth);
    ASSERT_EQ(removed.fHeight, plain.fHeight);
    double means[2][3] = {};
    for (int32_t k = 0; k < 2; ++k) {
        const sPixels& picture = k ? removed : plain;
        for (size_t i = 0; i < picture.fRgb.size(); ++i)
            means[k][i % 3] += picture.fRgb[i];
    }
    std::printf("full-size JPEG means: plain %.1f %.1f %.1f, moire removal 3 %.1f %.1f %.1f\n",
                means[0][0] * 3 / plain.fRgb.size(), means[0][1] * 3 / plain.fRgb.size(),
                means[0][2] * 3 / plain.fRgb.size(), means[1][0] * 3 / removed.fRgb.size(),
                means[1][1] * 3 / removed.fRgb.size(), means[1][2] * 3 / removed.fRgb.size());
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_NEAR(means[1][c] / means[0][c], 1.0, 0.03) << "colour " << c;
    // Another demosaic ran: the pictures differ in places.
    size_t differing = 0;
    for (size_t i = 0; i < plain.fRgb.size(); ++i)
        differing += plain.fRgb[i] != removed.fRgb[i];
    std::printf("samples differing from the plain demosaic's: %zu of %zu\n", differing, plain.fRgb.size());
    EXPECT_GT(differing, plain.fRgb.size() / 100);
    fs::remove_all(scratch);
}
