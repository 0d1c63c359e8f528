#include "UCustomWhite.h"

#include "UCameraImage.h"
#include "UDebugManager.h"
#include "UGeometry.h"
#include "UKeyCoder.h"
#include "URawCrop.h"
#include "URawRowKernels.h"
#include "USensorArea.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace {

// The weighted sum of a tile's four levels: the two greens count half unless the weights are equal.
double WeightedSum(const double levels[4], bool equalWeights)
{
    const double greens = equalWeights ? 1.0 : 0.5;
    return levels[0] + greens * levels[1] + greens * levels[2] + levels[3];
}

// A gain that cannot be had (a level of 0 at the point or in the reference) leaves the sample as
// it is.
float SafeGain(double reference, double point)
{
    const double gain = reference / point;
    return std::isfinite(gain) && gain > 0.0 ? float(gain) : 1.0f;
}

int32_t Parity(int32_t value)
{
    return value & 1;
}

}   // namespace

uint16_t ApplyCustomWhiteGain(uint16_t sample, double gain, int32_t black)
{
    if (sample == 65535)
        return sample;
    const double value = (double(sample) - black) * gain + black;
    if (!(value < 65535.0))
        return 65534;
    if (value < 0.0)
        return 0;
    return uint16_t(value);
}

CCustomWhite::CCustomWhite() = default;

CCustomWhite::CCustomWhite(const CCustomWhite& source, int32_t degrees)
    : CStreamable(source), fVersion(source.fVersion), fOrientation(source.fOrientation), fTileSize(source.fTileSize),
      fUseCenterAsRef(source.fUseCenterAsRef), fAdjustColors(source.fAdjustColors), fAdjustLight(source.fAdjustLight)
{
    const int32_t q = (((int64_t(degrees) + 405) % 360 + 360) % 360) / 90;
    const bool sideways = q % 2 == 1;
    fWidth = sideways ? source.fHeight : source.fWidth;
    fHeight = sideways ? source.fWidth : source.fHeight;
    fHSize = sideways ? source.fVSize : source.fHSize;
    fVSize = sideways ? source.fHSize : source.fVSize;
    fCenterX = sideways ? source.fCenterY : source.fCenterX;
    fCenterY = sideways ? source.fCenterX : source.fCenterY;
    if (fWidth <= 0 || fHeight <= 0 || source.fRGGBData.size() != size_t(fWidth) * size_t(fHeight) * 4)
        return;
    const int32_t w = fWidth, h = fHeight;
    fRGGBData.resize(source.fRGGBData.size());
    // Source tile (row i, column j) of a grid with source.fWidth columns.
    for (int32_t i = 0; i < source.fHeight; ++i)
        for (int32_t j = 0; j < source.fWidth; ++j) {
            int32_t row = i, column = j;
            switch (q) {
            case 1:
                row = j;
                column = w - 1 - i;
                break;
            case 2:
                row = h - 1 - i;
                column = w - 1 - j;
                break;
            case 3:
                row = h - 1 - j;
                column = i;
                break;
            default:
                break;
            }
            const uint16_t* from = &source.fRGGBData[(size_t(i) * size_t(source.fWidth) + size_t(j)) * 4];
            std::copy_n(from, 4, &fRGGBData[(size_t(row) * size_t(w) + size_t(column)) * 4]);
        }
}

CCustomWhite::~CCustomWhite() = default;

bool CCustomWhite::IsUsable() const
{
    const bool knownVersion = fVersion == kOldGridVersion || fVersion == kGridVersion || fVersion == kStitchedVersion;
    return knownVersion && fWidth >= 2 && fHeight >= 2 && HasLevels();
}

void CCustomWhite::SetGrid(int32_t width, int32_t height, std::vector<uint16_t> levels)
{
    fWidth = width;
    fHeight = height;
    fRGGBData = std::move(levels);
}

// The levels are stored little-endian whatever the host; "BigEndian" is written as true all
// the same, and only a stored false asks the reader to exchange the bytes of every level.
int16_t CCustomWhite::Encode(CKeyCoder& coder) const
{
    coder.PutInt("Version", fVersion);
    coder.PutInt("Width", fWidth);
    coder.PutInt("Height", fHeight);
    coder.PutInt("Orientation", fOrientation);
    coder.PutDouble("HSize", fHSize);
    coder.PutDouble("VSize", fVSize);
    coder.PutBool("UseCenterAsRef", fUseCenterAsRef);
    coder.PutInt("CenterX", fCenterX);
    coder.PutInt("CenterY", fCenterY);
    coder.PutBool("BigEndian", true);
    if (HasLevels()) {
        std::vector<uint8_t> bytes;
        bytes.reserve(fRGGBData.size() * 2);
        for (const uint16_t level : fRGGBData) {
            bytes.push_back(uint8_t(level & 0xFF));
            bytes.push_back(uint8_t(level >> 8));
        }
        coder.PutData("RggbData", bytes.data(), bytes.size());
    }
    coder.PutString("Name", fName);
    return HasLevels() ? 0 : -1;
}

