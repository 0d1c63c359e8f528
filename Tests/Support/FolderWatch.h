#pragma once
// Waiting for a child tool's files to change without looking at them in a busy loop. A test that
// watches for a moment in a tool's writing (a temporary file appearing, growing, a final name)
// looks at the folders, then waits here until the kernel reports a change in one of them or the
// child ends, and looks again: it sees each change as soon as the busy loop would, but leaves the
// processors to the tool meanwhile.
//
// Folders are watched one by one (inotify watches no subfolders): the test watches each folder
// as its look meets it, before it reads the folder's entries, so that no entry made after that
// reading goes unreported. Without inotify, Wait returns at once and the look runs as a busy loop.
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

class CFolderWatch {
public:
    CFolderWatch() : fInotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~CFolderWatch()
    {
        if (fInotify >= 0)
            close(fInotify);
        if (fChild >= 0)
            close(fChild);
    }
    CFolderWatch(const CFolderWatch&) = delete;
    CFolderWatch& operator=(const CFolderWatch&) = delete;

    // Reports every entry made, written, renamed or removed in `folder` from now on.
    void Watch(const std::string& folder)
    {
        if (fInotify < 0)
            return;
        // A folder watched already keeps its one watch; a folder made anew under an old name gets
        // a watch of its own.
        inotify_add_watch(fInotify, folder.c_str(),
                          IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF);
    }

    // Waits until a watched folder changes, `child` ends, or `limit` passes (a bound only: each
    // change and the child's end wake the wait at once).
    void Wait(pid_t child, std::chrono::milliseconds limit = std::chrono::milliseconds(5))
    {
        if (fInotify < 0)
            return;
        if (child != fChildPid) {
            if (fChild >= 0)
                close(fChild);
            fChild = int(syscall(SYS_pidfd_open, child, 0));
            fChildPid = child;
        }
        pollfd fds[2] = {{fInotify, POLLIN, 0}, {fChild, POLLIN, 0}};
        poll(fds, fChild >= 0 ? 2 : 1, int(limit.count()));
        // The events only wake the wait; the look that follows finds what they were.
        alignas(inotify_event) char events[16384];
        while (read(fInotify, events, sizeof events) > 0) {
        }
    }

private:
    int fInotify = -1;
    int fChild = -1;
    pid_t fChildPid = -1;
};
