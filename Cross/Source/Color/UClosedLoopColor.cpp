#include "UClosedLoopColor.h"

#include "UCaptureFlow.h"
#include "UColorLUT.h"
#include "UColorTarget.h"
#include "UColorTargetMeasurement.h"
#include "UColorTempConversion.h"
#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UDustPoint.h"
#include "UFileReference.h"
#include "UGenImage.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UKeyCoder.h"
#include "UMatrix3x.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "URotateRect.h"
#include "UXMLLut.h"

#include <cmath>
#include <vector>

const double kClosedLoopWhite[3] = {0.9642, 1.0, 0.82491};

namespace {

bool AllFinite(const double* values, size_t count)
{
    for (size_t k = 0; k < count; ++k)
        if (!std::isfinite(values[k]))
            return false;
    return true;
}

bool IsFinite(const Matrix3x1& v)
{
    return AllFinite(v.fValue, 3);
}

}   // namespace

CClosedLoopColor::CClosedLoopColor() : fColorTable(std::make_unique<CXMLLut>()) {}

CClosedLoopColor::~CClosedLoopColor() = default;

int16_t CClosedLoopColor::Encode(CKeyCoder& coder) const
{
    coder.PutString("Name", fName);
    coder.PutInt("Version", fVersion);
    coder.PutBool("Active", fActive);
    return 0;
}

int16_t CClosedLoopColor::Decode(CKeyCoder& coder)
{
    fName = coder.GetString("Name");
    fVersion = coder.GetInt("Version");
    fActive = coder.GetBool("Active");
    return 0;
}

bool CClosedLoopColor::IsAcceptable(double meanDeltaE, double maxDeltaE)
{
    return meanDeltaE < 7 && maxDeltaE < 30;
}

int32_t CClosedLoopColor::Calibrate(CRawImageFile& capture, CCaptureFlow& flow, CImageCorrection& correction,
                                    const CImageDescription& description, const CFileSpec& tableFile)
{
    std::unique_ptr<CGenImage> preview;
    PrepareChartPreview(preview, capture, flow, correction, description);
    return CalibrateFromPreview(preview.get(), tableFile);
}

int32_t CClosedLoopColor::CalibrateFromPreview(const CGenImage* preview, const CFileSpec& tableFile)
{
    fMeasurement = std::make_unique<CColorTargetMeasurement>();
    if (!preview || !preview->fBuffer) {
        DebugMessage("CClosedLoopColor::Calibrate - the capture has no preview to measure");
        return kErrFailed;
    }
    preview->DumpRaw("UncorrectedPreview16Bit");
    fMeasurement->SetChartImage(*preview);
    Matrix3x1 gains;
    if (!fMeasurement->MeasureKind(CColorTargetMeasurement::eKindSG, gains))
        return kErrFailed;   // the target has said why
    CColorTargetBase& target = *fMeasurement->GetTarget();
    const Matrix3x1 white = CColorTargetBase::GetPatch(*target.fMeasured, target.fWhiteColumn, target.fWhiteRow);
    if (white[0] == 0 || white[2] == 0) {
        DebugMessage("CClosedLoopColor::Calibrate - the white-balance patch measures %.1f, %.1f, %.1f", white[0],
                     white[1], white[2]);
        return kErrFailed;
    }
    const std::unique_ptr<CMatrix3x> normalized = fMeasurement->GetPatchMatrix(CColorTargetBase::eTargetNormalized, false);
    bool finite = IsFinite(gains);
    for (int32_t k = 0; finite && k < normalized->GetColumnCount(); ++k)
        finite = IsFinite(normalized->GetVector(k));
    if (!finite) {
        DebugMessage("CClosedLoopColor::Calibrate - the chart normalises to values that are not finite (gains %g, %g, "
                     "%g)",
                     gains[0], gains[1], gains[2]);
        return kErrFailed;
    }
    if (int32_t err = FitColorTable(5000, 0); err != 0)
        return err;
    double mean = 100, maximum = 100;
    fMeasurement->Evaluate(5000, 11, *fColorTable, mean, maximum);
    if (!IsAcceptable(mean, maximum)) {
        DebugMessage("CClosedLoopColor::Calibrate - the fitted table misses the chart by %.2f on average, %.2f at most",
                     mean, maximum);
        return kErrFailed;
    }
    fColorTable->MakeFlashOnly();
    fColorTable->SetFileSpec(tableFile);
    if (fColorTable->Save() != 0)
        return kErrFailed;   // Save has said why; a table that is not on disk is not installed
    SetClosedLoopColorTable(*fColorTable);
    return 0;
}

