#pragma once
// The controller of the cards and the capture folder. It finds the memory cards mounted below the
// volumes root (a card is a volume with a "DCIM" folder at its top), finds the camera's raw
// captures on them, marks each capture imported or exported with the current preset, and hands the
// captures still to be exported to the import and export controller. It keeps the capture folder
// shown in the window, lets the user choose another one, notices when it goes away, and ejects
// cards. It learns of mounts, unmounts and changes on cards from the mount watcher; it never polls.
// Everything runs on the main thread.
#include "UFileSystemItem.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class CMountWatcherQt;
class CThumbnailHandler;
class ImportExportController;
class QFileDialog;
class QWidget;

class FileSystemController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString destination READ destination WRITE setDestination NOTIFY destinationChanged)

public:
    using tDictionary = QVariantMap;
    using tSources = std::optional<QList<tDictionary>>;

    FileSystemController();
    ~FileSystemController() override;

    // Lays out the destination controls (the button fitted to its title, the field giving way)
    // and shows the capture folder.
    void awakeFromNib();
    void setMainWindow(QWidget* window) { mainWindow = window; }
    QWidget* getMainWindow() const { return mainWindow; }

    // The first card search and the start of the watching; a second call does nothing.
    void startSearchingForCFCards();
    // The watcher's paths of one coalesced window, in order.
    void FileSystemEventCallback(const QStringList& paths);
    // One event path (links resolved).
    void changesAtPath(const QString& path);
    // Rescans the volumes (or the item of the path) and the cards.
    void updateFileSystemItems(const QString& path);
    // Finds the captures still to be exported, hands them to the import and export controller
    // and answers them (none when nothing is to be exported).
    virtual tSources searchForAvailableFiles();
    // Every capture (KVW file) below the folder, depth first; none when there is none.
    tSources rawFilesAtDirectory(const QString& folder, const QString& volumeName);
    // The "FilesFoundMask" of a capture: bit 0 its VXF in the month's raw folder, bits 1 to 4 its
    // exports (fast preview, half size, full size, DNG). `rawName` answers the VXF's file name.
    int64_t checkForImport(const QString& name, const QString& modificationDate, const QString& sourcePath = QString(),
                           QString* rawName = nullptr);
    // The mask bit of the current export preset.
    uint32_t exportType() const;
    // The captures whose mask lacks the bit; none when none is left.
    static tSources filterContent(const tSources& content, uint32_t exportType);
    // The capture folder chooser as a sheet on the window; with the controller itself as sender,
    // the capture folder has gone.
    void selectCaptureDestination(QObject* sender);
    // The end of the chooser: the chosen folder, or none when cancelled.
    void destinationSheetDidEnd(QObject* sender, const std::optional<QString>& chosen);
    void exportPresetChanged(QObject* sender);
    void updateDestinationView(const QString& path);
    virtual bool ejectCurrentCFCard();
    virtual void ejectAllCFCards();
    void showCurrentPath();

    // Properties. The current card's path is none before a card was current and the empty string
    // after it went away.
    QString currentCFPath() const { return fCurrentCFPath; }
    // The folders of the last search that could not be listed (shown decoded leniently): their
    // captures were left out, so the card is not all taken.
    QStringList unreadableFolders() const { return fUnreadableFolders; }
    void setCurrentCFPath(const QString& path) { fCurrentCFPath = path; }
    const tSources& currentContent() const { return fCurrentContent; }
    void setCurrentContent(const tSources& content) { fCurrentContent = content; }
    QString destination() const { return fDestination; }
    void setDestination(const QString& destination);

    // The "DCIM" items of the mounted cards (none before watching starts).
    const std::optional<std::vector<FileSystemItem::tItem>>& mountedCFCards() const { return _mountedCFCards; }
    bool destinationVanished() const { return _destinationVanished; }
    CMountWatcherQt* eventStream() const { return _eventStream.get(); }
    QFileDialog* destinationPanel() const { return fDestinationPanel; }

    // The import and export controller (not owned), the window (not owned) and the destination's
    // two controls.
    ImportExportController* importDelegate = nullptr;
    QWidget* mainWindow = nullptr;
    QWidget* _destinationField = nullptr;
    QWidget* _chooseDestinationButton = nullptr;
    // The browser model whose image ids tell captures apart; the capture flow's when none is set.
    CThumbnailHandler* fThumbnailHandler = nullptr;
    // What ejects a volume: the desktop's disk service unless a test sets it.
    std::function<bool(const QString&)> fEjectVolume;

signals:
    void destinationChanged();

private:
    CThumbnailHandler* BrowserModel() const;
    // Whether the cards mounted changed while the current card offers nothing and no run goes on:
    // then a new card is searched rather than left waiting.
    bool CurrentCardIsDone() const;
    // Tells the import and export controller which other cards are mounted.
    void TellWaitingCards();
    uint64_t ImageId(const QString& path) const;
    // The event path as the item tree names it, or none when it concerns neither the cards nor
    // the destination.
    QString TreePath(const QString& path) const;
    void WatchCurrentCard();
    // The folder as its bytes: names below it are kept as the file system gives them.
    tSources SearchFolder(const QByteArray& folder, const QString& volumeName);
    // The five folders of the marks in the month of the date (none without a month folder).
    const QString* MarkFolders(const QString& modificationDate);

    // What one search looks up once: the capture folder, the folders' names, each month's folders.
    struct sMarkFolders {
        bool fValid = false;
        QString fCaptureFolder;
        QString fNames[5];
        std::map<int32_t, QList<QString>> fMonths;
    };
    sMarkFolders fMarkFolders;
    int32_t fSearchDepth = 0;
    QStringList fUnreadableFolders;

    std::optional<std::vector<FileSystemItem::tItem>> _mountedCFCards;
    bool _currentCardRemoved = false;
    bool _currentCardChanged = false;
    bool _mountedCardsChanged = false;
    bool _destinationVanished = false;
    QString fCurrentCFPath;
    tSources fCurrentContent;
    QString fDestination;
    FileSystemItem::tItem _rootItem;
    std::unique_ptr<CMountWatcherQt> _eventStream;
    QFileDialog* fDestinationPanel = nullptr;
};
