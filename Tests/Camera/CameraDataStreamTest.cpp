// A tethered capture: its bytes made available in steps (the rest holding a fill pattern until
// their step), PreRun after each step and once more as the last call, then RunAndSave, as the
// camera controller calls them. The file saved must be the one the whole-file conversion saves.
// Then the background compressor of the conversion and the raw-correction path end to end.
#include "UCameraData.h"

#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "UCaptureGenerator.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"
#include "UMorvaneCFCalibration.h"
#include "URawFileFormat.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UTaskManagerMac.h"
#include "UThreadMessage.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr bool kHostBigEndian = std::endian::native == std::endian::big;
constexpr uint8_t kFill = 0xA5;   // bytes that have not arrived

struct sImport {
    sCaptureResult fCapture;
    std::vector<uint8_t> fBytes;
    std::unique_ptr<CMemoryFileStream> fStream;
    std::unique_ptr<CRawTiffHeader> fSource = std::make_unique<CRawTiffHeader>();
    std::unique_ptr<CMorvaneCFCalibration> fCalibration;
    std::unique_ptr<CRawTiffHeader> fTarget = std::make_unique<CRawTiffHeader>();
    uint64_t fFlags = 0;
};

// A capture already made, loaded afresh (the conversion changes its bytes in place).
std::unique_ptr<sImport> Load(const sCaptureResult& capture, uint64_t addFlags = 0)
{
    auto import = std::make_unique<sImport>();
    import->fCapture = capture;
    import->fBytes = import->fCapture.fBytes;
    import->fStream = std::make_unique<CMemoryFileStream>(true, import->fBytes);
    EXPECT_TRUE(import->fSource->Read(*import->fStream, false) && import->fSource->LoadAllTagData(*import->fStream));
    import->fFlags = CRawImageFileData::GetRawCorrectionFlags(import->fSource.get()) | addFlags;
    CRawImageFileData data(import->fSource.get(), import->fStream.get());
    import->fCalibration.reset(data.CreateCalibration(import->fFlags, 0));
    import->fTarget->CreateIFD(kRawIfd);
    EXPECT_TRUE(
        CRawImageFileData::SetRawSize(import->fTarget.get(), import->fCapture.fRawWidth, import->fCapture.fRawHeight));
    return import;
}

sCaptureResult Make(const sCaptureParameters& p)
{
    sCaptureResult capture;
    std::string why;
    EXPECT_EQ(MakeCapture(p, capture, &why), 0) << why;
    return capture;
}

std::unique_ptr<sImport> Load(const sCaptureParameters& p, uint64_t addFlags = 0)
{
    return Load(Make(p), addFlags);
}

std::unique_ptr<CCameraData> Converter(sImport& import, CTaskManager* manager, int32_t processors,
                                       CTask* worker = nullptr)
{
    auto data = std::make_unique<CCameraData>(nullptr, nullptr, (import.fCapture.fBytes[0] == 'M') != kHostBigEndian,
                                              import.fTarget.get());
    data->fSourceFileRaw = import.fSource.get();
    data->fSourceBuffer = import.fBytes.data();
    data->fSourceLength = int32_t(import.fBytes.size());
    data->fConversion = import.fCalibration.get();
    EXPECT_TRUE(data->SetupCalibration(import.fFlags, 0x1800));
    CTask* workers[1] = {worker};
    data->SetTaskList(manager, processors, workers, worker ? 1 : 0);
    return data;
}

// The target as the owner saves it.
std::vector<uint8_t> Saved(CRawTiffHeader& target)
{
    CMemoryFileStream file(false);
    EXPECT_TRUE(target.WriteAll(file));
    return file.Bytes();
}

const uint8_t* StripBytes(const CRawTiffHeader& target, uint32_t& length)
{
    const CRawTiffBuffer* block = target.FindBuffer(kRawIfd, kStripOffsets);
    length = block ? block->GetLength() : 0;
    return block ? reinterpret_cast<const uint8_t*>(block->GetData()) : nullptr;
}

