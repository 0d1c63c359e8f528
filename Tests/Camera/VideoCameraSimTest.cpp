// The CCD live-video processor against the simulated back of each generation with its driver, on
// the virtual clock: the stream starts, frames arrive at the interval, each frame read equals the
// frame the back built from its scene, a mode change waits for the next frame, and stop ends it.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "SimFixture.h"
#include "UCalibrationBlockWriter.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UMorvaneCFCalibration.h"
#include "UPreferences.h"
#include "UProtocolR36HW.h"
#include "UProtocolX1006HW.h"
#include "UQuellmarinHW.h"
#include "URawImageBuffer.h"
#include "USensorArea.h"
#include "USimBody.h"
#include "USimLiveVideo.h"
#include "USimPagesAux.h"
#include "USimSlots.h"
#include "USimStatusModel.h"
#include "UStream.h"
#include "UVideoCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

template <class tBase>
class CLiveDriver : public tBase {
public:
    using tBase::tBase;
    void Attach(int32_t sensorType, int32_t deviceType, uint32_t revision)
    {
        this->fConnectionMode = 1;
        this->fDeviceType = deviceType;
        this->fIdentified = true;
        this->fDeviceInfo.fValid = 1;
        this->fDeviceInfo.fFirmwareRevision = revision;
        this->fBackInfo.fValid = 1;
        this->fBackInfo.fSensorType = sensorType;
        this->fBackInfo.fBackProductCode = 20;
        this->fBodyStatus.SetType(143);
        this->fBody.fLvCap = 1;
    }
    void SetBackType(int32_t type) { this->fBackInfo.fBackProductCode = type; }
    // Smaller blocks than the transport's, for frames of several blocks; 0: the driver's own.
    int32_t MaxBlockSize() override
    {
        const int32_t own = tBase::MaxBlockSize();
        return fBlockLimit > 0 ? std::min(own, fBlockLimit) : own;
    }
    int32_t fBlockLimit = 0;
    void SetSingleFrame(bool single) { this->fSingleFrameLiveVideo = single ? 1 : 0; }
    // The body's exposure program as its last report gave it.
    void SetExposureProgram(int32_t mode) { this->fBodyStatus.SetExposureMode(mode); }
    // A body that takes its settings through the back.
    void SetBodyVersion(uint32_t houseCode, uint32_t version)
    {
        this->fBody.fHouseCode = houseCode;
        this->fBody.fBv = version;
    }
};

class CSimLiveCamera : public CDriverCamera {};

sSimBackConfig LiveConfig(eSimGeneration generation, int32_t sensorType, uint16_t revision)
{
    sSimBackConfig config;
    config.fGeneration = generation;
    config.fFirmwareRevision = revision;
    config.fSensorType = sensorType;
    config.fSystemStatusPage = false;
    return config;
}

// A scene whose brightness rises with the frame number, with a vertical edge.
uint16_t Scene(int32_t row, int32_t column, uint32_t frame)
{
    return uint16_t(1000 + 40 * frame + (column > 900 ? 8000 : 0) + (row % 13) * 3);
}

template <class tDriver>
struct sSimLive {
    sSimLive(eSimGeneration generation, int32_t deviceType, uint16_t revision, int32_t sensorType = 8,
             int32_t target = 0)
        : fSim(LiveConfig(generation, sensorType, revision))
    {
        gPreferences = &fPreferences;
        fDriver = InstallDriver<tDriver>(fCamera, fHw);
        fDriver->Attach(sensorType, deviceType, revision);
        fSim.Back().Status().FollowModel(true);
        fSim.Clock().Advance(1000);
        EXPECT_TRUE(fCamera.SetupSensorGeometry(sensorType, 0));
        SimAux(fSim.Back()).fLiveVideo.fReferenceRows = 4;
        fLive = SimLiveVideo(fSim.Back());
        fLive->SetScene(&Scene);
        fVideo = std::make_unique<CVideoCamera>(&fCamera, target);
    }
    ~sSimLive()
    {
        fVideo.reset();
        gPreferences = fSaved;
    }
    // Lets one interval pass and polls; whether a frame was reported.
    bool NextFrame()
    {
        fSim.Clock().Advance(int64_t(SimAux(fSim.Back()).fLiveVideo.fIntervalMs) + 5);
        bool reported = false;
        for (int i = 0; i < 3 && !reported; ++i)
            reported = fVideo->Poll();
        return reported;
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fCameraPreferences;
    CPreferences fPreferences;
    CPreferences* fSaved = gPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CSimLiveCamera fCamera;
    tDriver* fDriver = nullptr;
    CSimLiveVideo* fLive = nullptr;
    std::unique_ptr<CVideoCamera> fVideo;
};

template <class tDriver>
void RunLiveVideo(eSimGeneration generation, int32_t deviceType, uint16_t revision, uint32_t linkRate = 0)
{
    // A coarse overview: frames hold whole sensor lines, and fewer of them keep the test short.
    sSimLive<tDriver> s(generation, deviceType, revision, 8, 20000);
    SCOPED_TRACE(deviceType);
    if (linkRate > 0)
        s.fSim.Back().SetTransferRate(linkRate);
    ASSERT_TRUE(s.fVideo->Start());
    EXPECT_TRUE(s.fCamera.IsBusy());
    EXPECT_EQ(SimAux(s.fSim.Back()).fLiveVideo.fRunning, 1);
    const sLiveVideoParameters& p = s.fVideo->GetModeRecord(0).fParameters;
    EXPECT_EQ(p.fFirstImageRow, 4);
    EXPECT_EQ(uint32_t(p.fRowWidth), s.fLive->FrameWidth());
    EXPECT_EQ(uint32_t(p.fRowCount), s.fLive->FrameRows());
    EXPECT_EQ(SimAux(s.fSim.Back()).fLiveVideo.fIntervalMs, uint32_t(p.fInterval));

    int32_t reported = 0, skipped = 0;
    uint32_t shown = 0;
    for (int32_t k = 0; k < 8; ++k) {
        if (!s.NextFrame())
            continue;
        ++reported;
        // Every byte, the tail in the frame's last 512-byte unit included, of one whole frame the
        // back built, newer than the one shown before. A link slower than the back leaves
        // frames out (the back signals more while one is read), never one shown out of order.
        const uint8_t* data = s.fVideo->GetHalfData(s.fVideo->GetLastHalf());
        uint32_t number = 0;
        for (uint32_t candidate = s.fLive->FramesReported(); candidate > shown; --candidate) {
            const std::vector<uint8_t> expected = s.fLive->BuildFrame(candidate);
            ASSERT_EQ(expected.size(), size_t(p.fFrameBytes));
            ASSERT_NE(expected.size() % 512, 0u);
            if (std::equal(expected.begin(), expected.end(), data)) {
                number = candidate;
                break;
            }
        }
        EXPECT_GT(number, shown) << k;
        skipped += number > shown + 1 && shown > 0 ? 1 : 0;
        shown = std::max(shown, number);
    }
    EXPECT_GE(reported, 4);
    // A slow link makes the back run ahead of the reading.
    if (linkRate > 0)
        EXPECT_GT(skipped, 0);

    // A mode change while running takes effect at the next frame signal.
    EXPECT_TRUE(s.fVideo->SetMode(1));
    EXPECT_FALSE(s.NextFrame());
    EXPECT_EQ(s.fVideo->GetMode(), 1);
    EXPECT_EQ(s.fVideo->GetModeRecord(1).fParameters.fSamplingFactor, 1);
    EXPECT_TRUE(s.NextFrame() || s.NextFrame());

    EXPECT_TRUE(s.fVideo->Stop());
    EXPECT_FALSE(s.fCamera.IsBusy());
    EXPECT_EQ(SimAux(s.fSim.Back()).fLiveVideo.fRunning, 0);
}

}   // namespace

