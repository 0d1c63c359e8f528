#include "URawTiffHeader.h"

#include "UDateTime.h"
#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "ULosslessJpegWriter.h"
#include "UMutex.h"
#include "USafeString.h"
#include "UStream.h"
#include "USystemHelpers.h"
#include "UTiffTags.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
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
        const uint64_t size = std::max<uint64_t>(other.GetSize(), 1);
        fData = NewData(size);
        if (fData) {
            std::memcpy(fData, other.fData, size_t(other.GetSize()));
            fOwned = true;
        }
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

void* CRawTiffTag::NewData(uint64_t bytes)
{
    if (bytes > SIZE_MAX / 2)
        return nullptr;
    void* data = ::operator new[](size_t(std::max<uint64_t>(bytes, 1)), std::nothrow);
    if (data)
        std::memset(data, 0, size_t(std::max<uint64_t>(bytes, 1)));
    return data;
}

void CRawTiffTag::DeleteData(void* data)
{
    ::operator delete[](data);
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
            if (!(copy = CRawTiffTag::NewData(entry.GetSize()))) {
                DebugMessage("CRawTiffIFD::Merge() cannot copy tag %d of %llu bytes", entry.fTag,
                             (unsigned long long)entry.GetSize());
                ok = false;
                continue;
            }
            std::memcpy(copy, entry.fData, size_t(entry.GetSize()));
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
    const uint64_t size = uint64_t(count) * RawTiffTypeSize(uint32_t(type));
    if (!IsValidSlot(slot) || (count > 0 && !values) || size > UINT32_MAX)
        return false;
    bool ok;
    if (size <= 4) {
        uint8_t bytes[4] = {};
        for (uint32_t i = 0; i < count; ++i)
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

// ---- Writing the raw samples last ----

namespace {
void WriteBlock(CStream& stream, sRawWriteBlock& block)
{
    if (stream.GetSize() < block.fOffset)
        stream.SetSize(block.fOffset);
    stream.SetPosition(block.fOffset);
    if (block.f16Bit)
        stream.WriteUInt16Array(block.fData, block.fCount);
    else
        stream.WriteBytes(block.fData, int32_t(block.fCount));
    if (block.fOwned) {
        delete[] block.fData;
        block.fData = nullptr;
    }
}

// Encodes the samples into `encoded`; the stream's length, or 0 when it could not be made.
int32_t Encode(const sRawWriteInfo& info, int32_t predictor, int32_t samples, std::vector<uint8_t>& encoded)
{
    int32_t x = info.fWidth, nf = samples;
    if (samples > 1 && predictor <= 10) {
        x *= samples;
        nf = 1;
    }
    CLosslessJpegWriter writer(x, info.fHeight, info.fRawData, predictor, nf);
    // Small images are mostly header: their room is what the encoder may need at most.
    const int64_t bytes = std::max(int64_t(info.fWidth) * samples * info.fHeight * 5 / 2, writer.GetWorstCaseLength());
    const int64_t needed = int64_t(info.fWidth) * samples * info.fHeight;
    if (info.fWidth <= 0 || info.fHeight <= 0 || bytes > INT32_MAX
        || (info.fSampleCount > 0 && info.fSampleCount < needed)) {
        DebugLog("CRawTiffHeader::WriteLast( %s ), %dx%d samples cannot be encoded from %d", info.fFile.GetPath().c_str(),
                 info.fWidth, info.fHeight, info.fSampleCount);
        return 0;
    }
    try {
        encoded.resize(size_t(bytes));
    } catch (const std::bad_alloc&) {
        DebugLog("CRawTiffHeader::WriteLast( %s ), cannot allocate destination buffer", info.fFile.GetPath().c_str());
        return 0;
    }
    const int32_t length = writer.Encode(encoded.data(), int32_t(bytes));
    return std::max(length, 0);
}
}   // namespace

bool CRawTiffHeader::WriteLast(CStream& stream, sRawWriteInfo& info, CRawTiffHeader* header, int32_t predictor,
                               int32_t samples)
{
    stream.SetByteOrder(info.fBigEndian);
    const int32_t pending = std::clamp(info.fPendingBlockCount, 0, 2);
    std::vector<sRawWriteBlock*> blocks;
    for (int32_t i = 0; i < pending; ++i)
        if (info.fPendingBlocks[i].fOffset != 0 && info.fPendingBlocks[i].fData)
            blocks.push_back(&info.fPendingBlocks[i]);
    std::sort(blocks.begin(), blocks.end(),
              [](const sRawWriteBlock* a, const sRawWriteBlock* b) { return a->fOffset < b->fOffset; });
    for (sRawWriteBlock* block : blocks)
        WriteBlock(stream, *block);

    if (!info.fRawData)
        return false;
    uint32_t end = info.fRawOffset;
    if (info.fLossless) {
        if (info.fStripCount != 1) {
            DebugLog("CRawTiffHeader::WriteLast( %s ), %d raw strips cannot be written", info.fFile.GetPath().c_str(),
                     info.fStripCount);
            return false;
        }
        std::vector<uint8_t> encoded;
        const uint8_t* first = reinterpret_cast<const uint8_t*>(info.fRawData);
        int32_t firstLength = info.fCompressedSize;
        int32_t secondLength = info.fSecondPieceSize > 0 && info.fSecondPiece ? info.fSecondPieceSize : 0;
        if (firstLength <= 0) {
            firstLength = Encode(info, predictor, samples, encoded);
            first = encoded.data();
            secondLength = 0;
        }
        if (firstLength < 1)
            return false;
        stream.SetPosition(info.fRawOffset);
        if (stream.WriteBytes(first, firstLength) != 0
            || (secondLength > 0 && stream.WriteBytes(info.fSecondPiece, secondLength) != 0))
            return false;
        end = stream.GetPosition();
        stream.SetSize(end);
        stream.SetPosition(info.fStripByteCountsPosition);
        stream.WriteUInt32(end - info.fRawOffset);
    } else {
        if (info.fSampleCount <= 0)
            return false;
        stream.SetPosition(info.fRawOffset);
        stream.WriteUInt16Array(info.fRawData, uint32_t(info.fSampleCount));
        end = stream.GetPosition();
        stream.SetSize(end);
    }
    stream.SetPosition(end);
    if (gDebugManager && gDebugManager->IsKeySet("capturetiming"))
        DebugLog("WriteLast() done");
    return true;
}
