#include "UColorTarget.h"

#include "UColorCalculator.h"
#include "UColorChartTables.h"
#include "UCubicSpline.h"
#include "UDebugManager.h"
#include "UGenImage.h"
#include "ULinearRegression.h"
#include "UMatrix3x.h"

#include <algorithm>
#include <cmath>
#include <vector>

const double kTargetWhite[3] = {0.9642, 1.0, 0.82941};

namespace {

// Half away from zero, then truncated.
int32_t RoundToInt(double v)
{
    return int32_t(v < 0 ? v - 0.5 : v + 0.5);
}

double* At(const CGenImage& image, int32_t column, int32_t row)
{
    return static_cast<double*>(image.fBuffer) + (int64_t(row) * image.fWidth + column) * image.fChannels;
}

std::unique_ptr<CGenImage> NewDoubleImage(int32_t columns, int32_t rows, int32_t channels)
{
    return std::make_unique<CGenImage>(columns, rows, channels, CGenImage::eTypeDouble, CGenImage::eAllocateZeroed,
                                       nullptr, -1);
}

// The natural cubic spline through the knots, at x.
double SplineAt(const std::vector<double>& xs, const std::vector<double>& ys, double x)
{
    CCubicSpline spline;
    spline.Init(xs.data(), ys.data(), int32_t(xs.size()));
    double y = 0;
    splint(xs.data(), ys.data(), spline.fY2, spline.fN, &y, x);
    return y;
}

// Where a layout's illumination surface takes its knots: grey frame patches on the four sides
// and the patches whose mean is the centre value.
struct sSurfaceKnots {
    std::vector<int32_t> topColumns;      // row 0
    std::vector<int32_t> bottomColumns;   // last row
    std::vector<int32_t> leftRows;        // column 0
    std::vector<int32_t> rightRows;       // last column
    std::vector<std::pair<int32_t, int32_t>> centre;
};

const sSurfaceKnots kSGKnots = {{1, 4, 7, 10, 12}, {1, 4, 7, 10, 12}, {2, 5, 8}, {1, 4, 7},
                                {{6, 4}, {7, 4}, {6, 5}, {7, 5}}};
const sSurfaceKnots kDCKnots = {{1, 4, 7, 10, 13, 16, 19}, {0, 3, 6, 9, 12, 15, 18}, {2, 5, 8, 11}, {0, 3, 6, 9},
                                {{11, 5}, {8, 6}}};

std::vector<double> ToDoubles(const std::vector<int32_t>& v)
{
    return std::vector<double>(v.begin(), v.end());
}

// The ratios of a row (at the columns) or a column (at the rows).
std::vector<double> RowRatios(const CGenImage& illumination, int32_t row, const std::vector<int32_t>& columns)
{
    std::vector<double> out;
    for (int32_t c : columns)
        out.push_back(At(illumination, c, row)[0]);
    return out;
}

std::vector<double> ColumnRatios(const CGenImage& illumination, int32_t column, const std::vector<int32_t>& rows)
{
    std::vector<double> out;
    for (int32_t r : rows)
        out.push_back(At(illumination, column, r)[0]);
    return out;
}

double CentreRatio(const CGenImage& illumination, const sSurfaceKnots& knots)
{
    double sum = 0;
    for (const auto& cell : knots.centre)
        sum += At(illumination, cell.first, cell.second)[0];
    return sum / double(knots.centre.size());
}

// Channel 1: profiles along the top and bottom rows and through the middle, then per column.
void FitRowsFirst(CGenImage& illumination, const sSurfaceKnots& knots)
{
    const int32_t columns = illumination.fWidth, rows = illumination.fHeight;
    const double midColumn = (columns - 1) / 2.0, midRow = (rows - 1) / 2.0;
    const std::vector<double> top = RowRatios(illumination, 0, knots.topColumns);
    const std::vector<double> bottom = RowRatios(illumination, rows - 1, knots.bottomColumns);
    const double left = SplineAt(ToDoubles(knots.leftRows), ColumnRatios(illumination, 0, knots.leftRows), midRow);
    const double right =
        SplineAt(ToDoubles(knots.rightRows), ColumnRatios(illumination, columns - 1, knots.rightRows), midRow);
    const double centre = CentreRatio(illumination, knots);
    const std::vector<double> across = {0, midColumn, double(columns - 1)};
    const std::vector<double> down = {0, midRow, double(rows - 1)};
    for (int32_t c = 0; c < columns; ++c) {
        const std::vector<double> profile = {SplineAt(ToDoubles(knots.topColumns), top, c),
                                             SplineAt(across, {left, centre, right}, c),
                                             SplineAt(ToDoubles(knots.bottomColumns), bottom, c)};
        for (int32_t r = 0; r < rows; ++r)
            At(illumination, c, r)[1] = SplineAt(down, profile, r);
    }
}

// Channel 2: profiles along the left and right columns and through the middle, then per row.
void FitColumnsFirst(CGenImage& illumination, const sSurfaceKnots& knots)
{
    const int32_t columns = illumination.fWidth, rows = illumination.fHeight;
    const double midColumn = (columns - 1) / 2.0, midRow = (rows - 1) / 2.0;
    const std::vector<double> left = ColumnRatios(illumination, 0, knots.leftRows);
    const std::vector<double> right = ColumnRatios(illumination, columns - 1, knots.rightRows);
    const double top =
        SplineAt(ToDoubles(knots.topColumns), RowRatios(illumination, 0, knots.topColumns), midColumn);
    const double bottom =
        SplineAt(ToDoubles(knots.bottomColumns), RowRatios(illumination, rows - 1, knots.bottomColumns), midColumn);
    const double centre = CentreRatio(illumination, knots);
    const std::vector<double> across = {0, midColumn, double(columns - 1)};
    const std::vector<double> down = {0, midRow, double(rows - 1)};
    for (int32_t r = 0; r < rows; ++r) {
        const std::vector<double> profile = {SplineAt(ToDoubles(knots.leftRows), left, r),
                                             SplineAt(down, {top, centre, bottom}, r),
                                             SplineAt(ToDoubles(knots.rightRows), right, r)};
        for (int32_t c = 0; c < columns; ++c)
            At(illumination, c, r)[2] = SplineAt(across, profile, c);
    }
}

}   // namespace

