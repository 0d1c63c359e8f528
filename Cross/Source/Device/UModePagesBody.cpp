/*
 * Gives access to the camera-body fields in three page layouts and converts apertures and exposure
 * times to and from the codes used for them. The codes count 10 per stop, starting at f/1 and at
 * 1/8000 s. Later fields may be absent: one class decides that by the used length, another by the
 * layout version in byte 3, so a page must be read before these fields can be used. An absent
 * field reads 0 and setting it does nothing. Setters change only the buffer; the page has to be
 * written for the body to see them.
 */
#include "UModePagesBody.h"

#include <cmath>

namespace {

// Used lengths (the 8-byte parameter header included) from which the later CameraBody2 fields
// are present. The three 16-bit fields need one byte more than they hold; the backs count so.
constexpr uint32_t kNeedsExposureCompensation = 104;
// The field's bytes 96 to 99 end at page length 100, which with the 8 header bytes is 108.
constexpr uint32_t kNeedsLightMeterMode = 108;
constexpr uint32_t kNeedsAutofocusMode = 112;
// Bytes 104 and 105 end at used length 114, but the field counts as present only from 115. The
// bounds check inside Get16 would already accept 114, so it cannot replace this limit.
constexpr uint32_t kNeedsBodyValue = 115;
constexpr uint32_t kNeedsMirrorPosition = 117;
constexpr uint32_t kNeedsCameraStep = 119;

// Added by the getter to a value that is present, so a stored 0 reads 0x80 and can be told from
// the 0 of a page that is too short.
constexpr uint16_t kBodyValuePresent = 0x80;

// Whether the back sent the page far enough for a field present from used length `needs`.
bool Holds(const CModePage& page, uint32_t needs)
{
    return page.GetUsedLength() >= needs;
}

// The CameraBody page's later fields, from this layout version on.
constexpr uint8_t kCameraBodyLayout2 = 2;

// The numerator is in the upper 16 bits and the denominator in the lower 16, so both must fit in
// 16 bits: 56 over 10 is 0x0038000A.
constexpr uint32_t Packed(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

}   // namespace

// ---- CModePageCameraBody2 ----

CModePageCameraBody2::CModePageCameraBody2(bool fixedLength) : CModePage(kPageCode, fixedLength ? kLength : 0)
{
}

uint8_t CModePageCameraBody2::GetLayoutVersion() const
{
    return GetByte(3);
}
uint32_t CModePageCameraBody2::GetCommandMask() const
{
    return Get32(4);
}
void CModePageCameraBody2::SetCommandMask(uint32_t mask)
{
    Set32(4, mask);
}
uint16_t CModePageCameraBody2::GetBodyIndex() const
{
    return Get16(8);
}
void CModePageCameraBody2::SetBodyIndex(uint16_t index)
{
    Set16(8, index);
}
uint16_t CModePageCameraBody2::GetFamilyIndex() const
{
    return Get16(10);
}
void CModePageCameraBody2::SetApertureRequested(uint32_t rational)
{
    Set32(12, rational);
}
void CModePageCameraBody2::SetShutterRequested(uint32_t rational)
{
    Set32(16, rational);
}
uint32_t CModePageCameraBody2::GetApertureReported() const
{
    return Get32(20);
}
uint32_t CModePageCameraBody2::GetShutterReported() const
{
    return Get32(24);
}
uint32_t CModePageCameraBody2::GetValue28() const
{
    return Get32(28);
}
uint32_t CModePageCameraBody2::GetSmallestAperture() const
{
    return Get32(32);
}
uint32_t CModePageCameraBody2::GetLargestAperture() const
{
    return Get32(36);
}
uint32_t CModePageCameraBody2::GetShortestShutter() const
{
    return Get32(40);
}
uint32_t CModePageCameraBody2::GetLongestShutter() const
{
    return Get32(44);
}
uint32_t CModePageCameraBody2::GetShortestFocalLength() const
{
    return Get32(48);
}
uint32_t CModePageCameraBody2::GetLongestFocalLength() const
{
    return Get32(52);
}
void CModePageCameraBody2::SetBodyTimeout(uint16_t units)
{
    Set16(56, units);
}
uint8_t CModePageCameraBody2::GetValue58() const
{
    return GetByte(58);
}
uint32_t CModePageCameraBody2::GetCameraCapabilities() const
{
    return Get32(60);
}
uint32_t CModePageCameraBody2::GetLiveVideoCapabilities() const
{
    return Get32(64);
}
uint32_t CModePageCameraBody2::GetFurtherCapabilities() const
{
    return Get32(68);
}
uint16_t CModePageCameraBody2::GetBodyIdentification1() const
{
    return Get16(72);
}
uint16_t CModePageCameraBody2::GetBodyIdentification2() const
{
    return Get16(74);
}
uint32_t CModePageCameraBody2::GetValue76() const
{
    return Get32(76);
}
uint32_t CModePageCameraBody2::GetBodyEvents() const
{
    return Get32(80);
}
uint32_t CModePageCameraBody2::GetShutterTime() const
{
    return Get32(84);
}
void CModePageCameraBody2::SetShutterTime(uint32_t rational)
{
    Set32(84, rational);
}
uint32_t CModePageCameraBody2::GetAperture() const
{
    return Get32(88);
}
void CModePageCameraBody2::SetAperture(uint32_t rational)
{
    Set32(88, rational);
}
uint16_t CModePageCameraBody2::GetExposureMode() const
{
    return Get16(92);
}
void CModePageCameraBody2::SetExposureMode(uint16_t mode)
{
    Set16(92, mode);
}

double CModePageCameraBody2::GetExposureCompensation() const
{
    if (!Holds(*this, kNeedsExposureCompensation))
        return 0.0;
    // The field is signed and counts twelfths of an EV, which holds both thirds (4) and halves (6)
    // exactly. 0xFFFC is -4, or -1/3 EV; without the cast to int16_t it would read as 65532
    // twelfths.
    return int16_t(Get16(94)) / 12.0;
}

// Stores the nearest twelfth: 0.3 EV is 3.6 twelfths, is stored as 4 and reads back as 0.333. On a
// page too short for the field the call has no effect and reports nothing, so a caller who must
// know has to check the used length.
void CModePageCameraBody2::SetExposureCompensation(double ev)
{
    if (!Holds(*this, kNeedsExposureCompensation))
        return;
    // Kept within the field, so that no value is too large for the conversion.
    const double twelfths = std::isnan(ev) ? 0.0 : std::fmin(std::fmax(ev * 12.0, -32768.0), 32767.0);
    // The NaN test above is needed because fmax drops a NaN in favour of its other argument, which
    // would store the lowest value, -32768, instead of 0.
    Set16(94, uint16_t(int16_t(std::lround(twelfths))));
}

uint32_t CModePageCameraBody2::GetLightMeterMode() const
{
    // A 0 can mean a stored 0 or a page that ends before the field; the result alone does not tell
    // which.
    return Holds(*this, kNeedsLightMeterMode) ? Get32(96) : 0;
}

void CModePageCameraBody2::SetLightMeterMode(uint32_t mode)
{
    if (Holds(*this, kNeedsLightMeterMode))
        Set32(96, mode);
}

uint32_t CModePageCameraBody2::GetAutofocusMode() const
{
    return Holds(*this, kNeedsAutofocusMode) ? Get32(100) : 0;
}

void CModePageCameraBody2::SetAutofocusMode(uint32_t mode)
{
    if (Holds(*this, kNeedsAutofocusMode))
        Set32(100, mode);
}

uint16_t CModePageCameraBody2::GetBodyValue() const
{
    return Holds(*this, kNeedsBodyValue) ? uint16_t(Get16(104) | kBodyValuePresent) : 0;
}

void CModePageCameraBody2::SetBodyValue(uint16_t value)
{
    // The value is stored as given; the presence bit is not added here.
    if (Holds(*this, kNeedsBodyValue))
        Set16(104, value);
}

uint16_t CModePageCameraBody2::GetMirrorPosition() const
{
    return Holds(*this, kNeedsMirrorPosition) ? Get16(106) : 0;
}

void CModePageCameraBody2::SetMirrorPosition(uint16_t position)
{
    // A page with used length 116 already contains both bytes but counts as lacking the field, so
    // nothing is stored.
    if (Holds(*this, kNeedsMirrorPosition))
        Set16(106, position);
}

uint16_t CModePageCameraBody2::GetCameraStep() const
{
    return Holds(*this, kNeedsCameraStep) ? Get16(108) : 0;
}

void CModePageCameraBody2::SetCameraStep(uint16_t step)
{
    if (Holds(*this, kNeedsCameraStep))
        Set16(108, step);
}

uint32_t CModePageCameraBody2::GetFurtherCapabilityBits() const
{
    // This field has no limit of its own and relies on the bounds check of Get32: bytes 110 to 113
    // need a used length of 122, below which the result is 0.
    return Get32(110);
}

// ---- CModePageCameraBody ----

CModePageCameraBody::CModePageCameraBody() : CModePage(kPageCode, kLength)
{
}

uint8_t CModePageCameraBody::GetLayoutVersion() const
{
    return GetByte(3);
}

uint16_t CModePageCameraBody::GetChangeBits() const
{
    // The fixed-length buffer starts zeroed, so before the first read the version is 0 and every
    // field that depends on it counts as absent.
    return GetLayoutVersion() >= kCameraBodyLayout2 ? Get16(4) : 0;
}

void CModePageCameraBody::SetChangeBits(uint16_t bits)
{
    // Replaces the whole set of bits, while the value setters below only add to it.
    if (GetLayoutVersion() >= kCameraBodyLayout2)
        Set16(4, bits);
}

uint8_t CModePageCameraBody::GetBodyValue() const
{
    return GetByte(6);
}

void CModePageCameraBody::SetBodyValue(uint8_t value)
{
    // Compared before the store, which would otherwise hide the difference. Setting the value the
    // page already holds raises no change bit.
    const bool changed = GetByte(6) != value;
    SetByte(6, value);
    // The bits are combined so that changes made earlier in the same buffer stay marked. The value
    // itself is stored in every layout, but the older layout has no change bits to mark it.
    if (changed && GetLayoutVersion() >= kCameraBodyLayout2)
        Set16(4, Get16(4) | kChangedValue6);
}

uint16_t CModePageCameraBody::GetValue7() const
{
    return GetLayoutVersion() >= kCameraBodyLayout2 ? Get16(7) : 0;
}

void CModePageCameraBody::SetValue7(uint16_t value)
{
    // With an aperture step mode of 0 the value is dropped without notice. Otherwise the change
    // bit is raised even when the value is the same as before, unlike in SetBodyValue.
    if (GetLayoutVersion() < kCameraBodyLayout2 || GetApertureStepMode() == 0)
        return;
    Set16(7, value);
    Set16(4, Get16(4) | kChangedValue7);
}

uint32_t CModePageCameraBody::GetValue9() const
{
    return GetLayoutVersion() >= kCameraBodyLayout2 ? Get32(9) : 0;
}

void CModePageCameraBody::SetValue9(uint32_t value)
{
    // The same rule as for value 7, but governed by the shutter step mode.
    if (GetLayoutVersion() < kCameraBodyLayout2 || GetShutterStepMode() == 0)
        return;
    Set32(9, value);
    Set16(4, Get16(4) | kChangedValue9);
}

uint16_t CModePageCameraBody::GetValue13() const
{
    return GetLayoutVersion() >= kCameraBodyLayout2 ? Get16(13) : 0;
}

uint16_t CModePageCameraBody::GetValue15() const
{
    return GetLayoutVersion() >= kCameraBodyLayout2 ? Get16(15) : 0;
}

uint16_t CModePageCameraBody::GetValue17() const
{
    return GetLayoutVersion() >= kCameraBodyLayout2 ? Get16(17) : 0;
}

uint8_t CModePageCameraBody::GetApertureStepMode() const
{
    // Read without a version check, so the code conversion below can use it in every layout; a
    // mode it does not know gives whole stops.
    return GetByte(19);
}

uint32_t CModePageCameraBody::GetValue20() const
{
    return GetLayoutVersion() >= kCameraBodyLayout2 ? Get32(20) : 0;
}

uint32_t CModePageCameraBody::GetValue24() const
{
    return GetLayoutVersion() >= kCameraBodyLayout2 ? Get32(24) : 0;
}

uint32_t CModePageCameraBody::GetValue28() const
{
    return GetLayoutVersion() >= kCameraBodyLayout2 ? Get32(28) : 0;
}

uint8_t CModePageCameraBody::GetShutterStepMode() const
{
    return GetByte(32);
}
uint8_t CModePageCameraBody::GetValue33() const
{
    return GetByte(33);
}

// Limits the aperture to f/1 through f/90. The limits come before the unsigned conversion, so zero
// and negative input give 1/1; 56 gives 56/10.
uint32_t CModePageCameraBody::ApertureTenthsToRational(int32_t tenths)
{
    if (tenths < 11)
        return Packed(1, 1);
    if (tenths > 899)
        return Packed(90, 1);
    return Packed(uint32_t(tenths), 10);
}

int32_t CModePageCameraBody::ApertureTenthsToCode(int32_t tenths)
{
    // This also keeps zero and negative values away from the logarithm.
    if (tenths < 11)
        return 0;
    // The formula gives 130 at 899 as well, so the scale meets this limit without a jump.
    if (tenths > 899)
        return 130;
    // Divided by log10 of the square root of 2, the f-number's logarithm is its aperture value in
    // stops; the code is that value in tenths.
    return int32_t((std::log10(tenths / 10.0) / 0.15051499783199063 + 0.05) * 10);
}

// The tens of the code are whole stops and the last digit is the part of a stop, read according to
// the step mode. Code 53 in third stops: n = 5 gives 56.57, times 1.1225 is 63.5, so the result is
// 63. In a whole-stop mode the same code gives 56.
int32_t CModePageCameraBody::ApertureCodeToTenths(uint8_t code) const
{
    const int32_t n = code >= 10 ? code / 10 : 0;
    const int32_t rest = code - 10 * n;
    double tenths = 10 * std::pow(1.4142135623730951, n);
    const uint8_t mode = GetApertureStepMode();
    if (mode >= 3 && mode <= 7) {   // third stops
        // An f-number grows by the square root of 2 per stop, so two thirds of a stop are 2^(1/3)
        // = 1.2599, one third is 2^(1/6) = 1.1225 and a half is 2^(1/4) = 1.1892.
        if (rest >= 6)
            tenths *= 1.2599;
        else if (rest >= 3)
            tenths *= 1.1225;
    } else if (mode == 2) {   // half stops
        if (rest >= 5)
            tenths *= 1.1892;
    }
    // Cut off rather than rounded: 56.57 becomes 56, the usual f/5.6.
    return int32_t(tenths);
}

int32_t CModePageCameraBody::RationalToTenths(uint32_t rational)
{
    const uint32_t numerator = rational >> 16, denominator = rational & 0xFFFF;
    if (denominator == 0)
        return 0;   // no value rather than a division by zero
    // Adding half the denominator rounds to the nearest tenth: 17/3 gives 171 / 3 = 57. With
    // 16-bit parts the sum cannot overflow 32 bits.
    return int32_t((10 * numerator + denominator / 2) / denominator);
}

// Finds the whole stops by doubling from 125 microseconds, then adds a part of a stop as the
// shutter step mode allows. For 12500 the base reaches 8000 with code 60 and t is 1.5625: 63 in
// third stops, 65 in half stops, 60 otherwise.
int32_t CModePageCameraBody::ExposureMicrosecondsToCode(uint32_t microseconds) const
{
    if (microseconds < 126)
        return 0;
    // Up to here the base gets no further than 16384000 with code 170, so third stops end at 177
    // before the jump to 180.
    if (microseconds > 29999999)
        return 180;
    uint32_t base = 125;
    int32_t code = 0;
    while (base <= microseconds / 2) {   // base * 2 <= microseconds without overflow
        base *= 2;
        code += 10;
    }
    // The loop leaves t at 1 or more and below 2, within one stop.
    const double t = double(microseconds) / double(base);
    const uint8_t mode = GetShutterStepMode();
    if (mode >= 3 && mode <= 7) {   // third stops
        // A time just short of the next whole stop counts as that stop: 15500 over 8000 is 1.94
        // and gives 70, not 67.
        if (t > 1.9)
            return code + 10;
        // 1.587 and 1.259 lie just under 2^(2/3) and 2^(1/3), so a time exactly on a third passes
        // the strict comparison.
        if (t > 1.587)
            return code + 7;
        if (t > 1.259)
            return code + 3;
        return code;
    }
    if (mode == 2) {   // half stops
        if (t > 1.9)
            return code + 10;
        if (t > 1.414)
            return code + 5;
    }
    return code;
}

// ---- CModePageLeicaBody ----

namespace {

// The first limit above a time in seconds gives its code; 45 s and more give 254.
constexpr struct {
    // Exclusive limit in seconds. The search takes the first match, so the entries must stay in
    // ascending order.
    double fBelow;
    uint8_t fCode;
} kExposureCodes[] = {
    {0.0002, 0}, {0.0003, 10}, {0.0007, 20}, {0.0015, 30}, {0.003, 40}, {0.006, 50}, {0.011, 60},
    {0.022, 70}, {0.045, 80},  {0.09, 90},   {0.18, 100},  {0.36, 110}, {0.71, 120}, {1.4, 130},
    {2.8, 140},  {5.6, 150},   {11, 160},    {22, 170},    {45, 180},
};

// The highest f-number in tenths of each aperture code; above the last, 130 or 135.
constexpr struct {
    // Inclusive limit, also in ascending order for the same reason.
    int16_t fUpTo;
    uint8_t fCode;
} kApertureCodes[] = {
    {10, 0},   {12, 5},   {14, 10},   {17, 15},   {21, 20},   {25, 25},   {30, 30},   {36, 35},   {43, 40},
    {51, 45},  {61, 50},  {72, 55},   {86, 60},   {103, 65},  {122, 70},  {146, 75},  {173, 80},  {206, 85},
    {246, 90}, {292, 95}, {348, 100}, {414, 105}, {493, 110}, {586, 115}, {697, 120}, {829, 125},
};

}   // namespace

CModePageLeicaBody::CModePageLeicaBody() : CModePage(kPageCode, kLength)
{
}

uint8_t CModePageLeicaBody::GetLayoutVersion() const
{
    return GetByte(3);
}

uint8_t CModePageLeicaBody::GetExposureCode(double* seconds) const
{
    // The time is a fraction, with its numerator in bytes 4-5 and its denominator in bytes 6-7.
    return ExposureTimeToCode(Get16(4), Get16(6), seconds);
}

uint8_t CModePageLeicaBody::GetApertureCode() const
{
    return ApertureToCode(int16_t(Get16(8)));
}
uint16_t CModePageLeicaBody::GetValue10() const
{
    return Get16(10);
}
double CModePageLeicaBody::GetValue12() const
{
    // Stored in tenths: 15 reads as 1.5.
    return Get16(12) / 10.0;
}
uint16_t CModePageLeicaBody::GetValue14() const
{
    return Get16(14);
}
uint8_t CModePageLeicaBody::GetValue16() const
{
    return GetByte(16);
}
uint8_t CModePageLeicaBody::GetValue17() const
{
    return GetByte(17);
}
void CModePageLeicaBody::SetValue17(uint8_t value)
{
    SetByte(17, value);
}

uint8_t CModePageLeicaBody::ExposureTimeToCode(uint16_t numerator, uint16_t denominator, double* seconds)
{
    if (seconds)
        *seconds = 0;
    // A zero denominator means no time: the caller gets 0 seconds with this code, where a time of
    // 45 s or more gets the same code with its real length.
    if (denominator == 0)
        return kNoExposureCode;
    const double t = double(numerator) / double(denominator);
    if (seconds)
        *seconds = t;
    // 1/125 s is 0.008, first below 0.011, so the code is 60. A numerator of 0 ends at the first
    // entry with code 0.
    for (const auto& step : kExposureCodes)
        if (t < step.fBelow)
            return step.fCode;
    return kNoExposureCode;
}

uint8_t CModePageLeicaBody::ApertureToCode(int16_t tenths)
{
    // 56 is above 51 and not above 61, so f/5.6 gives 50, the same code ApertureTenthsToCode
    // finds. Zero and negative values give 0.
    for (const auto& step : kApertureCodes)
        if (tenths <= step.fUpTo)
            return step.fCode;
    // Negative values ended above at the first step, so the unsigned reading only ever sees
    // values from 830 to 32767 here.
    return uint16_t(tenths) < 987 ? 130 : 135;
}
