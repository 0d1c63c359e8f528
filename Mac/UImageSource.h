#pragma once
// The one place that opens foreign image files (JPEG, TIFF, PNG and other makers' raw files): the format by content, the
// size, orientation and metadata as plain dictionaries, whether the file holds all its data, a
// full 8-bit RGB decode and an oriented preview. Sizes are checked against the limits before any
// pixel buffer is allocated; a file over a limit is refused with a log line and never decoded.
#include "UMetadataDictionaries.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class LibRaw;

struct sRGB8Image {
    uint32_t fWidth = 0;
    uint32_t fHeight = 0;
    std::vector<uint8_t> fPixels;   // 3 bytes a pixel, rows from the top
};

class CImageSource {
public:
    ~CImageSource();

    // kFormatRaw: another maker's raw file, read by LibRaw.
    enum eFormat : int32_t { kFormatNone = 0, kFormatJPEG, kFormatTIFF, kFormatPNG, kFormatRaw };

    struct sLimits {
        uint32_t fMaxSide = 65535;
        uint64_t fMaxBytes = uint64_t(1) << 30;   // of a decoded image
    };
    // Process-wide; tests lower them.
    static void SetLimits(const sLimits& limits);
    static sLimits GetLimits();

    // The source of a foreign image, or null for a file it refuses: one of this system's own raw
    // files (the raw document's acceptance test), an unknown format, a header that does not
    // parse, or a size over the limits. Each refusal logs one line with the file.
    static std::unique_ptr<CImageSource> Create(const std::string& path);

    eFormat GetFormat() const { return fFormat; }
    // The header parses, the size is known and within the limits, and the file holds all its data.
    bool IsComplete() const { return fComplete; }
    uint32_t GetWidth() const { return fWidth; }     // as stored
    uint32_t GetHeight() const { return fHeight; }
    // 1 to 8; any other stored value counts as 1.
    int32_t GetOrientation() const { return fOrientation; }

    // PixelWidth, PixelHeight and Orientation, with the TIFF, EXIF, EXIF-auxiliary, GPS and IPTC
    // dictionaries of the values the file holds.
    tMetadataDictionary CopyProperties() const;
    // The whole image as stored, 8-bit RGB in sRGB (an embedded ICC profile converted; none
    // means sRGB). False (logged) when it cannot be decoded.
    bool Decode(sRGB8Image& image) const;
    // A raw file developed whole with the white balance of these channel multipliers (red, green,
    // blue, second green) in place of its as-shot one; other files as Decode.
    bool DecodeWithWhite(sRGB8Image& image, const float multipliers[4]) const;
    // The image reduced so that its longer side is at most `maxSide`, the orientation applied.
    bool CreatePreview(uint32_t maxSide, sRGB8Image& image) const;

private:
    CImageSource() = default;
    bool ReadHeader();
    bool ReadRawHeader(bool tiffContainer);
    bool DecodeRaw(bool preview, uint32_t minimumSide, sRGB8Image& image, const float* multipliers = nullptr) const;
    bool DecodeScaled(uint32_t minimumSide, sRGB8Image& image, const float* multipliers = nullptr) const;
    void ReadMetadata();
    void ConvertToSRGB(sRGB8Image& image) const;

    std::string fPath;
    std::unique_ptr<uint8_t[]> fData;
    std::span<const uint8_t> fBytes;   // the whole file, in fData; empty for a raw file
    uint64_t fFileSize = 0;
    eFormat fFormat = kFormatNone;
    bool fComplete = false;
    uint32_t fWidth = 0;
    uint32_t fHeight = 0;
    int32_t fOrientation = 1;
    tMetadataDictionary fMetadata;   // the nested dictionaries by their keys
    std::vector<uint8_t> fProfile;   // the embedded ICC profile, if any
    // A raw file's LibRaw, opened on the file when the header was read and kept for the first
    // decode, which takes it (later decodes open their own).
    mutable std::mutex fRawLock;
    mutable std::unique_ptr<LibRaw> fRaw;
};

// Area-average reduction so that the longer side is at most `maxSide` (no enlargement).
sRGB8Image ReduceImage(const sRGB8Image& image, uint32_t maxSide);
// The stored image turned and mirrored as EXIF orientation 1 to 8 says; others count as 1.
sRGB8Image OrientImage(const sRGB8Image& image, int32_t orientation);