// ---- CColorTargetBase ----

CColorTargetBase::CColorTargetBase() = default;

CColorTargetBase::~CColorTargetBase() = default;

void CColorTargetBase::AllocateImages(int32_t columns, int32_t rows)
{
    fReference = NewDoubleImage(columns, rows, 3);
    fMeasured = NewDoubleImage(columns, rows, 3);
    fNormalized = NewDoubleImage(columns, rows, 3);
    fIllumination = NewDoubleImage(columns, rows, 5);
    fMask = std::make_unique<CGenImage>(columns, rows, 5, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr,
                                        -1);
    fDeltaE = NewDoubleImage(columns, rows, 3);
    fCorrectedLab = NewDoubleImage(columns, rows, 3);
}

void CColorTargetBase::LoadTables(const double (*reference)[3], const uint8_t* mask)
{
    for (int32_t k = 0; k < fColumns * fRows; ++k) {
        const int32_t column = k / fRows, row = k % fRows;
        SetPatch(*fReference, column, row, Matrix3x1(reference[k]));
        static_cast<uint8_t*>(fMask->fBuffer)[(int64_t(row) * fColumns + column) * 5] = mask[k];
    }
}

void CColorTargetBase::SetPatch(CGenImage& image, int32_t column, int32_t row, const Matrix3x1& value)
{
    value.Get(At(image, column, row));
}

Matrix3x1 CColorTargetBase::GetPatch(const CGenImage& image, int32_t column, int32_t row)
{
    return Matrix3x1(At(image, column, row));
}

