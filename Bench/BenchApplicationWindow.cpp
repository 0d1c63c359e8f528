// The application as the photographer starts it, on a virtual X display of the benchmark's own,
// beside the least Qt 6 window program started the same way on the same display:
//   - start-up: from before the process is spawned until its window is mapped, which the program
//     asks for from its first event-loop tick; median over interleaved rounds (goal: at most 4
//     times the anchor);
//   - idle: the share of one core the program's threads use while its window stands idle, from
//     /proc/<pid>/stat over a stretch of seconds (goal: below 0.5 % of one core).
// Each program starts with a fresh home folder and ends by its window's close box. The machine is
// shared: other work on the same cores counts in both sides.
#include "XvfbDisplay.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRounds = 7;
constexpr auto kIdleStretch = 20s;

unsigned long WindowPid(Display* x, Window window)
{
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long pid = 0;
    if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success && data) {
        if (items == 1)
            pid = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
    }
    return pid;
}

// A program with a window on the display, running until Close().
class CWindowProgram {
public:
    CWindowProgram(Display* x, const std::string& program, const std::string& home) : fX(x)
    {
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable) {
            const std::string entry = *variable;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "HOME" && name != "XDG_DATA_HOME" && name != "XDG_CONFIG_HOME" && name != "XDG_CACHE_HOME" &&
                name != "TMPDIR" && name != "QT_QPA_PLATFORM")
                environment.push_back(entry);
        }
        for (const char* sub : {"data", "config", "cache", "tmp"})
            fs::create_directories(home + "/" + sub);
        environment.insert(environment.end(), {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                               "XDG_CONFIG_HOME=" + home + "/config",
                                               "XDG_CACHE_HOME=" + home + "/cache", "TMPDIR=" + home + "/tmp",
                                               "QT_QPA_PLATFORM=xcb"});
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string name = program;
        char* argv[] = {name.data(), nullptr};

        // Every window mapped on the display is reported to us from here on.
        XSelectInput(fX, DefaultRootWindow(fX), SubstructureNotifyMask);
        XSync(fX, True);
        const auto start = std::chrono::steady_clock::now();
        if (posix_spawn(&fPid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            fPid = -1;
            return;
        }
        while (!fWindow && std::chrono::steady_clock::now() - start < 30s) {
            if (!XPending(fX)) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            XEvent event;
            XNextEvent(fX, &event);
            if (event.type == MapNotify && WindowPid(fX, event.xmap.window) == static_cast<unsigned long>(fPid))
                fWindow = event.xmap.window;
        }
        fStartSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        XSelectInput(fX, DefaultRootWindow(fX), NoEventMask);
    }
    ~CWindowProgram() { Close(); }

    bool Started() const { return fWindow != 0; }
    double StartSeconds() const { return fStartSeconds; }

    // The process's user and system time so far, in seconds.
    double CpuSeconds() const
    {
        std::ifstream in("/proc/" + std::to_string(fPid) + "/stat");
        std::string line;
        std::getline(in, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14)
                user = std::stoull(field);
            else if (i == 15) {
                system = std::stoull(field);
                break;
            }
        }
        return double(user + system) / double(sysconf(_SC_CLK_TCK));
    }

    // The close box, as a window manager sends it; the process is killed when it does not end.
    void Close()
    {
        if (fPid <= 0)
            return;
        if (fWindow) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = fWindow;
            event.xclient.message_type = XInternAtom(fX, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(XInternAtom(fX, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(fX, fWindow, False, NoEventMask, &event);
            XFlush(fX);
        }
        int status = 0;
        for (int i = 0; i < 1000 && waitpid(fPid, &status, WNOHANG) != fPid; ++i) {
            if (i == 999) {
                kill(fPid, SIGKILL);
                waitpid(fPid, &status, 0);
            }
            std::this_thread::sleep_for(10ms);
        }
        fPid = -1;
    }

private:
    Display* fX;
    pid_t fPid = -1;
    Window fWindow = 0;
    double fStartSeconds = 0;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_ApplicationWindow(benchmark::State& state)
{
    CXvfbDisplay display;
    if (!display.Available()) {
        state.SkipWithError(display.Why().c_str());
        return;
    }
    setenv("DISPLAY", display.Display().c_str(), 1);
    Display* x = XOpenDisplay(display.Display().c_str());
    if (!x) {
        state.SkipWithError("the display does not answer");
        return;
    }
    char folder[] = "/tmp/zr-bench-window-XXXXXX";
    const std::string scratch = mkdtemp(folder) ? folder : "";
    const std::string programs[2] = {ZR_APPLICATION, ZR_MINIMAL_WINDOW};
    const char* names[2] = {"ZevrinRazar", "minimal Qt window"};
    std::vector<double> start[2];
    double idle[2] = {0, 0};
    int run = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round)
            for (int turn = 0; turn < 2; ++turn) {
                const int side = (turn + round) % 2;
                CWindowProgram program(x, programs[side], scratch + "/home" + std::to_string(run++));
                if (!program.Started()) {
                    state.SkipWithError((std::string(names[side]) + " showed no window").c_str());
                    XCloseDisplay(x);
                    return;
                }
                start[side].push_back(program.StartSeconds());
                // The last round also measures the idle window.
                if (round == kRounds - 1) {
                    std::this_thread::sleep_for(1s);
                    const double before = program.CpuSeconds();
                    const auto from = std::chrono::steady_clock::now();
                    std::this_thread::sleep_for(kIdleStretch);
                    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
                    idle[side] = (program.CpuSeconds() - before) / wall;
                }
            }
    }
    XCloseDisplay(x);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);

    const double ours = Median(start[0]), anchor = Median(start[1]);
    std::printf("\nThe window on Xvfb, median of %d interleaved rounds (other load on the machine counts too)\n",
                kRounds);
    std::printf("%-34s %-14s %-14s %-8s %s\n", "", names[0], names[1], "ratio", "goal");
    std::printf("%-34s %-14.3f %-14.3f %-8.2f %s\n", "start-up to the mapped window, s", ours, anchor,
                anchor > 0 ? ours / anchor : 0, "<= 4");
    std::printf("%-34s %-14.3f %-14.3f %-8s %s\n", "idle CPU, % of one core", 100 * idle[0], 100 * idle[1], "",
                "< 0.5 %");
    state.counters["start_s"] = ours;
    state.counters["anchor_start_s"] = anchor;
    state.counters["idle_cpu_percent"] = 100 * idle[0];
}

}   // namespace

BENCHMARK(BM_ApplicationWindow)->Name("Application/Window")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
