#pragma once
// The driver of a back that runs its boot loader (connection mode 2): identification, tethering
// and the identity page, so that firmware can be loaded. Every other operation keeps the base's
// answer. Once the identity page reports a firmware revision of 100 or more the back runs its
// normal firmware (mode 1) and the camera controller builds the driver of its real type.
#include "UCameraHW.h"

class CLoaderHW : public CCameraHW {
public:
    // Takes over the base part of the predecessor, which then releases nothing; the caller
    // deletes it.
    explicit CLoaderHW(CCameraHW& predecessor);

    sDeviceInfo* GetDeviceInfo() override { return &fDeviceInfo; }
    sPollRecord* GetPollRecord() override { return &fPollRecord; }
    // A value other than 0 sets the status byte and tethers with code 1 (the base tethers only in
    // mode 1); 0 clears the tether mode word and sends nothing.
    int32_t SetTetherMode(int32_t value, bool confirm) override;
    // -8 outside mode 2, -2 when the identity page cannot be read, else 0 with the record valid.
    int32_t ReadDeviceInfo() override;

private:
    sDeviceInfo fDeviceInfo;
    sPollRecord fPollRecord;
};
