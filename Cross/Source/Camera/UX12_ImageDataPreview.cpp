// Development of an image record's stored preview into 8-bit RGB, the preview made from raw
// pixels, its half turn and its histogram.
//
// The back stores a preview in one of two encodings. Kind 1 keeps each row as its red and green
// codes alternating, followed by the row's blue codes; kind 3 keeps interleaved RGB codes whose
// bytes are swapped in pairs like the record blocks, with extra rows above and below the preview
// proper. The codes are decoded into 16-bit linear values, brought back to camera RGB and
// rendered into 8 bits with a square-root tone and the record's colour matrix.
#include "UX12_ImageData.h"

#include "UCamera.h"
#include "UColorManager.h"
#include "UDebugManager.h"
#include "URawColorCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The truncation of a value to a whole number within [low, high]; NaN gives low.
int64_t TruncateWithin(double value, int64_t low, int64_t high)
{
    if (!(value > double(low)))
        return low;
    if (value >= double(high))
        return high;
    return int64_t(value);
}

// trunc(255 x sqrt(sum)), 0 when the sum is not positive, at most 255.
uint8_t ToneByte(double sum)
{
    if (!(sum > 0.0))
        return 0;
    return uint8_t(TruncateWithin(255.0 * std::sqrt(sum), 0, 255));
}

// The inverse of a 3 x 3 matrix (rows in order); the identity when it has none.
void InvertMatrix(const double* m, double* inverse)
{
    const double c00 = m[4] * m[8] - m[5] * m[7];
    const double c01 = m[5] * m[6] - m[3] * m[8];
    const double c02 = m[3] * m[7] - m[4] * m[6];
    const double determinant = m[0] * c00 + m[1] * c01 + m[2] * c02;
    if (determinant == 0.0 || !std::isfinite(determinant)) {
        for (int32_t k = 0; k < 9; ++k)
            inverse[k] = k % 4 == 0 ? 1.0 : 0.0;
        return;
    }
    const double adjugate[9] = {c00, m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                                c01, m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                                c02, m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
    for (int32_t k = 0; k < 9; ++k)
        inverse[k] = adjugate[k] / determinant;
}

// A 16-bit value from a linear one: truncated, 65535 or more gives 65535. A negative value is a
// colour outside what the camera recorded and gives 0 rather than wrapping into a bright value.
uint16_t ToSample(double value)
{
    return uint16_t(TruncateWithin(value, 0, 65535));
}

// The green highlight repair of interleaved codes: a saturated green next to a clipped red or
// blue takes the clipped neighbour's code.
uint8_t RepairGreen(uint8_t r, uint8_t g, uint8_t b)
{
    if (g < 233 || r > 253 || b > 253)
        return g;
    if (r == 253 && b == 253)
        return uint8_t((r + b) >> 1);
    if (r == 253 && b >= 233)
        return r;
    if (b == 253 && r >= 233)
        return b;
    return g;
}

} // namespace

void CX12_ImageData::SetPreviewPixels(std::unique_ptr<uint8_t[]> pixels)
{
    const uint32_t bytes = uint32_t(fPreviewWidth) * (uint32_t(fPreviewHeight) + 2u * fPreviewExtraRows) * 3u;
    SetPreviewPixels(std::move(pixels), bytes);
}

void CX12_ImageData::SetPreviewPixels(std::unique_ptr<uint8_t[]> pixels, uint32_t bytes)
{
    fPreviewPixels = std::move(pixels);
    fPreviewBufferBytes = fPreviewPixels ? bytes : 0;
}

uint16_t CX12_ImageData::PreviewCurveA(uint8_t code)
{
    const uint32_t b = code;
    uint32_t value;
    if (b <= 15)
        value = b * 16;
    else if (b <= 27)
        value = b * 32 - 256;
    else if (b <= 47)
        value = b * 64 - 1024;
    else if (b <= 95)
        value = b * 128 - 4096;
    else if (b <= 191)
        value = b * 256 - 16384;
    else
        value = b * 512;
    return uint16_t(value);
}

