#include "UStreamMac.h"

#include "UDebugManager.h"
#include "UFileReferencePersistentMac.h"
#include "UXdgFolders.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <mutex>
#include <set>
#include <setjmp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
// A read that meets the end of the file reports this code in the log, as every earlier log of
// the system did.
constexpr int kEndOfFileError = -39;

// Numbers the "*tempinc*" files. Several job threads open temporary files at once, so the
// number is taken atomically; the exclusive create below also steps over files another process
// left in the folder.
std::atomic<int> gTemporaryCounter{0};
constexpr int kTemporaryAttempts = 10000;

bool IsReadOnlyAccess(int32_t accessMode)
{
    return accessMode == CFileSpec::kAccessReadOnly || accessMode == CFileSpec::kAccessReadOnlyCheck;
}

// Sizes and positions of the streams are 32-bit; a larger file answers the largest value.
uint32_t Saturated(uint64_t value)
{
    return uint32_t(std::min<uint64_t>(value, UINT32_MAX));
}

// Writes all `count` bytes: a short write is continued and an interrupted one retried. At the
// descriptor's offset when `offset` is negative. 0 or the error number.
int WriteFully(int file, const uint8_t* source, size_t count, int64_t offset, size_t& written)
{
    written = 0;
    while (written < count) {
        const ssize_t n = offset < 0 ? write(file, source + written, count - written)
                                     : pwrite(file, source + written, count - written, off_t(offset + int64_t(written)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;     // no error and no progress: the device takes nothing more
        written += size_t(n);
    }
    return 0;
}

// Reads until `count` bytes arrived or the file ends (which is no error). 0 or the error number.
int ReadFully(int file, uint8_t* destination, size_t count, int64_t offset, size_t& got)
{
    got = 0;
    while (got < count) {
        const ssize_t n = offset < 0 ? read(file, destination + got, count - got)
                                     : pread(file, destination + got, count - got, off_t(offset + int64_t(got)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    return 0;
}

// The bytes a read could not deliver are zero, whatever the buffer held.
int32_t Delivered(void* destination, int32_t count, size_t got)
{
    if (got < size_t(count))
        std::memset(static_cast<uint8_t*>(destination) + got, 0, size_t(count) - got);
    return int32_t(got);
}

// The file's size; -1 when it cannot be had.
int64_t FileSize(int file)
{
    struct stat info;
    return fstat(file, &info) == 0 ? int64_t(info.st_size) : -1;
}

// A stream's size: all bits set when it is not open.
uint32_t StreamSize(int file)
{
    const int64_t size = file < 0 ? -1 : FileSize(file);
    return size < 0 ? UINT32_MAX : Saturated(uint64_t(size));
}

// Opens a path for one of the streams, refusing folders, and logs why when it cannot. The file
// streams take files only: their open does not wait, so that a pipe in a file's place cannot
// hang the caller, and pipes and sockets are refused. The descriptor stream takes what the path
// names, a pipe to another process included.
int OpenPath(const char* kind, const std::string& path, int flags, bool filesOnly)
{
    const int file = path.empty() ? -1 : open(path.c_str(), flags | O_CLOEXEC | (filesOnly ? O_NONBLOCK : 0), 0666);
    const int error = path.empty() ? ENOENT : errno;
    if (file < 0) {
        DebugMessage("%s cannot open \"%s\": %s (errno %d)", kind, path.c_str(), std::strerror(error), error);
        return -1;
    }
    struct stat info;
    const char* refused = nullptr;
    if (fstat(file, &info) != 0)
        refused = "it cannot be examined";
    else if (S_ISDIR(info.st_mode))
        refused = "it is a folder";
    else if (filesOnly && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
        refused = "it is no file";
    else if (filesOnly && fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK) != 0)
        refused = "it does not take waiting reads";
    if (refused) {
        DebugMessage("%s cannot open \"%s\": %s", kind, path.c_str(), refused);
        close(file);
        return -1;
    }
    return file;
}
}   // namespace

// ---------------------------------------------------------------------------------------------
// CStreamMacFileBased

CStreamMacFileBased::CStreamMacFileBased(const CFileSpec& fileSpec)
{
    fFile = Open(fileSpec);
}

CStreamMacFileBased::CStreamMacFileBased(int file, const std::string& path) : fFile(file), fWritable(true), fPath(path)
{
}

int CStreamMacFileBased::Open(const CFileSpec& fileSpec)
{
    const bool readOnly = IsReadOnlyAccess(fileSpec.GetAccessMode());
    fWritable = !readOnly;
    const int flags = readOnly ? O_RDONLY : O_RDWR;
    if (fileSpec.IsTemporary())
        return OpenTemporary(fileSpec, flags);
    // An existing file is opened as it is; a missing one is created unless only reading.
    fPath = fileSpec.GetPath();
    return OpenPath("File stream", fPath, readOnly ? flags : flags | O_CREAT, true);
}

int CStreamMacFileBased::OpenTemporary(const CFileSpec& fileSpec, int flags)
{
    const std::string folder = XdgFolders::EnsureTemporary();
    if (folder.empty())
        return -1;      // EnsureTemporary has said why
    fTemporary = true;
    if (fileSpec.GetPath() != CFileSpec::kTemporaryIncrementPath) {
        fPath = folder + "/KDTemp";
        return OpenPath("File stream", fPath, flags | O_CREAT, true);
    }
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        fPath = folder + "/KDTemp " + std::to_string(gTemporaryCounter.fetch_add(1));
        const int file = open(fPath.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file >= 0) {
            // Held while open: another process's start leaves it alone.
            flock(file, LOCK_SH | LOCK_NB);
            fDeleteOnClose = true;
            return file;
        }
        if (errno != EEXIST)
            break;
    }
    DebugMessage("File stream cannot create a temporary file \"%s\": %s (errno %d)", fPath.c_str(),
                 std::strerror(errno), errno);
    return -1;
}

CStreamMacFileBased::~CStreamMacFileBased()
{
    if (fFile < 0)
        return;
    const int file = fFile;
    if (const int error = Close(); error != 0)
        DebugMessage("Close err: %d fork: %d", error, file);
    if (fDeleteOnClose && unlink(fPath.c_str()) != 0)
        DebugMessage("File stream cannot delete the temporary file \"%s\" (errno %d)", fPath.c_str(), errno);
}

int CStreamMacFileBased::Sync()
{
    if (fFile < 0)
        return EBADF;
    return fsync(fFile) == 0 ? 0 : errno;
}

int CStreamMacFileBased::Close()
{
    if (fFile < 0)
        return 0;
    const int error = close(fFile) == 0 ? 0 : errno;
    fFile = -1;
    return error;
}

int32_t CStreamMacFileBased::ReadBytes(void* destination, int32_t count)
{
    if (!destination || count <= 0)
        return 0;
    size_t got = 0;
    int error = fFile < 0 ? EBADF : ReadFully(fFile, static_cast<uint8_t*>(destination), size_t(count), fMark, got);
    if (error == 0 && got < size_t(count))
        error = kEndOfFileError;
    if (error != 0)
        DebugMessage("File stream read err: %d fork: %d read: %ld", error, fFile, long(got));
    fMark += uint32_t(got);
    return Delivered(destination, count, got);
}

int16_t CStreamMacFileBased::WriteBytes(const void* source, int32_t count)
{
    if (!source || count <= 0)
        return 0;
    // Positions are 32-bit: a write that would pass 4 GiB would wrap onto the file's start.
    int error = fFile < 0 ? EBADF : uint64_t(fMark) + uint64_t(count) > UINT32_MAX ? EFBIG : 0;
    const auto* bytes = static_cast<const uint8_t*>(source);
    const uint32_t total = uint32_t(count);
    uint32_t done = 0;
    const uint32_t piece = total <= kLargestSingleWrite ? total : kWritePiece;
    while (error == 0 && done < total) {
        if (done > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPiecePauseMilliseconds));
        uint32_t written = 0;
        error = WritePiece(bytes + done, std::min(piece, total - done), uint64_t(fMark) + done, written);
        done += written;
    }
    fMark += done;
    if (error != 0) {
        // The reason in words with the file first: that is what a user reads of a full disk.
        DebugMessage("File stream cannot write \"%s\": %s (errno %d)", fPath.c_str(), std::strerror(error), error);
        DebugMessage("File stream write err: %d fork: %d written: %ld\n", error, fFile, long(done));
    }
    return int16_t(error);
}

int CStreamMacFileBased::WritePiece(const uint8_t* source, uint32_t count, uint64_t offset, uint32_t& written)
{
    size_t n = 0;
    const int error = WriteFully(fFile, source, count, int64_t(offset), n);
    written = uint32_t(n);
    return error;
}

// Positioning past the end grows a file opened for writing, so that a writer may leave room
// to fill in later. A stream opened for reading never changes its file: reading from beyond
// the end delivers nothing.
void CStreamMacFileBased::SetPosition(uint32_t position)
{
    if (fFile >= 0 && fWritable && int64_t(position) > FileSize(fFile) && ftruncate(fFile, off_t(position)) != 0)
        DebugMessage("File stream set fork size err: %d fork: %d position: %d", errno, fFile, int32_t(position));
    fMark = position;
}

void CStreamMacFileBased::Flush()
{
    if (fFile >= 0 && fWritable && fdatasync(fFile) != 0 && errno != EINVAL)
        DebugMessage("File stream flush err: %d fork: %d", errno, fFile);
}

// The file's path now, which follows a rename while the stream is open.
CFileSpec CStreamMacFileBased::GetFileSpec() const
{
    std::string path = fPath;
    if (fFile >= 0) {
        char link[PATH_MAX];
        const std::string self = "/proc/self/fd/" + std::to_string(fFile);
        const ssize_t n = readlink(self.c_str(), link, sizeof link);
        const std::string current = n > 0 && size_t(n) < sizeof link ? std::string(link, size_t(n)) : "";
        if (!current.empty() && current.front() == '/' && !current.ends_with(" (deleted)"))
            path = current;
    }
    return FileSpecFromFSRef(sFSRef{path});
}

int32_t CStreamMacFileBased::ReadAt(void* destination, int32_t count, uint32_t position)
{
    if (!destination || count <= 0)
        return 0;
    const int64_t before = fFile < 0 ? -1 : FileSize(fFile);
    size_t got = 0;
    int error = fFile < 0 ? EBADF : ReadFully(fFile, static_cast<uint8_t*>(destination), size_t(count), position, got);
    if (error == 0 && got < size_t(count))
        error = kEndOfFileError;
    if (error != 0) {
        DebugMessage("File stream read at offset err: %d fork: %d read: %ld", error, fFile, long(got));
        if (error == kEndOfFileError)
            DebugMessage("Actual length: %d - before %d", int32_t(FileSize(fFile)), int32_t(before));
    }
    fMark = position + uint32_t(got);
    return Delivered(destination, count, got);
}

uint32_t CStreamMacFileBased::GetSize()
{
    return StreamSize(fFile);
}

void CStreamMacFileBased::SetSize(uint32_t size)
{
    if (fFile >= 0 && ftruncate(fFile, off_t(size)) != 0)
        DebugMessage("File stream set size err: %d fork: %d size: %u", errno, fFile, size);
}

// ---------------------------------------------------------------------------------------------
// CStreamMacMemoryMapped

namespace {
// A mapped page that cannot be read (its card was pulled out, its file shrank) raises SIGBUS at
// the instruction that touches it. A copy from a mapping runs under a guard of its thread: the
// signal then ends that copy, which reports what it copied before, and not the process.
thread_local sigjmp_buf* tMappedCopyGuard = nullptr;
struct sigaction gEarlierBusAction {};
std::once_flag gBusHandlerInstalled;

void OnBusError(int number, siginfo_t* info, void* context)
{
    if (sigjmp_buf* guard = tMappedCopyGuard) {
        tMappedCopyGuard = nullptr;
        siglongjmp(*guard, 1);
    }
    // Not a guarded copy: what handled the signal before handles it, else it ends the process.
    if ((gEarlierBusAction.sa_flags & SA_SIGINFO) && gEarlierBusAction.sa_sigaction) {
        gEarlierBusAction.sa_sigaction(number, info, context);
        return;
    }
    if (!(gEarlierBusAction.sa_flags & SA_SIGINFO) && gEarlierBusAction.sa_handler != SIG_DFL &&
        gEarlierBusAction.sa_handler != SIG_IGN) {
        gEarlierBusAction.sa_handler(number);
        return;
    }
    signal(number, SIG_DFL);
    raise(number);
}

void InstallBusHandler()
{
    std::call_once(gBusHandlerInstalled, [] {
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        sigemptyset(&action.sa_mask);
        // Not blocked while handled: the jump out of the handler leaves the mask as it was.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        if (sigaction(SIGBUS, &action, &gEarlierBusAction) != 0)
            DebugMessage("Memory-mapped stream: no handler for unreadable pages (errno %d)", errno);
    });
}

// Copies page by page from the mapping; the bytes copied, fewer than `count` when a page could
// not be read.
size_t CopyFromMapping(uint8_t* destination, const uint8_t* source, size_t count)
{
    static const size_t kPage = size_t(sysconf(_SC_PAGESIZE));
    volatile size_t copied = 0;
    sigjmp_buf guard;
    if (sigsetjmp(guard, 0) != 0)
        return copied;
    tMappedCopyGuard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    while (copied < count) {
        const size_t at = copied;
        const size_t n = std::min(count - at, kPage - (reinterpret_cast<uintptr_t>(source + at) % kPage));
        std::memcpy(destination + at, source + at, n);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        copied = at + n;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tMappedCopyGuard = nullptr;
    return copied;
}
}   // namespace

CStreamMacMemoryMapped::CStreamMacMemoryMapped(const CFileSpec& fileSpec) : fFileSpec(fileSpec)
{
    fFile = OpenPath("Memory-mapped stream", fileSpec.GetPath(), O_RDONLY, true);
    if (fFile < 0)
        return;
    const int64_t size = FileSize(fFile);
    if (size > 0) {
        void* mapping = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fFile, 0);
        if (mapping == MAP_FAILED) {
            DebugMessage("MMap err: %d", errno);
        } else {
            InstallBusHandler();
            fMapping = static_cast<const uint8_t*>(mapping);
            fLength = uint64_t(size);
        }
    } else {
        DebugMessage("Memory-mapped stream: \"%s\" is empty", fileSpec.GetPath().c_str());
    }
    if (!fMapping) {
        close(fFile);
        fFile = -1;
    }
}

CStreamMacMemoryMapped::~CStreamMacMemoryMapped()
{
    if (fMapping)
        munmap(const_cast<uint8_t*>(fMapping), size_t(fLength));
    if (fFile >= 0)
        close(fFile);
}

// The first touch of every mapped page costs more than copying it (on virtual machines many
// times more), so large reads, which touch many pages once, copy from the file in one call;
// the small reads at random that the mapping is for stay without system calls. Either way a
// read stays within the length mapped at opening.
int32_t CStreamMacMemoryMapped::ReadBytes(void* destination, int32_t count)
{
    if (!destination || count <= 0)
        return 0;
    fCursor = std::min(fCursor, fLength);
    size_t got = size_t(std::min<uint64_t>(uint64_t(count), fLength - fCursor));
    if (got >= kDirectReadBytes) {
        size_t copied = 0;
        if (const int error = ReadFully(fFile, static_cast<uint8_t*>(destination), got, int64_t(fCursor), copied); error != 0)
            DebugMessage("Memory-mapped stream read err: %d read: %ld", error, long(copied));
        got = copied;
    } else if (got > 0) {
        const size_t copied = CopyFromMapping(static_cast<uint8_t*>(destination), fMapping + fCursor, got);
        if (copied < got)
            DebugMessage("Memory-mapped stream read err: %d read: %ld of \"%s\"", EIO, long(copied),
                         fFileSpec.GetPath().c_str());
        got = copied;
    }
    fCursor += got;
    return Delivered(destination, count, got);
}

int16_t CStreamMacMemoryMapped::WriteBytes(const void* source, int32_t count)
{
    if (!source || count <= 0)
        return 0;
    DebugMessage("Memory-mapped stream of \"%s\" is read-only: %d bytes not written", fFileSpec.GetPath().c_str(), count);
    return int16_t(EBADF);
}

uint32_t CStreamMacMemoryMapped::GetPosition()
{
    return Saturated(fCursor);
}

int32_t CStreamMacMemoryMapped::ReadAt(void* destination, int32_t count, uint32_t position)
{
    fCursor = position;
    return ReadBytes(destination, count);
}

uint32_t CStreamMacMemoryMapped::GetSize()
{
    return Saturated(fLength);
}

// ---------------------------------------------------------------------------------------------
// CStreamUnixFileBased

CStreamUnixFileBased::CStreamUnixFileBased(const CFileSpec& fileSpec)
{
    const int32_t access = fileSpec.GetAccessMode();
    fWritable = !IsReadOnlyAccess(access);
    const int flags = !fWritable ? O_RDONLY : access == CFileSpec::kAccessWriteDescriptor ? O_WRONLY : O_RDWR;
    fFile = OpenPath("Descriptor stream", fileSpec.GetPath(), flags, false);
}

CStreamUnixFileBased::~CStreamUnixFileBased()
{
    if (fFile >= 0 && close(fFile) != 0)
        DebugMessage("Close err: %d fd: %d", errno, fFile);
}

int32_t CStreamUnixFileBased::ReadBytes(void* destination, int32_t count)
{
    if (!destination || count <= 0)
        return 0;
    size_t got = 0;
    if (fFile >= 0) {
        if (const int error = ReadFully(fFile, static_cast<uint8_t*>(destination), size_t(count), -1, got); error != 0)
            DebugMessage("Descriptor stream read err: %d fd: %d read: %ld", error, fFile, long(got));
    }
    return Delivered(destination, count, got);
}

int16_t CStreamUnixFileBased::WriteBytes(const void* source, int32_t count)
{
    if (!source || count <= 0)
        return 0;
    size_t written = 0;
    const int error = fFile < 0 ? EBADF : WriteFully(fFile, static_cast<const uint8_t*>(source), size_t(count), -1, written);
    if (error != 0)
        DebugMessage("Descriptor stream write err: %d fd: %d written: %ld", error, fFile, long(written));
    return int16_t(error);
}

void CStreamUnixFileBased::SetPosition(uint32_t position)
{
    if (fFile < 0)
        return;
    if (fWritable && int64_t(position) > FileSize(fFile))
        SetSize(position);
    if (lseek(fFile, off_t(position), SEEK_SET) < 0)
        DebugMessage("Descriptor stream set position err: %d fd: %d position: %u", errno, fFile, position);
}

uint32_t CStreamUnixFileBased::GetPosition()
{
    const off_t offset = fFile < 0 ? -1 : lseek(fFile, 0, SEEK_CUR);
    return offset < 0 ? UINT32_MAX : Saturated(uint64_t(offset));
}

int32_t CStreamUnixFileBased::ReadAt(void* destination, int32_t count, uint32_t position)
{
    if (!destination || count <= 0)
        return 0;
    size_t got = 0;
    if (fFile >= 0) {
        if (const int error = ReadFully(fFile, static_cast<uint8_t*>(destination), size_t(count), position, got); error != 0)
            DebugMessage("Descriptor stream read at offset err: %d fd: %d read: %ld", error, fFile, long(got));
    }
    return Delivered(destination, count, got);
}

uint32_t CStreamUnixFileBased::GetSize()
{
    return StreamSize(fFile);
}

void CStreamUnixFileBased::SetSize(uint32_t size)
{
    if (fFile >= 0 && ftruncate(fFile, off_t(size)) != 0)
        DebugMessage("Descriptor stream set size err: %d fd: %d size: %u", errno, fFile, size);
}

// ---------------------------------------------------------------------------------------------
// CStreamMacReplacing

namespace {
constexpr const char* kReplacingMark = ".zrtmp-";
// Bytes of the target's name kept in the temporary's, so that the whole stays a valid name.
constexpr size_t kKeptNameBytes = 200;
constexpr int kReplacingAttempts = 100;
// Temporaries older than this were left by an earlier run, whichever process made them.
const time_t kRunStart = time(nullptr);

std::string FolderPart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NamePart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t RandomBits()
{
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) {
        static std::atomic<uint64_t> counter{0};
        bits = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (counter.fetch_add(1) << 48);
    }
    return bits;
}

// A hash of the whole name, for names cut to fit.
uint64_t NameHash(const std::string& name)
{
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : name)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// Gives the file the name only when nothing stands there, in one step where the file system
// can; 0, EEXIST, or the error.
int RenameExclusive(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
        return error;
    // Without the exclusive rename: a second name made exclusively, then the first goes.
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return 0;
    }
    error = errno;
    if (error != EPERM && error != ENOTSUP && error != ENOSYS)
        return error;
    // Without links either: the name is claimed by an empty file made exclusively, then replaced.
    const int claim = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (claim < 0)
        return errno;
    close(claim);
    if (rename(from.c_str(), to.c_str()) == 0)
        return 0;
    error = errno;
    unlink(to.c_str());
    return error;
}

// Removes what ended writers left in the folder, once per folder and process.
void CleanFolderOnce(const std::string& folder)
{
    static std::mutex lock;
    static std::set<std::string> cleaned;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!cleaned.insert(folder).second)
            return;
    }
    CStreamMacReplacing::RemoveStaleTemporaries(folder);
}

