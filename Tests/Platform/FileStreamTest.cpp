/*
 * Checks that the file-based, memory-mapped and descriptor streams agree on the bytes they read
 * and write, and pins down where they differ in creating, growing, positioning and failing. Where
 * a table of cases runs over several kinds, OpenKind turns a kind, a path and an access value into
 * a stream, so the expectations sit beside the inputs. The log is shared state: TakeLogEntries
 * empties it, so tests drain it before the step whose message they look for. Streams live in inner
 * blocks or are reset where the file must be closed before it is inspected. Pipes, signals,
 * threads, a spy subclass and a card image bring about the short writes, races and lost pages.
 */
#include "CardImage.h"
#include "LogCapture.h"
#include "MountNamespace.h"
#include "TestHome.h"
#include "UStreamMac.h"
#include "UStreamable.h"
#include "UXdgFolders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Selects the class OpenKind builds; case tables hold it because the kinds differ in whether they
// create a file, grow it or move the position.
enum class eKind { kFile, kMapped, kDescriptor };

// The names serve as trace labels and, in the read-back test, as file names, so they must stay
// distinct and free of slashes.
const char* KindName(eKind kind)
{
    return kind == eKind::kFile ? "file" : kind == eKind::kMapped ? "mapped" : "descriptor";
}

// A stream comes back even when its open fails, so callers ask IsOpen instead of testing for null.
// The caller owns it, and destroying it ends its hold on the file.
std::unique_ptr<CStream> OpenKind(eKind kind, const std::string& path, int32_t access)
{
    const CFileSpec fileSpec(path.c_str(), access);
    if (kind == eKind::kFile)
        return std::make_unique<CStreamMacFileBased>(fileSpec);
    if (kind == eKind::kMapped)
        return std::make_unique<CStreamMacMemoryMapped>(fileSpec);
    return std::make_unique<CStreamUnixFileBased>(fileSpec);
}

// Gives a test its own folder and a drained log, so a check for an empty log sees nothing left by
// an earlier test.
class FileStreams : public testing::Test {
protected:
    void SetUp() override
    {
        fFolder = NewScratchFolder();
        TakeLogEntries();
    }
    // Joins a name to the test's folder and creates nothing; the name may hold a folder itself, as
    // "no folder/new.tif" does.
    std::string Path(const char* name) const { return fFolder + "/" + name; }

    std::string fFolder;
};

// Compares the nanoseconds too, so a write within the same second as the first stat still shows.
bool SameModificationTime(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The prefix ends in a space, so "KDTemp 12" counts while the plain "KDTemp" behind "*temp*" does
// not. Callers compare the count before and after, because the folder may already hold such files.
size_t TemporaryFileCount()
{
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(XdgFolders::EnsureTemporary()))
        count += entry.path().filename().string().starts_with("KDTemp ");
    return count;
}
}   // namespace

