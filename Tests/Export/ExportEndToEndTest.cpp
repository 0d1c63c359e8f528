// Export jobs of the four export presets run through the export server with the real writers
// and the real development: a generated capture imported as a VXF, and the same capture straight
// from its KVW (converted by the job into a temporary VXF), give equal exports.
#include "ConvertingCamera.h"
#include "DNGTestSupport.h"
#include "GeneratedCapture.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "PSDTestSupport.h"
#include "PrivateTemporaryFolder.h"
#include "TwoProcessorScope.h"
#include "UCameraImage.h"
#include "UCaptureFlowMacNG.h"
#include "UColorSyncManagerNG.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UOutputPreset.h"
#include "URawImageFile.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServerSaveFromKv.h"
#include "UCameraProxyDirect.h"
#include "URawImageFileController.h"
#include "UThumbnailHandlerMacNG.h"
#include "WholeFileBytes.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <tiffio.h>

namespace fs = std::filesystem;

namespace {

// The pixels of a JPEG as djpeg decodes them, with their size; empty when it cannot.
struct sDecoded {
    int32_t fWidth = 0, fHeight = 0;
    std::string fPixels;
};

sDecoded DecodeJpeg(const std::string& path)
{
    sDecoded image;
    const std::string pnm = path + ".ppm";
    if (!RunCommand("djpeg -pnm -outfile '" + pnm + "' '" + path + "'").fOutput.empty())
        return image;
    const std::vector<uint8_t> bytes = WholeFileBytes(pnm);
    fs::remove(pnm);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string magic;
    int maximum = 0;
    in >> magic >> image.fWidth >> image.fHeight >> maximum;
    in.get();
    const std::streamoff pixels = in.tellg();
    if (in && pixels >= 0 && size_t(pixels) <= bytes.size())
        image.fPixels.assign(bytes.begin() + pixels, bytes.end());
    return image;
}

class ExportEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        UseResourceFolder();
        char pattern[] = "/tmp/zr-export-e2e-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
        fManager.BuildProfileLists();
        fFlow = std::make_unique<CCaptureFlowMacNG>(fTasks.get(), &fFlowHub, &fBrowser);
        fBrowser.SetCaptureFlow(fFlow.get());
        fBrowser.SetCameraProxy(&fProxy);
        auto* hub = new CImageDataMacNG;
        hub->SetColorManager(&fManager, false);
        ASSERT_NE(fTasks->AddTask(
                      new CTaskServerSaveFromKv(hub, fFlow.get(), &fDeveloper, fTasks->NewMutex(), nullptr, nullptr)),
                  0);

