/*
 * Keeps an image as rows of interleaved channels of one element type, reached through a row pitch
 * that may be wider than the pixels, and copies, crops, joins, splits, transposes, tiles and dumps
 * such images. The constructors settle the geometry and then leave it to Allocate to wrap the
 * caller's memory or obtain a block, which the destructor later releases if the image owns it.
 * Geometry or memory that is refused gives an image without a buffer plus, in many cases, a debug
 * message, so code that builds an image tests fBuffer before touching rows. Methods that produce a
 * new image return a raw pointer the caller owns, or null on failure. Raw dumps are named from the
 * folder, the given name and the image size, and the reader rebuilds that same name to find them.
 */
#include "UGenImage.h"

#include "UAlignedBuffer.h"
#include "UDebugManager.h"
#include "UDumpFile.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace {
// Bytes per element of each type code: u8, u16, s16, two 32-bit integer kinds, float, double
// and a 16-byte element.
constexpr uint32_t kElementBytes[] = {1, 2, 2, 4, 4, 4, 8, 16};

// How each element type is printed: as a CSV column (separator first) and in the per-channel
// text files (separator after). 16-byte elements print nothing.
struct sTextForm {
    // The separator leads because each CSV line already starts with its row number.
    const char* fColumn;
    // Null here and in fColumn makes the dump loops skip the elements, so lines are still written
    // but carry no values.
    const char* fChannel;
};
// Indexed by type code, in the same order as kElementBytes. Each conversion must fit what
// PrintElement passes: an int for the first five entries, a double for the two floating-point
// ones.
constexpr sTextForm kTextForms[] = {
    {"; %03d", "%03d; "}, {"; %06d", "%06d; "}, {"; %05d", "%05d; "}, {"; %09d", "%09d; "},
    {"; %08d", "%08d; "}, {"; %08g", "%08g; "}, {"; %08g", "%08g; "}, {nullptr, nullptr},
};

// Offsets in the rings before the last complete one, by the count of offsets they stop below.
constexpr struct { int32_t fBelow, fStart; } kSpiralRingStarts[] = {
    {24, 0}, {48, 8}, {80, 24}, {120, 48}, {168, 80}, {224, 120}, {288, 168}, {360, 224}, {440, 288},
};
// Returned for each count of 440 or more. Rings 1 to 9 hold 19 x 19 - 1 = 360 offsets, so this is
// where ring 10 begins.
constexpr int32_t kSpiralRingStartBeyond = 360;

// Upper limit for either side in IsValid. The constructors do not apply it, so a larger image can
// exist and hold pixels yet be refused by TransposeDo.
constexpr int32_t kMaxSide = 65535;
constexpr int32_t kMaxTypeWithRoutine = CGenImage::eTypeDouble;

// The attribute makes the compiler check the arguments against the format string, as it does for
// printf itself.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to 1023 characters and still terminated. The return copies the array into
    // a string before the array goes out of scope.
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

// Dump names may be null; building a std::string from a null pointer or printing one with %s is
// undefined, so an empty text takes its place.
const char* OrEmpty(const char* text)
{
    return text ? text : "";
}

// width x height x channels x element size: 0 when a factor is not positive, -1 when the product
// does not fit 63 bits.
int64_t ImageBytes(int32_t width, int32_t height, int32_t channels, uint32_t elemSize)
{
    if (width <= 0 || height <= 0 || channels <= 0 || elemSize == 0)
        return 0;
    int64_t bytes = 0;
    // Two 32-bit sides multiply within 64 bits, and so do the channels and an element size of at
    // most 16. Only the final product can overflow, so only that step is checked.
    if (__builtin_mul_overflow(int64_t(width) * height, int64_t(channels) * elemSize, &bytes))
        return -1;
    return bytes;
}

// rows rows of rowBytes bytes each between two pitches.
void CopyRows(const uint8_t* from, int64_t fromPitch, uint8_t* to, int64_t toPitch, int64_t rowBytes, int32_t rows)
{
    // The offsets are computed in 64 bits because the pitches are. Bytes between rowBytes and the
    // destination's pitch are left as they were, and the two areas must not overlap, since memcpy
    // does not allow it.
    for (int32_t row = 0; row < rows; ++row)
        std::memcpy(to + row * toPitch, from + row * fromPitch, size_t(rowBytes));
}

// Returns null when memory runs out, whichever allocator is used, so Allocate needs a single
// check. A type must keep its allocator here and its release in the destructor in step.
void* NewBuffer(uint32_t type, int64_t bytes, bool zeroed)
{
    // 16-byte elements live in an array of their own; every other type is plain memory from the
    // C allocator. The destructor frees each kind its own way.
    if (type == CGenImage::eTypeBlock16)
        return zeroed ? new (std::nothrow) uint8_t[size_t(bytes)]() : new (std::nothrow) uint8_t[size_t(bytes)];
    void* buffer = zeroed ? std::calloc(size_t(bytes), 1) : std::malloc(size_t(bytes));
    // A plane of a strip (the moire stage's gradients, copies and grids) is filled once, row by
    // row: on huge pages that is a page fault per 2 MiB rather than one per 4 KiB.
    if (buffer && bytes >= (int64_t(8) << 20))
        AdviseHugePages(buffer, size_t(bytes));
    return buffer;
}

// Pixel (x, y) of the source, all channels, to pixel (y, x) of the destination. The element
// size is fixed per instance so that each copy is one load and one store.
template <size_t kBytes>
void TransposePixels(const CGenImage& source, CGenImage& destination)
{
    const int32_t channels = source.fChannels;
    const auto* from = static_cast<const uint8_t*>(source.fBuffer);
    auto* to = static_cast<uint8_t*>(destination.fBuffer);
    for (int32_t y = 0; y < source.fHeight; ++y) {
        const uint8_t* in = from + int64_t(y) * source.fRowBytes;
        for (int32_t x = 0; x < source.fWidth; ++x) {
            // The source column picks the destination row and the source row picks the pixel
            // within it. With 3 channels of 2 bytes, source pixel (5, 2) lands in row 5 at byte 2
            // * 3 * 2 = 12.
            uint8_t* out = to + int64_t(x) * destination.fRowBytes + int64_t(y) * channels * kBytes;
            // The input pointer runs on through the source row without being reset per pixel,
            // while the output pointer is worked out anew for each one.
            for (int32_t c = 0; c < channels; ++c, in += kBytes, out += kBytes)
                std::memcpy(out, in, kBytes);
        }
    }
}

template <class T>
T Load(const uint8_t* element)
{
    T value;
    // Copying the bytes avoids the alignment and aliasing rules that a cast pointer would have to
    // meet.
    std::memcpy(&value, element, sizeof(value));
    return value;
}

