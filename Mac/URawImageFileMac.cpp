/*
 * Presents an image file of a foreign format as a document and writes pictures made from it. The
 * constructor copies the file's metadata once, and the property getters answer from that copy.
 * Previews come from the preview cache when its file carries the document's GUID, else from the
 * image itself, and stay in memory until the cache is invalidated. The renderer decodes the image,
 * turns it upright, resamples it and hands 16-bit working-space pixels to the development, whose
 * TIFF result is kept or re-encoded as JPEG. Files are written under another name or through a
 * replacing stream, with their metadata.
 */
#include "URawImageFileMac.h"

#include "UCIImageExtras.h"
#include "UColorSyncManagerNG.h"
#include "UColorTempConversion.h"
#include "UDebugManager.h"
#include "UGPSHelper.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "UJpegWriterMac.h"
#include "UKeyCoder.h"
#include "UMetadataKeys.h"
#include "UMutexMac.h"
#include "UProgress.h"
#include "UResultCodes.h"
#include "USetupHandler.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"
#include "USystemHelpers.h"
#include "UXMPData.h"

#include <exiv2/exiv2.hpp>
#include <lcms2.h>
#include <libraw/libraw.h>
#include <tiffio.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace MetadataKey;

// A LibRaw handle opened on a foreign raw file, with the options it was made with.
class CRawFilter {
public:
    // The options are set before the file is opened, and a failed open is recorded in fOpen
    // instead of thrown. The object exists either way, so whoever makes one asks IsOpen before
    // using Raw.
    explicit CRawFilter(const std::string& path, bool draft) : fRaw(std::make_unique<LibRaw>()), fDraft(draft)
    {
        fRaw->imgdata.params.half_size = draft ? 1 : 0;
        fRaw->imgdata.params.use_camera_wb = 1;
        fOpen = fRaw->open_file(path.c_str()) == LIBRAW_SUCCESS;
    }
    bool IsOpen() const { return fOpen; }
    bool IsDraft() const { return fDraft; }
    LibRaw& Raw() { return *fRaw; }

private:
    std::unique_ptr<LibRaw> fRaw;
    bool fDraft = false;
    bool fOpen = false;
};

namespace {
constexpr uint32_t kPreviewSide = 1000;
constexpr int32_t kPreviewFileQuality = 767;   // of 1023

std::string LowerCase(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool EndsWith(const std::string& text, const std::string& end)
{
    // The length test comes first: without it the subtraction would wrap around for a text shorter
    // than the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// LibRaw's XYZ-to-camera matrix: its own table's for the cameras it knows, else the DNG
// ColorMatrix of the file (the one for D65 when there are two); false when it has none.
bool CameraMatrixOf(const libraw_colordata_t& color, double xyzToCamera[9])
{
    // Copies the matrix into the result and tells whether it has an element other than 0. An
    // unfilled matrix therefore leaves zeros in the result until a later candidate overwrites
    // them, and after a false answer the result must not be used.
    const auto take = [&](const float (*matrix)[3]) {
        bool any = false;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                xyzToCamera[r * 3 + c] = matrix[r][c];
                any = any || matrix[r][c] != 0;
            }
        return any;
    };
    if (take(color.cam_xyz))
        return true;
    // Illuminant 21 is D65 in EXIF's numbering. When the second matrix is for D65 it is tried
    // first, otherwise the first one is; the other serves as the fallback if the preferred one is
    // all zeros.
    const int first = color.dng_color[1].illuminant == 21 ? 1 : 0;
    return take(color.dng_color[first].colormatrix) || take(color.dng_color[1 - first].colormatrix);
}

// The neutral temperature (kelvin) and tint slider value of LibRaw's as-shot multipliers,
// through the camera matrix; false when it has either not.
bool NeutralWhiteOf(LibRaw& raw, int32_t& temperature, int32_t& tint)
{
    const libraw_colordata_t& color = raw.imgdata.color;
    const float* mul = color.cam_mul;
    // Written as a negated test so that a NaN multiplier is turned down along with zero and
    // negative ones. Green is the divisor further down, so it must be above 0.
    if (!(mul[0] > 0 && mul[1] > 0 && mul[2] > 0))
        return false;
    double xyzToCamera[9];
    if (!CameraMatrixOf(color, xyzToCamera))
        return false;
    const Matrix3x3 toCamera(xyzToCamera);
    // A matrix that is nearly singular has no usable inverse, and the conversion below is built
    // from the inverse.
    if (std::fabs(toCamera.Determinant()) < 1e-12)
        return false;
    CColorTempConversion conversion(toCamera.Inverse());
    double tintValue = 0;
    // The multipliers are taken relative to green: 512, 256 and 384 become gains of 2.0, 1.0 and
    // 1.5. Only their ratios matter for the white point.
    conversion.GainsToTemperature(temperature, tintValue, true, mul[0] / mul[1], 1.0, mul[2] / mul[1]);
    tint = TintToSliderValue(tintValue);
    return true;
}

// The rectangle of the crop on an extent (y growing upwards).
sCGRect CropRectangle(const tRelativeCrop& crop, const sCGRect& extent)
{
    // The crop counts from the top and the extent from the bottom, so the crop's bottom edge gives
    // the y origin. On an extent of 1000 x 800 at 0, 0, a crop of left 0.1, top 0.25, right 0.6,
    // bottom 0.75 gives x 100, y 200, width 500 and height 400.
    const double w = extent.width, h = extent.height;
    return {std::round(crop.fLeft * w + extent.x), std::round((1.0 - crop.fBottom) * h + extent.y),
            std::round((crop.fRight - crop.fLeft) * w), std::round((crop.fBottom - crop.fTop) * h)};
}

// A file beside the target for writing it whole before it takes the target's name.
std::string TemporaryPathBeside(const std::string& target, int& fd)
{
    // In the same folder, and so on the same file system, the later rename can replace the target
    // in one step. mkstemp writes the chosen name over the X characters, hence the writable,
    // null-terminated copy. The file exists and is open on return: the caller owns both descriptor
    // and file. An empty result means there is neither.
    std::string pattern = target + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = mkstemp(name.data());
    return fd < 0 ? std::string() : std::string(name.data());
}

// The pixels of an 8-bit RGB image into a TIFF file (one strip per row, no compression).
bool WriteTiffPixels(int fd, const std::string& path, const sRGB8Image& image)
{
    // From here the descriptor belongs to the TIFF handle; the path serves libtiff as a name for
    // its messages.
    TIFF* tiff = TIFFFdOpen(fd, path.c_str(), "w");
    if (!tiff)
        return false;
    bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.fWidth) && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.fHeight) &&
              TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3) && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) &&
              TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) && TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
    // The row is widened to size_t before multiplying, because the byte offset in a large image
    // can pass 32 bits. The loop ends at the first row that fails. The cast is needed because
    // libtiff takes a pointer to non-const data, though it is writing from it.
    for (uint32_t row = 0; ok && row < image.fHeight; ++row)
        ok = TIFFWriteScanline(tiff, const_cast<uint8_t*>(image.fPixels.data() + size_t(row) * image.fWidth * 3), row, 0) == 1;
    ok = ok && TIFFWriteDirectory(tiff);
    TIFFClose(tiff);   // closes the descriptor as well
    return ok;
}

