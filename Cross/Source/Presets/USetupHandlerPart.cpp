/*
 * Keeps the presets of one adjustment tool on disk and in a list, and moves that tool's values
 * between preset files and an image correction. Loading, sorting and menu building come from the
 * base list, which asks this class through GetFolderSpec and GetFolderGroup where the files lie
 * and how they are grouped. Applying decodes a group or part from the key coder a listed item
 * already holds, without opening the file again. Saving encodes into a new coder, writes the file
 * first, and hands the coder to the list only when the write succeeded, so LoadItems has to run
 * before presets can be applied or rewritten.
 */
#include "USetupHandlerPart.h"

#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UKeyCoder.h"
#include "UMessageFactory.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <cerrno>
#include <exception>

namespace {
constexpr const char* kSettingsFolder = "Settings";
// Indexed by folder number, so the order must match kFactoryFolder and kUserFolder. These are
// names on disk and are not translated; menus take theirs from GetFolderDisplayName.
constexpr const char* kFolderNames[] = {"Standard", "User defined"};

std::string CatalogueText(const char* group, int32_t index)
{
    return gMessageFactory ? gMessageFactory->GetString(group, index) : std::string();
}

// The caller owns the coder. Without a stream factory the result is null, which both save paths
// test before they encode anything.
std::unique_ptr<CKeyCoder> NewEmptyCoder()
{
    return std::unique_ptr<CKeyCoder>(gStreamFactory ? gStreamFactory->NewKeyCoder(nullptr, 0) : nullptr);
}

// The fixed head of every tool's command menu, with the index of its text in the "MenuItem"
// group (-1: no text; a separator has id -2).
struct sCommand {
    int32_t fId;
    int32_t fMessage;
};
// The entries with ids -9 and -1 get their text in GetCommandMenuItems, because it depends on the
// tool.
constexpr sCommand kCommandHead[] = {{-4, 5}, {-3, 3}, {-2, -1}, {-9, -1}, {-2, -1}, {-1, 7}};
}   // namespace

CSetupHandlerPart::CSetupHandlerPart(int32_t tool)
    : fTool(tool), fToolFolder(tool >= 0 && tool < kToolPartCount ? kTools[tool].fFolderName : "")
{
}

CSetupHandlerPart::~CSetupHandlerPart() = default;

// ---- Folders ----

std::string CSetupHandlerPart::GetFolderName(uint16_t folder)
{
    return folder < std::size(kFolderNames) ? kFolderNames[folder] : "";
}

bool CSetupHandlerPart::GetFolderSpec(uint16_t folder, CFileSpec& spec, const std::string& name, bool create)
{
    // The false for folder 2 is also what ends the folder loop in LoadItems.
    if (folder != kFactoryFolder && folder != kUserFolder)
        return false;
    spec = folder == kFactoryFolder ? gResourcesFolderSpec : gSupportFolderSpec;
    if (spec.GetPath().empty()) {
        // The folder is unknown (no stream factory yet): an empty path that lists nothing.
        spec.SetPath(std::string());
        // True rather than false keeps that loop going to the next folder. ScanFolder skips an
        // empty path, and SavePartAsNewItem refuses one.
        return true;
    }
    // Only the user side is made, one level at a time; the resources folder is never written.
    const bool ensure = folder == kUserFolder && create && gStreamFactory;
    // For tool 6 and folder 1 this gives "Settings/User defined/Sharpness" below the support
    // folder. Each level is ensured right after it is appended, so a parent exists before its
    // child is made. A tool outside the table has an empty folder name and adds no third level.
    for (const std::string& level : {std::string(kSettingsFolder), GetFolderName(folder), fToolFolder}) {
        if (!level.empty())
            spec.Append(level.c_str());
        if (ensure)
            gStreamFactory->EnsureFolder(spec, true);
    }
    // Appended after the loop, so a file name is never created as a folder.
    if (!name.empty())
        spec.Append(name.c_str());
    spec.SetCreator(int32_t(fCreator));
    spec.SetType(int32_t(fFileType));
    return true;
}

std::string CSetupHandlerPart::GetFolderDisplayName(uint16_t folder) const
{
    if (folder == kFactoryFolder)
        return CatalogueText("Locations", 3);
    if (folder == kUserFolder)
        return CatalogueText("Locations", 5);
    return {};
}