        std::string why;
        const std::vector<uint8_t> capture = GeneratedCapture(true, why);
        ASSERT_FALSE(capture.empty()) << why;
        fKvw = fFolder + "/CAPTURE.KVW";
        std::ofstream(fKvw, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.data()), std::streamsize(capture.size()));
        fVxf = fFolder + "/capture.vxf";
        CRawImageFile source(CFileSpec(fKvw.c_str(), CFileSpec::kAccessReadOnly), false, 0);
        ASSERT_EQ(fBrowser.ImportFile(&source, nullptr, CFileSpec(fVxf.c_str()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr, true),
                  0);
        // The browser model holds the imported file's document, as the browser that exports it.
        fBrowser.AddFile(new CRawImageFile(CFileSpec(fVxf.c_str()), false, 0));
    }
    void TearDown() override
    {
        fTasks.reset();
        fs::remove_all(fFolder);
    }
    // A job of the preset as the browser's export makes it: the VXF's current setting sized and
    // profiled by the preset, the fast-preview flag, the JPEG quality, an output stream for
    // developed exports.
    CTaskContextSaveFromKv* Job(const COutputPreset& preset, const std::string& source, const std::string& name,
                                const std::function<void(CImageCorrection&)>& adjust = {})
    {
        CRawImageFile document(CFileSpec(fVxf.c_str()), false, 0);
        const auto* current = dynamic_cast<const CHistoryEntry*>(document.CurrentSetting());
        auto setting = current ? std::make_unique<CHistoryEntry>(*current) : std::make_unique<CHistoryEntry>();
        if (adjust)
            adjust(*setting->GetImageCorrection());
        const bool dng = preset.fOutputFormat == 4, fastPreview = preset.fSizeRestriction == 5;
        if (!dng) {
            int32_t width = 0, height = 0;
            document.GetImageSize(width, height);
            setting->GetImageDescription()->ApplyOutputSize(preset, width, height);
            setting->GetImageCorrection()->SetOutputProfile(preset.fOutputProfile, 0);
            setting->SetOutputPreset(&preset);
        }
        const std::string destination = fFolder + "/" + name;
        std::unique_ptr<CStream> stream;
        if (!dng && !fastPreview) {
            CFileSpec spec(destination.c_str());
            stream.reset(gStreamFactory->OpenStream(spec));
        }
        auto* context =
            new CTaskContextSaveFromKv(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), std::move(stream),
                                       std::move(setting), false, fastPreview, false, nullptr, 5, 0);
        context->fJpegQuality = int16_t(preset.fQualityFactor);
        return context;
    }
    CTask* Run(CTaskContextSaveFromKv* context)
    {
        const int32_t id = fTasks->AddJob(context, "Export", false);
        EXPECT_NE(id, 0);
        while (fTasks->CountActiveJobs(kServerKindSaveFromKv) > 0)
            fTasks->WaitForKind(kServerKindSaveFromKv);
        return fTasks->FindTask(id);
    }
    std::set<std::string> Files() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(fFolder))
            names.insert(entry.path().filename().string());
        return names;
    }

    CPrivateTemporaryFolder fTemporaryFolder;
    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CColorSyncManagerNG fManager{std::vector<std::string>{CColorSyncManagerNG::BuiltInProfileFolder()}};
    CImageCorrection fFlowCorrection;
    CImageDescription fFlowDescription;
    CImageDataMacNG fFlowHub{&fManager, &fFlowCorrection, &fFlowDescription};
    std::unique_ptr<CTaskManagerMac> fTasks = std::make_unique<CTaskManagerMac>();
    CCameraProxyDirect fProxy{new CConvertingCamera, nullptr, nullptr, 0};
    CCameraImage fDeveloper;
    CThumbnailHandlerMacNG fBrowser;
    std::unique_ptr<CCaptureFlowMacNG> fFlow;
    std::string fFolder, fKvw, fVxf;
};

}   // namespace

// Each preset's job writes one file under its final name for either source, and the KVW's
// exports equal the VXF's: the same raw samples in the DNG, the same JPEG pixels.
TEST_F(ExportEndToEnd, EveryPresetExportsAVxfAndItsKvwAlike)
{
    ASSERT_TRUE(HasProgram("djpeg"));
    const std::vector<COutputPreset> presets = MakeExportPresets();
    ASSERT_EQ(presets.size(), 4u);
    std::set<std::string> expected = {"CAPTURE.KVW", "capture.vxf"};
    int32_t width = 0, height = 0;
    CRawImageFile(CFileSpec(fVxf.c_str()), false, 0).GetImageSize(width, height);
    for (size_t i = 0; i < presets.size(); ++i) {
        const COutputPreset& preset = presets[i];
        SCOPED_TRACE(preset.fName);
        const std::string extension = preset.fOutputFormat == 4 ? ".dng" : ".jpg";
        std::string written[2];
        for (const bool fromKvw : {false, true}) {
            const std::string name = std::string(fromKvw ? "kvw-" : "vxf-") + std::to_string(i) + extension;
            CTask* job = Run(Job(preset, fromKvw ? fKvw : fVxf, name));
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->GetState(), kTaskDone) << job->GetResult() << " " << job->GetStatusText();
            expected.insert(name);
            EXPECT_EQ(Files(), expected);
            written[fromKvw] = fFolder + "/" + name;
        }
        if (preset.fOutputFormat == 4) {
            const sLibRawImage vxf = DecodeWithLibRaw(written[0]), kvw = DecodeWithLibRaw(written[1]);
            ASSERT_TRUE(vxf.fError.empty() && kvw.fError.empty()) << vxf.fError << kvw.fError;
            EXPECT_FALSE(vxf.fSamples.empty());
            EXPECT_EQ(vxf.fWidth, kvw.fWidth);
            EXPECT_TRUE(vxf.fSamples == kvw.fSamples);
            continue;
        }
        const sDecoded vxf = DecodeJpeg(written[0]), kvw = DecodeJpeg(written[1]);
        ASSERT_FALSE(vxf.fPixels.empty());
        EXPECT_EQ(vxf.fWidth, kvw.fWidth);
        EXPECT_EQ(vxf.fHeight, kvw.fHeight);
        EXPECT_TRUE(vxf.fPixels == kvw.fPixels);
        EXPECT_NE(std::count(vxf.fPixels.begin(), vxf.fPixels.end(), vxf.fPixels[0]), ptrdiff_t(vxf.fPixels.size()));
        // Full size shows the whole upright frame, half size half of it, the fast preview the
        // stored preview's size.
        if (preset.fSizeRestriction == 5) {
            int32_t previewWidth = 0, previewHeight = 0;
            EXPECT_TRUE(CRawImageFile(CFileSpec(fVxf.c_str()), false, 0).GetPreviewDimensions(previewWidth, previewHeight));
            EXPECT_EQ(vxf.fWidth, previewWidth);
            EXPECT_EQ(vxf.fHeight, previewHeight);
            continue;
        }
        const double scale = preset.fSizeRestriction == 4 ? 0.5 : 1.0;
        EXPECT_NEAR(vxf.fWidth, width * scale, 0.5);
        EXPECT_NEAR(vxf.fHeight, height * scale, 0.5);
    }
    const CFileSpec temporary = gStreamFactory->GetTemporaryFolder();
    for (const auto& entry : fs::directory_iterator(temporary.GetPath()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("Zevrin_tempImport_")) << entry.path();
}

