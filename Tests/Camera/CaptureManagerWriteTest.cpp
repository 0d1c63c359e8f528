// The capture manager's finishing of converted captures: the camera settings and document from
// the capture's header, the preview stored packed, the raw file written whole, or its raw data
// handed to the writer thread while other captures wait, the file taking its final name only
// once the writer confirmed it whole (a write cut off leaves nothing under the final name), and
// the capture-id record while the write runs. Slots are filled with converted generated
// captures as the capture thread leaves them.
#include "UCaptureManager.h"

#include "ConvertedCapture.h"
#include "FetchedCaptures.h"
#include "FixtureFolder.h"
#include "GatedStreamFactory.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "UCamera.h"
#include "UCameraData.h"
#include "UCaptureGenerator.h"
#include "ULosslessJpegWriter.h"
#include "UMorvaneCFCalibration.h"
#include "URawFileFormat.h"
#include "URawHardwarePreview.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawPreviewBuilder.h"
#include "URawTiffHeader.h"
#include "UStreamFactoryMac.h"
#include "UTaskManagerMac.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr bool kHostBigEndian = std::endian::native == std::endian::big;
constexpr uint32_t kFileOut = 0x00C80004;
constexpr uint32_t kNoManagerWork = 0x00C80005;

// Read by the controller's thread and the writer's.
std::atomic<uint32_t> gClock{1000};
uint32_t TestClock()
{
    return gClock += 3;
}

class CTestCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return TestClock(); }
    std::string GetHostVersion() override { return "3.0.0 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

// A camera that writes through its own capture manager, with a raw buffer whose previews go to
// the test.
class CManagedCamera : public CTestCamera {
public:
    void Take(std::unique_ptr<CCaptureManager> manager, std::unique_ptr<CCaptureFetcher> fetcher)
    {
        fCaptureFetcher = std::move(fetcher);
        fCaptureManager = std::move(manager);
    }
    bool Allocate(int32_t width, int32_t height, tRawPreviewCallback callback, void* data)
    {
        bool changed = false;
        if (!AllocateRawBuffer(width, height, changed))
            return false;
        sRawPreviewRequest request;
        request.fCallback = callback;
        request.fUserData = data;
        request.fBottom = height;
        request.fRight = width;
        fRawBuffer->SetupPreview(request);
        return true;
    }
};

// A camera holding the calibration block its back sent.
class CCalibratedCamera : public CTestCamera {
public:
    explicit CCalibratedCamera(const std::vector<uint8_t>& block)
    {
        fCalibrationData = std::make_shared<std::vector<uint8_t>>(block);
    }
};

class CRecordingListener : public CWrittenFileListener {
public:
    void FileWritten(const CFileSpec& file) override { fFiles.push_back(file.GetPath()); }
    std::vector<std::string> fFiles;
};

// A generated capture converted as the capture thread converts it: its target header, and the
// converter whose compressor encoded the corrected mosaic into the slot's compression buffer.
struct sConverted {
    sCaptureResult fCapture;
    std::vector<uint8_t> fBytes;
    std::unique_ptr<CMemoryFileStream> fStream;
    std::unique_ptr<CRawTiffHeader> fSource = std::make_unique<CRawTiffHeader>();
    std::unique_ptr<CMorvaneCFCalibration> fCalibration;
    std::unique_ptr<CRawTiffHeader> fTarget = std::make_unique<CRawTiffHeader>();
    std::unique_ptr<CCameraData> fConverter;
    std::vector<uint16_t> fMosaic;   // the corrected mosaic the file must hold
};

sCaptureParameters Parameters(int32_t seed)
{
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fSerial = 70006;
    p.fWidth = 320;
    p.fHeight = 240;
    p.fEncoding = 3;
    p.fSeed = uint32_t(seed);
    p.fCalibration = "full";
    return p;
}

std::unique_ptr<sConverted> Convert(const sCaptureParameters& p, CTaskManager& manager, CTask* compressorTask,
                                    uint8_t* compressBuffer, uint32_t compressSize, uint16_t* temporary)
{
    auto c = std::make_unique<sConverted>();
    std::string why;
    EXPECT_EQ(MakeCapture(p, c->fCapture, &why), 0) << why;
    c->fBytes = c->fCapture.fBytes;
    c->fStream = std::make_unique<CMemoryFileStream>(c->fBytes[0] == 'M', c->fBytes);
    EXPECT_TRUE(c->fSource->Read(*c->fStream, false) && c->fSource->LoadAllTagData(*c->fStream));
    const uint64_t flags = CRawImageFileData::GetRawCorrectionFlags(c->fSource.get());
    CRawImageFileData data(c->fSource.get(), c->fStream.get());
    c->fCalibration.reset(data.CreateCalibration(flags | 0x1800, 0));
    c->fConverter = std::make_unique<CCameraData>(nullptr, nullptr, (c->fBytes[0] == 'M') != kHostBigEndian,
                                                  c->fTarget.get());
    CCameraData& converter = *c->fConverter;
    converter.fSourceFileRaw = c->fSource.get();
    converter.fSourceBuffer = c->fBytes.data();
    converter.fSourceLength = int32_t(c->fBytes.size());
    converter.fConversion = c->fCalibration.get();
    EXPECT_TRUE(converter.SetupCalibration(flags, 0x1800));
    converter.SetTaskList(&manager, 1, nullptr, 0);
    converter.fOnePass = false;
    converter.fCompressorTask = compressorTask;
    converter.fCompressBuffer = compressBuffer;
    converter.fCompressBufferSize = compressSize;
    converter.fTempPixels = temporary;   // the slot's, as the capture thread gives it
    EXPECT_EQ(converter.Run(3), 0u);
    const uint16_t* corrected = converter.fCorrectedPixels ? converter.fCorrectedPixels : temporary;
    if (corrected) {
        const int64_t n = int64_t(c->fCapture.fRawWidth) * c->fCapture.fRawHeight;
        c->fMosaic.assign(corrected, corrected + n);
    }
    return c;
}

class CaptureManagerWrite : public testing::Test {
protected:
    void SetUp() override { CCaptureIdCache::MakeShared(fTasks.NewMutex()); }

    std::unique_ptr<CCaptureManager> Manager(int32_t slots)
    {
        return std::make_unique<CCaptureManager>(nullptr, slots, &fTasks, TestClock, nullptr, nullptr);
    }

    // Slot `index` holds capture `id`, converted and ready, as its capture thread leaves it.
    sConverted& Finish(CCaptureManager& manager, int32_t index, int32_t id, int32_t seed = 1)
    {
        CRemoteCapture* slot = manager.GetSlot(index);
        EXPECT_NE(slot, nullptr);
        const sCaptureParameters p = Parameters(seed);
        slot->SetTemporaryCount((p.fWidth + 64) * (p.fHeight + 64));
        uint32_t size = 0;
        uint8_t* buffer = manager.CompressionBuffer(slot, &size);
        EXPECT_NE(buffer, nullptr);
        fConverted.push_back(Convert(p, fTasks, slot->fCompressorTask, buffer, size, slot->TemporaryBuffer()));
        sConverted& c = *fConverted.back();
        slot->fHeader = c.fTarget.release();
        slot->SetCameraData(c.fConverter.release());
        slot->fImageId = id;
        slot->fResult = 0;
        slot->fIdle = 0;
        slot->fReady = 1;
        return c;
    }

    // Slot `index` is still converting capture `id`: other work for the manager.
    static void Busy(CCaptureManager& manager, int32_t index, int32_t id)
    {
        CRemoteCapture* slot = manager.GetSlot(index);
        slot->fImageId = id;
        slot->fIdle = 0;
        slot->fReady = 0;
    }

    static void Idle(CCaptureManager& manager, int32_t index)
    {
        CRemoteCapture* slot = manager.GetSlot(index);
        slot->fIdle = 1;
        slot->fReady = 0;
        slot->fImageId = 0;
    }

    CInstalledDebugManager<> fDebug;
    CInstalledGatedFactory fFactory;
    CTaskManagerMac fTasks;
    CFixtureFolder fFolder;
    std::vector<std::unique_ptr<sConverted>> fConverted;
};

uint32_t CachedSize(uint64_t id)
{
    const CCaptureIdCache* cache = CCaptureIdCache::GetShared();
    return cache ? cache->Get(id) : 0;
}

}   // namespace

