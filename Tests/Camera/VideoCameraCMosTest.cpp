// The CMOS live-video processor: geometry, frame buffers, start and stop against a scripted
// device, the rendering against an independent model (LiveVideoCMosModel.py), focus, and the
// simulation from TIFF files with its panning window.
#include "UVideoCameraCMos.h"

#include "DriverTestSupport.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "UFileReference.h"
#include "UHWInterface.h"
#include "UPreferences.h"
#include "URawImageBuffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Answers each command with 0 and reports it complete at once, leaving the caller's buffer
// untouched, so the device class above it can work without a camera.
class CQuietTransport : public CHWInterface {
public:
    int16_t SendCommand(const uint8_t*, uint32_t, void*, bool) override { return 0; }
    bool IsCommandComplete() override { return true; }
};

// A sensor-type-15 device that answers the block as the back does (rows of dark samples, then the
// window) and serves frames built from a scene, block by block.
class CCMosLiveHW : public CCameraHW {
public:
    using tScene = std::function<uint16_t(int32_t row, int32_t column, int32_t frame)>;

    explicit CCMosLiveHW(CCamera* camera) : CCameraHW(camera)
    {
        fInterface = &fTransport;
        fIdentified = true;
        fConnectionMode = 1;
        fDeviceType = 4;
    }
    // fTransport belongs to this class and is destroyed before the base destructor runs, so the
    // base must not be left holding a pointer to it.
    ~CCMosLiveHW() override { fInterface = nullptr; }

    int32_t GetSensorType() override { return fSensorType; }
    int32_t MaxBlockSize() override { return 1000; }
    // Fills in the reply in place, as the processor reads its row layout from the same block it
    // sent. A 300 by 300 window at fFirstSamplingFactor 1 gets 48 dark samples a row, so fRowWidth
    // is 348 and fFrameBytes 2 * 348 * 300 = 208800. An overview of 128 by 96 gets 16, so 144 a
    // row and 27648 bytes.
    int32_t WriteLiveVideoParameters(sLiveVideoParameters& p) override
    {
        // The copy is taken before the reply is written and before any refusal, so fSent holds
        // what was asked for, refused blocks included.
        fSent.push_back(p);
        if (fRefuseParameters)
            return -4;
        fDark = p.fFirstSamplingFactor == 1 ? 48 : 16;
        p.fRowWidth = p.fWindowWidths[0] + fDark;
        p.fRowCount = p.fWindowHeights[0];
        // fShortBytes is taken off the byte count alone. With 2, the rows need one sample more
        // than the frame claims to hold.
        p.fFrameBytes = 2 * p.fRowWidth * p.fRowCount - fShortBytes;
        fBlock = p;
        return 0;
    }
    int32_t RunStopLiveVideo(bool run) override
    {
        // Logged before the refusal is checked, so a refused run appears in fCalls while fRunning
        // stays as it was.
        fCalls.push_back(run ? "run" : "stop");
        if (run && fRefuseRun)
            return -8;
        fRunning = run;
        return 0;
    }
    // One signal stands for one frame. It is used up by the first block read, not by this
    // question, so asking twice gives the same answer.
    bool LiveVideoReady() override { return fRunning && fSignals > 0; }
    // Serves the frame in pieces of at most the requested length and writes the count really
    // delivered back to length. With requests of 1000 bytes, a frame of 27648 takes 28 calls, the
    // final one giving 648 bytes and setting last.
    int32_t ReadData(void* buffer, int32_t* length, bool first, bool* last, bool, bool) override
    {
        if (*length == 0) {
            *last = true;
            return 0;
        }
        if (first) {
            // The signal is spent here, before any failure below, so a frame that breaks off
            // halfway does not come round again on the same signal.
            --fSignals;
            BuildFrame();
            fOffset = 0;
            fBlocks = 0;
        }
        // The short circuit means blocks are counted only while a failure is armed. With
        // fFailAtBlock at 3, blocks 0, 1 and 2 pass and the fourth read fails; setting it back to
        // -1 then lets the next frame through.
        if (fFailAtBlock >= 0 && fBlocks++ == fFailAtBlock) {
            // The back drops out in the middle of the frame.
            fFailAtBlock = -1;
            *length = 0;
            *last = false;
            return -2;
        }
        const int32_t n = std::min<int32_t>(*length, int32_t(fFrame.size() * 2) - fOffset);
        std::memcpy(buffer, reinterpret_cast<const uint8_t*>(fFrame.data()) + fOffset, size_t(n));
        fOffset += n;
        *length = n;
        *last = fOffset >= int32_t(fFrame.size() * 2);
        return 0;
    }

    // The frame of the written block: dark samples of the black level with a little pattern, then
    // the window's samples of the scene at the block's sampling.
    void BuildFrame()
    {
        const sLiveVideoParameters& p = fBlock;
        fFrame.assign(size_t(p.fRowWidth) * size_t(p.fRowCount), 0);
        // A factor of 0 in the block is treated as 1, so that rows and columns do not all collapse
        // onto the first pair.
        const int32_t s = std::max(p.fSamplingFactor, 1);
        for (int32_t r = 0; r < p.fRowCount; ++r) {
            uint16_t* row = &fFrame[size_t(r) * size_t(p.fRowWidth)];
            // The first two samples of a row lie between 0 and 4, far below fBlack. A black level
            // averaged over them as well would come out too low and show in the rendered values.
            for (int32_t k = 0; k < fDark; ++k)
                row[k] = uint16_t(k < 2 ? (r * 7 + k * 3) % 5 : fBlack);   // the first two are not dark
            for (int32_t c = 0; c < p.fRowWidth - fDark; ++c) {
                // Sampling takes neighbouring pairs and skips whole pairs, which keeps the colour
                // pattern intact. At a factor of 5, rows 0, 1, 2, 3, 4 come from sensor rows 0, 1,
                // 10, 11, 20 below the window's top, so even stays even and odd stays odd.
                const int32_t sensorRow = p.fWindowTops[0] + (s == 1 ? r : (r / 2) * 2 * s + r % 2);
                const int32_t sensorColumn = p.fWindowLefts[0] + (s == 1 ? c : (c / 2) * 2 * s + c % 2);
                // Without a scene the window is flat at fBlack + 1000, which is 1400 by default
                // and 1000 once the black level is taken off.
                row[fDark + c] = fScene ? fScene(sensorRow, sensorColumn, fFrameNumber) : uint16_t(fBlack + 1000);
            }
        }
        ++fFrameNumber;
    }

