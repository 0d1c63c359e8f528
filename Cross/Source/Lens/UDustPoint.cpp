#include "UDustPoint.h"

CDustPoint::CDustPoint() = default;

CDustPoint::CDustPoint(const CDustPoint& other) = default;

CDustPoint& CDustPoint::operator=(const CDustPoint& other) = default;

CDustPoint::~CDustPoint() = default;
