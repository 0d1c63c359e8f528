#pragma once
// A custom white: a flat-field reference, a capture of an evenly lit white surface reduced to a
// coarse grid of tiles, each holding the mean R, G1, G2, B levels of its area. Dividing the
// reference's levels by the levels at a point gives the gains that take the colour cast and the
// light fall-off out of a later capture at that point.
//
// Every image's adjustment record holds one, persisted nested under "CustomWhite". The stream
// form is the version byte alone; the content travels in the keyed form.
//
// Gain maps are owned float arrays of columns x rows points, row-major, four floats a point:
// R, G1, G2, B gains (four-channel maps) or R, G, B gains and a constant fourth entry (RGB maps).
#include "UStreamable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CCameraImage;
class CRawImageFile;
class CXRect;
struct sRawCrop;

// A gain map covering a development crop: grid point (i, j) lies at raw-buffer position
// (fX0 + fSpacingX i, fY0 + fSpacingY j).
struct sCropGain {
    std::unique_ptr<float[]> fGains;
    int32_t fColumns = 0;
    int32_t fRows = 0;
    int32_t fSpacingX = 0;
    int32_t fSpacingY = 0;
    int32_t fX0 = 0;
    int32_t fY0 = 0;
};

// A sample corrected by a custom white's gain around black: truncated, never 65535 (the defect
// mark, which passes unchanged) nor below 0.
uint16_t ApplyCustomWhiteGain(uint16_t sample, double gain, int32_t black);

class CCustomWhite : public CStreamable {
public:
    static constexpr int32_t kGridVersion = 2;   // a grid made by this system
    static constexpr int32_t kOldGridVersion = 1;
    static constexpr int32_t kStitchedVersion = 200;
    // The level every tile of a rejected reference gets: gain 1 everywhere.
    static constexpr uint16_t kCustomWhiteFillLevel = 16384;

    // Status of a calculation.
    enum {
        kStatusAccepted = 0,
        kStatusLoading = 1,   // set before a document is loaded
        kStatusTooDark = 2,
        kStatusTooBright = 3,
        kStatusUnevenColor = 4
    };

    CCustomWhite();
    CCustomWhite(const CCustomWhite& source) = default;
    // A copy turned by the nearest quarter turn of `degrees` (-45 up to 45 is none). The name is
    // not copied.
    CCustomWhite(const CCustomWhite& source, int32_t degrees);
    CCustomWhite& operator=(const CCustomWhite&) = default;
    ~CCustomWhite() override;

    // -1 when the record has no levels; every other key is written all the same.
    int16_t Encode(CKeyCoder& coder) const override;
    // -1 when the grid is empty or the stored levels do not have its size; the other fields
    // are read in both cases.
    int16_t Decode(CKeyCoder& coder) override;

    // Measures a new grid from the single-shot mosaic of a white capture. False, with `status`
    // saying why, for a reference that cannot be used (its tiles are then all the fill level).
    virtual bool Calculate(sRawCrop& crop, int32_t& status);
    // Multiplies the crop's samples by the gains of the grid, in place. False, the crop
    // unchanged, for a record without levels.
    virtual bool CorrectCropMultiSingle(sRawCrop& crop);
    // A gain map over the whole sensor of `ccdType`, one point per 20 pixels, in the given
    // orientation; null without levels.
    virtual std::unique_ptr<float[]> CalculateGainWithAlpha(int32_t& columns, int32_t& rows, int32_t ccdType,
                                                            int32_t orientation);
    // The crop correction of a development crop, through a copy turned to the crop's
    // orientation where the crop's data are turned.
    virtual bool CorrectCrop(sRawCrop& crop);
    // Corrects an interleaved 16-bit RGB preview of width x height in place.
    virtual void PreviewCorrection(uint16_t* rgb, int32_t width, int32_t height, int32_t ccdType, int32_t orientation);
    // The sensor's extent for the crop and the position of tile (0, 0)'s centre in the crop's
    // coordinates.
    virtual void ColsRows(int32_t& columns, int32_t& rows, int32_t& x0, int32_t& y0, const sRawCrop& crop) const;

