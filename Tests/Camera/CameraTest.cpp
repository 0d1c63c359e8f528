// The camera controller without a device: its start-up state and no-device answers, the sensor
// geometry set-up over the memory pool, the busy flag, the tables the merge hands over, the
// raw-correction worker, the split denoise run, the memory estimates, the capture progress and
// the teardown.
#include "UCamera.h"
#include "UCameraMac.h"

#include "CountingTaskManager.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCameraHW.h"
#include "UCameraMemory.h"
#include "UCameraTestSize.h"
#include "UCaptureFetcher.h"
#include "UClock.h"
#include "UMutex.h"
#include "UCaptureGenerator.h"
#include "UGPSHelper.h"
#include "UMorvaneCFCalibration.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "USensorTables.h"
#include "UStream.h"
#include "UStreamFactoryMac.h"
#include "UTaskManagerMac.h"
#include "UThreadMessage.h"
#include "InertVideoCamera.h"
#include "UWorkerTasks.h"
#include "UXMLLut.h"

#include "UTfRawDeNoiser.h"
#include <random>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Counts what the camera asks of the file system.
class CRecordingStreamFactory : public CStreamFactoryMac {
public:
    using CStreamFactoryMac::OpenStream;
    // The count goes up before the base is asked, so a failed open counts as well. The using line
    // above keeps any other overloads of the base visible, which this override would otherwise
    // hide.
    CStream* OpenStream(CFileSpec& fileSpec) override
    {
        ++fOpens;
        return CStreamFactoryMac::OpenStream(fileSpec);
    }
    // The path is noted before the base acts, so an entry proves only that the folder was asked
    // for, not that it exists.
    bool EnsureFolder(const CFileSpec& fileSpec, bool create) override
    {
        fEnsured.push_back(fileSpec.GetPath());
        return CStreamFactoryMac::EnsureFolder(fileSpec, create);
    }
    // Atomic, so that opens from a worker thread can be counted without a race.
    std::atomic<int> fOpens{0};
    std::vector<std::string> fEnsured;
};

// The recording factory as the global one, with a debug manager and a private support folder.
class CCameraFixture {
public:
    // The old global is saved first. The recording factory then goes in before the debug manager
    // is made, so whatever the manager opens while it is set up already passes through it.
    CCameraFixture() : fSaved(gStreamFactory)
    {
        gStreamFactory = &fFactory;
        fDebug = std::make_unique<CInstalledDebugManager<>>();
    }
    // A copy would hold the same saved pointer and put the global back a second time, so copying
    // is ruled out.
    CCameraFixture(const CCameraFixture&) = delete;
    CCameraFixture& operator=(const CCameraFixture&) = delete;
    // Undoes the constructor in reverse. Without the explicit reset, the debug manager would be
    // destroyed only after this body, when the old factory is already back in place.
    ~CCameraFixture()
    {
        fDebug.reset();
        gStreamFactory = fSaved;
    }
    CRecordingStreamFactory fFactory;
    std::unique_ptr<CInstalledDebugManager<>> fDebug;

private:
    // Borrowed, not owned: it is only put back.
    CStreamFactory* fSaved;
};

// A back that reports a connection mode.
class CModeHW : public CCameraHW {
public:
    // Writes the base's field directly. The tests use 1 for normal mode and 0 for a back that is
    // not in it.
    explicit CModeHW(int32_t connectionMode) { fConnectionMode = connectionMode; }
};

// The fields are public so that a test can keep a raw pointer, give the camera ownership, and
// still change the running state and the aperture afterwards.
class CRunningVideo : public CInertVideoCamera {
public:
    bool IsRunning() override { return fRunning; }
    uint32_t GetAperture() override { return fAperture; }
    bool fRunning = true;
    uint32_t fAperture = 0;
};

// A fetcher that notes, when it is deleted, whether the camera still held what its threads use.
class CCheckingFetcher : public CCaptureFetcher {
public:
    // The result goes to a flag of the caller, because the fetcher itself is gone by the time a
    // test can look.
    explicit CCheckingFetcher(bool& sawMemory) : fSawMemory(sawMemory) {}
    ~CCheckingFetcher() override;
    // Must be set before the fetcher is deleted: the destructor follows it without a null check.
    const CCamera* fCamera = nullptr;
    bool& fSawMemory;
};

// A camera with the platform's operations answered plainly and its insides reachable.
class CTestCamera : public CCamera {
public:
    using CCamera::CCamera;
    // Time stands still at 0 for this camera, so no test using it depends on the clock.
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return std::string(); }
    // Leaves the stream pointer untouched, unlike the Mac camera, which is expected to set it to
    // null.
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }

    // Opens up the allocation with a free choice of size, so a test can have a small buffer
    // without a matching sensor type.
    bool Allocate(int32_t width, int32_t height, bool& changed) { return AllocateRawBuffer(width, height, changed); }
    CCameraMemory* Memory() const { return fCameraMemory.get(); }
    // The camera takes ownership and the previous back is destroyed. Call it before setting up the
    // geometry, since size, borders and pool mode are chosen by the back's connection mode.
    void SetHW(std::unique_ptr<CCameraHW> hw) { fHW = std::move(hw); }
    void SetLiveVideo(std::unique_ptr<CVideoCameraInterface> video) { fLiveVideo = std::move(video); }
    using CCamera::fAperture;
    using CCamera::fDelay;
    using CCamera::fDelayBodyType;
    using CCamera::fFocalLength;
    // Moves the fetcher into the camera, so that the camera's teardown deletes it, and gives the
    // camera a new mutex to go with it.
    void SetCaptureObjects(std::unique_ptr<CCaptureFetcher> fetcher)
    {
        fCaptureFetcher = std::move(fetcher);
        fFetcherMutex.reset(NewMutex());
    }
};

