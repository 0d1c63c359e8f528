// Keyword lists: the keyword text parser (groups by indentation or by a colon, the limits and
// the UTF-8 check), loading text and preset files with their alerts, and preset files that
// python3's plistlib reads and writes.
#include "ExternalProgram.h"
#include "InstalledStreamFactory.h"
#include "MutationBudget.h"
#include "TestMessageFactory.h"
#include "UFileReference.h"
#include "UKeywordExporter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {
using tGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Every group in index order with its keywords.
tGroups Groups(CKeywordExporter& exporter)
{
    // The walk starts with true, goes on with false and the name that came back, and ends at null.
    // Keywords come in the order of the set, not of the text: "sea, rock" is listed as rock, sea.
    tGroups groups;
    std::string name;
    for (const tKeywordSet* set = exporter.GetNextGroup(name, true); set; set = exporter.GetNextGroup(name, false))
        groups.emplace_back(name, std::vector<std::string>(set->begin(), set->end()));
    return groups;
}

// A catalogue with our own texts of the default group and the alerts.
struct sCatalogue {
    // Has to exist before the exporter is used, since the default group's name and the alert texts
    // are looked up in the factory. Each alert's text carries its number, as in "A38", so a test
    // can tell from the text which alert was shown.
    sCatalogue()
    {
        fFactory.AddText("Label#27", "Unfiled");
        for (int index = 38; index <= 42; ++index)
            fFactory.AddText("Alert#" + std::to_string(index), "A" + std::to_string(index));
    }
    CTestMessageFactory fFactory;
};

// Owns one temporary folder for the length of a test: the constructor makes it and the destructor
// deletes it with everything inside.
class CScratch {
public:
    CScratch()
    {
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and the pattern then
        // holds the real path. If it fails, fPath stays empty.
        std::string pattern = testing::TempDir() + "/keywords-XXXXXX";
        fPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~CScratch() { std::system(("rm -rf '" + fPath + "'").c_str()); }
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before its path is returned. Binary mode keeps line ends as given.
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }
    std::string Path(const std::string& name) const { return fPath + "/" + name; }
    std::string fPath;
};

// Must equal the Label#27 text that sCatalogue adds: keywords without a group of their own are
// expected under this name.
const std::string kDefault = "Unfiled";

// Each euro sign is three bytes in UTF-8: 16 of them and "ab" make 50 bytes, the longest keyword
// allowed, and 17 make 51.
std::string Euros(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "\xE2\x82\xAC";
    return text;
}
}   // namespace

