// The CMOS live-video processor against a simulated sensor-type-15 back and its driver, on the
// virtual clock: the block the host writes, frames at the interval that render as the model does,
// a mode change that waits for the next frame, failures of the back, focus over a blurred scene,
// the picture of a flat grey scene, and the processor the camera proxy hands out.
#include "DriverTestSupport.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "UCameraProxyDirect.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePagesAux.h"
#include "UPreferences.h"
#include "UProtocolR36HW.h"
#include "UProtocolX1006HW.h"
#include "USimCdbLog.h"
#include "USimLiveVideo.h"
#include "USimPagesAux.h"
#include "USimStatusModel.h"
#include "UVideoCameraCMos.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

template <class tBase>
class CCMosDriver : public tBase {
public:
    using tBase::tBase;
    void Attach(int32_t sensorType, int32_t deviceType)
    {
        this->fConnectionMode = 1;
        this->fDeviceType = deviceType;
        this->fIdentified = true;
        this->fDeviceInfo.fValid = 1;
        this->fDeviceInfo.fFirmwareRevision = 200;
        this->fBackInfo.fValid = 1;
        this->fBackInfo.fSensorType = sensorType;
        this->fBackInfo.fBackProductCode = 20;
        this->fBodyStatus.SetType(143);
        this->fBody.fLvCap = 1;
    }
};

class CCMosSimCamera : public CDriverCamera {};

// A proxy whose camera counts as ready, so that only live video keeps it from capturing.
class CReadyProxy : public CCameraProxyDirect {
public:
    explicit CReadyProxy(CCamera* camera) : CCameraProxyDirect(camera, nullptr, nullptr, 0) { fCameraReady = true; }
};

// A grey surface of brightness g as a sensor site sees it: red and blue weaker by the gains the
// tone puts back, so that it renders neutral.
uint16_t Grey(int32_t row, int32_t column, uint32_t g)
{
    if ((row & 1) == 0 && (column & 1) == 0)
        return uint16_t(g * 19 / 25);
    if ((row & 1) == 1 && (column & 1) == 1)
        return uint16_t(g * 8 / 25);
    return uint16_t(g);
}

constexpr int32_t kSensorType = 15;

