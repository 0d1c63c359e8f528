#include "URawTiffHeader.h"

#include "UAlignedBuffer.h"
#include "UDateTime.h"
#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"
#include "UMutex.h"
#include "UParallelSlices.h"
#include "USafeString.h"
#include "UStream.h"
#include "USystemHelpers.h"
#include "UTiffTags.h"
#include "UTiffValues.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr bool IsValidSlot(int32_t slot)
{
    return slot >= 0 && slot < kRawIfdSlotCount;
}

constexpr bool IsIntegerType(int32_t type)
{
    return type == eTiffByte || type == eTiffShort || type == eTiffLong || type == eTiffSByte || type == eTiffSShort
        || type == eTiffSLong;
}

constexpr bool IsRationalType(int32_t type)
{
    return type == eTiffRational || type == eTiffSRational;
}

// Element `index` of an integer value, widened by the type's signedness.
int64_t ReadElement(const uint8_t* bytes, int32_t type, uint32_t index)
{
    switch (type) {
    case eTiffSByte:
        return int8_t(bytes[index]);
    case eTiffShort: {
        uint16_t v;
        std::memcpy(&v, bytes + 2 * size_t(index), 2);
        return v;
    }
    case eTiffSShort: {
        int16_t v;
        std::memcpy(&v, bytes + 2 * size_t(index), 2);
        return v;
    }
    case eTiffLong:
    case kTiffTypeIfd: {
        uint32_t v;
        std::memcpy(&v, bytes + 4 * size_t(index), 4);
        return v;
    }
    case eTiffSLong: {
        int32_t v;
        std::memcpy(&v, bytes + 4 * size_t(index), 4);
        return v;
    }
    default:
        return bytes[index];
    }
}

// Stores the low bytes of `value` as element `index` of the type.
void WriteElement(uint8_t* bytes, int32_t type, uint32_t index, int64_t value)
{
    switch (RawTiffTypeSize(uint32_t(type))) {
    case 1:
        bytes[index] = uint8_t(value);
        break;
    case 2: {
        const uint16_t v = uint16_t(value);
        std::memcpy(bytes + 2 * size_t(index), &v, 2);
        break;
    }
    default: {
        const uint32_t v = uint32_t(value);
        std::memcpy(bytes + 4 * size_t(index), &v, 4);
        break;
    }
    }
}

// Rounds half away from zero.
double RoundHalfAway(double value)
{
    return std::round(value);
}

// The rational pair at `index` of loaded rational data.
void ReadPair(const void* data, uint32_t index, uint32_t& numerator, uint32_t& denominator)
{
    uint32_t pair[2];
    std::memcpy(pair, static_cast<const uint8_t*>(data) + 8 * size_t(index), 8);
    numerator = pair[0];
    denominator = pair[1];
}

double PairValue(int32_t type, uint32_t numerator, uint32_t denominator)
{
    if (denominator == 0)
        return 0;
    if (type == eTiffSRational)
        return double(int32_t(numerator)) / double(int32_t(denominator));
    return double(numerator) / double(denominator);
}

// Reduces n/d (d > 0) to parts of at most 32,767 that come closest to its ratio. A ratio of at
// least 1.5 tries every denominator that keeps the numerator in range; a smaller one tries the
// fractions (h + f) / h nearest to it for f = 1, 2, ..., which is where the close ones lie.
// Ties keep the first candidate. A ratio whose numerator cannot fit over any denominator
// becomes its rounded value over 1.
void ReduceFraction(uint32_t n, uint32_t d, uint32_t& numerator, uint32_t& denominator)
{
    if (n % d == 0) {
        numerator = n / d;
        denominator = 1;
        return;
    }
    if (n < d) {
        ReduceFraction(d, n, denominator, numerator);
        return;
    }
    const double b = double(n) / double(d);
    double bestError = std::numeric_limits<double>::infinity();
    uint32_t bestN = 0, bestD = 0;
    const auto consider = [&](double num, double den) {
        const double error = std::fabs(b - num / den);
        if (error < bestError) {
            bestError = error;
            bestN = uint32_t(num);
            bestD = uint32_t(den);
        }
    };
    if (b < 1.5) {
        for (double f = 1;; ++f) {
            const double h = RoundHalfAway(f / (b - 1));
            if (h + f > 32767)
                break;
            consider(h + f, h);
        }
    } else {
        for (double den = std::floor(32767 / b); den >= 1; --den)
            consider(RoundHalfAway(b * den), den);
    }
    if (bestD == 0) {
        bestN = uint32_t(std::min(RoundHalfAway(b), 4294967295.0));
        bestD = 1;
    }
    numerator = bestN;
    denominator = bestD;
}

// The value of a tag's value field whose bytes are these.
uint32_t FieldOf(const void* bytes, size_t length)
{
    uint32_t field = 0;
    std::memcpy(&field, bytes, std::min<size_t>(length, 4));
    return field;
}

std::atomic<int32_t> gFailBufferAllocations{0};
std::atomic<CCaptureIdCache*> gSharedCaptureIdCache{nullptr};
}   // namespace

// ---- CRawTiffTag ----

CRawTiffTag::CRawTiffTag(const CRawTiffTag& other)
    : fTag(other.fTag), fType(other.fType), fCount(other.fCount), fValue(other.fValue)
{
    if (other.fOwned && other.fData) {
        fData = CopyData(other.fData, other.GetSize());
        fOwned = fData != nullptr;
    }
}

