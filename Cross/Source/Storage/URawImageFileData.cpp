#include "URawImageFileData.h"

#include "UDateTime.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UGeometry.h"
#include "URawFileFormat.h"
#include "URawTiffHeader.h"
#include "UTiffTags.h"
#include "UImageFileDirectory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMaxStrips = 500;
constexpr uint32_t kCorrectionInfoMaxValues = 2 * kCorrectionInfoMaxPairs;
constexpr uint32_t kUniqueIdMaxDigits = 128;

bool ReadInteger(const CRawTiffHeader* header, int32_t slot, uint16_t tag, int32_t& value)
{
    return header != nullptr && header->GetIntegerTag(slot, tag, value);
}

int32_t IntegerOr(const CRawTiffHeader* header, int32_t slot, uint16_t tag, int32_t fallback)
{
    int32_t value;
    return ReadInteger(header, slot, tag, value) ? value : fallback;
}

bool ReadIntegers(const CRawTiffHeader* header, int32_t slot, uint16_t tag, std::vector<int32_t>& values,
                  uint32_t capacity)
{
    values.assign(capacity, 0);
    uint32_t count = capacity;
    if (header == nullptr || !header->GetMultiIntegerTag(slot, tag, values.data(), count))
        return false;
    values.resize(std::min(count, capacity));
    return true;
}

// The entry's type, count and file offset.
bool EntryInfo(const CRawTiffHeader* header, int32_t slot, uint16_t tag, int32_t& type, uint32_t& count,
               uint32_t& value, const void*& data)
{
    return header != nullptr && header->GetTagInfo(slot, tag, type, count, value, data);
}

// An entry whose out-of-line value was never loaded (too large, or the file cut short).
bool IsUnloaded(const CRawTiffHeader* header, int32_t slot, uint16_t tag)
{
    const CRawTiffTag* entry = header != nullptr ? header->FindTag(slot, tag) : nullptr;
    return entry != nullptr && !entry->HasValue();
}

template <class tValue>
tValue* NewIntegerArray(const CRawTiffHeader* header, int32_t slot, uint16_t tag, uint32_t& count)
{
    count = 0;
    int32_t type;
    uint32_t entries, value;
    const void* data;
    if (!EntryInfo(header, slot, tag, type, entries, value, data) || entries == 0)
        return nullptr;
    std::vector<int32_t> values(entries);
    uint32_t read = entries;
    if (!header->GetMultiIntegerTag(slot, tag, values.data(), read) || read != entries)
        return nullptr;
    tValue* result = new tValue[entries];
    for (uint32_t i = 0; i < entries; ++i)
        result[i] = tValue(values[i]);
    count = entries;
    return result;
}

std::FILE* OpenDump(const char* name)
{
    const std::string folder = GetDumpFolder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return std::fopen((folder + name).c_str(), "a+");
}

void DumpBlemishList(const int16_t* values, uint32_t count)
{
    DebugMessage("kBlemishListMaker has size %d", int32_t(count));
    std::FILE* file = OpenDump("BlemishRead.txt");
    if (file == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        std::fprintf(file, "%6d %6d\n", int32_t(i), int32_t(values[i]));
    std::fclose(file);
}

// Each record is a value count n, the row, and n column values.
void DumpBlackHotPixelList(const int16_t* values, uint32_t count)
{
    DebugMessage("kBlackHotPixMaker has size %d", int32_t(count));
    std::FILE* file = OpenDump("blackImage.txt");
    if (file == nullptr)
        return;
    std::fprintf(file, "blackHotPixListSize=%d\n%6s %6s %6s\n", int32_t(count), "numvals", "Y", "X");
    uint32_t i = 0;
    while (i + 1 < count) {
        const int32_t n = values[i];
        std::fprintf(file, "%6d %6d ", n, int32_t(values[i + 1]));
        i += 2;
        for (int32_t k = 0; k < n && i < count; ++k, ++i)
            std::fprintf(file, " %6d", int32_t(values[i]));
        std::fprintf(file, "\n");
    }
    std::fclose(file);
}

}  // namespace

// ---- Raw directory ----

bool CRawImageFileData::GetRawSize(const CRawTiffHeader* header, int32_t& width, int32_t& height)
{
    const bool haveWidth = ReadInteger(header, kRawIfd, kImageWidth, width);
    const bool haveHeight = ReadInteger(header, kRawIfd, kImageLength, height);
    return haveWidth && haveHeight;
}

