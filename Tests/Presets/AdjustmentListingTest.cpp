/*
 * Checks the adjustment listing, which shows a preset, a file setting or the open image as rows of
 * "label: value / reference". The fixture writes real preset files to a scratch factory folder,
 * loads them through a CSetupHandler and has the listing compare them with the default preset. A
 * recording capture flow stands in for the open file, giving its settings, its as-shot white and
 * the foreign-file flag. Tests change the flow, the image's correction or the preset files first
 * and then call Build, since the listing shows only what was there when it was built.
 */
#include "PresetsTestSupport.h"
#include "UAdjustmentListing.h"
#include "UCaptureFlow.h"
#include "UCurve.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {
// A capture flow whose current file holds the given settings, with as-shot values and a
// foreign-file flag of the test's choosing.
class CRecordingCaptureFlow : public CCaptureFlow {
public:
    std::unique_ptr<CHistoryEntry> CopyCurrentFileSetting(int32_t index) override
    {
        // An index of -1 asks for the current setting. When fCurrent is -1 as well, the index
        // stays negative and the range check below turns it into a null result.
        if (index == -1)
            index = fCurrent;
        if (index < 0 || index >= int32_t(fSettings.size()))
            return nullptr;
        // The caller gets its own copy, so changing it leaves fSettings as the test set it up.
        return std::make_unique<CHistoryEntry>(fSettings[size_t(index)]);
    }
    int32_t GetCurrentFileSettingIndex() override { return fCurrent; }
    bool GetAsShotColorTemperature(int32_t& temperature, int32_t& tint) override
    {
        temperature = fAsShotTemperature;
        tint = fAsShotTint;
        // A temperature of 0 stands for a capture without as-shot white: both outputs are still
        // written, but the result is false.
        return fAsShotTemperature != 0;
    }
    bool IsForeignImageFile(int32_t&, int32_t&) override { return fForeign; }

    std::vector<CHistoryEntry> fSettings;
    int32_t fCurrent = -1;
    int32_t fAsShotTemperature = 0, fAsShotTint = 0;
    bool fForeign = false;
};

using tChange = std::function<void(CImageCorrection&)>;

// The setting of a preset: the test's default adjustments with one change.
CImageSetting Setting(const tChange& change)
{
    // Both objects go to the CImageSetting as raw pointers; nothing here deletes them or keeps
    // hold of them.
    auto* correction = new CImageCorrection;
    correction->SetApplyUSM(false);
    correction->SetApplyCM(false);
    // The change runs after the two switches are cleared, so a case can turn sharpening back on,
    // as "Sharp" does.
    change(*correction);
    return CImageSetting(correction, new CImageDescription);
}

// ASSERT_TRUE needs a function returning void. When it fails it leaves only this helper, and the
// calling test runs on with the failure recorded.
void WritePreset(const std::string& path, const CImageSetting& setting, bool isDefault)
{
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    // The key is written for the default only; other presets go without it instead of storing 0.
    if (isDefault)
        coder->PutInt("Default", 1);
    coder->PutObject(CSetupHandler::kSettingKey, setting);
    ASSERT_TRUE(WritePresetFile(*coder, CFileSpec(path.c_str())));
}

// The result points into the entry and is null when no group has the title, which tests also use
// to show that a group is absent.
const sListingGroup* FindGroup(const sListingEntry& entry, const std::string& title)
{
    for (const sListingGroup& group : entry.fGroups)
        if (group.fTitle == title)
            return &group;
    return nullptr;
}

// Takes the result of FindGroup as it is: a null group gives no rows, so a missing group shows up
// as a readable mismatch instead of a crash.
std::vector<std::string> Rows(const sListingGroup* group)
{
    std::vector<std::string> rows;
    if (group)
        for (const sListingRow& row : group->fRows)
            rows.push_back(row.fLabel + ": " + row.fValue + " / " + row.fReferenceValue);
    return rows;
}
}   // namespace

// The default preset has lens corrections on and sharpening and colour management off.
class AdjustmentListing : public CPresetsTest {
protected:
    void SetUp() override
    {
        fFactory = UseOwnFactoryFolder();
        WritePreset(fFactory + "/Default.xml", Setting([](CImageCorrection&) {}), true);
        fData.fCaptureFlow = &fFlow;
    }
    // The global would otherwise still point at this fixture's handler after fHandler is
    // destroyed, and the next test would start with it.
    void TearDown() override { gSetupHandler = nullptr; }

