// The import of a generated card by the import tool, run as a child process: every capture's
// outcome against the card's manifest, the folders and their language files, and each VXF read
// back against the conversion of its capture worked out here in memory.
#include "CardFolders.h"
#include "ChildTool.h"
#include "ConvertedCapture.h"
#include "ExternalProgram.h"
#include "FolderWatch.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "NumpyReference.h"
#include "SmallDisk.h"
#include "UCameraMac.h"
#include "UCardWriter.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoderMac.h"
#include "UMetaCollection.h"
#include "URawCaptureInfo.h"
#include "UTiffTags.h"
#include "UX12Transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The card, its import by the tool and what the tool printed; made once for the tests here.
struct sImportedCard {
    std::string fScratch;
    std::string fCard;                       // the card's root: QM_CARD and Manifest.plist inside
    std::string fDestination;
    std::vector<sCardCapture> fCaptures;
    sCommandResult fRun;

    sImportedCard()
    {
        char pattern[] = "/tmp/zr-import-XXXXXX";
        fScratch = mkdtemp(pattern) ? pattern : "";
        fCard = fScratch + "/card";
        fDestination = fScratch + "/imported";

        // Small captures of at least 300 pixels on the longer side; one of each damage.
        sCardParameters card;
        card.fStitchedTypes = false;   // stitched captures: StitchedImportTest (minutes more here)
        card.fRoot = fCard;
        card.fEveryDamage = true;
        int32_t shortest = INT32_MAX;
        for (const int32_t type : {4, 6, 7, 15}) {
            const sGeneratorSensor sensor = GeneratorSensorForType(type);
            shortest = std::min(shortest, std::max(sensor.fWidth, sensor.fHeight));
        }
        card.fSizeDivisor = std::max(1, shortest / 320);
        fCaptures = DefaultCardCaptures(card);
        // Twins: the same scene in the other encoding or byte order, CCD and CMOS.
        const auto twin = [&](const char* of, const char* name, int32_t encoding, bool big) {
            for (const sCardCapture& c : fCaptures)
                if (c.fName == of) {
                    sCardCapture copy = c;
                    copy.fName = name;
                    copy.fParameters.fEncoding = encoding;
                    copy.fParameters.fBigEndian = big;
                    fCaptures.push_back(copy);
                    return;
                }
        };
        twin("B0002001", "H0008001", 1, false);
        twin("B0002001", "H0008002", 3, true);
        twin("A0001001", "H0008003", 1, true);
        // The turns no sensor type gives: the preview must show the scene upright for them too.
        for (const auto& [name, rotation] : {std::pair{"H0008004", 180}, std::pair{"H0008005", 270}}) {
            twin("B0002001", name, 3, false);
            fCaptures.back().fParameters.fRotation = rotation;
        }
        std::string why;
        if (WriteCard(card, fCaptures, &why) != 0) {
            ADD_FAILURE() << why;
            return;
        }
        // The user's folders of the child, its application-support folder holding the dark
        // files of the card's CMOS sensors.
        const std::string support = fScratch + "/data/" ZR_APPLICATION_NAME;
        fs::create_directories(support);
        for (const auto& entry : fs::directory_iterator(fCard + "/Calibration"))
            fs::copy_file(entry.path(), support + "/" + entry.path().filename().string());
        fRun = RunCommand("env HOME='" + fScratch + "/home' XDG_DATA_HOME='" + fScratch + "/data' XDG_CONFIG_HOME='" +
                              fScratch + "/config' TZ=UTC '" ZR_IMPORT_TOOL "' --manifest '" + fCard +
                              "/Manifest.plist' '" + fCard + "/QM_CARD' '" + fDestination + "'",
                          eErrorOutput::kCollect);
    }
    ~sImportedCard()
    {
        std::error_code error;
        fs::remove_all(fScratch, error);
    }

    bool Imports(const sCardCapture& c) const { return c.fExpectedOutcome == "imported"; }
    std::string MonthFolder(const sCardCapture& c) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "%04d-%02d.localized", c.fParameters.fYear, c.fParameters.fMonth);
        return fDestination + "/" + name;
    }
    std::string VxfPath(const sCardCapture& c) const
    {
        return MonthFolder(c) + "/Raw.localized/" + c.fName + ".vxf";
    }
    std::string KvwPath(const sCardCapture& c) const { return fCard + "/QM_CARD/DCIM/100QUELL/" + c.fName + ".KVW"; }
    const sCardCapture* Find(const std::string& name) const
    {
        for (const sCardCapture& c : fCaptures)
            if (c.fName == name)
                return &c;
        return nullptr;
    }
};

class CardImport : public testing::Test {
protected:
    static void SetUpTestSuite() { sCard = new sImportedCard; }
    static void TearDownTestSuite()
    {
        delete sCard;
        sCard = nullptr;
    }
    static sImportedCard* sCard;
};
sImportedCard* CardImport::sCard = nullptr;

}   // namespace