uint16_t CX12_ImageData::PreviewCurveB(uint8_t code)
{
    const uint32_t b = code;
    uint32_t value;
    if (b <= 15)
        value = b * 16;
    else if (b <= 39)
        value = b * 32 - 256;
    else if (b <= 119)
        value = b * 64 - 1536;
    else if (b <= 167)
        value = b * 128 - 9216;
    else if (b <= 215)
        value = b * 256 - 30720;
    else if (b <= 231)
        value = b * 512 - 86016;
    else if (b <= 247)
        value = b * 1024 - 204800;
    else
        value = b * 2048;
    return uint16_t(value);
}

uint8_t CX12_ImageData::EncodePreviewValue(uint16_t value)
{
    const uint32_t i = value;
    uint32_t code;
    if (i <= 63)
        code = i >> 4;
    else if (i <= 255)
        code = (i >> 5) + 2;
    else if (i <= 1023)
        code = (i * 160 >> 13) + 5;
    else if (i <= 3583)
        code = (i >> 6) + 9;
    else if (i <= 7167)
        code = (i * 96 >> 13) + 23;
    else if (i <= 12287)
        code = (i >> 7) + 51;
    else if (i <= 18435)
        code = (i * 40 >> 13) + 87;
    else if (i <= 20479)
        code = (i >> 8) + 105;
    else if (i <= 26623)
        code = (i * 24 >> 13) + 125;
    else if (i <= 45055)
        code = (i >> 9) + 151;
    else if (i <= 57343)
        code = (i >> 10) + 195;
    else
        code = (i >> 11) + 223;
    return uint8_t(code);
}

void CX12_ImageData::BuildPreviewDecodeTable(uint16_t* table256)
{
    // The encoding rises with the value, so walking the values from the top down leaves each code
    // with the smallest value that gives it.
    std::fill(table256, table256 + 256, uint16_t(0));
    for (int32_t i = 65535; i >= 0; --i)
        table256[EncodePreviewValue(uint16_t(i))] = uint16_t(i);
    table256[255] = 65535;
}

int32_t CX12_ImageData::GetPreviewDevelopMode() const
{
    const uint32_t firmware = fFirmware[0];
    if (fPreviewKind == 1)
        return (firmware & 0xFF) <= 14 ? 1 : 2;
    if (fPreviewKind != 3)
        return 0;
    if ((firmware & 0xE0) == 0xE0)
        return 5;
    return fBackModel == 13 ? 4 : 3;
}

