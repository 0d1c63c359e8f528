#pragma once
// Stand-in: the back firmware image is never found different from the back, its download never fails and its confirmation answers 0; replaced by the BackFirmware family.
//
// The check of a back firmware image against the attached back, and (in UCameraBackFirmware.cpp)
// CCamera::DownloadBackFirmware, which answers 0 without sending anything, and
// CCamera::CheckBackFirmware, which answers 0 without asking anything.
#include <cstdint>

class CCamera;

// Whether the image differs from what the back runs; `restartFlag` (may be null) is cleared
// when the back need not restart. Answers false today: nothing is downloaded.
bool CheckConfirmCIM(CCamera* camera, const uint8_t* image, int32_t length, bool* restartFlag,
                     int32_t* deviceVersion = nullptr, int32_t* imageVersion = nullptr,
                     int32_t* versionInfo = nullptr);