// One element printed by its type's form; doubles at or above the limit are left out.
void PrintElement(std::FILE* file, const uint8_t* element, uint32_t type, const char* form, double limit)
{
    // Each value is widened to int or double to match the conversions in kTextForms; a mismatch
    // with a variadic call would be undefined.
    switch (type) {
    case CGenImage::eTypeUInt8: std::fprintf(file, form, int(*element)); break;
    case CGenImage::eTypeUInt16: std::fprintf(file, form, int(Load<uint16_t>(element))); break;
    case CGenImage::eTypeInt16: std::fprintf(file, form, int(Load<int16_t>(element))); break;
    case CGenImage::eTypeInt32:
    case CGenImage::eTypeInt32Alt: std::fprintf(file, form, int(Load<int32_t>(element))); break;
    case CGenImage::eTypeFloat: std::fprintf(file, form, double(Load<float>(element))); break;
    case CGenImage::eTypeDouble:
        // NaN fails this comparison too and is left out. A skipped value writes no separator
        // either, so the later values of that line move up by one column. The limit has no effect
        // on the other types.
        if (const double value = Load<double>(element); value < limit)
            std::fprintf(file, form, value);
        break;
    default: break;
    }
}
}   // namespace

uint32_t CGenImage::ElemSizeOf(uint32_t type)
{
    // The code is unsigned, so a negative value passed in becomes a huge one and is rejected here
    // as well. Constructors call this in their initialiser lists, so a bad code makes construction
    // throw an int instead of giving an image without a buffer.
    if (type >= std::size(kElementBytes))
        throw 1;
    return kElementBytes[type];
}

// A rowBytes of -1 asks for packed rows; another value is taken as the pitch in bytes, and
// Allocate raises it if it is too small. With eAllocateCopy the memory at buffer must be laid out
// with that same pitch, because it is copied as one block.
CGenImage::CGenImage(int32_t width, int32_t height, int32_t channels, uint32_t type, int32_t initialAction,
                     void* buffer, int32_t rowBytes)
    : fWidth(width), fHeight(height), fType(type), fChannels(channels), fElemsize(ElemSizeOf(type)),
      fRowBytes(rowBytes), fDumpFolder(GetDumpFolder())
{
    // The clamp only keeps the narrowing to 32 bits defined. Allocate looks at the unclamped row
    // size again and refuses rows beyond INT32_MAX.
    if (rowBytes == -1)
        fRowBytes = int32_t(std::clamp<int64_t>(PackedRowBytes(), 0, INT32_MAX));
    if (initialAction < eWrapBuffer || initialAction > eAllocateCopy) {
        DebugMessage("CGenImage::CGenImage(): unknown initialAction=%d", initialAction);
        return;
    }
    Allocate(initialAction, buffer, 0, "CGenImage::CGenImage()");
}

// Makes an image shaped like the source, keeping its pitch unless the element type changes. fill
// is a byte value, not an element value: filling 16-bit pixels with 1 gives 0x0101, which is 257.
CGenImage::CGenImage(const CGenImage& source, int32_t initialAction, void* buffer, int32_t fill, uint32_t type)
    : fWidth(source.fWidth), fHeight(source.fHeight),
      fType(initialAction == eAllocateAsType ? type : source.fType), fChannels(source.fChannels),
      fElemsize(ElemSizeOf(fType)), fRowBytes(source.fRowBytes), fDumpFolder(source.fDumpFolder)
{
    if (initialAction < eWrapBuffer || initialAction > eAllocateAsType) {
        DebugMessage("CGenImage::CGenImage() initialAction=%d", initialAction);
        return;
    }
    // The source's pitch was counted in its own element size, so it has to be worked out again. A
    // packed row of 100 single-channel 16-bit pixels takes 200 bytes, but 400 as float.
    if (initialAction == eAllocateAsType)
        fRowBytes = int32_t(std::clamp<int64_t>(PackedRowBytes(), 0, INT32_MAX));
    // For a copy the pixels come from the source and the buffer argument is ignored. Both images
    // have the same pitch, which is what lets Allocate copy them in one go.
    Allocate(initialAction, initialAction == eAllocateCopy ? source.fBuffer : buffer, fill, "CGenImage::CGenImage()");
}

// Copies a rectangle into packed rows of its own, so the crop does not depend on the source
// afterwards. A rectangle with a side of zero passes the bounds check but gets no buffer.
CGenImage::CGenImage(int32_t x, int32_t width, int32_t y, int32_t height, const CGenImage& source)
    : fWidth(width), fHeight(height), fType(source.fType), fChannels(source.fChannels),
      fElemsize(source.fElemsize), fDumpFolder(source.fDumpFolder)
{
    fRowBytes = int32_t(std::clamp<int64_t>(PackedRowBytes(), 0, INT32_MAX));
    // The whole rectangle must lie inside the source: a crop reaching past any edge would read
    // beyond the source's rows or its buffer.
    if (x < 0 || y < 0 || int64_t(x) + width > source.fWidth || int64_t(y) + height > source.fHeight) {
        DebugMessage("CGenImage::CGenImage() crop %d, %d, %d x %d outside the source's %d x %d", x, y, width,
                     height, source.fWidth, source.fHeight);
        return;
    }
    if (!source.fBuffer)
        return;
    Allocate(eAllocateUninitialised, nullptr, 0, "CGenImage::CGenImage()");
    // The start is row y of the source plus x whole pixels. From there the source advances by its
    // own pitch and the crop by its packed one.
    if (fBuffer)
        CopyRows(source.Row(y) + int64_t(x) * fChannels * fElemsize, source.fRowBytes, Row(0), fRowBytes,
                 PackedRowBytes(), fHeight);
}

