#pragma once
// Detection of sensor columns brighter than their neighbours (column defects) in a zone of a
// 16-bit single-channel frame, from a per-column profile of medians.
#include <cstdint>

class CXRect;

// Finds bright columns in `area` (right and bottom exclusive) of an image whose rows are
// `stride` samples apart. The column profile and the filtered profile (width entries each) may
// be given; when absent they are kept for the call only. On return the filtered profile is
// non-zero only at detected columns, never at two neighbours. Outputs that a failed step does
// not reach keep their previous contents.
void DetectBrightColumns(const uint16_t* image, int32_t stride, const CXRect& area, uint16_t* profile,
                         uint16_t* filtered, uint16_t* variance, uint16_t* threshold, uint16_t* count);

// Per column of the area: the mean, over the complete groups of five row-triples, of the median
// of the five triple medians. False for an area of fewer than 15 rows.
bool ColumnProfile(const uint16_t* image, int32_t stride, const CXRect& area, uint16_t* profile);

// The excess of each column above the median of the five columns around it; the two columns at
// either end are 0, and so is every column of a profile narrower than five.
void HighPassProfile(const uint16_t* profile, int32_t width, uint16_t* filtered);

// Mean and variance (both rounded half away from zero) of the values of `values` taken every
// `step`, leaving out the ends and every value that differs from the median of itself and its
// two neighbours by `limit` or more. False, writing nothing, for fewer than three values or
// fewer than two accepted.
bool ProfileStatistics(const uint16_t* values, int32_t step, int32_t n, int32_t limit, uint16_t* mean,
                       uint16_t* variance);

// For every column the mean over rows 2 to height - 3 of the median of five samples at rows
// r - 2 to r + 2. False for fewer than 5 rows.
bool ColumnProfileFull(const uint16_t* image, int32_t width, int32_t height, uint16_t* profile);
// The same over the rows of an area (rows top + 2 to bottom - 3). False for fewer than 5 rows.
bool ColumnProfileRect(const uint16_t* image, int32_t stride, const CXRect& area, uint16_t* profile);
// Levels a profile at `level`: each value loses the running mean of the medians of three over
// `window` positions starting at it; the last `window` values lose the final window's mean.
// False, changing nothing, when the window does not leave two values of room at the end.
bool FlattenProfile(uint16_t* profile, int32_t n, int32_t window, int32_t level);

// False: this host is little-endian. Callers swap 16-bit data from big-endian sources when true.
bool IsBigEndianHost();
