#pragma once
// The correlation demosaic, which the development uses when moire removal is asked for. One
// object turns one 16-bit Bayer mosaic (red at even rows and even columns) into
// interleaved 16-bit RGB: white balance in place, the moire stage (mask and chroma grid), the
// passes that fill the missing colours, and the output gain with its highlight variants. The RGB
// image may be written turned by 90, 180 or 270 degrees; the turn lives in the address steps of
// every pass, so no separate rotation runs.
//
// A 0 in an RGB sample during the passes means "not determined yet"; the later passes fill
// exactly those. Every 16-bit result is stored as 65535 when above, 0 when below, else
// truncated toward zero.
#include "UGeometry.h"

#include <cstdint>

class CGenImage;
class CGridMap;
class CHighlightRecoverer;
class CMosaicImage;
class CRGBImage;
class CTaskQueues;

// The working candidates of one green estimate at a red or blue site, shared by the stick stages
// and the choice among them. Candidates are -1 and costs 10 until computed.
struct sGreenCandidates {
    enum : int32_t { eStraight = 0, eDiagonal = 1, eShort = 2, eFourth = 3 };
    double fGreen[4] = {-1, -1, -1, -1};   // the stage's candidate green
    double fBestCost[4] = {10, 10, 10, 10};
    double fSecondCost[4] = {10, 10, 10, 10};
    int32_t fBest[4] = {-1, -1, -1, -1};
    int32_t fSecond[4] = {-1, -1, -1, -1};
    double fAlpha[4] = {0, 0, 0, 0};
    double fStraightVariation[14];   // -1 until computed
    double fDiagonalVariation[2] = {-1, -1};
    double fDiagonalGreen[2] = {-1, -1};   // G_b and G_o
    double fStickValue[14];                // each straight stick's levelled first sample
    double fStraightCost[14];              // each straight stick's cost
    double fOther = -1;                    // the diagonal stage's other-colour estimate E
    double fRoughness = 0;                 // of the neighbourhood, from the green pass
    bool fFlat = false;
    bool fStraightMatched = false;
    bool fDiagonalMatched = false;   // set only when the diagonal stage ran
    bool fShortMatched = false;      // set only when the short stage ran
    // The running level-matching factors of the site: candidate sticks and companions.
    double fStickFactors[32];
    double fCompanionFactors[64];
    int32_t fStickCount = 0;
    int32_t fCompanionCount = 0;
    sGreenCandidates();
};

// What a stick stage decided for a site: the green, the two direction codes and, when the
// diagonal stage decided, the other colour's estimate (else -1).
struct sGreenDecision {
    double fGreen = -1;
    int32_t fCode[2] = {-1, -1};
    double fOther = -1;
};

// The figures on which the correlation fallback decides, for the tests.
struct sFallbackFigures {
    double fRho = 0;                              // correlation of the near and far samples
    double fLow = 0, fHigh = 0;                   // the bounds the own sample must lie between
    double fTrimmedMeanY = 0, fTrimmedDevY = 0;   // of the eight near samples
    double fTrimmedMeanX = 0, fTrimmedDevX = 0;   // of the sixteen far samples
    int32_t fZeros = 0;                           // near samples that are 0
    bool fRatio = false;                          // the ratio answer was taken
};

// A green site and the RGB pixel that belongs to it. Offsets are (dx, dy); the green at a red or
// blue site and the red at a blue site come from the RGB image, reached with the rotation's steps.
struct sGreenSite {
    const uint16_t* fMosaic = nullptr;
    const uint16_t* fRgb = nullptr;   // the site's pixel
    int32_t fBayerWidth = 0;
    int32_t fRgbColumn = 0;   // RGB samples per mosaic column step
    int32_t fRgbRow = 0;      // RGB samples per mosaic row step
    bool fRedRow = false;     // red left and right of the site, else above and below
    double Green(int32_t dx, int32_t dy) const
    {
        return ((dx + dy) & 1) == 0 ? fMosaic[dy * fBayerWidth + dx] : fRgb[dy * fRgbRow + dx * fRgbColumn + 1];
    }
    double Red(int32_t dx, int32_t dy) const
    {
        const bool redSite = fRedRow ? ((dx & 1) != 0 && (dy & 1) == 0) : ((dx & 1) == 0 && (dy & 1) != 0);
        return redSite ? fMosaic[dy * fBayerWidth + dx] : fRgb[dy * fRgbRow + dx * fRgbColumn];
    }
};

