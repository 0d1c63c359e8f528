#include "ULinearDecimationInterpolate.h"

#include "UDebugManager.h"
#include "UIIRFilter.h"
#include "ULineKernels3x3.h"

#include <algorithm>
#include <cstdlib>

namespace {
// Half of a tile side, rounded up to a multiple of 8 for the filters' line lengths.
int32_t HalfSide(int32_t side)
{
    const int32_t half = side / 2;
    return half % 8 == 0 ? half : (side / 16) * 8 + 8;
}

struct sCellColour {
    int32_t fRed, fGreen, fBlue;
};

// Luminance and chroma of one colour in the interpolators' shared form.
void ToLumaChroma(const sCellColour& c, uint16_t& luma, uint16_t& red, uint16_t& blue)
{
    const int32_t sum = c.fRed + 2 * c.fGreen + c.fBlue;
    luma = uint16_t(sum >> 2);
    red = uint16_t(int16_t(((c.fRed - c.fGreen) << 15) / (sum + 1)));
    blue = uint16_t(int16_t(((c.fBlue - c.fGreen) << 15) / (sum + 1)));
}
}   // namespace

CLinearDecimationInterpolate::CLinearDecimationInterpolate(int32_t width, int32_t height)
    : fWidth(width), fHalfWidth(width > 0 ? HalfSide(width) : 0), fHalfHeight(height > 0 ? HalfSide(height) : 0),
      fStride(2 * fHalfWidth)
{
    if (int64_t(fHalfWidth) * fHalfHeight == 0)
        return;
    for (std::vector<uint16_t>& plane : fPlanes)
        plane.assign(size_t(fStride) * 2 * fHalfHeight, 0);
}

CLinearDecimationInterpolate::~CLinearDecimationInterpolate() = default;

bool CLinearDecimationInterpolate::IsReady()
{
    return !fPlanes[kLuma].empty();
}

void CLinearDecimationInterpolate::SetFilterLevel(int32_t level)
{
    fStrength = level / 2;
}

// A negative strength is treated like 0: nothing fills the filtered planes then.
bool CLinearDecimationInterpolate::ReturnsFiltered() const
{
    return !fUnfilteredOutput && fStrength > 0;
}

const uint16_t* CLinearDecimationInterpolate::GetLuminance()
{
    return fPlanes[kLuma].data();
}

const int16_t* CLinearDecimationInterpolate::GetRedChroma()
{
    return reinterpret_cast<const int16_t*>(fPlanes[ReturnsFiltered() ? kFilteredRed : kRed].data());
}

const int16_t* CLinearDecimationInterpolate::GetBlueChroma()
{
    return reinterpret_cast<const int16_t*>(fPlanes[ReturnsFiltered() ? kFilteredBlue : kBlue].data());
}

int32_t CLinearDecimationInterpolate::GetMargin()
{
    return fStrength <= 0 ? 4 : std::min(fStrength + 4, 44) + 4;
}

uint16_t* CLinearDecimationInterpolate::Half(int32_t plane, int32_t row)
{
    return fPlanes[plane].data() + size_t(fHalfHeight + row) * fStride + fHalfWidth;
}

// Decimates and filters one tile into the half planes; false, with a log line, for a tile it
// cannot take.
bool CLinearDecimationInterpolate::Decimated(const uint16_t* mosaic, int32_t width, int32_t height)
{
    if (!IsReady() || !mosaic || width < 2 || height < 2 || width > fWidth || height / 2 > fHalfHeight) {
        DebugMessage("CLinearDecimationInterpolate::Interpolate - refused a %d x %d tile (made for %d wide)", width,
                     height, fWidth);
        return false;
    }
    const int32_t cellsPerRow = width / 2, cellRows = height / 2;
    Decimate(mosaic, cellsPerRow, cellRows);
    FilterChroma(cellsPerRow, cellRows);
    return true;
}

void CLinearDecimationInterpolate::Interpolate(const uint16_t* mosaic, int32_t width, int32_t height,
                                               int32_t /*centreX*/, int32_t /*centreY*/)
{
    if (Decimated(mosaic, width, height))
        Expand(width, height / 2);
}

// Leaving the expansion out changes no later tile: the expansion overwrites only planes that
// the next tile writes again before reading them (the luminance, and the chroma pair it returns:
// the low-pass reads the unfiltered pair, which the expansion touches only when the filtered
// pair is not returned, and the low-pass output depends on its input alone).
void CLinearDecimationInterpolate::InterpolateCells(const uint16_t* mosaic, int32_t width, int32_t height)
{
    Decimated(mosaic, width, height);
}

const uint16_t* CLinearDecimationInterpolate::GetCellLuminance(int32_t cellRow)
{
    return Half(kLuma, cellRow);
}

const int16_t* CLinearDecimationInterpolate::GetCellRedChroma(int32_t cellRow)
{
    return reinterpret_cast<const int16_t*>(Half(ReturnsFiltered() ? kFilteredRed : kRed, cellRow));
}

const int16_t* CLinearDecimationInterpolate::GetCellBlueChroma(int32_t cellRow)
{
    return reinterpret_cast<const int16_t*>(Half(ReturnsFiltered() ? kFilteredBlue : kBlue, cellRow));
}