// The metadata dictionaries into a written TIFF file: the EXIF payload the JPEG writer lays out
// (its values, without the structure tags of that payload) and the IPTC datasets.
bool AddTiffMetadata(const std::string& path, const tMetadataDictionary& properties, uint32_t width, uint32_t height)
{
    // Gives null for a dictionary that is not there, and the payload builders below are handed
    // that null as it is.
    const auto dictionary = [&](const char* key) -> const tMetadataDictionary* {
        const auto found = properties.find(key);
        return found == properties.end() ? nullptr : found->second.Dictionary();
    };
    try {
        auto image = Exiv2::ImageFactory::open(path);
        if (!image.get())
            return false;
        // Read first, so that the tags libtiff wrote are held in the image and survive
        // writeMetadata; the values added below go on top of them.
        image->readMetadata();
        const std::string exif = BuildExifPayload(dictionary(kTIFFDictionary), dictionary(kExifDictionary),
                                                  dictionary(kExifAuxDictionary), dictionary(kGPSDictionary), width,
                                                  height, true, 0);
        if (!exif.empty()) {
            Exiv2::ExifData decoded;
            Exiv2::ExifParser::decode(decoded, reinterpret_cast<const Exiv2::byte*>(exif.data()), uint32_t(exif.size()));
            Exiv2::ExifData& target = image->exifData();
            for (const Exiv2::Exifdatum& datum : decoded) {
                const std::string group = datum.groupName();
                // Of the main directory's tags only document name (269), make (271) and model
                // (272) are taken over. A size or strip tag from the payload would contradict the
                // pixels already in the file. Groups other than the main directory pass whole.
                if (group == "Image" && datum.tag() != 269 && datum.tag() != 271 && datum.tag() != 272)
                    continue;   // the TIFF's own structure stays libtiff's
                target[datum.key()] = datum.value();
            }
        }
        const std::string iptc = BuildIPTCPayload(dictionary(kIPTCDictionary));
        if (!iptc.empty()) {
            Exiv2::IptcData decoded;
            if (Exiv2::IptcParser::decode(decoded, reinterpret_cast<const Exiv2::byte*>(iptc.data()), uint32_t(iptc.size())) == 0)
                image->setIptcData(decoded);
        }
        image->writeMetadata();
        return true;
    } catch (const std::exception& e) {
        // Exiv2 reports files it cannot read or write by exceptions. They end here as false, on
        // which the callers delete the temporary file and leave the target as it was.
        DebugMessage("CRawImageFileMac - the metadata of %s were not written: %s", path.c_str(), e.what());
        return false;
    }
}

void InsertDictionary(tMetadataDictionary& into, const char* key, tMetadataDictionary&& dictionary)
{
    // An empty dictionary is not entered, so a lookup for its key finds nothing, and a set of
    // properties without content stays empty as a whole.
    if (!dictionary.empty())
        into[key] = sMetadataValue{std::make_shared<tMetadataDictionary>(std::move(dictionary))};
}
}   // namespace

// ---- Construction ----

CRawImageFileMac::CRawImageFileMac(const CFileSpec& fileSpec, std::shared_ptr<CRawFilter> rawFilter)
    : CRawImageFile(fileSpec, true, kRawDocumentForeign), fRawFilter(std::move(rawFilter))
{
    if (std::unique_ptr<CImageSource> source = OpenImageSource()) {
        fProperties = std::make_unique<tMetadataDictionary>(source->CopyProperties());
        int32_t width = int32_t(GetPropertyInt("", kPixelWidth));
        int32_t height = int32_t(GetPropertyInt("", kPixelHeight));
        // Orientations 5 to 8 include a quarter turn, so the stored size is the upright one: 4000
        // x 3000 with orientation 6 is kept as 3000 x 4000.
        if (GetPropertyInt("", kOrientation) > 4)
            std::swap(width, height);
        SetForeignSize(width, height);
    }
    // Has to come after the properties are filled, since the IPTC import reads them. Called from
    // the constructor, it runs this class's version even for an object of a derived class.
    ReadXMPData();
}

CRawImageFileMac::~CRawImageFileMac() = default;

std::unique_ptr<CRawImageFileMac> CreateForeignImageFile(const CFileSpec& fileSpec)
{
    const std::string path = fileSpec.GetPath();
    const size_t slash = path.rfind('/');
    const std::string name = LowerCase(slash == std::string::npos ? path : path.substr(slash + 1));
    // Settled by the name before the file is touched: hidden files and PDF documents are no images
    // here. The name is in lower case by now, so ".PDF" is caught too.
    if (name.empty() || name[0] == '.' || EndsWith(name, ".pdf"))
        return nullptr;
    // A trial opening that turns down unreadable and incomplete files. The source is not passed
    // on: the document opens its own in the constructor.
    std::unique_ptr<CImageSource> source = CImageSource::Create(path);
    if (!source || !source->IsComplete())
        return nullptr;
    auto document = std::make_unique<CRawImageFileMac>(fileSpec);
    // A document that holds no image is none for the browser.
    if (!document->ContainsRawData())
        return nullptr;
    return document;
}

// ---- Properties ----

std::unique_ptr<CImageSource> CRawImageFileMac::OpenImageSource() const
{
    std::unique_ptr<CImageSource> source = CImageSource::Create(GetPath());
    return source && source->IsComplete() ? std::move(source) : nullptr;
}

// The result points into the document's own copy of the properties; the caller does not own it. A
// file whose source could not be opened has no properties, and every lookup then gives null.
const tMetadataDictionary* CRawImageFileMac::GetPropertyDictionary(const char* key) const
{
    if (!fProperties || !key)
        return nullptr;
    const auto found = fProperties->find(key);
    return found == fProperties->end() ? nullptr : found->second.Dictionary();
}

const sMetadataValue* CRawImageFileMac::FindProperty(const char* dictionaryKey, const char* key) const
{
    // An empty or null dictionary key means the top level, where values such as the pixel width
    // lie: GetPropertyInt("", kPixelWidth) looks there.
    const tMetadataDictionary* dictionary =
        dictionaryKey && *dictionaryKey ? GetPropertyDictionary(dictionaryKey) : fProperties.get();
    if (!dictionary || !key)
        return nullptr;
    const auto found = dictionary->find(key);
    return found == dictionary->end() ? nullptr : &found->second;
}

std::string CRawImageFileMac::GetPropertyString(const char* dictionaryKey, const char* key) const
{
    // Text is returned as it is and numbers as whole numbers; a real loses its fraction, so 2.8
    // gives "2". An absent value and one of another type both give an empty string.
    const sMetadataValue* value = FindProperty(dictionaryKey, key);
    if (!value)
        return {};
    if (value->Text())
        return *value->Text();
    if (value->Integer())
        return std::to_string(int32_t(*value->Integer()));
    if (value->Real())
        return std::to_string(int32_t(*value->Real()));
    return {};
}

double CRawImageFileMac::GetPropertyDouble(const char* dictionaryKey, const char* key) const
{
    // The real value is tried first and the integer second, the reverse of GetPropertyInt. An
    // absent value gives 0, which the caller cannot tell from a stored 0.
    const sMetadataValue* value = FindProperty(dictionaryKey, key);
    if (value && value->Real())
        return *value->Real();
    if (value && value->Integer())
        return double(*value->Integer());
    return 0;
}

