#pragma once
// A debug manager whose key file asks (or does not ask) for its keys to be loaded at start-up,
// and which records every load instead of loading.
#include "UDebugManager.h"

#include <vector>

class CKeyFileManager : public CDebugManager {
public:
    using CDebugManager::CDebugManager;
    bool ReadDefaultKeys(bool& autoload) override
    {
        autoload = fAutoload;
        return true;
    }
    int32_t LoadDefaultKeys(bool append) override
    {
        fLoads.push_back(append);
        return 0;
    }
    bool fAutoload = true;
    std::vector<bool> fLoads;
};
