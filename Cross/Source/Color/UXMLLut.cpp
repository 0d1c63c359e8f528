#include "UXMLLut.h"

#include "UDateTime.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UKeyCoder.h"
#include "UMutex.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <mutex>

namespace {
// The families' files by key (low 24 bits), first match wins. Sensor 14 shares one file for
// both IR filters.
struct sTableName {
    uint32_t fKey;
    const char* fName;
};
constexpr sTableName kTableNames[] = {
    {4, "LUTTableMorvane.xml"},     {7, "LUTTableS07.xml"},         {8, "LUTTableS08.xml"},
    {9, "LUTTableS09.xml"},         {1028, "LUTTableS04F4.xml"},    {1032, "LUTTableS08F4.xml"},
    {1033, "LUTTableS09F4.xml"},    {1035, "LUTTableS11F4.xml"},    {1037, "LUTTableS13F4.xml"},
    {1036, "LUTTableS12F4.xml"},    {1291, "LUTTableS11F5.xml"},    {1293, "LUTTableS13F5.xml"},
    {1292, "LUTTableS12F5.xml"},    {1038, "LUTTableS14.xml"},      {1294, "LUTTableS14.xml"},
    {1295, "LUTTableS15F5.xml"},
};
constexpr const char* kDefaultTableName = "LUTTableMorvane.xml";
constexpr const char* kClosedLoopTableName = "LUTTableCL.xml";
constexpr const char* kColormapsFolder = "Colormaps";

// The older families keep their grids at the flash grid and extrapolate their matrices freely.
constexpr uint32_t kOlderFamilies[] = {0, 4, 7, 8, 9, 1028, 1032, 1033};

constexpr int32_t kDefaultCbStart = -20, kDefaultCbEnd = 84;
constexpr int32_t kDefaultCrStart = -32, kDefaultCrEnd = 56;
constexpr int32_t kDefaultDivFactor = 32;
constexpr int32_t kLowLimit = 2000;
constexpr int32_t kHighLimit = 8000;
constexpr int32_t kChromaLowLimit = 2000;
constexpr int32_t kChromaHighLimit = 6200;

uint32_t SelectorOf(uint32_t key)
{
    return (key >> 16) & 0xFF;
}

// Vectors and matrices are stored as 2 (v - 1), so that an identity is stored as 0 and -2.
double Encoded(double v)
{
    return 2 * (v - 1);
}

double Decoded(double s)
{
    return s * 0.5 + 1;
}

// Reads `count` encoded values. A shorter array is refused and the values stay as they were;
// a longer one is cut to its first `count` values.
void GetEncodedArray(const CKeyCoder& coder, const char* key, double* values, uint64_t count)
{
    uint64_t stored = 0;
    coder.GetDoubleArray(key, nullptr, stored);
    if (stored < count) {
        if (stored > 0)
            DebugMessage("Colour table key %s holds %llu values of %llu; ignored", key,
                         static_cast<unsigned long long>(stored), static_cast<unsigned long long>(count));
        return;
    }
    if (stored > count)
        DebugMessage("Colour table key %s holds %llu values; the first %llu are used", key,
                     static_cast<unsigned long long>(stored), static_cast<unsigned long long>(count));
    double buffer[9];
    uint64_t read = count;
    coder.GetDoubleArray(key, buffer, read);
    for (uint64_t i = 0; i < read; ++i)
        values[i] = Decoded(buffer[i]);
}

void PutEncodedArray(CKeyCoder& coder, const char* key, const double* values, uint64_t count)
{
    double buffer[9];
    for (uint64_t i = 0; i < count; ++i)
        buffer[i] = Encoded(values[i]);
    coder.PutDoubleArray(key, buffer, count);
}

void GetVector(const CKeyCoder& coder, const char* key, Matrix3x1& vector)
{
    double values[3];
    vector.Get(values);
    GetEncodedArray(coder, key, values, 3);
    vector.Set(values);
}

void GetMatrix(const CKeyCoder& coder, const char* key, Matrix3x3& matrix)
{
    double values[9];
    matrix.Get(values);
    GetEncodedArray(coder, key, values, 9);
    matrix.Assign(values);
}

void PutVector(CKeyCoder& coder, const char* key, const Matrix3x1& vector)
{
    double values[3];
    vector.Get(values);
    PutEncodedArray(coder, key, values, 3);
}

void PutMatrix(CKeyCoder& coder, const char* key, const Matrix3x3& matrix)
{
    double values[9];
    matrix.Get(values);
    PutEncodedArray(coder, key, values, 9);
}

// The straight line through (t0, a) and (t1, b) at t, or b when the two temperatures are equal.
double Line(double a, double b, int32_t t0, int32_t t1, int32_t t)
{
    if (t0 == t1)
        return b;
    return a + (a - b) / double(t0 - t1) * double(t - t0);
}

void FillIdentity(CXMLLut::tGrid& grid, int32_t cbStart, int32_t cbEnd, int32_t crStart, int32_t crEnd)
{
    grid.clear();
    for (int32_t cr = crStart; cr <= crEnd; ++cr)
        for (int32_t cb = cbStart; cb <= cbEnd; ++cb) {
            grid.push_back(cb);
            grid.push_back(cr);
        }
}

// A key coder over the whole stream of the file, or null with the stream closed.
std::unique_ptr<CKeyCoder> OpenCoder(CFileSpec& fileSpec)
{
    if (!gStreamFactory)
        return nullptr;
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(fileSpec));
    if (!stream)
        return nullptr;
    return std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(stream.get(), stream->GetSize()));
}
}   // namespace

