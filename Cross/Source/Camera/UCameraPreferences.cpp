/*
 * Holds a camera's adjustable settings in one record and works out values from them: colour
 * matrices, tone parameters, capture switches and an optional output stream. The constructor fills
 * the record through SetDefaults, and IsDefault compares a record with a freshly built one, so
 * both rest on the same constants. Edits to colour matrix 0 pass through GetColorMatrix and
 * SetColorMatrix, which can carry the change over to the multi-shot matrix. Stream data flows
 * through OpenStreamFile, WriteStreamFile and CloseStreamFile, which share one owned stream
 * object. The curve functions at the end work only on their arguments.
 */
#include "UCameraPreferences.h"

#include "UDebugManager.h"
#include "UMatrix3x3.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <algorithm>
#include <cmath>
#include <cstring>

CCameraPreferences* gCameraPreferences = nullptr;

namespace {
constexpr float kBaseIsoGains[3] = {1.201054f, 1.1f, 1.4461223f};
constexpr float kToneParameters[3] = {0.76f, 4.1f, 48.0f};
constexpr float kMultiShotColorMatrix[9] = {0.5652f, 0.2839f, 0.1514f, 0.2822f, 0.5864f,
                                            0.132f,  -0.015f, 0.0353f, 0.9804f};
// The weights add up to 1, so blending a matrix row that sums to 1 towards them keeps that sum.
constexpr float kLuminanceWeights[3] = {0.299f, 0.587f, 0.114f};
// Rows are fixed by kColorMatrixCount; if that count grows without a new row here, the extra
// matrix is filled with zeros and cannot be inverted.
constexpr float kColorMatrices[CCameraPreferences::kColorMatrixCount][9] = {
    {1.6405f, -0.9672f, 0.3262f, -0.3644f, 1.8143f, -0.4504f, -0.0015f, -0.7549f, 1.7559f},
    {1.6829f, -1.0597f, 0.3768f, -0.0335f, 1.9389f, -0.9054f, -0.0198f, -0.9829f, 2.0026f},
    {1.8012f, -0.9515f, 0.1504f, -0.6453f, 2.0369f, -0.3915f, 0.2442f, -0.8241f, 1.5799f},
    {1.513f, -0.5955f, 0.1021f, -0.2605f, 1.1933f, 0.0672f, -0.4944f, -0.0443f, 1.5387f},
    {1.513f, -0.5955f, 0.1021f, -0.2605f, 1.1933f, 0.0672f, -0.4944f, -0.0443f, 1.5387f},
    {1.5882f, -0.8131f, 0.1249f, 0.0401f, 0.8326f, -0.1228f, -0.2506f, -0.0404f, 1.0409f},
    {1.5772f, -0.2097f, -0.3676f, -0.0962f, 1.1905f, -0.0943f, -0.2216f, -0.3618f, 1.5834f},
    {1.0252f, 0.0503f, -0.0754f, -0.1111f, 1.2391f, -0.128f, 0.0037f, -0.97f, 1.9663f},
    {2.042f, -1.2196f, 0.1775f, -0.0962f, 1.1905f, -0.0943f, -0.9802f, 0.5369f, 1.4432f},
    {1.6822f, -0.4497f, -0.2326f, -0.2462f, 1.1005f, 0.1457f, -0.0216f, -0.5368f, 1.5584f},
};

double Clamp01(double value)
{
    return std::clamp(value, 0.0, 1.0);
}

// N is deduced from both arguments, so arrays of different lengths do not compile. Elements must
// match exactly, with no tolerance.
template <class T, size_t N>
bool SameArray(const T (&a)[N], const T (&b)[N])
{
    return std::equal(a, a + N, b);
}
}   // namespace

CCameraPreferences::CCameraPreferences()
{
    SetDefaults();
}

CCameraPreferences::~CCameraPreferences() = default;