// The preview of the camera controller is stored as the conversion stores it: packed, bit 2 of
// tag 50460 set, the same samples.
TEST(CaptureManagerPreview, ThePreviewIsStoredPackedAsTheConversionStoresIt)
{
    CInstalledDebugManager<> debug;
    const int32_t width = 640, height = 480;
    std::vector<uint16_t> mosaic(size_t(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            mosaic[size_t(y) * width + x] = uint16_t(200 + (x * 13 + y * 7) % 3800 + ((x ^ y) & 1) * 150);
    const auto target = [&] {
        auto header = std::make_unique<CRawTiffHeader>();
        EXPECT_TRUE(CRawImageFileData::SetRawSize(header.get(), width, height));
        EXPECT_TRUE(CRawImageFileData::SetRawCrop(header.get(), CXRect(0, 0, width, height)));
        return header;
    };
    // The conversion's own preview.
    auto converted = target();
    {
        CCameraData data(nullptr, nullptr, false, converted.get());
        data.SetCorrectedBuffer(mosaic.data(), width, height);
        ASSERT_TRUE(data.SaveAgain(kRawFormatMosaic));
    }
    // The camera controller's.
    CRawImageFile document(CFileSpec("/nowhere/P.vxf"), true, 0);
    CRawTiffHeader* header = document.SetRawTiffHeader(target().release());
    CCameraData data(nullptr, nullptr, false, header);
    data.SetCorrectedBuffer(mosaic.data(), width, height);
    ASSERT_TRUE(data.MakePreview(&document));

    int32_t flags = 0, expectedFlags = 0;
    ASSERT_TRUE(header->GetIntegerTag(kIfd0, kTagUngainedPreview, flags));
    ASSERT_TRUE(converted->GetIntegerTag(kIfd0, kTagUngainedPreview, expectedFlags));
    EXPECT_EQ(flags & 2, 2);
    EXPECT_EQ(flags, expectedFlags);
    const CRawTiffBuffer* made = header->FindBuffer(kIfd0, kStripOffsets);
    const CRawTiffBuffer* expected = converted->FindBuffer(kIfd0, kStripOffsets);
    ASSERT_NE(made, nullptr);
    ASSERT_NE(expected, nullptr);
    ASSERT_EQ(made->GetLength(), expected->GetLength());
    EXPECT_EQ(std::memcmp(made->GetData(), expected->GetData(), made->GetLength()), 0);
}

// A CMOS readout frame holds rows of 8,448 samples whatever the image's width: the preview, of the
// image's size, is made of blocks over the image alone. Blocks sized from the frame's width showed
// the frame's corner, the image squeezed into a fifth of the preview beside the dark overscan.
TEST(CaptureManagerPreview, ThePreviewShowsTheImageOfAWideReadoutFrame)
{
    CInstalledDebugManager<> debug;
    const int32_t width = 8448, height = 160, imageWidth = 96, imageHeight = 64;
    std::vector<uint16_t> mosaic(size_t(width) * height, 0);
    for (int32_t y = 0; y < imageHeight; ++y)
        for (int32_t x = 0; x < imageWidth; ++x)
            mosaic[size_t(y) * width + x] = uint16_t(1000 + x * 20 + y * 10);
    CRawImageFile document(CFileSpec("/nowhere/F.vxf"), true, 0);
    CRawTiffHeader* header = document.SetRawTiffHeader(new CRawTiffHeader);
    ASSERT_TRUE(CRawImageFileData::SetRawSize(header, width, height));
    ASSERT_TRUE(CRawImageFileData::SetRawCrop(header, CXRect(0, 0, imageWidth, imageHeight)));
    CCameraData data(nullptr, nullptr, false, header);
    data.SetCorrectedBuffer(mosaic.data(), width, height);
    ASSERT_TRUE(data.MakePreview(&document));

    int32_t previewWidth = 0, previewHeight = 0;
    ASSERT_TRUE(header->GetIntegerTag(kIfd0, kImageWidth, previewWidth));
    ASSERT_TRUE(header->GetIntegerTag(kIfd0, kImageLength, previewHeight));
    EXPECT_EQ(previewWidth, imageWidth / 2);
    EXPECT_EQ(previewHeight, imageHeight / 2);
    const CRawTiffBuffer* made = header->FindBuffer(kIfd0, kStripOffsets);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->GetLength(), uint32_t(previewWidth) * uint32_t(previewHeight) * 6);
    // Every pixel shows the image, brighter to the right and downwards.
    const uint16_t* pixels = made->GetData();
    int32_t dark = 0;
    for (int32_t i = 0; i < previewWidth * previewHeight * 3; ++i)
        dark += pixels[i] == 0 ? 1 : 0;
    EXPECT_EQ(dark, 0);
    const auto green = [&](int32_t x, int32_t y) { return pixels[(size_t(y) * previewWidth + x) * 3 + 1]; };
    EXPECT_GT(green(previewWidth - 1, 0), green(0, 0));
    EXPECT_GT(green(0, previewHeight - 1), green(0, 0));
}

// Without a finished slot there is nothing to finish; a failed slot is released without a file.
TEST_F(CaptureManagerWrite, NothingIsWrittenWithoutAFinishedCapture)
{
    auto manager = Manager(2);
    CTestCamera camera;
    const std::string path = fFolder.Path("A.vxf");
    {
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        TakeLogEntries();
        EXPECT_EQ(manager->Capture(&document, &camera, nullptr, nullptr, nullptr, false), -1);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureManager::Capture Invalid Index"));
    }
    Finish(*manager, 0, 5);
    manager->GetSlot(0)->fResult = -1;
    {
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        TakeLogEntries();
        EXPECT_EQ(manager->Capture(&document, &camera, nullptr, nullptr, nullptr, false), -1);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureManager::Capture No RawTiffHeader/failed -1 for id: 5"));
    }
    EXPECT_TRUE(manager->GetSlot(0)->IsIdle());
    EXPECT_EQ(manager->GetSlot(0)->GetHeader(), nullptr);
    EXPECT_TRUE(fFolder.Names().empty());
}

// The shutter is ExposureTime, else round(1000 x 2^-ShutterSpeedValue) / 1000, else 0; the
// aperture and focal length are 0 when absent; the maker-note data of tags 23 and 24 is cut to
// 64 bytes; the added correction bits travel along.
TEST_F(CaptureManagerWrite, TheCameraSettingsComeFromTheCapturesHeader)
{
    const struct {
        const char* fWhat;
        bool fExposure;
        double fShutterSpeed;   // NaN: none
        uint32_t fShutter;
        bool fLens;
    } cases[] = {
        {"exposure time", true, 3.0, (1u << 16) | 60, true},
        {"shutter speed 6", false, 6.0, (16u << 16) | 1000, true},
        {"shutter speed -1.5", false, -1.5, (2828u << 16) | 1000, false},
        {"neither", false, std::nan(""), 0, false},
    };
    int32_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        auto manager = Manager(1);
        Finish(*manager, 0, ++id);
        CRemoteCapture* slot = manager->GetSlot(0);
        slot->fAddedCorrectionBits = 0x800;
        CRawTiffHeader* header = slot->GetHeader();
        header->RemoveTag(kExifIfd, kExposureTime);
        header->RemoveTag(kExifIfd, kShutterSpeedValue);
        header->RemoveTag(kExifIfd, kFNumber);
        header->RemoveTag(kExifIfd, kFocalLength);
        if (c.fExposure)
            ASSERT_TRUE(header->SetRationalTag(kExifIfd, kExposureTime, (1u << 16) | 60));
        if (!std::isnan(c.fShutterSpeed))
            ASSERT_TRUE(header->SetMultiDoubleTag(kExifIfd, kShutterSpeedValue, &c.fShutterSpeed, 1, 10));
        if (c.fLens) {
            ASSERT_TRUE(header->SetRationalTag(kExifIfd, kFNumber, (56u << 16) | 10));
            ASSERT_TRUE(header->SetRationalTag(kExifIfd, kFocalLength, (80u << 16) | 1));
        }
        std::vector<uint8_t> a(40), b(40);
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = uint8_t(i);
            b[i] = uint8_t(100 + i);
        }
        ASSERT_TRUE(header->SetTag(kMakerNoteIfd, 23, 1, 40, 0, a.data(), false));
        ASSERT_TRUE(header->SetTag(kMakerNoteIfd, 24, 1, 40, 0, b.data(), false));
        CTestCamera camera;
        const std::string path = fFolder.Path("S" + std::to_string(id) + ".vxf");
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        ASSERT_EQ(manager->Capture(&document, &camera, nullptr, nullptr, nullptr, false), 0);
        EXPECT_EQ(camera.GetCameraExposure(), c.fShutter);
        EXPECT_EQ(camera.GetCameraAperture(), c.fLens ? (56u << 16) | 10 : 0u);
        EXPECT_EQ(camera.GetFocalLength(), c.fLens ? (80u << 16) | 1 : 0u);
        std::vector<uint8_t> note(a);
        note.insert(note.end(), b.begin(), b.begin() + 24);
        EXPECT_EQ(camera.GetCaptureMakerNoteData(), note);
        EXPECT_EQ(camera.GetAddedCorrectionBits(), 0x800u);
        // With no other work the file is written whole at once, under its final name alone.
        EXPECT_EQ(RawSamplesOf(path).size(), fConverted.back()->fMosaic.size());
        EXPECT_EQ(fFolder.Names(), std::vector<std::string>{"S" + std::to_string(id) + ".vxf"});
        fs::remove(path);
    }
}

