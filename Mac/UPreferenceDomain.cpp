#include "UPreferenceDomain.h"

#include "UDebugManager.h"
#include "UPlistXml.h"
#include "UResultCodes.h"
#include "UStreamMac.h"
#include "UXdgFolders.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Settings are kilobytes: a preference file beyond this size or count of values is not ours. It
// is set aside rather than read into memory.
constexpr off_t kMaxFileBytes = off_t(4) << 20;
constexpr size_t kMaxValues = 200000;
// The damaged files of a domain set aside, each under a name of its own, before giving up.
constexpr int kMaxDamagedCopies = 1000;

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The whole file; false with errno set when it cannot be read: EFBIG for something that is no
// preference file of ours (too large, or not a plain file). Opened without waiting, so that a
// pipe put in the file's place cannot hold up the start.
bool ReadFile(const std::string& path, std::string& bytes)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0)
        return false;
    struct stat info;
    bool done = fstat(file, &info) == 0;
    if (done && (!S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes)) {
        errno = EFBIG;
        done = false;
    }
    if (done) {
        bytes.resize(size_t(info.st_size));
        size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t got = read(file, bytes.data() + have, bytes.size() - have);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            have += size_t(got);
        }
        bytes.resize(have);   // a file that shrank meanwhile is read as it is now
    }
    const int error = errno;
    close(file);
    errno = error;
    return done;
}

// Renames without ever replacing what stands at the new name; false with errno set.
bool RenameNoReplace(const std::string& from, const std::string& to)
{
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Whether the name is "<file name>." and six letters or digits: the temporary files an earlier
// version of the preferences wrote beside the file, which a killed save left behind.
bool IsOldTemporaryName(const std::string& name, const std::string& fileName)
{
    if (name.size() != fileName.size() + 7 || !name.starts_with(fileName) || name[fileName.size()] != '.')
        return false;
    for (size_t at = fileName.size() + 1; at < name.size(); ++at)
        if (!std::isalnum(static_cast<unsigned char>(name[at])))
            return false;
    return true;
}

void RemoveOldTemporaries(const std::string& folder, const std::string& fileName)
{
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (IsOldTemporaryName(name, fileName) && entry->is_regular_file(error) && !entry->is_symlink(error))
            std::filesystem::remove(entry->path(), error);
    }
}

std::string SafeFileName(std::string name)
{
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name.empty() || name == "." || name == ".." ? "_" + name : name;
}
}   // namespace

CPreferenceDomain::CPreferenceDomain(std::string name) : fName(std::move(name)) {}

CPreferenceDomain& CPreferenceDomain::CurrentApplication()
{
    return Named(ZR_APPLICATION_NAME);
}

CPreferenceDomain& CPreferenceDomain::Named(const std::string& name)
{
    static std::mutex registryMutex;
    static std::map<std::string, std::unique_ptr<CPreferenceDomain>> registry;
    std::lock_guard<std::mutex> lock(registryMutex);
    std::unique_ptr<CPreferenceDomain>& domain = registry[name];
    if (!domain)
        domain.reset(new CPreferenceDomain(name));
    return *domain;
}

std::string CPreferenceDomain::GetFilePath()
{
    std::lock_guard<std::mutex> lock(fMutex);
    LoadIfNeeded();
    return fPath;
}

void CPreferenceDomain::SetValue(const std::string& key, const CPlistValue& value)
{
    std::lock_guard<std::mutex> lock(fMutex);
    LoadIfNeeded();
    if (value.IsNone())
        fChanged |= fValues.erase(key) != 0;
    else {
        fValues.insert_or_assign(key, value.DeepCopy());
        fChanged = true;
    }
}

CPlistValue CPreferenceDomain::CopyValue(const std::string& key)
{
    std::lock_guard<std::mutex> lock(fMutex);
    LoadIfNeeded();
    const auto found = fValues.find(key);
    return found == fValues.end() ? CPlistValue() : found->second.DeepCopy();
}

bool CPreferenceDomain::HasKey(const std::string& key)
{
    std::lock_guard<std::mutex> lock(fMutex);
    LoadIfNeeded();
    return fValues.contains(key);
}

