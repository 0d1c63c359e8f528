// A simulated back's own previews of its captures on their way to the preview target: the card
// back's capture read takes the preview out of the capture's header and shows it. A four-quadrant
// back's preview carries its quadrants' levels and a colour spike: by default the spike is
// clipped and the steps stay, "DoHwSplitCorrecion" levels the steps, "NoHwNoiseCorrecion" keeps
// the spike. A 16-bit preview, and an 8-bit one with its tone table, reach the target as the raw
// buffer's insertion makes them of the same bytes.
#include "../Device/DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimCaptureSceneSupport.h"
#include "SimFixture.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "UDevelopmentDriver.h"
#include "UProgress.h"
#include "URawHardwarePreview.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimReads.h"
#include "USimSlots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

class CHwSimCamera : public CDriverCamera {
public:
    using CCamera::AllocateRawBuffer;
    using CCamera::fCameraState;
    using CCamera::fSensorType;
    // The workflow's preview target, as the event poll hands it to the raw buffer.
    void ShowOn(sShownPreview& shown)
    {
        SetPreviewTarget(&sShownPreview::Receive, &shown, 1, 1);
        fRawBuffer->SetupPreview(fPreviewTarget);
    }
};

constexpr int32_t kHwSimPreviewWidth = 256, kHwSimPreviewHeight = 192;

// A host-triggered single capture of the back `config` sets up, of an even grey scene at
// `flatScene` (0: the busy scene), read by the card back's capture script with a preview target
// set.
struct sHwSimScene {
    explicit sHwSimScene(sSimBackConfig config, int32_t flatScene) : fSim(Prepared(std::move(config), flatScene))
    {
        fDriver = InstallDriver<CGridShiftSimDriver>(fCamera, fHw);
        fDriver->Prepare();
        fPictures = ReadySimBackForCaptures(fSim);
        fDriver->fStorage.fHeaderSize = 512 * 1024;
        fSim.Clock().Advance(1000);
        fRelay.SetProgress(0, 1000);
        fCamera.SetProgress(&fProgress);
        TakeLogEntries();
    }
    static sSimBackConfig Prepared(sSimBackConfig config, int32_t flatScene)
    {
        config.fFirmwareRevision = 200;
        config.fSystemStatusPage = false;
        sCaptureParameters& p = config.fScene.Parameters();
        p.fWidth = 240;
        p.fHeight = 160;
        p.fPreviewWidth = kHwSimPreviewWidth;
        p.fPreviewHeight = kHwSimPreviewHeight;
        p.fReservedGap = 0;
        p.fEncoding = 1;
        p.fFlatScene = flatScene;
        // The capture is read without a calibration: the back says it corrected its samples
        // itself (0x2000 beside the generator's own flags, the same samples), or the shot would
        // not be stored.
        sCaptureResult own;
        if (MakeCapture(SimCaptureParameters(config, 0, 0), own) == 0)
            p.fRawCorrectionFlags = int64_t(own.fRawCorrectionFlags | 0x2000);
        return config;
    }
    // Takes a capture; the preview target has what it showed.
    void Capture()
    {
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(fPictures->Parameters(0, 1000, 1), capture), 0);
        fCamera.fSensorType = fSim.Back().Config().fSensorType;
        fCamera.fCameraState = 2;
        bool changed = false;
        ASSERT_TRUE(fCamera.AllocateRawBuffer(capture.fRawWidth, capture.fRawHeight, changed));
        fCamera.ShowOn(fShown);
        fDocument = std::make_unique<CRawImageFile>(nullptr, "/nonexistent/capture.kvw", 0);
        fCamera.GetCaptureInfo().Begin(fDocument.get());
        fProgress.fPoll = [this] {
            fDriver->PollForRemoteExposures(true, nullptr);
            return false;
        };
        ASSERT_EQ(fCamera.MakeMorvaneCFShot(0, true, fRelay), 0);
        ASSERT_EQ(fPictures->Taken().size(), 1u);
    }
    // The capture the back took, as its generator made it.
    sCaptureResult Taken() const { return fPictures->Capture(0); }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CTestMessageFactory fMessages;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CHwSimCamera fCamera;
    CGridShiftSimDriver* fDriver = nullptr;
    std::unique_ptr<CSimPictures> fPictures;
    std::unique_ptr<CRawImageFile> fDocument;
    CPollingProgress fProgress;
    CProgressRelay fRelay{&fProgress};
    sShownPreview fShown;
};

} // namespace

