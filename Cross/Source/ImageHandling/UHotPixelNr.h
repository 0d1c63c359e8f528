#pragma once
// One hot-pixel pass over the raw Bayer mosaic of a single-shot capture (or of a CF shot): the
// pass object derives every threshold once from the capture's noise figures, then screens each
// sample of the mosaic against its neighbourhood, replaces hot and cold samples and fills marked
// (zero) ones, reading from a snapshot and writing into the caller's pixels.
#include "UHotPixelKernels.h"

#include <atomic>
#include <cstdint>

class CMosaicImage;
class CXRect;

// The constructor's arguments under their names; callers list them in different orders, so they
// travel by name.
struct sHotPixelNrParams {
    uint16_t* fData = nullptr;            // the caller's samples, repaired in place
    const CXRect* fRect = nullptr;        // the active area; only its top and bottom are read
    int32_t fWidth = 0;                   // samples per row
    bool fLongExposure = false;           // accepted, changes nothing
    bool fDetectTwinClusters = false;
    double fBlackSD = 0;
    double fNoiseWeight = 0;
    double fSdFactHigh = 0;
    double fGain = 1;
    double fBoundFactor1 = 5;
    double fBoundFactor2 = 10;
    // Set: the limits interpolate the inner ring's direct neighbours from its diagonals. The
    // noise-reduction driver hands its "no cross-colour estimation" decision in here as it is.
    bool fCrossColorEstimation = false;
    int32_t fNoiseFilterBias = 0;
    int32_t fBlackOffset = 0;
    bool fDarkInterpolation = false;
    int32_t fPass = 0;                    // accepted, changes nothing
    bool fThreePass = false;
};

// True when gain x blackSD > 400, gain > 15, or a long exposure with gain x blackSD > 80.
bool HotPixelGainFlags(bool longExposure, double gain, double blackSD);

// The process-wide counter that numbers the dumps of hot-pixel passes and spot detection.
std::atomic<int32_t>& HotPixelDumpCounter();

// The six integer limits of one pass.
struct sHotPassLimits {
    int32_t fStepBase;
    int32_t fStepHigh;
    int32_t fMinStep;
    int32_t fHotLevel;
    int32_t fFillLevel;
    int32_t fStepLow;
};

// The figures, limits, tests, screening and fill of one sample that the single-shot pass and
// the multi-shot sweep share: one implementation over the fields both objects derive alike. A
// neighbour (dy, dx) is reached through the accessors' row and sample steps, so the same code
// serves a plain mosaic and one shot of an interleaved buffer. Only the two pass objects derive
// from it; it is never used or deleted on its own.
class CHotPixelScreening {
public:
    CHotPixelScreening(const CHotPixelScreening&) = delete;
    CHotPixelScreening& operator=(const CHotPixelScreening&) = delete;

    CMosaicImage* GetImage() const { return fImage; }

    // The six kinds of screening. The green kinds take the twelve greens around the sample as
    // their statistics set, the CF kinds (a CF shot's greens) only the eight of the ring.
    enum class eScreen { eRB, eGreen, eGreenCF, eRBExtended, eGreenExtended, eGreenExtendedCF };
    // Screening of one non-zero sample: p reads the snapshot, q writes the live pixels; green is
    // the colour index of a green candidate (1 on the red rows, 2 on the blue rows). A sample
    // the black frame lists as hot (blackListed) is replaced by its own-colour median at once.
    void Screen(eScreen kind, const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                int32_t hotLevel, const sHotOutput& q, int32_t green, bool blackListed = false);
    // Fill of a sample marked 0 at column x, row y; true when q was written.
    bool FillMarkedPixel(const sHotSamples& p, int32_t x, int32_t y, int32_t fillLevel, const sHotOutput& q);

    // Tests: true when the sample stays (or was replaced here), false when the caller replaces it.
    bool TestRBPixel(const sHotSamples& p, bool candidate, int32_t b, const sHotOutput& q, int32_t marked, double d,
                     double e);
    bool TestRBPixelExtended(const sHotSamples& p, bool candidate, int32_t b, const sHotOutput& q, int32_t marked,
                             double d, double e);
    bool TestGreenPixel(const sHotSamples& p, bool candidate, const sHotOutput& q, int32_t marked, int32_t green);
    // The green decision of the extended screening, for a sample its first steps did not settle.
    bool GreenDecisionExtended(const sHotSamples& p, bool candidate, const sHotOutput& q, int32_t nz, int32_t green);
    // The steps both green decisions share; extended selects the extended screening's level and limit.
    bool DecideGreen(const sHotSamples& p, bool candidate, const sHotOutput& q, int32_t marked, int32_t green,
                     bool extended);

