#pragma once
// Image settings: a named, dated set of adjustments (an adjustment record, an image description
// and, for exports, an output preset), the unit that raw files, presets and the adjustment
// history store. A history entry is a setting that also records the adjustment action it stands
// for; a raw file's settings list is a list of them. Every copy goes through the keyed form.
// Jobs own settings and delete them through the virtual destructor.
// Beside them, the persistent 16-bit RGB value and two tone helpers.
#include "UDateTime.h"
#include "UStreamable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageCorrection;
class CImageDescription;
class COutputPreset;

class CImageSetting : public CStreamable {
public:
    // Bits of CopyAdjustments beyond the 17 key groups of the adjustment record.
    static constexpr uint32_t kCopyCrop = 1u << 17;
    static constexpr uint32_t kCopyOutputSize = 1u << 18;
    static constexpr uint32_t kCopyOrientation = 1u << 19;

    CImageSetting();
    // Takes both; either may be null.
    CImageSetting(CImageCorrection* correction, CImageDescription* description);
    // Names, dates, flags and the transient flag copied; the parts through the keyed form.
    CImageSetting(const CImageSetting& source);
    // Assign: the other's keyed form decoded into this one; the transient flag stays.
    CImageSetting& operator=(const CImageSetting& other);
    ~CImageSetting() override;

    // Binary form of older files: names, flags, dates, then the correction and the description,
    // each framed by its length. The output preset is not in it.
    bool ReadFrom(CStream& stream) override;
    void WriteTo(CStream& stream) const override;
    // Keyed form; "OutputPreset" only when the setting has one, no "streamableVersion" of its
    // own. Decoding makes the parts that are missing and drops an output preset the coder lacks.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    // The text to show for the setting.
    virtual std::string GetDisplayText(bool withDate, bool preferUserText) const;
    virtual bool IsHistoryEntry() const { return false; }

    CImageCorrection* GetImageCorrection() const { return fCorrection.get(); }
    CImageDescription* GetImageDescription() const { return fDescription.get(); }
    COutputPreset* GetOutputPreset() const { return fOutputPreset.get(); }
    // Take ownership; the old part is deleted unless it is the same object.
    void SetImageCorrection(CImageCorrection* correction);
    void SetImageDescription(CImageDescription* description);
    // Keeps its own copy of the preset's output values; null removes the preset.
    void SetOutputPreset(const COutputPreset* preset);

    const std::string& GetName() const { return fName; }
    void SetName(const std::string& name) { fName = name; }
    const std::string& GetInfo() const { return fInfo; }
    void SetInfo(const std::string& info) { fInfo = info; }
    // A name that begins with ";;" holds a text the user gave.
    void SetUserName(const std::string& text) { fName = ";;" + text; }
    std::string GetUserName() const;
    uint32_t GetFlags() const { return fFlags; }
    void SetFlags(uint32_t flags) { fFlags = flags; }
    CDateTime GetCreated() const { return fCreated; }
    void SetCreated(const CDateTime& when) { fCreated = when; }
    CDateTime GetModified() const { return fModified; }
    void SetModified(const CDateTime& when) { fModified = when; }
    bool GetTransientFlag() const { return fTransientFlag; }
    void SetTransientFlag(bool on) { fTransientFlag = on; }

    void Assign(const CImageSetting& other);
    // Copies the adjustments of the source selected by the mask: bits 0-16 the key groups of
    // the adjustment record, then kCopyCrop, kCopyOutputSize and kCopyOrientation.
    void CopyAdjustments(const CImageSetting& source, uint32_t mask);
    // Copies one tool part of the source correction into this setting's correction.
    void CopyPart(const CImageCorrection& source, int32_t part);
    // 0 when the keyed forms agree apart from the excluded keys; with reportAll every
    // difference is logged.
    int16_t Compare(const CImageSetting& other, const char* thisName, const char* otherName, bool reportAll,
                    const std::vector<std::string>* extraExcluded = nullptr) const;
    // The same for one tool part of the two corrections, with nothing excluded.
    int16_t ComparePart(const CImageSetting& other, int32_t part, const char* thisName, const char* otherName,
                        bool reportAll) const;
    // The keys a comparison leaves out: names, dates, flags and history fields; with output also
    // the output preset, zoom, output resolution, image mode and output colour management.
    static std::vector<std::string> GetCompareExclusions(bool withOutput);
    void SetNonRawDefaults();

private:
    void EnsureParts();

