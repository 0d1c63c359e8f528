#pragma once
// The camera-body firmware runners of the camera (CCamera::TestCameraBodyFirmware and
// CCamera::UpgradeCameraBodyFirmware, Firmware/UQPKRunners.cpp): the event poll tests the package
// when a camera body reports its identity and upgrades the body when the test asks for it.
#include <cstdint>

// The exit value of a package test that asks for the upgrade.
constexpr int32_t kBodyFirmwareUpgradeWanted = 255;
