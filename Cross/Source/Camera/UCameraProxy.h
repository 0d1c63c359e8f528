#pragma once
// The camera proxy: the front end's go-between for the camera controller. The transfer of a
// capture asks it first for the busy flag, the clock and the host version.
// Stand-in: holds the camera and answers the busy flag, the clock and the host version from it; no device reads, no camera image, no transfer from the camera's storage; replaced by the CameraProxy family.
#include <cstdint>
#include <string>

class CCamera;

class CCameraProxy {
public:
    explicit CCameraProxy(CCamera* camera) : fCamera(camera) {}
    CCameraProxy(const CCameraProxy&) = delete;
    CCameraProxy& operator=(const CCameraProxy&) = delete;

    CCamera* GetCamera() const { return fCamera; }
    // The camera's answer; false without a camera.
    bool SetBusy(bool busy);
    // The camera's clock; 0 without a camera.
    uint32_t ClockMilliseconds();
    // The camera's host version text; empty without a camera.
    std::string GetHostVersion();

private:
    CCamera* fCamera;
};
