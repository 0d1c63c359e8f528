/*
 * Checks how preferences and colour presets are written to a keyed store and read back. Reading
 * supplies defaults for missing keys, brings stored numbers into range and converts data in older
 * forms, so many tests put a few keys into a memory store, decode them and look at the getters. A
 * recording coder keeps the written lines in order, which lets the round trip be compared line by
 * line. The remaining tests cover the folder lists, the camera type values and the length limit of
 * texts.
 */
#include "LogCapture.h"
#include "MemoryKeyCoder.h"
#include "RecordingKeyCoder.h"
#include "TestMessageFactory.h"
#include "UColorTempConversion.h"
#include "UNeutralization.h"
#include "UPreferences.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {
// The keys in the order they are written; "Neutralizations" and "CaptureSequence" only when held.
const std::vector<std::string> kKeyOrder = {
    "streamableVersion", "LinkToApp", "UseLink", "CurrentSetup", "CurrentSetupIsUserDefined", "ImageCorrection",
    "ImageDescription", "PickerSize", "AutoAuto", "CameraType", "FlashDelay", "CameraGainRed", "CameraGainGreen",
    "CameraGainBlue", "IconSize", "IconOrdering", "IconFileName", "IconFolder", "GridLines", "GridColor",
    "SelectedBus", "SelectedUnit", "ProcessWorkflow", "SortByApproval", "ColorTemperature", "Byline", "Copyright",
    "LiveVideoOverviewAperture", "LiveVideoDetailAperture", "CropMaskColor", "UseMonitorFeedback", "MeasureUnit",
    "HWIconSize", "HWIconOrdering", "HWSortByApproval", "ControlCamera", "SaveProcessedData", "Neutralizations",
    "LastRecent", "LastRecentImport", "LastRecentCapture", "LastRecentExport", "GradationLines",
    "ShowAllOutputProfiles", "JPEGQuality", "PennacottCustomerID", "PennacottJobID", "ShowAsFStops",
    "DefaultApprovalLevel", "CaptureJobName", "DetailViewLayout", "UseLensCorrection", "CaptureShutter",
    "CaptureAperture", "CaptureISO", "HWIncludeTransferred", "AdjustmentsFlow", "NewPreviewSize25", "AutoExport",
    "ShowCaptures", "AutoCropRQD", "CaptureSequence"};

// Takes the list by value, so the caller's order stays untouched. Each removed key must be in the
// list, because erase needs an iterator to a real element.
std::vector<std::string> Without(std::vector<std::string> keys, const std::vector<std::string>& removed)
{
    for (const std::string& key : removed)
        keys.erase(std::find(keys.begin(), keys.end(), key));
    return keys;
}