CRawTiffTag& CRawTiffTag::operator=(const CRawTiffTag& other)
{
    if (this != &other) {
        CRawTiffTag copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CRawTiffTag::CRawTiffTag(CRawTiffTag&& other) noexcept
    : fTag(other.fTag), fType(other.fType), fCount(other.fCount), fValue(other.fValue), fData(other.fData),
      fOwned(other.fOwned)
{
    other.fData = nullptr;
    other.fOwned = false;
}

CRawTiffTag& CRawTiffTag::operator=(CRawTiffTag&& other) noexcept
{
    if (this != &other) {
        ReleaseData();
        fTag = other.fTag;
        fType = other.fType;
        fCount = other.fCount;
        fValue = other.fValue;
        fData = other.fData;
        fOwned = other.fOwned;
        other.fData = nullptr;
        other.fOwned = false;
    }
    return *this;
}

CRawTiffTag::~CRawTiffTag()
{
    ReleaseData();
}

namespace {
// Memory for a tag's data, its bytes as the allocator left them; freed with std::free.
void* AllocateTagData(uint64_t bytes)
{
    if (bytes > SIZE_MAX / 2)
        return nullptr;
    return NewLargeBuffer(size_t(std::max<uint64_t>(bytes, 1)));
}
}   // namespace

void* CRawTiffTag::NewData(uint64_t bytes)
{
    void* data = AllocateTagData(bytes);
    if (data)
        ZeroWithoutTouching(data, size_t(std::max<uint64_t>(bytes, 1)));
    return data;
}

void* CRawTiffTag::CopyData(const void* source, uint64_t bytes)
{
    void* data = AllocateTagData(bytes);
    if (data && bytes > 0)
        std::memcpy(data, source, size_t(bytes));
    return data;
}

void CRawTiffTag::DeleteData(void* data)
{
    std::free(data);
}

uint64_t CRawTiffTag::GetSize() const
{
    return uint64_t(fCount) * RawTiffTypeSize(uint32_t(fType));
}

const uint8_t* CRawTiffTag::GetValueBytes() const
{
    if (fData)
        return static_cast<const uint8_t*>(fData);
    return IsInline() ? reinterpret_cast<const uint8_t*>(&fValue) : nullptr;
}

bool CRawTiffTag::GetInlineValue(uint32_t& value) const
{
    if (!IsInline())
        return false;
    value = fValue;
    return true;
}

void CRawTiffTag::ReleaseData()
{
    if (fOwned)
        DeleteData(fData);
    fData = nullptr;
    fOwned = false;
}

// ---- CRawTiffIFD ----

CRawTiffIFD::CRawTiffIFD(int32_t slot) : fSlot(slot) {}

CRawTiffIFD::CRawTiffIFD(const CRawTiffIFD& other)
    : fOffset(other.fOffset), fSlot(other.fSlot), fModified(other.fModified), fEntries(other.fEntries)
{
}

CRawTiffIFD::~CRawTiffIFD() = default;

CRawTiffTag* CRawTiffIFD::FindTag(uint16_t tag)
{
    return const_cast<CRawTiffTag*>(std::as_const(*this).FindTag(tag));
}

const CRawTiffTag* CRawTiffIFD::FindTag(uint16_t tag) const
{
    const auto at = std::lower_bound(fEntries.begin(), fEntries.end(), tag,
                                     [](const CRawTiffTag& entry, uint16_t t) { return entry.fTag < t; });
    return at != fEntries.end() && at->fTag == tag ? &*at : nullptr;
}

CRawTiffTag* CRawTiffIFD::InsertTag(uint16_t tag)
{
    const auto at = std::lower_bound(fEntries.begin(), fEntries.end(), tag,
                                     [](const CRawTiffTag& entry, uint16_t t) { return entry.fTag < t; });
    if (at != fEntries.end() && at->fTag == tag)
        return &*at;
    if (fEntries.size() >= UINT16_MAX)
        return nullptr;
    CRawTiffTag entry;
    entry.fTag = tag;
    fModified = true;
    return &*fEntries.insert(at, std::move(entry));
}

bool CRawTiffIFD::SetTag(uint16_t tag, int32_t type, uint32_t count, uint32_t value, void* data, bool owned)
{
    const uint64_t size = uint64_t(count) * RawTiffTypeSize(uint32_t(type));
    if (RawTiffTypeSize(uint32_t(type)) == 0 || size > UINT32_MAX)
        return false;
    CRawTiffTag* entry = FindTag(tag);
    if (!entry && !(entry = InsertTag(tag)))
        return false;
    if (data && data == entry->fData && size > entry->GetSize()) {
        if (!entry->fOwned) {
            // The data is the caller's: it cannot grow, and a writer would read past its end.
            DebugLog("Tag (id: %d, Type: %d) count (%d) larger than allocated memory. Memory cannot be increased",
                     tag, type, int32_t(count));
            return false;
        }
        void* grown = CRawTiffTag::NewData(size);
        if (!grown)
            return false;
        std::memcpy(grown, entry->fData, size_t(entry->GetSize()));
        entry->ReleaseData();
        entry->fData = data = grown;
        entry->fOwned = owned = true;
    }
    if (entry->fType != type || entry->fCount != count || entry->fValue != value)
        fModified = true;
    if (data != entry->fData) {
        fModified = true;
        entry->ReleaseData();
    }
    entry->fType = type;
    entry->fCount = count;
    entry->fValue = value;
    entry->fData = data;
    entry->fOwned = data && owned;
    return true;
}

bool CRawTiffIFD::RemoveTag(uint16_t tag)
{
    const CRawTiffTag* entry = FindTag(tag);
    if (!entry)
        return false;
    fEntries.erase(fEntries.begin() + (entry - fEntries.data()));
    fModified = true;
    return true;
}

uint32_t CRawTiffIFD::GetTagPosition(uint16_t tag) const
{
    const CRawTiffTag* entry = FindTag(tag);
    if (fOffset == 0 || !entry)
        return 0;
    const uint64_t position = uint64_t(fOffset) + 2 + 12 * uint64_t(entry - fEntries.data());
    return position > UINT32_MAX ? 0 : uint32_t(position);
}

bool CRawTiffIFD::Merge(const CRawTiffIFD& other, bool overwrite)
{
    if (&other == this)
        return true;
    bool ok = true;
    for (const CRawTiffTag& entry : other.fEntries) {
        const bool unloaded = !entry.HasValue();
        if (!overwrite && (unloaded || FindTag(entry.fTag)))
            continue;
        void* copy = nullptr;
        if (entry.fData) {
            if (!(copy = CRawTiffTag::CopyData(entry.fData, entry.GetSize()))) {
                DebugMessage("CRawTiffIFD::Merge() cannot copy tag %d of %llu bytes", entry.fTag,
                             (unsigned long long)entry.GetSize());
                ok = false;
                continue;
            }
        }
        if (!SetTag(entry.fTag, entry.fType, entry.fCount, entry.fValue, copy, copy != nullptr)) {
            CRawTiffTag::DeleteData(copy);
            ok = false;
        }
    }
    fModified = true;
    return ok;
}

uint32_t CRawTiffIFD::GetSize() const
{
    return uint32_t(RawDirectorySize(fEntries.size()));
}

uint64_t CRawTiffIFD::GetEnd() const
{
    if (fOffset == 0)
        return 0;
    uint64_t end = uint64_t(fOffset) + GetSize();
    for (const CRawTiffTag& entry : fEntries)
        if (entry.fData && !entry.IsInline() && entry.fValue != 0)
            end = std::max(end, uint64_t(entry.fValue) + entry.GetSize());
    return end;
}

bool CRawTiffIFD::IsConsistent() const
{
    if (fSlot < kIfd0 || fSlot > kPreviewIfd) {
        DebugMessage("CRawTiffIFD::IsConsistent(): slot %d is not a directory of the file", fSlot);
        return false;
    }
    if (fEntries.size() > 99) {
        DebugMessage("CRawTiffIFD::IsConsistent(): %zu entries in slot %d", fEntries.size(), fSlot);
        return false;
    }
    if (fSlot == kMakerNoteIfd)
        for (const CRawTiffTag& entry : fEntries)
            if (entry.fTag > 50) {
                DebugMessage("CRawTiffIFD::IsConsistent(): maker-note tag %u", entry.fTag);
                return false;
            }
    return true;
}

bool CRawTiffIFD::GetTagInfo(uint16_t tag, int32_t& type, uint32_t& count, uint32_t& value, const void*& data) const
{
    const CRawTiffTag* entry = FindTag(tag);
    if (!entry)
        return false;
    type = entry->fType;
    count = entry->fCount;
    value = entry->fValue;
    data = entry->fData;
    return true;
}

bool CRawTiffIFD::GetIntegerTag(uint16_t tag, int32_t& value) const
{
    const CRawTiffTag* entry = FindTag(tag);
    if (!entry)
        return false;
    const uint8_t* bytes = entry->GetValueBytes();
    switch (entry->fType) {
    case eTiffByte:
    case eTiffSByte:
        if (entry->fCount < 1 || entry->fCount > 4 || !bytes)
            return false;
        break;
    case eTiffShort:
    case eTiffSShort:
        if (entry->fCount < 1 || entry->fCount > 2 || !bytes)
            return false;
        break;
    case eTiffLong:
    case eTiffSLong:
    case kTiffTypeIfd:
        if (entry->fCount != 1 || !bytes)
            return false;
        break;
    case eTiffRational:
    case eTiffSRational: {
        if (entry->fCount < 1 || !entry->fData)
            return false;
        uint32_t n, d;
        ReadPair(entry->fData, 0, n, d);
        if (entry->fType == eTiffRational) {
            if (d == 0 || n % d != 0)
                return false;
            value = int32_t(n / d);
        } else {
            const int64_t sn = int32_t(n), sd = int32_t(d);
            if (sd == 0 || sn % sd != 0)
                return false;
            value = int32_t(sn / sd);
        }
        return true;
    }
    default:
        return false;
    }
    value = int32_t(ReadElement(bytes, entry->fType, 0));
    return true;
}

bool CRawTiffIFD::GetMultiIntegerTag(uint16_t tag, int32_t* values, uint32_t& count) const
{
    const CRawTiffTag* entry = FindTag(tag);
    return entry
        && CRawTiffHeader::GetMultiIntegerValue(entry->fType, entry->fCount, entry->fValue, entry->fData, values, count);
}

bool CRawTiffIFD::GetMultiShortTag(uint16_t tag, int16_t* values, uint32_t& count) const
{
    const CRawTiffTag* entry = FindTag(tag);
    return entry
        && CRawTiffHeader::GetMultiShortValue(entry->fType, entry->fCount, entry->fValue, entry->fData, values, count);
}

bool CRawTiffIFD::GetMultiDoubleTag(uint16_t tag, double* values, uint32_t& count) const
{
    const CRawTiffTag* entry = FindTag(tag);
    if (!entry)
        return false;
    const uint32_t n = std::min(count, entry->fCount);
    if (n > 0 && !values)
        return false;
    if (IsRationalType(entry->fType)) {
        if (entry->fCount > 0 && !entry->fData)
            return false;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t numerator, denominator;
            ReadPair(entry->fData, i, numerator, denominator);
            values[i] = PairValue(entry->fType, numerator, denominator);
        }
    } else if (IsIntegerType(entry->fType) || entry->fType == kTiffTypeIfd) {
        const uint8_t* bytes = entry->GetValueBytes();
        if (entry->fCount > 0 && !bytes)
            return false;
        for (uint32_t i = 0; i < n; ++i)
            values[i] = double(ReadElement(bytes, entry->fType, i));
    } else {
        return false;
    }
    count = entry->fCount;
    return true;
}

bool CRawTiffIFD::GetRationalPair(uint16_t tag, uint32_t& numerator, uint32_t& denominator) const
{
    const CRawTiffTag* entry = FindTag(tag);
    if (!entry)
        return false;
    if (IsRationalType(entry->fType)) {
        if (entry->fCount < 1 || !entry->fData)
            return false;
        ReadPair(entry->fData, 0, numerator, denominator);
        return true;
    }
    int32_t value;
    if (!GetIntegerTag(tag, value))
        return false;
    numerator = uint32_t(value);
    denominator = 1;
    return true;
}

bool CRawTiffIFD::GetDoubleTag(uint16_t tag, double& value) const
{
    const CRawTiffTag* entry = FindTag(tag);
    if (!entry)
        return false;
    if (IsRationalType(entry->fType)) {
        uint32_t numerator, denominator;
        if (entry->fCount < 1 || !entry->fData)
            return false;
        ReadPair(entry->fData, 0, numerator, denominator);
        if (denominator == 0)
            return false;
        value = PairValue(entry->fType, numerator, denominator);
        return true;
    }
    if (!IsIntegerType(entry->fType) && entry->fType != kTiffTypeIfd)
        return false;
    const uint8_t* bytes = entry->GetValueBytes();
    if (entry->fCount < 1 || !bytes)
        return false;
    value = double(ReadElement(bytes, entry->fType, 0));
    return true;
}

bool CRawTiffIFD::GetStringTag(uint16_t tag, char* buffer, uint32_t capacity) const
{
    const CRawTiffTag* entry = FindTag(tag);
    if (!entry || entry->fType != eTiffAscii || entry->fCount > 255 || !buffer || capacity == 0)
        return false;
    const char* bytes = reinterpret_cast<const char*>(entry->GetValueBytes());
    if (!bytes)
        return false;
    // A string longer than the buffer is cut on a character boundary and still terminated.
    SafeStrCpy(buffer, capacity, std::string(bytes, strnlen(bytes, entry->fCount)).c_str());
    return true;
}

// ---- CRawTiffBuffer ----

CRawTiffBuffer::CRawTiffBuffer(int32_t slot, uint16_t tag, uint32_t length, bool sixteenBit, int32_t samples,
                               void* data)
    : fSlot(slot), fTag(tag), fLength(length), fSamples(samples), fBorrowed(data != nullptr)
{
    if (data) {
        fData = static_cast<uint16_t*>(data);
    } else {
        int32_t failing = gFailBufferAllocations.load();
        while (failing > 0 && !gFailBufferAllocations.compare_exchange_weak(failing, failing - 1)) {
        }
        if (failing <= 0)
            fData = new (std::nothrow) uint16_t[std::max<size_t>((size_t(length) + 1) / 2, 1)];
        if (!fData) {
            // The figure is printed as an integer; a platform without a limit reports more.
            const double megabytes = std::min(GetAvailableMemory() / 1048576.0, double(INT32_MAX));
            DebugLog("CRawTiffBuffer::CRawTiffBuffer( %d ), Available memory: %d MB",
                     int32_t(std::min<uint32_t>(length, INT32_MAX)), int32_t(megabytes));
        }
    }
    fParts.push_back(sixteenBit ? sPart{2, length / 2} : sPart{1, length});
}

CRawTiffBuffer::~CRawTiffBuffer()
{
    if (!fBorrowed)
        delete[] fData;
}

uint16_t* CRawTiffBuffer::TakeData()
{
    uint16_t* data = fData;
    fData = nullptr;
    fLength = 0;
    fParts.clear();
    return data;
}

bool CRawTiffBuffer::SetPartCount(int32_t count)
{
    if (count < 0 || count > 64)
        return false;
    fParts.resize(size_t(count), sPart{1, 0});
    return true;
}

bool CRawTiffBuffer::SetPart(int32_t index, uint32_t elementSize, uint32_t count)
{
    if (index < 0 || index >= GetPartCount() || (elementSize != 1 && elementSize != 2 && elementSize != 4))
        return false;
    fParts[size_t(index)] = sPart{elementSize, count};
    return true;
}

CRawTiffBuffer::sPart CRawTiffBuffer::GetPart(int32_t index) const
{
    return index >= 0 && index < GetPartCount() ? fParts[size_t(index)] : sPart{0, 0};
}

void CRawTiffBuffer::FailAllocationsForTesting(int32_t count)
{
    gFailBufferAllocations.store(std::max(count, 0));
}

// ---- CRawFreeList ----

CRawFreeList::CRawFreeList(uint32_t start)
{
    AddBlock(start, start < kRawFreeListEnd ? kRawFreeListEnd - start : 0);
}

void CRawFreeList::AddBlock(uint32_t start, uint32_t size)
{
    const uint64_t first = (uint64_t(start) + 3) & ~uint64_t(3);
    const uint64_t end = (uint64_t(start) + size) & ~uint64_t(3);
    if (end <= first)
        return;
    const sBlock block{uint32_t(first), uint32_t(end - first)};
    const auto at = std::lower_bound(fBlocks.begin(), fBlocks.end(), block,
                                     [](const sBlock& a, const sBlock& b) { return a.fStart < b.fStart; });
    fBlocks.insert(at, block);
}

uint32_t CRawFreeList::Allocate(uint32_t length)
{
    const uint64_t needed = (uint64_t(length) + 3) & ~uint64_t(3);
    for (sBlock& block : fBlocks) {
        if (block.fSize >= needed) {
            const uint32_t start = block.fStart;
            block.fStart += uint32_t(needed);
            block.fSize -= uint32_t(needed);
            return start;
        }
    }
    return 0;
}

uint32_t CRawFreeList::GetStart() const
{
    return fBlocks.empty() ? 0 : fBlocks.front().fStart;
}

// ---- CCaptureIdCache ----

CCaptureIdCache::CCaptureIdCache(CXMutex* mutex) : fMutex(mutex) {}

CCaptureIdCache::~CCaptureIdCache()
{
    delete fMutex;
}

void CCaptureIdCache::Set(uint64_t captureId, uint32_t value)
{
    CMutexProtector protector(fMutex);
    fCaptureId = captureId;
    fValue = value;
}

uint32_t CCaptureIdCache::Get(uint64_t captureId) const
{
    CMutexProtector protector(fMutex);
    return captureId != 0 && captureId == fCaptureId ? fValue : 0;
}

CCaptureIdCache* CCaptureIdCache::GetShared()
{
    return gSharedCaptureIdCache.load();
}

CCaptureIdCache* CCaptureIdCache::MakeShared(CXMutex* mutex)
{
    CCaptureIdCache* existing = gSharedCaptureIdCache.load();
    if (existing) {
        delete mutex;
        return existing;
    }
    auto* made = new CCaptureIdCache(mutex);
    if (!gSharedCaptureIdCache.compare_exchange_strong(existing, made)) {
        delete made;
        return existing;
    }
    return made;
}

// ---- CRawTiffHeader: directories and blocks ----

CRawTiffHeader::CRawTiffHeader() = default;

CRawTiffHeader::~CRawTiffHeader()
{
    for (CRawTiffIFD*& ifd : fIFDs) {
        delete ifd;
        ifd = nullptr;
    }
    while (fBuffers) {
        CRawTiffBuffer* next = fBuffers->fNext;
        delete fBuffers;
        fBuffers = next;
    }
}

CRawTiffIFD* CRawTiffHeader::GetIFD(int32_t slot) const
{
    return IsValidSlot(slot) ? fIFDs[slot] : nullptr;
}

void CRawTiffHeader::SetIFD(int32_t slot, CRawTiffIFD* ifd)
{
    if (!IsValidSlot(slot)) {
        delete ifd;
        return;
    }
    if (fIFDs[slot] != ifd)
        delete fIFDs[slot];
    fIFDs[slot] = ifd;
    if (ifd)
        ifd->fSlot = slot;
}

CRawTiffIFD* CRawTiffHeader::DetachIFD(int32_t slot)
{
    if (!IsValidSlot(slot))
        return nullptr;
    CRawTiffIFD* ifd = fIFDs[slot];
    fIFDs[slot] = nullptr;
    return ifd;
}

CRawTiffIFD* CRawTiffHeader::CreateIFD(int32_t slot)
{
    if (!IsValidSlot(slot))
        return nullptr;
    SetIFD(slot, new (std::nothrow) CRawTiffIFD(slot));
    return fIFDs[slot];
}

CRawTiffIFD* CRawTiffHeader::MakeIFD(int32_t slot)
{
    if (!IsValidSlot(slot))
        return nullptr;
    return fIFDs[slot] ? fIFDs[slot] : CreateIFD(slot);
}

CRawTiffTag* CRawTiffHeader::FindTag(int32_t slot, uint16_t tag) const
{
    CRawTiffIFD* ifd = GetIFD(slot);
    return ifd ? ifd->FindTag(tag) : nullptr;
}

bool CRawTiffHeader::RemoveTag(int32_t slot, uint16_t tag)
{
    CRawTiffIFD* ifd = GetIFD(slot);
    return ifd && ifd->RemoveTag(tag);
}

CRawTiffBuffer* CRawTiffHeader::FindBuffer(int32_t slot, uint16_t tag) const
{
    for (CRawTiffBuffer* buffer = fBuffers; buffer; buffer = buffer->fNext)
        if (buffer->GetSlot() == slot && buffer->GetTag() == tag)
            return buffer;
    return nullptr;
}

CRawTiffBuffer* CRawTiffHeader::GetBuffer(int32_t slot, uint16_t tag, uint32_t length, bool sixteenBit,
                                          int32_t samples, void* data)
{
    if (!IsValidSlot(slot))
        return nullptr;
    if (CRawTiffBuffer* existing = FindBuffer(slot, tag)) {
        if (existing->GetLength() >= length)
            return existing;
        DeleteBuffer(existing);
    }
    auto* buffer = new (std::nothrow) CRawTiffBuffer(slot, tag, length, sixteenBit, samples, data);
    if (!buffer || !buffer->IsAllocated()) {
        delete buffer;
        return nullptr;
    }
    buffer->fNext = fBuffers;
    fBuffers = buffer;
    return buffer;
}

bool CRawTiffHeader::RemoveBuffer(int32_t slot, uint16_t tag)
{
    CRawTiffBuffer* buffer = FindBuffer(slot, tag);
    if (!buffer)
        return false;
    DeleteBuffer(buffer);
    return true;
}

void CRawTiffHeader::DeleteBuffer(CRawTiffBuffer* buffer)
{
    for (CRawTiffBuffer** link = &fBuffers; *link; link = &(*link)->fNext) {
        if (*link == buffer) {
            *link = buffer->fNext;
            delete buffer;
            return;
        }
    }
}

void CRawTiffHeader::RefreshTagList()
{
    fTagList.clear();
    if (const CRawTiffIFD* ifd = fIFDs[kIfd0])
        for (uint16_t i = 0; i < ifd->GetEntryCount(); ++i)
            fTagList.push_back(ifd->GetEntry(i).fTag);
}

bool CRawTiffHeader::IsInTagList(uint16_t tag, int32_t* position) const
{
    const auto at = std::find(fTagList.begin(), fTagList.end(), tag);
    if (at == fTagList.end())
        return false;
    if (position)
        *position = int32_t(at - fTagList.begin());
    return true;
}

// ---- CRawTiffHeader: typed access ----

bool CRawTiffHeader::GetTagInfo(int32_t slot, uint16_t tag, int32_t& type, uint32_t& count, uint32_t& value,
                                const void*& data) const
{
    const CRawTiffIFD* ifd = GetIFD(slot);
    return ifd && ifd->GetTagInfo(tag, type, count, value, data);
}

bool CRawTiffHeader::GetIntegerTag(int32_t slot, uint16_t tag, int32_t& value) const
{
    const CRawTiffIFD* ifd = GetIFD(slot);
    return ifd && ifd->GetIntegerTag(tag, value);
}

bool CRawTiffHeader::SetIntegerTag(int32_t slot, uint16_t tag, int32_t value, int32_t type)
{
    if (type == kTiffTypeChoose)
        type = value < 0 ? eTiffSLong : eTiffLong;
    uint8_t bytes[4] = {};
    switch (type) {
    case eTiffByte:
    case eTiffSByte:
    case eTiffShort:
    case eTiffSShort:
    case eTiffLong:
    case eTiffSLong:
        WriteElement(bytes, type, 0, value);
        break;
    default:
        DebugMessage("SetIntegerTag(%d, %d, %d, %d) failed", slot, tag, value, type);
        return false;
    }
    return SetTag(slot, tag, type, 1, FieldOf(bytes, 4), nullptr, false);
}

uint64_t CRawTiffHeader::GetRawDataEnd() const
{
    const CRawTiffTag* offsetsTag = FindTag(kRawIfd, kStripOffsets);
    const CRawTiffTag* countsTag = FindTag(kRawIfd, kStripByteCounts);
    if (!offsetsTag || !countsTag || offsetsTag->fCount != countsTag->fCount || offsetsTag->fCount == 0)
        return 0;
    std::vector<int32_t> offsets(offsetsTag->fCount), counts(countsTag->fCount);
    uint32_t n = offsetsTag->fCount, m = countsTag->fCount;
    if (!GetMultiIntegerTag(kRawIfd, kStripOffsets, offsets.data(), n) ||
        !GetMultiIntegerTag(kRawIfd, kStripByteCounts, counts.data(), m))
        return 0;
    uint64_t end = 0;
    for (uint32_t i = 0; i < std::min(n, m); ++i)
        end = std::max(end, uint64_t(uint32_t(offsets[i])) + uint32_t(counts[i]));
    return end;
}

bool CRawTiffHeader::GetMultiIntegerTag(int32_t slot, uint16_t tag, int32_t* values, uint32_t& count) const
{
    const CRawTiffIFD* ifd = GetIFD(slot);
    return ifd && ifd->GetMultiIntegerTag(tag, values, count);
}

bool CRawTiffHeader::GetMultiShortTag(int32_t slot, uint16_t tag, int16_t* values, uint32_t& count) const
{
    const CRawTiffIFD* ifd = GetIFD(slot);
    return ifd && ifd->GetMultiShortTag(tag, values, count);
}

bool CRawTiffHeader::SetArray(int32_t slot, uint16_t tag, int32_t type, const int32_t* values, uint32_t count)
{
    // Elements of one, two or four bytes: the integer types its callers allow.
    const uint32_t unit = RawTiffTypeSize(uint32_t(type));
    const uint64_t size = uint64_t(count) * unit;
    if (!IsValidSlot(slot) || (count > 0 && !values) || size > UINT32_MAX || unit == 0 || unit == 8)
        return false;
    bool ok;
    if (size <= 4) {
        uint8_t bytes[4] = {};
        for (uint32_t i = 0; i < count && (i + 1) * unit <= 4; ++i)
            WriteElement(bytes, type, i, values[i]);
        ok = SetTag(slot, tag, type, count, FieldOf(bytes, 4), nullptr, false);
    } else {
        // Loaded data of exactly the new size takes the values in place, owned or not.
        CRawTiffTag* existing = FindTag(slot, tag);
        const bool reuse = existing && existing->fData && existing->GetSize() == size;
        void* data = reuse ? existing->fData : CRawTiffTag::NewData(size);
        if (!data)
            return false;
        for (uint32_t i = 0; i < count; ++i)
            WriteElement(static_cast<uint8_t*>(data), type, i, values[i]);
        ok = SetTag(slot, tag, type, count, reuse ? existing->fValue : 0, data, reuse ? existing->fOwned : true);
        if (!ok && !reuse)
            CRawTiffTag::DeleteData(data);
    }
    if (!ok)
        DebugMessage("SetTag(%2d, %2d, %6d, %2d) Failed", slot, tag, int32_t(count), type);
    return ok;
}

bool CRawTiffHeader::SetMultiIntegerTag(int32_t slot, uint16_t tag, const int32_t* values, uint32_t count, int32_t type)
{
    if (type == kTiffTypeChoose && (count == 0 || values)) {
        bool negative = false, wide = false;
        for (uint32_t i = 0; i < count; ++i) {
            negative = negative || values[i] < 0;
            wide = wide || (uint32_t(values[i]) & 0x7FFF0000u) != 0;
        }
        // Negative values always go out as SLONG: the only negative values without any of bits
        // 16 to 30 lie just above -2^31, and as SSHORT they would lose their high bits.
        type = negative ? eTiffSLong : wide ? eTiffLong : eTiffShort;
    }
    if (!IsIntegerType(type)) {
        DebugMessage("SetMultiIntegerTag(%d, %d, %p, %d, %d) Failed", slot, tag, static_cast<const void*>(values),
                     int32_t(count), type);
        return false;
    }
    return SetArray(slot, tag, type, values, count);
}

bool CRawTiffHeader::SetMultiShortTag(int32_t slot, uint16_t tag, const int16_t* values, uint32_t count, int32_t type)
{
    if (type == kTiffTypeChoose) {
        type = eTiffShort;
        for (uint32_t i = 0; values && i < count; ++i)
            if (values[i] < 0)
                type = eTiffSShort;
    }
    if (!IsIntegerType(type) || (count > 0 && !values)) {
        DebugMessage("SetMultiShortTag(%d, %d, %p, %d, %d) failed", slot, tag, static_cast<const void*>(values),
                     int32_t(count), type);
        return false;
    }
    const std::vector<int32_t> wide(values, values + count);
    return SetArray(slot, tag, type, wide.data(), count);
}

bool CRawTiffHeader::GetMultiDoubleTag(int32_t slot, uint16_t tag, double* values, uint32_t& count) const
{
    const CRawTiffIFD* ifd = GetIFD(slot);
    return ifd && ifd->GetMultiDoubleTag(tag, values, count);
}

bool CRawTiffHeader::SetMultiDoubleTag(int32_t slot, uint16_t tag, const double* values, uint32_t count, int32_t type)
{
    bool negative = false, finite = count == 0 || values;
    for (uint32_t i = 0; values && i < count; ++i) {
        negative = negative || values[i] < 0;
        finite = finite && std::isfinite(values[i]);
    }
    if (type == kTiffTypeChoose)
        type = negative ? eTiffSRational : eTiffRational;
    if (!IsValidSlot(slot) || !finite || !IsRationalType(type) || (type == eTiffRational && negative)
        || uint64_t(count) * 8 > UINT32_MAX) {
        DebugMessage("SetMultiDoubleTag(%d, %d, %d, %d) failed", slot, tag, int32_t(count), type);
        return false;
    }
    const bool isSigned = type == eTiffSRational;
    void* data = count > 0 ? CRawTiffTag::NewData(uint64_t(count) * 8) : nullptr;
    if (count > 0 && !data)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        const double v = values[i];
        double denominator = 16384, numerator = v * denominator;
        constexpr double kMaxDenominator = 1073741824.0;
        if (std::fabs(v) < 1) {
            // Small values gain digits until the numerator reaches 10,000.
            while (std::fabs(numerator) < 10000 && std::fabs(numerator) > 1e-9 && denominator < kMaxDenominator)
                numerator = v * (denominator *= 2);
        } else if (std::fabs(numerator) < 1e9 && std::fabs(numerator) - std::floor(std::fabs(numerator)) > 0.0005) {
            while (std::fabs(numerator) < 1e9 && denominator < kMaxDenominator)
                numerator = v * (denominator *= 2);
        } else {
            const auto outOfRange = [&] {
                return isSigned ? numerator >= 2147483648.0 || numerator <= -2147483649.0 : numerator >= 4294967296.0;
            };
            while (outOfRange() && denominator > 1)
                numerator = v * (denominator /= 2);
            if (outOfRange())
                numerator = !isSigned ? 4294967295.0 : numerator > 0 ? 2147483647.0 : -2147483648.0;
        }
        const int64_t truncated = int64_t(numerator);     // toward zero
        const uint32_t pair[2] = {uint32_t(truncated), uint32_t(denominator)};
        std::memcpy(static_cast<uint8_t*>(data) + 8 * size_t(i), pair, 8);
    }
    if (!SetTag(slot, tag, type, count, 0, data, true)) {
        CRawTiffTag::DeleteData(data);
        DebugMessage("SetTag(%2d, %2d, %6d, %2d) Failed", slot, tag, int32_t(count), type);
        return false;
    }
    return true;
}

