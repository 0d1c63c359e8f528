#include "URawImageFileData.h"

#include "UDateTime.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UGeometry.h"
#include "URawFileFormat.h"
#include "URawTiffHeader.h"
#include "UTiffTags.h"
#include "UImageFileDirectory.h"
#include "ULosslessJpegReader.h"
#include "UMorvaneCFCalibration.h"
#include "UParallelSlices.h"
#include "UStitchInterface.h"
#include "UStream.h"
#include "URawPreviewAccumulation.h"
#include "URawPreviewBuilder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <thread>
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
    void* copy = CRawTiffTag::CopyData(block, length);
    if (copy == nullptr)
        return false;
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

// ---- Raw samples and raw-file previews ----

namespace {

constexpr uint64_t kCalibrationAppliedBit = 0x2000;     // the back corrected the samples already
constexpr int32_t kDefaultPreviewPixels = 250000;

// The 8-bit tone level of a 16-bit value.
int32_t ToneLevel(int32_t v)
{
    if (v < 64) return v / 16;
    if (v < 256) return v / 32 + 2;
    if (v < 1024) return v * 160 / 8192 + 5;
    if (v < 3584) return v / 64 + 9;
    if (v < 7168) return v * 96 / 8192 + 23;
    if (v < 12288) return v / 128 + 51;
    if (v < 18436) return v * 40 / 8192 + 87;
    if (v < 20480) return v / 256 + 105;
    if (v < 26624) return v * 24 / 8192 + 125;
    if (v < 45056) return v / 512 + 151;
    if (v < 57344) return v / 1024 + 195;
    if (v < 65535) return v / 2048 + 223;
    return 255;
}

// Copies whole pixels of `bytes` bytes, or turns 16-bit RGB of 14-bit samples into 8-bit RGB,
// from source pixel (r, c) to the destination pixel the angle turns it to. A source row is read
// in order and lands on a destination row or column; only the start and the step differ.
void PlacePixels(uint8_t* destination, const uint8_t* source, int32_t width, int32_t height, int32_t bytes,
                 bool toEightBit, int32_t angle)
{
    const ptrdiff_t outWidth = angle == 90 || angle == 270 ? height : width;
    const size_t inBytes = toEightBit ? 6 : size_t(bytes), outBytes = toEightBit ? 3 : size_t(bytes);
    for (int32_t r = 0; r < height; ++r) {
        // The destination pixel of source pixel (r, 0), and the move of one source column.
        ptrdiff_t to = ptrdiff_t(r) * outWidth, step = 1;
        switch (angle) {
        case 90: to = height - 1 - r, step = outWidth; break;
        case 180: to = ptrdiff_t(height - 1 - r) * outWidth + width - 1, step = -1; break;
        case 270: to = ptrdiff_t(width - 1) * outWidth + r, step = -outWidth; break;
        default: break;
        }
        const uint8_t* from = source + size_t(r) * size_t(width) * inBytes;
        if (toEightBit) {
            for (int32_t c = 0; c < width; ++c, to += step, from += 6)
                for (int32_t k = 0; k < 3; ++k) {
                    uint16_t sample;
                    std::memcpy(&sample, from + size_t(k) * 2, 2);
                    // Samples beyond the 14-bit range are as bright as it gets, not wrapped in a byte.
                    destination[size_t(to) * 3 + size_t(k)] = uint8_t(std::min(sample / 64, 255));
                }
        } else if (step == 1) {
            std::memcpy(destination + size_t(to) * outBytes, from, size_t(width) * outBytes);
        } else if (outBytes == 3) {
            for (int32_t c = 0; c < width; ++c, to += step, from += 3) {
                uint8_t* out = destination + size_t(to) * 3;
                out[0] = from[0];
                out[1] = from[1];
                out[2] = from[2];
            }
        } else {
            for (int32_t c = 0; c < width; ++c, to += step, from += outBytes)
                std::memcpy(destination + size_t(to) * outBytes, from, outBytes);
        }
    }
}

// A lossless strip larger than this is read in pieces of this size while it decodes.
constexpr uint32_t kLosslessReadPiece = 4u << 20;
std::atomic<uint32_t> gLosslessReadPiece{kLosslessReadPiece};

}  // namespace

void CRawImageFileData::SetLosslessReadPieceForTesting(uint32_t bytes)
{
    gLosslessReadPiece.store(bytes == 0 ? kLosslessReadPiece : bytes);
}