// Runs from inside the camera's teardown. The flag becomes true only if both the raw buffer and
// the capture block are still there, which makes it a check on the order of destruction.
CCheckingFetcher::~CCheckingFetcher()
{
    fSawMemory = fCamera->GetRawBuffer() && fCamera->GetCaptureBlock();
}

// Keeps each report as a record instead of showing it, so a test can compare the number of calls
// as well as their values.
class CRecordingProgress : public CProgress {
public:
    void SetCaptureProgress(int32_t value, int32_t total, int32_t remainingSeconds) override
    {
        fCalls.push_back({value, total, remainingSeconds});
    }
    bool IsCancelled() override { return fCancelled; }
    struct sCall {
        int32_t fValue, fTotal, fSeconds;
    };
    std::vector<sCall> fCalls;
    bool fCancelled = false;
};


}   // namespace

TEST(CameraMac, StartsWithoutDeviceAndAnswersItsDefaults)
{
    // Declared before the camera, so that the camera's start-up already uses the recording factory
    // and the camera is destroyed before the globals are put back.
    CCameraFixture fixture;
    CCameraMac camera(nullptr, nullptr, nullptr);

    CCameraHW* hw = camera.GetHW();
    ASSERT_NE(hw, nullptr);
    EXPECT_TRUE(hw->IsBaseDriver());
    EXPECT_EQ(hw->GetSensorType(), 0);
    EXPECT_EQ(hw->GetBackSerial(), 0);
    EXPECT_EQ(hw->GetBaseIso(), 50);
    EXPECT_EQ(hw->GetTimeSource(), &ClockMilliseconds);

    // The camera starts with a type of its own, 6, although the driver above answers 0. The
    // expected size is looked up with false because the back is not in normal mode.
    EXPECT_EQ(camera.GetSensorType(), 6);
    const CRawImageBuffer* buffer = camera.GetRawBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetWidth(), SensorWidthForType(6, false));
    EXPECT_EQ(buffer->GetHeight(), SensorHeightForType(6, false));
    // Without a device the back is not in normal mode: the default borders, and all three
    // planes with their starting values.
    EXPECT_EQ(buffer->GetActiveRect(), CXRect(3, 6, buffer->GetWidth() - 7, buffer->GetHeight() - 4));
    // Each plane is checked at its first and its very last sample, so a fill that stops short of
    // the full width or height shows up.
    for (int32_t id : {CRawImageBuffer::kRawPlane, CRawImageBuffer::kStatPlane4, CRawImageBuffer::kStatPlane5}) {
        const uint16_t* last = buffer->GetPlaneRow(id, buffer->GetHeight() - 1);
        ASSERT_NE(last, nullptr) << id;
        const uint16_t expected = id == CRawImageBuffer::kRawPlane     ? 10
                                  : id == CRawImageBuffer::kStatPlane4 ? 0
                                                                       : 32768;
        EXPECT_EQ(buffer->GetPlane(id)[0], expected);
        EXPECT_EQ(last[buffer->GetWidth() - 1], expected);
    }
    EXPECT_NE(buffer->GetMarkMap(), nullptr);

    EXPECT_EQ(camera.GetISO(), 50.0);
    // The camera answers -1 for a missing serial while its driver answers 0, so the two are not
    // interchangeable.
    EXPECT_EQ(camera.GetBackSerial(), -1);
    for (int16_t channel : {-1, 0, 1, 2})
        EXPECT_EQ(camera.GetCalibrationGain(channel), 1.0) << channel;
    // Neither 0 nor -1 names a back, so there is no correction to hand out and null comes back.
    EXPECT_EQ(camera.GetStreamedCorrection(0), nullptr);
    EXPECT_EQ(camera.GetStreamedCorrection(-1), nullptr);
    // At most the colour table of the raw buffer's preview-row correction, unless already cached.
    EXPECT_LE(fixture.fFactory.fOpens, 1);
    EXPECT_DOUBLE_EQ(camera.GetPixelPitch(), 9e-6);

    for (const char* name : {"", "C MV00012345", "/no/such/file.ccd"}) {
        // Starts as a non-null pointer that is not a real stream, so the null found afterwards
        // must have been written by the call. It is only compared, not followed.
        CStream* stream = reinterpret_cast<CStream*>(&camera);
        EXPECT_FALSE(camera.OpenFallbackCalibration(name, &stream)) << name;
        EXPECT_EQ(stream, nullptr);
    }
    // Releasing null has to be accepted.
    camera.ReleaseStream(nullptr);

    EXPECT_EQ(camera.GetHostVersion(), std::string(ZR_APPLICATION_VERSION) + " Mac");
    // The differences below are unsigned 32-bit, so they stay right when the counter wraps. A
    // start time later than now would give a huge number and fail.
    const uint32_t now = camera.GetMilliseconds();
    EXPECT_LE(now - camera.GetStartTime(), 60000u);
    EXPECT_LE(ClockMilliseconds() - now, 60000u);
    // The logs folder of the support folder was made sure of.
    bool logs = false;
    for (const std::string& path : fixture.fFactory.fEnsured)
        logs = logs || path == gSupportFolderSpec.GetPath() + "/Logs";
    EXPECT_TRUE(logs);
    // The recorded request alone would not show that the folder was made, so the disk is asked
    // too.
    EXPECT_TRUE(std::filesystem::is_directory(gSupportFolderSpec.GetPath() + "/Logs"));
}

