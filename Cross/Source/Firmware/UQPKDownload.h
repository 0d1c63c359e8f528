#pragma once
// Writing a package's files into the camera body (the download operations of CQPKLib live in
// UQPKDownload.cpp). Two transports:
// - the bulk download hands the whole image to the back in one block, which the back programs
//   into the body by itself while the host polls its status every 200 ms;
// - the message download writes the image piece by piece in relay messages: flash in pieces of
//   16 bytes after the boot loader's unlock, ended by the commit write; EEPROM in memory requests
//   of 8 bytes.
//
// The bulk block (little-endian numbers):
//   0-31   "QUELLMARIN CAMERA BULK DOWNLOAD" and a zero byte
//   32-35  the file's data size plus 12 per block     36-39  the file's data size
//   40     memory: 0 flash, 1 EEPROM                  41     the file's module
//   44-47  offset of the first block header: 48
//   48-    the blocks, each a 12-byte header (start address, length, offset of the next header in
//          the block or 0 for the last) and its data; the next header starts at a 4-byte boundary.
// The buffer is zero-filled and a multiple of 512 bytes long.
#include <cstdint>
#include <vector>

class CQPKPackage;

namespace QPKDownload {

constexpr const char kBulkText[] = "QUELLMARIN CAMERA BULK DOWNLOAD";
constexpr uint32_t kBulkHeaderSize = 48;
constexpr uint32_t kBlockHeaderSize = 12;
constexpr uint32_t kBulkGranule = 512;
constexpr uint8_t kMemoryFlash = 0;
constexpr uint8_t kMemoryEeprom = 1;

// The bulk statuses the back reports.
constexpr uint8_t kBulkStarting = 1;
constexpr uint8_t kBulkPreparing = 2;
constexpr uint8_t kBulkWritingFlash = 3;
constexpr uint8_t kBulkWritingEeprom = 4;
constexpr uint8_t kBulkFinished = 5;

constexpr uint32_t kBulkPollMs = 200;
// A bulk download that has not finished by then has failed.
constexpr uint32_t kBulkTimeoutMs = 120000;
constexpr uint32_t kFlashPiece = 16;
constexpr uint32_t kEepromPiece = 8;
constexpr uint32_t kUnlockWaitMs = 15000;
constexpr uint64_t kMaxEepromAddress = 0xFFFFFF;

// The bulk block of the package's file. False (and an empty block) when the file's blocks do not
// hold the data size its entry gives: the back would be told one size and sent another.
bool BuildBulkBlock(const CQPKPackage& package, uint32_t fileIndex, uint8_t memory, std::vector<uint8_t>& block);

}   // namespace QPKDownload