bool CRawTiffHeader::GetRationalPair(int32_t slot, uint16_t tag, uint32_t& numerator, uint32_t& denominator) const
{
    const CRawTiffIFD* ifd = GetIFD(slot);
    return ifd && ifd->GetRationalPair(tag, numerator, denominator);
}

bool CRawTiffHeader::GetRationalTag(int32_t slot, uint16_t tag, uint32_t& packed) const
{
    uint32_t numerator, denominator;
    if (!GetRationalPair(slot, tag, numerator, denominator))
        return false;
    if (denominator != 0 && (numerator > 65535 || denominator > 65535)) {
        if (uint64_t(numerator) > uint64_t(denominator) * 65535)
            return false;
        if (numerator == 0)
            denominator = 1;
        else
            ReduceFraction(numerator, denominator, numerator, denominator);
        if (numerator > 65535 || denominator > 65535)
            return false;
    }
    packed = (numerator & 0xFFFF) << 16 | (denominator & 0xFFFF);
    return true;
}

bool CRawTiffHeader::SetRationalTag(int32_t slot, uint16_t tag, uint32_t packed)
{
    void* data = CRawTiffTag::NewData(8);
    if (!data)
        return false;
    const uint32_t pair[2] = {packed >> 16, packed & 0xFFFF};
    std::memcpy(data, pair, 8);
    const int32_t type = (packed & 0x80000000u) ? eTiffSRational : eTiffRational;
    if (!SetTag(slot, tag, type, 1, 0, data, true)) {
        CRawTiffTag::DeleteData(data);
        return false;
    }
    return true;
}

bool CRawTiffHeader::GetDoubleTag(int32_t slot, uint16_t tag, double& value) const
{
    const CRawTiffIFD* ifd = GetIFD(slot);
    return ifd && ifd->GetDoubleTag(tag, value);
}

bool CRawTiffHeader::SetDoubleTag(int32_t slot, uint16_t tag, double value)
{
    // The numerator is a signed 32-bit value over a denominator of 1 at worst.
    constexpr double kLow = -2147483648.0, kHigh = 2147483647.0;
    constexpr double kMaxDenominator = 1073741824.0;
    if (!(value >= kLow && value <= kHigh)) {
        DebugMessage("SetDoubleTag(%d, %d, %g) is out of range", slot, tag, value);
        return false;
    }
    if (std::fabs(value) <= 1.2e-10)
        return SetSRationalTag(slot, tag, 0, 1);
    double bestNumerator = 0, bestDenominator = 1, bestError = std::numeric_limits<double>::infinity();
    for (double denominator = 1; denominator <= kMaxDenominator;
         denominator = denominator < 50 ? denominator + 1 : denominator == 50 ? 64 : denominator * 2) {
        const double scaled = value * denominator;
        if (scaled < kLow || scaled > kHigh)
            break;
        const double numerator = RoundHalfAway(scaled);
        const double error = std::fabs(value - numerator / denominator);
        if (error < bestError) {
            bestNumerator = numerator;
            bestDenominator = denominator;
            bestError = error;
        }
        if (error == 0)
            break;
    }
    // The denominator that fits the found numerator best may lie between the powers of two.
    const double quotient = bestNumerator / value;
    if (quotient < 4294967294.5) {
        const double denominator = RoundHalfAway(quotient);
        if (denominator >= 1 && denominator <= 2147483647.0
            && std::fabs(value - bestNumerator / denominator) < bestError)
            bestDenominator = denominator;
    }
    return SetSRationalTag(slot, tag, int32_t(bestNumerator), int32_t(bestDenominator));
}

bool CRawTiffHeader::SetSRationalTag(int32_t slot, uint16_t tag, int32_t numerator, int32_t denominator)
{
    void* data = CRawTiffTag::NewData(8);
    if (!data)
        return false;
    const int32_t pair[2] = {numerator, denominator};
    std::memcpy(data, pair, 8);
    if (!SetTag(slot, tag, eTiffSRational, 1, 0, data, true)) {
        CRawTiffTag::DeleteData(data);
        return false;
    }
    return true;
}

bool CRawTiffHeader::GetStringTag(int32_t slot, uint16_t tag, char* buffer, uint32_t capacity) const
{
    const CRawTiffIFD* ifd = GetIFD(slot);
    return ifd && ifd->GetStringTag(tag, buffer, capacity);
}

bool CRawTiffHeader::SetStringTag(int32_t slot, uint16_t tag, const char* text)
{
    if (!text || !IsValidSlot(slot))
        return false;
    const size_t count = std::strlen(text) + 1;
    if (count > UINT32_MAX)
        return false;
    if (count <= 4)
        return SetTag(slot, tag, eTiffAscii, uint32_t(count), FieldOf(text, count), nullptr, false);
    void* data = CRawTiffTag::NewData(count);
    if (!data)
        return false;
    std::memcpy(data, text, count);
    if (!SetTag(slot, tag, eTiffAscii, uint32_t(count), 0, data, true)) {
        CRawTiffTag::DeleteData(data);
        return false;
    }
    return true;
}

bool CRawTiffHeader::GetByteArray(int32_t slot, uint16_t tag, const uint8_t*& data, uint32_t& count) const
{
    const CRawTiffTag* entry = FindTag(slot, tag);
    if (!entry || (entry->fType != eTiffByte && entry->fType != eTiffUndefined))
        return false;
    data = static_cast<const uint8_t*>(entry->fData);
    count = entry->fCount;
    return true;
}

int32_t CRawTiffHeader::CopyTagData(int32_t slot, uint16_t tag, void* buffer, uint32_t capacity) const
{
    const CRawTiffTag* entry = FindTag(slot, tag);
    if (!entry || (entry->fType != eTiffByte && entry->fType != eTiffUndefined) || entry->fCount > capacity
        || entry->fCount > INT32_MAX || (entry->fCount > 0 && !buffer))
        return -1;
    const uint8_t* bytes = entry->GetValueBytes();
    if (!bytes)
        return -1;
    std::memcpy(buffer, bytes, entry->fCount);
    return int32_t(entry->fCount);
}

bool CRawTiffHeader::SetTagData(int32_t slot, uint16_t tag, void* data, uint32_t length, bool owned, int32_t type)
{
    const uint32_t unit = RawTiffTypeSize(uint32_t(type));
    bool ok = unit != 0 && (data || length == 0) && SetTag(slot, tag, type, unit ? length / unit : 0, 0, data, owned);
    if (!ok && owned) {
        const CRawTiffTag* entry = FindTag(slot, tag);
        if (!entry || entry->fData != data)
            CRawTiffTag::DeleteData(data);
    }
    return ok;
}

bool CRawTiffHeader::SetTag(int32_t slot, uint16_t tag, int32_t type, uint32_t count, uint32_t value, void* data,
                            bool owned)
{
    CRawTiffIFD* ifd = MakeIFD(slot);
    return ifd && ifd->SetTag(tag, type, count, value, data, owned);
}

int32_t CRawTiffHeader::GetBitsPerSample(int32_t slot, int32_t& count) const
{
    count = 0;
    const CRawTiffTag* entry = FindTag(slot, kBitsPerSample);
    if (!entry)
        return -1;
    count = int32_t(std::min<uint32_t>(entry->fCount, INT32_MAX));
    int32_t bits[3];
    uint32_t capacity = 3;
    if (entry->fCount == 0 || entry->fCount > 3
        || !GetMultiIntegerValue(entry->fType, entry->fCount, entry->fValue, entry->fData, bits, capacity))
        return -1;
    if (entry->fCount == 1)
        return bits[0];
    return entry->fCount == 3 && bits[0] == bits[1] && bits[1] == bits[2] ? bits[0] : -1;
}

// ---- CRawTiffHeader: document-level values ----

bool CRawTiffHeader::SetExifVersion()
{
    return SetTag(kExifIfd, kExifVersion, eTiffUndefined, 4, FieldOf("0210", 4), nullptr, false)
        && SetTag(kExifIfd, kMakerNote, eTiffUndefined, 1, 0, nullptr, false);
}

bool CRawTiffHeader::SetImageUniqueID(uint64_t captureId)
{
    char text[kImageUniqueIDLength + 1];
    std::snprintf(text, sizeof text, "0000000000000000%016llX", (unsigned long long)captureId);
    return SetStringTag(kExifIfd, kImageUniqueID, text);
}

bool CRawTiffHeader::SetDateTime(const CDateTime& dateTime)
{
    char text[32];
    std::snprintf(text, sizeof text, "%4d:%02d:%02d %02d:%02d:%02d", dateTime.GetYear(), dateTime.GetMonth(),
                  dateTime.GetDay(), dateTime.GetHour(), dateTime.GetMinute(), dateTime.GetSecond());
    return SetStringTag(kIfd0, kDateTime, text);
}

uint64_t CRawTiffHeader::GetCaptureId() const
{
    char text[101];
    if (!GetStringTag(kExifIfd, kImageUniqueID, text, sizeof text) || std::strlen(text) < kImageUniqueIDLength)
        return 0;
    uint64_t id = 0;
    for (const char* c = text; *c; ++c) {
        const char lower = char(*c | 0x20);
        if (*c >= '0' && *c <= '9')
            id = id << 4 | uint64_t(*c - '0');
        else if (lower >= 'a' && lower <= 'f')
            id = id << 4 | uint64_t(lower - 'a' + 10);
    }
    return id;
}

bool CRawTiffHeader::IsSameCapture(const CRawTiffHeader& other) const
{
    char mine[101], theirs[101];
    return GetStringTag(kExifIfd, kImageUniqueID, mine, sizeof mine)
        && other.GetStringTag(kExifIfd, kImageUniqueID, theirs, sizeof theirs) && std::strcmp(mine, theirs) == 0;
}

bool CRawTiffHeader::SetImageData(int32_t slot, const void* pixels, int32_t bits, int32_t samples, int32_t width,
                                  int32_t height, uint32_t subfileType, bool setOrientation)
{
    const uint64_t area = width < 0 || height < 0 ? UINT64_MAX : uint64_t(width) * uint64_t(height);
    const uint64_t bytes =
        area > UINT32_MAX ? UINT64_MAX : area * uint64_t(std::max(samples, 0)) * uint64_t(std::max(bits, 0)) / 8;
    if (!IsValidSlot(slot) || (bits != 8 && bits != 16) || (samples != 1 && samples != 3 && samples != 4)
        || bytes > UINT32_MAX) {
        DebugMessage("CRawTiffHeader::SetImageData(%d, %d bits, %d samples, %d x %d) refused", slot, bits, samples,
                     width, height);
        return false;
    }
    const uint16_t photometric = samples == 4 ? kPhotometricSeparated : samples == 3 ? kPhotometricRGB : kPhotometricCFA;
    const int32_t bitsPerSample[4] = {bits, bits, bits, bits};
    bool ok = !setOrientation || SetIntegerTag(slot, kOrientation, kOrientationNone, eTiffShort);
    ok = ok && SetIntegerTag(slot, kNewSubfile, int32_t(subfileType), eTiffLong)
        && SetIntegerTag(slot, kImageWidth, width, kTiffTypeChoose)
        && SetIntegerTag(slot, kImageLength, height, kTiffTypeChoose)
        && SetIntegerTag(slot, kStripOffsets, 0, eTiffLong)
        && SetTag(slot, kStripByteCounts, eTiffLong, 1, uint32_t(bytes), nullptr, false)
        && SetMultiIntegerTag(slot, kBitsPerSample, bitsPerSample, uint32_t(samples), eTiffShort)
        && SetIntegerTag(slot, kCompression, kCompressionNone, eTiffShort)
        && SetIntegerTag(slot, kPhotometric, photometric, eTiffShort);
    if (ok && samples > 1)
        ok = SetIntegerTag(slot, kSamplesPerPixel, samples, eTiffShort);
    else if (ok)
        RemoveTag(slot, kSamplesPerPixel);     // one sample is the default; an older count would lie
    if (ok && pixels) {
        RemoveBuffer(slot, kStripOffsets);
        CRawTiffBuffer* block = GetBuffer(slot, kStripOffsets, uint32_t(bytes), bits == 16, samples, nullptr);
        if (!block)
            return false;
        if (bytes > 0)
            std::memcpy(block->GetData(), pixels, size_t(bytes));
        block->SetRect(CXRect(0, 0, width, height));
    }
    if (ok && (slot == kRawIfd || slot == kPreviewIfd)) {
        const CRawTiffTag* subIFDs = FindTag(kIfd0, kTESubIFD);
        if (!subIFDs)
            ok = SetTag(kIfd0, kTESubIFD, eTiffLong, 1, 0, nullptr, false);
        subIFDs = FindTag(kIfd0, kTESubIFD);
        int32_t offsets[2] = {0, 0};
        uint32_t count = 1;
        if (ok && slot == kPreviewIfd && subIFDs->fCount == 1 && GetMultiIntegerTag(kIfd0, kTESubIFD, offsets, count))
            ok = SetMultiIntegerTag(kIfd0, kTESubIFD, offsets, 2, eTiffLong);
    }
    return ok;
}

