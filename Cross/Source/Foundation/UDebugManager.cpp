/*
 * Collects the program's log and holds its debug keys. Log, Message and ListMessage format a text
 * and hand it to AddLogEntry, which queues it, copies it to attached recorders and signals the
 * host; TakePendingEntry later moves queued entries into the list that SaveLog writes. Active keys
 * and default keys are separate maps: ReadDefaultKeys fills the defaults from a file and
 * LoadDefaultKeys makes them active. Where several locks are held here, they are taken in the
 * order log file, keys, pending entries, and methods nest on the same mutex. The free functions at
 * the end do nothing once the manager is deleted.
 */
#include "UDebugManager.h"

#include "UDateTime.h"
#include "UDebugConsole.h"
#include "UDebugPrint.h"
#include "UFileReference.h"
#include "UKeyCoder.h"
#include "UMutex.h"
#include "USafeString.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"
#include "UStringListArray.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
namespace {
// Set once the run's first file entry carried the header with the program's name and version.
constexpr const char* kHeaderKey = "zevrinversionaddedtolog";
// Lower case, as the maps hold names that have passed through LowerCaseAscii.
constexpr const char* kAutoSaveKey = "autosave";
constexpr const char* kNoAutoRefreshKey = "noautorefresh";
constexpr const char* kAutoLoadKey = "autoload";
// This file serves both the console's load and save commands and the default keys. The auto-load
// file below is read once by ReadDefaultKeys and then deleted.
constexpr const char* kKeysFile = "DebugKeys.xml";
constexpr const char* kAutoLoadKeysFile = "DebugKeysAutoLoad.xml";
// A help entry whose first line is this word describes a console command; otherwise that line is
// the topic of a key.
constexpr const char* kCommandTopic = "command";

// What ReportSwitches says: the switch stays on, stays off, goes on, goes off.
constexpr const char* kNoAutoRefreshTexts[4] = {
    "Automatic refresh of log is off! (NoAutoRefresh key active)",
    "Automatic refresh of log is on! (NoAutoRefresh key not present)",
    "Automatic refresh of log is turned off! (NoAutoRefresh key added)",
    "Automatic refresh of log is turned on! (NoAutoRefresh key removed)",
};
constexpr const char* kAutoSaveTexts[4] = {
    "Automatic saving of messages is on! (AutoSave key active)",
    "Automatic saving of messages is off! (AutoSave key not present)",
    "Automatic saving of messages turned on! Application messages will be saved in Zevrin.log (AutoSave key added)",
    "Automatic saving of messages turned off! (AutoSave key removed)",
};

// Columns of a key's listing line.
constexpr size_t kValueColumn = 30;
// Where the count starts, unless the value before it is so long that the minimum gap pushes it
// further right.
constexpr size_t kCountColumn = 50;
constexpr size_t kMinimumGap = 5;
constexpr int kDecimals = 10;

// Text longer than kMaxTextLength is cut. The argument list is used up here, so a caller can only
// end it afterwards.
std::string FormatEntry(const char* format, va_list arguments)
{
    char buffer[CDebugManager::kMaxTextLength + 1];
    SafeVFormat(buffer, sizeof buffer, format, arguments);     // cut on a character boundary
    return buffer;
}

// Key editors see these three without a value. SetKey and FormatKeyLine make no exception for
// "autoload", which they show like an ordinary key.
bool IsSwitchKey(const std::string& name)
{
    return name == kAutoSaveKey || name == kNoAutoRefreshKey || name == kAutoLoadKey;
}

// A name of 10 characters gets 20 blanks up to column 30. One of 28 gets the minimum gap of 5
// rather than 2, so its value starts at column 33.
void PadToColumn(std::string& line, size_t column)
{
    line.append(std::max(kMinimumGap, column > line.size() ? column - line.size() : 0), ' ');
}

// The creator and type a saved log receives where the file system keeps them.
constexpr int32_t kSavedLogCreator = 0x6351766E;   // 'cQvn'
constexpr int32_t kSavedLogType = 0x54455854;      // 'TEXT'

using tKeyMap = std::map<std::string, sDebugKey>;

// Key files hold a few hundred keys: kilobytes. Anything far beyond is not a key file, and is not
// parsed into memory.
constexpr uint32_t kMaxKeyFileBytes = 1u << 20;

// An empty part is found in any text, which is why an empty filter gives a whole key table.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Opens a key file for reading; null when there is none. A missing key file is the usual case
// at start-up, so it is not logged.
std::unique_ptr<CStream> OpenKeyFile(CFileSpec fileSpec)
{
    if (!gStreamFactory || !gStreamFactory->Exists(fileSpec))
        return nullptr;
    // The specification was passed by value, so the changed mode does not reach the caller.
    if (fileSpec.GetAccessMode() != CFileSpec::kAccessReadOnlyCheck)
        fileSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
    return std::unique_ptr<CStream>(gStreamFactory->OpenStream(fileSpec));
}

// The key file's dictionary; null when it does not parse (the factory has said why). An empty
// file is refused here: a byte count of 0 would ask the coder for a stored count that is not
// there.
std::unique_ptr<CKeyCoder> ReadKeyFile(CDebugManager& manager, CStream& stream, const std::string& path)
{
    const uint32_t size = stream.GetSize();
    if (size == 0) {
        manager.Message("Key file %s is empty", path.c_str());
        return nullptr;
    }
    // The limit itself is still accepted: 1048576 bytes are read, one byte more is not.
    if (size > kMaxKeyFileBytes) {
        manager.Message("Key file %s is too large (%u bytes); it is not read", path.c_str(), size);
        return nullptr;
    }
    return std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(&stream, size));
}

