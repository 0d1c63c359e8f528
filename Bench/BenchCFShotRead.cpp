// A tethered 100-megapixel shot of 4192-word rows (4096 x 24420 image samples, as the streamed
// correction's own benchmark generates it) read from the simulated back by
// CCamera::ReadMorvaneCFShot through the first-generation driver, with zero transfer time on the
// virtual clock, in the driver's blocks of 2,048,000 bytes, through the streamed correction into
// the raw plane and building the preview as the blocks arrive; against
// CStreamedShotCorrection::Feed of the same frame in chunks of 1,048,576 words on one thread,
// in alternating rounds (the first side alternates too), medians printed. Goal: at most 1.3
// times the Feed alone; the read's rate is printed beside the 80 MB/s link. On a loaded machine
// the wall times stretch unevenly: the ratio of the medians of the thread's processor time is
// printed too, with the load average. The simulated back's own work (its copies of each block
// and the check sums of its command log), which a real back's transfer does not cost the host,
// is in the read's figure: a plain read of the same shot (no correction, no preview: the
// transfer and one copy into the raw plane), in the same rounds, shows its size.
#include "../Device/DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "MemoryFileStream.h"
#include "SimFixture.h"
#include "UCamera.h"
#include "UCaptureGenerator.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UShotGenerator.h"
#include "USimReads.h"
#include "USimSlots.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <memory>
#include <vector>

namespace {
constexpr uint32_t kSlot = 3;
constexpr uint32_t kImageId = 41;
constexpr size_t kChunk = 1048576;
constexpr double kLinkBytesPerSecond = 80e6;
constexpr int kRounds = 5;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double LoadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : 0;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class CShotDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fCaptureRecord;
    using CQuellmarinHW::fDataSource;
    using CQuellmarinHW::fStorage;

    void PutEntry(int32_t slot, uint32_t id, uint32_t bytes)
    {
        sSlotRecord record;
        record.fState = 2;
        record.fTotalSize = bytes;
        record.fCurrentSize = bytes;
        record.fImageId = int32_t(id);
        record.fFinished = true;
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fSlots.fCount = 0;
        InsertSlotEntry(0, slot, record);
        fSlots.fEntries[0].fExposureTime = 8;
        fSlots.fNewestId = std::max(fSlots.fNewestId, int32_t(id));
    }
};

class CShotCamera : public CDriverCamera {
public:
    using CCamera::AllocateRawBuffer;
    using CCamera::fCameraState;
    using CCamera::fSensorType;
};

// The generated shot: 4192-word rows, listed defects, saturated samples and a bright column, a
// calibration with knots, so that every step of the correction runs.
const sTetheredShot& Shot()
{
    static const sTetheredShot shot = [] {
        sShotParameters p;
        p.fWidth = 4096;
        p.fHeight = 24420;
        p.fDarkRows = 20;
        p.fTop = 24;
        p.fSaturated = p.fDefects = p.fLinearisation = true;
        p.fBrightColumns = 1;
        sTetheredShot s = MakeTetheredShot(p);
        s.fCalibration = sCalibrationBlock();
        return s;
    }();
    return shot;
}

// The header block the back sends in front of a shot: a small capture of the generator's.
std::vector<uint8_t> ShotHeader()
{
    sCaptureParameters p;
    p.fSeed = 5;
    p.fSensorType = 10;
    p.fWidth = 240;
    p.fHeight = 160;
    p.fPreviewWidth = 24;
    p.fPreviewHeight = 16;
    p.fCaptureId = kImageId;
    p.fReservedGap = 0;
    p.fEncoding = 1;
    sCaptureResult capture;
    std::string why;
    if (MakeCapture(p, capture, &why) != 0)
        return {};
    std::vector<uint8_t> header = CSimReads::HeaderOf(capture);
    if (header.size() < 4096)
        header.resize(4096, 0);
    return header;
}

bool Load(CStreamedShotCorrection& correction)
{
    std::vector<uint8_t> block = Shot().fBlock;
    CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
    stream.SetByteOrder(false);
    return correction.LoadCalibration(stream, false);
}

sSimBackConfig ZeroTimeConfig()
{
    sSimBackConfig config;
    config.fTransferBytesPerSecond = 0;
    config.fCommandMilliseconds = 0;
    return config;
}

// The back with the shot in its slot, the first-generation driver and the controller with a raw
// buffer of the frame's size and a preview of a quarter of it.
struct sShotScene {
    sShotScene() : fSim(ZeroTimeConfig())
    {
        fDriver = InstallDriver<CShotDriver>(fCamera, fHw);
        fDriver->Attach(1, 200);
        fDriver->fStorage.fHeaderSize = 4096;
        fSim.Back().SetFirmwareRevision(200);
        fSim.Clock().Advance(1000);
        fCamera.fCameraState = 2;
        fCamera.fSensorType = 10;
        const sTetheredShot& shot = Shot();
        fData.resize(shot.fRaw.size() * 2);
        std::memcpy(fData.data(), shot.fRaw.data(), fData.size());
        fSim.Back().Reads().SetHeader(kSlot, ShotHeader());
        bool changed = false;
        fReady = fCamera.AllocateRawBuffer(shot.fRowWords, shot.fRows, changed) &&
                 fCamera.RawPlaneCapacity() >= int64_t(shot.fRaw.size());
        fDocument = std::make_unique<CRawImageFile>(nullptr, "/nonexistent/shot.kvw", 0);
        fCamera.GetCaptureInfo().Begin(fDocument.get());
        CRawImageBuffer* raw = fCamera.GetRawBuffer();
        fCamera.SetPreviewTarget(nullptr, nullptr, 4, 1);
        sRawPreviewRequest request;
        request.fFactor = 4;
        request.fBottom = raw->GetHeight();
        request.fRight = raw->GetWidth();
        raw->SetupPreview(request);
    }
    ~sShotScene() { fCamera.GetCaptureInfo().Begin(nullptr); }

