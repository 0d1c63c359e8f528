#pragma once
// Hot-pixel and cosmic-ray repair over the shots of a multi-shot capture before they are merged.
// The buffer interleaves the shots per pixel: sample s of pixel x in row y lies at
// (y x width + x) x shots + s. Every decision of one shot is taken from that shot's own mosaic,
// through the same screening, limits, tests and fill as the single-shot pass, reached with a
// sample step of the shot count. The capture's black frame adds a list of pixels known hot.
//
// The list is the maker note's tag 62 as the loader keeps it in the crop: per sensor row from
// row 0 a count n, then n sensor column numbers, unsigned 16-bit. For 6- and 16-shot buffers the
// caller halves the rectangle before building the object, so fLeft and fTop are in the list's
// units. Every read of the list stays within its size; a record that runs past the end ends it.
#include "UHotPixelNr.h"

#include <atomic>
#include <cstdint>

class CXRect;

// The constructor's arguments under their names. fWidth counts pixels per row here.
struct sHotPixelMultiNrParams : sHotPixelNrParams {
    int32_t fShots = 0;   // samples per pixel, one per shot
    // The black frame's hot pixels, per sensor row from row 0: a count n, then n sensor column
    // numbers. Not owned; may be null. fBlackHotPixelsSize counts its 16-bit words.
    const uint16_t* fBlackHotPixels = nullptr;
    int32_t fBlackHotPixelsSize = 0;
    int32_t fLeft = 0;           // sensor column of buffer column 0
    int32_t fTop = 0;            // sensor row of buffer row 0
    int32_t fActiveWidth = 0;    // accepted, changes nothing
    int32_t fActiveHeight = 0;   // rows from this one on take no black-list record
};

// The process-wide counter that numbers the dumps of the multi-shot sweeps.
std::atomic<int32_t>& HotPixelMultiDumpCounter();

// The ISO value and the gain code, which counts twelfths of a stop from code 24 at ISO 50.
int32_t IsoToGainCode(int32_t iso);
int32_t GainCodeToIso(int32_t code);

// The sweep's six levels.
struct sHotMultiLevels {
    int32_t fStepBase;
    int32_t fStepHigh;
    int32_t fMinStep;
    int32_t fHotLevel;
    int32_t fStepLow;
    int32_t fFillLevel;
};

class CHotPixelMultiNr : public CHotPixelScreening {
public:
    // Checks nothing; a buffer without samples or a geometry without pixels is found by Run and
    // CosmicRayDetect, which then log and touch nothing.
    explicit CHotPixelMultiNr(const sHotPixelMultiNrParams& params);
    ~CHotPixelMultiNr();

    // The hot-pixel sweep over every shot; false (nothing changed) without samples.
    bool Run();
    // Finds samples far brighter in one shot than in the others of their pixel; those with a
    // partner of the same shot nearby are repaired from the other shots. The number of clusters
    // formed, or -1 without samples or when too many candidates were found and
    // discardWhenTooMany asked to give up (nothing changed then).
    int32_t CosmicRayDetect(bool discardWhenTooMany);
    sHotMultiLevels Levels() const;
    // The most candidates the detection keeps searching with over a mosaic of width x height pixels.
    static int64_t CosmicCandidateLimit(int32_t width, int32_t height);

    // Screening of one non-zero sample of one shot: p reads the snapshot, q writes the caller's
    // buffer; green is 1 for a green on a red row, 2 for one on a blue row.
    void ScreenRBPixel(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow, int32_t hotLevel,
                       const sHotOutput& q, bool blackListed);
    void ScreenRBPixelExtended(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                               int32_t hotLevel, const sHotOutput& q, bool blackListed);
    void ScreenGreenPixel(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow, int32_t hotLevel,
                          const sHotOutput& q, bool blackListed, int32_t green);
    void ScreenGreenPixelExtended(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                                  int32_t hotLevel, const sHotOutput& q, bool blackListed, int32_t green);

    // Accessors at sample s of pixel (x, y): in the caller's buffer, and in another buffer of the
    // same layout.
    sHotSamples SamplesAt(const uint16_t* buffer, int32_t x, int32_t y, int32_t s) const;
    sHotOutput OutputAt(uint16_t* buffer, int32_t x, int32_t y, int32_t s) const;

    const uint16_t* fBlackHotPixels;
    int32_t fBlackHotPixelsSize;
    int32_t fLeft;
    int32_t fTop;
    int32_t fActiveHeight;
    int32_t fStepX2;
    int32_t fStepX4;
    int32_t fStepY2;
    int32_t fStepY4;
    // Rows the sweep decides from one copy of their neighbourhood (rounded up to an even count),
    // so that it holds a window of rows instead of a copy of the whole buffer; 0 copies the whole
    // buffer at once. The repairs are the same for every count.
    int32_t fBandRows = 64;

private:
    bool HasGeometry(const char* caller) const;
    // False (nothing changed) when the window of rows cannot be had.
    bool Sweep(uint16_t* target, const sHotMultiLevels& l);
};
