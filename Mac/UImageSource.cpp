/*
 * Turns JPEG, PNG, TIFF and other makers' raw files into 8-bit RGB pixels, previews and a metadata
 * dictionary. Create sorts a file by its first bytes, then ReadHeader or ReadRawHeader sets
 * format, size and completeness before ReadMetadata adds EXIF, IPTC and the colour profile. Decode
 * and CreatePreview share DecodeScaled, which refuses an incomplete file and picks the decoder,
 * and both end in ConvertToSRGB. The decoders work on fBytes, a view of fData; when it is empty
 * the libraries open the path instead. The process-wide limits sit behind a lock and are read as
 * copies.
 */
#include "UImageSource.h"

#include "UDebugManager.h"
#include "UFileReference.h"
#include "UMetadataKeys.h"
#include "URawImageFile.h"

#include <exiv2/exiv2.hpp>
#include <lcms2.h>
#include <jpeglib.h>
#include <libraw/libraw.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::mutex gLimitsLock;
CImageSource::sLimits gLimits;

// Both readers below compare with "greater than", so a file of exactly 2147483648 bytes is still
// accepted and one byte more is refused.
constexpr uint64_t kMaxFileBytes = uint64_t(1) << 31;

// Maps the pages of a fresh buffer in one call: touching them one by one costs a fault each,
// which dominates filling a large buffer. Kernels without the request fault as before.
void PopulatePages(void* data, size_t size)
{
#ifdef MADV_POPULATE_WRITE
    static const uintptr_t kPage = uintptr_t(sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end down, so that only pages lying wholly inside the buffer
    // are touched. With 4096-byte pages, a buffer at 4196 of 100000 bytes gives 8192 to 102400,
    // which is 23 pages and above the threshold of 16.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
    // Written as a sum on the right because a small buffer can have its rounded end below its
    // rounded start, where a subtraction would wrap around. The result of madvise is not needed:
    // on failure the pages fault in later as usual.
    if (end > begin + 16 * kPage)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

// ---- Reduction ----

// The area-average weights of one axis: for each output index the first source index and the
// weights of the source indexes it covers, in order.
struct sAxisWeights {
    // Indexed by output position. Neighbouring outputs may share a source index: reducing 5 to 2
    // gives first indexes 0 and 2 with 3 weights each, so index 2 counts in both.
    std::vector<uint32_t> fFirst;
    std::vector<uint32_t> fCount;
    std::vector<uint32_t> fOffset;   // into fWeights
    std::vector<float> fWeights;
};

// Each weight is the part of the output's span that a source index covers, divided by the span, so
// the weights of one output add up to about 1. For 5 to 2 the span is 2.5: output 0 covers 0 to
// 2.5 with weights 0.4, 0.4, 0.2, and output 1 covers 2.5 to 5 with 0.2, 0.4, 0.4. The caller must
// pass a non-zero outSize.
sAxisWeights AxisWeights(uint32_t inSize, uint32_t outSize)
{
    sAxisWeights axis;
    const double scale = double(inSize) / outSize;
    for (uint32_t o = 0; o < outSize; ++o) {
        const double start = o * scale, end = (o + 1) * scale;
        axis.fFirst.push_back(uint32_t(start));
        axis.fOffset.push_back(uint32_t(axis.fWeights.size()));
        uint32_t count = 0;
        // The test against inSize is needed besides the one against the end: rounding in the last
        // span can put its end slightly above inSize, which would otherwise add an index past the
        // source.
        for (uint32_t i = uint32_t(start); i < inSize && i < end; ++i, ++count)
            axis.fWeights.push_back(float((std::min<double>(i + 1, end) - std::max<double>(i, start)) / scale));
        axis.fCount.push_back(count);
    }
    return axis;
}

// Reduces an image fed row by row from the top (3 bytes a pixel) so that its longer side is at
// most `maxSide`, by area averaging. Each source row is reduced across once, then added into the
// output rows it falls in (at most two, as the image only shrinks); an output row is written as
// soon as its last source row is in. No copy of the whole source is ever needed.
class CRowReducer {
public:
    CRowReducer(uint32_t width, uint32_t height, uint32_t maxSide);
    void AddRow(const uint8_t* row);
    // Moves the pixels out, so call it once, after the last AddRow; the reducer holds no image
    // afterwards.
    sRGB8Image Take() { return std::move(fImage); }

private:
    uint32_t fHeight;
    // The image already fits, so rows are copied unchanged and the weights and sums stay empty.
    bool fCopy = false;
    uint32_t fRow = 0;   // the next source row
    uint32_t fOut = 0;   // the first output row not yet written
    sAxisWeights fAcross, fDown;
    std::vector<float> fAcrossRow;
    // Running sums of the two output rows that can be open at once, picked by the output row's
    // parity. Output rows 4 and 5 use slots 0 and 1, and row 6 takes over slot 0 once row 4 is
    // written.
    std::vector<float> fSums[2];
    sRGB8Image fImage;
};

// Both sides are scaled by maxSide over the longer side and rounded: 6000 x 4000 at 256 becomes
// 256 x 171. A very narrow image keeps at least one pixel: 10000 x 10 at 100 would round to a
// height of 0 and gets 1. A maxSide of 0 means no reduction.
CRowReducer::CRowReducer(uint32_t width, uint32_t height, uint32_t maxSide) : fHeight(height)
{
    const uint32_t longer = std::max(width, height);
    fCopy = longer <= maxSide || maxSide == 0;
    fImage.fWidth = fCopy ? width : std::max<uint32_t>(1, uint32_t(std::lround(double(width) * maxSide / longer)));
    fImage.fHeight = fCopy ? height : std::max<uint32_t>(1, uint32_t(std::lround(double(height) * maxSide / longer)));
    // The order matters: reserve allocates, PopulatePages maps that allocation, and resize then
    // stays within the capacity, so the mapped pages are the ones used. Resizing first would fault
    // the pages one by one.
    fImage.fPixels.reserve(size_t(fImage.fWidth) * fImage.fHeight * 3);
    PopulatePages(fImage.fPixels.data(), fImage.fPixels.capacity());
    fImage.fPixels.resize(size_t(fImage.fWidth) * fImage.fHeight * 3);
    if (fCopy)
        return;
    fAcross = AxisWeights(width, fImage.fWidth);
    fDown = AxisWeights(height, fImage.fHeight);
    fAcrossRow.resize(size_t(fImage.fWidth) * 3);
    fSums[0].assign(fAcrossRow.size(), 0.0f);
    fSums[1].assign(fAcrossRow.size(), 0.0f);
}

// Takes the source rows strictly in order from the top, counting them itself; rows beyond the
// declared height are ignored. The source must hold the full width given to the constructor, 3
// bytes a pixel, and is not kept after the call.
void CRowReducer::AddRow(const uint8_t* source)
{
    const uint32_t y = fRow++;
    const uint32_t w = fImage.fWidth, h = fImage.fHeight;
    if (y >= fHeight)
        return;
    if (fCopy) {
        std::memcpy(fImage.fPixels.data() + size_t(y) * w * 3, source, size_t(w) * 3);
        return;
    }
    if (fOut >= h)
        return;
    // First the reduction across, into fAcrossRow. Doing it once here lets a source row that
    // straddles two output rows be added to both without averaging its pixels again.
    for (uint32_t x = 0; x < w; ++x) {
        float r = 0, g = 0, b = 0;
        const uint8_t* p = source + size_t(fAcross.fFirst[x]) * 3;
        const float* weights = &fAcross.fWeights[fAcross.fOffset[x]];
        for (uint32_t i = 0; i < fAcross.fCount[x]; ++i, p += 3) {
            r += weights[i] * p[0];
            g += weights[i] * p[1];
            b += weights[i] * p[2];
        }
        fAcrossRow[x * 3] = r;
        fAcrossRow[x * 3 + 1] = g;
        fAcrossRow[x * 3 + 2] = b;
    }
    // Adds the row to each open output row whose span contains it. Going from 5 rows to 2, source
    // row 2 adds a fifth of itself to output row 0 and a fifth to output row 1, while rows 0 and 1
    // reach only the first.
    for (uint32_t t = fOut; t < h && t < fOut + 2 && fDown.fFirst[t] <= y; ++t) {
        if (y >= fDown.fFirst[t] + fDown.fCount[t])
            continue;
        const float weight = fDown.fWeights[fDown.fOffset[t] + (y - fDown.fFirst[t])];
        float* sum = fSums[t % 2].data();
        for (size_t i = 0; i < fAcrossRow.size(); ++i)
            sum[i] += weight * fAcrossRow[i];
    }
    // The sums are never negative: adding a half and truncating rounds them.
    while (fOut < h && (fDown.fCount[fOut] == 0 || fDown.fFirst[fOut] + fDown.fCount[fOut] - 1 <= y)) {
        // The source row just added was the last one of this output row, so its sum is final. In
        // the 5 to 2 case output row 0 is written after source row 2, because 0 + 3 - 1 is 2.
        std::vector<float>& sum = fSums[fOut % 2];
        uint8_t* out = fImage.fPixels.data() + size_t(fOut) * w * 3;
        for (size_t i = 0; i < sum.size(); ++i)
            out[i] = uint8_t(std::min(sum[i] + 0.5f, 255.0f));
        // The slot must be back at zero before the output row two further down starts to add into
        // it.
        std::fill(sum.begin(), sum.end(), 0.0f);
        ++fOut;
    }
}

// The same reduction for pixels already in memory; the rows must follow each other without
// padding, width * 3 bytes apart.
sRGB8Image ReducePixels(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t maxSide)
{
    CRowReducer reducer(width, height, maxSide);
    for (uint32_t y = 0; y < height; ++y)
        reducer.AddRow(pixels + size_t(y) * width * 3);
    return reducer.Take();
}

// The whole file in a buffer of its own size: nothing is filled before the read fills it.
bool ReadWholeFile(const std::string& path, std::unique_ptr<uint8_t[]>& data, size_t& size)
{
    // Opened at its end, so that tellg gives the size before a byte is read; the seek back to 0
    // below is what makes the read start at the beginning.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff end = in.tellg();
    if (end < 0 || uint64_t(end) > kMaxFileBytes)
        return false;
    size = size_t(end);
    data.reset(new uint8_t[std::max<size_t>(size, 1)]);
    PopulatePages(data.get(), size);
    in.seekg(0);
    // An empty file succeeds with a size of 0. Otherwise the read must deliver every byte measured
    // above, so a file that shrank in the meantime counts as unreadable rather than as a shorter
    // one.
    return size == 0 || (in.read(reinterpret_cast<char*>(data.get()), end) && in.gcount() == end);
}

// The size and the first bytes of the file.
bool ReadFileHead(const std::string& path, uint8_t (&head)[8], uint64_t& size)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff end = in.tellg();
    if (end < 0 || uint64_t(end) > kMaxFileBytes)
        return false;
    size = uint64_t(end);
    // A file shorter than eight bytes leaves the rest of the head at zero, so the caller can
    // compare all eight bytes without looking at the size.
    std::memset(head, 0, sizeof head);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(head), std::streamsize(std::min<uint64_t>(size, sizeof head)));
    return true;
}

