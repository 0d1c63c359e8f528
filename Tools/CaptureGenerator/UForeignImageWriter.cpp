/*
 * Builds test pictures in memory and can save one to disk. One synthetic RGB scene is computed
 * first and handed to the encoder of the requested format; damage that works on a finished file is
 * then applied to the encoder's bytes. Two kinds of damage skip the scene and the encoders and get
 * a hand-laid TIFF directory instead, and the empty kind yields no bytes. A reported failure
 * travels as an empty byte vector, which the function that writes to disk tells apart from an
 * empty file that was asked for. The functions share no state between calls.
 */
#include "UForeignImageWriter.h"

#include "MiniDng.h"

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <unistd.h>

std::vector<uint8_t> ForeignScene(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    // Dividing by the last index and not by the size lets the final column and row reach 255: at
    // width 2000, x = 1999 gives 1999 * 255 / 1999. The floor of 1 keeps a one-pixel side from
    // dividing by zero.
    const uint32_t w1 = std::max<uint32_t>(1, width - 1), h1 = std::max<uint32_t>(1, height - 1);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = uint8_t(x * 255 / w1);
            p[1] = uint8_t(y * 255 / h1);
            p[2] = uint8_t((uint64_t(x) + y) * 255 / (w1 + h1));
            if (y < height / 5 && x < width / 5)
                p[0] = 250, p[1] = 20, p[2] = 20;
            // At 2000 x 1500 the bar covers columns 1750 to 1999 and rows 750 to 899. The integer
            // divisions make it vanish when the width is below 8 or the height below 10.
            if (y >= height / 2 && y < height / 2 + height / 10 && x >= width - width / 8)
                p[0] = 20, p[1] = 20, p[2] = 250;
        }
    return rgb;
}