bool CRawImageFileData::ReadRaw(CRawTiffHeader* header, CStream* stream, uint16_t** buffer, CXPoint& size,
                                int32_t start, int32_t* topRowCount, CProgress* progress, int32_t* freed)
{
    if (topRowCount)
        *topRowCount = 0;
    const auto fail = [&] {
        if (freed) {
            delete[] *buffer;
            *buffer = nullptr;
            *freed = 1;
        }
        return false;
    };
    if (buffer == nullptr)
        return false;
    if (stream == nullptr || header == nullptr)
        return fail();
    const int64_t requested = int64_t(size.fX) * int64_t(size.fY);
    uint32_t offset = 0, byteCount = 0;
    int32_t width = 0, height = 0;
    if (!GetRawDataLocation(header, offset, &byteCount) || !GetRawSize(header, width, height)) {
        DebugMessage("CRawImageFileData::ReadRaw() no raw data location or size");
        return fail();
    }
    size.Set(width, height);
    const int32_t samples = GetSampleCount(header);
    const int64_t n = int64_t(samples) * width * height;
    const uint64_t streamSize = stream->GetSize();
    if (width <= 0 || height <= 0 || n > (int64_t(1) << 30)) {
        DebugMessage("CRawImageFileData::ReadRaw() raw size %d x %d x %d refused", width, height, samples);
        return fail();
    }

    uint32_t topOffset = 0, topBytes = 0;
    int64_t topSamples = 0;
    if (topRowCount && GetTopBlackData(header, topOffset, topBytes)) {
        topSamples = topBytes / 2;
        if (uint64_t(topOffset) + uint64_t(topSamples) * 2 > streamSize) {
            DebugMessage("CRawImageFileData::ReadRaw() top dark rows of %u bytes at %u outside the file", topBytes,
                         topOffset);
            return fail();
        }
        *buffer = new (std::nothrow) uint16_t[size_t(n + topSamples)];
        if (*buffer) {
            stream->SetPosition(topOffset);
            stream->ReadUInt16Array(*buffer, uint32_t(topSamples));
        }
        *topRowCount = int32_t(topSamples);
    } else if (*buffer == nullptr) {
        *buffer = new (std::nothrow) uint16_t[size_t(n)];
    }
    if (*buffer == nullptr) {
        DebugMessage("CRawImageFileData::ReadRaw *bufh = NULL");
        return fail();
    }
    uint16_t* output = *buffer + topSamples;

    bool ok = false;
    if (IsLosslessJpeg(header)) {
        if (uint64_t(offset) + byteCount > streamSize) {
            DebugMessage("CRawImageFileData::ReadRaw() lossless data of %u bytes at %u outside the file", byteCount,
                         offset);
            return fail();
        }
        // The decoder writes only a frame of the size our tags give, so a larger stream is
        // refused instead of decoded past the buffer.
        const int64_t frameWidth = samples <= 3 ? int64_t(width) * samples : width;
        const int32_t components = samples <= 3 ? 1 : samples;
        if (frameWidth > 65535 || height > 65535)
            return fail();
        std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[size_t(byteCount) + 8]);
        if (!input)
            return fail();
        // Touched on several threads first: the read's copy into fresh pages would otherwise
        // take their faults one by one.
        ZeroFillInSlices(input.get(), size_t(byteCount) + 8);
        // A large strip is read in pieces on a thread of its own while the rows decode behind
        // it; nothing else uses the stream until that thread is joined.
        CJpegInputGate gate;
        std::atomic<bool> stop{false};
        bool readAll = false;
        std::thread readThread;
        const uint32_t piece = gLosslessReadPiece.load();
        if (byteCount > piece) {
            try {
                readThread = std::thread([&] {
                    uint32_t done = 0;
                    while (done < byteCount && !stop.load()) {
                        const uint32_t count = std::min(piece, byteCount - done);
                        if (stream->ReadAt(input.get() + done, int32_t(count), offset + done) != int32_t(count))
                            break;
                        done += count;
                        gate.Arrived(done);
                    }
                    readAll = done == byteCount;
                    gate.Ended();
                });
            } catch (...) {
                // No thread: the strip is read whole first below.
            }
        }
        // The decoder runs on one thread and writes every sample of the frame: a fresh output
        // buffer would take its page faults one by one there. Touched on several threads first
        // (while the strip is read), they cost a fraction; a buffer touched before costs a fill.
        ZeroFillInSlices(output, size_t(n) * 2);
        if (!readThread.joinable()) {
            if (stream->ReadAt(input.get(), int32_t(byteCount), offset) != int32_t(byteCount))
                return fail();
            readAll = true;
        }
        try {
            CLosslessJpegReader reader;
            reader.SetInput(input.get(), byteCount);
            if (readThread.joinable())
                reader.SetInputGate(&gate);
            reader.SetProgress(progress);
            reader.SetExpectedFrame(uint16_t(frameWidth), uint16_t(height), 16, uint8_t(components));
            const int32_t step = int32_t(GetDebugKeyValue("TileMulti"));
            if (!IsDebugKeySet("TileMulti") || step <= 0) {
                ok = reader.Decode(output, 1, -1) > 0;
            } else {
                const int64_t rowSamples = int64_t(width) * samples;
                int32_t rows = 0;
                ok = true;
                for (int32_t k = 0; ok && int64_t(k) * step < height; ++k) {
                    rows = k == 0 ? step : std::min(height, rows + step);
                    ok = reader.Decode(output + int64_t(k) * step * rowSamples, k == 0 ? 1 : 0, rows) >= 1;
                }
            }
        } catch (...) {
            ok = false;
        }
        if (readThread.joinable()) {
            stop.store(true);
            readThread.join();
        }
        // Rows decoded from a strip that could not be read whole count for nothing.
        ok = ok && readAll;
    } else {
        const uint64_t available = byteCount / 2;
        if (available >= uint64_t(n) || (samples == 1 && byteCount >= uint64_t(width) * uint64_t(height))) {
            int64_t rows = height;
            if (start != 0) {
                // Only the requested area from the start, and never rows past the image's end.
                const int64_t remaining = std::max<int64_t>(int64_t(width) * height - std::max(start, 0), 0);
                rows = std::clamp<int64_t>(requested / width, 0, remaining / width);
                size.Set(width, int32_t(rows));
            }
            const uint64_t first = uint64_t(offset) + uint64_t(samples) * uint64_t(std::max(start, 0)) * 2;
            const uint64_t bytes = uint64_t(samples) * uint64_t(width) * uint64_t(rows) * 2;
            // A file cut inside its samples is refused rather than read with zeros for the
            // missing part; so is a start the stream cannot be positioned at.
            if (first + bytes > streamSize || first > UINT32_MAX) {
                DebugMessage("CRawImageFileData::ReadRaw() raw samples of %llu bytes at %llu reach past the file "
                             "of %llu bytes", (unsigned long long)bytes, (unsigned long long)first,
                             (unsigned long long)streamSize);
                return fail();
            }
            stream->SetPosition(uint32_t(first));
            stream->ReadUInt16Array(output, uint32_t(int64_t(samples) * width * rows));
            ok = true;
        } else {
            DebugMessage("CRawImageFileData::ReadRaw() Invalid image size: expected %d got %d", int32_t(n),
                         int32_t(available));
        }
    }
    if (!ok)
        return fail();
    if (freed)
        *freed = 0;
    return true;
}

