#pragma once
// The import server: imports the files of a job into its destination folder through the browser model (kind 10).
// Stand-in: registers as kind 10 "Import server" with its browser model and imports nothing: every job ends with kErrFailed after one log line; replaced by the TaskServerImport family.
#include "UTaskServer.h"

#include <cstdint>

class CThumbnailHandler;

class CTaskServerImport : public CTaskServer {
public:
    static constexpr const char* kThreadName = "Import server";

    explicit CTaskServerImport(CThumbnailHandler* browser);
    ~CTaskServerImport() override;

    // Logs "Import server not built" and ends the job with kErrFailed.
    void RunTask() override;

    CThumbnailHandler* GetBrowser() const { return fBrowser; }

private:
    CThumbnailHandler* fBrowser;
};
