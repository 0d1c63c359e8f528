// The export server's TIFF rendering: generated VXF captures developed through a stand-in
// development that fills a known gradient, written through the hub's line path and read back by
// libtiff's tools, lcms2 and exiftool.
#include "DNGTestSupport.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "UCameraImage.h"
#include "UClarify.h"
#include "UColorSyncManagerNG.h"
#include "UColorTempConversion.h"
#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UHighlightRecoverer.h"
#include "UIPTCHandler.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UMutex.h"
#include "UProcessParams.h"
#include "UProgress.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "UTaskManagerMac.h"
#include "UTaskServerSaveFromKv.h"
#include "UTiffTags.h"

#include <lcms2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// What the stand-in development saw, and when.
struct sDevelopmentLog {
    std::mutex fLock;
    std::vector<sProcessParams> fJobs;
    std::vector<std::pair<double, double>> fTimes;   // enter and leave, in ms
    bool fAnswer = true;
    bool fHeaderChanged = false;
    std::vector<uint8_t> fCorrectionBlock;   // put into the document's header when not empty
    bool fCancel = false;
    int32_t fSleepMs = 0;
};
sDevelopmentLog* gLog = nullptr;

double NowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The gradient of the image at (x, y): red grows to the right, green downwards.
uint16_t Gradient(int32_t x, int32_t y, int32_t c) { return uint16_t(c == 0 ? 1000 + 40 * x : c == 1 ? 1000 + 40 * y : 9000); }

bool StandInDevelopment(CCameraImage*, CStream* output, CRawImageFile* document, CProgress* progress, sProcessParams& job,
                        bool* headerChanged, bool)
{
    const double enter = NowMs();
    if (gLog->fSleepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(gLog->fSleepMs));
    std::vector<uint16_t> row(size_t(job.fRect.GetWidth()) * 3);
    for (int32_t y = job.fRect.fTop; y < job.fRect.fBottom; ++y) {
        for (int32_t x = job.fRect.fLeft; x < job.fRect.fRight; ++x)
            for (int32_t c = 0; c < 3; ++c)
                row[size_t(x - job.fRect.fLeft) * 3 + c] = Gradient(x, y, c);
        output->WriteBytes(row.data(), int32_t(row.size() * 2));
    }
    // As the development does when it finds new defect columns: a new correction block in the
    // document's header, reported as a changed header when asked.
    if (!gLog->fCorrectionBlock.empty() && document)
        CRawImageFileData::SetCorrectionData(document->GetRawHeader(), gLog->fCorrectionBlock.data(),
                                             uint32_t(gLog->fCorrectionBlock.size()));
    *headerChanged = gLog->fHeaderChanged;
    if (gLog->fCancel && progress)
        static_cast<CProgressBackground*>(progress)->SetCancelled(true);
    std::lock_guard<std::mutex> lock(gLog->fLock);
    gLog->fJobs.push_back(job);
    gLog->fTimes.emplace_back(enter, NowMs());
    return gLog->fAnswer && !gLog->fCancel;
}

// Spoils the byte-order mark of the developed image's TIFF, so that no reader accepts it.
void SpoilTiff(uint8_t* bytes, uint32_t size)
{
    for (uint32_t i = 0; i < std::min<uint32_t>(size, 4); ++i)
        bytes[i] = 'x';
}

double gFreeBytes = 1e12;
double FreeSpace(const CFileSpec&) { return gFreeBytes; }

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class SaveTIFF : public testing::Test {
protected:
    void SetUp() override
    {
        UseResourceFolder();
        char pattern[] = "/tmp/zr-savetiff-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
        fLog = std::make_unique<sDevelopmentLog>();
        gLog = fLog.get();
        gFreeBytes = 1e12;
        CTaskServerSaveFromKv::SetProcessImage(StandInDevelopment);
        CTaskServerSaveFromKv::SetFreeSpaceSource(FreeSpace);
        fManager.BuildProfileLists();
        auto* hub = new CImageDataMacNG;
        hub->SetColorManager(&fManager, false);
        fServer = std::make_unique<CTaskServerSaveFromKv>(hub, nullptr, nullptr, NewMutex(), &fTasks, nullptr);
        sDngSource o;
        o.fWidth = 120;
        o.fHeight = 96;
        o.fTop = 2, o.fLeft = 2, o.fBottom = 94, o.fRight = 118;
        o.fRawCrop = true;
        fSource = Write("capture.vxf", WriteDngSource(o, DngScene(o.fWidth, o.fHeight, 5)));
        CRawImageFile document(CFileSpec(fSource.c_str()), false, 0);
        CRawImageFile::CTempOpen open(&document, true);
        document.GetImageSize(fWidth, fHeight);
    }
    void TearDown() override
    {
        fServer.reset();
        CTaskServerSaveFromKv::SetProcessImage(nullptr);
        CTaskServerSaveFromKv::SetFreeSpaceSource(nullptr);
        CTaskServerSaveFromKv::SetBufferLimit(0);
        CTaskServerSaveFromKv::SetIntermediateTiffFilter(nullptr);
        gLog = nullptr;
        std::system(("rm -rf '" + fFolder + "'").c_str());
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = fFolder + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    // A setting with the default adjustments in 16-bit RGB.
    static std::unique_ptr<CImageSetting> Setting()
    {
        auto setting = std::make_unique<CImageSetting>(new CImageCorrection, new CImageDescription);
        setting->GetImageCorrection()->SetMode(1);
        return setting;
    }
    // Renders the capture; the TIFF's path (written even when the result is not 0).
    int16_t Render(CImageSetting& setting, std::string& path, bool addXMP = false, const std::string& source = "")
    {
        path = fFolder + "/out.tif";
        CMemoryFileStream output(false);
        const std::string from = source.empty() ? fSource : source;
        const int16_t result =
            fServer->SaveTIFF(CFileSpec(from.c_str()), &setting, &output, CFileSpec(path.c_str()), nullptr, addXMP);
        Write("out.tif", output.Bytes());
        EXPECT_TRUE(fTasks.LockMutex(CTaskManager::kMutexExportProcessing, false)) << "the export lock is held";
        fTasks.UnlockMutex(CTaskManager::kMutexExportProcessing);
        return result;
    }

    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CColorSyncManagerNG fManager{std::vector<std::string>{CColorSyncManagerNG::BuiltInProfileFolder()}};
    CTaskManagerMac fTasks;
    std::unique_ptr<CTaskServerSaveFromKv> fServer;
    std::unique_ptr<sDevelopmentLog> fLog;
    std::string fFolder, fSource;
    int32_t fWidth = 0, fHeight = 0;
};

// The image of the final TIFF read by our own reader: size, bits and the strip's samples.
struct sFinal {
    explicit sFinal(const std::string& path) : fStream(false, ReadFile(path)), fTree(&fStream, true, false) {}
    uint32_t Value(uint16_t tag)
    {
        uint32_t count = 0, value = 0;
        uint16_t type = 0;
        return fTree.GetSimpleTag(tag, count, type, value) == 0 ? value : 0xFFFFFFFFu;
    }
    CMemoryFileStream fStream;
    CImageFileDirectory fTree;
};

std::string TiffInfo(const std::string& path) { return RunCommand("tiffinfo '" + path + "'").fOutput; }

}   // namespace