int64_t CRawImageFileMac::GetPropertyInt(const char* dictionaryKey, const char* key) const
{
    const sMetadataValue* value = FindProperty(dictionaryKey, key);
    if (value && value->Integer())
        return *value->Integer();
    // Converting a double outside the range of int64_t is undefined in C++. The limit lies just
    // below 2^63, about 9.22e18; NaN, infinity and larger values give 0.
    if (value && value->Real() && std::isfinite(*value->Real()) && std::fabs(*value->Real()) < 9.2e18)
        return int64_t(*value->Real());
    return 0;
}

// ---- The virtual operations ----

int16_t CRawImageFileMac::Close()
{
    // There is nothing to release: the document keeps no image source between calls. The methods
    // that need one get it from OpenImageSource and drop it when they are done, so Open has
    // nothing to prepare either.
    return 0;
}

int16_t CRawImageFileMac::Open(bool)
{
    return 0;
}

bool CRawImageFileMac::ContainsRawData()
{
    return GetStoredWidth() > 0;
}

std::string CRawImageFileMac::GetDateTimeOriginal()
{
    return GetPropertyString(kExifDictionary, kExifDateTimeOriginal);
}

std::string CRawImageFileMac::GetDateTimeDigitized()
{
    return GetPropertyString(kExifDictionary, kExifDateTimeDigitized);
}

// Shared by exposure time, aperture number and focal length. A value that is missing, negative,
// NaN or infinite gives 0, so the scaling is called with positive finite numbers only.
uint32_t CRawImageFileMac::GetFraction(const char* key) const
{
    const double value = GetPropertyDouble(kExifDictionary, key);
    return value > 0 && std::isfinite(value) ? ScaleToFraction(value) : 0;
}

uint32_t CRawImageFileMac::GetExposureTime()
{
    return GetFraction(kExifExposureTime);
}

uint32_t CRawImageFileMac::GetFNumber()
{
    return GetFraction(kExifFNumber);
}

uint32_t CRawImageFileMac::GetFocalLength()
{
    return GetFraction(kExifFocalLength);
}

// Three kinds of answer: 0 for infinity, -1 for a distance that is missing, stored as 0 or not a
// number, and otherwise the distance itself. The limit is the largest 32-bit value, which EXIF
// uses for infinity. A floating-point infinity passes the same test and gives 0 as well.
double CRawImageFileMac::GetSubjectDistance()
{
    const double distance = GetPropertyDouble(kExifDictionary, kExifSubjectDistance);
    if (distance >= 4294967295.0)
        return 0;   // infinity
    return distance == 0 || !std::isfinite(distance) ? -1 : distance;
}

double CRawImageFileMac::GetMaxAperture()
{
    return GetPropertyDouble(kExifDictionary, kExifMaxApertureValue);
}

int32_t CRawImageFileMac::GetExposureProgram()
{
    return int32_t(GetPropertyInt(kExifDictionary, kExifExposureProgram));
}

int32_t CRawImageFileMac::GetMeteringMode()
{
    return int32_t(GetPropertyInt(kExifDictionary, kExifMeteringMode));
}

bool CRawImageFileMac::IsPreviewCached()
{
    return fPreviewImage != nullptr;
}

int32_t CRawImageFileMac::GetISO()
{
    const sMetadataValue* value = FindProperty(kExifDictionary, kExifISOSpeedRatings);
    if (!value)
        return 0;
    // The speed may be stored as a list, of which the first entry counts, or as a single integer.
    // An empty list gives 0, like a missing value.
    if (value->Integers())
        return value->Integers()->empty() ? 0 : int32_t(value->Integers()->front());
    return value->Integer() ? int32_t(*value->Integer()) : 0;
}

void CRawImageFileMac::InvalidateCache()
{
    // The next GetPreviewImage(true) loads the preview again. Pointers got from GetPreviewImage
    // before this call no longer hold.
    fPreviewImage.reset();
    CRawImageFile::InvalidateCache();
}

int32_t CRawImageFileMac::ReadSettings()
{
    const int32_t result = CRawImageFile::ReadSettings();
    // Settings that were read are kept as they are. Only a document without one gets the initial
    // setting made below, and the result of the base class's reading is returned in both cases.
    if (GetHeldSettingCount() > 0)
        return result;
    auto* setting = new CHistoryEntry;
    auto* correction = new CImageCorrection;
    auto* description = new CImageDescription;
    setting->SetImageCorrection(correction);
    setting->SetImageDescription(description);
    // The application's default adjustments, when it has them.
    if (gSetupHandler)
        gSetupHandler->ApplySetting(gSetupHandler->GetCurrentSettingId(), correction, description);
    setting->SetUserName("Initial");
    // The order of the steps decides which value stays: the application's defaults first, then the
    // values for images that are not raw, then the file's own neutral white and a sharpening
    // amount of 0.
    correction->SetNonRawDefaults();
    GetRawPreviewFilter();   // the neutral white of a raw file
    // The two neutral values are filled in by GetRawPreviewFilter as it opens a raw file, so that
    // call has to come before they are read. Without a raw file they stay as they were.
    correction->SetColorTemperature(fNeutralTemperature);
    correction->SetTint(TintFromSliderValue(fNeutralTint));
    correction->SetUSMAmount(0);
    AddSetting(setting, -1);
    // No setting was held before, so the new one is the first.
    SetCurrentSettingIndex(0);
    return result;
}

int32_t CRawImageFileMac::WriteSettings()
{
    return CRawImageFile::WriteSettings();
}

bool CRawImageFileMac::GetPreviewDimensions(int32_t& width, int32_t& height)
{
    // Answers from the preview in memory and does not load one. On false, width and height are
    // left untouched.
    if (!fPreviewImage)
        return false;
    width = int32_t(fPreviewImage->fWidth);
    height = int32_t(fPreviewImage->fHeight);
    return true;
}

uint16_t* CRawImageFileMac::CorrectedPreviewImage(CImageCorrection*, CImageData*, int32_t& width, int32_t& height)
{
    // The correction and the image data are not used: the samples are those of the stored preview.
    // On null, width and height are not set.
    const sRGB8Image* preview = GetPreviewImage(true);
    if (!preview || preview->fPixels.empty())
        return nullptr;
    width = int32_t(preview->fWidth);
    height = int32_t(preview->fHeight);
    // The caller gets the array and has to delete it with delete[]. Shifting by 6 takes 8-bit
    // values into a 14-bit range: 255 becomes 16320.
    auto* samples = new uint16_t[preview->fPixels.size()];
    for (size_t i = 0; i < preview->fPixels.size(); ++i)
        samples[i] = uint16_t(preview->fPixels[i] << 6);
    return samples;
}

int32_t CRawImageFileMac::CollectMetadata(CImageFileDirectory* directory, int32_t width, int32_t height)
{
    return CRawImageFile::CollectMetadata(directory, width, height);
}

bool CRawImageFileMac::ReadXMPData()
{
    // Not through GetXMPData, which reads on demand.
    CXMPData* xmp = ExchangeXMPData(nullptr);
    // The exchange above took the held object out; a document that has none gets a new one. It
    // goes back right away, since the base class's reading and the calls below expect the document
    // to hold it.
    if (!xmp)
        xmp = new CXMPData;
    ExchangeXMPData(xmp);
    std::unique_ptr<CStream> sidecar(OpenSidecarStream(true));
    // A sidecar takes precedence over the IPTC values inside the image. Even an empty one keeps
    // them from being imported.
    if (sidecar) {
        // An empty sidecar holds nothing to read.
        if (sidecar->GetSize() > 0)
            return CRawImageFile::ReadXMPData();
        return xmp->HasAnyProperty();
    }
    // Reached only without a sidecar: the XMP data are then filled from the IPTC dictionary copied
    // by the constructor.
    ImportIPTCProperties(xmp, GetPropertyDictionary(kIPTCDictionary));
    return xmp->HasAnyProperty();
}

