#pragma once
// Highlight recovery of demosaiced, interleaved 16-bit RGB. A recoverer is built for one image
// from its white-balance gains, the recovery amount, the clipping level and, when there is one,
// the image's raw mosaic (from whose histograms the sensor's real clipping level is measured).
// Recover then rebuilds the colour of pixels with one or two clipped channels from the others
// and compresses the highlights of the white-balanced image into the 16-bit range, in place.
//
// Channel index 0, 1, 2 is red, green, blue throughout. Every debug key is read once, by the
// constructor; the pixel loop uses only what the constructor prepared.
#include <cstdint>
#include <memory>
#include <vector>

class CGenImage;
class CMosaicImage;

class CHighlightRecoverer {
public:
    // gains: the three white-balance gains (copied). amount: percent. clipLevel: negative for
    // 0xFFFE. ungainedInput: the RGB data carries no white-balance gains. raw: the image's raw
    // mosaic (width x height, red at (0, 0)) or null. Gains of 0 or below make a recoverer that
    // leaves every pixel as it is.
    CHighlightRecoverer(const double gains[3], double amount, int32_t clipLevel, bool ungainedInput,
                        const uint16_t* raw, double gainFactor1, double gainFactor2, int32_t width, int32_t height);
    CHighlightRecoverer(const CHighlightRecoverer&) = delete;
    CHighlightRecoverer& operator=(const CHighlightRecoverer&) = delete;
    ~CHighlightRecoverer();

    // Recovers width x height pixels in place. noCompression replaces the highlight compression
    // by a plain division by the mean relative gain; neutralise first multiplies every pixel by
    // the normalised gains.
    void Recover(int32_t width, int32_t height, uint16_t* rgb, bool noCompression, bool neutralise);

    // Both inside the constructor; public for the column repair.
    bool BuildHistograms();
    bool FindBoLevel();
    void SetupCompression();

    // ---- Blown-out columns ----
    // Charge spilling along a sensor column through a saturated area leaves greens just below
    // clipping inside the area and brightened red or blue samples in the same column. These
    // repair the raw mosaic in place: the simple method snaps the greens to the clipping level and
    // evens the other colour along long streaks; the old method marks the streaks' samples as
    // defects (0xFFFF) for the later defect handling.
    //
    // The old method when the debug key "OldBoCol" is set, else the simple one.
    bool ProcessBoColumns();
    // False without a mosaic, or for one of 3 columns or fewer or 2 rows or fewer.
    bool RepairBoColumnsSimple(CMosaicImage* mosaic);
    bool RepairBoColumnsOld();
    // Marks the streak samples of the mosaic in the 8-bit mark map (of the mosaic's size) and
    // counts them per column; false in the same cases as the simple method.
    bool MarkBoColumns(CMosaicImage* mosaic, CGenImage* marks);
    // Raises the per-column counters of columns whose neighbours are streaks.
    void CompleteBoColumnCounters(int32_t width);

    // The limit above which a column's counter marks it as affected.
    static constexpr int32_t kBoColumnMarkLimit = 8;
    // Per raw column, the marks made on even rows and on odd rows (allocated on first use).
    std::vector<int32_t> fBoEvenRowMarks;
    std::vector<int32_t> fBoOddRowMarks;

    // (g - 0.5) x 0.6 of the way from v to g when g is 0.5 or more, else v.
    static double SoftenGamma(double gamma, double value);
    double GetMeanRelativeGain() const { return fMeanRel; }
    // Whether the gains allow recovery at all.
    bool IsValid() const { return fValid; }

    double fGains[3];
    double fGainFactor1;
    double fGainFactor2;
    double fMaxgain;
    double fAmount;
    double fAmountComplement;
    double fNeutralThreshold;
    double fMinNormGain = 0;
    double fOverallGain = 0;
    double fOverallGainLum = 0;
    int32_t fTargetLevel;
    int32_t fMinGainChannel = 0;
    int32_t fMidGainChannel = 1;
    int32_t fMaxGainChannel = 0;
    int32_t fWidth;
    int32_t fHeight;
    int32_t fRedBoMargin;
    int32_t fGreenBoMargin;
    int32_t fBlueBoMargin;
    int32_t fRedSdBoColumn;
    int32_t fGreenBoColumn;
    int32_t fBlueBoColumn;
    int32_t fGreenPreviewMargin;
    std::unique_ptr<CMosaicImage> fMosaic;
    int32_t fBoAbs[3];
    int32_t fBoColumn[3];
    int32_t fClipLimit[3];
    double fBlendDiff[3];
    double fBlendStart[3];
    std::unique_ptr<int32_t[]> fHist[3];
    int32_t fHistMax[3] = {-1, -1, -1};
    double fCurve[3] = {0, 1, 0};
    uint16_t fKneeIn = 0;
    double fCurveScale = 196605;
    double fNormGains[3];
    double fRelGains[3];
    double fMeanRel = 1;
    bool fUngainedInput;
    bool fLinearHrGain;
    bool fDetectIndividualBoPix;
    bool fMaxMaxBoColour;
    bool fUseBoLum;
    bool fDumpHr;
    int32_t fLogHr;

private:
    template <bool kUngained, bool kCompress>
    void RecoverPixels(uint16_t* rgb, int64_t pixels, bool neutralise) const;

    bool fValid = false;
};

// The largest gain over the smallest; the largest alone when the smallest lies within
// 1 ... 1.001 or is 0 or less.
double MaxGainRatio(const double gains[3]);
// a + b u + c u^2 through (x, y) and (1, 1) with slope s at 1, or (0, s, 0) for mode 1 (then
// false). True when c is not positive.
bool FitHighlightCurve(int32_t mode, double coefficients[3], double x, double y, double s);
// The same with slope 0 at 1; mode 1 gives (0, 1, 0).
bool FitHighlightCurveFlat(int32_t mode, double coefficients[3], double x, double y);
// Divides the gains by the largest when that is positive; false otherwise.
bool NormalizeGainsToMax(double gains[3]);
// Multiply every sample by an integer factor, saturating; factor 1 changes nothing.
void ScaleRGB8(int32_t width, int32_t height, uint8_t* rgb, int32_t factor);
void ScaleRGB16(int32_t width, int32_t height, uint16_t* rgb, int32_t factor);
