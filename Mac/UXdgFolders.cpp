#include "UXdgFolders.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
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
}   // namespace

std::string XdgFolders::Home()
{
    std::string home = Environment("HOME");
    if (home.empty()) {
        if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
            home = entry->pw_dir;
    }
    return home.empty() ? "/" : home;
}

std::string XdgFolders::ApplicationSupport()
{
    return XdgBase("XDG_DATA_HOME", ".local/share") + "/" + kApplicationName;
}

std::string XdgFolders::Preferences()
{
    return XdgBase("XDG_CONFIG_HOME", ".config");
}

std::string XdgFolders::Temporary()
{
    std::string base = Environment("TMPDIR");
    if (base.empty() || base.front() != '/')
        base = "/tmp";
    return base + "/" + kApplicationName + "-" + std::to_string(getuid());
}

std::string XdgFolders::Resources()
{
    if (std::string value = Environment("ZR_RESOURCES"); !value.empty())
        return value;
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = executable.parent_path() / "Resources";
        if (std::filesystem::is_directory(beside, error))
            return beside.string();
    }
    return ZR_RESOURCES_DIR;
}
