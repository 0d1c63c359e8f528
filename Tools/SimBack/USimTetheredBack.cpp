/*
 * Assembles a ready-to-use simulated back from a configuration. The free functions prepare the
 * parts (configuration, shift table, calibration block, loop serials, body table), and the
 * CSimTetheredBack constructor puts them on a new back. SimMakeMultiShot alters a configuration,
 * so it has to run before the back is constructed from it.
 */
#include "USimTetheredBack.h"

#include "UCalibrationBlockWriter.h"
#include "USimBodyTable.h"
#include "USimLoopChannel.h"
#include "USimReads.h"
#include "USimStatusModel.h"

#include <string>

sSimBackConfig SimTetheredConfig(eSimGeneration generation, uint32_t serial)
{
    sSimBackConfig config;
    config.fGeneration = generation;
    config.fBackSerial = serial;
    config.fDeviceValues[2] = 1;
    config.fSystemStatusPage = false;
    return config;
}

std::vector<std::pair<int8_t, int8_t>> SimSeriesShiftTable(bool sixteen)
{
    // In steps of 40, the first four stops are (120, 0), (120, 80), (40, 0) and (40, 80); entries
    // 12 and 13 add (80, 40) and (80, 120). The largest step, 3, gives 120, which still fits an
    // int8_t; a step of 4 would not.
    static const int8_t kX[16] = {3, 3, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0};
    static const int8_t kY[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};
    // These pairs visit each combination of x 0 to 3 and y -2 to 1 exactly once.
    static const int8_t kSixteenX[16] = {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 3, 3, 1, 1, 3, 3};
    static const int8_t kSixteenY[16] = {1, -1, 1, -1, 0, -2, 0, -2, 1, -1, 1, -1, 0, -2, 0, -2};
    std::vector<std::pair<int8_t, int8_t>> table;
    for (int32_t i = 0; i < 16; ++i)
        table.emplace_back(int8_t(40 * (sixteen ? kSixteenX[i] : kX[i])), int8_t(40 * (sixteen ? kSixteenY[i] : kY[i])));
    return table;
}

void SimMakeMultiShot(sSimBackConfig& config)
{
    config.fBackType = 32;
    config.fShiftTable = SimSeriesShiftTable(true);
    config.fMicroShotReady = true;
    // Only raises the revision; a higher one is kept.
    if (config.fFirmwareRevision < 200)
        config.fFirmwareRevision = 200;
}

std::vector<uint8_t> SimSmallCalibration(uint32_t serial)
{
    sCalibrationBlock block;
    block.fSerial = serial;
    block.fWidth = 64;
    block.fHeight = 48;
    // The array sizes follow the width and height set above, so they must change together: 64 x 48
    // values per pixel map, 48 defect lists and 64 column offsets.
    block.fDarkRows.assign(64 * 8, 300);
    block.fPixelDark.assign(64 * 48, 2);
    block.fPixelGain.assign(64 * 48, 4096);
    block.fDefectPixels.assign(48, {});
    block.fColumnOffsets.assign(64, 0);
    block.fGainFactor = 6144;       // 1.5
    block.fChannelGain[0] = 8192;   // 2.0
    block.fChannelGain[1] = 4096;   // 1.0
    block.fChannelGain[2] = 2048;   // 0.5
    return WriteCalibrationBlock(block);
}

void SimSetLoopSerials(CSimBack& back, uint32_t serial)
{
    if (back.Config().fGeneration != eSimGeneration::kX1006)
        return;
    // Serial 1234 gives the text "40001234", sent without a terminating zero.
    const std::string text = std::to_string(40000000u + serial);
    back.LoopChannel().Set(0, std::vector<uint8_t>(text.begin(), text.end()));
    std::vector<uint8_t> controller(8, 0);
    // Only the low 16 bits go in: 1234 (0x04D2) gives D2 04. Serials 65536 apart share these bytes
    // and differ only in the text.
    controller[0] = uint8_t(serial);
    controller[1] = uint8_t(serial >> 8);
    controller[2] = 0x47;
    back.LoopChannel().Set(11, controller);
}

std::unique_ptr<CSimBodyTable> SimMountKnownBody(CSimBack& back)
{
    auto table = std::make_unique<CSimBodyTable>(back);
    sSimBodyRecord family, body;
    family.fMake = body.fMake = "Quellmarin";
    family.fModel = body.fModel = "Ostra2";
    table->AddFamily(family);
    table->AddBody(body);
    table->Register();
    table->MountBody(0, 0);
    return table;
}

CSimTetheredBack::CSimTetheredBack(const sSimBackConfig& config, bool withCalibration)
    : fBack(std::make_unique<CSimBack>(config))
{
    // A back that reports its state sits on a body it knows.
    fBack->Status().FollowModel(true);
    fTable = SimMountKnownBody(*fBack);
    if (withCalibration)
        fBack->Reads().SetCalibration(SimSmallCalibration(config.fBackSerial));
    SimSetLoopSerials(*fBack, config.fBackSerial);
}

CSimTetheredBack::~CSimTetheredBack()
{
    // The table goes first because it is registered on the back; the explicit resets keep that
    // order whatever the order of the members.
    fTable.reset();
    fBack.reset();
}
