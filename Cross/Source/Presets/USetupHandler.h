#pragma once
// The list of whole-settings presets: each preset holds a complete image setting that can be
// applied to an image. Under the same numbering it also reaches the settings stored in the
// current file (ids from kFirstAddedSettingId on). The application makes one global list.
// Stand-in: the calls the image model makes, answering failure, with no global list; replaced by the SetupHandler family.
#include <cstdint>
#include <string>

class CImageCorrection;
class CImageDescription;

// The names of the per-tool preset categories, indexed by the tool parts 0-12 of the
// adjustment record.
inline constexpr int32_t kToolPartCount = 13;
inline constexpr const char* kToolCategoryNames[kToolPartCount] = {
    "Color Corrections", "Exposure",  "Gradation Curves", "Histogram",        "Lens Corrections",
    "Noise Filter",      "Sharpness", "White Balance",    "Grayscale",        "Color Management",
    "Scene Calibration", "Dust",      "Color Calibration",
};

class CSetupHandler {
public:
    static constexpr int32_t kFirstAddedSettingId = 500;

    CSetupHandler();
    CSetupHandler(const CSetupHandler&) = delete;
    CSetupHandler& operator=(const CSetupHandler&) = delete;
    virtual ~CSetupHandler();

    // Loads setting `id` into both objects; 0 on success, -1 otherwise.
    virtual int32_t ApplySetting(int32_t id, CImageCorrection* correction, CImageDescription* description);
    // The index of the current file's own setting that the id names, or -1.
    int32_t AddedSettingIndex(int32_t id) const { return id >= kFirstAddedSettingId ? id - kFirstAddedSettingId : -1; }
    virtual int32_t GetDefaultSettingId() const;
    virtual std::string GetSettingName(int32_t id) const;
};

// The application's list of whole-settings presets; null until the application makes one.
extern CSetupHandler* gSetupHandler;
