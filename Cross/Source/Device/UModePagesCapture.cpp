#include "UModePagesCapture.h"

#include <cmath>

namespace {

// Used lengths (the 8-byte parameter header included) from which the later fields are present.
constexpr uint32_t kNeedsCaptureFlags = 63;
// Each threshold is the field's offset plus its size plus the 8 header bytes. The shot kind is one
// byte at 55, so 55 + 1 + 8 = 64; the file value at 58 takes two bytes, so 58 + 2 + 8 = 68. Moving
// or widening a field means recomputing its threshold.
constexpr uint32_t kNeedsShotKind = 64;
constexpr uint32_t kNeedsShotParameter = 65;
constexpr uint32_t kNeedsFileType = 66;
constexpr uint32_t kNeedsFileValue1 = 68;
constexpr uint32_t kNeedsFileValue2 = 70;
constexpr uint32_t kNeedsStorageTarget = 72;
constexpr uint32_t kNeedsShotInterval = 74;
constexpr uint32_t kNeedsHostValue = 76;
constexpr uint32_t kNeedsOrientation = 78;
constexpr uint32_t kNeedsValue70 = 80;
constexpr uint32_t kNeedsBaseIso = 82;
constexpr uint32_t kNeedsIsoFactor = 84;
constexpr uint32_t kNeedsSkipVerticalShift = 86;
constexpr uint32_t kNeedsSupportedOutputs = 88;
constexpr uint32_t kNeedsSelectedOutput = 90;
constexpr uint32_t kNeedsSupportedFlushModes = 92;
constexpr uint32_t kNeedsFlushMode = 94;
constexpr uint32_t kNeedsVerticalClockScale = 96;
constexpr uint32_t kNeedsHorizontalClockScale = 98;
constexpr uint32_t kNeedsTimingWord1 = 100;
constexpr uint32_t kNeedsTimingWord2 = 102;
constexpr uint32_t kNeedsReadoutMode = 104;

// Leaves out bit 15 of the mode word: a word of 0x8003 is reported as mode 3.
constexpr uint16_t kCaptureModeBits = 0x7FFF;

// Whether the back sent the page far enough for a field present from used length `needs`.
bool Holds(const CModePage& page, uint32_t needs)
{
    // The thresholds count a field's last byte, so a field cut in half counts as absent: with a
    // used length of 71, the word at byte 62 is neither read nor written.
    return page.GetUsedLength() >= needs;
}

}   // namespace

// ---- CModePageCapture2 ----

CModePageCapture2::CModePageCapture2(bool lengthFromDevice) : CModePage(kPageCode, lengthFromDevice ? 0 : kLength)
{
}

uint8_t CModePageCapture2::GetLayoutVersion() const
{
    return GetByte(3);
}
uint16_t CModePageCapture2::GetCaptureMode() const
{
    return Get16(4) & kCaptureModeBits;
}
uint16_t CModePageCapture2::GetCaptureModeWord() const
{
    return Get16(4);
}
// Replaces the whole word, bit 15 included. Writing back what GetCaptureMode returned clears that
// bit; use GetCaptureModeWord to preserve it.
void CModePageCapture2::SetCaptureMode(uint16_t mode)
{
    Set16(4, mode);
}
uint16_t CModePageCapture2::GetPictureDimension1() const
{
    return Get16(6);
}
uint16_t CModePageCapture2::GetPictureDimension2() const
{
    return Get16(8);
}
uint32_t CModePageCapture2::GetPictureDataSize() const
{
    return Get32(10);
}
uint8_t CModePageCapture2::GetValue16() const
{
    return GetByte(16);
}
uint16_t CModePageCapture2::GetValue18() const
{
    return Get16(18);
}
uint16_t CModePageCapture2::GetValue20() const
{
    return Get16(20);
}
uint32_t CModePageCapture2::GetExposureTime() const
{
    return Get32(22);
}
void CModePageCapture2::SetExposureTime(uint32_t milliseconds)
{
    Set32(22, milliseconds);
}
uint32_t CModePageCapture2::GetValue26() const
{
    return Get32(26);
}

// Returns the value at byte 30 and hands out its three neighbours through the pointers; a caller
// passes null for those it does not want.
uint32_t CModePageCapture2::GetValues30(uint32_t* value34, uint32_t* value38, uint32_t* value42) const
{
    if (value34)
        *value34 = Get32(34);
    if (value38)
        *value38 = Get32(38);
    if (value42)
        *value42 = Get32(42);
    return Get32(30);
}