// Joins two images into a new packed one, the second to the right of the first or below it.
CGenImage::CGenImage(const CGenImage& first, const CGenImage& second, bool sideBySide)
    : fWidth(first.fWidth), fHeight(first.fHeight), fType(first.fType), fChannels(first.fChannels),
      fElemsize(first.fElemsize), fDumpFolder(GetDumpFolder())
{
    // The sums are taken in 64 bits, since two valid sides can add up to more than an int32_t
    // holds. The fields get clamped values, and the check further down rejects the sums that
    // needed clamping.
    const int64_t width = sideBySide ? int64_t(first.fWidth) + second.fWidth : first.fWidth;
    const int64_t height = sideBySide ? first.fHeight : int64_t(first.fHeight) + second.fHeight;
    fWidth = int32_t(std::min<int64_t>(width, INT32_MAX));
    fHeight = int32_t(std::min<int64_t>(height, INT32_MAX));
    fRowBytes = int32_t(std::clamp<int64_t>(PackedRowBytes(), 0, INT32_MAX));
    // The second image has to fill its place: as many rows side by side, as wide one above the
    // other, and pixels of the same kind.
    const bool fits = sideBySide ? second.fHeight >= first.fHeight : second.fWidth == first.fWidth;
    if (!fits || second.fChannels != first.fChannels || second.fType != first.fType || width > INT32_MAX ||
        height > INT32_MAX) {
        DebugMessage("CGenImage::CGenImage() cannot join %d x %d x %d (type %u) and %d x %d x %d (type %u)",
                     first.fWidth, first.fHeight, first.fChannels, first.fType, second.fWidth, second.fHeight,
                     second.fChannels, second.fType);
        return;
    }
    if (!first.fBuffer || !second.fBuffer)
        return;
    Allocate(eAllocateUninitialised, nullptr, 0, "CGenImage::CGenImage()");
    if (!fBuffer)
        return;
    // The first image fills the left part of each row or the top rows. Side by side, the second
    // then starts right after the first's packed bytes; if it is taller than the first, its extra
    // rows are not used.
    CopyRows(first.Row(0), first.fRowBytes, Row(0), fRowBytes, first.PackedRowBytes(), first.fHeight);
    if (sideBySide)
        CopyRows(second.Row(0), second.fRowBytes, Row(0) + first.PackedRowBytes(), fRowBytes,
                 second.PackedRowBytes(), fHeight);
    else
        CopyRows(second.Row(0), second.fRowBytes, Row(first.fHeight), fRowBytes, second.PackedRowBytes(),
                 second.fHeight);
}

// Interleaves single-channel images of equal size and type into one image with count channels,
// image k becoming channel k.
CGenImage::CGenImage(const CGenImage* const* images, int32_t count)
    : fChannels(count), fDumpFolder(GetDumpFolder())
{
    if (!images || count <= 0 || !images[0]) {
        DebugMessage("CGenImage::CGenImage() no images to interleave (%d)", count);
        // The initialiser list has already stored count, which may be negative or have no images
        // behind it. Zero channels make this an empty image.
        fChannels = 0;
        return;
    }
    const CGenImage& model = *images[0];
    fWidth = model.fWidth;
    fHeight = model.fHeight;
    fType = model.fType;
    fElemsize = model.fElemsize;
    fRowBytes = int32_t(std::clamp<int64_t>(PackedRowBytes(), 0, INT32_MAX));
    // Image 0 goes through the loop as well: it matches itself in size and type, but its buffer
    // and its single channel still have to be checked. This runs before Allocate, so a rejected
    // set costs no memory.
    for (int32_t k = 0; k < count; ++k) {
        const CGenImage* image = images[k];
        if (!image || !image->fBuffer || image->fChannels != 1 || image->fWidth != fWidth ||
            image->fHeight != fHeight || image->fType != fType) {
            DebugMessage("CGenImage::CGenImage() image %d of %d cannot be interleaved", k, count);
            return;
        }
    }
    Allocate(eAllocateUninitialised, nullptr, 0, "CGenImage::CGenImage()");
    if (!fBuffer)
        return;
    const size_t elem = fElemsize;
    for (int32_t y = 0; y < fHeight; ++y) {
        uint8_t* out = Row(y);
        // Element x of plane k goes to element x * count + k of the row. With 3 planes, x = 4 of
        // plane 1 becomes element 13. Each plane is read through its own Row, so the pitches may
        // differ.
        for (int32_t k = 0; k < count; ++k) {
            const uint8_t* in = images[k]->Row(y);
            for (int32_t x = 0; x < fWidth; ++x)
                std::memcpy(out + (int64_t(x) * count + k) * elem, in + x * elem, elem);
        }
    }
}

CGenImage::~CGenImage()
{
    // A wrapped buffer stays with its owner. The type selects the matching release for what
    // NewBuffer did, so fType must not change while the image owns memory.
    if (fOwnsBuffer && fBuffer) {
        if (fType == eTypeBlock16)
            delete[] static_cast<uint8_t*>(fBuffer);
        else
            std::free(fBuffer);
    }
    fBuffer = nullptr;
}

// The bytes of one row's pixels without padding. A size beyond 63 bits is reported as INT64_MAX,
// which then fails the 32-bit row limit in Allocate, so it is never mistaken for a small row.
int64_t CGenImage::PackedRowBytes() const
{
    if (fWidth <= 0 || fChannels <= 0)
        return 0;
    int64_t bytes = 0;
    return __builtin_mul_overflow(int64_t(fWidth) * fChannels, int64_t(fElemsize), &bytes) ? INT64_MAX : bytes;
}

// Turns the geometry already set by a constructor into a buffer. The size checks and the pitch
// correction come first and therefore apply to wrapped memory as well as to new memory.
void CGenImage::Allocate(int32_t initialAction, void* buffer, int32_t fill, const char* caller)
{
    const int64_t packed = ImageBytes(fWidth, fHeight, fChannels, fElemsize);
    // An image with a zero or negative side or channel count stays without a buffer and without a
    // message.
    if (packed == 0)
        return;
    // The total may fit 63 bits while a single row does not fit the 32-bit pitch, so both are
    // tested.
    if (packed < 0 || PackedRowBytes() > INT32_MAX) {
        DebugMessage("%s image of %d x %d x %d elements of %u bytes is too large", caller, fWidth, fHeight,
                     fChannels, fElemsize);
        return;
    }
    // Rows narrower than their pixels would overlap each other.
    if (fRowBytes < PackedRowBytes()) {
        DebugMessage("%s rowBytes=%d below the %lld bytes of a row, rows packed instead", caller, fRowBytes,
                     (long long)PackedRowBytes());
        fRowBytes = int32_t(PackedRowBytes());
    }
    if (initialAction == eWrapBuffer) {
        // fOwnsBuffer is not set on this path, so the destructor leaves the memory alone. The
        // caller must keep it alive as long as the image is used, and a null pointer simply gives
        // an image without a buffer.
        fBuffer = buffer;
        return;
    }
    if (initialAction == eAllocateCopy && !buffer) {
        DebugMessage("%s nothing to copy into a %d x %d image", caller, fWidth, fHeight);
        return;
    }
    // A wider row pitch is given room for every row, so that row-wise access stays inside.
    const int64_t bytes = std::max(packed, int64_t(fRowBytes) * fHeight);
    fBuffer = NewBuffer(fType, bytes, initialAction == eAllocateZeroed);
    if (!fBuffer) {
        DebugMessage("%s cannot allocate %lld bytes for %d x %d x %d elements", caller, (long long)bytes, fWidth,
                     fHeight, fChannels);
        return;
    }
    // Set only once the allocation has succeeded, so the flag never claims ownership of a wrapped
    // or absent buffer.
    fOwnsBuffer = true;
    // The copy ends with the last row's pixels, because the source need not have padding after
    // them. With 100 rows of 500 bytes at a pitch of 512, it takes 99 * 512 + 500 = 51188 bytes. A
    // fill, in contrast, covers the padding too.
    if (initialAction == eAllocateCopy)
        std::memcpy(fBuffer, buffer, size_t(int64_t(fHeight - 1) * fRowBytes + PackedRowBytes()));
    else if (initialAction == eAllocateFilled)
        std::memset(fBuffer, fill & 0xFF, size_t(bytes));
}

