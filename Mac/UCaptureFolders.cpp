/*
 * Finds or makes the folder that captures go to and the month folders inside it, and gives each a
 * display name per language. The names lie in strings files within a hidden folder of the folder
 * itself: the texts of the captures folder come from the application's string tables, those of the
 * months from ICU. The makers of both kinds go the same way: the folder, its hidden folder, a look
 * at the list of folders written in this run, the strings files, and last the entry in that list.
 * The list and the two caches of texts are shared by the whole process, each behind a mutex of its
 * own.
 */
#include "UCaptureFolders.h"

#include "UDebugManager.h"
#include "UFileReference.h"
#include "ULocalizableStrings.h"
#include "ULocalization.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UUnicodeString.h"
#include "UXdgFolders.h"

#include <unicode/dtfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <sys/stat.h>

// Each entry serves three ways: as the name of the .lproj folder read, as the base name of the
// strings file written and, through LocaleOf, as an ICU locale. An entry added here must fit all
// three.
const std::vector<std::string> kFolderNameLanguages = {"English", "de", "es", "fr", "it", "ru", "ja", "ko", "zh_CN"};

namespace {
constexpr const char* kDestinationKey = "destination";
constexpr const char* kCapturesKey = "Locations#9";
constexpr const char* kCapturesDefault = "Zevrin Captures";
// Used both as the ending of a folder's name and as the whole name of the hidden folder inside it,
// as in "2024-03.localized/.localized/de.strings".
constexpr const char* kLocalizedSuffix = ".localized";
constexpr int32_t kTextType = 0x54455854;       // 'TEXT'
// Only the room reserved at the start, not a limit: the list grows past it.
constexpr size_t kListCapacity = 100;

bool IsFolder(const std::string& path)
{
    std::error_code error;
    // With the error code given, a path that is missing or cannot be examined answers false
    // instead of throwing.
    return !path.empty() && std::filesystem::is_directory(path, error);
}

bool EnsureFolderPath(const std::string& path)
{
    // Without a stream factory nothing can be made, and the callers take that as a failed
    // creation.
    return !path.empty() && gStreamFactory && gStreamFactory->EnsureFolder(CFileSpec(path.c_str()), true);
}

// "/", "//" or "/./": the file-system root, where we make nothing.
bool IsFileSystemRoot(const std::string& path)
{
    // Works on the text alone, without the disk: "/a/.." becomes "/". An empty path counts as the
    // root too, which also covers the parent of a bare relative name such as "Pictures".
    const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    return normal == "/" || normal == "//" || normal.empty();
}

// The line as UTF-16 big-endian units with the mark first, however long the names are.
std::string NameFileBytes(const std::string& english, const std::string& localized)
{
    const tUnicodeString line = u"\uFEFF\"" + Utf8ToUnicode(english) + u"\" = \"" + Utf8ToUnicode(localized) + u"\";\n";
    std::string bytes;
    bytes.reserve(line.size() * 2);
    for (const char16_t unit : line) {
        // High byte first, so the mark U+FEFF comes out as FE FF and tells a reader the byte
        // order.
        bytes.push_back(char(unit >> 8));
        bytes.push_back(char(unit & 0xFF));
    }
    return bytes;
}

// Whether the file at `path` holds exactly `bytes`.
bool HoldsBytes(const std::string& path, const std::string& bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    // Asks for one byte more than expected, so that a longer file with the same beginning is
    // noticed: its count exceeds bytes.size(). A shorter file ends the read early, and the count
    // shows that as well.
    std::string held(bytes.size() + 1, '\0');
    file.read(held.data(), std::streamsize(held.size()));
    return size_t(file.gcount()) == bytes.size() && held.compare(0, bytes.size(), bytes) == 0;
}

// Writes one strings file whole, taking the place of an earlier one only once complete, so a
// reader or a killed run never sees it half written; false when it cannot be made or written.
// A file that already says the same is left as it is: every start of a tool checks the captures
// folder's names, and rewriting them each time cost a flush to the disk per file.
bool WriteNameFile(const std::string& path, const std::string& bytes)
{
    if (HoldsBytes(path, bytes))
        return true;
    const CFileSpec fileSpec(path.c_str(), CFileSpec::kAccessReadWrite, 0, kTextType);
    std::unique_ptr<CReplacingStream> stream(gStreamFactory ? gStreamFactory->NewReplacingStream(fileSpec) : nullptr);
    if (!stream)
        return false;                           // the factory has logged why
    // Commit is reached only after a complete write, so a failed write never replaces the earlier
    // file.
    if (stream->WriteBytes(bytes.data(), int32_t(bytes.size())) != 0 || stream->Commit() != 0) {
        DebugMessage("WriteFolderNameStrings - cannot write %s", path.c_str());
        return false;
    }
    return true;
}

// The folders' languages are named as the localisations are; "English" is the English locale.
icu::Locale LocaleOf(const std::string& language)
{
    return icu::Locale(language == "English" ? "en" : language.c_str());
}

std::string Utf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The month comes first unless the locale's year-and-month pattern puts the year before it (a
// letter the pattern lacks counts as lying after everything).
bool MonthComesFirst(const icu::Locale& locale)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status) || !generator)
        return true;
    // Only the order of the two letters matters here. "M/y" has M at 0 and y at 2, so the month
    // comes first; "y/M" has them the other way round. With neither letter both count as
    // INT32_MAX, and the month comes first.
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("yM"), status);
    if (U_FAILURE(status) || pattern.isEmpty())
        return true;
    const int32_t y = pattern.indexOf(char16_t('y'));
    const int32_t m = pattern.indexOf(char16_t('M'));
    return !((y < 0 ? INT32_MAX : y) < (m < 0 ? INT32_MAX : m));
}

