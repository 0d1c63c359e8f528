// The stored 8-bit preview of a raw document, read upright.
#include "URawImageFile.h"

#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "URawImageFileData.h"
#include "UStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
// A stored preview is a few megabytes; a size claiming more than this is a damaged file.
constexpr uint64_t kMaxPreviewBytes = uint64_t(1) << 30;
}   // namespace

int16_t CRawImageFile::ReadPreview(uint8_t* buffer, int32_t& width, int32_t& height)
{
    CTempOpen open(this, true);
    if (fRawIFDs) {
        int32_t w = 0, h = 0;
        if (!GetPreviewSize(false, w, h) || w <= 0 || h <= 0)
            return -1;
        const int32_t orientation = GetOrientation();
        const int32_t degrees = orientation < 0 ? orientation : orientation % 360;
        const bool sideways = (degrees >= 45 && degrees <= 134) || (degrees >= 225 && degrees <= 314);
        width = sideways ? h : w;
        height = sideways ? w : h;
        uint32_t offset = 0, byteCount = 0;
        if (!buffer || !GetPreviewStrip(false, offset, byteCount))
            return 0;
        const uint64_t expected = uint64_t(w) * uint64_t(h) * 3;
        if (expected > kMaxPreviewBytes) {
            DebugMessage("CRawImageFile::ReadPreview - a preview of %d x %d pixels in %s is refused", w, h,
                         fFileSpec.GetFullPath().c_str());
            return -1;
        }
        if (byteCount > expected) {
            DebugMessage("Invalid preview length %d expected %d file %s\n", int32_t(byteCount), int32_t(expected),
                         fFileSpec.GetFullPath().c_str());
            return 0;
        }
        // A strip shorter than the preview gives what it holds; the rest stays black.
        std::vector<uint8_t> stored(size_t(expected), 0);
        if (byteCount > 0 && !TransferStreamBytes(stored.data(), offset, byteCount, false)) {
            DebugMessage("CRawImageFile::ReadPreview - the preview of %s cannot be read",
                         fFileSpec.GetFullPath().c_str());
            return -1;
        }
        if (degrees == 0) {
            std::memcpy(buffer, stored.data(), stored.size());
            return 0;
        }
        // Only whole quarter turns are known; any other angle leaves the buffer as it was.
        int32_t turnedWidth = w, turnedHeight = h;
        CRawImageFileData::RotatePixels(buffer, stored.data(), turnedWidth, turnedHeight, 24, degrees);
        return 0;
    }
    if (!fImageFileDirectory)
        return -1;
    const CImageFileDirectory* first = fImageFileDirectory->GetNextDirectory();
    const int32_t w = first ? int32_t(first->GetWidth()) : 0, h = first ? int32_t(first->GetHeight()) : 0;
    width = w;
    height = h;
    if (w < 1 || h < 1) {
        std::fprintf(stderr, "width=%d Height=%d in %s\n", w, h, fFileSpec.GetFullPath().c_str());
        return -1;
    }
    if (!buffer || first->GetBitsPerSample() != 8)
        return 0;
    uint32_t stripBytes = 0;
    CStream* strip = first->GetStripStream(0, &stripBytes);
    const uint64_t expected = uint64_t(w) * uint64_t(h) * 3;
    const uint32_t take = uint32_t(std::min<uint64_t>(expected, stripBytes));
    if (strip && take > 0)
        strip->ReadBytes(buffer, int32_t(take));
    return 0;
}
