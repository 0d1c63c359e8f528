#pragma once
// Positions through a capture's lens correction: MapPoint gives, for a position in the corrected
// image, the capture position its pixel comes from; UnmapPoint the way back. Positions are
// pixels of the full-resolution image in its output orientation.
//
// Lenses behind a tilt/shift adapter read their displacement from a copy of the displacement
// map's distortion grid (built at the document's preview size); other lenses use the radial
// polynomial about the image centre, scaled by the distortion zoom of the image's frame.
#include "UCropGeometry.h"
#include "UGeometry.h"

#include <cstdint>
#include <memory>

class CGenImage;
class CLensInfo;
class CRawImageFile;

class CLensCorrectionBase {
public:
    // Only an empty grid rectangle; no lens, every query false.
    CLensCorrectionBase();
    // The lens of the document with the image's manual-lens settings (-1, -1, -1 for none).
    CLensCorrectionBase(CRawImageFile* document, int32_t lensType, int32_t aperture, double distance);
    CLensCorrectionBase(const CLensCorrectionBase&) = delete;
    CLensCorrectionBase& operator=(const CLensCorrectionBase&) = delete;
    virtual ~CLensCorrectionBase();

    // New manual-lens settings; rebuilds the model (an adapter taken off gives the radial one).
    void Update(int32_t lensType, int32_t aperture, double distance);
    bool HasLensData() const;
    // False without correction data (d untouched) or, with an adapter, outside the grid (d then
    // holds the value at the nearest grid position).
    bool GetDisplacement(const CTemplatePoint<double>& p, CTemplatePoint<double>& d) const;
    bool MapPoint(const CTemplatePoint<double>& p, CTemplatePoint<double>& q) const;
    // Within 0.01 pixel, at most 50 forward evaluations.
    bool UnmapPoint(const CTemplatePoint<double>& p, CTemplatePoint<double>& q) const;

    void SetupRadialModel();
    void BuildTiltShiftMap();
    static double EvaluateRadialPolynomial(const double coefficients[5], double r);

    // How many forward evaluations the calling thread's last UnmapPoint ran (for diagnostics).
    static int32_t GetLastUnmapEvaluations();

    std::unique_ptr<CLensInfo> fLensInfo;
    double fPixelPitch = 0;   // metres
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fShotCount = 1;
    int32_t fPreviewWidth = 0;
    int32_t fPreviewHeight = 0;
    int32_t fSensorType = 0;
    int32_t fOrientation = 0;
    // Sensor position of the image's top-left pixel: a single shot smaller than the sensor lies
    // centred on it (the tilt/shift grid is read there).
    int32_t fOriginX = 0;
    int32_t fOriginY = 0;
    // That shot's own size in the output orientation (0 x 0: the sensor's). The radial model is
    // centred on it and zoomed over it, as the radial correction of its developed image is, so
    // that a position maps where that correction moves its pixel.
    int32_t fCaptureWidth = 0;
    int32_t fCaptureHeight = 0;
    double fDistortionZoom = 0;
    double fRadial[4] = {};   // r^2 .. r^5
    std::unique_ptr<CGenImage> fTiltShiftImage;
    CXRect fMapRect;

private:
    // The frame the radial model spans: the capture's, else the sensor's.
    int32_t FrameWidth() const { return fCaptureWidth > 0 && fCaptureHeight > 0 ? fCaptureWidth : fWidth; }
    int32_t FrameHeight() const { return fCaptureWidth > 0 && fCaptureHeight > 0 ? fCaptureHeight : fHeight; }
    bool TiltShiftDisplacement(const CTemplatePoint<double>& p, CTemplatePoint<double>& d) const;
    void Rebuild();
};
