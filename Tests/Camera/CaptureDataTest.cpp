// The buffer of one tethered capture: where its data goes (memory, a temporary file), how it
// grows, how it is read, lent and moved, and decoding on arrival through the real decompressor
// thread. Also the controller's capture record and the memory figure the download plans with.
#include "UCaptureData.h"
#include "UCaptureInfo.h"

#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UAlignedBuffer.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "ULosslessJpegWriter.h"
#include "UMemoryFigures.h"
#include "UStream.h"
#include "UTaskManagerMac.h"
#include "UThreadMessage.h"
#include "UWorkerTasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// 2^30 pages of 4096 bytes. With this much, the memory check never sends these small captures to a
// file, so a test that wants the file for lack of memory must lower the figure itself.
constexpr int64_t kPlentyPages = int64_t(1) << 30;      // 4 TiB

// The generator is seeded with a fixed number, so a failing comparison can be repeated with the
// same bytes. Callers pass different seeds to keep the data of different cases apart.
std::vector<uint8_t> Bytes(size_t count, uint32_t seed)
{
    std::vector<uint8_t> bytes(count);
    std::mt19937 random(seed);
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    return bytes;
}

// The caller passes the result to SetHeader, which takes it over, so no test deletes it. The
// leading dark area is rows times columns, and the raw size is two bytes for each sample of image
// and dark area together: 10 x 5 with 2 rows of 5 gives 2 x (50 + 10) = 120.
CCaptureHeader* NewHeader(uint16_t width, uint16_t height, bool compressed, int16_t leadRows = 0, int16_t leadColumns = 0)
{
    auto* header = new CCaptureHeader(nullptr);
    CCaptureSettings& settings = header->GetSettings();
    settings.fRawWidth = width;
    settings.fRawHeight = height;
    settings.fRawIsJpeg = compressed ? 1 : 0;
    settings.fTopBlackSizeMax = leadRows;
    settings.fTopBlackSizeMin = leadColumns;
    return header;
}

// Everything that can be read from the capture, in reads of `step` bytes.
std::vector<uint8_t> ReadAll(CCaptureData& data, int32_t step = 1000)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> piece(static_cast<size_t>(step), 0);
    // Reading moves the capture's own position, so a second call continues where the first one
    // ended. Only n bytes are appended because the last piece is usually short: 120 bytes in steps
    // of 7 come as 17 full pieces and one byte.
    for (int32_t n; (n = data.ReadImageBlock(piece.data(), step)) > 0;)
        out.insert(out.end(), piece.begin(), piece.begin() + n);
    return out;
}

std::vector<uint8_t> EncodeLossless(std::vector<uint16_t> samples, int32_t width, int32_t height)
{
    CLosslessJpegWriter writer(width, height, samples.data(), 1, 1);
    std::vector<uint8_t> stream(size_t(writer.GetWorstCaseLength()));
    // The buffer is allocated for the worst case and then cut to the length Encode reports. A
    // negative result is raised to 0 first, since converted to size_t it would ask for an enormous
    // vector.
    stream.resize(size_t(std::max(writer.Encode(stream.data(), int32_t(stream.size())), 0)));
    return stream;
}

// Copies the samples in the machine's own byte order, which is also the order in which the decoded
// buffer is expected to hold them.
std::vector<uint8_t> AsBytes(const std::vector<uint16_t>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// A decompressor that keeps a copy of every record it is given, as it arrives.
class CRecordingDecompressor : public CTaskCaptureDecompressor {
public:
    struct sSeen {
        bool fStart;
        uint32_t fByteCount, fCapacity;
        uint8_t fLastBlock;
        uint64_t fSourceSum;
    };
    // Hands out a copy made under the lock, because the worker thread may be appending while the
    // test thread looks.
    std::vector<sSeen> Seen()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fSeen;
    }

protected:
    void HandleRequest(const CThreadMessage& request, CThreadMessage& answer) override
    {
        // The payload carries the address of the sender's record as an integer. A request without
        // one is not recorded but still goes on to the base class. A record without an output
        // pointer counts as the start of a capture.
        if (const auto* block = reinterpret_cast<const sDecompressBlock*>(uintptr_t(request.GetPayload()))) {
            uint64_t sum = 0;
            for (uint32_t i = 0; block->fBytes && i < block->fByteCount; ++i)
                sum = sum * 31 + block->fBytes[i];
            // Taken only after the sum is done, so the lock covers just the append and never the
            // walk over a whole block.
            std::lock_guard<std::mutex> lock(fMutex);
            fSeen.push_back({block->fOutput == nullptr, block->fByteCount, block->fOutputCapacity, block->fLastBlock, sum});
        }
        // The record is kept before the real decoding runs, so a test that has collected the
        // answer to a block also finds that block in Seen().
        CTaskCaptureDecompressor::HandleRequest(request, answer);
    }

private:
    std::mutex fMutex;
    std::vector<sSeen> fSeen;
};