// kNotOpened has not been logged, while kFailed has. SaveKeys therefore adds a line of its own for
// the first and stays silent for the second.
enum class eKeyFileWrite { kNotOpened, kFailed, kWritten };

// Writes the keys' values, in name order, as the file's property list. The list goes into a new
// file beside the old one, which it replaces only once it is complete: a failed write leaves the
// old keys as they were.
eKeyFileWrite WriteKeyFile(CDebugManager& manager, const CFileSpec& fileSpec, const tKeyMap& keys)
{
    // Reference counts are not written, only values; keys that are loaded again start counting at
    // 0.
    if (!gStreamFactory)
        return eKeyFileWrite::kNotOpened;
    const std::string path = fileSpec.GetPath();
    std::unique_ptr<CReplacingStream> stream(gStreamFactory->NewReplacingStream(fileSpec));
    if (!stream)
        return eKeyFileWrite::kNotOpened;
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    bool written = coder != nullptr;
    if (written) {
        for (const auto& [name, key] : keys)
            coder->PutDouble(name.c_str(), key.fValue);
        // The list is built in memory first, so the file receives it in a single write whose
        // length is the memory stream's position.
        CStreamDirectMemory bytes(nullptr, 4096);
        written = coder->WriteToStream(bytes, false) == 0 &&
                  stream->WriteBytes(bytes.GetBlock(), int32_t(bytes.GetPosition())) == 0;
    }
    // Commit is reached only after the whole list went out; it is the step that puts the new file
    // in the old one's place.
    if (written && stream->Commit() == 0)
        return eKeyFileWrite::kWritten;
    manager.Message("Cannot write the keys into %s", path.c_str());
    return eKeyFileWrite::kFailed;
}

// What a key editor sees of a key: the switches carry the marker value.
sDebugKey TableEntry(const std::string& name, const sDebugKey& key)
{
    return IsSwitchKey(name) ? sDebugKey{CDebugManager::kMarkerValue, 0} : key;
}
}   // namespace

// Created while globals are being initialised, an order C++ leaves open between source files. The
// constructor must therefore not use globals defined elsewhere, such as gSupportFolderSpec.
CDebugManager* gDebugManager = new CDebugManager("Zevrin.log");

CDebugManager::CDebugManager(const char* logFileName)
    : fPendingMutex(NewMutex()),
      fLogFileMutex(NewMutex()),
      fKeyMutex(NewMutex()),
      fLogFileName(logFileName ? logFileName : ""),
      fHistory(std::make_unique<CCommandoStack>(kHistoryLines))
{
}

// No other thread may still be logging or reading keys, since the mutexes go away here.
CDebugManager::~CDebugManager()
{
    delete fPendingMutex;
    delete fLogFileMutex;
    delete fKeyMutex;
}

// Computed by the first write that finds the application-support folder known, then kept for
// the run: a later change of the file name does not move the file. The folder is known once the
// stream factory exists, which also makes the "Logs" folder.
std::string CDebugManager::GetLogFilePath()
{
    // The answer is empty as long as the folder is unknown. WriteLogFile then fails, and the next
    // write tries again.
    if (!fLogFilePath.empty() || gSupportFolderSpec.GetPath().empty() || !gStreamFactory)
        return fLogFilePath;
    CFileSpec fileSpec = gSupportFolderSpec;
    fileSpec.Append("Logs");
    gStreamFactory->EnsureFolder(fileSpec, true);
    fileSpec.Append(fLogFileName.c_str());
    fLogFilePath = fileSpec.GetPath();
    return fLogFilePath;
}

// One entry into the log file; the caller holds the log-file mutex. The run's first entry is
// preceded by a header with the program's name and version: Log puts its text on the header
// line, Message writes the header alone and then its ordinary line. Log stamps ordinary lines
// with milliseconds, Message with the GMT offset.
bool CDebugManager::WriteLogFile(const std::string& text, bool fromLog)
{
    const std::string path = GetLogFilePath();
    // "a+" creates a missing file and writes at its end. The file is opened and closed for each
    // entry, so nothing waits in a buffer between entries.
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "a+");
    if (!file)
        return false;
    const CDateTime now = GetCurrentDateTime();
    const std::string stamp = now.GetDateTimeString(true, false);
    // The marker is an ordinary active key, which is why the code that clears keys has to put it
    // back.
    const bool header = !IsKeySet(kHeaderKey);
    int printed = 0;
    if (header && fromLog)
        printed = std::fprintf(file, "\n\n%s\t%s\t%s\n", stamp.c_str(), GetApplicationNameAndVersion().c_str(),
                               text.c_str());
    else if (fromLog)
        printed = std::fprintf(file, "%s\t%s\n", now.GetLogString().c_str(), text.c_str());
    else {
        if (header)
            printed = std::fprintf(file, "\n\n%s\t%s\n", stamp.c_str(), GetApplicationNameAndVersion().c_str());
        if (printed >= 0)
            printed = std::fprintf(file, "%s\t%s\n", stamp.c_str(), text.c_str());
    }
    // fclose stands first so that the file is closed even when printing failed. Its own result
    // counts too, because buffered text may reach the disk only then.
    const bool written = std::fclose(file) == 0 && printed >= 0;
    // The marker is set after a successful write only, so a failed first entry leaves the header
    // to the next one.
    if (written && header) {
        std::string key = kHeaderKey;
        SetKey(key, false, 0);
    }
    return written;
}

