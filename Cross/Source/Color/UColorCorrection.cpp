#include "UColorCorrection.h"

#include <numeric>

CColorCorrection::CColorCorrection() : fToneTable(kToneEntries), fSecondToneTable(kToneEntries)
{
    std::iota(fToneTable.begin(), fToneTable.end(), uint16_t(0));
    std::iota(fSecondToneTable.begin(), fSecondToneTable.end(), uint16_t(0));
}

CColorCorrection::~CColorCorrection() = default;