template <class tDriver>
struct sCMosLive {
    sCMosLive(eSimGeneration generation, int32_t deviceType, int32_t sensorType = kSensorType)
        : fSim(Config(generation, sensorType)), fCamera(std::make_unique<CCMosSimCamera>())
    {
        gPreferences = &fPreferences;
        fDriver = InstallDriver<tDriver>(*fCamera, fHw);
        fDriver->Attach(sensorType, deviceType);
        fSim.Back().Status().FollowModel(true);
        fSim.Clock().Advance(1000);
        EXPECT_TRUE(fCamera->SetupSensorGeometry(sensorType, 0));
        fLive = SimLiveVideo(fSim.Back());
    }
    ~sCMosLive()
    {
        fVideo.reset();
        fCamera.reset();
        gPreferences = fSaved;
    }
    static sSimBackConfig Config(eSimGeneration generation, int32_t sensorType)
    {
        sSimBackConfig config;
        config.fGeneration = generation;
        config.fFirmwareRevision = 200;
        config.fSensorType = sensorType;
        config.fSystemStatusPage = false;
        return config;
    }
    // A processor of its own in detail mode with a small window centred on the sensor; the back
    // reads that window's columns.
    CVideoCameraCMos& Detail(int32_t width, int32_t height)
    {
        fVideo = std::make_unique<CVideoCameraCMos>(fCamera.get());
        UseDetailWindow(*fVideo, width, height);
        return *fVideo;
    }
    void UseDetailWindow(CVideoCameraCMos& v, int32_t width, int32_t height)
    {
        v.SetZoomSize(CXPoint(width, height));
        v.ResetGeometry(0);
        v.SetMode(CVideoCameraCMos::kDetail);
        v.SetZoomCenter(Matrix2x1(0.5, 0.5), 0);
        const sLiveVideoParameters& p = v.GetModeRecord(CVideoCameraCMos::kDetail).fParameters;
        CSimLiveVideo::sCMos cmos = fLive->CMos();
        cmos.fFirstColumn = p.fWindowLefts[0];
        cmos.fColumns = uint32_t(p.fWindowWidths[0]);
        fLive->SetCMos(cmos);
    }
    void SetBlur(int32_t radius)
    {
        CSimLiveVideo::sCMos cmos = fLive->CMos();
        cmos.fBlurRadius = radius;
        fLive->SetCMos(cmos);
    }
    // Lets one interval pass and polls until the frame is read; whether one was reported.
    bool NextFrame(CVideoCameraInterface& v)
    {
        fSim.Clock().Advance(int64_t(SimAux(fSim.Back()).fLiveVideo.fIntervalMs) + 5);
        for (int i = 0; i < 16; ++i)
            if (v.Poll())
                return true;
        return false;
    }
    // The number of the frame the back built that the processor completed last; 0 for none.
    uint32_t ShownFrame(CVideoCameraCMos& v)
    {
        const int32_t bytes = v.GetModeRecord(v.GetMode()).fParameters.fFrameBytes;
        const auto* data = reinterpret_cast<const uint8_t*>(v.GetFrameData());
        for (uint32_t n = fLive->FramesReported(); data && n > 0; --n) {
            const std::vector<uint8_t> built = fLive->BuildFrame(n);
            if (built.size() == size_t(bytes) && std::equal(built.begin(), built.end(), data))
                return n;
        }
        return 0;
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fCameraPreferences;
    CPreferences fPreferences;
    CPreferences* fSaved = gPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    std::unique_ptr<CCMosSimCamera> fCamera;
    tDriver* fDriver = nullptr;
    CSimLiveVideo* fLive = nullptr;
    std::unique_ptr<CVideoCameraCMos> fVideo;
};

using tR36Live = sCMosLive<CCMosDriver<CProtocolR36HW>>;

std::unique_ptr<tR36Live> NewR36()
{
    return std::make_unique<tR36Live>(eSimGeneration::kR36, 3);
}

// The page bytes a MODE SELECT carries for `page`: the parameter header the driver puts before
// the page's own bytes from the fourth on.
std::vector<uint8_t> SelectBytes(const CModePage& page)
{
    const uint32_t used = page.GetUsedLength();
    std::vector<uint8_t> bytes(used, 0);
    bytes[0] = uint8_t(used - 8);
    bytes[1] = uint8_t((used - 8) >> 8);
    bytes[5] = 1;
    bytes[8] = 0x26;
    bytes[9] = uint8_t(used - 11);
    bytes[10] = uint8_t((used - 11) >> 8);
    for (uint32_t k = 11; k < used; ++k)
        bytes[k] = page.GetByte(k - 8);
    return bytes;
}

// The CRC-32 of the data of each MODE SELECT the back's log holds.
std::vector<uint32_t> ModeSelectCrcs(CSimFixture& sim)
{
    std::vector<uint32_t> crcs;
    for (const std::string& line : sim.Log().Lines()) {
        unsigned long long ms = 0;
        char kind = 0, direction = 0;
        char cdb[64] = {}, sense[16] = {};
        unsigned length = 0, status = 0, residual = 0, crc = 0;
        if (std::sscanf(line.c_str(), "%llu %c %63s %c %u %u %15s %u %x", &ms, &kind, cdb, &direction, &length, &status,
                        sense, &residual, &crc) == 9 &&
            std::string(cdb, 2) == "55" && status == 0)
            crcs.push_back(crc);
    }
    return crcs;
}

// Renders the frames given to LiveVideoCMosModel.py and compares them with the processor's.
struct sModelCase {
    std::vector<uint16_t> fFrame;
    int32_t fDark = 0, fRowWidth = 0, fRows = 0, fWidth = 0, fHeight = 0;
    std::vector<uint16_t> fRgb16;
    std::vector<float> fRgb;
};

void CompareWithModel(const std::vector<sModelCase>& cases)
{
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("zr-cmos-sim-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder);
    std::string arguments;
    for (size_t k = 0; k < cases.size(); ++k) {
        const sModelCase& c = cases[k];
        const int32_t header[6] = {c.fDark, c.fRowWidth, c.fRows, c.fWidth, c.fHeight, 0};
        const std::string base = folder + "/" + std::to_string(k);
        std::ofstream in(base + ".in", std::ios::binary);
        in.write(reinterpret_cast<const char*>(header), sizeof header);
        in.write(reinterpret_cast<const char*>(c.fFrame.data()), std::streamsize(c.fFrame.size() * 2));
        arguments += " '" + base + ".in' '" + base + ".16' '" + base + ".f'";
    }
    ASSERT_EQ(
        RunCommand(std::string(kSystemPython) + " '" ZR_LIVE_VIDEO_CMOS_MODEL "'" + arguments, eErrorOutput::kShow)
            .fStatus,
        0);
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        const std::string base = folder + "/" + std::to_string(k);
        std::vector<uint16_t> expected16(cases[k].fRgb16.size());
        std::vector<float> expected(cases[k].fRgb.size());
        std::ifstream(base + ".16", std::ios::binary)
            .read(reinterpret_cast<char*>(expected16.data()), std::streamsize(expected16.size() * 2));
        std::ifstream(base + ".f", std::ios::binary)
            .read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * 4));
        EXPECT_EQ(cases[k].fRgb16, expected16);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(cases[k].fRgb[i], expected[i], 1e-6) << i;
    }
    std::filesystem::remove_all(folder);
}

}   // namespace

