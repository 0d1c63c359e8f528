#include "UQuellmarinHW.h"

#include "UCameraHWLock.h"
#include "UCaptureTimingLog.h"
#include "UDebugManager.h"
#include "UHWInterface.h"
#include "UModePagesAux.h"
#include "UModePagesIdentity.h"
#include "UModePagesStatus.h"
#include "UMutex.h"
#include "UProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

// Bulk data of the first-generation back: everything is read with the vendor READ(10), whose
// selector byte names what to read and whose address field carries a slot, an offset or flags.
// Calibration data goes back with the vendor WRITE(10).
//
// Buffers: a read never writes past the length the caller asked for, even where the back is
// asked for a length rounded up to 512 bytes (the rounded block is read into a scratch buffer
// then), except for asynchronous reads, whose buffer must hold the rounded length.

namespace {

using tStateLock = std::lock_guard<std::recursive_mutex>;

constexpr uint8_t kSelectorHeader = 6;
constexpr uint8_t kSelectorFile = 7;
constexpr uint8_t kSelectorBlock = 8;
constexpr uint8_t kSelectorImage = 9;
constexpr uint8_t kSelectorCalibration = 10;
constexpr uint8_t kSelectorCalibration2 = 138;
constexpr uint8_t kSelectorContinuous = 13;
constexpr uint8_t kSelectorFileTrimmed = 15;
constexpr uint8_t kSelectorLiveVideo = 83;
constexpr uint8_t kSelectorLog = 90;
constexpr uint32_t kContinuation = 0x10000000u;
constexpr uint32_t kPieceBytes = 1024;
constexpr int32_t kMaxReadLength = 16777215;        // the 24-bit length field
constexpr uint32_t kMaxLogBytes = 16u << 20;
constexpr uint32_t kLargeCalibration = 10485760;
constexpr uint32_t kCalibrationWaitMs = 30000;
constexpr uint32_t kDiagnosticWaitMs = 5000;
constexpr uint32_t kRemotePollMs = 800;
constexpr uint32_t kPlainHeaderBytes = 4096;

constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagExposureTime = 33434;
constexpr uint16_t kTagExif = 34665;
constexpr uint16_t kTagMakerNote = 37500;
constexpr uint16_t kTagImageUniqueId = 42016;
constexpr uint16_t kTagLinkedImage = 43;

bool PieceSelector(int32_t selector)
{
    return selector == 60 || selector == 63 || selector == 65 || selector == 80;
}

uint32_t LittleEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads 16- and 32-bit values of a TIFF header in its byte order; the caller checks the bounds.
struct sTiffBytes {
    const uint8_t* fData;
    bool fLittle;

    uint16_t U16(uint32_t at) const
    {
        const uint8_t* p = fData + at;
        return fLittle ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
    }
    uint32_t U32(uint32_t at) const
    {
        const uint8_t* p = fData + at;
        return fLittle ? LittleEndian32(p)
                       : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    }
    // The first value of an entry whose value field starts at `at`: SHORT or LONG.
    uint32_t Value(uint16_t type, uint32_t at) const { return type == 3 ? U16(at) : U32(at); }
};

int HexDigit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

char Flag(bool on, char letter)
{
    return on ? letter : char(letter - 'A' + 'a');
}

} // namespace

// ---- Block reads ----

int32_t CQuellmarinHW::ReadDataBlock(int32_t selector, void* buffer, int32_t length, uint8_t flags, uint32_t address)
{
    if (!buffer || length < 0)
        return -2;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t room = uint32_t(length);       // what the caller's buffer holds from `out`
    uint32_t n = uint32_t(length);
    if (selector == kSelectorBlock || selector == kSelectorContinuous) {
        n = RoundUp(n, 512);
        if (selector == kSelectorContinuous && (GetFirmwareRevision() >= 176 || fDeviceType == 4))
            address = AdvanceReadLocation(n) | kContinuation;
        if (selector == kSelectorBlock)
            SetReadLocation(n);
    }
    if (PieceSelector(selector)) {
        while (n > kPieceBytes) {
            {
                // The status poll and the read under the device's mutex: another thread's poll
                // would otherwise take the interface in the middle and fail the read.
                CMutexProtector hold(GetHWMutex());
                PollDeviceStatusNow();
                if (ReadVendorData(uint8_t(selector), address, kPieceBytes, out, false) != 0)
                    return -2;
            }
            out += kPieceBytes;
            room -= kPieceBytes;
            address += kPieceBytes;
            n -= kPieceBytes;
        }
    }
    const uint32_t maxBlock = uint32_t(std::max(MaxBlockSize(), 0));
    if (n > 0 && maxBlock == 0)
        return -2;
    uint8_t wire = selector == kSelectorFileTrimmed ? kSelectorFile : uint8_t(selector);
    uint32_t done = 0;
    bool firstBlock = true;
    std::unique_ptr<uint8_t[]> scratch;
    while (n > 0) {
        const uint32_t block = n < maxBlock ? RoundUp(n, 512) : maxBlock;
        uint8_t* target = out;
        if (block > room && flags == 0) {
            scratch = std::make_unique<uint8_t[]>(block);
            target = scratch.get();
        }
        // An asynchronous start answers 1 (started) or 0. A block that came short is a failed
        // read: the residual is taken while the device's mutex is still held since the read. The
        // status poll before it is under the mutex too, so that no other thread's read or poll
        // comes between (the interface refuses a second command while one runs).
        int32_t status = 0;
        uint32_t residual = 0;
        {
            CMutexProtector hold(GetHWMutex());
            PollDeviceStatusNow();
            status = ReadVendorData(wire, address, block, target, flags != 0);
            if (status == 0 && flags == 0 && fInterface && fInterface != kReleaseInterface)
                residual = fInterface->GetLastResidual();
        }
        if (flags != 0)
            return status == 0 || status == 1 ? flags : -2;
        if (status != 0 || residual != 0)
            return -2;
        const uint32_t used = std::min(block, n);
        if (target != out)
            std::memcpy(out, target, std::min(used, room));
        if (selector == kSelectorFileTrimmed && firstBlock && block < n) {
            uint32_t total = done + n;
            if (TrimTiffLength(out, block, &total))
                n = total > block ? total : block;
        }
        firstBlock = false;
        n -= std::min(used, n);
        done += used;
        out += std::min(used, room);
        room -= std::min(used, room);
        if (wire == kSelectorFile && n > 0) {
            if (fDeviceType != 4)
                return -2;
            // The first block's address names the file; later blocks carry the offset alone.
            address = kContinuation + done;
        } else {
            address += block;
        }
    }
    return 0;
}

