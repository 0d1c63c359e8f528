#pragma once
// Camera RGB to working RGB for a development: white-balance gains, the camera's colour matrix at
// the capture's colour temperature, the chroma grid of the camera's colour table, grey protection,
// an ISO-dependent shadow desaturation and the working space's tone table. A correction is built
// complete and every setter that changes its matrices or grid rebuilds at once, so Apply only ever
// reads prepared state; the method is derived again from the mode and the debug keys on every
// rebuild and every Apply, so a debug key takes effect at the next call.
//
// Apply may run on several threads at once over separate pixel runs; no setter may overlap it.
#include "UMatrix3x3.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class CColorCorrection;
class CGradationManager;
class CXMLLut;

// RGB to (Y, Cb, Cr) inverted for the sensors whose colour tables were made against it.
extern const double kAltYCbCrInverse[9];
// CIE XYZ (D50) to the linear working RGB, stored as such rather than recomputed from the
// working space's own matrix.
extern const double kXYZToWorkingRGB[9];
extern const double kXYZToProPhoto[9];
// White adaptations of the JPEG colour match (key values 7 and 8).
extern const double kMatchAdaptation7[9];
extern const double kMatchAdaptation8[9];
// The camera JPEG's tone curve the colour match can end with: rising from 0 to 65535 through
// the camera's own points (1 -> 4, 10 -> 44, 1000 -> 6135, 10000 -> 34188, 32768 -> 57551), the
// values between them from a monotone curve through those points.
extern const std::array<uint16_t, 65536> kJPEGToneTable;

class CRawColorCorrection {
public:
    // Correction modes the caller asks for.
    static constexpr int32_t kModeStandard = 0;
    static constexpr int32_t kModeReproduction = 1;
    static constexpr int32_t kModeCallerTable = 2;
    static constexpr int32_t kModeNone = 3;
    // Methods derived from the mode, the sensor and the debug keys.
    static constexpr int32_t kMethodVector = 0;          // vector path, standard grids
    static constexpr int32_t kMethodMatrix = 1;          // integer matrix at the temperature
    static constexpr int32_t kMethodCopy = 4;            // no correction
    static constexpr int32_t kMethodReproduction = 6;    // vector path, reproduction grids
    static constexpr int32_t kMethodDNGMatrix = 7;       // integer matrix with the DNG matrix
    static constexpr int32_t kMethodCallerTable = 8;     // vector path with the caller's table
    // Fixed-point shift of the integer matrix.
    static constexpr int32_t kIntShift = 14;

    // Tone-curve kind, mode, closed-loop flag and output space as given; the tone tables are
    // L*-encoded for output spaces 1 to 5, gamma-encoded for any other.
    static std::unique_ptr<CRawColorCorrection> Create(int32_t sensorType, int32_t irFilter, int32_t toneKind,
                                                       int32_t mode, int32_t closedLoop, int32_t outputSpace,
                                                       double temperature, double isoFactor);
    // Mode 2 with the caller's table, which the correction shares; a null table leaves the vector
    // state as constructed.
    static std::unique_ptr<CRawColorCorrection> CreateWithTable(int32_t sensorType, int32_t irFilter,
                                                                std::shared_ptr<const CXMLLut> table,
                                                                double temperature, double isoFactor);
    // As above with a table the caller keeps alive for the correction's life.
    static std::unique_ptr<CRawColorCorrection> CreateWithTable(int32_t sensorType, int32_t irFilter,
                                                                const CXMLLut& table, double temperature,
                                                                double isoFactor);
    // Mode 0, closed-loop flag 0, white-balance multipliers of R, G, B.
    static std::unique_ptr<CRawColorCorrection> CreateWithGains(int32_t sensorType, int32_t irFilter,
                                                                const double gains[3], double temperature,
                                                                double isoFactor);
    // Mode 0, output space 0, tone-curve kind 2, gains (1, 1, 1).
    CRawColorCorrection(int32_t sensorType, int32_t irFilter, int32_t closedLoop, double temperature,
                        double isoFactor);
    CRawColorCorrection(const CRawColorCorrection&) = delete;
    CRawColorCorrection& operator=(const CRawColorCorrection&) = delete;
    virtual ~CRawColorCorrection();

    // Corrects `count` interleaved 16-bit RGB pixels from `in` into `out`; they may be one buffer.
    virtual void Apply(uint16_t* out, const uint16_t* in, int32_t count);

    // Each rebuilds only when the value differs from the present one.
    void SetColorTemperature(double kelvin);
    void SetMode(int32_t mode);
    // Recomputes the desaturation alone when the factor moves by more than 1 %. A factor that is
    // not a positive finite number is refused (logged, nothing changes).
    void SetIso(double isoFactor);
    // Always rebuilds.
    void SetOutputSpace(int32_t outputSpace);
    // The desaturation of ISO factor 1, the stored factor unchanged.
    void ResetIsoDesaturation();
    // Takes the new state in place of the present one (null is ignored).
    void SetColorCorrection(std::unique_ptr<CColorCorrection> correction);