// The back's frame: rows of the readout range at its step, each with its dark samples (the black
// level within the noise) and then the column window at the rows' sampling, the scene over the
// black level, blurred over the sites of its colour.
TEST(VideoCameraCMosSim, TheBackSendsDarkSamplesThenItsColumnWindow)
{
    struct sCase {
        const char* fName;
        uint8_t fRowStep;
        int32_t fBlur;
        uint32_t fDark;
    } const cases[] = {
        {"full resolution", 1, 0, 48},
        {"sampled", 5, 0, 16},
        {"blurred", 1, 1, 48},
    };
    const auto scene = [](int32_t row, int32_t column, uint32_t frame) {
        return uint16_t(row * 40 + column * 3 + int32_t(frame));
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        CSimBack back(tR36Live::Config(eSimGeneration::kR36, kSensorType));
        CSimLiveVideo* live = SimLiveVideo(back);
        ASSERT_NE(live, nullptr);
        sSimLiveVideo& v = SimAux(back).fLiveVideo;
        v.fFirstRow = 100;
        v.fLastRow = uint16_t(100 + 6 * c.fRowStep);
        v.fRowStep = c.fRowStep;
        live->SetScene(scene);
        CSimLiveVideo::sCMos cmos;
        cmos.fFirstColumn = 200;
        cmos.fColumns = 10;
        cmos.fBlurRadius = c.fBlur;
        live->SetCMos(cmos);
        ASSERT_EQ(live->FrameWidth(), c.fDark + 10);
        ASSERT_EQ(live->FrameRows(), 6u);
        ASSERT_EQ(live->FrameBytes(), 2 * (c.fDark + 10) * 6);
        const std::vector<uint8_t> bytes = live->BuildFrame(3);
        ASSERT_EQ(bytes.size(), size_t(live->FrameBytes()));
        EXPECT_EQ(live->BuildFrame(3), bytes);
        EXPECT_NE(live->BuildFrame(4), bytes);
        auto at = [&](uint32_t r, uint32_t k) {
            const size_t i = (size_t(r) * (c.fDark + 10) + k) * 2;
            return int32_t(bytes[i] | bytes[i + 1] << 8);
        };
        int32_t low = 65535, high = 0;
        for (uint32_t r = 0; r < 6; ++r) {
            for (uint32_t k = 0; k < c.fDark; ++k) {
                low = std::min(low, at(r, k));
                high = std::max(high, at(r, k));
            }
            const int32_t row = 100 + int32_t(r * c.fRowStep);
            for (uint32_t k = 0; k < 10; ++k) {
                // The scene is linear, so its mean over a square about the site is the site's own.
                const int32_t column = 200 + int32_t(k * c.fRowStep);
                ASSERT_EQ(at(r, c.fDark + k), cmos.fBlackLevel + scene(row, column, 3)) << r << " " << k;
            }
        }
        EXPECT_GE(low, cmos.fBlackLevel - cmos.fNoise);
        EXPECT_LE(high, cmos.fBlackLevel + cmos.fNoise);
        EXPECT_LT(low, high);
    }
    // A blurred step: the site beside it is the mean of the same-colour sites on either side.
    CSimBack back(tR36Live::Config(eSimGeneration::kR36, kSensorType));
    CSimLiveVideo* live = SimLiveVideo(back);
    live->SetScene(+[](int32_t, int32_t column, uint32_t) { return uint16_t(column >= 204 ? 900 : 0); });
    CSimLiveVideo::sCMos cmos;
    cmos.fFirstColumn = 200;
    cmos.fColumns = 8;
    cmos.fBlurRadius = 1;
    live->SetCMos(cmos);
    // Column 202 sees 200, 202 and 204 in each row: a third of the step.
    EXPECT_EQ(live->CMosSample(50, 202, 0), cmos.fBlackLevel + 300);
    EXPECT_EQ(live->CMosSample(50, 203, 0), cmos.fBlackLevel + 300);
    EXPECT_EQ(live->CMosSample(50, 201, 0), cmos.fBlackLevel);
}