// Makes the rename itself durable: the folder's entry reaches the disk.
void SyncFolder(const std::string& folder)
{
    if (const int file = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); file >= 0) {
        fsync(file);
        close(file);
    }
}
}   // namespace

CStreamMacReplacing::CStreamMacReplacing(const std::string& target, mode_t mode, bool exactMode) : fTarget(target)
{
    const char* refused = target.empty() || target.back() == '/' ? "it names no file" : nullptr;
    fError = EINVAL;
    struct stat info;
    if (!refused && lstat(target.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode))
            refused = "it is a link", fError = ELOOP;
        else if (S_ISDIR(info.st_mode))
            refused = "it is a folder", fError = EISDIR;
        else if (!S_ISREG(info.st_mode))
            refused = "it is no file";
    }
    if (refused) {
        DebugMessage("Cannot replace \"%s\": %s", target.c_str(), refused);
        return;
    }
    std::string path;
    if (const int file = OpenLockedTemporary(target, mode, path); file >= 0) {
        if (exactMode && fchmod(file, mode) != 0)
            DebugMessage("Cannot set the mode of \"%s\" (errno %d)", path.c_str(), errno);
        fTemporary = path;
        fFile = std::make_unique<CStreamMacFileBased>(file, path);
        fError = 0;
        return;
    }
    const int error = errno;
    fError = error;
    DebugMessage("Cannot replace \"%s\": no new file beside it: %s (errno %d)", target.c_str(), std::strerror(error),
                 error);
}