int32_t CRawImageFileMac::WriteXMPData(bool mergeCollected)
{
    return CRawImageFile::WriteXMPData(mergeCollected);
}

std::string CRawImageFileMac::GetXMPPacket(bool mergeCollected)
{
    return CRawImageFile::GetXMPPacket(mergeCollected);
}

CGPSHelper* CRawImageFileMac::GetGPSHelper()
{
    if (fGPSLookedUp)
        return fGPS.get();
    // Set before the search, so that a file without GPS data is looked up once and later calls
    // return null at once.
    fGPSLookedUp = true;
    if (!GetPropertyDictionary(kGPSDictionary))
        return nullptr;
    fGPS = std::make_unique<CGPSHelper>(nullptr);
    double altitude = GetPropertyDouble(kGPSDictionary, kGPSAltitude);
    // A reference of 1 means below sea level, with the height stored as a positive number: 12
    // becomes -12. An altitude that is already negative keeps its sign.
    if (GetPropertyInt(kGPSDictionary, kGPSAltitudeRef) == 1 && altitude > 0)
        altitude = -altitude;
    fGPS->fAltitude = altitude;
    const auto letter = [&](const char* key) {
        const std::string text = GetPropertyString(kGPSDictionary, key);
        // A missing hemisphere letter is passed on as a blank.
        return text.empty() ? ' ' : text[0];
    };
    fGPS->fLongitude.SetDecimal(GetPropertyDouble(kGPSDictionary, kGPSLongitude), letter(kGPSLongitudeRef));
    fGPS->fLatitude.SetDecimal(GetPropertyDouble(kGPSDictionary, kGPSLatitude), letter(kGPSLatitudeRef));
    const std::string stamp = GetPropertyString(kGPSDictionary, kGPSTimeStamp);
    int hours = 0, minutes = 0, seconds = 0;
    // Each field takes at most two digits, and what follows the seconds is ignored: "12:34:56.78"
    // gives 12, 34, 56. Unless three numbers are found, the time is not set.
    if (std::sscanf(stamp.c_str(), "%2d:%2d:%2d", &hours, &minutes, &seconds) == 3)
        fGPS->SetTime(hours, minutes, seconds);
    return fGPS.get();
}

std::string CRawImageFileMac::GetSerialNumber()
{
    return GetPropertyString(kExifAuxDictionary, kExifAuxSerialNumber);
}

std::string CRawImageFileMac::GetModel()
{
    return GetPropertyString(kTIFFDictionary, kTIFFModel);
}

std::string CRawImageFileMac::GetLensModel()
{
    return GetPropertyString(kExifAuxDictionary, kExifAuxLensModel);
}

// Does not open the raw file itself. The as-shot values are there once GetRawPreviewFilter has
// read them, so a caller that needs them calls that first, as SettingWhite does.
void CRawImageFileMac::GetNeutralWhite(double& temperature, double& tint)
{
    temperature = fNeutralTemperature;
    tint = fNeutralTint;
}

