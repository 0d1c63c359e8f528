#pragma once
// The application's diagnostic channel: every component logs through the one global manager.
// This is the log's entry surface; the log file, debug keys and console build on it.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

class CDebugManager {
public:
    explicit CDebugManager(const char* logFileName);
    virtual ~CDebugManager();

    // printf-style; Log always reaches the log file, Message only while AutoSave is on.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Message(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Keeps the entry among the last kMaxPendingEntries pending entries and echoes it on stderr.
    virtual void AddLogEntry(const char* text);
    // Takes the oldest pending entry; false when there is none.
    bool TakePendingEntry(std::string& text);

    // Debug keys: named switches with a numeric value that change diagnostics or behaviour.
    bool IsKeySet(const char* name);
    double GetKeyValue(const char* name);        // 0 when the key is not set
    void SetKey(const char* name, double value);
    void RemoveKey(const char* name);

    void SetLogFileName(const char* name);
    const std::string& GetLogFileName() const { return fLogFileName; }

    static constexpr size_t kMaxPendingEntries = 500;
    static constexpr size_t kMaxTextLength = 999;

private:
    std::recursive_mutex fPendingMutex;
    std::deque<std::string> fPending;
    std::recursive_mutex fKeyMutex;
    std::map<std::string, double> fKeys;
    std::string fLogFileName;
};

// The global manager, made before the program's entry runs; null after DeleteDebugManager.
extern CDebugManager* gDebugManager;

void DebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StartApplicationLog(const char* name);
void DeleteDebugManager();
