/*
 * Looks up user-visible texts by key and passes them to the platform subclass for display. Group
 * and script calls turn their numbers into a key and an index, which GetUnicodeString joins and
 * seeks in fPreferredTable, then in fEnglishTable. The alert and question methods fetch their text
 * this way and hand it to the virtual ShowAlertText or ConfirmText. LoadTables has to run before
 * the first lookup, since empty tables give empty texts. The GetCatalogueString functions reach
 * the same lookups through gMessageFactory.
 */
#include "UMessageFactory.h"

#include "UDebugManager.h"
#include "UFileReference.h"
#include "UServiceKeyFile.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"

#include <algorithm>

CMessageFactory* gMessageFactory = nullptr;

// A group's number is not its position: the ninth entry carries 24. Lookups therefore compare
// fNumber and must not index the array by group. The flag has to stay on the last entry alone,
// because GetGroupName stops there.
const sMessageGroup kMessageGroups[33] = {
    {0, 0, "Camera"},
    {0, 1, "CameraProgress"},
    {0, 2, "CaptureError"},
    {0, 3, "ColorDeviceErrors"},
    {0, 4, "Confirm"},
    {0, 5, "CorrPartNames"},
    {0, 6, "Devices"},
    {0, 7, "DeviceStuff"},
    {0, 24, "FilmCurveMenu"},
    {0, 8, "FrameNames"},
    {0, 9, "FrameStuff"},
    {0, 10, "Ostra1FirmwareInfo"},
    {0, 11, "Ostra1FirmwareError"},
    {0, 26, "HistoryActions"},
    {0, 12, "ImageStatus"},
    {0, 13, "Labels"},
    {0, 14, "Locations"},
    {0, 15, "MiscErrors"},
    {0, 16, "ModelSpec"},
    {0, 25, "NameTokens"},
    {0, 17, "Prefixes"},
    {0, 18, "Processing"},
    {0, 28, "PropertyTitles"},
    {0, 19, "Scanner"},
    {0, 20, "ScannerErrors"},
    {0, 21, "ScannerProgress"},
    {0, 22, "SenseErrors"},
    {0, 23, "SpecialCharacters"},
    {0, 30, "Templates"},
    {0, 29, "Titles"},
    {0, 27, "ToolNames"},
    {0, 31, "UIToolLabels"},
    {1, 32, "LightMeterModes"},
};

namespace {
constexpr const char* kLocalizableFileName = "Localizable.strings";
constexpr const char* kScriptKey = "Script";
// The presets probe the factory setting names 0, 1, 2, ... up to the first missing one; the
// probe just past the last name is expected to miss.
constexpr const char16_t* kFactorySettingPrefix = u"FactorySettingName#";
constexpr int32_t kFactorySettingProbe = 16;

// "<key>#<index>" for an index of 0 or more, else the key as given.
tUnicodeString ComposeKey(const tUnicodeString& key, int32_t index)
{
    if (index < 0)
        return key;
    return key + u"#" + Utf8ToUnicode(std::to_string(index));
}

tUnicodeString TextOf(const tLocalizableTable& table, const tUnicodeString& key)
{
    // A key that is absent and a key with an empty value give the same empty text, so callers
    // treat both as missing.
    const auto found = table.find(key);
    return found == table.end() ? tUnicodeString() : found->second;
}

void LogMissing(const tUnicodeString& key)
{
    if (gDebugManager)
        gDebugManager->Log("Missing localizable string: %s", UnicodeToUtf8(key).c_str());
}

std::string Placeholder(size_t number)
{
    return "#" + std::to_string(number) + "@";
}

// With the service key file in place, the debug keys load without asking.
bool HasServiceKeyFile()
{
    return FindServiceKeyFile(nullptr);
}

void LoadTable(const CFileSpec& fileSpec, tLocalizableTable& table)
{
    // An empty name skips the reading and leaves the table as it was.
    if (!fileSpec.ActualName(true).empty())
        ReadLocalizableStrings(fileSpec, &table, nullptr);
}
}   // namespace

CMessageFactory::~CMessageFactory() = default;

std::string CMessageFactory::GetGroupString(int32_t group, int16_t index) const
{
    return UnicodeToUtf8(GetGroupUnicodeString(group, index));
}

tUnicodeString CMessageFactory::GetGroupUnicodeString(int32_t group, int16_t index) const
{
    // Group 17 with index 9 looks up "Prefixes#8". An unknown group is not refused: its key starts
    // with kUnknownGroup and goes through the ordinary lookup.
    return GetUnicodeString(Utf8ToUnicode(GetGroupName(group)), int32_t(index) - 1);
}

