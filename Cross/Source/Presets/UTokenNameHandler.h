#pragma once
// File names built from a pattern of name tokens. A pattern is a list of entries, each the key of
// a token (a value the system fills in: the raw file's name, a date, a sequence number) or a
// literal text that stands for itself; a name is the texts of the entries joined. A name handler
// holds the tokens, their current values, the pattern and a sequence counter; its subclasses fill
// the tokens from what they name. Token keys are the English texts of the "NameTokens" messages,
// so patterns do not change with the user's language; display names are the localised texts.
// Handlers hold no lock: one thread at a time (an import job receives its own handler).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CDateTime;
class CRawImageFile;

class CTokenNameHandler {
public:
    // Token numbers, as the "NameTokens" messages number them.
    enum {
        eTokenRawName = 0,     // the raw name without its number
        eTokenRawNumber = 1,   // the number at the end of the raw name
        eTokenCaptureDate = 2,
        eTokenNameText = 3,
        eTokenNamingDate = 4,
        eTokenSequence = 5,
        eTokenFullRawName = 6,
    };
    static constexpr int32_t kTokenCount = 7;
    // Date style 5 formats by fCustomDateFormat; 0-4 are the platform's date and time styles.
    static constexpr int32_t kCustomDateStyle = 5;
    // Sequence widths beyond this are taken as this: a 32-bit number never needs more, and a
    // width read from a preset file must not make a name of any length.
    static constexpr int32_t kMaxSequenceDigits = 10;
    // Trailing characters cut from a raw name after its number.
    static constexpr const char* kNameSeparators = " _-/.,:;!";

    CTokenNameHandler();
    CTokenNameHandler(const CTokenNameHandler& source);
    CTokenNameHandler& operator=(const CTokenNameHandler& source);
    virtual ~CTokenNameHandler();

    // The key of a token: the English text of "NameTokens#<token>"; empty without one.
    virtual std::string GetTokenKey(int32_t token) const;
    // Enters the display names of the subclass's tokens.
    virtual void DefineTokens() = 0;

    // Enters the localised text of the token's message as the display name of its key.
    void DefineToken(int32_t token);
    // Stores the text under the token's key; nothing for a token without a key.
    void SetTokenValue(int32_t token, const std::string& text);
    void SetTokenValueByKey(const std::string& key, const std::string& text);
    bool HasToken(const std::string& key) const;
    int32_t GetTokenCount() const;
    // The key at the position in key order, or its display name; empty past the end.
    std::string GetTokenKeyAt(int32_t position, bool displayName) const;
    // Direction 1 turns a display name into its key, any other a key into its display name; an
    // unknown text comes back as it is.
    std::string TranslateTokenName(const std::string& text, int32_t direction) const;

    // The text a pattern entry contributes: a token's value, or the entry itself, with ':'
    // turned into '.' and '/' into '-' so that it can stand in a file name.
    std::string GetTokenText(const std::string& entry) const;
    // The texts of every entry of the pattern, joined.
    std::string ComposeName() const;
    // The number with fSequenceDigits digits, zero-padded; a number too wide is written whole.
    std::string FormatSequence(int64_t number) const;
    // The same for a number given as its decimal digits, however many there are.
    std::string FormatSequenceDigits(const std::string& digits) const;
    // The text of fSequenceNumber; the number advances when fAutoIncrement is set.
    std::string NextSequenceText();
    bool PatternContainsToken(int32_t token) const;
    bool PatternContainsSequence() const;
    // The highest sequence number among names the pattern could have made with the token
    // values as they stand; 0 when there is none.
    int32_t FindHighestSequenceNumber(const std::vector<std::string>& names) const;

    // The sequence width in use: fSequenceDigits within 0 and kMaxSequenceDigits.
    int32_t SequenceWidth() const;
    // A date formatted in the handler's date and time styles; empty without a catalogue.
    std::string FormatDate(const CDateTime* when) const;

    // Set by callers and by name presets directly.
    std::map<std::string, std::string> fValues;         // token key -> current value
    std::map<std::string, std::string> fDisplayNames;   // token key -> localised name
    int32_t fSequenceNumber = 0;
    int32_t fSequenceDigits = 4;
    int32_t fDateFormat = 1;
    int32_t fTimeFormat = 0;
    bool fAutoIncrement = true;
    std::string fNameText;
    std::string fCustomDateFormat;
    std::vector<std::string> fPattern;
};

// Names new captures from a base name, the capture's date-time and the sequence counter
// (tokens 3, 4 and 5).
class CCaptureNameHandler : public CTokenNameHandler {
public:
    CCaptureNameHandler();
    CCaptureNameHandler(const CCaptureNameHandler& source) = default;
    ~CCaptureNameHandler() override;

    // Tokens other than 3, 4 and 5 are logged and have no key.
    std::string GetTokenKey(int32_t token) const override;
    void DefineTokens() override;
    void SetCaptureValues(const std::string& baseName, const CDateTime* when);
    std::string MakeName(const std::string& baseName, const CDateTime* when);
    std::string MakeNameWithStoredText(const CDateTime* when);
};

// Names imported and exported files after their raw source (tokens 0 to 6).
class CExportNameHandler : public CTokenNameHandler {
public:
    CExportNameHandler();
    CExportNameHandler(const CExportNameHandler& source) = default;
    ~CExportNameHandler() override;

    // Tokens outside 0 to 6 are logged and have no key.
    std::string GetTokenKey(int32_t token) const override;
    void DefineTokens() override;
    // The tokens of the document (none without one) and of the naming date (empty without one).
    void SetValues(CRawImageFile* document, const CDateTime* when);
    // The name without an extension.
    std::string MakeName(CRawImageFile* document, const CDateTime* when);
};
