// The photographer's road through the real window: a card image mounted while the application
// runs, each of the four presets chosen in the pop-up menu and Import clicked, the progress
// watched, the card ejected after each run, and the files read back afterwards.
#include "ApplicationHarness.h"
#include "ExportedPictures.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LibRawDecode.h"
#include "SamePicture.h"
#include "UCardWriter.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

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
constexpr sPresetChoice kFullSize{1, "JPEG Full Size", "JPEG Full Size", ".jpg"};
constexpr sPresetChoice kHalfSize{2, "JPEG Medium Size", "JPEG Medium Size", ".jpg"};
constexpr int kPresetCount = 4;

// The card of the road, written once into `root`: its captures.
std::vector<sCardCapture> WriteRoadCard(const std::string& root)
{
    sCardParameters card;
    card.fRoot = root;
    // Small captures of at least 300 pixels on the longer side, enough for the pictures' checks.
    int32_t shortest = INT32_MAX;
    for (const int32_t type : {4, 6, 7, 15}) {
        const sGeneratorSensor sensor = GeneratorSensorForType(type);
        shortest = std::min(shortest, std::max(sensor.fWidth, sensor.fHeight));
    }
    card.fSizeDivisor = std::max(1, shortest / 320);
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

// What the test saw of one run through the window.
struct sRunSeen {
    bool fEnded = false;
    std::vector<int> fValues;               // the progress bar's values, in order
    std::set<std::string> fMessages;        // the status lines shown while it ran
    std::vector<std::string> fShots;        // the mid-run screenshots
    sRect fBar;
    sWindowState fEnd;
};

// Clicks Import and watches the run until the progress bar goes: its values, its status lines,
// and a screenshot each time the bar passes another quarter.
sRunSeen RunImport(CApplicationScenario& scenario, const std::string& step)
{
    sRunSeen seen;
    if (!scenario.Click("importButton"))
        return seen;
    bool visible = false;
    int quarter = 1;
    const sWindowState end = scenario.WaitFor(
        [&](const sWindowState& s) { return visible && !s.Shown("progressBar"); }, 600s,
        [&](const sWindowState& s) {
            const sControlState& bar = s.Control("progressBar");
            if (!bar.fVisible)
                return;
            visible = true;
            seen.fBar = bar.fRect;
            if (bar.fValue && (seen.fValues.empty() || seen.fValues.back() != *bar.fValue))
                seen.fValues.push_back(*bar.fValue);
            seen.fMessages.insert(s.Text("progressMessage"));
            if (bar.fValue && *bar.fValue >= quarter * 250 && *bar.fValue < 1000 && quarter < 4) {
                seen.fShots.push_back(scenario.Screenshot(step + "-mid-run-" + std::to_string(quarter)));
                while (quarter < 4 && *bar.fValue >= quarter * 250)
                    ++quarter;
            }
        });
    seen.fEnded = end.fRead;
    seen.fEnd = end.fRead ? end : scenario.LastUnmet();
    return seen;
}

// How many lines of `text` hold `word`.
size_t CountLines(const std::string& text, const std::string& word)
{
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        count += line.find(word) != std::string::npos;
    return count;
}

// The month folder of a capture: the year and month of its file's date as the mount reports it,
// in local time.
std::string MonthFolderOf(const std::string& file)
{
    struct stat status {};
    if (stat(file.c_str(), &status) != 0)
        return {};
    struct tm local {};
    localtime_r(&status.st_mtime, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m.localized", &local);
    return name;
}

// Every file below `folder`, by path.
std::set<std::string> FilesBelow(const std::string& folder)
{
    std::set<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (!it->is_directory())
            files.insert(it->path().string());
    return files;
}

// The files of the road below `folder` (VXF and exports, by path from the folder), leaving out
// the folders' strings files and the demonstration's pictures.
std::set<std::string> RoadFilesBelow(const std::string& folder)
{
    std::set<std::string> files;
    for (const std::string& file : FilesBelow(folder)) {
        const std::string relative = fs::relative(file, folder).string();
        if (fs::path(file).parent_path().filename() != ".localized" && !relative.starts_with("Screenshots/"))
            files.insert(relative);
    }
    return files;
}

// The files of the road against the card: one VXF and one file per preset for each capture, in
// its month's folders, read back by independent readers and judged as pictures; nothing else.
void CheckRoadFiles(const std::string& captureFolder, const std::vector<sCardCapture>& captures,
                    const std::map<std::string, std::string>& months, const std::string& scratch)
{
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    const sPresetChoice presets[] = {kDng, kFullSize, kHalfSize, kFastPreview};
    std::set<std::string> expected;
    std::string dngs;
    // The tags of every VXF and JPEG, read by one run of exiftool.
    std::vector<std::string> tagged;
    for (const sCardCapture& c : captures) {
        const std::string month = captureFolder + "/" + months.at(c.fName);
        tagged.push_back(month + "/Raw.localized/" + c.fName + ".vxf");
        for (const sPresetChoice& preset : presets)
            if (preset.fIndex != kDng.fIndex)
                tagged.push_back(month + "/" + preset.fFolder + ".localized/" + c.fName + preset.fExtension);
    }
    const auto tagsOf = ExiftoolTagsOfEach(tagged);
    for (const sCardCapture& c : captures) {
        SCOPED_TRACE(c.fName);
        const std::string month = captureFolder + "/" + months.at(c.fName);
        const std::string vxf = month + "/Raw.localized/" + c.fName + ".vxf";
        expected.insert(vxf);
        ASSERT_TRUE(fs::exists(vxf)) << vxf;
        // The VXF opens with its raw data, its capture record and its preview.
        int32_t width = 0, height = 0;
        const std::vector<uint16_t> mosaic = ActiveMosaic(vxf, width, height);
        ASSERT_FALSE(mosaic.empty());
        {
            CRawImageFile document(CFileSpec(vxf.c_str(), CFileSpec::kAccessReadOnly), false, 0);
            CRawImageFile::CTempOpen open(&document, true);
            ASSERT_FALSE(open.Failed());
            const CSourceInfo* source = document.GetSourceInfo();
            EXPECT_TRUE(source && source->GetCaptureInfo());
            int32_t previewWidth = 0, previewHeight = 0;
            EXPECT_EQ(document.ReadPreview(nullptr, previewWidth, previewHeight), 0);
            EXPECT_GT(previewWidth * previewHeight, 0);
        }
        const std::map<std::string, std::string>& vxfTags = tagsOf.at(vxf);
        for (const sPresetChoice& preset : presets) {
            SCOPED_TRACE(preset.fFolder);
            const std::string path = month + "/" + preset.fFolder + ".localized/" + c.fName + preset.fExtension;
            expected.insert(path);
            ASSERT_TRUE(fs::exists(path)) << path;
            sPixels image;
            if (preset.fIndex == kDng.fIndex) {
                dngs += " '" + path + "'";
                // LibRaw reads the VXF's mosaic within its active area (an identified lens on a
                // corrected sensor moves the non-green sites).
                const sLibRawImage decoded = DecodeWithLibRaw(path);
                ASSERT_TRUE(decoded.fError.empty()) << decoded.fError;
                ASSERT_EQ(decoded.fWidth, width);
                ASSERT_EQ(decoded.fHeight, height / 2 * 2);
                size_t differing = 0, differingGreen = 0;
                for (size_t i = 0; i < decoded.fSamples.size(); ++i)
                    if (decoded.fSamples[i] != mosaic[i]) {
                        ++differing;
                        differingGreen += decoded.fGreen[i] ? 1 : 0;
                    }
                EXPECT_EQ(differingGreen, 0u);
                if (c.fParameters.fLens != eGeneratorLens::kIdentified)
                    EXPECT_EQ(differing, 0u);
                image = RenderWithLibRaw(path, scratch);
            } else {
                image = DecodeJpeg(path, scratch);
                EXPECT_EQ(image.fStatus, 0);
                EXPECT_EQ(image.fMessages, "");
                const std::map<std::string, std::string>& tags = tagsOf.at(path);
                EXPECT_EQ(AnyGroup(tags, "ProfileDescription"), "sRGB IEC61966-2.1");
                const sCaptureParameters& p = c.fParameters;
                EXPECT_EQ(AnyGroup(tags, "ISO"), std::to_string(p.fIso));
                // The XMP values and IPTC datasets the VXF holds are carried on.
                for (const char* tag : {"Creator", "Rating", "By-line", "Keywords"})
                    EXPECT_EQ(AnyGroup(tags, tag), AnyGroup(vxfTags, tag)) << tag;
                if (!p.fIptc.empty())
                    EXPECT_NE(AnyGroup(tags, "By-line"), "") << path;
                EXPECT_EQ(!AnyGroup(tags, "GPSLatitude").empty(), p.fGps);
                if (p.fGps)
                    EXPECT_NEAR(std::atof(AnyGroup(tags, "GPSLatitude").c_str()), p.fGpsLatitude, 1e-4);
            }
            // The picture against the scene.
            ASSERT_FALSE(image.fRgb.empty()) << image.fMessages;
            const sPictureTruth truth = JudgePicture(image, c.fParameters);
            EXPECT_GT(truth.fNeutral.fCount, size_t(image.fWidth) * image.fHeight / 8);
            EXPECT_LE(std::abs(truth.fNeutral.fRedMinusGreen), 2.0);
            EXPECT_LE(std::abs(truth.fNeutral.fBlueMinusGreen), 2.0);
            EXPECT_TRUE(truth.fGreyRises);
            EXPECT_TRUE(truth.fColumnLines.empty()) << "columns" << LineList(truth.fColumnLines);
            EXPECT_TRUE(truth.fRowLines.empty()) << "rows" << LineList(truth.fRowLines);
            if (preset.fIndex == kFullSize.fIndex) {
                EXPECT_LE(truth.fMeanDeltaE, 3.0);
                EXPECT_LE(truth.fWorstDeltaE, 6.0);
            }
        }
    }
    const sCommandResult check = RunCommand("exiftool -validate -warning -a" + dngs);
    EXPECT_FALSE(HasValidationError(check.fOutput)) << check.fOutput;

    // Nothing else in the capture folder but the folders' strings files.
    for (const std::string& file : FilesBelow(captureFolder))
        if (!expected.count(file))
            EXPECT_EQ(fs::path(file).parent_path().filename(), ".localized") << file;
    // No temporary file of the import left.
    for (const std::string& file : FilesBelow(std::getenv("TMPDIR")))
        EXPECT_FALSE(fs::path(file).filename().string().starts_with("Zevrin_tempImport_")) << file;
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
    std::map<std::string, std::string> months;
    for (const sCardCapture& c : captures)
        months[c.fName] = MonthFolderOf(scenario.VolumesRoot() + "/QM_CARD/DCIM/100QUELL/" + c.fName + ".KVW");
    EXPECT_GT(RegionDifference(noCardShot, cardShot, state.Control("importButton").fRect), 1.0)
        << "the Import button looks the same without and with a card";
    // Every named control shows on the screen where the state file says, inside the window.
    const sRect window = state.Control("mainWindow").fRect;
    std::vector<const sControlState*> shown;
    std::vector<sRect> places;
    for (const sControlState& control : state.fControls)
        if (control.fVisible && !control.fRect.Empty() && control.fName != "mainWindow" && control.fName != "mainView") {
            shown.push_back(&control);
            places.push_back(control.fRect);
        }
    const std::vector<double> differences = RegionDifferences(scenario.BackgroundShot(), cardShot, places);
    for (size_t i = 0; i < shown.size(); ++i) {
        const sControlState& control = *shown[i];
        EXPECT_GT(differences[i], 0.5) << control.fName;
        const sRect& r = control.fRect;
        EXPECT_TRUE(r.fX >= window.fX && r.fY >= window.fY && r.fX + r.fWidth <= window.fX + window.fWidth &&
                    r.fY + r.fHeight <= window.fY + window.fHeight)
            << control.fName << " lies outside the window";
    }
    (void)noCardState;

    // Each preset in turn; the third run leaves the card mounted.
    const sPresetChoice runs[] = {kFastPreview, kDng, kFullSize, kHalfSize};
    std::string capturesFolder;
    for (int run = 0; run < kPresetCount; ++run) {
        const sPresetChoice& preset = runs[run];
        const bool eject = run != 2;
        SCOPED_TRACE(preset.fMenuText);
        const std::string step = std::string(preset.fFolder).substr(preset.fFolder[0] == 'J' ? 5 : 0);
        std::string name = step;
        std::replace(name.begin(), name.end(), ' ', '-');
        if (state.Control("presetMenu").fCurrent != preset.fMenuText) {
            ASSERT_TRUE(scenario.ChoosePopUpItem("presetMenu", preset.fIndex, kPresetCount));
            state = scenario.WaitFor([&](const sWindowState& s) {
                return s.Control("presetMenu").fCurrent == preset.fMenuText && s.Control("importButton").fEnabled;
            }, 20s);
            ASSERT_TRUE(state.fRead) << Describe(scenario.LastUnmet());
        }
        if ((state.Control("ejectCardAfterExport").fValue == 1) != eject) {
            ASSERT_TRUE(scenario.ClickCheckBox("ejectCardAfterExport"));
            state = scenario.WaitFor([&](const sWindowState& s) {
                return (s.Control("ejectCardAfterExport").fValue == 1) == eject;
            }, 10s);
            ASSERT_TRUE(state.fRead) << Describe(scenario.LastUnmet());
        }
        const size_t notifications = CountLines(scenario.NotificationCalls(), "Notify");
        const size_t requests = CountLines(scenario.OpenerRequests(), "request");
        const std::string diskCalls = scenario.DiskCalls();

        const sRunSeen seen = RunImport(scenario, name);
        ASSERT_TRUE(seen.fEnded) << Describe(seen.fEnd) << scenario.ApplicationOutput();
        EXPECT_TRUE(std::is_sorted(seen.fValues.begin(), seen.fValues.end()))
            << testing::PrintToString(seen.fValues);
        EXPECT_GE(seen.fValues.size(), 3u) << testing::PrintToString(seen.fValues);
        bool named = false;
        for (const sCardCapture& c : captures)
            for (const std::string& message : seen.fMessages)
                named = named || message.ends_with("Working on " + c.fName);
        EXPECT_TRUE(named) << testing::PrintToString(seen.fMessages);
        // A picture taken just after the run ended shows no bar (the optimised build may end a run
        // between the read of the window's state and its picture): the pictures that show the bar
        // show it filling.
        const std::vector<double> fills = ProgressFills(seen.fShots, seen.fBar);
        size_t previous = fills.size();
        for (size_t i = 0; i < fills.size(); ++i) {
            if (fills[i] == 0)
                continue;
            if (previous < fills.size())
                EXPECT_GT(fills[i], fills[previous]) << seen.fShots[previous] << " and " << seen.fShots[i];
            previous = i;
        }

        // After the first run: the auto-launch question, answered OK.
        if (run == 0) {
            state = scenario.WaitFor([](const sWindowState& s) { return s.Shown("autoLaunchOK"); }, 30s);
            ASSERT_TRUE(state.fRead) << Describe(scenario.LastUnmet());
            ASSERT_EQ(state.fAlerts.size(), 1u);
            const std::string shot = scenario.Screenshot(name + "-auto-launch-question");
            EXPECT_GT(RegionDifference(scenario.BackgroundShot(), shot, state.fAlerts[0].fRect), 1.0);
            ASSERT_TRUE(scenario.Click("autoLaunchOK"));
            state = scenario.WaitFor([](const sWindowState& s) { return !s.Shown("autoLaunchOK"); }, 10s);
            ASSERT_TRUE(state.fRead) << Describe(scenario.LastUnmet());
            // The card registered, and the agent's autostart entry installed.
            const std::string config = std::getenv("XDG_CONFIG_HOME");
            EXPECT_TRUE(fs::exists(config + "/autostart/zevrin-razar-card-agent.desktop"));
            bool registry = false;
            for (const auto& entry : fs::recursive_directory_iterator(config))
                registry = registry || entry.path().filename().string().ends_with(".AutoLaunch.plist");
            EXPECT_TRUE(registry) << "no registry of auto-launched cards in " << config;
        }
        bool askedAgain = false;
        const auto asked = [&](const sWindowState& s) { askedAgain = askedAgain || s.Shown("autoLaunchOK"); };
        if (eject) {
            // Ejected: the disk service unmounted the card and powered its drive off.
            const auto ejected = [&] { return scenario.DiskCalls().substr(diskCalls.size()).find("PowerOff") != std::string::npos; };
            state = scenario.WaitFor(
                [&](const sWindowState& s) { return s.Text("cardInfo") == kNoCard && ejected(); }, 30s, asked);
            ASSERT_TRUE(state.fRead) << Describe(scenario.LastUnmet());
            const std::string calls = scenario.DiskCalls().substr(diskCalls.size());
            EXPECT_EQ(calls, "Unmount /org/freedesktop/UDisks2/block_devices/sdb\n"
                             "PowerOff /org/freedesktop/UDisks2/drives/sdb_drive\n");
        } else {
            // The card stays; the search finds nothing left for this preset.
            state = scenario.WaitFor([](const sWindowState& s) {
                return s.Text("cardInfo") == kNoCard && !s.Control("importButton").fEnabled;
            }, 30s, asked);
            ASSERT_TRUE(state.fRead) << Describe(scenario.LastUnmet());
            EXPECT_EQ(scenario.DiskCalls(), diskCalls);
        }
        EXPECT_FALSE(state.Shown("progressBar"));
        EXPECT_TRUE(state.fAlerts.empty()) << Describe(state);
        scenario.Screenshot(name + "-end");
        EXPECT_EQ(CountLines(scenario.NotificationCalls(), "Notify"), notifications + 1) << scenario.NotificationCalls();
        EXPECT_EQ(CountLines(scenario.OpenerRequests(), "request"), requests + 1) << scenario.OpenerRequests();
        EXPECT_FALSE(askedAgain) << "the auto-launch question came again";

        if (run + 1 < kPresetCount) {
            // The next preset chosen, then the card put back when it was ejected: every capture
            // is offered again (for a card left in, as exports of the VXF files only).
            const sPresetChoice& next = runs[run + 1];
            ASSERT_TRUE(scenario.ChoosePopUpItem("presetMenu", next.fIndex, kPresetCount));
            state = scenario.WaitFor(
                [&](const sWindowState& s) { return s.Control("presetMenu").fCurrent == next.fMenuText; }, 20s);
            ASSERT_TRUE(state.fRead) << Describe(scenario.LastUnmet());
            if (eject) {
                // Put back as a hand does, after the window's two seconds of gathering mount
                // changes: a card out and in again within them is one unchanged mount to it.
                std::this_thread::sleep_for(3s);
                ASSERT_TRUE(scenario.MountCard(cardRoot)) << scenario.Why();
            }
            state = scenario.WaitFor([&](const sWindowState& s) {
                return s.Text("cardInfo") == count + " raw files on QM_CARD" && s.Control("importButton").fEnabled;
            }, 30s);
            ASSERT_TRUE(state.fRead) << Describe(scenario.LastUnmet())
                                     << RunCommand("grep Volumes /proc/self/mountinfo; ls -la '" + scenario.VolumesRoot() +
                                                   "/QM_CARD' '" + scenario.VolumesRoot() + "/QM_CARD/DCIM/100QUELL' | head -5").fOutput
                                     << scenario.ApplicationOutput().substr(0, 3000);
        }
    }
    EXPECT_EQ(scenario.QuitApplication(), 0) << scenario.ApplicationOutput();
    const std::string captureFolder = state.Text("destinationField");
    const std::string windowFiles = fs::exists(captureFolder + ".localized") ? captureFolder + ".localized" : captureFolder;
    CheckRoadFiles(windowFiles, captures, months, scenario.Folder());

    // The same card through the headless demonstration: it prints its lines and writes the same
    // files, holding the same pictures. (No window runs now to gather the card's going and coming:
    // it is put back at once.)
    ASSERT_TRUE(scenario.MountCard(cardRoot)) << scenario.Why();
    const std::string demoFiles = scenario.Folder() + "/demo-captures";
    EXPECT_EQ(scenario.RunDemo(demoFiles, 600s), 0) << scenario.ApplicationOutput();
    const std::string printed = scenario.ApplicationOutput();
    for (const sCardCapture& c : captures)
        EXPECT_NE(printed.find("Working on " + c.fName), std::string::npos) << c.fName;
    const std::set<std::string> names = RoadFilesBelow(windowFiles);
    EXPECT_EQ(names.size(), captures.size() * (1 + kPresetCount));
    EXPECT_EQ(RoadFilesBelow(demoFiles), names);
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    for (const std::string& name : names)
        if (fs::exists(demoFiles + "/" + name))
            EXPECT_TRUE(SamePicture(windowFiles + "/" + name, demoFiles + "/" + name, scenario.Folder())) << name;
}
