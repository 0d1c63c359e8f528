#pragma once
// The localisations of the application's resources. Each is a folder "<name>.lproj" in the
// resources folder: "English.lproj" for English, the language code for the others ("de.lproj",
// "fr.lproj"), with the region where it matters ("zh_CN.lproj", "zh_TW.lproj"). The user's
// choice comes from the locale environment as gettext reads it: the first of LC_ALL, LC_MESSAGES
// and LANG that is set names the locale, and unless that is the plain "C" or "POSIX" locale,
// LANGUAGE may list the languages to try before it.
#include <string>
#include <vector>

namespace Localization {
constexpr const char* kEnglish = "English";

// The localisation names a locale such as "de_AT.UTF-8@euro" may be found under, the more
// particular first ("de_AT", "de"); any English locale is "English"; none for "C" and "POSIX".
std::vector<std::string> NamesOfLocale(const std::string& locale);
// The user's localisations in order of preference, ending with "English".
std::vector<std::string> PreferredLocalizations();
// The path of the resource in the first of the user's localisations whose folder holds it
// (English's alone when not `preferred`); empty when none does.
std::string ResourcePath(const std::string& name, bool preferred);
}