TEST(VideoCameraSim, FramesReadEqualTheFramesTheBackBuilt)
{
    RunLiveVideo<CLiveDriver<CQuellmarinHW>>(eSimGeneration::kFirstGeneration, 1, 140);
    RunLiveVideo<CLiveDriver<CProtocolR36HW>>(eSimGeneration::kR36, 3, 200);
    RunLiveVideo<CLiveDriver<ProtocolX1006HW>>(eSimGeneration::kX1006, 4, 200);
    // A link of 4 MB/s reads a frame in longer than an interval.
    RunLiveVideo<CLiveDriver<CQuellmarinHW>>(eSimGeneration::kFirstGeneration, 1, 140, 4000000);
}

// A frame whose back went away in the middle of it is not shown; nothing is written outside the
// frame buffer, and stop still gives the busy flag back.
TEST(VideoCameraSim, ABackThatGoesAwayMidFrameShowsNoFrame)
{
    for (eSimFaultKind kind : {eSimFaultKind::kDisappear}) {
        sSimLive<CLiveDriver<CQuellmarinHW>> s(eSimGeneration::kFirstGeneration, 1, 140);
        ASSERT_TRUE(s.fVideo->Start());
        bool shown = false;
        for (int32_t k = 0; k < 6 && !shown; ++k)
            shown = s.NextFrame();
        ASSERT_TRUE(shown);
        const uint32_t read = s.fVideo->GetFramesRead();
        sSimFault fault;
        fault.fSelector = 83;
        fault.fKind = kind;
        fault.fValue = 100;
        s.fSim.Back().Faults().Add(fault);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(s.NextFrame()) << int(kind);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.fVideo->GetFramesRead(), read) << int(kind);
        EXPECT_TRUE(s.fVideo->GetStatus() & CVideoCamera::kFrameAvailable);
        s.fVideo->Stop();
        EXPECT_FALSE(s.fCamera.IsBusy()) << int(kind);
    }
}

