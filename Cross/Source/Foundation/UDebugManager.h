#pragma once
// The application's diagnostic channel: one global manager that every component logs through.
// It keeps the application log file, the last pending log entries (each echoed through the
// debug print function), the log list a log window shows, and the named debug keys that switch
// and tune behaviour at run time.
//
// Three recursive mutexes guard it, always taken in this order when more than one is held:
// the log-file mutex (log file, log list), the key mutex (debug keys and their counts), the
// pending mutex (pending entries, host callback). Any thread may log and query keys.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CXMutex;
class CFileSpec;
class CStringListArray;
class CCommandoStack;

// Tells a log window about the log: code 0 new entries are pending, 1 a text for the host; the
// console's help in quiet mode: 2 no help file was found, 3 the help could not be saved, 4 a help
// file was loaded.
using tDebugHostCallback = void (*)(intptr_t userData, int32_t code, const char* text);

// A debug key's value and how often it was asked for since it was set.
struct sDebugKey {
    double fValue = 0;
    int32_t fCount = 0;
};

class CDebugManager {
public:
    static constexpr size_t kMaxPendingEntries = 500;
    static constexpr size_t kMaxTextLength = 999;
    // What key tables show for the switch keys and for keys that are not set.
    static constexpr double kMarkerValue = 0.123456789;
    // Typed console lines kept for recall.
    static constexpr uint32_t kHistoryLines = 50;

    explicit CDebugManager(const char* logFileName);
    CDebugManager(const CDebugManager&) = delete;
    CDebugManager& operator=(const CDebugManager&) = delete;
    virtual ~CDebugManager();

    // printf-style, cut at kMaxTextLength characters. Log writes every entry to the log file (on
    // standard output when the file cannot be written); Message only while AutoSave is on;
    // ListMessage never. All three add the text as a log entry.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ListMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Keeps the text among the last kMaxPendingEntries pending entries, tells the host and echoes
    // the text through DebugPrint.
    virtual void AddLogEntry(const std::string& text);
    // Moves the oldest pending entry to the end of the log list and answers its index there;
    // -1 when nothing is pending.
    int32_t TakePendingEntry();
    // The log list's line at the index; empty when out of range.
    std::string GetLogEntry(int32_t index) const;
    // Takes every pending entry into the log list and writes the list, one line per entry
    // followed by a zero byte, CR and LF, replacing the file or appended to it. 1 written,
    // 0 nothing to write (the file is still created or emptied), -1 failed.
    int16_t SaveLog(const CFileSpec& fileSpec, bool append);
    // SaveLog into the application-support folder under `name` with ".txt" (or "DebugLog.txt"),
    // then, when asked and something was written, ClearLog.
    int16_t SaveLogAs(const std::string& name, bool append, bool clear);
    // Empties the log list and adds "Log cleared!" as a log entry.
    void ClearLog();
    // Lines logged while a recorder is attached are also kept in its list (the first
    // kMaxRecordedLines of them), whichever thread logs them. Attach and detach through
    // CLogRecorder.
    static constexpr size_t kMaxRecordedLines = 200;
    void AttachRecorder(std::vector<std::string>* lines);
    void DetachRecorder(std::vector<std::string>* lines);
    // A copy of an attached recorder's list, taken while no line is added.
    std::vector<std::string> RecordedLines(const std::vector<std::string>& lines) const;
    // Installs (or with null removes) the host callback; a new one hears code 0 at once unless
    // NoAutoRefresh is on. Callbacks run on the logging thread with the pending mutex held, so
    // they must not log.
    void SetCallback(tDebugHostCallback function, intptr_t userData);
    void NotifyHost(const std::string& text);
    // The log file's name inside the "Logs" folder; null changes nothing. The file's path is
    // fixed by the first write that finds the application-support folder known.
    void SetLogFileName(const char* name);
    std::string GetLogFileName() const;

