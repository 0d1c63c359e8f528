#pragma once
// A debug key set in the installed debug manager for the life of the object, removed after. One
// helper for every test area: copies of it in several files met in one unity batch and clashed.
#include "UDebugManager.h"

#include <string>

class CScopedDebugKey {
public:
    explicit CScopedDebugKey(const char* name, double value = 1) : fName(name)
    {
        gDebugManager->SetKey(fName, false, value);
    }
    ~CScopedDebugKey() { gDebugManager->RemoveKey(fName, false); }
    CScopedDebugKey(const CScopedDebugKey&) = delete;
    CScopedDebugKey& operator=(const CScopedDebugKey&) = delete;

private:
    std::string fName;   // lower-cased by the manager
};
