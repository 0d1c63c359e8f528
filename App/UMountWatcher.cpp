#include "UMountWatcher.h"

#include "UDebugManager.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What each role of a watched folder listens for. A folder may hold several roles (the
// destination inside a card, say); its watch then listens for the union.
// The roles a watched folder plays.
enum : uint32_t { kRoot = 1, kRootParent = 2, kCard = 4, kDestination = 8, kDestinationParent = 16 };

constexpr uint32_t kChildEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr struct {
    uint32_t fRole;
    uint32_t fMask;
} kRoleMasks[] = {
    {kRoot, kChildEvents | kSelfEvents},                    // volumes' folders come and go
    {kRootParent, IN_CREATE | IN_MOVED_TO},                 // until the root exists
    {kCard, kChildEvents | kSelfEvents | IN_CLOSE_WRITE},   // a copy ends with its close
    {kDestination, kSelfEvents},
    {kDestinationParent, IN_DELETE | IN_MOVED_FROM},
};

uint32_t MaskOf(uint32_t roles)
{
    uint32_t mask = IN_ONLYDIR | IN_DONT_FOLLOW;
    for (const auto& row : kRoleMasks)
        if (roles & row.fRole)
            mask |= row.fMask;
    return mask;
}

std::string WithoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string ParentOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string Joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Whether `inner` is `outer` or lies below it.
bool IsAtOrBelow(const std::string& inner, const std::string& outer)
{
    if (outer == "/")
        return !inner.empty() && inner[0] == '/';
    return inner.size() >= outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           (inner.size() == outer.size() || inner[outer.size()] == '/');
}

bool IsFolder(const std::string& path)
{
    struct stat status = {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The path with its links resolved; a path that does not exist (any more) as given.
std::string Resolved(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved))
        return resolved;
    return WithoutTrailingSlash(path);
}

// Resolves the part of `path` that exists and keeps the rest as given, so that a root made later
// compares equal with the paths the kernel reports.
std::string ResolvedAsFarAsItExists(const std::string& path)
{
    std::string existing = WithoutTrailingSlash(path);
    std::string rest;
    while (!existing.empty() && ::access(existing.c_str(), F_OK) != 0) {
        const std::string parent = ParentOf(existing);
        rest = existing.substr(parent == "/" ? 1 : parent.size() + 1) + (rest.empty() ? "" : "/" + rest);
        existing = parent;
    }
    if (existing.empty())
        return WithoutTrailingSlash(path);
    const std::string base = Resolved(existing);
    return rest.empty() ? base : Joined(base, rest);
}

// An entry of a watched folder: the folder's links resolved, the entry kept as named (a link in a
// card's tree is reported where it lies, not where it points).
std::string ResolvedEntry(const std::string& folder, const std::string& name)
{
    return Joined(Resolved(folder), name);
}

void AppendOnce(std::vector<std::string>& changes, const std::string& path)
{
    if (std::find(changes.begin(), changes.end(), path) == changes.end())
        changes.push_back(path);
}

// One field of a mount-table line with its escapes (a backslash and three octal digits, as the
// kernel writes space, tab, line end and backslash) replaced; false for a lone backslash.
bool Unescaped(std::string_view field, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out.push_back(field[i]);
            continue;
        }
        if (i + 3 >= field.size())
            return false;
        int value = 0;
        for (size_t k = 1; k <= 3; ++k) {
            const char digit = field[i + k];
            if (digit < '0' || digit > '7')
                return false;
            value = value * 8 + (digit - '0');
        }
        if (value > 0xFF)
            return false;
        out.push_back(char(value));
        i += 3;
    }
    return true;
}

bool ParsedId(std::string_view field, int32_t& id)
{
    if (field.empty() || field.size() > 9)
        return false;
    int32_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    id = value;
    return true;
}

}   // namespace