class CaptureDataTest : public testing::Test {
public:
    // Discards what earlier tests logged, so that a later LogHas finds only messages of the
    // running test.
    void SetUp() override { TakeLogEntries(); }
    // Runs after the test body, whose captures are locals and therefore already gone. Their
    // destructors may still wait for an answer, so the workers must keep running until here.
    void TearDown() override
    {
        for (auto& worker : fWorkers) {
            CThreadMessage quit(kMessageQuit);
            worker->PostToThread(quit);
            CThreadMessage message;
            // Answers that are still queued are read and dropped until the worker returns the quit
            // message. Only then has it finished with its queues and may the object be destroyed.
            do
                worker->ReceiveFromThread(message, true);
            while (message.GetType() != kMessageQuit);
        }
    }
    // Both queues must be set before the thread starts, since it uses them from its first step.
    // The fixture keeps ownership and a capture merely borrows the pointer, which is why one
    // decompressor can serve several captures in turn. Moving the unique_ptr into the vector does
    // not move the object, so the raw pointer stays valid.
    template <class T = CTaskCaptureDecompressor> T* StartDecompressor()
    {
        auto worker = std::make_unique<T>();
        T* raw = worker.get();
        worker->SetToThreadQueue(fManager.NewMessageQueue());
        worker->SetFromThreadQueue(fManager.NewMessageQueue());
        EXPECT_EQ(fManager.StartThread(worker.get()), 0);
        fWorkers.push_back(std::move(worker));
        return raw;
    }

    CInstalledDebugManager<> fDebug;
    CAvailableMemoryOverride fMemory{kPlentyPages};
    CTaskManagerMac fManager;
    // Declared last and therefore destroyed first, while the task manager that handed out the
    // queues still exists.
    std::vector<std::unique_ptr<CTask>> fWorkers;
};

// A capture of the generator's scene as a back sends it: the leading dark rows plain, then the
// lossless stream; the samples it decodes to.
struct sSceneCapture {
    sSceneCapture(int32_t width, int32_t height)
    {
        sCaptureParameters parameters;
        parameters.fWidth = width;
        parameters.fHeight = height;
        parameters.fEncoding = 3;
        parameters.fCalibration = "full";
        std::string error;
        // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor,
        // so failures here are only recorded and the test goes on.
        EXPECT_EQ(MakeCapture(parameters, fCapture, &error), 0) << error;
        fHeader = std::make_unique<CCaptureHeader>(fCapture.fBytes.data(), uint32_t(fCapture.fBytes.size()));
        EXPECT_TRUE(fHeader->ReadTiffHeader(true));
        // The device sends the dark rows as plain 16-bit samples and the encoded image straight
        // after them. The expected data starts with the very same bytes, so the decoder has to
        // pass that part through unchanged before it starts on the stream.
        fDevice = AsBytes(fCapture.fTopDark);
        fDevice.insert(fDevice.end(), fCapture.fBytes.begin() + fCapture.fRawOffset,
                       fCapture.fBytes.begin() + fCapture.fRawOffset + fCapture.fRawByteCount);
        fExpected = AsBytes(fCapture.fTopDark);
        const std::vector<uint8_t> image = AsBytes(fCapture.fSamples);
        fExpected.insert(fExpected.end(), image.begin(), image.end());
    }
    // A header of its own for each capture that takes it over.
    CCaptureHeader* NewCaptureHeader() const
    {
        // Only the settings are copied. The scene's own header cannot be handed out, because a
        // capture owns the header it is given and the scene would be left with a dead pointer.
        auto* header = new CCaptureHeader(nullptr);
        header->GetSettings() = fHeader->GetSettings();
        return header;
    }

    // Stands before fHeader so that it is destroyed after it: the header is built over the bytes
    // held here.
    sCaptureResult fCapture;
    std::unique_ptr<CCaptureHeader> fHeader;
    std::vector<uint8_t> fDevice, fExpected;
};
}   // namespace

