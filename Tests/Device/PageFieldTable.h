#pragma once
// Field tables of mode page classes: each row names a field by its page offset and width, the
// used length from which it is present and its default, and reaches it through the class's own
// getter and setter. The checks read the page bytes little-endian themselves, so a getter at the
// wrong offset or width, a setter that spills into its neighbour, or a gate at the wrong length
// shows up as the row that fails.

#include "UModePage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

// A row is built by a constructor rather than as an aggregate with default member initializers:
// GCC 12 stops with an internal compiler error (in nothrow_spec_p) on the defaulted std::function
// members of this template when a table of rows is returned from a function.
template <class Page>
struct sPageField {
    using tAnswer = std::function<uint64_t(uint64_t)>;

    sPageField(const char* name, uint32_t offset, uint32_t width, uint32_t needs, uint64_t byDefault,
               std::function<uint64_t(const Page&)> get, std::function<void(Page&, uint64_t)> set,
               tAnswer answer = nullptr, tAnswer stored = nullptr)
        : fName(name), fOffset(offset), fWidth(width), fNeeds(needs), fDefault(byDefault),
          fGet(std::move(get)), fSet(std::move(set)), fAnswer(std::move(answer)), fStored(std::move(stored))
    {
    }

    const char* fName;
    uint32_t fOffset;                            // page byte (the page code is byte 0)
    uint32_t fWidth;                             // bytes
    uint32_t fNeeds;                             // least used length at which the field is present
    uint64_t fDefault;                           // what the getter answers without the field
    std::function<uint64_t(const Page&)> fGet;   // empty for set-only fields
    std::function<void(Page&, uint64_t)> fSet;   // empty for get-only fields
    // What the getter answers for the field's bytes, and what the field holds after the setter
    // was given a value; empty: the same.
    tAnswer fAnswer;
    tAnswer fStored;

    uint64_t Answer(uint64_t raw) const { return fAnswer ? fAnswer(raw) : raw; }
    uint64_t Stored(uint64_t value) const { return fStored ? fStored(value) : value; }
};

// Transfer bytes (header included) of a page, from byte 0 to its used length.
inline std::vector<uint8_t> TransferBytes(const CModePage& page)
{
    const uint8_t* data = page.GetData();
    return std::vector<uint8_t>(data, data + page.GetUsedLength());
}

// A known pattern over the whole buffer, beyond the used length too, so that a getter reading an
// absent field would see bytes other than its default. No byte is 0 or 0xFF.
inline void FillPattern(CModePage& page)
{
    uint8_t* data = page.GetData();
    for (uint32_t i = 0; i < page.GetCapacity(); ++i)
        data[i] = uint8_t(0x11 + (i * 37) % 0xDD);
}

inline uint64_t ReadLE(const CModePage& page, uint32_t offset, uint32_t width)
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i)
        value |= uint64_t(page.GetData()[8 + offset + i]) << (8 * i);
    return value;
}

// A value for a setter of `width` bytes whose every byte differs from the pattern's.
inline uint64_t NewValue(const CModePage& page, uint32_t offset, uint32_t width)
{
    return ~ReadLE(page, offset, width) & (width == 8 ? ~0ull : (1ull << (8 * width)) - 1);
}

// Every getter answers its bytes, every setter changes exactly its bytes; the page is full.
template <class Page>
void CheckFields(Page& page, const std::vector<sPageField<Page>>& fields)
{
    for (const auto& field : fields) {
        SCOPED_TRACE(field.fName);
        FillPattern(page);
        if (field.fGet)
            EXPECT_EQ(field.fGet(page), field.Answer(ReadLE(page, field.fOffset, field.fWidth)));
        if (!field.fSet)
            continue;
        std::vector<uint8_t> expected = TransferBytes(page);
        const uint64_t value = NewValue(page, field.fOffset, field.fWidth);
        const uint64_t stored = field.Stored(value);
        for (uint32_t i = 0; i < field.fWidth; ++i)
            expected[8 + field.fOffset + i] = uint8_t(stored >> (8 * i));
        field.fSet(page, value);
        EXPECT_EQ(TransferBytes(page), expected);
    }
}

// Just below its needs a field answers its default and its setter changes nothing; at its needs
// it is there. `page` takes its length from the device (its buffer is larger than the page).
template <class Page>
void CheckGates(Page& page, const std::vector<sPageField<Page>>& fields)
{
    for (const auto& field : fields) {
        SCOPED_TRACE(field.fName);
        page.SetUsedLength(field.fNeeds - 1);
        FillPattern(page);
        if (field.fGet)
            EXPECT_EQ(field.fGet(page), field.fDefault) << "absent";
        if (field.fSet) {
            const std::vector<uint8_t> before(page.GetData(), page.GetData() + page.GetCapacity());
            field.fSet(page, NewValue(page, field.fOffset, field.fWidth));
            EXPECT_EQ(std::vector<uint8_t>(page.GetData(), page.GetData() + page.GetCapacity()), before) << "absent";
        }
        page.SetUsedLength(field.fNeeds);
        FillPattern(page);
        if (field.fGet)
            EXPECT_EQ(field.fGet(page), field.Answer(ReadLE(page, field.fOffset, field.fWidth))) << "present";
        if (field.fSet) {
            const uint64_t value = NewValue(page, field.fOffset, field.fWidth);
            field.fSet(page, value);
            EXPECT_EQ(ReadLE(page, field.fOffset, field.fWidth), field.Stored(value)) << "present";
        }
    }
}

// Row helpers: a getter or setter of the class as a table column.
template <class Page, class Result>
std::function<uint64_t(const Page&)> Get(Result (Page::*getter)() const)
{
    return [getter](const Page& page) { return uint64_t((page.*getter)()); };
}

template <class Page, class Argument>
std::function<void(Page&, uint64_t)> Set(void (Page::*setter)(Argument))
{
    return [setter](Page& page, uint64_t value) { (page.*setter)(Argument(value)); };
}

// What a setter of a narrower argument leaves in its field.
inline uint64_t LowByte(uint64_t value)
{
    return value & 0xFF;
}
