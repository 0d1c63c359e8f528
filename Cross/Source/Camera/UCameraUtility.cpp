/*
 * Turns the numeric codes of camera bodies, backs and sensors into names, model numbers and
 * image-name prefixes, and turns body texts back into codes, using constant tables and switches. A
 * body text is split into a make and a model word; the make picks the table the model is looked up
 * in, while separate make and model fields are tested against a known code through MatchIdField.
 * Serial and image names are formatted in a local buffer and copied out by one bounded writer.
 * Codes without an entry get a default answer instead of an error. The only allocation is the body
 * list, which its caller must clear before the first fill and free at the end.
 */
#include "UCameraUtility.h"

#include "UDeviceIdentification.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace {

// fShortName is an empty string, not null, for bodies without one, so it converts to std::string
// without a check.
struct sBodyName {
    uint32_t fCode;
    const char* fName;
    const char* fShortName;
};

// Bodies of the maker's earlier generations carry names of our own.
constexpr sBodyName kBodyNames[] = {
    {100, "Quellmarin Varda", ""},
    {101, "Mamiya RZ67", ""},
    {102, "Sinar Expolux", ""},
    {103, "Rollei SLX", ""},
    {104, "Rollei 6002", ""},
    {105, "Rollei 6006", ""},
    {106, "Rollei 6008", ""},
    {107, "Rollei 6008SRC", ""},
    {108, "Rollei 6008 Integral", ""},
    {109, "Rollei 6003 Integral", ""},
    {110, "Fuji GX680-II", ""},
    {111, "Sinar Camera", ""},
    {112, "Mamiya 645 Pro", ""},
    {113, "Fuji GX680-III", ""},
    {114, "Rollei without IO", ""},
    {115, "Rollei Others", ""},
    {116, "Rollei Lens Control S", ""},
    {117, "Rollei 6003 Pro", ""},
    {118, "Rollei 6001 Pro", ""},
    {119, "Quellmarin Ennick", ""},
    {120, "Quellmarin Ennick II", ""},
    {121, "Mamiya 645 Pro - Old adaptor", ""},
    {122, "DigiFlex II", ""},
    {123, "Rollei 6008 AF", ""},
    {124, "Mamiya RB", ""},
    {125, "Flash Sync", ""},
    {126, "Pinhole", ""},
    {127, "Generic", ""},
    {128, "Quellmarin Ostra1", "Ostra1"},
    {129, "Mamiya AF", ""},
    {130, "Mamiya AFD", ""},
    {131, "Contax 645", ""},
    {132, "Leica DMR", ""},
    {133, "Leica DMR9", ""},
    {134, "Schneider", ""},
    {135, "Quellmarin Ostra1D", "Ostra1D"},
    {137, "Quellmarin Ostra2", "Ostra2"},
    {138, "Quellmarin Ostra2D", "Ostra2D"},
    {139, "Quellmarin Sollan", ""},
    {140, "Quellmarin Sollan S", ""},
    {141, "Quellmarin Sollan D", ""},
    {142, "Quellmarin Ostra3D", "Ostra3D"},
    {143, "Quellmarin Ostra Series", ""},
    {144, "Quellmarin Ostra2F", "Ostra2F"},
    {145, "Quellmarin Ostra4D", "Ostra4D"},
    {146, "Quellmarin Ostra5D", "Ostra5D"},
    {250, "Black Box", ""},
    {253, "LV Special", ""},
    {255, "Generic", ""},
};

// The codes have gaps (136, for instance), so the table is searched and not indexed; a gap gives
// null, which callers must handle.
const sBodyName* FindBody(uint32_t code)
{
    for (const sBodyName& body : kBodyNames)
        if (body.fCode == code)
            return &body;
    return nullptr;
}