int32_t CMessageFactory::ShowTextPair(const tUnicodeString& first, const tUnicodeString& second, int32_t value)
{
    return 0;
}

int32_t CMessageFactory::ShowAlertWithButtons(const std::string& message, const std::string& information,
                                              const std::string& defaultButton, const std::string& alternateButton,
                                              const std::string& otherButton)
{
    return 0;
}

void CMessageFactory::PostNotification(const std::string& title, const std::string& subtitle, const std::string& text)
{
}

CFileSpec CMessageFactory::GetStringsFileSpec(bool preferred)
{
    if (gLocalizedResourcesFolderSpec.GetPath().empty())
        return CFileSpec();
    // Works on a copy, since Append would otherwise change the global folder itself.
    CFileSpec fileSpec = gLocalizedResourcesFolderSpec;
    fileSpec.Append(kLocalizableFileName);
    fileSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
    return fileSpec;
}

tUnicodeString CMessageFactory::GetUnicodeString(const tUnicodeString& key, int32_t index) const
{
    const tUnicodeString composed = ComposeKey(key, index);
    tUnicodeString text = TextOf(fPreferredTable, composed);
    // An entry that is present but empty in the preferred table falls back to English too.
    if (text.empty())
        text = TextOf(fEnglishTable, composed);
    if (text.empty())
        LogMissing(composed);
    return text;
}

std::string CMessageFactory::GetString(const std::string& key, int32_t index) const
{
    return UnicodeToUtf8(GetUnicodeString(Utf8ToUnicode(key), index));
}

tUnicodeString CMessageFactory::GetUnicodeStringQuiet(const tUnicodeString& key, int32_t index) const
{
    const tUnicodeString composed = ComposeKey(key, index);
    tUnicodeString text = TextOf(fEnglishTable, composed);
    // Both conditions must hold for silence: a missing "FactorySettingName#15" is still logged,
    // and so is index 16 of another list.
    if (text.empty() && !(index == kFactorySettingProbe && composed.starts_with(kFactorySettingPrefix)))
        LogMissing(composed);
    return text;
}

std::string CMessageFactory::GetStringQuiet(const std::string& key, int32_t index) const
{
    return UnicodeToUtf8(GetUnicodeStringQuiet(Utf8ToUnicode(key), index));
}

void CMessageFactory::ShowAlert(const std::string& key, int32_t index)
{
    // A missing key does not suppress the alert; it is shown with an empty text.
    ShowAlertText(GetString(key, index));
}

bool CMessageFactory::Confirm(const std::string& key, int32_t index)
{
    return ConfirmText(GetString(key, index));
}

void CMessageFactory::ShowGroupAlert(int32_t group, int16_t index)
{
    ShowAlertText(GetGroupString(group, index));
}

bool CMessageFactory::ConfirmGroup(int32_t group, int16_t index)
{
    return ConfirmText(GetGroupString(group, index));
}

int32_t CMessageFactory::ShowTextPairByKey(const std::string& key1, int32_t index1, const std::string& key2,
                                           int32_t index2, int32_t value)
{
    const tUnicodeString first = GetUnicodeString(Utf8ToUnicode(key1), index1);
    const tUnicodeString second = key2.empty() ? tUnicodeString() : GetUnicodeString(Utf8ToUnicode(key2), index2);
    return ShowTextPair(first, second, value);
}

const char* CMessageFactory::GetGroupName(int32_t group)
{
    for (const sMessageGroup& entry : kMessageGroups) {
        // The match is tested before the flag, otherwise the last entry, number 32, could not be
        // found.
        if (entry.fNumber == group)
            return entry.fName;
        if (entry.fLast)
            break;
    }
    return kUnknownGroup;
}

std::string CMessageFactory::GetScriptMessage(int32_t n, const std::string& argument) const
{
    return GetScriptMessage(n, std::vector<std::string>{argument});
}

std::string CMessageFactory::GetScriptMessage(int32_t n, const std::vector<std::string>& arguments) const
{
    const std::string script = GetString(kScriptKey, n);
    // GetString has already logged the missing key, so with a debug manager this adds a second
    // line that names the script number.
    if (script.empty()) {
        if (gDebugManager)
            gDebugManager->Log("Message Script#%i not found", n);
        return script;
    }
    return ExpandScript(script, arguments);
}

