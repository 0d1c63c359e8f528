/*
 * Offers whole-image settings from two sources under one range of ids: preset files, which the
 * base class lists, and the settings of the current file, which the capture flow holds. Ids from
 * kFirstAddedSettingId upwards mean the current file's settings; smaller ones go to the base
 * class. Menus place the file's settings after the presets, and these are fetched from the flow on
 * each call, not kept here. GetSetting turns either kind of id into a CImageSetting, from which
 * the Apply methods copy all, one group or one part into the caller's objects. Saving, updating
 * and exporting go the other way, through a keyed coder into a file.
 */
#include "USetupHandler.h"

#include "UCurrentFileServices.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "UMessageFactory.h"
#include "USetupHandlerPart.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"

#include <exception>

CSetupHandler* gSetupHandler = nullptr;

namespace {
constexpr const char* kSettingsFolder = "Settings";
constexpr const char* kFactoryFolderName = "Standard";
constexpr const char* kUserFolderName = "User defined";

std::string CatalogueText(const char* group, int32_t index)
{
    return gMessageFactory ? gMessageFactory->GetString(group, index) : std::string();
}

// Null without a stream factory, so each caller checks the result before using it. No stream and a
// size of 0 ask for a coder with no file behind it.
std::unique_ptr<CKeyCoder> NewEmptyCoder()
{
    return std::unique_ptr<CKeyCoder>(gStreamFactory ? gStreamFactory->NewKeyCoder(nullptr, 0) : nullptr);
}

// Copies a record into another through its keyed form.
bool CopyThroughCoder(const CStreamable& source, CStreamable& target)
{
    const std::unique_ptr<CKeyCoder> coder = NewEmptyCoder();
    if (!coder)
        return false;
    // Source and target may be of different types: GetSetting fills a CImageSetting from a
    // CHistoryEntry this way.
    source.Encode(*coder);
    target.Decode(*coder);
    return true;
}

// The commands of the command menus, by type.
struct sCommandEntry {
    int32_t fType;
    int32_t fId;
    int32_t fMessage;   // index in the "MenuItem" group
};
// Rows of one type appear in the menu in table order: type 2 gives the ids -4, -3 and -8, with the
// texts 4, 3 and 6. A type without a row adds no commands.
constexpr sCommandEntry kCommandEntries[] = {
    {1, -6, 10}, {2, -4, 4}, {2, -3, 3}, {2, -8, 6}, {3, -1, 8}, {4, -7, 1},
};
}   // namespace

// The flow may be null. The current file then counts as having no settings, and
// GetCurrentSettingId falls back to the default preset.
CSetupHandler::CSetupHandler(CCurrentFileServices* captureFlow) : fCaptureFlow(captureFlow)
{
}

CSetupHandler::~CSetupHandler() = default;

// ---- Tool presets ----

// A tool outside the table would have no folder of its own and list the whole-settings presets
// as its own, so there is no list for it.
CSetupHandlerPart* CSetupHandler::GetPartHandler(int32_t tool)
{
    if (tool < 0 || tool >= kToolPartCount)
        return nullptr;
    // A reference to the slot, so that the handler made below is stored in the table. Each tool's
    // list is loaded on the first request only; later calls answer the same object, which this
    // handler goes on owning.
    std::unique_ptr<CSetupHandlerPart>& handler = fPartHandlers[tool];
    if (!handler) {
        handler = std::make_unique<CSetupHandlerPart>(tool);
        handler->LoadItems(false);
    }
    return handler.get();
}

// ---- Folders ----

bool CSetupHandler::GetFolderSpec(uint16_t folder, CFileSpec& spec, const std::string& name, bool create)
{
    // Only the two preset folders are known here; for another number the spec is left untouched.
    if (folder != kFactoryFolder && folder != kUserFolder)
        return false;
    spec = folder == kFactoryFolder ? gResourcesFolderSpec : gSupportFolderSpec;
    if (spec.GetPath().empty()) {
        // The folder is unknown (no stream factory yet): an empty path that lists nothing.
        spec.SetPath(std::string());
        // True together with an empty path, so a caller that means to write must test the path as
        // well, as SaveNewSetup does.
        return true;
    }
    spec.Append(kSettingsFolder);
    // A fresh installation has neither level, and a preset can be saved only into both.
    if (folder == kUserFolder && create && gStreamFactory)
        gStreamFactory->EnsureFolder(spec, true);
    spec.Append(folder == kFactoryFolder ? kFactoryFolderName : kUserFolderName);
    if (folder == kUserFolder && create && gStreamFactory)
        gStreamFactory->EnsureFolder(spec, true);
    // The name is added after the folders are ensured; earlier, EnsureFolder would be asked for a
    // folder with the preset file's name.
    if (!name.empty())
        spec.Append(name.c_str());
    spec.SetCreator(int32_t(fCreator));
    spec.SetType(int32_t(fFileType));
    return true;
}

