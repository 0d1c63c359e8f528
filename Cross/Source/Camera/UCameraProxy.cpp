#include "UCameraProxy.h"

#include "UCamera.h"

bool CCameraProxy::SetBusy(bool busy)
{
    return fCamera && fCamera->SetBusy(busy);
}

uint32_t CCameraProxy::ClockMilliseconds()
{
    return fCamera ? fCamera->GetMilliseconds() : 0;
}

std::string CCameraProxy::GetHostVersion()
{
    return fCamera ? fCamera->GetHostVersion() : std::string();
}
