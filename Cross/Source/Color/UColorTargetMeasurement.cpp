#include "UColorTargetMeasurement.h"

#include "UColorCalculator.h"
#include "UColorTarget.h"
#include "UGenImage.h"
#include "UMatrix3x.h"
#include "URawColorCorrection.h"
#include "UXMLLut.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

const char* const kKindNames[] = {"target", "SG", "DC", "MB", "Custom"};

double* At(const CGenImage& image, int32_t column, int32_t row)
{
    return static_cast<double*>(image.fBuffer) + (int64_t(row) * image.fWidth + column) * image.fChannels;
}

}   // namespace

CColorTargetMeasurement::CColorTargetMeasurement() = default;

CColorTargetMeasurement::~CColorTargetMeasurement()
{
    Clear();
}

void CColorTargetMeasurement::Clear()
{
    fChartImage.reset();
    fTarget.reset();
}

void CColorTargetMeasurement::SetChartImage(const CGenImage& image)
{
    Clear();
    fChartImage = std::make_unique<CGenImage>(image, CGenImage::eAllocateCopy);
}

CGenImage* CColorTargetMeasurement::NewChartImage(int32_t width, int32_t height)
{
    Clear();
    fChartImage = std::make_unique<CGenImage>(width, height, 3, CGenImage::eTypeUInt16,
                                              CGenImage::eAllocateUninitialised, nullptr, -1);
    return fChartImage.get();
}

uint16_t* CColorTargetMeasurement::GetChartPixels() const
{
    return fChartImage ? static_cast<uint16_t*>(fChartImage->fBuffer) : nullptr;
}

bool CColorTargetMeasurement::MeasureKind(int32_t kind, Matrix3x1& gains)
{
    fKind = kind;
    const bool measured = Measure();
    if (measured)
        gains = fTargetGains;
    return measured;
}

bool CColorTargetMeasurement::Measure()
{
    if (fKind == eKindSG)
        fTarget = std::make_unique<CColorTargetSG>();
    else if (fKind == eKindDC)
        fTarget = std::make_unique<CColorTargetDC>();
    if (!fTarget || !fChartImage)
        return false;
    if (!fTarget->SamplePatches(*fChartImage, false, false))
        return false;
    fTargetGains = fTarget->Normalize();
    return true;
}

std::unique_ptr<CMatrix3x> CColorTargetMeasurement::GetPatchMatrix(int32_t imageKind, bool onlyMasked) const
{
    if (!fTarget)
        return std::make_unique<CMatrix3x>();
    return fTarget->GetPatchMatrix(imageKind, onlyMasked);
}

std::string CColorTargetMeasurement::GetKindName(const std::string& suffix) const
{
    const bool named = fKind >= 0 && fKind < int32_t(std::size(kKindNames));
    return (named ? kKindNames[fKind] : "") + suffix;
}

uint16_t CColorTargetMeasurement::ToSample(double v)
{
    const double scaled = std::trunc(v * 65536);
    if (!(scaled > 0))
        return 0;
    return uint16_t(std::min(scaled, 65535.0));
}

Matrix3x1 CColorTargetMeasurement::SampleToLab(const uint16_t* s)
{
    return Matrix3x1(100.0 * s[0] / 65536, 256.0 * (s[1] / 65536.0 - 0.5), 256.0 * (s[2] / 65536.0 - 0.5));
}

bool CColorTargetMeasurement::Evaluate(int32_t temperature, int32_t backType, const CXMLLut& table,
                                       double& meanDeltaE, double& maxDeltaE)
{
    if (!fTarget) {
        meanDeltaE = maxDeltaE = 100;
        return false;
    }
    {
        CGenImage normalized(*fTarget->GetImage(CColorTargetBase::eTargetNormalized), CGenImage::eAllocateCopy);
        ApplyColorTable(normalized, temperature, backType, table);
    }
    CGenImage reference(*fTarget->GetImage(CColorTargetBase::eTargetReference), CGenImage::eAllocateCopy);
    ReferenceToLab(reference);
    ComputeDeltaE(reference, meanDeltaE, maxDeltaE);
    return true;
}

void CColorTargetMeasurement::EvaluateOnly(int32_t temperature, int32_t backType, const CXMLLut& table)
{
    double mean = 0, maximum = 0;
    Evaluate(temperature, backType, table, mean, maximum);
}