bool CColorTargetBase::IsMasked(int32_t column, int32_t row) const
{
    return static_cast<const uint8_t*>(fMask->fBuffer)[(int64_t(row) * fColumns + column) * 5] == 1;
}

Matrix3x1 CColorTargetBase::AveragePatch(CGenImage& image, int32_t x, int32_t y, int32_t radius, bool paint,
                                         const Matrix3x1& colour)
{
    double sum[3] = {0, 0, 0};
    const uint16_t paintValue[3] = {uint16_t(colour[0]), uint16_t(colour[1]), uint16_t(colour[2])};
    for (int32_t row = y - radius; row <= y + radius; ++row) {
        uint16_t* pixel = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(image.fBuffer) +
                                                      int64_t(row) * image.fRowBytes) +
                          int64_t(x - radius) * 3;
        for (int32_t column = x - radius; column <= x + radius; ++column, pixel += 3)
            for (int32_t c = 0; c < 3; ++c) {
                sum[c] += pixel[c];
                if (paint)
                    pixel[c] = paintValue[c];
            }
    }
    const double count = double(2 * radius + 1) * double(2 * radius + 1);
    return Matrix3x1(sum[0] / count, sum[1] / count, sum[2] / count);
}

bool CColorTargetBase::SamplePatches(CGenImage& chart, bool wide, bool intoReference)
{
    if (!chart.fBuffer || chart.fType != CGenImage::eTypeUInt16 || chart.fChannels != 3) {
        DebugMessage("CColorTargetBase::SamplePatches - the chart is not a 16-bit RGB image (type %u, %d channels)",
                     chart.fType, chart.fChannels);
        return false;
    }
    const double pitchX = double(chart.fWidth) / fColumns, pitchY = double(chart.fHeight) / fRows;
    if (pitchX <= 7 || pitchY <= 7) {
        DebugMessage("CColorTargetBase::SamplePatches - a %d x %d chart has a patch pitch of %.2f x %.2f pixels",
                     chart.fWidth, chart.fHeight, pitchX, pitchY);
        return false;
    }
    const int32_t radius = RoundToInt((wide ? fWideWindow : fNarrowWindow) * pitchX * 0.5);
    // The radius follows the horizontal pitch alone; a chart much lower than wide would put the
    // windows outside the image.
    if (RoundToInt(pitchY / 2) - radius < 0 ||
        RoundToInt((fRows - 1) * pitchY + pitchY / 2) + radius >= chart.fHeight) {
        DebugMessage("CColorTargetBase::SamplePatches - windows of radius %d do not fit a chart %d pixels high",
                     radius, chart.fHeight);
        return false;
    }
    CGenImage& destination = intoReference ? *fReference : *fMeasured;
    CColorCalculator calculator;
    for (int32_t row = 0; row < fRows; ++row)
        for (int32_t column = 0; column < fColumns; ++column) {
            const int32_t x = RoundToInt(column * pitchX + pitchX / 2);
            const int32_t y = RoundToInt(row * pitchY + pitchY / 2);
            calculator.SetXYZ(GetPatch(*fReference, column, row));
            Matrix3x1 paint = calculator.GetRGB(1, false);
            for (int32_t c = 0; c < 3; ++c)
                paint[c] = std::min(std::trunc(paint[c] * 65536), 65535.0);
            SetPatch(destination, column, row, AveragePatch(chart, x, y, radius, true, paint));
        }
    return true;
}

bool CColorTargetBase::RenderChart(CGenImage& image)
{
    if (!image.fBuffer || image.fType != CGenImage::eTypeUInt16) {
        DebugMessage("CColorTargetBase::RenderChart - the image is not 16-bit");
        return false;
    }
    const uint64_t count = image.GetBufferSize() / image.GetElemSize();
    std::fill_n(static_cast<uint16_t*>(image.fBuffer), count, uint16_t(0x3800));
    return SamplePatches(image, true, false);
}

