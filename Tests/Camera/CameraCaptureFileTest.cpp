// The camera controller's capture files: written whole on one processor or outside the pipeline,
// header first and raw data by the background writer while the pipeline fetches, each file under
// a temporary name until it is whole; the wait for the writer, the file named to the capture
// flow, the separately stored shots and the merged shot block, cancels and failed writes.
#include "UCamera.h"

#include "ConvertedCapture.h"
#include "CountingTaskManager.h"
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "UCameraMemory.h"
#include "UCaptureFlow.h"
#include "UCaptureGenerator.h"
#include "UClock.h"
#include "UDevelopmentDriver.h"
#include "UGenImage.h"
#include "UImageDataMacNG.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStreamFactoryMac.h"
#include "UThreadMessage.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> CaptureFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The platform's factory; the writer thread's opens (descriptor mode) wait until the virtual
// clock has passed the release time.
class CSlowCaptureWriterFactory : public CStreamFactoryMac {
public:
    using CStreamFactoryMac::OpenStream;
    CStream* OpenStream(CFileSpec& fileSpec) override
    {
        if (fileSpec.GetAccessMode() == CFileSpec::kAccessWriteDescriptor && fClock)
            while (fClock->Peek() < fRelease.load())
                std::this_thread::yield();
        return CStreamFactoryMac::OpenStream(fileSpec);
    }
    CVirtualClock* fClock = nullptr;
    std::atomic<int64_t> fRelease{0};
};

class CCaptureFileCamera : public CCamera {
public:
    explicit CCaptureFileCamera(CImageData* imageData = nullptr) : CCamera(imageData) {}
    ~CCaptureFileCamera() override = default;
    uint32_t GetMilliseconds() override { return uint32_t(CurrentClock().NowMilliseconds()); }
    std::string GetHostVersion() override { return "3.0.0 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    bool FetchesThroughPipeline() override { return fPipeline; }

    bool HasWriter() const { return fRawDataWriter != nullptr; }
    // Ends the writer's thread as a crash of it would: no answer to anything posted later.
    void EndWriterThread()
    {
        CThreadMessage quit(kMessageQuit);
        fRawDataWriter->PostToThread(quit);
    }
    // A multi-shot pool whose shot block holds `samples` first.
    void SetShotBlock(const std::vector<uint16_t>& samples)
    {
        fCameraMemory = std::make_unique<CCameraMemory>();
        fCameraMemory->SetMode(CCameraMemory::kMultiShot, 0);
        fCameraMemory->SetBufferSize(int32_t(samples.size()));
        uint16_t* block = fCameraMemory->GetShotBlock(0);
        std::copy(samples.begin(), samples.end(), block);
    }
    bool HasShotBlock() const { return fCameraMemory && fCameraMemory->GetShotBlockEntry(); }
    std::vector<uint16_t>& DarkFrameList() { return fDarkFrameList; }

    bool fPipeline = false;
};

// A flow that records the files it is asked to open.
class CCaptureOpeningFlow : public CCaptureFlow {
public:
    CCaptureOpeningFlow(CTaskManager* manager, CImageData* imageData) : CCaptureFlow(manager, imageData) {}
    void OpenFile(const CFileSpec& file) override { fOpened.push_back(file.GetPath()); }
    std::vector<std::string> fOpened;
};

class CCancelledCaptureProgress : public CProgress {
public:
    bool IsCancelled() override { return true; }
};

sCaptureParameters CaptureFileParameters(int32_t seed)
{
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 24;
    p.fHeight = 16;
    p.fCalibration = "plain";
    p.fColorTags = false;
    p.fEncoding = 1;
    p.fSeed = uint32_t(seed);
    return p;
}

class CameraCaptureFile : public testing::Test {
protected:
    void SetUp() override
    {
        InstallClock(&fClock);
        fFactory.fClock = &fClock;
        fSaved = gStreamFactory;
        gStreamFactory = &fFactory;
    }
    void TearDown() override
    {
        fFactory.fRelease = 0;
        gStreamFactory = fSaved;
        InstallClock(nullptr);
    }

