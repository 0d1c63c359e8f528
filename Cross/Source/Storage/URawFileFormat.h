#pragma once
// Definitions of the two raw file formats, KVW captures and corrected VXF files. Both are TIFF
// files with seven directory slots, a fixed set of private tags and a maker-note directory
// whose tags carry the back's data. Tag numbers are those of UTiffTags.h; this header adds
// the slots, the value types and their sizes, the raw data format codes, the layout constants
// of written files and the fixed layouts of the maker-note values.
#include <cstdint>

// The directory slots of a raw file, in the order the writer lays them out (IFD0 first).
enum eRawIfdSlot : int32_t {
    kIfd0 = 0,          // preview image (NewSubfileType 1) and the document-level tags
    kRawIfd = 1,        // the raw image (NewSubfileType 0), first SubIFD of IFD0
    kExifIfd = 2,       // through ExifIFD (34665) of IFD0
    kMakerNoteIfd = 3,  // through the EXIF MakerNote entry (37500, UNDEFINED, count above 5)
    kGpsIfd = 4,        // through GPS (34853) of IFD0
    kPreviewIfd = 5,    // 16-bit preview (NewSubfileType 1), second SubIFD of IFD0
    kExtraIfd = 6,      // a further directory chained after IFD0
};
constexpr int32_t kRawIfdSlotCount = 7;

// TIFF value types 1 to 12 are eTiffType of the general directory model; raw files also know
// the IFD type. FLOAT and DOUBLE are outside the raw-file model: the reader refuses them.
constexpr uint16_t kTiffTypeIfd = 13;
constexpr uint16_t kTiffTypeChoose = 7;     // to the typed setters: choose the type from the values

// Bytes of one value of types 1 to 13 (a rational is two 32-bit words); 0 for other codes.
constexpr uint32_t RawTiffTypeSize(uint32_t type)
{
    constexpr uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < sizeof kSizes ? kSizes[type] : 0;
}

// Values of the image tags that raw files use.
constexpr uint16_t kCompressionNone = 1;
constexpr uint16_t kCompressionLosslessJpeg = 7;
constexpr uint16_t kPhotometricRGB = 2;
constexpr uint16_t kPhotometricSeparated = 5;
constexpr uint16_t kPhotometricCFA = 32803;
constexpr uint32_t kSubfileFullImage = 0;
constexpr uint32_t kSubfilePreview = 1;

// Predictor selectors of the lossless raw streams: a mosaic of one or three samples, any other
// image of one or three samples, and images of 4, 6 or 16 samples (components).
constexpr int32_t kPredictorMosaic = 8;
constexpr int32_t kPredictorNonMosaic = 10;
constexpr int32_t kPredictorComponents = 11;

// Raw data format codes: how the raw directory's Compression, SamplesPerPixel, BitsPerSample
// and Photometric describe its samples to the typed accessors and their callers.
enum eRawDataFormat : int32_t {
    kRawFormatUnknown = 0,
    kRawFormatMosaic = 1,
    kRawFormatMosaicLosslessLegacy = 2,     // written like 3, never reported
    kRawFormatMosaicLossless = 3,
    kRawFormatRGB8 = 4,
    kRawFormatRGB16 = 5,
    kRawFormatUnused = 6,
    kRawFormatSixShot = 7,
    kRawFormatSixShotLossless = 8,
    kRawFormatFourShot = 9,
    kRawFormatFourShotLossless = 10,
    kRawFormatSixteenShot = 11,
    kRawFormatSixteenShotLossless = 12,
};
constexpr int32_t kRawFormatCount = 13;

