// The download of a 100-megapixel lossless capture from a tethered back that sends as fast as it
// is asked (a protocol object serving the generator's capture from memory in blocks of
// 2,048,000 bytes):
//  - through CCaptureFetcher with decode on arrival (its fetch and decompressor threads), against
//    the whole-strip decode of the same stream from memory (CLosslessJpegReader::Decode); every
//    round of either side decodes into freshly allocated memory of the same kind (NewLargeBuffer,
//    as a capture's buffer is). Goals: at most 1.2 times the
//    decode alone, and at least three times the 80 MB/s wire rate.
//  - through CCaptureFetcherKvw writing the capture's KVW file, against a plain sequential write
//    of the file's bytes in blocks of the same size into the same folder. Both sides make the
//    file durable alike: the fetcher writes under a temporary name and names the file with a sync
//    of it and of the folder; the plain write goes to a temporary name too, is synced, renamed and
//    the folder synced. Goal: at most 1.2 times the plain write.
// The sides run in alternating rounds (the first side alternates too); medians are printed.
#include "InstalledStreamFactory.h"
#include "UAlignedBuffer.h"
#include "LargeCapture.h"
#include "UCameraHW.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureFetcherKvw.h"
#include "UCaptureGenerator.h"
#include "UFileReference.h"
#include "UHWInterface.h"
#include "ULosslessJpegReader.h"
#include "UQuellmarinHW.h"
#include "UStream.h"
#include "UTaskManagerMac.h"
#include "UTokenNameHandler.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr int32_t kBlock = 2048000;
constexpr double kWireRate = 80e6;     // bytes per second
constexpr int kRounds = 9;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The capture as the back holds it: the head of the file up to its preview strip (padded to the
// storage record's header size), the raw data it sends, and the samples those decode to.
struct sDownload {
    sCaptureResult fCapture;
    std::vector<uint8_t> fHeader;
    std::vector<uint8_t> fData;
    uint32_t fHeaderSize = 0;
    int32_t fId = 0x1001;
    std::string fError;
};

const sDownload& Download()
{
    static const sDownload download = [] {
        sDownload d;
        sCaptureParameters p = LargeCaptureParameters(3, 1);
        p.fCaptureId = uint32_t(d.fId);
        p.fKeepSamples = true;
        // A sensor type whose raw size the fetcher's header check leaves open.
        p.fSensorType = 10;
        std::string why;
        if (MakeCapture(p, d.fCapture, &why) != 0) {
            d.fError = "the capture cannot be made: " + why;
            return d;
        }
        const sCaptureResult& c = d.fCapture;
        const size_t headEnd = size_t(c.fPreviewOffset) + c.fPreviewByteCount;
        d.fHeaderSize = uint32_t((headEnd + 4095) / 4096 * 4096);
        d.fHeader.assign(c.fBytes.begin(), c.fBytes.begin() + ptrdiff_t(headEnd));
        d.fHeader.resize(d.fHeaderSize, 0);
        d.fData.assign(c.fBytes.begin() + c.fRawOffset, c.fBytes.begin() + c.fRawOffset + c.fRawByteCount);
        if (c.fTopDarkRows != 0 || c.fRawOffset + c.fRawByteCount != c.fBytes.size())
            d.fError = "the capture has data other than the raw strip behind its header";
        return d;
    }();
    return download;
}

class CPresentInterface : public CHWInterface {
public:
    int16_t SendCommand(const uint8_t*, uint32_t, void*, bool) override { return 0; }
};

// A back holding one remote capture, sending it from memory as fast as it is read: the header
// block, the calibration block and the data in blocks of the size asked for.
class CMemoryBack : public CCameraHW {
public:
    explicit CMemoryBack(const sDownload& download) : fDownload(download)
    {
        SetInterface(&fInterface);
        fStorage.fHeaderSize = download.fHeaderSize;
    }
    ~CMemoryBack() override { SetInterface(nullptr); }

    // The capture waits again, unread.
    void Reset()
    {
        std::lock_guard<std::mutex> lock(fLock);
        fWaiting = true;
        fCursor = 0;
    }

    int32_t TakePicture(int32_t type, int32_t, int32_t, int32_t, int32_t, bool) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (type != 5 || !fWaiting)
            return -1;
        fRecord.fDataLength = uint32_t(fDownload.fData.size());
        fCursor = 0;
        return 0;
    }
    bool GetCurrentMemorySlotState(sImageSlotEntry* entry) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (!fWaiting)
            return false;
        entry->fImageId = fDownload.fId;
        entry->fTotalSize = uint32_t(fDownload.fData.size());
        return true;
    }
    const sStorageRecord* GetStorageRecord() override { return &fStorage; }
    sCaptureRecord* GetCaptureRecord() override { return &fRecord; }
    int32_t GetTransferUnit() override { return 512; }
    int32_t ReadImageHeaderBlock(void* buffer, bool* preview, int32_t) override
    {
        std::memcpy(buffer, fDownload.fHeader.data(), fDownload.fHeaderSize);
        if (preview)
            *preview = true;
        return 0;
    }
    int32_t ReadCalibrationHeader(void* buffer, int32_t* length, int32_t, CProgress*) override
    {
        const std::vector<uint8_t>& block = fDownload.fCapture.fCalibrationBlock;
        const size_t n = std::min<size_t>(size_t(*length), block.size());
        std::memcpy(buffer, block.data(), n);
        *length = int32_t(n);
        return 0;
    }
    int32_t ReadData(void* buffer, int32_t* length, bool first, bool* last, bool, bool) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (!buffer) {
            *length = 0;
            return 0;
        }
        if (first)
            fCursor = 0;
        if (fRecord.fDataLength == 0)
            fRecord.fDataLength = uint32_t(fDownload.fData.size());
        const size_t n = std::min<size_t>(size_t(std::max(*length, 0)), fDownload.fData.size() - fCursor);
        std::memcpy(buffer, fDownload.fData.data() + fCursor, n);
        fCursor += n;
        *length = int32_t(n);
        *last = fCursor >= fDownload.fData.size();
        return 0;
    }
    void NextRemote(int32_t) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        fWaiting = false;
        fCursor = 0;
    }
    int32_t CountRemoteImages(bool, int32_t*, int32_t* remaining) override
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (remaining)
            *remaining = 0;
        return fWaiting ? 1 : 0;
    }
    int32_t MaxBlockSize() override { return kBlock; }
    int32_t MaxBufferSize() override { return kBlock; }
    bool HasPendingRemoteCapture() override { return true; }
    void SetRemoteCapture(uint8_t) override {}
    int32_t TakePictureFromCamera() override { return 0; }

