/*
 * Checks CMessageFactoryMacNG, which supplies localized texts, alerts, notifications, progress
 * objects and formatted dates. Each test works on a resources folder and a locale chosen through
 * environment variables, and a headless user interface gives prepared answers and records every
 * alert. The resources, the answers and the autoload flag have to be set before the catalogue is
 * constructed, because construction already reads the texts and may show alerts. Locale and time
 * zone can change afterwards, as they are looked up when a call needs them.
 */
#include "InstalledDebugManager.h"
#include "KeyFileManager.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"
#include "TestHome.h"
#include "UDateTime.h"
#include "UFileReference.h"
#include "UKeywordExporter.h"
#include "UMessageFactoryMacNG.h"
#include "UProgressMacNG.h"
#include "USystemHelpers.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

// GCC tells of AddressSanitizer by a macro, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZR_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a compiler without __has_feature could not
// parse the call within the #elif.
#define ZR_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(ZR_TEST_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace fs = std::filesystem;

namespace {
// A resources folder of the test's own, in a neutral locale, with the headless user interface
// and a key file that asks for its keys.
class MessageFactoryMacNG : public testing::Test {
protected:
    void SetUp() override
    {
        fResources = NewScratchFolder();
        fEnvironment.Set("ZR_RESOURCES", fResources.c_str());
        // LC_ALL, the single LC_ variables and LANGUAGE take precedence over LANG, so they are
        // cleared first. Otherwise the settings of the machine would decide the results.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "LOCPATH"})
            fEnvironment.Set(name, nullptr);
        fEnvironment.Set("LANG", "C");
        gUserInterface = &fInterface;
        TakeLogEntries();
    }
    // The interface is a member of the fixture, so the global pointer is cleared before the
    // fixture is destroyed.
    void TearDown() override { gUserInterface = nullptr; }

    void AddStrings(const std::string& localization, const std::u16string& entries)
    {
        fs::create_directories(fResources + "/" + localization + ".lproj");
        // Widens the name one char at a time, which is right only for ASCII names such as
        // "English". The result becomes an extra entry that tells which folder a table came from.
        const std::u16string language(localization.begin(), localization.end());
        WriteWholeFile(fResources + "/" + localization + ".lproj/Localizable.strings",
                       StringsFileBytes(entries + u"\"zzLanguage\" = \"" + language + u"\";\n"));
    }

    std::string fResources;
    CScopedEnvironment fEnvironment;
    CUserInterfaceHeadless fInterface{false};
    CInstalledDebugManager<CKeyFileManager> fDebug;
};

// An entry's key is the table name, a # and the index, so GetString("Button", 1) finds "Stop".
// Buttons 0 and 1 are the confirming and the refusing one.
const std::u16string kEnglish = u"\"Button#0\" = \"Proceed\";\n\"Button#1\" = \"Stop\";\n";
}   // namespace

