/*
 * Decodes image records kept by the back as blocks of swapped byte pairs, and holds the dates,
 * file identity, exposure, geometry, colour and preview values they carry. CStoredBlock undoes the
 * swap, CX12_FileData::Unpack reads the part common to file records, and
 * CX12_ImageData::UnpackHeader and Unpack build on it for images. fRecordVersion decides where the
 * variable blocks start, so the header fields have to be in place before the rest is decoded. An
 * image can also be filled from a capture record through SetFromCaptureRecord, or adjusted
 * afterwards by the setters. Decoding writes members as it goes, so a false result leaves the
 * object partly changed.
 */
#include "UX12_ImageData.h"

#include "UCameraUtility.h"
#include "UDebugManager.h"
#include "UKeyCoder.h"
#include "URawTiffHeader.h"
#include "UStream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Logical little-endian values of a stored (pair-swapped) block. Reads past `length` give 0:
// the callers check the lengths that matter and refuse the record themselves.
class CStoredBlock {
public:
    // Keeps the pointer without copying, so the block has to outlive this reader.
    CStoredBlock(const uint8_t* block, uint32_t length) : fBlock(block), fLength(length) {}
    // Flipping the lowest bit of the offset exchanges the two bytes of a pair: logical byte 0 is
    // at stored index 1 and logical byte 1 at index 0. The limit is tested on the flipped index,
    // since that is the byte really touched.
    uint8_t Byte(uint32_t k) const { return (k ^ 1u) < fLength ? fBlock[k ^ 1u] : 0; }
    // Built from single logical bytes, so an odd offset works too: the word at 15 takes stored
    // bytes 14 and 17.
    uint16_t Word(uint32_t k) const { return uint16_t(Byte(k) | Byte(k + 1) << 8); }
    uint32_t Long(uint32_t k) const { return uint32_t(Word(k)) | uint32_t(Word(k + 2)) << 16; }

private:
    const uint8_t* fBlock;
    uint32_t fLength;
};

// Offsets of the image record.
constexpr uint32_t kStorageValuesAt = 66;
constexpr uint32_t kStorageValue4At = 90;
constexpr uint32_t kFirmwareAt = 92;
constexpr uint32_t kGeometryAt = 120;
constexpr uint32_t kLevelTableAt = 132;
constexpr uint32_t kMatrixAt = 212;
constexpr uint32_t kTimingAt = 230;
constexpr uint32_t kBodySettingsAt = 248;
constexpr uint32_t kBodySettingsBytes = 16;
// Where the variable blocks start: after the timing values and body settings, or without them.
constexpr uint32_t kVariableBlocksAt = 306;
// The same offset as kTimingAt: what lies at 230 is a timing value or the first block's length,
// depending on the record version.
constexpr uint32_t kVariableBlocksAtVersion0 = 230;
// A variable block longer than this marks a damaged record.
constexpr uint32_t kMaxVariableBlock = 4096;

// The timing values of a record without them.
constexpr uint32_t kDefaultTimingValues[4] = {137, 30182, 2297, 2297};

// Dividing before taking the absolute value keeps the most negative serial in range. Serial 23456
// gives 23, then 3; -3456 gives -3, then 3.
int32_t ThousandsDigit(int32_t serial)
{
    return std::abs(serial / 1000 % 10);
}

}   // namespace

// Copies the pairs as they are stored, without undoing the swap, and moves position on by two
// bytes per unit. The position has to be even for the copy to begin on a pair. On a little-endian
// host, words read this way need SwapWords to get the values ReadStorageWords gives directly.
void ReadStorageBytes(const uint8_t* block, int32_t& position, void* out, int32_t units)
{
    // A unit holds two logical bytes swapped, so copying whole units keeps the stored order.
    std::memcpy(out, block + position, size_t(units) * 2);
    position += units * 2;
}

// Decodes each word to its logical value whatever the host's byte order: stored bytes 0x12 0x34 at
// an even position give 0x1234. The block's length is not known here, so the caller must make sure
// that count words are left after position.
void ReadStorageWords(const uint8_t* block, int32_t& position, uint16_t* out, int32_t count)
{
    for (int32_t i = 0; i < count; ++i, position += 2) {
        const uint32_t k = uint32_t(position);
        out[i] = uint16_t(block[k ^ 1u] | block[(k + 1) ^ 1u] << 8);
    }
}

// Exchanges the bytes of each word in place; applying it twice restores the input.
void SwapWords(uint16_t* words, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        words[i] = uint16_t(words[i] << 8 | words[i] >> 8);
}

// ---------------------------------------------------------------------------------------------

CX12_Date::CX12_Date(int16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second)
{
    Set(year, month, day, hour, minute, second);
}

// Takes seven bytes in the order WriteTo puts them, so the two have to change together. The fields
// are not range-checked, and the result is true whatever was read.
bool CX12_Date::ReadFrom(CStream& stream)
{
    fYear = stream.ReadInt16();
    fMonth = stream.ReadUInt8();
    fDay = stream.ReadUInt8();
    fHour = stream.ReadUInt8();
    fMinute = stream.ReadUInt8();
    fSecond = stream.ReadUInt8();
    return true;
}

void CX12_Date::WriteTo(CStream& stream) const
{
    stream.WriteInt16(fYear);
    stream.WriteUInt8(fMonth);
    stream.WriteUInt8(fDay);
    stream.WriteUInt8(fHour);
    stream.WriteUInt8(fMinute);
    stream.WriteUInt8(fSecond);
}