// A capture whose raw-correction flags leave the calibration to the reader (bit 13 clear) lost
// its own block with the data behind its header: it is written with the back's block, so that
// its raw samples read back, corrected by the reader. One whose samples were corrected keeps none.
TEST_F(CaptureManagerWrite, ACaptureLeftToTheReaderKeepsTheBacksCalibrationBlock)
{
    for (const bool corrected : {true, false}) {
        SCOPED_TRACE(corrected ? "corrected" : "left to the reader");
        auto manager = Manager(1);
        const sConverted& c = Finish(*manager, 0, corrected ? 31 : 32);
        CRawTiffHeader* header = manager->GetSlot(0)->GetHeader();
        const uint64_t flags = CRawImageFileData::GetRawCorrectionFlags(header);
        ASSERT_TRUE(CRawImageFileData::SetRawCorrectionFlags(
            header, corrected ? flags | 0x2000 : flags & ~uint64_t(0x2000)));
        header->RemoveTag(kMakerNoteIfd, kCorrectionDataMaker);
        const std::vector<uint8_t>& block = c.fCapture.fCalibrationBlock;
        ASSERT_GT(block.size(), 8u);
        CCalibratedCamera camera(block);
        const std::string path = fFolder.Path(corrected ? "C.vxf" : "R.vxf");
        {
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            ASSERT_EQ(manager->Capture(&document, &camera, nullptr, nullptr, nullptr, false), 0);
        }
        auto written = HeaderOf(path);
        ASSERT_NE(written, nullptr);
        uint32_t offset = 0, count = 0;
        ASSERT_EQ(CRawImageFileData::GetCorrectionDataLocation(written.get(), offset, count), !corrected);
        const std::vector<uint16_t> samples = RawSamplesOf(path);
        EXPECT_EQ(samples.size(), c.fMosaic.size());
        if (corrected) {
            EXPECT_EQ(samples, c.fMosaic);
            continue;
        }
        const std::vector<uint8_t> bytes = WholeFileBytes(path);
        ASSERT_EQ(count, block.size());
        ASSERT_LE(uint64_t(offset) + count, bytes.size());
        EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + offset));
    }
}

