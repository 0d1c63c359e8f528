// The CCD live-video processor's control: geometry, zoom windows, modes, start and stop, and the
// double-buffered reading of frames, against a scripted device whose every call is recorded.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCalibrationBlockWriter.h"
#include "UCameraBodyStatus.h"
#include "UHWInterface.h"
#include "UMorvaneCFCalibration.h"
#include "UPreferences.h"
#include "URawImageBuffer.h"
#include "UStream.h"
#include "UVideoCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// A transport that accepts a command and fills no buffer. It exists so that the device class has a
// non-null interface; the answers the tests use come from the overrides of CScriptedLiveHW
// instead.
class CNoTransport : public CHWInterface {
public:
    int16_t SendCommand(const uint8_t*, uint32_t, void*, bool) override { return 0; }
    bool IsCommandComplete() override { return true; }
};

// A device that answers live-video calls from a script and records them: the frame it delivers
// is `fFrame`, in blocks of at most `fBlockSize` bytes.
class CScriptedLiveHW : public CCameraHW {
public:
    // The connection and body state is set by hand, because the transport delivers nothing it
    // could be read from. Exposure mode 3 is the one the tests expect to see written back to the
    // body when a stream ends or fails to start.
    explicit CScriptedLiveHW(CCamera* camera) : CCameraHW(camera)
    {
        fInterface = &fTransport;
        fIdentified = true;
        fConnectionMode = 1;
        fDeviceType = 1;
        fBody.SetType(143);
        fBody.SetExposureMode(3);
    }
    // fTransport is a member and is destroyed before the base destructor runs, so the base's
    // pointer to it is cleared first.
    ~CScriptedLiveHW() override { fInterface = nullptr; }

    // Calls are kept as text with their arguments, so a test can compare a whole sequence, order
    // included, with one vector comparison.
    void Note(const std::string& call) { fCalls.push_back(call); }
    bool Called(const std::string& call) const
    {
        for (const std::string& c : fCalls)
            if (c == call)
                return true;
        return false;
    }

    int32_t GetBackType() override { return fBackType; }
    int32_t GetLiveVideoSupport() override { return 2; }
    int32_t GetLiveVideoFormat() override { return 65; }
    bool IsBodyOptionB() override { return fOptionB; }
    bool SupportsLiveVideoMode(int32_t mode) override { return mode == 4 && fMode4; }
    CCameraBodyStatus* GetCameraBodyStatus(bool) override { return fHasBody ? &fBody : nullptr; }
    int32_t WriteExposureMode(int32_t mode) override
    {
        Note("exposure mode " + std::to_string(mode));
        return 0;
    }
    int32_t WriteCameraApertureRational(uint32_t rational, bool) override
    {
        Note("aperture " + std::to_string(rational >> 16) + "/" + std::to_string(rational & 0xFFFF));
        return 0;
    }
    double GetOrientationAngle() override { return fAngle; }
    int32_t MaxBlockSize() override { return fBlockSize; }
    // Plays the device's side of the parameter exchange: the block comes in as a request and goes
    // back changed in place, with row width, row counts, windows and frame size as the device
    // reports them. The script fields decide how far the answer departs from the request.
    int32_t WriteLiveVideoParameters(sLiveVideoParameters& p) override
    {
        Note("parameters " + std::to_string(p.fSamplingFactor));
        // The copy is taken before the answer is written into the block, so fSent holds what was
        // asked for even when the windows are widened below or the call is refused.
        fSent.push_back(p);
        if (fRefuseParameters)
            return -4;
        const int32_t rows = p.fSamplingFactor == 1 ? p.fWindowHeights[0] : p.fWindowHeights[0];
        // A positive fRowWidth overrides the width, 0 follows the requested window, and -1 also
        // follows it here but is turned into a reported width of 0 further down.
        p.fRowWidth = fRowWidth > 0 ? fRowWidth : p.fWindowWidths[0];
        p.fRowCount = rows;
        p.fFirstImageRow = fFirstImageRow;
        p.fReferenceRowCount = fReferenceRows;
        // A device may widen the windows it is sent (as one reading across a split row does).
        for (int32_t i = 0; i < std::clamp(p.fWindowCount, 0, 3); ++i) {
            // The top moves up by fWiden and the height grows by twice that, so the window keeps
            // its centre: with 33, top 602 and height 276 become 569 and 342.
            p.fWindowTops[i] -= fWiden;
            p.fWindowHeights[i] += 2 * fWiden;
        }
        p.fSplitPosition = fSplitPosition;
        p.fQuadrantSplitRow = fQuadrantRow;
        p.fVerticalTrim = fVerticalTrim;
        // Four outputs leave out the trimmed rows.
        const int32_t trimmed = fQuadrantRow > 0 ? 2 * fVerticalTrim : 0;
        // Two bytes a sample, over image rows, leading rows and reference rows. For the default
        // overview that is 2 * 285 * (214 + 4 + 4) = 126540 bytes. fExtraBytes then makes the size
        // disagree with the rows on purpose.
        p.fFrameBytes = 2 * p.fRowWidth * (rows + fFirstImageRow + fReferenceRows - trimmed) + fExtraBytes;
        // Done after the size is computed, so the answer has a plausible byte count together with
        // a row width of 0, and a refusal must come from the width.
        if (fRowWidth < 0)
            p.fRowWidth = 0;
        fFrameBytes = p.fFrameBytes;
        return 0;
    }
    // A refused run is still recorded, but fRunning keeps its value, so LiveVideoReady goes on
    // answering false after a refused start.
    int32_t RunStopLiveVideo(bool run) override
    {
        Note(run ? "run" : "stop");
        if (run && fRefuseRun)
            return -8;
        fRunning = run;
        return 0;
    }
    // Asking does not use up the signal. It is taken by the first block in ReadData, so repeated
    // questions before the read give the same answer.
    bool LiveVideoReady() override
    {
        if (!fRunning || fSignals == 0)
            return false;
        return true;
    }
    // Serves the current frame; the first block takes the signal.
    int32_t ReadData(void* buffer, int32_t* length, bool first, bool* last, bool, bool) override
    {
        // A length of 0 is the closing read of a frame. It delivers no data and is answered from
        // fFinalDone and fFinalResult, where a result of 1 means that it is still pending.
        if (*length == 0) {
            ++fFinalReads;
            *last = fFinalDone;
            return fFinalResult;
        }
        if (first) {
            --fSignals;
            fOffset = 0;
            fFrame.resize(size_t(fFrameBytes));
            // The pattern shifts by 13 with the frame number, so successive frames differ and a
            // comparison would notice a stale half or a block stored at the wrong place.
            for (size_t i = 0; i < fFrame.size(); ++i)
                fFrame[i] = uint8_t(i * 7 + fFrameNumber * 13);
            ++fFrameNumber;
            // fBlocks therefore describes the current frame alone, and its size doubles as the
            // index for the faults scripted below.
            fBlocks.clear();
        }
        fBlocks.push_back(*length);
        // The length was pushed already, so a script value of 10 fails from the eleventh block on:
        // ten blocks arrive, then -2 with no bytes.
        if (fDisappearAtBlock >= 0 && int32_t(fBlocks.size()) > fDisappearAtBlock) {
            *length = 0;
            return -2;
        }
        // The last request may reach beyond the frame, because it is rounded up to a 512-byte
        // unit. The copy is limited to the bytes that are left.
        int32_t n = std::min<int32_t>(*length, int32_t(fFrame.size()) - fOffset);
        if (fShortAtBlock >= 0 && int32_t(fBlocks.size()) == fShortAtBlock + 1)
            n /= 2;
        // Applies to the block that reaches the end of the frame, and is limited to 0 so that a
        // tiny last block cannot give a negative copy length.
        if (fShortAtEnd > 0 && fOffset + *length >= int32_t(fFrame.size()))
            n = std::max(0, n - fShortAtEnd);
        std::memcpy(buffer, fFrame.data() + fOffset, size_t(n));
        // Advances by what was asked for, not by what was delivered. A short block thus leaves a
        // gap and does not shift the data of the blocks after it, and the end of the frame is
        // still reached.
        fOffset += *length;
        *length = n;
        *last = fOffset >= int32_t(fFrame.size());
        // A result of 1 together with the last block says that the data is complete but the
        // transfer is not closed, which calls for a further read of length 0.
        return *last && fPendingAtEnd ? 1 : 0;
    }
    bool IsSingleFrameLiveVideo() override { return fSingleFrame; }
    void SetBackExposure(uint32_t milliseconds) override
    {
        Note("back exposure " + std::to_string(milliseconds));
    }
    int32_t TakePicture(int32_t, int32_t, int32_t, int32_t shots, int32_t interval, bool) override
    {
        Note("picture " + std::to_string(shots) + " " + std::to_string(interval));
        return 0;
    }
    bool PictureReady(int32_t&, int32_t&) override { return true; }
    void ReleaseBuffers() override { Note("release"); }

