/*
 * Keeps one category's presets as a list of items, factory files first and user files after them,
 * so that an index alone tells which may be changed. The constructor fills the list from the two
 * folders without reading a preset; an item parses its file when its content is first asked for.
 * Adding, replacing and deleting work on the file as well as the list, and only at or above the
 * factory count. The folders are not listed again later, so a file that turns up meanwhile is
 * noticed only when a new preset would take its name.
 */
#include "UPresetHandler.h"

#include "UDebugManager.h"
#include "UKeyCoder.h"
#include "UResultCodes.h"
#include "USetupListHandler.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"

#include <algorithm>
#include <cerrno>

namespace {
constexpr const char* kSettingsFolder = "Settings";
constexpr const char* kPresetExtension = ".xml";
// Numbered forms "#1" ... that a new preset's name may take.
constexpr int32_t kMaxNameNumber = 50;

// The name as a file name inside the folder: no path separators, no leading dot (the listing
// does not show hidden files), no trailing dots or preset extensions.
std::string CleanedName(const std::string& name)
{
    std::string cleaned = name;
    // For example "a/b.xml" becomes "a-b.xml" and then "a-b". A name of which nothing is left
    // stays empty, and AddPreset refuses it.
    std::replace(cleaned.begin(), cleaned.end(), ':', '-');
    std::replace(cleaned.begin(), cleaned.end(), '/', '-');
    std::replace(cleaned.begin(), cleaned.end(), '\\', '-');
    cleaned = StripExtensionCopies(cleaned, kPresetExtension);
    if (!cleaned.empty() && cleaned.front() == '.')
        cleaned.front() = '-';
    return cleaned;
}
}   // namespace

// ---- Items ----

CPresetItem::CPresetItem() = default;

CPresetItem::CPresetItem(const CFileSpec& fileSpec, int32_t isFactory, CKeyCoder* content)
    : fName(fileSpec.ActualName(false)), fFileSpec(fileSpec), fIsFactory(isFactory), fContent(content)
{
}

CPresetItem::~CPresetItem() = default;

CKeyCoder* CPresetItem::GetContent()
{
    if (fContent || !gStreamFactory)
        return fContent.get();
    // The access mode is changed on a copy, so that fFileSpec, through which Save writes, keeps
    // its own.
    CFileSpec spec = fFileSpec;
    if (spec.GetAccessMode() != CFileSpec::kAccessReadOnlyCheck)
        spec.SetAccessMode(CFileSpec::kAccessReadOnly);
    const std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
    if (!stream)
        return nullptr;   // the factory has said why
    const uint32_t size = stream->GetSize();
    if (size > CSetupListHandler::kMaxPresetFileBytes) {
        DebugLog("CPresetItem::GetContent - %s has %u bytes, more than a preset can have", fFileSpec.GetPath().c_str(),
                 size);
        return nullptr;
    }
    // An empty file leaves the content null, and the next call opens the file again.
    if (size > 0)
        fContent.reset(gStreamFactory->NewKeyCoder(stream.get(), size));
    return fContent.get();
}

void CPresetItem::SetContent(CKeyCoder* content)
{
    // Resetting a unique_ptr to the pointer it already holds would delete the object and leave the
    // item with a dangling pointer.
    if (content != fContent.get())
        fContent.reset(content);
}

int32_t CPresetItem::Save()
{
    if (!fContent || !WritePresetFile(*fContent, fFileSpec))
        return kErrFailed;
    return 0;
}

void CPresetItem::DeletePresetFile()
{
    if (gStreamFactory)
        gStreamFactory->DeleteFile(fFileSpec);
}

// ---- The category ----

CPresetHandler::CPresetHandler(const std::string& category) : fCategory(category)
{
    // The factory folder must be listed first: the item count right after it becomes the boundary
    // on which the index checks rest. With three factory files, the user presets start at index 3.
    AppendFolder(GetFolderSpec(true), 1);
    fFactoryCount = int32_t(fItems.size());
    const CFileSpec user = GetFolderSpec(false);
    if (!user.GetPath().empty() && gStreamFactory) {
        // A fresh installation has neither level.
        CFileSpec settings = gSupportFolderSpec;
        settings.Append(kSettingsFolder);
        gStreamFactory->EnsureFolder(settings, true);
        gStreamFactory->EnsureFolder(user, true);
    }
    AppendFolder(user, 0);
}

CPresetHandler::~CPresetHandler() = default;