TEST_F(SaveTIFF, FinalTiffCarriesSizeDepthProfileAndMetadata)
{
    ASSERT_GT(fWidth, 0);
    for (const bool sixteen : {false, true})
        for (const bool embed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "16-bit " << sixteen << " embed " << embed);
            const auto setting = Setting();
            setting->GetImageCorrection()->SetMode(sixteen ? 1 : 0);
            setting->GetImageCorrection()->SetEmbedProfile(embed);
            setting->GetImageDescription()->SetRelativeCrop(tRelativeCrop(0.1, 0.2, 0.7, 0.9));
            std::string path;
            ASSERT_EQ(Render(*setting, path, embed), 0);
            const CTemplateRect<int32_t> crop =
                PixelCropRect(fWidth, fHeight, tRelativeCrop(0.1, 0.2, 0.7, 0.9), true, 0);
            ASSERT_EQ(fLog->fJobs.size(), 1u);
            EXPECT_EQ(fLog->fJobs[0].fRect, CXRect(crop.fLeft, crop.fTop, crop.fRight, crop.fBottom));
            fLog->fJobs.clear();

            sFinal file(path);
            ASSERT_TRUE(file.fTree.IsValid());
            EXPECT_EQ(file.fTree.GetWidth(), uint32_t(crop.Width()));
            EXPECT_EQ(file.fTree.GetHeight(), uint32_t(crop.Height()));
            EXPECT_EQ(file.Value(kResolutionUnit), 2u);
            EXPECT_EQ(file.fTree.FindTag(34675) != nullptr, embed);
            EXPECT_EQ(file.fTree.FindTag(700) != nullptr, embed);   // XMP asked for together with the profile
            if (HasProgram("tiffinfo")) {
                const std::string info = TiffInfo(path);
                EXPECT_NE(info.find("Image Width: " + std::to_string(crop.Width()) +
                                    " Image Length: " + std::to_string(crop.Height())),
                          std::string::npos)
                    << info;
                EXPECT_NE(info.find(sixteen ? "Bits/Sample: 16" : "Bits/Sample: 8"), std::string::npos) << info;
                EXPECT_NE(info.find(" pixels/inch"), std::string::npos) << info;
            }
            if (embed) {
                const CTag* tag = file.fTree.FindTag(34675);
                const std::vector<uint8_t> bytes = ReadFile(path);
                cmsHPROFILE profile = cmsOpenProfileFromMem(bytes.data() + tag->GetValueField(), tag->GetCount());
                EXPECT_NE(profile, nullptr);
                if (profile)
                    cmsCloseProfile(profile);
            }
            if (HasProgram("exiftool")) {
                const std::string out =
                    RunCommand("exiftool -s -s -s -ExifIFD:ExifImageWidth -ExifIFD:ExifImageHeight '" + path + "'")
                        .fOutput;
                EXPECT_EQ(out, std::to_string(crop.Width()) + "\n" + std::to_string(crop.Height()) + "\n");
                const std::string validate = RunCommand("exiftool -validate -warning -a '" + path + "'").fOutput;
                EXPECT_EQ(validate.find("Error"), std::string::npos) << validate;
            }
        }
}

namespace {

void SetKey(const char* name, double value)
{
    std::string key = name;
    gDebugManager->SetKey(key, false, value);
}

void RemoveKey(const char* name)
{
    std::string key = name;
    gDebugManager->RemoveKey(key, false);
}

// The samples of the final 16-bit TIFF's row y.
std::vector<uint16_t> Row(sFinal& file, uint32_t y)
{
    const uint32_t width = file.fTree.GetWidth();
    std::vector<uint16_t> row(size_t(width) * 3);
    uint32_t bytes = 0;
    CStream* strip = file.fTree.GetStripStream(0, &bytes);
    if (!strip || bytes < (y + 1) * width * 6)
        return {};
    strip->SetPosition(strip->GetPosition() + y * width * 6);
    for (uint16_t& v : row)
        v = strip->ReadUInt16();
    return row;
}

}   // namespace

