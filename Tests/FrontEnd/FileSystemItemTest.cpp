// The tree of sources: what a folder lists and in which order, refreshes that keep their objects,
// leaves, look-ups that never load, archives, ejectable volumes, display names, and the raw-file
// wrapper.
#include "CardFolders.h"
#include "InstalledDebugManager.h"
#include "MountNamespace.h"
#include "TestHome.h"
#include "UFileSystemItem.h"
#include "UKeyCoderMac.h"
#include "URawImageFile.h"
#include "UThumbnailHandlerMacNG.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <filesystem>
#include <fstream>
#include <sys/mount.h>

namespace fs = std::filesystem;

namespace {

using tItem = FileSystemItem::tItem;

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Calling children() loads the folder when that has not happened yet, so this helper is itself a
// load and belongs after a check of childrenLoaded(). The names come back in the order the item
// lists them, which lets a plain vector comparison check both content and sorting.
std::vector<std::string> Names(const tItem& item)
{
    std::vector<std::string> names;
    for (const tItem& child : item->children())
        names.push_back(child->relativePath().toStdString());
    return names;
}

// The parent folders are made first because an output stream does not create them. The stream is a
// temporary that closes at the end of its statement, so the text is in the file before the caller
// goes on; an existing file is replaced.
void Touch(const std::string& path, const std::string& text = "x")
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Icons need the window system; Qt's offscreen platform is enough for them.
struct sOffscreenApplication {
    // QApplication keeps a reference to the argument count and uses the argument array for as long
    // as it lives. The three fields are therefore members declared before fApplication, which
    // makes them outlive it on destruction.
    int fArgc = 1;
    char fName[16] = "ZevrinRazar";
    char* fArgv[2] = {fName, nullptr};
    std::unique_ptr<QApplication> fApplication;
    sOffscreenApplication()
    {
        // The platform is chosen while QApplication is constructed, so the variable has to be set
        // first; afterwards it has no effect.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        fApplication = std::make_unique<QApplication>(fArgc, fArgv);
    }
};

}   // namespace

TEST(FileSystemItems, FoldersListTheirVisibleFoldersInTheFileBrowsersOrderAndKeepTheirObjects)
{
    UseTestHome();
    const std::string root = NewScratchFolder();
    // Five of these nine folders may appear. ".Trash" starts with a dot, "tmp", "System" and "etc"
    // are system names, and "Secret" is named in the .hidden file written next, which leaves the
    // three cards and "Photos" besides the link made below.
    for (const char* folder : {"Card 10", "Card 2", "card 3", ".Trash", "tmp", "System", "etc", "Secret", "Photos"})
        fs::create_directories(root + "/" + folder);
    Touch(root + "/.hidden", "Secret\n");
    Touch(root + "/notes.txt");
    // The link target lies beside the root and really exists, so "Linked" counts as a folder.
    // "Dangling" points to nothing and must be left out, as must the plain file notes.txt.
    fs::create_directories(root + "/../elsewhere");
    fs::create_directory_symlink(root + "/../elsewhere", root + "/Linked");
    fs::create_symlink(root + "/nothing", root + "/Dangling");

    const tItem top = FileSystemItem::initWithPath(Q(root), nullptr, FileSystemItem::kFolder);
    EXPECT_FALSE(top->childrenLoaded());
    // Case is ignored and digits compare as numbers: "card 3" stands between "Card 2" and "Card
    // 10", where a comparison by bytes would put "Card 10" first and "card 3" last.
    EXPECT_EQ(Names(top), (std::vector<std::string>{"Card 2", "card 3", "Card 10", "Linked", "Photos"}));
    // These handles keep the first set of items alive, so the comparisons after each refresh test
    // the identity of the objects and cannot be met by a new item that happens to get an old
    // address.
    const std::vector<tItem> before = top->children();
    EXPECT_EQ(before[0]->fullPath(), Q(root + "/Card 2"));
    EXPECT_EQ(before[0]->parent(), top);
    EXPECT_EQ(before[0]->level(), 1);
    EXPECT_EQ(top->level(), 0);

    // Unchanged entries keep their objects; a new one takes its place in the order.
    top->refreshChildren();
    EXPECT_EQ(top->children(), before);
    fs::create_directories(root + "/Card 1");
    fs::remove_all(root + "/Photos");
    top->refreshChildren();
    ASSERT_EQ(Names(top), (std::vector<std::string>{"Card 1", "Card 2", "card 3", "Card 10", "Linked"}));
    // "Card 1" now stands in front, so the old entries 0 to 3 are found at 1 to 4. The old entry
    // 4, "Photos", was removed from the disk and has no counterpart.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(top->children()[i + 1], before[i]);

    // A child that outlives its tree keeps its path.
    const tItem kept = top->children()[1];
    fs::remove_all(root + "/Card 2");
    top->refreshChildren();
    EXPECT_EQ(kept->fullPath(), Q(root + "/Card 2"));
    EXPECT_EQ(kept->level(), 1);
}