    // Limits. interpolated selects the inner ring interpolated from its diagonals.
    double RBUpperLimit(const sHotSamples& p, int32_t manyMarked, double e, bool interpolated) const;
    double RBUpperLimitExtended(const sHotSamples& p, bool interpolated) const;
    double RBLowerLimit(const sHotSamples& p, bool medianFlag) const;
    double GreenUpperLimit(const sHotSamples& p, double w, double level16, double spread16, int32_t green,
                           bool interpolated) const;
    double GreenUpperLimitExtended(const sHotSamples& p, double w, int32_t green, bool interpolated) const;
    double GreenLowerLimit(const sHotSamples& p) const;

    double fBlackSD;
    int32_t fW;                  // samples per row: pixels per row x fShots
    int32_t fH;
    double fGain;
    double fFillSdFact;
    double fSDFact;
    double fDiffMinMaxFact;
    double fSdFactHigh;
    double fSdFactLow;
    double fLevelFact;
    double fBoundFactor2;
    double fLevelFactZeros;
    int32_t fBrightLevel;
    int32_t fBlackOffset;
    double fRatioHigh;
    double fRatioLow;
    double fMaxRidgeContrib;
    bool fDetectTwinClusters;
    bool fCrossColorEstimation;
    double fRbSdFact;
    double fRbLevelFact;
    int32_t fRbMult;
    double fBoundFactor1;
    int32_t fNoiseFilterBias;
    bool fDarkInterpolation;
    bool fThreePass;
    int32_t fClipLevel;
    int32_t fShots = 1;          // samples per pixel, one per shot (1 for a single-shot mosaic)
    CMosaicImage* fImage = nullptr;
    int32_t fCurX = 0;           // pixel column and row of the sample being screened
    int32_t fCurY = 0;

protected:
    // Derives every shared field from the arguments; params.fWidth counts pixels per row. The
    // mosaic image is left to the object.
    CHotPixelScreening(const sHotPixelNrParams& params, int32_t shots);
    ~CHotPixelScreening();

private:
    struct sLists;
    void ListsForRB(const sHotSamples& p, double fRing, double fDiag, bool interpolated, sLists& lists) const;
    void ListsForGreen(const sHotSamples& p, double fRow, double fCol, bool interpolated, sLists& lists) const;
    double LineTerm(const sHotSamples& p, double factor, bool vertical) const;
};

class CHotPixelNr : public CHotPixelScreening {
public:
    // How a pass clears ordinary samples before the full screening: not at all (every sample is
    // screened in full), by the plain pre-test, or by the fastest the processor offers. All three
    // repair alike; tests and benchmarks compare them.
    enum class ePreTest { eNone, ePlain, eFastest };

    explicit CHotPixelNr(const sHotPixelNrParams& params);
    ~CHotPixelNr();

    void SetPreTest(ePreTest preTest) { fPreTest = preTest; }

    // One pass; false (pixels unchanged) without pixels or when the snapshot cannot be made.
    bool RunPass();
    bool RunCFShotPass();
    sHotPassLimits PassLimits() const;

    // Stand-in: logs that spot detection is not built and finds no spot; replaced by the UHotPixelNr family.
    int32_t SpotDetect();
    int32_t SpotSearch(int32_t cx, int32_t cy, int32_t r, const CMosaicImage* source);

    // Screening of one non-zero sample. p reads the snapshot, q writes the live mosaic; green is
    // the colour index of a green candidate (1 on the red rows, 2 on the blue rows).
    void ScreenRBPixel(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow, int32_t hotLevel,
                       const sHotOutput& q);
    void ScreenRBPixelExtended(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                               int32_t hotLevel, const sHotOutput& q);
    void ScreenGreenPixel(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow, int32_t hotLevel,
                          const sHotOutput& q, int32_t green);
    void ScreenGreenPixelCF(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                            int32_t hotLevel, const sHotOutput& q, int32_t green);
    void ScreenGreenPixelExtended(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                                  int32_t hotLevel, const sHotOutput& q, int32_t green);
    void ScreenGreenPixelExtendedCF(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                                    int32_t hotLevel, const sHotOutput& q, int32_t green);

    int32_t fW2;

private:
    ePreTest fPreTest = ePreTest::eFastest;
    bool Pass(bool cfShot);
};
