#pragma once
// The session script of the tethered tool: one command a line, words separated by blanks, "#"
// starting a comment that runs to the end of the line. Read whole before anything runs, so that a
// mistake on the last line is reported before the first back is plugged.
//
//   back NAME [generation=first|R36|Ostra|X1006] [sensor=N] [loader=yes|no] [not-ready=N]
//             [calibration=yes|no] [serial=N] [guid=HEX] [revision=N] [status-page=yes|no]
//   plug NAME | unplug NAME | replug NAME
//   tick [N]
//   wait-event EVENT [within SECONDS]
//   expect KEY VALUE...
//   show KEY
//   answer yes|no
//
// Live video and firmware:
//   live-video start overview|detail [sharpest=N] [pixels=N] | live-video frames N | live-video stop
//   package NAME [version=N] [damage=KIND]
//   install-package NAME | test-package NAME | upgrade-package NAME
//   interrupt-download BACK | force-upload BACK [firmware=N] [revision=N]
// Captures:
//   capture-settings NAME [width=N] [height=N] [compressed=yes|no] [card=yes|no] [multishot=yes|no]
//                    [preview=8|16]
//   remote-mode kvw|vxf
//   release NAME [N]
//   transfer NAME INDEX
//   capture NAME single|four|sixteen
//   shot-fault NAME [light=N:PERCENT] [moved=N:PIXELS]

#include "USimBack.h"

#include <cstdint>
#include <string>
#include <vector>

enum class eTetherCommand : uint8_t {
    kBack, kPlug, kUnplug, kReplug, kTick, kWaitEvent, kExpect, kShow, kAnswer,
    // live video and firmware
    kLiveVideoStart, kLiveVideoFrames, kLiveVideoStop, kPackage, kInstallPackage, kTestPackage, kUpgradePackage,
    kInterruptDownload, kForceUpload,
    // Captures
    kCaptureSettings,
    kRemoteMode,
    kRelease,
    kTransfer,
    kCapture,
    kShotFault,
};

// The captures a back takes, as a capture-settings line sets them: small test sizes.
struct sTetherCaptureSettings {
    int32_t fWidth = 96;
    int32_t fHeight = 64;
    bool fCompressed = false;   // lossless; no: 16-bit samples as they are
    bool fCard = true;          // a card in the back, holding two captures of its own
    bool fMultiShot = false;    // a multi-shot back: four- and sixteen-shot series by its shift table
    // The preview of the capture's header: 8-bit RGB with its tone table (8), 16-bit RGB (16), or
    // the generator's 8-bit preview, which names no kind (0).
    int32_t fPreviewBits = 0;
};

// The faults of a multi-shot back's series, as a shot-fault line sets them: the exposure at the
// shift table's entry fDimEntry (1 to 15; -1 none) sees fLightPercent of the light, the one at
// fMovedEntry the scene moved across by fMovedPixels pixels of the series' output grid.
struct sTetherShotFault {
    int32_t fDimEntry = -1;
    int32_t fLightPercent = 100;
    int32_t fMovedEntry = -1;
    int32_t fMovedPixels = 0;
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
    uint16_t fRevision = 0;             // its firmware revision; 0: the generation's usual
    bool fStatusPage = false;           // has the system status page
};

struct sTetherCommand {
    eTetherCommand fKind = eTetherCommand::kTick;
    int32_t fLine = 0;
    std::string fName;                  // the back's (plug, unplug, replug)
    sTetherBackSpec fBack;              // back
    int32_t fCount = 1;                 // tick: the ticks; wait-event: the event
    double fSeconds = 30;               // wait-event: the virtual time it may take; remote-mode: cancel-after (0: none)
    std::string fKey;                   // expect, show: the key (with its argument after ':')
    std::string fValue;                 // expect: the words after the key, joined by one blank
    bool fAnswer = false;               // answer
    // Live video and firmware. fName: the package's (package, install-, test-, upgrade-package)
    // or the back's (interrupt-download, force-upload); fCount: live-video frames' count.
    bool fDetail = false;               // live-video start: detail mode, else the overview
    int32_t fSharpest = 10;             // live-video start: the frame of the run the scene is sharpest in
    int32_t fPixels = 0;                // live-video start: the overview's pixel count; 0: the processor's own
    int32_t fPackageVersion = 7;        // package
    std::string fDamage = "none";       // package: the generator's damage name
    uint32_t fFirmwareNumber = 133;     // force-upload: the boot image's firmware number
    uint32_t fFirmwareRevision = 352;   // force-upload: and revision
    // Captures: the settings (capture-settings), the KVW mode (remote-mode kvw) and the storage
    // index (transfer); fCount is the exposures a release line releases.
    sTetherCaptureSettings fCaptureSettings;
    bool fKvw = false;
    int32_t fIndex = 0;
    uint32_t fCut = 0;                  // release: the bytes of the first capture after which the cable is pulled
    int32_t fCaptureType = 0;           // capture: the capture type (0 single, 1 four-shot, 2 sixteen-shot)
    sTetherShotFault fShotFault;        // shot-fault
};

// The commands of the script text, or false with "line N: why" in `why`. Names must be
// configured by a `back` line before they are used, and configured once; so must packages by a
// `package` line.
bool ParseTetherScript(const std::string& text, std::vector<sTetherCommand>& commands, std::string& why);

// The generation's word in a script ("first", "R36", "Ostra", "X1006").
const char* TetherGenerationName(eSimGeneration generation);