CStreamMacReplacing::~CStreamMacReplacing()
{
    Discard();
}

int32_t CStreamMacReplacing::ReadBytes(void* destination, int32_t count)
{
    if (!fFile) {
        if (destination && count > 0)
            std::memset(destination, 0, size_t(count));
        return 0;
    }
    return fFile->ReadBytes(destination, count);
}

int16_t CStreamMacReplacing::WriteBytes(const void* source, int32_t count)
{
    const int16_t error = fFile ? fFile->WriteBytes(source, count) : int16_t(EBADF);
    if (error != 0 && fError == 0)
        fError = error;
    return error;
}

void CStreamMacReplacing::SetPosition(uint32_t position)
{
    if (fFile)
        fFile->SetPosition(position);
}

uint32_t CStreamMacReplacing::GetPosition()
{
    return fFile ? fFile->GetPosition() : 0;
}

void CStreamMacReplacing::Flush()
{
    if (fFile)
        fFile->Flush();
}

CFileSpec CStreamMacReplacing::GetFileSpec() const
{
    return fFile ? fFile->GetFileSpec() : CFileSpec();
}

int32_t CStreamMacReplacing::ReadAt(void* destination, int32_t count, uint32_t position)
{
    if (!fFile)
        return ReadBytes(destination, count);
    return fFile->ReadAt(destination, count, position);
}

