/*
 * Reads the capture settings, data offsets and small text values of a TIFF-based raw file into
 * members, then loads the preview or positions the stream at the raw samples. ReadTiffHeader opens
 * the root directory, ParseDirectories decides which directory is the raw image and which the
 * preview, and ReadSettings runs the individual readers in a fixed order. The readers share
 * fSettings and fStream, and later ones depend on fields that earlier ones filled. The loading and
 * seeking methods work from the stored sizes and offsets, so a parse has to come first.
 */
#include "UCaptureHeader.h"

#include "UCameraUtility.h"
#include "UColorTempConversion.h"
#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "UMatrix3x3.h"
#include "URawFileFormat.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTiffTags.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Stands in as the header length when no second sub-directory gives a better one, and is also the
// smallest header buffer LoadPreviewData allocates.
constexpr int32_t kDefaultHeaderSize = 4096;
// Above this size a tag's value is not read at all; ReadTagValues passes on only where it lies and
// how long it is.
constexpr uint32_t kLargeValueBytes = 256;
constexpr uint32_t kMaxSide = 14999;
// Dividing line for telling an offset from a byte count when the two fields of the top-black tag
// may be exchanged.
constexpr uint32_t kTopBlackSwapCount = 2000000;
constexpr uint32_t kMaxTextBytes = 65536;
constexpr int32_t kBackModelOrientation = 15;
constexpr int32_t kCameraModelOstra1 = 128;
constexpr int32_t kCameraModelUnknown = 99;
// Stored integers carry 13 fraction bits: 8192 stands for 1.0 and 4096 for 0.5.
constexpr double kFixedPointUnit = 1.0 / 8192;     // 2^-13
constexpr uint16_t kPreviewTypeEightBit = 16;
constexpr uint32_t kMaxPreviewWidth = 1299;
constexpr uint32_t kMaxPreviewHeight = 999;
constexpr uint32_t kMaxPreview8Side = 999;
constexpr uint32_t kMaxHeaderBytes = 65536;

// One switch serves the whole process, and it is atomic so that one thread can change it while
// another is parsing.
std::atomic<bool> gSensorSizeCheck{true};

// Maps the EXIF Sharpness, Saturation and Contrast codes (normal, soft/low, hard/high) onto the
// camera's scale; other codes leave the field.
void MapExifLevel(int32_t code, int32_t& field)
{
    switch (code) {
    case 0: field = 2; break;
    case 1: field = 3; break;
    case 2: field = 1; break;
    default: break;
    }
}

// Accepting null lets the result of a directory lookup be passed straight in, so a missing
// directory looks the same as a missing tag.
const CTag* FindIn(const CImageFileDirectory* directory, uint16_t tag)
{
    return directory != nullptr ? directory->FindTag(tag) : nullptr;
}

