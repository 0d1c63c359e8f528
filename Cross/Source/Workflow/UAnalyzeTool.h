#pragma once
// The capture analysis tool: analyses a capture against stored limits and appends the verdict to a log table.
// Stand-in: holds the flow it was given; loads no limits and analyses nothing; replaced by the AnalyzeTool family.

class CCaptureFlow;

class CAnalyzeTool {
public:
    explicit CAnalyzeTool(CCaptureFlow* captureFlow) : fCaptureFlow(captureFlow) {}
    CAnalyzeTool(const CAnalyzeTool&) = delete;
    CAnalyzeTool& operator=(const CAnalyzeTool&) = delete;

    CCaptureFlow* GetCaptureFlow() const { return fCaptureFlow; }

private:
    CCaptureFlow* fCaptureFlow;     // not owned
};