    void SetType(int32_t type) { fDeviceType = type; }

    CNoTransport fTransport;
    CCameraBodyStatus fBody;
    std::vector<std::string> fCalls;
    std::vector<sLiveVideoParameters> fSent;
    std::vector<uint8_t> fFrame;
    std::vector<int32_t> fBlocks;
    int32_t fBackType = 20;
    bool fOptionB = true, fMode4 = false, fHasBody = true, fSingleFrame = false;
    bool fRefuseParameters = false, fRefuseRun = false, fRunning = false;
    double fAngle = 0;
    int32_t fBlockSize = 4096;
    // Offsets into the device's answer: fRowWidth 0 follows the window and -1 reports no width,
    // while fExtraBytes is added to the computed frame size and may be negative.
    int32_t fRowWidth = 0, fFirstImageRow = 4, fReferenceRows = 4, fExtraBytes = 0;
    // fSignals counts frames waiting to be read. Tests raise it, and the first block of a frame
    // lowers it.
    int32_t fFrameBytes = 0, fOffset = 0, fFrameNumber = 0, fSignals = 0;
    int32_t fFinalResult = 0, fFinalReads = 0;
    bool fFinalDone = true, fPendingAtEnd = false;
    // The two block indices count from 0 and are off at -1; fShortAtEnd is a number of bytes and
    // is off at 0.
    int32_t fShortAtBlock = -1, fDisappearAtBlock = -1, fShortAtEnd = 0;
    int32_t fSplitPosition = 0, fQuadrantRow = 0, fVerticalTrim = 0, fWiden = 0;
};

class CLiveCamera : public CDriverCamera {
public:
    // Sets the sensor type before the buffer is made, since the geometry cases depend on it: it
    // selects the level offset in the interval and whether the active height is halved.
    bool Allocate(int32_t width, int32_t height, int32_t sensorType)
    {
        bool changed = false;
        fSensorType = sensorType;
        return AllocateRawBuffer(width, height, changed);
    }
};

// The processor with its insides reachable.
class CTestVideoCamera : public CVideoCamera {
public:
    using CVideoCamera::CVideoCamera;
    using CVideoCamera::fContinuation;
    using CVideoCamera::fModes;
    using CVideoCamera::fStatus;
    using CVideoCamera::fTopTrim;
};