// ---- JPEG ----

struct sJpegErrors {
    // Must stay the first member: libjpeg hands back a pointer to the manager, and OnJpegError
    // casts it to the whole struct to reach the jump buffer and the message.
    jpeg_error_mgr fManager;
    std::jmp_buf fJump;
    char fMessage[JMSG_LENGTH_MAX] = {};
};

// Takes the place of libjpeg's own handler, which would end the process. It must not return to
// libjpeg, so it formats the text while the decoder still exists and jumps to the setjmp of the
// running DecodeJpeg or JpegHeader, where the decoder is destroyed.
void OnJpegError(j_common_ptr info)
{
    auto* errors = reinterpret_cast<sJpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->fMessage);
    std::longjmp(errors->fJump, 1);
}

// Drops warnings and trace output; a warning alone does not stop a decode. Whether the file was
// cut short is judged separately by JpegHasEnd.
void OnJpegMessage(j_common_ptr, int) {}

// Whether the entropy-coded data ends with an EOI marker (trailing zero padding allowed).
bool JpegHasEnd(std::span<const uint8_t> bytes)
{
    size_t end = bytes.size();
    // Zero padding is stepped over from the back: a file ending in FF D9 00 00 loses two bytes and
    // passes. The lower bound of 2 keeps both marker reads below inside the data.
    while (end > 2 && bytes[end - 1] == 0)
        --end;
    return end >= 4 && bytes[end - 2] == 0xFF && bytes[end - 1] == 0xD9;
}

