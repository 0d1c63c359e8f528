#pragma once
// The colour table of a camera family: colour matrices (camera RGB to CIE XYZ, D50) and neutral
// vectors for a flash and a tungsten illuminant, an optional low-tungsten matrix, a matrix for
// DNG output, and standard and reproduction chroma grids for both illuminants. Each family's
// table is a property list "LUTTable<family>.xml" in the "Colormaps" resources folder, read once
// per process into the cache CRawColorParams, which export, import and preview threads share.
//
// A table key is the sensor type in bits 0-7 (6 stored as 4), the IR-filter code in bits 8-15
// (1 to 3 stored as 0) and a closed-loop selector in bits 16-23: 0 the family's table, 1 the
// closed-loop file, 2 the closed-loop table installed at run time.
#include "UFileReference.h"
#include "UMatrix3x3.h"
#include "UStreamable.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CKeyCoder;
class CXMutex;

class CXMLLut : public CStreamable {
public:
    // A chroma grid holds one (Cb, Cr) pair of doubles per node, Cr outer and Cb inner.
    using tGrid = std::vector<double>;

    static constexpr uint32_t kKeyMask = 0xFFFFFF;
    static constexpr uint32_t kClosedLoopFileKey = 0x10000;
    static constexpr uint32_t kClosedLoopTableKey = 0x20000;
    // Node ranges beyond this many nodes on a side are refused as damaged.
    static constexpr int32_t kMaxNodesPerSide = 256;

    // The defaults: identity matrices, unit vectors, identity grids; no interpolation of grids.
    CXMLLut();
    // Takes the other's interpolation flag along with everything else.
    CXMLLut(const CXMLLut& other);
    // The table of the key, read from its file in the resources folder (the defaults when the
    // file is missing; the run-time closed-loop key has no file).
    explicit CXMLLut(uint32_t key);
    CXMLLut& operator=(const CXMLLut&) = delete;
    ~CXMLLut() override;

    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    void SetDefaults();
    // Every field but the interpolation flag.
    void CopyFrom(const CXMLLut& other);

    // The file name of a table key: "LUTTableCL.xml" for the closed-loop file, the family's
    // name, "LUTTableMorvane.xml" for a key of no known family; empty for the run-time
    // closed-loop table.
    static std::string FileNameOfKey(uint32_t key);
    // Whether the family of the key interpolates its grids and limits its matrices below 2000 K.
    static bool IsNewerFamily(uint32_t key);

    bool GetInterpolateTables() const { return fInterpolateTables; }
    int32_t GetFlashTemperature() const { return fFlashTemperature; }
    void SetFlashTemperature(int32_t value) { fFlashTemperature = value; }
    int32_t GetTungstenTemperature() const { return fTungstenTemperature; }
    void SetTungstenTemperature(int32_t value) { fTungstenTemperature = value; }
    int32_t GetLowTungstenTemperature() const { return fLowTungstenTemperature; }
    void SetLowTungstenTemperature(int32_t value) { fLowTungstenTemperature = value; }
    const Matrix3x1& GetFlashNeutral() const { return fFlashNeutral; }
    void SetFlashNeutral(const Matrix3x1& value) { fFlashNeutral = value; }
    const Matrix3x1& GetTungstenNeutral() const { return fTungstenNeutral; }
    void SetTungstenNeutral(const Matrix3x1& value) { fTungstenNeutral = value; }
    const Matrix3x3& GetFlashMatrix() const { return fFlashMatrix; }
    void SetFlashMatrix(const Matrix3x3& value) { fFlashMatrix = value; }
    const Matrix3x3& GetDNGMatrix() const { return fDNGMatrix; }
    const Matrix3x3& GetTungstenMatrix() const { return fTungstenMatrix; }
    void SetTungstenMatrix(const Matrix3x3& value) { fTungstenMatrix = value; }
    const Matrix3x3& GetLowTungstenMatrix() const { return fLowTungstenMatrix; }
    void SetLowTungstenMatrix(const Matrix3x3& value) { fLowTungstenMatrix = value; }
    int32_t GetCbStart() const { return fCbStart; }
    int32_t GetCbEnd() const { return fCbEnd; }
    int32_t GetCrStart() const { return fCrStart; }
    int32_t GetCrEnd() const { return fCrEnd; }
    int32_t GetDivFactor() const { return fDivFactor; }
    int32_t GetNodeCount() const;

    // Each takes exactly 2 x GetNodeCount() doubles; false, changing nothing, for another count.
    bool SetFlashStdTable(const tGrid& grid) { return SetGrid(fFlashStdTable, grid); }
    bool SetTungstenStdTable(const tGrid& grid) { return SetGrid(fTungstenStdTable, grid); }
    bool SetFlashReproTable(const tGrid& grid) { return SetGrid(fFlashReproTable, grid); }
    bool SetTungstenReproTable(const tGrid& grid) { return SetGrid(fTungstenReproTable, grid); }

    void SetFileSpec(const CFileSpec& fileSpec) { fFileSpec = fileSpec; }
    void SetFilePath(const std::string& path) { fFileSpec = CFileSpec(path.c_str()); }
    std::string GetFilePath() const { return fFileSpec.GetPath(); }
    const std::string& GetTimeStamp() const { return fTimeStamp; }
    void SetTimeStampNow();

