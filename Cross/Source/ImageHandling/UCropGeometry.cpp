/*
 * Crops are handled as an upright rectangle plus an angle, and the steps here are chained. The
 * angle is split into quarter turns, which permute the edges of the relative crop, and a residual
 * tilt. For the tilt the crop is scaled by the bounding frame and only its centre is turned into
 * image coordinates; the fitting then turns the corners, pushes or cuts them into the image and
 * turns them back. Validation and conversion between angles run this path and retrace it to a
 * relative crop. No state is shared, but several functions rewrite their reference arguments.
 */
#include "UCropGeometry.h"

#include "UKeyCoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

namespace {
constexpr double kZeroAngle = 1e-5;
constexpr double kDegenerate = 1e-5;
// Lets rounding noise carry the right or bottom edge of an upright crop slightly past 1 without
// the crop being reported as not fitting. The left and top edges get no such slack.
constexpr double kValidSlack = 1.00001;
// The fitting moves at most a few corners per pass; more passes than this mean it cannot settle.
constexpr int32_t kMaxFitPasses = 64;

using tPoint = CTemplatePoint<double>;

bool IsZeroAngle(double degrees) { return std::fabs(degrees) < kZeroAngle; }
double Radians(double degrees) { return degrees * 2.0 * std::numbers::pi / 360.0; }

// Half away from zero.
double RoundHalfAway(double value) { return std::trunc(value >= 0 ? value + 0.5 : value - 0.5); }

tPoint RotateAbout(const tPoint& point, const tPoint& pivot, double degrees)
{
    const tPoint turned = RotatePoint(tPoint(point.fX - pivot.fX, point.fY - pivot.fY), degrees);
    return tPoint(turned.fX + pivot.fX, turned.fY + pivot.fY);
}

// The frame that bounds the image turned by the angle.
void RotatedFrame(double width, double height, double degrees, double& frameWidth, double& frameHeight)
{
    if (IsZeroAngle(degrees)) {
        frameWidth = width;
        frameHeight = height;
        return;
    }
    // The magnitudes make the frame the same for both directions of tilt. For 4000 x 3000 at 30
    // degrees the width is 4000 * 0.866 + 3000 * 0.5 = 4964 and the height 3000 * 0.866 + 4000 *
    // 0.5 = 4598.
    const double c = std::fabs(std::cos(Radians(degrees))), s = std::fabs(std::sin(Radians(degrees)));
    frameWidth = width * c + height * s;
    frameHeight = height * c + width * s;
}

// Moving all four corners by the same amount keeps the size and the tilt of the crop.
void MoveAll(tPoint* corners[4], double dx, double dy)
{
    for (int32_t i = 0; i < 4; ++i) {
        corners[i]->fX += dx;
        corners[i]->fY += dy;
    }
}
}   // namespace

// The edges go out as doubles whatever T is; a double holds every 32-bit integer exactly, so
// integer rectangles lose nothing.
template <class T> int16_t CTemplateRect<T>::Encode(CKeyCoder& coder) const
{
    CStreamable::Encode(coder);
    coder.PutDouble("Left", double(fLeft));
    coder.PutDouble("Right", double(fRight));
    coder.PutDouble("Top", double(fTop));
    coder.PutDouble("Bottom", double(fBottom));
    return 0;
}

template <class T> int16_t CTemplateRect<T>::Decode(CKeyCoder& coder)
{
    CStreamable::Decode(coder);
    // Integer edges are truncated toward zero; values beyond 32 bits are clamped rather than
    // left to an undefined conversion.
    const auto read = [&coder](const char* key) {
        // A NaN or an infinity becomes 0 in an integer rectangle but passes unchanged into a
        // double one.
        const double value = coder.GetDouble(key);
        if constexpr (std::is_integral_v<T>)
            return std::isfinite(value) ? T(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0)) : T(0);
        else
            return T(value);
    };
    fLeft = read("Left");
    fRight = read("Right");
    fTop = read("Top");
    fBottom = read("Bottom");
    return 0;
}

