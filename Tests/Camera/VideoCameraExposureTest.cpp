// The CCD live video's exposure steering and focus measures, on frames built in the test: the
// exposure verdict of a frame, the votes that shorten or lengthen the frame interval or move the
// body's aperture, the raw and luminance focus values against a python3 model, and the focus
// value's peak hold and change report.
#include "UVideoCamera.h"

#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "SimFixture.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraPreferences.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UPreferences.h"
#include "UQuellmarinHW.h"
#include "USimLiveVideo.h"
#include "USimPagesAux.h"
#include "USimStatusModel.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t Rational(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// The body answers that the test sets, and notes every aperture step it is asked for.
class CSteeringHW : public CCameraHW {
public:
    using CCameraHW::CCameraHW;
    bool IsBodyOptionB() override { return fOptionB; }
    bool SupportsLiveVideoMode(int32_t mode) override { return mode == 4 && fModeFour; }
    uint32_t AdjustCameraAperture(int32_t* limit, double factor) override
    {
        if (limit)
            *limit = 0;
        fFactors.push_back(factor);
        return fAdjusted;
    }
    bool fOptionB = false;
    bool fModeFour = false;
    uint32_t fAdjusted = 0;
    std::vector<double> fFactors;
};

class CSteeringCamera : public CCamera {
public:
    CSteeringCamera()
    {
        bool changed = false;
        AllocateRawBuffer(64, 48, changed);
        fHW = std::make_unique<CSteeringHW>(this);
    }
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    CSteeringHW& HW() { return static_cast<CSteeringHW&>(*fHW); }
};

// The processor with its state reachable.
class CProbeVideo : public CVideoCamera {
public:
    using CVideoCamera::CVideoCamera;
    using CVideoCamera::fActiveHeight;
    using CVideoCamera::fFocusCount;
    using CVideoCamera::fFocusRing;
    using CVideoCamera::fFramesProcessed;
    using CVideoCamera::fMode;
    using CVideoCamera::fParametersChanged;
    using CVideoCamera::fStatus;
    using CVideoCamera::fVoteCount;
    using CVideoCamera::fVoteThreshold;

    sLiveVideoParameters& Block() { return ModeRecord(fMode).fParameters; }

    // A frame of `rows` rows (image rows from `first`, `count` of them, reference rows after) in
    // the current mode's block, with window 0 as given.
    void Lay(int32_t rowWidth, int32_t first, int32_t count, int32_t rows, int32_t left, int32_t width,
             int32_t height, int32_t sampling = 1)
    {
        sLiveVideoParameters& p = Block();
        p.fWindowCount = 1;
        p.fWindowLefts[0] = left;
        p.fWindowTops[0] = 0;
        p.fWindowWidths[0] = width;
        p.fWindowHeights[0] = height;
        p.fSamplingFactor = p.fFirstSamplingFactor = sampling;
        p.fRowWidth = rowWidth;
        p.fFirstImageRow = first;
        p.fReferenceRowCount = rows - first - count;
        p.fRowCount = count;
        p.fFrameBytes = rowWidth * rows * 2;
        p.fReadoutPattern = 1;
    }

    void MarkDefective(const std::set<int32_t>& columns, int32_t rowWidth)
    {
        fColumnBitmapBytes = (rowWidth + 7) / 8;
        fColumnBitmap = std::make_unique<uint8_t[]>(size_t(fColumnBitmapBytes));
        for (int32_t column : columns)
            fColumnBitmap[size_t(column >> 3)] |= uint8_t(0x80 >> (column & 7));
    }

    // Hands the frame over as the one the last rendering processed.
    void Show(const std::vector<uint16_t>& frame)
    {
        const size_t bytes = frame.size() * 2;
        fFrameBuffer = std::make_unique<uint8_t[]>(bytes);
        std::copy(frame.begin(), frame.end(), reinterpret_cast<uint16_t*>(fFrameBuffer.get()));
        fFrameEnd = fFrameBuffer.get() + bytes;
        fProcessedFrame = reinterpret_cast<const uint16_t*>(fFrameBuffer.get());
        fStatus |= kFrameAvailable;
        ++fFramesProcessed;
    }
};

