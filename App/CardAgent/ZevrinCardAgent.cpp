// The card agent: started with the user's session while a card is registered, it watches the
// volumes root as the application's window does and starts the registered application, once per
// mount, when a registered card is mounted and the application is not running already.
#include "UAutoLaunchRegistry.h"
#include "UMountWatcher.h"
#include "UMountWatcherQt.h"
#include "UVolumeUUID.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QProcess>

#include <cstdio>
#include <set>
#include <sys/stat.h>
#include <tuple>

namespace {

// The registry as last read, read again when its file changed.
class CRegistryFile {
public:
    // The file is not read here; the first call of Table() does that.
    explicit CRegistryFile(std::string path) : fPath(std::move(path)) {}

    // The returned reference is to the one table kept here, which a later call may replace.
    // Iterators into it must not be carried past the next call of Table().
    const tAutoLaunchTable& Table()
    {
        struct stat status {};
        const bool exists = stat(fPath.c_str(), &status) == 0;
        // The inode is part of the stamp because a file renamed over the old one may have the same
        // size, and the existence flag makes removal count as a change. The stamp is taken before
        // the read, so a file replaced in between differs at the next call and is read again.
        const auto stamp =
            std::make_tuple(exists, status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
        if (!fRead || stamp != fStamp) {
            std::string error;
            fTable = ReadAutoLaunchFile(fPath, &error);
            if (!error.empty())
                std::fprintf(stderr,
                             "ZevrinCardAgent: the registry \"%s\" cannot be read (%s); no card is "
                             "registered\n",
                             fPath.c_str(), error.c_str());
            // Kept after a failed read too, so an unreadable registry is reported once per change
            // of the file and not at every new mount.
            fStamp = stamp;
            fRead = true;
        }
        return fTable;
    }

private:
    std::string fPath;
    bool fRead = false;
    std::tuple<bool, ino_t, off_t, time_t, long> fStamp;
    tAutoLaunchTable fTable;
};

}   // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("ZevrinCardAgent");
    QCoreApplication::setApplicationVersion(ZR_APPLICATION_VERSION);
    QCommandLineParser parser;
    parser.setApplicationDescription("Watches the volumes root and starts the registered application when a "
                                     "registered card is mounted and the application is not running.");
    const QCommandLineOption help({"h", "help"}, "Prints this usage and exits.");
    const QCommandLineOption version("version", "Prints the version and exits.");
    parser.addOptions({help, version});
    // parse() hands errors back instead of ending the process, which is why the help, version and
    // error exits are written out below. Bad usage exits with 2, the two informative options with
    // 0.
    if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        // With no error text the condition above was met by a positional argument, so first() has
        // an element to return.
        const QString why = parser.errorText().isEmpty() ? "unexpected argument " + parser.positionalArguments().first()
                                                         : parser.errorText();
        std::fprintf(stderr, "ZevrinCardAgent: %s\n\n%s", qPrintable(why), qPrintable(parser.helpText()));
        return 2;
    }
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("ZevrinCardAgent %s\n", ZR_APPLICATION_VERSION);
        return 0;
    }
    const std::string root = VolumesRoot();
    CMountWatcherQt watcher(QString::fromStdString(root));
    if (!watcher.isValid())
        std::fprintf(stderr, "ZevrinCardAgent: the mount table of \"%s\" cannot be watched\n", root.c_str());
    CRegistryFile registry(AutoLaunchFilePath());
    const std::string lockPath = ApplicationLockPath();

    // Volumes mounted before the agent started were not inserted now.
    std::set<std::string> known;
    for (const QString& volume : watcher.volumes())
        known.insert(volume.toStdString());

    // The lambda captures locals of main by reference. They stay alive for every call because the
    // event loop runs in this same scope.
    QObject::connect(&watcher, &CMountWatcherQt::changesAtPaths, &application, [&] {
        // One reading of the table serves both the list of volumes and the search for their
        // sources, so the two cannot disagree.
        const std::vector<sMountEntry> table = ReadMountTable();
        const std::vector<std::string> mounted = MountedVolumes(root, table);
        std::set<std::string> now(mounted.begin(), mounted.end());
        for (const std::string& mountPoint : mounted) {
            // With A known and A and B mounted now, only B goes on to the registry lookup.
            if (known.count(mountPoint))
                continue;
            // The loop has no break: where several entries share a mount point, the last one in
            // the table gives the source.
            std::string source;
            for (const sMountEntry& entry : table)
                if (entry.fMountPoint == mountPoint)
                    source = entry.fSource;
            const std::string uuid = MountedVolumeUUID(source, mountPoint);
            const tAutoLaunchTable& entries = registry.Table();
            // A volume without a UUID is sent straight to the end iterator and so counts as
            // unregistered.
            const auto entry = uuid.empty() ? entries.end() : entries.find(uuid);
            if (entry == entries.end())
                continue;
            if (IsApplicationRunning(lockPath)) {
                std::fprintf(stderr, "ZevrinCardAgent: card %s mounted at \"%s\"; the application runs already\n",
                             uuid.c_str(), mountPoint.c_str());
                // The volume still enters the known set below, so the application ending later
                // does not cause a start for this mount.
                continue;
            }
            // Detached: the application is no child of the agent.
            if (QProcess::startDetached(QString::fromStdString(entry->second), {}))
                std::fprintf(stderr, "ZevrinCardAgent: card %s mounted at \"%s\": started \"%s\"\n", uuid.c_str(),
                             mountPoint.c_str(), entry->second.c_str());
            else
                std::fprintf(stderr, "ZevrinCardAgent: card %s mounted at \"%s\": \"%s\" cannot be started\n",
                             uuid.c_str(), mountPoint.c_str(), entry->second.c_str());
        }
        // Replaced rather than added to: a volume that went away drops out, and mounting it again
        // counts as new. Unregistered volumes are remembered too, so registering one while it is
        // mounted starts nothing until its next mount.
        known = std::move(now);
    });
    return application.exec();
}
