/*
 * Images of a 2 x 2 colour mosaic whose layout is one phase from 0 to 3: bit 0 is the column of
 * the red sample in the cell, bit 1 its row. The mosaic constructors finish in SetPhase, and steps
 * that move the top-left corner or swap the axes first derive a new phase through PhaseAt or
 * TransposedPhase. SplitChannels uses that phase to gather each colour into a half-size plane,
 * whereas GetStats and FillChannel address positions of the cell and do not consult it. Further
 * helpers build a mosaic from RGB samples and count the colours under a kernel; the crop classes
 * carry an origin beside the image.
 */
#include "UMosaicImage.h"

#include "UDebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {
// Indexed like the planes of SplitChannels: DumpSplit pairs entry c with plane c.
constexpr const char* kChannelNames[] = {"Red", "Green1", "Green2", "Blue"};

// The phase seen from (x, y): each odd coordinate moves red to the other column or row.
int32_t PhaseAt(int32_t phase, int32_t x, int32_t y)
{
    // Only the parity of x and y matters. From phase 1 (red in column 1, row 0), the view from (3,
    // 2) has x odd and y even, so 1 ^ 1 = 0 and red lands in its top-left corner.
    return phase ^ ((x & 1) | ((y & 1) << 1));
}

// Rows become columns: the column bit and the row bit change places.
int32_t TransposedPhase(int32_t phase)
{
    // Phase 1 becomes 2 and 2 becomes 1; 0 and 3 lie on the diagonal and stay.
    return ((phase & 1) << 1) | ((phase >> 1) & 1);
}

void ClearCounts(int32_t& red, int32_t& green1, int32_t& green2, int32_t& blue)
{
    red = green1 = green2 = blue = 0;
}

// In an odd kernel centred on a sample, the samples of the centre's colour lie at even offsets
// (m per side) and those of the diagonal colour at odd offsets (n per side); each of the other
// two colours has one even and one odd offset, m x n samples, which is (m² + n² - 1) / 2 as m
// and n differ by one.
bool CountOddKernel(const char* caller, int32_t kernelSize, int32_t& centre, int32_t& diagonal, int32_t& first,
                    int32_t& second)
{
    // Cleared before the size check, so a refused size leaves zeros in the results.
    ClearCounts(centre, diagonal, first, second);
    // A negative odd size such as -3 also has its low bit set, hence the second test.
    if (!(kernelSize & 1) || kernelSize < 1) {
        DebugMessage("%s(%d) needs an odd size", caller, kernelSize);
        return false;
    }
    // Size 5 gives m = 3 and n = 2: 9 of the centre's colour, 4 diagonal and (9 + 4 - 1) / 2 = 6
    // of each other colour, together 25. Size 1 gives m = 1 and n = 0, leaving the centre alone.
    const int32_t m = ((kernelSize / 2) & ~1) + 1, n = (kernelSize / 2 + 1) & ~1;
    centre = m * m;
    diagonal = n * n;
    first = second = (m * m + n * n - 1) / 2;
    return true;
}
}   // namespace

CMosaicImage::CMosaicImage(int32_t width, int32_t height, int32_t channels, uint32_t type, int32_t initialAction,
                           void* buffer, int32_t rowBytes, int32_t phase)
    : CGenImage(width, height, channels, type, initialAction, buffer, rowBytes)
{
    SetPhase(phase);
}

CMosaicImage::CMosaicImage(const CMosaicImage& source, int32_t initialAction, void* buffer, int32_t fill)
    : CGenImage(source, initialAction, buffer, fill, source.fType)
{
    SetPhase(source.fPhase);
}

CMosaicImage::CMosaicImage(int32_t x, int32_t width, int32_t y, int32_t height, const CMosaicImage& source)
    : CGenImage(x, width, y, height, source)
{
    // A window starting on an odd column or row sees red elsewhere in its first cell: a phase 0
    // source cut at x = 1, y = 0 gives phase 1.
    SetPhase(PhaseAt(source.fPhase, x, y));
}

