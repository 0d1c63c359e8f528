#pragma once
// Lazy images of foreign pictures and the rectangle arithmetic that goes with them: an image is
// a raster seen through an affine transform and an optional crop, rendered on demand with
// bilinear sampling (exact copies for turns by multiples of 90 degrees). Filters take an image
// and give one through key-value inputs. Rectangles are (x, y, width, height) with y growing
// upwards; angles are in degrees, counter-clockwise.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

struct sCGPoint {
    double x = 0;
    double y = 0;
};

struct sCGRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// x' = a x + c y + tx, y' = b x + d y + ty.
struct sAffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static sAffineTransform Translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static sAffineTransform Rotation(double degrees);
    // The transform that applies `first`, then this one.
    sAffineTransform After(const sAffineTransform& first) const;
    sCGPoint Apply(sCGPoint p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // False when the transform cannot be inverted.
    bool Invert(sAffineTransform& inverse) const;
};

class CCIImage;
using tCIImageRef = std::shared_ptr<const CCIImage>;
class CCIFilter;

class CCIImage : public std::enable_shared_from_this<CCIImage> {
public:
    // 8-bit samples, rows from the top, 4 bytes a pixel: red, green, blue and alpha, the colours
    // premultiplied by alpha. The raster occupies (0, 0, width, height).
    struct sRaster {
        int32_t fWidth = 0;
        int32_t fHeight = 0;
        std::vector<uint8_t> fPixels;
    };

    // An opaque image of 8-bit RGB rows (3 bytes a pixel, `rowBytes` apart); null for a bad size.
    static tCIImageRef FromRGB8(const uint8_t* pixels, int32_t width, int32_t height, size_t rowBytes);
    static tCIImageRef FromRaster(std::shared_ptr<const sRaster> raster);

    // The bounding rectangle of the image in its own coordinates.
    sCGRect Extent() const;
    tCIImageRef ImageByApplyingTransform(const sAffineTransform& transform) const;
    // Keeps the coordinates of the part kept.
    tCIImageRef ImageByCroppingToRect(const sCGRect& rect) const;

    // Each enabled filter in turn takes the current image; null `filters` gives this image. The
    // last index does not limit the chain: every enabled filter is applied.
    tCIImageRef ImageByApplyingFilterChain(const std::vector<std::shared_ptr<CCIFilter>>* filters) const;
    tCIImageRef ImageByApplyingFilterChain(const std::vector<std::shared_ptr<CCIFilter>>* filters,
                                           int32_t lastFilterIndex) const;
    // Turned about the centre of its extent; with `alignCorner` the result's bounding box starts
    // at (0, 0).
    tCIImageRef ImageByRotating(float degrees, bool alignCorner) const;
    // Turned about its centre, then cropped by a rectangle relative to the turned extent
    // (rounded outwards to whole pixels) and moved to (0, 0). Angle 0 with the whole crop gives
    // this image itself.
    tCIImageRef ImageByRotating(double degrees, const sCGRect& relativeCrop) const;

    // Renders the part inside `rect` (its size truncated to whole pixels) into `buffer` as 8-bit
    // pixels of premultiplied alpha first (alpha, red, green, blue), the top row first. Nothing
    // for a null buffer or a row too short for the width.
    void DrawOnData(uint8_t* buffer, int32_t rowBytes, const sCGRect& rect) const;
    // Renders the whole extent and writes it with DumpToTiff; the file's path, or "" on failure.
    std::string OpenInPreview() const;

    // Renders `rect` into 4-byte pixels red, green, blue, alpha (premultiplied), top row first.
    void Render(uint8_t* buffer, size_t rowBytes, const sCGRect& rect, bool alphaFirst) const;

    CCIImage(std::shared_ptr<const sRaster> raster, const sAffineTransform& transform, bool cropped,
             const sCGRect& crop);

private:
    std::shared_ptr<const sRaster> fRaster;
    sAffineTransform fTransform;    // raster coordinates to image coordinates
    bool fCropped = false;
    sCGRect fCrop;
};

// A value a filter takes or gives.
using tCIFilterValue = std::variant<std::monostate, tCIImageRef, sAffineTransform>;

// An image filter with named inputs: "inputImage" and the filter's own keys; "outputImage" gives
// the result.
class CCIFilter {
public:
    // The filter of that name ("CIAffineTransform"), or null for a name we do not have.
    static std::shared_ptr<CCIFilter> FilterWithName(const std::string& name);

    virtual ~CCIFilter() = default;
    const std::string& Name() const { return fName; }
    bool IsEnabled() const { return fEnabled; }
    void SetEnabled(bool enabled) { fEnabled = enabled; }
    void SetValue(const std::string& key, tCIFilterValue value) { fInputs[key] = std::move(value); }
    // An input, or "outputImage" for the result (empty when an input is missing).
    virtual tCIFilterValue ValueForKey(const std::string& key) const;

protected:
    explicit CCIFilter(std::string name) : fName(std::move(name)) {}
    virtual tCIImageRef OutputImage() const = 0;
    const tCIFilterValue* Input(const std::string& key) const;

private:
    std::string fName;
    bool fEnabled = true;
    std::map<std::string, tCIFilterValue> fInputs;
};

// Writes the image as "ForPreview-%i.tiff" into the dump folder (the number counted for the run,
// from 1) and logs the file's path; opens no viewer. The path, or "" on failure.
std::string DumpToTiff(const CCIImage& image);
// A layer is a raster: dumped the same way.
std::string DumpLayerToTiff(const CCIImage::sRaster& layer);

// The corners (x + w, y + h), (x, y + h), (x, y), (x + w, y).
void RectCorners(const sCGRect& rect, sCGPoint corners[4]);
// The smallest rectangle holding the four points; (0, 0, 0, 0) when `compute` is false.
sCGRect BoundingRectOfCorners(const sCGPoint corners[4], bool compute);
sCGRect TransformedRectBounds(const sAffineTransform& transform, bool compute, const sCGRect& rect);
// Bounds of the rectangle turned about its centre, or about (x, y).
sCGRect RotatedRectBounds(bool compute, double degrees, const sCGRect& rect);
sCGRect RotatedRectBoundsAboutPoint(bool compute, double x, double y, double degrees, const sCGRect& rect);
sCGRect RelativeToAbsoluteRect(const sCGRect& reference, const sCGRect& relative);
sCGRect AbsoluteToRelativeRect(const sCGRect& reference, const sCGRect& absolute);
sCGPoint RelativeToAbsolutePoint(const sCGPoint& point, const sCGRect& reference);
// (0, 0) for a point outside the reference, whose upper edges lie outside.
sCGPoint AbsoluteToRelativePoint(const sCGPoint& point, const sCGRect& reference);
// The rectangle moved, its size kept, to lie inside the bounds.
sCGRect ConstrainRectToRect(const sCGRect& rect, const sCGRect& bounds);
sCGPoint ClampPointToRect(const sCGPoint& point, const sCGRect& rect);
float PointDistance(const sCGPoint& a, const sCGPoint& b);
// Degrees from 0 to below 360.
double AngleBetweenPoints(double x1, double y1, double x2, double y2);
// The smallest rectangle of whole pixels holding `rect`.
sCGRect RectIntegral(const sCGRect& rect);
// A rectangle with y growing upwards inside an image `height` tall, as whole top-left rows and
// columns: left, top, width, height.
void RectToTopLeftPixels(const sCGRect& rect, double height, int32_t& left, int32_t& top, int32_t& width,
                         int32_t& rows);