bool CRawImageFileData::SetRawSize(CRawTiffHeader* header, int32_t width, int32_t height)
{
    return header != nullptr && header->SetIntegerTag(kRawIfd, kImageWidth, width, kTiffTypeChoose)
        && header->SetIntegerTag(kRawIfd, kImageLength, height, kTiffTypeChoose);
}

bool CRawImageFileData::GetRawDataLocation(CRawTiffHeader* header, uint32_t& offset, uint32_t* byteCount)
{
    int32_t type;
    uint32_t offsetCount = 0, countCount = 0, value;
    const void* data;
    if (!EntryInfo(header, kRawIfd, kStripOffsets, type, offsetCount, value, data)
        || !EntryInfo(header, kRawIfd, kStripByteCounts, type, countCount, value, data))
        return false;
    uint64_t total = 0;
    int32_t first, bytes;
    if (offsetCount == 1 && countCount == 1 && header->GetIntegerTag(kRawIfd, kStripOffsets, first)
        && header->GetIntegerTag(kRawIfd, kStripByteCounts, bytes)) {
        offset = uint32_t(first);
        total = uint32_t(bytes);
    } else {
        if (offsetCount != countCount || offsetCount < 1 || offsetCount > kMaxStrips)
            return false;
        std::vector<int32_t> offsets, counts;
        if (!ReadIntegers(header, kRawIfd, kStripOffsets, offsets, kMaxStrips)
            || !ReadIntegers(header, kRawIfd, kStripByteCounts, counts, kMaxStrips) || offsets.size() != offsetCount
            || counts.size() != countCount)
            return false;
        offset = uint32_t(offsets[0]);
        for (int32_t count : counts)
            total += uint32_t(count);
        if (total > UINT32_MAX)
            return false;
    }
    if (byteCount != nullptr) {
        // A file cut short keeps the samples it still holds.
        const uint32_t fileSize = header->GetFileSize();
        if (fileSize > 0 && offset < fileSize && offset + total > fileSize)
            total = fileSize - offset;
        *byteCount = uint32_t(total);
    }
    return true;
}

int32_t CRawImageFileData::GetDataFormat(const CRawTiffHeader* header, int32_t slot)
{
    if (header == nullptr || header->GetIFD(slot) == nullptr)
        return kRawFormatUnknown;
    const int32_t compression = IntegerOr(header, slot, kCompression, kCompressionNone);
    const int32_t samples = IntegerOr(header, slot, kSamplesPerPixel, 1);
    std::vector<int32_t> bits;
    const int32_t firstBits = ReadIntegers(header, slot, kBitsPerSample, bits, 64) && !bits.empty() ? bits[0] : 0;
    if (compression == kCompressionNone && !IsKnownRawSampleCount(uint32_t(samples))) {
        DebugMessage("CRawImageFileData::GetDataFormat() unexpected nb of componenets = %d", samples);
        return kRawFormatUnknown;
    }
    return RawDataFormatOf(uint32_t(compression), uint32_t(samples), uint32_t(firstBits));
}

bool CRawImageFileData::SetDataFormat(CRawTiffHeader* header, int32_t format, bool inIfd0)
{
    if (header == nullptr || format <= kRawFormatUnknown || format == kRawFormatUnused || format >= kRawFormatCount)
        return false;
    const sRawDataFormatTags& tags = kRawDataFormatTags[format];
    const int32_t slot = inIfd0 ? kIfd0 : kRawIfd;
    const std::vector<int32_t> bits(tags.fSamples, tags.fBits);
    return header->SetIntegerTag(slot, kCompression, tags.fCompression, eTiffShort)
        && header->SetIntegerTag(slot, kSamplesPerPixel, tags.fSamples, eTiffShort)
        && header->SetMultiIntegerTag(slot, kBitsPerSample, bits.data(), uint32_t(bits.size()), eTiffShort)
        && header->SetIntegerTag(slot, kPhotometric, tags.fPhotometric, eTiffShort);
}

int32_t CRawImageFileData::GetSampleCount(const CRawTiffHeader* header)
{
    const int32_t samples = RawFormatSamples(GetDataFormat(header, kRawIfd));
    return samples > 0 ? samples : 1;
}