// The stick choice at a green site: best and second stick, their costs, the second's weight and
// whether the sticks are trusted, with the costs and chosen side sticks behind them.
struct sStickChoice {
    int32_t fBest = -1, fSecond = -1;
    double fBestCost = 10, fSecondCost = 10;
    double fWeight = 0;   // of the second stick
    bool fTrusted = false;
    double fCost[14] = {};
    double fVariation[14] = {};   // after the neighbour vote
    int32_t fSide[14] = {};       // the side stick each stick was measured against
};

class CDemosaicCorrelat {
public:
    // Inputs in this order: mosaic width and height (the whole buffer), the mosaic (wrapped;
    // white balance rewrites it), the RGB rectangle (its size is the RGB image's; left and top
    // may be negative), the area's x offset in the mosaic, the total gain (above 0.1), the
    // black standard deviation, the y offset, the rotation (0, 90, 180, 270), the moire level
    // (0..5), the three white-balance gains (kept by pointer), the RGB buffer (wrapped), the
    // highlight level (below 1: none), the clip level (negative: 65535), an optional highlight
    // recoverer, the moire vector switch and the optional progress and stop channel.
    //
    // A total gain of 0.1 or less, another rotation, an RGB rectangle of width 0 at 90 or 270
    // degrees, an empty rectangle, gains without a positive largest one or an output area that
    // does not lie inside the mosaic build a refused object: Run and ShowMosaic log one line and answer false, writing nothing.
    CDemosaicCorrelat(int32_t bayerWidth, int32_t bayerHeight, uint16_t* bayer, const CXRect& rgbRect, int32_t xOffset,
                      double totalGain, double blackSD, int32_t yOffset, int32_t rotation, int32_t moireLevel,
                      const double* gains, uint16_t* rgb, int32_t highlightLevel, int32_t clipLevel,
                      CHighlightRecoverer* recoverer, bool moireSimd, CTaskQueues* queues);
    CDemosaicCorrelat(const CDemosaicCorrelat&) = delete;
    CDemosaicCorrelat& operator=(const CDemosaicCorrelat&) = delete;
    ~CDemosaicCorrelat();

    // The full demosaic; true when every pass succeeded.
    bool Run();
    // Shows the white-balanced mosaic as RGB: each sample in its own channel, the others 0 (or
    // the sample itself when grey), then the output gain.
    bool ShowMosaic(bool grey);

    // The border a development grows its area by for a moire level: 0 for level 0, 16 for 1 to
    // 3, 24 for 4, 32 for 5. Levels outside 0..5 are a caller's error; they log and get the
    // largest margin, so no neighbourhood falls short.
    static int32_t GetExtraMargin(int32_t moireLevel);

    // The rows a pass walks with a mosaic margin and an RGB margin: answers the first mosaic row
    // and gives the end row, the first and end RGB rows and the first xy offset.
    int32_t GetBayerRowRange(int32_t margin, int32_t rgbMargin, int32_t& endRow, int32_t& firstRgbRow,
                             int32_t& rgbRowEnd, int32_t& xyOffset) const;
    // The columns: answers the first column of the row's first colour and gives the first
    // column of the other colour, the end and last columns and the RGB indices.
    int32_t GetBayerColumnRange(int32_t margin, int32_t& firstOtherColumn, int32_t& endColumn, int32_t& lastColumn,
                                int32_t& firstRgbIndex, int32_t& rgbEndIndex, int32_t& rgbEndIndexPlusOne) const;
    // The part of the mosaic the moire analysis looks at, as a new rectangle (the caller's).
    static CXRect* GetMoireWindow(const CXRect& rgbRect, int32_t bayerWidth, int32_t bayerHeight, int32_t rotation);