// ---------------------------------------------------------------------------------------------

CXMLLut::CXMLLut()
{
    SetDefaults();
}

CXMLLut::CXMLLut(const CXMLLut& other) : CStreamable(other), fInterpolateTables(other.fInterpolateTables)
{
    CopyFrom(other);
}

CXMLLut::CXMLLut(uint32_t key)
{
    SetDefaults();
    if (SelectorOf(key) == 2)
        return;
    const std::string name = FileNameOfKey(key);
    fInterpolateTables = IsNewerFamily(key);
    if (!gStreamFactory || name.empty())
        return;
    CFileSpec fileSpec = gResourcesFolderSpec;
    fileSpec.Append(kColormapsFolder);
    fileSpec.Append(name.c_str());
    fileSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
    fFileSpec = fileSpec;
    if (std::unique_ptr<CKeyCoder> coder = OpenCoder(fileSpec))
        Decode(*coder);
    else
        std::fprintf(stderr, "Couldn't find %s\n", fFileSpec.GetFullPath().c_str());
}

CXMLLut::~CXMLLut() = default;

void CXMLLut::SetDefaults()
{
    fFileSpec = CFileSpec();
    fTimeStamp = "2012";
    fVersion = "1.0";
    fFlashTemperature = 5500;
    fTungstenTemperature = 2850;
    fLowTungstenTemperature = 2100;
    fFlashNeutral = Matrix3x1(1, 1, 1);
    fTungstenNeutral = Matrix3x1(1, 1, 1);
    fFlashMatrix.SetIdentity();
    fDNGMatrix.SetIdentity();
    fTungstenMatrix.SetIdentity();
    fLowTungstenMatrix.SetIdentity();
    fCbStart = kDefaultCbStart;
    fCbEnd = kDefaultCbEnd;
    fCrStart = kDefaultCrStart;
    fCrEnd = kDefaultCrEnd;
    fDivFactor = kDefaultDivFactor;
    ResetGrids();
}

void CXMLLut::ResetGrids()
{
    FillIdentity(fFlashStdTable, fCbStart, fCbEnd, fCrStart, fCrEnd);
    fTungstenStdTable = fFlashStdTable;
    fFlashReproTable = fFlashStdTable;
    fTungstenReproTable = fFlashStdTable;
}

void CXMLLut::CopyFrom(const CXMLLut& other)
{
    if (this == &other)
        return;
    fFileSpec = other.fFileSpec;
    fTimeStamp = other.fTimeStamp;
    fVersion = other.fVersion;
    fFlashTemperature = other.fFlashTemperature;
    fTungstenTemperature = other.fTungstenTemperature;
    fLowTungstenTemperature = other.fLowTungstenTemperature;
    fFlashNeutral = other.fFlashNeutral;
    fTungstenNeutral = other.fTungstenNeutral;
    fFlashMatrix = other.fFlashMatrix;
    fDNGMatrix = other.fDNGMatrix;
    fTungstenMatrix = other.fTungstenMatrix;
    fLowTungstenMatrix = other.fLowTungstenMatrix;
    fCbStart = other.fCbStart;
    fCbEnd = other.fCbEnd;
    fCrStart = other.fCrStart;
    fCrEnd = other.fCrEnd;
    fDivFactor = other.fDivFactor;
    fFlashStdTable = other.fFlashStdTable;
    fTungstenStdTable = other.fTungstenStdTable;
    fFlashReproTable = other.fFlashReproTable;
    fTungstenReproTable = other.fTungstenReproTable;
}

