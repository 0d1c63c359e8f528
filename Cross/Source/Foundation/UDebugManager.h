#pragma once
// The application's diagnostic channel: every component logs through the one global manager.
// This is the log's entry surface; the log file, debug keys and console build on it.
#include <cstdint>
#include <deque>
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

    void SetLogFileName(const char* name);
    const std::string& GetLogFileName() const { return fLogFileName; }

    static constexpr size_t kMaxPendingEntries = 500;
    static constexpr size_t kMaxTextLength = 999;

private:
    std::recursive_mutex fPendingMutex;
    std::deque<std::string> fPending;
    std::string fLogFileName;
};

// The global manager, made before the program's entry runs; null after DeleteDebugManager.
extern CDebugManager* gDebugManager;

void DebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StartApplicationLog(const char* name);
void DeleteDebugManager();

// Debug keys: named switches and tuning values that developers set at run time. These are the
// entry points every component asks; until the key store is filled in, no key is set.
bool IsDebugKeySet(const char* name);
double GetDebugKeyValue(const char* name);   // 0 when the key is not set

// The developer debug values, numbered switches read by several stages (all 0 but entry 36).
constexpr int32_t kDebugValueCount = 51;
extern uint16_t debugValue[kDebugValueCount];
