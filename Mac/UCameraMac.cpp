#include "UCameraMac.h"

#include "UCameraHW.h"
#include "UStream.h"
#include "USystemHelpers.h"

#include <cstring>

namespace {
// The version field the host version is read into holds 255 bytes with its end.
constexpr size_t kMaxVersionCharacters = 254;
}  // namespace

// The device is attached before the protocol object gets its clock, so that the clock goes to
// the driver the attachment swapped in. With no interface (the application's start-up) the
// plain protocol object stays, and the first initialisation changes nothing the import reads.
CCameraMac::CCameraMac(CImageData* imageData, CHWInterface* hwInterface, CProgress* progress) : CCamera(imageData)
{
    SetDevice(hwInterface, true);
    fHW->SetTimeSource(&ClockMilliseconds);
    fStartTime = GetMilliseconds();
    SetupSensorGeometry(6, 0);
    // Without a device only the gains (1.0) and the release delay are set.
    InitCamera(progress, nullptr);
    fVersionText = MakeVersionText(ZR_APPLICATION_VERSION);
}

CCameraMac::~CCameraMac() = default;

uint32_t CCameraMac::GetMilliseconds()
{
    return ClockMilliseconds();
}

bool CCameraMac::OpenFallbackCalibration(const char*, CStream** stream)
{
    if (stream)
        *stream = nullptr;
    return false;
}

void CCameraMac::ReleaseStream(CStream* stream)
{
    delete stream;
}

std::string CCameraMac::MakeVersionText(const char* version)
{
    if (!version || !*version)
        return std::string();
    return std::string(version, strnlen(version, kMaxVersionCharacters)) + " Mac";
}
