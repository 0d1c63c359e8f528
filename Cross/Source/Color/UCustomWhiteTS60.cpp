/*
 * Flat-field correction for a sensor stitched along three vertical seams and one horizontal seam.
 * Calculate averages a white capture into tiles laid out from the first vertical seam,
 * CalculateGain turns their levels into gains, and CorrectCropMultiSingle interpolates those gains
 * over a mosaic without blending across a seam. What step remains at the seams is measured in
 * narrow bands around them: CorrectSeams blends it out of the mosaic, while CWSeamlessDetect
 * stores it as a texture that the next PreviewCorrection uses up. That texture is the state shared
 * between threads and is guarded by fPreviewGainLock. InitParams sets the seam and tile geometry
 * the rest relies on, and debug keys can change many of the constants.
 */
#include "UCustomWhiteTS60.h"

#include "UCustomWhiteSelection.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UGenImage.h"
#include "UGeometry.h"
#include "UMosaicImage.h"
#include "UStatistics.h"
#include "URawCrop.h"
#include "USensorArea.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace {

float TileGain(double reference, double point)
{
    const double gain = reference / point;
    return std::isfinite(gain) && gain > 0.0 ? float(gain) : 1.0f;
}

// Leaves `value` as it was when the key is not set, so callers store their default in it first and
// may ignore the answer.
bool KeyOr(const char* name, double& value)
{
    if (!IsDebugKeySet(name))
        return false;
    value = GetDebugKeyValue(name);
    return true;
}

// A text dump of a float table, one line per row.
void DumpFloatText(const char* name, const float* values, int32_t perRow, int32_t rows)
{
    CDumpFile file(GetDumpFolder() + name + ".txt");
    if (!file.Get())
        return;
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < perRow; ++c)
            std::fprintf(file.Get(), c ? ",%g" : "%g", double(values[size_t(r) * size_t(perRow) + size_t(c)]));
        std::fputc('\n', file.Get());
    }
    file.Commit();
}

// Reads the developers' raw frame into the crop: its rectangle's samples from column left + 10
// and row top + 32 of the file.
bool ReadRawFrame(sRawCrop& crop)
{
    const CXRect& rect = crop.fRawBufferRect;
    if (!crop.fBuffer || rect.IsEmpty() || crop.fWidth < rect.GetWidth())
        return false;
    // The image wraps the crop's own buffer, so the samples read land directly in the crop. The
    // row stride is given in bytes, hence twice the row length for 16-bit samples.
    CGenImage image(rect.GetWidth(), rect.GetHeight(), 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer,
                    crop.fBuffer, crop.fWidth * 2);
    const bool read = image.ReadRaw("redFilt_F11_1_45", rect.fLeft + 10, rect.fTop + 32,
                                    CCustomWhiteTS60::kRawFileWidth, CCustomWhiteTS60::kRawFileHeight);
    if (!read)
        DebugMessage("CCustomWhiteTS60: the raw frame redFilt_F11_1_45 could not be read");
    return read;
}

void DumpCrop(const sRawCrop& crop, const char* name)
{
    if (crop.fBuffer)
        CGenImage::DumpRawBuffer(crop.fWidth, crop.fRawBufferRect.GetHeight(), crop.fBuffer, name, 1, -1);
}

// The crop's four channel planes as name + "Split" + the channel's name. The planes follow the
// sensor's pixel grid: they start at the crop's first even row and column, wherever it starts.
void DumpCropPlanes(const sRawCrop& crop, const char* name)
{
    const CXRect& rect = crop.fRawBufferRect;
    if (!crop.fBuffer || crop.fBufferComponents != 1 || crop.fWidth < rect.GetWidth())
        return;
    // A crop starting at an odd row or column loses that first line, so that the first plane holds
    // even sensor rows and columns. The rest is cut to whole 2 x 2 cells: a crop from column 41
    // that is 100 wide gives dx = 1 and a width of 98.
    const int32_t dx = rect.fLeft & 1, dy = rect.fTop & 1;
    const int32_t width = (rect.GetWidth() - dx) & ~1, height = (rect.GetHeight() - dy) & ~1;
    if (width < 2 || height < 2)
        return;
    // The rows are packed without the crop's padding, because DumpSplit is told only the width and
    // height and no row length.
    std::vector<uint16_t> mosaic(size_t(width) * size_t(height));
    for (int32_t y = 0; y < height; ++y)
        std::copy_n(crop.fBuffer + size_t(y + dy) * size_t(crop.fWidth) + size_t(dx), width,
                    mosaic.begin() + std::ptrdiff_t(size_t(y) * size_t(width)));
    CMosaicImage::DumpSplit(width, height, mosaic.data(), name);
}

}   // namespace

CCustomWhiteTS60::CCustomWhiteTS60()
{
    InitParams();
}

// Builds either a copy (`asCopy`) or a stitched record standing in front of an ordinary one. The
// base constructor brings over the turned grid, then InitParams overwrites the version and tile
// geometry of this object. For that reason the decisions below test source.fVersion and never this
// object's own fVersion.
CCustomWhiteTS60::CCustomWhiteTS60(const CCustomWhite& source, int32_t degrees, bool asCopy)
    : CCustomWhite(source, degrees)
{
    InitParams();
    // Null when the source is a plain CCustomWhite, which has neither a preview gain nor a parent.
    // The lambda below dereferences it unchecked, so both of its callers test it first.
    const auto* stitched = dynamic_cast<const CCustomWhiteTS60*>(&source);
    const auto copyPreviewGain = [&] {
        // Only the source is locked, since a seam detection on it could replace its buffer during
        // the copy. The object under construction is not yet visible to another thread.
        const std::lock_guard<std::mutex> lock(stitched->fPreviewGainLock);
        if (stitched->fPreviewGain && stitched->fPreviewGainSize > 0) {
            fPreviewGainSize = stitched->fPreviewGainSize;
            fPreviewGain = std::make_unique<float[]>(fPreviewGainSize);
            std::copy_n(stitched->fPreviewGain.get(), fPreviewGainSize, fPreviewGain.get());
        }
    };
    // The copy path sets the name, which the turning base constructor leaves out, and returns
    // before fParent is touched. A record made this way therefore has no parent for RestoreParams
    // to hand back.
    if (asCopy) {
        fName = source.fName;
        if (source.fVersion >= kStitchedVersion) {
            if (stitched)
                copyPreviewGain();
            else if (fLogCW > 0)
                DebugMessage("Warning cWTS60 NULL in cpy ctor version=%d", source.fVersion);
        }
        return;
    }
    if (!source.IsUsable())
        return;
    if (source.fVersion == kOldGridVersion || source.fVersion == kGridVersion) {
        // The parent is made from `source` and not from this object, whose version and geometry
        // InitParams has already replaced. It keeps the ordinary grid, turned by the same angle,
        // until RestoreParams gives it back.
        fParent = std::make_unique<CCustomWhite>(source, degrees);
        fParent->fName = source.fName;
        return;
    }
    if (stitched)
        copyPreviewGain();
    if (stitched && stitched->fParent) {
        // A stitched source is not an ordinary grid itself, so its own parent is turned and handed
        // on. The name has to be set by hand again after the turning constructor.
        fParent = std::make_unique<CCustomWhite>(*stitched->fParent, degrees);
        fParent->fName = source.fName;
    } else if (fLogCW >= 1) {
        DebugMessage("CCustomWhiteTS60::CCustomWhiteTS60() suspicious src obj; version is %d", source.fVersion);
    }
}

CCustomWhiteTS60::~CCustomWhiteTS60() = default;

// Called by InitParams and again by Calculate, so a key changed while the program runs takes
// effect with the next measurement. Corrections use the values last read; keys queried directly by
// name elsewhere take effect at once.
void CCustomWhiteTS60::ReadDebugKeys()
{
    fDumpCW = IsDebugKeySet("DumpCW");
    fLogCW = int32_t(GetDebugKeyValue("LogCW"));
    fMarkStitchCW = IsDebugKeySet("MarkStitchCW");
}

// The order matters: the tile sizes must be set before the divisions that use them. Tile k starts
// at fGridOriginX + k * fTileSizeX, which puts the first seam exactly on a tile edge. Were tiles
// 48 columns wide, 2266 would give tile 47 and origin 10, and 10 + 47 * 48 is 2266 again. The
// other seams follow 2256 columns apart, so they share a tile edge when the tile width divides
// 2256.
void CCustomWhiteTS60::InitParams()
{
    fVersion = kStitchedVersion;
    fStitchCols[0] = 2266;
    fStitchCols[1] = 4522;
    fStitchCols[2] = 6778;
    fStitchLine = 3366;
    fTileSizeX = kTileSizeX;
    fTileSizeY = kTileSizeY;
    for (int32_t k = 0; k < 3; ++k)
        fStitchTileCols[k] = fStitchCols[k] / fTileSizeX;
    fStitchTileRow = kFirstStitchRow / fTileSizeY;
    ReadDebugKeys();
    fGridOriginX = fStitchCols[0] % fTileSizeX;
}

// Ownership of the parent passes to the caller, so a second call finds none and returns null. A
// parent that cannot correct is logged but handed over all the same; the caller has to check it.
std::unique_ptr<CCustomWhite> CCustomWhiteTS60::RestoreParams()
{
    if (!fParent) {
        DebugMessage("CCustomWhiteTS60::RestoreParams() parent obj NULL");
        return nullptr;
    }
    if (!fParent->IsUsable())
        DebugMessage("CCustomWhiteTS60::RestoreParams() parent obj not active (!)");
    return std::move(fParent);
}