template <class T> int16_t CTemplatePoint<T>::Encode(CKeyCoder& coder) const
{
    CStreamable::Encode(coder);
    coder.PutDouble("PointX", double(fX));
    coder.PutDouble("PointY", double(fY));
    return 0;
}

template <class T> int16_t CTemplatePoint<T>::Decode(CKeyCoder& coder)
{
    CStreamable::Decode(coder);
    fX = T(coder.GetDouble("PointX"));
    fY = T(coder.GetDouble("PointY"));
    return 0;
}

template <class T> void CTemplatePoint<T>::RotateInFrame(int32_t angle, T width, T height)
{
    // The subtraction is done in 64 bits because 360 - angle would overflow 32 bits for a very
    // negative angle. An angle of 90 gives 270, -90 gives 90, and 450 gives -90, which matches no
    // case.
    const int32_t d = int32_t((360 - int64_t(angle)) % 360);
    const T x = fX;
    const T y = fY;
    switch (d) {
    // For odd turns the results lie in 0..width and 0..height only if x ran over the height and y
    // over the width, so the sizes are those of the frame turned into. With height 3000 the point
    // (100, 50) becomes (50, 2900).
    case 90:
        fX = y;
        fY = height - x;
        break;
    case 180:
        fX = width - x;
        fY = height - y;
        break;
    case 270:
        fX = width - y;
        fY = x;
        break;
    default:
        break;
    }
}

template <class T> void CTemplatePoint<T>::RotateBackInFrame(int32_t angle, T width, T height)
{
    const int32_t d = int32_t((360 - int64_t(angle)) % 360);
    const T x = fX;
    const T y = fY;
    switch (d) {
    // Undoes the same case of RotateInFrame: with height 3000 the point (50, 2900) returns to
    // (3000 - 2900, 50) = (100, 50).
    case 90:
        fX = height - y;
        fY = x;
        break;
    case 180:
        fX = width - x;
        fY = height - y;
        break;
    case 270:
        fX = y;
        fY = width - x;
        break;
    default:
        break;
    }
}

// The member bodies are visible only here, so another element type needs its own instantiation
// here and its extern declaration in the header.
template class CTemplateRect<double>;
template class CTemplateRect<int32_t>;
template class CTemplatePoint<double>;
template class CTemplatePoint<float>;

bool IsDegenerateCrop(const tRelativeCrop& crop)
{
    // Written as negated comparisons so that a NaN size counts as degenerate too, as does a crop
    // whose edges are exchanged and whose width or height is therefore negative.
    return !(crop.Width() >= kDegenerate) || !(crop.Height() >= kDegenerate);
}

int32_t NormalizeDegrees(int32_t degrees)
{
    const int32_t rest = degrees % 360;
    // The remainder keeps the sign of the dividend: -90 leaves -90 and becomes 270.
    return rest < 0 ? rest + 360 : rest;
}

int32_t SplitQuarterTurns(double& degrees)
{
    // Angles already in range keep their exact value, without a detour through 0..360 that could
    // add rounding.
    if (degrees >= -45 && degrees <= 45)
        return 0;
    // An angle that is not a number of degrees (a damaged setting) turns nothing.
    if (!std::isfinite(degrees)) {
        degrees = 0;
        return 0;
    }
    double angle = std::fmod(degrees, 360.0);
    if (angle < 0)
        angle += 360.0;
    // Adding 45 picks the nearest quarter turn. 100 gives 145 / 90 = 1 turn and a residual of 10;
    // -100 is first made 260 and gives 3 turns and -10.
    int32_t turns = int32_t((angle + 45) / 90);
    degrees = angle - 90.0 * turns;
    // From 315 up the nearest turn is the fourth, a full circle. It is folded to 0 only after the
    // residual was taken with 4: 350 leaves 350 - 360 = -10.
    return turns == 4 ? 0 : turns;
}

