#pragma once
// The application as a photographer meets it, for the scenario tests: a scenario gets a home of
// its own with the XDG variables, a virtual X display, a private bus standing in for the system
// bus with the disk service's stand-in, a private session bus with a notification daemon and a
// file manager, a volumes root below which a card image is mounted (fusefat; a tmpfs where FUSE
// is missing, said in the output), a recording application as the default opener of pictures,
// and the application `ZevrinRazar` started as a child that writes the state of its window to a
// file (ZR_WIDGET_STATE). The test drives it with xdotool at the places that file gives, and
// takes screenshots of the whole display with ImageMagick's import.
//
// A scenario mounts file systems: its test body starts with ZR_IN_PRIVATE_MOUNT_NAMESPACE() and
// then makes its CApplicationScenario, skipping with Why() when it is not Ready().
#include "CardImage.h"
#include "ExternalProgram.h"
#include "FakeUDisks2.h"
#include "MountNamespace.h"
#include "PrivateBus.h"
#include "TestHome.h"
#include "XvfbDisplay.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// ---- The window's state, as the application writes it ----

struct sRect {
    int fX = 0, fY = 0, fWidth = 0, fHeight = 0;
    int CentreX() const { return fX + fWidth / 2; }
    int CentreY() const { return fY + fHeight / 2; }
    bool Empty() const { return fWidth <= 0 || fHeight <= 0; }
};

struct sControlState {
    std::string fName, fClass, fText, fCurrent;
    sRect fRect;
    bool fVisible = false, fEnabled = false;
    std::optional<int> fValue;
};

struct sAlertState {
    std::string fTitle, fText, fInformative;
    std::vector<std::string> fButtons;
    sRect fRect;
};

struct sWindowState {
    bool fRead = false;   // the file was there and held a document
    std::vector<sControlState> fControls;
    std::vector<sAlertState> fAlerts;

    // The control of this name (the first one listed), or an empty one with no name.
    const sControlState& Control(const std::string& name) const
    {
        static const sControlState kNone;
        for (const sControlState& control : fControls)
            if (control.fName == name)
                return control;
        return kNone;
    }
    bool Has(const std::string& name) const { return !Control(name).fName.empty(); }
    bool Shown(const std::string& name) const { return Control(name).fVisible; }
    const std::string& Text(const std::string& name) const { return Control(name).fText; }
};

inline sRect RectFromJson(const QJsonValue& value)
{
    const QJsonArray a = value.toArray();
    if (a.size() != 4)
        return {};
    return {a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt()};
}

inline sWindowState ParseWindowState(const std::string& bytes)
{
    sWindowState state;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(bytes));
    if (!document.isObject())
        return state;
    const QJsonObject root = document.object();
    for (const QJsonValue& item : root.value("controls").toArray()) {
        const QJsonObject c = item.toObject();
        sControlState control;
        control.fName = c.value("name").toString().toStdString();
        control.fClass = c.value("class").toString().toStdString();
        control.fText = c.value("text").toString().toStdString();
        control.fCurrent = c.value("current").toString().toStdString();
        control.fRect = RectFromJson(c.value("rect"));
        control.fVisible = c.value("visible").toBool();
        control.fEnabled = c.value("enabled").toBool();
        if (c.value("value").isDouble())
            control.fValue = c.value("value").toInt();
        state.fControls.push_back(std::move(control));
    }
    for (const QJsonValue& item : root.value("alerts").toArray()) {
        const QJsonObject a = item.toObject();
        sAlertState alert;
        alert.fTitle = a.value("title").toString().toStdString();
        alert.fText = a.value("text").toString().toStdString();
        alert.fInformative = a.value("informative").toString().toStdString();
        for (const QJsonValue& button : a.value("buttons").toArray())
            alert.fButtons.push_back(button.toString().toStdString());
        alert.fRect = RectFromJson(a.value("rect"));
        state.fAlerts.push_back(std::move(alert));
    }
    state.fRead = true;
    return state;
}

