#pragma once
// Stand-in: CVideoCameraCMos is made for sensor type 15, never starts and answers that it does not run; replaced by the CMOSLiveVideo family.
//
// The live-video processor of a CMOS back.
#include "UVideoCamera.h"

class CVideoCameraCMos : public CVideoCameraInterface {
public:
    explicit CVideoCameraCMos(CCamera* camera) : fCamera(camera) {}

    void ResetGeometry(int32_t) override {}
    void SetCalibration(const CMorvaneCFCalibration&) override {}
    void SetAperture(uint32_t aperture) override { fAperture = aperture; }
    uint32_t GetAperture() override { return fAperture; }
    bool Poll() override { return false; }
    bool IsRunning() override { return false; }
    void SetZoomSize(const CXPoint&) override {}
    CTemplateRect<double> GetZoomRect(int32_t) override { return CTemplateRect<double>(); }
    bool SetMode(int32_t) override { return false; }
    bool Start() override { return false; }
    bool Stop() override { return false; }
    CXPoint GetFrameSize() override { return CXPoint(); }
    bool RenderFrame(float*, int32_t*, int32_t*, float*) override { return false; }
    bool RenderFrame16(uint16_t*, int32_t*, int32_t*, uint16_t*) override { return false; }
    sFocusValue MeasureFocus(const Matrix2x1&, int32_t, int32_t, bool* changed, const float*) override
    {
        if (changed)
            *changed = false;
        return sFocusValue();
    }
    bool GetFocus(double*, const Matrix2x1&, int32_t, int32_t) override { return false; }
    double SetZoomCenter(const Matrix2x1&, int32_t) override { return 0; }
    bool IsCMos() override { return true; }
    CCamera* GetCamera() const { return fCamera; }

private:
    CCamera* fCamera;
    uint32_t fAperture = 0;
};
