#include "InstalledDebugManager.h"
#include "KeyFileManager.h"
#include "LogCapture.h"
#include "PlistTestSupport.h"
#include "RecordingKeyCoder.h"
#include "ScopedEnvironment.h"
#include "TestHome.h"
#include "UApplicationStart.h"
#include "UCameraPreferences.h"
#include "UCustomWhiteSelection.h"
#include "UMessageFactory.h"
#include "UPreferenceDomain.h"
#include "UPreferencesMacNG.h"
#include "UFileReferencePersistentMac.h"
#include "UKeyCoderMac.h"
#include "UStreamFactory.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <filesystem>

namespace fs = std::filesystem;

namespace {
// An empty home of the test's own, the headless user interface, a key file that asks for its
// keys; the globals the start makes are removed again at the end.
class ApplicationStart : public testing::Test {
protected:
    void SetUp() override
    {
        fHome = NewScratchFolder();
        fEnvironment.Set("HOME", fHome.c_str());
        fEnvironment.Set("XDG_CONFIG_HOME", (fHome + "/config").c_str());
        fEnvironment.Set("XDG_DATA_HOME", (fHome + "/data").c_str());
        fEnvironment.Set("LANG", "C");
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            fEnvironment.Set(name, nullptr);
        CreateStreamFactory();
        gUserInterface = &fInterface;
        TakeLogEntries();
    }
    void TearDown() override
    {
        EndFoundation();
        UseTestHome();
    }

    std::string fHome;
    CScopedEnvironment fEnvironment;
    CUserInterfaceHeadless fInterface{false};
    CInstalledDebugManager<CKeyFileManager> fDebug;
};

size_t IndexOf(const std::vector<std::string>& entries, const std::string& text)
{
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].find(text) != std::string::npos)
            return i;
    return entries.size();
}
}   // namespace

TEST_F(ApplicationStart, FoundationStartsInOrderAndSavesItsPreferences)
{
    fInterface.AddAlertAnswer(0);                   // "Load Debug Keys?": yes
    StartFoundation();
    EXPECT_NE(gCwSmlHolder, nullptr);   // the seam-crop holder of the process, deleted at exit

    ASSERT_EQ(fInterface.GetAlerts().size(), 1u);
    EXPECT_EQ(fInterface.GetAlerts()[0].fMessage, "Load Debug Keys?");
    EXPECT_EQ(fDebug.fManager.fLoads, std::vector<bool>{false});
    ASSERT_NE(gMessageFactory, nullptr);
    EXPECT_EQ(gMessageFactory->GetString("Locations", 9), "Zevrin Captures");

    const std::vector<std::string> entries = TakeLogEntries();
    EXPECT_LT(IndexOf(entries, "Alert: Load Debug Keys?"), IndexOf(entries, "Launching"));
    const std::string log = ReadWholeFile(fHome + "/data/Zevrin Razar/Logs/Zevrin Razar.log");
    EXPECT_NE(log.find("\tLaunching\n"), std::string::npos) << log;
    EXPECT_EQ(fDebug.fManager.GetKeyValue("allowlowquality"), 1.0);

    ASSERT_NE(gPreferences, nullptr);
    ASSERT_NE(gCameraPreferences, nullptr);
    EXPECT_EQ(gCameraPreferences->fBrightColumnFactor, 768);
    EXPECT_EQ(gPreferences->GetCameraType(), 99);
    const std::string captures = fHome + "/Pictures/Zevrin Captures.localized";
    EXPECT_TRUE(fs::exists(captures + "/.localized/English.strings"));
    ASSERT_EQ(gPreferences->CountRecent(CPreferences::kRecent, CPreferences::kBrowseList), 1);
    EXPECT_EQ(gPreferences->GetRecent(CPreferences::kRecent, 0, CPreferences::kBrowseList)->GetPath(), captures);

    // Saved, the domain's file reads in plistlib with the record's keys and the alias lists.
    EXPECT_EQ(SavePreferences(), 0);
    std::string output;
    ASSERT_TRUE(RunPlistScript("p = plistlib.load(open(sys.argv[1], 'rb'))\n"
                               "print(p['streamableVersion'], p['CameraType'], p['ControlCamera'],\n"
                               "      len(p['ThumbnailsRecent']), sorted(p['ThumbnailsCapture'][0]),\n"
                               "      type(p['ThumbnailsCapture'][0]['Alias']).__name__, p['RazarSelection'])",
                               "'" + fHome + "/config/Zevrin Razar.plist'", output));
    EXPECT_EQ(output, "37 99 True 1 ['Alias'] bytes []");
}