// With other work pending, the document goes into the record without its raw data and the
// writer writes the compressed raw data: while the writer is held the file is not there under
// its final name, WaitForWrite without waiting answers false and the capture-id record holds
// the final size; once confirmed, the file out is the final name (0x00C80004), the record is
// cleared and the file holds the raw samples of the whole-file road.
TEST_F(CaptureManagerWrite, ADeferredWriteTakesItsFinalNameOnlyWhenConfirmed)
{
    CTestCamera camera;
    // The whole-file road for the same capture.
    const std::string wholePath = fFolder.Path("WHOLE.vxf");
    {
        auto manager = Manager(2);
        Finish(*manager, 0, 7, 3);
        CRawImageFile document(CFileSpec(wholePath.c_str()), true, 0);
        ASSERT_EQ(manager->Capture(&document, &camera, nullptr, nullptr, nullptr, false), 0);
    }
    const std::vector<uint16_t> expected = RawSamplesOf(wholePath);
    ASSERT_FALSE(expected.empty());

    for (const bool withListener : {false, true}) {
        SCOPED_TRACE(withListener ? "listener" : "file spec out");
        auto manager = Manager(2);
        Finish(*manager, 0, 7, 3);
        Busy(*manager, 1, 8);
        const std::string path = fFolder.Path(withListener ? "L.vxf" : "D.vxf");
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        fFactory.fFactory.Close();
        ASSERT_EQ(manager->Capture(&document, &camera, nullptr, nullptr, nullptr, false), 0);
        EXPECT_FALSE(fs::exists(path));
        const uint64_t id = document.GetImageUniqueID();

        CRecordingListener listener;
        CFileSpec out;
        EXPECT_TRUE(manager->WriteCapture(CFileSpec(), withListener ? &listener : nullptr, nullptr));
        fFactory.fFactory.AwaitWriter(withListener ? 2 : 1);
        uint32_t result = 0;
        EXPECT_FALSE(manager->WaitForWrite(&result, &out, withListener ? &listener : nullptr, false));
        EXPECT_NE(CachedSize(id == 0 ? 7 : id), 0u);
        EXPECT_FALSE(fs::exists(path));

        fFactory.fFactory.Open();
        EXPECT_TRUE(manager->WaitForWrite(&result, &out, withListener ? &listener : nullptr, true));
        if (withListener) {
            EXPECT_EQ(result, kNoManagerWork);
            EXPECT_EQ(listener.fFiles, std::vector<std::string>{path});
        } else {
            EXPECT_EQ(result, kFileOut);
            EXPECT_EQ(out.GetPath(), path);
        }
        EXPECT_EQ(CachedSize(id == 0 ? 7 : id), 0u);
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(RawSamplesOf(path), expected);
        {
            // Its preview reads back as stored packed.
            CRawImageFile reader(CFileSpec(path.c_str()), false, 0);
            int32_t w = 4000, h = 4000;
            bool marked = false;
            EXPECT_EQ(reader.ReadUngainedPreview(nullptr, w, h, marked, false, false), 0);
            EXPECT_TRUE(marked);
            EXPECT_GT(w * h, 0);
        }
        auto written = HeaderOf(path);
        ASSERT_NE(written, nullptr);
        int32_t compression = 0;
        EXPECT_TRUE(written->GetIntegerTag(kRawIfd, kCompression, compression));
        EXPECT_EQ(compression, 7);
        // Nothing pending any more; nothing but final names in the folder.
        EXPECT_TRUE(manager->WaitForWrite(&result, &out, nullptr, false));
        EXPECT_EQ(result, kNoManagerWork);
        Idle(*manager, 1);
    }
    for (const std::string& name : fFolder.Names())
        EXPECT_NE(name[0], '.') << name;
}