// One table of what a capture does with the blocks it is given and how they come out again.
TEST_F(CaptureDataTest, StoresGrowsCutsSpillsAndReadsBack)
{
    struct sCase {
        const char* fName;
        // The cases reach the memory figure and the decompressor through this reference. C++ does
        // not let a derived test use protected members through a reference to the base, so the
        // fixture's members have to be public.
        std::function<void(CaptureDataTest&)> fRun;
    };
    const sCase cases[] = {
        {"a write before any header throws",
         [](CaptureDataTest&) {
             CCaptureData data(1, nullptr, 0);
             const uint8_t block[4] = {};
             // Written out instead of EXPECT_THROW because the text of the exception is checked as
             // well as its type.
             try {
                 data.WriteImageBlock(block, 4, false);
                 ADD_FAILURE() << "no exception";
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ(e.what(), "CCaptureData: Need header before writing image data!");
             }
             EXPECT_THROW(data.RemainingDataNeeded(), std::runtime_error);
         }},
        {"an undecoded compressed capture starts at 0.77 of its raw size and grows by 20,000,000 bytes",
         [](CaptureDataTest&) {
             CCaptureData data(1, nullptr, 0);
             data.SetHeader(NewHeader(100, 50, true));                  // R = 10,000
             const std::vector<uint8_t> bytes = Bytes(7700 + 300, 1);
             ASSERT_EQ(data.WriteImageBlock(bytes.data(), 5000, false), 0);
             EXPECT_EQ(data.GetRawBufferSize(), 7700u);
             EXPECT_EQ(data.GetExpectedSize(), 0u);
             // 5,000 bytes fitted into the first 7,700, but 8,000 do not, so the buffer grows by
             // the fixed step. Marking this block as the last does not complete the capture: the
             // encoded length cannot be worked out from the header, and the expected size stays 0
             // until SetRawSize supplies it.
             ASSERT_EQ(data.WriteImageBlock(bytes.data() + 5000, 3000, true), 0);
             EXPECT_EQ(data.GetRawBufferSize(), 7700u + 20000000u);
             EXPECT_EQ(data.GetExpectedSize(), 0u);                      // still unknown
             EXPECT_FALSE(data.IsAllDataReady());
             EXPECT_EQ(ReadAll(data), bytes);
             // The fetcher learns the real length from the device.
             data.SetRawSize(8000);
             EXPECT_TRUE(data.IsAllDataReady());
             EXPECT_EQ(data.RemainingDataNeeded(), 0);
         }},
        {"a known-size capture keeps what fits and is complete",
         [](CaptureDataTest&) {
             CCaptureData data(1, nullptr, 0);
             data.SetHeader(NewHeader(10, 5, false, 2, 5));              // R = 2 x (50 + 10) = 120
             const std::vector<uint8_t> bytes = Bytes(200, 2);
             ASSERT_EQ(data.WriteImageBlock(bytes.data(), 100, false), 0);
             EXPECT_EQ(data.RemainingDataNeeded(), 20);
             EXPECT_EQ(data.NextBlockLength(0), 512u);
             // Only 20 of these 100 bytes have room. The other 80 are dropped and the write still
             // reports 0. That has to be so, because block lengths are rounded up to 512 and the
             // last block may bring more than the capture needs.
             ASSERT_EQ(data.WriteImageBlock(bytes.data() + 100, 100, true), 0);
             EXPECT_TRUE(data.IsAllDataReady());
             EXPECT_EQ(data.GetWrittenLength(), 120u);
             EXPECT_EQ(ReadAll(data, 7), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 120));
             // A block of length 0 changes nothing but the completion check.
             EXPECT_EQ(data.WriteImageBlock(nullptr, 0, true), 0);
             EXPECT_EQ(data.GetWrittenLength(), 120u);
         }},
        {"short of memory the data goes to a temporary file that goes with the capture",
         [](CaptureDataTest& test) {
             // R = 2,000,000: memory must exceed 216,000,000 bytes.
             test.fMemory.Set(216000000 / kMemoryPageSize);
             auto data = std::make_unique<CCaptureData>(1, nullptr, 0);
             data->SetHeader(NewHeader(1000, 1000, false));
             const std::vector<uint8_t> bytes = Bytes(2000000, 3);
             for (size_t at = 0; at < bytes.size(); at += 300000)
                 ASSERT_EQ(data->WriteImageBlock(bytes.data() + at, int32_t(std::min<size_t>(300000, bytes.size() - at)),
                                                 false), 0);
             ASSERT_NE(data->GetRawStream(), nullptr);
             EXPECT_EQ(data->GetRawImageData(), nullptr);
             // No write was marked as the last one. With a known size, the count of bytes written
             // is enough to complete the capture.
             EXPECT_TRUE(data->IsAllDataReady());
             // Starts at a value other than 0 to show that a refused loan also clears the length.
             uint32_t length = 7;
             EXPECT_EQ(data->LendBuffer(&length), nullptr);
             EXPECT_EQ(length, 0u);
             EXPECT_EQ(ReadAll(*data, 65536), bytes);
             // The path is copied now, because the stream that knows it is deleted together with
             // the capture.
             const std::string path = data->GetRawStream()->GetFileSpec().GetPath();
             EXPECT_TRUE(std::filesystem::exists(path)) << path;
             data.reset();
             EXPECT_FALSE(std::filesystem::exists(path)) << path;
             // With one page more, memory suffices.
             test.fMemory.Set(216000000 / kMemoryPageSize + 1);
             CCaptureData inMemory(2, nullptr, 0);
             inMemory.SetHeader(NewHeader(1000, 1000, false));
             ASSERT_EQ(inMemory.WriteImageBlock(bytes.data(), 1000, false), 0);
             EXPECT_NE(inMemory.GetRawImageData(), nullptr);
         }},
        {"a buffer is lent only before any read, and a lent buffer never moves to a file",
         [](CaptureDataTest&) {
             const std::vector<uint8_t> bytes = Bytes(120, 4);
             CCaptureData read(1, nullptr, 0);
             read.SetHeader(NewHeader(10, 6, false));
             ASSERT_EQ(read.WriteImageBlock(bytes.data(), 120, true), 0);
             uint8_t one;
             ASSERT_EQ(read.ReadImageBlock(&one, 1), 1);
             uint32_t length = 9;
             EXPECT_EQ(read.LendBuffer(&length), nullptr);
             EXPECT_EQ(length, 0u);
             // The move is allowed because nobody holds the buffer, and it keeps the reading
             // position: the reads afterwards begin at the second byte.
             EXPECT_TRUE(read.MoveToTemporaryStream());
             EXPECT_EQ(ReadAll(read), std::vector<uint8_t>(bytes.begin() + 1, bytes.end()));

             CCaptureData lent(2, nullptr, 0);
             lent.SetHeader(NewHeader(10, 6, false));
             ASSERT_EQ(lent.WriteImageBlock(bytes.data(), 100, false), 0);
             const uint8_t* buffer = lent.LendBuffer(&length);
             ASSERT_NE(buffer, nullptr);
             EXPECT_EQ(length, 100u);
             EXPECT_TRUE(lent.IsBufferShared());
             // Moving would release memory the borrower still points to, so the capture refuses,
             // creates no stream and leaves the bytes where they are.
             EXPECT_FALSE(lent.MoveToTemporaryStream());
             EXPECT_EQ(lent.GetRawStream(), nullptr);
             EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 100), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));
         }},
        {"reads give only what was written, and nothing is counted that was not copied",
         [](CaptureDataTest&) {
             CCaptureData data(1, nullptr, 0);
             data.SetHeader(NewHeader(10, 6, false));
             uint8_t out[200];
             EXPECT_EQ(data.ReadImageBlock(out, 200), 0);           // empty
             const std::vector<uint8_t> bytes = Bytes(50, 5);
             ASSERT_EQ(data.WriteImageBlock(bytes.data(), 50, false), 0);
             // This read must not move the position either, or the next one would not return all
             // 50 bytes.
             EXPECT_EQ(data.ReadImageBlock(nullptr, 10), 0);        // null destination
             EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureData::ReadImageBlock, buffer NULL!"));
             EXPECT_EQ(data.ReadImageBlock(out, 200), 50);
             EXPECT_EQ(std::vector<uint8_t>(out, out + 50), bytes);
             EXPECT_EQ(data.ReadImageBlock(out, 200), 0);
             // Bytes counted by someone else beyond the buffer's end are never read from memory.
             data.AddWrittenLength(100);
             EXPECT_EQ(data.ReadImageBlock(out, 200), 0);
             EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureData::ReadImageBlock exceeding buffer"));
             EXPECT_EQ(data.GetReadPosition(), 50u);
         }},
        {"a stream and a decompressor together refuse the write and go on undecoded",
         [](CaptureDataTest& test) {
             // With no memory at all the capture must use a file, but a decompressor needs a
             // buffer in memory to write to, so the two cannot go together.
             test.fMemory.Set(0);
             CCaptureData data(1, nullptr, 0);
             data.SetHeader(NewHeader(10, 6, true));
             data.SetDecompressed(test.StartDecompressor());
             const std::vector<uint8_t> bytes = Bytes(120, 6);
             EXPECT_EQ(data.WriteImageBlock(bytes.data(), 60, false), -1);
             EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureData::WriteImageBlock RawStream and Compressor"));
             EXPECT_EQ(data.GetDecompressor(), nullptr);
             EXPECT_EQ(data.WriteImageBlock(bytes.data() + 60, 60, true), 0);
             // The 60 bytes of the refused write are lost. The refusal also detached the
             // decompressor, so the second write is stored as it came and is all that can be read.
             EXPECT_EQ(ReadAll(data), std::vector<uint8_t>(bytes.begin() + 60, bytes.end()));
         }},
        {"a slot of the fetcher that must grow moves to a temporary file and stays the fetcher's",
         [](CaptureDataTest&) {
             std::vector<uint8_t> slot(100, 0xEE);
             CCaptureData data(1, nullptr, 0);
             data.SetHeader(NewHeader(10, 6, true));
             // The last argument marks the memory as belonging to someone else. The capture may
             // fill it but must not free it, and DetachBuffer gives nothing away.
             data.SetBuffer(slot.data(), uint32_t(slot.size()), true);
             EXPECT_TRUE(data.IsBufferNotOwned());
             EXPECT_EQ(data.DetachBuffer(), nullptr);
             const std::vector<uint8_t> bytes = Bytes(150, 7);
             // 150 bytes exceed the slot's 100. Borrowed memory cannot be replaced by a larger
             // buffer, so the data goes to a file even though memory is plentiful here.
             ASSERT_EQ(data.WriteImageBlock(bytes.data(), 150, true), 0);
             EXPECT_EQ(data.GetRawImageData(), nullptr);
             ASSERT_NE(data.GetRawStream(), nullptr);
             EXPECT_EQ(ReadAll(data), bytes);
         }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        // Some cases lower the figure, so it is restored before the next one runs. An ASSERT that
        // fails inside a case leaves only that lambda, and the remaining cases still run.
        fMemory.Set(kPlentyPages);
        c.fRun(*this);
    }
}