// The key names, including the lower-case "min" and "sec", are part of the coded form and must
// match those in Decode.
int16_t CX12_Date::Encode(CKeyCoder& coder) const
{
    CStreamable::Encode(coder);
    coder.PutInt("Year", fYear);
    coder.PutInt("Month", fMonth);
    coder.PutInt("Day", fDay);
    coder.PutInt("Hour", fHour);
    coder.PutInt("min", fMinute);
    coder.PutInt("sec", fSecond);
    return 0;
}

// Values are narrowed to their field's width without a range check, so a month coded as 257
// becomes 1.
int16_t CX12_Date::Decode(CKeyCoder& coder)
{
    CStreamable::Decode(coder);
    fYear = int16_t(coder.GetInt("Year"));
    fMonth = uint8_t(coder.GetInt("Month"));
    fDay = uint8_t(coder.GetInt("Day"));
    fHour = uint8_t(coder.GetInt("Hour"));
    fMinute = uint8_t(coder.GetInt("min"));
    fSecond = uint8_t(coder.GetInt("sec"));
    return 0;
}

void CX12_Date::Set(int16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second)
{
    fYear = year;
    fMonth = month;
    fDay = day;
    fHour = hour;
    fMinute = minute;
    fSecond = second;
}

// Collects six runs of digits, in the order year to second, skipping whatever separates them. The
// date changes only if the sixth slot was entered. "2024:05:06 07:08" ends in the fifth slot and
// leaves the date alone, while the same text with a further ':' enters the sixth, finds no digits
// and sets the seconds to 0.
void CX12_Date::SetFromText(const char* text)
{
    if (!text)
        return;
    uint32_t slots[6] = {};
    int32_t reached = -1;
    const char* at = text;
    // The text ending after a slot's number stops the filling; a slot entered reads 0 when no
    // digits follow.
    for (int32_t slot = 0; slot < 6; ++slot) {
        // Noted before any digit is looked for, so a slot counts as reached even when the text
        // ends without a number for it.
        reached = slot;
        while (*at != '\0' && (*at < '0' || *at > '9'))
            ++at;
        for (; *at >= '0' && *at <= '9'; ++at)
            slots[slot] = slots[slot] * 10 + uint32_t(*at - '0');
        if (*at == '\0')
            break;
    }
    if (reached < 5)
        return;
    Set(int16_t(slots[0]), uint8_t(slots[1]), uint8_t(slots[2]), uint8_t(slots[3]), uint8_t(slots[4]),
        uint8_t(slots[5]));
}

// Writes seven logical bytes, each placed through the pair swap on its absolute offset, so an odd
// start is allowed. The bytes touched can lie just outside the seven: from 15 the first goes to
// index 14, and from an even start the last goes to position + 7. The block must be writable
// there.
void CX12_Date::Pack(uint8_t* block, int32_t& position) const
{
    const uint8_t logical[7] = {uint8_t(fYear), uint8_t(uint16_t(fYear) >> 8), fMonth, fDay, fHour, fMinute, fSecond};
    for (int32_t i = 0; i < 7; ++i)
        block[uint32_t(position + i) ^ 1u] = logical[i];
    position += 7;
}

// Reverses Pack, field by field.
void CX12_Date::Unpack(const uint8_t* block, int32_t& position)
{
    // The limit is worked out from position, not from the block's real size, so the caller has to
    // have checked the length. Eight bytes are allowed for seven because from an even position the
    // last logical byte is stored at position + 7.
    const CStoredBlock stored(block, uint32_t(position) + 8);
    const uint32_t k = uint32_t(position);
    fYear = int16_t(stored.Word(k));
    fMonth = stored.Byte(k + 2);
    fDay = stored.Byte(k + 3);
    fHour = stored.Byte(k + 4);
    fMinute = stored.Byte(k + 5);
    fSecond = stored.Byte(k + 6);
    position += 7;
}

// ---------------------------------------------------------------------------------------------

CX12_FileData::CX12_FileData() = default;

CX12_FileData::~CX12_FileData() = default;

// Always returns 0, even when a key could not be written, so the result says nothing about
// completeness.
int16_t CX12_FileData::Encode(CKeyCoder& coder) const
{
    try {
        CStreamable::Encode(coder);
        coder.PutInt("Version", fRecordVersion);
        coder.PutInt("Sequence", fSequence);
        coder.PutInt("DirID", fDirID);
        coder.PutInt("ImageID", fImageID);
        coder.PutInt("DataLoc", fDataLoc);
        coder.PutInt("ShotIndex", fShotIndex);
        coder.PutObject("Date", fDate);
        // A name may fill its stored field without a terminating zero; strnlen stops at the
        // field's end in that case.
        coder.PutString("ImageName", std::string(fImageName, strnlen(fImageName, kStoredNameBytes)));
        coder.PutInt("CtrlSN", fCtrlSN);
        coder.PutInt("BackSN", fBackSN);
        coder.PutInt("CCDSN", fCCDSN);
    } catch (...) {
        // The coding ends at the key that failed; the caller sees the keys written before it.
    }
    return 0;
}

