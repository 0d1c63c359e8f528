#pragma once
// One dust spot on the sensor that the user wants removed: a circle with a centre, a radius, a
// strength and a kind, and optionally the gain map that the dust removal computed for it. The
// members are named after their keys. Copies own their own gain map.
// Stand-in: CDustPoint holds and copies a spot's values, stores no keys; replaced by the DustPoint family.
#include "UStreamable.h"

#include <cstdint>
#include <vector>

class CDustPoint : public CStreamable {
public:
    CDustPoint();
    CDustPoint(const CDustPoint& other);
    CDustPoint& operator=(const CDustPoint& other);
    ~CDustPoint() override;

    double X = 0;
    double Y = 0;
    double Radius = 0;
    double Amount = 0;
    int32_t Type = 0;
    // Gain factors of a square around the centre, row by row; empty when none was computed.
    std::vector<float> GainMap;
    bool fStoreGainMap = false;
    bool fGainMapPending = false;
};