std::string CSetupHandler::GetFolderDisplayName(uint16_t folder) const
{
    if (folder == kFactoryFolder)
        return CatalogueText("Locations", 3);
    if (folder == kUserFolder)
        return CatalogueText("Locations", 5);
    return {};
}

int16_t CSetupHandler::GetFolderGroup(uint16_t folder) const
{
    // Group 1 is the user's folder; every other number falls into group 0.
    return folder == kUserFolder ? 1 : 0;
}

bool CSetupHandler::IncludeSubfolders(uint16_t) const
{
    return false;
}

uint16_t CSetupHandler::GetUserFolder() const
{
    return kUserFolder;
}

// ---- Settings of the current file ----

bool CSetupHandler::GetAddedSettingText(int32_t index, std::string& text) const
{
    // Only negative indices are refused here. An index past the end is recognised by the flow
    // giving no copy, and the false that follows is what ends the menu loops below. The text is
    // changed only on success.
    if (!fCaptureFlow || index < 0)
        return false;
    const std::unique_ptr<CHistoryEntry> copy = fCaptureFlow->CopyCurrentFileSetting(index);
    if (!copy)
        return false;
    text = copy->GetDisplayText(true, true);
    return true;
}

int32_t CSetupHandler::CountAddedSettings() const
{
    return fCaptureFlow ? fCaptureFlow->GetCurrentFileSettingCount() : 0;
}

std::string CSetupHandler::GetAddedSettingsTitle() const
{
    return CatalogueText("Locations", 7);
}

int32_t CSetupHandler::GetAddedSettingsMenuCount() const
{
    const int32_t count = CountAddedSettings();
    // The extra line is the header: three settings take four lines, and none take no line at all.
    return count > 0 ? count + 1 : 0;
}

bool CSetupHandler::GetAddedSettingsMenuItem(int32_t k, int32_t& id, std::string& text) const
{
    if (k == 1) {
        id = kSetupMenuHeaderId;
        text = GetAddedSettingsTitle();
        return true;
    }
    if (k < 2 || !GetAddedSettingText(k - 2, text))
        return false;
    id = AddedSettingId(k - 2);
    return true;
}

// ---- Virtual operations ----

int32_t CSetupHandler::GetDefaultItemId() const
{
    const int32_t id = CSetupListHandler::GetDefaultItemId();
    // The base class answers -1 when no preset is the default; the first item then stands in.
    return id != -1 ? id : GetFirstItemId();
}

tSetupMenuList CSetupHandler::GetMenuItems(uint16_t kind, int32_t variant) const
{
    tSetupMenuList list;
    // Variant 3 puts one entry with id -1 ahead of everything else, the same id and text as the
    // type 3 command.
    if (variant == 3)
        list.push_back({-1, CatalogueText("MenuItem", 8)});
    // Kinds outside these two ranges add no presets; the list then holds at most the variant's
    // entry and the file's own settings.
    if (kind <= 2 || (kind >= kSetupMenuAll && kind <= kSetupMenuFactoryAndUser))
        AppendMenuItems(list, kind);
    if (kind == kSetupMenuAll || kind == kSetupMenuAddedSettings) {
        // The header stands even when the file has no settings of its own.
        list.push_back({kSetupMenuHeaderId, GetAddedSettingsTitle()});
        std::string text;
        // The loop has no count: it stops at the first index for which there is no setting.
        for (int32_t n = 0; GetAddedSettingText(n, text); ++n)
            list.push_back({AddedSettingId(n), text});
    }
    return list;
}

tSetupMenuList CSetupHandler::GetCommandMenuItems(int32_t type) const
{
    tSetupMenuList list;
    // The order is commands, presets, then the file's settings. Unlike in GetMenuItems, the header
    // of the last block appears only when there is at least one setting.
    for (const sCommandEntry& command : kCommandEntries)
        if (command.fType == type)
            list.push_back({command.fId, CatalogueText("MenuItem", command.fMessage)});
    AppendMenuItems(list, kSetupMenuAll);
    std::string text;
    for (int32_t n = 0; GetAddedSettingText(n, text); ++n) {
        if (n == 0)
            list.push_back({kSetupMenuHeaderId, GetAddedSettingsTitle()});
        list.push_back({AddedSettingId(n), text});
    }
    return list;
}

