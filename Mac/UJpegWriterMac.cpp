/*
 * Writes a JPEG to a stream row by row with libjpeg and builds the metadata payloads it can carry.
 * BuildExifPayload lays dictionaries out as TIFF directories in memory; BuildIPTCPayload turns one
 * into IIM datasets, and IPTCPropertiesOfDatasets goes the other way through the same table.
 * WriteJpeg takes finished payloads as byte strings, so they must be built first, and an empty one
 * means no segment. The library's output passes through the sDestination callbacks to the stream,
 * and a library error or failed write jumps back into WriteJpeg, which returns -1.
 * ReadTiffStripRow fetches single rows from a TIFF stored in strips.
 */
#include "UJpegWriterMac.h"

#include "UDebugManager.h"
#include "UIPTCHandler.h"
#include "UImageFileDirectory.h"
#include "UMetadataKeys.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace {

using namespace MetadataKey;

// TIFF field type codes. They name the type stored in the file, not that of the C++ value handed
// over: PutReal passes a double for kRational.
constexpr uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kSRational = 10;

// Which dictionary key becomes which tag, and how.
//
//   dictionary  key                    tag     directory  type
//   TIFF        kTIFFDocumentName      269     IFD0       ASCII
//   TIFF        kTIFFMake              271     IFD0       ASCII
//   TIFF        kTIFFModel             272     IFD0       ASCII
//   EXIF        kExifExposureTime      33434   EXIF       RATIONAL
//   EXIF        kExifFNumber           33437   EXIF       RATIONAL
//   EXIF        kExifExposureProgram   34850   EXIF       SHORT
//   EXIF        kExifISOSpeedRatings   34855   EXIF       SHORT[n]
//   EXIF        kExifVersion           36864   EXIF       UNDEFINED[4] (four digits; at least
//                                                               0230 with the EXIF-aux tags)
//   EXIF        kExifDateTimeOriginal  36867   EXIF       ASCII "YYYY:MM:DD hh:mm:ss"
//   EXIF        kExifDateTimeDigitized 36868   EXIF       ASCII "YYYY:MM:DD hh:mm:ss"
//   EXIF        kExifShutterSpeedValue 37377   EXIF       SRATIONAL
//   EXIF        kExifApertureValue     37378   EXIF       RATIONAL
//   EXIF        kExifMaxApertureValue  37381   EXIF       RATIONAL
//   EXIF        kExifSubjectDistance   37382   EXIF       RATIONAL
//   EXIF        kExifMeteringMode      37383   EXIF       SHORT
//   EXIF        kExifFocalLength       37386   EXIF       RATIONAL
//   EXIF-aux    kExifAuxSerialNumber   42033   EXIF       ASCII (body serial number)
//   EXIF-aux    kExifAuxLensModel      42036   EXIF       ASCII
//   GPS         kGPSVersion            0       GPS        BYTE[4] (2.2.0.0 when missing)
//   GPS         kGPSLatitudeRef        1       GPS        ASCII
//   GPS         kGPSLatitude           2       GPS        RATIONAL[3] (degrees, minutes, seconds)
//   GPS         kGPSLongitudeRef       3       GPS        ASCII
//   GPS         kGPSLongitude          4       GPS        RATIONAL[3]
//   GPS         kGPSAltitude           6       GPS        RATIONAL (metres; its sign as ref 5)
//   GPS         kGPSTimeStamp          7, 29   GPS        RATIONAL[3] time, ASCII date
//
// Beside them the writer puts the source's orientation and what readers expect of every EXIF
// segment: resolution and
// YCbCr positioning in IFD0; components configuration, FlashPix version, colour space and the
// pixel size in the EXIF directory.

const sMetadataValue* Find(const tMetadataDictionary* dictionary, const char* key)
{
    // A null dictionary counts as one without the key, so callers can pass on an absent dictionary
    // unchecked. The result points into the dictionary and lives only as long as that entry.
    if (!dictionary)
        return nullptr;
    const auto found = dictionary->find(key);
    return found == dictionary->end() ? nullptr : &found->second;
}

