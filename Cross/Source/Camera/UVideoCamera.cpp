// Control of CCD live video: geometry, modes, aperture, start and stop, and the reading of frames
// into the double buffer.
#include "UVideoCamera.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UMorvaneCFCalibration.h"

CVideoCamera::CVideoCamera(CCamera* camera, int32_t target) : fCamera(camera)
{
    ResetGeometry(target);
}

CVideoCamera::~CVideoCamera() = default;

void CVideoCamera::ResetGeometry(int32_t) {}
void CVideoCamera::SetCalibration(const CMorvaneCFCalibration&) {}
void CVideoCamera::SetAperture(uint32_t aperture) { Current().fAperture = aperture; }
uint32_t CVideoCamera::GetAperture() { return Current().fAperture; }
bool CVideoCamera::Poll() { return false; }
bool CVideoCamera::IsRunning() { return (fStatus & kRunning) != 0; }
void CVideoCamera::SetZoomSize(const CXPoint&) {}
CTemplateRect<double> CVideoCamera::GetZoomRect(int32_t) { return CTemplateRect<double>(); }
bool CVideoCamera::SetMode(int32_t) { return false; }
bool CVideoCamera::Start() { return false; }
bool CVideoCamera::Stop() { return false; }
CXPoint CVideoCamera::GetFrameSize() { return CXPoint(); }
double CVideoCamera::SetZoomCenter(const Matrix2x1&, int32_t) { return 0; }
bool CVideoCamera::IsCMos() { return false; }
void CVideoCamera::SetSampling(int32_t) {}
void CVideoCamera::ResetColorMatrix(int32_t) {}
bool CVideoCamera::HasLiveVideoFormat(int32_t*) { return false; }
bool CVideoCamera::ApplyParameters() { return false; }
void CVideoCamera::ApplyPendingChanges() {}
bool CVideoCamera::FrameReady(bool*) { return false; }
void CVideoCamera::DrainTransfer() {}
void CVideoCamera::TakeResetExposure() {}
bool CVideoCamera::IsColumnDefective(int32_t) const { return false; }
const uint8_t* CVideoCamera::GetHalfData(int32_t) const { return nullptr; }
Matrix3x3 CVideoCamera::DefaultColorMatrix() { return Matrix3x3(1.6, -0.2, -0.4, -0.1, 1.2, -0.1, -0.2, -0.4, 1.6); }
void CVideoCamera::ClearFocusHistory() {}
void CVideoCamera::ResetVotes() {}
bool CVideoCamera::IsNewBack() { return false; }
void CVideoCamera::ReadActiveArea() {}
void CVideoCamera::FreeFrameBuffer() {}
uint32_t CVideoCamera::EffectiveAperture(const sModeRecord& r) { return r.fAperture == kFallbackRational ? r.fFallbackAperture : r.fAperture; }
