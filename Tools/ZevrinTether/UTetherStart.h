#pragma once
// The tethered session's share of the start, after the engine's: the device manager over the
// simulated bus handed to the camera proxy in place of the system's discovery, and the capture
// folder the photographer chose last. The tool and the tethered session benchmark start alike.
#include <cstdint>
#include <string>
#include <vector>

class CDeviceManager;
struct sEngine;

// The device list at its start finds nothing real, so the virtual device stands in. It is
// selected, since the device manager takes an arrival only while the selected device is virtual
// or not connected: the first back to arrive then takes its place. The manager must outlive the
// engine's proxy, which shuts it down when the engine stops.
void AttachTetherDeviceManager(sEngine& engine, CDeviceManager& manager, const std::string& captureFolder);

// A file written whole with these bytes; false when it could not be.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// The raw samples of a VXF as its reader hands them out (decoded); empty when it has none.
std::vector<uint16_t> RawSamplesOf(const std::string& path);
