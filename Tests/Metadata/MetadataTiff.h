#pragma once
// A small TIFF in memory for the metadata tests: a 2 x 2 grey image whose first directory the
// test fills before it is written, and a reader of the written bytes.
#include "MemoryFileStream.h"
#include "UImageFileDirectory.h"

#include <functional>
#include <memory>
#include <vector>

inline std::vector<uint8_t> WriteMetadataTiff(bool bigEndian, const std::function<void(CImageFileDirectory&)>& fill)
{
    CMemoryFileStream stream(bigEndian);
    CImageFileDirectory root(&stream, false, false);
    root.SetWidth(2);
    root.SetHeight(2);
    root.SetImageType(eKindGray8, 0, 1);
    fill(root);
    EXPECT_TRUE(root.WriteAll());
    const uint8_t pixels[4] = {1, 2, 3, 4};
    EXPECT_TRUE(root.WriteStripData(0, 0, pixels, 4));
    return stream.Bytes();
}

struct sMetadataTiff {
    explicit sMetadataTiff(const std::vector<uint8_t>& bytes, bool bigEndian)
        : fStream(bigEndian, bytes), fRoot(&fStream, true, false)
    {
    }
    CMemoryFileStream fStream;
    CImageFileDirectory fRoot;
};
