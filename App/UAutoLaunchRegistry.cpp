/*
 * Keeps the table of volume UUIDs and application paths, the desktop entry that starts the agent
 * with the session, and the lock that shows whether the application runs. On the writing side
 * SetPath changes the preference domain and synchronizes it, and UpdateAutostartEntry then reads
 * the saved file back to decide whether the desktop entry is written or removed, so the save has
 * to come first. On the reading side ReadAutoLaunchFile and IsApplicationRunning work from a path
 * alone, without a registry object. The writing functions return errno values, with 0 for success.
 */
#include "UAutoLaunchRegistry.h"

#include "UDebugManager.h"
#include "UPlistValue.h"
#include "UPlistXml.h"
#include "UPreferenceDomain.h"
#include "UXdgFolders.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// 4,194,304 bytes: a file of exactly this size is still parsed, one byte more is refused.
constexpr size_t kMaxRegistryBytes = 4 << 20;

std::string FolderOf(const std::string& path)
{
    return fs::path(path).parent_path().string();
}

// Writes `text` to a temporary file beside `path`, flushed to the disk, then renames it over
// `path`. 0 or the errno.
int32_t WriteReplacing(const std::string& path, const std::string& text)
{
    // The temporary file has to be in the target's folder because rename cannot cross file
    // systems. Readers of the path then find either the old text or the whole new one. mkstemp
    // fills in the six X characters in place.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return errno;
    size_t written = 0;
    int32_t error = 0;
    while (written < text.size()) {
        // write may take fewer bytes than asked, so the loop continues from the count reached; an
        // interrupted call is simply repeated.
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        written += size_t(n);
    }
    // mkstemp creates the file for its owner alone, hence the wider mode. The flush comes before
    // the rename so that the final name is not given to data still waiting to be written.
    if (!error && (fchmod(fd, 0644) != 0 || fsync(fd) != 0))
        error = errno;
    if (close(fd) != 0 && !error)
        error = errno;
    if (!error && rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    // After any failure the file at the target path is still the old one; only the temporary has
    // to go. The error was saved earlier, so unlink cannot overwrite it.
    if (error)
        unlink(temporary.c_str());
    return error;
}

}   // namespace

std::string AutoLaunchDomainName()
{
    return CPreferenceDomain::CurrentApplication().GetName() + ".AutoLaunch";
}

std::string AutoLaunchFilePath(const std::string& name)
{
    // The domain's own file name rule: a "/" cannot be part of a file's name.
    std::string file = name;
    for (char& c : file)
        if (c == '/')
            c = '_';
    // "a/b" has become "a_b" by now; an empty name becomes "_" and ".." becomes "_..".
    if (file.empty() || file == "." || file == "..")
        file = "_" + file;
    return XdgFolders::Preferences() + "/" + file + ".plist";
}

std::string AgentAutostartPath()
{
    return XdgFolders::Preferences() + "/autostart/zevrin-razar-card-agent.desktop";
}

