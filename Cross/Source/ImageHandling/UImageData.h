#pragma once
// Stand-in: the current correction, description and colour manager, the pixel step and the line filter of the hub; replaced by the ImageData family.
#include <cstdint>

class CColorManager;
class CImageCorrection;
class CImageDescription;
class CPixelCorrection;
class CSharpenAndBlur;

// The per-image hub as far as the line path reads it: the adjustment record and description
// that are current, the colour manager, the pixel step and the filter of the line path. None of
// them is owned.
class CImageData {
public:
    CImageData(CColorManager* colorManager, CImageCorrection* correction, CImageDescription* description)
        : fColorManager(colorManager), fCorrection(correction), fDescription(description)
    {
    }
    CImageData(const CImageData&) = delete;
    CImageData& operator=(const CImageData&) = delete;
    virtual ~CImageData() = default;

    CColorManager* GetColorManager() const { return fColorManager; }
    CImageCorrection* GetCorrection() const { return fCorrection; }
    CImageDescription* GetDescription() const { return fDescription; }
    void SetColorManager(CColorManager* manager) { fColorManager = manager; }
    void SetCorrection(CImageCorrection* correction) { fCorrection = correction; }
    void SetDescription(CImageDescription* description) { fDescription = description; }
    // The capture flow's camera pixel correction, or none.
    void SetPixelCorrection(CPixelCorrection* correction) { fPixelCorrection = correction; }

    // The pixel step of the line path: the camera pixel correction when one is set, else a copy.
    virtual void CorrectPixels(const uint16_t* source, uint16_t* destination, uint32_t width);
    // The line path's filter for the width, correction and zoom fraction (the SSE2 form).
    virtual CSharpenAndBlur* NewSharpenAndBlur(uint32_t width, const CImageCorrection* correction, double zoom);

private:
    CColorManager* fColorManager = nullptr;
    CImageCorrection* fCorrection = nullptr;
    CImageDescription* fDescription = nullptr;
    CPixelCorrection* fPixelCorrection = nullptr;
};
