#pragma once
// A new folder under the test's temporary folder for the files one test writes, removed with
// everything in it when the test ends. An empty path says it could not be made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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
    std::string Path(const std::string& name) const { return fPath + "/" + name; }
    // The names in the folder, hidden ones too, sorted.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (std::filesystem::directory_iterator it(fPath, error), end; !error && it != end; it.increment(error))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string fPath;
};
