/*
 * Turns a typed console line into a call of one of the debug manager's command methods, and keeps
 * typed lines so that they can be recalled. ExecuteCommand stores the line in the history, splits
 * it into lower-cased parts and picks a handler by the command word. An answer of -1 makes it add
 * a general error line, so a handler that has logged its own error answers 0. The key commands
 * change the manager's active keys and keep the two log switches in step with them, while
 * CommandDebugValue works on the global debugValue table.
 */
#include "UDebugConsole.h"

#include "UDebugManager.h"
#include "UFileReference.h"
#include "UMutex.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"

#include <cstdio>
#include <vector>

namespace {
constexpr const char* kHeaderKey = "zevrinversionaddedtolog";
constexpr const char* kAutoSaveKey = "autosave";
constexpr const char* kNoAutoRefreshKey = "noautorefresh";
constexpr const char* kPad = "     ";

// What "set" and "unset" say when they turn a log switch.
constexpr const char* kNoAutoRefreshAdded = "Automatic refresh of log is turned off! (NoAutoRefresh key added)";
constexpr const char* kNoAutoRefreshRemoved = "Automatic refresh of log is on! (NoAutoRefresh key removed)";
constexpr const char* kAutoSaveAdded =
    "Automatic saving of messages turned on! Application messages will be saved in Zevrin.log (AutoSave key added)";
constexpr const char* kAutoSaveRemoved = "Automatic saving of messages turned off! (AutoSave key removed)";

// The answers of "autoload" to qualifiers it cannot run with.
constexpr const char* kAutoLoadUsage =
    " use: autoload -d|r|ra|s [d = delete, r = reload keys, ra = reload keys (append to active keys)  or  s = "
    "save keys]";

// Decimals beyond this many are passed over; the powers of ten they divide by are exact.
constexpr int kMaxDecimals = 9;
// Indexed by the number of decimals read, 0 to 9, hence one entry more than kMaxDecimals.
constexpr double kPowersOfTen[kMaxDecimals + 1] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

bool Has(const std::string& text, char letter)
{
    return text.find(letter) != std::string::npos;
}

// A console command line as the dispatch sees it.
struct sCommandLine {
    std::string fCommand;
    // Letters of several tokens run together: "-a -r" gives "ar".
    std::string fQualifiers;
    std::string fName;
    // Its meaning depends on the command: the value for "set", the end of a range for "unset" and
    // "list".
    std::string fSecondName;
};

// Lower-cased, without leading ">" and blanks, split at blanks: the command, the letters of the
// "-" tokens before the name, the name, and the token after the name, whatever it is. The rest
// of the line is not read.
sCommandLine SplitCommandLine(const std::string& line)
{
    // "> Set -A -r Speed -5" becomes command "set", qualifiers "ar", name "speed" and second name
    // "-5".
    const std::string text = LowerCaseAscii(line);
    // For a line of nothing but ">" and blanks this is npos: the loop is skipped and the parts
    // stay empty, which ExecuteCommand answers as an unknown command.
    size_t at = text.find_first_not_of("> ");
    sCommandLine parts;
    int tokens = 0;
    while (at != std::string::npos && at < text.size()) {
        // Trailing blanks end the loop here, so no empty token reaches the test of its first
        // character below.
        at = text.find_first_not_of(' ', at);
        if (at == std::string::npos)
            break;
        size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string token = text.substr(at, end - at);
        at = end;
        // The first token is the command even if it begins with "-". Later "-" tokens count as
        // qualifiers just until a name is there, which is what lets "set speed -5" carry a
        // negative value.
        if (tokens++ == 0)
            parts.fCommand = token;
        else if (token[0] == '-' && parts.fName.empty())
            parts.fQualifiers += token.substr(1);
        else if (parts.fName.empty())
            parts.fName = token;
        else {
            parts.fSecondName = token;
            break;
        }
    }
    return parts;
}
}   // namespace

// ---------------------------------------------------------------------------------------------
// CCommandoStack