bool ParseMountInfoLine(std::string_view line, sMountEntry& entry)
{
    std::vector<std::string_view> fields;
    for (size_t start = 0; start < line.size();) {
        const size_t space = line.find(' ', start);
        const size_t end = space == std::string_view::npos ? line.size() : space;
        if (end > start)
            fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    // id, parent id, major:minor, root, mount point, options, optional fields..., "-", type, source
    constexpr size_t kSeparatorFirst = 6;
    const auto separator = std::find(fields.begin() + std::min(fields.size(), kSeparatorFirst), fields.end(), "-");
    if (fields.size() < kSeparatorFirst + 3 || separator == fields.end() || fields.end() - separator < 3)
        return false;
    sMountEntry read;
    if (!ParsedId(fields[0], read.fMountId) || !ParsedId(fields[1], read.fParentId) ||
        fields[2].find(':') == std::string_view::npos)
        return false;
    if (!Unescaped(fields[3], read.fRoot) || !Unescaped(fields[4], read.fMountPoint) ||
        !Unescaped(separator[1], read.fType) || !Unescaped(separator[2], read.fSource))
        return false;
    entry = std::move(read);
    return true;
}

std::vector<sMountEntry> ReadMountTable(const std::string& path)
{
    std::vector<sMountEntry> table;
    std::ifstream in(path);
    if (!in) {
        DebugMessage("Mount table - %s cannot be read: %s", path.c_str(), std::strerror(errno));
        return table;
    }
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        sMountEntry entry;
        if (ParseMountInfoLine(line, entry))
            table.push_back(std::move(entry));
        else
            DebugMessage("Mount table - line %zu of %s is not a mount and is left out: \"%s\"", number, path.c_str(),
                         line.c_str());
    }
    return table;
}

std::vector<std::string> MountedVolumes(const std::string& root, const std::vector<sMountEntry>& table)
{
    const std::string folder = WithoutTrailingSlash(root);
    std::vector<std::string> volumes;
    for (const sMountEntry& entry : table)
        if (entry.fMountPoint != folder && ParentOf(entry.fMountPoint) == folder)
            AppendOnce(volumes, entry.fMountPoint);
    return volumes;
}

bool IsMountPoint(const std::string& path)
{
    const std::string resolved = Resolved(path);
    for (const sMountEntry& entry : ReadMountTable())
        if (entry.fMountPoint == resolved)
            return true;
    return false;
}

// --- CMountWatcher ---

CMountWatcher::CMountWatcher(const std::string& volumesRoot, const std::string& mountTable)
    : fRoot(ResolvedAsFarAsItExists(volumesRoot)), fMountTablePath(mountTable)
{
    fNotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fNotify < 0)
        DebugMessage("Mount watcher - no inotify descriptor: %s", std::strerror(errno));
    fTable = ::open(mountTable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fTable < 0)
        DebugMessage("Mount watcher - %s cannot be opened: %s", mountTable.c_str(), std::strerror(errno));
    fVolumes = MountedVolumes(fRoot, ReadMountTable(fMountTablePath));
    AttachRoot();
}

CMountWatcher::~CMountWatcher()
{
    if (fNotify >= 0)
        ::close(fNotify);   // ends every watch with it
    if (fTable >= 0)
        ::close(fTable);
}

void CMountWatcher::AddWatch(const std::string& path, uint32_t role)
{
    if (fNotify < 0)
        return;
    uint32_t roles = role;
    for (const auto& [wd, watch] : fWatches)
        if (watch.fPath == path)
            roles |= watch.fRoles;
    const int wd = inotify_add_watch(fNotify, path.c_str(), MaskOf(roles));
    if (wd < 0) {
        DebugMessage("Mount watcher - %s is not watched: %s", path.c_str(), std::strerror(errno));
        return;
    }
    sWatch& watch = fWatches[wd];
    watch.fPath = path;
    watch.fRoles |= roles;
}