// The tool's lines, its summary and status, and the folders it made: one VXF per good capture
// in its month's raw folder and nothing else, both folders' language files in place.
TEST_F(CardImport, EveryCaptureHasTheOutcomeOfTheManifestAndTheFoldersTheirLayout)
{
    const sImportedCard& card = *sCard;
    const std::string& out = card.fRun.fOutput;
    ASSERT_EQ(card.fRun.fStatus, 0) << out;
    const size_t n = card.fCaptures.size();
    EXPECT_NE(out.find("Captures: " + std::to_string(n) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Destination: " + card.fDestination + "\n"), std::string::npos) << out;

    // The lines come in name order, each naming its file and its outcome.
    std::vector<const sCardCapture*> ordered;
    for (const sCardCapture& c : card.fCaptures)
        ordered.push_back(&c);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->fName < b->fName; });
    std::map<std::string, std::set<std::string>> expectedInRaw;
    int32_t imported = 0;
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        const sCardCapture& c = *ordered[i];
        SCOPED_TRACE(c.fName);
        const std::string lead = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + c.fName + ".KVW: ";
        const size_t start = out.find(lead, at);
        ASSERT_NE(start, std::string::npos) << out;
        at = out.find('\n', start);
        const std::string line = out.substr(start, at - start);
        EXPECT_EQ(line.find("[unexpected]"), std::string::npos) << line;
        if (card.Imports(c)) {
            ++imported;
            const std::string month = fs::path(card.MonthFolder(c)).filename().string();
            EXPECT_NE(line.find(", " + month + "/Raw.localized/" + c.fName + ".vxf, "), std::string::npos) << line;
            expectedInRaw[card.MonthFolder(c)].insert(c.fName + ".vxf");
        } else if (c.fExpectedOutcome == "missing-calibration") {
            EXPECT_NE(line.find(", Missing calibration data (-14)"), std::string::npos) << line;
        } else {
            // The failure text, the code the manifest expects and what the import logged.
            const std::string what =
                ", Failed (" + std::to_string(c.fExpectedCode) + "): ";
            const size_t found = line.find(what);
            ASSERT_NE(found, std::string::npos) << line;
            EXPECT_GT(line.size(), found + what.size() + 10) << line;
            // The failure's own line, not the new document's search for its file, which does not
            // exist before the import writes it.
            EXPECT_EQ(line.find("\"" + card.VxfPath(c) + "\": No such file", found), std::string::npos) << line;
            EXPECT_FALSE(fs::exists(card.VxfPath(c)));
        }
    }
    EXPECT_NE(out.find("Imported: " + std::to_string(imported) + ", expected failures: " +
                       std::to_string(n - size_t(imported)) + ", unexpected outcomes: 0, total "),
              std::string::npos)
        << out;

    // Two month folders, each with its names and a raw folder holding the good captures alone:
    // no temporary file is left.
    EXPECT_EQ(NamesIn(card.fDestination), (std::set<std::string>{"2026-05.localized", "2026-06.localized"}));
    const std::map<std::string, std::pair<std::string, std::string>> months = {
        {"2026-05", {"May 2026", "Mai 2026"}}, {"2026-06", {"June 2026", "Juni 2026"}}};
    for (const auto& [english, names] : months) {
        SCOPED_TRACE(english);
        const std::string month = card.fDestination + "/" + english + ".localized";
        EXPECT_EQ(NamesIn(month), (std::set<std::string>{".localized", "Raw.localized"}));
        EXPECT_EQ(NamesIn(month + "/.localized").size(), 9u);
        EXPECT_EQ(ReadAll(month + "/.localized/English.strings"), NameFile(english, names.first));
        EXPECT_EQ(ReadAll(month + "/.localized/de.strings"), NameFile(english, names.second));
        EXPECT_EQ(ReadAll(month + "/Raw.localized/.localized/English.strings"), NameFile("Raw", "Raw"));
        std::set<std::string> raw = expectedInRaw[month];
        raw.insert(".localized");
        EXPECT_EQ(NamesIn(month + "/Raw.localized"), raw);
    }
}

