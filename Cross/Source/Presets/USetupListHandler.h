#pragma once
// Setup lists: the in-memory list of the presets of one category. Every preset is a small keyed
// ".xml" file in one of the category's folders: factory folders that come with the application
// (never changed) and one user folder in the application-support folder. A list finds and
// parses the files, keeps one item per preset in a fixed order, numbers the presets with ids,
// builds the entries of preset menus with a header in front of each folder group, makes unique
// names for new presets and renames, adds and deletes user presets. A subclass says where its
// folders lie, what they are shown as and which one is the user's; it reads a preset's content
// from the key coder the item keeps. Lists hold no lock: one thread at a time.
#include "UFileReference.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CKeyCoder;
class CStream;

// One entry of a preset menu: an item (its id and name) or a header (kSetupMenuHeaderId and the
// folder's name), or a command (a small negative id).
struct sSetupMenuEntry {
    int32_t fId;
    std::string fText;
    bool operator==(const sSetupMenuEntry& other) const { return fId == other.fId && fText == other.fText; }
};
using tSetupMenuList = std::vector<sSetupMenuEntry>;

inline constexpr int32_t kSetupMenuHeaderId = -4711;
// Menu kinds beyond the folder indexes: every item, the factory items, the user's, both.
inline constexpr uint16_t kSetupMenuAll = 3210;
inline constexpr uint16_t kSetupMenuFactory = 3211;
inline constexpr uint16_t kSetupMenuUser = 3212;
inline constexpr uint16_t kSetupMenuFactoryAndUser = 3213;

// Writes the coder's property list as the file's whole new content; the new file takes the old
// one's place only once complete, so a failed write leaves the old file as it was and a shorter
// one leaves no tail of it. False when it could not be written.
bool WritePresetFile(const CKeyCoder& coder, const CFileSpec& target);
// Writes the coder's property list as a new file of the target's name, never in place of a file
// that stands there: 0, EEXIST when the name is taken (nothing is written), else an error.
int32_t WriteNewPresetFile(const CKeyCoder& coder, const CFileSpec& target);

// One preset.
class CSetupItem {
public:
    CSetupItem();
    // Copies every field but the key coder, which stays with the source (the list copies only
    // its empty template item).
    CSetupItem(const CSetupItem& source);
    CSetupItem& operator=(const CSetupItem&) = delete;
    virtual ~CSetupItem();

    // Keeps the coder, deleting the one held before.
    void SetKeyCoder(CKeyCoder* coder);
    CKeyCoder* GetKeyCoder() const { return fCoder.get(); }

    int32_t fId = -1;       // unique within its list
    uint16_t fFolder = 0;   // the folder the file was found in
    CFileSpec fFileSpec;
    std::string fName;      // the file name up to its last "." (or the factory name)
    bool fIsUser = true;    // lies in the user folder: may be changed and deleted
    int16_t fGroup = 0;     // menu group of its folder
    std::string fSortKey;   // the file's "SortKey"
    int32_t fDefault = 0;   // the file's "Default"; 1 marks the list's default preset

private:
    std::unique_ptr<CKeyCoder> fCoder;   // the parsed file
};

class CSetupListHandler {
public:
    // The type code of whole-settings preset and exchange files, the four characters "fSet".
    static constexpr uint32_t kSetupFileType = 0x66536574;
    // The application's creator code of preset files, "ZvRz".
    static constexpr uint32_t kApplicationCreator = 0x5A76527A;
    // Larger preset files are refused unread: a preset is a few tens of kilobytes.
    static constexpr uint32_t kMaxPresetFileBytes = 16u << 20;

    CSetupListHandler();
    CSetupListHandler(const CSetupListHandler&) = delete;
    CSetupListHandler& operator=(const CSetupListHandler&) = delete;
    virtual ~CSetupListHandler();