// Builds a camera, its scripted device and the processor on top. The processor is made last
// because its constructor already works out the geometry from the raw buffer, which the geometry
// test reads without a further call.
struct sLiveFixture {
    explicit sLiveFixture(int32_t width = 2000, int32_t height = 1500, int32_t sensorType = 8)
    {
        gPreferences = &fPreferences;
        SetDebugKey(fDebug.fManager, "livevideotimer");
        EXPECT_TRUE(fCamera.Allocate(width, height, sensorType));
        auto hw = std::make_unique<CScriptedLiveHW>(&fCamera);
        // The camera takes ownership of the device. This plain pointer stays valid as long as
        // fCamera keeps that device, and it is how tests change the script.
        fHW = hw.get();
        fCamera.SetHW(std::move(hw));
        fVideo = std::make_unique<CTestVideoCamera>(&fCamera, 0);
    }
    ~sLiveFixture()
    {
        // The processor goes while the fixture's preferences are still the global ones. Without
        // the explicit reset it would outlive the switch back, as members are destroyed after this
        // body.
        fVideo.reset();
        gPreferences = fSavedPreferences;
    }
    // One frame signal and polls until the frame is through.
    bool Frame()
    {
        ++fHW->fSignals;
        bool reported = false;
        // Stops at the first poll that reports a frame. A frame that is read but not reported,
        // such as the first one after a parameter write, uses all four polls and gives false.
        for (int i = 0; i < 4 && !reported; ++i)
            reported = fVideo->Poll();
        return reported;
    }
    // Copies the half completed last, with the size taken from the current mode's record. After a
    // pending mode change has taken effect, that is the new mode's frame size.
    std::vector<uint8_t> LastFrame() const
    {
        const uint8_t* data = fVideo->GetHalfData(fVideo->GetLastHalf());
        const int32_t bytes = fVideo->GetModeRecord(fVideo->GetMode()).fParameters.fFrameBytes;
        return std::vector<uint8_t>(data, data + bytes);
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fCameraPreferences;
    CPreferences fPreferences;
    // The initialiser runs before the constructor body replaces the global pointer, so this holds
    // the value to put back.
    CPreferences* fSavedPreferences = gPreferences;
    CLiveCamera fCamera;
    CScriptedLiveHW* fHW = nullptr;
    std::unique_ptr<CTestVideoCamera> fVideo;
};

// Numerator in the high 16 bits, denominator in the low 16. 220/10 becomes 220 * 65536 + 10 =
// 14417930, and both parts must stay below 65536.
constexpr uint32_t Rational(uint32_t n, uint32_t d)
{
    return n << 16 | d;
}

}   // namespace

// The interval grows by one for 15 rows above 2048, with a base of 150 or 500 depending on the
// sensor. For 5000 rows it is 196 + 150 = 346; for 1500 rows the division gives -36, truncated
// towards zero, so 114.
TEST(VideoCameraGeometry, OverviewSamplingAndIntervalFollowTheActiveArea)
{
    const struct {
        int32_t fWidth, fHeight, fSensor, fTarget;
        int32_t fSampling, fInterval;
    } cases[] = {
        {7000, 5000, 8, 0, 9, (5000 - 2048) / 15 + 150},
        {2000, 1500, 8, 0, 7, (1500 - 2048) / 15 + 150},   // 3 raised to the least default
        {2000, 1500, 8, 300000, 5, (1500 - 2048) / 15 + 150},   // an explicit target is not raised
        {4000, 3000, 6, 0, 7, (3000 - 2048) / 15 + 500},   // this sensor's level offset
        {4000, 6000, 12, 0, 9, (3000 - 2048) / 15 + 150},  // a halved sensor's active height
    };
    for (const auto& c : cases) {
        sLiveFixture f(c.fWidth, c.fHeight, c.fSensor);
        // Without a target the geometry under test is the one the constructor made; calling
        // ResetGeometry here would hide a constructor that forgot it.
        if (c.fTarget)
            f.fVideo->ResetGeometry(c.fTarget);
        const sLiveVideoParameters& p = f.fVideo->GetModeRecord(0).fParameters;
        EXPECT_EQ(p.fSamplingFactor, c.fSampling) << c.fWidth << "x" << c.fHeight;
        EXPECT_EQ(p.fFirstSamplingFactor, c.fSampling);
        EXPECT_EQ(p.fWindowWidths[0], c.fWidth / c.fSampling);
        EXPECT_EQ(p.fWindowHeights[0], c.fHeight / c.fSampling);
        EXPECT_EQ(p.fInterval, c.fInterval);
        EXPECT_EQ(f.fVideo->GetModeRecord(1).fParameters.fInterval, c.fInterval);
        EXPECT_EQ(f.fVideo->GetModeRecord(1).fFallbackAperture, Rational(220, 10));
        EXPECT_EQ(f.fVideo->GetMode(), 0);
        // Reset again without a target: the plausible overview keeps its sampling.
        f.fVideo->ResetGeometry(0);
        // This matters most for the row with an explicit target: its sampling stays 5, although
        // the same area gets 7 by default.
        EXPECT_EQ(f.fVideo->GetModeRecord(0).fParameters.fSamplingFactor, c.fSampling);
    }
}

// The requested size is in display orientation, so at 90 and 270 degrees width and height are
// swapped before limiting. 400 x 300 at 90 degrees becomes 300 x 400, and the height is then cut
// to 256. The width may grow to the full area of 2000.
TEST(VideoCameraGeometry, ZoomSizeIsSwappedLimitedAndKeepsTheCentre)
{
    const struct {
        double fAngle;
        int32_t fWidth, fHeight, fExpectWidth, fExpectHeight;
    } cases[] = {
        {0, 400, 400, 400, 256}, {90, 400, 300, 300, 256}, {0, 3000, 100, 2000, 100}, {270, 100, 50, 50, 100}};
    for (const auto& c : cases) {
        sLiveFixture f;
        f.fCamera.GetRawBuffer()->SetRotation(c.fAngle);
        f.fVideo->SetZoomSize(CXPoint(c.fWidth, c.fHeight));
        const sLiveVideoParameters& p = f.fVideo->GetModeRecord(1).fParameters;
        EXPECT_EQ(p.fWindowWidths[0], c.fExpectWidth) << c.fAngle << " " << c.fWidth;
        EXPECT_EQ(p.fWindowHeights[0], c.fExpectHeight);
        // The centre stays, within the area.
        EXPECT_EQ(p.fWindowLefts[0], std::max(0, 1000 - c.fExpectWidth / 2));
        EXPECT_EQ(p.fWindowTops[0], 750 - c.fExpectHeight / 2);
        EXPECT_EQ(p.fSamplingFactor, 1);
        // The zoom rectangle is given in fractions of the raw area, not in pixels: a left edge of
        // 800 on 2000 columns reads as 0.4.
        const CTemplateRect<double> r = f.fVideo->GetZoomRect(0);
        EXPECT_DOUBLE_EQ(r.fLeft, p.fWindowLefts[0] / 2000.0);
        EXPECT_DOUBLE_EQ(r.fBottom - r.fTop, c.fExpectHeight / 1500.0);
    }
}