CMorvaneCFCalibration* CRawImageFileData::CreateCalibration(uint64_t rawCorrectionFlags, int32_t blackOffset)
{
    uint32_t offset = 0, byteCount = 0;
    if (fStream == nullptr || !GetCorrectionDataLocation(fHeader, offset, byteCount))
        return nullptr;
    const uint32_t streamSize = fStream->GetSize();
    if (offset >= streamSize) {
        DebugMessage("CreateCalibration: calibration block at %u outside the file of %u bytes", offset, streamSize);
        return nullptr;
    }
    const uint32_t available = uint32_t(std::min<uint64_t>(byteCount, uint64_t(streamSize) - offset));
    // The back writes its block little-endian whatever order the file around it has.
    const bool bigEndian = fStream->GetByteOrder();
    fStream->SetLittleEndian();
    fStream->SetPosition(offset);
    auto calibration = std::make_unique<CMorvaneCFCalibration>(fStream, available, rawCorrectionFlags, blackOffset);
    fStream->SetByteOrder(bigEndian);
    if (calibration->GetHeader() == nullptr) {
        DebugMessage("CreateCalibration: the calibration block at %u is not usable", offset);
        return nullptr;
    }
    int32_t width = 0, height = 0;
    if (GetTopBlackSize(fHeader, width, height))
        calibration->SetTopDarkAreaSize(width, height);
    uint8_t imprint[kImprintBufferLength];
    GetImprint(fHeader, imprint);      // 64 zero bytes when it cannot be read
    calibration->SetDiffusionFromLens(imprint, sizeof imprint);
    return calibration.release();
}