    // Steps of Run.
    bool Neutralize();
    void RunMoireStage();
    bool NoGradientPass();
    bool GreenAtRed_Pass();
    bool BlueAtRedGreen_Pass();
    bool RedBlueatGreenPass();
    bool DeSatHighCromagradConfigPass();
    bool ApplyOutputGain();
    // The edges of the output area that not every pass walks (six rows at the top and bottom,
    // five more at the bottom at 270 degrees, six columns on the left and eight on the right)
    // take the plain mean of each colour's samples in the 3 x 3 neighbourhood (inside the
    // mosaic), so no sample of the output stays undetermined.
    void FillUnwalkedEdges();
    // The passes' outer band (the unwalked edges above, the first pass's one-sided border means
    // and what the later passes read of them) reaches this many sites into the output area.
    static constexpr int32_t kEdgeBand = 16;
    // Where the mosaic reaches beyond the output area, its outer band of kEdgeBand sites is
    // developed again, as the middle of a larger area without a turn whose own band falls on
    // the mosaic beyond: the edges then get the interior's colours, the interior keeps its
    // samples. The bands are desaturated as the area was (`desaturate`). False only on a stop;
    // a band without memory for its area keeps what it had. Run does this at moire level 0 only:
    // at the others a development's GetExtraMargin covers the band, which is never kept.
    bool DevelopEdgeBands(bool desaturate);
    // The highlight variants of the output gain; answer the number of pixels rescaled.
    int32_t RecoverHighlight(double saturation);                              // plain
    int32_t RecoverHighlight(const int32_t boxes[4][3], double saturation);   // interpolating
    // The colour boxes of the interpolating variant: lo1, hi1, lo2, hi2 as (red, green, blue).
    void ComputeColourBoxes(int32_t boxes[4][3]) const;

    // ---- Stick operations (on stick arrays of doubles held by the caller) ----
    // Level matching of one block of sticks (members 1..8); false when a group was too dark.
    bool MatchStickLevels(int32_t member, double* sticks, double* factors, int32_t& count) const;
    // Deviations and variations of each stick (members 1..6); answers the lowest variation's index.
    int32_t ComputeStickVariation(int32_t member, const double* sticks, double* deviations, double* variations,
                                  int32_t& highest, int32_t& secondLowest) const;
    // The same deviations and variations without the choice among them, for callers that use none.
    void ComputeStickVariations(int32_t member, const double* sticks, double* deviations, double* variations) const;
    // The candidate of the cheapest stick, blended with the second when that is below the
    // threshold (members 1..3).
    double SelectWeightedStickValue(int32_t member, const double* sticks, const double* costs, double& bestCost,
                                    int32_t& best, double& secondCost, double threshold, int32_t& second,
                                    double& alpha) const;
    // Cancels the blend of the vertical and horizontal sticks when one axis is clearly cheaper.
    double ResolveAxisPair(const double* sticks, const double* costs, int32_t best, int32_t second, double& alpha,
                           double value, int32_t& sampleOffset) const;
    // How differently shaped two sticks of `length` samples are, 0..1.
    double StickDissimilarity(const double* a, const double* b, int32_t length) const;
    void StickDissimilarityPair(const double* a, const double* b, const double* c, int32_t length, double& ab,
                                double& ac) const;

    // ---- Green stick stages at a red or blue site (site points at its mosaic sample) ----
    // The straight, diagonal and short stages in turn, then the choice among them; false when
    // none decided and the correlation fallback must.
    bool GreenStickStages(const uint16_t* site, sGreenCandidates& c, sGreenDecision& d) const;
    // The straight stage; false when its level matching found a dark group.
    bool StraightStickStage(const uint16_t* site, sGreenCandidates& c) const;
    // The diagonal stage after a matched straight stage: 1 decided, 0 go on with the short stage.
    int32_t DiagonalStickStage(const uint16_t* site, sGreenCandidates& c, sGreenDecision& d) const;
    // The short stage: 1 decided, 0 go on with the choice among stages, -1 not run (fallback).
    int32_t ShortStickStage(const uint16_t* site, sGreenCandidates& c, sGreenDecision& d) const;
    // Whether the short stage's level matching would find no dark group (when the stage does not run).
    bool ShortSticksLit(const uint16_t* site) const;
    // Whether the short stage's best stick decides: cheap enough and clearly cheaper than the
    // diagonal and straight bests.
    bool AcceptShortCandidate(const sGreenCandidates& c, sGreenDecision& d) const;
    // The choice among the stages' best values: the green, or -1 (nothing written).
    double find_optimal_candidate(sGreenCandidates& c, sGreenDecision& d) const;
    // The blend of the two cheapest of four costed values.
    double Blend4(const double costs[4], const double values[4]) const;

