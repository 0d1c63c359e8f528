// What the window does with a run, through the real window on its own display, buses and card
// image: a run keeps the settings it started with whatever is clicked, scrolled or typed during
// it; its final status stays in the window; a cancelled run restarted does again nothing that was
// finished; and a run that fails tells why before any picture is opened, and opens none.
#include "ApplicationHarness.h"
#include "ScenarioSteps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace scenario_steps;

namespace {

// The number of requests the pictures' default opener received.
size_t OpenerRequestCount(const CApplicationScenario& scenario)
{
    const std::string log = scenario.OpenerRequests();
    size_t count = 0;
    for (size_t at = log.find("request\n"); at != std::string::npos; at = log.find("request\n", at + 1))
        ++count;
    return count;
}

// Whether the state shows an alert other than the auto-launch question a run's end may ask.
bool AlertBesidesAutoLaunch(const sWindowState& state)
{
    for (const sAlertState& alert : state.fAlerts)
        if (alert.fText.rfind("Should ", 0) != 0)
            return true;
    return false;
}

const std::set<std::string> kImportedWithFullSize = {"Raw.localized/.vxf", "JPEG Full Size.localized/.jpg"};

// The settings that shape a run, each disabled while it goes on.
constexpr const char* kRunSettings[] = {"presetMenu", "chooseButton", "saveRawFiles", "showImagesAfterExport",
                                        "ejectCardAfterExport"};

}   // namespace

TEST(ApplicationWindow, ARunKeepsItsSettingsThroughClicksWheelAndKeysAndItsEndStaysInTheWindow)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CApplicationScenario scenario("RunKeepsItsSettings");
    if (!scenario.Ready())
        GTEST_SKIP() << scenario.Why();
    // Captures large enough for a full-size run that lasts while the test tries the controls.
    std::string captures;
    const std::vector<std::string> names = StartWithSmallCard(scenario, kGoodRows, captures, 1, 6);
    ASSERT_EQ(names.size(), kGoodRows.size());
    const std::string fullSize = scenario.State().Control("presetMenu").fCurrent;
    ASSERT_EQ(scenario.State().Control("presetMenu").fValue, 1);

    // The wheel passing over the preset menu changes no setting.
    ASSERT_TRUE(scenario.Scroll("presetMenu", 2));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(scenario.State().Control("presetMenu").fValue, 1) << "the wheel changed the preset";

    // During the run every setting is locked; a click on the menu, its keys and the wheel
    // change nothing.
    ASSERT_TRUE(scenario.Click("importButton"));
    const sWindowState running = scenario.WaitFor([](const sWindowState& s) { return s.Shown("progressBar"); }, 60s);
    ASSERT_TRUE(running.fRead) << Describe(scenario.LastUnmet());
    scenario.Screenshot("running");
    for (const char* setting : kRunSettings)
        EXPECT_FALSE(running.Control(setting).fEnabled) << setting << " is enabled during the run";
    EXPECT_FALSE(running.Control("importButton").fEnabled);
    scenario.Click("presetMenu");
    std::this_thread::sleep_for(300ms);
    scenario.Key("Home");
    scenario.Key("Return");
    scenario.Scroll("presetMenu", -3);
    std::this_thread::sleep_for(300ms);
    // A fast machine may end the run before the tries: then only the states during it count.
    const sWindowState tried = scenario.State();
    const bool triedDuringTheRun = tried.Shown("progressBar");
    if (triedDuringTheRun) {
        EXPECT_EQ(tried.Control("presetMenu").fValue, 1) << "the preset changed during the run";
        EXPECT_FALSE(tried.Control("importButton").fEnabled) << "Import lit up beside Cancel";
    } else {
        std::printf("The run ended before the controls were tried: their states during it are checked.\n");
    }
    EXPECT_FALSE(AlertBesidesAutoLaunch(tried)) << Describe(tried);
    scenario.Screenshot("running-after-clicks");
    ASSERT_TRUE(WaitForTheEnd(scenario));

    // The final status stays where the run showed it.
    const sWindowState ended = scenario.State();
    scenario.Screenshot("ended");
    EXPECT_TRUE(ended.Shown("progressMessage")) << Describe(ended);
    EXPECT_EQ(ended.Text("progressMessage").rfind("4 of 4 files exported.", 0), 0u) << ended.Text("progressMessage");
    EXPECT_FALSE(ended.Shown("progressBar"));
    if (triedDuringTheRun)
        EXPECT_EQ(ended.Control("presetMenu").fCurrent, fullSize);
    for (const char* setting : kRunSettings)
        EXPECT_TRUE(ended.Control(setting).fEnabled) << setting;

    // One run of one preset: full-size pictures only, every capture once, shown in one request.
    const sCaptureFiles files = CaptureFiles(captures);
    EXPECT_EQ(files.fByCapture.size(), names.size());
    for (const std::string& name : names)
        EXPECT_EQ(files.fByCapture.count(name) ? files.fByCapture.at(name) : std::set<std::string>{},
                  kImportedWithFullSize)
            << name;
    for (int waited = 0; waited < 100 && OpenerRequestCount(scenario) == 0; ++waited)
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(OpenerRequestCount(scenario), 1u) << scenario.OpenerRequests();
}