bool CQuellmarinHW::TrimTiffLength(const uint8_t* data, uint32_t read, uint32_t* total)
{
    if (!data || !total || read <= 8)
        return false;
    if (data[0] != 'I' || data[1] != 'I' || data[2] != 42 || data[3] != 0)
        return false;
    const sTiffBytes tiff{data, true};
    const uint32_t ifd = tiff.U32(4);
    if (uint64_t(ifd) + 2 > read)
        return false;
    const uint32_t count = tiff.U16(ifd);
    // The entry table must lie inside the bytes read before it is walked.
    if (uint64_t(ifd) + 2 + 12ull * count > read)
        return false;
    bool haveOffset = false;
    bool haveCount = false;
    uint32_t offset = 0;
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = ifd + 2 + 12 * i;
        const uint16_t tag = tiff.U16(at);
        if (tag != kTagStripOffsets && tag != kTagStripByteCounts)
            continue;
        if (tiff.U16(at + 2) != 4 || tiff.U32(at + 4) != 1)
            break;
        if (tag == kTagStripOffsets) {
            offset = tiff.U32(at + 8);
            haveOffset = true;
        } else {
            bytes = tiff.U32(at + 8);
            haveCount = true;
        }
    }
    if (!haveOffset || !haveCount)
        return false;
    const uint64_t end = uint64_t(offset) + bytes;
    if (end >= *total)
        return false;
    *total = uint32_t(std::max<uint64_t>(read, end));
    return true;
}

// ---- Image headers and previews ----

bool CQuellmarinHW::ParseImageHeader(const uint8_t* data, uint32_t length, int32_t* id, uint32_t* stripOffset,
                                     uint32_t* stripLength, uint32_t* tag43Position, int32_t* tag43Value,
                                     double* exposureTime)
{
    if (id)
        *id = 0;
    if (stripOffset)
        *stripOffset = 0;
    if (stripLength)
        *stripLength = 0;
    if (tag43Position)
        *tag43Position = 0;
    if (tag43Value)
        *tag43Value = 0;
    if (exposureTime)
        *exposureTime = -1.0;
    if (!data || length < 8)
        return false;
    const sTiffBytes tiff{data, data[0] == 'I' && data[1] == 'I'};
    uint32_t offset = tiff.U32(4);
    if (uint64_t(offset) + 2 > length)
        return false;
    bool idFound = false;
    uint32_t idCount = 0;
    uint32_t idAt = 0;
    static constexpr uint16_t kLeadTags[3] = {kTagExif, kTagMakerNote, kTagLinkedImage};
    for (int32_t directory = 0; directory < 3; ++directory) {
        const uint32_t entries = tiff.U16(offset);
        if (uint64_t(offset) + 6 + 12ull * entries > length) {
            if (tag43Position)
                return false;
            break;
        }
        uint32_t next = 0;
        for (uint32_t i = 0; i < entries; ++i) {
            const uint32_t at = offset + 2 + 12 * i;
            const uint16_t tag = tiff.U16(at);
            const uint16_t type = tiff.U16(at + 2);
            const uint32_t count = tiff.U32(at + 4);
            const uint32_t valueAt = at + 8;
            if (tag == kLeadTags[directory]) {
                next = tiff.Value(type, valueAt);
                if (directory == 2) {
                    if (tag43Value)
                        *tag43Value = int32_t(next);
                    if (tag43Position)
                        *tag43Position = valueAt;
                }
            } else if (tag == kTagImageUniqueId) {
                idFound = true;
                idCount = count;
                idAt = count <= 4 ? valueAt : tiff.U32(valueAt);
            } else if (tag == kTagExposureTime && exposureTime) {
                const uint32_t rational = tiff.U32(valueAt);
                if (uint64_t(rational) + 8 <= length) {
                    const uint32_t denominator = tiff.U32(rational + 4);
                    if (denominator != 0)
                        *exposureTime = double(tiff.U32(rational)) / double(denominator);
                }
            } else if (directory == 0 && tag == kTagStripOffsets) {
                if (stripOffset)
                    *stripOffset = tiff.Value(type, valueAt);
            } else if (directory == 0 && tag == kTagStripByteCounts) {
                if (stripLength)
                    *stripLength = tiff.Value(type, valueAt);
            }
        }
        if (directory == 2 || next == 0 || uint64_t(next) + 2 > length)
            break;
        offset = next;
    }
    if (id && idFound) {
        if (uint64_t(idAt) + idCount > length)
            return false;
        uint32_t value = 0;
        for (uint32_t i = 0; i < idCount; ++i) {
            const int digit = HexDigit(data[idAt + i]);
            if (digit < 0)
                break;
            value = value << 4 | uint32_t(digit);
        }
        *id = int32_t(value);
    }
    return true;
}