// Each VXF holds the conversion of its capture's raw samples (dark-profile correction and dark
// zones included for the CMOS sensor), its tags, previews and records, and the setting the import
// attached; twins in the other encoding or byte order give the same samples.
TEST_F(CardImport, EveryVxfHoldsTheConversionOfItsCaptureAndTheImportSetting)
{
    const sImportedCard& card = *sCard;
    ASSERT_EQ(card.fRun.fStatus, 0) << card.fRun.fOutput;
    CInstalledDebugManager<> debug;
    for (const auto& entry : fs::directory_iterator(card.fCard + "/Calibration"))
        fs::copy_file(entry.path(), debug.fFolder.Path() + "/" + entry.path().filename().string());
    const std::string hostVersion = CCameraMac::MakeVersionText(ZR_APPLICATION_VERSION);

    std::map<std::string, std::vector<uint16_t>> samples;
    std::map<std::string, std::vector<uint8_t>> previews;
    std::string list;
    for (const sCardCapture& c : card.fCaptures) {
        if (!card.Imports(c))
            continue;
        SCOPED_TRACE(c.fName);
        const std::string path = card.VxfPath(c);
        list += " '" + path + "'";
        const auto expected = ConvertedInMemory(ReadAll(card.KvwPath(c)));
        ASSERT_NE(expected, nullptr);
        const auto header = HeaderOf(path);
        ASSERT_NE(header, nullptr);

        // The corrected mosaic.
        const CRawTiffBuffer* mosaic = expected->FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(mosaic, nullptr);
        samples[c.fName] = RawSamplesOf(path);
        EXPECT_TRUE(samples[c.fName] ==
                    std::vector<uint16_t>(mosaic->GetData(), mosaic->GetData() + mosaic->GetLength() / 2));

        // Levels, black deviation and default crop as the conversion gives them. The whole-frame
        // sensor's deviation is measured by the transfer over its dark zones: present, not negative.
        const struct {
            int32_t fSlot;
            uint16_t fTag;
        } tags[] = {{kRawIfd, kDNGBlackLevel},          {kRawIfd, kDNGWhiteLevel},
                    {kRawIfd, kDNGDefaultCropOrigin},   {kRawIfd, kDNGDefaultCropSize},
                    {kMakerNoteIfd, kBlackStandardDeviationMaker}, {kMakerNoteIfd, kBlackStandardDeviationRMaker}};
        for (const auto& t : tags) {
            if (IsCmosType(c.fParameters.fSensorType) && t.fSlot == kMakerNoteIfd) {
                double deviation[4] = {-1};
                uint32_t deviations = 4;
                EXPECT_TRUE(header->GetMultiDoubleTag(t.fSlot, t.fTag, deviation, deviations)) << t.fTag;
                EXPECT_GE(deviation[0], 0) << t.fTag;
                continue;
            }
            double want[16] = {}, got[16] = {};
            uint32_t wantCount = 16, gotCount = 16;
            const bool has = expected->GetMultiDoubleTag(t.fSlot, t.fTag, want, wantCount);
            ASSERT_EQ(header->GetMultiDoubleTag(t.fSlot, t.fTag, got, gotCount), has) << t.fTag;
            ASSERT_EQ(gotCount, wantCount) << t.fTag;
            for (uint32_t k = 0; has && k < wantCount; ++k)
                EXPECT_EQ(got[k], want[k]) << t.fTag;
        }
        double matrix[9];
        uint32_t count = 9;
        EXPECT_TRUE(header->GetMultiDoubleTag(kIfd0, kDNGColorMatrix2, matrix, count));
        EXPECT_EQ(header->FindTag(kIfd0, kDNGColorMatrix1), nullptr);

        // The 16-bit preview the conversion builds, moved to the preview directory; the first
        // directory holds the 8-bit preview the import rendered with its setting, of the same size.
        const CRawTiffBuffer* preview = header->FindBuffer(kPreviewIfd, kStripOffsets);
        const CRawTiffBuffer* wantPreview = expected->FindBuffer(kIfd0, kStripOffsets);
        ASSERT_TRUE(preview && wantPreview);
        ASSERT_EQ(preview->GetLength(), wantPreview->GetLength());
        EXPECT_EQ(std::memcmp(preview->GetData(), wantPreview->GetData(), preview->GetLength()), 0);
        int32_t channels = 0;
        EXPECT_EQ(header->GetBitsPerSample(kIfd0, channels), 8);
        EXPECT_EQ(channels, 3);
        const CRawTiffBuffer* eightBit = header->FindBuffer(kIfd0, kStripOffsets);
        ASSERT_NE(eightBit, nullptr);
        EXPECT_EQ(uint64_t(eightBit->GetLength()) * 2, uint64_t(wantPreview->GetLength()));
        const uint8_t* pixels = reinterpret_cast<const uint8_t*>(eightBit->GetData());
        EXPECT_NE(std::count(pixels, pixels + eightBit->GetLength(), pixels[0]), ptrdiff_t(eightBit->GetLength()));
        previews[c.fName].assign(pixels, pixels + eightBit->GetLength());

        // The document's values: the capture's and the transfer's stamps.
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        CRawImageFile source(CFileSpec(card.KvwPath(c).c_str(), CFileSpec::kAccessReadOnly), false, 0);
        ASSERT_FALSE(document.IsOpenFailed());
        EXPECT_EQ(document.GetKind(), 0);
        EXPECT_EQ(document.GetRawCorrectionFlags(), CRawImageFileData::GetRawCorrectionFlags(expected.get()));
        EXPECT_EQ(document.GetCaptureSource(), 3);
        EXPECT_EQ(document.GetHostRevision(), hostVersion);
        EXPECT_EQ(document.GetFilmCurve(), DefaultFilmCurve(int16_t(c.fParameters.fBackModel), "QB firmware 3.2"));
        EXPECT_EQ(document.GetExposureTime(), source.GetExposureTime());
        EXPECT_EQ(document.GetISO(), source.GetISO());
        EXPECT_EQ(document.GetImageUniqueID(), source.GetImageUniqueID());
        CDateTime taken, sourceTaken;
        EXPECT_TRUE(document.ReadDateTimeTag(taken));
        ASSERT_TRUE(source.ReadDateTimeTag(sourceTaken));
        EXPECT_TRUE(taken == sourceTaken);
        EXPECT_EQ(taken.GetMonth(), c.fParameters.fMonth);
        CSourceInfo* record = document.GetSourceInfo();
        ASSERT_TRUE(record && record->GetCaptureInfo());
        EXPECT_EQ(record->GetCaptureInfo()->GetCCDType(), c.fParameters.fSensorType);
        EXPECT_EQ(uint32_t(record->GetCaptureInfo()->GetBackSerial()), c.fParameters.fSerial);

        // The current setting is the entry the import attached: a default one under its name,
        // with the manual lens and aperture the capture's settings block marks (-1 for none).
        ASSERT_EQ(document.GetSettingCount(), 1);
        const CImageSetting* setting = document.GetSetting(document.GetCurrentSettingIndex());
        ASSERT_NE(setting, nullptr);
        EXPECT_EQ(setting->GetName(), "Imported");
        auto* lens = new CImageCorrection;
        int32_t manual = -1, aperture = -1;
        if (!GetManualLensIndex(&manual, source.GetSourceInfo()))
            manual = -1;
        if (!CSourceInfo::GetCaptureHeaderFlag(&aperture, source.GetSourceInfo()))
            aperture = -1;
        lens->SetVLensType(manual);
        lens->SetLensAperture(aperture);
        CHistoryEntry attached(0, "", "", lens, new CImageDescription);
        CKeyCoderMac stored, want;
        setting->Encode(stored);
        attached.Encode(want);
        const std::vector<std::string> excluded = CImageSetting::GetCompareExclusions(false);
        std::vector<std::string> differences;
        EXPECT_EQ(stored.CompareDump(want, &excluded, "stored", "attached", &differences, ""), 0);
        EXPECT_TRUE(differences.empty()) << differences.front();
    }

    const std::map<std::string, std::string> twins = {
        {"H0008001", "B0002001"}, {"H0008002", "B0002001"}, {"H0008003", "A0001001"}};
    for (const auto& [name, of] : twins) {
        EXPECT_FALSE(samples[name].empty()) << name;
        EXPECT_TRUE(samples[name] == samples[of]) << name << " and " << of;
        EXPECT_TRUE(previews[name] == previews[of]) << name << " and " << of;
    }

    // Independent readers: no errors, the first page is the 8-bit RGB preview and the stored
    // setting is a property list.
    if (HasProgram("tiffdump")) {
        const sCommandResult dump = RunCommand("for f in" + list + "; do tiffdump \"$f\" >/dev/null || echo BAD $f; done");
        EXPECT_EQ(dump.fOutput.find("BAD"), std::string::npos) << dump.fOutput;
    }
    if (HasProgram("exiftool")) {
        const sCommandResult check = RunCommand("exiftool -validate -warning -a" + list);
        EXPECT_EQ(check.fOutput.find("Error"), std::string::npos) << check.fOutput;
    }
    if (!HasProgram(kSystemPython))
        return;
    const sCommandResult plist = RunPythonScript(
        "import plistlib, sys, tifffile\n"
        "for path in sys.argv[1:]:\n"
        "    with tifffile.TiffFile(path) as f:\n"
        "        page = f.pages[0]\n"
        "        assert page.dtype.name == 'uint8' and page.shape[2] == 3, (path, page.dtype, page.shape)\n"
        "        page.asarray()\n"
        "        data = page.tags[50457].value\n"
        "    data = bytes(data).rstrip(b'\\0')\n"
        "    plistlib.loads(data[data.index(b'<?xml'):])\n"
        "print('read', len(sys.argv) - 1)\n",
        list);
    EXPECT_EQ(plist.fStatus, 0) << plist.fOutput;
    EXPECT_NE(plist.fOutput.find("read "), std::string::npos) << plist.fOutput;
}

