#pragma once
// The bulk reads of the simulated back: image headers (selector 6), whole files (7 and 15), data
// blocks (8), the current picture's data (9; its zero-length release stays the slot model's),
// calibration data (10 and 138, and the upload the host writes with 138), continuous data (13,
// bit 28 of the address), data in 1024-byte pieces (60, 63, 65), a live-video frame (83), the
// camera log (90) and SEND DIAGNOSTIC (0x1D).
//
// Pictures: the bytes of a slot's picture are those the picture model stored there for a picture
// the host took (USimPictures.h), or those given with SetPicture; a selector-9 read serves the
// picture of the current image (0xE1 with current = 1) at the read location of the address, or, on
// firmware revision 132 and lower (address 0), at the back's own cursor, which starts anew with
// each current image.
// Headers: the image header the back stores in front of a picture is the head of the generator's
// capture, up to the end of IFD0's preview strip: IFD0 with the preview and the EXIF pointer, the
// EXIF directory with ExposureTime, ImageUniqueID (hexadecimal) and the maker note, whose
// directory holds tag 43 for a linked image. MakeHeader writes one in either byte order.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CSimBack;

struct sCaptureResult;

struct sSimHeaderSpec {
    bool fLittleEndian = true;
    uint32_t fImageId = 1;              // ImageUniqueID
    uint32_t fLinkedId = 0;             // maker-note tag 43; 0 writes none
    uint32_t fExposureNumerator = 1;
    uint32_t fExposureDenominator = 125;
    int32_t fPreviewWidth = 16;         // the preview strip, 8-bit RGB: 3 x width x height bytes
    int32_t fPreviewHeight = 12;
    uint32_t fSeed = 1;                 // the scene's seed, which the preview shows
    uint32_t fLength = 4096;            // the header block, zero-padded to this length when shorter
};

// Where a header's preview strip lies.
struct sSimHeaderStrip {
    uint32_t fOffset = 0;
    uint32_t fLength = 0;
};

class CSimReads {
public:
    explicit CSimReads(CSimBack& back);

    // Registers the read and write selectors and SEND DIAGNOSTIC.
    void Register();

    // A header of a small capture of the default scene without its calibration block; empty when
    // the generator refuses the parameters.
    static std::vector<uint8_t> MakeHeader(const sSimHeaderSpec& spec, sSimHeaderStrip* strip = nullptr);
    // The header block of a capture: its bytes up to the end of IFD0's preview strip.
    static std::vector<uint8_t> HeaderOf(const sCaptureResult& capture);

    void SetPicture(uint32_t slot, std::vector<uint8_t> bytes);
    std::vector<uint8_t> Picture(uint32_t slot) const;
    // The bytes a slot holds, taken out of it (it holds none then), e.g. for their memory.
    std::vector<uint8_t> TakePicture(uint32_t slot);
    void SetHeader(uint32_t slot, std::vector<uint8_t> bytes);
    std::vector<uint8_t> Header(uint32_t slot) const;
    // What selector 7 (and 15) serves.
    void SetFile(std::vector<uint8_t> bytes);
    // What selectors 8, 13, 60, 63 and 65 serve (by address, from the start).
    void SetBlockData(uint8_t selector, std::vector<uint8_t> bytes);
    // What selectors 10 and 138 serve; until it is set, the calibration block of the back's scene
    // capture.
    void SetCalibration(std::vector<uint8_t> bytes);
    // What the host wrote with selector 138 (the back keeps it at the written addresses).
    std::vector<uint8_t> Uploaded() const;
    // The camera log (selector 90); the Status page reports its length.
    void SetLog(const std::string& text);
    uint32_t Diagnostics() const;
    // The live-video frame selector 83 serves, its first byte at `location` (what the live-video
    // page reports as the frame's location).
    void SetLiveVideoFrame(uint32_t location, std::vector<uint8_t> bytes);
    // The selector-9 reads served and their bytes.
    uint32_t PictureReads() const;
    // A back that goes away in the middle of a picture: once the host's picture reads of image
    // `imageId` pass `afterBytes`, the read that crosses that point moves only the bytes before
    // it and the back is gone (CSimBack::Disappear). Fires once; imageId 0 clears it.
    void SetDisconnect(uint32_t imageId, uint32_t afterBytes);
    // The calibration block SetCalibration gave (empty before).
    std::vector<uint8_t> Calibration() const;
    // At a reboot the back takes what the host uploaded as its calibration, from then on served
    // by selectors 10 and 138; nothing without an upload.
    void ApplyUpload();

private:
    CSimBack& fBack;
    std::map<uint32_t, std::vector<uint8_t>> fPictures;
    std::map<uint32_t, std::vector<uint8_t>> fHeaders;
    std::vector<uint8_t> fFile;
    std::map<uint8_t, std::vector<uint8_t>> fBlocks;
    std::vector<uint8_t> fCalibration;
    std::vector<uint8_t> fUploaded;
    std::string fLog;
    uint32_t fFrameLocation = 0;
    std::vector<uint8_t> fFrame;
    uint32_t fCursor = 0;
    int32_t fCursorImage = -1;          // the current image the cursor belongs to
    uint32_t fDiagnostics = 0;
    uint32_t fPictureReads = 0;
    uint32_t fDisconnectId = 0;
    uint32_t fDisconnectAfter = 0;
};
