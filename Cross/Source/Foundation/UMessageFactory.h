#pragma once
// The localised text catalogue: the engine's one source of user-visible texts, and its one door
// to the user (alerts, questions, notifications, progress objects, locale-dependent formatting),
// which the platform subclass opens. There is one catalogue in a running system, reached through
// gMessageFactory.
//
// Texts are found by message key: a group name, "#" and an index ("Prefixes#8"), or a whole key.
// The table of the user's preferred localisation is asked first and the English table second; a
// key in neither gives an empty text and a log line. Longer messages are scripts ("Script#n")
// whose numbered placeholders "#1@", "#2@", ... take the arguments.
#include "ULocalizableStrings.h"
#include "UUnicodeString.h"

#include <cstdint>
#include <string>
#include <vector>

class CDateTime;
class CFileSpec;
class CProgress;

// One entry of the table of numbered message groups. The last entry carries the flag.
struct sMessageGroup {
    uint8_t fLast;
    int32_t fNumber;
    const char* fName;
};
// The numbered message groups 0 to 32, in table order (not number order).
extern const sMessageGroup kMessageGroups[33];

class CMessageFactory {
public:
    static constexpr const char* kUnknownGroup = "Unknown group!";
    // Placeholders run from "#1@" to "#99@"; arguments beyond are not substituted.
    static constexpr size_t kMaxScriptArguments = 99;

    CMessageFactory() = default;
    CMessageFactory(const CMessageFactory&) = delete;
    CMessageFactory& operator=(const CMessageFactory&) = delete;
    virtual ~CMessageFactory();

    // The text of a numbered group; the index counts from 1 (1 gives "<group>#0") and 0 gives the
    // bare group name as the key.
    virtual std::string GetGroupString(int32_t group, int16_t index) const;
    virtual tUnicodeString GetGroupUnicodeString(int32_t group, int16_t index) const;
    // Shows two texts with a value; answers 0 here.
    virtual int32_t ShowTextPair(const tUnicodeString& first, const tUnicodeString& second, int32_t value);
    // Shows the text and waits until the user dismisses it.
    virtual void ShowAlertText(const std::string& text) = 0;
    // A message with informative text and up to three buttons: 1 for the default button, 0 for
    // the alternate, -1 for the other. Answers 0 here.
    virtual int32_t ShowAlertWithButtons(const std::string& message, const std::string& information,
                                         const std::string& defaultButton, const std::string& alternateButton,
                                         const std::string& otherButton);
    // Asks the question; true when the user accepts.
    virtual bool ConfirmText(const std::string& question) = 0;
    // Posts a user notification; does nothing here.
    virtual void PostNotification(const std::string& title, const std::string& subtitle, const std::string& text);
    // A new progress object owned by the caller.
    virtual CProgress* NewProgress() = 0;
    // The date (the current one when null) in the platform's date and time styles 0 to 4, or by
    // the pattern with date style 5.
    virtual tUnicodeString FormatDateUnicode(const CDateTime* when, int32_t dateStyle, int32_t timeStyle,
                                             const tUnicodeString& pattern) = 0;
    virtual std::string FormatDate(const CDateTime* when, int32_t dateStyle, int32_t timeStyle,
                                   const std::string& pattern) = 0;
    // The user's decimal separator as UTF-8 text.
    virtual std::string GetDecimalSeparator() const = 0;
    // The strings file of the preferred localisation or of English: here "Localizable.strings" in
    // the resources folder whatever the flag; no file while that folder is unknown.
    virtual CFileSpec GetStringsFileSpec(bool preferred);

    // The text of a key: with an index of 0 or more the key looked up is `key`, "#" and the index
    // ("Prefixes", 8 looks up "Prefixes#8"), with a negative index the key as given. The preferred
    // table's text, else the English one; empty, with the log line "Missing localizable string:
    // %s", when both are empty. UTF-8 in and out for GetString.
    tUnicodeString GetUnicodeString(const tUnicodeString& key, int32_t index) const;
    std::string GetString(const std::string& key, int32_t index) const;
    // The English text alone, for probing numbered lists up to the first empty text. The probe
    // past the factory setting names ("FactorySettingName#16") misses without a log line.
    tUnicodeString GetUnicodeStringQuiet(const tUnicodeString& key, int32_t index) const;
    std::string GetStringQuiet(const std::string& key, int32_t index) const;

    void ShowAlert(const std::string& key, int32_t index);
    bool Confirm(const std::string& key, int32_t index);
    void ShowGroupAlert(int32_t group, int16_t index);
    bool ConfirmGroup(int32_t group, int16_t index);
    // The second text is looked up only for a non-empty second key.
    int32_t ShowTextPairByKey(const std::string& key1, int32_t index1, const std::string& key2, int32_t index2,
                              int32_t value);

    // The group's name, or kUnknownGroup.
    static const char* GetGroupName(int32_t group);
    const tLocalizableTable& GetPreferredTable() const { return fPreferredTable; }
    const tLocalizableTable& GetEnglishTable() const { return fEnglishTable; }

    // The text of "Script#n" with the arguments put in; empty, with a log line, when there is no
    // such script.
    std::string GetScriptMessage(int32_t n, const std::string& argument) const;
    std::string GetScriptMessage(int32_t n, const std::vector<std::string>& arguments) const;
    // Puts argument k in place of the first "#k@" of the script, in argument order, so that an
    // argument's own text may hold a later argument's placeholder. Placeholders and arguments
    // that do not match are logged with the script and the result; the result is always given.
    static std::string ExpandScript(const std::string& script, const std::vector<std::string>& arguments);

    // Run once by the platform subclass's constructor: offers the debug keys, then reads the
    // English strings file and the preferred one.
    void LoadTables();

protected:
    tLocalizableTable fPreferredTable;
    tLocalizableTable fEnglishTable;
};

// The global catalogue; null until the platform layer creates it at start-up.
extern CMessageFactory* gMessageFactory;

// Texts through the global catalogue, the whole key or key and index; the output is left as it
// was while there is no catalogue.
void GetCatalogueString(const tUnicodeString& key, tUnicodeString& text);
void GetCatalogueString(const tUnicodeString& key, int32_t index, tUnicodeString& text);
void GetCatalogueString(const std::string& key, std::string& text);
void GetCatalogueString(const std::string& key, int32_t index, std::string& text);

// The decimal text of the value.
std::string FormatInteger(int32_t value);
// Puts the value in place of the first "%s" of the text, or without one of the first "%@".
std::string ReplacePlaceholder(const std::string& text, const std::string& value);
// Without leading and trailing blanks (the space character only).
std::string TrimSpaces(const std::string& text);
