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
    if (requested) {
        EXPECT_TRUE(calibration->SetCorrectionBits(requested));
    }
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
        if (at < source.size()) {
            EXPECT_LT(last, height);
        }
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
        {"row stages only, in place possible", 0x1CBE, false},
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

namespace {
// A calibration of the row stages alone: an identity diffusion table (every weight 0, the
// centre 1.0), and, when asked, one interpolated defective column.
std::vector<uint8_t> RowStagesBlock(uint16_t width, uint16_t height, bool columns, uint16_t ccd = 7)
{
    sCalibrationBlock b;
    b.fWidth = width;
    b.fHeight = height;
    b.fFrameRight = width;
    b.fFrameBottom = height;
    b.fCcdType = ccd;
    b.fDiffusionLayout = eDiffusionLayout::kNew;
    b.fDiffusionPerRow = 10;
    b.fDiffusion.assign(size_t(height) * 10, 0);
    if (columns)
        b.fDefectColumns = {{21, 7, 0, 0}};
    return WriteCalibrationBlock(b);
}

// Only `bits` of the block's corrections stay active.
std::unique_ptr<CMorvaneCFCalibration> RowStages(const std::vector<uint8_t>& block, uint64_t bits)
{
    auto calibration = Load(block);
    EXPECT_TRUE(calibration->SetCorrectionBits(kCorrectionBitsOfBlock & ~bits));
    return calibration;
}

std::vector<uint16_t> Ramp(int32_t width, int32_t height)
{
    std::vector<uint16_t> frame(size_t(width) * size_t(height));
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint16_t(1000 + (i * 37) % 500);
    return frame;
}
}   // namespace

TEST(CalibrationRun, EachStageHoldsBackItsRowsUntilTheLastRunCatchesUp)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kWidth = 48, kHeight = 64;
    struct sCase {
        uint64_t fBits;
        bool fColumns;
        int32_t fLag;
    };
    const sCase cases[] = {
        {kCorrectRowOutliers, false, 4},     {kCorrectLowSignal, false, 8},
        {kCorrectDiffusion, false, 1},       {kCorrectDiagonalColumns | kCorrectDiffusion, true, 2 + 1 + 12},
        {0, true, 12},                       {kCorrectRowOutliers | kCorrectLowSignal | kCorrectDiffusion, false, 13},
    };
    const std::vector<uint16_t> input = Ramp(kWidth, kHeight);
    for (const sCase& c : cases)
        for (bool worker : {false, true}) {
            SCOPED_TRACE(testing::Message() << std::hex << c.fBits << " worker " << worker);
            auto calibration = RowStages(RowStagesBlock(kWidth, kHeight, c.fColumns), c.fBits);
            std::unique_ptr<sWorker> thread;
            if (worker) {
                thread = std::make_unique<sWorker>();
                CTask* tasks[1] = {&thread->fTask};
                calibration->SetWorkerTasks(&thread->fManager, tasks, 1);
            }
            std::vector<uint16_t> frame(input.size());
            for (int32_t row = 0; row < kHeight; ++row) {
                const int32_t reached = calibration->CorrectRun(input.data() + size_t(row) * kWidth, kWidth, 0, 0,
                                                                row == 0, frame.data(), false);
                EXPECT_EQ(reached, row + 1 < kHeight ? row - c.fLag : kHeight) << "row " << row;
            }
        }
}