// A fast preview of a file the model holds, written on the export server's thread while the
// main thread removes that document: the job reads a document of its own and finishes cleanly.
TEST_F(ExportEndToEnd, AFastPreviewOutlivesTheRemovalOfItsDocument)
{
    const std::vector<COutputPreset> presets = MakeExportPresets();
    const auto preview = std::find_if(presets.begin(), presets.end(),
                                      [](const COutputPreset& preset) { return preset.fSizeRestriction == 5; });
    ASSERT_NE(preview, presets.end());
    const CFileSpec source(fVxf.c_str());
    ASSERT_NE(fBrowser.FindFile(source, true), nullptr);
    // On the main thread the flow takes the model's document.
    EXPECT_EQ(fFlow->ExportFastPreview(source, CFileSpec((fFolder + "/main.tif").c_str()), false, 0), 0);
    EXPECT_NE(fBrowser.FindFile(source, true), nullptr);
    for (int32_t round = 0; round < 3; ++round) {
        const std::string name = "preview-" + std::to_string(round) + ".jpg";
        if (!fBrowser.FindFile(source, true))
            fBrowser.AddFile(new CRawImageFile(source, false, 0));
        const int32_t id = fTasks->AddJob(Job(*preview, fVxf, name), "Export", false);
        ASSERT_NE(id, 0);
        fBrowser.RemoveFile(source);
        EXPECT_EQ(fBrowser.FindFile(source, true), nullptr);
        while (fTasks->CountActiveJobs(kServerKindSaveFromKv) > 0)
            fTasks->WaitForKind(kServerKindSaveFromKv);
        CTask* job = fTasks->FindTask(id);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->GetState(), kTaskDone) << job->GetResult() << " " << job->GetStatusText();
        EXPECT_TRUE(fs::exists(fFolder + "/" + name));
    }
}

