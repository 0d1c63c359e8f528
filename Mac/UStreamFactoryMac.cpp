#include "UStreamFactoryMac.h"

#include "UDateTime.h"
#include "UDebugManager.h"
#include "UFileReferencePersistentMac.h"
#include "UKeyCoderMac.h"
#include "UResultCodes.h"
#include "UStreamMac.h"
#include "UStringHelpers.h"
#include "UUnicodeString.h"
#include "UXdgFolders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Unique folders are looked for this far above the highest number found, in case entries
// appear between the listing and the creation.
constexpr int kUniqueFolderAttempts = 1000;
// Compared bytes of a unique folder's base name.
constexpr size_t kBaseNameBytes = 254;

// The path of a CFileSpec that names something that exists; empty otherwise.
std::string ResolvedPath(const CFileSpec& fileSpec)
{
    sFSRef ref;
    return MakeFSRef(fileSpec, ref, false) ? ref.fPath : std::string();
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string Joined(const std::string& folder, const std::string& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A name that stays inside the folder it is given for.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat x, y;
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Renames without ever replacing what stands at the destination. 0 or the error number.
int RenameNoReplace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the exclusive rename: check, then rename.
    struct stat info;
    if (lstat(to.c_str(), &info) == 0)
        return EEXIST;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Flushes a copied file's data before it takes its final name, so that a crash never leaves an
// empty or partial file under that name.
int SyncFile(const std::string& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return errno;
    const int error = fdatasync(file) == 0 ? 0 : errno;
    close(file);
    return error;
}

// Bytes of a name kept in its copy's temporary name, so that the whole stays a valid name.
constexpr size_t kKeptNameBytes = 200;

// Copies the file or folder at `source` to a new hidden name in the folder of `destination`
// and answers that name in `temporary`. A file's copy is a locked temporary of this process, as a
// replacing stream's, held through `held` until the caller closes it (after the rename), so that
// a copy cut off by a crash is removed by a later writer in that folder. A failed copy leaves
// nothing behind. 0 or the error.
int CopyBeside(const std::string& source, const std::string& destination, std::string& temporary, int& held)
{
    held = -1;
    struct stat info;
    if (stat(source.c_str(), &info) != 0)
        return errno;
    std::error_code error;
    if (S_ISDIR(info.st_mode)) {
        std::string pattern = Joined(FolderOf(destination),
                                     "." + ShortenedName(NameOf(destination), kKeptNameBytes) + ".partial-XXXXXX");
        if (!mkdtemp(pattern.data()))
            return errno;
        temporary = pattern;
        fs::copy(source, temporary, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (!error)
            fs::permissions(temporary, fs::perms(info.st_mode & 07777), error);   // not mkdtemp's 0700
    } else {
        held = CStreamMacReplacing::OpenLockedTemporary(destination, 0600, temporary);
        if (held < 0)
            return errno;
        fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, error);
        if (!error)
            fs::last_write_time(temporary, fs::last_write_time(source, error), error);
        if (!error)
            error.assign(SyncFile(temporary), std::generic_category());
    }
    if (error) {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        if (held >= 0)
            close(held);
        held = -1;
        return error.value();
    }
    return 0;
}

// Copies and then gives the copy its name, so the destination either is complete or is not
// touched. With `replace`, what stands at the destination is replaced in one step.
int CopyTo(const std::string& source, const std::string& destination, bool replace)
{
    std::string temporary;
    int held = -1;
    int error = CopyBeside(source, destination, temporary, held);
    if (error == 0) {
        error = replace ? (rename(temporary.c_str(), destination.c_str()) == 0 ? 0 : errno)
                        : RenameNoReplace(temporary, destination);
        if (error != 0) {
            std::error_code ignored;
            fs::remove_all(temporary, ignored);
        }
    }
    if (held >= 0)
        close(held);
    if (error != 0)
        DebugMessage("Cannot copy \"%s\" to \"%s\": %s (errno %d)", source.c_str(), destination.c_str(),
                     std::strerror(error), error);
    return error;
}

// Copies a file over the destination through a replacing stream, keeping the source's
// permissions and modification time.
int ReplaceWithCopy(const std::string& source, const std::string& destination)
{
    struct stat info;
    if (stat(source.c_str(), &info) != 0)
        return errno;
    // Streams address 4 GiB: a larger file is copied beside and renamed over as before.
    if (!S_ISREG(info.st_mode) || uint64_t(info.st_size) > UINT32_MAX)
        return CopyTo(source, destination, true);
    const int input = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return errno;
    CStreamMacReplacing copy(destination, mode_t(info.st_mode & 07777), true);
    int error = copy.IsOpen() ? 0 : copy.Commit();     // the reason it did not open
    std::vector<char> buffer(1 << 20);
    while (error == 0) {
        const ssize_t n = read(input, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        error = copy.WriteBytes(buffer.data(), int32_t(n));
    }
    close(input);
    if (error == 0) {
        const timespec times[2] = {info.st_atim, info.st_mtim};
        utimensat(AT_FDCWD, copy.GetTemporaryPath().c_str(), times, AT_SYMLINK_NOFOLLOW);
        error = copy.Commit();
    }
    if (error != 0)
        DebugMessage("Cannot copy \"%s\" to \"%s\": %s (errno %d)", source.c_str(), destination.c_str(),
                     std::strerror(error), error);
    return error;
}

bool SameContents(const std::string& a, const std::string& b)
{
    struct stat x, y;
    if (stat(a.c_str(), &x) != 0 || stat(b.c_str(), &y) != 0 || !S_ISREG(x.st_mode) || !S_ISREG(y.st_mode) ||
        x.st_size != y.st_size)
        return false;
    using tFile = std::unique_ptr<FILE, int (*)(FILE*)>;
    const tFile left(std::fopen(a.c_str(), "rb"), std::fclose), right(std::fopen(b.c_str(), "rb"), std::fclose);
    if (!left || !right)
        return false;
    std::vector<char> one(1 << 20), two(1 << 20);
    for (;;) {
        const size_t n = std::fread(one.data(), 1, one.size(), left.get());
        if (std::fread(two.data(), 1, two.size(), right.get()) != n || std::memcmp(one.data(), two.data(), n) != 0)
            return false;
        if (n < one.size())
            return !std::ferror(left.get()) && !std::ferror(right.get());
    }
}

CDateTime LocalDateTime(time_t seconds)
{
    struct tm local = {};
    localtime_r(&seconds, &local);
    return CDateTime(uint16_t(local.tm_year + 1900), uint8_t(local.tm_mon + 1), uint8_t(local.tm_mday),
                     uint8_t(local.tm_hour), uint8_t(local.tm_min), uint8_t(local.tm_sec),
                     CDateTime::kUnknownGMTOffset);
}

std::string Lowered(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// The number an entry named "<base><any character><three or more digits>..." carries; -1 for
// other names.
int64_t UniqueFolderNumber(const std::string& name, const std::string& base)
{
    const size_t compared = std::min(base.size(), kBaseNameBytes);
    if (name.compare(0, compared, base, 0, compared) != 0 || name.size() < base.size() + 4)
        return -1;
    const size_t digits = base.size() + 1;
    int64_t number = 0;
    size_t at = digits;
    for (; at < name.size() && name[at] >= '0' && name[at] <= '9'; ++at)
        number = std::min<int64_t>(number * 10 + (name[at] - '0'), INT32_MAX - kUniqueFolderAttempts - 1);
    return at - digits >= 3 ? number : -1;
}
}   // namespace

CStream* CStreamFactoryMac::OpenStream(CFileSpec& fileSpec)
{
    CStream* stream = nullptr;
    const int32_t access = fileSpec.GetAccessMode();
    if (access == CFileSpec::kAccessReadOnly && fileSpec.GetCreator() == CFileSpec::kCreatorMemoryMapped) {
        fileSpec.SetCreator(0);
        stream = new CStreamMacMemoryMapped(fileSpec);
    } else if (access == CFileSpec::kAccessWriteDescriptor) {
        stream = new CStreamUnixFileBased(fileSpec);
    } else {
        stream = new CStreamMacFileBased(fileSpec);
    }
    if (!stream->IsOpen()) {            // the stream has logged why
        delete stream;
        return nullptr;
    }
    return stream;
}

CStreamDirectMemory* CStreamFactoryMac::NewMemoryStream(uint32_t size)
{
    return new CStreamDirectMemory(nullptr, size == 0 ? kDefaultMemoryStreamSize : size);
}

const char* CStreamFactoryMac::GetSupportFilePath(const char* name, bool unused)
{
    CFileSpec fileSpec = gSupportFolderSpec;
    fileSpec.Append(name ? name : "");
    return GetNativePath(fileSpec, unused);
}

namespace {
// The temporary files this process holds, by path: a descriptor with a shared lock on each.
std::mutex gHeldLock;
std::map<std::string, int> gHeld;

void ReleaseHold(const std::string& path)
{
    std::lock_guard<std::mutex> guard(gHeldLock);
    if (const auto held = gHeld.find(path); held != gHeld.end()) {
        close(held->second);
        gHeld.erase(held);
    }
}

// "KDTemp <digits>" or "Zevrin_tempImport_<digits>.vxf".
bool IsEndedProcessesFile(const std::string& name)
{
    const auto digitsFrom = [&](size_t from, size_t to) {
        return to > from && name.find_first_not_of("0123456789", from) >= to;
    };
    static const std::string kTemporary = "KDTemp ", kImport = "Zevrin_tempImport_", kVxf = ".vxf";
    if (name.starts_with(kTemporary))
        return digitsFrom(kTemporary.size(), name.size());
    return name.starts_with(kImport) && name.ends_with(kVxf) && name.size() > kImport.size() + kVxf.size() &&
           digitsFrom(kImport.size(), name.size() - kVxf.size());
}

const time_t kStartTime = time(nullptr);
}   // namespace

void CStreamFactoryMac::HoldTemporaryFile(const CFileSpec& file)
{
    const std::string path = ResolvedPath(file);
    const int held = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (held < 0)
        return;
    flock(held, LOCK_SH | LOCK_NB);
    std::lock_guard<std::mutex> guard(gHeldLock);
    auto [at, added] = gHeld.emplace(path, held);
    if (!added) {
        close(at->second);
        at->second = held;
    }
}

int32_t CStreamFactoryMac::RemoveEndedTemporaryFiles(const std::string& folder)
{
    int32_t removed = CStreamMacReplacing::RemoveStaleTemporaries(folder);
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(folder.empty() ? nullptr : opendir(folder.c_str()), closedir);
    if (!listing)
        return removed;
    int32_t ended = 0;
    while (const dirent* entry = readdir(listing.get())) {
        if (!IsEndedProcessesFile(entry->d_name))
            continue;
        struct stat info;
        if (fstatat(dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != getuid() || info.st_ctim.tv_sec >= kStartTime)
            continue;       // a file written or named since this start may be a live process's
        const int held = openat(dirfd(listing.get()), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (held < 0)
            continue;
        if (flock(held, LOCK_EX | LOCK_NB) == 0 && unlinkat(dirfd(listing.get()), entry->d_name, 0) == 0)
            ++ended;
        close(held);
    }
    if (ended > 0)
        DebugMessage("Removed %d files of ended processes from \"%s\"", ended, folder.c_str());
    return removed + ended;
}

int32_t CStreamFactoryMac::DeleteFile(const CFileSpec& fileSpec)
{
    const std::string path = ResolvedPath(fileSpec);
    if (path.empty())
        return 0;
    const int removed = std::remove(path.c_str());
    ReleaseHold(path);
    if (removed == 0)
        return 0;
    const int error = errno;
    DebugMessage("Cannot delete \"%s\": %s (errno %d)", path.c_str(), std::strerror(error), error);
    return error;
}

// A path that does not exist yet counts on the volume of its nearest existing folder.
double CStreamFactoryMac::GetFreeSpace(const CFileSpec& fileSpec)
{
    std::string path = fileSpec.IsTemporary() ? XdgFolders::EnsureTemporary() : fileSpec.GetPath();
    if (path.empty())
        return 0;
    struct statvfs volume;
    while (statvfs(path.c_str(), &volume) != 0) {
        if (errno != ENOENT || path == "/" || path == ".")
            return 0;
        path = FolderOf(path);
    }
    return double(volume.f_bavail) * double(volume.f_frsize);
}

bool CStreamFactoryMac::Exists(const CFileSpec& fileSpec)
{
    return !ResolvedPath(fileSpec).empty();
}

bool CStreamFactoryMac::IsTemporary(const CFileSpec& fileSpec)
{
    return fileSpec.IsTemporary();
}

std::vector<CFileSpec> CStreamFactoryMac::DirectoryContents(const CFileSpec& folder,
                                                            const std::set<std::string>& extensions,
                                                            bool includeFolders, std::vector<CDateTime>* dates)
{
    std::vector<CFileSpec> contents;
    if (dates)
        dates->clear();
    const std::string path = ResolvedPath(folder);
    if (path.empty())
        return contents;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(path.c_str()), closedir);
    if (!listing) {
        DebugMessage("DirectoryContents failed: %s (\"%s\")", std::strerror(errno), path.c_str());
        return contents;
    }
    std::set<std::string> wanted;
    for (const std::string& extension : extensions)
        wanted.insert(Lowered(extension));
    while (const dirent* entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name.front() == '.')           // hidden, and "." and ".."
            continue;
        struct stat info;
        if (fstatat(dirfd(listing.get()), entry->d_name, &info, 0) != 0)
            continue;                                       // a dangling link: nothing to open
        const bool isFolder = S_ISDIR(info.st_mode);
        if (isFolder ? !includeFolders : !S_ISREG(info.st_mode))
            continue;
        if (!wanted.empty() && !wanted.contains(Lowered(GetFileExtension(name))))
            continue;
        const int32_t code = isFolder ? CFileSpec::kFolderCode : 0;
        contents.emplace_back(Joined(path, name).c_str(), CFileSpec::kAccessReadWrite, code, code);
        if (dates)
            dates->push_back(LocalDateTime(info.st_mtim.tv_sec));
    }
    return contents;
}

CKeyCoder* CStreamFactoryMac::NewKeyCoder(CStream* source, uint32_t size)
{
    if (!source)
        return new CKeyCoderMac();
    try {
        return new CKeyCoderMac(*source, size);
    } catch (const std::exception&) {
        DebugLog("NewKeyCoder - unable to parse: %s", source->GetFileSpec().GetPath().c_str());
        return nullptr;
    }
}

bool CStreamFactoryMac::EnsureFolder(const CFileSpec& fileSpec, bool create)
{
    return ::EnsureFolder(fileSpec, create);
}

// Folders count as taken names as much as files do: numbering only files would hand out the
// folder made the last time again, and two exports would share it.
CFileSpec CStreamFactoryMac::MakeUniqueFolder(const CFileSpec& folder, const std::string& baseName)
{
    int64_t highest = 0;
    for (const CFileSpec& entry : DirectoryContents(folder, {}, true, nullptr))
        highest = std::max(highest, UniqueFolderNumber(entry.ActualName(true), baseName));
    CFileSpec unique = folder;
    for (int attempt = 1; attempt <= kUniqueFolderAttempts; ++attempt) {
        char number[16];
        std::snprintf(number, sizeof number, " %03d", int(highest + attempt));
        unique = folder;
        unique.Append((baseName + number).c_str());
        if (mkdir(unique.GetPath().c_str(), 0777) == 0)
            return unique;
        if (errno != EEXIST)
            break;
    }
    DebugMessage("MakeUniqueFolder cannot create \"%s\": %s", unique.GetPath().c_str(), std::strerror(errno));
    return unique;
}

int32_t CStreamFactoryMac::RenameFile(const CFileSpec& fileSpec, const std::string& newName, CFileSpec* result)
{
    const std::string path = ResolvedPath(fileSpec);
    if (path.empty())
        return 0;
    if (Utf8ToUnicode(newName).empty())
        return 1;
    const std::string destination = Joined(FolderOf(path), newName);
    int error = 0;
    if (!IsPlainName(newName))
        error = EINVAL;
    else if (destination != path)
        error = RenameNoReplace(path, destination);
    if (error != 0) {
        DebugMessage("Cannot rename \"%s\" to \"%s\": %s (errno %d)", path.c_str(), newName.c_str(),
                     std::strerror(error), error);
        return error;
    }
    if (result)
        *result = CFileSpec(destination.c_str());
    return 0;
}

// Across volumes a move is a complete copy followed by the removal of the original.
int32_t CStreamFactoryMac::MoveFile(const CFileSpec& fileSpec, const CFileSpec& folder, CFileSpec* result)
{
    const std::string source = ResolvedPath(fileSpec);
    const std::string target = ResolvedPath(folder);
    if (source.empty() || target.empty())
        return kErrFailed;
    const std::string destination = Joined(target, NameOf(source));
    int error = RenameNoReplace(source, destination);
    if (error == EXDEV) {
        if (const int copied = CopyTo(source, destination, false); copied != 0)
            return PlatformErrorCode(copied);       // CopyTo has said why
        std::error_code removal;
        fs::remove_all(source, removal);
        error = removal.value();
    }
    if (error != 0) {
        DebugMessage("Cannot move \"%s\" into \"%s\": %s (errno %d)", source.c_str(), target.c_str(),
                     std::strerror(error), error);
        return PlatformErrorCode(error);
    }
    if (result)
        *result = CFileSpec(destination.c_str());
    return 0;
}

int32_t CStreamFactoryMac::CopyFile(const CFileSpec& fileSpec, const CFileSpec& folder, const std::string& newName,
                                    CFileSpec* result)
{
    const std::string source = ResolvedPath(fileSpec);
    const std::string target = ResolvedPath(folder);
    if (source.empty() || target.empty())
        return kErrFailed;
    const std::string name = newName.empty() ? NameOf(source) : newName;
    const std::string destination = Joined(target, name);
    const int error = IsPlainName(name) ? CopyTo(source, destination, false) : EINVAL;
    if (error != 0)
        return PlatformErrorCode(error);
    if (result)
        *result = CFileSpec(destination.c_str());
    return 0;
}

// The destination is replaced in one step, never deleted before its replacement is complete.
int32_t CStreamFactoryMac::CopyItem(const CFileSpec& source, const CFileSpec& folder, const std::string& newName,
                                    CFileSpec* result, bool overwrite)
{
    const std::string name = newName.empty() ? source.ActualName(true) : newName;
    const std::string destination = Joined(folder.GetPath(), name);
    if (!IsPlainName(name))
        return kErrFailed;
    struct stat info;
    const bool exists = lstat(destination.c_str(), &info) == 0;
    if (exists && !overwrite)
        return kErrFailed;
    if (!(exists && (SameFile(source.GetPath(), destination) || SameContents(source.GetPath(), destination)))) {
        const int error =
            exists ? ReplaceWithCopy(source.GetPath(), destination) : CopyTo(source.GetPath(), destination, false);
        if (error != 0)
            return kErrFailed;
    }
    if (result)
        *result = CFileSpec(destination.c_str());
    return 0;
}

CFileSpec CStreamFactoryMac::GetTemporaryFolder()
{
    const std::string path = XdgFolders::EnsureTemporary();
    return path.empty() ? CFileSpec() : CFileSpec(path.c_str());
}

CReplacingStream* CStreamFactoryMac::NewReplacingStream(const CFileSpec& target)
{
    const std::string path = target.GetPath();
    struct stat info;
    const bool exists = lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    auto stream = std::make_unique<CStreamMacReplacing>(path, exists ? mode_t(info.st_mode & 07777) : mode_t(0666),
                                                        exists);
    return stream->IsOpen() ? stream.release() : nullptr;      // the stream has said why
}

int32_t CStreamFactoryMac::RemoveStaleTemporaries(const CFileSpec& folder)
{
    return CStreamMacReplacing::RemoveStaleTemporaries(folder.GetPath());
}

// ---------------------------------------------------------------------------------------------

namespace {
bool IsFolder(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The support folder lives in the user's data folder, which is made when missing (as the
// desktop's base folders are, private to the user).
std::string MakeSupportFolder()
{
    const std::string dataHome = XdgFolders::DataHome();
    std::error_code error;
    fs::create_directories(dataHome, error);
    if (!IsFolder(dataHome))
        return {};
    const std::string support = XdgFolders::ApplicationSupport();
    if (mkdir(support.c_str(), 0777) != 0 && errno != EEXIST)
        return {};
    return IsFolder(support) ? support : std::string();
}
}   // namespace

void CreateStreamFactory()
{
    delete gStreamFactory;
    gStreamFactory = new CStreamFactoryMac;

    const std::string resources = XdgFolders::Resources();
    if (IsFolder(resources)) {
        gResourcesFolderSpec = CFileSpec(resources.c_str());
        gLocalizedResourcesFolderSpec = gResourcesFolderSpec;
    }

    const std::string support = MakeSupportFolder();
    if (support.empty())
        throw std::runtime_error("Unable to find Application Support folder");
    gSupportFolderSpec = CFileSpec(support.c_str());

    // The preferences folder is not made here: the preferences make it when they first write.
    const std::string preferences = XdgFolders::Preferences();
    struct stat info;
    if (stat(preferences.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        throw std::runtime_error("Unable to find Preference folder");
    gPreferencesFolderSpec = CFileSpec(preferences.c_str());

    // Saves that a crash cut short in an earlier run left their hidden temporaries behind, and
    // the temporary files of ended processes.
    CStreamMacReplacing::RemoveStaleTemporaries(support);
    CStreamMacReplacing::RemoveStaleTemporaries(preferences);
    if (IsFolder(XdgFolders::Temporary()))
        CStreamFactoryMac::RemoveEndedTemporaryFiles(XdgFolders::Temporary());
}