// One colour per 2 x 2 cell. The edge cell rows take the cell's own samples; the inner ones
// estimate each colour at the cell centre from three samples of that colour, weighted 2, 1, 1
// towards the centre:
//      r . R .        the red of the cell (weight 2), the red to its right and the one below;
//      . + . .        the greens and the blue likewise from their side of the centre '+'.
//      R . . .
// At the first and last cell of a row the sideways neighbours are the samples beside the tile
// in the buffer; they reach only the margin.
void CLinearDecimationInterpolate::Decimate(const uint16_t* mosaic, int32_t cellsPerRow, int32_t cellRows)
{
    const int64_t w = fWidth;
    auto sample = [&](int32_t row, int32_t column) { return int32_t(mosaic[row * w + column]); };
    for (int32_t i = 0; i < cellRows; ++i) {
        uint16_t* luma = Half(kLuma, i);
        uint16_t* red = Half(kRed, i);
        uint16_t* blue = Half(kBlue, i);
        const bool inner = i >= 1 && i <= cellRows - 2;
        for (int32_t j = 0; j < cellsPerRow; ++j) {
            const int32_t r = 2 * i, c = 2 * j;
            sCellColour colour;
            if (!inner) {
                colour = {sample(r, c), (sample(r, c + 1) + sample(r + 1, c)) >> 1, sample(r + 1, c + 1)};
            } else {
                const int32_t green1 = (2 * sample(r, c + 1) + sample(r, c - 1) + sample(r + 2, c + 1)) >> 2;
                const int32_t green2 = (2 * sample(r + 1, c) + sample(r + 1, c + 2) + sample(r - 1, c)) >> 2;
                colour = {(2 * sample(r, c) + sample(r, c + 2) + sample(r + 2, c)) >> 2, (green1 + green2) >> 1,
                          (2 * sample(r + 1, c + 1) + sample(r + 1, c - 1) + sample(r - 1, c + 1)) >> 2};
            }
            ToLumaChroma(colour, luma[j], red[j], blue[j]);
        }
    }
}

// Where the medians of the two chroma planes are the smaller pair they replace the chroma: an
// isolated false colour gives way, a colour area keeps its own. The medians take the tile's
// cells only (all of the planes for a tile of the size made with); what lies beyond a smaller
// tile is left from an earlier one. The low-pass then works on the whole planes.
void CLinearDecimationInterpolate::FilterChroma(int32_t cellsPerRow, int32_t cellRows)
{
    const int32_t length = cellsPerRow - 2;
    for (int32_t row = 1; row <= cellRows - 2 && length > 0; ++row) {
        MedianOf3Line(Half(kRed, row), fStride, length, Half(kFilteredRed, row));
        MedianOf3Line(Half(kBlue, row), fStride, length, Half(kFilteredBlue, row));
    }
    for (int32_t row = 1; row <= cellRows - 2 && length > 0; ++row) {
        auto* red = reinterpret_cast<int16_t*>(Half(kRed, row));
        auto* blue = reinterpret_cast<int16_t*>(Half(kBlue, row));
        const auto* medianRed = reinterpret_cast<const int16_t*>(Half(kFilteredRed, row));
        const auto* medianBlue = reinterpret_cast<const int16_t*>(Half(kFilteredBlue, row));
        for (int32_t j = 0; j < length; ++j) {
            if (std::abs(medianRed[j]) + std::abs(medianBlue[j]) < std::abs(red[j]) + std::abs(blue[j])) {
                red[j] = medianRed[j];
                blue[j] = medianBlue[j];
            }
        }
    }
    if (fStrength <= 0)
        return;
    tFixedSection coefficients;
    GetLowPass2OrderFixed(coefficients.data(), std::min(fStrength + 4, 44), 12);
    C2DIIRFilter2Order_Short filter(fHalfWidth, fHalfHeight, 12, fStride);
    filter.Filter(reinterpret_cast<const int16_t*>(Half(kRed, 0)), reinterpret_cast<int16_t*>(Half(kFilteredRed, 0)),
                  coefficients);
    filter.Filter(reinterpret_cast<const int16_t*>(Half(kBlue, 0)),
                  reinterpret_cast<int16_t*>(Half(kFilteredBlue, 0)), coefficients);
}

// Each half sample becomes a 2 x 2 block, top row first. Full row 2i (and 2i + 1) overlaps only
// half rows up to i, which are already used, so the expansion can share the planes.
void CLinearDecimationInterpolate::Expand(int32_t width, int32_t cellRows)
{
    const bool filtered = ReturnsFiltered();
    const int32_t planes[3] = {kLuma, filtered ? kFilteredRed : kRed, filtered ? kFilteredBlue : kBlue};
    for (int32_t i = 0; i < cellRows; ++i) {
        for (const int32_t plane : planes) {
            const uint16_t* half = Half(plane, i);
            uint16_t* full = fPlanes[plane].data() + size_t(2 * i) * fStride;
            for (int32_t j = 0; j < width / 2; ++j)
                full[2 * j] = full[2 * j + 1] = half[j];
            std::copy(full, full + width, full + fStride);
        }
    }
}