void CMountWatcher::DropRole(uint32_t role)
{
    std::vector<int> holding;
    for (const auto& [wd, watch] : fWatches)
        if (watch.fRoles & role)
            holding.push_back(wd);
    for (const int wd : holding)
        DropRoleOf(wd, role);
}

void CMountWatcher::DropRoleOf(int wd, uint32_t role)
{
    const auto found = fWatches.find(wd);
    if (found == fWatches.end())
        return;
    sWatch& watch = found->second;
    watch.fRoles &= ~role;
    if (watch.fRoles == 0) {
        inotify_rm_watch(fNotify, wd);
        fWatches.erase(found);
        return;
    }
    inotify_add_watch(fNotify, watch.fPath.c_str(), MaskOf(watch.fRoles));   // narrows the mask
}

// Watches the root when it exists, else its nearest existing parent until it does. A folder on
// the way made between the look and the watch would send no event: the look is then repeated.
void CMountWatcher::AttachRoot()
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        DropRole(kRoot | kRootParent);
        if (IsFolder(fRoot)) {
            AddWatch(fRoot, kRoot);
            return;
        }
        std::string next = fRoot;
        std::string parent = ParentOf(fRoot);
        for (; !parent.empty() && !IsFolder(parent); next = parent, parent = ParentOf(parent)) {
        }
        if (parent.empty())
            return;
        AddWatch(parent, kRootParent);
        if (!IsFolder(next))
            return;
    }
}

// Ends the watches of a folder of the card's tree and of every folder below it (moved away).
void CMountWatcher::DropTree(const std::string& folder)
{
    std::vector<int> below;
    for (const auto& [wd, watch] : fWatches)
        if ((watch.fRoles & kCard) && IsAtOrBelow(watch.fPath, folder))
            below.push_back(wd);
    for (const int wd : below)
        DropRoleOf(wd, kCard);
}

void CMountWatcher::AddTree(const std::string& folder)
{
    AddWatch(folder, kCard);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const std::string path = Joined(folder, entry->d_name);
        struct stat status = {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))   // links are not followed
            folders.push_back(path);
    }
    ::closedir(dir);
    for (const std::string& path : folders)
        AddTree(path);
}

void CMountWatcher::WatchCardTree(const std::string& folder)
{
    DropRole(kCard);
    fCardTree = folder.empty() ? std::string() : ResolvedAsFarAsItExists(folder);
    if (!fCardTree.empty())
        AddTree(fCardTree);
}

void CMountWatcher::WatchDestination(const std::string& destination)
{
    DropRole(kDestination | kDestinationParent);
    fDestination = destination.empty() ? std::string() : ResolvedAsFarAsItExists(destination);
    if (fDestination.empty())
        return;
    if (IsFolder(fDestination))
        AddWatch(fDestination, kDestination);
    for (std::string parent = ParentOf(fDestination); !parent.empty(); parent = ParentOf(parent)) {
        if (IsFolder(parent))
            AddWatch(parent, kDestinationParent);
        if (parent == "/")
            break;
    }
}

std::vector<pollfd> CMountWatcher::Descriptors() const
{
    std::vector<pollfd> descriptors;
    if (fNotify >= 0)
        descriptors.push_back({fNotify, POLLIN, 0});
    if (fTable >= 0)
        descriptors.push_back({fTable, POLLPRI, 0});
    return descriptors;
}

std::vector<std::string> CMountWatcher::ReadChanges()
{
    std::vector<std::string> changes;
    if (fTable >= 0) {
        pollfd table = {fTable, POLLPRI, 0};
        ::poll(&table, 1, 0);   // takes the table's change sign, if any, so that it is not seen twice
    }
    // The table is read on every call: a loop that polled the descriptor itself took the sign.
    ReadMountChanges(changes);
    ReadNotifyEvents(changes);
    return changes;
}