    // Selects the tone-curve kind and answers its shared table. The integer path takes it at once,
    // the vector path at the next rebuild.
    const uint16_t* GetGradationLut(int32_t kind);
    bool HasGradation() const;
    const uint16_t* GetToneTable() const;
    static const uint16_t* GetDefaultToneTable();
    double GetColorTemperature() const { return fTemperature; }
    int32_t GetMode() const { return fMode; }
    double GetIsoFactor() const { return fIsoFactor; }
    int32_t GetOutputSpace() const { return fOutputSpace; }
    int32_t GetSensorType() const { return fSensorType; }
    int32_t GetIRFilter() const { return fIRFilter; }
    CColorCorrection* GetColorCorrection() const { return fColorCorrection.get(); }
    const std::shared_ptr<const CXMLLut>& GetColorTable() const { return fColorTable; }
    bool SupportsReproduction() const { return SupportsReproduction(fSensorType); }
    static bool SupportsReproduction(int32_t sensorType);
    // The method the present mode, sensor and debug keys select.
    int32_t GetMethod() const;
    // The fixed matrix of multi-shot data (single-precision values); nothing for a null target.
    static void GetFixedMatrix(Matrix3x3* out);

    // The tone encoding of an output space: 2 (L*) for 1 ... 5, else 1 (gamma).
    static int32_t GetToneEncoding(int32_t outputSpace);
    static bool IsLStarOutputSpace(int32_t outputSpace);
    static bool IsToneCurveActive(int32_t toneKind) { return toneKind != 0; }
    // Working RGB to the output space's RGB: identity for 0 and any value outside 1 ... 5.
    static Matrix3x3 GetOutputSpaceMatrix(int32_t outputSpace);

    // The prepared matrices of the last rebuild.
    const Matrix3x3& GetCameraMatrix() const { return fCameraMatrix; }
    const Matrix3x3& GetFinalMatrix() const { return fFinalMatrix; }
    const Matrix3x3& GetToYCbCr() const { return fToYCbCr; }
    const Matrix3x3& GetFromYCbCr() const { return fFromYCbCr; }
    const int32_t* GetIntMatrix() const { return fIntMatrix; }
    int32_t GetShift() const { return fShift; }
    double GetChromaScale() const { return fChromaScale; }

    // The camera matrix of the correction's own table at its temperature, without the gains
    // (the DNG matrix at 0 K, except for a caller's table); the identity without a table.
    Matrix3x3 GetTableCameraMatrix() const;

    void Rebuild();
    void ComputeIsoDesaturation();

    // Hue-saturation maps and the developer variants of the vector path (defined in
    // URawColorCorrectionVariants.cpp).
    //
    // Entries of three floats (hue shift in degrees, saturation scale, value scale), value
    // outermost, then hue, then saturation, for a correction with unit gains at the temperature.
    static void ComputeHueSatMap(int32_t sensorType, int32_t irFilter, std::vector<float>& entries, int32_t hues,
                                 int32_t saturations, int32_t values, double temperature);
    // Appends the map's entries to `entries`.
    void ComputeHueSatTable(std::vector<float>& entries, int32_t hues, int32_t saturations, int32_t values) const;
    // The entry of one HSV sample (hue in degrees, saturation and value 0 ... 1); (0, 1, 1) for
    // a saturation below 0.001 or a sample without luminance.
    void ComputeHueSatEntry(float entry[3], double hue, double saturation, double value) const;
    // n^3 nodes of (R, G, B, 1) on the scale 0 ... 1, R fastest; node (k, j, i) at
    // (k, j, i) x 65536 / (n - 1) of working RGB. Only methods 0 and 6 correct the nodes; any
    // other keeps each node's own position.
    void BuildCube(std::vector<float>& cube, int32_t n) const;
    static void BuildCubeTable(std::vector<float>& cube, int32_t n, int32_t sensorType, int32_t irFilter,
                               double temperature);
    // The cube size the key "CC3dLut" asks for: its value rounded half away from zero, 0 meaning
    // 33, at least 2 and at most kMaxCubeSize.
    static int32_t CubeSizeForKey();
    static constexpr int32_t kMaxCubeSize = 129;
    // The cube path ("CC3dLut") and the plain gamma path ("CCHB").
    void ApplyCube(uint16_t* out, const uint16_t* in, int32_t count);
    void ApplyPlainGamma(uint16_t* out, const uint16_t* in, int32_t count) const;
    // The match matrix and second tone table of the JPEG colour match for the key's value.
    void PrepareJPEGMatch(int32_t value);

private:
    CRawColorCorrection(int32_t sensorType, int32_t irFilter, int32_t toneKind, int32_t mode, int32_t closedLoop,
                        int32_t outputSpace, double temperature, double isoFactor, const double* gains,
                        std::shared_ptr<const CXMLLut> table);
    void ComputeIsoDesaturation(double isoFactor);
    void ApplyVector(uint16_t* out, const uint16_t* in, int32_t count, int32_t method);
    static void ConvertPairedRun(const CColorCorrection& cc, uint16_t* out, const uint16_t* in, int32_t count,
                                 bool noDesaturation);
    void ApplyInteger(uint16_t* out, const uint16_t* in, int32_t count) const;

    std::unique_ptr<CGradationManager> fGradation;
    int32_t fOutputSpace = 0;
    std::shared_ptr<const CXMLLut> fColorTable;
    int32_t fShift = 0;
    int32_t fIntMatrix[9] = {};
    int32_t fMode = kModeStandard;
    double fIsoFactor = 1.0;
    Matrix3x3 fCameraMatrix;
    std::unique_ptr<CColorCorrection> fColorCorrection;
    double fChromaScale = 1.0;
    Matrix3x3 fFinalMatrix;
    Matrix3x3 fToYCbCr;
    Matrix3x3 fFromYCbCr;
    double fTemperature = 0;
    double fGains[3] = {1, 1, 1};
    int32_t fSensorType = 0;
    int32_t fIRFilter = 0;
    int32_t fClosedLoop = 0;
    // The caller's tone-curve kind. The reproduction methods select kind 7 in the manager; the
    // standard methods return to this one rather than keep the reproduction curve.
    int32_t fToneKind = 2;
};