namespace {

// A grey scene that varies across the sensor: a gradient along the rows, bright bars 64 columns
// wide every 256 columns, and a gentle gradient down the columns.
int32_t SceneAcross(int32_t column)
{
    return 2000 + column + ((column & 255) < 64 ? 3000 : 0);
}

uint16_t GreyBars(int32_t row, int32_t column, uint32_t)
{
    return uint16_t(SceneAcross(column) + row);
}

// The same without the gradient down the columns, for sensors read in row pairs: their rows are
// not evenly spaced, so the demosaic's neighbours above and below are not the scene's at the row.
uint16_t GreyBarsAcross(int32_t, int32_t column, uint32_t)
{
    return uint16_t(SceneAcross(column));
}

// Whether a rendered column's samples reach from c - reach to c + reach without crossing a bar's edge.
bool AwayFromEdges(int32_t c, int32_t reach)
{
    return ((c - reach) & ~255) == ((c + reach) & ~255) && ((c - reach) & 255) / 64 == ((c + reach) & 255) / 64;
}

struct sLayoutCase {
    const char* fName;
    eSimGeneration fGeneration;
    int32_t fSensorType;
    uint32_t fOutputs;
    int32_t fPattern;        // the readout pattern the driver reports
    uint16_t fDarkOdd;       // the even rows' dark level is CSimLiveVideo::kDarkLevel
    int16_t fReferenceRows;
    // Full-resolution windows of 256 x 256 by their centres' sensor rows (none: the overview);
    // their centres lie on the middle column.
    std::vector<int32_t> fDetailRows = {};
    int32_t fBackType = 20;
};

template <class tDriver>
void RenderLayout(const sLayoutCase& c, int32_t deviceType, uint16_t revision)
{
    SCOPED_TRACE(c.fName);
    sSimLive<tDriver> s(c.fGeneration, deviceType, revision, c.fSensorType);
    SimAux(s.fSim.Back()).fLiveVideo.fReferenceRows = c.fReferenceRows;
    s.fDriver->SetBackType(c.fBackType);
    const bool pairs = c.fPattern == 5;
    s.fLive->SetScene(pairs ? &GreyBarsAcross : &GreyBars);
    const bool detail = !c.fDetailRows.empty();
    if (detail) {
        s.fVideo->SetZoomSize(CXPoint(256, 256));
        const CXRect& area = s.fVideo->GetActiveArea();
        for (size_t w = 0; w < c.fDetailRows.size(); ++w)
            s.fVideo->SetZoomCenter(Matrix2x1(0.5, (c.fDetailRows[w] + 0.5) / area.GetHeight()), int32_t(w));
        s.fVideo->SetMode(1);
    }
    ASSERT_TRUE(s.fVideo->Start());
    const sLiveVideoParameters& p = s.fVideo->GetModeRecord(detail ? 1 : 0).fParameters;
    ASSERT_EQ(p.fWindowCount, detail ? int32_t(c.fDetailRows.size()) : 1);
    ASSERT_EQ(p.fReadoutPattern, c.fPattern);
    EXPECT_EQ(p.fSplitPosition > 0, c.fOutputs > 1);
    EXPECT_EQ(p.fQuadrantSplitRow > 0, c.fOutputs == 4);
    CSimLiveVideo::sLayout layout;
    layout.fOutputs = c.fOutputs;
    layout.fSplit = uint32_t(std::max(p.fSplitPosition, 0));
    layout.fDarkOdd = c.fDarkOdd;
    layout.fImageOverDark = true;
    layout.fVerticalTrim = uint32_t(std::max(p.fVerticalTrim, 0));
    s.fLive->SetLayout(layout);
    // The frame bytes follow the layout once the parameters are sent again.
    ASSERT_TRUE(s.fVideo->ApplyParameters());
    ASSERT_EQ(uint32_t(p.fFrameBytes), s.fLive->FrameBytes());
    // Frames hold whole sensor rows; a split readout splits them in the middle.
    EXPECT_EQ(uint32_t(p.fRowWidth), s.fLive->FrameWidth());
    if (c.fOutputs > 1)
        EXPECT_LE(2 * p.fSplitPosition, p.fRowWidth);

    bool shown = false;
    for (int32_t k = 0; k < 6 && !shown; ++k)
        shown = s.NextFrame();
    ASSERT_TRUE(shown);
    const int32_t rotation = s.fCamera.GetRawBuffer()->GetRotation();
    const CXPoint size = s.fVideo->GetFrameSize();
    ASSERT_GT(size.fX, 64);
    ASSERT_GT(size.fY, 16);
    std::vector<float> raw(size_t(size.fX) * size.fY * 3);
    const uint16_t* frame = s.fVideo->GetFrameData(s.fVideo->GetLastHalf());

    // In sample units each pixel is the scene above its dark level at the pixel's sensor column
    // and row, in every channel: no line at the split column, the split row or between even and
    // odd rows, and no uneven steps between columns. The bars' edges are left out, where the
    // demosaic mixes both levels.
    const int32_t sampling = p.fFirstSamplingFactor;
    const int32_t firstActive = p.fSensorGeometry[1];
    const sSimLiveVideo& v = SimAux(s.fSim.Back()).fLiveVideo;
    // The window before it is turned.
    const bool sideways = rotation == 90 || rotation == 270;
    const int32_t across = sideways ? size.fY : size.fX, down = sideways ? size.fX : size.fY;
    auto at = [&](const std::vector<float>& image, int32_t i, int32_t r) {
        int32_t x = i, y = r;
        if (rotation == 90) {
            x = down - 1 - r;
            y = i;
        } else if (rotation == 180) {
            x = across - 1 - i;
            y = down - 1 - r;
        } else if (rotation == 270) {
            x = r;
            y = across - 1 - i;
        }
        return &image[(size_t(y) * size.fX + x) * 3];
    };
    // The frame fills the window: every output row has an image row (both rows of each pair on
    // sensors read in row pairs).
    if (!detail)
        EXPECT_GE(p.fRowCount - 2 * p.fVerticalTrim, down - 1);
    // The rendered rows of a window: a detail window shows its height less the trimmed rows.
    auto rowsOf = [&](int32_t w) {
        return std::min(down, detail ? p.fWindowHeights[w] - 2 * p.fVerticalTrim : p.fRowCount - 2 * p.fVerticalTrim);
    };
    const int32_t reach = 4 + (sampling < 10 ? 0 : sampling - 9);
    // In a detail window across the split row the demosaic reads the rows just below the split
    // from the same-colour row above it: those differ from the scene by a few rows' steps.
    const int32_t splitRow = p.fQuadrantSplitRow;
    int32_t left = 0;
    for (int32_t w = 0; w < std::max<int32_t>(1, int32_t(c.fDetailRows.size())); ++w) {
        SCOPED_TRACE(w);
        s.fVideo->RenderRaw(frame, w, raw.data(), size.fX, size.fY);
        left = p.fWindowLefts[w];
        if (!detail && left < firstActive)
            left = ((firstActive - left) & 1) ? firstActive - 1 : firstActive;
        const int32_t top = p.fSensorGeometry[0] + p.fWindowTops[w] + p.fVerticalTrim;
        const int32_t rows = rowsOf(w);
        int32_t wrong = 0, checked = 0;
        for (int32_t r = 2; r < rows - 2; ++r) {
            // The sensor row of rendered row r; row pairs show no gradient down the columns.
            const int32_t row = detail ? top + r : int32_t(v.fFirstRow) + (r + p.fVerticalTrim) * int32_t(v.fRowStep);
            const bool mended = detail && p.fVerticalTrim > 0 && row >= splitRow && row <= splitRow + 2;
            for (int32_t i = 2; i < across - 2; ++i) {
                const int32_t column = left + i * sampling;
                if (!AwayFromEdges(column, reach))
                    continue;
                const double expected = SceneAcross(column) + (pairs ? 0 : row);
                const float* pixel = at(raw, i, r);
                for (int32_t ch = 0; ch < 3; ++ch) {
                    ++checked;
                    if (std::abs(pixel[ch] - expected) > (mended ? 2.5 : 0.5) && wrong++ < 5)
                        ADD_FAILURE() << "at " << i << "," << r << " (column " << column << ", row " << row
                                      << ") channel " << ch << ": " << pixel[ch] << " against " << expected;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(checked, across * (rows - 4));
    }

    // Toned, the grey scene of window 0 stays neutral and brighter where the scene is.
    const int32_t rows = rowsOf(0);
    left = detail ? p.fWindowLefts[0] : left;
    int32_t width = 0, height = 0;
    std::vector<float> rgb(raw.size());
    ASSERT_TRUE(s.fVideo->RenderFrame(rgb.data(), &width, &height, nullptr));
    ASSERT_EQ(size_t(width) * height * 3, rgb.size());
    for (int32_t r = 2; r < rows - 2; ++r)
        for (int32_t i = 2; i < across - 2; ++i) {
            if (!AwayFromEdges(left + i * sampling, reach))
                continue;
            const float* px = at(rgb, i, r);
            ASSERT_NEAR(px[0], px[1], 2e-3f) << i << "," << r;
            ASSERT_NEAR(px[2], px[1], 2e-3f) << i << "," << r;
            ASSERT_GT(px[1], 0.05f) << i << "," << r;
        }
    const bool rising = SceneAcross(left + 2 * sampling) < SceneAcross(left + (across - 3) * sampling);
    EXPECT_EQ(at(rgb, 2, rows / 2)[1] < at(rgb, across - 3, rows / 2)[1], rising);
    s.fVideo->Stop();
}

}   // namespace

// Frames the back sends in each readout layout render through the processor into the scene: one
// output, two outputs interleaved, even and odd rows on their own dark levels, four outputs.
TEST(VideoCameraSim, EveryReadoutLayoutRendersTheScene)
{
    const uint16_t dark = CSimLiveVideo::kDarkLevel;
    RenderLayout<CLiveDriver<CQuellmarinHW>>(
        {"one output", eSimGeneration::kFirstGeneration, 6, 1, 1, dark, 4}, 1, 140);
    RenderLayout<CLiveDriver<CQuellmarinHW>>(
        {"two outputs", eSimGeneration::kFirstGeneration, 8, 2, 3, dark, 4}, 1, 140);
    RenderLayout<CLiveDriver<CQuellmarinHW>>(
        {"even and odd dark rows", eSimGeneration::kFirstGeneration, 11, 2, 5, uint16_t(dark + 150), 4}, 1, 140);
    RenderLayout<CLiveDriver<CProtocolR36HW>>(
        {"four outputs", eSimGeneration::kR36, 12, 4, 7, dark, 16}, 3, 200);
}

// Full-resolution windows of a four-output sensor through the processor: one across the split
// row and column; one just below the split row (its top, counted from the sensor's first row read,
// lies above the split row); two against each other at the split row, the upper reaching across
// it; two asked apart (the zoom rules place the second against the first, across the split row);
// and on a new back, which reads rows above its top window, window 0 below the split row with
// one above. With two windows the rows read are theirs together (the lower window's mirrored
// above the split row).
TEST(VideoCameraSim, FourOutputDetailWindowsRenderTheScene)
{
    const uint16_t dark = CSimLiveVideo::kDarkLevel;
    const int32_t split = CSensorArea::GetFirstStitchRow(12);
    const struct {
        const char* fName;
        std::vector<int32_t> fRows;
        int32_t fBackType = 20;
    } cases[] = {
        {"one window across the split", {split}},
        {"one window just below the split", {split + 112}},
        {"two windows at the split", {split - 128, split + 130}},
        {"two windows apart", {split - 400, split + 300}},
        // A new back reads 130 rows above its top window: window 0 lies below the split row by its
        // sensor rows, and the rows of window 1 start below the rows read above it.
        {"a new back: window 0 just below the split, one above", {split + 112, split - 200}, 50},
    };
    for (const auto& c : cases)
        RenderLayout<CLiveDriver<CProtocolR36HW>>(
            {c.fName, eSimGeneration::kR36, 12, 4, 7, dark, 16, c.fRows, c.fBackType}, 3, 200);
}

namespace {

// Horizontal edges across the sensor: each a bright band from its row on, 24 rows high, its rise
// sharp or a ramp of some rows, on a dark scene.
struct sEdgeBand {
    const char* fName;
    int32_t fWindow;                // the window it is measured in
    int32_t fRow;                   // the sensor row it rises at
    int32_t fRamp;                  // 0: sharp
};
constexpr int32_t kEdgeDark = 2000, kEdgeStep = 6000;

double Rise(const sEdgeBand& b, int32_t row)
{
    return b.fRamp > 0 ? std::clamp((row - b.fRow + 0.5) / b.fRamp + 0.5, 0.0, 1.0) : (row >= b.fRow ? 1.0 : 0.0);
}

// The scene by sensor row, looked up: the back asks for every sample of its frames.
std::vector<uint16_t> gBandRows;

void LayBands(const std::vector<sEdgeBand>& bands)
{
    gBandRows.assign(8192, uint16_t(kEdgeDark));
    for (const sEdgeBand& b : bands)
        for (int32_t row = std::max(0, b.fRow - 16); row < std::min(8192, b.fRow + 24); ++row)
            gBandRows[size_t(row)] = uint16_t(kEdgeDark + std::lround(kEdgeStep * Rise(b, row)));
}

uint16_t EdgeBands(int32_t row, int32_t, uint32_t)
{
    return row >= 0 && row < int32_t(gBandRows.size()) ? gBandRows[size_t(row)] : uint16_t(kEdgeDark);
}

}   // namespace

// The raw focus measure of a four-output full-resolution frame reads the window's rows the picture
// shows. Edges in both parts of a window across the split row and in a window just below it
// measure what the scene gives at their sensor rows (the reference model over the scene); a sharp
// edge measures the same wherever it is seen, the one edge seen in both windows included, and a
// soft one less.
TEST(VideoCameraSim, FourOutputFocusFollowsTheScene)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no python3 with numpy";
    const int32_t split = CSensorArea::GetFirstStitchRow(12);
    // The upper window reaches 32 rows across the split row (and is read 450 rows high); the lower
    // one starts 32 rows below it.
    const struct {
        std::vector<int32_t> fRows;     // the windows' centres, as in the rendering's cases
        std::vector<sEdgeBand> fEdges;
    } cases[] = {
        {{split - 128, split + 130},
         {{"across the split, above it", 0, split - 140, 0},
          {"across the split, below it", 0, split + 100, 0},
          {"the same edge in the window just below the split", 1, split + 100, 0},
          {"across the split, soft below it", 0, split + 160, 5},
          {"the same soft edge in the window below", 1, split + 160, 5},
          {"just below the split, further down", 1, split + 240, 0}}},
    };
    constexpr int32_t kRadius = 8;
    const double sharp = std::sqrt(std::sqrt(kEdgeStep / 30000.0));
    std::string script = "exec(open('" ZR_LIVE_VIDEO_FOCUS_MODEL "').read())\n";
    std::vector<double> data, measured;
    std::vector<std::string> names;
    for (const auto& c : cases) {
        LayBands(c.fEdges);
        sSimLive<CLiveDriver<CProtocolR36HW>> s(eSimGeneration::kR36, 3, 200, 12);
        SimAux(s.fSim.Back()).fLiveVideo.fReferenceRows = 16;
        s.fLive->SetScene(&EdgeBands);
        s.fVideo->SetZoomSize(CXPoint(256, 256));
        const CXRect& area = s.fVideo->GetActiveArea();
        for (size_t w = 0; w < c.fRows.size(); ++w)
            s.fVideo->SetZoomCenter(Matrix2x1(0.5, (c.fRows[w] + 0.5) / area.GetHeight()), int32_t(w));
        s.fVideo->SetMode(1);
        ASSERT_TRUE(s.fVideo->Start());
        const sLiveVideoParameters& p = s.fVideo->GetModeRecord(1).fParameters;
        ASSERT_EQ(p.fReadoutPattern, 7);
        CSimLiveVideo::sLayout layout;
        layout.fOutputs = 4;
        layout.fSplit = uint32_t(std::max(p.fSplitPosition, 0));
        layout.fImageOverDark = true;
        layout.fVerticalTrim = uint32_t(std::max(p.fVerticalTrim, 0));
        s.fLive->SetLayout(layout);
        ASSERT_TRUE(s.fVideo->ApplyParameters());
        ASSERT_EQ(s.fCamera.GetRawBuffer()->GetRotation(), 0);
        bool shown = false;
        for (int32_t k = 0; k < 6 && !shown; ++k)
            shown = s.NextFrame();
        ASSERT_TRUE(shown);
        const CXPoint size = s.fVideo->GetFrameSize();
        std::vector<float> rgb(size_t(size.fX) * size_t(size.fY) * 3);
        int32_t width = 0, height = 0;
        ASSERT_TRUE(s.fVideo->RenderFrame(rgb.data(), &width, &height, nullptr));

        for (const sEdgeBand& e : c.fEdges) {
            SCOPED_TRACE(e.fName);
            // The point on the edge in the middle column: shown row y of the window is sensor row
            // top + y.
            const int32_t w = e.fWindow;
            const int32_t top = p.fSensorGeometry[0] + p.fWindowTops[w] + p.fVerticalTrim;
            const int32_t shownRows = p.fWindowHeights[w] - 2 * p.fVerticalTrim;
            ASSERT_GT(e.fRow - top, kRadius + 2);
            ASSERT_LT(e.fRow - top, shownRows - kRadius - 2);
            const Matrix2x1 point(0.5, (e.fRow - top + 0.5) / p.fWindowHeights[w]);
            measured.push_back(s.fVideo->MeasureFocus(point, w, kRadius, nullptr, nullptr).fValue);
            names.push_back(e.fName);

            // The model reads the scene at the window's shown rows, with a reference row of 0 after
            // them.
            CXPoint at = s.fVideo->MapPointToSensor(point, w);
            at.fY += at.fY & 1;
            const int32_t span = 4 * kRadius;
            std::vector<double> scene;
            for (int32_t r = 0; r <= shownRows; ++r)
                for (int32_t k = 0; k < span; ++k)
                    scene.push_back(r < shownRows ? EdgeBands(top + r, k, 0) : 0.0);
            script += "frame = data[" + std::to_string(data.size()) + ":" +
                      std::to_string(data.size() + scene.size()) + "].reshape(" + std::to_string(shownRows + 1) +
                      ", " + std::to_string(span) + ")\n";
            script += "out(focus_raw(frame, 0, " + std::to_string(shownRows) + ", " + std::to_string(span / 2) +
                      ", " + std::to_string(at.fY) + ", 0, " + std::to_string(span) + ", " +
                      std::to_string(shownRows) + ", " + std::to_string(kRadius) + ", set()))\n";
            data.insert(data.end(), scene.begin(), scene.end());
        }
        s.fVideo->Stop();
    }
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy(script, data, expected));
    ASSERT_EQ(expected.size(), measured.size());
    for (size_t i = 0; i < measured.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_NEAR(measured[i], expected[i], 1e-9);
        const bool soft = names[i].find("soft") != std::string::npos;
        if (soft)
            EXPECT_TRUE(measured[i] > 0.0 && measured[i] < sharp) << measured[i];
        else
            EXPECT_NEAR(measured[i], sharp, 1e-12);
    }
    // The soft edge seen in both windows.
    EXPECT_EQ(measured[3], measured[4]);
}

namespace {

// The number of the back's frame the last shown half holds, one of the last few the back
// signalled (reading takes time on the clock: the back may run ahead); 0 when it is none.
template <class tDriver>
uint32_t ShownFrame(sSimLive<tDriver>& s)
{
    const uint8_t* data = s.fVideo->GetHalfData(s.fVideo->GetLastHalf());
    const uint32_t newest = s.fLive->FramesReported();
    for (uint32_t candidate = newest; candidate > 0 && candidate + 4 > newest; --candidate) {
        const std::vector<uint8_t> expected = s.fLive->BuildFrame(candidate);
        if (std::equal(expected.begin(), expected.end(), data))
            return candidate;
    }
    return 0;
}

template <class tDriver>
void ReadAShortBlock(eSimGeneration generation, int32_t deviceType, uint16_t revision, bool lastBlock)
{
    SCOPED_TRACE(deviceType);
    SCOPED_TRACE(lastBlock ? "the last block short" : "the first block short");
    // A coarse overview in blocks of 256 KiB keeps the frames a few blocks long.
    sSimLive<tDriver> s(generation, deviceType, revision, 8, 20000);
    s.fDriver->fBlockLimit = 256 * 1024;
    ASSERT_TRUE(s.fVideo->Start());
    bool shown = false;
    for (int32_t k = 0; k < 6 && !shown; ++k)
        shown = s.NextFrame();
    ASSERT_TRUE(shown);
    const uint32_t good = ShownFrame(s);
    ASSERT_GT(good, 0u);
    const int32_t frameBytes = s.fVideo->GetModeRecord(0).fParameters.fFrameBytes;
    const int32_t block = std::min(s.fDriver->MaxBlockSize(), frameBytes);
    ASSERT_GT(block, 0);
    const int32_t blocks = (frameBytes + block - 1) / block;
    ASSERT_GT(blocks, 1);

    // One block moves 512 bytes less than it asked for, the rest is residual: the first or the
    // last block of a frame (the next frame's first block may have been read already).
    const int32_t started = (s.fVideo->GetStatus() & CVideoCamera::kReading) ? 1 : 0;
    sSimFault fault;
    fault.fOpcode = 0x28;
    fault.fSelector = 83;
    fault.fKind = eSimFaultKind::kShortTransfer;
    fault.fSkip = lastBlock ? blocks - 1 - started : started * (blocks - 1);
    fault.fValue = uint32_t(lastBlock ? frameBytes - (blocks - 1) * block - 512 : block - 512);
    ASSERT_GT(int32_t(fault.fValue), 0);
    s.fSim.Back().Faults().Add(fault);

    // The frame is not shown (one log line): every half shown holds a whole frame of the back, and
    // frames after it are shown.
    TakeLogEntries();
    uint32_t newest = good;
    for (int32_t k = 0; k < 4; ++k) {
        if (!s.NextFrame())
            continue;
        const uint32_t shownFrame = ShownFrame(s);
        EXPECT_GT(shownFrame, newest) << k;
        newest = std::max(newest, shownFrame);
    }
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& e) { return e.find("short frame") != std::string::npos; }),
              1);
    EXPECT_GT(newest, good + 1);
    EXPECT_TRUE(s.fVideo->Stop());
    EXPECT_FALSE(s.fCamera.IsBusy());
}

}   // namespace