std::string CRawImageFileMac::CreateGUID()
{
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of the usual UUID form and the terminating null.
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

bool CRawImageFileMac::IsPreviewStored()
{
    return OpenCachedPreviewSource() != nullptr;
}

int32_t CRawImageFileMac::UnsupportedOperation()
{
    return CRawImageFile::UnsupportedOperation();
}

// ---- Raw filters ----

CRawFilter* CRawImageFileMac::GetRawFilter()
{
    // A filter given to the constructor or opened earlier is used again. For a file that is not
    // raw the result is null, and so it is after a failed opening, which is not remembered: the
    // next call tries again. The document keeps its share of the filter, and the caller gets a
    // plain pointer.
    if (!fRawFilter) {
        std::unique_ptr<CImageSource> source = OpenImageSource();
        if (source && source->GetFormat() == CImageSource::kFormatRaw) {
            auto filter = std::make_shared<CRawFilter>(GetPath(), false);
            if (filter->IsOpen())
                fRawFilter = filter;
            else
                DebugMessage("Exception when creating raw filter for %s", GetPath().c_str());
        }
    }
    return fRawFilter.get();
}

CRawFilter* CRawImageFileMac::GetRawPreviewFilter()
{
    if (!fRawPreviewFilter) {
        std::unique_ptr<CImageSource> source = OpenImageSource();
        if (source && source->GetFormat() == CImageSource::kFormatRaw) {
            // Scale factor min(1, 1 / s): half size once the file is twice the preview or more.
            const int32_t s = std::max(GetStoredWidth(), GetStoredHeight()) / int32_t(kPreviewSide);
            // The division above is between integers: a longer side of 1999 gives 1 and the full
            // size, 2000 gives 2 and half size, 6000 gives 6 and half size as well.
            auto filter = std::make_shared<CRawFilter>(GetPath(), s >= 2);
            if (filter->IsOpen()) {
                fRawPreviewFilter = filter;
                int32_t temperature = 0, tint = 0;
                // The neutral white is read here, as a by-product of the first successful opening.
                // ReadSettings and SettingWhite rely on this effect. When it cannot be worked out,
                // the earlier values stay.
                if (NeutralWhiteOf(filter->Raw(), temperature, tint)) {
                    fNeutralTemperature = temperature;
                    fNeutralTint = tint;
                }
            } else {
                DebugMessage("Exception when creating raw preview filter for %s", GetPath().c_str());
            }
        }
    }
    return fRawPreviewFilter.get();
}

// Pointers got from the two getters must not be used after this. The next request opens the file
// anew; the neutral white already read is kept.
void CRawImageFileMac::ReleaseFilters()
{
    fRawFilter.reset();
    fRawPreviewFilter.reset();
}

// ---- Previews ----

std::unique_ptr<CImageSource> CRawImageFileMac::OpenCachedPreviewSource()
{
    if (!gPreviewCacheController)
        return nullptr;
    // The cache finds a preview through the sidecar, so a document without one has no cached
    // preview.
    std::unique_ptr<CStream> sidecar(OpenSidecarStream(true));
    if (!sidecar)
        return nullptr;
    const CFileSpec spec = gPreviewCacheController->GetPreviewSpec(sidecar.get(), false, false);
    sidecar.reset();
    if (spec.GetFullPath().empty() || !gStreamFactory || !gStreamFactory->Exists(spec))
        return nullptr;
    std::unique_ptr<CImageSource> source = CImageSource::Create(spec.GetFullPath());
    if (!source || !source->IsComplete())
        return nullptr;
    // The preview's document name must be this document's GUID, which MakeMetadataProperties
    // writes there. A file found by way of the sidecar but made for another document is thus not
    // taken. A document without a GUID matches nothing.
    const std::string guid = GetStoredGUID();
    const tMetadataDictionary properties = source->CopyProperties();
    const auto tiff = properties.find(kTIFFDictionary);
    const tMetadataDictionary* dictionary = tiff == properties.end() ? nullptr : tiff->second.Dictionary();
    // Without a TIFF dictionary this iterator belongs to no container. The condition below asks
    // for the dictionary before it looks at the iterator, and that order must stay.
    const auto name = dictionary ? dictionary->find(kTIFFDocumentName) : tMetadataDictionary::const_iterator();
    if (guid.empty() || !dictionary || name == dictionary->end() || !name->second.Text() || *name->second.Text() != guid)
        return nullptr;
    return source;
}

bool CRawImageFileMac::LoadCachedPreview()
{
    if (!gPreviewCacheController)
        return false;
    {
        // The block closes the sidecar stream before a preview is opened or rendered. It also ends
        // the attempt early for a document the cache has no place for, so that nothing is rendered
        // for it.
        std::unique_ptr<CStream> sidecar(OpenSidecarStream(true));
        if (!sidecar)
            return false;
        if (gPreviewCacheController->GetPreviewSpec(sidecar.get(), false, false).GetFullPath().empty())
            return false;
    }
    std::unique_ptr<CImageSource> source = OpenCachedPreviewSource();
    if (!source) {
        // Missing, or made for another document: rendered again for this one, under a new name,
        // so that the other document's file is left as it is.
        CImageSetting* setting = CurrentSetting();
        gPreviewCacheController->StorePreview(*this, setting ? setting->GetImageCorrection() : nullptr,
                                              setting ? setting->GetImageDescription() : nullptr, true, nullptr);
        // The result of storing is judged by opening the preview again, which repeats the GUID
        // check. There is one attempt; if it yields no usable file, the caller falls back to the
        // image itself.
        source = OpenCachedPreviewSource();
    }
    if (!source)
        return false;
    auto image = std::make_unique<sRGB8Image>();
    // Decoded into a separate image, so that a failure halfway leaves no partial preview in the
    // document.
    if (!source->Decode(*image))
        return false;
    fPreviewImage = std::move(image);
    return true;
}

const sRGB8Image* CRawImageFileMac::GetPreviewImage(bool decode)
{
    // Three sources in order: the preview in memory, the cached file, and a reduction of the image
    // itself to the preview side. Without decode only the first is asked. The pointer belongs to
    // the document and holds until InvalidateCache. A failure is not remembered, so the next
    // request tries again.
    if (!fPreviewImage && decode) {
        if (!LoadCachedPreview()) {
            if (std::unique_ptr<CImageSource> source = OpenImageSource()) {
                auto image = std::make_unique<sRGB8Image>();
                if (source->CreatePreview(kPreviewSide, *image))
                    fPreviewImage = std::move(image);
            }
        }
    }
    if (!fPreviewImage)
        return nullptr;
    *PreviewRequestedFlag() = true;
    return fPreviewImage.get();
}

std::unique_ptr<tMetadataDictionary> CRawImageFileMac::MakeMetadataProperties(bool withDocumentName)
{
    auto properties = std::make_unique<tMetadataDictionary>();
    tMetadataDictionary tiff;
    if (withDocumentName) {
        // The document name is what OpenCachedPreviewSource compares with the GUID, so it is asked
        // for when the file goes into the preview cache and left out of other files.
        if (const std::string guid = GetStoredGUID(); !guid.empty())
            tiff[kTIFFDocumentName] = sMetadataValue{guid};
    }
    // From the file's TIFF dictionary only make and model are copied. Its orientation, for one, is
    // not, as it belongs to the source's pixels and not to the ones about to be written.
    for (const char* key : {kTIFFMake, kTIFFModel})
        if (const sMetadataValue* value = FindProperty(kTIFFDictionary, key))
            tiff[key] = *value;
    InsertDictionary(*properties, kTIFFDictionary, std::move(tiff));
    // These are copied whole. The copy is needed because InsertDictionary empties what it is
    // given, while the document goes on using its own.
    for (const char* key : {kExifDictionary, kExifAuxDictionary, kGPSDictionary})
        if (const tMetadataDictionary* dictionary = GetPropertyDictionary(key))
            InsertDictionary(*properties, key, tMetadataDictionary(*dictionary));
    // Taken from the XMP data and not from the IPTC dictionary read with the file, so that what
    // the XMP data hold now is what gets written.
    if (std::unique_ptr<tMetadataDictionary> iptc = ExportIPTCProperties(GetXMPData()))
        InsertDictionary(*properties, kIPTCDictionary, std::move(*iptc));
    if (properties->empty())
        return nullptr;
    return properties;
}

namespace {
// Writes the image with the dictionaries (and the ICC profile its pixels are in, none for
// sRGB) as a JPEG through a replacing stream.
int32_t WriteJpegFile(const CFileSpec& target, const sRGB8Image& image, const tMetadataDictionary* properties,
                      int32_t quality, const std::string& icc = {}, const std::string& xmp = {})
{
    if (!gStreamFactory)
        return kErrFailed;
    const auto dictionary = [&](const char* key) -> const tMetadataDictionary* {
        if (!properties)
            return nullptr;
        const auto found = properties->find(key);
        return found == properties->end() ? nullptr : found->second.Dictionary();
    };
    sJpegMetadata metadata;
    // The flag before the last argument says that the pixels are sRGB, which here means that no
    // ICC profile came with them.
    metadata.fExif = BuildExifPayload(dictionary(kTIFFDictionary), dictionary(kExifDictionary),
                                      dictionary(kExifAuxDictionary), dictionary(kGPSDictionary), image.fWidth,
                                      image.fHeight, icc.empty(), 0);
    metadata.fIPTC = BuildIPTCPayload(dictionary(kIPTCDictionary));
    metadata.fICC = icc;
    metadata.fXMP = xmp;
    std::unique_ptr<CReplacingStream> out(gStreamFactory->NewReplacingStream(target));
    if (!out)
        return kErrFailed;
    // The JPEG writer asks for rows by number and gives the buffer for one row of width x 3 bytes.
    // The image is captured by reference and has to outlive the WriteJpeg call.
    const auto rows = [&](uint32_t row, uint8_t* samples) {
        std::copy_n(image.fPixels.data() + size_t(row) * image.fWidth * 3, size_t(image.fWidth) * 3, samples);
        return true;
    };
    // Commit is reached only after the whole JPEG was written. After a failure the stream is
    // discarded, so that a partial file does not take the target's place.
    if (WriteJpeg(*out, image.fWidth, image.fHeight, 3, JpegQualityForFactor(quality), rows, metadata) != 0) {
        out->Discard();
        return kErrFailed;
    }
    return out->Commit() == 0 ? 0 : kErrFailed;
}

int32_t WriteTiffFile(const CFileSpec& target, const sRGB8Image& image, const tMetadataDictionary* properties)
{
    const std::string path = target.GetFullPath();
    int fd = -1;
    const std::string temporary = TemporaryPathBeside(path, fd);
    if (temporary.empty()) {
        DebugMessage("CRawImageFileMac - no temporary file beside %s", path.c_str());
        return kErrFailed;
    }
    // Pixels, metadata, rename, in this order: each step runs only if the one before it worked,
    // and the target's name is taken last. Until then a file already under that name is unchanged.
    bool ok = WriteTiffPixels(fd, temporary, image);
    if (ok && properties)
        ok = AddTiffMetadata(temporary, *properties, image.fWidth, image.fHeight);
    if (ok)
        ok = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Also reached when the rename itself failed; the temporary file still lies beside the
        // target then and would stay there.
        unlink(temporary.c_str());
        DebugMessage("CRawImageFileMac - the TIFF file %s was not written", path.c_str());
        return kErrFailed;
    }
    return 0;
}
}   // namespace

