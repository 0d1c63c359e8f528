#pragma once
// The steps the window's scenarios share: a small card written once per suite, the capture
// folder set in the stored preferences, the files a run left, the alerts, and a run from Import
// to its end.
#include "ApplicationHarness.h"
#include "UCardWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

namespace scenario_steps {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kNoCard = "No card with raw files";

// The card line offering `count` captures.
inline std::string CardLine(size_t count)
{
    return count == 1 ? std::string("One raw file on QM_CARD") : std::to_string(count) + " raw files on QM_CARD";
}
// The default card's rows: accepted captures, and the one damaged in its lossless data.
inline const std::vector<size_t> kGoodRows = {0, 1, 3, 5};
inline constexpr size_t kDamagedRow = 11;

// A card of the default card's rows at 1/`divisor` of the sensors' sizes (small by default), its
// dark files copied into the application's support
// folder; the captures' names, and in `root` the card's folder. The card is written once for the
// suite: each test runs in a child process whose home lies in the suite process's temporary
// folder, where the first test with these rows leaves the card (written under a name of its own
// and renamed whole) for the later ones, which only read it. A test run outside such a child
// keeps its card in its own home.
inline std::vector<std::string> SmallCard(const std::vector<size_t>& rows, std::string& root, int32_t divisor = 24)
{
    sCardParameters card;
    card.fStitchedTypes = false;
    card.fSizeDivisor = divisor;
    card.fMissingSensorFiles.clear();
    std::string key = divisor == 24 ? "zr-small-card" : "zr-card-" + std::to_string(divisor);
    for (size_t row : rows)
        key += "-" + std::to_string(row);
    const char* child = std::getenv(zr_mount_namespace::kChildVariable);
    const bool inChild = child && std::string(child) == "1";
    root = ((inChild ? fs::path(TestRoot()).parent_path() : fs::path(TestRoot())) / key).string();
    card.fRoot = root + ".writing-" + std::to_string(getpid());
    const std::vector<sCardCapture> all = DefaultCardCaptures(card);
    std::vector<sCardCapture> chosen;
    std::vector<std::string> names;
    for (size_t row : rows) {
        chosen.push_back(all.at(row));
        names.push_back(all.at(row).fName);
    }
    if (!fs::exists(root)) {
        std::string why;
        std::error_code error;
        if (WriteCard(card, chosen, &why) != 0) {
            ADD_FAILURE() << "the card was not written: " << why;
            fs::remove_all(card.fRoot, error);
            return {};
        }
        fs::rename(card.fRoot, root, error);
        if (error) {
            ADD_FAILURE() << "the card was not kept at " << root << ": " << error.message();
            return {};
        }
    }
    const std::string support = std::string(std::getenv("XDG_DATA_HOME")) + "/Zevrin Razar";
    fs::create_directories(support);
    if (fs::exists(root + "/Calibration"))
        for (const auto& entry : fs::directory_iterator(root + "/Calibration"))
            fs::copy_file(entry.path(), support + "/" + entry.path().filename().string(),
                          fs::copy_options::overwrite_existing);
    return names;
}

// The capture folder the application starts with, and the export preset when given (its
// "Export Preset" index), as its stored preferences.
inline void SetCaptureFolder(const std::string& folder, std::optional<uint64_t> preset = {})
{
    fs::create_directories(folder);
    const std::string config = std::getenv("XDG_CONFIG_HOME");
    fs::create_directories(config);
    WriteWholeFile(config + "/Zevrin Razar.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                   "<plist version=\"1.0\">\n<dict>\n\t<key>destination</key>\n\t<string>" +
                       folder + "</string>\n" +
                       (preset ? "\t<key>Export Preset</key>\n\t<integer>" + std::to_string(*preset) + "</integer>\n"
                               : std::string()) +
                       "</dict>\n</plist>\n");
}

// The files below the capture folder by capture name (their folder and extension), the hidden
// entries apart, and whether a hidden file or a temporary import lies there.
struct sCaptureFiles {
    std::map<std::string, std::set<std::string>> fByCapture;
    std::vector<std::string> fHidden;
};
inline sCaptureFiles CaptureFiles(const std::string& folder)
{
    sCaptureFiles files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file() || it->path().parent_path().filename() == ".localized")
            continue;
        if (name[0] == '.' || name.rfind("Zevrin_tempImport_", 0) == 0) {
            files.fHidden.push_back(it->path().string());
            continue;
        }
        EXPECT_GT(it->file_size(), 0u) << it->path();
        files.fByCapture[it->path().stem().string()].insert(it->path().parent_path().filename().string() + "/" +
                                                            it->path().extension().string());
    }
    return files;
}

inline const std::set<std::string> kImportedWithFastPreview = {"Raw.localized/.vxf", "JPEG Fast Preview.localized/.jpg"};

// What a finished capture of a fast-preview run left; no partial file of any other.
inline void ExpectOnlyFinishedCaptures(const sCaptureFiles& files)
{
    for (const auto& [name, kinds] : files.fByCapture)
        EXPECT_TRUE(kinds == kImportedWithFastPreview || kinds == std::set<std::string>{"Raw.localized/.vxf"})
            << name << " left " << kinds.size() << " file(s)";
    EXPECT_TRUE(files.fHidden.empty()) << files.fHidden.front();
}

