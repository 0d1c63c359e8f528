#pragma once
// The custom white of the sensors stitched from segments (CCD types 12 and 14): three vertical
// seams and one horizontal seam cross the image area. Its grid is measured in tiles of 47 x 34
// pixels laid so that every seam falls on a tile edge, and the crop correction never blends gains
// across a seam. It keeps the older custom white it was converted from, so that the conversion
// can be undone. Stored like the base record, with version 200.
#include "UCustomWhite.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CMosaicImage;
class CXRect;
struct sCwSmlData;

class CCustomWhiteTS60 : public CCustomWhite {
public:
    static constexpr int32_t kTileSizeX = 47;
    static constexpr int32_t kTileSizeY = 34;
    static constexpr int32_t kFirstStitchRow = 3398;
    static constexpr int32_t kFullWidth = 9044;    // the raw mosaic the seam bands are cut from
    static constexpr int32_t kFullHeight = 6732;
    static constexpr int32_t kRawFileWidth = 9216;   // the raw frame read under "CwReadRaw"
    static constexpr int32_t kRawFileHeight = 7170;

    CCustomWhiteTS60();
    // A conversion (asCopy false: the older record is kept as parent) or a copy (asCopy true:
    // the name and the seamless preview gain are kept, no parent), turned by `degrees`.
    CCustomWhiteTS60(const CCustomWhite& source, int32_t degrees, bool asCopy);
    CCustomWhiteTS60(const CCustomWhiteTS60&) = delete;
    CCustomWhiteTS60& operator=(const CCustomWhiteTS60&) = delete;
    ~CCustomWhiteTS60() override;

    // Hands the record this one was converted from to the caller; null (logged) when there is
    // none or it was handed over before.
    std::unique_ptr<CCustomWhite> RestoreParams();
    // True from version 200; else logged and set to 200, false.
    bool CheckSanity();

    bool Calculate(sRawCrop& crop, int32_t& status) override;
    bool CorrectCropMultiSingle(sRawCrop& crop) override;
    void ColsRows(int32_t& columns, int32_t& rows, int32_t& x0, int32_t& y0, const sRawCrop& crop) const override;
    std::unique_ptr<float[]> CalculateGainWithAlpha(int32_t& columns, int32_t& rows, int32_t ccdType,
                                                    int32_t orientation) override;
    // The preview map over the tile grid (RGB entries); the spacings in sensor pixels go to the
    // non-null pointers. The sizes are answered also when there are no levels.
    std::unique_ptr<float[]> CalculateGainWithAlpha(int32_t& columns, int32_t& rows, int32_t ccdType,
                                                    int32_t orientation, double* spacingX, double* spacingY);
    // The tile map and then, once, the stored seamless gain, neither blended across a seam.
    void PreviewCorrection(uint16_t* rgb, int32_t width, int32_t height, int32_t ccdType, int32_t orientation) override;
    // Stores a copy of `count` floats as the seamless preview gain (none for 0).
    void SetPreviewGainAndSize(const float* gain, uint64_t count);

    // Measures the grid of 47 x 34 tiles whose tile (0, 0) starts at column offsetX and row
    // offsetY of the crop at `data` (fBayerWidth x fBayerHeight samples); see Calculate.
    bool CalculateDataFromBayer(const uint16_t* data, int32_t rowLength, int32_t& status, int32_t black,
                                int32_t offsetX, int32_t offsetY);
    // The normalised levels of tile (column, row), not interpolated.
    void GetTileLevels(double levels[4], int32_t column, int32_t row, bool equalWeights) const;
    // A map of one point per tile, columns x rows x 4 floats, turned to `orientation`; null
    // without levels or below version 200.
    std::unique_ptr<float[]> CalculateGain(int32_t columns, int32_t rows, int32_t orientation, bool fourChannels);
    // The gain map covering the crop, extended to the right and downwards by edge entries.
    bool CorrectCropData(const sRawCrop& crop, std::unique_ptr<float[]>& gains, float*& gainStart, int32_t& tileWidth,
                         int32_t& tileHeight, int32_t& columns, int32_t& x0, int32_t& y0, int32_t& rows,
                         int32_t& offsetX, int32_t& offsetY);

    bool GetX0Y0(double& x0, double& y0, int32_t orientation) const;
    bool GetX0Y0Ci(double& x0, double& y0, double& scaleX, double& scaleY, int32_t orientation) const;
    // Four seam positions along x, then four along y, in tiles; 65535 where there is no seam.
    std::unique_ptr<int32_t[]> GetStitchCoords(int32_t orientation) const;

