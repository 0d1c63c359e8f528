#include "URawColorCorrection.h"

#include "UColorCalculator.h"
#include "UColorCorrection.h"
#include "UDebugManager.h"
#include "UGradation.h"
#include "UVectorMethods.h"
#include "UXMLLut.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>

const double kAltYCbCrInverse[9] = {1, 0.07056, 1.502204, 1, -0.446779, -0.701659, 1, 1.768413, 0.007912};
const double kXYZToWorkingRGB[9] = {1.768049, -0.490119, -0.260191, -0.80597, 1.750069,
                                    0.032788, 0.034066,  -0.093962, 1.286342};
const double kXYZToProPhoto[9] = {1.34595, -0.2556, -0.05111, -0.5446, 1.50815, 0.02053, 0, 0, 1.21225};

namespace {

// Sensor types whose colour tables carry reproduction grids.
constexpr int32_t kReproductionSensors[] = {4, 6, 8, 9, 11, 12, 13, 14, 15};

// Level at ISO 50 and rise per doubling of the ISO of the desaturation knee; full level and depth.
constexpr double kDesatBase = 650;
constexpr double kDesatSlopePerStop = 500;
constexpr double kDesatFullStandard = 15500;
constexpr double kDesatReproductionAbove = 1000;
constexpr double kDesatDepth = 0.887;

// The temperature as the colour table takes it: truncated toward zero, held to the 32-bit range.
int32_t TableTemperature(double kelvin)
{
    if (!(kelvin == kelvin))
        return 0;
    return int32_t(std::clamp(kelvin, double(INT32_MIN), double(INT32_MAX)));
}

// The key's value rounded to an integer, or `fallback` when it is not set.
int32_t DebugKeyInt(const char* name, int32_t fallback)
{
    if (gDebugManager)
        gDebugManager->GetKeyInt(name, fallback);
    return fallback;
}

// The table's camera matrix at the temperature, its DNG matrix for temperature 0. Taken from the
// correction's own table so that matrix and grid always come from one table, even while the
// cache's table is being replaced.
Matrix3x3 CameraMatrixOf(const CXMLLut& table, int32_t temperature)
{
    if (temperature == 0)
        return table.GetDNGMatrix();
    double values[9];
    table.InterpolateMatrix(values, temperature);
    return Matrix3x3(values);
}

Matrix3x3 WorkingSpaceMatrix(int32_t index)
{
    return Matrix3x3(kWorkingSpaceMatrices[index]);
}

// A coefficient of the 2.14 integer matrix, held to the 32-bit range.
int32_t FixedCoefficient(double v)
{
    const double scaled = v * (1 << CRawColorCorrection::kIntShift) + 0.5;
    if (!(scaled == scaled))
        return 0;
    return int32_t(std::clamp(scaled, double(INT32_MIN), double(INT32_MAX)));
}

}   // namespace

std::unique_ptr<CRawColorCorrection> CRawColorCorrection::Create(int32_t sensorType, int32_t irFilter,
                                                                 int32_t toneKind, int32_t mode, int32_t closedLoop,
                                                                 int32_t outputSpace, double temperature,
                                                                 double isoFactor)
{
    return std::unique_ptr<CRawColorCorrection>(new CRawColorCorrection(
        sensorType, irFilter, toneKind, mode, closedLoop, outputSpace, temperature, isoFactor, nullptr, nullptr));
}

std::unique_ptr<CRawColorCorrection> CRawColorCorrection::CreateWithTable(int32_t sensorType, int32_t irFilter,
                                                                          std::shared_ptr<const CXMLLut> table,
                                                                          double temperature, double isoFactor)
{
    return std::unique_ptr<CRawColorCorrection>(new CRawColorCorrection(
        sensorType, irFilter, 2, kModeCallerTable, 0, 0, temperature, isoFactor, nullptr, std::move(table)));
}

std::unique_ptr<CRawColorCorrection> CRawColorCorrection::CreateWithTable(int32_t sensorType, int32_t irFilter,
                                                                          const CXMLLut& table, double temperature,
                                                                          double isoFactor)
{
    // Shares no ownership: the caller keeps the table.
    return CreateWithTable(sensorType, irFilter, std::shared_ptr<const CXMLLut>(std::shared_ptr<const CXMLLut>(), &table),
                           temperature, isoFactor);
}

