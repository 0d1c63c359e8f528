#pragma once
// A private folder that stands in for the application-support folder while it lives; removed,
// with everything in it, at the end.
#include "UFileReference.h"

#include <cstdlib>
#include <filesystem>
#include <string>

class CTemporarySupportFolder {
public:
    CTemporarySupportFolder() : fSaved(gSupportFolderSpec)
    {
        char pattern[] = "/tmp/zr-support-XXXXXX";
        fPath = mkdtemp(pattern) ? pattern : "";
        gSupportFolderSpec = CFileSpec(fPath.c_str());
    }
    CTemporarySupportFolder(const CTemporarySupportFolder&) = delete;
    CTemporarySupportFolder& operator=(const CTemporarySupportFolder&) = delete;
    ~CTemporarySupportFolder()
    {
        gSupportFolderSpec = fSaved;
        if (!fPath.empty())
            std::filesystem::remove_all(fPath);
    }
    const std::string& Path() const { return fPath; }

private:
    CFileSpec fSaved;
    std::string fPath;
};