// False reports that the version was wrong on entry, not that it still is: the version is repaired
// before returning, and a second call answers true.
bool CCustomWhiteTS60::CheckSanity()
{
    if (fVersion >= kStitchedVersion)
        return true;
    DebugMessage("CCustomWhiteTS60::CheckSanity() version is %d", fVersion);
    fVersion = kStitchedVersion;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Measurement

bool CCustomWhiteTS60::Calculate(sRawCrop& crop, int32_t& status)
{
    if (fVersion < kStitchedVersion) {
        DebugMessage("CCustomWhiteTS60::Calculate() version is %d", fVersion);
        return false;
    }
    ReadDebugKeys();
    const CXRect& rect = crop.fRawBufferRect;
    const double pitch = CSensorArea::GetPixelPitch(crop.fCCDType);
    fVersion = kStitchedVersion;
    // Integer division drops the samples that do not fill a tile, so the grid counts whole tiles
    // only. A crop smaller than one tile gives zero here and is refused below.
    fWidth = rect.GetWidth() / fTileSizeX;
    fHeight = rect.GetHeight() / fTileSizeY;
    fBayerWidth = rect.GetWidth();
    fBayerHeight = rect.GetHeight();
    // The extent between the centres of the first and last tile, hence one tile less than the
    // count: a grid of 3 tiles spans 2 tile widths.
    fHSize = double(fTileSizeX) * (fWidth - 1) * pitch;
    fVSize = double(fTileSizeY) * (fHeight - 1) * pitch;
    // The centre is kept in raw-buffer coordinates. ColsRows finds tile (0, 0) by going back half
    // the grid's extent from it, and takes a negative centre to mean that none was recorded.
    fCenterX = (rect.fLeft + rect.fRight) / 2;
    fCenterY = (rect.fTop + rect.fBottom) / 2;
    fOrientation = 0;
    if (fWidth <= 0 || fHeight <= 0 || !crop.fBuffer || crop.fBufferComponents != 1 || crop.fWidth < fBayerWidth) {
        DebugMessage("CCustomWhiteTS60::Calculate: a crop of %d x %d samples (row length %d, %d a pixel) holds no "
                     "tile of %d x %d",
                     fBayerWidth, fBayerHeight, crop.fWidth, crop.fBufferComponents, fTileSizeX, fTileSizeY);
        // Clearing the levels makes HasLevels answer false, so a refused crop cannot leave the
        // grid of an earlier measurement behind with the new extent.
        fRGGBData.clear();
        fWidth = fHeight = 0;
        return false;
    }

    if (IsDebugKeySet("CwReadRaw")) {
        // The dump has to come first, because the read that follows overwrites the crop's samples.
        if (fDumpCW)
            DumpCrop(crop, "BefReadRaw");
        ReadRawFrame(crop);
    }
    if (fDumpCW)
        DumpCrop(crop, "CCWCalc");
    // Sized before the measurement because CalculateDataFromBayer refuses a level table that does
    // not match the grid.
    fRGGBData.assign(size_t(fWidth) * size_t(fHeight) * 4, 0);

    int32_t seams[3];
    for (int32_t k = 0; k < 3; ++k)
        seams[k] = fStitchCols[k] - rect.fLeft;
    // The position of tile (0, 0)'s first sample in the crop's coordinates. Vertically the grid
    // starts one tile early, so that the rows above the first full tile get a tile row of their
    // own. With a remainder of 6, tiles of 32 rows and a crop from row 0, the offset is -26 and
    // tile row 0 averages crop rows 0 to 5.
    int32_t offsetX = fGridOriginX - rect.fLeft;
    int32_t offsetY = (kFirstStitchRow % fTileSizeY) - fTileSizeY - rect.fTop;
    // An even offset keeps the parity counted from the grid equal to the parity of the crop's own
    // rows and columns, on which the channel choice rests. Masking turns -5 into -6, whereas
    // halving and doubling would give -4.
    offsetX &= ~1;   // towards minus infinity in two's complement
    offsetY &= ~1;
    if (fLogCW > 0) {
        DebugMessage("RawBufferRect %d %d %d %d", rect.fLeft, rect.fTop, rect.fRight, rect.fBottom);
        DebugMessage("Stitch Cols Rows calc %d %d %d %d", fStitchLine - rect.fTop, seams[0], seams[1], seams[2]);
    }
    // The marks are written into the very samples measured below, so with this key the levels of
    // the tiles on the seams change too. The horizontal seam is a full line, the vertical ones a
    // dot in every eighth row.
    if (fMarkStitchCW) {
        const int32_t line = fStitchLine - rect.fTop;
        if (line >= 0 && line < fBayerHeight)
            std::fill_n(crop.fBuffer + size_t(line) * size_t(crop.fWidth), fBayerWidth, uint16_t(65535));
        for (int32_t y = 0; y < fBayerHeight; y += 8)
            for (const int32_t column : seams)
                if (column >= 0 && column < fBayerWidth)
                    crop.fBuffer[size_t(y) * size_t(crop.fWidth) + size_t(column)] = 65535;
        if (fDumpCW)
            DumpCrop(crop, "CCWCalcMark");
    }
    return CalculateDataFromBayer(crop.fBuffer, crop.fWidth, status, crop.fInputBlackLevel, offsetX, offsetY);
}

bool CCustomWhiteTS60::CalculateDataFromBayer(const uint16_t* data, int32_t rowLength, int32_t& status, int32_t black,
                                              int32_t offsetX, int32_t offsetY)
{
    if (fVersion < kStitchedVersion) {
        DebugMessage("CCustomWhiteTS60::CalculateDataFromBayer() version is %d", fVersion);
        return false;
    }
    // A tile narrower than two columns would miss two of its four channels. The grid is filled
    // with the neutral level in this case, so that it holds no half-measured values.
    if (fTileSizeX < 2 || fTileSizeX > 128) {
        DebugMessage("CCustomWhiteTS60::CalculateDataFromBayer() fTileSizeX[1]=%d", fTileSizeX);
        FillLevels();
        return false;
    }
    if (!data || fWidth <= 0 || fHeight <= 0 || fRGGBData.size() != size_t(fWidth) * size_t(fHeight) * 4)
        return false;
    // With this key the measured levels are kept whatever the checks find; `status` still reports
    // the finding.
    const bool acceptAnyway = IsDebugKeySet("NoCWchk");
    status = kStatusAccepted;
    bool failed = false;
    for (int32_t ty = 0; ty < fHeight; ++ty)
        for (int32_t tx = 0; tx < fWidth; ++tx) {
            uint64_t sums[4] = {0, 0, 0, 0};
            uint32_t counts[4] = {0, 0, 0, 0};
            // Tiles may reach beyond the crop, as the first tile row normally does, so both loops
            // are clipped and the mean divides by the samples really counted. A tile wholly
            // outside counts none, gets level 0 and fails the range check below.
            const int32_t top = offsetY + fTileSizeY * ty, left = offsetX + fTileSizeX * tx;
            for (int32_t r = std::max(top, 0); r < std::min(top + fTileSizeY, fBayerHeight); ++r) {
                const uint16_t* row = data + size_t(r) * size_t(rowLength);
                for (int32_t c = std::max(left, 0); c < std::min(left + fTileSizeX, fBayerWidth); ++c) {
                    // Sites counted from the grid origin, which lies on an even row and column:
                    // the correction finds the same colour at the same parity.
                    const int32_t channel = 2 * ((r - offsetY) & 1) + ((c - offsetX) & 1);
                    sums[channel] += row[c];
                    ++counts[channel];
                }
            }
            uint16_t* levels = &fRGGBData[(size_t(ty) * size_t(fWidth) + size_t(tx)) * 4];
            for (int32_t c = 0; c < 4; ++c) {
                // The mean is truncated before black is taken off, and a mean below black is held
                // at 0: a mean of 1000 over a black level of 1024 gives -24, hence 0.
                const int64_t mean = counts[c] ? int64_t(sums[c] / counts[c]) - black : 0;
                levels[c] = uint16_t(std::clamp<int64_t>(mean, 0, 65535));
                // A level must lie in 10 to 64999 above black. The status splits the failures at
                // 29999: 65200 is too bright, 5 too dark. The loop runs on, so with several
                // failing tiles the last one decides the status.
                if (levels[c] < 10 || levels[c] > 64999) {
                    status = levels[c] > 29999 ? kStatusTooBright : kStatusTooDark;
                    failed = true;
                }
            }
        }
    bool result = true;
    if (failed) {
        if (!acceptAnyway) {
            FillLevels();
            result = false;
        }
    } else {
        // The colour checks run only when each tile passed the range check, since they would be
        // meaningless on clipped or empty tiles.
        result = CheckMeasuredGrid(status, acceptAnyway);
    }
    if (fDumpCW) {
        CGenImage::DumpRawBuffer(fWidth, fHeight, fRGGBData.data(), "RGGBData", 4, -1);
        CGenImage::DumpRawBuffer(fWidth, fHeight, fRGGBData.data(), "RGBData", 4, 2);
        CGenImage::DumpRawBuffer(fBayerWidth, fBayerHeight, data, "CWBayerInput", 1, -1);
        std::vector<float> levels(fRGGBData.begin(), fRGGBData.end());
        DumpFloatText("CalculateDataFromBayer", levels.data(), fWidth * 4, fHeight);
    }
    return result;
}

// Reads a single tile without interpolation and holds the edge tile outside the grid: column 200
// of a grid 190 wide reads column 189. Maps larger than the grid depend on this. When the table
// does not match the grid, zeros go into the normalisation.
void CCustomWhiteTS60::GetTileLevels(double levels[4], int32_t column, int32_t row, bool equalWeights) const
{
    std::fill_n(levels, 4, 0.0);
    if (fWidth > 0 && fHeight > 0 && fRGGBData.size() == size_t(fWidth) * size_t(fHeight) * 4) {
        column = std::clamp(column, 0, fWidth - 1);
        row = std::clamp(row, 0, fHeight - 1);
        for (int32_t c = 0; c < 4; ++c)
            levels[c] = fRGGBData[(size_t(row) * size_t(fWidth) + size_t(column)) * 4 + size_t(c)];
    }
    Normalize(levels, equalWeights);
}

// Makes one map point per tile: the reference levels divided by the tile's levels, turned to
// `orientation` and then scaled so that no gain lies below 1. The result is null for a record
// without a matching level table or for an unusable map size.
std::unique_ptr<float[]> CCustomWhiteTS60::CalculateGain(int32_t columns, int32_t rows, int32_t orientation,
                                                         bool fourChannels)
{
    const char* names[6] = {"CWmarkX", "CWmarkY", "CWmarkX1", "CWmarkY1", "CWmarkX2", "CWmarkY2"};
    int32_t marks[6];
    for (int32_t k = 0; k < 6; ++k) {
        // An unset mark stays at -10. The pattern reaches at most 2 columns and 6 rows further,
        // which is still negative, so it never meets a map point.
        double value = -10;
        KeyOr(names[k], value);
        marks[k] = int32_t(value);
    }
    if (fVersion < kStitchedVersion) {
        DebugMessage("CCustomWhiteTS60::CalculateGain() version is %d", fVersion);
        return nullptr;
    }
    if (!HasLevels() || fRGGBData.size() != size_t(fWidth) * size_t(fHeight) * 4)
        return nullptr;
    // At four floats a point this limits the map to 1 GiB. The product is taken in 64 bits, so a
    // huge size is refused and cannot wrap round to a small one.
    constexpr int64_t kMostPoints = int64_t(1) << 26;
    if (columns <= 0 || rows <= 0 || int64_t(columns) * rows > kMostPoints)
        return nullptr;

    // The turn is relative to the orientation the grid was measured in. A turn of -90 ends in the
    // last branch below, the same as 270.
    const int32_t turn = orientation - fOrientation;
    double reference[4];
    GetReferenceLevels(reference, fourChannels);
    auto map = std::make_unique<float[]>(size_t(columns) * size_t(rows) * 4);
    const auto isMark = [&](int32_t k, int32_t j) {
        for (int32_t m = 0; m < 3; ++m)
            for (int32_t n = 0; n < 3; ++n)
                if (k == marks[2 * m] + n && j == marks[2 * m + 1] + 3 * n)
                    return true;
        return false;
    };
    // Both start at 1, so the scaling below acts only when some gain is under 1. A map whose gains
    // all exceed 1 keeps them.
    float smallest = 1.0f, largest = 1.0f;
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t k = 0; k < columns; ++k) {
            int32_t column = k, row = j;
            if (turn >= -45 && turn < 45) {
            } else if (turn >= 45 && turn < 135) {
                // `columns` and `rows` are the turned map's size, so the grid's height is
                // `columns` here. With 4 columns, map point (0, 0) reads grid column 0, row 3: the
                // lower left tile moves to the upper left, a clockwise turn.
                column = j;
                row = columns - 1 - k;
            } else if (turn >= 135 && turn < 225) {
                column = columns - 1 - k;
                row = rows - 1 - j;
            } else {
                column = rows - 1 - j;
                row = k;
            }
            double point[4];
            GetTileLevels(point, column, row, fourChannels);
            float* entry = &map[(size_t(j) * size_t(columns) + size_t(k)) * 4];
            if (fourChannels) {
                for (int32_t c = 0; c < 4; ++c)
                    entry[c] = TileGain(reference[c], point[c]);
            } else {
                entry[0] = TileGain(reference[0], point[0]);
                // The greens are added before dividing, which gives one gain for both. Reference
                // greens of 0.5 and 0.5 over point greens of 0.4 and 0.6 give 1, although neither
                // green matches by itself.
                entry[1] = TileGain(reference[1] + reference[2], point[1] + point[2]);
                entry[2] = TileGain(reference[3], point[3]);
                entry[3] = 1.0f;
            }
            // Marked points get a visible tint and skip the search for the extremes, so that a
            // mark does not change the scale of the whole map.
            if (isMark(k, j)) {
                entry[0] *= 2.0f;
                entry[2] *= 0.5f;
                continue;
            }
            for (int32_t c = 0; c < 4; ++c) {
                smallest = std::min(smallest, entry[c]);
                largest = std::max(largest, entry[c]);
            }
        }
    if (fLogCW > 0)
        DebugMessage("CCustomWhiteTS60::CalculateGain() minGain=%g maxGain=%g orientation=%d", double(smallest),
                     double(largest), turn);
    const size_t count = size_t(columns) * size_t(rows) * 4;
    // One divisor for the whole map keeps the ratios between channels and places: with a smallest
    // gain of 0.8, gains of 0.8 and 1.2 become 1 and 1.5. The fourth entry of an RGB map is
    // divided as well and would become 1.25, the same value at each point.
    if (smallest < 1.0f && !IsDebugKeySet("noCWMinGain"))
        for (size_t i = 0; i < count; ++i)
            map[i] /= smallest;
    if (fDumpCW) {
        std::vector<float> fourth(size_t(columns) * size_t(rows));
        for (size_t i = 0; i < fourth.size(); ++i)
            fourth[i] = map[i * 4 + 3];
        CGenImage::DumpFloatBuffer(columns, rows, fourth.data(), "CalcGain", 1, -1, 16384.0f);
        DumpFloatText("CalculateGain", map.get(), columns * 4, rows);
    }
    return map;
}

// ---------------------------------------------------------------------------------------------
// Crop correction

void CCustomWhiteTS60::ColsRows(int32_t& columns, int32_t& rows, int32_t& x0, int32_t& y0, const sRawCrop& crop) const
{
    // On this path the extent is zeroed but x0 and y0 stay as the caller passed them.
    if (fVersion < kStitchedVersion) {
        DebugMessage("CCustomWhiteTS60::ColsRows() version is %d", fVersion);
        columns = rows = 0;
        return;
    }
    const int32_t type = crop.fCCDType;
    columns = CSensorArea::GetImageWidth(type);
    rows = CSensorArea::GetImageHeight(type);
    // The centre of tile (0, 0), half the grid's extent before the recorded centre. With a centre
    // of 1000, 11 tiles and a tile width of 20 this is 1000 - 10 * 20 / 2 = 900. Without a
    // recorded centre the sensor's own image edge stands in.
    x0 = fCenterX < 0 ? CSensorArea::GetImageLeft(type) : fCenterX - (fWidth - 1) * fTileSizeX / 2;
    y0 = fCenterY < 0 ? CSensorArea::GetImageTop(type) : fCenterY - (fHeight - 1) * fTileSizeY / 2;
    if (fLogCW >= 2)
        DebugMessage("CCustomWhiteTS60::ColsRows() cols=%d rows=%d x0=%d y0=%d", columns, rows, x0, y0);
}