// Quadrant levels (top left, top right, bottom left, bottom right) and a red spike of a type-12
// back, through the whole capture read to the preview target.
TEST(CameraHwPreviewSim, FourQuadrantPreviewReachesTheTargetCorrectedAsAsked)
{
    constexpr int32_t kOffsets[4] = {0, 120, 160, 280};
    constexpr int32_t kSpikeX = 20, kSpikeY = 30;
    sSimBackConfig config;
    config.fSensorType = 12;
    config.fPreviewFormat = 17;
    std::copy(std::begin(kOffsets), std::end(kOffsets), std::begin(config.fPreviewQuadrantOffsets));
    config.fPreviewSpikes = {{kSpikeX, kSpikeY, 0, 40000}};

    struct sCase {
        const char* fKey;
        bool fSpikeKept;
        bool fLevelled;
    };
    const sCase cases[] = {{nullptr, false, false}, {"DoHwSplitCorrecion", false, true}, {"NoHwNoiseCorrecion", true, false}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fKey ? c.fKey : "by default");
        // An even grey below the levelling's lower level, so that the preview shows nothing but
        // the back's marks.
        sHwSimScene scene(config, 100);
        if (c.fKey) {
            std::string key = c.fKey;
            scene.fDebug.fManager.SetKey(key, false, 1);
        }
        scene.Capture();
        const sShownPreview& shown = scene.fShown;
        ASSERT_EQ(shown.fCalls, 1);
        ASSERT_EQ(shown.fWidth, kHwSimPreviewWidth);
        ASSERT_EQ(shown.fHeight, kHwSimPreviewHeight);

        // The spike: kept as sent, or clipped to 2.5 times its neighbours' mean.
        double around = 0;
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx)
                if (dx || dy)
                    around += shown.At(kSpikeX + dx, kSpikeY + dy, 0);
        const double limit = 2.5 * (std::floor(around / 8) + 7);
        if (c.fSpikeKept)
            EXPECT_EQ(shown.At(kSpikeX, kSpikeY, 0), 40000);
        else
            EXPECT_LE(shown.At(kSpikeX, kSpikeY, 0), limit);

        // The steps across each seam, near the middle of each of its halves (the mean over four
        // neighbouring positions, which evens out the error diffusion).
        auto step = [&](bool acrossRows, int32_t where, int32_t channel) {
            double sum = 0;
            for (int32_t k = 0; k < 4; ++k)
                sum += acrossRows ? double(shown.At(where + k, kHwSimPreviewHeight / 2, channel)) -
                                        shown.At(where + k, kHwSimPreviewHeight / 2 - 1, channel)
                                  : double(shown.At(kHwSimPreviewWidth / 2, where + k, channel)) -
                                        shown.At(kHwSimPreviewWidth / 2 - 1, where + k, channel);
            return sum / 4;
        };
        struct sSeam {
            bool fAcrossRows;
            int32_t fWhere;
            int32_t fOffset;
        };
        const sSeam seams[] = {{true, kHwSimPreviewWidth / 4 - 2, kOffsets[2] - kOffsets[0]},
                               {true, 3 * kHwSimPreviewWidth / 4 - 2, kOffsets[3] - kOffsets[1]},
                               {false, kHwSimPreviewHeight / 4 - 2, kOffsets[1] - kOffsets[0]},
                               {false, 3 * kHwSimPreviewHeight / 4 - 2, kOffsets[3] - kOffsets[2]}};
        for (const sSeam& seam : seams)
            for (int32_t channel = 0; channel < 3; ++channel) {
                const double measured = step(seam.fAcrossRows, seam.fWhere, channel);
                if (c.fLevelled)
                    EXPECT_LT(std::fabs(measured), 0.01 * seam.fOffset) << seam.fWhere << " " << channel;
                else
                    EXPECT_EQ(measured, seam.fOffset) << seam.fWhere << " " << channel;
            }
    }
}

// A 16-bit preview, and an 8-bit one with the tone table that travels with it, of the busy scene
// reach the target of a host capture exactly as the raw buffer's insertion makes them of the
// bytes the back sent in the capture's header (the backs that mark a capture's preview are
// those of types 12 and 14). The 8-bit preview's strip is 3 bytes a pixel: asked for 6, as a
// 16-bit one is, the capture read found none and showed nothing.
TEST(CameraHwPreviewSim, RgbPreviewOfAHostCaptureMatchesTheInsertionOfTheSameBytes)
{
    for (const int32_t format : {17, 16}) {
        SCOPED_TRACE(format);
        sSimBackConfig config;
        config.fSensorType = 12;
        config.fPreviewFormat = format;
        sHwSimScene scene(config, 0);
        scene.Capture();
        ASSERT_EQ(scene.fShown.fCalls, 1);

        const sCaptureResult capture = scene.Taken();
        const std::vector<uint8_t> header = CSimReads::HeaderOf(capture);
        const size_t bytes = size_t(kHwSimPreviewWidth) * kHwSimPreviewHeight * (format == 16 ? 3 : 6);
        ASSERT_EQ(capture.fPreviewByteCount, bytes);
        ASSERT_GE(header.size(), size_t(capture.fPreviewOffset) + bytes);

        // The header as its reader takes it: for the 8-bit preview the kind and the tone table.
        CCaptureHeader reader(header.data(), uint32_t(header.size()));
        ASSERT_TRUE(reader.ReadTiffHeader(false));
        reader.LoadPreviewData();
        ASSERT_EQ(reader.GetSettings().fPreviewType, format);
        CCaptureSettings settings;
        settings.fPreviewType = uint8_t(format);
        settings.fPreviewWidth = kHwSimPreviewWidth;
        settings.fPreviewHeight = kHwSimPreviewHeight;
        settings.fCCDType = 12;
        settings.fWhiteLevelGain = reader.GetSettings().fWhiteLevelGain;
        settings.fExtraDarkWidth = settings.fExtraDarkHeight = 0;
        sHardwarePreview record;
        record.fHeader = &settings;
        record.fPixels = header.data() + capture.fPreviewOffset;
        record.fPixelBytes = bytes;
        if (format == 16) {
            ASSERT_EQ(reader.GetExtraDarkDataCount(), 768u * 2);
            record.fCompanion = reader.GetExtraDarkData();
            record.fCompanionBytes = reader.GetExtraDarkDataCount();
        }
        sShownPreview direct;
        CRawImageBuffer buffer(capture.fRawWidth, capture.fRawHeight);
        sRawPreviewRequest request;
        request.fCallback = &sShownPreview::Receive;
        request.fUserData = &direct;
        request.fBottom = capture.fRawHeight;
        request.fRight = capture.fRawWidth;
        buffer.SetupPreview(request);
        buffer.InsertHardwarePreview(record, false);

        ASSERT_EQ(direct.fCalls, 1);
        EXPECT_EQ(scene.fShown.fWidth, direct.fWidth);
        EXPECT_EQ(scene.fShown.fHeight, direct.fHeight);
        EXPECT_EQ(scene.fShown.fPixels, direct.fPixels);
        // Not a preview of nothing: the grey scene's levels arrived.
        EXPECT_GT(direct.At(kHwSimPreviewWidth / 2, kHwSimPreviewHeight / 2, 1), 0);
    }
}

