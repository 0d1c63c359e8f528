#pragma once
// A dump folder of the test's own (ZR_DUMP_DIR) with the stream factory, debug manager and
// colour-table cache of a colour-table fixture, for the chart code's diagnostic tables.
#include "ColorTableFixture.h"
#include "ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

class CChartDumpFolder : public CColorTableFixture {
public:
    CChartDumpFolder() : fPath(testing::TempDir() + "/zr-chart-dumps-" + std::to_string(getpid()) + "/")
    {
        std::filesystem::create_directories(fPath);
        fEnvironment.Set("ZR_DUMP_DIR", fPath.c_str());
    }
    ~CChartDumpFolder() { std::filesystem::remove_all(fPath); }
    bool Has(const std::string& name) const { return std::filesystem::exists(fPath + name); }

    std::string fPath;

private:
    CScopedEnvironment fEnvironment;
};
