#include "UMetadataDictionaries.h"

#include "UGPSHelper.h"
#include "UMetadataKeys.h"
#include "UXMPData.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace MetadataKey;

// Keys by property id; null where the property is not exchanged.
// clang-format off
const char* const kKeyForProperty[62] = {
    kIPTCByline, kIPTCCaptionAbstract, kIPTCKeywords, kIPTCObjectName, kIPTCCopyrightNotice,           // 0-4
    kCiAdrExtadr, kCiAdrCity, kCiAdrRegion, kCiAdrPcode, kCiAdrCtry, kCiTelWork, kCiEmailWork,          // 5-11
    kCiUrlWork, kScene, kIPTCSubLocation, kIPTCCountryPrimaryLocationCode, kIPTCSubjectReference,       // 12-16
    kIPTCObjectAttributeReference, kIPTCBylineTitle, kIPTCHeadline, kIPTCWriterEditor,                   // 17-20
    kIPTCDateCreated, kIPTCCity, kIPTCProvinceState, kIPTCCountryPrimaryLocationName, kIPTCCredit,       // 21-25
    kIPTCSpecialInstructions, kIPTCSource, kIPTCOriginalTransmissionReference, nullptr, nullptr,          // 26-30
    kIPTCStarRating, nullptr, kUsageTerms,                                                                // 31-33
    kExifVersion, kExifDateTimeOriginal, kExifDateTimeDigitized, kExifISOSpeedRatings, kExifExposureTime, // 34-38
    kExifShutterSpeedValue, kExifFNumber, kExifApertureValue, kExifFocalLength, nullptr,                  // 39-43
    kExifExposureProgram, kExifFlash, kExifMeteringMode, nullptr, nullptr, nullptr, nullptr, nullptr,     // 44-51
    kGPSVersion, kGPSLatitude, kGPSLongitude, kGPSAltitude, kGPSAltitudeRef, kGPSTimeStamp,               // 52-57
    kExifAuxLensModel, kExifAuxSerialNumber, kTIFFMake, kTIFFModel,                                       // 58-61
};
// clang-format on

bool Usable(const CXMPData* xmp)
{
    return xmp && xmp->CountProperties() >= 1;
}

std::unique_ptr<tMetadataDictionary> Result(tMetadataDictionary& dictionary)
{
    if (dictionary.empty())
        return nullptr;
    return std::make_unique<tMetadataDictionary>(std::move(dictionary));
}

// The leading integer of the text (an optional sign, then digits after leading blanks); false
// without digits.
bool LeadingInteger(const std::string& text, int64_t& value)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return false;
    int64_t number = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (number < (int64_t(1) << 40))
            number = number * 10 + (text[i] - '0');
    value = negative ? -number : number;
    return true;
}

// A rational text "n/d": the first run of digits over d's run of digits; n alone without a
// denominator or with a denominator of 0. A leading minus sign is kept (a shutter-speed value
// of a long exposure is negative). False without digits.
bool RationalValue(const std::string& text, double& value)
{
    size_t i = 0;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i >= text.size())
        return false;
    const bool negative = i > 0 && text[i - 1] == '-';
    double numerator = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        numerator = numerator * 10 + (text[i] - '0');
    double denominator = 0;
    if (i < text.size() && text[i] == '/')
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            denominator = denominator * 10 + (text[i] - '0');
    value = denominator != 0 ? numerator / denominator : numerator;
    if (negative)
        value = -value;
    return true;
}

std::vector<std::string> ListItems(const CXMPData& xmp, int32_t id)
{
    const int32_t count = xmp.GetPropertyArray(id, nullptr, 0);
    std::vector<std::string> items;
    if (count > 0)
        xmp.GetPropertyArray(id, &items, count);
    std::vector<std::string> kept;
    for (auto& item : items)
        if (!item.empty())
            kept.push_back(std::move(item));
    return kept;
}

void PutTexts(tMetadataDictionary& dictionary, const CXMPData& xmp, int32_t first, int32_t last)
{
    for (int32_t id = first; id <= last; ++id) {
        const std::string value = xmp.GetProperty(id);
        if (!value.empty() && kKeyForProperty[id])
            dictionary[kKeyForProperty[id]] = sMetadataValue{value};
    }
}

}   // namespace

const char* IPTCDictionaryKeyForProperty(int32_t id)
{
    return id >= 0 && id < 62 ? kKeyForProperty[id] : nullptr;
}

