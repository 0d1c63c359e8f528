#pragma once
// Raw files read back through CRawTiffHeader, for the tests of reading and writing them.
#include "MemoryFileStream.h"
#include "URawFileFormat.h"
#include "URawTiffHeader.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// A file read back, with its stream kept for the strip reads.
struct sRead {
    std::unique_ptr<CMemoryFileStream> fStream;
    std::unique_ptr<CRawTiffHeader> fHeader = std::make_unique<CRawTiffHeader>();
    bool fOk = false;
};

inline sRead ReadBack(const std::vector<uint8_t>& bytes, bool loadAll = true)
{
    sRead r;
    r.fStream = std::make_unique<CMemoryFileStream>(true, bytes);
    r.fOk = r.fHeader->Read(*r.fStream, false) && (!loadAll || r.fHeader->LoadAllTagData(*r.fStream));
    return r;
}

inline std::vector<uint16_t> ImageOf(sRead& r, int32_t slot, const CXRect* rect = nullptr)
{
    if (!r.fHeader->ReadImageStrips(slot, *r.fStream, 0, rect))
        return {};
    const CRawTiffBuffer* block = r.fHeader->FindBuffer(slot, kStripOffsets);
    return std::vector<uint16_t>(block->GetData(), block->GetData() + block->GetLength() / 2);
}

inline uint32_t Value(const CRawTiffHeader& header, int32_t slot, uint16_t tag)
{
    int32_t value = -1;
    EXPECT_TRUE(header.GetIntegerTag(slot, tag, value)) << "slot " << slot << " tag " << tag;
    return uint32_t(value);
}

