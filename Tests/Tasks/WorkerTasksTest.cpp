// Worker threads beside the job servers: the request loop, the capture decompressor with its
// output capacity, the raw-data writer, the capture fetcher and the one-run workers.
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "TaskTestSupport.h"
#include "UCaptureFetcher.h"
#include "UCaptureHeader.h"
#include "UCaptureManager.h"
#include "UClock.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"
#include "UMorvaneCFCalibration.h"
#include "URawCrop.h"
#include "URawFileFormat.h"
#include "URawTiffHeader.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UTaskQueues.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"

#include "UTfRawDeNoiser.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <numeric>
#include <thread>

namespace {
// Starts workers on threads of a real task manager, as their owners do.
class WorkerTasks : public testing::Test {
protected:
    // For workers with a request loop: the queue towards the thread has to be in place before the
    // thread starts, and StartOneRun then adds the queue for its answers and launches it.
    void Start(CTask& worker)
    {
        worker.SetToThreadQueue(fManager.NewMessageQueue());
        StartOneRun(worker);
    }
    // Fills in what each type carries: a cancel or text message gets a text and drops `slot`, the
    // others get `slot` in the pointer field. Tests use that field for plain numbers too, such as
    // a row count or a length.
    static void Post(CTask& worker, int32_t type, int64_t payload = 0, uint64_t slot = 0)
    {
        CThreadMessage message(type);
        message.SetPayload(payload);
        if (type == kMessageCancel || type == kMessageText)
            message.SetText("ignored");
        else
            message.SetPointer(slot);
        worker.PostToThread(message);
    }
    // Only the address travels, as an integer in the payload. The request must therefore stay
    // alive and unmoved until its answer has been received.
    template <class T> static void PostRequest(CTask& worker, T* request, uint64_t slot = 0)
    {
        Post(worker, kMessageRun, int64_t(reinterpret_cast<uintptr_t>(request)), slot);
    }
    // Blocks until the worker sends something, so a test that expects an answer which never comes
    // hangs here instead of failing.
    static CThreadMessage Answer(CTask& worker)
    {
        CThreadMessage message;
        worker.ReceiveFromThread(message, true);
        return message;
    }
    // Every message until the thread has ended: its types, the last being the end.
    static std::vector<int32_t> Quit(CTask& worker, int32_t quitAnswers)
    {
        // Messages are taken in order, so anything the worker still answers to earlier requests
        // shows up in the list ahead of the quit entries.
        Post(worker, kMessageQuit);
        std::vector<int32_t> types;
        // The end of the thread is itself announced as a quit message, hence the + 1. A worker
        // that also answers the quit request sends two: with `quitAnswers` 1 the loop runs until
        // `ends` is 2, with 0 until it is 1.
        for (int32_t ends = 0; ends < quitAnswers + 1;) {
            const CThreadMessage message = Answer(worker);
            types.push_back(message.GetType());
            ends += message.GetType() == kMessageQuit;
        }
        return types;
    }
    // A worker that runs once needs only the queue its end is announced on.
    void StartOneRun(CTask& worker)
    {
        // The queue comes first because the end of a short run may be announced on it at once. A
        // failed assertion leaves only this helper, not the test that called it.
        worker.SetFromThreadQueue(fManager.NewMessageQueue());
        ASSERT_EQ(fManager.StartThread(&worker), 0);
    }
    // Skips the answers sent on the way and returns the pointer field of the end message, which
    // carries the value the worker's run finished with.
    static int64_t WaitForEnd(CTask& worker)
    {
        CThreadMessage message;
        do
            worker.ReceiveFromThread(message, true);
        while (message.GetType() != kMessageQuit);
        return int64_t(message.GetPointer());
    }

    // Declared before the manager, so it is built first and destroyed after the manager.
    CTestCatalogue fCatalogue;
    CTaskManagerMac fManager;
};

// Gives samples that rise slowly but jump every fifth one, so that a shifted, repeated or missing
// sample shows in a comparison. Ramp(6, 9) is 9, 1046, 2083, 3120, 4157, 194. The longest ramp
// here, 1200 samples from 900, peaks below 50000, so the cast to 16 bits does not wrap.
std::vector<uint16_t> Ramp(size_t count, uint16_t start)
{
    std::vector<uint16_t> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = uint16_t(start + i * 37 + (i % 5) * 1000);
    return samples;
}

// Takes its samples by value because the writer wants a pointer it could write through. The result
// is the reference stream the other tests compare with or cut up.
std::vector<uint8_t> Encode(std::vector<uint16_t> samples, int32_t width, int32_t height)
{
    CLosslessJpegWriter writer(width, height, samples.data(), 8, 1);
    std::vector<uint8_t> stream(size_t(writer.GetWorstCaseLength()));
    // Trims the worst-case buffer to the length really written. A negative result is an error and
    // becomes 0, so a failed encode yields an empty stream, not a huge resize.
    stream.resize(size_t(std::max(writer.Encode(stream.data(), int32_t(stream.size())), 0)));
    return stream;
}

// A capture as the device sends it: the leading samples raw, then the lossless JPEG stream.
struct sCapture {
    // The sizes the tests count with: 6 leading samples are 12 bytes, the 8 x 6 image is 48
    // samples or 96 bytes, and the whole output is 54 samples or 108 bytes.
    static constexpr uint16_t kWidth = 8, kHeight = 6;
    static constexpr int16_t kLeadRows = 3, kLeadColumns = 2;
    static constexpr size_t kLeadingSamples = size_t(kLeadRows) * kLeadColumns;