// The tags that write each format; fBits is every sample's BitsPerSample. Codes 0 and 6 are
// never written (their row is zero apart from the sample count).
struct sRawDataFormatTags {
    uint16_t fCompression;
    uint16_t fSamples;
    uint16_t fBits;
    uint16_t fPhotometric;
};
constexpr sRawDataFormatTags kRawDataFormatTags[kRawFormatCount] = {
    {0, 0, 0, 0},
    {kCompressionNone, 1, 16, kPhotometricCFA},
    {kCompressionLosslessJpeg, 1, 16, kPhotometricCFA},
    {kCompressionLosslessJpeg, 1, 16, kPhotometricCFA},
    {kCompressionNone, 3, 8, kPhotometricRGB},
    {kCompressionNone, 3, 16, kPhotometricRGB},
    {0, 3, 0, 0},
    {kCompressionNone, 6, 16, kPhotometricCFA},
    {kCompressionLosslessJpeg, 6, 16, kPhotometricCFA},
    {kCompressionNone, 4, 16, kPhotometricCFA},
    {kCompressionLosslessJpeg, 4, 16, kPhotometricCFA},
    {kCompressionNone, 16, 16, kPhotometricCFA},
    {kCompressionLosslessJpeg, 16, 16, kPhotometricCFA},
};

// Samples per pixel of a format code; 0 for code 0 and codes outside the table.
constexpr int32_t RawFormatSamples(int32_t code)
{
    return code > 0 && code < kRawFormatCount ? kRawDataFormatTags[code].fSamples : 0;
}

// The code a raw directory reports for its tags (fBits is the first BitsPerSample value). A
// lossless directory of other than 4, 6 or 16 samples counts as a mosaic; an uncompressed
// directory reports 0 for a sample count outside 1, 3, 4, 6 and 16, which the typed accessor
// logs, and for bits that match no row.
constexpr int32_t RawDataFormatOf(uint32_t compression, uint32_t samples, uint32_t firstBits)
{
    if (compression == kCompressionLosslessJpeg) {
        switch (samples) {
        case 4: return kRawFormatFourShotLossless;
        case 6: return kRawFormatSixShotLossless;
        case 16: return kRawFormatSixteenShotLossless;
        default: return kRawFormatMosaicLossless;
        }
    }
    if (compression != kCompressionNone)
        return kRawFormatUnknown;
    switch (samples) {
    case 1: return firstBits == 16 ? kRawFormatMosaic : kRawFormatUnknown;
    case 3: return firstBits == 8 ? kRawFormatRGB8 : firstBits == 16 ? kRawFormatRGB16 : kRawFormatUnknown;
    case 4: return kRawFormatFourShot;
    case 6: return kRawFormatSixShot;
    case 16: return kRawFormatSixteenShot;
    default: return kRawFormatUnknown;
    }
}

// Whether a sample count is one the uncompressed formats know (else the accessor logs it).
constexpr bool IsKnownRawSampleCount(uint32_t samples)
{
    return samples == 1 || samples == 3 || samples == 4 || samples == 6 || samples == 16;
}

// Layout of a written file. Directories start on 256-byte boundaries; out-of-line values of at
// most 256 bytes come before the larger ones, each on a 4-byte boundary; captures and imports
// leave a reserved gap before the pixel data; the file ends at the end of the raw samples.
constexpr uint32_t kRawFirstIfdOffset = 8;
constexpr uint32_t kRawDirectoryAlignment = 256;
constexpr uint32_t kRawSmallValueLimit = 256;
constexpr uint32_t kRawValueAlignment = 4;
constexpr uint32_t kRawReservedGap = 10240;
constexpr uint32_t kRawFreeListEnd = 0x7FFFFFFC;

// Bytes of a directory of n entries on file: count, entries, next-directory offset.
constexpr uint64_t RawDirectorySize(uint64_t entries)
{
    return 2 + 12 * entries + 4;
}

// Reading limits. Out-of-line values up to this size are loaded with their directory; longer
// ones stay in the file and are read on demand (the blemish and hot-pixel lists always load).
constexpr uint32_t kRawReadValueLimit = 32768;
constexpr uint32_t kRawMaxEntries = 499;
constexpr uint32_t kRawMaxOffset = 0x80000000u;                 // offsets from here on are refused
constexpr uint32_t kRawMakerNoteMinCount = 6;                   // MakerNote count must be above 5
constexpr uint32_t kRawTolerateInMakerNoteCount = 100;          // damaged maker-note entries above this count pass

