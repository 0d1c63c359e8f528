/*
 * Simulates a camera back that takes 4, 6 or 16 shifted shots and packs them into a TIFF with raw
 * samples, previews, camera tags and a maker note, plus a JSON description. It starts from a
 * picture defined as a function of output coordinates: a layout says where each shot looks,
 * samples are read off there, and levels and sensor defects are laid over them. The same function
 * yields the reference picture for comparison. Random choices come from a seeded generator, so the
 * order of its draws is part of the result. The truth writer takes its size from a document that
 * must already be filled in.
 */
#include "UMultiShotDocument.h"

#include "UCaptureGenerator.h"
#include "ULosslessJpegWriter.h"
#include "UResultCodes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Unity in the level table's fixed-point gains: a scale of 4096 leaves a sample unchanged.
constexpr int32_t kLevelDivisor = 4096;
constexpr int32_t kIrFilter = 1;
// Length of the preview's longer side in pixels.
constexpr int32_t kPreviewSide = 256;

// Gives each refusal the same return code; `error` may be null when the caller does not want the
// text.
int32_t Fail(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    return kErrInvalidArgument;
}

// The SplitMix64 finaliser. It uses only unsigned 64-bit arithmetic, which wraps by definition, so
// the same input gives the same value on any platform.
uint64_t Mix(uint64_t z)
{
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A small seeded generator used in place of the standard distributions, whose results differ
// between library implementations. Each draw moves the state on, so one draw added or removed
// shifts the values that follow it.
class CRandom {
public:
    explicit CRandom(uint64_t seed) : fState(Mix(seed ^ 0x6D756C7469ull)) {}
    uint64_t Next() { return Mix(fState += 0x9E3779B97F4A7C15ull); }
    // Both ends are included, and `high` must not be below `low`, because the modulus is their
    // distance plus one.
    int32_t Between(int32_t low, int32_t high) { return low + int32_t(Next() % uint64_t(high - low + 1)); }

private:
    uint64_t fState;
};

// Saturates to 16 bits, so a bright defect or a large black level stays at 65535 and does not wrap
// round to a dark value.
uint16_t Clip(int64_t v)
{
    return uint16_t(std::clamp<int64_t>(v, 0, 65535));
}

// Colour site of a sensor position: 0 red, 1 green, 2 blue.
int32_t Site(int32_t x, int32_t y)
{
    // Masking with 1 gives the right parity for negative positions too, where % 2 would give -1.
    // The merged picture asks for such positions along its top and left edges.
    const bool oddX = x & 1, oddY = y & 1;
    return !oddX && !oddY ? 0 : oddX && oddY ? 2 : 1;
}

// Phase of a sensor position in the level table: 0 red, 1 green of a red row, 2 green of a blue
// row, 3 blue.
int32_t Phase(int32_t x, int32_t y)
{
    return 2 * (y & 1) + (x & 1);
}

// Fraction of the pixel box centred on u that lies in [a, b).
double Cover(double u, double a, double b)
{
    // Example: the pixel at u = 10 spans 9.5 to 10.5, so an area that starts at 10.3 covers 0.2 of
    // it. A pixel outside gives a negative difference, which is clamped to 0.
    return std::clamp(std::min(u + 0.5, b) - std::max(u - 0.5, a), 0.0, 1.0);
}

// A value of the pixel-scale colour field at whole pixel (i, j).
double Speckle(uint32_t seed, int64_t i, int64_t j, int32_t channel)
{
    // The value is a hash of its coordinates, so nothing is stored and calls may come in any
    // order. Negative coordinates wrap to large unsigned numbers and are as valid as the others,
    // and channel + 1 keeps channel 0 from dropping out of the mix.
    const uint64_t h = Mix(uint64_t(seed) * 0xD1342543DE82EF95ull ^ uint64_t(i) * 0x9E3779B97F4A7C15ull ^
                           uint64_t(j) * 0xC2B2AE3D27D4EB4Full ^ uint64_t(channel + 1) * 0x165667B19E3779F9ull);
    // Whole values from 3000 to 45000, inside the 16-bit range with room for a black level and
    // defects.
    return 3000 + double(h % 42001);
}

// Where shot k looks, in output pixels per sensor pixel and offsets, and the positions the
// documents record for it (tag 63, before the development converts them).
struct sLayout {
    int32_t fStep;
    int32_t fOffsetX[16], fOffsetY[16];
    int32_t fRawX[16], fRawY[16];
};

sLayout LayoutFor(int32_t shots)
{
    // A shot count other than 4 or 6 takes the sixteen-shot table, so callers check the count
    // beforehand. Slots past the last shot stay zero.
    sLayout l{};
    if (shots == 4) {
        // The offsets cover both parities in x and y, so an output pixel is seen once through red,
        // once through blue and twice through green. The recorded positions count in half pixels:
        // rx = 2 * ox - 1 and ry = 2 * oy + 2, so offset (2, -1) is recorded as (3, 0).
        const int32_t ox[4] = {2, 2, 1, 1}, oy[4] = {-1, 0, -1, 0};
        const int32_t rx[4] = {3, 3, 1, 1}, ry[4] = {0, 2, 0, 2};
        l.fStep = 1;
        for (int32_t k = 0; k < 4; ++k) {
            l.fOffsetX[k] = ox[k];
            l.fOffsetY[k] = oy[k];
            l.fRawX[k] = rx[k];
            l.fRawY[k] = ry[k];
        }
    } else if (shots == 6) {
        // One step here is half a sensor pixel. The first four shots differ by whole sensor pixels
        // and so collect the colours, while the last two sit half a pixel off in both directions.
        const int32_t rx[6] = {3, 3, 1, 1, 2, 2}, ry[6] = {0, 2, 0, 2, 1, 3};
        l.fStep = 2;
        for (int32_t k = 0; k < 6; ++k) {
            l.fOffsetX[k] = l.fRawX[k] = rx[k];
            l.fRawY[k] = ry[k];
            l.fOffsetY[k] = ry[k] - 2;
        }
    } else {
        // The sixteen pairs are the combinations of x from 0 to 3 and y from -2 to 1, each once.
        // Adding 2 to y brings the recorded position into 0 to 3, which fits the two bits
        // SourceRecord gives it.
        const int32_t nx[16] = {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 3, 3, 1, 1, 3, 3};
        const int32_t ny[16] = {1, -1, 1, -1, 0, -2, 0, -2, 1, -1, 1, -1, 0, -2, 0, -2};
        l.fStep = 2;
        for (int32_t k = 0; k < 16; ++k) {
            l.fOffsetX[k] = l.fRawX[k] = nx[k];
            l.fOffsetY[k] = ny[k];
            l.fRawY[k] = ny[k] + 2;
        }
    }
    return l;
}

// Where a merged document of the capture road keeps shot s's sample of a sensor position.
void MergedPlace(int32_t shots, int32_t s, int32_t& dx, int32_t& dy)
{
    if (shots == 4) {
        dx = s / 2;
        dy = s % 2;
        return;
    }
    // Bits 1 and 3 of the shot number give dx, bits 0 and 2 give dy through the table. The result
    // is LayoutFor's sixteen-shot offset modulo 4: shot 5 has offset (0, -2) and lands at (0, 2).
    // Six shots do not come here, as the caller takes the scene itself for them.
    static const int32_t kDown[4] = {1, 3, 0, 2};
    dx = (s & 2 ? 2 : 0) + (s & 8 ? 1 : 0);
    dy = kDown[(s & 1) | ((s & 4) >> 1)];
}

// Grows the record and lets the emitter store the value, so the records follow the byte order of
// the document. Put32 works the same way.
void Put16(const CTiffEmitter& tiff, std::vector<uint8_t>& out, uint32_t v)
{
    const size_t at = out.size();
    out.resize(at + 2);
    tiff.Put16(out, at, v);
}

void Put32(const CTiffEmitter& tiff, std::vector<uint8_t>& out, uint32_t v)
{
    const size_t at = out.size();
    out.resize(at + 4);
    tiff.Put32(out, at, v);
}

void PutFloat(const CTiffEmitter& tiff, std::vector<uint8_t>& out, float f)
{
    // Copies the bit pattern without converting the number; Put32 then puts it into the document's
    // byte order.
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    Put32(tiff, out, bits);
}

// A record framed with its length, as records embedded in records are stored.
void PutFramed(const CTiffEmitter& tiff, std::vector<uint8_t>& out, const std::vector<uint8_t>& record)
{
    Put32(tiff, out, uint32_t(record.size()));
    out.insert(out.end(), record.begin(), record.end());
}

// The source record of tag 46279: the source (a camera capture), the capture date, the capture
// record with its buffer record (the sensor size, no borders, the shot count and the positions of
// the shots as 2-bit numbers), the host text and the approval.
std::vector<uint8_t> SourceRecord(const CTiffEmitter& tiff, const sMultiShotParameters& p, int32_t bufferWidth,
                                  int32_t bufferHeight, int32_t shots, const sLayout& layout)
{
    // The records nest, and each is preceded by its length, so they are built from the inside out:
    // buffer, then capture, then source.
    std::vector<uint8_t> buffer;
    buffer.push_back(1);                            // streamable version
    Put32(tiff, buffer, 5);
    for (int32_t v : {bufferWidth, bufferHeight, 0, 0, 0, 0})
        Put32(tiff, buffer, uint32_t(v));
    Put16(tiff, buffer, uint32_t(shots));
    Put16(tiff, buffer, 0);                         // level shot
    for (int32_t c = 0; c < 3; ++c)
        Put32(tiff, buffer, 0);
    // Sixteen x, y pairs. They stay zero for a single shot, which has no shift to record.
    int32_t table[32] = {};
    if (shots > 1)
        for (int32_t k = 0; k < shots; ++k) {
            table[2 * k] = layout.fRawX[k];
            table[2 * k + 1] = layout.fRawY[k];
        }
    // Each byte holds two shots, the first in the high bits. Four shots begin with (3, 0) and (3,
    // 2), which pack to 11 00 11 10 in binary, or 0xCE; the next two give 0x46 and the other six
    // bytes are zero.
    for (int32_t k = 0; k < 8; ++k)
        buffer.push_back(uint8_t((table[4 * k] & 3) << 6 | (table[4 * k + 1] & 3) << 4 | (table[4 * k + 2] & 3) << 2 |
                                 (table[4 * k + 3] & 3)));
    buffer.insert(buffer.end(), 14, 0);
    Put16(tiff, buffer, 4);                         // black deviation
    for (int32_t c = 0; c < 6; ++c)
        PutFloat(tiff, buffer, 1.0f);
    Put16(tiff, buffer, 0);                         // level code
    buffer.insert(buffer.end(), 2, 0);
    for (int32_t c = 0; c < 3; ++c)
        PutFloat(tiff, buffer, 0.0f);

    std::vector<uint8_t> capture;
    capture.push_back(1);
    Put32(tiff, capture, 15);
    capture.insert(capture.end(), {99, 18, 12, 18});  // body, shutter, aperture, shutter steps
    Put16(tiff, capture, 0x100);                    // shot flags
    Put16(tiff, capture, 25);
    Put16(tiff, capture, 1);                        // firmware
    Put32(tiff, capture, 1);                        // controller serial
    Put16(tiff, capture, 0);
    Put16(tiff, capture, 1);                        // back firmware
    Put32(tiff, capture, p.fSerial);
    Put16(tiff, capture, uint32_t(p.fBackModel));
    Put32(tiff, capture, 0);
    Put32(tiff, capture, p.fSeed);                  // image number
    capture.push_back(uint8_t(p.fSensorType));
    // The buffer must be complete at this point, because its length is written ahead of it.
    PutFramed(tiff, capture, buffer);
    PutFloat(tiff, capture, 0.0f);                  // rotation
    capture.push_back(uint8_t(p.fBackModel));
    Put16(tiff, capture, 5);
    Put16(tiff, capture, p.fIso);
    Put32(tiff, capture, 5700);
    capture.push_back(0);                           // no settings block
    capture.push_back(0);
    // These three values are fractions in one 32-bit word, numerator in the high half and
    // denominator in the low half. The EXIF directory repeats them as rationals, so a change here
    // belongs there as well.
    Put32(tiff, capture, 1u << 16 | 60);            // 1/60 s
    Put32(tiff, capture, 8u << 16 | 1);             // f/8
    Put32(tiff, capture, 120u << 16 | 1);           // 120 mm
    Put32(tiff, capture, 0x2000);                   // raw-correction flags
    Put16(tiff, capture, 2);                        // film curve
    Put16(tiff, capture, 0);                        // no correction information
    PutFloat(tiff, capture, 1.0f);                  // sensitivity gain
    capture.push_back(0);                           // capture source
    Put16(tiff, capture, 0);                        // no extra information
    capture.push_back(0);                           // stitch recipe: a sensor without a seam
    capture.push_back(uint8_t(kIrFilter));

    // A fixed date, the same as in tag 306 of IFD0, so that the same parameters give the same
    // bytes.
    std::vector<uint8_t> date;
    date.push_back(1);
    Put16(tiff, date, 2026);
    date.insert(date.end(), {6, 21, 14, 5, 30, 0});

    std::vector<uint8_t> source;
    source.push_back(4);                            // version
    source.push_back(0);                            // not marked
    Put16(tiff, source, 1);                         // a camera capture
    Put16(tiff, source, 0);
    PutFloat(tiff, source, 0.0f);
    PutFramed(tiff, source, date);
    PutFramed(tiff, source, capture);
    Put16(tiff, source, 0);                         // counter
    Put16(tiff, source, 0);
    source.push_back(0);
    const char* host = "Zevrin Razar capture generator";
    // The + 1 copies the terminating zero along with the text.
    source.insert(source.end(), host, host + std::strlen(host) + 1);
    source.push_back(0);                            // second text, empty
    Put16(tiff, source, 1);                         // approval

    // The finished source record gets a length of its own in front, as the embedded ones do.
    std::vector<uint8_t> framed;
    PutFramed(tiff, framed, source);
    return framed;
}

std::vector<uint8_t> Imprint(const char* text)
{
    // A leading byte of 1 and sixteen characters, padded with zeros when the text is shorter. A
    // text of sixteen characters fills the field and has no terminator.
    std::vector<uint8_t> bytes(17, 0);
    bytes[0] = 1;
    std::memcpy(bytes.data() + 1, text, std::min<size_t>(16, std::strlen(text)));
    return bytes;
}

}   // namespace