// The grouping matches kBackLines, which ModelIdentifier uses, so a new back type belongs in both.
// Numbers without a case, such as 10, give "Unknown".
const char* BackLineName(int32_t backType)
{
    switch (backType) {
    case 1: case 2: case 3: return "Quellmarin Lumo";
    case 4: case 5: case 6: case 7: return "Quellmarin Pellar";
    case 8: case 9: case 11: case 12: return "Quellmarin Morvane";
    case 13: return "Leica DMR";
    case 14: return "Quellmarin Pellar Solo";
    case 15: case 17: case 23: case 24: return "Quellmarin Ixen";
    case 16: return "Quellmarin Ixen C";
    case 19: case 25: return "Quellmarin Ixen Pro";
    case 20: case 26: return "Quellmarin Ixen Plus";
    case 18: return "Quellmarin Ostra2D";
    case 21: return "Quellmarin Ostra3D";
    case 22: case 27: case 28: case 29: return "Quellmarin Ostra3DII";
    case 30: case 31: case 32: return "Quellmarin Ostra4D";
    case 50: case 51: case 52: return "Quellmarin Ostra5D";
    default: return "Unknown";
    }
}

// Narrower than IsMultiShotBackType, which also accepts 3, 4, 6, 9 and 12. This one decides only
// the "MS" at the end of BackTypeName.
bool IsNamedMultiShot(int32_t backType)
{
    switch (backType) {
    case 17: case 24: case 27: case 29: case 31: case 32: case 51: case 52: return true;
    default: return false;
    }
}

// The words of one body text, upper-cased, each cut to 63 characters.
struct sBodyWords {
    // Zero-filled, and the writer stops at 63 characters, so both words stay terminated without an
    // explicit ending.
    char fMake[64] = {};
    char fModel[64] = {};
};

// Cuts at the first run of spaces or tabs; later spaces stay in the model. "Rollei 6008 int" gives
// "ROLLEI" and "6008 INT". A leading space leaves the make empty, and null text leaves both words
// empty.
sBodyWords SplitBodyText(const char* text)
{
    sBodyWords words;
    if (text == nullptr)
        return words;
    // Only a to z are raised, so the result does not depend on the locale. A tab becomes a space
    // and therefore separates words too.
    auto normal = [](char c) {
        if (c >= 'a' && c <= 'z')
            return char(c - 'a' + 'A');
        return c == '\t' ? ' ' : c;
    };
    size_t i = 0;
    size_t n = 0;
    // The loop runs to the end of the word even when the buffer is full, so the tail of a long
    // make is dropped and does not turn up in the model.
    for (; text[i] != '\0' && normal(text[i]) != ' '; ++i)
        if (n < sizeof words.fMake - 1)
            words.fMake[n++] = normal(text[i]);
    while (text[i] != '\0' && normal(text[i]) == ' ')
        ++i;
    n = 0;
    for (; text[i] != '\0'; ++i)
        if (n < sizeof words.fModel - 1)
            words.fModel[n++] = normal(text[i]);
    return words;
}

struct sModelCode {
    const char* fModel;
    uint32_t fCode;
};

// The comparison is exact, and the model has been upper-cased by then, so the words in the tables
// must be upper case to be found.
uint32_t LookupModel(const char* model, const sModelCode* table, size_t count)
{
    for (size_t k = 0; k < count; ++k)
        if (std::strcmp(model, table[k].fModel) == 0)
            return table[k].fCode;
    return kCameraBodyUnknown;
}