void PutText(CImageFileDirectory& directory, uint16_t tag, const tMetadataDictionary* dictionary, const char* key)
{
    // A missing, non-text or empty value leaves the tag out altogether instead of writing an empty
    // string.
    if (const sMetadataValue* value = Find(dictionary, key); value && value->Text() && !value->Text()->empty())
        directory.SetStringTag(tag, value->Text()->c_str());
}

void PutReal(CImageFileDirectory& directory, uint16_t tag, uint16_t type, const tMetadataDictionary* dictionary,
             const char* key)
{
    const sMetadataValue* value = Find(dictionary, key);
    if (!value)
        return;
    // Reals and integers are both accepted, so a focal length held as the integer 50 is written
    // like 50.0. Any other kind of value writes no tag.
    double number = 0;
    if (value->Real())
        number = *value->Real();
    else if (value->Integer())
        number = double(*value->Integer());
    else
        return;
    // RATIONAL is unsigned, so a negative number is left out. SRATIONAL passes: a shutter speed
    // value of -1, which stands for a two-second exposure, is kept.
    if (type == kRational && number < 0)
        return;
    directory.SetTag(tag, 1, type, &number, false);
}

void PutShort(CImageFileDirectory& directory, uint16_t tag, const tMetadataDictionary* dictionary, const char* key)
{
    const sMetadataValue* value = Find(dictionary, key);
    // The range is checked before the value is narrowed. A value of 65536 is dropped, where the
    // 16-bit field could only have held a wrong number.
    if (value && value->Integer() && *value->Integer() >= 0 && *value->Integer() <= 0xFFFF)
        directory.SetSimpleTag(tag, 1, kShort, uint32_t(*value->Integer()));
}

// "2024-03-05T10:20:30+01:00" becomes "2024:03:05 10:20:30"; a text of another form stays as it is.
std::string ExifDateTime(const std::string& text)
{
    // The length test comes first because the two index tests read up to position 7 and the cuts
    // below up to position 9. A text already in the EXIF form has a colon at position 4 and
    // returns unchanged here.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-')
        return text;
    std::string result = text.substr(0, 4) + ":" + text.substr(5, 2) + ":" + text.substr(8, 2);
    // The time is filled up to whole seconds: "2024-03-05T10:20" gives "2024:03:05 10:20:00", and
    // a bare "2024-03-05" gives "2024:03:05 00:00:00". In a full date-time, whatever follows the
    // seconds is cut off.
    if (text.size() >= 19 && text[10] == 'T')
        result += " " + text.substr(11, 8);
    else if (text.size() >= 16 && text[10] == 'T')
        result += " " + text.substr(11, 5) + ":00";
    else
        result += " 00:00:00";
    return result;
}

void PutDate(CImageFileDirectory& directory, uint16_t tag, const tMetadataDictionary* dictionary, const char* key)
{
    if (const sMetadataValue* value = Find(dictionary, key); value && value->Text() && !value->Text()->empty())
        directory.SetStringTag(tag, ExifDateTime(*value->Text()).c_str());
}

void PutCoordinate(CImageFileDirectory& gps, uint16_t tag, uint16_t referenceTag, const tMetadataDictionary* dictionary,
                   const char* key, const char* referenceKey)
{
    const sMetadataValue* value = Find(dictionary, key);
    const sMetadataValue* reference = Find(dictionary, referenceKey);
    // Value and reference are written together or not at all, since the magnitude alone does not
    // tell north from south or east from west. The reference must be a single character.
    if (!value || !value->Real() || !reference || !reference->Text() || reference->Text()->size() != 1)
        return;
    // The sign is dropped because the hemisphere is carried by the reference tag. 48.8583 becomes
    // 48 degrees; 0.8583 * 60 = 51.498 gives 51 minutes; 0.498 * 60 gives 29.88 seconds.
    const double decimal = std::fabs(*value->Real());
    const double degrees = std::floor(decimal);
    const double minutes = std::floor((decimal - degrees) * 60.0);
    double seconds = ((decimal - degrees) * 60.0 - minutes) * 60.0;
    // Rounding to four decimals removes the floating-point residue of the subtractions before the
    // number is turned into a fraction.
    seconds = std::round(seconds * 10000.0) / 10000.0;
    const double parts[3] = {degrees, minutes, seconds};
    gps.SetTag(tag, 3, kRational, parts, false);
    gps.SetStringTag(referenceTag, reference->Text()->c_str());
}