// Each case reads a domain of its own name, so that its file is read afresh.
TEST_F(ApplicationStart, DamagedPreferenceFilesGiveWayToTheDefaults)
{
    fDebug.fManager.fAutoload = false;
    const struct {
        const char* fWhat;
        std::string fBytes;
    } cases[] = {
        {"truncated", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                      "\t<key>CameraType</key>\n\t<integer>12"},
        {"not a property list", "CameraType = 12\n"},
        {"no dictionary at the root", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>12</integer>"
                                      "</array></plist>"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string name = "Damaged " + std::to_string(++number);
        const std::string path = fHome + "/config/" + name + ".plist";
        fs::create_directories(fHome + "/config");
        WriteWholeFile(path, c.fBytes);
        CPreferenceDomain& domain = CPreferenceDomain::Named(name);

        CreatePreferences(domain);
        ASSERT_NE(gPreferences, nullptr);
        EXPECT_EQ(gPreferences->GetCameraType(), 99);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "is damaged"));
        EXPECT_EQ(ReadWholeFile(path + ".damaged"), c.fBytes);

        EXPECT_EQ(SavePreferences(domain), 0);
        std::string output;
        ASSERT_TRUE(RunPlistScript("print(plistlib.load(open(sys.argv[1], 'rb'))['CameraType'])", "'" + path + "'",
                                   output)) << output;
        EXPECT_EQ(output, "99");
        EXPECT_EQ(ReadWholeFile(path + ".damaged"), c.fBytes);
        delete gPreferences;
        gPreferences = nullptr;
        delete gCameraPreferences;
        gCameraPreferences = nullptr;
    }
}

TEST_F(ApplicationStart, PreferencesComeBackFromTheirFile)
{
    CPreferenceDomain& domain = CPreferenceDomain::Named("Round trip");
    CreatePreferences(domain);
    CPreferences& p = *gPreferences;
    p.SetByline("\xC2\xA9 Ann Ray");
    p.SetCameraGains(1.5, 1.0, 2.25);
    p.SetColorTemperature(4800);
    p.SetCaptureJobName(u"Wedding \u65E5");
    p.SetUseLensCorrection(false);
    CNeutralization window("Window", true, 1.4, 1.0, 1.6);
    window.SetTemperature(4800);
    p.AddNeutralization(window);
    p.AddRecent(CPreferences::kFavorite, new CFileSpec(fHome.c_str()), CPreferences::kImportList);
    ASSERT_EQ(SavePreferences(domain), 0);
    CRecordingKeyCoder saved;
    p.Encode(saved);

    // Emptied lists stay empty after the next save.
    p.RemoveNeutralization(0);
    ASSERT_EQ(SavePreferences(domain), 0);
    fs::copy_file(fHome + "/config/Round trip.plist", fHome + "/config/Round trip copy.plist");
    delete gPreferences;
    delete gCameraPreferences;
    CreatePreferences(CPreferenceDomain::Named("Round trip copy"));
    EXPECT_EQ(gPreferences->GetNeutralizationCount(), 0);

    gPreferences->AddNeutralization(window);
    CRecordingKeyCoder read;
    gPreferences->Encode(read);
    EXPECT_EQ(read.fLines, saved.fLines);
}

// A preference file whose folder lists hold a thousand aliases of folders long gone (each failed
// resolution searching a crowded folder) still starts at once: the recent lists are cut to their
// length as adding cuts them, and the searches of one start share a bounded count of entries.
TEST_F(ApplicationStart, AThousandMissingFoldersInTheListsStartQuickly)
{
    const std::string crowded = fHome + "/crowded";
    fs::create_directories(crowded);
    for (int i = 0; i < 4000; ++i)
        std::ofstream(crowded + "/file" + std::to_string(i));
    const std::string folder = crowded + "/gone";
    fs::create_directory(folder);
    const CFileSpecPersistentMac gone{CFileSpec(folder.c_str())};
    fs::remove(folder);
    const std::vector<const CStreamable*> records(1000, &gone);
    CPreferenceDomain& domain = CPreferenceDomain::Named("Many gone");
    {
        CKeyCoderMac coder(domain);
        coder.PutObjectArray("ThumbnailsRecent", records.data(), records.size());
        coder.PutObjectArray("ThumbnailsCapture", records.data(), records.size());
        ASSERT_EQ(domain.Synchronize(), 0);
    }

    const auto start = std::chrono::steady_clock::now();
    CreatePreferences(domain);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Well under a second in an optimised build; the sanitizer build on two busy cores takes a
    // few. The unbounded search of every entry took close to a minute on eight idle cores.
    EXPECT_LT(seconds, 10.0);
    ASSERT_NE(gPreferences, nullptr);
    EXPECT_LE(gPreferences->CountRecent(CPreferences::kRecent, CPreferences::kBrowseList), int32_t(CPreferences::kMaxRecent));
    EXPECT_LE(gPreferences->CountRecent(CPreferences::kRecent, CPreferences::kCaptureList), int32_t(CPreferences::kMaxRecent));
}
