#include "ULensTables.h"

#include "UMessageFactory.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "ULensTablesData.inc"

const sFNumberLabel kFNumberLabels[54] = {
    {"90", 156}, {"82", 152}, {"77", 150}, {"73", 148}, {"64", 144}, {"58", 140},   {"55", 138}, {"51", 136},
    {"45", 132}, {"41", 128}, {"39", 126}, {"36", 124}, {"32", 120}, {"29", 116},   {"27", 114}, {"25", 112},
    {"22", 108}, {"20", 104}, {"19", 102}, {"18", 100}, {"16", 96},  {"14", 92},    {"13", 90},  {"12", 88},
    {"11", 84},  {"10", 80},  {"9.5", 78}, {"9", 76},   {"8", 72},   {"7.1", 68},   {"6.8", 66}, {"6.3", 64},
    {"5.6", 60}, {"5", 56},   {"4.8", 54}, {"4.5", 52}, {"4", 48},   {"3.5", 44},   {"3.4", 42}, {"3.2", 40},
    {"2.8", 36}, {"2.5", 32}, {"2.4", 30}, {"2.2", 28}, {"2", 24},   {"1.8", 20},   {"1.7", 18}, {"1.6", 16},
    {"1.4", 12}, {"1.3", 8},  {"1.2", 6},  {"1.1", 4},  {"1.0", 0},  {nullptr, -1},
};

const sManualLensKind kManualLensKinds[24] = {
    {41, 41, 0, 0, 80},   {51, 51, 1, 4, 81},   {51, 51, 1, 0, 80},   {51, 51, 0, 0, 80},   {59, 59, 0, 2, 80},
    {65, 65, 0, 0, 80},   {75, 75, 1, 0, 80},   {75, 75, 0, 8, 81},   {75, 75, 0, 0, 80},   {83, 83, 0, 0, 80},
    {89, 89, 1, 0, 80},   {89, 89, 0, 0, 80},   {93, 93, 0, 0, 80},   {97, 97, 0, 0, 80},   {99, 99, 0, 0, 80},
    {103, 103, 1, 0, 80}, {103, 103, 0, 0, 80}, {115, 115, 1, 1, 81}, {115, 115, 0, 1, 81}, {115, 115, 0, 0, 80},
    {126, 126, 1, 1, 80}, {126, 126, 0, 0, 81}, {140, 140, 0, 0, 80}, {0, 0, 0, 0, 0},
};

namespace {

// The focal-length labels of the manual lenses, by index.
constexpr const char* kManualFocalLabels[kManualLensCount] = {
    "40",     "40",     "50",     "80",  "120", "150", "180", "250", "250", "350", "30",
    "30",     "60",     "80",     "100", "160", "350", "500", "500", "50",  "50",  "60-120",
    "60-120", "60-120", "60-120", "80",  "110", "150", "250", "300", "300", "350", "1700",
};

int32_t FindLens(const sLensRecord* table, int32_t count, int32_t shortest, int32_t longest, int32_t nominal,
                 int32_t kind)
{
    int32_t focalMatch = -1;
    for (int32_t i = 0; i < count; ++i) {
        const sLensRecord& lens = table[i];
        if (lens.fShortest != shortest || lens.fLongest != longest)
            continue;
        if ((kind == -1 || kind == lens.fKind) && (nominal == -1 || nominal == lens.fNominal))
            return i;
        if (focalMatch < 0)
            focalMatch = i;
    }
    return focalMatch;
}

int32_t FocusDistance(const sLensRecord* table, int32_t count, int32_t focusPosition, int32_t index)
{
    if (index < 0 || index >= count || focusPosition < 0 || focusPosition > 15)
        return -1;
    return table[index].fFocusDistances[focusPosition];
}

double MaxAperture(const sLensRecord* table, int32_t count, int32_t index)
{
    if (index < 0 || index >= count)
        return -1;
    const double av = table[index].fMaxApertureCode / 12.0;
    return av > 1 ? av : -1;
}

const char* LabelText(int32_t code)
{
    for (const sFNumberLabel& label : kFNumberLabels)
        if (label.fText && label.fCode == code)
            return label.fText;
    return nullptr;
}

// The label's digits as one integer and the number of digits after the point; false without a
// digit.
bool LabelDigits(int32_t code, uint32_t& digits, int32_t& decimals)
{
    const char* text = LabelText(code);
    digits = 0;
    decimals = 0;
    bool any = false, point = false;
    for (const char* c = text ? text : ""; *c; ++c) {
        if (*c == '.') {
            point = true;
        } else if (*c >= '0' && *c <= '9') {
            digits = digits * 10 + uint32_t(*c - '0');
            decimals += point ? 1 : 0;
            any = true;
        }
    }
    return any;
}

}   // namespace