    // ---- Green at red and blue sites ----
    // The green of one red or blue site (site points at its mosaic sample); `other` is the
    // site's third-colour RGB slot, which the diagonal route fills; the codes are the site's two
    // direction-code bytes; ratio and weight the moire guidance.
    uint16_t GreenAtRed(const uint16_t* site, uint16_t* other, uint8_t* codeA, uint8_t* codeB, double ratio,
                        double weight);
    // The last resort: the plain mean m4 of the four greens, or the own sample times a green
    // ratio when it lies between bounds drawn from the 5 x 5 neighbourhood. Writes codes 32 or 33.
    double GreenCorrelationFallback(const uint16_t* site, double m4, bool levelsMatched, double ratio, uint8_t* codeA,
                                    uint8_t* codeB, sFallbackFigures* figures = nullptr) const;
    // A line through the site along which green / own colour is nearly constant while its greens
    // stand apart from those beside it; gives the ratio and the line's direction group.
    bool ChromaRatioMatch(const uint16_t* site, double& ratio, int32_t& direction) const;
    // The moire blend of an interpolated value g with the moire value rg (-1: none).
    double Blend2(double g, double rg, double alpha) const;
    // The moire ratio (green / colour of `channel`) and weight at mosaic site (y, x); the row's
    // grid rows must be set up.
    void MoireGuidance(int32_t y, int32_t x, int32_t channel, double& ratio, double& weight);
    // The moire guidance of a green site (y, x): both ratios, green / red and green / blue, from one
    // pass over the cells around it (a cell the red ratio cannot use is not used for blue either),
    // and one weight. The row's grid rows must be set up.
    void GreenSiteMoireGuidance(int32_t y, int32_t x, double& mGR, double& mGB, double& alpha);
    // The third colour of a red or blue site along the line its code names.
    uint16_t BlueAtRedGreen(const uint16_t* site, const uint16_t* rgbPixel, const uint8_t* code, double ratio,
                            double weight) const;
    // Pulls v toward the green g where one side of the line is neutral and the other is not.
    double DeSatHighCromagrad(double v, double g, double rB, double rC) const;

    // ---- Line and stick choice at green sites ----
    // The ratio line of a green site: line 0..5 and ratio green / red; `set` gives the ratio set.
    bool ChromaRatioMatchGr(const sGreenSite& site, int32_t& line, double& ratio, int32_t* set = nullptr) const;
    // The choice among the 14 sticks of greens; firstCodes are the first direction codes of the
    // neighbours at (0, -1), (-1, 0), (1, 0), (0, 1).
    void ChooseGreenSiteSticks(const sGreenSite& site, const uint8_t firstCodes[4], sStickChoice& choice) const;
    // The distance of two lists of five values, 0..1; 1 when both are 0.
    double LineDistance(const double* s, const double* t) const;
    void LineDistancePair(const double* s, const double* t, const double* u, double& st, double& su) const;
    // The five greens of stick k (0..13) at a green site, in stick order.
    void GreenStickValues(const sGreenSite& site, int32_t k, double values[5]) const;

    // ---- Red and blue at green sites ----
    // The red of a green site: strong moire, the ratio line, or the best two sticks (their
    // estimates mixed by q, the second stick's weight), blended with the moire value g0 / mGR.
    // Writes the two direction codes and leaves the last stick's values in `record`; firstCodes
    // are the first codes of the sites at (0, -1), (-1, 0), (1, 0), (0, 1). `horizontal`: red
    // lies left and right of the site.
    uint16_t RedatGreen(const sGreenSite& site, const uint8_t firstCodes[4], uint8_t* codeA, uint8_t* codeB, double& q,
                        double record[5], double mGR, double alpha, bool horizontal);
    // The blue of the same site from the codes, stick record and q that RedatGreen left.
    uint16_t BlueatGreen(const sGreenSite& site, int32_t codeA, int32_t codeB, const double record[5], double q,
                         double mGB, double alpha, bool horizontal) const;
    // The estimate of the colour along `horizontal` (or vertical) from stick code 0..13.
    double StickEstimate(const sGreenSite& site, int32_t code, const double stick[5], bool horizontal) const;
    // The fallbacks 32 (mean of the two nearest colour samples) and 33 (the green scaled by
    // their ratio), blended with the moire value ret.
    uint16_t GreenSiteFallback(const sGreenSite& site, int32_t code, bool horizontal, double ret, double alpha) const;
    // The desaturation of one site against its neighbours along its code's direction; reads
    // `copy` (the RGB image before the pass), writes fRGBImage. y, x: the mosaic site.
    void DeSatHighCromagradConfig(int32_t y, int32_t x, const uint16_t* copy, uint16_t* pixel);
    // Whether a neighbour's code lies in the same group as the site's.
    static bool MatchConfig(int32_t code, int32_t neighbour);

