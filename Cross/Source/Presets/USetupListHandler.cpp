/*
 * Holds a list of preset files in memory and answers menus, lookups and file changes from it.
 * LoadItems walks the folders that GetFolderSpec names, ScanFolder turns each readable file into
 * an item with its own key coder, and SortItems puts the items in the order the menu functions
 * rely on. Derived lists supply the folders, groups and display names through virtual methods.
 * Items are found by id, which stays with an item until the next reload, while menu positions
 * shift whenever the list changes. Changes to existing presets are limited to user items and reach
 * the disk before the list.
 */
#include "USetupListHandler.h"

#include "UDebugManager.h"
#include "UKeyCoder.h"
#include "UMessageFactory.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace {
constexpr const char* kFactoryNameGroup = "FactorySettingName";
// Endings a proposed preset name loses, as often as they stand at its end.
constexpr const char* kPresetEndings[] = {".set", ".xml", ".adjp"};
// Numbered forms "#1" ... that MakeUniqueName tries.
constexpr int32_t kMaxNameNumber = 50;

// The cast is needed because std::toupper is undefined for negative values, which a plain char can
// have for bytes above 127.
std::string UpperCased(std::string text)
{
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Only the last ending goes: "Soft.Light.xml" gives "Soft.Light".
std::string NameUpToLastDot(const std::string& fileName)
{
    const size_t dot = fileName.rfind('.');
    return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}
}   // namespace

// The conditions run from left to right, so Commit is reached only after the coder has written
// everything. A missing stream factory gives false.
bool WritePresetFile(const CKeyCoder& coder, const CFileSpec& target)
{
    std::unique_ptr<CReplacingStream> stream(gStreamFactory ? gStreamFactory->NewReplacingStream(target) : nullptr);
    return stream && coder.WriteToStream(*stream, false) == 0 && stream->Commit() == 0;
}

// Unlike WritePresetFile this ends with Publish and passes its error code on, so that a caller can
// tell an existing file (EEXIST) from other failures. Both failing paths after the stream is made
// discard it.
int32_t WriteNewPresetFile(const CKeyCoder& coder, const CFileSpec& target)
{
    std::unique_ptr<CReplacingStream> stream(gStreamFactory ? gStreamFactory->NewReplacingStream(target) : nullptr);
    if (!stream)
        return kErrFailed;   // the factory has said why
    if (coder.WriteToStream(*stream, false) != 0) {
        stream->Discard();
        return kErrFailed;
    }
    const int32_t error = stream->Publish(target);
    if (error != 0)
        stream->Discard();
    return error;
}

// ---- Items ----

CSetupItem::CSetupItem() = default;

// The key coder is left out because one item owns it. A copy therefore carries the description of
// a file but no content, which is how ScanFolder uses its template item.
CSetupItem::CSetupItem(const CSetupItem& source)
    : fId(source.fId), fFolder(source.fFolder), fFileSpec(source.fFileSpec), fName(source.fName),
      fIsUser(source.fIsUser), fGroup(source.fGroup), fSortKey(source.fSortKey), fDefault(source.fDefault)
{
}

CSetupItem::~CSetupItem() = default;

void CSetupItem::SetKeyCoder(CKeyCoder* coder)
{
    // The item takes ownership and deletes the coder it held. Without the test, setting the same
    // pointer again would delete the coder and leave the item pointing to it.
    if (coder != fCoder.get())
        fCoder.reset(coder);
}

// ---- The list ----

CSetupListHandler::CSetupListHandler()
{
    // The presets cannot be loaded here: during construction the virtual calls in LoadItems would
    // not reach a derived list's folders. The owner calls LoadItems afterwards.
    LoadFactorySettingNames();
}

CSetupListHandler::~CSetupListHandler() = default;

void CSetupListHandler::LoadFactorySettingNames()
{
    // Without a message factory the map stays empty and factory presets show their file names.
    if (!gMessageFactory)
        return;
    // The first empty text ends the table, so the indexes must run without a gap from 0; entries
    // after a gap are not read.
    for (int32_t n = 0;; ++n) {
        const std::string base = gMessageFactory->GetStringQuiet(kFactoryNameGroup, n);
        if (base.empty())
            break;
        const std::string localised = gMessageFactory->GetString(kFactoryNameGroup, n);
        // The key is the base text, which has to equal the file name without its ending for
        // GetFactoryDisplayName to find it.
        fFactoryNames[base] = localised.empty() ? base : localised;
    }
}

std::string CSetupListHandler::GetFactoryDisplayName(const std::string& name) const
{
    const auto found = fFactoryNames.find(name);
    return found == fFactoryNames.end() ? name : found->second;
}