CMosaicImage::CMosaicImage(const CMosaicImage& first, const CMosaicImage& second, bool sideBySide)
    : CGenImage(first, second, sideBySide)
{
    // One phase describes the whole joined image, so `second` has to continue the colour pattern
    // of `first`; its own phase is not read.
    SetPhase(first.fPhase);
}

void CMosaicImage::SetPhase(int32_t phase)
{
    if (phase < 0 || phase > 3)
        DebugMessage("CMosaicImage phase %d taken as %d", phase, phase & 3);
    // Masking keeps the two valid bits, so 5 is taken as 1 and -1 as 3. The column and row parts
    // are derived here and must change together with fPhase.
    fPhase = phase & 3;
    fColumnPhase = fPhase & 1;
    fRowPhase = fPhase >> 1;
}

const char* CMosaicImage::GetChannelName(int32_t channel)
{
    return channel >= 0 && channel < 4 ? kChannelNames[channel] : "";
}

// The new image has width and height exchanged and its phase transposed before TransposeDo is
// handed it, as red at column 1, row 0 moves to column 0, row 1.
CMosaicImage* CMosaicImage::Transpose(int32_t initialAction, void* buffer) const
{
    auto* transposed = new CMosaicImage(fHeight, fWidth, fChannels, fType, initialAction, buffer, -1,
                                        TransposedPhase(fPhase));
    return static_cast<CMosaicImage*>(TransposeDo(transposed));
}

CGenImage* CMosaicImage::NewSplitPart(int32_t width, int32_t height, int32_t x, int32_t y) const
{
    // The part's samples are uninitialised, but its phase already fits its place (x, y) in this
    // image.
    return new CMosaicImage(width, height, fChannels, fType, eAllocateUninitialised, nullptr, -1, PhaseAt(fPhase, x, y));
}

// On success the caller owns the four planes; on failure all four entries are null. An odd last
// column or row belongs to no whole cell and is left out.
bool CMosaicImage::SplitChannels(CGenImage* planes[4]) const
{
    for (int32_t c = 0; c < 4; ++c)
        planes[c] = nullptr;
    if (!fBuffer)
        return false;
    const int32_t halfWidth = fWidth / 2, halfHeight = fHeight / 2;
    // The planes stay owned here until all of them are filled, so an early return frees those
    // already made.
    std::unique_ptr<CGenImage> made[4];
    for (auto& plane : made) {
        plane = std::make_unique<CGenImage>(halfWidth, halfHeight, 1, fType, eAllocateUninitialised, nullptr, -1);
        if (halfWidth > 0 && halfHeight > 0 && !plane->fBuffer)
            return false;   // the allocation said why
    }
    // Red row r and blue row b of plane row j, red column c and other column d of plane
    // column k:   (c, r) Red     (d, r) Green1
    //             (c, b) Green2  (d, b) Blue
    const size_t elem = fElemsize;
    // Steps between pixels count all channels, but only the first sample of each pixel is copied.
    const int64_t pixelBytes = int64_t(fChannels) * fElemsize;
    for (int32_t j = 0; j < halfHeight; ++j) {
        // The two rows of a cell are 2j and 2j + 1, and the phase decides which one holds red.
        // With phase 3 and j = k = 0, red is read at column 1, row 1 and blue at column 0, row 0.
        const uint8_t* redRow = Row(2 * j + fRowPhase);
        const uint8_t* blueRow = Row(2 * j + 1 - fRowPhase);
        uint8_t* out[4];
        for (int32_t p = 0; p < 4; ++p)
            out[p] = static_cast<uint8_t*>(made[p]->fBuffer) + int64_t(j) * made[p]->fRowBytes;
        for (int32_t k = 0; k < halfWidth; ++k) {
            const int64_t c = (2 * int64_t(k) + fColumnPhase) * pixelBytes;
            const int64_t d = (2 * int64_t(k) + 1 - fColumnPhase) * pixelBytes;
            std::memcpy(out[eRed] + k * elem, redRow + c, elem);
            std::memcpy(out[eGreen1] + k * elem, redRow + d, elem);
            std::memcpy(out[eGreen2] + k * elem, blueRow + c, elem);
            std::memcpy(out[eBlue] + k * elem, blueRow + d, elem);
        }
    }
    for (int32_t c = 0; c < 4; ++c)
        planes[c] = made[c].release();
    return true;
}

