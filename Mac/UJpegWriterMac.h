#pragma once
// The JPEG writer of this platform, on libjpeg-turbo: baseline JPEG files with 4:2:0 or 4:4:4
// sampling from 8-bit RGB or gray rows, with the metadata of the image as APP segments: EXIF (a TIFF
// structure holding the TIFF, EXIF, EXIF-auxiliary and GPS dictionaries), IPTC datasets in a
// "Photoshop 3.0" image resource, the XMP packet and the ICC profile.
#include "UMetadataDictionaries.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CIPTCHandler;
class CImageFileDirectory;
class CStream;

// The bytes of each APP segment's payload, without the segment's own signature; empty ones are
// left out.
struct sJpegMetadata {
    std::string fExif;   // a TIFF file: header, IFD0, EXIF and GPS directories
    std::string fIPTC;   // IPTC-IIM datasets
    std::string fXMP;    // the serialized packet
    std::string fICC;    // an ICC profile
};

// Fills row `row` (width x components bytes); false stops the encoding as failed.
using tJpegRowSource = std::function<bool(uint32_t row, uint8_t* samples)>;

// Row `row` of an uncompressed TIFF held in strips, as stored (rowBytes bytes), read from the
// stream the tree was read from; false when its strip does not hold it.
bool ReadTiffStripRow(const CImageFileDirectory& tree, CStream& source, uint32_t row, uint64_t rowBytes,
                      uint8_t* line);

// The encoder's quality (1 to 100) for a quality factor of 0 to 1023: 768 gives 75.
int32_t JpegQualityForFactor(int32_t factor);

// The EXIF payload for the dictionaries (any may be null) of an image of the size, with the
// orientation code (1-8; 0 writes none). Which key becomes which tag is listed in the source.
// Empty when nothing could be laid out.
std::string BuildExifPayload(const tMetadataDictionary* tiff, const tMetadataDictionary* exif,
                             const tMetadataDictionary* exifAux, const tMetadataDictionary* gps, uint32_t width,
                             uint32_t height, bool srgb, uint16_t orientation);
// The IPTC-IIM datasets of an IPTC dictionary (UTF-8 declared); empty for none.
std::string BuildIPTCPayload(const tMetadataDictionary* iptc);
// The IPTC dictionary of the record-2 datasets that BuildIPTCPayload writes (repeatable ones as
// arrays of texts); null for none.
std::unique_ptr<tMetadataDictionary> IPTCPropertiesOfDatasets(const CIPTCHandler& datasets);

// The resolution of a colour JPEG's chroma: halved both ways (4:2:0, the library's default) or
// full (4:4:4, which one-pixel coloured lines need to come out unbeaded).
enum class eJpegChroma { kHalved, kFull };

// Encodes the image into the stream: 0, or -1 with a log line when the encoder or a row source
// failed or the stream refused bytes. `components` is 1 (gray) or 3 (RGB).
int32_t WriteJpeg(CStream& stream, uint32_t width, uint32_t height, uint32_t components, int32_t quality,
                  const tJpegRowSource& rows, const sJpegMetadata& metadata, eJpegChroma chroma = eJpegChroma::kHalved);