    // A reference that can correct: a known version, at least 2 x 2 tiles and levels.
    bool IsUsable() const;
    bool HasLevels() const { return !fRGGBData.empty(); }
    // The identity of the reference's effect: 1 with fUseCenterAsRef, 2 with fAdjustColors, 4 with
    // fAdjustLight, plus the sum of all levels, wrapping in 32 bits.
    int32_t GetChecksum() const;

    // Replaces the grid; `levels` holds width x height x 4 values (R, G1, G2, B per tile).
    void SetGrid(int32_t width, int32_t height, std::vector<uint16_t> levels);

    // The normalised reference levels: the mean of all tiles, or of the 2 x 2 centre tiles with
    // fUseCenterAsRef. Equal weights count the two greens fully in the normalisation.
    void GetReferenceLevels(double levels[4], bool equalWeights) const;
    // The normalised levels at (x, y), metres from the grid centre, interpolated between tiles
    // and held at the edge tiles outside the grid.
    void GetLevelsAt(double levels[4], bool equalWeights, double x, double y) const;
    // The gain map of columns x rows points centred on the sensor, turned from the grid's
    // orientation to `orientation`; the four-channel flag gives R, G1, G2, B gains (with equal
    // weights), else R, G, B and 1.0. Points lie a tile apart with `tileSpacing`, else spread
    // over the image height of the CCD type. From version 2 no gain is below 1. Null without a
    // grid the map can be made from (logged).
    std::unique_ptr<float[]> CalculateGain(int32_t columns, int32_t rows, int32_t ccdType, int32_t orientation,
                                           bool fourChannels, bool tileSpacing) const;

    // Tile measurement of a mosaic whose first tile starts at `data`; see Calculate.
    bool CalculateDataFromBayer(const uint16_t* data, int32_t rowLength, int32_t& status, int32_t black);
    // Loads a document's whole raw image and calculates the grid from it.
    bool CalculateFromImageFile(CRawImageFile* document, CCameraImage* cameraImage, int32_t& status);
    // The gain map covering the crop rectangle `rect`, extended by edge entries where the crop
    // reaches beyond the grid. False without levels.
    bool PrepareCropGain(sRawCrop& crop, const CXRect& rect, sCropGain& gain) const;
    // The crop rectangle clipped to the sensor, and the data position of its first sample.
    void ClipRotatedCrop(CXRect& rect, const sRawCrop& crop, uint16_t*& data) const;
    // Frames four tiles near the corners of the grid in the crop's samples, to check by eye
    // where the grid lies.
    void MarkTiles(sRawCrop& crop) const;

    // Developer dumps: the levels as 16-bit little-endian values, and a gain map as 16-bit RGB
    // (gain x 2048, 65535 for 32 and more). Nothing is written when the file cannot be made.
    void DumpRGGBData(const std::string& path) const;
    static void DumpGainMap(const std::string& path, const float* gains, int32_t columns, int32_t rows,
                            bool rgbEntries);

    int32_t fVersion = kGridVersion;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fCenterX = -1;
    int32_t fCenterY = -1;
    int32_t fOrientation = 0;
    int32_t fTileSize = 100;   // never persisted
    double fHSize = 0.0;
    double fVSize = 0.0;
    std::vector<uint16_t> fRGGBData;
    std::string fName;
    bool fUseCenterAsRef = false;
    bool fAdjustColors = true;
    bool fAdjustLight = false;

protected:
    // The whole-grid mean and per-tile colour checks of a measured grid, with their status;
    // `acceptAnyway` keeps the levels and answers true whatever the checks say.
    bool CheckMeasuredGrid(int32_t& status, bool acceptAnyway);
    void Normalize(double levels[4], bool equalWeights) const;
    void FillLevels();
    // Whether the grid's levels, extent and sizes describe a map; logs why not.
    bool CanMakeMap(const char* caller) const;
    // The correction itself, on the rectangle `rect` (the crop's own, or its half for planar
    // data of more than five samples).
    bool CorrectCropRect(sRawCrop& crop, const CXRect& rect);

};