int32_t FindAutofocusLens(int32_t shortest, int32_t longest, int32_t nominal, int32_t kind)
{
    return FindLens(kAutofocusLenses, kAutofocusLensCount, shortest, longest, nominal, kind);
}

int32_t FindManualLens(int32_t shortest, int32_t longest, int32_t nominal, int32_t kind)
{
    return FindLens(kManualLenses, kManualLensCount, shortest, longest, nominal, kind);
}

int32_t FocusIndexFromDistance(int32_t manualIndex, double metres)
{
    if (manualIndex < 0 || manualIndex >= kManualLensCount || !(metres > 0))
        return 0;
    const double mm = metres * 1000;
    const uint32_t d = mm >= 4294967295.0 ? 4294967295u : uint32_t(mm);
    const uint32_t* distances = kManualLensCodes[manualIndex].fFocusDistances;
    int32_t i = 0;
    while (i < 14 && distances[i] > d)
        ++i;
    if (i == 0 || i == 14)
        return i;
    // Differences in 64 bits: a trailing 0 entry may lie below d.
    return int64_t(d) - int64_t(distances[i]) < int64_t(distances[i - 1]) - int64_t(d) ? i : i - 1;
}

bool IsApertureInManualLensRange(int32_t manualIndex, int32_t apertureCode, double metres)
{
    if (manualIndex < 0 || manualIndex >= kManualLensCount || !(metres >= 0))
        return false;
    const sManualLensCodeRecord& lens = kManualLensCodes[manualIndex];
    return apertureCode >= lens.fMaxApertureCode && apertureCode <= lens.fMinApertureCode;
}

int32_t GetLensKind(const uint8_t block16[16])
{
    // block16[k] is byte 16 + k of the settings block.
    if ((block16[7] & 0x01) == 0)
        return block16[6];
    const uint8_t flag = (block16[7] >> 1) & 1;
    for (const sManualLensKind& row : kManualLensKinds) {
        if (row.fShortestCode == 0 && row.fLongestCode == 0 && row.fKind == 0)
            break;
        if (row.fShortestCode == block16[1] && row.fLongestCode == block16[2] && row.fFlag == flag &&
            row.fFurther == block16[8])
            return row.fKind;
    }
    return 127;
}

int32_t GetManualLensFocusDistance(int32_t focusPosition, int32_t index)
{
    return FocusDistance(kManualLenses, kManualLensCount, focusPosition, index);
}

int32_t GetAutofocusLensFocusDistance(int32_t focusPosition, int32_t index)
{
    return FocusDistance(kAutofocusLenses, kAutofocusLensCount, focusPosition, index);
}

int32_t GetLensFocusDistance(bool manual, int32_t focusPosition, int32_t shortest, int32_t longest, int32_t nominal,
                             int32_t kind)
{
    return manual ? GetManualLensFocusDistance(focusPosition, FindManualLens(shortest, longest, nominal, kind))
                  : GetAutofocusLensFocusDistance(focusPosition, FindAutofocusLens(shortest, longest, nominal, kind));
}

double GetManualLensMaxAperture(int32_t index)
{
    return MaxAperture(kManualLenses, kManualLensCount, index);
}

double GetAutofocusLensMaxAperture(int32_t index)
{
    return MaxAperture(kAutofocusLenses, kAutofocusLensCount, index);
}

double GetLensMaxAperture(bool manual, int32_t shortest, int32_t longest, int32_t nominal, int32_t kind)
{
    return manual ? GetManualLensMaxAperture(FindManualLens(shortest, longest, nominal, kind))
                  : GetAutofocusLensMaxAperture(FindAutofocusLens(shortest, longest, nominal, kind));
}

int32_t GetManualLensFocal(int32_t index)
{
    return index >= 0 && index < kManualLensCount ? kManualLenses[index].fNominal : 0;
}

int32_t GetAutofocusLensFocal(int32_t index)
{
    return index >= 0 && index < kAutofocusLensCount ? kAutofocusLenses[index].fNominal : 0;
}

std::string GetFNumberLabel(int32_t code)
{
    const char* text = LabelText(code);
    return text ? text : "";
}

double FNumberLabelToValue(int32_t code)
{
    uint32_t digits;
    int32_t decimals;
    if (!LabelDigits(code, digits, decimals))
        return -1;
    return digits / std::pow(10.0, decimals);
}

uint32_t FNumberLabelToRational(int32_t code)
{
    uint32_t digits;
    int32_t decimals;
    if (!LabelDigits(code, digits, decimals))
        return 0;
    return digits << 16 | uint32_t(std::lround(std::pow(10.0, decimals)));
}