// The model's approval reaches the VXF's maker note under the documents' mutex: a reader
// thread that holds the mutex delays the write and the file stays whole.
TEST_F(ExportEndToEnd, ApprovalIsWrittenUnderTheDocumentsMutex)
{
    CRawImageFile* document = fBrowser.FindFile(CFileSpec(fVxf.c_str()), true);
    ASSERT_NE(document, nullptr);
    std::atomic<bool> held{false}, released{false};
    std::thread reader([&] {
        ASSERT_TRUE(fTasks->LockMutex(CThumbnailHandler::kDocumentMutex, true));
        held = true;
        CRawImageFile copy(CFileSpec(fVxf.c_str()), false, 0);   // reads the file meanwhile
        EXPECT_TRUE(copy.ContainsRawData());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        released = true;
        fTasks->UnlockMutex(CThumbnailHandler::kDocumentMutex);
    });
    while (!held)
        std::this_thread::yield();
    fBrowser.SetApproval(document, 2);
    EXPECT_TRUE(released);
    reader.join();
    CRawImageFile reopened(CFileSpec(fVxf.c_str()), false, 0);
    EXPECT_EQ(reopened.GetApproval(), 2);
    // Read independently: IFD0, its EXIF directory, the maker note's directory and its tag 20,
    // which holds the level + 1.
    static const char* const kReadApproval = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
e = '>' if d[:2] == b'MM' else '<'
def entries(o):
    n = struct.unpack(e + 'H', d[o:o + 2])[0]
    return [(struct.unpack(e + 'HHI', d[o + 2 + 12 * i:o + 10 + 12 * i]), d[o + 10 + 12 * i:o + 14 + 12 * i]) for i in range(n)]
def value(entry):
    (tag, kind, count), raw = entry
    size = {1: 1, 7: 1, 3: 2}.get(kind, 4) * count
    if size > 4 or kind == 4:
        return struct.unpack(e + 'I', raw)[0]
    return raw[0] if kind in (1, 7) else struct.unpack(e + 'H', raw[:2])[0]
first = struct.unpack(e + 'I', d[4:8])[0]
exif = [value(x) for x in entries(first) if x[0][0] == 34665][0]
note = [value(x) for x in entries(exif) if x[0][0] == 37500][0]
print(*[value(x) for x in entries(note) if x[0][0] == 20])
)";
    std::ofstream(fFolder + "/approval.py") << kReadApproval;
    const sCommandResult read = RunCommand(std::string(kSystemPython) + " '" + fFolder + "/approval.py' '" + fVxf + "'");
    ASSERT_EQ(read.fStatus, 0) << read.fOutput;
    EXPECT_EQ(read.fOutput, "3\n");
    fs::remove(fFolder + "/approval.py");
}

// A change another document object made to the file shows in the model's document once the
// model hears of it (event 1); event 3 removes the document.
TEST_F(ExportEndToEnd, AChangedDocumentIsReloadedAndARemovedOneGoes)
{
    const CFileSpec spec(fVxf.c_str());
    CRawImageFile* held = fBrowser.FindFile(spec, true);
    ASSERT_NE(held, nullptr);
    const int32_t before = held->GetSettingCount();
    ASSERT_GT(before, 0);
    {
        CRawImageFile other(spec, false, 0);
        const auto* current = dynamic_cast<const CHistoryEntry*>(other.CurrentSetting());
        ASSERT_NE(current, nullptr);
        other.AddSetting(new CHistoryEntry(*current), -1);
        ASSERT_EQ(other.Write(), 0);
    }
    EXPECT_EQ(held->GetSettingCount(), before);
    fBrowser.DocumentChanged(CRawImageFileController::kEventAdjustmentsChanged, spec);
    EXPECT_EQ(fBrowser.FindFile(spec, true), held);
    EXPECT_EQ(held->GetSettingCount(), before + 1);
    fBrowser.DocumentChanged(CRawImageFileController::kEventRemovedFromBrowser, spec);
    EXPECT_EQ(fBrowser.FindFile(spec, true), nullptr);
    EXPECT_TRUE(fs::exists(fVxf));   // the model forgets the document; the file stays
}