// Feeds a capture in steps; `steps` are cycled. Returns the streamed state after the last
// PreRun.
struct sArrival {
    int32_t fDecodedPos = -1;
    int32_t fCorrectedPos = -1;
    int32_t fCalls = 0;
};

sArrival Arrive(CCameraData& data, std::vector<uint8_t>& buffer, const std::vector<uint8_t>& bytes,
                const std::vector<uint32_t>& steps, bool lastCall = true)
{
    sArrival state;
    uint32_t arrived = 0;
    for (size_t i = 0; arrived < bytes.size(); ++i) {
        const uint32_t step = std::min<uint32_t>(steps[i % steps.size()], uint32_t(bytes.size()) - arrived);
        std::memcpy(buffer.data() + arrived, bytes.data() + arrived, step);
        arrived += step;
        data.fSourceLength = int32_t(arrived);
        data.PreRun(arrived, false);
        ++state.fCalls;
    }
    if (lastCall)
        data.PreRun(arrived, true);
    state.fDecodedPos = data.fDecodedPos;
    state.fCorrectedPos = data.fCorrectedPos;
    return state;
}

// Copies the bytes from `from` up to `to` into the buffer, `step` at a time, PreRun after each.
void ArriveUpTo(CCameraData& data, uint8_t* buffer, const std::vector<uint8_t>& bytes, uint32_t from, uint32_t to,
                uint32_t step)
{
    for (uint32_t arrived = from; arrived < to;) {
        const uint32_t length = std::min(step, to - arrived);
        std::memcpy(buffer + arrived, bytes.data() + arrived, length);
        arrived += length;
        data.fSourceLength = int32_t(arrived);
        data.PreRun(arrived, false);
    }
}

// The rest of the bytes from `from` arrive at once, the last call says so, and the capture is
// saved: what the target holds then.
std::vector<uint8_t> ArriveRestAndSave(CCameraData& data, sImport& import, std::vector<uint8_t>& buffer,
                                       uint32_t from)
{
    std::copy(import.fBytes.begin() + from, import.fBytes.end(), buffer.begin() + from);
    data.fSourceLength = int32_t(buffer.size());
    data.PreRun(uint32_t(buffer.size()), true);
    EXPECT_EQ(data.RunAndSave(3, false), 0u);
    return Saved(*import.fTarget);
}

// A capture loaded to stream: the calibration without its two multi-row filters.
std::unique_ptr<sImport> LoadStreamable(const sCaptureResult& capture)
{
    auto import = Load(capture);
    import->fCalibration->ClearCorrectionBits(0x1800);
    return import;
}

// What the whole-file road saves of the capture, on one processor.
std::vector<uint8_t> WholeFileSave(const sCaptureResult& capture)
{
    auto whole = LoadStreamable(capture);
    EXPECT_EQ(Converter(*whole, nullptr, 1)->Run(3), 0u);
    return Saved(*whole->fTarget);
}

class CameraDataStream : public testing::Test {
protected:
    void SetUp() override
    {
        fWorker.SetToThreadQueue(fManager.NewMessageQueue());
        fWorker.SetFromThreadQueue(fManager.NewMessageQueue());
        ASSERT_EQ(fManager.StartThread(&fWorker), 0);
    }
    void TearDown() override
    {
        CThreadMessage quit(kMessageQuit);
        fWorker.PostToThread(quit);
        CThreadMessage message;
        do
            fWorker.ReceiveFromThread(message, true);
        while (message.GetType() != kMessageQuit);
    }

    CInstalledDebugManager<> fDebug;
    CTaskManagerMac fManager;
    CTaskRawCorrection fWorker;   // the raw-correction worker the owner lends a conversion
};

struct sKind {
    const char* fName;
    int32_t fSensor;
    int32_t fEncoding;
    bool fBigEndian;
    bool fTopDark;          // the "full" calibration has top dark rows, "plain" none
    int32_t fWidth, fHeight;
    uint64_t fAddFlags;     // 0x400: the back corrected the frame (no whole-frame correction)
    bool fRawCorrection = false;
    bool fRowFilters = false;   // the calibration keeps its two multi-row filters: it cannot stream
};