void CCommandoStack::Push(const tUnicodeString& line)
{
    // Without this test a capacity of 0 would keep the loop below popping from an empty deque.
    if (fCapacity == 0)
        return;
    while (fLines.size() >= fCapacity)
        fLines.pop_front();
    fLines.push_back(line);
    // One past the newest line, so the next StepOlder lands on the line just pushed.
    fCursor = fLines.size();
}

// With three lines the cursor goes 3, 2, 1, 0 and then back to 2: both index 0 and the place past
// the end lead to the newest line.
void CCommandoStack::StepOlder()
{
    if (fLines.empty())
        return;
    if (fCursor >= 1 && fCursor < fLines.size())
        --fCursor;
    else
        fCursor = fLines.size() - 1;
}

// Straight after a push of the third line the cursor is 3, so the first step goes to index 0, the
// oldest line, and not to the newest.
void CCommandoStack::StepNewer()
{
    if (fLines.empty())
        return;
    if (fCursor + 1 < fLines.size())
        ++fCursor;
    else
        fCursor = 0;
}

tUnicodeString CCommandoStack::Current() const
{
    return fCursor < fLines.size() ? fLines[fCursor] : tUnicodeString();
}

// The cursor has to go back with the lines; 0 equals the empty size, so Current answers an empty
// line.
void CCommandoStack::Clear()
{
    fLines.clear();
    fCursor = 0;
}

// ---------------------------------------------------------------------------------------------

// Decimals past the ninth are read and dropped: a value typed with more places than the console
// keeps still counts with the places it keeps.
double ParseNumber(const std::string& text)
{
    // Digits are gathered as one whole number and divided once at the end: "12,5" collects 125
    // with one decimal and gives 12.5. A second point changes nothing, so "1.2.3" gives 1.23.
    double number = 0;
    bool negative = false, digits = false, point = false;
    int decimals = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            // This also keeps decimals within the table of powers that it indexes below.
            if (point && decimals >= kMaxDecimals)
                continue;
            number = number * 10 + (c - '0');
            digits = true;
            if (point)
                ++decimals;
        } else if (c == '-') {
            // "--5" is 5 again, and a "-" after a digit is passed over, so "1-2" reads as 12.
            if (!digits)
                negative = !negative;
        } else if (c == '.' || c == ',') {
            point = true;
        }
    }
    if (!digits)
        return 0;
    number /= kPowersOfTen[decimals];
    return negative ? -number : number;
}

// ---------------------------------------------------------------------------------------------
// CDebugManager: the console

int16_t CDebugManager::ExecuteCommand(const std::string& line)
{
    // The line goes in as typed, before it is parsed, so a mistyped command can be recalled and
    // corrected.
    if (fHistory)
        fHistory->Push(Utf8ToUnicode(line));
    const sCommandLine parts = SplitCommandLine(line);
    const std::string& command = parts.fCommand;
    const std::string& qualifiers = parts.fQualifiers;
    const std::string& name = parts.fName;
    const std::string& secondName = parts.fSecondName;
    if (command.empty()) {
        ReportCommandError("Unknown command!", command, qualifiers, name, secondName);
        return -1;
    }

    using tHandler = int16_t (CDebugManager::*)(const std::string&, const std::string&, const std::string&,
                                                const std::string&);
    // The handlers share one signature so that they fit this table; "load" is a second name for
    // "loadkeys". "save" and "gdebugvalue" are handled after the loop because their arguments need
    // rearranging first.
    static const struct {
        const char* fCommand;
        tHandler fHandler;
    } kHandlers[] = {
        {"set", &CDebugManager::CommandSet},
        {"unset", &CDebugManager::CommandUnset},
        {"list", &CDebugManager::ListKeys},
        {"todo", &CDebugManager::CommandTodo},
        {"help", &CDebugManager::CommandHelp},
        {"loadkeys", &CDebugManager::CommandLoadKeys},
        {"load", &CDebugManager::CommandLoadKeys},
        {"savekeys", &CDebugManager::CommandSaveKeys},
        {"autoload", &CDebugManager::CommandAutoLoad},
        {"savelog", &CDebugManager::CommandSaveLog},
    };
    // Stays -1 for an unknown command and for a "save" with neither "l" nor "k", so both end in
    // the error line below.
    int16_t result = -1;
    bool known = false;
    for (const auto& entry : kHandlers) {
        if (command == entry.fCommand) {
            result = (this->*entry.fHandler)(command, qualifiers, name, secondName);
            known = true;
            break;
        }
    }
    if (!known && command == "save") {
        // One or two of the letters: "l" saves the log, else "k" the keys; "a" appends.
        const std::string append = Has(qualifiers, 'a') ? "a" : "";
        // "save -la" appends to the log file. For the keys the "a" has another effect:
        // CommandSaveKeys then writes the auto-load file instead of the ordinary one.
        if (qualifiers.empty() || qualifiers.size() > 2)
            result = -1;
        else if (Has(qualifiers, 'l'))
            result = CommandSaveLog(command, append, name, secondName);
        else if (Has(qualifiers, 'k'))
            result = CommandSaveKeys(command, append, name, secondName);
    } else if (!known && command == "gdebugvalue") {
        // Name and second name are joined again, so "3=5, 4=6" with a blank after the comma still
        // arrives as one list.
        result = CommandDebugValue(qualifiers, secondName.empty() ? name : name + " " + secondName);
    }
    if (result == -1)
        ReportCommandError("", command, qualifiers, name, secondName);
    return result;
}