// Preferences of both kinds while the test runs.
class CPreferenceScope {
public:
    CPreferenceScope() : fSaved(gPreferences), fSavedCamera(gCameraPreferences)
    {
        fCamera.SetDefaults();
        gPreferences = &fPreferences;
        gCameraPreferences = &fCamera;
    }
    CPreferenceScope(const CPreferenceScope&) = delete;
    CPreferenceScope& operator=(const CPreferenceScope&) = delete;
    ~CPreferenceScope()
    {
        gPreferences = fSaved;
        gCameraPreferences = fSavedCamera;
    }

private:
    CPreferences fPreferences;
    CCameraPreferences fCamera;
    CPreferences* fSaved;
    CCameraPreferences* fSavedCamera;
};

struct sScene {
    CPreferenceScope fPreferences;
    CSteeringCamera fCamera;
    CProbeVideo fVideo{&fCamera, 0};
};

// ---- Exposure ----

// An overview frame for the steering: 100 x 100 image samples of one value between 3 dark rows
// and 2 reference rows, under a sensor whose interval base is 10 ms.
constexpr int32_t kBase = 10;

void LaySteering(sScene& scene, int32_t mode, int32_t excess)
{
    scene.fVideo.fMode = uint16_t(mode);
    scene.fVideo.fActiveHeight = 2048 + 15 * kBase;
    scene.fVideo.Lay(100, 3, 100, 105, 0, 100, 100);
    scene.fVideo.Block().fInterval = kBase + excess;
}

std::vector<uint16_t> Uniform(uint16_t value)
{
    std::vector<uint16_t> frame(100 * 105, 900);
    std::fill(frame.begin() + 3 * 100, frame.begin() + 103 * 100, value);
    return frame;
}

const std::vector<uint16_t> kBright = Uniform(65535);
const std::vector<uint16_t> kDark = Uniform(3000);

TEST(LiveVideoExposure, VerdictFollowsTheClippedAndBrightShares)
{
    sScene scene;
    struct sCase {
        const char* fWhat;
        uint8_t fFlags;
        int32_t fClipped;       // samples above 65531 among the 10,000
        int32_t fBright;        // further samples of 32768 or more
        double fVerdict;
    };
    const sCase cases[] = {
        {"41 clipped of 10,000: more than n/250", 0, 41, 0, 1.4},
        {"40 clipped: not more than n/250, not fewer than n/2500", 0, 40, 100, 1.0},
        {"3 clipped and 38 bright", 0, 3, 38, 0.8},
        {"3 clipped and 37 bright: 40 of half scale is not more than n/250", 0, 3, 37, 0.6},
        {"4 clipped: not fewer than n/2500", 0, 4, 100, 1.0},
        {"nothing clipped, nothing bright", 0, 0, 0, 0.6},
        {"flag: 41 clipped is not more than n/200", 1, 41, 0, 1.0},
        {"flag: 51 clipped", 1, 51, 0, 1.4},
        {"flag: 19 clipped and 22 bright", 1, 19, 22, 0.8},
        {"flag: 20 clipped is not fewer than n/500", 1, 20, 100, 1.0},
    };
    LaySteering(scene, CVideoCamera::kOverview, 150);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        scene.fVideo.Block().fDeviceFlags = c.fFlags;
        std::vector<uint16_t> frame = Uniform(20000);
        for (int32_t i = 0; i < c.fClipped; ++i)
            frame[size_t(3 * 100 + i * 37)] = 65532;
        for (int32_t i = 0; i < c.fBright; ++i)
            frame[size_t(3 * 100 + 5000 + i * 41)] = 32768;
        // Rows before and after the image do not count.
        std::fill(frame.begin(), frame.begin() + 3 * 100, 65535);
        std::fill(frame.end() - 2 * 100, frame.end(), 65535);
        EXPECT_EQ(scene.fVideo.EstimateExposure(frame.data(), 0), c.fVerdict);
    }
}

TEST(LiveVideoExposure, VerdictReadsOnlyTheWindowsSampledColumns)
{
    sScene scene;
    LaySteering(scene, CVideoCamera::kOverview, 150);
    // Window 0 from column 10, 20 output columns at a sampling of 3: columns 10, 13, ..., 67.
    scene.fVideo.Lay(100, 3, 100, 105, 10, 20, 100, 3);
    std::vector<uint16_t> frame = Uniform(3000);
    for (int32_t row = 3; row < 103; ++row)
        for (int32_t column = 0; column < 100; ++column)
            if (column < 10 || column > 67 || (column - 10) % 3 != 0)
                frame[size_t(row * 100 + column)] = 65535;
    EXPECT_EQ(scene.fVideo.EstimateExposure(frame.data(), 0), 0.6);
    frame[size_t(50 * 100 + 67)] = 65535;     // 1 of 2,000 sampled
    frame[size_t(60 * 100 + 13)] = 65535;     // 2 of 2,000: more than n/2500, fewer than n/250
    EXPECT_EQ(scene.fVideo.EstimateExposure(frame.data(), 0), 1.0);
}