// The capture manager's road: rows through the raw correction.
void UseRawCorrection(CCameraData& data)
{
    data.fUseRawCorrection = true;
    data.fFullRawCorrection = true;
    data.SetCorrectionBits(0);
}

}   // namespace

// The tethered road saves what the whole-file road saves, for every format and step size; bytes
// read before they arrived would show as the fill pattern.
TEST_F(CameraDataStream, TheTetheredRoadSavesWhatTheWholeFileRoadSaves)
{
    // The first three in every step size; the others in random steps. The decode task runs
    // beside the lossless streams of random steps, without the controller's last call; the
    // raw-correction worker takes row stages of every kind's streamed rows in random steps.
    const sKind kinds[] = {
        {"CCD 6 II", 6, 1, false, true, 256, 160, 0, false, true},   {"CCD 6 MM", 6, 1, true, true, 256, 160, 0},
        {"CCD 6 lossless", 6, 3, false, true, 256, 160, 0}, {"CCD 6 lossless plain", 6, 3, false, false, 256, 160, 0}, {"CCD 4", 4, 3, true, true, 256, 160, 0},
        {"CCD 7", 7, 1, false, true, 256, 160, 0},     {"CMOS 15 corrected", 15, 1, false, true, 256, 64, 0x400},
        {"CCD 6 MM raw correction", 6, 1, true, true, 256, 160, 0x400, true},
        {"CCD 6 lossless raw correction", 6, 3, false, true, 256, 160, 0x400, true},
    };
    size_t kindIndex = 0;
    std::mt19937 random(17);
    for (const sKind& kind : kinds) {
        sCaptureParameters p;
        p.fSensorType = kind.fSensor;
        p.fWidth = kind.fWidth;
        p.fHeight = kind.fHeight;
        p.fEncoding = kind.fEncoding;
        p.fBigEndian = kind.fBigEndian;
        p.fCalibration = kind.fTopDark ? "full" : "plain";
        const sCaptureResult capture = Make(p);
        const auto load = [&] {
            auto import = Load(capture, kind.fAddFlags);
            if (!kind.fRowFilters)
                import->fCalibration->ClearCorrectionBits(0x1800);
            return import;
        };
        auto whole = load();
        auto wholeData = Converter(*whole, &fManager, 1);
        if (kind.fRawCorrection)
            UseRawCorrection(*wholeData);
        ASSERT_EQ(wholeData->Run(3), 0u) << kind.fName;
        const std::vector<uint8_t> expected = Saved(*whole->fTarget);
        const int64_t n = int64_t(whole->fCapture.fRawWidth) * whole->fCapture.fRawHeight;

        std::vector<uint32_t> randomSteps;
        for (int32_t i = 0; i < 64; ++i)
            randomSteps.push_back(1 + random() % 8000);   // below the window in which the pre-run starts
        const std::vector<std::vector<uint32_t>> stepSets = {{4096}, {1048576}, randomSteps};
        const bool allInAtOnce = capture.fBytes.size() <= 1048576;
        for (size_t set = kindIndex++ < 3 ? 0 : 2; set < stepSets.size(); ++set) {
            // Four processors: a lossless stream decodes on a task. With the controller's last
            // call (4), or without it (-4): RunAndSave goes on with the decoder where the pre-run
            // left it.
            struct sRoad {
                int32_t fProcessors;
                bool fWorker;
            };
            for (const sRoad road : {sRoad{1, false}, sRoad{4, false}, sRoad{-4, false}, sRoad{4, true},
                                     sRoad{-4, true}}) {
                const int32_t processors = road.fProcessors;
                if (processors != 1 && set != 2)
                    continue;
                if (processors != 1 && !road.fWorker && !(kind.fEncoding == 3 && kind.fSensor == 6))
                    continue;   // the decode task runs only for a lossless stream
                SCOPED_TRACE(testing::Message() << kind.fName << ", steps " << set << ", processors " << processors
                                                << (road.fWorker ? ", worker" : ""));
                auto import = load();
                auto data = Converter(*import, &fManager, std::abs(processors), road.fWorker ? &fWorker : nullptr);
                if (kind.fRawCorrection)
                    UseRawCorrection(*data);
                std::vector<uint8_t> buffer(import->fBytes.size(), kFill);
                std::vector<uint16_t> corrected(size_t(2 * n), 0);
                data->fTempPixels = corrected.data();
                data->fSourceBuffer = buffer.data();
                const bool lastCall = processors != -4;
                const bool decodeTask = kind.fEncoding == 3 && processors != 1;
                sArrival state = Arrive(*data, buffer, import->fBytes, stepSets[set], lastCall);
                const bool streamable =
                    kind.fRawCorrection || !(import->fCalibration->GetActiveCorrectionBits() & 0x1800);
                const bool atOnce = set == 1 && allInAtOnce;
                const bool starts = !atOnce && kind.fTopDark && streamable;
                if (decodeTask && lastCall) {
                    // The task decodes at its own pace: the calls go on, all bytes in, until it
                    // has decoded the frame and the rows it released started the correction.
                    for (int32_t i = 0; i < 20000 && (data->fDecodedPos < n || (starts && data->fCorrectedPos < 0));
                         ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        data->PreRun(uint32_t(buffer.size()), false);
                    }
                    state.fCorrectedPos = data->fCorrectedPos;
                    state.fDecodedPos = data->fDecodedPos;
                }
                if (!starts)
                    EXPECT_EQ(state.fCorrectedPos, -1);   // all in at once, or nothing to start the frame
                else if (processors != -4)
                    EXPECT_GE(state.fCorrectedPos, 0);   // (without the last call the task waits for more)
                if (atOnce)
                    EXPECT_EQ(state.fDecodedPos, -1);
                if (kind.fEncoding == 3 && !atOnce && processors != -4) {
                    // Decoded to the end: the stream's bytes are not read again.
                    EXPECT_EQ(state.fDecodedPos, n);
                    const uint32_t offset = import->fCapture.fRawOffset;
                    std::fill(buffer.begin() + offset, buffer.begin() + offset + import->fCapture.fRawByteCount, kFill);
                }
                // What the save needs of the header alone is in the target before the last
                // byte's conversion starts: the source's tags (the calibration block among them).
                if (state.fDecodedPos >= 0 && kind.fTopDark)
                    EXPECT_NE(import->fTarget->FindTag(kMakerNoteIfd, kCorrectionDataMaker), nullptr);
                ASSERT_EQ(data->RunAndSave(3, false), 0u);
                EXPECT_EQ(data->fDecodedPos, -1);
                EXPECT_EQ(data->fCorrectedPos, -1);
                EXPECT_TRUE(Saved(*import->fTarget) == expected);
            }
        }
    }
}

