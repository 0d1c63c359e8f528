#pragma once
// Runs an external program for the tests that compare our output with an independent reader
// (libtiff's tools, exiftool, python3) and collects what it printed.
#include <cstdio>
#include <cstdlib>
#include <string>

struct sCommandResult {
    int fStatus = -1;                   // as pclose answers; 0 when the program exited with 0
    std::string fOutput;                // standard output and standard error together
};

inline sCommandResult RunCommand(const std::string& command)
{
    sCommandResult result;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.fOutput.append(buffer, n);
    result.fStatus = pclose(pipe);
    return result;
}

// Whether a program of this name is on the PATH.
inline bool HasProgram(const std::string& name)
{
    return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}