int16_t CSetupHandlerPart::GetFolderGroup(uint16_t folder) const
{
    // The group is the first sort criterion, so user presets follow all factory presets, and the
    // change from 0 to 1 starts a new menu header.
    return folder == kUserFolder ? 1 : 0;
}

uint16_t CSetupHandlerPart::GetUserFolder() const
{
    return kUserFolder;
}

tSetupMenuList CSetupHandlerPart::GetMenuItems(uint16_t kind, int32_t) const
{
    tSetupMenuList list;
    // Kinds 0 to 2 select one folder by its index; a kind outside both ranges gives an empty list.
    if (kind <= 2 || (kind >= kSetupMenuAll && kind <= kSetupMenuFactoryAndUser))
        AppendMenuItems(list, kind);
    return list;
}

// ---- Applying ----

int32_t CSetupHandlerPart::ApplyGroup(int32_t id, int32_t group, CImageCorrection* correction)
{
    // Works on the coder kept since the item was loaded or last saved. Whatever nonzero code the
    // decoding gives is reported as -1.
    const CSetupItem* item = FindItem(id);
    if (!item || !item->GetKeyCoder() || !correction)
        return -1;
    return correction->DecodeGroup(group, *item->GetKeyCoder()) == 0 ? 0 : -1;
}

int32_t CSetupHandlerPart::ApplyPart(int32_t id, int32_t part, CImageCorrection* correction)
{
    const CSetupItem* item = FindItem(id);
    if (!item || !item->GetKeyCoder() || !correction)
        return -1;
    return correction->DecodePart(part, *item->GetKeyCoder()) == 0 ? 0 : -1;
}

// ---- Files ----

template <class tRead>
int32_t CSetupHandlerPart::LoadFromFileSpec(const CFileSpec& fileSpec, tRead read) const
{
    std::string extension;
    const std::unique_ptr<CStream> stream(OpenItemStream(fileSpec, true, extension));
    if (!stream)
        return -1;
    // The extension was filled in by OpenItemStream. It is compared exactly, so "Soft.XML" is
    // refused here.
    const uint32_t size = stream->GetSize();
    if (size < 1 || extension != GetSetupFileExtension(true))
        return -1;
    // Checked before the coder is made, so an oversized file is never parsed.
    if (size > kMaxPresetFileBytes) {
        DebugLog("CSetupHandlerPart::LoadPartFromFileSpec - %s has %u bytes, more than a preset can have",
                 fileSpec.GetPath().c_str(), size);
        return -1;
    }
    // Covers both the parsing and the `read` callback; an exception from either ends here as -1
    // and does not reach the caller.
    try {
        const std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(stream.get(), size));
        if (!coder)
            return -1;   // the factory has said why
        return read(*coder) == 0 ? 0 : -1;
    } catch (const std::exception&) {
        DebugLog("CSetupHandlerPart::LoadPartFromFileSpec - catch %s", fileSpec.GetPath().c_str());
        return -1;
    }
}

int32_t CSetupHandlerPart::LoadPartFromFileSpec(const CFileSpec& fileSpec, int32_t part,
                                                CImageCorrection* correction) const
{
    if (!correction)
        return -1;
    return LoadFromFileSpec(fileSpec, [&](CKeyCoder& coder) { return correction->DecodePart(part, coder); });
}

int32_t CSetupHandlerPart::LoadGroupFromFileSpec(const CFileSpec& fileSpec, int32_t group,
                                                 CImageCorrection* correction) const
{
    if (!correction)
        return -1;
    return LoadFromFileSpec(fileSpec, [&](CKeyCoder& coder) { return correction->DecodeGroup(group, coder); });
}

// The new coder replaces the item's old one only after the file is written. When encoding or
// writing fails, the item keeps its previous content, sort key and default mark.
template <class tWrite>
int32_t CSetupHandlerPart::SaveToItem(int32_t id, tWrite write)
{
    CSetupItem* item = FindItem(id);
    std::string extension;
    if (!item || !item->fIsUser || !GetFileExtension(item->fFileSpec, extension) ||
        extension != GetSetupFileExtension(true))
        return -1;
    std::unique_ptr<CKeyCoder> coder = NewEmptyCoder();
    if (!coder || write(*coder) != 0 || !WritePresetFile(*coder, item->fFileSpec))
        return -1;
    // The file holds only the tool's keys now, so the list answers what the file holds: its
    // content at once, and no sort key or default mark any more.
    item->SetKeyCoder(coder.release());
    item->fSortKey.clear();
    item->fDefault = 0;
    // Losing the sort key can move the item to another place, so menu positions taken before the
    // save may no longer fit; its id stays the same.
    SortItems();
    return 0;
}