bool CRawTiffHeader::DefinePreviewAndRawImages(int32_t previewWidth, int32_t previewHeight, uint32_t previewOffset,
                                               int32_t rawWidth, int32_t rawHeight, uint32_t rawOffset, int32_t shots)
{
    return SetImageData(kIfd0, nullptr, 16, 3, previewWidth, previewHeight, 1, false)
        && SetTag(kIfd0, kStripOffsets, eTiffLong, 1, previewOffset, nullptr, false)
        && SetImageData(kRawIfd, nullptr, 16, shots >= 2 ? 3 : 1, rawWidth, rawHeight, 0, false)
        && SetTag(kRawIfd, kStripOffsets, eTiffLong, 1, rawOffset, nullptr, false);
}

void CRawTiffHeader::ListMem() const
{
    for (int32_t slot = kRawIfd; slot < kRawIfdSlotCount; ++slot)
        if (fIFDs[slot])
            std::printf("ListMem disabled because of 64 bit issues\n");
}

bool CRawTiffHeader::MergeDirectories(const CRawTiffHeader* other, bool overwrite)
{
    if (!other)
        return false;
    if (other == this)
        return true;
    bool ok = true;
    for (int32_t slot = kIfd0; slot <= kPreviewIfd; ++slot) {
        const CRawTiffIFD* source = other->GetIFD(slot);
        if (!source || (slot == kPreviewIfd && !overwrite))
            continue;
        CRawTiffIFD* target = MakeIFD(slot);
        ok = target && target->Merge(*source, overwrite) && ok;
    }
    return ok;
}

// ---- CRawTiffHeader: file size and bounds ----

void CRawTiffHeader::SetFileSize(uint32_t size)
{
    fFileSize = size;
    const CRawTiffTag* offsets = FindTag(kRawIfd, kStripOffsets);
    const CRawTiffTag* counts = FindTag(kRawIfd, kStripByteCounts);
    int32_t offset, count;
    if (!offsets || !counts || offsets->fCount != 1 || counts->fCount != 1
        || !GetIntegerTag(kRawIfd, kStripOffsets, offset) || !GetIntegerTag(kRawIfd, kStripByteCounts, count))
        return;
    if (uint64_t(uint32_t(offset)) + uint32_t(count) > size)
        SetIntegerTag(kRawIfd, kStripByteCounts, int32_t(size > uint32_t(offset) ? size - uint32_t(offset) : 0),
                      counts->fType);
}

uint32_t CRawTiffHeader::GetFileSize()
{
    if (fFileSize != 0)
        return fFileSize;
    uint64_t size = 0;
    for (const int32_t slot : {kRawIfd, kIfd0, kPreviewIfd}) {
        const CRawTiffIFD* ifd = GetIFD(slot);
        int32_t offset, byteCount;
        if (!ifd || !ifd->GetIntegerTag(kStripOffsets, offset) || !ifd->GetIntegerTag(kStripByteCounts, byteCount))
            continue;
        uint64_t count = uint32_t(byteCount);
        int32_t compression = kCompressionNone, width, rows, length, samples = 1, bits = 0;
        ifd->GetIntegerTag(kCompression, compression);
        ifd->GetIntegerTag(kSamplesPerPixel, samples);
        int32_t values[16];
        uint32_t found = 16;
        if (ifd->GetMultiIntegerTag(kBitsPerSample, values, found) && found > 0)
            bits = values[0];
        const bool haveLength = ifd->GetIntegerTag(kImageLength, length);
        if (!ifd->GetIntegerTag(kRowsPerStrip, rows) || (haveLength && uint32_t(rows) > uint32_t(length)))
            rows = haveLength ? length : 0;
        if (compression == kCompressionNone && ifd->GetIntegerTag(kImageWidth, width) && rows > 0) {
            // A strip shorter than its image still takes the image's room in the file.
            // The factors come from the file: their product may not fit 64 bits.
            const double expected = double(uint32_t(rows)) * uint32_t(width) * uint32_t(samples) * uint32_t(bits) / 8;
            if (double(count) < expected) {
                DebugLog("CRawTiffHeader::GetFileSize(): %d < %d * %d * %d * %d !", byteCount, rows, width, samples,
                         bits);
                count = uint64_t(std::min(expected, 1e18));
            }
        }
        const uint64_t end = uint64_t(uint32_t(offset)) + count;
        size = slot == kRawIfd ? end : std::max(size, end);
    }
    fFileSize = uint32_t(std::min<uint64_t>(size, UINT32_MAX));
    return fFileSize;
}

bool CRawTiffHeader::IsWithinFile(bool useSize)
{
    for (const int32_t slot : {kIfd0, kRawIfd, kExifIfd, kMakerNoteIfd})
        if (!fIFDs[slot])
            return false;
    uint64_t limit;
    if (useSize) {
        // A capture file still being written is as long as its capture will make it.
        limit = fFileSize;
        if (const CCaptureIdCache* cache = CCaptureIdCache::GetShared())
            limit = std::max<uint64_t>(limit, cache->Get(GetCaptureId()));
    } else {
        limit = GetFileSize();
    }
    for (int32_t slot = kIfd0; slot <= kPreviewIfd; ++slot)
        if (fIFDs[slot] && fIFDs[slot]->GetEnd() > limit)
            return false;
    return true;
}

// ---- Conversion of an entry's values ----

namespace {
// Where the values of an integer entry stand, and the element count a capacity lets through.
template <class tValue>
bool ConvertIntegers(int32_t type, uint32_t count, uint32_t value, const void* data, tValue* values,
                     uint32_t& capacity)
{
    uint32_t inlineCount;
    switch (type) {
    case eTiffByte:
    case eTiffSByte:
        inlineCount = 4;
        break;
    case eTiffShort:
    case eTiffSShort:
        inlineCount = 2;
        break;
    case eTiffLong:
    case eTiffSLong:
    case kTiffTypeIfd:
        inlineCount = 1;
        break;
    default:
        return false;
    }
    const uint8_t* bytes = data ? static_cast<const uint8_t*>(data)
                                : count <= inlineCount ? reinterpret_cast<const uint8_t*>(&value) : nullptr;
    if (!bytes && count > 0)
        return false;
    uint32_t n = count;
    if (capacity < count) {
        if (type != eTiffLong && type != kTiffTypeIfd)
            return false;
        n = capacity;       // a long array lets the caller take its first values
    }
    if (n > 0 && !values)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        values[i] = tValue(ReadElement(bytes, type, i));
    if (n == count)
        capacity = count;
    return true;
}
}   // namespace

bool CRawTiffHeader::GetMultiIntegerValue(int32_t type, uint32_t count, uint32_t value, const void* data,
                                          int32_t* values, uint32_t& capacity)
{
    if (ConvertIntegers(type, count, value, data, values, capacity))
        return true;
    DebugMessage("GetMultiIntegerValue(type=%2d, count=%6d, val=%6d) failed!", type, int32_t(count), int32_t(value));
    return false;
}

bool CRawTiffHeader::GetMultiShortValue(int32_t type, uint32_t count, uint32_t value, const void* data,
                                        int16_t* values, uint32_t& capacity)
{
    if (ConvertIntegers(type, count, value, data, values, capacity))
        return true;
    DebugMessage("GetMultiShortValue(%d,%d,%d...) failed!", type, int32_t(count), int32_t(value));
    return false;
}

// ---- Reading a raw file ----

namespace {
bool IsModelType(int32_t type)
{
    return (type >= eTiffByte && type <= eTiffSRational) || type == kTiffTypeIfd;
}

// The blemish and hot-pixel lists of the maker note are needed whole whatever their size.
constexpr uint16_t kAlwaysLoadedTags[] = {61, 62};

uint32_t RoundUp4(uint64_t value)
{
    return uint32_t(std::min<uint64_t>((value + 3) & ~uint64_t(3), UINT32_MAX));
}

// Reads `count` 16-bit values or 32-bit words at `position` into host order.
bool ReadValues(CStream& stream, uint32_t position, void* data, uint64_t bytes, uint32_t typeSize)
{
    if (bytes > INT32_MAX)
        return false;
    stream.SetPosition(position);
    if (typeSize == 2)
        stream.ReadUInt16Array(static_cast<uint16_t*>(data), uint32_t(bytes / 2));
    else if (typeSize >= 4)
        stream.ReadInt32Array(static_cast<int32_t*>(data), uint32_t(bytes / 4));
    else
        return stream.ReadAt(data, int32_t(bytes), position) == int32_t(bytes);
    return true;
}
}   // namespace

bool CRawTiffTag::ReadFrom(CStream& stream, uint32_t position, uint32_t limit)
{
    ReleaseData();
    fTag = 0;
    fType = 0;
    fCount = 0;
    fValue = 0;
    const uint64_t size = stream.GetSize();
    uint8_t entry[12];
    if (uint64_t(position) + 12 > size || stream.ReadAt(entry, 12, position) != 12)
        return false;
    const bool big = stream.GetByteOrder();
    fTag = TiffValues::DecodeUInt16(entry, big);
    fType = TiffValues::DecodeUInt16(entry + 2, big);
    fCount = TiffValues::DecodeUInt32(entry + 4, big);
    if (!IsModelType(fType))
        return false;
    if (fCount == 0)
        return true;
    const uint32_t typeSize = RawTiffTypeSize(uint32_t(fType));
    const uint64_t bytes = GetSize();
    if (bytes <= 4) {
        uint8_t field[4] = {};
        if (typeSize == 1) {
            std::memcpy(field, entry + 8, size_t(bytes));
        } else if (typeSize == 2) {
            for (uint32_t i = 0; i < fCount; ++i) {
                const uint16_t v = TiffValues::DecodeUInt16(entry + 8 + 2 * i, big);
                std::memcpy(field + 2 * i, &v, 2);
            }
        } else {
            const uint32_t v = TiffValues::DecodeUInt32(entry + 8, big);
            std::memcpy(field, &v, 4);
        }
        std::memcpy(&fValue, field, 4);
        return true;
    }
    fValue = TiffValues::DecodeUInt32(entry + 8, big);
    if (fValue >= kRawMaxOffset)
        return false;
    if (std::find(std::begin(kAlwaysLoadedTags), std::end(kAlwaysLoadedTags), fTag) != std::end(kAlwaysLoadedTags))
        limit = 0;
    bool load = true;
    if (limit != 0) {
        if (typeSize == 1)
            load = fCount <= limit;
        else if (typeSize == 2)
            load = fCount <= limit / 2;
        else
            load = bytes / 4 < limit / 4;
    }
    if (!load)
        return true;        // stays in the file, read on demand
    if (uint64_t(fValue) + bytes > size)
        return false;
    void* data = NewData(bytes);
    if (!data || !ReadValues(stream, fValue, data, bytes, typeSize)) {
        DeleteData(data);
        return false;
    }
    fData = data;
    fOwned = true;
    return true;
}

bool CRawTiffIFD::Read(CStream& stream, uint32_t offset, bool makerNote)
{
    fEntries.clear();
    fOffset = offset;
    fNextOffset = 0;
    fModified = false;
    const uint64_t size = stream.GetSize();
    uint8_t two[2];
    if (uint64_t(offset) + 6 > size || stream.ReadAt(two, 2, offset) != 2)
        return false;
    const bool big = stream.GetByteOrder();
    const uint32_t count = TiffValues::DecodeUInt16(two, big);
    if (count < 1 || count > kRawMaxEntries || uint64_t(offset) + RawDirectorySize(count) > size) {
        DebugMessage("CRawTiffIFD::Read: %u entries at %u do not fit a file of %llu bytes", count, offset,
                     (unsigned long long)size);
        return false;
    }
    fEntries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        CRawTiffTag tag;
        if (!tag.ReadFrom(stream, offset + 2 + 12 * i, kRawReadValueLimit)) {
            // A damaged long maker-note value costs that value only, not the capture.
            if (!makerNote || tag.fCount <= kRawTolerateInMakerNoteCount) {
                DebugMessage("CRawTiffIFD::Read: entry %u (tag %u) at %u unreadable", i, tag.fTag, offset);
                return false;
            }
            tag.ReleaseData();
        }
        if (!fEntries.empty() && tag.fTag <= fEntries.back().fTag) {
            DebugMessage("CRawTiffIFD::Read: tag %u after %u at %u", tag.fTag, fEntries.back().fTag, offset);
            return false;
        }
        fEntries.push_back(std::move(tag));
    }
    uint8_t next[4];
    if (stream.ReadAt(next, 4, uint32_t(offset + 2 + 12 * count)) != 4)
        return false;
    fNextOffset = TiffValues::DecodeUInt32(next, big);
    fModified = false;
    return true;
}

bool CRawTiffHeader::ReadDirectory(int32_t slot, CStream& stream, uint32_t offset)
{
    CRawTiffIFD* ifd = CreateIFD(slot);
    return ifd && ifd->Read(stream, offset, slot == kMakerNoteIfd);
}

// The raw directory and the preview directory from IFD0's SubIFDs.
bool CRawTiffHeader::ReadSubIFDs(CStream& stream, bool firstOnly)
{
    const CRawTiffTag* subIFDs = FindTag(kIfd0, kTESubIFD);
    if (!subIFDs || subIFDs->fCount == 0)
        return false;
    int32_t single = 0;
    if (subIFDs->fCount == 1 && GetIntegerTag(kIfd0, kTESubIFD, single))
        return ReadDirectory(kRawIfd, stream, uint32_t(single));
    if (subIFDs->fType == eTiffShort && subIFDs->fCount > 2)
        return false;
    int32_t offsets[2] = {0, 0};
    uint32_t capacity = 2;
    if (!GetMultiIntegerValue(subIFDs->fType, subIFDs->fCount, subIFDs->fValue, subIFDs->fData, offsets, capacity))
        return false;
    if (firstOnly)
        return ReadDirectory(kRawIfd, stream, uint32_t(offsets[0]));
    bool haveRaw = false;
    for (const int32_t offset : offsets) {
        auto* ifd = new CRawTiffIFD(kRawIfd);
        const bool read = ifd->Read(stream, uint32_t(offset), false);
        int32_t subfileType = -1;
        if (read && !ifd->GetIntegerTag(kNewSubfile, subfileType))
            subfileType = -1;
        if (!read) {
            if (!haveRaw)
                SetIFD(kRawIfd, ifd);   // as far as it was read
            else
                delete ifd;
            return false;
        }
        if (subfileType == int32_t(kSubfileFullImage)) {
            if (haveRaw) {
                DebugMessage("CRawTiffHeader::Read: a second raw directory at %d", offset);
                delete ifd;
                return false;
            }
            haveRaw = true;
            SetIFD(kRawIfd, ifd);
        } else if (subfileType == int32_t(kSubfilePreview)) {
            SetIFD(kPreviewIfd, ifd);
        } else {
            delete ifd;
        }
    }
    return true;
}