    // Debug keys: names are case-insensitive (stored lower-cased); a key is set when present,
    // whatever its value. Each query adds 1 to the key's reference count.
    bool LookupKey(const std::string& name, double& value);
    bool IsKeySet(const std::string& name);
    double GetKeyValue(const std::string& name);
    // The value rounded half away from zero to a 32-bit integer (clamped to its range), 0 when
    // the key is not set.
    int32_t GetKeyIntValue(const std::string& name);
    // As GetKeyIntValue, but `value` is written only when the key is set.
    bool GetKeyInt(const std::string& name, int32_t& value);
    bool GetKeyInteger(const std::string& name, int32_t& value) { return GetKeyInt(name, value); }
    // Presence among the default keys (no lock) or the active keys, without counting.
    bool HasKey(const std::string& name, bool defaults);
    // Lower-cases the caller's name in place and stores the key with a count of 0. With echo its
    // listing line becomes a log entry (never for the switch keys and the log-header key).
    void SetKey(std::string& name, bool echo, double value);
    // Lower-cases the caller's name in place and removes the key; with echo a removal is
    // reported as a log entry (never for the switch keys).
    void RemoveKey(std::string& name, bool echo);
    // Value and count of a default or active key, without counting; the marker value and 0 for
    // the switch keys and for keys that are not there.
    void GetKeyInfo(const std::string& name, bool defaults, double& value, int32_t& count);
    // Brings the AutoSave and NoAutoRefresh switches in line with their keys ("autosave",
    // "noautorefresh", or both for an empty name) and reports them as log entries.
    void ReportSwitches(const std::string& name);
    // The console's key listing, one log entry per key. Qualifier letters: "a" all keys (only
    // without a name), "l" names containing the name or the second name, "c" the help on
    // commands instead, "r" only keys asked for since they were set. Without "a" and "l" a name
    // lists that key (and the second name's), a name and a later second name the keys between
    // them. 1 when something was listed, else 0.
    int16_t ListKeys(const std::string& command, const std::string& qualifiers, const std::string& name,
                     const std::string& secondName);
    // Reports a console command that could not run: the error ("Invalid command!" when empty)
    // and the command line as it was understood.
    void ReportCommandError(const std::string& error, const std::string& command, const std::string& qualifiers,
                            const std::string& name, const std::string& secondName);
    // The console's help on keys and commands, loaded on first use; 1 when something was shown.
    // Qualifiers: "reload" reads the help file again; "todo" lists the key entries still to be
    // written; else letters "a" all, "l" like, "c" commands, "t" topics, "s" short.
    virtual int16_t CommandHelp(const std::string& command, const std::string& qualifiers, const std::string& name,
                                const std::string& secondName);

    // The debug console ---------------------------------------------------------------------------
    // Runs one typed line: "set", "unset", "list", "help", "todo", "loadkeys" ("load"),
    // "savekeys", "autoload", "savelog", "save" and "gdebugvalue". Every answer is a log entry.
    // The handler's result, -1 after an error report.
    int16_t ExecuteCommand(const std::string& line);
    // Moves through the last typed lines, towards the newer ones or the older ones, and answers
    // the line there; empty when there is none.
    std::string StepHistory(bool newer);
    int16_t CommandSet(const std::string& command, const std::string& qualifiers, const std::string& name,
                       const std::string& secondName);
    int16_t CommandUnset(const std::string& command, const std::string& qualifiers, const std::string& name,
                         const std::string& secondName);
    int16_t CommandTodo(const std::string& command, const std::string& qualifiers, const std::string& name,
                        const std::string& secondName);
    int16_t CommandLoadKeys(const std::string& command, const std::string& qualifiers, const std::string& name,
                            const std::string& secondName);
    int16_t CommandSaveKeys(const std::string& command, const std::string& qualifiers, const std::string& name,
                            const std::string& secondName);
    int16_t CommandAutoLoad(const std::string& command, const std::string& qualifiers, const std::string& name,
                            const std::string& secondName);
    int16_t CommandSaveLog(const std::string& command, const std::string& qualifiers, const std::string& name,
                           const std::string& secondName);
    // "index=value" assignments to debugValue, separated by "," or "."; "r" sets every value to
    // zero first, "l" lists the values that are not zero.
    int16_t CommandDebugValue(const std::string& qualifiers, const std::string& text);
    // Writes the directory report of a TIFF-structured file: beside it as "<name>_IFDReport.txt"
    // with `beside`, else as "IFDReport_<name>.txt" in the application-support folder. Answers the
    // report's path as a new CFileSpec that the caller deletes; null when the file is missing, is
    // no TIFF file or no report could be written.
    CFileSpec* MakeIFDReport(const CFileSpec& fileSpec, bool beside);

    // The console's help ---------------------------------------------------------------------------
    // Reads "debugHelpEdited.xml", else "debugHelp.xml", from the folder that "debugHelpPath"
    // names. Quiet, a missing or unreadable file is told to the host (code 2) instead of the log.
    void LoadHelp(bool quiet);
    // Writes the help whole into "debugHelpEdited.xml"; false (told to the host in quiet mode, code
    // 3) when there is no help folder or the file cannot be written. The old file then stays.
    bool SaveHelp(bool quiet);
    // Help entries of a key editor. Names are trimmed; command names become "#" and the command.
    bool HasHelpEntry(const std::string& name, bool command);
    // Kinds: 0 an active key, 1 a default key (value and count of that key), 2 a command. The
    // description lines, each ended by "\n"; `secondText` gets the topic, or a command's summary.
    std::string GetHelpEntry(const std::string& name, int32_t kind, std::string& secondText, double& value,
                             int32_t& count);
    // Stores the entry (the text's lines after the topic) and saves the help.
    void SetHelpEntry(const std::string& name, const std::string& topic, const std::string& text, bool command);
    void RemoveHelpEntry(const std::string& name, bool command);

    // Key files: an XML property list mapping each key's name to its value (counts are not
    // kept). LoadKeys replaces the active keys with the file's, or adds them with `append`, and
    // answers whether the file held any key; SaveKeys writes the active keys and answers whether
    // there was any. Both list the outcome as log entries.
    bool LoadKeys(const CFileSpec& fileSpec, bool append);
    bool SaveKeys(const CFileSpec& fileSpec);
    // "DebugKeys.xml" and "DebugKeysAutoLoad.xml" in the application-support folder.
    static CFileSpec GetKeysSpec();
    static CFileSpec GetAutoLoadKeysSpec();