bool RotateCropQuarterTurns(int32_t quarterTurns, double& width, double& height, tRelativeCrop& crop,
                            bool dimensionsOnly)
{
    if (dimensionsOnly) {
        if (quarterTurns == 1 || quarterTurns == 3)
            std::swap(width, height);
        return false;
    }
    const tRelativeCrop c = crop;
    switch (quarterTurns) {
    // The old bottom edge, measured from the other side, becomes the left one: (0.1, 0.2, 0.5,
    // 0.6) turns into (0.4, 0.1, 0.8, 0.5). Case 3 turns that back, which is why 4 - n turns undo
    // n turns.
    case 1: crop = tRelativeCrop(1 - c.fBottom, c.fLeft, 1 - c.fTop, c.fRight); return true;
    case 2: crop = tRelativeCrop(1 - c.fRight, 1 - c.fBottom, 1 - c.fLeft, 1 - c.fTop); return true;
    case 3: crop = tRelativeCrop(c.fTop, 1 - c.fRight, c.fBottom, 1 - c.fLeft); return true;
    default: return false;
    }
}

// Since tops are smaller than bottoms, y grows downward and positive degrees turn clockwise to the
// eye: (1, 0) turned by 90 becomes (0, 1).
tPoint RotatePoint(const tPoint& point, double degrees)
{
    const double a = Radians(degrees), c = std::cos(a), s = std::sin(a);
    return tPoint(point.fX * c - point.fY * s, point.fX * s + point.fY * c);
}

CTemplateRect<double> RotatedBoundingRect(CTemplateRect<double>& rect, double degrees)
{
    const double cx = (rect.fLeft + rect.fRight) / 2, cy = (rect.fTop + rect.fBottom) / 2;
    rect = CTemplateRect<double>(rect.fLeft - cx, rect.fTop - cy, rect.fRight - cx, rect.fBottom - cy);
    // Two neighbouring corners are enough, because the other two are their mirror images through
    // the centre and reach equally far.
    const tPoint topLeft = RotatePoint(tPoint(rect.fLeft, rect.fTop), degrees);
    const tPoint bottomLeft = RotatePoint(tPoint(rect.fLeft, rect.fBottom), degrees);
    const double x = std::max(std::fabs(topLeft.fX), std::fabs(bottomLeft.fX));
    const double y = std::max(std::fabs(topLeft.fY), std::fabs(bottomLeft.fY));
    return CTemplateRect<double>(cx - x, cy - y, cx + x, cy + y);
}

CTemplateRect<double> RelativeCropToPixels(double width, double height, const tRelativeCrop& crop, bool aboutCentre,
                                           double degrees)
{
    double frameWidth = 0, frameHeight = 0;
    RotatedFrame(width, height, degrees, frameWidth, frameHeight);
    const CTemplateRect<double> scaled(crop.fLeft * frameWidth, crop.fTop * frameHeight, crop.fRight * frameWidth,
                                       crop.fBottom * frameHeight);
    if (IsZeroAngle(degrees))
        return scaled;
    // The distance of the crop's centre from the frame's centre. Both centres coincide with the
    // image's, so turning this offset places the crop in the image while its size stays as it is.
    // The result is still upright; its tilt is known only from the angle.
    tPoint offset((scaled.fLeft + scaled.fRight - frameWidth) / 2, (scaled.fTop + scaled.fBottom - frameHeight) / 2);
    if (!aboutCentre)
        offset = RotatePoint(offset, degrees);
    const double w = scaled.Width(), h = scaled.Height();
    return CTemplateRect<double>((width - w) / 2 + offset.fX, (height - h) / 2 + offset.fY, (width + w) / 2 + offset.fX,
                                 (height + h) / 2 + offset.fY);
}