bool CSetupHandler::GetMenuItem(int32_t position, int32_t& id, std::string& text, bool& isUser) const
{
    // This must be the base class's count. The one of this class includes the file's settings, so
    // every valid position would pass for a preset.
    const int32_t presets = CSetupListHandler::GetMenuItemCount();
    if (position <= presets)
        return CSetupListHandler::GetMenuItem(position, id, text, isUser);
    isUser = false;
    // The rest of the position counts within the file's block: with 10 preset lines, position 11
    // is the header and position 12 the first setting.
    if (GetAddedSettingsMenuItem(position - presets, id, text))
        return true;
    id = -1;
    return false;
}

bool CSetupHandler::GetMenuEntry(int32_t position, int32_t& id, std::string& text, bool& isUser) const
{
    return GetMenuItem(position, id, text, isUser);
}

bool CSetupHandler::GetItemInfo(int32_t id, std::string& name, bool& isUser) const
{
    if (id < kFirstAddedSettingId)
        return CSetupListHandler::GetItemInfo(id, name, isUser);
    // The current file's settings do not count as user presets, which agrees with IsUserItem.
    isUser = false;
    return GetAddedSettingText(AddedSettingIndex(id), name);
}

std::string CSetupHandler::GetItemName(int32_t id) const
{
    if (id < kFirstAddedSettingId)
        return CSetupListHandler::GetItemName(id);
    std::string text;
    // When there is no such setting the text stays empty, and that is the answer.
    GetAddedSettingText(AddedSettingIndex(id), text);
    return text;
}

int32_t CSetupHandler::GetMenuItemCount() const
{
    return CSetupListHandler::GetMenuItemCount() + GetAddedSettingsMenuCount();
}

std::string CSetupHandler::GetItemFolderName(int32_t id) const
{
    return id < kFirstAddedSettingId ? CSetupListHandler::GetItemFolderName(id) : GetAddedSettingsTitle();
}

bool CSetupHandler::IsUserItem(int32_t id) const
{
    return id < kFirstAddedSettingId && CSetupListHandler::IsUserItem(id);
}

int32_t CSetupHandler::GetMenuPosition(int32_t id) const
{
    if (id < kFirstAddedSettingId)
        return CSetupListHandler::GetMenuPosition(id);
    std::string text;
    // The text is fetched only to learn whether the setting exists.
    if (!GetAddedSettingText(AddedSettingIndex(id), text))
        return -1;
    // The inverse of GetMenuItem: with 10 preset lines, setting 0 is at 10 + 0 + 2 = 12, past the
    // header at 11.
    return CSetupListHandler::GetMenuItemCount() + AddedSettingIndex(id) + 2;
}

int32_t CSetupHandler::DeleteItem(int32_t id)
{
    if (id < kFirstAddedSettingId)
        return CSetupListHandler::DeleteItem(id);
    if (!fCaptureFlow)
        return -1;
    // Each failure of the flow becomes -1. Ids of the file's settings are made from their index,
    // so an id kept across a deletion may name another setting afterwards.
    return fCaptureFlow->DeleteCurrentFileSetting(AddedSettingIndex(id)) == 0 ? 0 : -1;
}

// ---- Settings ----

int32_t CSetupHandler::GetSetting(int32_t id, CImageSetting& setting) const
{
    if (id >= kFirstAddedSettingId) {
        if (!fCaptureFlow)
            return -1;
        // The flow hands out a copy that is deleted on return, so the values are carried over into
        // the caller's setting.
        const std::unique_ptr<CHistoryEntry> copy = fCaptureFlow->CopyCurrentFileSetting(AddedSettingIndex(id));
        if (!copy || !CopyThroughCoder(*copy, setting))
            return -1;
        return 0;
    }
    const CSetupItem* item = FindItem(id);
    if (!item || !item->GetKeyCoder())
        return -1;
    item->GetKeyCoder()->GetObject(kSettingKey, setting);
    // A preset counts as read only when both its correction and its description are there.
    return setting.GetImageCorrection() && setting.GetImageDescription() ? 0 : -1;
}