// Writes the same values through both writable kinds, compares the raw bytes with a memory
// stream's, then reads each file back through all three kinds.
TEST_F(FileStreams, WrittenValuesReadBackThroughEveryKind)
{
    std::vector<uint16_t> samples(30000);
    // The product wraps at 65536, so sample 9 is 71271 - 65536 = 5735. As 7919 is odd, the 30000
    // samples are all different, and a shifted or repeated run cannot pass unnoticed.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(i * 7919);
    // One lambda feeds the file and the reference stream, so both get the same calls in the same
    // order; the reads below must follow that order as well.
    const auto writeAll = [&](CStream& stream) {
        stream.WriteInt32(-123456);
        stream.WriteDouble(2.5);
        stream.WriteString("KVW");
        stream.WriteUInt16Array(samples.data(), uint32_t(samples.size()));
    };
    const struct {
        eKind fWriter;
        int32_t fWriterAccess;
    } writers[] = {{eKind::kFile, CFileSpec::kAccessReadWrite}, {eKind::kDescriptor, CFileSpec::kAccessWriteDescriptor}};
    const struct {
        eKind fReader;
        int32_t fReaderAccess;
    } readers[] = {{eKind::kFile, CFileSpec::kAccessReadOnly},
                   {eKind::kMapped, CFileSpec::kAccessReadOnly},
                   {eKind::kDescriptor, CFileSpec::kAccessReadOnlyCheck}};
    for (const auto& w : writers) {
        const std::string path = Path(KindName(w.fWriter));
        WriteWholeFile(path, "");                   // the descriptor stream never creates
        {
            // The inner block destroys the writer before the file is read back by other means.
            const auto stream = OpenKind(w.fWriter, path, w.fWriterAccess);
            ASSERT_TRUE(stream->IsOpen());
            writeAll(*stream);
            // The int32 takes 4 bytes, the double 8, the three-letter string 4 and the 30000
            // samples 60000: 60016 in all, the size the readers expect below.
            EXPECT_EQ(stream->GetPosition(), 4 + 8 + 4 + 60000u);
        }
        CStreamDirectMemory expected(nullptr, 64);
        // The reference is compared with the file byte by byte, so its byte order is set before
        // anything is written to it.
        expected.SetByteOrder(true);
        writeAll(expected);
        // The position, not the size of the block, gives the length, as the block may be larger
        // than what was written.
        EXPECT_EQ(ReadWholeFile(path), std::string(reinterpret_cast<char*>(expected.GetBlock()), expected.GetPosition()));
        for (const auto& r : readers) {
            SCOPED_TRACE(std::string(KindName(w.fWriter)) + " written, read by " + KindName(r.fReader));
            const auto stream = OpenKind(r.fReader, path, r.fReaderAccess);
            ASSERT_TRUE(stream->IsOpen());
            EXPECT_EQ(stream->GetSize(), 60016u);
            EXPECT_EQ(stream->ReadInt32(), -123456);
            EXPECT_EQ(stream->ReadDouble(), 2.5);
            EXPECT_EQ(stream->ReadString(), "KVW");
            std::vector<uint16_t> read(samples.size());
            stream->ReadUInt16Array(read.data(), uint32_t(read.size()));
            EXPECT_EQ(read, samples);
        }
    }
    EXPECT_TRUE(TakeLogEntries().empty());
}

// Of these cases, only a file stream with read-write access and an existing parent folder may
// create its file. Folders, pipes and missing files must be refused with a log line.
TEST_F(FileStreams, MissingFilesOpenOnlyWhereCreatingIsAllowed)
{
    fs::create_directory(Path("folder"));
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);   // a file stream's open must not wait for it
    const struct {
        eKind fKind;
        int32_t fAccess;
        const char* fName;
        bool fOpens;
    } cases[] = {
        {eKind::kFile, CFileSpec::kAccessReadWrite, "new.tif", true},
        {eKind::kFile, CFileSpec::kAccessReadOnly, "missing.tif", false},
        {eKind::kFile, CFileSpec::kAccessReadOnlyCheck, "missing.tif", false},
        {eKind::kFile, CFileSpec::kAccessReadWrite, "no folder/new.tif", false},
        {eKind::kFile, CFileSpec::kAccessReadWrite, "folder", false},
        {eKind::kMapped, CFileSpec::kAccessReadOnly, "missing.tif", false},
        {eKind::kDescriptor, CFileSpec::kAccessWriteDescriptor, "missing.tif", false},
        {eKind::kDescriptor, CFileSpec::kAccessReadWrite, "missing.tif", false},
        {eKind::kDescriptor, CFileSpec::kAccessReadOnly, "folder", false},
        {eKind::kFile, CFileSpec::kAccessReadOnly, "pipe", false},
        {eKind::kFile, CFileSpec::kAccessReadWrite, "pipe", false},
        {eKind::kMapped, CFileSpec::kAccessReadOnly, "pipe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(KindName(c.fKind)) + " " + c.fName + " access " + std::to_string(c.fAccess));
        TakeLogEntries();
        const auto stream = OpenKind(c.fKind, Path(c.fName), c.fAccess);
        EXPECT_EQ(stream->IsOpen(), c.fOpens);
        const auto log = TakeLogEntries();
        if (c.fOpens) {
            EXPECT_TRUE(fs::is_regular_file(Path(c.fName)));
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_TRUE(LogHas(log, "cannot open \"" + Path(c.fName) + "\""));
            // A refused open must not leave a new file behind: afterwards just the folder and the
            // pipe made above exist, not "missing.tif" or "no folder/new.tif".
            EXPECT_EQ(fs::exists(Path(c.fName)), std::string(c.fName) == "folder" || std::string(c.fName) == "pipe");
            char byte = 'x';
            // A read from a stream that is not open returns 0 bytes and still clears the buffer,
            // which is why the byte starts as 'x' and must end as 0.
            EXPECT_EQ(stream->ReadBytes(&byte, 1), 0);
            EXPECT_EQ(byte, 0);
            EXPECT_NE(stream->WriteBytes("a", 1), 0);
        }
    }
}

