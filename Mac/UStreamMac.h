#pragma once
// The streams that reach files: the general read-and-write file stream (which also creates
// missing files and the temporary files behind the placeholders), a read-only stream over a
// file mapped into memory for fast random reads, and a stream on a plain file descriptor.
// Streams are made by the stream factory, which hands out only streams that opened.
#include "UFileReference.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

// Reads and writes at its own position with positioned I/O. Opened read-only for access modes
// 1 and 4, read-and-write otherwise; only a read-and-write stream creates a missing file or
// grows the file when positioned past its end. "*tempinc*" opens a new "KDTemp <n>" in the
// private temporary folder, deleted with its stream; "*temp*" opens the one kept "KDTemp".
class CStreamMacFileBased : public CStream {
public:
    explicit CStreamMacFileBased(const CFileSpec& fileSpec);
    // Takes over a descriptor opened for reading and writing on the path.
    CStreamMacFileBased(int file, const std::string& path);
    ~CStreamMacFileBased() override;

    int32_t ReadBytes(void* destination, int32_t count) override;
    // 0 when every byte was written, else the error number; never a partial success.
    int16_t WriteBytes(const void* source, int32_t count) override;
    void SetPosition(uint32_t position) override;
    uint32_t GetPosition() override { return fMark; }
    void Flush() override;
    CFileSpec GetFileSpec() const override;
    // Reads at the absolute position and leaves the position after the bytes read.
    int32_t ReadAt(void* destination, int32_t count, uint32_t position) override;
    uint32_t GetSize() override;
    void SetSize(uint32_t size) override;
    bool IsOpen() override { return fFile >= 0; }

    // Brings the file's bytes and size to the disk; 0 or the error number.
    int Sync();
    // Closes the file now; 0 or the error number. The stream is then no longer open.
    int Close();
    // The open descriptor, -1 when closed.
    int GetDescriptor() const { return fFile; }

    // A request up to this size is written in one go; a larger one in pieces with a pause
    // between them, so that other threads and the file system keep up.
    static constexpr uint32_t kLargestSingleWrite = 256u << 20;
    static constexpr uint32_t kWritePiece = 32u << 20;
    static constexpr int kPiecePauseMilliseconds = 10;

protected:
    // Writes `count` bytes at `offset`, continuing short writes; 0 or the error number, with
    // the bytes that reached the file in `written`.
    virtual int WritePiece(const uint8_t* source, uint32_t count, uint64_t offset, uint32_t& written);

private:
    int Open(const CFileSpec& fileSpec);
    int OpenTemporary(const CFileSpec& fileSpec, int flags);

    int fFile = -1;
    bool fWritable = false;
    uint32_t fMark = 0;
    std::string fPath;          // the file opened; for a placeholder, the temporary file
};

// The whole file mapped read-only, so that small reads at random need no system call. Reads
// never leave the mapped length, writes are refused. An empty or missing file gives a stream
// that is not open.
class CStreamMacMemoryMapped : public CStream {
public:
    explicit CStreamMacMemoryMapped(const CFileSpec& fileSpec);
    ~CStreamMacMemoryMapped() override;

    int32_t ReadBytes(void* destination, int32_t count) override;
    // Writes nothing and answers a failure: the mapping is read-only.
    int16_t WriteBytes(const void* source, int32_t count) override;
    // Not limited to the length; a read from beyond the end delivers nothing.
    void SetPosition(uint32_t position) override { fCursor = position; }
    uint32_t GetPosition() override;
    void Flush() override {}
    CFileSpec GetFileSpec() const override { return fFileSpec; }
    int32_t ReadAt(void* destination, int32_t count, uint32_t position) override;
    uint32_t GetSize() override;
    void SetSize(uint32_t) override {}
    bool IsOpen() override { return fMapping != nullptr; }

