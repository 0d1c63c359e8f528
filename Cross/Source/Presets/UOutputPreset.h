#pragma once
// An output preset: how a developed image leaves the system (file format and bit depth, JPEG
// quality, resolution, an optional size restriction and the output profile). An image setting
// may hold one, nested under "OutputPreset". The stream form is the version byte alone; a
// preset stored alone is a keyed ".oppp" file.
#include "UStreamable.h"

#include <cstdint>
#include <string>
#include <vector>

class CFileSpec;

class COutputPreset : public CStreamable {
public:
    // OutputFormat: 0 TIFF 8-bit, 1 TIFF 16-bit, 2 JPEG, 3 layered PSD 8-bit, 4 DNG, 5 PSD 8-bit,
    // 6 PSD 16-bit, 7 layered PSD 16-bit.
    // SizeRestriction: 0 full size, 1 pixels, 2 centimetres, 3 inches, 4 percentage, 5 fast preview.
    static constexpr const char* kHeaderKey = "Quellmarin OutputPreset Version";
    // The file type code of preset files, 'txt '.
    static constexpr int32_t kFileTypeCode = 0x74787420;

    COutputPreset();
    COutputPreset(const std::string& name, int32_t outputFormat, int32_t qualityFactor, int32_t ppi,
                  int32_t sizeRestriction, double maxWidth, double maxHeight, double percentage,
                  const std::string& outputProfile);
    ~COutputPreset() override;

    int16_t Encode(CKeyCoder& coder) const override;
    // -1, changing nothing, when the coder holds neither the header key nor "SizeRestriction".
    // Missing keys read as the coder gives them, not as the constructor's defaults.
    int16_t Decode(CKeyCoder& coder) override;

    // Reads a preset file; true when one was read. A file without the header key is refused
    // (unlike Decode), and the preset is then left as it was.
    bool LoadFromFile(CFileSpec fileSpec);
    // Writes the preset into the folder as "<name>.oppp" (the extension is not doubled and
    // trailing dots go), replacing a file of that name only once the new one is complete. On
    // success `name` is the file name and `folder` the file's path. False, writing nothing, for
    // an empty folder path or name, a name holding "/" or a file that cannot be written.
    bool SaveToFile(CFileSpec& folder, std::string& name) const;
    static const char* GetHeaderKey() { return kHeaderKey; }
    // "oppp", or ".oppp" with the dot.
    static std::string GetFileType(bool withDot);

    std::string fName;
    int32_t fOutputFormat = 0;
    int32_t fQualityFactor = 10;     // JPEG quality on a scale of 0 to 1023
    int32_t fPPI = 300;
    int32_t fSizeRestriction = 0;
    double fMaxWidth = 0.0;          // in the unit that fSizeRestriction names; 0 leaves it free
    double fMaxHeight = 0.0;
    double fPercentage = 100.0;
    std::string fOutputProfile;      // "Source" keeps the source profile
    int32_t fVersion = -1;
    int32_t fFactoryID = -1;
    bool fLocked = false;
    bool fRecordInSource = true;     // not persisted
    bool fJobPerFile = false;        // not persisted
};

// The application's four export presets, in menu order: "DNG", "JPEG - Full Size", "JPEG - Half
// Size" and "JPEG Fast Preview".
std::vector<COutputPreset> MakeExportPresets();
