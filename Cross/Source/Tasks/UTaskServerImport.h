#pragma once
// The import server: imports the files of a job into its destination folder through the browser
// model (kind 10), one job at a time on its own thread.
#include "UTaskServer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CLogRecorder;
class CProgressBackground;
class CThumbnailHandler;

class CTaskServerImport : public CTaskServer {
public:
    static constexpr const char* kThreadName = "Import server";
    // The status text of a job that ended for want of a back's calibration file; not a key of
    // the catalogue.
    static constexpr const char* kMissingCalibrationText = "Missing calibration data";

    explicit CTaskServerImport(CThumbnailHandler* browser);
    ~CTaskServerImport() override;

    // Opens every source read-only (a raw document, else a foreign image), imports them with the
    // conversion's own result codes and keeps the written files in the job's context; the job
    // ends with the import's result and, for a failure, a status text. A source that opens as
    // neither ends the job with -17 before anything is imported.
    void RunTask() override;
    // Main thread, for every outcome: the last imported file joins the browser model when it
    // shows the destination folder, a done job is reported to it, and the imported files leave
    // its own-job list.
    void FinishTask(CTask* job) override;
    // Code 2 reveals the files of the done jobs; every other code does nothing.
    void JobsReported(const std::vector<CTask*>& jobs, int32_t flag) override;

    CThumbnailHandler* GetBrowser() const { return fBrowser; }
    // The status text posted for an import result; empty for 0 and positive results.
    static std::string ResultText(int32_t result);
    // The status text of a finished job: for a failure the first failure it logged, else
    // ResultText.
    static std::string FailureText(int32_t result, const CLogRecorder& log);

private:
    CThumbnailHandler* fBrowser;
    std::unique_ptr<CProgressBackground> fProgress;
};