// The log-file mutex is held until the entry is queued as well, so entries made by Log have the
// same order in the file and in the queue. If the file cannot be written, the text goes to
// standard output.
void CDebugManager::Log(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatEntry(format, arguments);
    va_end(arguments);

    CMutexProtector protector(fLogFileMutex);
    if (!WriteLogFile(text, true)) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    AddLogEntry(text);
}

// Unlike Log, this reaches the file only while the autosave switch is on, and nothing is printed
// when the write fails.
void CDebugManager::Message(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatEntry(format, arguments);
    va_end(arguments);

    if (fAutoSave) {
        CMutexProtector protector(fLogFileMutex);
        WriteLogFile(text, false);                  // a file that cannot be written is passed over
    }
    AddLogEntry(text);
}

// Goes to the queue alone; the log file is not touched even with autosave on.
void CDebugManager::ListMessage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatEntry(format, arguments);
    va_end(arguments);
    AddLogEntry(text);
}

// The one entrance to the queue. Queueing, recording and the host's callback happen under the
// pending mutex, so the callback must not wait for another thread that may be logging.
void CDebugManager::AddLogEntry(const std::string& text)
{
    if (!fPendingMutex)
        return;
    CMutexProtector protector(fPendingMutex);
    fPending.push_back(text);
    // The newest entry is kept and the oldest uncollected one is lost once a host stops
    // collecting.
    if (fPending.size() > kMaxPendingEntries)
        fPending.pop_front();
    // A full recorder drops later lines and keeps the first ones, which are those FirstFailure
    // looks for.
    for (std::vector<std::string>* lines : fRecorders)
        if (lines->size() < kMaxRecordedLines)
            lines->push_back(text);
    // Code 0 with an empty text says that entries are waiting; the host fetches them with
    // TakePendingEntry. NotifyHost uses code 1 and passes a text.
    if (!fNoAutoRefresh && fCallback)
        fCallback(fUserData, 0, "");
    DebugPrint(text.c_str());
}

// The list stays the caller's. It must live until DetachRecorder, because AddLogEntry writes
// through the pointer from whichever thread logs.
void CDebugManager::AttachRecorder(std::vector<std::string>* lines)
{
    if (!fPendingMutex || !lines)
        return;
    CMutexProtector protector(fPendingMutex);
    fRecorders.push_back(lines);
}

void CDebugManager::DetachRecorder(std::vector<std::string>* lines)
{
    if (!fPendingMutex)
        return;
    CMutexProtector protector(fPendingMutex);
    std::erase(fRecorders, lines);
}

// The reference is to a list that AddLogEntry may be extending, so it is copied while the lock is
// held.
std::vector<std::string> CDebugManager::RecordedLines(const std::vector<std::string>& lines) const
{
    if (!fPendingMutex)
        return lines;
    CMutexProtector protector(fPendingMutex);
    return lines;
}

// The manager is remembered so that the destructor detaches from the same one. A recorder must be
// gone before DeleteDebugManager runs, or that pointer is left hanging.
CLogRecorder::CLogRecorder() : fManager(gDebugManager)
{
    if (fManager)
        fManager->AttachRecorder(&fLines);
}

CLogRecorder::~CLogRecorder()
{
    if (fManager)
        fManager->DetachRecorder(&fLines);
}

std::string CLogRecorder::FirstFailure(const std::function<bool(const std::string&)>& passOver) const
{
    // Lines may still arrive from other threads: the list is copied under the manager's lock.
    return FirstFailureLine(fManager ? fManager->RecordedLines(fLines) : fLines, passOver);
}

// Any line that is not a warning counts as a failure unless passOver takes it out. For "A -
// Warning! low" followed by "Cannot open" the answer is "Cannot open"; with warnings alone it is
// the first of them, and with no line left it is empty.
std::string FirstFailureLine(const std::vector<std::string>& lines,
                             const std::function<bool(const std::string&)>& passOver)
{
    std::string first, firstWarning;
    for (const std::string& line : lines) {
        // rfind with position 0 can match at the start only, so this is a test for a prefix. An
        // empty passOver is not called.
        if (line.rfind("Missing localizable string", 0) == 0 || (passOver && passOver(line)))
            continue;
        // "Warning!" or "Warning:" leads the text, or follows the class and method that logged.
        const bool warning = line.rfind("Warning", 0) == 0 || line.find(" - Warning!") != std::string::npos ||
                             line.find(" - Warning:") != std::string::npos;
        if (warning && firstWarning.empty())
            firstWarning = line;
        else if (!warning && first.empty())
            first = line;
    }
    return first.empty() ? firstWarning : first;
}

// Moves the oldest waiting entry into the log list and answers its index there, for GetLogEntry,
// or -1 when none is waiting. Both locks are held, so no other thread finds the entry missing from
// both lists.
int32_t CDebugManager::TakePendingEntry()
{
    if (!fLogFileMutex || !fPendingMutex)
        return -1;
    CMutexProtector fileProtector(fLogFileMutex);
    CMutexProtector pendingProtector(fPendingMutex);
    if (fPending.empty())
        return -1;
    fLogList.push_back(std::move(fPending.front()));
    fPending.pop_front();
    return int32_t(fLogList.size() - 1);
}

