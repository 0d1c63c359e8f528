/*
 * Checks ReadLocalizableStrings, which parses UTF-16 text of the form "key" = "value"; into a
 * table, a list of all entries, or both. The small helpers build such a file in either byte order,
 * read it from memory and collect the result together with the log. The tests go from good files
 * through escapes and damaged files to the application's own English texts and to random
 * mutations. Throughout, zzLanguage is the closing key: if the last entry stored has another key,
 * the log names that entry, whatever the function returns.
 */
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "UFileReference.h"
#include "ULocalizableStrings.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>

namespace {
// The log comparisons match whole lines, so this has to agree with the reader's wording to the
// letter.
const std::string kLogPrefix = "Reading Localizable.string not properly read. Last key found: ";

// The text as a strings file: a byte-order mark and UTF-16 in the order asked for.
std::vector<uint8_t> StringsFile(const std::u16string& text, bool bigEndian, bool mark = true)
{
    std::vector<uint8_t> bytes;
    // Each unit is written as two bytes, the high one first for big-endian. The conversion to
    // uint8_t keeps the low eight bits, so the mark 0xFEFF comes out as FE FF or FF FE.
    const auto put = [&](char16_t unit) {
        bytes.push_back(uint8_t(bigEndian ? unit >> 8 : unit));
        bytes.push_back(uint8_t(bigEndian ? unit : unit >> 8));
    };
    if (mark)
        put(0xFEFF);
    for (const char16_t unit : text)
        put(unit);
    return bytes;
}

// Keeps what one read produced, so that a test can check the return value, the table and the log
// independently: a file may read whole and still be logged.
struct sRead {
    bool fWhole = false;
    tLocalizableTable fTable;
    std::vector<std::string> fLog;
};

sRead Read(std::vector<uint8_t> bytes)
{
    // Older log entries are dropped first, so fLog holds only what this read reported. The bytes
    // are a parameter by value because the stream works directly on their memory and needs them
    // until the read is over.
    TakeLogEntries();
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    sRead read;
    read.fWhole = ReadLocalizableStrings(stream, &read.fTable, nullptr);
    read.fLog = TakeLogEntries();
    return read;
}

tLocalizableTable Table(std::initializer_list<std::pair<const tUnicodeString, tUnicodeString>> entries)
{
    return tLocalizableTable(entries);
}
}   // namespace

TEST(LocalizableStrings, BothByteOrdersGiveTheSameTable)
{
    const std::u16string text =
        u"/* texts */\n"
        u"\"Button#0\" = \"OK\";\n"
        u"\"Alert#2\"=\"Stop \\\"now\\\"\\nor later\"  ;  \"Path\" = \"a\\tb\";\n"
        u"\"Button#0\" = \"Okay\";\n"                    // the later entry wins
        u"\"Gr\u00FC\u00DFe\" = \"\u65E5\u672C\";\n"
        u"\"zzLanguage\" = \"English\";\n";
    // Five entries remain of six, since Button#0 occurs twice and the later text replaces the
    // earlier. The comment and the varying spaces around = and ; leave no trace.
    const tLocalizableTable expected = Table({
        {u"Button#0", u"Okay"},
        {u"Alert#2", u"Stop \"now\"\ror later"},      // an escaped n is a carriage return
        {u"Path", u"a\\tb"},                           // other escapes keep their backslash
        {u"Gr\u00FC\u00DFe", u"\u65E5\u672C"},
        {u"zzLanguage", u"English"},
    });
    for (const bool bigEndian : {true, false}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        const sRead read = Read(StringsFile(text, bigEndian));
        EXPECT_TRUE(read.fWhole);
        EXPECT_EQ(read.fTable, expected);
        EXPECT_TRUE(read.fLog.empty());
    }
}

