#pragma once
// A one-bit-per-pixel mask packed into 32-bit words: the saturation (burn-out) mask of a raw
// image. Pixel (x, y) is bit 31 - x mod 32 of word y * wordsPerRow + x / 32, so the most
// significant bit is the leftmost pixel. The mask keeps the bounding box of its set pixels and
// is stored, framed, inside raw files.
#include "UStreamable.h"

#include <cstdint>

class CBitMap32Buffer : public CStreamable {
public:
    // Width or height of 0 or less: an empty mask without words.
    CBitMap32Buffer(int32_t width, int32_t height);
    // A window over the caller's block of `stride` words per row covering rows top .. bottom - 1,
    // starting at the word that holds column `left`. The mask owns the block from now on; it must
    // come from new int32_t[].
    CBitMap32Buffer(int32_t* words, int32_t stride, int32_t left, int32_t top, int32_t right, int32_t bottom);
    CBitMap32Buffer(const CBitMap32Buffer&) = delete;
    CBitMap32Buffer& operator=(const CBitMap32Buffer&) = delete;
    ~CBitMap32Buffer() override;

    // Works inside the words already allocated: a size beyond the capacity is refused (false).
    bool Resize(int32_t width, int32_t height, bool clear);
    void Clear();
    void SetRotation(int16_t degrees) { fRotation = degrees; }
    // Maps the point by the rotation; points outside the mask are ignored.
    void SetPixel(int32_t x, int32_t y);
    bool GetPixel(int32_t x, int32_t y) const;   // without rotation; false outside
    // The first word of row y, or null outside the rows of the bounding box (of the window).
    int32_t* GetRow(int32_t y) const;
    // Whether a set pixel lies in rows top .. bottom - 1 and columns left .. right - 1.
    bool AnyInRect(int32_t top, int32_t left, int32_t bottom, int32_t right) const;
    void UpdateBoundingBox();
    int32_t* GetData(int32_t* count) const;
    // Takes ownership of `words` (from new int32_t[]), freeing the old words.
    void SetData(int32_t* words);
    int32_t GetWordsPerRow() const { return fWordsPerRow; }

    int32_t Width() const { return fWidth; }
    int32_t Height() const { return fHeight; }
    int32_t Left() const { return fLeft; }
    int32_t Right() const { return fRight; }
    int32_t Top() const { return fTop; }
    int32_t Bottom() const { return fBottom; }
    int32_t CapacityWidth() const { return fCapacityWidth; }
    int32_t CapacityHeight() const { return fCapacityHeight; }

    // A stored mask whose size exceeds its stored capacity, whose capacity is negative or larger
    // than kMaxSide, or whose words pass the end of the stream is refused, and nothing is read.
    bool ReadFrom(CStream& stream) override;
    void WriteTo(CStream& stream) const override;
    int8_t GetVersion() const override { return 1; }

    static constexpr int32_t kMaxSide = 65536;

private:
    void EmptyBox();
    void Widen(int32_t x, int32_t y);
    int64_t WordCount() const { return int64_t(fWordsPerRow) * fHeight; }

    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fWordsPerRow = 0;
    int32_t* fWords = nullptr;
    int32_t fLeft, fRight, fTop, fBottom;
    int16_t fRotation = 0;
    int32_t fCapacityWidth = 0;
    int32_t fCapacityHeight = 0;
    int32_t fWindowStride = 0;
};
