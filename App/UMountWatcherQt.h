#pragma once
// The mount watcher on the Qt main loop: its descriptors served by socket notifiers, and its
// changes coalesced. The first change of a burst opens a window (2 s); when it ends, the distinct
// paths seen in it are handed over at once, in the order first seen.
#include <QObject>
#include <QSet>
#include <QStringList>

#include <memory>

class CMountWatcher;
class QSocketNotifier;
class QTimer;

class CMountWatcherQt : public QObject {
    Q_OBJECT

public:
    static constexpr int kLatencyMs = 2000;

    explicit CMountWatcherQt(const QString& volumesRoot, QObject* parent = nullptr, int latencyMs = kLatencyMs);
    ~CMountWatcherQt() override;

    bool isValid() const;
    QString root() const;
    // The volumes mounted below the root when the mount table was last read.
    QStringList volumes() const;
    // The current card's tree and the destination's chain (see CMountWatcher); an empty path
    // stops watching it.
    void watchCardTree(const QString& folder);
    void watchDestination(const QString& destination);

signals:
    void changesAtPaths(const QStringList& paths);

private:
    void DescriptorReady();
    void WindowEnded();

    std::unique_ptr<CMountWatcher> fWatcher;
    QSocketNotifier* fNotifyNotifier = nullptr;
    QSocketNotifier* fTableNotifier = nullptr;
    QTimer* fWindow = nullptr;
    QStringList fPending;
    QSet<QString> fPendingSet;
};
