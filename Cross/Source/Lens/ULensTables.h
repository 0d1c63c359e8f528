#pragma once
// The compiled-in tables of the maker's lenses and the texts built from them: an autofocus-lens
// table, a manual-lens table with a parallel table of the codes the camera would have reported
// for each manual lens, the f-number labels and the kinds of manual lenses. Metadata takes lens
// names, focal-length texts, the largest aperture and the subject distance from here; the lens
// information takes the aperture range and focus position of a manual lens.
//
// Every lookup answers a neutral value rather than failing: -1 for a lens, distance or aperture
// the tables lack, an empty text for a name or label, 0 for a focal length.
#include <cstdint>
#include <string>

// One lens of the autofocus or manual table.
struct sLensRecord {
    const char* fName;
    int32_t fShortest;             // mm
    int32_t fLongest;              // mm
    int32_t fNominal;              // mm: the shortest of a zoom, or the tabulated zoom position
    int32_t fMaxApertureCode;      // largest aperture, 12 x Av
    int32_t fOtherApertureCode;    // not read
    int32_t fKind;                 // 1 or 2 autofocus; 80, 81, 100, 101 manual
    int32_t fFocusDistances[16];   // mm by focus position; positions 0 and 15 hold 0
};

// Manual lens i as the camera would have reported it (parallel to the manual table).
struct sManualLensCodeRecord {
    const char* fName;
    uint8_t fShortestCode;   // lens codes: block bytes 17, 18 and 13
    uint8_t fLongestCode;
    uint8_t fCurrentCode;
    uint8_t fMaxApertureCode;       // largest aperture
    uint8_t fMinApertureCode;       // smallest aperture
    uint8_t fKind;                  // block byte 22
    uint32_t fFocusDistances[14];   // mm by focus position 0..13, far to near; 0 past the last
};

struct sFNumberLabel {
    const char* fText;   // null in the end entry
    int32_t fCode;       // -1 in the end entry
};

struct sManualLensKind {
    uint8_t fShortestCode;
    uint8_t fLongestCode;
    uint8_t fFlag;      // compared with block byte 23 bit 1
    uint8_t fFurther;   // compared with block byte 24
    uint8_t fKind;
};

constexpr int32_t kAutofocusLensCount = 15;
constexpr int32_t kManualLensCount = 33;
extern const sLensRecord kAutofocusLenses[kAutofocusLensCount];
extern const sLensRecord kManualLenses[kManualLensCount];
extern const sManualLensCodeRecord kManualLensCodes[kManualLensCount];
// 53 labels and the end entry.
extern const sFNumberLabel kFNumberLabels[54];
// 23 rows and an all-zero end row.
extern const sManualLensKind kManualLensKinds[24];

// Index of the lens whose shortest and longest focal lengths are the keys: the first whose kind
// and nominal focal length also match (-1 matches any), else the first of those focal lengths;
// -1 when none.
int32_t FindAutofocusLens(int32_t shortest, int32_t longest, int32_t nominal, int32_t kind);
int32_t FindManualLens(int32_t shortest, int32_t longest, int32_t nominal, int32_t kind);

// The manual lens's focus position (0..14) nearest to a distance in metres; a tie goes to the
// farther position. 0 for an index outside the table or a distance that is not positive.
int32_t FocusIndexFromDistance(int32_t manualIndex, double metres);
// A manual lens, a distance of 0 or more and an aperture code within the lens's range.
bool IsApertureInManualLensRange(int32_t manualIndex, int32_t apertureCode, double metres);
// The kind of the lens in bytes 16..31 of a camera settings block: byte 22 for a lens that
// reports itself, else the kind-table row of its codes, flag and further byte; 127 without one.
int32_t GetLensKind(const uint8_t block16[16]);

// Distances in mm; -1 for a lens not found, an index outside the table or a position outside
// 0..15.
int32_t GetLensFocusDistance(bool manual, int32_t focusPosition, int32_t shortest, int32_t longest, int32_t nominal,
                             int32_t kind);
int32_t GetManualLensFocusDistance(int32_t focusPosition, int32_t index);
int32_t GetAutofocusLensFocusDistance(int32_t focusPosition, int32_t index);
// The APEX value of the largest aperture; -1 outside the table or when it is not above 1.
double GetManualLensMaxAperture(int32_t index);
double GetAutofocusLensMaxAperture(int32_t index);
double GetLensMaxAperture(bool manual, int32_t shortest, int32_t longest, int32_t nominal, int32_t kind);
// The nominal focal length; 0 outside the table.
int32_t GetManualLensFocal(int32_t index);
int32_t GetAutofocusLensFocal(int32_t index);

std::string GetFNumberLabel(int32_t code);
// "5.6" gives 5.6; -1 without a label or a digit.
double FNumberLabelToValue(int32_t code);
// "5.6" gives 56 << 16 | 10; 0 without a digit.
uint32_t FNumberLabelToRational(int32_t code);

// "40" for a prime, "60-120" for a zoom without a current focal length, "60-120@80" with one;
// empty unless 0 < shortest <= longest and current is -1 or within the range.
std::string FormatFocalRange(int32_t shortest, int32_t longest, int32_t current);
std::string GetManualLensFocalText(int32_t index);
std::string GetAutofocusLensFocalText(int32_t index);
std::string GetManualLensName(int32_t index);
std::string GetAutofocusLensName(int32_t index);
// The focal-length label of a manual lens as the lens-type menu shows it; empty past index 32.
std::string GetManualLensFocalLabel(int32_t index);
// The name of a lens from the tables, "@current" added for a zoom; a lens of neither table gets
// a name built from its line and focal lengths, an unknown manual lens the catalogue's
// "Label#7".
std::string FormatLensName(bool manual, bool digitalLine, int32_t shortest, int32_t longest, int32_t current,
                           int32_t kind);
// Reads a distance the user typed: the infinity mark gives 0; else a decimal number ("." or ","
// starts the decimals; a "-" before the first digit inverts the sign) after the unit texts are
// taken out. `unit` is written (1 for the first unit text, 0 for the second) only when reading
// succeeded with a value above 0.
bool ParseLensValueText(const std::string& text, double& value, int32_t& unit);