bool CRawImageFileData::ReadCorrectedRaw(uint16_t** buffer, CXPoint& size, int32_t start, CProgress* progress,
                                         int32_t blackOffset, int32_t* freed)
{
    if (buffer == nullptr)
        return false;
    const uint64_t flags = GetRawCorrectionFlags(fHeader);
    if ((flags & kCalibrationAppliedBit) || IsDebugKeySet("ignoreDiffCteVBit"))
        return ReadRaw(fHeader, fStream, buffer, size, start, nullptr, progress, freed);

    const auto fail = [&] {
        if (freed) {
            delete[] *buffer;
            *buffer = nullptr;
            *freed = 1;
        }
        return false;
    };
    uint16_t* raw = nullptr;
    int32_t topSamples = 0;
    CXPoint rawSize = size;
    const bool read = ReadRaw(fHeader, fStream, &raw, rawSize, 0, &topSamples, nullptr, nullptr);
    const std::unique_ptr<uint16_t[]> temporary(raw);       // freed on every path
    if (!read)
        return fail();
    // Samples that need the host's correction are never handed out uncorrected: without a usable
    // calibration block the read fails, and says so in the log.
    const std::unique_ptr<CMorvaneCFCalibration> calibration(CreateCalibration(flags, blackOffset));
    if (!calibration) {
        DebugLog("CRawImageFileData::ReadCorrectedRaw - the samples need correction (flags 0x%llx) and the capture "
                 "holds no usable calibration block",
                 (unsigned long long)flags);
        return fail();
    }
    const size_t image = size_t(rawSize.fX) * size_t(rawSize.fY);
    if (*buffer == nullptr) {
        *buffer = new (std::nothrow) uint16_t[image]();
        if (*buffer == nullptr) {
            DebugLog("CRawImageFileData::ReadCorrectedRaw *bufh = NULL");
            return fail();
        }
    }
    // The run places the calibrated rows at the frame's start and may first hold readout rows
    // wider than them and rows above them: correct into a frame of that size when the output
    // cannot hold it, then keep the output's share of the rows.
    const sCalibrationHeader& header = *calibration->GetHeader();
    // A four-output capture is stored with its reference columns after each row: the rows are
    // corrected at their stored length, as the conversion corrected them, or each would start
    // that many samples further off and the last rows would never be reached.
    if (calibration->GetFourOutputCorrection() && rawSize.fX > calibration->GetWidth())
        calibration->SetRunWidth(rawSize.fX);
    const int32_t rows = calibration->GetHeight();
    const size_t width = size_t(calibration->GetWidth());
    const size_t stride = std::max(width, header.CcdType() == 15 ? size_t(8448) : width);
    const size_t above = size_t(std::max(int32_t(header.ImageTop()) - int32_t(header.FrameTop()), 0));
    const size_t frameSamples = (above + size_t(rows)) * stride;
    std::vector<uint16_t> frame;
    uint16_t* target = *buffer;
    if (frameSamples > image) {
        frame.assign(frameSamples, 0);
        target = frame.data();
    }
    if (topSamples > 0)
        calibration->CorrectRun(raw, topSamples, 0, 0, true, target, false);
    const int32_t reached =
        calibration->CorrectRun(raw + topSamples, int32_t(image), 0, 0, topSamples == 0, target, false);
    if (reached < rows) {
        DebugLog("CRawImageFileData::ReadCorrectedRaw corrected %d of %d rows", reached, rows);
        return fail();
    }
    if (target != *buffer)
        std::copy(frame.begin(), frame.begin() + std::ptrdiff_t(std::min(image, frameSamples)), *buffer);
    size = rawSize;
    if (freed)
        *freed = 0;
    return true;
}

bool CRawImageFileData::ReadCorrectedRawInto(uint16_t* buffer, CXPoint& size, int32_t start, CProgress* progress,
                                             int32_t blackOffset, int32_t* freed)
{
    if (buffer == nullptr)
        return false;
    return ReadCorrectedRaw(&buffer, size, start, progress, blackOffset, freed);
}

uint16_t* CRawImageFileData::ReadCorrectedRaw(CXPoint& size)
{
    uint16_t* buffer = nullptr;
    int32_t freed = 0;
    return ReadCorrectedRaw(&buffer, size, 0, nullptr, 0, &freed) ? buffer : nullptr;
}