    // Test hook: makes the direction-code image of a run (2 channels of 8 bits, zeroed).
    static CGenImage* (*sNewGradAB)(int32_t width, int32_t height);
    // Test hook: makes the moire chroma grid of a run (2 float channels in square cells).
    static CGridMap* (*sNewMoireGrid)(int32_t width, int32_t height, int32_t cell);
    // Test hook: copies the RGB image for the desaturation pass (null or invalid: no copy).
    static CGenImage* (*sCopyRGB)(const CGenImage& source);
    // The stick stages and the line and fallback estimates, each as one body with two
    // instances: the plain one and one compiled for AVX2 (taken when sWideSticks is set and the
    // sticks are not scalar), which also takes the four-lane statistics. Both give the same answers.
    bool StraightStickStageBody(const uint16_t* site, sGreenCandidates& c, bool wide) const;
    bool StraightStickStageWide(const uint16_t* site, sGreenCandidates& c) const;
    int32_t DiagonalStickStageBody(const uint16_t* site, sGreenCandidates& c, sGreenDecision& d, bool wide) const;
    int32_t DiagonalStickStageWide(const uint16_t* site, sGreenCandidates& c, sGreenDecision& d) const;
    int32_t ShortStickStageBody(const uint16_t* site, sGreenCandidates& c, sGreenDecision& d, bool wide) const;
    int32_t ShortStickStageWide(const uint16_t* site, sGreenCandidates& c, sGreenDecision& d) const;
    double GreenCorrelationFallbackBody(const uint16_t* site, double m4, bool levelsMatched, double ratio,
                                        uint8_t* codeA, uint8_t* codeB, sFallbackFigures* figures, bool wide) const;
    double GreenCorrelationFallbackWide(const uint16_t* site, double m4, bool levelsMatched, double ratio,
                                        uint8_t* codeA, uint8_t* codeB, sFallbackFigures* figures) const;
    bool ChromaRatioMatchBody(const uint16_t* site, double& ratio, int32_t& direction, bool wide) const;
    bool ChromaRatioMatchWide(const uint16_t* site, double& ratio, int32_t& direction) const;
    bool ChromaRatioMatchGrBody(const sGreenSite& site, int32_t& line, double& ratio, int32_t* set, bool wide) const;
    bool ChromaRatioMatchGrWide(const sGreenSite& site, int32_t& line, double& ratio, int32_t* set) const;
    void ChooseGreenSiteSticksBody(const sGreenSite& site, const uint8_t firstCodes[4], sStickChoice& choice,
                                   bool wide) const;
    void ChooseGreenSiteSticksWide(const sGreenSite& site, const uint8_t firstCodes[4], sStickChoice& choice) const;
    // (Where the processor also has FMA, the stick choice's AVX2 instance is a form of its own on a
    // layout of 16-bit samples, with the same answers; without it the body's.)

    // Test hook: the stick statistics in their scalar form only (the vector form gives the same
    // answers; the tests compare the two).
    static bool sScalarSticks;
    // Test hook: whether the vector form takes four sticks at a time where it can (set when the
    // processor runs AVX2; off, it takes two at a time, with the same answers).
    static bool sWideSticks;