void CMountWatcher::ReadMountChanges(std::vector<std::string>& changes)
{
    if (fTable < 0)
        return;
    const std::vector<std::string> now = MountedVolumes(fRoot, ReadMountTable(fMountTablePath));
    for (const std::string& volume : fVolumes)
        if (std::find(now.begin(), now.end(), volume) == now.end())
            AppendOnce(changes, volume);
    for (const std::string& volume : now)
        if (std::find(fVolumes.begin(), fVolumes.end(), volume) == fVolumes.end())
            AppendOnce(changes, volume);
    fVolumes = now;
}

void CMountWatcher::ReadNotifyEvents(std::vector<std::string>& changes)
{
    if (fNotify < 0)
        return;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t length = ::read(fNotify, buffer, sizeof buffer);
        if (length <= 0)
            return;   // EAGAIN: nothing more
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            const std::string name = event->len ? std::string(event->name) : std::string();
            HandleEvent(event->wd, event->mask, name, changes);
            offset += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
}

void CMountWatcher::HandleEvent(int wd, uint32_t mask, const std::string& name, std::vector<std::string>& changes)
{
    if (mask & IN_Q_OVERFLOW) {
        // Events were lost: whatever is watched may have changed.
        AppendOnce(changes, fRoot);
        if (!fCardTree.empty())
            AppendOnce(changes, fCardTree);
        return;
    }
    const auto found = fWatches.find(wd);
    if (found == fWatches.end())
        return;   // a watch dropped before its last events were read
    const sWatch watch = found->second;
    if (mask & IN_IGNORED) {
        // The folder went away or its file system was unmounted; the kernel ended the watch.
        fWatches.erase(found);
        if (watch.fRoles & (kRoot | kRootParent))
            AttachRoot();
        return;
    }
    if (mask & IN_UNMOUNT) {
        // The mount table tells of the volume, but a card put back at once is mounted again at
        // the same place, and may even get the freed mount's id: nothing there need differ from
        // before. The card's tree, whose watches end here, is reported to be looked at again.
        if ((watch.fRoles & kCard) && !fCardTree.empty())
            AppendOnce(changes, fCardTree);
        return;
    }
    const std::string child = name.empty() ? watch.fPath : Joined(watch.fPath, name);
    const std::string reported = name.empty() ? Resolved(watch.fPath) : ResolvedEntry(watch.fPath, name);
    const bool childEvent = !name.empty();
    const bool selfGone = !childEvent && (mask & kSelfEvents);

    if (watch.fRoles & kRoot) {
        if (childEvent && (mask & kChildEvents))
            AppendOnce(changes, reported);
        if (selfGone) {
            AppendOnce(changes, fRoot);
            AttachRoot();
        }
    }
    if ((watch.fRoles & kRootParent) && childEvent && (mask & (IN_CREATE | IN_MOVED_TO)) && IsAtOrBelow(fRoot, child)) {
        AttachRoot();
        if (IsFolder(fRoot))
            AppendOnce(changes, fRoot);
    }
    if (watch.fRoles & kCard) {
        if (childEvent && (mask & (kChildEvents | IN_CLOSE_WRITE))) {
            AppendOnce(changes, reported);
            if ((mask & IN_MOVED_FROM) && (mask & IN_ISDIR))
                DropTree(child);   // its watches would report it under its old path
            if ((mask & (IN_CREATE | IN_MOVED_TO)) && (mask & IN_ISDIR))
                AddTree(child);
        }
        if (selfGone) {
            AppendOnce(changes, reported);
            if (mask & IN_MOVE_SELF)
                DropTree(watch.fPath);
        }
    }
    if ((watch.fRoles & kDestination) && selfGone)
        AppendOnce(changes, Resolved(fDestination));
    if ((watch.fRoles & kDestinationParent) && childEvent && (mask & (IN_DELETE | IN_MOVED_FROM)) &&
        IsAtOrBelow(fDestination, child))
        AppendOnce(changes, reported);
}