std::unique_ptr<CRawColorCorrection> CRawColorCorrection::CreateWithGains(int32_t sensorType, int32_t irFilter,
                                                                          const double gains[3], double temperature,
                                                                          double isoFactor)
{
    return std::unique_ptr<CRawColorCorrection>(new CRawColorCorrection(
        sensorType, irFilter, 2, kModeStandard, 0, 0, temperature, isoFactor, gains, nullptr));
}

CRawColorCorrection::CRawColorCorrection(int32_t sensorType, int32_t irFilter, int32_t closedLoop, double temperature,
                                         double isoFactor)
    : CRawColorCorrection(sensorType, irFilter, 2, kModeStandard, closedLoop, 0, temperature, isoFactor, nullptr,
                          nullptr)
{
}

CRawColorCorrection::CRawColorCorrection(int32_t sensorType, int32_t irFilter, int32_t toneKind, int32_t mode,
                                         int32_t closedLoop, int32_t outputSpace, double temperature,
                                         double isoFactor, const double* gains, std::shared_ptr<const CXMLLut> table)
    : fGradation(std::make_unique<CGradationManager>(toneKind, GetToneEncoding(outputSpace))),
      fOutputSpace(outputSpace),
      fColorTable(std::move(table)),
      fMode(mode),
      fIsoFactor(isoFactor),
      fColorCorrection(std::make_unique<CColorCorrection>()),
      fTemperature(temperature),
      fSensorType(sensorType),
      fIRFilter(irFilter),
      fClosedLoop(closedLoop),
      fToneKind(toneKind)
{
    if (gains)
        std::copy_n(gains, 3, fGains);
    // The desaturation divides by the ISO; a factor that cannot be one is taken as ISO 50.
    if (!(std::isfinite(fIsoFactor) && fIsoFactor > 0)) {
        DebugMessage("CRawColorCorrection - ISO factor %g refused, 1 taken", fIsoFactor);
        fIsoFactor = 1.0;
    }
    Rebuild();
}

CRawColorCorrection::~CRawColorCorrection() = default;

bool CRawColorCorrection::SupportsReproduction(int32_t sensorType)
{
    return std::find(std::begin(kReproductionSensors), std::end(kReproductionSensors), sensorType) !=
           std::end(kReproductionSensors);
}

int32_t CRawColorCorrection::GetMethod() const
{
    if (IsDebugKeySet("CCDNGMatrix"))
        return kMethodDNGMatrix;
    if (IsDebugKeySet("CCMatrix"))
        return kMethodMatrix;
    if (IsDebugKeySet("CCNC") || fMode == kModeNone)
        return kMethodCopy;
    if (fMode == kModeCallerTable)
        return kMethodCallerTable;
    if (fMode == kModeReproduction && SupportsReproduction(fSensorType))
        return kMethodReproduction;
    return kMethodVector;
}

int32_t CRawColorCorrection::GetToneEncoding(int32_t outputSpace)
{
    return IsLStarOutputSpace(outputSpace) ? 2 : 1;
}

bool CRawColorCorrection::IsLStarOutputSpace(int32_t outputSpace)
{
    return outputSpace >= 1 && outputSpace <= 5;
}

Matrix3x3 CRawColorCorrection::GetOutputSpaceMatrix(int32_t outputSpace)
{
    const Matrix3x3 w = WorkingSpaceMatrix(2);
    switch (outputSpace) {
    case 1:
        return WorkingSpaceMatrix(7).Inverse() * w;
    case 2:
        return Matrix3x3(kXYZToProPhoto) * w;
    case 3:
        // Applied to working RGB as it stands, without the step through XYZ the others take.
        return WorkingSpaceMatrix(6).Inverse();
    case 4:
        return WorkingSpaceMatrix(6).Inverse() * w;
    case 5:
        return WorkingSpaceMatrix(4).Inverse() * w;
    default:
        return Matrix3x3();
    }
}

void CRawColorCorrection::GetFixedMatrix(Matrix3x3* out)
{
    if (!out)
        return;
    constexpr float kFixed[9] = {1.5772f, -0.2097f, -0.3676f, -0.0962f, 1.1905f, -0.0943f, -0.2216f, -0.3618f, 1.5834f};
    *out = Matrix3x3::FromFloats(kFixed);
}

const uint16_t* CRawColorCorrection::GetGradationLut(int32_t kind)
{
    if (!fGradation)
        return nullptr;
    fToneKind = kind;
    return fGradation->SetKind(kind);
}

