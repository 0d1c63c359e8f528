#pragma once
// What the engine below the workflow asks of the capture flow about its current file: the
// file's own settings, which the preset menus show below the presets, and the as-shot values
// of a capture. The capture flow implements it and binds itself, at start-up, to the image data
// it was given and to the application's setup handler.
#include <cstdint>
#include <memory>

class CHistoryEntry;

class CCurrentFileServices {
public:
    virtual ~CCurrentFileServices() = default;

    // A copy of setting n of the current file (-1: its current setting); null when there is no
    // current file or no such setting.
    virtual std::unique_ptr<CHistoryEntry> CopyCurrentFileSetting(int32_t index) = 0;
    // The number of the current file's settings; 0 without a current file.
    virtual int32_t GetCurrentFileSettingCount() = 0;
    // The index of the current file's current setting; -1 without a current file.
    virtual int32_t GetCurrentFileSettingIndex() = 0;
    // Removes setting n from the current file: 0, or kErrFailed without a current file or such
    // a setting.
    virtual int32_t DeleteCurrentFileSetting(int32_t index) = 0;
    // Whether the current capture has an as-shot colour temperature (kelvin) and tint slider
    // value; the two are written only then.
    virtual bool GetAsShotColorTemperature(int32_t& temperature, int32_t& tintSlider) = 0;
    // The current capture's film curve as shot: the capture record's value for a raw capture
    // that has one, else 2.
    virtual int32_t GetCaptureFilmCurve() = 0;
    // Whether the current file is a foreign image file (not a raw capture), with the colour
    // temperature and tint slider value stored for it; the two are written only then.
    virtual bool IsForeignImageFile(int32_t& temperature, int32_t& tintSlider) = 0;
};
