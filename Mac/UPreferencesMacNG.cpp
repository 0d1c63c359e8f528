#include "UPreferencesMacNG.h"

#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UFileReferencePersistentMac.h"
#include "UKeyCoderMac.h"
#include "ULocalizableStrings.h"
#include "ULocalization.h"
#include "UPreferenceDomain.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UXdgFolders.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <memory>
#include <stdexcept>

const std::vector<std::string> kFolderNameLanguages = {"English", "de", "es", "fr", "it", "ru", "ja", "ko", "zh_CN"};

namespace {
constexpr const char* kCapturesKey = "Locations#9";
constexpr const char* kCapturesFallback = "Zevrin Captures";
constexpr const char* kLocalizedSuffix = ".localized";
constexpr int32_t kTextType = 0x54455854;       // 'TEXT'
// The folder entries that the searches for moved folders may look at during one start, all
// stored references together: a few full searches.
constexpr size_t kStartSearchEntries = 16384;

// The stored lists, in the order they are written.
struct sStoredList {
    const char* fKey;
    int32_t fKind;                              // -1: the razar selection
    int32_t fList;
};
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

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? (slash == 0 ? "/" : "") : path.substr(0, slash);
}

bool EnsureFolderPath(const std::string& path, bool create)
{
    return gStreamFactory && gStreamFactory->EnsureFolder(CFileSpec(path.c_str()), create);
}

}   // namespace

// The line as UTF-16 big-endian units with the mark first.
static std::string NameFileBytes(const std::string& english, const std::string& localized)
{
    const tUnicodeString line = u"\uFEFF\"" + Utf8ToUnicode(english) + u"\" = \"" + Utf8ToUnicode(localized) + u"\";\n";
    std::string bytes;
    for (const char16_t unit : line) {
        bytes.push_back(char(unit >> 8));
        bytes.push_back(char(unit & 0xFF));
    }
    return bytes;
}

static bool WriteNameFile(const std::string& path, const std::string& bytes)
{
    CFileSpec fileSpec(path.c_str(), CFileSpec::kAccessReadWrite, 0, kTextType);
    std::unique_ptr<CStream> stream(gStreamFactory ? gStreamFactory->OpenStream(fileSpec) : nullptr);
    if (!stream)
        return false;                           // the factory has logged why
    stream->SetSize(0);
    if (stream->WriteBytes(bytes.data(), int32_t(bytes.size())) != 0 || stream->GetSize() != bytes.size()) {
        DebugMessage("CPreferencesMacNG::WriteFolderNames - cannot write %s", path.c_str());
        return false;
    }
    return true;
}
bool WriteFolderNameFile(const std::string& path, const std::string& english, const std::string& localized)
{
    return WriteNameFile(path, NameFileBytes(english, localized));
}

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
    for (size_t index = imports.size(); index-- > 0;) {
        if (imports[index]->Resolve() == 0)
            continue;
        imports.erase(imports.begin() + index);
        if (int32_t(index) < last)
            --last;
    }
    SetLastRecentImport(std::min(last, int32_t(imports.size()) - 1));
}

