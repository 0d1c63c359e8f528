#include "UCameraPreferences.h"

CCameraPreferences* gCameraPreferences = nullptr;

CCameraPreferences::CCameraPreferences() = default;

CCameraPreferences::~CCameraPreferences() = default;