// A reader positioned by a damaged offset or frame must never grow or touch the file it reads;
// only streams opened for writing grow their file when positioned past its end.
TEST_F(FileStreams, PositioningPastTheEndGrowsOnlyFilesOpenedForWriting)
{
    const std::string original = "0123456789";
    const struct {
        eKind fKind;
        int32_t fAccess;
        // The size expected after positioning at 1000: 1000 where the file may be written, 10, the
        // original length, where it may not.
        uint32_t fSizeAfter;
    } cases[] = {
        {eKind::kFile, CFileSpec::kAccessReadWrite, 1000},
        {eKind::kDescriptor, CFileSpec::kAccessReadWrite, 1000},
        {eKind::kDescriptor, CFileSpec::kAccessWriteDescriptor, 1000},
        {eKind::kFile, CFileSpec::kAccessReadOnly, 10},
        {eKind::kFile, CFileSpec::kAccessReadOnlyCheck, 10},
        {eKind::kMapped, CFileSpec::kAccessReadOnly, 10},
        {eKind::kDescriptor, CFileSpec::kAccessReadOnly, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(KindName(c.fKind)) + " access " + std::to_string(c.fAccess));
        // Written afresh for each case, as a case that grows the file to 1000 bytes would
        // otherwise spoil the next one.
        WriteWholeFile(Path("f"), original);
        {
            const auto stream = OpenKind(c.fKind, Path("f"), c.fAccess);
            ASSERT_TRUE(stream->IsOpen());
            stream->SetPosition(1000);
            EXPECT_EQ(stream->GetSize(), c.fSizeAfter);
        }
        // Checked again once the stream is gone, so a change made while closing would show too.
        EXPECT_EQ(fs::file_size(Path("f")), c.fSizeAfter);
        EXPECT_EQ(ReadWholeFile(Path("f")).substr(0, 10), original);
    }
}

// Runs good and damaged length-prefixed records through the reading kinds and requires the file's
// bytes and modification time to stay the same.
TEST_F(FileStreams, DamagedFramedRecordReadForReadingLeavesTheFileAsItWas)
{
    // A good record (length 1, version byte 1), then frames that claim more than the file holds.
    const std::string bytes = std::string("\0\0\0\1\1", 5) + "\x7F\xFF\xFF\xF0\1" + "\xFF\xFF\xFF\xFF\1";
    WriteWholeFile(Path("settings"), bytes);
    // One snapshot serves all the cases, so a change made by any of them also fails those after
    // it.
    struct stat before;
    ASSERT_EQ(stat(Path("settings").c_str(), &before), 0);
    const struct {
        eKind fKind;
        int32_t fAccess;
    } cases[] = {{eKind::kFile, CFileSpec::kAccessReadOnly},
                 {eKind::kFile, CFileSpec::kAccessReadOnlyCheck},
                 {eKind::kMapped, CFileSpec::kAccessReadOnly},
                 {eKind::kDescriptor, CFileSpec::kAccessReadOnly},
                 {eKind::kDescriptor, CFileSpec::kAccessReadOnlyCheck}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(KindName(c.fKind)) + " access " + std::to_string(c.fAccess));
        {
            const auto stream = OpenKind(c.fKind, Path("settings"), c.fAccess);
            ASSERT_TRUE(stream->IsOpen());
            CStreamable record;
            // The first frame fills bytes 0 to 4 and reads well. The next, at 5, claims 0x7FFFFFF0
            // bytes though the file ends at 15, and must fail.
            EXPECT_TRUE(record.ReadFromWithLength(*stream));
            EXPECT_FALSE(record.ReadFromWithLength(*stream));
            // The third frame starts at 10; the position is set by hand so that the check does not
            // depend on where the failed read left it.
            stream->SetPosition(10);
            EXPECT_FALSE(record.ReadFromWithLength(*stream));
            stream->SetPosition(0x7FFFFFF0);        // where a damaged offset may point
            uint8_t block[16];
            // Offset 0x7FFFFFF0 plus 16 is 0x80000000, just past the largest signed 32-bit value,
            // so a bounds check in signed arithmetic would overflow here.
            EXPECT_EQ(stream->ReadBytes(block, sizeof block), 0);
            stream->SetSize(0);                     // not even a direct request changes the file
        }
        struct stat after;
        ASSERT_EQ(stat(Path("settings").c_str(), &after), 0);
        EXPECT_EQ(ReadWholeFile(Path("settings")), bytes);
        // Matching bytes alone would not reveal a rewrite with the same content; the modification
        // time does.
        EXPECT_TRUE(SameModificationTime(before, after));
    }
}

