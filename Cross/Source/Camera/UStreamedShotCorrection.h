#pragma once
// The streamed shot correction of one camera back: the back's calibration, loaded from its
// calibration file, with which captures of that back are corrected as their rows arrive. The
// camera keeps the correction of the back it holds calibration for.
// Stand-in: holds no calibration and loads none; replaced by the StreamedShotCorrection family.
class CMorvaneCFCalibration;

class CStreamedShotCorrection {
public:
    CStreamedShotCorrection() = default;
    CStreamedShotCorrection(const CStreamedShotCorrection&) = delete;
    CStreamedShotCorrection& operator=(const CStreamedShotCorrection&) = delete;
    virtual ~CStreamedShotCorrection() = default;

    // The calibration the correction was loaded with, or none.
    CMorvaneCFCalibration* GetCalibration() const { return nullptr; }
};
