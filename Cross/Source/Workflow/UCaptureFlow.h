#pragma once
// The workflow's controller: it owns the job servers, the browser model and the image data, and
// knows the current file, whose own stored settings the preset menus show below the presets.
// Stand-in: there is no current file, so no settings of one to copy or delete; replaced by the CaptureFlow family.
#include <cstdint>
#include <memory>

class CHistoryEntry;

class CCaptureFlow {
public:
    CCaptureFlow();
    CCaptureFlow(const CCaptureFlow&) = delete;
    CCaptureFlow& operator=(const CCaptureFlow&) = delete;
    virtual ~CCaptureFlow();

    // A copy of setting n of the current file (-1: its current setting); null when there is no
    // current file or no such setting.
    virtual std::unique_ptr<CHistoryEntry> CopyCurrentFileSetting(int32_t index);
    // The index of the current file's current setting; -1 without a current file.
    virtual int32_t GetCurrentFileSettingIndex();
    // Removes setting n from the current file: 0, or kErrFailed without a current file or such
    // a setting.
    virtual int32_t DeleteCurrentFileSetting(int32_t index);
};