CGenImage* CColorTargetBase::GetImage(int32_t kind)
{
    switch (kind) {
    case eTargetReference: return fReference.get();
    case eTargetNormalized: return fNormalized.get();
    case eTargetIllumination: return fIllumination.get();
    case eTargetDeltaE: return fDeltaE.get();
    case eTargetCorrectedLab: return fCorrectedLab.get();
    default: return fMeasured.get();
    }
}

std::unique_ptr<CMatrix3x> CColorTargetBase::GetPatchMatrix(int32_t kind, bool onlyMasked)
{
    const int32_t count = onlyMasked ? GetMaskedPatchCount() : fColumns * fRows;
    auto list = std::make_unique<CMatrix3x>(count, false);
    const CGenImage& image = *GetImage(kind);
    int32_t n = 0;
    for (int32_t column = 0; column < fColumns; ++column)
        for (int32_t row = 0; row < fRows; ++row) {
            if (onlyMasked && !IsMasked(column, row))
                continue;
            Matrix3x1 v(At(image, column, row));   // the first three channels
            list->SetVector(v, n++);
        }
    return list;
}

void CColorTargetBase::BalanceWhite()
{
    const Matrix3x1 white = GetPatch(*fNormalized, fWhiteColumn, fWhiteRow);
    fNormGains = Matrix3x1(white[1] / white[0], 1, white[1] / white[2]);
    for (int32_t row = 0; row < fRows; ++row)
        for (int32_t column = 0; column < fColumns; ++column)
            SetPatch(*fNormalized, column, row, GetPatch(*fNormalized, column, row) * fNormGains);
}

void CColorTargetBase::ComputeIlluminationRatio()
{
    for (int32_t row = 0; row < fRows; ++row)
        for (int32_t column = 0; column < fColumns; ++column) {
            const Matrix3x1 xyz = GetPatch(*fReference, column, row);
            const Matrix3x1 rgb = GetPatch(*fNormalized, column, row);
            At(*fIllumination, column, row)[0] = ((xyz[0] / kTargetWhite[0]) / rgb[0] +
                                                  (xyz[1] / kTargetWhite[1]) / rgb[1] +
                                                  (xyz[2] / kTargetWhite[2]) / rgb[2]) /
                                                 3;
        }
}

void CColorTargetBase::CombineIllumination()
{
    for (int32_t row = 0; row < fRows; ++row)
        for (int32_t column = 0; column < fColumns; ++column) {
            double* p = At(*fIllumination, column, row);
            p[0] = (p[1] + p[2]) / 2;
        }
    fIllumination->DumpCsvColumns("illum", 0, fColumns, 65535);
}

void CColorTargetBase::ApplyIllumination()
{
    for (int32_t row = 0; row < fRows; ++row)
        for (int32_t column = 0; column < fColumns; ++column)
            SetPatch(*fNormalized, column, row,
                     GetPatch(*fNormalized, column, row) * At(*fIllumination, column, row)[0]);
}

double CColorTargetBase::Ratio(int32_t column, int32_t row) const
{
    return At(*fIllumination, column, row)[0];
}

void CColorTargetBase::SetIllumination(int32_t channel, int32_t column, int32_t row, double value)
{
    At(*fIllumination, column, row)[channel] = value;
}

void CColorTargetBase::StartNormalize()
{
    fNormalized = std::make_unique<CGenImage>(*fMeasured, CGenImage::eAllocateCopy);
    BalanceWhite();
    ComputeIlluminationRatio();
}

void CColorTargetBase::FinishNormalize()
{
    CombineIllumination();
    ApplyIllumination();
}

// ---- CColorTargetSG ----

const int32_t CColorTargetSG::kNeutralOrder[14][2] = {{4, 5}, {9, 4},  {5, 5}, {8, 4}, {6, 5},  {10, 6}, {7, 4},
                                                      {7, 5}, {6, 4}, {10, 5}, {8, 5}, {5, 4}, {9, 5},  {4, 4}};

