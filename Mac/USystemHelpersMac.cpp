// The host's side of the system helpers: clocks, the local time zone, the executable's name and
// the memory figures, from POSIX and the proc file system.
#include "USystemHelpers.h"

#include "UClock.h"
#include "UDateTime.h"
#include "UFileReferencePersistentMac.h"
#include "UParallelSlices.h"
#include "UStringHelpers.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <tuple>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// Each part of the name and version text is at most this long.
constexpr size_t kMaxNamePart = 254;

// The clock's calendar: the system's, unless a session runs on a clock of its own (as the
// capture flow's date does), so that every name dated in such a session is the session's.
struct tm LocalNow()
{
    const time_t now = time_t(CurrentClock().CalendarSeconds());
    struct tm local {};
    localtime_r(&now, &local);
    return local;
}

std::string ExecutableName()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ZR_APPLICATION_NAME;
    const std::string full(path, size_t(length));
    return full.substr(full.rfind('/') + 1);
}
bool ReadTopologyValue(int cpu, const char* field, int& value)
{
    char path[128];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/%s", cpu, field);
    FILE* file = std::fopen(path, "r");
    if (!file)
        return false;
    const bool read = std::fscanf(file, "%d", &value) == 1;
    std::fclose(file);
    return read;
}

// The physical core (package, die, core) of every processor, read once: the topology does not
// change while we run, the affinity mask may. A processor whose topology cannot be read has none.
struct sCoreTable {
    std::array<std::tuple<int, int, int>, CPU_SETSIZE> fCores;
    std::array<bool, CPU_SETSIZE> fKnown {};
};

const sCoreTable& CoreTable()
{
    static const sCoreTable table = [] {
        sCoreTable t;
        const long online = sysconf(_SC_NPROCESSORS_CONF);
        for (int cpu = 0; cpu < CPU_SETSIZE && cpu < online; ++cpu) {
            int package = 0, die = 0, core = 0;
            if (!ReadTopologyValue(cpu, "physical_package_id", package) || !ReadTopologyValue(cpu, "core_id", core))
                continue;
            ReadTopologyValue(cpu, "die_id", die);      // older kernels have no dies
            t.fCores[size_t(cpu)] = {package, die, core};
            t.fKnown[size_t(cpu)] = true;
        }
        return t;
    }();
    return table;
}
}   // namespace

std::string HugePagesTunables(const char* kernelSetting, const char* tunables)
{
    // The kernel marks its current choice in brackets: "always [madvise] never".
    if (!kernelSetting || (!std::strstr(kernelSetting, "[madvise]") && !std::strstr(kernelSetting, "[always]")))
        return std::string();
    const std::string current = tunables ? tunables : "";
    if (current.find("glibc.malloc.hugetlb") != std::string::npos)
        return std::string();
    return current.empty() ? "glibc.malloc.hugetlb=1" : current + ":glibc.malloc.hugetlb=1";
}

void RestartWithHugePages(char** argv)
{
    if (!argv || !argv[0] || std::getenv("ZR_NO_HUGE_PAGES"))
        return;
    char setting[128] = {};
    if (FILE* file = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
        if (!std::fgets(setting, sizeof setting, file))
            setting[0] = 0;
        std::fclose(file);
    }
    const std::string tunables = HugePagesTunables(setting[0] ? setting : nullptr, std::getenv("GLIBC_TUNABLES"));
    if (tunables.empty())
        return;
    // A second start that finds the tunable set goes no further, so a failed exec or an ignored
    // tunable can never loop.
    if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0)
        return;
    execv("/proc/self/exe", argv);
}

int32_t GetUsableProcessorCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? int32_t(std::min<long>(online, CPU_SETSIZE)) : 1;
    }
    const sCoreTable& table = CoreTable();
    std::set<std::tuple<int, int, int>> cores;
    int32_t processors = 0;
    bool topologyKnown = true;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        ++processors;
        if (table.fKnown[size_t(cpu)])
            cores.insert(table.fCores[size_t(cpu)]);
        else
            topologyKnown = false;
    }
    const int32_t count = topologyKnown && !cores.empty() ? int32_t(cores.size()) : processors;
    return count > 0 ? count : 1;
}

// Device time: the installed clock, which is the monotonic system clock unless a test installed
// a virtual one.
uint64_t GetMilliseconds()
{
    return uint64_t(CurrentClock().NowMilliseconds());
}

uint64_t GetUpTimeMilliseconds()
{
    return GetMilliseconds();
}

void DelayMilliseconds(uint32_t milliseconds)
{
    CurrentClock().Sleep(int64_t(milliseconds));
}

CDateTime GetCurrentDateTime()
{
    const struct tm local = LocalNow();
    return CDateTime(uint16_t(local.tm_year + 1900), uint8_t(local.tm_mon + 1), uint8_t(local.tm_mday),
                     uint8_t(local.tm_hour), uint8_t(local.tm_min), uint8_t(local.tm_sec), int32_t(local.tm_gmtoff));
}

int32_t GetGMTOffsetSeconds()
{
    return int32_t(LocalNow().tm_gmtoff);
}

std::string GetApplicationNameAndVersion()
{
    std::string name = ExecutableName();
    std::string version = ZR_APPLICATION_VERSION;
    name.resize(Utf8PrefixLength(name, kMaxNamePart));
    version.resize(Utf8PrefixLength(version, kMaxNamePart));
    return name.empty() ? version : name + " version " + version;
}

double GetFreeMemory()
{
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? double(pages) * double(pageSize) : 0.0;
}

bool FileExists(const CFileSpec& fileSpec)
{
    sFSRef ref;
    return MakeFSRef(fileSpec, ref, false);
}

void ZeroWithoutTouching(void* buffer, size_t bytes)
{
    if (!buffer || bytes == 0)
        return;
    static const uintptr_t kPage = uintptr_t(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (start + bytes) & ~(kPage - 1);
    // Small regions, and any the kernel refuses, are cleared as usual.
    if (end < begin + 16 * kPage || madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) {
        std::memset(buffer, 0, bytes);
        return;
    }
    std::memset(buffer, 0, begin - start);
    std::memset(reinterpret_cast<void*>(end), 0, start + bytes - end);
}
