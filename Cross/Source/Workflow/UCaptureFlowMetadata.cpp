/*
 * Fills a document's XMP from the stored template, and folds the XMP of the browser's selection
 * into one object for editing. The merge starts with the first selected document's metadata and
 * compares each later readable document with that accumulating result. A property that differs is
 * replaced by a catalogue label and then left alone, and the walk ends once no property is open.
 * Rating and keywords follow rules of their own: the rating becomes a lowest and highest digit,
 * the keywords shrink to those shared.
 */
#include "UCaptureFlow.h"

#include "UMessageFactory.h"
#include "URawImageFile.h"
#include "UStringHelpers.h"
#include "UThumbnailHandler.h"
#include "UUnicodeString.h"
#include "UXMPData.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The descriptive properties an information panel edits together: ids 0 to 33.
constexpr int32_t kEditableProperties = 34;
// Supplemental categories and category are not compared.
constexpr int32_t kSupplementalCategories = 29;
constexpr int32_t kCategory = 30;
constexpr int32_t kMaxRating = 5;
// A selection this long with only the rating left open counts as spanning every rating.
constexpr int32_t kRatingCountLimit = 100;

// The first digit of a rating text, at most 5; 0 without one.
int32_t RatingOf(const std::string& text)
{
    std::string rest = text;
    uint32_t value = 0;
    bool negative = false, overflow = false;
    if (!ExtractNumber(value, negative, overflow, rest, 1))
        return 0;
    // Larger digits are lowered to 5, so a text "7" counts as 5.
    return std::min<int32_t>(int32_t(value), kMaxRating);
}

std::vector<std::string> Keywords(const CXMPData& xmp)
{
    std::vector<std::string> items;
    // The call without a list just asks for the count. A count of zero or less gives an empty
    // list, so an absent subject and an unreadable one look alike to the merge.
    const int32_t count = xmp.GetPropertyArray(kXMPSubject, nullptr, 0);
    if (count > 0)
        xmp.GetPropertyArray(kXMPSubject, &items, count);
    return items;
}

}   // namespace

void CCaptureFlow::ApplyMetadataTemplate(CRawImageFile* document, bool withCaptureDate, const CRawImageFile* dated)
{
    if (!document)
        return;
    std::unique_ptr<CXMPData> metadata = GetMetadataTemplate(false);
    CDateTime date;
    // The date comes from `dated` when one is given, otherwise from the document itself. If it
    // cannot be read, the template is applied without it.
    if (withCaptureDate && (dated ? dated : document)->ReadDateTimeTag(date)) {
        if (!metadata)
            metadata = std::make_unique<CXMPData>();
        // The template's own object is this call's copy: the date goes into no other document.
        char text[64];
        // The text has the form 2024-03-05T07:08:09, with zero-padded parts and no zone offset.
        std::snprintf(text, sizeof text, "%4d-%02d-%02dT%02d:%02d:%02d", date.GetYear(), date.GetMonth(), date.GetDay(),
                      date.GetHour(), date.GetMinute(), date.GetSecond());
        metadata->SetProperty(kXMPDateCreated, text);
    }
    if (metadata)
        document->SetXMPData(*metadata);
}