TEST(CalibrationRun, InPlaceRunsStayInTheCallersBuffer)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kWidth = 40, kHeight = 30;
    const std::vector<uint16_t> input = Ramp(kWidth, kHeight);
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace);
        auto calibration = RowStages(RowStagesBlock(kWidth, kHeight, false), kCorrectDiffusion);
        std::vector<uint16_t> frame(input.size(), 0x1234);
        // Two rows and a half: row 0 is out through the diffusion stage, row 1 waits in the ring.
        EXPECT_EQ(calibration->CorrectRun(input.data(), 2 * kWidth + kWidth / 2, 0, 0, true, frame.data(), inPlace), 0);
        EXPECT_TRUE(std::equal(input.begin(), input.begin() + kWidth, frame.begin()));
        EXPECT_EQ(frame[kWidth + 3], inPlace ? 0x1234 : input[kWidth + 3]);
        // The unfinished row's piece is kept, so that the row is whole when the rest arrives.
        EXPECT_EQ(frame[2 * kWidth + 3], input[2 * kWidth + 3]);
    }
}

TEST(CalibrationRun, BlackFrameHotPixelsAreSubtractedOrMarked)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kWidth = 48, kHeight = 40;
    const std::vector<uint8_t> block = RowStagesBlock(kWidth, kHeight, false);
    const int32_t hot[5][2] = {{12, 12}, {30, 12}, {12, 28}, {30, 28}, {21, 20}};
    std::vector<uint16_t> black(size_t(kWidth) * kHeight, 1000);
    for (const auto& h : hot)
        black[size_t(h[1]) * kWidth + size_t(h[0])] = 5000;
    // The excess over the rounded window mean: 5000 - (288 x 1000 + 5000 + 144) / 289.
    constexpr int32_t kExcess = 5000 - 1014;

    std::vector<uint16_t> capture(black.size(), 1000);
    capture[12 * kWidth + 12] = 4500;
    capture[12 * kWidth + 30] = 0xFFFF;          // already marked
    capture[28 * kWidth + 12] = 3000;            // less than the excess
    struct sCase {
        bool fMark;
        uint16_t fHot, fMarked, fLow;
    };
    for (const sCase& c : {sCase{false, 4500 - kExcess, 0xFFFF, 0}, sCase{true, 0xFFFF, 0xFFFF, 0xFFFF}}) {
        SCOPED_TRACE(c.fMark);
        std::unique_ptr<CScopedDebugKey> mark(c.fMark ? new CScopedDebugKey("markBlackValues") : nullptr);
        auto calibration = RowStages(block, kCorrectDiffusion);
        calibration->CheckMultiBlackFrame(black.data(), 1000);
        ASSERT_FALSE(calibration->GetBlackImage().empty());
        std::vector<uint16_t> frame(capture.size());
        EXPECT_EQ(calibration->CorrectRun(capture.data(), int32_t(capture.size()), 0, 0, true, frame.data(), false),
                  kHeight);
        EXPECT_EQ(frame[12 * kWidth + 12], c.fHot);
        EXPECT_EQ(frame[12 * kWidth + 30], c.fMarked);
        EXPECT_EQ(frame[28 * kWidth + 12], c.fLow);
        EXPECT_EQ(frame[28 * kWidth + 30], c.fMark ? 0xFFFF : 0);    // 1000 less the excess
        EXPECT_EQ(frame[20 * kWidth + 20], 1000);

        // Without a fetch the values go straight into the frame row, a mark being 0xFFFE.
        std::vector<uint16_t> rows = capture;
        int32_t row = 12;
        calibration->RunRowStages(rows.data(), kCorrectDarkImage, 0, row);
        EXPECT_EQ(row, 12);
        EXPECT_EQ(rows[12 * kWidth + 12], c.fMark ? 0xFFFE : 4500 - kExcess);
        EXPECT_EQ(rows[12 * kWidth + 30], 0xFFFF);
        EXPECT_EQ(rows[12 * kWidth + 11], 1000);
    }
}