// Reads the keys in the order Encode writes them and returns 0 even after an exception. Members
// before the failing key already have their new values by then, so the object can hold a mixture.
int16_t CX12_FileData::Decode(CKeyCoder& coder)
{
    try {
        CStreamable::Decode(coder);
        fRecordVersion = uint8_t(coder.GetInt("Version"));
        fSequence = coder.GetInt("Sequence");
        fDirID = coder.GetInt("DirID");
        fImageID = coder.GetInt("ImageID");
        fDataLoc = coder.GetInt("DataLoc");
        fShotIndex = uint8_t(coder.GetInt("ShotIndex"));
        coder.GetObject("Date", fDate);
        const std::string name = coder.GetString("ImageName");
        // Clearing first leaves zeros behind a name shorter than the one held before; a longer
        // coded name is cut to the stored field's size.
        std::memset(fImageName, 0, sizeof fImageName);
        std::memcpy(fImageName, name.data(), std::min<size_t>(name.size(), kStoredNameBytes));
        fCtrlSN = coder.GetInt("CtrlSN");
        fBackSN = coder.GetInt("BackSN");
        fCCDSN = coder.GetInt("CCDSN");
    } catch (...) {
        // The members from the failing key on keep their values.
    }
    return 0;
}

// Reads the fields common to file records from fixed logical offsets and refuses a null or short
// block before changing anything. The values themselves are not judged here; version and sequence
// are tested by the image classes' own unpacking.
bool CX12_FileData::Unpack(const uint8_t* block, uint32_t length)
{
    if (!block || length < uint32_t(kFileRecordBytes))
        return false;
    const CStoredBlock stored(block, length);
    fRecordVersion = stored.Byte(0);
    fSequence = stored.Byte(1);
    fDirID = int32_t(stored.Long(2));
    fImageID = int32_t(stored.Long(6));
    fDataLoc = int32_t(stored.Long(10));
    fShotIndex = stored.Byte(14);
    // The date starts at an odd offset and takes seven bytes, which leads to the name at 22.
    int32_t position = 15;
    fDate.Unpack(block, position);
    std::memset(fImageName, 0, sizeof fImageName);
    for (uint32_t i = 0; i < uint32_t(kStoredNameBytes); ++i)
        fImageName[i] = char(stored.Byte(22 + i));
    fCtrlSN = int32_t(stored.Long(54));
    fBackSN = int32_t(stored.Long(58));
    fCCDSN = int32_t(stored.Long(62));
    return true;
}

// Copies the whole array, including the bytes after the name's end, so the caller's buffer must be
// at least as large as fImageName.
void CX12_FileData::GetImageName(char* name) const
{
    std::memcpy(name, fImageName, sizeof fImageName);
}

// A null name clears the field, and a long one is cut so that a terminating zero remains. The
// field is cleared before the copy, so name must not point into this object's own fImageName.
void CX12_FileData::SetImageName(const char* name)
{
    std::memset(fImageName, 0, sizeof fImageName);
    if (name)
        std::memcpy(fImageName, name, strnlen(name, kNameBytes - 1));
}

// Identity rests on directory, image, location and back serial together; name, date and sequence
// may differ. A null other is never the same image.
bool CX12_FileData::IsSameImage(const CX12_FileData* other) const
{
    return other && other->fDirID == fDirID && other->fImageID == fImageID && other->fDataLoc == fDataLoc &&
           other->fBackSN == fBackSN;
}

bool CX12_FileData::IsSeries3Back() const
{
    return ThousandsDigit(fBackSN) == 3;
}

// ---------------------------------------------------------------------------------------------

CX12_DirectoryData::CX12_DirectoryData(const char* name, const CX12_Date& date, int32_t imageId)
{
    // Sequence 0 sets a directory entry apart from an image, which starts at 1:
    // CX12_ImageData::Unpack refuses 0.
    fDate = date;
    fSequence = 0;
    fDirID = 0;
    fImageID = imageId;
    SetImageName(name);
}

CX12_DirectoryData::~CX12_DirectoryData() = default;

// ---------------------------------------------------------------------------------------------

CX12_ImageData::CX12_ImageData() = default;

// Builds a placeholder identity for an image, with a name made from its index: index 12 gives
// "Picture_12". Image values keep their defaults.
CX12_ImageData::CX12_ImageData(const CX12_Date& date, int32_t index)
{
    fDate = date;
    fSequence = 1;
    fDirID = 0;
    fImageID = index;
    char name[kNameBytes];
    std::snprintf(name, sizeof name, "Picture_%d", index);
    SetImageName(name);
}

