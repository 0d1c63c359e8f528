/*
 * Packs a camera capture's preview into one flat byte buffer, unpacks such a buffer again, and
 * does the same for the camera's image directory. ProcessCapture copies a capture from the fetcher
 * into the helper's own record, and SerializePreview writes a record as head, settings block,
 * preview, extra dark data and second preview. CopyToPreviewBuffer keeps that result in fBuffer
 * until CopyPreviewBuffer hands it out, with fUsed as the number of bytes waiting. Part sizes are
 * not stored in the buffer: writer and reader both derive them from the settings through Layout,
 * so the two sides must change together.
 */
#include "UCameraProxyHelper.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UDebugManager.h"
#include "UMutex.h"
#include "UResultCodes.h"
#include "UX12_ImageDirectory.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace {

// ---- The settings block: every field in declaration order, little-endian, no padding ----

template <class Settings, class Visitor>
constexpr void VisitSettings(Settings& s, Visitor&& visit)
{
    // The order of these calls is the byte format: each field starts where the one before it
    // ended. WriteSettings and ReadSettings both walk this list, so a field that is moved,
    // inserted or given another width shifts all that follow and makes buffers written earlier
    // unreadable.
    visit(s.fSharpness);
    visit(s.fSaturation);
    visit(s.fContrast);
    visit(s.fReservedCode);
    visit(s.fCompression);
    visit(s.fResolution);
    visit(s.fISO);
    visit(s.fMoire);
    visit(s.fWhiteBalance);
    visit(s.fManualColorTemperature);
    visit(s.fExposureNumerator);
    visit(s.fExposureDenominator);
    visit(s.fFNumber10);
    visit(s.fFocalLength);
    visit(s.fEV10);
    visit(s.fYear);
    visit(s.fMonth);
    visit(s.fDay);
    visit(s.fHour);
    visit(s.fMinute);
    visit(s.fSecond);
    visit(s.fMeteringMode);
    visit(s.fAutoLens);
    visit(s.fProfile);
    visit(s.fRawWidth);
    visit(s.fRawHeight);
    visit(s.fPreviewType);
    visit(s.fReservedByte);
    visit(s.fPreviewWidth);
    visit(s.fPreviewHeight);
    visit(s.fOrientation);
    visit(s.fCropLeft);
    visit(s.fCropRight);
    visit(s.fCropTop);
    visit(s.fCropBottom);
    visit(s.fCameraModel);
    visit(s.fImageIdHigh);
    visit(s.fImageIdLow);
    visit(s.fExposureTiming7);
    visit(s.fNeutralGains);
    visit(s.fColorMatrix);
    visit(s.fWhiteLevelGain);
    visit(s.fReserved8);
    visit(s.fCCDType);
    visit(s.fBackModel);
    visit(s.fRawCorrectionFlags);
    visit(s.fFNumberPacked);
    visit(s.fImprint);
    visit(s.fRawByteCount);
    visit(s.fTopBlackSizeMax);
    visit(s.fTopBlackSizeMin);
    visit(s.fExtraDarkWidth);
    visit(s.fExtraDarkHeight);
    visit(s.fExposureTiming);
    visit(s.fImprintValid);
    visit(s.fRawIsJpeg);
    visit(s.fApprovalLevel);
    visit(s.fIRFilter);
}

// Adds up the field sizes at compile time; an array field counts with all its elements.
constexpr size_t SettingsLayoutBytes()
{
    CCaptureSettings settings;
    size_t bytes = 0;
    VisitSettings(settings, [&bytes](auto& field) { bytes += sizeof(field); });
    return bytes;
}
// Guards only the upper limit. Bytes the fields don't use stay zero at the block's end, and a
// changed field order is not noticed here.
static_assert(SettingsLayoutBytes() <= CCameraProxyHelper::kSettingsBytes,
              "the capture settings must fit their 304-byte block");

