#include "UFileReferencePersistentMac.h"

#include "UDebugManager.h"
#include "UKeyCoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <utility>

namespace {

// An alias record, little-endian whatever the host:
//   "ZRal", version byte 1,
//   device (8 bytes), inode (8), modification time in seconds since 1970 (8, signed) and its
//   nanoseconds (4), path length (4), the absolute path's UTF-8 bytes.
struct sAliasRecord {
    std::string fPath;
    uint64_t fDevice = 0;
    uint64_t fInode = 0;
    int64_t fModifiedSeconds = 0;
    uint32_t fModifiedNanoseconds = 0;
};

constexpr char kAliasTag[4] = {'Z', 'R', 'a', 'l'};
constexpr uint8_t kAliasVersion = 1;
constexpr size_t kAliasHeaderBytes = 4 + 1 + 8 + 8 + 8 + 4 + 4;

// A moved file is looked for below the nearest folder of its old path that still exists, this
// many levels deep and among at most this many entries, so that resolving never walks a whole
// volume.
constexpr int kSearchDepth = 3;
constexpr size_t kSearchEntries = 4096;

void PutLittle(std::vector<uint8_t>& bytes, uint64_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes.push_back(uint8_t(value >> (8 * i)));
}

uint64_t GetLittle(const uint8_t* bytes, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

std::vector<uint8_t> WriteAlias(const sAliasRecord& record)
{
    std::vector<uint8_t> bytes(std::begin(kAliasTag), std::end(kAliasTag));
    bytes.push_back(kAliasVersion);
    PutLittle(bytes, record.fDevice, 8);
    PutLittle(bytes, record.fInode, 8);
    PutLittle(bytes, uint64_t(record.fModifiedSeconds), 8);
    PutLittle(bytes, record.fModifiedNanoseconds, 4);
    PutLittle(bytes, record.fPath.size(), 4);
    bytes.insert(bytes.end(), record.fPath.begin(), record.fPath.end());
    return bytes;
}

// The bytes come from stored preferences: every size is checked before it is used.
bool ReadAlias(const std::vector<uint8_t>& bytes, sAliasRecord& record)
{
    if (bytes.size() < kAliasHeaderBytes || std::memcmp(bytes.data(), kAliasTag, 4) != 0 ||
        bytes[4] != kAliasVersion)
        return false;
    const uint8_t* p = bytes.data() + 5;
    record.fDevice = GetLittle(p, 8);
    record.fInode = GetLittle(p + 8, 8);
    record.fModifiedSeconds = int64_t(GetLittle(p + 16, 8));
    record.fModifiedNanoseconds = uint32_t(GetLittle(p + 24, 4));
    const uint64_t length = GetLittle(p + 28, 4);
    if (length != bytes.size() - kAliasHeaderBytes || length == 0)
        return false;
    record.fPath.assign(reinterpret_cast<const char*>(bytes.data() + kAliasHeaderBytes), length);
    return record.fPath.front() == '/' && record.fPath.find('\0') == std::string::npos;
}

std::string AbsolutePath(const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return path;
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    return error ? std::string() : here.string() + "/" + path;
}

bool IsSameFile(const struct stat& info, const sAliasRecord& record)
{
    if (info.st_dev != record.fDevice || info.st_ino != record.fInode)
        return false;
    // A deleted file's inode number may be given to a new file, so files must also keep their
    // modification time. Folders change theirs whenever their entries change; their number is
    // enough.
    return S_ISDIR(info.st_mode) || (info.st_mtim.tv_sec == record.fModifiedSeconds &&
                                     uint32_t(info.st_mtim.tv_nsec) == record.fModifiedNanoseconds);
}

// The nearest folder above the record's path that still exists on the record's device.
bool NearestExistingFolder(const sAliasRecord& record, std::string& folder)
{
    std::string path = record.fPath;
    for (;;) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return false;
        path.resize(slash);
        const std::string probe = path.empty() ? "/" : path;
        struct stat info;
        if (stat(probe.c_str(), &info) == 0) {
            folder = probe;
            return S_ISDIR(info.st_mode) && info.st_dev == record.fDevice;
        }
        if (path.empty())
            return false;
    }
}

// Looks for the recorded file below the nearest surviving folder of its old path: it finds a
// file renamed in its folder and a file whose folder was renamed.
bool FindMovedFile(const sAliasRecord& record, std::string& found)
{
    std::string top;
    if (!NearestExistingFolder(record, top))
        return false;
    std::deque<std::pair<std::string, int>> folders{{top, 1}};
    // Whatever this search leaves unspent goes back to the budget of the thread, if there is one.
    CAliasSearchBudget* shared = CAliasSearchBudget::Current();
    size_t budget = shared ? shared->Take(kSearchEntries) : kSearchEntries;
    struct sGiveBack {
        CAliasSearchBudget* fShared;
        size_t& fLeft;
        ~sGiveBack()
        {
            if (fShared)
                fShared->GiveBack(fLeft);
        }
    } giveBack{shared, budget};
    while (!folders.empty()) {
        const auto [folder, depth] = folders.front();
        folders.pop_front();
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
        if (!listing)
            continue;
        while (const dirent* entry = readdir(listing.get())) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            if (budget == 0)
                return false;
            --budget;
            const std::string path = (folder == "/" ? "" : folder) + "/" + entry->d_name;
            struct stat info;
            if (lstat(path.c_str(), &info) != 0 || info.st_dev != record.fDevice)
                continue;
            if (IsSameFile(info, record)) {
                found = path;
                return true;
            }
            if (S_ISDIR(info.st_mode) && depth < kSearchDepth)
                folders.emplace_back(path, depth + 1);
        }
    }
    return false;
}

