// Every catalogue key the program's sources name has an English text. The sources are read as
// text: a quoted key with its index ("Camera#9"), a lookup of a group and a literal index
// (Confirm("Camera", 9)), a table row of a result, a group and an index ({-1, "CaptureError", 0}),
// and the keys composed from a variable, listed below with the code that composes them.
#include "ULocalizableStrings.h"
#include "UFileReference.h"
#include "UUnicodeString.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

namespace fs = std::filesystem;

namespace {
const std::string kSourceDir = ZR_SOURCE_DIR;

// Keys the code composes from a value: the group and the indexes it can reach.
const struct {
    const char* fWhere;
    const char* fGroup;
    int32_t fFirst, fLast;
} kComposedKeys[] = {
    {"UBackFirmware.cpp, Alert(index)", "Camera", 12, 16},
    {"UMetaCollection.cpp, focus codes 0 to 3", "FocusMode", 0, 3},
    // The probe stops silently at 16, so the names run from 0 to 15.
    {"USetupListHandler.cpp, the factory setting names", "FactorySettingName", 0, 15},
    {"UCaptureFlowArrival.cpp, CaptureError number - 1", "CaptureError", 0, 14},
    {"UCaptureFlowArrival.cpp, ImageStatus status - 1", "ImageStatus", 0, 3},
};

// The functions that look a group and an index up in the catalogue.
const char* const kLookups = "ShowAlert|Confirm|GetString|GetStringQuiet|GetUnicodeString|GetUnicodeStringQuiet|"
                             "LocalizedNSString|LocalText|CatalogueText|GetCatalogueString";

// Each key the sources name, with the first file that names it.
std::map<std::string, std::string> KeysNamedInSources()
{
    const std::regex quoted("u?\"([A-Z][A-Za-z0-9]*#[0-9]+)\"");
    const std::regex lookup(std::string("\\b(?:") + kLookups + ")\\(\\s*u?\"([A-Z][A-Za-z0-9]*)\"\\s*,\\s*([0-9]+)\\s*\\)");
    const std::regex row("\\{\\s*-?[0-9]+\\s*,\\s*\"([A-Z][A-Za-z0-9]*)\"\\s*,\\s*([0-9]+)\\s*\\}");
    std::map<std::string, std::string> keys;
    for (const char* area : {"Cross", "Mac", "App", "Tools"})
        for (const auto& entry : fs::recursive_directory_iterator(kSourceDir + "/" + area)) {
            const std::string extension = entry.path().extension().string();
            if (extension != ".cpp" && extension != ".h")
                continue;
            std::ifstream in(entry.path());
            const std::string where = entry.path().lexically_relative(kSourceDir).string();
            // Line by line, and only lines with a quoted text: a lookup is written on one line.
            for (std::string line; std::getline(in, line);) {
                const std::string code = line.substr(0, line.find("//"));
                if (code.find('"') == std::string::npos)
                    continue;
                for (auto m = std::sregex_iterator(code.begin(), code.end(), quoted); m != std::sregex_iterator(); ++m)
                    keys.emplace((*m)[1].str(), where);
                for (const std::regex* pair : {&lookup, &row})
                    for (auto m = std::sregex_iterator(code.begin(), code.end(), *pair); m != std::sregex_iterator();
                         ++m)
                        keys.emplace((*m)[1].str() + "#" + (*m)[2].str(), where);
            }
        }
    return keys;
}
}   // namespace

TEST(CatalogueKeys, EveryKeyTheSourcesNameHasAnEnglishText)
{
    tLocalizableTable table;
    ASSERT_TRUE(ReadLocalizableStrings(CFileSpec((kSourceDir + "/Resources/English.lproj/Localizable.strings").c_str()),
                                       &table, nullptr));
    const auto has = [&](const std::string& key) {
        const auto found = table.find(Utf8ToUnicode(key));
        return found != table.end() && !found->second.empty();
    };
    const std::map<std::string, std::string> keys = KeysNamedInSources();
    // The scan finds the lookups it is meant to find.
    for (const char* known : {"Camera#9", "CameraProgress#40", "TaskMessage#6", "CaptureError#0", "Label#7"})
        EXPECT_TRUE(keys.count(known)) << known;
    for (const auto& [key, where] : keys)
        EXPECT_TRUE(has(key)) << key << " named in " << where;
    for (const auto& composed : kComposedKeys)
        for (int32_t index = composed.fFirst; index <= composed.fLast; ++index) {
            const std::string key = std::string(composed.fGroup) + "#" + std::to_string(index);
            EXPECT_TRUE(has(key)) << key << " composed in " << composed.fWhere;
        }
}
