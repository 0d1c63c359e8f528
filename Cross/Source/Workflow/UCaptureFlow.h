#pragma once
// The workflow controller: one object for the life of the process that holds the task manager
// with its job servers, the image data and the browser model, and through which every import,
// export, read and processing request becomes a job.
// Stand-in: submits jobs to the task manager it is given, which stays the caller's; no image data, browser model, files or caches; replaced by the CaptureFlow family.
#include <cstdint>

class CImageData;
class CTaskContext;
class CTaskManager;

class CCaptureFlow {
public:
    explicit CCaptureFlow(CTaskManager* taskManager);
    CCaptureFlow(const CCaptureFlow&) = delete;
    CCaptureFlow& operator=(const CCaptureFlow&) = delete;
    virtual ~CCaptureFlow();

    virtual CTaskManager* GetTaskManager() { return fTaskManager; }
    // The image data of the main window; none yet.
    virtual CImageData* GetImageData() { return nullptr; }
    // Hands the context to the task manager, which owns it from then on, under the text without
    // one leading ":". Answers the job id, 0 when no server of the context's kind exists. The
    // value is ignored; `finishedAtOnce` goes to the task manager.
    virtual int32_t SubmitJob(CTaskContext* context, const char* text, int32_t ignored, bool finishedAtOnce);
    // Asks the front end to show the job list; nothing without one.
    virtual void ShowJobProgress(bool show);

private:
    CTaskManager* fTaskManager;
};
