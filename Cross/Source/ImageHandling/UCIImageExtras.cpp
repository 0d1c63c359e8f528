/*
 * Keeps an image as a shared, read-only raster plus one affine transform and an optional crop, so
 * moving, turning and cropping only build new small objects. Pixels are resampled once, in Render,
 * which walks the output and maps each position back into the raster. Filters wrap the same
 * transform step behind named inputs, and a filter chain feeds each output to the next filter.
 * Coordinates have y pointing up, while raster and output rows run from the top down, so Render
 * and RectToTopLeftPixels flip between the two. The rectangle helpers at the end serve both the
 * image code and outside callers.
 */
#include "UCIImageExtras.h"

#include "UDebugManager.h"
#include "UDumpFile.h"
#include "URGB16Canvas.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

namespace {

// Renders larger than this a side are refused: no caller draws more than a preview.
constexpr double kMaxRenderSide = 65535;
// Coordinates this close to a whole number are taken as it, so that turns by multiples of 90
// degrees and whole-pixel moves copy pixels exactly.
constexpr double kSnap = 1e-7;

// For example 2.00000003 becomes 2, while 2.5 is returned unchanged.
double Snapped(double v)
{
    const double r = std::round(v);
    return std::fabs(v - r) < kSnap ? r : v;
}

// Half-open test: the left and lower edges belong to the rectangle, the right and upper ones do
// not. Two rectangles sharing an edge therefore never both claim a point, and one without width or
// height contains nothing.
bool Inside(const sCGRect& r, double x, double y)
{
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// Rectangles that only touch count as not overlapping. Spans 0 to 10 and 6 to 16 give start 6 and
// size 4.
sCGRect Intersection(const sCGRect& a, const sCGRect& b)
{
    const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const double x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0)
        return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// Atomic so that dumps written from several threads get different file numbers. Counting starts
// again in each process.
std::atomic<int32_t> gDumpCounter{0};

std::string WriteDump(const uint8_t* rgba, int32_t width, int32_t height)
{
    // The dump holds colours as seen: premultiplied samples are divided by their alpha.
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (size_t i = 0, n = size_t(width) * size_t(height); i < n; ++i) {
        const uint8_t alpha = rgba[i * 4 + 3];
        for (int c = 0; c < 3; ++c) {
            const uint32_t v = rgba[i * 4 + c];
            // Adding alpha / 2 rounds to nearest: v 64 at alpha 128 gives (16320 + 64) / 128 =
            // 128. Zero alpha is handled first because it would divide by zero, and the cap covers
            // samples greater than their alpha.
            rgb[i * 3 + c] = alpha == 0 ? 0 : uint8_t(std::min<uint32_t>(255, (v * 255 + alpha / 2) / alpha));
        }
    }
    const int32_t number = ++gDumpCounter;
    char name[64];
    std::snprintf(name, sizeof name, "ForPreview-%i.tiff", int(number));
    CRGB16Canvas canvas(rgb.data(), width, height, CRGB16Canvas::kLayoutRGB8);
    const std::string path = GetDumpFolder() + name;
    if (!canvas.WriteTiff(path.c_str())) {
        DebugMessage("DumpToTiff could not write %s", path.c_str());
        return {};
    }
    DebugMessage("DumpToTiff wrote %s", path.c_str());
    return path;
}

class CAffineTransformFilter final : public CCIFilter {
public:
    CAffineTransformFilter() : CCIFilter("CIAffineTransform") {}

protected:
    // Without an input image there is no output. A missing transform, or a value of another type,
    // counts as the identity, so the image passes through in place.
    tCIImageRef OutputImage() const override
    {
        const tCIFilterValue* image = Input("inputImage");
        const tCIImageRef* source = image ? std::get_if<tCIImageRef>(image) : nullptr;
        if (!source || !*source)
            return nullptr;
        const tCIFilterValue* transform = Input("inputTransform");
        const sAffineTransform* t = transform ? std::get_if<sAffineTransform>(transform) : nullptr;
        return (*source)->ImageByApplyingTransform(t ? *t : sAffineTransform{});
    }
};

}    // namespace

// ---- Transforms ----

sAffineTransform sAffineTransform::Rotation(double degrees)
{
    // fmod keeps the sign of its argument, so -90 stays -90 here and needs the added 360 to reach
    // the 270 case below.
    double turns = std::fmod(degrees, 360.0);
    if (turns < 0)
        turns += 360;
    // Quarter turns exactly, so that they copy pixels.
    if (turns == 0)
        return {};
    // Maps (x, y) to (-y, x), a counterclockwise turn with y up. Going through cos and sin would
    // leave a tiny non-zero term instead of 0.
    if (turns == 90)
        return {0, 1, -1, 0, 0, 0};
    if (turns == 180)
        return {-1, 0, 0, -1, 0, 0};
    if (turns == 270)
        return {0, -1, 1, 0, 0, 0};
    const double r = degrees * M_PI / 180.0;
    const double c = std::cos(r), s = std::sin(r);
    return {c, s, -s, c, 0, 0};
}

// The result applies f first and this transform second, so chains of After read from right to
// left. A move by 10 After a scaling by 2 takes x to 2x + 10.
sAffineTransform sAffineTransform::After(const sAffineTransform& f) const
{
    return {a * f.a + c * f.b,         b * f.a + d * f.b,         a * f.c + c * f.d,
            b * f.c + d * f.d,         a * f.tx + c * f.ty + tx,  b * f.tx + d * f.ty + ty};
}

bool sAffineTransform::Invert(sAffineTransform& inverse) const
{
    // A transform that flattens the plane has no inverse. The inverse argument is left untouched
    // in that case, so callers must check the result before using it.
    const double det = a * d - b * c;
    if (!std::isfinite(det) || std::fabs(det) < 1e-12)
        return false;
    // The output must be a different object from this one, because a is still read after inverse.a
    // has been written.
    inverse.a = d / det;
    inverse.b = -b / det;
    inverse.c = -c / det;
    inverse.d = a / det;
    // Uses the inverse's own linear part, so it has to follow the four lines above. With scale 2
    // and tx 10, inverse.a is 0.5 and inverse.tx is -5, which takes 20 back to 5.
    inverse.tx = -(inverse.a * tx + inverse.c * ty);
    inverse.ty = -(inverse.b * tx + inverse.d * ty);
    return true;
}

// ---- Images ----

CCIImage::CCIImage(std::shared_ptr<const sRaster> raster, const sAffineTransform& transform, bool cropped,
                   const sCGRect& crop)
    : fRaster(std::move(raster)), fTransform(transform), fCropped(cropped), fCrop(crop)
{
}

// Requires at least four bytes per pixel with no padding between rows. Extent and Render read the
// raster without checking it again, so they rely on this test.
tCIImageRef CCIImage::FromRaster(std::shared_ptr<const sRaster> raster)
{
    if (!raster || raster->fWidth <= 0 || raster->fHeight <= 0 ||
        raster->fPixels.size() < size_t(raster->fWidth) * size_t(raster->fHeight) * 4)
        return nullptr;
    return std::make_shared<const CCIImage>(std::move(raster), sAffineTransform{}, false, sCGRect{});
}

// Copies the pixels, so the caller's buffer is not needed afterwards. rowBytes may exceed width *
// 3 when rows are padded.
tCIImageRef CCIImage::FromRGB8(const uint8_t* pixels, int32_t width, int32_t height, size_t rowBytes)
{
    if (!pixels || width <= 0 || height <= 0 || width > kMaxRenderSide || height > kMaxRenderSide ||
        rowBytes < size_t(width) * 3)
        return nullptr;
    auto raster = std::make_shared<sRaster>();
    raster->fWidth = width;
    raster->fHeight = height;
    raster->fPixels.resize(size_t(width) * size_t(height) * 4);
    uint8_t* out = raster->fPixels.data();
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* in = pixels + size_t(row) * rowBytes;
        for (int32_t col = 0; col < width; ++col, in += 3, out += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            // Fully opaque, so the colours are already valid as premultiplied samples.
            out[3] = 255;
        }
    }
    return FromRaster(std::move(raster));
}