void CPreferencesMacNG::EnsureCapturesFolder()
{
    const std::string name = LookupLocalizedText(kCapturesKey, Localization::kEnglish, kCapturesFallback) +
                             kLocalizedSuffix;
    tFolderList& browsed = fRecent[kBrowseList];
    const CFileSpec* remembered = nullptr;
    std::string parent;
    int32_t resolving = 0;
    for (const std::unique_ptr<CFileSpec>& entry : browsed) {
        if (entry->Resolve() != 0)
            continue;
        ++resolving;
        remembered = entry.get();
        if (parent.empty() && LastComponent(entry->GetPath()) == name)
            parent = FolderOf(entry->GetPath());
    }

    bool inPictures = false;
    if (resolving == 0) {
        auto iconFolder = std::make_unique<CFileSpecPersistentMac>(GetIconFolder());
        if (iconFolder->Resolve() == 0) {
            AddRecent(kRecent, iconFolder.release(), kBrowseList);
        } else {
            parent = XdgFolders::Pictures();
            inPictures = true;
        }
    }

    if (!parent.empty()) {
        bool written = false;
        const std::string captures = MakeLocalizedFolder(parent, kCapturesKey, kCapturesFallback, true, written);
        if (written && inPictures) {
            auto folder = std::make_unique<CFileSpecPersistentMac>(CFileSpec(captures.c_str()));
            if (folder->Resolve() == 0) {
                const int32_t index = AddRecent(kRecent, folder.release(), kBrowseList);
                remembered = browsed[index].get();
            }
        }
    }

    tFolderList& captureList = fRecent[kCaptureList];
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
    gPreferences = preferences;
    CKeyCoderMac coder(domain);
    try {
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
    coder.SetValue("Neutralizations", CPlistValue());
    coder.SetValue("CaptureSequence", CPlistValue());
    gPreferences->Encode(coder);
    CStreamNull unused;
    return coder.WriteToStream(unused, false);
}

namespace {
// A strings file as it was read, kept while the file stays as it was: a start asks for the same
// texts in every language of the captures folder's names, and reads each file once.
struct sReadStringsFile {
    dev_t fDevice = 0;
    ino_t fInode = 0;
    off_t fSize = -1;
    timespec fModified = {};
    bool fWhole = false;            // read in good order
    tLocalizableTable fTable;
};

bool IsUnchanged(const sReadStringsFile& read, const struct stat& info)
{
    return read.fDevice == info.st_dev && read.fInode == info.st_ino && read.fSize == info.st_size &&
           read.fModified.tv_sec == info.st_mtim.tv_sec && read.fModified.tv_nsec == info.st_mtim.tv_nsec;
}
}   // namespace

std::string LookupLocalizedText(const std::string& key, const std::string& localization, const std::string& fallback)
{
    static std::mutex mutex;
    static std::map<std::string, sReadStringsFile> files;
    const std::string path = XdgFolders::Resources() + "/" + localization + ".lproj/Localizable.strings";
    // Most languages have no texts of their own: a missing file is no failure.
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return fallback;
    const std::lock_guard<std::mutex> lock(mutex);
    sReadStringsFile& read = files[path];
    if (!IsUnchanged(read, info)) {
        read = sReadStringsFile{info.st_dev, info.st_ino, info.st_size, info.st_mtim, false, {}};
        read.fWhole = ReadLocalizableStrings(CFileSpec(path.c_str(), CFileSpec::kAccessReadOnly), &read.fTable, nullptr);
    }
    if (!read.fWhole)
        return fallback;
    const auto found = read.fTable.find(Utf8ToUnicode(key));
    return found == read.fTable.end() || found->second.empty() ? fallback : UnicodeToUtf8(found->second);
}

std::string MakeLocalizedFolder(const std::string& parent, const std::string& key, const std::string& fallback,
                                bool create, bool& created)
{
    created = false;
    const std::string english = LookupLocalizedText(key, Localization::kEnglish, fallback);
    const std::string folder = parent + "/" + english + kLocalizedSuffix;
    if (!create)
        return folder;
    const std::string names = folder + "/" + kLocalizedSuffix;
    if (EnsureFolderPath(parent, true) && EnsureFolderPath(folder, true) && EnsureFolderPath(names, true))
        created = WriteFolderNames(names, key, kFolderNameLanguages,
                                   std::vector<std::string>(kFolderNameLanguages.size(), english));
    else
        DebugMessage("CPreferencesMacNG::MakeLocalizedFolder - cannot make %s", names.c_str());
    return folder;
}

std::string LocalizedFolderName(const std::string& key, const std::string& fallback, bool withSuffix)
{
    return LookupLocalizedText(key, Localization::kEnglish, fallback) + (withSuffix ? kLocalizedSuffix : "");
}

bool WriteEnglishFolderName(const std::string& localizedFolder, const std::string& fallback)
{
    return WriteNameFile(localizedFolder + "/" + Localization::kEnglish + ".strings", NameFileBytes(fallback, fallback));
}

bool WriteFolderNames(const std::string& localizedFolder, const std::string& key,
                      const std::vector<std::string>& languages, const std::vector<std::string>& fallbacks)
{
    for (size_t i = 0; i < languages.size(); ++i) {
        const std::string fallback = i < fallbacks.size() ? fallbacks[i] : std::string();
        const std::string english = LookupLocalizedText(key, Localization::kEnglish, fallback);
        const std::string localized = LookupLocalizedText(key, languages[i], fallback);
        if (!WriteNameFile(localizedFolder + "/" + languages[i] + ".strings", NameFileBytes(english, localized)))
            return false;
    }
    return true;
}