// Splits at the first '=', so a value may contain that sign itself: "Name='Noon'" gives the key
// Name and the value 'Noon' with its quotes.
std::map<std::string, std::string> ByKey(const CRecordingKeyCoder& coder)
{
    std::map<std::string, std::string> values;
    for (const std::string& line : coder.fLines)
        values[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    return values;
}

// Every keyed field away from its default.
void ChangeEveryField(CPreferences& p)
{
    // A new key needs a line here with a value other than its default; otherwise the round trip
    // test reports it as not covered.
    p.SetLinkToApp(CFileSpec("/Applications/Razar"));
    p.SetUseLink(true);
    // The name holds two-byte UTF-8 characters, so the round trip also covers text beyond ASCII.
    p.SetCurrentSetup(std::string("Studio \xC3\xA9t\xC3\xA9"), true);
    p.SetPickerSize(5);
    p.SetAutoAuto(true);
    p.SetCameraType(105);
    p.SetFlashDelay(40);
    p.SetCameraGains(1.5, 1.25, 2.125);
    p.SetIconSize(3);
    p.SetIconOrdering(2);
    p.SetIconFileName("Shot");
    p.SetIconFolder(CFileSpec("/Pictures/Icons"));
    p.SetGridLines(12);
    p.SetGridColor(CRGBPixel(1, 2, 65535));
    p.SetDeviceID(CDeviceID(3, 7));
    p.SetProcessWorkflow(4);
    p.SetSortByApproval(true);
    p.SetColorTemperature(5600);
    p.SetByline("Ann Ray");
    p.SetCopyright("(c) 2024 Ann Ray");
    p.SetLiveVideoOverviewAperture(56);
    p.SetLiveVideoDetailAperture(80);
    p.SetCropMaskColor(CRGBPixel(9, 8, 7));
    p.SetUseMonitorFeedback(true);
    p.SetMeasureUnit(2);
    p.SetHWIconSize(1);
    p.SetHWIconOrdering(6);
    p.SetHWSortByApproval(true);
    p.SetControlCamera(false);
    p.SetSaveProcessedData(true);
    // Marked as normalized and given a temperature, so reading keeps it as written. A preset
    // marked false would come back with a derived temperature, and the second encoding would
    // differ from the first.
    CNeutralization window("Window", true, 1.4, 1.0, 1.6);
    window.SetTemperature(4800);
    window.SetTint(3);
    p.AddNeutralization(window);
    p.SetLastRecent(3);
    p.SetLastRecentImport(4);
    p.SetLastRecentCapture(5);
    p.SetLastRecentExport(6);
    p.SetGradationLines(10);
    p.SetShowAllOutputProfiles(true);
    p.SetJPEGQuality(90);
    p.SetPennacottCustomerID("C-17");
    p.SetPennacottJobID(4711);
    p.SetShowAsFStops(true);
    p.SetDefaultApprovalLevel(3);
    p.SetCaptureJobName(u"Wedding");
    p.SetDetailViewLayout(2);
    p.SetUseLensCorrection(false);
    p.SetCaptureShutter(125);
    p.SetCaptureAperture(8);
    p.SetCaptureISO(400);
    p.SetHWIncludeTransferred(false);
    p.SetAdjustmentsFlow(1);
    p.SetNewPreviewSize25(3);
    p.SetAutoExport(true);
    p.SetShowCaptures(false);
    p.SetAutoCropRQD(false);
    // The preferences take over the nested coder through the unique pointer. Holding one is what
    // makes the "CaptureSequence" key appear.
    auto sequence = std::make_unique<CMemoryKeyCoder>();
    sequence->PutInt("Shots", 4);
    p.SetCaptureSequence(std::move(sequence));
}
}   // namespace

