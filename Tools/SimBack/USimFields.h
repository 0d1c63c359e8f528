#pragma once
// Little-endian page fields held in a record of the simulator: a page is filled from the record's
// members and a write takes them back, each field only where the page is long enough for it.
#include <cstddef>
#include <cstdint>

inline uint32_t SimGetLE(const uint8_t* bytes, uint32_t width)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i)
        value |= uint32_t(bytes[i]) << (8 * i);
    return value;
}

inline void SimPutLE(uint8_t* bytes, uint32_t width, uint32_t value)
{
    for (uint32_t i = 0; i < width; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

// One field of a page held in a record: page byte, width, member.
template <class Record>
struct sSimField {
    uint32_t fOffset;
    uint32_t fWidth;
    uint32_t Record::*fMember;
};

template <class Record, size_t N>
void SimPutFields(const Record& record, const sSimField<Record> (&fields)[N], uint8_t* bytes, uint32_t length)
{
    for (const auto& field : fields)
        if (field.fOffset + field.fWidth <= length)
            SimPutLE(bytes + field.fOffset, field.fWidth, record.*field.fMember);
}

template <class Record>
void SimTakeField(Record& record, const sSimField<Record>& field, const uint8_t* bytes, uint32_t length)
{
    if (field.fOffset + field.fWidth <= length)
        record.*field.fMember = SimGetLE(bytes + field.fOffset, field.fWidth);
}
