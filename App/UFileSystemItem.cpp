#include "UFileSystemItem.h"

#include "UBundleInfo.h"
#include "UFileReference.h"
#include "UKeyCoder.h"
#include "UMountWatcher.h"
#include "UPlatformStrings.h"
#include "URawImageFile.h"
#include "UThumbnailHandler.h"
#include "UVolumeEjector.h"

#include <QBuffer>
#include <QCollator>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

QString SourcePaths::Joined(const QString& folder, const QString& name)
{
    if (folder.isEmpty())
        return name;
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

QString SourcePaths::Resolved(const QString& path)
{
    char resolved[PATH_MAX];
    if (!realpath(QFile::encodeName(path).constData(), resolved))
        return {};
    return QFile::decodeName(resolved);
}

bool SourcePaths::PathBeginsWith(const QString& path, const QString& prefix)
{
    if (prefix.isEmpty() || !path.startsWith(prefix))
        return false;
    return path.size() == prefix.size() || prefix.endsWith(u'/') || path[prefix.size()] == u'/';
}

namespace {

constexpr const char* kCollectionPath = ".*collection*/Razar Collection";
// Names of plain folders that are system folders, not sources.
constexpr const char* kSystemNames[] = {"etc", "tmp", "var", "automount"};

bool IsWindowApplication()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// Our two images, drawn once: a stack of frames for a collection, a camera body for a device.
QIcon CollectionIcon()
{
    QPixmap image(32, 32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor fills[] = {QColor(150, 150, 160), QColor(185, 185, 195), QColor(228, 228, 235)};
    for (int i = 0; i < 3; ++i) {
        painter.setPen(QColor(60, 60, 70));
        painter.setBrush(fills[i]);
        painter.drawRect(QRectF(10 - 3 * i, 5 + 4 * i, 18, 14));
    }
    return QIcon(image);
}

QIcon CaptureIcon()
{
    QPixmap image(32, 32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(20, 20, 24));
    painter.setBrush(QColor(70, 72, 80));
    painter.drawRect(QRectF(11, 5, 10, 5));
    painter.drawRoundedRect(QRectF(2.5, 9.5, 27, 18), 3, 3);
    painter.setPen(QColor(200, 200, 210));
    painter.setBrush(QColor(30, 30, 36));
    painter.drawEllipse(QRectF(9, 11, 14, 14));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(90, 120, 170));
    painter.drawEllipse(QRectF(13, 15, 6, 6));
    painter.setBrush(QColor(230, 120, 40));
    painter.drawRect(QRectF(24, 11, 3, 2));
    return QIcon(image);
}

using SourcePaths::Joined;
using SourcePaths::PathBeginsWith;
using SourcePaths::Resolved;

// The text of a strings file: UTF-16 with its byte-order mark (as we write them), else UTF-8.
QString StringsFileText(const QByteArray& bytes)
{
    if (bytes.startsWith("\xFE\xFF"))
        return QStringDecoder(QStringDecoder::Utf16BE).decode(bytes.mid(2));
    if (bytes.startsWith("\xFF\xFE"))
        return QStringDecoder(QStringDecoder::Utf16LE).decode(bytes.mid(2));
    return QString::fromUtf8(bytes);
}

// The right-hand text of the first `"left" = "right";` line.
QString FirstStringsValue(const QString& text)
{
    // Quoted strings in order; the second one is the value.
    QStringList quoted;
    for (qsizetype i = 0; i < text.size() && quoted.size() < 2; ++i) {
        if (text[i] != u'"')
            continue;
        QString value;
        for (++i; i < text.size() && text[i] != u'"'; ++i) {
            if (text[i] == u'\\' && i + 1 < text.size())
                ++i;
            value += text[i];
        }
        quoted.append(value);
    }
    return quoted.size() == 2 ? quoted[1] : QString();
}

QCollator& FileBrowserCollator()
{
    static thread_local QCollator collator = [] {
        QCollator c;   // the current locale
        c.setNumericMode(true);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator;
}

// The file browser's order: the collator of the current locale, and numbers inside names by their
// value ("Card 2" before "Card 10"). The numbers are compared here, as a collator without ICU
// has no numeric mode.
int CompareNames(const QString& a, const QString& b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = a[i].isDigit(), digitB = b[j].isDigit();
        qsizetype endA = i, endB = j;
        while (endA < a.size() && a[endA].isDigit() == digitA)
            ++endA;
        while (endB < b.size() && b[endB].isDigit() == digitB)
            ++endB;
        int order = 0;
        if (digitA && digitB) {
            // By value: without leading zeros the longer number is the larger.
            QStringView x = QStringView(a).mid(i, endA - i), y = QStringView(b).mid(j, endB - j);
            while (x.size() > 1 && x.front() == u'0')
                x = x.mid(1);
            while (y.size() > 1 && y.front() == u'0')
                y = y.mid(1);
            order = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
        } else {
            order = FileBrowserCollator().compare(QStringView(a).mid(i, endA - i), QStringView(b).mid(j, endB - j));
        }
        if (order != 0)
            return order;
        i = endA;
        j = endB;
    }
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    return FileBrowserCollator().compare(a, b);
}

}   // namespace

QString LocalizedDisplayName(const QString& path, const QString& language)
{
    QString folder = path;
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    const QString name = folder.section(u'/', -1);
    static const QString kExtension = ".localized";
    if (!name.endsWith(kExtension) || name == kExtension)
        return name;
    const QString localization = language.isEmpty() ? ActiveLocalization() : language;
    for (const QString& file : {localization, QStringLiteral("English")}) {
        if (file.isEmpty())
            continue;
        QFile strings(folder + "/.localized/" + file + ".strings");
        if (!strings.open(QIODevice::ReadOnly))
            continue;
        const QString value = FirstStringsValue(StringsFileText(strings.read(64 * 1024)));
        if (!value.isEmpty())
            return value;
    }
    return name.chopped(kExtension.size());
}

bool IsHiddenEntry(const QString& folder, const QString& name)
{
    if (name.startsWith(u'.'))
        return true;
    QFile list(Joined(folder, ".hidden"));
    if (!list.open(QIODevice::ReadOnly))
        return false;
    // One name a line.
    for (const QByteArray& line : list.read(1024 * 1024).split('\n'))
        if (QString::fromUtf8(line.trimmed()) == name)
            return true;
    return false;
}

// ---- FileSystemItem ----

FileSystemItem::tItem FileSystemItem::rootItem()
{
    static tItem root;
    const QString path = QString::fromStdString(VolumesRoot());
    if (!root || root->fRelativePath != path)
        root = initWithPath(path, nullptr, kFolder);
    return root;
}

QString FileSystemItem::razarCollectionPath()
{
    return kCollectionPath;
}

QString FileSystemItem::razarCollectionLabel()
{
    return LocalizedNSString("FileSystemLabel", 4);
}

FileSystemItem::FileSystemItem(sKey, const QString& path, const tItem& parent, int32_t type)
    : fRelativePath(parent ? path.section(u'/', -1, -1, QString::SectionSkipEmpty) : path), fParent(parent), fType(type)
{
    if (parent) {
        fParentPath = parent->fullPath();
        fParentLevel = parent->level();
    }
    MakeIcon();
    // A volume: a folder directly below a root. Mounted volumes can always be unmounted.
    if (type == kFolder && parent && !parent->parent()) {
        const std::string full = fullPath().toStdString();
        fCanEject = IsMountPoint(full) || VolumeCanEject(full);
    }
}

FileSystemItem::tItem FileSystemItem::initWithPath(const QString& path, const tItem& parent, int32_t type)
{
    return std::make_shared<FileSystemItem>(sKey{}, path, parent, type);
}

void FileSystemItem::MakeIcon()
{
    if (!IsWindowApplication() || fType == kArchived)
        return;
    if (fType == kCollection) {
        static const QIcon collection = CollectionIcon();
        fIcon = collection;
    } else if (fType == kCameraDevice) {
        static const QIcon capture = CaptureIcon();
        fIcon = capture;
    } else {
        static QFileIconProvider provider;
        const QString path = fullPath();
        fIcon =
            path.startsWith(u'.') ? provider.icon(QAbstractFileIconProvider::Folder) : provider.icon(QFileInfo(path));
    }
}

QString FileSystemItem::fullPath() const
{
    if (const tItem parent = fParent.lock())
        return Joined(parent->fullPath(), fRelativePath);
    if (fParentLevel >= 0)
        return Joined(fParentPath, fRelativePath);
    return fRelativePath;
}

QString FileSystemItem::standardizedPath() const
{
    const QString path = fullPath();
    const QString resolved = Resolved(path);
    return resolved.isEmpty() ? path : resolved;
}

int32_t FileSystemItem::level() const
{
    if (const tItem parent = fParent.lock())
        return parent->level() + 1;
    return fParentLevel >= 0 ? fParentLevel + 1 : 0;
}

const std::vector<FileSystemItem::tItem>& FileSystemItem::children()
{
    if (fChildrenState == eChildren::kNotLoaded) {
        if (fType == kFolder || fType == kForeignFolder)
            refreshChildren();
        else if (fType != kCameraDevice)
            fChildrenState = eChildren::kLeaf;
    }
    return fChildren;
}

void FileSystemItem::refreshChildren()
{
    if (fType != kFolder && fType != kForeignFolder)
        return;
    const QString path = fullPath();
    std::vector<tItem> previous = std::move(fChildren);
    fChildren.clear();
    fChildrenState = eChildren::kLeaf;
    struct stat status {};
    if (stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    DIR* folder = opendir(QFile::encodeName(path).constData());
    if (!folder)
        return;
    const tItem self = shared_from_this();
    std::vector<tItem> added;
    while (const dirent* entry = readdir(folder)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // What the entry is, its links followed; entries that cannot be read are left out.
        const QString resolved = Resolved(Joined(path, name));
        struct stat target {};
        if (resolved.isEmpty() || stat(QFile::encodeName(resolved).constData(), &target) != 0 ||
            !S_ISDIR(target.st_mode))
            continue;
        if (IsHiddenEntry(path, name))
            continue;
        // Mounted volumes are browsable and kept whatever their name; the name rules are for
        // plain folders.
        if (!IsMountPoint(resolved.toStdString())) {
            if (std::any_of(std::begin(kSystemNames), std::end(kSystemNames),
                            [&](const char* n) { return name == n; }) ||
                name == "System")
                continue;
        }
        const QString childPath = Joined(path, name);
        const auto kept = std::find_if(previous.begin(), previous.end(),
                                       [&](const tItem& child) { return child->fullPath() == childPath; });
        added.push_back(kept != previous.end() ? *kept : initWithPath(childPath, self, kFolder));
    }
    closedir(folder);
    if (added.empty())
        return;
    std::stable_sort(added.begin(), added.end(), [](const tItem& a, const tItem& b) { return a->lessThan(b.get()); });
    fChildren = std::move(added);
    fChildrenState = eChildren::kLoaded;
}

void FileSystemItem::setChildren(const std::vector<tItem>& children)
{
    fChildren = children;
    fChildrenState = eChildren::kLoaded;
}

int32_t FileSystemItem::numberOfChildren()
{
    children();
    if (fChildrenState == eChildren::kLeaf)
        return -1;
    return int32_t(fChildren.size());
}

FileSystemItem::tItem FileSystemItem::childAtIndex(int32_t index)
{
    const std::vector<tItem>& list = children();
    return index >= 0 && size_t(index) < list.size() ? list[size_t(index)] : nullptr;
}

FileSystemItem::tItem FileSystemItem::SearchChildren(const QString& path)
{
    for (const tItem& child : fChildren)
        if (tItem found = child->itemWithPath(path))
            return found;
    return nullptr;
}

FileSystemItem::tItem FileSystemItem::itemWithPath(const QString& path)
{
    const QString full = fullPath();
    const QString resolved = Resolved(full);
    if (path == full || (!resolved.isEmpty() && path == resolved))
        return shared_from_this();
    if (fChildrenState != eChildren::kLoaded)
        return nullptr;
    if (PathBeginsWith(path, full) || (!resolved.isEmpty() && PathBeginsWith(path, resolved)))
        return SearchChildren(path);
    if (fType != kFolder)
        return nullptr;
    // The root file system never lies below the volumes root: only a root searches further.
    if (!fParent.lock() && fParentLevel < 0)
        return SearchChildren(path);
    return nullptr;
}

QString FileSystemItem::displayName() const
{
    return LocalizedDisplayName(fullPath());
}

bool FileSystemItem::lessThan(const FileSystemItem* other) const
{
    // Without another item, or a name on either side, this item comes first.
    if (!other || fRelativePath.isEmpty())
        return true;
    const QString mine = displayName(), theirs = other->displayName();
    if (theirs.isEmpty())
        return true;
    return CompareNames(mine, theirs) < 0;
}

void FileSystemItem::encodeWithCoder(CKeyCoder& coder) const
{
    coder.PutUnicodeString("FullPath", UnicodeStringFromNSString(fullPath()));
    // The icon as a PNG image.
    QByteArray png;
    if (!fIcon.isNull()) {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        fIcon.pixmap(32, 32).save(&buffer, "PNG");
    }
    coder.PutData("Icon", png.constData(), uint64_t(png.size()));
    coder.PutInt("Type", fType);
}

FileSystemItem::tItem FileSystemItem::initWithCoder(const CKeyCoder& coder)
{
    tItem item = initWithPath(QString(), nullptr, kArchived);
    item->setRelativePath(NSStringFromUnicodeString(coder.GetUnicodeString("FullPath")));
    uint64_t count = 0;
    coder.GetData("Icon", nullptr, count);
    if (count > 0 && count < 16 * 1024 * 1024 && IsWindowApplication()) {
        QByteArray png(qsizetype(count), '\0');
        coder.GetData("Icon", png.data(), count);
        QPixmap image;
        if (image.loadFromData(reinterpret_cast<const uchar*>(png.constData()), uint(count), "PNG"))
            item->fIcon = QIcon(image);
    }
    item->fType = coder.GetInt("Type");
    return item;
}

// ---- RawImageFileWrapper ----

namespace {
CThumbnailHandler* gWrapperThumbnailHandler = nullptr;
}

void RawImageFileWrapper::setThumbnailHandler(CThumbnailHandler* handler)
{
    gWrapperThumbnailHandler = handler;
}

CThumbnailHandler* RawImageFileWrapper::thumbnailHandler()
{
    return gWrapperThumbnailHandler;
}

std::unique_ptr<RawImageFileWrapper> RawImageFileWrapper::wrapperWithFileSpec(const CFileSpec& spec)
{
    return std::make_unique<RawImageFileWrapper>(spec);
}

RawImageFileWrapper::RawImageFileWrapper(const CFileSpec& spec)
    : fRawImageFile(std::make_unique<CRawImageFile>(CFileSpec(spec), false, 0))
{
    if (gWrapperThumbnailHandler && !fRawImageFile->ContainsRawData()) {
        if (CRawImageFile* foreign = gWrapperThumbnailHandler->CreateForeignImageFile(spec, 0))
            fRawImageFile.reset(foreign);
    }
}

RawImageFileWrapper::~RawImageFileWrapper() = default;