// Every way out: the result, whether the development ran and whether anything was written. The
// export lock is checked free after each case (Render).
TEST_F(SaveTIFF, ResultsOfEveryWayOut)
{
    sDngSource other;
    other.fRawCrop = true;
    other.fSourceType = 2;
    const std::string notCapture = Write("other.vxf", WriteDngSource(other, DngScene(40, 32, 2)));
    const std::string noRaw = Write("plain.vxf", std::vector<uint8_t>(64, 'x'));
    const double estimate = Setting()->GetImageDescription()->GetOutputByteCount(1, fWidth, fHeight);

    struct sCase {
        const char* fName;
        std::string fSource;
        double fFree = 1e12;
        uint64_t fBufferLimit = 0;
        bool fCancel = false;
        bool fAnswer = true;
        int16_t fResult;
        bool fDeveloped;
        bool fWritten;
        CTaskServerSaveFromKv::tIntermediateTiff fFilter = nullptr;
    };
    const uint64_t processingBytes = uint64_t(fWidth) * fHeight * 6;
    const std::vector<sCase> cases = {
        {"no raw data", noRaw, 1e12, 0, false, true, -2, false, false},
        {"not a capture", notCapture, 1e12, 0, false, true, 16, false, false},
        {"room exactly", fSource, estimate + 1000000.0, 0, false, true, 0, true, true},
        {"one byte short", fSource, estimate + 999999.0, 0, false, true, 14, false, false},
        {"cancel in development", fSource, 1e12, 0, true, true, 1, true, false},
        {"development fails", fSource, 1e12, 0, false, false, CTaskServerSaveFromKv::kResultDevelopmentFailed,
         true, false},
        {"no processing buffer", fSource, 1e12, processingBytes - 2, false, true, -6, false, false},
        {"no intermediate buffer", fSource, 1e12, processingBytes + 1000, false, true, -6, true, false},
        {"unreadable intermediate TIFF", fSource, 1e12, 0, false, true, 16, true, false, SpoilTiff},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        gFreeBytes = c.fFree;
        CTaskServerSaveFromKv::SetBufferLimit(c.fBufferLimit);
        CTaskServerSaveFromKv::SetIntermediateTiffFilter(c.fFilter);
        fLog->fCancel = c.fCancel;
        fLog->fAnswer = c.fAnswer;
        fLog->fJobs.clear();
        fServer->GetImageData()->GetProgress()->Start(1000, "", false, false);
        static_cast<CProgressBackground*>(fServer->GetImageData()->GetProgress())->SetCancelled(false);
        std::string path;
        const auto setting = Setting();
        EXPECT_EQ(Render(*setting, path, false, c.fSource), c.fResult);
        EXPECT_EQ(!fLog->fJobs.empty(), c.fDeveloped);
        EXPECT_EQ(!ReadFile(path).empty(), c.fWritten);
    }
    CTaskServerSaveFromKv::SetBufferLimit(0);
    CTaskServerSaveFromKv::SetIntermediateTiffFilter(nullptr);

    // No output stream: nothing is even opened.
    fLog->fJobs.clear();
    const auto setting = Setting();
    EXPECT_EQ(fServer->SaveTIFF(CFileSpec(fSource.c_str()), setting.get(), nullptr, CFileSpec(), nullptr, false), -2);
    EXPECT_TRUE(fLog->fJobs.empty());

    // An empty source path with an open document renders without metadata.
    CRawImageFile document(CFileSpec(fSource.c_str()), false, 0);
    CMemoryFileStream output(false);
    EXPECT_EQ(fServer->SaveTIFF(CFileSpec(), setting.get(), &output, CFileSpec(), &document, true), 0);
    const std::string path = Write("nometa.tif", output.Bytes());
    sFinal file(path);
    ASSERT_TRUE(file.fTree.IsValid());
    EXPECT_EQ(file.fTree.FindTag(34665), nullptr);
    EXPECT_EQ(file.fTree.FindTag(700), nullptr);
}

// A disk that fills up once the pixels are written, while the capture's metadata goes in (the
// XMP packet, which the JPEG export asks for, lies past the pixels): the rendering fails rather
// than passing a TIFF without its metadata, and the JPEG made of it, for a whole export. The
// failed write was only logged, and the result was 0.
TEST_F(SaveTIFF, MetadataThatCannotBeWrittenFailsTheRendering)
{
    const auto setting = Setting();
    const CFileSpec destination((fFolder + "/out.tif").c_str());
    // The TIFF without metadata (an empty source path adds none) and with it.
    CRawImageFile document(CFileSpec(fSource.c_str()), false, 0);
    CMemoryFileStream bare(false), whole(false);
    ASSERT_EQ(fServer->SaveTIFF(CFileSpec(), setting.get(), &bare, CFileSpec(), &document, true), 0);
    ASSERT_EQ(fServer->SaveTIFF(CFileSpec(fSource.c_str()), setting.get(), &whole, destination, nullptr, true), 0);
    ASSERT_GT(whole.GetSize(), bare.GetSize());
    for (const uint32_t capacity : {bare.GetSize(), (bare.GetSize() + whole.GetSize()) / 2, whole.GetSize() - 1}) {
        CMemoryFileStream output(false);
        output.SetCapacity(capacity);
        EXPECT_EQ(fServer->SaveTIFF(CFileSpec(fSource.c_str()), setting.get(), &output, destination, nullptr, true),
                  CTaskServerSaveFromKv::kResultMetadataNotWritten)
            << "room for " << capacity << " of " << whole.GetSize() << " bytes";
        EXPECT_GT(output.GetFailedWrites(), 0);
    }
    CMemoryFileStream output(false);
    output.SetCapacity(whole.GetSize());
    EXPECT_EQ(fServer->SaveTIFF(CFileSpec(fSource.c_str()), setting.get(), &output, destination, nullptr, true), 0);
    EXPECT_EQ(output.Bytes(), whole.Bytes());
}