void CCameraPreferences::SetDefaults()
{
    std::copy_n(kBaseIsoGains, 3, fBaseIsoGains);
    // Copies raw bytes by the size of the member, so the table and the member must keep the same
    // element type and dimensions.
    std::memcpy(fColorMatrices, kColorMatrices, sizeof fColorMatrices);
    std::copy_n(kToneParameters, 3, fToneParameters);
    std::copy_n(kMultiShotColorMatrix, 9, fMultiShotColorMatrix);
    fStreamedGroupA = true;
    fStreamedGroupB = true;
    fShotRepairMode = 5;
    fMultiShotColumnRepair = true;
    fMultiShotFixBlemishes = true;
    fWorkWithoutDevice = false;
    fBrightColumnFactor = 768;
    fCaptureOption = true;
    fCaptureFileOn = false;
    fCaptureFile = CFileSpec();
    fStreamFileOn = false;
    fStreamFile = CFileSpec();
    fNoStreamedCorrectionSwitches = false;
    fKeepMultiShotMatrix = false;
    fMultiShotThresholdLow = 0.15f;
    fMultiShotThresholdHigh = 0.3f;
    fMultiShotUseColorMatrix = true;
    std::copy_n(kLuminanceWeights, 3, fLuminanceWeights);
    fMultiShotSharpening = true;
    fStreamedGroupC = true;
    fMicroShotSecondPass = true;
    fMultiShotSharpenFlag = false;
    fCameraBodyOverride = false;
    fLiveVideoLevelOffset = 150;
    fExtraSharpenMode = 2;
    fLegacyRawLoadFlag = false;
    fMultiShotPassMask = 31;
    fDumpHardwarePreview = false;
    fSimulateColumnDefects = false;
    fMultiShotDarkLevel = 1200;
    fStreamedLevelFactor = 32;
    fCalibrationCorrectionMask = -1;
    fLensOption = 0;
    fToneState = sToneState();
}

// Floats can be compared exactly because untouched values come from the same constants. The stream
// pointer counts too: a record with an open stream is not default.
bool CCameraPreferences::IsDefault(const CCameraPreferences& record)
{
    const CCameraPreferences defaults;
    const CCameraPreferences& r = record;
    return SameArray(r.fBaseIsoGains, defaults.fBaseIsoGains) &&
           std::memcmp(r.fColorMatrices, defaults.fColorMatrices, sizeof r.fColorMatrices) == 0 &&
           SameArray(r.fToneParameters, defaults.fToneParameters) &&
           SameArray(r.fMultiShotColorMatrix, defaults.fMultiShotColorMatrix) &&
           r.fStreamedGroupA == defaults.fStreamedGroupA && r.fStreamedGroupB == defaults.fStreamedGroupB &&
           r.fShotRepairMode == defaults.fShotRepairMode &&
           r.fMultiShotColumnRepair == defaults.fMultiShotColumnRepair &&
           r.fMultiShotFixBlemishes == defaults.fMultiShotFixBlemishes &&
           r.fWorkWithoutDevice == defaults.fWorkWithoutDevice &&
           r.fBrightColumnFactor == defaults.fBrightColumnFactor && r.fCaptureOption == defaults.fCaptureOption &&
           r.fCaptureFileOn == defaults.fCaptureFileOn &&
           r.fCaptureFile.ActualName(true) == defaults.fCaptureFile.ActualName(true) &&
           r.fStreamFileOn == defaults.fStreamFileOn &&
           r.fStreamFile.ActualName(true) == defaults.fStreamFile.ActualName(true) &&
           r.fStreamFileStream == defaults.fStreamFileStream &&
           r.fNoStreamedCorrectionSwitches == defaults.fNoStreamedCorrectionSwitches &&
           r.fKeepMultiShotMatrix == defaults.fKeepMultiShotMatrix &&
           r.fMultiShotThresholdLow == defaults.fMultiShotThresholdLow &&
           r.fMultiShotThresholdHigh == defaults.fMultiShotThresholdHigh &&
           r.fMultiShotUseColorMatrix == defaults.fMultiShotUseColorMatrix &&
           SameArray(r.fLuminanceWeights, defaults.fLuminanceWeights) &&
           r.fMultiShotSharpening == defaults.fMultiShotSharpening;
}

bool CCameraPreferences::UsesCaptureFile(int32_t captureType) const
{
    const bool typeWritesFile = captureType == 0 || captureType == 1 || captureType == 2 || captureType == 7;
    return fCaptureFileOn && !fCaptureFile.ActualName(true).empty() && typeWritesFile;
}