    // ---- Virtual operations, in slot order ----
    // The first item in list order whose "Default" is 1; -1 when there is none.
    virtual int32_t GetDefaultItemId() const;
    // A new menu list of the kind (a folder index or kSetupMenuAll ...); the variant is not used.
    virtual tSetupMenuList GetMenuItems(uint16_t kind, int32_t variant) const;
    // The entry at a 1-based position of the full menu; false, with id -1, when there is none.
    virtual bool GetMenuItem(int32_t position, int32_t& id, std::string& text, bool& isUser) const;
    virtual bool GetItemInfo(int32_t id, std::string& name, bool& isUser) const;
    virtual std::string GetItemName(int32_t id) const;
    // The entries of the full menu: the items and, while headers are shown, one per group.
    virtual int32_t GetMenuItemCount() const;
    virtual std::string GetFolderDisplayName(uint16_t folder) const = 0;
    virtual std::string GetItemFolderName(int32_t id) const;
    virtual bool IsUserItem(int32_t id) const;
    // The 1-based position of the item in the full menu; -1 when no item has the id.
    virtual int32_t GetMenuPosition(int32_t id) const;
    // Deletes a user item and its file: 0, or the file system's code when the file stays; -1
    // for an id that no user item has.
    virtual int32_t DeleteItem(int32_t id);
    virtual int16_t GetFolderGroup(uint16_t folder) const;
    // Folder n's path with `name` appended, carrying the list's creator and type codes; false
    // for a folder number the scheme does not have. With `create` the user folder is made.
    virtual bool GetFolderSpec(uint16_t folder, CFileSpec& spec, const std::string& name, bool create) = 0;
    virtual bool GetUserFolderSpec(CFileSpec& spec, const std::string& name);
    virtual bool IncludeSubfolders(uint16_t folder) const;
    virtual uint16_t GetUserFolder() const = 0;
    // Files named with the extension ".xml" exactly, and not only of it.
    virtual bool AcceptsItem(const CSetupItem& item) const;
    // The file name from its last "." on; false when that is the whole name.
    virtual bool GetFileExtension(const CFileSpec& spec, std::string& extension) const;

    // ---- The list ----
    // Builds the list on the first call; later calls rebuild it only when asked to.
    void LoadItems(bool reload);
    // Reads the item's file into the item: 0, or -1 when it cannot be read.
    int32_t ReadSetupItem(CSetupItem& item);
    void SortItems();
    void AppendMenuItems(tSetupMenuList& list, uint16_t kind) const;
    // The name cleaned for a file name and made different from every user item's; empty when
    // nothing is left of it or it and its 50 numbered forms are all taken.
    std::string MakeUniqueName(const std::string& name) const;
    // Renames a user item and its file; factory items are never renamed.
    void RenameItem(int32_t id, const std::string& name);
    // A new item that owns the coder; its id.
    int32_t AddItem(const CFileSpec& spec, const std::string& name, uint16_t folder, CKeyCoder* coder);
    int32_t InsertItem(CSetupItem* item);
    CSetupItem* FindItem(int32_t id) const;
    CFileSpec GetItemFileSpec(int32_t id) const;
    int32_t GetFirstItemId() const;
    int32_t GetNextItemId() const;
    std::string GetItemFileExtension(int32_t id) const;
    // The first item in list order with exactly the name and the user flag; -1 for none.
    int32_t FindItemIdByName(const std::string& name, bool isUser) const;
    // A stream on the file, read-only or for reading and writing, owned by the caller; null when
    // the name has no base before its extension or the file does not open.
    CStream* OpenItemStream(CFileSpec spec, bool readOnly, std::string& extension) const;
    std::string GetFactoryDisplayName(const std::string& name) const;
    void DeleteAllItems();
    int32_t GetItemCount() const { return int32_t(fItems.size()); }
    // The item at a place in list order; null past the end.
    const CSetupItem* GetItemAt(int32_t index) const;
    bool IsLoaded() const { return fLoaded; }

    static std::string GetSetupFileExtension(bool withDot);
    static std::string GetSetupExportExtension(bool withDot);
    // True when a sorts before b: group, sort key, upper-cased name, id.
    static bool CompareItems(const CSetupItem& a, const CSetupItem& b);

protected:
    void LoadFactorySettingNames();
    void ScanFolder(uint16_t folder, const CFileSpec& spec);
    // Runs through the full menu: each entry with its 1-based position; stops when the visitor
    // answers true and answers that position, else the number of entries.
    template <class tVisitor>
    int32_t WalkFullMenu(tVisitor visit) const;

    std::vector<std::unique_ptr<CSetupItem>> fItems;   // in list order
    bool fLoaded = false;
    uint32_t fCreator = kApplicationCreator;
    uint32_t fFileType = kSetupFileType;
    int32_t fNextId = 0;
    bool fShowFolderHeaders = true;
    std::map<std::string, std::string> fFactoryNames;   // English factory name -> localised
};