uint16_t CModePageCapture2::GetIso() const
{
    return Get16(46);
}
void CModePageCapture2::SetIso(uint16_t iso)
{
    Set16(46, iso);
}
uint16_t CModePageCapture2::GetValue48() const
{
    return Get16(48);
}
void CModePageCapture2::SetValue48(uint16_t value)
{
    Set16(48, value);
}

// The fallback tests the raw mode word, so 0x8000 counts as capturing although GetCaptureMode
// gives 0 for it. On a short page the result thus follows the mode and changes with
// SetCaptureMode.
uint32_t CModePageCapture2::GetCaptureFlags() const
{
    // A back without the word behaves as if the usual flags were set whenever it captures.
    if (!Holds(*this, kNeedsCaptureFlags))
        return GetCaptureModeWord() != 0 ? kDefaultCaptureFlags : 0;
    return Get32(51);
}

// On a page without the word the flags are dropped, and GetCaptureFlags goes on deriving its
// answer from the mode.
void CModePageCapture2::SetCaptureFlags(uint32_t flags)
{
    if (Holds(*this, kNeedsCaptureFlags))
        Set32(51, flags);
}

// kNoShotKind stands for a page that ends before the byte.
uint8_t CModePageCapture2::GetShotKind() const
{
    return Holds(*this, kNeedsShotKind) ? GetByte(55) : kNoShotKind;
}

void CModePageCapture2::SetShotKind(uint8_t kind)
{
    if (Holds(*this, kNeedsShotKind))
        SetByte(55, kind);
}

void CModePageCapture2::SetShotParameter(uint8_t parameter)
{
    if (Holds(*this, kNeedsShotParameter))
        SetByte(56, parameter);
}

// The three fields are guarded one by one, since a page may end between them: at a used length of
// 68 the type and value1 are stored and value2 is dropped.
void CModePageCapture2::SetFileType(uint8_t type, uint16_t value1, uint16_t value2)
{
    if (Holds(*this, kNeedsFileType))
        SetByte(57, type);
    if (Holds(*this, kNeedsFileValue1))
        Set16(58, value1);
    if (Holds(*this, kNeedsFileValue2))
        Set16(60, value2);
}

void CModePageCapture2::SetStorageTarget(uint16_t target)
{
    if (Holds(*this, kNeedsStorageTarget))
        Set16(62, target);
}

// 0 is returned both for an absent field and for a stored 0; a caller cannot tell them apart here.
// The same holds for the other guarded getters that fall back to 0.
uint16_t CModePageCapture2::GetShotInterval() const
{
    return Holds(*this, kNeedsShotInterval) ? Get16(64) : 0;
}

void CModePageCapture2::SetShotInterval(uint16_t milliseconds)
{
    if (Holds(*this, kNeedsShotInterval))
        Set16(64, milliseconds);
}

void CModePageCapture2::SetHostValue(uint16_t value)
{
    if (Holds(*this, kNeedsHostValue))
        Set16(66, value);
}

// Stores the code from OrientationCode, not the angle: 90 degrees is written as 2.
void CModePageCapture2::SetOrientationOption(int32_t degrees)
{
    if (Holds(*this, kNeedsOrientation))
        Set16(68, OrientationCode(degrees));   // the code is below 256: byte 69 becomes 0
}

void CModePageCapture2::SetValue70(uint8_t value)
{
    // The byte is widened to a word, so byte 71 becomes 0.
    if (Holds(*this, kNeedsValue70))
        Set16(70, value);
}

uint16_t CModePageCapture2::GetBaseIso() const
{
    return Holds(*this, kNeedsBaseIso) ? Get16(72) : 0;
}
uint16_t CModePageCapture2::GetIsoFactor() const
{
    return Holds(*this, kNeedsIsoFactor) ? Get16(74) : 0;
}

uint16_t CModePageCapture2::GetSkipVerticalShift() const
{
    return Holds(*this, kNeedsSkipVerticalShift) ? Get16(76) : 0;
}

void CModePageCapture2::SetSkipVerticalShift(uint16_t flag)
{
    if (Holds(*this, kNeedsSkipVerticalShift))
        Set16(76, flag);
}

