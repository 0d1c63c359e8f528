/*
 * Works out each folder path from the environment afresh on every call and caches nothing, so a
 * changed variable takes effect at the next call. The data and configuration bases share one rule
 * with a fallback below the home folder, and the support and pictures paths build on them. A
 * returned path may name a folder that does not exist; code that writes temporary files needs
 * EnsureTemporary first and must handle its empty result.
 */
#include "UXdgFolders.h"

#include "UDebugManager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char* kApplicationName = ZR_APPLICATION_NAME;

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// An XDG variable holds an absolute path or is ignored.
std::string XdgBase(const char* variable, const char* fallbackBelowHome)
{
    const std::string value = Environment(variable);
    if (!value.empty() && value.front() == '/')
        return value;
    return XdgFolders::Home() + "/" + fallbackBelowHome;
}

// The value of one line 'XDG_<NAME>_DIR="..."' of user-dirs.dirs: "$HOME/..." or an absolute
// path, with backslash escapes; empty for anything else.
std::string UserDirValue(const std::string& line, const std::string& variable)
{
    const std::string lead = variable + "=\"";
    if (line.compare(0, lead.size(), lead) != 0)
        return {};
    std::string value;
    size_t at = lead.size();
    for (; at < line.size() && line[at] != '"'; ++at) {
        // Drops the backslash and keeps the character after it, so an escaped quote does not end
        // the value.
        if (line[at] == '\\' && at + 1 < line.size())
            ++at;
        value.push_back(line[at]);
    }
    if (at == line.size())
        return {};                              // no closing quote
    // $HOME counts only as a whole path component: with home /home/u, "$HOME/Photos" gives
    // /home/u/Photos, while "$HOMEX/Photos" fails here and, not starting with a slash, comes back
    // empty.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
        return XdgFolders::Home() + value.substr(5);
    return !value.empty() && value.front() == '/' ? value : std::string();
}
}   // namespace

std::string XdgFolders::Home()
{
    std::string home = Environment("HOME");
    // Environment returns empty text for both an unset and an empty variable, so either one leads
    // to the password database.
    if (home.empty()) {
        if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
            home = entry->pw_dir;
    }
    return home.empty() ? "/" : home;
}

std::string XdgFolders::DataHome()
{
    return XdgBase("XDG_DATA_HOME", ".local/share");
}

std::string XdgFolders::ApplicationSupport()
{
    return DataHome() + "/" + kApplicationName;
}

std::string XdgFolders::Preferences()
{
    return XdgBase("XDG_CONFIG_HOME", ".config");
}

std::string XdgFolders::Temporary()
{
    std::string base = Environment("TMPDIR");
    // A relative TMPDIR is ignored like a missing one. For user id 1000 the result then is
    // /tmp/<application name>-1000, and the id keeps users of a shared /tmp apart.
    if (base.empty() || base.front() != '/')
        base = "/tmp";
    return base + "/" + kApplicationName + "-" + std::to_string(getuid());
}

std::string XdgFolders::EnsureTemporary()
{
    const std::string path = Temporary();
    // An existing entry is no failure yet, since a second run normally finds the folder of the
    // first; the checks below decide whether it can be used.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        DebugMessage("Cannot create the temporary folder %s: %s (errno %d)", path.c_str(), std::strerror(errno), errno);
        return {};
    }
    struct stat info;
    // lstat looks at the entry itself, where stat would follow a link and report the folder it
    // points to.
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        DebugMessage("The temporary folder %s is not a folder of this user; no temporary files", path.c_str());
        return {};
    }
    // Reached only for a folder this user owns. Mode 0755 leaves 055 under the mask, so group and
    // others lose their access; mode 0700 leaves 0 and skips the chmod.
    if ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
        DebugMessage("Cannot make the temporary folder %s private (errno %d)", path.c_str(), errno);
        return {};
    }
    return path;
}

std::string XdgFolders::Resources()
{
    if (std::string value = Environment("ZR_RESOURCES"); !value.empty())
        return value;
    std::error_code error;
    // The link names the running program's own file, so the search does not depend on the working
    // directory.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = executable.parent_path() / "Resources";
        // The overload with an error code returns false for a missing folder instead of throwing,
        // and the search goes on.
        if (std::filesystem::is_directory(beside, error))
            return beside.string();
        // Installed: <prefix>/bin/program finds <prefix>/share/zevrin-razar.
        const std::filesystem::path installed = (executable.parent_path() / ZR_RESOURCES_FROM_PROGRAMS).lexically_normal();
        if (std::filesystem::is_directory(installed / "English.lproj", error))
            return installed.string();
    }
    return ZR_RESOURCES_DIR;
}

std::string XdgFolders::Pictures()
{
    // If the file cannot be opened, the loop reads nothing and the fallback below the home folder
    // is returned.
    std::ifstream file(Preferences() + "/user-dirs.dirs");
    std::string found;
    for (std::string line; std::getline(file, line);) {
        const size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos)
            if (std::string value = UserDirValue(line.substr(start), "XDG_PICTURES_DIR"); !value.empty())
                found = value;                  // the last assignment counts, as in a shell
    }
    return found.empty() ? Home() + "/Pictures" : found;
}