// Decodes at the smallest scale k/8 whose longer side is not below `minimumSide`, reduced to that
// side as it decodes; 0: full size.
bool DecodeJpeg(const std::string& path, std::span<const uint8_t> bytes, uint32_t minimumSide,
                const CImageSource::sLimits& limits, sRGB8Image& image)
{
    jpeg_decompress_struct info = {};
    sJpegErrors errors;
    info.err = jpeg_std_error(&errors.fManager);
    errors.fManager.error_exit = OnJpegError;
    errors.fManager.emit_message = OnJpegMessage;
    jpeg_create_decompress(&info);
    // Every libjpeg error from here on comes back to this branch, which logs the text left by
    // OnJpegError and frees the decoder. The jump works only while this function is still running,
    // so the error struct lives on its stack beside the decoder.
    if (setjmp(errors.fJump)) {
        DebugMessage("CImageSource - %s does not decode: %s", path.c_str(), errors.fMessage);
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        DebugMessage("CImageSource - %s: CMYK JPEG files are not read", path.c_str());
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Set after jpeg_read_header, which fills in the defaults, and before the output size is
    // calculated. It makes grey and YCbCr files come out as three bytes a pixel, which the row
    // sizes below count on; the CMYK kinds were turned away above because they have no such
    // conversion here.
    info.out_color_space = JCS_RGB;
    const uint32_t longer = std::max(info.image_width, info.image_height);
    // Full scale, 8/8, is the starting point and remains when no smaller step is large enough. For
    // a longer side of 6000 and a minimum of 1000, 1/8 gives 750 and is too small, 2/8 gives 1500
    // and is taken; the row reducer then brings 1500 down to 1000.
    info.scale_num = 8;
    info.scale_denom = 8;
    if (minimumSide > 0)
        for (unsigned num = 1; num <= 8; ++num)
            if (uint64_t(longer) * num / 8 >= minimumSide) {
                info.scale_num = num;
                break;
            }
    // Yields the scaled output size without starting the decode, so that the byte limit is held
    // against what will be decoded and is checked before the pixel buffer is allocated.
    jpeg_calc_output_dimensions(&info);
    const uint64_t bytesNeeded = uint64_t(info.output_width) * info.output_height * 3;
    if (info.output_width == 0 || info.output_height == 0 || bytesNeeded > limits.fMaxBytes) {
        DebugMessage("CImageSource - %s: %u x %u pixels exceed the limit of %llu bytes", path.c_str(),
                     info.output_width, info.output_height, static_cast<unsigned long long>(limits.fMaxBytes));
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_start_decompress(&info);
    if (minimumSide > 0) {
        // A preview: each decoded row goes straight into the reduction, through one row buffer.
        CRowReducer reducer(info.output_width, info.output_height, minimumSide);
        std::vector<uint8_t> line(size_t(info.output_width) * 3);
        JSAMPROW row = line.data();
        while (info.output_scanline < info.output_height) {
            jpeg_read_scanlines(&info, &row, 1);
            reducer.AddRow(row);
        }
        image = reducer.Take();
    } else {
        image.fWidth = info.output_width;
        image.fHeight = info.output_height;
        image.fPixels.resize(size_t(bytesNeeded));
        while (info.output_scanline < info.output_height) {
            // libjpeg advances output_scanline with each row it delivers, so the same counter ends
            // the loop and selects the row to write; the image needs no second buffer.
            JSAMPROW row = image.fPixels.data() + size_t(info.output_scanline) * image.fWidth * 3;
            jpeg_read_scanlines(&info, &row, 1);
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// Reads only as far as the header and reports the stored size, before any scaling. It fails
// without a log line, because ReadHeader writes one for every format.
bool JpegHeader(std::span<const uint8_t> bytes, uint32_t& width, uint32_t& height)
{
    jpeg_decompress_struct info = {};
    sJpegErrors errors;
    info.err = jpeg_std_error(&errors.fManager);
    errors.fManager.error_exit = OnJpegError;
    errors.fManager.emit_message = OnJpegMessage;
    jpeg_create_decompress(&info);
    if (setjmp(errors.fJump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    width = info.image_width;
    height = info.image_height;
    jpeg_destroy_decompress(&info);
    return true;
}

// ---- PNG ----

struct sPngReader {
    // The position never passes the end of the bytes, which PngRead relies on when it subtracts
    // the two.
    std::span<const uint8_t> fBytes;
    size_t fPosition = 0;
};

void PngRead(png_structp png, png_bytep out, png_size_t count)
{
    auto* reader = static_cast<sPngReader*>(png_get_io_ptr(png));
    // The request is compared with what is left, not added to the position, so a huge count cannot
    // wrap around. png_error does not return, so the copy below runs only when all the bytes are
    // there.
    if (count > reader->fBytes.size() - reader->fPosition)
        png_error(png, "read past the end of the file");
    std::memcpy(out, reader->fBytes.data() + reader->fPosition, count);
    reader->fPosition += count;
}

void PngWarning(png_structp, png_const_charp) {}

// The error pointer is the string that ReadPng gave when it created the reader; the text is stored
// there for its log line. libpng forbids this handler to return, hence the jump to ReadPng's
// setjmp.
void PngError(png_structp png, png_const_charp message)
{
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    if (text)
        *text = message;
    png_longjmp(png, 1);
}

bool PngHasEnd(std::span<const uint8_t> bytes)
{
    static const uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    // The closing chunk must be the very last 12 bytes. The least size is 20, the 8-byte signature
    // plus that chunk, which also keeps the subtraction from running below the start.
    return bytes.size() >= 8 + 12 && std::memcmp(bytes.data() + bytes.size() - 12, kEnd, 12) == 0;
}

// Every chunk before the first image data must lie within the bytes at hand: libpng allocates a
// chunk's whole declared length before it finds that the file ends sooner.
bool PngChunksFit(std::span<const uint8_t> bytes)
{
    // Starts behind the 8-byte signature. Each chunk adds 12 bytes to its data: length, type and
    // checksum of 4 each. In a file of 1000 bytes, a chunk at 33 that declares 2000 needs 2012
    // where 967 are left, so the file is refused. The 64-bit length keeps the sum from wrapping.
    size_t position = 8;
    while (position + 8 <= bytes.size()) {
        const uint8_t* chunk = bytes.data() + position;
        const uint64_t length =
            uint64_t(chunk[0]) << 24 | uint64_t(chunk[1]) << 16 | uint64_t(chunk[2]) << 8 | chunk[3];
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0)
            return true;
        if (length + 12 > bytes.size() - position)
            return false;
        position += size_t(length) + 12;
    }
    return true;
}

// Reads the header, and the pixels when `image` is given.
bool ReadPng(const std::string& path, std::span<const uint8_t> bytes, const CImageSource::sLimits& limits,
             uint32_t& width, uint32_t& height, sRGB8Image* image)
{
    std::string message;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, PngError, PngWarning);
    if (!png)
        return false;
    if (!PngChunksFit(bytes)) {
        DebugMessage("CImageSource - %s has a chunk running past its end", path.c_str());
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    png_infop info = png_create_info_struct(png);
    sPngReader reader{bytes};
    // Declared before setjmp, as are the message and the reader: the jump back lands below their
    // construction, so they are destroyed normally when the function returns. A row table created
    // after setjmp would be skipped by the jump.
    std::vector<png_bytep> rows;
    if (!info || setjmp(png_jmpbuf(png))) {
        // A failed header check stays silent here because ReadHeader logs it; only a failed decode
        // reports libpng's own text.
        if (image)
            DebugMessage("CImageSource - %s does not decode: %s", path.c_str(), message.c_str());
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    // These must be set before png_read_info, which already reads chunks. A single chunk may take
    // at most 8 MiB of memory, and at most 1000 ancillary chunks are kept.
    png_set_user_limits(png, limits.fMaxSide, limits.fMaxSide);
    png_set_chunk_malloc_max(png, 8 << 20);
    png_set_chunk_cache_max(png, 1000);
    png_set_read_fn(png, &reader, PngRead);
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    if (image) {
        // Checked before the pixel buffer is sized. png_error jumps to the branch above, so the
        // one cleanup there serves this case too.
        if (uint64_t(width) * height * 3 > limits.fMaxBytes)
            png_error(png, "the image exceeds the byte limit");
        // Together these bring every PNG colour type to 8-bit RGB: palettes and low bit depths are
        // expanded, 16 bits cut to 8, alpha dropped and grey tripled. The changes take effect in
        // png_read_update_info, so they must all come before it.
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_strip_alpha(png);
        png_set_gray_to_rgb(png);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        // The row pointers below are spaced width * 3 bytes apart, so a longer row would run into
        // the next one and, at the end, past the buffer. For 100 pixels exactly 300 bytes are
        // expected; a row of 400 with alpha left in would be refused.
        if (png_get_rowbytes(png, info) != size_t(width) * 3)
            png_error(png, "unexpected row size");
        image->fWidth = width;
        image->fHeight = height;
        image->fPixels.assign(size_t(width) * height * 3, 0);
        rows.resize(height);
        for (uint32_t r = 0; r < height; ++r)
            rows[r] = image->fPixels.data() + size_t(r) * width * 3;
        png_read_image(png, rows.data());
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// ---- TIFF ----

struct sTiffMemory {
    // The state behind the TIFF callbacks. It only views the bytes, and libtiff keeps a pointer to
    // it, so both the struct and the bytes must outlive the open TIFF.
    std::span<const uint8_t> fBytes;
    toff_t fPosition = 0;
};

tsize_t TiffRead(thandle_t handle, tdata_t out, tsize_t size)
{
    auto* m = static_cast<sTiffMemory*>(handle);
    // A seek may leave the position beyond the end. Testing this first keeps the subtraction below
    // from wrapping, and a return of 0 tells libtiff that there is nothing to read.
    if (size <= 0 || m->fPosition >= m->fBytes.size())
        return 0;
    const tsize_t count = tsize_t(std::min<uint64_t>(uint64_t(size), m->fBytes.size() - m->fPosition));
    std::memcpy(out, m->fBytes.data() + m->fPosition, size_t(count));
    m->fPosition += toff_t(count);
    return count;
}
tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t TiffSeek(thandle_t handle, toff_t offset, int whence)
{
    auto* m = static_cast<sTiffMemory*>(handle);
    // An origin that is neither the current position nor the end counts from the start of the
    // data. The new position is not clamped here; TiffRead deals with one past the end.
    const uint64_t base = whence == SEEK_CUR ? m->fPosition : whence == SEEK_END ? m->fBytes.size() : 0;
    m->fPosition = toff_t(base + offset);
    return m->fPosition;
}
// Nothing to release: the caller owns the bytes and the sTiffMemory.
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t handle) { return toff_t(static_cast<sTiffMemory*>(handle)->fBytes.size()); }
// Returning 0 declines memory mapping, so libtiff gets all its data through TiffRead and its
// bounds.
int TiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

void TiffQuiet(const char*, const char*, va_list) {}

// The libtiff handlers belong to the whole process, so they are replaced once, whichever thread
// opens the first TIFF. From then on failures show only in return values, and this code writes its
// own log lines for them.
void QuietTiff()
{
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        TIFFSetErrorHandler(TiffQuiet);
        TIFFSetWarningHandler(TiffQuiet);
    });
}

TIFF* OpenTiff(sTiffMemory& memory)
{
    QuietTiff();
    return TIFFClientOpen("foreign", "rm", &memory, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                          TiffUnmap);
}

// A TIFF file with DNGVersion, read from the file itself.
bool IsDngFile(const std::string& path)
{
    QuietTiff();
    TIFF* tiff = TIFFOpen(path.c_str(), "rm");
    if (!tiff)
        return false;
    void* version = nullptr;
    uint32_t count = 0;
    const bool dng = TIFFGetField(tiff, TIFFTAG_DNGVERSION, &count, &version) != 0;
    TIFFClose(tiff);
    return dng;
}

// Every strip or tile lies inside the file.
bool TiffHasAllData(TIFF* tiff, uint64_t fileSize)
{
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    const uint32_t n = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const ttag_t offsetTag = TIFFIsTiled(tiff) ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
    const ttag_t countTag = TIFFIsTiled(tiff) ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
    // The tables come back as pointers into libtiff's own memory and are valid only until the
    // directory changes or the file is closed. Without strips, or without either table, the data
    // count as incomplete.
    if (n == 0 || !TIFFGetField(tiff, offsetTag, &offsets) || !TIFFGetField(tiff, countTag, &counts) || !offsets ||
        !counts)
        return false;
    // The offset is tested first so that the subtraction cannot wrap. In a file of 1000 bytes, a
    // strip at 900 with 200 bytes fails because only 100 are left. A strip of no bytes also counts
    // as missing.
    for (uint32_t i = 0; i < n; ++i)
        if (counts[i] == 0 || offsets[i] > fileSize || counts[i] > fileSize - offsets[i])
            return false;
    return true;
}

bool DecodeTiff(const std::string& path, std::span<const uint8_t> bytes, const CImageSource::sLimits& limits,
                sRGB8Image& image)
{
    sTiffMemory memory{bytes};
    TIFF* tiff = OpenTiff(memory);
    if (!tiff)
        return false;
    bool ok = false;
    char message[1024] = {};
    TIFFRGBAImage rgba = {};
    // The order carries the cleanup: TIFFRGBAImageEnd belongs only to a TIFFRGBAImageBegin that
    // succeeded, while TIFFClose is due on every path. libtiff writes its reason into the message
    // when it cannot convert the file.
    if (TiffHasAllData(tiff, bytes.size()) && TIFFRGBAImageOK(tiff, message) &&
        TIFFRGBAImageBegin(&rgba, tiff, 0, message)) {
        const uint32_t w = rgba.width, h = rgba.height;
        // The limit here counts the raster of 4 bytes a pixel, which exists beside the final
        // image, where ReadHeader counted 3. An image of 100 x 100 needs 40000 bytes here against
        // 30000 there, so a file near the limit may pass the header and still be refused.
        if (w > 0 && h > 0 && uint64_t(w) * h * 4 <= limits.fMaxBytes) {
            // Rows as stored, top first: our own code applies the orientation.
            rgba.req_orientation = ORIENTATION_TOPLEFT;
            rgba.orientation = ORIENTATION_TOPLEFT;
            std::vector<uint32_t> raster(size_t(w) * h);
            if (TIFFRGBAImageGet(&rgba, raster.data(), w, h)) {
                image.fWidth = w;
                image.fHeight = h;
                image.fPixels.resize(size_t(w) * h * 3);
                // Each raster entry packs one pixel in 32 bits; the libtiff macros pick out the
                // channels, and the alpha is dropped.
                for (size_t i = 0; i < raster.size(); ++i) {
                    image.fPixels[i * 3] = uint8_t(TIFFGetR(raster[i]));
                    image.fPixels[i * 3 + 1] = uint8_t(TIFFGetG(raster[i]));
                    image.fPixels[i * 3 + 2] = uint8_t(TIFFGetB(raster[i]));
                }
                ok = true;
            }
        } else {
            std::snprintf(message, sizeof message, "%u x %u pixels exceed the limit", w, h);
        }
        TIFFRGBAImageEnd(&rgba);
    }
    TIFFClose(tiff);
    // The message may still be empty, as when TiffHasAllData refused the file without a text; the
    // log then says "damaged data".
    if (!ok)
        DebugMessage("CImageSource - %s does not decode: %s", path.c_str(), message[0] ? message : "damaged data");
    return ok;
}

}   // namespace

CImageSource::~CImageSource() = default;

// ---- Limits ----

void CImageSource::SetLimits(const sLimits& limits)
{
    std::lock_guard<std::mutex> lock(gLimitsLock);
    gLimits = limits;
}

// Returns a copy, so a decode that has taken its limits keeps them even if SetLimits is called
// while it runs.
CImageSource::sLimits CImageSource::GetLimits()
{
    std::lock_guard<std::mutex> lock(gLimitsLock);
    return gLimits;
}

// ---- The source ----

std::unique_ptr<CImageSource> CImageSource::Create(const std::string& path)
{
    // This system's own raw files are the raw document's, never a foreign image: by their
    // extension, or by the raw document's own open, whatever the name. That open needs a TIFF
    // header: a file without one is spared it.
    if (CRawImageFile::HasRawFileExtension(path)) {
        DebugMessage("CImageSource - %s is a raw file of this system, not a foreign image", path.c_str());
        return nullptr;
    }
    std::unique_ptr<CImageSource> source(new CImageSource);
    source->fPath = path;
    uint8_t head[8];
    if (!ReadFileHead(path, head, source->fFileSize)) {
        DebugMessage("CImageSource - %s cannot be read", path.c_str());
        return nullptr;
    }
    // Only the byte-order letters are tested, so this is a hint and not proof of a TIFF; the
    // header check in ReadHeader also looks at the version number.
    const bool tiff = (head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M');
    if (tiff) {
        CRawImageFile raw(CFileSpec(path.c_str(), true), true, 0);
        if (raw.Open(true) == 0) {
            raw.Close();
            DebugMessage("CImageSource - %s is a raw file of this system, not a foreign image", path.c_str());
            return nullptr;
        }
    }
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Decides who reads the file. JPEG, PNG and TIFF without DNGVersion are loaded whole into
    // fData. A DNG, or a file with none of these signatures, leaves fBytes empty, and that
    // emptiness is what later sends OpenLibRaw and ReadMetadata to the path.
    const bool jpegOrPng = (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) || std::memcmp(head, kPng, 8) == 0;
    if (!jpegOrPng && (!tiff || IsDngFile(path))) {
        // Raw files are left to LibRaw's own reading of the file: no copy of them is made.
        if (!source->ReadRawHeader(tiff))
            return nullptr;
    } else {
        size_t size = 0;
        if (!ReadWholeFile(path, source->fData, size)) {
            DebugMessage("CImageSource - %s cannot be read", path.c_str());
            return nullptr;
        }
        // The view points into fData, so the buffer must stay unchanged for the life of the
        // source. The file size is taken again from this read, so that it matches the bytes
        // actually held.
        source->fBytes = std::span<const uint8_t>(source->fData.get(), size);
        source->fFileSize = size;
        if (!source->ReadHeader())
            return nullptr;
    }
    // Comes after the header on purpose: a valid EXIF orientation replaces the one the header
    // gave. A failure in here loses metadata but not the source.
    source->ReadMetadata();
    return source;
}

bool CImageSource::ReadHeader()
{
    const std::span<const uint8_t> b = fBytes;
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The signature decides the format, never the file's extension. TIFF is accepted in both byte
    // orders, with version 42 for the classic layout and 43 for BigTIFF.
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        fFormat = kFormatJPEG;
    else if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0)
        fFormat = kFormatPNG;
    else if (b.size() >= 8 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                               (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))))
        fFormat = kFormatTIFF;
    // A TIFF container with DNGVersion, and anything else LibRaw opens, is a raw file.
    if (fFormat == kFormatTIFF) {
        sTiffMemory memory{b};
        if (TIFF* tiff = OpenTiff(memory)) {
            void* version = nullptr;
            uint32_t count = 0;
            const bool dng = TIFFGetField(tiff, TIFFTAG_DNGVERSION, &count, &version) != 0;
            TIFFClose(tiff);
            if (dng)
                return ReadRawHeader(true);
        }
    } else if (fFormat == kFormatNone) {
        // No known signature, so LibRaw has the last word, working on the bytes already in memory.
        return ReadRawHeader(false);
    }
    const sLimits limits = GetLimits();
    bool parsed = false;
    bool allData = false;
    if (fFormat == kFormatJPEG) {
        parsed = JpegHeader(b, fWidth, fHeight);
        allData = JpegHasEnd(b);
    } else if (fFormat == kFormatPNG) {
        // The header alone: libpng's own limits are not checked here, below they are ours.
        sLimits wide = limits;
        // With the wide side limit an oversized PNG still gets through the header read and is
        // refused below with its dimensions in the log, instead of failing here as a header that
        // does not parse.
        wide.fMaxSide = PNG_USER_WIDTH_MAX;
        parsed = ReadPng(fPath, b, wide, fWidth, fHeight, nullptr);
        allData = PngHasEnd(b);
    } else {
        sTiffMemory memory{b};
        if (TIFF* tiff = OpenTiff(memory)) {
            uint32_t w = 0, h = 0;
            uint16_t orientation = 1;
            parsed = TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w) && TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
            // A missing or out-of-range tag leaves fOrientation as it was.
            if (TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
                fOrientation = orientation;
            fWidth = w;
            fHeight = h;
            allData = parsed && TiffHasAllData(tiff, b.size());
            TIFFClose(tiff);
        }
    }
    if (!parsed || fWidth == 0 || fHeight == 0) {
        DebugMessage("CImageSource - the header of %s does not parse", fPath.c_str());
        return false;
    }
    // The product is formed in 64 bits: 60000 x 60000 x 3 is 10800000000, which would wrap in 32
    // bits and slip under the limit.
    if (fWidth > limits.fMaxSide || fHeight > limits.fMaxSide ||
        uint64_t(fWidth) * fHeight * 3 > limits.fMaxBytes) {
        DebugMessage("CImageSource - %s: %u x %u pixels exceed the limit of %u pixels a side and %llu bytes",
                     fPath.c_str(), fWidth, fHeight, limits.fMaxSide,
                     static_cast<unsigned long long>(limits.fMaxBytes));
        return false;
    }
    // An incomplete file is still a valid source: its size, properties and metadata can be read,
    // and only DecodeScaled turns it away.
    fComplete = allData;
    if (!fComplete)
        DebugMessage("CImageSource - %s is incomplete", fPath.c_str());
    return true;
}

namespace {

using namespace MetadataKey;

// Gives null both for a missing tag and for one without values, and the Put functions below take
// that null as "leave the key out". The pointer refers into the given data and must not outlive
// them.
const Exiv2::Exifdatum* FindExif(const Exiv2::ExifData& exif, const char* key)
{
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    return found == exif.end() || found->count() == 0 ? nullptr : &*found;
}

// The value as a number when it is a number with a non-zero denominator.
bool ExifNumber(const Exiv2::Exifdatum& datum, long index, double& value)
{
    const Exiv2::TypeId type = datum.typeId();
    if (type == Exiv2::unsignedRational) {
        // Read unsigned: a numerator from 2^31 on (4294967295 is infinity) is no negative value.
        const auto* values = dynamic_cast<const Exiv2::URationalValue*>(&datum.value());
        if (!values || index < 0 || size_t(index) >= values->value_.size() || values->value_[size_t(index)].second == 0)
            return false;
        value = double(values->value_[size_t(index)].first) / double(values->value_[size_t(index)].second);
        return std::isfinite(value);
    }
    // The denominator is tested before the division, so an "unknown" value written as 0/0 becomes
    // a missing key rather than a number.
    if (type == Exiv2::signedRational) {
        const Exiv2::Rational r = datum.toRational(index);
        if (r.second == 0)
            return false;
        value = double(r.first) / double(r.second);
        return std::isfinite(value);
    }
    if (type == Exiv2::unsignedShort || type == Exiv2::unsignedLong || type == Exiv2::signedShort ||
        type == Exiv2::signedLong || type == Exiv2::unsignedByte) {
        value = double(datum.toLong(index));
        return true;
    }
    // Text and other types are no numbers here; the caller then leaves the key out.
    return false;
}

// Cameras pad fixed-width text with NULs and spaces, so these are cut from the end only. A field
// holding nothing else gets no key, so a reader never finds an empty text.
void PutText(tMetadataDictionary& d, const char* key, const Exiv2::Exifdatum* datum)
{
    if (datum && datum->typeId() == Exiv2::asciiString) {
        std::string text = datum->toString();
        while (!text.empty() && (text.back() == '\0' || text.back() == ' '))
            text.pop_back();
        if (!text.empty())
            d[key] = sMetadataValue{text};
    }
}

void PutReal(tMetadataDictionary& d, const char* key, const Exiv2::Exifdatum* datum)
{
    double value = 0;
    if (datum && ExifNumber(*datum, 0, value))
        d[key] = sMetadataValue{value};
}

void PutInteger(tMetadataDictionary& d, const char* key, const Exiv2::Exifdatum* datum)
{
    double value = 0;
    // The fraction is cut off, not rounded: 2.9 is stored as 2.
    if (datum && ExifNumber(*datum, 0, value))
        d[key] = sMetadataValue{int64_t(value)};
}

// A coordinate of three rationals (degrees, minutes, seconds) in decimal degrees, with its
// reference letter of the right type.
void PutCoordinate(tMetadataDictionary& gps, const Exiv2::ExifData& exif, const char* exifKey, const char* refKey,
                   const char* key, const char* referenceKey)
{
    const Exiv2::Exifdatum* value = FindExif(exif, exifKey);
    const Exiv2::Exifdatum* reference = FindExif(exif, refKey);
    if (!value || value->count() != 3 || !reference || reference->typeId() != Exiv2::asciiString)
        return;
    const std::string letter = reference->toString().substr(0, 1);
    double parts[3];
    for (long i = 0; i < 3; ++i)
        if (!ExifNumber(*value, i, parts[i]))
            return;
    if (letter.empty())
        return;
    // Both keys are written together, after every check, so a coordinate never appears without its
    // reference. 48 degrees, 30 minutes and 36 seconds give 48 + 0.5 + 0.01 = 48.51. The number is
    // not negated for south or west; the letter alone says so.
    gps[key] = sMetadataValue{parts[0] + parts[1] / 60.0 + parts[2] / 3600.0};
    gps[referenceKey] = sMetadataValue{letter};
}

// Collects the tags into four dictionaries of their own and attaches them at the very end, so an
// exception on the way leaves no partial dictionary in the result. The orientation is set first
// and survives such a failure.
void ReadExif(const Exiv2::ExifData& exif, tMetadataDictionary& metadata, int32_t& orientation)
{
    if (const Exiv2::Exifdatum* o = FindExif(exif, "Exif.Image.Orientation")) {
        double value = 0;
        // A tag that is present but unusable or outside 1 to 8 resets the orientation to 1; only a
        // missing tag keeps the value found by the header.
        orientation = ExifNumber(*o, 0, value) && value >= 1 && value <= 8 ? int32_t(value) : 1;
    }
    tMetadataDictionary tiff, ex, aux, gps;
    PutText(tiff, kTIFFMake, FindExif(exif, "Exif.Image.Make"));
    PutText(tiff, kTIFFModel, FindExif(exif, "Exif.Image.Model"));
    PutText(tiff, kTIFFDocumentName, FindExif(exif, "Exif.Image.DocumentName"));
    PutText(ex, kExifDateTimeOriginal, FindExif(exif, "Exif.Photo.DateTimeOriginal"));
    PutText(ex, kExifDateTimeDigitized, FindExif(exif, "Exif.Photo.DateTimeDigitized"));
    PutReal(ex, kExifExposureTime, FindExif(exif, "Exif.Photo.ExposureTime"));
    PutReal(ex, kExifFNumber, FindExif(exif, "Exif.Photo.FNumber"));
    PutReal(ex, kExifFocalLength, FindExif(exif, "Exif.Photo.FocalLength"));
    PutReal(ex, kExifSubjectDistance, FindExif(exif, "Exif.Photo.SubjectDistance"));
    PutReal(ex, kExifMaxApertureValue, FindExif(exif, "Exif.Photo.MaxApertureValue"));
    PutInteger(ex, kExifExposureProgram, FindExif(exif, "Exif.Photo.ExposureProgram"));
    PutInteger(ex, kExifMeteringMode, FindExif(exif, "Exif.Photo.MeteringMode"));
    if (const Exiv2::Exifdatum* iso = FindExif(exif, "Exif.Photo.ISOSpeedRatings")) {
        // Stored as a list even for a single value. At most 16 entries are looked at, which bounds
        // the work for a tag with an absurd count, and unusable entries are passed over.
        std::vector<int64_t> values;
        double value = 0;
        for (long i = 0; i < iso->count() && i < 16; ++i)
            if (ExifNumber(*iso, i, value))
                values.push_back(int64_t(value));
        if (!values.empty())
            ex[kExifISOSpeedRatings] = sMetadataValue{values};
    }
    PutText(aux, kExifAuxSerialNumber, FindExif(exif, "Exif.Photo.BodySerialNumber"));
    PutText(aux, kExifAuxLensModel, FindExif(exif, "Exif.Photo.LensModel"));
    PutCoordinate(gps, exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", kGPSLatitude, kGPSLatitudeRef);
    PutCoordinate(gps, exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", kGPSLongitude,
                  kGPSLongitudeRef);
    PutReal(gps, kGPSAltitude, FindExif(exif, "Exif.GPSInfo.GPSAltitude"));
    PutInteger(gps, kGPSAltitudeRef, FindExif(exif, "Exif.GPSInfo.GPSAltitudeRef"));
    if (const Exiv2::Exifdatum* stamp = FindExif(exif, "Exif.GPSInfo.GPSTimeStamp"); stamp && stamp->count() == 3) {
        double parts[3];
        bool ok = true;
        // Holding each part to 0 up to below 100 keeps every field at two digits. The fraction of
        // a second is cut off: 12, 5 and 7.9 give "12:05:07".
        for (long i = 0; i < 3 && ok; ++i)
            ok = ExifNumber(*stamp, i, parts[i]) && parts[i] >= 0 && parts[i] < 100;
        if (ok) {
            char text[32];
            std::snprintf(text, sizeof text, "%02d:%02d:%02d", int(parts[0]), int(parts[1]), int(parts[2]));
            gps[kGPSTimeStamp] = sMetadataValue{std::string(text)};
        }
    }
    const std::pair<const char*, tMetadataDictionary*> nested[] = {
        {kTIFFDictionary, &tiff}, {kExifDictionary, &ex}, {kExifAuxDictionary, &aux}, {kGPSDictionary, &gps}};
    // An empty group gets no key at all, so finding a group means that it holds at least one
    // value.
    for (const auto& entry : nested)
        if (!entry.second->empty())
            metadata[entry.first] = sMetadataValue{std::make_shared<tMetadataDictionary>(std::move(*entry.second))};
}

void ReadIptc(const Exiv2::IptcData& iptcData, const Exiv2::XmpData& xmp, tMetadataDictionary& metadata)
{
    tMetadataDictionary iptc;
    static const struct {
        const char* fExiv2;
        const char* fKey;
        // True stores a list of every occurrence, even when there is one; false stores the first
        // occurrence as plain text and ignores repeats.
        bool fArray;
    } kDatasets[] = {
        {"Iptc.Application2.Byline", kIPTCByline, true},
        {"Iptc.Application2.BylineTitle", kIPTCBylineTitle, true},
        {"Iptc.Application2.Headline", kIPTCHeadline, false},
        {"Iptc.Application2.Caption", kIPTCCaptionAbstract, false},
        {"Iptc.Application2.Keywords", kIPTCKeywords, true},
        {"Iptc.Application2.Subject", kIPTCSubjectReference, true},
        {"Iptc.Application2.Writer", kIPTCWriterEditor, true},
        {"Iptc.Application2.ObjectAttribute", kIPTCObjectAttributeReference, true},
        {"Iptc.Application2.SubLocation", kIPTCSubLocation, false},
        {"Iptc.Application2.City", kIPTCCity, false},
        {"Iptc.Application2.ProvinceState", kIPTCProvinceState, false},
        {"Iptc.Application2.CountryName", kIPTCCountryPrimaryLocationName, false},
        {"Iptc.Application2.CountryCode", kIPTCCountryPrimaryLocationCode, false},
        {"Iptc.Application2.ObjectName", kIPTCObjectName, false},
        {"Iptc.Application2.TransmissionReference", kIPTCOriginalTransmissionReference, false},
        {"Iptc.Application2.SpecialInstructions", kIPTCSpecialInstructions, false},
        {"Iptc.Application2.Credit", kIPTCCredit, false},
        {"Iptc.Application2.Source", kIPTCSource, false},
        {"Iptc.Application2.Copyright", kIPTCCopyrightNotice, false},
    };
    for (const auto& dataset : kDatasets) {
        std::vector<std::string> values;
        // The key is parsed from its name only to get the record and tag numbers. findKey would
        // return just the first match, so the data are walked in full and repeated datasets, such
        // as keywords, are kept in file order.
        const Exiv2::IptcKey key(dataset.fExiv2);
        for (const Exiv2::Iptcdatum& datum : iptcData)
            if (datum.tag() == key.tag() && datum.record() == key.record())
                values.push_back(datum.toString());
        if (values.empty())
            continue;
        if (dataset.fArray)
            iptc[dataset.fKey] = sMetadataValue{values};
        else
            iptc[dataset.fKey] = sMetadataValue{values.front()};
    }
    const auto date = iptcData.findKey(Exiv2::IptcKey("Iptc.Application2.DateCreated"));
    if (date != iptcData.end()) {
        std::string text = date->toString();
        // Exiv2 prints the date with dashes; without them YYYY-MM-DD becomes the run of digits
        // YYYYMMDD.
        std::erase(text, '-');
        if (!text.empty())
            iptc[kIPTCDateCreated] = sMetadataValue{text};
    }
    // The rating, the usage terms and the contact fields are read from XMP but stored in the IPTC
    // dictionary, so a reader finds them all in one place.
    const auto rating = xmp.findKey(Exiv2::XmpKey("Xmp.xmp.Rating"));
    if (rating != xmp.end() && rating->count() > 0)
        iptc[kIPTCStarRating] = sMetadataValue{int64_t(rating->toLong())};
    const auto usage = xmp.findKey(Exiv2::XmpKey("Xmp.xmpRights.UsageTerms"));
    if (usage != xmp.end() && !usage->toString().empty())
        iptc[kUsageTerms] = sMetadataValue{usage->toString()};
    static const std::pair<const char*, const char*> kContact[] = {
        {"Xmp.iptc.CreatorContactInfo/Iptc4xmpCore:CiAdrExtadr", kCiAdrExtadr},
        {"Xmp.iptc.CreatorContactInfo/Iptc4xmpCore:CiAdrCity", kCiAdrCity},
        {"Xmp.iptc.CreatorContactInfo/Iptc4xmpCore:CiAdrRegion", kCiAdrRegion},
        {"Xmp.iptc.CreatorContactInfo/Iptc4xmpCore:CiAdrPcode", kCiAdrPcode},
        {"Xmp.iptc.CreatorContactInfo/Iptc4xmpCore:CiAdrCtry", kCiAdrCtry},
        {"Xmp.iptc.CreatorContactInfo/Iptc4xmpCore:CiTelWork", kCiTelWork},
        {"Xmp.iptc.CreatorContactInfo/Iptc4xmpCore:CiEmailWork", kCiEmailWork},
        {"Xmp.iptc.CreatorContactInfo/Iptc4xmpCore:CiUrlWork", kCiUrlWork},
    };
    // The contact fields form a dictionary nested inside the IPTC one, attached only when at least
    // one of them has text.
    auto contact = std::make_shared<tMetadataDictionary>();
    for (const auto& field : kContact) {
        const auto found = xmp.findKey(Exiv2::XmpKey(field.first));
        if (found != xmp.end() && !found->toString().empty())
            (*contact)[field.second] = sMetadataValue{found->toString()};
    }
    if (!contact->empty())
        iptc[kCreatorContactInfo] = sMetadataValue{contact};
    // Attached last: if Exiv2 throws on any key above, the exception reaches ReadMetadata and no
    // half-filled IPTC part remains.
    if (!iptc.empty())
        metadata[kIPTCDictionary] = sMetadataValue{std::make_shared<tMetadataDictionary>(std::move(iptc))};
}

}   // namespace

void CImageSource::ReadMetadata()
{
    // Each part on its own: a damaged one leaves only itself absent.
    Exiv2::Image::AutoPtr image;
    try {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // An empty fBytes means the file was left on disk, so Exiv2 opens the path itself.
        image = fBytes.empty() ? Exiv2::ImageFactory::open(fPath)
                               : Exiv2::ImageFactory::open(fBytes.data(), long(fBytes.size()));
        if (!image.get())
            return;
        image->readMetadata();
    } catch (const std::exception& e) {
        DebugMessage("CImageSource - the metadata of %s does not read: %s", fPath.c_str(), e.what());
        // Without a readable container there is nothing to take parts from, so this failure ends
        // the whole step. The EXIF and IPTC failures below are caught one by one.
        return;
    }
    // The profile is only copied here, unchecked; ConvertToSRGB finds out whether it is a usable
    // RGB profile.
    if (image->iccProfileDefined()) {
        const Exiv2::DataBuf* icc = image->iccProfile();
        if (icc && icc->pData_ && icc->size_ > 0)
            fProfile.assign(icc->pData_, icc->pData_ + icc->size_);
    }
    try {
        ReadExif(image->exifData(), fMetadata, fOrientation);
    } catch (const std::exception& e) {
        DebugMessage("CImageSource - the EXIF data of %s do not read: %s", fPath.c_str(), e.what());
    }
    try {
        ReadIptc(image->iptcData(), image->xmpData(), fMetadata);
    } catch (const std::exception& e) {
        DebugMessage("CImageSource - the IPTC data of %s do not read: %s", fPath.c_str(), e.what());
    }
}

// ---- Other makers' raw files ----

namespace {
// LibRaw over the file's bytes, or the file itself when they are not read, with the allocation limit of the decoded-image limit; null (and a
// log line) when it does not open the file.
std::unique_ptr<LibRaw> OpenLibRaw(const std::string& path, std::span<const uint8_t> bytes,
                                   const CImageSource::sLimits& limits)
{
    auto raw = std::make_unique<LibRaw>();
    // LibRaw takes this limit in whole mebibytes, so 536870912 bytes become 512. A limit below one
    // mebibyte would shift down to 0 and is raised to 1.
    raw->imgdata.params.max_raw_memory_mb = unsigned(std::max<uint64_t>(1, limits.fMaxBytes >> 20));
    // The camera's white balance is the default; DecodeRaw switches it off when the caller
    // supplies multipliers.
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.user_flip = 0;   // our own code turns the image
    raw->imgdata.params.output_bps = 8;
    // The file's own exposure: LibRaw would otherwise stretch each picture to its brightest
    // pixels (and lower the white level to the brightest sample once that passes 3/4 of it), so
    // that the same scene exported darker or lighter by the content alone and the user's
    // exposure setting worked on a picture already brightened.
    raw->imgdata.params.no_auto_bright = 1;
    raw->imgdata.params.adjust_maximum_thr = 0;
    // The picture is taken as sRGB from here on (as every decoded JPEG or TIFF is): its tone
    // curve, too, is sRGB's, where LibRaw's own default is the BT.709 curve, darker in the
    // middle tones (a grey of 128 came out at 115).
    raw->imgdata.params.gamm[0] = 1 / 2.4;
    raw->imgdata.params.gamm[1] = 12.92;
    // PPG interpolation: the default one takes several megabytes of tiles a thread whatever the
    // image's size.
    raw->imgdata.params.user_qual = 2;
    // The cast is needed because open_buffer takes a non-const pointer. LibRaw goes on reading
    // from this buffer when it unpacks, so the bytes must outlive the returned object.
    const int result = bytes.empty() ? raw->open_file(path.c_str())
                                     : raw->open_buffer(const_cast<uint8_t*>(bytes.data()), bytes.size());
    if (result != LIBRAW_SUCCESS) {
        DebugMessage("CImageSource - %s is no JPEG, TIFF, PNG or raw file (%s)", path.c_str(), libraw_strerror(result));
        return nullptr;
    }
    return raw;
}

// Every strip and tile of every directory and sub-directory lies inside the file.
bool TiffContainerHasAllData(const std::string& path, std::span<const uint8_t> bytes, uint64_t fileSize)
{
    sTiffMemory memory{bytes};
    QuietTiff();
    TIFF* tiff = bytes.empty() ? TIFFOpen(path.c_str(), "rm") : OpenTiff(memory);
    if (!tiff)
        return false;
    std::vector<uint64_t> subDirectories;
    bool ok = true;
    int directories = 0;
    do {
        // Bounds the walk for a chain that is very long or leads back into itself; the 65th
        // directory makes the container count as incomplete.
        if (++directories > 64) {
            ok = false;
            break;
        }
        ok = TiffHasAllData(tiff, fileSize);
        uint16_t count = 0;
        uint64_t* offsets = nullptr;
        // The offsets are copied at once because the array belongs to libtiff and goes away with
        // the next directory. At most 16 are taken from each directory.
        if (ok && TIFFGetField(tiff, TIFFTAG_SUBIFD, &count, &offsets) && offsets)
            subDirectories.insert(subDirectories.end(), offsets, offsets + std::min<uint16_t>(count, 16));
    } while (ok && TIFFReadDirectory(tiff));
    // Sub-directories wait until the main chain is done, since switching to one changes libtiff's
    // current directory and would break the walk by TIFFReadDirectory.
    for (size_t i = 0; ok && i < subDirectories.size(); ++i)
        ok = TIFFSetSubDirectory(tiff, subDirectories[i]) && TiffHasAllData(tiff, fileSize);
    TIFFClose(tiff);
    return ok;
}

// Translates LibRaw's turn codes into EXIF orientations: 3 is a half turn in both, 5 is a quarter
// turn counter-clockwise and becomes 8, and 6 is a quarter turn clockwise and stays 6. Anything
// else counts as upright.
int32_t OrientationOfFlip(int flip)
{
    switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
    }
}

// Accepts only 8-bit, three-colour data whose size really covers width x height x 3, as the copy
// below reads that many bytes. A null pointer, which LibRaw gives when it could not make the
// image, is simply refused.
bool CopyProcessed(const libraw_processed_image_t* processed, sRGB8Image& image)
{
    if (!processed || processed->colors != 3 || processed->bits != 8 || processed->width == 0 || processed->height == 0 ||
        size_t(processed->data_size) < size_t(processed->width) * processed->height * 3)
        return false;
    image.fWidth = processed->width;
    image.fHeight = processed->height;
    image.fPixels.assign(processed->data, processed->data + size_t(processed->width) * processed->height * 3);
    return true;
}
}   // namespace

bool CImageSource::ReadRawHeader(bool tiffContainer)
{
    const sLimits limits = GetLimits();
    std::unique_ptr<LibRaw> raw = OpenLibRaw(fPath, fBytes, limits);
    if (!raw)
        return false;
    const libraw_image_sizes_t& sizes = raw->imgdata.sizes;
    fFormat = kFormatRaw;
    fWidth = sizes.width;
    fHeight = sizes.height;
    fOrientation = OrientationOfFlip(sizes.flip);
    // An estimate of the unpacked sensor data at two bytes a sample: 6000 x 4000 with 3 colours
    // comes to 144000000 bytes. It is held against the same limit as the final image, so both must
    // fit.
    const uint64_t rawBytes = uint64_t(sizes.raw_width) * sizes.raw_height * std::max(1, int(raw->imgdata.idata.colors)) * 2;
    if (fWidth == 0 || fHeight == 0 || fWidth > limits.fMaxSide || fHeight > limits.fMaxSide ||
        sizes.raw_width > limits.fMaxSide || sizes.raw_height > limits.fMaxSide ||
        uint64_t(fWidth) * fHeight * 3 > limits.fMaxBytes || rawBytes > limits.fMaxBytes) {
        DebugMessage("CImageSource - %s: the raw image of %u x %u pixels exceeds the limit of %u pixels a side and "
                     "%llu bytes",
                     fPath.c_str(), unsigned(sizes.raw_width), unsigned(sizes.raw_height), limits.fMaxSide,
                     static_cast<unsigned long long>(limits.fMaxBytes));
        return false;
    }
    // Only a TIFF-based raw file has strip tables to check against the file size; other containers
    // are taken as complete.
    fComplete = !tiffContainer || TiffContainerHasAllData(fPath, fBytes, fFileSize);
    // For a complete file the opened LibRaw is kept in fRaw, so that the first decode need not
    // open and parse the file again.
    if (!fComplete)
        DebugMessage("CImageSource - %s is incomplete", fPath.c_str());
    else
        fRaw = std::move(raw);
    return true;
}

// A preview first tries the embedded picture and falls back to developing the raw data. It
// develops at half size when that is still enough: a longer side of 6000 gives 3000, which serves
// a preview of 1000. The full decode never uses the embedded picture.
bool CImageSource::DecodeRaw(bool preview, uint32_t minimumSide, sRGB8Image& image, const float* multipliers) const
{
    const sLimits limits = GetLimits();
    std::unique_ptr<LibRaw> raw;
    {
        // The lock covers only the hand-over. A LibRaw object is changed by decoding, so one
        // caller takes it for good; a second or simultaneous decode finds fRaw empty and opens its
        // own.
        std::lock_guard<std::mutex> lock(fRawLock);
        raw = std::move(fRaw);
    }
    if (!raw && !(raw = OpenLibRaw(fPath, fBytes, limits)))
        return false;
    int error = LIBRAW_SUCCESS;
    if (preview && raw->unpack_thumb() == LIBRAW_SUCCESS) {
        // The largest embedded preview serves when it is large enough.
        const libraw_thumbnail_t& thumb = raw->imgdata.thumbnail;
        // An embedded picture smaller than asked for is passed over rather than enlarged. One that
        // is large enough but does not decode also falls through to the development below.
        if (std::max<uint32_t>(thumb.twidth, thumb.theight) >= minimumSide) {
            libraw_processed_image_t* made = raw->dcraw_make_mem_thumb(&error);
            bool ok = false;
            if (made && made->type == LIBRAW_IMAGE_JPEG) {
                ok = DecodeJpeg(fPath, std::span<const uint8_t>(made->data, made->data_size), minimumSide, limits,
                                image);
            } else {
                ok = CopyProcessed(made, image);
            }
            LibRaw::dcraw_clear_mem(made);
            if (ok)
                return true;
        }
    }
    // The flag must go off together with setting user_mul, as the camera's balance would otherwise
    // take precedence. The object is used for this one decode only, so the change does not carry
    // over to the next.
    if (multipliers) {
        raw->imgdata.params.use_camera_wb = 0;
        std::copy_n(multipliers, 4, raw->imgdata.params.user_mul);
    }
    // Else the developed image, at half size for a preview that allows it.
    raw->imgdata.params.half_size =
        preview && std::max(fWidth, fHeight) / 2 >= minimumSide ? 1 : 0;
    if ((error = raw->unpack()) != LIBRAW_SUCCESS || (error = raw->dcraw_process()) != LIBRAW_SUCCESS) {
        DebugMessage("CImageSource - the raw data of %s do not decode: %s", fPath.c_str(), libraw_strerror(error));
        return false;
    }
    // The 8-bit image written straight into ours, without LibRaw's own copy of it.
    int width = 0, height = 0, colors = 0, bits = 0;
    // Asks for the size before anything is copied, so that the buffer can be allocated to fit and
    // held against the limit.
    raw->get_mem_image_format(&width, &height, &colors, &bits);
    if (width <= 0 || height <= 0 || colors != 3 || bits != 8 || uint64_t(width) * height * 3 > limits.fMaxBytes) {
        DebugMessage("CImageSource - the raw data of %s give no image", fPath.c_str());
        return false;
    }
    // A preview is reduced here, from a buffer LibRaw fills whole (so nothing fills it before).
    std::unique_ptr<uint8_t[]> developed;
    if (preview) {
        developed.reset(new uint8_t[size_t(width) * height * 3]);
        PopulatePages(developed.get(), size_t(width) * height * 3);
    } else {
        // A full decode writes directly into the caller's image, and its width and height are set
        // only after the copy has succeeded.
        image.fPixels.reserve(size_t(width) * height * 3);
        PopulatePages(image.fPixels.data(), image.fPixels.capacity());
        image.fPixels.resize(size_t(width) * height * 3);
    }
    uint8_t* pixels = preview ? developed.get() : image.fPixels.data();
    if ((error = raw->copy_mem_image(pixels, width * 3, 0)) != LIBRAW_SUCCESS) {
        DebugMessage("CImageSource - the raw data of %s give no image: %s", fPath.c_str(), libraw_strerror(error));
        return false;
    }
    raw.reset();   // LibRaw's own buffers go before the reduction
    if (preview) {
        image = ReducePixels(pixels, uint32_t(width), uint32_t(height), minimumSide);
    } else {
        image.fWidth = uint32_t(width);
        image.fHeight = uint32_t(height);
    }
    return true;
}

// The size and orientation are those of the stored image: width and height are not swapped for a
// sideways orientation, so a reader has to apply it. These keys overwrite any of the same name in
// the metadata.
tMetadataDictionary CImageSource::CopyProperties() const
{
    tMetadataDictionary properties = fMetadata;
    properties[MetadataKey::kPixelWidth] = sMetadataValue{int64_t(fWidth)};
    properties[MetadataKey::kPixelHeight] = sMetadataValue{int64_t(fHeight)};
    properties[MetadataKey::kOrientation] = sMetadataValue{int64_t(fOrientation)};
    return properties;
}

// A minimumSide of 0 asks for full size. JPEG and raw files come back already reduced to it, while
// PNG and TIFF ignore it and return every pixel, so the caller must still compare the size. The
// multipliers reach the raw decoder only.
bool CImageSource::DecodeScaled(uint32_t minimumSide, sRGB8Image& image, const float* multipliers) const
{
    if (!fComplete) {
        DebugMessage("CImageSource - %s is incomplete and is not decoded", fPath.c_str());
        return false;
    }
    const sLimits limits = GetLimits();
    uint32_t w = 0, h = 0;
    switch (fFormat) {
    case kFormatJPEG:
        return DecodeJpeg(fPath, fBytes, minimumSide, limits, image);
    case kFormatPNG:
        return ReadPng(fPath, fBytes, limits, w, h, &image);
    case kFormatTIFF:
        return DecodeTiff(fPath, fBytes, limits, image);
    case kFormatRaw:
        return DecodeRaw(minimumSide > 0, minimumSide, image, multipliers);
    default:
        return false;
    }
}

void CImageSource::ConvertToSRGB(sRGB8Image& image) const
{
    // Without a profile the pixels are left alone and count as sRGB already.
    if (fProfile.empty())
        return;
    cmsHPROFILE input = cmsOpenProfileFromMem(fProfile.data(), cmsUInt32Number(fProfile.size()));
    // A grey or CMYK profile does not describe the three-byte pixels held here, so the transform
    // could not be applied to them.
    if (!input || cmsGetColorSpace(input) != cmsSigRgbData) {
        DebugMessage("CImageSource - the ICC profile of %s is not an RGB profile; its pixels are taken as sRGB",
                     fPath.c_str());
        if (input)
            cmsCloseProfile(input);
        return;
    }
    cmsHPROFILE output = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform =
        output ? cmsCreateTransform(input, TYPE_RGB_8, output, TYPE_RGB_8, INTENT_PERCEPTUAL, 0) : nullptr;
    if (transform) {
        for (uint32_t row = 0; row < image.fHeight; ++row) {
            uint8_t* line = image.fPixels.data() + size_t(row) * image.fWidth * 3;
            // Source and destination are the same row, which works because both formats take 3
            // bytes a pixel; the conversion needs no second image.
            cmsDoTransform(transform, line, line, image.fWidth);
        }
        cmsDeleteTransform(transform);
    } else {
        DebugMessage("CImageSource - the ICC profile of %s makes no transform; its pixels are taken as sRGB",
                     fPath.c_str());
    }
    if (output)
        cmsCloseProfile(output);
    cmsCloseProfile(input);
}

bool CImageSource::Decode(sRGB8Image& image) const
{
    return DecodeWithWhite(image, nullptr);
}

// Returns the pixels as stored, without applying the orientation; only CreatePreview turns the
// image. The multipliers are dropped for any format but raw.
bool CImageSource::DecodeWithWhite(sRGB8Image& image, const float multipliers[4]) const
{
    if (!DecodeScaled(0, image, fFormat == kFormatRaw ? multipliers : nullptr))
        return false;
    ConvertToSRGB(image);
    return true;
}

bool CImageSource::CreatePreview(uint32_t maxSide, sRGB8Image& image) const
{
    sRGB8Image decoded;
    // A maxSide of 0 is refused because DecodeScaled would take it as full size. Work is done on a
    // local image, so the caller's image is untouched when this fails.
    if (maxSide == 0 || !DecodeScaled(maxSide, decoded))
        return false;
    // Reached by PNG and TIFF, whose decoders return full size. Reducing before the turn and the
    // colour conversion keeps both to the preview's few pixels.
    if (std::max(decoded.fWidth, decoded.fHeight) > maxSide)
        decoded = ReduceImage(decoded, maxSide);
    image = std::move(decoded);
    if (fOrientation >= 2 && fOrientation <= 8)
        image = OrientImage(image, fOrientation);
    ConvertToSRGB(image);
    return true;
}

// ---- Pixels ----

sRGB8Image ReduceImage(const sRGB8Image& image, uint32_t maxSide)
{
    // An image that already fits is returned as a copy; it is never enlarged.
    if (std::max(image.fWidth, image.fHeight) <= maxSide || maxSide == 0)
        return image;
    return ReducePixels(image.fPixels.data(), image.fWidth, image.fHeight, maxSide);
}

// Walks the output and looks up the source pixel for each position. Orientations 5 to 8 swap the
// sides. For 6 and a source of 3 x 2, the output is 2 x 3: its top left comes from column 0, row
// 1, the source's bottom left, and its top right from the source's top left, a quarter turn
// clockwise.
sRGB8Image OrientImage(const sRGB8Image& image, int32_t orientation)
{
    if (orientation < 2 || orientation > 8)
        return image;
    const uint32_t w = image.fWidth, h = image.fHeight;
    const bool sideways = orientation >= 5;
    sRGB8Image out;
    out.fWidth = sideways ? h : w;
    out.fHeight = sideways ? w : h;
    out.fPixels.resize(image.fPixels.size());
    for (uint32_t y = 0; y < out.fHeight; ++y)
        for (uint32_t x = 0; x < out.fWidth; ++x) {
            uint32_t sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = h - 1 - x; break;
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;
            case 8: sx = w - 1 - y; sy = x; break;
            }
            std::memcpy(&out.fPixels[(size_t(y) * out.fWidth + x) * 3], &image.fPixels[(size_t(sy) * w + sx) * 3], 3);
        }
    return out;
}