    // Loads the presets and builds the listing of the kind; the entry of the preset's name.
    const sListingEntry* Build(uint16_t kind, const std::string& name = "")
    {
        // A new handler for each call makes LoadItems read the preset files again, so files
        // written since the last Build are taken in.
        fHandler = std::make_unique<CSetupHandler>(&fFlow);
        fHandler->LoadItems(false);
        // Nothing hands the handler to fListing directly; it is published through the global
        // before the listing is built.
        gSetupHandler = fHandler.get();
        fListing.SetImageData(&fData);
        // With an empty name the first entry is returned, which suits listings of one entry and
        // checks that a listing is not empty. The pointer leads into the listing's own entries, so
        // tests fetch it again after another Build.
        for (const sListingEntry& entry : fListing.BuildListing(kind))
            if (entry.fName == name || name.empty())
                return &entry;
        return nullptr;
    }

    std::string fFactory;
    CRecordingCaptureFlow fFlow;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    // Holds the addresses of the two members above, so it is declared after them and destroyed
    // before them. Changes a test makes to fCorrection or fDescription reach the next Build
    // without another setter.
    CImageDataMacNG fData{nullptr, &fCorrection, &fDescription};
    std::unique_ptr<CSetupHandler> fHandler;
    CAdjustmentBrowserListing fListing;
};

TEST_F(AdjustmentListing, PresetsListWhatDiffersFromTheDefault)
{
    // Values behind a switch that is off are not listed: "No EV" yields nothing despite its 4.0,
    // and "Lens off" yields the switch but not the vignette amount. Some values are shown
    // converted: an EV of 2.0 reads 1.00, its base-2 logarithm, and a radius of 15 reads 1.5.
    const struct {
        const char* fName;
        tChange fChange;
        std::vector<std::string> fGroups;   // "title: label: value / reference" for each row
    } cases[] = {
        {"Same", [](CImageCorrection&) {}, {}},
        {"No EV", [](CImageCorrection& c) { c.SetApplyEV(false); c.SetEV(4.0); }, {}},
        {"EV", [](CImageCorrection& c) { c.SetEV(2.0); c.SetContrast(12); },
         {"Exposure: Exposure (EV): 1.00 / 0.00", "Exposure: Contrast: 12 / 0"}},
        {"Lens off", [](CImageCorrection& c) { c.SetApplyLensCorrection(false); c.SetVignetteAmount(40); },
         {"Lens Corrections: Enabled: Off / On"}},
        // A lens number outside the table names no lens.
        {"Far lens", [](CImageCorrection& c) { c.SetVLensType(4000); c.SetLensAperture(-1); c.SetVLensDistance(-1); },
         {"Lens Corrections: Lens:  / "}},
        {"Sharp", [](CImageCorrection& c) { c.SetApplyUSM(true); c.SetUSMRadius(15); },
         {"Sharpness: Enabled: On / Off", "Sharpness: Radius: 1.5 / 1.0"}},
        {"Warm", [](CImageCorrection& c) { c.SetColorTemperature(3200); },
         {"White Balance: Colour temperature: 3200 / As shot", "White Balance: Tint: 0 / As shot"}},
        {"Curves",
         [](CImageCorrection& c) {
             // The switch alone would leave the curves as they are in the default. The point lifts
             // 128 to 140 in the four curves, and a row is expected for each.
             c.SetApplyCurves(true);
             for (int32_t curve = 0; curve < 4; ++curve)
                 c.GetGradation(curve)->AddPointXY(128, 140, 1.0);
         },
         {"Gradation Curves: Luminance: On / Off", "Gradation Curves: Red: On / Off", "Gradation Curves: Green: On / Off",
          "Gradation Curves: Blue: On / Off"}},
        {"Grey mix",
         [](CImageCorrection& c) {
             // Gives the weights 10, 20 and 30, which differ from the default's 21, 72 and 7, so
             // none of the three rows drops out.
             c.SetApplyGrayScale(true);
             for (int32_t value = 1; value <= 3; ++value)
                 c.SetGrayScaleWeight(value, 10.0 * value);
         },
         {"Grayscale: Enabled: On / Off", "Grayscale: Red: 10 / 21", "Grayscale: Green: 20 / 72",
          "Grayscale: Blue: 30 / 7"}},
    };
    // The files have to be in the folder before Build, as the handler reads them there.
    for (const auto& c : cases)
        WritePreset(fFactory + "/" + c.fName + ".xml", Setting(c.fChange), false);
    ASSERT_NE(Build(kSetupMenuFactory), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        // Looked up by name, so the test does not depend on the order in which the presets are
        // listed.
        const sListingEntry* entry = nullptr;
        for (const sListingEntry& listed : fListing.GetEntries())
            if (listed.fName == c.fName)
                entry = &listed;
        ASSERT_NE(entry, nullptr);
        EXPECT_FALSE(entry->fIsDefault);
        std::vector<std::string> rows;
        for (const sListingGroup& group : entry->fGroups) {
            // A group in which nothing differs must be left out altogether, not listed with an
            // empty body.
            EXPECT_FALSE(group.fRows.empty());
            for (const std::string& row : Rows(&group))
                rows.push_back(group.fTitle + ": " + row);
        }
        // Compares whole vectors, so a surplus row or a different order of groups or rows fails
        // too.
        EXPECT_EQ(rows, c.fGroups);
    }
    // The default is its own reference and therefore has no groups.
    const sListingEntry* entry = nullptr;
    for (const sListingEntry& listed : fListing.GetEntries())
        if (listed.fName == "Default")
            entry = &listed;
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->fIsDefault);
    EXPECT_TRUE(entry->fGroups.empty());
}

