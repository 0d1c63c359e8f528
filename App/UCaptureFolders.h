#pragma once
// The capture folder's month folders: "<year>-<month>.localized", whose hidden ".localized"
// folder holds one strings file per language naming the month and year in that language (the
// month names and their order with the year from the system's locale data).
#include <cstdint>
#include <string>
#include <vector>

// "%4d-%02d" of the year and month, with ".localized" when asked.
std::string CanonicDateFolderName(int32_t year, int32_t month, bool withExtension);
// The month's name and the year as the language writes them ("May 2026", "2026年5月" ...); the
// month name capitalised. Empty for a month outside 1 to 12.
std::string MonthYearNameForLanguage(int32_t year, int32_t month, const std::string& language);
// Writes "<language>.strings" into the hidden folder for each language in order, the English
// name "%4d-%02d" on the left; stops at the first file that cannot be written and answers false.
bool WriteMonthFolderNameStrings(const std::string& hiddenFolder, int32_t year, int32_t month,
                                 const std::vector<std::string>& languages);