std::string CXMLLut::FileNameOfKey(uint32_t key)
{
    key &= kKeyMask;
    switch (SelectorOf(key)) {
    case 1:
        return kClosedLoopTableName;
    case 2:
        return {};
    default:
        break;
    }
    for (const sTableName& entry : kTableNames)
        if (entry.fKey == key)
            return entry.fName;
    return kDefaultTableName;
}

bool CXMLLut::IsNewerFamily(uint32_t key)
{
    key &= kKeyMask;
    if (SelectorOf(key) == 1)
        return true;
    return std::find(std::begin(kOlderFamilies), std::end(kOlderFamilies), key) == std::end(kOlderFamilies);
}

int32_t CXMLLut::GetNodeCount() const
{
    return (fCbEnd - fCbStart + 1) * (fCrEnd - fCrStart + 1);
}

bool CXMLLut::SetGrid(tGrid& target, const tGrid& source)
{
    if (source.size() != 2 * size_t(GetNodeCount()))
        return false;
    target = source;
    return true;
}

void CXMLLut::SetTimeStampNow()
{
    fTimeStamp = GetCurrentDateTime().GetDateTimeString(false, false);
}

// ---------------------------------------------------------------------------------------------

int16_t CXMLLut::Encode(CKeyCoder& coder) const
{
    coder.PutString("TimeStamp", fTimeStamp);
    coder.PutString("Version", fVersion);
    coder.PutInt("tf", fFlashTemperature);
    coder.PutInt("tt", fTungstenTemperature);
    coder.PutInt("tlt", fLowTungstenTemperature);
    PutVector(coder, "vf", fFlashNeutral);
    PutVector(coder, "vt", fTungstenNeutral);
    PutMatrix(coder, "mf", fFlashMatrix);
    PutMatrix(coder, "mfd", fDNGMatrix);
    PutMatrix(coder, "mt", fTungstenMatrix);
    PutMatrix(coder, "mlt", fLowTungstenMatrix);
    coder.PutInt("CbS", fCbStart);
    coder.PutInt("CbE", fCbEnd);
    coder.PutInt("CrS", fCrStart);
    coder.PutInt("CrE", fCrEnd);
    coder.PutInt("DivFactor", fDivFactor);
    coder.PutDoubleArray("LUTTableFlashStd", fFlashStdTable.data(), fFlashStdTable.size());
    coder.PutDoubleArray("LUTTableTSStd", fTungstenStdTable.data(), fTungstenStdTable.size());
    coder.PutDoubleArray("LUTTableFlashRepro", fFlashReproTable.data(), fFlashReproTable.size());
    coder.PutDoubleArray("LUTTableTSRepro", fTungstenReproTable.data(), fTungstenReproTable.size());
    return 0;
}

// A file is a whole table: what it leaves out reads as the defaults (numbers as 0, as the key
// coder answers for a missing key). The file the table came from is kept.
int16_t CXMLLut::Decode(CKeyCoder& coder)
{
    const CFileSpec fileSpec = fFileSpec;
    SetDefaults();
    fFileSpec = fileSpec;

    fTimeStamp = coder.GetString("TimeStamp");
    fVersion = coder.GetString("Version");
    fFlashTemperature = coder.GetInt("tf");
    fTungstenTemperature = coder.GetInt("tt");
    GetVector(coder, "vf", fFlashNeutral);
    GetVector(coder, "vt", fTungstenNeutral);
    GetMatrix(coder, "mf", fFlashMatrix);
    GetMatrix(coder, "mfd", fDNGMatrix);
    GetMatrix(coder, "mt", fTungstenMatrix);
    if (coder.HasKey("tlt") && coder.HasKey("mlt")) {
        fLowTungstenTemperature = coder.GetInt("tlt");
        GetMatrix(coder, "mlt", fLowTungstenMatrix);
    } else {
        fLowTungstenTemperature = fTungstenTemperature;
        fLowTungstenMatrix = fTungstenMatrix;
    }

    const int32_t cbStart = coder.GetInt("CbS"), cbEnd = coder.GetInt("CbE");
    const int32_t crStart = coder.GetInt("CrS"), crEnd = coder.GetInt("CrE");
    const int64_t cbNodes = int64_t(cbEnd) - cbStart + 1, crNodes = int64_t(crEnd) - crStart + 1;
    if (cbNodes < 1 || crNodes < 1 || cbNodes > kMaxNodesPerSide || crNodes > kMaxNodesPerSide) {
        DebugMessage("Colour table node ranges Cb %d..%d, Cr %d..%d refused; identity grids kept", cbStart, cbEnd,
                     crStart, crEnd);
    } else {
        fCbStart = cbStart;
        fCbEnd = cbEnd;
        fCrStart = crStart;
        fCrEnd = crEnd;
        ResetGrids();
        ReadGrids(coder);
    }
    fDivFactor = coder.GetInt("DivFactor");
    return 0;
}