bool CRawImageFileData::IsLosslessJpeg(const CRawTiffHeader* header)
{
    return IntegerOr(header, kRawIfd, kCompression, 0) == kCompressionLosslessJpeg;
}

bool CRawImageFileData::GetRawCrop(const CRawTiffHeader* header, CXRect& crop)
{
    std::vector<int32_t> origin, size;
    if (!ReadIntegers(header, kRawIfd, kDNGDefaultCropOrigin, origin, 2) || origin.size() != 2
        || !ReadIntegers(header, kRawIfd, kDNGDefaultCropSize, size, 2) || size.size() != 2)
        return false;
    crop.Set(origin[0], origin[1], origin[0] + size[0], origin[1] + size[1]);
    return true;
}

bool CRawImageFileData::SetRawCrop(CRawTiffHeader* header, const CXRect& crop)
{
    if (header == nullptr)
        return false;
    const int32_t origin[2] = {crop.fLeft, crop.fTop};
    const int32_t size[2] = {crop.fRight - crop.fLeft, crop.fBottom - crop.fTop};
    return header->SetMultiIntegerTag(kRawIfd, kDNGDefaultCropOrigin, origin, 2, kTiffTypeChoose)
        && header->SetMultiIntegerTag(kRawIfd, kDNGDefaultCropSize, size, 2, kTiffTypeChoose);
}

bool CRawImageFileData::GetImageSize(const CRawTiffHeader* header, int32_t& width, int32_t& height)
{
    CXRect crop;
    const bool result = GetRawCrop(header, crop);
    width = crop.fRight - crop.fLeft;
    height = crop.fBottom - crop.fTop;
    int32_t rotation = GetRotation(header);
    // A merged multi-shot RGB image is stored already turned.
    const int32_t format = GetDataFormat(header, kRawIfd);
    std::vector<int32_t> multiShot;
    if (format >= kRawFormatRGB8 && format <= kRawFormatUnused
        && ReadIntegers(header, kMakerNoteIfd, kMultiShotMaker, multiShot, 16) && !multiShot.empty()
        && multiShot[0] >= 2)
        rotation = 0;
    if (rotation == 90 || rotation == 270)
        std::swap(width, height);
    return result;
}

bool CRawImageFileData::GetBlackLevel(const CRawTiffHeader* header, int32_t& level)
{
    if (IsDebugKeySet("ForceInputBlackLevel")) {
        level = int32_t(GetDebugKeyValue("ForceInputBlackLevel"));
        return true;
    }
    int32_t value = 0;
    const bool read = ReadInteger(header, kRawIfd, kDNGBlackLevel, value);
    level = read && value >= 1 && value <= kBlackLevelMax ? value : 0;
    return read;
}

bool CRawImageFileData::SetBlackLevel(CRawTiffHeader* header, int32_t level)
{
    return header != nullptr && header->SetIntegerTag(kRawIfd, kDNGBlackLevel, level, kTiffTypeChoose);
}

bool CRawImageFileData::GetWhiteLevel(const CRawTiffHeader* header, int32_t& level)
{
    int32_t value = 0;
    const bool read = ReadInteger(header, kRawIfd, kDNGWhiteLevel, value);
    if (read && value < 0)
        level = 0;
    else if (!read || value > 65535)
        level = 65535;
    else if ((GetRawCorrectionFlags(header) & kRawCorrectionWhiteLevelHalved) != 0)
        level = std::min(2 * value + 1, 65535);
    else
        level = value;
    return read;
}

bool CRawImageFileData::SetWhiteLevel(CRawTiffHeader* header, int32_t level)
{
    return header != nullptr && header->SetIntegerTag(kRawIfd, kDNGWhiteLevel, level & 0xFFFF, kTiffTypeChoose);
}

double CRawImageFileData::GetWhiteScale(const CRawTiffHeader* header)
{
    int32_t level;
    return GetWhiteLevel(header, level) ? 65536.0 / (level + 1) : 1.0;
}

// ---- IFD0 ----

int32_t CRawImageFileData::GetRotation(const CRawTiffHeader* header)
{
    if (header == nullptr)
        return -1;
    switch (IntegerOr(header, kIfd0, kOrientation, 0)) {
    case kOrientation180: return 180;
    case kOrientation90: return 90;
    case kOrientation270: return 270;
    default: return 0;
    }
}

