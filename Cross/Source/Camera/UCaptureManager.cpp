#include "UCaptureManager.h"

CCaptureManager::CCaptureManager() = default;

CCaptureManager::~CCaptureManager() = default;

// A manager without slots has no capture to run.
void CCaptureManager::RunCapture(CRemoteCapture* slot)
{
}
