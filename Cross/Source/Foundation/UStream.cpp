/*
 * Codes typed values into bytes in a stream's byte order and provides three streams: a buffer in
 * front of another stream, a sink that counts, and a block of memory. Typed readers go through
 * ReadExactly and typed writers through WriteBytes, so a subclass supplies raw transfer and
 * positioning and gets the coding for free. CStreamBuffer uses one block either for bytes read
 * ahead or for bytes waiting to be written, and works out its own position from the target's.
 * While it is in use nobody else may move the target, and the target must outlive it.
 */
#include "UStream.h"

#include "UDebugManager.h"
#include "UFileReference.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace {
// 0x1234 is stored as 12 34 in big-endian order and as 34 12 otherwise.
void PutUInt16(uint8_t* bytes, uint16_t value, bool bigEndian)
{
    bytes[bigEndian ? 0 : 1] = uint8_t(value >> 8);
    bytes[bigEndian ? 1 : 0] = uint8_t(value);
}

uint16_t GetUInt16(const uint8_t* bytes, bool bigEndian)
{
    return bigEndian ? uint16_t(bytes[0] << 8 | bytes[1]) : uint16_t(bytes[1] << 8 | bytes[0]);
}

void PutUInt32(uint8_t* bytes, uint32_t value, bool bigEndian)
{
    // The value is taken from its top byte down; big-endian fills indexes 0 to 3, little-endian 3
    // to 0.
    for (int i = 0; i < 4; ++i)
        bytes[bigEndian ? i : 3 - i] = uint8_t(value >> (24 - 8 * i));
}

uint32_t GetUInt32(const uint8_t* bytes, bool bigEndian)
{
    uint32_t value = 0;
    // Bytes enter from the most significant down, each pushing the earlier ones up by 8 bits, so
    // the result does not depend on the machine's own order.
    for (int i = 0; i < 4; ++i)
        value = value << 8 | bytes[bigEndian ? i : 3 - i];
    return value;
}
}   // namespace

CStream::~CStream() = default;

CFileSpec CStream::GetFileSpec() const
{
    return CFileSpec();
}

const uint8_t* CStream::BytesInPlace(uint32_t, uint64_t)
{
    // Null tells the caller that the bytes cannot be viewed in place and have to be read.
    return nullptr;
}

int32_t CStream::ReadAt(void* destination, int32_t count, uint32_t position)
{
    // The position stays behind the bytes read; a caller that needs the old one saves and restores
    // it, as CreateCopy does.
    SetPosition(position);
    return ReadBytes(destination, count);
}

// Every typed reader goes through here: whatever a short read could not deliver is zero, so a
// truncated stream decodes as zeros rather than as whatever the buffer held before.
void CStream::ReadExactly(void* destination, int32_t count)
{
    // A negative answer counts as nothing read, so the whole destination is zeroed, and the offset
    // below stays inside it.
    const int32_t got = std::clamp(ReadBytes(destination, count), 0, count);
    if (got < count)
        std::memset(static_cast<uint8_t*>(destination) + got, 0, size_t(count - got));
}

bool CStream::ReadBool()
{
    // Any nonzero byte reads as true, although WriteBool stores just 0 or 1.
    return ReadUInt8() != 0;
}

void CStream::WriteBool(bool value)
{
    WriteUInt8(value ? 1 : 0);
}

int8_t CStream::ReadInt8()
{
    return static_cast<int8_t>(ReadUInt8());
}

void CStream::WriteInt8(int8_t value)
{
    WriteUInt8(static_cast<uint8_t>(value));
}

uint8_t CStream::ReadUInt8()
{
    uint8_t byte = 0;
    ReadExactly(&byte, 1);
    return byte;
}

void CStream::WriteUInt8(uint8_t value)
{
    WriteBytes(&value, 1);
}

int16_t CStream::ReadInt16()
{
    return static_cast<int16_t>(ReadUInt16());
}

void CStream::WriteInt16(int16_t value)
{
    WriteUInt16(static_cast<uint16_t>(value));
}