uint16_t CRawImageFileData::RotationToOrientation(int32_t degrees)
{
    const int32_t angle = ((degrees % 360) + 360) % 360;
    if (angle >= 45 && angle < 135)
        return kOrientation90;
    if (angle >= 135 && angle < 225)
        return kOrientation180;
    if (angle >= 225 && angle < 315)
        return kOrientation270;
    return kOrientationNone;
}

bool CRawImageFileData::SetImageSize(CRawTiffHeader* header, int32_t width, int32_t height)
{
    return header != nullptr && header->SetIntegerTag(kIfd0, kImageWidth, width, kTiffTypeChoose)
        && header->SetIntegerTag(kIfd0, kImageLength, height, kTiffTypeChoose);
}

bool CRawImageFileData::SetAnalogBalance(CRawTiffHeader* header, const double balance[3])
{
    return header != nullptr && header->SetMultiDoubleTag(kIfd0, kDNGAnalogBalance, balance, 3, kTiffTypeChoose);
}

bool CRawImageFileData::GetAsShotNeutral(const CRawTiffHeader* header, double gains[3])
{
    double neutral[3] = {};
    uint32_t count = 3;
    if (header == nullptr || !header->GetMultiDoubleTag(kIfd0, kDNGAsShotNeutral, neutral, count) || count < 3)
        return false;
    double largest = 1;
    for (double value : neutral) {
        if (!(value > 0))
            return false;
        largest = std::max(largest, value);
    }
    for (int32_t i = 0; i < 3; ++i)
        gains[i] = largest / neutral[i];
    return true;
}

bool CRawImageFileData::GetColorMatrix(const CRawTiffHeader* header, double matrix[9])
{
    uint32_t count = 9;
    return header != nullptr && header->GetMultiDoubleTag(kIfd0, kDNGColorMatrix1, matrix, count) && count >= 9;
}

bool CRawImageFileData::SetDateTime(CRawTiffHeader* header, const CDateTime& dateTime)
{
    return header != nullptr && header->SetDateTime(dateTime);
}

bool CRawImageFileData::GetThumbnailSize(const CRawTiffHeader* header, int32_t& width, int32_t& height,
                                         bool sixteenBit)
{
    if (header == nullptr)
        return false;
    int32_t count;
    if (header->GetIFD(kIfd0) != nullptr && header->GetBitsPerSample(kIfd0, count) == (sixteenBit ? 16 : 8))
        return ReadInteger(header, kIfd0, kImageWidth, width) && ReadInteger(header, kIfd0, kImageLength, height);
    if (!sixteenBit || header->GetIFD(kPreviewIfd) == nullptr)
        return false;
    if (!ReadInteger(header, kPreviewIfd, kImageWidth, width) || !ReadInteger(header, kPreviewIfd, kImageLength, height))
        return false;
    const int32_t orientation = IntegerOr(header, kPreviewIfd, kOrientation, 0);
    if (orientation == kOrientation90 || orientation == kOrientation270)
        std::swap(width, height);
    return true;
}

// ---- EXIF ----

uint64_t CRawImageFileData::GetImageUniqueId(const CRawTiffHeader* header)
{
    char text[256];
    if (header == nullptr || !header->GetStringTag(kExifIfd, kImageUniqueID, text, sizeof text)
        || std::strlen(text) < kImageUniqueIDLength)
        return 0;
    // Letters go on counting from 10, so the id of any alphanumeric text is defined; the sum
    // wraps, which leaves the last sixteen digits to decide.
    uint64_t id = 0;
    for (uint32_t i = 0; i < kUniqueIdMaxDigits && text[i] != '\0'; ++i) {
        const char c = text[i];
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = uint64_t(c - '0');
        else if (c >= 'A' && c <= 'Z')
            digit = uint64_t(c - 'A' + 10);
        else if (c >= 'a' && c <= 'z')
            digit = uint64_t(c - 'a' + 10);
        else
            return 0;
        id = id * 16 + digit;
    }
    return id;
}

bool CRawImageFileData::SetImageUniqueId(CRawTiffHeader* header, uint64_t id)
{
    return header != nullptr && header->SetImageUniqueID(id);
}

bool CRawImageFileData::GetISOSpeed(const CRawTiffHeader* header, double& iso)
{
    int32_t value;
    if (!ReadInteger(header, kExifIfd, kISOSpeedRatings, value))
        return false;
    iso = value;
    return true;
}