// Prepares what CorrectCropMultiSingle needs: the four-channel gain map, widened where the crop
// reaches past the grid, with its size and position. `gains` owns the map and `gainStart` points
// into it, so the pointer is valid only while `gains` lives.
bool CCustomWhiteTS60::CorrectCropData(const sRawCrop& crop, std::unique_ptr<float[]>& gains, float*& gainStart,
                                       int32_t& tileWidth, int32_t& tileHeight, int32_t& columns, int32_t& x0,
                                       int32_t& y0, int32_t& rows, int32_t& offsetX, int32_t& offsetY)
{
    if (fVersion < kStitchedVersion) {
        DebugMessage("CCustomWhiteTS60::CorrectCropData() version is %d", fVersion);
        return false;
    }
    if (!HasLevels()) {
        DebugMessage("CCustomWhiteTS60::CorrectCropData(fRGGBData is NULL");
        return false;
    }
    int32_t sensorColumns = 0, sensorRows = 0;
    ColsRows(sensorColumns, sensorRows, x0, y0, crop);
    tileWidth = fTileSizeX;
    tileHeight = fTileSizeY;
    offsetX = offsetY = 0;
    const CXRect& rect = crop.fRawBufferRect;
    // The centre of the last tile but one. A crop reaching past it gets extra map points, so that
    // interpolation still finds a right and lower neighbour. With tiles of 10, 5 tiles and x0 = 0
    // this is 30; a right edge at 52 adds 22 / 10 + 2 = 4 columns, making 9. The 64-bit sums let
    // the size check below see a huge extent before anything is allocated.
    const int64_t lastX = int64_t(x0) + int64_t(fWidth - 2) * fTileSizeX;
    const int64_t lastY = int64_t(y0) + int64_t(fHeight - 2) * fTileSizeY;
    const int64_t mapColumns = fWidth + (rect.fRight >= lastX ? (rect.fRight - lastX) / fTileSizeX + 2 : 0);
    const int64_t mapRows = fHeight + (rect.fBottom >= lastY ? (rect.fBottom - lastY) / fTileSizeY + 2 : 0);
    constexpr int64_t kMostPoints = int64_t(1) << 26;
    if (mapColumns * mapRows > kMostPoints) {
        DebugMessage("CCustomWhiteTS60::CorrectCropData: a crop of %d x %d needs %lld x %lld gain points",
                     rect.GetWidth(), rect.GetHeight(), (long long)mapColumns, (long long)mapRows);
        return false;
    }
    // Orientation 0 is the one the crop's samples are in, and the four-channel form keeps the two
    // greens apart, as a mosaic needs.
    std::unique_ptr<float[]> grid = CalculateGain(fWidth, fHeight, 0, true);
    if (!grid)
        return false;
    columns = int32_t(mapColumns);
    rows = int32_t(mapRows);
    // When nothing has to be added, the grid's own map is passed on without a copy.
    if (columns == fWidth && rows == fHeight) {
        gains = std::move(grid);
    } else {
        gains = std::make_unique<float[]>(size_t(mapColumns) * size_t(mapRows) * 4);
        for (int64_t r = 0; r < mapRows; ++r) {
            // Points past the grid repeat its last row or column, so the correction runs on at a
            // constant gain out there.
            const int64_t gridRow = std::min<int64_t>(r, fHeight - 1);
            for (int64_t c = 0; c < mapColumns; ++c) {
                const int64_t gridColumn = std::min<int64_t>(c, fWidth - 1);
                std::copy_n(&grid[size_t(gridRow * fWidth + gridColumn) * 4], 4, &gains[size_t(r * mapColumns + c) * 4]);
            }
        }
    }
    gainStart = gains.get();
    return true;
}

