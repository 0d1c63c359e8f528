// The mount table as the kernel writes it, the volumes found in it, and the watcher's reports.
#include "UMountWatcher.h"
#include "UMountWatcherQt.h"

#include "CardImage.h"
#include "FixtureFolder.h"
#include "LogCapture.h"
#include "MountNamespace.h"
#include "ScopedEnvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using tPaths = std::vector<std::string>;

// The fixture folder with its links resolved, as the kernel names it.
std::string Canonical(const CFixtureFolder& folder)
{
    // canonical throws when the folder does not exist, so the fixture must still be alive. The
    // tests compare whole strings, and a temporary folder reached through a link would make the
    // reported paths differ from the expected ones.
    return fs::canonical(folder.Path()).string();
}

// What /proc/self/fd says descriptor `fd` is, empty when it is not open.
std::string DescriptorTarget(int fd)
{
    // The error_code form keeps a closed descriptor from throwing: its link is missing, and that
    // becomes the empty string.
    std::error_code error;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? std::string() : target.string();
}

// Counts the entries of /proc/self/fd. The descriptor the iterator itself holds open is listed
// too, so the number is one too high, by the same amount at each call; compare two counts rather
// than trusting one.
size_t OpenDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

void WriteFile(const std::string& path, const std::string& text)
{
    // The stream is a temporary, so the text is written and the file closed before the function
    // returns. An existing file is emptied first.
    std::ofstream(path) << text;
}

// Waits up to `ms` for a descriptor of the watcher, then takes its changes.
tPaths ChangesWithin(CMountWatcher& watcher, int ms)
{
    // The result of poll is ignored on purpose of the list: a timeout simply ends in an empty one.
    // poll returns at the first ready descriptor, so the callers make their changes before they
    // call this; the kernel has then queued the events already.
    std::vector<pollfd> descriptors = watcher.Descriptors();
    ::poll(descriptors.data(), descriptors.size(), ms);
    return watcher.ReadChanges();
}

// Waits up to `ms` for the watcher's descriptors; true when the mount table signalled a change.
bool TableSignalledWithin(CMountWatcher& watcher, int ms)
{
    // poll wakes for either descriptor, but an inotify event alone is not a signal of the table.
    // The changes stay unread here, and the caller takes them with ReadChanges.
    std::vector<pollfd> descriptors = watcher.Descriptors();
    ::poll(descriptors.data(), descriptors.size(), ms);
    for (const pollfd& descriptor : descriptors)
        if (descriptor.fd == watcher.MountTableDescriptor())
            return descriptor.revents & POLLPRI;
    return false;
}

}   // namespace

// The number of optional fields varies (two, none and none in the first three rows), so type and
// source can be found only from the lone "-". The kernel writes awkward characters as a backslash
// and three octal digits: 040 is 32, a space, 011 a tab, 012 a line end and 134 the backslash
// itself. Mount point and source are both decoded, as the FUSE row shows.
TEST(MountInfoLine, ReadsTheKernelsFields)
{
    const struct {
        const char* fWhat;
        const char* fLine;
        // The expected values in the order id, parent id, root, mount point, type, source. Device
        // numbers and options are in the line but are not compared.
        sMountEntry fEntry;
    } cases[] = {
        {"optional fields before the separator",
         "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue",
         {36, 35, "/mnt1", "/mnt2", "ext3", "/dev/root"}},
        {"no optional field",
         "90 27 8:17 / /media/ann/CARD rw,nosuid - vfat /dev/sdb1 rw,fmask=0022",
         {90, 27, "/", "/media/ann/CARD", "vfat", "/dev/sdb1"}},
        {"escaped space and tab",
         "91 27 8:17 / /media/ann/My\\040Card\\011B rw - vfat /dev/sdb1 rw",
         {91, 27, "/", "/media/ann/My Card\tB", "vfat", "/dev/sdb1"}},
        {"escaped line end and backslash",
         "92 27 8:17 / /media/ann/a\\012b\\134c rw - vfat /dev/sdb1 rw",
         {92, 27, "/", "/media/ann/a\nb\\c", "vfat", "/dev/sdb1"}},
        {"bind mount of a folder",
         "93 27 254:1 /home/ann/shots /media/ann/Shots rw,relatime - ext4 /dev/dm-1 rw",
         {93, 27, "/home/ann/shots", "/media/ann/Shots", "ext4", "/dev/dm-1"}},
        {"FUSE mount of an image file",
         "94 27 0:52 / /media/ann/EOS\\040A rw,nosuid,nodev - fuse /tmp/cards/eos\\040a.img rw,user_id=0",
         {94, 27, "/", "/media/ann/EOS A", "fuse", "/tmp/cards/eos a.img"}},
    };
    for (const auto& c : cases) {
        // The rows share the checks below, so the trace tells which row failed.
        SCOPED_TRACE(c.fWhat);
        sMountEntry entry;
        ASSERT_TRUE(ParseMountInfoLine(c.fLine, entry));
        EXPECT_EQ(entry.fMountId, c.fEntry.fMountId);
        EXPECT_EQ(entry.fParentId, c.fEntry.fParentId);
        EXPECT_EQ(entry.fRoot, c.fEntry.fRoot);
        EXPECT_EQ(entry.fMountPoint, c.fEntry.fMountPoint);
        EXPECT_EQ(entry.fType, c.fEntry.fType);
        EXPECT_EQ(entry.fSource, c.fEntry.fSource);
    }
}