// A first call with too few bytes beyond the raw offset switches the pre-run off for the call;
// a whole-frame capture is left to RunAndSave.
TEST_F(CameraDataStream, ThePreRunSwitchesItselfOff)
{
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 320;
    p.fHeight = 240;
    p.fEncoding = 1;
    auto import = Load(p);
    auto data = Converter(*import, nullptr, 1);
    std::vector<uint16_t> corrected(size_t(import->fCapture.fRawWidth) * import->fCapture.fRawHeight * 2, 0);
    data->fTempPixels = corrected.data();
    const uint32_t offset = import->fCapture.fRawOffset;
    const uint32_t threshold = offset + 3 * uint32_t(import->fCapture.fRawWidth) + 32768;
    data->PreRun(threshold, false);
    EXPECT_EQ(data->fDecodedPos, -1);
    data->PreRun(threshold + 1, false);
    EXPECT_EQ(data->fDecodedPos, 0);

    auto cmos = Load([] {
        sCaptureParameters q;
        q.fSensorType = 15;
        q.fWidth = 256;
        q.fHeight = 96;
        q.fEncoding = 1;
        return q;
    }());
    auto whole = Converter(*cmos, nullptr, 1);
    ASSERT_TRUE(whole->fWholeFrame);
    whole->PreRun(uint32_t(cmos->fBytes.size()) / 2 + 40000, false);
    EXPECT_EQ(whole->fDecodedPos, -1);
    EXPECT_EQ(whole->fCorrectedPos, -1);
}