namespace {

std::vector<uint8_t> Jpeg(const sForeignImageParameters& p, const std::vector<uint8_t>& rgb)
{
    jpeg_compress_struct info = {};
    jpeg_error_mgr errors;
    // The error manager must be in place before jpeg_create_compress, which may already report
    // through it. The standard handler exits the process on a fatal error, so no failure comes
    // back to this function.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates and grows the memory itself, and leaves
    // it to the caller to free.
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = p.fWidth;
    info.image_height = p.fHeight;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set first; they also reset the
    // tables, so the quality has to follow them.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, p.fQuality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // The profile goes into APP2 markers, which libjpeg accepts only after the start of
    // compression and before the first scanline.
    if (!p.fIccProfile.empty())
        jpeg_write_icc_profile(&info, p.fIccProfile.data(), unsigned(p.fIccProfile.size()));
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is not const, though compression only reads the row.
        // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
        JSAMPROW row = const_cast<uint8_t*>(&rgb[size_t(info.next_scanline) * p.fWidth * 3]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // `out` and `size` are final only once jpeg_finish_compress has flushed the destination.
    // Destroying the compressor does not release this buffer, hence the copy and the free.
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

// libpng calls this for each piece of output; the I/O pointer is the vector that Png registered.
void PngWrite(png_structp png, png_bytep data, png_size_t count)
{
    auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + count);
}

std::vector<uint8_t> Png(const sForeignImageParameters& p, const std::vector<uint8_t>& rgb)
{
    std::vector<uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // A libpng error jumps back to this point and leaves through the empty return. Testing `info`
    // first also covers a null `png`, whose jump buffer must not be touched.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &bytes, PngWrite, nullptr);
    png_set_IHDR(png, info, p.fWidth, p.fHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!p.fIccProfile.empty())
        png_set_iCCP(png, info, "profile", PNG_COMPRESSION_TYPE_BASE, p.fIccProfile.data(),
                     png_uint_32(p.fIccProfile.size()));
    // Writes the chunks that come before the pixels, so the header and the profile must have been
    // set by now.
    png_write_info(png, info);
    for (uint32_t y = 0; y < p.fHeight; ++y)
        png_write_row(png, &rgb[size_t(y) * p.fWidth * 3]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// libtiff writes into a file; the bytes are read back from it.
std::vector<uint8_t> Tiff(const sForeignImageParameters& p, const std::vector<uint8_t>& rgb)
{
    char name[] = "/tmp/zr-foreign-XXXXXX";
    const int descriptor = mkstemp(name);
    if (descriptor < 0)
        return {};
    // mkstemp is used to reserve a unique name; TIFFOpen opens the file again by that name.
    close(descriptor);
    TIFF* tiff = TIFFOpen(name, "w");
    bool ok = tiff != nullptr;
    if (ok) {
        // Any depth other than 16 is written as 8 bits.
        const bool wide = p.fBitsPerSample == 16;
        const bool tiled = p.fFormat == eForeignFormat::kTiffTiles;
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, p.fWidth);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, p.fHeight);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, wide ? 16 : 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        // Only the tag is written; the pixels stay in scene order. A value outside 1 to 8 leaves
        // the tag out.
        if (p.fOrientation >= 1 && p.fOrientation <= 8)
            TIFFSetField(tiff, TIFFTAG_ORIENTATION, p.fOrientation);
        if (!p.fIccProfile.empty())
            TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(p.fIccProfile.size()), p.fIccProfile.data());
        const size_t sample = wide ? 2 : 1;
        auto pixel = [&](uint32_t x, uint32_t y, uint8_t* out) {
            for (int c = 0; c < 3; ++c) {
                const uint8_t v = rgb[(size_t(y) * p.fWidth + x) * 3 + c];
                if (wide) {
                    // Multiplying by 257 repeats the byte in both halves, so the full range is
                    // kept: 0 stays 0, 128 becomes 32896 and 255 becomes 65535.
                    const uint16_t w = uint16_t(v * 257);
                    std::memcpy(out + c * 2, &w, 2);
                } else {
                    out[c] = v;
                }
            }
        };
        if (tiled) {
            const uint32_t side = 256;
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, side);
            std::vector<uint8_t> tile(size_t(side) * side * 3 * sample);
            for (uint32_t ty = 0; ok && ty < p.fHeight; ty += side)
                for (uint32_t tx = 0; ok && tx < p.fWidth; tx += side) {
                    // The buffer is reused, so without clearing, an edge tile would keep pixels of
                    // the tile before it. A 2000 x 1500 picture takes 8 x 6 tiles, and the last
                    // column of tiles holds only 208 picture columns.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (uint32_t y = ty; y < std::min(ty + side, p.fHeight); ++y)
                        for (uint32_t x = tx; x < std::min(tx + side, p.fWidth); ++x)
                            pixel(x, y, &tile[(size_t(y - ty) * side + (x - tx)) * 3 * sample]);
                    ok = TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0) >= 0;
                }
        } else {
            // Sixteen rows a strip: 1500 rows make 94 strips, the last with 12 rows.
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
            std::vector<uint8_t> row(size_t(p.fWidth) * 3 * sample);
            for (uint32_t y = 0; ok && y < p.fHeight; ++y) {
                for (uint32_t x = 0; x < p.fWidth; ++x)
                    pixel(x, y, &row[size_t(x) * 3 * sample]);
                ok = TIFFWriteScanline(tiff, row.data(), y, 0) >= 0;
            }
        }
        // Closing writes the directory and flushes the data, so it has to come before the file is
        // read back.
        TIFFClose(tiff);
    }
    std::vector<uint8_t> bytes;
    if (ok) {
        // In one read: the pictures run to megabytes, which a byte-by-byte iterator reads slowly.
        std::ifstream in(name, std::ios::binary | std::ios::ate);
        // The stream was opened at its end, so the position is the file's length.
        const std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
        bytes.resize(size_t(std::max<std::streamoff>(size, 0)));
        in.seekg(0);
        ok = in && in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())) &&
             in.gcount() == std::streamsize(bytes.size());
        if (!ok)
            bytes.clear();
    }
    // Runs on success and on failure alike, so the temporary file does not outlive the call.
    std::remove(name);
    return bytes;
}

// A mosaic of the scene (red, green / green, blue), 16 bits, uncompressed, in the minimal DNG.
std::vector<uint8_t> Dng(const sForeignImageParameters& p, const std::vector<uint8_t>& rgb)
{
    std::vector<uint8_t> samples(size_t(p.fWidth) * p.fHeight * 2);
    for (uint32_t y = 0; y < p.fHeight; ++y)
        for (uint32_t x = 0; x < p.fWidth; ++x) {
            // The sum of the parities picks the colour: (0, 0) gives 0, (1, 0) and (0, 1) give 1,
            // and (1, 1) gives 2.
            const int channel = int(y % 2) + int(x % 2);
            // Levels run from 512 to 255 * 200 + 512 = 51512, which fits 16 bits. The two bytes
            // are stored low byte first.
            const uint16_t level = uint16_t(rgb[(size_t(y) * p.fWidth + x) * 3 + channel] * 200 + 512);
            samples[(size_t(y) * p.fWidth + x) * 2] = uint8_t(level);
            samples[(size_t(y) * p.fWidth + x) * 2 + 1] = uint8_t(level >> 8);
        }
    sMiniDngOptions options;
    options.fCompression = 1;
    options.fMake = p.fMake;
    options.fModel = p.fModel;
    options.fAsShotNeutral = {0.5, 1.0, 0.7};
    return MakeMiniDng(p.fWidth, p.fHeight, samples, options);
}

