#pragma once
// A stored naming scheme for one kind of file (captures, exports, imports): the pattern of token
// keys and literal texts, the sequence digits and the date and time styles a token name handler
// uses. It is kept in its keyed form only, as a property-list file whose extension names its
// kind, and can be applied to a name handler. Its texts are stored as 8-bit strings.
#include "UStreamable.h"

#include <cstdint>
#include <string>
#include <vector>

class CFileSpec;
class CTokenNameHandler;

class CNamePreset : public CStreamable {
public:
    static constexpr const char* kHeaderKey = "Quellmarin NamePreset Version";
    // The type code of name preset files, the four characters "txt ".
    static constexpr int32_t kFileTypeCode = 0x74787420;
    enum { eKindCapture = 0, eKindExport = 1, eKindImport = 2 };

    CNamePreset();
    // Any non-zero `locked` counts as true; the pattern stays empty.
    CNamePreset(const std::string& name, int32_t sequenceDigits, int32_t timeFormat, int32_t dateFormat,
                const std::string& customDateFormat, int32_t version, int32_t kind, int32_t factoryID, int32_t locked,
                const std::string& folder);
    ~CNamePreset() override;

    // The binary form is the version byte alone.
    int16_t Encode(CKeyCoder& coder) const override;
    // 0, or -1 (nothing changed) when the coder holds neither the header nor "SequenceDigits".
    int16_t Decode(CKeyCoder& coder) override;

    // Reads a name preset file, which must carry the header; false leaves the preset as it was.
    bool LoadFromFile(CFileSpec fileSpec);
    // Writes the preset into the folder as "<name>.<extension of its kind>"; `name` comes back
    // as the file name and `folder` as the file's path. False, writing nothing, for an empty
    // folder or name, a name that is no file name, or a file that cannot be written.
    bool SaveToFile(CFileSpec& folder, std::string& name) const;

    static const char* GetHeaderKey() { return kHeaderKey; }
    // "npep" for exports, "npip" for imports, "npcp" for every other kind.
    static std::string GetFileType(int32_t kind, bool withDot);
    // Sets the handler's pattern, sequence digits and date and time formats; its sequence
    // number, auto-increment, name text and tokens stay.
    static void ApplyNamePreset(CTokenNameHandler& handler, const CNamePreset& preset);

    std::string fName;
    std::vector<std::string> fTokens;
    int32_t fKind = eKindCapture;
    int32_t fFactoryID = -1;
    int32_t fVersion = -1;
    bool fLocked = false;
    int32_t fSequenceDigits = 0;
    int32_t fTimeFormat = 0;
    int32_t fDateFormat = 0;
    std::string fCustomDateFormat;
    std::string fFolder;   // kept with the preset; the naming does not use it
};