// Start writes the window's rows and the interval into the live-video page and starts the stream;
// a frame comes every 150 ms, each the frame the back built, rendered as the model renders it; a
// mode change waits for the next frame, which is not shown; stop leaves the frame-available bit
// alone and frees the camera.
TEST(VideoCameraCMosSim, FramesOfTheWrittenBlockRenderAsTheModel)
{
    if (access(kSystemPython, X_OK) != 0)
        GTEST_SKIP() << "python3 is missing";
    const std::unique_ptr<tR36Live> s = NewR36();
    s->fLive->SetScene(+[](int32_t row, int32_t column, uint32_t frame) {
        return Grey(row, column, 3000 + 500 * frame + (column % 7) * 400 + (row % 5) * 300);
    });
    CVideoCameraCMos& v = s->Detail(40, 24);
    const sLiveVideoParameters& detail = v.GetModeRecord(CVideoCameraCMos::kDetail).fParameters;
    const int32_t top = detail.fWindowTops[0];

    // What the page will carry: the page as the driver reads it, with the window's rows at step 1
    // and the interval.
    CModePageLiveVideoCF page;
    ASSERT_EQ(s->fDriver->ReadModePage(page, 0x26), 0);
    page.SetReadoutRange(uint16_t(top), uint16_t(top + 24), 1);
    page.SetFrameInterval(150);
    const std::vector<uint8_t> expected = SelectBytes(page);
    s->fSim.Log().Clear();

    ASSERT_TRUE(v.Start());
    const uint64_t started = uint64_t(s->fSim.Clock().Peek());
    EXPECT_TRUE(s->fCamera->IsBusy());
    const std::vector<uint32_t> selects = ModeSelectCrcs(s->fSim);
    ASSERT_EQ(selects.size(), 2u);   // the block, then the start
    EXPECT_EQ(selects[0], SimCrc32(expected.data(), expected.size()));
    const sSimLiveVideo& state = SimAux(s->fSim.Back()).fLiveVideo;
    EXPECT_EQ(state.fRunning, 1);
    EXPECT_EQ(state.fIntervalMs, 150u);
    EXPECT_EQ(detail.fRowWidth, 48 + 40);
    EXPECT_EQ(detail.fRowCount, 24);
    EXPECT_EQ(detail.fFrameBytes, 2 * 88 * 24);

    // The first signal only arms the driver; each later one brings the newest frame the back
    // built (it runs ahead while the host's own commands take time).
    std::vector<sModelCase> cases;
    uint32_t previous = 0;
    for (int32_t k = 0; k < 6; ++k) {
        if (!s->NextFrame(v))
            continue;
        const uint32_t shown = s->ShownFrame(v);
        EXPECT_EQ(s->fLive->FramesReported(), (uint64_t(s->fSim.Clock().Peek()) - s->fLive->StartTime()) / 150);
        ASSERT_GT(shown, 0u) << k;
        EXPECT_GT(shown, previous) << k;
        previous = shown;
        sModelCase c;
        const uint16_t* frame = v.GetFrameData();
        c.fFrame.assign(frame, frame + 88 * 24);
        c.fDark = 48;
        c.fRowWidth = 88;
        c.fRows = 24;
        c.fRgb16.resize(40 * 24 * 3);
        c.fRgb.resize(c.fRgb16.size());
        int32_t width = 0, height = 0;
        ASSERT_TRUE(v.RenderFrame16(c.fRgb16.data(), &width, &height, nullptr));
        ASSERT_TRUE(v.RenderFrame(c.fRgb.data(), &width, &height, nullptr));
        c.fWidth = width;
        c.fHeight = height;
        cases.push_back(std::move(c));
    }
    EXPECT_GE(cases.size(), 4u);
    EXPECT_GE(uint64_t(s->fSim.Clock().Peek()) - started, 6u * 150u);
    CompareWithModel(cases);

    // A mode change while running waits for the next frame signal; that frame is not shown.
    CSimLiveVideo::sCMos cmos = s->fLive->CMos();
    cmos.fFirstColumn = 0;
    cmos.fColumns = 40;
    s->fLive->SetCMos(cmos);
    EXPECT_TRUE(v.SetMode(CVideoCameraCMos::kOverview));
    EXPECT_EQ(v.GetMode(), CVideoCameraCMos::kDetail);
    EXPECT_FALSE(s->NextFrame(v));
    EXPECT_EQ(v.GetMode(), CVideoCameraCMos::kOverview);
    EXPECT_EQ(state.fRowStep, 5);
    EXPECT_EQ(state.fFirstRow, 0);
    bool shown = false;
    for (int32_t k = 0; k < 4 && !shown; ++k)
        shown = s->NextFrame(v);
    ASSERT_TRUE(shown);
    const sLiveVideoParameters& overview = v.GetModeRecord(CVideoCameraCMos::kOverview).fParameters;
    EXPECT_EQ(overview.fRowWidth, 16 + 40);
    EXPECT_GT(s->ShownFrame(v), previous);

    EXPECT_TRUE(v.Stop());
    EXPECT_EQ(v.GetStatus(), CVideoCameraCMos::kFrameAvailable);
    EXPECT_FALSE(s->fCamera->IsBusy());
    EXPECT_EQ(state.fRunning, 0);
}