uint16_t CStream::ReadUInt16()
{
    uint8_t bytes[2];
    ReadExactly(bytes, 2);
    return GetUInt16(bytes, fBigEndian);
}

// Multi-byte values are handed to WriteBytes whole, so a write that does not fit fails without
// leaving part of the value behind.
void CStream::WriteUInt16(uint16_t value)
{
    uint8_t bytes[2];
    PutUInt16(bytes, value, fBigEndian);
    WriteBytes(bytes, 2);
}

int32_t CStream::ReadInt32()
{
    uint8_t bytes[4];
    ReadExactly(bytes, 4);
    return static_cast<int32_t>(GetUInt32(bytes, fBigEndian));
}

void CStream::WriteInt32(int32_t value)
{
    uint8_t bytes[4];
    PutUInt32(bytes, static_cast<uint32_t>(value), fBigEndian);
    WriteBytes(bytes, 4);
}

float CStream::ReadFloat()
{
    // The bit pattern is carried over, not the number converted, so floats follow the stream's
    // byte order like any 32-bit integer.
    return std::bit_cast<float>(ReadInt32());
}

void CStream::WriteFloat(float value)
{
    WriteInt32(std::bit_cast<int32_t>(value));
}

// A double travels as two 32-bit words, each in the stream's byte order, but the words run
// against the bytes: low word first on a big-endian stream, high word first on a little-endian
// one. Neither is the IEEE byte sequence. Every stored file holding doubles has this layout,
// so it stays.
double CStream::ReadDouble()
{
    const uint32_t first = static_cast<uint32_t>(ReadInt32());
    const uint32_t second = static_cast<uint32_t>(ReadInt32());
    const uint32_t high = fBigEndian ? second : first;
    const uint32_t low = fBigEndian ? first : second;
    return std::bit_cast<double>(uint64_t(high) << 32 | low);
}

void CStream::WriteDouble(double value)
{
    // 1.0 has the high word 3FF00000 and the low word 0. A big-endian stream gets 00 00 00 00 3F
    // F0 00 00, a little-endian one 00 00 F0 3F 00 00 00 00.
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const uint32_t high = uint32_t(bits >> 32);
    const uint32_t low = uint32_t(bits);
    WriteInt32(static_cast<int32_t>(fBigEndian ? low : high));
    WriteInt32(static_cast<int32_t>(fBigEndian ? high : low));
}

void CStream::ReadCString(char* buffer, int16_t maximum)
{
    if (!buffer)
        return;
    for (int16_t stored = 0; stored < maximum;) {
        // At the end of the stream ReadUInt8 gives 0, which ends the text like a stored
        // terminator.
        const uint8_t byte = ReadUInt8();
        buffer[stored++] = static_cast<char>(byte);
        if (byte == 0)
            break;
    }
}

void CStream::WriteCString(const char* text)
{
    // Null is stored like the empty text, as a single zero byte, so a reader still finds a
    // terminator.
    if (!text)
        text = "";
    WriteBytes(text, static_cast<int32_t>(std::strlen(text) + 1));
}

std::string CStream::ReadString()
{
    std::string text;
    // A stream that ends without a terminator also ends this loop, because a failed read yields 0.
    for (uint8_t byte = ReadUInt8(); byte != 0; byte = ReadUInt8())
        text.push_back(static_cast<char>(byte));
    return text;
}

void CStream::WriteString(const std::string& text)
{
    WriteBytes(text.c_str(), static_cast<int32_t>(text.size() + 1));
}

// Arrays travel through one chunk buffer per call: one ReadBytes or WriteBytes request per full
// buffer, each value coded in the stream's byte order.
template <class T, class Decode>
void CStream::ReadArray(T* values, uint32_t count, Decode decode)
{
    if (!values || count == 0)
        return;
    // Chunks hold whole values, so no value is split between two requests; the last request takes
    // what remains.
    constexpr uint32_t perChunk = kArrayChunkBytes / sizeof(T);
    if (IsNativeOrder()) {
        // Values in the machine's order need no coding: the same requests go straight to them.
        for (uint32_t done = 0; done < count; done += std::min(count - done, perChunk))
            ReadExactly(values + done, int32_t(std::min(count - done, perChunk) * sizeof(T)));
        return;
    }
    // The chunk need not be cleared: ReadExactly fills or zeroes the part that is decoded.
    const auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kArrayChunkBytes);
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, perChunk);
        ReadExactly(chunk.get(), int32_t(n * sizeof(T)));
        for (uint32_t i = 0; i < n; ++i)
            values[done + i] = static_cast<T>(decode(chunk.get() + sizeof(T) * i, fBigEndian));
        done += n;
    }
}

