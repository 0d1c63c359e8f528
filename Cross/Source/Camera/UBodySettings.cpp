#include "UBodySettings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

// f-number x 10 of the series the body reports.
constexpr int32_t kFNumbers10[] = {10,  11,  12,  13,  14,  16,  17,  18,  20,  22,  24,  25,  28,  32,
                                   34,  35,  40,  45,  48,  50,  56,  63,  68,  71,  80,  90,  95,  100,
                                   110, 120, 130, 140, 160, 180, 190, 200, 220, 250, 270, 290, 320, 360,
                                   390, 410, 450, 510, 550, 580, 640, 730, 770, 820, 900};
// Denominators of the short exposure times 1/x s.
constexpr int32_t kShortTimes[] = {8000, 6700, 6400, 5000, 4000, 3300, 3200, 2500, 2000, 1660, 1600,
                                   1250, 1000, 800,  750,  640,  500,  400,  350,  320,  250,  200,
                                   180,  160,  125,  100,  90,   80,   60,   50,   45,   40,   30,
                                   25,   20,   15,   13,   10,   8,    6,    5,    4};
// Long exposure times x 10.
constexpr int32_t kLongTimes10[] = {3,  4,  5,  6,  7,   8,   10,  13,  14,  16,  20,  25,  30, 32,
                                    40, 50, 60, 63, 80, 100, 110, 130, 160, 200, 230, 250, 320};

constexpr uint32_t Pack(uint32_t numerator, uint32_t denominator)
{
    return (numerator & 0xFFFF) << 16 | (denominator & 0xFFFF);
}

// The first entry whose geometric middle with the next one lies beyond the target, else the last.
template <size_t N> int32_t NearestAbove(const int32_t (&table)[N], double square)
{
    for (size_t i = 0; i + 1 < N; ++i)
        if (double(table[i]) * table[i + 1] > square)
            return table[i];
    return table[N - 1];
}

uint8_t FromBcd(uint8_t byte)
{
    return uint8_t((byte >> 4) * 10 + (byte & 0x0F));
}

// Thirds of a stop above `base` for a code of 10 per stop.
int32_t CodeToStep(int32_t code, int32_t base, int32_t top, int32_t topStep)
{
    if (code <= base)
        return 0;
    if (code >= top)
        return topStep;
    const int32_t c = code - base;
    return 3 * (c / 10) + (c % 10 > 2) + (c % 10 > 6);
}

int32_t StepToCode(int16_t step, int32_t base)
{
    static constexpr int32_t kThirds[3] = {0, 3, 7};
    const int32_t s = step < 0 ? 0 : step;
    return 10 * (s / 3) + base + kThirds[s % 3];
}

double PackedValue(uint32_t packed)
{
    const uint32_t denominator = packed & 0xFFFF;
    return denominator ? double(packed >> 16) / denominator : 0.0;
}

} // namespace

// ---------------------------------------------------------------------------------------------

void sBodySettings::Parse(const uint8_t* bytes, int32_t bodyType, int32_t swap)
{
    *this = sBodySettings();
    if (!bytes || (bodyType != 128 && bodyType != 135))
        return;
    const auto s = [&](int32_t k) { return bytes[k ^ (swap & 1)]; };
    status = s(0);
    kind = (status & 0x0F) == 2 ? 1 : 0;
    for (int32_t i = 0; i < 6; ++i)
        values[i] = FromBcd(s(1 + i));
    values[3] = uint8_t((s(4) & 0x80) | (((s(4) >> 4) & 7) * 10 + (s(4) & 0x0F)));
    apertureCode = s(7);
    flags = s(8);
    exposureWord = uint16_t(s(9) << 8 | s(10));
    valueA = s(11);
    valueB = s(12);
    valueC = s(13);
    wordD = uint16_t(s(15) << 8 | s(14));
    if (kind == 1)
        return;
    // A refused block keeps what was parsed in its body, in the parsed fields' own order.
    const uint8_t image[] = {status,   values[0], values[1], values[2], values[3], values[4],
                             values[5], apertureCode, flags, 0,         uint8_t(exposureWord),
                             uint8_t(exposureWord >> 8), valueA, valueB, valueC, 0,
                             uint8_t(wordD), uint8_t(wordD >> 8)};
    std::memcpy(body, image, sizeof image);
}