// The GPS time stamp of an XMP date-time "YYYY-MM-DDThh:mm:ss[.f][zone]" or of "hh:mm:ss".
void PutGPSTime(CImageFileDirectory& gps, const tMetadataDictionary* dictionary)
{
    const sMetadataValue* value = Find(dictionary, kGPSTimeStamp);
    if (!value || !value->Text())
        return;
    const std::string& text = *value->Text();
    const size_t t = text.find('T');
    // Without a 'T' the whole text is taken as the time; otherwise only what follows it is parsed.
    const std::string time = t == std::string::npos ? text : text.substr(t + 1);
    int hours = 0, minutes = 0;
    double seconds = 0;
    // Hours and minutes must both be read, while seconds may be missing and then stay 0. Scanning
    // stops at the first character that is not part of the number, so "10:20:30.5Z" gives 10, 20
    // and 30.5. The bound of 61 lets a leap second through.
    if (std::sscanf(time.c_str(), "%2d:%2d:%lf", &hours, &minutes, &seconds) < 2 || hours < 0 || hours > 23 ||
        minutes < 0 || minutes > 59 || seconds < 0 || seconds >= 61)
        return;
    const double parts[3] = {double(hours), double(minutes), seconds};
    gps.SetTag(7, 3, kRational, parts, false);
    // The date tag is written only when exactly ten characters stand before the 'T', the length of
    // "2024-03-05". A bare time has no 'T', so it yields a time stamp without a date.
    if (t == 10)
        gps.SetStringTag(29, ExifDateTime(text).substr(0, 10).c_str());
}

}   // namespace

// Reads one row of a strip-based TIFF into `line`, which must have room for `rowBytes` bytes.
// False means that the row lies outside the described strips or could not be read in full.
bool ReadTiffStripRow(const CImageFileDirectory& tree, CStream& source, uint32_t row, uint64_t rowBytes,
                      uint8_t* line)
{
    const uint32_t height = tree.GetHeight();
    // A missing rows-per-strip value means one strip for the whole image, and a value larger than
    // the height is cut to it. Zero can then remain only for an image of no height, which the next
    // test refuses before the division.
    const uint32_t rowsPerStrip = tree.GetRowsPerStrip() ? std::min(tree.GetRowsPerStrip(), height) : height;
    if (rowsPerStrip == 0 || rowBytes > UINT32_MAX)
        return false;
    // With 16 rows per strip, row 35 lies in strip 2 and starts 3 rows into it.
    const uint32_t strip = row / rowsPerStrip;
    const uint64_t within = uint64_t(row % rowsPerStrip) * rowBytes;
    // The row must end within its strip's byte count, so a truncated strip fails here instead of
    // yielding bytes of whatever follows it. The sum is formed in 64 bits and cannot wrap, as
    // `rowBytes` was limited to 32 bits above.
    if (strip >= tree.GetStripCount() || within + rowBytes > tree.GetStripByteCount(strip))
        return false;
    // The offset is added in 64 bits and checked before it is narrowed to the 32-bit position
    // ReadAt takes; a wrapped position would read from the wrong place.
    const uint64_t position = uint64_t(tree.GetStripOffset(strip)) + within;
    return position + rowBytes <= UINT32_MAX &&
           source.ReadAt(line, int32_t(rowBytes), uint32_t(position)) == int32_t(rowBytes);
}