template <class T, class Encode>
int16_t CStream::WriteArray(const T* values, uint32_t count, Encode encode)
{
    if (!values || count == 0)
        return 0;
    constexpr uint32_t perChunk = kArrayChunkBytes / sizeof(T);
    if (IsNativeOrder()) {
        // Chunk size and step use the same expression, so they agree in the last, shorter pass as
        // well.
        for (uint32_t done = 0; done < count; done += std::min(count - done, perChunk))
            if (const int16_t result = WriteBytes(values + done, int32_t(std::min(count - done, perChunk) * sizeof(T))))
                return result;
        return 0;
    }
    const auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kArrayChunkBytes);
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, perChunk);
        for (uint32_t i = 0; i < n; ++i)
            encode(chunk.get() + sizeof(T) * i, values[done + i], fBigEndian);
        // The first failure ends the call; chunks written before it stay in the stream.
        if (const int16_t result = WriteBytes(chunk.get(), int32_t(n * sizeof(T))))
            return result;
        done += n;
    }
    return 0;
}

void CStream::ReadUInt16Array(uint16_t* values, uint32_t count)
{
    ReadArray(values, count, GetUInt16);
}

int16_t CStream::WriteUInt16Array(const uint16_t* values, uint32_t count)
{
    return WriteArray(values, count, PutUInt16);
}

void CStream::ReadInt32Array(int32_t* values, uint32_t count)
{
    // The decoded unsigned value is cast back to int32_t, which restores negative numbers:
    // FFFFFFFF becomes -1.
    ReadArray(values, count, GetUInt32);
}

void CStream::WriteInt32Array(const int32_t* values, uint32_t count)
{
    WriteArray(values, count, [](uint8_t* bytes, int32_t value, bool bigEndian) {
        PutUInt32(bytes, static_cast<uint32_t>(value), bigEndian);
    });
}

// ---------------------------------------------------------------------------------------------
// CStreamBuffer

CStreamBuffer::CStreamBuffer(CStream* target, int32_t capacity) : fTarget(target), fCapacity(capacity)
{
    // Taking over the target's byte order makes typed values come out the same through the buffer
    // as written directly.
    fBigEndian = target ? target->GetByteOrder() : true;
    // A capacity of 0 or less leaves no buffer; reads and writes then pass straight to the target.
    if (fCapacity > 0)
        fBuffer = new uint8_t[size_t(fCapacity)];
}

CStreamBuffer::~CStreamBuffer()
{
    // Bytes still waiting exist only in this buffer, so they are handed over before it is freed.
    // Nothing is owed after reading.
    if (fWriting && fTarget) {
        WritePending();
        fTarget->Flush();
    }
    delete[] fBuffer;
}

int16_t CStreamBuffer::WritePending()
{
    int16_t result = 0;
    if (fTarget && fEnd > 0)
        result = fTarget->WriteBytes(fBuffer, int32_t(fEnd));
    // The buffer is emptied even when the write failed, so the same bytes are not sent twice.
    // While writing, fCursor stays 0 and fEnd counts the waiting bytes.
    fCursor = fEnd = 0;
    return result;
}

