#pragma once
// The adjustments of an image applied to the 16-bit preview of a capture without developing its
// raw data: the dust points' stored gain maps, highlight recovery, shadow fill and clarity, the
// custom white and lens corrections on camera RGB, then the line path with the camera pixel
// correction, conversion to the display profile and 14-bit output. The raw document uses it for
// its corrected previews, the workflow for each new capture.
#include "UMatrix3x3.h"

#include <cstdint>
#include <memory>

class CCameraPixelCorrection;
class CColorManager;
class CHighlightRecoverer;
class CImageCorrection;
class CImageData;
class CRawCaptureInfo;
class CSourceInfo;

class CCameraPreviewCorrection {
public:
    // Mode 0: full correction; any other mode stops after the corrections on camera RGB and
    // returns 16-bit camera RGB. Nothing is owned; the colour manager may be null.
    CCameraPreviewCorrection(CImageData* imageData, CImageCorrection* correction, CColorManager* colorManager,
                             CSourceInfo* sourceInfo, int32_t mode, double isoGain);
    CCameraPreviewCorrection(const CCameraPreviewCorrection&) = delete;
    CCameraPreviewCorrection& operator=(const CCameraPreviewCorrection&) = delete;
    virtual ~CCameraPreviewCorrection();

    // A new pixel correction for the capture with the correction's white balance, exposure and
    // colour settings, and the highlight recoverer that goes with it; null without a capture
    // record or a correction.
    std::unique_ptr<CCameraPixelCorrection> PixelCorrection();
    // width x height interleaved 16-bit RGB pixels from source into destination (which may be
    // the same block). False, leaving the destination alone, without a source, destination,
    // size, correction or capture record, or when the work buffers cannot be had.
    bool Correct(const uint16_t* source, uint16_t* destination, int32_t width, int32_t height);

    CColorManager* fColorManager = nullptr;
    CImageCorrection* fCorrection = nullptr;
    CSourceInfo* fSourceInfo = nullptr;
    CImageData* fImageData = nullptr;
    bool fRecoverHighlights = false;
    std::unique_ptr<CHighlightRecoverer> fHighlightRecoverer;
    double fIsoGain = 1.0;
    int32_t fMode = 0;
    // The white-balance gains of highlight recovery and clarity.
    Matrix3x1 fGains{1, 1, 1};
    double fToneGain = 1.0;

private:
    void CorrectCustomWhite(const CRawCaptureInfo& info, uint16_t* work, int32_t width, int32_t height);
    bool RunLinePath(CCameraPixelCorrection* pixelCorrection, const uint16_t* work, uint16_t* destination,
                     int32_t width, int32_t height);
};