// Maps a factor of 0 to 1023 linearly to libjpeg's quality of 1 to 100: 1023 gives 100, 512 gives
// 50, and 0 is raised to 1. Factors outside the range are clamped.
int32_t JpegQualityForFactor(int32_t factor)
{
    const long quality = std::lround(100.0 * factor / 1023.0);
    return int32_t(quality < 1 ? 1 : quality > 100 ? 100 : quality);
}

// Builds the TIFF structure of an EXIF segment without the "Exif" signature, which WriteJpeg puts
// in front. Each dictionary may be null. An empty string means that the stream or a directory
// could not be made or laid out.
std::string BuildExifPayload(const tMetadataDictionary* tiff, const tMetadataDictionary* exif,
                             const tMetadataDictionary* exifAux, const tMetadataDictionary* gps, uint32_t width,
                             uint32_t height, bool srgb, uint16_t orientation)
{
    std::unique_ptr<CStreamDirectMemory> stream(gStreamFactory->NewMemoryStream(65536));
    if (!stream)
        return {};
    stream->SetByteOrder(true);
    std::string payload;
    {
        // The directories work on the memory stream, so it is declared outside this block and
        // outlives them. The payload is copied out before the block ends.
        CImageFileDirectory first(stream.get(), false, false);
        PutText(first, 269, tiff, kTIFFDocumentName);
        PutText(first, 271, tiff, kTIFFMake);
        PutText(first, 272, tiff, kTIFFModel);
        // An orientation outside 1 to 8 writes no tag, so 0 can be passed for "none".
        if (orientation >= 1 && orientation <= 8)
            first.SetSimpleTag(274, 1, kShort, orientation);
        // Given as a ready numerator and denominator, 72/1, where PutReal passes a double; the
        // last argument of SetTag differs accordingly.
        const uint32_t resolution[2] = {72, 1};
        first.SetTag(282, 1, kRational, resolution, true);
        first.SetTag(283, 1, kRational, resolution, true);
        first.SetSimpleTag(296, 1, kShort, 2);
        first.SetSimpleTag(531, 1, kShort, 1);

        CImageFileDirectory* ifd = first.AddSubDirectory(34665);
        if (!ifd)
            return {};
        PutReal(*ifd, 33434, kRational, exif, kExifExposureTime);
        PutReal(*ifd, 33437, kRational, exif, kExifFNumber);
        PutShort(*ifd, 34850, exif, kExifExposureProgram);
        if (const sMetadataValue* isos = Find(exif, kExifISOSpeedRatings); isos && isos->Integers()) {
            std::vector<uint16_t> values;
            // Entries that do not fit a SHORT, and zero or negative ones, are skipped one by one;
            // the tag is left out if none remains.
            for (const int64_t iso : *isos->Integers())
                if (iso > 0 && iso <= 0xFFFF)
                    values.push_back(uint16_t(iso));
            if (!values.empty())
                ifd->SetTag(34855, uint32_t(values.size()), kShort, values.data(), false);
        }
        // The body's serial number and the lens model are tags of EXIF 2.3: a file that holds
        // them says so, whatever older version the dictionary names.
        const auto has = [exifAux](const char* key) {
            // The same test as in PutText, so the version is raised exactly when one of the two
            // tags will be written below.
            const sMetadataValue* value = Find(exifAux, key);
            return value && value->Text() && !value->Text()->empty();
        };
        const bool exif23 = has(kExifAuxSerialNumber) || has(kExifAuxLensModel);
        std::string version = "0230";
        // Four-character digit strings compare like numbers: with a lens model "0221" is replaced
        // by "0230" while "0232" stays. The length test also guarantees the four bytes that the
        // tag reads from `version`.
        if (const sMetadataValue* given = Find(exif, kExifVersion);
            given && given->Text() && given->Text()->size() == 4 && !(exif23 && *given->Text() < "0230"))
            version = *given->Text();
        ifd->SetTag(36864, 4, kUndefined, version.data(), false);
        PutDate(*ifd, 36867, exif, kExifDateTimeOriginal);
        PutDate(*ifd, 36868, exif, kExifDateTimeDigitized);
        const uint8_t components[4] = {1, 2, 3, 0};
        ifd->SetTag(37121, 4, kUndefined, components, false);
        PutReal(*ifd, 37377, kSRational, exif, kExifShutterSpeedValue);
        PutReal(*ifd, 37378, kRational, exif, kExifApertureValue);
        PutReal(*ifd, 37381, kRational, exif, kExifMaxApertureValue);
        PutReal(*ifd, 37382, kRational, exif, kExifSubjectDistance);
        PutShort(*ifd, 37383, exif, kExifMeteringMode);
        PutReal(*ifd, 37386, kRational, exif, kExifFocalLength);
        ifd->SetTag(40960, 4, kUndefined, "0100", false);
        // 1 stands for sRGB and 0xFFFF for uncalibrated, which sends a reader to the embedded
        // profile for any other space.
        ifd->SetSimpleTag(40961, 1, kShort, srgb ? 1 : 0xFFFF);
        ifd->SetSimpleTag(40962, 1, kLong, width);
        ifd->SetSimpleTag(40963, 1, kLong, height);
        PutText(*ifd, 42033, exifAux, kExifAuxSerialNumber);
        PutText(*ifd, 42036, exifAux, kExifAuxLensModel);

        if (gps && !gps->empty()) {
            CImageFileDirectory* directory = first.AddSubDirectory(34853);
            if (!directory)
                return {};
            // Readers require the version in every GPS directory: 2.2.0.0 unless the dictionary
            // names one.
            uint8_t bytes[4] = {2, 2, 0, 0};
            // A shorter array replaces only the leading bytes: {2, 3} gives 2.3.0.0. Entries after
            // the fourth are ignored.
            if (const sMetadataValue* version = Find(gps, kGPSVersion); version && version->Integers())
                for (size_t i = 0; i < 4 && i < version->Integers()->size(); ++i)
                    bytes[i] = uint8_t((*version->Integers())[i]);
            directory->SetTag(0, 4, kByte, bytes, false);
            PutCoordinate(*directory, 2, 1, gps, kGPSLatitude, kGPSLatitudeRef);
            PutCoordinate(*directory, 4, 3, gps, kGPSLongitude, kGPSLongitudeRef);
            if (const sMetadataValue* altitude = Find(gps, kGPSAltitude); altitude && altitude->Real()) {
                // The altitude is stored as a magnitude with its sign in tag 5: -12.5 becomes
                // reference 1, below sea level, and 12.5 metres.
                const double metres = std::fabs(*altitude->Real());
                directory->SetSimpleTag(5, 1, kByte, *altitude->Real() < 0 ? 1 : 0);
                directory->SetTag(6, 1, kRational, &metres, false);
            }
            PutGPSTime(*directory, gps);
        }
        // IFD0 of an EXIF segment holds no image: it is laid out as a plain directory.
        if (!first.Write(true) || !first.WriteAll()) {
            DebugMessage("BuildExifPayload - the EXIF directories cannot be laid out");
            return {};
        }
        // The end reported by the directory limits the copy to the laid-out data; the stream's
        // size serves only when no end is reported.
        const uint32_t end = first.GetEndOfData();
        const uint32_t size = end ? end : stream->GetSize();
        payload.assign(reinterpret_cast<const char*>(stream->GetBlock()), size);
    }
    return payload;
}

