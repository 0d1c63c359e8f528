#pragma once
// Makes camera-body firmware packages for the tests and the bench: the header, the upgrade and test
// sequences, the test list with records of every test type, the file list with its block chains
// and the data, laid out and enciphered as the reader expects, with the project's key-stream
// constants. A damage option spoils one reference of an otherwise sound package, so that each
// refusal of the reader's check can be shown.
#include <cstdint>
#include <string>
#include <vector>

namespace QPKGenerator {

// One element of a sequence: what it does, its parameter and the two indices that follow it.
struct sElement {
    uint8_t fType = 0;
    uint8_t fParameter = 0;
    uint16_t fNext = 0xFFFF;
    uint16_t fNextFalse = 0xFFFF;
};

// One test of the test list. Which fields are written depends on the type (0 to 8); the texts are
// the question, the expected serial number, the message or the model name, as the type uses them.
struct sTest {
    uint8_t fType = 0;
    uint8_t fModule = 0x84;
    uint8_t fCommand = 0;
    uint8_t fParameters[3] = {};
    uint32_t fAddress = 0;     // EEPROM or boot-type address
    uint32_t fByteCount = 0;   // EEPROM readout
    uint32_t fCompare = 0;
    uint32_t fFilter = 0xFFFFFFFF;
    uint8_t fComparator = 0;
    uint8_t fAction = 0;
    uint32_t fMergeMask = 0xFFFFFFFF;
    uint8_t fFileIndex = 0;
    uint8_t fBlockNumber = 0;
    std::string fText;       // question / serial number / message / model
    std::string fQuestion;   // the question of a serial-number test
    std::string fSecond;     // the two further texts of a question message
    std::string fThird;
};

struct sBlock {
    uint32_t fStart = 0;
    std::vector<uint8_t> fData;
};

struct sFile {
    uint8_t fModule = 0x84;
    uint8_t fType = 0;   // 0 flash, 1 EEPROM, 2 test commands
    std::string fDescription;
    std::vector<sBlock> fBlocks;
};

// The one reference a damaged package gets wrong; kNone makes a sound package.
enum class eDamage {
    kNone,
    kWrongIdentifier,           // "VQLM" spelled otherwise
    kTruncated,                 // the file cut after its first 30 bytes
    kOffsetPastEnd,             // the file list's offset one past the end
    kUnterminatedText,          // the package name runs to the end without a zero byte
    kElementIndexPastHighest,   // element 0 goes on to index H + 1
    kSequenceStartOutOfRange,   // the upgrade sequence starts at H + 1
    kUnknownElementType,        // element 0 has type 9
    kTestIndexPastList,         // a test element names the test one past the list
    kFileIndexPastList,         // a file element names the file one past the list
    kRecordPastEnd,             // the last test's record runs past the end
    kTestCountPastEnd,          // the test list counts more entries than the file holds
    kLoopingChain,              // the last block of file 0 links back to its first
    kBlockBeyondBuffer,         // the data of file 0's first block runs past the end
    kTestCommandLength4,        // a block of the test-command list is 4 bytes long
    kReadoutPastBlock,          // the EEPROM readout reads one byte more than its block holds
    kReadoutBlockPastChain,     // the EEPROM readout names a block past the end of its chain
    kUnperformedTest,           // the upgrade sequence reaches a camera-model test
    kUnknownFileType,           // file 0 has type 3
};

// The damage kinds with the names the command-line tool takes.
struct sDamageName {
    eDamage fDamage;
    const char* fName;
};
const std::vector<sDamageName>& DamageNames();

// Everything a package holds. Versions 3 and 4 carry no sequences (their elements are not
// written); the generator writes versions up to 8, though readers accept 7 at most.
struct sPackage {
    uint16_t fVersion = 7;
    uint16_t fYear = 2026;
    uint8_t fMonth = 3;
    uint8_t fDay = 14;
    uint8_t fHour = 9;
    uint8_t fMinute = 27;
    uint32_t fNumber = 1;
    uint32_t fPackageVersion = 1;
    std::string fName;
    std::string fDescription;
    std::vector<sElement> fElements;   // the element table; H is its size less one
    uint16_t fUpgradeStart = 0;
    uint16_t fTestStart = 0;
    std::vector<sTest> fTests;
    std::vector<sFile> fFiles;
    eDamage fDamage = eDamage::kNone;
};

// A sound package of the version with tests of every type the version's runners perform, the
// three kinds of file with chains of several blocks, and (from version 5) an upgrade sequence that
// goes through every element type and a test sequence of a camera-model and a firmware test.
sPackage SamplePackage(uint16_t version);

// The file's bytes, enciphered from version 4 on.
std::vector<uint8_t> MakePackage(const sPackage& package);

// The key stream applied to bytes 12 to the end (enciphering and deciphering are the same).
void ApplyKeyStream(std::vector<uint8_t>& bytes);

}   // namespace QPKGenerator