int16_t CCustomWhite::Decode(CKeyCoder& coder)
{
    fVersion = coder.GetInt("Version");
    fWidth = coder.GetInt("Width");
    fHeight = coder.GetInt("Height");
    fOrientation = 0;
    fHSize = coder.GetDouble("HSize");
    fVSize = coder.GetDouble("VSize");
    fUseCenterAsRef = coder.GetBool("UseCenterAsRef");
    fAdjustColors = coder.HasKey("AdjustColors") ? coder.GetBool("AdjustColors") : true;
    fAdjustLight = coder.HasKey("AdjustLight") ? coder.GetBool("AdjustLight") : false;
    fCenterX = coder.HasKey("CenterX") ? coder.GetInt("CenterX") : -1;
    fCenterY = coder.HasKey("CenterY") ? coder.GetInt("CenterY") : -1;
    const bool bigEndian = coder.GetBool("BigEndian");
    fRGGBData.clear();

    int16_t result = -1;
    if (fWidth > 0 && fHeight > 0) {
        // The grid size comes from the record, so it is checked against the stored block before
        // anything is allocated.
        const uint64_t expected = uint64_t(fWidth) * uint64_t(fHeight) * 8;
        uint64_t stored = 0;
        coder.GetData("RggbData", nullptr, stored);
        if (stored == expected) {
            std::vector<uint8_t> bytes(stored);
            coder.GetData("RggbData", bytes.data(), stored);
            fRGGBData.resize(stored / 2);
            for (size_t i = 0; i < fRGGBData.size(); ++i) {
                const uint8_t low = bytes[2 * i], high = bytes[2 * i + 1];
                fRGGBData[i] = bigEndian ? uint16_t(low | high << 8) : uint16_t(high | low << 8);
            }
            result = 0;
        } else {
            DebugMessage("CCustomWhite::Decode - a grid of %d x %d needs %llu bytes of levels, the record holds %llu",
                         fWidth, fHeight, (unsigned long long)expected, (unsigned long long)stored);
        }
    }
    fName = coder.GetString("Name");
    return result;
}

int32_t CCustomWhite::GetChecksum() const
{
    uint32_t sum = (fUseCenterAsRef ? 1u : 0u) + (fAdjustColors ? 2u : 0u) + (fAdjustLight ? 4u : 0u);
    for (const uint16_t level : fRGGBData)
        sum += level;
    return int32_t(sum);
}

// ---------------------------------------------------------------------------------------------
// The gain model

bool CCustomWhite::CanMakeMap(const char* caller) const
{
    if (!HasLevels()) {
        DebugMessage("%s: the custom white %s has no levels", caller, fName.c_str());
        return false;
    }
    if (fWidth < 2 || fHeight < 2 || fRGGBData.size() != size_t(fWidth) * size_t(fHeight) * 4) {
        DebugMessage("%s: the custom white %s has %zu levels for a grid of %d x %d", caller, fName.c_str(),
                     fRGGBData.size(), fWidth, fHeight);
        return false;
    }
    if (!(std::isfinite(fHSize) && fHSize > 0.0 && std::isfinite(fVSize) && fVSize > 0.0)) {
        DebugMessage("%s: the custom white %s spans %g x %g metres", caller, fName.c_str(), fHSize, fVSize);
        return false;
    }
    return true;
}

void CCustomWhite::Normalize(double levels[4], bool equalWeights) const
{
    if (fAdjustColors && fAdjustLight)
        return;
    const double sum = WeightedSum(levels, equalWeights);
    for (int32_t c = 0; c < 4; ++c) {
        if (fAdjustColors)
            levels[c] = sum > 0.0 ? levels[c] / sum : 0.0;
        else if (fAdjustLight)
            levels[c] = sum * 0.25;
        else
            levels[c] = 1.0;
    }
}

void CCustomWhite::GetReferenceLevels(double levels[4], bool equalWeights) const
{
    std::fill_n(levels, 4, 0.0);
    if (fWidth <= 0 || fHeight <= 0 || fRGGBData.size() != size_t(fWidth) * size_t(fHeight) * 4) {
        Normalize(levels, equalWeights);
        return;
    }
    int32_t firstRow = 0, lastRow = fHeight - 1, firstColumn = 0, lastColumn = fWidth - 1;
    if (fUseCenterAsRef) {
        // The two rows and columns from the middle on; a grid of two keeps its last one.
        firstRow = std::min(fHeight / 2, fHeight - 1);
        lastRow = std::min(fHeight / 2 + 1, fHeight - 1);
        firstColumn = std::min(fWidth / 2, fWidth - 1);
        lastColumn = std::min(fWidth / 2 + 1, fWidth - 1);
    }
    double sums[4] = {0, 0, 0, 0};
    int32_t count = 0;
    for (int32_t r = firstRow; r <= lastRow; ++r)
        for (int32_t col = firstColumn; col <= lastColumn; ++col, ++count)
            for (int32_t c = 0; c < 4; ++c)
                sums[c] += fRGGBData[(size_t(r) * size_t(fWidth) + size_t(col)) * 4 + size_t(c)];
    for (int32_t c = 0; c < 4; ++c)
        levels[c] = sums[c] / count;
    Normalize(levels, equalWeights);
}

