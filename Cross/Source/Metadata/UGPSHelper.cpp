/*
 * Converts GPS positions between decimal degrees, degree-minute-second fields, XMP and NMEA texts
 * and the tags of a GPS directory. A helper object reads its directory once, in the constructor;
 * later changes to its fields reach the directory through WriteToIFD, which leaves the time stamp
 * out. Signs live outside the numbers: a coordinate carries its hemisphere letter and a stored
 * altitude its reference byte, so readers and writers must treat the pair together. A separate
 * queue, guarded by a mutex, hands fixes from the thread that pushes them to the one that pops
 * them.
 */
#include "UGPSHelper.h"

#include "UImageFileDirectory.h"
#include "UMutex.h"
#include "UResultCodes.h"
#include "UStringHelpers.h"
#include "UTiffTags.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// ---- CGPSDegrees ----

void CGPSDegrees::SetDecimal(double value, char reference)
{
    // The sign goes into the letter alone, so the three fields are split from the absolute value:
    // -73.9875 gives 73 degrees, 59.25 minutes, hence 59 minutes and 15 seconds.
    const double a = std::fabs(value);
    fDegrees = std::trunc(a);
    const double b = (a - fDegrees) * 60.0;
    fMinutes = std::trunc(b);
    fSeconds = (b - fMinutes) * 60.0;
    // Zero counts as positive and gets 'E' or 'N'.
    if (reference == 'o')
        reference = value < 0 ? 'W' : 'E';
    else if (reference == 'a')
        reference = value < 0 ? 'S' : 'N';
    fReference = reference;
}

std::string CGPSDegrees::FormatXMP() const
{
    // Counted in ten-thousandths of a minute and truncated; the tiny allowance keeps a value
    // such as 40.5 minutes, which doubles hold as 40.49999..., from losing its last digit.
    const double a = std::fabs(fDegrees + fMinutes / 60.0 + fSeconds / 3600.0);
    // All three printed parts come from this one integer, so no part can round up to 60 by itself.
    // 55 degrees 40.5 minutes is 55.675, or 33405000 units: 55 whole degrees, a remainder of
    // 405000 with 40 whole minutes, and 5000 left, printed as "55,40.5000".
    const double units = std::trunc(a * 600000.0 + 1e-6);
    // A NaN fails this comparison as well and becomes 0 instead of reaching the integer
    // conversion.
    const int64_t total = units < 9.0e15 ? int64_t(units) : 0;
    char text[64];
    std::snprintf(text, sizeof text, "%d,%.2d.%.4d%c", int32_t(total / 600000), int32_t(total % 600000 / 10000),
                  int32_t(total % 10000), fReference);
    return text;
}

bool CGPSDegrees::ParseXMP(const std::string& input)
{
    // Cleared before the first test, so a rejected text does not leave the previous coordinate
    // behind.
    fDegrees = fMinutes = fSeconds = 0;
    fReference = ' ';
    if (input.empty())
        return false;
    switch (input.back()) {
    case 'E': case 'e': fReference = 'E'; break;
    case 'N': case 'n': fReference = 'N'; break;
    case 'S': case 's': fReference = 'S'; break;
    case 'W': case 'w': fReference = 'W'; break;
    default: return false;
    }
    std::string text = input.substr(0, input.size() - 1);
    uint32_t value = 0;
    bool negative = false, overflow = false;
    // The parser relies on ExtractNumber taking the digits it reads off the front of the text,
    // which leaves the separator as the first character.
    if (ExtractNumber(value, negative, overflow, text, 3)) {
        if (text.empty() || text.front() != ',')
            return false;
        fDegrees = value;
        text.erase(0, 1);
    }
    // The separator behind the minutes chooses the form: '.' starts a decimal fraction of the
    // minute, ',' leads on to whole seconds.
    if (ExtractNumber(value, negative, overflow, text, 2)) {
        if (text.empty() || (text.front() != ',' && text.front() != '.'))
            return false;
        fMinutes = value;
        const char separator = text.front();
        text.erase(0, 1);
        if (separator == '.') {
            const size_t before = text.size();
            if (!ExtractNumber(value, negative, overflow, text, 4))
                return false;
            // The fraction is scaled by the characters consumed, not by the size of the number, so
            // leading zeros count: "05" is 5 over two places, 0.05 minutes or 3 seconds, while
            // "5000" is 0.5 minutes or 30 seconds.
            double fraction = value;
            for (size_t consumed = before - text.size(); consumed > 0; --consumed)
                fraction /= 10.0;
            fSeconds = fraction * 60.0;
            return true;
        }
    }
    if (!ExtractNumber(value, negative, overflow, text, 2))
        return false;
    fSeconds = value;
    return true;
}

std::string CGPSDegrees::FormatForDisplay() const
{
    // The casts cut the fractions off, so 59.9 seconds show as 59.
    char text[96];
    std::snprintf(text, sizeof text, "%2d %2d'%2d\" %c", int32_t(fDegrees), int32_t(fMinutes), int32_t(fSeconds),
                  fReference);
    return text;
}

// ---- CGPSStack ----

CGPSStack::CGPSStack() : fMutex(NewMutex())
{
}