    // The shot waits in the slot again, current.
    bool PutData()
    {
        fSim.Back().Reads().SetPicture(kSlot, fData);
        std::vector<sSimSlot> slots(kSlot + 1, sSimSlot{0, 0, 0, 0, 0, 0});
        slots[kSlot] = sSimSlot{2, uint32_t(fData.size()), uint32_t(fData.size()), kImageId, 0, CSimSlots::kFinishedFlag};
        fSim.Back().Slots().SetSlots(slots);
        fDriver->PutEntry(int32_t(kSlot), kImageId, uint32_t(fData.size()));
        if (fDriver->SendSlotCommand(true, int32_t(kSlot)) != 0)
            return false;
        fDriver->fCaptureRecord.fDataLength = uint32_t(fData.size());
        fDriver->fDataSource = 1;
        return true;
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CShotCamera fCamera;
    CShotDriver* fDriver = nullptr;
    std::unique_ptr<CRawImageFile> fDocument;
    std::vector<uint8_t> fData;
    bool fReady = false;
};

void BM_CFShotReadStreamed(benchmark::State& state)
{
    const sTetheredShot& shot = Shot();
    sShotScene scene;
    CStreamedShotCorrection reading, feeding;
    if (!scene.fReady || !Load(reading) || !Load(feeding)) {
        state.SkipWithError("the raw buffer or the calibration cannot be made");
        return;
    }
    std::vector<uint16_t> buffer(size_t(scene.fCamera.RawPlaneCapacity()));
    std::vector<double> reads, feeds, plains, readCpu, feedCpu;
    bool same = true;
    auto readRound = [&] {
        if (!scene.PutData())
            return -1.0;
        const double start = Now(), cpu = ThreadSeconds();
        const int32_t result = scene.fCamera.ReadMorvaneCFShot(0, 1, 1, uint32_t(scene.fData.size()), &reading,
                                                              nullptr, true, nullptr, nullptr, nullptr, 0, nullptr);
        const double seconds = Now() - start;
        readCpu.push_back(ThreadSeconds() - cpu);
        return result == 0 ? seconds : -1.0;
    };
    auto plainRound = [&] {
        if (!scene.PutData())
            return -1.0;
        const double start = Now();
        const int32_t result = scene.fCamera.ReadMorvaneCFShot(0, 1, 1, uint32_t(scene.fData.size()), nullptr,
                                                              nullptr, false, nullptr, nullptr, nullptr, 0, nullptr);
        const double seconds = Now() - start;
        return result == 0 ? seconds : -1.0;
    };
    auto feedRound = [&] {
        const double start = Now(), cpu = ThreadSeconds();
        feeding.Reset();
        for (size_t at = 0; at < shot.fRaw.size(); at += kChunk) {
            const size_t size = std::min(kChunk, shot.fRaw.size() - at);
            feeding.Feed(shot.fRaw.data() + at, int32_t(size), buffer.data(), buffer.size(), ~0u);
        }
        benchmark::DoNotOptimize(buffer.data());
        feedCpu.push_back(ThreadSeconds() - cpu);
        return Now() - start;
    };
    for (auto _ : state)
        for (int round = 0; round < kRounds; ++round) {
            double r = 0, f = 0;
            if (round % 2 == 0) {
                r = readRound();
                f = feedRound();
            } else {
                f = feedRound();
                r = readRound();
            }
            if (r < 0) {
                state.SkipWithError("the shot's read failed");
                return;
            }
            // The raw plane the read made is the correction's of the whole frame.
            if (round == 0) {
                const uint16_t* plane = scene.fCamera.GetRawBuffer()->GetPlane(CRawImageBuffer::kRawPlane);
                same = std::equal(buffer.begin(), buffer.begin() + ptrdiff_t(shot.fRaw.size()), plane);
            }
            const double plain = plainRound();
            if (plain < 0) {
                state.SkipWithError("the shot's plain read failed");
                return;
            }
            reads.push_back(r);
            feeds.push_back(f);
            plains.push_back(plain);
        }
    if (!same) {
        state.SkipWithError("the raw plane differs from the correction of the whole frame");
        return;
    }
    const double r = Median(reads), f = Median(feeds);
    const double cpuRatio = Median(readCpu) / Median(feedCpu);
    const double bytes = double(scene.fData.size());
    state.counters["ratio"] = r / f;
    state.counters["cpu_ratio"] = cpuRatio;
    state.counters["MB/s"] = bytes / r / 1e6;
    state.counters["plain_ms"] = Median(plains) * 1000;
    std::printf("Shot of %d rows of %d words (%.1f MB), %d rounds: ReadMorvaneCFShot with the streamed correction "
                "and the preview %.0f ms (%.0f MB/s, %.2f x the 80 MB/s link), Feed alone %.0f ms: %.2f x the Feed "
                "(goal at most 1.3); processor time %.0f against %.0f ms: %.2f x; plain read (the simulated "
                "back's transfer and a copy into the plane) %.0f ms; load %.1f\n",
                int(shot.fRows), int(shot.fRowWords), bytes / 1e6, int(reads.size()), r * 1000, bytes / r / 1e6,
                bytes / r / kLinkBytesPerSecond, f * 1000, r / f, Median(readCpu) * 1000, Median(feedCpu) * 1000,
                cpuRatio, Median(plains) * 1000, LoadAverage());
}
BENCHMARK(BM_CFShotReadStreamed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}   // namespace