namespace {
// The header at the stream's position: byte order, 42, IFD0's offset.
bool ReadFileHeader(CStream& stream, uint32_t& ifd0)
{
    const uint32_t start = stream.GetPosition();
    uint8_t header[8];
    if (uint64_t(start) + 8 > stream.GetSize() || stream.ReadAt(header, 8, start) != 8)
        return false;
    if (header[0] == 'I' && header[1] == 'I')
        stream.SetByteOrder(false);
    else if (header[0] == 'M' && header[1] == 'M')
        stream.SetByteOrder(true);
    const bool big = stream.GetByteOrder();
    if (TiffValues::DecodeUInt16(header + 2, big) != 42)
        return false;
    ifd0 = TiffValues::DecodeUInt32(header + 4, big);
    return true;
}
}   // namespace

bool CRawTiffHeader::ReadBasic(CStream& stream)
{
    try {
        uint32_t ifd0 = 0;
        if (!ReadFileHeader(stream, ifd0))
            return false;
        for (int32_t slot = kIfd0; slot <= kPreviewIfd; ++slot)
            SetIFD(slot, nullptr);
        int32_t exif = 0;
        return ReadDirectory(kIfd0, stream, ifd0) && ReadSubIFDs(stream, true)
            && GetIntegerTag(kIfd0, kExifIFDOffset, exif) && ReadDirectory(kExifIfd, stream, uint32_t(exif));
    } catch (const std::exception& error) {
        DebugLog("CRawTiffHeader::ReadBasic - catch %s", error.what());
        return false;
    }
}

bool CRawTiffHeader::Read(CStream& stream, bool keepSourceStart)
{
    try {
        uint32_t ifd0 = 0;
        if (!ReadFileHeader(stream, ifd0))
            return false;
        for (int32_t slot = kIfd0; slot <= kPreviewIfd; ++slot)
            SetIFD(slot, nullptr);
        if (!ReadDirectory(kIfd0, stream, ifd0) || !ReadSubIFDs(stream, false))
            return false;
        int32_t offset = 0;
        if (FindTag(kIfd0, kTagGPS)
            && (!GetIntegerTag(kIfd0, kTagGPS, offset) || !ReadDirectory(kGpsIfd, stream, uint32_t(offset))))
            return false;
        if (!GetIntegerTag(kIfd0, kExifIFDOffset, offset) || !ReadDirectory(kExifIfd, stream, uint32_t(offset)))
            return false;
        const CRawTiffTag* makerNote = FindTag(kExifIfd, kMakerNote);
        if (!makerNote || makerNote->fType != eTiffUndefined || makerNote->fCount < kRawMakerNoteMinCount) {
            DebugMessage("CRawTiffHeader::Read: no maker note");
            return false;
        }
        if (!ReadDirectory(kMakerNoteIfd, stream, makerNote->fValue))
            return false;
        if (keepSourceStart) {
            // A source shorter than the tag's length leaves zeros behind its end.
            auto* start = static_cast<uint8_t*>(CRawTiffTag::NewData(kSourceFileInfoLength));
            if (!start)
                return false;
            const uint32_t available = uint32_t(std::min<uint64_t>(stream.GetSize(), kSourceFileInfoLength));
            if (available > 0)
                stream.ReadAt(start, int32_t(available), 0);
            if (!SetTag(kIfd0, kTagSourceFileInfo, eTiffUndefined, kSourceFileInfoLength, 0, start, true))
                return false;
        }
        return true;
    } catch (const std::exception& error) {
        DebugLog("CRawTiffHeader::Read - catch %s", error.what());
        return false;
    }
}

namespace {
// The strip offsets and byte counts of a directory as 32-bit values.
bool GetStrips(const CRawTiffIFD& ifd, std::vector<uint32_t>& offsets, std::vector<uint32_t>& counts)
{
    const CRawTiffTag* o = ifd.FindTag(kStripOffsets);
    const CRawTiffTag* c = ifd.FindTag(kStripByteCounts);
    if (!o || !c || o->fCount == 0 || o->fCount != c->fCount || o->fCount > (1u << 24))
        return false;
    std::vector<int32_t> values(o->fCount);
    uint32_t n = o->fCount;
    if (!CRawTiffHeader::GetMultiIntegerValue(o->fType, o->fCount, o->fValue, o->fData, values.data(), n))
        return false;
    offsets.assign(values.begin(), values.end());
    n = c->fCount;
    if (!CRawTiffHeader::GetMultiIntegerValue(c->fType, c->fCount, c->fValue, c->fData, values.data(), n))
        return false;
    counts.assign(values.begin(), values.end());
    return true;
}
}   // namespace

// Loads what a directory left in the file: out-of-line values, then its strip.
bool CRawTiffHeader::LoadDirectoryData(CStream& stream, CRawTiffIFD& ifd)
{
    const int32_t slot = ifd.fSlot;
    for (uint16_t i = 0; i < ifd.GetEntryCount(); ++i) {
        CRawTiffTag& entry = ifd.GetEntry(i);
        if (entry.HasValue())
            continue;
        CRawTiffTag loaded;
        if (loaded.ReadFrom(stream, ifd.fOffset + 2 + 12 * uint32_t(i), 0) && loaded.fTag == entry.fTag) {
            entry = std::move(loaded);
        } else if (slot != kMakerNoteIfd || entry.fCount <= kRawTolerateInMakerNoteCount) {
            DebugMessage("CRawTiffHeader::LoadAllTagData: tag %u of slot %d not loaded", entry.fTag, slot);
            return false;
        }
    }
    if (FindBuffer(slot, kStripOffsets))
        return true;
    std::vector<uint32_t> offsets, counts;
    if (!GetStrips(ifd, offsets, counts))
        return true;            // no image in this directory
    // BitsPerSample: one value per sample; the first tells the sample size.
    int32_t bits = 0, compression = kCompressionNone, width = 0, height = 0, samples = 1;
    if (const CRawTiffTag* b = ifd.FindTag(kBitsPerSample); b && b->fCount > 0 && b->fCount <= 16) {
        int32_t values[16] = {};
        uint32_t count = 16;
        if (GetMultiIntegerValue(b->fType, b->fCount, b->fValue, b->fData, values, count)) {
            bits = values[0];
            samples = int32_t(b->fCount);
        }
    }
    ifd.GetIntegerTag(kCompression, compression);
    ifd.GetIntegerTag(kImageWidth, width);
    ifd.GetIntegerTag(kImageLength, height);
    // A lossless image of several strips is kept as the span of all its strips, which the
    // rewrite moves as a whole.
    uint64_t start = offsets[0], end = uint64_t(offsets[0]) + counts[0];
    if (compression == kCompressionLosslessJpeg)
        for (size_t i = 1; i < offsets.size(); ++i) {
            start = std::min<uint64_t>(start, offsets[i]);
            end = std::max<uint64_t>(end, uint64_t(offsets[i]) + counts[i]);
        }
    if (start != offsets[0] || end > stream.GetSize() || end - start > INT32_MAX) {
        DebugMessage("CRawTiffHeader::LoadAllTagData: strip of slot %d at %llu, %llu bytes, outside the file", slot,
                     (unsigned long long)start, (unsigned long long)(end - start));
        return false;
    }
    const uint32_t length = uint32_t(end - start);
    const bool sixteen = compression == kCompressionNone && bits > 8;
    CRawTiffBuffer* block = GetBuffer(slot, kStripOffsets, length, sixteen,
                                      compression == kCompressionNone ? samples : 1, nullptr);
    if (!block)
        return false;
    if (!ReadValues(stream, uint32_t(start), block->GetData(), sixteen ? length & ~1u : length, sixteen ? 2 : 1)) {
        DeleteBuffer(block);
        return false;
    }
    if (compression == kCompressionNone && width > 0 && height > 0)
        block->SetRect(CXRect(0, 0, width, height));
    return true;
}

bool CRawTiffHeader::LoadAllTagData(CStream& stream)
{
    try {
        bool ok = true;
        for (int32_t slot = kIfd0; slot <= kPreviewIfd && ok; ++slot)
            if (fIFDs[slot])
                ok = LoadDirectoryData(stream, *fIFDs[slot]);
        if (ok && fIFDs[kIfd0] && fIFDs[kIfd0]->fNextOffset != 0) {
            CRawTiffIFD* extra = MakeIFD(kExtraIfd);
            ok = extra && extra->Read(stream, fIFDs[kIfd0]->fNextOffset, false) && LoadDirectoryData(stream, *extra);
        }
        return ok;
    } catch (const std::exception& error) {
        DebugLog("CRawTiffHeader::LoadAllTagData - catch %s", error.what());
        return false;
    }
}

// ---- Reading a rectangle of an image ----

bool CRawTiffHeader::ReadImageStrips(int32_t slot, CStream& stream, uint32_t base, const CXRect* rect)
{
    CRawTiffIFD* ifd = GetIFD(slot);
    if (!ifd)
        return false;
    CRawTiffTag* offsetTag = ifd->FindTag(kStripOffsets);
    CRawTiffTag* countTag = ifd->FindTag(kStripByteCounts);
    if (!offsetTag || !countTag || offsetTag->fType != eTiffLong || countTag->fType != eTiffLong
        || offsetTag->fCount != countTag->fCount || offsetTag->fCount == 0)
        return false;
    try {
        const uint64_t size = uint64_t(stream.GetSize()) + base;
        // Arrays of several strips are loaded on demand; their offsets are file offsets.
        for (CRawTiffTag* tag : {offsetTag, countTag})
            if (!tag->HasValue()) {
                const uint64_t bytes = tag->GetSize();
                if (tag->fValue < base || tag->fValue + bytes > size)
                    return false;
                void* data = CRawTiffTag::NewData(bytes);
                if (!data || !ReadValues(stream, tag->fValue - base, data, bytes, 4)) {
                    CRawTiffTag::DeleteData(data);
                    return false;
                }
                tag->fData = data;
                tag->fOwned = true;
            }
        std::vector<uint32_t> offsets, counts;
        int32_t compression = 0, width = 0, height = 0, rows = 0;
        if (!GetStrips(*ifd, offsets, counts) || !ifd->GetIntegerTag(kCompression, compression)
            || (compression != kCompressionNone && compression != kCompressionLosslessJpeg)
            || !ifd->GetIntegerTag(kImageWidth, width) || !ifd->GetIntegerTag(kImageLength, height) || width <= 0
            || height <= 0)
            return false;
        const CRawTiffTag* bitsTag = ifd->FindTag(kBitsPerSample);
        int32_t bitsValues[16] = {};
        uint32_t samples = 16;
        if (!bitsTag || !ifd->GetMultiIntegerTag(kBitsPerSample, bitsValues, samples) || samples == 0)
            return false;
        const int32_t bits = bitsValues[0];
        const uint32_t strips = uint32_t(offsets.size());
        if (strips > 1) {
            if (!ifd->GetIntegerTag(kRowsPerStrip, rows) || rows <= 0 || uint64_t(rows) * strips < uint64_t(height))
                return false;
        } else {
            rows = height;
        }
        rows = std::min(rows, height);
        const bool lossless = compression == kCompressionLosslessJpeg;
        if (!lossless && bits != 8 && bits != 16)
            return false;
        const uint32_t sampleBytes = lossless || bits == 16 ? 2 : 1;
        CXRect area(0, 0, width, height);
        if (rect && !rect->IsEmpty()) {
            if (rect->fLeft < 0 || rect->fLeft >= rect->fRight || rect->fRight > width || rect->fTop < 0
                || rect->fTop >= rect->fBottom || rect->fBottom > height)
                return false;
            area = *rect;
        }
        const bool whole = area == CXRect(0, 0, width, height);
        const uint32_t areaWidth = uint32_t(area.fRight - area.fLeft), areaHeight = uint32_t(area.fBottom - area.fTop);
        const uint64_t bytes = uint64_t(areaWidth) * areaHeight * samples * sampleBytes;
        if (bytes > UINT32_MAX)
            return false;
        if (const CRawTiffBuffer* existing = FindBuffer(slot, kStripOffsets);
            existing && existing->GetRect() == area && existing->GetLength() == bytes
            && existing->GetSamples() == int32_t(samples))
            return true;
        RemoveBuffer(slot, kStripOffsets);
        CRawTiffBuffer* block = GetBuffer(slot, kStripOffsets, uint32_t(bytes), sampleBytes == 2, int32_t(samples), nullptr);
        if (!block)
            return false;
        block->SetRect(area);
        const uint64_t rowSamples = uint64_t(width) * samples;
        bool ok = true;
        if (!lossless) {
            if (strips != 1) {
                DebugMessage("CRawTiffHeader::ReadImageStrips: %u uncompressed strips not supported", strips);
                ok = false;
            } else {
                const uint64_t first =
                    uint64_t(offsets[0]) + sampleBytes * (rowSamples * uint64_t(area.fTop) + uint64_t(area.fLeft) * samples);
                const uint64_t rowBytes = uint64_t(areaWidth) * samples * sampleBytes;
                const uint64_t last = first + uint64_t(areaHeight - 1) * rowSamples * sampleBytes + rowBytes;
                ok = first >= base && last <= size;
                for (uint32_t y = 0; ok && y < (whole ? 1 : areaHeight); ++y) {
                    const uint64_t at = first + uint64_t(y) * rowSamples * sampleBytes - base;
                    ok = ReadValues(stream, uint32_t(at), block->GetBytes() + y * rowBytes, whole ? bytes : rowBytes,
                                    sampleBytes);
                }
            }
        } else {
            // The stream must have the frame our tags describe, so that it cannot decode past the
            // block: one component of width x samples columns, or one component per sample.
            const uint64_t frameWidth = samples <= 3 ? uint64_t(width) * samples : uint64_t(width);
            const uint32_t components = samples <= 3 ? 1 : samples;
            if (frameWidth > 65535 || height > 65535)
                return false;
            CLosslessJpegReader reader;
            reader.SetExpectedFrame(uint16_t(frameWidth), uint16_t(height), 16, uint8_t(components));
            // Strips arrive whole; only the 8 bytes behind a strip are cleared, not the buffer.
            const uint32_t largest = *std::max_element(counts.begin(), counts.end());
            std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[size_t(largest) + 8]);
            if (!input) {
                DebugLog("CRawTiffHeader::ReadImageStrips: no memory for a strip of %u bytes", largest);
                RemoveBuffer(slot, kStripOffsets);
                return false;
            }
            const uint32_t firstStrip = uint32_t(area.fTop) / uint32_t(rows);
            const uint32_t lastStrip = uint32_t(area.fBottom - 1) / uint32_t(rows);
            const auto readStrip = [&](uint32_t index, uint32_t length) {
                if (offsets[index] < base || uint64_t(offsets[index]) + length > size)
                    return false;
                std::memset(input.get() + length, 0, 8);
                return stream.ReadAt(input.get(), int32_t(length), offsets[index] - base) == int32_t(length);
            };
            if (firstStrip > 0) {
                // The tables stand in the first strip's header.
                const uint32_t head = std::min<uint32_t>(2048, counts[0]);
                ok = readStrip(0, head);
                reader.SetInput(input.get(), head);
                ok = ok && reader.Decode(nullptr, 2, 0) >= 0;
            }
            // A part is decoded from its first strip on into rows of the whole width, then cut out.
            // The decoder counts its rows from that strip on, and may run on to its frame's last
            // row: the buffer has room for the whole frame.
            const int32_t firstRow = int32_t(firstStrip) * rows;
            std::vector<uint16_t> decoded;
            if (!whole)
                decoded.resize(size_t(height) * rowSamples);
            uint16_t* target = whole ? block->GetData() : decoded.data();
            int32_t done = 0;
            for (uint32_t s = firstStrip; ok && s <= lastStrip; ++s) {
                if (!readStrip(s, counts[s])) {
                    ok = false;
                    break;
                }
                // The last strip may hold fewer rows; the decoder counts rows from the first strip
                // it is given, so it cannot tell by itself.
                reader.SetInput(input.get(), counts[s] + 8);
                done = reader.Decode(target + done, s == 0 ? 1 : 0, std::min(rows, height - int32_t(s) * rows));
                ok = done >= 0;
                if (!ok)
                    DebugMessage("CRawTiffHeader::ReadImageStrips: strip %u of slot %d: error %d", s, slot,
                                 reader.GetError());
            }
            for (int32_t y = area.fTop; ok && !whole && y < area.fBottom; ++y)
                std::memcpy(block->GetData() + uint64_t(y - area.fTop) * areaWidth * samples,
                            decoded.data() + uint64_t(y - firstRow) * rowSamples + uint64_t(area.fLeft) * samples,
                            size_t(areaWidth) * samples * 2);
        }
        if (!ok)
            RemoveBuffer(slot, kStripOffsets);
        return ok;
    } catch (const std::exception& error) {
        DebugLog("CRawTiffHeader::ReadImageStrips - catch %s", error.what());
        RemoveBuffer(slot, kStripOffsets);
        return false;
    }
}

