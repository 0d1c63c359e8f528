/*
 * Gives each metadata entry one fixed text, so that code filling a dictionary and code reading it
 * meet on the same map key. The texts form two levels: the top-level group names the pixel size,
 * the orientation and the five nested dictionaries, and the later groups name entries inside one
 * of those. There is no state and nothing runs; the constants are inline constexpr pointers to
 * string literals, so any number of source files can include them. tMetadataDictionary compares
 * keys by content, so after a change of one letter a lookup under the old text finds nothing.
 */
#pragma once
// The keys of the metadata dictionaries that carry a file's IPTC, TIFF, EXIF, EXIF-auxiliary and
// GPS values between the XMP data and an image writer. They are the image framework's key names,
// kept as plain strings so that any writer can take the dictionaries; every key is named here
// and nowhere else.

namespace MetadataKey {
// Top level of an image's properties.
inline constexpr const char* kPixelWidth = "kCGImagePropertyPixelWidth";
// The text is the name of an Image I/O constant, not the string that constant holds, which here is
// "PixelHeight". As map keys the two are different entries.
inline constexpr const char* kPixelHeight = "kCGImagePropertyPixelHeight";
// Orientation stands beside the pixel size; the TIFF group below has no key for it.
inline constexpr const char* kOrientation = "kCGImagePropertyOrientation";
// This key and the four after it name nested dictionaries, the shared_ptr form of sMetadataValue,
// so their values are read with Dictionary() and not with Text().
inline constexpr const char* kTIFFDictionary = "kCGImagePropertyTIFFDictionary";
inline constexpr const char* kExifDictionary = "kCGImagePropertyExifDictionary";
inline constexpr const char* kExifAuxDictionary = "kCGImagePropertyExifAuxDictionary";
inline constexpr const char* kGPSDictionary = "kCGImagePropertyGPSDictionary";
inline constexpr const char* kIPTCDictionary = "kCGImagePropertyIPTCDictionary";
// IPTC dictionary.
inline constexpr const char* kIPTCByline = "kCGImagePropertyIPTCByline";
inline constexpr const char* kIPTCCaptionAbstract = "kCGImagePropertyIPTCCaptionAbstract";
// IPTC lets keywords repeat, so this value can be an array of texts where a headline is a single
// text.
inline constexpr const char* kIPTCKeywords = "kCGImagePropertyIPTCKeywords";
inline constexpr const char* kIPTCObjectName = "kCGImagePropertyIPTCObjectName";
inline constexpr const char* kIPTCCopyrightNotice = "kCGImagePropertyIPTCCopyrightNotice";
inline constexpr const char* kIPTCSubLocation = "kCGImagePropertyIPTCSubLocation";
// The country's code and its name are separate entries; the name goes under
// kIPTCCountryPrimaryLocationName.
inline constexpr const char* kIPTCCountryPrimaryLocationCode = "kCGImagePropertyIPTCCountryPrimaryLocationCode";
inline constexpr const char* kIPTCSubjectReference = "kCGImagePropertyIPTCSubjectReference";
inline constexpr const char* kIPTCObjectAttributeReference = "kCGImagePropertyIPTCObjectAttributeReference";
inline constexpr const char* kIPTCBylineTitle = "kCGImagePropertyIPTCBylineTitle";
inline constexpr const char* kIPTCHeadline = "kCGImagePropertyIPTCHeadline";
inline constexpr const char* kIPTCWriterEditor = "kCGImagePropertyIPTCWriterEditor";
inline constexpr const char* kIPTCDateCreated = "kCGImagePropertyIPTCDateCreated";
inline constexpr const char* kIPTCCity = "kCGImagePropertyIPTCCity";
inline constexpr const char* kIPTCProvinceState = "kCGImagePropertyIPTCProvinceState";
inline constexpr const char* kIPTCCountryPrimaryLocationName = "kCGImagePropertyIPTCCountryPrimaryLocationName";
inline constexpr const char* kIPTCCredit = "kCGImagePropertyIPTCCredit";
inline constexpr const char* kIPTCSpecialInstructions = "kCGImagePropertyIPTCSpecialInstructions";
inline constexpr const char* kIPTCSource = "kCGImagePropertyIPTCSource";
inline constexpr const char* kIPTCOriginalTransmissionReference = "kCGImagePropertyIPTCOriginalTransmissionReference";
inline constexpr const char* kIPTCStarRating = "kCGImagePropertyIPTCStarRating";
// Literal keys of the IPTC dictionary and of its nested contact dictionary.
inline constexpr const char* kCreatorContactInfo = "CreatorContactInfo";
// From here to kCiUrlWork the keys belong inside the dictionary stored under kCreatorContactInfo,
// so a reader fetches that dictionary first and looks them up in it.
inline constexpr const char* kCiAdrExtadr = "CiAdrExtadr";
inline constexpr const char* kCiAdrCity = "CiAdrCity";
inline constexpr const char* kCiAdrRegion = "CiAdrRegion";
inline constexpr const char* kCiAdrPcode = "CiAdrPcode";
inline constexpr const char* kCiAdrCtry = "CiAdrCtry";
inline constexpr const char* kCiTelWork = "CiTelWork";
inline constexpr const char* kCiEmailWork = "CiEmailWork";
inline constexpr const char* kCiUrlWork = "CiUrlWork";
// Back at the level of the IPTC dictionary itself, beside kCreatorContactInfo.
inline constexpr const char* kScene = "Scene";
inline constexpr const char* kUsageTerms = "UsageTerms";
// EXIF dictionary.
inline constexpr const char* kExifVersion = "kCGImagePropertyExifVersion";
inline constexpr const char* kExifDateTimeOriginal = "kCGImagePropertyExifDateTimeOriginal";
inline constexpr const char* kExifDateTimeDigitized = "kCGImagePropertyExifDateTimeDigitized";
inline constexpr const char* kExifISOSpeedRatings = "kCGImagePropertyExifISOSpeedRatings";
inline constexpr const char* kExifExposureTime = "kCGImagePropertyExifExposureTime";
// Exif gives this as a base-2 logarithm: an exposure time of 1/128 s corresponds to 7, so it
// cannot stand in for kExifExposureTime.
inline constexpr const char* kExifShutterSpeedValue = "kCGImagePropertyExifShutterSpeedValue";
inline constexpr const char* kExifFNumber = "kCGImagePropertyExifFNumber";
// Logarithmic as well: an f-number of 8 corresponds to an aperture value of 6.
inline constexpr const char* kExifApertureValue = "kCGImagePropertyExifApertureValue";
inline constexpr const char* kExifFocalLength = "kCGImagePropertyExifFocalLength";
inline constexpr const char* kExifExposureProgram = "kCGImagePropertyExifExposureProgram";
inline constexpr const char* kExifFlash = "kCGImagePropertyExifFlash";
inline constexpr const char* kExifMeteringMode = "kCGImagePropertyExifMeteringMode";
inline constexpr const char* kExifSubjectDistance = "kCGImagePropertyExifSubjectDistance";
// On the scale of kExifApertureValue, not that of kExifFNumber.
inline constexpr const char* kExifMaxApertureValue = "kCGImagePropertyExifMaxApertureValue";
// GPS dictionary.
inline constexpr const char* kGPSVersion = "kCGImagePropertyGPSVersion";
inline constexpr const char* kGPSLatitude = "kCGImagePropertyGPSLatitude";
inline constexpr const char* kGPSLatitudeRef = "kCGImagePropertyGPSLatitudeRef";
inline constexpr const char* kGPSLongitude = "kCGImagePropertyGPSLongitude";
inline constexpr const char* kGPSLongitudeRef = "kCGImagePropertyGPSLongitudeRef";
inline constexpr const char* kGPSAltitude = "kCGImagePropertyGPSAltitude";
// 0 means above sea level and 1 below it, so 12 m below is altitude 12 with reference 1.
inline constexpr const char* kGPSAltitudeRef = "kCGImagePropertyGPSAltitudeRef";
inline constexpr const char* kGPSTimeStamp = "kCGImagePropertyGPSTimeStamp";
// EXIF-auxiliary dictionary.
inline constexpr const char* kExifAuxLensModel = "kCGImagePropertyExifAuxLensModel";
inline constexpr const char* kExifAuxSerialNumber = "kCGImagePropertyExifAuxSerialNumber";
// TIFF dictionary.
inline constexpr const char* kTIFFMake = "kCGImagePropertyTIFFMake";
inline constexpr const char* kTIFFModel = "kCGImagePropertyTIFFModel";
inline constexpr const char* kTIFFDocumentName = "kCGImagePropertyTIFFDocumentName";
}   // namespace MetadataKey
