// Ejecting through the disk service, against its stand-in on a private bus.
#include "UMountWatcher.h"
#include "UVolumeEjector.h"

#include "FakeUDisks2.h"
#include "FixtureFolder.h"
#include "LogCapture.h"
#include "MountNamespace.h"
#include "ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Resolves symbolic links, because the system lists mount points by their real paths and the tests
// compare paths as text.
std::string Canonical(const CFixtureFolder& folder)
{
    return fs::canonical(folder.Path()).string();
}

// Waits until a descriptor of the watcher is ready or ms milliseconds have passed, then reads in
// either case. After a timeout the list may simply be empty, so the result of poll is not needed.
std::vector<std::string> ChangesWithin(CMountWatcher& watcher, int ms)
{
    std::vector<pollfd> descriptors = watcher.Descriptors();
    ::poll(descriptors.data(), descriptors.size(), ms);
    return watcher.ReadChanges();
}

}   // namespace

TEST(VolumeEjectorMounts, UnmountsThenPowersOffOrEjectsAndTheWatcherSeesTheCardGo)
{
    // The test mounts real file systems, and a private namespace keeps them out of the machine's
    // own mount table.
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    if (!CFakeUDisks2::Available())
        GTEST_SKIP() << CFakeUDisks2::kNeeds;
    CFixtureFolder folder;
    const std::string base = Canonical(folder);
    const std::string root = base + "/Volumes";
    // The drive call depends on the card: Eject for an ejectable drive, PowerOff for one that can
    // power off, none if it can do neither. The last row still counts as ejected, since the card
    // was unmounted before the drive refused.
    const struct {
        const char* fWhat;
        sFakeCard fCard;
        const char* fCalls;
    } cases[] = {
        {"card reader that powers off",
         {.fName = "sdb", .fMountPoint = root + "/CARD"},
         "Unmount /org/freedesktop/UDisks2/block_devices/sdb\n"
         "PowerOff /org/freedesktop/UDisks2/drives/sdb_drive\n"},
        {"ejectable drive",
         {.fName = "sdc", .fMountPoint = root + "/EOS", .fEjectable = true},
         "Unmount /org/freedesktop/UDisks2/block_devices/sdc\n"
         "Eject /org/freedesktop/UDisks2/drives/sdc_drive\n"},
        {"drive that can do neither",
         {.fName = "sdd", .fMountPoint = root + "/FIXED", .fCanPowerOff = false},
         "Unmount /org/freedesktop/UDisks2/block_devices/sdd\n"},
        {"drive that refuses to power off",
         {.fName = "sde", .fMountPoint = root + "/STUCK", .fDriveError = "org.freedesktop.UDisks2.Error.Failed"},
         "Unmount /org/freedesktop/UDisks2/block_devices/sde\n"
         "PowerOff /org/freedesktop/UDisks2/drives/sde_drive\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        fs::create_directories(c.fCard.fMountPoint);
        ASSERT_EQ(mount("zr-card", c.fCard.fMountPoint.c_str(), "tmpfs", 0, "size=1m"), 0);
        // Each case has its own bus folder, so one service's files do not mix with another's.
        const std::string busFolder = base + "/bus-" + c.fCard.fName;
        fs::create_directories(busFolder);
        CFakeUDisks2 service(busFolder, {c.fCard});
        ASSERT_FALSE(service.Address().empty());
        // Made after the service, so the old bus address is restored before the service goes.
        CScopedEnvironment environment;
        environment.Set("DBUS_SYSTEM_BUS_ADDRESS", service.Address().c_str());
        // Created while the card is mounted, so that the unmount shows up as a change.
        CMountWatcher watcher(root);
        ASSERT_TRUE(IsMountPoint(c.fCard.fMountPoint));
        EXPECT_TRUE(VolumeCanEject(c.fCard.fMountPoint));

        EXPECT_TRUE(EjectVolume(c.fCard.fMountPoint)) << service.Output();
        // Compares the whole record, so the order counts: the file system is unmounted before the
        // drive is touched.
        EXPECT_EQ(service.Calls(), c.fCalls);
        EXPECT_FALSE(IsMountPoint(c.fCard.fMountPoint));
        // Allows up to two seconds for the change to arrive, and expects the card's path as the
        // single change.
        EXPECT_EQ(ChangesWithin(watcher, 2000), std::vector<std::string>{c.fCard.fMountPoint});
    }
}

TEST(VolumeEjectorMounts, ABusyCardStaysMounted)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    if (!CFakeUDisks2::Available())
        GTEST_SKIP() << CFakeUDisks2::kNeeds;
    CFixtureFolder folder;
    const std::string base = Canonical(folder);
    const std::string card = base + "/Volumes/CARD";
    fs::create_directories(card);
    ASSERT_EQ(mount("zr-card", card.c_str(), "tmpfs", 0, "size=1m"), 0);
    // An open file keeps the file system busy, so the unmount fails for as long as the descriptor
    // is open.
    const int open = ::open((card + "/A0001.KVW").c_str(), O_CREAT | O_WRONLY, 0644);   // holds the card
    ASSERT_GE(open, 0);
    CFakeUDisks2 service(folder.Path(), {{.fName = "sdb", .fMountPoint = card}});
    CScopedEnvironment environment;
    environment.Set("DBUS_SYSTEM_BUS_ADDRESS", service.Address().c_str());

    // Empties the log, so that the single entry counted below comes from EjectVolume.
    TakeLogEntries();
    EXPECT_FALSE(EjectVolume(card));
    const std::vector<std::string> log = TakeLogEntries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(LogHas(log, "org.freedesktop.UDisks2.Error.DeviceBusy")) << log[0];
    // After a failed unmount the drive must not be called; a PowerOff would appear here as a
    // second line.
    EXPECT_EQ(service.Calls(), "Unmount /org/freedesktop/UDisks2/block_devices/sdb\n");
    EXPECT_TRUE(IsMountPoint(card));
    ::close(open);
    // The card is still mounted at this point, so the test detaches it itself, before the fixture
    // folder goes.
    umount2(card.c_str(), MNT_DETACH);
}