std::unique_ptr<tMetadataDictionary> ExportIPTCProperties(const CXMPData* xmp)
{
    if (!Usable(xmp))
        return nullptr;
    tMetadataDictionary iptc;
    std::shared_ptr<tMetadataDictionary> contact;
    for (int32_t id = 0; id <= 33; ++id) {
        const std::string value = xmp->GetProperty(id);
        const char* key = kKeyForProperty[id];
        if (value.empty() || !key)
            continue;
        sMetadataValue item{value};
        switch (id) {
        case 0:
        case 2:
        case 13:
        case 16: {
            std::vector<std::string> items = ListItems(*xmp, id);
            if (items.empty())
                continue;
            item.fValue = std::move(items);
            break;
        }
        case 17:
        case 18:
        case 20:
            item.fValue = std::vector<std::string>{value};
            break;
        case 21: {
            std::string date = value.substr(0, value.find('T'));
            std::erase(date, '-');
            if (date.empty())
                continue;
            item.fValue = date;
            break;
        }
        case 31: {
            int64_t rating = 0;
            if (!LeadingInteger(value, rating) || rating < 0 || rating > 5)
                continue;
            item.fValue = rating;
            break;
        }
        default:
            break;
        }
        if (id >= 5 && id <= 12) {
            if (!contact)
                contact = std::make_shared<tMetadataDictionary>();
            (*contact)[key] = std::move(item);
        } else {
            iptc[key] = std::move(item);
        }
    }
    if (contact)
        iptc[kCreatorContactInfo] = sMetadataValue{contact};
    return Result(iptc);
}

std::unique_ptr<tMetadataDictionary> ExportTIFFProperties(const CXMPData* xmp)
{
    if (!Usable(xmp))
        return nullptr;
    tMetadataDictionary tiff;
    PutTexts(tiff, *xmp, 60, 61);
    return Result(tiff);
}

std::unique_ptr<tMetadataDictionary> ExportExifAuxProperties(const CXMPData* xmp)
{
    if (!Usable(xmp))
        return nullptr;
    tMetadataDictionary aux;
    PutTexts(aux, *xmp, 58, 59);
    return Result(aux);
}

std::unique_ptr<tMetadataDictionary> ExportExifProperties(const CXMPData* xmp)
{
    if (!Usable(xmp))
        return nullptr;
    tMetadataDictionary exif;
    PutTexts(exif, *xmp, 34, 36);
    const std::vector<std::string> isos = ListItems(*xmp, 37);
    std::vector<int64_t> numbers;
    for (const std::string& iso : isos) {
        int64_t number = 0;
        if (LeadingInteger(iso, number))
            numbers.push_back(number);
    }
    if (!numbers.empty())
        exif[kExifISOSpeedRatings] = sMetadataValue{numbers};
    for (int32_t id = 38; id <= 42; ++id) {
        double value = 0;
        if (RationalValue(xmp->GetProperty(id), value))
            exif[kKeyForProperty[id]] = sMetadataValue{value};
    }
    for (int32_t id : {44, 46}) {
        int64_t value = 0;
        if (LeadingInteger(xmp->GetProperty(id), value))
            exif[kKeyForProperty[id]] = sMetadataValue{value};
    }
    return Result(exif);
}

std::unique_ptr<tMetadataDictionary> ExportGPSProperties(const CXMPData* xmp)
{
    if (!Usable(xmp))
        return nullptr;
    tMetadataDictionary gps;
    if (!xmp->GetProperty(52).empty())
        gps[kGPSVersion] = sMetadataValue{std::vector<int64_t>{2, 2, 0, 0}};
    const struct {
        int32_t fId;
        const char* fReferenceKey;
    } coordinates[] = {{53, kGPSLatitudeRef}, {54, kGPSLongitudeRef}};
    for (const auto& coordinate : coordinates) {
        const std::string text = xmp->GetProperty(coordinate.fId);
        CGPSDegrees degrees;
        if (text.empty() || !degrees.ParseXMP(text))
            continue;
        gps[kKeyForProperty[coordinate.fId]] =
            sMetadataValue{degrees.fDegrees + degrees.fMinutes / 60.0 + degrees.fSeconds / 3600.0};
        gps[coordinate.fReferenceKey] = sMetadataValue{std::string(1, degrees.fReference)};
    }
    // The altitude is a rational text ("1234/10", as the system writes it) or a decimal number;
    // a rational's numerator alone would be ten or a hundred times too high.
    const std::string altitude = xmp->GetProperty(55);
    if (!altitude.empty()) {
        char* end = nullptr;
        double value = std::strtod(altitude.c_str(), &end);
        if (end != altitude.c_str()) {
            if (*end == '/') {
                const double denominator = std::strtod(end + 1, nullptr);
                if (denominator != 0)
                    value /= denominator;
            }
            gps[kGPSAltitude] = sMetadataValue{value};
        }
    }
    PutTexts(gps, *xmp, 57, 57);
    return Result(gps);
}