// Answers a copy, which stays valid after ClearLog; an index outside the list gives an empty text.
std::string CDebugManager::GetLogEntry(int32_t index) const
{
    CMutexProtector protector(fLogFileMutex);
    return index >= 0 && size_t(index) < fLogList.size() ? fLogList[size_t(index)] : std::string();
}

// Appending writes onto the end of the file. Replacing writes a new file that takes the old
// one's place once complete, so that a failed save leaves the old file as it was.
int16_t CDebugManager::SaveLog(const CFileSpec& fileSpec, bool append)
{
    // Held to the end, so the list cannot change while it is written. TakePendingEntry takes the
    // same mutex again inside.
    CMutexProtector protector(fLogFileMutex);
    const std::string path = fileSpec.GetPath();
    std::unique_ptr<CStream> stream;
    CReplacingStream* replacing = nullptr;
    if (gStreamFactory && !path.empty()) {
        if (append) {
            const CFileSpec target(path.c_str(), CFileSpec::kAccessReadWrite, kSavedLogCreator, kSavedLogType);
            stream.reset(gStreamFactory->OpenStream(target));
        } else {
            // The stream pointer owns the object; the second pointer is kept to reach Commit and
            // must not be used after the reset below.
            stream.reset(replacing = gStreamFactory->NewReplacingStream(fileSpec));
        }
    }
    if (!stream) {
        AddLogEntry("File not found: " + path);
        return -1;
    }
    // Entries still waiting belong to the saved log too, so the queue is emptied into the list
    // first.
    while (TakePendingEntry() >= 0) {
    }
    if (append)
        stream->SetPosition(stream->GetSize());
    // Each line with its terminating zero byte, then CR and LF.
    std::string lines;
    // "ab" becomes five bytes: the two letters, the zero byte, CR and LF.
    for (const std::string& line : fLogList)
        lines.append(line).append(1, '\0').append("\r\n");
    // The size is checked before it is narrowed, as WriteBytes takes a signed 32-bit length.
    bool written = lines.size() <= uint32_t(INT32_MAX) && stream->WriteBytes(lines.data(), int32_t(lines.size())) == 0;
    if (replacing)
        written = written && replacing->Commit() == 0;
    else
        stream->Flush();
    // Closes the file before the outcome is logged.
    stream.reset();
    if (!written) {
        AddLogEntry("CDebugManager::SaveLog - cannot write " + path);
        return -1;
    }
    // An empty log still leaves an empty or unchanged file behind, but is answered with 0 and no
    // message.
    if (fLogList.empty())
        return 0;
    // Queued after the file was written, so this line appears in the next save and not in this
    // one.
    AddLogEntry("Log saved in: " + fileSpec.ActualName(true));
    return 1;
}

// An empty name means the same file as the console's "savelog"; any other name gets the extension
// "txt".
int16_t CDebugManager::SaveLogAs(const std::string& name, bool append, bool clear)
{
    CFileSpec fileSpec = gSupportFolderSpec;
    fileSpec.Append(name.empty() ? "DebugLog.txt" : SetFileExtension(name, "txt").c_str());
    const int16_t result = SaveLog(fileSpec, append);
    // The list is dropped only after a save that wrote entries, so a failed one loses nothing.
    if (result == 1 && clear)
        ClearLog();
    return result;
}

// Entries still in the queue are not affected. The closing message goes into that queue and so
// becomes the first line after the cleared ones, unless others are waiting already.
void CDebugManager::ClearLog()
{
    {
        CMutexProtector protector(fLogFileMutex);
        fLogList.clear();
    }
    AddLogEntry("Log cleared!");
}

// Function and data are exchanged together under the mutex AddLogEntry calls them with, so a new
// function never gets the old data. The call afterwards lets a new host collect what was queued
// before it came; a null function ends the signals.
void CDebugManager::SetCallback(tDebugHostCallback function, intptr_t userData)
{
    {
        CMutexProtector protector(fPendingMutex);
        fCallback = function;
        fUserData = userData;
    }
    if (!fNoAutoRefresh && function)
        function(userData, 0, "");
}

// The noautorefresh switch does not hold this back, unlike the signals for new entries.
void CDebugManager::NotifyHost(const std::string& text)
{
    CMutexProtector protector(fPendingMutex);
    if (fCallback)
        fCallback(fUserData, 1, text.c_str());
}

// A null name keeps the present one. The name counts only until GetLogFilePath has settled the
// path.
void CDebugManager::SetLogFileName(const char* name)
{
    if (!name)
        return;
    CMutexProtector protector(fLogFileMutex);
    fLogFileName = name;
}

std::string CDebugManager::GetLogFileName() const
{
    CMutexProtector protector(fLogFileMutex);
    return fLogFileName;
}

// A hit raises the key's count, which "list -r" relies on; a miss leaves value untouched.
bool CDebugManager::LookupKey(const std::string& name, double& value)
{
    if (!fKeyMutex)
        return false;
    const std::string key = LowerCaseAscii(name);
    CMutexProtector protector(fKeyMutex);
    const auto found = fActiveKeys.find(key);
    if (found == fActiveKeys.end())
        return false;
    // Keys asked for on every pixel would overflow a counter that wraps.
    if (found->second.fCount < std::numeric_limits<int32_t>::max())
        ++found->second.fCount;
    value = found->second.fValue;
    return true;
}