TEST(CalibrationRun, DisplacementOfTheFrame)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        uint16_t fCcd;
        int16_t fHeader;
        const char* fKey;       // value of "displacement", or none
        int16_t fExpected;
    };
    const sCase cases[] = {
        {8, 0, nullptr, 614},   // 0.15 with 12 fraction bits
        {13, 0, nullptr, 614}, {7, 0, nullptr, 0}, {8, 100, nullptr, 100},
        {8, 0, "0", 0},         {13, 0, "0", 0},   {7, 0, "0.25", 1024},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fCcd << " " << c.fHeader << " " << (c.fKey ? c.fKey : "-"));
        sCalibrationBlock b;
        b.fWidth = 16;
        b.fHeight = 8;
        b.fFrameRight = 16;
        b.fFrameBottom = 8;
        b.fCcdType = c.fCcd;
        b.fDisplacement[0] = uint16_t(c.fHeader);
        std::unique_ptr<CScopedDebugKey> key(c.fKey ? new CScopedDebugKey("displacement", std::atof(c.fKey)) : nullptr);
        auto calibration = Load(WriteCalibrationBlock(b));
        calibration->SetCorrectionBits(kCorrectionBitsOfBlock);
        std::vector<uint16_t> frame(16 * 8), run(16, 500);
        calibration->CorrectRun(run.data(), 16, 0, 0, true, frame.data(), false);
        EXPECT_EQ(calibration->GetDisplacement(0), c.fExpected);
    }
}

TEST(CalibrationRun, CentreMeansOfThreeSampleMedians)
{
    auto small = Load(RowStagesBlock(120, 99, false));
    std::vector<uint16_t> frame(120 * 110);
    std::mt19937 random(5);
    for (uint16_t& v : frame)
        v = uint16_t(random() % 4000);
    uint16_t means[4] = {1, 1, 1, 1};
    small->ComputeCentreMeans(frame.data(), means);
    EXPECT_EQ(std::count(means, means + 4, 0), 4);

    auto calibration = Load(RowStagesBlock(120, 110, false));
    calibration->ComputeCentreMeans(frame.data(), means);
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    std::vector<double> data(frame.begin(), frame.end()), reference;
    ASSERT_TRUE(RunNumpy("f = data.reshape(110, 120)\n"
                         "w = f[5:105, 8:112]\n"
                         "m = np.median(np.stack([w[:, 0:100], w[:, 2:102], w[:, 4:104]]), axis=0)\n"
                         "p = [m[(py + 1) % 2::2, px::2] for py in (0, 1) for px in (0, 1)]\n"   // window row 0 is row 5
                         "out([np.floor(q.sum() / q.size) for q in p])",
                         data, reference));
    ASSERT_EQ(reference.size(), 4u);
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_EQ(means[i], reference[size_t(i)]) << i;
}

TEST(CalibrationRun, AWorkerAnswerOfAnotherTypeKeepsTheRecordBusy)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kWidth = 32, kHeight = 20;
    auto calibration = RowStages(RowStagesBlock(kWidth, kHeight, false), kCorrectDiffusion);
    // A worker without a thread: the test answers for it in advance.
    CTaskManagerMac manager;
    CTask worker;
    worker.SetToThreadQueue(manager.NewMessageQueue());
    worker.SetFromThreadQueue(manager.NewMessageQueue());
    for (int32_t type : {kMessageProgress, kMessageRun, kMessageRun}) {
        CThreadMessage answer(type);
        worker.GetFromThreadQueue()->Post(answer);
    }
    CTask* tasks[1] = {&worker};
    calibration->SetWorkerTasks(&manager, tasks, 1);
    const std::vector<uint16_t> input = Ramp(kWidth, kHeight);
    std::vector<uint16_t> frame(input.size());
    calibration->CorrectRun(input.data(), 2 * kWidth, 0, 0, true, frame.data(), false);
    // Two rows were handed over; the second waited past the progress answer for the first
    // row's answer, and the run's end took the second's.
    int32_t jobs = 0;
    for (CThreadMessage job; worker.ReceiveOnThread(job, false);)
        jobs += job.GetType() == kMessageRun;
    EXPECT_EQ(jobs, 2);
    CThreadMessage left;
    EXPECT_FALSE(worker.ReceiveFromThread(left, false));
}