// The alert whose text starts with `start`, once shown.
inline sWindowState WaitForAlert(CApplicationScenario& scenario, const std::string& start, std::chrono::seconds limit = 120s)
{
    return scenario.WaitFor(
        [&](const sWindowState& s) {
            for (const sAlertState& alert : s.fAlerts)
                if (alert.fText.rfind(start, 0) == 0)
                    return true;
            return false;
        },
        limit);
}

inline const sAlertState* AlertStarting(const sWindowState& state, const std::string& start)
{
    for (const sAlertState& alert : state.fAlerts)
        if (alert.fText.rfind(start, 0) == 0)
            return &alert;
    return nullptr;
}

// Answers the open alert with its first button; the auto-launch question a run's end may ask
// after it is answered with Cancel.
inline void DismissAlert(CApplicationScenario& scenario)
{
    ASSERT_TRUE(scenario.Click("button0"));
    const sWindowState next = scenario.WaitFor(
        [](const sWindowState& s) { return s.fAlerts.empty() || s.Shown("autoLaunchPanel"); }, 20s);
    ASSERT_TRUE(next.fRead) << Describe(scenario.LastUnmet());
    if (next.Shown("autoLaunchPanel")) {
        ASSERT_TRUE(scenario.Click("autoLaunchCancel"));
        ASSERT_TRUE(scenario.WaitFor([](const sWindowState& s) { return s.fAlerts.empty(); }, 20s).fRead)
            << Describe(scenario.LastUnmet());
    }
}

// Starts the application and mounts the card; true once Import is enabled for `count` captures.
inline bool StartWithCard(CApplicationScenario& scenario, const std::string& cardRoot, size_t count)
{
    if (!scenario.StartApplication()) {
        ADD_FAILURE() << scenario.ApplicationOutput();
        return false;
    }
    if (!scenario.MountCard(cardRoot)) {
        ADD_FAILURE() << scenario.Why();
        return false;
    }
    const sWindowState seen = scenario.WaitFor(
        [&](const sWindowState& s) {
            return s.Text("cardInfo") == CardLine(count) &&
                   s.Control("importButton").fEnabled;
        },
        60s);
    if (!seen.fRead)
        ADD_FAILURE() << Describe(scenario.LastUnmet());
    return seen.fRead;
}

// Waits for the run that goes on to end with the card ejected (the auto-launch question, when
// asked, answered with Cancel); false when it did not.
inline bool WaitForTheEnd(CApplicationScenario& scenario)
{
    const sWindowState ended = scenario.WaitFor(
        [](const sWindowState& s) {
            return s.Shown("autoLaunchPanel") ||
                   (!s.Shown("progressBar") && s.fAlerts.empty() && s.Text("cardInfo") == kNoCard);
        },
        300s);
    if (!ended.fRead) {
        ADD_FAILURE() << Describe(scenario.LastUnmet()) << scenario.ApplicationOutput();
        return false;
    }
    if (ended.Shown("autoLaunchPanel")) {
        scenario.Click("autoLaunchCancel");
        if (!scenario.WaitFor([](const sWindowState& s) { return !s.Shown("autoLaunchPanel") && s.Text("cardInfo") == kNoCard; },
                              60s)
                 .fRead) {
            ADD_FAILURE() << Describe(scenario.LastUnmet());
            return false;
        }
    }
    return true;
}

// Answers the auto-launch question with Cancel when it is asked; false when it stays.
inline bool DeclineAutoLaunch(CApplicationScenario& scenario)
{
    if (!scenario.State().Shown("autoLaunchPanel"))
        return true;
    scenario.Click("autoLaunchCancel");
    return scenario.WaitFor([](const sWindowState& s) { return !s.Shown("autoLaunchPanel"); }, 20s).fRead;
}

// The whole start of a scenario with one card: the card of `rows` written (see SmallCard),
// <scenario folder>/Captures made the capture folder (with the export preset when given), the
// application started and the card mounted, Import enabled for its captures. The captures' names
// and in `captures` the capture folder; no names (and a failure added) when a step failed.
inline std::vector<std::string> StartWithSmallCard(CApplicationScenario& scenario, const std::vector<size_t>& rows,
                                                   std::string& captures, std::optional<uint64_t> preset = {},
                                                   int32_t divisor = 24)
{
    std::string cardRoot;
    const std::vector<std::string> names = SmallCard(rows, cardRoot, divisor);
    if (names.size() != rows.size()) {
        ADD_FAILURE() << "the card holds " << names.size() << " of " << rows.size() << " captures";
        return {};
    }
    captures = scenario.Folder() + "/Captures";
    SetCaptureFolder(captures, preset);
    return StartWithCard(scenario, cardRoot, names.size()) ? names : std::vector<std::string>();
}

// Clicks Import and waits for the run's end as WaitForTheEnd does.
inline bool RunToTheEnd(CApplicationScenario& scenario)
{
    return scenario.Click("importButton") && WaitForTheEnd(scenario);
}

}   // namespace scenario_steps