// The save's share of the header (the source's tags, the calibration block among them) is taken
// while the bytes before the raw samples arrive, not by the first call over the samples, which
// it would hold back; the file saved stays the whole-file road's.
TEST_F(CameraDataStream, TheHeaderIsTakenBeforeTheSamplesArrive)
{
    for (const int32_t encoding : {1, 3}) {
        SCOPED_TRACE(encoding);
        sCaptureParameters p;
        p.fSensorType = 6;
        p.fWidth = 320;
        p.fHeight = 240;
        p.fEncoding = encoding;
        const sCaptureResult capture = Make(p);
        const std::vector<uint8_t> expected = WholeFileSave(capture);

        auto import = LoadStreamable(capture);
        auto data = Converter(*import, nullptr, 1);
        std::vector<uint16_t> corrected(size_t(capture.fRawWidth) * capture.fRawHeight * 2, 0);
        data->fTempPixels = corrected.data();
        std::vector<uint8_t> buffer(import->fBytes.size(), kFill);
        data->fSourceBuffer = buffer.data();
        const uint32_t offset = capture.fRawOffset;
        ASSERT_GT(offset, 4096u);
        ArriveUpTo(*data, buffer.data(), import->fBytes, 0, offset, 4096);
        EXPECT_EQ(data->fDecodedPos, -1);
        EXPECT_NE(import->fTarget->FindTag(kMakerNoteIfd, kCorrectionDataMaker), nullptr);

        EXPECT_TRUE(ArriveRestAndSave(*data, *import, buffer, offset) == expected);
    }
}

// A lossless stream cut short while it arrives: the pre-run keeps the rows it could decode, and
// the conversion fails as a damaged capture.
TEST_F(CameraDataStream, ALosslessStreamCutShortFailsTheConversion)
{
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 320;
    p.fHeight = 240;
    p.fEncoding = 3;
    p.fDamage = eCaptureDamage::kLosslessCutAfterRows;
    p.fDamageValue = 150;
    for (const int32_t processors : {1, 4}) {
        auto import = Load(p);
        auto data = Converter(*import, &fManager, processors);
        std::vector<uint8_t> buffer(import->fBytes.size(), kFill);
        std::vector<uint16_t> corrected(size_t(import->fCapture.fRawWidth) * import->fCapture.fRawHeight * 2, 0);
        data->fTempPixels = corrected.data();
        data->fSourceBuffer = buffer.data();
        const sArrival state = Arrive(*data, buffer, import->fBytes, {4096});
        // On four processors the stream decodes on a task: the rows it has released by the last
        // call depend on its pace.
        if (processors == 1)
            EXPECT_GT(state.fDecodedPos, 0);
        else
            EXPECT_GE(state.fDecodedPos, 0);
        EXPECT_LT(state.fDecodedPos, import->fCapture.fRawWidth * import->fCapture.fRawHeight);
        EXPECT_EQ(data->RunAndSave(3, false), 0x80C80001u);
    }
}

// A capture given up while it arrives: once the pre-run is stopped, its decoding task reads none
// of the capture's bytes (the sanitizer sees a read of the freed buffer), and a conversion of the
// whole capture afterwards saves what the whole-file road saves.
TEST_F(CameraDataStream, AStoppedPreRunLeavesTheCaptureAlone)
{
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 1024;
    p.fHeight = 768;
    p.fEncoding = 3;
    p.fCalibration = "full";
    const sCaptureResult capture = Make(p);
    const std::vector<uint8_t> expected = WholeFileSave(capture);

    auto import = LoadStreamable(capture);
    auto data = Converter(*import, &fManager, 4);
    const int64_t n = int64_t(capture.fRawWidth) * capture.fRawHeight;
    std::vector<uint16_t> corrected(size_t(2 * n), 0);
    data->fTempPixels = corrected.data();
    auto buffer = std::make_unique<std::vector<uint8_t>>(import->fBytes.size(), kFill);
    data->fSourceBuffer = buffer->data();
    // Two thirds of the samples in, a step at a time.
    const uint32_t part = capture.fRawOffset + uint32_t(capture.fRawByteCount) * 2 / 3;
    ArriveUpTo(*data, buffer->data(), import->fBytes, 0, part, 16384);
    EXPECT_GE(data->fDecodedPos, 0);
    data->StopPreRun();
    EXPECT_EQ(data->fDecodedPos, -1);
    EXPECT_EQ(data->fCorrectedPos, -1);
    buffer.reset();

    data->fSourceBuffer = import->fBytes.data();
    data->fSourceLength = int32_t(import->fBytes.size());
    ASSERT_EQ(data->RunAndSave(3, false), 0u);
    EXPECT_TRUE(Saved(*import->fTarget) == expected);
}