// Model words of the maker's bodies; the earlier generations' words are our own.
constexpr sModelCode kQuellmarinModels[] = {
    {"OSTRA1", 128}, {"OSTRA1D", 135}, {"OSTRA2", 137}, {"OSTRA2D", 138}, {"OSTRA2F", 144},
    {"OSTRA3D", 142}, {"OSTRA4D", 145}, {"OSTRA5D", 146},
    {"VARDA", 100}, {"ENNICK", 119}, {"ENNICK II", 120}, {"ENNICK2", 120},
    {"SOLLAN", 139}, {"SOLLAN S", 140}, {"SOLLANS", 140}, {"SOLLAN D", 141},
};
// These words are the spellings a body text uses, not the display names: "645PRO" here is "Mamiya
// 645 Pro" in kBodyNames.
constexpr sModelCode kMamiyaModels[] = {{"RZ67", 101}, {"645PRO", 112}, {"RB67", 124}, {"645AFD", 130}};
constexpr sModelCode kFujiModels[] = {{"GX680 I & II", 110}, {"GX680 I&II", 110}, {"GX680 III", 113}};
// Where a model is spelled in several ways, each spelling has its own row with the same code:
// "6008INT" and "6008 INT" both give 108.
constexpr sModelCode kRolleiModels[] = {
    {"OTHERS", 115}, {"ROL.OTHERS", 115}, {"6008INT", 108}, {"6008 INT", 108},
    {"LENSCONTROL S", 116}, {"LENSCTRL S", 116}, {"6008AF", 123}, {"6008 AF", 123},
};

// The row count comes from the array type, so adding rows to a table needs no change elsewhere.
template <size_t N>
uint32_t Lookup(const char* model, const sModelCode (&table)[N])
{
    return LookupModel(model, table, N);
}

// Identification fields are compared over at most this many characters.
constexpr int32_t kBodyFieldWidth = 32;

bool MatchesAny(const char* text, std::initializer_list<const char*> words)
{
    for (const char* word : words)
        if (MatchIdField(text, word, true, kBodyFieldWidth))
            return true;
    return false;
}

// Both fields must match: the make against one word, the model against at least one of the list.
bool MakeAndModel(const char* make, const char* model, const char* makeWord,
                  std::initializer_list<const char*> modelWords)
{
    return MatchIdField(make, makeWord, true, kBodyFieldWidth) && MatchesAny(model, modelWords);
}

// Variants 12 and 14 share the letter F, so the variant cannot be recovered from the letter.
// Variants outside 11 to 15 give A.
char VariantLetter(int32_t variant)
{
    switch (variant) {
    case 11: return 'H';
    case 12: return 'F';
    case 13: return 'D';
    case 14: return 'F';
    case 15: return 'C';
    default: return 'A';
    }
}

// Only two variants have a letter of the second table; 0 means none.
char SecondVariantLetter(int32_t variant)
{
    return variant == 11 ? 'H' : variant == 15 ? 'C' : '\0';
}

// Each prefix has two characters. Back type 19 with variant 11 gives "PH", 19 with variant 13
// gives "PQ", and 25 with variant 13 gives "PR".
std::string ImagePrefix(int32_t backType, int32_t variant)
{
    switch (backType) {
    case 21: return "SB";
    case 22: return "SC";
    case 23: case 24: case 26: return "IX";
    case 51: case 52: return "OF";
    case 19: case 25: {
        const char second = SecondVariantLetter(variant);
        return std::string(1, 'P') + (second != '\0' ? second : backType == 19 ? 'Q' : 'R');
    }
    case 27: case 29: return variant == 11 ? "TH" : "OM";
    case 31: case 32: return variant == 11 ? "UH" : "OM";
    // Type 28 takes a letter only for variants 12 to 14 and X otherwise: variant 13 gives "KD",
    // variant 11 gives "KX". Type 30 below uses the letter for each variant, so variant 11 gives
    // "KH" there.
    case 28: return std::string(1, 'K') + (variant >= 12 && variant <= 14 ? VariantLetter(variant) : 'X');
    case 30: return std::string(1, 'K') + VariantLetter(variant);
    case 50: return std::string(1, 'N') + VariantLetter(variant);
    default: return "MV";
    }
}

