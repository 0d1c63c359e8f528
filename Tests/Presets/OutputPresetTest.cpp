/*
 * Checks the forms in which a COutputPreset is stored: the keyed form of Encode and Decode, the
 * binary form of WriteTo, and the property-list file of SaveToFile and LoadFromFile. The first
 * tests work in memory, with a recording coder, a memory coder and a memory stream. The file tests
 * share the CPresetsTest fixture, write to scratch folders and partly let plistlib judge the
 * result. Loading a file is stricter than decoding a coder, and the last test shows both on the
 * same bytes.
 */
#include "MemoryFileStream.h"
#include "MemoryKeyCoder.h"
#include "PlistTestSupport.h"
#include "PresetsTestSupport.h"
#include "RecordingKeyCoder.h"
#include "UKeyCoder.h"
#include "UOutputPreset.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(OutputPreset, DefaultKeyedForm)
{
    const COutputPreset preset;
    CRecordingKeyCoder coder;
    EXPECT_EQ(preset.Encode(coder), 0);
    // The whole vector is compared, so a key that is added, dropped or moved fails the test as
    // surely as a changed default.
    EXPECT_EQ(coder.fLines,
              (std::vector<std::string>{"Quellmarin OutputPreset Version=1", "Name=u''", "FactoryID=-1", "Version=-1",
                                        "Locked=false", "OutputProfile=u''", "OutputFormat=0", "PPI=300",
                                        "QualityFactor=10", "SizeRestriction=0", "MaxWidth=0", "MaxHeight=0",
                                        "Percentage=100"}));
}

TEST(OutputPreset, RoundTripAndMissingKeys)
{
    // The arguments after the name are format, quality, PPI, size restriction, maximum width and
    // height, percentage and profile. A preset built this way has factory ID 0, where the default
    // one has -1.
    COutputPreset source("JPEG - Half Size", 2, 768, 72, 4, 0, 0, 50, "sRGB IEC61966-2.1");
    EXPECT_EQ(source.fFactoryID, 0);
    source.fJobPerFile = true;
    CMemoryKeyCoder coder;
    source.Encode(coder);
    COutputPreset read;
    // Both presets have this flag set before decoding and it still ends up false, so Decode resets
    // it and does not carry it over.
    read.fJobPerFile = true;
    read.fRecordInSource = false;
    EXPECT_EQ(read.Decode(coder), 0);
    EXPECT_EQ(read.fName, "JPEG - Half Size");
    EXPECT_EQ(read.fOutputFormat, 2);
    EXPECT_EQ(read.fQualityFactor, 768);
    EXPECT_EQ(read.fPPI, 72);
    EXPECT_EQ(read.fSizeRestriction, 4);
    EXPECT_EQ(read.fPercentage, 50);
    EXPECT_EQ(read.fOutputProfile, "sRGB IEC61966-2.1");
    EXPECT_EQ(read.fFactoryID, 0);
    EXPECT_FALSE(read.fJobPerFile);
    EXPECT_FALSE(read.fRecordInSource);           // not stored, not touched

    // Without the header key "SizeRestriction" suffices; missing keys read as the coder gives them.
    coder.RemoveKey(COutputPreset::kHeaderKey);
    // PPI was 72 after the first Decode; with its key gone it becomes 0, which is neither the old
    // value nor the default 300.
    coder.RemoveKey("PPI");
    EXPECT_EQ(read.Decode(coder), 0);
    EXPECT_EQ(read.fPPI, 0);
    coder.RemoveKey("SizeRestriction");
    // 300 is a marker here: PPI has no key any more, so a Decode that went on past the failed
    // check would turn it into 0.
    read.fPPI = 300;
    EXPECT_EQ(read.Decode(coder), -1);
    EXPECT_EQ(read.fPPI, 300);
}

TEST(OutputPreset, BinaryFormIsTheVersionByte)
{
    CMemoryFileStream stream(true);
    COutputPreset("web", 2, 800, 72, 1, 1024, 768, 100, "sRGB").WriteTo(stream);
    // None of the nine constructor values reaches the stream, so this form can't bring them back.
    EXPECT_EQ(stream.Bytes(), std::vector<uint8_t>{1});
}

TEST(OutputPreset, TheFourExportPresets)
{
    const std::vector<COutputPreset> presets = MakeExportPresets();
    ASSERT_EQ(presets.size(), 4u);
    const struct {
        const char* fName;
        int32_t fFormat, fQuality, fPPI, fSize;
        double fPercentage;
        const char* fProfile;
    } table[] = {
        {"DNG", 4, 0, 300, 0, 100, "Source"},
        {"JPEG - Full Size", 2, 768, 72, 0, 100, "sRGB IEC61966-2.1"},
        {"JPEG - Half Size", 2, 768, 72, 4, 50, "sRGB IEC61966-2.1"},
        {"JPEG Fast Preview", 2, 768, 72, 5, 100, "sRGB IEC61966-2.1"},
    };
    for (size_t i = 0; i < presets.size(); ++i) {
        SCOPED_TRACE(table[i].fName);
        const COutputPreset& preset = presets[i];
        EXPECT_EQ(preset.fName, table[i].fName);
        EXPECT_EQ(preset.fOutputFormat, table[i].fFormat);
        EXPECT_EQ(preset.fQualityFactor, table[i].fQuality);
        EXPECT_EQ(preset.fPPI, table[i].fPPI);
        EXPECT_EQ(preset.fSizeRestriction, table[i].fSize);
        EXPECT_EQ(preset.fMaxWidth, 0.0);
        EXPECT_EQ(preset.fMaxHeight, 0.0);
        EXPECT_EQ(preset.fPercentage, table[i].fPercentage);
        EXPECT_EQ(preset.fOutputProfile, table[i].fProfile);
        EXPECT_EQ(preset.fFactoryID, 0);
        EXPECT_FALSE(preset.fLocked);
        EXPECT_TRUE(preset.fRecordInSource);
        EXPECT_FALSE(preset.fJobPerFile);
    }
}