tRelativeCrop PixelCropToRelative(double width, double height, const CTemplateRect<double>& pixels, bool aboutCentre,
                                  double degrees)
{
    // An image without area, or with a NaN size, gives an empty crop instead of a division by
    // zero; IsDegenerateCrop takes such a crop as none.
    if (!(width * height > 0))
        return tRelativeCrop(0, 0, 0, 0);
    if (IsZeroAngle(degrees))
        return tRelativeCrop(pixels.fLeft / width, pixels.fTop / height, pixels.fRight / width, pixels.fBottom / height);
    double frameWidth = 0, frameHeight = 0;
    RotatedFrame(width, height, degrees, frameWidth, frameHeight);
    tPoint offset((pixels.fLeft + pixels.fRight - width) / 2, (pixels.fTop + pixels.fBottom - height) / 2);
    // The opposite turn to the one in RelativeCropToPixels, so the same `aboutCentre` must be used
    // in both directions.
    if (!aboutCentre)
        offset = RotatePoint(offset, -degrees);
    const double w = pixels.Width(), h = pixels.Height();
    return tRelativeCrop(((frameWidth - w) / 2 + offset.fX) / frameWidth, ((frameHeight - h) / 2 + offset.fY) / frameHeight,
                         ((frameWidth + w) / 2 + offset.fX) / frameWidth, ((frameHeight + h) / 2 + offset.fY) / frameHeight);
}