uint32_t CStreamMacReplacing::GetSize()
{
    return fFile ? fFile->GetSize() : UINT32_MAX;
}

void CStreamMacReplacing::SetSize(uint32_t size)
{
    if (fFile)
        fFile->SetSize(size);
}

int32_t CStreamMacReplacing::Commit()
{
    if (!fFile)
        return fError != 0 ? fError : EBADF;
    int error = fError;
    if (error == 0)
        error = fFile->Sync();
    if (const int closed = fFile->Close(); error == 0)
        error = closed;
    fFile.reset();
    if (error == 0 && rename(fTemporary.c_str(), fTarget.c_str()) != 0)
        error = errno;
    if (error != 0) {
        DebugMessage("Cannot replace \"%s\": %s (errno %d)", fTarget.c_str(), std::strerror(error), error);
        fError = error;
        Discard();
        return error;
    }
    fTemporary.clear();
    SyncFolder(FolderPart(fTarget));
    return 0;
}

void CStreamMacReplacing::Discard()
{
    fFile.reset();
    if (!fTemporary.empty()) {
        if (unlink(fTemporary.c_str()) != 0 && errno != ENOENT)
            DebugMessage("Cannot remove \"%s\" (errno %d)", fTemporary.c_str(), errno);
        fTemporary.clear();
    }
}