// Narrower than UsesCaptureFile: type 7 can write a capture file but does not stream.
bool CCameraPreferences::UsesStreamFile(int32_t captureType) const
{
    const bool typeStreams = captureType == 0 || captureType == 1 || captureType == 2;
    return fStreamFileOn && !fStreamFile.ActualName(true).empty() && typeStreams;
}

void CCameraPreferences::OpenStreamFile()
{
    // Closing first flushes the previous stream before it is replaced. It also means that without
    // a factory the object ends up with no open stream, and WriteStreamFile then drops its data
    // silently.
    CloseStreamFile();
    if (!gStreamFactory)
        return;
    CFileSpec spec = fStreamFile;
    fStreamFileStream.reset(gStreamFactory->OpenStream(spec));
}

void CCameraPreferences::CloseStreamFile()
{
    if (!fStreamFileStream)
        return;
    // Flush has to come before reset, which gives up the stream object.
    fStreamFileStream->Flush();
    fStreamFileStream.reset();
}

void CCameraPreferences::WriteStreamFile(const void* bytes, int32_t length)
{
    if (fStreamFileStream && bytes && length > 0)
        fStreamFileStream->WriteBytes(bytes, length);
}

bool CCameraPreferences::CaptureOptionFor(int32_t captureType) const
{
    return fCaptureOption && (captureType == 1 || captureType == 6);
}

// Differs from CaptureOptionFor in the types it accepts: 1 passes both, 6 only the other one, 2
// and 7 only this one.
bool CCameraPreferences::CaptureOptionForSeries(int32_t captureType) const
{
    return fCaptureOption && (captureType == 1 || captureType == 2 || captureType == 7);
}

void CCameraPreferences::SetToneParameters(double a, double b, double c)
{
    fToneParameters[0] = float(a);
    fToneParameters[1] = float(b);
    fToneParameters[2] = float(c);
}

void CCameraPreferences::GetToneParameters(double& a, double& b, double& c) const
{
    a = fToneParameters[0];
    b = fToneParameters[1];
    c = fToneParameters[2];
}

void CCameraPreferences::ResetToneParameters(int32_t kind)
{
    // These values remain for any kind other than 0, 1 or 2. They are not the ones SetDefaults
    // installs.
    SetToneParameters(1.8, 0, 1.0);
    fToneState = sToneState();
    switch (kind) {
    case 0:
        SetToneParameters(1.8, 1.8, 1.0);
        break;
    case 1:
        SetToneParameters(1.8, 20.0, 1.0);
        break;
    case 2:
        SetToneParameters(1.8, 20.0, 2.0);
        break;
    default:
        break;
    }
}

bool CCameraPreferences::GetColorMatrix(int32_t index, double values[9]) const
{
    if (index < 0 || index >= kColorMatrixCount)
        return false;
    std::copy_n(fColorMatrices[index], 9, values);
    return true;
}

bool CCameraPreferences::SetColorMatrix(int32_t index, const double values[9])
{
    if (index < 0 || index >= kColorMatrixCount)
        return false;
    // Only indices 0, 3, 6 and 9 move the multi-shot matrix, and only while fKeepMultiShotMatrix
    // is off. For example, going from 2 x identity to 3 x identity gives a change of 1.5 x
    // identity, so the multi-shot matrix grows by half.
    if (!fKeepMultiShotMatrix && index % 3 == 0) {
        // The multi-shot matrix follows the change: multi x old^-1 x new. A singular old matrix
        // (a fully grey blend) gives no such change, and the multi-shot matrix stays as it is
        // rather than filling with infinities.
        bool invertible = false;
        const Matrix3x3 inverse = Matrix3x3::FromFloats(fColorMatrices[index]).InverseChecked(invertible);
        if (invertible) {
            const Matrix3x3 change = inverse * Matrix3x3(values);
            (Matrix3x3::FromFloats(fMultiShotColorMatrix) * change).ToFloats(fMultiShotColorMatrix);
        } else {
            DebugMessage("Colour matrix %d cannot be inverted; the multi-shot matrix is kept", index);
        }
    }
    // The new values are stored last because the inverse above needs the old ones. They are stored
    // even when the old matrix had no inverse.
    for (int32_t i = 0; i < 9; ++i)
        fColorMatrices[index][i] = float(values[i]);
    return true;
}

