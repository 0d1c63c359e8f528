#include "UMorvaneCFCalibration.h"

CMorvaneCFCalibration::CMorvaneCFCalibration() = default;

CMorvaneCFCalibration::~CMorvaneCFCalibration() = default;

// The stages join the calibration with the back's correction tables; until then every row is
// complete as it arrives.
void RunRowStages(CMorvaneCFCalibration* calibration, uint16_t* frame, uint64_t bits, int32_t signedBlackLevel,
                  int32_t& row)
{
}