int32_t CSetupHandler::ApplySetting(int32_t id, CImageCorrection* correction, CImageDescription* description) const
{
    if (!correction || !description)
        return -1;
    // The setting is local and ends with this call, so its values are copied into the caller's
    // objects and no pointer is handed over.
    CImageSetting setting;
    if (GetSetting(id, setting) != 0)
        return -1;
    if (!CopyThroughCoder(*setting.GetImageCorrection(), *correction) ||
        !CopyThroughCoder(*setting.GetImageDescription(), *description))
        return -1;
    return 0;
}

int32_t CSetupHandler::ApplySettingGroup(int32_t id, int32_t group, CImageCorrection* correction)
{
    CImageSetting setting;
    if (!correction || GetSetting(id, setting) != 0)
        return -1;
    // Only what EncodeGroup writes for this group reaches the target. The target is first touched
    // by DecodeGroup, so a preset that cannot be read or encoded leaves it as it was.
    const std::unique_ptr<CKeyCoder> coder = NewEmptyCoder();
    if (!coder || setting.GetImageCorrection()->EncodeGroup(group, *coder) != 0)
        return -1;
    return correction->DecodeGroup(group, *coder) == 0 ? 0 : -1;
}

int32_t CSetupHandler::ApplySettingPart(int32_t id, int32_t part, CImageCorrection* correction)
{
    CImageSetting setting;
    if (!correction || GetSetting(id, setting) != 0)
        return -1;
    // The same route as in ApplySettingGroup, with one part in place of a group; the correction is
    // again touched only by the last step.
    const std::unique_ptr<CKeyCoder> coder = NewEmptyCoder();
    if (!coder || setting.GetImageCorrection()->EncodePart(part, *coder) != 0)
        return -1;
    return correction->DecodePart(part, *coder) == 0 ? 0 : -1;
}

int32_t CSetupHandler::GetCurrentSettingId() const
{
    if (fCaptureFlow) {
        const int32_t index = fCaptureFlow->GetCurrentFileSettingIndex();
        // An index outside the flow's list falls through to the default preset: with three
        // settings, 0 to 2 are accepted, while -1 and 3 are not.
        if (index >= 0 && index < fCaptureFlow->GetCurrentFileSettingCount())
            return AddedSettingId(index);
    }
    return GetDefaultItemId();
}

std::unique_ptr<CImageSetting> CSetupHandler::MakeSetting(const CImageCorrection* correction,
                                                          const CImageDescription* description)
{
    if (!correction || !description)
        return nullptr;
    // The setting gets copies, so it shares no object with the caller, who keeps both originals.
    auto copiedCorrection = std::make_unique<CImageCorrection>();
    auto copiedDescription = std::make_unique<CImageDescription>();
    if (!CopyThroughCoder(*correction, *copiedCorrection) || !CopyThroughCoder(*description, *copiedDescription))
        return nullptr;
    // The pointers are released only once both copies have succeeded; until then a failure deletes
    // them by itself.
    return std::make_unique<CImageSetting>(copiedCorrection.release(), copiedDescription.release());
}

// ---- Files ----

bool CSetupHandler::WriteCoderToFile(const CKeyCoder& coder, const CFileSpec& target)
{
    return WritePresetFile(coder, target);
}

int32_t CSetupHandler::LoadImportedSetup(const CFileSpec& fileSpec, CImageSetting& setting) const
{
    // An exception while opening or parsing ends as -1 and a log line, and does not reach the
    // caller.
    try {
        std::string extension;
        std::unique_ptr<CStream> stream(OpenItemStream(fileSpec, true, extension));
        if (!stream)
            return -1;
        const uint32_t size = stream->GetSize();
        // Size and extension are checked before parsing, so an empty, oversized or foreign file
        // gets no coder. Both the export extension and that of the preset files are accepted.
        if (size < 1 || size > kMaxPresetFileBytes ||
            (extension != GetSetupExportExtension(true) && extension != GetSetupFileExtension(true)))
            return -1;
        const std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(stream.get(), size));
        if (!coder) {
            // A file of the right kind that does not parse is damaged.
            DebugLog("CSetupHandler::LoadImportedSetup - catch %s", fileSpec.GetPath().c_str());
            return -1;
        }
        // The key is looked for before the caller's setting is touched, so a preset file of
        // another kind leaves the setting as it was. Nothing is added to the preset list here.
        if (!coder->HasKey(kSettingKey))
            return -1;
        coder->GetObject(kSettingKey, setting);
        return 0;
    } catch (const std::exception&) {
        DebugLog("CSetupHandler::LoadImportedSetup - catch %s", fileSpec.GetPath().c_str());
        return -1;
    }
}

