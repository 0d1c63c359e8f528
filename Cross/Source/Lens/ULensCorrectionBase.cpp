/*
 * Maps positions between a corrected image and its capture by adding a displacement to each
 * position, and inverts that by iteration. The constructor gathers sensor, orientation, frame and
 * lens data, then builds one of two models: a copied grid for an adapter, or a polynomial in the
 * distance from the frame centre. GetDisplacement picks the model, MapPoint adds its result, and
 * UnmapPoint calls MapPoint repeatedly. Changed lens settings must go through Update, since the
 * queries read only the model last built.
 */
#include "ULensCorrectionBase.h"

#include "UDebugManager.h"
#include "UGenImage.h"
#include "ULensCorrection.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "URawImageFile.h"
#include "USensorArea.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {
std::atomic<bool> gSaidNoGrid{false};
// Kept per thread, so concurrent UnmapPoint calls don't overwrite each other's count.
thread_local int32_t tLastUnmapEvaluations = 0;
}   // namespace

CLensCorrectionBase::CLensCorrectionBase() = default;

// A null document leaves fLensInfo empty, so HasLensData is false and each query returns false.
CLensCorrectionBase::CLensCorrectionBase(CRawImageFile* document, int32_t lensType, int32_t aperture, double distance)
{
    if (!document)
        return;
    if (!document->GetPreviewSize(false, fPreviewWidth, fPreviewHeight))
        fPreviewWidth = fPreviewHeight = 0;
    fShotCount = document->GetShotCount();
    fSensorType = document->GetCCDType();
    fLensInfo.reset(new CLensInfo(document, 5000, lensType, aperture, distance));
    fPixelPitch = CSensorArea::GetPixelPitch(fSensorType);
    const int32_t orientation = document->GetOrientation();
    fOrientation = orientation == -1 ? 359 : ((orientation % 360) + 360) % 360;
    fWidth = CSensorArea::GetImageWidth(fSensorType);
    fHeight = CSensorArea::GetImageHeight(fSensorType);
    if (fOrientation == 90 || fOrientation == 270)
        std::swap(fWidth, fHeight);
    // A single shot smaller than the sensor lies centred on it, as its correction places it.
    CXRect box;
    // The box is turned like the sensor before centring. With a sensor of 8000 x 6000 and a box of
    // 6000 x 5000 at 90 degrees, the frame is 6000 x 8000, the capture 5000 x 6000 and the origin
    // (500, 1000).
    if (fShotCount <= 1 && document->GetBoundingBox(box) && !box.IsEmpty()) {
        int32_t width = box.GetWidth(), height = box.GetHeight();
        if (fOrientation == 90 || fOrientation == 270)
            std::swap(width, height);
        fOriginX = (fWidth - width) / 2;
        fOriginY = (fHeight - height) / 2;
        fCaptureWidth = width;
        fCaptureHeight = height;
    }
    // Must come last: both models read the sizes, pitch and orientation set above.
    Rebuild();
}

// Defined here, where CLensInfo and CGenImage are complete types, as the unique_ptr members need
// to delete them.
CLensCorrectionBase::~CLensCorrectionBase() = default;

void CLensCorrectionBase::Rebuild()
{
    // GetDisplacement tests this image first, so a grid left over from an adapter would hide the
    // radial model.
    fTiltShiftImage.reset();
    if (fLensInfo->HasTiltShift())
        BuildTiltShiftMap();
    else
        SetupRadialModel();
}

void CLensCorrectionBase::Update(int32_t lensType, int32_t aperture, double distance)
{
    if (!fLensInfo)
        return;
    fLensInfo->SetLensParameters(lensType, aperture, distance);
    Rebuild();
}

bool CLensCorrectionBase::HasLensData() const
{
    return fLensInfo && fLensInfo->fHasCoefficients;
}

