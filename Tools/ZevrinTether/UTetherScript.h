#pragma once
// The session script of the tethered tool: one command a line, words separated by blanks, "#"
// starting a comment that runs to the end of the line. Read whole before anything runs, so that a
// mistake on the last line is reported before the first back is plugged.
//
//   back NAME [generation=first|R36|Ostra|X1006] [sensor=N] [loader=yes|no] [not-ready=N]
//             [calibration=yes|no] [serial=N] [guid=HEX]
//   plug NAME | unplug NAME | replug NAME
//   tick [N]
//   wait-event EVENT [within SECONDS]
//   expect KEY VALUE...
//   show KEY
//   answer yes|no
//
// Captures:
//   capture-settings NAME [width=N] [height=N] [compressed=yes|no]
//   remote-mode kvw|vxf
//   release NAME [N]
//   transfer NAME INDEX

#include "USimBack.h"

#include <cstdint>
#include <string>
#include <vector>

enum class eTetherCommand : uint8_t {
    kBack,
    kPlug,
    kUnplug,
    kReplug,
    kTick,
    kWaitEvent,
    kExpect,
    kShow,
    kAnswer,
    // Captures
    kCaptureSettings,
    kRemoteMode,
    kRelease,
    kTransfer,
};

// The captures a back takes, as a capture-settings line sets them: small test sizes.
struct sTetherCaptureSettings {
    int32_t fWidth = 96;
    int32_t fHeight = 64;
    bool fCompressed = false;   // lossless; no: 16-bit samples as they are
};

// A back as the script configures it.
struct sTetherBackSpec {
    std::string fName;
    eSimGeneration fGeneration = eSimGeneration::kFirstGeneration;
    int32_t fSensorType = -1;           // -1: the generation's usual type
    bool fLoader = false;               // runs its loader (firmware digits below 100)
    uint32_t fNotReadyInquiries = 0;    // INQUIRYs answered as still starting
    bool fCalibration = true;
    uint32_t fSerial = 0;               // 0: one of its own
    uint64_t fGuid = 0;                 // 0: one of its own
};

struct sTetherCommand {
    eTetherCommand fKind = eTetherCommand::kTick;
    int32_t fLine = 0;
    std::string fName;                  // the back's (plug, unplug, replug)
    sTetherBackSpec fBack;              // back
    int32_t fCount = 1;                 // tick: the ticks; wait-event: the event
    double fSeconds = 30;               // wait-event: the virtual time it may take
    std::string fKey;                   // expect, show: the key (with its argument after ':')
    std::string fValue;                 // expect: the words after the key, joined by one blank
    bool fAnswer = false;               // answer
    // Captures: the settings (capture-settings), the KVW mode (remote-mode kvw) and the storage
    // index (transfer); fCount is the exposures a release line releases.
    sTetherCaptureSettings fCaptureSettings;
    bool fKvw = false;
    int32_t fIndex = 0;
};

// The commands of the script text, or false with "line N: why" in `why`. Names must be
// configured by a `back` line before they are used, and configured once.
bool ParseTetherScript(const std::string& text, std::vector<sTetherCommand>& commands, std::string& why);

// The generation's word in a script ("first", "R36", "Ostra", "X1006").
const char* TetherGenerationName(eSimGeneration generation);