void CX12_ImageData::DevelopPreview(CRawColorCorrection* correction)
{
    const int32_t mode = GetPreviewDevelopMode();
    if (mode == 0 || !fPreviewPixels)
        return;
    const uint32_t width = fPreviewWidth;
    const uint32_t height = fPreviewHeight;
    const uint64_t rowBytes = uint64_t(width) * 3;
    // The rows a mode reads: the preview proper, after the extra rows for the interleaved codes.
    const uint64_t firstRow = mode == 3 || mode == 5 ? fPreviewExtraRows : 0;
    const uint64_t needed = (firstRow + height) * rowBytes;
    if (needed > fPreviewBufferBytes) {
        DebugMessage("CX12_ImageData::DevelopPreview: a preview of %u x %u needs %llu bytes, the buffer holds %u",
                     width, height, (unsigned long long)needed, fPreviewBufferBytes);
        return;
    }

    // The encoded preview is read from its own buffer while the rows make the new one.
    const uint32_t storedBytes = fPreviewBufferBytes;
    const std::unique_ptr<uint8_t[]> stored = std::move(fPreviewPixels);
    fPreviewBufferBytes = 0;
    fHistogram.reset();

    uint16_t decode[256];
    if (mode == 5)
        BuildPreviewDecodeTable(decode);
    else
        for (int32_t code = 0; code < 256; ++code)
            decode[code] = PreviewCurveB(uint8_t(code));

    const double gains[3] = {fGains[0], fGains[1], fGains[2]};
    double inverse[9] = {};
    if (mode >= 3) {
        double derived[9];
        for (int32_t k = 0; k < 9; ++k)
            derived[k] = fDerivedMatrix[k];
        InvertMatrix(derived, inverse);
        for (int32_t r = 0; r < 3; ++r)
            for (int32_t c = 0; c < 3; ++c)
                inverse[3 * r + c] *= gains[r];
    }
    const bool repair = fColorMatrix[0] > 2.0f;
    int64_t scales[3] = {624, 289, 0};
    if (mode == 2)
        for (int32_t c = 0; c < 3; ++c)
            scales[c] = TruncateWithin(gains[c] * 256.0 + 0.5, 0, int64_t(1) << 24);

    std::vector<uint16_t> row(size_t(width) * 3 + 3);
    for (uint32_t i = 0; i < height; ++i) {
        const uint8_t* b = stored.get() + uint64_t(i) * rowBytes;
        if (mode == 1 || mode == 2) {
            const auto scaled = [&](uint8_t code, int64_t scale) {
                const uint16_t value = mode == 1 ? PreviewCurveA(code) : PreviewCurveB(code);
                return uint16_t(std::min<int64_t>(65535, (int64_t(value & 0xFFF0) * scale) >> 8));
            };
            for (uint32_t j = 0; j < width; ++j) {
                row[3 * j] = scaled(b[2 * j], scales[0]);
                row[3 * j + 1] = mode == 1 ? PreviewCurveA(b[2 * j + 1]) : scaled(b[2 * j + 1], scales[1]);
                row[3 * j + 2] = scaled(b[2 * width + j], mode == 1 ? 289 : scales[2]);
            }
        } else {
            const uint64_t start = (uint64_t(i) + firstRow) * rowBytes;
            for (uint32_t j = 0; j < width; ++j) {
                uint8_t code[3];
                for (int32_t c = 0; c < 3; ++c) {
                    const uint64_t at = start + 3 * uint64_t(j) + c;
                    if (mode == 4) {
                        code[c] = stored[at];
                    } else {
                        const uint64_t swapped = at ^ 1u;
                        code[c] = swapped < storedBytes ? stored[swapped] : 0;
                    }
                }
                if (mode != 4 && repair)
                    code[1] = RepairGreen(code[0], code[1], code[2]);
                const double in[3] = {double(decode[code[0]]), double(decode[code[1]]), double(decode[code[2]])};
                for (int32_t r = 0; r < 3; ++r)
                    row[3 * j + r] =
                        ToSample(inverse[3 * r] * in[0] + inverse[3 * r + 1] * in[1] + inverse[3 * r + 2] * in[2]);
            }
        }
        DevelopPreviewRow(int32_t(i), row.data(), correction);
    }

    if (mode >= 3 && fSourceValue != 0 && fCamera && fCamera->GetColorManager() && fPreviewPixels) {
        const CColorWorld world(CFileSpec("Quellmarin RGB"), CColorManager::eProfileInput, CFileSpec(".dMonitor"),
                                CColorManager::eProfileRGB);
        fCamera->GetColorManager()->ConvertRGB8(world, fPreviewPixels.get(), int32_t(width * height));
    }
    fPreviewKind = 2;
}

void CX12_ImageData::DevelopPreviewRow(int32_t row, uint16_t* rgb, CRawColorCorrection* correction)
{
    const uint32_t width = fPreviewWidth;
    const uint32_t height = fPreviewHeight;
    const uint64_t bytes = uint64_t(width) * height * 3;
    if (bytes > UINT32_MAX) {
        DebugMessage("CX12_ImageData::DevelopPreviewRow: a preview of %u x %u is too large", width, height);
        return;
    }
    if (!fPreviewPixels || fPreviewBufferBytes < bytes) {
        fPreviewPixels = std::make_unique<uint8_t[]>(size_t(std::max<uint64_t>(bytes, 1)));
        fPreviewBufferBytes = uint32_t(bytes);
    }
    if (row < 0 || uint32_t(row) >= height || !rgb)
        return;
    uint8_t* out = fPreviewPixels.get() + uint64_t(row) * width * 3;
    if (correction) {
        correction->Apply(rgb, rgb, int32_t(width));
        for (uint32_t k = 0; k < width * 3; ++k)
            out[k] = uint8_t(rgb[k] >> 8);
        return;
    }
    double matrix[9];
    for (int32_t k = 0; k < 9; ++k)
        matrix[k] = double(fColorMatrix[k]) * double(fGains[k % 3]) / 65535.0;
    for (uint32_t j = 0; j < width; ++j) {
        const uint16_t* in = rgb + 3 * j;
        for (int32_t r = 0; r < 3; ++r)
            out[3 * j + r] = ToneByte(matrix[3 * r] * in[0] + matrix[3 * r + 1] * in[1] + matrix[3 * r + 2] * in[2]);
    }
}

