#include "UExposureCodes.h"

#include "USystemHelpers.h"

#include <cmath>
#include <cstdlib>

namespace {

struct sCodeValue {
    int32_t fCode;
    uint16_t fNumerator;
    uint16_t fDenominator;
};

constexpr uint32_t Packed(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// The shutter speeds the camera marks, in seconds, exactly as the camera writes them (8/10, not
// 4/5). Where two codes share a value the larger code comes later, so a search from the end
// answers it.
constexpr sCodeValue kShutterTable[] = {
    {-60, 32, 1},   {-56, 25, 1},   {-54, 23, 1},   {-52, 20, 1},    {-48, 16, 1},    {-44, 13, 1},    {-42, 11, 1},
    {-40, 10, 1},   {-36, 8, 1},    {-32, 63, 10},  {-30, 6, 1},     {-28, 5, 1},     {-24, 4, 1},     {-20, 32, 10},
    {-18, 3, 1},    {-16, 25, 10},  {-12, 2, 1},    {-8, 16, 10},    {-6, 14, 10},    {-4, 13, 10},    {0, 1, 1},
    {4, 8, 10},     {6, 7, 10},     {8, 6, 10},     {12, 5, 10},     {16, 4, 10},     {18, 3, 10},     {20, 3, 10},
    {24, 1, 4},     {28, 1, 5},     {30, 1, 6},     {32, 1, 6},      {36, 1, 8},      {40, 1, 10},     {42, 1, 10},
    {44, 1, 13},    {48, 1, 15},    {52, 1, 20},    {54, 1, 20},     {56, 1, 25},     {60, 1, 30},     {64, 1, 40},
    {66, 1, 45},    {68, 1, 50},    {72, 1, 60},    {76, 1, 80},     {78, 1, 90},     {80, 1, 100},    {84, 1, 125},
    {88, 1, 160},   {90, 1, 180},   {92, 1, 200},   {96, 1, 250},    {100, 1, 320},   {102, 1, 350},   {104, 1, 400},
    {108, 1, 500},  {112, 1, 640},  {114, 1, 750},  {116, 1, 800},   {120, 1, 1000},  {124, 1, 1250},  {126, 1, 1600},
    {128, 1, 1660}, {132, 1, 2000}, {136, 1, 2500}, {138, 1, 3200},  {140, 1, 3300},  {144, 1, 4000},  {148, 1, 5000},
    {150, 1, 6400}, {152, 1, 6700}, {156, 1, 8000}, {160, 1, 10500}, {162, 1, 12000}, {164, 1, 13500}, {168, 1, 16000},
};

// The f-numbers the camera marks. Codes 43 and 91 (f/3.4 and f/13.7) are marked too, but their
// rationals come from ScaleToFraction and are not converted back.
constexpr sCodeValue kApertureTable[] = {
    {0, 1, 1},    {4, 11, 10},  {6, 12, 10},  {8, 13, 10},  {12, 14, 10}, {16, 16, 10}, {18, 17, 10}, {20, 18, 10},
    {24, 2, 1},   {28, 22, 10}, {30, 24, 10}, {32, 25, 10}, {36, 28, 10}, {40, 32, 10}, {42, 34, 10}, {44, 35, 10},
    {48, 4, 1},   {52, 45, 10}, {54, 48, 10}, {56, 5, 1},   {60, 56, 10}, {64, 63, 10}, {66, 68, 10}, {68, 71, 10},
    {72, 8, 1},   {76, 9, 1},   {78, 95, 10}, {80, 10, 1},  {84, 11, 1},  {88, 12, 1},  {90, 13, 1},  {92, 14, 1},
    {96, 16, 1},  {100, 18, 1}, {102, 19, 1}, {104, 20, 1}, {108, 22, 1}, {112, 25, 1}, {114, 27, 1}, {116, 29, 1},
    {120, 32, 1}, {124, 36, 1}, {126, 39, 1}, {128, 41, 1}, {132, 45, 1}, {136, 51, 1}, {138, 55, 1}, {140, 58, 1},
    {144, 64, 1}, {148, 73, 1}, {150, 77, 1}, {152, 82, 1}, {156, 90, 1},
};

constexpr int32_t kLongestShutterCode = -192;
constexpr int32_t kShortestShutterCode = 168;
constexpr int32_t kLargestApertureCode = 156;
constexpr double kMaxMicroseconds = 4294967295.0;

template <size_t N>
const sCodeValue* FindCode(const sCodeValue (&table)[N], int32_t code)
{
    for (const sCodeValue& entry : table)
        if (entry.fCode == code)
            return &entry;
    return nullptr;
}

// The last entry with the value, so that a value two codes share answers the larger code.
template <size_t N>
const sCodeValue* FindValue(const sCodeValue (&table)[N], uint32_t rational)
{
    for (size_t i = N; i-- > 0;)
        if (Packed(table[i].fNumerator, table[i].fDenominator) == rational)
            return &table[i];
    return nullptr;
}

// A non-negative double as an unsigned 32-bit value, saturating instead of overflowing.
uint32_t Saturated(double value)
{
    if (!(value > 0))
        return 0;
    return value >= kMaxMicroseconds ? uint32_t(4294967295u) : uint32_t(value);
}

// The time of a shutter code by the formula, in whole microseconds, capped.
uint32_t ShutterMicroseconds(int32_t code)
{
    const int32_t c = code > 32767 ? code - 65536 : code;
    return Saturated(std::floor(std::exp2(-c / 12.0) * 1000000.0 + 0.5));
}

// The f-number of an aperture code by the formula, in tenths.
uint32_t FormulaTenths(int32_t code)
{
    return Saturated(std::floor(std::exp2(code / 24.0) * 10.0 + 0.5));
}

// The one neighbour of `c` on the side of `target` replaces it when it is strictly nearer.
template <typename tValueOf>
int32_t NearerNeighbour(int32_t c, double target, bool neighbourBelow, tValueOf valueOf)
{
    const double d0 = std::fabs(valueOf(c) - target);
    const int32_t neighbour = neighbourBelow ? c - 1 : c + 1;
    return std::fabs(valueOf(neighbour) - target) < d0 ? neighbour : c;
}

int32_t Clamp(int64_t value, int32_t low, int32_t high)
{
    return value < low ? low : value > high ? high : int32_t(value);
}

}   // namespace

uint32_t ShutterCodeToRational(int32_t code)
{
    if (const sCodeValue* entry = FindCode(kShutterTable, code))
        return Packed(entry->fNumerator, entry->fDenominator);
    switch (code) {
    case kShutterCodeOneOverZero:
        return Packed(1, 0);
    case kShutterCodeThreeOverZero:
        return Packed(3, 0);
    case kShutterCodeNone:
        return 0;
    default:
        break;
    }
    return ScaleToFraction(ShutterMicroseconds(code) / 1000000.0);
}

int32_t ShutterRationalToCode(uint32_t rational)
{
    if (const sCodeValue* entry = FindValue(kShutterTable, rational))
        return entry->fCode;
    if (rational == Packed(1, 0))
        return kShutterCodeOneOverZero;
    if (rational == Packed(3, 0))
        return kShutterCodeThreeOverZero;
    if (rational == 0)
        return kShutterCodeNone;
    const uint32_t numerator = rational >> 16, denominator = rational & 0xFFFF;
    // Times of 4295 s and more do not fit the search's microseconds: they count as the longest
    // time it holds, as the other direction caps it.
    const uint32_t microseconds =
        numerator == 0 || denominator == 0 ? 0 : Saturated(std::trunc(double(numerator) / denominator * 1000000.0));
    return NearestShutterCode(microseconds);
}

int32_t NearestShutterCode(uint32_t microseconds)
{
    if (microseconds == 0)
        return kLongestShutterCode;
    // -12 log2(us / 1,000,000)
    const int64_t c = int64_t(-17.31234049 * std::log(double(microseconds)) + 239.17882283189);
    const double target = microseconds;
    const bool tooShort = ShutterMicroseconds(int32_t(c)) < microseconds;
    const int32_t nearest =
        NearerNeighbour(int32_t(c), target, tooShort, [](int32_t code) { return double(ShutterMicroseconds(code)); });
    return Clamp(nearest, kLongestShutterCode, kShortestShutterCode);
}

uint32_t ApertureCodeToRational(int32_t code)
{
    if (const sCodeValue* entry = FindCode(kApertureTable, code))
        return Packed(entry->fNumerator, entry->fDenominator);
    if (code == 43)
        return ScaleToFraction(3.4);
    if (code == 91)
        return ScaleToFraction(13.7);
    if (code >= 252 && code <= 255)
        return 0;
    return ScaleToFraction(FormulaTenths(code) / 10.0);
}

int32_t ApertureRationalToCode(uint32_t rational)
{
    if (const sCodeValue* entry = FindValue(kApertureTable, rational))
        return entry->fCode;
    if (rational == 0)
        return kApertureCodeNone;
    const uint32_t numerator = rational >> 16, denominator = rational & 0xFFFF;
    if (denominator == 0)
        return 0;
    return NearestApertureCode(int32_t(std::trunc(double(numerator) / denominator * 10.0)));
}

int32_t ApertureCodeToTenths(int32_t code)
{
    switch (code) {
    case 43:
        return 34;
    case 44:
        return 35;
    case 91:
        return 137;
    case 92:
        return 140;
    default:
        break;
    }
    const uint32_t tenths = FormulaTenths(code);
    return tenths > 2147483647u ? 2147483647 : int32_t(tenths);
}

int32_t NearestApertureCode(int32_t tenths)
{
    if (tenths <= 0)
        return 0;
    // 24 log2(tenths / 10)
    const int32_t c = int32_t(34.62468098 * std::log(double(tenths)) - 79.72627428);
    const bool tooWide = ApertureCodeToTenths(c) > tenths;
    const int32_t nearest =
        NearerNeighbour(c, tenths, tooWide, [](int32_t code) { return double(ApertureCodeToTenths(code)); });
    return Clamp(nearest, 0, kLargestApertureCode);
}
