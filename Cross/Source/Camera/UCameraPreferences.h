#pragma once
// The camera and capture settings that the engine consults as constants. One instance, made at
// start beside the application preferences, lives until the process ends.
// Stand-in: CCameraPreferences holds only the bright-column factor; replaced by the CameraPreferences family.
#include "UStreamable.h"

#include <cstdint>

class CCameraPreferences : public CStreamable {
public:
    CCameraPreferences();
    ~CCameraPreferences() override;

    int32_t GetSubVersion() const override { return 9; }

    // Multiplier in 1/256 units (768 = 3.0) applied to the noise variance of a column profile to
    // give the bright-column threshold.
    uint16_t fBrightColumnFactor = 768;
};

// The application's camera preferences; null until the preferences are created at start.
extern CCameraPreferences* gCameraPreferences;