void CCustomWhite::GetLevelsAt(double levels[4], bool equalWeights, double x, double y) const
{
    std::fill_n(levels, 4, 0.0);
    if (fWidth <= 0 || fHeight <= 0 || fRGGBData.size() != size_t(fWidth) * size_t(fHeight) * 4) {
        Normalize(levels, equalWeights);
        return;
    }
    const double u = fHSize > 0.0 ? (fWidth - 1) * (fHSize / 2 + x) / fHSize : 0.0;
    const double v = fVSize > 0.0 ? (fHeight - 1) * (fVSize / 2 + y) / fVSize : 0.0;
    // Positions beyond any grid are held at its edge; the clamp also keeps the conversion to
    // an integer defined.
    const double i0 = std::isfinite(u) ? std::floor(std::clamp(u, -1.0, double(fWidth))) : 0.0;
    const double j0 = std::isfinite(v) ? std::floor(std::clamp(v, -1.0, double(fHeight))) : 0.0;
    const int32_t column = i0 < 0 ? 0 : std::min(int32_t(i0), fWidth - 1);
    const int32_t row = j0 < 0 ? 0 : std::min(int32_t(j0), fHeight - 1);
    const bool across = i0 >= 0 && i0 < fWidth - 1;
    const bool down = j0 >= 0 && j0 < fHeight - 1;
    const double fu = across ? u - column : 0.0;
    const double fv = down ? v - row : 0.0;
    const auto tile = [&](int32_t r, int32_t col, int32_t c) {
        return double(fRGGBData[(size_t(r) * size_t(fWidth) + size_t(col)) * 4 + size_t(c)]);
    };
    for (int32_t c = 0; c < 4; ++c) {
        const double top =
            across ? (1 - fu) * tile(row, column, c) + fu * tile(row, column + 1, c) : tile(row, column, c);
        if (!down) {
            levels[c] = top;
            continue;
        }
        const double bottom =
            across ? (1 - fu) * tile(row + 1, column, c) + fu * tile(row + 1, column + 1, c) : tile(row + 1, column, c);
        levels[c] = (1 - fv) * top + fv * bottom;
    }
    Normalize(levels, equalWeights);
}

std::unique_ptr<float[]> CCustomWhite::CalculateGain(int32_t columns, int32_t rows, int32_t ccdType,
                                                     int32_t orientation, bool fourChannels, bool tileSpacing) const
{
    if (!CanMakeMap("CCustomWhite::CalculateGain"))
        return nullptr;
    constexpr int64_t kMostPoints = int64_t(1) << 26;
    if (columns <= 0 || rows <= 0 || int64_t(columns) * rows > kMostPoints) {
        DebugMessage("CCustomWhite::CalculateGain: no map of %d x %d points", columns, rows);
        return nullptr;
    }
    double spacing = fTileSize;
    if (!tileSpacing) {
        const int32_t extent =
            (orientation / 90) % 2 != 0 ? CSensorArea::GetImageWidth(ccdType) : CSensorArea::GetImageHeight(ccdType);
        spacing = rows > 1 ? double(extent) / (rows - 1) : 0.0;
    }
    const double step = spacing * CSensorArea::GetPixelPitch(ccdType);
    const int32_t turn = orientation - fOrientation;

    double reference[4];
    GetReferenceLevels(reference, fourChannels);
    auto map = std::make_unique<float[]>(size_t(columns) * size_t(rows) * 4);
    float smallest = 1.0f;
    float* entry = map.get();
    for (int32_t row = 0; row < rows; ++row) {
        const double dj = row - (rows - 1) / 2.0;
        for (int32_t column = 0; column < columns; ++column, entry += 4) {
            const double di = column - (columns - 1) / 2.0;
            double x, y;
            if (turn >= -45 && turn < 45) {
                x = step * di;
                y = step * dj;
            } else if (turn >= 45 && turn < 135) {
                x = step * dj;
                y = -step * di;
            } else if (turn >= 135 && turn < 225) {
                x = -step * di;
                y = -step * dj;
            } else {
                x = -step * dj;
                y = step * di;
            }
            double point[4];
            GetLevelsAt(point, fourChannels, x, y);
            if (fourChannels) {
                for (int32_t c = 0; c < 4; ++c)
                    entry[c] = SafeGain(reference[c], point[c]);
            } else {
                entry[0] = SafeGain(reference[0], point[0]);
                entry[1] = SafeGain(reference[1] + reference[2], point[1] + point[2]);
                entry[2] = SafeGain(reference[3], point[3]);
                entry[3] = 1.0f;
            }
            for (int32_t c = 0; c < 4; ++c)
                smallest = std::min(smallest, entry[c]);
        }
    }
    if (fVersion >= kGridVersion && smallest < 1.0f) {
        const size_t count = size_t(columns) * size_t(rows) * 4;
        for (size_t i = 0; i < count; ++i)
            map[i] /= smallest;
    }
    return map;
}