// Cuts the value to the room and returns the characters written, without the terminator:
// "MV00000012" with a capacity of 4 leaves "MV0" and returns 3. Null text or no room gives 0 and
// writes nothing.
int32_t WriteText(char* text, size_t capacity, const std::string& value)
{
    if (text == nullptr || capacity == 0)
        return 0;
    const size_t n = std::min(value.size(), capacity - 1);
    std::memcpy(text, value.data(), n);
    text[n] = '\0';
    return int32_t(n);
}

}  // namespace

std::string CameraBodyName(uint32_t code)
{
    const sBodyName* body = FindBody(code);
    return body != nullptr ? body->fName : "Unknown";
}

// An empty answer means either an unknown code or a known body without a short name.
std::string CameraBodyShortName(uint32_t code)
{
    const sBodyName* body = FindBody(code);
    return body != nullptr ? body->fShortName : "";
}

// Builds line name, size suffix and "MS" in that order. Back type 27 with sensor type 11 gives
// "Quellmarin Ostra3DII-50MS".
std::string BackTypeName(int32_t backType, int32_t sensorType)
{
    std::string name = BackLineName(backType);
    bool multiShot = IsNamedMultiShot(backType);
    switch (sensorType) {
    case 12: case 14: name += "-60"; break;
    // The two six-shot back types are named by 200 in place of 50. ModelIdentifier makes no such
    // difference.
    case 11: name += backType == 32 || backType == 52 ? "-200" : "-50"; break;
    case 15: name += "-50c"; break;
    case 13: name += "-40"; break;
    case 9: name += "-39"; break;
    case 8: name += "-31"; break;
    case 6:
        // Types 15 and 17 leave out the "-22" and differ by "MS" alone: "Quellmarin Ixen" against
        // "Quellmarin IxenMS". Type 23 of the same line becomes "Quellmarin Ixen-22".
        if (backType == 15)
            multiShot = false;
        else if (backType == 17)
            multiShot = true;
        else
            name += "-22";
        break;
    default: break;
    }
    if (multiShot)
        name += "MS";
    return name;
}

namespace {
// The back lines in the order of the name list, by back type.
struct sBackLine {
    int32_t fBackTypes[4];          // 0 ends a shorter list
    int32_t fLine;
};
constexpr sBackLine kBackLines[] = {
    {{1, 2, 3, 0}, 1},       {{4, 5, 6, 7}, 2},    {{8, 9, 11, 12}, 3},   {{13, 0, 0, 0}, 4},
    {{14, 0, 0, 0}, 5},      {{15, 17, 23, 24}, 6}, {{16, 0, 0, 0}, 7},   {{19, 25, 0, 0}, 8},
    {{20, 26, 0, 0}, 9},     {{18, 0, 0, 0}, 10},  {{21, 0, 0, 0}, 11},   {{22, 27, 28, 29}, 12},
    {{30, 31, 32, 0}, 13},   {{50, 51, 52, 0}, 14},
};

// The sensor types by size class, as the names' suffixes give them.
struct sSizeClass {
    int32_t fSensorType;
    int32_t fMegapixels;
};
// Sensor types 11 and 15 share size 50, and 12 and 14 share 60, so a size does not identify the
// sensor type.
constexpr sSizeClass kSizeClasses[] = {{6, 22}, {8, 31}, {9, 39}, {13, 40}, {11, 50}, {15, 50}, {12, 60}, {14, 60}};
}   // namespace

int32_t ModelIdentifier(int32_t backType, int32_t sensorType)
{
    int32_t line = 0;
    for (const sBackLine& row : kBackLines)
        for (const int32_t type : row.fBackTypes)
            if (type != 0 && type == backType)
                line = row.fLine;
    if (line == 0)
        return 0;
    int32_t size = 0;
    for (const sSizeClass& row : kSizeClasses)
        if (row.fSensorType == sensorType)
            size = row.fMegapixels;
    return line * 100 + size;
}

