/*
 * Checks the text catalogue: lookups by key and index, numbered groups, script messages with
 * placeholders, questions to the user, and loading from strings files. A lookup tries the
 * preferred table first and then the English one, and a miss is reported through the log, so many
 * tests compare the log as well as the text. The log and the user interface pointer are shared by
 * the whole process; tests empty the log before they judge it and reset the pointer before its
 * object goes away.
 */
#include "InstalledDebugManager.h"
#include "KeyFileManager.h"
#include "LogCapture.h"
#include "TestMessageFactory.h"
#include "UFileReference.h"
#include "UMessageFactory.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {
// Start of the log line for a failed lookup; the tests append the complete key.
const std::string kMissing = "Missing localizable string: ";

// A catalogue with a few texts in each table.
class MessageFactory : public testing::Test {
protected:
    // Keys have the form "table#index". A third argument of true puts the text into the preferred
    // table, otherwise it goes to the English one.
    void SetUp() override
    {
        fCatalogue.AddText("Prefixes#8", "Capture");
        fCatalogue.AddText("Prefixes", "Names");
        fCatalogue.AddText("Button#0", "OK");
        fCatalogue.AddText("Button#0", "Jawohl", true);
        fCatalogue.AddText("Alert#2", "Disk full");
        fCatalogue.AddText("Alert#2", "", true);   // an empty preferred text falls back
        fCatalogue.AddText("Button#1", "Abbrechen", true);
        fCatalogue.AddText("Script#4", "Copy #1@ to #2@");
        fCatalogue.AddText("FactorySettingName#15", "Neutral");
        // Drops what the setup logged, so a test sees only its own lines.
        TakeLogEntries();
    }

    CTestMessageFactory fCatalogue;
};

// Result of one expansion together with the log lines it caused, so that both can be compared.
struct sLogged {
    std::string fText;
    std::vector<std::string> fLog;
};

sLogged Expand(const std::string& script, const std::vector<std::string>& arguments)
{
    // Earlier lines are thrown away first; otherwise they would be counted as reports of this
    // expansion.
    TakeLogEntries();
    sLogged result;
    result.fText = CMessageFactory::ExpandScript(script, arguments);
    result.fLog = TakeLogEntries();
    return result;
}

// Counts from 1 as the placeholders do: Numbered("a", 3) gives a1, a2, a3.
std::vector<std::string> Numbered(const char* prefix, int count)
{
    std::vector<std::string> texts;
    for (int i = 1; i <= count; ++i)
        texts.push_back(prefix + std::to_string(i));
    return texts;
}
}   // namespace