TEST(KeywordText, GroupsByIndentationAndColon)
{
    sCatalogue catalogue;
    // A line followed by indented lines names a group, and so does text before a colon. The
    // default group is listed first, even when it is empty, as soon as the text holds a keyword or
    // a group; ",,," leaves no group at all. A colon's group ends with its line, so in
    // "Birds:\n\tEagle" the eagle goes to the default group and Birds stays empty.
    const struct {
        const char* fWhat;
        std::string fText;
        int32_t fResult;
        tGroups fGroups;
    } cases[] = {
        {"indented group", "Birds\n\tEagle\n\tOwl", 0, {{kDefault, {}}, {"Birds", {"Eagle", "Owl"}}}},
        {"one line, three separators", "Eagle, Owl; Sparrow", 0, {{kDefault, {"Eagle", "Owl", "Sparrow"}}}},
        {"colon groups", "Birds: Eagle, Owl\nTrees: Oak",
         0, {{kDefault, {}}, {"Birds", {"Eagle", "Owl"}}, {"Trees", {"Oak"}}}},
        {"colon ends the group at the line end", "Birds:\n\tEagle", 0, {{kDefault, {"Eagle"}}, {"Birds", {}}}},
        {"trailing separator", "Eagle, Owl,", 0, {{kDefault, {"Eagle", "Owl"}}}},
        {"CR LF and a second indented group", "Birds\r\n\tEagle\r\nTrees\r\n\tOak\r\n",
         0, {{kDefault, {}}, {"Birds", {"Eagle"}}, {"Trees", {"Oak"}}}},
        {"blanks around keywords", "  sea  ,\t rock ", 0, {{kDefault, {"rock", "sea"}}}},
        {"colon at the end is dropped", "Eagle:", 0, {{kDefault, {"Eagle"}}}},
        {"three commas", ",,,", kKeywordTextEmpty, {}},
        {"50 bytes", std::string(50, 'k'), 0, {{kDefault, {std::string(50, 'k')}}}},
        {"51 bytes", std::string(51, 'k'), kKeywordTooLong, {}},
        // Three-byte letters count as three bytes.
        {"50 bytes of euro signs", Euros(16) + "ab", 0, {{kDefault, {Euros(16) + "ab"}}}},
        {"51 bytes of euro signs", Euros(17), kKeywordTooLong, {}},
        {"a lead byte without its continuation", "caf\xC3", kKeywordTextNotUtf8, {}},
        {"a byte no UTF-8 text holds", "caf\xE9", kKeywordTextNotUtf8, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CKeywordExporter exporter;
        EXPECT_EQ(exporter.ParseKeywordText(c.fText.data(), uint32_t(c.fText.size())), c.fResult);
        // The groups are compared only for a full parse and for empty text. For the other results
        // the test leaves open what was stored before the parser gave up.
        if (c.fResult == 0 || c.fResult == kKeywordTextEmpty)
            EXPECT_EQ(Groups(exporter), c.fGroups);
    }
}

TEST(KeywordText, TheTokenAfterTheLimitIsTakenAndTheLoadStops)
{
    sCatalogue catalogue;
    // 10001 tokens are accepted. With 10002 the result is an error, yet all 10002 keywords are
    // stored; with 10005 the parser stops after the same 10002.
    for (const uint32_t count : {10001u, 10002u, 10005u}) {
        SCOPED_TRACE(count);
        std::string text;
        // The keywords all differ, because the set would merge equal ones and the size could not
        // show how many tokens were taken. The comma after the last one adds no token.
        for (uint32_t i = 0; i < count; ++i)
            text += "k" + std::to_string(i) + ",";
        CKeywordExporter exporter;
        EXPECT_EQ(exporter.ParseKeywordText(text.data(), uint32_t(text.size())),
                  count > 10001 ? kKeywordTextTooManyTokens : 0);
        const tGroups groups = Groups(exporter);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0].second.size(), std::min(count, 10002u));
    }
}