bool CRawImageFileData::GetExposureTime(const CRawTiffHeader* header, uint32_t& packed)
{
    packed = 0;
    if (header == nullptr)
        return false;
    if (header->GetRationalTag(kExifIfd, kExposureTime, packed))
        return true;
    double tv;
    if (!header->GetDoubleTag(kExifIfd, kShutterSpeedValue, tv) || !std::isfinite(tv))
        return false;
    // Milliseconds over 1000; exposures beyond the 16-bit numerator keep the longest it holds.
    const double milliseconds = std::round(std::pow(2.0, -tv) * 1000);
    const uint32_t numerator = uint32_t(std::clamp(milliseconds, 0.0, 65535.0));
    packed = numerator << 16 | 1000;
    return true;
}

// ---- Maker note ----

bool CRawImageFileData::GetExposureTimingVariables(const CRawTiffHeader* header, int32_t values[7])
{
    std::vector<int32_t> read;
    if (!ReadIntegers(header, kMakerNoteIfd, kExposureTimingVariablesMaker, read, kExposureTimingVariablesCount)
        || read.size() != kExposureTimingVariablesCount)
        return false;
    std::copy(read.begin(), read.end(), values);
    return true;
}

bool CRawImageFileData::SetExposureTimingVariables(CRawTiffHeader* header, const int32_t values[7])
{
    return header != nullptr
        && header->SetMultiIntegerTag(kMakerNoteIfd, kExposureTimingVariablesMaker, values,
                                      kExposureTimingVariablesCount, eTiffLong);
}

int32_t CRawImageFileData::GetCCDType(const CRawTiffHeader* header)
{
    return IntegerOr(header, kMakerNoteIfd, kCCDTypeMaker, 0);
}

int32_t CRawImageFileData::GetBackModel(const CRawTiffHeader* header)
{
    return IntegerOr(header, kMakerNoteIfd, kBackModelMaker, 0);
}

uint64_t CRawImageFileData::GetRawCorrectionFlags(const CRawTiffHeader* header)
{
    std::vector<int32_t> words;
    if (!ReadIntegers(header, kMakerNoteIfd, kRawCorrectionMaker, words, 2) || words.empty())
        return 0;
    const uint64_t low = uint32_t(words[0]);
    return words.size() == 1 ? low : uint64_t(uint32_t(words[1])) << 32 | low;
}

bool CRawImageFileData::SetRawCorrectionFlags(CRawTiffHeader* header, uint64_t flags)
{
    if (header == nullptr)
        return false;
    // The stored WhiteLevel means something else without the halving bit: store the level it
    // stands for now, before the bit goes.
    if ((GetRawCorrectionFlags(header) & kRawCorrectionWhiteLevelHalved) != 0
        && (flags & kRawCorrectionWhiteLevelHalved) == 0) {
        int32_t level;
        if (GetWhiteLevel(header, level))
            SetWhiteLevel(header, level);
    }
    const int32_t words[2] = {int32_t(uint32_t(flags)), int32_t(uint32_t(flags >> 32))};
    return header->SetMultiIntegerTag(kMakerNoteIfd, kRawCorrectionMaker, words, words[1] == 0 ? 1 : 2, eTiffLong);
}

bool CRawImageFileData::SetIRFilter(CRawTiffHeader* header, int32_t filter)
{
    return header != nullptr && header->SetIntegerTag(kMakerNoteIfd, kIRFilterMaker, filter, kTiffTypeChoose);
}

bool CRawImageFileData::GetImprint(const CRawTiffHeader* header, uint8_t imprint[64])
{
    std::memset(imprint, 0, kImprintBufferLength);
    if (header == nullptr)
        return false;
    int32_t standard = header->CopyTagData(kMakerNoteIfd, kStandardImprintMaker, imprint, kImprintBufferLength);
    if (standard < 0)
        standard = 0;
    const int32_t lens = header->CopyTagData(kMakerNoteIfd, kLensImprintMaker, imprint + standard,
                                             kImprintBufferLength - uint32_t(standard));
    if (lens < 2)
        return false;
    for (int32_t i = 1; i < lens; ++i)
        if (imprint[standard + i] != 0)
            return true;
    return false;
}

bool CRawImageFileData::GetCorrectionDataLocation(const CRawTiffHeader* header, uint32_t& offset,
                                                  uint32_t& byteCount)
{
    int32_t type;
    uint32_t count, value;
    const void* data;
    if (!EntryInfo(header, kMakerNoteIfd, kCorrectionDataMaker, type, count, value, data) || type != eTiffUndefined)
        return false;
    offset = value;
    byteCount = count;
    return true;
}