// Copies the plain values but takes over the histogram, preview and raw pixel buffers, which is
// why other is not const. Afterwards other still describes the image but no longer has its pixels.
// A member added to the class has to be added here as well, since nothing is copied by default.
CX12_ImageData::CX12_ImageData(CX12_ImageData& other)
    : CX12_FileData(other),
      fStorageValue4(other.fStorageValue4),
      fCameraBodyType(other.fCameraBodyType),
      fCCDType(other.fCCDType),
      fApertureCode(other.fApertureCode),
      fExposureCode(other.fExposureCode),
      fExposureMilliseconds(other.fExposureMilliseconds),
      fIntegrationMilliseconds(other.fIntegrationMilliseconds),
      fRotation(other.fRotation),
      fStorageFlags(other.fStorageFlags),
      fTimingValue6(other.fTimingValue6),
      fWidth(other.fWidth),
      fHeight(other.fHeight),
      fLeft(other.fLeft),
      fTop(other.fTop),
      fRight(other.fRight),
      fBottom(other.fBottom),
      fPreviewKind(other.fPreviewKind),
      fPreviewDecimation(other.fPreviewDecimation),
      fPreviewWidth(other.fPreviewWidth),
      fPreviewHeight(other.fPreviewHeight),
      fPreviewExtraRows(other.fPreviewExtraRows),
      fISO(other.fISO),
      fColorTemperatureCode(other.fColorTemperatureCode),
      fBackModel(other.fBackModel),
      fBackModelExtra(other.fBackModelExtra),
      fBodySettings(other.fBodySettings),
      fWhiteLevel(other.fWhiteLevel),
      fApproval(other.fApproval),
      fHistogram(std::move(other.fHistogram)),
      fPreviewPixels(std::move(other.fPreviewPixels)),
      fRawPixels(std::move(other.fRawPixels)),
      fCamera(other.fCamera),
      fIRFilter(other.fIRFilter),
      fSourceSpec(other.fSourceSpec),
      fSourceValue(other.fSourceValue),
      fValue(other.fValue),
      fStorageEntryId(other.fStorageEntryId),
      fStorageSize(other.fStorageSize),
      fPreviewOffset(other.fPreviewOffset),
      fStripOffset(other.fStripOffset),
      fRawSize(other.fRawSize),
      fPrecedingWidth(other.fPrecedingWidth),
      fPrecedingHeight(other.fPrecedingHeight),
      fExposureTime(other.fExposureTime),
      fFNumber(other.fFNumber),
      fFocalLength(other.fFocalLength),
      fHeaderByte(other.fHeaderByte)
{
    // Array members cannot be copied in the initialiser list, so they follow here.
    std::memcpy(fStorageValues, other.fStorageValues, sizeof fStorageValues);
    std::memcpy(fFirmware, other.fFirmware, sizeof fFirmware);
    std::memcpy(fTemperatures, other.fTemperatures, sizeof fTemperatures);
    std::memcpy(fLevelTable, other.fLevelTable, sizeof fLevelTable);
    std::memcpy(fGains, other.fGains, sizeof fGains);
    std::memcpy(fColorMatrix, other.fColorMatrix, sizeof fColorMatrix);
    std::memcpy(fDerivedMatrix, other.fDerivedMatrix, sizeof fDerivedMatrix);
    // The byte count moves with the preview buffer, so other does not claim bytes it no longer
    // holds.
    fPreviewBufferBytes = other.fPreviewBufferBytes;
    other.fPreviewBufferBytes = 0;
    std::memcpy(fTimingValues, other.fTimingValues, sizeof fTimingValues);
    std::memcpy(fExtraBlock, other.fExtraBlock, sizeof fExtraBlock);
    std::memcpy(fHeaderValues, other.fHeaderValues, sizeof fHeaderValues);
    std::memcpy(fSoftwareText, other.fSoftwareText, sizeof fSoftwareText);
}

CX12_ImageData::~CX12_ImageData() = default;

// Puts the image values back to their initial state and drops the pixel buffers. The identity
// inherited from CX12_FileData, such as date, ids, name and record version, is left alone, so a
// record can be refilled under the same identity.
void CX12_ImageData::ResetImageValues()
{
    // A fresh object supplies the initial values, so they are stated once, in the class itself.
    // The default constructor does not call this method, so there is no recursion.
    const CX12_ImageData defaults;
    std::memcpy(fStorageValues, defaults.fStorageValues, sizeof fStorageValues);
    fStorageValue4 = defaults.fStorageValue4;
    std::memcpy(fFirmware, defaults.fFirmware, sizeof fFirmware);
    fCameraBodyType = defaults.fCameraBodyType;
    fCCDType = defaults.fCCDType;
    std::memcpy(fTemperatures, defaults.fTemperatures, sizeof fTemperatures);
    fApertureCode = defaults.fApertureCode;
    fExposureCode = defaults.fExposureCode;
    fExposureMilliseconds = defaults.fExposureMilliseconds;
    fIntegrationMilliseconds = defaults.fIntegrationMilliseconds;
    fRotation = defaults.fRotation;
    fStorageFlags = defaults.fStorageFlags;
    fTimingValue6 = defaults.fTimingValue6;
    fWidth = fHeight = fLeft = fTop = fRight = fBottom = 0;
    std::memcpy(fLevelTable, defaults.fLevelTable, sizeof fLevelTable);
    fPreviewKind = defaults.fPreviewKind;
    fPreviewDecimation = defaults.fPreviewDecimation;
    fPreviewWidth = defaults.fPreviewWidth;
    fPreviewHeight = defaults.fPreviewHeight;
    fPreviewExtraRows = defaults.fPreviewExtraRows;
    fISO = defaults.fISO;
    fColorTemperatureCode = defaults.fColorTemperatureCode;
    std::memcpy(fGains, defaults.fGains, sizeof fGains);
    std::memcpy(fColorMatrix, defaults.fColorMatrix, sizeof fColorMatrix);
    std::memcpy(fDerivedMatrix, defaults.fDerivedMatrix, sizeof fDerivedMatrix);
    std::memcpy(fTimingValues, defaults.fTimingValues, sizeof fTimingValues);
    fBackModel = defaults.fBackModel;
    fBackModelExtra = defaults.fBackModelExtra;
    fBodySettings = defaults.fBodySettings;
    fWhiteLevel = defaults.fWhiteLevel;
    fApproval = defaults.fApproval;
    std::memcpy(fExtraBlock, defaults.fExtraBlock, sizeof fExtraBlock);
    fHistogram.reset();
    fPreviewPixels.reset();
    fPreviewBufferBytes = 0;
    fRawPixels.reset();
    fCamera = nullptr;
    fIRFilter = defaults.fIRFilter;
    fSourceSpec = defaults.fSourceSpec;
    fSourceValue = 0;
    fValue = 0;
    fStorageEntryId = fStorageSize = -1;
    fPreviewOffset = fStripOffset = fRawSize = 0;
    fPrecedingWidth = fPrecedingHeight = 0;
    fHeaderValues[0] = fHeaderValues[1] = 0;
    fExposureTime = fFNumber = fFocalLength = 0;
    fHeaderByte = 0;
    std::memset(fSoftwareText, 0, sizeof fSoftwareText);
    fGPSDirectory.reset();
}

