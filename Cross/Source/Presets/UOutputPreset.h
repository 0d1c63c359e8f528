#pragma once
// An output preset: how a developed image leaves the system (file format and bit depth, JPEG
// quality, resolution, an optional size restriction and the output profile). An image setting
// may hold one, nested under "OutputPreset". The stream form is the version byte alone.
// Stand-in: the fields, both constructors and the keyed form; replaced by the OutputPreset family.
#include "UStreamable.h"

#include <cstdint>
#include <string>

class COutputPreset : public CStreamable {
public:
    // OutputFormat: 0 TIFF 8-bit, 1 TIFF 16-bit, 2 JPEG, 3 layered PSD 8-bit, 4 DNG, 5 PSD 8-bit,
    // 6 PSD 16-bit, 7 layered PSD 16-bit.
    // SizeRestriction: 0 full size, 1 pixels, 2 centimetres, 3 inches, 4 percentage, 5 fast preview.
    static constexpr const char* kHeaderKey = "Quellmarin OutputPreset Version";

    COutputPreset();
    COutputPreset(const std::string& name, int32_t outputFormat, int32_t qualityFactor, int32_t ppi,
                  int32_t sizeRestriction, double maxWidth, double maxHeight, double percentage,
                  const std::string& outputProfile);
    ~COutputPreset() override;

    int16_t Encode(CKeyCoder& coder) const override;
    // -1, changing nothing, when the coder holds neither the header key nor "SizeRestriction".
    // Missing keys read as the coder gives them, not as the constructor's defaults.
    int16_t Decode(CKeyCoder& coder) override;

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