CColorTargetSG::CColorTargetSG()
{
    fColumns = 14;
    fRows = 10;
    fGreyColumn = 7;
    fGreyRow = 4;
    fWhiteColumn = 6;
    fWhiteRow = 4;
    AllocateImages(fColumns, fRows);
    LoadReference();
}

void CColorTargetSG::LoadReference()
{
    LoadTables(kSGReferenceXYZ, kSGMask);
}

void CColorTargetSG::FitIlluminationRowsFirst()
{
    FitRowsFirst(*fIllumination, kSGKnots);
}

void CColorTargetSG::FitIlluminationColumnsFirst()
{
    FitColumnsFirst(*fIllumination, kSGKnots);
}

Matrix3x1 CColorTargetSG::Normalize()
{
    StartNormalize();
    FitIlluminationRowsFirst();
    FitIlluminationColumnsFirst();
    FinishNormalize();
    const double scale = 0.184187 / GetPatch(*fNormalized, fGreyColumn, fGreyRow)[1];
    fNormGains = fNormGains * scale;
    return fNormGains;
}

void CColorTargetSG::LinearizeByRegression(int32_t channel)
{
    CLinearRegression regression;
    for (const auto& cell : kNeutralOrder)
        regression.Add(At(*fNormalized, cell[0], cell[1])[channel],
                       At(*fReference, cell[0], cell[1])[channel] / kTargetWhite[channel]);
    double slope = 0, intercept = 0;
    regression.GetLine(slope, intercept);
    for (int32_t row = 0; row < fRows; ++row)
        for (int32_t column = 0; column < fColumns; ++column) {
            double& v = At(*fNormalized, column, row)[channel];
            v = std::clamp(slope * v + intercept, 0.0, 1.0);
        }
}

void CColorTargetSG::LinearizeByGreyScale(int32_t channel)
{
    std::vector<double> xs = {0}, ys = {0};
    for (const auto& cell : kNeutralOrder) {
        xs.push_back(At(*fNormalized, cell[0], cell[1])[channel]);
        ys.push_back(At(*fReference, cell[0], cell[1])[channel] / kTargetWhite[channel]);
    }
    for (int32_t k = 0; k < 2; ++k) {
        xs.push_back(1);
        ys.push_back(1 / kTargetWhite[channel]);
    }
    for (int32_t row = 0; row < fRows; ++row)
        for (int32_t column = 0; column < fColumns; ++column) {
            double& v = At(*fNormalized, column, row)[channel];
            for (size_t k = 1; k < xs.size(); ++k)
                if (xs[k] >= v) {
                    const double width = xs[k] - xs[k - 1];
                    v = width == 0 ? ys[k] : ys[k - 1] + (v - xs[k - 1]) * (ys[k] - ys[k - 1]) / width;
                    break;
                }
        }
}

// ---- CColorTargetDC ----

CColorTargetDC::CColorTargetDC()
{
    fColumns = 20;
    fRows = 12;
    fGreyColumn = 8;
    fGreyRow = 6;
    fWhiteColumn = 9;
    fWhiteRow = 4;
    AllocateImages(fColumns, fRows);
    LoadReference();
}

void CColorTargetDC::LoadReference()
{
    LoadTables(kDCReferenceXYZ, kDCMask);
}

void CColorTargetDC::FitIlluminationRowsFirst()
{
    FitRowsFirst(*fIllumination, kDCKnots);
}

void CColorTargetDC::FitIlluminationColumnsFirst()
{
    FitColumnsFirst(*fIllumination, kDCKnots);
}

Matrix3x1 CColorTargetDC::Normalize()
{
    StartNormalize();
    FitIlluminationRowsFirst();
    FitIlluminationColumnsFirst();
    FinishNormalize();
    return fNormGains;
}