// Who writes the private tags (all in IFD0 unless named): the raw document owns kRawData (46275,
// in the raw directory or IFD0), kTagSettings (46277), kTagBurnout (46281), kTagSettingsXML
// (50457) and, in the maker note, kApprovalLevelMaker (20, level + 1) and kStitchStrategyMaker
// (41, reals); it only reads 46272, 46273 and 46276 of older files. The capture conversion fills
// kTagThumbnailV3 (50458) from the 16-bit IFD0 preview, the images of IFD0 and of the preview
// directory, and records kCorrectionKeyCalibrated with 1 in kCorrectionInfoMaker (38) when it
// applies the calibration. The reader of a capture keeps kTagSourceFileInfo (50459) on request.

// Sizes of private tag values.
constexpr uint32_t kSettingsXMLRounding = 400000;               // 50457 grows in steps of this
constexpr uint32_t kCachedTilesRounding = 131072;               // 50461 grows in steps of this
constexpr uint32_t kSourceFileInfoLength = 4096;                // 50459: the capture's first bytes
constexpr uint32_t kImageUniqueIDLength = 32;                   // hex digits of ImageUniqueID

// Thumbnail of tag 50458: three 16-bit values (version, width, height) in the file's byte order,
// then width x height x 3 bytes of 8-bit RGB, row by row.
constexpr uint16_t kThumbnailV3Version = 3;
constexpr uint32_t kThumbnailV3HeaderBytes = 6;
constexpr int32_t kThumbnailV3MaxSide = 300;

// Orientation (274) values of quarter turns.
constexpr uint16_t kOrientationNone = 1;
constexpr uint16_t kOrientation90 = 6;
constexpr uint16_t kOrientation180 = 3;
constexpr uint16_t kOrientation270 = 8;

// Maker-note value layouts.
constexpr uint32_t kExposureTimingVariablesCount = 7;           // 15: the seventh / 256 is the sensor temperature
constexpr int32_t kSensorTemperatureAbsent = -274;
constexpr int32_t kFilmCurveAbsent = 6;                         // 34
constexpr uint32_t kSensitivityGainDenominator = 16384;         // 35: numerator = gain x 16384
constexpr uint32_t kCorrectionInfoMaxPairs = 32;                // 38: (key, value) pairs
constexpr int32_t kCorrectionKeyCalibrated = 8192;              // 38: recorded with 1 by the conversion
constexpr uint32_t kHostRevisionMaxLength = 255;                // 40
constexpr uint32_t kDutVariablesCount = 12;                     // 42: a 3-vector, then a 3 x 3 matrix by rows
constexpr uint32_t kDarkCalculationMaxValues = 16;              // 54: triples, the third is a channel's dark value
constexpr uint32_t kCheckSumsMaxCount = 16;                     // 58: [0] = 1, [1] = mask, then high/low words
constexpr uint32_t kMultiHsCount = 192;                         // 59
constexpr uint32_t kImprintBufferLength = 64;                   // 23 and 24 read into one buffer
constexpr int32_t kBlackLevelMax = 65535;                       // 50714 is valid from 1
constexpr int32_t kBlackStandardDeviationMax = 9999;            // 32 is valid from 1
constexpr double kBlackStandardDeviationRMax = 10000;           // 64 is valid from 0

// Raw-correction flags (maker-note 19): one LONG, or two when a bit above 31 is set.
constexpr uint64_t kRawCorrectionAsStored = 0x2000;             // samples read without the calibration block
constexpr uint64_t kRawCorrectionWhiteLevelHalved = uint64_t(1) << 32;   // WhiteLevel holds (white - 1) / 2