// "*tempinc*" gives a new numbered file that is deleted on close, while "*temp*" gives one fixed
// file that is kept and opened again.
TEST_F(FileStreams, TemporaryPlaceholders)
{
    const size_t leftBefore = TemporaryFileCount();
    auto first = std::make_unique<CStreamMacFileBased>(CFileSpec("*tempinc*"));
    auto second = std::make_unique<CStreamMacFileBased>(CFileSpec("*tempinc*"));
    ASSERT_TRUE(first->IsOpen() && second->IsOpen());
    const std::string firstPath = first->GetFileSpec().GetPath();
    const std::string secondPath = second->GetFileSpec().GetPath();
    EXPECT_EQ(CFileSpec(firstPath.c_str()).GetFolderPath(), XdgFolders::Temporary());
    // The text from the last space on, such as " 12", goes to stoi, which skips the leading space.
    const int number = std::stoi(firstPath.substr(firstPath.rfind(' ')));
    EXPECT_EQ(CFileSpec(firstPath.c_str()).ActualName(true), "KDTemp " + std::to_string(number));
    // The two streams were opened one after the other, so their numbers must be consecutive: 12 is
    // followed by 13.
    EXPECT_EQ(CFileSpec(secondPath.c_str()).ActualName(true), "KDTemp " + std::to_string(number + 1));
    EXPECT_TRUE(first->IsTemporary() && first->GetDeleteOnClose());
    EXPECT_TRUE(fs::exists(firstPath) && fs::exists(secondPath));
    first.reset();
    EXPECT_FALSE(fs::exists(firstPath));
    EXPECT_TRUE(fs::exists(secondPath));
    second->SetDeleteOnClose(false);                // a caller that keeps the file
    second.reset();
    EXPECT_TRUE(fs::exists(secondPath));
    // Removed by hand, because the stream no longer deletes it and the count below must return to
    // its starting value.
    fs::remove(secondPath);
    EXPECT_EQ(TemporaryFileCount(), leftBefore);

    std::string kept;
    // The first round writes and the second merely opens and closes, so finding "kept" afterwards
    // proves that opening neither empties nor deletes the file.
    for (int i = 0; i < 2; ++i) {
        CStreamMacFileBased stream(CFileSpec("*temp*"));
        ASSERT_TRUE(stream.IsOpen());
        EXPECT_TRUE(stream.IsTemporary());
        EXPECT_FALSE(stream.GetDeleteOnClose());
        if (i == 0) {
            EXPECT_EQ(stream.WriteBytes("kept", 4), 0);
        }
        kept = stream.GetFileSpec().GetPath();
    }
    EXPECT_EQ(kept, XdgFolders::Temporary() + "/KDTemp");
    EXPECT_EQ(ReadWholeFile(kept), "kept");
}

// Eight threads open 25 numbered files each at the same time; the 200 paths must differ and each
// file must hold its own mark.
TEST_F(FileStreams, NumberedTemporaryFilesFromEightThreadsAtOnce)
{
    constexpr int kThreads = 8, kEach = 25;
    const size_t leftBefore = TemporaryFileCount();
    // Sized before the threads start, so each thread appends to its own inner vector and no lock
    // is needed.
    std::vector<std::vector<std::unique_ptr<CStream>>> streams(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, t] {
            for (++ready; ready < kThreads;) {}     // start together
            for (int i = 0; i < kEach; ++i) {
                streams[t].push_back(std::make_unique<CStreamMacFileBased>(CFileSpec("*tempinc*")));
                // Marks do not repeat across threads: thread 2, file 3 writes "53", from 2 * 25 +
                // 3.
                const std::string mark = std::to_string(t * kEach + i);
                streams[t].back()->WriteBytes(mark.data(), int32_t(mark.size()));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> paths;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            ASSERT_TRUE(streams[t][i]->IsOpen());
            const std::string path = streams[t][i]->GetFileSpec().GetPath();
            paths.insert(path);
            // The streams are still open here, so a written mark must reach the file without
            // waiting for a close.
            EXPECT_EQ(ReadWholeFile(path), std::to_string(t * kEach + i));     // nobody else's bytes
        }
    }
    EXPECT_EQ(paths.size(), size_t(kThreads * kEach));
    // Destroying the streams deletes their files, which brings the count back.
    streams.clear();
    EXPECT_EQ(TemporaryFileCount(), leftBefore);
}