void CColorTargetMeasurement::ApplyColorTable(const CGenImage& patches, int32_t temperature, int32_t backType,
                                              const CXMLLut& table)
{
    const int32_t count = patches.fWidth * patches.fHeight;
    std::vector<uint16_t> buffer(size_t(count) * 3);
    const double* values = static_cast<const double*>(patches.fBuffer);
    for (int32_t k = 0; k < 3 * count; ++k)
        buffer[k] = ToSample(values[k]);
    std::unique_ptr<CRawColorCorrection> correction =
        CRawColorCorrection::CreateWithTable(backType, 4, table, double(temperature), 1.0);
    if (!fTarget || !correction || patches.fWidth != fTarget->fColumns || patches.fHeight != fTarget->fRows ||
        patches.fChannels != 3 || patches.fType != CGenImage::eTypeDouble)
        return;
    correction->Apply(buffer.data(), buffer.data(), count);
    CGenImage& corrected = *fTarget->GetImage(CColorTargetBase::eTargetCorrectedLab);
    for (int32_t k = 0; k < count; ++k)
        CColorTargetBase::SetPatch(corrected, k % patches.fWidth, k / patches.fWidth, SampleToLab(&buffer[3 * k]));
}

void CColorTargetMeasurement::ReferenceToLab(CGenImage& image)
{
    CColorCalculator calculator;
    for (int32_t row = 0; row < image.fHeight; ++row)
        for (int32_t column = 0; column < image.fWidth; ++column) {
            double* p = At(image, column, row);
            calculator.SetXYZ(Matrix3x1(p));
            const Matrix3x1 rgb = calculator.GetRGB(2, false);
            const uint16_t samples[3] = {ToSample(rgb[0]), ToSample(rgb[1]), ToSample(rgb[2])};
            SampleToLab(samples).Get(p);
        }
}

void CColorTargetMeasurement::ComputeDeltaE(const CGenImage& referenceLab, double& meanDeltaE, double& maxDeltaE)
{
    const int32_t columns = referenceLab.fWidth, rows = referenceLab.fHeight;
    if (!fTarget || columns != fTarget->fColumns || rows != fTarget->fRows) {
        meanDeltaE = maxDeltaE = 100;
        return;
    }
    meanDeltaE = 0;
    maxDeltaE = 0;
    std::unique_ptr<CGenImage> planes[3];
    for (auto& plane : planes)
        plane = std::make_unique<CGenImage>(columns, rows, 1, CGenImage::eTypeDouble, CGenImage::eAllocateZeroed,
                                            nullptr, -1);
    CGenImage& corrected = *fTarget->GetImage(CColorTargetBase::eTargetCorrectedLab);
    CGenImage& differences = *fTarget->GetImage(CColorTargetBase::eTargetDeltaE);
    double sum = 0;
    for (int32_t row = 0; row < rows; ++row)
        for (int32_t column = 0; column < columns; ++column) {
            const double* a = At(referenceLab, column, row);
            const double* b = At(corrected, column, row);
            const double dL = a[0] - b[0], da = a[1] - b[1], db = a[2] - b[2];
            const double values[3] = {std::sqrt(dL * dL + da * da + db * db), std::fabs(dL),
                                      std::sqrt(da * da + db * db)};
            sum += values[0];
            maxDeltaE = std::max(maxDeltaE, values[0]);
            CColorTargetBase::SetPatch(differences, column, row, Matrix3x1(values));
            for (int32_t c = 0; c < 3; ++c)
                At(*planes[c], column, row)[0] = values[c];
        }
    meanDeltaE = sum / (double(columns) * rows);
    planes[0]->DumpCsvColumns(GetKindName("_Lab").c_str(), 0, columns, 65535);
    planes[1]->DumpCsvColumns(GetKindName("_L").c_str(), 0, columns, 65535);
    planes[2]->DumpCsvColumns(GetKindName("_ab").c_str(), 0, columns, 65535);
    referenceLab.DumpCsvColumns(GetKindName("_refLab").c_str(), 0, columns, 65535);
    corrected.DumpCsvColumns(GetKindName("_CCLab").c_str(), 0, columns, 65535);
}

void CColorTargetMeasurement::SampleIntoReference(CGenImage& image)
{
    if (fTarget)
        fTarget->SamplePatches(image, false, true);
}