// A further window that does not overlap window 0 is pulled up against it. At 0.2 the window would
// cover rows 172 to 428, and it moves down to 366 so that it ends at 622. At 0.4667 it covers 572
// to 828, overlaps, and stays.
TEST(VideoCameraGeometry, FurtherWindowsLieAgainstThePreviousOne)
{
    // Window 0 is 256 x 256 centred on 2000 x 1500: top 622, bottom 878.
    const struct {
        double fY;
        int32_t fTop;
    } cases[] = {
        {0.2, 366},    // row 300, wholly above: ends where window 0 starts
        {0.9, 878},    // row 1350, wholly below: starts where window 0 ends
        {0.4667, 572}, // row 700 overlaps: stays centred on its row
        {0.0, 366},    // row 0: moved against window 0 as well
    };
    for (const auto& c : cases) {
        sLiveFixture f;
        ASSERT_EQ(f.fVideo->GetModeRecord(1).fParameters.fWindowTops[0], 622);
        f.fVideo->SetZoomCenter(Matrix2x1(0.25, c.fY), 1);
        const sLiveVideoParameters& p = f.fVideo->GetModeRecord(1).fParameters;
        EXPECT_EQ(p.fWindowCount, 2);
        EXPECT_EQ(p.fWindowTops[1], c.fTop) << c.fY;
        EXPECT_EQ(p.fWindowLefts[1], 500 - 128);
        EXPECT_EQ(p.fWindowHeights[1], 256);
    }
    // Clamped to the area; on device type 4 the left edge then moves by the sensor's first column.
    sLiveFixture f;
    f.fVideo->SetZoomCenter(Matrix2x1(1.0, 1.0), 0);
    EXPECT_EQ(f.fVideo->GetModeRecord(1).fParameters.fWindowLefts[0], 2000 - 256);
    EXPECT_EQ(f.fVideo->GetModeRecord(1).fParameters.fWindowTops[0], 1500 - 256);
    f.fHW->SetType(4);
    // The first column is planted in the mode record directly, as the scripted device does not
    // report one. The clamped left edge 0 then becomes 24.
    f.fVideo->ModeRecord(1).fParameters.fSensorGeometry[1] = 24;
    f.fVideo->SetZoomCenter(Matrix2x1(0.0, 0.0), 0);
    EXPECT_EQ(f.fVideo->GetModeRecord(1).fParameters.fWindowLefts[0], 24);
    // Window indices run from 0 to 2. A larger one returns 0.0 and leaves the window count as it
    // was.
    EXPECT_EQ(f.fVideo->SetZoomCenter(Matrix2x1(0.5, 0.5), 3), 0.0) << "no fourth window";
    EXPECT_EQ(f.fVideo->GetModeRecord(1).fParameters.fWindowCount, 1);
}

// Stop without the running flag returns false and makes no device call. It still clears the skip
// flag and the low bits, while kFrameAvailable stays, so a frame read earlier remains on offer.
TEST(VideoCameraControl, StopWhenNotRunningOnlyTrimsTheStatus)
{
    sLiveFixture f;
    f.fVideo->fStatus = CVideoCamera::kFrameAvailable | CVideoCamera::kSkipReport | 0x0003;
    EXPECT_FALSE(f.fVideo->Stop());
    EXPECT_EQ(f.fVideo->GetStatus(), CVideoCamera::kFrameAvailable);
    EXPECT_TRUE(f.fHW->fCalls.empty());
    EXPECT_FALSE(f.fVideo->IsCMos());
    int32_t format = 0;
    EXPECT_TRUE(f.fVideo->HasLiveVideoFormat(&format));
    EXPECT_EQ(format, 65);
}

// The order is part of the contract: the body is switched to exposure mode 0 and given its
// aperture before the parameters are written, and the stream runs last. Stop ends the stream first
// and then restores the body's own mode 3.
TEST(VideoCameraControl, StartHandsTheBodyToTheHostAndStopGivesItBack)
{
    sLiveFixture f;
    f.fHW->fAngle = 90;
    ASSERT_TRUE(f.fVideo->Start());
    EXPECT_TRUE(f.fCamera.IsBusy());
    EXPECT_EQ(f.fVideo->GetStatus(), CVideoCamera::kRunning | CVideoCamera::kSkipReport);
    EXPECT_EQ(f.fCamera.GetRawBuffer()->GetRotation(), 90);
    const std::vector<std::string> start = {"exposure mode 0", "aperture 220/10", "parameters 7", "run"};
    EXPECT_EQ(f.fHW->fCalls, start) << "no stored aperture: the fallback";
    f.fHW->fCalls.clear();
    EXPECT_TRUE(f.fVideo->Start()) << "already running";
    EXPECT_TRUE(f.fHW->fCalls.empty());

    // Set between start and stop, so the single-frame path is exercised in Stop alone. There a
    // closing picture of one shot is taken between two resets of the back exposure, and the
    // buffers are released after that.
    f.fHW->fSingleFrame = true;
    EXPECT_TRUE(f.fVideo->Stop());
    EXPECT_FALSE(f.fCamera.IsBusy());
    EXPECT_FALSE(f.fVideo->IsRunning());
    const std::vector<std::string> stop = {"stop", "exposure mode 3", "back exposure 0", "picture 1 -1",
                                           "back exposure 0", "release"};
    EXPECT_EQ(f.fHW->fCalls, stop);
}

// A start that fails after taking the busy flag gives it back, and the body its exposure program.
TEST(VideoCameraControl, AFailedStartLeavesNothingBusy)
{
    const struct {
        const char* fWhat;
        bool fRefuseParameters, fRefuseRun;
        int32_t fRowWidth;
    } cases[] = {{"parameters refused", true, false, 0},
                 {"stream refused", false, true, 0},
                 {"a frame without rows", false, false, -1}};
    // The three cases fail at successive depths of Start, yet must end alike: not busy, exposure
    // mode restored and no frame buffer size left behind.
    for (const auto& c : cases) {
        sLiveFixture f;
        f.fHW->fRefuseParameters = c.fRefuseParameters;
        f.fHW->fRefuseRun = c.fRefuseRun;
        f.fHW->fRowWidth = c.fRowWidth;
        EXPECT_FALSE(f.fVideo->Start()) << c.fWhat;
        EXPECT_FALSE(f.fCamera.IsBusy()) << c.fWhat;
        EXPECT_TRUE(f.fHW->Called("exposure mode 3")) << c.fWhat;
        EXPECT_EQ(f.fVideo->GetFrameBufferBytes(), 0) << c.fWhat;
        EXPECT_TRUE(f.fCamera.SetBusy(true)) << c.fWhat << ": a capture may start";
    }
}