// A buffer lent out whole stays readable when the capture grows into a new one.
TEST_F(CaptureDataTest, ALentBufferOutlivesTheGrowth)
{
    CCaptureData data(1, nullptr, 0);
    data.SetHeader(NewHeader(100, 50, true));
    const std::vector<uint8_t> bytes = Bytes(9000, 8);
    ASSERT_EQ(data.WriteImageBlock(bytes.data(), 6000, false), 0);
    uint32_t length = 0;
    const uint8_t* lent = data.LendBuffer(&length);
    ASSERT_NE(lent, nullptr);
    // 9,000 bytes no longer fit into the first 7,700, so this write allocates a new buffer and
    // copies the old content over. The borrower keeps a valid pointer to the old one, with the
    // 6,000 bytes it was told about.
    ASSERT_EQ(data.WriteImageBlock(bytes.data() + 6000, 3000, true), 0);
    EXPECT_NE(data.GetRawImageData(), lent);
    EXPECT_EQ(std::vector<uint8_t>(lent, lent + length), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6000));
    EXPECT_EQ(ReadAll(data), bytes);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureData::SetRawSize(...), oldBuffer"));
}

TEST_F(CaptureDataTest, NextBlockLengthIsAMultipleOf512)
{
    // The result is what is left of 100 x 60 x 2 = 12,000 bytes, less the offset, limited to the
    // block size and rounded up to 512: 12,000 becomes 24 x 512 = 12,288. When the offset exceeds
    // what is left, the answer must be 0, since the unsigned difference would otherwise wrap to a
    // huge length.
    const struct {
        uint32_t fWritten, fOffset, fBlockSize, fExpected;
    } cases[] = {
        {0, 0, 2048000, 12288},       // the whole capture of 12,000 bytes, rounded up
        {11999, 0, 2048000, 512},     // one byte left
        {12000, 0, 2048000, 0},       // nothing left stays 0
        {0, 11000, 2048000, 1024},    // less what is already on its way
        {0, 13000, 2048000, 0},       // more on its way than left
        {0, 0, 5000, 5120},           // at most the block size, rounded up
        {0, 0, 4096, 4096},
    };
    const std::vector<uint8_t> bytes = Bytes(12000, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fWritten << " " << c.fOffset << " " << c.fBlockSize);
        CCaptureData data(1, nullptr, 0);
        data.SetHeader(NewHeader(100, 60, false));
        data.SetBlockSize(c.fBlockSize);
        if (c.fWritten)
            ASSERT_EQ(data.WriteImageBlock(bytes.data(), int32_t(c.fWritten), false), 0);
        EXPECT_EQ(data.NextBlockLength(c.fOffset), c.fExpected);
    }
}