// "Mamiya RZ67" splits into "MAMIYA" and "RZ67" and gives 101. The make must match as a whole
// word. Null or empty text matches no make and gives the unknown code.
uint32_t CameraBodyCode(const char* bodyText)
{
    const sBodyWords words = SplitBodyText(bodyText);
    // Held as a std::string so that == compares the characters; on the bare array it would compare
    // addresses.
    const std::string make = words.fMake;
    const char* model = words.fModel;
    if (make == "QUELLMARIN")
        return Lookup(model, kQuellmarinModels);
    if (make == "MAMIYA")
        return Lookup(model, kMamiyaModels);
    if (make == "FUJI")
        return Lookup(model, kFujiModels);
    if (make == "ROLLEI")
        return Lookup(model, kRolleiModels);
    if (make == "CONTAX")
        return std::strcmp(model, "645") == 0 ? 131 : kCameraBodyUnknown;
    if (make == "HORSEMAN")
        return std::strcmp(model, "DIGIFLEX II") == 0 || std::strcmp(model, "DIGIFLEX") == 0 ? 122 : kCameraBodyUnknown;
    if (make == "SCHNEIDER")
        return std::strcmp(model, "SHUTTER") == 0 || std::strcmp(model, "SCHNEIDER") == 0 ? 134 : kCameraBodyUnknown;
    if (make == "BLACK")
        return std::strcmp(model, "BOX") == 0 ? 250 : kCameraBodyUnknown;
    if (make == "FLASH")
        return std::strcmp(model, "SYNC") == 0 ? 125 : kCameraBodyUnknown;
    // Pinhole, and Generic below it, are settled by the make alone; any model text after them is
    // ignored.
    if (make == "PINHOLE")
        return kCameraBodyPinhole;
    if (make == "GENERIC")
        return 127;
    return kCameraBodyUnknown;
}

// Tests fields against one given code, and several models may satisfy it: 135 accepts OSTRA1D to
// OSTRA4D. Codes without a case, such as 137 and 138, never match, and neither does a null field.
bool CameraBodyMatches(uint32_t code, const char* make, const char* model)
{
    if (make == nullptr || model == nullptr)
        return false;
    switch (code) {
    case 101: return MakeAndModel(make, model, "MAMIYA", {"RZ67"});
    case 112: return MakeAndModel(make, model, "MAMIYA", {"645PRO"});
    case 124: return MakeAndModel(make, model, "MAMIYA", {"RB67"});
    case 130: return MakeAndModel(make, model, "MAMIYA", {"645AFD"});
    case 108: return MakeAndModel(make, model, "ROLLEI", {"6008INT"});
    case 115: return MakeAndModel(make, model, "ROLLEI", {"OTHERS"});
    case 116: return MakeAndModel(make, model, "ROLLEI", {"LENSCONTROL S"});
    case 117: return MakeAndModel(make, model, "ROLLEI", {"6003"});
    case 118: return MakeAndModel(make, model, "ROLLEI", {"6001"});
    case 123: return MakeAndModel(make, model, "ROLLEI", {"6008AF"});
    case 110: return MakeAndModel(make, model, "FUJI", {"GX680 I & II"});
    case 113: return MakeAndModel(make, model, "FUJI", {"GX680 III"});
    case 122: return MakeAndModel(make, model, "HORSEMAN", {"DIGIFLEX II"});
    case 131: return MakeAndModel(make, model, "CONTAX", {"645"});
    case 132: return MakeAndModel(make, model, "LEICA", {"R"});
    case 134: return MakeAndModel(make, model, "SCHNEIDER", {"SHUTTER"});
    case 143: return MakeAndModel(make, model, "QUELLMARIN", {"OSTRA SERIES"});
    case 128: return MakeAndModel(make, model, "QUELLMARIN", {"OSTRA1", "OSTRA2"});
    case 135: return MakeAndModel(make, model, "QUELLMARIN", {"OSTRA1D", "OSTRA2D", "OSTRA3D", "OSTRA4D"});
    case 100: return MakeAndModel(make, model, "QUELLMARIN", {"VARDA"});
    case 119: return MakeAndModel(make, model, "QUELLMARIN", {"ENNICK"});
    case 120: return MakeAndModel(make, model, "QUELLMARIN", {"ENNICK II", "ENNICK2"});
    case 139: return MakeAndModel(make, model, "QUELLMARIN", {"SOLLAN"});
    case 140: return MakeAndModel(make, model, "QUELLMARIN", {"SOLLAN S"});
    case 141: return MakeAndModel(make, model, "QUELLMARIN", {"SOLLAN D"});
    case 125: return MakeAndModel(make, model, "", {"FLASH SYNC"});
    case 126: return MakeAndModel(make, model, "", {"PINHOLE"});
    case 127: case 255: return MakeAndModel(make, model, "", {"GENERIC"});
    case 250: return MakeAndModel(make, model, "", {"BLACK BOX"});
    default: return false;
    }
}