// What the development receives and how its pixels end up in the final TIFF.
TEST_F(SaveTIFF, GeometryOfTheDevelopedRegion)
{
    const tRelativeCrop crop(0.1, 0.2, 0.5, 0.8);
    const CTemplateRect<int32_t> plain = PixelCropRect(fWidth, fHeight, crop, true, 0);
    struct sCase {
        const char* fName;
        double fRotation;
        bool fMirror;
        bool fDebugRotation;
        float fZoom;
    };
    const sCase cases[] = {
        {"hardly turned", 0.005, false, false, 100},
        {"turned 3 degrees", 3, false, false, 100},
        {"mirrored", 0, true, false, 100},
        {"turned, whole box kept", 3, false, true, 100},
        {"half size", 0, false, false, 50},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        if (c.fDebugRotation)
            SetKey("debugRotation", 100);
        const auto setting = Setting();
        setting->GetImageDescription()->SetRelativeCrop(crop);
        setting->GetImageDescription()->SetRotation(c.fRotation);
        setting->GetImageDescription()->SetMirror(c.fMirror);
        setting->GetImageDescription()->SetZoom(c.fZoom);
        fLog->fJobs.clear();
        std::string path;
        EXPECT_EQ(Render(*setting, path), 0);
        RemoveKey("debugRotation");
        ASSERT_EQ(fLog->fJobs.size(), 1u);
        const CXRect rect = fLog->fJobs[0].fRect;
        sFinal file(path);
        ASSERT_TRUE(file.fTree.IsValid());
        const CTemplateRect<int32_t> cropPixels =
            PixelCropRect(fWidth, fHeight, c.fMirror ? tRelativeCrop(1 - crop.fRight, crop.fTop, 1 - crop.fLeft, crop.fBottom) : crop,
                          true, c.fMirror ? -c.fRotation : c.fRotation);
        if (std::fabs(c.fRotation) < 0.01) {
            EXPECT_EQ(rect, CXRect(cropPixels.fLeft, cropPixels.fTop, cropPixels.fRight, cropPixels.fBottom));
        } else {
            // The bounding box of the turned crop, about the crop's centre.
            EXPECT_GT(rect.GetWidth(), cropPixels.Width());
            EXPECT_GT(rect.GetHeight(), cropPixels.Height());
            EXPECT_LE(std::abs(rect.fLeft + rect.fRight - cropPixels.fLeft - cropPixels.fRight), 1);
            EXPECT_LE(std::abs(rect.fTop + rect.fBottom - cropPixels.fTop - cropPixels.fBottom), 1);
        }
        if (c.fDebugRotation) {
            EXPECT_GT(file.fTree.GetWidth(), uint32_t(cropPixels.Width()));
            EXPECT_GT(file.fTree.GetHeight(), uint32_t(cropPixels.Height()));
        } else {
            // The resampler's rounding of a scaled side is the line path's own.
            EXPECT_NEAR(file.fTree.GetWidth(), cropPixels.Width() * c.fZoom / 100, 0.5 + 1e-9);
            EXPECT_NEAR(file.fTree.GetHeight(), cropPixels.Height() * c.fZoom / 100, 0.5 + 1e-9);
        }
        if (c.fMirror) {
            // The right-hand region of the capture, every row reversed: red falls to the right.
            EXPECT_EQ(rect.fRight, cropPixels.fRight);
            EXPECT_GE(rect.fLeft, fWidth / 2);
            const std::vector<uint16_t> row = Row(file, 0);
            ASSERT_FALSE(row.empty());
            EXPECT_GT(row[0], row[row.size() - 3]);
        } else if (c.fRotation == 0) {
            const std::vector<uint16_t> row = Row(file, 0);
            ASSERT_FALSE(row.empty());
            EXPECT_LT(row[0], row[row.size() - 3]);
        }
    }
}