    sCapture() : fHeader(nullptr)
    {
        CCaptureSettings& settings = fHeader.GetSettings();
        settings.fRawWidth = kWidth;
        settings.fRawHeight = kHeight;
        // The product of these two settings is the number of samples that precede the stream, here
        // 3 * 2 = 6. They have to agree with kLeadingSamples, or the decompressor would look for
        // the JPEG data at the wrong byte.
        settings.fTopBlackSizeMax = kLeadRows;
        settings.fTopBlackSizeMin = kLeadColumns;
        fLeading = Ramp(kLeadingSamples, 9);
        fImage = Ramp(size_t(kWidth) * kHeight, 100);
        fBytes.resize(kLeadingSamples * 2);
        // The leading samples go in just as they lie in memory, since the worker copies them to
        // the output without decoding.
        std::memcpy(fBytes.data(), fLeading.data(), fBytes.size());
        const std::vector<uint8_t> stream = Encode(fImage, kWidth, kHeight);
        fBytes.insert(fBytes.end(), stream.begin(), stream.end());
    }
    // The output the whole capture decodes into.
    std::vector<uint16_t> Expected() const
    {
        std::vector<uint16_t> all = fLeading;
        all.insert(all.end(), fImage.begin(), fImage.end());
        return all;
    }

    CCaptureHeader fHeader;
    std::vector<uint16_t> fLeading, fImage;
    std::vector<uint8_t> fBytes;
};

struct sDecodeRun {
    std::vector<int64_t> fReady;                        // payload of each answer
    std::vector<int32_t> fErrors;                       // error flag of each block
};

// Feeds a capture in blocks of `blockSize` bytes into an output of `capacity` bytes inside
// `buffer`; the first record starts the capture.
sDecodeRun Feed(CTaskCaptureDecompressor& worker, sCapture& capture, const std::vector<uint8_t>& bytes,
                size_t blockSize, uint8_t* output, uint32_t capacity)
{
    // The same record serves the start and every block. That works because each post is followed
    // by a wait for its answer, so the worker is not reading the record while it is refilled.
    sDecodeRun run;
    sDecompressBlock block;
    block.fCapture = &capture.fHeader;
    {
        CThreadMessage start(kMessageRun);
        start.SetPayload(int64_t(reinterpret_cast<uintptr_t>(&block)));
        worker.PostToThread(start);
        CThreadMessage answer;
        worker.ReceiveFromThread(answer, true);
        // Nothing has been fed yet, so zero bytes of output are ready. This answer is not
        // recorded: the run's lists start with the first real block.
        EXPECT_EQ(answer.GetPayload(), 0);
    }
    for (size_t at = 0; at < bytes.size(); at += blockSize) {
        // Each block is copied into a vector of exactly its own length that dies at the end of the
        // turn. The worker may neither read past the block nor rely on its bytes after answering.
        // The last piece is shorter when the size does not divide evenly.
        const std::vector<uint8_t> piece(bytes.begin() + int64_t(at),
                                         bytes.begin() + int64_t(std::min(at + blockSize, bytes.size())));
        block.fOutput = output;
        block.fOutputCapacity = capacity;
        block.fBytes = piece.data();
        block.fByteCount = uint32_t(piece.size());
        // The >= also covers a size that divides evenly: 20 bytes in blocks of 5 have their last
        // block at 15, because 15 + 5 reaches 20.
        block.fLastBlock = at + blockSize >= bytes.size();
        CThreadMessage request(kMessageRun);
        request.SetPayload(int64_t(reinterpret_cast<uintptr_t>(&block)));
        worker.PostToThread(request);
        CThreadMessage answer;
        worker.ReceiveFromThread(answer, true);
        EXPECT_EQ(answer.GetType(), kMessageRun);
        // The error flag comes back twice, in the record and in the answer's pointer field, and
        // the two must agree.
        EXPECT_EQ(int32_t(answer.GetPointer()), block.fError);
        // The payload is the running total of output bytes ready since the start of the capture,
        // not the share of this block.
        run.fReady.push_back(answer.GetPayload());
        run.fErrors.push_back(block.fError);
    }
    return run;
}

int32_t Count(const std::vector<int32_t>& values, int32_t value)
{
    return int32_t(std::count(values.begin(), values.end(), value));
}
}   // namespace