bool CCameraPreferences::ShiftColorMatrix(int32_t channel, double a, double b, double c)
{
    if (channel < 0 || channel > 2)
        return false;
    double matrix[9];
    GetColorMatrix(0, matrix);
    const double shifts[3] = {a, b, c};
    // Each row keeps its sum: the chosen column gains the shift and the other two lose half of it
    // each. With channel 0 and a = 0.2, row 0 changes by +0.2, -0.1, -0.1.
    for (int32_t row = 0; row < 3; ++row)
        for (int32_t column = 0; column < 3; ++column)
            matrix[3 * row + column] += column == channel ? shifts[row] : -shifts[row] / 2;
    return SetColorMatrix(0, matrix);
}

void CCameraPreferences::BlendColorMatrixWithGray(double amount)
{
    double matrix[9];
    GetColorMatrix(0, matrix);
    for (int32_t row = 0; row < 3; ++row)
        for (int32_t column = 0; column < 3; ++column) {
            double& m = matrix[3 * row + column];
            // An amount of 1 keeps the matrix; 0 makes all three rows equal to the weights, which
            // leaves it singular for the next SetColorMatrix. At 0.5, an entry of 1.6405 in column
            // 0 becomes 0.1495 + 0.82025 = 0.96975.
            m = fLuminanceWeights[column] * (1 - amount) + m * amount;
        }
    SetColorMatrix(0, matrix);
}

// Drops the changes SetColorMatrix has accumulated here, while the colour matrices keep their
// current values.
void CCameraPreferences::ResetMultiShotColorMatrix()
{
    std::copy_n(kMultiShotColorMatrix, 9, fMultiShotColorMatrix);
}

double CCameraPreferences::CurveExponent(double a, double b, double power, double base)
{
    base = Clamp01(base);
    // The divisor slides from a towards b as base rises. With a = 1, b = 3, power = 0.5 and base =
    // 0.25 it becomes 1 + 0.5 x 2 = 2, and the result is 0.25^(1/2) = 0.5. When a is not below b,
    // power has no effect.
    if (a < b)
        a += std::pow(base, power) * (b - a);
    return std::pow(base, 1 / a);
}

double CCameraPreferences::CurveExponentAndScale(double& scale, double& exponent, double a, double b, double power,
                                                 double base)
{
    exponent = CurveExponent(a, b, power, base);
    // Inverse of the density conversion in CurveExponentFromDensity: base 1 gives 1, base 0.5
    // gives about 0.736, and base 0 gives 0 because the logarithm is minus infinity.
    scale = std::pow(10.0, std::log2(Clamp01(base)) / 7.5);
    return scale;
}

double CCameraPreferences::CurveExponentFromDensity(double a, double b, double power, double density)
{
    density = std::min(density, 1.0);
    // Zero or negative density skips the logarithm and counts as base 0. A density of 0.1 gives
    // 2^-7.5, about 0.0055.
    const double base = density > 0 ? std::pow(2.0, 7.5 * std::log10(density)) : 0;
    return CurveExponent(a, b, power, base);
}

// Takes x as a base-2 logarithm: 0 gives 1 and -7.5 gives 0.1.
double CCameraPreferences::DensityToLinear(double x)
{
    return std::pow(10.0, x / 7.5);
}

// Solves CurveExponentFromDensity for power: given density a, wanted result b and limits c and d,
// it returns the power that yields b. A finite answer needs a and b strictly between 0 and 1 and f
// / log(b) above c.
double CCameraPreferences::CurveShape(double a, double b, double c, double d)
{
    a = Clamp01(a);
    b = Clamp01(b);
    // Without a rising range the power plays no part in CurveExponent, so 1 is returned and a
    // division by zero is avoided.
    if (!(c < d))
        return 1;
    const double f = std::log(std::pow(2.0, 7.5 * std::log10(a)));
    // If a converts to base 0.25, with b = 0.5, c = 1 and d = 3, the divisor is 2, its position in
    // the range is 0.5, and log(0.5) / log(0.25) gives 0.5.
    return std::log((f / std::log(b) - c) / (d - c)) / f;
}
