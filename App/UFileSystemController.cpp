#include "UFileSystemController.h"

#include "UDebugManager.h"
#include "UImportExportController.h"
#include "UMountWatcherQt.h"
#include "UPlatformStrings.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "URazarUtilityWrapper.h"
#include "UThumbnailHandler.h"
#include "UVolumeEjector.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using SourcePaths::Joined;
using SourcePaths::PathBeginsWith;
using SourcePaths::Resolved;

constexpr const char* kVolumeName = "VolumeName";
constexpr const char* kSourcePath = "SourcePath";
constexpr const char* kSourceName = "SourceName";
constexpr const char* kSourceFile = "SourceFile";   // the path's bytes
constexpr const char* kModificationDate = "ModificationDate";
constexpr const char* kFilesFoundMask = "FilesFoundMask";
constexpr const char* kFilesFileSize = "FilesFileSize";
constexpr const char* kRawName = "RawName";
constexpr const char* kDestinationKey = "destination";
// The import counts "<name>_1.vxf" upwards until a name is free; past this many the capture is
// taken as not imported.
constexpr int32_t kClashNamesTried = 1000;

// The folders of the marks, by bit: key, English name, extension.
struct sMarkFolder {
    const char* fKey;
    const char* fDefault;
    const char* fExtension;
};
constexpr sMarkFolder kMarkFolders[] = {
    {"Locations#10", "Raw", ".vxf"},
    {"FactoryPresetName#6", "JPEG Fast Preview", ".jpg"},
    {"FactoryPresetName#8", "JPEG Medium Size", ".jpg"},
    {"FactoryPresetName#7", "JPEG Full Size", ".jpg"},
    {"FactoryPresetName#5", "DNG", ".dng"},
};

bool Exists(const QString& path)
{
    struct stat status {};
    return stat(QFile::encodeName(path).constData(), &status) == 0;
}

QString LastComponent(const QString& path)
{
    return path.section(u'/', -1, -1, QString::SectionSkipEmpty);
}

QString ParentFolder(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QString("/") : path.left(slash);
}

// The stored capture folder as it stands (none when none is stored).
QString StoredDestination()
{
    return RazarUtilityWrapper::getRazarUtilityWrapper().zevrinCapturePath(false);
}

// "YYYY-MM-DD hh:mm:ss +0000": the time in UTC.
QString DateDescription(time_t when)
{
    struct tm utc {};
    gmtime_r(&when, &utc);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return QString::fromLatin1(text);
}

}   // namespace

FileSystemController::FileSystemController()
    : fEjectVolume([](const QString& volume) { return EjectVolume(QFile::encodeName(volume).toStdString()); })
{
}

FileSystemController::~FileSystemController() = default;

void FileSystemController::setDestination(const QString& destination)
{
    if (destination != fDestination || destination.isNull() != fDestination.isNull()) {
        fDestination = destination;
        emit destinationChanged();
    }
}

void FileSystemController::awakeFromNib()
{
    if (_chooseDestinationButton) {
        // The button fits its title; the field gives way by as much, keeping its left edge, so
        // that the two never overlap.
        QWidget* button = _chooseDestinationButton;
        const int width = int(button->sizeHint().width() + 6);
        const int growth = width - button->width();
        button->setGeometry(button->x() - growth, button->y(), width, button->height());
        if (_destinationField)
            _destinationField->resize(_destinationField->width() - growth, _destinationField->height());
    }
    updateDestinationView(RazarUtilityWrapper::getRazarUtilityWrapper().zevrinCapturePath(true));
}

// ---- Watching ----