// An 8-bit preview with the back's own tone table, as the capture header reader takes preview and
// table out of the capture the back sent: each pixel below the near-clip bytes is its bytes
// looked up in the table, channel by channel, and scaled by the white level (an identity colour
// matrix in the header).
TEST(CameraHwPreviewSim, EightBitPreviewIsDrawnThroughTheBacksToneTable)
{
    sSimBackConfig config;
    config.fSensorType = 10;
    config.fPreviewFormat = 16;
    config.fPreviewColorMatrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    sHwSimScene scene(config, 0);
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(scene.fPictures->Parameters(0, 1000, 1), capture), 0);
    scene.fCamera.fSensorType = 10;
    bool changed = false;
    ASSERT_TRUE(scene.fCamera.AllocateRawBuffer(capture.fRawWidth, capture.fRawHeight, changed));
    scene.fCamera.ShowOn(scene.fShown);

    CCaptureHeader header(capture.fBytes.data(), uint32_t(capture.fBytes.size()));
    ASSERT_TRUE(header.ReadTiffHeader(false));
    header.LoadPreviewData();
    const CCaptureSettings& settings = header.GetSettings();
    ASSERT_EQ(settings.fPreviewType, 16);
    ASSERT_NE(header.GetPreviewData(), nullptr);
    ASSERT_NE(header.GetExtraDarkData(), nullptr);
    ASSERT_EQ(header.GetExtraDarkDataCount(), 768u * 2);
    scene.fCamera.ShowPreview(&settings, 1, header.GetPreviewData(), header.GetExtraDarkData(), nullptr, false,
                              size_t(settings.fPreviewWidth) * settings.fPreviewHeight * 6,
                              header.GetExtraDarkDataCount());
    const sShownPreview& shown = scene.fShown;
    ASSERT_EQ(shown.fCalls, 1);
    ASSERT_EQ(shown.fWidth, kHwSimPreviewWidth);
    ASSERT_EQ(shown.fHeight, kHwSimPreviewHeight);

    // The strip as the back wrote it, and the generator's table (i x 257 in each channel).
    const uint8_t* strip = capture.fBytes.data() + capture.fPreviewOffset;
    ASSERT_EQ(capture.fPreviewByteCount, size_t(kHwSimPreviewWidth) * kHwSimPreviewHeight * 3);
    // The header's white-level gain (the 16-bit scale over the raw white) scales the table down.
    ASSERT_GT(settings.fWhiteLevelGain, 1.0);
    const double scale = 1.0 / settings.fWhiteLevelGain;
    int32_t checked = 0, levels = 0;
    for (int32_t y = 0; y < kHwSimPreviewHeight; ++y)
        for (int32_t x = 0; x < kHwSimPreviewWidth; ++x) {
            const uint8_t* in = strip + (size_t(y) * kHwSimPreviewWidth + size_t(x)) * 3;
            if (in[0] > 240 || in[1] > 240 || in[2] > 240)
                continue;
            ++checked;
            for (int32_t c = 0; c < 3; ++c) {
                levels += in[c] != 0;
                ASSERT_EQ(shown.At(x, y, c), uint16_t(in[c] * 257 * scale)) << x << " " << y << " " << c;
            }
        }
    EXPECT_GT(checked, kHwSimPreviewWidth * kHwSimPreviewHeight / 2);
    EXPECT_GT(levels, checked);
}