bool CRawImageFileData::SetCorrectionData(CRawTiffHeader* header, const void* block, uint32_t capacity)
{
    if (header == nullptr || block == nullptr || capacity < 8)
        return false;
    uint32_t length;
    std::memcpy(&length, static_cast<const uint8_t*>(block) + 4, sizeof length);
    // The block states its own length; never copy more than the caller handed over.
    if (length < 8 || length > capacity) {
        DebugMessage("SetCorrectionData: block length %u outside 8 to %u", length, capacity);
        return false;
    }
    void* copy = CRawTiffTag::NewData(length);
    if (copy == nullptr)
        return false;
    std::memcpy(copy, block, length);
    return header->SetTagData(kMakerNoteIfd, kCorrectionDataMaker, copy, length, true, eTiffUndefined);
}

bool CRawImageFileData::GetTopBlackData(const CRawTiffHeader* header, uint32_t& offset, uint32_t& byteCount)
{
    int32_t type;
    uint32_t count, value;
    const void* data;
    if (!EntryInfo(header, kMakerNoteIfd, kTopBlackDataMaker, type, count, value, data) || type != eTiffUndefined)
        return false;
    offset = value;
    byteCount = count;
    return true;
}

bool CRawImageFileData::GetTopBlackSize(const CRawTiffHeader* header, int32_t& width, int32_t& height)
{
    std::vector<int32_t> size;
    if (!ReadIntegers(header, kMakerNoteIfd, kTopBlackSizeMaker, size, 2) || size.size() != 2)
        return false;
    width = size[1];
    height = size[0];
    return true;
}

bool CRawImageFileData::GetBlackStandardDeviations(const CRawTiffHeader* header, double* values, uint32_t& count)
{
    const uint32_t capacity = count;
    if (header == nullptr || !header->GetMultiDoubleTag(kMakerNoteIfd, kBlackStandardDeviationMaker, values, count))
        return false;
    count = std::min(count, capacity);
    return true;
}

bool CRawImageFileData::SetBlackStandardDeviations(CRawTiffHeader* header, const double* values, uint32_t count)
{
    return header != nullptr
        && header->SetMultiDoubleTag(kMakerNoteIfd, kBlackStandardDeviationMaker, values, count, eTiffSRational);
}

bool CRawImageFileData::GetBlackStandardDeviation(const CRawTiffHeader* header, double& value)
{
    if (header == nullptr)
        return false;
    double real;
    if (header->GetDoubleTag(kMakerNoteIfd, kBlackStandardDeviationRMaker, real)) {
        if (!(real >= 0 && real <= kBlackStandardDeviationRMax)) {
            DebugMessage("Warning! GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationRMaker) returned stdDev=%.2f",
                         real);
            return false;
        }
        value = real;
        return true;
    }
    int32_t integer;
    if (!header->GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker, integer))
        return false;
    if (integer < 1 || integer > kBlackStandardDeviationMax) {
        DebugMessage("Warning! GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker) returned stdDev=%d",
                     integer);
        return false;
    }
    value = integer;
    return true;
}

bool CRawImageFileData::SetBlackStandardDeviation(CRawTiffHeader* header, double value)
{
    if (header == nullptr || !std::isfinite(value))
        return false;
    const double truncated = std::clamp(std::trunc(value), double(INT32_MIN), double(INT32_MAX));
    if (!header->SetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker, int32_t(truncated), kTiffTypeChoose))
        return false;
    header->SetDoubleTag(kMakerNoteIfd, kBlackStandardDeviationRMaker, value);
    if (value < 0 || value >= kBlackStandardDeviationRMax)
        DebugMessage("Warning! CRawImageFileData::SetBlackStandardDeviation() got stdDev=%g", value);
    return true;
}

int32_t CRawImageFileData::GetFilmCurve(const CRawTiffHeader* header)
{
    return IntegerOr(header, kMakerNoteIfd, kFilmCurveMaker, kFilmCurveAbsent);
}

bool CRawImageFileData::SetFilmCurve(CRawTiffHeader* header, int32_t curve)
{
    return header != nullptr && header->SetIntegerTag(kMakerNoteIfd, kFilmCurveMaker, curve, kTiffTypeChoose);
}

