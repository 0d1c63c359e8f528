#pragma once
// Metadata dictionaries: the IPTC, TIFF, EXIF, EXIF-auxiliary and GPS values of an image as plain
// maps from key strings (UMetadataKeys.h) to values, built from its XMP data for an image writer.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

class CXMPData;
struct sMetadataValue;

using tMetadataDictionary = std::map<std::string, sMetadataValue>;

// One value: a text, an integer, a floating-point number, an array of texts or of integers, an
// array of values of mixed kinds (as a foreign file's metadata may hold), or a nested dictionary.
struct sMetadataValue {
    std::variant<std::string, int64_t, double, std::vector<std::string>, std::vector<int64_t>,
                 std::shared_ptr<tMetadataDictionary>, std::vector<sMetadataValue>>
        fValue;

    const std::string* Text() const { return std::get_if<std::string>(&fValue); }
    const int64_t* Integer() const { return std::get_if<int64_t>(&fValue); }
    const double* Real() const { return std::get_if<double>(&fValue); }
    const std::vector<std::string>* Texts() const { return std::get_if<std::vector<std::string>>(&fValue); }
    const std::vector<int64_t>* Integers() const { return std::get_if<std::vector<int64_t>>(&fValue); }
    const std::vector<sMetadataValue>* Values() const { return std::get_if<std::vector<sMetadataValue>>(&fValue); }
    const tMetadataDictionary* Dictionary() const
    {
        const auto* nested = std::get_if<std::shared_ptr<tMetadataDictionary>>(&fValue);
        return nested ? nested->get() : nullptr;
    }
};

// The dictionary key of XMP property `id`; null for a property that is not exchanged and for an
// id outside the property table.
const char* IPTCDictionaryKeyForProperty(int32_t id);

// Each builder answers a new dictionary, or null when `xmp` is null, holds no set property, or
// the dictionary would be empty. Empty values are left out.
std::unique_ptr<tMetadataDictionary> ExportIPTCProperties(const CXMPData* xmp);
std::unique_ptr<tMetadataDictionary> ExportTIFFProperties(const CXMPData* xmp);
std::unique_ptr<tMetadataDictionary> ExportExifProperties(const CXMPData* xmp);
std::unique_ptr<tMetadataDictionary> ExportExifAuxProperties(const CXMPData* xmp);
std::unique_ptr<tMetadataDictionary> ExportGPSProperties(const CXMPData* xmp);

// Clears every property of `xmp`, then sets those the IPTC dictionary holds in an accepted form;
// nothing for a null `xmp`.
void ImportIPTCProperties(CXMPData* xmp, const tMetadataDictionary* iptc);
// The texts of at least one character of an array, each followed by ";" when more elements
// follow it; "" for an empty array and for a value that is no array.
std::string JoinPropertyArray(const sMetadataValue& array);
