#pragma once
// Turns the tethered captures that the fetcher downloads into corrected raw files, several at a
// time: each remote-capture slot has a capture thread that runs one capture at a time.
// Stand-in: CCaptureManager has no slots and runs no capture; replaced by the CaptureManager family.
class CRemoteCapture;

class CCaptureManager {
public:
    CCaptureManager();
    CCaptureManager(const CCaptureManager&) = delete;
    CCaptureManager& operator=(const CCaptureManager&) = delete;
    virtual ~CCaptureManager();

    // Runs the capture of one slot on the slot's capture thread.
    virtual void RunCapture(CRemoteCapture* slot);
};