// The EXIF directory of the root, or its maker note for tag 37500.
const CImageFileDirectory* ExifDirectory(const CImageFileDirectory* root, uint16_t tagId)
{
    // The same call is used on two levels: on the root it yields the EXIF directory, on the EXIF
    // directory it yields the maker note.
    const CImageFileDirectory* exif = root != nullptr ? root->GetExifOrMakerNote() : nullptr;
    if (exif != nullptr && tagId == kMakerNote)
        return exif->GetExifOrMakerNote();
    return exif;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The characters must already be known to be digits, as ReadDate ensures; "2024" builds up as 2,
// 20, 202, 2024.
int32_t Digits(const char* text, int32_t count)
{
    int32_t value = 0;
    for (int32_t i = 0; i < count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

// Expects checked hex digits, at most eight, since a ninth would push the first out of the 32
// bits. "1F" gives 1 << 4 | 15 = 31.
uint32_t HexValue(const char* text, int32_t count)
{
    uint32_t value = 0;
    for (int32_t i = 0; i < count; ++i) {
        const char c = text[i];
        value = value << 4 | uint32_t(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

bool IsHexDigit(char c)
{
    // Setting bit 0x20 folds 'A'..'F' onto 'a'..'f', so one range test covers both cases; digits
    // are tested on the unchanged character.
    const char lower = char(c | 0x20);
    return IsDigit(c) || (lower >= 'a' && lower <= 'f');
}

}  // namespace

// Returns an element sign-extended to 32 bits, or 0 if it would lie outside the buffer. It does
// not compare the index with fCount, so a caller that must tell a missing value from a zero tests
// the count first. For a rational, Value(0) is the numerator.
int32_t sCaptureTagValues::Value(uint32_t index) const
{
    if (fSize <= 0 || (index + 1) * uint32_t(fSize) > kMaxBytes)
        return 0;
    switch (fSize) {
    // A byte of 0xFF comes back as -1, so callers that want an unsigned byte cast the result back
    // to uint8_t and get 255.
    case 1: return int8_t(fBytes[index]);
    case 2: {
        int16_t value;
        // Copying with memcpy avoids reading a 16-bit integer through a byte pointer, which would
        // break alignment and aliasing rules.
        std::memcpy(&value, fBytes + 2 * index, 2);
        return value;
    }
    default: {
        int32_t value;
        std::memcpy(&value, fBytes + 4 * index, 4);
        return value;
    }
    }
}

// Reads the buffer as 32-bit words whatever the element size. For rationals, element i has its
// numerator at word 2 * i and its denominator at 2 * i + 1.
uint32_t sCaptureTagValues::Word(uint32_t index) const
{
    if ((index + 1) * 4 > kMaxBytes)
        return 0;
    uint32_t value;
    std::memcpy(&value, fBytes + 4 * index, 4);
    return value;
}

// The stream is only borrowed: it has to stay alive as long as this object reads from it.
CCaptureHeader::CCaptureHeader(CStream* stream) : fStream(stream)
{
    ResetSettings();
}

// fStream is taken from fMemoryStream, and members are initialised in the order the class declares
// them, so fMemoryStream must stay declared before fStream. Null data leaves fStream null, and
// then StreamHolds refuses every range.
CCaptureHeader::CCaptureHeader(const void* data, uint32_t size)
    // The header only reads, so the memory stream never writes into the caller's bytes.
    : fMemoryStream(data ? new CStreamDirectMemory(const_cast<void*>(data), size) : nullptr),
      fStream(fMemoryStream.get())
{
    ResetSettings();
}

CCaptureHeader::~CCaptureHeader() = default;

void CCaptureHeader::ResetSettings()
{
    fSettings = CCaptureSettings();
}

// Ownership passes to the caller, so a second call returns null until another parse has built a
// new directory.
CRawTiffIFD* CCaptureHeader::TakeGPSDirectory()
{
    return fGps.release();
}

// The sum is formed in 64 bits so that two 32-bit values cannot wrap: 0xFFFFFFF0 + 0x20 becomes
// 0x100000010 and is refused instead of turning into 0x10. A range ending exactly at the end of
// the stream is accepted.
bool CCaptureHeader::StreamHolds(uint64_t offset, uint64_t bytes) const
{
    return fStream != nullptr && offset + bytes <= fStream->GetSize();
}

// ---- Reading single values ----

char* CCaptureHeader::ReadTagString(uint32_t offset, uint32_t count)
{
    // The range and the length limit are tested before allocating, so a damaged count cannot ask
    // for a huge buffer.
    if (!StreamHolds(offset, count) || count > kMaxTextBytes)
        return nullptr;
    // The extra byte holds the terminator, because the text in the file need not end in one. The
    // caller owns the array and frees it with delete[].
    char* text = new char[size_t(count) + 1];
    // The position is put back afterwards, so a caller in the middle of a sequential read can
    // fetch a string without losing its place.
    const uint32_t position = fStream->GetPosition();
    const int32_t read = fStream->ReadAt(text, int32_t(count), offset);
    fStream->SetPosition(position);
    // A short read ends the text after the bytes that arrived, and a failed one gives an empty
    // string instead of uninitialised memory.
    text[read > 0 ? std::min<uint32_t>(uint32_t(read), count) : 0] = '\0';
    return text;
}

// Reads a signed numerator and denominator, 1 and 250 giving 0.004. A zero denominator and a range
// outside the stream both give 0, and the stream position is kept.
double CCaptureHeader::ReadRationalAt(uint32_t offset)
{
    if (!StreamHolds(offset, 8))
        return 0;
    const uint32_t position = fStream->GetPosition();
    fStream->SetPosition(offset);
    const int32_t numerator = fStream->ReadInt32();
    const int32_t denominator = fStream->ReadInt32();
    fStream->SetPosition(position);
    return denominator != 0 ? double(numerator) / denominator : 0;
}

bool CCaptureHeader::ReadDirectoryEntry(uint16_t& tag, uint16_t& type, uint32_t& count, uint32_t& value,
                                        bool& external)
{
    // Reads one 12-byte entry from the current position and leaves the stream at the next one, so
    // repeated calls walk a directory. An entry with an unsupported type has also been consumed
    // when false is returned.
    if (fStream == nullptr || !StreamHolds(fStream->GetPosition(), 12))
        return false;
    tag = fStream->ReadUInt16();
    type = fStream->ReadUInt16();
    count = fStream->ReadUInt32();
    value = fStream->ReadUInt32();
    if (type < 1 || type > 10)
        return false;
    const uint64_t bytes = type == eTiffAscii ? uint64_t(count) + 1 : CTag::GetDataSize(count, type);
    // An entry has four bytes for its value, and anything longer is stored elsewhere with only its
    // offset here. Two shorts still fit; three need six bytes and are external.
    external = bytes > 4;
    return true;
}

// Fetches a tag in one of three ways: from the entry itself, as a mere offset for large data, or
// copied from the stream into the fixed buffer. True means the tag exists with a supported type,
// not that values were read, which is why callers also test fCount. The stream position may move
// and is not restored.
bool CCaptureHeader::ReadTagValues(const CTag* tag, sCaptureTagValues& values)
{
    // Callers reuse one object for many tags, so it is cleared first and a missing tag cannot show
    // the values of the tag before it.
    values = sCaptureTagValues();
    if (tag == nullptr || tag->GetType() < 1 || tag->GetType() > 10)
        return false;
    const uint16_t type = tag->GetType();
    values.fType = type;
    switch (type) {
    case eTiffShort:
    case eTiffSShort: values.fSize = 2; break;
    case eTiffLong:
    case eTiffSLong: values.fSize = 4; break;
    case eTiffRational:
    case eTiffSRational: values.fSize = 8; break;
    default: values.fSize = 1; break;
    }
    // A 32-bit count times eight can exceed 32 bits, hence the 64-bit product.
    const uint64_t bytes = uint64_t(tag->GetCount()) * uint32_t(values.fSize);
    if (bytes <= 4) {
        const uint32_t field = tag->GetValueField();
        for (uint32_t i = 0; i < 4 / uint32_t(values.fSize) && i < tag->GetCount(); ++i) {
            if (values.fSize == 1)
                values.fBytes[i] = tag->GetValueByte(int(i));
            else if (values.fSize == 2) {
                const uint16_t value = tag->GetValueShort(int(i));
                std::memcpy(values.fBytes + 2 * i, &value, 2);
            } else
                std::memcpy(values.fBytes, &field, 4);
        }
        values.fCount = tag->GetCount();
        return true;
    }
    if (bytes > kLargeValueBytes) {
        // For large data fCount is the length in bytes, not the number of elements, and fBytes
        // stays unfilled: 200 shorts give fLarge and fCount 400.
        values.fLarge = true;
        values.fOffset = tag->GetValueField();
        values.fCount = uint32_t(std::min<uint64_t>(bytes, UINT32_MAX));
        return true;
    }
    // Values are read one by one, as far as the 80 bytes and the stream go.
    const uint32_t offset = tag->GetValueField();
    const uint32_t size = uint32_t(values.fSize);
    uint32_t available = 0;
    // An offset at or past the end leaves nothing available, so the loop below does not run and
    // the result is true with fCount 0.
    if (fStream != nullptr && offset < fStream->GetSize())
        available = fStream->GetSize() - offset;
    if (available > 0)
        fStream->SetPosition(offset);
    uint32_t read = 0;
    // Stops at whichever comes first: the tag's count, the buffer or the end of the stream. Of 100
    // shorts, 200 bytes and so not large, the first 40 are kept; if only 7 bytes remain in the
    // stream, 3 shorts are read.
    while (read < tag->GetCount() && (read + 1) * size <= sCaptureTagValues::kMaxBytes && (read + 1) * size <= available) {
        uint8_t* target = values.fBytes + read * size;
        if (size == 1) {
            *target = fStream->ReadUInt8();
        } else if (size == 2) {
            // Value and Word copy the buffer straight back into integers, so elements are stored
            // as integers of their own width and not as raw file bytes.
            const uint16_t value = fStream->ReadUInt16();
            std::memcpy(target, &value, 2);
        } else if (size == 4) {
            const uint32_t value = fStream->ReadUInt32();
            std::memcpy(target, &value, 4);
        } else {
            // Initialisers in braces are evaluated from left to right, so the numerator is surely
            // read before the denominator; two arguments of one function call would not promise
            // that.
            const uint32_t words[2] = {fStream->ReadUInt32(), fStream->ReadUInt32()};
            std::memcpy(target, words, 8);
        }
        ++read;
    }
    values.fCount = read;
    return true;
}

// Looks in the maker note when tagId is kMakerNote and then uses makerNoteId; for other tags it
// looks in the EXIF directory and ignores makerNoteId, which callers pass as 0. A missing
// directory ends as false with the values cleared.
bool CCaptureHeader::ReadExifTag(const CImageFileDirectory* root, uint16_t tagId, uint16_t makerNoteId,
                                 sCaptureTagValues& values)
{
    const CImageFileDirectory* directory = ExifDirectory(root, tagId);
    return ReadTagValues(FindIn(directory, tagId == kMakerNote ? makerNoteId : tagId), values);
}

char* CCaptureHeader::ReadText(const CImageFileDirectory& directory, uint16_t tag, uint32_t maxBytes)
{
    // The result is a new array the caller owns, or null if the tag is absent or longer than the
    // caller allows.
    const CTag* entry = directory.FindTag(tag);
    if (entry == nullptr || entry->GetCount() > maxBytes)
        return nullptr;
    if (!entry->HasExternalData()) {
        // Up to four characters sit inside the entry; the fifth byte, zeroed like the rest,
        // terminates the text even when all four are used.
        char* text = new char[5]();
        for (uint32_t i = 0; i < entry->GetCount() && i < 4; ++i)
            text[i] = char(entry->GetValueByte(int(i)));
        return text;
    }
    return ReadTagString(entry->GetValueField(), entry->GetCount());
}

// ---- The GPS directory ----

void CCaptureHeader::ReadGPSDirectory(const CImageFileDirectory* gps)
{
    if (gps == nullptr)
        return;
    // The copy is built aside and replaces fGps only at the end, so the member does not hold a
    // half-filled directory.
    auto copy = std::make_unique<CRawTiffIFD>(kGpsIfd);
    // Going by tag number and not by directory entry copies only the tags in this range, in
    // ascending order.
    for (uint16_t number = kGPSVersionID; number <= kGPSDateStamp; ++number) {
        const CTag* tag = gps->FindTag(number);
        if (tag == nullptr)
            continue;
        if (!tag->HasExternalData()) {
            copy->SetTag(number, tag->GetType(), tag->GetCount(), tag->GetValueField(), nullptr, false);
            continue;
        }
        const uint64_t bytes = tag->GetDataSize();
        // A selector for the read further down: 0 for bytes, 1 for shorts, 2 for longs, 3 for
        // pairs of longs.
        uint32_t words;
        switch (tag->GetType()) {
        case eTiffAscii: words = 0; break;
        case eTiffShort:
        case eTiffSShort: words = 1; break;
        case eTiffLong:
        case eTiffSLong: words = 2; break;
        case eTiffRational:
        case eTiffSRational: words = 3; break;
        // Inside the switch this continues the loop, so a tag of another type is skipped and the
        // rest are still copied.
        default: continue;
        }
        // A value that runs past the stream or exceeds the limit costs only that tag, and it is
        // tested before memory is allocated.
        if (!StreamHolds(tag->GetValueField(), bytes) || bytes > kRawReadValueLimit)
            continue;
        void* data = CRawTiffTag::NewData(bytes);
        if (data == nullptr)
            continue;
        fStream->SetPosition(tag->GetValueField());
        const uint32_t count = tag->GetCount();
        if (words == 0)
            fStream->ReadBytes(data, int32_t(count));
        else if (words == 1)
            fStream->ReadUInt16Array(static_cast<uint16_t*>(data), count);
        else
            fStream->ReadInt32Array(static_cast<int32_t*>(data), words == 2 ? count : 2 * count);
        copy->SetTag(number, tag->GetType(), count, 0, data, true);
    }
    fGps = std::move(copy);
}

// ---- The whole header ----

void CCaptureHeader::SetSensorSizeCheck(bool on)
{
    // Takes effect for later parses by every header object, and only for those that ask for
    // validation.
    gSensorSizeCheck.store(on);
}

bool CCaptureHeader::SensorSizeCheck()
{
    return gSensorSizeCheck.load();
}

bool CCaptureHeader::ReadTiffHeader(bool validate)
{
    if (fStream == nullptr)
        return false;
    fHeaderSize = kDefaultHeaderSize;
    // The directory tree lives only during this call, so whatever is needed later has to be copied
    // into members while parsing.
    CImageFileDirectory root(fStream, true, false);
    if (!root.IsValid())
        return false;
    return ParseDirectories(root, validate);
}

// Accepts two layouts: the raw image in the root's first sub-directory with the root as preview,
// or the raw image in the root with the preview in the next directory. False comes from a failed
// structure test, or from the sensor size test after all settings have been filled.
bool CCaptureHeader::ParseDirectories(const CImageFileDirectory& root, bool validate)
{
    const CImageFileDirectory* raw = root.GetSubIFD(0);
    const CImageFileDirectory* preview = &root;
    if (raw == nullptr) {
        raw = &root;
        preview = root.GetNextDirectory();
        if (preview == nullptr)
            return false;
    }
    // Runs before the structure tests, so a GPS directory may be held even when the parse then
    // fails.
    ReadGPSDirectory(preview->GetSubDirectory(kTagGPS));

    // The reduced-resolution bit has to be set on the preview and clear on the raw image; this
    // confirms that the roles chosen above are right.
    if ((preview->GetNewSubfileType() & kSubfilePreview) == 0 || (raw->GetNewSubfileType() & kSubfilePreview) != 0)
        return false;
    const uint32_t rawPhotometric = raw->GetPhotometric();
    // The tag itself must be present, with the value for a colour filter array or one of the TIFF
    // values 0 to 2 (two grey kinds and RGB).
    if (raw->FindTag(kPhotometric) == nullptr || (rawPhotometric != kPhotometricCFA && rawPhotometric > 2))
        return false;
    if (preview->GetPhotometric() != kPhotometricRGB
        || (preview->GetBitsPerSample() != 8 && preview->GetBitsPerSample() != 16))
        return false;

    fHeaderSize = kDefaultHeaderSize;
    if (validate && preview == &root) {
        if (const CImageFileDirectory* second = root.GetSubIFD(1)) {
            sCaptureTagValues first, other;
            ReadTagValues(root.FindTag(kStripOffsets), first);
            ReadTagValues(second->FindTag(kStripOffsets), other);
            // The header is taken to reach up to the first image data, hence the smaller of the
            // two strip offsets: 9000 and 5000 give 5000. Comparing them unsigned keeps an offset
            // above 2 GB from counting as negative.
            fHeaderSize = int32_t(std::min(uint32_t(first.Value(0)), uint32_t(other.Value(0))));
            // With two candidates the taller one becomes the preview, and ReadSettings takes sizes
            // and offsets from it.
            if (second->GetHeight() > preview->GetHeight())
                preview = second;
        }
    }
    // Set once the structure tests have passed; it stays 1 even if the size test below makes the
    // result false.
    fState = 1;
    ReadSettings(root, *raw, *preview);

    bool result = true;
    if (validate && gSensorSizeCheck.load()) {
        struct sSize {
            int32_t fType;
            uint32_t fMinWidth, fMaxWidth, fMinHeight, fMaxHeight;
        };
        static constexpr sSize kSizes[] = {
            {6, 4000, 4200, 5350, 5550},
            {8, 6450, 6650, 4800, 5000},
            {9, 7150, 7350, 5350, 5550},
            {11, 8200, 8400, 6150, 6350},
        };
        // Limits are inclusive, and a sensor type without a row passes untested. Type 9 with 7200
        // x 5400 passes, while a width of 7400 fails.
        for (const sSize& size : kSizes) {
            if (size.fType != fSettings.fCCDType)
                continue;
            const uint32_t width = fSettings.fRawWidth, height = fSettings.fRawHeight;
            if (width < size.fMinWidth || width > size.fMaxWidth || height < size.fMinHeight || height > size.fMaxHeight) {
                DebugLog("ReadTiffHeader() failed ccd=%d width=%d height=%d", fSettings.fCCDType, int32_t(width),
                         int32_t(height));
                result = false;
            }
        }
    }
    return result;
}

// The order of calls matters. The maker note values come first because they set the back model,
// sensor type and extra dark size; the white balance code must be known before ReadNeutralGains,
// and the raw width before the correction defaults near the end.
void CCaptureHeader::ReadSettings(const CImageFileDirectory& root, const CImageFileDirectory& raw,
                                  const CImageFileDirectory& preview)
{
    ReadMakerNoteValues(root);

    // Extra dark data, or the transfer function of the preview in its place on older backs.
    sCaptureTagValues values;
    // Only the location is noted here; LoadPreviewData reads the data itself.
    fExtraDarkDataOffset = fExtraDarkDataCount = 0;
    if (const CTag* tag = FindIn(ExifDirectory(&root, kMakerNote), kExtraPreviewDarkDataMaker)) {
        fExtraDarkDataOffset = tag->GetValueField();
        fExtraDarkDataCount = tag->GetCount();
    } else if (fSettings.fExtraDarkWidth == 0) {
        if (const CTag* transfer = preview.FindTag(kTransferFunction)) {
            fExtraDarkDataOffset = transfer->GetValueField();
            fExtraDarkDataCount = uint32_t(std::min<uint64_t>(transfer->GetDataSize(), UINT32_MAX));
            fSettings.fExtraDarkWidth = 3;
            fSettings.fExtraDarkHeight = uint16_t(fExtraDarkDataCount / 6);
        }
    }
    // Each call overwrites the shared values, so a result has to be used before the next call. A
    // tag without elements counts as absent, and its setting stays as it was.
    auto maker = [&](uint16_t id) { return ReadExifTag(&root, kMakerNote, id, values) && values.fCount > 0; };
    if (maker(kPreviewTypeMaker))
        fSettings.fPreviewType = uint8_t(values.Value(0));
    if (maker(kApprovalLevelMaker))
        fSettings.fApprovalLevel = uint8_t(values.Value(0));
    if (maker(kCompressionMaker))
        fSettings.fCompression = uint8_t(values.Value(0));
    if (maker(kResolutionMaker))
        fSettings.fResolution = uint8_t(values.Value(0));
    if (ReadExifTag(&root, kISOSpeedRatings, 0, values) && values.fCount > 0)
        fSettings.fISO = int16_t(values.Value(0));
    if (maker(kMoireMaker))
        fSettings.fMoire = values.Value(0) != 0 ? 1 : 0;
    if (maker(kWhiteBalanceMaker))
        fSettings.fWhiteBalance = uint16_t(values.Value(0));
    if (maker(kManualColorTemperatureMaker))
        fSettings.fManualColorTemperature = int16_t(values.Value(0));
    ReadImprint(root);
    ReadExifValues(root);
    if (maker(kEV10Maker))
        fSettings.fEV10 = int16_t(values.Value(0));
    if (ReadExifTag(&root, kMeteringMode, 0, values) && values.fCount > 0)
        fSettings.fMeteringMode = uint8_t(values.Value(0));
    if (maker(kAutoLensMaker))
        fSettings.fAutoLens = uint8_t(values.Value(0));
    if (maker(kProfileMaker))
        fSettings.fProfile = uint8_t(values.Value(0));
    ReadCameraModel(root);
    ReadImageId(root);
    ReadNeutralGains(root);
    // Nine signed 16-bit numbers in steps of 1/8192: 8192 becomes 1.0 and -4096 becomes -0.5.
    if (maker(kColorMatrixMaker) && values.fSize == 2 && values.fCount >= 9)
        for (uint32_t i = 0; i < 9; ++i)
            fSettings.fColorMatrix[i] = values.Value(i) * kFixedPointUnit;
    ReadDate(root);
    fImageDescription.reset(ReadText(root, kImageDescription, kMaxTextBytes));
    fMake.reset(ReadText(root, kMake, kMaxTextBytes));
    fSoftware.reset(ReadText(root, kSoftware, kMaxTextBytes));

    ReadDirectoryValues(raw, preview);

    if (const CTag* white = raw.FindTag(kDNGWhiteLevel)) {
        sCaptureTagValues level;
        if (ReadTagValues(white, level) && level.fCount > 0 && level.fSize <= 4 && level.Value(0) != 0) {
            // Only flags found in the file count here, since the defaults for a file without flags
            // are filled in further down.
            const uint32_t shift = (fSettings.fRawCorrectionFlags & kRawCorrectionWhiteLevelHalved) != 0 ? 1 : 0;
            const uint64_t divisor = uint64_t(uint32_t(level.Value(0))) << shift;
            // The division is in whole numbers: a white level of 16383 gives 65536 / 16383 = 4,
            // and with the halved flag 65536 / 32766 = 2.
            fSettings.fWhiteLevelGain = double(65536 / divisor);
        }
    }
    // Defaults apply only when the file gave no flags. The sensor type is tested second, so it
    // wins when both conditions hold.
    if (fSettings.fRawCorrectionFlags == 0) {
        if (fSettings.fBackModel == 15 && fSettings.fRawWidth == 4096)
            fSettings.fRawCorrectionFlags = 1;
        if (fSettings.fCCDType == 9)
            fSettings.fRawCorrectionFlags = 0x1FE;
    }
    ReadOrientation(root);
}

void CCaptureHeader::ReadMakerNoteValues(const CImageFileDirectory& root)
{
    sCaptureTagValues values;
    auto maker = [&](uint16_t id) { return ReadExifTag(&root, kMakerNote, id, values) && values.fCount > 0; };
    auto exif = [&](uint16_t tag) { return ReadExifTag(&root, tag, 0, values) && values.fCount > 0; };
    if (exif(kSharpness))
        MapExifLevel(values.Value(0), fSettings.fSharpness);
    // A maker note value is already on the camera's scale and is stored unchanged; the EXIF code
    // is only a fallback and has to be mapped.
    if (maker(kSaturationMaker))
        fSettings.fSaturation = values.Value(0);
    else if (exif(kSaturation))
        MapExifLevel(values.Value(0), fSettings.fSaturation);
    if (exif(kContrast))
        MapExifLevel(values.Value(0), fSettings.fContrast);

    // Cleared first so that a second parse does not keep the numbers of the first.
    fSettings.fExposureTiming7 = 0;
    std::fill(std::begin(fSettings.fExposureTiming), std::end(fSettings.fExposureTiming), 0);
    if (maker(kExposureTimingVariablesMaker) && values.fSize <= 4) {
        // The first six values go into the array and a seventh, if present, into a field of its
        // own.
        for (uint32_t i = 0; i < 6 && i < values.fCount; ++i)
            fSettings.fExposureTiming[i] = values.Value(i);
        if (values.fCount >= 7)
            fSettings.fExposureTiming7 = values.Value(6);
    }
    if (maker(kCCDTypeMaker))
        fSettings.fCCDType = values.Value(0);
    if (maker(kIRFilterMaker))
        fSettings.fIRFilter = values.Value(0);
    // Later steps rely on this value: the camera model, the correction defaults and whether the
    // orientation is read.
    if (maker(kBackModelMaker))
        fSettings.fBackModel = values.Value(0);

    const CImageFileDirectory* makerNote = ExifDirectory(&root, kMakerNote);
    fCorrectionDataOffset = fCorrectionDataCount = 0;
    if (const CTag* tag = FindIn(makerNote, kCorrectionDataMaker)) {
        fCorrectionDataOffset = tag->GetValueField();
        fCorrectionDataCount = tag->GetCount();
    }
    if (maker(kRawCorrectionMaker) && values.fSize == 4) {
        // The low word comes first: 0x1FE followed by 1 gives 0x1000001FE. The casts to uint32_t
        // stop a low word with its top bit set from filling the upper half with ones.
        fSettings.fRawCorrectionFlags = values.fCount >= 2
                                            ? uint64_t(uint32_t(values.Value(1))) << 32 | uint32_t(values.Value(0))
                                            : uint32_t(values.Value(0));
    }
    fTopBlackDataOffset = fTopBlackDataCount = 0;
    if (const CTag* tag = FindIn(makerNote, kTopBlackDataMaker)) {
        fTopBlackDataOffset = tag->GetValueField();
        fTopBlackDataCount = tag->GetCount();
        // Some firmware wrote the two the other way round.
        if (fTopBlackDataCount > kTopBlackSwapCount && fTopBlackDataOffset < kTopBlackSwapCount)
            std::swap(fTopBlackDataOffset, fTopBlackDataCount);
    }
    fSettings.fTopBlackSizeMax = fSettings.fTopBlackSizeMin = 0;
    if (maker(kTopBlackSizeMaker) && values.fType == eTiffShort && values.fCount == 2) {
        const int16_t a = int16_t(values.Value(0)), b = int16_t(values.Value(1));
        // The two numbers are sorted, so their order in the file does not matter.
        fSettings.fTopBlackSizeMax = std::max(a, b);
        fSettings.fTopBlackSizeMin = std::min(a, b);
    }
    // The extra dark size is height, then width, as the top-black size and as the raw document
    // reads the same tag.
    fSettings.fExtraDarkWidth = fSettings.fExtraDarkHeight = 0;
    if (maker(kExtraPreviewDarkSizeMaker) && values.fType == eTiffShort && values.fCount == 2) {
        fSettings.fExtraDarkWidth = uint16_t(values.Value(1));
        fSettings.fExtraDarkHeight = uint16_t(values.Value(0));
    }
}

void CCaptureHeader::ReadExifValues(const CImageFileDirectory& root)
{
    sCaptureTagValues values;
    // Exposure time: a rational, else the APEX shutter speed in milliseconds, else unknown.
    fSettings.fExposureNumerator = fSettings.fExposureDenominator = 0;
    if (ReadExifTag(&root, kExposureTime, 0, values) && values.fType == eTiffRational && values.fCount > 0) {
        // Each part is kept in 16 bits, so 1/250 is stored as 1 and 250.
        fSettings.fExposureNumerator = int16_t(uint16_t(values.Word(0)));
        fSettings.fExposureDenominator = int16_t(uint16_t(values.Word(1)));
    } else if (ReadExifTag(&root, kShutterSpeedValue, 0, values) && values.fType == eTiffSRational
               && values.fCount > 0 && values.Word(1) != 0) {
        // The APEX value is a base-2 logarithm of the speed: for 8, 2^-8 * 1000 + 0.5 = 4.4,
        // stored as 4/1000 s. Adding 0.5 rounds to the nearest millisecond, and the clamp is
        // needed because converting a double outside the range of uint16_t is undefined.
        const double tv = double(int32_t(values.Word(0))) / int32_t(values.Word(1));
        const double milliseconds = std::clamp(std::pow(2.0, -tv) * 1000 + 0.5, 0.0, 65535.0);
        fSettings.fExposureNumerator = int16_t(uint16_t(milliseconds));
        fSettings.fExposureDenominator = 1000;
    }
    fSettings.fFNumberPacked = 0;
    fSettings.fFNumber10 = 0;
    if (ReadExifTag(&root, kFNumber, 0, values) && values.fType == eTiffRational && values.fCount > 0) {
        const uint32_t n = values.Word(0), d = values.Word(1);
        // Numerator in the upper half, denominator in the lower: 28/10 packs to 0x001C000A and
        // gives fFNumber10 = 28. The packing relies on both parts fitting in 16 bits; a zero
        // denominator makes fFNumber10 0.
        fSettings.fFNumberPacked = int32_t(n << 16 | d);
        fSettings.fFNumber10 = d >= 1 ? int16_t(uint64_t(n) * 10 / d) : 0;
    }
    if (ReadExifTag(&root, kFocalLength, 0, values) && values.fType == eTiffRational && values.fCount > 0) {
        const uint32_t n = values.Word(0), d = values.Word(1);
        // Packed in the same way, 80/1 giving 0x00500001, but 0 if either part is zero.
        fSettings.fFocalLength = n >= 1 && d >= 1 ? int32_t(n << 16 | d) : 0;
    }
}

void CCaptureHeader::ReadCameraModel(const CImageFileDirectory& root)
{
    fModel.reset(ReadText(root, kModel, kMaxTextBytes));
    // Only provisional: a maker note value or back model 15 overrides the code derived from the
    // name.
    if (fModel)
        fSettings.fCameraModel = int32_t(CameraBodyCode(fModel.get()));
    sCaptureTagValues values;
    if (ReadExifTag(&root, kMakerNote, kCameraModelMaker, values) && values.fCount > 0) {
        fSettings.fCameraModel = values.Value(0);
    } else if (fSettings.fBackModel == 15) {
        fSettings.fCameraModel = kCameraModelOstra1;
    } else if (fSettings.fCameraModel == kCameraModelUnknown) {
        std::unique_ptr<char[]> unique(ReadText(root, kDNGUniqueCameraModel, 99));
        if (unique)
            fSettings.fCameraModel = int32_t(CameraBodyCode(unique.get()));
    }
}

// The whole text is checked before anything is stored, so a malformed id leaves both fields as
// they were. Only digits 16 to 31 are kept, eight in each field; the first sixteen are checked but
// dropped.
void CCaptureHeader::ReadImageId(const CImageFileDirectory& root)
{
    sCaptureTagValues values;
    if (!ReadExifTag(&root, kImageUniqueID, 0, values) || values.fSize != 1 || values.fCount < kImageUniqueIDLength)
        return;
    const char* text = reinterpret_cast<const char*>(values.fBytes);
    for (uint32_t i = 0; i < kImageUniqueIDLength; ++i)
        if (!IsHexDigit(text[i]))
            return;
    // A longer value is accepted only if the text ends right after the expected digits, so an id
    // with more digits is refused, not cut.
    if (values.fCount > kImageUniqueIDLength && text[kImageUniqueIDLength] != '\0')
        return;
    fSettings.fImageIdHigh = HexValue(text + 16, 8);
    fSettings.fImageIdLow = HexValue(text + 24, 8);
}

// Tries three sources in turn: the gains in the maker note, the DNG neutral, and, when that
// neutral is all ones, gains computed from the white balance setting.
void CCaptureHeader::ReadNeutralGains(const CImageFileDirectory& root)
{
    sCaptureTagValues values;
    if (ReadExifTag(&root, kMakerNote, kNeutralGainMaker, values) && values.fType == eTiffShort && values.fCount >= 3) {
        for (uint32_t i = 0; i < 3; ++i)
            fSettings.fNeutralGains[i] = uint16_t(values.Value(i)) * kFixedPointUnit;
        return;
    }
    if (!ReadTagValues(root.FindTag(kDNGAsShotNeutral), values) || values.fType != eTiffRational || values.fCount < 3)
        return;
    bool allOne = true;
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t n = values.Word(2 * i), d = values.Word(2 * i + 1);
        // A neutral is the camera's response to grey and the gain its inverse, so 1/2 gives 2. A
        // zero numerator gives 0 instead of a division by zero.
        fSettings.fNeutralGains[i] = n != 0 ? double(d) / n : 0;
        allOne = allOne && n == d;
    }
    if (!allOne)
        return;
    // A neutral of ones says nothing: the gains follow the camera's white balance setting.
    uint16_t& code = fSettings.fWhiteBalance;
    if (code <= 5)
        code = uint16_t(kWhiteBalancePresetBase + code);
    // Without the top bit the code is itself the colour temperature: 5500 is used as 5500 with
    // tint 0.
    int32_t temperature = code;
    double tint = 0;
    if ((code & 0x8000) != 0) {
        static constexpr uint16_t kPresetOfCode[] = {3, 4, 0, 5, 1, 2};
        // The subtraction is unsigned, so a code below the base wraps to a huge number and falls
        // to preset 5 like one beyond the table. A code of 2 was moved to base + 2, giving p = 2
        // and preset 0.
        const uint32_t p = uint32_t(code) - kWhiteBalancePresetBase;
        const uint16_t preset = p < 6 ? kPresetOfCode[p] : 5;
        int32_t slider = 0;
        if (!GetWhiteBalancePreset(preset, temperature, slider))
            return;
        tint = TintFromSliderValue(slider);
    }
    const Matrix3x1 gains = TemperatureToGainsForCamera(fSettings.fCCDType, 3, temperature, tint);
    for (int32_t i = 0; i < 3; ++i)
        fSettings.fNeutralGains[i] = gains[i];
}

void CCaptureHeader::ReadDate(const CImageFileDirectory& root)
{
    const CTag* tag = root.FindTag(kDateTime);
    // Nineteen characters never fit in the entry, so its value field is surely an offset.
    if (tag == nullptr || tag->GetCount() < 19 || !StreamHolds(tag->GetValueField(), 19))
        return;
    char text[19];
    if (fStream->ReadAt(text, 19, tag->GetValueField()) != 19)
        return;
    for (int32_t i = 0; i < 19; ++i) {
        const bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        // The five separator positions take a blank or a colon and the others must be digits. A
        // single mismatch leaves the whole date untouched.
        if (separator ? text[i] != ' ' && text[i] != ':' : !IsDigit(text[i]))
            return;
    }
    fSettings.fYear = int16_t(Digits(text, 4));
    fSettings.fMonth = uint8_t(Digits(text + 5, 2));
    fSettings.fDay = uint8_t(Digits(text + 8, 2));
    fSettings.fHour = uint8_t(Digits(text + 11, 2));
    fSettings.fMinute = uint8_t(Digits(text + 14, 2));
    fSettings.fSecond = uint8_t(Digits(text + 17, 2));
}

void CCaptureHeader::ReadImprint(const CImageFileDirectory& root)
{
    constexpr uint32_t capacity = sizeof fSettings.fImprint;
    sCaptureTagValues standard, lens;
    if (!ReadExifTag(&root, kMakerNote, kStandardImprintMaker, standard) || standard.fSize != 1
        || standard.fCount > capacity || standard.fLarge)
        return;
    // The lens bytes are later appended directly behind these, without a gap, and only if both
    // parts fit the field together. Otherwise the standard part is kept alone.
    std::memcpy(fSettings.fImprint, standard.fBytes, standard.fCount);
    bool haveLens = ReadExifTag(&root, kMakerNote, kLensImprintMaker, lens) && lens.fSize == 1 && !lens.fLarge
                    && standard.fCount + lens.fCount <= capacity;
    if (haveLens)
        std::memcpy(fSettings.fImprint + standard.fCount, lens.fBytes, lens.fCount);
    else
        lens = sCaptureTagValues();
    // Each part that was used has to begin with a byte of 1, and some later byte has to be
    // non-zero: {1, 0, 0} is not valid, {1, 65} is.
    bool firstBytes = standard.fCount > 0 && standard.fBytes[0] == 1 && (!haveLens || lens.fBytes[0] == 1);
    bool content = false;
    for (uint32_t i = 1; i < standard.fCount; ++i)
        content = content || standard.fBytes[i] != 0;
    for (uint32_t i = 1; i < lens.fCount; ++i)
        content = content || lens.fBytes[i] != 0;
    fSettings.fImprintValid = firstBytes && content ? 1 : 0;
}

void CCaptureHeader::ReadDirectoryValues(const CImageFileDirectory& raw, const CImageFileDirectory& preview)
{
    sCaptureTagValues values;
    fRawBitsPerSample = raw.GetBitsPerSample();
    fPreviewBitsPerSample = preview.GetBitsPerSample();
    // Only the first strip is used. Zero means no usable offset, and the loading and seeking
    // methods refuse it; a strip table too large to be read, such as 100 longs, ends the same way.
    fRawStripOffset = ReadTagValues(raw.FindTag(kStripOffsets), values) && !values.fLarge && values.fCount > 0
                          ? uint32_t(values.Value(0))
                          : 0;
    fSettings.fRawByteCount = ReadTagValues(raw.FindTag(kStripByteCounts), values) && !values.fLarge && values.fCount > 0
                                  ? values.Value(0)
                                  : 0;
    fPreviewStripOffset = ReadTagValues(preview.FindTag(kStripOffsets), values) && !values.fLarge && values.fCount > 0
                              ? uint32_t(values.Value(0))
                              : 0;
    fSettings.fRawWidth = uint16_t(raw.GetWidth());
    fSettings.fRawHeight = uint16_t(raw.GetHeight());
    fSettings.fPreviewWidth = uint16_t(preview.GetWidth());
    fSettings.fPreviewHeight = uint16_t(preview.GetHeight());
    fRawIsMosaic = raw.GetPhotometric() != kPhotometricRGB;
    fSettings.fRawIsJpeg = raw.GetCompression() == kCompressionLosslessJpeg ? 1 : 0;
    fSettings.fCropLeft = 0;
    fSettings.fCropTop = 0;
    // Right and bottom are edges, not sizes, and the default crop is the full frame.
    fSettings.fCropRight = fSettings.fRawWidth;
    fSettings.fCropBottom = fSettings.fRawHeight;
    if (ReadTagValues(raw.FindTag(kDNGDefaultCropOrigin), values) && values.fCount >= 2 && values.fSize <= 4) {
        fSettings.fCropLeft = uint16_t(values.Value(0));
        fSettings.fCropTop = uint16_t(values.Value(1));
    }
    if (ReadTagValues(raw.FindTag(kDNGDefaultCropSize), values) && values.fCount >= 2 && values.fSize <= 4) {
        // The origin must have been read before this: left 8 with width 7200 gives a right edge of
        // 7208.
        fSettings.fCropRight = uint16_t(fSettings.fCropLeft + values.Value(0));
        fSettings.fCropBottom = uint16_t(fSettings.fCropTop + values.Value(1));
    }
}

void CCaptureHeader::ReadOrientation(const CImageFileDirectory& root)
{
    fSettings.fOrientation = 0;
    sCaptureTagValues values;
    // Back models below 15 keep orientation 0 whatever the tag says, as do tag values other than
    // the three rotations.
    if (fSettings.fBackModel >= kBackModelOrientation && ReadTagValues(root.FindTag(kOrientation), values)
        && (values.fType == eTiffShort || values.fType == eTiffLong) && values.fCount > 0) {
        switch (values.Value(0)) {
        case kOrientation180: fSettings.fOrientation = 180; break;
        case kOrientation270: fSettings.fOrientation = 270; break;
        case kOrientation90: fSettings.fOrientation = 90; break;
        default: break;
        }
    }
    fOrientation = fSettings.fOrientation;
}

// ---- After parsing ----

void CCaptureHeader::LoadPreviewData()
{
    // Reports nothing: when the sizes or the range do not fit, it returns without filling
    // fPreview.
    const uint32_t width = fSettings.fPreviewWidth, height = fSettings.fPreviewHeight;
    if (width < 1 || width > kMaxPreviewWidth || height < 1 || height > kMaxPreviewHeight || fStream == nullptr
        || fPreviewStripOffset == 0)
        return;
    const uint32_t bytesPerPixel = fSettings.fPreviewType == kPreviewTypeEightBit ? 3 : 6;
    const uint64_t bytes = uint64_t(width) * height * bytesPerPixel;
    if (!StreamHolds(fPreviewStripOffset, bytes))
        return;
    // The buffer always has room for six bytes a pixel, so an eight-bit preview fills only the
    // first half and the rest stays zero. The size limits keep the length within int32_t: 1299 *
    // 999 * 6 = 7786206.
    fPreview.reset(new uint8_t[size_t(width) * height * 6]());
    fStream->ReadAt(fPreview.get(), int32_t(bytes), fPreviewStripOffset);

    const uint64_t darkNeeded = uint64_t(fSettings.fExtraDarkWidth) * fSettings.fExtraDarkHeight * 6;
    if (fExtraDarkDataOffset > 0 && fExtraDarkDataCount > 0 && fExtraDarkDataCount >= darkNeeded
        && StreamHolds(fExtraDarkDataOffset, fExtraDarkDataCount)) {
        // The extra element makes room for an odd byte count: 7 bytes need four 16-bit elements,
        // while 7 / 2 is 3.
        fExtraDark.reset(new uint16_t[fExtraDarkDataCount / 2 + 1]());
        fStream->ReadAt(fExtraDark.get(), int32_t(fExtraDarkDataCount), fExtraDarkDataOffset);
    }
    if (fHeaderSize >= 1 && uint32_t(fHeaderSize) <= kMaxHeaderBytes && StreamHolds(0, uint32_t(fHeaderSize))) {
        // A header shorter than 4096 bytes is followed by zeros, so the buffer is never smaller
        // than the default size.
        fHeaderBytes.reset(new uint8_t[std::max<size_t>(size_t(fHeaderSize), kDefaultHeaderSize)]());
        fStream->ReadAt(fHeaderBytes.get(), fHeaderSize, 0);
    }
}

// For 16-bit mosaic data with compression 1. The stream ends up at the top-black data if there is
// any, otherwise at the raw strip. On false it has not been moved.
bool CCaptureHeader::SeekToRawData()
{
    if (fStream == nullptr || !fRawIsMosaic || fRawBitsPerSample != 16 || fSettings.fCompression != 1
        || fRawStripOffset == 0 || fSettings.fRawWidth < 1 || fSettings.fRawWidth > kMaxSide
        || fSettings.fRawHeight < 1 || fSettings.fRawHeight > kMaxSide)
        return false;
    // A file cut short has no samples to seek to; saying so here spares the caller a read of
    // whatever the stream gives past its end.
    const uint32_t position = fTopBlackDataOffset > 0 ? fTopBlackDataOffset : fRawStripOffset;
    if (position >= fStream->GetSize())
        return false;
    fStream->SetPosition(position);
    return true;
}

// Applies to compression 0, so no file suits both this and SeekToRawData. It also requires more
// than 4000 x 2600 pixels, and it goes straight to the raw strip whether or not there is top-black
// data.
bool CCaptureHeader::SeekToLargeRaw()
{
    if (fStream == nullptr || !fRawIsMosaic || fRawBitsPerSample != 16 || fSettings.fCompression != 0
        || fRawStripOffset == 0 || fSettings.fRawWidth < 4001 || fSettings.fRawWidth > kMaxSide
        || fSettings.fRawHeight < 2601 || fSettings.fRawHeight > kMaxSide || fRawStripOffset >= fStream->GetSize())
        return false;
    fStream->SetPosition(fRawStripOffset);
    return true;
}

// Returns a new array the caller frees with delete[], or null. It takes three bytes a pixel
// without consulting the preview's bit depth, so the caller has to know that the preview is
// eight-bit.
uint8_t* CCaptureHeader::ReadPreview8()
{
    const uint32_t width = fSettings.fPreviewWidth, height = fSettings.fPreviewHeight;
    if (width < 1 || width > kMaxPreview8Side || height < 1 || height > kMaxPreview8Side || fPreviewStripOffset == 0)
        return nullptr;
    // Fits easily in 32 bits, as the largest case is 999 * 999 * 3 = 2994003.
    const uint32_t bytes = width * height * 3;
    if (!StreamHolds(fPreviewStripOffset, bytes))
        return nullptr;
    uint8_t* pixels = new uint8_t[bytes]();
    fStream->ReadAt(pixels, int32_t(bytes), fPreviewStripOffset);
    return pixels;
}

bool CCaptureHeader::ReadPreview()
{
    // The old pixels go first, so after a false return fPreview16 is empty and not left over from
    // an earlier call.
    fPreview16.reset();
    const uint32_t width = fSettings.fPreviewWidth, height = fSettings.fPreviewHeight;
    if (fPreviewBitsPerSample != 16 || width < 1 || width > kMaxSide || height < 1 || height > kMaxSide
        || fPreviewStripOffset == 0)
        return false;
    // At the largest sides this is 14999 * 14999 * 3 = 674910003 samples, which still fits the
    // 32-bit count passed to the read.
    const uint64_t samples = uint64_t(width) * height * 3;
    if (!StreamHolds(fPreviewStripOffset, samples * 2))
        return false;
    // The buffer can exceed a gigabyte, so running out of memory is reported as false instead of
    // as an exception.
    std::unique_ptr<uint16_t[]> pixels(new (std::nothrow) uint16_t[samples]);
    if (!pixels)
        return false;
    fStream->SetPosition(fPreviewStripOffset);
    fStream->ReadUInt16Array(pixels.get(), uint32_t(samples));
    fPreview16 = std::move(pixels);
    return true;
}