// Every preview shows the capture's scene whole and upright, checked by python3 without the
// engine: the 16-bit preview at the upright visible size over a whole divisor, light in every
// row and column, the scene turned by the file's orientation (0, 90, 180 and 270 degrees) and no
// other; the 8-bit preview in sensor orientation likewise.
TEST_F(CardImport, EveryPreviewShowsTheWholeSceneUpright)
{
    const sImportedCard& card = *sCard;
    ASSERT_EQ(card.fRun.fStatus, 0) << card.fRun.fOutput;
    if (!NumpyAvailable() || RunCommand(std::string(kSystemPython) + " -c 'import tifffile'").fStatus != 0)
        GTEST_SKIP() << "python3 with numpy and tifffile is not installed";
    std::string list;
    std::set<int32_t> orientations;
    for (const sCardCapture& c : card.fCaptures)
        if (card.Imports(c)) {
            list += " '" + card.VxfPath(c) + "'";
            const int32_t rotation = c.fParameters.fRotation >= 0
                                         ? c.fParameters.fRotation
                                         : GeneratorSensorForType(c.fParameters.fSensorType).fRotation;
            orientations.insert(rotation);
        }
    EXPECT_EQ(orientations, (std::set<int32_t>{0, 90, 180, 270}));
    const sCommandResult check = RunCommand(std::string(kSystemPython) + " '" ZR_PREVIEW_GEOMETRY "'" + list);
    EXPECT_EQ(check.fStatus, 0) << check.fOutput;
    EXPECT_EQ(check.fOutput.find(" bad"), std::string::npos) << check.fOutput;
}

namespace {
double MeanGreen(const uint16_t* samples, size_t pixels)
{
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i)
        sum += samples[3 * i + 1];
    return pixels ? sum / double(pixels) : 0;
}
}   // namespace

// A preview recalculated from the raw data (as a setting with highlight recovery asks for a
// preview stored without its gain flag, or the debug key forces) has the stored preview's
// upright size, pixels and levels, for turned captures too: the conversion marks its packed
// preview (tag 50460), the mark survives the import, and a recalculation stored over the
// preview reads back with the same levels.
TEST_F(CardImport, ARecalculatedPreviewKeepsTheStoredPreviewsShapeAndLevels)
{
    const sImportedCard& card = *sCard;
    ASSERT_EQ(card.fRun.fStatus, 0) << card.fRun.fOutput;
    CInstalledDebugManager<> debug;
    int32_t turned = 0;
    for (const char* name : {"B0002001", "C0003001", "H0008004", "H0008005"}) {
        SCOPED_TRACE(name);
        const sCardCapture* c = card.Find(name);
        ASSERT_NE(c, nullptr);
        const std::string copy = debug.fFolder.Path() + "/" + name + ".vxf";
        fs::copy_file(card.VxfPath(*c), copy);
        int32_t w = 0, h = 0, rw = 0, rh = 0;
        std::unique_ptr<uint16_t[]> stored, recalculated;
        std::vector<uint16_t> ungained, fresh, restored;
        // The ungained samples of a document, recalculated when forced.
        const auto readUngained = [](CRawImageFile& document, bool force) {
            int32_t uw = 4000, uh = 4000;
            bool marked = false;
            std::vector<uint16_t> samples;
            if (document.ReadUngainedPreview(nullptr, uw, uh, marked, false, false) == 0) {
                samples.resize(size_t(uw) * size_t(uh) * 3);
                if (document.ReadUngainedPreview(samples.data(), uw, uh, marked, force, false) != 0)
                    samples.clear();
            }
            return samples;
        };
        {
            CRawImageFile document(CFileSpec(copy.c_str()), false, 0);
            EXPECT_TRUE(document.GetPreviewGainFlag());
            stored.reset(document.CorrectedPreviewImage(nullptr, nullptr, w, h));
            turned += document.GetOrientation() % 180 != 0;
            ungained = readUngained(document, false);
            fresh = readUngained(document, true);
        }
        std::string key = "ForcerecalcUngained";
        gDebugManager->SetKey(key, false, 1);
        {
            // Forced, the recalculation is also stored over the preview.
            CRawImageFile document(CFileSpec(copy.c_str()), false, 0);
            recalculated.reset(document.CorrectedPreviewImage(nullptr, nullptr, rw, rh));
        }
        gDebugManager->RemoveKey(key, false);
        {
            CRawImageFile document(CFileSpec(copy.c_str()), false, 0);
            EXPECT_TRUE(document.GetPreviewGainFlag());
            restored = readUngained(document, false);
        }
        ASSERT_TRUE(stored && recalculated);
        ASSERT_EQ(rw, w);
        ASSERT_EQ(rh, h);
        const size_t n = size_t(w) * size_t(h);
        ASSERT_EQ(ungained.size(), n * 3);
        ASSERT_EQ(fresh.size(), n * 3);
        ASSERT_EQ(restored.size(), n * 3);
        // The same picture: the green channels correlate.
        double a = 0, b = 0, ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < n; ++i) {
            const double x = stored[3 * i + 1], y = recalculated[3 * i + 1];
            a += x;
            b += y;
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        const double covariance = ab - a * b / double(n);
        const double spread = std::sqrt((aa - a * a / double(n)) * (bb - b * b / double(n)));
        EXPECT_GT(spread > 0 ? covariance / spread : 0.0, 0.95);
        // At the same levels: ungained, rendered, and read back once stored.
        const double level = MeanGreen(ungained.data(), n);
        ASSERT_GT(level, 0);
        EXPECT_NEAR(MeanGreen(fresh.data(), n) / level, 1.0, 0.01);
        EXPECT_NEAR(MeanGreen(restored.data(), n) / level, 1.0, 0.01);
        EXPECT_NEAR(MeanGreen(recalculated.get(), n) / MeanGreen(stored.get(), n), 1.0, 0.01);
    }
    EXPECT_GE(turned, 2);
}

namespace {
// The tool started with posix_spawn, so that the test can kill it at a moment of its choosing.
pid_t StartTool(const std::string& scratch, const std::string& card, const std::string& destination)
{
    return StartChildTool(ZR_IMPORT_TOOL, {card + "/QM_CARD", destination},
                          {"HOME=" + scratch + "/home", "XDG_DATA_HOME=" + scratch + "/data",
                           "XDG_CONFIG_HOME=" + scratch + "/config", "TZ=UTC"});
}

bool IsTemporaryName(const std::string& name)
{
    return name.size() > 9 && name[0] == '.' && name.find(".vxf.zrtmp-") != std::string::npos;
}

// The moments to kill at, found by watching the raw folders.
enum class eMoment { kTemporaryAppears, kTemporaryGrows, kFinalAppears };

// Watches every raw folder under the destination until the moment comes (or the child ends);
// true when it came. Between two looks it waits for the next change in the folders.
bool WaitForMoment(const std::string& destination, eMoment moment, pid_t child, std::string& seen)
{
    std::map<std::string, uintmax_t> firstSizes;
    std::set<std::string> finals;
    CFolderWatch watch;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return false;
        std::error_code error;
        watch.Watch(destination);
        for (fs::recursive_directory_iterator it(destination, error), end; !error && it != end; it.increment(error)) {
            if (std::error_code kind; it->is_directory(kind))
                watch.Watch(it->path().string());
            const std::string name = it->path().filename().string();
            if (it->path().parent_path().filename() != "Raw.localized")
                continue;
            if (IsTemporaryName(name)) {
                const uintmax_t size = fs::file_size(it->path(), error);
                if (error)
                    continue;
                if (moment == eMoment::kTemporaryAppears) {
                    seen = name;
                    return true;
                }
                const auto [at, added] = firstSizes.emplace(name, size);
                if (moment == eMoment::kTemporaryGrows && !added && size > at->second) {
                    seen = name;
                    return true;
                }
            } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".vxf") == 0 && moment == eMoment::kFinalAppears) {
                seen = name;
                return true;
            }
        }
        watch.Wait(child);
    }
}
}   // namespace