// Blends the four speckle values around the point by their distance. With scale 1 a whole pixel
// returns its own speckle value; a larger scale stretches the pattern, so that at scale 8 the
// random values lie 8 output pixels apart.
double MultiShotTexture(uint32_t seed, double u, double v, int32_t channel, int32_t scale)
{
    if (scale > 1) {
        u /= scale;
        v /= scale;
    }
    // floor and not a cast, since a cast rounds negative numbers towards zero: u = -0.25 must give
    // cell -1 and fraction 0.75 for the field to continue smoothly across the edge.
    const double i0 = std::floor(u), j0 = std::floor(v), a = u - i0, b = v - j0;
    const int64_t i = int64_t(i0), j = int64_t(j0);
    const int32_t c = std::clamp(channel, 0, 2);
    return (1 - a) * (1 - b) * Speckle(seed, i, j, c) + a * (1 - b) * Speckle(seed, i + 1, j, c) +
           (1 - a) * b * Speckle(seed, i, j + 1, c) + a * b * Speckle(seed, i + 1, j + 1, c);
}

// Paints layers in a fixed order over smooth ramps, each later one covering the earlier by its
// share of the pixel. Positions are fractions of the output size, so the picture keeps its
// arrangement at any size. Since u and v may be fractional or lie outside the picture, shifted
// shots and margins can be sampled directly.
double MultiShotScene(uint32_t seed, int32_t outputWidth, int32_t outputHeight, double u, double v, int32_t channel)
{
    const double w = std::max(outputWidth, 1), h = std::max(outputHeight, 1);
    const double fx = u / w, fy = v / h;
    // Smooth fields.
    double value[3] = {6000 + 14000 * fx + 2000 * std::sin(6.2832 * fy),
                       9000 + 9000 * fy + 3000 * std::sin(6.2832 * (fx + fy)),
                       7000 + 10000 * (1 - fx) * fy + 4000 * fx * fx};
    // Moves the value towards the colour in proportion to the cover: 0 leaves it, 1 replaces it.
    auto blend = [&value](double cover, const double colour[3]) {
        for (int32_t c = 0; c < 3; ++c)
            value[c] += cover * (colour[c] - value[c]);
    };
    // A field whose colour changes from pixel to pixel, bilinear between whole pixels.
    const double fieldCover = Cover(u, std::round(0.05 * w), std::round(0.35 * w)) *
                              Cover(v, std::round(0.55 * h), std::round(0.95 * h));
    // Outside the field the cover is 0 and blending would change nothing, so the twelve hashes are
    // skipped.
    if (fieldCover > 0) {
        const double speckle[3] = {MultiShotTexture(seed, u, v, 0), MultiShotTexture(seed, u, v, 1),
                                   MultiShotTexture(seed, u, v, 2)};
        blend(fieldCover, speckle);
    }
    // A grating of a two-pixel period in grey.
    const double gratingCover = Cover(u, std::round(0.40 * w), std::round(0.60 * w)) *
                                Cover(v, std::round(0.60 * h), std::round(0.90 * h));
    if (gratingCover > 0) {
        // Whole even columns get 35000 and odd ones 5000. A sample taken half a pixel off reads
        // 20000, so a wrong shift shows as lost contrast.
        const double g = 20000 + 15000 * std::cos(M_PI * u);
        const double grey[3] = {g, g, g};
        blend(gratingCover, grey);
    }
    // A red rectangle and a blue disc with sharp edges (the pixel's area that they cover).
    const double red[3] = {42000, 12000, 6000};
    // The added fractions put the edges off the pixel grid. At a width of 1000 the left edge is at
    // 450.3, so pixel 450 is covered by 0.2.
    blend(Cover(u, 0.45 * w + 0.3, 0.70 * w + 0.6) * Cover(v, 0.10 * h + 0.2, 0.45 * h + 0.7), red);
    const double dx = u - 0.80 * w, dy = v - 0.30 * h, radius = 0.12 * std::min(w, h);
    const double blue[3] = {5000, 20000, 40000};
    // Cover falls from 1 to 0 over one pixel across the rim and is one half on the circle itself.
    blend(std::clamp(radius - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0), blue);
    // Strokes one pixel wide: dark upright, yellow across, magenta diagonal.
    const double dark[3] = {1500, 1500, 1500}, yellow[3] = {38000, 36000, 4000}, magenta[3] = {36000, 5000, 33000};
    // The stroke is centred on a whole column and fades to nothing one pixel to either side, so a
    // sample half a pixel off sees half of it.
    blend(std::max(0.0, 1 - std::fabs(u - std::round(0.38 * w))) * Cover(v, 0.05 * h, 0.95 * h), dark);
    blend(std::max(0.0, 1 - std::fabs(v - std::round(0.50 * h))) * Cover(u, 0.40 * w, 0.95 * w), yellow);
    // Dividing by the square root of 2 turns the difference u - v into the distance at right
    // angles to the diagonal.
    const double d = (u - v - std::round(0.2 * w)) / std::sqrt(2.0);
    blend(std::max(0.0, 1 - std::fabs(d)) * Cover(v, 0.05 * h, 0.50 * h), magenta);
    return value[std::clamp(channel, 0, 2)];
}