    // A capture document with the converted header of a generated capture (its raw samples held
    // as 16-bit values, as the controller holds them), to be written as `name`; the samples the
    // file must hold are kept under the name.
    std::unique_ptr<CRawImageFile> Document(const std::string& name, int32_t seed = 1)
    {
        sCaptureResult capture;
        std::string why;
        EXPECT_EQ(MakeCapture(CaptureFileParameters(seed), capture, &why), 0) << why;
        std::unique_ptr<CRawTiffHeader> header = ConvertedInMemory(capture.fBytes);
        EXPECT_NE(header, nullptr);
        if (!header)
            return nullptr;
        const CRawTiffBuffer* strip = header->FindBuffer(kRawIfd, kStripOffsets);
        EXPECT_NE(strip, nullptr);
        if (strip) {
            const auto* samples = static_cast<const uint16_t*>(strip->GetData());
            fExpected[name].assign(samples, samples + strip->GetLength() / 2);
        }
        auto document = std::make_unique<CRawImageFile>(CFileSpec(fFolder.Path(name).c_str()), true, 0);
        document->SetRawTiffHeader(header.release());
        return document;
    }

    // The size of the one file under a temporary name; 0 when there is none.
    uint64_t TemporaryFileSize()
    {
        for (const std::string& name : fFolder.Names())
            if (!name.ends_with(".vxf"))
                return CaptureFileBytes(fFolder.Path(name)).size();
        return 0;
    }

    // Only whole files in the folder.
    void ExpectNoTemporaryFiles()
    {
        for (const std::string& name : fFolder.Names())
            EXPECT_TRUE(name.ends_with(".vxf")) << name;
    }

    // The file passes the independent readers.
    static void ExpectReadable(const std::string& path)
    {
        if (HasProgram("tiffdump")) {
            const sCommandResult dump = RunCommand("tiffdump '" + path + "'");
            EXPECT_EQ(dump.fStatus, 0) << dump.fOutput;
            EXPECT_EQ(dump.fOutput.find("rror"), std::string::npos) << dump.fOutput;
        }
        if (HasProgram("exiftool")) {
            const sCommandResult check = RunCommand("exiftool -validate -warning -a '" + path + "'");
            EXPECT_EQ(check.fOutput.find("Error"), std::string::npos) << check.fOutput;
        }
    }

    CVirtualClock fClock;
    CSlowCaptureWriterFactory fFactory;
    CStreamFactory* fSaved = nullptr;
    CInstalledDebugManager<> fDebug;
    CFixtureFolder fFolder;
    std::map<std::string, std::vector<uint16_t>> fExpected;
};

}   // namespace

// One processor, or no pipeline: no writer, every capture whole at once, under its own name
// only, with the samples of the capture.
TEST_F(CameraCaptureFile, WithoutTheWriterEveryCaptureIsWrittenWhole)
{
    const struct {
        int16_t fProcessors;
        bool fPipeline;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fProcessors << " processors, pipeline " << c.fPipeline);
        CCountingTaskManager tasks(c.fProcessors);
        CCaptureFileCamera camera;
        camera.SetTaskManager(&tasks);
        const int32_t started = tasks.fStarted;
        camera.fPipeline = c.fPipeline;
        const std::string name = "single" + std::to_string(c.fProcessors) + ".vxf";
        auto document = Document(name);
        camera.WriteKV(document.get());
        EXPECT_FALSE(camera.HasWriter());
        EXPECT_EQ(camera.GetPendingJobId(), 0u);
        EXPECT_EQ(tasks.fStarted, started);
        EXPECT_EQ(camera.WriteKV(CFileSpec(fFolder.Path(name).c_str()), 0), CCamera::kNoManagerWrite);
        const std::vector<uint16_t> samples = RawSamplesOf(fFolder.Path(name));
        ASSERT_FALSE(samples.empty());
        EXPECT_EQ(samples, fExpected[name]);
        ExpectReadable(fFolder.Path(name));
        // A one-shot document never asks for the shot block.
        EXPECT_FALSE(camera.HasShotBlock());
    }
    ExpectNoTemporaryFiles();
}