// The intermediate TIFF the line path reads holds the developed pixels in its one strip, whether
// they were developed straight into it (upright, mirrored) or copied there after straightening.
std::vector<uint8_t> gIntermediate;
TEST_F(SaveTIFF, IntermediateTiffHoldsTheDevelopedPixels)
{
    CTaskServerSaveFromKv::SetIntermediateTiffFilter(
        [](uint8_t* bytes, uint32_t size) { gIntermediate.assign(bytes, bytes + size); });
    const struct {
        const char* fName;
        double fRotation;
        bool fMirror;
    } cases[] = {{"upright", 0, false}, {"mirrored", 0, true}, {"turned", 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        const auto setting = Setting();
        setting->GetImageDescription()->SetRelativeCrop(tRelativeCrop(0.1, 0.2, 0.5, 0.8));
        setting->GetImageDescription()->SetRotation(c.fRotation);
        setting->GetImageDescription()->SetMirror(c.fMirror);
        fLog->fJobs.clear();
        gIntermediate.clear();
        std::string path;
        ASSERT_EQ(Render(*setting, path), 0);
        ASSERT_EQ(fLog->fJobs.size(), 1u);
        const CXRect rect = fLog->fJobs[0].fRect;
        const std::string tiff = Write("intermediate.tif", gIntermediate);
        sFinal file(tiff);
        ASSERT_TRUE(file.fTree.IsValid());
        if (HasProgram("tiffinfo")) {
            const std::string info = TiffInfo(tiff);
            EXPECT_NE(info.find("Image Width: " + std::to_string(file.fTree.GetWidth()) +
                                " Image Length: " + std::to_string(file.fTree.GetHeight())),
                      std::string::npos)
                << info;
            EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
        }
        if (c.fRotation != 0)
            continue;
        ASSERT_EQ(file.fTree.GetWidth(), uint32_t(rect.GetWidth()));
        ASSERT_EQ(file.fTree.GetHeight(), uint32_t(rect.GetHeight()));
        std::vector<uint16_t> expected;
        for (int32_t y = rect.fTop; y < rect.fBottom; ++y)
            for (int32_t i = 0; i < rect.GetWidth(); ++i)
                for (int32_t k = 0; k < 3; ++k)
                    expected.push_back(Gradient(c.fMirror ? rect.fRight - 1 - i : rect.fLeft + i, y, k));
        const uint32_t offset = file.fTree.GetStripOffset(0);
        ASSERT_LE(uint64_t(offset) + expected.size() * 2, gIntermediate.size());
        std::vector<uint16_t> strip(expected.size());
        std::memcpy(strip.data(), gIntermediate.data() + offset, strip.size() * 2);
        EXPECT_EQ(strip, expected);
    }
    CTaskServerSaveFromKv::SetIntermediateTiffFilter(nullptr);
}

// The processing record the development receives follows the setting.
TEST_F(SaveTIFF, SettingsReachTheDevelopment)
{
    CRawImageFile document(CFileSpec(fSource.c_str()), false, 0);
    CRawImageFile::CTempOpen open(&document, true);
    double own[3] = {0, 0, 0};
    document.GetCaptureWhiteGains(own);
    const Matrix3x1 temperatureGains =
        TemperatureToGainsForCamera(document.GetCCDType(), document.GetIRFilter(), 4300, 12);
    const double seconds = document.GetIntegrationSeconds();
    const CSourceInfo* source = document.GetSourceInfo();
    ASSERT_NE(source, nullptr);
    ASSERT_NE(source->GetCaptureInfo(), nullptr);
    const int32_t captureCurve = source->GetCaptureInfo()->GetFilmCurve();

    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        const auto setting = Setting();
        CImageCorrection& c = *setting->GetImageCorrection();
        c.SetColorTemperature(on ? 4300 : 0);
        c.SetTint(12);
        c.SetApplyEV(on);
        c.SetEV(1.7);
        c.SetHighlightRecovery(3);
        c.SetFilmCurve(on ? 4 : 1);
        c.SetApplyCNFilter(on);
        c.SetApplyNoiseFilterBias(false);
        c.SetColorNoiseRadius(7);
        c.SetNoiseFilterBias(5);
        c.SetMoireRemoval(2);
        c.SetApplyLensCorrection(on);
        c.SetLensCorrection(3);
        c.SetVLensType(4);
        c.SetLensAperture(36);
        c.SetVLensDistance(2.5);
        fLog->fJobs.clear();
        std::string path;
        ASSERT_EQ(Render(*setting, path), 0);
        ASSERT_EQ(fLog->fJobs.size(), 1u);
        const sProcessParams& job = fLog->fJobs[0];
        for (int i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(job.fWhiteGains[i], on ? temperatureGains[i] : own[i]);
        EXPECT_DOUBLE_EQ(job.fExposure, on ? 1.7 : 1.0);
        EXPECT_EQ(job.fHighlightRecovery, on ? 3 : 0);
        EXPECT_EQ(job.fFilmCurve, on ? captureCurve : 1);
        EXPECT_EQ(job.fColorNoiseRadius, on ? 7 : 0);
        EXPECT_EQ(job.fNoiseFilterBias, on ? 5 : 0);
        EXPECT_EQ(job.fMoireRemoval, on ? 2 : 0);
        EXPECT_EQ(job.fLensCorrection, on ? 3 : 0);
        EXPECT_EQ(job.fLensType, 4);
        EXPECT_EQ(job.fLensAperture, 36);
        EXPECT_DOUBLE_EQ(job.fLensDistance, 2.5);
        EXPECT_DOUBLE_EQ(job.fIntegrationMs, seconds > 0 ? seconds * 1000 : 1000);
        EXPECT_DOUBLE_EQ(job.fIsoGain, document.GetIsoGain());
        EXPECT_DOUBLE_EQ(job.fAnalogGain, document.GetAnalogGain());
        EXPECT_DOUBLE_EQ(job.fZoom, 100);
    }
}

// The clarity map: built only with exposure applied and an amount set, from the document's
// ungained preview with the gains of the capture (or 1 after highlight recovery); "sftest" puts
// its pattern in; a document without a readable preview renders nothing and builds no map.
TEST_F(SaveTIFF, ClarityMapIsBuiltFromTheUngainedPreview)
{
    CRawImageFile document(CFileSpec(fSource.c_str()), false, 0);
    CRawImageFile::CTempOpen open(&document, true);
    int32_t pw = 2000, ph = 2000;
    bool marked = false;
    ASSERT_EQ(document.ReadUngainedPreview(nullptr, pw, ph, marked, false, false), 0);
    std::vector<uint16_t> preview(size_t(pw) * ph * 3);
    ASSERT_EQ(document.ReadUngainedPreview(preview.data(), pw, ph, marked, false, false), 0);
    const double sensor = document.GetIsoGain() * document.GetSensitivityGain();

    const struct {
        bool fApplyEV;
        int32_t fShadowFill, fClarity, fRecovery;
        bool fMap;
    } cases[] = {
        {true, 0, 0, 0, false}, {false, 40, 40, 0, false}, {true, 0, 40, 0, true},
        {true, 40, 0, 0, true}, {true, 20, 30, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fApplyEV << " " << c.fShadowFill << " " << c.fClarity << " "
                                        << c.fRecovery);
        const auto setting = Setting();
        CImageCorrection& correction = *setting->GetImageCorrection();
        correction.SetApplyEV(c.fApplyEV);
        correction.SetEV(1.25);
        correction.SetShadowFill(c.fShadowFill);
        correction.SetClarity(c.fClarity);
        correction.SetHighlightRecovery(c.fRecovery);
        fLog->fJobs.clear();
        const uint32_t built = ExportClarifyMapsBuilt();
        std::string path;
        ASSERT_EQ(Render(*setting, path), 0);
        ASSERT_EQ(fLog->fJobs.size(), 1u);
        const sProcessParams& job = fLog->fJobs[0];
        EXPECT_EQ(ExportClarifyMapsBuilt(), built + (c.fMap ? 1 : 0));
        if (!c.fMap) {
            EXPECT_EQ(job.fClarifyMap, nullptr);
            continue;
        }
        ASSERT_NE(job.fClarifyMap, nullptr);
        std::vector<uint16_t> source = preview;
        Matrix3x1 gains = job.fWhiteGains * (sensor * 1.25);
        if (c.fRecovery >= 1) {
            double white[3];
            job.fWhiteGains.Get(white);
            CHighlightRecoverer recoverer(white, c.fRecovery, 65535, true, nullptr, sensor, 1.25, 0, 0);
            recoverer.Recover(pw, ph, source.data(), false, false);
            gains = Matrix3x1(1, 1, 1);
        }
        const std::unique_ptr<CClarifyMap> expected(
            BuildClarifyMap(source.data(), pw, ph, gains, c.fShadowFill, c.fClarity));
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(job.fClarifyMap->fWidth, pw);
        EXPECT_EQ(job.fClarifyMap->fGains, expected->fGains);
    }

    // The debug pattern: ramps of 0.2 per node, across restarting every fifth column, down 0 in
    // every fifth row.
    std::string key = "sftest";
    fDebug.fManager.SetKey(key, false, 1);
    const auto setting = Setting();
    setting->GetImageCorrection()->SetApplyEV(true);
    setting->GetImageCorrection()->SetClarity(40);
    std::string path;
    ASSERT_EQ(Render(*setting, path), 0);
    fDebug.fManager.RemoveKey(key, false);
    const CClarifyMap* map = fLog->fJobs.back().fClarifyMap;
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->fNodesX, 21);
    const struct {
        int32_t fX, fY;
        float fValue;
    } nodes[] = {{0, 3, 0}, {3, 0, 0}, {3, 7, 0.6f * 1.4f}, {5, 7, 0}, {9, 19, 0.8f * 3.8f}, {20, 20, 0}};
    for (const auto& node : nodes)
        for (const int32_t bin : {0, 511, 1023})
            EXPECT_NEAR(map->GetCurve(node.fX, node.fY)[bin], node.fValue, 1e-5) << node.fX << "," << node.fY;
}