void FileSystemController::startSearchingForCFCards()
{
    if (_eventStream)
        return;
    _mountedCardsChanged = false;
    _mountedCFCards.emplace();
    _mountedCFCards->reserve(5);
    _rootItem = FileSystemItem::rootItem();
    // The watcher starts first, so that nothing that happens during the first search is missed.
    _eventStream = std::make_unique<CMountWatcherQt>(_rootItem->fullPath());
    if (!_eventStream->isValid())
        DebugLog("FileSystemController - the mount watcher could not start: cards are not watched");
    connect(_eventStream.get(), &CMountWatcherQt::changesAtPaths, this,
            [this](const QStringList& paths) { FileSystemEventCallback(paths); });
    _eventStream->watchDestination(StoredDestination());

    updateFileSystemItems(QString());
    if (_mountedCardsChanged) {
        searchForAvailableFiles();
        _mountedCardsChanged = false;
        showCurrentPath();
    }
}

QString FileSystemController::TreePath(const QString& path) const
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(u'/'))
        p.chop(1);
    const FileSystemItem::tItem root = _rootItem ? _rootItem : FileSystemItem::rootItem();
    const QString rootPath = root->fullPath();
    const QString rootResolved = Resolved(rootPath);
    // The tree names paths from the root as configured, the watcher with links resolved.
    if (!rootResolved.isEmpty() && rootResolved != rootPath && PathBeginsWith(p, rootResolved))
        p = rootPath + p.mid(rootResolved.size());
    if (PathBeginsWith(p, rootPath))
        return p;
    const QString destination = StoredDestination();
    if (PathBeginsWith(destination, p))
        return p;
    const QString destinationResolved = Resolved(destination);
    if (!destinationResolved.isEmpty() && PathBeginsWith(destinationResolved, p))
        return p;
    return {};
}

void FileSystemController::FileSystemEventCallback(const QStringList& paths)
{
    // Changes are handled per folder: a file's change, or a path that went, counts as a change
    // of the folder holding it, so that a burst of files copied into one folder is one change.
    QStringList folders;
    for (const QString& path : paths) {
        struct stat status {};
        const bool folder = stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
        const QString p = TreePath(folder ? path : ParentFolder(path));
        if (!p.isEmpty() && !folders.contains(p))
            folders.append(p);
    }
    for (const QString& p : folders)
        changesAtPath(p);
}

void FileSystemController::changesAtPath(const QString& path)
{
    // The capture folder or one of its parents changed: is it still there?
    const QString destination = StoredDestination();
    if (PathBeginsWith(destination, path) && !Exists(destination)) {
        if (importDelegate && importDelegate->fEnableSettings)
            selectCaptureDestination(this);
        else
            _destinationVanished = true;
    }

    // Only the volumes and their "DCIM" folders concern the cards.
    const QString root = (_rootItem ? _rootItem : FileSystemItem::rootItem())->fullPath();
    if (!PathBeginsWith(path, root))
        return;
    const QStringList below = path.mid(root.size()).split(u'/', Qt::SkipEmptyParts);
    if (below.size() >= 2 && below[1] != "DCIM")
        return;

    updateFileSystemItems(path);
    if (!_mountedCardsChanged && !_currentCardChanged)
        return;
    if (_currentCardRemoved) {
        fCurrentCFPath = QString("");
        fCurrentContent.reset();
    }
    // A newly mounted card does not replace a current card that is still there, unless that one
    // has nothing left to do.
    if (fCurrentCFPath.isEmpty() || _currentCardChanged || CurrentCardIsDone())
        searchForAvailableFiles();
    _currentCardChanged = _currentCardRemoved = _mountedCardsChanged = false;
    TellWaitingCards();
    showCurrentPath();
}

bool FileSystemController::CurrentCardIsDone() const
{
    return _mountedCardsChanged && importDelegate && importDelegate->fEnableSettings &&
           !importDelegate->sourceFiles().has_value();
}

