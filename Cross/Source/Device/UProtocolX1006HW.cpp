// The driver of the newest back generation: the loop channel and the operations that use it.
#include "UProtocolX1006HW.h"

#include "UDateTime.h"

#include <cstring>

std::atomic<bool> ProtocolX1006HW::sLoopBusy{false};

ProtocolX1006HW::ProtocolX1006HW(CCameraHW& predecessor)
    : CQuellmarinHW(predecessor)
{
    std::memcpy(&fDeviceId, "Zmk", 4);
    fSystemStatusState = 0;
}

ProtocolX1006HW::~ProtocolX1006HW() = default;

int32_t ProtocolX1006HW::ReadLoopBlock(int32_t, int32_t, int32_t, int32_t, void*, int32_t*) { return -8; }
int32_t ProtocolX1006HW::WriteLoopBlock(int32_t, int32_t, int32_t, int32_t, const void*) { return -8; }
int32_t ProtocolX1006HW::ReadQuellmarinLoop(int32_t, int32_t, int32_t, int32_t, void*, uint32_t) { return -8; }
int32_t ProtocolX1006HW::ReadBodyParameter(int32_t, int32_t*) { return 0; }
int32_t ProtocolX1006HW::WriteBodyParameter(int32_t, int32_t) { return 0; }
int32_t ProtocolX1006HW::ReadLevelSensor(double*, double*, double*) { return -3; }
int32_t ProtocolX1006HW::ReadTemperature(double*, int32_t*) { return -3; }
int32_t ProtocolX1006HW::GetAccessoryFlags(uint32_t*) { return -3; }
int32_t ProtocolX1006HW::SetAccessoryFlags(uint32_t) { return -3; }
int32_t ProtocolX1006HW::GetCameraDateTime(CDateTime&) { return -8; }
int32_t ProtocolX1006HW::SetCameraDateTime(const CDateTime&) { return -8; }
int32_t ProtocolX1006HW::ReadDisplaySetup() { return -3; }
int32_t ProtocolX1006HW::Write4ADCs(const uint16_t*, const uint16_t*, const uint16_t*) { return -8; }
int32_t ProtocolX1006HW::Read4ADCs(uint16_t*, uint16_t*, uint16_t*) { return -8; }
int32_t ProtocolX1006HW::SetBodyMode(int32_t) { return -3; }
int32_t ProtocolX1006HW::GetBodyMode(int32_t*) { return -3; }
bool ProtocolX1006HW::IsCaptureComplete(bool) { return false; }
int32_t ProtocolX1006HW::ReadDeviceValues() { return -8; }
int32_t ProtocolX1006HW::ReadSerialNumbers(int32_t*, sUnitName*) { return -1; }
int32_t ProtocolX1006HW::WriteSerialNumber(const char*, const sUnitName*) { return -1; }
int32_t ProtocolX1006HW::PrepareReadoutMarkers() { return 0; }
bool ProtocolX1006HW::CheckReadoutMarkers(const uint16_t*, int32_t) { return true; }
std::unique_ptr<char[]> ProtocolX1006HW::ReadCameraLog(int32_t* length)
{
    if (length)
        *length = 0;
    return nullptr;
}
int32_t ProtocolX1006HW::WriteBodyData(const void*, int32_t) { return -8; }
int32_t ProtocolX1006HW::ReadStatusMeasurements(int32_t*, int32_t*, int32_t*) { return -1; }
int32_t ProtocolX1006HW::GetSensorLimits(int32_t, int32_t*, int32_t*) { return 0; }
bool ProtocolX1006HW::SupportsRegisterAccess() { return true; }
int32_t ProtocolX1006HW::ReadBodyRegisters(void*, int32_t, int32_t) { return -8; }
int32_t ProtocolX1006HW::WriteBodyRegisters(const void*, int32_t, int32_t) { return -8; }
std::vector<double> ProtocolX1006HW::GetIsoList() { return CQuellmarinHW::GetIsoList(); }
const uint8_t* ProtocolX1006HW::AdcWireOrder(int32_t sensorType)
{
    static const uint8_t kOrder[4] = {0, 3, 1, 2};
    static const uint8_t kOrderTypes12And14[4] = {3, 2, 0, 1};
    return sensorType == 12 || sensorType == 14 ? kOrderTypes12And14 : kOrder;
}
