#pragma once
// Helpers of the moiré mask's morphology stage, and the least-squares plane fit that the colour
// grid uses.
#include <cstdint>
#include <vector>

class Matrix3x1;

// The plane z = c0 + cx x + cy y through points read as (x, y, z), fitted by least squares, into
// `plane` as (c0, cx, cy). -1 with (1, 1, 1) for fewer than three points or points whose (x, y)
// do not span a plane (all on one line, or repeated); else 0.
int32_t FitPlaneLeastSquares(std::vector<const Matrix3x1*> points, Matrix3x1& plane);
// The same, answering only the plane.
Matrix3x1 FitPlaneLeastSquares(std::vector<const Matrix3x1*> points);