// Replaces placeholders one number at a time in a growing result: "#1@ of #2@" with "3" and "7"
// becomes "3 of #2@" and then "3 of 7". A second "#1@" in the script stays as it is, since one
// occurrence is replaced for each argument. The closing "@" keeps "#1@" from matching inside
// "#11@".
std::string CMessageFactory::ExpandScript(const std::string& script, const std::vector<std::string>& arguments)
{
    std::string result = script;
    const size_t processed = std::min(arguments.size(), kMaxScriptArguments);
    size_t substituted = 0;
    for (size_t number = 1; number <= processed; ++number) {
        const std::string placeholder = Placeholder(number);
        const size_t at = result.find(placeholder);
        if (at == std::string::npos)
            continue;
        // Placeholders count from 1 and the vector from 0, hence the shift by one.
        result.replace(at, placeholder.size(), arguments[number - 1]);
        ++substituted;
    }
    // Everything below only compares and logs, so without a debug manager the result is ready
    // here.
    if (!gDebugManager)
        return result;
    const int count = int(arguments.size());
    bool reported = false;
    if (arguments.size() > kMaxScriptArguments) {
        gDebugManager->Log("Too many arguments (%i) for message script", count);
        // Only the number right after the last argument is looked for: with 2 arguments that is
        // "#3@".
        reported = true;
    } else if (const std::string next = Placeholder(arguments.size() + 1); result.find(next) != std::string::npos) {
        gDebugManager->Log("Too many keys (key %s found) in message script, %i arguments", next.c_str(), count);
        reported = true;
    }
    // Three arguments for a script that lacks "#2@" give 2 < 3. This check is separate from the
    // two above, so both kinds of mismatch can be logged for one script.
    if (substituted < processed) {
        gDebugManager->Log("Only %i keys found in message script, %i arguments", int(substituted), int(processed));
        reported = true;
    }
    if (reported) {
        gDebugManager->Log("Script   : %s", script.c_str());
        gDebugManager->Log("Transscript: %s", result.c_str());
    }
    return result;
}

// The question comes before any strings file is read, so it stays in plain English.
void CMessageFactory::LoadTables()
{
    bool autoload = false;
    if (gDebugManager)
        gDebugManager->ReadDefaultKeys(autoload);
    // The order of the tests matters: the user is asked only when autoload is set and no service
    // key file was found. Without a debug manager autoload stays false and no question appears.
    if (autoload && gDebugManager && (HasServiceKeyFile() || ConfirmText("Load Debug Keys?")))
        gDebugManager->LoadDefaultKeys(false);
    // The base GetStringsFileSpec ignores its flag, so both tables hold the same texts unless the
    // subclass overrides it.
    LoadTable(GetStringsFileSpec(false), fEnglishTable);
    LoadTable(GetStringsFileSpec(true), fPreferredTable);
}

void GetCatalogueString(const tUnicodeString& key, tUnicodeString& text)
{
    // The index -1 makes ComposeKey use the key unchanged.
    GetCatalogueString(key, -1, text);
}

void GetCatalogueString(const tUnicodeString& key, int32_t index, tUnicodeString& text)
{
    // With a catalogue, a missing key overwrites the output with an empty text; a caller's default
    // survives only while there is no catalogue.
    if (gMessageFactory)
        text = gMessageFactory->GetUnicodeString(key, index);
}

void GetCatalogueString(const std::string& key, std::string& text)
{
    GetCatalogueString(key, -1, text);
}

void GetCatalogueString(const std::string& key, int32_t index, std::string& text)
{
    if (gMessageFactory)
        text = gMessageFactory->GetString(key, index);
}

std::string FormatInteger(int32_t value)
{
    return std::to_string(value);
}

std::string ReplacePlaceholder(const std::string& text, const std::string& value)
{
    // "%s" wins even when "%@" stands earlier: "%@ of %s" with "3" gives "%@ of 3". Both markers
    // are two characters long, which the replacement below relies on.
    size_t at = text.find("%s");
    if (at == std::string::npos)
        at = text.find("%@");
    if (at == std::string::npos)
        return text;
    std::string result = text;
    result.replace(at, 2, value);
    return result;
}

std::string TrimSpaces(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    // A text that is empty or all blanks has to leave here, as substr throws for a start of npos.
    if (first == std::string::npos)
        return std::string();
    // For " ab " the first kept position is 1 and the last is 2, so 2 - 1 + 1 = 2 characters
    // remain.
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}
