#pragma once
// Stand-in: a camera-body firmware package's upgrade answers -1; replaced by the BodyFirmwareUpdate family.
//
// CCamera::UpgradeCameraBodyFirmware (UCameraBodyFirmware.cpp), which the event poll calls when the
// package's test sequence (CCamera::TestCameraBodyFirmware, Firmware/UQPKRunners.cpp) asks for it.
#include <cstdint>

// The exit value of a package test that asks for the upgrade.
constexpr int32_t kBodyFirmwareUpgradeWanted = 255;