CGenImage* CGenImage::Transpose(int32_t initialAction, void* buffer) const
{
    // The sides are swapped for the destination, whose rows are packed. If a buffer is wrapped for
    // it, that memory must not overlap this image's pixels, since the transposition does not work
    // in place.
    return TransposeDo(new CGenImage(fHeight, fWidth, fChannels, fType, initialAction, buffer, -1));
}

// Takes ownership of destination in every case: it is deleted when the call fails and returned
// when it succeeds, so the caller must not use the old pointer after a null result.
CGenImage* CGenImage::TransposeDo(CGenImage* destination) const
{
    std::unique_ptr<CGenImage> owned(destination);
    if (!owned || !owned->IsValid())
        return nullptr;
    // Element sizes are compared rather than types, because the copy moves bytes and never
    // interprets them.
    if (owned->fWidth != fHeight || owned->fHeight != fWidth || owned->fChannels != fChannels ||
        owned->fElemsize != fElemsize || !fBuffer) {
        DebugMessage("CGenImage::TransposeDo() %d x %d x %d into %d x %d x %d", fWidth, fHeight, fChannels,
                     owned->fWidth, owned->fHeight, owned->fChannels);
        return nullptr;
    }
    if (int32_t(fType) < 0 || int32_t(fType) > kMaxTypeWithRoutine) {
        DebugMessage("CGenImage::TransposeDo() etype=%d", int32_t(fType));
        return owned.release();
    }
    // One routine serves each type of the same width, for example signed and unsigned 16-bit. The
    // default is reached only for 8 bytes, since IsValid has ruled out 16-byte elements in a
    // destination of equal element size.
    switch (fElemsize) {
    case 1: TransposePixels<1>(*this, *owned); break;
    case 2: TransposePixels<2>(*this, *owned); break;
    case 4: TransposePixels<4>(*this, *owned); break;
    default: TransposePixels<8>(*this, *owned); break;
    }
    return owned.release();
}

// Zeroes the pixels only; padding between the rows keeps its content, which matters when the image
// is a window in wrapped memory.
bool CGenImage::Clear()
{
    if (!fBuffer)
        return false;
    for (int32_t y = 0; y < fHeight; ++y)
        std::memset(Row(y), 0, size_t(PackedRowBytes()));
    return true;
}

// Both parts must get at least one column or row: a width of 10 can be split at 1 to 9.
bool CGenImage::CanSplit(bool atColumn, int32_t position) const
{
    const int32_t extent = atColumn ? fWidth : fHeight;
    if (!fBuffer || position <= 0 || position >= extent) {
        DebugMessage("CGenImage::Split() position %d outside 1..%d", position, extent - 1);
        return false;
    }
    return true;
}

bool CGenImage::Split(CGenImage*& first, CGenImage*& second, bool atColumn, int32_t position) const
{
    // Cleared first, so that after a failure both outputs are null and there is nothing for the
    // caller to delete.
    first = second = nullptr;
    if (!CanSplit(atColumn, position))
        return false;
    std::unique_ptr<CGenImage> before(NewSplitPart(atColumn ? position : fWidth, atColumn ? fHeight : position, 0, 0));
    std::unique_ptr<CGenImage> after(atColumn ? NewSplitPart(fWidth - position, fHeight, position, 0)
                                              : NewSplitPart(fWidth, fHeight - position, 0, position));
    // The parts are handed out together or not at all; if one lacks memory, the smart pointers
    // release both.
    if (!before->fBuffer || !after->fBuffer)
        return false;
    CopySplitParts(*before, *after, atColumn, position);
    first = before.release();
    second = after.release();
    return true;
}

// The two unnamed arguments are the column and row at which the part begins in this image. The
// part has its own packed buffer, so its start plays no role here. The pixels stay undefined until
// CopySplitParts has run.
CGenImage* CGenImage::NewSplitPart(int32_t width, int32_t height, int32_t, int32_t) const
{
    return new CGenImage(width, height, fChannels, fType, eAllocateUninitialised, nullptr, -1);
}

void CGenImage::CopySplitParts(CGenImage& first, CGenImage& second, bool atColumn, int32_t position) const
{
    if (atColumn) {
        CopyRows(Row(0), fRowBytes, first.Row(0), first.fRowBytes, first.PackedRowBytes(), fHeight);
        // The packed row of the first part is also the byte offset of the second within each
        // source row: split at column 4 with 3 channels of 2 bytes, it starts at byte 24.
        CopyRows(Row(0) + first.PackedRowBytes(), fRowBytes, second.Row(0), second.fRowBytes,
                 second.PackedRowBytes(), fHeight);
    } else {
        CopyRows(Row(0), fRowBytes, first.Row(0), first.fRowBytes, PackedRowBytes(), position);
        CopyRows(Row(position), fRowBytes, second.Row(0), second.fRowBytes, PackedRowBytes(), fHeight - position);
    }
}

// Asks for more than the presence of a buffer: the sides must be between 1 and kMaxSide, and
// 16-byte elements do not qualify.
bool CGenImage::IsValid() const
{
    return fWidth >= 1 && fWidth <= kMaxSide && fHeight >= 1 && fHeight <= kMaxSide && fBuffer &&
           fType < eTypeBlock16;
}

uint32_t CGenImage::GetElementType() const
{
    // The value is returned even when it looks negative; the message is the only reaction.
    if (int32_t(fType) < 0)
        DebugMessage("CGenImage::GetElementType() fType=%d", int32_t(fType));
    return fType;
}

uint32_t CGenImage::GetElemSize() const
{
    if (int32_t(fElemsize) < 0)
        DebugMessage("CGenImage::GetElemSize() fElemsize=%d", int32_t(fElemsize));
    return fElemsize;
}