// Fields end at a space, so "\04 rw" has just two digits to its escape, and in "\048" the 8 is no
// octal digit. Such a line is refused whole rather than taken with a wrong path.
TEST(MountInfoLine, RefusesLinesItCannotRead)
{
    const struct {
        const char* fWhat;
        const char* fLine;
    } cases[] = {
        {"empty", ""},
        {"too few fields", "36 35 98:0 / /mnt rw"},
        {"no separator", "36 35 98:0 / /mnt rw master:1 ext3 /dev/root rw"},
        {"nothing after the separator", "36 35 98:0 / /mnt rw - ext3"},
        {"escape of two digits", "36 35 98:0 / /mnt\\04 rw - ext3 /dev/root rw"},
        {"escape with a non-octal digit", "36 35 98:0 / /mn\\048t rw - ext3 /dev/root rw"},
        {"lone backslash at the end", "36 35 98:0 / /mnt\\ rw - ext3 /dev/root rw"},
        {"mount id that is no number", "3x 35 98:0 / /mnt rw - ext3 /dev/root rw"},
        {"no device numbers", "36 35 98 / /mnt rw - ext3 /dev/root rw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sMountEntry entry;
        // A marker for the rule that a refusal leaves the caller's entry alone. It matters most
        // where the fault comes late: in "36 35 98:0 / /mnt rw - ext3" the mount point is readable
        // long before the source turns out to be missing.
        entry.fMountPoint = "untouched";
        EXPECT_FALSE(ParseMountInfoLine(c.fLine, entry));
        EXPECT_EQ(entry.fMountPoint, "untouched");
    }
}

// One bad line must not cost the rest of the table: of five lines, the second and fourth are
// refused and three entries remain.
TEST(MountTable, LeavesOutUnreadableLinesWithOneLogLineEach)
{
    CFixtureFolder folder;
    WriteFile(folder / "mountinfo", "21 1 0:20 / /proc rw - proc proc rw\n"
                                    "garbage\n"
                                    "90 21 8:17 / /media/ann/CARD rw - vfat /dev/sdb1 rw\n"
                                    "91 21 8:18 / /media/ann/B\\9 rw - vfat /dev/sdc1 rw\n"
                                    "92 21 8:19 / /media/ann/C rw - vfat /dev/sdd1 rw\n");
    // Empties the log first, so that the entries counted below come from this one read.
    TakeLogEntries();
    const std::vector<sMountEntry> table = ReadMountTable(folder / "mountinfo");
    const std::vector<std::string> log = TakeLogEntries();
    // An assertion that ends the test, since the entries are indexed next: 0 is /proc, 1 is CARD
    // and 2 is C.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[1].fMountPoint, "/media/ann/CARD");
    EXPECT_EQ(table[2].fMountPoint, "/media/ann/C");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(LogHas(log, "line 2 of")) << log[0];
    EXPECT_TRUE(LogHas(log, "line 4 of")) << log[1];
}

TEST(MountedVolumes, TakesOnlyMountsDirectlyBelowTheRoot)
{
    // The points hold the root itself, a folder above it, a mount deeper in a volume, and another
    // user's. "/media/ann2/Y" begins with the text "/media/ann" without lying in that folder, so a
    // bare prefix comparison would take it wrongly. "CARD B" stands twice, as with two mounts on
    // one folder, and must come out once.
    std::vector<sMountEntry> table;
    for (const char* point : {"/", "/media/ann", "/media/ann/CARD B", "/media/ann/CARD B/DCIM", "/media/bob/X",
                              "/media/ann2/Y", "/media/ann/EOS", "/media/ann/CARD B"}) {
        // The other fields keep their defaults; the mount point alone decides here.
        sMountEntry entry;
        entry.fMountPoint = point;
        table.push_back(entry);
    }
    const std::vector<std::string> expected = {"/media/ann/CARD B", "/media/ann/EOS"};
    EXPECT_EQ(MountedVolumes("/media/ann", table), expected);
    // A slash at the end of the root makes no difference.
    EXPECT_EQ(MountedVolumes("/media/ann/", table), expected);
    EXPECT_TRUE(MountedVolumes("/run/media/ann", table).empty());
}

TEST(MountedVolumes, TheRootComesFromTheEnvironmentOrTheUsersMediaFolder)
{
    CScopedEnvironment environment;
    // The value comes back without its last slash, so that paths can be joined to it with one.
    environment.Set("ZR_VOLUMES_ROOT", "/tmp/zr-volumes/");
    EXPECT_EQ(VolumesRoot(), "/tmp/zr-volumes");
    environment.Set("ZR_VOLUMES_ROOT", nullptr);
    const std::string root = VolumesRoot();
    // The user name is cut from the answer itself, so the test need not know how it was found. The
    // check below then fits either layout: the folder under /run/media when it exists, else the
    // one under /media.
    const std::string user = root.substr(root.find_last_of('/') + 1);
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(root, std::filesystem::is_directory("/run/media/" + user) ? "/run/media/" + user : "/media/" + user);
}

TEST(MountedVolumes, MountPointsAreThoseOfTheTable)
{
    EXPECT_TRUE(IsMountPoint("/"));
    EXPECT_TRUE(IsMountPoint("/proc"));
    CFixtureFolder folder;
    // A fresh folder lies on some mount but is not itself the point of one.
    EXPECT_FALSE(IsMountPoint(folder.Path()));
}

TEST(MountWatcher, ReportsVolumesMountedAndUnmountedInTheTable)
{
    // The table is a file here; the real table's change sign is shown in a mount namespace below.
    CFixtureFolder folder;
    const std::string root = Canonical(folder) + "/Volumes";
    // Builds one line in the kernel's form. The id also serves as the minor device number, and
    // `point` must already be escaped: line(3, "/v") gives "3 1 0:3 / /v rw - tmpfs tmpfs rw".
    const auto line = [](int id, const std::string& point) {
        return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + point + " rw - tmpfs tmpfs rw\n";
    };
    const std::string table = folder / "mountinfo";
    WriteFile(table, line(1, "/") + line(2, root) + line(3, root + "/CARD\\040A") + line(4, root + "/OLD"));
    CMountWatcher watcher(root, table);
    ASSERT_TRUE(watcher.IsValid());
    EXPECT_EQ(watcher.Volumes(), (tPaths{root + "/CARD A", root + "/OLD"}));

    // Against the first table OLD is gone and EOS is new. The mount on DCIM lies inside a volume
    // and "Other" beside the root, so neither may be reported.
    WriteFile(table, line(1, "/") + line(2, root) + line(3, root + "/CARD\\040A") + line(5, root + "/CARD\\040A/DCIM") +
                         line(6, root + "/EOS") + line(7, fs::path(root).parent_path().string() + "/Other"));
    // Called without a wait, so the table must be read again here. A volume that went is reported
    // by its path just like one that came.
    EXPECT_EQ(watcher.ReadChanges(), (tPaths{root + "/OLD", root + "/EOS"}));
    // The comparison is with the table of the read before, so an unchanged table gives nothing.
    EXPECT_TRUE(watcher.ReadChanges().empty());
}

TEST(MountWatcher, ReportsTheCardTreeAndTheVolumeFoldersOnly)
{
    CFixtureFolder folder;
    const std::string base = Canonical(folder);
    const std::string root = base + "/Volumes", dcim = root + "/CARD/DCIM";
    fs::create_directories(dcim + "/100KVW");
    fs::create_directories(root + "/CARD/MISC");
    fs::create_directories(base + "/Elsewhere");
    CMountWatcher watcher(root);
    // Given with a slash at its end, yet the paths below are expected with single slashes.
    watcher.WatchCardTree(dcim + "/");

    WriteFile(dcim + "/100KVW/A0001.KVW", "raw");
    // Writing one file raises several inotify events (made, written, closed), but its path is
    // expected once.
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{dcim + "/100KVW/A0001.KVW"});
    fs::create_directory(dcim + "/101KVW");
    // This read has to come before the next write. inotify does not watch subfolders by itself, so
    // the new folder needs a watch of its own, which can be set only after the watcher has learned
    // of it.
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{dcim + "/101KVW"});
    WriteFile(dcim + "/101KVW/A0002.KVW", "raw");   // inside the folder made after the tree was watched
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{dcim + "/101KVW/A0002.KVW"});
    fs::remove(dcim + "/100KVW/A0001.KVW");
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{dcim + "/100KVW/A0001.KVW"});
    // A plain folder directly below the root is reported as well, with no mount on it.
    fs::create_directory(root + "/EOS");
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{root + "/EOS"});
    // A link comes where it lies, not where it points.
    fs::create_symlink(base + "/Elsewhere", dcim + "/100KVW/LINK.KVW");
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{dcim + "/100KVW/LINK.KVW"});
    // A folder moved out of the tree is watched no more.
    fs::rename(dcim + "/101KVW", base + "/Elsewhere/101KVW");
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{dcim + "/101KVW"});
    // An inotify watch stays with the folder itself, not with its path. One left behind would
    // still report this file, and under the old path.
    WriteFile(base + "/Elsewhere/101KVW/A0005.KVW", "raw");
    // Silence has to be waited out in full, hence 300 ms. The 1000 ms elsewhere are an upper limit
    // that ends with the first event.
    EXPECT_TRUE(ChangesWithin(watcher, 300).empty());

    // Below the card but outside its tree, and outside the root: nothing.
    WriteFile(root + "/CARD/MISC/notes.txt", "x");
    WriteFile(base + "/Elsewhere/A0003.KVW", "x");
    EXPECT_TRUE(ChangesWithin(watcher, 300).empty());

    // An empty path ends the watch of the tree, so a write to a folder watched until now goes
    // unreported.
    watcher.WatchCardTree("");
    WriteFile(dcim + "/100KVW/A0004.KVW", "raw");
    EXPECT_TRUE(ChangesWithin(watcher, 300).empty());
}