// A failed write must answer nonzero and log its error number. On Linux 28 is ENOSPC, which
// writing to /dev/full yields, and 9 is EBADF, a descriptor not open for writing.
TEST_F(FileStreams, FailedWritesAnswerFailure)
{
    WriteWholeFile(Path("photo.tif"), "0123456789");
    const struct {
        const char* fWhat;
        eKind fKind;
        std::string fPath;
        int32_t fAccess;
        const char* fLogged;
    } cases[] = {
        {"full disk", eKind::kFile, "/dev/full", CFileSpec::kAccessReadWrite, "File stream write err: 28"},
        {"full disk", eKind::kDescriptor, "/dev/full", CFileSpec::kAccessWriteDescriptor, "Descriptor stream write err: 28"},
        {"opened for reading", eKind::kFile, Path("photo.tif"), CFileSpec::kAccessReadOnly, "File stream write err: 9"},
        {"opened for reading", eKind::kDescriptor, Path("photo.tif"), CFileSpec::kAccessReadOnly, "Descriptor stream write err: 9"},
        {"mapped", eKind::kMapped, Path("photo.tif"), CFileSpec::kAccessReadOnly, "is read-only: 4 bytes not written"},
        {"not open", eKind::kDescriptor, Path("missing"), CFileSpec::kAccessWriteDescriptor, "Descriptor stream write err: 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fWhat) + " " + KindName(c.fKind));
        const auto stream = OpenKind(c.fKind, c.fPath, c.fAccess);
        // Drained after the open, so the message of a failed open cannot be taken for that of the
        // write.
        TakeLogEntries();
        EXPECT_NE(stream->WriteBytes("data", 4), 0);
        EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLogged));
    }
    EXPECT_EQ(ReadWholeFile(Path("photo.tif")), "0123456789");
}

namespace {
// Changed in a signal handler and read by the test's thread, hence atomic.
std::atomic<int> gSignals{0};
void CountSignal(int)
{
    ++gSignals;
}
}   // namespace