// Families have a numbering of their own, not the body codes: family 1 makes the same test as body
// code 101. A family may span several models, as 11 does with ENNICK, SOLLAN and IXEN.
bool CameraFamilyMatches(int32_t family, const char* make, const char* model)
{
    if (make == nullptr || model == nullptr)
        return false;
    switch (family) {
    case 1: return MakeAndModel(make, model, "MAMIYA", {"RZ67"});
    case 2: return MakeAndModel(make, model, "MAMIYA", {"645PRO"});
    case 3: return MakeAndModel(make, model, "FUJI", {"GX680"});
    case 5: return MakeAndModel(make, model, "ROLLEI", {"6000 SERIES"});
    case 6: return MakeAndModel(make, model, "MAMIYA", {"RB67"});
    case 8: return MakeAndModel(make, model, "MAMIYA", {"645AFD"});
    case 9: return MakeAndModel(make, model, "CONTAX", {"645"});
    case 7: return MakeAndModel(make, model, "QUELLMARIN", {"OSTRA1", "PELLAR"});
    case 10: return MakeAndModel(make, model, "QUELLMARIN", {"OSTRA1D", "OSTRA2D", "OSTRA3D", "OSTRA4D"});
    case 4: return MakeAndModel(make, model, "QUELLMARIN", {"VARDA", "LUMO"});
    case 11: return MakeAndModel(make, model, "QUELLMARIN", {"ENNICK", "SOLLAN", "IXEN"});
    default: return false;
    }
}

// The back type decides which serial is used and how it is prefixed. Types 1 to 12 and 14 use
// serialB even when it is 0: 1234 gives "MV00001234". Type 13 uses serialA.
int32_t MakeBackSerialName(char* text, size_t capacity, uint32_t serialA, uint32_t serialB, int32_t backType,
                           int32_t sensorVariant)
{
    char buffer[64];
    if ((backType >= 1 && backType <= 12) || backType == 14) {
        std::snprintf(buffer, sizeof buffer, "MV%08u", serialB);
        return WriteText(text, capacity, buffer);
    }
    if (backType == 13) {
        std::snprintf(buffer, sizeof buffer, "LeicaDMR%08u", serialA);
        return WriteText(text, capacity, buffer);
    }
    // Other types prefer serialB and fall back to serialA when it is 0; back type 0 goes straight
    // to serialA. The -1 below asks for a name without a shot suffix.
    const uint32_t serial = serialB != 0 && backType != 0 ? serialB : serialA;
    return MakeImageNamePrefix(text, capacity, backType, sensorVariant, serial, -1);
}