TEST(Neutralization, KeyedForm)
{
    CRecordingKeyCoder coder;
    // A preset made from temperature and tint has gains of 1 and already counts as normalized.
    CNeutralization(5500, 0, "Noon").Encode(coder);
    EXPECT_EQ(coder.fLines, (std::vector<std::string>{"Name='Noon'", "Gain=[1 1 1]", "Normalized=true",
                                                      "Temperature=5500", "Tint=0"}));

    // Keys are read without asking: what is missing reads as empty, false or 0; missing gains
    // stay; a gain array of another length fills what it can.
    const struct {
        const char* fWhat;
        std::vector<double> fGains;     // empty: no "Gain" key
        double fRed, fGreen, fBlue;
    } cases[] = {
        {"no gains", {}, 1.1, 1.2, 1.3},
        {"two gains", {2.0, 3.0}, 2.0, 3.0, 1.3},
        {"four gains", {2.0, 3.0, 4.0, 5.0}, 2.0, 3.0, 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CMemoryKeyCoder stored;
        if (!c.fGains.empty())
            stored.PutDoubleArray("Gain", c.fGains.data(), c.fGains.size());
        // Starts from values unlike the expected ones, so that each check shows whether Decode
        // overwrote the field or left it. With two stored gains red and green become 2.0 and 3.0,
        // and blue stays 1.3.
        CNeutralization preset("Old", true, 1.1, 1.2, 1.3);
        preset.SetTemperature(3000);
        preset.Decode(stored);
        EXPECT_EQ(preset.GetName(), "");
        EXPECT_FALSE(preset.IsNormalized());
        EXPECT_EQ(preset.GetTemperature(), 0);
        EXPECT_EQ(preset.GetRedGain(), c.fRed);
        EXPECT_EQ(preset.GetGreenGain(), c.fGreen);
        EXPECT_EQ(preset.GetBlueGain(), c.fBlue);
    }

    EXPECT_EQ(CountBuiltInPresets(), 6);
    EXPECT_EQ(GetBuiltInPreset(4), CNeutralization("Fluorescent", true, 1.2442, 1.005, 2.1877));
    // The presets are numbered 0 to 5, so 6 is the first index past the end. It gives an unnamed
    // preset with neutral gains.
    EXPECT_EQ(GetBuiltInPreset(6), CNeutralization("", true, 1.0, 1.0, 1.0));
}

TEST(Preferences, AnEmptyStoreGivesTheDefaults)
{
    // Some default texts come from the catalogue if there is one and from fixed texts otherwise,
    // so both situations are run.
    for (const bool withCatalogue : {false, true}) {
        SCOPED_TRACE(withCatalogue ? "with catalogue" : "without catalogue");
        std::unique_ptr<CTestMessageFactory> catalogue;
        if (withCatalogue) {
            // Has to exist before the preferences are constructed, since their default texts are
            // looked up there and in Decode.
            catalogue = std::make_unique<CTestMessageFactory>();
            catalogue->AddText("Prefixes#5", "Start");
            catalogue->AddText("Prefixes#7", "Session");
            catalogue->AddText("Prefixes#8", "Frame");
        }
        // Clears the log so that the check after the construction sees only lookups made by the
        // constructor.
        TakeLogEntries();
        CPreferences p;
        // Texts whose default is empty have no catalogue key to look up.
        EXPECT_FALSE(LogHas(TakeLogEntries(), "Missing localizable string"));
        // Moves two fields away from their defaults first; the checks below then prove that Decode
        // resets them and does not merely leave a new object alone.
        p.SetCameraType(120);
        p.AddNeutralization(CNeutralization());
        CMemoryKeyCoder empty;
        EXPECT_EQ(p.Decode(empty), 0);

        EXPECT_EQ(p.GetCurrentSetup(), withCatalogue ? "Start" : "Initial setup");
        EXPECT_FALSE(p.GetCurrentSetupIsUserDefined());
        EXPECT_EQ(p.GetCaptureJobName(), withCatalogue ? u"Session" : u"Job");
        EXPECT_STREQ(p.GetIconFileName(), withCatalogue ? "Frame" : "");
        EXPECT_EQ(p.GetPickerSize(), 2);
        EXPECT_EQ(p.GetCameraType(), 99);
        EXPECT_EQ(p.GetFlashDelay(), 5);
        EXPECT_EQ(p.GetGridLines(), 8);
        EXPECT_EQ(p.GetGridColor(), CRGBPixel(3200, 3200, 3200));
        EXPECT_EQ(p.GetCropMaskColor(), CRGBPixel(63736, 63736, 63736));
        EXPECT_EQ(p.GetProcessWorkflow(), 1);
        EXPECT_EQ(p.GetColorTemperature(), -1);
        EXPECT_EQ(p.GetLiveVideoOverviewAperture(), 65536);
        EXPECT_EQ(p.GetLiveVideoDetailAperture(), 65536);
        EXPECT_TRUE(p.GetControlCamera());
        EXPECT_TRUE(p.GetHWIncludeTransferred());
        EXPECT_EQ(p.GetLastRecent(), -1);
        EXPECT_EQ(p.GetLastRecentImport(), -1);
        EXPECT_EQ(p.GetLastRecentCapture(), -1);
        EXPECT_EQ(p.GetLastRecentExport(), -1);
        EXPECT_EQ(p.GetGradationLines(), 4);
        EXPECT_EQ(p.GetJPEGQuality(), -1);
        EXPECT_EQ(p.GetCaptureISO(), 50);
        EXPECT_EQ(p.GetAdjustmentsFlow(), 2);
        EXPECT_EQ(p.GetPreviewSize(), 1250);
        EXPECT_TRUE(p.GetShowCaptures());
        EXPECT_TRUE(p.GetAutoCropRQD());
        EXPECT_TRUE(p.GetUseLensCorrection());
        EXPECT_EQ(p.GetNeutralizationCount(), 0);
        EXPECT_EQ(p.GetCaptureSequence(), nullptr);
        // The default camera type 99 has no value assigned yet, which reads as -1.
        EXPECT_EQ(p.GetCurrentCameraTypeValue(), -1);
    }
}

TEST(Preferences, EncodesEveryKeyInOrderAndReadsItBack)
{
    CPreferences defaults;
    CRecordingKeyCoder defaultCoder;
    defaults.Encode(defaultCoder);
    // The two keys left out are written only when there is something to store.
    EXPECT_EQ(defaultCoder.Keys(), Without(kKeyOrder, {"Neutralizations", "CaptureSequence"}));
    EXPECT_EQ(ByKey(defaultCoder)["streamableVersion"], "37");

    // A field still at its default would survive the round trip even if it were never stored. The
    // written values are therefore first compared with those of untouched preferences.
    CPreferences changed;
    ChangeEveryField(changed);
    CRecordingKeyCoder written;
    changed.Encode(written);
    EXPECT_EQ(written.Keys(), kKeyOrder);
    std::map<std::string, std::string> before = ByKey(defaultCoder), after = ByKey(written);
    // Left out are the version, which is the same in both, the two keys missing from the defaults,
    // and the two image keys, which ChangeEveryField does not set.
    for (const std::string& key : Without(kKeyOrder, {"streamableVersion", "Neutralizations", "CaptureSequence",
                                                      "ImageCorrection", "ImageDescription"}))
        EXPECT_NE(before[key], after[key]) << key << " is not covered by this test";

    // Encoding the object that was read must give the same lines again. This covers all keys
    // without one getter check for each field.
    CPreferences read;
    read.Decode(written);
    CRecordingKeyCoder rewritten;
    read.Encode(rewritten);
    // Stops the test on different lengths, as the loop uses one index for both lists.
    ASSERT_EQ(rewritten.fLines.size(), written.fLines.size());
    for (size_t i = 0; i < written.fLines.size(); ++i)
        EXPECT_EQ(rewritten.fLines[i], written.fLines[i]);
    ASSERT_NE(read.GetCaptureSequence(), nullptr);
    EXPECT_EQ(read.GetCaptureSequence()->GetInt("Shots"), 4);
}

TEST(Preferences, BringsStoredValuesIntoRange)
{
    // Each row stores a single key and reads one getter. Values outside the range fall back: 6
    // gradation lines become 4 while 10 is kept, and the units -1 and 3 become 0. A preview index
    // of 7 or -1 gives the size 1000.
    const struct {
        const char* fKey;
        int32_t fStored;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        int32_t (*fRead)(const CPreferences&);
        int32_t fExpected;
    } cases[] = {
        {"GradationLines", 6, [](const CPreferences& p) { return int32_t(p.GetGradationLines()); }, 4},
        {"GradationLines", 10, [](const CPreferences& p) { return int32_t(p.GetGradationLines()); }, 10},
        {"MeasureUnit", -1, [](const CPreferences& p) { return p.GetMeasureUnit(); }, 0},
        {"MeasureUnit", 3, [](const CPreferences& p) { return p.GetMeasureUnit(); }, 0},
        {"MeasureUnit", 2, [](const CPreferences& p) { return p.GetMeasureUnit(); }, 2},
        {"PreviewSize", 0, [](const CPreferences& p) { return p.GetPreviewSize(); }, 750},
        {"NewPreviewSize25", 7, [](const CPreferences& p) { return p.GetPreviewSize(); }, 1000},
        {"NewPreviewSize25", -1, [](const CPreferences& p) { return p.GetPreviewSize(); }, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fKey) + " " + std::to_string(c.fStored));
        CMemoryKeyCoder stored;
        stored.PutInt(c.fKey, c.fStored);
        CPreferences p;
        p.Decode(stored);
        EXPECT_EQ(c.fRead(p), c.fExpected);
    }

    // The newer preview key wins over the older one.
    CMemoryKeyCoder both;
    // Alone, the older key with 0 would give 750, so the result 1000 can come only from the newer
    // key.
    both.PutInt("PreviewSize", 0);
    both.PutInt("NewPreviewSize25", 1);
    CPreferences p;
    p.Decode(both);
    EXPECT_EQ(p.GetPreviewSize(), 1000);
    // Unit 0, the default, has the factor 1.0, and unit 1 has 2.54.
    EXPECT_EQ(p.GetMeasureFactor(), 1.0);
    p.SetMeasureUnit(1);
    EXPECT_EQ(p.GetMeasureFactor(), 2.54);
}