// The pitch of packed rows, which may be less than the fRowBytes in use. A width of 100 with 3
// channels of 2 bytes gives 600.
int32_t CGenImage::GetDefaultRowBytes() const
{
    return int32_t(int64_t(fWidth) * fChannels * fElemsize);
}

// The packed pitch this width would need with other channels or another type. An unknown type code
// throws from ElemSizeOf.
int32_t CGenImage::GetRowBytesFor(int32_t channels, uint32_t type) const
{
    return int32_t(int64_t(fWidth) * channels * ElemSizeOf(type));
}

// Counts pixel bytes without row padding, so it can be less than the memory held. DumpRaw leaves
// padding out as well, which is why ReadRaw can compare this with a file's size.
uint64_t CGenImage::GetBufferSize() const
{
    return uint64_t(std::max<int64_t>(ImageBytes(fWidth, fHeight, fChannels, fElemsize), 0));
}

// The offset runs over the memory as laid out, padding included, so row y begins at y * fRowBytes.
// Copying nothing succeeds even without a buffer.
bool CGenImage::SetBytes(uint64_t offset, uint64_t count, const void* source)
{
    if (count == 0)
        return true;
    const uint64_t extent = fHeight > 0 ? uint64_t(int64_t(fHeight - 1) * fRowBytes + PackedRowBytes()) : 0;
    // The offset is tested first, so extent - offset cannot drop below zero. Comparing count with
    // that difference avoids the sum offset + count, which could wrap around.
    if (!fBuffer || !source || offset > extent || count > extent - offset) {
        DebugMessage("CGenImage::SetBytes(%llu, %llu) outside the %llu bytes of the image", (unsigned long long)offset,
                     (unsigned long long)count, (unsigned long long)extent);
        return false;
    }
    std::memcpy(static_cast<uint8_t*>(fBuffer) + offset, source, size_t(count));
    return true;
}

// Each image keeps the folder it received when built, read from GetDumpFolder or taken over from
// its source. A later change of the folder reaches an existing image only through this call.
void CGenImage::ResetDumpFolder()
{
    fDumpFolder = GetDumpFolder();
}

// Reverses the byte order of each 16-bit element in place, so 0x1234 becomes 0x3412 and a second
// call restores it. Other element sizes are refused and left unchanged.
bool CGenImage::SwapBytes()
{
    if (!fBuffer || fElemsize != 2)
        return false;
    for (int32_t y = 0; y < fHeight; ++y) {
        uint8_t* bytes = Row(y);
        for (int64_t i = 0; i < PackedRowBytes(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);
    }
    return true;
}

bool CGenImage::DumpRaw(const char* name) const
{
    if (int64_t(fWidth) * fHeight <= 0) {
        DebugMessage("DumpRaw(%s) image size is %d %d", OrEmpty(name), fWidth, fHeight);
        return false;
    }
    if (!fBuffer) {
        DebugMessage("DumpRaw(%s) image buffer is NULL", OrEmpty(name));
        return false;
    }
    // For the name "a" and a size of 640 x 480 the file is called aW640H480.raw. Channels and
    // element type are not part of the name, so the reader has to know them.
    const std::string path = fDumpFolder + OrEmpty(name) + Format("W%dH%d.raw", fWidth, fHeight);
    CDumpFile file(path);
    if (!file.Get()) {
        DebugMessage("CGenImage::DumpRaw() f is NULL");
        return false;
    }
    // With a whole pixel as the item size, fwrite returns a count of pixels that can be held
    // against width x height.
    const size_t pixelBytes = size_t(fChannels) * fElemsize;
    long written = 0;
    // Writing row by row leaves the padding out, so the file is packed whatever the pitch in
    // memory is.
    for (int32_t y = 0; y < fHeight; ++y)
        written += long(std::fwrite(Row(y), pixelBytes, size_t(fWidth), file.Get()));
    const long expected = long(fWidth) * fHeight;
    if (written != expected) {
        DebugMessage("%s: %ld pixels to write %ld actually written", path.c_str(), expected, written);
        return false;
    }
    if (!file.Commit()) {
        DebugMessage("CGenImage::DumpRaw() cannot finish %s", path.c_str());
        return false;
    }
    return true;
}

bool CGenImage::DumpCsvColumns(const char* name, int32_t firstColumn, int32_t columns, double limit) const
{
    if (!fBuffer || int64_t(columns) * fHeight <= 0)
        return false;
    if (firstColumn < 0 || int64_t(firstColumn) + columns > fWidth) {
        DebugMessage("CGenImage::DumpCsvColumns() columns %d..%d outside the width %d", firstColumn,
                     firstColumn + columns - 1, fWidth);
        return false;
    }
    // The name holds the number of columns but not the first one. Two windows of equal width
    // dumped under one name therefore go to the same path.
    CDumpFile file(fDumpFolder + OrEmpty(name) + Format("W%dH%d.csv", columns, fHeight));
    if (!file.Get()) {
        DebugMessage("CGenImage::DumpCsvColumns() f is NULL");
        return false;
    }
    const char* form = kTextForms[fType].fColumn;
    // Each channel gets a column of its own: 10 pixels of 3 channels give up to 30 values after
    // the row number.
    const int64_t values = int64_t(columns) * fChannels;
    for (int32_t y = 0; y < fHeight; ++y) {
        std::fprintf(file.Get(), "%05d", y);
        const uint8_t* element = Row(y) + int64_t(firstColumn) * fChannels * fElemsize;
        for (int64_t i = 0; form && i < values; ++i, element += fElemsize)
            PrintElement(file.Get(), element, fType, form, limit);
        std::fputc('\n', file.Get());
    }
    return file.Commit();
}

// Writes one file per channel, with the channel number in its name. When a later channel fails,
// the files of the channels before it have already been committed.
bool CGenImage::DumpAsTxt(const char* name) const
{
    if (!fBuffer || fChannels <= 0)
        return false;
    const char* form = kTextForms[fType].fChannel;
    for (int32_t c = 0; c < fChannels; ++c) {
        CDumpFile file(fDumpFolder + OrEmpty(name) + Format("W%dH%dC%d.csv", fWidth, fHeight, c));
        if (!file.Get()) {
            DebugMessage("CGenImage::DumpAsTxt() f is NULL");
            return false;
        }
        for (int32_t y = 0; y < fHeight; ++y) {
            // Starts at channel c of the row's first pixel; the loop then steps over a whole pixel
            // to stay in that channel. The infinite limit keeps all finite doubles.
            const uint8_t* element = Row(y) + int64_t(c) * fElemsize;
            for (int32_t x = 0; form && x < fWidth; ++x, element += int64_t(fChannels) * fElemsize)
                PrintElement(file.Get(), element, fType, form, INFINITY);
            std::fputc('\n', file.Get());
        }
        if (!file.Commit())
            return false;
    }
    return true;
}

// Fills the existing buffer from a raw dump, either from a file of exactly this image's size or
// from a window of a file with other dimensions. A read that fails midway leaves the rows already
// stored in place.
bool CGenImage::ReadRaw(const char* name, int64_t offset, int32_t firstRow, int32_t fileWidth, int32_t fileHeight)
{
    if (!fBuffer) {
        DebugMessage("CGenImage::ReadRaw() fBuffer.pC NULL");
        return false;
    }
    // Zero stands for this image's own side. The results also go into the file name, so they must
    // equal the dimensions the dump was written with.
    fileWidth = fileWidth == 0 ? fWidth : fileWidth;
    fileHeight = fileHeight == 0 ? fHeight : fileHeight;
    const std::string path = fDumpFolder + OrEmpty(name) + Format("W%dH%d.raw", fileWidth, fileHeight);
    // The smart pointer closes the file on every return path.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        DebugMessage("CGenImage::ReadRaw() f is NULL");
        return false;
    }
    const int64_t pixelBytes = int64_t(fChannels) * fElemsize;
    const long expected = long(fWidth) * fHeight;
    // Shared by the failure exits: it logs and returns false, so each exit can simply return its
    // result.
    const auto readFailed = [&](long pixelsRead) {
        DebugMessage("CGenImage::ReadRaw() read=%d %s: %ld pixels to read", int(pixelsRead), path.c_str(), expected);
        return false;
    };
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        return readFailed(0);
    const int64_t fileBytes = ftello(file.get());

    if (fileBytes == int64_t(GetBufferSize())) {
        if (offset < 0 || fseeko(file.get(), off_t(offset), SEEK_SET) != 0)
            return readFailed(0);
        long pixelsRead = 0;
        // The file has no padding, so it is read one packed row at a time into rows that may have
        // a wider pitch.
        for (int32_t y = 0; y < fHeight; ++y)
            pixelsRead += long(std::fread(Row(y), size_t(pixelBytes), size_t(fWidth), file.get()));
        return pixelsRead == expected || readFailed(pixelsRead);
    }

    // A window of a larger (or smaller) dump: whole file rows through a line buffer.
    if (fileWidth < 0 || fileHeight < 0)
        return readFailed(0);
    // Here offset counts pixels within a file row. With 6-byte pixels, row 10 of a file 640 wide
    // and an offset of 5 start at (6400 + 5) * 6 = 38430. Each later read takes a full file row,
    // so the column offset stays the same from row to row.
    const int64_t start = (int64_t(firstRow) * fileWidth + offset) * pixelBytes;
    if (start < 0 || fseeko(file.get(), off_t(start), SEEK_SET) != 0)
        return readFailed(0);
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[size_t(fileWidth * pixelBytes)]);
    if (!line) {
        DebugMessage("CGenImage::ReadRaw() linebuf NULL ");
        return false;
    }
    // Only the part common to both sizes is stored. Image rows below a shorter file and columns
    // right of a narrower one keep their previous content.
    const int32_t rows = std::min(fileHeight, fHeight);
    const int64_t copyBytes = std::min(fileWidth, fWidth) * pixelBytes;
    for (int32_t y = 0; y < rows; ++y) {
        if (std::fread(line.get(), size_t(pixelBytes), size_t(fileWidth), file.get()) != size_t(fileWidth))
            return readFailed(0);
        std::memcpy(Row(y), line.get(), size_t(copyBytes));
    }
    return true;
}

