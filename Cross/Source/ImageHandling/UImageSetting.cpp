#include "UImageSetting.h"

CImageSetting::CImageSetting() = default;

CImageSetting::~CImageSetting() = default;

CHistoryEntry::CHistoryEntry() = default;

CHistoryEntry::~CHistoryEntry() = default;
