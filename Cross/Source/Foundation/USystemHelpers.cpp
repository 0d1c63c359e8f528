/*
 * Collects independent helpers: a process-wide switch for vector code, conversions of doubles to
 * fractions, date texts, a checkpoint log and the folder where volumes are mounted. The date
 * reader takes numbers off the front of one shrinking text, so the order of its calls is the order
 * of the fields. The log gathers its entries in memory and writes them when the logger is
 * destroyed.
 */
#include "USystemHelpers.h"

#include "UDateTime.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"
#include "UUnicodeString.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {
// Relaxed access is enough because the flag stands alone: no other data is published through it.
std::atomic<bool> gSimdEnabled{true};

// The finest step of a fraction: numerator and denominator both fit 16 bits up to this value.
constexpr uint32_t kFractionScale = 32768;

// Both parts must fit 16 bits, or the numerator loses its high bits and the denominator spills
// into it. ScaleToFraction keeps both at 32,768 or less.
uint32_t PackFraction(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// Rounds a non-negative value half up.
uint32_t RoundHalfUp(double value)
{
    return uint32_t(value + 0.5);
}

void AppendNumber(tUnicodeString& text, const char* format, int value)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, format, value);
    for (const char* c = digits; *c; ++c)
        text.push_back(char16_t(*c));
}
}   // namespace

double GetAvailableMemory()
{
    // A fixed figure, not a measurement, so it does not change as memory is used.
    return 1e20;
}

double GetAvailableMemory(double)
{
    return GetAvailableMemory();
}

bool IsSimdEnabled()
{
    return gSimdEnabled.load(std::memory_order_relaxed);
}

void SetSimdEnabled(bool on)
{
    gSimdEnabled.store(on, std::memory_order_relaxed);
}

bool UseVectorKernels()
{
    // The "nosimd" key can only turn the kernels off, not on; without a debug manager the switch
    // alone decides.
    return IsSimdEnabled() && !(gDebugManager && gDebugManager->IsKeySet("nosimd"));
}

uint32_t ScaleToFraction(double value)
{
    const double v = value > 0 ? value : 0;        // NaN fails the test too
    uint32_t numerator = 0, denominator = 0, roundedLast = 0;
    if (v < 1) {
        // A value close to 1/k is written 1/k. Below 1/32,768 k no longer fits the denominator's
        // 16 bits, so such values fall back to steps of 1/32,768 like any other.
        denominator = kFractionScale;
        // For 0.3333333 the reciprocal is within 0.00003 of 3, so the denominator becomes 3 and
        // the result 1/3 instead of 10923/32768.
        if (v > 0 && 1 / v < kFractionScale + 0.5) {
            const uint32_t k = RoundHalfUp(1 / v);
            if (std::fabs(1 / v - k) <= 0.00003)
                denominator = k;
        }
        numerator = RoundHalfUp(v * denominator);
        // Catches unit fractions that the reciprocal test just missed: 0.50001 gives 16384/32768
        // here and is returned as 1/2.
        if (numerator >= 2 && denominator % numerator == 0)
            return PackFraction(1, denominator / numerator);
        roundedLast = numerator;
    } else {
        // Here the numerator is fixed at 32,768 and the denominator k is sought: 2 gives k = 16384
        // and returns 2/1. From about 21,846 upwards k is 1 or 0, and both end as 32768/1, the
        // largest result. Testing k >= 2 first also keeps the remainder from dividing by zero.
        const uint32_t k = RoundHalfUp(kFractionScale / v);    // 0 for huge values and infinity
        if (k >= 2 && kFractionScale % k == 0)
            return PackFraction(kFractionScale / k, 1);
        if (k == 0)
            return PackFraction(kFractionScale, 1);
        numerator = kFractionScale;
        denominator = k;
        roundedLast = k;
    }
    // One division by the largest common divisor not above the square root: a cheap partial
    // reduction, not the lowest terms.
    for (uint32_t divisor = uint32_t(std::sqrt(double(roundedLast))); divisor >= 2; --divisor) {
        // For 0.75 the fraction is 24576/32768 and the search starts at 156; 128 is the first
        // divisor of both, which leaves 192/256.
        if (numerator % divisor == 0 && denominator % divisor == 0) {
            numerator /= divisor;
            denominator /= divisor;
            break;
        }
    }
    return PackFraction(numerator, denominator);
}