icu::UnicodeString MonthName(const icu::Locale& locale, int32_t month)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::DateFormatSymbols symbols(locale, status);
    icu::UnicodeString name;
    if (U_SUCCESS(status)) {
        int32_t count = 0;
        const icu::UnicodeString* months =
            symbols.getMonths(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE);
        // Only the upper bound is checked: the month must be 1 or more, which both callers of
        // MonthAndYear see to. The name is copied because the array belongs to the local symbols
        // object.
        if (months && month <= count)
            name = months[month - 1];
    }
    // Without a name from ICU the month's number stands in, so the text still tells the months
    // apart.
    if (name.isEmpty())
        name = icu::UnicodeString::fromUTF8(std::to_string(month));
    return name;
}

std::string MonthAndYear(const icu::Locale& locale, int32_t year, int32_t month, bool capitalised)
{
    icu::UnicodeString monthName = MonthName(locale, month);
    // Capitalises by the locale's rules, so the French "mars" becomes "Mars"; for the null
    // iterator ICU opens one of its own.
    if (capitalised)
        monthName.toTitle(nullptr, locale);
    char yearText[16];
    std::snprintf(yearText, sizeof yearText, "%4d", int(year));
    // The locale decides the order: German gives "März 2024", Japanese "2024 3月".
    return MonthComesFirst(locale) ? Utf8(monthName) + " " + yearText : std::string(yearText) + " " + Utf8(monthName);
}

// "YYYY-MM-DD hh:mm:ss +hhmm" to the year and month in the current time zone.
bool YearAndMonthOfDate(const std::string& text, int32_t& year, int32_t& month)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, zone = 0, used = 0;
    char sign = 0;
    // The %n is not counted among the 8 conversions; it tells how far the scan came, so trailing
    // text is refused. The length of 25 turns away shortened fields such as "2024-3-1 10:00:00
    // +0200", which has 23 characters.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %c%4d%n", &y, &mo, &d, &h, &mi, &s, &sign, &zone, &used) != 8 ||
        size_t(used) != text.size() || (sign != '+' && sign != '-') || text.size() != 25)
        return false;
    // The day is checked against 31 only, whatever the month; timegm carries a surplus over, so 30
    // February 2023 counts as 2 March.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || zone % 100 > 59 || y < 1)
        return false;
    struct tm utc {};
    utc.tm_year = y - 1900;
    utc.tm_mon = mo - 1;
    utc.tm_mday = d;
    utc.tm_hour = h;
    utc.tm_min = mi;
    utc.tm_sec = s;
    // The zone is hhmm read as one number: 530 gives 5 * 3600 + 30 * 60 = 19800 seconds.
    const time_t offset = time_t(zone / 100 * 3600 + zone % 100 * 60) * (sign == '-' ? -1 : 1);
    // Taking the offset away leads to GMT, and localtime_r then leads to this machine's zone, so
    // the month can differ from the one in the text. "2024-03-31 23:30:00 +0200" is 21:30 GMT,
    // which is already April in a zone three hours ahead.
    const time_t when = timegm(&utc) - offset;
    struct tm local {};
    if (!localtime_r(&when, &local))
        return false;
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    return true;
}

