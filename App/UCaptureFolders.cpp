/*
 * Builds the names of month folders: a language-neutral one such as "2024-03" and, through ICU, a
 * readable one for each language. WriteMonthFolderNameStrings joins the two by writing one strings
 * file per language, with the neutral name and its readable form. ICU failures do not stop a name
 * from being built; they lead to month-first order or to the month's number in place of its name.
 */
#include "UCaptureFolders.h"

#include "UPreferencesMacNG.h"

#include <unicode/dtfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>

namespace {
// The folders' languages are named as the localisations are; "English" is the English locale.
icu::Locale LocaleOf(const std::string& language)
{
    // Other names, such as "de", go to ICU as they are.
    return icu::Locale(language == "English" ? "en" : language.c_str());
}

std::string Utf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}
}   // namespace

std::string CanonicDateFolderName(int32_t year, int32_t month, bool withExtension)
{
    // Two ints of up to 11 characters each, the hyphen and the terminator need 24 bytes at most.
    char name[32];
    std::snprintf(name, sizeof name, "%4d-%02d", int(year), int(month));
    // Year 2024 and month 3 give "2024-03", or "2024-03.localized" with the extension.
    return std::string(name) + (withExtension ? ".localized" : "");
}

std::string MonthYearNameForLanguage(int32_t year, int32_t month, const std::string& language)
{
    if (month < 1 || month > 12)
        return {};
    const icu::Locale locale = LocaleOf(language);
    UErrorCode status = U_ZERO_ERROR;
    // The month comes first unless the locale's year-and-month pattern puts the year before it.
    bool monthFirst = true;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_SUCCESS(status) && generator) {
        const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("yM"), status);
        if (U_SUCCESS(status) && !pattern.isEmpty()) {
            const int32_t y = pattern.indexOf(char16_t('y'));
            const int32_t m = pattern.indexOf(char16_t('M'));
            // A letter missing from the pattern counts as standing last. In "M/y" the month is at
            // 0 and the year at 2, so the month leads; in "y/M" the year does. With neither letter
            // present the two are equal and the month stays first.
            const int32_t yearAt = y < 0 ? INT32_MAX : y;
            const int32_t monthAt = m < 0 ? INT32_MAX : m;
            monthFirst = !(yearAt < monthAt);
        }
    }
    // ICU calls do nothing when handed a failed status, so without this reset a failure in the
    // pattern step would cost the month names as well.
    status = U_ZERO_ERROR;
    icu::DateFormatSymbols symbols(locale, status);
    icu::UnicodeString monthName;
    if (U_SUCCESS(status)) {
        int32_t count = 0;
        const icu::UnicodeString* months =
            symbols.getMonths(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE);
        // The array starts at 0, so March, month 3, is months[2]; the range check at the top keeps
        // the index from going below 0.
        if (months && month <= count)
            monthName = months[month - 1];
    }
    if (monthName.isEmpty())
        monthName = icu::UnicodeString::fromUTF8(std::to_string(month));
    // Some languages write month names in lower case: French "mars" becomes "Mars", giving "Mars
    // 2024". The null iterator lets ICU choose its own word boundaries for the locale.
    monthName.toTitle(nullptr, locale);
    char yearText[16];
    std::snprintf(yearText, sizeof yearText, "%4d", int(year));
    return monthFirst ? Utf8(monthName) + " " + yearText : std::string(yearText) + " " + Utf8(monthName);
}

bool WriteMonthFolderNameStrings(const std::string& hiddenFolder, int32_t year, int32_t month,
                                 const std::vector<std::string>& languages)
{
    // Taken without ".localized", and the same for all languages.
    const std::string english = CanonicDateFolderName(year, month, false);
    // The first failure ends the loop, and files written before it stay in place. An empty list of
    // languages writes nothing and succeeds.
    for (const std::string& language : languages)
        if (!WriteFolderNameFile(hiddenFolder + "/" + language + ".strings", english,
                                 MonthYearNameForLanguage(year, month, language)))
            return false;
    return true;
}