int32_t CRawImageFileMac::WritePreviewFile(const CFileSpec& fileSpec)
{
    const sRGB8Image* preview = GetPreviewImage(true);
    if (!preview)
        return kErrFailed;
    tCIImageRef image = CCIImage::FromRGB8(preview->fPixels.data(), int32_t(preview->fWidth),
                                           int32_t(preview->fHeight), size_t(preview->fWidth) * 3);
    if (!image)
        return kErrFailed;
    sCGRect extent = image->Extent();
    CImageSetting* setting = CurrentSetting();
    const CImageDescription* description = setting ? setting->GetImageDescription() : nullptr;
    // Turned before cropping, because the crop's fractions refer to the turned image. Turning
    // changes the extent, so it has to be fetched again for the crop rectangle.
    if (description && description->GetRotation() != 0) {
        image = image->ImageByRotating(float(description->GetRotation()), false);
        extent = image->Extent();
    }
    const tRelativeCrop crop = description ? description->GetRelativeCrop() : FullRelativeCrop();
    const sCGRect rect = CropRectangle(crop, extent);
    // Negated so that NaN in a side fails too. 65535 is the largest side a JPEG file can state;
    // the same limit is applied here to TIFF files, as the format is chosen later.
    if (!(rect.width >= 1 && rect.height >= 1 && rect.width <= 65535 && rect.height <= 65535)) {
        DebugMessage("CRawImageFileMac::WritePreviewFile - the crop of %s is empty", GetPath().c_str());
        return kErrFailed;
    }
    // Rendered as alpha-first pixels, then taken down to RGB (the image is opaque).
    const int32_t width = int32_t(rect.width), height = int32_t(rect.height);
    std::vector<uint8_t> argb(size_t(width) * size_t(height) * 4);
    image->ImageByCroppingToRect(rect)->DrawOnData(argb.data(), width * 4, rect);
    sRGB8Image out;
    out.fWidth = uint32_t(width);
    out.fHeight = uint32_t(height);
    out.fPixels.resize(size_t(width) * size_t(height) * 3);
    // Skips the alpha byte at the start of each pixel: for pixel 2, bytes 9 to 11 of the source go
    // to bytes 6 to 8 of the result.
    for (size_t i = 0, n = size_t(width) * size_t(height); i < n; ++i)
        std::copy_n(&argb[i * 4 + 1], 3, &out.fPixels[i * 3]);

    // Without the document name, since this file goes where the caller wants it and is not looked
    // up by GUID.
    const std::unique_ptr<tMetadataDictionary> properties = MakeMetadataProperties(false);
    // The extension in any case: a ".JPG" name holds JPEG data, never TIFF.
    if (LowerCase(GetFileExtension(fileSpec.GetFullPath())) == "jpg")
        return WriteJpegFile(fileSpec, out, properties.get(), kPreviewFileQuality);
    return WriteTiffFile(fileSpec, out, properties.get());
}

// ---- The foreign-image renderer ----

namespace {
// The working space of the development, which a foreign image is handed in.
constexpr const char* kWorkingProfileFile = "Quellmarin RGB";
constexpr uint32_t kICCProfileTag = 34675;   // the TIFF tag of an embedded profile

// Area-average resampling of 8-bit RGB to exactly width x height 16-bit values (each sample
// times 257): every output pixel is the mean of the source area it covers, weighing the source
// pixels it covers in part by their share. Enlarging repeats the pixels it falls on.
struct sSpan {
    uint32_t fFirst = 0;
    std::vector<float> fWeights;   // for fFirst, fFirst + 1, ...; summing to 1
};

// Works out one axis of the resampling. From 3 pixels to 2 each output covers 1.5 source pixels:
// the first starts at 0 with weights 0.667 and 0.333, the second at 1 with 0.333 and 0.667. From 2
// to 4, the second output covers 0.5 to 1 and takes pixel 0 with weight 1. The source length must
// be at least 1, as the last index is from - 1.
std::vector<sSpan> AreaSpans(uint32_t from, uint32_t to)
{
    std::vector<sSpan> spans(to);
    const double step = double(from) / to;
    for (uint32_t i = 0; i < to; ++i) {
        const double start = i * step, end = std::min(double(from), (i + 1) * step);
        sSpan& span = spans[i];
        span.fFirst = std::min(from - 1, uint32_t(start));
        for (uint32_t x = span.fFirst; x < from && x < end; ++x)
            span.fWeights.push_back(float((std::min(end, x + 1.0) - std::max(start, double(x))) / (end - start)));
        // Rounding at the edge can leave a span that covers nothing. It then takes its first pixel
        // whole, so that the weights still sum to 1.
        if (span.fWeights.empty())
            span.fWeights.push_back(1.0f);
    }
    return spans;
}

std::vector<uint16_t> ResampleTo16(const sRGB8Image& image, uint32_t width, uint32_t height)
{
    // The mean over an area splits into one along each axis. For every output row the source rows
    // are first blended into a single row of floats, which is then reduced across. Thus only one
    // row of intermediate values is needed, and the spans of both axes are computed just once.
    const std::vector<sSpan> across = AreaSpans(image.fWidth, width), down = AreaSpans(image.fHeight, height);
    std::vector<uint16_t> out(size_t(width) * height * 3);
    std::vector<float> row(size_t(image.fWidth) * 3);
    for (uint32_t y = 0; y < height; ++y) {
        std::fill(row.begin(), row.end(), 0.0f);
        const sSpan& rows = down[y];
        for (size_t k = 0; k < rows.fWeights.size(); ++k) {
            const uint8_t* line = image.fPixels.data() + size_t(rows.fFirst + k) * image.fWidth * 3;
            for (size_t i = 0; i < row.size(); ++i)
                row[i] += rows.fWeights[k] * line[i];
        }
        uint16_t* target = out.data() + size_t(y) * width * 3;
        for (uint32_t x = 0; x < width; ++x) {
            const sSpan& columns = across[x];
            float sum[3] = {0, 0, 0};
            for (size_t k = 0; k < columns.fWeights.size(); ++k)
                for (int c = 0; c < 3; ++c)
                    sum[c] += columns.fWeights[k] * row[(columns.fFirst + k) * 3 + c];
            // 257 spreads 8 bits over the full 16-bit range: 255 gives 65535 and 128 gives 32896.
            // The clamp catches float sums that end slightly outside the range.
            for (int c = 0; c < 3; ++c)
                target[x * 3 + c] = uint16_t(std::clamp(std::lround(sum[c] * 257.0f), 0L, 65535L));
        }
    }
    return out;
}

// sRGB pixels into the working space, in place; false when the working space is not at hand.
bool ConvertToWorkingSpace(std::vector<uint16_t>& pixels, uint32_t width)
{
    const std::string path = CColorSyncManagerNG::BuiltInProfileFolder() + "/" + kWorkingProfileFile;
    cmsHPROFILE working = cmsOpenProfileFromFile(path.c_str(), "r");
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform = working && srgb ? cmsCreateTransform(srgb, TYPE_RGB_16, working, TYPE_RGB_16,
                                                                   INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE)
                                              : nullptr;
    // Without a transform the pixels are left as sRGB, and the false below makes the renderer give
    // up instead of passing them on as working-space values.
    if (transform) {
        // Converted row by row. The step counts samples, three to a pixel, while the transform's
        // last argument counts pixels: a width of 1000 steps by 3000. Source and target may be the
        // same memory because both have the same pixel layout.
        for (size_t start = 0; start < pixels.size(); start += size_t(width) * 3)
            cmsDoTransform(transform, pixels.data() + start, pixels.data() + start, width);
        cmsDeleteTransform(transform);
    } else {
        DebugMessage("CForeignRendererMac - the working space %s cannot be had", path.c_str());
    }
    if (srgb)
        cmsCloseProfile(srgb);
    if (working)
        cmsCloseProfile(working);
    return transform != nullptr;
}

// The 8-bit pixels of the uncompressed RGB or gray TIFF in the stream (as the development
// writes it); false for any other.
bool ReadRenderedTiff(CStream& stream, sRGB8Image& image, std::string& icc)
{
    stream.SetPosition(0);
    CImageFileDirectory tree(&stream, true, false);
    const uint32_t width = tree.GetWidth(), height = tree.GetHeight(), samples = tree.GetSamplesPerPixel();
    // Compression 1 is TIFF's value for none. Besides the layout, this makes sure of sides above 0
    // and of strips to read from, on which the loops below depend.
    if (!tree.IsValid() || width == 0 || height == 0 || tree.IsTiled() || tree.GetCompression() != 1 ||
        tree.GetBitsPerSample() != 8 || (samples != 3 && samples != 1) || tree.GetStripCount() == 0)
        return false;
    const uint64_t rowBytes = uint64_t(width) * samples;
    // A header that claims more pixel data than the whole stream holds is turned down before
    // memory is set aside for it. The product is formed in 64 bits so that large sides do not wrap
    // around.
    if (rowBytes * height > stream.GetSize())
        return false;
    image.fWidth = width;
    image.fHeight = height;
    image.fPixels.resize(size_t(width) * height * 3);
    std::vector<uint8_t> line(rowBytes);
    for (uint32_t row = 0; row < height; ++row) {
        if (!ReadTiffStripRow(tree, stream, row, rowBytes, line.data()))
            return false;
        uint8_t* out = image.fPixels.data() + size_t(row) * width * 3;
        // A gray picture has one sample per pixel, which is repeated for red, green and blue.
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                out[x * 3 + c] = line[x * samples + (samples == 3 ? c : 0)];
    }
    uint64_t size = 0;
    // The profile is optional: a missing one, or one of 64 MiB or more, leaves icc as it was
    // passed in. If the profile cannot be read completely it is dropped, and the picture still
    // counts as read.
    if (CStream* profile = tree.GetTagStream(kICCProfileTag, &size); profile && size > 0 && size < (64u << 20)) {
        icc.resize(size_t(size));
        if (profile->ReadBytes(icc.data(), int32_t(size)) != int32_t(size))
            icc.clear();
    }
    return true;
}
}   // namespace

