// The failures a photographer meets, each through the real window on its own display, buses and
// card image: a capture folder that cannot be written, an application killed during an import, a
// card pulled out during an import, a disk that fills during an import, and a damaged capture on
// the card. Each says clearly what happened,
// loses nothing that was finished, leaves nothing half-written under a final name, and (but the
// damaged capture) ends with the next run completing.
#include "ApplicationHarness.h"
#include "ScenarioSteps.h"
#include "FolderWatch.h"
#include "SamePicture.h"
#include "UCardWriter.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace scenario_steps;

// A tmpfs of `megabytes` at `folder` (made), for a capture folder the test can fill or make
// read-only; unmounted when the object goes, before the test's home is removed.
struct sSmallDisk {
    sSmallDisk(const std::string& folder, int megabytes) : fFolder(folder)
    {
        fs::create_directories(folder);
        fMounted =
            mount("zr-captures", folder.c_str(), "tmpfs", 0, ("size=" + std::to_string(megabytes) + "m").c_str()) == 0;
    }
    ~sSmallDisk()
    {
        if (fMounted)
            umount2(fFolder.c_str(), MNT_DETACH);
    }
    std::string fFolder;
    bool fMounted = false;
};

}   // namespace

TEST(ApplicationFailures, AReadOnlyCaptureFolderIsRefusedBeforeAnyTask)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CApplicationScenario scenario("ReadOnlyCaptureFolder");
    if (!scenario.Ready())
        GTEST_SKIP() << scenario.Why();
    std::string cardRoot;
    const std::vector<std::string> names = SmallCard({kGoodRows[0], kGoodRows[1]}, cardRoot);
    ASSERT_EQ(names.size(), 2u);
    const std::string captures = scenario.Folder() + "/Captures";
    const sSmallDisk disk(captures, 64);
    ASSERT_TRUE(disk.fMounted);
    SetCaptureFolder(captures);
    ASSERT_EQ(mount(nullptr, captures.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    ASSERT_TRUE(StartWithCard(scenario, cardRoot, names.size()));

    ASSERT_TRUE(scenario.Click("importButton"));
    const std::string expected = "The folder \"" + captures + "\" cannot be written";
    const sWindowState alert = WaitForAlert(scenario, expected, 30s);
    ASSERT_TRUE(alert.fRead) << Describe(scenario.LastUnmet());
    scenario.Screenshot("cannot-write-alert");
    EXPECT_FALSE(alert.Shown("progressBar")) << "no task started";
    DismissAlert(scenario);
    const sWindowState after = scenario.State();
    EXPECT_EQ(after.Text("cardInfo"), "2 raw files on QM_CARD");
    EXPECT_TRUE(after.Control("importButton").fEnabled);
    EXPECT_TRUE(CaptureFiles(captures).fByCapture.empty());
    EXPECT_EQ(scenario.DiskCalls().find("Unmount"), std::string::npos) << "the card stays";

    // Writable again: the next run completes.
    ASSERT_EQ(mount(nullptr, captures.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    ASSERT_TRUE(RunToTheEnd(scenario));
    scenario.Screenshot("next-run-done");
    const sCaptureFiles files = CaptureFiles(captures);
    for (const std::string& name : names)
        EXPECT_EQ(files.fByCapture.count(name) ? files.fByCapture.at(name) : std::set<std::string>{},
                  kImportedWithFastPreview)
            << name;
}

TEST(ApplicationFailures, ACardPulledOutDuringAnImportStopsTheRunKeepsWhatWasFinishedAndPutBackOffersTheRest)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CApplicationScenario scenario("CardPulled");
    if (!scenario.Ready())
        GTEST_SKIP() << scenario.Why();
    std::string cardRoot;
    const std::vector<std::string> names = SmallCard(kGoodRows, cardRoot);
    ASSERT_EQ(names.size(), kGoodRows.size());
    const std::string captures = scenario.Folder() + "/Captures";
    SetCaptureFolder(captures);
    ASSERT_TRUE(StartWithCard(scenario, cardRoot, names.size()));
    if (!scenario.Card()->fFuse)
        GTEST_SKIP() << "the card is no FAT image here (" << scenario.Card()->fWhy << "): it cannot be pulled";

    // Pulled while the second capture is imported: the daemon dies and the mount goes.
    ASSERT_TRUE(scenario.Click("importButton"));
    const sWindowState second = scenario.WaitFor(
        [](const sWindowState& s) { return s.Text("progressMessage").rfind("1 of ", 0) == 0; }, 120s);
    ASSERT_TRUE(second.fRead) << Describe(scenario.LastUnmet());
    scenario.Card()->Unmount();
    const sWindowState alert = WaitForAlert(scenario, "The card was removed while \"", 120s);
    ASSERT_TRUE(alert.fRead) << Describe(scenario.LastUnmet()) << scenario.ApplicationLog()
                             << "application's exit status " << scenario.ExitStatus() << ", its output:\n"
                             << scenario.ApplicationOutput();
    scenario.Screenshot("card-removed-alert");
    const sAlertState* removed = AlertStarting(alert, "The card was removed while \"");
    ASSERT_NE(removed, nullptr);
    bool named = false;
    for (const std::string& name : names)
        named = named || removed->fText.find("\"" + name + "\"") != std::string::npos;
    EXPECT_TRUE(named) << removed->fText;
    EXPECT_NE(removed->fInformative.find("Could not import or export"), std::string::npos) << removed->fInformative;
    // Put back at once, before the alert is answered: the card goes and comes at the same place
    // within the moment the window gathers the changes of the volumes in.
    ASSERT_TRUE(scenario.MountCard(cardRoot)) << scenario.Why();
    DismissAlert(scenario);

    // What earlier tasks finished is whole; nothing half-written stands under a final name.
    const sCaptureFiles pulled = CaptureFiles(captures);
    ExpectOnlyFinishedCaptures(pulled);
    size_t finished = 0;
    for (const auto& [name, kinds] : pulled.fByCapture)
        finished += kinds == kImportedWithFastPreview;
    EXPECT_GE(finished, 1u);
    EXPECT_LT(finished, names.size());

    // The card put back: the rest is offered, and that run completes.
    const std::string rest = CardLine(names.size() - finished);
    const sWindowState back = scenario.WaitFor(
        [&](const sWindowState& s) { return s.Text("cardInfo") == rest && s.Control("importButton").fEnabled; }, 60s);
    ASSERT_TRUE(back.fRead) << "expected \"" << rest << "\"\n" << Describe(scenario.LastUnmet());
    scenario.Screenshot("card-back");
    ASSERT_TRUE(RunToTheEnd(scenario));
    scenario.Screenshot("next-run-done");
    const sCaptureFiles files = CaptureFiles(captures);
    for (const std::string& name : names)
        EXPECT_EQ(files.fByCapture.count(name) ? files.fByCapture.at(name) : std::set<std::string>{},
                  kImportedWithFastPreview)
            << name;
    EXPECT_TRUE(files.fHidden.empty());
}

TEST(ApplicationFailures, ADiskThatFillsDuringAnImportIsNamedAndTheRunCompletesOnceSpaceIsFreed)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CApplicationScenario scenario("DiskFull");
    if (!scenario.Ready())
        GTEST_SKIP() << scenario.Why();
    std::string cardRoot;
    const std::vector<std::string> names = SmallCard(kGoodRows, cardRoot);
    ASSERT_EQ(names.size(), kGoodRows.size());
    const std::string captures = scenario.Folder() + "/Captures";
    const sSmallDisk disk(captures, 64);
    ASSERT_TRUE(disk.fMounted);
    SetCaptureFolder(captures);
    ASSERT_TRUE(StartWithCard(scenario, cardRoot, names.size()));

    // Filled by another program after the window showed room enough, to 32 KB short of full: the
    // first import runs out of space. (The first import of a small card is over before a change of
    // the status line can be caught reliably, so the disk is filled just before Import.)
    EXPECT_NE(scenario.State().Text("sizeRequired").find("free"), std::string::npos);
    const std::string filler = captures + "/filler";
    {
        struct statvfs room {};
        ASSERT_EQ(statvfs(captures.c_str(), &room), 0);
        const uint64_t free = uint64_t(room.f_bavail) * room.f_frsize;
        std::ofstream out(filler, std::ios::binary);
        const std::string block(1 << 20, '\0');
        for (uint64_t left = free > 32768 ? free - 32768 : 0; left > 0 && out;) {
            const size_t n = size_t(std::min<uint64_t>(left, block.size()));
            out.write(block.data(), std::streamsize(n));
            left -= n;
        }
    }
    ASSERT_TRUE(scenario.Click("importButton"));
    const sWindowState alert = WaitForAlert(scenario, "The disk is full: \"", 120s);
    ASSERT_TRUE(alert.fRead) << Describe(scenario.LastUnmet()) << scenario.ApplicationOutput();
    scenario.Screenshot("disk-full-alert");
    const sAlertState* full = AlertStarting(alert, "The disk is full: \"");
    ASSERT_NE(full, nullptr);
    EXPECT_NE(full->fText.find(" left."), std::string::npos) << full->fText;
    bool named = false;
    for (const std::string& name : names)
        named = named || full->fText.find("\"" + name + "\"") != std::string::npos;
    EXPECT_TRUE(named) << full->fText;
    DismissAlert(scenario);
    fs::remove(filler);
    ExpectOnlyFinishedCaptures(CaptureFiles(captures));

    // Space freed: after a failed run the card's captures are offered again when a preset is
    // chosen (here DNG, the menu's first item, by its keys), and that run completes.
    ASSERT_TRUE(scenario.Click("presetMenu"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(scenario.Key("Home"));
    ASSERT_TRUE(scenario.Key("Return"));
    ASSERT_TRUE(scenario
                    .WaitFor(
                        [](const sWindowState& s) {
                            return s.Control("presetMenu").fCurrent == "DNG" && s.Control("importButton").fEnabled;
                        },
                        30s)
                    .fRead)
        << Describe(scenario.LastUnmet());
    ASSERT_TRUE(RunToTheEnd(scenario));
    scenario.Screenshot("next-run-done");
    const sCaptureFiles files = CaptureFiles(captures);
    for (const std::string& name : names)
        EXPECT_EQ(files.fByCapture.count(name) ? files.fByCapture.at(name) : std::set<std::string>{},
                  (std::set<std::string>{"Raw.localized/.vxf", "DNG.localized/.dng"}))
            << name;
    EXPECT_TRUE(files.fHidden.empty());
}

TEST(ApplicationFailures, ADamagedCaptureStopsTheRunWithTheImportsOwnText)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CApplicationScenario scenario("DamagedCapture");
    if (!scenario.Ready())
        GTEST_SKIP() << scenario.Why();
    std::string cardRoot;
    const std::vector<std::string> names = SmallCard({kGoodRows[0], kDamagedRow}, cardRoot);
    ASSERT_EQ(names.size(), 2u);
    const std::string captures = scenario.Folder() + "/Captures";
    SetCaptureFolder(captures);
    ASSERT_TRUE(StartWithCard(scenario, cardRoot, names.size()));

    ASSERT_TRUE(scenario.Click("importButton"));
    const std::string expected = "\"" + names[1] + "\" could not be imported or exported: ";
    const sWindowState alert = WaitForAlert(scenario, expected, 120s);
    ASSERT_TRUE(alert.fRead) << Describe(scenario.LastUnmet());
    scenario.Screenshot("damaged-alert");
    const std::string text = AlertStarting(alert, expected)->fText.substr(expected.size());
    // The import's own reason, not the bare "Failed".
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "Failed");
    DismissAlert(scenario);

    // The damaged capture left nothing; the other one, when its turn came first, is whole; the
    // card is not ejected after a failed run.
    const sCaptureFiles files = CaptureFiles(captures);
    EXPECT_EQ(files.fByCapture.count(names[1]), 0u);
    ExpectOnlyFinishedCaptures(files);
    EXPECT_EQ(scenario.DiskCalls().find("Unmount"), std::string::npos);
    const sWindowState after = scenario.State();
    EXPECT_FALSE(after.Shown("progressBar"));
}

namespace {

// The files under final names below `folder` (hidden temporaries apart), relative to it. With
// `watch`, each folder is watched before its entries are read.
std::set<std::string> FinalFilesBelow(const std::string& folder, CFolderWatch* watch = nullptr)
{
    std::set<std::string> files;
    std::error_code error;
    if (watch)
        watch->Watch(folder);
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (std::error_code kind; watch && it->is_directory(kind))
            watch->Watch(it->path().string());
        const std::string name = it->path().filename().string();
        if (it->is_regular_file() && it->path().parent_path().filename() != ".localized" && name[0] != '.')
            files.insert(fs::relative(it->path(), folder).string());
    }
    return files;
}

// The hidden temporaries in the folders of the capture folder (the folders' own strings apart)
// with their sizes. With `watch`, each folder is watched before its entries are read.
std::map<std::string, uintmax_t> HiddenTemporariesBelow(const std::string& folder, CFolderWatch* watch = nullptr)
{
    std::map<std::string, uintmax_t> found;
    std::error_code error;
    if (watch)
        watch->Watch(folder);
    for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (std::error_code kind; watch && it->is_directory(kind))
            watch->Watch(it->path().string());
        const std::string name = it->path().filename().string();
        if (name[0] == '.' && name != ".localized" && it->path().parent_path().filename() != ".localized") {
            std::error_code sizeError;
            const uintmax_t size = fs::file_size(it->path(), sizeError);
            found[it->path().string()] = sizeError ? 0 : size;
        }
    }
    return found;
}