    // The nine row-major elements of the camera matrix at the temperature in kelvin.
    void InterpolateMatrix(double* out, int32_t temperature) const;
    // The standard (or reproduction) chroma grid at the temperature, 2 x GetNodeCount() doubles.
    void GetChromaTable(tGrid& out, int32_t temperature, bool reproduction) const;
    // Makes the table independent of the temperature: the flash data in every place.
    void MakeFlashOnly();
    // The table's grid at the temperature, placed into the larger node range cbStart ... cbEnd,
    // crStart ... crEnd so that every node keeps its position; the margins continue the identity
    // (one unit per node) from the grid's edge nodes. kErrInvalidArgument, the grid unchanged,
    // for a range that does not hold the table's own or has more than kMaxExpandedNodesPerSide
    // nodes on a side.
    static constexpr int32_t kMaxExpandedNodesPerSide = 4 * kMaxNodesPerSide;
    static int32_t ExpandChromaTable(const CXMLLut& table, tGrid& grid, int32_t cbStart, int32_t crStart,
                                     int32_t cbEnd, int32_t crEnd, int32_t temperature, bool reproduction);

    // Developers' dump of the table as C source: "ColorCorrect<suffix>.h" in the dump folder with
    // the time stamp, the temperatures, the flash neutral vector, the three matrices and the
    // flash and tungsten standard grids, each placed onto a grid of kHeaderGridSide nodes a side
    // from (CbS, CrS) and continued past its last column and row. 0, or kErrInvalidArgument for
    // a suffix that is not letters, digits and '_' or a value C cannot spell, kErrFailed when
    // the file cannot be written (an older one stays).
    static constexpr int32_t kHeaderGridSide = 128;
    int32_t WriteHeader(const std::string& suffix) const;
    // The four arrays of the dump: flash Cb, flash Cr, tungsten Cb and tungsten Cr, each of
    // kHeaderGridSide x kHeaderGridSide values, Cr outer and Cb inner.
    void GetHeaderGrids(std::vector<float> (&grids)[4]) const;

    // Write the table to its file (through a temporary beside it) and read it back: 0, or
    // kErrFailed when nothing could be written or read (Load then leaves the defaults).
    int32_t Save() const;
    int32_t Load();

private:
    bool SetGrid(tGrid& target, const tGrid& source);
    void ResetGrids();
    void ReadGrids(CKeyCoder& coder);

    bool fInterpolateTables = false;
    CFileSpec fFileSpec;
    std::string fTimeStamp;
    std::string fVersion;
    int32_t fFlashTemperature = 0;
    int32_t fTungstenTemperature = 0;
    int32_t fLowTungstenTemperature = 0;
    Matrix3x1 fFlashNeutral;
    Matrix3x1 fTungstenNeutral;
    Matrix3x3 fFlashMatrix;
    Matrix3x3 fDNGMatrix;
    Matrix3x3 fTungstenMatrix;
    Matrix3x3 fLowTungstenMatrix;
    int32_t fCbStart = 0, fCbEnd = 0, fCrStart = 0, fCrEnd = 0;
    int32_t fDivFactor = 0;
    tGrid fFlashStdTable;
    tGrid fTungstenStdTable;
    tGrid fFlashReproTable;
    tGrid fTungstenReproTable;
};

// The process-wide cache of colour tables, one per key (low 24 bits). Tables are shared: a
// table handed out stays valid for its holder even when SetTable replaces it in the cache.
class CRawColorParams {
public:
    static CRawColorParams* Instance();
    static void DestroyInstance();

    CRawColorParams(const CRawColorParams&) = delete;
    CRawColorParams& operator=(const CRawColorParams&) = delete;
    virtual ~CRawColorParams();

    // The table of the key, read from its file on the first request; each file is read once
    // however many threads ask at the same time.
    std::shared_ptr<const CXMLLut> GetTable(uint32_t key);
    // Stores a copy of the table under the key in place of any table there.
    void SetTable(const CXMLLut& table, uint32_t key);
    Matrix3x1 GetNeutralVector(uint32_t key);
    // The tungsten temperature when `which` is 1, else the flash temperature.
    int32_t GetTemperature(uint32_t key, int32_t which);
    int32_t GetCount() const { return fCount; }

    // Hands the cache another lock (owned from then on); the one it replaces stays alive with
    // the cache, since a thread may be waiting on it.
    void SetMutex(CXMutex* mutex);
    CXMutex* GetMutex() const { return fMutex.load(); }

private:
    CRawColorParams();
    // Locks the current mutex, following a hand-over that happens while waiting.
    CXMutex* LockCurrent();

    std::map<uint32_t, std::shared_ptr<const CXMLLut>> fTables;
    int32_t fCount = 0;
    std::atomic<CXMutex*> fMutex;
    std::vector<std::unique_ptr<CXMutex>> fMutexes;   // the current one and those it replaced
};

// The cache's SetTable with the run-time closed-loop key.
void SetClosedLoopColorTable(const CXMLLut& table);
uint32_t ComposeColorTableKey(int32_t sensorType, int32_t irFilter, bool closedLoop);
std::shared_ptr<const CXMLLut> GetColorTable(int32_t sensorType, int32_t irFilter, bool closedLoop);
// The table's matrix at the temperature, or its DNG matrix for temperature 0.
void GetCameraColorMatrix(Matrix3x3& out, int32_t temperature, int32_t sensorType, int32_t irFilter,
                          bool closedLoop);
// inverse(M x diag(v)) of the kind's matrix and vector: 0 flash, 1 tungsten, 2 DNG matrix with
// the flash vector; the identity for any other kind.
void GetColorMatrix(Matrix3x3& out, int32_t sensorType, int32_t irFilter, int32_t kind, bool closedLoop);
void GetNeutralVector(Matrix3x1& out, int32_t sensorType, int32_t irFilter, bool closedLoop);
// The tungsten temperature when `which` is 1, else the flash temperature.
int32_t GetColorTemperature(int32_t sensorType, int32_t irFilter, int32_t which, bool closedLoop);