TEST(LocalizableStrings, BackslashesInsideStrings)
{
    // The backslashes are doubled for C++: fValue u"a\\rb" is the four characters a, \, r, b in
    // the file, and is stored as three, with a carriage return in the middle.
    const struct { const char* fWhat; std::u16string fValue, fStored; } cases[] = {
        {"escaped quote", u"say \\\"hi\\\"", u"say \"hi\""},
        {"escaped r", u"a\\rb", u"a\rb"},
        {"escaped t", u"a\\tb", u"a\\tb"},
        {"line end as it stands", u"a\nb", u"a\nb"},
        // Both backslashes stay, and the second still escapes the n after it.
        {"escaped backslash", u"a\\\\nb", u"a\\\\\rb"},
        {"semicolon inside", u"a;b", u"a;b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // The closing key comes after the tested value, so the second entry also shows that the
        // reader found the right end of the string before it.
        const sRead read = Read(StringsFile(u"\"k\" = \"" + c.fValue + u"\";\"zzLanguage\"=\"x\";", false));
        EXPECT_TRUE(read.fWhole);
        EXPECT_EQ(read.fTable, Table({{u"k", c.fStored}, {u"zzLanguage", u"x"}}));
    }
}

// A broken entry stops the reading; what came before it stays, and unless the last entry stored
// was the closing key the log names it.
TEST(LocalizableStrings, DamagedFilesKeepTheEntriesBeforeTheDamage)
{
    // With 1200 characters the key exceeds the 1000 that the reader keeps of a string.
    const std::u16string longKey(1200, u'k');
    // The return value and the log are separate matters. A file without zzLanguage at its end
    // reads whole but is logged, and one without a byte-order mark fails without a log line. Where
    // the mark is followed by a single byte, no entry was stored, so the log shows an empty key
    // and value around the " = ".
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fBytes;
        bool fWhole;
        tLocalizableTable fTable;
        const char* fLogged;                    // null: nothing logged
    } cases[] = {
        {"no byte-order mark", StringsFile(u"\"a\"=\"1\";", false, false), false, {}, nullptr},
        {"only the mark", StringsFile(u"", true), false, {}, nullptr},
        {"the mark and one byte", {0xFE, 0xFF, 0x41}, true, {}, " = "},
        {"missing semicolon", StringsFile(u"\"a\"=\"1\"\n\"b\"=\"2\";\"zzLanguage\"=\"x\";", true), false,
         Table({{u"a", u"1"}}), "a = 1"},
        {"last key not the closing one", StringsFile(u"\"a\"=\"1\";\"b\"=\"2\";\n", true), true,
         Table({{u"a", u"1"}, {u"b", u"2"}}), "b = 2"},
        {"empty key", StringsFile(u"\"a\"=\"1\";\"\"=\"2\";\"c\"=\"3\";", true), false, Table({{u"a", u"1"}}),
         "a = 1"},
        {"semicolon instead of a value", StringsFile(u"\"a\"=\"1\";\"b\";\"c\"=\"3\";", true), false,
         Table({{u"a", u"1"}}), "a = 1"},
        {"string left open", StringsFile(u"\"a\"=\"1\";\"b\"=\"2", true), false, Table({{u"a", u"1"}}), "a = 1"},
        {"odd last byte ignored", [] {
             std::vector<uint8_t> bytes = StringsFile(u"\"zzLanguage\"=\"x\";", false);
             // 0x22 is the first half of a little-endian quotation mark. Without a second byte it
             // makes no character and must not open a new string.
             bytes.push_back(0x22);
             return bytes;
         }(), true, Table({{u"zzLanguage", u"x"}}), nullptr},
        {"over-long key cut", StringsFile(u"\"" + longKey + u"\"=\"v\";\"zzLanguage\"=\"x\";", true), true,
         Table({{longKey.substr(0, 1000), u"v"}, {u"zzLanguage", u"x"}}), nullptr},
        // The skipped part of an over-long string knows no escapes and no semicolons.
        {"semicolon past the kept part", StringsFile(u"\"a\"=\"1\";\"" + longKey + u";\"=\"v\";", true), false,
         Table({{u"a", u"1"}}), "a = 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const sRead read = Read(c.fBytes);
        EXPECT_EQ(read.fWhole, c.fWhole);
        EXPECT_EQ(read.fTable, c.fTable);
        if (c.fLogged)
            EXPECT_EQ(read.fLog, std::vector<std::string>{kLogPrefix + c.fLogged});
        else
            EXPECT_TRUE(read.fLog.empty());
    }
}

TEST(LocalizableStrings, LogLineShowsTheStartOfALongLastEntry)
{
    // The key's first 50 bytes would end inside the 14th three-byte character: it is left out.
    const std::u16string key = u"Schl\u00FCssel" + std::u16string(30, u'\u65E5');
    // Schlüssel takes 10 bytes in UTF-8, and 13 characters of three bytes bring it to 49. A 14th
    // would end at 52, past the limit of 50. The value is cut too, at 250 of its 300 characters.
    std::string shown = "Schl\xC3\xBCssel";
    for (int i = 0; i < 13; ++i)
        shown += "\xE6\x97\xA5";
    const sRead read = Read(StringsFile(u"\"" + key + u"\"=\"" + std::u16string(300, u'v') + u"\";", false));
    EXPECT_EQ(read.fLog, std::vector<std::string>{kLogPrefix + shown + " = " + std::string(250, 'v')});
}

TEST(LocalizableStrings, EveryEntryOnRequestAndTheTargetsLeftAsTheyWere)
{
    std::vector<uint8_t> bytes = StringsFile(u"\"a\"=\"1\";\"b\"=\"2\";\"a\"=\"3\";\"zzLanguage\"=\"x\";", true);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    // The table starts with an entry of its own, because the reader adds to its target and does
    // not clear it.
    tLocalizableTable table = Table({{u"kept", u"from before"}});
    tLocalizableEntries entries;
    EXPECT_TRUE(ReadLocalizableStrings(stream, &table, &entries));
    EXPECT_EQ(table, Table({{u"kept", u"from before"}, {u"a", u"3"}, {u"b", u"2"}, {u"zzLanguage", u"x"}}));
    // The entries keep both texts for the key a, in file order, where the table has only the later
    // one. That makes four entries against three new keys in the table.
    const auto [first, last] = entries.equal_range(u"a");
    EXPECT_EQ(std::vector<tUnicodeString>({first->second, std::next(first)->second}),
              std::vector<tUnicodeString>({u"1", u"3"}));
    EXPECT_EQ(std::distance(first, last), 2);
    EXPECT_EQ(entries.size(), 4u);

    tLocalizableEntries only;
    // The same stream is read again without being rewound here, so the reader has to start from
    // the beginning by itself. Either target may be null, but with both null the call answers
    // false.
    EXPECT_TRUE(ReadLocalizableStrings(stream, nullptr, &only));
    EXPECT_EQ(only, entries);
    EXPECT_FALSE(ReadLocalizableStrings(stream, nullptr, nullptr));
}

// The texts shipped with the application read in good order and hold every key the engine asks
// for, through the stream factory and before it exists.
TEST(LocalizableStrings, EnglishResourceReadsWhole)
{
    const char* resources = std::getenv("ZR_RESOURCES");
    // This must stop the test, since the next statement builds a std::string from the pointer.
    ASSERT_NE(resources, nullptr);
    const std::string path = std::string(resources) + "/English.lproj/Localizable.strings";
    CStreamFactory* const saved = gStreamFactory;
    for (const bool throughFactory : {false, true}) {
        SCOPED_TRACE(throughFactory ? "through the factory" : "without a factory");
        // The global is cleared in each round, so the first one runs with no factory. The optional
        // ends with the round, before the saved pointer is put back after the loop.
        gStreamFactory = nullptr;
        std::optional<CInstalledStreamFactory> factory;
        if (throughFactory)
            factory.emplace();
        TakeLogEntries();
        tLocalizableTable table;
        EXPECT_TRUE(ReadLocalizableStrings(CFileSpec(path.c_str(), CFileSpec::kAccessReadOnly), &table, nullptr));
        // A file that cannot be opened answers false, adds nothing to the log, and leaves the
        // table as the good read filled it, which the checks below rely on.
        EXPECT_FALSE(ReadLocalizableStrings(CFileSpec("/nonexistent/Localizable.strings"), &table, nullptr));
        EXPECT_TRUE(TakeLogEntries().empty());
        EXPECT_EQ(table[kLocalizableLastKey], u"English");
        // Looking up a missing key in the table yields an empty text, so one check covers both an
        // absent key and one without a text.
        for (const char16_t* key : {u"Button#0", u"Button#1", u"Alert#20", u"Prefixes#5", u"Prefixes#7", u"Prefixes#8",
                                    u"Locations#9", u"TaskMessage#2", u"TaskMessage#3", u"Seq#0", u"Seq#6",
                                    u"Script#46"})
            EXPECT_FALSE(table[key].empty()) << UnicodeToUtf8(key);
    }
    gStreamFactory = saved;
}

// Damaged files, made by mutating a good one, never take the reader outside its data.
TEST(LocalizableStrings, MutatedFilesReadSafely)
{
    CInstalledDebugManager<> quiet;
    std::u16string text = u"\"Button#0\" = \"OK\";\n\"Alert#2\" = \"Stop \\\"now\\\"\\n\";\n";
    // The lengths lie on both sides of the limit of 1000: the key has 991 characters once its
    // escaped quotation mark is resolved, the value 1005. Small edits can then push strings over
    // the limit or move where the cut falls.
    text += u"\"" + std::u16string(990, u'x') + u"\\\"\" = \"" + std::u16string(1005, u'y') + u"\";\n";
    text += u"\"zzLanguage\" = \"English\";\n";
    const std::vector<uint8_t> original = StringsFile(text, false);
    // These bytes have a meaning to the reader, as delimiters, escapes or halves of a byte-order
    // mark, so they upset its parsing more often than random ones.
    const uint8_t interesting[] = {'"', ';', '\\', 'n', 0x00, 0xFE, 0xFF};

    // The seed is fixed and std::mt19937 gives the same sequence everywhere, so a failing round
    // can be repeated.
    std::mt19937 random(20240601);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes = original;
        // One to eight edits are made. The loop also ends when nothing is left, because the
        // position is taken modulo the size.
        for (int edits = 1 + int(random() % 8); edits > 0 && !bytes.empty(); --edits) {
            const size_t at = random() % bytes.size();
            switch (random() % 4) {
            case 0: bytes[at] = uint8_t(random()); break;
            case 1: bytes[at] = interesting[random() % std::size(interesting)]; break;
            // Up to 63 bytes go, limited to the end of the data. An odd number shifts the pairing
            // of the bytes behind the gap, which turns the rest into different characters.
            case 2: bytes.erase(bytes.begin() + long(at), bytes.begin() + long(std::min(bytes.size(), at + random() % 64))); break;
            default: bytes.resize(at); break;
            }
        }
        CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
        tLocalizableTable table;
        tLocalizableEntries entries;
        // The result is ignored, since a mutated file may read whole or not. What must hold either
        // way is checked below: the table has no more keys than there were entries, keys are not
        // empty, and no string exceeds the capacity.
        ReadLocalizableStrings(stream, &table, &entries);
        ASSERT_LE(table.size(), entries.size());
        for (const auto& [key, value] : entries) {
            ASSERT_FALSE(key.empty());
            ASSERT_LE(key.size(), size_t(kLocalizableStringCapacity));
            ASSERT_LE(value.size(), size_t(kLocalizableStringCapacity));
        }
    }
}