TEST_F(WorkerTasks, LoopWorkersIgnoreOtherMessagesAndEndOnQuit)
{
    // An empty manager is enough, as no run request is posted in this test. It and the fetcher are
    // declared before the loop so that they outlive the workers pointing at them.
    CCaptureManager manager(nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    CCaptureFetcher fetcher;
    const struct {
        // A factory per row, so that each worker is created only when its turn comes and is
        // destroyed before the next.
        std::function<CTask*()> fMake;
        const char* fName;
        // How many quit messages the worker sends itself, not counting the one that announces the
        // thread's end.
        int32_t fQuitAnswers;
    } cases[] = {
        {[] { return new CTaskKvWriter(nullptr); }, "Kv Writer", 0},
        {[&] { return new CTaskCapture(&manager); }, "Capture", 1},
        {[] { return new CTaskCaptureCompressor; }, "Capture Compressor", 1},
        {[] { return new CTaskCaptureDecompressor; }, "Capture decompressor", 0},
        {[&] { return new CTaskCaptureFetcher(&fetcher); }, "Capture fetcher", 0},
        {[] { return new CTaskRawCorrection; }, "Raw Correction", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        std::unique_ptr<CTask> worker(c.fMake());
        EXPECT_EQ(worker->GetName(), c.fName);
        Start(*worker);
        for (int32_t type : {kMessageCancel, kMessageRect, kMessageProgress, kMessageText})
            Post(*worker, type);
        // Comparing the whole list is what proves the four messages were ignored: an answer to one
        // of them would stand before the quit entries. For a worker with one quit answer the
        // expected list is two quits.
        EXPECT_EQ(Quit(*worker, c.fQuitAnswers), std::vector<int32_t>(size_t(c.fQuitAnswers) + 1, kMessageQuit));
    }
}

TEST_F(WorkerTasks, DecompressorCopiesTheLeadingSamplesAndDecodesTheRest)
{
    sCapture capture;
    const std::vector<uint16_t> expected = capture.Expected();
    const uint32_t capacity = uint32_t(expected.size() * 2);
    CTaskCaptureDecompressor worker;
    Start(worker);
    // One worker takes all three captures in turn, so the start record also has to clear what the
    // capture before it left behind. Blocks of 5 bytes split samples down the middle and put the
    // start of the stream inside the third block.
    for (size_t blockSize : {5, 64, 4096}) {
        SCOPED_TRACE(blockSize);
        // The 16 samples after the expected ones are a guard filled with a pattern. They are
        // counted again below to show that nothing was written past the capacity.
        std::vector<uint16_t> output(expected.size() + 16, 0xABAB);
        const sDecodeRun run =
            Feed(worker, capture, capture.fBytes, blockSize, reinterpret_cast<uint8_t*>(output.data()), capacity);
        if (blockSize == 5) {
            // The first block lies within the leading samples: it is only copied.
            EXPECT_EQ(run.fReady[0], 5);
            // Ten bytes are still short of the 12 leading ones, so the second block is a plain
            // copy as well.
            EXPECT_EQ(run.fReady[1], 10);
        }
        EXPECT_EQ(run.fReady.back(), int64_t(capacity));
        // The amount ready may stand still while a row is incomplete, but it must not go back.
        EXPECT_TRUE(std::is_sorted(run.fReady.begin(), run.fReady.end()));
        EXPECT_EQ(Count(run.fErrors, 1), 0);
        EXPECT_EQ(std::vector<uint16_t>(output.begin(), output.begin() + int64_t(expected.size())), expected);
        EXPECT_EQ(std::count(output.begin() + int64_t(expected.size()), output.end(), 0xABAB), 16);
    }
    EXPECT_EQ(worker.GetCaptureCount(), 3);
    Quit(worker, 0);
}

// An output too small for the capture, or a stream whose frame is not the capture's raw size:
// nothing lands past the capacity, and the error is flagged on one block of each capture.
TEST_F(WorkerTasks, DecompressorStaysWithinItsOutputAndFlagsAnErrorOncePerCapture)
{
    sCapture capture;
    const std::vector<uint16_t> expected = capture.Expected();
    // 108 bytes for the whole capture. The first case offers 106, so just the last sample has no
    // room, and the second offers 6 where the leading samples alone take 12.
    const uint32_t whole = uint32_t(expected.size() * 2);
    std::vector<uint8_t> otherFrame = capture.fBytes;
    {
        sCapture wider;                                 // a stream of 10 columns for a capture of 8
        const std::vector<uint8_t> stream = Encode(Ramp(size_t(10) * sCapture::kHeight, 3), 10, sCapture::kHeight);
        // Keeps the 12 leading bytes and drops the good stream, so the case differs from a valid
        // capture only in the frame that follows.
        otherFrame.resize(sCapture::kLeadingSamples * 2);
        otherFrame.insert(otherFrame.end(), stream.begin(), stream.end());
    }
    std::vector<uint8_t> cutShort = capture.fBytes;
    cutShort.resize(cutShort.size() - 40);              // the last rows never arrive
    const struct {
        const char* fWhat;
        const std::vector<uint8_t>* fBytes;
        uint32_t fCapacity;
        size_t fBlockSize;
    } cases[] = {
        {"output two bytes short", &capture.fBytes, whole - 2, 7},
        {"output shorter than the leading samples", &capture.fBytes, 6, 7},
        {"frame wider than the capture", &otherFrame, whole, 7},
        // The reader still holds the last capture's error when this one's block arrives.
        {"frame wider than the capture, in one block", &otherFrame, whole, 4096},
        {"data cut short", &cutShort, whole, 7},
    };
    CTaskCaptureDecompressor worker;
    Start(worker);
    // Empties the log first, so that the lines counted in the loop belong to its cases alone.
    TakeLogEntries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // The buffer is larger than every capacity under test, so a write past the capacity lands
        // in the pattern and is seen, not in foreign memory.
        std::vector<uint8_t> output(whole + 64, 0xCD);
        const sDecodeRun run = Feed(worker, capture, *c.fBytes, c.fBlockSize, output.data(), c.fCapacity);
        // Blocks keep arriving after the error, and they must come back without the flag. The sum
        // over the capture is therefore 1, wherever the error was met.
        EXPECT_EQ(Count(run.fErrors, 1), 1);
        if (c.fBytes == &cutShort) {
            EXPECT_EQ(run.fErrors.back(), 1);           // where the data ran out
        }
        EXPECT_LE(run.fReady.back(), int64_t(c.fCapacity));
        // Everything from the capacity on must still hold the pattern. With 106 of 172 bytes
        // allowed, that is 66 bytes.
        EXPECT_EQ(std::count(output.begin() + c.fCapacity, output.end(), 0xCD), int64_t(output.size()) - c.fCapacity);
        const std::vector<std::string> log = TakeLogEntries();
        // The block's line, and the one before it when there was one.
        const auto lines = std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.rfind("Decompress(", 0) == 0; });
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines, 2);
    }
    // The next capture decodes as if nothing had happened, though the reader still holds the
    // last capture's error while the leading samples arrive.
    std::vector<uint16_t> output(expected.size());
    const sDecodeRun run = Feed(worker, capture, capture.fBytes, 7, reinterpret_cast<uint8_t*>(output.data()), whole);
    EXPECT_EQ(Count(run.fErrors, 1), 0);
    EXPECT_EQ(output, expected);
    Quit(worker, 0);
}