// The interval after each frame of a run, from a start with the given excess over the base.
std::vector<int32_t> Steer(sScene& scene, const std::vector<const std::vector<uint16_t>*>& frames,
                           std::vector<bool>* changes = nullptr)
{
    std::vector<int32_t> intervals;
    for (const std::vector<uint16_t>* frame : frames) {
        scene.fVideo.SteerExposure(frame->data());
        intervals.push_back(scene.fVideo.Block().fInterval - kBase);
        if (changes)
            changes->push_back(scene.fVideo.fParametersChanged);
        scene.fVideo.fParametersChanged = false;    // as the next frame signal applies them
    }
    return intervals;
}

std::vector<const std::vector<uint16_t>*> Repeat(const std::vector<uint16_t>& frame, size_t count)
{
    return std::vector<const std::vector<uint16_t>*>(count, &frame);
}

TEST(LiveVideoExposure, BrightFramesShortenTheIntervalDownToItsLeast)
{
    sScene scene;
    LaySteering(scene, CVideoCamera::kOverview, 500);
    std::vector<bool> changes;
    // Every third bright frame takes 70 % of the excess, truncated to whole ms, never below 150.
    EXPECT_EQ(Steer(scene, Repeat(kBright, 15), &changes),
              (std::vector<int32_t>{500, 500, 350, 350, 350, 245, 245, 245, 171, 171, 171, 150, 150, 150, 150}));
    EXPECT_EQ(changes, (std::vector<bool>{false, false, true, false, false, true, false, false, true, false, false,
                                          true, false, false, false}));
    EXPECT_EQ(scene.fVideo.fVoteCount, 0);
    EXPECT_TRUE(scene.fCamera.HW().fFactors.empty());
}

TEST(LiveVideoExposure, DarkFramesLengthenTheIntervalUpToItsMost)
{
    sScene scene;
    LaySteering(scene, CVideoCamera::kOverview, 150);
    const std::vector<int32_t> intervals = Steer(scene, Repeat(kDark, 18));
    std::vector<int32_t> everyThird;
    for (size_t i = 2; i < intervals.size(); i += 3)
        everyThird.push_back(intervals[i]);
    EXPECT_EQ(everyThird, (std::vector<int32_t>{210, 294, 411, 575, 750, 750}));
}

TEST(LiveVideoExposure, AnUndecidedStartNeedsTwelveVotes)
{
    sScene scene;
    LaySteering(scene, CVideoCamera::kOverview, 500);
    // Four frames that cancel out; from the fifth frame on twelve net votes are needed, also
    // after the next adjustment.
    std::vector<const std::vector<uint16_t>*> frames = {&kBright, &kDark, &kBright, &kDark};
    const auto bright = Repeat(kBright, 24);
    frames.insert(frames.end(), bright.begin(), bright.end());
    const std::vector<int32_t> intervals = Steer(scene, frames);
    EXPECT_EQ(scene.fVideo.fVoteThreshold, 12);
    // Votes 1, 0, 1, 0, then 1 at the fifth frame and 12 at the sixteenth.
    EXPECT_EQ(intervals[14], 500);
    EXPECT_EQ(intervals[15], 350);
    EXPECT_EQ(intervals[26], 350);
    EXPECT_EQ(intervals[27], 245);
}