int32_t CRawImageFileData::PreviewReduction(int32_t cropWidth, int32_t cropHeight, int32_t targetPixels)
{
    if (targetPixels <= 0)
        targetPixels = kDefaultPreviewPixels;
    const double area = double(std::max(cropWidth, 0)) * double(std::max(cropHeight, 0));
    return std::max(int32_t(std::lround(std::sqrt(area / targetPixels))), 2);
}

namespace {

// Builds the preview of the crop from raw samples; `size` is the upright preview size.
void BuildPreview(CRawTiffHeader* header, const uint16_t* raw, const CXPoint& rawSize, const CXRect& crop,
                  int32_t reduction, uint16_t* output, const CXPoint& size, int32_t blackOffset)
{
    // The builder takes the upright size and turns the blocks as it places them; its blocks
    // never reach past the raw data, which would leave the last rows or columns empty.
    const int32_t rotation = CRawImageFileData::GetRotation(header);
    const bool turned = rotation == 90 || rotation == 270;
    const int32_t across = std::max(turned ? size.fY : size.fX, 1), down = std::max(turned ? size.fX : size.fY, 1);
    reduction = std::min(reduction, std::min((rawSize.fX - crop.fLeft) / across, (rawSize.fY - crop.fTop) / down));
    CRawPreviewBuilder builder;
    builder.Init(rawSize.fX, rawSize.fY, crop.fLeft, crop.fTop, size.fX, size.fY, reduction, output, rotation,
                 blackOffset, true);
    // Packed for the class of the whole white scale, as the conversion packs and as readers,
    // given the whole ISO gain (the white scale of a file with a white level), unpack.
    builder.SetReduction(std::trunc(CRawImageFileData::GetWhiteScale(header)));
    builder.SetChannelGains(1, 1, 1);
    const int64_t count = int64_t(rawSize.fX) * rawSize.fY;
    if (blackOffset > 0)
        AccumulateRawPreviewDual(builder, raw, count);
    else
        AccumulateRawPreview(builder, raw, count);
}

}  // namespace

uint16_t* CRawImageFileData::NewRawPreview(CXPoint& size, int32_t targetPixels)
{
    CXRect crop;
    if (!GetRawCrop(fHeader, crop) || crop.fRight <= crop.fLeft || crop.fBottom <= crop.fTop)
        return nullptr;
    const int32_t reduction = PreviewReduction(crop.fRight - crop.fLeft, crop.fBottom - crop.fTop, targetPixels);
    CXPoint upright((crop.fRight - crop.fLeft) / reduction, (crop.fBottom - crop.fTop) / reduction);
    if (upright.fX <= 0 || upright.fY <= 0)
        return nullptr;
    uint16_t* preview = new (std::nothrow) uint16_t[size_t(3) * size_t(upright.fX) * size_t(upright.fY)]();
    if (preview == nullptr)
        return nullptr;
    const int32_t rotation = GetRotation(fHeader);
    size = rotation == 90 || rotation == 270 ? CXPoint(upright.fY, upright.fX) : upright;
    CXPoint rawSize;
    const std::unique_ptr<uint16_t[]> raw(ReadCorrectedRaw(rawSize));
    if (raw)
        BuildPreview(fHeader, raw.get(), rawSize, crop, reduction, preview, size, 0);
    return preview;
}

uint16_t* CRawImageFileData::NewUncorrectedPreview(const CXPoint& size, int32_t targetPixels, CStitchInterface* seams,
                                                   int32_t seamValue, int32_t dual, double& seamReal,
                                                   const CRawTiffHeader* captureHeader)
{
    CXRect crop;
    if (!GetRawCrop(fHeader, crop) || crop.fRight <= crop.fLeft || crop.fBottom <= crop.fTop || size.fX <= 0
        || size.fY <= 0)
        return nullptr;
    const int32_t reduction = PreviewReduction(crop.fRight - crop.fLeft, crop.fBottom - crop.fTop, targetPixels);
    CXPoint rawSize;
    const std::unique_ptr<uint16_t[]> raw(ReadCorrectedRaw(rawSize));
    if (!raw)
        return nullptr;
    if (seams) {
        // The seam of the raw samples, with the capture's temperature and back model when its
        // header is given.
        int32_t timing[7] = {};
        const double temperature =
            captureHeader && GetExposureTimingVariables(captureHeader, timing) ? timing[6] / 256.0 : -274.0;
        int32_t white = 0;
        const double whiteScale = GetWhiteLevel(fHeader, white) && white >= 0 ? 65536.0 / (white + 1.0) : 1.0;
        const int32_t backModel = captureHeader ? GetBackModel(captureHeader) : 0;
        seams->ConditionallyApplyBuffer(raw.get(), rawSize.fX, rawSize.fY, 0, &seamReal, temperature, whiteScale, 1,
                                        dual, seamValue, backModel, nullptr);
    }
    uint16_t* preview = new (std::nothrow) uint16_t[size_t(3) * size_t(size.fX) * size_t(size.fY)]();
    if (preview != nullptr)
        BuildPreview(fHeader, raw.get(), rawSize, crop, reduction, preview, size, std::max(dual, 0));
    return preview;
}

