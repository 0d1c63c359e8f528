/*
 * Keeps the preferences and their folder lists between runs, in a preference domain reached
 * through a key coder. CreatePreferences publishes an object holding defaults in gPreferences and
 * decodes the stored state over it; SavePreferences encodes that same global object, and fails
 * while there is none. Encode and Decode let the base class go first, then walk one shared table
 * of lists. Decoding ends by looking for a usable captures folder and pulling the remembered
 * indices back into range.
 */
#include "UPreferencesMacNG.h"

#include "UCameraPreferences.h"
#include "UCaptureFolders.h"
#include "UDebugManager.h"
#include "UFileReferencePersistentMac.h"
#include "UKeyCoderMac.h"
#include "UPreferenceDomain.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UXdgFolders.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {
// EnsureCapturesFolder passes this pair both when it asks for the folder's name and when it asks
// for its path; with different pairs the two could disagree.
constexpr const char* kCapturesKey = "Locations#9";
constexpr const char* kCapturesFallback = "Zevrin Captures";
// The folder entries that the searches for moved folders may look at during one start, all
// stored references together: a few full searches.
constexpr size_t kStartSearchEntries = 16384;

// The stored lists, in the order they are written.
struct sStoredList {
    const char* fKey;
    int32_t fKind;                              // -1: the razar selection
    int32_t fList;
};
// Encode and Decode both walk this table, so a new row is saved and read back without further
// code. Changing a key leaves entries stored under the old one unread.
constexpr sStoredList kStoredLists[] = {
    {"ThumbnailsRecent", CPreferences::kRecent, CPreferences::kBrowseList},
    {"ThumbnailsFavorite", CPreferences::kFavorite, CPreferences::kBrowseList},
    {"ThumbnailsCapture", CPreferences::kRecent, CPreferences::kCaptureList},
    {"ThumbnailsRecentImport", CPreferences::kRecent, CPreferences::kImportList},
    {"ThumbnailsFavoriteImport", CPreferences::kFavorite, CPreferences::kImportList},
    {"RazarSelection", -1, 0},
};

std::string LastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a" and "/a" gives "/". A path without a slash gives an empty string, which
// EnsureCapturesFolder takes as no parent found.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? (slash == 0 ? "/" : "") : path.substr(0, slash);
}

}   // namespace

CPreferencesMacNG::CPreferencesMacNG() = default;

CPreferencesMacNG::~CPreferencesMacNG() = default;

int16_t CPreferencesMacNG::Encode(CKeyCoder& coder) const
{
    const int16_t result = CPreferences::Encode(coder);
    for (const sStoredList& stored : kStoredLists) {
        const tFolderList& list = stored.fKind < 0 ? fRazarSelection : *FolderList(stored.fKind, stored.fList);
        // Entries that came in as plain file references are stored by an alias all the same.
        std::vector<std::unique_ptr<CFileSpecPersistentMac>> copies;
        std::vector<const CStreamable*> records;
        for (const std::unique_ptr<CFileSpec>& entry : list) {
            if (const auto* persistent = dynamic_cast<const CFileSpecPersistentMac*>(entry.get())) {
                records.push_back(persistent);
            } else {
                // The copies own these objects while the records merely point at them, so they
                // must live until PutObjectArray returns. Growth of the vector moves the owning
                // pointers, not the objects.
                copies.push_back(std::make_unique<CFileSpecPersistentMac>(*entry));
                records.push_back(copies.back().get());
            }
        }
        coder.PutObjectArray(stored.fKey, records.data(), records.size());
    }
    return result;
}

// Every stored list starts empty, so that reading twice does not pile up entries.
int16_t CPreferencesMacNG::Decode(CKeyCoder& coder)
{
    const int16_t result = CPreferences::Decode(coder);
    for (const sStoredList& stored : kStoredLists) {
        tFolderList& list = stored.fKind < 0 ? fRazarSelection : *FolderList(stored.fKind, stored.fList);
        list.clear();
        uint64_t count = 0;
        // Called without a buffer, this asks for the count alone; the second call fills the new
        // entries in place through pointers to objects the list already owns.
        coder.GetObjectArray(stored.fKey, nullptr, count);
        std::vector<CStreamable*> records;
        for (uint64_t i = 0; i < count; ++i) {
            list.push_back(std::make_unique<CFileSpecPersistentMac>());
            records.push_back(list.back().get());
        }
        if (count > 0)
            coder.GetObjectArray(stored.fKey, records.data(), count);
        // A recent list holds its newest entries at the end, as adding leaves it.
        if (stored.fKind == kRecent && list.size() > kMaxRecent)
            list.erase(list.begin(), list.end() - ptrdiff_t(kMaxRecent));
    }
    // Must follow the loop, since it resolves the entries just read and limits the indices to the
    // final list sizes.
    EnsureCapturesFolder();
    return result;
}

