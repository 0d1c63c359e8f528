// The mount table as the kernel writes it, the volumes found in it, and the watcher's reports.
#include "UMountWatcher.h"

#include "FixtureFolder.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <poll.h>

namespace {

std::vector<std::string> Sorted(std::vector<std::string> paths)
{
    std::sort(paths.begin(), paths.end());
    return paths;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Waits up to `ms` for a descriptor of the watcher, then takes its changes.
std::vector<std::string> ChangesWithin(CMountWatcher& watcher, int ms)
{
    std::vector<pollfd> descriptors = watcher.Descriptors();
    ::poll(descriptors.data(), descriptors.size(), ms);
    return watcher.ReadChanges();
}

}   // namespace

TEST(MountInfoLine, ReadsTheKernelsFields)
{
    const struct {
        const char* fWhat;
        const char* fLine;
        sMountEntry fEntry;
    } cases[] = {
        {"optional fields before the separator",
         "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue",
         {36, 35, "/mnt1", "/mnt2", "ext3", "/dev/root"}},
        {"no optional field", "90 27 8:17 / /media/ann/CARD rw,nosuid - vfat /dev/sdb1 rw,fmask=0022",
         {90, 27, "/", "/media/ann/CARD", "vfat", "/dev/sdb1"}},
        {"escaped space and tab", "91 27 8:17 / /media/ann/My\\040Card\\011B rw - vfat /dev/sdb1 rw",
         {91, 27, "/", "/media/ann/My Card\tB", "vfat", "/dev/sdb1"}},
        {"escaped line end and backslash", "92 27 8:17 / /media/ann/a\\012b\\134c rw - vfat /dev/sdb1 rw",
         {92, 27, "/", "/media/ann/a\nb\\c", "vfat", "/dev/sdb1"}},
        {"bind mount of a folder", "93 27 254:1 /home/ann/shots /media/ann/Shots rw,relatime - ext4 /dev/dm-1 rw",
         {93, 27, "/home/ann/shots", "/media/ann/Shots", "ext4", "/dev/dm-1"}},
        {"FUSE mount of an image file",
         "94 27 0:52 / /media/ann/EOS\\040A rw,nosuid,nodev - fuse /tmp/cards/eos\\040a.img rw,user_id=0",
         {94, 27, "/", "/media/ann/EOS A", "fuse", "/tmp/cards/eos a.img"}},
    };
    for (const auto& c : cases) {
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
        entry.fMountPoint = "untouched";
        EXPECT_FALSE(ParseMountInfoLine(c.fLine, entry));
        EXPECT_EQ(entry.fMountPoint, "untouched");
    }
}

TEST(MountTable, LeavesOutUnreadableLinesWithOneLogLineEach)
{
    CFixtureFolder folder;
    WriteFile(folder / "mountinfo", "21 1 0:20 / /proc rw - proc proc rw\n"
                                    "garbage\n"
                                    "90 21 8:17 / /media/ann/CARD rw - vfat /dev/sdb1 rw\n"
                                    "91 21 8:18 / /media/ann/B\\9 rw - vfat /dev/sdc1 rw\n"
                                    "92 21 8:19 / /media/ann/C rw - vfat /dev/sdd1 rw\n");
    TakeLogEntries();
    const std::vector<sMountEntry> table = ReadMountTable(folder / "mountinfo");
    const std::vector<std::string> log = TakeLogEntries();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[1].fMountPoint, "/media/ann/CARD");
    EXPECT_EQ(table[2].fMountPoint, "/media/ann/C");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(LogHas(log, "line 2 of")) << log[0];
    EXPECT_TRUE(LogHas(log, "line 4 of")) << log[1];
}

TEST(MountedVolumes, TakesOnlyMountsDirectlyBelowTheRoot)
{
    std::vector<sMountEntry> table;
    for (const char* point : {"/", "/media/ann", "/media/ann/CARD B", "/media/ann/CARD B/DCIM", "/media/bob/X",
                              "/media/ann2/Y", "/media/ann/EOS", "/media/ann/CARD B"}) {
        sMountEntry entry;
        entry.fMountPoint = point;
        table.push_back(entry);
    }
    const std::vector<std::string> expected = {"/media/ann/CARD B", "/media/ann/EOS"};
    EXPECT_EQ(MountedVolumes("/media/ann", table), expected);
    EXPECT_EQ(MountedVolumes("/media/ann/", table), expected);
    EXPECT_TRUE(MountedVolumes("/run/media/ann", table).empty());
}

TEST(MountedVolumes, TheRootComesFromTheEnvironmentOrTheUsersMediaFolder)
{
    CScopedEnvironment environment;
    environment.Set("ZR_VOLUMES_ROOT", "/tmp/zr-volumes/");
    EXPECT_EQ(VolumesRoot(), "/tmp/zr-volumes");
    environment.Set("ZR_VOLUMES_ROOT", nullptr);
    const std::string root = VolumesRoot();
    const std::string user = root.substr(root.find_last_of('/') + 1);
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(root, std::filesystem::is_directory("/run/media/" + user) ? "/run/media/" + user : "/media/" + user);
}

TEST(MountedVolumes, MountPointsAreThoseOfTheTable)
{
    EXPECT_TRUE(IsMountPoint("/"));
    EXPECT_TRUE(IsMountPoint("/proc"));
    CFixtureFolder folder;
    EXPECT_FALSE(IsMountPoint(folder.Path()));
}