bool CRawImageFileData::ReadPreviewPixels(const CRawTiffHeader* header, int32_t slot, void* destination,
                                          int32_t& width, int32_t& height)
{
    int32_t bits = 0, samples = 0;
    switch (GetDataFormat(header, slot)) {
    case 1: bits = 16; samples = 1; break;
    case 4: bits = 24; samples = 3; break;
    case 5: bits = 48; samples = 3; break;
    case 7: case 8: bits = 96; samples = 6; break;
    case 9: case 10: bits = 64; samples = 4; break;
    case 11: case 12: bits = 256; samples = 16; break;
    default: return false;
    }
    const CRawTiffBuffer* block = header->FindBuffer(slot, kStripOffsets);
    if (block == nullptr || block->GetSamples() != samples)
        return false;
    const CXRect& rect = block->GetRect();
    width = rect.fRight - rect.fLeft;
    height = rect.fBottom - rect.fTop;
    if (width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) * uint64_t(bits / 8) > block->GetLength())
        return false;
    return RotatePixels(destination, block->GetBytes(), width, height, bits, GetRotation(header));
}

bool CRawImageFileData::RotatePixels(void* destination, const void* source, int32_t& width, int32_t& height,
                                     int32_t bits, int32_t angle)
{
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270)
        return false;
    const bool toEightBit = bits == 42;
    if (!toEightBit && (bits <= 0 || bits % 8 != 0))
        return false;
    const int32_t inWidth = width, inHeight = height;
    if (angle == 90 || angle == 270)
        std::swap(width, height);
    if (destination == nullptr || source == nullptr || inWidth <= 0 || inHeight <= 0)
        return true;
    PlacePixels(static_cast<uint8_t*>(destination), static_cast<const uint8_t*>(source), inWidth, inHeight,
                toEightBit ? 3 : bits / 8, toEightBit, angle);
    return true;
}

const uint16_t* CRawImageFileData::InverseToneTable()
{
    static const auto table = [] {
        std::vector<uint16_t> entries(256, 65535);
        int32_t k = 0;
        for (int32_t v = 0; v <= 65535 && k < 256; ++v)
            while (k < 256 && ToneLevel(v) >= k)
                entries[size_t(k++)] = uint16_t(v);
        return entries;
    }();
    return table.data();
}

uint16_t* CRawImageFileData::WidenPreview(const CXPoint& size, const uint8_t* pixels) const
{
    double colorMatrix[9];
    if (pixels == nullptr || size.fX <= 0 || size.fY <= 0 || !GetColorMatrix(fHeader, colorMatrix))
        return nullptr;
    static constexpr double kFixed[9] = {0.548095658, 0.301109907, 0.150794435, 0.326409201, 0.652360735,
                                         0.021230064, 0.118993331, -0.037905229, 0.918911897};
    double m[9];
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 3; ++c)
            m[3 * r + c] = colorMatrix[3 * r] * kFixed[c] + colorMatrix[3 * r + 1] * kFixed[3 + c]
                + colorMatrix[3 * r + 2] * kFixed[6 + c];
    const size_t count = size_t(size.fX) * size_t(size.fY);
    uint16_t* out = new (std::nothrow) uint16_t[3 * count];
    if (out == nullptr)
        return nullptr;
    const uint16_t* tone = InverseToneTable();
    for (size_t i = 0; i < count; ++i) {
        const double in[3] = {double(tone[pixels[3 * i]]), double(tone[pixels[3 * i + 1]]),
                              double(tone[pixels[3 * i + 2]])};
        for (int32_t r = 0; r < 3; ++r) {
            const double v = m[3 * r] * in[0] + m[3 * r + 1] * in[1] + m[3 * r + 2] * in[2];
            out[3 * i + size_t(r)] = std::isnan(v) ? 65535 : uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    }
    return out;
}
