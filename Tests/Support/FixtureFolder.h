#pragma once
// A new folder under the test's temporary folder for the files one test writes, removed with
// everything in it when the test ends. An empty path says it could not be made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class CFixtureFolder {
public:
    CFixtureFolder()
    {
        std::string pattern = testing::TempDir() + "/fixtures-XXXXXX";
        fPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    CFixtureFolder(const CFixtureFolder&) = delete;
    CFixtureFolder& operator=(const CFixtureFolder&) = delete;
    ~CFixtureFolder()
    {
        std::error_code error;
        if (!fPath.empty())
            std::filesystem::remove_all(fPath, error);
    }
    std::string operator/(const std::string& name) const { return fPath + "/" + name; }
    const std::string& Path() const { return fPath; }

private:
    std::string fPath;
};
