#pragma once
// What a caller may do with a tree read from a file it does not trust: every query over every
// directory, the report, and an update written back and compacted on a small disk. The mutation
// test and the fuzz targets drive it with damaged files; the sanitizers catch what goes wrong.
#include "MemoryFileStream.h"
#include "TiffFixtures.h"
#include "UImageFileDirectory.h"
#include "UTiffTags.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Every query a caller may make, over every directory of the tree.
inline void Exercise(CImageFileDirectory& first, bool report)
{
    std::vector<CImageFileDirectory*> pending{&first};
    while (!pending.empty()) {
        CImageFileDirectory& d = *pending.back();
        pending.pop_back();
        if (d.GetNextDirectory())
            pending.push_back(d.GetNextDirectory());
        for (uint32_t i = 0; i < d.GetSubIFDListSize(); ++i)
            if (d.GetSubIFD(i))
                pending.push_back(d.GetSubIFD(i));
        for (const sSubDirectory& record : d.GetSubDirectories())
            if (record.fDirectory)
                pending.push_back(record.fDirectory.get());

        CImageFileDirectory::GetPathName(&d);
        d.GetExifOrMakerNote();
        for (uint32_t i = 0; i < d.GetTagCount(); ++i) {
            const CTag& tag = *d.GetTagAtIndex(i);
            std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(tag.GetDataSize(), 1 << 16)) + 4);
            uint32_t count = 0, field = 0;
            uint16_t type = 0;
            uint64_t size = 0;
            d.GetTagValues(tag.GetTagNumber(), count, type, uint32_t(buffer.size()), buffer.data(), false);
            d.GetTagValues(tag.GetTagNumber(), count, type, uint32_t(buffer.size()), buffer.data(), true);
            d.GetSimpleTag(tag.GetTagNumber(), count, type, field);
            d.GetStringTag(tag.GetTagNumber());
            d.GetTagStream(tag.GetTagNumber(), &size);
            CImageFileDirectory::GetTagName(tag.GetTagNumber(), d.GetKind());
        }
        for (uint32_t i = 0; i < 8; ++i) {
            uint32_t bytes = 0;
            d.GetStripStream(i, &bytes);
            d.GetStripOffset(i);
        }
        d.GetResolution();
        d.GetYResolution();
        // Rows into a destination of exactly the size the row needs: a write past it is caught.
        const uint32_t bytesPerSample = d.GetBitsPerSample() == 16 ? 2 : 1;
        if (d.IsValid() && d.GetBytesPerRow() <= (1u << 20)) {
            std::vector<uint16_t> row(size_t(std::max<uint64_t>(d.GetBytesPerRow() / bytesPerSample, 1)));
            for (uint32_t y = 0; y < std::min<uint32_t>(d.GetHeight(), 64); ++y)
                if (!d.ReadRow(y, row.data()) || !d.ReadRow(y, row.data(), 1))
                    break;   // as a caller would: the first refusal ends the image
        }
    }
    if (report) {
        std::string path = "/dev/null";
        CImageFileDirectory::ReportFile(&first, "mutated", "mutated", false, &path);
    }
}

// A tag changed in the first directory and in one other, the tree written and compacted on a
// "disk" that holds a few times the file, and the result read again.
inline void Rewrite(const std::vector<uint8_t>& bytes, bool lenient, std::mt19937& random)
{
    CMemoryFileStream stream(false, bytes);
    stream.SetCapacity(bytes.size() * 3 + 65536);
    CImageFileDirectory tree(&stream, true, lenient);
    if (!tree.IsValid() && !lenient)
        return;
    const std::vector<CImageFileDirectory*> all = AllDirectories(&tree);
    CImageFileDirectory& other = *all[random() % all.size()];
    const double values[] = {1.5, 0.25, 1e6};
    tree.SetStringTag(kSoftware, "Zevrin Razar 1.0");
    other.SetTag(kDNGBaselineExposure, 3, eTiffSRational, values, false);
    if (random() % 2)
        other.SetStringTag(kImageDescription, "updated");
    tree.WriteAll();
    tree.Compact();
    CImageFileDirectory again(&stream, true, true);
    Exercise(again, false);
}