TEST(LiveVideoExposure, TheApertureOrTheIntervalFollowsTheVotes)
{
    struct sCase {
        const char* fWhat;
        int32_t fMode;
        uint32_t fAperture;
        bool fModeFour;
        bool fOptionB;
        uint32_t fAdjusted;             // what the body answers
        const std::vector<uint16_t>* fFrame;
        std::vector<double> fFactors;   // aperture steps asked for
        uint32_t fFallback;             // afterwards
        int32_t fExcess;                // afterwards
    };
    const uint32_t fallback = CVideoCamera::kFallbackRational;
    const uint32_t f8 = Rational(80, 10), f11 = Rational(113, 10);
    const sCase cases[] = {
        {"fallback in mode 4: the body closes", 0, fallback, true, false, f11, &kBright, {1.4}, f11, 500},
        {"fallback in mode 4: the body opens", 1, fallback, true, true, f11, &kDark, {0.6}, f11, 500},
        {"an aperture that did not change keeps the fallback", 0, fallback, true, false, 0, &kBright, {1.4}, f8, 500},
        {"fallback without mode 4: the interval", 0, fallback, false, false, f11, &kBright, {}, f8, 350},
        {"a set aperture in mode 4: the interval", 0, f8, true, false, f11, &kBright, {}, f8, 350},
        {"body option B: neither", 0, f8, true, true, f11, &kBright, {}, f8, 500},
        {"detail mode: no interval", 1, f8, false, false, f11, &kDark, {}, f8, 500},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sScene scene;
        LaySteering(scene, c.fMode, 500);
        CVideoCamera::sModeRecord& record = scene.fVideo.ModeRecord(c.fMode);
        record.fAperture = c.fAperture;
        record.fFallbackAperture = f8;
        scene.fCamera.HW().fModeFour = c.fModeFour;
        scene.fCamera.HW().fOptionB = c.fOptionB;
        scene.fCamera.HW().fAdjusted = c.fAdjusted;
        Steer(scene, Repeat(*c.fFrame, 3));
        EXPECT_EQ(scene.fCamera.HW().fFactors, c.fFactors);
        EXPECT_EQ(record.fFallbackAperture, c.fFallback);
        EXPECT_EQ(record.fParameters.fInterval - kBase, c.fExcess);
        EXPECT_EQ(scene.fVideo.fVoteCount, 0);   // the votes start again in every case
    }
}

// The first-generation driver on its simulated back, live video running over a scene of one
// brightness that the test sets, on the virtual clock.
class CLiveDriver : public CQuellmarinHW {
public:
    using CQuellmarinHW::CQuellmarinHW;
    void Attach()
    {
        fConnectionMode = 1;
        fDeviceType = 1;
        fIdentified = true;
        fDeviceInfo.fValid = 1;
        fDeviceInfo.fFirmwareRevision = 140;
        fBackInfo.fValid = 1;
        fBackInfo.fSensorType = 8;
        fBackInfo.fBackProductCode = 20;
        fBodyStatus.SetType(143);
        fBody.fLvCap = 1;
    }
};

struct sSimScene {
    sSimScene() : fSim(Config())
    {
        gPreferences = &fPreferences;
        fDriver = InstallDriver<CLiveDriver>(fCamera, fHw);
        fDriver->Attach();
        fSim.Back().Status().FollowModel(true);
        fSim.Clock().Advance(1000);
        EXPECT_TRUE(fCamera.SetupSensorGeometry(8, 0));
        SimAux(fSim.Back()).fLiveVideo.fReferenceRows = 4;
        SimLiveVideo(fSim.Back())->SetScene([this](int32_t, int32_t, uint32_t) { return fLevel; });
        fVideo = std::make_unique<CVideoCamera>(&fCamera, 0);
    }
    ~sSimScene()
    {
        fVideo.reset();
        gPreferences = fSaved;
    }
    static sSimBackConfig Config()
    {
        sSimBackConfig config;
        config.fGeneration = eSimGeneration::kFirstGeneration;
        config.fFirmwareRevision = 140;
        config.fSensorType = 8;
        config.fSystemStatusPage = false;
        return config;
    }
    uint32_t SimInterval() { return SimAux(fSim.Back()).fLiveVideo.fIntervalMs; }
    // Lets the back's interval pass, reads the frame and, unless told not to, steers from it as
    // the rendering does.
    bool NextFrame(bool steer = true)
    {
        fSim.Clock().Advance(int64_t(SimInterval()) + 5);
        for (int i = 0; i < 3; ++i)
            if (fVideo->Poll()) {
                if (steer)
                    fVideo->SteerExposure(
                        reinterpret_cast<const uint16_t*>(fVideo->GetHalfData(fVideo->GetLastHalf())));
                return true;
            }
        return false;
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fCameraPreferences;
    CPreferences fPreferences;
    CPreferences* fSaved = gPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CLiveDriver* fDriver = nullptr;
    uint16_t fLevel = 3000;
    std::unique_ptr<CVideoCamera> fVideo;
};

TEST(LiveVideoExposure, TheSimulatedBackTakesTheSteeredInterval)
{
    sSimScene s;
    ASSERT_TRUE(s.fVideo->Start());
    const sLiveVideoParameters& p = s.fVideo->GetModeRecord(CVideoCamera::kOverview).fParameters;
    const int32_t base = (s.fVideo->GetActiveHeight() - 2048) / 15;
    ASSERT_EQ(p.fInterval, base + 150);
    ASSERT_EQ(s.SimInterval(), uint32_t(p.fInterval));

    // Each step: the scene's level, the frames reported at it, the excess over the base after them
    // and at the back once the next frame signal has sent it.
    const struct {
        const char* fWhat;
        uint16_t fLevel;
        int32_t fFrames;
        int32_t fExcess;
    } steps[] = {
        {"a dark scene: three votes lengthen", 3000, 3, 210},
        {"and three more", 3000, 3, 294},
        {"clipped: three votes shorten", 65535, 3, 205},
        {"down to the least", 65535, 3, 150},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.fWhat);
        s.fLevel = step.fLevel;
        int32_t reported = 0;
        for (int32_t k = 0; k < 12 && reported < step.fFrames; ++k)
            reported += s.NextFrame();
        ASSERT_EQ(reported, step.fFrames);
        EXPECT_EQ(p.fInterval - base, step.fExcess);
        // The next frame signal applies the block (at the latest); the frame read meanwhile was
        // taken at the old interval and does not vote.
        s.NextFrame(false);
        EXPECT_EQ(s.SimInterval(), uint32_t(base + step.fExcess));
    }
    EXPECT_TRUE(s.fVideo->Stop());
}