// One number as little-endian bytes; doubles go by their bit pattern.
template <class T>
void PutNumber(uint8_t*& out, T value)
{
    static_assert(std::is_arithmetic_v<T>);
    // Picks the unsigned integer as wide as T, so signed values and floating point numbers can be
    // shifted as plain bits.
    std::conditional_t<sizeof(T) == 8, uint64_t,
                       std::conditional_t<sizeof(T) == 4, uint32_t, std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>>
        bits;
    std::memcpy(&bits, &value, sizeof bits);
    // The lowest byte goes first whatever the host's order: a 32-bit 0x01020304 becomes 04 03 02
    // 01. The caller's pointer ends up sizeof(T) bytes further on, which is what lets consecutive
    // calls pack without gaps.
    for (size_t i = 0; i < sizeof bits; ++i)
        *out++ = uint8_t(uint64_t(bits) >> (8 * i));
}

// The reverse of PutNumber: reads sizeof(T) bytes and advances the caller's pointer past them. It
// checks no bounds, so the caller must know that the bytes are there.
template <class T>
T GetNumber(const uint8_t*& in)
{
    static_assert(std::is_arithmetic_v<T>);
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        bits |= uint64_t(*in++) << (8 * i);
    // The value is narrowed to T's own width before the copy; copying from the 64-bit word
    // directly would pick the wrong bytes on a big-endian host.
    std::conditional_t<sizeof(T) == 8, uint64_t,
                       std::conditional_t<sizeof(T) == 4, uint32_t, std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>>
        narrow = decltype(narrow)(bits);
    T value;
    std::memcpy(&value, &narrow, sizeof value);
    return value;
}

void WriteSettings(const CCaptureSettings& settings, uint8_t* out)
{
    // Clears the whole block, not just the fields, so the unused tail has a defined value.
    std::memset(out, 0, CCameraProxyHelper::kSettingsBytes);
    VisitSettings(settings, [&out](const auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        // Arrays go element by element, so each element gets the fixed byte order. A nested array
        // would not compile, since PutNumber accepts only arithmetic types.
        if constexpr (std::is_array_v<Field>) {
            for (const auto& element : field)
                PutNumber(out, element);
        } else {
            PutNumber(out, field);
        }
    });
}

// Takes the bytes as they come, including the dimensions from which the part sizes are later
// computed, so the caller has to check those sizes against its buffer.
void ReadSettings(CCaptureSettings& settings, const uint8_t* in)
{
    VisitSettings(settings, [&in](auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_array_v<Field>) {
            for (auto& element : field)
                element = GetNumber<std::remove_cvref_t<decltype(element)>>(in);
        } else {
            field = GetNumber<Field>(in);
        }
    });
}

// ---- The record's head: a presence word per part, the pair, the flag ----

constexpr size_t kHeadSettings = 0, kHeadPreview = 8, kHeadExtra = 16, kHeadPair = 24, kHeadSecond = 32,
                 kHeadPairValue = 40, kHeadPairCount = 44, kHeadExtraAlias = 48, kHeadValue = 56;

// Pointers are written as 1 or 0, because an address would mean nothing to the reader. A record
// with only settings and a preview gets 1 at offsets 0 and 8 and 0 in the other presence words.
void WriteHead(const sCapturePreview& record, uint8_t* out)
{
    std::memset(out, 0, CCameraProxyHelper::kHeadBytes);
    uint8_t* at = out + kHeadSettings;
    PutNumber<uint64_t>(at, record.fSettings != nullptr);
    at = out + kHeadPreview;
    PutNumber<uint64_t>(at, record.fPreview != nullptr);
    at = out + kHeadExtra;
    PutNumber<uint64_t>(at, record.fExtra != nullptr);
    at = out + kHeadPair;
    PutNumber<uint64_t>(at, record.fLinkedPair != nullptr);
    at = out + kHeadSecond;
    PutNumber<uint64_t>(at, record.fSecondPreview != nullptr);
    at = out + kHeadPairValue;
    // The width written follows the field's type, while DeserializePreview names int32_t for the
    // pair and uint8_t for the value; a change of type must be made in both places.
    PutNumber(at, record.fPair[0]);
    at = out + kHeadPairCount;
    PutNumber(at, record.fPair[1]);
    at = out + kHeadExtraAlias;
    PutNumber<uint64_t>(at, record.fExtraAlias != nullptr);
    at = out + kHeadValue;
    PutNumber(at, record.fValue);
}

// Any nonzero word counts as present, not just 1.
bool HeadHas(const uint8_t* head, size_t offset)
{
    const uint8_t* at = head + offset;
    return GetNumber<uint64_t>(at) != 0;
}