TEST(FileSystemItems, LeavesAndChildrenByType)
{
    UseTestHome();
    const std::string root = NewScratchFolder();
    // In fChildren, -1 stands for a leaf and 0 for an item that can have children but has none
    // yet. A camera device gives 0 although its folder holds DCIM on the disk, while collections
    // and archived items are leaves whatever the disk holds.
    const struct {
        const char* fCase;
        std::vector<std::string> fFiles;   // a trailing "/" makes a folder
        int32_t fType;
        int32_t fChildren;
    } table[] = {
        {"only hidden entries", {".cache/", ".hidden", "Listed/"}, FileSystemItem::kFolder, -1},
        {"only system folders", {"tmp/", "var/", "automount/"}, FileSystemItem::kFolder, -1},
        {"only plain files", {"A.KVW", "B.txt"}, FileSystemItem::kForeignFolder, -1},
        {"a folder", {"DCIM/", "A.KVW"}, FileSystemItem::kFolder, 1},
        {"a collection", {"DCIM/"}, FileSystemItem::kCollection, -1},
        {"restored from an archive", {"DCIM/"}, FileSystemItem::kArchived, -1},
        {"a camera device before its folders are set", {"DCIM/"}, FileSystemItem::kCameraDevice, 0},
    };
    int n = 0;
    for (const auto& row : table) {
        SCOPED_TRACE(row.fCase);
        // Each row gets a numbered folder of its own, so entries of one case cannot change the
        // count of another.
        const std::string folder = root + "/" + std::to_string(n++);
        fs::create_directories(folder);
        // The .hidden file is given the text "Listed", which hides the folder of that name in the
        // first row. With the usual "x" that folder would be visible and the row would count one
        // child in place of a leaf.
        for (const std::string& file : row.fFiles) {
            if (file.back() == '/')
                fs::create_directories(folder + "/" + file);
            else
                Touch(folder + "/" + file, file == ".hidden" ? "Listed\n" : "x");
        }
        const tItem item = FileSystemItem::initWithPath(Q(folder), nullptr, row.fType);
        EXPECT_EQ(item->numberOfChildren(), row.fChildren);
        EXPECT_FALSE(item->canEject());
    }
    // A missing folder is a leaf; one that appears is found at the next refresh.
    const tItem missing = FileSystemItem::initWithPath(Q(root + "/later"), nullptr, FileSystemItem::kFolder);
    EXPECT_EQ(missing->numberOfChildren(), -1);
    fs::create_directories(root + "/later/DCIM");
    // The folder exists by now, yet the answer is still -1: the first count was remembered, and
    // asking again does not look at the disk.
    EXPECT_EQ(missing->numberOfChildren(), -1);
    missing->refreshChildren();
    EXPECT_EQ(missing->numberOfChildren(), 1);

    // A camera device's folders come only from setChildren.
    const tItem device = FileSystemItem::initWithPath("Camera", nullptr, FileSystemItem::kCameraDevice);
    device->refreshChildren();
    EXPECT_EQ(device->numberOfChildren(), 0);
    // The child is given the whole path "Camera/100" together with its parent, and fullPath()
    // returns just that, without putting the parent's path in front a second time. An index past
    // the end gives null.
    device->setChildren({FileSystemItem::initWithPath("Camera/100", device, FileSystemItem::kArchived)});
    EXPECT_EQ(device->numberOfChildren(), 1);
    EXPECT_EQ(device->childAtIndex(0)->fullPath(), "Camera/100");
    EXPECT_EQ(device->childAtIndex(1), nullptr);
}

