/*
 * Keeps the registry handed to Start and reports no device to it: the descriptor is -1, Dispatch
 * counts zero events, no chain is described as a service, and Stop, which the destructor runs,
 * changes nothing.
 */
#include "UUdevDeviceSource.h"

CUdevDeviceSource::CUdevDeviceSource() = default;
CUdevDeviceSource::~CUdevDeviceSource() { Stop(); }
void CUdevDeviceSource::Start(CScsiTaskRegistry& registry) { fRegistry = &registry; }
void CUdevDeviceSource::Stop() {}
int CUdevDeviceSource::GetDescriptor() const { return -1; }
int CUdevDeviceSource::Dispatch() { return 0; }
bool CUdevDeviceSource::DescribeService(const std::vector<sUdevNode>&, sScsiService&) { return false; }
std::vector<sUdevNode> CUdevDeviceSource::ReadChain(udev_device*) { return {}; }
void CUdevDeviceSource::DeviceAdded(udev_device*) {}
void CUdevDeviceSource::DeviceRemoved(udev_device*) {}
