#include "UDalsaCorrection.h"

CDalsaCorrection::CDalsaCorrection() = default;

CDalsaCorrection::~CDalsaCorrection() = default;

bool CDalsaCorrection::GetNoise(double noise[4]) const
{
    bool positive = true;
    for (int i = 0; i < 4; ++i) {
        noise[i] = fNoise[i];
        positive = positive && fNoise[i] > 0;
    }
    return positive;
}