// A file that exists but cannot be taken as a dictionary is renamed aside, so that the next
// synchronisation does not destroy what someone may still want to look at. A file that is there
// but cannot be read now is left alone, and the domain will not write over it.
void CPreferenceDomain::LoadIfNeeded()
{
    if (fLoaded)
        return;
    fLoaded = true;
    fPath = XdgFolders::Preferences() + "/" + SafeFileName(fName) + ".plist";
    // Saves of this domain that a crash cut short left their temporaries behind.
    CStreamMacReplacing::RemoveStaleTemporaries(FolderOf(fPath));
    RemoveOldTemporaries(FolderOf(fPath), SafeFileName(fName) + ".plist");
    std::string bytes;
    CPlistValue root;
    std::string error;
    if (!ReadFile(fPath, bytes)) {
        if (errno == ENOENT)
            return;
        if (errno != EFBIG) {
            fUnreadable = true;
            DebugMessage("Warning! Preference file \"%s\" cannot be read: %s (errno %d)", fPath.c_str(),
                         std::strerror(errno), errno);
            return;
        }
        error = "too large, or not a file";
    } else {
        sPlistReadOptions options;
        options.fMaxBytes = size_t(kMaxFileBytes);
        options.fMaxValues = kMaxValues;
        std::vector<std::string> dropped;
        options.fDroppedValues = &dropped;
        const bool parsed = ReadPlistXml(bytes.data(), bytes.size(), root, error, options);
        for (const std::string& value : dropped)
            DebugMessage("Warning! Preference file \"%s\": a value is left out, %s", fPath.c_str(), value.c_str());
        if (parsed && root.DictionaryValue()) {
            fValues = std::move(*root.DictionaryValue());
            return;
        }
    }
    SetDamagedFileAside(error.empty() ? "no dictionary" : error);
}

// Each damaged file gets a name of its own, so that one damaged later never replaces one kept
// before. When it cannot be moved, it is left where it is and never written over.
void CPreferenceDomain::SetDamagedFileAside(const std::string& reason)
{
    std::string aside = fPath + ".damaged";
    int error = 0;
    for (int number = 2; number <= kMaxDamagedCopies + 1; ++number) {
        if (RenameNoReplace(fPath, aside)) {
            DebugMessage("Warning! Preference file \"%s\" is damaged (%s); it is kept as \"%s\"", fPath.c_str(),
                         reason.c_str(), aside.c_str());
            return;
        }
        error = errno;
        if (error != EEXIST && error != ENOTEMPTY && error != EISDIR)
            break;
        aside = fPath + ".damaged." + std::to_string(number);
    }
    fUnreadable = true;
    DebugMessage("Error! Preference file \"%s\" is damaged (%s) and cannot be set aside: %s (errno %d); it is "
                 "left in place and not written over",
                 fPath.c_str(), reason.c_str(), std::strerror(error), error);
}

int32_t CPreferenceDomain::Synchronize()
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fChanged)
        return 0;
    if (fUnreadable) {
        DebugMessage("CPreferenceDomain::Synchronize - \"%s\" could not be read, so it is not written over",
                     fPath.c_str());
        return kErrFailed;
    }
    std::string xml, error;
    if (!WritePlistXml(CPlistValue::Dictionary(std::make_shared<tPlistDictionary>(fValues)), xml, error)) {
        DebugMessage("CPreferenceDomain::Synchronize - cannot write \"%s\": %s", fPath.c_str(), error.c_str());
        return kErrFailed;
    }
    const int32_t result = WriteFile(xml);
    if (result == 0)
        fChanged = false;
    return result;
}

int32_t CPreferenceDomain::WriteFile(const std::string& xml)
{
    std::error_code ignored;
    std::filesystem::create_directories(FolderOf(fPath), ignored);
    // A preference file that is a link to one kept elsewhere is written there, and the link kept.
    std::string target = fPath;
    if (struct stat info; lstat(fPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = realpath(fPath.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    // The settings are the user's own: the file is readable by the user alone.
    CStreamMacReplacing file(target, 0600, true);
    int error = file.IsOpen() ? 0 : file.Commit();    // the reason it did not open
    if (error == 0 && xml.size() > size_t(INT32_MAX))
        error = EFBIG;
    if (error == 0)
        error = file.WriteBytes(xml.data(), int32_t(xml.size()));
    if (error == 0)
        error = file.Commit();
    if (error != 0) {
        DebugMessage("CPreferenceDomain::Synchronize - cannot write \"%s\": %s (errno %d)", fPath.c_str(),
                     std::strerror(error), error);
        return PlatformErrorCode(error);
    }
    return 0;
}