TEST(Preferences, TakesTheJobNameOfTheEarlierCaptureApplication)
{
    // The earlier name is used only if it is not empty and no current name is stored; otherwise
    // the current name or the default "Job" applies.
    const struct {
        const char* fWhat;
        const char16_t* fCurrent;       // null: no "CaptureJobName"
        const char16_t* fEarlier;       // null: no "ScanKvLivePreferences"
        const char16_t* fExpected;
    } cases[] = {
        {"earlier name", nullptr, u"Portraits", u"Portraits"},
        {"earlier name empty", nullptr, u"", u"Job"},
        {"current name wins", u"Products", u"Portraits", u"Products"},
        {"neither", nullptr, nullptr, u"Job"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CMemoryKeyCoder stored;
        if (c.fCurrent)
            stored.PutUnicodeString("CaptureJobName", c.fCurrent);
        // The earlier application kept the name one level deeper, as "JobName" inside a record of
        // its own.
        if (c.fEarlier) {
            CMemoryKeyCoder record;
            record.PutUnicodeString("JobName", c.fEarlier);
            stored.PutCoder("ScanKvLivePreferences", &record);
        }
        CPreferences p;
        p.Decode(stored);
        EXPECT_EQ(p.GetCaptureJobName(), c.fExpected);
    }
}

TEST(Preferences, DerivesTheTemperatureOfStoredPresets)
{
    CPreferences written;
    // The false marks the gains as not normalized. This preset must have its temperature derived
    // on reading, while the second one must keep its own.
    written.AddNeutralization(CNeutralization("Window", false, 1.4, 1.0, 1.6));
    CNeutralization measured("Tungsten", true, 1.0, 1.1, 2.3);
    measured.SetTemperature(3200);
    measured.SetTint(-7);
    written.AddNeutralization(measured);
    CMemoryKeyCoder stored;
    written.Encode(stored);

    CPreferences read;
    read.Decode(stored);
    ASSERT_EQ(read.GetNeutralizationCount(), 2);
    int32_t temperature = 0;
    double tint = 0;
    // The expected values come from the same conversion functions, so the test checks that Decode
    // applies them with these arguments, not the numbers themselves.
    GainsToTemperatureForCamera(4, 1, Matrix3x1(1.4, 1.0, 1.6), temperature, tint, true);
    // Carries true although the stored preset had false: after reading, the preset counts as
    // normalized.
    CNeutralization derived("Window", true, 1.4, 1.0, 1.6);
    derived.SetTemperature(temperature);
    derived.SetTint(TintToSliderValue(tint));
    // A temperature of 0 could not be told from one that was never derived.
    EXPECT_NE(temperature, 0);
    EXPECT_EQ(*read.GetNeutralization(0), derived);
    EXPECT_EQ(*read.GetNeutralization(1), measured);
    EXPECT_EQ(read.GetNeutralization(2), nullptr);

    // The list holds two presets, so writing to index 4 first fills 2 and 3 with default ones and
    // ends with five.
    read.SetNeutralization(4, measured);            // grows the list with default presets
    EXPECT_EQ(read.GetNeutralizationCount(), 5);
    EXPECT_EQ(*read.GetNeutralization(3), CNeutralization());
    read.RemoveNeutralization(0);
    // Index 9 does not exist and is ignored, so only the removal of index 0 counts and four
    // remain.
    read.RemoveNeutralization(9);
    EXPECT_EQ(read.GetNeutralizationCount(), 4);
}

TEST(Preferences, FolderLists)
{
    CPreferences p;
    auto folder = [](int i) { return new CFileSpec(("/f" + std::to_string(i)).c_str()); };
    // AddRecent returns the position of the new folder, so the first ten calls give 0 to 9.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(p.AddRecent(CPreferences::kRecent, folder(i), CPreferences::kBrowseList), i);
    // Recent folders are limited to ten. The eleventh pushes out the oldest, /f0, and takes place
    // 9, so /f1 now comes first.
    EXPECT_EQ(p.AddRecent(CPreferences::kRecent, folder(10), CPreferences::kBrowseList), 9);
    EXPECT_EQ(p.CountRecent(CPreferences::kRecent, CPreferences::kBrowseList), 10);
    EXPECT_EQ(p.GetRecent(CPreferences::kRecent, 0, CPreferences::kBrowseList)->GetPath(), "/f1");
    // The limit of ten does not apply to favorites; all twelve stay.
    for (int i = 0; i < 12; ++i)
        p.AddRecent(CPreferences::kFavorite, folder(i), CPreferences::kBrowseList);
    EXPECT_EQ(p.CountRecent(CPreferences::kFavorite, CPreferences::kBrowseList), 12);
    // A kind or a list number that does not exist is refused with -1.
    EXPECT_EQ(p.AddRecent(2, folder(0), CPreferences::kBrowseList), -1);
    EXPECT_EQ(p.AddRecent(CPreferences::kRecent, folder(0), 5), -1);

    // Moving counts the target after the removal, so the last place appends.
    p.MoveRecent(CPreferences::kRecent, CPreferences::kBrowseList, 0, 9);
    // After the first move the order is /f2 to /f10, then /f1. Place 8 is now /f10, which goes to
    // the front, while /f1 stays at place 9.
    p.MoveRecent(CPreferences::kRecent, CPreferences::kBrowseList, 8, 0);
    p.MoveRecent(CPreferences::kRecent, CPreferences::kBrowseList, 0, 10);   // not a place: unchanged
    EXPECT_EQ(p.GetRecent(CPreferences::kRecent, 0, CPreferences::kBrowseList)->GetPath(), "/f10");
    EXPECT_EQ(p.GetRecent(CPreferences::kRecent, 9, CPreferences::kBrowseList)->GetPath(), "/f1");
    EXPECT_EQ(p.FindRecent(CPreferences::kRecent, CFileSpec("/f1"), CPreferences::kBrowseList), 9);
    // /f0 was pushed out when the eleventh folder was added.
    EXPECT_EQ(p.FindRecent(CPreferences::kRecent, CFileSpec("/f0"), CPreferences::kBrowseList), -1);

    p.RemoveRecent(CPreferences::kRecent, 0, CPreferences::kBrowseList);
    // Place 20 does not exist and changes nothing, so nine of the ten folders remain.
    p.RemoveRecent(CPreferences::kRecent, 20, CPreferences::kBrowseList);
    EXPECT_EQ(p.CountRecent(CPreferences::kRecent, CPreferences::kBrowseList), 9);
    // For removal, -1 is not an invalid place: it empties the whole list.
    p.RemoveRecent(CPreferences::kFavorite, -1, CPreferences::kBrowseList);
    EXPECT_EQ(p.CountRecent(CPreferences::kFavorite, CPreferences::kBrowseList), 0);
}

TEST(Preferences, CameraTypeValuesAndTexts)
{
    CPreferences p;
    p.SetCameraTypeValue(99, 12);
    p.SetCameraTypeValue(123, 34);
    p.SetCameraTypeValue(124, 56);                  // no entry: ignored
    // Type 255 reads the value stored for 99. Types without an entry, such as 124 and 98, give
    // 150, even after an attempt to set one. Type 100 has an entry but no value yet and gives -1.
    const struct { int32_t fType; int16_t fValue; } cases[] = {
        {99, 12}, {255, 12}, {123, 34}, {124, 150}, {98, 150}, {100, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p.GetCameraTypeValue(c.fType), c.fValue) << c.fType;

    // Texts keep at most 255 bytes, cut where a character begins.
    std::string longText = "a";
    for (int i = 0; i < 200; ++i)
        longText += "\xC3\xA9";                     // two bytes each
    // The text has 1 + 200 * 2 = 401 bytes. The leading "a" shifts the pairs so that 1 + 127 * 2 =
    // 255 ends exactly behind a complete character, and the full limit is used.
    p.SetByline(longText.c_str());
    EXPECT_EQ(std::strlen(p.GetByline()), 255u);
    CMemoryKeyCoder stored;
    // A stored text does not pass through the setter call above, so the same limit is checked
    // again for Decode.
    stored.PutString("Copyright", longText + "b");
    p.Decode(stored);
    EXPECT_EQ(std::string(p.GetCopyright()), longText.substr(0, 255));
}
