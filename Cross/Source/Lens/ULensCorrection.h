#pragma once
// Correction of lenses behind a tilt/shift adapter through the lens displacement map.
// Stand-in: takes its arguments, changes no pixel and logs once that tilt/shift correction is not built; replaced by the LensCorrection family.
#include <cstdint>

class CLensInfo;
class CXRect;

class CLensCorrection {
public:
    // Flags: 1 lateral chromatic aberration, 2 geometry, 4 illumination fall-off.
    CLensCorrection(int32_t sensorType, CLensInfo* lensInfo, uint32_t flags, int32_t imageWidth, int32_t imageHeight,
                    int32_t orientation, int32_t shotCount);
    CLensCorrection(const CLensCorrection&) = delete;
    CLensCorrection& operator=(const CLensCorrection&) = delete;
    virtual ~CLensCorrection();

    void CorrectBayer(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area);
    void CorrectRGB(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area, double strength);
    void CorrectRGBArea(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area, double strength);
    // The destination rectangle itself: no map, no displacement.
    void GetSourceRect(CXRect& source, const CXRect& destination) const;
    // 6, the margin of a map without displacement.
    int32_t GetMarginSize() const;

    uint32_t fFlags = 0;
};

// A whole reduced-size RGB image of a lens behind an adapter; always true.
bool ApplyLensCorrectionRGB(uint16_t* image, int32_t width, int32_t height, int32_t sensorType, CLensInfo* lensInfo,
                            uint32_t flags, float orientation, double strength, int32_t shotCount);