namespace {

// IIM datasets of record 2 by dictionary key, with the keys that hold an array of texts; the star
// rating and the XMP-only keys (contact, scene, usage terms) have none.
const struct {
    const char* fKey;
    uint8_t fDataset;
    // Decides reading only: true collects every repetition of the dataset into an array, false
    // keeps the first. BuildIPTCPayload goes by the kind of value it finds instead.
    bool fArray;
} kIPTCDatasets[] = {
    {kIPTCObjectAttributeReference, 4, true},
    {kIPTCObjectName, 5, false},
    {kIPTCSubjectReference, 12, true},
    {kIPTCKeywords, 25, true},
    {kIPTCSpecialInstructions, 40, false},
    {kIPTCDateCreated, 55, false},
    {kIPTCByline, 80, true},
    {kIPTCBylineTitle, 85, true},
    {kIPTCCity, 90, false},
    {kIPTCSubLocation, 92, false},
    {kIPTCProvinceState, 95, false},
    {kIPTCCountryPrimaryLocationCode, 100, false},
    {kIPTCCountryPrimaryLocationName, 101, false},
    {kIPTCOriginalTransmissionReference, 103, false},
    {kIPTCHeadline, 105, false},
    {kIPTCCredit, 110, false},
    {kIPTCSource, 115, false},
    {kIPTCCopyrightNotice, 116, false},
    {kIPTCCaptionAbstract, 120, false},
    {kIPTCWriterEditor, 122, true},
};

}   // namespace

