/*
 * Keeps a one-bit mask in 32-bit words together with the box around its set pixels, which lets
 * searches skip empty areas. SetPixel widens the box, while Resize and ReadFrom recount it when
 * they take over existing words. An object is either a mask with its own capacity or a window,
 * marked by a non-zero stride, that ReadFrom fills with part of a stored mask. The box of a mask
 * includes its last row and column, whereas a window's bottom row is exclusive.
 */
#include "UBitMap32Buffer.h"

#include "UDebugManager.h"
#include "UStream.h"

#include <algorithm>
#include <climits>

namespace {
// Rounds up, so 33 pixels need 2 words; 64 bits keep the sum from overflowing for widths near the
// top of the range.
int32_t WordsPerRow(int32_t width)
{
    return int32_t((int64_t(width) + 31) / 32);
}

// Column 0 gives 0x80000000 and column 33, the second pixel of its word, gives 0x40000000.
uint32_t Bit(int32_t x)
{
    return 0x80000000u >> (x & 31);
}
}   // namespace

CBitMap32Buffer::CBitMap32Buffer(int32_t width, int32_t height)
{
    EmptyBox();
    if (width <= 0 || height <= 0)
        return;
    fWidth = fCapacityWidth = width;
    fHeight = fCapacityHeight = height;
    fWordsPerRow = WordsPerRow(width);
    fWords = new int32_t[size_t(WordCount())]();
}

CBitMap32Buffer::CBitMap32Buffer(int32_t* words, int32_t stride, int32_t left, int32_t top, int32_t right,
                                 int32_t bottom)
    : fWords(words), fLeft(left), fRight(right), fTop(top), fBottom(bottom), fWindowStride(stride)
{
}

CBitMap32Buffer::~CBitMap32Buffer()
{
    delete[] fWords;
}

// Left and top start at the largest value and right and bottom at -1, so the first Widen sets all
// four edges and an empty box fails every overlap test.
void CBitMap32Buffer::EmptyBox()
{
    fLeft = fTop = INT32_MAX;
    fRight = fBottom = -1;
}

void CBitMap32Buffer::Widen(int32_t x, int32_t y)
{
    fLeft = std::min(fLeft, x);
    fRight = std::max(fRight, x);
    fTop = std::min(fTop, y);
    fBottom = std::max(fBottom, y);
}

// Keeping the contents does not move any words: they are read with the new row length, so pixels
// may land elsewhere and the box must be counted again.
bool CBitMap32Buffer::Resize(int32_t width, int32_t height, bool clear)
{
    if (width < 0 || height < 0 || width > fCapacityWidth || height > fCapacityHeight) {
        DebugMessage("CBitMap32Buffer::Resize %d x %d exceeds the capacity %d x %d", width, height,
                     fCapacityWidth, fCapacityHeight);
        return false;
    }
    fWidth = width;
    fHeight = height;
    fWordsPerRow = WordsPerRow(width);
    fRotation = 0;
    if (clear) {
        std::fill(fWords, fWords + WordCount(), 0);
        EmptyBox();
    } else {
        UpdateBoundingBox();
    }
    return true;
}

void CBitMap32Buffer::Clear()
{
    fWordsPerRow = WordsPerRow(fWidth);
    fRotation = 0;
    if (fWords)
        std::fill(fWords, fWords + WordCount(), 0);
    EmptyBox();
}

// The rotation is applied to the point, not to the stored words. In a mask 100 wide, (2, 5) at 90
// degrees is stored at (94, 2). The box is kept in stored coordinates.
void CBitMap32Buffer::SetPixel(int32_t x, int32_t y)
{
    int32_t px = x, py = y;
    switch (fRotation) {
    case 90: px = fWidth - 1 - y, py = x; break;
    case 180: px = fWidth - 1 - x, py = fHeight - 1 - y; break;
    case 270: px = y, py = fHeight - 1 - x; break;
    default: break;
    }
    if (px < 0 || px >= fWidth || py < 0 || py >= fHeight || !fWords)
        return;
    int32_t& word = fWords[int64_t(py) * fWordsPerRow + px / 32];
    word = int32_t(uint32_t(word) | Bit(px));
    Widen(px, py);
}

bool CBitMap32Buffer::GetPixel(int32_t x, int32_t y) const
{
    if (x < 0 || x >= fWidth || y < 0 || y >= fHeight || !fWords)
        return false;
    return (uint32_t(fWords[int64_t(y) * fWordsPerRow + x / 32]) & Bit(x)) != 0;
}

int32_t* CBitMap32Buffer::GetRow(int32_t y) const
{
    if (fWindowStride != 0)
        return y >= fTop && y < fBottom ? fWords + int64_t(y - fTop) * fWindowStride : nullptr;
    return y >= fTop && y <= fBottom && fWords ? fWords + int64_t(y) * fWordsPerRow : nullptr;
}

bool CBitMap32Buffer::AnyInRect(int32_t top, int32_t left, int32_t bottom, int32_t right) const
{
    // The box edges are inclusive but the rectangle's bottom and right are not, hence the mix of <
    // and >=. An empty box always returns here, before any word is touched.
    if (fBottom < top || fTop >= bottom || fRight < left || fLeft >= right)
        return false;
    left = std::max(left, fLeft);
    right = std::min(right, fRight + 1);
    const int32_t firstWord = left / 32, lastWord = (right - 1) / 32;
    // The masks cut off columns outside the range in the first and last word. For columns 5 to 39
    // they are 0x07FFFFFF and 0xFF000000; if both ends share a word, both masks apply to it.
    const uint32_t firstMask = 0xFFFFFFFFu >> (left & 31);
    const uint32_t lastMask = 0xFFFFFFFFu << (31 - ((right - 1) & 31));
    for (int32_t y = std::max(top, fTop); y < bottom && y <= fBottom; ++y) {
        const int32_t* row = fWords + int64_t(y) * fWordsPerRow;
        for (int32_t w = firstWord; w <= lastWord; ++w) {
            uint32_t bits = uint32_t(row[w]);
            if (w == firstWord)
                bits &= firstMask;
            if (w == lastWord)
                bits &= lastMask;
            if (bits)
                return true;
        }
    }
    return false;
}