// The pages the decoding task writes its samples into are mapped by the calls that feed it,
// ahead of the rows the bytes in hold: the task, the conversion's longest thread, takes no fault
// for them. The file saved stays the whole-file road's.
TEST_F(CameraDataStream, TheDecodingTasksOutputIsMappedAheadOfIt)
{
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 1024;
    p.fHeight = 768;
    p.fEncoding = 3;
    const sCaptureResult capture = Make(p);
    const std::vector<uint8_t> expected = WholeFileSave(capture);

    auto import = LoadStreamable(capture);
    auto data = Converter(*import, &fManager, 4);
    const int64_t n = int64_t(capture.fRawWidth) * capture.fRawHeight;
    std::vector<uint16_t> corrected(size_t(2 * n), 0);
    data->fTempPixels = corrected.data();
    std::vector<uint8_t> buffer(import->fBytes.size(), kFill);
    data->fSourceBuffer = buffer.data();
    // A quarter of the samples' bytes in: the task can have written no more than their rows.
    const uint32_t part = capture.fRawOffset + uint32_t(capture.fRawByteCount) / 4;
    ArriveUpTo(*data, buffer.data(), import->fBytes, 0, part, 16384);
    ASSERT_NE(data->fRawPixels, nullptr);
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(data->fRawPixels + n / 2) + page - 1) / page * page;
    const uintptr_t to = reinterpret_cast<uintptr_t>(data->fRawPixels + n) / page * page;
    ASSERT_GT(to, from);
    std::vector<unsigned char> resident((to - from) / page);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(from), to - from, resident.data()), 0);
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) == 0; }), 0)
        << "pages of the last half of the frame not mapped";

    EXPECT_TRUE(ArriveRestAndSave(*data, *import, buffer, part) == expected);
}

namespace {
// The compressor task as the capture manager runs it.
class CCompressor {
public:
    explicit CCompressor(CTaskManager& manager)
    {
        fTask.SetToThreadQueue(manager.NewMessageQueue());
        fTask.SetFromThreadQueue(manager.NewMessageQueue());
        EXPECT_EQ(manager.StartThread(&fTask), 0);
    }
    CCompressor(const CCompressor&) = delete;
    CCompressor& operator=(const CCompressor&) = delete;
    ~CCompressor()
    {
        if (!fQuitPosted)
            Quit();
        CThreadMessage message;
        do
            fTask.ReceiveFromThread(message, true);
        while (!(message.GetType() == kMessageQuit && ++fEnds >= fEndsExpected));
    }
    void Quit()
    {
        CThreadMessage quit(kMessageQuit);
        fTask.PostToThread(quit);
        fQuitPosted = true;
    }
    CTaskCaptureCompressor fTask;
    bool fQuitPosted = false;
    int32_t fEnds = 0;
    int32_t fEndsExpected = 2;   // the loop's answer to the quit, then the thread's end
};

std::unique_ptr<sImport> LosslessCapture()
{
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 320;
    p.fHeight = 240;
    p.fEncoding = 3;
    return Load(p);
}
}   // namespace