// A refused block leaves the camera free; a frame read that fails, or a back that goes away in
// the middle of a frame, shows no frame and keeps the one shown before.
TEST(VideoCameraCMosSim, FailuresOfTheBackShowNoFrame)
{
    struct sCase {
        const char* fName;
        bool fBeforeStart;
        sSimFault fFault;
    };
    sSimFault refused;
    refused.fOpcode = 0x55;
    refused.fPage = 0x26;
    refused.fKind = eSimFaultKind::kCheckCondition;
    refused.fSenseKey = 5;
    refused.fAsc = 0x26;
    sSimFault failedRead;
    failedRead.fSelector = 83;
    failedRead.fKind = eSimFaultKind::kCheckCondition;
    failedRead.fSenseKey = 4;
    failedRead.fCount = -1;   // the driver's retry fails too
    sSimFault gone;
    gone.fSelector = 83;
    gone.fKind = eSimFaultKind::kDisappear;
    gone.fValue = 512;
    const sCase cases[] = {
        {"refused parameter write", true, refused},
        {"failed frame read", false, failedRead},
        {"back gone", false, gone},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        const std::unique_ptr<tR36Live> s = NewR36();
        s->fLive->SetScene(+[](int32_t row, int32_t column, uint32_t) { return Grey(row, column, 4000); });
        CVideoCameraCMos& v = s->Detail(32, 320);   // frames of several 512-byte units
        if (c.fBeforeStart) {
            s->fSim.Back().Faults().Add(c.fFault);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(v.Start());
            testing::internal::GetCapturedStderr();
            EXPECT_FALSE(v.IsRunning());
            EXPECT_FALSE(s->fCamera->IsBusy());   // a capture is not turned away as busy
            EXPECT_EQ(SimAux(s->fSim.Back()).fLiveVideo.fRunning, 0);
            continue;
        }
        ASSERT_TRUE(v.Start());
        bool shown = false;
        for (int32_t k = 0; k < 6 && !shown; ++k)
            shown = s->NextFrame(v);
        ASSERT_TRUE(shown);
        const uint32_t read = v.GetFramesRead();
        s->fSim.Back().Faults().Add(c.fFault);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(s->NextFrame(v));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(v.GetFramesRead(), read);
        EXPECT_TRUE(v.GetStatus() & CVideoCameraCMos::kFrameAvailable);
        if (c.fFault.fKind == eSimFaultKind::kCheckCondition) {
            // Once reads succeed again, frames show again.
            s->fSim.Back().Faults().Clear();
            shown = false;
            for (int32_t k = 0; k < 3 && !shown; ++k)
                shown = s->NextFrame(v);
            EXPECT_TRUE(shown);
        }
        testing::internal::CaptureStderr();
        v.Stop();
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(s->fCamera->IsBusy());
    }
}