// Two processors while the pipeline fetches: the header at once under a temporary name, the
// raw data once the proxy's write posts the job; the next capture waits for that job (the writer
// slowed), then the flow is asked to open the first file, whole under its name.
TEST_F(CameraCaptureFile, WhileThePipelineFetchesTheWriterFinishesTheFile)
{
    CCountingTaskManager tasks(2);
    CImageDataMacNG imageData;
    CCaptureOpeningFlow flow(&tasks, &imageData);
    imageData.fCaptureFlow = &flow;
    CCaptureFileCamera camera(&imageData);
    camera.SetTaskManager(&tasks);
    const int32_t started = tasks.fStarted;
    camera.fPipeline = true;
    const std::string first = fFolder.Path("A.vxf"), second = fFolder.Path("B.vxf");
    auto documentA = Document("A.vxf", 1);
    auto documentB = Document("B.vxf", 2);

    // The capture's finish writes the header at once; the record passes while its raw data waits.
    CCaptureInfo record(documentA.get());
    EXPECT_EQ(camera.FinishCaptureFile(record, nullptr, 0, 0, false), 0);
    EXPECT_EQ(record.GetStatus(), CCaptureInfo::kStatusDone);
    ASSERT_TRUE(camera.HasWriter());
    EXPECT_EQ(tasks.fStarted, started + 1);
    EXPECT_EQ(camera.GetPendingJobId(), documentA->GetImageUniqueID());
    EXPECT_FALSE(gStreamFactory->Exists(CFileSpec(first.c_str())));
    EXPECT_EQ(fFolder.Names().size(), 1u);   // A's header under its temporary name
    EXPECT_GT(TemporaryFileSize(), 0u);

    fFactory.fRelease = fClock.Peek() + 1500;
    EXPECT_EQ(camera.WriteKV(CFileSpec(first.c_str()), 0), CCamera::kNoManagerWrite);
    EXPECT_TRUE(camera.IsRawDataWriterBusy());
    EXPECT_EQ(camera.GetPendingJobId(), 0u);

    camera.WriteKV(documentB.get());
    EXPECT_GE(camera.GetWriterWaitTime(), 1400u);
    EXPECT_FALSE(camera.IsRawDataWriterBusy());
    EXPECT_EQ(flow.fOpened, std::vector<std::string>{first});
    EXPECT_EQ(RawSamplesOf(first), fExpected["A.vxf"]);
    EXPECT_FALSE(fExpected["A.vxf"].empty());
    ExpectReadable(first);
    EXPECT_EQ(camera.GetPendingJobId(), documentB->GetImageUniqueID());

    // B goes the same way; the camera's end waits for it.
    EXPECT_EQ(camera.WriteKV(CFileSpec(second.c_str()), 0), CCamera::kNoManagerWrite);
    camera.WriteKV(nullptr);
    EXPECT_TRUE(camera.IsRawDataWriterBusy());
    camera.WriteKV(Document("C.vxf", 3).get());
    EXPECT_EQ(flow.fOpened, (std::vector<std::string>{first, second}));
    EXPECT_EQ(RawSamplesOf(second), fExpected["B.vxf"]);
}

// A background write that fails (the file size limit) and a writer whose thread ended: the
// wait ends, the unfinished file goes, nothing is named to the flow, and the next capture gets a
// writer again.
TEST_F(CameraCaptureFile, AFailedBackgroundWriteLeavesNoFile)
{
    for (const bool threadEnds : {false, true}) {
        SCOPED_TRACE(threadEnds ? "thread ended" : "write failed");
        CCountingTaskManager tasks(2);
        CImageDataMacNG imageData;
        CCaptureOpeningFlow flow(&tasks, &imageData);
        imageData.fCaptureFlow = &flow;
        CCaptureFileCamera camera(&imageData);
        camera.SetTaskManager(&tasks);
        const int32_t started = tasks.fStarted;
        camera.fPipeline = true;
        const std::string name = threadEnds ? "ended.vxf" : "limited.vxf";
        auto document = Document(name);
        auto next = Document("next.vxf", 4);
        camera.WriteKV(document.get());
        ASSERT_TRUE(camera.HasWriter());
        const uint64_t headerSize = TemporaryFileSize();
        ASSERT_GT(headerSize, 0u);
        TakeLogEntries();
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
        if (threadEnds) {
            camera.EndWriterThread();
        } else {
            rlimit limited = saved;
            limited.rlim_cur = headerSize + 16;   // the header fits, the raw data does not
            setrlimit(RLIMIT_FSIZE, &limited);
        }
        camera.WriteKV(CFileSpec(fFolder.Path(name).c_str()), 0);
        // The next capture waits for the job.
        camera.WriteKV(next.get());
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(flow.fOpened.empty());
        EXPECT_FALSE(gStreamFactory->Exists(CFileSpec(fFolder.Path(name).c_str())));
        EXPECT_TRUE(LogHas(log, threadEnds ? "the writer ended before it wrote" : "was not written")) << log.size();
        // A writer again, for the next capture's header.
        EXPECT_TRUE(camera.HasWriter());
        EXPECT_EQ(tasks.fStarted, started + (threadEnds ? 2 : 1));
        EXPECT_EQ(camera.GetPendingJobId(), next->GetImageUniqueID());
    }
}