void DoubleToRational(double value, int32_t& numerator, int32_t& denominator)
{
    denominator = 1;
    double x = std::fabs(value);
    if (x == 0 || std::isnan(x) || x > 2147483647.0)
        return;
    // Scale by ten until the value is whole within 1e-4; a value just below a whole number
    // counts as that number. Values of 1 or less always scale at least once.
    while (denominator <= 999999999 && x <= 214748364.0) {
        const double whole = std::floor(x);
        if (x > 1 && x - whole < 0.0001)
            break;
        // Without this case 2.99999 would go on scaling; it becomes 3.99999 instead and truncates
        // to 3 over 1.
        if (x > 1 && whole + 1 - x < 0.0001) {
            x += 1;                                 // truncation below then gives whole + 1
            break;
        }
        // The loop condition keeps both in int32: x is at most 214,748,364 before this step, and
        // the denominator ends at 1,000,000,000 at the latest. The result is not reduced, so 2.5
        // gives 25/10.
        x *= 10;
        denominator *= 10;
    }
    const auto magnitude = int32_t(x);
    numerator = value < 0 ? -magnitude : magnitude;
}

// Answers "YYYY-MM-DD", followed by the time and the zone as far as the text has them; a field
// that is out of range returns the input unchanged. "2024:03:05 14:07:09+02:00" becomes
// "2024-03-05 14:07:09+02:00".
std::string NormalizeDateTimeText(const std::string& text)
{
    std::string rest = text;
    uint32_t year = 0, month = 0, day = 0;
    bool negative = false, overflow = false;
    // The digit limits split fields that have no separators, so "20240305" reads as 2024, 3 and 5.
    // The sign is ignored here, since a "-" before the month is only a separator.
    if (!ExtractNumber(year, negative, overflow, rest, 4) || !ExtractNumber(month, negative, overflow, rest, 2) ||
        month < 1 || month > 12 || !ExtractNumber(day, negative, overflow, rest, 2) || day < 1 || day > 31)
        return text;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", year, month, day);
    std::string result = buffer;

    uint32_t hour = 0, minute = 0, second = 0;
    if (!ExtractNumber(hour, negative, overflow, rest, 2))
        return result;
    // Once there is an hour, minute and second are required: "2024-03-05 14:07" comes back as it
    // was.
    if (hour >= 24 || !ExtractNumber(minute, negative, overflow, rest, 2) || minute >= 60 ||
        !ExtractNumber(second, negative, overflow, rest, 2) || second >= 60)
        return text;
    std::snprintf(buffer, sizeof buffer, " %02u:%02u:%02u", hour, minute, second);
    result += buffer;

    // The zone's sign is the "-" (blanks may follow it) that stands before its hour.
    uint32_t zoneHour = 0, zoneMinute = 0;
    // Kept apart from `negative`, which reading the minute resets: in "-05:30" the colon clears
    // that flag before the 30.
    bool zoneNegative = false;
    if (!ExtractNumber(zoneHour, zoneNegative, overflow, rest, 2))
        return result;
    if (zoneHour > 23)
        return text;
    if (ExtractNumber(zoneMinute, negative, overflow, rest, 2) && zoneMinute >= 60)
        return text;                                // a zone of whole hours has minute 0
    std::snprintf(buffer, sizeof buffer, zoneNegative ? "-%02u:%02u" : "+%02u:%02u", zoneHour, zoneMinute);
    return result + buffer;
}

