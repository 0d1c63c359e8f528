#pragma once
// A drawing surface over a caller's pixel buffer, for diagnostics: a pen, a pixel plotter, a
// stroke font of segment glyphs that stamps numbers and words into previews, and a minimal
// uncompressed TIFF writer that dumps the buffer as it lies.
#include <cstdint>
#include <memory>

class CRGB16Canvas {
public:
    enum : uint32_t {
        kLayoutMosaic16 = 0,    // one 16-bit sample per pixel, RGGB Bayer pattern
        kLayoutRGBA16 = 1,
        kLayoutRGB8 = 2,
        kLayoutRGB16 = 3,
        kLayoutRGBFloat = 4,
        kLayoutRGBAFloat = 5,
    };

    // The buffer stays the caller's. A stride of 0 or less means the width (in pixels).
    CRGB16Canvas(void* pixels, int32_t width, int32_t height, uint32_t layout, int32_t stride = 0);
    CRGB16Canvas(const CRGB16Canvas&) = delete;
    CRGB16Canvas& operator=(const CRGB16Canvas&) = delete;
    ~CRGB16Canvas();

    // Each value is clamped to 0..1.
    void SetPen(float red, float green, float blue, float alpha);
    void SetPen16(uint16_t red, uint16_t green, uint16_t blue, uint16_t alpha);
    // Plots the pen at the pixel; nothing outside the bounds.
    void PutPixel(int32_t column, int32_t row);

    // Stamps the text across the middle of the canvas, as large as width and height allow.
    void StampText(const char* text);
    // Draws the text with its baseline at y, the first glyph at x, `size` wide and 2 x `size`
    // tall; x moves on by `advance` after every character, drawn or not.
    void DrawText(const char* text, int32_t advance, int32_t size, int32_t x, int32_t y);
    // The glyph whose segments the mask names, spanning x .. x + size and y - 2 size .. y.
    void DrawGlyph(uint32_t mask, int32_t size, int32_t x, int32_t y);
    // A stroke of the length from (x, y) in the direction (degrees, y growing downwards; 0, 45,
    // 90, 270 and 315 are drawn), thickened when long.
    void DrawStroke(int32_t x, int32_t y, int32_t length, int32_t direction);
    // The segment mask of the character's glyph (letters in either case), 0 when it has none.
    static uint32_t GlyphMask(char character);

    // Dumps the buffer when the extension after the last "." begins with "tif" in any case; a
    // "%d" in the pattern takes a number counted for the run, from 1. Whether it was written.
    bool DumpTiff(const char* pattern);
    // Writes the buffer as an uncompressed little-endian TIFF: a 512-byte header and the pixels
    // of every stride column, float layouts as 16-bit RGB. A relative path goes into the dump
    // folder. Whether the file was written whole.
    bool WriteTiff(const char* path);

    uint16_t fPen[4];
    float fPenFloat[4];

private:
    bool BuildHeader();
    bool AddEntry(uint16_t tag, uint16_t type, uint32_t count, const uint32_t* values);

    void* fPixels;
    int32_t fWidth;
    int32_t fHeight;
    uint32_t fStride;
    uint32_t fLayout;
    std::unique_ptr<uint8_t[]> fHeader;
    uint32_t fHeaderSize = 0;
    uint32_t fHeaderUsed = 0;
    uint32_t fHeaderFreeEnd = 0;
};