// A vertical edge through the window's middle, blurred by the back more and more: the focus
// measured on detail frames falls with the blur, on the frame samples and on the rendering.
TEST(VideoCameraCMosSim, FocusFallsWithTheBlurOfTheScene)
{
    const std::unique_ptr<tR36Live> s = NewR36();
    CVideoCameraCMos& v = s->Detail(48, 32);
    const int32_t edge = v.GetModeRecord(CVideoCameraCMos::kDetail).fParameters.fWindowLefts[0] + 24;
    s->fLive->SetScene(
        [edge](int32_t row, int32_t column, uint32_t) { return Grey(row, column, column >= edge ? 14000 : 2000); });
    ASSERT_TRUE(v.Start());
    std::vector<float> rgb(48 * 32 * 3);
    double rawBefore = 2, rgbBefore = 2;
    for (int32_t radius = 0; radius <= 4; ++radius) {
        SCOPED_TRACE(radius);
        s->SetBlur(radius);
        // One frame measured on its samples, the next on its rendering.
        double values[2] = {};
        for (int32_t method = 0; method < 2; ++method) {
            bool shown = false;
            for (int32_t k = 0; k < 6 && !shown; ++k)
                shown = s->NextFrame(v);
            ASSERT_TRUE(shown);
            bool changed = false;
            int32_t width = 0, height = 0;
            if (method == 1)
                ASSERT_TRUE(v.RenderFrame(rgb.data(), &width, &height, nullptr));
            values[method] = v.MeasureFocus(Matrix2x1(0.5, 0.5), 0, 10, &changed, method ? rgb.data() : nullptr).fValue;
            EXPECT_TRUE(changed);
        }
        EXPECT_GT(values[0], 0.0);
        EXPECT_GT(values[1], 0.0);
        EXPECT_LT(values[0], rawBefore);
        EXPECT_LT(values[1], rgbBefore);
        rawBefore = values[0];
        rgbBefore = values[1];
    }
    v.Stop();
}

