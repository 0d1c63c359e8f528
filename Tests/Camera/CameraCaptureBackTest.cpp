// The controller's capture against simulated card backs of each generation the simulator offers,
// with the driver of that generation: host-triggered captures of every type, a capture
// released on the camera and read without a capture manager, a preview capture, and a back whose
// picture comes with a failure status.
#include "../Device/DriverTestSupport.h"
#include "BackCalibrationTestSupport.h"
#include "ConvertedCapture.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MultiShotTestSupport.h"
#include "SeriesDevelopment.h"
#include "SimCaptureSceneSupport.h"
#include "SimFixture.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraMemory.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureManager.h"
#include "UImageDataMacNG.h"
#include "UMorvaneCFCalibration.h"
#include "UMutex.h"
#include "UProgress.h"
#include "UProtocolR36HW.h"
#include "UProtocolX1006HW.h"
#include "URawFileFormat.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimReads.h"
#include "USimRemoteCaptures.h"
#include "USimSlots.h"
#include "USimStatusModel.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "UTaskManagerMac.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The driver of a generation as if attached to an identified back in connection mode 1: its back
// information read from the back, a sensor-shift table, whole reads of the pictures. A test may
// have a ready picture come with a failure status.
template <class Base>
class CGenerationCaptureDriver : public Base {
public:
    using Base::Base;
    void Prepare(int32_t deviceType, bool sixteen)
    {
        this->fConnectionMode = 1;
        this->fDeviceType = deviceType;
        this->fIdentified = true;
        this->fDeviceInfo.fValid = 1;
        this->fDeviceInfo.fFirmwareRevision = 200;
        this->fBackInfo.fValid = 1;
        this->fBackInfo.fSensorType = 8;
        this->ReadBackInfo();
        this->fBackInfo.fShift.fPresent = 1;
        const std::vector<std::pair<int8_t, int8_t>> table = SimSeriesShiftTable(sixteen);
        for (int32_t i = 0; i < sShiftTable::kEntries; ++i) {
            this->fBackInfo.fShift.fEntries[i].fX = int16_t(table[size_t(i)].first);
            this->fBackInfo.fShift.fEntries[i].fY = int16_t(table[size_t(i)].second);
        }
        // The table's axes are the image's.
        this->fBackInfo.fOrientation = 3;
        this->fPartialRead = 0;
        this->fStorage.fHeaderSize = 4096;
    }
    void SetHeaderSize(int32_t size) { this->fStorage.fHeaderSize = size; }
    bool PictureReady(int32_t& status, int32_t& percent) override
    {
        const bool ready = Base::PictureReady(status, percent);
        if (ready && fPictureStatus != 0)
            status = fPictureStatus;
        return ready;
    }
    // Smaller blocks than the transport's, for a picture of several blocks; 0: the driver's own.
    int32_t MaxBlockSize() override { return fBlockLimit > 0 ? fBlockLimit : Base::MaxBlockSize(); }
    int32_t fPictureStatus = 0;
    int32_t fBlockLimit = 0;
};

class CGenerationCaptureCamera : public CDriverCamera {
public:
    using CCamera::AllocateRawBuffer;
    using CCamera::fCameraState;
    using CCamera::fImageData;
    using CCamera::fRawBuffer;
    using CCamera::fSensorType;
    // The back initialised and capture ready in the camera state.
    void Ready(int32_t state)
    {
        fBodyType = 143;
        fCameraState = state;
        fBackInitialised = true;
        fCaptureStatus = uint16_t(fCaptureStatus | kCaptureReady | kBackInitialised);
        fMicroShotReady = true;
    }
    // The back's calibration block as capture initialisation would have loaded it.
    bool PutCalibration(std::vector<uint8_t> block)
    {
        fStreamedCorrection = StreamedCorrectionOfBlock(std::move(block));
        return fStreamedCorrection != nullptr;
    }
    void PutPipeline(CCaptureFetcher* fetcher, CCaptureManager* manager)
    {
        fCaptureFetcher.reset(fetcher);
        fCaptureManager.reset(manager);
    }
    bool HasCaptureManager() const { return fCaptureManager != nullptr; }
    size_t PoolBufferSamples() const { return fCameraMemory ? size_t(std::max(fCameraMemory->GetBufferSize(), 0)) : 0; }
};

class CGenerationCaptureProgress : public CProgress {
public:
    void SetText(const char* text) override { fTexts.emplace_back(text ? text : ""); }
    bool IsCancelled() override { return fCancelWhen && fCancelWhen(); }
    bool Shows(const std::string& text) const { return std::find(fTexts.begin(), fTexts.end(), text) != fTexts.end(); }
    std::vector<std::string> fTexts;
    std::function<bool()> fCancelWhen;
};

constexpr int32_t kGenerationSensorType = 10;
// The raw-correction bit with which a back says it corrected its samples itself: a capture read
// without the camera's calibration is stored only when its flags say so (or are 1).
constexpr int64_t kCorrectedByBack = 0x2000;