TEST_F(MessageFactory, LookupsPreferTheUsersLanguageAndFallBackToEnglish)
{
    // Index -1 means the key is used as it stands, so {"Button#0", -1} and {"Button", 0} reach the
    // same text. "Alert#2" has an empty preferred text and must give the English one.
    const struct { const char* fKey; int32_t fIndex; const char* fText; } cases[] = {
        {"Prefixes", 8, "Capture"},             // looks up "Prefixes#8"
        {"Prefixes", -1, "Names"},
        {"Button#0", -1, "Jawohl"},
        {"Button", 0, "Jawohl"},
        {"Alert", 2, "Disk full"},
        {"Button", 1, "Abbrechen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fKey) + " " + std::to_string(c.fIndex));
        EXPECT_EQ(fCatalogue.GetString(c.fKey, c.fIndex), c.fText);
        // The UTF-16 lookup must agree with the UTF-8 one for the same key.
        EXPECT_EQ(fCatalogue.GetUnicodeString(Utf8ToUnicode(c.fKey), c.fIndex), Utf8ToUnicode(c.fText));
    }
    EXPECT_TRUE(TakeLogEntries().empty());

    // A missing key is no error: an empty text, and a log line each time it is asked for.
    EXPECT_EQ(fCatalogue.GetString("Prefixes", 9), "");
    EXPECT_EQ(fCatalogue.GetString("Prefixes", 9), "");
    EXPECT_EQ(TakeLogEntries(), std::vector<std::string>(2, kMissing + "Prefixes#9"));
}

TEST_F(MessageFactory, GroupsAreNumberedFromOneAndByTheTable)
{
    // Group indices are one higher than those in the keys: group 17 is "Prefixes", so index 9
    // finds "Prefixes#8", and index 0 finds the plain key "Prefixes".
    EXPECT_EQ(fCatalogue.GetGroupString(17, 9), "Capture");
    EXPECT_EQ(fCatalogue.GetGroupString(17, 0), "Names");
    EXPECT_TRUE(TakeLogEntries().empty());
    // Group 33 lies past the table, so its substitute name "Unknown group!" becomes the key that
    // is looked up and logged as missing.
    EXPECT_EQ(fCatalogue.GetGroupString(33, 0), "");
    EXPECT_EQ(fCatalogue.GetGroupString(24, 1), "");
    EXPECT_EQ(TakeLogEntries(), (std::vector<std::string>{kMissing + "Unknown group!", kMissing + "FilmCurveMenu#0"}));

    // Collecting the numbers in a set reveals duplicates: 33 different numbers must remain, with
    // 32 the highest.
    std::set<int32_t> numbers;
    for (const sMessageGroup& group : kMessageGroups) {
        numbers.insert(group.fNumber);
        EXPECT_STREQ(CMessageFactory::GetGroupName(group.fNumber), group.fName);
        // Only the entry at index 32 may have fLast set; a group added behind it needs this check
        // and the counts below changed too.
        EXPECT_EQ(group.fLast != 0, &group == &kMessageGroups[32]);
    }
    EXPECT_EQ(numbers.size(), 33u);
    EXPECT_EQ(*numbers.rbegin(), 32);
    EXPECT_STREQ(CMessageFactory::GetGroupName(-1), "Unknown group!");

    // The alert uses the same numbering from one and receives the finished text, not the key.
    fCatalogue.ShowGroupAlert(17, 9);
    EXPECT_EQ(fCatalogue.fAlerts, std::vector<std::string>{"Capture"});
}

TEST_F(MessageFactory, QuietLookupAsksEnglishAndExpectsTheEndOfTheFactoryNames)
{
    EXPECT_EQ(fCatalogue.GetStringQuiet("FactorySettingName", 15), "Neutral");
    // The quiet lookup passes over the preferred table, so "Abbrechen" is not found here although
    // GetString finds it.
    EXPECT_EQ(fCatalogue.GetStringQuiet("Button", 1), "");      // only the preferred table has it
    // The miss at index 16 stays out of the log, while the one at 17 is logged again. The
    // exception therefore covers just the first index after the last factory name, where a
    // counting loop would stop.
    EXPECT_EQ(fCatalogue.GetStringQuiet("FactorySettingName", 16), "");
    EXPECT_EQ(fCatalogue.GetUnicodeStringQuiet(u"FactorySettingName", 17), u"");
    EXPECT_EQ(TakeLogEntries(), (std::vector<std::string>{kMissing + "Button#1", kMissing + "FactorySettingName#17"}));
}

TEST(MessageScript, PlaceholdersTakeTheArgumentsInOrder)
{
    // One argument more than can be expanded: a1 to a99 are put in, and "#100@" stays in the text.
    const std::vector<std::string> hundred = Numbered("a", 100);
    std::string allPlaceholders;
    for (int i = 1; i <= 100; ++i)
        allPlaceholders += "#" + std::to_string(i) + "@";
    std::string hundredExpanded;
    for (int i = 1; i <= 99; ++i)
        hundredExpanded += "a" + std::to_string(i);
    hundredExpanded += "#100@";

    // The placeholders are replaced one number after the other in the growing text. For "<#1@>"
    // with "#2@!" and "B", the first step gives "<#2@!>" and the second "<B!>". Swapping the steps
    // would leave "#2@" standing.
    const struct {
        const char* fWhat;
        std::string fScript;
        std::vector<std::string> fArguments;
        std::string fResult;
        std::vector<std::string> fLog;
    } cases[] = {
        {"both placeholders", "Copy #1@ to #2@.", {"A", "B"}, "Copy A to B.", {}},
        {"order of the placeholders does not matter", "#2@ then #1@", {"A", "B"}, "B then A", {}},
        {"first occurrence only", "#1@ and #1@", {"A"}, "A and #1@", {}},
        {"two-digit placeholder", "#10@|#1@", Numbered("x", 10), "x10|x1", {"Only 2 keys found in message script, 10 arguments",
                                                                            "Script   : #10@|#1@", "Transscript: x10|x1"}},
        {"an argument supplies a later placeholder", "<#1@>", {"#2@!", "B"}, "<B!>", {}},
        {"no placeholder", "Plain", {"A"}, "Plain",
         {"Only 0 keys found in message script, 1 arguments", "Script   : Plain", "Transscript: Plain"}},
        {"placeholder left over", "#1@ #2@", {"A"}, "A #2@",
         {"Too many keys (key #2@ found) in message script, 1 arguments", "Script   : #1@ #2@", "Transscript: A #2@"}},
        {"no arguments", "#1@", {}, "#1@",
         {"Too many keys (key #1@ found) in message script, 0 arguments", "Script   : #1@", "Transscript: #1@"}},
        {"both reports", "#2@", {"A"}, "#2@",
         {"Too many keys (key #2@ found) in message script, 1 arguments", "Only 0 keys found in message script, 1 arguments",
          "Script   : #2@", "Transscript: #2@"}},
        {"a hundred arguments", allPlaceholders, hundred, hundredExpanded,
         {"Too many arguments (100) for message script", "Script   : " + allPlaceholders,
          "Transscript: " + hundredExpanded}},
    };
    // The leftover check looks for the number after the last argument. "#2@" with one argument
    // causes both reports: #2@ is one too many, and #1@ was never found. A repeated "#1@" stays in
    // the text without a report, because its number was used.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const sLogged expanded = Expand(c.fScript, c.fArguments);
        EXPECT_EQ(expanded.fText, c.fResult);
        EXPECT_EQ(expanded.fLog, c.fLog);
    }
}