// Counts as a reference to the key. HasKey asks the same without counting.
bool CDebugManager::IsKeySet(const std::string& name)
{
    double value = 0;
    return LookupKey(name, value);
}

// A missing key and a key stored as 0 both answer 0; IsKeySet tells them apart.
double CDebugManager::GetKeyValue(const std::string& name)
{
    double value = 0;
    return LookupKey(name, value) ? value : 0;
}

// Lower-cases the caller's string, which CommandSet uses for its comparison afterwards. Setting a
// key that is there already replaces its value and starts its count at 0 again.
void CDebugManager::SetKey(std::string& name, bool echo, double value)
{
    if (!fKeyMutex)
        return;
    name = LowerCaseAscii(name);
    const sDebugKey key{value, 0};
    {
        CMutexProtector protector(fKeyMutex);
        fActiveKeys[name] = key;
    }
    // The switches have their own texts and the header marker is internal, so none of them is
    // echoed.
    if (echo && name != kAutoSaveKey && name != kNoAutoRefreshKey && name != kHeaderKey)
        AddLogEntry("     " + FormatKeyLine(name, key));
}

// The name is lower-cased in the caller's string here too. Nothing is logged for a key that was
// not set.
void CDebugManager::RemoveKey(std::string& name, bool echo)
{
    if (!fKeyMutex)
        return;
    name = LowerCaseAscii(name);
    bool removed = false;
    {
        CMutexProtector protector(fKeyMutex);
        removed = fActiveKeys.erase(name) != 0;
    }
    if (removed && echo && name != kAutoSaveKey && name != kNoAutoRefreshKey)
        AddLogEntry("     removed: " + name);
}

// Looks without counting, so showing a key does not make it appear referred to. Switches and
// missing keys both give the marker value and a count of 0.
void CDebugManager::GetKeyInfo(const std::string& name, bool defaults, double& value, int32_t& count)
{
    value = kMarkerValue;
    count = 0;
    const std::string key = LowerCaseAscii(name);
    if (IsSwitchKey(key))
        return;
    // The key mutex belongs to the active keys; the default keys are read without it.
    CMutexProtector protector(defaults ? nullptr : fKeyMutex);
    const std::map<std::string, sDebugKey>& keys = defaults ? fDefaultKeys : fActiveKeys;
    const auto found = keys.find(key);
    if (found != keys.end()) {
        value = found->second.fValue;
        count = found->second.fCount;
    }
}

// A switch that goes off is cleared before its text is added and one that goes on is set after
// it, so that a host hears either text.
void CDebugManager::ReportSwitch(std::atomic<bool>& on, bool wanted, const char* const texts[4])
{
    // The switch is compared with the state the keys ask for, which gives the four texts their
    // order: stays on, stays off, goes on, goes off.
    if (wanted == on) {
        AddLogEntry(texts[wanted ? 0 : 1]);
    } else if (wanted) {
        AddLogEntry(texts[2]);
        on = true;
    } else {
        on = false;
        AddLogEntry(texts[3]);
    }
}

// Brings the two flags into line with the active keys, since SetKey and RemoveKey do not touch
// them. An empty name handles both switches.
void CDebugManager::ReportSwitches(const std::string& name)
{
    const std::string which = LowerCaseAscii(name);
    if (which.empty() || which == kNoAutoRefreshKey)
        ReportSwitch(fNoAutoRefresh, IsKeySet(kNoAutoRefreshKey), kNoAutoRefreshTexts);
    if (which.empty() || which == kAutoSaveKey)
        ReportSwitch(fAutoSave, IsKeySet(kAutoSaveKey), kAutoSaveTexts);
}

int32_t CDebugManager::GetKeyIntValue(const std::string& name)
{
    int32_t value = 0;
    GetKeyInt(name, value);
    return value;
}

// Half away from zero: 2.5 gives 3, -2.5 gives -3. Values beyond the 32-bit range are clamped
// and a NaN gives 0, where a plain conversion would be undefined.
bool CDebugManager::GetKeyInt(const std::string& name, int32_t& value)
{
    double stored = 0;
    if (!LookupKey(name, stored))
        return false;
    const double rounded = std::trunc(stored > 0 ? stored + 0.5 : stored - 0.5);
    // NaN has to be caught before the clamp, whose comparisons are false for it and would let it
    // through to the conversion.
    if (std::isnan(rounded))
        value = 0;
    else
        value = int32_t(std::clamp(rounded, double(std::numeric_limits<int32_t>::min()),
                                   double(std::numeric_limits<int32_t>::max())));
    return true;
}

// Leaves the reference count alone, which suits editors that merely show keys.
bool CDebugManager::HasKey(const std::string& name, bool defaults)
{
    const std::string key = LowerCaseAscii(name);
    if (defaults)
        return fDefaultKeys.count(key) != 0;
    if (!fKeyMutex)
        return false;
    CMutexProtector protector(fKeyMutex);
    return fActiveKeys.count(key) != 0;
}