// A pipe that a slow reader drains takes a large write in many short pieces, and signals
// interrupt the blocked writer: every byte must still arrive once and in order.
TEST_F(FileStreams, ShortAndInterruptedWritesAreCompleted)
{
    const std::string pipePath = Path("pipe");
    ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
    struct sigaction counting = {}, previous = {};
    counting.sa_handler = CountSignal;          // no SA_RESTART: blocked writes are interrupted
    sigemptyset(&counting.sa_mask);
    // Installed before the first signal is sent, as SIGUSR1 ends the process by default; the old
    // action is put back after both threads have joined.
    ASSERT_EQ(sigaction(SIGUSR1, &counting, &previous), 0);

    std::string sent(4 << 20, '\0');
    // The i / 4099 term keeps the pattern from repeating every 256 bytes, so swapped 4096-byte
    // blocks do not compare equal.
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = char(i * 131 + i / 4099);
    std::string received;
    std::thread reader([&] {
        // Opening a pipe for reading blocks until a writer opens it, so this must run on a thread
        // of its own.
        const int file = open(pipePath.c_str(), O_RDONLY);
        char block[4096];
        // Zero means the writer has closed its end, which happens when its stream is destroyed; a
        // negative result is simply tried again.
        for (ssize_t n; (n = read(file, block, sizeof block)) != 0;) {
            if (n > 0)
                received.append(block, size_t(n));
            std::this_thread::sleep_for(std::chrono::microseconds(30));
        }
        close(file);
    });
    std::atomic<bool> opened{false}, writing{true};
    // Not atomic: the writer sets it and the test reads it after the join.
    int16_t result = -1;
    std::thread writer([&] {
        CStreamUnixFileBased stream(CFileSpec(pipePath.c_str(), CFileSpec::kAccessWriteDescriptor));
        // Set once the open has returned, so the signals interrupt the write and not the open.
        opened = true;
        result = stream.WriteBytes(sent.data(), int32_t(sent.size()));
        writing = false;
    });
    const pthread_t writerThread = writer.native_handle();
    while (!opened)
        std::this_thread::yield();
    while (writing) {
        // The writer may just have finished, but its thread handle stays valid until the join
        // below.
        pthread_kill(writerThread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writer.join();
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);

    // Shows that signals really were delivered during the run; without them the other checks would
    // prove little.
    EXPECT_GT(gSignals.load(), 10);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(received == sent);
}

namespace {
// Records the pieces a write is cut into instead of writing them; can fail at one piece.
class CPieceSpy : public CStreamMacFileBased {
public:
    // Pieces are counted from 1, so a failAt of 0 never fails. The base class opens a real
    // numbered temporary file, which is deleted on close.
    explicit CPieceSpy(int failAt) : CStreamMacFileBased(CFileSpec("*tempinc*")), fFailAt(failAt) {}
    std::vector<std::pair<uint64_t, uint32_t>> fPieces;     // offset, count

protected:
    int WritePiece(const uint8_t*, uint32_t count, uint64_t offset, uint32_t& written) override
    {
        fPieces.emplace_back(offset, count);
        const bool fail = int(fPieces.size()) == fFailAt;
        // A failing piece reports half its bytes as written, to show that the stream still
        // advances by what got through before the error.
        written = fail ? count / 2 : count;
        return fail ? 28 : 0;
    }

private:
    int fFailAt;
};
}   // namespace

// A write of 256 MiB goes out whole, while 300000000 bytes are cut into 32 MiB pieces: eight make
// 268435456, leaving 31564544 for the ninth.
TEST(FileStreamPieces, LargeWritesGoOutInPieces)
{
    constexpr uint32_t kMiB = 1 << 20;
    const std::unique_ptr<uint8_t[]> source(new uint8_t[300000000]);     // never read by the spy
    const struct {
        uint32_t fCount;
        int fFailAt;
        std::vector<uint32_t> fPieces;
        int16_t fResult;
    } cases[] = {
        {1000, 0, {1000}, 0},
        {256 * kMiB, 0, {256 * kMiB}, 0},
        {300000000, 0, {32 * kMiB, 32 * kMiB, 32 * kMiB, 32 * kMiB, 32 * kMiB, 32 * kMiB, 32 * kMiB, 32 * kMiB, 31564544}, 0},
        {300000000, 3, {32 * kMiB, 32 * kMiB, 32 * kMiB}, 28},      // stops at the first error
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fCount) + " bytes, failing at piece " + std::to_string(c.fFailAt));
        CPieceSpy spy(c.fFailAt);
        ASSERT_TRUE(spy.IsOpen());
        // An odd start shows that offsets build on the current position: the second 32 MiB piece
        // must begin at 33554439.
        spy.SetPosition(7);
        EXPECT_EQ(spy.WriteBytes(source.get(), int32_t(c.fCount)), c.fResult);
        std::vector<uint32_t> counts;
        uint64_t expectedOffset = 7;
        for (const auto& [offset, count] : spy.fPieces) {
            EXPECT_EQ(offset, expectedOffset);
            expectedOffset += count;
            counts.push_back(count);
        }
        EXPECT_EQ(counts, c.fPieces);
        // With a failure at piece 3, two full pieces and half of the third count, 83886080 bytes,
        // so the position ends at 83886087. A case failing elsewhere would need another formula.
        const uint32_t reached = c.fFailAt == 0 ? c.fCount : 2 * 32 * kMiB + 16 * kMiB;
        EXPECT_EQ(spy.GetPosition(), 7 + reached);
    }
}