// A back of the generation whose pictures are small uncompressed captures of sensor type 10,
// driven by the camera through Driver; the camera's raw buffer and calibration are made for the
// scene's captures.
template <class Driver>
struct sGenerationCaptureScene {
    sGenerationCaptureScene(eSimGeneration generation, int32_t deviceType, int32_t encoding = 1, bool sixteen = false,
                            bool bigEndian = false, int64_t rawCorrectionFlags = -1)
        : fSim(Config(generation, encoding, sixteen, bigEndian, rawCorrectionFlags))
    {
        fDriver = InstallDriver<Driver>(fCamera, fHw);
        fDriver->Prepare(deviceType, sixteen);
        fPictures = ReadySimBackForCaptures(fSim);
        fSim.Clock().Advance(1000);
        fCamera.SetProgress(&fProgress);
        for (const char* key :
             {"CameraProgress#14", "CameraProgress#20", "CaptureError#0", "CameraProgress#22", "CameraProgress#32"})
            fMessages.AddText(key, std::string("text of ") + key);
        char pattern[] = "/tmp/zr-generation-capture-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "/tmp";
        // The application's event poll keeps the driver's image table while the script waits; a
        // capture that never ends is cancelled rather than hanging the test.
        fProgress.fCancelWhen = [this] {
            fDriver->PollForRemoteExposures(true, nullptr);
            return ++fQuestions > kMostQuestions;
        };
        TakeLogEntries();
    }
    ~sGenerationCaptureScene()
    {
        std::error_code error;
        std::filesystem::remove_all(fFolder, error);
    }
    static sSimBackConfig Config(eSimGeneration generation, int32_t encoding, bool sixteen, bool bigEndian,
                                 int64_t rawCorrectionFlags)
    {
        sSimBackConfig config = SmallCaptureBackConfig(kGenerationSensorType, encoding);
        config.fGeneration = generation;
        // The newest generation reports its state on the system status page only.
        config.fSystemStatusPage = generation == eSimGeneration::kX1006;
        // The back moves its sensor through the shift table the driver reads.
        config.fShiftTable = SimSeriesShiftTable(sixteen);
        sCaptureParameters& p = config.fScene.Parameters();
        p.fBigEndian = bigEndian;
        p.fRawCorrectionFlags = rawCorrectionFlags;
        return config;
    }
    // The raw buffer and calibration made for the scene's captures (or the raw buffer alone),
    // the camera ready in `state`.
    void Prepare(int32_t state, bool calibrated = true)
    {
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(fPictures->Parameters(0, 1000, 1), capture), 0);
        fCamera.fSensorType = kGenerationSensorType;
        bool changed = false;
        ASSERT_TRUE(fCamera.AllocateRawBuffer(capture.fRawWidth, capture.fRawHeight, changed));
        if (calibrated)
            ASSERT_TRUE(fCamera.PutCalibration(capture.fCalibrationBlock));
        // The scene's colour field changes from pixel to pixel, so the mean of a colour's sites
        // differs from one stop of the sensor to the next by up to a sixth.
        fPreferences.fPreferences.fMultiShotThresholdLow = 0.25;
        fCamera.GetRawBuffer()->SetLevelTolerance(25);
        fCamera.Ready(state);
    }
    std::string Path(const char* name) const { return fFolder + "/" + name; }
    int32_t Capture(int32_t type, const std::string& path)
    {
        bool dontDraw = true;
        return fCamera.Capture(type, CFileSpec(path.c_str()), dontDraw, &fProgress, 0, 0);
    }
    // The file holds the raw samples that the file road's conversion makes of picture n as the
    // back served it.
    void ExpectSamplesOfPicture(const std::string& path, size_t n)
    {
        std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(fPictures->Capture(n).fBytes);
        ASSERT_NE(expected, nullptr);
        const std::vector<uint16_t> want = DecodedMosaic(*expected);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(RawSamplesOf(path) == want);
    }

    CInstalledStreamFactory fFactory;
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CTestMessageFactory fMessages;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CGenerationCaptureCamera fCamera;
    Driver* fDriver = nullptr;
    std::unique_ptr<CSimPictures> fPictures;
    CGenerationCaptureProgress fProgress;
    std::string fFolder;
    static constexpr int32_t kMostQuestions = 5000;
    int32_t fQuestions = 0;
};

using tFirstGenerationDriver = CGenerationCaptureDriver<CQuellmarinHW>;

bool FileExists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}   // namespace

// A preview capture has no card-back script: refused with its message before the back is asked,
// in the remote state as in the host's.
TEST(CameraCaptureBack, APreviewCaptureOnACardBackIsRefused)
{
    for (const int32_t state : {1, 18}) {
        SCOPED_TRACE(state);
        sGenerationCaptureScene<tFirstGenerationDriver> scene(eSimGeneration::kFirstGeneration, 1);
        scene.Prepare(state);
        const std::string path = scene.Path("preview.vxf");
        EXPECT_EQ(scene.Capture(3, path), -4);
        EXPECT_FALSE(FileExists(path));
        EXPECT_TRUE(scene.fPictures->Taken().empty());
        EXPECT_TRUE(scene.fProgress.Shows("text of CameraProgress#22"));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CCamera::MakeMorvaneCFShot() return -4"));
    }
}

// A picture the back reports ready with a failure status fails the capture: no file, the failure
// message, the script's failure logged.
TEST(CameraCaptureBack, APictureReadyWithAFailureStatusFailsTheCapture)
{
    sGenerationCaptureScene<tFirstGenerationDriver> scene(eSimGeneration::kFirstGeneration, 1);
    scene.Prepare(18);
    scene.fDriver->fPictureStatus = 2;
    const std::string path = scene.Path("failed.vxf");
    EXPECT_EQ(scene.Capture(0, path), -1);
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(scene.fPictures->Taken().size(), 1u);
    EXPECT_TRUE(scene.fProgress.Shows("text of CaptureError#0"));
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "CCamera::MakeMorvaneCFShot() return -1"));
}