namespace {
// Shared by the writers of this file and not protected, so one writer's thread has to end before
// the next is started.
uint32_t gClock = 0;
// Moves on by 7 at each reading, so two readings in a row differ by 7 however fast the machine is.
uint32_t SteppingClock()
{
    return gClock += 7;
}

// A writer whose files are memory blocks of the test; a null block cannot be opened.
class CMemoryKvWriter : public CTaskKvWriter {
public:
    explicit CMemoryKvWriter(std::vector<uint8_t>* file) : CTaskKvWriter(SteppingClock), fFile(file) {}

protected:
    // Ignores the file name and gives a fresh stream over the test's block, whose length is fixed.
    // Writing beyond it fails like a full file, and a null block acts like a failed open.
    CStream* OpenStream(const CFileSpec&) override
    {
        return fFile ? new CStreamDirectMemory(fFile->data(), uint32_t(fFile->size())) : nullptr;
    }

private:
    std::vector<uint8_t>* fFile;
};

// The samples go into an array of their own because the writer takes over and releases the raw
// buffer of a request that is not precompressed.
uint16_t* NewSamples(const std::vector<uint16_t>& samples)
{
    auto* copy = new uint16_t[samples.size()];
    std::copy(samples.begin(), samples.end(), copy);
    return copy;
}
}   // namespace

