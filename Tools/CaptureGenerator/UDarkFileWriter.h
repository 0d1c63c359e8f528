#pragma once
// Writes the per-sensor dark calibration file "<serial>.CCD" of the whole-frame CMOS backs, in
// map mode (8-bit planes, an exposure table and a map descriptor, its offsets absolute or relative)
// or profile mode (interleaved 16-bit groups whose bytes 2 and 3 are gain codes), and damaged ones
// on request.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct sCaptureResult;

enum class eDarkFileDamage {
    kNone,
    kCutShort,              // the file ends half-way; the length field still names the whole
    kOffsetPastEnd,         // the dark-current plane lies past the end
    kTooManyExposures,      // the exposure count is 11
    kBlemishPastEnd,        // the last row's entry count runs past the list
    kZeroReference          // the reference dark-current level is 0
};

// One listed pixel: row, column, repair flags.
struct sDarkBlemish {
    int32_t fRow = 0;
    uint16_t fColumn = 0;
    uint16_t fFlags = 0;
};

struct sDarkFileParameters {
    uint32_t fSerial = 1001;
    int32_t fWidth = 0;                     // W
    int32_t fRows = 0;                      // N
    bool fMapMode = true;
    uint32_t fTableKind = 1;                // profile mode: 1 with a selector outside 100 ... 255, or another kind
    uint32_t fSelector = 100;               // descriptor word 0
    bool fRelativeOffsets = false;
    uint32_t fDescriptorOffset = 0;         // map mode: 0 places it after the blemish lists
    uint16_t fReferenceLevel = 400;
    uint16_t fGainBase = 0x8000;            // header 162
    uint16_t fGainStep = 64;                // header 164
    std::vector<uint32_t> fExposuresMs = {1000, 5000};
    // Blemish lists by exposure entry (profile mode: entry 0 only, rows from 22 on, since the
    // exposure table doubles as the first 22 row records).
    std::vector<std::vector<sDarkBlemish>> fBlemishes;
    // W N codes each; empty: all 0.
    std::vector<int8_t> fGainCodes, fOffsetCodes, fDarkCurrentCodes;
    std::vector<int8_t> fBlockTable200, fBlockTable100;   // 2094 x 1576 each; empty: all 0
    eDarkFileDamage fDamage = eDarkFileDamage::kNone;
};

// Where the writer put things, for tests.
struct sDarkFileLayout {
    uint32_t fTableOffset = 0;              // B
    uint32_t fDescriptorOffset = 0;         // A
    uint32_t fGainPlane = 0;                // absolute
    std::vector<uint32_t> fListOffsets;     // per exposure entry
};

std::vector<uint8_t> MakeDarkFile(const sDarkFileParameters& parameters, sDarkFileLayout* layout = nullptr);
// The parameters of a dark file for a generated CMOS capture: the serial of its calibration
// block and the raw frame's size.
sDarkFileParameters DarkFileForCapture(const sCaptureResult& capture);
// Writes "<serial>.CCD" into the folder; 0 or a failure code.
int32_t WriteDarkFile(const std::string& folder, const sDarkFileParameters& parameters);