// Moves the cursor first and then reads the line, so the answer is the line stepped to; it is
// empty while the history is empty.
std::string CDebugManager::StepHistory(bool newer)
{
    if (!fHistory)
        return std::string();
    if (newer)
        fHistory->StepNewer();
    else
        fHistory->StepOlder();
    return UnicodeToUtf8(fHistory->Current());
}

int16_t CDebugManager::CommandSet(const std::string& command, const std::string& qualifiers,
                                  const std::string& name, const std::string& secondName)
{
    // The answer is 0 because the error has been logged here; -1 would make ExecuteCommand log a
    // second one.
    if (name.empty()) {
        ReportCommandError("Key name missing!", command, qualifiers, name, secondName);
        return 0;
    }
    std::string key = name;
    // Without a second name the value is 0, yet the key counts as set. SetKey lower-cases key in
    // place and adds no line for the two switches, whose own texts follow.
    SetKey(key, true, ParseNumber(secondName));
    if (key == kNoAutoRefreshKey && !fNoAutoRefresh) {
        AddLogEntry(kNoAutoRefreshAdded);           // heard by the host before the switch mutes it
        fNoAutoRefresh = true;
    } else if (key == kAutoSaveKey && !fAutoSave) {
        AddLogEntry(kAutoSaveAdded);
        fAutoSave = true;
    }
    return 1;
}