std::string FormatFocalRange(int32_t shortest, int32_t longest, int32_t current)
{
    if (shortest <= 0 || longest < shortest || (current != -1 && (current < shortest || current > longest)))
        return "";
    char text[100];
    if (shortest == longest)
        std::snprintf(text, sizeof text, "%d", shortest);
    else if (current == -1)
        std::snprintf(text, sizeof text, "%d-%d", shortest, longest);
    else
        std::snprintf(text, sizeof text, "%d-%d@%d", shortest, longest, current);
    return text;
}

std::string GetManualLensFocalText(int32_t index)
{
    if (index < 0 || index >= kManualLensCount)
        return "";
    const sLensRecord& lens = kManualLenses[index];
    return FormatFocalRange(lens.fShortest, lens.fLongest, lens.fNominal);
}

std::string GetAutofocusLensFocalText(int32_t index)
{
    if (index < 0 || index >= kAutofocusLensCount)
        return "";
    const sLensRecord& lens = kAutofocusLenses[index];
    return FormatFocalRange(lens.fShortest, lens.fLongest, lens.fNominal);
}

std::string GetManualLensName(int32_t index)
{
    return index >= 0 && index < kManualLensCount ? kManualLenses[index].fName : "";
}

std::string GetAutofocusLensName(int32_t index)
{
    return index >= 0 && index < kAutofocusLensCount ? kAutofocusLenses[index].fName : "";
}

std::string GetManualLensFocalLabel(int32_t index)
{
    return index >= 0 && index < kManualLensCount ? kManualFocalLabels[index] : "";
}

std::string FormatLensName(bool manual, bool digitalLine, int32_t shortest, int32_t longest, int32_t current,
                           int32_t kind)
{
    const bool zoomAt = shortest < longest && current >= shortest && current <= longest;
    std::string name;
    if (manual) {
        name = GetManualLensName(FindManualLens(shortest, longest, current, kind));
        if (name.empty() && gMessageFactory)
            name = gMessageFactory->GetString("Label", 7);
    } else {
        name = GetAutofocusLensName(FindAutofocusLens(shortest, longest, current, kind));
    }
    char text[100];
    if (name.empty()) {
        const char* line = digitalLine ? "RQD" : "RQ";
        if (shortest < longest) {
            if (zoomAt)
                std::snprintf(text, sizeof text, "%s %d-%d@%d", line, shortest, longest, current);
            else
                std::snprintf(text, sizeof text, "%s %d-%d%s", line, shortest, longest, kind == 2 ? " II" : "");
        } else {
            std::snprintf(text, sizeof text, "%s %d%s", line, shortest, kind == 2 ? " II" : "");
        }
        return text;
    }
    if (zoomAt) {
        std::snprintf(text, sizeof text, "%s@%d", name.c_str(), current);
        return text;
    }
    return name;
}

namespace {

struct sLensValueTexts {
    std::string fInfinity;
    std::string fUnit1;   // script message 18
    std::string fUnit0;   // script message 17
};

// Fetched once for the life of the process.
const sLensValueTexts& LensValueTexts()
{
    static sLensValueTexts texts;
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gMessageFactory)
            return;
        texts.fInfinity = gMessageFactory->GetString("SpecialCharacters", 0);
        texts.fUnit1 = TrimSpaces(gMessageFactory->GetScriptMessage(18, std::vector<std::string>()));
        texts.fUnit0 = TrimSpaces(gMessageFactory->GetScriptMessage(17, std::vector<std::string>()));
    });
    return texts;
}

bool RemoveFirst(std::string& text, const std::string& part)
{
    if (part.empty())
        return false;
    const size_t at = text.find(part);
    if (at == std::string::npos)
        return false;
    text.erase(at, part.size());
    return true;
}

}   // namespace

bool ParseLensValueText(const std::string& input, double& value, int32_t& unit)
{
    const sLensValueTexts& texts = LensValueTexts();
    std::string text = input;
    int32_t foundUnit = -1;
    if (RemoveFirst(text, texts.fUnit1))
        foundUnit = 1;
    else if (RemoveFirst(text, texts.fUnit0))
        foundUnit = 0;
    value = 0;
    if (!texts.fInfinity.empty() && text.find(texts.fInfinity) != std::string::npos)
        return true;
    value = -1;
    double number = 0;
    double sign = 1;
    int32_t decimals = 0;
    bool digits = false, point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digits = true;
            number = number * 10 + (c - '0');
            decimals += point ? 1 : 0;
        } else if ((c == '.' || c == ',') && !point) {
            point = true;
        } else if (c == '-' && !digits) {
            sign = -sign;
        } else if (digits) {
            break;
        }
    }
    if (!digits)
        return false;
    value = decimals > 9 ? 0 : sign * number / std::pow(10.0, decimals);
    if (value > 0 && foundUnit >= 0)
        unit = foundUnit;
    return true;
}
