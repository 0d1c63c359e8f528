/*
 * Reads mode pages from a device into an owned buffer, gives access to their fields and writes
 * them back. The buffer holds a parameter header followed by the page, and field offsets count
 * from the end of that header. ReadPage goes through ReadOnce, which first asks for the length
 * when it is not fixed, then sizes the buffer and fetches the page; the setters change only the
 * buffer until WritePage sends it. fUsedLength says how much of the buffer counts and fCapacity
 * how much was allocated, and field access is checked against both.
 */
#include "UModePage.h"

#include "UDebugManager.h"
#include "UHWInterface.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t kModeSense = 0x5A;
constexpr uint8_t kModeSelect = 0x55;
constexpr uint8_t kSaveFlag = 0x10;
constexpr uint16_t kProbeAlsoGood = 0xE112;
constexpr uintptr_t kMemoryPage = 4096;
constexpr int kPlacementAttempts = 3;

uint8_t* DefaultAllocate(size_t bytes)
{
    // The nothrow form gives null on failure, which the callers test for; a replacement allocator
    // has to report failure the same way.
    return new (std::nothrow) uint8_t[bytes];
}

void DefaultRelease(uint8_t* block)
{
    delete[] block;
}

std::atomic<uint8_t* (*)(size_t)> gAllocate{&DefaultAllocate};
std::atomic<void (*)(uint8_t*)> gRelease{&DefaultRelease};

uint32_t GetLE16(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8;
}

void PutLE16(uint8_t* bytes, uint32_t value)
{
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
}

// The page code and the selector travel in the top two bytes of the block's address field.
uint32_t PageAddress(uint8_t code, uint8_t selector)
{
    return uint32_t(code) << 24 | uint32_t(selector) << 16;
}

// Little-endian value of `width` bytes.
uint64_t ReadLE(const uint8_t* bytes, uint32_t width)
{
    uint64_t value = 0;
    // Starts at the highest byte, so the bytes 0x34 0x12 give 0x12 first and then 0x1234.
    for (uint32_t i = width; i-- > 0;)
        value = value << 8 | bytes[i];
    return value;
}