// Corrects the mosaic in place with gains interpolated between tile points in both directions, but
// held constant in the cell before each seam. The gain may thus jump at the seam, just as the
// sensor's response does. Earlier versions and grids too small for this layout go to the base
// class.
bool CCustomWhiteTS60::CorrectCropMultiSingle(sRawCrop& crop)
{
    if (fVersion < kStitchedVersion)
        return CCustomWhite::CorrectCropMultiSingle(crop);
    if (fWidth < 190 || fHeight < 197) {
        DebugMessage("Warning! CCustomWhite::CorrectCropMultiSingle Version=%d Width=%d Height=%d", fVersion, fWidth,
                     fHeight);
        return CCustomWhite::CorrectCropMultiSingle(crop);
    }
    std::unique_ptr<float[]> gains;
    float* map = nullptr;
    int32_t tileWidth = 0, tileHeight = 0, columns = 0, rows = 0, x0 = 0, y0 = 0, offsetX = 0, offsetY = 0;
    bool proceed = CorrectCropData(crop, gains, map, tileWidth, tileHeight, columns, x0, y0, rows, offsetX, offsetY);
    const CXRect& rect = crop.fRawBufferRect;
    if (fDumpCW) {
        if (map)
            DumpGainMap(GetDumpFolder() + "CMS.raw", map, columns, rows, false);
        DumpCrop(crop, "BefCW");
        DumpCropPlanes(crop, "BefCW");
    }
    if (IsDebugKeySet("CwReadRaw2")) {
        proceed = proceed && ReadRawFrame(crop);
        if (fDumpCW)
            DumpCropPlanes(crop, "BefCW");
    }
    // An experimental factor on the gains of the one cell row before the horizontal seam; 1 leaves
    // them unchanged.
    double stCF = 1.0;
    KeyOr("stCF", stCF);
    // With this key the crop stays uncorrected but the call still reports success, as the result
    // below shows.
    const bool ignore = IsDebugKeySet("IgnCW");
    // The loops below step through one 16-bit sample per pixel in rows of crop.fWidth, so
    // interleaved data or a row shorter than the rectangle has to be refused first.
    if (proceed && (!crop.fBuffer || crop.fBufferComponents > 1 || crop.fWidth < rect.GetWidth())) {
        DebugMessage("CCustomWhiteTS60::CorrectCropMultiSingle: a crop of %d x %d (row length %d, %d a pixel) is no "
                     "mosaic",
                     rect.GetWidth(), rect.GetHeight(), crop.fWidth, crop.fBufferComponents);
        proceed = false;
    }
    if (proceed && ignore)
        proceed = false;
    else if (proceed) {
        // Samples left of the grid origin have no cell and are left as they are, since the loop
        // over x starts at this column at the earliest.
        const int32_t gx = fGridOriginX;
        int32_t gy = 0, seamRow = fStitchTileRow;
        // A first tile centre above row 1 means that the measured grid began one tile early, as
        // Calculate lays it out. The cells then start one tile above row 0 and the seam lies one
        // map row further on. With y0 = -10 and tiles of 32 rows, gy is -32 and row 0 falls
        // between map rows 1 and 2.
        if (y0 >= 1) {
            if (fLogCW >= 9)
                DebugMessage("Clearing y0 (was %d) buffercrop %d %d %d %d", y0, rect.fLeft, rect.fTop, rect.fRight,
                             rect.fBottom);
        } else {
            gy = -tileHeight;
            seamRow = fStitchTileRow + 1;
            if (fLogCW >= 9)
                DebugMessage("y0=%d (was %d) yM60ScaledStitchRows=%d buffercrop %d %d %d %d", tileHeight, y0, seamRow,
                             rect.fLeft, rect.fTop, rect.fRight, rect.fBottom);
        }
        // The clamp keeps the right and lower neighbours of the outermost cells inside the map.
        const auto at = [&](int32_t i, int32_t j) {
            i = std::clamp(i, 0, columns - 1);
            j = std::clamp(j, 0, rows - 1);
            return map + (size_t(j) * size_t(columns) + size_t(i)) * 4;
        };
        const int32_t black = crop.fInputBlackLevel;
        for (int32_t y = std::max(rect.fTop, gy); y < rect.fBottom; ++y) {
            // Row y lies between map rows index - 1 and index. With gy = 0 and tiles of 32 rows,
            // row 50 gives index 2 and a weight of 18 / 32 = 0.5625 for the lower one.
            const int32_t index = 1 + (y - gy) / tileHeight;   // the grid row of the cell, from 1
            const double fy = double((y - gy) % tileHeight) / tileHeight;
            // The channel comes from the parity of the sensor row and column, not from the
            // position in the crop, so a crop starting at an odd row or column gets the right
            // gains. A row holds only two of the four channels, and `left` and `right` are worked
            // out for those two.
            const int32_t pair = 2 * (y & 1);
            uint16_t* row = crop.fBuffer + size_t(y - rect.fTop) * size_t(crop.fWidth);
            int32_t x = std::max(rect.fLeft, gx);
            while (x < rect.fRight) {
                const int32_t i = (x - gx) / tileWidth;
                const int32_t cellEnd = std::min(rect.fRight, gx + (i + 1) * tileWidth);
                // True for the cell that ends at a vertical seam. It takes its left point's gain
                // throughout, because blending towards the right point would mix in the level of
                // the other side of the seam.
                const bool beforeSeam = std::find(fStitchTileCols, fStitchTileCols + 3, i + 1) != fStitchTileCols + 3;
                double left[2], right[2];
                for (int32_t k = 0; k < 2; ++k) {
                    const int32_t c = pair + k;
                    // The cell row that ends at the horizontal seam takes the gains of its upper
                    // map row alone, for the same reason.
                    if (index == seamRow) {
                        left[k] = stCF * at(i, index - 1)[c];
                        right[k] = stCF * at(i + 1, index - 1)[c];
                    } else {
                        left[k] = (1 - fy) * at(i, index - 1)[c] + fy * at(i, index)[c];
                        right[k] = (1 - fy) * at(i + 1, index - 1)[c] + fy * at(i + 1, index)[c];
                    }
                }
                // `left` and `right` are constant along a row within a cell, so only the
                // horizontal blend is left to do for each sample.
                for (; x < cellEnd; ++x) {
                    const double fx = beforeSeam ? 0.0 : double((x - gx) % tileWidth) / tileWidth;
                    const int32_t k = x & 1;
                    uint16_t& sample = row[x - rect.fLeft];
                    sample = ApplyCustomWhiteGain(sample, (1 - fx) * left[k] + fx * right[k], black);
                }
            }
        }
    }
    // An ignored correction counts as done.
    const bool result = ignore || proceed;
    if (fDumpCW) {
        DumpCrop(crop, "AfterCW");
        DumpCropPlanes(crop, "AfterCW");
    }
    gains.reset();
    // With this key the seams are also measured and blended on the crop itself, after the gains
    // were applied. The positions are converted to the crop's coordinates, and the answer of this
    // pass replaces the result above.
    if (IsDebugKeySet("CWSeamlessOld") && crop.fBuffer && crop.fBufferComponents == 1) {
        const int32_t columns[3] = {fStitchCols[0] - rect.fLeft, fStitchCols[1] - rect.fLeft,
                                    fStitchCols[2] - rect.fLeft};
        return CorrectSeamsOnCrop(crop.fWidth, rect.GetHeight(), crop.fBuffer, fStitchLine - rect.fTop, columns, 3);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Previews

namespace {

// Where the seams lie in a turned preview map and how the map is laid over the preview. An unused
// entry stays at -1, which cannot match, since the lookups ask for the next column or row and that
// is at least 1.
struct sPreviewSeams {
    int32_t fColumns[3] = {-1, -1, -1};   // map columns c whose cell c..c + 1 a seam ends
    int32_t fRows[3] = {-1, -1, -1};
    // The position within the first map cell at which the first pixel lies, in fractions of a
    // cell. A negative start delays the first step to the next cell and extrapolates slightly
    // until then.
    double fStartX = 0, fStartY = 0;
    // Taken off the preview's size in pixels before the map step is computed, which makes the map
    // run slightly faster across the preview.
    double fShrinkX = 0, fShrinkY = 0;
};

bool Listed(const int32_t list[3], int32_t value)
{
    return list[0] == value || list[1] == value || list[2] == value;
}

// Applies an RGB map of columns x rows points to the preview without blending across the listed
// seams.
void ApplySeamAware(uint16_t* rgb, int32_t width, int32_t height, const float* map, int32_t columns, int32_t rows,
                    const sPreviewSeams& seams)
{
    if (!rgb || !map || width <= 0 || height <= 0 || columns < 2 || rows < 1)
        return;
    const double spanX = width - seams.fShrinkX, spanY = height - seams.fShrinkY;
    // Map columns per preview pixel: 200 columns over a width of 402 less 2 give 0.5, so a new
    // column is reached at each second pixel. If the shrink uses up the whole width, a single step
    // crosses the map.
    const double sx = spanX > 0 ? columns / spanX : columns;
    const double sy = spanY > 0 ? rows / spanY : rows;
    const auto point = [&](int32_t c, int32_t r) {
        c = std::clamp(c, 0, columns - 1);
        r = std::clamp(r, 0, rows - 1);
        return map + (size_t(r) * size_t(columns) + size_t(c)) * 4;
    };
    int32_t r = 0;
    double fy = seams.fStartY;
    for (int32_t y = 0; y < height; ++y) {
        // Before a seam row, and in the last row, the weight is zero and row r's gain is held.
        const double w = Listed(seams.fRows, r + 1) || r >= rows - 1 ? 0.0 : fy;
        const auto column = [&](int32_t c, double out[3]) {
            const float* top = point(c, r);
            if (r >= rows - 1) {
                for (int32_t k = 0; k < 3; ++k)
                    out[k] = top[k];
                return;
            }
            const float* bottom = point(c, r + 1);
            for (int32_t k = 0; k < 3; ++k)
                out[k] = (1 - w) * top[k] + w * bottom[k];
        };
        double left[3], right[3];
        column(0, left);
        column(1, right);
        double fx = seams.fStartX;
        int32_t c = 0;
        uint16_t* pixel = rgb + size_t(y) * size_t(width) * 3;
        for (int32_t x = 0; x < width; ++x, pixel += 3) {
            // The same rule across: in the cell before a seam column the left gain is used
            // unmixed.
            const double u = Listed(seams.fColumns, c + 1) || c >= columns ? 0.0 : fx;
            for (int32_t k = 0; k < 3; ++k) {
                const double product = pixel[k] * ((1 - u) * left[k] + u * right[k]);
                pixel[k] = product > 65535.0 ? 65535 : product > 0.0 ? uint16_t(product) : 0;
            }
            fx += sx;
            if (fx >= 1.0) {
                const int32_t n = int32_t(fx);
                c += n;
                if (c < columns - 1) {
                    // A step of several columns takes the gains of the column it lands on.
                    if (n == 1)
                        std::copy_n(right, 3, left);
                    else
                        column(c, left);
                    if (c < columns - 2)
                        column(c + 1, right);
                }
                fx -= n;
            }
        }
        fy += sy;
        if (fy >= 1.0) {
            // Several rows may be passed in one step when the preview has fewer rows than the map.
            // The row stops at the last one, while the fraction is kept for the following pixels.
            if (r < rows - 1)
                r = std::min(r + int32_t(fy), rows - 1);
            fy -= int32_t(fy);
        }
    }
}

}   // namespace

std::unique_ptr<float[]> CCustomWhiteTS60::CalculateGainWithAlpha(int32_t& columns, int32_t& rows, int32_t ccdType,
                                                                  int32_t orientation)
{
    return CalculateGainWithAlpha(columns, rows, ccdType, orientation, nullptr, nullptr);
}

// Gives the RGB gain map of one point per tile over the sensor's image area. The map size and the
// spacing are written even when null is returned; PreviewCorrection relies on that to check a
// stored seam gain when there is no map.
std::unique_ptr<float[]> CCustomWhiteTS60::CalculateGainWithAlpha(int32_t& columns, int32_t& rows, int32_t ccdType,
                                                                  int32_t orientation, double* spacingX,
                                                                  double* spacingY)
{
    if (fVersion > kStitchedVersion) {
        DebugMessage("CCustomWhiteTS60::CalculateGainWithAlpha() version is %d", fVersion);
        return CCustomWhite::CalculateGainWithAlpha(columns, rows, ccdType, orientation);
    }
    const int32_t w = CSensorArea::GetImageWidth(ccdType), h = CSensorArea::GetImageHeight(ccdType);
    // True for an odd number of quarter turns: 90 and 270, and also -90, whose remainder is -1.
    // The tile sizes change places along with the sides.
    const bool sideways = ((orientation / 90) % 2) != 0;
    columns = sideways ? h / fTileSizeY : w / fTileSizeX;
    rows = sideways ? w / fTileSizeX : h / fTileSizeY;
    const double sx = sideways ? fTileSizeY : fTileSizeX, sy = sideways ? fTileSizeX : fTileSizeY;
    if (IsDebugKeySet("useScale20Prev")) {
        columns = ((sideways ? h : w) / 20) & ~1;
        rows = ((sideways ? w : h) / 20) & ~1;
    }
    if (spacingX)
        *spacingX = sx;
    if (spacingY)
        *spacingY = sy;
    if (!HasLevels())
        return nullptr;
    std::unique_ptr<float[]> map = CalculateGain(columns, rows, orientation, false);
    if (!map)
        return nullptr;
    // Puts a huge red gain into one column, a quarter of the way across, in each fourth map row.
    if (fMarkStitchCW)
        for (int32_t r = 0; r < rows; r += 4)
            map[(size_t(r) * size_t(columns) + size_t(columns / 4)) * 4] = 65535.0f;
    if (fDumpCW)
        DumpGainMap(GetDumpFolder() + "Alpha.raw", map.get(), columns, rows, true);
    return map;
}

// Applies up to two maps in turn: the grid's gains, then the seam gain left by CWSeamlessDetect or
// SetPreviewGainAndSize. Both go through ApplySeamAware with the same seam lists, and the stored
// gain is spent by the call whether or not it fits.
void CCustomWhiteTS60::PreviewCorrection(uint16_t* rgb, int32_t width, int32_t height, int32_t ccdType,
                                         int32_t orientation)
{
    if (fVersion > kStitchedVersion) {
        DebugMessage("CCustomWhiteTS60::CalculateGainWithAlpha() version is %d", fVersion);
        CCustomWhite::PreviewCorrection(rgb, width, height, ccdType, orientation);
        return;
    }
    int32_t columns = 0, rows = 0;
    std::unique_ptr<float[]> map = CalculateGainWithAlpha(columns, rows, ccdType, orientation, nullptr, nullptr);
    const int32_t s = fStitchTileRow;
    const int32_t* c = fStitchTileCols;
    sPreviewSeams seams;
    const auto set = [&](std::initializer_list<int32_t> xs, std::initializer_list<int32_t> ys, double fx, double fy,
                         double shrinkX, double shrinkY) {
        // Lists shorter than three leave the remaining entries at -1, which match nothing.
        std::copy(xs.begin(), xs.end(), seams.fColumns);
        std::copy(ys.begin(), ys.end(), seams.fRows);
        seams.fStartX = fx;
        seams.fStartY = fy;
        seams.fShrinkX = shrinkX;
        seams.fShrinkY = shrinkY;
    };
    // The lists are positions in the turned map. At 90 and 270 degrees the horizontal seam becomes
    // a column entry and the vertical seams become row entries. GetStitchCoords gives the same
    // positions with its default offsets, so the two should be changed together.
    switch (orientation) {
    case 270:
        set({s}, {c[0] - 2, c[1] - 2, c[2] - 2}, 0.45, -0.9, 0, 0);
        break;
    case 180:
        set({c[0] - 2, c[1] - 2, c[2] - 2}, {s - 1}, -0.45, -0.9, 2, 1);
        break;
    case 90:
        set({s - 1}, {c[0], c[1], c[2]}, -0.45, 0.9, 0, 0);
        break;
    default:
        set({c[0], c[1], c[2]}, {s}, 0.9, 0.3, 2, 1);
        break;
    }
    // The keys replace the values chosen for the orientation; an unset key leaves its value alone.
    KeyOr("CWPrvOfsX", seams.fStartX);
    KeyOr("CWPrvOfsY", seams.fStartY);
    KeyOr("CWPrvScalX", seams.fShrinkX);
    KeyOr("CWPrvScalY", seams.fShrinkY);

    if (map) {
        if (fDumpCW && rgb)
            CGenImage::DumpRawBuffer(width, height, rgb, "PrevBefCWTS60", 3, -1);
        ApplySeamAware(rgb, width, height, map.get(), columns, rows, seams);
        map.reset();
        if (fDumpCW && rgb)
            CGenImage::DumpRawBuffer(width, height, rgb, "CWTS60Preview", 3, -1);
    } else {
        DebugMessage("CCustomWhite::PreviewCorrection() %s gain is NULL", fName.c_str());
    }
    // The stored gain is taken out whole under the lock: a seam detection replacing it meanwhile
    // never frees what is being applied, and only one preview correction applies it.
    std::unique_ptr<float[]> stored;
    uint64_t storedSize = 0;
    {
        const std::lock_guard<std::mutex> lock(fPreviewGainLock);
        if (fPreviewGain && fPreviewGainSize > 0) {
            stored = std::move(fPreviewGain);
            storedSize = fPreviewGainSize;
        }
        // Pointer and size have to be cleared together. The functions that store a gain allocate
        // only when the count differs from fPreviewGainSize, so a size left standing beside a null
        // pointer would make them copy into null.
        fPreviewGain.reset();
        fPreviewGainSize = 0;
    }
    if (stored) {
        if (storedSize != uint64_t(columns) * uint64_t(rows) * 4) {
            // A gain of another grid would be read beyond its end: dropped.
            DebugMessage("CCustomWhite::PreviewCorrection() seamless gain of %llu floats does not fit %d x %d in %s",
                         (unsigned long long)storedSize, columns, rows, fName.c_str());
        } else {
            if (fDumpCW && rgb)
                CGenImage::DumpRawBuffer(width, height, rgb, "PrevBefSml60", 3, -1);
            ApplySeamAware(rgb, width, height, stored.get(), columns, rows, seams);
            if (fDumpCW && rgb)
                CGenImage::DumpRawBuffer(width, height, rgb, "Sml60Preview", 3, -1);
            if (fLogCW > 1)
                DebugMessage("CCustomWhite::PreviewCorrection() seamless gain %s applied", fName.c_str());
        }
    } else if (fLogCW > 0) {
        DebugMessage("CCustomWhite::PreviewCorrection() seamless gain NULL in %s", fName.c_str());
    }
}

// Copies `count` floats in, and the caller keeps its own array. A buffer of the same size is used
// again, and a count of zero drops the gain. With a null `gain` the buffer is only sized: a new
// one holds zeros, one of equal size keeps its values.
void CCustomWhiteTS60::SetPreviewGainAndSize(const float* gain, uint64_t count)
{
    const std::lock_guard<std::mutex> lock(fPreviewGainLock);
    if (count != fPreviewGainSize) {
        fPreviewGain.reset();
        fPreviewGainSize = count;
        if (count > 0)
            fPreviewGain = std::make_unique<float[]>(count);
    }
    if (count == 0) {
        if (fLogCW != 0)
            DebugMessage("SetPreviewGainAndSize smlGainSize=%d in %s", 0, fName.c_str());
        return;
    }
    if (gain)
        std::copy_n(gain, count, fPreviewGain.get());
}

// ---------------------------------------------------------------------------------------------
// Seam deviation profiles

namespace {

// Seam levels outside this range are not compared. That also rejects the 0 of a missing line and
// the 65535 that stands for an empty window.
constexpr double kSeamLevelMin = 256;
constexpr double kSeamLevelMax = 60000;
// Keeps the spread comparison from dividing by zero, and makes RoundedMean round an exact half
// down.
constexpr double kEpsilon = 1.0 / 8388608.0;   // 2^-23

double KeyValue(const char* name, double fallback)
{
    double value = fallback;
    KeyOr(name, value);
    return value;
}

// Running sums for mean and spread. Mean and Sigma divide by the count, so callers check for an
// empty set first. The values 1 and 3 give a mean of 2 and a sigma of sqrt(10 / 2 - 4) = 1.
struct sWindowStats {
    int32_t fCount = 0;
    double fSum = 0, fSumSquares = 0;
    void Add(double v)
    {
        ++fCount;
        fSum += v;
        fSumSquares += v * v;
    }
    double Mean() const { return fSum / fCount; }
    double Sigma() const
    {
        const double mean = Mean();
        // Rounding can push the variance of nearly equal values just below zero; the square root
        // would then be NaN.
        const double variance = fSumSquares / fCount - mean * mean;
        return variance < 0 ? 0 : std::sqrt(variance);
    }
};

// An empty window gives 65535, which lies above kSeamLevelMax and is therefore counted as invalid
// later. A mean of 10.5 ends just under 11 and is cut to 10.
uint16_t RoundedMean(const sWindowStats& s)
{
    if (s.fCount == 0)
        return 65535;
    const double mean = s.Mean();
    return uint16_t(std::clamp(mean + 0.5 - kEpsilon, 0.0, 65535.0));
}

// The stretch [first, end) of positions between two crossing seams that holds position x
// (crossings in positions).
void Stretch(const std::vector<int32_t>& crossings, int32_t x, int32_t size, int32_t& first, int32_t& end)
{
    // A crossing at x itself opens the stretch that holds x. With crossings at 100 and 300 in a
    // size of 400, x = 100 gives 100 to 300 and x = 99 gives 0 to 100.
    first = 0;
    end = size;
    for (const int32_t c : crossings) {
        if (c <= x)
            first = std::max(first, c);
        else
            end = std::min(end, c);
    }
}

// One algorithm for both seams: `vertical` measures a horizontal seam (lines are plane rows,
// positions plane columns), else a vertical seam (lines are plane columns). Windows along the
// seam stay between the seams crossing it (`crossings`, sample positions along the band), where
// the step changes from one segment to the next.
bool SeamProfiles(const CCustomWhiteTS60& cw, const CMosaicImage& band, int32_t seam, double* nearTable[4],
                  double* farTable[4], bool horizontalSeam, const std::vector<int32_t>& crossings)
{
    // For each channel and position along the seam, the levels a and b beside it are averaged over
    // a window, and d = (a - b) / (a + b) is the relative step. After smoothing, the near side
    // gets the factor 1 - d and the far side 1 + d, so that both meet in the middle. Levels of
    // 1020 and 980 give d = 0.02, and 1020 * 0.98 and 980 * 1.02 are both 999.6.
    if (!band.fBuffer || band.fWidth < 2 || band.fHeight < 2)
        return false;
    CGenImage* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!band.SplitChannels(planes))
        return false;
    // The split planes arrive as raw pointers; they are taken over at once so that they are freed
    // on each way out from here.
    std::unique_ptr<CGenImage> owned[4];
    for (int32_t k = 0; k < 4; ++k)
        owned[k].reset(planes[k]);
    const char* what = horizontalSeam ? "Vert" : "Hori";
    const double thr = KeyValue("SeamlessThr", 0.03);
    const double rejSig = KeyValue("SeamlessRejSig", 1.1);
    const double sdDiffThr = KeyValue("SeamlSdDiffQThr", 0.1);
    const double minSdFact = KeyValue("SeamlminsdFact", 0.1);
    // Half the wide window, in plane samples: the default of 256 gives 128, and the narrow half
    // width q below becomes 32. One plane sample stands for two sensor samples.
    const int32_t t = int32_t(KeyValue("Seamlessfilt0", 256)) / 2;
    const bool noExtr = IsDebugKeySet("SeamlessNoExtr");
    const bool rejXtr2 = IsDebugKeySet("SeamlessRejXtr2");
    const int32_t o = int32_t(KeyValue("SeamSrcLines", 4));
    const int32_t filter = int32_t(KeyValue("Seamlessfilt", 32));
    const int32_t h = filter / 2;
    const int32_t q = t / 4;
    // The first plane line on the far side; the near side ends at p - 1. In a band of 16 rows with
    // the seam at row 8, p is 4, and the default of 4 source lines a side uses the whole band.
    const int32_t p = seam / 2;
    const int32_t planeWidth = planes[0]->fWidth, planeHeight = planes[0]->fHeight;
    const int32_t S = horizontalSeam ? planeWidth : planeHeight;
    const int32_t lines = horizontalSeam ? planeHeight : planeWidth;
    double seamMeans[5][2] = {};
    std::vector<int32_t> planeCrossings;
    // Crossings are halved into plane positions. One at or beyond either end divides nothing and
    // is dropped.
    for (const int32_t c : crossings)
        if (c / 2 > 0 && c / 2 < S)
            planeCrossings.push_back(c / 2);

    // "SeamlessCollapseGG": a fifth pass over the two greens taken as one, their lines merged
    // sample by sample as the rounded mean; where it finds the near side brighter (a positive
    // smoothed deviation v) both greens take 1 - v and 1 + v.
    const bool collapseGreens = IsDebugKeySet("SeamlessCollapseGG");
    std::unique_ptr<CGenImage> greens;
    std::vector<double> greenNear, greenFar;
    if (collapseGreens) {
        greens = std::make_unique<CGenImage>(*planes[1], CGenImage::eAllocateCopy);
        for (int32_t y = 0; y < greens->fHeight; ++y) {
            const auto* g1 = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(planes[1]->fBuffer) +
                                                               int64_t(y) * planes[1]->fRowBytes);
            const auto* g2 = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(planes[2]->fBuffer) +
                                                               int64_t(y) * planes[2]->fRowBytes);
            auto* g = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(greens->fBuffer) +
                                                  int64_t(y) * greens->fRowBytes);
            for (int32_t x = 0; x < greens->fWidth; ++x)
                g[x] = uint16_t((uint32_t(g1[x]) + g2[x] + 1) / 2);
        }
        greenNear.assign(size_t(S), 1.0);
        greenFar.assign(size_t(S), 1.0);
    }

    // The fifth pass, present only with the merged greens, writes into its own tables, which are
    // folded into both greens after the loop.
    for (int32_t k = 0; k < (greens ? 5 : 4); ++k) {
        const CGenImage& plane = k < 4 ? *planes[k] : *greens;
        double* nearOut = k < 4 ? nearTable[k] : greenNear.data();
        double* farOut = k < 4 ? farTable[k] : greenFar.data();
        // Sample at position x along the seam of line `line` across it.
        const auto at = [&](int32_t x, int32_t line) -> double {
            const int32_t row = horizontalSeam ? line : x, column = horizontalSeam ? x : line;
            return reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(plane.fBuffer) +
                                                     int64_t(row) * plane.fRowBytes)[column];
        };
        const auto lineOk = [&](int32_t line) { return line >= 0 && line < lines; };
        std::vector<uint16_t> nearLine(size_t(S), 0), farLine(size_t(S), 0);
        // Starting values are the raw samples of the two lines beside the seam. Positions nearer
        // than q to either end get no window below and keep them. A missing line gives 0, which
        // the level range rejects later.
        for (int32_t x = 0; x < S; ++x) {
            nearLine[size_t(x)] = lineOk(p - 1) ? uint16_t(at(x, p - 1)) : 0;
            farLine[size_t(x)] = lineOk(p) ? uint16_t(at(x, p)) : 0;
        }
        for (int32_t x = 0; x < S; ++x) {
            int32_t first, last;   // window columns first..last - 1
            // The wide window is used where it fits, else the narrow one. With 1000 positions and
            // the defaults, x = 200 averages 72 to 327, while x = 100 averages 68 to 131.
            if (x >= t && x <= S - t - 1) {
                first = x - t;
                last = x + t;
            } else if (x >= q && x <= S - q - 1) {
                first = x - q;
                last = x + q;
            } else {
                continue;
            }
            first = std::max(first, 0);
            last = std::min(last, S);
            // Near a crossing seam the window shrinks to stay centred on x within its stretch,
            // down to the narrow half width; closer still it keeps that width on its own side.
            int32_t lo, hi;
            Stretch(planeCrossings, x, S, lo, hi);
            if (first < lo || last > hi) {
                // With a crossing at 500 and the defaults, x = 550 shrinks to a half width of 50
                // and takes 500 to 599. At x = 510 only 10 would be left, less than q, so the
                // window becomes 500 to 541, off centre but on its own side.
                const int32_t half = std::min({(last - first) / 2, x - lo, hi - x});
                if (half >= q && half > 0) {
                    first = x - half;
                    last = x + half;
                } else {
                    first = std::max(x - std::max(q, 1), lo);
                    last = std::min(x + std::max(q, 1), hi);
                }
            }
            sWindowStats a, b;
            for (int32_t j = 0; j < o; ++j) {
                // A line counts only when its partner on the other side exists too, which keeps
                // the two sums over equal numbers of samples.
                if (!lineOk(p - o + j) || !lineOk(p + j))
                    continue;
                for (int32_t w = first; w < last; ++w) {
                    a.Add(at(w, p - o + j));
                    b.Add(at(w, p + j));
                }
            }
            if (!noExtr) {
                // With no samples at all the limits stay at -1, and no sample can pass them.
                double loA = -1, hiA = -1, loB = -1, hiB = -1;
                if (a.fCount > 0 && b.fCount > 0) {
                    const double mA = a.Mean(), mB = b.Mean(), sA = a.Sigma(), sB = b.Sigma();
                    // Compares the spreads of the two sides, from -1 to 1. Where one side is
                    // clearly more scattered, its mean is less reliable, and both acceptance
                    // ranges are centred on the calmer side's mean. Sigmas of 30 and 20 give 0.2,
                    // above the default limit of 0.1, so mB is used for both.
                    const double r = (sA - sB) / (sA + sB + kEpsilon);
                    double cA = mA, cB = mB;
                    if (r > sdDiffThr)
                        cA = cB = mB;
                    else if (r < -sdDiffThr)
                        cA = cB = mA;
                    // The range is at least a tenth of the mean by default, so that a very even
                    // window does not reject its own samples. A mean of 1000 with a sigma of 20
                    // gives 100 * 1.1 = 110, hence 890 to 1110.
                    const double spreadA = std::max(mA * minSdFact, sA) * rejSig;
                    const double spreadB = std::max(mB * minSdFact, sB) * rejSig;
                    loA = std::trunc(cA - spreadA);
                    hiA = std::trunc(cA + spreadA);
                    loB = std::trunc(cB - spreadB);
                    hiB = std::trunc(cB + spreadB);
                }
                a = sWindowStats();
                b = sWindowStats();
                for (int32_t j = 0; j < o; ++j) {
                    if (!lineOk(p - o + j) || !lineOk(p + j))
                        continue;
                    for (int32_t w = first; w < last; ++w) {
                        const double va = at(w, p - o + j), vb = at(w, p + j);
                        // Samples are kept or dropped in pairs, so a dust spot on one side also
                        // removes its counterpart on the other, and both means cover the same
                        // positions.
                        if (va >= loA && va <= hiA && vb >= loB && vb <= hiB) {
                            a.Add(va);
                            b.Add(vb);
                        }
                    }
                }
            }
            if (a.fCount == 0 || b.fCount == 0) {
                nearLine[size_t(x)] = farLine[size_t(x)] = 65535;
            } else {
                nearLine[size_t(x)] = RoundedMean(a);
                farLine[size_t(x)] = RoundedMean(b);
            }
        }

        std::vector<double> relDev(size_t(S), 0.0);
        sWindowStats accepted, nearSeam, farSeam;
        int32_t invVal = 0, invDiff = 0;
        for (int32_t x = 0; x < S; ++x) {
            const double a = nearLine[size_t(x)], b = farLine[size_t(x)];
            if (a < kSeamLevelMin || a > kSeamLevelMax || b < kSeamLevelMin || b > kSeamLevelMax) {
                // -1 marks a position without a usable level. It cannot be mistaken for a measured
                // step, because with both levels at least 256 the quotient stays strictly between
                // -1 and 1.
                relDev[size_t(x)] = -1;
                ++invVal;
            } else {
                const double d = (a - b) / (a + b);
                // A step this large is taken for picture content and not for the seam. It is set
                // to 0 and still takes part in the smoothing as "no step", unlike a -1, which is
                // left out there.
                if (std::fabs(d) >= thr) {
                    relDev[size_t(x)] = 0;
                    ++invDiff;
                } else {
                    relDev[size_t(x)] = d;
                    accepted.Add(d);
                }
            }
            if (lineOk(p - 1))
                nearSeam.Add(at(x, p - 1));
            if (lineOk(p))
                farSeam.Add(at(x, p));
        }
        if (nearSeam.fCount > 0)
            seamMeans[k][0] = nearSeam.Mean();
        if (farSeam.fCount > 0)
            seamMeans[k][1] = farSeam.Mean();
        if (S == 0) {
            DebugMessage(horizontalSeam ? "SeamLessVert: No samples" : "SeamlessHori: No samples");
        } else if (cw.fLogCW >= 3 && nearSeam.fCount > 0 && farSeam.fCount > 0) {
            DebugMessage(horizontalSeam ? "Before: Top=%g/%g Bot=%g/%g Diff=%g" : "Before: left=%g/%g right=%g/%g Diff=%g",
                         nearSeam.Mean(), nearSeam.Sigma(), farSeam.Mean(), farSeam.Sigma(),
                         nearSeam.Mean() - farSeam.Mean());
        }
        const char* channel = k < 4 ? CMosaicImage::GetChannelName(k) : "GG";
        char name[64];
        if (cw.fDumpCW && S > 0) {
            std::snprintf(name, sizeof name, "SeamSplit%s%s", channel, what);
            plane.DumpRaw(name);
            std::snprintf(name, sizeof name, "RelDevRaw%s%s", channel, what);
            CGenImage profile(1, S, 1, CGenImage::eTypeDouble, CGenImage::eAllocateCopy, relDev.data(), -1);
            profile.DumpAsTxt(name);
        }

        // The profile is trusted only when more than a tenth of the positions gave an acceptable
        // step; with 3000 positions that is more than 300. Otherwise it becomes zero and the
        // factors 1, which leaves this channel unchanged.
        if (accepted.fCount > S / 10) {
            if (filter >= 1) {
                int32_t nDevInvVal = 0, nDevInvDiff = 0, nDevNoSamples = 0;
                // A moving mean of `filter` positions, written back in place: the left part of
                // each window already holds smoothed values. Writing to a separate array would
                // change the profile.
                for (int32_t x = h; x <= S - h - 1; ++x) {
                    CStatMinMax<double> window;
                    int32_t lo, hi;
                    Stretch(planeCrossings, x, S, lo, hi);
                    // The window stops at a crossing seam, so the steps of two neighbouring
                    // segments are not averaged together.
                    const int32_t first = std::max(x - h, lo), last = std::min(x + h, hi);
                    for (int32_t w = first; w < last; ++w) {
                        if (relDev[size_t(w)] <= -1) {
                            ++nDevInvVal;
                            continue;
                        }
                        window.Add(relDev[size_t(w)]);
                    }
                    // More than half the window must be usable, else the position is set to no
                    // step.
                    if (window.fNsamples > (last - first) / 2) {
                        if (rejXtr2)
                            window.DiscardExtremes(false);
                        const double m = window.fNsamples > 0 ? window.fSum / window.fNsamples : 0.0;
                        if (std::fabs(m) >= thr) {
                            relDev[size_t(x)] = 0;
                            ++nDevInvDiff;
                        } else {
                            relDev[size_t(x)] = m;
                        }
                    } else {
                        relDev[size_t(x)] = 0;
                        ++nDevNoSamples;
                    }
                }
                // The first and last h positions have no full window and take the nearest smoothed
                // value. The size check makes sure that position h exists before it is copied
                // from.
                if (filter > 1 && S > 2 * h) {
                    for (int32_t x = 0; x < h; ++x)
                        relDev[size_t(x)] = relDev[size_t(h)];
                    for (int32_t x = S - h; x < S; ++x)
                        relDev[size_t(x)] = relDev[size_t(S - h - 1)];
                }
                if (cw.fLogCW >= (horizontalSeam ? 3 : 4))
                    DebugMessage("Lowpass: nDevInvVal=%d nDevInvDiff=%d nDevNoSamples=%d", nDevInvVal, nDevInvDiff,
                                 nDevNoSamples);
            }
            if (cw.fDumpCW && S > 0) {
                std::snprintf(name, sizeof name, "RelDev%sLp%d", channel, filter);
                CGenImage profile(1, S, 1, CGenImage::eTypeDouble, CGenImage::eAllocateCopy, relDev.data(), -1);
                profile.DumpAsTxt(name);
            }
        } else {
            if (cw.fLogCW >= 1)
                DebugMessage("Insufficient nSamp[%d] Ok=%d (invVal=%d invDiff=%d)", k, accepted.fCount, invVal,
                             invDiff);
            std::fill(relDev.begin(), relDev.end(), 0.0);
        }
        // A position still marked invalid, possible when smoothing is switched off, gives the
        // neutral factor 1 on both sides.
        for (int32_t x = 0; x < S; ++x) {
            const double d = relDev[size_t(x)];
            nearOut[x] = d <= -1 ? 1.0 : 1 - d;
            farOut[x] = d <= -1 ? 1.0 : 1 + d;
        }
    }
    for (int32_t x = 0; x < S && greens; ++x)
        if (greenFar[size_t(x)] > 1.0)
            for (const int32_t k : {1, 2}) {
                nearTable[k][x] = greenNear[size_t(x)];
                farTable[k][x] = greenFar[size_t(x)];
            }
    if (cw.fLogCW >= 3)
        DebugMessage(horizontalSeam ? "gradientTop=%g gradientStitch=%g gradientBot=%g"
                                    : "gradientleft=%g gradientStitch=%g gradientright=%g",
                     seamMeans[2][0] - seamMeans[1][0], seamMeans[1][1] - seamMeans[2][0],
                     seamMeans[2][1] - seamMeans[1][1]);
    return true;
}

}   // namespace

