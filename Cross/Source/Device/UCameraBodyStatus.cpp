/*
 * Stores what is known about a camera body and, while the debug key is set, writes a log line for
 * each value that goes through a setter. The setters share one pattern: ask Synch(), log if it
 * says yes, then assign the field without checking or clamping the value. Reset() calls SetType()
 * and writes the other settings directly, so a reset gives one log line instead of one for each
 * setting. The constructor builds on Reset() and then fills in what it leaves alone.
 */
#include "UCameraBodyStatus.h"

#include "UDebugManager.h"

namespace {

// The key is asked on every call, so that it can be switched while a camera is attached.
bool Synch()
{
    // The null test comes first, so the setters work before a debug manager exists; a true result
    // also tells them that gDebugManager can be used without another test.
    return gDebugManager && gDebugManager->IsKeySet("SynchCamera");
}

char Letter(bool flag)
{
    return flag ? 'T' : 'F';
}

} // namespace

CCameraBodyStatus::CCameraBodyStatus()
{
    // Covers only the type and the settings, so the status values follow one by one below.
    Reset();
    // Overwrites the 143 that Reset() has just stored. It has to come after that call, or a new
    // object would claim a writable body instead of 99.
    fBodyType = kNoBody;                        // without a log line
    fTetheredState = 255;
    fButtonState = 0;
    fBatteryState = 0;
    fErrorNo = 0;
    fIso = 0;
    fColorTemp = 0;
    fColorTint = 0;
    fTemperature = 0;
}

void CCameraBodyStatus::Reset()
{
    // The only setter used here; the fields below are assigned directly and leave no trace in the
    // log.
    SetType(kWritableBody);
    fExposureMode = kUnknown;
    fExposureModeRange = 0;
    fMirrorPosition = kUnknown;
    fStep = 0;
    fLightmeterMode = kUnknown;
    fLightmeterModeRange = 0;
    fFocusMode = kUnknown;
    fEvAdjust = 0.0;
    for (bool& flag : fSymbolFlags)
        flag = false;
    fSymbolValue6 = -1;
    fSymbolValue7 = -1;
    fSymbolFlag8 = false;
    fSymbolValue9 = -1;
}

void CCameraBodyStatus::SetType(int32_t type)
{
    if (Synch())
        gDebugManager->Log("SetType(%d)", type);
    fBodyType = type;
}

void CCameraBodyStatus::SetTetheredState(uint8_t state)
{
    if (Synch())
        gDebugManager->Log("SetTetheredState(%d)", state);
    fTetheredState = state;
}

void CCameraBodyStatus::SetButtonState(uint8_t state)
{
    if (Synch())
        gDebugManager->Log("SetButtonState(%d)", state);
    fButtonState = state;
}

void CCameraBodyStatus::SetBatteryState(uint8_t state)
{
    if (Synch())
        gDebugManager->Log("SetBatteryState(%d)", state);
    fBatteryState = state;
}

void CCameraBodyStatus::SetErrorNo(uint16_t error)
{
    if (Synch())
        gDebugManager->Log("SetErrorNo(%d)", error);
    fErrorNo = error;
}

void CCameraBodyStatus::SetIso(uint16_t iso)
{
    if (Synch())
        gDebugManager->Log("SetIso(%d)", iso);
    fIso = iso;
}

void CCameraBodyStatus::SetColorTemp(uint16_t kelvin)
{
    if (Synch())
        gDebugManager->Log("SetColorTemp(%d)", kelvin);
    fColorTemp = kelvin;
}

void CCameraBodyStatus::SetColorTint(int16_t tint)
{
    if (Synch())
        gDebugManager->Log("SetColorTint(%d)", tint);
    fColorTint = tint;
}

void CCameraBodyStatus::SetTemperature(uint16_t temperature)
{
    if (Synch())
        gDebugManager->Log("SetTemperature(%d)", temperature);
    fTemperature = temperature;
}

void CCameraBodyStatus::SetExposureMode(int32_t mode)
{
    if (Synch())
        gDebugManager->Log("SetExposureMode(%d)", mode);
    fExposureMode = mode;
}

void CCameraBodyStatus::SetExposureModeRange(int32_t range)
{
    if (Synch())
        gDebugManager->Log("SetExposureModeRange(%d)", range);
    fExposureModeRange = range;
}

void CCameraBodyStatus::SetMirroPosition(int32_t position)
{
    if (Synch())
        gDebugManager->Log("SetMirroPosition(%d)", position);
    fMirrorPosition = position;
}

void CCameraBodyStatus::SetStep(int32_t step)
{
    if (Synch())
        gDebugManager->Log("SetStep(%d)", step);
    fStep = step;
}

void CCameraBodyStatus::SetLightmeterMode(int32_t mode)
{
    if (Synch())
        gDebugManager->Log("SetLightmeterMode(%d)", mode);
    fLightmeterMode = mode;
}

void CCameraBodyStatus::SetLightmeterModeRange(int32_t range)
{
    if (Synch())
        gDebugManager->Log("SetLightmeterModeRange(%d)", range);
    fLightmeterModeRange = range;
}

void CCameraBodyStatus::SetFocusMode(int32_t mode)
{
    if (Synch())
        gDebugManager->Log("SetFocusMode(%d)", mode);
    fFocusMode = mode;
}

void CCameraBodyStatus::SetEvAdjust(double adjust)
{
    // Only the log is rounded to one decimal: 0.33 is logged as 0.3 and stored as 0.33.
    if (Synch())
        gDebugManager->Log("SetEvAdjust(%.1f)", adjust);
    fEvAdjust = adjust;
}

void CCameraBodyStatus::SetOstraSymbols(bool flag1, bool flag2, bool flag3, bool flag4, bool flag5, int8_t value6,
                                        int8_t value7, bool flag8, int8_t value9)
{
    // The int8_t values are promoted to int in the variable argument list, so %d prints them as
    // numbers, -1 included; Letter() turns the flags into T or F.
    if (Synch())
        gDebugManager->Log("SetOstraSymbols(%c %c %c %c %c %d %d %c %d)", Letter(flag1), Letter(flag2),
                           Letter(flag3), Letter(flag4), Letter(flag5), value6, value7, Letter(flag8), value9);
    fSymbolFlags[0] = flag1;
    fSymbolFlags[1] = flag2;
    fSymbolFlags[2] = flag3;
    fSymbolFlags[3] = flag4;
    fSymbolFlags[4] = flag5;
    fSymbolValue6 = value6;
    fSymbolValue7 = value7;
    fSymbolFlag8 = flag8;
    fSymbolValue9 = value9;
}
