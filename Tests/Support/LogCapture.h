#pragma once
// Collects what the code under test logged: the pending entries of the global log, taken into
// its log list.
#include "UDebugManager.h"

#include <string>
#include <vector>

inline std::vector<std::string> TakeLogEntries()
{
    std::vector<std::string> entries;
    for (int32_t index = 0; gDebugManager && (index = gDebugManager->TakePendingEntry()) >= 0;)
        entries.push_back(gDebugManager->GetLogEntry(index));
    return entries;
}

inline bool LogHas(const std::vector<std::string>& entries, const std::string& text)
{
    for (const std::string& entry : entries)
        if (entry.find(text) != std::string::npos)
            return true;
    return false;
}