int32_t CStreamBuffer::ReadBytes(void* destination, int32_t count)
{
    if (!destination || count <= 0)
        return 0;
    if (!fTarget) {
        std::memset(destination, 0, size_t(count));
        return 0;
    }
    // Waiting bytes must reach the target first: that moves its position to where this read begins
    // and makes them readable.
    if (fWriting) {
        WritePending();
        fWriting = false;
    }
    if (fCapacity <= 0)
        return fTarget->ReadBytes(destination, count);

    auto* out = static_cast<uint8_t*>(destination);
    const uint32_t wanted = uint32_t(count);
    // While reading, the bytes from fCursor to fEnd are unread and the target stands just behind
    // fEnd. With capacity 16, 6 bytes unread and 10 wanted, 6 are copied here, a refill supplies
    // the other 4, and fCursor ends at 4.
    uint32_t done = std::min(wanted, fEnd - fCursor);
    std::memcpy(out, fBuffer + fCursor, done);
    fCursor += done;
    if (done == wanted)
        return count;

    // The buffer is exhausted. A request the buffer cannot hold goes straight to the target;
    // otherwise one refill serves the rest.
    const uint32_t rest = wanted - done;
    if (rest >= uint32_t(fCapacity)) {
        fCursor = fEnd = 0;
        return int32_t(done) + fTarget->ReadBytes(out + done, int32_t(rest));
    }
    const uint32_t targetSize = fTarget->GetSize();
    const uint32_t targetPosition = fTarget->GetPosition();
    // The refill asks for no more than the target has left. A memory stream refuses a read that
    // crosses its end as a whole, so asking for a full buffer there would lose the last bytes.
    const uint32_t left = targetPosition < targetSize ? targetSize - targetPosition : 0;
    fCursor = 0;
    fEnd = std::min<uint32_t>(uint32_t(fCapacity), left);
    if (fEnd > 0)
        fEnd = uint32_t(std::clamp(fTarget->ReadBytes(fBuffer, int32_t(fEnd)), 0, int32_t(fEnd)));
    const uint32_t more = std::min(rest, fEnd);
    std::memcpy(out + done, fBuffer, more);
    fCursor = more;
    done += more;
    if (done < wanted) {
        DebugMessage("CStreamBuffer::ReadBytes reads beyond the end of the stream. position: %u, count: %d, size: %u",
                     targetPosition, count, targetSize);
        // The missing part is zeroed, but the answer counts just the bytes really delivered.
        std::memset(out + done, 0, wanted - done);
    }
    return int32_t(done);
}

int16_t CStreamBuffer::WriteBytes(const void* source, int32_t count)
{
    if (!fTarget)
        return 0;
    if (count <= 0 || !source)
        return 0;
    if (fCapacity <= 0)
        return fTarget->WriteBytes(source, count);
    if (!fWriting) {
        // Forget what was read ahead: the target sits at the end of the read-ahead, so put it
        // back at the logical position before writing there.
        const uint32_t position = GetPosition();
        // With nothing left unread the target already stands at the logical position, so no seek
        // is needed.
        if (fEnd != fCursor)
            fTarget->SetPosition(position);
        fCursor = fEnd = 0;
        fWriting = true;
    }
    const auto* in = static_cast<const uint8_t*>(source);
    uint32_t rest = uint32_t(count);
    const uint32_t capacity = uint32_t(fCapacity);
    // With capacity 8, 6 bytes waiting and 20 to write, 2 fill the buffer, 8 go out, and the
    // remaining 18 go directly. A remainder of exactly 8 would stay in the buffer, which may thus
    // be left full until the next write.
    while (rest > capacity - fEnd) {
        if (fEnd == 0) {
            // Nothing pending and more than a whole buffer to write: hand it over directly.
            return fTarget->WriteBytes(in, int32_t(rest));
        }
        const uint32_t room = capacity - fEnd;
        std::memcpy(fBuffer + fEnd, in, room);
        fEnd = capacity;
        in += room;
        rest -= room;
        if (int16_t result = WritePending(); result != 0)
            return result;
    }
    std::memcpy(fBuffer + fEnd, in, rest);
    fEnd += rest;
    return 0;
}

uint32_t CStreamBuffer::GetPosition()
{
    if (!fTarget)
        return 0;
    const uint32_t targetPosition = fTarget->GetPosition();
    if (fWriting)
        return targetPosition + fEnd;
    // The target is ahead by the unread bytes: at 100, with fEnd 16 and fCursor 4, the logical
    // position is 88.
    return targetPosition - fEnd + fCursor;
}

