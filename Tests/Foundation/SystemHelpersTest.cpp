/*
 * Checks the helpers around numbers, dates, clocks, files and logging, mostly with tables of
 * inputs and exact results. Some of these tests change state that the whole process shares: the
 * time zone, the clock, the stream factory and the SIMD switch. Scoped objects hold the first
 * three, so their order and blocks decide how long a change lasts, while the SIMD switch is set
 * back by hand. The fraction and rational tests also pin down what happens to values out of range
 * and to values that are not numbers.
 */
#include "InstalledStreamFactory.h"
#include "TemporarySupportFolder.h"
#include "UClock.h"
#include "UDateTime.h"
#include "UFileReference.h"
#include "USystemHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace fs = std::filesystem;

namespace {
// The numerator goes into the high 16 bits and the denominator into the low 16, so Fraction(1, 4)
// is 0x00010004. Nothing is masked: a denominator above 65535 would spill into the numerator.
constexpr uint32_t Fraction(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// Sets the time zone for one test.
class CTimeZone {
public:
    explicit CTimeZone(const char* zone)
    {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may not outlive a change of the environment.
        if (const char* old = std::getenv("TZ"))
            fOld = old, fHadOld = true;
        setenv("TZ", zone, 1);
        // The C library keeps its own idea of the zone, and tzset makes it read the variable
        // again. The destructor needs the same call after putting the old value back.
        tzset();
    }
    ~CTimeZone()
    {
        if (fHadOld)
            setenv("TZ", fOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string fOld;
    // Tells a variable that was unset from one that was set but empty. The C library treats the
    // two differently, so restoring an empty text in place of nothing would change the zone for
    // later tests.
    bool fHadOld = false;
};
}   // namespace

TEST(SystemHelpers, ScaleToFraction)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Values up to 1 start with the denominator 32768 and larger ones with the numerator 32768;
    // the other part is rounded and common divisors are taken out. 0.25 starts as 8192/32768 and
    // ends as 1/4, while 3.0 gives 32768/3, rounded to 10923. For 1e6 the denominator would round
    // to 0 and is held at 1.
    const struct { double fValue; uint32_t fFraction; } cases[] = {
        {0.25, Fraction(1, 4)},
        {0.5, Fraction(1, 2)},
        {2.0, Fraction(2, 1)},
        {1.0, Fraction(1, 1)},
        {0.3, Fraction(4915, 16384)},               // 9830/32768, divided once by 2
        {3.0, Fraction(32768, 10923)},              // no common divisor below the square root
        {-1.0, Fraction(0, 32768)},
        {nan, Fraction(0, 32768)},
        {1e6, Fraction(32768, 1)},
        {inf, Fraction(32768, 1)},
        {1.0 / 32768, Fraction(1, 32768)},
        {1.0 / 40000, Fraction(1, 32768)},          // the denominator stays within 16 bits
        {1e-5, Fraction(0, 32768)},                 // not 1/34464, a wrapped 1/100000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fValue);
        EXPECT_EQ(ScaleToFraction(c.fValue), c.fFraction);
    }
    // Every value, however small, keeps both parts within 32,768 and close to the value.
    for (double v = 1e-9; v < 1; v *= 1.37) {
        SCOPED_TRACE(v);
        const uint32_t fraction = ScaleToFraction(v);
        const uint32_t numerator = fraction >> 16, denominator = fraction & 0xFFFF;
        ASSERT_LE(numerator, 32768u);
        // Also guards the division below, which would otherwise run with a zero denominator.
        ASSERT_GE(denominator, 1u);
        // Numerators over 32768 are one step apart, so rounding is off by half a step at most; the
        // tiny extra term covers floating-point error.
        EXPECT_NEAR(double(numerator) / denominator, v, 0.5 / 32768 + 1e-12);
    }
}

TEST(SystemHelpers, DoubleToRational)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The value is scaled by ten until it is whole, and the result is not reduced: 2.5 gives
    // 25/10, not 5/2. Scaling ends at 1000000000, the largest power of ten that fits a signed
    // 32-bit number, so 1e-12 ends as 0 over that. 3e9 does not fit the numerator, which is then
    // left untouched with the denominator 1.
    const struct { double fValue; int32_t fNumerator, fDenominator; } cases[] = {
        {2.5, 25, 10},
        {0.5, 5, 10},
        {2.0, 2, 1},
        {1.0, 10, 10},                              // values up to 1 always scale once
        {-2.5, -25, 10},
        {0.3, 3, 10},
        {2.99995, 3, 1},                            // just below a whole number counts as it
        {300000000.0, 300000000, 1},
        {1e-12, 0, 1000000000},
        {0.0, 77, 1},                               // the numerator is left as it was
        {nan, 77, 1},
        {3e9, 77, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fValue);
        // 77 makes an untouched numerator visible. No row expects the denominator 0, so every call
        // has to set it.
        int32_t numerator = 77, denominator = 0;
        DoubleToRational(c.fValue, numerator, denominator);
        EXPECT_EQ(numerator, c.fNumerator);
        EXPECT_EQ(denominator, c.fDenominator);
    }
}

TEST(SystemHelpers, NormalizeDateTimeText)
{
    // Accepted forms end as date, blank, time and an offset with a colon; missing zeros and offset
    // minutes are filled in, and a "Z" is dropped. Text that does not parse, has a field out of
    // range or lacks the seconds comes back unchanged, so a caller gets no separate sign of
    // failure.
    const struct { const char* fText; const char* fResult; } cases[] = {
        {"2024-05-06T10:20:30+02:00", "2024-05-06 10:20:30+02:00"},
        {"20240506T102030+0200", "2024-05-06 10:20:30+02:00"},
        {"2024:05:06 10:20:30 - 03:30", "2024-05-06 10:20:30-03:30"},
        {"2024-05-06T10:20:30+02", "2024-05-06 10:20:30+02:00"},
        {"2024-05-06T10:20:30Z", "2024-05-06 10:20:30"},
        {"2024-5-6", "2024-05-06"},
        {"2024-05-06T10:20:30+25:00", "2024-05-06T10:20:30+25:00"},
        {"2024-05-06T10:20:30+02:60", "2024-05-06T10:20:30+02:60"},
        {"2024-13-06", "2024-13-06"},
        {"2024-05-00", "2024-05-00"},
        {"2024-05-06 24:00:00", "2024-05-06 24:00:00"},
        {"2024-05-06T10:20", "2024-05-06T10:20"},
        {"May 2024", "May 2024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fText);
        EXPECT_EQ(NormalizeDateTimeText(c.fText), c.fResult);
    }
}

TEST(SystemHelpers, FormatDatePattern)
{
    const CDateTime date(2024, 5, 6, 7, 8, 9, 0);
    // Two letters give a padded field and one letter a plain one, but a year needs four or two.
    // The longest form is taken first: "YYYYY" is a four-digit year with a Y left over, "YYY" a
    // two-digit one. Colons in the pattern come out as dots.
    const struct { const char* fPattern; const char* fResult; } cases[] = {
        {"YYYY-MM-DD hh.mm.ss", "2024-05-06 07.08.09"},
        {"hh:mm:ss", "07.08.09"},
        {"D.M.YYYY h-m-s", "6.5.2024 7-8-9"},
        {"DD_DD", "06_DD"},                         // each field once
        {"YY", "24"},
        {"YYY", "24Y"},
        {"Y", "Y"},
        {"YYYYY", "2024Y"},
        {"Foto \xC3\xA4 MM", "Foto \xC3\xA4 05"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPattern);
        EXPECT_EQ(FormatDatePattern(c.fPattern, &date), c.fResult);
    }
    // A null date stands for the current one.
    EXPECT_EQ(FormatDatePattern("YYYY", nullptr), std::to_string(GetCurrentDateTime().GetYear()));
}

TEST(SystemHelpers, ClockDateAndZone)
{
    // The two readings come from different functions, so their difference makes sense only if both
    // count on the same time base.
    const uint64_t before = GetMilliseconds();
    DelayMilliseconds(20);
    const uint64_t after = GetUpTimeMilliseconds();
    EXPECT_GE(after - before, 20u);

    // The sign in TZ is the reverse of the usual one, as it tells what to add to local time to
    // reach GMT: -2 means 7200 seconds ahead.
    CTimeZone zone("XYZ-2");                        // two hours east of GMT, no daylight saving
    EXPECT_EQ(GetGMTOffsetSeconds(), 7200);
    const CDateTime now = GetCurrentDateTime();
    EXPECT_EQ(now.GetGMTOffset(), 7200);
    EXPECT_EQ(now.GetMilliseconds(), 0u);
    const time_t seconds = time(nullptr);
    struct tm local {};
    localtime_r(&seconds, &local);
    // The C library counts years from 1900 and months from 0, hence the two corrections.
    EXPECT_EQ(now.GetYear(), local.tm_year + 1900);
    EXPECT_EQ(now.GetMonth(), local.tm_mon + 1);

    // A session on a clock with a calendar dates by that calendar.
    CScopedVirtualClock clock;
    clock->SetCalendar(1768471200);   // 2026-01-15 10:00:00 UTC, 12:00 two hours east
    // 65000 milliseconds are one minute and five seconds, so 12:00:00 becomes 12:01:05. The zone
    // set above is still in force and supplies the two hours.
    clock->Advance(65000);
    const CDateTime dated = GetCurrentDateTime();
    EXPECT_EQ(dated.GetYear(), 2026);
    EXPECT_EQ(dated.GetMonth(), 1);
    EXPECT_EQ(dated.GetDay(), 15);
    EXPECT_EQ(dated.GetHour(), 12);
    EXPECT_EQ(dated.GetMinute(), 1);
    EXPECT_EQ(dated.GetSecond(), 5);
    EXPECT_EQ(dated.GetGMTOffset(), 7200);
}

TEST(SystemHelpers, ApplicationMemoryAndFiles)
{
    EXPECT_EQ(GetApplicationNameAndVersion(), std::string("FoundationTests version ") + ZR_APPLICATION_VERSION);
    EXPECT_EQ(GetAvailableMemory(), 1e20);
    EXPECT_EQ(GetAvailableMemory(5.0), 1e20);
    EXPECT_GT(GetFreeMemory(), 0.0);

    CTemporarySupportFolder folder;
    EXPECT_TRUE(FileExists(CFileSpec(folder.Path().c_str())));
    EXPECT_FALSE(FileExists(CFileSpec((folder.Path() + "/missing").c_str())));
    // Asking for a missing file must not create it.
    EXPECT_FALSE(fs::exists(folder.Path() + "/missing"));
    EXPECT_FALSE(FileExists(CFileSpec("")));

    EXPECT_TRUE(IsSimdEnabled());
    SetSimdEnabled(false);
    EXPECT_FALSE(IsSimdEnabled());
    // The switch outlives this test, so it has to be on again for the tests that follow.
    SetSimdEnabled(true);
}

TEST(SystemHelpers, CheckpointLogWritesDeltasFromTheFirst)
{
    CInstalledStreamFactory factory;
    CTemporarySupportFolder folder;
    {
        // The block destroys the logger before the file is read back.
        CDebugLogger logger("Checkpoints.txt");
        logger.AddCheckpoint(1000, "start");
        logger.AddCheckpoint(1250, "read");
        logger.AddCheckpoint(1900, "done");
    }
    {
        CDebugLogger silent("");
        silent.AddCheckpoint(5, "ignored");
    }
    std::stringstream content;
    content << std::ifstream(folder.Path() + "/Checkpoints.txt").rdbuf();
    // Each number is the distance from the first checkpoint and not from the one before: 1900 -
    // 1000 is 900, where the step from "read" would be 650.
    EXPECT_EQ(content.str(), "start: 0\nread: 250\ndone: 900\n");
    // A single entry in the folder shows that the second logger created no file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

// A program starts itself again with the C library's huge-page tunable only when the kernel gives
// huge pages on request and the tunable is not there yet; other tunables are kept.
TEST(SystemHelpers, HugePagesRestartOnlyWhenTheKernelOffersThemAndTheTunableIsMissing)
{
    // The kernel text marks the active choice with brackets. fExpected is the tunables text for
    // the restart, and empty means no restart. A huge-page tunable that is present counts whatever
    // its value, so a setting of 0 is respected. Other tunables stay in front, joined with a
    // colon.
    const struct {
        const char* fKernel;
        const char* fTunables;
        const char* fExpected;
    } cases[] = {
        {"always [madvise] never\n", nullptr, "glibc.malloc.hugetlb=1"},
        {"[always] madvise never\n", "", "glibc.malloc.hugetlb=1"},
        {"always madvise [never]\n", nullptr, ""},
        {nullptr, nullptr, ""},
        {"always [madvise] never\n", "glibc.malloc.hugetlb=1", ""},
        {"always [madvise] never\n", "glibc.malloc.hugetlb=0", ""},
        {"always [madvise] never\n", "glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fKernel ? c.fKernel : "(none)") + " / " + (c.fTunables ? c.fTunables : "(unset)"));
        EXPECT_EQ(HugePagesTunables(c.fKernel, c.fTunables), c.fExpected);
    }
}
