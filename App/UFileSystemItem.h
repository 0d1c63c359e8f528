#pragma once
// The tree of sources the front end can browse: the volumes below the volumes root and their
// folders, a collection, or a camera device with the folders of its image directory. Items load
// their children lazily from the file system, sort them as the desktop's file browser does
// (numbers inside names by value), leave out what a user should not see, keep their child objects
// across refreshes and know whether their volume can be ejected.
//
// Items are shared: a copy is the same object. A child holds its parent only weakly, so that a
// tree frees itself when its last holder lets go; a child that outlives its parent keeps the full
// path and level it had.
//
// On this platform a volume is a folder directly below the volumes root that the mount table
// names as a mount point; every mounted volume is browsable. Hidden entries are those whose name
// starts with "." or is listed in the folder's ".hidden" file. There are no packages.
#include <QIcon>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// Paths as the source items and the file-system controller take them.
namespace SourcePaths {
// The folder and the name joined with one "/"; the name alone after an empty folder.
QString Joined(const QString& folder, const QString& name);
// The path with symbolic links resolved; empty when it does not resolve.
QString Resolved(const QString& path);
// Whether `path` lies on or below `prefix`, component by component.
bool PathBeginsWith(const QString& path, const QString& prefix);
}   // namespace SourcePaths

class CFileSpec;
class CKeyCoder;
class CRawImageFile;
class CThumbnailHandler;

class FileSystemItem : public std::enable_shared_from_this<FileSystemItem> {
public:
    using tItem = std::shared_ptr<FileSystemItem>;

    // Item types.
    static constexpr int32_t kFolder = 0;          // volume or folder of the file system
    static constexpr int32_t kForeignFolder = 1;   // folder not made by this application
    static constexpr int32_t kArchived = 2;        // restored from an archive
    static constexpr int32_t kCollection = 4;
    static constexpr int32_t kCameraDevice = 5;

    // The shared root item: the volumes root, no parent, type 0. Made on the first call, and made
    // again when the volumes root has moved since (a test or the demo pointed it elsewhere).
    static tItem rootItem();
    static QString razarCollectionPath();
    // The text of "FileSystemLabel#4".
    static QString razarCollectionLabel();

    // An item for the path: below the parent its last component, without parent the whole path.
    static tItem initWithPath(const QString& path, const tItem& parent, int32_t type);
    // An item of an archive: its type, no parent and its full path as archived.
    static tItem initWithCoder(const CKeyCoder& coder);
    void encodeWithCoder(CKeyCoder& coder) const;

    FileSystemItem(const FileSystemItem&) = delete;
    FileSystemItem& operator=(const FileSystemItem&) = delete;

    // Loads the children when they were never loaded (types 0 and 1; a camera device waits for
    // setChildren:; any other type becomes a leaf) and answers them; a leaf answers none.
    const std::vector<tItem>& children();
    bool isLeaf() const { return fChildrenState == eChildren::kLeaf; }
    bool childrenLoaded() const { return fChildrenState != eChildren::kNotLoaded; }
    // Lists the folder again (types 0 and 1), keeping the objects of entries that stayed.
    void refreshChildren();
    // A camera device's folders.
    void setChildren(const std::vector<tItem>& children);

    const QString& relativePath() const { return fRelativePath; }
    void setRelativePath(const QString& path) { fRelativePath = path; }
    tItem parent() const { return fParent.lock(); }
    QString fullPath() const;
    // The full path with symbolic links resolved; the full path itself when it does not resolve.
    QString standardizedPath() const;
    // -1 for a leaf, else the number of children (0 when not loaded and not loadable).
    int32_t numberOfChildren();
    tItem childAtIndex(int32_t index);
    int32_t level() const;
    // The item of this subtree for the path, without loading any children; none when there is none.
    tItem itemWithPath(const QString& path);
    // The order of the desktop's file browser by display name. Without another item, or a name on
    // either side, this item comes first (folder entries always have names, so sorting never
    // meets that case).
    bool lessThan(const FileSystemItem* other) const;
    bool isEqual(const FileSystemItem* other) const { return other && other->fullPath() == fullPath(); }
    tItem copy() { return shared_from_this(); }
    // The name the window shows: the localised name of a ".localized" folder, else the name.
    QString displayName() const;

    const QIcon& icon() const { return fIcon; }
    int32_t type() const { return fType; }
    int32_t count() const { return fCount; }
    void setCount(int32_t count) { fCount = count; }
    bool canEject() const { return fCanEject; }
    void setCanEject(bool on) { fCanEject = on; }

private:
    enum class eChildren { kNotLoaded, kLeaf, kLoaded };
    struct sKey {};

public:
    FileSystemItem(sKey, const QString& path, const tItem& parent, int32_t type);

private:
    void MakeIcon();
    tItem SearchChildren(const QString& path);

    QString fRelativePath;
    std::weak_ptr<FileSystemItem> fParent;
    // What the parent gave when this item was made, for when the parent has gone.
    QString fParentPath;
    int32_t fParentLevel = -1;
    eChildren fChildrenState = eChildren::kNotLoaded;
    std::vector<tItem> fChildren;
    QIcon fIcon;
    int32_t fType = kFolder;
    int32_t fCount = 0;
    bool fCanEject = false;
};

// The name a folder shows in the window's language: for "<name>.localized" the text of the
// language's strings file in its hidden ".localized" folder, else "<name>"; any other name as it
// is. `language` is the localisation's name ("English", "de" ...); empty takes the window's.
QString LocalizedDisplayName(const QString& path, const QString& language = QString());
// Whether the entry is hidden in its folder: a name starting with "." or listed in the folder's
// ".hidden" file.
bool IsHiddenEntry(const QString& folder, const QString& name);

// One raw document made from a file, owned for the wrapper's life. Where a class-wide browser
// model is set and the file holds no raw data, the browser model's foreign-image document takes
// its place.
class RawImageFileWrapper {
public:
    static void setThumbnailHandler(CThumbnailHandler* handler);
    static CThumbnailHandler* thumbnailHandler();
    static std::unique_ptr<RawImageFileWrapper> wrapperWithFileSpec(const CFileSpec& spec);

    explicit RawImageFileWrapper(const CFileSpec& spec);
    ~RawImageFileWrapper();
    RawImageFileWrapper(const RawImageFileWrapper&) = delete;
    RawImageFileWrapper& operator=(const RawImageFileWrapper&) = delete;

    CRawImageFile* rawImageFile() const { return fRawImageFile.get(); }

private:
    std::unique_ptr<CRawImageFile> fRawImageFile;
};