// Measures across a horizontal seam: the near table gets the factors for the rows above sample row
// `seam`, the far table those for the rows from it downwards. Each table holds one entry for two
// columns.
bool CCustomWhiteTS60::SeamLessVert(const CCustomWhiteTS60& cw, const CMosaicImage& band, int32_t seam,
                                    double* nearTable[4], double* farTable[4], const std::vector<int32_t>& crossings)
{
    return SeamProfiles(cw, band, seam, nearTable, farTable, true, crossings);
}

// The counterpart for a vertical seam: near is left of sample column `seam`, far is to the right,
// with one entry for two rows.
bool CCustomWhiteTS60::SeamlessHori(const CCustomWhiteTS60& cw, const CMosaicImage& band, int32_t seam,
                                    double* nearTable[4], double* farTable[4], const std::vector<int32_t>& crossings)
{
    return SeamProfiles(cw, band, seam, nearTable, farTable, false, crossings);
}

// ---------------------------------------------------------------------------------------------
// Seam blend

namespace {

// The blend ramp of `order` over a band of `length`, `distance` into the band; orders other than
// 0 and 1 ramp as order 2. Order 0 is handled by the callers (full factor on both sides).
double Ramp(int32_t order, double distance, double length)
{
    if (order == 1)
        return length > 0 ? distance / length : 0.0;
    // Order 2 rises slowly at first: halfway through the band it gives 0.25 where order 1 gives
    // 0.5. A band of no length would divide by zero and gives 0 instead.
    const double square = length * length;
    return square < 2.220446049250313e-16 ? 0.0 : distance * distance / square;
}

// Half of a value, rounded down also below 0.
int32_t FloorHalf(int32_t value)
{
    // Plain division would round -3 to -1; this gives -2, so pairs left of or above the origin
    // keep their width of two.
    return value >= 0 ? value / 2 : -((1 - value) / 2);
}

// The factor the horizontal seam's blend (seam at sensor row `seamRow`, band `length`) gives a
// sample of sensor row y whose table entries are nearF and farF: as CWSeamlessCorrect computes it.
double HorizontalSeamFactor(int32_t order, int32_t length, int32_t seamRow, int32_t y, double nearF, double farF)
{
    // The factor acts fully beside the seam and fades to 1 away from it. With order 1, a length of
    // 4, the seam at row 100 and a near factor of 0.98, row 99 gets 0.98 and row 96 gets 0.98 *
    // 0.25 + 0.75 = 0.995. On the far side row 100 gets the full factor.
    if (y >= seamRow - length && y < seamRow) {
        const double alpha = Ramp(order, y - (seamRow - length) + 1, length);
        return order == 0 ? nearF : nearF * alpha + (1 - alpha);
    }
    if (y >= seamRow && y < seamRow + length) {
        const double alpha = Ramp(order, y - seamRow, length);
        return order == 0 ? farF : farF * (1 - alpha) + alpha;
    }
    return 1.0;
}

// Marks (65535, 65534) stay; corrected samples end at 65534.
void Blend(uint16_t& sample, double factor)
{
    if (sample >= 65534)
        return;
    const double value = sample * factor;
    sample = value >= 65534.0 ? 65534 : value > 0.0 ? uint16_t(value) : 0;
}

void LogSides(const char* format, const sWindowStats& before, const sWindowStats& after)
{
    if (before.fCount > 0 && after.fCount > 0)
        DebugMessage(format, before.Mean(), before.Sigma(), after.Mean(), after.Sigma(), before.Mean() - after.Mean());
}

}   // namespace

