#pragma once
// The application preferences of this platform: the browser's folder lists join the keyed form,
// the record lives in the application's preference domain, and after loading a captures folder
// with names in the user's languages exists and is listed.
//
// A folder whose name ends in ".localized" holds a folder ".localized" with one file per
// language, "<language>.strings": UTF-16 big-endian, the mark FE FF, then one line
// "English name" = "name in that language"; and a line feed.
#include "UPreferences.h"

#include <string>
#include <vector>

class CPreferenceDomain;

class CPreferencesMacNG : public CPreferences {
public:
    CPreferencesMacNG();
    ~CPreferencesMacNG() override;

    // The keys of the record, then the six folder lists, each even when empty.
    int16_t Encode(CKeyCoder& coder) const override;
    // The keys of the record and the six folder lists, then makes sure of the captures folder.
    int16_t Decode(CKeyCoder& coder) override;
    void PreferencesHook() override;
    // Drops the import folders that no longer resolve and moves "LastRecentImport" with them.
    void PurgeRecentImports() override;

private:
    void EnsureCapturesFolder();
};

// Makes the global preferences, read from the application's preference domain (or the one
// given), and the global camera preferences with their defaults. Once, at start. A domain whose
// file was damaged reads as empty: the preferences keep their defaults.
void CreatePreferences();
void CreatePreferences(CPreferenceDomain& domain);
// Writes the global preferences into the preference domain and saves it to disk; 0 when saved,
// else the domain's error.
int32_t SavePreferences();
int32_t SavePreferences(CPreferenceDomain& domain);

// The key's text in the localisation's strings file of the resources, or the fall-back when the
// file or the key is missing.
std::string LookupLocalizedText(const std::string& key, const std::string& localization,
                                const std::string& fallback);
// The path of "<English text of the key>.localized" inside the parent. With `create`, makes the
// parent, the folder and its ".localized" folder when missing and writes the language files;
// `created` tells whether every file was written.
std::string MakeLocalizedFolder(const std::string& parent, const std::string& key, const std::string& fallback,
                                bool create, bool& created);
// Writes the language files into the ".localized" folder: the English text of the key on the
// left, the language's text (or that language's fall-back) on the right. Stops at the first file
// that cannot be written and answers false; true when all were written.
bool WriteFolderNames(const std::string& localizedFolder, const std::string& key,
                      const std::vector<std::string>& languages, const std::vector<std::string>& fallbacks);
// The English text of the key (the fall-back when there is none), with ".localized" appended
// when asked: the name of the folder MakeLocalizedFolder makes.
std::string LocalizedFolderName(const std::string& key, const std::string& fallback, bool withSuffix);
// Writes the "English" language file alone into the ".localized" folder, with the fall-back as
// the English name on both sides; false when it cannot be written.
bool WriteEnglishFolderName(const std::string& localizedFolder, const std::string& fallback);
// Writes one language file "<hidden folder>/<language>.strings" with the line of the two names.
bool WriteFolderNameFile(const std::string& path, const std::string& english, const std::string& localized);
// The languages that get a name file.
extern const std::vector<std::string> kFolderNameLanguages;