bool CRawColorCorrection::HasGradation() const
{
    return fGradation && IsToneCurveActive(fGradation->GetKind());
}

const uint16_t* CRawColorCorrection::GetToneTable() const
{
    return fGradation ? fGradation->GetTable() : nullptr;
}

const uint16_t* CRawColorCorrection::GetDefaultToneTable()
{
    return ::GetToneTable(eToneTable::kMedium);
}

void CRawColorCorrection::SetColorTemperature(double kelvin)
{
    if (kelvin == fTemperature)
        return;
    fTemperature = kelvin;
    Rebuild();
}

void CRawColorCorrection::SetMode(int32_t mode)
{
    if (mode == fMode)
        return;
    fMode = mode;
    Rebuild();
}

void CRawColorCorrection::SetIso(double isoFactor)
{
    if (!(std::isfinite(isoFactor) && isoFactor > 0)) {
        DebugMessage("CRawColorCorrection::SetIso - ISO factor %g refused", isoFactor);
        return;
    }
    if (std::fabs(fIsoFactor / isoFactor - 1) > 0.01) {
        fIsoFactor = isoFactor;
        ComputeIsoDesaturation();
    }
}

void CRawColorCorrection::SetOutputSpace(int32_t outputSpace)
{
    fOutputSpace = outputSpace;
    Rebuild();
}

void CRawColorCorrection::ResetIsoDesaturation()
{
    ComputeIsoDesaturation(1.0);
}

void CRawColorCorrection::SetColorCorrection(std::unique_ptr<CColorCorrection> correction)
{
    if (correction)
        fColorCorrection = std::move(correction);
}

void CRawColorCorrection::ComputeIsoDesaturation()
{
    ComputeIsoDesaturation(fIsoFactor);
}

void CRawColorCorrection::ComputeIsoDesaturation(double isoFactor)
{
    // Without the ISO keys the knee stays at its ISO-50 level whatever the ISO.
    double iso = 50;
    const bool levelKey = IsDebugKeySet("CCIsoLevel");
    const bool cutKey = IsDebugKeySet("CCIsoCut");
    if (levelKey || cutKey) {
        iso = uint16_t(int32_t(std::clamp(isoFactor * 50, 0.0, double(INT32_MAX))));
        if (levelKey) {
            const double weight = GetDebugKeyValue("CCIsoLevel") / 10;
            iso = iso * weight + (1 - weight) * 50;
        }
    }
    // No ISO below 1: the knee would run off to minus infinity.
    iso = std::max(iso, 1.0);

    double level = kDesatBase;
    if (cutKey && GetDebugKeyValue("CCIsoCut") != 0)
        level = GetDebugKeyValue("CCIsoCut");
    double slope = kDesatSlopePerStop;
    if (IsDebugKeySet("CCDesat50"))
        level = DebugKeyInt("CCDesat50", int32_t(level));
    if (const int32_t at400 = DebugKeyInt("CCDesat400", 0); at400 != 0)
        slope = (at400 - level) / 3;

    double knee = level + slope * std::log2(iso / 50);
    double full = 2, depth = 1;
    switch (GetMethod()) {
    case kMethodVector:
    case kMethodMatrix:
    case kMethodDNGMatrix:
        full = kDesatFullStandard;
        depth = kDesatDepth;
        break;
    case kMethodReproduction:
    case kMethodCallerTable:
        full = kDesatReproductionAbove + knee;
        depth = kDesatDepth;
        break;
    default:
        knee = 1;
        break;
    }
    // Linear D x Y / K below the knee, a parabola from D at the knee to 1 at the full level, 1 above.
    CColorCorrection& cc = *fColorCorrection;
    cc.fDesatFull = full;
    cc.fDesatKnee = knee;
    cc.fDesatSlope = depth / knee;
    cc.fDesatA = (depth - 1) / ((knee - full) * (knee - full));
    cc.fDesatB = -2 * cc.fDesatA * full;
    cc.fDesatC = full * full * cc.fDesatA + 1;
}

Matrix3x3 CRawColorCorrection::GetTableCameraMatrix() const
{
    if (!fColorTable)
        return Matrix3x3();
    const int32_t temperature = TableTemperature(fTemperature);
    if (GetMethod() == kMethodCallerTable) {
        double values[9];
        fColorTable->InterpolateMatrix(values, temperature);
        return Matrix3x3(values);
    }
    return CameraMatrixOf(*fColorTable, temperature);
}