CTemplateRect<double> FitCropInRotatedImage(double width, double height, const CTemplateRect<double>& pixels,
                                            bool aboutCentre, bool& changed, double degrees)
{
    tPoint centre((pixels.fLeft + pixels.fRight) / 2, (pixels.fTop + pixels.fBottom) / 2);
    tPoint pivot = centre;
    // Turned about the image's centre, the crop's own centre moves as well, so the position to
    // pull back to later must be the turned one.
    if (aboutCentre) {
        pivot = tPoint(width / 2, height / 2);
        centre = RotateAbout(centre, pivot, degrees);
    }

    // The corners turned, named by the side of the turned rectangle they stand out at.
    const tPoint leftTop = RotateAbout(tPoint(pixels.fLeft, pixels.fTop), pivot, degrees);
    const tPoint leftBottom = RotateAbout(tPoint(pixels.fLeft, pixels.fBottom), pivot, degrees);
    const tPoint rightBottom = RotateAbout(tPoint(pixels.fRight, pixels.fBottom), pivot, degrees);
    const tPoint rightTop = RotateAbout(tPoint(pixels.fRight, pixels.fTop), pivot, degrees);
    const bool negative = degrees < 0;
    tPoint top = negative ? rightTop : leftTop;
    tPoint left = negative ? leftTop : leftBottom;
    tPoint bottom = negative ? leftBottom : rightBottom;
    tPoint right = negative ? rightBottom : rightTop;
    tPoint* corners[4] = {&top, &left, &bottom, &right};

    bool shifted = false, shrunk = false, shiftedAcross = false, shiftedDown = false;
    // Both cases put the right corner exactly on the image's edge, even if a smaller move would
    // have cured the left side. The vertical step does the same with the bottom corner. After that
    // only the left and top corners can stand out, which is all the loop looks at.
    if (right.fX > width) {
        MoveAll(corners, width - right.fX, 0);
        shifted = shiftedAcross = true;
    } else if (right.fX < width && left.fX < 0) {
        MoveAll(corners, width - right.fX, 0);
        shifted = shiftedAcross = true;
    }
    if (bottom.fY > height) {
        MoveAll(corners, 0, height - bottom.fY);
        shifted = shiftedDown = true;
    } else if (bottom.fY < height && top.fY < 0) {
        MoveAll(corners, 0, height - bottom.fY);
        shifted = shiftedDown = true;
    }

    // What still stands out at the left or the top is cut off along the turned edges.
    const double t = std::tan(Radians(negative ? degrees + 90 : degrees));
    // Here t is the slope of the edge from the top to the right corner, for either sign of the
    // angle. The branches divide by it, so a slope that is zero, negative or not finite skips the
    // cutting.
    for (int32_t pass = 0; (top.fY < 0 || left.fX < 0) && pass < kMaxFitPasses && t > 0 && std::isfinite(t); ++pass) {
        const double outLeft = -left.fX, outTop = -top.fY;
        if (outTop <= 0 || (height <= width && outLeft > 0)) {
            // Shortens whichever edge reaches further across. In the first branch, with t = 0.5
            // and 10 pixels out at the left, the left and bottom corners go 10 right and the top
            // and right ones 20 down. That keeps the angles square, the right corner's x and the
            // bottom corner's y.
            if (right.fX - top.fX <= top.fX - left.fX) {
                top.fY += outLeft / t;
                right.fY += outLeft / t;
                left.fX += outLeft;
                bottom.fX += outLeft;
                shifted = true;
            } else {
                top.fX += outLeft;
                left.fX += outLeft;
                top.fY += t * outLeft;
                left.fY += t * outLeft;
                shrunk = true;
            }
        } else if ((right.fY - top.fY < top.fY - left.fY) != negative) {
            // Slides the top and left corners along the edge that leads to the right corner: 10
            // pixels out at the top with t = 0.5 means 20 right and 10 down.
            top.fX += outTop / t;
            left.fX += outTop / t;
            top.fY += outTop;
            left.fY += outTop;
            shrunk = true;
        } else {
            top.fY += outTop;
            right.fY += outTop;
            left.fX += t * outTop;
            bottom.fX += t * outTop;
            shifted = true;
        }
    }
    changed = shifted || shrunk;

    // A shift may have taken the crop further than it had to: pull it back toward where it was
    // as far as the slack allows.
    if (shifted && (left.fX > 0 || top.fY > 0)) {
        // After a push to the right edge the centre is judged as if the crop ended at the image's
        // width. With width 1000, left 50 and an earlier centre of 400 it is 525; of the 125
        // wanted only the 50 pixels free at the left are taken back.
        const double fittedX = (left.fX + (shiftedAcross ? width : right.fX)) / 2;
        const double fittedY = (top.fY + (shiftedDown ? height : bottom.fY)) / 2;
        if (fittedX > centre.fX)
            MoveAll(corners, -std::min(fittedX - centre.fX, std::max(left.fX, 0.0)), 0);
        if (fittedY > centre.fY)
            MoveAll(corners, 0, -std::min(fittedY - centre.fY, std::max(top.fY, 0.0)));
    }

    // The corners have moved, so the crop must be turned back about its present centre to come out
    // upright in its new place.
    if (!aboutCentre)
        pivot = tPoint((left.fX + right.fX) / 2, (top.fY + bottom.fY) / 2);
    for (tPoint* corner : corners)
        *corner = RotateAbout(*corner, pivot, -degrees);
    // The naming by side holds for both signs: once upright, `left` and `right` still lie on the
    // vertical edges and `top` and `bottom` on the horizontal ones.
    return CTemplateRect<double>(left.fX, top.fY, right.fX, bottom.fY);
}