// The tool killed while it imports: every file under a final name is whole and holds the
// conversion of its capture; a capture caught being written has no final name; only temporary
// names may be left beside them, and a rerun completes the card without importing twice.
TEST(CardImportKill, KilledAtAnyMomentLeavesOnlyWholeFilesUnderFinalNames)
{
    CInstalledDebugManager<> debug;
    char pattern[] = "/tmp/zr-kill-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    sCardParameters card;
    card.fStitchedTypes = false;   // stitched captures: StitchedImportTest (minutes more here)
    card.fRoot = scratch + "/card";
    card.fSizeDivisor = 5;
    card.fMissingSensorFiles.clear();
    std::vector<sCardCapture> captures = DefaultCardCaptures(card);
    captures.resize(4);                             // CMOS and CCD captures of May
    captures.erase(captures.begin() + 1, captures.begin() + 3);
    std::string why;
    ASSERT_EQ(WriteCard(card, captures, &why), 0) << why;
    const std::string support = scratch + "/data/" ZR_APPLICATION_NAME;
    fs::create_directories(support);
    for (const auto& entry : fs::directory_iterator(card.fRoot + "/Calibration")) {
        fs::copy_file(entry.path(), support + "/" + entry.path().filename().string());
        fs::copy_file(entry.path(), debug.fFolder.Path() + "/" + entry.path().filename().string());
    }
    // What an uninterrupted import writes: the conversion of each capture.
    std::map<std::string, std::vector<uint16_t>> expected;
    for (const sCardCapture& c : captures) {
        const auto converted = ConvertedInMemory(ReadAll(card.fRoot + "/QM_CARD/DCIM/100QUELL/" + c.fName + ".KVW"));
        ASSERT_NE(converted, nullptr);
        const CRawTiffBuffer* mosaic = converted->FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(mosaic, nullptr);
        expected[c.fName + ".vxf"] = std::vector<uint16_t>(mosaic->GetData(), mosaic->GetData() + mosaic->GetLength() / 2);
    }

    int32_t killed = 0, run = 0;
    int32_t caughtAt[3] = {0, 0, 0};
    for (const eMoment moment : {eMoment::kTemporaryAppears, eMoment::kTemporaryGrows, eMoment::kFinalAppears}) {
        for (const uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "moment " << int(moment) << " seed " << seed);
            const std::string destination = scratch + "/imported-" + std::to_string(run++);
            fs::create_directories(destination);
            const pid_t child = StartTool(scratch, card.fRoot, destination);
            ASSERT_GT(child, 0);
            std::string seen;
            const bool caught = WaitForMoment(destination, moment, child, seen);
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
                if (it->is_directory() || it->path().parent_path().filename() != "Raw.localized")
                    continue;
                if (IsTemporaryName(name))
                    continue;
                ASSERT_TRUE(expected.count(name)) << name;
                EXPECT_TRUE(RawSamplesOf(it->path().string()) == expected[name]) << name;
            }
            // The capture caught under its temporary name, killed at once, never got its final name.
            if (caught && moment != eMoment::kFinalAppears && seed == 1) {
                const std::string final = seen.substr(1, seen.find(".zrtmp-") - 1);
                const std::string raw = fs::path(destination) / "2026-05.localized/Raw.localized";
                if (fs::exists(raw + "/" + final)) {
                    EXPECT_TRUE(RawSamplesOf(raw + "/" + final) == expected[final]) << final;
                }
            }
            // The next import into the same folder removes what the killed one left.
            if (seed == 1) {
                const pid_t again = StartTool(scratch, card.fRoot, destination);
                ASSERT_GT(again, 0);
                int status = 0;
                waitpid(again, &status, 0);
                for (fs::recursive_directory_iterator it(destination, error), end; !error && it != end;
                     it.increment(error))
                    EXPECT_FALSE(IsTemporaryName(it->path().filename().string())) << it->path();
                // The rerun completed the card: one whole VXF per capture, none imported twice.
                const std::string raw = destination + "/2026-05.localized/Raw.localized";
                std::set<std::string> want = {".localized"};
                for (const sCardCapture& c : captures)
                    want.insert(c.fName + ".vxf");
                EXPECT_EQ(NamesIn(raw), want);
                for (const sCardCapture& c : captures)
                    EXPECT_TRUE(RawSamplesOf(raw + "/" + c.fName + ".vxf") == expected[c.fName + ".vxf"]) << c.fName;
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
TEST(CardImportTool, DocumentsItsUsageAndRefusesWrongArguments)
{
    const sCommandResult help = RunCommand("'" ZR_IMPORT_TOOL "' --help");
    EXPECT_EQ(help.fStatus, 0);
    EXPECT_NE(help.fOutput.find("ZevrinImport [--help] [--version] [--manifest FILE] CARD [DESTINATION]"), std::string::npos)
        << help.fOutput;
    for (const char* arguments : {"", "--bogus /tmp", "/nonexistent-card", "a b c"}) {
        const sCommandResult run = RunCommand("'" ZR_IMPORT_TOOL "' " + std::string(arguments));
        EXPECT_EQ(WEXITSTATUS(run.fStatus), 2) << arguments << run.fOutput;
    }
}

// A capture imported again is reported as already imported and not converted again, so that a
// rerun completes a card; another capture of the same name gets the next free name, and the
// earlier file stays.
TEST(CardImportTool, ARerunSkipsWhatIsImportedAndAnotherCaptureTakesTheNextName)
{
    CInstalledDebugManager<> debug;
    char pattern[] = "/tmp/zr-again-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 400;
    p.fHeight = 300;
    p.fCalibration = "rows";
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(p, capture), 0);
    fs::create_directories(scratch + "/card/DCIM/100QUELL");
    const std::string kvw = scratch + "/card/DCIM/100QUELL/K0000001.KVW";
    ASSERT_EQ(WriteFileAtomically(kvw, capture.fBytes, 1778000000), 0);
    const std::string run = "env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch + "/data' XDG_CONFIG_HOME='" +
                            scratch + "/config' TZ=UTC '" ZR_IMPORT_TOOL "' '" + scratch + "/card' '" + scratch +
                            "/imported'";
    const std::string raw = scratch + "/imported/2026-05.localized/Raw.localized";
    for (int32_t i = 0; i < 2; ++i) {
        const sCommandResult result = RunCommand(run);
        EXPECT_EQ(result.fStatus, 0) << result.fOutput;
        EXPECT_EQ(result.fOutput.find("already imported as 2026-05.localized/Raw.localized/K0000001.vxf") !=
                      std::string::npos,
                  i == 1)
            << result.fOutput;
    }
    EXPECT_EQ(NamesIn(raw), (std::set<std::string>{".localized", "K0000001.vxf"}));
    const std::vector<uint16_t> first = RawSamplesOf(raw + "/K0000001.vxf");
    EXPECT_FALSE(first.empty());

    // Another capture under the same name.
    p.fSeed = 2;
    p.fCaptureId = 424242;
    ASSERT_EQ(MakeCapture(p, capture), 0);
    ASSERT_EQ(WriteFileAtomically(kvw, capture.fBytes, 1778000000), 0);
    const sCommandResult other = RunCommand(run);
    EXPECT_EQ(other.fStatus, 0) << other.fOutput;
    EXPECT_EQ(NamesIn(raw), (std::set<std::string>{".localized", "K0000001.vxf", "K0000001_1.vxf"}));
    EXPECT_TRUE(RawSamplesOf(raw + "/K0000001.vxf") == first);
    EXPECT_FALSE(RawSamplesOf(raw + "/K0000001_1.vxf").empty());
    EXPECT_FALSE(RawSamplesOf(raw + "/K0000001_1.vxf") == first);
    fs::remove_all(scratch);
}

namespace {
// A card of a few small captures under "<scratch>/card", and the child's user folders.
std::vector<sCaptureResult> WriteSmallCard(const std::string& scratch, const std::vector<std::string>& names)
{
    std::vector<sCaptureResult> written;
    fs::create_directories(scratch + "/card/DCIM/100QUELL");
    for (size_t i = 0; i < names.size(); ++i) {
        sCaptureParameters p;
        p.fSensorType = 6;
        p.fWidth = 400;
        p.fHeight = 300;
        p.fSeed = uint32_t(7 + i);
        p.fCalibration = "rows";
        sCaptureResult capture;
        if (MakeCapture(p, capture) != 0 ||
            WriteFileAtomically(scratch + "/card/DCIM/100QUELL/" + names[i] + ".KVW", capture.fBytes, 1778000000) != 0)
            return {};
        written.push_back(capture);
    }
    return written;
}

std::string ImportCommand(const std::string& scratch, const std::string& card, const std::string& destination)
{
    return "env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch + "/data' XDG_CONFIG_HOME='" + scratch +
           "/config' TZ=UTC '" ZR_IMPORT_TOOL "' '" + card + "' '" + destination + "'";
}

// The files a run's lines report as imported, relative to the destination.
std::vector<std::string> ReportedFiles(const std::string& output)
{
    std::vector<std::string> files;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("Raw.localized/");
        if (line.rfind("[", 0) != 0 || at == std::string::npos || line.find("already imported") != std::string::npos)
            continue;
        const size_t start = line.rfind(", ", at) + 2, end = line.find(", ", at);
        files.push_back(line.substr(start, end - start));
    }
    return files;
}
}   // namespace