namespace {
// Every capture type host-triggered, and a single picture released on the camera and read in the
// remote state without a capture manager, on a back of the generation driven by Driver. A series
// is merged while it is taken and written as one document with its shot count; a preview capture
// has no card-back script and is refused before the back is asked. With `develop` the merged
// sixteen-shot document develops and beats the series' first exposure developed alone (enlarged
// twice), as the first generation's does in CameraCaptureSeries.MergedCapturesDevelop. In the
// remote state the script waits until the back says the picture waits for download (the status
// word follows what the back does), takes it over, reads it through the calibration and saves it;
// a remote success shows no message.
template <class Driver>
void CaptureOnGeneration(eSimGeneration generation, int32_t deviceType, bool develop)
{
    const struct {
        int32_t fType;
        bool fRemote;
        int32_t fResult;
        size_t fPictures;   // exposures the back takes
        int32_t fShots;     // shots in the document
        double fMargin;     // dB the developed document beats the first exposure alone by; 0: not developed
    } cases[] = {{0, false, 0, 1, 1, 0}, {1, false, 0, 6, 4, 0},  {2, false, 0, 18, 16, 3},
                 {7, false, 0, 8, 6, 0}, {3, false, -4, 0, 0, 0}, {0, true, 0, 1, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fType) + (c.fRemote ? " remote" : ""));
        sGenerationCaptureScene<Driver> scene(generation, deviceType, 1, c.fType == 2);
        scene.Prepare(c.fRemote ? 1 : 18);
        if (c.fRemote) {
            scene.fSim.Back().Status().FollowModel(true);
            scene.fPictures->ReleaseOnCamera(scene.fSim.Clock().Peek() + 10);
            scene.fSim.Clock().Advance(3000);
        }
        const std::string path = scene.Path("capture.vxf");
        EXPECT_EQ(scene.Capture(c.fType, path), c.fResult);
        ASSERT_EQ(scene.fPictures->Taken().size(), c.fPictures);
        ASSERT_EQ(FileExists(path), c.fResult == 0);
        if (c.fResult != 0) {
            EXPECT_TRUE(scene.fProgress.Shows("text of CameraProgress#22"));
            continue;
        }
        EXPECT_EQ(scene.fCamera.GetCaptureStatus(), CCaptureInfo::kStatusDone);
        EXPECT_EQ(scene.fProgress.Shows("text of CameraProgress#20"), !c.fRemote);
        if (c.fType == 0)
            scene.ExpectSamplesOfPicture(path, 0);
        else
            EXPECT_EQ(CRawImageFile(CFileSpec(path.c_str()), false, 0).GetShotCount(), c.fShots);
        if (c.fMargin > 0 && develop) {
            // The series' first exposure follows the dark frame.
            const std::vector<sSimPicture> taken = scene.fPictures->Taken();
            const auto dark = std::find_if(taken.begin(), taken.end(),
                                           [](const sSimPicture& picture) { return picture.fHostValue == 1024; });
            ASSERT_NE(dark, taken.end());
            const sSeriesFigures figures = MeasureSeriesCapture(
                path, *scene.fPictures, size_t(dark - taken.begin()) + 1,
                scene.fSim.Back().Config().fScene.Parameters().fSeed, scene.Path("first.vxf"),
                "generation-" + std::to_string(int32_t(generation)) + "-" + std::to_string(c.fShots) + "-shots");
            ASSERT_TRUE(figures.fDeveloped);
            EXPECT_EQ(figures.fStep, 2);
            EXPECT_GE(figures.fMerged, figures.fFirstAlone + c.fMargin)
                << figures.fMerged << " dB, the first exposure alone " << figures.fFirstAlone << " dB";
        }
        if (c.fRemote) {
            // Nothing released from the host; the one picture waiting was announced.
            EXPECT_TRUE(scene.fPictures->Taken()[0].fOnCamera);
            EXPECT_EQ(scene.fSim.Back().Slots().HostExposures(), 0u);
            EXPECT_TRUE(scene.fProgress.Shows("CameraProgress#23"));
        }
    }
}
}   // namespace

// Each generation the simulator offers takes, reads and saves captures of every type,
// host-triggered, and a single one released on the camera, through the driver the device type
// selects: the first generation, R36 and Ostra (device type 3) and X1006 (device type 4). The
// later generations' sixteen-shot documents are developed here (the same scene, measured at
// 35.0 dB against 19.2 for the first exposure alone on each).
TEST(CameraCaptureBack, EachGenerationTakesAndSavesCaptures)
{
    {
        SCOPED_TRACE("first generation");
        CaptureOnGeneration<tFirstGenerationDriver>(eSimGeneration::kFirstGeneration, 1, false);
    }
    {
        SCOPED_TRACE("R36");
        CaptureOnGeneration<CGenerationCaptureDriver<CProtocolR36HW>>(eSimGeneration::kR36, 3, true);
    }
    {
        SCOPED_TRACE("Ostra");
        CaptureOnGeneration<CGenerationCaptureDriver<CProtocolR36HW>>(eSimGeneration::kOstra, 3, true);
    }
    {
        SCOPED_TRACE("X1006");
        CaptureOnGeneration<CGenerationCaptureDriver<ProtocolX1006HW>>(eSimGeneration::kX1006, 4, true);
    }
}