// Two captures finished while the writer is held fill the two records; they are written in
// the order they were filled, each file with its own capture.
TEST_F(CaptureManagerWrite, TheTwoRecordsAlternate)
{
    CTestCamera camera;
    auto manager = Manager(3);
    fFactory.fFactory.Close();
    Busy(*manager, 2, 30);
    std::vector<std::string> paths;
    std::vector<std::vector<uint16_t>> mosaics;
    for (int32_t n = 0; n < 2; ++n) {
        sConverted& c = Finish(*manager, n, 20 + n, 11 + n);
        mosaics.push_back(c.fMosaic);
        paths.push_back(fFolder.Path("R" + std::to_string(n) + ".vxf"));
        CRawImageFile document(CFileSpec(paths.back().c_str()), true, 0);
        ASSERT_EQ(manager->Capture(&document, &camera, nullptr, nullptr, nullptr, false), 0);
    }
    EXPECT_NE(mosaics[0], mosaics[1]);
    CRecordingListener listener;
    EXPECT_TRUE(manager->WriteCapture(CFileSpec(), &listener, nullptr));   // the first record
    fFactory.fFactory.Open();
    EXPECT_TRUE(manager->WriteCapture(CFileSpec(), &listener, nullptr));   // waits, then the second
    uint32_t result = 0;
    EXPECT_TRUE(manager->WaitForWrite(&result, nullptr, &listener, true));
    EXPECT_EQ(listener.fFiles, paths);
    for (size_t n = 0; n < paths.size(); ++n) {
        SCOPED_TRACE(paths[n]);
        auto samples = RawSamplesOf(paths[n]);
        ASSERT_EQ(samples.size(), mosaics[n].size());
        EXPECT_TRUE(samples == mosaics[n]);
    }
}

