#include "UProcessParams.h"

#include "UClarify.h"

sMicroParams::sMicroParams() = default;

sMicroParams::~sMicroParams() = default;

sProcessParams::sProcessParams() = default;

sProcessParams::sProcessParams(const sProcessParams& other)
    : fClarifyMap(other.fClarifyMap ? new CClarifyMap(*other.fClarifyMap) : nullptr), fMicro(other.fMicro)
{
}

sProcessParams::~sProcessParams()
{
    delete fClarifyMap;
}
