/*
 * Makes file names by joining the texts of a pattern's entries: an entry that equals a stored
 * token key gives that token's value, another entry gives itself. A subclass decides which token
 * numbers have a key, and its MakeName stores fresh values first and composes afterwards, with
 * fValues as the link between the two steps. Storing the values also takes the next sequence
 * number, so it belongs once to a name. The subclass constructors store values too and so advance
 * the counter, which starts with auto increment on; a start number has to be set after
 * construction.
 */
#include "UTokenNameHandler.h"

#include "UDateTime.h"
#include "UDebugManager.h"
#include "UMessageFactory.h"
#include "URawImageFile.h"
#include "UStringHelpers.h"

#include <algorithm>
#include <cstdio>

namespace {
constexpr const char* kTokenGroup = "NameTokens";

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
}   // namespace

CTokenNameHandler::CTokenNameHandler() = default;
CTokenNameHandler::CTokenNameHandler(const CTokenNameHandler& source) = default;
CTokenNameHandler& CTokenNameHandler::operator=(const CTokenNameHandler& source) = default;
CTokenNameHandler::~CTokenNameHandler() = default;

std::string CTokenNameHandler::GetTokenKey(int32_t token) const
{
    // Without a catalogue the key is empty, and an empty key is the sign by which DefineToken and
    // SetTokenValue store nothing.
    return gMessageFactory ? gMessageFactory->GetStringQuiet(kTokenGroup, token) : std::string();
}

void CTokenNameHandler::DefineToken(int32_t token)
{
    // The key comes through the virtual GetTokenKey, so a token number that the subclass refuses
    // gets no display name either.
    const std::string key = GetTokenKey(token);
    if (!key.empty() && gMessageFactory)
        fDisplayNames[key] = gMessageFactory->GetString(kTokenGroup, token);
}

void CTokenNameHandler::SetTokenValue(int32_t token, const std::string& text)
{
    const std::string key = GetTokenKey(token);
    if (!key.empty())
        fValues[key] = text;
}

void CTokenNameHandler::SetTokenValueByKey(const std::string& key, const std::string& text)
{
    fValues[key] = text;
}

bool CTokenNameHandler::HasToken(const std::string& key) const
{
    return fValues.count(key) != 0;
}

int32_t CTokenNameHandler::GetTokenCount() const
{
    return int32_t(fValues.size());
}

std::string CTokenNameHandler::GetTokenKeyAt(int32_t position, bool displayName) const
{
    if (position < 0 || position >= GetTokenCount())
        return {};
    // The map is ordered by key, so a position stays with its token only until another key is
    // entered.
    const std::string& key = std::next(fValues.begin(), position)->first;
    return displayName ? TranslateTokenName(key, 0) : key;
}

std::string CTokenNameHandler::TranslateTokenName(const std::string& text, int32_t direction) const
{
    if (text.empty() || fDisplayNames.empty())
        return text;
    if (direction == 1) {
        // Names are not unique by construction: when two keys share a display name, the first in
        // key order wins.
        for (const auto& [key, name] : fDisplayNames)
            if (name == text)
                return key;
        return text;
    }
    const auto found = fDisplayNames.find(text);
    return found == fDisplayNames.end() ? text : found->second;
}

std::string CTokenNameHandler::GetTokenText(const std::string& entry) const
{
    // A token stored with an empty value adds nothing to the name, but a token that was not stored
    // at all shows up as its own key text. The setters of the subclasses therefore store empty
    // texts instead of leaving tokens out.
    const auto found = fValues.find(entry);
    std::string text = found == fValues.end() ? entry : found->second;
    // Neither byte occurs inside a longer UTF-8 character, so they are replaced byte by byte.
    std::replace(text.begin(), text.end(), ':', '.');
    std::replace(text.begin(), text.end(), '/', '-');
    return text;
}

std::string CTokenNameHandler::ComposeName() const
{
    std::string name;
    for (const std::string& entry : fPattern)
        name += GetTokenText(entry);
    return name;
}