    CQuietTransport fTransport;
    tScene fScene;
    sLiveVideoParameters fBlock;
    std::vector<sLiveVideoParameters> fSent;
    std::vector<std::string> fCalls;
    std::vector<uint16_t> fFrame;
    // A negative fFailAtBlock means no failure is armed. The other fields are defaults that a test
    // changes before the step they should affect.
    int32_t fFailAtBlock = -1, fBlocks = 0, fShortBytes = 0, fSensorType = 15, fDark = 16, fBlack = 400, fSignals = 0, fOffset = 0, fFrameNumber = 0;
    bool fRefuseParameters = false, fRefuseRun = false, fRunning = false;
};

class CCMosCamera : public CDriverCamera {
public:
    bool Allocate(int32_t width, int32_t height)
    {
        bool changed = false;
        fSensorType = 15;
        return AllocateRawBuffer(width, height, changed);
    }
};

// The processor with its insides reachable.
class CTestCMos : public CVideoCameraCMos {
public:
    using CVideoCameraCMos::CVideoCameraCMos;
    using CVideoCameraCMos::fModeChangePending;
    using CVideoCameraCMos::Pan;
};

// Wires a camera, its scripted device and a processor together, with preferences of its own. The
// preferences are installed in the constructor's body before the camera allocates and before the
// processor is built.
struct sCMosFixture {
    explicit sCMosFixture(int32_t width = 640, int32_t height = 480)
    {
        gPreferences = &fPreferences;
        EXPECT_TRUE(fCamera.Allocate(width, height));
        auto hw = std::make_unique<CCMosLiveHW>(&fCamera);
        // The camera takes ownership on the next line; this plain pointer stays usable for as long
        // as the camera keeps the device.
        fHW = hw.get();
        fCamera.SetHW(std::move(hw));
        fVideo = std::make_unique<CTestCMos>(&fCamera, 0);
    }
    ~sCMosFixture()
    {
        // The processor goes first, while the camera and the fixture's preferences are still in
        // place. Left to the members' own destruction, it would outlive the switch back of
        // gPreferences.
        fVideo.reset();
        gPreferences = fSavedPreferences;
    }
    // One frame signal and polls until the frame is through; true when it was reported.
    bool Frame()
    {
        ++fHW->fSignals;
        for (int i = 0; i < 400; ++i) {
            if (fVideo->Poll())
                return true;
            // Gives up early once the signal is spent and nothing is being started or read. That
            // is how a frame that failed or was dropped for a mode change ends; the limit of 400
            // polls only stops a processor that makes no progress from hanging the test.
            if (!(fVideo->GetStatus() & (CVideoCameraCMos::kReading | CVideoCameraCMos::kStartFrame)) &&
                fHW->fSignals == 0)
                return false;
        }
        return false;
    }

    CInstalledDebugManager<> fDebug;
    CPreferences fPreferences;
    // Initialised with the members, so it catches the global before the constructor's body
    // replaces it.
    CPreferences* fSavedPreferences = gPreferences;
    CCMosCamera fCamera;
    CCMosLiveHW* fHW = nullptr;
    std::unique_ptr<CTestCMos> fVideo;
};

// Packs the numerator into the upper 16 bits and the denominator into the lower, so 220/10 is
// 0x00DC000A. Both must fit 16 bits, or the numerator loses its top bits and the denominator runs
// into it.
constexpr uint32_t CMosRational(uint32_t n, uint32_t d)
{
    return n << 16 | d;
}

// A plain little-endian 16-bit grey TIFF with one strip.
void WriteCMosTiff(const std::string& path, int32_t width, int32_t height, const std::function<uint16_t(int32_t, int32_t)>& sample)
{
    // The byte-order mark, the number 42 and the offset of the directory, which follows directly
    // at byte 8.
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // Appends the lowest byte first, whatever the host's own byte order. A 16-bit value put with
    // four bytes therefore sits at the front of its field, where a little-endian reader expects
    // it.
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    // The samples begin right after the directory: 8 bytes of header, 2 for the entry count, 6 *
    // 12 for the entries and 4 for the next directory's offset make 86. Adding a tag moves this,
    // so entries and the table must change together.
    const uint32_t entries = 6, dataAt = 8 + 2 + entries * 12 + 4;
    put(entries, 2);
    // Tag, type and value. The tags stand in rising order, as TIFF asks; type 3 is a 16-bit value
    // and type 4 a 32-bit one, and each entry has a count of 1.
    const uint32_t tags[6][3] = {{256, 4, uint32_t(width)}, {257, 4, uint32_t(height)}, {258, 3, 16},
                                 {262, 3, 1}, {273, 4, dataAt}, {279, 4, uint32_t(width * height * 2)}};
    for (const auto& t : tags) {
        put(t[0], 2);
        put(t[1], 2);
        put(1, 4);
        put(t[2], 4);
    }
    // An offset of 0 ends the chain of directories: the file has one image.
    put(0, 4);
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c)
            put(sample(r, c), 2);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A support folder with a "Video" folder for the simulation files, restored afterwards.
struct sSimulationFolder {
    sSimulationFolder()
    {
        // The process number keeps test processes that run side by side out of each other's
        // folder. Whatever an earlier process with the same number left behind is cleared before
        // use.
        fFolder = (std::filesystem::temp_directory_path() / ("zr-cmos-" + std::to_string(::getpid()))).string();
        std::filesystem::remove_all(fFolder);
        std::filesystem::create_directories(fFolder + "/Video");
        gSupportFolderSpec = CFileSpec(fFolder.c_str());
    }
    ~sSimulationFolder()
    {
        gSupportFolderSpec = fSaved;
        std::filesystem::remove_all(fFolder);
    }
    // Builds the name for a kind and number: File("Overview", 0) ends in /Video/Overview0.tif.
    std::string File(const char* kind, int32_t number) const
    {
        return fFolder + "/Video/" + kind + std::to_string(number) + ".tif";
    }
    // Read before the constructor's body changes the global. An object made before something else
    // sets the support folder would therefore put back the older value.
    const CFileSpec fSaved = gSupportFolderSpec;
    std::string fFolder;
};

}   // namespace