TEST(ApplicationWindow, ACancelledRunShowsItsStatusOpensNothingAndItsRestartRedoesNothingFinished)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CApplicationScenario scenario("CancelledRunRestarted");
    if (!scenario.Ready())
        GTEST_SKIP() << scenario.Why();
    std::string captures;
    const std::vector<std::string> names = StartWithSmallCard(scenario, kGoodRows, captures);
    ASSERT_EQ(names.size(), kGoodRows.size());

    // Cancelled once the first capture is exported.
    ASSERT_TRUE(scenario.Click("importButton"));
    const sWindowState first = scenario.WaitFor(
        [](const sWindowState& s) { return s.Text("progressMessage").rfind("1 of ", 0) == 0; }, 120s);
    ASSERT_TRUE(first.fRead) << Describe(scenario.LastUnmet());
    ASSERT_TRUE(scenario.Click("doneButton"));
    const sWindowState cancelled =
        scenario.WaitFor([](const sWindowState& s) { return !s.Shown("progressBar"); }, 60s);
    ASSERT_TRUE(cancelled.fRead) << Describe(scenario.LastUnmet());
    scenario.Screenshot("cancelled");
    const std::string status = cancelled.Text("progressMessage");
    if (status.rfind("4 of 4", 0) == 0)
        GTEST_SKIP() << "the run ended before Cancel reached it: " << status;
    EXPECT_TRUE(cancelled.Shown("progressMessage")) << Describe(cancelled);
    EXPECT_NE(status.find("Cancelled"), std::string::npos) << status;
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(OpenerRequestCount(scenario), 0u) << "a cancelled run opened " << scenario.OpenerRequests();
    EXPECT_FALSE(AlertBesidesAutoLaunch(scenario.State())) << Describe(scenario.State());
    ASSERT_TRUE(DeclineAutoLaunch(scenario)) << Describe(scenario.LastUnmet());
    size_t finished = 0;
    for (const auto& [name, kinds] : CaptureFiles(captures).fByCapture)
        finished += kinds == kImportedWithFastPreview;
    EXPECT_GE(finished, 1u);

    // Import lit again by an option toggled twice, with the card's list as it was shown: the
    // restart does only what is left, and no capture is written a second time.
    ASSERT_TRUE(scenario.ClickCheckBox("saveRawFiles"));
    ASSERT_TRUE(scenario.ClickCheckBox("saveRawFiles"));
    ASSERT_TRUE(scenario.WaitFor([](const sWindowState& s) { return s.Control("importButton").fEnabled; }, 20s).fRead)
        << Describe(scenario.LastUnmet());
    ASSERT_TRUE(RunToTheEnd(scenario));
    scenario.Screenshot("restart-ended");
    const sCaptureFiles files = CaptureFiles(captures);
    std::set<std::string> written;
    for (const auto& [name, kinds] : files.fByCapture)
        written.insert(name);
    EXPECT_EQ(written, std::set<std::string>(names.begin(), names.end())) << "a capture was written twice";
    for (const std::string& name : names)
        EXPECT_EQ(files.fByCapture.count(name) ? files.fByCapture.at(name) : std::set<std::string>{},
                  kImportedWithFastPreview)
            << name;
    const std::string restarted = scenario.State().Text("progressMessage");
    const std::string left = std::to_string(names.size() - finished);
    EXPECT_EQ(restarted.rfind(left + " of " + left + " files exported.", 0), 0u) << restarted;
}

TEST(ApplicationWindow, AFailedRunTellsWhyBeforeAnyPictureIsOpenedAndOpensNone)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CApplicationScenario scenario("FailedRunOpensNothing");
    if (!scenario.Ready())
        GTEST_SKIP() << scenario.Why();
    std::string captures;
    const std::vector<std::string> names = StartWithSmallCard(scenario, {kGoodRows[0], kDamagedRow}, captures);
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(scenario.State().Control("showImagesAfterExport").fValue, 1);

    ASSERT_TRUE(scenario.Click("importButton"));
    const std::string expected = "\"" + names[1] + "\" could not be imported or exported: ";
    const sWindowState alert = WaitForAlert(scenario, expected, 120s);
    ASSERT_TRUE(alert.fRead) << Describe(scenario.LastUnmet());
    scenario.Screenshot("alert");
    EXPECT_EQ(OpenerRequestCount(scenario), 0u) << "a viewer was opened with the alert: " << scenario.OpenerRequests();
    DismissAlert(scenario);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(OpenerRequestCount(scenario), 0u) << scenario.OpenerRequests();
    const sWindowState after = scenario.State();
    scenario.Screenshot("after-alert");
    EXPECT_TRUE(after.Shown("progressMessage")) << Describe(after);
    EXPECT_NE(after.Text("progressMessage").find("Could not import or export " + names[1]), std::string::npos)
        << after.Text("progressMessage");
}

