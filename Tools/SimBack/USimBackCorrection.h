#pragma once
// What a CCD back with a single readout sends a host that converts its captures itself: the back
// keeps its calibration's pixel images (the dark and gain images, the column offsets and the dark
// reference rows) to itself and streams the rest of the block, up to the images; so it corrects
// the samples of such a capture with them before they leave, and says so in the capture's
// raw-correction flags. Its card, and a host that stores its captures as they are (the KVW mode),
// get the readout frame as the sensor gave it, which the conversion corrects on import.
//
// The back's correction is the per-sample one of its calibration (the row dark level from the
// overscan, the linearisation, the dark ramp, the dark and gain images, the column offsets and
// the channel gains), made with the calibration object the card import corrects with, so that
// the two roads start the corrections after it from the same samples; the later, row-wise
// corrections (diffusion, the defect columns, the colour-shading tiles) stay the host's.

#include "UCaptureGenerator.h"

#include <cstdint>
#include <string>
#include <vector>

// Whether a back of this sensor type corrects the captures it sends a converting host: the CCDs
// read through one output (the whole-frame CMOS sensor and the four-output CCDs are corrected by
// the conversion, or finished in the back's hardware for every road alike).
bool SimBackCorrectsTethered(int32_t sensorType);

// Whether a back streams the host no calibration at all, by its sensor type and firmware
// revision (the driver reads one from the CCDs of types 4, 8, 9 and 11 to 14 and the CMOS type 15,
// and from type 6 from revision 166 on): such a back makes every correction of a capture it sends
// a converting host, the row-wise ones too, as the card import makes them of its card's file, and
// says that nothing is left (raw-correction flags 1).
bool SimBackCorrectsWholly(int32_t sensorType, uint32_t firmwareRevision);

// The raw-correction flags of such a capture: 1 from a back that corrects wholly, else those of
// the card's plus every per-sample correction.
uint64_t SimBackCorrectedFlags(bool whole, uint64_t cardFlags);

// The image of `capture` (made by MakeCapture with a calibration block and the readout frame)
// corrected as the back corrects it (wholly when `whole`): width x height samples, black at 0.
// False, with `why`, when the capture cannot be corrected so (no calibration block, no readout
// frame).
bool SimBackCorrectedImage(const sCaptureResult& capture, std::vector<uint16_t>& image, std::string* why = nullptr,
                           bool whole = false);

// The capture the back sends a converting host in place of `card` (made by MakeCapture of
// `parameters`): its header block (as CSimReads::HeaderOf cuts it) and its data, the image the
// back corrected in the capture's encoding (lossless or 16-bit samples). The header is the one of
// the same picture without the readout frame (no overscan, no dark rows above the image), with
// the corrected flags and no black level of its own: the back took the black off.
// With `whole` (a back that corrects wholly, SimBackCorrectsWholly) the image is corrected wholly.
bool SimBackCorrectedCapture(const sCaptureParameters& parameters, const sCaptureResult& card, bool whole,
                             std::vector<uint8_t>& header, std::vector<uint8_t>& data, std::string* why = nullptr);

// The same capture as a capture result, as a back that sends its pictures' samples alone after
// their headers serves it: `sent` holds the header block and the data (its raw strip), with no
// dark rows ahead of them.
bool SimBackCorrectedResult(const sCaptureParameters& parameters, const sCaptureResult& card, bool whole,
                            sCaptureResult& sent, std::string* why = nullptr);