// The crop is held in the coordinates of the transformed image, hence it is applied after the
// raster's bounds are transformed. A crop that misses the image gives an empty extent.
sCGRect CCIImage::Extent() const
{
    const sCGRect whole{0, 0, double(fRaster->fWidth), double(fRaster->fHeight)};
    sCGRect extent = TransformedRectBounds(fTransform, true, whole);
    extent = {Snapped(extent.x), Snapped(extent.y), Snapped(extent.width), Snapped(extent.height)};
    return fCropped ? Intersection(extent, fCrop) : extent;
}

tCIImageRef CCIImage::ImageByApplyingTransform(const sAffineTransform& transform) const
{
    // The new transform goes on top of the existing one, so repeated moves and turns still cost a
    // single resampling.
    const sAffineTransform combined = transform.After(fTransform);
    if (!fCropped)
        return std::make_shared<const CCIImage>(fRaster, combined, false, sCGRect{});
    // A crop moves with the image; a turned crop keeps its bounding box.
    return std::make_shared<const CCIImage>(fRaster, combined, true, TransformedRectBounds(transform, true, fCrop));
}

// Crops can only narrow: a second one is intersected with the first. The rectangle is not limited
// to the image here, since Extent does that.
tCIImageRef CCIImage::ImageByCroppingToRect(const sCGRect& rect) const
{
    return std::make_shared<const CCIImage>(fRaster, fTransform, true, fCropped ? Intersection(fCrop, rect) : rect);
}