void CPreferencesMacNG::PreferencesHook()
{
}

void CPreferencesMacNG::PurgeRecentImports()
{
    tFolderList& imports = fRecent[kImportList];
    int32_t last = GetLastRecentImport();
    // Walks backwards so that an erase shifts just the entries already checked. With the last
    // import at 3, erasing entry 1 moves it to 2, still the same folder.
    for (size_t index = imports.size(); index-- > 0;) {
        if (imports[index]->Resolve() == 0)
            continue;
        imports.erase(imports.begin() + index);
        if (int32_t(index) < last)
            --last;
    }
    // When the remembered entry itself went, its index now names the one that followed it, or is
    // cut to the new end; an empty list gives -1.
    SetLastRecentImport(std::min(last, int32_t(imports.size()) - 1));
}

void CPreferencesMacNG::EnsureCapturesFolder()
{
    const std::string name = CanonicFolderName(kCapturesKey, kCapturesFallback, true);
    tFolderList& browsed = fRecent[kBrowseList];
    const CFileSpec* remembered = nullptr;
    std::string parent;
    int32_t resolving = 0;
    for (const std::unique_ptr<CFileSpec>& entry : browsed) {
        if (entry->Resolve() != 0)
            continue;
        ++resolving;
        // Overwritten on every pass, so the last entry that resolves wins, while the parent comes
        // from the first whose name matches.
        remembered = entry.get();
        if (parent.empty() && LastComponent(entry->GetPath()) == name)
            parent = FolderOf(entry->GetPath());
    }

    bool inPictures = false;
    if (resolving == 0) {
        auto iconFolder = std::make_unique<CFileSpecPersistentMac>(GetIconFolder());
        if (iconFolder->Resolve() == 0) {
            // On this path parent and remembered both stay unset: no captures folder is asked for,
            // and an empty capture list stays empty.
            AddRecent(kRecent, iconFolder.release(), kBrowseList);
        } else {
            parent = XdgFolders::Pictures();
            inPictures = true;
        }
    }

    if (!parent.empty()) {
        bool written = false;
        const std::string captures = LocalizedSubfolderPath(parent, kCapturesKey, kCapturesFallback, true, &written);
        // A parent taken from the browse list came from an entry already in it, so just a folder
        // under Pictures is added here.
        if (written && inPictures) {
            auto folder = std::make_unique<CFileSpecPersistentMac>(CFileSpec(captures.c_str()));
            if (folder->Resolve() == 0) {
                const int32_t index = AddRecent(kRecent, folder.release(), kBrowseList);
                remembered = browsed[index].get();
            }
        }
    }

    tFolderList& captureList = fRecent[kCaptureList];
    // Dead entries go before the emptiness test, or they would keep the fallback below from being
    // used.
    std::erase_if(captureList, [](const std::unique_ptr<CFileSpec>& entry) { return entry->Resolve() != 0; });
    if (captureList.empty() && remembered)
        captureList.push_back(std::make_unique<CFileSpecPersistentMac>(*remembered));

    SetLastRecent(std::min(GetLastRecent(), int32_t(browsed.size()) - 1));
    SetLastRecentCapture(std::min(GetLastRecentCapture(), int32_t(captureList.size()) - 1));
}

void CreatePreferences()
{
    CreatePreferences(CPreferenceDomain::CurrentApplication());
}

void CreatePreferences(CPreferenceDomain& domain)
{
    auto* preferences = new CPreferencesMacNG;
    preferences->SetDefaults();
    preferences->ResetCurrentSetup();
    // Set before decoding, so that an exception there still leaves an object with defaults and
    // whatever was read up to then.
    gPreferences = preferences;
    CKeyCoderMac coder(domain);
    try {
        // Lives for this block alone, so its limit covers the searches made while decoding.
        const CAliasSearchBudget budget(kStartSearchEntries);
        preferences->Decode(coder);
    } catch (const std::exception& error) {
        DebugLog("CreatePreferences - catch %s", error.what());
    }
    gCameraPreferences = new CCameraPreferences;
}

int32_t SavePreferences()
{
    return SavePreferences(CPreferenceDomain::CurrentApplication());
}

// Keys written only while their values exist are removed first, so that a preset list emptied
// or a capture sequence dropped stays so.
int32_t SavePreferences(CPreferenceDomain& domain)
{
    if (!gPreferences)
        return kErrFailed;
    CKeyCoderMac coder(domain);
    // Has to come before Encode; afterwards it would take away the values just stored.
    coder.SetValue("Neutralizations", CPlistValue());
    coder.SetValue("CaptureSequence", CPlistValue());
    gPreferences->Encode(coder);
    CStreamNull unused;
    return coder.WriteToStream(unused, false);
}