// ---- Geometry and frame buffers ----

TEST(VideoCameraCMos, ConstructionCentresTheDetailWindowAndCopiesTheRecords)
{
    sCMosFixture f(640, 480);
    CTestCMos& v = *f.fVideo;
    const CXRect area = v.GetActiveArea();
    const int32_t w = area.GetWidth(), h = area.GetHeight();
    EXPECT_EQ(area.fLeft, 0);
    EXPECT_EQ(area.fTop, 0);
    EXPECT_EQ(v.GetMode(), 0);
    const sLiveVideoParameters& d = v.GetModeRecord(1).fParameters;
    EXPECT_EQ(v.GetModeRecord(1).fFallbackAperture, CMosRational(220, 10));
    EXPECT_EQ(d.fInterval, 150);
    EXPECT_EQ(d.fWindowCount, 1);
    EXPECT_EQ(d.fSamplingFactor, 1);
    EXPECT_EQ(d.fFirstSamplingFactor, 1);
    EXPECT_EQ(d.fWindowWidths[0], 300);
    EXPECT_EQ(d.fWindowHeights[0], 300);
    // For an area of 640 by 480 the detail window starts at 320 - 150 = 170 and 240 - 150 = 90.
    // The overview below spans the whole area at one fifth, 128 by 96.
    EXPECT_EQ(d.fWindowLefts[0], w / 2 - 150);
    EXPECT_EQ(d.fWindowTops[0], h / 2 - 150);
    const sLiveVideoParameters& o = v.GetModeRecord(0).fParameters;
    EXPECT_EQ(o.fFirstSamplingFactor, 3);
    EXPECT_EQ(o.fSamplingFactor, 5);
    EXPECT_EQ(o.fWindowWidths[0], w / 5);
    EXPECT_EQ(o.fWindowHeights[0], h / 5);
    EXPECT_EQ(o.fInterval, 150);
    EXPECT_EQ(v.GetModeRecord(0).fFallbackAperture, CMosRational(220, 10));

    // The zoom size is only limited to the area; a centred window starts even and inside it.
    v.SetZoomSize(CXPoint(9999, 101));
    // The width is cut to the area while the odd height of 101 stays. The record's window does not
    // follow yet: the centres below still work with 300 by 300. A test that wants the new size in
    // the record calls ResetGeometry afterwards.
    EXPECT_EQ(v.GetZoomSize().fX, w);
    EXPECT_EQ(v.GetZoomSize().fY, 101);
    const struct { double fX, fY; int32_t fLeft, fTop; } centres[] = {
        {0.5, 0.5, 320 - 150 + ((320 - 150) & 1), 240 - 150},   // even already
        {101.0 / 640 + 150.0 / 640, 0.5, 102, 90},              // odd left moves up by one
        {0.0, 0.0, 0, 0},                                       // clamped to the area's start
        {1.0, 1.0, 640 - 300, 480 - 300},                       // and to its end
    };
    for (const auto& c : centres) {
        SCOPED_TRACE(c.fX);
        v.SetZoomCenter(Matrix2x1(c.fX, c.fY), 0);
        EXPECT_EQ(v.GetModeRecord(1).fParameters.fWindowLefts[0], c.fLeft);
        EXPECT_EQ(v.GetModeRecord(1).fParameters.fWindowTops[0], c.fTop);
    }
    // The window is still at the end of the area from the last centre, so its left edge is 340 of
    // 640 and its bottom 180 + 300 = 480 of 480.
    const CTemplateRect<double> rect = v.GetZoomRect(0);
    EXPECT_DOUBLE_EQ(rect.fLeft, 340.0 / 640);
    EXPECT_DOUBLE_EQ(rect.fBottom, 1.0);

    // Aperture: stored for the mode only; mode change at once while stopped.
    v.SetAperture(CMosRational(56, 10));
    EXPECT_EQ(v.GetAperture(), CMosRational(56, 10));
    // False here means that nothing was deferred: the mode is switched on the spot. While live
    // video runs, SetMode returns true and the switch waits.
    EXPECT_FALSE(v.SetMode(1));
    EXPECT_EQ(v.GetMode(), 1);
    EXPECT_EQ(v.GetAperture(), v.GetModeRecord(1).fAperture);
    EXPECT_TRUE(f.fHW->fSent.empty());
}