// The background compressor's stream is the raw strip: what a one-call encode of the corrected
// mosaic gives, and it decodes to the mosaic the whole-file road stores.
TEST_F(CameraDataStream, TheBackgroundCompressorsStreamIsTheRawStrip)
{
    auto plain = LosslessCapture();
    std::string vxf = "VXFNoCompression";
    fDebug.fManager.SetKey(vxf, false, 1);
    ASSERT_EQ(Converter(*plain, &fManager, 1)->Run(3), 0u);   // the mosaic stored as it is
    fDebug.fManager.RemoveKey(vxf, false);
    uint32_t plainLength = 0;
    const uint16_t* plainMosaic = reinterpret_cast<const uint16_t*>(StripBytes(*plain->fTarget, plainLength));
    const int32_t width = plain->fCapture.fRawWidth, height = plain->fCapture.fRawHeight;
    ASSERT_EQ(plainLength, uint32_t(width) * uint32_t(height) * 2);
    const std::vector<uint16_t> mosaic(plainMosaic, plainMosaic + size_t(width) * height);

    struct sCase {
        const char* fWhat;
        int32_t fTile;
        bool fOwnBuffer;
        int32_t fProcessors;
    } cases[] = {{"new output", 0, false, 1}, {"TileMulti 64", 64, false, 4}, {"given output", 0, true, 4}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::string tile = "TileMulti";
        if (c.fTile)
            fDebug.fManager.SetKey(tile, false, c.fTile);
        CCompressor compressor(fManager);
        auto import = LosslessCapture();
        auto data = Converter(*import, &fManager, c.fProcessors);
        data->fOnePass = false;
        data->fCompressorTask = &compressor.fTask;
        std::vector<uint8_t> given(size_t(width) * height * 2);
        if (c.fOwnBuffer) {
            data->fCompressBuffer = given.data();
            data->fCompressBufferSize = uint32_t(given.size());
        }
        ASSERT_EQ(data->Run(3), 0u);
        ASSERT_NE(data->fCompressor, nullptr);
        EXPECT_EQ(data->fCompressor->GetRowsEncoded(), uint32_t(height));
        uint32_t length = 0;
        const uint8_t* strip = StripBytes(*import->fTarget, length);
        ASSERT_NE(strip, nullptr);
        if (c.fOwnBuffer)
            EXPECT_EQ(strip, given.data());
        EXPECT_EQ(CRawImageFileData::GetDataFormat(import->fTarget.get(), kRawIfd), 3);

        // The one-call encode of the same mosaic.
        ASSERT_NE(data->fCorrectedPixels, nullptr);
        EXPECT_TRUE(std::equal(mosaic.begin(), mosaic.end(), data->fCorrectedPixels));
        std::vector<uint16_t> samples = mosaic;
        CLosslessJpegWriter writer(width, height, samples.data(), 8, 1);
        writer.SetRestartInterval(c.fTile);
        std::vector<uint8_t> encoded(size_t(writer.GetWorstCaseLength()));
        const int32_t encodedLength = writer.Encode(encoded.data(), int32_t(encoded.size()));
        ASSERT_GT(encodedLength, 0);
        EXPECT_EQ(length, uint32_t(encodedLength));
        EXPECT_TRUE(std::equal(strip, strip + std::min<uint32_t>(length, uint32_t(encodedLength)), encoded.data()));
        EXPECT_EQ(data->fCompressor->GetRestartOffsets(), writer.GetRestartOffsets());
        if (c.fTile)
            EXPECT_GE(data->fCompressor->GetRestartOffsets().size(), size_t(height / 64));

        // It decodes to the mosaic.
        CLosslessJpegReader reader;
        reader.SetExpectedFrame(uint16_t(width), uint16_t(height), 16, 1);
        reader.SetInput(strip, length);
        std::vector<uint16_t> decoded(mosaic.size());
        EXPECT_EQ(reader.Decode(decoded.data(), 1, -1), int32_t(decoded.size()));
        EXPECT_TRUE(decoded == mosaic);
        fDebug.fManager.RemoveKey(tile, false);
        delete[] data->fCorrectedPixels;   // the owner's, once kept
        data->fCorrectedPixels = nullptr;
    }

    // "VXFNoCompression": no compressor, the mosaic as it is.
    fDebug.fManager.SetKey(vxf, false, 1);
    CCompressor compressor(fManager);
    auto import = LosslessCapture();
    auto data = Converter(*import, &fManager, 1);
    data->fOnePass = false;
    data->fCompressorTask = &compressor.fTask;
    ASSERT_EQ(data->Run(3), 0u);
    EXPECT_EQ(data->fCompressor, nullptr);
    EXPECT_EQ(CRawImageFileData::GetDataFormat(import->fTarget.get(), kRawIfd), 1);
    delete[] data->fCorrectedPixels;
    data->fCorrectedPixels = nullptr;
}