void FileSystemController::TellWaitingCards()
{
    // The other mounted cards with captures to export, by their volumes' names, for the window
    // to say they wait.
    QStringList waiting;
    if (_mountedCFCards && !fCurrentCFPath.isEmpty())
        for (const FileSystemItem::tItem& card : *_mountedCFCards) {
            const QString path = card->fullPath();
            const QString volume = LastComponent(ParentFolder(path));
            if (path != fCurrentCFPath && filterContent(rawFilesAtDirectory(path, volume), exportType()))
                waiting.append(volume);
        }
    if (importDelegate)
        importDelegate->setWaitingCards(waiting);
}

void FileSystemController::updateFileSystemItems(const QString& path)
{
    if (!_rootItem)
        _rootItem = FileSystemItem::rootItem();
    if (!_mountedCFCards)
        _mountedCFCards.emplace();
    const FileSystemItem::tItem item = path.isNull() ? nullptr : _rootItem->itemWithPath(path);
    (item ? item : _rootItem)->refreshChildren();

    std::vector<FileSystemItem::tItem> cards;
    for (const FileSystemItem::tItem& volume : _rootItem->children()) {
        if (volume->type() != FileSystemItem::kFolder || volume->numberOfChildren() < 1)
            continue;
        for (const FileSystemItem::tItem& child : volume->children())
            if (child->relativePath() == "DCIM") {
                cards.push_back(child);
                break;
            }
    }

    bool removed = false;
    for (const FileSystemItem::tItem& old : *_mountedCFCards) {
        const QString oldPath = old->fullPath();
        if (std::none_of(cards.begin(), cards.end(),
                         [&](const FileSystemItem::tItem& c) { return c->fullPath() == oldPath; })) {
            removed = true;
            if (oldPath == fCurrentCFPath)
                _currentCardRemoved = true;
        }
    }
    _currentCardChanged = false;
    if (removed || cards.size() != _mountedCFCards->size()) {
        _mountedCardsChanged = true;
        *_mountedCFCards = std::move(cards);
    } else if (!path.isNull() && !fCurrentCFPath.isEmpty()) {
        // A change in the card's tree, or at its volume: a volume that is still there after a
        // change of its own was mounted anew (the card pulled out and put back within one window
        // of changes), and what it holds now is known only by searching it again. Changes higher
        // up (another volume coming or going) leave the card as it was.
        const QString volume = QFileInfo(fCurrentCFPath).path();
        _currentCardChanged = PathBeginsWith(path, fCurrentCFPath) ||
                              (PathBeginsWith(path, volume) && PathBeginsWith(volume, path));
    }
}

void FileSystemController::WatchCurrentCard()
{
    if (_eventStream)
        _eventStream->watchCardTree(fCurrentCFPath.isEmpty() ? QString() : fCurrentCFPath);
}

void FileSystemController::showCurrentPath()
{
    // The current card is not shown anywhere in this window.
    (void)currentCFPath();
}

// ---- Search ----

FileSystemController::tSources FileSystemController::searchForAvailableFiles()
{
    const QString before = StoredDestination();
    const uint32_t type = exportType();
    tSources found;
    // The unreadable folders told are those of the card shown.
    QStringList unreadable;
    if (!fCurrentCFPath.isNull()) {
        const tSources all = rawFilesAtDirectory(fCurrentCFPath, LastComponent(ParentFolder(fCurrentCFPath)));
        if (all) {
            found = filterContent(all, type);
            fCurrentContent = all;
            unreadable = fUnreadableFolders;
        }
    }
    if (!found && _mountedCFCards) {
        for (const FileSystemItem::tItem& card : *_mountedCFCards) {
            const QString path = card->fullPath();
            if (path == fCurrentCFPath)
                continue;
            const tSources all = rawFilesAtDirectory(path, LastComponent(ParentFolder(path)));
            found = filterContent(all, type);
            if (found) {
                fCurrentCFPath = path;
                fCurrentContent = all;
                unreadable = fUnreadableFolders;
                break;
            }
        }
    }
    fUnreadableFolders = unreadable;
    const QString after = StoredDestination();
    if (after != before)
        updateDestinationView(after);
    WatchCurrentCard();
    if (importDelegate)
        importDelegate->setSourceFiles(found);
    TellWaitingCards();
    return found;
}

