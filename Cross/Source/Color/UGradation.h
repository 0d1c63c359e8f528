#pragma once
// Tone (gradation) tables: 65,536 unsigned 16-bit entries that map a linear 16-bit channel value
// to the output encoding of the working space (gamma 2.2 or L*), optionally with an exposure
// lift, a film-like shoulder and a contrast curve. CGradation computes one table from a handful
// of parameters; CGradationManager holds the current table of one raw colour correction, chosen
// from eight tables that every manager of the process shares and that are computed once.
#include <cstdint>
#include <vector>

// The film characteristic over 0 ... 1 in steps of 1/1024, rising from 0 to 1.
constexpr int32_t kFilmCurveEntries = 1025;
extern const double kFilmCurve[kFilmCurveEntries];

class CGradation {
public:
    static constexpr int32_t kMaxPoints = 32;
    static constexpr int32_t kEntries = 65536;

    // Computes the table at once. Curve-only: the plain gamma 2.2 or L* encoding. Otherwise toe,
    // exposure (in 1/50 EV), film (percent), the spline through the points (the straight line
    // when fewer than two are given), and the gamma and L* encodings as asked.
    CGradation(bool gammaOutput, const double* pointX, const double* pointY, int32_t pointCount, bool curveOnly,
               double blackPoint, double film, double exposure, bool lStarOutput);
    virtual ~CGradation();

    // The exposure step as a factor on x.
    double GetExposureFactor(double x) const;
    // The film gain with strength c as a factor on x; when not single, the full film gain over it.
    double GetFilmFactor(bool single, double x, double c) const;
    // spline(x) / x; 0 for x at or below 1e-7.
    double GetCurveFactor(double x) const;
    // A soft black point as a factor on x.
    double GetBlackPointFactor(double x) const;
    // 1 - c + c spline(x) / x; when not single, spline(x) / x over that. 0 for x at or below 1e-7.
    double GetBlendedCurveFactor(bool single, double x, double c) const;

    int32_t fPointCount = 0;
    double fPointX[kMaxPoints] = {};
    double fPointY[kMaxPoints] = {};
    std::vector<uint16_t> fTable;   // kEntries entries
    double fExposure = 0;           // EV
    double fFilmStrength = 0;       // 0 ... 1
    double fWhitePoint = 1.0;
    double fBlackPoint = 0;

private:
    void SetPoints(const double* pointX, const double* pointY, int32_t pointCount);
    void ComputeCurveOnly(bool lStarOutput);
    void ComputeCurve(bool gammaOutput, bool lStarOutput);
    double Spline(double x) const;
    double Exposed(double x) const;
    double FilmValue(double x) const;
};

class CGradationManager {
public:
    static constexpr int32_t kEntries = CGradation::kEntries;
    static constexpr int32_t kCurvePoints = 10;

    CGradationManager();   // encoding 1, kind 2
    // Encoding 1: gamma-encoded tables; 2: L*-encoded. Kinds 0 ... 7.
    CGradationManager(int32_t kind, int32_t encoding);
    virtual ~CGradationManager();

    // Builds the shared tables on first use, copies the one of (encoding, kind) into the
    // manager's own table and answers the shared one.
    const uint16_t* SelectTable();
    const uint16_t* SetKind(int32_t kind);                              // the shared table
    const uint16_t* SetKindAndEncoding(int32_t kind, int32_t encoding);   // the manager's own
    const uint16_t* GetTable() const { return fTable.data(); }
    int32_t GetKind() const { return fKind; }
    int32_t GetEncoding() const { return fEncoding; }
    // The entry at index, which is held to 0 ... 65535.
    uint16_t Lookup(int32_t index) const { return fTable[index < 0 ? 0 : index > 65535 ? 65535 : index]; }
    // The linear value (0 ... 1) the table maps to v, interpolated between entries.
    double InverseLookup(uint16_t v) const;
    // The medium-contrast gamma table.
    static const uint16_t* GetDefaultTable();

    int32_t fEncoding = 1;
    std::vector<uint16_t> fTable;   // kEntries entries
    int32_t fKind = 2;
    double fCurve1X[kCurvePoints] = {}, fCurve1Y[kCurvePoints] = {};
    double fCurve2X[kCurvePoints] = {}, fCurve2Y[kCurvePoints] = {};
    double fCurve3X[kCurvePoints] = {}, fCurve3Y[kCurvePoints] = {};
    int32_t fCurve1Count = 6, fCurve2Count = 6, fCurve3Count = 6;

private:
    void SetCurves();
};

// The eight shared tables, each kEntries entries; built on the first request of any of them.
enum class eToneTable { kContrast, kLinear, kMedium, kStrong, kExposure, kMediumLStar, kGamma, kLStar };
const uint16_t* GetToneTable(eToneTable which);
