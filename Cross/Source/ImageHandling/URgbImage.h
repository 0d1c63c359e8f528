#pragma once
// The three-channel form of CGenImage: interleaved red, green and blue samples, in practice
// 16-bit, with three neutral gains, and the static helpers with which developers dump, read,
// tile, write and compare RGB buffers.
#include "UGenImage.h"

class CRGBImage : public CGenImage {
public:
    CRGBImage(int32_t width, int32_t height, uint32_t type, int32_t initialAction, void* buffer, int32_t rowBytes);
    // The source's geometry; action 0 gives an image without pixels (there is no buffer to wrap).
    CRGBImage(const CRGBImage& source, int32_t initialAction, int32_t fill = 0);

    // Each gain must be above 0; false, nothing changed, otherwise.
    bool SetNeutralparams(double gainRed, double gainGreen, double gainBlue);
    bool GetNeutralparams(double& gainRed, double& gainGreen, double& gainBlue) const;
    // Multiplies every 16-bit sample by its channel's gain, truncated and held to 0..65535.
    bool ApplyNeutralparams();
    // As CGenImage::Tile, giving an RGB image with gains 1.0.
    CRGBImage* Tile(int32_t tileWidth, int32_t tileLength, int32_t& tileCount) const;

    static bool DumpRawBuffer8(int32_t width, int32_t height, const uint8_t* buffer, const char* name);
    static bool DumpRawBuffer(int32_t width, int32_t height, const uint16_t* buffer, const char* name);
    static bool ReadRawBuffer(int32_t width, int32_t height, uint16_t* buffer, const char* name);
    // Tiles the buffer and dumps the tiled image.
    static bool DumpTiledRaw(int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength,
                             const uint16_t* buffer, const char* name);
    // An uncompressed 16-bit RGB TIFF file at the path, plain or tiled, little-endian unless asked
    // otherwise. The buffer holds host-order samples; when the file's byte order differs they are
    // swapped for writing and, with restore, swapped back afterwards. The file appears at the
    // path only once it is complete.
    static bool WriteTiffFile(int32_t width, int32_t height, uint16_t* buffer, const char* path, bool restore,
                              bool bigEndian = false);
    static bool TiledTiffDump(int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength,
                              const uint16_t* buffer, const char* path);
    // Compares pixel (x, y) of A with pixel (x + columnOffset, y + rowOffset) of B over the columns
    // firstColumn..endColumn - 1 and rows firstRow..endRow - 1 (clipped to what both buffers hold),
    // writes the report to the path and the difference image as the dump "ImgDeltaE". False when
    // no pixel is compared or the report cannot be written.
    static bool CompareDeltaE(int32_t width, int32_t height, const uint16_t* bufferA, const uint16_t* bufferB,
                              int32_t columnOffset, int32_t rowOffset, int32_t firstColumn, int32_t firstRow,
                              int32_t endColumn, int32_t endRow, const char* path);

    double fGainRed = 1.0;
    double fGainGreen = 1.0;
    double fGainBlue = 1.0;
};