// A flat grey scene renders neutral, without lines along columns or rows.
TEST(VideoCameraCMosSim, AFlatGreySceneRendersNeutralWithoutLines)
{
    const std::unique_ptr<tR36Live> s = NewR36();
    s->fLive->SetScene(+[](int32_t row, int32_t column, uint32_t) { return Grey(row, column, 9000); });
    CVideoCameraCMos& v = s->Detail(40, 30);
    ASSERT_TRUE(v.Start());
    bool shown = false;
    for (int32_t k = 0; k < 6 && !shown; ++k)
        shown = s->NextFrame(v);
    ASSERT_TRUE(shown);
    std::vector<uint16_t> rgb16(40 * 30 * 3);
    std::vector<float> rgb(rgb16.size());
    int32_t width = 0, height = 0;
    ASSERT_TRUE(v.RenderFrame16(rgb16.data(), &width, &height, nullptr));
    ASSERT_TRUE(v.RenderFrame(rgb.data(), &width, &height, nullptr));
    ASSERT_EQ(width, 40);
    ASSERT_EQ(height, 30);
    const float grey = std::sqrt(9000.0f / 65535.0f);
    for (size_t i = 0; i < rgb.size(); ++i)
        ASSERT_NEAR(rgb[i], grey, 2e-3) << i;
    // Every channel's column and row means agree within the dark level's noise.
    for (int32_t channel = 0; channel < 3; ++channel) {
        std::vector<double> columns(40, 0.0), rows(30, 0.0);
        for (int32_t y = 0; y < 30; ++y)
            for (int32_t x = 0; x < 40; ++x) {
                const double value = rgb16[(size_t(y) * 40 + size_t(x)) * 3 + size_t(channel)];
                columns[size_t(x)] += value / 30;
                rows[size_t(y)] += value / 40;
            }
        const auto [columnLow, columnHigh] = std::minmax_element(columns.begin(), columns.end());
        const auto [rowLow, rowHigh] = std::minmax_element(rows.begin(), rows.end());
        EXPECT_LE(*columnHigh - *columnLow, 2.0) << channel;
        EXPECT_LE(*rowHigh - *rowLow, 3.0) << channel;
    }
    v.Stop();
}

// The proxy hands out the CMOS processor for a sensor-type-15 back and the CCD one otherwise;
// while live video runs the proxy knows it and takes no capture, before and after it does.
TEST(VideoCameraCMosSim, TheProxyHandsOutTheProcessorOfTheSensor)
{
    using tX1006Live = sCMosLive<CCMosDriver<ProtocolX1006HW>>;
    for (const int32_t type : {kSensorType, 8}) {
        SCOPED_TRACE(type);
        tX1006Live s(eSimGeneration::kX1006, 4, type);
        s.fLive->SetScene(+[](int32_t row, int32_t column, uint32_t) { return Grey(row, column, 5000); });
        CCMosSimCamera* camera = s.fCamera.get();
        CReadyProxy proxy(s.fCamera.release());
        CVideoCameraInterface* video = proxy.GetVideoCamera(true);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video, camera->GetLiveVideo(false));
        EXPECT_EQ(video->IsCMos(), type == kSensorType);
        if (type != kSensorType)
            continue;
        s.UseDetailWindow(*static_cast<CVideoCameraCMos*>(video), 32, 16);
        EXPECT_FALSE(proxy.IsLiveVideoRunning());
        EXPECT_TRUE(proxy.CanCaptureType(true, 0));
        ASSERT_TRUE(video->Start());
        EXPECT_TRUE(proxy.IsLiveVideoRunning());
        EXPECT_FALSE(proxy.CanCaptureType(true, 0));
        EXPECT_FALSE(proxy.IsReadyForCapture(false));
        bool shown = false;
        for (int32_t k = 0; k < 6 && !shown; ++k)
            shown = s.NextFrame(*video);
        EXPECT_TRUE(shown);
        EXPECT_TRUE(video->Stop());
        EXPECT_FALSE(proxy.IsLiveVideoRunning());
        EXPECT_FALSE(camera->IsBusy());
        EXPECT_TRUE(proxy.CanCaptureType(true, 0));
        EXPECT_TRUE(proxy.IsReadyForCapture(false));
    }
}
