#pragma once
// What the benchmarks that compare whole programs share: wall time, dropping a file's cached
// pages, and running a program as a child process with its wall time, its peak resident memory
// and processor time (from wait4's resource usage), the bytes it read (from its /proc io record,
// taken once it has ended and before it is reaped) and its output. Our own side runs as a child too
// (ZevrinBenchChild beside the benchmark program), so that both sides of a comparison start a
// process, read their input from the same disk and are measured the same way.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace BenchChild {

inline double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The file's pages leave the page cache, so that the next read comes from the disk.
inline void DropCachedPages(const std::string& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return;
    fdatasync(file);
    posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
    close(file);
}

struct sRun {
    bool fStarted = false;
    int32_t fExitCode = -1;         // the exit status, or -signal
    double fSeconds = 0;            // from before the fork to the end of the wait
    double fPeakGiB = 0;            // the child's peak resident memory
    double fCpuSeconds = 0;         // user and system time of all its threads
    double fReadMB = 0;             // bytes its reads returned (rchar), page cache or not
    double fDiskReadMB = 0;         // bytes fetched from the disk for it (read_bytes)
    int64_t fMinorFaults = 0;       // the child's page faults served without a read (fresh pages among them)
    std::string fOutput;            // standard output and error together, cut after 64 KiB

    bool Succeeded() const { return fStarted && fExitCode == 0; }
};

// The processors this process may run on, in order.
inline std::vector<int32_t> AllowedProcessors()
{
    std::vector<int32_t> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

// Runs `argv` (found on PATH) with the extra environment `env`, bound to the processors `cpus`
// (all this process may use when empty).
inline sRun RunOn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                  const std::vector<int32_t>& cpus)
{
    sRun run;
    int pipeEnds[2];
    if (argv.empty() || pipe2(pipeEnds, O_CLOEXEC) != 0)
        return run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        dup2(pipeEnds[1], 2);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        if (!cpus.empty()) {
            cpu_set_t chosen;
            CPU_ZERO(&chosen);
            for (const int32_t cpu : cpus)
                CPU_SET(cpu, &chosen);
            sched_setaffinity(0, sizeof(chosen), &chosen);
        }
        std::vector<char*> arguments;
        for (const std::string& a : argv)
            arguments.push_back(const_cast<char*>(a.c_str()));
        arguments.push_back(nullptr);
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    if (child < 0) {
        close(pipeEnds[0]);
        return run;
    }
    char block[4096];
    for (ssize_t n; (n = read(pipeEnds[0], block, sizeof(block))) != 0;) {
        if (n < 0)
            break;
        if (run.fOutput.size() < 65536)
            run.fOutput.append(block, size_t(n));
    }
    close(pipeEnds[0]);
    // The io record of the ended child, read before wait4 reaps it.
    siginfo_t ended{};
    if (waitid(P_PID, id_t(child), &ended, WEXITED | WNOWAIT) == 0) {
        if (FILE* io = std::fopen(("/proc/" + std::to_string(child) + "/io").c_str(), "r")) {
            char line[128];
            unsigned long long value = 0;
            while (std::fgets(line, sizeof line, io)) {
                if (std::sscanf(line, "rchar: %llu", &value) == 1)
                    run.fReadMB = double(value) / 1e6;
                else if (std::sscanf(line, "read_bytes: %llu", &value) == 1)
                    run.fDiskReadMB = double(value) / 1e6;
            }
            std::fclose(io);
        }
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child)
        return run;
    run.fCpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.fSeconds = Seconds(start);
    run.fStarted = true;
    run.fExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    run.fPeakGiB = double(usage.ru_maxrss) * 1024.0 / double(1u << 30);     // ru_maxrss is in KiB
    run.fMinorFaults = int64_t(usage.ru_minflt);
    return run;
}

// Runs `argv` as RunOn does; `cpu` >= 0 binds the child to that one processor.
inline sRun Run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
                int32_t cpu = -1)
{
    return RunOn(argv, env, cpu >= 0 ? std::vector<int32_t>{cpu} : std::vector<int32_t>{});
}

// The median of `values`; 0 when there are none.
inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The helper program built beside the benchmark program.
inline std::string HelperPath()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string self = n > 0 ? std::string(path, size_t(n)) : std::string("ZevrinBench");
    return self.substr(0, self.find_last_of('/') + 1) + "ZevrinBenchChild";
}

// The last line of a run's output that starts with `prefix`, without the prefix; empty when none.
inline std::string LineAfter(const std::string& output, const std::string& prefix)
{
    std::string found;
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        if (output.compare(at, prefix.size(), prefix) == 0)
            found = output.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return found;
}

// darktable-cli exporting `input` to `output` (its format from the extension) with `threads`
// OpenMP threads, its configuration, cache and temporary folders in `folder` (made by the first
// run; the library is in memory), OpenCL off, the styles and presets of no user, and the
// configuration values `conf` ("key=value").
inline std::vector<std::string> DarktableArguments(const std::string& input, const std::string& output,
                                                   const std::string& folder, int32_t threads,
                                                   const std::vector<std::string>& conf)
{
    std::vector<std::string> argv = {"darktable-cli", input, output, "--hq", "true", "--apply-custom-presets", "false",
                                     "--core", "--configdir", folder + "/config", "--cachedir", folder + "/cache",
                                     "--tmpdir", folder, "--library", ":memory:", "--disable-opencl", "-t",
                                     std::to_string(threads)};
    for (const std::string& value : conf) {
        argv.push_back("--conf");
        argv.push_back(value);
    }
    return argv;
}

// The end of a run's output, for a report of a refusal.
inline std::string Tail(const std::string& output, size_t length = 600)
{
    return output.size() <= length ? output : "..." + output.substr(output.size() - length);
}

}   // namespace BenchChild
