#pragma once
// The presets of one adjustment tool: each preset holds only that tool's keys of the adjustment
// record (only the exposure, only the sharpening), so that it can be applied to an image without
// touching its other adjustments. Factory presets lie in "Settings/Standard/<tool folder>" of the
// resources folder (never written), the user's in "Settings/User defined/<tool folder>" of the
// application-support folder, made one level at a time by the first load. The whole-settings
// list makes one such list per tool on first demand (CSetupHandler::GetPartHandler).
#include "USetupListHandler.h"

#include <cstdint>
#include <string>

class CImageCorrection;

// The tools, numbered as the tool parts of the adjustment record, whose parts also name the key
// groups each tool's presets carry (exposure: groups 0 and 7, noise filter: 5 and 6, every other
// tool one group).
inline constexpr int32_t kToolPartCount = 13;
struct sToolEntry {
    const char* fFolderName;   // also the tool's English name
    int32_t fTitleIndex;       // the tool's name in the "ToolNames" group
};
inline constexpr sToolEntry kTools[kToolPartCount] = {
    {"Color Corrections", 2},  {"Exposure", 5},   {"Gradation Curves", 6},   {"Histogram", 7},  {"Lens Corrections", 9},
    {"Noise Filter", 10},      {"Sharpness", 12}, {"White Balance", 13},     {"Grayscale", 19}, {"Color Management", 3},
    {"Scene Calibration", 21}, {"Dust", 22},      {"Color Calibration", 23},
};

class CSetupHandlerPart : public CSetupListHandler {
public:
    static constexpr uint16_t kFactoryFolder = 0;
    static constexpr uint16_t kUserFolder = 1;
    static constexpr int32_t kWhiteBalanceTool = 7;
    static constexpr int32_t kDustGroup = 15;

    // Stores the tool and its folder name (none for an index outside the table); reads nothing:
    // the owner calls LoadItems next.
    explicit CSetupHandlerPart(int32_t tool);
    ~CSetupHandlerPart() override;

    // ---- Virtual operations of the list ----
    // Folder indexes 0-2 and the kinds kSetupMenuAll to kSetupMenuFactoryAndUser; empty for
    // every other kind.
    tSetupMenuList GetMenuItems(uint16_t kind, int32_t variant) const override;
    std::string GetFolderDisplayName(uint16_t folder) const override;
    int16_t GetFolderGroup(uint16_t folder) const override;
    // The tool folder of folder 0 or 1 with `name` appended; with `create` the user side is made
    // one level at a time. False for folders 2 and up.
    bool GetFolderSpec(uint16_t folder, CFileSpec& spec, const std::string& name, bool create) override;
    uint16_t GetUserFolder() const override;
    // ---- This list's own ----
    // Reads key group `group` (0-16) or all groups of tool part `part` (0-12) of preset `id`
    // into the correction: 0, or -1 when no preset has the id.
    virtual int32_t ApplyGroup(int32_t id, int32_t group, CImageCorrection* correction);
    virtual int32_t ApplyPart(int32_t id, int32_t part, CImageCorrection* correction);

    int32_t GetTool() const { return fTool; }
    const std::string& GetToolFolder() const { return fToolFolder; }
    // "Standard" for folder 0, "User defined" for folder 1, empty for any other.
    static std::string GetFolderName(uint16_t folder);

    // Reads tool part `part` or key group `group` from any preset file into the correction:
    // 0, or -1 when the file does not open, is empty, is no ".xml" file or does not parse.
    int32_t LoadPartFromFileSpec(const CFileSpec& fileSpec, int32_t part, CImageCorrection* correction) const;
    int32_t LoadGroupFromFileSpec(const CFileSpec& fileSpec, int32_t group, CImageCorrection* correction) const;
    // Rewrites the file of user preset `id` with this tool's part, or key group `group`, of the
    // correction; the preset then answers the new content. Factory presets are never written.
    int32_t SavePartToItem(int32_t id, const CImageCorrection* correction);
    int32_t SaveGroupToItem(int32_t id, int32_t group, const CImageCorrection* correction);
    // Writes this tool's part of the correction as a new user preset, its name cleaned and made
    // unique among the user presets; 0 and the new id, or -1 with id -1. No existing file is
    // written over.
    int32_t SavePartAsNewItem(const std::string& name, int32_t& id, const CImageCorrection* correction);

    // The tool's command menu: its commands, the presets with their folder headers, and for the
    // white balance tool two entries more.
    tSetupMenuList GetCommandMenuItems() const;
    // The title of the command menu, from the tool's name; empty for a tool outside the table.
    std::string ModifyMenuText() const;
    // Whether dust preset `id` may be used on the back with that serial number: true for an
    // empty serial, an unknown preset or a preset without a stored serial.
    bool DustSerialMatches(int32_t id, const std::string& serial);

private:
    // Reads the whole file into a new coder and lets `read` take what it needs.
    template <class tRead>
    int32_t LoadFromFileSpec(const CFileSpec& fileSpec, tRead read) const;
    // Writes what `write` puts into a new coder as the whole file of user preset `id`; the item
    // keeps the coder written.
    template <class tWrite>
    int32_t SaveToItem(int32_t id, tWrite write);

    int32_t fTool;
    std::string fToolFolder;
};
