#pragma once
// Whether two exported or imported files hold the same picture, as independent readers see it.
#include "ExportedPictures.h"
#include "LibRawDecode.h"

#include <filesystem>
#include <string>
#include <vector>

// A VXF its raw data, a DNG the samples LibRaw reads, a JPEG the pixels djpeg decodes.
inline bool SamePicture(const std::string& one, const std::string& two, const std::string& scratch)
{
    const std::string extension = std::filesystem::path(one).extension().string();
    if (extension == ".vxf") {
        const std::vector<uint16_t> a = RawSamplesOf(one);
        return !a.empty() && a == RawSamplesOf(two);
    }
    if (extension == ".dng") {
        const sLibRawImage a = DecodeWithLibRaw(one), b = DecodeWithLibRaw(two);
        return a.fError.empty() && b.fError.empty() && a.fSamples == b.fSamples;
    }
    const sPixels a = DecodeJpeg(one, scratch), b = DecodeJpeg(two, scratch);
    return !a.fRgb.empty() && a.fRgb == b.fRgb;
}
