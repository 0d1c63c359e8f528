#include "UCamera.h"

#include "UCameraHW.h"
#include "URawImageBuffer.h"

CCamera::CCamera() : fHW(std::make_unique<CCameraHW>(this))
{
}

CCamera::~CCamera() = default;