TEST(CameraMac, TimeFollowsTheInstalledClock)
{
    CCameraFixture fixture;
    CCameraMac camera(nullptr, nullptr, nullptr);
    {
        // In manual mode the clock moves only through Advance: 7000000 + 30000 gives the 7030000
        // expected below. The end of this block brings the system clock back.
        CScopedVirtualClock clock(7000000, CVirtualClock::eMode::kManual);
        EXPECT_EQ(camera.GetMilliseconds(), 7000000u);
        clock->Advance(30000);
        EXPECT_EQ(camera.GetMilliseconds(), 7030000u);
        // The driver's time source is a function that is called here. It has to follow the same
        // installed clock as the camera.
        EXPECT_EQ(camera.GetHW()->GetTimeSource()(), 7030000u);
    }
    // The system clock again: milliseconds since the system started, never the virtual ones.
    const uint32_t now = camera.GetMilliseconds();
    // The free function is read after the camera, so the difference is small and not negative.
    // Cutting to 32 bits keeps that true across a wrap of the counter.
    EXPECT_LE(uint32_t(uint32_t(GetMilliseconds()) - now), 1000u);
    EXPECT_NE(now, 7030000u);
}

TEST(CameraMac, HostVersionText)
{
    // Longer than the text may be: of the 300 digits 254 remain, and the suffix is still added in
    // full. An empty or null version gives an empty text without the suffix.
    const std::string long300(300, '7');
    const struct {
        const char* fVersion;
        std::string fText;
    } cases[] = {
        {"5.1.2", "5.1.2 Mac"},
        {"", ""},
        {nullptr, ""},
        {long300.c_str(), std::string(254, '7') + " Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fVersion ? c.fVersion : "null");
        EXPECT_EQ(CCameraMac::MakeVersionText(c.fVersion), c.fText);
    }
    // Raw files written by this build must not pass for files of a host older than 2.7.0.
    int major = 0, minor = 0, patch = 0;
    // All three numbers must be read, otherwise the zeros they start with would make the
    // comparison below meaningless.
    ASSERT_EQ(std::sscanf(ZR_APPLICATION_VERSION, "%d.%d.%d", &major, &minor, &patch), 3);
    // Packs the version into one number that sorts like the version, as long as minor and patch
    // stay below 1000: 2.7.0 becomes 2000000 + 7000 + 0 = 2007000.
    EXPECT_GE(major * 1000000 + minor * 1000 + patch, 2007000);
}

TEST(Camera, SensorGeometryLaysOutTheBufferOverThePool)
{
    CCameraFixture fixture;
    struct sCase {
        const char* fWhat;
        int32_t fMode;          // the back's connection mode
        int32_t fType;
        int32_t fBorders[4];    // left, right, top, bottom
    };
    // The border table itself is the raw buffer's; these cases show which set each type takes.
    const sCase cases[] = {
        {"type 8 in normal mode: its sensor borders", 1, 8, {24, 22, 20, 24}},
        {"type 3: the default borders", 1, 3, {3, 7, 6, 4}},
        {"type 7 without normal mode: uniform borders", 0, 7, {4, 4, 4, 4}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // A new camera for each case, so that no geometry is carried over and the state before the
        // first set-up can be checked each time.
        CTestCamera camera;
        camera.SetHW(std::make_unique<CModeHW>(c.fMode));
        // 255 stands for no type set yet. Unlike the Mac camera, this one has no geometry after
        // construction.
        EXPECT_EQ(camera.GetSensorType(), 255);
        EXPECT_EQ(camera.GetRawBuffer(), nullptr);
        EXPECT_TRUE(camera.SetupSensorGeometry(c.fType, 0));
        EXPECT_EQ(camera.GetSensorType(), c.fType);
        const bool normal = c.fMode == 1;
        const int32_t width = SensorWidthForType(c.fType, normal), height = SensorHeightForType(c.fType, normal);
        const CRawImageBuffer* buffer = camera.GetRawBuffer();
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->GetWidth(), width);
        EXPECT_EQ(buffer->GetHeight(), height);
        // The rectangle takes left, top, right, bottom, while the table lists left, right, top,
        // bottom. The far edges are the size less the border: for type 8, right is width - 22 and
        // bottom is height - 24.
        EXPECT_EQ(buffer->GetActiveRect(), CXRect(c.fBorders[0], c.fBorders[2], width - c.fBorders[1],
                                                  height - c.fBorders[3]));
        CCameraMemory* memory = camera.Memory();
        // The pool is asked for more than the picture: 100 extra rows and 50000 on top.
        EXPECT_EQ(memory->GetBufferSize(), width * (height + 100) + 50000);
        EXPECT_EQ(memory->GetMode(), normal ? 4 : 2);
        // One block in normal mode, three otherwise; the raw plane is block 0.
        EXPECT_EQ(buffer->GetPlane(CRawImageBuffer::kRawPlane), camera.GetCaptureBlock());
        EXPECT_NE(memory->GetBufferEntry(0), nullptr);
        EXPECT_EQ(memory->GetBufferEntry(1) != nullptr, !normal);
        EXPECT_EQ(memory->GetBufferEntry(2) != nullptr, !normal);
        EXPECT_EQ(buffer->GetPlane(CRawImageBuffer::kStatPlane5) != nullptr, !normal);
    }
}

TEST(Camera, SensorGeometryKeepsWhatIsSetAndRecordsTypesWithoutBorders)
{
    CCameraFixture fixture;
    CTestCamera camera;
    camera.SetHW(std::make_unique<CModeHW>(1));
    ASSERT_TRUE(camera.SetupSensorGeometry(7, 0));
    // The addresses are kept so that a needless new buffer or plane can be told from one that was
    // left alone.
    const CRawImageBuffer* buffer = camera.GetRawBuffer();
    const uint16_t* plane = buffer->GetPlane(CRawImageBuffer::kRawPlane);
    // The same type and size change nothing.
    EXPECT_TRUE(camera.SetupSensorGeometry(7, 0));
    EXPECT_EQ(camera.GetRawBuffer(), buffer);
    EXPECT_EQ(buffer->GetPlane(CRawImageBuffer::kRawPlane), plane);

    // Types 5 and 16 share a size: neither has borders, both are recorded.
    for (int32_t type : {5, 16, 5}) {
        SCOPED_TRACE(type);
        // False here does not mean that nothing happened: the type is recorded and a buffer of the
        // new size exists. Going 5, 16, 5 shows that the type is updated even when the size stays
        // the same.
        EXPECT_FALSE(camera.SetupSensorGeometry(type, 0));
        EXPECT_EQ(camera.GetSensorType(), type);
        ASSERT_NE(camera.GetRawBuffer(), nullptr);
        EXPECT_EQ(camera.GetRawBuffer()->GetWidth(), 3120);
    }
    // No sensor type has this size, so the call fails and the type set before it stays.
    EXPECT_FALSE(camera.SetupSensorGeometryForSize(100, 100));
    EXPECT_EQ(camera.GetSensorType(), 5);
    EXPECT_TRUE(camera.SetupSensorGeometryForSize(4090, 4090));
    EXPECT_EQ(camera.GetSensorType(), 3);
}

// The simulation's test size: on, a sensor type's layout is a buffer of that size, active over
// the whole buffer or over the picture's size at its origin, the type recorded; off again, the
// sensor's own layout comes back.
TEST(Camera, TheTestSensorSizeLaysTheRawBufferOutAtThatSize)
{
    CCameraFixture fixture;
    // The test size is global state. A destructor resets it even when a failed ASSERT leaves the
    // test early, so later tests get real sensor sizes.
    struct sOff {
        ~sOff() { SetCameraTestSensorSize(0, 0); }
    } off;
    CTestCamera camera;
    camera.SetHW(std::make_unique<CModeHW>(1));
    int32_t width = -1, height = -1;
    EXPECT_FALSE(CameraTestSensorSize(width, height));
    SetCameraTestSensorSize(112, 66);
    ASSERT_TRUE(CameraTestSensorSize(width, height));
    EXPECT_EQ(width, 112);
    EXPECT_EQ(height, 66);
    ASSERT_TRUE(camera.SetupSensorGeometry(8, 0));
    EXPECT_EQ(camera.GetSensorType(), 8);
    ASSERT_NE(camera.GetRawBuffer(), nullptr);
    EXPECT_EQ(camera.GetRawBuffer()->GetActiveRect(), CXRect(0, 0, 112, 66));
    // 112 * 166 + 50000 = 68592: the test size goes through the same pool formula as a real
    // sensor.
    EXPECT_EQ(camera.Memory()->GetBufferSize(), 112 * (66 + 100) + 50000);
    // The picture's area (a multi-shot merge stops at its edges), a picture larger than the
    // buffer the whole buffer.
    const struct {
        int32_t fWidth, fHeight;
        CXRect fActive;
    } pictures[] = {{96, 64, CXRect(0, 0, 96, 64)}, {200, 64, CXRect(0, 0, 112, 64)}, {0, 0, CXRect(0, 0, 112, 66)}};
    // Each side is limited on its own: a picture of 200 x 64 on the 112 x 66 buffer gives 112 x
    // 64. A picture of 0 x 0 means none was given, and the whole buffer is active.
    for (const auto& p : pictures) {
        SetCameraTestSensorSize(112, 66, p.fWidth, p.fHeight);
        // Type and buffer size are the same as before, yet the set-up must still apply the new
        // picture area.
        ASSERT_TRUE(camera.SetupSensorGeometry(8, 0));
        EXPECT_EQ(camera.GetRawBuffer()->GetWidth(), 112);
        EXPECT_EQ(camera.GetRawBuffer()->GetActiveRect(), p.fActive);
    }

    SetCameraTestSensorSize(0, 0);
    EXPECT_FALSE(CameraTestSensorSize(width, height));
    // Switching the test size off does not touch the existing buffer's layout in this test's
    // steps; the set-up that follows brings back the sensor's own size and borders.
    ASSERT_TRUE(camera.SetupSensorGeometry(8, 0));
    const int32_t sensorWidth = SensorWidthForType(8, true), sensorHeight = SensorHeightForType(8, true);
    ASSERT_NE(camera.GetRawBuffer(), nullptr);
    EXPECT_EQ(camera.GetRawBuffer()->GetWidth(), sensorWidth);
    EXPECT_EQ(camera.GetRawBuffer()->GetActiveRect(), CXRect(24, 20, sensorWidth - 22, sensorHeight - 24));
}

TEST(Camera, ARawBufferThatCannotBeHadLeavesNoneAndTheCameraUsable)
{
    CCameraFixture fixture;
    CTestCamera camera;
    camera.SetHW(std::make_unique<CModeHW>(1));
    // A working buffer comes first, so that the failure below has something to lose.
    ASSERT_TRUE(camera.SetupSensorGeometry(7, 0));
    // A size whose sample count does not fit the pool's 32-bit count.
    bool changed = false;
    // 100000 * 100000 is 10000000000, well above the 4294967295 that 32 bits can hold. The change
    // is reported although the call fails, because the earlier buffer is gone.
    EXPECT_FALSE(camera.Allocate(100000, 100000, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(camera.GetRawBuffer(), nullptr);
    EXPECT_EQ(camera.GetISO(), 50.0);
    // Without a buffer the estimate falls back to a picture of 16000 x 16000 at 6 bytes each.
    EXPECT_EQ(camera.EstimateBufferMemory(0), int64_t(16000) * 16000 * 6);
    EXPECT_TRUE(camera.SetupSensorGeometry(7, 0));
    ASSERT_NE(camera.GetRawBuffer(), nullptr);

    // Released capture objects take the raw planes with them; the next set-up makes them anew.
    camera.ReleaseCaptureObjects();
    // The buffer object outlives its planes here, so a caller has to check the plane pointer and
    // not just the buffer.
    ASSERT_NE(camera.GetRawBuffer(), nullptr);
    EXPECT_EQ(camera.GetRawBuffer()->GetPlane(CRawImageBuffer::kRawPlane), nullptr);
    EXPECT_EQ(camera.GetCaptureBlock(), nullptr);
    // The type is still 7, but the set-up may not stop at "nothing changed": the planes have to be
    // made again over the new capture block.
    EXPECT_TRUE(camera.SetupSensorGeometry(7, 0));
    EXPECT_NE(camera.GetRawBuffer()->GetPlane(CRawImageBuffer::kRawPlane), nullptr);
    EXPECT_EQ(camera.GetRawBuffer()->GetPlane(CRawImageBuffer::kRawPlane), camera.GetCaptureBlock());
}

TEST(Camera, ISOFollowsTheRawBufferGains)
{
    CCameraFixture fixture;
    CTestCamera camera;
    bool changed = false;
    // Gains live in the raw buffer, so one must exist before they can be set. Its size does not
    // matter here.
    ASSERT_TRUE(camera.Allocate(100, 80, changed));
    const struct {
        double fGains[3];
        double fISO;
    } cases[] = {
        {{1.0, 1.0, 1.0}, 50.0},
        {{2.0, 2.0, 2.0}, 100.0},
        // Unequal gains: the green gain against the camera preferences' base green gain 1.1.
        {{1.2, 2.2, 1.4}, 2.2 * 50.0 / double(1.1f)},
    };
    for (const auto& c : cases) {
        // Equal gains scale the base of 50 directly, so 2.0 gives 100. For unequal ones the
        // expected value divides by 1.1 as a float widened to double, since 1.1 as a double
        // differs by more than the comparison allows.
        camera.GetRawBuffer()->SetChannelGains(c.fGains);
        EXPECT_DOUBLE_EQ(camera.GetISO(), c.fISO) << c.fGains[1];
    }
}

TEST(Camera, BusyIsRefusedOnlyWhileLiveVideoRuns)
{
    CCameraFixture fixture;
    CTestCamera camera;
    EXPECT_TRUE(camera.SetBusy(true));
    EXPECT_TRUE(camera.IsBusy());
    EXPECT_TRUE(camera.SetBusy(false));
    auto video = std::make_unique<CRunningVideo>();
    CRunningVideo* running = video.get();
    camera.SetLiveVideo(std::move(video));
    EXPECT_FALSE(camera.SetBusy(true));
    EXPECT_FALSE(camera.IsBusy());
    // Clearing the flag is allowed while video runs; only setting it is refused.
    EXPECT_TRUE(camera.SetBusy(false));
    running->fRunning = false;
    EXPECT_TRUE(camera.SetBusy(true));
    // The flag was set while video stood still, and video then starts. It must still be possible
    // to clear it, or the camera would stay busy.
    running->fRunning = true;
    EXPECT_TRUE(camera.SetBusy(false));
    EXPECT_FALSE(camera.IsBusy());
}

TEST(Camera, BodyValuesPushedByTheDeviceAreStoredAndLogged)
{
    CCameraFixture fixture;
    std::string key = "SynchCamera";
    gDebugManager->SetKey(key, false, 1);
    CTestCamera camera;
    // Throws away what start-up logged, so that the entries read at the end come from the calls
    // below.
    TakeLogEntries();

    // Focal lengths: only a non-zero denominator is stored.
    const struct {
        // The upper 16 bits are the numerator and the lower 16 the denominator: 0x002D000A is
        // 45/10, and 0x00230000 is 35/0, which is refused. The rows build on each other, as a
        // refused value leaves the last good one.
        uint32_t fRational;
        uint32_t fStored;
    } focal[] = {{0x00500001, 0x00500001}, {0x00230000, 0x00500001}, {0, 0x00500001}, {0x002D000A, 0x002D000A}};
    for (const auto& c : focal) {
        camera.SetFocalLengthValue(c.fRational, "Test");
        EXPECT_EQ(camera.fFocalLength, c.fStored) << std::hex << c.fRational;
    }
    // Any body type; the delay keeps 16 bits and the body type it came with.
    camera.SetCameraTypeValue(70000, "Test");
    EXPECT_EQ(camera.GetBodyType(), 70000);
    camera.SetCameraTypeValue(120, "Body");
    // 0x12345 is 74565. Only the low 16 bits, 0x2345, are stored, while the log below shows the
    // value as it was passed.
    camera.SetCameraDelayValue(0x12345, "Delay");
    EXPECT_EQ(camera.fDelay, 0x2345);
    EXPECT_EQ(camera.fDelayBodyType, 120);
    camera.SetCameraTypeValue(143, "Body");
    EXPECT_EQ(camera.fDelayBodyType, 120) << "recorded when the delay was set";

    const auto entries = TakeLogEntries();
    // The refused 35/0 is logged too, so an entry in the log does not mean that the value was
    // stored.
    EXPECT_TRUE(LogHas(entries, "SetFocalLengthValue(35/0 Test)"));
    EXPECT_TRUE(LogHas(entries, "SetFocalLengthValue(45/10 Test)"));
    EXPECT_TRUE(LogHas(entries, "SetCameraTypeValue(70000 Test)"));
    EXPECT_TRUE(LogHas(entries, "SetCameraTypeValue(143 Body)"));
    EXPECT_TRUE(LogHas(entries, "SetCameraDelayValue(74565 Delay)"));
}

TEST(Camera, ApertureComesFromTheRunningLiveVideo)
{
    CCameraFixture fixture;
    CTestCamera camera;
    EXPECT_EQ(camera.GetCameraAperture(), 0u);
    camera.SetCameraApertureValue(0x0050000A, "Test");
    EXPECT_EQ(camera.GetCameraAperture(), 0x0050000Au);
    // The field is written directly with 8/0. A zero denominator makes the getter answer 0 instead
    // of passing the value on.
    camera.fAperture = 0x00080000;
    EXPECT_EQ(camera.GetCameraAperture(), 0u) << "an invalid stored value";
    camera.fAperture = 0x0050000A;

    auto video = std::make_unique<CRunningVideo>();
    CRunningVideo* running = video.get();
    running->fAperture = 0x00B0000A;
    camera.SetLiveVideo(std::move(video));
    EXPECT_EQ(camera.GetCameraAperture(), 0x00B0000Au);
    running->fRunning = false;
    // Once video stops, its aperture no longer counts and the stored one is used again.
    EXPECT_EQ(camera.GetCameraAperture(), 0x0050000Au);
}

TEST(Camera, MergeTablesAreReplacedAndCountZeroClears)
{
    CCameraFixture fixture;
    CTestCamera camera;
    const uint16_t blemishes[3] = {7, 8, 9};
    EXPECT_TRUE(camera.SetBlemishList(blemishes, 3));
    int32_t count = 0;
    ASSERT_NE(camera.GetBlemishList(count), nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(camera.GetBlemishList(count)[2], 9);
    const uint8_t x[2] = {1, 255}, y[2] = {2, 3};
    EXPECT_TRUE(camera.SetMultiShotPosList(x, y, 2));
    // The bytes come back widened to 16 bits and interleaved as x, y, x, y. The count is in
    // positions, so 2 positions mean 4 values to read.
    const uint16_t* positions = camera.GetMultiShotPosList(count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::vector<uint16_t>(positions, positions + 4), (std::vector<uint16_t>{1, 2, 255, 3}));
    // The camera takes over the array, which is why it is made with new[] and not freed here. The
    // second call replaces the first table.
    camera.SetMultiColumnData(new int32_t[4]{1, 2, 3, 4}, 4);
    camera.SetMultiColumnData(new int32_t[2]{5, 6}, 2);
    EXPECT_EQ(camera.GetMultiColumnData(count)[1], 6);
    EXPECT_EQ(count, 2);
    TakeLogEntries();

    // The return value is false for a count of zero, even though the call did its work of clearing
    // the list.
    EXPECT_FALSE(camera.SetBlemishList(blemishes, 0));
    EXPECT_EQ(camera.GetBlemishList(count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(camera.SetMultiShotPosList(x, y, 0));
    EXPECT_EQ(camera.GetMultiShotPosList(count), nullptr);
    EXPECT_EQ(count, 0);
    camera.SetMultiColumnData(nullptr, 0);
    EXPECT_EQ(camera.GetMultiColumnData(count), nullptr);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "SetBlemishList() -> blemishDataSize=0 "));
    EXPECT_TRUE(LogHas(log, "SetMultiShotPosList() -> numpos=0 "));
}

TEST(Camera, RawCorrectionWorkerRunsCalibrationRowsOnItsThread)
{
    CCameraFixture fixture;
    sCaptureParameters p;
    p.fSensorType = 8;
    p.fWidth = 96;
    p.fHeight = 64;
    p.fCalibration = "full";
    sCaptureResult r;
    std::string error;
    ASSERT_EQ(MakeCapture(p, r, &error), 0) << error;
    // The readout is the dark rows at the top followed by the image samples, in one run. The row
    // count below adds up the same two parts.
    std::vector<uint16_t> stream = r.fTopDark;
    stream.insert(stream.end(), r.fSamples.begin(), r.fSamples.end());
    const int32_t stride = r.fRawWidth, rows = r.fTopDarkRows + r.fImageHeight;

    // Corrects the whole readout in one run, with the worker's help when one is given.
    const auto correct = [&](CTaskManager* manager, CTask* worker) {
        // Each run reads its own copy of the block, so the run with the worker cannot be affected
        // by the one without.
        std::vector<uint8_t> block = r.fCalibrationBlock;
        CStreamDirectMemory source(block.data(), uint32_t(block.size()));
        source.SetByteOrder(false);
        CMorvaneCFCalibration calibration(&source, UINT32_MAX, 0, 0);
        if (worker) {
            CTask* tasks[1] = {worker};
            calibration.SetWorkerTasks(manager, tasks, 1);
            // Shows that the task was accepted. Otherwise the comparison could pass with no help
            // from the worker at all.
            EXPECT_NE(calibration.GetWorkerBits(), 0u);
        }
        std::vector<uint16_t> frame(size_t(rows) * size_t(stride), 0);
        EXPECT_EQ(calibration.CorrectRun(stream.data(), int32_t(stream.size()), stride, r.fImageWidth, true,
                                         frame.data(), false),
                  calibration.GetHeight());
        return frame;
    };

    // Declared before the camera, so that it is still there when the camera, and the worker
    // started through it, go away.
    CCountingTaskManager manager(4);
    CTestCamera camera;
    EXPECT_EQ(camera.GetRawCorrectionTask(), nullptr);
    camera.SetTaskManager(&manager);
    EXPECT_EQ(camera.GetTaskManager(), &manager);
    ASSERT_NE(camera.GetRawCorrectionTask(), nullptr);
    // Setting the task manager is what starts the worker; before that there is no task to ask for.
    EXPECT_EQ(manager.fStarted, 1);
    EXPECT_EQ(camera.GetRawCorrectionTask()->GetName(), "Raw Correction");
    const std::vector<uint16_t> alone = correct(nullptr, nullptr);
    EXPECT_EQ(correct(&manager, camera.GetRawCorrectionTask()), alone);
    // Two frames left at their initial zeros would also be equal, so the result must be shown to
    // hold something.
    EXPECT_NE(alone, std::vector<uint16_t>(alone.size(), 0));
}

TEST(Camera, DenoiseSplitsLongMosaicsAndGivesThemBack)
{
    CCameraFixture fixture;
    constexpr int32_t kMargin = 20;
    struct sCase {
        const char* fWhat;
        int16_t fProcessors;    // 0: no task manager
        int32_t fWidth, fHeight;
        bool fSplit;
    };
    const sCase cases[] = {
        {"no task manager", 0, 64, 400, false},
        {"one processor", 1, 64, 400, false},
        {"300 rows", 4, 64, 300, false},
        {"301 rows", 4, 64, 301, true},
        {"602 rows: half the height is odd", 2, 64, 602, true},
        {"an odd width runs both parts here", 2, 65, 602, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CCountingTaskManager manager(c.fProcessors);
        CTestCamera camera;
        if (c.fProcessors)
            camera.SetTaskManager(&manager);
        // Setting the task manager has already started the raw correction task, so only starts
        // after this point count for the split.
        const int32_t before = manager.fStarted;
        // Exactly the mosaic and its 2 x margin spare rows, so that any sample touched beyond
        // them is a heap overflow. A noisy slanted edge between two levels.
        const size_t samples = size_t(c.fWidth) * size_t(c.fHeight);
        // For 64 x 400 this is 25600 samples plus 2 * 20 * 64 = 2560 spare ones.
        const size_t capacity = samples + 2 * kMargin * size_t(c.fWidth);
        std::unique_ptr<uint16_t[]> buffer(new uint16_t[capacity]);
        // Seeding with the height gives the same noise on every run. The edge lies at column 40 in
        // row 0 and moves left by one column every 8 rows, so it is at column 30 in row 80.
        std::mt19937 random(uint32_t(c.fHeight));
        for (int32_t y = 0; y < c.fHeight; ++y)
            for (int32_t x = 0; x < c.fWidth; ++x)
                buffer[size_t(y) * c.fWidth + x] = uint16_t((x + y / 8 < 40 ? 1500 : 4000) + random() % 200);
        // The whole mosaic in one run over its even part, as the reference.
        std::vector<uint16_t> expected(buffer.get(), buffer.get() + samples);
        const std::vector<uint16_t> input = expected;
        sTfRawDeNoiser whole;
        TfRawDeNoiserInit(&whole);
        // Clearing the lowest bit rounds down to even, 65 to 64 and 301 to 300, while the row
        // stride stays the full width.
        ASSERT_EQ(TfRawDeNoiserRun(&whole, expected.data(), c.fWidth & ~1, c.fHeight & ~1, nullptr, 2, 50.0, 1.0, true,
                                   c.fWidth),
                  0);
        TfRawDeNoiserFree(&whole);
        // If the denoiser changed nothing, the comparison below would prove nothing.
        EXPECT_NE(expected, input);
        camera.DenoiseRawMosaic(buffer.get(), c.fWidth, c.fHeight, 50.0, 1.0);
        // The split must not show: the result has to match the single run sample for sample, also
        // along the seam and in an odd last row or column.
        EXPECT_EQ(std::vector<uint16_t>(buffer.get(), buffer.get() + samples), expected);
        // A split hands exactly one part to a new task. It needs more than 300 rows, more than one
        // processor and an even width.
        EXPECT_EQ(manager.fStarted - before, c.fSplit ? 1 : 0);
    }
    // A mosaic too small to denoise is logged, not silently kept.
    CTestCamera camera;
    std::vector<uint16_t> tiny(10 * 10, 1000);
    TakeLogEntries();
    camera.DenoiseRawMosaic(tiny.data(), 10, 10, 100.0, 1.0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "was not denoised (result 2)"));
}

TEST(Camera, MemoryEstimatesByCaptureType)
{
    CCameraFixture fixture;
    CTestCamera camera;
    // Kept in 64 bits: this is 1536000000, and the doubled value used in the cases would already
    // overflow a signed 32-bit number.
    const int64_t none = int64_t(16000) * 16000 * 6;
    // A 100 x 80 buffer with the default borders: 90 x 70 active, doubled for 6 and 16 shots.
    CTestCamera small;
    bool changed = false;
    ASSERT_TRUE(small.Allocate(100, 80, changed));
    // The borders take 3 + 7 columns and 6 + 4 rows, which leaves 90 x 70. At 6 bytes each that is
    // 37800, and with both sides doubled 180 x 140 * 6 = 151200.
    small.GetRawBuffer()->SetDefaultBorders();
    struct sCase {
        int32_t fType;
        int64_t fBufferNone, fCaptureNone;
        int64_t fBuffer, fCapture;
    };
    // The small terms follow the active size: an eighth of the width, rounded down, times the
    // height, so 90 / 8 gives 11 * 70 and 180 / 8 gives 22 * 140. Types 0 and 3 add 2 bytes for
    // each sample of the whole buffer, 2 * 100 * 80, instead of a second picture.
    const sCase cases[] = {
        {0, none, none + (2000 + 32000) * 16000 + 272286, 37800, 37800 + 11 * 70 + 2 * 8000 + 272286},
        {1, none, 2 * none + 2000 * 16000 + 272286, 37800, 2 * 37800 + 11 * 70 + 272286},
        {2, none, 2 * none + 2000 * 16000 + 272286, 151200, 2 * 151200 + 22 * 140 + 272286},
        {3, none, none + (2000 + 32000) * 16000 + 272286, 37800, 37800 + 11 * 70 + 2 * 8000 + 272286},
        {5, none, none + 272058, 37800, 37800 + 272058},
        {7, none, 2 * none + 2000 * 16000 + 272286, 151200, 2 * 151200 + 22 * 140 + 272286},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fType);
        // Without a buffer the estimate is the same for every type listed; the doubling for
        // multi-shot types applies only to a real active area.
        EXPECT_EQ(camera.EstimateBufferMemory(c.fType), c.fBufferNone);
        EXPECT_EQ(camera.EstimateCaptureMemory(c.fType), c.fCaptureNone);
        EXPECT_EQ(small.EstimateBufferMemory(c.fType), c.fBuffer);
        EXPECT_EQ(small.EstimateCaptureMemory(c.fType), c.fCapture);
    }
}

TEST(Camera, CaptureProgressRoundsUpToWholeSeconds)
{
    CCameraFixture fixture;
    CTestCamera camera;
    camera.ReportCaptureProgress(true, 2, 1500);   // no progress object: nothing
    EXPECT_FALSE(camera.IsCaptureCancelled());
    CRecordingProgress progress;
    camera.SetProgress(&progress);
    EXPECT_EQ(camera.GetProgress(), &progress);
    // Any started second counts in full, so 1001 ms gives 2. The last case guards the rounding:
    // adding 999 to 0xFFFFFFFF in 32 bits would wrap to 998 and report 0 seconds instead of
    // 4294968. With no shots left, or a negative count, the time is 0 whatever was passed.
    const struct {
        bool fActive;
        int32_t fShots;
        uint32_t fMilliseconds;
        int32_t fValue, fSeconds;
    } cases[] = {
        {true, 3, 0, 1, 0},
        {true, 3, 1, 1, 1},
        {true, 3, 1000, 1, 1},
        {true, 3, 1001, 1, 2},
        {false, 1, 2500, 0, 3},
        {true, 0, 5000, 1, 0},
        {true, -1, 5000, 1, 0},
        {true, 1, 0xFFFFFFFFu, 1, 4294968},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that the size check proves exactly one report per call.
        progress.fCalls.clear();
        camera.ReportCaptureProgress(c.fActive, c.fShots, c.fMilliseconds);
        ASSERT_EQ(progress.fCalls.size(), 1u);
        EXPECT_EQ(progress.fCalls[0].fValue, c.fValue);
        EXPECT_EQ(progress.fCalls[0].fTotal, c.fShots);
        EXPECT_EQ(progress.fCalls[0].fSeconds, c.fSeconds) << c.fMilliseconds;
    }
    progress.fCancelled = true;
    EXPECT_TRUE(camera.IsCaptureCancelled());
}

TEST(Camera, TeardownFreesOwnedObjectsAndTheColourTableCache)
{
    CCameraFixture fixture;
    // Lives outside the block below, because it is written while the camera in that block is being
    // destroyed.
    bool fetcherSawMemory = false;
    {
        CCountingTaskManager manager(2);
        CTestCamera camera;
        camera.SetHW(std::make_unique<CModeHW>(1));
        ASSERT_TRUE(camera.SetupSensorGeometry(7, 0));
        camera.SetTaskManager(&manager);
        CGPSStack* stack = camera.GetGPSStack();
        ASSERT_NE(stack, nullptr);
        // The stack is made once and kept, so asking again must give the same object.
        EXPECT_EQ(camera.GetGPSStack(), stack);
        tGPSHelperData fix;
        fix.fValid = true;
        stack->Push(&fix);
        const uint16_t blemishes[2] = {1, 2};
        camera.SetBlemishList(blemishes, 2);
        camera.SetMultiColumnData(new int32_t[3]{1, 2, 3}, 3);
        camera.SetShotImage(nullptr, true);
        // Called for its effect, not its result: the serial given here shows up in the name of the
        // calibration folder.
        camera.GetStreamedCorrection(12345678);
        EXPECT_EQ(camera.GetCalibrationFolderSpec().ActualName(true), "C MV12345678");
        // At most the colour table of the raw buffer's preview-row correction, which the cache
        // keeps beside the table set here.
        EXPECT_LE(fixture.fFactory.fOpens, 1);
        // Start-up may or may not have cached a table, so the count is taken first and the checks
        // below allow for both.
        const int32_t cached = CRawColorParams::Instance()->GetCount();
        CRawColorParams::Instance()->SetTable(CXMLLut(), 5);
        EXPECT_GE(CRawColorParams::Instance()->GetCount(), 1);
        EXPECT_LE(CRawColorParams::Instance()->GetCount(), cached + 1);
        auto fetcher = std::make_unique<CCheckingFetcher>(fetcherSawMemory);
        // Set before the camera takes the fetcher over, since its destructor needs it.
        fetcher->fCamera = &camera;
        camera.SetCaptureObjects(std::move(fetcher));
        // Ownership of the new stream passes to the call, which deletes it.
        camera.ReleaseStream(new CStreamDirectMemory(nullptr, 0));
    }
    // The fetcher went while the memory pool and the raw buffer it uses were there.
    EXPECT_TRUE(fetcherSawMemory);
    // A later use makes the cache anew, empty.
    EXPECT_EQ(CRawColorParams::Instance()->GetCount(), 0);
    // The check above made a new cache just by asking for it, so it is destroyed again and the
    // next test starts without one.
    CRawColorParams::DestroyInstance();
}