// Back type 28, variant 13, serial 1234 and shot 2 give "KD00001234_2". Shot 0 still gets "_0";
// only a negative index leaves the suffix out.
int32_t MakeImageNamePrefix(char* text, size_t capacity, int32_t backType, int32_t sensorVariant, uint32_t serial,
                            int32_t shotIndex)
{
    char buffer[64];
    // The zeros pad to eight digits but do not cut, so a 32-bit serial takes up to ten. With the
    // two-character prefix, `n` is at most 12 and the suffix has ample room in the buffer.
    int n = std::snprintf(buffer, sizeof buffer, "%s%08u", ImagePrefix(backType, sensorVariant).c_str(), serial);
    if (shotIndex >= 0)
        std::snprintf(buffer + n, sizeof buffer - size_t(n), "_%d", shotIndex);
    return WriteText(text, capacity, buffer);
}

namespace {
// The order matters, because FillCameraSystemBodyList copies it as it stands: eight entries, with
// 143 at both ends.
constexpr uint32_t kCameraSystemBodies[] = {143, 128, 137, 144, 135, 138, 142, 143};
}

bool IsCameraSystemBody(uint32_t code)
{
    return std::find(std::begin(kCameraSystemBodies), std::end(kCameraSystemBodies), code) !=
           std::end(kCameraSystemBodies);
}

// Wider than the test behind the "MS" name suffix: it also takes in 3, 4, 6, 9 and 12, whose names
// do not show it.
bool IsMultiShotBackType(int32_t backType)
{
    switch (backType) {
    case 3: case 4: case 6: case 9: case 12: case 17: case 24: case 27: case 29: case 31: case 32: case 51: case 52:
        return true;
    default: return false;
    }
}

bool IsSixShotBackType(int32_t backType)
{
    return backType == 32 || backType == 52;
}

bool IsBodyNameOmitted(int32_t backType)
{
    // The last condition is open-ended: it covers 28 to 32 and 50 to 52, and also any higher
    // number added later. Type 27 stays outside.
    return backType == 18 || backType == 21 || backType == 22 || backType > 27;
}

bool UsesDeviceImagePrefix(int32_t backType, int32_t sensorType)
{
    if (backType == 13)
        return true;
    // For these four types the sensor decides: back type 19 with sensor type 15 gives true, with
    // sensor type 11 false. Type 13 has already answered true whatever its sensor.
    const bool interchangeable = backType == 19 || backType == 20 || backType == 25 || backType == 26;
    return interchangeable && sensorType != 11;
}

// The device's numbers do not follow the order of the codes (4 gives 142, 5 gives 144), so each is
// mapped singly. Those without a case, such as 0 and 7, give the unknown code.
uint32_t BodyCodeFromDeviceType(uint8_t bodyType)
{
    switch (bodyType) {
    case 1: return 135;
    case 2: return 137;
    case 3: return 138;
    case 4: return 142;
    case 5: return 144;
    case 6: return 145;
    case 8: return 146;
    case 255: return 128;
    default: return kCameraBodyUnknown;
    }
}

// Frees what the list holds before filling it, so the list must have been cleared or filled
// before; an uninitialised pointer would be passed to delete[]. The caller owns the new array and
// gives it back through FreeCameraBodyList.
void FillCameraSystemBodyList(sCameraBodyList& list)
{
    FreeCameraBodyList(list);
    constexpr int32_t count = int32_t(std::size(kCameraSystemBodies));
    list.fCodes = new uint32_t[count];
    std::copy(std::begin(kCameraSystemBodies), std::end(kCameraSystemBodies), list.fCodes);
    // Set last, so if the allocation throws, the list is still the empty one left by the free
    // above.
    list.fCount = count;
}

// Drops the pointer without freeing it. It suits a new list; on one that owns an array, the array
// would be lost.
void ClearCameraBodyList(sCameraBodyList& list)
{
    list.fCodes = nullptr;
    list.fCount = 0;
}

// Works on an empty list, as delete[] accepts null. Clearing afterwards means a second call does
// not free the same array twice.
void FreeCameraBodyList(sCameraBodyList& list)
{
    delete[] list.fCodes;
    ClearCameraBodyList(list);
}
