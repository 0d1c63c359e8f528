#pragma once
// The fast preview a back sends with a capture: raw-like 16-bit values of a reduced size, a dark
// row first and then one picture row per preview row, each of 3 x width values.
// - Other sensors: a picture row is the width's red values in column order, then its (green,
//   blue) pairs; every value is the dark level plus the signal.
// - Stitched sensors carry both halves in one row: for j below width / 2, the values at 4j to
//   4j + 3 are left red j, right green j, left green j, right red j, and the values at
//   2 width + 2j and 2 width + 2j + 1 are right blue j and left blue j (left pixel j is column j,
//   right pixel j column width - 1 - j). The dark row and the companion rows follow the same half
//   rule: in the first two thirds of a row even positions are the left half's, in the last third
//   odd ones. Each half has its own dark level and half gain and leaks green into red and blue
//   and blue into green by the cross-talk, so that the halves come out alike only when the
//   receiver takes the calibration's values out again.
// - The companion block (stitched sensors): rows of 3 x its width dark values, the first one
//   followed by one per picture row; row k holds each half's dark level of picture row k. Its
//   size goes into the header as height, then width.
#include "UCaptureGenerator.h"

#include <cstdint>
#include <vector>

struct sFastPreviewFrame {
    std::vector<uint16_t> fFrame;           // (height + 1) rows of 3 x width values
    std::vector<uint16_t> fCompanion;       // empty, or companion height rows of 3 x its width
    int32_t fCompanionWidth = 0, fCompanionHeight = 0;
};

// Whether a preview format byte names a fast preview.
bool IsFastPreviewFormat(int32_t format);

// The frame of a width x height preview whose pixels see `signals` (width x height x 3 sensor
// levels above the dark level, red, green, blue, unbalanced). False, with `error`, for values the
// frame cannot hold.
bool MakeFastPreviewFrame(const sGeneratorBackPreview& preview, int32_t sensorType, int32_t width, int32_t height,
                          const std::vector<double>& signals, sFastPreviewFrame& frame, std::string& error);

// What a "full" calibration block of a back with these preview values carries besides: the
// cross-talk in the middle row of its diffusion table and, for half gains, two readout directions
// whose linearisation rises differ by the half gains' ratio.
void DescribeFastPreviewCalibration(const sGeneratorBackPreview& preview, sCalibrationBlock& block);