int32_t CStreamMacReplacing::Publish(const CFileSpec& name)
{
    if (!fFile)
        return fError != 0 ? fError : EBADF;
    int error = fError;
    if (error == 0)
        error = fFile->Sync();
    const std::string target = name.GetPath();
    if (error == 0)
        error = RenameExclusive(fTemporary, target);
    if (error != 0) {
        if (error != EEXIST)
            DebugMessage("Cannot name \"%s\": %s (errno %d)", target.c_str(), std::strerror(error), error);
        return error;
    }
    fFile->Close();
    fFile.reset();
    fTemporary.clear();
    fTarget = target;
    SyncFolder(FolderPart(target));
    return 0;
}

std::string ShortenedName(const std::string& name, size_t most)
{
    if (name.size() <= most || most < 18)
        return name;
    // Cut before a character, never inside one, and marked by the whole name's hash.
    size_t cut = most - 17;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    char hash[18];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(NameHash(name)));
    return name.substr(0, cut) + hash;
}

std::string CStreamMacReplacing::TemporaryPrefix(const std::string& targetName)
{
    return "." + ShortenedName(targetName, kKeptNameBytes) + kReplacingMark + std::to_string(getpid()) + "-";
}

int CStreamMacReplacing::OpenLockedTemporary(const std::string& target, mode_t mode, std::string& path)
{
    const std::string folder = FolderPart(target);
    CleanFolderOnce(folder);
    const std::string prefix = folder + "/" + TemporaryPrefix(NamePart(target));
    for (int attempt = 0; attempt < kReplacingAttempts; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(RandomBits()));
        path = prefix + suffix;
        const int file = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (file >= 0) {
            // Held while the file is written: a later writer leaves it alone.
            if (flock(file, LOCK_EX | LOCK_NB) != 0)
                DebugMessage("Cannot lock \"%s\" (errno %d)", path.c_str(), errno);
            return file;
        }
        if (errno != EEXIST)
            break;
    }
    path.clear();
    return -1;
}