// ---- Focus ----

// A frame with a vertical edge at column `edge` (dark 2000 to bright 30000 above a dark
// reference of about 1000 per column), spread over `blur` columns, with a little noise.
struct sEdgeFrame {
    int32_t fRowWidth = 64;
    int32_t fFirst = 2;
    int32_t fCount = 40;
    int32_t fRows = 44;
    std::vector<uint16_t> fSamples;
};

sEdgeFrame EdgeFrame(int32_t edge, int32_t blur, uint32_t seed, int32_t noise = 40)
{
    sEdgeFrame f;
    f.fSamples.assign(size_t(f.fRowWidth) * size_t(f.fRows), 0);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> jitter(-noise, noise);
    for (int32_t row = 0; row < f.fRows; ++row)
        for (int32_t column = 0; column < f.fRowWidth; ++column) {
            const double reference = 1000 + 7 * (column % 5);
            double value = reference;
            if (row >= f.fFirst && row < f.fFirst + f.fCount) {
                const double t = blur ? std::clamp((column - edge) / double(blur) + 0.5, 0.0, 1.0)
                                      : (column >= edge ? 1.0 : 0.0);
                value += 2000 + 28000 * t + jitter(random);
            } else if (row == f.fFirst + f.fCount) {
                value = reference;       // the first reference row
            }
            f.fSamples[size_t(row * f.fRowWidth + column)] = uint16_t(value);
        }
    return f;
}

std::string PythonSet(const std::set<int32_t>& values)
{
    std::string text = "set([";
    for (int32_t v : values)
        text += std::to_string(v) + ",";
    return text + "])";
}