// A strings file as it was read, kept while the file stays as it was: a start asks for the same
// texts in every language of the captures folder's names, and reads each file once.
struct sReadStringsFile {
    // The size of -1 fits no real file, so a new entry never passes for an unchanged one and is
    // read at its first use.
    dev_t fDevice = 0;
    ino_t fInode = 0;
    off_t fSize = -1;
    timespec fModified = {};
    bool fWhole = false;            // read in good order
    tLocalizableTable fTable;
};

// A file replaced by renaming shows in its inode, one edited in place in its size or its
// modification time.
bool IsUnchanged(const sReadStringsFile& read, const struct stat& info)
{
    return read.fDevice == info.st_dev && read.fInode == info.st_ino && read.fSize == info.st_size &&
           read.fModified.tv_sec == info.st_mtim.tv_sec && read.fModified.tv_nsec == info.st_mtim.tv_nsec;
}
}   // namespace

// ---- The list of this run ----

CLocalizedFolders::CLocalizedFolders()
{
    fPaths.reserve(kListCapacity);
}

// Made at the first call, which the language keeps to one thread, and then the same list for every
// caller.
CLocalizedFolders& CLocalizedFolders::Shared()
{
    static CLocalizedFolders shared;
    return shared;
}

bool CLocalizedFolders::Contains(const std::string& hidden) const
{
    const std::lock_guard<std::mutex> lock(fMutex);
    return std::find(fPaths.begin(), fPaths.end(), hidden) != fPaths.end();
}

void CLocalizedFolders::Add(const std::string& hidden)
{
    const std::lock_guard<std::mutex> lock(fMutex);
    // Looked for again under the lock, since two threads may both have found the path absent
    // before either adds it.
    if (std::find(fPaths.begin(), fPaths.end(), hidden) == fPaths.end())
        fPaths.push_back(hidden);
}

void CLocalizedFolders::Remove(const std::string& hidden)
{
    const std::lock_guard<std::mutex> lock(fMutex);
    std::erase(fPaths, hidden);
}

void CLocalizedFolders::Clear()
{
    const std::lock_guard<std::mutex> lock(fMutex);
    fPaths.clear();
}

// Gives a copy made under the lock, so the caller can walk it while other threads change the list.
std::vector<std::string> CLocalizedFolders::Paths() const
{
    const std::lock_guard<std::mutex> lock(fMutex);
    return fPaths;
}

// ---- The folders ----

std::string CaptureFolderPath(bool create)
{
    CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
    // A missing value or one that is not a string counts as an empty path. Without create, the
    // stored path is returned unchecked, even when its folder is gone.
    const CPlistValue stored = defaults.CopyValue(kDestinationKey);
    const std::string path = stored.Kind() == CPlistValue::eString ? stored.StringValue() : std::string();
    if (!create || IsFolder(path))
        return path;

    // The Pictures folder is made in the home folder when missing, never at the file-system root.
    const std::string pictures = XdgFolders::Pictures();
    const std::string home = std::filesystem::path(pictures).parent_path().string();
    // Refuses a Pictures path that is the root itself, and a missing one that would have to be
    // made directly below the root. A "/Pictures" that already exists is accepted.
    if (IsFileSystemRoot(pictures) || (!IsFolder(pictures) && IsFileSystemRoot(home))) {
        DebugLog("CaptureFolderPath - no Pictures folder outside the file-system root (%s)", pictures.c_str());
        return {};
    }
    bool success = false;
    const std::string result = LocalizedSubfolderPath(pictures, kCapturesKey, kCapturesDefault, true, &success);
    // The destination is stored only when the folder and its names are complete; otherwise the old
    // setting stays and the next call with create tries again.
    if (success) {
        defaults.SetValue(kDestinationKey, CPlistValue::String(result));
        defaults.Synchronize();
    }
    return result;
}