TEST(MountWatcher, ReportsTheDestinationOrAParentGoingAndNothingWrittenInIt)
{
    CFixtureFolder folder;
    const std::string base = Canonical(folder);
    fs::create_directories(base + "/Pictures/Captures");
    fs::create_directories(base + "/Pictures/Other");
    fs::create_directory_symlink(base + "/Pictures", base + "/Link");
    CMountWatcher watcher(base + "/Volumes");
    // The destination is named through a link, but what can vanish is the real folder, and that
    // path is the one expected below.
    watcher.WatchDestination(base + "/Link/Captures/");   // comes back with its link resolved

    WriteFile(base + "/Pictures/Captures/A0001.vxf", "imported");
    // The folder next to the destination goes; it is neither the destination nor one of its
    // parents.
    fs::remove_all(base + "/Pictures/Other");
    EXPECT_TRUE(ChangesWithin(watcher, 300).empty());
    // Takes the imported file along with the folder, but the folder's path alone is expected.
    fs::remove_all(base + "/Pictures/Captures");
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{base + "/Pictures/Captures"});

    fs::create_directories(base + "/Pictures/Captures");
    // The folder of that name is a new one, so it is handed to the watcher again before its parent
    // is moved.
    watcher.WatchDestination(base + "/Pictures/Captures");
    fs::rename(base + "/Pictures", base + "/Pictures.old");
    // The path reported is that of the parent which went, under its old name, not that of the
    // destination below it.
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{base + "/Pictures"});
}