TEST_F(SaveTIFF, ClarityWithoutAReadablePreviewRendersNothing)
{
    sDngSource o;
    o.fWidth = 120;
    o.fHeight = 96;
    o.fTop = 2, o.fLeft = 2, o.fBottom = 94, o.fRight = 118;
    o.fEightBitPreview = true;
    const std::string source = Write("nopreview.vxf", WriteDngSource(o, DngScene(o.fWidth, o.fHeight, 6)));
    const uint32_t built = ExportClarifyMapsBuilt();
    const auto setting = Setting();
    setting->GetImageCorrection()->SetApplyEV(true);
    std::string path;
    ASSERT_EQ(Render(*setting, path, false, source), 0);   // without clarity the document renders
    setting->GetImageCorrection()->SetClarity(30);
    fLog->fJobs.clear();
    CMemoryFileStream output(false);
    const int16_t result = fServer->SaveTIFF(CFileSpec(source.c_str()), setting.get(), &output,
                                             CFileSpec((fFolder + "/nopreview.tif").c_str()), nullptr, false);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(fLog->fJobs.empty());
    EXPECT_EQ(ExportClarifyMapsBuilt(), built);
    EXPECT_TRUE(output.Bytes().empty());
}

// Two servers sharing one task manager never develop at the same time.
TEST_F(SaveTIFF, ExportsDevelopOneAtATime)
{
    // Each export server has its own hub and colour manager; only the export lock is shared.
    CColorSyncManagerNG manager{std::vector<std::string>{CColorSyncManagerNG::BuiltInProfileFolder()}};
    manager.BuildProfileLists();
    auto* hub = new CImageDataMacNG;
    hub->SetColorManager(&manager, false);
    CTaskServerSaveFromKv second(hub, nullptr, nullptr, NewMutex(), &fTasks, nullptr);
    fLog->fSleepMs = 40;
    const auto render = [&](CTaskServerSaveFromKv* server, const char* name) {
        for (int i = 0; i < 3; ++i) {
            const auto setting = Setting();
            CMemoryFileStream output(false);
            EXPECT_EQ(server->SaveTIFF(CFileSpec(fSource.c_str()), setting.get(), &output,
                                       CFileSpec((fFolder + "/" + name).c_str()), nullptr, false),
                      0);
        }
    };
    std::thread a(render, fServer.get(), "a.tif"), b(render, &second, "b.tif");
    a.join();
    b.join();
    std::vector<std::pair<double, double>> times = fLog->fTimes;
    ASSERT_EQ(times.size(), 6u);
    std::sort(times.begin(), times.end());
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_LE(times[i - 1].second, times[i].first);
    double start = 0, end = 0;
    CFileSpec file;
    second.GetProgressWindow(start, end, file);
    EXPECT_GT(end, start);
    EXPECT_EQ(file.GetPath(), fSource);
}

