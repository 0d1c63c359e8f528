// Decoding a compressed capture while the fetcher still receives it: a fetcher on its own
// thread makes the capture's bytes available in bursts with pauses.
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"
#include "ULosslessReaderFetcher.h"
#include "UMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

namespace {
// The one id the scripted fetcher answers to; another id, such as kCapture + 1 below, gets neither
// bytes nor capture data.
constexpr int32_t kCapture = 17;

// Run's thread appends bursts under the fetcher's mutex and ReadCaptureData reads under the same
// mutex, so a read sees a burst whole or not at all. fGone is tested and set outside that lock and
// is therefore atomic.
class CScriptedFetcher : public CCaptureFetcher {
public:
    // A capture of `expected` bytes in a buffer of that size.
    explicit CScriptedFetcher(int64_t expected) : fData(kCapture, nullptr, 0)
    {
        fData.SetBuffer(CCaptureData::NewBuffer(uint32_t(expected)), uint32_t(expected), false);
    }
    ~CScriptedFetcher() override
    {
        // The thread uses this object's members, so it has to end before they go; destroying a
        // joinable std::thread would also call std::terminate. Without a Run there is nothing to
        // join.
        if (fThread.joinable())
            fThread.join();
    }

    // Writes `bytes` in bursts of `burst` bytes with `pause` between them; with `vanishAt`
    // the capture disappears once that many bytes are written.
    void Run(const std::vector<uint8_t>& bytes, size_t burst, std::chrono::milliseconds pause, size_t vanishAt = SIZE_MAX)
    {
        // The bytes are captured by reference, so the vector must outlive the thread; the tests
        // declare it before the fetcher, which is then destroyed first and joins.
        fThread = std::thread([this, &bytes, burst, pause, vanishAt] {
            for (size_t done = 0; done < bytes.size();) {
                // Checked between bursts only: with bursts of 1000 and vanishAt 2500 the capture
                // goes after 3000 bytes.
                if (done >= vanishAt) {
                    fGone = true;
                    return;
                }
                const size_t n = std::min(burst, bytes.size() - done);
                {
                    CMutexProtector lock(GetMutex());
                    fData.WriteImageBlock(bytes.data() + done, int32_t(n), done + n == bytes.size());
                }
                done += n;
                // The pause lies outside the lock's block, so the reader can take the mutex while
                // the thread sleeps.
                std::this_thread::sleep_for(pause);
            }
        });
    }

    int32_t ReadCaptureData(int32_t id, uint8_t* destination, int32_t maximum, bool* endOfData, bool* decodeError) override
    {
        *endOfData = false;
        *decodeError = false;
        if (id != kCapture || fGone)
            return 0;
        CMutexProtector lock(GetMutex());
        // Taken under the same lock as the read. The end is reported only when everything has
        // arrived and this read gave nothing, so the last bytes come with endOfData false and the
        // call after them ends the capture.
        const bool complete = fData.RemainingDataNeeded() == 0;
        const int32_t n = fData.ReadImageBlock(destination, maximum);
        *endOfData = complete && n == 0;
        return n;
    }
    CCaptureData* CaptureDataForID(int32_t id) override { return id == kCapture && !fGone ? &fData : nullptr; }

private:
    CCaptureData fData;
    std::atomic<bool> fGone{false};
    std::thread fThread;
};

// CPU time of the calling thread alone: time asleep and the fetcher thread's work do not count.
double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A ramp of 3 per column plus noise of 0 to 299. The fixed seed gives the same picture on each
// call; at 480 columns the values stay at or below 2000 + 1437 + 299 = 3736.
std::vector<uint16_t> Mosaic(int32_t x, int32_t y)
{
    std::vector<uint16_t> image(size_t(x) * y);
    std::mt19937 random(5);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint16_t(2000 + (i % size_t(x)) * 3 + random() % 300);
    return image;
}

// Takes the image by value because the writer is handed a non-const pointer. A length of 0 or less
// comes back as an empty vector, which the caller can test.
std::vector<uint8_t> Encode(std::vector<uint16_t> image, int32_t x, int32_t y, int32_t predictor)
{
    CLosslessJpegWriter writer(x, y, image.data(), predictor, 1);
    std::vector<uint8_t> out(size_t(writer.GetWorstCaseLength()));
    const int32_t length = writer.Encode(out.data(), int32_t(out.size()));
    out.resize(length > 0 ? size_t(length) : 0);
    return out;
}
}   // namespace

TEST(LosslessReaderFetcher, DecodesWhileTheCaptureArrives)
{
    const int32_t x = 480, y = 64;
    const std::vector<uint16_t> image = Mosaic(x, y);
    for (int32_t predictor : {8, 6}) {
        SCOPED_TRACE(predictor);
        const std::vector<uint8_t> stream = Encode(image, x, y, predictor);
        ASSERT_FALSE(stream.empty());
        CScriptedFetcher fetcher(int64_t(stream.size()));
        // The noise alone needs more than 8 bits a sample, so 30720 samples fill over 30000 bytes:
        // at least eleven bursts, with ten pauses of 20 ms before the last one, well above the
        // 0.05 s expected below.
        fetcher.Run(stream, 3000, std::chrono::milliseconds(20));
        CLosslessReaderFetcher reader(&fetcher, kCapture);
        reader.SetExpectedFrame(x, y, 16, 1);
        std::vector<uint16_t> out(image.size(), 0);
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = ThreadCpuSeconds();
        int32_t result = 0;
        // Steps of 5000 samples end inside rows (5000 = 10 x 480 + 200), so the reader has to
        // resume in the middle of a row; the last step asks for the remaining 720.
        for (size_t done = 0; done < out.size() && result == 0; done += 5000)
            result = reader.Decode(out.data() + done, int32_t(std::min<size_t>(5000, out.size() - done)));
        const double cpu = ThreadCpuSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, image);
        // The reader waited for most of the bursts' pauses without spinning.
        EXPECT_GT(wall, 0.05);
        EXPECT_LT(cpu, wall / 3) << "cpu " << cpu << " s of " << wall << " s";
    }
}

TEST(LosslessReaderFetcher, ACaptureThatDisappearsEndsTheRead)
{
    const int32_t x = 256, y = 40;
    const std::vector<uint16_t> image = Mosaic(x, y);
    const std::vector<uint8_t> stream = Encode(image, x, y, 8);
    CScriptedFetcher fetcher(int64_t(stream.size()));
    // The capture goes at the first burst boundary at or past half of the stream, so the decoder
    // has a valid beginning but cannot finish.
    fetcher.Run(stream, 1000, std::chrono::milliseconds(2), stream.size() / 2);
    CLosslessReaderFetcher reader(&fetcher, kCapture);
    reader.SetExpectedFrame(x, y, 16, 1);
    std::vector<uint16_t> out(image.size(), 0);
    EXPECT_EQ(reader.Decode(out.data(), 0), -1);
    EXPECT_LT(reader.GetRowsHandedOut(), y);
    // An unknown capture has no data at all.
    CLosslessReaderFetcher unknown(&fetcher, kCapture + 1);
    unknown.SetExpectedFrame(x, y, 16, 1);
    EXPECT_EQ(unknown.Decode(out.data(), 0), -1);
}
