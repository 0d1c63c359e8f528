#pragma once
// The reference colours of two standard charts, a 24-patch chart and a 240-patch chart, as CIE
// L*a*b* per patch, with a white, an RGB-to-XYZ matrix and a 16-bit gamma table through which RGB
// measured on a photograph of the chart becomes L*a*b*. A caller places the patches, fills in
// their raw and corrected RGB, walks them (position, sample size, display colour, and whether the
// corrected colour is out of tolerance) and writes a tab-separated report.
#include "UMatrix3x3.h"

#include <cstdint>
#include <string>
#include <vector>

struct sReferencePatch {
    int32_t fX = 0;
    int32_t fY = 0;
    int32_t fSize = 1;
    uint8_t fDisplayColor[3] = {128, 128, 128};
    bool fPositioned = false;
    bool fNeutral = false;
    double fWeight = 1.0;     // 0 keeps the patch out of the tolerance test
    double fRawRGB[3] = {0, 0, 0};
    double fRGB[3] = {0, 0, 0};   // corrected, 0..1, gamma-encoded
    double fReferenceLab[3] = {0, 0, 0};

    void SetDisplayColor(uint8_t r, uint8_t g, uint8_t b);
    void SetReferenceLab(double L, double a, double b);
    void Set(uint8_t r, uint8_t g, uint8_t b, bool neutral, double L, double a, double bStar, double weight);
};

class CColorReferenceChart {
public:
    enum : int32_t { eChart24 = 1, eChart240 = 2 };

    CColorReferenceChart();
    CColorReferenceChart(const CColorReferenceChart&) = delete;
    CColorReferenceChart& operator=(const CColorReferenceChart&) = delete;
    ~CColorReferenceChart();

    // Kind 1: 24 patches, kind 2: 240 patches, any other: none.
    void Init(int32_t kind);
    // Copies 65536 entries, or without a table computes 65535 (i / 65535)^(1 / gamma).
    void SetGammaTable(const uint16_t* table, double gamma);
    // The linear value of an encoded 0..1 value: linear between table entries, 0 at or below 0,
    // 1 beyond the table.
    double Linearize(double v) const;

    void RGBToXYZ(Matrix3x1& v) const;
    void XYZToLab(Matrix3x1& v) const;
    void RGBToLab(Matrix3x1& v) const;
    void xyYToLab(Matrix3x1& v) const;
    // x, y and Y in percent to XYZ with Y of white 1.
    static void xyYToXYZ(Matrix3x1& v);

    // An index outside the chart is ignored.
    void SetPatchPosition(int32_t index, int32_t x, int32_t y);
    void SetPatchRGB(int32_t index, const Matrix3x1& rgb);
    void SetPatchRaw(int32_t index, const Matrix3x1& rgb);

    // The sample size from the corner patches' spacing, with a margin inside each patch.
    int32_t ComputePatchSize() const;
    void SetPatchSizes();

    // The next positioned patch from the cursor on: false when none is left. The distance is the
    // CIE 1976 colour difference of a compared patch (not neutral, weight and reference L* above
    // 0), else 0; outOfTolerance tells whether it reached the tolerance.
    bool FirstPatch(int32_t& x, int32_t& y, int32_t& size, uint8_t& red, uint8_t& green, uint8_t& blue,
                    bool& outOfTolerance, double& distance);
    bool NextPatch(int32_t& x, int32_t& y, int32_t& size, uint8_t& red, uint8_t& green, uint8_t& blue,
                   bool& outOfTolerance, double& distance);
    int32_t GetCurrentIndex() const { return fCursor - 1; }

    // Writes the report (lines ending in a carriage return, decimal commas); a file that cannot
    // be written is skipped and an existing one is left as it was.
    void WriteReport(const std::string& path) const;

    int32_t GetPatchCount() const { return fPatchCount; }
    const sReferencePatch& GetPatch(int32_t index) const { return fPatches[index]; }
    double GetTolerance() const { return fTolerance; }

private:
    int32_t fChartKind = 0;
    int32_t fPatchCount = 0;
    int32_t fCursor = 0;
    std::vector<sReferencePatch> fPatches;
    double fWhite[3] = {0.9642944, 1.0, 0.8251037};
    Matrix3x3 fRGBToXYZ{0.4851989, 0.3489074, 0.1302947, 0.2501983, 0.6976928,
                        0.0520935, 0.022705,  0.1163024, 0.6860961};
    std::vector<uint16_t> fGammaTable;
    double fTolerance = 20.0;
};
