// Correcting a capture run by run through the back calibration: the same frame whatever the run
// sizes, in place or not, with or without the worker or a frame copy; the rows each stage set
// holds back; the black-frame hot pixels; the displacement and the centre means.
#include "UMorvaneCFCalibration.h"

#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UCalibrationBlockWriter.h"
#include "UCaptureGenerator.h"
#include "UDebugManager.h"
#include "URawCorrection.h"
#include "UStream.h"
#include "UTask.h"
#include "UTaskManagerMac.h"
#include "UThreadMessage.h"
#include "UWorkerTasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {
std::unique_ptr<CMorvaneCFCalibration> Load(std::vector<uint8_t> bytes, uint64_t requested = 0)
{
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    return std::make_unique<CMorvaneCFCalibration>(&stream, UINT32_MAX, requested, 0);
}

class CScopedDebugKey {
public:
    CScopedDebugKey(const char* name, double value = 1) : fName(name) { gDebugManager->SetKey(fName, false, value); }
    ~CScopedDebugKey() { gDebugManager->RemoveKey(fName, false); }

private:
    std::string fName;
};

// A generated capture of a CCD back with the "full" calibration: top dark rows, overscan
// columns on the right, every section of the block.
struct sReadout {
    std::vector<uint8_t> fBlock;
    std::vector<uint16_t> fStream;      // the readout rows, top dark rows first
    int32_t fStride = 0, fDarkStart = 0, fWidth = 0, fHeight = 0, fTopRows = 0;
};

const sReadout& Capture()
{
    static const sReadout readout = [] {
        sCaptureParameters p;
        p.fSensorType = 8;
        p.fWidth = 96;
        p.fHeight = 64;
        p.fCalibration = "full";
        sCaptureResult r;
        std::string error;
        EXPECT_EQ(MakeCapture(p, r, &error), 0) << error;
        sReadout out;
        out.fBlock = r.fCalibrationBlock;
        out.fStream = r.fTopDark;
        out.fStream.insert(out.fStream.end(), r.fSamples.begin(), r.fSamples.end());
        out.fStride = r.fRawWidth;
        out.fDarkStart = r.fImageWidth;
        out.fWidth = r.fImageWidth;
        out.fHeight = r.fImageHeight;
        out.fTopRows = r.fTopDarkRows;
        return out;
    }();
    return readout;
}

enum class eHelp { kNone, kWorker, kFrameCopy };

// Runs of the stream: one, or random sizes from 1 to three rows.
std::vector<int32_t> RunSizes(size_t total, int32_t stride, uint32_t seed)
{
    std::vector<int32_t> sizes;
    if (seed == 0)
        return {int32_t(total)};
    std::mt19937 random(seed);
    for (size_t at = 0; at < total;) {
        const int32_t n = int32_t(std::min<size_t>(total - at, 1 + random() % uint32_t(3 * stride)));
        sizes.push_back(n);
        at += size_t(n);
    }
    return sizes;
}

// A raw-correction worker on a thread of its own, as the conversion starts it.
struct sWorker {
    CTaskManagerMac fManager;
    CTaskRawCorrection fTask;
    sWorker()
    {
        fTask.SetToThreadQueue(fManager.NewMessageQueue());
        fTask.SetFromThreadQueue(fManager.NewMessageQueue());
        EXPECT_EQ(fManager.StartThread(&fTask), 0);
    }
    ~sWorker()
    {
        CThreadMessage quit(kMessageQuit);
        fTask.PostToThread(quit);
        CThreadMessage message;
        do
            fTask.ReceiveFromThread(message, true);
        while (message.GetType() != kMessageQuit);
    }
};

