#pragma once
// Gives the process a temporary folder of its own while it lives (TMPDIR points into a new
// scratch folder, removed afterwards), so that what a test finds there is its own: test
// processes running side by side share the user's temporary folder otherwise.
#include "ScopedEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <string>

class CPrivateTemporaryFolder {
public:
    CPrivateTemporaryFolder()
    {
        char pattern[] = "/tmp/zr-private-tmp-XXXXXX";
        fPath = mkdtemp(pattern) ? pattern : "";
        if (!fPath.empty())
            fEnvironment.Set("TMPDIR", fPath.c_str());
    }
    CPrivateTemporaryFolder(const CPrivateTemporaryFolder&) = delete;
    CPrivateTemporaryFolder& operator=(const CPrivateTemporaryFolder&) = delete;
    ~CPrivateTemporaryFolder()
    {
        std::error_code error;
        if (!fPath.empty())
            std::filesystem::remove_all(fPath, error);
    }

private:
    std::string fPath;
    CScopedEnvironment fEnvironment;   // restored before the folder goes
};