bool CStreamMacReplacing::IsTemporaryName(const std::string& name, pid_t& process)
{
    const size_t mark = name.rfind(kReplacingMark);
    if (name.size() < 2 || name.front() != '.' || mark == std::string::npos || mark == 0)
        return false;
    const size_t digits = mark + std::strlen(kReplacingMark);
    const size_t dash = name.find('-', digits);
    if (dash == std::string::npos || dash == digits || dash - digits > 9 || name.size() - dash - 1 != 16)
        return false;
    int64_t number = 0;
    for (size_t at = digits; at < dash; ++at) {
        if (name[at] < '0' || name[at] > '9')
            return false;
        number = number * 10 + (name[at] - '0');
    }
    for (size_t at = dash + 1; at < name.size(); ++at)
        if (!std::isxdigit(static_cast<unsigned char>(name[at])))
            return false;
    process = pid_t(number);
    return true;
}

int32_t CStreamMacReplacing::RemoveStaleTemporaries(const std::string& folder)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(folder.empty() ? nullptr : opendir(folder.c_str()), closedir);
    if (!listing)
        return 0;
    int32_t removed = 0;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(listing.get())) {
        pid_t process = 0;
        if (!IsTemporaryName(entry->d_name, process) || process == self)
            continue;
        struct stat info;
        if (fstatat(dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        const bool ended = process <= 0 || (kill(process, 0) != 0 && errno == ESRCH);
        if (!ended && info.st_mtim.tv_sec >= kRunStart)
            continue;       // a writer of another run that may still finish
        // A writer that still holds its file is alive, whatever its number says.
        const int held = openat(dirfd(listing.get()), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (held < 0)
            continue;
        if (flock(held, LOCK_EX | LOCK_NB) == 0 && unlinkat(dirfd(listing.get()), entry->d_name, 0) == 0)
            ++removed;
        close(held);
    }
    if (removed > 0)
        DebugMessage("Removed %d unfinished temporary files from \"%s\"", removed, folder.c_str());
    return removed;
}