TEST(VideoCameraCMos, FrameBuffersHoldBothHalvesOnPageBoundaries)
{
    // Buffer sizes follow from the mode's record alone, so no camera is needed here.
    CTestCMos v(nullptr);
    const struct { int32_t fFrameBytes, fRowWidth; } sizes[] = {{2 * 348 * 300, 348}, {2 * 144 * 96, 144}, {1000, 13}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.fFrameBytes);
        sLiveVideoParameters& p = v.ModeRecord(0).fParameters;
        p.fFrameBytes = s.fFrameBytes;
        p.fRowWidth = s.fRowWidth;
        // Two halves, each with room for eight bytes per sample of a row on top of the frame, plus
        // 16384 bytes shared between them for alignment. For 208800 bytes and rows of 348 this is
        // (208800 + 2784) * 2 + 16384 = 439552.
        const int64_t need = (int64_t(s.fFrameBytes) + 8 * s.fRowWidth) * 2 + 16384;
        EXPECT_EQ(CVideoCameraCMos::FrameBufferNeed(p), need);
        // The sizes fall from case to case. Without the flag the larger buffer of the case before
        // would be kept, and the capacity would not match.
        v.fModeChangePending = true;   // a fresh buffer
        ASSERT_TRUE(v.AllocateFrameBuffers());
        EXPECT_EQ(v.GetFrameBufferCapacity(), need);
        const uint8_t* start = v.GetFrameBuffer();
        for (int32_t half = 0; half < 2; ++half) {
            const uint8_t* at = v.GetHalf(half);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 4096, 0u);
            EXPECT_GE(at, start);
            EXPECT_LE(at + s.fFrameBytes, start + need);
        }
        EXPECT_GE(v.GetHalf(1), v.GetHalf(0) + s.fFrameBytes);
    }
    // A smaller block keeps the buffer; a pending mode change or a larger block replaces it.
    v.fModeChangePending = false;
    sLiveVideoParameters& p = v.ModeRecord(0).fParameters;
    const uint8_t* kept = v.GetFrameBuffer();
    p.fFrameBytes = 500;
    ASSERT_TRUE(v.AllocateFrameBuffers());
    EXPECT_EQ(v.GetFrameBuffer(), kept);
    p.fFrameBytes = 1000000;
    ASSERT_TRUE(v.AllocateFrameBuffers());
    // The capacity is compared rather than the address, since an allocator may hand out the same
    // address again for a new buffer.
    EXPECT_EQ(v.GetFrameBufferCapacity(), CVideoCameraCMos::FrameBufferNeed(p));
    // A block without bytes counts as success but leaves no buffer, so callers must be ready for a
    // null half.
    p.fFrameBytes = 0;
    v.fModeChangePending = true;
    EXPECT_TRUE(v.AllocateFrameBuffers());
    EXPECT_EQ(v.GetFrameBuffer(), nullptr);
    EXPECT_EQ(v.GetHalf(0), nullptr);
}

// ---- The device road ----

TEST(VideoCameraCMos, StartReadsFramesDefersModeChangesAndStopFreesTheCamera)
{
    sCMosFixture f;
    CTestCMos& v = *f.fVideo;
    EXPECT_FALSE(v.Poll());
    ASSERT_TRUE(v.Start());
    EXPECT_TRUE(f.fCamera.IsBusy());
    // Compared as a whole, so neither a frame nor a read in progress may be flagged right after
    // the start.
    EXPECT_EQ(v.GetStatus(), CVideoCameraCMos::kRunning);
    ASSERT_EQ(f.fHW->fSent.size(), 1u);
    EXPECT_EQ(f.fHW->fSent[0].fFrameKind, 4);
    EXPECT_EQ(f.fHW->fSent[0].fSamplingFactor, 5);
    EXPECT_EQ(f.fHW->fCalls, std::vector<std::string>{"run"});

    EXPECT_TRUE(f.Frame());
    EXPECT_EQ(v.GetFramesRead(), 1u);
    EXPECT_TRUE(v.GetStatus() & CVideoCameraCMos::kFrameAvailable);
    EXPECT_TRUE(f.Frame());
    // A frame whose read fails halfway is not shown; the one before stays, the next one comes.
    const uint32_t status = v.GetStatus() & (CVideoCameraCMos::kUpperHalf | CVideoCameraCMos::kFrameAvailable);
    f.fHW->fFailAtBlock = 3;
    EXPECT_FALSE(f.Frame());
    // The count and the flags must stay as they were. If the failed frame had switched halves,
    // rendering would show a half that was only partly filled.
    EXPECT_EQ(v.GetFramesRead(), 2u);
    EXPECT_EQ(v.GetStatus() & (CVideoCameraCMos::kUpperHalf | CVideoCameraCMos::kFrameAvailable), status);
    EXPECT_TRUE(f.Frame());
    EXPECT_EQ(v.GetFramesRead(), 3u);

    // Detail while running: deferred to the next frame signal, whose frame is not reported.
    EXPECT_TRUE(v.SetMode(1));
    // The old record stays in force until the signal arrives, as the data still to come was laid
    // out by the old block. The new block goes to the device only then, which is why fSent grows
    // to two after the next frame.
    EXPECT_EQ(v.GetMode(), 0);
    EXPECT_FALSE(f.Frame());
    EXPECT_EQ(v.GetMode(), 1);
    ASSERT_EQ(f.fHW->fSent.size(), 2u);
    EXPECT_EQ(f.fHW->fSent[1].fSamplingFactor, 1);
    EXPECT_TRUE(f.Frame());
    // Sized after the switch, because GetFrameSize has to describe the detail window: 300 * 300 *
    // 3 values.
    std::vector<uint16_t> rgb16(size_t(v.GetFrameSize().fX) * size_t(v.GetFrameSize().fY) * 3);
    int32_t w = 0, h = 0;
    EXPECT_TRUE(v.RenderFrame16(rgb16.data(), &w, &h, nullptr));
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 300);
    // The scene is flat at 1000 over the black level.
    EXPECT_EQ(rgb16[(150 * size_t(w) + 150) * 3 + 1], 1000);

    EXPECT_TRUE(v.Stop());
    // The running flag is gone but the last frame stays available, so a stopped view can still be
    // drawn.
    EXPECT_EQ(v.GetStatus(), CVideoCameraCMos::kFrameAvailable);
    EXPECT_FALSE(f.fCamera.IsBusy());
    EXPECT_EQ(f.fHW->fCalls.back(), "stop");
    EXPECT_FALSE(v.Stop());
    // A frame shown before does not keep live video from starting again.
    EXPECT_TRUE(v.Start());
    EXPECT_TRUE(v.Stop());
}

TEST(VideoCameraCMos, FailedStartLeavesTheCameraFree)
{
    // A refused block, a refused stream, and a block whose rows need more than its frame's bytes.
    for (const int32_t fault : {0, 1, 2}) {
        SCOPED_TRACE(fault);
        sCMosFixture f;
        f.fHW->fRefuseParameters = fault == 0;
        f.fHW->fRefuseRun = fault == 1;
        // For the overview, 27646 bytes are announced while 96 rows of 144 samples need 27648.
        // Start has to refuse this rather than read rows past the end of the frame.
        f.fHW->fShortBytes = fault == 2 ? 2 : 0;
        EXPECT_FALSE(f.fVideo->Start());
        EXPECT_FALSE(f.fVideo->IsRunning());
        EXPECT_FALSE(f.fCamera.IsBusy());
        EXPECT_TRUE(f.fCamera.SetBusy(true));   // a capture may take the camera
        EXPECT_FALSE(f.fVideo->Start());        // and live video leaves it to the capture
        // A start that fails because the camera is taken must not clear the busy flag, which
        // belongs to the capture.
        EXPECT_TRUE(f.fCamera.IsBusy());
    }
}

