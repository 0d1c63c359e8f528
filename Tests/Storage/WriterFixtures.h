#pragma once
// Helpers for tests of the directory writer: pixels in a file's byte order, reading a written
// file back, and byte differences between two states of a file.
#include "MemoryFileStream.h"
#include "TiffFixtures.h"
#include "UImageFileDirectory.h"
#include "UTiffValues.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

// The TestSample image of width x height x samples in the file's byte order.
inline std::vector<uint8_t> TestPixels(uint32_t width, uint32_t height, uint32_t samples, int bits, bool bigEndian)
{
    std::vector<uint8_t> bytes;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < samples; ++c) {
                const uint32_t v = TestSample(x, y, c, bits);
                if (bits == 8) {
                    bytes.push_back(uint8_t(v));
                } else {
                    uint8_t two[2];
                    TiffValues::EncodeUInt16(two, uint16_t(v), bigEndian);
                    bytes.insert(bytes.end(), two, two + 2);
                }
            }
    return bytes;
}

inline bool WriteBytes(CStream* stream, const std::vector<uint8_t>& bytes)
{
    return stream && stream->WriteBytes(bytes.data(), int32_t(bytes.size())) == 0;
}

// A written file read again by the directory reader, as a later session would.
struct sReread {
    std::unique_ptr<CMemoryFileStream> fStream;
    std::unique_ptr<CImageFileDirectory> fTree;
};

inline sReread Reread(const std::vector<uint8_t>& bytes)
{
    sReread r;
    r.fStream = std::make_unique<CMemoryFileStream>(false, bytes);
    r.fTree = std::make_unique<CImageFileDirectory>(r.fStream.get(), true, false);
    return r;
}

// Every row of a written image equals the TestSample image.
inline void ExpectTestImage(CImageFileDirectory& image, uint32_t samples, int bits)
{
    ASSERT_TRUE(image.IsValid());
    for (uint32_t y = 0; y < image.GetHeight(); ++y) {
        std::vector<uint16_t> row(size_t(image.GetWidth()) * samples);
        ASSERT_TRUE(image.ReadRow(y, row.data())) << "row " << y;
        for (uint32_t i = 0; i < row.size(); ++i) {
            const uint32_t v = TestSample(i / samples, y, i % samples, bits);
            ASSERT_EQ(row[i], bits == 8 ? v << 6 : v >> 2) << "row " << y << " sample " << i;
        }
    }
}

// [first, end) byte ranges.
using tRanges = std::vector<std::pair<uint32_t, uint32_t>>;

// Every byte that differs between the two states of a file lies in one of the ranges.
inline void ExpectChangesWithin(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, const tRanges& ranges)
{
    const size_t size = std::max(before.size(), after.size());
    int outside = 0;
    for (size_t i = 0; i < size; ++i) {
        const int a = i < before.size() ? before[i] : -1;
        const int b = i < after.size() ? after[i] : -1;
        if (a == b)
            continue;
        bool allowed = false;
        for (const auto& [first, end] : ranges)
            allowed = allowed || (i >= first && i < end);
        if (!allowed && ++outside <= 5)
            ADD_FAILURE() << "byte " << i << " changed from " << a << " to " << b;
    }
    EXPECT_EQ(outside, 0);
}

// The bytes of an entry's value field and of its data, when it has any.
inline tRanges EntryAndData(const CTag& tag)
{
    tRanges ranges{{tag.GetEntryPosition() + 4, tag.GetEntryPosition() + 12}};
    if (tag.HasExternalData())
        ranges.emplace_back(tag.GetValueField(), uint32_t(tag.GetValueField() + tag.GetDataSize()));
    return ranges;
}
