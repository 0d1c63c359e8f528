#include "UBaseInterpolate.h"

CBaseInterpolate::~CBaseInterpolate() = default;
