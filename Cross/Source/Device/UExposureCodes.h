#pragma once
// Shutter speeds and apertures as the camera body speaks them: small integer codes in twelfths of
// a stop. A shutter code is -12 log2(t) for a time of t seconds (0 is 1 s, 12 is 1/2 s, -12 is
// 2 s); an aperture code is 24 log2(N) for the f-number N (0 is f/1, 24 is f/2). The rest of the
// system carries both as packed rationals, numerator << 16 | denominator, 0 meaning no value.
//
// The values the camera marks come from fixed tables; every other code goes through the
// formula, and rationals the tables do not list through a nearest-code search. None of these
// functions fails or keeps state.
#include <cstdint>

// Reserved shutter codes: 253 and 254 stand for the packed 1/0 and 3/0, 255 for no value.
constexpr int32_t kShutterCodeOneOverZero = 253;
constexpr int32_t kShutterCodeThreeOverZero = 254;
constexpr int32_t kShutterCodeNone = 255;
// Aperture codes 252 to 255 mean no value; 255 is the one answered for a rational of 0.
constexpr int32_t kApertureCodeNone = 255;

// The packed time of a shutter code. A code above 32767 is read as 16-bit two's complement; the
// time is capped at 4,294,967,295 microseconds.
uint32_t ShutterCodeToRational(int32_t code);
// The code of a packed time: -192 to 168, or one of the reserved codes.
int32_t ShutterRationalToCode(uint32_t rational);
// The code whose time is nearest to `microseconds`, -192 to 168.
int32_t NearestShutterCode(uint32_t microseconds);

// The packed f-number of an aperture code; 0 for 252 to 255.
uint32_t ApertureCodeToRational(int32_t code);
// The code of a packed f-number: 0 to 156, or 255 for a rational of 0.
int32_t ApertureRationalToCode(uint32_t rational);
// The code whose f-number is nearest to `tenths` (the f-number times ten), 0 to 156.
int32_t NearestApertureCode(int32_t tenths);
// The f-number of a code in tenths, as the camera marks it (f/3.4 for 43, f/13.7 for 91).
int32_t ApertureCodeToTenths(int32_t code);