std::vector<uint16_t> MultiShotTruth(uint32_t seed, int32_t outputWidth, int32_t outputHeight, bool texture,
                                    int32_t textureScale)
{
    // The margin lies on all four sides, so output pixel (0, 0) is stored at (kTruthMargin,
    // kTruthMargin). It holds real scene values, because the scene continues past its edges.
    const int32_t w = outputWidth + 2 * kTruthMargin, h = outputHeight + 2 * kTruthMargin;
    std::vector<uint16_t> truth(size_t(std::max(w, 0)) * size_t(std::max(h, 0)) * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 3; ++c)
                truth[(size_t(y) * w + x) * 3 + c] = Clip(std::lround(
                    texture ? MultiShotTexture(seed, x - kTruthMargin, y - kTruthMargin, c, textureScale)
                            : MultiShotScene(seed, outputWidth, outputHeight, x - kTruthMargin, y - kTruthMargin, c)));
    return truth;
}

// Checks the parameters, computes the samples, derives the tables from the same numbers and then
// emits the file and its description. The result is reset first, so a refused parameter leaves it
// in its default state.
int32_t MakeMultiShotDocument(const sMultiShotParameters& p, sMultiShotDocument& r, std::string* error)
{
    r = sMultiShotDocument{};
    if (p.fShots != 4 && p.fShots != 6 && p.fShots != 16)
        return Fail(error, "a multi-shot document has 4, 6 or 16 shots");
    // The size must be even because the colour mosaic repeats every 2 x 2 positions.
    if (p.fWidth < 16 || p.fHeight < 16 || p.fWidth > 8192 || p.fHeight > 8192 || p.fWidth % 2 || p.fHeight % 2)
        return Fail(error, "the sensor size must be even, 16 x 16 to 8192 x 8192");
    if (p.fMerged && p.fSingleShot)
        return Fail(error, "a document is merged or a single shot, not both");
    if (p.fBlackLevel < 0 || p.fBlackLevel > 4096)
        return Fail(error, "a black level of 0 to 4096");
    // Written as a negated comparison so that a NaN is refused too; testing for greater than 3
    // would let it pass.
    for (const sShotMisregistration& m : p.fMisregistration)
        if (m.fShot < 0 || m.fShot >= p.fShots || !(std::fabs(m.fDx) <= 3) || !(std::fabs(m.fDy) <= 3))
            return Fail(error, "a misregistration names a shot of the capture and moves it by at most 3 pixels");
    if (p.fMerged && p.fShots == 6 && !p.fMisregistration.empty())
        return Fail(error, "a merged six-shot document is the scene itself; it has no misregistered shots");
    for (int32_t c : p.fBadColumns)
        if (c < 0 || c >= p.fWidth)
            return Fail(error, "a bad column outside the sensor");
    if (p.fTextureScale < 1 || p.fTextureScale > 64)
        return Fail(error, "a texture scale of 1 to 64 output pixels");
    if (p.fBlemishes < 0 || p.fHotPixels < 0 || p.fBlemishes > 4096 || p.fHotPixels > 4096)
        return Fail(error, "0 to 4096 blemishes and hot pixels");

    const sLayout layout = LayoutFor(p.fShots);
    const int32_t W = p.fWidth, H = p.fHeight, n = p.fShots, t = layout.fStep;
    r.fStep = t;
    // Four shots keep the sensor's grid, while six and sixteen double it: a 4000 x 3000 sensor
    // gives 8000 x 6000.
    r.fOutputWidth = t * W;
    r.fOutputHeight = t * H;
    for (int32_t k = 0; k < n; ++k) {
        r.fOffsetX[k] = layout.fOffsetX[k];
        r.fOffsetY[k] = layout.fOffsetY[k];
    }
    const int32_t OW = r.fOutputWidth, OH = r.fOutputHeight;
    // Indexed by shot, so if a shot is named twice the later entry replaces the earlier.
    double moveX[16] = {}, moveY[16] = {};
    for (const sShotMisregistration& m : p.fMisregistration) {
        moveX[m.fShot] = m.fDx;
        moveY[m.fShot] = m.fDy;
    }
    // Rounded but not clipped, because black level and gains are still to be applied; the 16-bit
    // limit comes in when a sample is stored.
    auto scene = [&](double u, double v, int32_t c) {
        return int32_t(std::lround(p.fTexture ? MultiShotTexture(p.fSeed, u, v, c, p.fTextureScale)
                                              : MultiShotScene(p.fSeed, OW, OH, u, v, c)));
    };
    // Maps a sensor position to the output point that shot k sees there. In shot 2 of sixteen,
    // with step 2 and offset (2, 1), sensor position (5, 5) looks at output point (12, 11).
    auto shotSample = [&](int32_t k, int32_t x, int32_t y) {
        return scene(t * x + layout.fOffsetX[k] + moveX[k], t * y + layout.fOffsetY[k] + moveY[k], Site(x, y));
    };

    // The draws run in a fixed order: levels, blemishes, hot pixels, then the strength of each hot
    // pixel. Reordering them changes the documents made from existing seeds.
    CRandom random(p.fSeed);
    // Per shot and site phase: an offset (a dark level of its own) and a gain.
    int32_t levelOffset[64], levelScale[64];
    // Sixteen shots of four phases, indexed 4 * shot + phase. The starting entries leave a sample
    // as it is, so shots that are not used and documents without levels need no special case.
    for (int32_t j = 0; j < 64; ++j) {
        levelOffset[j] = 0;
        levelScale[j] = kLevelDivisor;
    }
    if (p.fLevels && !p.fMerged && !p.fSingleShot)
        for (int32_t k = 0; k < n; ++k) {
            const int32_t dark = random.Between(0, 40);
            const int32_t gain = random.Between(-350, 350);     // up to 8.5 % either way
            for (int32_t phase = 0; phase < 4; ++phase) {
                // The offset is what a reader adds, so a negative one makes the stored samples
                // brighter by `dark`. All phases of a shot share it, while each gets its own small
                // deviation in gain.
                levelOffset[4 * k + phase] = -dark;
                levelScale[4 * k + phase] = kLevelDivisor + gain + random.Between(-20, 20);
            }
        }

    // The defects of the sensor, away from its edges.
    auto place = [&](int32_t count, std::vector<std::pair<int32_t, int32_t>>& where) {
        for (int32_t i = 0; i < count; ++i) {
            const int32_t x = random.Between(8, W - 9);   // x first, whichever order the compiler
            const int32_t y = random.Between(8, H - 9);   // gives a call's arguments
            where.emplace_back(x, y);
        }
        // Row first, then column: the tables below are written row by row and take the last row
        // from the final entry. Sorting also brings duplicates together for unique, so fewer
        // defects than requested may remain.
        std::sort(where.begin(), where.end(),
                  [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
        where.erase(std::unique(where.begin(), where.end()), where.end());
    };
    const bool separate = !p.fMerged && !p.fSingleShot;
    if (separate) {
        place(p.fBlemishes, r.fBlemishes);
        place(p.fHotPixels, r.fHotPixels);
    }
    // Sized after duplicates are gone, one strength per remaining hot pixel, and used alike in all
    // shots because the defect belongs to the sensor.
    std::vector<int32_t> hotExtra(r.fHotPixels.size());
    for (int32_t& e : hotExtra)
        e = random.Between(3000, 5000);

    // The samples.
    const int32_t spp = p.fMerged ? 3 : p.fSingleShot ? 1 : n;
    r.fRawWidth = p.fMerged ? OW : W;
    r.fRawHeight = p.fMerged ? OH : H;
    r.fSamplesPerPosition = spp;
    // Samples are interleaved by position: all shots, or all three colours, of one position lie
    // side by side before the next position starts.
    r.fSamples.resize(size_t(r.fRawWidth) * r.fRawHeight * spp);
    const int32_t black = p.fBlackLevel;
    if (p.fMerged) {
        for (int32_t Y = 0; Y < OH; ++Y)
            for (int32_t X = 0; X < OW; ++X) {
                uint16_t* rgb = &r.fSamples[(size_t(Y) * OW + X) * 3];
                // Six shots merged are stored as the scene itself, without tracing which shot saw
                // which colour.
                if (n == 6) {
                    for (int32_t c = 0; c < 3; ++c)
                        rgb[c] = Clip(black + scene(X, Y, c));
                    continue;
                }
                // Gathers the shots that have a sample at this output pixel and averages them by
                // colour. Four of them meet at each pixel, one red, one blue and two green, so the
                // mean matters for green, when misregistration makes its two samples differ.
                int64_t sum[3] = {}, count[3] = {};
                for (int32_t s = 0; s < n; ++s) {
                    int32_t dx, dy;
                    MergedPlace(n, s, dx, dy);
                    // Only positions on the shot's own grid count. With step 2 and X = 5, shots
                    // with dx 1 or 3 qualify, giving sensor columns 2 and 1; with step 1 no shot
                    // is skipped.
                    if ((X - dx) % t != 0 || (Y - dy) % t != 0)
                        continue;
                    const int32_t c = Site((X - dx) / t, (Y - dy) / t);
                    // The move shifts where the sample is read from but not where it is stored, so
                    // the merged picture shows the error of a shot that slipped.
                    sum[c] += scene(X + moveX[s], Y + moveY[s], c);
                    ++count[c];
                }
                for (int32_t c = 0; c < 3; ++c)
                    rgb[c] = Clip(black + (count[c] ? sum[c] / count[c] : scene(X, Y, c)));
            }
    } else {
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x)
                for (int32_t k = 0; k < spp; ++k) {
                    const int32_t j = 4 * k + Phase(x, y);
                    // The black level goes in before the level table is inverted, so undoing the
                    // levels gives scene plus black.
                    const int64_t value = int64_t(shotSample(k, x, y)) + black;
                    // Stored so that (s + offset) x scale / divisor gives the value back.
                    const int64_t stored =
                        (value * kLevelDivisor + levelScale[j] / 2) / levelScale[j] - levelOffset[j];
                    // Example with scale 4300 and offset -20: a value of 10000 becomes 40962150 /
                    // 4300 = 9526, stored as 9546. Reading back, (9546 - 20) * 4300 / 4096 gives
                    // 10000 again.
                    r.fSamples[(size_t(y) * W + x) * spp + k] = Clip(stored);
                }
        if (separate) {
            // Defects go on after the levels, at the same position in each shot. The order matters
            // where they meet: a blemish overwrites what a bad column added, and a hot pixel adds
            // to what it finds.
            for (int32_t c : p.fBadColumns)
                for (int32_t y = 0; y < H; ++y)
                    for (int32_t k = 0; k < n; ++k) {
                        uint16_t& s = r.fSamples[(size_t(y) * W + c) * n + k];
                        s = Clip(int32_t(s) + 2500);
                    }
            for (const auto& [x, y] : r.fBlemishes)
                for (int32_t k = 0; k < n; ++k)
                    r.fSamples[(size_t(y) * W + x) * n + k] = 60000;
            for (size_t i = 0; i < r.fHotPixels.size(); ++i) {
                const int32_t x = r.fHotPixels[i].first, y = r.fHotPixels[i].second;
                for (int32_t k = 0; k < n; ++k) {
                    uint16_t& s = r.fSamples[(size_t(y) * W + x) * n + k];
                    s = Clip(int32_t(s) + hotExtra[i]);
                }
            }
        }
    }

    // The data format.
    if (p.fMerged)
        r.fDataFormat = 5;
    else if (p.fSingleShot)
        r.fDataFormat = p.fLossless ? 3 : 1;
    else
        r.fDataFormat = (n == 4 ? 9 : n == 6 ? 7 : 11) + (p.fLossless ? 1 : 0);
    // Merged documents stay uncompressed even when lossless is asked for, matching their single
    // data format 5. The other formats have a pair of codes, such as 9 and 10 for four shots or 11
    // and 12 for sixteen.
    const bool lossless = p.fLossless && !p.fMerged;

    // The maker-note tables.
    if (separate) {
        // Three blocks of 64: offsets, scales and divisors, each indexed 4 * shot + phase like the
        // arrays they are copied from.
        r.fLevelTable.assign(192, 1);
        for (int32_t j = 0; j < 64; ++j) {
            r.fLevelTable[size_t(j)] = levelOffset[j];
            r.fLevelTable[size_t(64 + j)] = levelScale[j];
            r.fLevelTable[size_t(128 + j)] = kLevelDivisor;
        }
        // One record per sensor row from row 0: a field (the row), the count, then each entry as
        // 32 bits whose low 16 bits are the column (both halves hold it, whatever order a reader
        // takes them in).
        const int32_t lastBlemishRow = r.fBlemishes.empty() ? -1 : r.fBlemishes.back().second;
        // Rows without blemishes get a record too, with count 0. A single blemish at column 12 of
        // row 2 gives 0, 0, 1, 0, 2, 1, 12, 12. With no blemishes the last row is -1 and the list
        // stays empty.
        for (int32_t y = 0; y <= lastBlemishRow; ++y) {
            std::vector<int32_t> columns;
            for (const auto& [bx, by] : r.fBlemishes)
                if (by == y)
                    columns.push_back(bx);
            r.fBlemishList.push_back(int16_t(y));
            r.fBlemishList.push_back(int16_t(columns.size()));
            for (int32_t c : columns) {
                r.fBlemishList.push_back(int16_t(c));
                r.fBlemishList.push_back(int16_t(c));
            }
        }
        const int32_t lastHotRow = r.fHotPixels.empty() ? -1 : r.fHotPixels.back().second;
        // These records carry no row number, so the empty rows are what keeps the count of rows
        // right: one hot pixel at column 12 of row 2 gives 0, 0, 1, 12.
        for (int32_t y = 0; y <= lastHotRow; ++y) {
            std::vector<int32_t> columns;
            for (const auto& [hx, hy] : r.fHotPixels)
                if (hy == y)
                    columns.push_back(hx);
            r.fHotPixelList.push_back(uint16_t(columns.size()));
            for (int32_t c : columns)
                r.fHotPixelList.push_back(uint16_t(c));
        }
    }
    // Merged documents keep the positions as well; only a single shot goes without.
    if (!p.fSingleShot)
        for (int32_t k = 0; k < n; ++k) {
            r.fPositions.push_back(layout.fRawX[k]);
            r.fPositions.push_back(layout.fRawY[k]);
        }

    // Previews: the picture, nearest pixels, 8-bit in IFD0 and in the directory chained after it
    // (the picture a DNG of the document starts from), 16-bit in the preview directory, and the
    // thumbnail.
    const int32_t pw = OW >= OH ? kPreviewSide : std::max(1, kPreviewSide * OW / OH);
    const int32_t ph = OW >= OH ? std::max(1, kPreviewSide * OH / OW) : kPreviewSide;
    std::vector<uint16_t> preview(size_t(pw) * ph * 3);
    for (int32_t j = 0; j < ph; ++j)
        for (int32_t i = 0; i < pw; ++i)
            for (int32_t c = 0; c < 3; ++c)
                preview[(size_t(j) * pw + i) * 3 + c] =
                    Clip(scene(int64_t(i) * OW / pw, int64_t(j) * OH / ph, c));
    // The thumbnail is derived from the preview and is at most 160 wide: 256 x 192 gives 160 x
    // 120.
    const int32_t tw = std::min(pw, 160), th = std::max(1, ph * tw / pw);

    CTiffEmitter tiff(p.fBigEndian);
    auto bytes16 = [&tiff](const uint16_t* values, size_t count) {
        std::vector<uint8_t> bytes(count * 2);
        for (size_t i = 0; i < count; ++i)
            tiff.Put16(bytes, 2 * i, values[i]);
        return bytes;
    };
    // All directories are created before any is filled, because the entries that link them need
    // their numbers.
    const int32_t ifd0 = tiff.AddDirectory();
    const int32_t rawDir = tiff.AddDirectory();
    const int32_t exif = tiff.AddDirectory();
    const int32_t note = tiff.AddDirectory();
    const int32_t previewDir = tiff.AddDirectory();
    const int32_t chained = tiff.AddDirectory();
    std::vector<uint8_t> preview8(preview.size());
    for (size_t i = 0; i < preview.size(); ++i)
        preview8[i] = uint8_t(preview[i] >> 8);
    // The strip numbers returned here are what the directories refer to below; the directories
    // never handle file offsets themselves.
    const int32_t chainedStrip = tiff.AddStrip(preview8);
    const int32_t previewStrip = tiff.AddStrip(preview8);
    const int32_t preview16Strip = tiff.AddStrip(bytes16(preview.data(), preview.size()));
    std::vector<uint8_t> rawBytes;
    if (lossless) {
        CLosslessJpegWriter writer(r.fRawWidth, r.fRawHeight, r.fSamples.data(), spp == 1 ? 8 : 11, spp);
        // The buffer is sized for the worst case and cut to the real length after encoding. A
        // worst case of zero or less counts as a refusal.
        rawBytes.resize(size_t(std::max<int64_t>(writer.GetWorstCaseLength(), 0)));
        const int32_t length = rawBytes.empty() ? -1 : writer.Encode(rawBytes.data(), int32_t(rawBytes.size()));
        // By now the result is partly filled in, so after this failure the caller should go by the
        // return code and not by the fields.
        if (length <= 0)
            return Fail(error, "the lossless writer refused the samples");
        rawBytes.resize(size_t(length));
    } else {
        rawBytes = bytes16(r.fSamples.data(), r.fSamples.size());
    }
    // Taken before the move, which gives the bytes away to the emitter.
    const uint32_t rawByteCount = uint32_t(rawBytes.size());
    const int32_t rawStrip = tiff.AddStrip(std::move(rawBytes));

    // IFD0.
    tiff.AddLongs(ifd0, 254, {1});
    tiff.AddLongs(ifd0, 256, {uint32_t(pw)});
    tiff.AddLongs(ifd0, 257, {uint32_t(ph)});
    tiff.AddShorts(ifd0, 258, {8, 8, 8});
    tiff.AddShorts(ifd0, 259, {1});
    tiff.AddShorts(ifd0, 262, {2});
    tiff.AddAscii(ifd0, 271, "Quellmarin");
    tiff.AddAscii(ifd0, 272, "Quellmarin QB" + std::to_string(p.fBackModel));
    tiff.AddStripReference(ifd0, 273, kTypeLong, 1, previewStrip);
    tiff.AddShorts(ifd0, 274, {1});
    tiff.AddShorts(ifd0, 277, {3});
    tiff.AddLongs(ifd0, 278, {uint32_t(ph)});
    tiff.AddLongs(ifd0, 279, {uint32_t(preview8.size())});
    tiff.AddAscii(ifd0, 305, "Zevrin Razar capture generator");
    tiff.AddAscii(ifd0, 306, "2026:06:21 14:05:30");
    // The buffer record holds the sensor's size; a merged six- or sixteen-shot picture has twice
    // as many pixels along each axis.
    tiff.AddDirectoryOffsets(ifd0, 330, {rawDir, previewDir});
    tiff.AddDirectoryOffsets(ifd0, 34665, {exif});
    // The sensor size is passed here, not the output size, and a single shot is recorded as a
    // capture of one, which leaves its position table zero.
    tiff.AddBytes(ifd0, 46279, kTypeByte, SourceRecord(tiff, p, W, H, p.fSingleShot ? 1 : n, layout));
    {
        // Three 16-bit numbers, 3, width and height, and then RGB bytes. Each pixel takes the high
        // byte of the nearest preview sample.
        std::vector<uint8_t> thumbnail(6 + size_t(tw) * th * 3);
        tiff.Put16(thumbnail, 0, 3);
        tiff.Put16(thumbnail, 2, uint32_t(tw));
        tiff.Put16(thumbnail, 4, uint32_t(th));
        for (int32_t j = 0; j < th; ++j)
            for (int32_t i = 0; i < tw; ++i)
                for (int32_t c = 0; c < 3; ++c)
                    thumbnail[6 + (size_t(j) * tw + i) * 3 + c] =
                        uint8_t(preview[(size_t(j * ph / th) * pw + size_t(i * pw / tw)) * 3 + c] >> 8);
        tiff.AddBytes(ifd0, 50458, kTypeUndefined, thumbnail);
    }
    // The raw directory. Six and sixteen shots give their picture on the doubled grid, so their
    // crop is given on it.
    const int32_t cropScale = !p.fMerged && !p.fSingleShot && n != 4 ? 2 : 1;
    tiff.AddLongs(rawDir, 254, {0});
    tiff.AddLongs(rawDir, 256, {uint32_t(r.fRawWidth)});
    tiff.AddLongs(rawDir, 257, {uint32_t(r.fRawHeight)});
    tiff.AddShorts(rawDir, 258, std::vector<uint32_t>(size_t(spp), 16));
    // Compression 7 is JPEG, 1 is none.
    tiff.AddShorts(rawDir, 259, {lossless ? 7u : 1u});
    tiff.AddShorts(rawDir, 262, {p.fMerged ? 2u : 32803u});
    tiff.AddStripReference(rawDir, 273, kTypeLong, 1, rawStrip);
    tiff.AddShorts(rawDir, 277, {uint32_t(spp)});
    tiff.AddLongs(rawDir, 278, {uint32_t(r.fRawHeight)});
    tiff.AddLongs(rawDir, 279, {rawByteCount});
    // The 2 x 2 pattern red, green, green, blue must agree with Site, which decides the colour of
    // each sample. Merged samples are full RGB and have no pattern.
    if (!p.fMerged) {
        tiff.AddShorts(rawDir, 33421, {2, 2});
        tiff.AddBytes(rawDir, 33422, kTypeByte, {0, 1, 1, 2});
    }
    if (black > 0)
        tiff.AddIntegers(rawDir, 50714, {uint32_t(black)});
    // The white level is the highest value Clip can store.
    tiff.AddIntegers(rawDir, 50717, {65535});
    tiff.AddIntegers(rawDir, 50719, {0, 0});
    tiff.AddIntegers(rawDir, 50720, {uint32_t(cropScale * r.fRawWidth), uint32_t(cropScale * r.fRawHeight)});

    // The preview directory.
    tiff.AddLongs(previewDir, 254, {1});
    tiff.AddLongs(previewDir, 256, {uint32_t(pw)});
    tiff.AddLongs(previewDir, 257, {uint32_t(ph)});
    tiff.AddShorts(previewDir, 258, {16, 16, 16});
    tiff.AddShorts(previewDir, 259, {1});
    tiff.AddShorts(previewDir, 262, {2});
    tiff.AddStripReference(previewDir, 273, kTypeLong, 1, preview16Strip);
    tiff.AddShorts(previewDir, 274, {1});
    tiff.AddShorts(previewDir, 277, {3});
    tiff.AddLongs(previewDir, 278, {uint32_t(ph)});
    // Two bytes a sample, unlike the 8-bit strips, whose byte count equals their sample count.
    tiff.AddLongs(previewDir, 279, {uint32_t(preview.size() * 2)});

    // The directory chained after IFD0: the 8-bit picture once more.
    tiff.SetNextDirectory(ifd0, chained);
    tiff.AddLongs(chained, 254, {1});
    tiff.AddLongs(chained, 256, {uint32_t(pw)});
    tiff.AddLongs(chained, 257, {uint32_t(ph)});
    tiff.AddShorts(chained, 258, {8, 8, 8});
    tiff.AddShorts(chained, 259, {1});
    tiff.AddShorts(chained, 262, {2});
    tiff.AddStripReference(chained, 273, kTypeLong, 1, chainedStrip);
    tiff.AddShorts(chained, 277, {3});
    tiff.AddLongs(chained, 278, {uint32_t(ph)});
    tiff.AddLongs(chained, 279, {uint32_t(preview8.size())});
    tiff.AddRationals(chained, 282, {{72, 1}});
    tiff.AddRationals(chained, 283, {{72, 1}});
    tiff.AddShorts(chained, 296, {2});

    // EXIF.
    tiff.AddRationals(exif, 33434, {{1, 60}});
    tiff.AddRationals(exif, 33437, {{8, 1}});
    tiff.AddShorts(exif, 34855, {p.fIso});
    tiff.AddRationals(exif, 37386, {{120, 1}});
    tiff.AddMakerNote(exif, 37500, note);
    // Thirty-two hexadecimal characters: sixteen zeros, then serial and seed with eight digits
    // each. The buffer has room for these and the terminator.
    char id[40];
    std::snprintf(id, sizeof id, "0000000000000000%08X%08X", p.fSerial, p.fSeed);
    tiff.AddAscii(exif, 42016, id);

    // The maker note, in ascending tag order.
    tiff.AddLongs(note, 15, {16, 0, 0, 0, 0, 0, 31 * 256});
    tiff.AddIntegers(note, 17, {uint32_t(p.fSensorType)});
    tiff.AddIntegers(note, 18, {uint32_t(p.fBackModel)});
    // The same flags as in the capture record.
    tiff.AddLongs(note, 19, {0x2000});
    tiff.AddIntegers(note, 20, {2});
    tiff.AddIntegers(note, 22, {uint32_t(kIrFilter)});
    tiff.AddBytes(note, 23, kTypeUndefined, Imprint("QM-LENS-120-A001"));
    tiff.AddBytes(note, 24, kTypeUndefined, Imprint("QM-LENS-120-F040"));
    tiff.AddIntegers(note, 32, {4});
    if (!p.fSingleShot) {
        // The shot count leads the table, followed by the recorded x, y pairs: four shots give 4,
        // 3, 0, 3, 2, 1, 0, 1, 2.
        std::vector<uint32_t> table = {uint32_t(n)};
        for (int32_t v : r.fPositions)
            table.push_back(uint32_t(v));
        tiff.AddShorts(note, 33, table);
    }
    // The table is filled only for separate shots, so merged and single documents go without this
    // tag.
    if (!r.fLevelTable.empty()) {
        std::vector<uint32_t> values;
        for (int32_t v : r.fLevelTable)
            values.push_back(uint32_t(v));
        tiff.AddLongs(note, 59, values, kTypeSLong);
    }
    if (separate && !p.fBadColumns.empty()) {
        std::vector<uint32_t> values(p.fBadColumns.begin(), p.fBadColumns.end());
        tiff.AddLongs(note, 60, values);
    }
    if (!r.fBlemishList.empty()) {
        std::vector<uint32_t> values;
        for (int16_t v : r.fBlemishList)
            values.push_back(uint16_t(v));
        tiff.AddShorts(note, 61, values, kTypeSShort);
    }
    if (!r.fHotPixelList.empty()) {
        std::vector<uint32_t> values(r.fHotPixelList.begin(), r.fHotPixelList.end());
        tiff.AddShorts(note, 62, values);
    }
    // Separate shots carry the positions a second time, signed and without the leading count.
    if (separate) {
        std::vector<uint32_t> values;
        for (int32_t v : r.fPositions)
            values.push_back(uint16_t(int16_t(v)));
        tiff.AddShorts(note, 63, values, kTypeSShort);
    }

    CTiffEmitter::sOptions options;
    options.fReservedGap = p.fReservedGap;
    r.fBytes = tiff.Write(options);

    // The scene's description.
    std::string json = "{\n";
    // Writes one line of the object. `last` leaves out the comma, so a field added after the final
    // one has to take that flag over.
    auto field = [&json](const char* name, const std::string& value, bool last = false) {
        json += std::string("  \"") + name + "\": " + value + (last ? "\n" : ",\n");
    };
    field("seed", std::to_string(p.fSeed));
    field("shots", std::to_string(n));
    field("merged", p.fMerged ? "true" : "false");
    field("singleShot", p.fSingleShot ? "true" : "false");
    field("dataFormat", std::to_string(r.fDataFormat));
    field("step", std::to_string(t));
    field("sensorWidth", std::to_string(W));
    field("sensorHeight", std::to_string(H));
    field("outputWidth", std::to_string(OW));
    field("outputHeight", std::to_string(OH));
    field("truthMargin", std::to_string(kTruthMargin));
    field("blackLevel", std::to_string(black));
    // 0 means the composed scene; any other number is the scale of the texture that fills the
    // picture.
    field("texture", p.fTexture ? std::to_string(std::max(p.fTextureScale, 1)) : "0");
    std::string list;
    for (int32_t k = 0; k < n; ++k)
        list += (k ? ", [" : "[") + std::to_string(layout.fOffsetX[k]) + ", " + std::to_string(layout.fOffsetY[k]) + "]";
    field("offsets", "[" + list + "]");
    list.clear();
    for (const sShotMisregistration& m : p.fMisregistration) {
        // Room for the separator, the shot number and two moves, which the check at the start
        // limits to 3 pixels either way.
        char item[96];
        std::snprintf(item, sizeof item, "%s[%d, %.6f, %.6f]", list.empty() ? "" : ", ", m.fShot, m.fDx, m.fDy);
        list += item;
    }
    field("misregistration", "[" + list + "]");
    list.clear();
    for (int32_t c : p.fBadColumns)
        list += (list.empty() ? "" : ", ") + std::to_string(c);
    field("badColumns", "[" + list + "]");
    list.clear();
    for (const auto& [x, y] : r.fBlemishes)
        list += (list.empty() ? "[" : ", [") + std::to_string(x) + ", " + std::to_string(y) + "]";
    field("blemishes", "[" + list + "]");
    list.clear();
    for (const auto& [x, y] : r.fHotPixels)
        list += (list.empty() ? "[" : ", [") + std::to_string(x) + ", " + std::to_string(y) + "]";
    field("hotPixels", "[" + list + "]", true);
    json += "}\n";
    r.fTruth = json;
    return 0;
}

// Writes the same four-shot simulation as full frames: each pixel holds its four colour samples
// side by side, already aligned, without levels, defects or the maker note. It returns before
// touching `bytes` again when the parameters are refused, so the vector is then empty.
int32_t MakePixelShiftFrames(const sMultiShotParameters& p, std::vector<uint8_t>& bytes, std::string* error)
{
    bytes.clear();
    if (p.fShots != 4 || p.fMerged || p.fSingleShot)
        return Fail(error, "the four-frame file holds four separate shots");
    if (p.fWidth < 16 || p.fHeight < 16 || p.fWidth > 8192 || p.fHeight > 8192 || p.fWidth % 2 || p.fHeight % 2)
        return Fail(error, "the sensor size must be even, 16 x 16 to 8192 x 8192");
    const sLayout layout = LayoutFor(4);
    const int32_t W = p.fWidth, H = p.fHeight;
    double moveX[4] = {}, moveY[4] = {};
    // A shot number outside 0 to 3 is passed over here, not refused.
    for (const sShotMisregistration& m : p.fMisregistration)
        if (m.fShot >= 0 && m.fShot < 4) {
            moveX[m.fShot] = m.fDx;
            moveY[m.fShot] = m.fDy;
        }
    // Output pixel (X, Y) takes channel c from the shot k whose site of colour c looks at it:
    // sensor position (X - offset x of k, Y - offset y of k) has colour c.
    std::vector<uint16_t> samples(size_t(W) * H * 4);
    for (int32_t Y = 0; Y < H; ++Y)
        for (int32_t X = 0; X < W; ++X)
            for (int32_t k = 0; k < 4; ++k) {
                // The position may fall outside the sensor at the edges; only its parity is used.
                // Output pixel (2, 0) gets phase 2 from shot 0, phase 0 from shot 1, phase 3 from
                // shot 2 and phase 1 from shot 3, so each of the four slots is written once.
                const int32_t x = X - layout.fOffsetX[k], y = Y - layout.fOffsetY[k];
                const int32_t site = Phase(x & 1, y & 1);      // 0 R, 1 G of a red row, 2 G of a blue row, 3 B
                const int32_t channel = site == 0 ? 0 : site == 3 ? 2 : 1;
                const double v = p.fTexture ? MultiShotTexture(p.fSeed, X + moveX[k], Y + moveY[k], channel, p.fTextureScale)
                                            : MultiShotScene(p.fSeed, W, H, X + moveX[k], Y + moveY[k], channel);
                // A quarter of the scene value on top of 512: the red rectangle's 42000 becomes
                // 11012.
                samples[(size_t(Y) * W + X) * 4 + size_t(site)] = Clip(512 + std::lround(v / 4));
            }
    CTiffEmitter tiff(false);
    const int32_t ifd0 = tiff.AddDirectory();
    std::vector<uint8_t> data(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        tiff.Put16(data, 2 * i, samples[i]);
    // Read before the strip takes the data over by move.
    const uint32_t count = uint32_t(data.size());
    const int32_t strip = tiff.AddStrip(std::move(data));
    tiff.AddLongs(ifd0, 254, {0});
    tiff.AddLongs(ifd0, 256, {uint32_t(W)});
    tiff.AddLongs(ifd0, 257, {uint32_t(H)});
    tiff.AddShorts(ifd0, 258, {16, 16, 16, 16});
    tiff.AddShorts(ifd0, 259, {1});
    tiff.AddShorts(ifd0, 262, {2});
    tiff.AddAscii(ifd0, 271, "SONY");
    tiff.AddAscii(ifd0, 272, "ILCE-7RM3");
    tiff.AddStripReference(ifd0, 273, kTypeLong, 1, strip);
    tiff.AddShorts(ifd0, 274, {1});
    tiff.AddShorts(ifd0, 277, {4});
    tiff.AddLongs(ifd0, 278, {uint32_t(H)});
    tiff.AddLongs(ifd0, 279, {count});
    tiff.AddShorts(ifd0, 284, {1});
    // Photometric RGB accounts for three of the four samples; this tag declares the remaining one.
    tiff.AddShorts(ifd0, 338, {2});
    tiff.AddShorts(ifd0, 29459, {1024, 1024, 1024, 1024});    // unit white balance, red, green, green, blue
    CTiffEmitter::sOptions options;
    bytes = tiff.Write(options);
    return 0;
}

// Needs a document that MakeMultiShotDocument has filled from the same parameters, since the size
// and the description come from it and the scene from `p`.
int32_t WriteMultiShotTruth(const std::string& stem, const sMultiShotParameters& p, const sMultiShotDocument& document)
{
    const std::vector<uint16_t> truth =
        MultiShotTruth(p.fSeed, document.fOutputWidth, document.fOutputHeight, p.fTexture, p.fTextureScale);
    // Low byte first, whatever byte order the document has. The .rgb file has no header; its size
    // and margin are found in the .json file beside it.
    std::vector<uint8_t> bytes(truth.size() * 2);
    for (size_t i = 0; i < truth.size(); ++i) {
        bytes[2 * i] = uint8_t(truth[i]);
        bytes[2 * i + 1] = uint8_t(truth[i] >> 8);
    }
    // The picture goes first, and if it fails no description is written, so a new .json is not
    // left beside a picture that could not be saved.
    if (WriteFileAtomically(stem + ".rgb", bytes) != 0)
        return kErrFailed;
    return WriteFileAtomically(stem + ".json", std::vector<uint8_t>(document.fTruth.begin(), document.fTruth.end()));
}
