#pragma once
// Image settings: a named, dated set of adjustments, the unit that raw files, presets and the
// adjustment history store. A history entry is a setting that also records the adjustment
// action it stands for. Jobs own settings and delete them through the virtual destructor.
#include "UStreamable.h"

class CImageSetting : public CStreamable {
public:
    CImageSetting();
    ~CImageSetting() override;
};

class CHistoryEntry : public CImageSetting {
public:
    CHistoryEntry();
    ~CHistoryEntry() override;
};