TEST(VideoCameraCMos, TheCameraMakesTheCMosProcessorForSensorType15)
{
    for (const int32_t type : {15, 8}) {
        SCOPED_TRACE(type);
        sCMosFixture f;
        // Allocate has set the camera's own fSensorType to 15 in both cases, so the device's
        // answer is what differs between them. The fixture's fVideo stays stopped; the processor
        // driven below is the one the camera makes.
        f.fHW->fSensorType = type;
        CVideoCameraInterface* video = f.fCamera.GetLiveVideo(true);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->IsCMos(), type == 15);
        if (type != 15)
            continue;
        EXPECT_TRUE(video->Start());
        EXPECT_TRUE(f.fCamera.IsLiveVideoRunning());
        EXPECT_FALSE(f.fCamera.SetBusy(true));   // no capture while it runs
        EXPECT_TRUE(video->Stop());
        EXPECT_FALSE(f.fCamera.IsLiveVideoRunning());
    }
}

// ---- Rendering ----

TEST(VideoCameraCMos, ResampleRowTapsAndSaturation)
{
    // Taps are fixed-point values with 16384 as 1. The magnitude is rounded and the sign put back:
    // 0.94212963 gives 15436 and -0.082175926 gives -1346. The taps of one output add up to 16384,
    // as in 474 + 15436 + 474, so a flat row keeps its level.
    auto tap = [](double x) { return int32_t(std::floor(std::fabs(x) * 16384 + 0.5)) * (x < 0 ? -1 : 1); };
    std::vector<uint16_t> in(9, 0), out(3, 0);
    // A single sample of 16,384 shows its tap.
    in[2] = 16384;
    CVideoCameraCMos::ResampleRow(in.data(), 9, out.data());
    EXPECT_EQ(out[0], tap(0.94212963));
    in.assign(9, 0);
    in[3] = in[1] = in[5] = 16384;
    in[6] = 16384;
    CVideoCameraCMos::ResampleRow(in.data(), 9, out.data());
    // Outputs 0 and 2 draw on even inputs and output 1 on odd ones, so the colours of a row are
    // not mixed. Here -1346 + 13615 + 4115 = 16384.
    EXPECT_EQ(out[1], tap(-0.082175926) + tap(0.831018519) + tap(0.251157407));
    EXPECT_EQ(out[2], tap(0.831018519));
    in.assign(9, 0);
    in[0] = in[4] = 16384;
    CVideoCameraCMos::ResampleRow(in.data(), 9, out.data());
    EXPECT_EQ(out[0], 2 * tap(0.028935185));
    EXPECT_EQ(out[2], tap(0.251157407));
    // A sum of 2^30 or more saturates instead of wrapping; a negative one gives 0.
    in.assign(9, 0);
    in[4] = in[6] = 65535;
    in[1] = 65535;
    CVideoCameraCMos::ResampleRow(in.data(), 9, out.data());
    // 65535 * (4115 + 13615) is 1161935550, above 2^30 = 1073741824, and would scale down to
    // 70918, which does not fit 16 bits. The lone sample at 1 meets the negative tap of output 1
    // and is held at 0.
    EXPECT_EQ(out[2], 65535);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(CVideoCameraCMos::ResampledCount(9), 3);
    EXPECT_EQ(CVideoCameraCMos::ResampledCount(18), 6);
    // Eight samples are too few for a group of three outputs, so the count is 0 and not a partial
    // group.
    EXPECT_EQ(CVideoCameraCMos::ResampledCount(8), 0);
}

