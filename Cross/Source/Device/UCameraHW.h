#pragma once
// The protocol object through which the camera controller speaks to one camera back. The
// controller keeps a plain one while no device is attached; every query then answers its
// default and never fails.
// Stand-in: answers the no-device defaults of the sensor queries only; replaced by the CCameraHW family.
#include <cstdint>

class CCameraHW {
public:
    CCameraHW();
    CCameraHW(const CCameraHW&) = delete;
    CCameraHW& operator=(const CCameraHW&) = delete;
    virtual ~CCameraHW();

    // The back's sensor (CCD) type code; 0 without a device.
    virtual int32_t GetSensorType();
    // The sensor row count the back reports; 0 without a device.
    virtual int32_t GetSensorRows();
    // 1 normal firmware, 2 boot loader, 0 not identified; 0 as well when an interface is
    // required and none is set (this object never has one).
    int32_t GetConnectionMode(bool requireInterface) const;

protected:
    int32_t fConnectionMode = 0;
};