// A block of a frame that moves fewer bytes than it asked for leaves the rest of the frame stale:
// on every generation the frame is not shown (one log line), the frame before stays, and the next
// whole frame is shown.
TEST(VideoCameraSim, AFrameThatArrivesShortIsNotShown)
{
    for (bool lastBlock : {false, true}) {
        ReadAShortBlock<CLiveDriver<CQuellmarinHW>>(eSimGeneration::kFirstGeneration, 1, 140, lastBlock);
        ReadAShortBlock<CLiveDriver<CProtocolR36HW>>(eSimGeneration::kR36, 3, 200, lastBlock);
        ReadAShortBlock<CLiveDriver<ProtocolX1006HW>>(eSimGeneration::kX1006, 4, 200, lastBlock);
    }
}

namespace {

// A flat scene with columns stuck bright, planted by the test.
std::vector<int32_t> gStuckColumns;
constexpr uint16_t kFlatLevel = 3000, kStuckLevel = 9000;

uint16_t FlatWithStuckColumns(int32_t, int32_t column, uint32_t)
{
    const bool stuck = std::find(gStuckColumns.begin(), gStuckColumns.end(), column) != gStuckColumns.end();
    return stuck ? kStuckLevel : kFlatLevel;
}

}   // namespace

// Columns the back reads wrong, listed in its calibration, leave no line in a detail window: on a
// flat scene the stuck column and its neighbours render at the scene's level in every channel. The
// same frame shows the columns while the calibration is not given (on a red and a green site).
TEST(VideoCameraSim, DefectiveColumnsOfTheCalibrationLeaveNoLine)
{
    sSimLive<CLiveDriver<CQuellmarinHW>> s(eSimGeneration::kFirstGeneration, 1, 140, 6);
    s.fLive->SetScene(&FlatWithStuckColumns);
    CSimLiveVideo::sLayout layout;
    layout.fImageOverDark = true;
    s.fLive->SetLayout(layout);
    s.fVideo->SetZoomSize(CXPoint(256, 256));
    s.fVideo->SetZoomCenter(Matrix2x1(0.5, 0.5), 0);
    s.fVideo->SetMode(1);
    ASSERT_TRUE(s.fVideo->Start());
    const sLiveVideoParameters& p = s.fVideo->GetModeRecord(1).fParameters;
    ASSERT_EQ(p.fSamplingFactor, 1);
    const int32_t left = p.fWindowLefts[0];
    // Frame columns of both parities, far enough apart that their repairs do not meet.
    gStuckColumns = {left + 100, left + 107};
    bool shown = false;
    for (int32_t k = 0; k < 6 && !shown; ++k)
        shown = s.NextFrame();
    ASSERT_TRUE(shown);
    s.fCamera.GetRawBuffer()->SetRotation(0);
    const CXPoint size = s.fVideo->GetFrameSize();
    ASSERT_EQ(size.fX, 256);
    std::vector<float> raw(size_t(size.fX) * size.fY * 3);
    const uint16_t* frame = s.fVideo->GetFrameData(s.fVideo->GetLastHalf());

    // The calibration names sensor columns: the frame's column less the offset its header gives.
    sCalibrationBlock block;
    block.fWidth = 64;
    block.fHeight = 16;
    block.fFrameLeft = 10;
    block.fFrameRight = 64;
    block.fFrameBottom = 16;
    block.fImageLeft = 30;
    block.fCcdType = 6;
    std::vector<uint8_t> bytes = WriteCalibrationBlock(block);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    CMorvaneCFCalibration calibration(&stream, UINT32_MAX, 0, 0);
    ASSERT_NE(calibration.GetHeader(), nullptr);
    const int32_t offset = 30 + 12 - 10;
    std::vector<sDefectColumnRecord> columns;
    for (int32_t c : gStuckColumns)
        columns.push_back({uint16_t(c - offset), 1, 0, 0});
    ASSERT_TRUE(calibration.SetDefectColumns(columns.data(), int32_t(columns.size())));

    for (bool calibrated : {false, true}) {
        SCOPED_TRACE(calibrated ? "calibrated" : "without calibration");
        if (calibrated)
            s.fVideo->SetCalibration(calibration);
        ASSERT_EQ(s.fVideo->GetColumnOffset(), calibrated ? offset : 0);
        s.fVideo->RenderRaw(frame, 0, raw.data(), size.fX, size.fY);
        // Every channel of the rows away from the window's edges, on the columns around each.
        double worst = 0;
        for (int32_t c : gStuckColumns)
            for (int32_t r = 4; r < size.fY - 4; ++r)
                for (int32_t x = c - left - 3; x <= c - left + 3; ++x)
                    for (int32_t ch = 0; ch < 3; ++ch) {
                        const double level = raw[(size_t(r) * size.fX + x) * 3 + ch];
                        worst = std::max(worst, std::abs(level - kFlatLevel));
                    }
        if (calibrated)
            EXPECT_LE(worst, 1.0) << worst;
        else
            EXPECT_GT(worst, 1000.0);
    }
    gStuckColumns.clear();
    EXPECT_TRUE(s.fVideo->Stop());
}