uint16_t CModePageCapture2::GetSupportedOutputs() const
{
    return Holds(*this, kNeedsSupportedOutputs) ? Get16(78) : 0;
}

uint16_t CModePageCapture2::GetSelectedOutput() const
{
    return Holds(*this, kNeedsSelectedOutput) ? Get16(80) : 0;
}

void CModePageCapture2::SetSelectedOutput(uint16_t output)
{
    if (Holds(*this, kNeedsSelectedOutput))
        Set16(80, output);
}

uint16_t CModePageCapture2::GetSupportedFlushModes() const
{
    return Holds(*this, kNeedsSupportedFlushModes) ? Get16(82) : 0;
}

uint16_t CModePageCapture2::GetFlushMode() const
{
    return Holds(*this, kNeedsFlushMode) ? Get16(84) : 0;
}

void CModePageCapture2::SetFlushMode(uint16_t mode)
{
    if (Holds(*this, kNeedsFlushMode))
        Set16(84, mode);
}

// An absent field gives kNoWord rather than 0, because 0 is itself a scale: ClockScaleFraction
// produces it for a ratio of 1. The horizontal scale and the timing words report absence in the
// same way.
uint16_t CModePageCapture2::GetVerticalClockScale() const
{
    return Holds(*this, kNeedsVerticalClockScale) ? Get16(86) : kNoWord;
}

void CModePageCapture2::SetVerticalClockScale(uint16_t scale)
{
    if (Holds(*this, kNeedsVerticalClockScale))
        Set16(86, scale);
}

uint16_t CModePageCapture2::GetHorizontalClockScale() const
{
    return Holds(*this, kNeedsHorizontalClockScale) ? Get16(88) : kNoWord;
}

void CModePageCapture2::SetHorizontalClockScale(uint16_t scale)
{
    if (Holds(*this, kNeedsHorizontalClockScale))
        Set16(88, scale);
}

uint16_t CModePageCapture2::GetTimingWord1() const
{
    return Holds(*this, kNeedsTimingWord1) ? Get16(90) : kNoWord;
}

void CModePageCapture2::SetTimingWord1(uint16_t word)
{
    if (Holds(*this, kNeedsTimingWord1))
        Set16(90, word);
}

uint16_t CModePageCapture2::GetTimingWord2() const
{
    return Holds(*this, kNeedsTimingWord2) ? Get16(92) : kNoWord;
}

void CModePageCapture2::SetTimingWord2(uint16_t word)
{
    if (Holds(*this, kNeedsTimingWord2))
        Set16(92, word);
}

uint16_t CModePageCapture2::GetReadoutMode() const
{
    return Holds(*this, kNeedsReadoutMode) ? Get16(94) : 0;
}

// Takes a byte but fills the word at 94, clearing byte 95, so that GetReadoutMode reads back the
// same number.
void CModePageCapture2::SetReadoutMode(uint8_t mode)
{
    if (Holds(*this, kNeedsReadoutMode))
        Set16(94, mode);
}

// Codes 2, 3 and 4 stand for quarter turns centred on 90, 180 and 270 degrees. The lower bound
// belongs to the higher code: 44 gives 1 and 45 gives 2. A negative angle gives 0.
uint16_t CModePageCapture2::OrientationCode(int32_t degrees)
{
    if (degrees < 0)
        return 0;
    if (degrees < 45)
        return 1;
    if (degrees < 135)
        return 2;
    if (degrees < 225)
        return 3;
    if (degrees < 315)
        return 4;
    return 0;
}

// Counts of 16, 6 and 4 have a code each with and without shift, and ignore carriesHostValue. For
// other counts it is the reverse: shift is ignored, so a count of 1 gives 2 with a host value and
// 1 without.
uint8_t CModePageCapture2::ShotKind(int32_t count, bool shift, bool carriesHostValue)
{
    switch (count) {
    case 16:
        return shift ? 4 : 7;
    case 6:
        return shift ? 8 : 9;
    case 4:
        return shift ? 3 : 6;
    default:
        return carriesHostValue ? 2 : 1;
    }
}