int32_t CSetupHandlerPart::SavePartToItem(int32_t id, const CImageCorrection* correction)
{
    if (!correction)
        return -1;
    // Encodes the list's own tool, whereas ApplyPart and LoadPartFromFileSpec take the part from
    // the caller.
    return SaveToItem(id, [&](CKeyCoder& coder) { return correction->EncodePart(fTool, coder); });
}

int32_t CSetupHandlerPart::SaveGroupToItem(int32_t id, int32_t group, const CImageCorrection* correction)
{
    if (!correction)
        return -1;
    // The coder starts empty, so the file afterwards holds this group alone. For a tool with two
    // groups, such as exposure with 0 and 7, saving group 0 leaves no keys of group 7 in it.
    return SaveToItem(id, [&](CKeyCoder& coder) { return correction->EncodeGroup(group, coder); });
}

int32_t CSetupHandlerPart::SavePartAsNewItem(const std::string& name, int32_t& id, const CImageCorrection* correction)
{
    // Set first so that every failing return below leaves -1 in `id`.
    id = -1;
    // A cleaned name stays inside the tool folder, and a unique one never meets a listed preset.
    const std::string unique = MakeUniqueName(name);
    // The name, correction and coder are tested before GetFolderSpec is called, so a request that
    // lacks one of them creates no folders. The name "Soft/1.xml" becomes "Soft-1" and is stored
    // as "Soft-1.xml".
    std::unique_ptr<CKeyCoder> coder = NewEmptyCoder();
    CFileSpec target;
    if (unique.empty() || !correction || !coder ||
        !GetFolderSpec(kUserFolder, target, unique + GetSetupFileExtension(true), true) || target.GetPath().empty() ||
        correction->EncodePart(fTool, *coder) != 0)
        return -1;
    // A file of that name that is not listed (one that did not read) is kept.
    if (const int32_t error = WriteNewPresetFile(*coder, target); error != 0) {
        if (error == EEXIST)
            DebugLog("CSetupHandlerPart::SavePartAsNewItem - %s exists already and is kept", target.GetPath().c_str());
        return -1;
    }
    // Reached only once the file exists. The list takes over the coder, so the new preset can be
    // applied without being read back.
    id = AddItem(target, unique, kUserFolder, coder.release());
    return 0;
}

// ---- Menus ----

tSetupMenuList CSetupHandlerPart::GetCommandMenuItems() const
{
    tSetupMenuList list;
    // Every tool gets all six head entries. The one with id -1 stays in the menu with an empty
    // text for tools other than white balance, so the presets start at the same place for each
    // tool.
    for (const sCommand& command : kCommandHead) {
        std::string text;
        if (command.fId == -9)
            text = ModifyMenuText();
        else if (command.fId == -1)
            text = fTool == kWhiteBalanceTool ? CatalogueText("MenuItem", command.fMessage) : "";
        else if (command.fMessage >= 0)
            text = CatalogueText("MenuItem", command.fMessage);
        list.push_back({command.fId, text});
    }
    AppendMenuItems(list, kSetupMenuAll);
    if (fTool == kWhiteBalanceTool) {
        list.push_back({-2, ""});
        list.push_back({-6, CatalogueText("MenuItem", 9)});
    }
    return list;
}

std::string CSetupHandlerPart::ModifyMenuText() const
{
    // The constructor accepts any index, so the range is checked again before the table is read.
    if (fTool < 0 || fTool >= kToolPartCount) {
        DebugLog("CSetupHandlerPart::ModifyMenuText - tool index %i missing in case statement", fTool);
        return {};
    }
    if (!gMessageFactory)
        return {};
    return gMessageFactory->GetScriptMessage(2, CatalogueText("ToolNames", kTools[fTool].fTitleIndex));
}

bool CSetupHandlerPart::DustSerialMatches(int32_t id, const std::string& serial)
{
    if (serial.empty())
        return true;
    // A temporary correction receives the dust group, so the image's own correction is not touched
    // by the comparison. The answer is false only when both serial numbers are present and differ:
    // "A1" against "B2" is false, "A1" against an empty one is true.
    CImageCorrection dust;
    if (ApplyGroup(id, kDustGroup, &dust) != 0)
        return true;
    return dust.GetDustSerialNumber().empty() || dust.GetDustSerialNumber() == serial;
}
