#pragma once
// Small services between the engine and the host: clocks and delays, the current date and time,
// the application's name and version, memory figures, file existence, the switch of the vector
// code paths, decimal numbers as fractions for file metadata, date texts, and a checkpoint log.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CDateTime;
class CFileSpec;

// Milliseconds on the installed clock (CurrentClock in UClock.h): since the system started
// unless a test installed a virtual clock; both give the same value.
uint64_t GetMilliseconds();
uint64_t GetUpTimeMilliseconds();
// The 32-bit millisecond tick with which the device layer and the raw-data writer measure their
// waits and timings; it wraps at 2^32, so intervals are taken as unsigned differences.
typedef uint32_t (*tTimeSource)();
// The system's time source: GetMilliseconds truncated to 32 bits.
inline uint32_t ClockMilliseconds()
{
    return static_cast<uint32_t>(GetMilliseconds());
}
// Lets `milliseconds` pass on the installed clock: blocks the calling thread on the system
// clock, returns at once on a virtual clock in its auto mode.
void DelayMilliseconds(uint32_t milliseconds);

// The local date and time in whole seconds, with the time zone's current offset from GMT.
CDateTime GetCurrentDateTime();
int32_t GetGMTOffsetSeconds();

// The folder the desktop mounts removable volumes in: $ZR_VOLUMES_ROOT when set (without a
// trailing slash), else /run/media/<user> when it exists, else /media/<user>.
std::string VolumesRoot();

// The executable's name, " version " and the application's version; the name and " version "
// are left out when there is no name, the version when there is none.
std::string GetApplicationNameAndVersion();

// What the engine may plan with, in bytes: no limit is set on this platform.
double GetAvailableMemory();
double GetAvailableMemory(double wanted);
// Free physical memory in bytes; 0 when the host does not say.
double GetFreeMemory();

// The processors a parallel step may plan with: the distinct physical cores among the processors
// this process may run on (its affinity mask, so `taskset` and cgroup CPU sets count), the mask's
// processor count when the topology cannot be read, and at least 1. Every thread pool and parallel
// loop takes its width from here, the task manager's processor count included.
int32_t GetUsableProcessorCount();

// Large image buffers are faster on the kernel's transparent huge pages: a 100-megapixel
// development touches hundreds of megabytes of fresh memory, and on 4 KiB pages half of its time
// goes to page faults. The C library hands its large blocks to huge pages only when told so at
// process start (its tunable glibc.malloc.hugetlb=1), so a program calls this first thing in
// main: when the kernel offers huge pages on request ("madvise" or "always") and the tunable is
// not set yet, the program starts itself again with it, the same arguments and otherwise the
// same environment; otherwise, or when that fails, it returns and the program runs as it is.
// ZR_NO_HUGE_PAGES in the environment keeps the program as it is.
void RestartWithHugePages(char** argv);
// The decision alone: the kernel's setting (the text of
// /sys/kernel/mm/transparent_hugepage/enabled, null when unreadable) and the current
// GLIBC_TUNABLES (null when unset); the new GLIBC_TUNABLES value, or empty when no restart.
std::string HugePagesTunables(const char* kernelSetting, const char* tunables);

// True when the path names an existing file or folder.
bool FileExists(const CFileSpec& fileSpec);

// The vector code paths run only while this is on (and the key "nosimd" is not set).
bool IsSimdEnabled();
void SetSimdEnabled(bool on);
// The one answer to "the SSE2 kernel or its plain twin?": true while the switch above is on and
// the debug key "nosimd" is not set. Asked once per plane or per object, not per line.
bool UseVectorKernels();

// A non-negative value as numerator << 16 | denominator, both at most 32,768 (negative values
// and NaN count as 0).
uint32_t ScaleToFraction(double value);
// The value as a signed numerator over a power of ten. The denominator is always set; the
// numerator is left as it was for 0, NaN and magnitudes beyond 2,147,483,647.
void DoubleToRational(double value, int32_t& numerator, int32_t& denominator);

// An ISO-like date-time text as "YYYY-MM-DD", then " hh:mm:ss", then "+hh:mm" or "-hh:mm", as
// far as the text has them; the text unchanged when a field it has is out of range.
std::string NormalizeDateTimeText(const std::string& text);
// Replaces the date letters of a pattern (YYYY, YY, MM, M, DD, D, hh, h, mm, m, ss, s) with the
// date's fields, each field once, and ":" with "."; a null date means now.
std::string FormatDatePattern(const std::string& pattern, const CDateTime* when);

// Collects time checkpoints and, when it goes, writes them into a file of the application-support
// folder as "label: milliseconds since the first checkpoint". An empty file name writes nothing.
class CDebugLogger {
public:
    explicit CDebugLogger(const std::string& fileName);
    CDebugLogger(const CDebugLogger&) = delete;
    CDebugLogger& operator=(const CDebugLogger&) = delete;
    virtual ~CDebugLogger();

    void AddCheckpoint(int32_t value, const std::string& label);

private:
    std::vector<std::pair<std::string, int32_t>> fCheckpoints;
    std::string fFileName;
};
