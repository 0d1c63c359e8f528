// The program without a display: "--check-display" says whether a window can be shown, and
// "--demo" imports a generated card below the volumes root and exports it with each preset in
// turn on Qt's offscreen platform, printing its progress and saving a picture of each step.
#include "ExternalProgram.h"
#include "TestHome.h"
#include "UCardWriter.h"
#include "UXdgFolders.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A small card of the default card's captures at the given places below `root`/volumes, its
// dark files in the test home's support folder.
std::string WriteSmallCard(const std::string& root, const std::vector<size_t>& rows)
{
    sCardParameters card;
    card.fRoot = root + "/volumes";
    card.fStitchedTypes = false;
    card.fSizeDivisor = 16;
    card.fMissingSensorFiles.clear();
    const std::vector<sCardCapture> all = DefaultCardCaptures(card);
    std::vector<sCardCapture> chosen;
    for (size_t row : rows)
        chosen.push_back(all.at(row));
    std::string why;
    EXPECT_EQ(WriteCard(card, chosen, &why), 0) << why;
    const std::string support = XdgFolders::ApplicationSupport();
    fs::create_directories(support);
    // The dark files beside the card are no volume of the card's: they go where the application
    // reads them.
    if (fs::exists(card.fRoot + "/Calibration")) {
        for (const auto& entry : fs::directory_iterator(card.fRoot + "/Calibration"))
            fs::copy_file(entry.path(), support + "/" + entry.path().filename().string(),
                          fs::copy_options::overwrite_existing);
        fs::remove_all(card.fRoot + "/Calibration");
    }
    return card.fRoot;
}

std::vector<std::string> CaptureNames(const std::vector<size_t>& rows)
{
    sCardParameters card;
    const std::vector<sCardCapture> all = DefaultCardCaptures(card);
    std::vector<std::string> names;
    for (size_t row : rows)
        names.push_back(all.at(row).fName);
    return names;
}

sCommandResult RunDemo(const std::string& volumes, const std::string& destination)
{
    return RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ZR_VOLUMES_ROOT='" + volumes + "' '" +
                      ZR_APPLICATION "' --demo '" + destination + "'");
}

// The folders each capture's files lie in, by capture name.
std::map<std::string, std::set<std::string>> FilesByCapture(const std::string& destination)
{
    std::map<std::string, std::set<std::string>> found;
    for (const auto& entry : fs::recursive_directory_iterator(destination))
        if (entry.is_regular_file() && entry.path().extension() != ".png" && entry.path().extension() != ".strings") {
            EXPECT_GT(entry.file_size(), 0u) << entry.path();
            found[entry.path().stem().string()].insert(entry.path().parent_path().filename().string() + "/" +
                                                       entry.path().extension().string());
        }
    return found;
}

// The lines printed after `heading`, up to the next line that does not start with two spaces.
std::vector<std::string> ListAfter(const std::string& output, const std::string& heading)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == heading)
            inside = true;
        else if (inside && line.rfind("  ", 0) == 0)
            lines.push_back(line.substr(2));
        else
            inside = false;
    }
    return lines;
}

}   // namespace

