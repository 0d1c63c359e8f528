#include "UCameraMac.h"

#include "UCameraHW.h"
#include "UStream.h"
#include "USystemHelpers.h"

#include <cstring>

namespace {
// The version field the host version is read into holds 255 bytes with its end.
constexpr size_t kMaxVersionCharacters = 254;
}  // namespace

// A device interface is attached through the connection operations, which come with the device
// layer; with none the plain protocol object stays, and the first initialisation changes
// nothing the import reads.
CCameraMac::CCameraMac(CImageData* imageData, CHWInterface*, CProgress*) : CCamera(imageData)
{
    fHW->SetTimeSource(&ClockMilliseconds);
    fStartTime = GetMilliseconds();
    SetupSensorGeometry(6, 0);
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