bool CRawImageFileData::SetSensitivityGain(CRawTiffHeader* header, double gain)
{
    if (header == nullptr || !std::isfinite(gain))
        return false;
    const double numerator = std::round(gain * kSensitivityGainDenominator);
    if (numerator < INT32_MIN || numerator > INT32_MAX)
        return false;
    return header->SetSRationalTag(kMakerNoteIfd, kSensitivityGainMaker, int32_t(numerator),
                                   int32_t(kSensitivityGainDenominator));
}

bool CRawImageFileData::SetCorrectionInfo(CRawTiffHeader* header, int32_t value, int32_t key)
{
    if (header == nullptr)
        return false;
    std::vector<int32_t> pairs;
    if (!ReadIntegers(header, kMakerNoteIfd, kCorrectionInfoMaker, pairs, kCorrectionInfoMaxValues))
        pairs.clear();
    pairs.resize(pairs.size() & ~size_t(1));
    bool found = false;
    for (size_t i = 0; i < pairs.size(); i += 2) {
        if (pairs[i] != key)
            continue;
        if (pairs[i + 1] == value)
            return true;
        pairs[i + 1] = value;
        found = true;
        break;
    }
    if (!found) {
        // A full list keeps what it records rather than dropping someone else's pair.
        if (pairs.size() >= kCorrectionInfoMaxValues) {
            DebugMessage("SetCorrectionInfo: no room for key %d", key);
            return false;
        }
        pairs.push_back(key);
        pairs.push_back(value);
    }
    return header->SetMultiIntegerTag(kMakerNoteIfd, kCorrectionInfoMaker, pairs.data(), uint32_t(pairs.size()),
                                      kTiffTypeChoose);
}

bool CRawImageFileData::SetDutVariables(CRawTiffHeader* header, const double vector[3], const double matrix[9])
{
    if (header == nullptr)
        return false;
    double values[kDutVariablesCount];
    std::copy(vector, vector + 3, values);
    std::copy(matrix, matrix + 9, values + 3);
    return header->SetMultiDoubleTag(kMakerNoteIfd, kDutVariablesMaker, values, kDutVariablesCount, kTiffTypeChoose);
}

bool CRawImageFileData::GetUserCrop(const CRawTiffHeader* header, CXRect& crop)
{
    crop.Set(0, 0, 0, 0);
    std::vector<int32_t> origin, size;
    const bool haveOrigin = ReadIntegers(header, kMakerNoteIfd, kUserCropOriginMaker, origin, 2) && origin.size() == 2;
    const bool haveSize = ReadIntegers(header, kMakerNoteIfd, kUserCropSizeMaker, size, 2) && size.size() == 2;
    if (haveOrigin) {
        crop.fLeft = origin[0];
        crop.fTop = origin[1];
    }
    if (haveSize) {
        crop.fRight = crop.fLeft + size[0];
        crop.fBottom = crop.fTop + size[1];
    }
    return haveOrigin && haveSize;
}

bool CRawImageFileData::GetDarkCalculationValues(const CRawTiffHeader* header, double* values, uint32_t& count)
{
    const uint32_t capacity = count;
    if (header == nullptr || !header->GetMultiDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, values, count))
        return false;
    count = std::min(count, capacity);
    return true;
}

bool CRawImageFileData::GetBlackChannelValues(const CRawTiffHeader* header, double* values, uint32_t& channels)
{
    double triples[kDarkCalculationMaxValues];
    const uint32_t wanted = std::min<uint32_t>(3 * channels, kDarkCalculationMaxValues);
    uint32_t count = wanted;
    if (header == nullptr || !header->GetMultiDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, triples, count)
        || count % 3 != 0)
        return false;
    channels = std::min(count, wanted) / 3;
    for (uint32_t i = 0; i < channels; ++i)
        values[i] = std::max(triples[3 * i + 2], 0.0);
    return true;
}

bool CRawImageFileData::GetOverclockLevels(const CRawTiffHeader* header, bool horizontal, double* values,
                                           uint32_t& count)
{
    const uint32_t capacity = count;
    const uint16_t tag = horizontal ? kHorizontalOverClockLevelMaker : kVerticalOverClockLevelMaker;
    if (header == nullptr || !header->GetMultiDoubleTag(kMakerNoteIfd, tag, values, count))
        return false;
    count = std::min(count, capacity);
    return true;
}