CFileSpec CPresetHandler::GetFolderSpec(bool factory) const
{
    CFileSpec spec = factory ? gResourcesFolderSpec : gSupportFolderSpec;
    // An empty category is treated like an unknown folder: the empty spec makes AppendFolder list
    // nothing and AddPreset answer -1.
    if (spec.GetPath().empty() || fCategory.empty())
        return CFileSpec();
    spec.Append(kSettingsFolder);
    spec.Append(fCategory.c_str());
    return spec;
}

void CPresetHandler::AppendFolder(const CFileSpec& folder, int32_t isFactory)
{
    if (folder.GetPath().empty() || !gStreamFactory)
        return;
    // In name order, so that the indices are the same in every run and on every file system.
    std::vector<CFileSpec> files = gStreamFactory->DirectoryContents(folder, {"xml"}, false, nullptr);
    std::sort(files.begin(), files.end());
    for (const CFileSpec& file : files)
        fItems.push_back(std::make_unique<CPresetItem>(file, isFactory, nullptr));
}

std::vector<CPresetItem*> CPresetHandler::GetPresets(bool factory) const
{
    std::vector<CPresetItem*> presets;
    // The two ranges meet at the factory count: with 3 factory and 2 user presets, the factory
    // ones are indices 0 to 2 and the user's 3 and 4.
    const int32_t first = factory ? 0 : fFactoryCount, end = factory ? fFactoryCount : GetPresetCount();
    for (int32_t i = first; i < end; ++i)
        presets.push_back(fItems[size_t(i)].get());
    return presets;
}

CKeyCoder* CPresetHandler::GetPresetContent(int32_t index)
{
    if (index < 0 || index >= GetPresetCount())
        return nullptr;
    return fItems[size_t(index)]->GetContent();
}

CPresetItem* CPresetHandler::FindPreset(const std::string& name) const
{
    for (const auto& item : fItems)
        if (item->GetName() == name)
            return item.get();
    return nullptr;
}

int32_t CPresetHandler::AddPreset(const std::string& name, CKeyCoder* content)
{
    const std::string cleaned = CleanedName(name);
    const CFileSpec folder = GetFolderSpec(false);
    if (cleaned.empty() || !content || folder.GetPath().empty())
        return -1;
    // Factory names are left out of the comparison, so a user preset may share one; FindPreset
    // then answers the factory preset.
    const auto listed = [this](const std::string& candidate) {
        return std::any_of(fItems.begin() + fFactoryCount, fItems.end(),
                           [&](const auto& item) { return item->GetName() == candidate; });
    };
    // The first name that no user preset has, neither listed nor as a file.
    for (int32_t number = 0; number <= kMaxNameNumber; ++number) {
        const std::string candidate = number == 0 ? cleaned : cleaned + "#" + std::to_string(number);
        if (listed(candidate))
            continue;
        CFileSpec target = folder;
        target.Append((candidate + kPresetExtension).c_str());
        // An unlisted file of that name shows up as EEXIST and costs only this candidate; another
        // error ends the search. With "Portrait" listed and an unlisted "Portrait#1.xml" in the
        // folder, the preset becomes "Portrait#2".
        const int32_t error = WriteNewPresetFile(*content, target);
        if (error == EEXIST)
            continue;
        if (error != 0)
            return -1;   // the stream has said why
        // The item takes the content only after the write, so each -1 above leaves it with the
        // caller. The new preset stands last, out of name order, until another handler lists the
        // folder.
        fItems.push_back(std::make_unique<CPresetItem>(target, 0, content));
        return GetPresetCount() - 1;
    }
    DebugLog("CPresetHandler::AddPreset - no free name for %s in %s", cleaned.c_str(), folder.GetPath().c_str());
    return -1;
}

int32_t CPresetHandler::ReplacePreset(int32_t index, CKeyCoder* content)
{
    if (index < fFactoryCount || index >= GetPresetCount() || !content)
        return kErrInvalidArgument;
    CPresetItem& item = *fItems[size_t(index)];
    // The item owns the content from here on, even when Save fails, so the caller must not delete
    // it after kErrFailed.
    item.SetContent(content);
    return item.Save();
}

void CPresetHandler::DeletePreset(int32_t index)
{
    if (index < fFactoryCount || index >= GetPresetCount())
        return;
    // The file goes first, because erasing the item destroys the spec that names it. Later presets
    // move down by one index, while the factory count stays valid.
    fItems[size_t(index)]->DeletePresetFile();
    fItems.erase(fItems.begin() + index);
}

void CPresetHandler::DeletePresetByName(const std::string& name)
{
    for (int32_t i = 0; i < GetPresetCount(); ++i)
        if (fItems[size_t(i)]->GetName() == name) {
            DeletePreset(i);
            return;
        }
}
