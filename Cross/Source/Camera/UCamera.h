#pragma once
// The camera controller: the protocol object of the attached back and the raw buffer it fills.
// Stand-in: owns a plain protocol object and no raw buffer; replaced by the CCamera family.
#include <memory>

class CCameraHW;
class CRawImageBuffer;

class CCamera {
public:
    CCamera();
    CCamera(const CCamera&) = delete;
    CCamera& operator=(const CCamera&) = delete;
    virtual ~CCamera();

    // The current protocol object: a plain one while no device is attached.
    CCameraHW* GetHW() const { return fHW.get(); }
    // The raw buffer the camera fills, or none.
    CRawImageBuffer* GetRawBuffer() const { return fRawBuffer.get(); }

protected:
    std::unique_ptr<CCameraHW> fHW;
    std::unique_ptr<CRawImageBuffer> fRawBuffer;
};