TEST(LiveVideoFocus, MeasuresFollowTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no python3 with numpy";
    sScene scene;
    std::string script = "exec(open('" ZR_LIVE_VIDEO_FOCUS_MODEL "').read())\n";
    std::vector<double> data, actual;

    struct sRawCase {
        const char* fWhat;
        int32_t fEdge, fBlur;
        int32_t fX, fY, fLeft, fWidth, fHeight, fRadius;
        std::set<int32_t> fDefective;
        int32_t fNoise = 40;
    };
    const sRawCase rawCases[] = {
        {"sharp edge", 32, 0, 32, 20, 0, 64, 40, 8, {}},
        {"blurred edge", 32, 12, 32, 20, 0, 64, 40, 8, {}},
        {"odd radius, disc cut by the window's left and top", 22, 3, 20, 2, 18, 30, 40, 7, {}},
        {"defective columns through the disc", 30, 2, 30, 16, 0, 64, 40, 9, {28, 30, 31, 34}},
        {"flat area", 60, 0, 20, 20, 0, 64, 40, 10, {}, 0},
        {"radius 1: one sample", 32, 0, 32, 20, 0, 64, 40, 1, {}},
        {"point near the reference rows", 33, 2, 32, 38, 0, 64, 40, 12, {}},
        // Split readouts: VideoCameraSim.FourOutputFocusFollowsTheScene.
    };
    uint32_t seed = 1;
    for (const sRawCase& c : rawCases) {
        const sEdgeFrame f = EdgeFrame(c.fEdge, c.fBlur, seed++, c.fNoise);
        scene.fVideo.Lay(f.fRowWidth, f.fFirst, f.fCount, f.fRows, c.fLeft, c.fWidth, c.fHeight);
        scene.fVideo.MarkDefective(c.fDefective, f.fRowWidth);
        actual.push_back(scene.fVideo.MeasureFocusRaw(f.fSamples.data(), c.fX, c.fY, 0, c.fRadius));
        script += "frame = data[" + std::to_string(data.size()) + ":" + std::to_string(data.size() + f.fSamples.size()) +
                  "].reshape(" + std::to_string(f.fRows) + ", " + std::to_string(f.fRowWidth) + ")\n";
        script += "out(focus_raw(frame, " + std::to_string(f.fFirst) + ", " + std::to_string(f.fCount) + ", " +
                  std::to_string(c.fX) + ", " + std::to_string(c.fY) + ", " + std::to_string(c.fLeft) + ", " +
                  std::to_string(c.fWidth) + ", " + std::to_string(c.fHeight) + ", " + std::to_string(c.fRadius) +
                  ", " + PythonSet(c.fDefective) + "))\n";
        data.insert(data.end(), f.fSamples.begin(), f.fSamples.end());
    }

    struct sRgbCase {
        const char* fWhat;
        int32_t fWidth, fHeight;
        double fPx, fPy;
        int32_t fRadius;
        double fBlur;   // 0: a hard edge
        double fLevel;  // brightness of the light side
        float fNoise;
    };
    const sRgbCase rgbCases[] = {
        {"hard edge", 40, 30, 0.5, 0.5, 6, 0, 0.9, 0.01f},
        {"soft edge", 40, 30, 0.5, 0.5, 6, 6, 0.9, 0.01f},
        {"odd radius near the left and top border", 40, 30, 0.05, 0.04, 5, 2, 0.7, 0.01f},
        {"flat", 40, 30, 0.5, 0.5, 4, 0, 0.1, 0},
        {"at the bottom right corner", 17, 13, 0.99, 0.99, 3, 1, 1.0, 0.01f},
    };
    for (const sRgbCase& c : rgbCases) {
        std::mt19937 random(seed++);
        std::uniform_real_distribution<float> jitter(-c.fNoise, c.fNoise);
        std::vector<float> rgb(size_t(c.fWidth * c.fHeight * 3));
        for (int32_t y = 0; y < c.fHeight; ++y)
            for (int32_t x = 0; x < c.fWidth; ++x) {
                const double edge = c.fWidth * 0.5 + 0.3 * (y - c.fHeight / 2);
                const double t = c.fBlur > 0 ? std::clamp((x - edge) / c.fBlur + 0.5, 0.0, 1.0) : (x >= edge);
                for (int32_t k = 0; k < 3; ++k)
                    rgb[size_t((y * c.fWidth + x) * 3 + k)] =
                        float(0.1 + (c.fLevel - 0.1) * t * (0.8 + 0.1 * k)) + (c.fNoise > 0 ? jitter(random) : 0.0f);
            }
        actual.push_back(scene.fVideo.MeasureFocusRgb(rgb.data(), c.fWidth, c.fHeight, Matrix2x1(c.fPx, c.fPy),
                                                      c.fRadius));
        script += "rgb = data[" + std::to_string(data.size()) + ":" + std::to_string(data.size() + rgb.size()) +
                  "].reshape(" + std::to_string(c.fHeight) + ", " + std::to_string(c.fWidth) + ", 3)\n";
        script += "out(focus_rgb(rgb, " + std::to_string(c.fPx) + ", " + std::to_string(c.fPy) + ", " +
                  std::to_string(c.fRadius) + "))\n";
        data.insert(data.end(), rgb.begin(), rgb.end());
    }

    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy(script, data, expected));
    ASSERT_EQ(expected.size(), actual.size());
    std::vector<const char*> names;
    for (const sRawCase& c : rawCases)
        names.push_back(c.fWhat);
    for (const sRgbCase& c : rgbCases)
        names.push_back(c.fWhat);
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_NEAR(actual[i], expected[i], 1e-9);
    }
    // The cases show what they are named for.
    EXPECT_GT(actual[0], actual[1]);        // sharp above blurred
    EXPECT_EQ(actual[4], 0.0);              // flat
    EXPECT_EQ(actual[5], 0.0);              // one sample
    EXPECT_GT(actual[7], actual[8]);
    EXPECT_EQ(actual[10], 0.0);
}