TEST(VideoCameraCMos, RenderingMatchesTheModel)
{
    if (access(kSystemPython, X_OK) != 0)
        GTEST_SKIP() << "python3 is missing";
    const std::string folder = (std::filesystem::temp_directory_path() / ("zr-cmos-model-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder);
    // fColumns counts the image samples behind the dark ones, fWidth the pixels drawn. The black
    // level of 9000 over signals starting at 0 makes many differences negative, and the last case
    // asks for seven rows from a frame of five.
    const struct {
        const char* fName;
        int32_t fMode, fColumns, fRows, fWidth, fHeight;
        bool fResample;
        int32_t fBlack, fLow, fHigh;
    } cases[] = {
        {"detail", 1, 14, 9, 14, 9, false, 300, 0, 20000},
        {"overview", 0, 12, 8, 12, 8, false, 300, 0, 20000},
        {"overview-resampled", 0, 44, 8, 21, 8, true, 500, 0, 30000},
        {"dark-above-signal", 1, 10, 7, 10, 7, false, 9000, 0, 12000},
        {"saturated", 0, 39, 6, 18, 6, true, 100, 60000, 65535},
        {"window-taller-than-frame", 1, 8, 5, 8, 7, false, 200, 0, 4000},
    };
    // Every case is rendered first, then the model renders all of them in one run.
    struct sRendered {
        std::vector<uint16_t> fRgb16;
        std::vector<float> fRgb;
    };
    std::vector<sRendered> rendered;
    std::string arguments;
    // A fixed seed gives the same frames on each run with the same library, so a mismatch can be
    // reproduced.
    std::mt19937 random(159);
    for (const auto& c : cases) {
        CTestCMos v(nullptr);
        if (c.fMode == 1)
            v.SetMode(1);
        // Demosaic takes no geometry beyond the output size, so the record of the chosen mode must
        // be complete before it is called.
        sLiveVideoParameters& p = v.ModeRecord(c.fMode).fParameters;
        const int32_t dark = c.fMode == 1 ? 48 : 16;
        p.fFirstSamplingFactor = c.fMode == 1 ? 1 : 3;
        p.fRowWidth = dark + c.fColumns;
        p.fRowCount = c.fRows;
        p.fWindowWidths[0] = c.fWidth;
        p.fWindowHeights[0] = c.fHeight;
        p.fResamplingWord = c.fResample ? CVideoCameraCMos::kResamplingWord : 0;
        std::vector<uint16_t> frame(size_t(p.fRowWidth) * size_t(c.fRows));
        // The lowest black level in the table is 100, so the noise takes a dark sample down to 60
        // at the least and the cast to 16 bits cannot wrap.
        std::uniform_int_distribution<int32_t> noise(-40, 40), signal(c.fLow, c.fHigh);
        for (int32_t r = 0; r < c.fRows; ++r)
            for (int32_t k = 0; k < p.fRowWidth; ++k)
                frame[size_t(r) * size_t(p.fRowWidth) + size_t(k)] =
                    uint16_t(k < dark ? c.fBlack + noise(random) : signal(random));
        sRendered out;
        // Filled with a pattern rather than zero, so that output samples left unwritten do not
        // pass for black.
        out.fRgb16.assign(size_t(c.fWidth) * size_t(c.fHeight) * 3, 0xABCD);
        v.Demosaic(frame.data(), out.fRgb16.data(), c.fWidth, c.fHeight);
        out.fRgb.resize(out.fRgb16.size());
        for (size_t i = 0; i < out.fRgb.size(); ++i)
            out.fRgb[i] = float(out.fRgb16[i]) / 65535.0f;
        v.ApplyTone(out.fRgb.data(), c.fWidth, c.fHeight);
        rendered.push_back(std::move(out));

        // Six 32-bit numbers and then the samples row by row, in the host's byte order. The model
        // has to read them in exactly this order.
        const int32_t header[6] = {dark, p.fRowWidth, c.fRows, c.fWidth, c.fHeight, c.fResample ? 1 : 0};
        const std::string base = folder + "/" + c.fName;
        // The stream ends with the loop's pass, which writes the file out before the model is
        // started.
        std::ofstream in(base + ".in", std::ios::binary);
        in.write(reinterpret_cast<const char*>(header), sizeof header);
        in.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size() * 2));
        arguments += " '" + base + ".in' '" + base + ".16' '" + base + ".f'";
    }
    ASSERT_EQ(RunCommand(std::string(kSystemPython) + " '" ZR_LIVE_VIDEO_CMOS_MODEL "'" + arguments, eErrorOutput::kShow)
                  .fStatus,
              0);
    for (size_t k = 0; k < rendered.size(); ++k) {
        SCOPED_TRACE(cases[k].fName);
        const std::string base = folder + "/" + cases[k].fName;
        std::vector<uint16_t> expected16(rendered[k].fRgb16.size());
        std::vector<float> expected(rendered[k].fRgb.size());
        std::ifstream(base + ".16", std::ios::binary)
            .read(reinterpret_cast<char*>(expected16.data()), std::streamsize(expected16.size() * 2));
        std::ifstream(base + ".f", std::ios::binary)
            .read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * 4));
        // The 16-bit stage is integer work and must agree exactly; the toned values are allowed
        // rounding differences of 1e-6.
        EXPECT_EQ(rendered[k].fRgb16, expected16);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(rendered[k].fRgb[i], expected[i], 1e-6) << i;
    }
    std::filesystem::remove_all(folder);
}

TEST(VideoCameraCMos, ToneResetsTheMatrixAndGivesNoInvalidValues)
{
    CTestCMos v(nullptr);
    v.ModeRecord(0).fColorMatrix = Matrix3x3(9, 9, 9, 9, 9, 9, 9, 9, 9);
    // Blue alone: its red and green sums are negative.
    float rgb[6] = {0.0f, 0.0f, 1.0f, 0.19f, 0.5f, 0.08f};
    // The nines in the matrix would give quite different colours, so the results below show that
    // the standard matrix is set before it is used.
    v.ApplyTone(rgb, 2, 1);
    EXPECT_EQ(rgb[0], 0.0f);
    // The matrix gives blue alone a green sum of -0.1 * 3.125 = -0.3125. It has to be raised to 0
    // before the square root, which would otherwise yield an invalid number.
    EXPECT_EQ(rgb[1], 0.0f);
    // A blue of 1.0 becomes 3.125 after its gain of 25/8, then 5 after the matrix, and its root is
    // about 2.236. Values above 1 are left as they are at this stage.
    EXPECT_NEAR(rgb[2], std::sqrt(1.6 * 25.0 / 8.0), 1e-6);
    // (0.25, 0.5, 0.25) after the gains.
    EXPECT_NEAR(rgb[3], std::sqrt(1.6 * 0.25 - 0.2 * 0.5 - 0.4 * 0.25), 1e-6);
    // -0.025 + 0.6 - 0.025 = 0.55, whose root is about 0.742.
    EXPECT_NEAR(rgb[4], std::sqrt(-0.1 * 0.25 + 1.2 * 0.5 - 0.1 * 0.25), 1e-6);
    EXPECT_EQ(v.GetModeRecord(0).fColorMatrix(0, 0), 1.6);
}

// ---- Focus ----

