// What the application says about itself and its user: bundle values, system, languages.
#include "ScopedEnvironment.h"
#include "TestHome.h"
#include "UBundleInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/utsname.h>

// Checks three answers against values the test controls or reads for itself: the bundle values
// against the build's version macro, the system against uname, and the languages against locale
// variables set for each case. The language tests build on each other: PreferredLanguage turns the
// environment into a tag such as de-AT, and ActiveLocalization names the .lproj folder whose texts
// serve the locale.
TEST(BundleInfo, AnswersTheBundleValuesAndTheSystem)
{
    EXPECT_EQ(BundleInfoValue("CFBundleName"), "Zevrin Razar");
    EXPECT_EQ(BundleInfoValue("CFBundleShortVersionString"), ZR_APPLICATION_VERSION);
    EXPECT_EQ(BundleInfoValue("CFBundleGetInfoString"), "Zevrin Razar " ZR_APPLICATION_VERSION);
    // A key without a value answers with an empty string.
    EXPECT_EQ(BundleInfoValue("CFBundleIdentifier"), "");
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    EXPECT_EQ(OperatingSystemDescription(), QString("Linux ") + system.release);
}

TEST(BundleInfo, PreferredLanguageIsTheFirstTheEnvironmentNames)
{
    struct sCase {
        const char* fLanguage;
        const char* fAll;
        const char* fMessages;
        const char* fLang;
        const char* fWanted;
    };
    // LANGUAGE comes first, then LC_ALL, LC_MESSAGES and LANG; null or empty values are passed
    // over, as is an empty entry in LANGUAGE's list, so ":pt_BR:fr" gives pt-BR. C.UTF-8 in LC_ALL
    // still ends the search: LANG's de_DE is not reached and the answer is empty.
    const sCase cases[] = {
        {nullptr, nullptr, nullptr, nullptr, ""},
        {"de_AT:fr", "en_US.UTF-8", nullptr, "sv_SE.UTF-8", "de-AT"},
        {":pt_BR:fr", nullptr, nullptr, nullptr, "pt-BR"},
        {"", nullptr, "fr_FR.UTF-8", "en_GB.UTF-8", "fr-FR"},
        {nullptr, "", nullptr, "sv_SE.UTF-8@euro", "sv-SE"},
        {nullptr, nullptr, nullptr, "ja", "ja"},
        {nullptr, "C.UTF-8", nullptr, "de_DE.UTF-8", ""},
        {nullptr, nullptr, nullptr, "POSIX", ""},
    };
    for (const sCase& c : cases) {
        CScopedEnvironment environment;
        environment.Set("LANGUAGE", c.fLanguage);
        environment.Set("LC_ALL", c.fAll);
        environment.Set("LC_MESSAGES", c.fMessages);
        environment.Set("LANG", c.fLang);
        EXPECT_EQ(PreferredLanguage().toStdString(), c.fWanted)
            << (c.fLanguage ? c.fLanguage : "-") << " " << (c.fAll ? c.fAll : "-") << " "
            << (c.fMessages ? c.fMessages : "-") << " " << (c.fLang ? c.fLang : "-");
    }
}

TEST(BundleInfo, ActiveLocalizationIsTheOneWhoseTextsTheResourcesHold)
{
    UseTestHome();
    // Resources with English and German texts, and a French folder without a strings file.
    const std::string resources = NewScratchFolder();
    for (const char* folder : {"English", "de", "fr"})
        std::filesystem::create_directories(resources + "/" + folder + ".lproj");
    WriteWholeFile(resources + "/English.lproj/Localizable.strings", StringsFileBytes(u"\"a\" = \"b\";\n"));
    WriteWholeFile(resources + "/de.lproj/Localizable.strings", StringsFileBytes(u"\"a\" = \"c\";\n"));
    CScopedEnvironment environment;
    environment.Set("ZR_RESOURCES", resources.c_str());
    // With no value in the three variables that outrank it, LANG alone decides each case below.
    environment.Set("LANGUAGE", nullptr);
    environment.Set("LC_ALL", nullptr);
    environment.Set("LC_MESSAGES", nullptr);
    // French falls back to English because its folder holds no strings file.
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE.UTF-8", "de"}, {"fr_FR.UTF-8", "English"}, {"C", "English"}, {"en_GB.UTF-8", "English"}};
    for (const auto& [lang, wanted] : cases) {
        environment.Set("LANG", lang);
        EXPECT_EQ(ActiveLocalization().toStdString(), wanted) << lang;
    }
    // Without the English texts the fallback has nothing to name, though the German ones remain.
    std::filesystem::remove(resources + "/English.lproj/Localizable.strings");
    environment.Set("LANG", "C");
    EXPECT_EQ(ActiveLocalization(), "");
}