TEST(DemoRun, ImportsTheCardAndExportsItWithEveryPresetPrintingEachStep)
{
    UseTestHome();
    const std::string root = NewScratchFolder();
    const std::vector<size_t> rows = {0, 1, 3, 5};
    const std::string volumes = WriteSmallCard(root, rows);
    const std::string destination = root + "/Captures";
    const sCommandResult result = RunDemo(volumes, destination);
    ASSERT_EQ(result.fStatus, 0) << result.fOutput;
    EXPECT_NE(result.fOutput.find("Card: 4 raw files on QM_CARD"), std::string::npos) << result.fOutput;
    EXPECT_NE(result.fOutput.find("Demo finished."), std::string::npos);

    // Every capture imported once and exported with each preset, into its month's folders.
    const std::set<std::string> wanted = {"Raw.localized/.vxf", "JPEG Fast Preview.localized/.jpg", "DNG.localized/.dng",
                                          "JPEG Full Size.localized/.jpg", "JPEG Medium Size.localized/.jpg"};
    const auto found = FilesByCapture(destination);
    for (const std::string& name : CaptureNames(rows)) {
        ASSERT_TRUE(found.count(name)) << name;
        EXPECT_EQ(found.at(name), wanted) << name;
    }
    EXPECT_EQ(found.size(), rows.size()) << "nothing else in the capture folder";
    EXPECT_EQ(ListAfter(result.fOutput, "Files written:").size(), rows.size() * 5);

    // Each preset's run in turn: its status lines name the captures, its progress never falls.
    std::istringstream in(result.fOutput);
    std::string line;
    std::vector<std::string> presets;
    int last = -1, falls = 0, statusLines = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Preset: ", 0) == 0) {
            presets.push_back(line.substr(8));
            last = -1;
        } else if (line.rfind("Progress: ", 0) == 0) {
            const int percent = std::stoi(line.substr(10));
            falls += percent < last;
            last = percent;
        } else if (line.rfind("Status: ", 0) == 0 && line.find("A0001001") != std::string::npos)
            ++statusLines;
    }
    EXPECT_EQ(presets, (std::vector<std::string>{"JPEG Fast Preview", "DNG", "JPEG Full Size", "JPEG Medium Size"}));
    EXPECT_EQ(falls, 0);
    EXPECT_GE(statusLines, 4) << "a status line naming the running capture in every run";

    // A picture of every step, each a PNG of the window.
    const std::vector<std::string> shots = ListAfter(result.fOutput, "Screenshots:");
    ASSERT_GE(shots.size(), 2u + 4u * 3u) << "start, card seen, and chosen, running and done for each preset";
    for (const std::string& shot : shots) {
        std::ifstream png(shot, std::ios::binary);
        char magic[8] = {};
        png.read(magic, 8);
        EXPECT_EQ(std::string(magic + 1, 3), "PNG") << shot;
    }
    EXPECT_NE(shots.back().find("jpeg-medium-size-done"), std::string::npos) << shots.back();
}

TEST(DemoRun, AFailedTaskIsPrintedWithItsAlertAndEndsTheDemoWithAFailure)
{
    UseTestHome();
    const std::string root = NewScratchFolder();
    // The default card's damaged capture in second place.
    const std::vector<size_t> rows = {0, 11};
    const std::string volumes = WriteSmallCard(root, rows);
    const std::string destination = root + "/Captures";
    const sCommandResult result = RunDemo(volumes, destination);
    EXPECT_NE(result.fStatus, 0) << result.fOutput;
    const std::string damaged = CaptureNames(rows)[1];
    EXPECT_NE(result.fOutput.find("Alert: \"" + damaged + "\" could not be imported or exported"), std::string::npos)
        << result.fOutput;
    // The alert carries the job's own reason, and the catalogue is never asked for it.
    EXPECT_EQ(result.fOutput.find("could not be imported or exported: Failed"), std::string::npos) << result.fOutput;
    EXPECT_EQ(result.fOutput.find("Missing localizable string"), std::string::npos) << result.fOutput;
    EXPECT_NE(result.fOutput.find("Demo failed."), std::string::npos);
    // Nothing of the damaged capture stands under a final name; the other one, when its turn
    // came before it (the card's folder order decides), is complete.
    const auto found = FilesByCapture(destination);
    EXPECT_EQ(found.count(damaged), 0u);
    for (const auto& [name, files] : found)
        EXPECT_EQ(files.size(), 5u) << name;
}

TEST(DemoRun, CheckDisplayAnswersWhetherAWindowCanBeShown)
{
    CXvfbDisplay display;
    struct sCase {
        const char* fWhat;
        std::string fEnvironment;
        bool fShown;
    };
    std::vector<sCase> cases = {
        {"offscreen platform", "QT_QPA_PLATFORM=offscreen", true},
        {"no display at all", "", false},
        {"an X display nobody serves", "DISPLAY=:4093 QT_QPA_PLATFORM=xcb", false},
    };
    if (display.Available())
        cases.push_back({"virtual X display", "DISPLAY=" + display.Display() + " QT_QPA_PLATFORM=xcb", true});
    else
        std::printf("No virtual X display (%s): its case is left out.\n", display.Why().c_str());
    for (const sCase& c : cases) {
        const sCommandResult result = RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                                 c.fEnvironment + " '" ZR_APPLICATION "' --check-display");
        EXPECT_EQ(result.fStatus == 0, c.fShown) << c.fWhat << ": " << result.fOutput;
    }
}
