#pragma once
// The capture sequencer: bracketing and interval capture sequences, stored as presets and run step by step.
// Stand-in: holds the flow it was given; loads no sequence and runs none; replaced by the CaptureSequencer family.

class CCaptureFlow;

class CCaptureSequencer {
public:
    explicit CCaptureSequencer(CCaptureFlow* captureFlow) : fCaptureFlow(captureFlow) {}
    CCaptureSequencer(const CCaptureSequencer&) = delete;
    CCaptureSequencer& operator=(const CCaptureSequencer&) = delete;

    CCaptureFlow* GetCaptureFlow() const { return fCaptureFlow; }

private:
    CCaptureFlow* fCaptureFlow;     // not owned
};