TEST_F(FileStreams, MappedStreamReadsOnlyWithinTheFile)
{
    WriteWholeFile(Path("ten"), "0123456789");
    CStreamMacMemoryMapped stream(CFileSpec(Path("ten").c_str(), true));
    ASSERT_TRUE(stream.IsOpen());
    EXPECT_EQ(stream.GetSize(), 10u);
    EXPECT_EQ(stream.GetFileSpec().GetPath(), Path("ten"));

    char block[16];
    std::memset(block, 'x', sizeof block);
    stream.SetPosition(4);
    // From position 4 a read of 16 finds 6 bytes, and the other 10 of the block are zeroed, not
    // left as 'x'.
    EXPECT_EQ(stream.ReadBytes(block, 16), 6);
    EXPECT_EQ(std::string(block, 16), std::string("456789") + std::string(10, '\0'));
    EXPECT_EQ(stream.GetPosition(), 10u);

    // Positioning past the end is accepted as it stands; the read that follows returns nothing and
    // moves the position back to 10.
    stream.SetPosition(50);
    EXPECT_EQ(stream.GetPosition(), 50u);
    EXPECT_EQ(stream.ReadBytes(block, 4), 0);
    EXPECT_EQ(stream.GetPosition(), 10u);           // back to the end of the mapping

    EXPECT_EQ(stream.ReadAt(block, 8, 7), 3);
    EXPECT_EQ(std::string(block, 3), "789");
    EXPECT_EQ(stream.GetPosition(), 10u);

    EXPECT_NE(stream.WriteBytes("abcd", 4), 0);
    EXPECT_EQ(ReadWholeFile(Path("ten")), "0123456789");

    WriteWholeFile(Path("empty"), "");
    // An empty file gives nothing to map, so the stream counts as not open.
    EXPECT_FALSE(CStreamMacMemoryMapped(CFileSpec(Path("empty").c_str(), true)).IsOpen());
}

// Large reads take another road through the stream; they keep to the same bounds.
TEST_F(FileStreams, MappedStreamLargeReadsStayWithinTheFile)
{
    std::string bytes(200 << 10, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + i / 251);
    WriteWholeFile(Path("large"), bytes);
    CStreamMacMemoryMapped stream(CFileSpec(Path("large").c_str(), true));
    ASSERT_TRUE(stream.IsOpen());
    std::string block(128 << 10, 'x');
    stream.SetPosition(100 << 10);
    // From 100 KiB into a 200 KiB file, a read of 128 KiB gets 100 KiB and zeros the last 28 KiB.
    EXPECT_EQ(stream.ReadBytes(block.data(), int32_t(block.size())), 100 << 10);
    EXPECT_EQ(block, bytes.substr(100 << 10) + std::string(28 << 10, '\0'));
    EXPECT_EQ(stream.GetPosition(), 200u << 10);
    EXPECT_EQ(stream.ReadAt(block.data(), int32_t(block.size()), 0), 128 << 10);
    EXPECT_EQ(block, bytes.substr(0, 128 << 10));
}

