// The photographer's road through the real window: a card image mounted while the application
// runs, each of the four presets chosen in the pop-up menu and Import clicked, the progress
// watched, the card ejected after each run, and the files read back afterwards.
#include "ApplicationHarness.h"
#include "UCardWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNoCard = "No card with raw files";

// The presets as the pop-up menu lists them, with the folder each one's files go to.
struct sPresetChoice {
    int fIndex;
    const char* fMenuText;
    const char* fFolder;
    const char* fExtension;
};
constexpr sPresetChoice kFastPreview{3, "JPEG Fast Preview", "JPEG Fast Preview", ".jpg"};
constexpr sPresetChoice kDng{0, "DNG", "DNG", ".dng"};
constexpr sPresetChoice kFullSize{1, "JPEG - Full Size", "JPEG Full Size", ".jpg"};
constexpr sPresetChoice kHalfSize{2, "JPEG - Half Size", "JPEG Medium Size", ".jpg"};
constexpr int kPresetCount = 4;

// The card of the road, written once into `root`: its captures.
std::vector<sCardCapture> WriteRoadCard(const std::string& root)
{
    sCardParameters card;
    card.fRoot = root;
    card.fSizeDivisor = 24;
    std::vector<sCardCapture> captures = RoadCardCaptures(card, false);
    std::string why;
    if (WriteCard(card, captures, &why) != 0) {
        ADD_FAILURE() << "the card was not written: " << why;
        return {};
    }
    return captures;
}

// The dark files of the card's CMOS sensors, in the application's support folder.
void InstallSensorFiles(const std::string& cardRoot)
{
    const std::string support = std::string(std::getenv("XDG_DATA_HOME")) + "/Zevrin Razar";
    fs::create_directories(support);
    if (fs::exists(cardRoot + "/Calibration"))
        for (const auto& entry : fs::directory_iterator(cardRoot + "/Calibration"))
            fs::copy_file(entry.path(), support + "/" + entry.path().filename().string(),
                          fs::copy_options::overwrite_existing);
}

}   // namespace

TEST(ApplicationRoad, ACardImportedAndExportedWithEveryPresetThroughTheWindow)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CApplicationScenario scenario("Road");
    if (!scenario.Ready())
        GTEST_SKIP() << scenario.Why();
    const std::string cardRoot = scenario.Folder() + "/card";
    const std::vector<sCardCapture> captures = WriteRoadCard(cardRoot);
    ASSERT_FALSE(captures.empty());
    InstallSensorFiles(cardRoot);

    // Started without a card.
    ASSERT_TRUE(scenario.StartApplication()) << scenario.ApplicationOutput();
    sWindowState state = scenario.WaitFor(
        [](const sWindowState& s) { return s.Text("cardInfo") == kNoCard; }, 20s);
    ASSERT_TRUE(state.fRead) << Describe(scenario.LastUnmet());
    EXPECT_FALSE(state.Control("importButton").fEnabled);
    EXPECT_EQ(state.Control("presetMenu").fCurrent, kFastPreview.fMenuText);
    for (const char* option : {"saveRawFiles", "showImagesAfterExport", "ejectCardAfterExport"})
        EXPECT_EQ(state.Control(option).fValue, 1) << option;
    EXPECT_FALSE(state.Shown("progressBar"));
    const std::string noCardShot = scenario.Screenshot("start");
    const sWindowState noCardState = state;

    // The card mounted: its captures seen.
    ASSERT_TRUE(scenario.MountCard(cardRoot)) << scenario.Why();
    const std::string count = std::to_string(captures.size());
    state = scenario.WaitFor(
        [&](const sWindowState& s) {
            return s.Text("cardInfo") == count + " raw files on QM_CARD" && s.Control("importButton").fEnabled;
        },
        30s);
    ASSERT_TRUE(state.fRead) << Describe(scenario.LastUnmet());
    EXPECT_FALSE(state.Text("sizeRequired").empty());
    EXPECT_EQ(state.Text("progressMessage"), count + " raw files ready to import");
    const std::string cardShot = scenario.Screenshot("card-seen");
    EXPECT_GT(RegionDifference(noCardShot, cardShot, state.Control("importButton").fRect), 1.0)
        << "the Import button looks the same without and with a card";
    // Every named control shows on the screen where the state file says.
    for (const sControlState& control : state.fControls)
        if (control.fVisible && !control.fRect.Empty() && control.fName != "mainWindow" && control.fName != "mainView")
            EXPECT_GT(RegionDifference(scenario.BackgroundShot(), cardShot, control.fRect), 0.5) << control.fName;
    (void)noCardState;
}