    // The default keys of the key file. ReadDefaultKeys reads them from "DebugKeysAutoLoad.xml",
    // which it consumes (its keys become "DebugKeys.xml" with "autoload" added), or else from
    // "DebugKeys.xml"; it tells whether they ask to be loaded at start-up and answers whether the
    // file held any key. LoadDefaultKeys makes them the active keys, or adds them with `append`,
    // and answers 0.
    virtual bool ReadDefaultKeys(bool& autoload);
    virtual int32_t LoadDefaultKeys(bool append);
    // Writes the default keys into "DebugKeys.xml"; true when at least one key was written.
    bool SaveDefaultKeys();
    // Change one default key and rewrite the file (RemoveDefaultKey only when it removed one).
    bool SetDefaultKey(const std::string& name, double value);
    bool RemoveDefaultKey(const std::string& name);

    // Tables for a key editor. The switch keys, and keys not set, carry the marker value.
    // GetDefaultKeyTable: the default keys whose name contains the filter (all for an empty one).
    std::map<std::string, sDebugKey> GetDefaultKeyTable(const std::string& filter);
    // The active keys whose name contains the filter; or, with `commands` or with `topic` and a
    // filter, or without `active`, the help's entries: commands, or keys matched by name (and
    // by topic line with `topic`), with their active records, only set keys with `active`.
    std::map<std::string, sDebugKey> GetKeyTable(const std::string& filter, bool commands, bool topic, bool active);

    // "name", padded to column 30, the value, and when asked for, padded to column 50, the count.
    static std::string FormatKeyLine(const std::string& name, const sDebugKey& key);
    // The value with a decimal comma, up to ten decimals, without trailing zeros.
    static std::string FormatKeyValue(double value);

protected:
    // The console's help: entries named by key, or "#" and the command, each a list of lines
    // whose first is the topic ("command" for a command). Null until help is loaded.
    std::unique_ptr<CStringListArray> fHelp;

private:
    std::string GetLogFilePath();
    bool WriteLogFile(const std::string& text, bool fromLog);
    void ReportSwitch(std::atomic<bool>& on, bool wanted, const char* const texts[4]);
    // Empties the active keys but for the log-header key, and says so; the caller holds the key
    // mutex.
    void ClearActiveKeys();
    void FinishKeyLoading();
    // Calls the host callback, when there is one, with a code about the help.
    void NotifyHelpHost(int32_t code);

    tDebugHostCallback fCallback = nullptr;
    intptr_t fUserData = 0;
    CXMutex* fPendingMutex;
    CXMutex* fLogFileMutex;
    CXMutex* fKeyMutex;
    std::deque<std::string> fPending;
    std::vector<std::vector<std::string>*> fRecorders;
    std::vector<std::string> fLogList;
    std::map<std::string, sDebugKey> fActiveKeys;
    std::map<std::string, sDebugKey> fDefaultKeys;
    std::atomic<bool> fAutoSave{false};
    std::atomic<bool> fNoAutoRefresh{false};
    std::string fLogFileName;
    std::string fLogFilePath;
    // The console's last typed lines.
    std::unique_ptr<CCommandoStack> fHistory;
};

// The global manager, made before the program's entry runs; null after DeleteDebugManager.
extern CDebugManager* gDebugManager;

// printf-style into 1,000 bytes, then the finished text, unchanged, to the global manager's
// Message or Log; nothing without a global manager.
// Keeps what the global manager logs from its making to its end: a job's own account of
// what went wrong.
class CLogRecorder {
public:
    CLogRecorder();
    CLogRecorder(const CLogRecorder&) = delete;
    CLogRecorder& operator=(const CLogRecorder&) = delete;
    ~CLogRecorder();
    // The first line that names a failure (FirstFailureLine); empty when none was logged.
    std::string FirstFailure(const std::function<bool(const std::string&)>& passOver = {}) const;

private:
    CDebugManager* fManager;
    std::vector<std::string> fLines;
};

// Of the lines, the first that is not a warning (every conversion may warn), so the first
// failure, and not one `passOver` accepts; else the first warning; empty when there is neither.
// A text the catalogue lacks is never what failed.
std::string FirstFailureLine(const std::vector<std::string>& lines,
                             const std::function<bool(const std::string&)>& passOver = {});

void DebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Names the application's log file and logs "Launching".
void StartApplicationLog(const char* name);
void DeleteDebugManager();

// Whether the global manager has the key (counts as a query); false without a manager.
bool IsDebugKeySet(const char* name);
// The key's value, 0 when it is not set or there is no manager (counts as a query).
double GetDebugKeyValue(const char* name);

// The developer debug values, numbered switches read by several stages (all 0 but entry 36).
constexpr int32_t kDebugValueCount = 51;
extern uint16_t debugValue[kDebugValueCount];