int16_t CDebugManager::CommandUnset(const std::string& command, const std::string& qualifiers,
                                    const std::string& givenName, const std::string& givenSecondName)
{
    if (!fKeyMutex)
        return 0;
    const std::string name = LowerCaseAscii(givenName);
    const std::string secondName = LowerCaseAscii(givenSecondName);
    // The first letter alone decides. "a" is accepted without a name and "l" with one; other
    // combinations are refused before anything is locked or removed.
    const char letter = qualifiers.empty() ? 0 : qualifiers[0];
    const bool all = letter == 'a' && name.empty();
    const bool like = letter == 'l' && !name.empty();
    if (letter != 0 && !all && !like) {
        ReportCommandError("Invalid qualifier!", command, qualifiers, givenName, givenSecondName);
        return 0;
    }

    // RemoveKey takes this mutex again further down, so it must allow nested locking by the same
    // thread.
    CMutexProtector protector(fKeyMutex);
    // The header key is remembered and put back at the end. If an "unset" removed it for good,
    // WriteLogFile would write the program header into the log file a second time.
    const auto header = fActiveKeys.find(kHeaderKey);
    const bool hadHeader = header != fActiveKeys.end();
    const sDebugKey headerKey = hadHeader ? header->second : sDebugKey{};

    int16_t result = 0;
    // An empty key set is reported as such whatever name was given, and counts as done.
    if (all || fActiveKeys.empty()) {
        if (fActiveKeys.empty()) {
            AddLogEntry(std::string(kPad) + "No active keys!");
        } else {
            fActiveKeys.clear();
            AddLogEntry(std::string(kPad) + "All keys removed!");
        }
        result = 1;
    } else {
        // "unset b d" removes the names from "b" up to and including "d"; "da" sorts after "d" and
        // stays. If the second name does not sort after the first, only an exact match of the
        // first is removed.
        const bool range = !like && secondName > name;
        // Names are collected first because RemoveKey erases from the very map the loop walks
        // through, which would invalidate its iterator.
        std::vector<std::string> matches;
        for (const auto& [key, record] : fActiveKeys) {
            // The map is sorted by name, so nothing after this key can lie in the range.
            if (range && key > secondName)
                break;
            const bool match = range ? key >= name : like ? key.find(name) != std::string::npos : key == name;
            if (match)
                matches.push_back(key);
            if (!range && !like && key == name)
                break;
        }
        for (std::string& key : matches)
            RemoveKey(key, true);
        result = matches.empty() ? 0 : 1;
    }

    if (hadHeader && fActiveKeys.count(kHeaderKey) == 0)
        fActiveKeys[kHeaderKey] = headerKey;
    // A switch that goes off is cleared before its text, so that the host hears it.
    if (fNoAutoRefresh && fActiveKeys.count(kNoAutoRefreshKey) == 0) {
        fNoAutoRefresh = false;
        AddLogEntry(kNoAutoRefreshRemoved);
    }
    if (fAutoSave && fActiveKeys.count(kAutoSaveKey) == 0) {
        fAutoSave = false;
        AddLogEntry(kAutoSaveRemoved);
    }
    return result;
}

int16_t CDebugManager::CommandTodo(const std::string& command, const std::string&, const std::string& name,
                                   const std::string& secondName)
{
    return CommandHelp(command, "todo", name, secondName);
}

int16_t CDebugManager::CommandLoadKeys(const std::string& command, const std::string& qualifiers,
                                       const std::string& name, const std::string& secondName)
{
    if (qualifiers.size() >= 2 || (qualifiers.size() == 1 && qualifiers != "a")) {
        ReportCommandError(qualifiers.size() >= 2 ? "To many qualifiers!" : "Invalid qualifier!", command, qualifiers,
                           name, secondName);
        return 0;
    }
    // With "a" the file's keys are added to the active ones; without it they replace them.
    // LoadKeys answers true only if the file held at least one key.
    return LoadKeys(GetKeysSpec(), qualifiers == "a") ? 1 : 0;
}

int16_t CDebugManager::CommandSaveKeys(const std::string& command, const std::string& qualifiers,
                                       const std::string& name, const std::string& secondName)
{
    if (qualifiers.size() >= 2 || (qualifiers.size() == 1 && qualifiers != "a")) {
        ReportCommandError(qualifiers.size() >= 2 ? "To many qualifiers!" : "Invalid qualifier!", command, qualifiers,
                           name, secondName);
        return 0;
    }
    // Here "a" picks the auto-load file, which ReadDefaultKeys looks for before the ordinary key
    // file.
    CFileSpec fileSpec = qualifiers == "a" ? GetAutoLoadKeysSpec() : GetKeysSpec();
    fileSpec.SetAccessMode(CFileSpec::kAccessReadWrite);
    return SaveKeys(fileSpec) ? 1 : 0;
}