void CX12_ImageData::BuildPreviewFromRaw()
{
    const uint32_t d = fPreviewDecimation;
    const uint32_t width = fPreviewWidth;
    const uint32_t height = fPreviewHeight;
    if (d == 0 || !fRawPixels)
        return;
    if (uint64_t(fLeft) + uint64_t(d) * width > fWidth || uint64_t(fTop) + uint64_t(d) * height > fHeight) {
        DebugMessage("CX12_ImageData::BuildPreviewFromRaw: %u x %u blocks of %u from (%u, %u) pass the image of %u x %u",
                     width, height, d, fLeft, fTop, fWidth, fHeight);
        return;
    }
    const uint64_t bytes = uint64_t(width) * height * 3;
    if (!fPreviewPixels || fPreviewBufferBytes < bytes) {
        fPreviewPixels = std::make_unique<uint8_t[]>(size_t(std::max<uint64_t>(bytes, 1)));
        fPreviewBufferBytes = uint32_t(bytes);
    }
    double matrix[9];
    for (int32_t k = 0; k < 9; ++k)
        matrix[k] = double(fColorMatrix[k]) * double(fGains[k % 3]) / 65535.0;
    const bool even = d % 2 == 0;
    if (even) {
        const double redBlue = double((d * d) / 4);
        const double green = double((d * d) / 2);
        for (int32_t r = 0; r < 3; ++r) {
            matrix[3 * r] /= redBlue;
            matrix[3 * r + 1] /= green;
            matrix[3 * r + 2] /= redBlue;
        }
    }
    const uint16_t* raw = fRawPixels.get();
    for (uint32_t i = 0; i < height; ++i) {
        uint8_t* out = fPreviewPixels.get() + uint64_t(i) * width * 3;
        const uint32_t top = fTop + d * i;
        for (uint32_t j = 0; j < width; ++j) {
            const uint32_t left = fLeft + d * j;
            uint32_t sums[3] = {};
            uint32_t counts[3] = {};
            for (uint32_t y = top; y < top + d; ++y) {
                const uint16_t* line = raw + uint64_t(y) * fWidth;
                for (uint32_t x = left; x < left + d; ++x) {
                    // Red at even row and column, blue at odd row and column, green between.
                    const int32_t colour = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
                    sums[colour] += line[x];
                    ++counts[colour];
                }
            }
            double in[3];
            for (int32_t c = 0; c < 3; ++c)
                in[c] = even ? double(sums[c]) : counts[c] != 0 ? double(sums[c]) / counts[c] : 0.0;
            for (int32_t r = 0; r < 3; ++r)
                out[3 * j + r] =
                    ToneByte(matrix[3 * r] * in[0] + matrix[3 * r + 1] * in[1] + matrix[3 * r + 2] * in[2]);
        }
    }
}

void CX12_ImageData::RotatePreview180(int32_t angle)
{
    const uint32_t width = fPreviewWidth;
    const uint32_t height = fPreviewHeight;
    if (angle != 180 || !fPreviewPixels || uint64_t(width) * height * 3 > fPreviewBufferBytes)
        return;
    uint8_t* pixels = fPreviewPixels.get();
    const auto swap = [&](uint32_t x, uint32_t y) {
        uint8_t* a = pixels + (uint64_t(y) * width + x) * 3;
        uint8_t* b = pixels + (uint64_t(height - 1 - y) * width + (width - 1 - x)) * 3;
        for (int32_t c = 0; c < 3; ++c)
            std::swap(a[c], b[c]);
    };
    for (uint32_t y = 0; y < height / 2; ++y)
        for (uint32_t x = 0; x < width; ++x)
            swap(x, y);
    if (height % 2 == 1)
        for (uint32_t x = 0; x < width / 2; ++x)
            swap(x, height / 2);
}

void CX12_ImageData::BuildHistogram()
{
    if (!fHistogram)
        fHistogram = std::make_unique<uint32_t[]>(256);
    std::fill(fHistogram.get(), fHistogram.get() + 256, 0u);
    if (!fPreviewPixels)
        return;
    const uint64_t samples = std::min<uint64_t>(uint64_t(fPreviewWidth) * fPreviewHeight * 3, fPreviewBufferBytes);
    const uint8_t* pixels = fPreviewPixels.get();
    for (uint64_t k = 0; k < samples; ++k)
        ++fHistogram[pixels[k]];
}
