// The host's side of the system helpers: clocks, the local time zone, the executable's name and
// the memory figures, from POSIX and the proc file system.
#include "USystemHelpers.h"

#include "UDateTime.h"
#include "UFileReferencePersistentMac.h"
#include "UStringHelpers.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

#include <unistd.h>

namespace {
// Each part of the name and version text is at most this long.
constexpr size_t kMaxNamePart = 254;

struct tm LocalNow()
{
    const time_t now = time(nullptr);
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
}   // namespace

uint64_t GetMilliseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

uint64_t GetUpTimeMilliseconds()
{
    return GetMilliseconds();
}

void DelayMilliseconds(uint32_t milliseconds)
{
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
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