std::string CurrentExecutablePath()
{
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

std::string DefaultAgentPath()
{
    const std::string self = CurrentExecutablePath();
    // An unknown own path gives an empty agent path, which DesktopExecValue later turns into an
    // empty value and UpdateAutostartEntry into EINVAL.
    return self.empty() ? std::string() : FolderOf(self) + "/ZevrinCardAgent";
}

tAutoLaunchTable ReadAutoLaunchFile(const std::string& path, std::string* error)
{
    tAutoLaunchTable table;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // A missing file is the normal state before the first registration, so it yields an empty
        // error text and callers stay quiet.
        if (error)
            *error = errno == ENOENT ? std::string() : std::strerror(errno);
        return table;
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    const std::string text = bytes.str();
    std::string why;
    CPlistValue root;
    if (text.size() > kMaxRegistryBytes) {
        why = "too large";
    } else if (!ReadPlistXml(text.data(), text.size(), root, why)) {
        if (why.empty())
            why = "not a property list";
    } else if (!root.DictionaryValue()) {
        why = "no dictionary";
    } else {
        // Entries that are not strings, or are empty strings, are left out one by one without
        // failing the whole file. Every path in the table is therefore non-empty.
        for (const auto& [uuid, value] : *root.DictionaryValue())
            if (value.Kind() == CPlistValue::eString && !value.StringValue().empty())
                table[uuid] = value.StringValue();
    }
    if (!why.empty())
        table.clear();
    if (error)
        *error = why;
    return table;
}

std::string DesktopExecValue(const std::string& path)
{
    if (path.find_first_of("\n\r") != std::string::npos || path.empty())
        return {};
    // Reserved characters make the argument a quoted one, in which ", `, $ and \ are escaped;
    // the value as a whole then escapes its backslashes once more, and "%" is doubled as field
    // codes demand.
    const bool quoted = path.find_first_of(" \t\"'\\><~|&;$*?#()`=") != std::string::npos;
    std::string argument;
    for (char c : path) {
        if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\'))
            argument += '\\';
        argument += c;
    }
    if (quoted)
        argument = '"' + argument + '"';
    // This second pass must follow the quoting, since it also doubles the backslashes that the
    // quoting added.
    std::string value;
    for (char c : argument) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

CAutoLaunchRegistry::CAutoLaunchRegistry(const std::string& domainName, std::string agentPath)
    : fDomain(CPreferenceDomain::Named(domainName)), fAgentPath(std::move(agentPath))
{
}

std::string CAutoLaunchRegistry::FilePath() const
{
    return fDomain.GetFilePath();
}

std::string CAutoLaunchRegistry::PathFor(const std::string& uuid) const
{
    if (uuid.empty())
        return {};
    // Asks the domain, while Entries() parses the file. A value of another kind than string counts
    // as no registration.
    const CPlistValue value = fDomain.CopyValue(uuid);
    return value.Kind() == CPlistValue::eString ? value.StringValue() : std::string();
}

tAutoLaunchTable CAutoLaunchRegistry::Entries() const
{
    return ReadAutoLaunchFile(FilePath());
}

int32_t CAutoLaunchRegistry::CheckWritable() const
{
    const std::string folder = FolderOf(FilePath());
    std::error_code made;
    // The result is not looked at: if the folder could not be made, mkstemp below fails and
    // supplies the errno.
    fs::create_directories(folder, made);
    std::string probe = folder + "/.autolaunch-check.XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        // Saved before logging, since the calls made for the message may change errno.
        const int32_t error = errno;
        DebugMessage("CAutoLaunchRegistry - the registry \"%s\" cannot be written: %s (errno %d)", FilePath().c_str(),
                     std::strerror(error), error);
        return error;
    }
    close(fd);
    unlink(probe.c_str());
    return 0;
}

int32_t CAutoLaunchRegistry::SetPath(const std::string& uuid, const std::string& path)
{
    if (uuid.empty())
        return EINVAL;
    // Kept so that a failed save can be undone in memory.
    const CPlistValue before = fDomain.CopyValue(uuid);
    fDomain.SetValue(uuid, path.empty() ? CPlistValue() : CPlistValue::String(path));
    if (const int32_t error = fDomain.Synchronize(); error != 0) {
        // The domain logged why; what is kept in memory stays what the file holds.
        fDomain.SetValue(uuid, before);
        return error;
    }
    return UpdateAutostartEntry();
}

int32_t CAutoLaunchRegistry::UpdateAutostartEntry() const
{
    const std::string entry = AgentAutostartPath();
    // The file decides, not the key just changed: clearing one of two cards leaves one entry, and
    // the autostart entry stays.
    if (Entries().empty()) {
        // An entry that is already gone counts as removed.
        if (unlink(entry.c_str()) != 0 && errno != ENOENT) {
            const int32_t error = errno;
            DebugMessage("CAutoLaunchRegistry - cannot remove \"%s\": %s (errno %d)", entry.c_str(),
                         std::strerror(error), error);
            return error;
        }
        return 0;
    }
    const std::string exec = DesktopExecValue(fAgentPath);
    if (exec.empty()) {
        DebugMessage("CAutoLaunchRegistry - the card agent \"%s\" cannot be named in \"%s\"", fAgentPath.c_str(),
                     entry.c_str());
        return EINVAL;
    }
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Zevrin Razar Card Agent\n"
                             "Comment=Starts Zevrin Razar when a card registered for it is inserted\n"
                             "Exec=" +
                             exec +
                             "\n"
                             "NoDisplay=true\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n";
    std::error_code made;
    fs::create_directories(FolderOf(entry), made);
    if (const int32_t error = WriteReplacing(entry, text); error != 0) {
        DebugMessage("CAutoLaunchRegistry - cannot write \"%s\": %s (errno %d)", entry.c_str(), std::strerror(error),
                     error);
        return error;
    }
    return 0;
}

std::string ApplicationLockPath()
{
    return XdgFolders::ApplicationSupport() + "/" + ZR_APPLICATION_NAME + ".lock";
}

CApplicationLock::~CApplicationLock()
{
    // Closing the descriptor releases the flock. The file itself stays behind, which does no harm
    // because the lock and not the file's existence marks a running application.
    if (fDescriptor >= 0)
        close(fDescriptor);
}

int32_t CApplicationLock::Acquire(const std::string& path)
{
    // Repeated calls succeed at once and keep the first lock, whatever path they name.
    if (fDescriptor >= 0)
        return 0;
    std::error_code made;
    fs::create_directories(FolderOf(path), made);
    // Close-on-exec keeps the descriptor out of programs this process starts; an inherited copy
    // would hold the lock after the application ended.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int32_t error = errno;
        DebugMessage("Warning! The lock file \"%s\" cannot be opened: %s (errno %d)", path.c_str(),
                     std::strerror(error), error);
        return error;
    }
    // The agent's test holds the lock for an instant: try a few times before giving up.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fDescriptor = fd;
            return 0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int32_t error = errno;
    DebugMessage("Warning! The lock file \"%s\" is held by another process (%s)", path.c_str(), std::strerror(error));
    close(fd);
    return error;
}

bool IsApplicationRunning(const std::string& path)
{
    // Opened without O_CREAT: a missing lock file means that nobody holds it, and the test leaves
    // no file behind.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A shared lock is refused while the exclusive one of Acquire is held, yet several tests can
    // run side by side. Only EWOULDBLOCK counts as held; other failures report that the
    // application is not running.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);   // closing lets go of the shared lock taken here
    return held;
}