int32_t CClosedLoopColor::FitColorTable(int32_t temperature, int32_t tint)
{
    if (!fMeasurement)
        return kErrFailed;
    const std::unique_ptr<CMatrix3x> a = fMeasurement->GetPatchMatrix(CColorTargetBase::eTargetNormalized, true);
    const std::unique_ptr<CMatrix3x> b = fMeasurement->GetPatchMatrix(CColorTargetBase::eTargetReference, true);
    if (a->GetColumnCount() <= 2 || b->GetColumnCount() <= 2) {
        DebugMessage("CClosedLoopColor::FitColorTable - %d patches are too few to fit", a->GetColumnCount());
        return kErrFailed;
    }
    const std::vector<double> fit = CMatrix3x::FitMatrixWithWhite(*a, *b, kClosedLoopWhite);
    if (fit.size() != 9 || !AllFinite(fit.data(), fit.size())) {
        DebugMessage("CClosedLoopColor::FitColorTable - the patch colours admit no white-preserving matrix");
        return kErrFailed;
    }
    const Matrix3x3 m(fit.data());
    const Matrix3x1 g = TemperatureToGainsWithMatrix(m, temperature, double(tint));
    if (!IsFinite(g) || g[0] == 0 || g[1] == 0 || g[2] == 0) {
        DebugMessage("CClosedLoopColor::FitColorTable - the fitted matrix gives the gains %g, %g, %g at %d K", g[0],
                     g[1], g[2], temperature);
        return kErrFailed;
    }
    // The table's users fold the neutral vector into the matrix column by column; the gains
    // normalised by themselves leave the matrix as fitted.
    const Matrix3x1 neutral(g[0] / g[0], g[1] / g[1], g[2] / g[2]);
    const std::unique_ptr<CMatrix3x> fitted = CMatrix3x::MultiplyByColumn(m, *a);
    CColorLUT grids(*fitted, *b, 0);
    const double* standard = grids.BuildStandardGrid();
    const CXMLLut::tGrid standardGrid(standard, standard + 2 * CColorLUT::kNodeCount);
    const double* reproduction = grids.BuildReproductionGrid();
    const CXMLLut::tGrid reproductionGrid(reproduction, reproduction + 2 * CColorLUT::kNodeCount);
    if (!AllFinite(standardGrid.data(), standardGrid.size()) ||
        !AllFinite(reproductionGrid.data(), reproductionGrid.size())) {
        DebugMessage("CClosedLoopColor::FitColorTable - the chroma grids are not finite");
        return kErrFailed;
    }
    fColorTable->SetFlashTemperature(temperature);
    fColorTable->SetFlashNeutral(neutral);
    fColorTable->SetFlashMatrix(m);
    if (!fColorTable->SetFlashStdTable(standardGrid) || !fColorTable->SetFlashReproTable(reproductionGrid)) {
        DebugMessage("CClosedLoopColor::FitColorTable - the table does not have %d nodes", CColorLUT::kNodeCount);
        return kErrFailed;
    }
    return 0;
}

void CClosedLoopColor::PrepareChartPreview(std::unique_ptr<CGenImage>& image, CRawImageFile& capture,
                                           CCaptureFlow& flow, CImageCorrection& correction,
                                           const CImageDescription& description)
{
    if (!capture.ContainsRawData())
        return;
    flow.WaitForCurrentDustAnalysis();
    correction.GetDustPoints() = flow.GetCurrentDustPoints();

    int32_t width = 0, height = 0;
    std::unique_ptr<uint16_t[]> preview;
    if (capture.ReadPreview(nullptr, width, height) == 0 && width > 0 && height > 0) {
        // The buffer takes the 16-bit preview's own size, which a document may store larger
        // than its 8-bit preview.
        bool marked = false;
        if (capture.ReadUngainedPreview(nullptr, width, height, marked, false, false) == 0 && width > 0 &&
            height > 0) {
            std::vector<uint16_t> ungained(size_t(width) * size_t(height) * 3);
            int32_t readWidth = width, readHeight = height;
            if (capture.ReadUngainedPreview(ungained.data(), readWidth, readHeight, marked, false, false) == 0 &&
                readWidth == width && readHeight == height)
                preview.reset(capture.UpdatePreviewImage(&correction, flow.GetImageData(), ungained.data(), width,
                                                         height, 1));
        }
    }
    if (!preview)
        width = height = 0;

    const double degrees = description.GetRotation();
    const bool turn = degrees < -0.01 || degrees > 0.01;
    if (preview && (turn || !description.HasNoRelativeCrop())) {
        tRelativeCrop crop = description.GetRelativeCrop();
        tRelativeCrop fitted = crop;
        if (!ValidateRelativeCrop(width, height, crop, &fitted, degrees))
            crop = fitted;
        if (turn) {
            int32_t turnedWidth = 0, turnedHeight = 0;
            std::unique_ptr<uint16_t[]> turned =
                RotateRect(preview.get(), width, height, turnedWidth, turnedHeight, degrees);
            preview = std::move(turned);
            width = preview ? turnedWidth : 0;
            height = preview ? turnedHeight : 0;
        }
        if (preview && !IsDebugKeySet("debugRotation")) {
            int32_t croppedWidth = width, croppedHeight = height;
            CropToRelativeRect(preview.get(), width, height, crop, croppedWidth, croppedHeight);
            width = croppedWidth;
            height = croppedHeight;
        }
    }
    image = std::make_unique<CGenImage>(width, height, 3, CGenImage::eTypeUInt16, CGenImage::eAllocateCopy,
                                        preview.get(), -1);
}
