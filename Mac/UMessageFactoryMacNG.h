#pragma once
// The message catalogue of this platform: the strings files come from the localisation folders
// of the resources, alerts, questions and notifications go through the user-interface service,
// and dates and the decimal separator follow the user's locale settings.
#include "UMessageFactory.h"

class CProgressDelegate;

class CMessageFactoryMacNG : public CMessageFactory {
public:
    // Offers the debug keys, then reads the English strings file and the preferred one.
    CMessageFactoryMacNG();
    ~CMessageFactoryMacNG() override;

    // One button, captioned by "Button#0".
    void ShowAlertText(const std::string& text) override;
    int32_t ShowAlertWithButtons(const std::string& message, const std::string& information,
                                 const std::string& defaultButton, const std::string& alternateButton,
                                 const std::string& otherButton) override;
    // "Button#0" and "Button#1" once the user's language has texts, "OK" and "Cancel" before.
    bool ConfirmText(const std::string& question) override;
    void PostNotification(const std::string& title, const std::string& subtitle, const std::string& text) override;
    // A CProgressMacNG shown by the progress owner.
    CProgress* NewProgress() override;
    tUnicodeString FormatDateUnicode(const CDateTime* when, int32_t dateStyle, int32_t timeStyle,
                                     const tUnicodeString& pattern) override;
    std::string FormatDate(const CDateTime* when, int32_t dateStyle, int32_t timeStyle,
                           const std::string& pattern) override;
    std::string GetDecimalSeparator() const override;
    // "Localizable.strings" of the user's first localisation that has one, or of English. When
    // there is none the user is told, the application is asked to end, and the answer is empty.
    CFileSpec GetStringsFileSpec(bool preferred) override;
    // "messages.xml", found the same way; throws std::runtime_error when there is none.
    virtual CFileSpec GetMessagesFileSpec(bool preferred);

    // The view that shows the progress objects NewProgress makes; not owned, null at first.
    void SetProgressOwner(CProgressDelegate* owner) { fProgressOwner = owner; }

private:
    CProgressDelegate* fProgressOwner = nullptr;
};

// Makes the platform's catalogue the global one. Needs the stream factory.
void CreateMessageFactory();