void WriteLE(uint8_t* bytes, uint32_t width, uint64_t value)
{
    for (uint32_t i = 0; i < width; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

bool Straddles(const uint8_t* block, uint32_t bytes)
{
    const uintptr_t first = reinterpret_cast<uintptr_t>(block);
    // Compares the memory pages of the first and last byte: 10 bytes at address 4090 end at 4099
    // and straddle, 4096 bytes at address 4096 do not. More than 4096 bytes always straddle.
    return bytes > 0 && first / kMemoryPage != (first + bytes - 1) / kMemoryPage;
}

} // namespace

CModePage::CModePage(uint8_t pageCode, uint32_t fixedLength) : fPageCode(pageCode), fFixedLength(fixedLength)
{
    // A page of known length gets its zeroed buffer at once, so its fields can be set without
    // reading the page first.
    if (fFixedLength != 0)
        SetUsedLength(fFixedLength + kParameterHeaderLength);
}

CModePage::~CModePage()
{
    Release();
}

sModePageAllocator CModePage::GetAllocator()
{
    return sModePageAllocator{gAllocate.load(), gRelease.load()};
}

// A null member selects the default function. Blocks are released with the function set at that
// moment, not the one set when they were allocated, so change the allocator only while no page
// holds a buffer, or keep the two pairs compatible.
sModePageAllocator CModePage::SetAllocator(const sModePageAllocator& allocator)
{
    const sModePageAllocator previous = GetAllocator();
    gAllocate = allocator.fAllocate ? allocator.fAllocate : &DefaultAllocate;
    gRelease = allocator.fRelease ? allocator.fRelease : &DefaultRelease;
    return previous;
}

void CModePage::Release()
{
    if (fData)
        gRelease.load()(fData);
    fData = nullptr;
    fCapacity = 0;
}

uint32_t CModePage::CapacityFor(uint32_t n) const
{
    // An odd fixed length is rounded up, because ReadOnce transfers an even number of bytes.
    if (fFixedLength != 0)
        return fFixedLength + (fFixedLength & 1) + kParameterHeaderLength;
    // Steps of 2048 bytes, always above n: 100 gives 2048, and both 2048 and 3000 give 4096. The
    // mask drops the bits above 15, so this holds for n below 65536.
    return (n & 0xF800) + 2048;
}

bool CModePage::Reallocate(uint32_t n, bool keepUsedBytes)
{
    // The rule's capacity, but never less than the even transfer of n bytes: a caller may ask a
    // fixed-length page for more than its length.
    const uint32_t capacity = std::max(CapacityFor(n), n + (n & 1));
    uint8_t* block = gAllocate.load()(capacity);
    // The old buffer has not been touched yet, so a failure here leaves the page as it was.
    if (!block) {
        DebugMessage("Mode page 0x%02x: no buffer of %u bytes", fPageCode, capacity);
        return false;
    }
    std::memset(block, 0, capacity);
    if (keepUsedBytes && fData)
        std::memcpy(block, fData, std::min(fUsedLength, capacity));
    Release();
    fData = block;
    fCapacity = capacity;
    return true;
}

int32_t CModePage::SetUsedLength(uint32_t n)
{
    // When the buffer cannot grow, the old length stays together with the old buffer.
    if (!fData || fCapacity < n)
        if (!Reallocate(n, true))
            return 0;
    fUsedLength = n;
    return 0;
}

// Takes the length that the last probe or write left in fHeader. Afterwards ReadOnce skips its
// probe. The page contents held so far are dropped, and the new buffer is zero until the next
// read.
void CModePage::FixLengthFromDevice()
{
    if (fFixedLength != 0)
        return;
    const uint32_t length = GetLE16(fHeader);
    if (length == 0 || length + kParameterHeaderLength >= kMaxTransferLength)
        return;                                 // no probe has measured the page
    fFixedLength = length;
    // Releasing first makes SetUsedLength allocate by the fixed-length rule instead of keeping the
    // larger block, and the zero length keeps old bytes from counting if that allocation fails.
    Release();
    fUsedLength = 0;
    SetUsedLength(fFixedLength + kParameterHeaderLength);
}

void CModePage::PlaceWithinMemoryPage()
{
    if (!fData || !Straddles(fData, fCapacity))
        return;
    // Unsuitable blocks are held until the search ends, since an allocator could otherwise hand
    // out the same block again.
    uint8_t* rejected[kPlacementAttempts] = {};
    int rejectedCount = 0;
    uint8_t* placed = nullptr;
    for (int attempt = 0; attempt < kPlacementAttempts && !placed; ++attempt) {
        uint8_t* block = gAllocate.load()(fCapacity);
        if (!block)
            break;
        if (Straddles(block, fCapacity))
            rejected[rejectedCount++] = block;
        else
            placed = block;
    }
    for (int i = 0; i < rejectedCount; ++i)
        gRelease.load()(rejected[i]);
    // Placement is only an attempt: without a suitable block the page keeps its present buffer and
    // stays usable.
    if (!placed)
        return;
    std::memcpy(placed, fData, fCapacity);
    gRelease.load()(fData);
    fData = placed;
}

uint32_t CModePage::GetModeDataLength() const
{
    return fData && fUsedLength >= 2 ? GetLE16(fData) : 0;
}

// ---------------------------------------------------------------------------------------------

int16_t CModePage::ReadPage(CHWInterface* transport, uint8_t selector)
{
    if (!transport)
        return 0;
    bool failed = false;
    // Selector 0 means selector 1 first and then 2. The second try is a call with selector 2, so
    // it cannot repeat itself, and ReadFailed is called only after the last try.
    const int16_t result = ReadOnce(transport, selector == 0 ? 1 : selector, failed);
    // A transfer that succeeds but reports a mode data length of 0 counts as no page. The result
    // can therefore be 0 although ReadFailed was called.
    if (!failed && GetModeDataLength() != 0)
        return result;
    if (selector == 0)
        return ReadPage(transport, 2);
    ReadFailed();
    return result;
}

int16_t CModePage::ReadOnce(CHWInterface* transport, uint8_t selector, bool& failed)
{
    // Stays true on each early return, including the 0 for an empty page, so ReadPage does not
    // take such a result for a page that was read.
    failed = true;
    uint32_t n = fFixedLength + kParameterHeaderLength;
    if (fFixedLength == 0) {
        std::memset(fHeader, 0, sizeof(fHeader));
        const int16_t probe = transport->BuildAndSend(kModeSense, PageAddress(fPageCode, selector), kProbeLength,
                                                      fHeader, false, 0);
        if (probe == 0) {
            // A send can answer 0 while the device status still tells of a failure; good and busy
            // are let through to the length check.
            const uint16_t status = transport->GetStatus();
            if (status != CHWInterface::kStatusGood && status != CHWInterface::kStatusBusy)
                return -1;
        } else if (uint16_t(probe) != kProbeAlsoGood) {
            return probe;
        }
        const uint32_t length = GetLE16(fHeader);
        if (length == 0)
            return 0;                           // the page is empty
        n = length + kParameterHeaderLength;
    }
    // Capacities are 16-bit: the back claims more than any page buffer holds.
    if (n >= kMaxTransferLength) {
        DebugMessage("Mode page 0x%02x: the back reports %u bytes, more than a page buffer holds", fPageCode, n);
        return -1;
    }
    // The transfer is rounded up to an even count, 33 bytes become 34, but fUsedLength keeps 33,
    // so the field methods do not reach the padding byte.
    const uint32_t allocation = n + (n & 1);
    if (!fData || fCapacity < allocation) {
        Release();
        fUsedLength = 0;
        if (!Reallocate(n, false))
            return -1;
    }
    fUsedLength = n;
    const int16_t result =
        transport->BuildAndSend(kModeSense, PageAddress(fPageCode, selector), allocation, fData, false, 0);
    failed = result != 0;
    return result;
}

int16_t CModePage::WritePage(CHWInterface* transport, uint8_t selector, bool save)
{
    // Answers 1 without sending anything. The minimum length also matters for the unsigned
    // subtractions below, which would wrap for a very short page.
    if (!transport || !fData || fUsedLength < kProbeLength)
        return 1;
    uint8_t header[11] = {};
    PutLE16(header, fUsedLength - kParameterHeaderLength);
    header[5] = 1;
    header[8] = fPageCode;
    // The count of bytes after this field: a used length of 139 gives 128, stored as 0x80 0x00.
    PutLE16(header + 9, fUsedLength - 11);
    // Overwrites the first 11 bytes of the buffer, whatever the device had sent there; the page
    // contents behind them go out as they stand.
    std::memcpy(fData, header, sizeof(header));
    std::memcpy(fHeader, header, sizeof(header));
    // Selector 2 with saving gives 0x12, which PageAddress and BuildAndSend place in byte 3 of the
    // block.
    const uint8_t flags = uint8_t(selector | (save ? kSaveFlag : 0));
    return transport->BuildAndSend(kModeSelect, PageAddress(0, flags), fUsedLength, fData, false, 1);
}

// ---------------------------------------------------------------------------------------------

uint32_t CModePage::PageBytes() const
{
    return fUsedLength > kParameterHeaderLength ? fUsedLength - kParameterHeaderLength : 0;
}

bool CModePage::HoldsField(uint32_t pageOffset, uint32_t width) const
{
    // The sum is made in 64 bits so that a huge offset cannot wrap into range. A field must fit
    // completely: with 16 page bytes, Get32(12) reads the last four and Get32(13) answers 0.
    return fData && uint64_t(pageOffset) + width + kParameterHeaderLength <= std::min(fUsedLength, fCapacity);
}

uint8_t CModePage::GetByte(uint32_t pageOffset) const
{
    return HoldsField(pageOffset, 1) ? fData[kParameterHeaderLength + pageOffset] : 0;
}

uint16_t CModePage::Get16(uint32_t pageOffset) const
{
    return HoldsField(pageOffset, 2) ? uint16_t(ReadLE(fData + kParameterHeaderLength + pageOffset, 2)) : 0;
}

uint32_t CModePage::Get24(uint32_t pageOffset) const
{
    return HoldsField(pageOffset, 3) ? uint32_t(ReadLE(fData + kParameterHeaderLength + pageOffset, 3)) : 0;
}

uint32_t CModePage::Get32(uint32_t pageOffset) const
{
    return HoldsField(pageOffset, 4) ? uint32_t(ReadLE(fData + kParameterHeaderLength + pageOffset, 4)) : 0;
}

uint64_t CModePage::Get64(uint32_t pageOffset) const
{
    return HoldsField(pageOffset, 8) ? ReadLE(fData + kParameterHeaderLength + pageOffset, 8) : 0;
}

void CModePage::SetByte(uint32_t pageOffset, uint8_t value)
{
    // A field outside the page is ignored without notice, here and in the wider setters, so the
    // page needs its length before its fields are set.
    if (HoldsField(pageOffset, 1))
        fData[kParameterHeaderLength + pageOffset] = value;
}

void CModePage::Set16(uint32_t pageOffset, uint16_t value)
{
    if (HoldsField(pageOffset, 2))
        WriteLE(fData + kParameterHeaderLength + pageOffset, 2, value);
}

void CModePage::Set24(uint32_t pageOffset, uint32_t value)
{
    if (HoldsField(pageOffset, 3))
        WriteLE(fData + kParameterHeaderLength + pageOffset, 3, value);
}

void CModePage::Set32(uint32_t pageOffset, uint32_t value)
{
    if (HoldsField(pageOffset, 4))
        WriteLE(fData + kParameterHeaderLength + pageOffset, 4, value);
}

void CModePage::Set64(uint32_t pageOffset, uint64_t value)
{
    if (HoldsField(pageOffset, 8))
        WriteLE(fData + kParameterHeaderLength + pageOffset, 8, value);
}

void CModePage::GetBytes(uint32_t pageOffset, void* target, uint32_t count) const
{
    // All or nothing: a range that runs past the page gives zeros for the whole target, not the
    // part that exists.
    if (HoldsField(pageOffset, count))
        std::memcpy(target, fData + kParameterHeaderLength + pageOffset, count);
    else
        std::memset(target, 0, count);
}

void CModePage::SetBytes(uint32_t pageOffset, const void* source, uint32_t count)
{
    if (HoldsField(pageOffset, count))
        std::memcpy(fData + kParameterHeaderLength + pageOffset, source, count);
}