// Replaces the first use of each field letter and copies the rest; without `when` it takes the
// current time. For 5 March 2024, 14:07, "YYYY-MM-DD hh:mm" gives "2024-03-05 14.07".
std::string FormatDatePattern(const std::string& pattern, const CDateTime* when)
{
    const CDateTime date = when ? *when : GetCurrentDateTime();
    // The fields a letter stands for, each produced once.
    struct sField { char16_t fLetter; int fValue; bool fUsed; };
    sField fields[] = {{u'M', date.GetMonth(), false},  {u'D', date.GetDay(), false},
                       {u'h', date.GetHour(), false},   {u'm', date.GetMinute(), false},
                       {u's', date.GetSecond(), false}};
    bool yearUsed = false;

    const tUnicodeString units = Utf8ToUnicode(pattern);
    tUnicodeString result;
    for (size_t at = 0; at < units.size();) {
        const char16_t c = units[at];
        if (c == u'Y' && !yearUsed) {
            size_t run = 1;
            while (run < 4 && at + run < units.size() && units[at + run] == u'Y')
                ++run;
            // A single Y is not a year and falls through to be copied as a letter.
            if (run >= 2) {
                AppendNumber(result, run == 4 ? "%04i" : "%02i", run == 4 ? date.GetYear() : date.GetYear() % 100);
                yearUsed = true;
                at += run == 4 ? 4 : 2;             // of "YYY" the third Y stays a letter
                continue;
            }
        }
        sField* field = nullptr;
        for (sField& candidate : fields)
            if (candidate.fLetter == c && !candidate.fUsed)
                field = &candidate;
        if (field) {
            // A doubled letter asks for two digits and a single one for no padding: March is "03"
            // for "MM" and "3" for "M".
            const bool pair = at + 1 < units.size() && units[at + 1] == c;
            AppendNumber(result, pair ? "%02i" : "%i", field->fValue);
            // Later uses of the letter are now plain text, so on the 5th "D. Day" gives "5. Day".
            field->fUsed = true;
            at += pair ? 2 : 1;
            continue;
        }
        result.push_back(c == u':' ? u'.' : c);
        ++at;
    }
    return UnicodeToUtf8(result);
}

CDebugLogger::CDebugLogger(const std::string& fileName) : fFileName(fileName)
{
}

CDebugLogger::~CDebugLogger()
{
    if (fFileName.empty() || !gStreamFactory)
        return;
    std::string lines;
    for (const auto& [label, value] : fCheckpoints) {
        char line[64];
        // Values are shown relative to the first checkpoint: 100, 130 and 175 print as 0, 30 and
        // 75. Subtracting in 64 bits avoids overflow between distant values. The label is joined
        // outside the buffer, so its length does not matter.
        std::snprintf(line, sizeof line, ": %" PRId64 "\n", int64_t(value) - fCheckpoints.front().second);
        lines += label + line;
    }
    const CFileSpec fileSpec(gStreamFactory->GetSupportFilePath(fFileName.c_str(), false));
    if (const std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(fileSpec)); stream) {
        // Drops the earlier contents, so a shorter log leaves no old lines behind it.
        stream->SetSize(0);
        stream->WriteBytes(lines.data(), int32_t(lines.size()));
    }
}

void CDebugLogger::AddCheckpoint(int32_t value, const std::string& label)
{
    fCheckpoints.emplace_back(label, value);
}

std::string VolumesRoot()
{
    if (const char* root = std::getenv("ZR_VOLUMES_ROOT"); root && *root) {
        std::string path = root;
        // Stopping at one character keeps "/" itself, while "/mnt/vol//" becomes "/mnt/vol".
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return path;
    }
    std::string user;
    struct passwd entry = {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // A result of 0 with `found` still null means the user has no entry, so both are tested before
    // USER is tried. The name lies in `buffer` and is copied into `user`.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        user = found->pw_name;
    else if (const char* name = std::getenv("USER"); name && *name)
        user = name;
    const std::string run = "/run/media/" + user;
    struct stat status = {};
    // "/run/media/" plus the user is chosen only if it is a directory at the time of the call; the
    // "/media/" path is answered without checking that it exists.
    return stat(run.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? run : "/media/" + user;
}