// Blends the measured factors into the samples around the seams, the horizontal seam first and
// then the vertical ones on its result. The vertical tables have to be prepared for that order, as
// CorrectSeams does. `buffer` holds the rectangle's rows without padding, and the last indices are
// the highest valid table entries. A rectangle or table with nothing in it counts as success.
bool CCustomWhiteTS60::CWSeamlessCorrect(const CCustomWhiteTS60& cw, const CXRect& rect, uint16_t* buffer,
                                         int32_t lastIndex0, int32_t lastIndex13, const double* const nearTable[4][4],
                                         const double* const farTable[4][4])
{
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t c = 0; c < 4; ++c)
            if (!nearTable[k][c]) {
                DebugMessage("CWSeamlessCorrect: invalid aLTCorr");
                return false;
            }
    const int32_t w = rect.GetWidth(), h = rect.GetHeight();
    if (!buffer || w <= 0 || h <= 0 || lastIndex0 < 0 || lastIndex13 < 0)
        return true;
    const int32_t order = int32_t(KeyValue("SeamlessAlphaOrder", 2));
    int32_t length = int32_t(KeyValue("SeamlessBlendSize", 512));
    const int32_t shift = int32_t(KeyValue("ofsCorrX", 0));
    // The seam's row in the rectangle; it may lie outside. s1 is held inside to bound the loops,
    // while the ramps go on counting from the true s.
    const int32_t s = cw.fStitchLine - rect.fTop;
    const int32_t s1 = std::clamp(s, 0, h);
    int32_t columns[3];
    for (int32_t k = 0; k < 3; ++k)
        columns[k] = cw.fStitchCols[k] + shift - rect.fLeft;
    const auto sample = [&](int32_t x, int32_t y) -> uint16_t& { return buffer[size_t(y) * size_t(w) + size_t(x)]; };
    // Order 0 ignores the ramp and applies the factor in full. The band then reaches as far as the
    // seam lies from the rectangle's upper or left edge.
    const auto nearFactor = [&](double f, double alpha) { return order == 0 ? f : f * alpha + (1 - alpha); };
    const auto farFactor = [&](double f, double alpha) { return order == 0 ? f : f * (1 - alpha) + alpha; };

    // The horizontal seam; its arrays run along the band cut from column SeamCropX(0).
    if (order == 0)
        length = s1;
    // Distances into a band count from where the band starts beside the seam, whether or not
    // the rectangle holds all of it: a crop cut into strips is corrected as a whole. Channels and
    // array entries follow the sensor's own cells (red at even rows and columns), so that a
    // rectangle starting at an odd row or column is corrected like any other.
    const auto horizontalRows = [&](int32_t first, int32_t end, bool nearSide) {
        for (int32_t r = first; r < end; ++r) {
            const double alpha = nearSide ? Ramp(order, r - (s - length) + 1, length) : Ramp(order, r - s, length);
            const int32_t pair = ((rect.fTop + r) & 1) * 2;
            for (int32_t x = 0; x < w; ++x) {
                // Two columns share an entry, counted from where the band was cut: column 100
                // reads (100 - 40) / 2 = entry 30. Columns before or after the band use its first
                // or last entry.
                const int32_t m = std::clamp(FloorHalf(rect.fLeft + x - SeamCropX(0)), 0, lastIndex0);
                const int32_t channel = pair + ((rect.fLeft + x) & 1);
                const double f = nearSide ? nearTable[0][channel][m] : farTable[0][channel][m];
                Blend(sample(x, r), nearSide ? nearFactor(f, alpha) : farFactor(f, alpha));
            }
        }
    };
    horizontalRows(std::clamp(s - length, 0, h), s1, true);
    horizontalRows(s1, std::clamp(s + length, 0, h), false);
    if (cw.fLogCW >= 3)
        for (int32_t i = 0; i < 4; ++i) {
            const int32_t above = s1 - 2 + i / 2, below = s1 + i / 2, column = i % 2;
            if (above < 0 || above >= h || below < 0 || below >= h || column >= w)
                continue;
            sWindowStats top, bottom;
            for (int32_t x = column; x < w; x += 2) {
                top.Add(sample(x, above));
                bottom.Add(sample(x, below));
            }
            LogSides("After: Top=%g/%g Bot=%g/%g Diff=%g", top, bottom);
        }

    // The vertical seams; their arrays run along the bands cut from row SeamCropY(1).
    if (order == 0)
        length = columns[0];
    // With the default length of 512 the bands of neighbouring seams, 2256 columns apart, do not
    // touch. A length above 1128 would make them overlap, and the samples between would be scaled
    // for both seams.
    for (int32_t k = 1; k <= 3; ++k) {
        const int32_t c = columns[k - 1];
        const int32_t a = std::clamp(c - length, 0, w), b = std::clamp(c, 0, w), e = std::clamp(c + length, 0, w);
        for (int32_t y = 0; y < h; ++y) {
            // The vertical bands were cut from row 8, so sensor row 20 reads entry 6.
            const int32_t m = std::clamp(FloorHalf(rect.fTop + y - SeamCropY(1)), 0, lastIndex13);
            const int32_t pair = ((rect.fTop + y) & 1) * 2;
            for (int32_t x = a; x < b; ++x) {
                const int32_t channel = pair + ((rect.fLeft + x) & 1);
                Blend(sample(x, y), nearFactor(nearTable[k][channel][m], Ramp(order, x - (c - length) + 1, length)));
            }
            for (int32_t x = b; x < e; ++x) {
                const int32_t channel = pair + ((rect.fLeft + x) & 1);
                Blend(sample(x, y), farFactor(farTable[k][channel][m], Ramp(order, x - c, length)));
            }
        }
        if (cw.fLogCW >= 3)
            for (int32_t i = 0; i < 4; ++i) {
                const int32_t left = b - 2 + i % 2, right = b + i % 2;
                sWindowStats before, after;
                for (int32_t y = i / 2; y < h; y += 2) {
                    if (left >= 0 && left < w)
                        before.Add(sample(left, y));
                    if (right >= 0 && right < w)
                        after.Add(sample(right, y));
                }
                LogSides("After: Left=%g/%g Right=%g/%g Diff=%g", before, after);
            }
    }
    return true;
}

// Fills one near and one far factor table for each seam and channel from the four bands. `storage`
// owns the values and the table pointers lead into it, so it must neither be resized nor destroyed
// while they are in use. The grid's gains are applied to the bands in place first, so that what is
// measured is the step they leave behind.
void CCustomWhiteTS60::MeasureSeams(sCwSmlData& data, int32_t ccdType, std::vector<double>& storage,
                                    double* nearTable[4][4], double* farTable[4][4], int32_t& length0,
                                    int32_t& length13)
{
    const CMosaicImage* band0 = data.fImages[0];
    const CMosaicImage* band1 = data.fImages[1];
    length0 = band0 && band0->fBuffer ? band0->fWidth / 2 : 0;
    length13 = band1 && band1->fBuffer ? band1->fHeight / 2 : 0;
    // The 8 stands for four channels on two sides; the horizontal seam has length0 entries in each
    // table and the three vertical ones length13.
    storage.assign(size_t(8) * (size_t(length0) + 3 * size_t(length13)), 1.0);   // 1.0 where nothing is measured
    size_t offset = 0;
    for (int32_t k = 0; k < 4; ++k) {
        const size_t n = size_t(k == 0 ? length0 : length13);
        for (int32_t c = 0; c < 4; ++c) {
            nearTable[k][c] = storage.data() + offset;
            farTable[k][c] = storage.data() + offset + n;
            offset += 2 * n;
        }
    }
    for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i) {
        CMosaicImage* band = data.fImages[i];
        if (!band || !band->fBuffer || band->fType != CGenImage::eTypeUInt16 || band->fChannels != 1)
            continue;
        // The profiles write one entry for each plane position, so a band longer than the one that
        // set the length would run into the next table. Such a band is skipped and its seam keeps
        // factors of 1.
        if (band->fRowBytes != band->fWidth * 2 ||
            (i == 0 ? band->fWidth / 2 != length0 : band->fHeight / 2 != length13)) {
            DebugMessage("CCustomWhiteTS60::CorrectSeams: seam band %d of %d x %d does not fit", i, band->fWidth,
                         band->fHeight);
            continue;
        }
        // Each band is described at the place it was cut from, above the black level of the
        // document it was cut from, so that the custom white corrects it as it corrects the crop.
        sRawCrop crop;
        crop.fInputBlackLevel = data.fBlackLevel;
        crop.fWidth = band->fWidth;
        crop.fBufferComponents = 1;
        crop.fShotCount = 1;
        crop.fCCDType = ccdType;
        const int32_t left = SeamCropX(i), top = SeamCropY(i);
        crop.fRawBufferRect = CXRect(left, top, left + band->fWidth, top + band->fHeight);
        crop.fBuffer = static_cast<uint16_t*>(band->fBuffer);
        CorrectCropMultiSingle(crop);
        // The samples belong to the band and were only lent to the crop, so the pointer is
        // withdrawn before the crop goes out of scope.
        crop.fBuffer = nullptr;
        double* nearSide[4] = {nearTable[i][0], nearTable[i][1], nearTable[i][2], nearTable[i][3]};
        double* farSide[4] = {farTable[i][0], farTable[i][1], farTable[i][2], farTable[i][3]};
        // The step along each seam changes where another seam crosses it.
        std::vector<int32_t> crossings;
        if (i == 0)
            for (const int32_t column : fStitchCols)
                crossings.push_back(column - left);
        else
            crossings.push_back(fStitchLine - top);
        // The bands are cut with the seam in their middle: 16 rows from row 3358 put it at row 8
        // of the band, which is sensor row 3366.
        if (i == 0)
            SeamLessVert(*this, *band, band->fHeight / 2, nearSide, farSide, crossings);
        else
            SeamlessHori(*this, *band, band->fWidth / 2, nearSide, farSide, crossings);
    }
}