CGPSStack::~CGPSStack() = default;

void CGPSStack::Push(const tGPSHelperData* fix)
{
    CMutexProtector protector(fMutex.get());
    if (fix)
        fFixes.push_back(*fix);
    else
        fFixes.clear();
}

bool CGPSStack::Pop(tGPSHelperData& out)
{
    CMutexProtector protector(fMutex.get());
    if (fFixes.empty()) {
        // Just the flag is cleared; the other fields of the caller's record keep what they held.
        out.fValid = false;
        return false;
    }
    out = fFixes.front();
    fFixes.pop_front();
    // False can also mean that a fix without a position was taken; it has left the queue all the
    // same.
    return out.fValid;
}

int32_t CGPSStack::Unsupported()
{
    return kErrFailed;
}

// ---- CGPSHelper ----

namespace {
constexpr uint16_t kTypeByte = 1;
constexpr uint16_t kTypeASCII = 2;
constexpr uint16_t kTypeRational = 5;

// The doubles of a RATIONAL tag of exactly `count` values; false for any other type or count.
bool ReadRationals(const CImageFileDirectory* gps, uint32_t tagNumber, uint32_t count, double* values)
{
    // Insisting on the exact count also keeps the values within the caller's array, which has room
    // for `count` doubles.
    if (gps->GetTagType(tagNumber) != kTypeRational || gps->GetTagValueCount(tagNumber) != count)
        return false;
    uint32_t delivered = 0;
    uint16_t type = 0;
    for (uint32_t i = 0; i < count; ++i)
        values[i] = 0;
    const int32_t got = gps->GetTagValues(tagNumber, delivered, type, uint32_t(count * sizeof(double)), values, false);
    // A partial delivery is wiped, so the caller sees either all values or zeros.
    if (got < int32_t(count)) {
        for (uint32_t i = 0; i < count; ++i)
            values[i] = 0;
        return false;
    }
    // An infinite or NaN component becomes 0 without failing the read, which keeps the other
    // components.
    for (uint32_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            values[i] = 0;
    return true;
}

char ReadReference(const CImageFileDirectory* gps, uint32_t tagNumber)
{
    const uint16_t type = gps->GetTagType(tagNumber);
    // Two values are the letter and its terminating zero, the layout WriteCoordinate produces;
    // bytes are accepted as well as ASCII.
    if ((type != kTypeASCII && type != kTypeByte) || gps->GetTagValueCount(tagNumber) != 2)
        return ' ';
    const CTag* tag = gps->FindTag(tagNumber);
    return tag ? char(tag->GetValueByte(0)) : ' ';
}

void ReadCoordinate(const CImageFileDirectory* gps, uint32_t valueTag, uint32_t referenceTag, CGPSDegrees& out)
{
    double values[3];
    // When the value tag is unusable the fields of `out` stay as they were; the reference is read
    // regardless.
    if (ReadRationals(gps, valueTag, 3, values)) {
        out.fDegrees = values[0];
        out.fMinutes = values[1];
        out.fSeconds = values[2];
    }
    out.fReference = ReadReference(gps, referenceTag);
}

// The hours, minutes and whole seconds of a total in hours, the seconds rounded; a rounded
// 60 carries into the minute (and on into the hour), so 23:59:59.7 reads 24:00:00.
void SplitHours(double total, int32_t& hours, int32_t& minutes, int32_t& seconds)
{
    // For 12.5125 hours this leaves 30.75 minutes, then 45 seconds. The remainder is below one
    // minute, so rounding reaches 60 at most and a single carry is enough.
    hours = int32_t(total);
    const double m = (total - hours) * 60.0;
    minutes = int32_t(m);
    seconds = int32_t((m - minutes) * 60.0 + 0.5);
    if (seconds >= 60) {
        seconds -= 60;
        if (++minutes >= 60) {
            minutes -= 60;
            ++hours;
        }
    }
}

void WriteCoordinate(CImageFileDirectory* gps, uint16_t valueTag, uint16_t referenceTag, const CGPSDegrees& value)
{
    const double values[3] = {value.fDegrees, value.fMinutes, value.fSeconds};
    gps->SetTag(valueTag, 3, kTypeRational, values, false);
    // The count of 2 includes the zero; ReadReference rejects any other count.
    const char reference[2] = {value.fReference, 0};
    gps->SetTag(referenceTag, 2, kTypeASCII, reference, false);
}
}   // namespace

CGPSHelper::CGPSHelper(CImageFileDirectory* gps) : fGPS(gps)
{
    if (!gps)
        return;
    ReadCoordinate(gps, kGPSLatitude, kGPSLatitudeRef, fLatitude);
    ReadCoordinate(gps, kGPSLongitude, kGPSLongitudeRef, fLongitude);

    double stamp[3] = {0, 0, 0};
    ReadRationals(gps, kGPSTimeStamp, 3, stamp);
    // Summing in hours lets SplitHours spread fractional parts: 12 hours and 30.5 minutes become
    // 12:30:30.
    const double total = stamp[0] + (stamp[1] + stamp[2] / 60.0) / 60.0;
    if (total >= 0 && total <= 24) {
        SplitHours(total, fHours, fMinutes, fSeconds);
        fTimeValid = true;
    }

    double altitude = 0;
    if (ReadRationals(gps, kGPSAltitude, 1, &altitude)) {
        fAltitude = altitude;
        // Below sea level the value is stored positive with the reference 1.
        uint32_t count = 0, value = 0;
        uint16_t type = 0;
        if (gps->GetSimpleTag(kGPSAltitudeRef, count, type, value) == 0 && type == kTypeByte && count >= 1
            && (value & 0xFF) == 1)
            fAltitude = -altitude;
    }
}

void CGPSHelper::SetTime(int32_t hours, int32_t minutes, int32_t seconds)
{
    fHours = hours;
    fMinutes = minutes;
    fSeconds = seconds;
    // The fields are stored even when out of range; the flag alone tells whether they may be used.
    // 24:00:00 passes, 24:00:01 does not.
    const double total = hours + minutes / 60.0 + seconds / 3600.0;
    fTimeValid = total >= 0 && total <= 24;
}

std::string CGPSHelper::GetTimeText() const
{
    if (!fTimeValid)
        return std::string();
    char text[64];
    // The hour is padded with a blank, not a zero, and the hundredths are fixed text: "
    // 9:05:07.00".
    std::snprintf(text, sizeof text, "%2d:%02d:%02d.00", fHours, fMinutes, fSeconds);
    return text;
}

void CGPSHelper::WriteToIFD()
{
    if (!fGPS)
        return;
    // Four version bytes packed into one number; from the lowest byte up they are 2, 2, 0, 0.
    fGPS->SetSimpleTag(kGPSVersionID, 4, kTypeByte, 0x00000202);
    WriteCoordinate(fGPS, kGPSLatitude, kGPSLatitudeRef, fLatitude);
    WriteCoordinate(fGPS, kGPSLongitude, kGPSLongitudeRef, fLongitude);
    // A rational cannot be negative: below sea level is the absolute value with reference 1.
    const double altitude = std::fabs(fAltitude);
    fGPS->SetTag(kGPSAltitude, 1, kTypeRational, &altitude, false);
    fGPS->SetSimpleTag(kGPSAltitudeRef, 1, kTypeByte, fAltitude < 0 ? 1 : 0);
}

bool ParseNMEACoordinate(const std::string& text, CGPSDegrees& out)
{
    const size_t point = text.find('.');
    if (point == std::string::npos)
        return false;
    // Two minute digits and at least one degree digit must precede the point; with fewer, `out` is
    // left untouched although the answer is still true.
    if (point >= 3) {
        // Seconds of one to four fraction digits of a minute: 6, 0.6, 0.06 or 0.006 a unit.
        static constexpr double kSecondsPerUnit[] = {0, 6, 0.6, 0.06, 0.006};
        // The cut to four characters keeps `digits` a valid index into the five-entry table above.
        const std::string fraction = text.substr(point + 1, 4);
        size_t digits = 0;
        while (digits < fraction.size() && fraction[digits] >= '0' && fraction[digits] <= '9')
            ++digits;
        // "4807.038" has three digits worth 38 units of 0.06, which is 2.28 and rounds to 2
        // seconds; the "07" before the point are the minutes and "48" the degrees. The reference
        // letter is not set here.
        const double units = digits > 0 ? std::atof(fraction.substr(0, digits).c_str()) : 0;
        out.fSeconds = std::trunc(units * kSecondsPerUnit[digits] + 0.5);
        out.fMinutes = std::atoi(text.substr(point - 2, 2).c_str());
        out.fDegrees = std::atoi(text.substr(0, point - 2).c_str());
    }
    return true;
}

namespace {
// A number at the start of the text (after blanks and a '+'), read the same in every locale;
// `end` is where it stopped. 0 when there is none.
double ReadNumber(const std::string& text, size_t& end)
{
    // std::from_chars accepts neither leading blanks nor a '+', so both are stepped over first.
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos)
        at = text.size();
    if (at < text.size() && text[at] == '+')
        ++at;
    double number = 0;
    const auto read = std::from_chars(text.data() + at, text.data() + text.size(), number);
    // On failure the end is where the number should have begun, so ParseDecimalNumber still finds
    // the comma of ",5" and can read it again as ".5".
    end = read.ec == std::errc() ? size_t(read.ptr - text.data()) : at;
    return read.ec == std::errc() ? number : 0;
}
}   // namespace

bool ParseDecimalNumber(const std::string& text, double& value)
{
    size_t end = 0;
    value = ReadNumber(text, end);
    if (end < text.size() && text[end] == ',') {
        // A decimal comma: the number goes on behind it ("0,5", and "-3,75" too, not only the
        // texts that read as 0 up to the comma).
        std::string pointed = text;
        pointed[end] = '.';
        // The whole text is read again instead of adding the fraction to the first result, which
        // keeps the sign right: "-3,75" first gives -3, then -3.75.
        value = ReadNumber(pointed, end);
    }
    if (!std::isfinite(value))
        value = 0;      // "nan", "inf" or an overflow is no position
    return value != 0;
}
