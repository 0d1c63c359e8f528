#pragma once
// Measures one photographed colour chart and judges a colour table against it: holds the chart
// image, makes the colour target of the chart kind, samples and normalises it, hands the patch
// colours out for fitting, and runs the normalised patches through a raw colour correction built
// from a table to compare them with the reference colours (CIE 1976 colour difference), with
// five diagnostic tables in the dump folder.
//
// Both sides of a comparison are 16-bit triples read as L* = 100 s1 / 65536,
// a* = 256 (s2 / 65536 - 0.5), b* = 256 (s3 / 65536 - 0.5).
#include "UMatrix3x3.h"

#include <cstdint>
#include <memory>
#include <string>

class CColorTargetBase;
class CGenImage;
class CMatrix3x;
class CXMLLut;

class CColorTargetMeasurement {
public:
    enum : int32_t { eKindTarget = 0, eKindSG = 1, eKindDC = 2, eKindMB = 3, eKindCustom = 4 };

    CColorTargetMeasurement();
    CColorTargetMeasurement(const CColorTargetMeasurement&) = delete;
    CColorTargetMeasurement& operator=(const CColorTargetMeasurement&) = delete;
    ~CColorTargetMeasurement();

    void Clear();
    void SetChartImage(const CGenImage& image);
    // An uninitialised 16-bit RGB chart image for the caller to fill.
    CGenImage* NewChartImage(int32_t width, int32_t height);
    uint16_t* GetChartPixels() const;
    CGenImage* GetChartImage() const { return fChartImage.get(); }
    CColorTargetBase* GetTarget() const { return fTarget.get(); }
    int32_t GetKind() const { return fKind; }
    const Matrix3x1& GetTargetGains() const { return fTargetGains; }

    // Measures as the kind and answers the target's normalisation gains. False when there is no
    // target or the chart could not be sampled (the gains are then left alone).
    bool MeasureKind(int32_t kind, Matrix3x1& gains);
    // Kinds 1 and 2 make a new target; any other kind keeps the one held (none: nothing is
    // measured and the result is false).
    bool Measure();
    // Empty (no vectors) without a target.
    std::unique_ptr<CMatrix3x> GetPatchMatrix(int32_t imageKind, bool onlyMasked) const;
    std::string GetKindName(const std::string& suffix) const;

    // Mean (over every patch of the chart) and largest colour difference of the table's
    // correction of the normalised patches against the reference. False, both 100, without a
    // target.
    bool Evaluate(int32_t temperature, int32_t backType, const CXMLLut& table, double& meanDeltaE,
                  double& maxDeltaE);
    void EvaluateOnly(int32_t temperature, int32_t backType, const CXMLLut& table);
    // The steps of Evaluate. Without a target, or for images of another grid, nothing is applied
    // and the differences are both 100.
    void ApplyColorTable(const CGenImage& patches, int32_t temperature, int32_t backType, const CXMLLut& table);
    static void ReferenceToLab(CGenImage& image);
    void ComputeDeltaE(const CGenImage& referenceLab, double& meanDeltaE, double& maxDeltaE);
    void SampleIntoReference(CGenImage& image);

    // The comparison's encoding: 0..1 to a 16-bit sample, and a triple read as L*a*b*.
    static uint16_t ToSample(double v);
    static Matrix3x1 SampleToLab(const uint16_t* s);

private:
    std::unique_ptr<CGenImage> fChartImage;
    std::unique_ptr<CColorTargetBase> fTarget;
    int32_t fKind = 0;
    Matrix3x1 fTargetGains{1, 1, 1};
};