// Each grid must hold a pair per node; a shorter one stays the identity, a longer one is cut.
void CXMLLut::ReadGrids(CKeyCoder& coder)
{
    const uint64_t wanted = 2 * uint64_t(GetNodeCount());
    const struct {
        const char* fKey;
        tGrid* fGrid;
    } grids[] = {{"LUTTableFlashStd", &fFlashStdTable},
                 {"LUTTableTSStd", &fTungstenStdTable},
                 {"LUTTableFlashRepro", &fFlashReproTable},
                 {"LUTTableTSRepro", &fTungstenReproTable}};
    tGrid buffer(wanted);
    for (const auto& grid : grids) {
        uint64_t stored = 0;
        coder.GetDoubleArray(grid.fKey, nullptr, stored);
        if (stored == 0)
            continue;
        if (stored < wanted) {
            DebugMessage("Colour table grid %s holds %llu values of %llu; identity kept", grid.fKey,
                         static_cast<unsigned long long>(stored), static_cast<unsigned long long>(wanted));
            continue;
        }
        if (stored > wanted)
            DebugMessage("Colour table grid %s holds %llu values; the first %llu are used", grid.fKey,
                         static_cast<unsigned long long>(stored), static_cast<unsigned long long>(wanted));
        uint64_t read = wanted;
        coder.GetDoubleArray(grid.fKey, buffer.data(), read);
        std::copy(buffer.begin(), buffer.begin() + ptrdiff_t(read), grid.fGrid->begin());
    }
}

int32_t CXMLLut::Save() const
{
    if (!gStreamFactory)
        return kErrFailed;
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    if (!coder) {
        std::fprintf(stderr, "Could not create Key Coder\n");
        return kErrFailed;
    }
    const std::string path = fFileSpec.GetPath();
    if (path.empty()) {
        DebugMessage("A colour table without a file is not saved");
        return kErrFailed;
    }
    Encode(*coder);
    // The table goes into a new file beside the old one, which it replaces only when complete.
    const CFileSpec temporary((path + ".partial").c_str(), CFileSpec::kAccessReadWrite);
    bool written = false;
    if (std::unique_ptr<CStream> stream{gStreamFactory->OpenStream(temporary)}) {
        stream->SetSize(0);
        stream->SetPosition(0);
        written = coder->WriteToStream(*stream, false) == 0;
        stream->Flush();
        written = written && stream->GetSize() > 0;
    }
    if (written && std::rename(temporary.GetPath().c_str(), path.c_str()) == 0)
        return kNoErr;
    DebugMessage("Cannot write the colour table %s", path.c_str());
    gStreamFactory->DeleteFile(temporary);
    return kErrFailed;
}

int32_t CXMLLut::Load()
{
    CFileSpec fileSpec = fFileSpec;
    if (fileSpec.GetAccessMode() != CFileSpec::kAccessReadOnlyCheck)
        fileSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
    if (std::unique_ptr<CKeyCoder> coder = OpenCoder(fileSpec)) {
        Decode(*coder);
        return kNoErr;
    }
    std::fprintf(stderr, "Couldn't find %s\n", fFileSpec.GetFullPath().c_str());
    const CFileSpec kept = fFileSpec;
    SetDefaults();
    fFileSpec = kept;
    return kErrFailed;
}

// ---------------------------------------------------------------------------------------------

void CXMLLut::InterpolateMatrix(double* out, int32_t temperature) const
{
    int32_t t = std::min(temperature, kHighLimit);
    double flash[9], tungsten[9], low[9];
    fFlashMatrix.Get(flash);
    fTungstenMatrix.Get(tungsten);
    fLowTungstenMatrix.Get(low);

    if (fTungstenTemperature == fLowTungstenTemperature) {
        int32_t limit = kLowLimit;
        const bool limited = fInterpolateTables ? !IsDebugKeySet("cpnolowlimit") : IsDebugKeySet("cplowlimit");
        if (gDebugManager)
            gDebugManager->GetKeyInt("cplowlimit", limit);
        if (limited)
            t = std::max(t, limit);
        for (int i = 0; i < 9; ++i)
            out[i] = Line(flash[i], tungsten[i], fFlashTemperature, fTungstenTemperature, t);
        return;
    }
    t = std::max(t, kLowLimit);
    for (int i = 0; i < 9; ++i)
        out[i] = t < fTungstenTemperature ? Line(tungsten[i], low[i], fTungstenTemperature, fLowTungstenTemperature, t)
                                          : Line(flash[i], tungsten[i], fFlashTemperature, fTungstenTemperature, t);
}

