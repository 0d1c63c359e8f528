#include "UMorphology.h"

#include "UMatrix3x3.h"

#include <cmath>
#include <utility>

int32_t FitPlaneLeastSquares(std::vector<const Matrix3x1*> points, Matrix3x1& plane)
{
    plane = Matrix3x1();
    if (points.size() < 3)
        return -1;
    double sx = 0, sy = 0, sz = 0, sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0;
    for (const Matrix3x1* point : points) {
        if (!point)
            return -1;
        const double x = (*point)[0], y = (*point)[1], z = (*point)[2];
        sx += x;
        sy += y;
        sz += z;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        sxz += x * z;
        syz += y * z;
    }
    const double n = double(points.size());
    const double mx = sx / n, my = sy / n, mz = sz / n;
    const double cxx = sxx - n * mx * mx;
    const double cyy = syy - n * my * my;
    const double cxy = sxy - n * mx * my;
    const double cxz = sxz - mx * sz;
    const double cyz = syz - my * sz;
    const double det = cxx * cyy - cxy * cxy;
    // Collinear or repeated (x, y) leave no plane to fit: the determinant vanishes up to
    // rounding, and dividing by it would hand the colour grid infinities.
    if (!(std::fabs(det) > 1e-12 * cxx * cyy) || !std::isfinite(det))
        return -1;
    const double cx = (cxz * cyy - cyz * cxy) / det;
    const double cy = (cxx * cyz - cxz * cxy) / det;
    const double c0 = mz - mx * cx - my * cy;
    if (!std::isfinite(c0) || !std::isfinite(cx) || !std::isfinite(cy))
        return -1;
    plane = Matrix3x1(c0, cx, cy);
    return 0;
}

Matrix3x1 FitPlaneLeastSquares(std::vector<const Matrix3x1*> points)
{
    Matrix3x1 plane;
    FitPlaneLeastSquares(std::move(points), plane);
    return plane;
}