void CRawColorCorrection::Rebuild()
{
    ComputeIsoDesaturation();
    fShift = 0;
    const int32_t method = GetMethod();
    if (method == kMethodCopy) {
        fFinalMatrix = Matrix3x3(Matrix3x1(fGains));
        return;
    }

    fFromYCbCr = Matrix3x3(kYCbCrMatrix).Inverse();
    const int32_t encoding = GetToneEncoding(fOutputSpace);
    const int32_t temperature = TableTemperature(fTemperature);
    const uint16_t* toneTable = nullptr;
    bool reproduction = false;
    Matrix3x3 cameraMatrix;
    switch (method) {
    case kMethodReproduction:
        fChromaScale = 1.7;
        toneTable = fGradation->SetKindAndEncoding(7, encoding);
        fColorTable = ::GetColorTable(fSensorType, fIRFilter, fClosedLoop != 0);
        cameraMatrix = CameraMatrixOf(*fColorTable, temperature);
        reproduction = true;
        break;
    case kMethodCallerTable:
        fChromaScale = 1.0;
        if (!fColorTable)
            return;   // nothing to build from: the vector state stays as it was
        {
            double values[9];   // the caller's table has no DNG case: always its temperature line
            fColorTable->InterpolateMatrix(values, temperature);
            cameraMatrix.Assign(values);
        }
        toneTable = fGradation->SetKindAndEncoding(7, encoding);
        reproduction = true;
        break;
    default: {
        fChromaScale = 1.0;
        const bool altInverse = fSensorType == 4 || (fSensorType == 6 && fIRFilter != 4 && !IsDebugKeySet("forcecf"));
        if (altInverse)
            fFromYCbCr = Matrix3x3(kAltYCbCrInverse);
        toneTable = fGradation->SetKindAndEncoding(fToneKind, encoding);
        fColorTable = ::GetColorTable(fSensorType, fIRFilter, fClosedLoop != 0);
        cameraMatrix = CameraMatrixOf(*fColorTable, temperature);
        break;
    }
    }

    const Matrix3x1 gains(fGains);
    cameraMatrix.ScaleColumns(gains);
    fCameraMatrix = cameraMatrix;
    fToYCbCr = (Matrix3x3(kYCbCrMatrix) * (Matrix3x3(kXYZToWorkingRGB) * cameraMatrix)) * fChromaScale;
    fFinalMatrix = fToYCbCr;
    fFromYCbCr = GetOutputSpaceMatrix(fOutputSpace) * fFromYCbCr;
    fColorCorrection->Setup(fToYCbCr, fFromYCbCr, *fColorTable, temperature, reproduction, toneTable, nullptr,
                            fOutputSpace != 0, true);

    if (method == kMethodMatrix || method == kMethodDNGMatrix) {
        Matrix3x3 integer = CameraMatrixOf(*fColorTable, method == kMethodDNGMatrix ? 0 : temperature);
        integer.ScaleColumns(gains);
        integer = Matrix3x3(kXYZToWorkingRGB) * integer;
        fFinalMatrix = integer;
        fShift = kIntShift;
        for (int32_t i = 0; i < 9; ++i)
            fIntMatrix[i] = FixedCoefficient(integer.GetElement(i));
    }
}

void CRawColorCorrection::Apply(uint16_t* out, const uint16_t* in, int32_t count)
{
    if (count <= 0 || !out || !in)
        return;
    const int32_t method = GetMethod();
    switch (method) {
    case kMethodMatrix:
    case kMethodDNGMatrix:
        ApplyInteger(out, in, count);
        break;
    case kMethodCopy:
        if (out != in)
            std::memmove(out, in, size_t(count) * 3 * sizeof(uint16_t));
        break;
    default:
        ApplyVector(out, in, count, method);
        break;
    }
}

