#pragma once
// Runs an external program for the tests that compare our output with an independent reader
// (libtiff's tools, exiftool, iconv, python3 with numpy, scipy and plistlib) and collects what
// it printed. The one runner of programs for every test area.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

struct sCommandResult {
    int fStatus = -1;                   // as pclose answers; 0 when the program exited with 0
    std::string fOutput;                // what the program printed (see eErrorOutput)
};

// Where the program's standard error goes: into fOutput after its standard output, nowhere, or
// to the test's own standard error, where a failing run shows it.
enum class eErrorOutput { kCollect, kDrop, kShow };

inline sCommandResult RunCommand(const std::string& command, eErrorOutput errors = eErrorOutput::kCollect)
{
    sCommandResult result;
    const char* redirect = errors == eErrorOutput::kCollect ? " 2>&1" : errors == eErrorOutput::kDrop ? " 2>/dev/null" : "";
    std::FILE* pipe = popen((command + redirect).c_str(), "r");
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

// The system's python3, where Debian's numpy, scipy and plistlib live.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Runs a python script with the system's python3 and the given arguments (already quoted as
// the shell needs them). The script goes to a temporary file that is removed afterwards; a
// script that cannot be written answers status -1 and no output.
inline sCommandResult RunPythonScript(const std::string& script, const std::string& arguments = "",
                                      eErrorOutput errors = eErrorOutput::kCollect)
{
    std::string path = (std::filesystem::temp_directory_path() / "zr-script-XXXXXX").string();
    const int file = mkstemp(path.data());
    if (file < 0)
        return {};
    close(file);
    std::ofstream out(path);
    out << script;
    out.close();
    sCommandResult result;
    if (out)
        result = RunCommand(std::string(kSystemPython) + " '" + path + "'" + (arguments.empty() ? "" : " " + arguments),
                            errors);
    std::remove(path.c_str());
    return result;
}

// One line of exiftool's -G1 -s listing ("[IFD0]          Make                            : Quellmarin")
// into `tags` as "Group:Name" -> value; other lines are left.
inline void AddExiftoolLine(const std::string& line, std::map<std::string, std::string>& tags)
{
    const size_t close = line.find(']');
    const size_t colon = line.find(" : ");
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos)
        return;
    std::string name = line.substr(close + 1, colon - close - 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    tags[line.substr(1, close - 1) + ":" + name] = line.substr(colon + 3);
}

// exiftool's tags of the file as "Group:Name" -> value (numbers as numbers).
inline std::map<std::string, std::string> ExiftoolTags(const std::string& path)
{
    std::map<std::string, std::string> tags;
    const sCommandResult result = RunCommand("exiftool -a -G1 -s -n '" + path + "'");
    std::istringstream lines(result.fOutput);
    for (std::string line; std::getline(lines, line);)
        AddExiftoolLine(line, tags);
    return tags;
}

// The tags of each of the files as ExiftoolTags gives them, read by one run of exiftool (a run
// costs a quarter of a second before its first file); by path as given, a file exiftool could
// not read with no tags.
inline std::map<std::string, std::map<std::string, std::string>> ExiftoolTagsOfEach(const std::vector<std::string>& paths)
{
    std::map<std::string, std::map<std::string, std::string>> each;
    if (paths.empty())
        return each;
    if (paths.size() == 1) {
        each[paths[0]] = ExiftoolTags(paths[0]);
        return each;
    }
    std::string command = "exiftool -a -G1 -s -n";
    for (const std::string& path : paths) {
        command += " '" + path + "'";
        each[path];
    }
    const sCommandResult result = RunCommand(command);
    std::istringstream lines(result.fOutput);
    std::map<std::string, std::string>* tags = nullptr;
    for (std::string line; std::getline(lines, line);) {
        // "======== <path>" starts each file's listing.
        if (line.starts_with("======== ")) {
            const auto found = each.find(line.substr(9));
            tags = found == each.end() ? nullptr : &found->second;
        } else if (tags) {
            AddExiftoolLine(line, *tags);
        }
    }
    return each;
}