// The answer says how many bytes of raw data reached the file: none when it could not be written.
TEST_F(WorkerTasks, WriterReportsWhatItWroteAndReleasesTheBuffers)
{
    // The byte count at 20, the pending block at 40 to 43 and the raw data from 64 do not overlap,
    // so each can be checked by itself.
    constexpr uint32_t kRawOffset = 64, kByteCountAt = 20;
    const std::vector<uint16_t> samples = Ramp(8 * 4, 500);
    const std::vector<uint8_t> encoded = Encode(samples, 8, 4);
    std::vector<uint8_t> compressed(encoded.begin(), encoded.end());
    // `tight` has 74 bytes, while 32 samples from offset 64 would need 128: the file opens, but
    // the raw data does not fit.
    std::vector<uint8_t> roomy(4096, 0), tight(kRawOffset + 10, 0);
    const struct {
        const char* fWhat;
        std::vector<uint8_t>* fFile;
        bool fLossless;
        bool fPrecompressed;                            // in two pieces, in a buffer the test keeps
        // Raw data only: 64 for the plain samples. The four bytes of the pending block are not
        // part of it.
        uint32_t fWritten;
    } cases[] = {
        {"uncompressed samples", &roomy, false, false, uint32_t(samples.size() * 2)},
        {"samples to compress", &roomy, true, false, uint32_t(encoded.size())},
        {"compressed in two pieces", &roomy, true, true, uint32_t(encoded.size())},
        {"file that cannot be opened", nullptr, true, false, 0},
        {"file too small", &tight, false, false, 0},
    };
    CMemoryKvWriter* writer = nullptr;
    std::vector<std::unique_ptr<CMemoryKvWriter>> writers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        writers.push_back(std::make_unique<CMemoryKvWriter>(c.fFile));
        writer = writers.back().get();
        Start(*writer);
        // Three cases share this block. Without clearing it, bytes left by one case could satisfy
        // the checks of the next.
        std::fill(roomy.begin(), roomy.end(), 0);
        sRawWriteInfo info;
        info.fFile = CFileSpec("/captures/A.VXF");
        info.fRawOffset = kRawOffset;
        info.fStripByteCountsPosition = kByteCountAt;
        info.fWidth = 8;
        info.fHeight = 4;
        info.fSampleCount = int32_t(samples.size());
        info.fLossless = c.fLossless;
        // Two 16-bit values for offset 40, held in an allocation the writer has to release. They
        // reach the file as 12 34 56 78.
        info.fPendingBlocks[0] = {40, 2, new uint16_t[2]{0x1234, 0x5678}, true, true};
        info.fPendingBlockCount = 1;
        if (c.fPrecompressed) {
            info.fRawData = reinterpret_cast<uint16_t*>(compressed.data());
            // The stream is split 10 bytes before its end. The first part stays in the test's
            // vector and the rest goes into an allocation handed to the writer, and both must meet
            // again without a gap in the file.
            info.fCompressedSize = int32_t(compressed.size() - 10);
            info.fSecondPiece = new uint8_t[10];
            std::copy(compressed.end() - 10, compressed.end(), info.fSecondPiece);
            info.fSecondPieceSize = 10;
        } else {
            info.fRawData = NewSamples(samples);
        }
        PostRequest(*writer, &info);
        const CThreadMessage answer = Answer(*writer);
        EXPECT_EQ(answer.GetType(), kMessageRun);
        // The time the write took by the stepping clock. A value of 7 means that the writer's two
        // readings followed each other directly, with no other reading between them.
        EXPECT_EQ(answer.GetPayload(), 7);
        EXPECT_EQ(uint32_t(answer.GetPointer()), c.fWritten);
        // Checked in every case, failures included: the buffers handed over are released even when
        // the file never opened.
        EXPECT_EQ(info.fSecondPiece, nullptr);
        EXPECT_EQ(info.fRawData == nullptr, !c.fPrecompressed);   // a compression buffer stays with its owner
        EXPECT_EQ(info.fPendingBlocks[0].fData, nullptr);
        if (c.fFile == &roomy) {
            EXPECT_EQ(roomy[40], 0x12);                 // big-endian, as the file says
            EXPECT_EQ(roomy[43], 0x78);
            if (c.fLossless) {
                EXPECT_EQ(std::vector<uint8_t>(roomy.begin() + kRawOffset, roomy.begin() + kRawOffset + encoded.size()),
                          encoded);
                // The count takes four bytes from offset 20, the highest first, so its low byte is
                // at 23. Only that byte is compared.
                EXPECT_EQ(roomy[kByteCountAt + 3], uint8_t(encoded.size()));
            } else {
                // The first sample is 500, or 0x01F4, so its low byte 0xF4 comes second, at offset
                // 65.
                EXPECT_EQ(roomy[kRawOffset + 1], uint8_t(samples[0]));
            }
        }
        Quit(*writer, 0);
    }
    TakeLogEntries();
}

namespace {
// A header of a raw file with a lossless raw image and a 16-bit preview directory.
void MakeRawFileHeader(CRawTiffHeader& header)
{
    // 72 values serve both the first directory and the preview, as 6 x 4 pixels of three samples.
    std::vector<uint16_t> pixels = Ramp(6 * 4 * 3, 200);
    ASSERT_TRUE(header.SetImageData(kIfd0, pixels.data(), 16, 3, 6, 4, kSubfilePreview, true));
    ASSERT_TRUE(header.SetImageData(kPreviewIfd, pixels.data(), 16, 3, 6, 4, kSubfilePreview, true));
    const std::vector<uint16_t> raw = Ramp(40 * 30, 900);
    ASSERT_TRUE(header.SetImageData(kRawIfd, raw.data(), 16, 1, 40, 30, kSubfileFullImage, false));
    // The raw samples are handed in plain, and this tag makes the file a lossless JPEG one.
    ASSERT_TRUE(header.SetIntegerTag(kRawIfd, kCompression, kCompressionLosslessJpeg, 3));
    ASSERT_TRUE(header.SetExifVersion());
    ASSERT_TRUE(header.SetIntegerTag(kMakerNoteIfd, 18, 20, 3));
}
}   // namespace

