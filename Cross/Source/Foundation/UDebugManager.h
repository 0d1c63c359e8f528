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

    // Debug keys: named values that switch and tune behaviour at run time. Names are
    // case-insensitive; a key is set when present, whatever its value. Any thread.
    // IsKeySet counts as a query of the key; SetKey and RemoveKey write nothing to the log.
    bool IsKeySet(const std::string& name);
    void SetKey(const std::string& name, double value);
    void RemoveKey(const std::string& name);

    void SetLogFileName(const char* name);
    const std::string& GetLogFileName() const { return fLogFileName; }

    static constexpr size_t kMaxPendingEntries = 500;
    static constexpr size_t kMaxTextLength = 999;

private:
    struct sKeyRecord {
        double fValue = 0;
        int32_t fCount = 0;     // queries since the key was set
    };

    std::recursive_mutex fKeyMutex;
    std::map<std::string, sKeyRecord> fKeys;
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