namespace {

// A horizontal edge across the sensor, dark above its row and bright from it on: sharp, or a ramp
// of some rows; the whole scene can be lifted. The test sets both before each frame.
int32_t gEdgeRow = 0, gEdgeRamp = 0, gEdgeLift = 0;

uint16_t FocusEdge(int32_t row, int32_t, uint32_t)
{
    const sEdgeBand edge{"", 0, gEdgeRow, gEdgeRamp};
    return uint16_t(kEdgeDark + gEdgeLift + std::lround(kEdgeStep * Rise(edge, row)));
}

}   // namespace

// The focus of a detail window through the simulated back over successive frames: as the edge
// is sharpened and blurred the values follow it, a sharp edge gives the same value every time,
// the peak holds the sharpest until seven newer measurements have passed it and then shows the
// newest, and a change of the scene is reported while a frame like the one before is not.
TEST(VideoCameraSim, FocusFollowsTheSceneOverTheFrames)
{
    sSimLive<CLiveDriver<CQuellmarinHW>> s(eSimGeneration::kFirstGeneration, 1, 140, 6);
    s.fLive->SetScene(&FocusEdge);
    CSimLiveVideo::sLayout layout;
    layout.fImageOverDark = true;
    s.fLive->SetLayout(layout);
    const CXRect& area = s.fVideo->GetActiveArea();
    gEdgeRow = area.GetHeight() / 2;
    s.fVideo->SetZoomSize(CXPoint(256, 256));
    s.fVideo->SetZoomCenter(Matrix2x1(0.5, 0.5), 0);
    s.fVideo->SetMode(1);
    ASSERT_TRUE(s.fVideo->Start());
    const sLiveVideoParameters& p = s.fVideo->GetModeRecord(1).fParameters;
    const int32_t top = p.fSensorGeometry[0] + p.fWindowTops[0] + p.fVerticalTrim;
    // The relative point on the window's middle column at the edge's row, as the output is turned.
    const int32_t rotation = s.fCamera.GetRawBuffer()->GetRotation();
    auto onRow = [&](int32_t y) {
        const int32_t h = p.fWindowHeights[0];
        const double along = (h - 1 - y - 0.25) / h;
        return rotation == 90    ? Matrix2x1(along, 0.5)
               : rotation == 180 ? Matrix2x1(0.5, along)
               : rotation == 270 ? Matrix2x1((y + 0.5) / h, 0.5)
                                 : Matrix2x1(0.5, (y + 0.5) / h);
    };
    const Matrix2x1 point = onRow(gEdgeRow - top);
    ASSERT_EQ(s.fVideo->MapPointToSensor(point, 0).fY, gEdgeRow - top);
    const int32_t kRadius = 8;
    const double sharp = std::sqrt(std::sqrt(kEdgeStep / 30000.0));

    // The ramp of each frame and whether the scene differs from the frame before (a patch that
    // differs by 200 on average).
    const struct {
        int32_t fRamp;
        int32_t fLift;
        bool fChanged;
    } frames[] = {
        {8, 0, true},  {4, 0, true},  {0, 0, true},  {4, 0, true},  {8, 0, true}, {8, 0, false},
        {8, 0, false}, {8, 0, false}, {8, 0, false}, {8, 0, false}, {2, 0, true},
        // A ramp of two rows is too like a sharp edge to count as a change.
        {0, 0, false}, {0, 400, true},
    };
    auto render = [&] {
        const CXPoint size = s.fVideo->GetFrameSize();
        std::vector<float> rgb(size_t(size.fX) * size_t(size.fY) * 3);
        return s.fVideo->RenderFrame(rgb.data(), nullptr, nullptr, nullptr);
    };
    std::vector<double> values, peaks;
    for (size_t k = 0; k < std::size(frames); ++k) {
        SCOPED_TRACE(k);
        gEdgeRamp = frames[k].fRamp;
        gEdgeLift = frames[k].fLift;
        bool shown = false;
        for (int32_t tries = 0; tries < 4 && !shown; ++tries)
            shown = s.NextFrame();
        ASSERT_TRUE(shown);
        // The frame shown is the newest the back built, with this scene.
        ASSERT_EQ(ShownFrame(s), s.fLive->FramesReported());
        ASSERT_TRUE(render());
        bool changed = false;
        const sFocusValue focus = s.fVideo->MeasureFocus(point, 0, kRadius, &changed, nullptr);
        EXPECT_EQ(changed, frames[k].fChanged);
        if (frames[k].fRamp == 0)
            EXPECT_NEAR(focus.fValue, sharp, 1e-12);
        values.push_back(focus.fValue);
        peaks.push_back(focus.fPeak);
        // Measured again before the next frame: the stored value, nothing changed.
        const sFocusValue again = s.fVideo->MeasureFocus(point, 0, kRadius, &changed, nullptr);
        EXPECT_FALSE(changed);
        EXPECT_EQ(again.fValue, focus.fValue);
        EXPECT_EQ(again.fPeak, focus.fPeak);
    }
    // The values follow the edge's sharpness.
    EXPECT_GT(values[0], 0.0);
    EXPECT_LT(values[0], values[1]);
    EXPECT_LT(values[1], values[2]);
    EXPECT_GT(values[3], values[4]);
    EXPECT_EQ(values[4], values[9]) << "the same blur measures the same";
    EXPECT_LT(values[9], values[10]);
    EXPECT_LT(values[10], values[11]);
    // The peak: the largest so far, then the sharp frame 2's value held for six more measurements.
    // The seventh after it takes its place in the ring, where only the peak stayed: the peak is
    // then that newest value, not the blurred frame 3's, which was larger.
    EXPECT_EQ(peaks[0], values[0]);
    EXPECT_EQ(peaks[1], values[1]);
    for (size_t k = 2; k <= 8; ++k)
        EXPECT_EQ(peaks[k], values[2]) << k;
    EXPECT_EQ(peaks[9], values[9]);
    EXPECT_EQ(peaks[10], values[10]);
    EXPECT_EQ(peaks[11], sharp);
    EXPECT_EQ(peaks[12], sharp);

    // GetFocus: the peak, and true only without a change: not on a scene 400 darker than the frame
    // before, and on the next frame like it.
    gEdgeLift = 0;
    double peak = 0;
    for (bool expected : {false, true}) {
        ASSERT_TRUE(s.NextFrame() || s.NextFrame());
        ASSERT_TRUE(render());
        EXPECT_EQ(s.fVideo->GetFocus(&peak, point, 0, kRadius), expected);
        EXPECT_EQ(peak, sharp);
    }

    // Another point clears the history: a flat disc forty rows below the edge gives 0 and so does
    // the peak. Back at the edge there is nothing to compare with: a change.
    const sFocusValue flat = s.fVideo->MeasureFocus(onRow(gEdgeRow - top + 40), 0, kRadius, nullptr, nullptr);
    EXPECT_EQ(flat.fValue, 0.0);
    EXPECT_EQ(flat.fPeak, 0.0);
    bool changed = false;
    const sFocusValue back = s.fVideo->MeasureFocus(point, 0, kRadius, &changed, nullptr);
    EXPECT_TRUE(changed);
    EXPECT_EQ(back.fPeak, back.fValue);
    EXPECT_GT(back.fValue, 0.0);
    s.fVideo->MeasureFocus(point, 0, kRadius, &changed, nullptr);
    EXPECT_FALSE(changed);
    // So does placing the zoom window, even where it was; and the overview measures nothing.
    s.fVideo->SetZoomCenter(Matrix2x1(0.5, 0.5), 0);
    s.fVideo->MeasureFocus(point, 0, kRadius, &changed, nullptr);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(s.fVideo->SetMode(0));
    ASSERT_TRUE(s.NextFrame() || s.NextFrame() || s.NextFrame());
    const sFocusValue overview = s.fVideo->MeasureFocus(point, 0, kRadius, nullptr, nullptr);
    EXPECT_EQ(overview.fValue, 0.0);
    EXPECT_EQ(overview.fPeak, 0.0);
    EXPECT_TRUE(s.fVideo->Stop());
}