TEST_F(MessageFactoryMacNG, ButtonsAndAnswers)
{
    AddStrings("English", kEnglish);
    // The constructor asks this question, so the answer has to be waiting before the catalogue
    // exists.
    fInterface.AddAlertAnswer(0);                   // "Load Debug Keys?": yes
    CMessageFactoryMacNG catalogue;
    EXPECT_EQ(fDebug.fManager.fLoads, std::vector<bool>{false});
    EXPECT_EQ(catalogue.GetString("Button", 1), "Stop");

    // Before the texts are read the buttons are plain English; after, they are the texts'.
    fInterface.AddAlertAnswer(1);
    // Answers are button indexes. The 1 queued above picks "Stop", which ConfirmText reports as
    // false.
    EXPECT_FALSE(catalogue.ConfirmText("Delete?"));
    catalogue.ShowAlertText("Card full");
    fInterface.SetFullScreen(true);
    const int32_t kAnswers[] = {0, 1, 2};
    // The button index is not the result: the first button gives 1, the second 0 and the third -1.
    const int32_t kResults[] = {1, 0, -1};
    for (int i = 0; i < 3; ++i) {
        fInterface.AddAlertAnswer(kAnswers[i]);
        EXPECT_EQ(catalogue.ShowAlertWithButtons("Eject?", "100% done", "Eject", "Keep", "Later"), kResults[i]);
    }

    const std::vector<sAlert>& alerts = fInterface.GetAlerts();
    // One question from the constructor, one confirmation, one plain alert and three with buttons
    // make six. An ASSERT, because the checks below index into the list.
    ASSERT_EQ(alerts.size(), 6u);
    EXPECT_EQ(alerts[0].fMessage, "Load Debug Keys?");
    EXPECT_EQ(alerts[0].fButtons, (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_EQ(alerts[1].fMessage, "Delete?");
    EXPECT_EQ(alerts[1].fButtons, (std::vector<std::string>{"Proceed", "Stop"}));
    EXPECT_EQ(alerts[2].fButtons, std::vector<std::string>{"Proceed"});
    EXPECT_EQ(alerts[2].fStyle, sAlert::kWarning);
    // The percent sign must arrive unchanged, which shows that the text is not used as a format
    // string.
    EXPECT_EQ(alerts[3].fInformation, "100% done");
    EXPECT_EQ(alerts[3].fButtons, (std::vector<std::string>{"Eject", "Keep", "Later"}));
    EXPECT_TRUE(alerts[3].fAboveFullScreen);
    EXPECT_FALSE(alerts[1].fAboveFullScreen);

    catalogue.PostNotification("Import", "Card 1", "12 files");
    ASSERT_EQ(fInterface.GetNotifications().size(), 1u);
    EXPECT_EQ(fInterface.GetNotifications()[0].fText, "12 files");
    std::unique_ptr<CProgress> progress(catalogue.NewProgress());
    EXPECT_NE(dynamic_cast<CProgressMacNG*>(progress.get()), nullptr);
    EXPECT_EQ(fInterface.CountTerminateRequests(), 0);
}

TEST_F(MessageFactoryMacNG, MissingEnglishTextsEndTheApplication)
{
    // Without autoload the constructor does not ask about debug keys, so the first alert recorded
    // is the one about the missing texts.
    fDebug.fManager.fAutoload = false;
    CMessageFactoryMacNG catalogue;
    ASSERT_GE(fInterface.GetAlerts().size(), 1u);
    const sAlert& alert = fInterface.GetAlerts()[0];
    EXPECT_EQ(alert.fStyle, sAlert::kCritical);
    EXPECT_EQ(alert.fMessage, "The English version of the\nLocalizable.strings file is missing.\nZevrin will terminate!");
    EXPECT_EQ(alert.fInformation,
              "\nPlease make sure Zevrin has English enabled in the Finder Info. Select Zevrin in the Finder, choose "
              "Get Info from the File menu and check the language section of the Zevrin Info window.");
    EXPECT_EQ(alert.fButtons, std::vector<std::string>{"OK"});
    EXPECT_GE(fInterface.CountTerminateRequests(), 1);
    EXPECT_TRUE(catalogue.GetPreferredTable().empty());

    try {
        catalogue.GetMessagesFileSpec(false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Error!\n\nMissing file message.xml");
    }

    // The user's language without texts of its own falls back to English without a word.
    AddStrings("English", kEnglish);
    // The German folder exists but holds no strings file, so finding the folder alone must not be
    // enough to choose it.
    fs::create_directories(fResources + "/de.lproj");
    fEnvironment.Set("LANG", "de_DE.UTF-8");
    const size_t shown = fInterface.GetAlerts().size();
    EXPECT_EQ(catalogue.GetStringsFileSpec(true).GetPath(), fResources + "/English.lproj/Localizable.strings");
    EXPECT_EQ(catalogue.GetStringsFileSpec(true).GetAccessMode(), CFileSpec::kAccessReadOnly);
    EXPECT_EQ(fInterface.GetAlerts().size(), shown);
}

TEST_F(MessageFactoryMacNG, DatesInTheUsersStyles)
{
    AddStrings("English", kEnglish);
    fDebug.fManager.fAutoload = false;
    CMessageFactoryMacNG catalogue;
    // With local time equal to UTC, noon at an offset of two hours must show as 10:00:00. A date
    // whose offset is unknown is shown with its own numbers.
    fEnvironment.Set("TZ", "UTC0");

    const CDateTime local(2024, 3, 5, 14, 7, 9, CDateTime::kUnknownGMTOffset);
    const CDateTime eastern(2024, 3, 5, 12, 0, 0, 2 * 3600);
    const CDateTime damaged(2024, 13, 5, 12, 0, 0, CDateTime::kUnknownGMTOffset);
    const struct {
        const CDateTime* fWhen;
        // Style 0 leaves its part out, so 0 and 0 give an empty text. Higher date styles run from
        // digits to the full weekday, and time style 2 adds seconds to style 1 and style 3 the
        // zone. A pattern that is not empty overrides both.
        int32_t fDateStyle, fTimeStyle;
        const char* fPattern;
        const char* fText;
    } cases[] = {
        {&local, 1, 0, "", "03/05/24"},
        {&local, 2, 0, "", "Mar 5, 2024"},
        {&local, 3, 0, "", "March 5, 2024"},
        {&local, 4, 0, "", "Tuesday, March 5, 2024"},
        {&local, 0, 1, "", "14:07"},
        {&local, 0, 2, "", "14:07:09"},
        {&local, 2, 2, "", "Mar 5, 2024 14:07:09"},
        {&local, 0, 0, "", ""},
        {&local, 5, 3, "YYYY-MM-DD hh:mm", "2024-03-05 14.07"},   // the pattern alone counts
        {&eastern, 0, 3, "", "10:00:00 UTC"},                    // shown in the local time zone
        {&damaged, 1, 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fDateStyle) + "/" + std::to_string(c.fTimeStyle));
        EXPECT_EQ(catalogue.FormatDate(c.fWhen, c.fDateStyle, c.fTimeStyle, c.fPattern), c.fText);
        EXPECT_EQ(catalogue.FormatDateUnicode(c.fWhen, c.fDateStyle, c.fTimeStyle, Utf8ToUnicode(c.fPattern)),
                  Utf8ToUnicode(c.fText));
    }
    // Formatting must not fill in an offset on the caller's date.
    EXPECT_EQ(local.GetGMTOffset(), CDateTime::kUnknownGMTOffset);
    const CDateTime now = GetCurrentDateTime();
    // A null date stands for the current time. The style shows the day only, so the moment that
    // passes between the two calls does not matter.
    EXPECT_EQ(catalogue.FormatDate(nullptr, 4, 0, ""), catalogue.FormatDate(&now, 4, 0, ""));
    EXPECT_EQ(catalogue.GetDecimalSeparator(), ".");
}

// A locale with a decimal comma, built into a folder of the test's own; the process's locale is
// left as it was.
TEST_F(MessageFactoryMacNG, DecimalSeparatorOfTheUsersLocale)
{
#if defined(ZR_TEST_ADDRESS_SANITIZER)
    // The C library keeps a copy of LOCPATH's folder list for each locale it opens from there.
    struct sIgnoreLeaks {
        // Allocations made while this object lives are not reported as leaks. It is declared first
        // and so destroyed last, and its destructor also runs when the test is skipped.
        sIgnoreLeaks() { __lsan_disable(); }
        ~sIgnoreLeaks() { __lsan_enable(); }
    } ignoreLeaks;
#endif
    const std::string locales = NewScratchFolder();
    const std::string command = "localedef -i de_DE -f UTF-8 '" + locales + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(locales + "/de_DE.UTF-8"))
        GTEST_SKIP() << "localedef cannot build de_DE here";
    AddStrings("English", kEnglish);
    fDebug.fManager.fAutoload = false;
    CMessageFactoryMacNG catalogue;
    // The locale is set after the catalogue was built, so the comma below shows that the separator
    // is looked up at the call and not kept from construction.
    fEnvironment.Set("LOCPATH", locales.c_str());
    fEnvironment.Set("LC_ALL", "de_DE.UTF-8");
    fEnvironment.Set("TZ", "UTC0");

    EXPECT_EQ(catalogue.GetDecimalSeparator(), ",");
    const CDateTime when(2024, 3, 5, 14, 7, 9, CDateTime::kUnknownGMTOffset);
    EXPECT_EQ(catalogue.FormatDate(&when, 1, 1, ""), "05.03.2024 14:07");
    // A null argument only asks for the current locale. Had the catalogue switched it for the
    // whole process, the snprintf below would print "1,5" and number output everywhere else would
    // change too.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    EXPECT_STREQ(text, "1.5");

    fEnvironment.Set("LC_ALL", "xx_NOWHERE.UTF-8");     // a locale nobody has: the neutral one
    EXPECT_EQ(catalogue.GetDecimalSeparator(), ".");
}

// A keyword list that does not load shows the shipped English text of its alert.
TEST_F(MessageFactoryMacNG, KeywordAlertsComeFromTheShippedTexts)
{
    // Replaces the scratch folder from SetUp with the real resources, which has to happen before
    // the catalogue is constructed. The scratch folder still serves for the keyword file.
    fEnvironment.Set("ZR_RESOURCES", ZR_RESOURCES_DIR);
    fDebug.fManager.fAutoload = false;
    CMessageFactoryMacNG catalogue;
    for (const int32_t index : {38, 39, 40, 41, 42})
        EXPECT_NE(catalogue.GetString("Alert", index), "") << index;
    EXPECT_NE(catalogue.GetString("Label", 27), "");

    const std::string path = fResources + "/empty.txt";
    WriteWholeFile(path, std::string());
    const size_t before = fInterface.GetAlerts().size();
    CMessageFactory* const saved = gMessageFactory;
    // The exporter shows its alert through this global. The catalogue is a local object, so the
    // old pointer must be back before the test returns, and the check in between is an EXPECT so
    // that it cannot leave early.
    gMessageFactory = &catalogue;
    CKeywordExporter exporter;
    CFileSpec file(path.c_str());
    EXPECT_FALSE(exporter.Import(file));
    gMessageFactory = saved;
    // An empty keyword file must cause exactly one more alert than construction left behind. The
    // ASSERT also guarantees that back() has an element.
    ASSERT_EQ(fInterface.GetAlerts().size(), before + 1);
    EXPECT_EQ(fInterface.GetAlerts().back().fMessage, catalogue.GetString("Alert", 38));
}
