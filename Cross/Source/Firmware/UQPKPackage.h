#pragma once
// A camera-body firmware package, loaded whole and used in place: the header, the upgrade and test
// sequences (from format version 5), the test list, the file list and the block chains of the
// files. Reading identifies the file, checks its format version, deciphers it (from version 4)
// and then checks every reference it holds before anything uses it: every offset, count and index
// lies inside the file, every text ends inside it, every chain of blocks ends, and nothing the
// upgrade runner would stop at half-way is in its path. A package that fails a check is refused as
// a damaged file with one log line naming the reference and its offset; after a successful read
// every offset, count and index the accessors give may be used as it is.
//
// The file's numbers are little-endian. Not thread-safe: one package belongs to one runner.
#include "UQPKLib.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class CFileSpec;

// One element of a sequence.
struct sQPKElement {
    uint8_t fType = 0;
    uint8_t fParameter = 0;
    uint16_t fNext = 0;        // when the element's result is true
    uint16_t fNextFalse = 0;   // when it is false
};

// One entry of the test list with its record read by the test's type. The texts are offsets of
// texts that end inside the file (CQPKPackage::Text). An entry of a type without a known record
// (above 8) keeps only its type and record offset; no runner performs it.
struct sQPKTest {
    uint8_t fType = 0;
    uint32_t fRecord = 0;    // offset of the data record
    bool fLocated = false;   // the record was read
    uint8_t fModule = 0;     // ModTest, EEPROM readout, boot type
    uint8_t fCommand = 0;    // ModTest
    uint8_t fParameters[3] = {};
    uint32_t fAddress = 0;     // EEPROM readout, boot type
    uint32_t fByteCount = 0;   // EEPROM readout
    uint32_t fCompare = 0;     // ModTest, attached module (8 bits), EEPROM readout, firmware version
    uint32_t fFilter = 0;
    uint8_t fComparator = 0;
    uint8_t fAction = 0;       // when false: ModTest, serial number, attached module
    uint32_t fMergeMask = 0;   // EEPROM readout
    uint8_t fFileIndex = 0;    // EEPROM readout: the target block
    uint8_t fBlockNumber = 0;
    uint32_t fText = 0;       // expected serial number, info message, question message, model name
    uint32_t fQuestion = 0;   // the question of ModTest, serial number and attached module
    uint32_t fSecond = 0;     // the two further texts of a question message
    uint32_t fThird = 0;
};

// One block record of a file's chain.
struct sQPKBlock {
    uint32_t fRecord = 0;   // offset of the record
    uint32_t fStart = 0;    // start address in the module's memory
    uint32_t fLength = 0;
    uint32_t fData = 0;         // offset of the data, fLength bytes inside the file
    uint32_t fNextRecord = 0;   // as stored; 0 ends the chain
    uint32_t fNext = 0;         // index of the next block, kNoBlock at the end
    uint32_t fWalk = 0;         // the walk that found it (finds loops)
};

struct sQPKFile {
    uint8_t fModule = 0;
    uint8_t fType = 0;   // 0 flash image, 1 EEPROM image, 2 test commands
    uint32_t fTotalSize = 0;
    uint32_t fDescription = 0;   // text offset
    uint32_t fFirstRecord = 0;
    uint32_t fFirstBlock = 0;   // block index
};

class CQPKPackage {
public:
    enum class eResult {
        kRead,              // identified, deciphered and checked
        kOpenFailed,        // "Failed to open the file!"
        kReadFailed,        // "Failed to read the file!": empty or short
        kWrongIdentifier,   // not "VQLM"
        kWrongVersion,      // a format version above 7
        kDamaged,           // a reference the check refused; shown as a read failure
    };

    static constexpr uint32_t kIdentifier =
        uint32_t('V') | uint32_t('Q') << 8 | uint32_t('L') << 16 | uint32_t('M') << 24;
    static constexpr uint16_t kHighestVersion = 7;
    static constexpr uint16_t kFirstEncipheredVersion = 4;
    static constexpr uint16_t kFirstSequenceVersion = 5;
    static constexpr uint32_t kHeaderSize = 36;
    static constexpr uint32_t kEncipheredFrom = 12;
    static constexpr uint16_t kFirstExit = 0xFF00;   // indices from here end a sequence
    static constexpr uint32_t kNoBlock = 0xFFFFFFFF;

    // Element types.
    static constexpr uint8_t kElementTest = 0;
    static constexpr uint8_t kElementFile = 1;
    static constexpr uint8_t kElementSetFlag = 2;
    static constexpr uint8_t kElementClearFlag = 3;
    static constexpr uint8_t kElementTestFlag = 4;
    static constexpr uint8_t kElementActivate = 5;
    static constexpr uint8_t kElementTestMode = 6;
    static constexpr uint8_t kElementReset = 7;
    static constexpr uint8_t kElementDelay = 8;
    // Test types.
    static constexpr uint8_t kTestModTest = 0;
    static constexpr uint8_t kTestSerialNumber = 1;
    static constexpr uint8_t kTestAttachedModule = 2;
    static constexpr uint8_t kTestInfoMessage = 3;
    static constexpr uint8_t kTestQuestion = 4;
    static constexpr uint8_t kTestEepromReadout = 5;
    static constexpr uint8_t kTestCameraModel = 6;
    static constexpr uint8_t kTestFirmwareVersion = 7;
    static constexpr uint8_t kTestBootType = 8;
    // File types.
    static constexpr uint8_t kFileFlash = 0;
    static constexpr uint8_t kFileEeprom = 1;
    static constexpr uint8_t kFileTestCommands = 2;