// A direct write cut off by the file size limit leaves no file and the capture fails with -23;
// a cancel gives -2 and state 3; a document without its raw header gives -23.
TEST_F(CameraCaptureFile, FinishingReportsCancelsAndFailedFiles)
{
    CCountingTaskManager tasks(1);
    CCaptureFileCamera camera;
    camera.SetTaskManager(&tasks);
    {
        auto whole = Document("whole.vxf");
        camera.WriteKV(whole.get());
        const uint64_t wholeSize = CaptureFileBytes(fFolder.Path("whole.vxf")).size();
        ASSERT_GT(wholeSize, 1000u);
        auto document = Document("limited.vxf");
        CCaptureInfo record(document.get());
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = wholeSize - 100;
        setrlimit(RLIMIT_FSIZE, &limited);
        TakeLogEntries();
        const int32_t result = camera.FinishCaptureFile(record, nullptr, 0, 0, false);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(result, -23);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "was not written"));
        EXPECT_FALSE(gStreamFactory->Exists(CFileSpec(fFolder.Path("limited.vxf").c_str())));
    }
    {
        auto document = Document("cancelled.vxf");
        CCaptureInfo record(document.get());
        CCancelledCaptureProgress progress;
        CProgressRelay relay(&progress);
        EXPECT_EQ(camera.FinishCaptureFile(record, &relay, 0, 0, false), -2);
        EXPECT_EQ(record.GetStatus(), 3);
        EXPECT_FALSE(gStreamFactory->Exists(CFileSpec(fFolder.Path("cancelled.vxf").c_str())));
    }
    {
        CRawImageFile document(CFileSpec(fFolder.Path("empty.vxf").c_str()), true, 0);
        CCaptureInfo record(&document);
        EXPECT_EQ(camera.FinishCaptureFile(record, nullptr, 0, 0, false), -23);
        EXPECT_EQ(record.GetStatus(), CCaptureInfo::kStatusDone);
        EXPECT_FALSE(gStreamFactory->Exists(CFileSpec(fFolder.Path("empty.vxf").c_str())));
    }
    ExpectNoTemporaryFiles();
}

// Separately stored shots: the shot image with its tables and lists, the data format by shot
// count, the flag cleared and the image given up.
TEST_F(CameraCaptureFile, TheShotImageIsStoredWithItsTables)
{
    const struct {
        int32_t fShots;
        int32_t fFormat;
    } cases[] = {{4, 10}, {16, 12}, {6, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fShots << " shots");
        CCountingTaskManager tasks(1);
        CCaptureFileCamera camera;
        camera.SetTaskManager(&tasks);
        const std::string name = "shots" + std::to_string(c.fShots) + ".vxf";
        auto document = Document(name);
        ASSERT_TRUE(document->SetMultiShotInfo(c.fShots, nullptr));
        CXRect crop;
        ASSERT_TRUE(CRawImageFileData::GetRawCrop(document->GetRawHeader(), crop));
        const int32_t width = crop.GetWidth(), height = crop.GetHeight();
        auto* image = new CGenImage(width, height, c.fShots, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed,
                                    nullptr, -1);
        auto* pixels = static_cast<uint16_t*>(image->fBuffer);
        for (int32_t i = 0; i < width * height * c.fShots; ++i)
            pixels[i] = uint16_t(1000 + i * 7);
        const std::vector<uint16_t> expected(pixels, pixels + width * height * c.fShots);
        camera.SetShotImage(image, true);
        for (int32_t i = 0; i < CCamera::kMultiShotTableSize; ++i) {
            camera.GetMsOffsets()[i] = i;
            camera.GetMsScalesA()[i] = 100 + i;
            camera.GetMsScalesB()[i] = -i;
        }
        camera.SetMultiColumnData(new int32_t[2]{3, 7}, 2);
        const uint16_t blemishes[] = {1, 2, 3, 4};
        camera.SetBlemishList(blemishes, 2);
        camera.DarkFrameList() = {5, 6};
        const uint8_t x[] = {0, 1}, y[] = {1, 0};
        camera.SetMultiShotPosList(x, y, 2);

        camera.WriteKV(document.get());
        EXPECT_EQ(camera.GetShotImage(), nullptr);
        EXPECT_FALSE(camera.IsShotImageValid());
        const std::string path = fFolder.Path(name);
        auto header = HeaderOf(path);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(CRawImageFileData::GetDataFormat(header.get(), kRawIfd), c.fFormat);
        const CRawTiffIFD* makerNote = header->GetIFD(kMakerNoteIfd);
        ASSERT_NE(makerNote, nullptr);
        const std::string listing =
            HasProgram("tiffdump") ? RunCommand("tiffdump -o " + std::to_string(makerNote->fOffset) + " '" + path + "'").fOutput
                                   : std::string();
        for (const uint16_t tag : {kMultiHsMaker, kMsMultiColMaker, kBlemishListMaker, kBlackHotPixMaker,
                                   kMultiShotPosMaker}) {
            EXPECT_NE(makerNote->FindTag(tag), nullptr) << tag;
            if (HasProgram("tiffdump"))
                EXPECT_NE(listing.find("\n" + std::to_string(tag) + " (0x"), std::string::npos) << tag << listing;
        }
        const CRawTiffTag* tables = makerNote->FindTag(kMultiHsMaker);
        ASSERT_NE(tables, nullptr);
        EXPECT_EQ(tables->fCount, 192u);
        std::vector<uint16_t> samples = RawSamplesOf(path);
        samples.resize(std::min(samples.size(), expected.size()));
        EXPECT_EQ(samples, expected);
        ExpectReadable(path);
    }
    ExpectNoTemporaryFiles();
}