void CSetupListHandler::LoadItems(bool reload)
{
    // Later calls without `reload` return at once, even if the first load found nothing.
    if (fLoaded && !reload)
        return;
    fLoaded = true;
    DeleteAllItems();
    // Numbering starts again, so an id kept from before a reload may belong to another preset.
    fNextId = 0;
    CFileSpec spec;
    // Folder numbers run from 0 until GetFolderSpec returns false, so an override must refuse some
    // number. The `true` lets it create missing folders during the load.
    for (uint16_t folder = 0; GetFolderSpec(folder, spec, std::string(), true); ++folder)
        ScanFolder(folder, spec);
    SortItems();
}

void CSetupListHandler::ScanFolder(uint16_t folder, const CFileSpec& spec)
{
    if (!gStreamFactory || spec.GetPath().empty())
        return;
    // A template with the values that all files of this folder share; each file gets a copy of it.
    CSetupItem scanned;
    scanned.fFolder = folder;
    scanned.fIsUser = folder == GetUserFolder();
    scanned.fGroup = GetFolderGroup(folder);
    const bool subfolders = IncludeSubfolders(folder);
    // In name order, so that a list numbers the same files alike in every run and on every file
    // system.
    std::vector<CFileSpec> entries = gStreamFactory->DirectoryContents(spec, {"xml"}, subfolders, nullptr);
    std::sort(entries.begin(), entries.end());
    for (const CFileSpec& entry : entries) {
        // A folder is recognised by both codes. Its files are listed under the same folder number
        // as the parent, so they also share its group and header.
        if (entry.GetCreator() == CFileSpec::kFolderCode && entry.GetType() == CFileSpec::kFolderCode) {
            if (subfolders)
                ScanFolder(folder, entry);
            continue;
        }
        scanned.fFileSpec = entry;
        scanned.fFileSpec.SetCreator(int32_t(fCreator));
        scanned.fFileSpec.SetType(int32_t(fFileType));
        if (!AcceptsItem(scanned))
            continue;
        auto item = std::make_unique<CSetupItem>(scanned);
        item->fName = NameUpToLastDot(entry.ActualName(true));
        item->fId = fNextId++;   // a file that cannot be read still uses up its number
        // The item is dropped when reading fails, and the scan goes on with the next file. With
        // three files of which the second is unreadable, the list holds ids 0 and 2.
        if (ReadSetupItem(*item) != 0)
            continue;
        // Translated after reading, so from here on a factory preset is sorted and looked up by
        // its display name. User names stay as the file has them.
        if (!item->fIsUser)
            item->fName = GetFactoryDisplayName(item->fName);
        fItems.push_back(std::move(item));
    }
}

int32_t CSetupListHandler::ReadSetupItem(CSetupItem& item)
{
    // Catching here keeps one broken file from ending the whole scan.
    try {
        std::string extension;
        std::unique_ptr<CStream> stream(OpenItemStream(item.fFileSpec, true, extension));
        if (!stream)
            return -1;
        const uint32_t size = stream->GetSize();
        if (size < 1 || extension != GetSetupFileExtension(true))
            return -1;
        // Compared before the coder is made, so the content of an oversized file is not parsed.
        if (size > kMaxPresetFileBytes) {
            DebugLog("CSetupListHandler::ReadSetupItem - %s has %u bytes, more than a preset can have",
                     item.fFileSpec.GetPath().c_str(), size);
            return -1;
        }
        CKeyCoder* coder = gStreamFactory->NewKeyCoder(stream.get(), size);
        if (!coder)
            return -1;   // the factory has said why
        // Both are kept in the item because sorting and the default lookup use them without going
        // back to the coder.
        item.fSortKey = coder->GetString("SortKey");
        item.fDefault = coder->GetInt("Default");
        item.SetKeyCoder(coder);
        return 0;
    } catch (const std::exception& error) {
        DebugLog("CSetupListHandler::ReadSetupItem - catch %s", error.what());
        return -1;
    }
}

// Orders by group, then sort key, then name without regard to case, then id. Sort keys are
// compared as text, so "10" comes before "9", and an item without a key comes before those that
// have one. The id settles equal names, which keeps the order the same from one sort to the next.
bool CSetupListHandler::CompareItems(const CSetupItem& a, const CSetupItem& b)
{
    if (a.fGroup != b.fGroup)
        return a.fGroup < b.fGroup;
    if (a.fSortKey != b.fSortKey)
        return a.fSortKey < b.fSortKey;
    const std::string upperA = UpperCased(a.fName), upperB = UpperCased(b.fName);
    if (upperA != upperB)
        return upperA < upperB;
    return a.fId < b.fId;
}

