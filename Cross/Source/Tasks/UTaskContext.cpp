#include "UTaskContext.h"

CTaskContext::~CTaskContext() = default;