TEST(VideoCameraControl, ANotReadyControllerDoesNotStart)
{
    sLiveFixture f;
    f.fCamera.SetBusy(true);
    EXPECT_FALSE(f.fVideo->Start());
    EXPECT_TRUE(f.fHW->fCalls.empty());
    // The busy flag is cleared first, so that the second refusal can come from the back and body
    // check alone.
    f.fCamera.SetBusy(false);
    f.fHW->fBackType = 51;   // a new back needs a body that can shoot
    EXPECT_FALSE(f.fVideo->Start());
    EXPECT_TRUE(f.fHW->fCalls.empty());
}

// The block the device reports must describe a frame that holds its rows; else nothing is read.
TEST(VideoCameraControl, FramesThatDoNotFitTheirBlockAreRefused)
{
    const struct {
        const char* fWhat;
        int32_t fRowWidth, fReferenceRows, fExtraBytes;
    } cases[] = {{"row width 0", -1, 4, 0},
                 {"more bytes than asked for", 0, 4, 1 << 20},
                 {"reference rows beyond the frame", 0, 4, -2 * 4 * 300}};
    for (const auto& c : cases) {
        sLiveFixture f;
        f.fHW->fRowWidth = c.fRowWidth;
        f.fHW->fReferenceRows = c.fReferenceRows;
        f.fHW->fExtraBytes = c.fExtraBytes;
        // Empties the log of what the construction wrote, so that the count below covers this one
        // call.
        TakeLogEntries();
        EXPECT_FALSE(f.fVideo->ApplyParameters()) << c.fWhat;
        EXPECT_EQ(f.fVideo->GetFrameBufferBytes(), 0);
        int32_t refusals = 0;
        for (const std::string& line : TakeLogEntries())
            refusals += line.find("CVideoCamera::ApplyParameters() refused") != std::string::npos;
        EXPECT_EQ(refusals, 1) << c.fWhat;
        // Running regardless, a frame signal reads nothing.
        f.fVideo->fStatus = CVideoCamera::kRunning;
        f.fHW->fRunning = true;
        ++f.fHW->fSignals;
        EXPECT_FALSE(f.fVideo->Poll());
        EXPECT_TRUE(f.fHW->fBlocks.empty()) << c.fWhat;
    }
}

// A four-output frame with a vertical trim carries the image rows less the trimmed row at each
// end of both halves; only such a frame may be that short.
TEST(VideoCameraControl, TrimmedFourOutputFramesFitWithoutTheTrimmedRows)
{
    const struct {
        const char* fWhat;
        int32_t fSplit, fQuadrantRow, fTrim, fExtraBytes;
        bool fAccepted;
    } cases[] = {{"four outputs, trimmed", 1000, 700, 1, 0, true},
                 {"four outputs, trimmed, a row short", 1000, 700, 1, -2 * 256, false},
                 {"four outputs, untrimmed", 1000, 700, 0, 0, true},
                 {"two outputs do not leave out trimmed rows", 1000, 0, 1, -4 * 256, false},
                 {"a trim beyond the rows", 1000, 700, 400, 2 * 256 * 800, false},
                 {"a negative trim", 1000, 700, -1, -4 * 256, false}};
    for (const auto& c : cases) {
        sLiveFixture f;
        // A false result means that the mode was switched at once, as nothing is running;
        // ApplyParameters then works on the detail record.
        ASSERT_TRUE(f.fVideo->SetMode(1) == false);
        f.fHW->fSplitPosition = c.fSplit;
        f.fHW->fQuadrantRow = c.fQuadrantRow;
        f.fHW->fVerticalTrim = c.fTrim;
        f.fHW->fExtraBytes = c.fExtraBytes;
        f.fHW->fFirstImageRow = 20;
        f.fHW->fReferenceRows = 0;
        TakeLogEntries();
        EXPECT_EQ(f.fVideo->ApplyParameters(), c.fAccepted) << c.fWhat;
        int32_t refusals = 0;
        for (const std::string& line : TakeLogEntries())
            refusals += line.find("CVideoCamera::ApplyParameters() refused") != std::string::npos;
        EXPECT_EQ(refusals, c.fAccepted ? 0 : 1) << c.fWhat;
        if (!c.fAccepted) {
            EXPECT_EQ(f.fVideo->GetFrameBufferBytes(), 0) << c.fWhat;
            continue;
        }
        // The frame is read whole and reordered inside its buffer.
        const sLiveVideoParameters& p = f.fVideo->GetModeRecord(1).fParameters;
        EXPECT_EQ(p.fFrameBytes, 2 * p.fRowWidth * (p.fRowCount + p.fFirstImageRow - 2 * c.fTrim)) << c.fWhat;
        f.fVideo->fStatus = CVideoCamera::kRunning;
        f.fHW->fRunning = true;
        f.Frame();
        EXPECT_EQ(f.LastFrame(), f.fHW->fFrame) << c.fWhat;
        EXPECT_NE(f.fVideo->GetFrameData(f.fVideo->GetLastHalf()), nullptr) << c.fWhat;
    }
}

