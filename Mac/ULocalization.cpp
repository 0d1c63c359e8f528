/*
 * Turns the locale environment variables into an ordered list of localisation names and finds a
 * resource in the folders of those names. ResourcePath walks the list from PreferredLocalizations,
 * which puts each locale through NamesOfLocale and joins the results without repeats. Nothing is
 * kept between calls, so a changed environment takes effect at the next one.
 */
#include "ULocalization.h"

#include "UXdgFolders.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {
std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void AddOnce(std::vector<std::string>& names, const std::vector<std::string>& more)
{
    for (const std::string& name : more)
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
}
}   // namespace

std::vector<std::string> Localization::NamesOfLocale(const std::string& locale)
{
    // language[_territory][.codeset][@modifier]
    const std::string name = locale.substr(0, locale.find_first_of(".@"));
    const std::string language = name.substr(0, name.find('_'));
    if (language.empty() || name == "C" || name == "POSIX")
        return {};
    // A regional form such as "en_GB" gets no name of its own, only the shared English folder.
    if (language == "en")
        return {kEnglish};
    if (name == language)
        return {language};
    return {name, language};
}

std::vector<std::string> Localization::PreferredLocalizations()
{
    std::string locale;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (locale = Environment(variable); !locale.empty())
            break;
    std::vector<std::string> names;
    const std::vector<std::string> ofLocale = NamesOfLocale(locale);
    if (!ofLocale.empty()) {
        const std::string list = Environment("LANGUAGE");
        // With "de:fr" the items end at 2 and 5; start then becomes 6, past the size, and the loop
        // stops. An empty item adds no names.
        for (size_t start = 0; start <= list.size();) {
            const size_t end = std::min(list.find(':', start), list.size());
            AddOnce(names, NamesOfLocale(list.substr(start, end - start)));
            start = end + 1;
        }
        AddOnce(names, ofLocale);
    }
    AddOnce(names, {kEnglish});
    return names;
}

std::string Localization::ResourcePath(const std::string& name, bool preferred)
{
    const std::filesystem::path resources = XdgFolders::Resources();
    const std::vector<std::string> names = preferred ? PreferredLocalizations() : std::vector<std::string>{kEnglish};
    // Taking an error code makes a missing or unreadable folder count as not holding the file,
    // where the other overload would throw.
    std::error_code error;
    for (const std::string& localization : names) {
        const std::filesystem::path path = resources / (localization + ".lproj") / name;
        if (std::filesystem::is_regular_file(path, error))
            return path.string();
    }
    return {};
}
