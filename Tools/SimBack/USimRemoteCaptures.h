#pragma once
// Remote-exposure sittings whose pictures are captures of the scene, as the back sends them: the
// leading dark area (the maker note's tag 27, rows by the raw width) plain, then the raw strip,
// lossless or uncompressed. Each picture is scripted on the back's slots (CSimSlots::
// ScriptRemoteExposure); when it takes its slot its header and bytes are served there
// (USimReads.h). In the test-pattern mode the samples are running numbers at a column step in
// place of the scene: sample k holds k / (column + 1), so that every (column + 1)-th sample from
// `column` on counts 0, 1, 2, ...

#include "UCaptureGenerator.h"

#include <cstdint>
#include <vector>

class CSimBack;

struct sSimRemoteCaptureSpec {
    uint32_t fImageId = 1;              // ImageUniqueID and the scene's seed
    int32_t fWidth = 96;
    int32_t fHeight = 64;
    bool fCompressed = true;            // lossless; false: uncompressed 16-bit samples
    bool fLeadingArea = true;           // the leading dark rows in front of the strip
    int32_t fTestPatternColumn = -1;    // the test-pattern mode's column; -1: the scene
    uint32_t fHeaderLength = 65536;     // the storage record's header size the header is padded to
    bool fGps = false;                  // a GPS directory (tag 34853) in the header: the scene's
                                        // position at an altitude of 100 m
    int32_t fSensorType = 15;
    uint32_t fSerial = 1001;            // the back's serial, which the calibration block names
    uint32_t fSensorSeed = 0;           // the sensor's marks and calibration (sCaptureParameters)
    // "MM" captures: the header, the leading area and uncompressed samples are big-endian as in
    // the capture's file; lossless samples decode to the host's order either way.
    bool fBigEndian = false;
    int32_t fPreviewFormat = 0;         // the header's preview (sGeneratorBackPreview::fFormat)
    int64_t fRawCorrectionFlags = -1;   // the header's; -1: what the generator gives
    // The back corrects the scene's samples itself when the host converts its captures (tether
    // target 1), as a CCD back does that keeps its calibration's pixel images (USimBackCorrection.h;
    // with the leading area only: its correction needs the readout frame).
    bool fBackCorrects = false;
    // The back's firmware revision, with the sensor type what the back streams the host: a back
    // that streams no calibration corrects wholly (SimBackCorrectsWholly).
    uint32_t fFirmwareRevision = 200;
    // Whether such a back corrects wholly: -1 as its sensor type and firmware revision say, 0 a
    // back that streams its calibration and corrects the per-sample part, 1 wholly.
    int32_t fCorrectsWholly = -1;
};

struct sSimRemoteCapture;
// The generator's parameters of the capture (MakeCapture makes its whole file, as a card holds
// it, from them).
sCaptureParameters SimRemoteCaptureParameters(const sSimRemoteCaptureSpec& spec);
// A burst released on the camera side: capture k is exposed at `at` + k x `intervalMs` (ms on the
// clock) and is stored in its slot at `bytesPerSecond` (0: whole at once; the slot reports what
// is stored so far), so that a burst faster than its storing keeps several slots busy at once. A
// capture waits for a free slot when all are in use. The ids must count up by one from the first
// capture's (the slots hand them out in turn); false otherwise, with nothing scripted. The host's
// reads move at the back's transfer rate (sSimBackConfig::fTransferBytesPerSecond), the wire over
// which a capture reaches the host block by block. A capture the back corrects (fCorrectedData) is
// sent corrected when the host has the back tethered with target 1 at the call.
bool ScriptSimRemoteBurst(CSimBack& back, uint64_t at, uint32_t intervalMs, uint32_t bytesPerSecond,
                          const std::vector<sSimRemoteCapture>& captures);
// The same with captures the back may take over: their bytes are not copied again.
bool ScriptSimRemoteBurst(CSimBack& back, uint64_t at, uint32_t intervalMs, uint32_t bytesPerSecond,
                          std::vector<sSimRemoteCapture>&& captures);
// The time (ms) a capture of `bytes` bytes takes to arrive at `bytesPerSecond`, rounded up.
uint32_t SimArrivalMs(size_t bytes, uint32_t bytesPerSecond);

// Scripts the picture as ScriptSimRemoteCapture does, on a back that answers every header read of
// the picture's slot with zeros once its data has been read to the end: a valid header followed
// by an invalid one.
void ScriptSimRemoteCaptureInvalidAfterData(CSimBack& back, uint64_t at, const sSimRemoteCapture& capture);

struct sSimRemoteCapture {
    uint32_t fImageId = 0;
    std::vector<uint8_t> fHeader;       // the slot's header block
    std::vector<uint8_t> fData;         // what the back sends for the picture
    std::vector<uint8_t> fSamples;      // what fData decode to: the leading area, then the samples
    uint32_t fLeadingBytes = 0;         // the leading area's length in fData and fSamples
    // What the back sends in place of fHeader and fData to a host that converts the capture, when
    // it corrects it first (empty otherwise): the header and the corrected image (fBackCorrects).
    std::vector<uint8_t> fCorrectedHeader;
    std::vector<uint8_t> fCorrectedData;
};

// False when the generator refuses the parameters. With `file`, it also receives the capture's
// whole file as the generator made it (MakeCapture of SimRemoteCaptureParameters), so that a
// caller needing both makes the capture once.
bool MakeSimRemoteCapture(const sSimRemoteCaptureSpec& spec, sSimRemoteCapture& capture,
                          sCaptureResult* file = nullptr);

// Scripts the picture at `at` (ms on the clock), complete at once, under its image id. With
// `announcedExtra` the slot reports that many bytes more than the picture has (with the fault
// kPictureEndsShort the reads then stop at the picture's end: a device announcing more data than
// it sends).
void ScriptSimRemoteCapture(CSimBack& back, uint64_t at, const sSimRemoteCapture& capture,
                            uint32_t announcedExtra = 0);

