#pragma once
// Rebuilding of defective sensor columns from their neighbourhood.
// Stand-in: only ApplyKernel5x5, the weighted 5 x 5 sum; replaced by the ColumnInterpolation family.
#include <cstdint>

// The weighted sum of the 5 x 5 samples around `centre` (offsets -2..2 steps in each direction;
// weights row by row from the top-left), shifted right by `shift`.
uint32_t ApplyKernel5x5(const uint16_t* centre, int32_t columnStep, int32_t rowStep,
                        const int32_t* weights, int32_t shift);
