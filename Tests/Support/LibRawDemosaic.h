#pragma once
// LibRaw's demosaics as an independent reference for the engine's own.
#include <libraw/libraw.h>

#include <cstdint>
#include <memory>
#include <vector>

// LibRaw's demosaic of the same RGGB mosaic at a quality (0 bilinear, 1 VNG, 2 PPG, 3 AHD, 4 DCB,
// 11 DHT, 12 AAHD), linear, raw colour, unit multipliers, 16 bits; empty when LibRaw fails.
inline std::vector<uint16_t> RunLibRaw(const std::vector<uint16_t>& mosaic, int32_t width, int32_t height, int32_t quality,
                                       int32_t iterations = -1, bool enhance = false)
{
    auto raw = std::make_unique<LibRaw>();
    std::vector<uint16_t> data = mosaic;
    if (raw->open_bayer(reinterpret_cast<unsigned char*>(data.data()), unsigned(data.size() * 2), ushort(width),
                        ushort(height), 0, 0, 0, 0, 0, LIBRAW_OPENBAYER_RGGB, 0, 0, 0) != LIBRAW_SUCCESS)
        return {};
    libraw_output_params_t& params = raw->imgdata.params;
    params.user_qual = quality;
    params.dcb_iterations = iterations;
    params.dcb_enhance_fl = enhance ? 1 : 0;
    params.output_color = 0;
    params.output_bps = 16;
    params.gamm[0] = params.gamm[1] = 1;
    params.no_auto_bright = 1;
    params.user_sat = 65535;   // else the largest sample is taken for white
    for (float& m : params.user_mul)
        m = 1;
    if (raw->unpack() != LIBRAW_SUCCESS || raw->dcraw_process() != LIBRAW_SUCCESS)
        return {};
    int error = 0;
    libraw_processed_image_t* image = raw->dcraw_make_mem_image(&error);
    if (!image || image->width != width || image->height != height || image->bits != 16)
        return {};
    std::vector<uint16_t> rgb(reinterpret_cast<uint16_t*>(image->data),
                              reinterpret_cast<uint16_t*>(image->data) + size_t(width) * height * 3);
    LibRaw::dcraw_clear_mem(image);
    return rgb;
}