int32_t CQuellmarinHW::ExchangeCachedPreview(uint8_t* data, uint32_t length)
{
    int32_t id = 0;
    int32_t linked = 0;
    uint32_t stripOffset = 0;
    uint32_t stripLength = 0;
    uint32_t position = 0;
    const bool walked = ParseImageHeader(data, length, &id, &stripOffset, &stripLength, &position, &linked, nullptr);
    const bool stripInside = uint64_t(stripOffset) + stripLength <= length;
    const bool known = walked && id != 0 && stripLength != 0 && position != 0 && linked != 0;
    if (!known || !stripInside || uint64_t(position) + 4 > length)
        return walked && stripInside ? 0 : -1;

    std::unique_ptr<uint8_t[]> copy;
    if (id < linked) {
        copy = std::make_unique<uint8_t[]>(stripLength);
        std::memcpy(copy.get(), data + stripOffset, stripLength);
    }
    tStateLock lock(fStateMutex);
    bool exchanged = false;
    // Only a strip of the same length is put in: a cached strip of another length is dropped.
    if (fPreviewCache && fPreviewCacheId == id && fPreviewCacheLength == stripLength) {
        std::memcpy(data + stripOffset, fPreviewCache.get(), stripLength);
        const uint32_t value = uint32_t(fPreviewCacheId);
        const bool little = data[0] == 'I' && data[1] == 'I';
        for (int32_t i = 0; i < 4; ++i)
            data[position + i] = uint8_t(little ? value >> (8 * i) : value >> (8 * (3 - i)));
        exchanged = true;
    }
    if (fPreviewCacheId <= id) {
        fPreviewCache.reset();
        fPreviewCacheId = 0;
        fPreviewCacheLength = 0;
    }
    if (copy) {
        fPreviewCache = std::move(copy);
        fPreviewCacheId = linked;
        fPreviewCacheLength = stripLength;
    }
    return exchanged ? 1 : 0;
}