namespace {
// The channel multipliers of the setting's white balance for a raw file whose temperature or
// tint was moved from the as-shot ones, through LibRaw's camera matrix; false to keep the
// file's own white balance (not a raw file, no temperature, or the as-shot one).
bool SettingWhite(CRawImageFileMac& document, const CImageCorrection& correction, float multipliers[4])
{
    const int32_t temperature = int32_t(correction.GetColorTemperature());
    // The preview filter supplies the camera matrix, and opening it also reads the neutral white
    // compared below. With no temperature set, the file is not opened at all.
    CRawFilter* filter = temperature > 0 ? document.GetRawPreviewFilter() : nullptr;
    if (!filter)
        return false;
    double neutralTemperature = 0, neutralTint = 0;
    document.GetNeutralWhite(neutralTemperature, neutralTint);
    // The neutral tint is kept as a slider value and the correction's tint is not, so the former
    // is converted before comparing. The small tolerance absorbs rounding from that conversion.
    if (temperature == int32_t(neutralTemperature) &&
        std::fabs(correction.GetTint() - TintFromSliderValue(int32_t(neutralTint))) < 1e-6)
        return false;
    double xyzToCamera[9];
    if (!CameraMatrixOf(filter->Raw().imgdata.color, xyzToCamera))
        return false;
    const Matrix3x3 toCamera(xyzToCamera);
    if (std::fabs(toCamera.Determinant()) < 1e-12)
        return false;
    double gains[3];
    CColorTempConversion(toCamera.Inverse()).TemperatureToGains(temperature, correction.GetTint()).Get(gains);
    multipliers[0] = float(gains[0]);
    // LibRaw counts four channels, the last being the second green; both greens get the same gain.
    multipliers[1] = multipliers[3] = float(gains[1]);
    multipliers[2] = float(gains[2]);
    return true;
}
}   // namespace

int32_t CForeignRendererMac::RenderForeignFile(CStream* pixels, CRawImageFile* document, CProgress* progress,
                                               CImageSetting* setting, const CXRect& rect)
{
    auto* foreign = dynamic_cast<CRawImageFileMac*>(document);
    const CImageDescription* description = setting ? setting->GetImageDescription() : nullptr;
    if (!foreign || !pixels || !description || rect.GetWidth() <= 0 || rect.GetHeight() <= 0)
        return kErrInvalidArgument;
    // Six bytes per pixel, three samples of 16 bits: a rectangle of 1000 x 800 needs 4,800,000
    // bytes. Checked before the costly decoding, since the buffer has to take the whole rectangle.
    const uint64_t bytes = uint64_t(rect.GetWidth()) * uint64_t(rect.GetHeight()) * 6;
    if (bytes > pixels->GetSize()) {
        DebugMessage("CForeignRendererMac - %llu bytes of pixels asked of a buffer of %u",
                     static_cast<unsigned long long>(bytes), pixels->GetSize());
        return kErrInvalidArgument;
    }
    std::unique_ptr<CImageSource> source = foreign->OpenImageSource();
    sRGB8Image decoded;
    float white[4];
    const CImageCorrection* correction = setting->GetImageCorrection();
    const bool ownWhite = correction && SettingWhite(*foreign, *correction, white);
    // The array white is filled only when SettingWhite says so; otherwise null is passed and the
    // source uses the file's own white balance.
    if (!source || !source->DecodeWithWhite(decoded, ownWhite ? white : nullptr))
        return kErrFailed;   // the source has said why
    if (progress && progress->IsCancelled())
        return kErrFailed;
    // Has to come before the size is worked out: the width and height given to ForeignRenderSize,
    // and the rectangle asked for, are those of the upright image.
    decoded = OrientImage(decoded, source->GetOrientation());
    int32_t width = int32_t(decoded.fWidth), height = int32_t(decoded.fHeight);
    // Changes width and height in place to the size for the setting's zoom. From here on they are
    // the size of the resampled image and no longer that of the decoded one.
    ForeignRenderSize(width, height, description->GetZoom());
    std::vector<uint16_t> image = ResampleTo16(decoded, uint32_t(width), uint32_t(height));
    // Gives back the full-size 8-bit pixels, which are not needed once the resampled copy exists.
    decoded = sRGB8Image();
    if (!ConvertToWorkingSpace(image, uint32_t(width)))
        return kErrFailed;
    if (progress)
        progress->SetFraction(0.5);
    // A turned crop's bounding rectangle may reach past the image: its corners are cut away
    // after the turn, and get the nearest edge's pixels meanwhile.
    std::vector<uint16_t> line(size_t(rect.GetWidth()) * 3);
    pixels->SetPosition(0);
    for (int32_t y = rect.fTop; y < rect.fBottom; ++y) {
        // With a height of 100, row -5 reads row 0 and row 104 reads row 99; the columns are
        // treated the same way. The rectangle may therefore lie partly outside the image without a
        // read beyond its pixels.
        const int32_t sy = std::clamp(y, 0, height - 1);
        for (int32_t x = rect.fLeft; x < rect.fRight; ++x) {
            const int32_t sx = std::clamp(x, 0, width - 1);
            std::copy_n(&image[(size_t(sy) * width + sx) * 3], 3, &line[size_t(x - rect.fLeft) * 3]);
        }
        // The rows follow each other without padding, which is what the size check at the start
        // counted on.
        if (pixels->WriteBytes(line.data(), int32_t(line.size() * 2)) != 0)
            return kErrFailed;
    }
    if (progress)
        progress->SetFraction(1.0);
    return 0;
}

