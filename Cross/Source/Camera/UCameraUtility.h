#pragma once
// The identity tables of the system: camera-body codes and their names, the parser that turns a
// body text (make, then model) into a code, body and family matching against a make and model,
// back-type codes with their names and sensor-size suffixes, the image-name prefix built from a
// back's serial number, and the code sets the device layer asks about.
#include <cstddef>
#include <cstdint>
#include <string>

// Body codes: 99 for a body we do not recognise, 100 and up for known ones.
constexpr uint32_t kCameraBodyUnknown = 99;
constexpr uint32_t kCameraBodyPinhole = 126;
constexpr uint32_t kCameraBodyOstra1 = 128;
constexpr uint32_t kCameraBodyOstraSeries = 143;
constexpr uint32_t kCameraBodyOstra4D = 145;

// Display name of a body code; "Unknown" for a code without one.
std::string CameraBodyName(uint32_t code);
// Short name of a camera-system body ("Ostra4D"); empty for every other code.
std::string CameraBodyShortName(uint32_t code);
// Display name of a back type followed by the sensor-size suffix of the sensor type and, for
// multi-shot backs, "MS".
std::string BackTypeName(int32_t backType, int32_t sensorType);

// The body code of a text such as "Quellmarin Ostra4D": letters are compared in upper case,
// tabs count as blanks, the first word is the make and the rest the model. 99 when unknown.
uint32_t CameraBodyCode(const char* bodyText);
// Whether a make and model text name the body, or a body of the family.
bool CameraBodyMatches(uint32_t code, const char* make, const char* model);
bool CameraFamilyMatches(int32_t family, const char* make, const char* model);

// The back's identifier and the image-name prefix, written into `text` (always terminated when
// `capacity` is positive); the length written. A shot index below 0 adds no "_<shot>".
int32_t MakeBackSerialName(char* text, size_t capacity, uint32_t serialA, uint32_t serialB, int32_t backType,
                           int32_t sensorVariant);
int32_t MakeImageNamePrefix(char* text, size_t capacity, int32_t backType, int32_t sensorVariant, uint32_t serial,
                            int32_t shotIndex);

// A number for the back's model: its line (the back types that share a name, numbered 1 to 14
// in the order of the name list) times 100 plus the sensor's size class, the megapixels of the
// name's suffix (22, 31, 39, 40, 50, 60; 0 for other sensor types). 0 for a back type without a
// line.
int32_t ModelIdentifier(int32_t backType, int32_t sensorType);

bool IsCameraSystemBody(uint32_t code);
bool IsMultiShotBackType(int32_t backType);
bool IsSixShotBackType(int32_t backType);
// Integrated cameras, whose body name is left out of the camera name.
bool IsBodyNameOmitted(int32_t backType);
// Backs whose image-name prefix comes from the device rather than from MakeImageNamePrefix.
bool UsesDeviceImagePrefix(int32_t backType, int32_t sensorType);
// The body code of the device's body-type byte.
uint32_t BodyCodeFromDeviceType(uint8_t bodyType);

// A list of body codes owned by the record.
struct sCameraBodyList {
    uint32_t* fCodes = nullptr;
    int32_t fCount = 0;
};
// Frees what the list held and fills it with the camera-system bodies (8 entries).
void FillCameraSystemBodyList(sCameraBodyList& list);
// Forgets the entries without freeing them (a list that does not own them yet).
void ClearCameraBodyList(sCameraBodyList& list);
void FreeCameraBodyList(sCameraBodyList& list);
