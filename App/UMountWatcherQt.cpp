/*
 * Puts CMountWatcher on the Qt event loop. Two socket notifiers share one slot, which drains the
 * watcher, adds the new paths to a pending batch and starts a single-shot timer; the timer's end
 * emits the batch. Paths cross between QString and the file system's byte encoding through QFile's
 * encodeName and decodeName.
 */
#include "UMountWatcherQt.h"

#include "UMountWatcher.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

CMountWatcherQt::CMountWatcherQt(const QString& volumesRoot, QObject* parent, int latencyMs)
    : QObject(parent), fWatcher(std::make_unique<CMountWatcher>(QFile::encodeName(volumesRoot).toStdString()))
{
    fWindow = new QTimer(this);
    fWindow->setSingleShot(true);
    fWindow->setInterval(latencyMs);
    connect(fWindow, &QTimer::timeout, this, &CMountWatcherQt::WindowEnded);
    if (fWatcher->NotifyDescriptor() >= 0) {
        fNotifyNotifier = new QSocketNotifier(fWatcher->NotifyDescriptor(), QSocketNotifier::Read, this);
        connect(fNotifyNotifier, &QSocketNotifier::activated, this, &CMountWatcherQt::DescriptorReady);
    }
    // The mount table signals a change as priority data; it is always readable.
    if (fWatcher->MountTableDescriptor() >= 0) {
        fTableNotifier = new QSocketNotifier(fWatcher->MountTableDescriptor(), QSocketNotifier::Exception, this);
        connect(fTableNotifier, &QSocketNotifier::activated, this, &CMountWatcherQt::DescriptorReady);
    }
}

// The notifiers go before the descriptors they watch.
CMountWatcherQt::~CMountWatcherQt()
{
    // Left to the QObject parent, they would be deleted only after the fWatcher member had closed
    // its descriptors.
    delete fNotifyNotifier;
    delete fTableNotifier;
}

bool CMountWatcherQt::isValid() const
{
    return fWatcher->IsValid();
}

QString CMountWatcherQt::root() const
{
    return QFile::decodeName(fWatcher->Root().c_str());
}

QStringList CMountWatcherQt::volumes() const
{
    QStringList volumes;
    for (const std::string& volume : fWatcher->Volumes())
        volumes << QFile::decodeName(volume.c_str());
    return volumes;
}

void CMountWatcherQt::watchCardTree(const QString& folder)
{
    fWatcher->WatchCardTree(QFile::encodeName(folder).toStdString());
}

void CMountWatcherQt::watchDestination(const QString& destination)
{
    fWatcher->WatchDestination(QFile::encodeName(destination).toStdString());
}

void CMountWatcherQt::DescriptorReady()
{
    const std::vector<std::string> changes = fWatcher->ReadChanges();
    for (const std::string& change : changes) {
        const QString path = QFile::decodeName(change.c_str());
        // The set answers whether a path is already pending; the list keeps the order. Both must
        // change together.
        if (!fPendingSet.contains(path)) {
            fPendingSet.insert(path);
            fPending << path;
        }
    }
    // A running window is not restarted, so steady changes cannot postpone delivery: at 2000 ms,
    // changes at 0 and 1500 both go out at 2000.
    if (!fPending.isEmpty() && !fWindow->isActive())
        fWindow->start();
}

void CMountWatcherQt::WindowEnded()
{
    // Emptied before the signal, so a slot that runs the event loop again starts a fresh batch.
    const QStringList paths = fPending;
    fPending.clear();
    fPendingSet.clear();
    if (!paths.isEmpty())
        emit changesAtPaths(paths);
}