// A detail window over the edge frames, at the middle of the window.
void LayFocus(sScene& scene)
{
    scene.fVideo.fMode = CVideoCamera::kDetail;
    const sEdgeFrame f = EdgeFrame(32, 0, 1);
    scene.fVideo.Lay(f.fRowWidth, f.fFirst, f.fCount, f.fRows, 0, 64, 40);
}

const Matrix2x1 kMiddle(0.5, 0.5);

TEST(LiveVideoFocus, PeakHoldsTheSharpestOfTheLastSeven)
{
    sScene scene;
    LayFocus(scene);
    // Blur of the edge per frame: the sharpest comes third.
    const int32_t blurs[] = {10, 6, 0, 4, 6, 8, 10, 12, 14, 16};
    std::vector<double> values, peaks;
    for (size_t i = 0; i < std::size(blurs); ++i) {
        const sEdgeFrame f = EdgeFrame(32, blurs[i], 7);
        scene.fVideo.Show(f.fSamples);
        const sFocusValue focus = scene.fVideo.MeasureFocus(kMiddle, 0, 8, nullptr, nullptr);
        values.push_back(focus.fValue);
        peaks.push_back(focus.fPeak);
        EXPECT_EQ(focus.fValue, scene.fVideo.MeasureFocusRaw(f.fSamples.data(), 32, 20, 0, 8));
        // Only the peak stays in the ring.
        EXPECT_EQ(std::count(std::begin(scene.fVideo.fFocusRing), std::end(scene.fVideo.fFocusRing), 0.0), 6);
    }
    EXPECT_GT(values[2], values[1]);
    EXPECT_GT(values[2], values[3]);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(peaks[i], *std::max_element(values.begin(), values.begin() + i + 1));
    for (size_t i = 2; i < 9; ++i)
        EXPECT_EQ(peaks[i], values[2]) << i;
    // The eighth measurement after the sharpest takes its place in the ring.
    EXPECT_EQ(peaks[9], values[9]);
}

TEST(LiveVideoFocus, ChangesAndRepeatsAreReported)
{
    sScene scene;
    LayFocus(scene);
    const sEdgeFrame sharp = EdgeFrame(32, 0, 3);
    auto shifted = [&](int32_t by) {
        std::vector<uint16_t> samples = sharp.fSamples;
        for (int32_t row = sharp.fFirst; row < sharp.fFirst + sharp.fCount; ++row)
            for (int32_t column = 0; column < sharp.fRowWidth; ++column)
                samples[size_t(row * sharp.fRowWidth + column)] += uint16_t(by);
        return samples;
    };
    bool changed = false;
    auto measure = [&](const Matrix2x1& point) { return scene.fVideo.MeasureFocus(point, 0, 8, &changed, nullptr); };

    scene.fVideo.Show(sharp.fSamples);
    const sFocusValue first = measure(kMiddle);
    EXPECT_TRUE(changed) << "nothing to compare with";
    EXPECT_GT(first.fValue, 0.0);

    // The same point on the same frame: the stored value, no change, nothing stored.
    const sFocusValue again = measure(kMiddle);
    EXPECT_FALSE(changed);
    EXPECT_EQ(again.fValue, first.fValue);
    EXPECT_EQ(again.fPeak, first.fPeak);
    EXPECT_EQ(scene.fVideo.fFocusCount, 1);

    struct sStep {
        const char* fWhat;
        int32_t fShift;
        bool fChanged;
    };
    const sStep steps[] = {
        {"a patch 199 brighter", 199, false},
        {"back again", 0, false},
        {"a patch 200 brighter", 200, true},
    };
    for (const sStep& s : steps) {
        SCOPED_TRACE(s.fWhat);
        scene.fVideo.Show(shifted(s.fShift));
        measure(kMiddle);
        EXPECT_EQ(changed, s.fChanged);
    }
    EXPECT_EQ(scene.fVideo.fFocusCount, 4);

    // A point that maps to another even site clears the history; one that maps to the same does not.
    scene.fVideo.Show(sharp.fSamples);
    measure(Matrix2x1(33.5 / 64, 21.5 / 40));   // column 33, row 21: moved up to 34, 22
    EXPECT_TRUE(changed);
    EXPECT_EQ(scene.fVideo.fFocusCount, 1);
    scene.fVideo.Show(sharp.fSamples);
    measure(Matrix2x1(34.5 / 64, 22.5 / 40));
    EXPECT_FALSE(changed);
    EXPECT_EQ(scene.fVideo.fFocusCount, 2);

    // GetFocus: a positive peak without a change.
    double peak = -1;
    scene.fVideo.Show(sharp.fSamples);
    EXPECT_TRUE(scene.fVideo.GetFocus(&peak, Matrix2x1(34.5 / 64, 22.5 / 40), 0, 8));
    EXPECT_GT(peak, 0.0);
    scene.fVideo.Show(shifted(400));
    EXPECT_FALSE(scene.fVideo.GetFocus(&peak, Matrix2x1(34.5 / 64, 22.5 / 40), 0, 8)) << "the scene changed";
    EXPECT_GT(peak, 0.0);
}

