// The export server's TIFF rendering: generated VXF captures developed through a stand-in
// development that fills a known gradient, written through the hub's line path and read back by
// libtiff's tools, lcms2 and exiftool.
#include "DNGTestSupport.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "UColorSyncManagerNG.h"
#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UMutex.h"
#include "UProcessParams.h"
#include "UProgress.h"
#include "URawImageFile.h"
#include "UTaskManagerMac.h"
#include "UTaskServerSaveFromKv.h"

#include <lcms2.h>

#include <atomic>
#include <chrono>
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

bool StandInDevelopment(CCameraImage*, CStream* output, CRawImageFile*, CProgress* progress, sProcessParams& job,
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
    *headerChanged = gLog->fHeaderChanged;
    if (gLog->fCancel && progress)
        static_cast<CProgressBackground*>(progress)->SetCancelled(true);
    std::lock_guard<std::mutex> lock(gLog->fLock);
    gLog->fJobs.push_back(job);
    gLog->fTimes.emplace_back(enter, NowMs());
    return gLog->fAnswer && !gLog->fCancel;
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
