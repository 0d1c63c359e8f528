#include "UImageDescription.h"

CImageDescription::CImageDescription() = default;

CImageDescription::~CImageDescription() = default;