// A capture on a back whose calibration the camera does not have reads the samples as the back
// sends them: the dark rows ahead of the image and every row of the image reach the raw plane,
// and the file keeps both as sent, with a preview built from the samples that shows the picture
// the calibrated conversion shows. A compressed stream is read to its end, kept as it came, and
// the file's preview is made from its decoded samples.
TEST(CameraCaptureBack, ACaptureWithoutCalibrationKeepsTheSamplesAsSent)
{
    for (const int32_t encoding : {1, 3}) {
        SCOPED_TRACE(encoding == 1 ? "uncompressed" : "compressed");
        // The generator's own flags of a CCD capture (0x400, its defective pixels repaired) with
        // the bit added: the same samples as with its own.
        sGenerationCaptureScene<tFirstGenerationDriver> scene(eSimGeneration::kFirstGeneration, 1, encoding, false,
                                                              false, 0x400 | kCorrectedByBack);
        scene.Prepare(18, false);
        const std::string path = scene.Path("plain.vxf");
        ASSERT_EQ(scene.Capture(0, path), 0);
        EXPECT_EQ(scene.fCamera.GetCaptureStatus(), CCaptureInfo::kStatusDone);
        ASSERT_TRUE(FileExists(path));
        const sCaptureResult served = scene.fPictures->Capture(0);
        ASSERT_FALSE(served.fTopDark.empty());

        // Once stored, the raw plane holds the picture's samples from its first row, as a
        // calibrated read leaves it.
        const std::vector<uint8_t> sent = scene.fPictures->SlotBytes(served);
        const uint16_t* plane = scene.fCamera.fRawBuffer->GetPlane(CRawImageBuffer::kRawPlane);
        ASSERT_NE(plane, nullptr);
        EXPECT_TRUE(std::equal(served.fSamples.begin(), served.fSamples.end(), plane));
        // The file: the image's samples as the back encoded them and its dark rows byte for byte.
        std::unique_ptr<CRawTiffHeader> header = HeaderOf(path);
        ASSERT_NE(header, nullptr);
        EXPECT_TRUE(DecodedMosaic(*header) == served.fSamples);
        // Once: the raw directory holds no second block of the samples beside its strip.
        EXPECT_EQ(header->FindTag(kRawIfd, kRawData), nullptr);
        uint32_t topOffset = 0, topBytes = 0;
        ASSERT_TRUE(CRawImageFileData::GetTopBlackData(header.get(), topOffset, topBytes));
        ASSERT_EQ(topBytes, served.fTopDark.size() * 2);
        const std::vector<uint8_t> file = WholeFileBytes(path);
        ASSERT_LE(uint64_t(topOffset) + topBytes, file.size());
        EXPECT_EQ(std::memcmp(file.data() + topOffset, sent.data(), topBytes), 0);
        if (encoding != 1) {
            // The stream itself, not a decoding of it.
            const CRawTiffBuffer* strip = header->FindBuffer(kRawIfd, kStripOffsets);
            ASSERT_NE(strip, nullptr);
            ASSERT_EQ(uint64_t(strip->GetLength()), uint64_t(served.fRawByteCount));
            EXPECT_EQ(std::memcmp(strip->GetData(), sent.data() + topBytes, strip->GetLength()), 0);
        }

        // Its preview is the picture the calibrated conversion of the same capture shows, within
        // the calibration's corrections (the capture with the flags that ask for them).
        const sSimPicture taken = scene.fPictures->Taken().at(0);
        sCaptureParameters asked = scene.fPictures->Parameters(0, taken.fExposureMs, taken.fImageId);
        asked.fRawCorrectionFlags = int64_t(served.fRawCorrectionFlags) & ~kCorrectedByBack;
        sCaptureResult uncorrected;
        ASSERT_EQ(MakeCapture(asked, uncorrected), 0);
        ASSERT_TRUE(uncorrected.fSamples == served.fSamples);
        std::unique_ptr<CRawTiffHeader> converted = ConvertedInMemory(uncorrected.fBytes);
        ASSERT_NE(converted, nullptr);
        int32_t width = 0, height = 0, wantWidth = 0, wantHeight = 0;
        ASSERT_TRUE(header->GetIntegerTag(kIfd0, kImageWidth, width) && header->GetIntegerTag(kIfd0, kImageLength, height));
        ASSERT_TRUE(converted->GetIntegerTag(kIfd0, kImageWidth, wantWidth) &&
                    converted->GetIntegerTag(kIfd0, kImageLength, wantHeight));
        EXPECT_EQ(width, wantWidth);
        EXPECT_EQ(height, wantHeight);
        const CRawTiffBuffer* preview = header->FindBuffer(kIfd0, kStripOffsets);
        const CRawTiffBuffer* wanted = converted->FindBuffer(kIfd0, kStripOffsets);
        ASSERT_TRUE(preview && wanted);
        const size_t values = size_t(width) * size_t(height) * 3;
        ASSERT_EQ(preview->GetLength(), values * 2);
        ASSERT_EQ(wanted->GetLength(), values * 2);
        double sum = 0, wantSum = 0, difference = 0;
        for (size_t i = 0; i < values; ++i) {
            sum += preview->GetData()[i];
            wantSum += wanted->GetData()[i];
            difference += std::abs(double(preview->GetData()[i]) - wanted->GetData()[i]);
        }
        EXPECT_NEAR(sum / wantSum, 1.0, 0.05);
        EXPECT_LT(difference / wantSum, 0.12);
    }
}