int32_t CTokenNameHandler::SequenceWidth() const
{
    return std::clamp(fSequenceDigits, 0, kMaxSequenceDigits);
}

std::string CTokenNameHandler::FormatSequence(int64_t number) const
{
    // A negative number skips the padding, which would put the zeros before the sign: -5 at width
    // 4 would become "00-5".
    if (number < 0)
        return std::to_string(number);
    return FormatSequenceDigits(std::to_string(number));
}

// A number at least as wide as the sequence width is written whole; a narrower one is padded
// with zeros to the width (so with width 0 the number 0 gives an empty text).
std::string CTokenNameHandler::FormatSequenceDigits(const std::string& digits) const
{
    // Leading zeros are dropped before the width is applied, so the result depends on the value
    // and not on how it was written: at width 3 "0007" becomes "007", and "12345" stays "12345".
    const size_t first = digits.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? std::string() : digits.substr(first);
    const size_t width = size_t(SequenceWidth());
    if (significant.size() > width || (width == 0 && !significant.empty()))
        return significant;
    return std::string(width - significant.size(), '0') + significant;
}

std::string CTokenNameHandler::NextSequenceText()
{
    const std::string text = FormatSequence(fSequenceNumber);
    // The text is taken before the step, so the stored number is the next one to use. At INT32_MAX
    // the counter stays put, since one more step would overflow it.
    if (fAutoIncrement && fSequenceNumber < INT32_MAX)
        ++fSequenceNumber;
    return text;
}

bool CTokenNameHandler::PatternContainsToken(int32_t token) const
{
    const std::string key = GetTokenKey(token);
    return std::find(fPattern.begin(), fPattern.end(), key) != fPattern.end();
}

bool CTokenNameHandler::PatternContainsSequence() const
{
    return PatternContainsToken(eTokenSequence);
}

int32_t CTokenNameHandler::FindHighestSequenceNumber(const std::vector<std::string>& names) const
{
    if (names.empty() || !PatternContainsSequence())
        return 0;
    const std::string sequenceKey = GetTokenKey(eTokenSequence);
    std::string prefix, suffix;
    bool after = false;
    // The pattern is split at its first sequence entry into the fixed text before and after the
    // number. Both halves use the present token values, so these must be set for the names in
    // question before the search.
    for (const std::string& entry : fPattern) {
        if (!after && entry == sequenceKey) {
            after = true;
            continue;
        }
        (after ? suffix : prefix) += GetTokenText(entry);
    }
    const size_t width = size_t(SequenceWidth());
    int64_t highest = 0;
    for (const std::string& name : names) {
        // The length test comes first: it keeps the suffix offset from going below zero and the
        // prefix and suffix from overlapping. With prefix "IMG_", width 4 and no suffix,
        // "IMG_0012" passes and yields 12, while "IMG_12" is too short.
        if (name.size() != prefix.size() + width + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), width);
        if (!std::all_of(digits.begin(), digits.end(), IsDigit))
            continue;
        // At most kMaxSequenceDigits digits: the value fits 64 bits.
        int64_t value = 0;
        for (const char c : digits)
            value = value * 10 + (c - '0');
        highest = std::max(highest, value);
    }
    // Ten digits can exceed 32 bits: 9999999999 is returned as 2147483647.
    return int32_t(std::min<int64_t>(highest, INT32_MAX));
}

std::string CTokenNameHandler::FormatDate(const CDateTime* when) const
{
    if (!gMessageFactory)
        return {};
    return gMessageFactory->FormatDate(when, fDateFormat, fTimeFormat, fCustomDateFormat);
}

// ---- Capture names ----

CCaptureNameHandler::CCaptureNameHandler()
{
    // Enters the three keys with empty texts and a first number, so the token list can be read
    // before a name is made.
    SetCaptureValues(std::string(), nullptr);
}

CCaptureNameHandler::~CCaptureNameHandler() = default;