namespace {

bool CentredDevelopment(CCameraImage* camera, CStream* output, CRawImageFile* document, CProgress* progress,
                        sProcessParams& job, bool* headerChanged, bool flag)
{
    // A radial sharpening centre the line path reads through the correction.
    job.fMicro.fCentreX = 30;
    job.fMicro.fCentreY = 20;
    job.fMicro.fCornerAmount = 40;
    return StandInDevelopment(camera, output, document, progress, job, headerChanged, flag);
}

}   // namespace

// The record's sharpening values are read by the line path while the record lives, and the
// correction lets go of them afterwards.
TEST_F(SaveTIFF, SharpeningRecordOutlivesTheLinePathOnly)
{
    CTaskServerSaveFromKv::SetProcessImage(CentredDevelopment);
    const auto setting = Setting();
    std::string path;
    EXPECT_EQ(Render(*setting, path), 0);
    ASSERT_EQ(fLog->fJobs.size(), 1u);
    EXPECT_EQ(fLog->fJobs[0].fMicro.fCentreX, 30);
    EXPECT_EQ(fServer->GetImageData()->GetImageCorrection()->GetSharpenAdjustment(), nullptr);
}

// A cancel seen while the line path writes the final TIFF ends the rendering as cancelled.
TEST_F(SaveTIFF, CancelInTheLinePath)
{
    class CCancelOnFirstValue : public CProgress {
    public:
        bool IsCancelled() override { return GetLastValue() > 0; }
    };
    fServer->GetImageData()->SetProgress(new CCancelOnFirstValue);
    fServer->GetImageData()->GetProgress()->Start(1000, "", false, false);
    const auto setting = Setting();
    std::string path;
    EXPECT_EQ(Render(*setting, path), 1);
    EXPECT_EQ(fLog->fJobs.size(), 1u);
    // Also when the document comes without a source path: a cancel is never reported as written.
    CRawImageFile document(CFileSpec(fSource.c_str()), false, 0);
    CMemoryFileStream output(false);
    fServer->GetImageData()->GetProgress()->Start(1000, "", false, false);
    EXPECT_EQ(fServer->SaveTIFF(CFileSpec(), setting.get(), &output, CFileSpec(), &document, false), 1);
}

// A development that says the document's header changed has it written again.
// A header the development changed is written back into the source: the new correction block
// is read again from the file. A change the development does not report is not written.
TEST_F(SaveTIFF, ChangedHeaderIsRewritten)
{
    const auto storedBlock = [](const std::string& path) {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        CRawImageFile::CTempOpen open(&document, true);
        uint32_t offset = 0, count = 0;
        if (!CRawImageFileData::GetCorrectionDataLocation(document.GetRawHeader(), offset, count))
            return std::vector<uint8_t>();
        const CRawTiffTag* entry = document.GetRawHeader()->FindTag(kMakerNoteIfd, kCorrectionDataMaker);
        if (entry && entry->HasValue())
            return std::vector<uint8_t>(entry->GetValueBytes(), entry->GetValueBytes() + entry->fCount);
        const std::vector<uint8_t> bytes = ReadFile(path);
        return uint64_t(offset) + count <= bytes.size()
                   ? std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + count)
                   : std::vector<uint8_t>();
    };
    std::vector<uint8_t> block(24);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(0xA0 + i);
    const uint32_t length = uint32_t(block.size());
    std::memcpy(block.data() + 4, &length, 4);
    fLog->fCorrectionBlock = block;
    for (const bool reported : {false, true}) {
        SCOPED_TRACE(reported ? "reported" : "not reported");
        fLog->fHeaderChanged = reported;
        const std::vector<uint8_t> before = ReadFile(fSource);
        const auto setting = Setting();
        std::string path;
        EXPECT_EQ(Render(*setting, path), 0);
        if (reported) {
            EXPECT_EQ(storedBlock(fSource), block);
        } else {
            EXPECT_EQ(ReadFile(fSource), before);
            EXPECT_NE(storedBlock(fSource), block);
        }
        CRawImageFile document(CFileSpec(fSource.c_str()), false, 0);
        CRawImageFile::CTempOpen open(&document, true);
        EXPECT_TRUE(document.ContainsRawData());
    }
}

// The real development of a generated capture of flat patches: the default crop, and patches
// that grow brighter with the scene's levels.
TEST_F(SaveTIFF, GeneratedCaptureDevelopsForReal)
{
    CTaskServerSaveFromKv::SetProcessImage(nullptr);
    CCameraImage camera;
    auto* hub = new CImageDataMacNG;
    hub->SetColorManager(&fManager, false);
    CTaskServerSaveFromKv server(hub, nullptr, &camera, NewMutex(), &fTasks, nullptr);
    sDngSource o;
    o.fWidth = 120;
    o.fHeight = 96;
    o.fTop = 2, o.fLeft = 2, o.fBottom = 94, o.fRight = 118;
    o.fRawCrop = true;
    o.fNeutral[0] = o.fNeutral[1] = o.fNeutral[2] = 1.0;
    const uint16_t levels[4] = {1500, 5000, 11000, 22000};
    std::vector<uint16_t> raw(size_t(o.fWidth) * o.fHeight);
    for (int32_t y = 0; y < o.fHeight; ++y)
        for (int32_t x = 0; x < o.fWidth; ++x)
            raw[size_t(y) * o.fWidth + x] = levels[std::min(3, x * 4 / o.fWidth)];
    const std::string source = Write("flat.vxf", WriteDngSource(o, raw));
    const auto setting = Setting();
    CMemoryFileStream output(false);
    const int16_t result = server.SaveTIFF(CFileSpec(source.c_str()), setting.get(), &output,
                                           CFileSpec((fFolder + "/flat.tif").c_str()), nullptr, false);
    ASSERT_EQ(result, 0);
    const std::string path = Write("flat.tif", output.Bytes());
    sFinal file(path);
    ASSERT_TRUE(file.fTree.IsValid());
    EXPECT_EQ(file.fTree.GetWidth(), uint32_t(o.fRight - o.fLeft));
    EXPECT_EQ(file.fTree.GetHeight(), uint32_t(o.fBottom - o.fTop));
    const std::vector<uint16_t> row = Row(file, file.fTree.GetHeight() / 2);
    ASSERT_FALSE(row.empty());
    const uint32_t width = file.fTree.GetWidth();
    double previous = -1;
    for (int band = 0; band < 4; ++band) {
        // The centre of the band, in output columns (the band edges lie at raw columns).
        const int32_t x = int32_t((band * 2 + 1) * o.fWidth / 8) - o.fLeft;
        ASSERT_LT(uint32_t(x), width);
        const double value = (row[size_t(x) * 3] + row[size_t(x) * 3 + 1] + row[size_t(x) * 3 + 2]) / 3.0;
        EXPECT_GT(value, previous) << "band " << band;
        previous = value;
    }
}

