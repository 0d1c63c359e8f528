#include "UColumnInterpolation.h"

uint32_t ApplyKernel5x5(const uint16_t* centre, int32_t columnStep, int32_t rowStep,
                        const int32_t* weights, int32_t shift)
{
    int32_t sum = 0;
    for (int32_t row = -2; row <= 2; ++row)
        for (int32_t column = -2; column <= 2; ++column)
            sum += *weights++ * int32_t(centre[row * rowStep + column * columnStep]);
    return uint32_t(sum >> shift);
}