// Gathers the known datasets into a dictionary, or returns null when there are none, which
// BuildIPTCPayload accepts as nothing to write.
std::unique_ptr<tMetadataDictionary> IPTCPropertiesOfDatasets(const CIPTCHandler& datasets)
{
    auto iptc = std::make_unique<tMetadataDictionary>();
    for (const auto& entry : kIPTCDatasets) {
        std::vector<std::string> values;
        // Repetitions are asked for by rising index until an empty value comes back, so an empty
        // dataset also ends the list.
        for (uint32_t index = 0;; ++index) {
            const CTagIPTC tag = datasets.GetTag(entry.fDataset, index);
            if (tag.GetValue().empty())
                break;
            values.push_back(tag.GetValue());
        }
        if (values.empty())
            continue;
        if (entry.fArray)
            (*iptc)[entry.fKey] = sMetadataValue{std::move(values)};
        else
            (*iptc)[entry.fKey] = sMetadataValue{values.front()};
    }
    if (iptc->empty())
        return nullptr;
    return iptc;
}

std::string BuildIPTCPayload(const tMetadataDictionary* iptc)
{
    if (!iptc || iptc->empty())
        return {};
    CIPTCHandler handler;
    handler.AddTag(CTagIPTC(90, "\x1b%G", 1));   // UTF-8
    // The length is given explicitly because the version number starts with a zero byte, which
    // would otherwise end the string.
    handler.AddTag(CTagIPTC(0, std::string("\x00\x04", 2)));
    // The two header datasets above do not count as content. Without this flag, a dictionary
    // holding only empty or unlisted values would still produce a block.
    bool any = false;
    for (const auto& entry : kIPTCDatasets) {
        const sMetadataValue* value = Find(iptc, entry.fKey);
        if (!value)
            continue;
        std::vector<std::string> items;
        if (value->Text())
            items.push_back(*value->Text());
        else if (value->Texts())
            items = *value->Texts();
        for (const std::string& item : items) {
            if (item.empty())
                continue;
            handler.AddTag(CTagIPTC(entry.fDataset, item));
            any = true;
        }
    }
    if (!any)
        return {};
    std::unique_ptr<CStreamDirectMemory> stream(gStreamFactory->NewMemoryStream(65536));
    if (!stream)
        return {};
    handler.WriteTags(*stream, 0);
    // The write position, not the stream's block size, is the length of the datasets just written.
    return std::string(reinterpret_cast<const char*>(stream->GetBlock()), stream->GetPosition());
}