// A short account of the state for a failing test's message.
inline std::string Describe(const sWindowState& state)
{
    if (!state.fRead)
        return "(no window state written)";
    std::string text;
    for (const sControlState& c : state.fControls)
        if (c.fVisible)
            text += "  " + c.fName + (c.fEnabled ? "" : " (disabled)") + ": \"" + c.fText + "\"" +
                    (c.fValue ? " value " + std::to_string(*c.fValue) : std::string()) + "\n";
    for (const sAlertState& a : state.fAlerts)
        text += "  alert \"" + a.fTitle + "\": \"" + a.fText + "\" / \"" + a.fInformative + "\"\n";
    return text;
}

// ---- Pictures of the display ----

// The mean absolute difference of two screenshots' pixels inside each of `rects` (0 to 255), in
// its order, read by one python3; -1 for each when either picture cannot be read.
inline std::vector<double> RegionDifferences(const std::string& one, const std::string& two,
                                             const std::vector<sRect>& rects)
{
    std::string arguments = "'" + one + "' '" + two + "'";
    for (const sRect& rect : rects)
        arguments += " " + std::to_string(rect.fX) + " " + std::to_string(rect.fY) + " " + std::to_string(rect.fWidth) +
                     " " + std::to_string(rect.fHeight);
    const sCommandResult run = RunPythonScript(
        "import sys\nfrom PIL import Image, ImageChops, ImageStat\n"
        "a = Image.open(sys.argv[1]).convert('RGB')\n"
        "b = Image.open(sys.argv[2]).convert('RGB')\n"
        "v = list(map(int, sys.argv[3:]))\n"
        "for i in range(0, len(v), 4):\n"
        "    x, y, w, h = v[i:i + 4]\n"
        "    box = (x, y, x + w, y + h)\n"
        "    print(sum(ImageStat.Stat(ImageChops.difference(a.crop(box), b.crop(box))).mean) / 3)\n",
        arguments);
    std::vector<double> differences;
    std::istringstream lines(run.fOutput);
    for (double d; run.fStatus == 0 && differences.size() < rects.size() && lines >> d;)
        differences.push_back(d);
    if (differences.size() != rects.size())
        differences.assign(rects.size(), -1);
    return differences;
}

// The mean absolute difference of two screenshots' pixels inside `rect` (0 to 255), or -1 when
// either cannot be read.
inline double RegionDifference(const std::string& one, const std::string& two, const sRect& rect)
{
    return RegionDifferences(one, two, {rect}).front();
}

// How far a progress bar is filled in each screenshot, as a fraction of its width, in the
// shots' order, read by one python3: the columns of its middle row, from the left, that show
// the fill's colour (a saturated colour, where the empty groove is grey). -1 for each when a
// picture cannot be read.
inline std::vector<double> ProgressFills(const std::vector<std::string>& shots, const sRect& bar)
{
    std::string arguments = std::to_string(bar.fX) + " " + std::to_string(bar.fY) + " " + std::to_string(bar.fWidth) +
                            " " + std::to_string(bar.fHeight);
    for (const std::string& shot : shots)
        arguments += " '" + shot + "'";
    const sCommandResult run = RunPythonScript(
        "import sys\nfrom PIL import Image\n"
        "x, y, w, h = map(int, sys.argv[1:5])\n"
        "for path in sys.argv[5:]:\n"
        "    p = Image.open(path).convert('RGB')\n"
        "    row = y + h // 2\n"
        "    filled = [max(p.getpixel((c, row))) - min(p.getpixel((c, row))) > 40 for c in range(x, x + w)]\n"
        "    last = max([i for i, f in enumerate(filled) if f], default=-1)\n"
        "    print((last + 1) / w)\n",
        arguments);
    std::vector<double> fills;
    std::istringstream lines(run.fOutput);
    for (double f; run.fStatus == 0 && fills.size() < shots.size() && lines >> f;)
        fills.push_back(f);
    if (fills.size() != shots.size())
        fills.assign(shots.size(), -1);
    return fills;
}

// ---- One scenario ----