bool CRawImageFileData::GetCheckSum(const CRawTiffHeader* header, int32_t slot, uint64_t& value)
{
    std::vector<int32_t> sums;
    if (!ReadIntegers(header, kMakerNoteIfd, kCheckSumsMaker, sums, kCheckSumsMaxCount) || sums.size() < 2
        || slot < 2 || size_t(slot) + 1 >= sums.size() || (uint32_t(sums[1]) & (1u << slot)) == 0)
        return false;
    value = uint64_t(uint32_t(sums[size_t(slot)])) << 32 | uint32_t(sums[size_t(slot) + 1]);
    return true;
}

bool CRawImageFileData::SetCheckSum(CRawTiffHeader* header, uint64_t value, int32_t slot)
{
    if (header == nullptr || slot < 2 || slot > 14)
        return false;
    std::vector<int32_t> sums;
    if (header->FindTag(kMakerNoteIfd, kCheckSumsMaker) != nullptr) {
        if (!ReadIntegers(header, kMakerNoteIfd, kCheckSumsMaker, sums, kCheckSumsMaxCount) || sums.size() < 2
            || sums.size() > 15 || sums[0] != 1)
            return false;
    } else {
        sums.assign(8, 0);
        sums[0] = 1;
    }
    uint32_t mask = uint32_t(sums[1]);
    mask = value != 0 ? mask | (1u << slot) : mask & ~(1u << slot);
    sums[1] = int32_t(mask);
    if (sums.size() < size_t(slot) + 2)
        sums.resize(size_t(slot) + 2, 0);
    sums[size_t(slot)] = int32_t(uint32_t(value >> 32));
    sums[size_t(slot) + 1] = int32_t(uint32_t(value));
    return header->SetMultiIntegerTag(kMakerNoteIfd, kCheckSumsMaker, sums.data(), uint32_t(sums.size()), eTiffLong);
}

int32_t* CRawImageFileData::GetHsMulti(const CRawTiffHeader* header, uint32_t& count)
{
    int32_t* values = NewIntegerArray<int32_t>(header, kMakerNoteIfd, kMultiHsMaker, count);
    if (count != kMultiHsCount)
        DebugMessage("Warning: GetHsMulti() found %d entries (expected %d)", int32_t(count), int32_t(kMultiHsCount));
    return values;
}

int32_t* CRawImageFileData::GetMultiShotColumns(const CRawTiffHeader* header, uint32_t& count)
{
    return NewIntegerArray<int32_t>(header, kMakerNoteIfd, kMsMultiColMaker, count);
}

int16_t* CRawImageFileData::GetBlemishList(const CRawTiffHeader* header, uint32_t& count)
{
    count = 0;
    if (IsUnloaded(header, kMakerNoteIfd, kBlemishListMaker)) {
        DebugMessage("kBlemishListMaker Tag incorrectly read by CRawTiffTag::ReadFrom(maxBytes =32768)!! ");
        return nullptr;
    }
    int16_t* values = NewIntegerArray<int16_t>(header, kMakerNoteIfd, kBlemishListMaker, count);
    if (values != nullptr && IsDebugKeySet("DumpBlemish"))
        DumpBlemishList(values, count);
    return values;
}

int16_t* CRawImageFileData::GetBlackHotPixelList(const CRawTiffHeader* header, uint32_t& count)
{
    count = 0;
    if (IsUnloaded(header, kMakerNoteIfd, kBlackHotPixMaker)) {
        DebugMessage("kBlackHotPixMaker Tag incorrectly read by CRawTiffTag::ReadFrom(maxBytes =32768)!! ");
        return nullptr;
    }
    int16_t* values = NewIntegerArray<int16_t>(header, kMakerNoteIfd, kBlackHotPixMaker, count);
    if (values != nullptr && IsDebugKeySet("DumpBlackImage"))
        DumpBlackHotPixelList(values, count);
    return values;
}

int16_t* CRawImageFileData::GetMultiShotPositions(const CRawTiffHeader* header, uint32_t& count)
{
    count = 0;
    if (IsUnloaded(header, kMakerNoteIfd, kMultiShotPosMaker)) {
        DebugMessage("kMultiShotPosMaker Tag incorrectly read");
        return nullptr;
    }
    return NewIntegerArray<int16_t>(header, kMakerNoteIfd, kMultiShotPosMaker, count);
}