int16_t CDebugManager::ListKeys(const std::string& command, const std::string& qualifiers,
                                const std::string& givenName, const std::string& givenSecondName)
{
    const std::string name = LowerCaseAscii(givenName);
    const std::string secondName = LowerCaseAscii(givenSecondName);
    bool all = false, like = false, commands = false, referred = false, invalid = false;
    for (const char letter : qualifiers) {
        switch (letter) {
        // "a" means the whole list, so it contradicts a given name.
        case 'a': all = name.empty(); invalid = invalid || !name.empty(); break;
        case 'l': like = true; break;
        case 'c': commands = true; break;
        case 'r': referred = true; break;
        default: invalid = true; break;
        }
    }
    const char* error = nullptr;
    if (invalid || (commands && referred) || (all && like))
        error = "Invalid qualifier!";
    else if (like && name.empty())
        error = "Name missing!";
    if (error) {
        ReportCommandError(error, command, qualifiers, givenName, givenSecondName);
        return 0;
    }
    // Remembered because all is widened below to cover a missing name, while the closing message
    // depends on whether "a" was typed.
    const bool askedAll = all;
    all = all || name.empty();

    if (commands) {
        if (all)
            return CommandHelp(command, "csa", "", "");
        return CommandHelp(command, like ? "csl" : "cs", name, secondName);
    }

    if (!fKeyMutex)
        return 0;
    CMutexProtector protector(fKeyMutex);
    // "list b d" shows the names from "b" to "d" inclusive. "list d b" is no range and shows just
    // the keys named exactly "d" or "b".
    const bool range = !all && !like && secondName > name;
    int16_t result = 0;
    for (const auto& [key, record] : fActiveKeys) {
        if (range && key > secondName)
            break;
        bool match = all;
        if (range)
            match = key >= name;
        else if (like)
            match = Contains(key, name) || (!secondName.empty() && Contains(key, secondName));
        else if (!all)
            match = key == name || (!secondName.empty() && key == secondName);
        // The two log switches appear in a full list only.
        if (!all && (key == kAutoSaveKey || key == kNoAutoRefreshKey))
            match = false;
        if (referred && record.fCount <= 0)
            match = false;
        if (match) {
            AddLogEntry("     " + FormatKeyLine(key, record));
            result = 1;
            // A single exact name can match once, so the search ends here.
            if (!all && !range && !like && key == name && secondName.empty())
                break;
        }
    }
    if (result == 0) {
        if (fActiveKeys.empty())
            AddLogEntry("     No active keys!");
        else if (askedAll && referred)
            AddLogEntry("     No active keys referred!");
        else
            AddLogEntry("     No keys found!");
    }
    return result;
}

// With an empty error, command "save" and qualifier "x" the line reads "Invalid command! : save
// -x" after five blanks.
void CDebugManager::ReportCommandError(const std::string& error, const std::string& command,
                                       const std::string& qualifiers, const std::string& name,
                                       const std::string& secondName)
{
    std::string line = "     " + (error.empty() ? std::string("Invalid command!") : error) + " : ";
    line += command.empty() ? "cmd??" : command;
    if (!qualifiers.empty())
        line += " -" + qualifiers;
    if (!name.empty())
        line += " " + name;
    if (!secondName.empty())
        line += " " + secondName;
    AddLogEntry(line);
}

CFileSpec CDebugManager::GetKeysSpec()
{
    CFileSpec fileSpec = gSupportFolderSpec;
    fileSpec.Append(kKeysFile);
    return fileSpec;
}

CFileSpec CDebugManager::GetAutoLoadKeysSpec()
{
    CFileSpec fileSpec = gSupportFolderSpec;
    fileSpec.Append(kAutoLoadKeysFile);
    return fileSpec;
}

// Does not lock: LoadKeys and LoadDefaultKeys hold the key mutex around it. The header marker is
// copied before the clear, which invalidates the iterator, and put back so that the log file gets
// no second header.
void CDebugManager::ClearActiveKeys()
{
    const auto header = fActiveKeys.find(kHeaderKey);
    const bool keepHeader = header != fActiveKeys.end();
    const sDebugKey headerKey = keepHeader ? header->second : sDebugKey{};
    fActiveKeys.clear();
    if (keepHeader)
        fActiveKeys[kHeaderKey] = headerKey;
    AddLogEntry("Debug setting cleared");
}

// Loading sets keys without echo and without touching the flags, so the list is shown and the
// switches are adjusted here, once the key mutex has been released.
void CDebugManager::FinishKeyLoading()
{
    ListKeys("list", "a", "", "");
    ReportSwitches("");
}

bool CDebugManager::LoadKeys(const CFileSpec& fileSpec, bool append)
{
    const std::string path = fileSpec.GetPath();
    std::unique_ptr<CStream> stream = OpenKeyFile(fileSpec);
    if (!stream) {
        // A file that is there but does not open (no permission, a folder) is not called missing:
        // the stream's own log line gives the reason.
        const bool exists = gStreamFactory && gStreamFactory->Exists(fileSpec);
        AddLogEntry((exists ? "File cannot be opened: " : "File not found: ") + path);
        return false;
    }
    bool loaded = false;
    if (std::unique_ptr<CKeyCoder> coder = ReadKeyFile(*this, *stream, path); coder && fKeyMutex) {
        AddLogEntry((append ? "Adding keys from file: " : "Loading keys from file: ") + path);
        // Held across clearing and refilling, so another thread does not find a half-loaded set.
        // SetKey locks the same mutex again for each key.
        CMutexProtector protector(fKeyMutex);
        if (!append)
            ClearActiveKeys();
        for (const std::string& key : coder->GetKeys()) {
            loaded = true;
            // SaveKeys writes the marker along with the other active keys. Taking it from the file
            // would make this run believe that its header is already in the log.
            if (key == kHeaderKey)
                continue;
            std::string name = key;
            // The value is asked for under the file's spelling, while SetKey lower-cases its own
            // copy of the name.
            SetKey(name, false, coder->GetDouble(key.c_str()));
        }
    }
    FinishKeyLoading();
    return loaded;
}

