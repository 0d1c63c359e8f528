/*
 * Gives records a versioned byte form and a keyed form, and keeps owned records in a linked list.
 * Writing a framed record runs WriteTo twice, first into a counting stream to learn the length and
 * then into the real one. Reading goes the other way: the length is checked against the stream
 * before ReadFrom sees a field, and the position is then set from the length, not from what was
 * read.
 */
#include "UStreamable.h"

#include "UDebugManager.h"
#include "UKeyCoder.h"
#include "UStream.h"

#include <algorithm>
#include <iterator>

CStreamable::~CStreamable() = default;

bool CStreamable::ReadFrom(CStream& stream)
{
    fStreamedVersion = stream.ReadInt8();
    return true;
}

void CStreamable::WriteTo(CStream& stream) const
{
    stream.WriteInt8(GetVersion());
}

int16_t CStreamable::Encode(CKeyCoder& coder) const
{
    coder.PutInt("streamableVersion", GetVersion());
    return 0;
}

int16_t CStreamable::Decode(CKeyCoder& coder)
{
    fStreamedVersion = static_cast<int8_t>(coder.GetInt("streamableVersion"));
    return 0;
}

// Measuring writes the whole record once; nothing is patched afterwards, so WriteTo must write
// the same number of bytes every time it runs on unchanged data.
uint32_t CStreamable::GetStreamSize(bool withLength) const
{
    CStreamNull counter;
    WriteTo(counter);
    return counter.GetPosition() + (withLength ? 4 : 0);
}

void CStreamable::WriteToWithLength(CStream& stream) const
{
    stream.WriteInt32(static_cast<int32_t>(GetStreamSize(false)));
    WriteTo(stream);
}

bool CStreamable::ReadFromWithLength(CStream& stream)
{
    const uint32_t length = static_cast<uint32_t>(stream.ReadInt32());
    const uint32_t start = stream.GetPosition();
    const uint32_t size = stream.GetSize();
    // The sum is made in 64 bits because it could wrap in 32: a start of 16 and a length of
    // 4,294,967,295 would give 15 and pass the test.
    if (uint64_t(start) + length > size) {
        DebugMessage("CStreamable::ReadFromWithLength frame of %u bytes at %u passes the end of the stream (%u bytes)",
                     length, start, size);
        return false;
    }
    const bool ok = ReadFrom(stream);
    stream.SetPosition(start + length);
    return ok;
}

// ---------------------------------------------------------------------------------------------

CStreamedList::~CStreamedList()
{
    Clear();
}

void CStreamedList::InsertAt(CStreamable* record, int32_t index)
{
    auto at = fRecords.begin();
    // The upper bound is Count(), not Count() - 1, because end() is a valid place to insert and
    // means append.
    std::advance(at, std::clamp(index, 0, Count()));
    fRecords.insert(at, record);
}

CStreamable* CStreamedList::GetAt(int32_t index) const
{
    // Must come before the clamp: with no records its upper bound would be -1, below the lower
    // bound, which std::clamp does not allow.
    if (fRecords.empty())
        return nullptr;
    auto at = fRecords.begin();
    std::advance(at, std::clamp(index, 0, Count() - 1));
    return *at;
}

void CStreamedList::RemoveAt(int32_t index)
{
    if (index >= Count())
        return;
    auto at = fRecords.begin();
    std::advance(at, std::max(index, 0));
    fRecords.erase(at);
}

void CStreamedList::Clear()
{
    for (CStreamable* record : fRecords)
        delete record;
    fRecords.clear();
}