void CSetupListHandler::SortItems()
{
    // Only the owning pointers move, not the items, so a CSetupItem pointer from FindItem stays
    // valid across a sort.
    std::stable_sort(fItems.begin(), fItems.end(), [](const auto& a, const auto& b) { return CompareItems(*a, *b); });
}

void CSetupListHandler::DeleteAllItems()
{
    fItems.clear();
}

const CSetupItem* CSetupListHandler::GetItemAt(int32_t index) const
{
    return index >= 0 && index < GetItemCount() ? fItems[size_t(index)].get() : nullptr;
}

// The list keeps ownership. The pointer is valid until the item is deleted or the list is
// reloaded.
CSetupItem* CSetupListHandler::FindItem(int32_t id) const
{
    for (const auto& item : fItems)
        if (item->fId == id)
            return item.get();
    return nullptr;
}

CFileSpec CSetupListHandler::GetItemFileSpec(int32_t id) const
{
    const CSetupItem* item = FindItem(id);
    return item ? item->fFileSpec : CFileSpec();
}

int32_t CSetupListHandler::GetFirstItemId() const
{
    return fItems.empty() ? -1 : fItems.front()->fId;
}

int32_t CSetupListHandler::GetNextItemId() const
{
    // Ids 0, 1 and 4 give 5. An empty list gives 1, not 0, and the number of a deleted item can
    // return if it was the largest.
    int32_t largest = 0;
    for (const auto& item : fItems)
        largest = std::max(largest, item->fId);
    return largest + 1;
}

std::string CSetupListHandler::GetItemFileExtension(int32_t id) const
{
    const CSetupItem* item = FindItem(id);
    if (!item)
        return {};
    const std::string fileName = item->fFileSpec.ActualName(true);
    const size_t dot = fileName.rfind('.');
    return dot == std::string::npos ? fileName : fileName.substr(dot);
}

int32_t CSetupListHandler::FindItemIdByName(const std::string& name, bool isUser) const
{
    // The match is exact, including case. The user flag is part of it because a factory and a user
    // preset may have the same name.
    for (const auto& item : fItems)
        if (item->fName == name && item->fIsUser == isUser)
            return item->fId;
    return -1;
}

// ---- Virtual operations ----

int32_t CSetupListHandler::GetDefaultItemId() const
{
    // With several marked presets the first in sort order wins; -1 means that none is marked.
    for (const auto& item : fItems)
        if (item->fDefault == 1)
            return item->fId;
    return -1;
}

tSetupMenuList CSetupListHandler::GetMenuItems(uint16_t kind, int32_t) const
{
    tSetupMenuList list;
    AppendMenuItems(list, kind);
    return list;
}

void CSetupListHandler::AppendMenuItems(tSetupMenuList& list, uint16_t kind) const
{
    const uint16_t userFolder = GetUserFolder();
    bool first = true, taken = false, headerWritten = false;
    int16_t group = 0;
    std::string header;
    for (const auto& item : fItems) {
        // Whether items are taken is decided at the first item of each group and then holds for
        // the whole group. This needs a sorted list, where the items of one group stand together.
        if (first || item->fGroup != group) {
            first = false;
            group = item->fGroup;
            header = GetFolderDisplayName(item->fFolder);
            headerWritten = false;
            if (kind == kSetupMenuAll)
                taken = true;
            else if (kind < kSetupMenuFactory)
                taken = item->fFolder == kind;
            else if (item->fFolder < userFolder)
                taken = kind == kSetupMenuFactory || kind == kSetupMenuFactoryAndUser;
            else if (item->fFolder == userFolder)
                taken = kind == kSetupMenuUser || kind == kSetupMenuFactoryAndUser;
            // A folder above the user folder keeps the decision of the group before it.
        }
        if (!taken)
            continue;
        // The header is written just before the first item taken, so a group that is left out
        // leaves no header behind.
        if (fShowFolderHeaders && !headerWritten) {
            list.push_back({kSetupMenuHeaderId, header});
            headerWritten = true;
        }
        list.push_back({item->fId, item->fName});
    }
}

// Visits the entries AppendMenuItems makes for kSetupMenuAll, in the same order, with positions
// from 1 and a null item for a header. A visitor that returns true stops the walk, and the result
// is the position reached. With headers on, two factory presets in group 0 and one user preset in
// group 1 give header 1, presets 2 and 3, header 4 and preset 5.
template <class tVisitor>
int32_t CSetupListHandler::WalkFullMenu(tVisitor visit) const
{
    int32_t position = 0;
    bool first = true;
    int16_t group = 0;
    for (const auto& item : fItems) {
        if (fShowFolderHeaders && (first || item->fGroup != group)) {
            if (visit(++position, nullptr, item->fFolder))
                return position;
        }
        first = false;
        group = item->fGroup;
        if (visit(++position, item.get(), item->fFolder))
            return position;
    }
    return position;
}