TEST_F(AdjustmentListing, CurrentImage)
{
    // A listing that was never given image data has no current image to show and stays empty.
    CAdjustmentBrowserListing empty;
    EXPECT_TRUE(empty.BuildListing(kListingCurrentImage).empty());

    // A temperature of 0 against a reference of 0 compares 0 with the as-shot text.
    fCorrection.SetApplyUSM(false);
    fCorrection.SetApplyCM(false);
    const sListingEntry* entry = Build(kListingCurrentImage);
    ASSERT_EQ(fListing.GetEntries().size(), 1u);
    ASSERT_NE(entry, nullptr);
    // The open image is no stored setting: it has the id -1 and carries none of the three marks.
    EXPECT_EQ(entry->fId, -1);
    EXPECT_EQ(entry->fName, "Current Image");
    EXPECT_FALSE(entry->fIsCurrent || entry->fIsDefault || entry->fIsFileCurrent);
    EXPECT_EQ(Rows(FindGroup(*entry, "White Balance")),
              (std::vector<std::string>{"Colour temperature: 0 / As shot", "Tint: 0 / As shot"}));

    // With a temperature of its own the reference is the capture's as-shot white.
    fFlow.fAsShotTemperature = 5000;
    fFlow.fAsShotTint = 3;
    fCorrection.SetColorTemperature(5600);
    entry = Build(kListingCurrentImage);
    EXPECT_EQ(Rows(FindGroup(*entry, "White Balance")),
              (std::vector<std::string>{"Colour temperature: 5600 / 5000", "Tint: 0 / 3"}));

    // 2.25 is exact in binary, so one decimal is a true tie; the expected 2.2 comes from rounding
    // half to even, where rounding half up would give 2.3.
    fDescription.SetRotation(2.25);
    fDescription.SetMirror(true);
    entry = Build(kListingCurrentImage);
    EXPECT_EQ(Rows(FindGroup(*entry, "Crop and Rotation")),
              (std::vector<std::string>{"Rotation: 2.2 / 0.0", "Mirrored: On / Off"}));
}