// Finds the fraction p / q nearest to the ratio, with both parts from 1 to 254, and packs it as p
// in the high byte and q in the low byte. For 1.5, q = 1 gives 2/1 with an error of 0.5, then q =
// 2 gives 3/2 exactly, so the scale is 0x0302. Returns false, with a scale of 0, when no q yields
// a usable p, as for a ratio of 300 or 0.001.
bool CModePageCapture2::ClockScaleFraction(double ratio, uint16_t& scale)
{
    scale = 0;
    // Zero, negative and undefined ratios succeed with a scale of 0, as does exactly 1, so true
    // does not promise a fraction. A ratio merely close to 1, such as 1.001, goes through the
    // search and gives 0x0101.
    if (!(ratio > 0) || ratio == 1)   // also a ratio that is not a number
        return true;
    bool found = false;
    double bestError = 0;
    // For each q only the nearest whole p needs trying. The limit of 254 keeps both parts within a
    // byte, so the packed value cannot overflow 16 bits.
    for (uint32_t q = 1; q <= 254; ++q) {
        // Compared before the conversion, so that no product is too large for an integer.
        const double product = std::floor(ratio * q + 0.5);
        if (!(product >= 1 && product <= 254))
            continue;
        const uint32_t p = uint32_t(product);
        const double error = std::fabs(double(p) / double(q) - ratio);
        if (!found || error < bestError) {   // strictly closer: ties keep the smaller q
            found = true;
            bestError = error;
            // Equal fractions have equal errors, so 6/4 does not displace 3/2 and the stored
            // fraction is in lowest terms.
            scale = uint16_t(p << 8 | q);
        }
    }
    return found;
}

// ---- CModePageCapture ----

CModePageCapture::CModePageCapture() : CModePage(kPageCode, kLength)
{
}

uint8_t CModePageCapture::GetLayoutVersion() const
{
    return GetByte(3);
}
uint32_t CModePageCapture::GetValue4() const
{
    return Get32(4);
}
void CModePageCapture::SetValue4(uint32_t value)
{
    Set32(4, value);
}
uint8_t CModePageCapture::GetValue8() const
{
    return GetByte(8);
}
void CModePageCapture::SetValue8(uint8_t value)
{
    SetByte(8, value);
}
uint8_t CModePageCapture::GetValue9() const
{
    return GetByte(9);
}
void CModePageCapture::SetValue9(uint8_t value)
{
    SetByte(9, value);
}
uint16_t CModePageCapture::GetValue10() const
{
    return Get16(10);
}
void CModePageCapture::SetValue10(uint16_t value)
{
    Set16(10, value);
}
uint16_t CModePageCapture::GetValue12() const
{
    return Get16(12);
}
void CModePageCapture::SetValue12(uint16_t value)
{
    Set16(12, value);
}
uint16_t CModePageCapture::GetValue14() const
{
    return Get16(14);
}
void CModePageCapture::SetValue14(uint16_t value)
{
    Set16(14, value);
}
uint16_t CModePageCapture::GetValue16() const
{
    return Get16(16);
}
void CModePageCapture::SetValue16(uint16_t value)
{
    Set16(16, value);
}
uint16_t CModePageCapture::GetValue18() const
{
    return Get16(18);
}
uint16_t CModePageCapture::GetValue20() const
{
    return Get16(20);
}
uint16_t CModePageCapture::GetValue22() const
{
    return Get16(22);
}
uint16_t CModePageCapture::GetValue24() const
{
    return Get16(24);
}

// The four words are written together, although each has its own getter. To change one, pass the
// current values of the others.
void CModePageCapture::SetValues18(uint16_t value18, uint16_t value20, uint16_t value22, uint16_t value24)
{
    Set16(18, value18);
    Set16(20, value20);
    Set16(22, value22);
    Set16(24, value24);
}

uint16_t CModePageCapture::GetValue26() const
{
    return Get16(26);
}
void CModePageCapture::SetValue26(uint16_t value)
{
    Set16(26, value);
}
uint16_t CModePageCapture::GetValue28() const
{
    return Get16(28);
}
void CModePageCapture::SetValue28(uint16_t value)
{
    Set16(28, value);
}
uint8_t CModePageCapture::GetValue30() const
{
    return GetByte(30);
}
void CModePageCapture::SetValue30(uint8_t value)
{
    SetByte(30, value);
}
uint8_t CModePageCapture::GetValue31() const
{
    return GetByte(31);
}
void CModePageCapture::SetValue31(uint8_t value)
{
    SetByte(31, value);
}
uint16_t CModePageCapture::GetValue32() const
{
    return Get16(32);
}
uint16_t CModePageCapture::GetValue34() const
{
    return Get16(34);
}

