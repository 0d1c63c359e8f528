#pragma once
// The application preferences of this platform: the browser's folder lists join the keyed form,
// the record lives in the application's preference domain, and after loading a captures folder
// with names in the user's languages exists and is listed.
// The captures folder's localised names are those of the capture folder tree (UCaptureFolders).
#include "UPreferences.h"

#include <string>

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