    // The texts of the failures and their catalogue keys ("Ostra1FirmwareInfo" group).
    static constexpr const char* kOpenFailedKey = "Ostra1FirmwareInfo#44";
    static constexpr const char* kOpenFailedText = "Failed to open the file!";
    static constexpr const char* kReadFailedKey = "Ostra1FirmwareInfo#43";
    static constexpr const char* kReadFailedText = "Failed to read the file!";
    static constexpr const char* kVersionKey = "Ostra1FirmwareInfo#42";
    static constexpr const char* kVersionText = "Incorrect file version!. Please use the lastest version of Keldorune.";

    CQPKPackage() = default;

    // Reads the file (its path through the stream factory, mode "rb"), then as ReadBytes. Every
    // result but kRead leaves the package empty.
    eResult Read(const CFileSpec& file, tQPKLogProc log);
    // Identifies, deciphers and checks the bytes of a whole file, logging as it goes: the
    // identifier, "File decrypted!", a refused reference, the creation date, number and version.
    eResult ReadBytes(std::vector<uint8_t> bytes, tQPKLogProc log);
    // The catalogue key and built-in text a runner shows for a failure: the open failure's, the
    // read failure's (for a damaged package too) or the version text's; null for kRead and
    // kWrongIdentifier, which the runners answer otherwise.
    static const char* FailureKey(eResult result);
    static const char* FailureText(eResult result);

    // The "Name: %s" and "Description: %s" lines of the upgrade runner.
    void LogNameAndDescription(tQPKLogProc log) const;

    // The key stream of bytes 12 to the end (it deciphers and enciphers alike); nothing for a
    // file of 12 bytes or less.
    static void Decipher(uint8_t* bytes, size_t size);

    bool IsRead() const { return fRead; }
    const std::vector<uint8_t>& Bytes() const { return fBytes; }
    // The buffer for the tests that write calibration values into an EEPROM image.
    uint8_t* MutableBytes() { return fBytes.data(); }
    // The text at a checked offset; "" for an offset whose text does not end inside the file.
    const char* Text(uint32_t offset) const;

    uint16_t Version() const { return fVersion; }
    uint16_t Year() const { return fYear; }
    uint8_t Month() const { return fMonth; }
    uint8_t Day() const { return fDay; }
    uint8_t Hour() const { return fHour; }
    uint8_t Minute() const { return fMinute; }
    uint32_t Number() const { return fNumber; }
    uint32_t PackageVersion() const { return fPackageVersion; }
    const char* Name() const { return Text(fName); }
    const char* Description() const { return Text(fDescription); }

    // From version 5: the element table and the starts of the two sequences.
    bool HasSequences() const { return fVersion >= kFirstSequenceVersion; }
    uint32_t DescriptorOffset() const { return fDescriptor; }
    uint32_t ElementTableOffset() const { return fElementTable; }
    uint16_t HighestIndex() const { return fHighestIndex; }
    const std::vector<sQPKElement>& Elements() const { return fElements; }
    uint16_t UpgradeStart() const { return fUpgradeStart; }
    uint16_t TestStart() const { return fTestStart; }

    uint32_t TestListOffset() const { return fTestList; }
    const std::vector<sQPKTest>& Tests() const { return fTests; }
    uint32_t FileListOffset() const { return fFileList; }
    const std::vector<sQPKFile>& Files() const { return fFiles; }
    const sQPKBlock& Block(uint32_t index) const { return fBlocks.at(index); }
    // The blocks of a file in chain order.
    std::vector<const sQPKBlock*> Chain(uint32_t fileIndex) const;
    // The n-th block of a file (n links from the first); null past the chain's end.
    const sQPKBlock* BlockOf(uint32_t fileIndex, uint32_t n) const;

private:
    class CCheck;

    void Clear();

    std::vector<uint8_t> fBytes;
    bool fRead = false;
    size_t fLastZero = 0;   // a text ends inside the file when it starts at or before this
    bool fHasZero = false;
    uint16_t fVersion = 0;
    uint16_t fYear = 0;
    uint8_t fMonth = 0;
    uint8_t fDay = 0;
    uint8_t fHour = 0;
    uint8_t fMinute = 0;
    uint32_t fNumber = 0;
    uint32_t fPackageVersion = 0;
    uint32_t fName = 0;
    uint32_t fDescription = 0;
    uint32_t fDescriptor = 0;
    uint32_t fElementTable = 0;
    uint16_t fHighestIndex = 0;
    std::vector<sQPKElement> fElements;
    uint16_t fUpgradeStart = 0;
    uint16_t fTestStart = 0;
    uint32_t fTestList = 0;
    std::vector<sQPKTest> fTests;
    uint32_t fFileList = 0;
    std::vector<sQPKFile> fFiles;
    std::vector<sQPKBlock> fBlocks;
    std::unordered_map<uint32_t, uint32_t> fBlockAt;   // record offset → block index
};