// A null list returns this same image. shared_from_this needs the image to be owned by a
// shared_ptr already.
tCIImageRef CCIImage::ImageByApplyingFilterChain(const std::vector<std::shared_ptr<CCIFilter>>* filters) const
{
    if (!filters)
        return shared_from_this();
    return ImageByApplyingFilterChain(filters, int32_t(filters->size()) - 1);
}

tCIImageRef CCIImage::ImageByApplyingFilterChain(const std::vector<std::shared_ptr<CCIFilter>>* filters,
                                                 int32_t /*lastFilterIndex*/) const
{
    tCIImageRef current = shared_from_this();
    if (!filters)
        return current;
    for (const std::shared_ptr<CCIFilter>& filter : *filters) {
        // Null and disabled filters are skipped, and one that yields no image leaves the current
        // image as it was, so the result is never null.
        if (!filter || !filter->IsEnabled())
            continue;
        // Overwrites the filter's input on each run, so the filters in the list are changed even
        // though the image is not.
        filter->SetValue("inputImage", current);
        // Kept in a named variable because next points into it.
        const tCIFilterValue output = filter->ValueForKey("outputImage");
        const tCIImageRef* next = std::get_if<tCIImageRef>(&output);
        if (next && *next)
            current = *next;
    }
    return current;
}

tCIImageRef CCIImage::ImageByRotating(float degrees, bool alignCorner) const
{
    const sCGRect extent = Extent();
    const double cx = extent.x + extent.width / 2, cy = extent.y + extent.height / 2;
    // Read from right to left: bring the centre to the origin, turn, then move it back. The centre
    // of the extent therefore stays where it was.
    const sAffineTransform turn = sAffineTransform::Translation(cx, cy)
                                      .After(sAffineTransform::Rotation(degrees))
                                      .After(sAffineTransform::Translation(-cx, -cy));
    std::vector<std::shared_ptr<CCIFilter>> chain{CCIFilter::FilterWithName("CIAffineTransform")};
    chain[0]->SetValue("inputTransform", turn);
    tCIImageRef turned = ImageByApplyingFilterChain(&chain);
    if (!alignCorner)
        return turned;
    const sCGRect bounds = turned->Extent();
    std::shared_ptr<CCIFilter> move = CCIFilter::FilterWithName("CIAffineTransform");
    // Turning usually leaves the lower left corner away from the origin. Bounds starting at (10,
    // -10) are moved by (-10, 10) to start at (0, 0).
    move->SetValue("inputTransform", sAffineTransform::Translation(-bounds.x, -bounds.y));
    move->SetValue("inputImage", turned);
    const tCIFilterValue output = move->ValueForKey("outputImage");
    // std::get throws if there is no image, but turned is never null and the filter returns an
    // image for it.
    return std::get<tCIImageRef>(output);
}

// The crop is given as fractions of the turned image's bounds. For an unturned 100 x 50 image at
// the origin, {0.1, 0.2, 0.5, 0.5} selects {10, 10, 50, 25}, and the result is 50 x 25 with its
// corner at the origin.
tCIImageRef CCIImage::ImageByRotating(double degrees, const sCGRect& relativeCrop) const
{
    tCIImageRef image;
    // With no turn and the full crop the same image is returned, keeping its own origin; the other
    // paths move the result to (0, 0).
    if (degrees != 0)
        image = ImageByRotating(float(degrees), false);
    else if (relativeCrop.x == 0 && relativeCrop.y == 0 && relativeCrop.width == 1 && relativeCrop.height == 1)
        return shared_from_this();
    else
        image = shared_from_this();
    // Rounded outwards to whole pixels, so the final move stays a whole-pixel one when the image
    // itself lies on whole pixels.
    const sCGRect crop = RectIntegral(RelativeToAbsoluteRect(image->Extent(), relativeCrop));
    tCIImageRef cropped = image->ImageByCroppingToRect(crop);
    const sCGRect bounds = cropped->Extent();
    return cropped->ImageByApplyingTransform(sAffineTransform::Translation(-bounds.x, -bounds.y));
}