// Two imports of one card into one folder at once, several rounds: each capture ends as one whole
// file under its name, whichever run finished it first (the other finds its capture there and
// removes its own copy), every file a run reports is there and holds its capture, and no
// temporary file or second copy is left.
TEST(CardImportTool, TwoImportsAtOnceIntoOneFolderLoseNothing)
{
    CInstalledDebugManager<> debug;
    char pattern[] = "/tmp/zr-twice-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    const std::vector<std::string> names = {"K0000001", "K0000002", "K0000003", "K0000004"};
    const std::vector<sCaptureResult> captures = WriteSmallCard(scratch, names);
    ASSERT_EQ(captures.size(), names.size());
    std::map<std::string, std::vector<uint16_t>> expected;
    for (const std::string& name : names) {
        const auto converted = ConvertedInMemory(ReadAll(scratch + "/card/DCIM/100QUELL/" + name + ".KVW"));
        ASSERT_NE(converted, nullptr);
        const CRawTiffBuffer* mosaic = converted->FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(mosaic, nullptr);
        expected[name] = std::vector<uint16_t>(mosaic->GetData(), mosaic->GetData() + mosaic->GetLength() / 2);
    }
    const std::string destination = scratch + "/imported";
    const std::string raw = destination + "/2026-05.localized/Raw.localized";
    std::set<std::string> reported;
    for (int32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        auto first = std::async(std::launch::async, [&] { return RunCommand(ImportCommand(scratch, scratch + "/card", destination)); });
        auto second = std::async(std::launch::async, [&] { return RunCommand(ImportCommand(scratch, scratch + "/card", destination)); });
        for (const sCommandResult& run : {first.get(), second.get()}) {
            EXPECT_EQ(run.fStatus, 0) << run.fOutput;
            for (const std::string& file : ReportedFiles(run.fOutput))
                reported.insert(file);
        }
        EXPECT_EQ(reported.size(), names.size());
        std::set<std::string> onDisk = NamesIn(raw);
        onDisk.erase(".localized");
        EXPECT_EQ(onDisk.size(), names.size());
        for (const std::string& file : reported) {
            const std::string name = fs::path(file).filename().string();
            const std::string capture = name.substr(0, 8);
            EXPECT_TRUE(expected.count(capture)) << name;
            EXPECT_EQ(name, capture + ".vxf");
            EXPECT_TRUE(onDisk.count(name)) << name << " is reported but missing";
            EXPECT_TRUE(RawSamplesOf(destination + "/" + file) == expected[capture]) << name;
        }
    }
    fs::remove_all(scratch);
}

