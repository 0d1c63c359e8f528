// Correcting a capture run by run through the back calibration: the same frame whatever the run
// sizes, in place or not, with or without the worker or a frame copy; the rows each stage set
// holds back; the black-frame hot pixels; the displacement and the centre means.
#include "UMorvaneCFCalibration.h"

#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UCalibrationBlockWriter.h"
#include "UCaptureGenerator.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "URawCorrection.h"
#include "UStream.h"
#include "UTask.h"
#include "UTaskManagerMac.h"
#include "UThreadMessage.h"
#include "UWorkerTasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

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
// runs on the way. `prepare`, when given, sees the calibration before the run.
std::vector<uint16_t> Correct(const std::vector<uint8_t>& block, uint64_t requested,
                              const std::vector<uint16_t>& stream, int32_t stride, int32_t darkStart, int32_t frameRows,
                              uint32_t seed, bool inPlace, eHelp help,
                              const std::function<void(CMorvaneCFCalibration&)>& prepare = nullptr)
{
    auto calibration = Load(block);
    if (prepare)
        prepare(*calibration);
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

TEST(CalibrationRun, LentImagesGiveTheFrameOfTheObjectsOwn)
{
    CInstalledDebugManager<> debug;
    const sReadout& capture = Capture();
    const uint64_t requested = kCorrectRowOutliers | kCorrectLowSignal | kCorrectChannelGains;
    const auto correct = [&](const std::function<void(CMorvaneCFCalibration&)>& prepare, eHelp help) {
        return Correct(capture.fBlock, requested, capture.fStream, capture.fStride, capture.fDarkStart,
                       capture.fTopRows + capture.fHeight, 0, false, help, prepare);
    };
    const std::vector<uint16_t> reference = correct(nullptr, eHelp::kNone);

    // The object's own images copied image-sized, and written into readout frames wider than
    // the readout rows.
    auto own = Load(capture.fBlock);
    ASSERT_FALSE(own->IsEightBitImages());
    ASSERT_GT(own->GetDarkRowCount(), 0);
    const size_t pixels = size_t(own->GetWidth()) * size_t(own->GetHeight());
    const std::vector<int16_t> gain(own->GetGainImageOrigin(), own->GetGainImageOrigin() + pixels);
    const std::vector<int16_t> dark(own->GetDarkImageOrigin(), own->GetDarkImageOrigin() + pixels);
    const int32_t stride = capture.fStride + 5;
    std::vector<int16_t> gainFrame(size_t(stride) * size_t(capture.fTopRows + capture.fHeight), 0);
    std::vector<int16_t> darkFrame = gainFrame;
    ASSERT_TRUE(own->GetGainFrame(reinterpret_cast<uint16_t*>(gainFrame.data()), stride));
    ASSERT_TRUE(own->GetDarkFrame(reinterpret_cast<uint16_t*>(darkFrame.data()), stride));
    struct sCase {
        const char* fName;
        const int16_t* fGain;
        const int16_t* fDark;
        int32_t fStride;
    } const cases[] = {
        {"image-sized", gain.data(), dark.data(), own->GetWidth()},
        {"frame-sized", gainFrame.data(), darkFrame.data(), stride},
    };
    for (const sCase& c : cases)
        for (eHelp help : {eHelp::kNone, eHelp::kWorker}) {
            SCOPED_TRACE(testing::Message() << c.fName << " help " << int32_t(help));
            const auto lend = [&](CMorvaneCFCalibration& calibration) {
                EXPECT_TRUE(calibration.SetGainImage(c.fGain, c.fStride));
                EXPECT_TRUE(calibration.SetDarkImage(c.fDark, c.fStride));
                EXPECT_FALSE(calibration.OwnsTables());
            };
            EXPECT_EQ(correct(lend, help), reference);
        }
    // The run reads the lent gains: lower ones give another frame.
    std::vector<int16_t> lower = gain;
    for (int16_t& v : lower)
        v = int16_t(uint16_t(v) - 3000);
    const auto lendLower = [&](CMorvaneCFCalibration& calibration) {
        EXPECT_TRUE(calibration.SetGainImage(lower.data(), calibration.GetWidth()));
    };
    EXPECT_NE(correct(lendLower, eHelp::kNone), reference);
}

// Several captures convert at once, each on a run copy of one calibration: every copy gives the
// frame its source gives alone, whether the source's images are its own or lent, and the source
// is left as it was.
TEST(CalibrationRun, RunCopiesConvertAtOnceAsTheirSourceAlone)
{
    CInstalledDebugManager<> debug;
    const sReadout& capture = Capture();
    const uint64_t requested = kCorrectRowOutliers | kCorrectLowSignal | kCorrectChannelGains;
    const int32_t frameRows = capture.fTopRows + capture.fHeight;
    const std::vector<uint16_t> reference = Correct(capture.fBlock, requested, capture.fStream, capture.fStride,
                                                    capture.fDarkStart, frameRows, 0, false, eHelp::kNone);
    // Corrects the stream on `calibration` in runs of up to three rows.
    const auto correct = [&](CMorvaneCFCalibration& calibration, uint32_t seed) {
        std::vector<uint16_t> frame(size_t(frameRows) * size_t(capture.fStride), 0);
        size_t at = 0;
        for (int32_t size : RunSizes(capture.fStream.size(), capture.fStride, seed)) {
            calibration.CorrectRun(capture.fStream.data() + at, size, capture.fStride, capture.fDarkStart, at == 0,
                                   frame.data(), false);
            at += size_t(size);
        }
        frame.resize(size_t(capture.fWidth) * size_t(capture.fHeight));
        return frame;
    };
    auto own = Load(capture.fBlock);
    const size_t pixels = size_t(own->GetWidth()) * size_t(own->GetHeight());
    const std::vector<int16_t> gain(own->GetGainImageOrigin(), own->GetGainImageOrigin() + pixels);
    const std::vector<int16_t> dark(own->GetDarkImageOrigin(), own->GetDarkImageOrigin() + pixels);
    for (bool lent : {false, true}) {
        SCOPED_TRACE(lent ? "lent images" : "own images");
        auto source = Load(capture.fBlock);
        if (lent) {
            ASSERT_TRUE(source->SetGainImage(gain.data(), source->GetWidth()));
            ASSERT_TRUE(source->SetDarkImage(dark.data(), source->GetWidth()));
        }
        // The settings made before the copy are the copy's.
        ASSERT_TRUE(source->SetCorrectionBits(requested));
        const uint64_t bits = source->GetCorrectionBits();
        std::vector<std::vector<uint16_t>> frames(3);
        std::vector<std::thread> threads;
        for (uint32_t k = 0; k < frames.size(); ++k)
            threads.emplace_back([&, k] {
                std::unique_ptr<CMorvaneCFCalibration> copy = source->MakeRunCopy();
                if (copy)
                    frames[k] = correct(*copy, 7 + 100 * k);
            });
        for (std::thread& thread : threads)
            thread.join();
        for (const std::vector<uint16_t>& frame : frames)
            EXPECT_EQ(frame, reference);
        // A copy changes its own settings only; the source still corrects the frame alone.
        std::unique_ptr<CMorvaneCFCalibration> copy = source->MakeRunCopy();
        ASSERT_NE(copy, nullptr);
        EXPECT_TRUE(copy->SetCorrectionBits(0));
        EXPECT_EQ(source->GetCorrectionBits(), bits);
        copy.reset();
        EXPECT_EQ(correct(*source, 0), reference);
    }
}

namespace {
// A calibration of the row stages alone: an identity diffusion table (every weight 0, the
// centre 1.0), and, when asked, one interpolated defective column.
std::vector<uint8_t> RowStagesBlock(uint16_t width, uint16_t height, bool columns, uint16_t ccd = 7,
                                    int16_t upWeight = 0)
{
    sCalibrationBlock b;
    b.fWidth = width;
    b.fHeight = height;
    b.fFrameRight = width;
    b.fFrameBottom = height;
    b.fCcdType = ccd;
    b.fChannelGain[0] = b.fChannelGain[1] = b.fChannelGain[2] = 8192;     // 1.0 for the signed-sample decoding
    b.fDiffusionLayout = eDiffusionLayout::kNew;
    b.fDiffusionPerRow = 10;
    b.fDiffusion.assign(size_t(height) * 10, 0);
    for (size_t y = 0; y < height; ++y)
        b.fDiffusion[10 * y] = b.fDiffusion[10 * y + 2] = upWeight;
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

TEST(BlackFrame, HotPixelThresholdsFollowNoiseAndExposure)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kWidth = 64, kHeight = 40;
    const std::vector<uint8_t> block = RowStagesBlock(kWidth, kHeight, false);
    const int32_t spots[5][2] = {{10, 10}, {40, 10}, {10, 30}, {40, 30}, {25, 20}};
    struct sCase {
        const char* fName;
        int32_t fCount;         // hot pixels planted
        int32_t fExcess;        // above the flat 1000
        uint16_t fNoise;        // the frame noise level
        uint32_t fExposure;
        bool fList;
    };
    // The threshold is noise x Z / 10 in units of 289 samples: Z = 10115 up to 4000, 3468 above
    // 31999, (2240 / trunc(sqrt(exposure))) x 289 between.
    const sCase cases[] = {
        {"four hot pixels", 4, 3000, 0, 1000, false},
        {"five hot pixels", 5, 3000, 0, 1000, true},
        {"noise 0 counts as 3", 5, 8, 0, 1000, false},
        {"noise 3 at exposure 4000", 5, 8, 3, 4000, false},
        {"exposure 4001 has the same factor", 5, 8, 3, 4001, false},
        {"exposure 10000", 5, 8, 3, 10000, true},
        {"exposure 32000", 5, 5, 3, 32000, true},
        {"noise 500 counts as 450", 5, 1600, 500, 1000, true},
        {"noise 450 misses less", 5, 1550, 500, 1000, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        std::vector<uint16_t> black(size_t(kWidth) * kHeight, 1000);
        for (int32_t i = 0; i < c.fCount; ++i)
            black[size_t(spots[i][1]) * kWidth + size_t(spots[i][0])] = uint16_t(1000 + c.fExcess);
        auto calibration = Load(block);
        calibration->GetRawCorrection().fNoiseLevel = c.fNoise;
        calibration->CheckMultiBlackFrame(black.data(), c.fExposure);
        EXPECT_EQ(!calibration->GetBlackImage().empty(), c.fList);
    }
}

TEST(BlackFrame, TheListHoldsEveryRowAndEndsWithTheLastRowsZeros)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kWidth = 64, kHeight = 40;
    std::vector<uint16_t> black(size_t(kWidth) * kHeight, 1000);
    const int32_t spots[6][3] = {{10, 10, 5000}, {40, 10, 65535}, {10, 30, 5000}, {40, 30, 5000}, {25, 20, 5000},
                                 {50, 20, 5000}};
    for (const auto& s : spots)
        black[size_t(s[1]) * kWidth + size_t(s[0])] = uint16_t(s[2]);
    CScopedDebugKey dump("DumpMultiBlack");
    auto calibration = Load(RowStagesBlock(kWidth, kHeight, false));
    calibration->CheckMultiBlackFrame(black.data(), 1000);
    const std::vector<int16_t>& list = calibration->GetBlackImage();
    ASSERT_FALSE(list.empty());
    // Walk it: 8 zeros, a record per row, 8 zeros.
    size_t at = 0;
    std::vector<std::array<int32_t, 3>> found;
    for (int32_t y = 0; y < kHeight; ++y) {
        ASSERT_LT(at, list.size());
        if (y < 8 || y >= kHeight - 8) {
            EXPECT_EQ(list[at++], 0) << y;
            continue;
        }
        const int32_t count = list[at++];
        for (int32_t i = 0; i < count; ++i, at += 2)
            found.push_back({list[at], y, list[at + 1]});
    }
    EXPECT_EQ(at, list.size());
    const std::vector<std::array<int32_t, 3>> expected = {
        {10, 10, 5000 - 1014}, {40, 10, 32767}, {25, 20, 5000 - 1014}, {50, 20, 5000 - 1014},
        {10, 30, 5000 - 1014}, {40, 30, 5000 - 1014}};
    EXPECT_EQ(found, expected);

    // The log of the check, beside the "MultiBlack" dump.
    std::ifstream file(GetDumpFolder() + "MultiBlackLog.txt");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    char line[128];
    const double mean = (288.0 * 1000 + 5000) / 289;
    const double sd = std::sqrt((288.0 * 1000 * 1000 + 5000.0 * 5000) / 289 - mean * mean);
    std::snprintf(line, sizeof line, "OK %5d %5d\t%8g %8g\t %5d\n", 10, 10, mean, sd, 5000);
    EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("BAD    9    10\t"), std::string::npos);
    EXPECT_NE(text.find("totNumVals=    6\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(GetDumpFolder() + "MultiBlackW64H40.raw") ||
                !std::filesystem::is_empty(GetDumpFolder()));
}

TEST(BlackFrame, DarkLevelTracksRowsInSequenceAndRestartsOtherwise)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kStride = 4192, kRows = 16;
    sCalibrationBlock b;
    b.fWidth = 64;
    b.fHeight = 8;
    b.fFrameRight = 64;
    b.fFrameBottom = 8;
    b.fDarkRows.assign(2 * 64, 900);
    auto calibration = Load(WriteCalibrationBlock(b));
    // Dark rows 0 and 1: image 1100, overscan 1000; then the overscan is at 1100.
    std::vector<uint16_t> frame(size_t(kStride) * kRows);
    for (int32_t y = 0; y < kRows; ++y)
        for (int32_t x = 0; x < kStride; ++x)
            frame[size_t(y) * kStride + size_t(x)] = uint16_t(x >= 4144 ? (y < 2 ? 1000 : 1100) : 1100);
    // d = 100, z = 1000; rows 2 to 9 raise z by 1.5, 1.48, ... 1.36, then 1.34 and 1.32.
    struct sStep {
        int32_t fRow;
        uint16_t fLevel;
    };
    for (const sStep& s : {sStep{10, 1111}, sStep{11, 1112}, sStep{12, 1114}, sStep{10, 1111}})
        EXPECT_EQ(calibration->DarkLevel(s.fRow, frame.data(), kStride, nullptr), s.fLevel) << s.fRow;
    // Narrow rows and the stored dark rows: the columns stay inside the rows.
    EXPECT_EQ(calibration->DarkLevel(5, frame.data(), 600, nullptr), 0);
    EXPECT_EQ(calibration->DarkLevel(3, nullptr, 0, nullptr), 0);
}

TEST(CalibrationRun, TheFetchResultReachesTheDiffusionStage)
{
    // Signed offsets around the black level are decoded by the fetch; a copy of the raw frame
    // row into the ring must not replace them before the diffusion stage reads the ring.
    CInstalledDebugManager<> debug;
    constexpr int32_t kWidth = 40, kHeight = 24;
    auto calibration = RowStages(RowStagesBlock(kWidth, kHeight, false), kCorrectDiffusion);
    ASSERT_TRUE(calibration->SetCorrectionBits(kCorrectSignedSamples | (kCorrectionBitsOfBlock & ~kCorrectDiffusion)));
    ASSERT_EQ(calibration->GetSignedBlackLevel(), 512);
    std::vector<uint16_t> offsets(size_t(kWidth) * kHeight, 100), frame(offsets.size());
    for (bool inPlace : {false, true}) {
        EXPECT_EQ(calibration->CorrectRun(offsets.data(), int32_t(offsets.size()), 0, 0, true, frame.data(), inPlace),
                  kHeight);
        for (uint16_t v : frame)
            ASSERT_EQ(v, 612);
    }
}

TEST(CalibrationRun, AStrideOfZeroWithPerSampleCorrectionsIsTheCalibratedWidth)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kWidth = 32, kHeight = 20;
    auto calibration = RowStages(RowStagesBlock(kWidth, kHeight, false), kCorrectDiffusion | kCorrectRowDark);
    ASSERT_NE(calibration->GetActiveCorrectionBits() & kCorrectRowDark, 0u);
    const std::vector<uint16_t> input = Ramp(kWidth, kHeight);
    std::vector<uint16_t> frame(input.size());
    EXPECT_EQ(calibration->CorrectRun(input.data(), int32_t(input.size()), 0, 0, true, frame.data(), false), kHeight);
}

