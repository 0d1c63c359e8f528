#pragma once
// A stream over a byte vector that behaves like a file on a disk: its size is what was written,
// a position may lie past the end (a write there leaves zeros in between), SetSize truncates,
// and a capacity makes a write that would grow the file past it stop there and fail, as on a
// full disk.
#include "UStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

class CMemoryFileStream : public CStream {
public:
    static constexpr int16_t kDiskFull = 28;

    explicit CMemoryFileStream(bool bigEndian, std::vector<uint8_t> bytes = {}) : fBytes(std::move(bytes))
    {
        fBigEndian = bigEndian;
    }

    int32_t ReadBytes(void* destination, int32_t count) override
    {
        if (!destination || count <= 0)
            return 0;
        const uint64_t available = fPosition < fBytes.size() ? fBytes.size() - fPosition : 0;
        const int32_t n = int32_t(std::min<uint64_t>(uint64_t(count), available));
        if (n > 0)
            std::memcpy(destination, fBytes.data() + fPosition, size_t(n));
        std::memset(static_cast<uint8_t*>(destination) + n, 0, size_t(count - n));
        fPosition += uint32_t(n);
        return n;
    }
    int16_t WriteBytes(const void* source, int32_t count) override
    {
        if (count <= 0)
            return 0;
        uint64_t end = uint64_t(fPosition) + uint64_t(count);
        const bool full = end > fBytes.size() && end > fCapacity;
        if (full)
            end = std::max<uint64_t>(fPosition, std::min<uint64_t>(end, std::max<uint64_t>(fCapacity, fBytes.size())));
        if (end > fBytes.size())
            fBytes.resize(size_t(end), 0);
        if (end > fPosition)
            std::memcpy(fBytes.data() + fPosition, source, size_t(end - fPosition));
        fPosition = uint32_t(end);
        if (full)
            ++fFailedWrites;
        return full ? kDiskFull : 0;
    }
    void SetPosition(uint32_t position) override { fPosition = position; }
    uint32_t GetPosition() override { return fPosition; }
    void Flush() override {}
    uint32_t GetSize() override { return uint32_t(fBytes.size()); }
    void SetSize(uint32_t size) override { fBytes.resize(size, 0); }

    std::vector<uint8_t>& Bytes() { return fBytes; }
    // The most bytes the "disk" holds; writes within the present size always succeed.
    void SetCapacity(uint64_t capacity) { fCapacity = capacity; }
    int GetFailedWrites() const { return fFailedWrites; }

private:
    std::vector<uint8_t> fBytes;
    uint32_t fPosition = 0;
    uint64_t fCapacity = UINT64_MAX;
    int fFailedWrites = 0;
};