// The full-size JPEG of an imported capture with shadow fill or clarity: the server builds a map
// from the capture's preview and the exported pixels change; with exposure off, or both amounts
// 0, no map is built and the pixels are the plain export's.
TEST_F(ExportEndToEnd, ShadowFillAndClarityChangeTheFullSizeJpeg)
{
    ASSERT_TRUE(HasProgram("djpeg"));
    const std::vector<COutputPreset> presets = MakeExportPresets();
    ASSERT_EQ(presets.size(), 4u);
    const COutputPreset& full = presets[1];
    ASSERT_NE(full.fOutputFormat, 4);
    const auto exported = [&](const std::string& name, bool applyEV, int32_t shadowFill, int32_t clarity) {
        CTask* job = Run(Job(full, fVxf, name, [&](CImageCorrection& correction) {
            correction.SetApplyEV(applyEV);
            correction.SetShadowFill(shadowFill);
            correction.SetClarity(clarity);
        }));
        EXPECT_NE(job, nullptr);
        if (job)
            EXPECT_EQ(job->GetState(), kTaskDone) << job->GetResult() << " " << job->GetStatusText();
        return DecodeJpeg(fFolder + "/" + name);
    };
    // Without a map (no amount, or exposure not applied) the export is the plain development:
    // shadow fill and clarity set with exposure off change no pixel and build no map.
    const uint32_t built = ExportClarifyMapsBuilt();
    const sDecoded plain = exported("plain.jpg", true, 0, 0);
    ASSERT_FALSE(plain.fPixels.empty());
    EXPECT_TRUE(exported("off.jpg", false, 40, 40).fPixels == plain.fPixels);
    EXPECT_EQ(ExportClarifyMapsBuilt(), built);
    const sDecoded clear = exported("clarity.jpg", true, 0, 40), filled = exported("fill.jpg", true, 40, 0);
    EXPECT_EQ(ExportClarifyMapsBuilt(), built + 2);
    ASSERT_EQ(clear.fPixels.size(), plain.fPixels.size());
    EXPECT_FALSE(clear.fPixels == plain.fPixels);
    EXPECT_FALSE(filled.fPixels == plain.fPixels);
    // Shadow fill lifts the picture's darker half.
    std::vector<uint8_t> sorted(plain.fPixels.begin(), plain.fPixels.end());
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const uint8_t median = sorted[sorted.size() / 2];
    double before = 0, after = 0;
    for (size_t i = 0; i < plain.fPixels.size(); ++i)
        if (uint8_t(plain.fPixels[i]) < median) {
            before += uint8_t(plain.fPixels[i]);
            after += uint8_t(filled.fPixels[i]);
        }
    EXPECT_GT(after, before);
}

// Every preset's export started under a two-processor mask: the development's strips, the line
// workers that convert and write its lines, the strip reader and fills of the raw read and the
// lossless band encoder each take at most the two processors, so no more than four threads of
// the job's own live at one time (on an eight-processor machine the line workers alone were
// seven).
TEST_F(ExportEndToEnd, AnExportStartsNoMoreThreadsThanTheProcessMayRunOn)
{
    for (const COutputPreset& preset : MakeExportPresets()) {
        SCOPED_TRACE("format " + std::to_string(preset.fOutputFormat) + ", size " +
                     std::to_string(preset.fSizeRestriction));
        // The full-size development always starts workers of its own, which the census must see
        // once at least, so that it is known not to be blind; the small test capture's other
        // roads may need none. On a loaded machine the census can be kept off the processors for
        // the whole of a short export, so an export it saw nothing of is run again, twice at most.
        const bool full = preset.fOutputFormat != 4 && preset.fSizeRestriction != 4 && preset.fSizeRestriction != 5;
        size_t seen = 0;
        for (int attempt = 0; attempt < (full ? 3 : 1) && seen == 0; ++attempt) {
            CTwoProcessorScope two;
            if (!two.IsActive())
                GTEST_SKIP() << "fewer than three processors: a two-processor mask changes nothing here";
            CTask* job = Run(Job(preset, fVxf, "two-" + std::to_string(preset.fSizeRestriction) +
                                                   (preset.fOutputFormat == 4 ? ".dng" : ".jpg")));
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->GetState(), kTaskDone) << job->GetResult() << " " << job->GetStatusText();
            EXPECT_LE(two.PeakNewThreads(), 4u);
            seen = two.PeakNewThreads();
        }
        if (full)
            EXPECT_GT(seen, 0u);
    }
}

namespace {

// A TIFF's channels read through libtiff, as psd-tools' reader prints them: "W H BITS" and one
// hex plane per channel, 16-bit samples big-endian.
std::string TiffPlanes(const std::string& path)
{
    TIFFSetWarningHandler(nullptr);   // our private tags are no concern of the reader's
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff)
        return "unreadable";
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint32_t bytes = bits / 8u;
    std::vector<std::vector<uint8_t>> planes(samples);
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(tiff)));
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff, row.data(), y, 0) < 0)
            break;
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t s = 0; s < samples; ++s) {
                const uint8_t* sample = row.data() + (size_t(x) * samples + s) * bytes;
                if (bytes == 2) {   // libtiff hands samples in the machine's order
                    const uint16_t v = *reinterpret_cast<const uint16_t*>(sample);
                    planes[s].push_back(uint8_t(v >> 8));
                    planes[s].push_back(uint8_t(v));
                } else {
                    planes[s].push_back(sample[0]);
                }
            }
    }
    TIFFClose(tiff);
    std::string text = std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(bits);
    for (const auto& plane : planes)
        text += " " + Hex(plane);
    return text;
}