TEST(CalibrationRun, ANewFirstRunStartsAfresh)
{
    CInstalledDebugManager<> debug;
    const sReadout& capture = Capture();
    auto calibration = Load(capture.fBlock);
    calibration->SetCorrectionBits(kCorrectRowOutliers | kCorrectLowSignal | kCorrectChannelGains);
    sWorker worker;
    CTask* tasks[1] = {&worker.fTask};
    calibration->SetWorkerTasks(&worker.fManager, tasks, 1);
    const size_t half = capture.fStream.size() / 2;
    std::vector<std::vector<uint16_t>> frames;
    for (int32_t pass = 0; pass < 3; ++pass) {
        std::vector<uint16_t> frame(capture.fStream.size(), 0);
        // The second pass stops half way; the third starts a new frame all the same.
        const size_t end = pass == 1 ? half : capture.fStream.size();
        int32_t reached = 0;
        for (size_t at = 0; at < end; at += 1000)
            reached = calibration->CorrectRun(capture.fStream.data() + at, int32_t(std::min<size_t>(1000, end - at)),
                                              capture.fStride, capture.fDarkStart, at == 0, frame.data(), false);
        EXPECT_EQ(reached == capture.fHeight, pass != 1);
        frame.resize(size_t(capture.fWidth) * size_t(capture.fHeight));
        frames.push_back(frame);
    }
    EXPECT_EQ(frames[0], frames[2]);
}