void sBodySettings::Read(const uint8_t* stored)
{
    *this = sBodySettings();
    if (!stored)
        return;
    kind = stored[0];
    if (kind != 1) {
        std::memcpy(body, stored + 1, kBodyBytes);
        return;
    }
    status = stored[2];
    std::memcpy(values, stored + 3, 6);
    apertureCode = stored[9];
    flags = stored[10];
    exposureWord = uint16_t(stored[11] << 8 | stored[12]);
    valueA = stored[13];
    valueB = stored[14];
    valueC = stored[15];
    wordD = uint16_t(stored[16] << 8 | stored[17]);
}

int32_t sBodySettings::Write(uint8_t* out) const
{
    if (!out)
        return 0;
    out[0] = uint8_t(kind);
    if (kind != 1) {
        std::memcpy(out + 1, body, kBodyBytes);
        return kLongFormBytes;
    }
    out[1] = 1;
    out[2] = status;
    std::memcpy(out + 3, values, 6);
    out[9] = apertureCode;
    out[10] = flags;
    out[11] = uint8_t(exposureWord >> 8);
    out[12] = uint8_t(exposureWord);
    out[13] = valueA;
    out[14] = valueB;
    out[15] = valueC;
    out[16] = uint8_t(wordD >> 8);
    out[17] = uint8_t(wordD);
    return kShortFormBytes;
}

uint8_t sBodySettings::GetStatusHigh() const { return kind == 1 ? uint8_t(status >> 6) : 255; }
uint8_t sBodySettings::GetStatusMid() const { return kind == 1 ? uint8_t((status >> 4) & 3) : 255; }
uint8_t sBodySettings::GetMeteringMode() const { return kind == 1 ? uint8_t(flags & 7) : 0; }
uint8_t sBodySettings::GetExposureProgram() const { return kind == 1 ? uint8_t((flags >> 3) & 7) : 0; }
uint8_t sBodySettings::GetFlag6() const { return kind == 1 ? uint8_t((flags >> 6) & 1) : 0; }
uint8_t sBodySettings::GetOrientationBit() const { return kind == 1 ? uint8_t(flags >> 7) : 0; }
uint8_t sBodySettings::GetValue(bool second) const { return kind == 1 ? (second ? valueB : valueA) : 0; }
uint8_t sBodySettings::GetValueC() const { return kind == 1 ? valueC : 0; }
uint16_t sBodySettings::GetWordD() const { return kind == 1 ? wordD : 0; }

uint32_t sBodySettings::GetFNumber() const
{
    if (kind != 1 || apertureCode > 251)
        return 0;
    const double b = 10.0 * std::exp2(std::min<int32_t>(apertureCode, 156) / 24.0);
    return Pack(uint32_t(NearestAbove(kFNumbers10, b * b)), 10);
}

uint32_t sBodySettings::GetExposureTime() const
{
    if (kind != 1)
        return 0;
    int32_t v = exposureWord & 0x3FFF;
    if (v & 0x2000)
        v -= 0x4000;
    if (v == 253)
        return Pack(1, 0);
    if (v == 254)
        return Pack(3, 0);
    if (v == 255)
        return 0;
    v = std::clamp(v, -192, 168);
    const double t = std::exp2(-v / 12.0);
    if (t < 0.2739) {
        const double square = 1.0 / (t * t);
        for (size_t i = 0; i + 1 < std::size(kShortTimes); ++i)
            if (square >= double(kShortTimes[i]) * kShortTimes[i + 1])
                return Pack(1, uint32_t(kShortTimes[i]));
        return Pack(1, uint32_t(kShortTimes[std::size(kShortTimes) - 1]));
    }
    const double b = 10.0 * t;
    return Pack(uint32_t(NearestAbove(kLongTimes10, b * b)), 10);
}

// ---------------------------------------------------------------------------------------------