TEST(VolumeEjector, RefusalsAndAMissingServiceAnswerFalseWithOneLogLine)
{
    if (!CFakeUDisks2::Available())
        GTEST_SKIP() << CFakeUDisks2::kNeeds;
    CFixtureFolder folder;
    const std::string base = Canonical(folder);
    const std::string card = base + "/Volumes/CARD";
    fs::create_directories(card);
    fs::create_directories(base + "/refusing");
    fs::create_directories(base + "/empty");
    CFakeUDisks2 refusing(base + "/refusing",
                          {{.fName = "sdb",
                            .fMountPoint = card,
                            .fUnmountError = "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain"}});
    // A bus that answers but has no disk service on it, for the ServiceUnknown case.
    CFakeUDisks2 empty(base + "/empty", {}, false);
    // The rows fail at different points: the service refuses the unmount, the service has no file
    // system at that path, the bus lacks the service, and the bus itself cannot be reached. Each
    // must give false and exactly one log entry.
    const struct {
        const char* fWhat;
        std::string fBus;
        std::string fPath;
        const char* fLogged;
    } cases[] = {
        {"not authorised", refusing.Address(), card, "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain"},
        {"a folder the service does not know", refusing.Address(), base + "/Volumes", "knows no file system"},
        {"no disk service on the bus", empty.Address(), card, "org.freedesktop.DBus.Error.ServiceUnknown"},
        {"no system bus", "unix:path=" + base + "/no-bus", card, "the system bus does not answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CScopedEnvironment environment;
        environment.Set("DBUS_SYSTEM_BUS_ADDRESS", c.fBus.c_str());
        TakeLogEntries();
        EXPECT_FALSE(EjectVolume(c.fPath));
        const std::vector<std::string> log = TakeLogEntries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(LogHas(log, c.fLogged)) << log[0];
    }
    // Of the two rows that reach this service just the first leads to a call; the unknown folder
    // is turned down before any Unmount.
    EXPECT_EQ(refusing.Calls(), "Unmount /org/freedesktop/UDisks2/block_devices/sdb\n");
}

TEST(VolumeEjector, CanEjectMountPointsAndFoldersOnRemovableDrives)
{
    if (!CFakeUDisks2::Available())
        GTEST_SKIP() << CFakeUDisks2::kNeeds;
    CFixtureFolder folder;
    const std::string base = Canonical(folder);
    // The service's mount points are plain folders here: only what it says decides.
    fs::create_directories(base + "/Volumes/CARD/DCIM");
    fs::create_directories(base + "/Volumes/DISK/DCIM");
    fs::create_directories(base + "/Plain");
    // The two drives differ in fRemovable, so the different answers for their DCIM folders come
    // from that alone.
    CFakeUDisks2 service(folder.Path(), {{.fName = "sdb", .fMountPoint = base + "/Volumes/CARD"},
                                         {.fName = "sda", .fMountPoint = base + "/Volumes/DISK", .fRemovable = false}});
    CScopedEnvironment environment;
    environment.Set("DBUS_SYSTEM_BUS_ADDRESS", service.Address().c_str());
    // The service lists no such mount point, so being a mount point is enough here.
    EXPECT_TRUE(VolumeCanEject("/proc"));   // a mount point
    // A folder below the mount point counts as being on that drive.
    EXPECT_TRUE(VolumeCanEject(base + "/Volumes/CARD/DCIM"));
    EXPECT_FALSE(VolumeCanEject(base + "/Volumes/DISK/DCIM"));
    // This folder lies on neither of the drives.
    EXPECT_FALSE(VolumeCanEject(base + "/Plain"));
    // The same CARD folder gave true above, so the false now comes from the unreachable bus.
    environment.Set("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + base + "/no-bus").c_str());
    EXPECT_FALSE(VolumeCanEject(base + "/Volumes/CARD/DCIM"));
}