// Measures the four bands and corrects the rectangle with the result. The call uses up `data` on
// success and on failure alike, so the caller must not touch it afterwards.
bool CCustomWhiteTS60::CorrectSeams(const CXRect& rect, uint16_t* buffer, sCwSmlData* data, int32_t ccdType)
{
    if (!data)
        return false;
    if (!data->fImages) {
        Clear(data);   // logs; a record without its images is ours to free
        delete data;
        return false;
    }
    std::vector<double> storage;
    double* nearTable[4][4];
    double* farTable[4][4];
    int32_t length0 = 0, length13 = 0;
    MeasureSeams(*data, ccdType, storage, nearTable, farTable, length0, length13);
    Clear(data);
    if (fLogCW >= 5)
        for (int32_t k = 0; k < 4; ++k) {
            double means[4], sigmas[4];
            for (int32_t c = 0; c < 4; ++c) {
                sWindowStats stats;
                for (int32_t m = 0; m < (k == 0 ? length0 : length13); ++m)
                    stats.Add(nearTable[k][c][m]);
                means[c] = stats.fCount ? stats.Mean() : 0;
                sigmas[c] = stats.fCount ? stats.Sigma() : 0;
            }
            DebugMessage("statStruct[%d] mean= %g %g %g %g sd= %g %g %g %g", k, means[0], means[1], means[2], means[3],
                         sigmas[0], sigmas[1], sigmas[2], sigmas[3]);
        }
    // Without both lengths there is no valid table index for the clamps below.
    if (length0 <= 0 || length13 <= 0)
        return false;
    // The vertical seams are blended after the horizontal one, whose factors differ left and
    // right of each crossing: within its band the step a vertical seam's blend meets is the
    // measured one times the ratio of the horizontal factors on its two sides.
    const int32_t order = int32_t(KeyValue("SeamlessAlphaOrder", 2));
    const int32_t length = order == 0 ? std::clamp(fStitchLine - rect.fTop, 0, std::max(rect.GetHeight(), 0))
                                      : int32_t(KeyValue("SeamlessBlendSize", 512));
    const int32_t shift = int32_t(KeyValue("ofsCorrX", 0));
    for (int32_t k = 1; k <= 3; ++k) {
        // The two entries on either side of the crossing: seam column 2266 gives (2266 - 40) / 2 =
        // 1113 to the right and 1112 to the left.
        const int32_t right = std::clamp(FloorHalf(fStitchCols[k - 1] + shift - SeamCropX(0)), 0, length0 - 1);
        const int32_t left = std::max(right - 1, 0);
        for (int32_t m = 0; m < length13; ++m)
            for (int32_t c = 0; c < 4; ++c) {
                // The sensor row that entry m stands for. Channels 2 and 3 lie in the odd row of
                // the pair, hence the extra c / 2.
                const int32_t y = SeamCropY(1) + 2 * m + c / 2;
                const double leftFactor =
                    HorizontalSeamFactor(order, length, fStitchLine, y, nearTable[0][c][left], farTable[0][c][left]);
                const double rightFactor =
                    HorizontalSeamFactor(order, length, fStitchLine, y, nearTable[0][c][right], farTable[0][c][right]);
                // Outside the horizontal band both factors are 1 and the measured entry is still
                // right. The test for positive entries protects the divisions below.
                if (leftFactor == rightFactor || !(nearTable[k][c][m] > 0) || !(farTable[k][c][m] > 0))
                    continue;
                // Near level over far level, as measured (n near = f far) and after the blend.
                const double ratio = farTable[k][c][m] / nearTable[k][c][m] * leftFactor / rightFactor;
                // Turns a level ratio back into a relative step. Entries of 0.98 and 1.02 mean a
                // ratio of 1.0408; with horizontal factors of 0.99 on the left and 1.01 on the
                // right it becomes 1.0202. That gives d = 0.01, and the entries change to 0.99 and
                // 1.01.
                const double d = (ratio - 1) / (ratio + 1);
                nearTable[k][c][m] = 1 - d;
                farTable[k][c][m] = 1 + d;
            }
    }
    const double* nearConst[4][4];
    const double* farConst[4][4];
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t c = 0; c < 4; ++c) {
            nearConst[k][c] = nearTable[k][c];
            farConst[k][c] = farTable[k][c];
        }
    return CWSeamlessCorrect(*this, rect, buffer, length0 - 1, length13 - 1, nearConst, farConst);
}

// Works without separate bands: the seams are measured on the crop itself and blended there in
// place, with positions given in the crop's coordinates. No crossings are passed on, so the
// windows run along the full length of each seam.
bool CCustomWhiteTS60::CorrectSeamsOnCrop(int32_t width, int32_t height, uint16_t* buffer, int32_t seamRow,
                                          const int32_t* seamColumns, int32_t columnCount)
{
    if (!buffer || width < 2 || height < 2)
        return false;
    const CMosaicImage crop(width, height, 1, CGenImage::eTypeUInt16, 0, buffer, width * 2, 0);
    const int32_t order = int32_t(KeyValue("SeamlessAlphaOrder", 2));
    const int32_t blendSize = int32_t(KeyValue("SeamlessBlendSize", 512));
    // Source lines are counted in channel planes, and one plane line is two sensor rows, so the
    // default of 4 needs 8 rows on each side.
    const int32_t lines = 2 * std::max(1, int32_t(KeyValue("SeamSrcLines", 4)));   // sensor rows each side
    const auto sample = [&](int32_t x, int32_t y) -> uint16_t& {
        return buffer[size_t(y) * size_t(width) + size_t(x)];
    };
    const auto nearFactor = [&](double f, double alpha) { return order == 0 ? f : f * alpha + (1 - alpha); };
    const auto farFactor = [&](double f, double alpha) { return order == 0 ? f : f * (1 - alpha) + alpha; };
    bool measured = false;

    // The horizontal seam.
    {
        const int32_t R = seamRow;
        const int32_t L = order == 0 ? R : blendSize;
        const int32_t S = width / 2;
        std::vector<double> storage(size_t(8) * size_t(S), 1.0);
        double* nearSide[4];
        double* farSide[4];
        for (int32_t c = 0; c < 4; ++c) {
            nearSide[c] = storage.data() + size_t(2 * c) * size_t(S);
            farSide[c] = nearSide[c] + S;
        }
        // The source lines and the whole blend band must lie inside the crop, whereas
        // CWSeamlessCorrect clips its bands. With the default length of 512, a seam at row 300 is
        // left uncorrected.
        if (R - lines < 0 || R + lines > height || R - L < 0 || R + L > height) {
            measured = false;
            if (fLogCW >= 1)
                DebugMessage("Seamless Vertical detection at row %d failed - no correction performed", R);
        } else if (!(measured = SeamLessVert(*this, crop, R, nearSide, farSide))) {
            if (fLogCW >= 1)
                DebugMessage("Seamless Vertical detection at row %d failed - no correction performed", R);
        } else {
            for (int32_t r = R - L; r < R + L; ++r) {
                const bool nearBand = r < R;
                const double alpha = nearBand ? Ramp(order, r - (R - L) + 1, L) : Ramp(order, r - R, L);
                const int32_t pair = ((r - (nearBand ? R - L : R)) & 1) * 2;
                for (int32_t x = 0; x < width; ++x) {
                    // An odd width leaves one column over, which shares the last entry: at a width
                    // of 101 column 100 would ask for entry 50 and gets 49.
                    const int32_t m = std::min(S - 1, x / 2);
                    const int32_t channel = pair + (x & 1);
                    Blend(sample(x, r), nearBand ? nearFactor(nearSide[channel][m], alpha)
                                                 : farFactor(farSide[channel][m], alpha));
                }
            }
            if (fLogCW >= 3)
                for (int32_t i = 0; i < 4; ++i) {
                    sWindowStats top, bottom;
                    for (int32_t x = i % 2; x < width; x += 2) {
                        top.Add(sample(x, R - 2 + i / 2));
                        bottom.Add(sample(x, R + i / 2));
                    }
                    LogSides("After: Top=%g/%g Bot=%g/%g Diff=%g", top, bottom);
                }
        }
    }

    // The vertical seams, on the data already corrected at the horizontal one.
    for (int32_t k = 0; k < columnCount; ++k) {
        const int32_t C = seamColumns[k];
        // For order 0 the distance of the first seam from the left edge serves as the band length
        // for each of the seams.
        const int32_t L = order == 0 ? seamColumns[0] : blendSize;
        const int32_t S = height / 2;
        std::vector<double> storage(size_t(8) * size_t(S), 1.0);
        double* nearSide[4];
        double* farSide[4];
        for (int32_t c = 0; c < 4; ++c) {
            nearSide[c] = storage.data() + size_t(2 * c) * size_t(S);
            farSide[c] = nearSide[c] + S;
        }
        if (C - lines < 0 || C + lines > width || C - L < 0 || C + L > width ||
            !SeamlessHori(*this, crop, C, nearSide, farSide)) {
            measured = false;
            if (fLogCW >= 1)
                DebugMessage("Seamless Horizontal detection at col %d failed - no correction performed", C);
            continue;
        }
        measured = true;
        // Stopping at 2 * S keeps m below S when the height is odd.
        for (int32_t y = 0; y < 2 * S; ++y) {
            const int32_t m = y / 2;
            const int32_t pair = (y & 1) * 2;
            for (int32_t x = C - L; x < C + L; ++x) {
                const bool nearBand = x < C;
                const int32_t channel = pair + ((x - (nearBand ? C - L : C)) & 1);
                Blend(sample(x, y), nearBand ? nearFactor(nearSide[channel][m], Ramp(order, x - (C - L) + 1, L))
                                             : farFactor(farSide[channel][m], Ramp(order, x - C, L)));
            }
        }
        if (fLogCW >= 3)
            for (int32_t i = 0; i < 4; ++i) {
                sWindowStats before, after;
                for (int32_t y = i / 2; y < height; y += 2) {
                    before.Add(sample(C - 2 + i % 2, y));
                    after.Add(sample(C + i % 2, y));
                }
                LogSides("After: Left=%g/%g Right=%g/%g Diff=%g", before, after);
            }
    }
    return measured;
}

// The same blend on a float texture with one texel per tile. Positions are tile numbers, each
// texel column or row has its own table entry, and the default band is 16 texels. The R, G and B
// factors multiply what the texture already holds, so the caller has to initialise it.
bool CCustomWhiteTS60::CWSeamlessCorrectRGBA(const CCustomWhiteTS60& cw, const CXRect& rect, float* texture,
                                             int32_t length0, int32_t length13, const double* const nearTable[4][3],
                                             const double* const farTable[4][3], int32_t channels)
{
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t c = 0; c < 3; ++c)
            if (!nearTable[k][c]) {
                DebugMessage("CWSeamlessCorrectRGBA: invalid aLTCorr");
                return false;
            }
    const int32_t w = rect.GetWidth(), h = rect.GetHeight();
    if (!texture || w <= 0 || h <= 0 || channels < 3 || length0 <= 0 || length13 <= 0)
        return true;
    const int32_t order = int32_t(KeyValue("SeamlessAlphaOrder", 2));
    int32_t length = int32_t(KeyValue("SeamlessTexBlendSize", 16));
    const int32_t shift = int32_t(KeyValue("ofsCorrX", 0));
    const int32_t s = cw.fStitchTileRow - rect.fTop;
    const int32_t s1 = std::clamp(s, 0, h);
    const auto texel = [&](int32_t x, int32_t y) { return texture + (size_t(y) * size_t(w) + size_t(x)) * channels; };
    const auto update = [&](float* t, const double* const factors[3], int32_t index, double alpha, bool nearSide) {
        for (int32_t c = 0; c < 3; ++c) {
            const double f = factors[c][index];
            const double factor = order == 0 ? f : nearSide ? f * alpha + (1 - alpha) : f * (1 - alpha) + alpha;
            t[c] *= float(factor);
        }
        // Channels past the third carry no colour and are set to 1 wherever a blend band touches
        // the texel.
        for (int32_t c = 3; c < channels; ++c)
            t[c] = 1.0f;
    };

    // The horizontal seam: factors of the texel's column. Distances count from where the band
    // starts beside the seam, as in the mosaic blend.
    if (order == 0)
        length = s1;
    for (int32_t r = std::clamp(s - length, 0, h); r < std::clamp(s + length, 0, h); ++r) {
        const bool nearSide = r < s1;
        const double alpha = nearSide ? Ramp(order, r - (s - length) + 1, length) : Ramp(order, r - s, length);
        for (int32_t x = 0; x < w; ++x) {
            // No halving here, unlike in the mosaic blend: the tables were already averaged down
            // to one entry per texel.
            const int32_t index = std::clamp(rect.fLeft + x, 0, length0 - 1);
            update(texel(x, r), nearSide ? nearTable[0] : farTable[0], index, alpha, nearSide);
        }
    }
    // The vertical seams: factors of the texel's row.
    if (order == 0)
        length = cw.fStitchTileCols[0] + shift - rect.fLeft;
    for (int32_t k = 1; k <= 3; ++k) {
        const int32_t c = cw.fStitchTileCols[k - 1] + shift - rect.fLeft;
        const int32_t a = std::clamp(c - length, 0, w), b = std::clamp(c, 0, w), e = std::clamp(c + length, 0, w);
        for (int32_t y = 0; y < h; ++y) {
            const int32_t index = std::clamp(rect.fTop + y, 0, length13 - 1);
            for (int32_t x = a; x < b; ++x)
                update(texel(x, y), nearTable[k], index, Ramp(order, x - (c - length) + 1, length), true);
            for (int32_t x = b; x < e; ++x)
                update(texel(x, y), farTable[k], index, Ramp(order, x - c, length), false);
        }
    }
    if (cw.fDumpCW)
        CGenImage::DumpFloatBuffer(w, h, texture, "texIm", channels, -1, 16384.0f);
    return true;
}