std::string JoinPropertyArray(const sMetadataValue& array)
{
    std::string joined;
    auto join = [&joined](size_t count, auto textAt) {
        for (size_t i = 0; i < count; ++i) {
            const std::string* text = textAt(i);
            if (!text || text->empty())
                continue;
            joined += *text;
            if (i + 1 < count)
                joined += ';';
        }
    };
    if (const std::vector<std::string>* texts = array.Texts())
        join(texts->size(), [texts](size_t i) { return &(*texts)[i]; });
    else if (const std::vector<sMetadataValue>* values = array.Values())
        join(values->size(), [values](size_t i) { return (*values)[i].Text(); });
    return joined;
}

void ImportIPTCProperties(CXMPData* xmp, const tMetadataDictionary* iptc)
{
    if (!xmp)
        return;
    xmp->ClearAll();
    if (!iptc)
        return;
    enum eForm { kText, kArray, kArrayOrText, kDate, kNumber, kContact };
    // In this order; the property each key fills.
    static const struct {
        const char* fKey;
        eForm fForm;
        int32_t fId;
    } kImport[] = {
        {kIPTCByline, kArray, 0},
        {kIPTCBylineTitle, kArrayOrText, 18},
        {kCreatorContactInfo, kContact, 5},
        {kIPTCHeadline, kText, 19},
        {kIPTCCaptionAbstract, kText, 1},
        {kIPTCKeywords, kArray, 2},
        {kIPTCSubjectReference, kArray, 16},
        {kIPTCWriterEditor, kArrayOrText, 20},
        {kIPTCDateCreated, kDate, 21},
        {kIPTCObjectAttributeReference, kArrayOrText, 17},
        {kScene, kArray, 13},
        {kIPTCSubLocation, kText, 14},
        {kIPTCCity, kText, 22},
        {kIPTCProvinceState, kText, 23},
        {kIPTCCountryPrimaryLocationName, kText, 24},
        {kIPTCCountryPrimaryLocationCode, kText, 15},
        {kIPTCObjectName, kText, 3},
        {kIPTCOriginalTransmissionReference, kText, 28},
        {kIPTCSpecialInstructions, kText, 26},
        {kIPTCCredit, kText, 25},
        {kIPTCSource, kText, 27},
        {kIPTCCopyrightNotice, kText, 4},
        {kUsageTerms, kText, 33},
        {kIPTCStarRating, kNumber, 31},
    };
    auto isArray = [](const sMetadataValue& value) {
        return value.Texts() || value.Integers() || value.Values();
    };
    auto arraySize = [](const sMetadataValue& value) -> size_t {
        if (value.Texts())
            return value.Texts()->size();
        if (value.Integers())
            return value.Integers()->size();
        return value.Values() ? value.Values()->size() : 0;
    };
    for (const auto& entry : kImport) {
        const auto found = iptc->find(entry.fKey);
        if (found == iptc->end())
            continue;
        const sMetadataValue& value = found->second;
        const std::string* text = value.Text();
        switch (entry.fForm) {
        case kText:
            if (text && !text->empty())
                xmp->SetProperty(entry.fId, *text);
            break;
        case kArray:
        case kArrayOrText:
            if (isArray(value) && arraySize(value) > 0)
                xmp->SetProperty(entry.fId, JoinPropertyArray(value));
            else if (entry.fForm == kArrayOrText && text && !text->empty())
                xmp->SetProperty(entry.fId, *text);
            break;
        case kDate:
            // Eight digits YYYYMMDD; anything shorter or not all digits is no date.
            if (text && text->size() >= 8 &&
                std::all_of(text->begin(), text->begin() + 8, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                xmp->SetProperty(entry.fId, text->substr(0, 4) + '-' + text->substr(4, 2) + '-' + text->substr(6, 2));
            break;
        case kNumber:
            if (const int64_t* integer = value.Integer())
                xmp->SetProperty(entry.fId, std::to_string(*integer));
            else if (const double* real = value.Real(); real && std::isfinite(*real)) {
                char number[64];
                std::snprintf(number, sizeof number, "%g", *real);
                xmp->SetProperty(entry.fId, number);
            }
            break;
        case kContact:
            if (const tMetadataDictionary* contact = value.Dictionary()) {
                static const char* const kContactKeys[] = {kCiAdrExtadr, kCiAdrCity,  kCiAdrRegion,  kCiAdrPcode,
                                                           kCiAdrCtry,   kCiTelWork,  kCiEmailWork,  kCiUrlWork};
                for (int32_t i = 0; i < 8; ++i) {
                    const auto field = contact->find(kContactKeys[i]);
                    if (field != contact->end() && field->second.Text() && !field->second.Text()->empty())
                        xmp->SetProperty(entry.fId + i, *field->second.Text());
                }
            }
            break;
        }
    }
}