// What a new buffer makes of the expected size, and which spares a capture takes.
TEST_F(CaptureDataTest, BuffersAndSpares)
{
    const struct {
        bool fHeader, fCompressed, fDecoded;
        uint32_t fExpected;
    } cases[] = {
        {false, false, false, 0},
        {true, false, false, 2000},
        {true, true, false, 77},        // an undecoded compressed capture keeps its size
        {true, true, true, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fHeader << c.fCompressed << c.fDecoded);
        CCaptureData data(1, nullptr, 0);
        if (c.fHeader)
            data.SetHeader(NewHeader(50, 20, c.fCompressed));
        if (c.fDecoded)
            data.SetDecompressed(StartDecompressor());
        // 77 matches no size computed from the header (50 x 20 x 2 = 2,000), so the result shows
        // whether SetBuffer kept the earlier figure or worked out a new one.
        data.SetRawSize(77);
        uint8_t* buffer = CCaptureData::NewBuffer(3000);
        data.SetBuffer(buffer, 3000, false);
        EXPECT_EQ(data.GetExpectedSize(), c.fExpected);
        // Detaching hands ownership back to the caller, who then has to free the buffer. Without
        // it the capture would still own the memory freed on the next line.
        EXPECT_EQ(data.DetachBuffer(), buffer);
        CCaptureData::FreeBuffer(buffer);
    }

    // A spare smaller than the buffer the capture needs is refused; a fitting one is used.
    CCaptureData data(1, nullptr, 0);
    data.SetHeader(NewHeader(50, 20, false));       // R = 2,000
    uint8_t* small = CCaptureData::NewBuffer(1999);
    uint8_t* fits = CCaptureData::NewBuffer(2000);
    // One byte less than R. A refused spare stays with the caller, while an accepted one passes to
    // the capture, which is why this test frees small but never fits.
    EXPECT_FALSE(data.OfferBuffer(small, 1999));
    EXPECT_TRUE(data.OfferBuffer(fits, 2000));
    // The size is overstated on purpose, so that the offer cannot fail for being too small and
    // only the spare already held can be the reason. Nothing is written, because the offer is
    // refused.
    EXPECT_FALSE(data.OfferBuffer(small, 4000));    // one spare at a time
    const std::vector<uint8_t> bytes = Bytes(2000, 10);
    ASSERT_EQ(data.WriteImageBlock(bytes.data(), 2000, true), 0);
    EXPECT_EQ(data.GetRawImageData(), fits);
    EXPECT_FALSE(data.OfferBuffer(small, 4000));    // it has a buffer now
    CCaptureData::FreeBuffer(small);

    // Offered before the header came: a spare that turns out too small is not written into.
    CCaptureData early(2, nullptr, 0);
    uint8_t* spare = CCaptureData::NewBuffer(1000);
    // Without a header the needed size is unknown, so the spare is accepted now and measured only
    // when the buffer is needed.
    EXPECT_TRUE(early.OfferBuffer(spare, 1000));
    early.SetHeader(NewHeader(50, 20, false));
    ASSERT_EQ(early.WriteImageBlock(bytes.data(), 2000, true), 0);
    EXPECT_NE(early.GetRawImageData(), spare);
    uint32_t size = 0;
    // The spare that was passed over is still held by the capture. Taking it back returns its size
    // and the duty to free it.
    EXPECT_EQ(early.TakeOfferedBuffer(&size), spare);
    EXPECT_EQ(size, 1000u);
    CCaptureData::FreeBuffer(spare);
}