// Fills the common file fields, then the storage values and firmware words, which end at byte 100.
// Version above 1 or sequence above 4 gives false, but the members have been filled by then.
// Sequence 0 passes here although Unpack refuses it.
bool CX12_ImageData::UnpackHeader(const uint8_t* block, uint32_t length)
{
    if (!CX12_FileData::Unpack(block, length) || length < kFirmwareAt + 8) {
        DebugMessage("CX12_ImageData::UnpackHeader: a block of %u bytes holds no image record", length);
        return false;
    }
    const CStoredBlock stored(block, length);
    for (uint32_t i = 0; i < 3; ++i)
        fStorageValues[i] = stored.Long(kStorageValuesAt + 4 * i);
    fStorageValue4 = stored.Word(kStorageValue4At);
    for (uint32_t i = 0; i < 4; ++i)
        fFirmware[i] = stored.Word(kFirmwareAt + 2 * i);
    return fRecordVersion <= 1 && fSequence < 5;
}

// Decodes a complete image record. With headerOnly the common fields, firmware, rotation and
// preview kind are not read again but used as they stand, so UnpackHeader must have run before;
// the call then ends after the validity test and leaves the pixel buffers alone.
bool CX12_ImageData::Unpack(const uint8_t* block, uint32_t length, bool headerOnly)
{
    if (!block || length < kFixedRecordBytes) {
        DebugMessage("CX12_ImageData::Unpack: a block of %u bytes is shorter than an image record", length);
        return false;
    }
    if (!headerOnly && !UnpackHeader(block, length))
        return false;
    const CStoredBlock stored(block, length);
    std::snprintf(fSoftwareText, sizeof fSoftwareText, "%d", int32_t(fFirmware[0]));
    fCameraBodyType = stored.Byte(100);
    fCCDType = stored.Byte(101);
    // Stored in 1/256 steps: 6528 gives 25.5.
    fTemperatures[0] = float(stored.Word(102) / 256.0);
    fTemperatures[1] = float(stored.Word(104) / 256.0);
    fExposureTime = fFNumber = fFocalLength = 0;
    fApertureCode = stored.Byte(106);
    fExposureCode = stored.Byte(107);
    fExposureMilliseconds = stored.Word(108);
    fIntegrationMilliseconds = stored.Word(110);
    if (!headerOnly) {
        // Stored in 1/64 degree steps and brought into the range from -45 up to, but not
        // including, 315. A stored 22400 is 350 degrees and becomes -10, so small tilts to either
        // side lie around 0. The loop is needed because a word can hold more than two full turns.
        fRotation = float(stored.Word(112) / 64.0);
        while (fRotation >= 315.0f)
            fRotation -= 360.0f;
    }
    fStorageFlags = stored.Word(114);
    fTimingValue6 = fRecordVersion != 0 ? stored.Long(116) : 0;
    uint16_t* geometry[6] = {&fWidth, &fHeight, &fLeft, &fTop, &fRight, &fBottom};
    for (uint32_t i = 0; i < 6; ++i)
        *geometry[i] = stored.Word(kGeometryAt + 2 * i);
    for (uint32_t i = 0; i < 2 * kLevelTableEntries; ++i)
        fLevelTable[i] = stored.Word(kLevelTableAt + 2 * i);
    if (!headerOnly)
        fPreviewKind = stored.Byte(196);
    fPreviewDecimation = stored.Byte(197);
    fPreviewWidth = stored.Word(198);
    fPreviewHeight = stored.Word(200);
    fPreviewExtraRows = 0;

    // The back stores some speeds a third of a stop off the series; those are rounded to it.
    const uint16_t storedISO = stored.Word(202);
    // Tested by the distance above a multiple of 50: 125 leaves 25 and is kept, while 180 leaves
    // 30, is scaled by 10/9 to 200 and stays 200 after rounding to the nearest 50.
    fISO = storedISO % 50 <= 25 ? storedISO : uint16_t((int32_t(10 * storedISO / 9) + 25) / 50 * 50);

    fColorTemperatureCode = stored.Word(204);
    // Fixed point with 4096 as 1.0. The matrix below uses the same scale but is signed, so its
    // 0xF000 means -1.0.
    for (uint32_t i = 0; i < 3; ++i)
        fGains[i] = float(stored.Word(206 + 2 * i) / 4096.0);
    for (uint32_t i = 0; i < 9; ++i)
        fColorMatrix[i] = float(int16_t(stored.Word(kMatrixAt + 2 * i)) / 4096.0);
    // Has to come before the gains are replaced below, because it uses those stored in the record.
    // Preview kind 3 gets the colour matrix with entry i scaled by gain i % 3; lower kinds get the
    // identity matrix, with ones at entries 0, 4 and 8.
    for (int32_t i = 0; i < 9; ++i)
        fDerivedMatrix[i] = fPreviewKind > 2 ? fColorMatrix[i] * fGains[i % 3] : (i % 4 == 0 ? 1.0f : 0.0f);

    // Bits 15 and 14 of the code: set both, the record's own gains; 15 alone, flash gains;
    // neither, gains by the temperature in bits 0-14.
    const bool anyGainZero = fGains[0] == 0.0f || fGains[1] == 0.0f || fGains[2] == 0.0f;
    // A record that claims its own gains but has a zero among them would wipe out a channel. Code
    // 4600 has bit 15 clear, so the branch below then picks the middle row, 1.952, 1.0 and 1.2769.
    if (fColorTemperatureCode >= 0xC000 && anyGainZero)
        fColorTemperatureCode = 4600;
    if ((fColorTemperatureCode & 0xC000) == 0x8000) {
        const float flash[3] = {2.0f, 1.0f, 1.25f};
        std::memcpy(fGains, flash, sizeof fGains);
    } else if ((fColorTemperatureCode & 0x8000) == 0) {
        static constexpr float kByTemperature[3][3] = {
            {1.6592f, 1.0f, 1.9888f}, {1.952f, 1.0f, 1.2769f}, {2.44f, 1.0f, 1.13f}};
        // The rows cover codes up to 3999, 4000 to 4999, and 5000 upwards. A code with just bit 14
        // set is at least 16384 and so takes the last row.
        const int32_t row = fColorTemperatureCode <= 3999 ? 0 : fColorTemperatureCode <= 4999 ? 1 : 2;
        std::memcpy(fGains, kByTemperature[row], sizeof fGains);
    }

    // Flags with nothing set apart from 0x40 get bit 0x04 added: 0 becomes 0x04 and 0x40 becomes
    // 0x44, while 0x41 stays as it is.
    if ((fStorageFlags & ~uint64_t(0x40)) == 0)
        fStorageFlags |= 4;

    uint32_t variableAt = kVariableBlocksAtVersion0;
    bool fromBodySettings = false;
    if (fRecordVersion != 0) {
        for (uint32_t i = 0; i < 3; ++i)
            fTimingValues[i] = stored.Long(kTimingAt + 4 * i);
        // The fourth timing value is never allowed below the third.
        fTimingValues[3] = std::max(stored.Long(kTimingAt + 12), fTimingValues[2]);
        fBackModel = std::max<int32_t>(stored.Byte(246), 8);
        fBackModelExtra = stored.Byte(247);
        uint8_t settings[kBodySettingsBytes];
        for (uint32_t i = 0; i < kBodySettingsBytes; ++i)
            settings[i] = stored.Byte(kBodySettingsAt + i);
        fBodySettings.Parse(settings, fCameraBodyType, 0);
        variableAt = kVariableBlocksAt;
        // The body settings are used for aperture and time just for these bodies and models. The
        // test comes before model 8 may be changed to 14 below; after that change a series-3 back
        // would no longer qualify.
        if (IsCameraSystemBody(uint32_t(fCameraBodyType)) && fBackModel >= 8 && fBackModel <= 12 &&
            fBodySettings.kind == 1) {
            fFNumber = fBodySettings.GetFNumber();
            fExposureTime = fBodySettings.GetExposureTime();
            fromBodySettings = true;
        }
    } else {
        std::memcpy(fTimingValues, kDefaultTimingValues, sizeof fTimingValues);
        fBackModel = 8;
        fBackModelExtra = 0;
        // Clears settings left from a record unpacked into this object earlier.
        fBodySettings = sBodySettings();
    }
    // Without usable body settings, both values are derived from the one-byte codes.
    if (!fromBodySettings) {
        fFNumber = BodyCodes::ApertureCodeToFNumber(fApertureCode);
        fExposureTime = BodyCodes::ExposureCodeToTime(fExposureCode);
    }

    // A series-3 back reports the model of its predecessor; its preview carries rows of the
    // masked border above and below.
    if (fBackModel == 8 && IsSeries3Back())
        fBackModel = 14;
    if (fBackModel == 14) {
        // One eighth of the stored height is border at each end: 160 rows give 20 extra rows above
        // and below and a visible height of 120. The image's top and bottom move inwards by 510 to
        // match.
        fPreviewExtraRows = uint16_t(fPreviewHeight / 8);
        fPreviewHeight = uint16_t(fPreviewHeight - 2 * fPreviewExtraRows);
        fTop = uint16_t(fTop + 510);
        fBottom = uint16_t(fBottom - 510);
    }
    // This sensor type with a left edge of 35 gets fixed edges instead, 37 to 4117, which is 4080
    // columns.
    if (fCCDType == 4 && fLeft == 35) {
        fLeft = 37;
        fRight = 4117;
    }

    // Tests the geometry after the corrections above, so the edges are judged as callers will see
    // them. Stored flags must stay below 0x80, the bit SetGeometry adds.
    bool valid = fSequence >= 1 && fSequence <= 4 && fLeft <= fRight && fTop <= fBottom && fRight <= fWidth &&
                 fBottom <= fHeight && fPreviewKind <= 3 && fStorageFlags < 128;
    if (!valid)
        return false;
    if (headerOnly)
        return true;

    // The sum is made in 64 bits so that it cannot wrap. The variable part is a length word and
    // its data, a second length word and its data, then the preview on the next multiple of four.
    if (uint64_t(variableAt) + 2 > length) {
        DebugMessage("CX12_ImageData::Unpack: the variable blocks at %u pass the block's %u bytes", variableAt, length);
        return false;
    }
    const uint32_t firstLength = stored.Word(variableAt);
    valid = firstLength <= kMaxVariableBlock;
    // Dropped before the remaining checks, so a record without a preview, or a damaged one, does
    // not keep the pixels of the record before it.
    fPreviewPixels.reset();
    fPreviewBufferBytes = 0;
    fHistogram.reset();
    if (fPreviewKind == 0 || !valid)
        return valid;
    // Just the lengths of the two blocks are used, to step over them. With a start of 306 and
    // lengths 100 and 51, the second block is at 408 and the preview at 464.
    const uint32_t secondAt = variableAt + 2 + firstLength;
    if (uint64_t(secondAt) + 2 > length) {
        DebugMessage("CX12_ImageData::Unpack: the second variable block at %u passes the block's %u bytes", secondAt,
                     length);
        return false;
    }
    const uint32_t secondLength = stored.Word(secondAt);
    if (secondLength > kMaxVariableBlock)
        return false;
    const uint32_t previewAt = (secondAt + 2 + secondLength + 3) & ~3u;
    // The border rows taken off fPreviewHeight are added back, since the stored preview contains
    // them: 120 + 2 * 20 gives the original 160 rows. The product of two words and 3 can pass 32
    // bits, hence the 64-bit type.
    const uint64_t previewBytes =
        uint64_t(fPreviewWidth) * (uint64_t(fPreviewHeight) + 2u * fPreviewExtraRows) * 3u;
    if (previewAt + previewBytes > length) {
        DebugMessage("CX12_ImageData::Unpack: a preview of %llu bytes at %u passes the block's %u bytes",
                     (unsigned long long)previewBytes, previewAt, length);
        return false;
    }
    // At least one byte is allocated, so an empty preview still has a buffer.
    fPreviewPixels = std::make_unique<uint8_t[]>(size_t(std::max<uint64_t>(previewBytes, 1)));
    // The pixels are copied in stored order, with the byte pairs still swapped.
    std::memcpy(fPreviewPixels.get(), block + previewAt, size_t(previewBytes));
    fPreviewBufferBytes = uint32_t(previewBytes);
    return true;
}

