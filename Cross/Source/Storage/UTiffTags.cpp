/*
 * Turns a tag number into its name by searching a constant table chosen by the directory's kind.
 */
#include "UImageFileDirectory.h"
#include "UTiffTags.h"

#include <iterator>

namespace {
struct sTagName {
    uint32_t fTag;
    const char* fName;
};

// Makes one table row per list item; #name turns the identifier itself into the string.
#define ZR_TAG_NAME(name, number) {number, #name},
constexpr sTagName kTiffNames[] = {ZR_TIFF_TAGS(ZR_TAG_NAME)};
constexpr sTagName kMakerNoteNames[] = {ZR_MAKER_NOTE_TAGS(ZR_TAG_NAME)};
constexpr sTagName kGpsNames[] = {ZR_GPS_TAGS(ZR_TAG_NAME)};
#undef ZR_TAG_NAME

template <size_t N> const char* Lookup(const sTagName (&table)[N], uint32_t tagNumber)
{
    // Rows are tried in list order, so the first wins if a number is listed twice.
    for (const sTagName& entry : table)
        if (entry.fTag == tagNumber)
            return entry.fName;
    // An unknown number gives an empty string, not null.
    return "";
}
}   // namespace

// EXIF directories share the TIFF table; only maker notes and GPS directories have their own.
const char* CImageFileDirectory::GetTagName(uint32_t tagNumber, uint32_t kind)
{
    if (kind == kMakerNote)
        return Lookup(kMakerNoteNames, tagNumber);
    if (kind == kTagGPS)
        return Lookup(kGpsNames, tagNumber);
    return Lookup(kTiffNames, tagNumber);
}
