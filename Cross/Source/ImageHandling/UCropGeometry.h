#pragma once
// Crop geometry of rotated images. An image's crop is kept as a rectangle relative to the frame
// that bounds the rotated image (0 to 1 both ways) together with the rotation in degrees. These
// functions turn such a crop into pixels and back, keep it inside the rotated image, carry it
// from one rotation to another and rotate points and rectangles. An angle is split into quarter
// turns, which only turn the crop, and a residual of at most 45 degrees, which tilts the image
// inside its frame. Angles below 1e-5 in magnitude count as zero.
#include "UStreamable.h"

#include <cstdint>

// A rectangle by its edges; relative crops use 0 to 1, pixel rectangles pixels. Keyed as
// "Left", "Right", "Top", "Bottom" doubles after the version; integer rectangles read them back
// truncated toward zero. The stream form is the version byte alone.
template <class T> class CTemplateRect : public CStreamable {
public:
    CTemplateRect() = default;
    CTemplateRect(T left, T top, T right, T bottom) : fLeft(left), fTop(top), fRight(right), fBottom(bottom) {}

    T Width() const { return fRight - fLeft; }
    T Height() const { return fBottom - fTop; }
    bool operator==(const CTemplateRect& other) const
    {
        return fLeft == other.fLeft && fTop == other.fTop && fRight == other.fRight && fBottom == other.fBottom;
    }

    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    T fLeft = 0;
    T fTop = 0;
    T fRight = 0;
    T fBottom = 0;
};

// A point, keyed as "PointX", "PointY" doubles after the version.
template <class T> class CTemplatePoint : public CStreamable {
public:
    CTemplatePoint() = default;
    CTemplatePoint(T x, T y) : fX(x), fY(y) {}

    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    // Turns the point of a width x height frame by the image orientation `angle` in degrees: by
    // d = (360 - angle) % 360 in quarter turns, the remainder keeping the sign of the dividend,
    // so an angle above 360 (d negative) or one that is not a quarter turn leaves the point.
    void RotateInFrame(int32_t angle, T width, T height);
    // The way back of RotateInFrame with the same angle and frame.
    void RotateBackInFrame(int32_t angle, T width, T height);

    T fX = 0;
    T fY = 0;
};

extern template class CTemplateRect<double>;
extern template class CTemplateRect<int32_t>;
extern template class CTemplatePoint<double>;
extern template class CTemplatePoint<float>;

using tRelativeCrop = CTemplateRect<double>;

// The whole image as a relative crop.
inline tRelativeCrop FullRelativeCrop() { return tRelativeCrop(0, 0, 1, 1); }
// A crop narrower or lower than 1e-5 counts as no crop.
bool IsDegenerateCrop(const tRelativeCrop& crop);

// The angle modulo 360, in 0..359 also for negative angles.
int32_t NormalizeDegrees(int32_t degrees);
// The quarter turns (0-3) of an angle; the angle is left as the residual in -45..45.
int32_t SplitQuarterTurns(double& degrees);
// Turns the relative crop by `quarterTurns` clockwise quarter turns; with `dimensionsOnly`
// exchanges the width and height for odd turns instead and leaves the crop. True when it turned
// the crop.
bool RotateCropQuarterTurns(int32_t quarterTurns, double& width, double& height, tRelativeCrop& crop,
                            bool dimensionsOnly);
CTemplatePoint<double> RotatePoint(const CTemplatePoint<double>& point, double degrees);
// The axis-aligned bounds of the rectangle turned about its centre. The given rectangle is left
// moved so that its centre lies at the origin.
CTemplateRect<double> RotatedBoundingRect(CTemplateRect<double>& rect, double degrees);

// Relative crop of the rotated frame <-> pixel crop of the unrotated image: a rectangle of the
// crop's size, in image pixels, centred where the crop's centre falls in the image. With
// `aboutCentre` the crop's offset from the centre is taken as it is, without turning it.
CTemplateRect<double> RelativeCropToPixels(double width, double height, const tRelativeCrop& crop, bool aboutCentre,
                                           double degrees);
tRelativeCrop PixelCropToRelative(double width, double height, const CTemplateRect<double>& pixels, bool aboutCentre,
                                  double degrees);
// Moves and, when it has to, shrinks a pixel crop tilted by `degrees` until its corners lie
// inside the image; `changed` tells whether it had to.
CTemplateRect<double> FitCropInRotatedImage(double width, double height, const CTemplateRect<double>& pixels,
                                            bool aboutCentre, bool& changed, double degrees);
// True when the crop lies inside the image rotated by `degrees`. A degenerate crop becomes the
// full crop in place. When it does not fit, `result` (when given) receives a crop that does.
bool ValidateRelativeCrop(double width, double height, tRelativeCrop& crop, tRelativeCrop* result, double degrees);
// The whole-pixel rectangle of a relative crop, rounded so that its size is the rounded size.
CTemplateRect<int32_t> PixelCropRect(double width, double height, const tRelativeCrop& crop, bool validate,
                                     double degrees);
// The relative crop that keeps the same pixels when the rotation changes, fitted to the new one.
tRelativeCrop ConvertCropBetweenAngles(double width, double height, const tRelativeCrop& crop, bool dimensionsOnly,
                                       double fromDegrees, double toDegrees);