FileSystemController::tSources FileSystemController::rawFilesAtDirectory(const QString& folder,
                                                                         const QString& volumeName)
{
    // One search takes the capture folder and the folders' names once.
    if (fSearchDepth == 0) {
        fMarkFolders.fValid = false;
        fUnreadableFolders.clear();
    }
    ++fSearchDepth;
    const tSources found = folder.isEmpty() ? std::nullopt : SearchFolder(QFile::encodeName(folder), volumeName);
    --fSearchDepth;
    return found;
}

FileSystemController::tSources FileSystemController::SearchFolder(const QByteArray& folder, const QString& volumeName)
{
    // The folder's own attributes, a link not followed.
    struct stat status {};
    if (lstat(folder.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    DIR* listing = opendir(folder.constData());
    if (!listing) {
        // Still skipped, but remembered: a run that ends with this folder's captures left on the
        // card must not tell the photographer the card was all taken.
        const int error = errno;
        fUnreadableFolders.append(QFile::decodeName(folder));
        DebugLog("FileSystemController - the folder %s could not be read: %s (errno %d)", folder.constData(),
                 std::strerror(error), error);
        return std::nullopt;
    }
    QList<tDictionary> found;
    const int descriptor = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat attributes {};
        // An entry whose attributes cannot be read (a link into nothing, a card going away) is
        // left out.
        if (fstatat(descriptor, name, &attributes, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A name need not be UTF-8 (a card written under another locale): the job opens the
        // file by its bytes, and the path shown is decoded leniently.
        const QByteArray file = folder + (folder.endsWith('/') ? "" : "/") + name;
        const QString path = QFile::decodeName(file);
        if (S_ISDIR(attributes.st_mode)) {
            if (tSources nested = SearchFolder(file, volumeName))
                found.append(*nested);
            continue;
        }
        if (!S_ISREG(attributes.st_mode))
            continue;
        const char* dot = std::strrchr(name, '.');
        if (!dot || (std::strcmp(dot, ".kvw") != 0 && std::strcmp(dot, ".KVW") != 0))
            continue;
        const QString base = QFile::decodeName(QByteArray(name, qsizetype(dot - name)));
        const QString date = DateDescription(attributes.st_mtime);
        QString rawName;
        const int64_t mask = checkForImport(base, date, path, &rawName);
        found.append({{kVolumeName, volumeName},
                      {kSourcePath, path},
                      {kSourceFile, file},
                      {kSourceName, base},
                      {kModificationDate, date},
                      {kFilesFoundMask, qlonglong(mask)},
                      {kFilesFileSize, qlonglong(attributes.st_size)},
                      {kRawName, rawName}});
    }
    closedir(listing);
    if (found.isEmpty())
        return std::nullopt;
    return found;
}

CThumbnailHandler* FileSystemController::BrowserModel() const
{
    if (fThumbnailHandler)
        return fThumbnailHandler;
    CCaptureFlow* flow = importDelegate ? importDelegate->captureFlow() : nullptr;
    return flow ? flow->GetThumbnailHandler() : nullptr;
}

uint64_t FileSystemController::ImageId(const QString& path) const
{
    CThumbnailHandler* browser = BrowserModel();
    if (!browser || path.isEmpty())
        return 0;
    return browser->GetImageIDOfFile(CFileSpec(QFile::encodeName(path).constData(), CFileSpec::kAccessReadOnly));
}

const QString* FileSystemController::MarkFolders(const QString& modificationDate)
{
    RazarUtilityWrapper& utility = RazarUtilityWrapper::getRazarUtilityWrapper();
    // The month, as the month folder takes it: the date's year and month in the current time zone.
    struct tm parsed {};
    const QByteArray text = modificationDate.toLatin1();
    const char* end = strptime(text.constData(), "%Y-%m-%d %H:%M:%S %z", &parsed);
    if (!end || *end != '\0')
        return nullptr;
    const long offset = parsed.tm_gmtoff;
    const time_t when = timegm(&parsed) - offset;
    struct tm local {};
    localtime_r(&when, &local);
    const int32_t key = (local.tm_year + 1900) * 100 + local.tm_mon + 1;

    sMarkFolders& cache = fMarkFolders;
    if (!cache.fValid) {
        cache = sMarkFolders();
        cache.fValid = true;
        cache.fCaptureFolder = StoredDestination();
        for (size_t bit = 0; bit < std::size(kMarkFolders); ++bit)
            cache.fNames[bit] = utility.canonicFolderName(kMarkFolders[bit].fKey, kMarkFolders[bit].fDefault, true);
    }
    const auto found = cache.fMonths.find(key);
    if (found != cache.fMonths.end())
        return found->second.isEmpty() ? nullptr : found->second.data();
    QList<QString>& folders = cache.fMonths[key];
    const std::string month =
        MonthFolderPath(QFile::encodeName(cache.fCaptureFolder).toStdString(), key / 100, key % 100, false);
    if (cache.fCaptureFolder.isEmpty() || month.empty())
        return nullptr;
    for (const QString& name : cache.fNames)
        folders.append(Joined(QString::fromStdString(month), name));
    return folders.data();
}

int64_t FileSystemController::checkForImport(const QString& name, const QString& modificationDate,
                                             const QString& sourcePath, QString* rawName)
{
    if (rawName)
        rawName->clear();
    // Outside a search the folders are looked up afresh.
    if (fSearchDepth == 0)
        fMarkFolders.fValid = false;
    const QString* folders = MarkFolders(modificationDate);
    if (!folders)
        return 0;

    // A VXF of the name may hold another capture of the same name (another card, a back whose
    // counter started again): the capture's own VXF carries its image id, under its name or
    // under one of the names the import gives on a clash. Without an id on either side the name
    // decides.
    QString stem = name;
    const QString raw = Joined(folders[0], name + ".vxf");
    if (!Exists(raw))
        stem.clear();
    else if (const uint64_t id = ImageId(sourcePath); id != 0) {
        const uint64_t rawId = ImageId(raw);
        if (rawId != 0 && rawId != id) {
            stem.clear();
            for (int32_t counter = 1; counter <= kClashNamesTried; ++counter) {
                const QString candidate = name + "_" + QString::number(counter);
                const QString path = Joined(folders[0], candidate + ".vxf");
                if (!Exists(path))
                    break;
                if (ImageId(path) == id) {
                    stem = candidate;
                    break;
                }
            }
            // Imported under no name of its own yet: nothing of another capture counts for it.
            if (stem.isEmpty())
                return 0;
        }
    }

    int64_t mask = 0;
    if (!stem.isEmpty()) {
        mask |= 1;
        if (rawName)
            *rawName = stem;
    }
    const QString exportStem = stem.isEmpty() ? name : stem;
    for (size_t bit = 1; bit < std::size(kMarkFolders); ++bit)
        if (Exists(Joined(folders[bit], exportStem + kMarkFolders[bit].fExtension)))
            mask |= int64_t(1) << bit;
    return mask;
}

uint32_t FileSystemController::exportType() const
{
    const uint64_t preset = importDelegate ? importDelegate->fExportPreset : 0;
    switch (preset) {
    case 0:
        return 4;
    case 1:
        return 3;
    case 2:
        return 2;
    default:
        return 1;
    }
}

FileSystemController::tSources FileSystemController::filterContent(const tSources& content, uint32_t exportType)
{
    if (!content)
        return std::nullopt;
    const int64_t bit = int64_t(1) << (exportType % 32);
    QList<tDictionary> kept;
    for (const tDictionary& source : *content)
        if ((source.value(kFilesFoundMask).toLongLong() & bit) == 0)
            kept.append(source);
    if (kept.isEmpty())
        return std::nullopt;
    return kept;
}

// ---- The destination ----

void FileSystemController::selectCaptureDestination(QObject* sender)
{
    // One chooser at a time: a second request shows the one that is open.
    if (fDestinationPanel) {
        fDestinationPanel->raise();
        return;
    }
    const bool vanished = sender == this;
    auto* panel = new QFileDialog(mainWindow);
    panel->setObjectName("destinationPanel");
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setOption(QFileDialog::ReadOnly, false);   // folders may be made in it
    QString start = StoredDestination();
    while (!start.isEmpty() && start != "/" && !Exists(start))
        start = ParentFolder(start);
    if (!start.isEmpty())
        panel->setDirectory(start);
    const QString message = vanished ? RazarUtilityWrapper::getRazarUtilityWrapper().transScriptMessage(
                                           LocalizedNSString("RazarScript", 11), {destination()})
                                     : LocalizedNSString("Razar", 14);
    panel->setLabelText(QFileDialog::Accept, LocalizedNSString("DialogMessage", 0));
    panel->setWindowTitle(message);
    auto* label = new QLabel(message, panel);
    label->setObjectName("destinationMessage");
    label->setWordWrap(true);
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout()))
        grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
    panel->setWindowModality(mainWindow ? Qt::WindowModal : Qt::ApplicationModal);
    panel->setWindowFlag(Qt::Sheet);
    fDestinationPanel = panel;
    connect(panel, &QFileDialog::finished, this, [this, panel, vanished](int result) {
        std::optional<QString> chosen;
        if (result == QDialog::Accepted && !panel->selectedFiles().isEmpty())
            chosen = panel->selectedFiles().first();
        fDestinationPanel = nullptr;
        panel->deleteLater();
        destinationSheetDidEnd(vanished ? this : nullptr, chosen);
    });
    panel->open();
}

void FileSystemController::destinationSheetDidEnd(QObject* sender, const std::optional<QString>& chosen)
{
    if (chosen) {
        CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
        defaults.SetValue(kDestinationKey, CPlistValue::String(QFile::encodeName(*chosen).toStdString()));
        defaults.Synchronize();
        _destinationVanished = false;
        updateDestinationView(*chosen);
        searchForAvailableFiles();
    } else if (sender == this) {
        // The default capture folder takes the place of the one that went.
        _destinationVanished = false;
        updateDestinationView(RazarUtilityWrapper::getRazarUtilityWrapper().zevrinCapturePath(true));
        searchForAvailableFiles();
    }
}

void FileSystemController::exportPresetChanged(QObject* sender)
{
    if (!sender)
        return;
    if (_destinationVanished)
        selectCaptureDestination(this);
    else
        searchForAvailableFiles();
}

void FileSystemController::updateDestinationView(const QString& path)
{
    QString shown = path;
    QString folder = path;
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    const QString name = LocalizedDisplayName(folder);
    if (!name.isEmpty() && !folder.isEmpty())
        shown = Joined(ParentFolder(folder), name);
    setDestination(shown);
    if (_eventStream)
        _eventStream->watchDestination(StoredDestination());
}

// ---- Ejecting ----

bool FileSystemController::ejectCurrentCFCard()
{
    if (fCurrentCFPath.isEmpty() || !fEjectVolume)
        return false;
    // The card's "DCIM" folder names its volume.
    if (!fEjectVolume(ParentFolder(fCurrentCFPath)))
        return false;
    fCurrentCFPath = QString("");
    _currentCardRemoved = true;
    return true;
}

void FileSystemController::ejectAllCFCards()
{
    if (!_mountedCFCards || !fEjectVolume)
        return;
    for (const FileSystemItem::tItem& card : *_mountedCFCards)
        fEjectVolume(ParentFolder(card->fullPath()));
}