// ---- Sizes ----

uint64_t PreviewBytes(const CCaptureSettings& settings)
{
    // Widened before multiplying so that large dimensions don't overflow. A 640 x 480 preview has
    // 307200 pixels: 921600 bytes at 3 per pixel for the 8-bit kind, 1843200 at 6 for the others.
    const uint64_t pixels = uint64_t(settings.fPreviewWidth) * settings.fPreviewHeight;
    return pixels * (settings.fPreviewType == CCameraProxyHelper::kEightBitPreview ? 3 : 6);
}

// The size depends on the preview kind: below the 8-bit kind it is the dark area at 6 bytes per
// pixel, so 32 x 16 gives 3072; the 8-bit kind has a fixed size whatever the dark dimensions say.
uint64_t ExtraBytes(const CCaptureSettings& settings)
{
    if (settings.fPreviewType < CCameraProxyHelper::kEightBitPreview)
        return uint64_t(settings.fExtraDarkWidth) * settings.fExtraDarkHeight * 6;
    if (settings.fPreviewType == CCameraProxyHelper::kEightBitPreview)
        return CCameraProxyHelper::kEightBitExtraBytes;
    // Kinds above the 8-bit one have no extra bytes, even when the record carries an extra
    // pointer.
    return 0;
}

// The parts lie back to back in this order after the head and settings; an absent extra or second
// part takes no room.
struct sPreviewLayout {
    uint64_t fPreview = 0, fExtra = 0, fSecond = 0;
    uint64_t Total() const { return CCameraProxyHelper::kPreviewOffset + fPreview + fExtra + fSecond; }
};

sPreviewLayout Layout(const CCaptureSettings& settings, bool extra, bool second)
{
    sPreviewLayout layout;
    layout.fPreview = PreviewBytes(settings);
    layout.fExtra = extra ? ExtraBytes(settings) : 0;
    // The second preview shares the settings of the first and so has the same length.
    layout.fSecond = second ? layout.fPreview : 0;
    return layout;
}

sPreviewLayout Layout(const sCapturePreview& record)
{
    // Stands in for missing settings. SerializePreview writes default settings in that case too,
    // so the reader derives the same sizes.
    static const CCaptureSettings kDefaults;
    return Layout(record.fSettings ? *record.fSettings : kDefaults, record.fExtra != nullptr,
                  record.fSecondPreview != nullptr);
}

} // namespace

// ---- Construction ----

CCameraProxyHelper::CCameraProxyHelper(CCamera* camera) : fCamera(camera)
{
    // Without a camera there is no record: ProcessCapture then returns false and
    // SerializeOwnPreview reports a length of 0.
    if (camera)
        fRecord = std::make_unique<sCapturePreview>();
}

CCameraProxyHelper::~CCameraProxyHelper() = default;

// ---- The record ----