private:
    const sDownload& fDownload;
    std::mutex fLock;
    CPresentInterface fInterface;
    sStorageRecord fStorage;
    sCaptureRecord fRecord;
    size_t fCursor = 0;
    bool fWaiting = true;
};

// One download through the fetcher's threads with decode on arrival; its seconds, or -1 when the
// capture did not arrive as the generator's samples.
double FetchRound(CMemoryBack& back, bool check)
{
    const sDownload& d = Download();
    back.Reset();
    CTaskManagerMac manager;
    CCaptureFetcher fetcher(&back, &manager);
    const double start = Now();
    if (!fetcher.StartFetch(nullptr))
        return -1;
    // The caller sleeps between the fetcher's arrivals, as the capture manager does, rather than
    // take processor time from the fetch and decompressor threads.
    uint64_t seen = fetcher.ArrivalCount();
    while (fetcher.IsFetchBusy())
        seen = fetcher.WaitForArrival(seen, 1);
    const double seconds = Now() - start;
    if (!fetcher.IsDecompressing(d.fId))
        return -1;
    int32_t length = 0;
    const uint8_t* buffer = fetcher.GetCaptureBuffer(d.fId, &length);
    const size_t bytes = d.fCapture.fSamples.size() * 2;
    if (!buffer || size_t(length) < bytes || (check && std::memcmp(buffer, d.fCapture.fSamples.data(), bytes) != 0))
        return -1;
    return seconds;
}

// The whole-strip decode of the same stream into freshly allocated memory.
double DecodeRound(bool check)
{
    const sDownload& d = Download();
    const double start = Now();
    // The same kind of block the capture's buffer is.
    std::unique_ptr<uint16_t[], decltype(&std::free)> out(
        static_cast<uint16_t*>(NewLargeBuffer(d.fCapture.fSamples.size() * 2)), &std::free);
    if (!out)
        return -1;
    CLosslessJpegReader reader;
    reader.SetInput(d.fData.data(), uint32_t(d.fData.size()));
    reader.SetExpectedFrame(uint16_t(d.fCapture.fRawWidth), uint16_t(d.fCapture.fRawHeight), 16, 1);
    const int32_t decoded = reader.Decode(out.get(), 1, -1);
    benchmark::DoNotOptimize(out.get());
    const double seconds = Now() - start;
    if (decoded != int32_t(d.fCapture.fSamples.size()))
        return -1;
    if (check && !std::equal(d.fCapture.fSamples.begin(), d.fCapture.fSamples.end(), out.get()))
        return -1;
    return seconds;
}

void BM_CaptureDownloadDecoded(benchmark::State& state)
{
    const sDownload& d = Download();
    if (!d.fError.empty()) {
        state.SkipWithError(d.fError.c_str());
        return;
    }
    CMemoryBack back(d);
    std::vector<double> fetch, decode;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const bool check = round == 0;
            double f, s;
            if (round % 2 == 0) {
                f = FetchRound(back, check);
                s = DecodeRound(check);
            } else {
                s = DecodeRound(check);
                f = FetchRound(back, check);
            }
            if (f < 0 || s < 0) {
                state.SkipWithError(f < 0 ? "the fetched capture differs from the generator's samples"
                                          : "the decode differs from the generator's samples");
                return;
            }
            fetch.push_back(f);
            decode.push_back(s);
        }
    }
    const double f = Median(fetch), s = Median(decode);
    const double wire = double(d.fData.size()) / f / 1e6;
    state.counters["ratio"] = f / s;
    state.counters["MB/s"] = wire;
    std::printf("Capture download, %d x %d lossless (%.1f MB sent in blocks of %d bytes), %d rounds: fetch with "
                "decode on arrival %.0f ms (%.0f MB/s sent, %.2f x the 80 MB/s wire rate; goal at least 3), "
                "whole-strip decode from memory %.0f ms (%.0f MB/s): %.2f x the decode alone (goal at most 1.2)\n",
                d.fCapture.fRawWidth, d.fCapture.fRawHeight, double(d.fData.size()) / 1e6, kBlock, int(fetch.size()),
                f * 1000, wire, wire * 1e6 / kWireRate, s * 1000, double(d.fData.size()) / s / 1e6, f / s);
}
BENCHMARK(BM_CaptureDownloadDecoded)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct sScratch {
    sScratch()
    {
        char pattern[] = "/tmp/zr-download-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
    }
    ~sScratch()
    {
        std::error_code error;
        if (!fFolder.empty())
            fs::remove_all(fFolder, error);
    }
    std::string fFolder;
};

