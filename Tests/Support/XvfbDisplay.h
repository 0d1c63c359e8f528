#pragma once
// A virtual X display of the test's own: Xvfb on a free display number (it names the number on
// a pipe, -displayfd), stopped by its pid when the object goes. Where Xvfb is missing or does not
// start, Available() is false and Why() says so.
#include <csignal>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

class CXvfbDisplay {
public:
    CXvfbDisplay()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            fWhy = "no pipe";
            return;
        }
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&fPid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            fPid = -1;
            fWhy = "Xvfb is not installed (Debian package xvfb)";
            return;
        }
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        while (poll(&wait, 1, 10000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            fWhy = "Xvfb did not start";
            Stop();
            return;
        }
        fDisplay = ":" + number;
    }
    ~CXvfbDisplay() { Stop(); }
    CXvfbDisplay(const CXvfbDisplay&) = delete;
    CXvfbDisplay& operator=(const CXvfbDisplay&) = delete;

    bool Available() const { return !fDisplay.empty(); }
    const std::string& Display() const { return fDisplay; }
    const std::string& Why() const { return fWhy; }

private:
    void Stop()
    {
        if (fPid > 0) {
            kill(fPid, SIGTERM);
            int status = 0;
            waitpid(fPid, &status, 0);
            fPid = -1;
        }
    }
    pid_t fPid = -1;
    std::string fDisplay;
    std::string fWhy;
};