void CCustomWhite::DumpRGGBData(const std::string& path) const
{
    if (!HasLevels())
        return;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return;
    std::vector<uint8_t> bytes;
    bytes.reserve(fRGGBData.size() * 2);
    for (const uint16_t level : fRGGBData) {
        bytes.push_back(uint8_t(level & 0xFF));
        bytes.push_back(uint8_t(level >> 8));
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

void CCustomWhite::DumpGainMap(const std::string& path, const float* gains, int32_t columns, int32_t rows,
                               bool rgbEntries)
{
    if (!gains || columns <= 0 || rows <= 0)
        return;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return;
    const auto level = [](double v) -> uint16_t {
        if (v < 0.0)
            return 0;
        return v < 32.0 ? uint16_t(v * 2048.0) : 65535;   // also for a gain that is not a number
    };
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(columns) * size_t(rows) * 6);
    for (size_t point = 0; point < size_t(columns) * size_t(rows); ++point) {
        const float* g = gains + point * 4;
        const double rgb[3] = {g[0], rgbEntries ? g[1] : (double(g[1]) + g[2]) / 2, rgbEntries ? g[2] : g[3]};
        for (const double v : rgb) {
            const uint16_t value = level(v);
            bytes.push_back(uint8_t(value & 0xFF));
            bytes.push_back(uint8_t(value >> 8));
        }
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// ---------------------------------------------------------------------------------------------
// Calculation from a white capture

void CCustomWhite::FillLevels()
{
    std::fill(fRGGBData.begin(), fRGGBData.end(), kCustomWhiteFillLevel);
}

bool CCustomWhite::Calculate(sRawCrop& crop, int32_t& status)
{
    const CXRect& rect = crop.fRawBufferRect;
    const double pitch = CSensorArea::GetPixelPitch(crop.fCCDType);
    fVersion = kGridVersion;
    fWidth = fTileSize > 0 ? rect.GetWidth() / fTileSize : 0;
    fHeight = fTileSize > 0 ? rect.GetHeight() / fTileSize : 0;
    fHSize = (fWidth - 1) * pitch * fTileSize;
    fVSize = (fHeight - 1) * pitch * fTileSize;
    fCenterX = (rect.fLeft + rect.fRight) / 2;
    fCenterY = (rect.fTop + rect.fBottom) / 2;
    fOrientation = 0;
    fRGGBData.assign(size_t(std::max(fWidth, 0)) * size_t(std::max(fHeight, 0)) * 4, 0);

    if (crop.fShotCount != 1) {
        DebugMessage("CCustomWhite::Calculate() from multishot data attempted");
        return false;
    }
    if (fWidth <= 0 || fHeight <= 0 || !crop.fBuffer || crop.fBufferComponents != 1 || crop.fWidth < rect.GetWidth()) {
        DebugMessage(
            "CCustomWhite::Calculate: a crop of %d x %d samples (row length %d, %d a pixel) holds no tile of %d",
            rect.GetWidth(), rect.GetHeight(), crop.fWidth, crop.fBufferComponents, fTileSize);
        fRGGBData.clear();
        fWidth = fHeight = 0;
        return false;
    }
    // The grid is centred on the crop and starts on an even row and column of the raw buffer,
    // where the correction finds the same colour sites: a crop read with an odd margin would
    // otherwise measure green as red. Kept inside the crop, also where a crop of negative
    // coordinates centres the grid half a pixel low.
    const auto start = [](int32_t centre, int32_t extent, int32_t origin, int32_t size) {
        int32_t first = ((centre - extent / 2 + 1) & ~1) - origin;
        while (first < 0)
            first += 2;
        while (first > 0 && first + extent > size)
            first -= 2;
        return std::max(first, 0);
    };
    const int32_t startRow = start(fCenterY, fHeight * fTileSize, rect.fTop, rect.GetHeight());
    const int32_t startColumn = start(fCenterX, fWidth * fTileSize, rect.fLeft, rect.GetWidth());
    const uint16_t* first = crop.fBuffer + size_t(startRow) * size_t(crop.fWidth) + size_t(startColumn);
    return CalculateDataFromBayer(first, crop.fWidth, status, crop.fInputBlackLevel);
}

bool CCustomWhite::CalculateDataFromBayer(const uint16_t* data, int32_t rowLength, int32_t& status, int32_t black)
{
    const int32_t tile = fTileSize;
    if (tile % 2 != 0 || tile < 2 || tile > 128) {
        FillLevels();
        return false;
    }
    if (!data || fWidth <= 0 || fHeight <= 0 || fRGGBData.size() != size_t(fWidth) * size_t(fHeight) * 4)
        return false;
    status = kStatusAccepted;
    const uint32_t samples = uint32_t(tile * tile / 4);
    bool failed = false;
    for (int32_t ty = 0; ty < fHeight; ++ty)
        for (int32_t tx = 0; tx < fWidth; ++tx) {
            uint32_t sums[4] = {0, 0, 0, 0};
            const uint16_t* origin = data + size_t(ty) * size_t(tile) * size_t(rowLength) + size_t(tx) * size_t(tile);
            for (int32_t r = 0; r < tile; ++r) {
                const uint16_t* row = origin + size_t(r) * size_t(rowLength);
                for (int32_t c = 0; c < tile; ++c)
                    sums[2 * (r % 2) + (c % 2)] += row[c];
            }
            uint16_t* levels = &fRGGBData[(size_t(ty) * size_t(fWidth) + size_t(tx)) * 4];
            for (int32_t c = 0; c < 4; ++c) {
                const int64_t mean = int64_t(sums[c] / samples) - black;
                levels[c] = uint16_t(std::clamp<int64_t>(mean, 0, 65535));
                if (levels[c] < 10 || levels[c] > 64999) {
                    status = levels[c] > 29999 ? kStatusTooBright : kStatusTooDark;
                    failed = true;
                }
            }
        }
    if (failed) {
        FillLevels();
        return false;
    }
    return CheckMeasuredGrid(status, false);
}

bool CCustomWhite::CheckMeasuredGrid(int32_t& status, bool acceptAnyway)
{
    // The whole grid: too dark or too bright on the average is a warning only.
    const double tiles = double(fWidth) * fHeight;
    double means[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < fRGGBData.size(); ++i)
        means[i % 4] += fRGGBData[i];
    for (double& mean : means)
        mean /= tiles;
    for (const double mean : means) {
        if (mean < 1000) {
            status = kStatusTooDark;
            return true;
        }
        if (mean > 45000) {
            status = kStatusTooBright;
            return true;
        }
    }

    // The colour of every tile against the grid's: a mild deviation is remarked, a gross one
    // refuses the reference.
    const double total = means[0] + means[1] + means[2] + means[3];
    for (size_t t = 0; t < fRGGBData.size(); t += 4) {
        const uint16_t* levels = &fRGGBData[t];
        const double sum = double(levels[0]) + levels[1] + levels[2] + levels[3];
        bool deviates = false, refused = false;
        for (int32_t c = 0; c < 4; ++c) {
            const double ratio = (levels[c] / sum) / (means[c] / total);
            if (ratio < 0.8 || ratio > 1.25)
                deviates = true;
            if (ratio < 0.25 || ratio > 4)
                refused = true;
        }
        if (refused) {
            status = kStatusUnevenColor;
            if (acceptAnyway)
                return true;
            FillLevels();
            return false;
        }
        if (deviates) {
            status = kStatusUnevenColor;
            break;
        }
    }
    return true;
}

bool CCustomWhite::CalculateFromImageFile(CRawImageFile* document, CCameraImage* cameraImage, int32_t& status)
{
    status = kStatusLoading;
    if (!document || !cameraImage)
        return false;
    sRawCrop crop;
    const bool loaded = cameraImage->LoadRawFromImageFile(document, &crop, false, nullptr, nullptr, 5, nullptr);
    if (crop.fDefectMask && (crop.fOrientation == 0 || crop.fOrientation == 180) && crop.fBuffer &&
        crop.fBufferComponents == 1) {
        // The mask covers the requested rectangle; the buffer holds it with its read margin.
        const int32_t dx = crop.fSensorRect.fLeft - crop.fRawBufferRect.fLeft;
        const int32_t dy = crop.fSensorRect.fTop - crop.fRawBufferRect.fTop;
        const int32_t count = std::min(crop.fCropRect.GetWidth(), crop.fWidth - std::max(dx, 0));
        const int32_t rows = std::min(crop.fCropRect.GetHeight(), crop.fRawBufferRect.GetHeight() - std::max(dy, 0));
        if (dx >= 0 && dy >= 0 && count > 0 && int64_t(crop.fDefectMaskWords) * 32 >= count)
            for (int32_t r = 0; r < rows; ++r)
                MarkSaturatedPixels(crop.fBuffer + size_t(r + dy) * size_t(crop.fWidth) + size_t(dx),
                                    crop.fDefectMask + size_t(r) * crop.fDefectMaskWords, count);
    }
    if (crop.fOwnsDefectMask)
        delete[] crop.fDefectMask;
    crop.fDefectMask = nullptr;
    crop.fOwnsDefectMask = false;
    const bool result = loaded && Calculate(crop, status);
    ReleaseMultiShotTables(crop);
    ReleaseOwnedPointers(crop);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Crop correction

void CCustomWhite::ColsRows(int32_t& columns, int32_t& rows, int32_t& x0, int32_t& y0, const sRawCrop& crop) const
{
    const int32_t b = crop.fShotCount < 2 || crop.fStoredWidth != 0 || crop.fShotCount <= 4 ? 1 : 2;
    const int32_t type = crop.fCCDType;
    columns = b * CSensorArea::GetImageWidth(type);
    rows = b * CSensorArea::GetImageHeight(type);
    if (crop.fShotCount < 2) {
        x0 = fCenterX < 0 ? CSensorArea::GetImageLeft(type) : fCenterX - ((fWidth - 1) * fTileSize) / 2;
        y0 = fCenterY < 0 ? CSensorArea::GetImageTop(type) : fCenterY - ((fHeight - 1) * fTileSize) / 2;
        return;
    }
    // Planar data lie in image-area coordinates.
    x0 = fCenterX < 0 ? 0 : b * (fCenterX - CSensorArea::GetImageLeft(type)) - (b * fTileSize * (fWidth - 1)) / 2;
    y0 = fCenterY < 0 ? 0 : b * (fCenterY - CSensorArea::GetImageTop(type)) - (b * fTileSize * (fHeight - 1)) / 2;
    if ((crop.fOrientation == 90 || crop.fOrientation == 270) && crop.fBufferComponents <= 3)
        std::swap(columns, rows);
}

bool CCustomWhite::PrepareCropGain(sRawCrop& crop, const CXRect& rect, sCropGain& gain) const
{
    if (!CanMakeMap("CCustomWhite::PrepareCropGain"))
        return false;
    int32_t columns = 0, rows = 0, x0 = 0, y0 = 0;
    const int16_t shots = crop.fShotCount;
    crop.fShotCount = std::min<int16_t>(shots, 4);
    ColsRows(columns, rows, x0, y0, crop);
    crop.fShotCount = shots;

    const int32_t m = shots < 2 || crop.fStoredWidth != 0 || shots <= 4 ? 1 : 2;
    const int32_t s = fTileSize * m;
    if (s <= 0)
        return false;
    const int32_t left = x0 > rect.fLeft ? (x0 + s - 1 - rect.fLeft) / s : 0;
    const int32_t top = y0 > rect.fTop ? (y0 + s - 1 - rect.fTop) / s : 0;
    const int64_t lastX = int64_t(x0) + int64_t(fWidth - 2) * s;
    const int64_t lastY = int64_t(y0) + int64_t(fHeight - 2) * s;
    const int64_t right = rect.fRight >= lastX ? (rect.fRight - lastX) / s + 2 : 0;
    const int64_t bottom = rect.fBottom >= lastY ? (rect.fBottom - lastY) / s + 2 : 0;
    const int64_t mapColumns = fWidth + left + right, mapRows = fHeight + top + bottom;
    constexpr int64_t kMostPoints = int64_t(1) << 26;
    if (mapColumns * mapRows > kMostPoints) {
        DebugMessage("CCustomWhite::PrepareCropGain: a crop of %d x %d needs %lld x %lld gain points", rect.GetWidth(),
                     rect.GetHeight(), (long long)mapColumns, (long long)mapRows);
        return false;
    }
    std::unique_ptr<float[]> grid = CalculateGain(fWidth, fHeight, crop.fCCDType, 0, true, true);
    if (!grid)
        return false;
    gain.fSpacingX = gain.fSpacingY = s;
    gain.fColumns = int32_t(mapColumns);
    gain.fRows = int32_t(mapRows);
    gain.fX0 = x0 - s * left;
    gain.fY0 = y0 - s * top;
    if (left == 0 && top == 0 && right == 0 && bottom == 0) {
        gain.fGains = std::move(grid);
        return true;
    }
    // The grid inside a border that repeats its edge entries.
    gain.fGains = std::make_unique<float[]>(size_t(mapColumns) * size_t(mapRows) * 4);
    for (int64_t r = 0; r < mapRows; ++r) {
        const int64_t gridRow = std::clamp<int64_t>(r - top, 0, fHeight - 1);
        for (int64_t c = 0; c < mapColumns; ++c) {
            const int64_t gridColumn = std::clamp<int64_t>(c - left, 0, fWidth - 1);
            std::copy_n(&grid[size_t(gridRow * fWidth + gridColumn) * 4], 4,
                        &gain.fGains[size_t(r * mapColumns + c) * 4]);
        }
    }
    return true;
}

void CCustomWhite::ClipRotatedCrop(CXRect& rect, const sRawCrop& crop, uint16_t*& data) const
{
    rect = crop.fRawBufferRect;
    data = crop.fBuffer;
    const int32_t mode = std::max<int32_t>(crop.fBufferComponents, 1);
    if (rect.fLeft < 0) {
        data += size_t(-rect.fLeft) * size_t(mode);
        rect.fLeft = 0;
    }
    if (rect.fTop < 0) {
        data += size_t(-rect.fTop) * size_t(crop.fWidth) * size_t(mode);
        rect.fTop = 0;
    }
    int32_t columns = 0, rows = 0, x0 = 0, y0 = 0;
    ColsRows(columns, rows, x0, y0, crop);
    rect.fRight = std::min(rect.fRight, columns);
    rect.fBottom = std::min(rect.fBottom, rows);
}

bool CCustomWhite::CorrectCropMultiSingle(sRawCrop& crop)
{
    // Planar data of more than five samples a pixel are addressed at half size. The halved
    // rectangle is our own: the crop keeps its edges, odd ones included.
    if (crop.fBufferComponents > 5)
        return CorrectCropRect(crop, crop.fRawBufferRect / 2);
    return CorrectCropRect(crop, crop.fRawBufferRect);
}

bool CCustomWhite::CorrectCropRect(sRawCrop& crop, const CXRect& cropRect)
{
    sCropGain gain;
    if (!PrepareCropGain(crop, cropRect, gain))
        return false;
    if (!crop.fBuffer)
        return false;

    const int32_t shots = crop.fShotCount;
    int32_t perPixel = crop.fBufferComponents;
    if (shots == 1)
        perPixel = 1;
    else if (shots >= 2 && crop.fStoredWidth == 0)
        perPixel = 3;

    CXRect rect = cropRect;
    uint16_t* data = crop.fBuffer;
    if (!(shots == 1 || crop.fOrientation == 0 || (shots >= 2 && crop.fBufferComponents > 3))) {
        ClipRotatedCrop(rect, crop, data);
        rect.Intersect(CXRect(rect.fLeft, rect.fTop, std::min(rect.fRight, cropRect.fRight),
                              std::min(rect.fBottom, cropRect.fBottom)));
    }
    if (rect.IsEmpty())
        return true;
    if (rect.fLeft - cropRect.fLeft + rect.GetWidth() > crop.fWidth) {
        DebugMessage("CCustomWhite::CorrectCropMultiSingle: %d columns do not fit rows of %d", rect.GetWidth(),
                     crop.fWidth);
        return false;
    }
    const bool mosaicGains = perPixel == 1 || perPixel == 4 || perPixel == 6;
    if (!mosaicGains && perPixel != 3)
        return true;   // a layout this correction does not know: left as it is

    const int32_t s = gain.fSpacingX;
    const int32_t black = crop.fInputBlackLevel;
    const float* map = gain.fGains.get();
    const auto at = [&](int32_t i, int32_t j) {
        i = std::clamp(i, 0, gain.fColumns - 1);
        j = std::clamp(j, 0, gain.fRows - 1);
        return map + (size_t(j) * size_t(gain.fColumns) + size_t(i)) * 4;
    };
    const size_t rowLength = size_t(crop.fWidth);
    // Per cell the vertically interpolated gains of its two grid columns.
    std::vector<float> left(4), right(4);
    for (int32_t y = std::max(rect.fTop, gain.fY0); y < rect.fBottom; ++y) {
        const int32_t j = (y - gain.fY0) / s;
        const double fy = double((y - gain.fY0) % s) / s;
        uint16_t* row = data + size_t(y - rect.fTop) * rowLength * size_t(perPixel);
        int32_t x = std::max(rect.fLeft, gain.fX0);
        while (x < rect.fRight) {
            const int32_t i = (x - gain.fX0) / s;
            const int32_t cellEnd = std::min(rect.fRight, gain.fX0 + (i + 1) * s);
            const float* g00 = at(i, j);
            const float* g10 = at(i + 1, j);
            const float* g01 = at(i, j + 1);
            const float* g11 = at(i + 1, j + 1);
            double l[4], r[4];
            for (int32_t c = 0; c < 4; ++c) {
                l[c] = (1 - fy) * g00[c] + fy * g01[c];
                r[c] = (1 - fy) * g10[c] + fy * g11[c];
            }
            for (; x < cellEnd; ++x) {
                const double fx = double((x - gain.fX0) - i * s) / s;
                uint16_t* sample = row + size_t(x - rect.fLeft) * size_t(perPixel);
                if (mosaicGains) {
                    const int32_t c = 2 * Parity(y) + Parity(x);
                    const double g = (1 - fx) * l[c] + fx * r[c];
                    for (int32_t k = 0; k < perPixel; ++k)
                        sample[k] = ApplyCustomWhiteGain(sample[k], g, black);
                } else {
                    const double red = (1 - fx) * l[0] + fx * r[0];
                    const double green = ((1 - fx) * (l[1] + l[2]) + fx * (r[1] + r[2])) / 2;
                    const double blue = (1 - fx) * l[3] + fx * r[3];
                    sample[0] = ApplyCustomWhiteGain(sample[0], red, black);
                    sample[1] = ApplyCustomWhiteGain(sample[1], green, black);
                    sample[2] = ApplyCustomWhiteGain(sample[2], blue, black);
                }
            }
        }
    }
    return true;
}

bool CCustomWhite::CorrectCrop(sRawCrop& crop)
{
    const int32_t shots = crop.fShotCount;
    if (shots == 1 || crop.fOrientation == 0 || (shots >= 2 && crop.fBufferComponents > 3))
        return CorrectCropMultiSingle(crop);
    // The crop's data are turned: the grid is turned with them.
    CCustomWhite turned(*this, crop.fOrientation);
    return turned.CCustomWhite::CorrectCropMultiSingle(crop);
}

void CCustomWhite::MarkTiles(sRawCrop& crop) const
{
    if (fWidth < 3 || fHeight < 3 || !crop.fBuffer)
        return;
    int32_t columns = 0, rows = 0, x0 = 0, y0 = 0;
    ColsRows(columns, rows, x0, y0, crop);
    const CXRect& rect = crop.fRawBufferRect;
    const int32_t perPixel = std::max<int32_t>(crop.fBufferComponents, 1);
    const int32_t half = fTileSize / 2;
    const int32_t quarter = fTileSize / 4;
    const int32_t tiles[4][2] = {{1, 1}, {fWidth - 2, 1}, {1, fHeight - 2}, {fWidth - 2, fHeight - 2}};
    for (const auto& tile : tiles) {
        const int32_t cx = x0 + fTileSize * tile[0], cy = y0 + fTileSize * tile[1];
        for (int32_t y = cy - half - 2; y < cy + half + 2; ++y)
            for (int32_t x = cx - half - 2; x < cx + half + 2; ++x) {
                const bool frame = x < cx - half || x >= cx + half || y < cy - half || y >= cy + half;
                if (!frame || x < rect.fLeft || x >= rect.fRight || y < rect.fTop || y >= rect.fBottom ||
                    x - rect.fLeft >= crop.fWidth)
                    continue;
                // Bright along the middle of each side, dark towards the corners.
                const bool middle = std::abs(x - cx) <= quarter || std::abs(y - cy) <= quarter;
                uint16_t* sample =
                    crop.fBuffer + (size_t(y - rect.fTop) * size_t(crop.fWidth) + size_t(x - rect.fLeft)) * perPixel;
                std::fill_n(sample, perPixel, uint16_t(middle ? 60000 : 500));
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Previews

std::unique_ptr<float[]> CCustomWhite::CalculateGainWithAlpha(int32_t& columns, int32_t& rows, int32_t ccdType,
                                                              int32_t orientation)
{
    columns = rows = 0;
    if (!HasLevels())
        return nullptr;
    const int32_t w = CSensorArea::GetImageWidth(ccdType), h = CSensorArea::GetImageHeight(ccdType);
    const bool sideways = (orientation / 90) % 2 != 0;
    columns = (sideways ? h : w) / 20;
    rows = (sideways ? w : h) / 20;
    return CalculateGain(columns, rows, ccdType, orientation, false, false);
}

void CCustomWhite::PreviewCorrection(uint16_t* rgb, int32_t width, int32_t height, int32_t ccdType, int32_t orientation)
{
    int32_t columns = 0, rows = 0;
    std::unique_ptr<float[]> map = CalculateGainWithAlpha(columns, rows, ccdType, orientation);
    if (!map || columns < 2 || rows < 2) {
        DebugMessage("CCustomWhite::PreviewCorrection() %s gain is NULL", fName.c_str());
        return;
    }
    if (!rgb || width <= 0 || height <= 0)
        return;
    const double sx = double(columns - 1) / width;
    const double sy = double(rows - 1) / height;
    const auto point = [&](int32_t c, int32_t r) {
        return map.get() + (size_t(std::min(r, rows - 1)) * size_t(columns) + size_t(std::min(c, columns - 1))) * 4;
    };
    int32_t r = 0;
    double fy = 0.0;
    for (int32_t y = 0; y < height; ++y) {
        // The two map columns around the pixel, blended between map rows r and r + 1.
        const auto column = [&](int32_t c, double out[3]) {
            const float* top = point(c, r);
            const float* bottom = point(c, r + 1);
            for (int32_t k = 0; k < 3; ++k)
                out[k] = (1 - fy) * top[k] + fy * bottom[k];
        };
        double left[3], right[3];
        int32_t c = 0;
        column(c, left);
        column(c + 1, right);
        double fx = 0.0;
        uint16_t* pixel = rgb + size_t(y) * size_t(width) * 3;
        for (int32_t x = 0; x < width; ++x, pixel += 3) {
            for (int32_t k = 0; k < 3; ++k) {
                const double product = pixel[k] * ((1 - fx) * left[k] + fx * right[k]);
                pixel[k] = product > 65535.0 ? 65535 : product > 0.0 ? uint16_t(product) : 0;
            }
            fx += sx;
            if (fx >= 1.0) {
                const int32_t n = int32_t(fx);
                c += n;
                if (n == 1) {
                    std::copy_n(right, 3, left);
                } else {
                    column(c, left);
                }
                if (c + 1 < columns)
                    column(c + 1, right);
                fx -= n;
            }
        }
        fy += sy;
        if (fy >= 1.0) {
            r += int32_t(fy);
            fy -= int32_t(fy);
        }
    }
}
