#pragma once
// A small VXF file written through the raw header: an uncompressed raw image and, in IFD0, an
// 8-bit RGB preview stored in sensor orientation with the document's orientation code.
#include "MemoryFileStream.h"
#include "URawFileFormat.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UTiffTags.h"
#include "UTiffValues.h"

#include <cstdint>
#include <functional>
#include <vector>

struct sMiniVxf {
    int32_t fPreviewWidth = 6;
    int32_t fPreviewHeight = 4;
    uint16_t fOrientation = 1;      // the TIFF code of IFD0: 1, 6 (90), 3 (180) or 8 (270)
    int32_t fExtraPreviewRows = 0;  // rows stored beyond the preview's stated height
    // Pixel (x, y) of the stored preview is (x, y, 9) unless the pixels are given.
    std::vector<uint8_t> fPreview;
    // Adds further tags (metadata, say) to the header before it is written.
    std::function<void(CRawTiffHeader&)> fExtraTags;
    // A 16-bit preview in the preview directory (none while empty): samples of
    // fUngainedWidth x fUngainedHeight pixels in sensor orientation, with its own orientation
    // code; `fPreviewFlags` is IFD0's flags word (2: packed samples).
    std::vector<uint16_t> fUngained;
    int32_t fUngainedWidth = 0;
    int32_t fUngainedHeight = 0;
    uint16_t fUngainedOrientation = 1;
    uint32_t fPreviewFlags = 0;
    int32_t fShots = 1;
    int32_t fWhiteLevel = 0;        // 0: none stored
    uint16_t fRawValue = 3000;
    int32_t fRawSamples = 1;        // 3: merged multi-shot RGB

    std::vector<uint8_t> Pixels() const
    {
        if (!fPreview.empty())
            return fPreview;
        std::vector<uint8_t> pixels;
        for (int32_t y = 0; y < fPreviewHeight + fExtraPreviewRows; ++y)
            for (int32_t x = 0; x < fPreviewWidth; ++x)
                pixels.insert(pixels.end(), {uint8_t(x), uint8_t(y), 9});
        return pixels;
    }

    std::vector<uint8_t> Build() const
    {
        constexpr int32_t kRawWidth = 32, kRawHeight = 24;
        CRawTiffHeader h;
        const std::vector<uint8_t> preview = Pixels();
        h.SetImageData(kIfd0, preview.data(), 8, 3, fPreviewWidth, fPreviewHeight + fExtraPreviewRows,
                       kSubfilePreview, true);
        if (fExtraPreviewRows > 0)
            h.SetIntegerTag(kIfd0, kImageLength, fPreviewHeight, kTiffTypeChoose);
        h.SetIntegerTag(kIfd0, kOrientation, fOrientation, kTiffTypeChoose);
        h.SetStringTag(kIfd0, kMake, "Quellmarin");
        h.SetStringTag(kIfd0, kDateTime, "2026:05:14 10:30:00");
        if (!fUngained.empty()) {
            h.SetImageData(kPreviewIfd, fUngained.data(), 16, 3, fUngainedWidth, fUngainedHeight, kSubfilePreview,
                           true);
            h.SetIntegerTag(kPreviewIfd, kOrientation, fUngainedOrientation, kTiffTypeChoose);
        }
        if (fPreviewFlags != 0)
            h.SetIntegerTag(kIfd0, kTagUngainedPreview, int32_t(fPreviewFlags), eTiffLong);
        if (fShots > 1) {
            const int32_t values[3] = {fShots, 0, 0};
            h.SetMultiIntegerTag(kMakerNoteIfd, kMultiShotMaker, values, 3, eTiffLong);
        }
        if (fWhiteLevel > 0)
            CRawImageFileData::SetWhiteLevel(&h, fWhiteLevel);
        const std::vector<uint16_t> raw(size_t(kRawWidth) * kRawHeight * size_t(fRawSamples), fRawValue);
        h.SetImageData(kRawIfd, raw.data(), 16, fRawSamples, kRawWidth, kRawHeight, kSubfileFullImage, false);
        CRawImageFileData::SetRawCrop(&h, CXRect(0, 0, kRawWidth, kRawHeight));
        h.SetExifVersion();
        h.SetImageUniqueID(0x0000123400000007ull);
        h.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 6, kTiffTypeChoose);
        h.SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 20, kTiffTypeChoose);
        h.SetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, 1, kTiffTypeChoose);
        h.SetStringTag(kMakerNoteIfd, kHostRevisionMaker, "3.0.0");
        CRawImageFileData::SetRawCorrectionFlags(&h, 0x2000);
        if (fExtraTags)
            fExtraTags(h);
        CMemoryFileStream stream(false);
        h.WriteAllButTo(stream, nullptr, false, false, 0, false);
        return stream.Bytes();
    }
};