namespace {

// The library hands back only a pointer to its own jpeg_error_mgr. That must stay the first
// member, so that OnError can cast the pointer to this struct and reach fJump.
struct sErrorManager {
    jpeg_error_mgr fManager;
    std::jmp_buf fJump;
};

// As with sErrorManager, the library's struct must stay first, because the callbacks cast
// `info->dest` back to this type.
struct sDestination {
    jpeg_destination_mgr fManager;
    CStream* fStream;
    std::vector<JOCTET> fBuffer;
    bool fFailed = false;
};

// The library requires that error_exit does not return. The message is logged first, then control
// jumps to the setjmp in WriteJpeg, which frees the compressor.
void OnError(j_common_ptr info)
{
    char message[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, message);
    DebugMessage("WriteJpeg - the encoder failed: %s", message);
    std::longjmp(reinterpret_cast<sErrorManager*>(info->err)->fJump, 1);
}

void OnWarning(j_common_ptr info, int level)
{
    // Negative levels are warnings; zero and above are trace messages, which are dropped.
    if (level < 0) {
        char message[JMSG_LENGTH_MAX];
        (*info->err->format_message)(info, message);
        DebugMessage("WriteJpeg - warning: %s", message);
    }
}

// Offers the whole buffer to the encoder. The library calls it at the start, and EmptyBuffer calls
// it again after each flush.
void InitDestination(j_compress_ptr info)
{
    auto* destination = reinterpret_cast<sDestination*>(info->dest);
    destination->fManager.next_output_byte = destination->fBuffer.data();
    destination->fManager.free_in_buffer = destination->fBuffer.size();
}

// Once a write has failed, nothing more is written. The callers turn fFailed into a library error,
// so that the jump happens in one place.
void Flush(sDestination& destination, size_t count)
{
    if (destination.fFailed || count == 0)
        return;
    if (destination.fStream->WriteBytes(destination.fBuffer.data(), int32_t(count)) != 0)
        destination.fFailed = true;
}

boolean EmptyBuffer(j_compress_ptr info)
{
    auto* destination = reinterpret_cast<sDestination*>(info->dest);
    // The whole buffer is written whatever free_in_buffer says: the library calls this only when
    // the buffer is full and does not keep that field current at this point.
    Flush(*destination, destination->fBuffer.size());
    if (destination->fFailed)
        ERREXIT(info, JERR_FILE_WRITE);
    InitDestination(info);
    return TRUE;
}

void TermDestination(j_compress_ptr info)
{
    auto* destination = reinterpret_cast<sDestination*>(info->dest);
    // Only the used part is left to write: with 60000 of 65536 bytes free, that is 5536 bytes.
    Flush(*destination, destination->fBuffer.size() - destination->fManager.free_in_buffer);
    if (destination->fFailed)
        ERREXIT(info, JERR_FILE_WRITE);
}

void WriteSegment(j_compress_ptr info, int marker, const char* signature, size_t signatureSize,
                  const std::string& payload)
{
    // A segment's 16-bit length counts its own two bytes, which leaves 65533 for signature and
    // payload. The six-byte EXIF signature leaves 65527. A larger payload is dropped whole, as
    // cutting it would break its structure, and the image is still written.
    const size_t limit = 65533 - signatureSize;
    if (payload.empty())
        return;
    if (payload.size() > limit) {
        DebugMessage("WriteJpeg - a segment of %zu bytes does not fit one APP%d segment; left out", payload.size(),
                     marker - JPEG_APP0);
        return;
    }
    jpeg_write_m_header(info, marker, unsigned(signatureSize + payload.size()));
    for (size_t i = 0; i < signatureSize; ++i)
        jpeg_write_m_byte(info, static_cast<unsigned char>(signature[i]));
    for (const char byte : payload)
        jpeg_write_m_byte(info, static_cast<unsigned char>(byte));
}

// The IPTC datasets as image resource 1028 of a "Photoshop 3.0" block.
std::string PhotoshopResource(const std::string& iptc)
{
    if (iptc.empty())
        return {};
    // The signature, the resource number 0x0404 (1028) and an empty name padded to two bytes. The
    // explicit length keeps the zero bytes.
    std::string block("8BIM\x04\x04\x00\x00", 8);
    const uint32_t size = uint32_t(iptc.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        block.push_back(char((size >> shift) & 0xFF));
    block += iptc;
    // Resource data is padded to an even length, but the size field keeps the true one: 301 bytes
    // are stored as size 301 followed by 302 bytes, 314 with the 12 bytes in front.
    if (iptc.size() & 1)
        block.push_back('\0');
    return block;
}

}   // namespace

// Returns 0 on success and -1 on failure. After a failure the stream may already hold the part of
// the file flushed until then, which the caller has to discard.
int32_t WriteJpeg(CStream& stream, uint32_t width, uint32_t height, uint32_t components, int32_t quality,
                  const tJpegRowSource& rows, const sJpegMetadata& metadata, eJpegChroma chroma)
{
    if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION ||
        (components != 1 && components != 3)) {
        DebugMessage("WriteJpeg - an image of %u x %u pixels with %u samples cannot be written", width, height,
                     components);
        return -1;
    }
    jpeg_compress_struct info;
    sErrorManager errors;
    sDestination destination;
    destination.fStream = &stream;
    destination.fBuffer.resize(1 << 16);
    std::vector<uint8_t> row(size_t(width) * components);
    // Built ahead of the setjmp, like the row and the output buffer: a longjmp runs no
    // destructors, so an object with one must not be created in the code it can leave.
    const std::string photoshop = PhotoshopResource(metadata.fIPTC);

