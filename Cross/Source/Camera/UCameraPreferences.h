#pragma once
// The camera and capture settings that the engine consults as constants: channel gains at the
// base ISO, the colour matrix of the multi-shot merge, switches of the streamed shot correction
// and of the multi-shot passes, the correction mask of the back calibration, a few live-video
// and camera-body overrides, and developer switches. One instance, made at start beside the
// application preferences, lives until the process ends. It is never stored: every run works
// with the defaults, and the record exists so that all readers share one set of values. Its
// binary form is the version byte alone and its keyed form "streamableVersion" alone.
//
// No lock: the record is filled before any worker thread starts and read-only afterwards,
// except fLiveVideoLevelOffset, which live video sets on the thread that starts it.
#include "UFileReference.h"
#include "UStreamable.h"

#include <cstdint>
#include <memory>

class CStream;

class CCameraPreferences : public CStreamable {
public:
    CCameraPreferences();
    CCameraPreferences(const CCameraPreferences&) = delete;
    CCameraPreferences& operator=(const CCameraPreferences&) = delete;
    ~CCameraPreferences() override;

    int32_t GetSubVersion() const override { return 9; }

    void SetDefaults();
    // Whether every field from fBaseIsoGains to fMultiShotSharpening equals the default (the
    // files by their names, the stream by identity).
    static bool IsDefault(const CCameraPreferences& record);

    // Capture types 0 Single, 1 Multi, 2 Micro, 6 and 7 six-shot.
    bool UsesCaptureFile(int32_t captureType) const;
    bool UsesStreamFile(int32_t captureType) const;
    // Replaces the open stream, if any, by a new one on fStreamFile (none when it does not open).
    void OpenStreamFile();
    void CloseStreamFile();
    // Does nothing without an open stream.
    void WriteStreamFile(const void* bytes, int32_t length);

    bool CaptureOptionFor(int32_t captureType) const;
    bool CaptureOptionForSeries(int32_t captureType) const;

    void SetToneParameters(double a, double b, double c);
    void GetToneParameters(double& a, double& b, double& c) const;
    // 1.8, 0, 1.0 with the tone state cleared; then kind 0 gives 1.8, 1.8, 1.0, kind 1
    // 1.8, 20, 1.0 and kind 2 1.8, 20, 2.0.
    void ResetToneParameters(int32_t kind);

    static constexpr int32_t kColorMatrixCount = 10;
    // Matrix `index` (0 to 9), nine values row-major; false for another index.
    bool GetColorMatrix(int32_t index, double values[9]) const;
    // Stores the matrix. Matrices 0, 3, 6 and 9 carry the multi-shot matrix along: it becomes
    // multi-shot x (old^-1 x new), unless fKeepMultiShotMatrix is set. False for another index.
    bool SetColorMatrix(int32_t index, const double values[9]);
    // On matrix 0: row r gets its shift on column `channel` and half of it off each other
    // column, so every row keeps its sum (a for row 1, b for row 2, c for row 3).
    bool ShiftColorMatrix(int32_t channel, double a, double b, double c);
    // On matrix 0: every element moves toward the luminance weight of its column; amount 1
    // keeps the matrix, 0 makes every row the weights.
    void BlendColorMatrixWithGray(double amount);
    void ResetMultiShotColorMatrix();

    // Tone-curve arithmetic; a base outside 0..1 is first clamped into it.
    static double CurveExponent(double a, double b, double power, double base);
    static double CurveExponentAndScale(double& scale, double& exponent, double a, double b, double power,
                                        double base);
    static double CurveExponentFromDensity(double a, double b, double power, double density);
    static double DensityToLinear(double x);
    static double CurveShape(double a, double b, double c, double d);

    // Raw gains of red, green and blue at ISO 50.
    float fBaseIsoGains[3];
    // Ten 3x3 matrices, row-major, each row summing to about 1.
    float fColorMatrices[kColorMatrixCount][9];
    float fToneParameters[3];
    // Combined with the colour manager's multi-shot matrix while fMultiShotUseColorMatrix is on.
    float fMultiShotColorMatrix[9];
    bool fStreamedGroupA;
    bool fStreamedGroupB;
    int32_t fShotRepairMode;
    bool fMultiShotColumnRepair;
    bool fMultiShotFixBlemishes;
    bool fWorkWithoutDevice;
    // Multiplier in 1/256 units (768 = 3.0) applied to the noise variance of a column profile to
    // give the bright-column threshold.
    uint16_t fBrightColumnFactor;
    bool fCaptureOption;
    bool fCaptureFileOn;
    CFileSpec fCaptureFile;
    bool fStreamFileOn;
    CFileSpec fStreamFile;
    std::unique_ptr<CStream> fStreamFileStream;
    bool fNoStreamedCorrectionSwitches;
    bool fKeepMultiShotMatrix;
    // The raw buffer's multi-shot thresholds are these x 100, rounded.
    float fMultiShotThresholdLow;
    float fMultiShotThresholdHigh;
    bool fMultiShotUseColorMatrix;
    float fLuminanceWeights[3];
    bool fMultiShotSharpening;
    bool fStreamedGroupC;
    bool fMicroShotSecondPass;
    bool fMultiShotSharpenFlag;
    bool fCameraBodyOverride;
    // Milliseconds of the live video's frame interval above its base.
    int16_t fLiveVideoLevelOffset;
    uint8_t fExtraSharpenMode;
    bool fLegacyRawLoadFlag;
    uint8_t fMultiShotPassMask;
    bool fDumpHardwarePreview;
    bool fSimulateColumnDefects;
    uint16_t fMultiShotDarkLevel;
    int32_t fStreamedLevelFactor;
    // Bit 19 lets the calibration derive the mask from the requested bits instead.
    int32_t fCalibrationCorrectionMask;
    uint8_t fLensOption;

    // The tone state that goes with the tone parameters; ResetToneParameters clears it.
    struct sToneState {
        bool fSwitchA = false;
        bool fSwitchB = false;
        double fLowerLimit = 0;
        double fUpperLimit = 65535.0;
        double fLevel = 145.0;
    } fToneState;
};

// The application's camera preferences; null until the preferences are created at start.
extern CCameraPreferences* gCameraPreferences;