bool CGenImage::DumpRawBuffer(int32_t width, int32_t height, const uint16_t* buffer, const char* name,
                              int32_t channels, int32_t droppedChannel)
{
    // Wraps the caller's pixels without copying them. The const_cast is there because the
    // constructor takes a plain pointer; DumpRaw and RemoveChannel only read from it.
    CGenImage image(width, height, channels, eTypeUInt16, eWrapBuffer, const_cast<uint16_t*>(buffer), -1);
    // A negative number means that no channel is dropped. Otherwise a reduced copy is written, and
    // an invalid channel number gives null and so false.
    if (droppedChannel < 0)
        return image.DumpRaw(name);
    std::unique_ptr<CGenImage> kept(image.RemoveChannel(droppedChannel));
    return kept && kept->DumpRaw(name);
}

// Scales float samples to 16 bits and dumps them as such. The input must be packed, because it is
// read as one run of width x height x channels values.
bool CGenImage::DumpFloatBuffer(int32_t width, int32_t height, const float* buffer, const char* name,
                                int32_t channels, int32_t droppedChannel, float scale)
{
    if (!buffer) {
        DebugMessage("DumpFloatBuffer(%s) buffer is NULL", OrEmpty(name));
        return false;
    }
    CGenImage converted(width, height, channels, eTypeUInt16, eAllocateUninitialised, nullptr, -1);
    if (!converted.fBuffer)
        return converted.DumpRaw(name);   // says why
    auto* out = static_cast<uint16_t*>(converted.fBuffer);
    const int64_t count = int64_t(width) * height * channels;
    for (int64_t i = 0; i < count; ++i) {
        const float value = buffer[i] * scale;
        // The limits are applied before the conversion, since turning an out-of-range float into
        // an integer is undefined. Fractions are cut off: 0.5 with a scale of 65535 is 32767.5 and
        // is stored as 32767.
        out[i] = value > 65535.0f ? 65535 : value > 0.0f ? uint16_t(value) : 0;   // NaN gives 0
    }
    if (droppedChannel == -1)
        return converted.DumpRaw(name);
    return DumpRawBuffer(width, height, out, name, channels, droppedChannel);
}

// Returns a packed copy without one channel, the others keeping their order: dropping 1 of 4
// leaves 0, 2 and 3. At least two channels are needed so that something remains.
CGenImage* CGenImage::RemoveChannel(int32_t channel) const
{
    if (!fBuffer || fChannels < 2 || channel < 0 || channel >= fChannels) {
        DebugMessage("CGenImage::RemoveChannel(%d) of %d channels", channel, fChannels);
        return nullptr;
    }
    auto kept = std::make_unique<CGenImage>(fWidth, fHeight, fChannels - 1, fType, eAllocateUninitialised,
                                            nullptr, -1);
    if (!kept->fBuffer)
        return nullptr;
    const size_t elem = fElemsize;
    for (int32_t y = 0; y < fHeight; ++y) {
        // Both pointers are taken afresh for each row, because this image's pitch may include
        // padding that the running pointer would not step over.
        const uint8_t* in = Row(y);
        uint8_t* out = kept->Row(y);
        for (int32_t x = 0; x < fWidth; ++x)
            for (int32_t c = 0; c < fChannels; ++c, in += elem)
                if (c != channel) {
                    std::memcpy(out, in, elem);
                    out += elem;
                }
    }
    return kept.release();
}

