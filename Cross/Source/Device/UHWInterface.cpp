#include "UHWInterface.h"

CDeviceID::~CDeviceID() = default;

std::string CDeviceID::Print() const
{
    return std::to_string(fKind) + "-" + std::to_string(fIndex);
}