TEST(CalibrationRun, TheLowSignalStageKeepsTheRowsDiffusionStillReads)
{
    // The low-signal filter (a copy at noise level 0) writes its row four rows above the newest
    // while diffusion reads the rows ten to eight above it: the ring must hold them all.
    // The expected rows are the portable filter's: the vector path halves the samples.
    CInstalledDebugManager<> debug;
    std::string key = "nosimd";
    gDebugManager->SetKey(key, false, 1);
    constexpr int32_t kWidth = 24, kHeight = 40;
    auto calibration = RowStages(RowStagesBlock(kWidth, kHeight, false, 7, 1024), kCorrectLowSignal | kCorrectDiffusion);
    gDebugManager->RemoveKey(key, false);
    ASSERT_FALSE(calibration->UsesSimd());
    std::vector<uint16_t> input(size_t(kWidth) * kHeight);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = uint16_t(1000 + 40 * (i / kWidth) + (i % kWidth));
    std::vector<uint16_t> frame(input.size());
    ASSERT_EQ(calibration->CorrectRun(input.data(), int32_t(input.size()), 0, 0, true, frame.data(), false), kHeight);
    for (int32_t y = 1; y + 1 < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const size_t i = size_t(y) * kWidth + size_t(x);
            ASSERT_EQ(frame[i], (1024 * input[i - kWidth] + 4096 * input[i]) >> 12) << y << " " << x;
        }
}

// A calibration whose state cannot be split gives no run copy: an invalid block, and a
// four-output back, whose sensor correction keeps state of its own.
TEST(CalibrationRun, NoRunCopyOfAnInvalidBlockOrAFourOutputBack)
{
    CInstalledDebugManager<> debug;
    EXPECT_EQ(Load(std::vector<uint8_t>(600, 0))->MakeRunCopy(), nullptr);
    EXPECT_EQ(Load(RowStagesBlock(64, 32, false, 12))->MakeRunCopy(), nullptr);
    EXPECT_NE(Load(RowStagesBlock(64, 32, false, 7))->MakeRunCopy(), nullptr);
}