bool CCameraProxyHelper::ProcessCapture()
{
    CCaptureFetcher* fetcher = fRecord && fCamera ? fCamera->GetCaptureFetcher() : nullptr;
    if (!fetcher)
        return false;
    // Held for the search as well as the copying, since the capture and header pointers belong to
    // the fetcher's data.
    CMutexProtector lock(fetcher->GetMutex());
    for (int32_t id = fetcher->NextAvailableCapture(fLastCaptureId); id > 0;
         id = fetcher->NextAvailableCapture(id)) {
        // Noted before the capture is tested, so one without a preview is passed over for good. If
        // 5 has none and 6 has one, this call returns with 6 and the next one asks from there.
        fLastCaptureId = id;
        CCaptureData* capture = fetcher->CaptureDataForID(id);
        const CCaptureHeader* header = capture ? capture->GetHeader() : nullptr;
        if (!header || !capture->HasPreview() || !header->GetPreviewData())
            continue;
        // The parts are copied: the fetcher may drop the capture once the lock is gone.
        sCapturePreview& record = *fRecord;
        // The value belongs to the record rather than to a capture, so it is carried across the
        // reset.
        const uint8_t value = record.fValue;
        // Drops the old part pointers before the memory they refer to is replaced below.
        record = sCapturePreview();
        record.fValue = value;
        record.fOwnSettings = header->GetSettings();
        record.fSettings = &record.fOwnSettings;
        const bool extra = header->GetExtraDarkData() != nullptr;
        const sPreviewLayout layout = Layout(record.fOwnSettings, extra, false);
        // Zero-filled, so extra data shorter than its part ends in zeros. The additional byte
        // keeps the allocation non-empty when both parts are 0 bytes long.
        fAuxiliary.reset(new (std::nothrow) uint8_t[size_t(layout.fPreview + layout.fExtra) + 1]());
        if (!fAuxiliary) {
            record.fSettings = nullptr;
            DebugLog("CCameraProxyHelper::ProcessCapture(%d) no memory for %llu bytes", id,
                     static_cast<unsigned long long>(layout.fPreview + layout.fExtra));
            return false;
        }
        // The header holds width x height x 6 bytes of preview whatever its kind, and as many
        // bytes of extra dark data as its count says (an 8-bit preview's extra part may be
        // longer: the rest stays zero).
        std::memcpy(fAuxiliary.get(), header->GetPreviewData(), size_t(layout.fPreview));
        // Points into fAuxiliary, so it holds only until a later ProcessCapture replaces that
        // memory or the helper is destroyed.
        record.fPreview = fAuxiliary.get();
        if (extra) {
            // The smaller count wins: for a part of 3072 bytes, 4000 held bytes are cut to 3072,
            // and 3000 leave 72 zeros.
            const uint64_t held = header->GetExtraDarkDataCount();
            std::memcpy(fAuxiliary.get() + layout.fPreview, header->GetExtraDarkData(),
                        size_t(std::min(held, layout.fExtra)));
            record.fExtra = record.fExtraAlias = fAuxiliary.get() + layout.fPreview;
        }
        // One capture per call; further ones are picked up by calling again.
        return true;
    }
    return false;
}

// Counts the head and settings too, so a record without pixels still has a size; only a null
// record gives 0.
size_t CCameraProxyHelper::PreviewSize(const sCapturePreview* record)
{
    return record ? size_t(Layout(*record).Total()) : 0;
}

// The preview size follows the settings alone and can be nonzero while fPreview is null.
void CCameraProxyHelper::PartSizes(const sCapturePreview& record, size_t& previewBytes, size_t& extraBytes)
{
    const sPreviewLayout layout = Layout(record);
    previewBytes = size_t(layout.fPreview);
    extraBytes = size_t(layout.fExtra);
}

int32_t CCameraProxyHelper::BitDepth(const sCapturePreview& record)
{
    if (!record.fPreview || !record.fSettings)
        return 0;
    return record.fSettings->fPreviewType == kEightBitPreview ? 8 : 16;
}

// Meant to be called twice: with a null destination it only reports the size, then with a buffer
// whose capacity is passed in length and replaced by the bytes written. A buffer that is too small
// gets nothing written, and length keeps its value.
int32_t CCameraProxyHelper::SerializePreview(sCapturePreview* record, uint8_t* destination, size_t* length)
{
    if (!record) {
        if (length)
            *length = 0;
        return kNoErr;
    }
    // Fetches the current numbers from the linked pair, so the record itself changes, even on a
    // call that only asks for the size.
    if (record->fLinkedPair) {
        record->fPair[0] = record->fLinkedPair[0];
        record->fPair[1] = record->fLinkedPair[1];
    }
    const sPreviewLayout layout = Layout(*record);
    const size_t size = size_t(layout.Total());
    if (!destination) {
        if (length)
            *length = size;
        return kNoErr;
    }
    if (!length || *length < size)
        return kErrStringTooShort;
    WriteHead(*record, destination);
    if (record->fSettings)
        WriteSettings(*record->fSettings, destination + kHeadBytes);
    else
        WriteSettings(CCaptureSettings(), destination + kHeadBytes);
    uint8_t* at = destination + kPreviewOffset;
    if (record->fPreview)
        std::memcpy(at, record->fPreview, size_t(layout.fPreview));
    // Moves on by the full part size even if no preview was copied, because the reader finds the
    // later parts by the same arithmetic.
    at += layout.fPreview;
    if (record->fExtra && layout.fExtra)
        std::memcpy(at, record->fExtra, size_t(layout.fExtra));
    at += layout.fExtra;
    if (record->fSecondPreview)
        std::memcpy(at, record->fSecondPreview, size_t(layout.fSecond));
    *length = size;
    return kNoErr;
}