TEST(MountWatcher, WaitsForTheRootToBeMade)
{
    CFixtureFolder folder;
    const std::string base = Canonical(folder);
    const std::string root = base + "/run/media/ann";
    // Neither the root nor the folders "run" and "media" above it exist yet, so the watcher has to
    // begin at a folder further up.
    CMountWatcher watcher(root);
    fs::create_directory(base + "/run");
    fs::create_directory(base + "/unrelated");
    // "run" is a step towards the root but not the root, so making it is no change to report.
    EXPECT_TRUE(ChangesWithin(watcher, 300).empty());
    // The folders follow each other faster than watches can be set: by the time the watcher hears
    // of "media", "ann" and "CARD" are already there and raise no event for it. It must look
    // further down on its own. The root is then reported once and stands for what it holds.
    fs::create_directories(root + "/CARD");   // at once, as mkdir -p does
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{root});
    fs::create_directory(root + "/EOS");
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{root + "/EOS"});
    fs::remove_all(root);
    // remove_all empties a folder before removing it, so the root comes last.
    EXPECT_EQ(ChangesWithin(watcher, 1000), (tPaths{root + "/CARD", root + "/EOS", root}));
    // After the root has gone the watcher waits for it afresh, as at the start.
    fs::create_directories(root);
    EXPECT_EQ(ChangesWithin(watcher, 1000), tPaths{root});
}

