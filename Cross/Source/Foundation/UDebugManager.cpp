#include "UDebugManager.h"

#include "UDateTime.h"
#include "UDebugPrint.h"
#include "UFileSpec.h"
#include "UMutex.h"
#include "USafeString.h"
#include "UStringHelpers.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include <unistd.h>

// Makes the last component of a folder's path when it is missing; the platform provides it.
bool EnsureFolder(const CFileSpec& fileSpec, bool create);

namespace {
// Set once the run's first file entry carried the header with the program's name and version.
constexpr const char* kHeaderKey = "zevrinversionaddedtolog";
constexpr const char* kAutoSaveKey = "autosave";
constexpr const char* kNoAutoRefreshKey = "noautorefresh";
constexpr const char* kAutoLoadKey = "autoload";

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
constexpr size_t kCountColumn = 50;
constexpr size_t kMinimumGap = 5;
constexpr int kDecimals = 10;

std::string FormatEntry(const char* format, va_list arguments)
{
    char buffer[CDebugManager::kMaxTextLength + 1];
    SafeVFormat(buffer, sizeof buffer, format, arguments);     // cut on a character boundary
    return buffer;
}

bool IsSwitchKey(const std::string& name)
{
    return name == kAutoSaveKey || name == kNoAutoRefreshKey || name == kAutoLoadKey;
}

void PadToColumn(std::string& line, size_t column)
{
    line.append(std::max(kMinimumGap, column > line.size() ? column - line.size() : 0), ' ');
}

// Where SaveLog writes: straight onto the end of the file, or into a new file beside it that
// takes its place once complete, so that a failed save leaves the old file as it was.
std::string SaveTarget(const std::string& path, bool append)
{
    return append ? path : path + ".partial";
}

bool FinishSave(std::FILE* file, const std::string& path, bool append, bool written)
{
    if (!append)
        written = written && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    written = std::fclose(file) == 0 && written;
    if (append)
        return written;
    const std::string temporary = SaveTarget(path, append);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}
}   // namespace

CDebugManager* gDebugManager = new CDebugManager("Zevrin.log");

CDebugManager::CDebugManager(const char* logFileName)
    : fPendingMutex(NewMutex()),
      fLogFileMutex(NewMutex()),
      fKeyMutex(NewMutex()),
      fLogFileName(logFileName ? logFileName : "")
{
}

CDebugManager::~CDebugManager()
{
    delete fPendingMutex;
    delete fLogFileMutex;
    delete fKeyMutex;
}

// Computed by the first write that finds the application-support folder known, then kept for
// the run: a later change of the file name does not move the file.
std::string CDebugManager::GetLogFilePath()
{
    if (!fLogFilePath.empty() || gSupportFolderSpec.GetPath().empty())
        return fLogFilePath;
    CFileSpec fileSpec = gSupportFolderSpec;
    fileSpec.Append("Logs");
    EnsureFolder(fileSpec, true);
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
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "a+");
    if (!file)
        return false;
    const CDateTime now = GetCurrentDateTime();
    const std::string stamp = now.GetDateTimeString(true, false);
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
    const bool written = std::fclose(file) == 0 && printed >= 0;
    if (written && header) {
        std::string key = kHeaderKey;
        SetKey(key, false, 0);
    }
    return written;
}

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

void CDebugManager::ListMessage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatEntry(format, arguments);
    va_end(arguments);
    AddLogEntry(text);
}

void CDebugManager::AddLogEntry(const std::string& text)
{
    if (!fPendingMutex)
        return;
    CMutexProtector protector(fPendingMutex);
    fPending.push_back(text);
    if (fPending.size() > kMaxPendingEntries)
        fPending.pop_front();
    if (!fNoAutoRefresh && fCallback)
        fCallback(fUserData, 0, "");
    DebugPrint(text.c_str());
}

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

std::string CDebugManager::GetLogEntry(int32_t index) const
{
    CMutexProtector protector(fLogFileMutex);
    return index >= 0 && size_t(index) < fLogList.size() ? fLogList[size_t(index)] : std::string();
}