    // Reads of this size or more are copied from the file with one system call instead.
    static constexpr uint32_t kDirectReadBytes = 64u << 10;

private:
    int fFile = -1;
    const uint8_t* fMapping = nullptr;
    uint64_t fLength = 0;
    uint64_t fCursor = 0;
    CFileSpec fFileSpec;
};

// A file descriptor opened without creating the file: read-only for access modes 1 and 4,
// write-only for 2, read-and-write otherwise. Reads and writes move the descriptor's offset.
class CStreamUnixFileBased : public CStream {
public:
    explicit CStreamUnixFileBased(const CFileSpec& fileSpec);
    ~CStreamUnixFileBased() override;

    int32_t ReadBytes(void* destination, int32_t count) override;
    // 0 when every byte was written, else the error number (also when the stream is not open).
    int16_t WriteBytes(const void* source, int32_t count) override;
    // Past the end, a stream opened for writing first grows the file to the position.
    void SetPosition(uint32_t position) override;
    uint32_t GetPosition() override;
    void Flush() override {}
    // Reads at the absolute position; the stream's position stays where it was.
    int32_t ReadAt(void* destination, int32_t count, uint32_t position) override;
    uint32_t GetSize() override;
    void SetSize(uint32_t size) override;
    bool IsOpen() override { return fFile >= 0; }

private:
    int fFile = -1;
    bool fWritable = false;
};

// The name itself when it has at most `most` bytes; else its first characters and a hash of the
// whole name, `most` bytes at most: a unique part of a longer name that always fits.
std::string ShortenedName(const std::string& name, size_t most);

// The replacing stream of this platform. The temporary file is ".<target name>.zrtmp-<process
// id>-<random>" beside the target, created exclusively and never through a link, so that two
// writers of one target never share a file and nothing planted at a name is written through. A
// target name too long to fit is cut and ends in a hash of the whole name. The stream holds a
// lock on its file while it lives, so that a later writer tells a live writer's file from one
// that its writer left; the first stream made in a folder removes the left ones there.
class CStreamMacReplacing : public CReplacingStream {
public:
    // Refuses (not open, with a log line) a target that is a link, a folder or no plain file.
    // The new file gets the mode; with `exactMode` the mode as given, else as the umask leaves it.
    CStreamMacReplacing(const std::string& target, mode_t mode, bool exactMode);
    ~CStreamMacReplacing() override;

    int32_t ReadBytes(void* destination, int32_t count) override;
    // 0 or the error number; the first error also fails the Commit.
    int16_t WriteBytes(const void* source, int32_t count) override;
    void SetPosition(uint32_t position) override;
    uint32_t GetPosition() override;
    void Flush() override;
    // The temporary file until the Commit.
    CFileSpec GetFileSpec() const override;
    int32_t ReadAt(void* destination, int32_t count, uint32_t position) override;
    uint32_t GetSize() override;
    void SetSize(uint32_t size) override;
    bool IsOpen() override { return fFile != nullptr; }
    int32_t Commit() override;
    void Discard() override;
    int32_t Publish(const CFileSpec& name) override;

    const std::string& GetTemporaryPath() const { return fTemporary; }

    // Whether the name is one of the temporary files' and, when it is, of which process.
    static bool IsTemporaryName(const std::string& name, pid_t& process);
    // See CStreamFactory::RemoveStaleTemporaries. A file its writer still holds locked is never
    // removed.
    static int32_t RemoveStaleTemporaries(const std::string& folder);
    // The hidden temporary name for a target name, without the random part: it always fits a
    // file name.
    static std::string TemporaryPrefix(const std::string& targetName);
    // A new temporary file beside `target`, named and locked as a replacing stream's (so that a
    // later writer removes it once its process has ended), after the folder's stale temporaries
    // are gone. Answers the descriptor, which holds the lock until it is closed, and the path;
    // -1 and errno when no file could be made.
    static int OpenLockedTemporary(const std::string& target, mode_t mode, std::string& path);

private:
    std::unique_ptr<CStreamMacFileBased> fFile;
    std::string fTarget;
    std::string fTemporary;
    int fError = 0;
};