class CApplicationScenario {
public:
    // `name` names the scenario's folder of screenshots below the artefacts folder; `volume` is
    // the card's volume name, known to the disk service's stand-in from the start.
    explicit CApplicationScenario(const std::string& name, const std::string& volume = "QM_CARD")
        : fName(name), fVolume(volume)
    {
        for (const char* program : {"xdotool", "import", "xwininfo"})
            if (!HasProgram(program)) {
                fWhy = std::string(program) + " is needed (Debian packages xdotool, imagemagick and x11-utils)";
                return;
            }
        if (!CPrivateBus::Available()) {
            fWhy = CPrivateBus::kNeeds;
            return;
        }
        fDisplay = std::make_unique<CXvfbDisplay>();
        if (!fDisplay->Available()) {
            fWhy = fDisplay->Why();
            return;
        }
        UseTestHome();
        fFolder = NewScratchFolder();
        fHome = std::getenv("HOME");
        fVolumesRoot = fFolder + "/Volumes";
        fStateFile = fFolder + "/window-state.json";
        fArtefacts = std::string(ZR_ARTEFACTS_DIR) + "/" + name;
        std::filesystem::remove_all(fArtefacts);
        std::filesystem::create_directories(fArtefacts);
        std::filesystem::create_directories(fVolumesRoot);
        for (const char* folder : {"/session", "/system"})
            std::filesystem::create_directories(fFolder + folder);
        fSession = std::make_unique<CPrivateBus>(fFolder + "/session");
        if (fSession->Address().empty()) {
            fWhy = "the private session bus did not start";
            return;
        }
        // The disk service knows the card's block device "sdb" mounted at <volumes root>/<volume>.
        sFakeCard card;
        card.fName = "sdb";
        card.fMountPoint = fVolumesRoot + "/" + fVolume;
        card.fCanPowerOff = true;
        fUDisks = std::make_unique<CFakeUDisks2>(fFolder + "/system", std::vector<sFakeCard>{card});
        if (fUDisks->Address().empty()) {
            fWhy = "the private system bus with the disk service did not start";
            return;
        }
        // Should the test process end without its destructors (an abort, a kill), the
        // application, the buses and their services end a second later: a watcher ends them by
        // their recorded pids (tail looks for the test process each second without starting a
        // program each time).
        RunCommand("nohup sh -c 'tail --pid=" + std::to_string(getpid()) +
                       " -f /dev/null; cd \"$0\" && for f in application.pid session/files.pid "
                       "session/notify.pid session/bus.pid system/service.pid system/bus.pid; do [ -s $f ] && kill $(cat $f); done' '" +
                       fFolder + "' >/dev/null 2>&1 &",
                   eErrorOutput::kDrop);
        InstallRecordingOpener();
        // The bare display, for the comparisons of the controls' places.
        fBackground = Screenshot("background");
        fReady = !fBackground.empty();
        if (!fReady)
            fWhy = "no screenshot of the display could be taken";
    }

    ~CApplicationScenario()
    {
        StopApplication();
        fCard.reset();
        fUDisks.reset();
        fSession.reset();
        fDisplay.reset();
    }
    CApplicationScenario(const CApplicationScenario&) = delete;
    CApplicationScenario& operator=(const CApplicationScenario&) = delete;

    bool Ready() const { return fReady; }
    const std::string& Why() const { return fWhy; }
    const std::string& Folder() const { return fFolder; }
    const std::string& Home() const { return fHome; }
    const std::string& VolumesRoot() const { return fVolumesRoot; }
    const std::string& Artefacts() const { return fArtefacts; }
    const std::string& DisplayName() const { return fDisplay->Display(); }
    const std::string& BackgroundShot() const { return fBackground; }
    CPrivateBus& SessionBus() { return *fSession; }
    sCardImage* Card() { return fCard.get(); }

    // The card folder's volume (`cardRoot`/<volume>) as a FAT image mounted at
    // <volumes root>/<volume>. Later calls mount the same image again (after an eject, or after
    // the card was pulled).
    bool MountCard(const std::string& cardRoot)
    {
        const std::string mountPoint = fVolumesRoot + "/" + fVolume;
        if (!fCard) {
            fCard = std::make_unique<sCardImage>();
            if (!fCard->Mount(cardRoot + "/" + fVolume, fFolder + "/" + fVolume + ".img", mountPoint, fVolume)) {
                fWhy = fCard->fWhy;
                return false;
            }
            if (!fCard->fFuse)
                std::printf("The card is a tmpfs filled from its folder, not a FAT image: %s\n", fCard->fWhy.c_str());
            return true;
        }
        bool mounted = false;
        if (fCard->fFuse) {
            mounted = fCard->Remount();
        } else {
            fCard->Unmount();
            mounted = fCard->Mount(cardRoot + "/" + fVolume, fCard->fImage, mountPoint, fVolume);
        }
        if (mounted && !fUDisks->SetMounted("sdb", mountPoint)) {
            fWhy = "the disk service did not take the card's new mount";
            return false;
        }
        if (!mounted)
            fWhy = fCard->fWhy;
        return mounted;
    }
    // The disk service's record of the methods called ("<Method> <object path>" lines).
    std::string DiskCalls() const { return fUDisks->Calls(); }