CGenImage* CGenImage::ExtractChannel(int32_t channel) const
{
    if (!fBuffer || channel < 0 || channel >= fChannels) {
        DebugMessage("CGenImage::ExtractChannel(%d) of %d channels", channel, fChannels);
        return nullptr;
    }
    auto plane = std::make_unique<CGenImage>(fWidth, fHeight, 1, fType, eAllocateUninitialised, nullptr, -1);
    if (!plane->fBuffer)
        return nullptr;
    const size_t elem = fElemsize;
    // The distance in bytes between equal channels of neighbouring pixels; the output advances by
    // a single element.
    const int64_t step = int64_t(fChannels) * fElemsize;
    for (int32_t y = 0; y < fHeight; ++y) {
        const uint8_t* in = Row(y) + channel * elem;
        uint8_t* out = plane->Row(y);
        for (int32_t x = 0; x < fWidth; ++x, in += step, out += elem)
            std::memcpy(out, in, elem);
    }
    return plane.release();
}

// Overwrites one channel of this 16-bit image with a window of a separate plane whose top left
// corner is (x, y). sourcePitch counts elements, not bytes. The other channels are untouched.
bool CGenImage::MergeChannel(int32_t channel, const uint16_t* source, int32_t sourcePitch, int32_t sourceHeight,
                             int32_t x, int32_t y)
{
    // A plane lower than the image can never cover it, and this case is refused without a message.
    if (sourceHeight < fHeight)
        return false;
    if (!source) {
        DebugMessage("CGenImage::MergeChannel(%d, NULL, %d %d %d %d)", channel, sourcePitch, sourceHeight, x, y);
        return false;
    }
    if (!fBuffer) {
        DebugMessage("CGenImage::MergeChannel(%d,%d %d %d %d) fBuffer NULL", channel, sourcePitch, sourceHeight, x, y);
        return false;
    }
    // The window has to lie inside the plane, and the channel inside this 16-bit image.
    if (fElemsize != 2 || channel < 0 || channel >= fChannels || x < 0 || y < 0 ||
        int64_t(x) + fWidth > sourcePitch || int64_t(y) + fHeight > sourceHeight) {
        DebugMessage("CGenImage::MergeChannel(%d,%d %d %d %d) outside a %d x %d image of %d channels", channel,
                     sourcePitch, sourceHeight, x, y, fWidth, fHeight, fChannels);
        return false;
    }
    for (int32_t row = 0; row < fHeight; ++row) {
        // With a pitch of 4000 and the window at (100, 50), the first row starts at element 50 *
        // 4000 + 100 = 200100. The row index is widened first so that large planes do not overflow
        // 32 bits.
        const uint16_t* in = source + int64_t(y + row) * sourcePitch + x;
        uint8_t* out = Row(row) + channel * 2;
        for (int32_t column = 0; column < fWidth; ++column, out += int64_t(fChannels) * 2)
            std::memcpy(out, in + column, 2);
    }
    return true;
}

// Sets one column of a plane to a constant value. pitch counts pixels, and tag appears only in the
// messages.
void CGenImage::MarkColumn(uint16_t value, int32_t column, int32_t tag, uint16_t* buffer, int32_t pitch, int32_t rows)
{
    if (!buffer) {
        DebugMessage("CGenImage::MarkColumn(%d, NULL, %d %d)", tag, pitch, rows);
        return;
    }
    if (column < 0 || column >= pitch) {
        DebugMessage("CGenImage::MarkColumn(%d) column %d outside a row of %d", tag, column, pitch);
        return;
    }
    for (int32_t row = 0; row < rows; ++row)
        buffer[int64_t(row) * pitch + column] = value;
}

bool CGenImage::GetTileLayout(const char* owner, int32_t tileWidth, int32_t tileLength, int32_t& across,
                              int32_t& down) const
{
    // Both counts stay 0 on each failing path, so a caller never sees half a layout.
    across = down = 0;
    // A side of 0 is a multiple of 16 too, and would divide by zero.
    if (tileWidth <= 0 || tileWidth % 16 != 0) {
        DebugMessage("%s::Tile(): tileWidth (%d) must be a multiple of 16!", owner, tileWidth);
        return false;
    }
    if (tileLength <= 0 || tileLength % 16 != 0) {
        DebugMessage("%s::Tile(): tileLength (%d) must be a multiple of 16!", owner, tileLength);
        return false;
    }
    if (!fBuffer || fElemsize != 2 || fWidth <= 0 || fHeight <= 0) {
        DebugMessage("%s::Tile() needs 16-bit pixels (%u bytes, %d x %d)", owner, fElemsize, fWidth, fHeight);
        return false;
    }
    // Rounds up, so that a partly filled tile counts in full: a width of 1000 with tiles of 256
    // gives 1255 / 256 = 4 tiles.
    const int64_t tilesAcross = (int64_t(fWidth) + tileWidth - 1) / tileWidth;
    const int64_t tilesDown = (int64_t(fHeight) + tileLength - 1) / tileLength;
    // The sides rounded up to whole tiles become the 32-bit width and height of the tiled image,
    // so they are checked here rather than the original sides.
    if (tilesAcross * tileWidth > INT32_MAX || tilesDown * tileLength > INT32_MAX) {
        DebugMessage("%s::Tile() %d x %d tiles of %d x %d are too many", owner, int32_t(tilesAcross),
                     int32_t(tilesDown), tileWidth, tileLength);
        return false;
    }
    across = int32_t(tilesAcross);
    down = int32_t(tilesDown);
    return true;
}

