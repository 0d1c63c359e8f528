#pragma once
// The volumes the desktop mounts below one folder, read from the kernel's mount table, and a
// watcher that reports what changes there: volumes mounted and unmounted below the volumes root,
// files and folders appearing or going in the current card's "DCIM" tree, and the destination
// folder or one of its parents going away. No toolkit here: a caller serves the descriptors on
// its own loop (poll, or the Qt adapter in UMountWatcherQt.h).
#include "USystemHelpers.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct pollfd;

// One line of /proc/<pid>/mountinfo, its paths unescaped.
struct sMountEntry {
    int32_t fMountId = 0;
    int32_t fParentId = 0;
    std::string fRoot;   // the mounted tree's root inside its file system ("/" but for bind mounts)
    std::string fMountPoint;
    std::string fType;     // "vfat", "fuse", "tmpfs", ...
    std::string fSource;   // "/dev/sdb1", an image path for a FUSE mount, "none"
};

// Reads one line (without its line end); false when it is not a mount-table line: too few fields,
// no "-" after the optional fields, an id that is no number or an escape that is not three octal
// digits.
bool ParseMountInfoLine(std::string_view line, sMountEntry& entry);

// The whole table, in its order; a line that cannot be read is left out with one log line.
std::vector<sMountEntry> ReadMountTable(const std::string& path = "/proc/self/mountinfo");

// The mount points directly below `root`, in table order, each once. The root itself and mounts
// further down are not volumes.
std::vector<std::string> MountedVolumes(const std::string& root,
                                        const std::vector<sMountEntry>& table = ReadMountTable());

// Whether `path` (its links resolved) is the mount point of a mounted file system.
bool IsMountPoint(const std::string& path);

// Watches the volumes root, the current card's tree and the destination's chain. `ReadChanges`
// answers the paths that changed since the last call, each once, in the order seen: a volume's
// mount point when it was mounted or unmounted, the card's tree when its file system was
// unmounted, a file's or folder's path for the other events.
// Paths come with their links resolved; a path that no longer exists comes as given, without a
// trailing "/". Every descriptor is closed when the watcher goes.
class CMountWatcher {
public:
    explicit CMountWatcher(const std::string& volumesRoot = VolumesRoot(),
                           const std::string& mountTable = "/proc/self/mountinfo");
    ~CMountWatcher();
    CMountWatcher(const CMountWatcher&) = delete;
    CMountWatcher& operator=(const CMountWatcher&) = delete;

    // Whether both descriptors could be opened (the watcher is useless without them).
    bool IsValid() const { return fNotify >= 0 && fTable >= 0; }
    const std::string& Root() const { return fRoot; }
    // The volumes mounted below the root when the table was last read.
    const std::vector<std::string>& Volumes() const { return fVolumes; }

    // Watches every folder of the tree at `folder` (links not followed), replacing the tree
    // watched before; an empty path stops watching a tree.
    void WatchCardTree(const std::string& folder);
    // Watches `destination` and each of its parents up to "/" for going away, replacing the chain
    // watched before; an empty path stops it.
    void WatchDestination(const std::string& destination);

    // The descriptors to wait on, with the events to wait for: the inotify descriptor for input
    // and the mount table for priority data (the kernel's sign that the table changed).
    std::vector<pollfd> Descriptors() const;
    int NotifyDescriptor() const { return fNotify; }
    int MountTableDescriptor() const { return fTable; }

    // Takes what the descriptors hold, without blocking.
    std::vector<std::string> ReadChanges();

private:
    struct sWatch {
        std::string fPath;
        uint32_t fRoles = 0;
    };

    void AttachRoot();
    void AddWatch(const std::string& path, uint32_t role);
    void AddTree(const std::string& folder);
    void DropRole(uint32_t role);
    void DropRoleOf(int wd, uint32_t role);
    void DropTree(const std::string& folder);
    void HandleEvent(int wd, uint32_t mask, const std::string& name, std::vector<std::string>& changes);
    void ReadMountChanges(std::vector<std::string>& changes);
    void ReadNotifyEvents(std::vector<std::string>& changes);

    std::string fRoot;
    std::string fMountTablePath;
    int fNotify = -1;
    int fTable = -1;
    std::vector<std::string> fVolumes;
    std::string fCardTree;
    std::string fDestination;
    std::map<int, sWatch> fWatches;   // by inotify watch descriptor
};
