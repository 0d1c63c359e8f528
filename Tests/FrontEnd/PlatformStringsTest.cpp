/*
 * Checks the conversions between UTF-8 strings, UTF-16 strings, QString and CFileSpec, the number
 * made from a version text, and the lookup of texts by group and index. The bridge tests call free
 * functions and need no catalogue. The fixture's tests load the English strings file first, then
 * judge a lookup both by the text it returns and by what it leaves in the log.
 */
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "TestHome.h"
#include "TestMessageFactory.h"
#include "UPlatformStrings.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {
const std::string kStringsFile = std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
constexpr const char* kMissing = "Missing localizable string";

// The catalogue of the tree's English strings file, with a log to read.
class PlatformStrings : public testing::Test {
protected:
    void SetUp() override
    {
        // The path has to be in place before LoadTables, which reads the tables.
        fCatalogue.fEnglishFile = kStringsFile;
        fCatalogue.LoadTables();
        // Takes whatever loading logged, so that the log checks in the tests concern their own
        // lookups.
        TakeLogEntries();
    }

    // Declared before the catalogue, so it is constructed first and destroyed last.
    CInstalledDebugManager<> fLog;
    CTestMessageFactory fCatalogue;
};
}   // namespace

TEST(PlatformStringsBridge, TextsConvertUnitForUnit)
{
    // U+1F600 is four UTF-8 bytes but two UTF-16 units, so that row has four units in all. In the
    // last row neither FF nor C3 followed by "z" can be decoded, and each gives its own U+FFFD.
    const struct {
        const char* fWhat;
        std::string fUtf8;
        std::u16string fUnits;
    } cases[] = {
        {"empty", "", u""},
        {"plain", "Raw", u"Raw"},
        {"accents", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"surrogate pair", "a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
        {"invalid UTF-8", "a\xFF\xC3z", u"a\uFFFD\uFFFDz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const QString fromBytes = NSStringFromString(c.fUtf8);
        EXPECT_EQ(UnicodeStringFromNSString(fromBytes), c.fUnits);
        // Starts from the expected units rather than from fromBytes, so an error in one direction
        // cannot hide an error in the other.
        const QString fromUnits = NSStringFromUnicodeString(c.fUnits);
        EXPECT_EQ(fromUnits.size(), qsizetype(c.fUnits.size()));
        EXPECT_EQ(UnicodeStringFromNSString(fromUnits), c.fUnits);
    }
    EXPECT_EQ(NSStringFromUnicodeString(u"\U0001F600").size(), 2);
    EXPECT_TRUE(UnicodeStringFromNSString(QString()).empty());
}

TEST(PlatformStringsBridge, FileSpecsOfExistingFilesOnly)
{
    // The accent in the folder name makes the path comparison fail if any step uses an encoding
    // other than UTF-8.
    const std::string folder = NewScratchFolder() + "/caf\xC3\xA9";
    fs::create_directories(folder);
    const CFileSpec found = FileSpecFromNSString(NSStringFromString(folder));
    EXPECT_EQ(found.GetPath(), folder);
    EXPECT_EQ(NSStringFromFileSpec(found).toStdString(), folder);

    // A path that does not exist gives an empty spec, and an empty spec gives a null string.
    const CFileSpec missing = FileSpecFromNSString(NSStringFromString(folder + "/gone"));
    EXPECT_TRUE(missing.GetPath().empty());
    EXPECT_TRUE(NSStringFromFileSpec(missing).isNull());
    // This spec is built directly from the path, so the null answer does not depend on
    // FileSpecFromNSString having refused it.
    EXPECT_TRUE(NSStringFromFileSpec(CFileSpec((folder + "/gone").c_str())).isNull());
    EXPECT_FALSE(fs::exists(folder + "/gone"));         // nothing made on the way
}

TEST(PlatformStringsBridge, VersionNumbers)
{
    // Each component weighs a hundred times the next: ((1 * 100 + 2) * 100 + 3) * 100 + 4 =
    // 1020304. Two components count as if a zero followed, so "3.1" is 30100, but a lone "7" stays
    // 7. A component that is no number counts as 0.
    const struct {
        const char* fText;
        int32_t fValue;
    } cases[] = {{"3.0.0", 30000}, {"3.1", 30100}, {"7", 7}, {"1.2.3.4", 1020304}, {"1.x.3", 10003}, {"", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(VersionNumberFromString(QString(c.fText)), c.fValue) << c.fText;
    VersionNumberFromString("1.2.3.4.5.6.7.8.9.10.11.12");        // many components wrap, no overflow
}

TEST_F(PlatformStrings, CatalogueTexts)
{
    // An index of -1 means that the key is already complete, so "Razar#5" with -1 names the same
    // text as "Razar" with 5.
    EXPECT_EQ(LocalizedNSString("Razar", 5), NSStringFromString(fCatalogue.GetStringQuiet("Razar#5", -1)));
    // Needed besides the comparison, as two empty texts would be equal too.
    EXPECT_FALSE(LocalizedNSString("Razar", 5).isEmpty());
    EXPECT_EQ(LocalizedNSString("Razar#5", -1), LocalizedNSString("Razar", 5));
    EXPECT_FALSE(LogHas(TakeLogEntries(), kMissing));

    // A missing text comes back empty, and the log names it by its full key.
    const QString missing = LocalizedNSString("NoSuchGroup", 3);
    EXPECT_TRUE(missing.isEmpty());
    EXPECT_TRUE(LogHas(TakeLogEntries(), std::string(kMissing) + ": NoSuchGroup#3"));
}

TEST_F(PlatformStrings, MessageScripts)
{
    QStringList ten;
    for (int i = 1; i <= 10; ++i)
        ten.append(QString("a%1").arg(i));
    // A placeholder is replaced once, and one without an argument stays in the text. The last row
    // shows that "#10@" is matched up to its "@" and not taken for "#1".
    const struct {
        const char* fWhat;
        QString fScript;
        QStringList fArguments;
        QString fText;
    } cases[] = {
        {"one path", "Copy #1@ now", {"/tmp/caf\u00e9"}, "Copy /tmp/caf\u00e9 now"},
        {"first placeholder only", "#1@ and #1@", {"x"}, "x and #1@"},
        {"no arguments", "Copy #1@ now", {}, "Copy #1@ now"},
        {"placeholder without argument", "#1@ to #2@", {"x"}, "x to #2@"},
        {"tenth argument", "#10@|#1@", ten, "a10|a1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScriptNSString(c.fScript, c.fArguments), c.fText) << c.fWhat;
}

TEST_F(PlatformStrings, StringArraysEndAtTheFirstMissingIndex)
{
    // Index 2 is left out, so the array ends after two texts and "three" is not reached. The third
    // argument lets "eins" win over "one" under the same key.
    fCatalogue.AddText("Shelf#0", "zero");
    fCatalogue.AddText("Shelf#1", "one");
    fCatalogue.AddText("Shelf#1", "eins", true);
    fCatalogue.AddText("Shelf#3", "three");
    EXPECT_EQ(LocalizedNSStringArray("Shelf"), (QStringList{"zero", "eins"}));
    EXPECT_TRUE(LocalizedNSStringArray("NoShelf").isEmpty());
    // The lookup that finds the end of an array must not log a missing text.
    EXPECT_FALSE(LogHas(TakeLogEntries(), kMissing));
}

// Every key the card window, its runs, its folders and its destination sheet look up has an
// English text; looking them all up logs no missing text.
TEST_F(PlatformStrings, EveryFrontEndKeyHasAnEnglishText)
{
    const char* const keys[] = {
        "Razar#0", "Razar#5", "Razar#7", "Razar#8", "Razar#9", "Razar#10", "Razar#11", "Razar#12", "Razar#13",
        "Razar#14", "RazarTemplates#1", "RazarTemplates#6", "RazarTemplates#9", "RazarTemplates#10",
        "RazarScript#2", "RazarScript#3", "RazarScript#8", "RazarScript#11", "Button#1", "Button#10",
        "DialogMessage#0", "FileSystemLabel#4", "Locations#9", "Locations#10", "FactoryPresetName#5",
        "FactoryPresetName#6", "FactoryPresetName#7", "FactoryPresetName#8",
    };
    for (const char* key : keys)
        EXPECT_FALSE(LocalizedNSString(key, -1).isEmpty()) << key;
    EXPECT_FALSE(LogHas(TakeLogEntries(), kMissing));

    // The message scripts take their arguments in the places the window fills.
    const struct {
        const char* fKey;
        int fArguments;
    } scripts[] = {{"RazarScript#2", 2}, {"RazarScript#3", 2}, {"RazarScript#8", 3}, {"RazarScript#11", 1}};
    for (const auto& s : scripts) {
        const QString text = LocalizedNSString(s.fKey, -1);
        // Checks both ways: a script with two arguments must hold "#1@" and "#2@" but not "#3@",
        // which would stay visible in the message.
        for (int k = 1; k <= 3; ++k)
            EXPECT_EQ(text.contains(QString("#%1@").arg(k)), k <= s.fArguments) << s.fKey << " #" << k;
    }
}