// ---- Writing a raw file ----

namespace {
constexpr uint32_t kBlockChunkSamples = 4194304;
constexpr uint32_t kBlockChunkBytes = 8388608;
constexpr auto kBlockPause = std::chrono::milliseconds(10);
constexpr uint32_t kReadBackBytes = 512;

// `count` bytes at `offset`; false, with a log line, when the stream refused any of them.
bool WriteAt(CStream& stream, uint64_t offset, const void* bytes, uint64_t count)
{
    if (count == 0)
        return true;
    if (offset + count > UINT32_MAX || count > INT32_MAX) {
        DebugLog("CRawTiffHeader: %llu bytes at %llu do not fit in the file", (unsigned long long)count,
                 (unsigned long long)offset);
        return false;
    }
    stream.SetPosition(uint32_t(offset));
    const int16_t error = stream.WriteBytes(bytes, int32_t(count));
    if (error == 0 && stream.GetPosition() == offset + count)
        return true;
    DebugLog("CRawTiffHeader: writing %llu bytes at %llu failed: error %d", (unsigned long long)count,
             (unsigned long long)offset, int(error));
    return false;
}

void EncodeSamples(uint8_t* out, const uint16_t* values, size_t count, bool bigEndian)
{
    if (!bigEndian && std::endian::native == std::endian::little) {
        std::memcpy(out, values, count * 2);
        return;
    }
    for (size_t i = 0; i < count; ++i)
        TiffValues::EncodeUInt16(out + 2 * i, values[i], bigEndian);
}

// The block writer: the data at the offset in chunks, a pause between chunks so that other
// writers of the disk get their turn, then the second piece; with `cut` the file ends there.
// `end` is the final position.
bool WriteChunked(CStream& stream, uint32_t offset, const void* data, uint64_t count, bool sixteenBit,
                  const uint8_t* second, uint64_t secondCount, bool cut, uint64_t& end)
{
    if (stream.GetSize() < offset)
        stream.SetSize(offset);
    const bool big = stream.GetByteOrder();
    std::vector<uint8_t> scratch;
    uint64_t at = offset;
    const uint64_t chunk = sixteenBit ? kBlockChunkSamples : kBlockChunkBytes;
    for (uint64_t done = 0; done < count;) {
        if (done > 0)
            std::this_thread::sleep_for(kBlockPause);
        const uint64_t n = std::min(chunk, count - done);
        if (sixteenBit) {
            scratch.resize(size_t(n) * 2);
            EncodeSamples(scratch.data(), static_cast<const uint16_t*>(data) + done, size_t(n), big);
            if (!WriteAt(stream, at, scratch.data(), n * 2))
                return false;
            at += n * 2;
        } else {
            if (!WriteAt(stream, at, static_cast<const uint8_t*>(data) + done, n))
                return false;
            at += n;
        }
        done += n;
    }
    if (second && secondCount > 0) {
        std::this_thread::sleep_for(kBlockPause);
        for (uint64_t done = 0; done < secondCount;) {
            const uint64_t n = std::min<uint64_t>(kBlockChunkBytes, secondCount - done);
            if (done > 0)
                std::this_thread::sleep_for(kBlockPause);
            if (!WriteAt(stream, at, second + done, n))
                return false;
            at += n;
            done += n;
        }
    }
    if (at > UINT32_MAX)
        return false;
    if (cut)
        stream.SetSize(uint32_t(at));
    stream.SetPosition(uint32_t(at));
    end = at;
    return true;
}

// A file whose write failed must not read as complete: its header loses the link to IFD0.
void MarkIncomplete(CStream& stream, uint32_t base)
{
    try {
        uint8_t header[8];
        if (uint64_t(base) + 8 > stream.GetSize() || stream.ReadAt(header, 8, base) != 8)
            return;
        const bool little = header[0] == 'I' && header[1] == 'I';
        if (!(little || (header[0] == 'M' && header[1] == 'M')) || TiffValues::DecodeUInt16(header + 2, !little) != 42)
            return;
        const uint8_t zeros[4] = {};
        stream.SetPosition(base + 4);
        stream.WriteBytes(zeros, 4);
        DebugLog("CRawTiffHeader: the file written at %u is incomplete", base);
    } catch (const std::exception&) {
        // Nothing more can be done for a stream that fails even here.
    }
}

// The bytes of a block in the file's order, by its part table.
bool EncodeBlock(const CRawTiffBuffer& block, bool big, std::vector<uint8_t>& out)
{
    out.assign(block.GetLength(), 0);
    const uint8_t* source = block.GetBytes();
    uint64_t at = 0;
    for (int32_t p = 0; p < block.GetPartCount(); ++p) {
        const CRawTiffBuffer::sPart part = block.GetPart(p);
        const uint64_t bytes = uint64_t(part.fElementSize) * part.fCount;
        if (at + bytes > block.GetLength() || (part.fElementSize != 1 && part.fElementSize != 2 && part.fElementSize != 4)) {
            DebugMessage("CRawTiffHeader: part %d of the block of tag %u does not fit it", p, block.GetTag());
            return false;
        }
        for (uint64_t i = 0; i < part.fCount; ++i) {
            const uint8_t* from = source + at + i * part.fElementSize;
            uint8_t* to = out.data() + at + i * part.fElementSize;
            if (part.fElementSize == 1) {
                *to = *from;
            } else if (part.fElementSize == 2) {
                uint16_t v;
                std::memcpy(&v, from, 2);
                TiffValues::EncodeUInt16(to, v, big);
            } else {
                uint32_t v;
                std::memcpy(&v, from, 4);
                TiffValues::EncodeUInt32(to, v, big);
            }
        }
        at += bytes;
    }
    return true;
}

// An entry's out-of-line value in the file's order: 1-byte types as bytes, 2-byte types as
// 16-bit values, the others as 32-bit words (rationals as their two words).
void EncodeData(const CRawTiffTag& tag, bool big, uint8_t* out)
{
    const uint32_t typeSize = RawTiffTypeSize(uint32_t(tag.fType));
    const uint64_t bytes = tag.GetSize();
    const auto* source = static_cast<const uint8_t*>(tag.fData);
    if (typeSize == 1) {
        std::memcpy(out, source, size_t(bytes));
    } else if (typeSize == 2) {
        for (uint64_t i = 0; i < bytes; i += 2) {
            uint16_t v;
            std::memcpy(&v, source + i, 2);
            TiffValues::EncodeUInt16(out + i, v, big);
        }
    } else {
        for (uint64_t i = 0; i + 4 <= bytes; i += 4) {
            uint32_t v;
            std::memcpy(&v, source + i, 4);
            TiffValues::EncodeUInt32(out + i, v, big);
        }
    }
}

// The 12 bytes of an entry: a value of at most 4 bytes stands in it, else its offset.
void EncodeEntry(const CRawTiffTag& tag, bool big, uint8_t* out)
{
    TiffValues::EncodeUInt16(out, tag.fTag, big);
    TiffValues::EncodeUInt16(out + 2, uint16_t(tag.fType), big);
    TiffValues::EncodeUInt32(out + 4, tag.fCount, big);
    std::memset(out + 8, 0, 4);
    const uint64_t size = tag.GetSize();
    if (size > 4) {
        TiffValues::EncodeUInt32(out + 8, tag.fValue, big);
        return;
    }
    const auto* source = tag.fData ? static_cast<const uint8_t*>(tag.fData) : reinterpret_cast<const uint8_t*>(&tag.fValue);
    switch (RawTiffTypeSize(uint32_t(tag.fType))) {
    case 1:
        std::memcpy(out + 8, source, size_t(size));
        break;
    case 2:
        for (uint32_t i = 0; i < tag.fCount; ++i) {
            uint16_t v;
            std::memcpy(&v, source + 2 * i, 2);
            TiffValues::EncodeUInt16(out + 8 + 2 * i, v, big);
        }
        break;
    default: {
        uint32_t v = 0;
        std::memcpy(&v, source, size_t(std::min<uint64_t>(size, 4)));
        TiffValues::EncodeUInt32(out + 8, v, big);
        break;
    }
    }
}

// Count, entries and next-directory offset of a directory.
std::vector<uint8_t> EncodeTable(const CRawTiffIFD& ifd, uint32_t next, bool big)
{
    std::vector<uint8_t> table(size_t(RawDirectorySize(ifd.GetEntryCount())), 0);
    TiffValues::EncodeUInt16(table.data(), ifd.GetEntryCount(), big);
    for (uint16_t i = 0; i < ifd.GetEntryCount(); ++i)
        EncodeEntry(ifd.GetEntry(i), big, table.data() + 2 + 12 * size_t(i));
    TiffValues::EncodeUInt32(table.data() + table.size() - 4, next, big);
    return table;
}

bool IsUnwrittenType(int32_t type)
{
    return type == eTiffFloat || type == eTiffDouble;
}

// The first StripOffsets value.
uint32_t FirstStripOffset(const CRawTiffTag& tag)
{
    if (tag.fCount == 0)
        return 0;
    if (tag.fCount == 1 || !tag.fData)
        return tag.fValue;
    uint32_t first;
    std::memcpy(&first, tag.fData, 4);
    return first;
}

// The block's data for the write info: taken over, or copied when the block only borrows it.
uint16_t* TakeBlockData(CRawTiffBuffer& block)
{
    if (!block.IsBorrowed())
        return block.TakeData();
    auto* copy = new (std::nothrow) uint16_t[(size_t(block.GetLength()) + 1) / 2];
    if (copy)
        std::memcpy(copy, block.GetData(), block.GetLength());
    return copy;
}

bool IsByteBlock(const CRawTiffBuffer& block)
{
    return block.GetPartCount() >= 1 && block.GetPart(0).fElementSize == 1;
}
}   // namespace

int32_t CRawTiffHeader::LosslessPredictor(int32_t slot) const
{
    int32_t result = kPredictorMosaic;
    int32_t photometric = 0;
    const CRawTiffIFD* ifd = GetIFD(slot);
    if (ifd && ifd->GetIntegerTag(kPhotometric, photometric)) {
        int32_t samples = 0;
        if (!ifd->GetIntegerTag(kSamplesPerPixel, samples))
            samples = 0;
        if (samples == 4 || samples == 6 || samples == 16)
            result = kPredictorComponents;
        else if (samples == 1 || samples == 3)
            result = photometric == kPhotometricCFA ? kPredictorMosaic : kPredictorNonMosaic;
        else
            DebugMessage("Warnign! LosslessPredictor() components=%d", samples);
    }
    int32_t forced = 0;
    if (gDebugManager && gDebugManager->GetKeyInt("losslessPredictor", forced))
        result = forced;
    return result;
}

bool CRawTiffHeader::IsWritten(int32_t slot, bool includeExtra) const
{
    // A directory without entries cannot be read back; it is left out.
    return fIFDs[slot] && fIFDs[slot]->GetEntryCount() > 0 && (slot != kExtraIfd || includeExtra);
}

bool CRawTiffHeader::WriteAll(CStream& stream)
{
    return WriteAllButTo(stream, nullptr, false, false, 0, false);
}

bool CRawTiffHeader::WriteWhenModified(CStream& stream)
{
    for (int32_t slot = kIfd0; slot <= kPreviewIfd; ++slot)
        if (fIFDs[slot] && fIFDs[slot]->fModified)
            return WriteAll(stream);
    return false;
}

bool CRawTiffHeader::WriteAllButTo(CStream& stream, sRawWriteInfo* info, bool eightBit, bool keepPreview,
                                   uint32_t extraBytes, bool includeExtra)
{
    const uint32_t base = stream.GetPosition();
    // Only a 16-bit first preview is halved to 8 bits: one that already has 8 bits stays as it is.
    int32_t bitsCount = 0;
    eightBit = eightBit && IsWritten(kIfd0, includeExtra) && GetBitsPerSample(kIfd0, bitsCount) == 16;
    bool touched = false, prepared = false, ok = false;
    try {
        ok = LayoutAndWrite(stream, info, eightBit, keepPreview, extraBytes, includeExtra, base, touched, prepared);
    } catch (const std::exception& error) {
        DebugLog("CRawTiffHeader::WriteAllButTo - catch %s", error.what());
        ok = false;
    }
    if (ok)
        return true;
    if (info && prepared) {
        if (!info->fRawLent)
            delete[] info->fRawData;
        info->fRawData = nullptr;
        info->fRawLent = false;
        info->fSampleCount = 0;
        for (sRawWriteBlock& block : info->fPendingBlocks)
            if (block.fOwned) {
                delete[] block.fData;
                block.fData = nullptr;
            }
        info->fPendingBlockCount = 0;
    }
    if (touched)
        MarkIncomplete(stream, base);
    return false;
}

