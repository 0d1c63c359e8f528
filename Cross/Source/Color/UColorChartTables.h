#pragma once
// The fixed data of the colour charts: reference colours and fit masks of the 14 x 10 and the
// 20 x 12 chart layouts, and the reference values of the 24- and 240-patch reference charts.
// Patch lists of the grid charts are column-major: patch k lies in column k / rows, row k mod rows.
#include <cstdint>

extern const double kSGReferenceXYZ[140][3];
extern const double kDCReferenceXYZ[240][3];
extern const uint8_t kSGMask[140];
extern const uint8_t kDCMask[240];
extern const double kReferenceChart24xyY[24][3];
extern const double kReferenceChart240Lab[240][3];