// Fills the image from a capture's values instead of a stored block. Everything is reset first, so
// members not set here have their initial values and old pixel buffers are gone; the identity
// stays as it was.
void CX12_ImageData::SetFromCaptureRecord(const sCameraCaptureValues& record, int16_t rotation)
{
    ResetImageValues();
    fCCDType = 7;
    fIRFilter = 3;
    fCameraBodyType = record.fCameraBodyType;
    fApertureCode = BodyCodes::FNumberToApertureCode(record.fFNumberTimes10 / 10.0);
    // Whole milliseconds, rounded down: 1/60 second gives 16, which is also the value used when
    // the denominator is 0.
    const uint32_t milliseconds = record.fExposureDenominator != 0
                                      ? uint32_t(record.fExposureNumerator) * 1000u / record.fExposureDenominator
                                      : 16u;
    fExposureMilliseconds = uint16_t(milliseconds);
    fExposureCode = BodyCodes::ExposureTimeToCode(fExposureMilliseconds / 1000.0);
    // Packed as a fraction, with the numerator in the upper 16 bits and the denominator in the
    // lower: a record value of 56 becomes 56/10, f/5.6. The exposure time below is packed the same
    // way over 1000.
    fFNumber = uint32_t(record.fFNumberTimes10) << 16 | 10u;
    fExposureTime = uint32_t(fExposureMilliseconds) << 16 | 1000u;
    fFocalLength = 0;
    fIntegrationMilliseconds = uint16_t(fExposureMilliseconds + 100);
    fRotation = rotation;
    // The whole sensor image is used; left and top are 0 from the reset.
    fWidth = fRight = record.fImageWidth;
    fHeight = fBottom = record.fImageHeight;
    if (record.fPreviewWidth == 0) {
        // Nothing to take a preview's scale from: the record has no preview.
        fPreviewWidth = fPreviewHeight = 0;
        fPreviewDecimation = 0;
        fPreviewKind = 0;
    } else {
        fPreviewWidth = record.fPreviewWidth;
        fPreviewHeight = record.fPreviewHeight;
        // The scale comes from the widths alone, as a whole number: 4080 over 340 gives 12. The
        // branch above keeps a zero width out of this division.
        fPreviewDecimation = uint8_t(record.fImageWidth / record.fPreviewWidth);
        fPreviewKind = 2;
    }
    fISO = record.fISO;
}