// Accepts only unsigned 16-bit samples. An image of two or three channels fills just that many
// entries of `stats`, and the rest are left as they were.
bool CMosaicImage::GetStats(sChannelStats stats[4]) const
{
    if (!stats || !fBuffer || fType != eTypeUInt16 || fChannels < 1 || fWidth < 1 || fHeight < 1)
        return false;
    // One channel: the four positions of the 2 x 2 cell, over whole cells. Two or more
    // interleaved samples per pixel: the first four channels over every pixel.
    const bool mosaic = fChannels == 1;
    // Below two rows or columns a mosaic has no whole cell to start from.
    if (mosaic && (fWidth < 2 || fHeight < 2))
        return false;
    const int32_t channels = mosaic ? 4 : std::min(fChannels, 4);
    // Reads through memcpy, which asks no alignment of the row address.
    auto sample = [this](int32_t y, int32_t x, int32_t c) {
        uint16_t v;
        std::memcpy(&v, Row(y) + (int64_t(x) * fChannels + c) * 2, 2);
        return v;
    };
    uint16_t lowest[4] = {}, highest[4] = {};
    double sum[4] = {}, squares[4] = {};
    const auto add = [&](int32_t c, uint16_t v) {
        lowest[c] = std::min(lowest[c], v);
        highest[c] = std::max(highest[c], v);
        sum[c] += double(v);
        squares[c] += double(v) * double(v);
    };
    int32_t count = 0;
    if (mosaic) {
        // The extremes start from real samples; starting from zero would hold every minimum at 0.
        // Bit 1 of c is the row and bit 0 the column in the cell.
        for (int32_t c = 0; c < 4; ++c)
            lowest[c] = highest[c] = sample(c >> 1, c & 1, 0);
        for (int32_t r = 0; r < fHeight - 1; r += 2)
            for (int32_t x = 0; x < fWidth - 1; x += 2)
                for (int32_t c = 0; c < 4; ++c)
                    add(c, sample(r + (c >> 1), x + (c & 1), 0));
        count = int32_t(int64_t(fWidth) * fHeight / 4);
    } else {
        for (int32_t c = 0; c < channels; ++c)
            lowest[c] = highest[c] = sample(0, 0, c);
        for (int32_t y = 0; y < fHeight; ++y)
            for (int32_t x = 0; x < fWidth; ++x)
                for (int32_t c = 0; c < channels; ++c)
                    add(c, sample(y, x, c));
        count = int32_t(int64_t(fWidth) * fHeight);
    }
    const double n = double(count);
    bool invalid = false;
    for (int32_t c = 0; c < channels; ++c) {
        const double mean = sum[c] / n;
        // Mean of the squares less the square of the mean, which needs only one pass over the
        // samples.
        const double variance = squares[c] / n - mean * mean;
        stats[c].fCount = count;
        stats[c].fMean = mean;
        if (variance >= 0) {
            stats[c].fStdDev = std::sqrt(variance);
        } else {
            // Rounding in the difference of two large sums of a nearly constant channel.
            stats[c].fStdDev = variance;
            invalid = true;
        }
        stats[c].fMin = lowest[c];
        stats[c].fMax = highest[c];
    }
    if (invalid)
        DebugMessage("Warning! invalid variances in CMosaicImage::GetStats() %g %g %g %g\n", stats[0].fStdDev,
                     stats[1].fStdDev, stats[2].fStdDev, stats[3].fStdDev);
    return true;
}