int32_t CSetupListHandler::GetMenuItemCount() const
{
    // A visitor that never stops makes the walk end at the last position, which is the count; an
    // empty list gives 0.
    return WalkFullMenu([](int32_t, const CSetupItem*, uint16_t) { return false; });
}

bool CSetupListHandler::GetMenuItem(int32_t position, int32_t& id, std::string& text, bool& isUser) const
{
    bool found = false;
    WalkFullMenu([&](int32_t at, const CSetupItem* item, uint16_t folder) {
        if (at != position)
            return false;
        found = true;
        if (item) {
            id = item->fId;
            GetItemInfo(id, text, isUser);
        } else {
            id = kSetupMenuHeaderId;
            text = GetFolderDisplayName(folder);
            isUser = folder == GetUserFolder();
        }
        return true;
    });
    // No entry has this position, for example 0 or one past the end. `text` and `isUser` keep what
    // the caller had in them.
    if (!found)
        id = -1;
    return found;
}

int32_t CSetupListHandler::GetMenuPosition(int32_t id) const
{
    bool found = false;
    // The walk also returns a position when nothing matched, namely the last one, so `found` has
    // to decide.
    const int32_t position =
        WalkFullMenu([&](int32_t, const CSetupItem* item, uint16_t) { return found = item && item->fId == id; });
    return found ? position : -1;
}

bool CSetupListHandler::GetItemInfo(int32_t id, std::string& name, bool& isUser) const
{
    const CSetupItem* item = FindItem(id);
    if (!item)
        return false;
    name = item->fName;
    isUser = item->fIsUser;
    return true;
}

std::string CSetupListHandler::GetItemName(int32_t id) const
{
    const CSetupItem* item = FindItem(id);
    return item ? item->fName : std::string();
}

std::string CSetupListHandler::GetItemFolderName(int32_t id) const
{
    const CSetupItem* item = FindItem(id);
    return item ? GetFolderDisplayName(item->fFolder) : std::string();
}

bool CSetupListHandler::IsUserItem(int32_t id) const
{
    const CSetupItem* item = FindItem(id);
    return item && item->fIsUser;
}

int32_t CSetupListHandler::DeleteItem(int32_t id)
{
    const auto found = std::find_if(fItems.begin(), fItems.end(), [id](const auto& item) { return item->fId == id; });
    if (found == fItems.end() || !(*found)->fIsUser || !gStreamFactory)
        return -1;
    // The file goes first. If that fails, the item stays listed and the caller gets the factory's
    // error code instead of -1.
    if (const int32_t error = gStreamFactory->DeleteFile((*found)->fFileSpec); error != 0)
        return error;
    fItems.erase(found);
    return 0;
}

int16_t CSetupListHandler::GetFolderGroup(uint16_t) const
{
    // By default all folders share one group, so their presets are sorted together and stand under
    // a single header.
    return 0;
}

bool CSetupListHandler::GetUserFolderSpec(CFileSpec& spec, const std::string& name)
{
    // Passes false for `create`, so asking for the path makes no folders.
    return GetFolderSpec(GetUserFolder(), spec, name, false);
}

bool CSetupListHandler::IncludeSubfolders(uint16_t) const
{
    return false;
}

bool CSetupListHandler::AcceptsItem(const CSetupItem& item) const
{
    std::string extension;
    // The comparison respects case, so a file ending in ".XML" is not listed.
    return GetFileExtension(item.fFileSpec, extension) && extension == GetSetupFileExtension(true);
}

bool CSetupListHandler::GetFileExtension(const CFileSpec& spec, std::string& extension) const
{
    const std::string fileName = spec.ActualName(true);
    const size_t dot = fileName.rfind('.');
    extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
    // Requires something in front of the ending. "Soft.xml" passes with ".xml", a file called just
    // ".xml" fails, and a name without a dot passes with an empty extension.
    return fileName.size() > extension.size();
}

// ---- Names ----