TEST(ApplicationWindow, ACardThatCannotBeEjectedIsToldAndTheCardWaitingBesideItIsNamedThenOffered)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CApplicationScenario scenario("WaitingCard");
    if (!scenario.Ready())
        GTEST_SKIP() << scenario.Why();
    // Two folder cards below the volumes root, of other captures each: the disk service knows
    // neither, so neither can be ejected.
    std::string firstRoot, secondRoot;
    ASSERT_EQ(SmallCard({kGoodRows[0], kGoodRows[1]}, firstRoot).size(), 2u);
    ASSERT_EQ(SmallCard({kGoodRows[2], kGoodRows[3]}, secondRoot).size(), 2u);
    const std::string captures = scenario.Folder() + "/Captures";
    SetCaptureFolder(captures);
    ASSERT_TRUE(scenario.StartApplication()) << scenario.ApplicationOutput();
    std::filesystem::copy(firstRoot + "/QM_CARD", scenario.VolumesRoot() + "/FIRST", std::filesystem::copy_options::recursive);
    ASSERT_TRUE(scenario
                    .WaitFor([](const sWindowState& s) {
                        return s.Text("cardInfo") == "2 raw files on FIRST" && s.Control("importButton").fEnabled;
                    }, 60s)
                    .fRead)
        << Describe(scenario.LastUnmet());

    // A second card while the first one has work: it waits, and the window says so.
    std::filesystem::copy(secondRoot + "/QM_CARD", scenario.VolumesRoot() + "/SECOND",
                          std::filesystem::copy_options::recursive);
    const sWindowState waiting = scenario.WaitFor(
        [](const sWindowState& s) { return s.Text("instructionLabel").find("SECOND") != std::string::npos; }, 30s);
    ASSERT_TRUE(waiting.fRead) << Describe(scenario.LastUnmet());
    scenario.Screenshot("second-card-waiting");
    EXPECT_EQ(waiting.Text("cardInfo"), "2 raw files on FIRST");

    // The run ends; the eject fails and an alert says so; then the waiting card is offered.
    ASSERT_TRUE(scenario.Click("importButton"));
    const sWindowState alert = WaitForAlert(scenario, "The card FIRST could not be ejected", 300s);
    ASSERT_TRUE(alert.fRead) << Describe(scenario.LastUnmet());
    scenario.Screenshot("eject-failed");
    DismissAlert(scenario);
    const sWindowState offered = scenario.WaitFor(
        [](const sWindowState& s) {
            return s.Text("cardInfo") == "2 raw files on SECOND" && s.Control("importButton").fEnabled;
        },
        60s);
    ASSERT_TRUE(offered.fRead) << Describe(scenario.LastUnmet());
    scenario.Screenshot("second-card-offered");
    EXPECT_EQ(offered.Text("instructionLabel").find("SECOND"), std::string::npos) << offered.Text("instructionLabel");
}

TEST(ApplicationWindow, AFuseCardIsOfferedAutoLaunchAndItsRegistrationStartsAnAgentThatExists)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CApplicationScenario scenario("AutoLaunchFuseCard");
    if (!scenario.Ready())
        GTEST_SKIP() << scenario.Why();
    std::string captures;
    ASSERT_EQ(StartWithSmallCard(scenario, {kGoodRows[0]}, captures).size(), 1u);
    if (!scenario.Card()->fFuse)
        GTEST_SKIP() << "the card is no FAT image served by fusefat here (" << scenario.Card()->fWhy << ")";

    // The card mounted by fusefat has its image's identity: the question comes after the run,
    // and promises nothing the window does not have.
    ASSERT_TRUE(scenario.Click("importButton"));
    const sWindowState asked = scenario.WaitFor([](const sWindowState& s) { return s.Shown("autoLaunchOK"); }, 120s);
    ASSERT_TRUE(asked.fRead) << Describe(scenario.LastUnmet()) << scenario.ApplicationLog();
    scenario.Screenshot("auto-launch-question");
    ASSERT_EQ(asked.fAlerts.size(), 1u);
    EXPECT_EQ(asked.fAlerts[0].fText.find("options"), std::string::npos) << asked.fAlerts[0].fText;
    ASSERT_TRUE(scenario.Click("autoLaunchOK"));
    ASSERT_TRUE(scenario.WaitFor([](const sWindowState& s) { return !s.Shown("autoLaunchOK"); }, 20s).fRead)
        << Describe(scenario.LastUnmet());

    // The autostart entry starts the agent, and the agent is there to be started.
    const std::string entry = std::string(std::getenv("XDG_CONFIG_HOME")) + "/autostart/zevrin-razar-card-agent.desktop";
    std::string text;
    for (int waited = 0; waited < 100 && text.empty(); ++waited) {
        text = ReadWholeFile(entry);
        if (text.empty())
            std::this_thread::sleep_for(100ms);
    }
    const size_t exec = text.find("\nExec=");
    ASSERT_NE(exec, std::string::npos) << text;
    std::string program = text.substr(exec + 6, text.find('\n', exec + 6) - exec - 6);
    if (program.size() >= 2 && program.front() == '"')
        program = program.substr(1, program.size() - 2);
    EXPECT_EQ(access(program.c_str(), X_OK), 0) << "the autostart entry starts \"" << program << "\", which is not there";
}