// The numbered arguments are shifted against the array: value2 to value5 fill entries 0 to 3, and
// value6 has its own member. Each is cut to 16 bits, whereas Unpack keeps 32, and the fourth is
// not raised to the third as it is there.
void CX12_ImageData::SetTimingValues(uint32_t integration, uint32_t value2, uint32_t value3, uint32_t value4,
                                     uint32_t value5, uint32_t value6)
{
    fIntegrationMilliseconds = uint16_t(integration);
    fTimingValues[0] = value2 & 0xFFFF;
    fTimingValues[1] = value3 & 0xFFFF;
    fTimingValues[2] = value4 & 0xFFFF;
    fTimingValues[3] = value5 & 0xFFFF;
    fTimingValue6 = value6 & 0xFFFF;
}

// Top comes before left and bottom before right, unlike the record's order of left, top, right,
// bottom. The edges are stored unchecked. Flag 0x80 is one that Unpack does not accept from a
// stored record.
void CX12_ImageData::SetGeometry(uint16_t width, uint16_t height, uint16_t top, uint16_t left, uint16_t bottom,
                                 uint16_t right)
{
    fWidth = width;
    fHeight = height;
    fTop = top;
    fLeft = left;
    fBottom = bottom;
    fRight = right;
    fStorageFlags |= 0x80;
}