TEST_F(MessageFactory, ScriptMessagesComeFromTheCatalogue)
{
    EXPECT_EQ(fCatalogue.GetScriptMessage(4, std::vector<std::string>{"a.kvw", "Captures"}), "Copy a.kvw to Captures");
    EXPECT_TRUE(TakeLogEntries().empty());
    // The overload for a single text works like a list of one argument, so "#2@" stays and is
    // reported.
    EXPECT_EQ(fCatalogue.GetScriptMessage(4, "a.kvw"), "Copy a.kvw to #2@");
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Too many keys (key #2@ found)"));
    EXPECT_EQ(fCatalogue.GetScriptMessage(7, "x"), "");
    // A missing script leaves two lines, one from the lookup and one from the script message, and
    // gives an empty text.
    EXPECT_EQ(TakeLogEntries(), (std::vector<std::string>{kMissing + "Script#7", "Message Script#7 not found"}));
}

TEST_F(MessageFactory, QuestionsAndTextPairsUseTheTexts)
{
    // The headless interface is created with the answer it gives to questions, here yes.
    CUserInterfaceHeadless ui(true);
    gUserInterface = &ui;
    EXPECT_TRUE(fCatalogue.Confirm("Alert", 2));
    EXPECT_EQ(fCatalogue.fQuestions, std::vector<std::string>{"Disk full"});
    // The global pointer refers to a local object and must be cleared before that goes away.
    // Without an interface a question counts as declined, as the next line shows.
    gUserInterface = nullptr;
    EXPECT_FALSE(fCatalogue.ConfirmGroup(17, 9));
    // Empties the log so that the check at the end covers only the two calls in between.
    TakeLogEntries();

    // The second text is not looked up for an empty key, so nothing is missing.
    EXPECT_EQ(fCatalogue.ShowTextPairByKey("Prefixes", 8, "", 3, 1), 0);
    // With no user interface set there is no button to report, and the result is 0.
    EXPECT_EQ(fCatalogue.ShowAlertWithButtons("m", "i", "a", "b", "c"), 0);
    EXPECT_TRUE(TakeLogEntries().empty());
}

TEST(MessageFactoryHelpers, GlobalLookupsAndTextHelpers)
{
    // Both texts start with a value, so the test can tell an untouched output from one that was
    // emptied.
    std::string text = "unchanged";
    tUnicodeString unicode = u"unchanged";
    GetCatalogueString("Button", 0, text);
    GetCatalogueString(u"Button#0", unicode);
    EXPECT_EQ(text, "unchanged");                 // no catalogue yet
    EXPECT_EQ(unicode, u"unchanged");
    {
        // The global lookups find this catalogue without being handed it, so from here on the same
        // calls as above succeed.
        CTestMessageFactory catalogue;
        catalogue.AddText("Button#0", "OK");
        GetCatalogueString("Button", 0, text);
        GetCatalogueString(u"Button#0", unicode);
        EXPECT_EQ(text, "OK");
        EXPECT_EQ(unicode, u"OK");
    }

    EXPECT_EQ(FormatInteger(-42), "-42");
    // "%s" is looked for first and "%@" only when there is none: "Name %@ %s" becomes "Name %@ a".
    // One placeholder is replaced, and a text without any stays as it is.
    const struct { const char* fText; const char* fValue; const char* fResult; } replaced[] = {
        {"File %s of %s", "a", "File a of %s"},
        {"Name %@ %s", "a", "Name %@ a"},
        {"Name %@", "a", "Name a"},
        {"Name", "a", "Name"},
    };
    for (const auto& c : replaced)
        EXPECT_EQ(ReplacePlaceholder(c.fText, c.fValue), c.fResult) << c.fText;
    // Only spaces count, not tabs: the last space goes, then the tab stops the trimming, and the
    // space in front of it stays.
    EXPECT_EQ(TrimSpaces("  a b \t "), "a b \t");
    EXPECT_EQ(TrimSpaces("   "), "");
}

// The debug keys are offered before the texts are read; a service key file in the support folder
// loads them without asking.
TEST(MessageFactoryLoad, DebugKeysAreOfferedFirst)
{
    // Both service key rows would answer no, so their load can come only from the file and not
    // from the question. In the first row the answer would be yes, which shows that nothing is
    // asked.
    const struct {
        const char* fWhat;
        bool fAutoload;
        const char* fServiceFile;               // null: none
        bool fAnswer;
        bool fAsked;
        std::vector<bool> fLoads;
    } cases[] = {
        {"not asked for", false, nullptr, true, false, {}},
        {"declined", true, nullptr, false, true, {}},
        {"accepted", true, nullptr, true, true, {false}},
        {"service key file", true, "Calibration.Txt", false, false, {false}},
        {"service key file in other case", true, "calibration.txt", false, false, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // Each row gets a new manager and folder; a key file left from an earlier row would load
        // the keys without asking.
        CInstalledDebugManager<CKeyFileManager> keys;
        keys.fManager.fAutoload = c.fAutoload;
        if (c.fServiceFile)
            std::ofstream(keys.fFolder.Path() + "/" + c.fServiceFile) << "x";
        CUserInterfaceHeadless ui(c.fAnswer);
        gUserInterface = &ui;
        CTestMessageFactory catalogue;
        catalogue.LoadTables();
        // Cleared before ui leaves its scope at the end of this pass.
        gUserInterface = nullptr;
        EXPECT_EQ(catalogue.fQuestions, c.fAsked ? std::vector<std::string>{"Load Debug Keys?"} : std::vector<std::string>{});
        EXPECT_EQ(keys.fManager.fLoads, c.fLoads);
    }
}

TEST(MessageFactoryLoad, TablesComeFromTheStringsFiles)
{
    CTemporarySupportFolder folder;
    // Writes UTF-16 with the low byte first, after the byte order mark FF FE. The letter O
    // (0x004F) is stored as 4F 00.
    const auto write = [&](const char* name, const std::u16string& text) {
        std::ofstream file(folder.Path() + "/" + name, std::ios::binary);
        file.put(char(0xFF)).put(char(0xFE));
        for (const char16_t unit : text)
            file.put(char(unit & 0xFF)).put(char(unit >> 8));
        return folder.Path() + "/" + name;
    };
    CTestMessageFactory catalogue;
    // "Button#1" stands only in the English file, so finding "Cancel" proves that both files were
    // read and that the fallback works on loaded tables.
    catalogue.fEnglishFile = write("en.strings", u"\"Button#0\"=\"OK\";\"Button#1\"=\"Cancel\";\"zzLanguage\"=\"English\";");
    catalogue.fPreferredFile = write("de.strings", u"\"Button#0\"=\"Gut\";\"zzLanguage\"=\"Deutsch\";");
    catalogue.LoadTables();
    EXPECT_EQ(catalogue.GetString("Button", 0), "Gut");
    EXPECT_EQ(catalogue.GetString("Button", 1), "Cancel");
    // The two entries are "Button#0" and "zzLanguage"; English texts are not copied into the
    // preferred table.
    EXPECT_EQ(catalogue.GetPreferredTable().size(), 2u);

    // Without a known resources folder the plain catalogue names no file and reads nothing.
    EXPECT_TRUE(catalogue.CMessageFactory::GetStringsFileSpec(true).GetPath().empty());
    // The folder is a global that other tests share, so it is restored below.
    const CFileSpec saved = gLocalizedResourcesFolderSpec;
    gLocalizedResourcesFolderSpec = CFileSpec("/opt/zr/Resources");
    // The qualified name calls the base class method directly, past any override in the test
    // class.
    EXPECT_EQ(catalogue.CMessageFactory::GetStringsFileSpec(false).GetPath(), "/opt/zr/Resources/Localizable.strings");
    gLocalizedResourcesFolderSpec = saved;
}