    // The level step across the seam of a band, per Bayer channel, as factor profiles along the
    // seam: near[k][x] for the rows above (columns left of) the seam at `seam`, far[k][x] for the
    // rows (columns) from it on; each array holds one entry per plane column (row) of the band.
    // Multiplying both sides by their factors brings them to one level; 1.0 where nothing can be
    // measured. The level windows along the seam never reach across the seams crossing the band
    // at `crossings` (band columns, or rows, where the step changes). False, the tables untouched,
    // for a band without pixels.
    static bool SeamLessVert(const CCustomWhiteTS60& cw, const CMosaicImage& band, int32_t seam, double* nearTable[4],
                             double* farTable[4], const std::vector<int32_t>& crossings = {});
    static bool SeamlessHori(const CCustomWhiteTS60& cw, const CMosaicImage& band, int32_t seam, double* nearTable[4],
                             double* farTable[4], const std::vector<int32_t>& crossings = {});

    // Applies the factor profiles of the four seams (0 the horizontal one, then the vertical ones;
    // four Bayer channels each) to a 16-bit mosaic of the rectangle `rect`, full at each seam and
    // fading over a band on each side. The arrays are indexed from their seam band's origin and
    // clamped to the last index given. Samples of 65535 and 65534 (defect and saturation marks)
    // stay; corrected samples end at 65534. False, nothing changed, when a near-side array is
    // missing.
    static bool CWSeamlessCorrect(const CCustomWhiteTS60& cw, const CXRect& rect, uint16_t* buffer, int32_t lastIndex0,
                                  int32_t lastIndex13, const double* const nearTable[4][4],
                                  const double* const farTable[4][4]);

    // The same blend on a texture of one texel per gain tile (R, G, B first, `channels` floats a
    // texel) in the rectangle `rect` of the tile grid: per-texel factors of R, G and B, indexed by
    // texel column (seam 0) or row, clamped to the lengths given; channels after B of a
    // corrected texel become 1.0. False, nothing changed, when a near-side array is missing.
    static bool CWSeamlessCorrectRGBA(const CCustomWhiteTS60& cw, const CXRect& rect, float* texture, int32_t length0,
                                      int32_t length13, const double* const nearTable[4][3],
                                      const double* const farTable[4][3], int32_t channels);

    // Measures the four seams on the seam bands of `data` (after this custom white's own crop
    // correction of each band) and blends the step out of the crop's 16-bit mosaic `buffer` of
    // the rectangle `rect`. Consumes the seam data in every case; false without them.
    bool CorrectSeams(const CXRect& rect, uint16_t* buffer, sCwSmlData* data, int32_t ccdType);
    // The older way: measures each seam on the crop itself (a 16-bit mosaic of width x height,
    // red first), the horizontal one at `seamRow` and then `columnCount` vertical ones, and blends
    // each step out. A seam whose measuring lines or blend band the crop does not hold is left,
    // logged. Answers whether the last seam measured could be measured.
    bool CorrectSeamsOnCrop(int32_t width, int32_t height, uint16_t* buffer, int32_t seamRow,
                            const int32_t* seamColumns, int32_t columnCount);
    // The seam steps of `data` measured as CorrectSeams does (on a copy: the caller's bands stay
    // as they are) and reduced to a texture of width x height RGBA texels in the orientation
    // `orientation`, one texel a gain tile, 1.0 but at the seams; it replaces the stored seamless
    // preview gain. Null without seam data.
    std::unique_ptr<float[]> CWSeamlessDetect(const sCwSmlData* data, int32_t ccdType, int32_t width, int32_t height,
                                              int32_t orientation);

    // Geometry of the four seam bands (0 the horizontal seam, 1 to 3 the vertical ones) cut from
    // a raw mosaic of width x height; -1 for any other index.
    static int32_t SeamCropX(int32_t index);
    static int32_t SeamCropY(int32_t index);
    static int32_t SeamCropWidth(int32_t index, int32_t width);
    static int32_t SeamCropHeight(int32_t index, int32_t height);

    int32_t fTileSizeX = kTileSizeX;
    int32_t fTileSizeY = kTileSizeY;
    int32_t fBayerWidth = 0;
    int32_t fBayerHeight = 0;
    bool fDumpCW = false;
    bool fMarkStitchCW = false;
    int32_t fLogCW = 0;
    int32_t fStitchCols[3] = {2266, 4522, 6778};
    int32_t fGridOriginX = 0;
    int32_t fStitchLine = 3366;
    int32_t fStitchTileCols[3] = {0, 0, 0};
    int32_t fStitchTileRow = 0;
    std::unique_ptr<CCustomWhite> fParent;
    std::unique_ptr<float[]> fPreviewGain;
    uint64_t fPreviewGainSize = 0;

private:
    // The factor tables of the four seams measured on the bands of `data`, which are corrected
    // in place; 1.0 where nothing could be measured. The lengths are those of seam 0's arrays and
    // of the others'.
    void MeasureSeams(sCwSmlData& data, int32_t ccdType, std::vector<double>& storage, double* nearTable[4][4],
                      double* farTable[4][4], int32_t& length0, int32_t& length13);

    // Guards fPreviewGain and fPreviewGainSize against a replacement while a preview reads them.
    mutable std::mutex fPreviewGainLock;

    void InitParams();
    void ReadDebugKeys();
};
