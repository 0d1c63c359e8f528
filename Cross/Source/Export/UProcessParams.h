#pragma once
// The plain record that tells the development how to develop a rectangle of a raw image. It
// owns the parts it points to: copies are deep, and the destructor frees them.
// Stand-in: sProcessParams owns only a clarity map, sMicroParams nothing; replaced by the ProcessParams family.
#include <cstdint>

class CClarifyMap;

// Values of the multi-shot sharpness pass, embedded in the processing parameters.
struct sMicroParams {
    sMicroParams();
    sMicroParams(const sMicroParams&) = default;
    sMicroParams& operator=(const sMicroParams&) = default;
    virtual ~sMicroParams();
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
