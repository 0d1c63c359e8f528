#pragma once
// The bulk reads of the simulated back: image headers (selector 6), whole files (7 and 15), data
// blocks (8), the current picture's data (9; its zero-length release stays the slot model's),
// calibration data (10 and 138, and the upload the host writes with 138), continuous data (13,
// bit 28 of the address), data in 1024-byte pieces (60, 63, 65), the camera log (90) and SEND
// DIAGNOSTIC (0x1D).
//
// Pictures: the bytes of a slot's picture are given with SetPicture; a selector-9 read serves
// the picture of the current image (0xE1 with current = 1) at the read location of the address,
// or, on firmware revision 132 and lower (address 0), at the back's own cursor.
// Headers: MakeHeader writes an image header in either byte order: IFD0 with the preview strip
// and the EXIF pointer, the EXIF directory with ExposureTime, ImageUniqueID (hexadecimal) and the
// maker note pointer, and the maker note directory with tag 43 (the linked image's id).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CSimBack;

struct sSimHeaderSpec {
    bool fLittleEndian = true;
    uint32_t fImageId = 1;
    uint32_t fLinkedId = 0;             // tag 43; 0 writes none
    uint32_t fExposureNumerator = 1;
    uint32_t fExposureDenominator = 125;
    uint32_t fStripLength = 256;        // the preview strip
    uint8_t fStripSeed = 1;             // the strip's bytes are (seed + i) & 0xFF
    uint32_t fLength = 4096;            // the whole header block, zero-padded
};

class CSimReads {
public:
    explicit CSimReads(CSimBack& back);

    // Registers the read and write selectors and SEND DIAGNOSTIC.
    void Register();

    static std::vector<uint8_t> MakeHeader(const sSimHeaderSpec& spec);
    // The header's maker-note tag 43 value position and the strip's offset, as MakeHeader lays
    // them out.
    static uint32_t HeaderStripOffset();

    void SetPicture(uint32_t slot, std::vector<uint8_t> bytes);
    std::vector<uint8_t> Picture(uint32_t slot) const;
    void SetHeader(uint32_t slot, std::vector<uint8_t> bytes);
    // What selector 7 (and 15) serves.
    void SetFile(std::vector<uint8_t> bytes);
    // What selectors 8, 13, 60, 63 and 65 serve (by address, from the start).
    void SetBlockData(uint8_t selector, std::vector<uint8_t> bytes);
    // What selectors 10 and 138 serve.
    void SetCalibration(std::vector<uint8_t> bytes);
    // What the host wrote with selector 138 (the back keeps it at the written addresses).
    std::vector<uint8_t> Uploaded() const;
    // The camera log (selector 90); the Status page reports its length.
    void SetLog(const std::string& text);
    uint32_t Diagnostics() const;
    // The selector-9 reads served and their bytes.
    uint32_t PictureReads() const;

private:
    CSimBack& fBack;
    std::map<uint32_t, std::vector<uint8_t>> fPictures;
    std::map<uint32_t, std::vector<uint8_t>> fHeaders;
    std::vector<uint8_t> fFile;
    std::map<uint8_t, std::vector<uint8_t>> fBlocks;
    std::vector<uint8_t> fCalibration;
    std::vector<uint8_t> fUploaded;
    std::string fLog;
    uint32_t fCursor = 0;
    uint32_t fDiagnostics = 0;
    uint32_t fPictureReads = 0;
};