void CStreamBuffer::SetPosition(uint32_t position)
{
    if (!fTarget)
        return;
    if (fWriting) {
        // Waiting bytes belong at the old position, so they are written before the target moves.
        WritePending();
        fWriting = false;
        fTarget->SetPosition(position);
        return;
    }
    const uint32_t logical = GetPosition();
    // A move inside the buffer shifts just the cursor. At logical position 88 with fCursor 4 and
    // fEnd 16, going to 86 gives cursor 2 and going to 90 gives 6, while 84 and 100 drop the
    // buffer and seek. The signed 64-bit difference keeps a longer step back from wrapping.
    if (position < logical && int64_t(fCursor) - int64_t(logical - position) > 0) {
        fCursor -= logical - position;
    } else if (position >= logical && position - logical < fEnd - fCursor) {
        fCursor += position - logical;
    } else {
        fTarget->SetPosition(position);
        fCursor = fEnd = 0;
    }
}

void CStreamBuffer::Flush()
{
    if (!fTarget)
        return;
    // Bytes read ahead are kept, since flushing does not move the reading position.
    if (fWriting)
        WritePending();
    fTarget->Flush();
}

uint32_t CStreamBuffer::GetSize()
{
    if (!fTarget)
        return 0;
    // Bytes still pending may lie beyond the target's end.
    return fWriting ? std::max(fTarget->GetSize(), GetPosition()) : fTarget->GetSize();
}

// ---------------------------------------------------------------------------------------------
// CStreamNull

int32_t CStreamNull::ReadBytes(void* destination, int32_t count)
{
    // The destination is cleared although 0 is answered, so a caller that ignores the count still
    // sees zeros.
    if (destination && count > 0)
        std::memset(destination, 0, size_t(count));
    return 0;
}