// A TIFF of one gray strip whose directory says what the damage asks.
std::vector<uint8_t> GrayTiff(uint32_t width, uint32_t height, uint32_t count, size_t dataBytes)
{
    struct sEntry {
        uint16_t fTag, fType;
        uint32_t fValue;
    };
    // Offset of the strip data: 8 bytes of file header, 2 of entry count, nine entries of 12 and 4
    // for the next directory, 122 in all.
    const uint32_t header = 8 + 2 + 9 * 12 + 4;
    const sEntry entries[] = {{256, 4, width}, {257, 4, height}, {258, 3, 8},        {259, 3, 1}, {262, 3, 1},
                              {273, 4, header}, {277, 3, 1},     {278, 4, height}, {279, 4, count}};
    // Little-endian mark, the number 42, the first directory at offset 8, and its count of nine
    // entries. A change to the entries must be carried into this count and into `header`.
    std::vector<uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
    auto put = [&bytes](uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(uint8_t(value >> (8 * i)));
    };
    for (const sEntry& e : entries) {
        put(e.fTag, 2);
        put(e.fType, 2);
        put(1, 4);
        put(e.fValue, 4);   // short values are read from the first two bytes
    }
    put(0, 4);
    // The data length is independent of the count declared in tag 279. The strip-past-end file is
    // 122 + 100 = 222 bytes long but declares a strip of 100000.
    bytes.resize(bytes.size() + dataBytes, 0x80);
    return bytes;
}

void ClaimHugeSize(eForeignFormat format, std::vector<uint8_t>& bytes)
{
    if (format == eForeignFormat::kJpeg) {
        // Looks for a baseline or progressive frame header after the two-byte start marker. The
        // bound keeps the last byte patched, i + 8, inside the file.
        for (size_t i = 2; i + 9 < bytes.size(); ++i)
            if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
                // Height and width follow the marker, the two-byte segment length and the
                // precision byte; 0xFFDC is 65500.
                bytes[i + 5] = 0xFF, bytes[i + 6] = 0xDC, bytes[i + 7] = 0xFF, bytes[i + 8] = 0xDC;
                return;
            }
    } else if (format == eForeignFormat::kPng && bytes.size() > 24) {
        // IHDR's width and height; its CRC is left as it was, as a forger would.
        const uint8_t huge[8] = {0, 0, 0xFF, 0xDC, 0, 0, 0xFF, 0xDC};
        std::memcpy(&bytes[16], huge, 8);
    }
}

}   // namespace

std::vector<uint8_t> MakeForeignImage(const sForeignImageParameters& p)
{
    // These kinds of damage ignore the requested format and size, so they are settled before the
    // size is checked.
    switch (p.fDamage) {
    case eForeignDamage::kEmpty:
        return {};
    case eForeignDamage::kStripPastEnd:
        return GrayTiff(16, 16, 100000, 100);
    case eForeignDamage::kFourBillion:
        // 65535 * 65535 is 4294836225, which still fits an unsigned 32-bit count.
        return GrayTiff(65535, 65535, 65535u * 65535u, 256);
    default:
        break;
    }
    if (p.fWidth == 0 || p.fHeight == 0)
        return {};
    const std::vector<uint8_t> rgb = ForeignScene(p.fWidth, p.fHeight);
    std::vector<uint8_t> bytes;
    switch (p.fFormat) {
    case eForeignFormat::kJpeg: bytes = Jpeg(p, rgb); break;
    case eForeignFormat::kPng: bytes = Png(p, rgb); break;
    case eForeignFormat::kTiffStrips:
    case eForeignFormat::kTiffTiles: bytes = Tiff(p, rgb); break;
    case eForeignFormat::kDng: bytes = Dng(p, rgb); break;
    }
    // The cut only shortens: a position at or past the end leaves the file whole.
    if (p.fDamage == eForeignDamage::kCutAtByte && p.fDamageValue < bytes.size())
        bytes.resize(size_t(p.fDamageValue));
    else if (p.fDamage == eForeignDamage::kHugeSize)
        ClaimHugeSize(p.fFormat, bytes);
    return bytes;
}

bool WriteForeignImage(const std::string& path, const sForeignImageParameters& parameters)
{
    const std::vector<uint8_t> bytes = MakeForeignImage(parameters);
    // A cut at byte 0 also leaves no bytes and is reported as false; only kEmpty writes a file of
    // zero length.
    if (bytes.empty() && parameters.fDamage != eForeignDamage::kEmpty)
        return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}