TEST(LiveVideoFocus, SplitReadoutsMeasureOnTheRenderedFrame)
{
    sScene scene;
    LayFocus(scene);
    const sEdgeFrame sharp = EdgeFrame(32, 0, 4);
    // A rendered frame of the window's size with a soft edge the raw frame does not have.
    std::vector<float> rgb(64 * 40 * 3);
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 64; ++x)
            std::fill_n(rgb.begin() + (y * 64 + x) * 3, 3, float(std::clamp((x - 20) / 24.0, 0.0, 1.0)));
    const struct {
        int32_t fPattern;
        bool fRendered;
    } cases[] = {{7, true}, {6, true}, {1, false}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPattern);
        scene.fVideo.Block().fReadoutPattern = c.fPattern;
        scene.fVideo.Show(sharp.fSamples);
        const double value = scene.fVideo.MeasureFocus(kMiddle, 0, 6, nullptr, rgb.data()).fValue;
        const double rendered = scene.fVideo.MeasureFocusRgb(rgb.data(), 64, 40, kMiddle, 6);
        const double raw = scene.fVideo.MeasureFocusRaw(sharp.fSamples.data(), 32, 20, 0, 6);
        EXPECT_NE(rendered, raw);
        EXPECT_EQ(value, c.fRendered ? rendered : raw);
    }
}

TEST(LiveVideoFocus, NothingOutsideDetailModeOnAFlatSceneOrForImpossibleRequests)
{
    sScene scene;
    LayFocus(scene);
    const sEdgeFrame flat = EdgeFrame(200, 0, 5, 0);  // no edge in the frame, no noise
    scene.fVideo.Show(flat.fSamples);
    double peak = -1;
    bool changed = true;
    EXPECT_FALSE(scene.fVideo.GetFocus(&peak, kMiddle, 0, 8)) << "a flat disc has no peak";
    EXPECT_EQ(peak, 0.0);

    const sEdgeFrame sharp = EdgeFrame(32, 0, 6);
    scene.fVideo.Show(sharp.fSamples);
    scene.fVideo.fMode = CVideoCamera::kOverview;
    const sFocusValue overview = scene.fVideo.MeasureFocus(kMiddle, 0, 8, &changed, nullptr);
    EXPECT_EQ(overview.fValue, 0.0);
    EXPECT_EQ(overview.fPeak, 0.0);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(scene.fVideo.GetFocus(&peak, kMiddle, 0, 8));
    EXPECT_EQ(peak, 0.0);

    // Requests that no frame answers measure nothing.
    scene.fVideo.fMode = CVideoCamera::kDetail;
    const struct {
        const char* fWhat;
        Matrix2x1 fPoint;
        int32_t fWindow;
        int32_t fRadius;
    } refused[] = {
        {"a radius far beyond the window", kMiddle, 0, 1 << 20},
        {"a negative radius", kMiddle, 0, -1},
        {"a point that is not a number", Matrix2x1(std::nan(""), 0.5), 0, 8},
        {"a window not laid out", kMiddle, 2, 8},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.fWhat);
        const sFocusValue focus = scene.fVideo.MeasureFocus(c.fPoint, c.fWindow, c.fRadius, &changed, nullptr);
        EXPECT_EQ(focus.fValue, 0.0);
        EXPECT_FALSE(changed);
    }
}

}   // namespace