// The caller must supply height rows of rowBytes, each with room for width * 4 bytes; nothing is
// checked here. Each output pixel is written, and those outside the image or crop become zero in
// all four channels.
void CCIImage::Render(uint8_t* buffer, size_t rowBytes, const sCGRect& rect, bool alphaFirst) const
{
    // Fractions are dropped, so 100.7 gives 100 columns. Clamping first keeps the conversion to
    // int32_t within range.
    const int32_t width = int32_t(std::clamp(rect.width, 0.0, kMaxRenderSide));
    const int32_t height = int32_t(std::clamp(rect.height, 0.0, kMaxRenderSide));
    sAffineTransform inverse;
    const bool invertible = fTransform.Invert(inverse);
    const int32_t rw = fRaster->fWidth, rh = fRaster->fHeight;
    const uint8_t* src = fRaster->fPixels.data();
    const int a = alphaFirst ? 0 : 3, c0 = alphaFirst ? 1 : 0;
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* out = buffer + size_t(row) * rowBytes;
        // Samples at pixel centres, top row first: with rect.y 0 and height 4, row 0 is at y = 3.5
        // and row 3 at 0.5.
        const double y = rect.y + height - row - 0.5;
        for (int32_t col = 0; col < width; ++col, out += 4) {
            const double x = rect.x + col + 0.5;
            float sample[4] = {0, 0, 0, 0};
            if (invertible && (!fCropped || Inside(fCrop, x, y))) {
                const sCGPoint p = inverse.Apply({x, y});
                // Raster pixel (i, r) has its centre at (i + 0.5, height - r - 0.5).
                const double fi = Snapped(p.x - 0.5), fr = Snapped(rh - p.y - 0.5);
                // Positions up to one pixel outside still touch an edge pixel, so turned edges
                // fade out rather than stop abruptly. The test also bounds the values before they
                // are converted to integers.
                if (fi > -1 && fi < rw && fr > -1 && fr < rh) {
                    const double i0 = std::floor(fi), r0 = std::floor(fr);
                    const double wx = fi - i0, wy = fr - r0;
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) {
                            // Bilinear weights: at fi = 2.25, column 2 counts 0.75 and column 3
                            // counts 0.25. At a whole position one pixel has weight 1 and is
                            // copied exactly.
                            const double w = (dx ? wx : 1 - wx) * (dy ? wy : 1 - wy);
                            const int64_t i = int64_t(i0) + dx, r = int64_t(r0) + dy;
                            // Neighbours outside the raster add nothing to colour or alpha, which
                            // keeps the two in proportion for premultiplied samples.
                            if (w == 0 || i < 0 || i >= rw || r < 0 || r >= rh)
                                continue;
                            const uint8_t* s = src + (size_t(r) * size_t(rw) + size_t(i)) * 4;
                            for (int k = 0; k < 4; ++k)
                                sample[k] += float(w * s[k]);
                        }
                }
            }
            out[a] = uint8_t(std::lround(std::clamp(sample[3], 0.0f, 255.0f)));
            for (int k = 0; k < 3; ++k)
                out[c0 + k] = uint8_t(std::lround(std::clamp(sample[k], 0.0f, 255.0f)));
        }
    }
}

void CCIImage::DrawOnData(uint8_t* buffer, int32_t rowBytes, const sCGRect& rect) const
{
    if (!buffer)
        return;
    // Truncated as in Render, so the size tested is the size drawn. A width of 100.9 needs rows of
    // 400 bytes.
    const double width = std::trunc(rect.width), height = std::trunc(rect.height);
    if (width < 1 || height < 1 || width > kMaxRenderSide || height > kMaxRenderSide || rowBytes < width * 4) {
        DebugMessage("DrawOnData: %.0f x %.0f pixels do not fit rows of %d bytes", width, height, rowBytes);
        return;
    }
    // Writes alpha as the first byte of each pixel, followed by the three colours.
    Render(buffer, size_t(rowBytes), rect, true);
}

