#pragma once
// Runs a reference script with the system's Python (the one with Debian's numeric modules) and
// answers what it printed. False when Python or a module the script imports is missing, so the
// caller can skip.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

inline bool RunPython(const std::string& script, std::string& output)
{
    char path[] = "/tmp/zr_reference_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const bool written = write(fd, script.data(), script.size()) == ssize_t(script.size());
    close(fd);
    output.clear();
    if (written) {
        const std::string command = std::string("/usr/bin/python3 ") + path + " 2>/dev/null";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, n);
            if (pclose(pipe) != 0)
                output.clear();
        }
    }
    unlink(path);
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