namespace {

template <class tDriver>
void HandTheBodyOver(eSimGeneration generation, int32_t deviceType, uint16_t revision, bool settingsReachTheBody)
{
    SCOPED_TRACE(deviceType);
    sSimLive<tDriver> s(generation, deviceType, revision, 8, 20000);
    CSimBack& back = s.fSim.Back();
    // A body in exposure program 3 that takes the aperture from the host but has no streaming
    // mode of its own, behind a back that takes a picture after live video. Where the back's
    // firmware relays single settings, they reach the body itself.
    sSimCameraBody body = SimCameraBody(back);
    body.fExposureMode = 3;
    SetSimCameraBody(back, body);
    ASSERT_EQ(s.fDriver->ReadBodySettings(true, false), 0);
    s.fDriver->SetBodyVersion(120, 0x30000);
    s.fDriver->SetExposureProgram(3);
    ASSERT_TRUE(s.fDriver->IsBodyOptionB());
    ASSERT_FALSE(s.fDriver->SupportsLiveVideoMode(4));
    s.fDriver->SetSingleFrame(true);

    // The host takes the body over: exposure program 0, written through the back.
    uint32_t writes = SimCameraBody(back).fWrites;
    ASSERT_TRUE(s.fVideo->Start());
    EXPECT_EQ(s.fCamera.GetExposureMode(), 0);
    EXPECT_GT(SimCameraBody(back).fWrites, writes);
    if (settingsReachTheBody) {
        EXPECT_EQ(SimCameraBody(back).fExposureMode, 0u);
        EXPECT_EQ(SimCameraBody(back).fAperture, 220u << 16 | 10) << "the fallback aperture";
    }

    // A new aperture stops the stream, goes to the body and starts the stream again; frames go on.
    const uint64_t started = s.fLive->StartTime();
    s.fSim.Clock().Advance(50);
    writes = SimCameraBody(back).fWrites;
    s.fVideo->SetAperture(80u << 16 | 10);
    EXPECT_GT(SimCameraBody(back).fWrites, writes);
    if (settingsReachTheBody)
        EXPECT_EQ(SimCameraBody(back).fAperture, 80u << 16 | 10);
    EXPECT_GT(s.fLive->StartTime(), started);
    EXPECT_EQ(SimAux(back).fLiveVideo.fRunning, 1);
    EXPECT_TRUE(s.fVideo->IsRunning());
    EXPECT_TRUE(s.fCamera.IsBusy());
    bool shown = false;
    for (int32_t k = 0; k < 4 && !shown; ++k)
        shown = s.NextFrame();
    EXPECT_TRUE(shown);

    // Stop gives the body its program back and takes the reset picture, keeping the back's
    // exposure time.
    const uint32_t exposures = back.Slots().HostExposures();
    const uint32_t exposure = s.fDriver->GetBackExposure();
    EXPECT_TRUE(s.fVideo->Stop());
    EXPECT_EQ(SimAux(back).fLiveVideo.fRunning, 0);
    EXPECT_EQ(s.fCamera.GetExposureMode(), 3);
    if (settingsReachTheBody)
        EXPECT_EQ(SimCameraBody(back).fExposureMode, 3u);
    EXPECT_EQ(back.Slots().HostExposures(), exposures + 1);
    EXPECT_EQ(s.fDriver->GetBackExposure(), exposure);
    EXPECT_FALSE(s.fCamera.IsBusy());
}

}   // namespace

// The steps of start and stop that reach the camera body, through the back of each generation:
// the exposure program at start, an aperture while running on a body without a streaming mode
// (the stream stops and starts again), and at stop the program again and the reset picture of a
// back that needs it.
TEST(VideoCameraSim, StartAndStopHandTheBodyToTheHostAndBack)
{
    HandTheBodyOver<CLiveDriver<CQuellmarinHW>>(eSimGeneration::kFirstGeneration, 1, 140, false);
    HandTheBodyOver<CLiveDriver<CProtocolR36HW>>(eSimGeneration::kR36, 3, 200, false);
    HandTheBodyOver<CLiveDriver<ProtocolX1006HW>>(eSimGeneration::kX1006, 4, 200, true);
}
