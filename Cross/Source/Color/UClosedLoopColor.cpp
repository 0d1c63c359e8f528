#include "UClosedLoopColor.h"

#include "UKeyCoder.h"

CClosedLoopColor::CClosedLoopColor() = default;

CClosedLoopColor::~CClosedLoopColor() = default;

int16_t CClosedLoopColor::Encode(CKeyCoder& coder) const
{
    coder.PutString("Name", fName);
    coder.PutInt("Version", fVersion);
    coder.PutBool("Active", fActive);
    return 0;
}

int16_t CClosedLoopColor::Decode(CKeyCoder& coder)
{
    fName = coder.GetString("Name");
    fVersion = coder.GetInt("Version");
    fActive = coder.GetBool("Active");
    return 0;
}