// Checks the sample size and not the type, so the two bytes of `value` are stored as they are in
// any 2-byte image.
bool CMosaicImage::FillChannel(int32_t channel, uint16_t value)
{
    if (!fBuffer || fElemsize != 2 || channel < 0 || channel > 3) {
        DebugMessage("CMosaicImage::FillChannel(%d) of an image of %u-byte samples", channel, fElemsize);
        return false;
    }
    const int64_t pixelBytes = int64_t(fChannels) * 2;
    // The channel number is a position in the cell: channel 2 starts at row 1, column 0 and fills
    // every second sample of every second row.
    for (int32_t y = (channel >> 1) & 1; y < fHeight; y += 2) {
        uint8_t* row = Row(y);
        for (int32_t x = channel & 1; x < fWidth; x += 2)
            std::memcpy(row + x * pixelBytes, &value, 2);
    }
    return true;
}

bool CMosaicImage::DumpSplit(int32_t width, int32_t height, const uint16_t* buffer, const char* name)
{
    // The const_cast is needed to wrap the buffer; SplitChannels only reads from it. The samples
    // are taken as phase 0.
    const CMosaicImage mosaic(width, height, 1, eTypeUInt16, eWrapBuffer, const_cast<uint16_t*>(buffer), -1, 0);
    CGenImage* planes[4];
    if (!mosaic.SplitChannels(planes))
        return false;
    // Takes over the planes that SplitChannels released, so they are freed on every way out.
    std::unique_ptr<CGenImage> owned[4] = {std::unique_ptr<CGenImage>(planes[0]), std::unique_ptr<CGenImage>(planes[1]),
                                           std::unique_ptr<CGenImage>(planes[2]), std::unique_ptr<CGenImage>(planes[3])};
    bool result = false;
    for (int32_t c = 0; c < 4; ++c) {
        // A null name counts as empty. The first plane that cannot be dumped ends the loop, and
        // its failure is the answer.
        result = owned[c]->DumpRaw((std::string(name ? name : "") + "Split" + kChannelNames[c]).c_str());
        if (!result)
            break;
    }
    return result;
}

// The caller owns the returned array and frees it with delete[]. The input is packed, three
// samples per pixel with no padding between rows.
uint16_t* CMosaicImage::MosaicFromRGB(const uint16_t* rgb, int32_t width, int32_t height)
{
    if (!rgb || width <= 0 || height <= 0)
        return nullptr;
    auto* mosaic = new (std::nothrow) uint16_t[size_t(width) * size_t(height)];
    if (!mosaic) {
        DebugMessage("CMosaicImage::MosaicFromRGB() cannot allocate %d x %d samples", width, height);
        return nullptr;
    }
    // Phase 0:  R G R G ...
    //           G B G B ...
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* in = rgb + int64_t(y) * width * 3;
        uint16_t* out = mosaic + int64_t(y) * width;
        // Even rows take channels 0 and 1 in turn, odd rows 1 and 2. Pixel x = 3, y = 1 therefore
        // reads in[9 + 2], the third sample of its pixel.
        const int32_t evenChannel = (y & 1) ? 1 : 0, oddChannel = (y & 1) ? 2 : 1;
        for (int32_t x = 0; x < width; ++x)
            out[x] = in[3 * x + ((x & 1) ? oddChannel : evenChannel)];
    }
    return mosaic;
}

bool CMosaicImage::GetNbNeighbourColoursAtRed(int32_t kernelSize, int32_t& red, int32_t& green1, int32_t& green2,
                                              int32_t& blue)
{
    // Blue lies diagonally from red, so it takes the diagonal count: size 3 gives red 1, blue 4
    // and 2 of each green.
    return CountOddKernel("CMosaicImage::GetNbNeighbourColoursAtRed", kernelSize, red, blue, green1, green2);
}