// A file whose header was written with write info is completed on the writer's thread, through
// the stream factory, exactly as on the caller's thread.
TEST_F(WorkerTasks, WriterCompletesAFileAsTheCallersThreadWould)
{
    // Has to stay in place for the whole test, because both the direct call below and the writer's
    // thread open their files through it.
    CInstalledStreamFactory factory;
    std::vector<uint8_t> files[2];
    // The flag doubles as the index into `files`: 0 is the reference from the calling thread, 1
    // the worker's result.
    for (const bool onThread : {false, true}) {
        SCOPED_TRACE(onThread ? "writer thread" : "caller's thread");
        // The process id and the letter keep the two files apart from each other and from those of
        // a test process running beside this one.
        const std::string path = testing::TempDir() + "/kv-writer-" + std::to_string(getpid()) + (onThread ? "T" : "C") + ".VXF";
        std::remove(path.c_str());
        const CFileSpec file(path.c_str());
        CRawTiffHeader header;
        MakeRawFileHeader(header);
        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(file));
        ASSERT_NE(stream, nullptr);
        stream->SetLittleEndian();
        sRawWriteInfo info;
        info.fFile = file;
        // Writes the header and leaves in `info` what is still to be written, which either branch
        // below then completes.
        ASSERT_TRUE(header.WriteAllButTo(*stream, &info, false, true, kRawReservedGap, false));
        if (!onThread) {
            ASSERT_TRUE(CRawTiffHeader::WriteLast(*stream, info, nullptr, 8, 1));
            // WriteLast leaves the raw buffer to its caller. On the other path the worker releases
            // it, as the null pointer checked there shows.
            delete[] info.fRawData;
            stream.reset();
        } else {
            // Closed before the request is posted, because the writer opens the same path itself
            // and needs to find the header there in full.
            stream.reset();
            CTaskKvWriter writer(nullptr);
            Start(writer);
            PostRequest(writer, &info);
            const CThreadMessage answer = Answer(writer);
            EXPECT_GT(answer.GetPointer(), 0);
            EXPECT_EQ(info.fRawData, nullptr);
            EXPECT_EQ(info.fPendingBlocks[0].fData, nullptr);
            Quit(writer, 0);
        }
        std::ifstream in(path, std::ios::binary);
        files[onThread].assign(std::istreambuf_iterator<char>(in), {});
        std::remove(path.c_str());
    }
    // Without this, two files that could not be read would compare as equal.
    ASSERT_FALSE(files[0].empty());
    EXPECT_EQ(files[0], files[1]);
    TakeLogEntries();
}

namespace {
// Three captures; the second one's read fails on its second block.
class CFakeFetcher : public CCaptureFetcher {
public:
    // Says no twice and yes from the third call on, which makes the worker wait exactly two times.
    bool CanFetchMore() override { return ++fAvailabilityAsked > 2; }
    int32_t NextFetch() override { return fNext < fIds.size() ? fIds[fNext++] : 0; }
    // True means that the capture is complete, here at its third block. False stands both for more
    // blocks to come and for a failure, and only `fReadErrorId` tells these apart, so it has to be
    // set before returning.
    bool ReadBlockFromHardware(int32_t id) override
    {
        const int32_t block = ++fBlocks[id];
        if (id == 6 && block == 2) {
            fReadErrorId = id;
            return false;
        }
        return block == 3;
    }
    // NextFetch has already moved on, so the capture just read is the one before `fNext`.
    void MarkFetched() override { fFetched.push_back(fIds[fNext - 1]); }
    bool MoreCapturesPending(int32_t* pending) override { return fNext < fIds.size(); }
    void DeleteCapture(int32_t id) override { fDeleted.push_back(id); }

    std::vector<int32_t> fIds = {5, 6, 7};
    size_t fNext = 0;
    std::map<int32_t, int32_t> fBlocks;
    std::vector<int32_t> fFetched, fDeleted;
    int32_t fAvailabilityAsked = 0;
};
}   // namespace

TEST_F(WorkerTasks, FetcherWaitsForRoomThenFetchesUntilAReadFails)
{
    // The retries wait on the installed clock: on a virtual one they take no wall time.
    CScopedVirtualClock clock;
    // Reading the clock must not move it, or the 500 ms below would include the readings and not
    // just the waits.
    clock->SetReadStep(0);
    CFakeFetcher fetcher;
    CTaskCaptureFetcher worker(&fetcher);
    Start(worker);
    TakeLogEntries();
    const int64_t start = clock->Peek();
    Post(worker, kMessageRun);
    const CThreadMessage answer = Answer(worker);
    EXPECT_EQ(clock->Peek() - start, 500);   // two waits of 250 ms
    EXPECT_EQ(answer.GetType(), kMessageRun);
    EXPECT_EQ(answer.GetPayload(), 0);
    EXPECT_EQ(fetcher.fFetched, std::vector<int32_t>{5});
    EXPECT_EQ(fetcher.fDeleted, std::vector<int32_t>{6});
    // Capture 5 took its three blocks and 6 failed at its second. There is no entry for 7: the
    // failed read ended the run before it was begun.
    EXPECT_EQ(fetcher.fBlocks, (std::map<int32_t, int32_t>{{5, 3}, {6, 2}}));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CTaskCaptureFetcher::FetchCaptures() readerror ID: 6"));
    Quit(worker, 0);
}