std::string CSetupListHandler::MakeUniqueName(const std::string& name) const
{
    // Path separators are replaced so that the name cannot lead into another folder when it is
    // appended to a path.
    std::string cleaned = name;
    std::replace(cleaned.begin(), cleaned.end(), ':', '-');
    std::replace(cleaned.begin(), cleaned.end(), '/', '-');
    std::replace(cleaned.begin(), cleaned.end(), '\\', '-');
    // Repeats until the last ending is not a known one: "Sky.set.xml" becomes "Sky.set" and then
    // "Sky". An unknown ending stops it, so "Sky.v2" stays whole.
    for (bool cut = true; cut;) {
        cut = false;
        const size_t dot = cleaned.rfind('.');
        if (dot == std::string::npos)
            break;
        const std::string ending = cleaned.substr(dot);
        for (const char* known : kPresetEndings)
            if (ending == known) {
                cleaned.resize(dot);
                cut = true;
                break;
            }
    }
    // Nothing is left of a name such as ".xml". Callers must treat the empty result as a refusal.
    if (cleaned.empty())
        return {};
    // Only user presets count; a name used by a factory preset is free.
    const auto taken = [this](const std::string& candidate) {
        return std::any_of(fItems.begin(), fItems.end(),
                           [&](const auto& item) { return item->fIsUser && item->fName == candidate; });
    };
    std::string candidate = cleaned;
    // If "Sky" is taken, "Sky#1" is tried, then "Sky#2" and so on. When "Sky#50" is taken too, the
    // result is empty.
    for (int32_t number = 1; taken(candidate); ++number) {
        if (number > kMaxNameNumber)
            return {};
        candidate = cleaned + "#" + std::to_string(number);
    }
    return candidate;
}

// Factory presets are never changed, so only a user item is renamed (its own file, in place).
void CSetupListHandler::RenameItem(int32_t id, const std::string& name)
{
    CSetupItem* item = FindItem(id);
    if (!item || !item->fIsUser || !gStreamFactory)
        return;
    std::string newName = MakeUniqueName(name);
    if (newName.empty())
        return;
    // The file keeps its present ending, since MakeUniqueName returns the name without one.
    const std::string fileName = item->fFileSpec.ActualName(true);
    if (const size_t dot = fileName.rfind('.'); dot != std::string::npos)
        newName += fileName.substr(dot);
    CFileSpec renamed;
    // Name and path in the item change only after the file was renamed, so a failure leaves both
    // as they were.
    if (gStreamFactory->RenameFile(item->fFileSpec, newName, &renamed) != 0)
        return;
    item->fName = StripExtensionCopies(newName, GetSetupFileExtension(true));
    item->fFileSpec.SetPath(item->fFileSpec.GetFolderPath() + "/" + newName);
    SortItems();
}

int32_t CSetupListHandler::AddItem(const CFileSpec& spec, const std::string& name, uint16_t folder, CKeyCoder* coder)
{
    auto item = std::make_unique<CSetupItem>();
    // The id is taken before the item joins the list, so its own unset id does not enter the
    // search for the largest.
    item->fId = GetNextItemId();
    item->fFileSpec = spec;
    item->fName = name;
    item->fFolder = folder;
    item->fIsUser = folder == GetUserFolder();
    item->fGroup = GetFolderGroup(GetUserFolder());
    // The list owns the coder from here. The file itself must already have been written by the
    // caller.
    item->SetKeyCoder(coder);
    // Read before the move below, which leaves `item` null.
    const int32_t id = item->fId;
    fItems.push_back(std::move(item));
    SortItems();
    return id;
}

int32_t CSetupListHandler::InsertItem(CSetupItem* item)
{
    // Takes ownership of the item and, unlike AddItem, keeps the id, group and folder the caller
    // set, so the caller must choose an id that is not in use.
    fItems.emplace_back(item);
    SortItems();
    return 0;
}

// The spec is a copy, so the access mode set here does not reach the caller's. `extension` is
// filled in even when the stream then fails to open, and the caller owns the stream returned.
CStream* CSetupListHandler::OpenItemStream(CFileSpec spec, bool readOnly, std::string& extension) const
{
    if (!GetFileExtension(spec, extension) || !gStreamFactory)
        return nullptr;
    // A spec that already asks for kAccessReadOnlyCheck keeps that mode; any other mode becomes
    // plain read-only.
    if (!readOnly)
        spec.SetAccessMode(CFileSpec::kAccessReadWrite);
    else if (spec.GetAccessMode() != CFileSpec::kAccessReadOnlyCheck)
        spec.SetAccessMode(CFileSpec::kAccessReadOnly);
    return gStreamFactory->OpenStream(spec);
}

std::string CSetupListHandler::GetSetupFileExtension(bool withDot)
{
    return withDot ? ".xml" : "xml";
}

std::string CSetupListHandler::GetSetupExportExtension(bool withDot)
{
    return withDot ? ".adjp" : "adjp";
}