// The preview shown of a capture without calibration is the picture however the back sent it,
// uncompressed or compressed, in either byte order, without the dark rows sent ahead of it: the
// raw buffer's preview bins the image's samples 4 x 4, and the image data's preview, which the
// read builds as the samples arrive (a compressed stream once it is whole), is the same for every
// way of sending.
TEST(CameraCaptureBack, ThePreviewWithoutCalibrationShowsThePictureHoweverItWasSent)
{
    std::vector<uint16_t> firstBuilt;
    for (const bool big : {false, true})
        for (const int32_t encoding : {1, 3}) {
            SCOPED_TRACE(std::string(big ? "MM " : "II ") + (encoding == 1 ? "uncompressed" : "compressed"));
            sGenerationCaptureScene<tFirstGenerationDriver> scene(eSimGeneration::kFirstGeneration, 1, encoding, false,
                                                                  big, kCorrectedByBack);
            scene.Prepare(18, false);
            CImageDataMacNG imageData;
            imageData.CreatePreviewBuffer();
            scene.fCamera.fImageData = &imageData;
            scene.fCamera.SetPreviewTarget(nullptr, nullptr, 4, 1);
            const int32_t result = scene.Capture(0, scene.Path("plain.vxf"));
            scene.fCamera.fImageData = nullptr;
            ASSERT_EQ(result, 0);
            const sCaptureResult served = scene.fPictures->Capture(0);
            ASSERT_FALSE(served.fTopDark.empty());
            const CRawBufferPreview& record = scene.fCamera.fRawBuffer->GetPreviewRecord();
            const int32_t width = record.GetWidth(), height = record.GetHeight();
            ASSERT_EQ(width, served.fRawWidth / 4);
            ASSERT_EQ(height, served.fRawHeight / 4);
            ASSERT_EQ(served.fSamples.size(), size_t(served.fRawWidth) * size_t(served.fRawHeight));

            // Red and blue are a quarter of their block's sum, green an eighth.
            std::vector<uint16_t> binned(size_t(width) * size_t(height) * 3);
            for (int32_t r = 0; r < height; ++r)
                for (int32_t c = 0; c < width; ++c) {
                    uint64_t sums[3] = {0, 0, 0};
                    for (int32_t y = 4 * r; y < 4 * r + 4; ++y)
                        for (int32_t x = 4 * c; x < 4 * c + 4; ++x)
                            sums[(x ^ y) & 1 ? 1 : y & 1 ? 2 : 0] +=
                                served.fSamples[size_t(y) * size_t(served.fRawWidth) + size_t(x)];
                    uint16_t* pixel = &binned[(size_t(r) * size_t(width) + size_t(c)) * 3];
                    pixel[0] = uint16_t(std::min<uint64_t>(sums[0] / 4, 65535));
                    pixel[1] = uint16_t(std::min<uint64_t>(sums[1] / 8, 65535));
                    pixel[2] = uint16_t(std::min<uint64_t>(sums[2] / 4, 65535));
                }
            ASSERT_NE(record.GetBuffer(), nullptr);
            EXPECT_TRUE(std::equal(binned.begin(), binned.end(), record.GetBuffer()));

            const std::vector<uint16_t> built(imageData.GetPreviewBuffer(),
                                              imageData.GetPreviewBuffer() + binned.size());
            ASSERT_NE(*std::max_element(built.begin(), built.end()), 0);
            if (firstBuilt.empty())
                firstBuilt = built;
            else
                EXPECT_TRUE(built == firstBuilt);
        }
}

// The file of a capture without calibration reads back as the back's raw samples when the back's
// header says they need no calibration (raw-correction bit 0x2000, or flags 1: nothing is left
// to correct). A header that asks for the calibration the camera never had fails the capture
// (the read's -1) with a log line saying why, and leaves no file: its samples would never read
// back.
TEST(CameraCaptureBack, AFileWithoutCalibrationReadsBackWhenTheBackNeedsNone)
{
    const struct {
        int64_t fFlags;     // the back's raw-correction flags; -1 for the generator's own
        int32_t fEncoding;
        bool fStored;
    } cases[] = {{0x2000, 3, true}, {1, 1, true}, {-1, 1, false}, {0x1FE, 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fFlags) + (c.fEncoding == 1 ? " uncompressed" : " compressed"));
        sGenerationCaptureScene<tFirstGenerationDriver> scene(eSimGeneration::kFirstGeneration, 1, c.fEncoding, false,
                                                              false, c.fFlags);
        scene.Prepare(18, false);
        const std::string path = scene.Path("plain.vxf");
        const int32_t result = scene.Capture(0, path);
        const sCaptureResult served = scene.fPictures->Capture(0);
        EXPECT_EQ(served.fRawCorrectionFlags == 1 || (served.fRawCorrectionFlags & 0x2000) != 0, c.fStored);
        if (!c.fStored) {
            EXPECT_EQ(result, -1);
            EXPECT_FALSE(FileExists(path));
            char line[96];
            std::snprintf(line, sizeof line, "raw correction 0x%llx asks for the back's calibration",
                          (unsigned long long)served.fRawCorrectionFlags);
            EXPECT_TRUE(LogHas(TakeLogEntries(), line));
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_TRUE(RawSamplesOf(path) == served.fSamples);
    }
}

