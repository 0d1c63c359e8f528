#pragma once
// Correction of lenses behind a tilt/shift adapter through the lens displacement map: lateral
// chromatic aberration on the raw mosaic, geometry (distortion and tilt/shift) and fall-off on
// 16-bit RGB, whole reduced-size images, and the source reach of a rectangle for callers that
// read pixels around it.
//
// Rectangles are full-resolution pixels in the frame the map was rotated into; buffers cover
// their buffer rectangle row after row without padding (RGB interleaved). By default a
// rectangle's coordinates are sensor pixels and a reduced image spans the whole sensor;
// PlaceCapture says where a capture lies instead.
//
// Where a capture smaller than the sensor lies on it is recorded nowhere: neither the capture's
// header nor its buffer record gives the position of its image area on the sensor (the buffer
// record's borders place it in the readout frame, not on the sensor's image area). Such a capture
// is taken to be centred on the sensor, where a smaller readout of a medium-format back sits and
// where the radial corrections place it too (they measure radii from the image's centre).
#include "UGeometry.h"

#include <cstdint>
#include <memory>
#include <vector>

class CLensInfo;
class CLensMap;
class CRollBufferBeyer;
class CRollBufferRGB;
struct sLensMapCell;

class CLensCorrection {
public:
    enum : uint32_t { kLateral = 1, kGeometry = 2, kIllumination = 4 };

    // Builds (or copies from the shared cache) the map for the sensor at this image size and
    // rotates it into the image's orientation. Without lens information, or when the image is
    // larger than the sensor (doubled for 6- and 16-shot captures) or of size 0, there is no
    // map and every correction leaves the pixels as they are.
    //
    // `capture`, when not empty, says where the capture lies: its image area in the coordinates
    // of the rectangles this correction is given (raw coordinates on the mosaic, output
    // coordinates on RGB; for ApplyToRGB the full-resolution size of the capture the reduced
    // image shows), in the frame the map is rotated into. The capture is centred on the sensor:
    // the rectangle's top-left pixel reads the map at ((map width - its width) / 2, (map height -
    // its height) / 2), integer halves; the image size then counts against the capture, not the
    // sensor, for the step and for how much of the sensor a reduced image spans. Empty: the
    // rectangles are sensor pixels and a reduced image spans the whole sensor.
    CLensCorrection(int32_t sensorType, CLensInfo* lensInfo, uint32_t flags, int32_t imageWidth, int32_t imageHeight,
                    int32_t orientation, int32_t shotCount, const CXRect& capture = CXRect());
    CLensCorrection(const CLensCorrection&) = delete;
    CLensCorrection& operator=(const CLensCorrection&) = delete;
    virtual ~CLensCorrection();

    // Red and blue sites of the area (red at even row and column, blue at odd row and column,
    // in rectangle coordinates), in place; green sites and the last four area rows stay.
    void CorrectBayer(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area);
    // Flag 4 over every row of the buffer rectangle, then flag 2 over the area.
    void CorrectRGB(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area, double strength);
    // Flag 1 over the buffer rectangle, then as CorrectRGB.
    void CorrectRGBArea(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area, double strength);
    // A whole reduced-size image (flags 2 and 4), under the map lock.
    void ApplyToRGB(uint16_t* image, int32_t width, int32_t height, double strength);

    // Sensor position of the rectangles' origin (0, 0 without a placed capture).
    int32_t GetOriginX() const { return fOriginX; }
    int32_t GetOriginY() const { return fOriginY; }

    // The extents (displacements in pixels, not positions) of the source that a destination
    // rectangle reads through the distortion; (0, 0, 0, 0) without a map.
    void GetSourceRect(CXRect& source, const CXRect& destination) const;
    // The largest colour displacement plus 6.
    int32_t GetMarginSize() const;
    const CLensMap* GetLensMap() const { return fLensMap.get(); }
    void GetAreaBounds(CXRect& bounds, const CXRect& rect) const;
    void GetColorBounds(CXRect& bounds) const;

    // The row correctors; `centre` is the window's centre row, the row being written.
    void CorrectBayerRow(uint16_t* row, uint16_t** window, const CXRect& bufferRect, const CXRect& area, int32_t y);
    void CorrectGeometryRowRGB(uint16_t* row, uint16_t** window, const CXRect& bufferRect, const CXRect& area,
                               int32_t y);
    void CorrectChannelRowRGB(uint16_t* row, uint16_t** window, const CXRect& bufferRect, int32_t y, int32_t channel);
    void CorrectIlluminationRowRGB(uint16_t* row, const CXRect& bufferRect, int32_t y, double strength);
    // Fall-off alone over the rows of the buffer rectangle.
    void CorrectIlluminationRGB(uint16_t* buffer, const CXRect& bufferRect, double strength);

    static double InterpolateCubic(double a, double b, double c, double d, double t);
    static double Lerp(double a, double b, double t) { return (1 - t) * a + t * b; }

    double fGridRatio = 0;
    uint32_t fFlags = 0;
    std::unique_ptr<CLensMap> fLensMap;
    CRollBufferBeyer* fMosaicWindow = nullptr;
    CRollBufferRGB* fRGBWindow = nullptr;

private:
    // The map's grid, counted once: the pixel loops ask for it at every pixel.
    int32_t fMapColumns = 0;
    int32_t fMapRows = 0;
    // Sensor position of the rectangles' origin, and for ApplyToRGB the same in map nodes and the
    // capture's larger side (0: the reduced image spans the sensor).
    int32_t fOriginX = 0;
    int32_t fOriginY = 0;
    double fNodeOffsetX = 0;
    double fNodeOffsetY = 0;
    int32_t fCaptureSide = 0;
    // The fall-off row's gains, one a sample, and the geometry row's displacements (all x, then
    // all y).
    std::vector<double> fGains;
    std::vector<double> fShifts;

    // The displacement pair `pair` (0 red, 1 distortion, 2 blue) or the fall-off term (3) at a
    // pixel; `lastPair` clamps the node column and row so that two nodes always exist.
    void NodeBlend(int32_t x, int32_t y, int32_t pair, bool lastPair, double& dx, double& dy) const;
    void CorrectGeometry(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area);
    void PlaceCapture(const CXRect& capture);
    // A rectangle of the caller's coordinates in sensor pixels.
    CXRect OnSensor(const CXRect& rect) const;
};

// A whole reduced-size RGB image of a lens behind an adapter, through a temporary correction;
// always true. captureWidth x captureHeight is the capture's full-resolution size as stored
// (before the orientation turns it); 0 x 0: the image spans the sensor.
bool ApplyLensCorrectionRGB(uint16_t* image, int32_t width, int32_t height, int32_t sensorType, CLensInfo* lensInfo,
                            uint32_t flags, float orientation, double strength, int32_t shotCount,
                            int32_t captureWidth = 0, int32_t captureHeight = 0);