    // Starts the application with the scenario's environment; `extra` adds "NAME=value" entries.
    // Its output goes to <folder>/application-N.log.
    bool StartApplication(const std::vector<std::string>& extra = {})
    {
        return Spawn({}, extra) &&
               WaitFor([](const sWindowState& s) { return s.Shown("importButton"); }, std::chrono::seconds(60)).fRead;
    }

    // Runs the application headless ("--demo `captureFolder`") with the scenario's environment
    // and waits up to `limit` for its end: its exit status, or -1 when it had to be killed.
    int RunDemo(const std::string& captureFolder, std::chrono::milliseconds limit)
    {
        if (!Spawn({"--demo", captureFolder}, {}))
            return -1;
        return WaitForExit(limit);
    }

private:
    bool Spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extra)
    {
        if (fApplication > 0)
            return false;
        std::filesystem::remove(fStateFile);
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" &&
                name != "DBUS_SESSION_BUS_ADDRESS" && name != "DBUS_SYSTEM_BUS_ADDRESS" && name != "ZR_VOLUMES_ROOT" &&
                name != "ZR_WIDGET_STATE" && name != kChildVariableName())
                environment.push_back(entry);
        }
        environment.push_back("DISPLAY=" + fDisplay->Display());
        environment.push_back("QT_QPA_PLATFORM=xcb");
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + fSession->Address());
        environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + fUDisks->Address());
        environment.push_back("ZR_VOLUMES_ROOT=" + fVolumesRoot);
        environment.push_back("ZR_WIDGET_STATE=" + fStateFile);
        for (const std::string& entry : extra)
            environment.push_back(entry);
        std::vector<char*> env;
        for (std::string& entry : environment)
            env.push_back(entry.data());
        env.push_back(nullptr);

        fApplicationLog = fFolder + "/application-" + std::to_string(++fStarts) + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, fApplicationLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv{const_cast<char*>(ZR_APPLICATION)};
        std::vector<std::string> words = arguments;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&fApplication, ZR_APPLICATION, &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            fApplication = -1;
            return false;
        }
        WriteWholeFile(fFolder + "/application.pid", std::to_string(fApplication));
        return true;
    }

