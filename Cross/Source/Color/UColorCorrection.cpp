#include "UColorCorrection.h"

#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UResultCodes.h"
#include "UXMLLut.h"

#include <algorithm>
#include <numeric>

namespace {

constexpr int32_t kDumpNodes = 128;

// The grid (width x height nodes) continued onto kDumpNodes x kDumpNodes: each row goes on past
// its last node t by t + (o - p) from its last three nodes p, o, t, then keeps that Cr and steps
// Cb by one per node; the rows below are made the same way column by column, stepping Cr.
std::vector<double> ExpandForDump(const std::vector<double>& grid, int32_t width, int32_t height)
{
    std::vector<double> out(2 * kDumpNodes * kDumpNodes);
    const auto at = [&out](int32_t column, int32_t row) { return out.data() + 2 * (row * kDumpNodes + column); };
    const int32_t columns = std::min(width, kDumpNodes), rows = std::min(height, kDumpNodes);
    for (int32_t row = 0; row < rows; ++row) {
        std::copy_n(grid.data() + 2 * size_t(row) * width, 2 * columns, at(0, row));
        if (columns == kDumpNodes)
            continue;
        const double* t = at(columns - 1, row);
        const double* o = at(std::max(columns - 2, 0), row);
        const double* p = at(std::max(columns - 3, 0), row);
        double* first = at(columns, row);
        for (int c = 0; c < 2; ++c)
            first[c] = t[c] + (o[c] - p[c]);
        for (int32_t column = columns + 1; column < kDumpNodes; ++column) {
            at(column, row)[0] = first[0] + (column - columns);
            at(column, row)[1] = first[1];
        }
    }
    if (rows < kDumpNodes)
        for (int32_t column = 0; column < kDumpNodes; ++column) {
            const double* t = at(column, rows - 1);
            const double* o = at(column, std::max(rows - 2, 0));
            const double* p = at(column, std::max(rows - 3, 0));
            double* first = at(column, rows);
            for (int c = 0; c < 2; ++c)
                first[c] = t[c] + (o[c] - p[c]);
            for (int32_t row = rows + 1; row < kDumpNodes; ++row) {
                at(column, row)[0] = first[0];
                at(column, row)[1] = first[1] + (row - rows);
            }
        }
    return out;
}

bool WriteComponent(const std::vector<double>& nodes, int component, const std::string& path)
{
    CDumpFile file(path);
    if (!file.Get()) {
        DebugMessage("CColorCorrection::DumpChromaValues - cannot write %s", path.c_str());
        return false;
    }
    for (size_t i = component; i < nodes.size(); i += 2)
        std::fprintf(file.Get(), "%f,\n", nodes[i]);
    if (!file.Commit()) {
        DebugMessage("CColorCorrection::DumpChromaValues - cannot write %s", path.c_str());
        return false;
    }
    return true;
}

}   // namespace

CColorCorrection::CColorCorrection() : fToneTable(kToneEntries), fSecondToneTable(kToneEntries)
{
    std::iota(fToneTable.begin(), fToneTable.end(), uint16_t(0));
    std::iota(fSecondToneTable.begin(), fSecondToneTable.end(), uint16_t(0));
}

CColorCorrection::CColorCorrection(const CColorCorrection& other) = default;

CColorCorrection& CColorCorrection::operator=(const CColorCorrection& other) = default;

CColorCorrection::~CColorCorrection() = default;

void CColorCorrection::Setup(const Matrix3x3& toYCbCr, const Matrix3x3& fromYCbCr, const CXMLLut& table,
                             int32_t temperature, bool reproduction, const uint16_t* toneTable,
                             const uint16_t* secondToneTable, bool expand, bool allowVector)
{
    fToYCbCr = toYCbCr;
    fFromYCbCr = fromYCbCr;

    // The grid is refilled whenever anything it is made from differs, and whenever it is
    // missing or too small for the table: a grid is never left stale or unfilled.
    std::vector<double> source;
    table.GetChromaTable(source, temperature, reproduction);
    const int32_t ranges[5] = {table.GetCbStart(), table.GetCbEnd(), table.GetCrStart(), table.GetCrEnd(),
                               table.GetDivFactor()};
    const bool sameSource = source == fSourceGrid && std::equal(std::begin(ranges), std::end(ranges), fSourceRanges);
    const size_t tableValues = 2 * size_t(std::max(table.GetNodeCount(), 0));
    if (fChromaGrid.size() < tableValues || !sameSource || temperature != fTemperature ||
        reproduction != fReproduction || expand != fExpanded) {
        fChromaGrid = source;
        fCbStart = ranges[0];
        fCbEnd = ranges[1];
        fCrStart = ranges[2];
        fCrEnd = ranges[3];
        fDivFactor = ranges[4];
        const bool expandNow = IsDebugKeySet("ExpandLUT") ? GetDebugKeyValue("ExpandLUT") != 0 : expand;
        if (expandNow)
            ExpandGrid(table, temperature, reproduction);   // on failure the table's own grid stays
        fSourceGrid = std::move(source);
        std::copy(std::begin(ranges), std::end(ranges), fSourceRanges);
    }

    if (toneTable)
        std::copy_n(toneTable, kToneEntries, fToneTable.begin());
    if (secondToneTable)
        std::copy_n(secondToneTable, kToneEntries, fSecondToneTable.begin());
    fAllowVector = allowVector;
    fTemperature = temperature;
    fReproduction = reproduction;
    fExpanded = expand;
}

int32_t CColorCorrection::ExpandGrid(const CXMLLut& table, int32_t temperature, bool reproduction)
{
    const int32_t cbStart = table.GetCbStart() - kExpandCbBelow, cbEnd = table.GetCbEnd() + kExpandCbAbove;
    const int32_t crStart = table.GetCrStart() - kExpandCrBelow, crEnd = table.GetCrEnd() + kExpandCrAbove;
    std::vector<double> grid;
    if (int32_t err = CXMLLut::ExpandChromaTable(table, grid, cbStart, crStart, cbEnd, crEnd, temperature, reproduction);
        err != 0)
        return err;   // ExpandChromaTable has said why
    fChromaGrid = std::move(grid);
    fCbStart = cbStart;
    fCbEnd = cbEnd;
    fCrStart = crStart;
    fCrEnd = crEnd;
    fDivFactor = table.GetDivFactor();
    return 0;
}

int32_t CColorCorrection::DumpChromaValues() const
{
    const int64_t width = int64_t(fCbEnd) - fCbStart + 1, height = int64_t(fCrEnd) - fCrStart + 1;
    if (width < 1 || height < 1 || fChromaGrid.size() < size_t(2 * width * height)) {
        DebugMessage("CColorCorrection::DumpChromaValues - no grid of %lld x %lld nodes", (long long)width,
                     (long long)height);
        return kErrFailed;
    }
    const std::vector<double> nodes = ExpandForDump(fChromaGrid, int32_t(width), int32_t(height));
    const std::string folder = GetDumpFolder();
    if (!WriteComponent(nodes, 0, folder + "cbValues.txt") || !WriteComponent(nodes, 1, folder + "crValues.txt"))
        return kErrFailed;
    return 0;
}
