#pragma once
// The capture folder tree: the user's capture folder (the user default "destination", made in
// the Pictures folder at first use), a folder per capture month, and in it the raw folder and a
// folder per export preset. Every folder of the tree that we make is a localised folder: its name
// is an English name followed by ".localized", and its hidden folder ".localized" holds one
// strings file per language, "<language>.strings", mapping the English name to the name shown in
// that language. A strings file is UTF-16 big-endian: the mark FE FF, then the one line
// "English name" = "name in that language"; and a line feed.
//
// Paths are UTF-8; an empty path is none.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The languages that get a strings file, in the order they are written.
extern const std::vector<std::string> kFolderNameLanguages;

// The hidden ".localized" folders whose strings files were written during this run: each
// folder's files are written once per run, again only when its hidden folder went away.
class CLocalizedFolders {
public:
    CLocalizedFolders();
    CLocalizedFolders(const CLocalizedFolders&) = delete;
    CLocalizedFolders& operator=(const CLocalizedFolders&) = delete;

    // The one list of the process.
    static CLocalizedFolders& Shared();

    bool Contains(const std::string& hidden) const;
    void Add(const std::string& hidden);
    void Remove(const std::string& hidden);
    // Forgets every folder, as a new run starts with none.
    void Clear();
    std::vector<std::string> Paths() const;

private:
    mutable std::mutex fMutex;
    std::vector<std::string> fPaths;
};

// The capture folder. Without create: the stored "destination" as it stands, none when there is
// none. With create: the stored folder when it is one, else "<English text of Locations#9>
// .localized" in the user's Pictures folder, made with its strings files, and stored as
// "destination". A missing Pictures folder is made in the home folder; nothing is ever made at
// the file-system root (none is answered instead, with a log line).
std::string CaptureFolderPath(bool create);
// The month folder of a date text "YYYY-MM-DD hh:mm:ss +hhmm" (a date as the file-system
// controller describes it), the year and month taken in the current time zone, inside the
// stored capture folder. With create the folder and its strings files are made when missing
// (the capture folder must exist); `success` tells whether the strings files were written by this
// call: a folder already written this run answers false. A text that does not parse, or no
// capture folder, gives none and false.
std::string MonthFolderPath(const std::string& dateText, bool create, bool* success = nullptr);
// The same inside the given capture folder, for a year and month.
std::string MonthFolderPath(const std::string& captureFolder, int32_t year, int32_t month, bool create,
                            bool* success = nullptr);
// "<parent>/<English text of the key>.localized". With create the parent, the folder and its
// hidden folder are made when missing and the strings files written unless this run wrote them
// already and the hidden folder stayed; `success` tells whether the folder is ready with its
// files. The path is answered also when a folder could not be made; an empty parent gives none.
std::string LocalizedSubfolderPath(const std::string& parent, const std::string& key, const std::string& defaultName,
                                   bool create, bool* success = nullptr);
// The key's text in the localisation's strings file of the resources ("English", "de" ...), or
// the default when the file or the key is missing.
std::string LocalizedStringForKey(const std::string& key, const std::string& localization,
                                  const std::string& defaultText);
// The English text of the key (the default when there is none), with ".localized" when asked.
std::string CanonicFolderName(const std::string& key, const std::string& defaultName, bool withExtension);
// "%4d-%02d" of the year and month, with ".localized" when asked.
std::string CanonicDateFolderName(int32_t year, int32_t month, bool withExtension);
// Writes "<language>.strings" into the hidden folder for each language in order: the English
// text of the key (default: the first of the defaults) on the left, the language's text on the
// right, falling back to the default of the same place when there are as many defaults as
// languages, else to the English text. Stops at the first file that cannot be opened and answers
// false; true when all were written.
bool WriteFolderNameStrings(const std::string& hidden, const std::string& key, const std::vector<std::string>& languages,
                            const std::vector<std::string>& defaults);
// Writes the "English" strings file alone, the name on both sides; false when it cannot be written.
bool WriteEnglishFolderNameString(const std::string& hidden, const std::string& name);
// Writes the month folder's strings files: "%4d-%02d" on the left, the month and year as the
// language writes them on the right. Stops at the first file that cannot be opened; false then.
bool WriteMonthFolderNameStrings(const std::string& hidden, int32_t year, int32_t month,
                                 const std::vector<std::string>& languages);
// The month's name and the year as the language writes them ("March 2011", "2011 3月"), in the
// order of the language's year-and-month pattern, the month name capitalised. Empty for a month
// outside 1 to 12.
std::string MonthYearNameForLanguage(int32_t year, int32_t month, const std::string& language);
// The month's name and the year in the current locale, not capitalised ("mars 2011"); empty
// for a month outside 1 to 12.
std::string MonthYearDisplayName(int32_t year, int32_t month);