// Stores the tiles one after another, each as a contiguous block of its own rows. The rows of the
// tiled image are therefore not picture rows. The destination must have packed rows and the
// rounded-up size, and the tile sizes must have passed GetTileLayout.
void CGenImage::CopyIntoTiles(CGenImage& tiled, int32_t tileWidth, int32_t tileLength) const
{
    const int32_t across = (fWidth + tileWidth - 1) / tileWidth;
    const int32_t down = (fHeight + tileLength - 1) / tileLength;
    const int64_t pixelBytes = int64_t(fChannels) * fElemsize;
    const int64_t tileRowBytes = tileWidth * pixelBytes;
    for (int32_t i = 0; i < across * down; ++i) {
        // Tiles are numbered from left to right, then downwards. With 4 across and tiles of 256 x
        // 256, tile 6 is column 2 of row 1 and starts at pixel (512, 256).
        const int32_t left = (i % across) * tileWidth, top = (i / across) * tileLength;
        uint8_t* tile = static_cast<uint8_t*>(tiled.fBuffer) + int64_t(i) * tileLength * tileRowBytes;
        // At the right and bottom edges only the pixels that exist are copied. For a width of
        // 1000, the tile starting at 768 takes 232 columns, and the rest of the tile is not
        // written.
        CopyRows(Row(top) + left * pixelBytes, fRowBytes, tile, tileRowBytes,
                 std::min(tileWidth, fWidth - left) * pixelBytes, std::min(tileLength, fHeight - top));
    }
}

CGenImage* CGenImage::Tile(int32_t tileWidth, int32_t tileLength, int32_t& tileCount) const
{
    // Reset first, so a null result always comes with a count of 0.
    tileCount = 0;
    int32_t across, down;
    if (!GetTileLayout("CGenImage", tileWidth, tileLength, across, down))
        return nullptr;
    // Zeroed, so that the parts of edge tiles beyond the image are defined.
    auto tiled = std::make_unique<CGenImage>(across * tileWidth, down * tileLength, fChannels, fType,
                                             eAllocateZeroed, nullptr, -1);
    if (!tiled->fBuffer)
        return nullptr;
    CopyIntoTiles(*tiled, tileWidth, tileLength);
    tileCount = across * down;
    return tiled.release();
}

// The inverse of Tile, called on the tiled image: it puts the picture rows back together and drops
// the filling beyond width and height. Unlike Tile it accepts tile sides that are not multiples of
// 16, as long as they divide this image's sides.
CGenImage* CGenImage::Untile(int32_t tileWidth, int32_t tileLength, int32_t width, int32_t height, void* buffer) const
{
    if (!fBuffer || fElemsize != 2 || tileWidth <= 0 || tileLength <= 0 || fWidth % tileWidth != 0 ||
        fHeight % tileLength != 0 || width <= 0 || height <= 0 || fWidth < width || fHeight < height) {
        DebugMessage("CGenImage::Untile(%d, %d, %d, %d) of a %d x %d tiled image", tileWidth, tileLength, width,
                     height, fWidth, fHeight);
        return nullptr;
    }
    // A buffer from the caller is wrapped, receives packed rows and remains the caller's. It must
    // have room for width x height pixels of this type and channel count.
    auto image = std::make_unique<CGenImage>(width, height, fChannels, fType,
                                             buffer ? eWrapBuffer : eAllocateUninitialised, buffer, -1);
    if (!image->fBuffer)
        return nullptr;
    // Taken from the tiled width rather than the requested one, because the stored tile rows may
    // hold more tiles than the result needs.
    const int32_t across = fWidth / tileWidth;
    const int64_t pixelBytes = int64_t(fChannels) * fElemsize;
    const int64_t tileRowBytes = tileWidth * pixelBytes;
    for (int32_t top = 0, tileRow = 0; top < height; top += tileLength, ++tileRow)
        for (int32_t left = 0, tileColumn = 0; left < width; left += tileWidth, ++tileColumn) {
            // With 5 tiles across, tile row 2 and column 3 give tile 13. Tiles lying wholly
            // outside the requested size are never visited, yet they still count in the numbering.
            const int64_t i = int64_t(tileRow) * across + tileColumn;
            const uint8_t* tile = static_cast<const uint8_t*>(fBuffer) + i * tileLength * tileRowBytes;
            CopyRows(tile, tileRowBytes, image->Row(top) + left * pixelBytes, image->fRowBytes,
                     std::min(tileWidth, width - left) * pixelBytes, std::min(tileLength, height - top));
        }
    return image.release();
}

// Returns x, y pairs around the centre, ring by ring outwards, without the centre itself. count is
// the number of pairs, so the array holds twice as many integers. It comes from new[], and the
// caller has to release it with delete[].
int32_t* CGenImage::GetSpiralOffsets(int32_t radius, int32_t& count)
{
    count = 0;
    if (radius <= 0)
        return nullptr;
    // All positions of the square except its centre: radius 2 gives 5 * 5 - 1 = 24.
    const int64_t wanted = (2 * int64_t(radius) + 1) * (2 * int64_t(radius) + 1) - 1;
    // The limit applies to twice the number of pairs because the array is indexed with 32-bit
    // integers.
    int32_t* pairs = wanted * 2 <= INT32_MAX ? new (std::nothrow) int32_t[size_t(wanted * 2)] : nullptr;
    if (!pairs) {
        DebugMessage("CGenImage::GetSpiralOffsets() no room for %lld offsets of radius %d", (long long)wanted, radius);
        return nullptr;
    }
    int32_t written = 0;
    const auto put = [&](int32_t x, int32_t y) {
        pairs[2 * written] = x;
        pairs[2 * written + 1] = y;
        ++written;
    };
    // Each ring: the top row rightwards, the right column downwards, the bottom row leftwards and
    // the left column upwards, every run stopping one short of the next run's first corner.
    for (int32_t i = 1; i <= radius; ++i) {
        // Four runs of 2i steps make 8i offsets per ring, each corner belonging to one run only.
        // Ring 1 is (-1,-1), (0,-1), (1,-1), (1,0), (1,1), (0,1), (-1,1), (-1,0).
        for (int32_t x = -i; x < i; ++x)
            put(x, -i);
        for (int32_t y = -i; y < i; ++y)
            put(i, y);
        for (int32_t x = i; x > -i; --x)
            put(x, i);
        for (int32_t y = i; y > -i; --y)
            put(-i, y);
    }
    if (written != wanted)
        DebugMessage("CGenImage::GetSpiralOffsets() coorcount=%d num=%d", written, int32_t(wanted));
    count = written;
    return pairs;
}

// Gives the index of the first offset in the last ring that count offsets fill completely, counted
// in pairs as GetSpiralOffsets orders them. For 60 offsets, rings 1 to 3 are complete at 48 and
// ring 3 starts at 24. Counts below 24 give 0.
int32_t CGenImage::GetSpiralRingStart(int32_t count)
{
    // The first bound above count decides, so the table has to stay in ascending order. A count
    // equal to a bound belongs to the next entry: 24 gives 8, because ring 2 is then complete.
    for (const auto& entry : kSpiralRingStarts)
        if (count < entry.fBelow)
            return entry.fStart;
    return kSpiralRingStartBeyond;
}