int32_t CForeignRendererMac::ExportForeignFile(CRawImageFile* document, CImageSetting* setting,
                                               const CFileSpec& destination, int16_t jpegQuality, int32_t)
{
    auto* foreign = dynamic_cast<CRawImageFileMac*>(document);
    if (!foreign || !setting)
        return kErrInvalidArgument;
    // A negative quality asks for the preview quality. The last argument leaves out the GUID, and
    // for a JPEG it has the XMP packet written in its place.
    return WriteForeignFile(*foreign, *setting, destination, jpegQuality < 0 ? kPreviewFileQuality : jpegQuality,
                            false);
}

int32_t CForeignRendererMac::WriteForeignFile(CRawImageFileMac& document, CImageSetting& setting,
                                              const CFileSpec& destination, int32_t jpegQuality, bool withDocumentName)
{
    CImageCorrection* correction = setting.GetImageCorrection();
    if (!fServer || !gStreamFactory || !correction || !setting.GetImageDescription())
        return kErrInvalidArgument;
    // The extension in any case: a ".JPG" name holds JPEG data, never TIFF.
    const bool jpeg = ExportExtension(destination) == "jpg";
    if (jpeg && correction->GetMode() != 0 && correction->GetMode() != 2)
        correction->SetMode(0);   // a JPEG holds 8-bit RGB or gray
    std::unique_ptr<tMetadataDictionary> properties = document.MakeMetadataProperties(withDocumentName);
    // SaveTIFF's own results (1 cancelled, 14 no room, 16 nothing rendered, negative ones) are
    // failures here; it has said why.
    const auto failure = [](int16_t developed) { return int32_t(developed < 0 ? developed : -developed); };
    // A JPEG takes a detour: the development writes a TIFF into memory, whose 8-bit pixels and
    // profile are read back and encoded. A development result other than 0 is returned as a
    // negative number, so 14 becomes -14.
    if (jpeg) {
        std::unique_ptr<CStreamDirectMemory> tiff(gStreamFactory->NewMemoryStream(0));
        if (!tiff)
            return kErrFailed;
        if (const int16_t developed =
                fServer->SaveTIFF(document.GetFileSpec(), &setting, tiff.get(), destination, &document, false);
            developed != 0)
            return failure(developed);
        sRGB8Image image;
        std::string icc;
        if (!ReadRenderedTiff(*tiff, image, icc)) {
            DebugMessage("CForeignRendererMac - the rendering of %s gives no 8-bit picture", document.GetPath().c_str());
            return kErrFailed;
        }
        // The developed TIFF is released before encoding, since image and icc hold copies of what
        // is needed from it.
        tiff.reset();
        // The profile read from the TIFF goes along, because the pixels are in that profile's
        // space. A cache preview is known by its document name and carries no XMP; an export gets
        // the packet instead.
        return WriteJpegFile(destination, image, properties.get(), jpegQuality, icc,
                             withDocumentName ? std::string() : document.GetXMPPacket(true));
    }
    // A TIFF is developed straight into a file beside the destination, which takes the
    // destination's name once it is whole with its metadata.
    const std::string path = destination.GetFullPath();
    int fd = -1;
    const std::string temporary = TemporaryPathBeside(path, fd);
    if (temporary.empty()) {
        DebugMessage("CForeignRendererMac - no temporary file beside %s", path.c_str());
        return kErrFailed;
    }
    ::close(fd);
    // The file was created to reserve its name and its descriptor is closed; the stream opens it
    // again by path. If that fails, the -1 below stands for the development's result.
    CFileSpec temporarySpec(temporary.c_str());
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(temporarySpec));
    int16_t developed = stream ? fServer->SaveTIFF(document.GetFileSpec(), &setting, stream.get(), destination,
                                                   &document, true)
                               : int16_t(-1);
    uint32_t width = 0, height = 0;
    if (developed == 0) {
        // The size is known only after the development, so it is read back from the TIFF just
        // written. The EXIF data added below state it.
        stream->SetPosition(0);
        const CImageFileDirectory tree(stream.get(), true, false);
        width = tree.GetWidth();
        height = tree.GetHeight();
    }
    // Closed before Exiv2 rewrites the same file by path, so that what the stream still holds is
    // not written later over the added metadata.
    stream.reset();
    bool ok = developed == 0;
    if (ok && properties)
        ok = AddTiffMetadata(temporary, *properties, width, height);
    if (ok)
        ok = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        DebugMessage("CForeignRendererMac - the TIFF file %s was not written", path.c_str());
        // The development's own result goes to the caller when there is one. The general error
        // stands for a failure in the metadata or the rename.
        return developed != 0 ? failure(developed) : kErrFailed;
    }
    return 0;
}

// ---- The preview cache's writer ----

CPreviewWriterMac::CPreviewWriterMac() : fRenderer(new CForeignRendererMac)
{
    // The server gets the same renderer that stays in fRenderer, so an export started there and
    // the development's requests for pixels meet in one object.
    auto* hub = new CImageDataMacNG;
    hub->SetColorManager(new CColorSyncManagerNG, true);
    fServer = std::make_unique<CTaskServerSaveFromKv>(hub, nullptr, nullptr, new CMutexMac, nullptr, fRenderer);
}

CPreviewWriterMac::~CPreviewWriterMac() = default;

int32_t CPreviewWriterMac::Export(CRawImageFile& document, const CImageSetting& setting, const CFileSpec& target,
                                  int32_t quality, bool)
{
    auto* foreign = dynamic_cast<CRawImageFileMac*>(&document);
    if (!foreign)
        return kErrFailed;
    // One preview at a time: server and renderer are shared by all calls of this writer.
    std::lock_guard<std::mutex> lock(fLock);
    CImageSetting preview(setting);
    // A preview is no larger than the document's own preview.
    const int32_t side = std::max(foreign->GetStoredWidth(), foreign->GetStoredHeight());
    // The zoom is in percent. A longer side of 6000 at zoom 100 would give 6000 pixels, so the
    // zoom becomes 16.67 and the side 1000. A side of 800 at zoom 100 stays as it is, for the
    // limit only lowers the zoom. It is set in the copy made above.
    if (CImageDescription* description = preview.GetImageDescription();
        description && side > 0 && description->GetZoom() * side > 100.0 * kPreviewSide)
        description->SetZoom(float(100.0 * kPreviewSide / side));
    // The last argument puts the document's GUID into the file; without it OpenCachedPreviewSource
    // would not accept the preview later.
    const int32_t result = fRenderer->WriteForeignFile(*foreign, preview, target, quality, true);
    if (result != 0)
        DebugMessage("CPreviewWriterMac - no preview of %s (%d)", document.GetPath().c_str(), int(result));
    return result;
}
