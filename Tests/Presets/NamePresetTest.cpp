/*
 * Checks that a CNamePreset survives encoding, saving and loading, refuses files that hold no name
 * preset, and passes its format on to an export name handler. Presets are compared through a
 * recording coder, which turns an encoded preset into lines of text. Python's plistlib reads and
 * writes some of the files, so the format is also held against a second implementation. Failed
 * loads start from a filled preset, whose name must still be there afterwards.
 */
#include "PlistTestSupport.h"
#include "PresetsTestSupport.h"
#include "RecordingKeyCoder.h"
#include "UKeyCoder.h"
#include "UNamePreset.h"
#include "USetupListHandler.h"
#include "UStreamFactory.h"
#include "UTokenNameHandler.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {
// Records the token list too, as "key=['a' 'b']".
class CNameRecordingCoder : public CRecordingKeyCoder {
public:
    // The base class still gets the call and stores the list. The expected lines hold "Tokens"
    // just once, so the line added here is the only one for it.
    void PutStringArray(const char* key, const std::string* values, uint64_t count) override
    {
        std::string text = "[";
        for (uint64_t i = 0; i < count; ++i)
            text += (i ? " '" : "'") + values[i] + "'";
        fLines.push_back(std::string(key) + "=" + text + "]");
        CRecordingKeyCoder::PutStringArray(key, values, count);
    }
};

// The values differ from those of a default preset, so a field that is lost or reset on the way
// shows up in a comparison. The tokens are set afterwards, as they are not among the constructor's
// arguments.
CNamePreset Filled()
{
    CNamePreset preset("Studio", 5, 2, 5, "YYYY-MM-DD", 3, CNamePreset::eKindExport, 12, 7, "Jobs");
    preset.fTokens = {"Name", "_", "Sequence Number", "Raw Name"};
    return preset;
}

std::string WriteCoder(const CKeyCoder& coder)
{
    const std::string path = NewScratchFolder() + "/Preset.npcp";
    // EXPECT_TRUE, because ASSERT_TRUE cannot be used in a function that returns a value; the path
    // is returned even when writing failed.
    EXPECT_TRUE(WritePresetFile(coder, CFileSpec(path.c_str())));
    return path;
}
}   // namespace

using NamePreset = CPresetsTest;

TEST_F(NamePreset, DefaultPresetEncodesEveryKeyInOrder)
{
    CNameRecordingCoder recorded;
    ASSERT_EQ(CNamePreset().Encode(recorded), 0);
    // The recorded lines are compared as a sequence, which fixes the order of the keys as well as
    // the default values, such as -1 for the factory id and the version.
    const std::vector<std::string> expected = {
        "Quellmarin NamePreset Version=1", "Name=''",           "Kind=0",       "FactoryID=-1",
        "Version=-1",                      "Locked=false",      "Tokens=[]",    "SequenceDigits=0",
        "TimeFormat=0",                    "DateFormat=0",      "CustomDateFormat=''", "Folder=''",
    };
    EXPECT_EQ(recorded.fLines, expected);
    // The size is 1 for the default and the filled preset alike, so it does not grow with the
    // content.
    EXPECT_EQ(CNamePreset().GetStreamSize(false), 1u);
    EXPECT_EQ(Filled().GetStreamSize(false), 1u);

    // The file as plistlib reads it, with the types.
    CFileSpec folder(NewScratchFolder().c_str());
    std::string name = "Default";
    // SaveToFile turns the folder into the spec of the written file, which is why folder.GetPath()
    // names the file for the script below.
    ASSERT_TRUE(CNamePreset().SaveToFile(folder, name));
    std::string output;
    ASSERT_TRUE(RunPlistScript(R"(
d = plistlib.load(open(sys.argv[1], 'rb'))
print(sorted((k, type(v).__name__, v) for k, v in d.items()))
)",
                               "'" + folder.GetPath() + "'", output));
    // The script sorts the keys, so this checks names, types and values but not their order. The
    // type names tell a boolean False from an integer 0, which Python would treat as equal.
    EXPECT_EQ(output, "[('CustomDateFormat', 'str', ''), ('DateFormat', 'int', 0), ('FactoryID', 'int', -1), "
                      "('Folder', 'str', ''), ('Kind', 'int', 0), ('Locked', 'bool', False), ('Name', 'str', ''), "
                      "('Quellmarin NamePreset Version', 'int', 1), ('SequenceDigits', 'int', 0), "
                      "('TimeFormat', 'int', 0), ('Tokens', 'list', []), ('Version', 'int', -1)]");
}

