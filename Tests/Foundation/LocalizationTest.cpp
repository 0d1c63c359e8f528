/*
 * Checks how a locale name turns into an ordered list of localization names, and how that list
 * picks a resource file on disk. The lookups read process-wide environment variables, so the tests
 * change these through a guard object that puts the old values back when it leaves its scope. The
 * last test builds its own folder tree and steers the lookup to it through ZR_RESOURCES.
 */
#include "ULocalization.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace {
// Sets environment variables for one test and puts the old values back.
class CEnvironment {
public:
    ~CEnvironment()
    {
        // A variable that did not exist before is removed again, not set to an empty text, since
        // the two are different states to a reader.
        for (const auto& [name, value] : fSaved)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
    void Set(const char* name, const char* value)
    {
        // Only the first change of a name saves the old value. A second one, such as LANGUAGE in
        // the resource test, would otherwise save the test's own value and leave it behind.
        if (!fSaved.count(name)) {
            const char* old = std::getenv(name);
            fSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // A null value removes the variable, which lets a table row say "not set".
        value ? setenv(name, value, 1) : unsetenv(name);
    }

private:
    std::map<std::string, std::optional<std::string>> fSaved;
};

using tNames = std::vector<std::string>;
}   // namespace

TEST(Localization, LocalesNameTheirLocalizations)
{
    // Encoding and modifier are dropped, and a region adds the bare language behind it:
    // "de_AT.UTF-8@euro" gives "de_AT", then "de". English yields the folder name "English", and
    // the plain locales yield nothing.
    const struct { const char* fLocale; tNames fNames; } cases[] = {
        {"de_AT.UTF-8@euro", {"de_AT", "de"}},
        {"fr", {"fr"}},
        {"zh_CN.GB2312", {"zh_CN", "zh"}},
        {"en_GB.UTF-8", {"English"}},
        {"C.UTF-8", {}},
        {"POSIX", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Localization::NamesOfLocale(c.fLocale), c.fNames) << c.fLocale;
}

TEST(Localization, PreferenceFollowsTheLocaleEnvironment)
{
    // LC_ALL beats LC_MESSAGES, which beats LANG; the LANGUAGE list goes in front of the winner.
    // Names are not repeated: "en:de" with de_DE gives English, de, de_DE, with no second "de" and
    // no English at the end.
    const struct { const char* fLanguage; const char* fAll; const char* fMessages; const char* fLang; tNames fNames; } cases[] = {
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de_DE", "de", "English"}},
        {nullptr, nullptr, "fr_FR", "de_DE", {"fr_FR", "fr", "English"}},
        {nullptr, "it_IT", "fr_FR", "de_DE", {"it_IT", "it", "English"}},
        {"ja:de", nullptr, nullptr, "fr_FR", {"ja", "de", "fr_FR", "fr", "English"}},
        {"ja:de", nullptr, nullptr, "C", {"English"}},  // the plain locale ignores the list
        {"en:de", nullptr, nullptr, "de_DE", {"English", "de", "de_DE"}},
        {nullptr, nullptr, nullptr, nullptr, {"English"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fNames.front());
        // A new guard for each row keeps the settings of one row out of the next.
        CEnvironment environment;
        environment.Set("LANGUAGE", c.fLanguage);
        environment.Set("LC_ALL", c.fAll);
        environment.Set("LC_MESSAGES", c.fMessages);
        environment.Set("LANG", c.fLang);
        EXPECT_EQ(Localization::PreferredLocalizations(), c.fNames);
    }
}

TEST(Localization, ResourceOfTheFirstLocalizationThatHasIt)
{
    char pattern[] = "/tmp/zr-resources-XXXXXX";
    // mkdtemp writes the final name into the array, so the array must be writable and the root is
    // copied only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    for (const char* folder : {"English.lproj", "de.lproj", "fr.lproj"}) {
        std::filesystem::create_directory(root + "/" + folder);
        std::ofstream(root + "/" + folder + "/Localizable.strings") << folder;
    }
    std::filesystem::create_directory(root + "/ja.lproj");   // a localisation without the file

    CEnvironment environment;
    environment.Set("ZR_RESOURCES", root.c_str());
    environment.Set("LC_ALL", nullptr);
    environment.Set("LC_MESSAGES", nullptr);
    // "ja" comes first but its folder lacks the file, so "de" must win, still ahead of the "fr"
    // from LANG.
    environment.Set("LANGUAGE", "ja:de");
    environment.Set("LANG", "fr_FR.UTF-8");
    EXPECT_EQ(Localization::ResourcePath("Localizable.strings", true), root + "/de.lproj/Localizable.strings");
    // With false the user's preference is ignored and the English file is taken.
    EXPECT_EQ(Localization::ResourcePath("Localizable.strings", false), root + "/English.lproj/Localizable.strings");
    environment.Set("LANGUAGE", "ru");
    environment.Set("LANG", "ru_RU");
    EXPECT_EQ(Localization::ResourcePath("Localizable.strings", true), root + "/English.lproj/Localizable.strings");
    // A file that no localization holds gives an empty path.
    EXPECT_EQ(Localization::ResourcePath("messages.xml", true), "");
    std::filesystem::remove_all(root);
}