TEST(KeywordImport, TextFilesShowTheirAlerts)
{
    sCatalogue catalogue;
    CInstalledStreamFactory factory;
    CScratch scratch;
    // The size limit lies between 49999 bytes (49998 blanks and one letter), which load, and
    // 50000, which raise A42. The file words.PLIST holds plain keyword text and is read as such:
    // the capital extension does not make it a preset file. Bytes that ParseKeywordText refuses as
    // not UTF-8 are converted here and loaded.
    const struct {
        const char* fName;
        std::string fBytes;
        const char* fAlert;     // null: loads
        tGroups fGroups;
    } cases[] = {
        {"empty.txt", "", "A38", {}},
        {"commas.txt", ",,,", "A38", {}},
        {"long.txt", std::string(51, 'k'), "A40", {}},
        {"largest.txt", std::string(49998, ' ') + "k", nullptr, {{kDefault, {"k"}}}},
        {"large.txt", std::string(50000, ' '), "A42", {}},
        {"many.txt", [] {
             // 10002 lines of two bytes are 20004 bytes, well under the size limit, so the alert
             // can only come from the token count.
             std::string text;
             for (int i = 0; i < 10002; ++i)
                 text += "w\n";   // every token counts, repeated ones too
             return text;
         }(), "A41", {}},
        // Code page 1252: e acute, u umlaut and the euro sign (0x80).
        {"legacy.txt", "caf\xE9, M\xFCller; \x80uro", nullptr,
         {{kDefault, {"M\xC3\xBCller", "caf\xC3\xA9", "\xE2\x82\xACuro"}}}},
        {"words.PLIST", "Birds: Eagle", nullptr, {{kDefault, {}}, {"Birds", {"Eagle"}}}},
        {"missing.txt", "", "A38", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        // The missing file gets a path but is never created. The name is wrapped in a std::string
        // because comparing two const char* would compare addresses.
        const std::string path =
            std::string(c.fName) == "missing.txt" ? scratch.Path(c.fName) : scratch.Write(c.fName, c.fBytes);
        // The factory outlives the cases and collects alerts, so it is emptied to compare only
        // those of this import.
        catalogue.fFactory.fAlerts.clear();
        CKeywordExporter exporter;
        // A successful import replaces what the exporter held; a leftover "stale" group would
        // break the comparison below.
        exporter.AddKeyword("stale", "old");
        CFileSpec file(path.c_str());
        EXPECT_EQ(exporter.Import(file), c.fAlert == nullptr);
        // A failed import shows exactly one alert, a successful one none.
        EXPECT_EQ(catalogue.fFactory.fAlerts, c.fAlert ? std::vector<std::string>{c.fAlert} : std::vector<std::string>{});
        if (!c.fAlert)
            EXPECT_EQ(Groups(exporter), c.fGroups);
    }
}

TEST(KeywordPresets, SavedFilesReadInPlistlibAndLoadBack)
{
    sCatalogue catalogue;
    CInstalledStreamFactory factory;
    CScratch scratch;
    CKeywordExporter exporter;
    exporter.AddKeywords({"Owl", "Eagle"}, "Birds");
    // A group without keywords must survive the round trip. It is saved without a Presets key,
    // which the script prints as False, and loads back empty.
    exporter.AddKeywords({}, "Empty");
    exporter.AddKeyword("Oak", "Trees");
    CFileSpec folder(scratch.fPath.c_str());
    std::string name = "words";
    // Both arguments are changed: the name gains its extension and the folder spec becomes the
    // path of the saved file. That is why Import can take folder below, and why another save needs
    // a fresh spec and name.
    ASSERT_TRUE(exporter.SavePresets(folder, name));
    EXPECT_EQ(name, "words.plist");
    EXPECT_EQ(folder.GetPath(), scratch.Path("words.plist"));

    if (HasProgram(kSystemPython)) {
        // repr shows the tabs inside a tag as \t, so the expected output can check the separators
        // between keyword, group and the fixed ending.
        const sCommandResult read = RunPythonScript(
            "import plistlib, sys\n"
            "root = plistlib.load(open(sys.argv[1], 'rb'))\n"
            "for g in root['PresetGroups']:\n"
            "    print(g['Name'], g['Enabled'], 'Presets' in g)\n"
            "    for k in g.get('Presets', []):\n"
            "        print(' ', k['Name'], repr(k['Tags']['0']))\n",
            "'" + folder.GetPath() + "'");
        EXPECT_EQ(read.fStatus, 0);
        EXPECT_EQ(read.fOutput, "Birds True True\n"
                                "  Eagle 'Eagle\\tBirds\\tZevrin keywords'\n"
                                "  Owl 'Owl\\tBirds\\tZevrin keywords'\n"
                                "Empty True False\n"
                                "Trees True True\n"
                                "  Oak 'Oak\\tTrees\\tZevrin keywords'\n");
    }

    CKeywordExporter loaded;
    EXPECT_TRUE(loaded.Import(folder));
    EXPECT_EQ(Groups(loaded), (tGroups{{"Birds", {"Eagle", "Owl"}}, {"Empty", {}}, {"Trees", {"Oak"}}}));
    EXPECT_TRUE(catalogue.fFactory.fAlerts.empty());

    // A second save replaces the file.
    CKeywordExporter fewer;
    // One group instead of three: anything kept from the first save would show up as an extra
    // group.
    fewer.AddKeyword("Sea", "Water");
    CFileSpec again(scratch.fPath.c_str());
    name = "words";
    ASSERT_TRUE(fewer.SavePresets(again, name));
    CKeywordExporter reloaded;
    EXPECT_TRUE(reloaded.Import(again));
    EXPECT_EQ(Groups(reloaded), (tGroups{{"Water", {"Sea"}}}));

    // An empty folder path and an empty file name are each refused, with the other argument valid.
    CFileSpec noFolder("");
    name = "words";
    EXPECT_FALSE(exporter.SavePresets(noFolder, name));
    std::string noName;
    CFileSpec folder2(scratch.fPath.c_str());
    EXPECT_FALSE(exporter.SavePresets(folder2, noName));
}

TEST(KeywordPresets, ForeignAndDamagedPresetFiles)
{
    sCatalogue catalogue;
    CInstalledStreamFactory factory;
    CScratch scratch;
    if (HasProgram(kSystemPython)) {
        // Written by another writer: plistlib, keys in its own order, Enabled false.
        const sCommandResult written = RunPythonScript(
            "import plistlib, sys\n"
            "root = {'PresetGroups': [{'Presets': [{'Tags': {'0': 'x'}, 'Name': 'Fox'}], 'Name': 'Animals', "
            "'Enabled': False}]}\n"
            "plistlib.dump(root, open(sys.argv[1], 'wb'))\n",
            "'" + scratch.Path("foreign.plist") + "'");
        ASSERT_EQ(written.fStatus, 0);
        CKeywordExporter exporter;
        CFileSpec file(scratch.Path("foreign.plist").c_str());
        EXPECT_TRUE(exporter.Import(file));
        EXPECT_EQ(Groups(exporter), (tGroups{{"Animals", {"Fox"}}}));
    }
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    // Every kind of damage ends in the same alert, A38. "Birds: Eagle" would be good keyword text,
    // but in a .plist file there is no second try as text.
    const struct {
        const char* fWhat;
        std::string fText;
    } damaged[] = {
        {"no PresetGroups", head + "<dict><key>Groups</key><array/></dict></plist>"},
        {"no group", head + "<dict><key>PresetGroups</key><array/></dict></plist>"},
        {"arrays where groups belong", head + "<dict><key>PresetGroups</key><array><array><array/></array>"
                                               "<array/></array></dict></plist>"},
        {"a string where the list belongs", head + "<dict><key>PresetGroups</key><string>x</string></dict></plist>"},
        {"not a property list", "Birds: Eagle"},
        {"cut short", head + "<dict><key>PresetGroups</key><array><dict>"},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.fWhat);
        catalogue.fFactory.fAlerts.clear();
        CKeywordExporter exporter;
        CFileSpec file(scratch.Write("damaged.plist", c.fText).c_str());
        EXPECT_FALSE(exporter.Import(file));
        EXPECT_EQ(catalogue.fFactory.fAlerts, std::vector<std::string>{"A38"});
    }
    // The argument decides whether the dot is included.
    EXPECT_EQ(GetKeywordFileExtension(false), "plist");
    EXPECT_EQ(GetKeywordFileExtension(true), ".plist");
}

