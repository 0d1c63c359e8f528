#pragma once
// The workflow controller: one object for the life of the process that holds the task manager
// with its job servers, the image data and the browser model, and through which every import,
// export, read and processing request becomes a job. It also knows the current file, whose own
// stored settings the preset menus show below the presets.
// Stand-in: submits jobs to the task manager it is given, which stays the caller's; no image data, browser model, files, caches or current file (no as-shot values, film curve 2, no foreign file); replaced by the CaptureFlow family.
#include <cstdint>
#include <memory>

class CHistoryEntry;
class CImageData;
class CTaskContext;
class CTaskManager;
class CThumbnailHandler;

class CCaptureFlow {
public:
    explicit CCaptureFlow(CTaskManager* taskManager = nullptr);
    CCaptureFlow(const CCaptureFlow&) = delete;
    CCaptureFlow& operator=(const CCaptureFlow&) = delete;
    virtual ~CCaptureFlow();

    virtual CTaskManager* GetTaskManager() { return fTaskManager; }
    // The image data of the main window; none yet.
    virtual CImageData* GetImageData() { return nullptr; }
    // The browser model; none yet.
    virtual CThumbnailHandler* GetThumbnailHandler() { return nullptr; }
    // Whether the current capture has an as-shot colour temperature (kelvin) and tint slider
    // value; the two are written only then.
    virtual bool GetAsShotColorTemperature(int32_t& temperature, int32_t& tintSlider);
    // The current capture's film curve as shot: the capture record's value for a raw capture
    // that has one, else 2.
    virtual int32_t GetAsShotFilmCurve() { return 2; }
    // Whether the current file is a foreign image file (not a raw capture), with the colour
    // temperature and tint slider value stored for it; the two are written only then.
    virtual bool IsForeignImageFile(int32_t& temperature, int32_t& tintSlider);
    // Hands the context to the task manager, which owns it from then on, under the text without
    // one leading ":". Answers the job id, 0 when no server of the context's kind exists (or no
    // task manager: the context is deleted). The value is ignored; `finishedAtOnce` goes to the
    // task manager.
    virtual int32_t SubmitJob(CTaskContext* context, const char* text, int32_t ignored, bool finishedAtOnce);
    // Asks the front end to show the job list; nothing without one.
    virtual void ShowJobProgress(bool show);

    // A copy of setting n of the current file (-1: its current setting); null when there is no
    // current file or no such setting.
    virtual std::unique_ptr<CHistoryEntry> CopyCurrentFileSetting(int32_t index);
    // The index of the current file's current setting; -1 without a current file.
    virtual int32_t GetCurrentFileSettingIndex();
    // Removes setting n from the current file: 0, or kErrFailed without a current file or such
    // a setting.
    virtual int32_t DeleteCurrentFileSetting(int32_t index);

private:
    CTaskManager* fTaskManager;
};