// Writes both words of the pair; pass GetValue32 or GetValue34 for the one that should stay.
void CModePageCapture::SetValues32(uint16_t value32, uint16_t value34)
{
    Set16(32, value32);
    Set16(34, value34);
}

uint16_t CModePageCapture::GetValue36() const
{
    return Get16(36);
}
void CModePageCapture::SetValue36(uint16_t value)
{
    Set16(36, value);
}
uint32_t CModePageCapture::GetValue38() const
{
    return Get32(38);
}

// ---- CModePageLeicaCapture ----

CModePageLeicaCapture::CModePageLeicaCapture() : CModePage(kPageCode, kLength)
{
}

uint8_t CModePageLeicaCapture::GetLayoutVersion() const
{
    return GetByte(3);
}
// The fields up to the ISO at byte 46 lie where CModePageCapture2 has them, with the same mask on
// the mode. The layouts part at byte 48, which SetCapture fills here as a 32-bit value.
uint16_t CModePageLeicaCapture::GetCaptureMode() const
{
    return Get16(4) & kCaptureModeBits;
}
uint16_t CModePageLeicaCapture::GetCaptureModeWord() const
{
    return Get16(4);
}
uint16_t CModePageLeicaCapture::GetPictureDimension1() const
{
    return Get16(6);
}
uint16_t CModePageLeicaCapture::GetPictureDimension2() const
{
    return Get16(8);
}
uint32_t CModePageLeicaCapture::GetPictureDataSize() const
{
    return Get32(10);
}
uint8_t CModePageLeicaCapture::GetValue16() const
{
    return GetByte(16);
}
uint16_t CModePageLeicaCapture::GetValue18() const
{
    return Get16(18);
}
uint16_t CModePageLeicaCapture::GetValue20() const
{
    return Get16(20);
}
uint32_t CModePageLeicaCapture::GetExposureTime() const
{
    return Get32(22);
}
void CModePageLeicaCapture::SetExposureTime(uint32_t exposure)
{
    Set32(22, exposure);
}
uint32_t CModePageLeicaCapture::GetValue26() const
{
    return Get32(26);
}

uint32_t CModePageLeicaCapture::GetValues30(uint32_t* value34, uint32_t* value38, uint32_t* value42) const
{
    if (value34)
        *value34 = Get32(34);
    if (value38)
        *value38 = Get32(38);
    if (value42)
        *value42 = Get32(42);
    return Get32(30);
}

uint16_t CModePageLeicaCapture::GetIso() const
{
    return Get16(46);
}
void CModePageLeicaCapture::SetIso(uint16_t iso)
{
    Set16(46, iso);
}

// An ISO of 0 means keep the current one: the word at 46 is left alone, while mode and exposure
// are replaced regardless.
void CModePageLeicaCapture::SetModeExposureIso(uint16_t mode, uint32_t exposure, uint16_t iso)
{
    Set16(4, mode);
    Set32(22, exposure);
    if (iso != 0)
        Set16(46, iso);
}

// The mode decides which arguments are used. Mode 0 stores the exposure, zeroes bytes 26-29 and
// leaves the ISO; mode 1 also stores the ISO; from mode 2 on, a, b and c are stored as well.
// Unlike in SetModeExposureIso, an ISO of 0 is written as it is. The comparisons use the full
// word, so a mode with bit 15 set counts as 2 or more.
void CModePageLeicaCapture::SetCapture(uint16_t mode, uint32_t exposure, uint32_t a, uint16_t b, uint16_t iso,
                                       uint8_t c)
{
    Set16(4, mode);
    Set32(22, exposure);
    // Written for lower modes too, so that no value from an earlier capture remains.
    Set32(26, mode >= 2 ? a : 0);
    if (mode > 0)
        Set16(46, iso);
    // Below mode 2 bytes 48-52 keep their previous contents. Here b is widened to 32 bits, which
    // clears bytes 50 and 51; c follows directly at 52 without overlapping.
    if (mode >= 2) {
        Set32(48, b);
        SetByte(52, c);
    }
}
