/*
 * Goes through the support folder's entries once, gathering names that match in lower case, and
 * stops early at an exact match.
 */
#include "UServiceKeyFile.h"

#include "UFileReference.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"

#include <algorithm>

bool FindServiceKeyFile(CFileSpec* found)
{
    if (!gStreamFactory || gSupportFolderSpec.GetPath().empty())
        return false;
    const std::string wanted = LowerCaseAscii(kServiceKeyFileName);
    std::vector<CFileSpec> matches;
    for (const CFileSpec& entry : gStreamFactory->DirectoryContents(gSupportFolderSpec, {}, false, nullptr)) {
        const std::string name = entry.ActualName(true);
        if (name == kServiceKeyFileName) {
            // The exact name replaces other spellings gathered so far, leaving one candidate for
            // the choice below.
            matches.assign(1, entry);
            break;
        }
        if (LowerCaseAscii(name) == wanted)
            matches.push_back(entry);
    }
    if (matches.empty())
        return false;
    // Taking the smallest makes the answer independent of the listing order.
    if (found)
        *found = *std::min_element(matches.begin(), matches.end());
    return true;
}
