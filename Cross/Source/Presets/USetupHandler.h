#pragma once
// The list of whole-settings presets: each preset holds a complete image setting (every
// adjustment and the image description) that can be applied to an image. Factory presets lie in
// "Settings/Standard" of the resources folder, the user's in "Settings/User defined" of the
// application-support folder. Under the same numbering it also reaches the settings stored in
// the capture flow's current file (ids from kFirstAddedSettingId on), shown below the presets in
// the same menus and never held here. It copies a preset's adjustments whole, by key group or by
// tool part, saves adjustments as new user presets, rewrites user presets, and reads and writes
// exchange files (".adjp"). The application makes one global list at start-up.
#include "USetupListHandler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CCurrentFileServices;
class CImageCorrection;
class CImageDescription;
class CImageSetting;
class CSetupHandlerPart;

class CSetupHandler : public CSetupListHandler {
public:
    // Setting n of the current file has the id kFirstAddedSettingId + n; presets stay below.
    static constexpr int32_t kFirstAddedSettingId = 500;
    // The menu kind of the current file's settings alone.
    static constexpr uint16_t kSetupMenuAddedSettings = 3214;
    static constexpr uint16_t kFactoryFolder = 0;
    static constexpr uint16_t kUserFolder = 1;
    // The key of the setting in preset and exchange files.
    static constexpr const char* kSettingKey = "ImageSetting";

    // The flow may be null: there are no settings of a current file then.
    explicit CSetupHandler(CCurrentFileServices* captureFlow);
    // The capture flow binds itself at start-up; null unbinds it.
    void SetCaptureFlow(CCurrentFileServices* captureFlow) { fCaptureFlow = captureFlow; }
    CCurrentFileServices* GetCaptureFlow() const { return fCaptureFlow; }
    ~CSetupHandler() override;

    // ---- Virtual operations (those of the list, then this list's own) ----
    // The preset marked "Default", else the first in list order; -1 for an empty list.
    int32_t GetDefaultItemId() const override;
    // With variant 3 a command entry first; the current file's settings follow the presets
    // (with their header) for kSetupMenuAll and kSetupMenuAddedSettings.
    tSetupMenuList GetMenuItems(uint16_t kind, int32_t variant) const override;
    bool GetMenuItem(int32_t position, int32_t& id, std::string& text, bool& isUser) const override;
    bool GetItemInfo(int32_t id, std::string& name, bool& isUser) const override;
    std::string GetItemName(int32_t id) const override;
    int32_t GetMenuItemCount() const override;
    std::string GetFolderDisplayName(uint16_t folder) const override;
    std::string GetItemFolderName(int32_t id) const override;
    bool IsUserItem(int32_t id) const override;
    // A setting of the current file is at the place the menus give it; -1 when there is none.
    int32_t GetMenuPosition(int32_t id) const override;
    // Ids from kFirstAddedSettingId delete the current file's setting through the capture flow.
    int32_t DeleteItem(int32_t id) override;
    int16_t GetFolderGroup(uint16_t folder) const override;
    // With `create`, the user folder and the "Settings" folder above it are made when missing.
    bool GetFolderSpec(uint16_t folder, CFileSpec& spec, const std::string& name, bool create) override;
    bool IncludeSubfolders(uint16_t folder) const override;
    uint16_t GetUserFolder() const override;
    virtual bool GetMenuEntry(int32_t position, int32_t& id, std::string& text, bool& isUser) const;
    // Copies one key group (0-16) or tool part (0-12) of setting `id`'s correction; 0 or -1.
    virtual int32_t ApplySettingGroup(int32_t id, int32_t group, CImageCorrection* correction);
    virtual int32_t ApplySettingPart(int32_t id, int32_t part, CImageCorrection* correction);

    // ---- Settings ----
    // Fills the setting from a preset or a setting of the current file: 0, or -1.
    int32_t GetSetting(int32_t id, CImageSetting& setting) const;
    // Copies setting `id`'s correction and description into the two: 0, or -1.
    virtual int32_t ApplySetting(int32_t id, CImageCorrection* correction, CImageDescription* description) const;
    static int32_t AddedSettingIndex(int32_t id) { return id >= kFirstAddedSettingId ? id - kFirstAddedSettingId : -1; }
    static int32_t AddedSettingId(int32_t index) { return index + kFirstAddedSettingId; }
    // The current file's current setting, else the default preset.
    int32_t GetCurrentSettingId() const;
    // The command entries of the type, every preset, then the current file's settings.
    tSetupMenuList GetCommandMenuItems(int32_t type) const;
    // The current file's settings plus their header when there is at least one.
    int32_t GetAddedSettingsMenuCount() const;
    // Entry k (from 1) of that section: the header, then the settings.
    bool GetAddedSettingsMenuItem(int32_t k, int32_t& id, std::string& text) const;
    std::string GetAddedSettingsTitle() const;

    // ---- Files ----
    // Reads the "ImageSetting" of an exchange (".adjp") or preset (".xml") file; the list stays.
    int32_t LoadImportedSetup(const CFileSpec& fileSpec, CImageSetting& setting) const;
    // Writes the adjustments as a new user preset "<unique name>.xml"; `name` comes back as the
    // name used and `id` as the new id (-1 on failure). Nothing is written unless the setting
    // can be made, and an existing file is never written over.
    int32_t SaveNewSetup(std::string& name, int32_t& id, const CImageCorrection* correction,
                         const CImageDescription* description);
    // Rewrites a user preset with new adjustments, keeping its other keys; factory presets are
    // never written.
    int32_t UpdateSetup(int32_t id, const CImageCorrection* correction, const CImageDescription* description);
    // Writes setting `id` as an exchange file "<unique name>.adjp" into the folder; `folder`
    // comes back as the file's path and `name` as the file name.
    int32_t ExportSetup(int32_t id, CFileSpec& folder, std::string& name);
    // A new setting owning copies of both; null when either is missing.
    static std::unique_ptr<CImageSetting> MakeSetting(const CImageCorrection* correction,
                                                      const CImageDescription* description);

    // ---- Tool presets ----
    // The preset list of a tool (0-12), made and loaded on first demand and kept as long as this
    // list; null for any other index.
    CSetupHandlerPart* GetPartHandler(int32_t tool);

private:
    // Display text of setting n of the current file; false when there is none.
    bool GetAddedSettingText(int32_t index, std::string& text) const;
    int32_t CountAddedSettings() const;
    // Writes the coder's property list as the file's whole new content.
    static bool WriteCoderToFile(const CKeyCoder& coder, const CFileSpec& target);

    CCurrentFileServices* fCaptureFlow;   // not owned; bound by the capture flow
    std::map<int32_t, std::unique_ptr<CSetupHandlerPart>> fPartHandlers;
};

// The application's list of whole-settings presets; null until start-up makes it.
extern CSetupHandler* gSetupHandler;