int32_t CCameraProxyHelper::SerializeOwnPreview(uint8_t* destination, size_t* length)
{
    return SerializePreview(fRecord.get(), destination, length);
}

// The part pointers set here refer to the caller's buffer, which must outlive the record. Success
// returns the address just past the last part, where further data may follow; on null the record
// is left cleared.
const uint8_t* CCameraProxyHelper::DeserializePreview(sCapturePreview* record, const uint8_t* buffer, size_t size)
{
    if (!record)
        return nullptr;
    *record = sCapturePreview();
    if (!buffer || size < kPreviewOffset) {
        DebugLog("CCameraProxyHelper::DeserializePreview buffer of %zu bytes too short", size);
        return nullptr;
    }
    // The sizes come from the buffer: every part must lie within it before any pointer is set.
    CCaptureSettings settings;
    ReadSettings(settings, buffer + kHeadBytes);
    const bool extra = HeadHas(buffer, kHeadExtra) || HeadHas(buffer, kHeadExtraAlias);
    const sPreviewLayout layout = Layout(settings, extra, HeadHas(buffer, kHeadSecond));
    // A longer buffer is accepted, since only the parts themselves have to fit.
    if (layout.Total() > size) {
        DebugLog("CCameraProxyHelper::DeserializePreview buffer of %zu bytes, its preview needs %llu", size,
                 static_cast<unsigned long long>(layout.Total()));
        return nullptr;
    }
    const uint8_t* at = buffer + kHeadPairValue;
    record->fPair[0] = GetNumber<int32_t>(at);
    at = buffer + kHeadPairCount;
    record->fPair[1] = GetNumber<int32_t>(at);
    at = buffer + kHeadValue;
    record->fValue = GetNumber<uint8_t>(at);
    record->fOwnSettings = settings;
    // Set whatever the head says about settings: a record sent without them comes back with the
    // defaults that were written in their place.
    record->fSettings = &record->fOwnSettings;
    // The link is pointed at the record's own copy of the numbers, as the sender's address is not
    // transmitted.
    if (HeadHas(buffer, kHeadPair))
        record->fLinkedPair = record->fPair;
    const uint8_t* part = buffer + kPreviewOffset;
    if (HeadHas(buffer, kHeadPreview))
        record->fPreview = part;
    part += layout.fPreview;
    if (extra)
        record->fExtra = record->fExtraAlias = part;
    part += layout.fExtra;
    // Tests the size rather than the flag, so a second preview of 0 bytes stays null.
    if (layout.fSecond)
        record->fSecondPreview = part;
    part += layout.fSecond;
    return part;
}

// ---- The preview buffer ----

int32_t CCameraProxyHelper::CopyToPreviewBuffer(sCapturePreview* record)
{
    // Data not yet fetched is only logged and then overwritten; the buffer holds one preview at a
    // time.
    if (fUsed > 0)
        DebugLog("CCameraProxyHelper::CopyToPreviewBuffer Buffer not used");
    fUsed = 0;
    size_t size = 0;
    SerializePreview(record, nullptr, &size);
    // A null record has size 0 and leaves the buffer empty without an error.
    if (size == 0)
        return kNoErr;
    if (fCapacity < size) {
        // The old memory goes first, so both blocks are never held together, and a zero capacity
        // keeps the state consistent if the allocation fails.
        fBuffer.reset();
        fCapacity = 0;
        // Rounds up to a whole number of steps so that slightly larger previews can reuse the
        // memory. With a step of 4096, for instance, 5000 bytes would become 8192.
        const size_t rounded = (size + kBufferStep - 1) / kBufferStep * kBufferStep;
        fBuffer.reset(new (std::nothrow) uint8_t[rounded]);
        if (fBuffer)
            fCapacity = rounded;
    }
    if (!fBuffer) {
        DebugLog("CCameraProxyHelper::CopyToPreviewBuffer HwPreviewBuffer failed %X", uint32_t(kErrCaptureOutOfMemory));
        return kErrCaptureOutOfMemory;
    }
    size_t room = fCapacity;
    if (int32_t err = SerializePreview(record, fBuffer.get(), &room); err != kNoErr) {
        DebugLog("CCameraProxyHelper::CopyToPreviewBuffer HwPreviewBuffer failed %X", uint32_t(err));
        return err;
    }
    fUsed = room;
    return kNoErr;
}