namespace BodyCodes {

double ApertureCodeToValue(int32_t code)
{
    return std::exp2(std::min(code, 130) / 20.0);
}

uint32_t ApertureCodeToFNumber(int32_t code)
{
    return code == 255 ? 0 : RationalFromValue(ApertureCodeToValue(code));
}

int32_t FNumberToApertureCode(double fNumber)
{
    if (!(fNumber > 1.0))
        return 0;
    if (fNumber >= 90.0)
        return 130;
    return int32_t((std::log2(fNumber) + 0.05) * 20.0);
}

int32_t RationalToApertureCode(uint32_t packed)
{
    return FNumberToApertureCode(PackedValue(packed));
}

int32_t ApertureCodeToStep(int32_t code)
{
    return CodeToStep(code, 20, 130, 33);
}

int32_t StepToApertureCode(int16_t step)
{
    return StepToCode(step, 20);
}

// Each multiple of ten doubles the time, but 1/60 s, 1/8 s and 15 s are kept exact, and the
// steps above them double from there.
uint32_t ExposureCodeToMicroseconds(int32_t code)
{
    if (code < 10)
        return code <= 0 ? 125 : uint32_t(125.0 * std::exp2(code / 10.0));
    const int32_t top = code / 10 * 10;
    double base = 125;
    for (int32_t m = 10; m <= top; m += 10)
        base = m == 70 ? 16667 : m == 100 ? 125000 : m == 170 ? 15000000 : base * 2;
    const double result = code == top ? base : std::trunc(base * std::exp2((code - top) / 10.0));
    return result >= 4294967295.0 ? UINT32_MAX : uint32_t(result);   // codes far beyond any body
}

uint32_t ExposureCodeToTime(int32_t code)
{
    return code == 255 ? 0 : RationalFromValue(ExposureCodeToMicroseconds(code) / 1000000.0);
}

int32_t ExposureTimeToCode(double seconds)
{
    if (!(seconds > 0.000125))
        return 0;
    if (seconds >= 30.0)
        return 180;
    return int32_t((std::log2(8000.0 * seconds) + 0.05) * 10.0);
}

int32_t RationalToExposureCode(uint32_t packed)
{
    return ExposureTimeToCode(PackedValue(packed));
}

int32_t ExposureCodeToStep(int32_t code)
{
    return CodeToStep(code, 30, 180, 45);
}

int32_t StepToExposureCode(int16_t step)
{
    return StepToCode(step, 30);
}

// Below 1: a time of 1/n s stays 1/n; anything else becomes n/32768, reduced once. From 1 up:
// 32768/d, reduced once, unless d divides 32768 evenly. A reduction tries one common divisor,
// counting down from the square root, and stops at the first.
uint32_t RationalFromValue(double value)
{
    const double v = value > 0 ? value : 0.0;
    const auto round = [](double x) { return uint32_t(x + 0.5); };
    uint32_t n = 0;
    uint32_t d = 0;
    uint32_t trial = 0;
    if (v < 1.0) {
        d = 32768;
        if (v > 0) {
            const double inverse = 1.0 / v;
            const uint32_t whole = inverse < 65535.5 ? round(inverse) : 0;   // must fit 16 bits
            if (whole != 0 && std::fabs(inverse - whole) <= 0.00003)
                d = whole;
        }
        n = round(v * d);
        if (n >= 2 && d % n == 0)
            return Pack(1, d / n);
        trial = uint32_t(std::sqrt(double(n)));
    } else {
        d = v < 65536.0 * 32768.0 ? round(32768.0 / v) : 0;
        if (d >= 2 && 32768 % d == 0)
            return Pack(32768 / d, 1);
        n = 32768;
        trial = uint32_t(std::sqrt(double(d)));
    }
    if (d == 0)
        return Pack(n, 1);
    for (uint32_t divisor = trial; divisor >= 2; --divisor)
        if (n % divisor == 0 && d % divisor == 0) {
            n /= divisor;
            d /= divisor;
            break;
        }
    return Pack(n, d);
}

} // namespace BodyCodes