    // ---- Members ----
    double fPassParams[46] = {};
    int32_t fMinWeightSum = 1;
    int32_t fBayerWidth = 0;
    int32_t fBayerHeight = 0;
    CXRect fRgbRect;
    int32_t fRotation = 0;
    int32_t fRgbWidth = 0;
    int32_t fRgbHeight = 0;
    int32_t fRgbXIncrement = 0;
    int32_t fRgbXYIncrement = 0;
    int32_t fRgbYIncrement = 0;
    int32_t fBayerXStart = 0;
    int32_t fBayerYStart = 0;
    int32_t fMaxXBayerRgb = 0;
    int32_t fMaxYBayerRgb = 0;
    int32_t fRgbXStart = 0;
    int32_t fRgbYStart = 0;
    int32_t fRgbXEnd = 0;
    int32_t fRgbYEnd = 0;
    int32_t fBayerLineOffsets[9] = {};
    int32_t fRgbLines1Down[10] = {};
    int32_t fRgb1Left = 0;
    int32_t fRgb1Right = 0;
    int32_t fMoireFullLevel = 26;
    int32_t fMoireLevel = 0;
    int32_t fMoireGridSize = 0;
    const double* fGains = nullptr;
    double fMaxGain = 0;
    double ftotGain = 0;
    int32_t fHighlightMode = 0;
    bool fUseNormGains = false;
    double fHighlightGain = 0;
    int32_t fChannelClip[3] = {};
    int32_t fChannelClip2[3] = {};
    int32_t fClipLevel = 65535;
    CHighlightRecoverer* fHighlightParams = nullptr;
    double fNormGains[3] = {};
    int32_t fPairIndex[6] = {0, 10, 13, 1, 11, 12};
    CGenImage* fGradAB = nullptr;
    CTaskQueues* fTaskQueues = nullptr;
    int32_t fProgressCount = 0;
    bool fMoireOn = false;
    CMosaicImage* fBayerImage = nullptr;
    CRGBImage* fRGBImage = nullptr;
    bool fRunDeSat = false;
    bool fMoireSimd = false;
    bool fNoMaskErosion = true;
    bool fDumpCDM = false;
    CGenImage* fMoireMask = nullptr;
    CGenImage* fMoireChroma = nullptr;
    CGridMap* fMoireGrid = nullptr;

    int64_t fStickStageRuns = 0;      // sites that went through the green stick stages
    bool fRatioClampLogged = false;   // a moire ratio outside its range was clamped and said so
    double fBlackSD = 0;              // input 6, handed to the moire stage
    const char* fRefused = nullptr;   // why the inputs were refused, or null

private:
    // The walk over the red and blue sites shared by the green and the other-chroma passes.
    bool WalkRedBlueSites(bool otherChroma);
    void SetGeometry(int32_t rotation, int32_t width, int32_t height);
    // The output area at (x, y) of the mosaic, its size and turn: every member that places the
    // area's sites in the RGB image.
    void SetArea(int32_t rotation, int32_t x, int32_t y, int32_t width, int32_t height);
    // Runs the passes over the mosaic area from (x0, y0) up to (x1, y1) at no turn and copies
    // the sites from (bx0, by0) up to (bx1, by1) into the output; false only on a stop.
    bool DevelopArea(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t bx0, int32_t by0, int32_t bx1, int32_t by1,
                     bool desaturate);
    // The xy offset of the first row of a walk whose rows start `margin` rows into the area.
    int32_t XYOffsetAt(int32_t margin) const;
    bool IsRefused(const char* caller) const;
    // The offsets of the samples a straight stick stage reads (its sticks, their companions and
    // the partners beside the site, in that order) for the mosaic width they were made for, and
    // of the greens a green site's stick choice reads for the site layout (mosaic width, RGB row
    // and column steps) they were made for: made again when a site comes with another.
    static constexpr int32_t kStraightReads = 14 * 5 + 28 * 5 + 28;
    mutable int32_t fStraightReadWidth = -1;
    mutable int32_t fStraightReads[kStraightReads] = {};
    mutable int32_t fGreenReadLayout[3] = {-1, 0, 0};
    mutable int32_t fGreenReads[14 * 5 + 28 * 5] = {};
    // The diagonal mean and spread around a green site for the no-gradient pass.
    void GetDiagonalStats(const uint16_t* p, int32_t width, bool top, bool bottom, bool left, bool right, bool interior,
                          double& mean, double& spread) const;
};