// A mapped page that cannot be read any more, because its file shrank under the mapping or its
// card was pulled out, fails the read that touches it: what lies before that page arrives, the
// rest reads as zeros, the log names the file, and the process goes on reading.
TEST(FileStreamsMapped, AnUnreadablePageFailsItsReadAndNotTheProcess)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    const std::string scratch = NewScratchFolder();
    std::string bytes(1 << 20, '\0');
    // The i / 4093 term makes neighbouring 4096-byte pages differ, so bytes taken from the wrong
    // page would show.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 13 + i / 4093 + 1);
    fs::create_directories(scratch + "/card/QM_CARD");
    WriteWholeFile(scratch + "/card/QM_CARD/C0000001.KVW", bytes);
    WriteWholeFile(scratch + "/shrinking", bytes);
    sCardImage card;
    ASSERT_TRUE(card.Mount(scratch + "/card/QM_CARD", scratch + "/card.img", scratch + "/QM_CARD", "QM_CARD"))
        << card.fWhy;
    // Far beyond what reading the first bytes brings in ahead; the shrunk file ends there.
    constexpr uint32_t kEnd = 512u << 10;
    // Pairs a mapped file with the action that takes its pages away. The table is built after the
    // mount, as it needs the card's mount point.
    struct sCase {
        const char* fName;
        std::string fPath;
        std::function<void()> fTakeAway;
    };
    const sCase cases[] = {
        {"shrunk", scratch + "/shrinking", [&] { ASSERT_EQ(truncate((scratch + "/shrinking").c_str(), kEnd), 0); }},
        {"card pulled", card.fMountPoint + "/C0000001.KVW", [&] { card.KillDaemon(); }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        // Where the card is not served through FUSE this case is left out, and the shrunk file is
        // still tested.
        if (c.fPath.starts_with(card.fMountPoint) && !card.fFuse) {
            std::printf("The card cannot be pulled here: %s\n", card.fWhy.c_str());
            continue;
        }
        CStreamMacMemoryMapped stream(CFileSpec(c.fPath.c_str(), true));
        ASSERT_TRUE(stream.IsOpen());
        char block[100];
        // Proves the mapping works while the file is whole, so the later failure comes from the
        // pages taken away.
        ASSERT_EQ(stream.ReadAt(block, 16, 0), 16);
        EXPECT_EQ(std::string(block, 16), bytes.substr(0, 16));
        TakeLogEntries();
        c.fTakeAway();
        // The second round shows that one failed read does not spoil the next one on the same
        // stream.
        for (int32_t round = 0; round < 2; ++round) {
            std::memset(block, 'x', sizeof block);
            // Starts 40 bytes before the cut at 524288 and asks for 100, so 60 of them lie on
            // pages the shrunk file no longer has.
            const int32_t got = stream.ReadAt(block, int32_t(sizeof block), kEnd - 40);
            EXPECT_LT(got, int32_t(sizeof block));
            // Fatal, because the count is used as a size below, where a negative value would turn
            // huge.
            ASSERT_GE(got, 0);
            EXPECT_EQ(std::string(block, size_t(got)), bytes.substr(kEnd - 40, size_t(got)));
            EXPECT_EQ(std::string(block + got, sizeof block - size_t(got)), std::string(sizeof block - size_t(got), '\0'));
            if (c.fPath == scratch + "/shrinking")
                EXPECT_EQ(got, 40);   // the file's own pages stay readable
        }
        EXPECT_TRUE(LogHas(TakeLogEntries(), "\"" + c.fPath + "\"")) << c.fName;
    }
}

// ReadAt leaves a file stream after the bytes it read, at 2 + 4 = 6, while a descriptor stream
// returns to its earlier position, 1.
TEST_F(FileStreams, ReadAtAndThePosition)
{
    WriteWholeFile(Path("ten"), "0123456789");
    const struct {
        eKind fKind;
        uint32_t fPositionAfter;
    } cases[] = {{eKind::kFile, 6}, {eKind::kDescriptor, 1}};    // descriptor: where it was
    for (const auto& c : cases) {
        SCOPED_TRACE(KindName(c.fKind));
        const auto stream = OpenKind(c.fKind, Path("ten"), CFileSpec::kAccessReadOnly);
        stream->SetPosition(1);
        char block[4];
        EXPECT_EQ(stream->ReadAt(block, 4, 2), 4);
        EXPECT_EQ(std::string(block, 4), "2345");
        EXPECT_EQ(stream->GetPosition(), c.fPositionAfter);
        // Just 2 bytes remain at offset 8 of 10; the rest of the block is zeroed.
        EXPECT_EQ(stream->ReadAt(block, 4, 8), 2);
        EXPECT_EQ(std::string(block, 4), std::string("89\0\0", 4));
    }
    // The log is not drained between the kinds, so this asks that at least one of the short reads
    // was logged.
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Actual length: 10 - before 10"));
}

TEST_F(FileStreams, FileStreamNamesItsFileAfterARename)
{
    WriteWholeFile(Path("IMG_0001.KVW"), "raw");
    CStreamMacFileBased stream(CFileSpec(Path("IMG_0001.KVW").c_str()));
    EXPECT_EQ(stream.GetFileSpec().GetPath(), Path("IMG_0001.KVW"));
    fs::rename(Path("IMG_0001.KVW"), Path("Renamed.KVW"));
    // The same open stream answers with the new name, so its path comes from the open file and not
    // from the spec it was given.
    EXPECT_EQ(stream.GetFileSpec().GetPath(), Path("Renamed.KVW"));
    // A descriptor stream answers with an empty path even for a file that exists, so callers
    // cannot learn the name from it.
    EXPECT_EQ(CStreamUnixFileBased(CFileSpec(Path("Renamed.KVW").c_str())).GetFileSpec().GetPath(), "");
}
