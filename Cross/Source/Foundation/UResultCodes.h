#pragma once
// The system's result codes. A failure has the top bit set, the next byte names the area
// (0xC8 general, 0xC9 capture processing, 0xCA tasks, 0xCB browser jobs, 0xCC and 0xCD keyword
// files, 0xDB calibration and camera, 0xDC platform errors of file operations) and the low
// 16 bits the case. Without the top bit the value is a status, not a failure.
#include <cstdint>

constexpr int32_t kResultCode(uint32_t bits) { return static_cast<int32_t>(bits); }

// General (area 0xC8).
constexpr int32_t kNoErr = 0;
constexpr int32_t kErrFailed = kResultCode(0x80C80001);            // general failure or not supported
constexpr int32_t kErrNoSuchDelayedAction = kErrFailed;            // no delayed action with that token
constexpr int32_t kErrNoDelayedActions = kResultCode(0x80C80002);  // delayed actions not supported
constexpr int32_t kErrNotNow = kResultCode(0x80C80003);            // cancelled or not possible now
constexpr int32_t kErrInvalidArgument = kResultCode(0x80C80005);
constexpr int32_t kErrStringTooShort = kResultCode(0x80C80007);    // bounded string already full
constexpr int32_t kErrNoRawData = kResultCode(0x80C8000A);
constexpr int32_t kErrDevelopmentFailed = kResultCode(0x80C8000B);

// Capture processing (area 0xC9).
constexpr int32_t kErrCaptureOutOfMemory = kResultCode(0x80C90002);

// Tasks (area 0xCA).
constexpr int32_t kErrNoSuchJob = kResultCode(0x80CA0001);
constexpr int32_t kErrJobRunning = kResultCode(0x80CA0002);
constexpr int32_t kStatusJobCancelled = kResultCode(0x00CA0002);

// Browser jobs (area 0xCB).
constexpr int32_t kStatusPreviewSubmitted = kResultCode(0x00CB0001);
constexpr int32_t kErrNoReadablePreview = kResultCode(0x80CB0004);
constexpr int32_t kStatusNothingStarted = kResultCode(0x00C80001);  // a status: no read was started

// Keyword files (areas 0xCC and 0xCD).
constexpr int32_t kStatusKeywordsImported = kResultCode(0x00CC0001);
constexpr int32_t kStatusKeywordFileUnreadable = kResultCode(0x00CD0002);
constexpr int32_t kStatusKeywordFileEmpty = kResultCode(0x00CD0003);
constexpr int32_t kErrKeywordTextNotUtf8 = kResultCode(0x80CD0012);
constexpr int32_t kErrKeywordTooLong = kResultCode(0x80CD0013);
constexpr int32_t kErrKeywordFileTooLarge = kResultCode(0x80CD0014);

// Calibration and camera (area 0xDB).
constexpr int32_t kStatusNothingToSave = kResultCode(0x00DB0001);
constexpr int32_t kErrNotInRemoteMode = kResultCode(0x80DB0002);
constexpr int32_t kErrCaptureNotTaken = kResultCode(0x80DB0003);
constexpr int32_t kErrCameraBusy = kResultCode(0x80DB000B);
constexpr int32_t kErrMissingCalibration = kResultCode(0x80DB000C);

// Platform errors of file operations (area 0xDC): the error number's low 16 bits.
constexpr int32_t kErrPlatformBase = kResultCode(0x80DC0000);
constexpr int32_t PlatformErrorCode(int errorNumber)
{
    return kResultCode(0x80DC0000u | (static_cast<uint32_t>(errorNumber) & 0xFFFFu));
}

constexpr bool IsFailure(int32_t result) { return result < 0; }