// A compressor whose thread ends before it has encoded every row: the save fails with its line
// instead of waiting for ever.
TEST_F(CameraDataStream, ACompressorThatEndedFailsTheSave)
{
    CCompressor compressor(fManager);
    compressor.Quit();   // ends before the requests it will be sent
    auto import = LosslessCapture();
    auto data = Converter(*import, &fManager, 1);
    data->fOnePass = false;
    data->fCompressorTask = &compressor.fTask;
    TakeLogEntries();
    EXPECT_EQ(data->Run(3), 0x80C90002u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "the background compressor ended without encoding every row"));
    EXPECT_EQ(data->fCompressor, nullptr);
    compressor.fEndsExpected = 1;   // the conversion took the loop's answer to the quit
}

// The raw-correction path end to end: its bits reach the target's flags, and signed samples give
// the black level 512; a calibration frame larger than the capture's buffer fails the save.
TEST_F(CameraDataStream, TheRawCorrectionPathEndToEnd)
{
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 320;
    p.fHeight = 240;
    p.fEncoding = 1;
    auto import = Load(p, 0x400);
    auto data = std::make_unique<CCameraData>(nullptr, nullptr, false, import->fTarget.get());
    data->fSourceFileRaw = import->fSource.get();
    data->fSourceBuffer = import->fBytes.data();
    data->fSourceLength = int32_t(import->fBytes.size());
    data->fConversion = import->fCalibration.get();
    data->fUseRawCorrection = true;
    data->fFullRawCorrection = true;
    data->SetCorrectionBits(0x4000 | 0x100000000ull);
    EXPECT_EQ(data->fRawCorrectionBits, uint64_t(0x800 | 0x1000 | 0x2000 | 0x8000 | 0x8000000 | 0x10000000 |
                                                 0x20000000 | 0x40000000));
    EXPECT_EQ(data->fBlackOffset, 512);
    ASSERT_TRUE(data->SetupCalibration(import->fFlags | 0x100000000ull, 0));
    EXPECT_EQ(CRawImageFileData::GetRawCorrectionFlags(import->fTarget.get()) & data->fRawCorrectionBits,
              data->fRawCorrectionBits);
    int32_t black = 0;
    EXPECT_TRUE(CRawImageFileData::GetBlackLevel(import->fTarget.get(), black));
    EXPECT_EQ(black, 512);
    EXPECT_EQ(data->Run(3), 0u);

    // The block inside the capture claims more rows than the capture has.
    auto damaged = Load(p, 0x400);
    const std::vector<uint8_t>& block = damaged->fCapture.fCalibrationBlock;
    auto at = std::search(damaged->fBytes.begin(), damaged->fBytes.end(), block.begin(), block.begin() + 64);
    ASSERT_NE(at, damaged->fBytes.end());
    const uint16_t rows = uint16_t(damaged->fCapture.fRawHeight + 500);
    std::memcpy(&*(at + 46), &rows, 2);
    damaged->fStream = std::make_unique<CMemoryFileStream>(true, damaged->fBytes);
    CRawImageFileData reread(damaged->fSource.get(), damaged->fStream.get());
    damaged->fCalibration.reset(reread.CreateCalibration(damaged->fFlags, 0));
    ASSERT_NE(damaged->fCalibration->GetHeader(), nullptr);
    auto refused = Converter(*damaged, nullptr, 1);
    refused->fUseRawCorrection = true;
    refused->SetCorrectionBits(0);
    TakeLogEntries();
    EXPECT_EQ(refused->Run(3), 0x80C90002u);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.find("RawCorrection, a frame of") != line.npos; }),
              1);
}