void CXMLLut::GetChromaTable(tGrid& out, int32_t temperature, bool reproduction) const
{
    const tGrid& flash = reproduction ? fFlashReproTable : fFlashStdTable;
    const tGrid& tungsten = reproduction ? fTungstenReproTable : fTungstenStdTable;
    const bool flashOnly = temperature == fFlashTemperature ||
                           (fInterpolateTables ? IsDebugKeySet("CPNoInterpolateLUT") : !IsDebugKeySet("CPInterpolateLUT"));
    if (flashOnly) {
        out = flash;
        return;
    }
    const int32_t t = std::clamp(temperature, kChromaLowLimit, kChromaHighLimit);
    out.resize(flash.size());
    for (size_t i = 0; i < flash.size(); ++i)
        out[i] = Line(flash[i], tungsten[i], fFlashTemperature, fTungstenTemperature, t);
}

int32_t CXMLLut::ExpandChromaTable(const CXMLLut& table, tGrid& grid, int32_t cbStart, int32_t crStart,
                                   int32_t cbEnd, int32_t crEnd, int32_t temperature, bool reproduction)
{
    const int64_t width = int64_t(cbEnd) - cbStart + 1, height = int64_t(crEnd) - crStart + 1;
    const int64_t tableWidth = int64_t(table.fCbEnd) - table.fCbStart + 1;
    const int64_t tableHeight = int64_t(table.fCrEnd) - table.fCrStart + 1;
    if (cbStart > table.fCbStart || crStart > table.fCrStart || cbEnd < table.fCbEnd || crEnd < table.fCrEnd ||
        tableWidth < 1 || tableHeight < 1 || width > kMaxExpandedNodesPerSide || height > kMaxExpandedNodesPerSide) {
        DebugMessage("CXMLLut::ExpandChromaTable - Cb %d ... %d, Cr %d ... %d do not hold the table's Cb %d ... %d, Cr %d ... %d",
                     cbStart, cbEnd, crStart, crEnd, table.fCbStart, table.fCbEnd, table.fCrStart, table.fCrEnd);
        return kErrInvalidArgument;
    }
    tGrid source;
    table.GetChromaTable(source, temperature, reproduction);
    if (int64_t(source.size()) < 2 * tableWidth * tableHeight) {
        DebugMessage("CXMLLut::ExpandChromaTable - the grid holds %zu values for %lld nodes", source.size(),
                     (long long)(tableWidth * tableHeight));
        return kErrInvalidArgument;
    }

    // The table's block sits at columns left ... right, rows top ... bottom of the work grid.
    const int64_t left = table.fCbStart - cbStart, right = left + tableWidth - 1;
    const int64_t top = table.fCrStart - crStart, bottom = top + tableHeight - 1;
    tGrid work(size_t(2 * width * height));
    const auto node = [&](int64_t column, int64_t row) { return work.data() + 2 * (row * width + column); };
    const auto set = [](double* target, double cb, double cr) {
        target[0] = cb;
        target[1] = cr;
    };
    for (int64_t row = 0; row < tableHeight; ++row)
        std::copy_n(source.data() + 2 * row * tableWidth, 2 * tableWidth, node(left, top + row));
    for (int64_t row = top; row <= bottom; ++row) {
        const double* first = node(left, row);
        const double* last = node(right, row);
        for (int64_t k = 1; k <= left; ++k)
            set(node(left - k, row), first[0] - double(k), first[1]);
        for (int64_t k = 1; right + k < width; ++k)
            set(node(right + k, row), last[0] + double(k), last[1]);
    }
    for (int64_t column = 0; column < width; ++column) {
        const double* first = node(column, top);
        const double* last = node(column, bottom);
        for (int64_t k = 1; k <= top; ++k)
            set(node(column, top - k), first[0], first[1] - double(k));
        for (int64_t k = 1; bottom + k < height; ++k)
            set(node(column, bottom + k), last[0], last[1] + double(k));
    }
    grid = std::move(work);
    return 0;
}