// Corrects `stream` run by run and answers the calibrated frame; checks the answers of the
// runs on the way.
std::vector<uint16_t> Correct(const std::vector<uint8_t>& block, uint64_t requested, const std::vector<uint16_t>& stream,
                              int32_t stride, int32_t darkStart, int32_t frameRows, uint32_t seed, bool inPlace,
                              eHelp help)
{
    auto calibration = Load(block);
    if (requested)
        EXPECT_TRUE(calibration->SetCorrectionBits(requested));
    const int32_t width = calibration->GetWidth(), height = calibration->GetHeight();
    std::unique_ptr<sWorker> worker;
    if (help == eHelp::kWorker) {
        worker = std::make_unique<sWorker>();
        CTask* tasks[1] = {&worker->fTask};
        calibration->SetWorkerTasks(&worker->fManager, tasks, 1);
        EXPECT_NE(calibration->GetWorkerBits(), 0u);
    } else if (help == eHelp::kFrameCopy) {
        calibration->SetFrameCopy(true);
    }
    std::vector<uint16_t> frame(size_t(frameRows) * size_t(stride), 0);
    // The runs live in a buffer of their own, which stays as it is while in place.
    const std::vector<uint16_t> source = stream;
    size_t at = 0;
    int32_t last = -1;
    for (int32_t size : RunSizes(source.size(), stride, seed)) {
        last = calibration->CorrectRun(source.data() + at, size, stride, darkStart, at == 0, frame.data(), inPlace);
        at += size_t(size);
        if (at < source.size())
            EXPECT_LT(last, height);
    }
    EXPECT_EQ(last, height);
    // A complete frame answers at once and touches nothing.
    const std::vector<uint16_t> done = frame;
    const uint16_t more[4] = {1, 2, 3, 4};
    EXPECT_EQ(calibration->CorrectRun(more, 4, stride, darkStart, false, frame.data(), inPlace), height);
    EXPECT_EQ(frame, done);
    if (help == eHelp::kFrameCopy) {
        int32_t copied = 0;
        EXPECT_NE(calibration->GetFrameCopy(copied), nullptr);
        EXPECT_EQ(copied, width * height);
    }
    frame.resize(size_t(width) * size_t(height));
    return frame;
}
}   // namespace

TEST(CalibrationRun, TheFrameDoesNotDependOnRunsInPlaceWorkerOrFrameCopy)
{
    CInstalledDebugManager<> debug;
    const sReadout& capture = Capture();
    ASSERT_GT(capture.fTopRows, 0);
    const int32_t width = capture.fWidth, height = capture.fHeight;
    // The image part of the readout rows, for the runs that only take the row stages.
    std::vector<uint16_t> image;
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* row = capture.fStream.data() + size_t(capture.fTopRows + y) * size_t(capture.fStride);
        image.insert(image.end(), row, row + width);
    }
    struct sCase {
        const char* fName;
        uint64_t fRequested;    // corrections asked away
        bool fPerSample;
    };
    // The channel gains are left out of the per-sample cases: the generated header's gain shift
    // is not where the readout kernels look for it, and every sample would saturate.
    const sCase cases[] = {
        {"per-sample, as the import asks", kCorrectRowOutliers | kCorrectLowSignal | kCorrectChannelGains, true},
        {"per-sample with outlier clip and low-signal filter", kCorrectChannelGains, true},
        {"row stages only, in place possible", 0x18BE, false},
        {"row stages only, with outlier clip and low-signal filter", 0xBE, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        const std::vector<uint16_t>& stream = c.fPerSample ? capture.fStream : image;
        const int32_t darkStart = c.fPerSample ? capture.fDarkStart : 0;
        const int32_t frameRows = c.fPerSample ? capture.fTopRows + height : height;
        const int32_t frameStride = c.fPerSample ? capture.fStride : width;
        const std::vector<uint16_t> reference =
            Correct(capture.fBlock, c.fRequested, stream, frameStride, darkStart, frameRows, 0, false, eHelp::kNone);
        // Something was corrected, and nothing saturated.
        EXPECT_NE(reference, image);
        EXPECT_LT(std::count(reference.begin(), reference.end(), uint16_t(0xFFFF)), 10);
        for (uint32_t seed : {0u, 7u, 12345u})
            for (bool inPlace : {false, true})
                for (eHelp help : {eHelp::kNone, eHelp::kWorker, eHelp::kFrameCopy}) {
                    SCOPED_TRACE(testing::Message() << "seed " << seed << " in place " << inPlace << " help "
                                                    << int32_t(help));
                    EXPECT_EQ(Correct(capture.fBlock, c.fRequested, stream, frameStride, darkStart, frameRows, seed,
                                      inPlace, help),
                              reference);
                }
    }
}