int32_t CSetupHandler::SaveNewSetup(std::string& name, int32_t& id, const CImageCorrection* correction,
                                    const CImageDescription* description)
{
    // Set first, so that every failure below leaves -1 in the id. The name changes only after the
    // file is written.
    id = -1;
    const std::string unique = MakeUniqueName(name);
    if (unique.empty())
        return -1;
    const std::unique_ptr<CImageSetting> setting = MakeSetting(correction, description);
    std::unique_ptr<CKeyCoder> coder = NewEmptyCoder();
    CFileSpec target;
    // GetFolderSpec creates the user's folders on the way. It also answers true while the support
    // folder is unknown, hence the separate test for an empty path.
    if (!setting || !coder || !GetFolderSpec(kUserFolder, target, unique + GetSetupFileExtension(true), true) ||
        target.GetPath().empty())
        return -1;
    // The name is unique among the listed presets; a file of that name that is not listed (one
    // that did not read, or one another process saved since) is kept.
    if (gStreamFactory->Exists(target)) {
        DebugLog("CSetupHandler::SaveNewSetup - %s exists already and is kept", target.GetPath().c_str());
        return -1;
    }
    coder->PutObject(kSettingKey, *setting);
    if (!WriteCoderToFile(*coder, target))
        return -1;
    name = unique;
    // The list gets the coder only once the file exists, so a failed save leaves no entry behind.
    id = AddItem(target, unique, kUserFolder, coder.release());
    return 0;
}

int32_t CSetupHandler::UpdateSetup(int32_t id, const CImageCorrection* correction, const CImageDescription* description)
{
    CSetupItem* item = FindItem(id);
    std::string extension;
    // Only a user preset whose content is loaded and whose file has the preset extension can be
    // updated; one listed with another extension is refused and not rewritten.
    if (!item || !item->fIsUser || !item->GetKeyCoder() || !GetFileExtension(item->fFileSpec, extension) ||
        extension != GetSetupFileExtension(true))
        return -1;
    // The new setting is complete before the coder is touched, so a failure here needs nothing
    // undone.
    const std::unique_ptr<CImageSetting> setting = MakeSetting(correction, description);
    if (!setting)
        return -1;
    CKeyCoder& coder = *item->GetKeyCoder();
    // The coder keeps the file's other keys ("SortKey", "Default"); it gets the old setting back
    // when the file cannot be written, so that list and file agree.
    CImageSetting previous;
    // Remembers whether there was a setting at all: without one, undoing means removing the key,
    // not putting an empty setting in its place.
    const bool hadSetting = coder.HasKey(kSettingKey);
    if (hadSetting)
        coder.GetObject(kSettingKey, previous);
    coder.PutObject(kSettingKey, *setting);
    if (WriteCoderToFile(coder, item->fFileSpec))
        return 0;
    if (hadSetting)
        coder.PutObject(kSettingKey, previous);
    else
        coder.RemoveKey(kSettingKey);
    return -1;
}

int32_t CSetupHandler::ExportSetup(int32_t id, CFileSpec& folder, std::string& name)
{
    if (folder.GetPath().empty() || name.empty())
        return -1;
    // The current adjustments (id -1) come from the capture flow's image data, which the flow
    // does not have yet; other negative ids name nothing.
    if (id < 0)
        return -1;
    CImageSetting setting;
    // The id may name a preset or one of the current file's settings; both can be exported.
    if (GetSetting(id, setting) != 0)
        return -1;
    const std::string unique = MakeUniqueName(name);
    if (unique.empty())
        return -1;
    const std::string fileName = SetFileExtension(unique, GetSetupExportExtension(true));
    CFileSpec target = folder;
    target.Append(fileName.c_str());
    target.SetType(int32_t(fFileType));
    // A fresh coder holds the setting alone, so other keys of the preset's file, such as "SortKey"
    // and "Default", do not go into the export.
    const std::unique_ptr<CKeyCoder> coder = NewEmptyCoder();
    if (!coder)
        return -1;
    coder->PutObject(kSettingKey, setting);
    if (!WriteCoderToFile(*coder, target))
        return -1;
    // Both arguments are changed only on success: the folder then names the written file itself,
    // and the name includes the export extension.
    folder = target;
    name = fileName;
    return 0;
}