// A null destination reports the waiting length and keeps the data. A successful copy empties the
// buffer, so each preview can be taken once; after a too-short destination it remains, and length
// tells the size to retry with.
int32_t CCameraProxyHelper::CopyPreviewBuffer(uint8_t* destination, size_t* length)
{
    // Read first because length is both the capacity passed in and the size passed out.
    const size_t room = length ? *length : 0;
    if (length)
        *length = fUsed;
    if (fUsed == 0) {
        DebugLog("CCameraProxyHelper::CopyPreviewBuffer Buffer not used");
        return kErrFailed;
    }
    if (destination) {
        if (room < fUsed)
            return kErrStringTooShort;
        std::memcpy(destination, fBuffer.get(), fUsed);
        // Only the count is cleared; the memory stays for the next preview.
        fUsed = 0;
    }
    return kNoErr;
}

// ---- The image directory ----

int32_t CCameraProxyHelper::ImageDirectoryToBuffer(uint8_t* destination, size_t* length)
{
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    CX12_ImageDirectory* directory = hw ? hw->GetImageDirectory() : nullptr;
    // Having no directory is not an error, and length keeps whatever the caller put there.
    if (!directory)
        return kNoErr;
    // Only the file entries of a storage travel; a directory of image records has none.
    const sStorageFileEntry* entries = directory->GetEntries();
    // A negative count is treated as no entries, so the conversion to unsigned can't turn it into
    // a huge number.
    const uint32_t count = entries ? uint32_t(std::max(directory->GetCount(), 0)) : 0;
    const size_t size = kDirectoryHeadBytes + kDirectoryEntryBytes * size_t(count);
    if (destination) {
        if (!length || *length < size)
            return kErrStringTooShort;
        // Zeroed first, so that a short name is followed by zeros in the buffer.
        char name[CX12_ImageDirectory::kVolumeNameLength + 1] = {};
        directory->GetVolumeName(name);
        std::memcpy(destination, name, kDirectoryHeaderBytes);
        uint8_t* at = destination + kDirectoryHeaderBytes;
        PutNumber(at, count);
        // Unlike the settings, the entries are copied as raw memory, which makes the layout of
        // sStorageFileEntry part of the format.
        if (count)
            std::memcpy(at, entries, kDirectoryEntryBytes * size_t(count));
    }
    if (length)
        *length = size;
    return kNoErr;
}

int32_t CCameraProxyHelper::ImageDirectoryFromBuffer(CX12_ImageDirectory* directory, const uint8_t* buffer,
                                                     size_t size)
{
    // The count is read only when the buffer holds it; the size must then match it exactly.
    uint32_t count = 0;
    if (buffer && size >= kDirectoryHeadBytes) {
        const uint8_t* at = buffer + kDirectoryHeaderBytes;
        count = GetNumber<uint32_t>(at);
    }
    // With three entries the size must be the head plus exactly three entry sizes; one byte more
    // or a count of 2 is refused. The count must also fit the signed number passed to SetEntries.
    if (!buffer || size < kDirectoryHeadBytes || (size - kDirectoryHeadBytes) % kDirectoryEntryBytes != 0
        || (size - kDirectoryHeadBytes) / kDirectoryEntryBytes != count || count > uint32_t(INT32_MAX)) {
        DebugLog("CCameraProxyHelper::ImageDirectoryFromBuffer unexpected buffer size %ld, count: %ld", long(size),
                 long(count));
        return kErrFailed;
    }
    if (!directory)
        return kErrInvalidArgument;
    char name[CX12_ImageDirectory::kVolumeNameLength + 1] = {};
    std::memcpy(name, buffer, kDirectoryHeaderBytes);
    directory->SetVolumeName(name);
    // Copied into a vector because the entries may not be suitably aligned inside the byte buffer.
    std::vector<sStorageFileEntry> entries(count);
    if (count)
        std::memcpy(static_cast<void*>(entries.data()), buffer + kDirectoryHeadBytes, kDirectoryEntryBytes * size_t(count));
    directory->SetEntries(int32_t(count), entries.data());
    return kNoErr;
}
