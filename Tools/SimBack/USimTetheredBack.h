#pragma once
// A simulated back as a photographer has it tethered: past its start, sitting on a camera body
// its table knows, its status following what it does and, unless told otherwise, serving a small
// calibration block. The newest generation also reports its serial numbers over its loop channel.

#include "USimBack.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class CSimBodyTable;

// The configuration of a tethered back of a generation: past its start (device value 22) and
// without the system status page, whose alert would follow every settings refresh.
sSimBackConfig SimTetheredConfig(eSimGeneration generation, uint32_t serial);

// Sensor-shift tables of multi-shot backs, in the image's axes and the back's units (40 a
// half-pixel stop): one whose first four entries (and entries 12 and 13 for six shots) make four-
// and six-shot series, and a sixteen-shot one, whose first four entries make a four-shot series
// too.
std::vector<std::pair<int8_t, int8_t>> SimSeriesShiftTable(bool sixteen);

// The configuration made that of a multi-shot back, as such a back leaves the factory: back
// type 32 (multi-shot, six shots too) in its EEPROM with the sixteen-shot shift table, ready for
// micro steps (its second position a quarter step off the grid, piezo mode 0x03), and a firmware
// revision with the multi-shot feature (at least 200; the driver's feature 128 needs above 161).
void SimMakeMultiShot(sSimBackConfig& config);

// A small calibration block of the back with this serial (64 x 48, even dark and gain maps).
std::vector<uint8_t> SimSmallCalibration(uint32_t serial);

// A body table on `back` holding one body the host knows, with the back mounted on it: a back on
// no body is never counted initialised by the first-generation driver. Goes before the back.
std::unique_ptr<CSimBodyTable> SimMountKnownBody(CSimBack& back);

// The product serial text and controller serial a back of the newest generation reports over its
// loop channel; nothing for the other generations.
void SimSetLoopSerials(CSimBack& back, uint32_t serial);

class CSimTetheredBack {
public:
    explicit CSimTetheredBack(const sSimBackConfig& config, bool withCalibration = true);
    ~CSimTetheredBack();
    CSimTetheredBack(const CSimTetheredBack&) = delete;
    CSimTetheredBack& operator=(const CSimTetheredBack&) = delete;

    CSimBack& Back() { return *fBack; }
    CSimBodyTable& Table() { return *fTable; }

private:
    std::unique_ptr<CSimBack> fBack;
    std::unique_ptr<CSimBodyTable> fTable;   // registered on the back: goes before it
};
