#pragma once
// Stand-in: a camera-body firmware package's test answers 0 (nothing to apply) and its upgrade -1; replaced by the BodyFirmwareUpdate family.
//
// CCamera::TestCameraBodyFirmware and CCamera::UpgradeCameraBodyFirmware (UCameraBodyFirmware.cpp),
// which the event poll calls when a camera body reports its identity.
#include <cstdint>

// The exit value of a package test that asks for the upgrade.
constexpr int32_t kBodyFirmwareUpgradeWanted = 255;