void CBitMap32Buffer::UpdateBoundingBox()
{
    EmptyBox();
    if (!fWords)
        return;
    for (int32_t y = 0; y < fHeight; ++y)
        for (int32_t w = 0; w < fWordsPerRow; ++w) {
            const uint32_t bits = uint32_t(fWords[int64_t(y) * fWordsPerRow + w]);
            if (!bits)
                continue;
            for (int32_t b = 0; b < 32; ++b) {
                const int32_t x = 32 * w + b;
                // Bits in the padding after the last column do not count as pixels.
                if (x < fWidth && (bits & Bit(b)))
                    Widen(x, y);
            }
        }
}

// The words still belong to the mask, so the caller must not free them.
int32_t* CBitMap32Buffer::GetData(int32_t* count) const
{
    if (count)
        *count = int32_t(WordCount());
    return fWords;
}

// Passing the current block again is allowed and frees nothing. The new block must hold
// WordCount() words. The box is not updated, so call UpdateBoundingBox before relying on GetRow or
// AnyInRect.
void CBitMap32Buffer::SetData(int32_t* words)
{
    if (words != fWords)
        delete[] fWords;
    fWords = words;
}

// ReadFrom expects the four sizes in this same order.
void CBitMap32Buffer::WriteTo(CStream& stream) const
{
    CStreamable::WriteTo(stream);
    stream.WriteInt32(fCapacityWidth);
    stream.WriteInt32(fCapacityHeight);
    stream.WriteInt32(fWidth);
    stream.WriteInt32(fHeight);
    if (fWords && fWindowStride == 0)
        stream.WriteInt32Array(fWords, uint32_t(WordCount()));
}

bool CBitMap32Buffer::ReadFrom(CStream& stream)
{
    const bool result = CStreamable::ReadFrom(stream);
    const int32_t capacityWidth = stream.ReadInt32();
    const int32_t capacityHeight = stream.ReadInt32();
    const int32_t width = stream.ReadInt32();
    const int32_t height = stream.ReadInt32();
    const uint32_t start = stream.GetPosition();
    // Computed in 64 bits, so that absurd sizes cannot overflow before the check below refuses
    // them.
    const int64_t wordsPerRow = (int64_t(width) + 31) / 32;
    const int64_t storedBytes = 4 * wordsPerRow * height;
    // The size and capacity are claims of the file: a mask larger than its capacity would be
    // read past the words allocated for it.
    if (capacityWidth < 0 || capacityHeight < 0 || capacityWidth > kMaxSide || capacityHeight > kMaxSide ||
        width < 0 || height < 0 || width > capacityWidth || height > capacityHeight ||
        storedBytes > int64_t(stream.GetSize()) - start) {
        DebugMessage("CBitMap32Buffer::ReadFrom refuses a %d x %d mask of capacity %d x %d at %u (%u bytes in the stream)",
                     width, height, capacityWidth, capacityHeight, start, stream.GetSize());
        return false;
    }
    if (fWindowStride != 0) {
        // Only the window's rows and words are read from the stored mask.
        for (int32_t r = fTop; r < fBottom; ++r) {
            // With 4 words per row, row 2 and left column 70, the window starts 4 * (2 * 4 + 2) =
            // 40 bytes into the words.
            const int64_t at = start + 4 * (int64_t(r) * wordsPerRow + fLeft / 32);
            if (r < 0 || r >= height || fLeft < 0 || at + 4 * int64_t(fWindowStride) > start + storedBytes) {
                DebugMessage("CBitMap32Buffer::ReadFrom window row %d (left %d, %d words) lies outside the %d x %d mask",
                             r, fLeft, fWindowStride, width, height);
                return false;
            }
            stream.SetPosition(uint32_t(at));
            stream.ReadInt32Array(fWords + int64_t(r - fTop) * fWindowStride, uint32_t(fWindowStride));
        }
        fWidth = width;
        fHeight = height;
        // Skips the rest of the mask, so that the stream stands behind it just as after a full
        // read.
        stream.SetPosition(uint32_t(start + storedBytes));
        return result;
    }
    // Words are reallocated only when the stored capacity exceeds the present one in either
    // direction. The extra word keeps the block from being empty.
    if (capacityWidth > fCapacityWidth || capacityHeight > fCapacityHeight) {
        fCapacityWidth = capacityWidth;
        fCapacityHeight = capacityHeight;
        delete[] fWords;
        fWords = new int32_t[size_t(WordsPerRow(fCapacityWidth)) * size_t(fCapacityHeight) + 1]();
    }
    fWidth = width;
    fHeight = height;
    fWordsPerRow = int32_t(wordsPerRow);
    fRotation = 0;
    if (fWords)
        stream.ReadInt32Array(fWords, uint32_t(WordCount()));
    // The box is not stored in the stream and has to be found from the words.
    UpdateBoundingBox();
    return result;
}