// The device's answer may widen a window; what is asked for stays as asked, so writing the
// parameters again (a restart, a mode change, a steering step) sends the same windows.
TEST(VideoCameraControl, RepeatedWritesSendTheWindowsAsAsked)
{
    sLiveFixture f;
    f.fHW->fWiden = 33;
    f.fHW->fVerticalTrim = 1;
    const CTemplateRect<double> asked = f.fVideo->GetZoomRect(0);
    f.fVideo->SetMode(1);
    ASSERT_TRUE(f.fVideo->Start());
    // The frame shows the device's answer: 256 rows widened by 2 * 33, less one trimmed row at
    // each end, which gives 320.
    EXPECT_EQ(f.fVideo->GetFrameSize(), CXPoint(256, 256 + 66 - 2));
    EXPECT_TRUE(f.fVideo->ApplyParameters());
    EXPECT_TRUE(f.fVideo->Stop());
    ASSERT_TRUE(f.fVideo->Start());
    f.fVideo->SetMode(0);
    // A mode change in a running stream takes effect at a frame signal, so each SetMode needs its
    // own signal and poll before the next one.
    ++f.fHW->fSignals;
    f.fVideo->Poll();
    f.fVideo->SetMode(1);
    ++f.fHW->fSignals;
    f.fVideo->Poll();
    int32_t detailWrites = 0;
    for (const sLiveVideoParameters& sent : f.fHW->fSent) {
        if (sent.fSamplingFactor != 1)
            continue;
        ++detailWrites;
        EXPECT_EQ(sent.fWindowHeights[0], f.fHW->fSent.front().fWindowHeights[0]);
        EXPECT_EQ(sent.fWindowTops[0], f.fHW->fSent.front().fWindowTops[0]);
    }
    EXPECT_EQ(detailWrites, 4);
    EXPECT_EQ(f.fVideo->GetModeRecord(1).fParameters.fWindowHeights[0], 256 + 66);
    // The record now holds the widened height of 322, while the zoom rectangle still has to be the
    // requested one, compared here exactly and not approximately.
    const CTemplateRect<double> now = f.fVideo->GetZoomRect(0);
    EXPECT_EQ(now.fTop, asked.fTop);
    EXPECT_EQ(now.fBottom, asked.fBottom);
    // A move starts from the window as asked, not the widened one.
    f.fVideo->SetZoomCenter(Matrix2x1(0.5, 0.5), 0);
    EXPECT_EQ(f.fVideo->GetModeRecord(1).fParameters.fWindowHeights[0], 256);
}

// Frames go into two halves in turn, so that the last complete one stays readable while the next
// arrives. A frame of 126540 bytes takes 31 blocks of 4096, 1266 of 100, or a single one when the
// block size exceeds the frame.
TEST(VideoCameraReading, FramesAlternateBetweenTheHalvesBlockByBlock)
{
    // 100-byte blocks: more blocks than the status word's 8-bit counter holds.
    for (int32_t blockSize : {4096, 1000, 100, 1 << 20}) {
        sLiveFixture f;
        f.fHW->fBlockSize = blockSize;
        ASSERT_TRUE(f.fVideo->Start());
        const int32_t frameBytes = f.fVideo->GetModeRecord(0).fParameters.fFrameBytes;
        ASSERT_EQ(frameBytes, 2 * 285 * (214 + 8));
        // The first frame after the parameters is read but not reported.
        EXPECT_FALSE(f.Frame());
        EXPECT_EQ(f.fVideo->GetFramesRead(), 1u);
        EXPECT_EQ(f.LastFrame(), f.fHW->fFrame);
        const int32_t firstHalf = f.fVideo->GetLastHalf();
        // Rounds up, with the block size limited to the frame, so that a block of 1 << 20 bytes
        // gives one block.
        const size_t blocks = size_t((frameBytes + std::min(blockSize, frameBytes) - 1) / std::min(blockSize, frameBytes));
        EXPECT_EQ(f.fHW->fBlocks.size(), blocks) << blockSize;
        // The last block asks for the whole 512-byte unit the frame's tail arrives in.
        ASSERT_NE(frameBytes % 512, 0);
        int64_t asked = 0;
        for (int32_t length : f.fHW->fBlocks)
            asked += length;
        // 126540 bytes round up to 248 units of 512, or 126976. With 100-byte blocks the last
        // request is therefore 476 bytes, longer than the block size, and the buffer must have
        // room for it.
        EXPECT_EQ(asked, (frameBytes + 511) / 512 * 512) << blockSize;
        for (int32_t k = 0; k < 3; ++k) {
            EXPECT_TRUE(f.Frame()) << blockSize << " " << k;
            EXPECT_EQ(f.LastFrame(), f.fHW->fFrame);
            EXPECT_EQ(f.fVideo->GetLastHalf(), (firstHalf + k + 1) % 2);
            const uint16_t status = f.fVideo->GetStatus();
            EXPECT_EQ(status & (CVideoCamera::kRunning | CVideoCamera::kFrameReceived | CVideoCamera::kFrameAvailable),
                      CVideoCamera::kRunning | CVideoCamera::kFrameReceived | CVideoCamera::kFrameAvailable);
            EXPECT_EQ(status & (CVideoCamera::kReading | CVideoCamera::kStartFrame | CVideoCamera::kSkipReport), 0);
        }
        // The other half still holds the frame before.
        EXPECT_EQ(f.fVideo->GetFramesRead(), 4u);
        EXPECT_TRUE(f.fVideo->Stop());
    }
}

// Covers both ways a frame can end late. Either the last block itself is pending and the next call
// closes it, or the closing read stays pending and the frame is counted but not reported.
TEST(VideoCameraReading, APendingReadAtTheEndContinuesOnTheNextCall)
{
    sLiveFixture f;
    f.fHW->fPendingAtEnd = true;
    ASSERT_TRUE(f.fVideo->Start());
    f.Frame();
    ++f.fHW->fSignals;
    bool more = false;
    bool reported = false;
    // Drives FrameReady directly, since Poll could run past the pending state in one go. The limit
    // of 200 is well above the 31 blocks a frame needs.
    for (int i = 0; i < 200 && !f.fVideo->fContinuation; ++i)
        reported = f.fVideo->FrameReady(&more);
    ASSERT_TRUE(f.fVideo->fContinuation);
    EXPECT_FALSE(reported);
    EXPECT_TRUE(f.fVideo->FrameReady(&more)) << "the continuation completes the frame";
    EXPECT_EQ(f.LastFrame(), f.fHW->fFrame);

    // A final read that is still pending completes nothing more: the next frame just starts.
    f.fHW->fPendingAtEnd = false;
    // Now the last block completes, but the closing read returns 1, so the continuation is still
    // open after the polls.
    f.fHW->fFinalResult = 1;
    const uint32_t before = f.fVideo->GetFramesRead();
    EXPECT_FALSE(f.Frame()) << "not reported while its final read is pending";
    EXPECT_EQ(f.fVideo->GetFramesRead(), before + 1);
    const uint32_t read = f.fVideo->GetFramesRead();
    EXPECT_TRUE(f.fVideo->fContinuation);
    f.fHW->fFinalResult = 0;
    ++f.fHW->fSignals;
    // One call closes the old continuation and reads the first block of the new frame. The old
    // frame is not reported afterwards, and the read count stays, as the new frame is not
    // complete.
    EXPECT_FALSE(f.fVideo->FrameReady(&more));
    EXPECT_FALSE(f.fVideo->fContinuation);
    EXPECT_EQ(f.fVideo->GetFramesRead(), read);
    EXPECT_EQ(f.fHW->fBlocks.size(), 1u);
}

