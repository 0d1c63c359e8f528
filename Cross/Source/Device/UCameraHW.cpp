#include "UCameraHW.h"

CCameraHW::CCameraHW() = default;

CCameraHW::~CCameraHW() = default;

int32_t CCameraHW::GetSensorType()
{
    return 0;
}

int32_t CCameraHW::GetSensorRows()
{
    return 0;
}

int32_t CCameraHW::GetConnectionMode(bool requireInterface) const
{
    return requireInterface ? 0 : fConnectionMode;
}