int32_t CQuellmarinHW::ReadImageHeader(void* buffer, uint32_t size, int32_t entry, char kind)
{
    sImageSlotEntry slot;
    bool haveEntry = false;
    {
        tStateLock lock(fStateMutex);
        if (entry >= 0 && entry < fSlots.fCount) {
            slot = fSlots.fEntries[entry];
            haveEntry = true;
        }
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    const bool previewHeader = size > kPlainHeaderBytes;
    const uint32_t maxBlock = uint32_t(std::max(MaxBlockSize(), 0));
    const uint32_t firmware = GetFirmwareRevision();
    const bool newer = firmware >= 200 || fDeviceType == 4;
    std::string blocks;
    int32_t status = 0;
    bool valid = false;
    // One block of the header, read whole: a block the transfer moved short fails, since the
    // rest of the buffer would hold another header's bytes. The status poll, the read and its
    // residual go under the device's mutex, as the block reads take them.
    auto readBlock = [this](uint32_t address, uint32_t length, uint8_t* into) {
        CMutexProtector hold(GetHWMutex());
        PollDeviceStatusNow();
        if (ReadVendorData(kSelectorHeader, address, length, into, false) != 0)
            return false;
        return !fInterface || fInterface == kReleaseInterface || fInterface->GetLastResidual() == 0;
    };
    if (!bytes || !haveEntry || size == 0 || size >= 0xFF000000u || slot.fSlot < 0 || slot.fSlot >= 128) {
        status = -4;
    } else if (!newer) {
        if (size > maxBlock) {
            status = -4;
        } else {
            status = readBlock(uint32_t(slot.fSlot), size, bytes) ? 0 : -2;
            valid = status == 0 && previewHeader;
        }
    } else {
        if (fTimingLog)
            fTimingLog->MarkReadHeader(slot.fImageId);
        for (int32_t attempt = 0; attempt < 2; ++attempt) {
            status = 0;
            valid = false;
            blocks.clear();
            for (uint32_t offset = 0; offset < size;) {
                const uint32_t block = std::min(size - offset, maxBlock);
                if (block == 0) {
                    status = -2;
                    break;
                }
                const bool more = offset + block < size;
                const uint32_t address = (uint32_t(slot.fSlot) & 0x7F) | (more ? 0x80u : 0u) | (offset & 0xFFFF) << 8;
                char text[32];
                snprintf(text, sizeof text, " (%u %u)", address, block);
                blocks += text;
                if (!readBlock(address, block, bytes + offset)) {
                    status = -2;
                    break;
                }
                offset += block;
            }
            if (status != 0)
                continue;
            if (slot.fExposureTime == 0) {
                double exposure = -1.0;
                ParseImageHeader(bytes, size, nullptr, nullptr, nullptr, nullptr, nullptr, &exposure);
                if (exposure >= 0.001) {
                    slot.fExposureTime = uint32_t(std::lround(exposure * 1000.0));
                    tStateLock lock(fStateMutex);
                    for (int32_t i = 0; i < fSlots.fCount; ++i)
                        if (fSlots.fEntries[i].fImageId == slot.fImageId)
                            fSlots.fEntries[i].fExposureTime = slot.fExposureTime;
                }
            }
            if (!previewHeader)
                break;
            if (fDeviceType == 3 || fDeviceType == 4) {
                valid = true;
                break;
            }
            const int32_t exchanged = ExchangeCachedPreview(bytes, size);
            if (exchanged == 1) {
                valid = true;
            } else if (exchanged == -1 && attempt == 0) {
                continue;
            } else if (exchanged == 0 && firmware < 233) {
                // A header taken while at most one newer picture waits still shows this picture.
                CModePageMemory2 page;
                int32_t newerImages = 0;
                if (ReadModePage(page, kModePageMemory) == 0) {
                    for (int32_t i = 0; i < page.GetSlotCount(); ++i) {
                        sSlotRecord record;
                        if (i != slot.fSlot && page.GetSlot(i, record) && (record.fState == 1 || record.fState == 2) &&
                            int32_t(record.fImageId) > slot.fImageId)
                            ++newerImages;
                    }
                    valid = newerImages <= 1;
                }
            }
            break;
        }
    }
    const int32_t result = status == 0 && valid ? -9 : status;
    if (IsDebugKeySet("capturetiming") && gDebugManager)
        gDebugManager->Log("ReadImageHeader(%c) Time=%.3f slot: %d(%d %c%c%c%c) %d bytes prvValid=%c stat=%d%s", kind,
                           Now() / 1000.0, slot.fSlot, slot.fImageId, Flag(slot.fDone, 'P'),
                           Flag(slot.fPreviewRead, 'R'), Flag(slot.fFinished, 'F'), Flag(slot.fHeader, 'H'),
                           int32_t(size), valid ? 'T' : 'F', result, blocks.c_str());
    return result;
}

int32_t CQuellmarinHW::ReadImageHeaderBlock(void* buffer, bool* preview, int32_t kind)
{
    const bool wanted = preview && *preview;
    const int32_t status = ReadImageHeader(buffer, wanted ? fStorage.fHeaderSize : kPlainHeaderBytes, 0, char(kind));
    if (preview)
        *preview = status == -9;
    return status == -9 ? 0 : status;
}

// ---- Picture and live-video data ----

void CQuellmarinHW::AppendKeepingRecent(char* text, size_t size, const char* piece)
{
    size_t used = strnlen(text, size);
    if (used > 150) {
        std::memmove(text, text + 50, used - 50 + 1);
        used -= 50;
    }
    snprintf(text + used, size - used, "%s", piece);
}

void CQuellmarinHW::AppendPendingMessage(const char* text)
{
    tStateLock lock(fStateMutex);
    AppendKeepingRecent(fPendingMessage, sizeof fPendingMessage, text);
}

int32_t CQuellmarinHW::ReadData(void* buffer, int32_t* length, bool first, bool* last, bool async, bool preview)
{
    if (!length || !last)
        return -2;
    *length = std::clamp(*length, 0, kMaxReadLength);
    // Without a buffer only a read of no bytes is taken: it moves nothing (with the last flag set
    // it ends the picture, as a caller that gives a picture up asks).
    if (!buffer && *length != 0)
        return -2;
    if (fDataSource == 2)
        return ReadLiveVideoData(buffer, length, first, last, async);
    return ReadPictureData(buffer, length, first, last, async, preview);
}

int32_t CQuellmarinHW::ReadLiveVideoData(void* buffer, int32_t* length, bool first, bool* last, bool async)
{
    uint32_t n = uint32_t(*length);
    if (first) {
        CModePageLiveVideoCF page;
        if (ReadModePage(page, kModePageLiveVideo) == 0) {
            SetReadLocation(page.GetFrameLocation());
            fFrameRemaining = page.GetFrameBytes();
        } else {
            n = 0;
        }
        PollStatus(1, 500, nullptr);
        fLiveVideoPicturePending = 0;
    }
    if (n < fFrameRemaining) {
        n = RoundDown(n, 512);
    } else {
        // The back moves whole 512-byte units: the last one carries the frame's tail, which a
        // caller with room for the whole unit gets; a caller without that room gets the whole
        // units only.
        *last = true;
        n = RoundDown(std::min(n, RoundUp(fFrameRemaining, 512)), 512);
    }
    if (*last && IsDebugKeySet("livevideotimer") && gDebugManager)
        gDebugManager->Log("CQuellmarinHW::ReadData(%d %d @ %d first=%c last=%c) Time=%.3f", int32_t(fLiveVideoPictures),
                           int32_t(n), int32_t(GetReadLocation()), first ? 'T' : 'F', *last ? 'T' : 'F',
                           Now() / 1000.0);
    *length = int32_t(n);
    if (n == 0)
        return 0;
    fFrameRemaining -= std::min(n, fFrameRemaining);
    // A block that came short leaves the rest of the frame stale: the caller gets the bytes that
    // moved and a failed read. The residual is taken under the device's mutex, as the block reads
    // take it.
    int32_t status = 0;
    uint32_t residual = 0;
    {
        CMutexProtector hold(GetHWMutex());
        PollDeviceStatusNow();
        status = ReadVendorData(kSelectorLiveVideo, GetReadLocation(), n, buffer, async);
        if (status == 0 && !async && fInterface && fInterface != kReleaseInterface)
            residual = fInterface->GetLastResidual();
    }
    if (status != 0 && !(async && status == 1))
        return -2;
    if (residual != 0) {
        *length = int32_t(n - std::min(residual, n));
        return -2;
    }
    AdvanceReadLocation(n);
    return async ? 1 : 0;
}

int32_t CQuellmarinHW::ReadPictureData(void* buffer, int32_t* length, bool first, bool* last, bool async, bool preview)
{
    uint32_t n = uint32_t(*length);
    const uint32_t capacity = n;
    char text[200];
    snprintf(text, sizeof text, "RD(%d %c %c)", int32_t(n), first ? 'T' : 'F', *last ? 'T' : 'F');
    AppendPendingMessage(text);
    const bool timing = IsDebugKeySet("capturetiming");
    const uint32_t headerSize = fStorage.fHeaderSize;
    auto entryAt = [this](int32_t index) {
        tStateLock lock(fStateMutex);
        return index < fSlots.fCount ? fSlots.fEntries[index] : sImageSlotEntry();
    };

    // A preview kept while the previous block was read goes out first.
    if (buffer && preview && !first && fCachedPreview) {
        int32_t candidate = -1;
        int32_t candidateId = 0;
        {
            tStateLock lock(fStateMutex);
            for (int32_t i = 1; i < fSlots.fCount; ++i) {
                const int32_t id = fSlots.fEntries[i].fImageId;
                if (id > fLastDeliveredPreviewId && (candidate < 0 || id < candidateId)) {
                    candidate = i;
                    candidateId = id;
                }
            }
        }
        int32_t result = 0;
        const int32_t cachedId = fCachedPreviewId;
        if (candidate >= 0 && candidateId < cachedId) {
            if (capacity >= headerSize) {
                const int32_t status = ReadImageHeader(buffer, headerSize, candidate, char(99));
                result = status == 0 ? -16 : status;
                if (result == -16 || result == -9) {
                    fLastDeliveredPreviewId = candidateId;
                    *length = candidateId;
                }
            }
        } else if (uint32_t(fCachedPreviewLength) <= capacity) {
            std::memcpy(buffer, fCachedPreview.get(), size_t(fCachedPreviewLength));
            result = fCachedPreviewResult;
            *length = cachedId;
            fLastDeliveredPreviewId = cachedId;
            fCachedPreview.reset();
            fCachedPreviewId = 0;
            fCachedPreviewLength = 0;
        }
        if (timing && gDebugManager) {
            char head[96];
            snprintf(head, sizeof head, "ReadData(%d %s %c) cachedId=%d", int32_t(n), "prv", *last ? 'T' : 'F', cachedId);
            gDebugManager->Log("%s ri=%d st=%d id=%d", head, candidate, result, *length);
        }
        if (result != 0)
            return result;
    }

    const uint32_t now = Now();
    if (first)
        fFirstReadTime = now;
    std::string collected;
    char piece[96];
    snprintf(piece, sizeof piece, "ReadData(%d @ %u first=%c last=%c)", int32_t(n), GetReadLocation(),
             first ? 'T' : 'F', *last ? 'T' : 'F');
    collected = piece;

    const bool sizeKnown = fCaptureRecord.fDataLength != 0;
    uint32_t d = fCaptureRecord.fDataLength;
    bool previewPending = false;
    // The picture is still being stored in its slot: a read that has taken every byte stored so
    // far waits for more instead of ending the picture (which would free the slot and lose the
    // rest of it).
    bool stillStored = false;
    int32_t storedId = 0;
    // Why the slot's record shows this picture neither being stored nor with a final size: the
    // back dropped it or put another picture there, or the record could not be read; null when
    // it does show one or was not asked.
    const char* slotLost = nullptr;
    if (!sizeKnown) {
        const sImageSlotEntry reading = entryAt(0);
        d = reading.fCurrentSize;
        if (uint64_t(GetReadLocation()) + n > d) {
            sSlotRecord record;
            bool more = false;
            const bool recordRead = ReadFirstSlotRecord(&record, &more);
            if (recordRead) {
                if (record.fFinished) {
                    d = record.fCurrentSize;
                    fCaptureRecord.fDataLength = d;
                } else {
                    if (record.fState == 1 && reading.fImageId != 0 && int32_t(record.fImageId) == reading.fImageId) {
                        stillStored = true;
                        storedId = reading.fImageId;
                        d = std::max(d, record.fCurrentSize);
                    }
                    if (preview && more) {
                        previewPending = true;
                        collected += " lfP";
                    }
                }
            }
            if (!recordRead)
                slotLost = "its slot record could not be read";
            else if (!stillStored && !record.fFinished)
                slotLost = "its slot no longer holds it";
        }
    } else if (preview) {
        previewPending = fLastRemotePoll != 0 && now - fLastRemotePoll >= kRemotePollMs;
    }

    if (first && !previewPending) {
        fReadPending = 0;
        // The rate is this picture's: its bytes over its own read time, not over every picture
        // read since the driver started.
        RestartTransferTiming();
        {
            tStateLock lock(fStateMutex);
            if (fSlots.fCount > 0)
                fSlots.fEntries[0].fPreviewRead = 1;
            fPollRecord.fReadLocation = 0;
        }
        n = std::min(n, d);
    }

    if (previewPending && fRemotePolling) {
        if (fLastRemotePoll == 0 || Now() - fLastRemotePoll >= kRemotePollMs) {
            PollForRemoteExposures(true, nullptr);
            fLastRemotePoll = Now();
        }
        int32_t candidate = -1;
        int32_t candidates = 0;
        sImageSlotEntry chosen;
        {
            tStateLock lock(fStateMutex);
            for (int32_t i = 1; i < fSlots.fCount; ++i) {
                const sImageSlotEntry& e = fSlots.fEntries[i];
                if (e.fPreviewRead)
                    continue;
                ++candidates;
                if (candidate < 0 || e.fImageId < chosen.fImageId) {
                    candidate = i;
                    chosen = e;
                }
            }
            if (candidate >= 0 && chosen.fDone)
                fSlots.fEntries[candidate].fPreviewRead = 1;
        }
        if (buffer && candidate >= 0 && chosen.fDone && capacity >= headerSize) {
            const int32_t status = ReadImageHeader(buffer, headerSize, candidate, 'r');
            if (status == -9 || status == 0) {
                const int32_t result = status == 0 ? -16 : -9;
                if (candidates <= 1) {
                    *length = chosen.fImageId;
                    fLastDeliveredPreviewId = chosen.fImageId;
                    if (timing && gDebugManager)
                        gDebugManager->Log("%s prv=%d st=%d", collected.c_str(), chosen.fImageId, result);
                    return result;
                }
                fCachedPreview = std::make_unique<uint8_t[]>(headerSize);
                std::memcpy(fCachedPreview.get(), buffer, headerSize);
                fCachedPreviewId = chosen.fImageId;
                fCachedPreviewLength = int32_t(headerSize);
                fCachedPreviewResult = result;
            }
        }
    }

    const uint32_t location = GetReadLocation();
    n = location < d ? std::min(n, d - location) : 0;

    int32_t result = 0;
    bool finish = false;
    // A read of no bytes with the last flag set ends the picture, read to its end or not: its
    // slot goes back to the back.
    const bool close = capacity == 0 && *last;
    // A back that stops storing the picture partway would keep the read waiting for ever: once
    // its stored size has not grown for as long as the back is given after 0xE1, the read fails.
    const bool stalled = !close && stillStored && !fReadPending && location >= d && StoringStalled(storedId, d);
    // Such a picture read to the last byte the back had stored, short of its size, is not whole:
    // ending it here would hand the caller a cut picture as a complete one and free a slot that
    // may hold another picture by now. The read fails and the slot stays as the back has it.
    const uint32_t total = entryAt(0).fTotalSize;
    const bool cut = !close && slotLost != nullptr && !fReadPending && !*last && location >= d && total > d;
    if (close) {
        finish = true;
    } else if (cut) {
        if (gDebugManager)
            gDebugManager->Log("CQuellmarinHW::ReadData() image %d ended at %u of %u bytes: %s", entryAt(0).fImageId, d,
                               total, slotLost);
        collected += " - Lost";
        n = 0;
        result = -2;
    } else if (stalled) {
        if (gDebugManager)
            gDebugManager->Log("CQuellmarinHW::ReadData() image %d stopped at %u bytes, nothing more for %u ms",
                               storedId, d, Now() - fStoringSince);
        collected += " - Stalled";
        n = 0;
        result = -2;
    } else if (!fReadPending && ((!*last && (location < d || stillStored)) || sizeKnown)) {
        if (n == 0) {
            snprintf(piece, sizeof piece, " - Nothing %d", int32_t(d));
            collected += piece;
            finish = location >= d && sizeKnown;
        } else {
            n = RoundUp(n, 512);
            bool lastBlock = false;
            if (uint64_t(location) + n >= d || *last) {
                const sImageSlotEntry head = entryAt(0);
                if (!sizeKnown && head.fTotalSize > d)
                    lastBlock = false;
                else if (async)
                    fReadPending = 1;
                else
                    lastBlock = true;
            }
            const uint32_t address = GetFirmwareRevision() <= 132 ? 0 : location;
            const uint32_t started = Now();
            if (async)
                StartAsyncBlockTiming(started);
            const int32_t status = ReadDataBlock(kSelectorImage, buffer, int32_t(n), async ? 1 : 0, address);
            if (status < 0) {
                collected += " - Error";
                fReadPending = 0;
                result = -2;
            } else if (!async && TakeHeaderInPlaceOfData(static_cast<const uint8_t*>(buffer), n, length, &result)) {
                collected += " - Header";
                fReadPending = 0;
            } else if (!async) {
                CountBlockRead(n, Now() - started);
                if (lastBlock) {
                    collected += EndPictureRead(false) ? " - LastClearSlot" : " - LastKeepSlot";
                    *last = true;
                }
            } else {
                AdvanceReadLocation(n);
                collected += " - Pending";
                result = 1;
            }
        }
    } else {
        finish = true;
    }
    if (finish) {
        EndBlockTiming(fReadPending != 0);
        fReadPending = 0;
        n = 0;
        const int32_t slot = entryAt(0).fSlot;
        snprintf(piece, sizeof piece, EndPictureRead(close) ? " - cSlot %d" : " - kSlot %d", slot);
        collected += piece;
        *last = true;
    }
    if (double rate = 0.0; UpdateTransferRate(rate)) {
        snprintf(piece, sizeof piece, " %d/sec", int32_t(rate));
        collected += piece;
    }
    if (timing && gDebugManager && (first || *last || result >= 2)) {
        snprintf(piece, sizeof piece, " Time=%.3f", (Now() - fFirstReadTime) / 1000.0);
        collected += piece;
        gDebugManager->Log("%s", collected.c_str());
    }
    if (*last && fTimingLog)
        fTimingLog->MarkRead(entryAt(0).fImageId, int32_t(fFirstReadTime));
    if (result == -9 || result == -16) {
        snprintf(text, sizeof text, "%d H", *length);
        AppendPendingMessage(text);
        return result;
    }
    *length = int32_t(n);
    snprintf(text, sizeof text, "%d %c", int32_t(n), *last ? 'T' : 'F');
    AppendPendingMessage(text);
    return result;
}

bool CQuellmarinHW::TakeHeaderInPlaceOfData(const uint8_t* data, uint32_t length, int32_t* outLength, int32_t* result)
{
    // A back that answers a data read with the header block of another image it holds: the block
    // goes to the caller as that image's preview and the data is read again from where it was.
    if (length < 8 || !((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                        (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42)))
        return false;
    int32_t id = 0;
    uint32_t stripOffset = 0;
    uint32_t stripLength = 0;
    if (!ParseImageHeader(data, length, &id, &stripOffset, &stripLength, nullptr, nullptr, nullptr) || id == 0)
        return false;
    tStateLock lock(fStateMutex);
    if (fSlots.fCount == 0 || fSlots.fEntries[0].fImageId == id)
        return false;
    for (int32_t i = 1; i < fSlots.fCount; ++i) {
        if (fSlots.fEntries[i].fImageId != id)
            continue;
        fSlots.fEntries[i].fPreviewRead = 1;
        fLastDeliveredPreviewId = id;
        *outLength = id;
        *result = stripLength != 0 && uint64_t(stripOffset) + stripLength <= length ? -9 : -16;
        return true;
    }
    return false;
}

// ---- Calibration ----

int32_t CQuellmarinHW::ReadCalibrationHeader(void* buffer, int32_t* length, int32_t kind, CProgress* progress)
{
    const uint32_t capacity = length ? uint32_t(std::max(*length, 0)) : 0;
    if (length)
        *length = 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    uint32_t total = 0xFFFFFFFFu;
    uint32_t piece = 0;
    const uint32_t unit = uint32_t(std::max(GetTransferUnit(), 0));
    const uint32_t size = uint32_t(std::max(GetTransferSize(), 0));
    auto fail = [&](int32_t status) {
        fprintf(stderr, "ReadCalibrationHeader(%d / %d / %d) %d %d %d %d\n", int32_t(done), int32_t(capacity),
                int32_t(total), status, int32_t(unit), int32_t(size), int32_t(piece));
        return status;
    };
    if (unit == 0 || size == 0 || !bytes)
        return fail(-2);
    const bool second = fDeviceType == 3 || fDeviceType == 4 ||
                        ((kind == 0 || kind == 2 || kind == 4) && SupportsFeature(0x800000));
    const uint8_t selector = second ? kSelectorCalibration2 : kSelectorCalibration;
    while (done < capacity && done < total) {
        piece = size;
        if (uint64_t(done) + piece > total || done + piece > capacity) {
            // The block's end is read in whole units; a unit past the total is read when the
            // buffer has room for it, so that no byte of the block is left behind.
            const uint32_t toTotal = total - done;
            const uint32_t toCapacity = capacity - done;
            piece = std::min(piece, RoundDown(toCapacity, unit));
            if (toTotal < piece)
                piece = std::min(RoundUp(toTotal, unit), RoundDown(toCapacity, unit));
        }
        if (piece < unit)
            break;
        const int32_t status = ReadDataBlock(selector, bytes + done, int32_t(piece), 0, done);
        if (status != 0)
            return fail(status);
        const bool firstPiece = done == 0;
        done += piece;
        if (firstPiece && piece >= 512 && kind != 1 && kind != 2) {
            const bool magic = (bytes[0] == 'G' || bytes[0] == 'H') && bytes[1] == 'A' && bytes[2] == 'I' && bytes[3] == 'N';
            if (!magic || bytes[32] < 6 || bytes[33] != 0)
                return fail(-2);
            if (kind == 0) {
                total = LittleEndian32(bytes + 4);
            } else if (kind == 3 || kind == 4) {
                const uint32_t a = LittleEndian32(bytes + 92);
                const uint32_t b = LittleEndian32(bytes + 228);
                total = b != 0 && a > capacity && a > b ? b : a;
            }
        }
        if (progress) {
            const uint32_t whole = std::min(total, capacity);
            progress->SetFraction(whole == 0 ? 1.0 : std::min(1.0, double(done) / double(whole)));
        }
    }
    if (done > total && kind != 4)
        done = total;
    if (length)
        *length = int32_t(done);
    return 0;
}

int32_t CQuellmarinHW::WriteCalibrationData(uint32_t address, int32_t code, const void* data, int32_t* length)
{
    if (!length || *length <= 0 || code != kSelectorCalibration || !data)
        return -2;
    return SendDataCommandAndWait(kSelectorCalibration2, address, uint32_t(*length), data) == 0 ? 0 : -2;
}

int32_t CQuellmarinHW::WriteCalibrationBlock(const void* data, int32_t length, CProgress* progress)
{
    const uint32_t pieceSize = uint32_t(std::max(GetTransferSize(), 0));
    const uint32_t unit = uint32_t(std::max(GetTransferUnit(), 0));
    if (!data || length <= 0 || pieceSize == 0 || unit == 0)
        return -2;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint32_t total = uint32_t(length);
    uint32_t offset = 0;
    while (offset < total) {
        const uint32_t remaining = total - offset;
        int32_t n = int32_t(pieceSize);
        if (remaining < pieceSize) {
            if (total > kLargeCalibration) {
                // The tail of a large block goes out as a whole unit, padded with zeros.
                const uint32_t rounded = RoundUp(remaining, unit);
                auto tail = std::make_unique<uint8_t[]>(rounded);
                std::memset(tail.get(), 0, rounded);
                std::memcpy(tail.get(), bytes + offset, remaining);
                n = int32_t(rounded);
                const int32_t status = WriteCalibrationData(offset, kSelectorCalibration, tail.get(), &n);
                AwaitReady(kCalibrationWaitMs, false);
                if (progress)
                    progress->SetFraction(1.0);
                return status;
            }
            n = int32_t(RoundDown(remaining, unit));
            if (n == 0)
                break;
        }
        const int32_t status = WriteCalibrationData(offset, kSelectorCalibration, bytes + offset, &n);
        AwaitReady(kCalibrationWaitMs, false);
        if (status != 0)
            return status;
        offset += uint32_t(n);
        if (progress)
            progress->SetFraction(double(offset) / double(total));
    }
    return 0;
}

// ---- Log, flush, diagnostic and transfer sizes ----

std::unique_ptr<char[]> CQuellmarinHW::ReadCameraLog(int32_t* length)
{
    const uint32_t wanted = length ? uint32_t(std::max(*length, 0)) : 0;
    if (length)
        *length = 0;
    if (!SupportsFeature(2048))
        return nullptr;
    CModePageStatus2 page(true);
    if (ReadStatusPage(page) != 0)
        return nullptr;
    uint32_t size = page.GetUsedLength() <= 50 ? 0 : RoundDown(page.GetCameraLogLength(), 512);
    // The length comes from the device: never allocate more than a log can sensibly hold.
    if (size > kMaxLogBytes) {
        if (gDebugManager)
            gDebugManager->Log("CQuellmarinHW::ReadCameraLog() log length %u cut to %u", size, kMaxLogBytes);
        size = kMaxLogBytes;
    }
    if (size == 0 || size < wanted)
        return nullptr;
    auto memory = std::make_unique<char[]>(size + 520);
    const uintptr_t at = reinterpret_cast<uintptr_t>(memory.get());
    char* aligned = memory.get() + (512 - at % 512) % 512;
    PollDeviceStatusNow();
    if (ReadVendorData(kSelectorLog, 0, size, aligned, false) != 0)
        return nullptr;
    aligned[size] = 0;
    std::memmove(memory.get(), aligned, size + 1);
    if (length)
        *length = int32_t(size);
    return memory;
}

void CQuellmarinHW::FlushReadCache(uint32_t value)
{
    if (GetReadLocation() >= value || GetFirmwareRevision() <= 187 || fDeviceType == 4)
        return;
    PollDeviceStatusNow();
    uint8_t none = 0;
    ReadVendorData(kSelectorContinuous, 0, 0, &none, false);
}

int32_t CQuellmarinHW::SendDiagnostic(int32_t kind)
{
    if (kind != 3)
        return -8;
    if (!fInterface)
        return -2;
    int16_t result = 0;
    {
        const uint8_t block[6] = {0x1D, 0x00, 0x05, 0x00, 0x00, 0x00};
        TraceCommandBytes(0x1D, 0x00, 0x05, 0x00);
        CCameraHWLock lock(*this);
        if (lock.Failed())
            return -2;
        std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
        std::memcpy(fCommandBlock, block, sizeof(block));
        result = fInterface->SendCommand(fCommandBlock, 0, nullptr, false);
    }
    if (result != 0)
        return -2;
    return AwaitReady(kDiagnosticWaitMs, false);
}

int32_t CQuellmarinHW::GetTransferUnit()
{
    CModePageDeviceID2 page;
    return ReadModePage(page, kModePageDeviceID) == 0 ? int32_t(page.GetTransferUnit()) : 0;
}

int32_t CQuellmarinHW::GetTransferUnitCount()
{
    CModePageDeviceID2 page;
    return ReadModePage(page, kModePageDeviceID) == 0 ? int32_t(page.GetTransferUnitCount()) : 0;
}

int32_t CQuellmarinHW::GetTransferSize()
{
    const int32_t unit = GetTransferUnit();
    if (unit <= 0)
        return 0;
    const int32_t blocks = std::max(MaxBlockSize(), 0) / unit;
    return fDeviceType == 4 && blocks > 1 ? unit : blocks * unit;
}

double CQuellmarinHW::GetTransferRate()
{
    // The readers stop at the data length, so no later read adds the time of the last
    // asynchronous block: it counts once the transport has seen it complete.
    tStateLock lock(fStateMutex);
    if (CountCompletedBlock() && fReadTime > 0)
        fTransferRate = double(fPollRecord.fReadLocation) * 1000.0 / double(fReadTime);
    return fTransferRate;
}

void CQuellmarinHW::SetReadOffset(uint32_t offset)
{
    SetReadLocation(offset);
}

// ---- The read position and the transfer timing ----

void CQuellmarinHW::SetReadLocation(uint32_t location)
{
    tStateLock lock(fStateMutex);
    fPollRecord.fReadLocation = location;
}

uint32_t CQuellmarinHW::AdvanceReadLocation(uint32_t n)
{
    tStateLock lock(fStateMutex);
    const uint32_t location = fPollRecord.fReadLocation;
    fPollRecord.fReadLocation += n;
    return location;
}

void CQuellmarinHW::RestartTransferTiming()
{
    tStateLock lock(fStateMutex);
    fReadTime = 0;
    fReadStart = 0;
    fCompletionTime.store(0);
}

bool CQuellmarinHW::CountCompletedBlock()
{
    const uint32_t done = fCompletionTime.load();
    if (fReadStart == 0 || done == 0 || int32_t(done - fReadStart) <= 0)
        return false;
    fReadTime += done - fReadStart;
    fReadStart = 0;
    fCompletionTime.store(0);
    return true;
}

void CQuellmarinHW::StartAsyncBlockTiming(uint32_t started)
{
    tStateLock lock(fStateMutex);
    CountCompletedBlock();
    fReadStart = started;
    fCompletionTime.store(0);
    SetAsyncDoneTime(&fCompletionTime);
}

void CQuellmarinHW::CountBlockRead(uint32_t n, uint32_t elapsed)
{
    tStateLock lock(fStateMutex);
    fPollRecord.fReadLocation += n;
    fReadTime += elapsed;
}

void CQuellmarinHW::EndBlockTiming(bool pending)
{
    tStateLock lock(fStateMutex);
    if (pending)
        CountCompletedBlock();
    fReadStart = 0;
    fCompletionTime.store(0);
}

bool CQuellmarinHW::UpdateTransferRate(double& rate)
{
    tStateLock lock(fStateMutex);
    if (fReadTime == 0)
        return false;
    fTransferRate = double(fPollRecord.fReadLocation) * 1000.0 / double(fReadTime);
    rate = fTransferRate;
    return true;
}