// While the stream runs, SetMode returns true and only notes the wish. The switch happens at the
// next signal, before any block is read, so a frame is not read with parameters of two modes.
TEST(VideoCameraReading, AModeChangeWaitsForTheNextFrameSignal)
{
    sLiveFixture f;
    ASSERT_TRUE(f.fVideo->Start());
    f.Frame();
    EXPECT_TRUE(f.Frame());
    EXPECT_TRUE(f.fVideo->SetMode(1));
    EXPECT_EQ(f.fVideo->GetMode(), 0);
    EXPECT_TRUE(f.fVideo->IsModeChangePending());
    f.fHW->fCalls.clear();
    EXPECT_FALSE(f.Frame()) << "the first detail frame is read but not reported";
    EXPECT_EQ(f.fVideo->GetMode(), 1);
    EXPECT_FALSE(f.fVideo->IsModeChangePending());
    EXPECT_EQ(f.fHW->fSent.back().fSamplingFactor, 1);
    // Full resolution reads 20 rows above the window, which the block then leaves out.
    EXPECT_EQ(f.fHW->fSent.back().fWindowTops[0], 622 - 20);
    EXPECT_EQ(f.fHW->fSent.back().fWindowHeights[0], 256 + 20);
    // The record is corrected after the write: the window starts at 622 again, and the 20 extra
    // rows are counted as leading rows, 4 + 20. Users of the record thus see the window as asked.
    EXPECT_EQ(f.fVideo->GetModeRecord(1).fParameters.fWindowTops[0], 622);
    EXPECT_EQ(f.fVideo->GetModeRecord(1).fParameters.fFirstImageRow, 4 + 20);
    EXPECT_EQ(f.fVideo->fTopTrim, 20);
    EXPECT_TRUE(f.fHW->Called("aperture 220/10")) << "the detail fallback aperture";
    EXPECT_EQ(f.LastFrame(), f.fHW->fFrame);
    EXPECT_TRUE(f.Frame());
    EXPECT_EQ(f.fVideo->GetFrameSize(), CXPoint(256, 256));
}

// A frame that arrives short, even by two bytes, or whose device goes away, is not shown (one log
// line) nor rendered: the previous frame stays and renders as before, and the next whole frame is
// shown.
TEST(VideoCameraReading, ShortOrBrokenFramesAreNotShown)
{
    const struct {
        const char* fName;
        int32_t fShortAtBlock, fShortAtEnd, fDisappearAtBlock;
        const char* fLogged;
    } cases[] = {
        {"half a block short", 10, 0, -1, "short frame"},
        {"two bytes short at the end", -1, 2, -1, "short frame"},
        {"the device gone", -1, 0, 10, "short frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sLiveFixture f;
        f.fHW->fBlockSize = 4096;
        ASSERT_TRUE(f.fVideo->Start());
        f.Frame();
        ASSERT_TRUE(f.Frame());
        const std::vector<uint8_t> good = f.LastFrame();
        const uint32_t read = f.fVideo->GetFramesRead();
        const CXPoint size = f.fVideo->GetFrameSize();
        // Three 16-bit values a pixel, which is 285 * 214 * 3 = 182970 for the overview frame.
        // RenderFrame16 writes into this without being told a size, so the buffer must match
        // GetFrameSize.
        std::vector<uint16_t> before(size_t(size.fX) * size.fY * 3), after(before.size());
        ASSERT_TRUE(f.fVideo->RenderFrame16(before.data(), nullptr, nullptr, nullptr));
        f.fHW->fShortAtBlock = c.fShortAtBlock;
        f.fHW->fShortAtEnd = c.fShortAtEnd;
        f.fHW->fDisappearAtBlock = c.fDisappearAtBlock;
        TakeLogEntries();
        EXPECT_FALSE(f.Frame());
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [&](const std::string& e) { return e.find(c.fLogged) != std::string::npos; }),
                  1);
        // A broken frame must change neither the read count nor the last half, so the comparison
        // below finds the previous frame untouched.
        EXPECT_EQ(f.fVideo->GetFramesRead(), read);
        EXPECT_EQ(f.LastFrame(), good);
        EXPECT_TRUE(f.fVideo->GetStatus() & CVideoCamera::kFrameAvailable);
        ASSERT_TRUE(f.fVideo->RenderFrame16(after.data(), nullptr, nullptr, nullptr));
        EXPECT_EQ(after, before) << "the short frame is not rendered";
        // The faults are lifted without a restart: the stream must recover by itself at the next
        // signal.
        f.fHW->fDisappearAtBlock = f.fHW->fShortAtBlock = -1;
        f.fHW->fShortAtEnd = 0;
        EXPECT_TRUE(f.Frame()) << "the next whole frame is shown";
        EXPECT_EQ(f.LastFrame(), f.fHW->fFrame);
    }
}