std::string MonthFolderPath(const std::string& dateText, bool create, bool* success)
{
    if (success)
        *success = false;
    int32_t year = 0, month = 0;
    if (!YearAndMonthOfDate(dateText, year, month)) {
        DebugLog("MonthFolderPath - no date in \"%s\"", dateText.c_str());
        return {};
    }
    // The capture folder is only looked up, not made: without a stored destination the result is
    // empty.
    return MonthFolderPath(CaptureFolderPath(false), year, month, create, success);
}

std::string MonthFolderPath(const std::string& captureFolder, int32_t year, int32_t month, bool create, bool* success)
{
    if (success)
        *success = false;
    if (captureFolder.empty())
        return {};
    const std::string result = captureFolder + "/" + CanonicDateFolderName(year, month, true);
    if (!create)
        return result;
    // Made inside the capture folder, which must be there already.
    const std::string hidden = result + "/" + kLocalizedSuffix;
    // Asked before the folder is made, because afterwards a new one looks like an old one. A
    // listed folder that had vanished is thereby taken off the list and gets its files again.
    const bool existed = IsFolder(hidden);
    if (!EnsureFolderPath(result) || (!existed && !EnsureFolderPath(hidden))) {
        DebugLog("MonthFolderPath - cannot make %s", hidden.c_str());
        return result;
    }
    CLocalizedFolders& written = CLocalizedFolders::Shared();
    if (written.Contains(hidden)) {
        if (existed)
            return result;                      // written this run: nothing to do
        written.Remove(hidden);
    }
    const bool ok = WriteMonthFolderNameStrings(hidden, year, month, kFolderNameLanguages);
    // Listed only once every file is written, so a failure leaves the work to the next call.
    if (ok)
        written.Add(hidden);
    if (success)
        *success = ok;
    return result;
}

std::string LocalizedSubfolderPath(const std::string& parent, const std::string& key, const std::string& defaultName,
                                   bool create, bool* success)
{
    if (success)
        *success = false;
    if (parent.empty())
        return {};
    // The name on disk is the English text whatever language the user has, so a change of language
    // leads to the same folder; the translations are for display only.
    const std::string english = LocalizedStringForKey(key, Localization::kEnglish, defaultName);
    const std::string result = parent + "/" + english + kLocalizedSuffix;
    if (!create)
        return result;
    const std::string hidden = result + "/" + kLocalizedSuffix;
    // From the outside in: parent, folder, and then the hidden folder. When a step fails the path
    // is still returned, and only success tells the caller.
    const bool ready = EnsureFolderPath(parent) && EnsureFolderPath(result);
    const bool existed = ready && IsFolder(hidden);
    if (!ready || (!existed && !EnsureFolderPath(hidden))) {
        DebugMessage("LocalizedSubfolderPath - cannot make %s", hidden.c_str());
        return result;
    }
    CLocalizedFolders& written = CLocalizedFolders::Shared();
    if (written.Contains(hidden)) {
        if (existed) {
            if (success)
                *success = true;
            return result;
        }
        written.Remove(hidden);
    }
    // A single default against several languages makes the English name the fallback for each of
    // them.
    const bool ok = WriteFolderNameStrings(hidden, key, kFolderNameLanguages, {defaultName});
    if (ok)
        written.Add(hidden);
    if (success)
        *success = ok;
    return result;
}

std::string LocalizedStringForKey(const std::string& key, const std::string& localization, const std::string& defaultText)
{
    static std::mutex mutex;
    static std::map<std::string, sReadStringsFile> files;
    const std::string path = XdgFolders::Resources() + "/" + localization + ".lproj/Localizable.strings";
    // Most languages have no texts of their own: a missing file is no failure.
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return defaultText;
    // Held through the reading and the lookup, as the entry is a reference into the shared map;
    // the returned text is built before the lock is let go.
    const std::lock_guard<std::mutex> lock(mutex);
    sReadStringsFile& read = files[path];
    if (!IsUnchanged(read, info)) {
        // Keeps the details taken before the reading. If the file changes meanwhile, the next call
        // finds other details and reads it again.
        read = sReadStringsFile{info.st_dev, info.st_ino, info.st_size, info.st_mtim, false, {}};
        read.fWhole = ReadLocalizableStrings(CFileSpec(path.c_str(), CFileSpec::kAccessReadOnly), &read.fTable, nullptr);
    }
    // A failed reading is remembered too: the default is given, without another attempt, until the
    // file changes.
    if (!read.fWhole)
        return defaultText;
    const auto found = read.fTable.find(Utf8ToUnicode(key));
    // An empty translation counts as a missing one.
    return found == read.fTable.end() || found->second.empty() ? defaultText : UnicodeToUtf8(found->second);
}

