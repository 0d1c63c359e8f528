#pragma once
// The sensor correction object of backs read through four outputs, one at each corner of the
// sensor (CCD types 12 and 14), owned by the back calibration.
// Stand-in: holds the four quadrant noise values (all 0) and answers them; replaced by the CDalsaCorrection family.

class CDalsaCorrection {
public:
    CDalsaCorrection();
    CDalsaCorrection(const CDalsaCorrection&) = delete;
    CDalsaCorrection& operator=(const CDalsaCorrection&) = delete;
    virtual ~CDalsaCorrection();

    // Copies the four noise values (top-left, top-right, bottom-left, bottom-right quadrant);
    // true when all four are positive.
    bool GetNoise(double noise[4]) const;

protected:
    double fNoise[4] = {0, 0, 0, 0};
};