bool ValidateRelativeCrop(double width, double height, tRelativeCrop& crop, tRelativeCrop* result, double degrees)
{
    if (IsDegenerateCrop(crop))
        crop = FullRelativeCrop();
    // Filled before any test, so that a caller gets a usable crop also when the answer is true.
    if (result)
        *result = crop;
    double residual = degrees;
    const int32_t turns = SplitQuarterTurns(residual);
    tRelativeCrop turned = crop;
    RotateCropQuarterTurns(turns, width, height, turned, false);

    if (!IsZeroAngle(residual)) {
        bool changed = false;
        const CTemplateRect<double> fitted = FitCropInRotatedImage(
            width, height, RelativeCropToPixels(width, height, turned, false, residual), false, changed, residual);
        if (!changed)
            return true;
        if (result) {
            *result = PixelCropToRelative(width, height, fitted, false, residual);
            // Completes the full circle, which brings the fitted crop back from the residual's
            // frame to the orientation it was given in.
            if (turns != 0)
                RotateCropQuarterTurns(4 - turns, width, height, *result, false);
        }
        return false;
    }
    if (turned.fLeft >= 0 && turned.fTop >= 0 && turned.fRight <= kValidSlack && turned.fBottom <= kValidSlack)
        return true;
    // The crop as given can be clamped without being turned, since quarter turns map the range 0
    // to 1 onto itself.
    if (result) {
        result->fLeft = std::max(result->fLeft, 0.0);
        result->fTop = std::max(result->fTop, 0.0);
        result->fRight = std::min(result->fRight, 1.0);
        result->fBottom = std::min(result->fBottom, 1.0);
    }
    return false;
}

CTemplateRect<int32_t> PixelCropRect(double width, double height, const tRelativeCrop& crop, bool validate,
                                     double degrees)
{
    tRelativeCrop relative = crop;
    if (validate) {
        tRelativeCrop valid;
        ValidateRelativeCrop(width, height, relative, &valid, degrees);
        relative = valid;
    }
    const CTemplateRect<double> pixels =
        IsZeroAngle(degrees) ? CTemplateRect<double>(relative.fLeft * width, relative.fTop * height,
                                                     relative.fRight * width, relative.fBottom * height)
                             : RelativeCropToPixels(width, height, relative, false, degrees);
    // Rounding each edge on its own could make the size one pixel off the rounded size.
    const double mx = (pixels.Width() - RoundHalfAway(pixels.Width())) / 2;
    // Half the rounding difference goes to each edge, which makes the size whole before the edges
    // are rounded. Top 0.5 and bottom 3 have height 2.5, rounded 3; my is -0.25, the edges become
    // 0.25 and 3.25, and then 0 and 3. Rounded singly they would be 1 and 3.
    const double my = (pixels.Height() - RoundHalfAway(pixels.Height())) / 2;
    const auto whole = [](double value) {
        // Clamping comes before the conversion because a double outside the 32-bit range has no
        // defined integer value.
        return std::isfinite(value) ? int32_t(std::clamp(RoundHalfAway(value), -2147483648.0, 2147483647.0)) : 0;
    };
    return CTemplateRect<int32_t>(whole(pixels.fLeft + mx), whole(pixels.fTop + my), whole(pixels.fRight - mx),
                                  whole(pixels.fBottom - my));
}

tRelativeCrop ConvertCropBetweenAngles(double width, double height, const tRelativeCrop& crop, bool dimensionsOnly,
                                       double fromDegrees, double toDegrees)
{
    tRelativeCrop relative = IsDegenerateCrop(crop) ? FullRelativeCrop() : crop;
    double fromResidual = fromDegrees;
    // Width and height are this function's own copies. With `dimensionsOnly` they are exchanged
    // for odd turns here, and everything below works with the exchanged sizes.
    RotateCropQuarterTurns(SplitQuarterTurns(fromResidual), width, height, relative, dimensionsOnly);
    CTemplateRect<double> pixels = RelativeCropToPixels(width, height, relative, dimensionsOnly, fromResidual);
    double toResidual = toDegrees;
    const int32_t toTurns = SplitQuarterTurns(toResidual);
    if (!IsZeroAngle(toResidual)) {
        bool changed = false;
        pixels = FitCropInRotatedImage(width, height, pixels, dimensionsOnly, changed, toResidual);
    }
    relative = PixelCropToRelative(width, height, pixels, dimensionsOnly, toResidual);
    // The result so far belongs to the frame of the residual alone; the remaining turns of the
    // circle bring it into the orientation of the target angle.
    if (toTurns != 0)
        RotateCropQuarterTurns(4 - toTurns, width, height, relative, dimensionsOnly);
    return relative;
}