// Returns 0 when the first selected document could be read, and -1 without a selection or when
// that document is unreadable. Unreadable documents further on are passed over and do not change
// the answer.
int16_t CCaptureFlow::MergeSelectionMetadata(CXMPData& result)
{
    result.ClearAll();
    CThumbnailHandler* browser = fThumbnailHandler;
    const int32_t first = browser ? browser->GetFirstSelectedIndex() : -1;
    if (first < 0)
        return -1;
    const int32_t last = browser->GetLastSelectedIndex();

    // Only a whole file of the system's own or a foreign image, with its metadata read, takes part.
    const auto readable = [browser](CRawImageFile* document) {
        return document && !browser->FindPendingCaptureBySpec(document->GetFileSpec()) && document->ContainsRawData() &&
               (document->GetKind() == kRawDocumentFile || document->GetKind() == kRawDocumentForeign) &&
               document->ReadXMPData() && document->GetXMPData();
    };
    int16_t answer = -1;
    if (CRawImageFile* document = browser->GetFileAt(first, false, false); readable(document)) {
        result.MergeFrom(*document->GetXMPData());
        answer = 0;
    }
    int32_t lowest = RatingOf(result.GetProperty(kXMPRating));
    int32_t highest = lowest;
    std::vector<std::string> keywords = Keywords(result);
    // With one document selected, its values are returned as they are, the rating text included.
    if (answer != 0 || first >= last)
        return answer;

    std::string label;
    GetCatalogueString(std::string("Label#12"), label);
    std::array<bool, kEditableProperties> resolved{};
    resolved[kSupplementalCategories] = resolved[kCategory] = true;
    // Must equal the number of false flags in `resolved`, here 32, because the loops stop when it
    // reaches 0.
    int32_t unresolved = kEditableProperties - 2;
    bool keywordsChanged = false;
    const auto resolve = [&](int32_t id) {
        resolved[size_t(id)] = true;
        --unresolved;
    };
    int32_t count = 0;
    for (int32_t position = first + 1; position <= last && unresolved > 0; ++position) {
        if (!browser->IsSelectedAt(position))
            continue;
        CRawImageFile* document = browser->GetFileAt(position, false, false);
        // Counts selected positions after the first, unreadable ones included, towards
        // kRatingCountLimit.
        ++count;
        if (!readable(document))
            continue;
        const CXMPData& other = *document->GetXMPData();
        for (int32_t id = 0; id < kEditableProperties; ++id) {
            if (resolved[size_t(id)])
                continue;
            if (id == kXMPRating) {
                const int32_t rating = std::min(document->GetRating(), kMaxRating);
                lowest = std::min(lowest, rating);
                highest = std::max(highest, rating);
                // From 0 to 5 no further document can widen the range, so the rating is settled.
                if (lowest == 0 && highest == kMaxRating) {
                    resolve(id);
                } else if (count >= kRatingCountLimit && unresolved == 1) {
                    lowest = 0, highest = kMaxRating;
                    resolve(id);
                }
            } else if (id == kXMPSubject) {
                const std::vector<std::string> theirs = Keywords(other);
                if (keywords.empty() || theirs.empty()) {
                    if (!(keywords.empty() && theirs.empty())) {
                        result.SetProperty(id, label);
                        resolve(id);
                    }
                    continue;
                }
                // Catches added keywords, which the removal below does not see: {a} against {a, b}
                // removes nothing, yet the documents differ. {a, b} against {b, c} has equal
                // sizes, but loses a there.
                if (theirs.size() != keywords.size())
                    keywordsChanged = true;
                const auto missing = std::remove_if(keywords.begin(), keywords.end(), [&theirs](const std::string& k) {
                    return std::find(theirs.begin(), theirs.end(), k) == theirs.end();
                });
                if (missing != keywords.end()) {
                    keywords.erase(missing, keywords.end());
                    keywordsChanged = true;
                }
                if (keywords.empty()) {
                    result.SetProperty(id, label);
                    resolve(id);
                }
            } else if (other.GetProperty(id) != result.GetProperty(id)) {
                result.SetProperty(id, label);
                resolve(id);
            }
        }
    }
    char rating[24];   // two ints of up to 11 characters each
    // Lowest 2 and highest 4 give "24"; a common rating of 3 gives "3".
    if (lowest < highest)
        std::snprintf(rating, sizeof rating, "%i%i", lowest, highest);
    else
        std::snprintf(rating, sizeof rating, "%i", lowest);
    result.SetProperty(kXMPRating, rating);
    // A resolved subject already holds the bare label, and unchanged keywords stay as merged from
    // the first document.
    if (!keywords.empty() && !resolved[kXMPSubject] && keywordsChanged) {
        // The shared keywords, then the mark that some documents have more; stored as written.
        std::string text;
        for (const std::string& keyword : keywords)
            text += keyword + ",";
        result.SetPropertyUnicode(kXMPSubject, Utf8ToUnicode(text + label));
    }
    return answer;
}
