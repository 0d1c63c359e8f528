#pragma once
// Neighbourhood kernels that clean fetched Bayer rows in place: an outlier clip against the rows
// two above and below, a nine-row filter for low-signal samples, the repair of listed defective
// columns and pixels. Every comparison is between samples of one colour, two rows or two columns
// apart. The caller keeps the rows (a ring or a whole frame) and runs the kernels a few rows
// behind the newest fetched row, so that every row a kernel reads exists.
//
// A defect-column entry is four 16-bit words: column, type, start row, and a word not read here.
// Types 4 and 6 are small-offset columns, type 9 an offset-step column. A defect runs from its
// start row away from the sensor's horizontal stitch: down in the upper half, up in the lower.
//
// A pixel record of a row is two 16-bit counts followed by 32-bit entries: bits 0-15 the position
// in the row, bits 16-23 the same-colour neighbours to average, bit 24 directional interpolation,
// bit 26 the blemish kernel, bit 28 choose the direction, bit 29 repair only near a bright sample.
#include <cstdint>

// Neighbour selection flags: bit 0 (-2, -2), 1 (-2, 0), 2 (-2, +2), 3 (0, -2), 4 (0, +2),
// 5 (+2, -2), 6 (+2, 0), 7 (+2, +2) as (row, column); bit 10 the blemish kernel instead.
constexpr uint32_t kBlemishKernelFlag = 0x400;

// Clips each sample of `current` (from 2 to count - 3) into the range of its same-colour
// neighbours two columns away, widened by half that range; an outlier is then tested against
// the rows two above and below as well. A sample clipped from above loses its mask bit. The
// output may be the current row; a clipped sample then serves as the next test's left neighbour.
void ClipOutliersBetweenRows(uint16_t* out, const uint16_t* current, const uint16_t* above, const uint16_t* below,
                             uint32_t* mask, int32_t count);
// The same with the rows at -2 and +2 strides from the current row.
void ClipRowOutliers(uint16_t* out, const uint16_t* current, int32_t stride, uint32_t* mask, int32_t count);

// Smooths low-signal samples of the centre row over the nine rows -4 ... +4, the strength set by
// the noise level; level 0 copies the row. Four samples at each end are copied. The output is a
// row of its own, not one of the nine.
void FilterLowSignalRows(uint16_t* out, const uint16_t* const rows[9], int32_t count, uint16_t level);
// The same with the rows at -4 ... +4 strides from the centre row.
void FilterLowSignalRow(uint16_t* out, const uint16_t* centre, int32_t stride, int32_t count, uint16_t level);

// Repairs the listed type 4 and 6 columns of one row from their diagonal same-colour neighbours.
void RepairDefectColumns(uint16_t* row, const uint16_t* above, const uint16_t* below, const uint16_t* entries,
                         int32_t entryCount, int16_t tolerance, int32_t width, int32_t rowIndex, bool upperHalf);
// Replaces the sample at `column` by the mean of the two middle values of its four diagonal
// same-colour neighbours, when it is closer to that mean than the tolerance.
void RepairColumnPixel(uint16_t* row, const uint16_t* above, const uint16_t* below, int16_t tolerance,
                       int32_t column);
// Removes the measured offset step of a type 9 column at (rowIndex, column), from the twelve rows
// from `row` down (stride `width`); the change is at most 250.
void CorrectColumnStep(int32_t column, int32_t rowIndex, uint16_t* row, int32_t width, const uint16_t* entry,
                       bool upperHalf);
// Replaces the sample by the mean of its own colour in the (2 radius + 1)^2 window when its
// column is moderately off that mean and the window is smooth.
void LevelColumnPixel(uint16_t* sample, int32_t stride, int32_t radius);
// Replaces the sample by the truncated mean of the selected neighbours, by the sample at (-2, 0)
// when none is selected, or by the blemish kernel.
void AverageSelectedNeighbours(uint16_t* sample, int32_t stride, uint32_t flags);
// The blemish kernel: a weighted sum of the 5 x 5 neighbourhood, weights summing to 8.
uint16_t BlemishKernel(const uint16_t* sample, int32_t stride);

// Repairs the listed pixels of one row of `stride` samples and clears their mask bits. The
// selector picks the record's first (0) or second (1) count; `thresholds`, when given, holds one
// value per column. An entry whose neighbourhood leaves the row is not repaired and keeps its
// mask bit.
void RepairListedPixels(uint16_t* row, int32_t stride, const uint16_t* record, int32_t countSelector, uint32_t* mask,
                        const uint16_t* thresholds);
// Rebuilds the sample at `position` along the row, or along the smoothest of three directions.
// `flags` are the entry's bits 16-31; `threshold` (0 for none) limits the repair to samples near
// a bright one in their column.
void InterpolateDefectPixel(uint16_t* row, int32_t stride, int32_t position, uint32_t flags, uint32_t threshold);