// A folder another process made in the meantime counts as made.
bool CreateFolder(const std::string& path)
{
    struct stat info;
    if (mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
        return true;
    DebugMessage("Cannot create folder %s (errno %d)", path.c_str(), errno);
    return false;
}

// The absolute path of a CFileSpec that may name a file; empty for none.
std::string PlatformPath(const CFileSpec& fileSpec)
{
    return fileSpec.IsTemporary() ? std::string() : AbsolutePath(fileSpec.GetPath());
}

}   // namespace

namespace {
thread_local CAliasSearchBudget* tCurrentBudget = nullptr;
}   // namespace

CAliasSearchBudget::CAliasSearchBudget(size_t entries) : fRemaining(entries), fOuter(tCurrentBudget)
{
    tCurrentBudget = this;
}

CAliasSearchBudget::~CAliasSearchBudget()
{
    tCurrentBudget = fOuter;
}

CAliasSearchBudget* CAliasSearchBudget::Current()
{
    return tCurrentBudget;
}

size_t CAliasSearchBudget::Take(size_t entries)
{
    const size_t taken = std::min(entries, fRemaining);
    fRemaining -= taken;
    return taken;
}

CFileSpecPersistentMac::CFileSpecPersistentMac() = default;

CFileSpecPersistentMac::CFileSpecPersistentMac(const CFileSpec& fileSpec)
    : CFileSpec(fileSpec.GetPath().c_str(), fileSpec.GetAccessMode(), fileSpec.GetCreator(), fileSpec.GetType()),
      fAlias(AliasFromPath(fileSpec))
{
}

CFileSpecPersistentMac::~CFileSpecPersistentMac() = default;

int16_t CFileSpecPersistentMac::Resolve()
{
    if (fAlias.empty())
        return -1;
    int error = ENOENT;
    sAliasRecord record;
    if (!ReadAlias(fAlias, record)) {
        DebugMessage("Alias record of %zu bytes is damaged", fAlias.size());
        error = EINVAL;
    } else {
        struct stat info;
        std::string moved;
        if (stat(record.fPath.c_str(), &info) == 0) {
            fPath = record.fPath;
            fUnresolved = false;
            return 0;
        }
        error = errno;
        if (FindMovedFile(record, moved)) {
            fPath = moved;
            fUnresolved = false;
            return 0;
        }
    }
    fUnresolved = true;
    fPath.clear();
    return int16_t(error);
}

int16_t CFileSpecPersistentMac::Encode(CKeyCoder& coder) const
{
    if (fAlias.empty())
        return -1;
    coder.PutData("Alias", fAlias.data(), fAlias.size());
    return 0;
}

int16_t CFileSpecPersistentMac::Decode(CKeyCoder& coder)
{
    fAlias.clear();
    uint64_t size = 0;
    coder.GetData("Alias", nullptr, size);
    if (size != 0) {
        fAlias.resize(size);
        coder.GetData("Alias", fAlias.data(), size);
        fAlias.resize(size);
    }
    return 0;
}

bool MakeFSRef(const CFileSpec& fileSpec, sFSRef& ref, bool createFolder)
{
    const std::string path = PlatformPath(fileSpec);
    if (path.empty())
        return false;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 && !(createFolder && CreateFolder(path)))
        return false;
    ref.fPath = path;
    return true;
}

CFileSpec FileSpecFromFSRef(const sFSRef& ref)
{
    return CFileSpec(ref.fPath.c_str());
}

bool EnsureFolder(const CFileSpec& fileSpec, bool create)
{
    const std::string path = PlatformPath(fileSpec);
    if (path.empty())
        return false;
    struct stat info;
    if (stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    return create && CreateFolder(path);
}

std::vector<uint8_t> AliasFromPath(const CFileSpec& fileSpec)
{
    sAliasRecord record;
    record.fPath = PlatformPath(fileSpec);
    struct stat info;
    if (record.fPath.empty() || stat(record.fPath.c_str(), &info) != 0)
        return {};
    record.fDevice = info.st_dev;
    record.fInode = info.st_ino;
    record.fModifiedSeconds = info.st_mtim.tv_sec;
    record.fModifiedNanoseconds = uint32_t(info.st_mtim.tv_nsec);
    return WriteAlias(record);
}

void LogIOReturn(const char* text, int32_t value)
{
    if (value != 0)
        DebugMessage("%s IOReturn value: %x", text ? text : "", unsigned(value));
}

void LogOSErr(const char* text, int32_t value)
{
    if (value != 0)
        DebugMessage("%s OSErr value: %xd", text ? text : "", unsigned(value));
}