using OutputPresetFile = CPresetsTest;

// python3's plistlib reads the keys with their types: integers, UTF-16 texts as strings, reals.
TEST_F(OutputPresetFile, DefaultPresetAsPlistlibReadsIt)
{
    CFileSpec folder(NewScratchFolder().c_str());
    std::string name = "plain";
    // SaveToFile changes both arguments: the name gets its extension and the folder spec becomes
    // the file's, which is why the script below is handed folder.GetPath().
    ASSERT_TRUE(COutputPreset().SaveToFile(folder, name));
    std::string output;
    // The script prints sorted key=type:value entries, so the file's key order doesn't matter but
    // its types do: Percentage must be a real (100.0), PPI an integer and Locked a boolean.
    ASSERT_TRUE(RunPlistScript(R"(
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)
print(';'.join('%s=%s:%r' % (k, type(d[k]).__name__, d[k]) for k in sorted(d)))
)",
                               "'" + folder.GetPath() + "'", output));
    EXPECT_EQ(output, "FactoryID=int:-1;Locked=bool:False;MaxHeight=float:0.0;MaxWidth=float:0.0;Name=str:'';"
                      "OutputFormat=int:0;OutputProfile=str:'';PPI=int:300;Percentage=float:100.0;"
                      "QualityFactor=int:10;Quellmarin OutputPreset Version=int:1;SizeRestriction=int:0;"
                      "Version=int:-1");
}

// Every spelling of the name writes one file "x.oppp", and a shorter preset leaves no tail of a
// longer file it replaces.
TEST_F(OutputPresetFile, SavesOneFileUnderTheName)
{
    const COutputPreset half = MakeExportPresets()[2];
    for (const char* given : {"x", "x.", "x.oppp", "x.oppp.."}) {
        SCOPED_TRACE(given);
        const std::string path = NewScratchFolder();
        // The old file has 100007 bytes. If saving merely overwrote its start, the size would stay
        // there and miss the bound of 2000 below.
        WriteWholeFile(path + "/x.oppp", std::string(100000, ' ') + "<plist>");
        CFileSpec folder(path.c_str());
        std::string name = given;
        ASSERT_TRUE(half.SaveToFile(folder, name));
        EXPECT_EQ(name, "x.oppp");
        EXPECT_EQ(folder.GetPath(), path + "/x.oppp");
        EXPECT_EQ(folder.GetType(), COutputPreset::kFileTypeCode);
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(path)) {
            ++files;
            EXPECT_EQ(entry.path().filename(), "x.oppp");
        }
        EXPECT_EQ(files, 1u);
        EXPECT_LT(fs::file_size(path + "/x.oppp"), 2000u);
        COutputPreset read;
        ASSERT_TRUE(read.LoadFromFile(folder));
        EXPECT_EQ(read.fName, "JPEG - Half Size");
        EXPECT_EQ(read.fSizeRestriction, 4);
        EXPECT_EQ(read.fPercentage, 50);
        EXPECT_EQ(read.fOutputProfile, "sRGB IEC61966-2.1");
    }
    CFileSpec empty;
    std::string name = "x";
    EXPECT_FALSE(half.SaveToFile(empty, name));
    CFileSpec folder(NewScratchFolder().c_str());
    // A refused name leaves both arguments alone: the name keeps its text, and the spec still
    // names the directory that the final check looks into.
    for (const char* refused : {"", "../x", "a/b"}) {
        name = refused;
        EXPECT_FALSE(half.SaveToFile(folder, name)) << refused;
        EXPECT_EQ(name, refused);
    }
    EXPECT_TRUE(fs::is_empty(folder.GetPath()));
}

// A file must carry the header key: Decode alone takes "SizeRestriction" without it.
TEST_F(OutputPresetFile, LoadRefusesFilesWithoutTheHeader)
{
    const std::string folder = NewScratchFolder();
    const std::string headerless = folder + "/headerless.oppp";
    WriteWholeFile(headerless, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>SizeRestriction</key><integer>3</integer><key>Name</key><string>mine</string></dict></plist>
)");
    const std::string damaged = folder + "/damaged.oppp";
    // This one has the header key but breaks off right after it, so it is refused as a damaged
    // list and not for lack of the key.
    WriteWholeFile(damaged, "<plist><dict><key>Quellmarin OutputPreset Version</key>");
    const std::string empty = folder + "/empty.oppp";
    WriteWholeFile(empty, "");
    for (const std::string& path : {headerless, damaged, empty, folder + "/missing.oppp"}) {
        SCOPED_TRACE(path);
        COutputPreset preset;
        // 123 differs from the default 300, so a failed load that reset or partly filled the
        // preset would show.
        preset.fPPI = 123;
        EXPECT_FALSE(preset.LoadFromFile(CFileSpec(path.c_str())));
        EXPECT_EQ(preset.fPPI, 123);
        EXPECT_EQ(preset.fName, "");
    }
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(headerless.c_str(), true)));
    ASSERT_NE(stream, nullptr);
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(stream.get(), stream->GetSize()));
    ASSERT_NE(coder, nullptr);
    COutputPreset decoded;
    EXPECT_EQ(decoded.Decode(*coder), 0);
    EXPECT_EQ(decoded.fSizeRestriction, 3);
    EXPECT_EQ(decoded.fName, "mine");
    EXPECT_EQ(decoded.fPPI, 0);
}