// A manager that ends with a filled record hands it to the writer first: no capture is lost.
TEST_F(CaptureManagerWrite, EndingTheManagerFinishesItsWrites)
{
    CTestCamera camera;
    const std::string path = fFolder.Path("E.vxf");
    std::vector<uint16_t> mosaic;
    {
        auto manager = Manager(2);
        mosaic = Finish(*manager, 0, 9, 4).fMosaic;
        Busy(*manager, 1, 10);
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        ASSERT_EQ(manager->Capture(&document, &camera, nullptr, nullptr, nullptr, false), 0);
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_TRUE(RawSamplesOf(path) == mosaic);
    EXPECT_EQ(fFolder.Names(), std::vector<std::string>{"E.vxf"});
}

// A process killed after the header went into the record and before the writer confirmed the
// raw data leaves no file under the final name; its temporary goes at the next start.
TEST_F(CaptureManagerWrite, AWriteCutOffLeavesNoFileUnderTheFinalName)
{
    const std::string path = fFolder.Path("K.vxf");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CTaskManagerMac tasks;
        CTestCamera camera;
        auto manager = std::make_unique<CCaptureManager>(nullptr, 2, &tasks, TestClock, nullptr, nullptr);
        CRemoteCapture* slot = manager->GetSlot(0);
        const sCaptureParameters p = Parameters(5);
        slot->SetTemporaryCount((p.fWidth + 64) * (p.fHeight + 64));
        uint32_t size = 0;
        uint8_t* buffer = manager->CompressionBuffer(slot, &size);
        auto c = Convert(p, tasks, slot->fCompressorTask, buffer, size, slot->TemporaryBuffer());
        slot->fHeader = c->fTarget.release();
        slot->SetCameraData(c->fConverter.release());
        slot->fImageId = 3;
        slot->fIdle = 0;
        slot->fReady = 1;
        manager->GetSlot(1)->fIdle = 0;
        manager->GetSlot(1)->fImageId = 4;
        fFactory.fFactory.Close();
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        const int32_t result = manager->Capture(&document, &camera, nullptr, nullptr, nullptr, false);
        manager->WriteCapture(CFileSpec(), nullptr, nullptr);
        fFactory.fFactory.AwaitWriter(1);
        if (result == 0)
            kill(getpid(), SIGKILL);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not reach the write";
    EXPECT_FALSE(fs::exists(path));
    const std::vector<std::string> left = fFolder.Names();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0][0], '.');
    EXPECT_GE(gStreamFactory->RemoveStaleTemporaries(CFileSpec(fFolder.Path().c_str())), 1);
    EXPECT_TRUE(fFolder.Names().empty());
}

// While the writer still writes the previous capture, the proxy's write shows the preview of a
// capture that arrived meanwhile instead of waiting behind the writer; it then hands the next
// write to the manager.
TEST_F(CaptureManagerWrite, TheProxysWriteShowsArrivingPreviewsWhileTheWriterIsBusy)
{
    CTestCamera finisher;
    auto manager = Manager(2);
    Finish(*manager, 0, 7, 3);
    Busy(*manager, 1, 8);
    const std::string path = fFolder.Path("P.vxf");
    {
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        fFactory.fFactory.Close();
        ASSERT_EQ(manager->Capture(&document, &finisher, nullptr, nullptr, nullptr, false), 0);
        ASSERT_TRUE(manager->WriteCapture(CFileSpec(), nullptr, nullptr));
    }
    fFactory.fFactory.AwaitWriter(1);   // the writer holds the first capture's raw data

    // The preview of the capture that arrived opens the writer's way. Should no preview come, a
    // watchdog opens it, so that the test fails instead of waiting for ever.
    struct sShown {
        CGatedFactory* fGate;
        std::atomic<int32_t> fCalls{0};
        static void Receive(int32_t, int32_t, int32_t, int32_t, const uint16_t*, void* data, double,
                            const sCaptureSettingsBlock*, int32_t)
        {
            auto* shown = static_cast<sShown*>(data);
            ++shown->fCalls;
            shown->fGate->Open();
        }
    } shown{&fFactory.fFactory};
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!ended.wait_for(lock, std::chrono::seconds(30), [&] { return done; }))
            fFactory.fFactory.Open();
    });

    std::unique_ptr<CCaptureFetcher> fetcher = FetcherWith({3});
    manager->SetFetcher(fetcher.get());
    CManagedCamera camera;
    ASSERT_TRUE(camera.Allocate(64, 48, &sShown::Receive, &shown));
    camera.Take(std::move(manager), std::move(fetcher));
    const std::string next = fFolder.Path("Q.vxf");
    EXPECT_EQ(camera.WriteKV(CFileSpec(next.c_str()), 0), CCamera::kManagerWritten);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    EXPECT_EQ(shown.fCalls, 1);
    EXPECT_EQ(camera.GetLastPreviewId(), 3);
    EXPECT_TRUE(fs::exists(path));   // the first capture's file came out whole meanwhile
}
