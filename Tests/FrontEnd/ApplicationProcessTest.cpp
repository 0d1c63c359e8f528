// The program itself on a virtual X display of the test's own: it opens its window and quits when
// its close box is used, as a window manager asks it to, saving its options and logging its end.
#include "TestHome.h"
#include "UPreferenceDomain.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <spawn.h>
#include <cstdio>
#include <string>
#include <thread>

// Last: Xlib's macros would reach into the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;

// The viewable top-level window titled `title` of the process `pid` (its _NET_WM_PID), or 0.
Window FindWindowOf(Display* x, pid_t pid, const char* title)
{
    const Atom pidAtom = XInternAtom(x, "_NET_WM_PID", False);
    Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, root, &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        bool ours = false;
        if (XGetWindowProperty(x, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success && data) {
            ours = items == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
            XFree(data);
        }
        char* name = nullptr;
        if (ours && XFetchName(x, children[i], &name) && name) {
            if (std::string(name) == title)
                found = children[i];
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return found;
}

// What a window manager sends when the user clicks a window's close box.
void SendCloseBox(Display* x, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &event);
    XFlush(x);
}

// Waits up to `limit` for the child; its exit status, or -1 (then it is killed).
int WaitForExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

}   // namespace

TEST(ApplicationProcess, OpensItsWindowAndQuitsByTheCloseBoxSavingItsOptions)
{
    CXvfbDisplay display;
    if (!display.Available())
        GTEST_SKIP() << display.Why();
    UseTestHome();
    setenv("DISPLAY", display.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    Display* x = XOpenDisplay(display.Display().c_str());
    ASSERT_NE(x, nullptr);

    const char* argv[] = {ZR_APPLICATION, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, ZR_APPLICATION, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    Window window = 0;
    for (int attempt = 0; attempt < 1500 && !window; ++attempt) {
        window = FindWindowOf(x, pid, "Zevrin Razar");
        if (!window)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(window, 0u) << "the window did not appear";
    if (window)
        SendCloseBox(x, window);
    EXPECT_EQ(WaitForExit(pid, 20s), 0);
    XCloseDisplay(x);

    // The four options with their first-start values, in the saved user defaults; "Terminated"
    // the log's last entry.
    const std::string plist = CPreferenceDomain::CurrentApplication().GetFilePath();
    FILE* pipe = popen(("/usr/bin/python3 -c 'import plistlib; p = plistlib.load(open(\"" + plist +
                        "\", \"rb\")); print(p[\"Export Preset\"], p[\"Save Raw Files\"], "
                        "p[\"Show Images After Export\"], p[\"Eject Card After Export\"])'")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    EXPECT_TRUE(read);
    EXPECT_STREQ(line, "3 True True True\n");
    const std::string log = ReadWholeFile(std::string(getenv("XDG_DATA_HOME")) + "/Zevrin Razar/Logs/Zevrin Razar.log");
    ASSERT_GT(log.size(), 12u);
    EXPECT_EQ(log.substr(log.size() - 12), "\tTerminated\n") << log;
}