void CLensCorrectionBase::SetupRadialModel()
{
    double c[15];
    fLensInfo->GetCoefficients(c);
    double s = 0;
    // Runs before the terms below because it also supplies s. Each coefficient takes the power of
    // s that matches its power of r, which equals evaluating those terms at s * r; the linear zoom
    // term is not scaled.
    fDistortionZoom = fLensInfo->GetDistortionZoom(FrameWidth(), FrameHeight(), s, fPixelPitch);
    fRadial[0] = c[11] * s * s;
    fRadial[1] = c[12] * s * s * s;
    fRadial[2] = c[13] * s * s * s * s;
    fRadial[3] = c[14] * s * s * s * s * s;
}

void CLensCorrectionBase::BuildTiltShiftMap()
{
    fTiltShiftImage.reset();
    // No capture rectangle is passed, so the grid spans the whole sensor and lookups must add
    // fOriginX and fOriginY. The nodes are copied because the map is destroyed with this local
    // correction.
    CLensCorrection correction(fSensorType, fLensInfo.get(), CLensCorrection::kGeometry, fPreviewWidth,
                               fPreviewHeight, fOrientation, fShotCount);
    const CLensMap* map = correction.GetLensMap();
    if (!map || !map->fCells) {
        if (!gSaidNoGrid.exchange(true))
            DebugLog("CLensCorrectionBase - no tilt/shift grid for a preview of %d x %d; positions are not mapped",
                     fPreviewWidth, fPreviewHeight);
        return;
    }
    fMapRect = map->GetGridRect();
    const int32_t columns = fMapRect.GetWidth(), rows = fMapRect.GetHeight();
    fTiltShiftImage.reset(
        new CGenImage(columns, rows, 2, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1));
    if (!fTiltShiftImage->fBuffer) {
        fTiltShiftImage.reset();
        return;
    }
    for (int32_t r = 0; r < rows; ++r) {
        float* out = reinterpret_cast<float*>(static_cast<uint8_t*>(fTiltShiftImage->fBuffer) +
                                              int64_t(r) * fTiltShiftImage->fRowBytes);
        for (int32_t c = 0; c < columns; ++c) {
            out[2 * c] = map->Cell(r, c)->fDistortion[0];
            out[2 * c + 1] = map->Cell(r, c)->fDistortion[1];
        }
    }
}

double CLensCorrectionBase::EvaluateRadialPolynomial(const double k[5], double r)
{
    return k[0] * r + k[1] * r * r + k[2] * r * r * r + k[3] * r * r * r * r + k[4] * r * r * r * r * r;
}

// Blends the four nodes around the position. With 70 columns, fLeft = -3 and fWidth = 6400, sensor
// column 3200 gives gx = 64 * 3200 / 6400 + 3 = 35.
bool CLensCorrectionBase::TiltShiftDisplacement(const CTemplatePoint<double>& p, CTemplatePoint<double>& d) const
{
    const CGenImage& m = *fTiltShiftImage;
    const int32_t mw = m.fWidth, mh = m.fHeight;
    // Multiplied before dividing, so that the image's right and bottom edges land exactly on
    // the last node column and row.
    double gx = (mw + 2.0 * fMapRect.fLeft) * (p.fX + fOriginX) / fWidth - fMapRect.fLeft;
    double gy = (mh + 2.0 * fMapRect.fTop) * (p.fY + fOriginY) / fHeight - fMapRect.fTop;
    bool inside = true;
    auto clamp = [&inside](double& g, int32_t n) {
        if (g < 0) {
            g = 0.0001;
            inside = false;
        } else if (g > n - 1) {
            // Just short of the last node, so a right-hand neighbour remains: with n = 70, g = 72
            // becomes 68.9999 and blends nodes 68 and 69.
            g = n - 1.0001;
            inside = false;
        }
    };
    clamp(gx, mw);
    clamp(gy, mh);
    const int32_t ix = std::min(int32_t(gx), mw - 1), iy = std::min(int32_t(gy), mh - 1);
    const int32_t ix1 = std::min(ix + 1, mw - 1), iy1 = std::min(iy + 1, mh - 1);
    const double fx = gx - ix, fy = gy - iy;
    auto at = [&m](int32_t x, int32_t y, int32_t c) {
        return double(reinterpret_cast<const float*>(static_cast<const uint8_t*>(m.fBuffer) +
                                                     int64_t(y) * m.fRowBytes)[2 * x + c]);
    };
    double out[2];
    for (int32_t c = 0; c < 2; ++c)
        out[c] = float((1 - fy) * ((1 - fx) * at(ix, iy, c) + fx * at(ix1, iy, c)) +
                       fy * ((1 - fx) * at(ix, iy1, c) + fx * at(ix1, iy1, c)));
    d.fX = out[0];
    d.fY = out[1];
    return inside;
}