TEST(MountWatcher, ClosesItsDescriptorsWhenItGoes)
{
    CFixtureFolder folder;
    const std::string base = Canonical(folder);
    fs::create_directories(base + "/Volumes/CARD/DCIM/100KVW");
    fs::create_directories(base + "/Captures");
    // Taken after the folders are made and before the watcher exists, so the difference is the
    // watcher's own.
    const size_t before = OpenDescriptors();
    // The numbers are kept outside the block to ask about them once the watcher is gone.
    int notify = -1, table = -1;
    {
        CMountWatcher watcher(base + "/Volumes");
        watcher.WatchCardTree(base + "/Volumes/CARD/DCIM");
        watcher.WatchDestination(base + "/Captures");
        notify = watcher.NotifyDescriptor();
        table = watcher.MountTableDescriptor();
        // The name the kernel gives an inotify instance, which has no path.
        EXPECT_EQ(DescriptorTarget(notify), "anon_inode:inotify");
        // The link names the process by its number, as in "/proc/4711/mountinfo", so just the last
        // part is compared.
        EXPECT_EQ(DescriptorTarget(table).substr(DescriptorTarget(table).find_last_of('/') + 1), "mountinfo");
        // Two descriptors for a root, a tree and a destination: the folder watches share one
        // inotify instance instead of costing a descriptor each.
        EXPECT_EQ(OpenDescriptors(), before + 2);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    // Nothing opened since has stayed open, so the old numbers cannot belong to another file by
    // now.
    EXPECT_EQ(DescriptorTarget(notify), "");
    EXPECT_EQ(DescriptorTarget(table), "");
}

TEST(MountWatcherMounts, ReportsMountsAndUnmountsBelowTheRoot)
{
    // Comes before the watcher is made: an open mountinfo shows the namespace it was opened in, so
    // a watcher made earlier would follow another table.
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CFixtureFolder folder;
    const std::string base = Canonical(folder);
    const std::string root = base + "/Volumes";
    fs::create_directories(root + "/CARD A");
    fs::create_directories(base + "/card/DCIM/100KVW");
    WriteFile(base + "/card/DCIM/100KVW/A0001.KVW", "raw");
    CMountWatcher watcher(root);
    // "CARD A" exists as a folder, but a volume needs an entry in the mount table.
    ASSERT_TRUE(watcher.Volumes().empty());

    // Mounting over a folder raises no inotify event in its parent, so the table's signal is what
    // tells of it.
    ASSERT_EQ(mount("zr-card", (root + "/CARD A").c_str(), "tmpfs", 0, "size=1m"), 0);
    EXPECT_TRUE(TableSignalledWithin(watcher, 2000));
    EXPECT_EQ(watcher.ReadChanges(), tPaths{root + "/CARD A"});
    fs::create_directory(root + "/CARD A/DCIM");
    ASSERT_EQ(mount("zr-inner", (root + "/CARD A/DCIM").c_str(), "tmpfs", 0, "size=1m"), 0);
    // The table signals any change to it; the watcher has to sort out that this one concerns no
    // volume.
    EXPECT_TRUE(TableSignalledWithin(watcher, 2000));
    EXPECT_TRUE(watcher.ReadChanges().empty()) << "a mount inside a volume is no volume";

    sCardImage card;
    ASSERT_TRUE(card.Mount(base + "/card", base + "/card.img", root + "/EOS", "EOS")) << card.fWhy;
    EXPECT_TRUE(TableSignalledWithin(watcher, 2000));
    EXPECT_EQ(watcher.ReadChanges(), (tPaths{root + "/EOS"}));   // its folder made, then the mount
    EXPECT_EQ(watcher.Volumes(), (tPaths{root + "/CARD A", root + "/EOS"}));

    // The inner mount still lies on DCIM, so a plain unmount would fail as busy. MNT_DETACH takes
    // both off, and the volume alone is reported.
    ASSERT_EQ(umount2((root + "/CARD A").c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(TableSignalledWithin(watcher, 2000));
    EXPECT_EQ(watcher.ReadChanges(), tPaths{root + "/CARD A"});
    card.Unmount();
    EXPECT_TRUE(TableSignalledWithin(watcher, 2000));
    EXPECT_EQ(watcher.ReadChanges(), tPaths{root + "/EOS"});
    EXPECT_TRUE(watcher.Volumes().empty());
    // The changes so far have been read, so this poll must run into its timeout; a signal left
    // standing would keep a main loop spinning.
    EXPECT_FALSE(TableSignalledWithin(watcher, 100)) << "each change is signalled once";
}

TEST(MountWatcherMounts, ReportsTheCardTreeWhenItsVolumeIsUnmountedAndMountedAgainAtOnce)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    CFixtureFolder folder;
    const std::string root = Canonical(folder) + "/Volumes";
    const std::string card = root + "/CARD";
    fs::create_directories(card);
    // Detaches the card however the test ends, also when an assertion returns early. It is
    // declared after the fixture folder and so destroyed before it, while the mount point still
    // exists.
    struct sUnmounted {
        std::string fPoint;
        ~sUnmounted() { umount2(fPoint.c_str(), MNT_DETACH); }
    } unmounted{card};
    // An assertion inside the lambda leaves the lambda, not the test.
    const auto mountCard = [&] {
        ASSERT_EQ(mount("zr-card", card.c_str(), "tmpfs", 0, "size=1m"), 0);
        fs::create_directories(card + "/DCIM/100KVW");
    };
    mountCard();
    CMountWatcher watcher(root);
    watcher.WatchCardTree(card + "/DCIM");

    // Out and in again before the watcher looks: the table may read as before, the tree may not.
    ASSERT_EQ(umount2(card.c_str(), MNT_DETACH), 0);
    // The second tmpfs has the same paths but new folders, so watches set on the first one no
    // longer see anything. That is why the tree must be reported even if the table looks
    // unchanged.
    mountCard();
    const tPaths changes = watcher.ReadChanges();
    // Just the tree's own path is required; other paths in the list are allowed.
    EXPECT_NE(std::find(changes.begin(), changes.end(), card + "/DCIM"), changes.end()) << changes.size();
}

// The Qt form on its main loop: a burst of changes comes out once, 2 s after its first event.
TEST(MountWatcherMounts, CoalescesABurstIntoOneHandOverAfterTwoSeconds)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    // QCoreApplication keeps referring to argc and argv, so both are variables that outlive it.
    int argc = 1;
    char name[] = "MountWatcherTest";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    CFixtureFolder folder;
    const std::string base = Canonical(folder);
    const std::string root = base + "/Volumes", card = root + "/CARD";
    fs::create_directories(card);
    fs::create_directories(base + "/Captures");
    fs::create_directories(base + "/Elsewhere");

    CMountWatcherQt watcher(QString::fromStdString(root));
    ASSERT_TRUE(watcher.isValid());
    QElapsedTimer clock;
    // Each hand-over with the milliseconds since the clock was last started.
    std::vector<std::pair<qint64, QStringList>> handed;
    QObject::connect(&watcher, &CMountWatcherQt::changesAtPaths,
                     [&](const QStringList& paths) { handed.emplace_back(clock.elapsed(), paths); });
    // Runs the main loop for `ms` and returns. The watcher's timers and signals get their turn
    // only in here; outside it events merely pile up.
    const auto runFor = [&](int ms) {
        QTimer::singleShot(ms, &application, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    };

    // A writable card (tmpfs) is mounted: its mount point comes out once.
    clock.start();
    ASSERT_EQ(mount("zr-card", card.c_str(), "tmpfs", 0, "size=8m"), 0);
    // The tree is not watched yet, so these folders inside the card add no paths to the hand-over.
    fs::create_directories(card + "/DCIM/100KVW");
    fs::create_directories(card + "/MISC");
    // A second more than the delay, so that a second hand-over would show.
    runFor(3000);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].second, QStringList{QString::fromStdString(card)});
    // Leaves room for a timer that fires slightly early: Qt's coarse timers may be off by 5%,
    // which is 100 ms of 2 s.
    EXPECT_GE(handed[0].first, 1900);

    // 50 files copied into its tree within a second.
    watcher.watchCardTree(QString::fromStdString(card + "/DCIM"));
    watcher.watchDestination(QString::fromStdString(base + "/Captures"));
    handed.clear();
    int copied = 0;
    QTimer copier;
    QObject::connect(&copier, &QTimer::timeout, [&] {
        // Restarted with the first file, so the time handed over counts from the first event of
        // the burst.
        if (copied == 0)
            clock.start();
        // The numbers run from 1000 to 1049, all of four digits, so the order of copying and the
        // order of the names agree.
        WriteFile(card + "/DCIM/100KVW/A" + std::to_string(1000 + copied) + ".KVW", std::string(4096, 'r'));
        if (++copied == 50)
            copier.stop();
    });
    // 50 files at 15 ms take about 750 ms, well inside the 2 s that begin with the first one.
    copier.start(15);
    runFor(4500);
    EXPECT_EQ(copied, 50);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_GE(handed[0].first, 1900);
    EXPECT_LE(handed[0].first, 3500) << "on a loaded machine";
    QStringList expected;
    // Each file once and in order, although writing it raises several events.
    for (int i = 0; i < 50; ++i)
        expected << QString::fromStdString(card + "/DCIM/100KVW/A" + std::to_string(1000 + i) + ".KVW");
    EXPECT_EQ(handed[0].second, expected);

    // Below folders nobody watches, and an import writing into the capture folder: nothing.
    handed.clear();
    // MISC is on the card but outside its tree, Captures is the watched destination, where writing
    // is no change, and Elsewhere is not watched.
    for (const std::string& target : {card + "/MISC", base + "/Captures", base + "/Elsewhere"})
        for (int i = 0; i < 5; ++i)
            WriteFile(target + "/B" + std::to_string(i) + ".vxf", "x");
    // Longer than the 2 s delay, so a hand-over started by one of these writes would have arrived.
    runFor(2500);
    EXPECT_TRUE(handed.empty());
    umount2(card.c_str(), MNT_DETACH);
}