TEST_F(NamePreset, RoundTripsThroughItsFile)
{
    const CNamePreset saved = Filled();
    EXPECT_TRUE(saved.fLocked);
    const std::string folderPath = NewScratchFolder();
    // The kind picks the extension, and a kind without one of its own, here 7, falls back to npcp.
    // A name that already ends in the extension does not get it twice: "Shoot.npcp.npcp" becomes
    // "Shoot.npcp", and the last dot of "Card.npip." is dropped.
    const struct {
        int32_t fKind;
        const char* fName;
        const char* fFile;
    } cases[] = {
        {CNamePreset::eKindExport, "Studio", "Studio.npep"},
        {CNamePreset::eKindImport, "Card.npip.", "Card.npip"},
        {CNamePreset::eKindCapture, "Shoot.npcp.npcp", "Shoot.npcp"},
        {7, "Other", "Other.npcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        CNamePreset preset = saved;
        preset.fKind = c.fKind;
        // Made anew for each case, since a successful save leaves the spec pointing at the file
        // instead of the folder.
        CFileSpec folder(folderPath.c_str());
        std::string name = c.fName;
        ASSERT_TRUE(preset.SaveToFile(folder, name));
        EXPECT_EQ(name, c.fFile);
        EXPECT_EQ(folder.GetPath(), folderPath + "/" + c.fFile);
        EXPECT_EQ(folder.GetType(), CNamePreset::kFileTypeCode);
        CNamePreset loaded;
        ASSERT_TRUE(loaded.LoadFromFile(folder));
        // Comparing the encoded lines covers whatever Encode writes, including the kind, without
        // naming the fields one by one.
        CNameRecordingCoder a, b;
        preset.Encode(a);
        loaded.Encode(b);
        EXPECT_EQ(a.fLines, b.fLines);
    }
    CFileSpec folder(folderPath.c_str()), empty;
    std::string name = "x", none, escaping = "../x", dots = "...";
    // An empty folder spec, an empty name, a name that climbs out of the folder and a name of dots
    // alone are refused. The folder spec must come through the refusals unchanged, as the path
    // check after them shows.
    EXPECT_FALSE(saved.SaveToFile(empty, name));
    EXPECT_FALSE(saved.SaveToFile(folder, none));
    EXPECT_FALSE(saved.SaveToFile(folder, escaping));
    EXPECT_FALSE(saved.SaveToFile(folder, dots));
    EXPECT_EQ(folder.GetPath(), folderPath);

    // A preset written by plistlib loads.
    std::string output;
    const std::string foreign = folderPath + "/Foreign.npcp";
    ASSERT_TRUE(RunPlistScript(R"(
plistlib.dump({'Quellmarin NamePreset Version': 1, 'Name': 'P', 'Tokens': ['A', 'B'], 'SequenceDigits': 3},
              open(sys.argv[1], 'wb'))
print('ok')
)",
                               "'" + foreign + "'", output));
    // Starts from the filled preset, so a key missing from the file has to overwrite an old value;
    // with a fresh preset a field left alone could pass unnoticed.
    CNamePreset loaded = saved;
    ASSERT_TRUE(loaded.LoadFromFile(CFileSpec(foreign.c_str())));
    EXPECT_EQ(loaded.fName, "P");
    EXPECT_EQ(loaded.fTokens, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(loaded.fSequenceDigits, 3);
    EXPECT_EQ(loaded.fFactoryID, 0);   // a missing key reads as 0, not as the default
    EXPECT_EQ(loaded.fFolder, "");
}

TEST_F(NamePreset, RefusesWhatIsNoNamePreset)
{
    // "SequenceDigits" alone decodes, but a file needs the header.
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    coder->PutInt("SequenceDigits", 6);
    CNamePreset preset = Filled();
    // One known key is enough for Decode to succeed, and it replaces the whole preset: the four
    // tokens are gone because the coder has none.
    EXPECT_EQ(preset.Decode(*coder), 0);
    EXPECT_EQ(preset.fSequenceDigits, 6);
    EXPECT_TRUE(preset.fTokens.empty());
    // Filled again, since the decode above overwrote the name that the check after the two
    // failures relies on.
    preset = Filled();
    EXPECT_FALSE(preset.LoadFromFile(CFileSpec(WriteCoder(*coder).c_str())));
    coder->RemoveKey("SequenceDigits");
    // With its last key removed the coder holds nothing that Decode knows. It returns -1 and
    // leaves the preset as it was.
    EXPECT_EQ(preset.Decode(*coder), -1);
    EXPECT_EQ(preset.fName, "Studio");

    // 2000 arrays that are opened and never closed: the reader has to give up with an error,
    // however deep the nesting goes.
    std::string deep;
    for (int i = 0; i < 2000; ++i)
        deep += "<array>";
    const std::string header = "<key>Quellmarin NamePreset Version</key><integer>1</integer>";
    // Values of the wrong type do not make a file invalid: with the header in place it loads, even
    // if the tokens are a string or the list holds a number and a dictionary.
    const struct {
        const char* fWhat;
        std::string fBytes;
        bool fLoads;
    } cases[] = {
        {"empty", "", false},
        {"no property list", "npcp", false},
        {"nested without end", "<plist>" + deep + "</plist>", false},
        {"wrong types", "<plist><dict>" + header +
                            "<key>Tokens</key><string>A</string><key>Name</key><integer>3</integer></dict></plist>",
         true},
        {"tokens of other kinds", "<plist><dict>" + header +
                                      "<key>Tokens</key><array><integer>1</integer><dict/><string>B</string></array>"
                                      "</dict></plist>",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string path = NewScratchFolder() + "/Case.npcp";
        WriteWholeFile(path, c.fBytes);
        // Filled for each case, so that "Studio" below proves that a failed load changed nothing.
        CNamePreset loaded = Filled();
        EXPECT_EQ(loaded.LoadFromFile(CFileSpec(path.c_str())), c.fLoads);
        if (!c.fLoads)
            EXPECT_EQ(loaded.fName, "Studio");
    }
}

TEST_F(NamePreset, AppliesToANameHandler)
{
    CExportNameHandler handler;
    handler.fSequenceNumber = 41;
    handler.fNameText = "Client";
    handler.fAutoIncrement = false;
    // Copied before the preset is applied, to show that the handler's token values stay as they
    // were.
    const auto values = handler.fValues;
    CNamePreset preset = Filled();
    preset.fTokens = {"Name", "-", "Sequence Number"};
    preset.fSequenceDigits = 3;
    CNamePreset::ApplyNamePreset(handler, preset);
    EXPECT_EQ(handler.fPattern, preset.fTokens);
    EXPECT_EQ(handler.fSequenceDigits, 3);
    EXPECT_EQ(handler.fDateFormat, 5);
    EXPECT_EQ(handler.fTimeFormat, 2);
    EXPECT_EQ(handler.fCustomDateFormat, "YYYY-MM-DD");
    // The number, the name text and the increment flag belong to the handler, not to the preset,
    // and must outlast the call.
    EXPECT_EQ(handler.fSequenceNumber, 41);
    EXPECT_EQ(handler.fNameText, "Client");
    EXPECT_FALSE(handler.fAutoIncrement);
    EXPECT_EQ(handler.fValues, values);
    // 41 at a width of three digits is padded to "041".
    EXPECT_EQ(handler.NextSequenceText(), "041");

    // Widths from a file are taken within the handler's limits.
    const struct {
        int32_t fDigits;
        int32_t fNumber;
        const char* fText;
    } cases[] = {{0, 0, ""}, {0, 17, "17"}, {1000, 7, "0000000007"}, {-5, 3, "3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fDigits);
        preset.fSequenceDigits = c.fDigits;
        CNamePreset::ApplyNamePreset(handler, preset);
        // Set after the preset is applied and before the text is asked for, so a case does not
        // depend on the number the previous one left.
        handler.fSequenceNumber = c.fNumber;
        EXPECT_EQ(handler.NextSequenceText(), c.fText);
    }
}