// psd-tools' lines of a document: "size", then "layer" lines, then "composite".
std::vector<std::string> PsdToolsLines(const std::string& path)
{
    const sCommandResult read = RunPythonScript(kPsdToolsReader, "'" + path + "'");
    std::vector<std::string> lines;
    std::istringstream in(read.fOutput);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (read.fStatus != 0)
        lines.insert(lines.begin(), "error");
    return lines;
}

}   // namespace

// Documents of the real development, 8- and 16-bit RGB and 8-bit grey: one of a capture, whose
// composite holds the pixels of the TIFF export of the same setting, and one of three settings
// of that capture, one layer each with that setting's TIFF pixels, the first again as the
// composite. ImageMagick lists the composite and the layers; the resources hold the resolution,
// the capture's XMP packet and EXIF directory (read by exiftool) and, when the setting embeds
// it, the output profile (opened by lcms2). A document of the KVW, through its temporary
// corrected file, equals the VXF's; no temporary file stays.
TEST_F(ExportEndToEnd, DocumentsOfACaptureAndOfThreeSettings)
{
    if (!HasPsdTools() || !HasProgram("identify") || !HasProgram("exiftool"))
        FAIL() << "python3-psd-tools, imagemagick and exiftool are needed (scripts/install-packages.sh)";
    const std::vector<COutputPreset> presets = MakeExportPresets();
    ASSERT_EQ(presets.size(), 4u);
    const COutputPreset& full = presets[1];
    const CFileSpec temporary = gStreamFactory->GetTemporaryFolder();
    const auto temporaries = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(temporary.GetPath()))
            names.insert(entry.path().filename().string());
        return names;
    };
    const std::set<std::string> before = temporaries();
    // Three settings: as captured, a stop brighter, and warmer.
    const std::function<void(CImageCorrection&)> settings[] = {
        [](CImageCorrection&) {},
        [](CImageCorrection& c) { c.SetApplyEV(true), c.SetEV(c.GetEV() * 2.0); },
        [](CImageCorrection& c) { c.SetColorTemperature(7500); },
    };
    const auto job = [&](const std::string& source, const std::string& name, int32_t mode, int32_t setting) {
        CTaskContextSaveFromKv* context = Job(full, source, name, settings[setting]);
        context->fSettings[0]->GetImageCorrection()->SetMode(mode);
        return context;
    };
    for (const int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        const std::string tag = std::to_string(mode);
        std::string tiffs[3];
        for (int32_t k = 0; k < 3; ++k) {
            const std::string name = "t" + tag + "-" + std::to_string(k) + ".tif";
            CTask* done = Run(job(fVxf, name, mode, k));
            ASSERT_NE(done, nullptr);
            ASSERT_EQ(done->GetState(), kTaskDone) << done->GetResult();
            tiffs[k] = TiffPlanes(fFolder + "/" + name);
        }
        EXPECT_NE(tiffs[0], tiffs[1]);
        EXPECT_NE(tiffs[0], tiffs[2]);
        EXPECT_EQ(std::count(tiffs[0].begin(), tiffs[0].end(), ' '), mode == 2 ? 3 : 5);   // grey: one plane
        std::istringstream sizes(tiffs[0]);
        std::string width, height, bits;
        sizes >> width >> height >> bits;
        const auto planes = [](const std::string& tiff) { return tiff.substr(tiff.find(' ', tiff.find(' ', tiff.find(' ') + 1) + 1) + 1); };

        CTask* done = Run(job(fVxf, "one" + tag + ".psd", mode, 0));
        ASSERT_NE(done, nullptr);
        ASSERT_EQ(done->GetState(), kTaskDone) << done->GetResult();
        std::vector<std::string> lines = PsdToolsLines(fFolder + "/one" + tag + ".psd");
        ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines[0].substr(0, 300));
        EXPECT_EQ(lines[0], "size " + width + " " + height + " " + bits + " 0");
        EXPECT_TRUE(lines[1] == "composite " + planes(tiffs[0]));

        CTaskContextSaveFromKv* layered = job(fVxf, "three" + tag + ".psd", mode, 0);
        for (int32_t k = 1; k < 3; ++k) {
            CTaskContextSaveFromKv* other = job(fVxf, "unused.psd", mode, k);
            layered->AddSource(CFileSpec(fVxf.c_str()), std::move(other->fSettings[0]));
            delete other;
        }
        fs::remove(fFolder + "/unused.psd");
        done = Run(layered);
        ASSERT_NE(done, nullptr);
        ASSERT_EQ(done->GetState(), kTaskDone) << done->GetResult();
        const std::string three = fFolder + "/three" + tag + ".psd";
        lines = PsdToolsLines(three);
        ASSERT_EQ(lines.size(), 5u) << (lines.empty() ? "" : lines[0].substr(0, 300));
        EXPECT_EQ(lines[0], "size " + width + " " + height + " " + bits + " 3");
        for (int32_t k = 0; k < 3; ++k)
            EXPECT_TRUE(lines[size_t(k) + 1] == "layer capture.vxf " + planes(tiffs[k])) << k;
        EXPECT_TRUE(lines[4] == "composite " + planes(tiffs[0]));
        const sCommandResult listed = RunCommand("identify -format '%w %h %z\\n' '" + three + "'", eErrorOutput::kDrop);
        EXPECT_EQ(listed.fOutput, [&] {
            std::string four;
            for (int32_t i = 0; i < 4; ++i)
                four += width + " " + height + " " + bits + "\n";
            return four;
        }());
    }

    // The resources: the output resolution ("OutputPPI", else "Resolution"), the XMP packet, the
    // EXIF directory, and the profile only when the setting embeds it.
    for (const bool embed : {false, true}) {
        SCOPED_TRACE(embed);
        CTaskContextSaveFromKv* context = job(fVxf, "res.psd", 1, 0);
        context->fSettings[0]->GetImageCorrection()->SetEmbedProfile(embed);
        context->fSettings[0]->GetImageDescription()->SetOutputPPI(embed ? 240 : 0);
        context->fSettings[0]->GetImageDescription()->SetResolution(200);
        CTask* done = Run(context);
        ASSERT_NE(done, nullptr);
        ASSERT_EQ(done->GetState(), kTaskDone) << done->GetResult();
        const sPsdRead read = ReadPsd(fFolder + "/res.psd");
        std::map<std::string, std::string> resources;
        for (const auto& resource : read.All("resource"))
            resources[resource[1]] = resource[4];
        EXPECT_EQ(resources["1005"], embed ? "00f0000000010002" "00f0000000010002" : "00c8000000010002" "00c8000000010002");
        ASSERT_TRUE(resources.count("1060"));
        std::string xmp;
        for (size_t i = 0; i + 1 < resources["1060"].size(); i += 2)
            xmp += char(std::stoi(resources["1060"].substr(i, 2), nullptr, 16));
        EXPECT_NE(xmp.find("x:xmpmeta"), std::string::npos);
        ASSERT_TRUE(resources.count("1058"));
        const std::string exif = fFolder + "/exif.tif";
        {
            std::ofstream out(exif, std::ios::binary);
            for (size_t i = 0; i + 1 < resources["1058"].size(); i += 2)
                out.put(char(std::stoi(resources["1058"].substr(i, 2), nullptr, 16)));
        }
        const std::map<std::string, std::string> tags = ExiftoolTags(exif);
        EXPECT_EQ(tags.count("IFD0:Make") ? tags.at("IFD0:Make") : "", "Quellmarin");
        EXPECT_TRUE(tags.count("ExifIFD:ExifVersion")) << tags.size();
        fs::remove(exif);
        EXPECT_EQ(resources.count("1039"), embed ? 1u : 0u);
        if (embed) {
            const sCommandResult opened = RunPythonScript(
                "import sys, io\nfrom PIL import ImageCms\n"
                "p = ImageCms.ImageCmsProfile(io.BytesIO(bytes.fromhex(sys.argv[1])))\n"
                "print(ImageCms.getProfileDescription(p).strip())\n",
                "'" + resources["1039"] + "'");
            EXPECT_EQ(opened.fStatus, 0) << opened.fOutput;
            EXPECT_FALSE(opened.fOutput.empty());
        }
    }

    // The KVW's document, through its temporary corrected file, equals the VXF's.
    CTask* done = Run(job(fKvw, "kvw.psd", 1, 0));
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(done->GetState(), kTaskDone) << done->GetResult();
    EXPECT_EQ(ReadPsd(fFolder + "/kvw.psd").One("composite"), ReadPsd(fFolder + "/one1.psd").One("composite"));
    EXPECT_EQ(temporaries(), before);
}