// One KVW file written by the fetcher on this thread, closed; its seconds, or -1.
double KvwRound(CMemoryBack& back, const std::string& folder, std::string* path)
{
    const sDownload& d = Download();
    back.Reset();
    CCaptureFetcherKvw fetcher(&back, nullptr, false, nullptr, nullptr);
    CCaptureNameHandler handler;
    handler.fPattern = {"Capture"};
    fetcher.SetOutput(handler, CFileSpec(folder.c_str()), false);
    const double start = Now();
    if (!fetcher.AddHeader(d.fHeader.data(), int32_t(d.fHeaderSize), false))
        return -1;
    bool finished = false;
    while (!finished) {
        finished = fetcher.ReadBlockFromHardware(d.fId);
        if (!finished && fetcher.GetReadErrorId() == d.fId)
            return -1;
    }
    CCaptureData* capture = fetcher.CaptureDataForID(d.fId);
    if (!capture || !capture->GetRawStream())
        return -1;
    *path = capture->GetRawStream()->GetFileSpec().GetPath();
    capture->SetFetched(true);
    fetcher.DeleteCapture(d.fId);
    return Now() - start;
}

// The same bytes written plainly, block after block, under a temporary name, synced, closed and
// renamed to `path`, the folder synced: as durable as the fetcher's named file.
double PlainRound(const std::vector<uint8_t>& bytes, const std::string& path)
{
    const std::string temporary = path + ".partial";
    const double start = Now();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, std::min<size_t>(kBlock, bytes.size() - at));
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        at += size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
        return -1;
    const int folder = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (folder < 0)
        return -1;
    ::fsync(folder);
    ::close(folder);
    return Now() - start;
}

void BM_CaptureDownloadKvwFile(benchmark::State& state)
{
    const sDownload& d = Download();
    if (!d.fError.empty()) {
        state.SkipWithError(d.fError.c_str());
        return;
    }
    CInstalledStreamFactory factory;
    sScratch scratch;
    CMemoryBack back(d);
    std::vector<double> kvw, plain;
    size_t fileBytes = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            std::string written;
            const std::string plainPath = scratch.fFolder + "/plain.bin";
            double k, p;
            if (round % 2 == 0) {
                k = KvwRound(back, scratch.fFolder, &written);
                p = PlainRound(d.fCapture.fBytes, plainPath);
            } else {
                p = PlainRound(d.fCapture.fBytes, plainPath);
                k = KvwRound(back, scratch.fFolder, &written);
            }
            std::error_code error;
            const uintmax_t size = written.empty() ? 0 : fs::file_size(written, error);
            fileBytes = size_t(size);
            // The raw data lands behind the header and calibration exactly as sent.
            bool same = k >= 0 && !error && size == d.fCapture.fBytes.size();
            if (same && round == 0) {
                std::vector<uint8_t> tail(d.fData.size());
                const int fd = ::open(written.c_str(), O_RDONLY);
                same = fd >= 0 && ::pread(fd, tail.data(), tail.size(), off_t(d.fCapture.fRawOffset)) == ssize_t(tail.size());
                if (fd >= 0)
                    ::close(fd);
                same = same && tail == d.fData;
            }
            fs::remove(written, error);
            fs::remove(plainPath, error);
            if (!same || p < 0) {
                state.SkipWithError(!same ? "the KVW file differs from the capture" : "the plain write failed");
                return;
            }
            kvw.push_back(k);
            plain.push_back(p);
        }
    }
    const double k = Median(kvw), p = Median(plain);
    state.counters["ratio"] = k / p;
    state.counters["MB/s"] = double(fileBytes) / k / 1e6;
    std::printf("KVW capture file of %.1f MB (%s, %d rounds, both synced): the KVW fetcher %.0f ms (%.0f MB/s), a "
                "plain sequential write of the same bytes %.0f ms (%.0f MB/s): %.2f x the plain write (goal at most "
                "1.2)\n",
                double(fileBytes) / 1e6, scratch.fFolder.c_str(), int(kvw.size()), k * 1000,
                double(fileBytes) / k / 1e6, p * 1000, double(fileBytes) / p / 1e6, k / p);
}
BENCHMARK(BM_CaptureDownloadKvwFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}   // namespace
