#pragma once
// The plain record that tells the development how to develop a rectangle of a raw image. It
// owns the parts it points to: copies are deep, and the destructor frees them.
// Stand-in: sProcessParams owns only a clarity map, sMicroParams only the radial sharpening values; replaced by the ProcessParams family.
#include <cstdint>

class CClarifyMap;

// Values of the multi-shot sharpness pass, embedded in the processing parameters.
struct sMicroParams {
    sMicroParams();
    sMicroParams(const sMicroParams&) = default;
    sMicroParams& operator=(const sMicroParams&) = default;
    virtual ~sMicroParams();

    // Radial sharpening of the line path. The centre in image pixels (0: none); the squared
    // distance of the centre from the origin is the radius squared at which the corner amount is
    // reached.
    int32_t fCentreX = 0;
    int32_t fCentreY = 0;
    // The developed rectangle's left and top edge relative to the centre.
    int32_t fOffsetX = 0;
    int32_t fOffsetY = 0;
    int32_t fCornerAmount = 250;
    int32_t fAmountDelta = 0;   // added to the setting's sharpening amount
    double fColorFactor = 0;    // replaces the filter's chrominance radius
};

struct sProcessParams {
    sProcessParams();
    // Copies the record with its own copy of the clarity map.
    sProcessParams(const sProcessParams& other);
    sProcessParams& operator=(const sProcessParams&) = delete;
    virtual ~sProcessParams();

    // The local-contrast gain map of the image, owned; null when the development applies none.
    CClarifyMap* fClarifyMap = nullptr;
    sMicroParams fMicro;
};