TEST_F(AdjustmentListing, SettingsOfTheCurrentFile)
{
    for (int32_t n = 0; n < 2; ++n) {
        auto* correction = new CImageCorrection;
        correction->SetApplyUSM(false);
        correction->SetApplyCM(false);
        // The first take keeps the as-shot white and the second has 4000 of its own, so the two
        // differ in whether a white balance row is due.
        correction->SetColorTemperature(n == 0 ? 0 : 4000);
        CHistoryEntry setting(0, "", "Take " + std::to_string(n), correction, new CImageDescription);
        // The takes are dated 9 and 10 March 2024, which gives them different date texts.
        setting.SetCreated(CDateTime(2024, 3, 9 + uint8_t(n), 14, 30, 0, 0));
        fFlow.fSettings.push_back(setting);
    }
    // Marks the second take as the file's current one; fIsFileCurrent must follow this index.
    fFlow.fCurrent = 1;
    fFlow.fAsShotTemperature = 5200;
    ASSERT_NE(Build(CSetupHandler::kSetupMenuAddedSettings), nullptr);
    const std::vector<sListingEntry>& entries = fListing.GetEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].fId, 500);
    EXPECT_FALSE(entries[0].fIsFileCurrent);
    EXPECT_TRUE(entries[1].fIsFileCurrent);
    EXPECT_NE(entries[0].fDateText, entries[1].fDateText);
    EXPECT_NE(entries[1].fDateText.find("2024"), std::string::npos) << entries[1].fDateText;
    // As shot in both: no rows; a temperature of its own against the capture's as-shot white.
    EXPECT_EQ(FindGroup(entries[0], "White Balance"), nullptr);
    // No tint row is due: the take's tint of 0 equals the as-shot tint, which the flow leaves at
    // 0.
    EXPECT_EQ(Rows(FindGroup(entries[1], "White Balance")),
              (std::vector<std::string>{"Colour temperature: 4000 / 5200"}));
}

TEST_F(AdjustmentListing, ForeignFilesCompareWithTheForeignReference)
{
    // The default sharpens; a foreign image's reference does not.
    WritePreset(fFactory + "/Default.xml", Setting([](CImageCorrection& c) {
                    c.SetApplyUSM(true);
                    c.SetUSMAmount(150);
                }),
                true);
    WritePreset(fFactory + "/Crisp.xml", Setting([](CImageCorrection& c) {
                    c.SetApplyUSM(true);
                    c.SetUSMAmount(150);
                }),
                false);
    // "Crisp" has the same adjustments as the new default, so nothing differs until the foreign
    // flag changes the reference.
    const sListingEntry* entry = Build(kSetupMenuFactory, "Crisp");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->fGroups.empty());
    fFlow.fForeign = true;
    entry = Build(kSetupMenuFactory, "Crisp");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Rows(FindGroup(*entry, "Sharpness")), (std::vector<std::string>{"Amount: 150 / 0"}));
    // The default's entry stays empty for a foreign file too, although its amount of 150 is the
    // one listed for "Crisp".
    entry = Build(kSetupMenuFactory, "Default");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->fGroups.empty());
}

TEST(AdjustmentListingNumbers, Functions)
{
    EXPECT_DOUBLE_EQ(CAdjustmentBrowserListing::Log2(8.0), 3.0);
    EXPECT_DOUBLE_EQ(CAdjustmentBrowserListing::Exp2(-1.0), 0.5);
    // The inputs sit on both sides of the bends. The line falls by 4 per unit up to 0.5 and by 2
    // after it: 3.0 to 1.0, then 1.0 to 0.5 at 0.75. The first value of the pair falls by 0.5 per
    // unit up to 1 and by 0.25 after it. The second holds 0.5 through 0.75, is 0 at 1 and then
    // rises by 0.5 per unit, reaching 6.5 at 14.
    const struct {
        double fX, fLine, fFirst, fSecond;
        int32_t fStep;
    } cases[] = {
        {0.0, 3.0, 1.0, 0.5, 9},  {0.5, 1.0, 0.75, 0.5, 9},  {0.75, 0.5, 0.625, 0.5, 9},
        {1.0, 0.0, 0.5, 0.0, 9},  {3.0, -4.0, 0.0, 1.0, 15}, {7.0, -12.0, -1.0, 3.0, 20},
        {14.0, -26.0, -2.75, 6.5, 35},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fX);
        EXPECT_DOUBLE_EQ(CAdjustmentBrowserListing::PiecewiseLine(c.fX), c.fLine);
        double first = 0, second = 0;
        CAdjustmentBrowserListing::PiecewisePair(c.fX, first, second);
        EXPECT_DOUBLE_EQ(first, c.fFirst);
        EXPECT_DOUBLE_EQ(second, c.fSecond);
        EXPECT_EQ(CAdjustmentBrowserListing::Step(c.fX), c.fStep);
    }
}