// When the application is killed during a run: as a hidden temporary appears in the raw or the
// preset folder, while one grows (seen larger than at the look before), just after a new final
// name appears, or after a delay drawn from a seeded generator as a share of the uninterrupted
// run's time for what is left.
enum class eKillMoment { kTemporaryAppears, kTemporaryGrows, kFinalNameAppears, kSeededDelay };
struct sKill {
    eKillMoment fMoment;
    uint32_t fSeed = 0;
};
std::string Describe(const sKill& kill)
{
    switch (kill.fMoment) {
    case eKillMoment::kTemporaryAppears:
        return "a hidden temporary appearing";
    case eKillMoment::kTemporaryGrows:
        return "a hidden temporary growing";
    case eKillMoment::kFinalNameAppears:
        return "a final name appearing";
    case eKillMoment::kSeededDelay:
        return "the delay of seed " + std::to_string(kill.fSeed);
    }
    return {};
}

struct sPresetRun {
    uint64_t fIndex;            // the "Export Preset" default
    const char* fExtension;     // of its exported files
};
constexpr sPresetRun kFastPreviewRun{3, ".jpg"};
constexpr sPresetRun kDngRun{0, ".dng"};

// The application is killed at each of `kills` in turn during runs of `preset` (restarted before
// each but the first): afterwards every file under a final name holds the uninterrupted run's
// picture, each restart offers exactly the captures left, and the last one finishes them.
void KillDuringRunsAndRestart(const std::string& name, const sPresetRun& preset, const std::vector<sKill>& kills)
{
    CApplicationScenario scenario(name);
    if (!scenario.Ready())
        GTEST_SKIP() << scenario.Why();
    std::string cardRoot;
    const std::vector<std::string> names = SmallCard(kGoodRows, cardRoot);
    ASSERT_EQ(names.size(), kGoodRows.size());

    // The uninterrupted run, into a capture folder of its own, timed for the seeded delays.
    const std::string reference = scenario.Folder() + "/Reference";
    SetCaptureFolder(reference, preset.fIndex);
    ASSERT_TRUE(StartWithCard(scenario, cardRoot, names.size()));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunToTheEnd(scenario));
    const auto runTime = std::chrono::steady_clock::now() - started;
    const std::set<std::string> all = FinalFilesBelow(reference);
    ASSERT_EQ(all.size(), names.size() * 2);
    scenario.StopApplication();

    // Every file under a final name is whole: it holds the uninterrupted run's picture.
    const std::string captures = scenario.Folder() + "/Captures";
    const auto expectWholeFiles = [&](const std::string& moment) {
        for (const std::string& file : FinalFilesBelow(captures)) {
            EXPECT_EQ(all.count(file), 1u) << moment << ": " << file;
            if (all.count(file))
                EXPECT_TRUE(SamePicture(reference + "/" + file, captures + "/" + file, scenario.Folder()))
                    << moment << ": " << file;
        }
    };
    // The captures without their exported file.
    const auto capturesLeft = [&] {
        const std::set<std::string> finals = FinalFilesBelow(captures);
        size_t left = 0;
        for (const std::string& capture : names)
            left += std::none_of(finals.begin(), finals.end(), [&](const std::string& f) {
                return f.ends_with("/" + capture + preset.fExtension);
            });
        return left;
    };
    // Starts the application, which offers the `left` captures.
    const auto startOffering = [&](size_t left, const std::string& why) {
        if (!scenario.StartApplication()) {
            ADD_FAILURE() << why << ": " << scenario.ApplicationOutput();
            return false;
        }
        const bool offered = scenario
                                 .WaitFor(
                                     [&](const sWindowState& s) {
                                         return s.Text("cardInfo") == CardLine(left) &&
                                                s.Control("importButton").fEnabled;
                                     },
                                     60s)
                                 .fRead;
        if (!offered)
            ADD_FAILURE() << why << ", " << left << " left: " << Describe(scenario.LastUnmet());
        return offered;
    };
    SetCaptureFolder(captures, preset.fIndex);
    ASSERT_TRUE(scenario.MountCard(cardRoot)) << scenario.Why();
    ASSERT_TRUE(startOffering(names.size(), "the first start"));

    size_t left = names.size();
    for (size_t k = 0; k < kills.size() && left > 0; ++k) {
        const sKill& kill = kills[k];
        const std::string moment = Describe(kill);
        if (k > 0)
            ASSERT_TRUE(startOffering(left, "the start before killing at " + moment));
        const size_t finalsBefore = FinalFilesBelow(captures).size();
        // The seed's first draw of the standard Mersenne twister (the same on every library),
        // as a share between 5 and 70 percent.
        std::mt19937 generator(kill.fSeed);
        const double share = 0.05 + 0.65 * double(generator()) / 4294967296.0;
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(runTime * share * double(left) /
                                                                                 double(names.size()));
        ASSERT_TRUE(scenario.Click("importButton"));
        const auto clicked = std::chrono::steady_clock::now();
        std::map<std::string, uintmax_t> lastSizes;
        bool seen = false;
        // Between two looks the test waits for the next change in the capture folder's folders
        // (or the application's end), not in a busy loop that would take a processor from it.
        CFolderWatch watch;
        while (!seen && std::chrono::steady_clock::now() < clicked + 120s) {
            auto bound = 5ms;
            switch (kill.fMoment) {
            case eKillMoment::kTemporaryAppears:
                seen = !HiddenTemporariesBelow(captures, &watch).empty();
                break;
            case eKillMoment::kTemporaryGrows: {
                const std::map<std::string, uintmax_t> sizes = HiddenTemporariesBelow(captures, &watch);
                for (const auto& [path, size] : sizes)
                    seen = seen || (lastSizes.count(path) && size > lastSizes[path] && lastSizes[path] > 0);
                lastSizes = sizes;
                break;
            }
            case eKillMoment::kFinalNameAppears:
                seen = FinalFilesBelow(captures, &watch).size() > finalsBefore;
                break;
            case eKillMoment::kSeededDelay: {
                const auto now = std::chrono::steady_clock::now();
                seen = now >= clicked + delay;
                bound = std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(clicked + delay - now));
                break;
            }
            }
            if (!seen) {
                if (kill.fMoment == eKillMoment::kSeededDelay)
                    std::this_thread::sleep_for(bound);
                else
                    watch.Wait(scenario.ApplicationPid(), bound);
            }
        }
        ASSERT_TRUE(seen) << moment;
        scenario.KillApplication();
        left = capturesLeft();
        std::printf("Killed at %s (%lld ms after Import): %zu files under final names, %s, %zu captures left\n",
                    moment.c_str(),
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                     clicked)
                        .count(),
                    FinalFilesBelow(captures).size(),
                    HiddenTemporariesBelow(captures).empty() ? "no hidden temporary" : "hidden temporaries left",
                    left);
        expectWholeFiles(moment);
    }

    // The last restart offers the rest and finishes it: every file is there and whole; only
    // hidden temporaries of the killed runs may remain beside them.
    if (left > 0) {
        ASSERT_TRUE(startOffering(left, "the last start"));
        ASSERT_TRUE(RunToTheEnd(scenario));
        scenario.Screenshot("restart-done");
    }
    EXPECT_EQ(FinalFilesBelow(captures), all);
    expectWholeFiles("after the restart");
}

}   // namespace

TEST(ApplicationFailures, AKilledApplicationLeavesOnlyWholeFilesAndItsRestartFinishesTheRun)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    KillDuringRunsAndRestart("Killed", kFastPreviewRun,
                             {{eKillMoment::kTemporaryAppears}, {eKillMoment::kFinalNameAppears}, {eKillMoment::kSeededDelay, 7}});
}

TEST(ApplicationFailures, AKilledApplicationDuringDngExportsLeavesOnlyWholeFilesAndItsRestartFinishesTheRun)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    KillDuringRunsAndRestart("KilledDng", kDngRun,
                             {{eKillMoment::kTemporaryGrows}, {eKillMoment::kSeededDelay, 11}, {eKillMoment::kSeededDelay, 23}});
}