bool CRawTiffHeader::LayoutAndWrite(CStream& stream, sRawWriteInfo* info, bool eightBit, bool keepPreview,
                                    uint32_t extraBytes, bool includeExtra, uint32_t base, bool& touched,
                                    bool& prepared)
{
    const bool big = stream.GetByteOrder();
    if (!IsWritten(kIfd0, includeExtra)) {
        DebugMessage("CRawTiffHeader::WriteAllButTo: no IFD0");
        return false;
    }
    // Strip tags of the images and IFD0's pointers, at their final sizes.
    for (int32_t slot = kIfd0; slot <= kPreviewIfd && !includeExtra; ++slot) {
        const CRawTiffBuffer* block = FindBuffer(slot, kStripOffsets);
        if (!IsWritten(slot, false) || !block)
            continue;
        int32_t height = 0;
        uint32_t length = block->GetLength();
        if (eightBit && slot == kIfd0)
            length /= 2;
        if (!GetIntegerTag(slot, kImageLength, height) || !SetIntegerTag(slot, kRowsPerStrip, height, eTiffLong)
            || !SetTag(slot, kStripOffsets, eTiffLong, 1, 0, nullptr, false)
            || !SetTag(slot, kStripByteCounts, eTiffLong, 1, length, nullptr, false))
            return false;
    }
    const bool haveRaw = IsWritten(kRawIfd, includeExtra), havePreview = IsWritten(kPreviewIfd, includeExtra);
    if (haveRaw || havePreview) {
        const int32_t zeros[2] = {0, 0};
        if (!SetMultiIntegerTag(kIfd0, kTESubIFD, zeros, haveRaw && havePreview ? 2 : 1, eTiffLong))
            return false;
    }
    // A pointer to a directory that is not written would lead a reader astray.
    for (const auto& [slot, tag] : {std::pair{kExifIfd, kExifIFDOffset}, std::pair{kGpsIfd, kTagGPS}}) {
        if (IsWritten(slot, includeExtra)) {
            if (!SetIntegerTag(kIfd0, tag, 0, eTiffLong))
                return false;
        } else {
            RemoveTag(kIfd0, tag);
        }
    }
    const bool haveMakerNote = IsWritten(kExifIfd, includeExtra) && IsWritten(kMakerNoteIfd, includeExtra);
    if (haveMakerNote) {
        // The entry points at the maker-note directory; it carries no value of its own.
        if (!FindTag(kExifIfd, kMakerNote) && !SetTag(kExifIfd, kMakerNote, eTiffUndefined, 1, 0, nullptr, false))
            return false;
        CRawTiffTag* makerNote = FindTag(kExifIfd, kMakerNote);
        makerNote->ReleaseData();
        makerNote->fType = eTiffUndefined;
        makerNote->fCount = 1;
        makerNote->fValue = 0;
    }

    // Directories at multiples of 256 in slot order.
    uint64_t position = kRawFirstIfdOffset;
    uint32_t directoryOffset[kRawIfdSlotCount] = {};
    uint64_t makerStart = 0, makerEnd = 0;
    for (int32_t slot = kIfd0; slot < kRawIfdSlotCount; ++slot) {
        if (!IsWritten(slot, includeExtra))
            continue;
        directoryOffset[slot] = uint32_t(position);
        const uint64_t next = (position + 12 * uint64_t(fIFDs[slot]->GetEntryCount()) + 6 + 255) & ~uint64_t(255);
        if (slot == kMakerNoteIfd) {
            makerStart = position;
            makerEnd = next;
        }
        position = next;
    }
    // Out-of-line values: the small ones first, then the large ones.
    struct sPlaced {
        int32_t fSlot;
        uint16_t fIndex;
    };
    std::vector<sPlaced> placed, large;
    CRawFreeList small{uint32_t(position)};
    for (int32_t slot = kIfd0; slot < kRawIfdSlotCount; ++slot) {
        if (!IsWritten(slot, includeExtra))
            continue;
        CRawTiffIFD& ifd = *fIFDs[slot];
        for (uint16_t i = 0; i < ifd.GetEntryCount(); ++i) {
            CRawTiffTag& entry = ifd.GetEntry(i);
            const uint64_t size = entry.GetSize();
            if (size <= 4 || IsUnwrittenType(entry.fType)
                || !(entry.fData || (entry.fTag != kStripOffsets && FindBuffer(slot, entry.fTag))))
                continue;
            if (size > INT32_MAX)
                return false;
            placed.push_back({slot, i});
            if (size <= kRawSmallValueLimit) {
                entry.fValue = small.Allocate(uint32_t(size));
                if (entry.fValue == 0)
                    return false;
            } else {
                entry.fValue = 0;
                large.push_back({slot, i});
            }
        }
    }
    position = small.GetStart();
    CRawFreeList largeList{uint32_t(position)};
    for (const sPlaced& p : large) {
        CRawTiffTag& entry = fIFDs[p.fSlot]->GetEntry(p.fIndex);
        entry.fValue = largeList.Allocate(uint32_t(entry.GetSize()));
        if (entry.fValue == 0)
            return false;
    }
    position = largeList.GetStart();
    if (CRawTiffTag* subIFDs = FindTag(kIfd0, kTESubIFD); subIFDs && (haveRaw || havePreview)) {
        const uint32_t offsets[2] = {directoryOffset[haveRaw ? kRawIfd : kPreviewIfd], directoryOffset[kPreviewIfd]};
        if (subIFDs->fCount == 1)
            subIFDs->fValue = offsets[0];
        else if (subIFDs->fData)
            std::memcpy(subIFDs->fData, offsets, 8);
    }
    if (CRawTiffTag* exif = FindTag(kIfd0, kExifIFDOffset))
        exif->fValue = directoryOffset[kExifIfd];
    if (CRawTiffTag* gps = FindTag(kIfd0, kTagGPS))
        gps->fValue = directoryOffset[kGpsIfd];
    if (haveMakerNote && makerEnd > makerStart) {
        CRawTiffTag* makerNote = FindTag(kExifIfd, kMakerNote);
        makerNote->fCount = uint32_t(makerEnd - makerStart);
        makerNote->fValue = uint32_t(makerStart);
    }

    // The metadata area in memory, written with one write.
    const uint64_t metadataEnd = position + extraBytes;
    if (metadataEnd > INT32_MAX)
        return false;
    std::vector<uint8_t> metadata;
    try {
        metadata.assign(size_t(metadataEnd), 0);
    } catch (const std::bad_alloc&) {
        DebugLog("CRawTiffHeader::WriteAllButTo: no memory for %llu bytes of metadata", (unsigned long long)metadataEnd);
        return false;
    }
    metadata[0] = metadata[1] = big ? 'M' : 'I';
    TiffValues::EncodeUInt16(metadata.data() + 2, 42, big);
    TiffValues::EncodeUInt32(metadata.data() + 4, kRawFirstIfdOffset, big);

    uint64_t dataEnd = metadataEnd;
    for (const int32_t slot : {kExifIfd, kMakerNoteIfd, kGpsIfd, kExtraIfd, kIfd0, kPreviewIfd, kRawIfd}) {
        if (!IsWritten(slot, includeExtra))
            continue;
        CRawTiffIFD& ifd = *fIFDs[slot];
        if (const CRawTiffBuffer* block = FindBuffer(slot, kStripOffsets)) {
            CRawTiffTag* offsets = ifd.FindTag(kStripOffsets);
            int32_t compression = kCompressionNone;
            ifd.GetIntegerTag(kCompression, compression);
            const bool lossless = compression == kCompressionLosslessJpeg;
            if (!offsets || offsets->fCount == 0)
                return false;
            if (offsets->fCount == 1) {
                offsets->fType = eTiffLong;
                offsets->fValue = uint32_t(dataEnd);
            } else if (slot == kRawIfd && lossless && IsByteBlock(*block) && offsets->fData
                       && offsets->fType == eTiffLong) {
                // A loaded stream of several strips moves as a whole.
                auto* values = static_cast<uint32_t*>(offsets->fData);
                const uint32_t first = values[0];
                for (uint32_t i = 0; i < offsets->fCount; ++i)
                    values[i] = uint32_t(dataEnd + (values[i] - first));
            } else if (slot == kRawIfd && lossless && offsets->fData && offsets->fType == eTiffLong) {
                // Samples still to be compressed: the stream starts here, and WriteLast sets the
                // other strips from the encoder's restart offsets.
                static_cast<uint32_t*>(offsets->fData)[0] = uint32_t(dataEnd);
            } else {
                DebugMessage("CRawTiffHeader::WriteAllButTo: %u strips of slot %d cannot be laid out", offsets->fCount,
                             slot);
                return false;
            }
            uint64_t length = block->GetLength();
            if (slot == kIfd0 && eightBit) {
                length = (length + 1) / 2;
                if (CRawTiffTag* bits = ifd.FindTag(kBitsPerSample)) {
                    auto* values = bits->fData ? static_cast<uint8_t*>(bits->fData) : reinterpret_cast<uint8_t*>(&bits->fValue);
                    for (uint32_t i = 0; bits->fType == eTiffShort && i < bits->fCount; ++i) {
                        const uint16_t eight = 8;
                        std::memcpy(values + 2 * i, &eight, 2);
                    }
                }
            }
            dataEnd += RoundUp4(length);
            if (dataEnd > UINT32_MAX)
                return false;
        }
        const uint32_t next =
            slot == kIfd0 && IsWritten(kExtraIfd, includeExtra) ? directoryOffset[kExtraIfd] : 0;
        const std::vector<uint8_t> table = EncodeTable(ifd, next, big);
        std::memcpy(metadata.data() + directoryOffset[slot], table.data(), table.size());
        for (const sPlaced& p : placed) {
            if (p.fSlot != slot)
                continue;
            const CRawTiffTag& entry = ifd.GetEntry(p.fIndex);
            const uint64_t size = entry.GetSize();
            if (uint64_t(entry.fValue) + size > metadata.size())
                return false;
            const CRawTiffBuffer* valueBlock = entry.fTag != kStripOffsets ? FindBuffer(slot, entry.fTag) : nullptr;
            if (valueBlock) {
                std::vector<uint8_t> bytes;
                if (!EncodeBlock(*valueBlock, big, bytes))
                    return false;
                std::memcpy(metadata.data() + entry.fValue, bytes.data(), size_t(std::min<uint64_t>(size, bytes.size())));
            } else {
                EncodeData(entry, big, metadata.data() + entry.fValue);
            }
        }
        ifd.fOffset = directoryOffset[slot];
        if (slot == kIfd0)
            ifd.fNextOffset = next;
        ifd.fModified = false;
    }

    touched = true;
    if (!WriteAt(stream, base, metadata.data(), metadata.size()))
        return false;
    if (base == 0 && metadata.size() >= kReadBackBytes) {
        // A first block that did not arrive as written would leave a file no one can open.
        uint8_t readBack[kReadBackBytes];
        if (stream.ReadAt(readBack, int32_t(kReadBackBytes), 0) != int32_t(kReadBackBytes)
            || std::memcmp(readBack, metadata.data(), kReadBackBytes) != 0) {
            DebugLog("CRawTiffHeader::WriteAllButTo() header write failed - first block re-written");
            if (!WriteAt(stream, 0, metadata.data(), metadata.size()))
                return false;
        }
        stream.SetPosition(uint32_t(metadata.size()));
    }
    if (info) {
        PrepareWriteInfo(*info, keepPreview, base, big);
        prepared = true;
    }
    return WriteStrips(stream, eightBit, includeExtra, base);
}

void CRawTiffHeader::PrepareWriteInfo(sRawWriteInfo& info, bool keepPreview, uint32_t base, bool bigEndian)
{
    info.fRawData = nullptr;
    info.fRawLent = false;
    info.fSampleCount = 0;
    info.fPendingBlockCount = 0;
    info.fCompressedSize = 0;
    info.fSecondPiece = nullptr;
    info.fSecondPieceSize = 0;
    info.fBigEndian = bigEndian;
    const CRawTiffIFD* raw = GetIFD(kRawIfd);
    CRawTiffBuffer* block = FindBuffer(kRawIfd, kStripOffsets);
    const CRawTiffTag* offsets = raw ? raw->FindTag(kStripOffsets) : nullptr;
    const CRawTiffTag* counts = raw ? raw->FindTag(kStripByteCounts) : nullptr;
    int32_t compression = kCompressionNone;
    if (raw)
        raw->GetIntegerTag(kCompression, compression);
    const bool lossless = compression == kCompressionLosslessJpeg;
    // 8-bit raw samples are not 16-bit values: the strip writer keeps them.
    if (raw && block && offsets && counts && (lossless || !IsByteBlock(*block))) {
        info.fRawOffset = base + FirstStripOffset(*offsets);
        info.fLossless = lossless;
        const bool compressed = lossless && IsByteBlock(*block);
        const uint32_t length = block->GetLength();
        info.fRawLent = info.fLendBorrowedRaw && block->IsBorrowed();
        info.fRawData = info.fRawLent ? block->GetData() : TakeBlockData(*block);
        DeleteBuffer(block);
        if (info.fRawData) {
            info.fSampleCount = int32_t(std::min<uint32_t>(length / 2, INT32_MAX));
            if (compressed) {
                info.fCompressedSize = int32_t(length);
                info.fFreeAfterwards = !info.fRawLent;
            }
        }
        if (lossless) {
            raw->GetIntegerTag(kImageWidth, info.fWidth);
            raw->GetIntegerTag(kImageLength, info.fHeight);
            if (!raw->GetIntegerTag(kRowsPerStrip, info.fRowsPerStrip))
                info.fRowsPerStrip = info.fHeight;
        }
        // Where the strip's offsets and byte counts stand in the file: the last write sets them,
        // so that the raw data may still move behind what is added before it is written.
        info.fStripCount = int32_t(offsets->fCount);
        if (offsets->fCount == 1) {
            info.fStripOffsetsPosition = base + raw->GetTagPosition(kStripOffsets) + 8;
            info.fStripByteCountsPosition = base + raw->GetTagPosition(kStripByteCounts) + 8;
        } else {
            info.fStripOffsetsPosition = base + offsets->fValue;
            info.fStripByteCountsPosition = base + counts->fValue;
        }
    }
    CRawTiffBuffer* preview = FindBuffer(kPreviewIfd, kStripOffsets);
    const CRawTiffTag* previewOffsets = FindTag(kPreviewIfd, kStripOffsets);
    int32_t previewCount = 0, bitsCount = 0;
    if (keepPreview && preview && previewOffsets && FirstStripOffset(*previewOffsets) > 0
        && GetIntegerTag(kPreviewIfd, kStripByteCounts, previewCount) && previewCount > 0) {
        const bool sixteen = GetBitsPerSample(kPreviewIfd, bitsCount) > 8;
        sRawWriteBlock& pending = info.fPendingBlocks[info.fPendingBlockCount++];
        pending.fOffset = base + FirstStripOffset(*previewOffsets);
        pending.fCount = sixteen ? uint32_t(previewCount) / 2 : uint32_t(previewCount);
        pending.fData = TakeBlockData(*preview);
        pending.f16Bit = sixteen;
        pending.fOwned = true;
        DeleteBuffer(preview);
    }
}

// Every strip still held by a block, at its StripOffsets; the raw strip last, and the file ends
// behind it.
bool CRawTiffHeader::WriteStrips(CStream& stream, bool eightBit, bool includeExtra, uint32_t base)
{
    const bool big = stream.GetByteOrder();
    for (const int32_t slot : {kIfd0, kExifIfd, kMakerNoteIfd, kGpsIfd, kPreviewIfd, kExtraIfd, kRawIfd}) {
        CRawTiffBuffer* block = FindBuffer(slot, kStripOffsets);
        const CRawTiffTag* offsets = FindTag(slot, kStripOffsets);
        if (!IsWritten(slot, includeExtra) || !block || !offsets)
            continue;
        const uint32_t at = base + FirstStripOffset(*offsets);
        const bool cut = slot == kRawIfd;
        int32_t compression = kCompressionNone;
        GetIntegerTag(slot, kCompression, compression);
        uint64_t end = 0;
        bool ok;
        if (slot == kIfd0 && eightBit) {
            // The 8-bit preview the layout made room for: the high byte of every sample.
            std::vector<uint8_t> high(block->GetLength() / 2);
            for (size_t i = 0; i < high.size(); ++i)
                high[i] = uint8_t(block->GetData()[i] >> 8);
            ok = WriteChunked(stream, at, high.data(), high.size(), false, nullptr, 0, false, end);
        } else if (slot == kRawIfd && compression == kCompressionLosslessJpeg && !IsByteBlock(*block)) {
            sRawWriteInfo direct;
            direct.fFile = stream.GetFileSpec();
            direct.fRawOffset = at;
            direct.fRawData = block->GetData();
            direct.fSampleCount = int32_t(std::min<uint32_t>(block->GetLength() / 2, INT32_MAX));
            direct.fBigEndian = big;
            direct.fLossless = true;
            const CRawTiffIFD* raw = GetIFD(kRawIfd);
            raw->GetIntegerTag(kImageWidth, direct.fWidth);
            raw->GetIntegerTag(kImageLength, direct.fHeight);
            if (!raw->GetIntegerTag(kRowsPerStrip, direct.fRowsPerStrip))
                direct.fRowsPerStrip = direct.fHeight;
            direct.fStripCount = int32_t(offsets->fCount);
            const CRawTiffTag* counts = raw->FindTag(kStripByteCounts);
            if (!counts)
                return false;
            direct.fStripOffsetsPosition =
                base + (offsets->fCount == 1 ? raw->GetTagPosition(kStripOffsets) + 8 : offsets->fValue);
            direct.fStripByteCountsPosition =
                base + (counts->fCount == 1 ? raw->GetTagPosition(kStripByteCounts) + 8 : counts->fValue);
            int32_t bitsCount = 1;
            GetBitsPerSample(kRawIfd, bitsCount);
            ok = WriteLastAt(stream, direct, this, LosslessPredictor(kRawIfd), std::max(bitsCount, 1), base);
        } else if (block->GetPartCount() == 1 && block->GetPart(0).fElementSize == 2
                   && uint64_t(block->GetPart(0).fCount) * 2 == block->GetLength()) {
            ok = WriteChunked(stream, at, block->GetData(), block->GetLength() / 2, true, nullptr, 0, cut, end);
        } else {
            std::vector<uint8_t> bytes;
            ok = EncodeBlock(*block, big, bytes) && WriteChunked(stream, at, bytes.data(), bytes.size(), false, nullptr,
                                                                 0, cut, end);
        }
        if (!ok)
            return false;
    }
    return true;
}