int16_t CStreamNull::WriteBytes(const void*, int32_t count)
{
    // Nothing is stored; fCount adds up the sizes of the writes.
    if (count > 0)
        fCount += uint32_t(count);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CStreamDirectMemory

CStreamDirectMemory::CStreamDirectMemory(void* block, uint32_t size) : fSize(size)
{
    fBigEndian = false;
    if (block) {
        // The caller's block is used directly, so it must outlive the stream.
        fBlock = static_cast<uint8_t*>(block);
        return;
    }
    fOwned = true;
    // The first size is also the growth step; for a size of 0, Grow falls back to 4096.
    fGrowthStep = size;
    if (size > 0) {
        fBlock = static_cast<uint8_t*>(std::calloc(size, 1));   // zero: the size counts the whole block
        if (!fBlock) {
            DebugMessage("CStreamDirectMemory::CStreamDirectMemory could not allocate memory of size %d", int32_t(size));
            // fSize must match the usable bytes, so a failed allocation leaves an empty stream
            // whose next write tries to grow again.
            fSize = 0;
        }
    }
}

CStreamDirectMemory::~CStreamDirectMemory()
{
    if (fOwned)
        std::free(fBlock);
}

// A copy that could not be taken whole is no copy: null, rather than a block whose missing part
// reads as zeros.
CStreamDirectMemory* CStreamDirectMemory::CreateCopy(CStream* source)
{
    if (!source)
        return nullptr;
    const uint32_t size = source->GetSize();
    // ReadAt takes a signed 32-bit count, which a larger size would turn negative.
    if (size > uint32_t(INT32_MAX)) {
        DebugMessage("CStreamDirectMemory::CreateCopy - %u bytes are more than one read takes", size);
        return nullptr;
    }
    auto copy = std::make_unique<CStreamDirectMemory>(nullptr, size);
    if (size == 0)
        return copy.release();
    if (!copy->fBlock)
        return nullptr;                         // the constructor has said why
    const uint32_t saved = source->GetPosition();
    const int32_t got = source->ReadAt(copy->fBlock, int32_t(size), 0);
    // The source gets its position back before the result is checked, so a short read leaves it
    // unmoved too.
    source->SetPosition(saved);
    if (got != int32_t(size)) {
        DebugMessage("CStreamDirectMemory::CreateCopy - only %d of %u bytes could be read", got, size);
        return nullptr;
    }
    return copy.release();
}

int32_t CStreamDirectMemory::ReadBytes(void* destination, int32_t count)
{
    if (!destination || count <= 0)
        return 0;
    // The sum is made in 64 bits so that it cannot wrap. A read across the end delivers nothing:
    // at position 6 of 10, asking for 8 gives eight zeros, answers 0 and leaves the position at 6.
    if (uint64_t(fPosition) + uint64_t(count) > fSize) {
        DebugMessage("CStreamDirectMemory::ReadBytes( ), reads beond the size of the stream. position: %d, count: %d, size: %d",
                     int32_t(fPosition), count, int32_t(fSize));
        std::memset(destination, 0, size_t(count));
        return 0;
    }
    std::memcpy(destination, fBlock + fPosition, size_t(count));
    fPosition += uint32_t(count);
    return count;
}

// An owned block grows by the smallest multiple of the growth step that holds the request.
bool CStreamDirectMemory::Grow(uint32_t count)
{
    const uint64_t step = fGrowthStep > 0 ? fGrowthStep : 4096;
    // A count of 5000 with step 4096 gives 4999 / 4096 + 1 = 2 steps, or 8192 bytes; a count of
    // 4096 gives one. The count must be above 0, which WriteBytes ensures. As fPosition never
    // exceeds fSize, adding at least the count is always enough.
    const uint64_t newSize = uint64_t(fSize) + ((uint64_t(count) - 1) / step + 1) * step;
    if (newSize > UINT32_MAX)
        return false;
    // The result goes to its own variable because a failed realloc leaves the old block valid and
    // still in use.
    auto* grown = static_cast<uint8_t*>(std::realloc(fBlock, size_t(newSize)));
    if (!grown) {
        DebugMessage("CStreamDirectMemory::CStreamDirectMemory could not allocate memory of size %d", int32_t(newSize));
        return false;
    }
    std::memset(grown + fSize, 0, size_t(newSize - fSize));   // no stale heap bytes in gaps a writer skips
    // realloc may have moved the block, so pointers obtained from BytesInPlace before a growth are
    // no longer valid.
    fBlock = grown;
    fSize = uint32_t(newSize);
    return true;
}

int16_t CStreamDirectMemory::WriteBytes(const void* source, int32_t count)
{
    if (count <= 0 || !source)
        return 0;
    const uint64_t end = uint64_t(fPosition) + uint64_t(count);
    if (fOwned && end > fSize)
        Grow(uint32_t(count));
    // This catches both a caller's block, which is not grown, and an owned one that could not
    // grow. The write is refused whole, by an exception and not by a result code.
    if (end > fSize)
        throw std::runtime_error("Writing past eof direct memory");
    std::memcpy(fBlock + fPosition, source, size_t(count));
    fPosition += uint32_t(count);
    return 0;
}

const uint8_t* CStreamDirectMemory::BytesInPlace(uint32_t position, uint64_t count)
{
    // A derived class may deliver other bytes than the raw block holds, so just this exact type
    // hands out its memory.
    return typeid(*this) == typeid(CStreamDirectMemory) ? BlockBytes(position, count) : nullptr;
}

const uint8_t* CStreamDirectMemory::BlockBytes(uint32_t position, uint64_t count) const
{
    // The range must lie wholly inside the block; an empty range at its very end still gets a
    // pointer, not null.
    return fBlock && uint64_t(position) + count <= fSize ? fBlock + position : nullptr;
}

void CStreamDirectMemory::SetPosition(uint32_t position)
{
    if (position > fSize) {
        DebugMessage("CStreamDirectMemory::SetPosition( %d ) is larger than the size: %d", int32_t(position), int32_t(fSize));
        // Holding the position at or below the size is what Grow and the copies into the block
        // rely on.
        position = fSize;
    }
    fPosition = position;
}