// The copy answers each piece it copied and hands the rows that are complete to the encoder.
TEST_F(WorkerTasks, MemcpyCopiesPiecesOnRequestAndFeedsTheEncoder)
{
    const std::vector<uint16_t> image = Ramp(8 * 4, 40);
    std::vector<uint16_t> copy(image.size(), 0);
    std::vector<uint8_t> stream(4096);
    CLosslessJpegWriter encoder(8, 4, nullptr, 8, 1);
    // The encoder is pointed at the destination, not at the source, so it can only encode rows the
    // worker has already copied.
    ASSERT_EQ(encoder.BeginIncremental(stream.data(), copy.data(), int32_t(stream.size()), false), 0);
    auto* destination = reinterpret_cast<uint8_t*>(copy.data());
    // The third argument is a length to copy as soon as the thread runs. With 0 the worker just
    // waits for requests.
    CTaskMemcpy worker(destination, reinterpret_cast<const uint8_t*>(image.data()), 0, &encoder);
    Start(worker);
    Post(worker, kMessageProgress);                     // no length: nothing copied, no answer
    // A missing answer cannot be waited for, so the thread gets 20 ms to send one before the queue
    // is looked at without blocking.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CThreadMessage none;
    EXPECT_FALSE(worker.ReceiveFromThread(none, false));
    // The payload is the offset and the pointer field the length. A row is 8 samples or 16 bytes,
    // so 20 bytes complete one row and the other 4 wait for the next piece.
    Post(worker, kMessageRun, 0, 20);                   // the first row and a bit
    EXPECT_EQ(Answer(worker).GetType(), kMessageRun);
    EXPECT_EQ(encoder.GetRowsEncoded(), 1u);
    // Carries on at byte 20, and 20 + 44 = 64 bytes complete all four rows.
    Post(worker, kMessageRun, 20, 44);
    // No call to Answer comes before this, because Stop would then wait for a message already
    // taken.
    worker.Stop();                                      // takes the last answer
    EXPECT_EQ(copy, image);
    EXPECT_EQ(encoder.GetRowsEncoded(), 4u);
    worker.Stop();                                      // ended: nothing left to wait for
    CTaskMemcpy unstarted(destination, reinterpret_cast<const uint8_t*>(image.data()), 8, nullptr);
    unstarted.SetFromThreadQueue(fManager.NewMessageQueue());
    unstarted.Stop();                                   // never ran: no answer will come
}

TEST_F(WorkerTasks, MemcpyGoingAwayEndsItsThreadFirst)
{
    std::vector<uint8_t> source(64, 3), destination(64, 0);
    auto worker = std::make_unique<CTaskMemcpy>(destination.data(), source.data(), 64, nullptr);
    Start(*worker);
    // Destroyed right after the start, with the copy possibly not yet begun. The destination can
    // only be complete below if the destructor waits for the thread.
    worker.reset();
    EXPECT_EQ(destination, source);
}

TEST_F(WorkerTasks, JpegReaderDecodesEverythingOnceAgainstTheExpectedFrame)
{
    const std::vector<uint16_t> image = Ramp(8 * 6, 7);
    const std::vector<uint8_t> stream = Encode(image, 8, 6);
    // The stream is 8 columns wide, so 8 has to match and 10 has to be refused.
    for (uint16_t expectedWidth : {8, 10}) {
        SCOPED_TRACE(expectedWidth);
        CLosslessJpegReader reader;
        reader.SetInput(stream.data(), uint32_t(stream.size()));
        reader.SetExpectedFrame(expectedWidth, 6, 16, 1);
        // Sized for the expected frame and zeroed, so that a refused stream can be shown to have
        // left every sample alone.
        std::vector<uint16_t> output(size_t(expectedWidth) * 6, 0);
        CTaskJpegReader worker(&reader, output.data());
        EXPECT_EQ(worker.GetName(), "Jpeg Reader");
        StartOneRun(worker);
        const CThreadMessage done = Answer(worker);
        EXPECT_EQ(done.GetType(), kMessageRun);
        const bool matches = expectedWidth == 8;
        EXPECT_EQ(done.GetPayload() > 0, matches);
        // Two messages arrive in order: the answer, positive only if something was decoded, and
        // then the end with 1 or 0. Answer has to come first, since WaitForEnd would throw the
        // former away.
        EXPECT_EQ(WaitForEnd(worker), matches ? 1 : 0);
        if (matches)
            EXPECT_EQ(output, image);
        else
            EXPECT_EQ(std::count(output.begin(), output.end(), 0), int64_t(output.size()));
    }
    TakeLogEntries();
}