std::string CCIImage::OpenInPreview() const
{
    return DumpToTiff(*this);
}

// ---- Filters ----

std::shared_ptr<CCIFilter> CCIFilter::FilterWithName(const std::string& name)
{
    // The one name known here; others give null, so callers must check unless they pass this name.
    if (name == "CIAffineTransform")
        return std::make_shared<CAffineTransformFilter>();
    return nullptr;
}

// Returns a pointer into fInputs rather than a copy, or null if the key was never set. Use it
// before the inputs change.
const tCIFilterValue* CCIFilter::Input(const std::string& key) const
{
    const auto found = fInputs.find(key);
    return found == fInputs.end() ? nullptr : &found->second;
}

tCIFilterValue CCIFilter::ValueForKey(const std::string& key) const
{
    // The output is worked out anew at each request and is not stored. Having no image is reported
    // as a default value, so readers should test the type before taking an image from it.
    if (key == "outputImage") {
        tCIImageRef output = OutputImage();
        return output ? tCIFilterValue(std::move(output)) : tCIFilterValue{};
    }
    const tCIFilterValue* input = Input(key);
    return input ? *input : tCIFilterValue{};
}

// ---- Dumps ----

std::string DumpToTiff(const CCIImage& image)
{
    const sCGRect bounds = RectIntegral(image.Extent());
    // Tested before the buffer is allocated, and it also turns away images whose crop left
    // nothing.
    if (bounds.width < 1 || bounds.height < 1 || bounds.width > kMaxRenderSide || bounds.height > kMaxRenderSide) {
        DebugMessage("DumpToTiff: an image of %.0f x %.0f pixels is not dumped", bounds.width, bounds.height);
        return {};
    }
    const int32_t width = int32_t(bounds.width), height = int32_t(bounds.height);
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    // Alpha goes last because WriteDump reads it from the fourth byte of each pixel.
    image.Render(rgba.data(), size_t(width) * 4, bounds, false);
    return WriteDump(rgba.data(), width, height);
}

// Dumps the raster's own pixels row by row, with no transform or crop applied. Rows must follow
// each other without padding; a raster with too few bytes gives an empty path.
std::string DumpLayerToTiff(const CCIImage::sRaster& layer)
{
    if (layer.fWidth <= 0 || layer.fHeight <= 0 ||
        layer.fPixels.size() < size_t(layer.fWidth) * size_t(layer.fHeight) * 4)
        return {};
    return WriteDump(layer.fPixels.data(), layer.fWidth, layer.fHeight);
}

// ---- Rectangles ----

void RectCorners(const sCGRect& r, sCGPoint corners[4])
{
    // Counterclockwise from the upper right with y up.
    corners[0] = {r.x + r.width, r.y + r.height};
    corners[1] = {r.x, r.y + r.height};
    corners[2] = {r.x, r.y};
    corners[3] = {r.x + r.width, r.y};
}