TEST_F(CaptureDataTest, StoredSamplesKeepTheFirstSize)
{
    CCaptureData data(1, nullptr, 0);
    uint16_t out[8] = {};
    EXPECT_EQ(data.CopySamples(out, 8), 0u);
    const uint16_t first[4] = {1, 2, 3, 4}, second[6] = {9, 8, 7, 6, 5, 4};
    data.StoreSamples(first, 4);
    EXPECT_EQ(data.CopySamples(out, 3), 3u);
    EXPECT_EQ(data.CopySamples(out, 8), 4u);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 4), std::vector<uint16_t>(first, first + 4));
    // The first call fixed the count at 4, so only the first four of these six values replace the
    // old ones. CopySamples returns the smaller of that count and the room offered.
    data.StoreSamples(second, 6);                   // no more than the first call's count
    EXPECT_EQ(data.CopySamples(out, 8), 4u);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 4), std::vector<uint16_t>(second, second + 4));
}

// The generator's scene decodes on arrival to exactly its samples, whatever the blocks.
TEST_F(CaptureDataTest, DecodesTheSceneOnArrival)
{
    const sSceneCapture scene(1400, 1000);
    // These conditions give the test its worth: there must be dark rows to pass through, a stream
    // to decode, and more data than the largest block so that every round needs several blocks.
    ASSERT_GT(scene.fCapture.fTopDark.size(), 0u);
    ASSERT_TRUE(scene.fHeader->GetSettings().fRawIsJpeg);
    ASSERT_EQ(CCaptureData::RawSize(scene.fHeader->GetSettings()), scene.fExpected.size());
    ASSERT_GT(scene.fDevice.size(), 2048000u);
    CRecordingDecompressor* decompressor = StartDecompressor<CRecordingDecompressor>();
    std::mt19937 random(11);
    // 0 stands for random lengths from 1 to 300,000 bytes, so that block boundaries fall at odd
    // places in the stream.
    for (int32_t blocks : {512, 2048000, 0}) {
        SCOPED_TRACE(blocks);
        CCaptureData data(7, nullptr, 0);
        data.SetHeader(scene.NewCaptureHeader());
        data.SetDecompressed(decompressor);
        // Two halves, as the fetcher reads: the half not with the decompressor is scribbled over
        // before it takes the next block.
        std::vector<uint8_t> halves[2] = {std::vector<uint8_t>(2048000), std::vector<uint8_t>(2048000)};
        size_t at = 0;
        bool replaced = false;
        // WriteImageBlock passes the caller's memory on without a copy and returns while the block
        // is being decoded. It must collect the previous answer before it posts the next block,
        // which leaves the other half free. If two blocks were ever outstanding, the 0x5A fill
        // would spoil data not yet decoded.
        for (int32_t half = 0; at < scene.fDevice.size(); half ^= 1) {
            const size_t length = std::min<size_t>(blocks ? size_t(blocks) : 1 + random() % 300000,
                                                   scene.fDevice.size() - at);
            std::fill(halves[half].begin(), halves[half].end(), uint8_t(0x5A));
            std::memcpy(halves[half].data(), scene.fDevice.data() + at, length);
            at += length;
            ASSERT_EQ(data.WriteImageBlock(halves[half].data(), int32_t(length), at == scene.fDevice.size()), 0);
            // A header block arriving again mid-capture replaces the header the decompressor
            // still works with.
            if (blocks == 0 && at > scene.fDevice.size() / 2 && !replaced) {
                // The capture must not delete the old header at this point, since the worker may
                // be reading it for the block just posted.
                data.SetHeader(scene.NewCaptureHeader());
                replaced = true;
            }
        }
        // The write of the last block returns before that block is decoded, so the decoded length
        // and any error are final only after this empty write.
        ASSERT_EQ(data.WriteImageBlock(nullptr, 0, true), 0);          // collects the last answer
        EXPECT_TRUE(data.IsAllDataReady());
        EXPECT_FALSE(data.HasDecodeError());
        EXPECT_EQ(data.RemainingDataNeeded(), 0);
        uint32_t length = 0;
        const uint8_t* decoded = data.LendBuffer(&length);
        ASSERT_EQ(length, scene.fExpected.size());
        EXPECT_TRUE(std::equal(decoded, decoded + length, scene.fExpected.begin()));
    }
    // Each capture began with a start record; each block was given the room left behind it.
    const auto seen = decompressor->Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.front().fStart);
    // One start record for each of the three captures. The first data block has the whole decoded
    // size as room. The count of last blocks is also 3, so the empty collecting writes do not
    // reach the decompressor as another last block.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.fStart; }), 3);
    EXPECT_EQ(seen[1].fCapacity, uint32_t(scene.fExpected.size()));
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.fLastBlock != 0; }), 3);
}

