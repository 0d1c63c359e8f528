#pragma once
// A 256-bin histogram with a percentile search from either end, for the black and white points
// of automatic levels.
#include <cstdint>

class CHistogram {
public:
    CHistogram();
    virtual ~CHistogram();

    void SetBins(const uint32_t bins[256]);
    uint32_t GetTotal() const;
    // The level where the counts from the dark or the bright end first exceed `percent` per cent
    // of the total; 0 (or a negative value) asks for the default 0.8 %.
    int32_t FindLowLevel(int8_t percent) const;
    int32_t FindHighLevel(int8_t percent) const;
    // The first level, counted from the chosen end, whose running count exceeds fraction x total.
    int32_t FindLevel(bool fromLow, double fraction) const;

    static constexpr int32_t kBins = 256;
    uint32_t fBins[kBins];
};