// Measures the seams like CorrectSeams but turns the factors into a gain texture of width x height
// texels in the preview's orientation. The texture is returned, and a copy is stored for the next
// PreviewCorrection, which applies it only if its size matches the gain map made there.
std::unique_ptr<float[]> CCustomWhiteTS60::CWSeamlessDetect(const sCwSmlData* data, int32_t ccdType, int32_t width,
                                                             int32_t height, int32_t orientation)
{
    if (!data || !data->fImages)
        return nullptr;
    if (orientation != 0 && orientation != 90 && orientation != 180 && orientation != 270) {
        DebugMessage("CCustomWhiteTS60::CWSeamlessDetect() Warninjg! orientation=%d", orientation);
        orientation = 0;
    }
    width = std::max(width, 0);
    height = std::max(height, 0);
    const bool sideways = orientation == 90 || orientation == 270;
    // The texture is built in the sensor's orientation and turned at the end. A preview of 197 x
    // 190 at 90 degrees is built as 190 x 197.
    const int32_t W = sideways ? height : width, H = sideways ? width : height;

    // Measured on a copy: the custom white is applied to the bands, which stay the caller's.
    std::unique_ptr<sCwSmlData, bool (*)(sCwSmlData*)> bands(CpyCwSmlData(data), Clear);
    std::vector<double> storage;
    double* nearTable[4][4];
    double* farTable[4][4];
    int32_t length0 = 0, length13 = 0;
    if (bands)
        MeasureSeams(*bands, ccdType, storage, nearTable, farTable, length0, length13);
    bands.reset();

    // One R, G, B factor per texel column (seam 0) or row, each the mean over its span of entries.
    std::vector<double> texelStorage(size_t(6) * (size_t(W) + 3 * size_t(H)), 1.0);
    // The pointers lead into texelStorage, which holds three colours on two sides for each seam
    // and starts at 1. A seam without measured entries thus stays neutral.
    double* nearTexel[4][3];
    double* farTexel[4][3];
    size_t offset = 0;
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t n = k == 0 ? W : H;
        // Table entries averaged into one texel. 1000 entries over 300 texels give 3, so texel j
        // takes entries 3j to 3j + 2 and the last 100 are not read. With fewer entries than texels
        // the span is 0 and the factors stay 1.
        const int32_t span = n > 0 ? (k == 0 ? length0 : length13) / n : 0;
        for (int32_t c = 0; c < 3; ++c) {
            nearTexel[k][c] = texelStorage.data() + offset;
            farTexel[k][c] = texelStorage.data() + offset + size_t(n);
            offset += 2 * size_t(n);
        }
        if (span <= 0)
            continue;
        for (int32_t side = 0; side < 2; ++side) {
            double* const* entries = side == 0 ? nearTable[k] : farTable[k];
            double** texels = side == 0 ? nearTexel[k] : farTexel[k];
            for (int32_t j = 0; j < n; ++j) {
                double r = 0, g = 0, b = 0;
                for (int32_t m = j * span; m < (j + 1) * span; ++m) {
                    r += entries[0][m];
                    g += (entries[1][m] + entries[2][m]) / 2;
                    b += entries[3][m];
                }
                texels[0][j] = r / span;
                texels[1][j] = g / span;
                texels[2][j] = b / span;
            }
        }
        if (fLogCW >= 5) {
            sWindowStats stats[3];
            for (int32_t c = 0; c < 3; ++c)
                for (int32_t j = 0; j < n; ++j)
                    stats[c].Add(nearTexel[k][c][j]);
            DebugMessage("statStruct[%d] mean= %g %g %g sd= %g %g %g", k, stats[0].Mean(), stats[1].Mean(),
                         stats[2].Mean(), stats[0].Sigma(), stats[1].Sigma(), stats[2].Sigma());
        }
    }

    const size_t count = size_t(4) * size_t(W) * size_t(H);
    std::vector<float> built(count, 1.0f);
    // Tints one texel when both its keys are set. The default of -1 lies outside the texture and
    // draws nothing.
    const auto mark = [&](const char* keyX, const char* keyY, float r, float b) {
        const int32_t x = int32_t(KeyValue(keyX, -1)), y = int32_t(KeyValue(keyY, -1));
        if (x < 0 || y < 0 || x >= W || y >= H)
            return;
        float* t = built.data() + (size_t(y) * size_t(W) + size_t(x)) * 4;
        t[0] = r;
        t[2] = b;
    };
    mark("markSeamlX", "markSeamlY", 2.0f, 0.5f);
    mark("markSeam2X", "markSeam2Y", 0.5f, 2.0f);
    const double* nearConst[4][3];
    const double* farConst[4][3];
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t c = 0; c < 3; ++c) {
            nearConst[k][c] = nearTexel[k][c];
            farConst[k][c] = farTexel[k][c];
        }
    CWSeamlessCorrectRGBA(*this, CXRect(0, 0, W, H), built.data(), W, H, nearConst, farConst, 4);

    // Turned into the preview's orientation, each texel as a whole.
    auto texture = std::make_unique<float[]>(count);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // Finds the source texel for each turned one, with the same turns as CalculateGain: at
            // 90 degrees texel (0, 0) comes from the lower left, (0, H - 1).
            int32_t sx = x, sy = y;
            if (orientation == 90) {
                sx = y;
                sy = H - 1 - x;
            } else if (orientation == 180) {
                sx = W - 1 - x;
                sy = H - 1 - y;
            } else if (orientation == 270) {
                sx = W - 1 - y;
                sy = x;
            }
            std::copy_n(built.data() + (size_t(sy) * size_t(W) + size_t(sx)) * 4, 4,
                        texture.get() + (size_t(y) * size_t(width) + size_t(x)) * 4);
        }

    {
        // Only the swap of the stored gain is done under the lock; the slow measurement above runs
        // without it. The buffer is allocated anew only when the count changes, by the same rule
        // as in SetPreviewGainAndSize.
        const std::lock_guard<std::mutex> lock(fPreviewGainLock);
        if (count != fPreviewGainSize) {
            fPreviewGain.reset();
            fPreviewGainSize = count;
            if (count > 0)
                fPreviewGain = std::make_unique<float[]>(count);
        }
        if (count > 0)
            std::copy_n(texture.get(), count, fPreviewGain.get());
    }
    if (count == 0)
        DebugMessage("fPreviewGainSize=%d", 0);
    return texture;
}

// ---------------------------------------------------------------------------------------------
// Grid origin and seam positions

bool CCustomWhiteTS60::GetX0Y0(double& x0, double& y0, int32_t orientation) const
{
    if (fVersion < kStitchedVersion) {
        DebugMessage("CCustomWhiteTS60::GetX0Y0() version is %d", fVersion);
        return false;
    }
    // False tells that a centre was not recorded. The coordinate concerned then keeps the caller's
    // value unless a debug key supplies one, while the other is still written.
    bool both = true;
    if (fCenterX >= 0)
        x0 = fGridOriginX;
    else
        both = false;
    if (fCenterY >= 0)
        y0 = fCenterY - (fHeight - 1) * fTileSizeY / 2;
    else
        both = false;
    KeyOr("cwX0", x0);
    KeyOr("cwY0", y0);
    // The swap comes after the keys, so cwX0 and cwY0 are given for the unturned sensor here.
    // GetX0Y0Ci does not swap and takes the same keys as values for the orientation asked for.
    if (orientation == 90 || orientation == 270)
        std::swap(x0, y0);
    if (fLogCW > 7)
        DebugMessage("CCustomWhiteTS60::GetX0Y0() x0=%f y0=%f orientation=%d", x0, y0, orientation);
    return both;
}

// Fixed start positions and scales for each orientation; 0 and 180 share theirs. The measured
// centre is not used, so unlike GetX0Y0 this works without one.
bool CCustomWhiteTS60::GetX0Y0Ci(double& x0, double& y0, double& scaleX, double& scaleY, int32_t orientation) const
{
    if (fVersion < kStitchedVersion) {
        DebugMessage("CCustomWhiteTS60::GetX0Y0() version is %d", fVersion);
        return false;
    }
    switch (orientation) {
    case 0:
    case 180:
        x0 = fGridOriginX - 28;
        y0 = 0.5;
        break;
    case 90:
        x0 = 10;
        y0 = 9;
        break;
    case 270:
        x0 = -6;
        y0 = -36;
        break;
    // Other orientations leave x0 and y0 as the caller set them, so they need a value beforehand;
    // the scales are still written.
    default:
        break;
    }
    KeyOr("cwX0", x0);
    KeyOr("cwY0", y0);
    scaleX = 1.008;
    scaleY = 1.0;
    KeyOr("scaleCwTs60X", scaleX);
    KeyOr("scaleCwTs60Y", scaleY);
    if (fLogCW > 1)
        DebugMessage("CCustomWhiteTS60::GetX0Y0Ci() x0=%g y0=%g scaleX=%g scaleY=%g", x0, y0, scaleX, scaleY);
    return true;
}

// Returns eight numbers owned by the caller: the first four are seam columns, the last four seam
// rows, in map points of the turned preview.
std::unique_ptr<int32_t[]> CCustomWhiteTS60::GetStitchCoords(int32_t orientation) const
{
    double ox = 2, oy = 1;
    KeyOr("cwStitchCoordOfsX", ox);
    KeyOr("cwStitchCoordOfsY", oy);
    const int32_t dx = int32_t(ox), dy = int32_t(oy);
    const int32_t* c = fStitchTileCols;
    const int32_t r = fStitchTileRow;
    auto coords = std::make_unique<int32_t[]>(8);
    // 65535 fills the unused places. Without a turn the result is the three seam columns and one
    // filler, then the seam row and three fillers.
    std::fill_n(coords.get(), 8, 65535);
    const auto set = [&](std::initializer_list<int32_t> xs, std::initializer_list<int32_t> ys) {
        std::copy(xs.begin(), xs.end(), coords.get());
        std::copy(ys.begin(), ys.end(), coords.get() + 4);
    };
    switch (orientation) {
    case 90:
        set({r - dy}, {c[0], c[1], c[2]});
        break;
    case 180:
        set({c[0] - dx, c[1] - dx, c[2] - dx}, {r - dy});
        break;
    case 270:
        set({r}, {c[0] - dx, c[1] - dx, c[2] - dx});
        break;
    default:
        set({c[0], c[1], c[2]}, {r});
        break;
    }
    return coords;
}

int32_t CCustomWhiteTS60::SeamCropX(int32_t index)
{
    // The first band runs along the horizontal seam and starts at column 40. The others start 8
    // columns before their seams: 2266 - 8 = 2258, 4522 - 8 = 4514 and 6778 - 8 = 6770. They must
    // follow the seam columns if InitParams changes.
    static constexpr int32_t kX[4] = {40, 2258, 4514, 6770};
    return index >= 0 && index < 4 ? kX[index] : -1;
}

int32_t CCustomWhiteTS60::SeamCropY(int32_t index)
{
    // The first entry is 8 rows above the horizontal seam, 3366 - 8. The vertical bands start at
    // row 8, and the table index in CWSeamlessCorrect counts from there.
    static constexpr int32_t kY[4] = {3358, 8, 8, 8};
    return index >= 0 && index < 4 ? kY[index] : -1;
}

int32_t CCustomWhiteTS60::SeamCropWidth(int32_t index, int32_t width)
{
    // An unexpected width is only logged; the band is still derived from the width given.
    if (width != kFullWidth)
        DebugMessage("oldWidth=%d, expected %d", width, kFullWidth);
    if (index < 0 || index > 3)
        return -1;
    // The horizontal band leaves out 40 columns at either end, matching its start at column 40. A
    // vertical band is 16 columns wide, 8 on each side of its seam.
    return index == 0 ? width - 80 : 16;
}

int32_t CCustomWhiteTS60::SeamCropHeight(int32_t index, int32_t height)
{
    if (height != kFullHeight)
        DebugMessage("oldHeight=%d, expected %d", height, kFullHeight);
    if (index < 0 || index > 3)
        return -1;
    // The mirror image of the width: 16 rows around the horizontal seam, and for the vertical
    // bands the full height less 8 rows at the top and 8 at the bottom.
    return index == 0 ? 16 : height - 16;
}