TEST(FileSystemItems, LookUpEqualityAndArchives)
{
    UseTestHome();
    sOffscreenApplication application;
    const std::string root = NewScratchFolder();
    fs::create_directories(root + "/CARD/DCIM/100QUELL");
    fs::create_directories(root + "/Other");
    fs::create_directory_symlink(root, root + "/../Volumes link");
    const tItem top = FileSystemItem::initWithPath(Q(root), nullptr, FileSystemItem::kFolder);

    // Nothing is loaded by a look-up.
    EXPECT_EQ(top->itemWithPath(Q(root)), top);
    EXPECT_EQ(top->itemWithPath(Q(root + "/CARD")), nullptr);
    // Each level has to be loaded by itself. After this call CARD can be found but DCIM cannot;
    // after card->children() DCIM can, while 100QUELL below it stays unknown because nobody has
    // asked dcim for its children.
    top->children();
    const tItem card = top->itemWithPath(Q(root + "/CARD"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(top->itemWithPath(Q(root + "/CARD/DCIM")), nullptr);
    card->children();
    const tItem dcim = top->itemWithPath(Q(root + "/CARD/DCIM"));
    ASSERT_NE(dcim, nullptr);
    EXPECT_EQ(dcim->relativePath(), "DCIM");
    EXPECT_EQ(top->itemWithPath(Q(root + "/CARD/DCIM/100QUELL")), nullptr);
    // "CARDS" begins with the letters of the loaded item "CARD". The look-up has to match whole
    // path components; comparing string prefixes alone would wander into the wrong folder.
    EXPECT_EQ(top->itemWithPath(Q(root + "/CARDS")), nullptr);
    EXPECT_EQ(top->itemWithPath("/elsewhere"), nullptr);
    // A path through a link names the same item.
    const tItem viaLink = FileSystemItem::initWithPath(Q(root + "/../Volumes link"), nullptr, FileSystemItem::kFolder);
    EXPECT_EQ(viaLink->itemWithPath(Q(fs::canonical(root).string())), viaLink);
    EXPECT_EQ(viaLink->standardizedPath(), Q(fs::canonical(root).string()));

    // Equal full paths are equal; a copy is the same object.
    const tItem again = FileSystemItem::initWithPath(Q(root + "/CARD"), top, FileSystemItem::kFolder);
    EXPECT_TRUE(again->isEqual(card.get()));
    EXPECT_FALSE(again->isEqual(dcim.get()));
    EXPECT_FALSE(again->isEqual(nullptr));
    EXPECT_EQ(card->copy(), card);
    EXPECT_TRUE(card->lessThan(nullptr));   // nothing to compare with: this one first

    // An archived item comes back with its type, no parent and its full path.
    EXPECT_FALSE(dcim->icon().isNull());
    CKeyCoderMac coder;
    dcim->encodeWithCoder(coder);
    // The same coder is read back at once. The parent is not restored, so the level falls from 2
    // to 0, and the full path can no longer be put together from the parents but has to come from
    // the archive.
    const tItem restored = FileSystemItem::initWithCoder(coder);
    EXPECT_EQ(restored->type(), FileSystemItem::kFolder);
    EXPECT_EQ(restored->parent(), nullptr);
    EXPECT_EQ(restored->fullPath(), Q(root + "/CARD/DCIM"));
    EXPECT_EQ(restored->level(), 0);
    EXPECT_FALSE(restored->icon().isNull());
    EXPECT_TRUE(restored->isEqual(dcim.get()));

    // Our own images for collections and camera devices.
    EXPECT_FALSE(FileSystemItem::initWithPath(FileSystemItem::razarCollectionPath(), nullptr, FileSystemItem::kCollection)
                     ->icon()
                     .isNull());
    EXPECT_FALSE(FileSystemItem::initWithPath("Camera", nullptr, FileSystemItem::kCameraDevice)->icon().isNull());
    EXPECT_EQ(FileSystemItem::razarCollectionPath(), ".*collection*/Razar Collection");
}

TEST(FileSystemItems, LocalizedFoldersShowTheNameOfTheLanguage)
{
    UseTestHome();
    const std::string root = NewScratchFolder();
    const std::string captures = root + "/Zevrin Captures.localized";
    fs::create_directories(captures + "/.localized");
    // The strings file is keyed by the folder's name without its ".localized" ending and gives the
    // text to show. It is written as raw bytes in binary mode so that nothing changes on the way
    // to the disk.
    const std::vector<uint8_t> german = NameFile("Zevrin Captures", "Zevrin Aufnahmen");
    std::ofstream(captures + "/.localized/de.strings", std::ios::binary)
        .write(reinterpret_cast<const char*>(german.data()), std::streamsize(german.size()));
    fs::create_directories(root + "/2011-03.localized");
    // The folder for 2011-03 has no strings of its own, so just its ending is dropped. A folder
    // named ".localized" keeps its name, since dropping the ending would leave nothing to show.
    // "Plain" and the last path do not exist on the disk, and the function still answers from the
    // path.
    const struct {
        std::string fPath;
        const char* fLanguage;
        const char* fShown;
    } table[] = {
        {captures, "de", "Zevrin Aufnahmen"},
        {captures + "/", "de", "Zevrin Aufnahmen"},
        {captures, "fr", "Zevrin Captures"},   // no strings file of the language
        {root + "/2011-03.localized", "de", "2011-03"},
        {root + "/Plain", "de", "Plain"},
        {root + "/.localized", "de", ".localized"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.fPath + " " + row.fLanguage);
        EXPECT_EQ(LocalizedDisplayName(Q(row.fPath), row.fLanguage), row.fShown);
    }
}

TEST(FileSystemItemsMounts, AMountedVolumeCanBeEjectedAPlainFolderNot)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    UseTestHome();
    const std::string root = NewScratchFolder();
    fs::create_directories(root + "/CARD");
    fs::create_directories(root + "/Plain/DCIM");
    ASSERT_EQ(mount("zr-card", (root + "/CARD").c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    // DCIM is made after the mount; made earlier, it would lie in the folder underneath and be
    // covered by the new file system.
    fs::create_directories(root + "/CARD/DCIM");
    // A mount point keeps its place among the volumes even under a name plain folders may not have.
    fs::create_directories(root + "/tmp");
    ASSERT_EQ(mount("zr-tmp", (root + "/tmp").c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);

    // The tree is built after both mounts, because children are read once and remembered. "tmp" is
    // listed here, though a plain folder of that name is left out in the first test of these
    // items.
    const tItem top = FileSystemItem::initWithPath(Q(root), nullptr, FileSystemItem::kFolder);
    ASSERT_EQ(Names(top), (std::vector<std::string>{"CARD", "Plain", "tmp"}));
    EXPECT_TRUE(top->children()[0]->canEject());
    EXPECT_FALSE(top->children()[1]->canEject());
    EXPECT_TRUE(top->children()[2]->canEject());
    // Only volumes are asked.
    EXPECT_FALSE(top->children()[0]->childAtIndex(0)->canEject());
    umount2((root + "/tmp").c_str(), MNT_DETACH);
    umount2((root + "/CARD").c_str(), MNT_DETACH);
}

TEST(RawImageFileWrappers, OwnTheirDocumentAndTakeTheBrowserModelsForeignOneOnlyWhenOneIsSet)
{
    UseTestHome();
    CInstalledDebugManager<> log;
    const std::string folder = NewScratchFolder();
    const std::string picture = folder + "/picture.tif";
    Touch(picture, "not a raw file");

    class CForeignBrowser : public CThumbnailHandlerMacNG {
    public:
        CRawImageFile* CreateForeignImageFile(const CFileSpec& spec, int32_t) override
        {
            // The bare pointer is kept for the identity check below. The test does not delete the
            // object and compares it only inside the block in which the wrapper still lives.
            fMade = new CRawImageFile(spec, true, 0);
            return fMade;
        }
        CRawImageFile* fMade = nullptr;
    } browser;

    const CFileSpec spec(picture.c_str(), CFileSpec::kAccessReadOnly);
    {
        const auto wrapper = RawImageFileWrapper::wrapperWithFileSpec(spec);
        // The browser object exists already but has not been set as the handler, so the wrapper
        // makes its own document and fMade stays null.
        ASSERT_NE(wrapper->rawImageFile(), nullptr);
        EXPECT_EQ(browser.fMade, nullptr);
    }
    RawImageFileWrapper::setThumbnailHandler(&browser);
    {
        const auto wrapper = RawImageFileWrapper::wrapperWithFileSpec(spec);
        EXPECT_EQ(wrapper->rawImageFile(), browser.fMade);
    }
    // The handler is registered by the address of a local object, so it has to be cleared before
    // that object goes out of scope, or later wrappers would call into a destroyed browser.
    RawImageFileWrapper::setThumbnailHandler(nullptr);
}