    // jpeg_std_error fills in every handler, so the two replacements have to follow it.
    info.err = jpeg_std_error(&errors.fManager);
    errors.fManager.error_exit = OnError;
    errors.fManager.emit_message = OnWarning;
    jpeg_create_compress(&info);
    if (setjmp(errors.fJump)) {
        jpeg_destroy_compress(&info);
        return -1;
    }
    // Only the library's part is cleared; clearing the whole struct would destroy the vector and
    // the stream pointer set above.
    std::memset(&destination.fManager, 0, sizeof destination.fManager);
    destination.fManager.init_destination = InitDestination;
    destination.fManager.empty_output_buffer = EmptyBuffer;
    destination.fManager.term_destination = TermDestination;
    info.dest = &destination.fManager;
    info.image_width = width;
    info.image_height = height;
    info.input_components = int(components);
    info.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Derives its settings from the input colour space, which must therefore be set before. It
    // also resets quality, sampling and the JFIF flag, so those are changed only afterwards.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // 4:2:0 is the library's default for colour; full chroma samples every component at 1 x 1.
    if (chroma == eJpegChroma::kFull)
        for (int i = 0; i < info.num_components; ++i)
            info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
    // No JFIF segment when there is an EXIF one: it comes first.
    info.write_JFIF_header = metadata.fExif.empty() ? TRUE : FALSE;
    // Extra markers are accepted only between this call and the first scanline, so all metadata is
    // written here.
    jpeg_start_compress(&info, TRUE);
    static const char kExif[] = "Exif\0";
    static const char kPhotoshop[] = "Photoshop 3.0";
    static const char kXMP[] = "http://ns.adobe.com/xap/1.0/";
    // `sizeof` counts the terminating zero of each signature, which belongs to the format. For
    // EXIF it adds the second of the two zero bytes required after the name.
    WriteSegment(&info, JPEG_APP0 + 1, kExif, sizeof kExif, metadata.fExif);
    WriteSegment(&info, JPEG_APP0 + 13, kPhotoshop, sizeof kPhotoshop, photoshop);
    WriteSegment(&info, JPEG_APP0 + 1, kXMP, sizeof kXMP, metadata.fXMP);
    // The library spreads a profile over several APP2 segments where needed, so the limit in
    // WriteSegment does not apply to it.
    if (!metadata.fICC.empty())
        jpeg_write_icc_profile(&info, reinterpret_cast<const JOCTET*>(metadata.fICC.data()),
                               unsigned(metadata.fICC.size()));
    // jpeg_write_scanlines advances next_scanline, so rows are requested once each, from the top
    // down, and one row buffer is enough.
    while (info.next_scanline < info.image_height) {
        if (!rows(info.next_scanline, row.data())) {
            DebugMessage("WriteJpeg - row %u of the image cannot be read", info.next_scanline);
            // The compressor is destroyed without being finished, so the bytes still in the buffer
            // are not written.
            jpeg_destroy_compress(&info);
            return -1;
        }
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    // This flushes the last bytes through TermDestination. A failed write there still jumps to the
    // error return, so 0 is reached only after every write has succeeded.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return 0;
}