sCGRect BoundingRectOfCorners(const sCGPoint corners[4], bool compute)
{
    if (!compute)
        return {};
    // Starts from a real corner rather than from zero, so rectangles lying wholly on one side of
    // the origin come out right.
    double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
    for (int i = 1; i < 4; ++i) {
        x0 = std::min(x0, corners[i].x);
        x1 = std::max(x1, corners[i].x);
        y0 = std::min(y0, corners[i].y);
        y1 = std::max(y1, corners[i].y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// For turns other than multiples of 90 degrees the result is larger than the turned rectangle, so
// applying two turns one after the other can grow it more than one combined turn.
sCGRect TransformedRectBounds(const sAffineTransform& transform, bool compute, const sCGRect& rect)
{
    sCGPoint corners[4];
    RectCorners(rect, corners);
    for (sCGPoint& p : corners)
        p = transform.Apply(p);
    return BoundingRectOfCorners(corners, compute);
}

sCGRect RotatedRectBoundsAboutPoint(bool compute, double x, double y, double degrees, const sCGRect& rect)
{
    const sAffineTransform turn = sAffineTransform::Translation(x, y)
                                      .After(sAffineTransform::Rotation(degrees))
                                      .After(sAffineTransform::Translation(-x, -y));
    return TransformedRectBounds(turn, compute, rect);
}

// {0, 0, 100, 50} turned by 90 degrees keeps its centre (50, 25) and becomes {25, -25, 50, 100}.
sCGRect RotatedRectBounds(bool compute, double degrees, const sCGRect& rect)
{
    return RotatedRectBoundsAboutPoint(compute, rect.x + rect.width / 2, rect.y + rect.height / 2, degrees, rect);
}

// With ref {10, 20, 200, 100}, rel {0.5, 0.25, 0.5, 0.5} becomes {110, 45, 100, 50}.
sCGRect RelativeToAbsoluteRect(const sCGRect& ref, const sCGRect& rel)
{
    return {ref.x + rel.x * ref.width, ref.y + rel.y * ref.height, rel.width * ref.width, rel.height * ref.height};
}

// Undoes RelativeToAbsoluteRect. Both sides of ref are divisors and must not be zero.
sCGRect AbsoluteToRelativeRect(const sCGRect& ref, const sCGRect& abs)
{
    return {(abs.x - ref.x) / ref.width, (abs.y - ref.y) / ref.height, abs.width / ref.width,
            abs.height / ref.height};
}

sCGPoint RelativeToAbsolutePoint(const sCGPoint& p, const sCGRect& ref)
{
    return {p.x * ref.width + ref.x, p.y * ref.height + ref.y};
}

sCGPoint AbsoluteToRelativePoint(const sCGPoint& p, const sCGRect& ref)
{
    // Also keeps the divisions below from meeting a zero side, since an empty rectangle contains
    // no point. Points on the right or upper edge count as outside.
    if (!Inside(ref, p.x, p.y))
        return {};
    return {(p.x - ref.x) / ref.width, (p.y - ref.y) / ref.height};
}

sCGRect ConstrainRectToRect(const sCGRect& r, const sCGRect& b)
{
    // Works on one axis and returns the distance to move; the size never changes. A span from 8 to
    // 13 within 0 to 10 moves by -3. The far edge is tested first, so it decides when both edges
    // stick out.
    auto shift = [](double start, double size, double boundStart, double boundSize) {
        if (start + size > boundStart + boundSize)
            return (boundStart + boundSize) - (start + size);
        if (start < boundStart)
            return boundStart - start;
        return 0.0;
    };
    return {r.x + shift(r.x, r.width, b.x, b.width), r.y + shift(r.y, r.height, b.y, b.height), r.width, r.height};
}

sCGPoint ClampPointToRect(const sCGPoint& p, const sCGRect& r)
{
    // std::clamp requires its low bound not to exceed the high one, which the max ensures for
    // negative sizes. Unlike Inside, the far edges are allowed results.
    return {std::clamp(p.x, r.x, std::max(r.x, r.x + r.width)), std::clamp(p.y, r.y, std::max(r.y, r.y + r.height))};
}

float PointDistance(const sCGPoint& a, const sCGPoint& b)
{
    return float(std::hypot(b.x - a.x, b.y - a.y));
}

double AngleBetweenPoints(double x1, double y1, double x2, double y2)
{
    // atan2 gives -180 to 180, and negative angles are shifted up by a full turn. From (0, 0) to
    // (0, -1) the angle is -90, returned as 270.
    double degrees = std::atan2(y2 - y1, x2 - x1) * 180.0 / M_PI;
    if (degrees < 0)
        degrees += 360;
    return degrees;
}

sCGRect RectIntegral(const sCGRect& r)
{
    if (r.width <= 0 || r.height <= 0)
        return {};
    // Rounds outwards so that no part is lost: x 1.2 with width 3.5 covers 1 to 5. Snapping first
    // stops an edge at 10.00000001 from claiming an extra pixel.
    const double x0 = std::floor(Snapped(r.x)), y0 = std::floor(Snapped(r.y));
    const double x1 = std::ceil(Snapped(r.x + r.width)), y1 = std::ceil(Snapped(r.y + r.height));
    return {x0, y0, x1 - x0, y1 - y0};
}

void RectToTopLeftPixels(const sCGRect& rect, double height, int32_t& left, int32_t& top, int32_t& width,
                         int32_t& rows)
{
    const sCGRect whole = RectIntegral(rect);
    left = int32_t(whole.x);
    width = int32_t(whole.width);
    rows = int32_t(whole.height);
    // Turns the rectangle's upper edge into a distance from the top: in a height of 100, y 10 with
    // 20 rows gives top 70.
    top = int32_t(Snapped(height) - (whole.y + whole.height));
}