int16_t CDebugManager::CommandAutoLoad(const std::string&, const std::string& qualifiers, const std::string&,
                                       const std::string&)
{
    // Letters may come in either order: "ra" and "ar" both reload and append. "da" is refused
    // because appending makes sense only with a reload, and "rs" because it asks for two actions.
    const bool remove = Has(qualifiers, 'd'), reload = Has(qualifiers, 'r'), save = Has(qualifiers, 's'),
               append = Has(qualifiers, 'a');
    const char* refusal = nullptr;
    if (qualifiers.empty())
        refusal = "Missing qualifier!";
    else if (qualifiers.size() > 2)
        refusal = "To many qualifiers!";
    else if ((remove && (reload || save)) || (save && reload) || (append && !reload))
        refusal = "Conflicting qualifiers!";
    else if (!remove && !reload && !save)
        refusal = "Invalid qualifiers!";
    if (refusal) {
        AddLogEntry(std::string(refusal) + kAutoLoadUsage);
        return 0;
    }
    CFileSpec fileSpec = GetAutoLoadKeysSpec();
    if (remove) {
        if (gStreamFactory)
            gStreamFactory->DeleteFile(fileSpec);
        AddLogEntry("Deleted file: " + fileSpec.GetPath());
        return 0;
    }
    if (reload)
        return LoadKeys(fileSpec, append) ? 1 : 0;
    fileSpec.SetAccessMode(CFileSpec::kAccessReadWrite);
    return SaveKeys(fileSpec) ? 1 : 0;
}

// A log that could not be written has said so; it is no invalid command.
int16_t CDebugManager::CommandSaveLog(const std::string& command, const std::string& qualifiers,
                                      const std::string& name, const std::string& secondName)
{
    if (!qualifiers.empty() && qualifiers != "a") {
        ReportCommandError("Invalid qualifier!", command, qualifiers, name, secondName);
        return 0;
    }
    // The typed names take no part: the log goes to a fixed file name in the support folder.
    CFileSpec fileSpec = gSupportFolderSpec;
    fileSpec.Append("DebugLog.txt");
    const int16_t result = SaveLog(fileSpec, qualifiers == "a");
    return result < 0 ? 0 : result;
}

// An index or a value read as 0 counts only when its text holds the digit: "x=5" is in range,
// yet names no entry.
int16_t CDebugManager::CommandDebugValue(const std::string& qualifiers, const std::string& text)
{
    const bool reset = Has(qualifiers, 'r');
    const bool list = Has(qualifiers, 'l') && !text.empty();
    // -1 stays if no part names a valid index and value, and ExecuteCommand then reports the
    // command as invalid. A reset alone is enough for 0.
    int16_t result = reset ? 0 : -1;
    if (reset)
        for (uint16_t& value : debugValue)
            value = 0;

    bool changed = false;
    size_t start = 0;
    // The bound includes text.size(), so an empty text runs once with an empty part, which is
    // skipped for want of a "=".
    while (start <= text.size()) {
        // A point separates parts just as a comma does, so numbers are whole: "3=1.5" is read as
        // "3=1" and "5", and the second part is ignored.
        size_t end = text.find_first_of(",.", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = part.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == part.size())
            continue;
        const std::string indexText = part.substr(0, equals), valueText = part.substr(equals + 1);
        const double index = ParseNumber(indexText), value = ParseNumber(valueText);
        // Guards the array index below and limits values to 0 to 255.
        if (!(index >= 0 && index < kDebugValueCount && value >= 0 && value < 256))
            continue;
        result = 0;
        if ((index == 0 && !Has(indexText, '0')) || (value == 0 && !Has(valueText, '0')))
            continue;
        debugValue[int32_t(index)] = uint16_t(value);
        changed = true;
    }

    // A reset without text or change is not announced here, since the listing below then says that
    // the values are zero.
    if (reset && ((!text.empty() && !list) || changed))
        AddLogEntry(std::string(kPad) + "All debugValues set to zero");
    // Runs after the assignments, so "-l 3=5" lists the table with the new value in it.
    if (text.empty() || list) {
        bool any = false;
        for (int32_t i = 0; i < kDebugValueCount; ++i) {
            if (debugValue[i] == 0)
                continue;
            char line[64];
            std::snprintf(line, sizeof line, "%sdebugValue[%i]=%i", kPad, i, int(debugValue[i]));
            AddLogEntry(line);
            any = true;
        }
        if (!any)
            AddLogEntry(std::string(kPad) + "All debugValues are zero");
        result = 0;
    }
    return result;
}