int16_t CDebugManager::SaveLog(const CFileSpec& fileSpec, bool append)
{
    // Held throughout, so that two saves never share the temporary file.
    CMutexProtector protector(fLogFileMutex);
    const std::string path = fileSpec.GetPath();
    std::FILE* file = path.empty() ? nullptr : std::fopen(SaveTarget(path, append).c_str(), append ? "ab" : "wb");
    if (!file) {
        AddLogEntry("File not found: " + path);
        return -1;
    }
    while (TakePendingEntry() >= 0) {
    }
    bool written = true;
    for (const std::string& line : fLogList)
        written = written && std::fwrite(line.c_str(), 1, line.size() + 1, file) == line.size() + 1 &&
                  std::fputs("\r\n", file) >= 0;
    if (!FinishSave(file, path, append, written)) {
        AddLogEntry("CDebugManager::SaveLog - cannot write " + path);
        return -1;
    }
    if (fLogList.empty())
        return 0;
    AddLogEntry("Log saved in: " + fileSpec.ActualName(true));
    return 1;
}

int16_t CDebugManager::SaveLogAs(const std::string& name, bool append, bool clear)
{
    CFileSpec fileSpec = gSupportFolderSpec;
    fileSpec.Append(name.empty() ? "DebugLog.txt" : SetFileExtension(name, "txt").c_str());
    const int16_t result = SaveLog(fileSpec, append);
    if (result == 1 && clear)
        ClearLog();
    return result;
}

void CDebugManager::ClearLog()
{
    {
        CMutexProtector protector(fLogFileMutex);
        fLogList.clear();
    }
    AddLogEntry("Log cleared!");
}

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

void CDebugManager::NotifyHost(const std::string& text)
{
    CMutexProtector protector(fPendingMutex);
    if (fCallback)
        fCallback(fUserData, 1, text.c_str());
}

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

bool CDebugManager::IsKeySet(const std::string& name)
{
    double value = 0;
    return LookupKey(name, value);
}

double CDebugManager::GetKeyValue(const std::string& name)
{
    double value = 0;
    return LookupKey(name, value) ? value : 0;
}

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
    if (echo && name != kAutoSaveKey && name != kNoAutoRefreshKey && name != kHeaderKey)
        AddLogEntry("     " + FormatKeyLine(name, key));
}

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

void CDebugManager::GetKeyInfo(const std::string& name, bool defaults, double& value, int32_t& count)
{
    value = kMarkerValue;
    count = 0;
    const std::string key = LowerCaseAscii(name);
    if (IsSwitchKey(key))
        return;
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

void CDebugManager::ReportSwitches(const std::string& name)
{
    const std::string which = LowerCaseAscii(name);
    if (which.empty() || which == kNoAutoRefreshKey)
        ReportSwitch(fNoAutoRefresh, IsKeySet(kNoAutoRefreshKey), kNoAutoRefreshTexts);
    if (which.empty() || which == kAutoSaveKey)
        ReportSwitch(fAutoSave, IsKeySet(kAutoSaveKey), kAutoSaveTexts);
}

bool CDebugManager::ReadDefaultKeys(bool& autoload)
{
    autoload = false;
    return false;
}

int32_t CDebugManager::LoadDefaultKeys(bool append)
{
    return 0;
}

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
    if (!std::isfinite(value))
        return std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    double x = std::fabs(value) + 5e-11;
    int places = 1;
    for (; x >= 10; ++places)
        x /= 10;
    std::string text = value < 0 ? "-" : "";
    for (int digit = 0; digit < places + kDecimals; ++digit) {
        const int d = std::min(9, int(x));
        text += char('0' + d);
        x = (x - d) * 10;
        if (digit + 1 == places)
            text += ',';
    }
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
    gDebugManager->SetLogFileName(name);
    gDebugManager->Log("Launching");
}

void DeleteDebugManager()
{
    delete gDebugManager;
    gDebugManager = nullptr;
}

bool IsDebugKeySet(const char* name)
{
    return gDebugManager && name && gDebugManager->IsKeySet(name);
}

double GetDebugKeyValue(const char* name)
{
    return gDebugManager && name ? gDebugManager->GetKeyValue(name) : 0;
}

uint16_t debugValue[kDebugValueCount] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
