#pragma once
// LibRaw (its C++ library, linked into tests only) as an independent reader of the raw samples
// of DNG files that we write.
#include <libraw/libraw.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The raw samples LibRaw decodes from the file, with their size and whether each site is green;
// empty when it cannot.
struct sLibRawImage {
    int32_t fWidth = 0, fHeight = 0;
    std::vector<uint16_t> fSamples;
    std::vector<bool> fGreen;
    std::string fError;
};

// From a file, or from bytes in memory when `bytes` is given.
inline sLibRawImage DecodeWithLibRaw(const std::string& path, const std::vector<uint8_t>* bytes = nullptr)
{
    sLibRawImage image;
    auto raw = std::make_unique<LibRaw>();
    int result = bytes ? raw->open_buffer(const_cast<uint8_t*>(bytes->data()), bytes->size())
                       : raw->open_file(path.c_str());
    if (result == LIBRAW_SUCCESS)
        result = raw->unpack();
    if (result != LIBRAW_SUCCESS || !raw->imgdata.rawdata.raw_image) {
        image.fError = result != LIBRAW_SUCCESS ? libraw_strerror(result) : "no single-plane raw image";
        return image;
    }
    const libraw_rawdata_t& data = raw->imgdata.rawdata;
    image.fWidth = data.sizes.raw_width;
    image.fHeight = data.sizes.raw_height;
    const size_t pitch = data.sizes.raw_pitch / 2;
    // Sized once: growing the samples and the bits a site at a time costs more than the decoding.
    image.fSamples.resize(size_t(image.fWidth) * size_t(std::max(image.fHeight, 0)));
    image.fGreen.resize(image.fSamples.size());
    for (int32_t y = 0; y < image.fHeight; ++y) {
        const size_t row = size_t(y) * size_t(image.fWidth);
        std::copy(data.raw_image + y * pitch, data.raw_image + y * pitch + image.fWidth, image.fSamples.begin() + row);
        for (int32_t x = 0; x < image.fWidth; ++x) {
            const int colour = raw->COLOR(y, x);
            image.fGreen[row + size_t(x)] = colour == 1 || colour == 3;
        }
    }
    return image;
}

