// The application as the photographer starts it, on a virtual X display of the benchmark's own,
// beside the least Qt 6 window program started the same way on the same display:
//   - start-up: from before the process is spawned until its window's first paint, seen in the
//     display's pixels: the window's rectangle differs from what the screen showed there before the
//     spawn and is no longer one plain colour (a background the server fills counts as blank);
//     median over interleaved rounds (goal: at most 4 times the anchor); the time to the mapped
//     window is printed beside it;
//   - idle: the share of one core the program's threads use while its window stands idle, from
//     /proc/<pid>/stat over a stretch of seconds (goal: below 0.5 % of one core).
// Each program starts with a fresh home folder and ends by its window's close box. The machine is
// shared: other work on the same cores counts in both sides.
#include "XvfbDisplay.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRounds = 7;
constexpr auto kIdleStretch = 30s;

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

// A window that went away while we looked at it answers an X error; the polls see it as no image.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

// Whether the window's rectangle on the screen shows a paint of its own: it differs from the screen
// before the program started and is not one plain colour.
bool WindowPainted(Display* x, Window window, XImage* before)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    // Without a window manager the window is a child of the root: its place is in root coordinates.
    const int left = std::max(attributes.x, 0), top = std::max(attributes.y, 0);
    const int right = std::min(attributes.x + attributes.width, before->width);
    const int bottom = std::min(attributes.y + attributes.height, before->height);
    if (right <= left || bottom <= top)
        return false;
    XImage* now = XGetImage(x, DefaultRootWindow(x), left, top, unsigned(right - left), unsigned(bottom - top),
                            AllPlanes, ZPixmap);
    if (!now)
        return false;
    // Colour bits only: the pad byte of a 32-bit pixel is not part of the picture.
    const unsigned long colours = now->red_mask | now->green_mask | now->blue_mask;
    const unsigned long mask = colours ? colours : 0xffffff;
    // 32-bit pixels in the machine's own order are read in place; XGetPixel costs a call each.
    const bool direct = now->bits_per_pixel == 32 && before->bits_per_pixel == 32 &&
                        now->byte_order == before->byte_order &&
                        (now->byte_order == LSBFirst) == (std::endian::native == std::endian::little);
    const auto pixel = [&](XImage* image, int px, int py) -> unsigned long {
        if (!direct)
            return XGetPixel(image, px, py) & mask;
        std::uint32_t value = 0;
        std::memcpy(&value, image->data + std::ptrdiff_t(py) * image->bytes_per_line + std::ptrdiff_t(px) * 4, 4);
        return value & mask;
    };
    const unsigned long first = pixel(now, 0, 0);
    bool changed = false, plain = true;
    for (int y = 0; y < now->height && (!changed || plain); ++y)
        for (int px = 0; px < now->width; ++px) {
            const unsigned long value = pixel(now, px, y);
            changed = changed || value != pixel(before, left + px, top + y);
            plain = plain && value == first;
        }
    XDestroyImage(now);
    return changed && !plain;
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
        XImage* before = XGetImage(fX, DefaultRootWindow(fX), 0, 0, unsigned(DisplayWidth(fX, DefaultScreen(fX))),
                                   unsigned(DisplayHeight(fX, DefaultScreen(fX))), AllPlanes, ZPixmap);
        if (!before)
            return;
        const auto start = std::chrono::steady_clock::now();
        if (posix_spawn(&fPid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            fPid = -1;
            XDestroyImage(before);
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
        fMapSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        XSelectInput(fX, DefaultRootWindow(fX), NoEventMask);
        while (fWindow && !fPainted && std::chrono::steady_clock::now() - start < 30s) {
            fPainted = WindowPainted(fX, fWindow, before);
            if (!fPainted)
                std::this_thread::sleep_for(500us);
        }
        fStartSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        XDestroyImage(before);
    }
    ~CWindowProgram() { Close(); }

    bool Started() const { return fPainted; }
    double MapSeconds() const { return fMapSeconds; }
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
        // The next program's blank screen is taken once the server has let this window go.
        XWindowAttributes attributes;
        for (int i = 0; fWindow && i < 100 && XGetWindowAttributes(fX, fWindow, &attributes); ++i)
            std::this_thread::sleep_for(10ms);
        fPid = -1;
    }

private:
    Display* fX;
    pid_t fPid = -1;
    Window fWindow = 0;
    bool fPainted = false;
    double fMapSeconds = 0;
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
    XSetErrorHandler(IgnoreXError);
    char folder[] = "/tmp/zr-bench-window-XXXXXX";
    const std::string scratch = mkdtemp(folder) ? folder : "";
    const std::string programs[2] = {ZR_APPLICATION, ZR_MINIMAL_WINDOW};
    const char* names[2] = {"ZevrinRazar", "minimal Qt window"};
    std::vector<double> start[2], mapped[2];
    double idle[2] = {0, 0};
    int run = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round)
            for (int turn = 0; turn < 2; ++turn) {
                const int side = (turn + round) % 2;
                CWindowProgram program(x, programs[side], scratch + "/home" + std::to_string(run++));
                if (!program.Started()) {
                    state.SkipWithError((std::string(names[side]) + " painted no window").c_str());
                    XCloseDisplay(x);
                    return;
                }
                start[side].push_back(program.StartSeconds());
                mapped[side].push_back(program.MapSeconds());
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
    const double oursMapped = Median(mapped[0]), anchorMapped = Median(mapped[1]);
    std::printf("%-34s %-14.3f %-14.3f %-8.2f %s\n", "start-up to the first paint, s", ours, anchor,
                anchor > 0 ? ours / anchor : 0, "<= 4");
    std::printf("%-34s %-14.3f %-14.3f %-8.2f\n", "(to the mapped window, s)", oursMapped, anchorMapped,
                anchorMapped > 0 ? oursMapped / anchorMapped : 0);
    const std::string idleLine = "idle CPU over " + std::to_string(kIdleStretch.count()) + " s, % of one core";
    std::printf("%-34s %-14.3f %-14.3f %-8s %s\n", idleLine.c_str(), 100 * idle[0], 100 * idle[1], "",
                "< 0.5 %");
    state.counters["start_s"] = ours;
    state.counters["anchor_start_s"] = anchor;
    state.counters["idle_cpu_percent"] = 100 * idle[0];
}

}   // namespace

BENCHMARK(BM_ApplicationWindow)->Name("Application/Window")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