    std::string fName;
    std::string fInfo;
    CDateTime fCreated;
    CDateTime fModified;
    uint32_t fFlags = 0;
    std::unique_ptr<CImageDescription> fDescription;
    std::unique_ptr<CImageCorrection> fCorrection;
    std::unique_ptr<COutputPreset> fOutputPreset;
    bool fTransientFlag = false;
};

class CHistoryEntry : public CImageSetting {
public:
    // Actions 1 to 13 index the texts of the "HistoryActions" message group; 0 is a plain setting.
    CHistoryEntry();
    CHistoryEntry(int32_t action, const std::string& exportName, const std::string& userText,
                  CImageCorrection* correction, CImageDescription* description);
    CHistoryEntry(const CHistoryEntry& source);
    CHistoryEntry& operator=(const CHistoryEntry& other);
    ~CHistoryEntry() override;

    // Adds "Action", "ExportName" and "ReferenceSettingName" to the setting's keys.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;
    std::string GetDisplayText(bool withDate, bool preferUserText) const override;
    bool IsHistoryEntry() const override { return fAction != 0; }

    // Takes a history entry whole; a plain setting without the action fields. Null does nothing.
    void AssignSetting(const CImageSetting* source);
    std::string GetActionText() const;

    int32_t GetAction() const { return fAction; }
    void SetAction(int32_t action) { fAction = action; }
    const std::string& GetExportName() const { return fExportName; }
    void SetExportName(const std::string& name) { fExportName = name; }
    const std::string& GetReferenceSettingName() const { return fReferenceSettingName; }
    void SetReferenceSettingName(const std::string& name) { fReferenceSettingName = name; }

private:
    int32_t fAction = 0;
    std::string fExportName;
    std::string fReferenceSettingName;
};

// A 16-bit RGB value, keyed "R", "G", "B" without "streamableVersion"; its stream form is the
// version byte alone. Arithmetic wraps in 16 bits.
class CRGBPixel : public CStreamable {
public:
    CRGBPixel() = default;
    CRGBPixel(uint16_t red, uint16_t green, uint16_t blue) : fR(red), fG(green), fB(blue) {}
    explicit CRGBPixel(const uint16_t values[3]) : fR(values[0]), fG(values[1]), fB(values[2]) {}

    int16_t Encode(CKeyCoder& coder) const override;
    // Keeps the low 16 bits of each stored integer; a missing key gives 0.
    int16_t Decode(CKeyCoder& coder) override;

    CRGBPixel& Add(uint16_t value);
    CRGBPixel& Add(const CRGBPixel& other);
    CRGBPixel& Subtract(uint16_t value);
    CRGBPixel& Subtract(const CRGBPixel& other);
    // R, G and B for 0, 1 and 2; null for other indexes.
    uint16_t* Component(int32_t index);
    const uint16_t* Component(int32_t index) const;

    bool operator==(const CRGBPixel& other) const { return fR == other.fR && fG == other.fG && fB == other.fB; }

    uint16_t fR = 0;
    uint16_t fG = 0;
    uint16_t fB = 0;
};

// The tool groups of a CopyAdjustments mask: the number of the eleven tools whose key groups the
// mask holds (`included`), or leaves out. A tool of two key groups (0 or 7, 5 or 6) counts as held
// when either is in the mask.
int32_t CountToolGroups(uint32_t mask, bool included);

// CIE 1976 lightness L* of a relative luminance, divided by 100.
double LightnessFromLuminance(double luminance);
// x to the power 1 / gamma.
double InverseGamma(double x, double gamma);
