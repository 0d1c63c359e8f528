#pragma once
// Puts a manager of the test's own in place of the global one while it lives: its log file goes
// to a private support folder and its lines are not echoed, so that a test may log thousands of
// lines quietly or stand in for the key files.
#include "InstalledStreamFactory.h"
#include "TemporarySupportFolder.h"
#include "UDebugManager.h"
#include "UDebugPrint.h"

template <class tManager = CDebugManager>
class CInstalledDebugManager {
public:
    CInstalledDebugManager() : fSaved(gDebugManager)
    {
        gDebugManager = &fManager;
        SetDebugPrintHook(&Ignore);
    }
    CInstalledDebugManager(const CInstalledDebugManager&) = delete;
    CInstalledDebugManager& operator=(const CInstalledDebugManager&) = delete;
    ~CInstalledDebugManager()
    {
        SetDebugPrintHook(nullptr);
        gDebugManager = fSaved;
    }

    CInstalledStreamFactory fFactory;           // the log reaches its folder through it
    CTemporarySupportFolder fFolder;            // before the manager: its log goes there
    tManager fManager{"Zevrin.log"};

private:
    static void Ignore(const char*) {}
    CDebugManager* fSaved;
};