// A device stream that decodes past the header's raw size stops at the buffer's end with the
// error set; a restart decodes the capture afresh.
TEST_F(CaptureDataTest, DecodingStopsAtTheBufferAndRestarts)
{
    const int32_t width = 64, height = 40;
    // Twice the height that the header will state: the stream decodes to 10,240 bytes, but the
    // buffer for 64 x 40 samples holds 5,120. The fitting stream made afterwards is the first half
    // of the same samples.
    std::vector<uint16_t> image(size_t(width) * height * 2);
    std::iota(image.begin(), image.end(), uint16_t(300));
    const std::vector<uint8_t> tooLong = EncodeLossless(image, width, height * 2);
    image.resize(size_t(width) * height);
    const std::vector<uint8_t> fitting = EncodeLossless(image, width, height);

    CTaskCaptureDecompressor* decompressor = StartDecompressor();
    CCaptureData data(1, nullptr, 0);
    data.SetHeader(NewHeader(uint16_t(width), uint16_t(height), true));
    data.SetDecompressed(decompressor);
    for (size_t at = 0; at < tooLong.size(); at += 1024)
        ASSERT_EQ(data.WriteImageBlock(tooLong.data() + at, int32_t(std::min<size_t>(1024, tooLong.size() - at)),
                                       at + 1024 >= tooLong.size()), 0);
    ASSERT_EQ(data.WriteImageBlock(nullptr, 0, true), 0);
    // The writes above still returned 0, so a decoding failure shows up only in this flag, and
    // only after the empty write has collected the last answer.
    EXPECT_TRUE(data.HasDecodeError());
    EXPECT_LE(data.GetWrittenLength(), data.GetRawBufferSize());

    // The header and the decompressor stay in place, so the next write can follow directly. The
    // error and the written length are cleared, and the first-block flag is raised once more.
    // Taking that flag also clears it, hence true and then false.
    data.Restart();
    EXPECT_TRUE(data.TakeFirstBlockFlag());
    EXPECT_FALSE(data.TakeFirstBlockFlag());
    ASSERT_EQ(data.WriteImageBlock(fitting.data(), int32_t(fitting.size()), true), 0);
    ASSERT_EQ(data.WriteImageBlock(nullptr, 0, true), 0);
    EXPECT_FALSE(data.HasDecodeError());
    EXPECT_EQ(ReadAll(data), AsBytes(image));
}

// A decoded test pattern: every (column + 1)-th sample from the column on holds its running
// number.
TEST_F(CaptureDataTest, CheckTestPatternFindsTheFirstWrongSample)
{
    const int32_t width = 32, height = 8, column = 3;
    std::vector<uint16_t> image(size_t(width) * height, 7777);
    // With column 3 the step is 4, so samples 3, 7 and 11 hold 0, 1 and 2. The others keep 7777,
    // which shows that the check passes over them.
    for (size_t i = column, n = 0; i < image.size(); i += column + 1, ++n)
        image[i] = uint16_t(n);
    const std::vector<uint8_t> stream = EncodeLossless(image, width, height);

    CCaptureData data(1, nullptr, 0);
    data.SetHeader(NewHeader(width, height, true));
    std::string text = "old";
    // Nothing to check counts as a pass, and the text is emptied even then, so a caller never sees
    // a message from an earlier check.
    EXPECT_TRUE(data.CheckTestPattern(0, column, text));           // nothing decoded
    EXPECT_EQ(text, "");
    data.SetDecompressed(StartDecompressor());
    ASSERT_EQ(data.WriteImageBlock(stream.data(), int32_t(stream.size()), true), 0);
    ASSERT_EQ(data.WriteImageBlock(nullptr, 0, true), 0);
    EXPECT_TRUE(data.CheckTestPattern(0, column, text));
    EXPECT_EQ(text, "");
    uint32_t length = 0;
    uint8_t* decoded = data.LendBuffer(&length);
    ASSERT_EQ(length, image.size() * 2);
    const uint16_t wrong = 4242;
    // Sample 3 + 5 x 4 = 23, at byte 46, should hold 5. The message names the column and this
    // running number, not a row: with a width of 32, sample 23 is still in the first row. The
    // write goes through the lent pointer into the same memory the check reads.
    std::memcpy(decoded + 2 * (column + 5 * (column + 1)), &wrong, 2);
    EXPECT_FALSE(data.CheckTestPattern(0, column, text));
    EXPECT_EQ(text, "Pixel(3, 5) = 4242");
    EXPECT_TRUE(data.CheckTestPattern(length, column, text));      // nothing left to check
}

// Deleting a capture whose block is still with the decompressor collects the answer first.
TEST_F(CaptureDataTest, DeletingACaptureCollectsTheOutstandingAnswer)
{
    CTaskCaptureDecompressor* decompressor = StartDecompressor();
    std::vector<uint16_t> image(64 * 16, 1234);
    const std::vector<uint8_t> stream = EncodeLossless(image, 64, 16);
    for (int32_t round = 0; round < 3; ++round) {
        auto data = std::make_unique<CCaptureData>(round, nullptr, 0);
        data->SetHeader(NewHeader(64, 16, true));
        data->SetDecompressed(decompressor);
        // Round 0 deletes a capture that never sent a block, round 1 one with the whole stream
        // outstanding, round 2 one with half of it. The worker writes into the capture's buffer,
        // so the destructor has to wait before it frees that memory.
        if (round > 0)
            ASSERT_EQ(data->WriteImageBlock(stream.data(), int32_t(stream.size() / round), false), 0);
        data.reset();
    }
    // The decompressor's queue holds nothing stale: a new capture decodes whole.
    CCaptureData data(9, nullptr, 0);
    data.SetHeader(NewHeader(64, 16, true));
    data.SetDecompressed(decompressor);
    // An answer left behind by a deleted capture would be taken here for the answer to this block,
    // and the decoded length would be wrong.
    ASSERT_EQ(data.WriteImageBlock(stream.data(), int32_t(stream.size()), true), 0);
    ASSERT_EQ(data.WriteImageBlock(nullptr, 0, true), 0);
    EXPECT_EQ(ReadAll(data), AsBytes(image));
}