TEST_F(WorkerTasks, CropWorkerLeavesNotNowWhenTheDevelopmentFails)
{
    CProgressBackground cancelled(nullptr);
    // Cancelled before any worker starts, so the third case finds its queues stopped from the
    // outset and does not depend on timing.
    cancelled.SetCancelled(true);
    CTaskQueues stopped(&cancelled);
    uint16_t output[3];
    uint16_t mosaic[16] = {};
    sRawCrop record;   // one pixel of a tiny mosaic, and nothing to convert: no output rows
    record.fShotCount = 1;
    record.fDemosaicMethod = 1;
    record.fBuffer = mosaic;
    record.fWidth = 4;
    record.fRawBufferRect = CXRect(0, 0, 4, 4);
    record.fSensorRect = CXRect(0, 0, 1, 1);
    record.fCropRect = CXRect(0, 0, 1, 1);
    sRawCrop* crop = &record;
    const struct {
        const char* fWhat;
        uint16_t* fOutput;
        CTaskQueues* fQueues;
        int32_t fResult;
        // The value in the end message: 1 when the development succeeded, 0 when it did not. The
        // reason is in the worker's result.
        int64_t fEnded;
    } cases[] = {
        {"developed", output, nullptr, 0, 1},
        {"no output", nullptr, nullptr, kErrNotNow, 0},
        {"stopped", output, &stopped, kErrNotNow, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CTaskProcessCrop worker(c.fOutput, crop, nullptr, 0, c.fQueues, 0, 8, 8, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(worker.GetName(), "Processing crop");
        StartOneRun(worker);
        EXPECT_EQ(WaitForEnd(worker), c.fEnded);
        // Read only after the end has arrived, because the worker's thread sets it.
        EXPECT_EQ(worker.GetResult(), c.fResult);
    }
    TakeLogEntries();
}

TEST_F(WorkerTasks, CompressorAnswersTheRowsEncodedOfAllRows)
{
    std::vector<uint16_t> image = Ramp(8 * 4, 90);
    std::vector<uint8_t> stream(4096);
    CLosslessJpegWriter encoder(8, 4, nullptr, 8, 1);
    ASSERT_EQ(encoder.BeginIncremental(stream.data(), image.data(), int32_t(stream.size()), false), 0);
    CTaskCaptureCompressor worker;
    Start(worker);
    for (uint32_t rows : {2u, 4u}) {
        // The number of rows ready travels in the pointer field, beside the encoder's address in
        // the payload.
        PostRequest(worker, &encoder, rows);
        const CThreadMessage answer = Answer(worker);
        // Counted from the top of the image and not per request: the second answer is 4 although
        // two of those rows were encoded before. The pointer field holds the image's full height
        // both times.
        EXPECT_EQ(answer.GetPayload(), int64_t(rows));
        EXPECT_EQ(answer.GetPointer(), 4u);
    }
    Quit(worker, 1);
}

TEST_F(WorkerTasks, CaptureAndRawCorrectionWorkersRunTheirRequestOnTheirThread)
{
    // A manager without a fetcher has no capture for the slot: the run fails on the worker's
    // thread and the answer hands the slot back.
    CCaptureManager manager(nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    CTaskCapture capture(&manager);
    Start(capture);
    CRemoteCapture slot;
    PostRequest(capture, &slot);
    const CThreadMessage answer = Answer(capture);
    EXPECT_EQ(answer.GetType(), kMessageRun);
    // The answer carries the address of the slot, which tells the owner which capture has finished
    // even when it failed.
    EXPECT_EQ(answer.GetPayload(), int64_t(reinterpret_cast<uintptr_t>(&slot)));
    EXPECT_EQ(slot.GetResult(), -1);
    Quit(capture, 1);

    uint16_t frame[4] = {};
    sRowStagesJob job;
    job.fFrame = frame;
    job.fRow = 17;
    CTaskRawCorrection correction;
    Start(correction);
    PostRequest(correction, &job);
    // Here the answer names the row that is done, not the address of the job.
    EXPECT_EQ(Answer(correction).GetPayload(), 17);
    EXPECT_EQ(job.fRow, 17);                            // the worker works on a copy of the row
    Quit(correction, 0);
}

TEST_F(WorkerTasks, NoiseReductionRunsOnceAndEndsWithZero)
{
    // The task hands (blackSD, strength) over in the run's order: its result is a direct run's.
    std::vector<uint16_t> mosaic(40 * 40);
    // Scatters values between 1000 and 1299 in a fixed order, starting 1000, 1119, 1238, so both
    // runs work on the same noise.
    for (size_t i = 0; i < mosaic.size(); ++i)
        mosaic[i] = uint16_t(1000 + (i * 7919u) % 300);
    // Both runs work in place, so the direct one needs a copy taken before either has changed the
    // samples.
    std::vector<uint16_t> expected = mosaic;
    sTfRawDeNoiser direct;
    TfRawDeNoiserInit(&direct);
    ASSERT_EQ(TfRawDeNoiserRun(&direct, expected.data(), 40, 40, nullptr, 2, 60.0, 80.0, true), 0);
    TfRawDeNoiserFree(&direct);
    {
        // The worker takes 80 and 60 in the opposite order to the direct call above. With equal
        // numbers a mix-up would go unseen.
        CTaskNoiseReduction worker(mosaic.data(), 40, 40, 2, 80.0, 60.0);
        EXPECT_EQ(worker.GetName(), "Noise Reduction");
        StartOneRun(worker);
        EXPECT_EQ(WaitForEnd(worker), 0);
    }
    EXPECT_EQ(mosaic, expected);
    // A refused mosaic (odd width, or too small) is left as it was and logged.
    const std::vector<uint16_t> before = mosaic;
    for (int32_t width : {6, 5}) {
        SCOPED_TRACE(width);
        TakeLogEntries();
        CTaskNoiseReduction worker(mosaic.data(), width, 4, 2, 25.0, 100.0);
        StartOneRun(worker);
        // The end value is 0 here just as after a successful run, so the log line is the only sign
        // of a refusal.
        EXPECT_EQ(WaitForEnd(worker), 0);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "were not denoised (result 2)"));
    }
    EXPECT_EQ(mosaic, before);
}