// Imports onto disks that fill at several points: a capture that does not fit fails with the
// cause in words and the path it could not write, a capture reported as imported is there
// whole, and no temporary file is left.
TEST(CardImportTool, AFullDiskFailsWithItsCauseAndLeavesNoTemporary)
{
    CInstalledDebugManager<> debug;
    char pattern[] = "/tmp/zr-full-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    const std::vector<std::string> names = {"K0000001", "K0000002"};
    ASSERT_EQ(WriteSmallCard(scratch, names).size(), names.size());
    std::map<std::string, std::vector<uint16_t>> expected;
    for (const std::string& name : names) {
        const auto converted = ConvertedInMemory(ReadAll(scratch + "/card/DCIM/100QUELL/" + name + ".KVW"));
        ASSERT_NE(converted, nullptr);
        const CRawTiffBuffer* mosaic = converted->FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(mosaic, nullptr);
        expected[name] = std::vector<uint16_t>(mosaic->GetData(), mosaic->GetData() + mosaic->GetLength() / 2);
    }
    int32_t full = 0;
    std::string printed;
    for (const uint32_t kibibytes : {96u, 1800u, 3000u}) {
        SCOPED_TRACE(testing::Message() << kibibytes << " KiB");
        const std::string disk = scratch + "/disk-" + std::to_string(kibibytes);
        const std::string copy = scratch + "/copy-" + std::to_string(kibibytes);
        fs::create_directories(disk);
        fs::create_directories(copy);
        const sSmallDiskRun run = RunOnSmallDisk(disk, kibibytes, ImportCommand(scratch, scratch + "/card", disk), copy);
        if (run.fSkipped)
            GTEST_SKIP() << run.fWhy;
        printed += run.fRun.fOutput;
        std::istringstream lines(run.fRun.fOutput);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("[", 0) != 0)
                continue;
            if (line.find("Failed") == std::string::npos) {
                const size_t at = line.find("Raw.localized/");
                ASSERT_NE(at, std::string::npos) << line;
                const size_t start = line.rfind(", ", at) + 2, end = line.find(", ", at);
                const std::string file = line.substr(start, end - start);
                ASSERT_TRUE(expected.count(fs::path(file).stem().string())) << line;
                EXPECT_TRUE(RawSamplesOf(copy + "/" + file) == expected[fs::path(file).stem().string()]) << line;
            } else {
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

namespace {
// Every entry under the folder with its size and modification time.
std::map<std::string, std::pair<uintmax_t, int64_t>> Listing(const std::string& folder)
{
    std::map<std::string, std::pair<uintmax_t, int64_t>> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        lstat(it->path().c_str(), &info);
        entries[it->path().string()] = {uintmax_t(info.st_size), int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    }
    return entries;
}
}   // namespace

// A destination inside the card (the card itself, a folder below it, or reached through a
// link) is refused with a clear message, and the card is left exactly as it was.
// The import setting comes from the whole-settings presets, as the application's does: the user's
// preset named by the "ImportAdjustment" preference is what each VXF carries.
TEST(CardImportTool, CapturesTakeThePresetsImportSetting)
{
    CInstalledDebugManager<> debug;
    char pattern[] = "/tmp/zr-preset-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    ASSERT_EQ(WriteSmallCard(scratch, {"K0000001"}).size(), 1u);
    // A user preset "Warm": the factory default with the brightness raised and not the default.
    std::ifstream factory(std::string(ZR_RESOURCES_DIR) + "/Settings/Standard/Default.xml");
    std::string preset((std::istreambuf_iterator<char>(factory)), {});
    const std::string brightness = "<key>Brightness</key>\n\t\t\t<integer>0</integer>";
    const std::string isDefault = "<key>Default</key>\n\t<integer>1</integer>";
    ASSERT_NE(preset.find(brightness), std::string::npos);
    ASSERT_NE(preset.find(isDefault), std::string::npos);
    preset.replace(preset.find(brightness), brightness.size(), "<key>Brightness</key>\n\t\t\t<integer>25</integer>");
    preset.replace(preset.find(isDefault), isDefault.size(), "<key>Default</key>\n\t<integer>0</integer>");
    const std::string users = scratch + "/data/" ZR_APPLICATION_NAME "/Settings/User defined";
    fs::create_directories(users);
    std::ofstream(users + "/Warm.xml") << preset;
    fs::create_directories(scratch + "/config");
    std::ofstream(scratch + "/config/" ZR_APPLICATION_NAME ".plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>ImportAdjustment</key>\n\t<string>Warm</string>\n</dict>\n</plist>\n";

    const sCommandResult result = RunCommand(ImportCommand(scratch, scratch + "/card", scratch + "/imported"));
    ASSERT_EQ(result.fStatus, 0) << result.fOutput;
    CRawImageFile document(CFileSpec((scratch + "/imported/2026-05.localized/Raw.localized/K0000001.vxf").c_str()),
                           false, 0);
    ASSERT_FALSE(document.IsOpenFailed());
    ASSERT_EQ(document.GetSettingCount(), 1);
    const CImageSetting* setting = document.GetSetting(0);
    EXPECT_EQ(setting->GetName(), "Imported");
    EXPECT_EQ(setting->GetImageCorrection()->GetBrightness(), 25);
    fs::remove_all(scratch);
}

TEST(CardImportTool, ADestinationInsideTheCardIsRefused)
{
    char pattern[] = "/tmp/zr-inside-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    ASSERT_EQ(WriteSmallCard(scratch, {"K0000001"}).size(), 1u);
    fs::create_directory_symlink(scratch + "/card/DCIM", scratch + "/link");
    const auto before = Listing(scratch + "/card");
    for (const std::string inside : {"/card", "/card/DCIM/import", "/card/./DCIM/../import", "/link/import"}) {
        const sCommandResult run = RunCommand(ImportCommand(scratch, scratch + "/card", scratch + inside));
        EXPECT_EQ(WEXITSTATUS(run.fStatus), 2) << inside << run.fOutput;
        EXPECT_NE(run.fOutput.find("lies inside the card"), std::string::npos) << run.fOutput;
        EXPECT_TRUE(Listing(scratch + "/card") == before) << inside;
    }
    fs::remove_all(scratch);
}

// Entries named as captures that are no file (a folder, a FIFO, a link to a device, a link to
// nothing) are never opened: each is listed as not imported with its reason, in its line and
// the summary, and the captures beside them import.
TEST(CardImportTool, EntriesThatAreNoFileAreListedAsNotImported)
{
    char pattern[] = "/tmp/zr-nofile-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    ASSERT_EQ(WriteSmallCard(scratch, {"K0000001"}).size(), 1u);
    const std::string folder = scratch + "/card/DCIM/100QUELL/";
    fs::create_directory(folder + "A.KVW");
    ASSERT_EQ(mkfifo((folder + "B.KVW").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", folder + "C.KVW");
    fs::create_symlink(folder + "missing", folder + "D.KVW");
    const sCommandResult run = RunCommand(ImportCommand(scratch, scratch + "/card", scratch + "/imported"));
    EXPECT_EQ(WEXITSTATUS(run.fStatus), 1) << run.fOutput;
    const struct {
        const char* fName;
        const char* fWhy;
    } entries[] = {{"A.KVW", "it is a folder"}, {"B.KVW", "it is a FIFO"}, {"C.KVW", "it is a device"},
                   {"D.KVW", "it is a link to nothing"}};
    for (const auto& e : entries) {
        EXPECT_NE(run.fOutput.find(std::string("100QUELL/") + e.fName + ": not imported, " + e.fWhy + "\n"),
                  std::string::npos)
            << run.fOutput;
        EXPECT_NE(run.fOutput.find(std::string(e.fName) + " (" + e.fWhy + ")"), std::string::npos) << run.fOutput;
    }
    EXPECT_NE(run.fOutput.find("Not imported: 4: "), std::string::npos) << run.fOutput;
    EXPECT_NE(run.fOutput.find("Imported: 1, "), std::string::npos) << run.fOutput;
    EXPECT_TRUE(fs::exists(scratch + "/imported/2026-05.localized/Raw.localized/K0000001.vxf"));
    fs::remove_all(scratch);
}

namespace {
// The file position of the entry of `tag` in the directory at `ifd` of a TIFF, 0 when none.
size_t EntryAt(const std::vector<uint8_t>& bytes, uint32_t ifd, uint16_t tag)
{
    const bool big = !bytes.empty() && bytes[0] == 'M';
    const auto value = [&](size_t at, int size) {
        uint32_t v = 0;
        for (int i = 0; i < size && at + size_t(i) < bytes.size(); ++i)
            v |= uint32_t(bytes[at + size_t(i)]) << (big ? 8 * (size - 1 - i) : 8 * i);
        return v;
    };
    for (uint32_t i = 0, n = value(ifd, 2); ifd != 0 && i < n; ++i)
        if (value(ifd + 2 + 12 * size_t(i), 2) == tag)
            return ifd + 2 + 12 * size_t(i);
    return 0;
}

void Put(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int size)
{
    const bool big = bytes[0] == 'M';
    for (int i = 0; i < size; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (big ? 8 * (size - 1 - i) : 8 * i));
}
}   // namespace

// Captures the conversion cannot take give their own code and reason, not a lack of memory: a
// raw image one sample wide or high; a sixteen-shot capture, whole or cut inside its shots,
// whose shots would otherwise be dropped. A crop whose values lie in the file's header is repaired to
// the whole image, and a capture with a third SubIFD (a black frame) imports.
TEST(CardImportTool, UnusableCapturesFailWithTheirOwnReason)
{
    char pattern[] = "/tmp/zr-unusable-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    fs::create_directories(scratch + "/card/DCIM/100QUELL");
    const struct {
        const char* fName;
        int32_t fChange;        // 0 none, 1 raw width 1, 2 raw height 1, 3 crop into the header,
                                // 4 sixteen shots, 5 sixteen shots cut in half
        bool fThree;
        const char* fReason;    // empty: imported
    } cases[] = {
        {"U0000001", 0, true, ""},
        {"U0000002", 1, false, "expected 1x300"},
        {"U0000003", 2, false, "expected 416x1"},
        {"U0000004", 3, false, ""},
        {"U0000005", 4, false, "(-1)"},
        {"U0000006", 5, false, "(-1)"},
    };
    for (const auto& c : cases) {
        sCaptureParameters p;
        p.fSensorType = 6;
        p.fWidth = 400;
        p.fHeight = 300;
        p.fCalibration = "plain";
        p.fThreeSubIfds = c.fThree;
        if (c.fChange >= 4) {
            p.fEncoding = 11;
            p.fWidth = 200;
            p.fHeight = 150;
        }
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(p, capture), 0);
        if (c.fChange == 5)
            capture.fBytes.resize(capture.fRawOffset + capture.fRawByteCount / 2);
        std::vector<uint8_t>& bytes = capture.fBytes;
        const bool big = bytes[0] == 'M';
        const auto get32 = [&](size_t at) {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i)
                v |= uint32_t(bytes[at + size_t(i)]) << (big ? 8 * (3 - i) : 8 * i);
            return v;
        };
        const size_t subIfds = EntryAt(bytes, get32(4), 330);
        ASSERT_NE(subIfds, 0u);
        const uint32_t raw = get32(subIfds + 8);
        if (c.fChange == 1 || c.fChange == 2) {
            const size_t entry = EntryAt(bytes, raw, c.fChange == 1 ? 256 : 257);
            ASSERT_NE(entry, 0u);
            Put(bytes, entry + 8, 1, 4);
        } else if (c.fChange == 3) {
            const size_t entry = EntryAt(bytes, raw, 50720);
            ASSERT_NE(entry, 0u);
            Put(bytes, entry + 2, 4, 2);        // LONG
            Put(bytes, entry + 4, 2, 4);        // two values: 8 bytes, at
            Put(bytes, entry + 8, 8, 4);        // the header's first directory
        }
        ASSERT_EQ(WriteFileAtomically(scratch + "/card/DCIM/100QUELL/" + c.fName + ".KVW", bytes, 1778000000), 0);
    }
    const sCommandResult run = RunCommand(ImportCommand(scratch, scratch + "/card", scratch + "/imported"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        const size_t start = run.fOutput.find(std::string(c.fName) + ".KVW: ");
        ASSERT_NE(start, std::string::npos) << run.fOutput;
        const std::string line = run.fOutput.substr(start, run.fOutput.find('\n', start) - start);
        EXPECT_EQ(line.find("(-3)"), std::string::npos) << line;
        if (*c.fReason == 0) {
            EXPECT_NE(line.find("Raw.localized/" + std::string(c.fName) + ".vxf"), std::string::npos) << line;
        } else {
            EXPECT_NE(line.find("Failed (-1)"), std::string::npos) << line;
            EXPECT_NE(line.find(c.fReason), std::string::npos) << line;
        }
    }
    fs::remove_all(scratch);
}