// The caller's array must have room for the full table, 2 * kLevelTableEntries words as Unpack
// fills it.
void CX12_ImageData::GetLevelTable(uint16_t* table) const
{
    std::memcpy(table, fLevelTable, sizeof fLevelTable);
}

// Derives the preview size from the current image edges, so the geometry has to be set first, with
// right and bottom not below left and top. Edges 37 and 4117 with decimation 12 give a width of
// 340; decimation 0 gives an empty preview. An existing pixel buffer is not resized.
void CX12_ImageData::SetPreviewGeometry(uint8_t decimation, uint8_t kind)
{
    fPreviewDecimation = decimation;
    fPreviewKind = kind;
    fPreviewWidth = decimation ? uint16_t((int32_t(fRight) - fLeft) / decimation) : 0;
    fPreviewHeight = decimation ? uint16_t((int32_t(fBottom) - fTop) / decimation) : 0;
}

namespace {
// Works on the range Unpack produces, where a quarter turn the other way is 270, not -90. Exactly
// 45, 135, 225 and 315 count as not sideways.
bool IsTurnedSideways(float rotation)
{
    return (rotation > 45.0f && rotation < 135.0f) || (rotation > 225.0f && rotation < 315.0f);
}
}   // namespace

// Exchanges width and height when the rotated size is asked for and the image lies on its side: a
// 340 by 255 preview at 90 degrees reports 255. Border rows are not included.
uint16_t CX12_ImageData::GetPreviewWidth(bool rotated) const
{
    return rotated && IsTurnedSideways(fRotation) ? fPreviewHeight : fPreviewWidth;
}

uint16_t CX12_ImageData::GetPreviewHeight(bool rotated) const
{
    return rotated && IsTurnedSideways(fRotation) ? fPreviewWidth : fPreviewHeight;
}

// Limits the value before converting, because converting a double outside the target's range is
// undefined. Anything below 1 becomes 1, fractions are cut off, and larger values, as well as NaN,
// which fails both comparisons, become 65535.
void CX12_ImageData::SetISO(double iso)
{
    fISO = iso >= 1.0 && iso < 65536.0 ? uint16_t(iso) : iso < 1.0 ? 1 : 65535;
}

void CX12_ImageData::GetGains(double* gains) const
{
    for (int32_t i = 0; i < 3; ++i)
        gains[i] = fGains[i];
}

// Entry i is scaled by gain i % 3, as for the derived matrix, but with the current gains, which
// Unpack may have replaced by flash or temperature values.
void CX12_ImageData::GetColorMatrix(double* matrix, bool withGains) const
{
    for (int32_t i = 0; i < 9; ++i)
        matrix[i] = double(fColorMatrix[i]) * (withGains ? double(fGains[i % 3]) : 1.0);
}

// Narrows to float and leaves the derived matrix unchanged.
void CX12_ImageData::SetColorMatrix(const double* matrix)
{
    for (int32_t i = 0; i < 9; ++i)
        fColorMatrix[i] = float(matrix[i]);
}

void CX12_ImageData::GetGainsRaw(float* gains) const
{
    std::memcpy(gains, fGains, sizeof fGains);
}

void CX12_ImageData::GetColorMatrixRaw(float* matrix) const
{
    std::memcpy(matrix, fColorMatrix, sizeof fColorMatrix);
}

void CX12_ImageData::SetSource(const CFileSpec& spec, uint64_t value)
{
    fSourceSpec = spec;
    fSourceValue = value;
}

// Both values are -1 after ResetImageValues, until an entry is assigned here.
void CX12_ImageData::SetStorageEntry(int32_t id, int32_t size)
{
    fStorageEntryId = id;
    fStorageSize = size;
}

// A size of 0 means none was set, and the computed byte count is used.
uint32_t CX12_ImageData::GetRawSize() const
{
    return fRawSize != 0 ? fRawSize : GetRawByteCount();
}

// Takes the image lying before the raw strip, at two bytes per pixel, off the strip's offset:
// offset 10000 with 100 by 40 pixels leaves 2000. The comparison keeps the unsigned subtraction
// from wrapping when that image is larger than the offset.
uint32_t CX12_ImageData::GetDataBeforeRaw() const
{
    const uint32_t preceding = 2u * fPrecedingWidth * fPrecedingHeight;
    return preceding < fStripOffset ? fStripOffset - preceding : 0;
}

// Counts the visible rows only, so for back model 14 it is smaller than the buffer Unpack fills,
// which also holds the border rows.
uint32_t CX12_ImageData::GetPreviewByteCount() const
{
    return fPreviewKind != 0 ? uint32_t(fPreviewWidth) * fPreviewHeight * 3 : 0;
}
