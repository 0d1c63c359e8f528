/*
 * Answers questions about the program, the system and the user's language from the bundle
 * functions, uname, the environment and the resource folders. Each function works afresh on every
 * call and keeps no state.
 */
#include "UBundleInfo.h"

#include "ULocalization.h"
#include "UZevrinRazarAppDelegate.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/utsname.h>

QString BundleInfoValue(const QString& key)
{
    if (key == "CFBundleName")
        return BundleName();
    if (key == "CFBundleShortVersionString")
        return BundleShortVersion();
    if (key == "CFBundleGetInfoString")
        return BundleGetInfoString();
    return {};
}

QString OperatingSystemDescription()
{
    utsname system{};
    // Without a release from uname the bare system name is still a usable answer.
    if (uname(&system) != 0)
        return "Linux";
    return QString("Linux ") + QString::fromLocal8Bit(system.release);
}

QString PreferredLanguage()
{
    std::string locale;
    if (const char* list = std::getenv("LANGUAGE")) {
        const std::string languages = list;
        for (size_t start = 0; start < languages.size() && locale.empty();) {
            // The last entry has no colon after it, so npos is cut down to the length of the list.
            // Empty entries are passed over: ":de:en" first gives an empty piece, then "de", which
            // ends the loop.
            const size_t end = std::min(languages.find(':', start), languages.size());
            locale = languages.substr(start, end - start);
            start = end + 1;
        }
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // A variable that is set but empty leaves the locale empty, so the next one is asked.
        if (!locale.empty())
            break;
        if (const char* value = std::getenv(variable))
            locale = value;
    }
    // language[_territory][.codeset][@modifier]
    const std::string name = locale.substr(0, locale.find_first_of(".@"));
    if (name == "C" || name == "POSIX")
        return {};
    return QString::fromStdString(name).replace('_', '-');
}

QString ActiveLocalization()
{
    const std::string path = Localization::ResourcePath("Localizable.strings", true);
    if (path.empty())
        return {};
    // ".../<localisation>.lproj/Localizable.strings"
    return QString::fromStdString(std::filesystem::path(path).parent_path().stem().string());
}
