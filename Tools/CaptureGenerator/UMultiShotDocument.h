#pragma once
// Multi-shot VXF documents of a known full-colour scene, as the camera road stores a sensor-shift
// capture: every sensor position holds one sample per shot (4, 6 or 16, uncompressed or lossless),
// or the merged picture (three samples per position); with the level table, the bad columns, the
// blemish list, the black frame's hot pixels and the shot positions in the maker note, the shot
// count and positions in tag 33 and in the buffer record of the source record, and the stored
// previews. The same scene also comes as a single-shot document of shot 0. Laid out by the
// generator's own TIFF emitter from the byte layouts alone; the same parameters give the same bytes.
//
// Where each shot looks. The scene is a function of the output grid, the grid of the developed
// picture: the sensor grid for four shots, twice as fine along both axes for six and sixteen. The
// sample of shot k at sensor position (x, y) is the scene's channel of that position's colour
// site (red at even column and row, blue at odd column and row, green elsewhere) at the output
// point (t x + fOffsetX[k], t y + fOffsetY[k]), t the output pixels per sensor pixel, moved by the
// shot's misregistration when it has one. The offsets are those the development's routing of
// stored shots implies for the positions the documents record (tag 63), so the developed picture
// is the scene pixel for pixel. Merged documents hold at output point (X, Y) the scene as the
// capture road merges it: for four shots shot s's sample of sensor position (x, y) lands at
// (x + s / 2, y + s mod 2); for sixteen at (2x + dx, 2y + dy) with dx 2 for bit 1 and 1 for bit 3
// of s, and dy 1, 3, 0 or 2 by bits 0 and 2 (greens of two shots averaged); six shots merge to the
// scene itself.
#include "UTiffEmitter.h"

#include <cstdint>
#include <string>
#include <vector>

struct sShotMisregistration {
    int32_t fShot = 0;
    double fDx = 0, fDy = 0;        // output pixels, added to the point the shot looks at
};

struct sMultiShotParameters {
    uint32_t fSeed = 1;
    int32_t fShots = 4;                 // 4, 6 or 16
    int32_t fWidth = 64;                // sensor positions; even, 16 to 8192
    int32_t fHeight = 48;
    bool fLossless = false;             // data formats 10, 8 and 12 instead of 9, 7 and 11
    bool fMerged = false;               // three samples per position (data format 5)
    bool fSingleShot = false;           // shot 0 alone as a single-shot mosaic document
    bool fBigEndian = false;
    bool fLevels = false;               // per-shot, per-site level changes, recorded in tag 59
    bool fTexture = false;              // the scene is a colour field alone, all over,
    int32_t fTextureScale = 1;          // changing from cell to cell of this many output pixels
    std::vector<sShotMisregistration> fMisregistration;
    std::vector<int32_t> fBadColumns;   // sensor columns whose samples are wrong in every shot (tag 60)
    int32_t fBlemishes = 0;             // sensor pixels stuck high in every shot (tag 61)
    int32_t fHotPixels = 0;             // sensor pixels with dark current, from the black frame (tag 62)
    int32_t fBlackLevel = 0;            // added to every sample; BlackLevel when not 0
    int32_t fSensorType = 7;
    int32_t fBackModel = 20;
    uint32_t fSerial = 2002;
    uint32_t fIso = 100;
    uint32_t fReservedGap = 10240;
};

struct sMultiShotDocument {
    std::vector<uint8_t> fBytes;
    int32_t fDataFormat = 0;            // raw data format code of the raw directory
    int32_t fSamplesPerPosition = 0;
    int32_t fRawWidth = 0, fRawHeight = 0;   // the raw directory's size
    int32_t fOutputWidth = 0, fOutputHeight = 0;   // the developed picture's size
    int32_t fStep = 1;                  // output pixels per sensor pixel
    int32_t fOffsetX[16] = {}, fOffsetY[16] = {};
    std::vector<uint16_t> fSamples;     // the raw samples, row by row, the samples of a position together
    std::vector<int32_t> fLevelTable;   // tag 59: 64 offsets, 64 multipliers, 64 divisors (empty: none)
    std::vector<int32_t> fPositions;    // tag 63 as pairs (x, y)
    std::vector<int16_t> fBlemishList;  // tag 61
    std::vector<uint16_t> fHotPixelList; // tag 62
    std::vector<std::pair<int32_t, int32_t>> fBlemishes, fHotPixels;   // (column, row)
    std::string fTruth;                 // the scene's description as JSON text
};

// The scene at output point (u, v), channel 0 red, 1 green, 2 blue, for the seed and the output
// size: smooth fields, sharp (pixel-area) edges, a field of colour changing from pixel to pixel,
// and strokes one pixel wide. Continuous in u and v (bilinear between whole pixels in the
// coloured field), so misregistered shots sample it anywhere.
double MultiShotScene(uint32_t seed, int32_t outputWidth, int32_t outputHeight, double u, double v, int32_t channel);
// The colour field alone, in cells of `scale` output pixels (1: from pixel to pixel).
double MultiShotTexture(uint32_t seed, double u, double v, int32_t channel, int32_t scale = 1);

// The scene as whole 16-bit values at the output grid's pixels, with a margin of kTruthMargin
// pixels on every side (the shots look a little beyond the picture): interleaved red, green and
// blue, row by row, (outputWidth + 2 margin) x (outputHeight + 2 margin) pixels.
constexpr int32_t kTruthMargin = 4;
std::vector<uint16_t> MultiShotTruth(uint32_t seed, int32_t outputWidth, int32_t outputHeight, bool texture = false,
                                    int32_t textureScale = 1);

// Builds the document; 0, or kErrInvalidArgument with `error` saying why.
int32_t MakeMultiShotDocument(const sMultiShotParameters& parameters, sMultiShotDocument& result,
                              std::string* error = nullptr);

// The same four shots as a four-frame pixel-shift file of another make for an outside developer:
// a plain TIFF of width x height pixels of four 16-bit samples, red, green of the red row, green
// of the blue row and blue, each taken by the shot whose colour site lands there, in that make's
// 14-bit range (black 512, scene levels divided by 4), with the make and model of a camera whose
// files carry frames so. 0, or kErrInvalidArgument for other shot counts, a merged or single-shot
// request.
int32_t MakePixelShiftFrames(const sMultiShotParameters& parameters, std::vector<uint8_t>& bytes,
                             std::string* error = nullptr);

// Writes the scene beside a document: STEM.json (the description) and STEM.rgb (MultiShotTruth as
// little-endian 16-bit values). 0 or a failure code.
int32_t WriteMultiShotTruth(const std::string& stem, const sMultiShotParameters& parameters,
                            const sMultiShotDocument& document);