// A merged multi-shot capture without a shot image: the shot block as three samples per
// position (on the doubled grid for six and sixteen shots).
TEST_F(CameraCaptureFile, TheShotBlockIsStoredAsMergedData)
{
    for (const int32_t shots : {4, 16}) {
        SCOPED_TRACE(testing::Message() << shots << " shots");
        CCountingTaskManager tasks(1);
        CCaptureFileCamera camera;
        camera.SetTaskManager(&tasks);
        const std::string name = "merged" + std::to_string(shots) + ".vxf";
        auto document = Document(name);
        ASSERT_TRUE(document->SetMultiShotInfo(shots, nullptr));
        CXRect crop;
        ASSERT_TRUE(CRawImageFileData::GetRawCrop(document->GetRawHeader(), crop));
        const int32_t scale = shots == 16 ? 2 : 1;
        const size_t count = size_t(crop.GetWidth() * scale) * size_t(crop.GetHeight() * scale) * 3;
        std::vector<uint16_t> block(count);
        for (size_t i = 0; i < count; ++i)
            block[i] = uint16_t(300 + (i * 13) % 60000);
        camera.SetShotBlock(block);
        camera.WriteKV(document.get());
        const std::string path = fFolder.Path(name);
        std::vector<uint16_t> samples = RawSamplesOf(path);
        ASSERT_EQ(samples.size(), count);
        EXPECT_EQ(samples, block);
        int32_t stored = 0;
        auto header = HeaderOf(path);
        ASSERT_NE(header, nullptr);
        int32_t values[33];
        uint32_t n = 33;
        ASSERT_TRUE(header->GetMultiIntegerTag(kMakerNoteIfd, kMultiShotMaker, values, n));
        stored = values[0];
        EXPECT_EQ(stored, shots);
        ExpectReadable(path);
    }
}

// The allocation above the limit fails with the count in the log.
TEST_F(CameraCaptureFile, SafeBufferBeyondTheLimitGivesNone)
{
    CCaptureFileCamera camera;
    camera.SetSafeBufferLimit(1000);
    std::unique_ptr<uint32_t[]> small(camera.SafeBuffer(1000));
    EXPECT_NE(small, nullptr);
    TakeLogEntries();
    EXPECT_EQ(camera.SafeBuffer(1001), nullptr);
    EXPECT_EQ(camera.SafeBuffer(-1), nullptr);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "CCamera::SafeBuffer( 1001 ), cannot allocate memory"));
    EXPECT_TRUE(LogHas(log, "CCamera::SafeBuffer( -1 ), cannot allocate memory"));
}