// A body with the streaming mode takes the aperture while running, and so does one whose stream is
// stopped. Otherwise the stream is stopped around the write. Without option B nothing is sent, but
// the value is still stored in the processor and in the preferences.
TEST(VideoCameraControl, ApertureOnABodyWithoutTheStreamingModeRestartsTheStream)
{
    const struct {
        bool fMode4, fOptionB, fRunning, fRestartFails;
        std::vector<std::string> fCalls;
    } cases[] = {
        {false, true, true, false, {"stop", "aperture 80/10", "run"}},
        {true, true, true, false, {"aperture 80/10"}},
        {false, true, false, false, {"aperture 80/10"}},
        {false, false, true, false, {}},
        // A stream that does not start again: stopped, and nothing stays busy.
        {false, true, true, true, {"stop", "aperture 80/10", "run", "exposure mode 3"}},
    };
    for (const auto& c : cases) {
        sLiveFixture f;
        f.fHW->fMode4 = c.fMode4;
        f.fHW->fOptionB = c.fOptionB;
        if (c.fRunning)
            ASSERT_TRUE(f.fVideo->Start());
        f.fHW->fCalls.clear();
        // Set after Start has succeeded, so that it is the restart within SetAperture that fails.
        f.fHW->fRefuseRun = c.fRestartFails;
        f.fVideo->SetAperture(Rational(80, 10));
        EXPECT_EQ(f.fHW->fCalls, c.fCalls);
        EXPECT_EQ(f.fVideo->GetAperture(), Rational(80, 10));
        EXPECT_EQ(f.fPreferences.GetLiveVideoOverviewAperture(), int32_t(Rational(80, 10)));
        EXPECT_EQ(f.fVideo->IsRunning(), c.fRunning && !c.fRestartFails);
        EXPECT_EQ(f.fCamera.IsBusy(), c.fRunning && !c.fRestartFails);
        if (c.fRunning && !c.fMode4 && c.fOptionB && !c.fRestartFails)
            EXPECT_EQ(f.fVideo->GetStatus(), CVideoCamera::kRunning);
    }
    // 1/0 is only stored.
    sLiveFixture f;
    f.fVideo->SetAperture(CVideoCamera::kFallbackRational);
    EXPECT_TRUE(f.fHW->fCalls.empty());
}

// With no stream there is no frame signal to wait for, so SetMode switches directly and returns
// false. Going back to overview also drops the second detail window that SetZoomCenter had added.
TEST(VideoCameraControl, ModeChangesWhileStoppedAreImmediate)
{
    sLiveFixture f;
    f.fVideo->SetZoomCenter(Matrix2x1(0.25, 0.2), 1);
    EXPECT_FALSE(f.fVideo->SetMode(1));
    EXPECT_EQ(f.fVideo->GetMode(), 1);
    EXPECT_EQ(f.fVideo->GetModeRecord(1).fParameters.fWindowCount, 2);
    EXPECT_FALSE(f.fVideo->SetMode(0));
    EXPECT_EQ(f.fVideo->GetModeRecord(1).fParameters.fWindowCount, 1) << "overview keeps one detail window";
    EXPECT_EQ(f.fVideo->GetFrameSize(), CXPoint(2000 / 7, 1500 / 7));
}

// The column offset is the image's left edge less the frame's left edge, plus 12 unless the back
// type is 51: 30 + 12 - 10 = 32, or 30 - 10 = 20. The table is taken over for CCD type 14 alone,
// although the calibration has one in every case.
TEST(VideoCameraControl, CalibrationGivesDefectiveColumnsOffsetAndTable)
{
    const struct {
        int32_t fCcdType, fBackType, fOffset;
        bool fTable;
    } cases[] = {{8, 20, 30 + 12 - 10, false}, {8, 51, 30 - 10, false}, {14, 20, 30 + 12 - 10, true}};
    for (const auto& c : cases) {
        sLiveFixture f;
        f.fHW->fBackType = c.fBackType;
        sCalibrationBlock block;
        block.fWidth = 64;
        block.fHeight = 16;
        block.fFrameLeft = 10;
        block.fFrameRight = 64;
        block.fFrameBottom = 16;
        block.fImageLeft = 30;
        block.fCcdType = uint16_t(c.fCcdType);
        std::vector<uint8_t> bytes = WriteCalibrationBlock(block);
        CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
        stream.SetByteOrder(false);
        CMorvaneCFCalibration calibration(&stream, UINT32_MAX, 0, 0);
        ASSERT_NE(calibration.GetHeader(), nullptr);
        // Every kind once, column = 100 + kind; kinds 4, 6, 9 are repaired otherwise.
        std::vector<sDefectColumnRecord> columns;
        for (uint16_t kind = 1; kind <= 9; ++kind)
            columns.push_back({uint16_t(100 + kind), kind, 0, 0});
        columns.push_back({5000, 1, 0, 0});   // beyond the area
        ASSERT_TRUE(calibration.SetDefectColumns(columns.data(), int32_t(columns.size())));
        std::vector<uint16_t> table(65536);
        for (size_t i = 0; i < table.size(); ++i)
            table[i] = uint16_t(i / 2);
        calibration.SetLinearisationTables(table.data(), nullptr);
        f.fVideo->SetCalibration(calibration);
        for (int32_t kind = 1; kind <= 9; ++kind)
            EXPECT_EQ(f.fVideo->IsColumnDefective(100 + kind), kind != 4 && kind != 6 && kind != 9) << kind;
        EXPECT_FALSE(f.fVideo->IsColumnDefective(100));
        EXPECT_EQ(f.fVideo->GetColumnOffset(), c.fOffset);
        ASSERT_EQ(f.fVideo->GetLinearisationTable() != nullptr, c.fTable);
        if (c.fTable) {
            // Entries are doubled and stored in 16 signed bits. Input 1001 maps to 500 and is
            // stored as 1000; input 40001 maps to 20000, and 40000 wraps to -25536, so a reader
            // has to treat the value as unsigned.
            EXPECT_EQ(f.fVideo->GetLinearisationTable()[1001], int16_t(1000));
            EXPECT_EQ(f.fVideo->GetLinearisationTable()[40001], int16_t(40000 - 65536));
        }
        // A calibration without a valid header clears everything.
        uint8_t none[16] = {};
        CStreamDirectMemory empty(none, sizeof none);
        CMorvaneCFCalibration invalid(&empty, UINT32_MAX, 0, 0);
        ASSERT_EQ(invalid.GetHeader(), nullptr);
        // Applied to the same processor that has just been filled, which shows that the columns,
        // the offset and the table of the earlier calibration do not linger.
        f.fVideo->SetCalibration(invalid);
        EXPECT_FALSE(f.fVideo->IsColumnDefective(101));
        EXPECT_EQ(f.fVideo->GetColumnOffset(), 0);
        EXPECT_EQ(f.fVideo->GetLinearisationTable(), nullptr);
    }
}