bool CLensCorrectionBase::GetDisplacement(const CTemplatePoint<double>& p, CTemplatePoint<double>& d) const
{
    if (!HasLensData())
        return false;
    if (fTiltShiftImage)
        return TiltShiftDisplacement(p, d);
    // An adapter without a grid (a document without a preview) maps nothing.
    if (fLensInfo->HasTiltShift())
        return false;
    const double vx = FrameWidth() * 0.5 - p.fX, vy = FrameHeight() * 0.5 - p.fY;
    // Pitch is in metres, so r is in millimetres.
    const double r = std::sqrt(vx * vx + vy * vy) * fPixelPitch * 1000;
    // The centre doesn't move, and the division by r below would fail there.
    if (r == 0) {
        d.fX = d.fY = 0;
        return true;
    }
    const double k[5] = {fDistortionZoom, fRadial[0], fRadial[1], fRadial[2], fRadial[3]};
    // The polynomial yields thousandths of a millimetre. At 0.005 mm pitch and vx = 1000, vy = 0,
    // r is 5; a value of 10 gives factor 0.002 and a shift of 2 pixels towards the centre.
    const double factor = EvaluateRadialPolynomial(k, r) / r / 1000;
    d.fX = vx * factor;
    d.fY = vy * factor;
    return true;
}

bool CLensCorrectionBase::MapPoint(const CTemplatePoint<double>& p, CTemplatePoint<double>& q) const
{
    q = p;
    CTemplatePoint<double> d;
    const bool ok = GetDisplacement(p, d);
    // Outside the grid the edge displacement is still applied, though the result is false.
    if (ok || (HasLensData() && fTiltShiftImage)) {
        q.fX = p.fX + d.fX;
        q.fY = p.fY + d.fY;
    }
    return ok;
}

// Seeks the q that MapPoint sends to p, subtracting the remaining error each round. A constant
// shift of 3 leaves error 3, then 0, ending after two evaluations. p and q must be distinct
// objects, as p is read after q changes.
bool CLensCorrectionBase::UnmapPoint(const CTemplatePoint<double>& p, CTemplatePoint<double>& q) const
{
    q = p;
    double cx = 0, cy = 0;
    bool ok = false;
    int32_t evaluations = 0;
    for (;;) {
        q.fX -= cx;
        q.fY -= cy;
        CTemplatePoint<double> m;
        ok = MapPoint(q, m);
        ++evaluations;
        if (ok) {
            cx = m.fX - p.fX;
            cy = m.fY - p.fY;
        } else {
            // Keeps q at the position that failed to map, without reapplying the previous
            // correction.
            cx = cy = 0;
        }
        if ((std::fabs(cx) <= 0.01 && std::fabs(cy) <= 0.01) || evaluations >= 50 || !ok)
            break;
    }
    // Applies the last measured error, which the loop left before subtracting.
    q.fX -= cx;
    q.fY -= cy;
    tLastUnmapEvaluations = evaluations;
    return ok;
}

int32_t CLensCorrectionBase::GetLastUnmapEvaluations()
{
    return tLastUnmapEvaluations;
}