// A real development of a textured capture: shadow fill and clarity change the rendered pixels,
// and settings without them build no map.
TEST_F(SaveTIFF, ClarityChangesARealDevelopment)
{
    CTaskServerSaveFromKv::SetProcessImage(nullptr);
    CCameraImage camera;
    auto* hub = new CImageDataMacNG;
    hub->SetColorManager(&fManager, false);
    CTaskServerSaveFromKv server(hub, nullptr, &camera, NewMutex(), &fTasks, nullptr);
    sDngSource o;
    o.fWidth = 120;
    o.fHeight = 96;
    o.fTop = 2, o.fLeft = 2, o.fBottom = 94, o.fRight = 118;
    o.fRawCrop = true;
    o.fNeutral[0] = o.fNeutral[1] = o.fNeutral[2] = 1.0;
    std::vector<uint16_t> raw(size_t(o.fWidth) * o.fHeight);
    for (int32_t y = 0; y < o.fHeight; ++y)
        for (int32_t x = 0; x < o.fWidth; ++x)
            raw[size_t(y) * o.fWidth + x] = uint16_t(1200 + 90 * x + ((x / 3 + y / 3) % 2) * 900);
    const std::string source = Write("texture.vxf", WriteDngSource(o, raw));
    const auto render = [&](bool applyEV, int32_t shadowFill, int32_t clarity) {
        const auto setting = Setting();
        setting->GetImageCorrection()->SetApplyEV(applyEV);
        setting->GetImageCorrection()->SetShadowFill(shadowFill);
        setting->GetImageCorrection()->SetClarity(clarity);
        CMemoryFileStream output(false);
        EXPECT_EQ(server.SaveTIFF(CFileSpec(source.c_str()), setting.get(), &output,
                                  CFileSpec((fFolder + "/texture.tif").c_str()), nullptr, false),
                  0);
        const std::string path = Write("texture.tif", output.Bytes());
        sFinal file(path);
        std::vector<uint16_t> pixels;
        for (uint32_t y = 0; y < file.fTree.GetHeight(); ++y) {
            const std::vector<uint16_t> row = Row(file, y);
            pixels.insert(pixels.end(), row.begin(), row.end());
        }
        return pixels;
    };
    // Without a map (no amount, or exposure not applied) the rendering is the plain development.
    const uint32_t built = ExportClarifyMapsBuilt();
    const std::vector<uint16_t> plain = render(true, 0, 0);
    EXPECT_EQ(render(false, 40, 40), plain);
    EXPECT_EQ(ExportClarifyMapsBuilt(), built);
    ASSERT_FALSE(plain.empty());
    const std::vector<uint16_t> clear = render(true, 0, 40), filled = render(true, 40, 0);
    EXPECT_EQ(ExportClarifyMapsBuilt(), built + 2);
    EXPECT_EQ(clear.size(), plain.size());
    EXPECT_NE(clear, plain);
    EXPECT_NE(filled, plain);
    // Shadow fill brightens the dark half of the picture.
    double before = 0, after = 0;
    for (size_t i = 0; i + 3 <= plain.size(); i += 3)
        if ((i / 3) % size_t(o.fRight - o.fLeft) < size_t(o.fRight - o.fLeft) / 3) {
            before += plain[i + 1];
            after += filled[i + 1];
        }
    EXPECT_GT(after, before * 1.02);
}

// The document's IPTC datasets reach the final TIFF; without any there is no IPTC tag.
TEST_F(SaveTIFF, IptcDatasetsAreCopied)
{
    const auto setting = Setting();
    std::string path;
    ASSERT_EQ(Render(*setting, path), 0);
    EXPECT_EQ(sFinal(path).fTree.FindTag(33723), nullptr);
    {
        CRawImageFile document(CFileSpec(fSource.c_str()), false, 0);
        CRawImageFile::CTempOpen open(&document, false);
        document.GetIPTCHandler().AddTag(CTagIPTC(80, "Ana Berglund"));
        ASSERT_EQ(document.WriteIPTCTags(), 0);
        document.Close();
    }
    ASSERT_EQ(Render(*setting, path), 0);
    EXPECT_NE(sFinal(path).fTree.FindTag(33723), nullptr);
    if (HasProgram("exiftool")) {
        EXPECT_EQ(RunCommand("exiftool -s -s -s -IPTC:By-line '" + path + "'").fOutput, "Ana Berglund\n");
    }
}