std::string CanonicFolderName(const std::string& key, const std::string& defaultName, bool withExtension)
{
    return LocalizedStringForKey(key, Localization::kEnglish, defaultName) + (withExtension ? kLocalizedSuffix : "");
}

std::string CanonicDateFolderName(int32_t year, int32_t month, bool withExtension)
{
    char name[32];
    // The zero before a single-digit month keeps the folders in date order when sorted by name:
    // 2024-03 comes before 2024-11.
    std::snprintf(name, sizeof name, "%4d-%02d", int(year), int(month));
    return std::string(name) + (withExtension ? kLocalizedSuffix : "");
}

// ---- The strings files ----

bool WriteFolderNameStrings(const std::string& hidden, const std::string& key, const std::vector<std::string>& languages,
                            const std::vector<std::string>& defaults)
{
    const std::string english = LocalizedStringForKey(key, Localization::kEnglish, defaults.empty() ? "" : defaults[0]);
    for (size_t i = 0; i < languages.size(); ++i) {
        // The defaults are matched to the languages by position only when there are as many of
        // both; otherwise the English text stands in for a missing translation.
        const std::string& fallback = defaults.size() == languages.size() ? defaults[i] : english;
        // Stops at the first failure. The files written so far stay, and a later call passes over
        // them because their contents already match.
        if (!WriteNameFile(hidden + "/" + languages[i] + ".strings",
                           NameFileBytes(english, LocalizedStringForKey(key, languages[i], fallback))))
            return false;
    }
    return true;
}

bool WriteEnglishFolderNameString(const std::string& hidden, const std::string& name)
{
    return WriteNameFile(hidden + "/" + Localization::kEnglish + ".strings", NameFileBytes(name, name));
}

// The left side of each line is the folder's name without its ending, the right side the month in
// the file's language: de.strings gets "2024-03" = "März 2024".
bool WriteMonthFolderNameStrings(const std::string& hidden, int32_t year, int32_t month,
                                 const std::vector<std::string>& languages)
{
    const std::string english = CanonicDateFolderName(year, month, false);
    for (const std::string& language : languages)
        if (!WriteNameFile(hidden + "/" + language + ".strings",
                           NameFileBytes(english, MonthYearNameForLanguage(year, month, language))))
            return false;
    return true;
}

std::string MonthYearNameForLanguage(int32_t year, int32_t month, const std::string& language)
{
    // Turned away before the cache, so a wrong month leaves no entry behind.
    if (month < 1 || month > 12)
        return {};
    // Every export into a month folder asks again for its name in each language; the formatters
    // behind one answer cost more than the export of a fast preview.
    static std::mutex lock;
    static std::map<std::tuple<int32_t, int32_t, std::string>, std::string> names;
    const auto key = std::make_tuple(year, month, language);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (const auto found = names.find(key); found != names.end())
            return found->second;
    }
    // Formatted without the lock, so slow ICU work holds up no other thread. Two threads may make
    // the same name at once; emplace keeps the first and both return that one.
    std::string name = MonthAndYear(LocaleOf(language), year, month, true);
    std::lock_guard<std::mutex> guard(lock);
    return names.emplace(key, std::move(name)).first->second;
}

std::string MonthYearDisplayName(int32_t year, int32_t month)
{
    if (month < 1 || month > 12)
        return {};
    // Follows ICU's default locale instead of a folder language, leaves the month's capitals as
    // the locale has them, and is worked out anew each time, so a changed default shows at once.
    return MonthAndYear(icu::Locale::getDefault(), year, month, false);
}