TEST(VideoCameraCMos, FocusFallsWithBlurAndHoldsItsPeak)
{
    sCMosFixture f;
    CTestCMos& v = *f.fVideo;
    // A vertical edge at sensor column 320, blurred by a box of the current radius.
    int32_t blur = 0;
    f.fHW->fScene = [&](int32_t, int32_t column, int32_t) {
        int32_t sum = 0;
        for (int32_t k = -blur; k <= blur; ++k)
            sum += column + k >= 320 ? 30000 : 2000;
        // The mean over 2 * blur + 1 columns plus the black level. With a radius of 1, column 319
        // sees 2000, 2000 and 30000, which gives 11333 + 400 = 11733.
        return uint16_t(400 + sum / (2 * blur + 1));
    };
    v.SetZoomSize(CXPoint(64, 32));
    // Brings the zoom size into the records. The window then starts at column 320 - 32 = 288, so
    // the edge lies at its middle, window column 32.
    v.ResetGeometry(0);
    v.SetMode(1);
    v.SetZoomCenter(Matrix2x1(0.5, 0.5), 0);
    ASSERT_TRUE(v.Start());
    const Matrix2x1 centre(0.5, 0.5);
    std::vector<double> raw, luminance;
    // The scene reads this very variable when the frame is built, so the new radius must be set
    // before Frame() is called.
    for (blur = 0; blur <= 4; ++blur) {
        ASSERT_TRUE(f.Frame());
        bool changed = false;
        const sFocusValue value = v.MeasureFocus(centre, 0, 8, &changed, nullptr);
        EXPECT_TRUE(changed);
        raw.push_back(value.fValue);
        // Nothing new: the value again, no change, and the sharpest frame's peak held.
        const sFocusValue again = v.MeasureFocus(centre, 0, 8, &changed, nullptr);
        EXPECT_FALSE(changed);
        EXPECT_EQ(again.fValue, value.fValue);
        // The first frame has no blur, so its value stays the peak through the whole sweep.
        EXPECT_EQ(again.fPeak, raw.front());
    }
    std::vector<float> rgb(64 * 32 * 3);
    for (blur = 0; blur <= 4; ++blur) {
        ASSERT_TRUE(f.Frame());
        int32_t w = 0, h = 0;
        ASSERT_TRUE(v.RenderFrame(rgb.data(), &w, &h, nullptr));
        ASSERT_EQ(w, 64);
        // The same as the 16-bit rendering divided by 65535 and toned.
        std::vector<uint16_t> rgb16(rgb.size());
        // No poll lies between the two renderings, so both use the same frame and the comparison
        // below can be exact.
        ASSERT_TRUE(v.RenderFrame16(rgb16.data(), &w, &h, nullptr));
        std::vector<float> toned(rgb16.size());
        std::transform(rgb16.begin(), rgb16.end(), toned.begin(), [](uint16_t x) { return float(x) / 65535.0f; });
        v.ApplyTone(toned.data(), w, h);
        EXPECT_EQ(toned, rgb);
        // With an RGB image given, the measurement works on that image instead of the raw samples,
        // and it has to fall with blur in the same way.
        luminance.push_back(v.MeasureFocus(centre, 0, 6, nullptr, rgb.data()).fValue);
    }
    for (size_t i = 1; i < raw.size(); ++i) {
        EXPECT_LT(raw[i], raw[i - 1]) << i;
        EXPECT_LT(luminance[i], luminance[i - 1]) << i;
    }
    // Even the widest blur leaves something to measure, so the falling values above are not just a
    // drop to zero.
    EXPECT_GT(raw.back(), 0.0);
    EXPECT_GT(luminance.back(), 0.0);
    double peak = 0;
    EXPECT_TRUE(v.GetFocus(&peak, centre, 0, 8));   // reused: no change
    // Overview measures nothing.
    EXPECT_TRUE(v.SetMode(0));
    // This signal carries out the deferred change to overview, and its frame is not reported.
    EXPECT_FALSE(f.Frame());
    EXPECT_EQ(v.MeasureFocus(centre, 0, 8, nullptr, nullptr).fValue, 0.0);
    EXPECT_EQ(v.MeasureFocus(centre, 0, 8, nullptr, nullptr).fPeak, 0.0);
    v.Stop();
}

// ---- Simulation ----

TEST(VideoCameraCMos, SimulationHeaderAndOverviewFilesInTurn)
{
    sCMosFixture f;
    sSimulationFolder folder;   // after the fixture, which sets a support folder of its own
    SetDebugKey(f.fDebug.fManager, "VideoSimulate");
    CTestCMos& v = *f.fVideo;
    EXPECT_FALSE(v.Start());   // no file at all
    EXPECT_FALSE(v.IsRunning());

    WriteCMosTiff(folder.File("Overview", 0), 1000, 800, [](int32_t, int32_t) { return uint16_t(0); });
    ASSERT_TRUE(v.Start());
    EXPECT_FALSE(f.fCamera.IsBusy());   // a simulation takes no device
    const sLiveVideoParameters& o = v.GetModeRecord(0).fParameters;
    EXPECT_EQ(o.fWindowWidths[0], 564);
    // The height drawn is 30 rows less than the file's: 800 gives 770 here, and the 40 rows of the
    // small files below give 10.
    EXPECT_EQ(o.fWindowHeights[0], 770);
    EXPECT_EQ(o.fWindowLefts[0], 20);
    EXPECT_EQ(o.fWindowTops[0], 20);
    EXPECT_EQ(o.fSamplingFactor, 5);
    EXPECT_EQ(o.fFirstSamplingFactor, 5);
    EXPECT_EQ(o.fResamplingWord, 0x50003);
    EXPECT_EQ(o.fRowWidth, 1000);
    EXPECT_EQ(o.fRowCount, 800);
    EXPECT_EQ(o.fFrameBytes, 1000 * 800 * 2);
    EXPECT_TRUE(v.Stop());

    // Small files, each flat at its own level over dark samples of 0.
    const struct { std::vector<int32_t> fFiles; std::vector<int32_t> fShown; } runs[] = {
        {{0, 1, 2}, {0, 1, 2, 0, 1}},
        {{0, 1, 3}, {0, 1, 0, 1, 0}},   // a missing number restarts at 0
    };
    for (const auto& run : runs) {
        // The first run writes a file 2, which would fill the gap that the second run depends on,
        // so the folder is emptied each time.
        std::filesystem::remove_all(folder.fFolder + "/Video");
        std::filesystem::create_directories(folder.fFolder + "/Video");
        for (const int32_t n : run.fFiles)
            WriteCMosTiff(folder.File("Overview", n), 80, 40,
                      [n](int32_t, int32_t c) { return uint16_t(c < 16 ? 0 : 1000 * (n + 1)); });
        ASSERT_TRUE(v.Start());
        std::vector<int32_t> shown;
        for (size_t k = 0; k < run.fShown.size(); ++k) {
            ASSERT_TRUE(v.Poll());
            std::vector<uint16_t> rgb16(12 * 10 * 3);
            int32_t w = 0, h = 0;
            ASSERT_TRUE(v.RenderFrame16(rgb16.data(), &w, &h, nullptr));
            EXPECT_EQ(w, 12);
            EXPECT_EQ(h, 10);
            // Turns the level back into the file number: file 2 is flat at 3000, and 3000 / 1000 -
            // 1 = 2. Rounding absorbs small deviations.
            shown.push_back(int32_t(std::lround(rgb16[(5 * 12 + 5) * 3 + 1] / 1000.0)) - 1);
        }
        EXPECT_EQ(shown, run.fShown);
        v.Stop();
    }

    // Files that vanish while it runs: nothing more is shown.
    ASSERT_TRUE(v.Start());
    ASSERT_TRUE(v.Poll());
    // The poll has already announced a frame, yet rendering still needs the file on disk and fails
    // without it. After that no further frames are offered.
    std::filesystem::remove_all(folder.fFolder + "/Video");
    std::vector<uint16_t> rgb16(12 * 10 * 3);
    EXPECT_FALSE(v.RenderFrame16(rgb16.data(), nullptr, nullptr, nullptr));
    EXPECT_FALSE(v.SimulationFramesAvailable());
    EXPECT_FALSE(v.Poll());
    v.Stop();
}

