#pragma once
// Runs a short numpy script on numbers from the test and reads the numbers it prints: an
// independent reference for numeric results. Uses the system python3, where the distribution's
// numpy lives; tests skip when NumpyAvailable() says it is missing.
#include "ExternalProgram.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

inline bool NumpyAvailable()
{
    return access(kSystemPython, X_OK) == 0
           && RunCommand(std::string(kSystemPython) + " -c 'import numpy'", eErrorOutput::kDrop).fStatus == 0;
}

// `script` sees the input numbers as the numpy array `data` and prints its results with
// out(...); false when the script fails.
inline bool RunNumpy(const std::string& script, const std::vector<double>& data, std::vector<double>& results)
{
    char inputPath[] = "/tmp/zr-numpy-XXXXXX";
    const int fd = mkstemp(inputPath);
    if (fd < 0)
        return false;
    close(fd);
    // The numbers go over as they are held, eight bytes each: a picture's worth as text took longer
    // to print and to parse than most models take to run.
    std::ofstream(inputPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size() * sizeof(double)));
    const sCommandResult run = RunPythonScript(
        "import numpy as np, sys\nnp.set_printoptions(precision=17)\ndata = np.fromfile(sys.argv[1], dtype=np.float64)\n"
        "def out(*values):\n    print(' '.join(repr(float(v)) for v in np.concatenate([np.ravel(v) for v in values])))\n"
            + script + '\n',
        inputPath, eErrorOutput::kShow);
    std::remove(inputPath);
    if (run.fStatus != 0)
        return false;
    results.clear();
    std::istringstream in(run.fOutput);
    for (double v; in >> v;)
        results.push_back(v);
    return true;
}