bool CMosaicImage::GetNbNeighbourColoursAtGreen1(int32_t kernelSize, int32_t& red, int32_t& green1,
                                                 int32_t& green2, int32_t& blue)
{
    // Around a Green1 sample the diagonal neighbours are Green2, while red and blue share the
    // equal counts.
    return CountOddKernel("CMosaicImage::GetNbNeighbourColoursAtGreen1", kernelSize, green1, green2, red, blue);
}

bool CMosaicImage::GetNbNeighbourColoursAtRedTopLeft(int32_t kernelSize, int32_t& red, int32_t& green1,
                                                     int32_t& green2, int32_t& blue)
{
    ClearCounts(red, green1, green2, blue);
    if ((kernelSize & 1) || kernelSize < 2) {
        DebugMessage("CMosaicImage::GetNbNeighbourColoursAtRedTopLeft(%d) needs an even size", kernelSize);
        return false;
    }
    // An even kernel covers whole cells, so each colour appears once per cell: size 4 gives 4 of
    // each.
    red = green1 = green2 = blue = (kernelSize / 2) * (kernelSize / 2);
    return true;
}

// The origin is the window's corner within `source`.
CCropImage::CCropImage(int32_t x, int32_t width, int32_t y, int32_t height, const CGenImage& source)
    : CGenImage(x, width, y, height, source), fOriginX(x), fOriginY(y)
{
}

// Hands on the source's own buffer; initialAction decides what the base class makes of it. The
// origin is given by the caller, not derived.
CCropImage::CCropImage(int32_t originX, int32_t originY, const CGenImage& source, int32_t initialAction)
    : CGenImage(source, initialAction, source.fBuffer, 0, source.fType), fOriginX(originX), fOriginY(originY)
{
}

CCropImage::CCropImage(const CCropImage& source, int32_t initialAction, void* buffer, int32_t fill)
    : CGenImage(source, initialAction, buffer, fill, source.fType), fOriginX(source.fOriginX),
      fOriginY(source.fOriginY)
{
}

// Takes only the channel count and type from `model`; the samples are uninitialised and must be
// filled, as Transpose does through TransposeDo.
CCropImage::CCropImage(const CCropImage& model, int32_t width, int32_t height, int32_t originX, int32_t originY)
    : CGenImage(width, height, model.fChannels, model.fType, eAllocateUninitialised, nullptr, -1),
      fOriginX(originX), fOriginY(originY)
{
}

CCropImage* CCropImage::Transpose(int32_t, void*) const
{
    // Both arguments are ignored. Size and origin are exchanged together, so the crop's place
    // matches a source with swapped axes.
    return static_cast<CCropImage*>(TransposeDo(new CCropImage(*this, fHeight, fWidth, fOriginY, fOriginX)));
}

// The base constructor already adjusts the phase for the corner (x, y); the origin is kept beside
// it.
CCropMosaicImage::CCropMosaicImage(int32_t x, int32_t width, int32_t y, int32_t height, const CMosaicImage& source)
    : CMosaicImage(x, width, y, height, source), fOriginX(x), fOriginY(y)
{
}

// The phase is copied from `source` unchanged: the origin given here is only recorded and does not
// shift the colours.
CCropMosaicImage::CCropMosaicImage(int32_t originX, int32_t originY, const CMosaicImage& source,
                                   int32_t initialAction)
    : CMosaicImage(source, initialAction, source.fBuffer, 0), fOriginX(originX), fOriginY(originY)
{
}

CCropMosaicImage::CCropMosaicImage(const CCropMosaicImage& source, int32_t initialAction, void* buffer, int32_t fill)
    : CMosaicImage(source, initialAction, buffer, fill), fOriginX(source.fOriginX), fOriginY(source.fOriginY)
{
}
