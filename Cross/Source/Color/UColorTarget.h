#pragma once
// The in-memory model of a photographed colour chart: a regular grid of square patches with
// known reference colours. A target samples a chart image (16-bit RGB, cropped to the chart's
// outer edge) at every patch, removes the light's colour and its fall-off across the chart, and
// hands measured and reference colours on as lists of patch colours. Two layouts: the 14 x 10
// chart (CColorTargetSG) and the 20 x 12 chart (CColorTargetDC).
//
// Every image of a target is one pixel per patch, columns x rows; patch lists are column-major.
#include "UMatrix3x3.h"

#include <cstdint>
#include <memory>

class CGenImage;
class CMatrix3x;

// The reference white of the normalisation (Z 0.82941 as the charts' reference data have it).
extern const double kTargetWhite[3];

class CColorTargetBase {
public:
    // Image kinds.
    enum : int32_t {
        eTargetReference = 0,       // reference XYZ (D50, white Y = 1)
        eTargetMeasured = 1,        // mean R, G, B of the sampled window, 16-bit units
        eTargetNormalized = 2,      // after white balance and illumination correction
        eTargetIllumination = 3,    // 0 factor, 1 surface fitted rows first, 2 columns first
        eTargetDeltaE = 4,          // colour, lightness and chroma difference
        eTargetCorrectedLab = 5     // L*, a*, b* of the colour-corrected patch
    };

    CColorTargetBase();
    CColorTargetBase(const CColorTargetBase&) = delete;
    CColorTargetBase& operator=(const CColorTargetBase&) = delete;
    virtual ~CColorTargetBase();

    // Samples every patch of a 16-bit three-channel chart image into the measured image (or the
    // reference with intoReference), with the wide or narrow window, and paints every window
    // with its patch's reference colour. False, nothing sampled and one log line, for an image
    // of another kind or a patch pitch of 7 pixels or less.
    virtual bool SamplePatches(CGenImage& chart, bool wide, bool intoReference);
    // Fills the image with 14336 and paints the chart's reference colours onto it.
    virtual bool RenderChart(CGenImage& image);
    // The image of the kind; the measured image for any other kind.
    virtual CGenImage* GetImage(int32_t kind);
    // One vector per patch of the kind's image, column-major; with onlyMasked only the patches
    // that take part in fits.
    virtual std::unique_ptr<CMatrix3x> GetPatchMatrix(int32_t kind, bool onlyMasked);
    virtual Matrix3x1 Normalize() = 0;
    virtual int32_t GetMaskedPatchCount() const = 0;

    void AllocateImages(int32_t columns, int32_t rows);
    // Mean R, G, B of the (2 radius + 1)^2 window at (x, y); with paint the window is then
    // overwritten with the colour (truncated).
    static Matrix3x1 AveragePatch(CGenImage& image, int32_t x, int32_t y, int32_t radius, bool paint,
                                  const Matrix3x1& colour);
    static void SetPatch(CGenImage& image, int32_t column, int32_t row, const Matrix3x1& value);
    static Matrix3x1 GetPatch(const CGenImage& image, int32_t column, int32_t row);
    bool IsMasked(int32_t column, int32_t row) const;

    // The steps of Normalize.
    void BalanceWhite();
    void ComputeIlluminationRatio();
    void CombineIllumination();
    void ApplyIllumination();

    int32_t GetColumns() const { return fColumns; }
    int32_t GetRows() const { return fRows; }
    const Matrix3x1& GetNormGains() const { return fNormGains; }

    Matrix3x1 fNormGains{1, 1, 1};
    int32_t fColumns = 0;
    int32_t fRows = 0;
    double fWideWindow = 0.75;
    double fNarrowWindow = 0.33;
    int32_t fGreyColumn = 0, fGreyRow = 0;
    int32_t fWhiteColumn = 0, fWhiteRow = 0;
    std::unique_ptr<CGenImage> fReference;
    std::unique_ptr<CGenImage> fMeasured;
    std::unique_ptr<CGenImage> fNormalized;
    std::unique_ptr<CGenImage> fIllumination;
    std::unique_ptr<CGenImage> fMask;
    std::unique_ptr<CGenImage> fDeltaE;
    std::unique_ptr<CGenImage> fCorrectedLab;

protected:
    // Reference colours and mask from column-major tables.
    void LoadTables(const double (*reference)[3], const uint8_t* mask);
    // The first steps of Normalize shared by both layouts (copy, balance, ratio); the layout then
    // fits its surfaces, and FinishNormalize combines and applies them.
    void StartNormalize();
    void FinishNormalize();
    // Raw illumination ratio (channel 0) of a patch.
    double Ratio(int32_t column, int32_t row) const;
    void SetIllumination(int32_t channel, int32_t column, int32_t row, double value);
};

class CColorTargetSG : public CColorTargetBase {
public:
    CColorTargetSG();
    Matrix3x1 Normalize() override;
    int32_t GetMaskedPatchCount() const override { return 82; }

    void LoadReference();
    void FitIlluminationRowsFirst();
    void FitIlluminationColumnsFirst();
    // Tone fits of channel i over the fourteen centre neutrals; nothing in the engine calls them.
    void LinearizeByRegression(int32_t channel);
    void LinearizeByGreyScale(int32_t channel);
    // The fourteen centre neutrals, darkest first, as (column, row).
    static const int32_t kNeutralOrder[14][2];
};

class CColorTargetDC : public CColorTargetBase {
public:
    CColorTargetDC();
    Matrix3x1 Normalize() override;
    int32_t GetMaskedPatchCount() const override { return 163; }

    void LoadReference();
    void FitIlluminationRowsFirst();
    void FitIlluminationColumnsFirst();
};
