#pragma once
// Collects what the code under test logged: the pending entries of the global log.
#include "UDebugManager.h"

#include <string>
#include <vector>

inline std::vector<std::string> TakeLogEntries()
{
    std::vector<std::string> entries;
    std::string text;
    while (gDebugManager && gDebugManager->TakePendingEntry(text))
        entries.push_back(text);
    return entries;
}

inline bool LogHas(const std::vector<std::string>& entries, const std::string& text)
{
    for (const std::string& entry : entries)
        if (entry.find(text) != std::string::npos)
            return true;
    return false;
}