TEST(VideoCameraCMos, SimulatedDetailReadsTheWindowAndAModeChangeNeedsItsFile)
{
    sCMosFixture f(640, 480);
    sSimulationFolder folder;
    SetDebugKey(f.fDebug.fManager, "VideoSimulate");
    CTestCMos& v = *f.fVideo;
    // Start begins in overview, so this file is needed even though the test is about detail.
    WriteCMosTiff(folder.File("Overview", 0), 80, 40, [](int32_t, int32_t) { return uint16_t(100); });
    // The detail file: dark samples (file columns 2 to 49) at 50, the image a ramp of its column.
    WriteCMosTiff(folder.File("Detail", 0), 640, 480,
              [](int32_t, int32_t c) { return uint16_t(c >= 2 && c < 50 ? 50 : 50 + 10 * c); });
    ASSERT_TRUE(v.Start());
    v.SetZoomSize(CXPoint(40, 20));
    v.ResetGeometry(0);
    EXPECT_TRUE(v.SetMode(1));
    // In a simulation the poll that carries out the mode change also reports a frame, unlike the
    // device road, where that frame is dropped.
    ASSERT_TRUE(v.Poll());
    EXPECT_EQ(v.GetMode(), 1);
    std::vector<uint16_t> rgb16(40 * 20 * 3);
    int32_t w = 0, h = 0;
    ASSERT_TRUE(v.RenderFrame16(rgb16.data(), &w, &h, nullptr));
    const sLiveVideoParameters& d = v.GetModeRecord(1).fParameters;
    EXPECT_EQ(d.fRowWidth, 40 + 48);
    EXPECT_EQ(d.fRowCount, 20);
    EXPECT_EQ(d.fDeviceValue, 16);
    // A green site at window column 5 (red row): its own sample less the dark level.
    const int32_t column = d.fWindowLefts[0] + 5;
    // A green site keeps its own sample without interpolation. With the window's left edge at 300,
    // column is 305, the file holds 50 + 3050 = 3100 there, and less the dark 50 this is 3050.
    EXPECT_EQ(rgb16[(4 * 40 + 5) * 3 + 1], 10 * column);
    v.Stop();

    // Back to overview while running, with no overview file left: nothing is shown.
    ASSERT_TRUE(v.Start());
    // The simulation has just started in detail, the mode it was left in. SetMode still returns
    // true because it merely records the wish; the missing file comes to light at the next poll.
    std::filesystem::remove(folder.File("Overview", 0));
    EXPECT_TRUE(v.SetMode(0));
    EXPECT_FALSE(v.Poll());
    EXPECT_FALSE(v.SimulationFramesAvailable());
    v.Stop();
}

TEST(VideoCameraCMos, PanningTurnsAtTheAreaEdge)
{
    sCMosFixture f(400, 300);
    CTestCMos& v = *f.fVideo;
    const int32_t width = v.GetActiveArea().GetWidth();
    const double halfWindow = v.GetModeRecord(1).fParameters.fWindowWidths[0] / 2.0;
    // At the edge the velocity turns round and gains (32768 - random) / 50e6, held at a magnitude
    // of 0.01. Random 0 gives -0.01 + 0.00065536 = -0.00934464, 32768 gives exactly -0.01, and
    // 65535 would give about -0.010655 and is capped.
    const struct { uint16_t fRandom; double fLow, fHigh; } cases[] = {
        {0, -0.01 + 32768 / 50e6 - 1e-12, -0.01 + 32768 / 50e6 + 1e-12},
        {32768, -0.01 - 1e-12, -0.01 + 1e-12},
        {65535, -0.01 - 1e-12, -0.01 + 1e-12},   // capped at 0.01
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fRandom);
        v.SetRandomSource([&] { return c.fRandom; });
        // One step of 0.01 takes the window's right edge past the area's.
        const double x = (width - halfWindow) / width - 0.005;
        v.SetPanPosition(x, 0.5);
        // In an area 400 wide with a window of 300, x is 0.62. One step leads to 0.63, a centre at
        // column 252, and so a right edge at 402, two columns too far.
        v.SetPanVelocity(0.01, 0.0);
        v.Pan();
        const Matrix2x1 velocity = v.GetPanVelocity();
        EXPECT_GE(velocity.fX, c.fLow);
        EXPECT_LE(velocity.fX, c.fHigh);
        EXPECT_GE(velocity.fX, -0.01);
        EXPECT_LE(velocity.fX, -0.00934);
        EXPECT_DOUBLE_EQ(v.GetPanPosition().fX, x);   // the step is undone
    }
    // Inside the area nothing turns.
    std::mt19937 seeded(7);
    // Random values are on offer, but away from the edge they must not alter the velocity. The
    // centre moves to column 200.4 of 400, and the window from 50.4 to 350.4 stays inside.
    v.SetRandomSource([&] { return uint16_t(seeded()); });
    v.SetPanPosition(0.5, 0.5);
    v.SetPanVelocity(0.001, 0.0);
    v.Pan();
    EXPECT_DOUBLE_EQ(v.GetPanVelocity().fX, 0.001);
    EXPECT_DOUBLE_EQ(v.GetPanPosition().fX, 0.501);
}