bool CDebugManager::SaveKeys(const CFileSpec& fileSpec)
{
    tKeyMap keys;
    if (fKeyMutex) {
        CMutexProtector protector(fKeyMutex);
        // The keys are copied and the mutex released before writing. WriteKeyFile may log through
        // Message, which can take the log-file mutex, and WriteLogFile takes the key mutex inside
        // that one; holding both the other way round could deadlock.
        keys = fActiveKeys;
    }
    switch (WriteKeyFile(*this, fileSpec, keys)) {
    case eKeyFileWrite::kNotOpened:
        AddLogEntry("File not found: " + fileSpec.GetPath());
        return false;
    case eKeyFileWrite::kFailed:
        return false;
    case eKeyFileWrite::kWritten:
        break;
    }
    AddLogEntry("Keys saved in: " + fileSpec.ActualName(true));
    // False for an empty set even though the file was written.
    return !keys.empty();
}

// A file that does not parse is left alone, as is "DebugKeys.xml" then: consuming a damaged
// auto-load file would lose its keys, and writing the defaults would replace the key file with
// "autoload" alone.
bool CDebugManager::ReadDefaultKeys(bool& autoload)
{
    // Fills the default keys and leaves the active ones alone; autoload tells the caller whether
    // the file asks for them to be made active, which LoadDefaultKeys does.
    autoload = false;
    fDefaultKeys.clear();
    const CFileSpec autoLoadSpec = GetAutoLoadKeysSpec();
    std::unique_ptr<CStream> stream = OpenKeyFile(autoLoadSpec);
    // True only for the auto-load file, which is used up by this read; the ordinary key file stays
    // in place.
    const bool consume = stream != nullptr;
    const CFileSpec fileSpec = consume ? autoLoadSpec : GetKeysSpec();
    if (!stream)
        stream = OpenKeyFile(fileSpec);
    if (!stream)
        return false;
    const std::unique_ptr<CKeyCoder> coder = ReadKeyFile(*this, *stream, fileSpec.GetPath());
    if (!coder)
        return false;
    bool found = false;
    for (const std::string& key : coder->GetKeys()) {
        found = true;
        const std::string name = LowerCaseAscii(key);
        fDefaultKeys[name] = {coder->GetDouble(key.c_str()), 0};
        autoload = autoload || name == kAutoLoadKey;
    }
    // The keys move into the ordinary key file together with an "autoload" key. The auto-load file
    // is gone at the next start, and that key then gives the same answer.
    if (consume) {
        autoload = true;
        fDefaultKeys[kAutoLoadKey] = {0, 0};
        const bool saved = SaveDefaultKeys();
        // The file is closed before it is deleted, since some systems refuse to delete an open
        // one. It is kept if the keys could not be saved elsewhere.
        stream.reset();
        if (saved)
            gStreamFactory->DeleteFile(autoLoadSpec);
    }
    return found;
}

int32_t CDebugManager::LoadDefaultKeys(bool append)
{
    AddLogEntry(append ? "Adding default keys " : "Loading default keys");
    if (fKeyMutex) {
        CMutexProtector protector(fKeyMutex);
        if (!append)
            ClearActiveKeys();
        for (const auto& [key, record] : fDefaultKeys) {
            // "autoload" tells how the defaults are to be used and is not itself made active.
            if (key == kAutoLoadKey)
                continue;
            std::string name = key;
            SetKey(name, false, record.fValue);
        }
    }
    FinishKeyLoading();
    return 0;
}

bool CDebugManager::SaveDefaultKeys()
{
    // The file is written in either case, but an empty table answers false. Removing the last
    // default key thus answers false as well, although it is gone.
    return WriteKeyFile(*this, GetKeysSpec(), fDefaultKeys) == eKeyFileWrite::kWritten && !fDefaultKeys.empty();
}

// Changes the defaults and their file; the active key of that name keeps its value until the
// defaults are loaded.
bool CDebugManager::SetDefaultKey(const std::string& name, double value)
{
    fDefaultKeys[LowerCaseAscii(name)] = {value, 0};
    return SaveDefaultKeys();
}

// An unknown name answers false without writing the file.
bool CDebugManager::RemoveDefaultKey(const std::string& name)
{
    if (fDefaultKeys.erase(LowerCaseAscii(name)) == 0)
        return false;
    return SaveDefaultKeys();
}

std::map<std::string, sDebugKey> CDebugManager::GetDefaultKeyTable(const std::string& filter)
{
    const std::string part = LowerCaseAscii(filter);
    tKeyMap table;
    for (const auto& [name, key] : fDefaultKeys)
        if (Contains(name, part))
            table[name] = TableEntry(name, key);
    return table;
}