public:

    // Quits the application as a user does, by its menu's shortcut (Ctrl+Q) over its window; waits
    // up to `limit`, then kills it. Its exit status, or -1 when it had to be killed or none ran.
    int QuitApplication(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        if (fApplication <= 0)
            return -1;
        const sControlState window = State().Control("mainWindow");
        if (!window.fRect.Empty())
            Xdotool("mousemove --sync " + std::to_string(window.fRect.CentreX()) + " " +
                    std::to_string(window.fRect.CentreY()));
        Key("ctrl+q");
        return WaitForExit(limit);
    }
    // Ends the application without asking it (SIGTERM, then SIGKILL after `limit`).
    int StopApplication(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        if (fApplication <= 0)
            return -1;
        kill(fApplication, SIGTERM);
        return WaitForExit(limit);
    }
    // Kills the application as a crash would end it.
    void KillApplication()
    {
        if (fApplication > 0) {
            kill(fApplication, SIGKILL);
            WaitForExit(std::chrono::seconds(10));
        }
    }
    // Whether the application still runs (and reaps it when it ended on its own).
    bool ApplicationRuns()
    {
        if (fApplication <= 0)
            return false;
        int status = 0;
        if (waitpid(fApplication, &status, WNOHANG) == fApplication) {
            fExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            Reaped();
            return false;
        }
        return true;
    }
    pid_t ApplicationPid() const { return fApplication; }
    std::string ApplicationOutput() const { return ReadWholeFile(fApplicationLog); }
    // The application's exit status once it has ended and been reaped (-1 while it runs).
    int ExitStatus() const { return fExitStatus; }
    // The application's own log file.
    std::string ApplicationLog() const
    {
        return ReadWholeFile(fHome + "/data/Zevrin Razar/Logs/Zevrin Razar.log");
    }

    // The window's state as last written.
    sWindowState State() const { return ParseWindowState(ReadWholeFile(fStateFile)); }

    // Waits until `condition` holds for the state, up to `limit`, checking every 50 ms; the last
    // state read (fRead false when it never held, so that a test can report it with Describe).
    sWindowState WaitFor(const std::function<bool(const sWindowState&)>& condition, std::chrono::milliseconds limit,
                         const std::function<void(const sWindowState&)>& each = {})
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        sWindowState state;
        for (;;) {
            state = State();
            if (state.fRead && each)
                each(state);
            if (state.fRead && condition(state))
                return state;
            if (std::chrono::steady_clock::now() >= end || (fApplication > 0 && !ApplicationRuns()))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        fLastUnmet = state;
        state.fRead = false;
        return state;
    }
    // The state at the last WaitFor that did not see its condition.
    const sWindowState& LastUnmet() const { return fLastUnmet; }

    // ---- Driving ----

    bool ClickAt(int x, int y)
    {
        return Xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }
    // Clicks the middle of the named control as the state gives it; false when it is not shown.
    bool Click(const std::string& name)
    {
        const sControlState control = State().Control(name);
        if (!control.fVisible || control.fRect.Empty())
            return false;
        return ClickAt(control.fRect.CentreX(), control.fRect.CentreY());
    }
    // Clicks the named check box's box: at its left end, where the box is drawn however wide the
    // control is.
    bool ClickCheckBox(const std::string& name)
    {
        const sControlState control = State().Control(name);
        if (!control.fVisible || control.fRect.Empty())
            return false;
        return ClickAt(control.fRect.fX + std::min(control.fRect.fWidth, control.fRect.fHeight) / 2,
                       control.fRect.CentreY());
    }
    // Turns the mouse wheel over the middle of the named control, `steps` notches down (up when
    // negative); false when it is not shown.
    bool Scroll(const std::string& name, int steps)
    {
        const sControlState control = State().Control(name);
        if (!control.fVisible || control.fRect.Empty())
            return false;
        return Xdotool("mousemove --sync " + std::to_string(control.fRect.CentreX()) + " " +
                       std::to_string(control.fRect.CentreY()) + " click --repeat " + std::to_string(std::abs(steps)) +
                       (steps < 0 ? " 4" : " 5"));
    }
    // Keys as xdotool names them ("Return", "Escape", "Down").
    bool Key(const std::string& keys) { return Xdotool("key " + keys); }

    // Chooses item `index` (from 0) of the named pop-up menu of `count` items by clicks: the
    // menu is opened, and the item clicked in the list that appears (the list's rectangle found
    // on the display; its items are of one height).
    bool ChoosePopUpItem(const std::string& name, int index, int count)
    {
        const std::vector<sRect> before = PopUpWindows();
        if (!Click(name))
            return false;
        std::vector<sRect> after;
        for (int attempt = 0; attempt < 100; ++attempt) {
            after = PopUpWindows();
            if (after.size() > before.size())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (after.size() <= before.size())
            return false;
        const sRect list = after.back();
        const int row = list.fHeight / count;
        return ClickAt(list.fX + list.fWidth / 2, list.fY + row * index + row / 2);
    }

    // Saves a screenshot of the whole display as <artefacts>/NN-<step>.png; its path, or empty.
    std::string Screenshot(const std::string& step)
    {
        char number[8];
        std::snprintf(number, sizeof number, "%02d", fShots++);
        const std::string path = fArtefacts + "/" + number + "-" + step + ".png";
        const sCommandResult run =
            RunCommand("import -display '" + fDisplay->Display() + "' -window root '" + path + "'");
        if (run.fStatus != 0 || !std::filesystem::exists(path)) {
            std::fprintf(stderr, "screenshot %s failed: %s\n", path.c_str(), run.fOutput.c_str());
            return {};
        }
        return path;
    }

    // ---- What the desktop received ----

    // The requests the default opener of pictures received: one line "request" each, followed by
    // one line per file it was given.
    std::string OpenerRequests() const { return ReadWholeFile(fFolder + "/opener.log"); }
    // The notification daemon's record of calls (dbusmock's log: one line per method call).
    std::string NotificationCalls() const { return fSession->Log("notify.log"); }

private:
    static const char* kChildVariableName() { return zr_mount_namespace::kChildVariable; }

    bool Xdotool(const std::string& arguments)
    {
        return RunCommand("DISPLAY='" + fDisplay->Display() + "' xdotool " + arguments).fStatus == 0;
    }

    // The rectangles of the viewable override-redirect windows (menus, pop-up lists), in the
    // stacking order, as xwininfo lists them.
    std::vector<sRect> PopUpWindows()
    {
        const sCommandResult run = RunPythonScript(
            "import re, subprocess, sys\n"
            "out = subprocess.run(['xwininfo', '-display', sys.argv[1], '-root', '-children'], capture_output=True,"
            " text=True).stdout\n"
            "for line in out.splitlines():\n"
            "    m = re.match(r'\\s+(0x[0-9a-f]+)', line)\n"
            "    if not m: continue\n"
            "    info = subprocess.run(['xwininfo', '-display', sys.argv[1], '-id', m.group(1)], capture_output=True,"
            " text=True).stdout\n"
            "    if 'Map State: IsViewable' not in info or 'Override Redirect State: yes' not in info: continue\n"
            "    v = {k: int(re.search(k + r':\\s+(-?\\d+)', info).group(1)) for k in ('Absolute upper-left X',"
            " 'Absolute upper-left Y', 'Width', 'Height')}\n"
            "    print(v['Absolute upper-left X'], v['Absolute upper-left Y'], v['Width'], v['Height'])\n",
            "'" + fDisplay->Display() + "'");
        std::vector<sRect> windows;
        std::istringstream lines(run.fOutput);
        for (sRect r; lines >> r.fX >> r.fY >> r.fWidth >> r.fHeight;)
            if (r.fWidth > 4 && r.fHeight > 4)
                windows.push_back(r);
        return windows;
    }

    // A desktop entry that records the files it is asked to open, made the default application
    // for JPEG, DNG and TIFF pictures in the home's mimeapps.list.
    void InstallRecordingOpener()
    {
        const std::string config = std::getenv("XDG_CONFIG_HOME");
        const std::string data = std::string(std::getenv("XDG_DATA_HOME")) + "/applications";
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(data);
        const std::string recorder = fFolder + "/record-opened";
        WriteWholeFile(recorder, "#!/bin/sh\n{ echo request; for f in \"$@\"; do echo \"$f\"; done; } >> '" + fFolder +
                                     "/opener.log'\n");
        std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
        WriteWholeFile(data + "/zr-recording-opener.desktop",
                       "[Desktop Entry]\nType=Application\nName=Recording opener\nExec=" + recorder +
                           " %F\nMimeType=image/jpeg;image/x-adobe-dng;image/tiff;\nNoDisplay=true\n");
        WriteWholeFile(config + "/mimeapps.list",
                       "[Default Applications]\nimage/jpeg=zr-recording-opener.desktop\n"
                       "image/x-adobe-dng=zr-recording-opener.desktop\nimage/tiff=zr-recording-opener.desktop\n");
    }

    int WaitForExit(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(fApplication, &status, WNOHANG) == fApplication) {
                Reaped();
                fExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return fExitStatus;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(fApplication, SIGKILL);
        waitpid(fApplication, &status, 0);
        Reaped();
        return -1;
    }
    // The application's process is gone: its pid is nobody's to kill any more.
    void Reaped()
    {
        fApplication = -1;
        std::filesystem::remove(fFolder + "/application.pid");
    }

    std::string fName, fVolume, fWhy;
    bool fReady = false;
    std::unique_ptr<CXvfbDisplay> fDisplay;
    std::unique_ptr<CPrivateBus> fSession;
    std::unique_ptr<CFakeUDisks2> fUDisks;
    std::unique_ptr<sCardImage> fCard;
    std::string fFolder, fHome, fVolumesRoot, fStateFile, fArtefacts, fBackground, fApplicationLog;
    pid_t fApplication = -1;
    int fExitStatus = -1;
    int fStarts = 0;
    int fShots = 0;
    sWindowState fLastUnmet;
};
