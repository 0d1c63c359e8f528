#pragma once
// One hot-pixel pass over the raw Bayer mosaic of a single-shot capture (or of a CF shot): the
// pass object derives every threshold once from the capture's noise figures, then screens each
// sample of the mosaic against its neighbourhood, replaces hot and cold samples and fills marked
// (zero) ones, reading from a snapshot and writing into the caller's pixels.
#include "UHotPixelKernels.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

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

// One dark spot of the mosaic: found by the detection, measured and fitted by AddRBSpotData,
// released by SpotCorrect.
struct sSpotData {
    int32_t fX = 0;                 // column and row of the centre
    int32_t fY = 0;
    double fMomentX[3] = {};        // per parity class: sum of dx x sample over the local set / local mean
    double fMomentY[3] = {};        // the same with dy
    double fLocalMean[3] = {};      // per class, the mean of the 5 x 5 local set
    double fBackMean[3] = {};       // per class, the mean of the corner blocks of the 37 x 37 window
    double fRingGain[45];           // gain of each ring of the 17 x 17 window; 1 where the walk never went
    int32_t fPolyDegree = -1;       // the gain surface; -1, 0, -1 and empty when there is none
    int32_t fPolyTermCount = 0;
    double fPolyMeanSqError = -1;
    std::vector<double> fPolyCoef;
    int32_t fRadiusCount = 0;       // square radii entered by the walk: the correction radius
    int32_t fEdgeRing = 0;          // first ring from ring 3 on brighter than the background; 0: none

    sSpotData()
    {
        for (double& g : fRingGain)
            g = 1;
    }
    // B: local means weighted 1, 2, 1; A: the mean square of the six moments over three classes.
    double Brightness() const { return fLocalMean[0] + 2 * fLocalMean[1] + fLocalMean[2]; }
    double Asymmetry() const;
};
using tSpotList = std::list<sSpotData*>;

// The tuning of the candidate test: its defaults, replaced by the debug keys "lowLinfact",
// "lowSdfact" and "vCLim" when they are set.
struct sSpotTuning {
    double fLowLinFact = 0.97;
    double fLowSdFact = 0.5;
    double fVCLim = 0.07;
    static sSpotTuning FromKeys();
};

// Count, sum and sum of squares per parity class of the 37 x 37 window around a position of one
// row, kept as a ring of 37 column slots: a step along the row drops one column and adds one.
// Each column's totals over the window's rows come from running column totals that move down
// one row at a time. All totals are integers, exact in double.
class CSpotWindow {
public:
    // Windows centred on columns firstX to lastX; every window must lie inside the image.
    CSpotWindow(const uint16_t* samples, ptrdiff_t rowStep, int32_t firstX, int32_t lastX);
    // The window around (x, y).
    void Start(int32_t x, int32_t y);
    // On to x + 1.
    void Slide();
    double Count(int32_t c) const { return double(fCount[c]); }
    double Sum(int32_t c) const { return double(fSum[c]); }
    double Squares(int32_t c) const { return double(fSquares[c]); }

private:
    struct sColumn {   // one column over the window's rows, its even and its odd rows apart
        int64_t fCount[2], fSum[2], fSquares[2];
    };
    void MoveColumnsTo(int32_t y);
    void Add(const sColumn& column, int32_t x, int64_t sign);
    const uint16_t* fSamples;
    ptrdiff_t fRowStep;
    int32_t fFirstColumn;
    int32_t fColumnsRow = -1;            // the row the running column totals are centred on
    std::vector<sColumn> fColumns;       // columns firstX - 18 to lastX + 18
    int32_t fX = 0, fFirst = 0;          // centre column and the slot of the leftmost column
    sColumn fSlots[37];
    int64_t fCount[3] = {}, fSum[3] = {}, fSquares[3] = {};
};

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

    // Spot detection after the first pass: finds the dark spots of the whole mosaic (or of the
    // area around (cx, cy) in a copy the caller made), merges near duplicates, fits each a gain
    // surface and brightens it in the pass's pixels. Both return the spots left after merging.
    int32_t SpotDetect();
    int32_t SpotSearch(int32_t cx, int32_t cy, int32_t r, const CMosaicImage* source);
    // Appends the spots centred at x0 <= x < x1, y0 <= y < y1 of source, in scan order.
    static void ScanSpots(const CMosaicImage& source, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                          const sSpotTuning& tuning, tSpotList& list);
    // Merges spots lying within 64 samples in place, deleting the records it drops; the count left.
    static int32_t MergeNearSpots(tSpotList& list);
    // Background means, ring gains and gain surface of one spot, sampled from source.
    void AddRBSpotData(const CMosaicImage& source, sSpotData& spot) const;
    // Its first steps: background means, the walk over the rings and the gain samples
    // (offset x, offset y, gain) the surface is fitted to.
    static void SampleSpotRings(const CMosaicImage& source, sSpotData& spot, std::vector<double>& x,
                                std::vector<double>& y, std::vector<double>& gain);
    // Brightens every spot of the list in the pass's pixels from source's samples and deletes
    // the records (the list keeps its nodes); the number of records handled.
    int32_t SpotCorrect(tSpotList& list, const CMosaicImage& source);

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
    int32_t Spots(int32_t x0, int32_t x1, int32_t y0, int32_t y1, const CMosaicImage& source, const char* caller);
};
