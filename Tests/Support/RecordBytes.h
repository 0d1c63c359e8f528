#pragma once
// Hand-built record fixtures: the bytes of a stored record listed field by field, in either byte
// order, so one table gives the big- and the little-endian form of the same record. A double is
// two 32-bit words in the stream's order: the low word first in a big-endian stream, the high
// word first in a little-endian one. A float is given by its bit pattern.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class CRecordBytes {
public:
    explicit CRecordBytes(bool bigEndian) : fBig(bigEndian) {}

    CRecordBytes& U8(uint32_t value)
    {
        fBytes.push_back(uint8_t(value));
        return *this;
    }
    CRecordBytes& U16(uint32_t value) { return Put(value, 2); }
    CRecordBytes& U32(uint32_t value) { return Put(value, 4); }
    CRecordBytes& F32(uint32_t bits) { return Put(bits, 4); }
    CRecordBytes& F64(uint32_t high, uint32_t low) { return fBig ? U32(low).U32(high) : U32(high).U32(low); }
    CRecordBytes& Bytes(const std::vector<uint8_t>& bytes)
    {
        fBytes.insert(fBytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    CRecordBytes& Text(const std::string& text)
    {
        fBytes.insert(fBytes.end(), text.begin(), text.end());
        fBytes.push_back(0);
        return *this;
    }
    CRecordBytes& Zeros(size_t count)
    {
        fBytes.insert(fBytes.end(), count, 0);
        return *this;
    }
    // A nested record: its byte count, then its bytes.
    CRecordBytes& Framed(const CRecordBytes& record)
    {
        U32(uint32_t(record.fBytes.size()));
        return Bytes(record.fBytes);
    }

    bool BigEndian() const { return fBig; }
    const std::vector<uint8_t>& Get() const { return fBytes; }

private:
    CRecordBytes& Put(uint32_t value, int width)
    {
        for (int i = 0; i < width; ++i) {
            const int shift = fBig ? 8 * (width - 1 - i) : 8 * i;
            fBytes.push_back(uint8_t(value >> shift));
        }
        return *this;
    }

    bool fBig;
    std::vector<uint8_t> fBytes;
};