namespace {
// A grid of side x side nodes (Cb, Cr) from the table's nodes at the top left. Each row of the
// table continues past its last column from the row's last nodes p, o, t: the first new node is
// t + (o - p), the next ones keep its Cr and step its Cb by one per node. Then the columns go on
// below the last row alike, with Cr stepping. A side of fewer than three nodes continues by the
// step of one.
std::vector<double> ExpandGridForHeader(const std::vector<double>& source, int32_t width, int32_t height, int32_t side)
{
    std::vector<double> grid(size_t(2) * side * side);
    const auto node = [&](int32_t column, int32_t row) { return grid.data() + 2 * (size_t(row) * side + column); };
    const int32_t columns = std::min(width, side), rows = std::min(height, side);
    for (int32_t row = 0; row < rows; ++row)
        std::copy_n(source.data() + 2 * size_t(row) * width, 2 * size_t(columns), node(0, row));
    const auto continueLine = [&](double* first, const double* t, const double* o, const double* p, int32_t axis) {
        for (int32_t i = 0; i < 2; ++i)
            first[i] = p ? t[i] + (o[i] - p[i]) : t[i] + (i == axis ? 1.0 : 0.0);
    };
    for (int32_t row = 0; row < rows && columns < side; ++row) {
        const double* p = columns >= 3 ? node(columns - 3, row) : nullptr;
        const double* o = columns >= 3 ? node(columns - 2, row) : nullptr;
        continueLine(node(columns, row), node(columns - 1, row), o, p, 0);
        const double* first = node(columns, row);
        for (int32_t column = columns + 1; column < side; ++column) {
            node(column, row)[0] = first[0] + (column - columns);
            node(column, row)[1] = first[1];
        }
    }
    for (int32_t column = 0; column < side && rows < side; ++column) {
        const double* p = rows >= 3 ? node(column, rows - 3) : nullptr;
        const double* o = rows >= 3 ? node(column, rows - 2) : nullptr;
        continueLine(node(column, rows), node(column, rows - 1), o, p, 1);
        const double* first = node(column, rows);
        for (int32_t row = rows + 1; row < side; ++row) {
            node(column, row)[0] = first[0];
            node(column, row)[1] = first[1] + (row - rows);
        }
    }
    return grid;
}

bool IsIdentifierPart(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The text as a C string literal's contents.
std::string EscapedForC(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", unsigned(uint8_t(c)));
            escaped += octal;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void PrintRows(std::FILE* file, const double* values, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        std::fprintf(file, "%.6ff,\t%s", values[i], i % 3 == 2 ? "\n" : "");
}
}   // namespace

void CXMLLut::GetHeaderGrids(std::vector<float> (&grids)[4]) const
{
    const int32_t width = fCbEnd - fCbStart + 1, height = fCrEnd - fCrStart + 1;
    const tGrid* sources[2] = {&fFlashStdTable, &fTungstenStdTable};
    for (int32_t g = 0; g < 2; ++g) {
        const std::vector<double> grid = ExpandGridForHeader(*sources[g], width, height, kHeaderGridSide);
        for (int32_t coordinate = 0; coordinate < 2; ++coordinate) {
            std::vector<float>& target = grids[2 * g + coordinate];
            target.resize(size_t(kHeaderGridSide) * kHeaderGridSide);
            for (size_t i = 0; i < target.size(); ++i)
                target[i] = float(grid[2 * i + coordinate]);
        }
    }
}

int32_t CXMLLut::WriteHeader(const std::string& suffix) const
{
    if (!IsIdentifierPart(suffix)) {
        DebugMessage("CXMLLut::WriteHeader - the suffix \"%s\" cannot be part of a C name", suffix.c_str());
        return kErrInvalidArgument;
    }
    // The grids always match the node ranges (Decode and the setters keep them so).
    if (fCbEnd < fCbStart || fCrEnd < fCrStart
        || fFlashStdTable.size() != size_t(2 * GetNodeCount()) || fTungstenStdTable.size() != fFlashStdTable.size())
        return kErrInvalidArgument;
    std::vector<float> grids[4];
    GetHeaderGrids(grids);
    double vector[3], matrices[3][9];
    fFlashNeutral.Get(vector);
    fFlashMatrix.Get(matrices[0]);
    fTungstenMatrix.Get(matrices[1]);
    fLowTungstenMatrix.Get(matrices[2]);
    bool finite = std::all_of(std::begin(vector), std::end(vector), [](double v) { return std::isfinite(v); });
    for (const auto& matrix : matrices)
        finite = finite && std::all_of(std::begin(matrix), std::end(matrix), [](double v) { return std::isfinite(v); });
    for (const auto& grid : grids)
        finite = finite && std::all_of(grid.begin(), grid.end(), [](float v) { return std::isfinite(v); });
    if (!finite) {
        DebugMessage("CXMLLut::WriteHeader - the table holds values that are not finite");
        return kErrInvalidArgument;
    }

    const std::string path = GetDumpFolder() + "ColorCorrect" + suffix + ".h";
    CDumpFile file(path);
    std::FILE* out = file.Get();
    if (!out) {
        DebugMessage("CXMLLut::WriteHeader - cannot open %s", path.c_str());
        return kErrFailed;
    }
    const char* name = suffix.c_str();
    std::string guard = "__COLORCORRECT" + suffix + "_INCLUDED";
    std::fprintf(out, "#ifndef %s\n#define %s\n\n", guard.c_str(), guard.c_str());
    std::fprintf(out, "#ifndef kNumOfLUTEntrances\n#define kNumOfLUTEntrances %d\n#endif\n\n",
                 kHeaderGridSide * kHeaderGridSide);
    std::fprintf(out, "static const char kTimeStamp%s[] = \"%s\";\n", name, EscapedForC(fTimeStamp).c_str());
    std::fprintf(out, "static const int kColorVersion%s = 2;\n", name);
    std::fprintf(out, "static const int kColorTempFlash%s = %d;\n", name, fFlashTemperature);
    std::fprintf(out, "static const int kColorTempTungsten%s = %d;\n", name, fTungstenTemperature);
    std::fprintf(out, "static const int kColorTempLowTungsten%s = %d;\n\n", name, fLowTungstenTemperature);
    std::fprintf(out, "static const float kNeutralVector%s[3] = {\n", name);
    PrintRows(out, vector, 3);
    std::fprintf(out, "};\n\n");
    const char* matrixNames[3] = {"kMatrixFlash", "kMatrixTungsten", "kMatrixLowTungsten"};
    for (int32_t m = 0; m < 3; ++m) {
        std::fprintf(out, "static const float %s%s[9] = {\n", matrixNames[m], name);
        PrintRows(out, matrices[m], 9);
        std::fprintf(out, "};\n\n");
    }
    const char* gridNames[4] = {"kLUTFlashCb", "kLUTFlashCr", "kLUTTungstenCb", "kLUTTungstenCr"};
    for (int32_t g = 0; g < 4; ++g) {
        std::fprintf(out, "static const float %s%s[kNumOfLUTEntrances] = {\n", gridNames[g], name);
        for (const float value : grids[g])
            std::fprintf(out, "%.6ff,\n", double(value));
        std::fprintf(out, "};\n\n");
    }
    std::fprintf(out, "#endif\n");
    if (std::ferror(out) || !file.Commit()) {
        DebugMessage("CXMLLut::WriteHeader - cannot write %s", path.c_str());
        return kErrFailed;
    }
    return kNoErr;
}

void CXMLLut::MakeFlashOnly()
{
    fTungstenTemperature = fFlashTemperature;
    fLowTungstenTemperature = fFlashTemperature;
    fTungstenNeutral = fFlashNeutral;
    fDNGMatrix = fFlashMatrix;
    fTungstenMatrix = fFlashMatrix;
    fLowTungstenMatrix = fFlashMatrix;
    fTungstenStdTable = fFlashStdTable;
    fTungstenReproTable = fFlashReproTable;
}

// ---------------------------------------------------------------------------------------------

namespace {
std::mutex gInstanceMutex;
CRawColorParams* gInstance = nullptr;

// Releases the lock that LockCurrent took, on every way out of the scope.
class CHeldLock {
public:
    explicit CHeldLock(CXMutex* mutex) : fMutex(mutex) {}
    CHeldLock(const CHeldLock&) = delete;
    CHeldLock& operator=(const CHeldLock&) = delete;
    ~CHeldLock()
    {
        if (fMutex)
            fMutex->Unlock();
    }

private:
    CXMutex* fMutex;
};
}   // namespace

CRawColorParams* CRawColorParams::Instance()
{
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance)
        gInstance = new CRawColorParams;
    return gInstance;
}

void CRawColorParams::DestroyInstance()
{
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    delete gInstance;
    gInstance = nullptr;
}

// The cache locks from the start, so that no lookup runs unguarded before a hand-over.
CRawColorParams::CRawColorParams() : fMutex(NewMutex())
{
    fMutexes.emplace_back(fMutex.load());
}

CRawColorParams::~CRawColorParams() = default;

CXMutex* CRawColorParams::LockCurrent()
{
    for (;;) {
        CXMutex* mutex = fMutex.load();
        if (!mutex)
            return nullptr;
        mutex->Lock(true);
        if (mutex == fMutex.load())
            return mutex;
        mutex->Unlock();
    }
}

void CRawColorParams::SetMutex(CXMutex* mutex)
{
    if (!mutex)
        return;
    CXMutex* old = LockCurrent();
    fMutexes.emplace_back(mutex);
    fMutex.store(mutex);
    if (old)
        old->Unlock();
}

std::shared_ptr<const CXMLLut> CRawColorParams::GetTable(uint32_t key)
{
    key &= CXMLLut::kKeyMask;
    const CHeldLock held(LockCurrent());
    std::shared_ptr<const CXMLLut>& table = fTables[key];
    if (!table) {
        // Read under the lock, so that threads asking at once read the file only once.
        table = std::make_shared<const CXMLLut>(key);
        ++fCount;
    }
    return table;
}

void CRawColorParams::SetTable(const CXMLLut& table, uint32_t key)
{
    auto copy = std::make_shared<const CXMLLut>(table);
    std::shared_ptr<const CXMLLut> replaced;
    {
        const CHeldLock held(LockCurrent());
        std::shared_ptr<const CXMLLut>& entry = fTables[key & CXMLLut::kKeyMask];
        if (!entry)
            ++fCount;
        replaced = std::move(entry);
        entry = std::move(copy);
    }
    // The replaced table goes when its last holder lets it go, outside the lock.
}

Matrix3x1 CRawColorParams::GetNeutralVector(uint32_t key)
{
    return GetTable(key)->GetFlashNeutral();
}

int32_t CRawColorParams::GetTemperature(uint32_t key, int32_t which)
{
    const std::shared_ptr<const CXMLLut> table = GetTable(key);
    return which == 1 ? table->GetTungstenTemperature() : table->GetFlashTemperature();
}

// ---------------------------------------------------------------------------------------------

void SetClosedLoopColorTable(const CXMLLut& table)
{
    CRawColorParams::Instance()->SetTable(table, CXMLLut::kClosedLoopTableKey);
}

uint32_t ComposeColorTableKey(int32_t sensorType, int32_t irFilter, bool closedLoop)
{
    const bool closedLoopFile = IsDebugKeySet("ClosedLoop");
    if (closedLoop)
        return closedLoopFile ? CXMLLut::kClosedLoopFileKey : CXMLLut::kClosedLoopTableKey;
    const uint32_t sensor = sensorType == 6 ? 4 : uint32_t(sensorType) & 0xFF;
    const uint32_t filter = irFilter >= 1 && irFilter <= 3 ? 0 : uint32_t(irFilter) & 0xFF;
    const uint32_t selector = closedLoopFile ? 1 : 0;
    return sensor | filter << 8 | selector << 16;
}

std::shared_ptr<const CXMLLut> GetColorTable(int32_t sensorType, int32_t irFilter, bool closedLoop)
{
    return CRawColorParams::Instance()->GetTable(ComposeColorTableKey(sensorType, irFilter, closedLoop));
}

void GetCameraColorMatrix(Matrix3x3& out, int32_t temperature, int32_t sensorType, int32_t irFilter, bool closedLoop)
{
    const std::shared_ptr<const CXMLLut> table = GetColorTable(sensorType, irFilter, closedLoop);
    if (temperature == 0) {
        out = table->GetDNGMatrix();
        return;
    }
    double values[9];
    table->InterpolateMatrix(values, temperature);
    out.Assign(values);
}

void GetColorMatrix(Matrix3x3& out, int32_t sensorType, int32_t irFilter, int32_t kind, bool closedLoop)
{
    const std::shared_ptr<const CXMLLut> table = GetColorTable(sensorType, irFilter, closedLoop);
    Matrix3x3 m;
    Matrix3x1 v(1, 1, 1);
    if (!IsDebugKeySet("CCNC")) {
        switch (kind) {
        case 0:
            m = table->GetFlashMatrix();
            v = table->GetFlashNeutral();
            break;
        case 1:
            m = table->GetTungstenMatrix();
            v = table->GetTungstenNeutral();
            break;
        case 2:
            m = table->GetDNGMatrix();
            v = table->GetFlashNeutral();
            break;
        default:
            break;
        }
    }
    out = (m * Matrix3x3(v)).Inverse();
}

void GetNeutralVector(Matrix3x1& out, int32_t sensorType, int32_t irFilter, bool closedLoop)
{
    out = GetColorTable(sensorType, irFilter, closedLoop)->GetFlashNeutral();
}

int32_t GetColorTemperature(int32_t sensorType, int32_t irFilter, int32_t which, bool closedLoop)
{
    return CRawColorParams::Instance()->GetTemperature(ComposeColorTableKey(sensorType, irFilter, closedLoop), which);
}
