#pragma once
// A virtual X display of the test's own: Xvfb on a free display number (it names the number on
// a pipe, -displayfd), stopped by its pid when the object goes, and by the system when the test
// process ends without that. Where Xvfb is missing or does not start, Available() is false and
// Why() says so.
#include <csignal>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

class CXvfbDisplay {
public:
    CXvfbDisplay()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            fWhy = "no pipe";
            return;
        }
        // The server dies with the test, even one that aborts, and holds none of the test's
        // descriptors: an orphan holding the test runner's output pipe would keep it waiting.
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
        const pid_t parent = getpid();
        fPid = fork();
        if (fPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            if (dup2(fds[1], 3) != 3)
                _exit(127);
            const int null = open("/dev/null", O_RDWR);   // never 3, which is taken now
            if (null < 0 || dup2(null, 0) != 0 || dup2(null, 1) != 1 || dup2(null, 2) != 2)
                _exit(127);
            close_range(4, ~0u, 0);
            execvp("Xvfb", const_cast<char**>(argv));
            _exit(127);
        }
        close(fds[1]);
        if (fPid < 0) {
            close(fds[0]);
            fWhy = "no process for Xvfb";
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
            int status = 0;
            const bool missing = waitpid(fPid, &status, WNOHANG) == fPid && WIFEXITED(status) && WEXITSTATUS(status) == 127;
            if (missing)
                fPid = -1;
            fWhy = missing ? "Xvfb is not installed (Debian package xvfb)" : "Xvfb did not start";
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