namespace {
// The banded encode joins its stream into a ring of a few chunks that are written away as they
// fill, rather than into fresh pages for the whole stream.
constexpr int32_t kBandRingBytes = 4 * kBlockChunkBytes;

// The block writer over a stream the lossless writer is still encoding in bands: the same
// chunks, pauses and cut as WriteChunked, each chunk written once its bytes are final and then
// handed back to the writer's ring.
bool WriteChunkedAsEncoded(CStream& stream, uint32_t offset, CLosslessJpegWriter& writer, uint64_t& end)
{
    if (stream.GetSize() < offset)
        stream.SetSize(offset);
    const uint8_t* data = writer.GetOutput();
    const uint64_t ring = uint64_t(writer.GetRingBytes());
    uint64_t at = offset, done = 0;
    for (bool complete = false;;) {
        const int64_t ready = writer.WaitForFinalBytes(int64_t(done + kBlockChunkBytes), complete);
        if (ready <= 0)
            return false;
        if (complete && done >= uint64_t(ready))
            break;
        if (done > 0)
            std::this_thread::sleep_for(kBlockPause);
        uint64_t n = std::min<uint64_t>(kBlockChunkBytes, uint64_t(ready) - done);
        const uint64_t from = ring > 0 ? done % ring : done;
        if (ring > 0)
            n = std::min(n, ring - from);
        if (!WriteAt(stream, at, data + from, n))
            return false;
        at += n;
        done += n;
        writer.ReleaseFinalBytes(int64_t(done));
    }
    if (at > UINT32_MAX)
        return false;
    stream.SetSize(uint32_t(at));
    stream.SetPosition(uint32_t(at));
    end = at;
    return true;
}
}   // namespace

bool CRawTiffHeader::WriteLast(CStream& stream, sRawWriteInfo& info, CRawTiffHeader* header, int32_t predictor,
                               int32_t samples)
{
    return WriteLastAt(stream, info, header, predictor, samples, 0);
}

bool CRawTiffHeader::WriteLastAt(CStream& stream, sRawWriteInfo& info, CRawTiffHeader* header, int32_t predictor,
                                 int32_t samples, uint32_t fileStart)
{
    stream.SetByteOrder(info.fBigEndian);
    const bool big = info.fBigEndian;
    bool ok = true;
    try {
        // Pending blocks in file order; each is freed once written when the info owns it.
        const int32_t pending = std::clamp(info.fPendingBlockCount, 0, 2);
        std::vector<sRawWriteBlock*> blocks;
        for (int32_t i = 0; i < pending; ++i)
            blocks.push_back(&info.fPendingBlocks[i]);
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const sRawWriteBlock* a, const sRawWriteBlock* b) { return a->fOffset < b->fOffset; });
        for (sRawWriteBlock* block : blocks) {
            uint64_t end = 0;
            if (ok && block->fOffset != 0 && block->fData)
                ok = WriteChunked(stream, block->fOffset, block->fData, block->fCount, block->f16Bit, nullptr, 0, false,
                                  end);
            if (block->fOwned) {
                delete[] block->fData;
                block->fData = nullptr;
            }
        }
        if (!ok) {
            MarkIncomplete(stream, fileStart);
            return false;
        }
        if (!info.fRawData)
            return false;
        uint64_t end = 0;
        if (info.fLossless) {
            std::unique_ptr<uint8_t[]> encoded;
            std::vector<int32_t> restarts;
            const uint8_t* first = reinterpret_cast<const uint8_t*>(info.fRawData);
            int64_t firstLength = info.fCompressedSize;
            const uint8_t* second = info.fSecondPieceSize > 0 ? info.fSecondPiece : nullptr;
            const int64_t secondLength = second ? info.fSecondPieceSize : 0;
            bool streamed = false;
            if (firstLength <= 0) {
                int32_t x = info.fWidth, nf = std::max(samples, 1);
                if (nf > 1 && predictor <= kPredictorNonMosaic) {
                    x *= nf;
                    nf = 1;
                }
                const int64_t needed = int64_t(info.fWidth) * std::max(samples, 1) * info.fHeight;
                if (info.fWidth <= 0 || info.fHeight <= 0 || x > 65535 || info.fHeight > 65535
                    || (info.fSampleCount > 0 && info.fSampleCount < needed)
                    || (info.fStripCount > 1 && info.fRowsPerStrip <= 0)) {
                    DebugLog("CRawTiffHeader::WriteLast( %s ), %dx%d samples cannot be encoded from %d",
                             info.fFile.GetPath().c_str(), info.fWidth, info.fHeight, info.fSampleCount);
                    MarkIncomplete(stream, fileStart);
                    return false;
                }
                CLosslessJpegWriter writer(x, info.fHeight, info.fRawData, predictor, nf);
                if (info.fStripCount > 1)
                    writer.SetRestartInterval(info.fRowsPerStrip);
                // Noisy samples can need more than the usual room: the room is the worst case, so
                // that the encoder never stops short of the last row.
                const int64_t room = std::max(needed * 5 / 2, writer.GetWorstCaseLength());
                if (room > INT32_MAX) {
                    MarkIncomplete(stream, fileStart);
                    return false;
                }
                if (!second && writer.StartBandedEncodeInRing(kBandRingBytes)) {
                    // The stream's chunks are written as soon as their bands are joined.
                    const bool written = WriteChunkedAsEncoded(stream, info.fRawOffset, writer, end);
                    firstLength = writer.FinishBandedEncode();
                    if (!written || firstLength < 1) {
                        MarkIncomplete(stream, fileStart);
                        return false;
                    }
                    streamed = true;
                } else {
                    // Left uninitialised: only the part the stream fills is ever touched.
                    encoded.reset(new (std::nothrow) uint8_t[size_t(room)]);
                    if (!encoded) {
                        DebugLog("CRawTiffHeader::WriteLast( %s ), cannot allocate destination buffer",
                                 info.fFile.GetPath().c_str());
                        MarkIncomplete(stream, fileStart);
                        return false;
                    }
                    firstLength = writer.Encode(encoded.get(), int32_t(room));
                }
                first = encoded.get();
                restarts = writer.GetRestartOffsets();
                if (info.fStripCount > 1 && restarts.size() != size_t(info.fStripCount)) {
                    DebugLog("CRawTiffHeader::WriteLast( %s ), %zu restart intervals for %d strips",
                             info.fFile.GetPath().c_str(), restarts.size(), info.fStripCount);
                    firstLength = 0;
                }
            }
            if (firstLength < 1) {
                MarkIncomplete(stream, fileStart);
                return false;
            }
            if (!streamed && !WriteChunked(stream, info.fRawOffset, first, uint64_t(firstLength), false, second,
                                           uint64_t(secondLength), true, end)) {
                MarkIncomplete(stream, fileStart);
                return false;
            }
            const uint32_t total = uint32_t(end - info.fRawOffset);
            std::vector<uint32_t> offsets, counts;
            if (info.fStripCount <= 1) {
                offsets = {info.fRawOffset};
                counts = {total};
            } else if (!restarts.empty()) {
                for (int32_t i = 0; i < info.fStripCount; ++i)
                    offsets.push_back(info.fRawOffset + (i == 0 ? 0 : uint32_t(restarts[size_t(i)])));
                for (int32_t i = 0; i < info.fStripCount; ++i)
                    counts.push_back((i + 1 < info.fStripCount ? offsets[size_t(i) + 1] : info.fRawOffset + total)
                                     - offsets[size_t(i)]);
            }
            // A stream that came compressed in several strips was laid out with its strips.
            if (!offsets.empty()) {
                std::vector<uint8_t> bytes(offsets.size() * 4);
                bool patched = true;
                if (info.fStripCount > 1 || info.fStripOffsetsPosition != 0) {
                    for (size_t i = 0; i < offsets.size(); ++i)
                        TiffValues::EncodeUInt32(bytes.data() + 4 * i, offsets[i], big);
                    patched = WriteAt(stream, info.fStripOffsetsPosition, bytes.data(), bytes.size());
                }
                for (size_t i = 0; i < counts.size(); ++i)
                    TiffValues::EncodeUInt32(bytes.data() + 4 * i, counts[i], big);
                patched = patched && WriteAt(stream, info.fStripByteCountsPosition, bytes.data(), bytes.size());
                if (!patched) {
                    MarkIncomplete(stream, fileStart);
                    return false;
                }
                CRawTiffIFD* raw = header ? header->GetIFD(kRawIfd) : nullptr;
                for (const auto& [tag, values] : {std::pair{kStripOffsets, &offsets}, std::pair{kStripByteCounts, &counts}}) {
                    CRawTiffTag* entry = raw ? raw->FindTag(tag) : nullptr;
                    if (!entry || entry->fCount != values->size() || entry->fType != eTiffLong)
                        continue;
                    if (entry->fCount == 1)
                        entry->fValue = (*values)[0];
                    else if (entry->fData)
                        std::memcpy(entry->fData, values->data(), values->size() * 4);
                }
            }
        } else {
            if (info.fSampleCount <= 0)
                return false;
            if (!WriteChunked(stream, info.fRawOffset, info.fRawData, uint32_t(info.fSampleCount), true, nullptr, 0,
                              true, end)) {
                MarkIncomplete(stream, fileStart);
                return false;
            }
            // The strip's place and length, where the layout left them to this write.
            if (info.fStripCount == 1 && info.fStripOffsetsPosition != 0 && info.fStripByteCountsPosition != 0) {
                uint8_t value[4];
                TiffValues::EncodeUInt32(value, info.fRawOffset, big);
                bool patched = WriteAt(stream, info.fStripOffsetsPosition, value, 4);
                TiffValues::EncodeUInt32(value, uint32_t(end - info.fRawOffset), big);
                patched = patched && WriteAt(stream, info.fStripByteCountsPosition, value, 4);
                if (!patched) {
                    MarkIncomplete(stream, fileStart);
                    return false;
                }
            }
        }
        stream.SetPosition(uint32_t(end));
    } catch (const std::exception& error) {
        DebugLog("CRawTiffHeader::WriteLast - catch %s", error.what());
        MarkIncomplete(stream, fileStart);
        return false;
    }
    if (gDebugManager && gDebugManager->IsKeySet("capturetiming"))
        DebugMessage("WriteLast() done");
    return true;
}

bool CRawTiffIFD::RewriteEntries(CStream& stream) const
{
    if (fOffset < kRawFirstIfdOffset)
        return false;
    const bool big = stream.GetByteOrder();
    std::vector<uint8_t> entries(size_t(fEntries.size()) * 12);
    for (size_t i = 0; i < fEntries.size(); ++i)
        EncodeEntry(fEntries[i], big, entries.data() + 12 * i);
    try {
        return WriteAt(stream, uint64_t(fOffset) + 2, entries.data(), entries.size());
    } catch (const std::exception& error) {
        DebugLog("CRawTiffIFD::RewriteEntries - catch %s", error.what());
        return false;
    }
}

// ---- Rewriting the preview of an open file ----

bool CRawTiffHeader::WritePreviewDirectory(CStream& stream)
{
    CRawTiffIFD* preview = fIFDs[kPreviewIfd];
    if (!preview || !preview->fModified)
        return true;
    CRawTiffIFD* ifd0 = fIFDs[kIfd0];
    if (!ifd0 || ifd0->fOffset < kRawFirstIfdOffset || preview->GetEntryCount() == 0)
        return false;
    try {
        const bool big = stream.GetByteOrder();
        // IFD0 is written again where it stands: it must not have grown over what follows it.
        uint8_t two[2];
        if (stream.ReadAt(two, 2, ifd0->fOffset) != 2 || ifd0->GetEntryCount() > TiffValues::DecodeUInt16(two, big)) {
            DebugLog("CRawTiffHeader::WritePreviewDirectory: IFD0 no longer fits its place");
            return false;
        }
        // Free space: between the directories and the first strip, and behind the file.
        uint64_t lastEnd = 0, firstStrip = UINT64_MAX;
        for (int32_t slot = kIfd0; slot < kRawIfdSlotCount; ++slot)
            if (fIFDs[slot] && fIFDs[slot]->fOffset != 0)
                lastEnd = std::max(lastEnd, fIFDs[slot]->GetEnd());
        for (int32_t slot = kIfd0; slot <= kPreviewIfd; ++slot)
            if (const CRawTiffTag* offsets = FindTag(slot, kStripOffsets); offsets && FirstStripOffset(*offsets) > 0)
                firstStrip = std::min<uint64_t>(firstStrip, FirstStripOffset(*offsets));
        CRawFreeList space(RoundUp4(std::max<uint64_t>(GetFileSize(), stream.GetSize())));
        if (firstStrip != UINT64_MAX && firstStrip > lastEnd)
            space.AddBlock(uint32_t(lastEnd), uint32_t(firstStrip - lastEnd));
        const auto placeValues = [&](CRawTiffIFD& ifd, bool all) {
            for (uint16_t i = 0; i < ifd.GetEntryCount(); ++i) {
                CRawTiffTag& entry = ifd.GetEntry(i);
                const bool hasData = entry.fData || (entry.fTag != kStripOffsets && FindBuffer(ifd.fSlot, entry.fTag));
                if (entry.GetSize() <= 4 || IsUnwrittenType(entry.fType) || !hasData || (!all && entry.fValue != 0))
                    continue;
                if (entry.GetSize() > INT32_MAX || (entry.fValue = space.Allocate(uint32_t(entry.GetSize()))) == 0)
                    return false;
            }
            return true;
        };
        const auto writeValues = [&](const CRawTiffIFD& ifd) {
            for (uint16_t i = 0; i < ifd.GetEntryCount(); ++i) {
                const CRawTiffTag& entry = ifd.GetEntry(i);
                const CRawTiffBuffer* block = entry.fTag != kStripOffsets ? FindBuffer(ifd.fSlot, entry.fTag) : nullptr;
                if (entry.GetSize() <= 4 || IsUnwrittenType(entry.fType) || (!entry.fData && !block) || entry.fValue == 0)
                    continue;
                std::vector<uint8_t> bytes(size_t(entry.GetSize()), 0);
                if (block) {
                    std::vector<uint8_t> encoded;
                    if (!EncodeBlock(*block, big, encoded))
                        return false;
                    std::memcpy(bytes.data(), encoded.data(), std::min(bytes.size(), encoded.size()));
                } else {
                    EncodeData(entry, big, bytes.data());
                }
                if (!WriteAt(stream, entry.fValue, bytes.data(), bytes.size()))
                    return false;
            }
            return true;
        };

        if (!placeValues(*ifd0, false))
            return false;
        const uint32_t previewPlace = space.Allocate(preview->GetSize());
        int32_t subIFDs[2] = {0, 0};
        uint32_t count = 2;
        const CRawTiffTag* subIFDsTag = FindTag(kIfd0, kTESubIFD);
        if (previewPlace == 0 || !subIFDsTag || subIFDsTag->fCount < 1 || subIFDsTag->fCount > 2
            || !GetMultiIntegerTag(kIfd0, kTESubIFD, subIFDs, count))
            return false;
        subIFDs[1] = int32_t(previewPlace);
        if (!SetMultiIntegerTag(kIfd0, kTESubIFD, subIFDs, 2, eTiffLong) || !placeValues(*ifd0, false))
            return false;
        // The directory chained after IFD0 stays reachable.
        const CRawTiffIFD* extra = fIFDs[kExtraIfd];
        const uint32_t next = extra && extra->fOffset != 0 ? extra->fOffset : ifd0->fNextOffset;
        const std::vector<uint8_t> table0 = EncodeTable(*ifd0, next, big);
        if (!WriteAt(stream, ifd0->fOffset, table0.data(), table0.size()) || !writeValues(*ifd0))
            return false;
        ifd0->fNextOffset = next;
        ifd0->fModified = false;

        if (!placeValues(*preview, true))
            return false;
        CRawTiffBuffer* block = FindBuffer(kPreviewIfd, kStripOffsets);
        uint32_t stripPlace = 0;
        if (block) {
            stripPlace = space.Allocate(block->GetLength());
            if (stripPlace == 0 || !SetTag(kPreviewIfd, kStripOffsets, eTiffLong, 1, stripPlace, nullptr, false)
                || !SetTag(kPreviewIfd, kStripByteCounts, eTiffLong, 1, block->GetLength(), nullptr, false))
                return false;
        }
        const std::vector<uint8_t> table = EncodeTable(*preview, 0, big);
        if (!WriteAt(stream, previewPlace, table.data(), table.size()) || !writeValues(*preview))
            return false;
        uint64_t end = 0;
        if (block) {
            const bool sixteen = !IsByteBlock(*block);
            if (!WriteChunked(stream, stripPlace, block->GetData(), sixteen ? block->GetLength() / 2 : block->GetLength(),
                              sixteen, nullptr, 0, false, end))
                return false;
        }
        preview->fOffset = previewPlace;
        preview->fModified = false;
        fFileSize = std::max<uint32_t>(fFileSize, stream.GetSize());
        return true;
    } catch (const std::exception& error) {
        DebugLog("CRawTiffHeader::WritePreviewDirectory - catch %s", error.what());
        return false;
    }
}
