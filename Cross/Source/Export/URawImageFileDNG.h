#pragma once
// The DNG writer of a raw document (CRawImageFile::WriteAsDNG and the document accessors beside
// it live in URawImageFileDNG.cpp): the byte callbacks it hands the lossless JPEG encoder, and
// the small rules of the file it writes, kept apart so that each can be checked on its own.
#include <cstdint>

class CStream;

// The encoder's byte callbacks over one process-wide current stream (the strip of the DNG being
// written). The read callback answers 0 without a stream, else the bytes the position advanced;
// the write callback writes to the stream when one is set, counts what it was handed, and
// answers 0.
int32_t DNGReadCallback(uint8_t* buffer, int32_t length, int32_t* status);
int32_t DNGWriteCallback(const uint8_t* data, int32_t length);
// Sets the current stream (null clears it) and zeroes the count of bytes handed over.
void SetDNGCurrentStream(CStream* stream);
// Bytes handed to DNGWriteCallback since the stream was set, and whether any write failed.
int64_t GetDNGBytesWritten();
bool DidDNGWriteFail();

// Orientation (274) of a capture's rotation: 0 -> 1, 90 -> 6, 180 -> 3, 270 -> 8, other 0.
uint16_t DNGOrientationForRotation(int32_t degrees);
// CFAPattern entries (0 red, 1 green, 2 blue) of an active area starting at (top, left).
void DNGCFAPattern(int32_t top, int32_t left, uint8_t pattern[4]);
// The white level of back types 15 to 53: 65535 / g for g = the first gain to the nearest
// integer (halves away from zero); 0 (no WhiteLevel) for other back types and for a gain below
// 0.5, which would divide by zero.
int32_t DNGWhiteLevel(int32_t backType, double firstGain);
// The fixed ColorMatrix1 of back type 13, row by row.
extern const double kDNGFixedColorMatrix[9];
