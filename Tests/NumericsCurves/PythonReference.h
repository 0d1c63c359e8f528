#pragma once
// Runs a reference script with the system's Python (the one with Debian's numeric modules) and
// answers what it printed. False when Python or a module the script imports is missing, so the
// caller can skip.
#include "ExternalProgram.h"

#include <sstream>
#include <string>
#include <vector>

inline bool RunPython(const std::string& script, std::string& output)
{
    const sCommandResult run = RunPythonScript(script, "", eErrorOutput::kDrop);
    output = run.fStatus == 0 ? run.fOutput : std::string();
    return !output.empty();
}

template <class T>
std::vector<T> ParseValues(const std::string& text)
{
    std::vector<T> values;
    std::istringstream in(text);
    T v;
    while (in >> v)
        values.push_back(v);
    return values;
}