std::map<std::string, sDebugKey> CDebugManager::GetKeyTable(const std::string& filter, bool commands, bool topic,
                                                            bool active)
{
    const std::string part = LowerCaseAscii(filter);
    tKeyMap table;
    // Active keys can be listed straight from the map. Commands, and a filter that also searches
    // topics, need the help entries, since the key map knows neither.
    if (!commands && !(topic && !part.empty()) && active) {
        CMutexProtector protector(fKeyMutex);
        for (const auto& [name, key] : fActiveKeys)
            if (Contains(name, part))
                table[name] = TableEntry(name, key);
        return table;
    }
    if (!fHelp)
        return table;
    std::vector<std::string> names;
    fHelp->GetNames(names);
    for (std::string entryName : names) {
        const std::vector<std::string>* lines = fHelp->FindList(entryName, nullptr);
        if (!lines || lines->empty())
            continue;
        const bool isCommand = lines->front() == kCommandTopic;
        // A command's entry name starts with "#", which is left out of the table: "#list" is shown
        // as "list".
        const std::string bare = entryName[0] == '#' ? entryName.substr(1) : entryName;
        const std::string subject = LowerCaseAscii(bare);
        if (commands) {
            if (isCommand && Contains(subject, part))
                table[bare] = {kMarkerValue, 0};
            continue;
        }
        // With topic set, a key is also taken when the filter occurs in its topic line and not in
        // its name.
        if (isCommand || !(Contains(subject, part) || (topic && Contains(LowerCaseAscii(lines->front()), part))))
            continue;
        double value = 0;
        int32_t count = 0;
        GetKeyInfo(subject, false, value, count);       // the marker for switches and unset keys
        // HasKey is used because IsKeySet would raise the count of each key shown.
        if (!active || HasKey(subject, false))
            table[bare] = {value, count};
    }
    return table;
}

// "speed" with value 2.5 and count 3 gives the name, 25 blanks, "2,5" from column 30, 17 blanks
// and the count text. A count of 0 is left out, and the two log switches show their name alone.
std::string CDebugManager::FormatKeyLine(const std::string& name, const sDebugKey& key)
{
    std::string line = name;
    if (name == kAutoSaveKey || name == kNoAutoRefreshKey)
        return line;
    PadToColumn(line, kValueColumn);
    line += FormatKeyValue(key.fValue);
    if (key.fCount != 0) {
        PadToColumn(line, kCountColumn);
        line += "   Ref count: " + std::to_string(key.fCount);
    }
    return line;
}

// Digit by digit from the highest place down to the tenth decimal; 5e-11 rounds the last one.
std::string CDebugManager::FormatKeyValue(double value)
{
    // Infinity would never leave the dividing loop below, and NaN has no digits to convert.
    if (!std::isfinite(value))
        return std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    // Half a unit of the tenth decimal is added before the places are counted, so a carry gets its
    // own place: 9.99999999999 becomes 10.00000000004 and is shown as "10".
    double x = std::fabs(value) + 5e-11;
    int places = 1;
    // Brings the highest digit into the units: 125.5 becomes 1.255 with three places.
    for (; x >= 10; ++places)
        x /= 10;
    std::string text = value < 0 ? "-" : "";
    for (int digit = 0; digit < places + kDecimals; ++digit) {
        // The limit of 9 guards against rounding errors that lift the remainder to 10, which would
        // give a character beyond "9".
        const int d = std::min(9, int(x));
        text += char('0' + d);
        x = (x - d) * 10;
        // The decimal sign is a comma, which ParseNumber reads as well as a point.
        if (digit + 1 == places)
            text += ',';
    }
    // The comma stops the removal of zeros, so 100 shrinks from "100,0000000000" to "100," and
    // then loses the comma, while its own zeros stay.
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == ',')
        text.pop_back();
    return text;
}

void DebugMessage(const char* format, ...)
{
    if (!gDebugManager)
        return;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatEntry(format, arguments);
    va_end(arguments);
    // The text is already formatted, so it is passed as an argument of "%s"; used as the format
    // itself, a percent sign in it would be interpreted again.
    gDebugManager->Message("%s", text.c_str());
}

void DebugLog(const char* format, ...)
{
    if (!gDebugManager)
        return;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatEntry(format, arguments);
    va_end(arguments);
    gDebugManager->Log("%s", text.c_str());
}

void StartApplicationLog(const char* name)
{
    if (!gDebugManager)
        return;
    // The name has to be set before the first Log, which fixes the file's path for the run.
    gDebugManager->SetLogFileName(name);
    gDebugManager->Log("Launching");
}

void DeleteDebugManager()
{
    delete gDebugManager;
    // Cleared so that the free functions find no manager and return; they would otherwise use a
    // deleted one.
    gDebugManager = nullptr;
}

// Counts as a reference to the key, like IsKeySet; a null name answers false.
bool IsDebugKeySet(const char* name)
{
    return gDebugManager && name && gDebugManager->IsKeySet(name);
}

double GetDebugKeyValue(const char* name)
{
    return gDebugManager && name ? gDebugManager->GetKeyValue(name) : 0;
}

// The last entry starts at 1, so "gdebugvalue" lists it before anything was set. A reset with "-r"
// turns it to 0 too and does not bring back this starting state.
uint16_t debugValue[kDebugValueCount] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
