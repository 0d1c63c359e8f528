#pragma once
// Runs a short numpy script on numbers from the test and reads the numbers it prints: an
// independent reference for numeric results. Uses the system python3, where the distribution's
// numpy lives; tests skip when NumpyAvailable() says it is missing.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

inline bool NumpyAvailable()
{
    return access("/usr/bin/python3", X_OK) == 0 && std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") == 0;
}

// `script` sees the input numbers as the numpy array `data` and prints its results with
// out(...); false when the script fails.
inline bool RunNumpy(const std::string& script, const std::vector<double>& data, std::vector<double>& results)
{
    const char* python = "/usr/bin/python3";
    char inputPath[] = "/tmp/zr-numpy-XXXXXX";
    const int fd = mkstemp(inputPath);
    if (fd < 0)
        return false;
    close(fd);
    {
        std::ofstream input(inputPath);
        input.precision(17);
        for (double v : data)
            input << v << '\n';
    }
    const std::string scriptPath = std::string(inputPath) + ".py";
    {
        std::ofstream file(scriptPath);
        file << "import numpy as np, sys\nnp.set_printoptions(precision=17)\ndata = np.loadtxt(sys.argv[1], ndmin=1)\n"
             << "def out(*values):\n    print(' '.join(repr(float(v)) for v in np.concatenate([np.ravel(v) for v in values])))\n"
             << script << '\n';
    }
    const std::string command = std::string(python) + " " + scriptPath + " " + inputPath;
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    if (pipe) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, n);
    }
    const int status = pipe ? pclose(pipe) : -1;
    std::remove(inputPath);
    std::remove(scriptPath.c_str());
    if (status != 0)
        return false;
    results.clear();
    std::istringstream in(text);
    for (double v; in >> v;)
        results.push_back(v);
    return true;
}