std::string CCaptureNameHandler::GetTokenKey(int32_t token) const
{
    if (token == eTokenNameText || token == eTokenNamingDate || token == eTokenSequence)
        return CTokenNameHandler::GetTokenKey(token);
    // The base version is named explicitly for the log text; a plain call would come back to this
    // override without end.
    DebugLog("Attempt to use invalid token in CaptureNameHandler: %s - key no: %i",
             CTokenNameHandler::GetTokenKey(token).c_str(), int(token));
    return {};
}

void CCaptureNameHandler::DefineTokens()
{
    DefineToken(eTokenNameText);
    DefineToken(eTokenNamingDate);
    DefineToken(eTokenSequence);
}

void CCaptureNameHandler::SetCaptureValues(const std::string& baseName, const CDateTime* when)
{
    SetTokenValue(eTokenNameText, baseName);
    SetTokenValue(eTokenNamingDate, when ? FormatDate(when) : std::string());
    SetTokenValue(eTokenSequence, NextSequenceText());
}

std::string CCaptureNameHandler::MakeName(const std::string& baseName, const CDateTime* when)
{
    // The constructor stores values but no display names, so those are entered here.
    DefineTokens();
    SetCaptureValues(baseName, when);
    return ComposeName();
}

std::string CCaptureNameHandler::MakeNameWithStoredText(const CDateTime* when)
{
    const std::string text = fNameText;
    return MakeName(text, when);
}

// ---- Export names ----

CExportNameHandler::CExportNameHandler()
{
    DefineTokens();
    SetValues(nullptr, nullptr);
}

CExportNameHandler::~CExportNameHandler() = default;

std::string CExportNameHandler::GetTokenKey(int32_t token) const
{
    // As an unsigned number a negative token becomes huge, so the one comparison refuses both ends
    // of the range.
    if (uint32_t(token) < uint32_t(kTokenCount))
        return CTokenNameHandler::GetTokenKey(token);
    DebugLog("Attempt to use invalid token in ExportNameHandler: %s - key no: %i",
             CTokenNameHandler::GetTokenKey(token).c_str(), int(token));
    return {};
}

void CExportNameHandler::DefineTokens()
{
    for (int32_t token = 0; token < kTokenCount; ++token)
        DefineToken(token);
}

void CExportNameHandler::SetValues(CRawImageFile* document, const CDateTime* when)
{
    std::string shortName, rawName, rawNumber, captureDate;
    if (document) {
        shortName = document->GetShortName();
        // The trailing digits are the raw file's number, kept as digits so that a run of any
        // length is written exactly; what stands before them, less its separators, is the name.
        size_t end = shortName.size();
        // For "IMG_0042" the loop stops at 4: at width 4 the number is "0042", and "IMG_" loses
        // its separator and becomes "IMG". A name made of digits alone leaves an empty raw name.
        while (end > 0 && IsDigit(shortName[end - 1]))
            --end;
        rawNumber = FormatSequenceDigits(shortName.substr(end));
        rawName = shortName.substr(0, end);
        TrimTrailingChars(rawName, kNameSeparators);
        const CDateTime capture = document->GetCaptureDate();
        captureDate = FormatDate(&capture);
    }
    // Without a document the raw tokens are stored as empty texts, which also wipes the values of
    // the document before.
    SetTokenValue(eTokenRawName, rawName);
    SetTokenValue(eTokenRawNumber, rawNumber);
    SetTokenValue(eTokenCaptureDate, captureDate);
    SetTokenValue(eTokenNameText, fNameText);
    SetTokenValue(eTokenNamingDate, when ? FormatDate(when) : std::string());
    SetTokenValue(eTokenSequence, NextSequenceText());
    SetTokenValue(eTokenFullRawName, shortName);
}

std::string CExportNameHandler::MakeName(CRawImageFile* document, const CDateTime* when)
{
    SetValues(document, when);
    return ComposeName();
}
