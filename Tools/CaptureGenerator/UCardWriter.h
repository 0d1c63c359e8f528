#pragma once
// A memory card as a camera leaves it: <root>/<volume>/DCIM/<folder>/<name>.KVW, each file
// dated with its capture's time, and a manifest (a property list) of every capture's
// parameters and the outcome an import should have.
#include "UCaptureGenerator.h"

#include <cstdint>
#include <string>
#include <vector>

struct sCardCapture {
    std::string fName;                  // without the extension
    sCaptureParameters fParameters;
    std::string fExpectedOutcome;       // "imported", "refused" or "missing-calibration"
    int32_t fExpectedCode = 0;          // the import's result: 0, or the code of the refusal
};

struct sCardParameters {
    std::string fRoot;
    std::string fVolume = "QM_CARD";
    std::string fFolder = "100QUELL";
    uint32_t fSeed = 1;
    // Sizes: 0 writes the sensor types' own sizes; n > 0 divides them by n (for tests).
    int32_t fSizeDivisor = 0;
    // Sensor types to use in place of the default card's, in turn.
    std::vector<int32_t> fTypes;
    // One more capture of each kind of damage, after the others.
    bool fEveryDamage = false;
    // The stitched sensors' captures, last (without fTypes only).
    bool fStitchedTypes = true;
    // The CMOS sensors whose per-sensor dark file is not written (by back serial number); the
    // others' files go to <root>/Calibration.
    std::vector<uint32_t> fMissingSensorFiles = {1005};
};

// The default card: about a dozen captures of the non-stitched sensor types 4, 6, 7 and 15 in
// both encodings and byte orders, several calibration profiles, dated across two months, one
// of them damaged; then one capture of each stitched sensor type (8, 9, 11, 13, 12 and 14).
std::vector<sCardCapture> DefaultCardCaptures(const sCardParameters& card);

// The card of the application's road: every capture of the default card that imports (the
// damaged one left out, every CMOS sensor's dark file written), so that a whole run ends without
// a failed task; with `stitched` the stitched sensors' captures too. Sizes, seed and root as
// `card` says.
std::vector<sCardCapture> RoadCardCaptures(sCardParameters& card, bool stitched);

// The capture of the road card that has dust on its sensor, and the preset the road imports with.
constexpr const char* kRoadDustyCapture = "D0004002";
constexpr const char* kRoadAdjustmentName = "Card Dust and Clarity";
constexpr int32_t kRoadAdjustmentClarity = 20;

// Writes the import adjustment of the road card as a user preset file at `path`: the factory
// default setting read from `factoryDefault` (a preset file), with the clarity raised and the
// dust points of `dusty`'s sensor (which must be unturned and carry its dust disks). 0 or a
// failure code with `error` saying what failed.
int32_t WriteRoadAdjustment(const std::string& factoryDefault, const std::string& path, const sCaptureParameters& dusty,
                            std::string* error = nullptr);

// A small card whose second capture is damaged (its lossless raw data cut short), between two
// that import.
std::vector<sCardCapture> DamagedCardCaptures(sCardParameters& card);

// Writes the captures, the per-sensor dark files of their CMOS sensors into "Calibration" and
// "Manifest.plist" beside the volume folder; 0 or a failure code with
// `error` saying what failed.
int32_t WriteCard(const sCardParameters& card, const std::vector<sCardCapture>& captures, std::string* error = nullptr);

// The expected outcome of a capture's damage, and the import's result code for it.
const char* ExpectedOutcome(eCaptureDamage damage);
int32_t ExpectedCode(eCaptureDamage damage);
// Every kind of damage, in their order.
std::vector<eCaptureDamage> DamageKinds();
const char* DamageName(eCaptureDamage damage);
