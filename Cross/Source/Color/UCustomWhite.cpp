#include "UCustomWhite.h"

#include "UDebugManager.h"
#include "UKeyCoder.h"

#include <utility>

CCustomWhite::CCustomWhite() = default;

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