TEST(KeywordText, RandomBytesEndInOneOfTheResults)
{
    sCatalogue catalogue;
    const sMutationBudget budget = MutationBudget(119, 2000, 2.0);
    // Seeded from the budget, so the seed and round in the failure message are enough to find the
    // same input again.
    std::mt19937 random(budget.fSeed);
    // The seeds cover indentation, colons and multi-byte letters, so the changes start from text
    // that parses.
    const std::string seeds[] = {"Birds\n\tEagle\n\tOwl", "Birds: Eagle, Owl\nTrees: Oak", "caf\xC3\xA9;\xE2\x82\xAC"};
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; budget.Allows(round, start); ++round) {
        std::string text = seeds[size_t(round) % std::size(seeds)];
        const int changes = 1 + int(random() % 8);
        for (int k = 0; k < changes; ++k) {
            // The position may equal the size. Inserting there appends, but there is no byte to
            // overwrite, so the condition below forces an insertion.
            const size_t at = random() % (text.size() + 1);
            const char byte = char(random() % 256);
            if (random() % 2 || at == text.size())
                text.insert(at, 1, byte);
            else
                text[at] = byte;
        }
        CKeywordExporter exporter;
        const int32_t result = exporter.ParseKeywordText(text.data(), uint32_t(text.size()));
        // Which result comes out does not matter for changed text; it must be one of these five,
        // and the parser must return.
        const bool known = result == 0 || result == kKeywordTextEmpty || result == kKeywordTextTooManyTokens ||
                           result == kKeywordTextNotUtf8 || result == kKeywordTooLong;
        ASSERT_TRUE(known) << "seed " << budget.fSeed << " round " << round << " result " << result;
    }
}
