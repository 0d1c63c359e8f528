#pragma once
// Foreign picture files of our own for the tests of the image source and the foreign document:
// JPEG, PNG, TIFF in strips or tiles of 8 or 16 bits, and a DNG of another make, each showing the
// same scene, with an ICC profile when asked and the damage the hostile tests need. Metadata
// beyond the orientation of a TIFF is the tests' own business (exiftool writes it there).
// The same parameters give the same bytes.
#include <cstdint>
#include <string>
#include <vector>

enum class eForeignFormat { kJpeg, kPng, kTiffStrips, kTiffTiles, kDng };

enum class eForeignDamage {
    kNone,
    kCutAtByte,        // the file ends at fDamageValue (the raw data of a DNG are cut short so)
    kHugeSize,         // the header claims 65,500 x 65,500 pixels (JPEG and PNG)
    kStripPastEnd,     // a TIFF whose strip counts point past the end of the file
    kFourBillion,      // a TIFF declaring 65,535 x 65,535 pixels (4.3 billion) on a few bytes
    kEmpty             // no bytes at all
};

struct sForeignImageParameters {
    eForeignFormat fFormat = eForeignFormat::kJpeg;
    uint32_t fWidth = 2000;
    uint32_t fHeight = 1500;
    int32_t fBitsPerSample = 8;        // 8 or 16 for TIFF; 16 for the DNG's mosaic
    int32_t fOrientation = 0;          // TIFF: written into IFD0 when 1 to 8
    int32_t fQuality = 95;             // JPEG
    std::vector<uint8_t> fIccProfile;  // embedded when not empty (JPEG, PNG, TIFF)
    std::string fMake = "Vendra";      // DNG
    std::string fModel = "R 100";      // DNG
    eForeignDamage fDamage = eForeignDamage::kNone;
    uint64_t fDamageValue = 0;
};

// The scene as 8-bit RGB rows from the top: smooth ramps with a red block in the top-left corner
// and a blue bar at the right edge, so that a wrong turn, mirror or crop shows.
std::vector<uint8_t> ForeignScene(uint32_t width, uint32_t height);

// The file's bytes; empty when the parameters make no file (and for kEmpty).
std::vector<uint8_t> MakeForeignImage(const sForeignImageParameters& parameters);

// Writes MakeForeignImage's bytes to `path`; false when nothing could be made or written.
bool WriteForeignImage(const std::string& path, const sForeignImageParameters& parameters);