TEST_F(CaptureDataTest, DumpWritesTheBytesWritten)
{
    CCaptureData data(1, nullptr, 0);
    data.SetHeader(NewHeader(10, 6, false));
    const std::vector<uint8_t> bytes = Bytes(77, 12);
    ASSERT_EQ(data.WriteImageBlock(bytes.data(), 77, false), 0);
    // The process number keeps test runs at the same time from writing to one file. Dump adds the
    // ending ".dmp" to the path itself.
    const std::string path = (std::filesystem::temp_directory_path() / ("capture-" + std::to_string(getpid()))).string();
    data.Dump(path.c_str());
    std::FILE* file = std::fopen((path + ".dmp").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Larger than the 77 bytes written and than the 120-byte capture, so a dump of the whole
    // buffer would be noticed.
    std::vector<uint8_t> back(200);
    back.resize(std::fread(back.data(), 1, back.size(), file));
    std::fclose(file);
    std::filesystem::remove(path + ".dmp");
    EXPECT_EQ(back, bytes);
}

TEST(CaptureInfo, ABeginResetsTheStatusAndForgetsTheBuffer)
{
    // Made-up addresses that are only stored and compared, never followed, so the record must not
    // look into the objects it is given.
    auto* document = reinterpret_cast<CRawImageFile*>(uintptr_t(0x1000));
    auto* other = reinterpret_cast<CRawImageFile*>(uintptr_t(0x2000));
    auto* buffer = reinterpret_cast<CRawImageBuffer*>(uintptr_t(0x3000));
    CCaptureInfo info(nullptr);
    EXPECT_EQ(info.GetStatus(), 1);
    EXPECT_EQ(info.GetDocument(), nullptr);
    EXPECT_EQ(info.GetRawBuffer(), nullptr);
    info.Begin(document);
    info.SetRawBuffer(buffer);
    info.SetStatus(CCaptureInfo::kStatusNoValidData);
    EXPECT_EQ(info.GetDocument(), document);
    EXPECT_EQ(info.GetRawBuffer(), buffer);
    EXPECT_EQ(info.GetStatus(), 9);
    info.Begin(other);
    EXPECT_EQ(info.GetDocument(), other);
    EXPECT_EQ(info.GetStatus(), 1);
    EXPECT_EQ(info.GetRawBuffer(), nullptr);
}

// A capture's large buffer starts on a 2 MiB boundary; mapping its pages ahead of the decoder
// keeps every byte already written there, wherever the range begins and ends.
TEST(CaptureBuffers, PreparingPagesKeepsWhatTheyHold)
{
    // The odd remainder makes the buffer end in the middle of a page, and the written part ends
    // inside one too.
    const size_t size = (size_t(40) << 20) + 12345;
    std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(NewLargeBuffer(size)), &std::free);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get()) % (size_t(2) << 20), 0u);
    uint8_t* bytes = buffer.get();
    const size_t written = size / 3 + 77;
    for (size_t i = 0; i < written; ++i)
        bytes[i] = uint8_t(i * 31 + 7);
    // Starts inside the written part and off any page boundary, so pages that already hold data
    // are touched again. The two calls after it, with no length and with no address, must simply
    // return.
    PrepareForWriting(bytes + 1001, size - 1001);
    PrepareForWriting(bytes, 0);
    PrepareForWriting(nullptr, 4096);
    size_t changed = 0;
    // The pattern runs through all 256 byte values, so a page that was cleared would show up at
    // once. Counting the differences gives one failure instead of millions.
    for (size_t i = 0; i < written; ++i)
        changed += bytes[i] != uint8_t(i * 31 + 7);
    EXPECT_EQ(changed, 0u);
    bytes[size - 1] = 9;
    EXPECT_EQ(bytes[size - 1], 9);
}

TEST(CaptureMemoryFigures, AnInstalledFigureHoldsUntilRemoved)
{
    const int64_t system = GetAvailableMemoryPages();
    EXPECT_GT(system, 0);
    {
        // The figure lasts as long as this object, so the block's end restores the system's own. 0
        // counts as an installed figure as well, not as a sign that none is set.
        CAvailableMemoryOverride figure(59999);
        EXPECT_EQ(GetAvailableMemoryPages(), 59999);
        EXPECT_EQ(GetAvailableMemoryBytes(), 59999.0 * 4096);
        figure.Set(0);
        EXPECT_EQ(GetAvailableMemoryPages(), 0);
    }
    // The kernel's figure again, within what other processes may have taken meanwhile.
    EXPECT_NEAR(double(GetAvailableMemoryPages()), double(system), double(system) * 0.5);
}