void CRawColorCorrection::ApplyVector(uint16_t* out, const uint16_t* in, int32_t count, int32_t method)
{
    CColorCorrection& cc = *fColorCorrection;
    if (IsDebugKeySet("CCMatchJPEGColors"))
        PrepareJPEGMatch(int32_t(std::lround(GetDebugKeyValue("CCMatchJPEGColors"))));
    // The developer keys change the record for good; it is written only when it differs, so
    // that runs on other threads see no write once the first run has made it.
    if (IsDebugKeySet("CCNoForceToGray") && (cc.fGreyHigh != 0 || cc.fGreyLow != 0)) {
        cc.fGreyHigh = 0;
        cc.fGreyLow = 0;
    }
    if (IsDebugKeySet("CC3dLut")) {
        ApplyCube(out, in, count);
        return;
    }
    if (IsDebugKeySet("CCHB")) {
        ApplyPlainGamma(out, in, count);
        return;
    }
    if (IsDebugKeySet("CCCNoSSE") && cc.fAllowVector)
        cc.fAllowVector = false;
    const bool noDesaturation = method == kMethodReproduction || method == kMethodCallerTable;
    ConvertPairedRun(cc, out, in, count, noDesaturation);
}

namespace {

// Whether the `pixels` (an even count) of `in` come as equal neighbours: 0 and 1, 2 and 3, ...
bool ComesInPairs(const uint16_t* in, int32_t pixels)
{
    for (int32_t p = 0; p < pixels; p += 2, in += 6)
        if (in[0] != in[3] || in[1] != in[4] || in[2] != in[5])
            return false;
    return true;
}

}   // namespace

// A picture developed at half resolution reaches the conversion at full size with every pixel
// written twice side by side. The conversion is a function of the pixel alone, except that the
// last count % 4 pixels of a call take the plain kernel where the others take the vector one:
// so runs of kPairBlock pixels (a multiple of 8, wholly vector) whose pixels come in pairs are
// converted once per pair and written twice, other runs as they are, and the rest of the call
// (the same last pixels as the whole call's) in one call. The result is the whole call's.
void CRawColorCorrection::ConvertPairedRun(const CColorCorrection& cc, uint16_t* out, const uint16_t* in,
                                           int32_t count, bool noDesaturation)
{
    constexpr int32_t kPairBlock = 512;
    const int32_t vectorEnd = count / 4 * 4;
    int32_t start = 0;
    if (vectorEnd >= kPairBlock) {
        uint16_t single[kPairBlock / 2 * 3], converted[kPairBlock / 2 * 3];
        for (; start + kPairBlock <= vectorEnd; start += kPairBlock) {
            const uint16_t* from = in + size_t(start) * 3;
            uint16_t* to = out + size_t(start) * 3;
            if (!ComesInPairs(from, kPairBlock)) {
                gVectorMethods->ColorCorrectLine(cc, to, from, kPairBlock, noDesaturation);
                continue;
            }
            for (int32_t k = 0; k < kPairBlock / 2; ++k)
                std::copy_n(from + 6 * k, 3, single + 3 * k);
            gVectorMethods->ColorCorrectLine(cc, converted, single, kPairBlock / 2, noDesaturation);
            for (int32_t k = 0; k < kPairBlock / 2; ++k) {
                std::copy_n(converted + 3 * k, 3, to + 6 * k);
                std::copy_n(converted + 3 * k, 3, to + 6 * k + 3);
            }
        }
    }
    if (start < count)
        gVectorMethods->ColorCorrectLine(cc, out + size_t(start) * 3, in + size_t(start) * 3, count - start,
                                         noDesaturation);
}

void CRawColorCorrection::ApplyInteger(uint16_t* out, const uint16_t* in, int32_t count) const
{
    // 64-bit sums: a coefficient above 2 on channels near full scale passes 32 bits.
    int64_t m[9];
    std::copy(std::begin(fIntMatrix), std::end(fIntMatrix), m);
    const int32_t shift = fShift;
    const uint16_t* tone = fGradation->GetTable();   // indices are held to 0 ... 65535 below
    const auto clampTo16 = [](int64_t v) -> int32_t { return v < 1 ? 0 : v > 65535 ? 65535 : int32_t(v); };
    for (int32_t p = 0; p < count; ++p, in += 3, out += 3) {
        const int64_t r = in[0], g = in[1], b = in[2];
        const int32_t R = clampTo16((m[0] * r + m[1] * g + m[2] * b) >> shift);
        const int32_t G = clampTo16((m[3] * r + m[4] * g + m[5] * b) >> shift);
        const int32_t B = clampTo16((m[6] * r + m[7] * g + m[8] * b) >> shift);
        out[0] = tone[R];
        out[1] = tone[G];
        out[2] = tone[B];
    }
}