// A four-shot series taken without a calibration has no preview for its merged document and is not
// stored: -23, and no file under the capture's name.
TEST(CameraCaptureBack, ASeriesWithoutCalibrationIsNotStored)
{
    sGenerationCaptureScene<tFirstGenerationDriver> scene(eSimGeneration::kFirstGeneration, 1);
    scene.Prepare(18, false);
    const std::string path = scene.Path("series.vxf");
    EXPECT_EQ(scene.Capture(1, path), -23);
    EXPECT_EQ(scene.fPictures->Taken().size(), 6u);
    EXPECT_FALSE(FileExists(path));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "does not read back as a capture file"));
}

namespace {
// A capture in the remote state with a capture manager, on a back of the generation driven by
// Driver: the camera released the picture, the event poll fetched it and the manager's slot
// converted it through the back's calibration; a single capture takes it over without asking the
// back for an exposure, shows no message, and the manager's writer saves it with the raw samples
// the file road's conversion makes of the same capture. A multi-shot capture finds no memory for
// its merge in the layout of the manager's slots and is refused (-3) with its message; a preview
// capture has no card-back script and is refused (-4). Taken from the host (state 18) while the
// slot still holds the picture, with the raw plane off the pool's first buffer (as a plane lent to
// a slot leaves it), a multi-shot capture would lay its merge over the memory the slots use: it
// is refused (-3) as well.
template <class Driver>
void ManagedCaptureOnGeneration(eSimGeneration generation, int32_t deviceType)
{
    const struct {
        int32_t fType;
        int32_t fState;           // the camera state of the first capture
        bool fPlaneLent;          // the raw plane off the pool's first buffer
        int32_t fRefusal;         // 0: taken
        const char* fMessage;     // the refusal's message
    } cases[] = {{0, 1, false, 0, nullptr},
                 {1, 1, false, -3, "text of CameraProgress#32"},
                 {2, 1, false, -3, "text of CameraProgress#32"},
                 {7, 1, false, -3, "text of CameraProgress#32"},
                 {3, 1, false, -4, "text of CameraProgress#22"},
                 {1, 18, true, -3, "text of CameraProgress#32"}};
    for (const auto& c : cases) {
        const int32_t type = c.fType;
        SCOPED_TRACE(std::to_string(type) + " in state " + std::to_string(c.fState) + (c.fPlaneLent ? ", plane lent" : ""));
        std::vector<uint16_t> lentPlane;
        CTaskManagerMac tasks;   // outlives the camera's fetcher and manager
        sGenerationCaptureScene<Driver> scene(generation, deviceType);
        scene.fDriver->SetHeaderSize(65536);
        sSimRemoteCaptureSpec spec;
        spec.fImageId = 500;
        spec.fSensorType = kGenerationSensorType;
        spec.fCompressed = false;
        sSimRemoteCapture remote;
        ASSERT_TRUE(MakeSimRemoteCapture(spec, remote));
        sCaptureResult file;
        ASSERT_EQ(MakeCapture(SimRemoteCaptureParameters(spec), file), 0);

        // The back's calibration as the capture manager's slots use it.
        std::unique_ptr<CMorvaneCFCalibration> calibration = BackCalibrationOfCapture(file.fCalibrationBlock, file.fBytes);
        ASSERT_NE(calibration, nullptr);

        scene.fCamera.fSensorType = spec.fSensorType;
        bool changed = false;
        ASSERT_TRUE(scene.fCamera.AllocateRawBuffer(file.fRawWidth, file.fRawHeight, changed));
        ASSERT_TRUE(scene.fCamera.PutCalibration(file.fCalibrationBlock));
        auto* fetcher = new CCaptureFetcher(scene.fDriver, &tasks);
        auto* manager = new CCaptureManager(fetcher, 1, &tasks, &DriverTicks, nullptr, nullptr);
        manager->SetCalibration(calibration.get());
        scene.fCamera.PutPipeline(fetcher, manager);
        ASSERT_TRUE(ScriptSimRemoteBurst(scene.fSim.Back(), uint64_t(scene.fSim.Clock().Peek()) + 10, 0, 0, {remote}));
        // The event poll's part: the fetch started and the slot run until the capture is finished.
        ASSERT_TRUE(RunSlotsUntilACaptureIsFinished(*scene.fDriver, *fetcher, *manager));
        scene.fCamera.Ready(c.fState);
        if (c.fPlaneLent) {
            lentPlane.assign(scene.fCamera.PoolBufferSamples(), 0);
            scene.fCamera.fRawBuffer->SetRawPlane(lentPlane.data());
        }
        const size_t taken = scene.fPictures->Taken().size();
        const std::string path = scene.Path("managed.vxf");
        int32_t result = scene.Capture(type, path);
        EXPECT_EQ(scene.fPictures->Taken().size(), taken);
        EXPECT_EQ(scene.fSim.Back().Slots().HostExposures(), 0u);
        EXPECT_FALSE(scene.fProgress.Shows("text of CameraProgress#20"));
        if (c.fRefusal != 0) {
            EXPECT_EQ(result, c.fRefusal);
            EXPECT_TRUE(scene.fProgress.Shows(c.fMessage));
            EXPECT_FALSE(FileExists(path));
            // A preview capture, a single shot, kept the memory from its set-up on; a series
            // refused to lay out its memory.
            EXPECT_TRUE(LogHas(TakeLogEntries(), type == 3 ? "CCamera::Capture(Preview Remote) keeps the camera memory "
                                                             "for the captures in its slots"
                                                           : "CCamera::PrepareCaptureMemory() keeps the camera memory "
                                                             "for the captures in its slots"));
            // The slot's capture, already read out of the fetcher, is kept with its manager: the
            // photographer's next capture still saves the picture taken on the camera.
            ASSERT_TRUE(scene.fCamera.HasCaptureManager());
            EXPECT_GE(manager->First(), 0);
            scene.fCamera.Ready(1);
            result = scene.Capture(0, path);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(scene.fCamera.GetCaptureStatus(), CCaptureInfo::kStatusDone);

        // Saved by the manager's writer.
        EXPECT_EQ(scene.fCamera.WriteKV(CFileSpec(path.c_str()), 0), CCamera::kManagerWritten);
        uint32_t written = 0;
        CFileSpec writtenTo;
        manager->WaitForWrite(&written, &writtenTo, nullptr, true);
        ASSERT_TRUE(FileExists(path));
        std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(file.fBytes);
        ASSERT_NE(expected, nullptr);
        const std::vector<uint16_t> want = DecodedMosaic(*expected);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(RawSamplesOf(path) == want);

        // Once the slots are saved, a series in the remote state still finds the memory laid out
        // for the manager's slots: refused (-3) with its message before the back is asked, and
        // the idle manager goes with the memory's reset.
        if (c.fState == 1 && type != 0 && type != 3) {
            scene.fProgress.fTexts.clear();
            TakeLogEntries();
            scene.fCamera.Ready(1);
            const std::string series = scene.Path("series.vxf");
            EXPECT_EQ(scene.Capture(type, series), -3);
            EXPECT_TRUE(scene.fProgress.Shows("text of CameraProgress#32"));
            EXPECT_FALSE(FileExists(series));
            EXPECT_EQ(scene.fPictures->Taken().size(), taken);
            EXPECT_EQ(scene.fSim.Back().Slots().HostExposures(), 0u);
            EXPECT_FALSE(LogHas(TakeLogEntries(), "keeps the camera memory"));
            EXPECT_FALSE(scene.fCamera.HasCaptureManager());
        }
    }
}
}   // namespace

// Each generation: a capture in the remote state goes through the capture manager.
TEST(CameraCaptureBack, EachGenerationSavesRemoteCapturesThroughTheManager)
{
    {
        SCOPED_TRACE("first generation");
        ManagedCaptureOnGeneration<tFirstGenerationDriver>(eSimGeneration::kFirstGeneration, 1);
    }
    {
        SCOPED_TRACE("R36");
        ManagedCaptureOnGeneration<CGenerationCaptureDriver<CProtocolR36HW>>(eSimGeneration::kR36, 3);
    }
    {
        SCOPED_TRACE("Ostra");
        ManagedCaptureOnGeneration<CGenerationCaptureDriver<CProtocolR36HW>>(eSimGeneration::kOstra, 3);
    }
    {
        SCOPED_TRACE("X1006");
        ManagedCaptureOnGeneration<CGenerationCaptureDriver<ProtocolX1006HW>>(eSimGeneration::kX1006, 4);
    }
}



// A picture released on the camera and fetched by the capture pipeline is read through the
// fetcher. A camera without the back's calibration has no capture manager (none is made without
// one), so the capture reads the picture without a correction and saves what the back sent: the
// file's raw strip holds the back's samples (in this machine's order, whichever order the back
// sent) under a compression tag that says how they are stored, and the dark rows sent ahead of the image are kept byte for byte. The pipeline hands
// out a compressed stream decoded (by the fetcher on arrival, or by the read when the fetcher
// kept it), so its samples are stored uncompressed.
TEST(CameraCaptureBack, APipelineCaptureWithoutCalibrationKeepsTheSamplesSent)
{
    const struct {
        const char* fWhat;
        bool fCompressed;
        bool fDecodedOnArrival;
        bool fBigEndian;
    } cases[] = {{"uncompressed", false, false, false},
                 {"uncompressed, MM", false, false, true},
                 {"compressed, decoded by the read", true, false, false},
                 {"compressed MM, decoded on arrival", true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CTaskManagerMac tasks;   // outlives the camera's fetcher
        sGenerationCaptureScene<tFirstGenerationDriver> scene(eSimGeneration::kFirstGeneration, 1);
        scene.fDriver->SetHeaderSize(65536);
        std::unique_ptr<CScopedKey> kept;
        if (!c.fDecodedOnArrival)
            kept = std::make_unique<CScopedKey>("maxcfdeccompress", 0);
        sSimRemoteCaptureSpec spec;
        spec.fImageId = 500;
        spec.fSensorType = kGenerationSensorType;
        spec.fCompressed = c.fCompressed;
        spec.fBigEndian = c.fBigEndian;
        spec.fRawCorrectionFlags = kCorrectedByBack;
        sSimRemoteCapture remote;
        sCaptureResult file;
        ASSERT_TRUE(MakeSimRemoteCapture(spec, remote, &file));
        ASSERT_GT(remote.fLeadingBytes, 0u);
        scene.fCamera.fSensorType = spec.fSensorType;
        bool changed = false;
        ASSERT_TRUE(scene.fCamera.AllocateRawBuffer(file.fRawWidth, file.fRawHeight, changed));
        auto* fetcher = new CCaptureFetcher(scene.fDriver, &tasks);
        scene.fCamera.PutPipeline(fetcher, nullptr);
        ASSERT_TRUE(ScriptSimRemoteBurst(scene.fSim.Back(), uint64_t(scene.fSim.Clock().Peek()) + 10, 0, 0, {remote}));
        // The event poll's part: the fetch started and run until the capture is whole.
        auto whole = [fetcher] {
            CMutexProtector lock(fetcher->GetMutex());
            CCaptureData* capture = fetcher->CaptureDataForID(500);
            return capture && capture->IsAllDataReady();
        };
        for (int32_t round = 0; round < 200000 && !whole(); ++round) {
            if (!fetcher->IsFetchBusy()) {
                int32_t count = 0;
                if (scene.fDriver->PollForRemoteExposures(false, &count) && count > 0)
                    fetcher->StartFetch(nullptr);
            }
            std::this_thread::yield();
        }
        ASSERT_TRUE(whole());
        ASSERT_EQ(fetcher->IsDecompressing(500), c.fDecodedOnArrival);
        scene.fCamera.Ready(1);
        const std::string path = scene.Path("pipeline.vxf");
        ASSERT_EQ(scene.Capture(0, path), 0) << testing::PrintToString(TakeLogEntries());
        EXPECT_EQ(scene.fSim.Back().Slots().HostExposures(), 0u);

        std::unique_ptr<CRawTiffHeader> header = HeaderOf(path);
        ASSERT_NE(header, nullptr);
        int32_t compression = 0;
        ASSERT_TRUE(header->GetIntegerTag(kRawIfd, kCompression, compression));
        EXPECT_EQ(compression, kCompressionNone);
        const CRawTiffBuffer* strip = header->FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(strip, nullptr);
        ASSERT_EQ(uint64_t(strip->GetLength()), file.fSamples.size() * 2);
        EXPECT_TRUE(std::equal(file.fSamples.begin(), file.fSamples.end(), strip->GetData()));
        uint32_t topOffset = 0, topBytes = 0;
        ASSERT_TRUE(CRawImageFileData::GetTopBlackData(header.get(), topOffset, topBytes));
        ASSERT_EQ(topBytes, remote.fLeadingBytes);
        const std::vector<uint8_t> bytes = WholeFileBytes(path);
        ASSERT_LE(uint64_t(topOffset) + topBytes, bytes.size());
        EXPECT_EQ(std::memcmp(bytes.data() + topOffset, remote.fData.data(), topBytes), 0);
    }
}

namespace {
// A picture whose data block comes short on the wire, on a back of the generation driven by
// Driver: the first block, read at once, or the third, asked for while the second is worked on,
// read plainly or through the calibration. The capture fails as a failed read (not as a cancel),
// with its message, and no file is left.
template <class Driver>
void ShortBlockOnGeneration(eSimGeneration generation, int32_t deviceType)
{
    for (const bool calibrated : {false, true})
        for (const int32_t block : {0, 2}) {
            SCOPED_TRACE(std::string(calibrated ? "calibrated" : "plain") + " block " + std::to_string(block));
            sGenerationCaptureScene<Driver> scene(generation, deviceType);
            scene.Prepare(18, calibrated);
            scene.fDriver->fBlockLimit = 8192;
            sSimFault fault;
            fault.fOpcode = 0x28;
            fault.fSelector = 9;
            fault.fSkip = block;
            fault.fKind = eSimFaultKind::kShortTransfer;
            fault.fValue = 1024;
            scene.fSim.Back().Faults().Add(fault);
            const std::string path = scene.Path("short.vxf");
            EXPECT_EQ(scene.Capture(0, path), -1);
            EXPECT_FALSE(FileExists(path));
            EXPECT_TRUE(scene.fProgress.Shows("text of CaptureError#0"));
            const std::vector<std::string> log = TakeLogEntries();
            const std::string line = std::string(calibrated ? "CCamera::ReadMorvaneCFShot2 short block at "
                                                            : "CCamera::ReadMorvaneCFShot short block at ") +
                                     std::to_string(block * 8192) + ": ";
            EXPECT_TRUE(LogHas(log, line.c_str())) << testing::PrintToString(log);
        }
}
}   // namespace

TEST(CameraCaptureBack, AShortDataBlockFailsTheCaptureOnEachGeneration)
{
    {
        SCOPED_TRACE("first generation");
        ShortBlockOnGeneration<tFirstGenerationDriver>(eSimGeneration::kFirstGeneration, 1);
    }
    {
        SCOPED_TRACE("R36");
        ShortBlockOnGeneration<CGenerationCaptureDriver<CProtocolR36HW>>(eSimGeneration::kR36, 3);
    }
    {
        SCOPED_TRACE("X1006");
        ShortBlockOnGeneration<CGenerationCaptureDriver<ProtocolX1006HW>>(eSimGeneration::kX1006, 4);
    }
}
