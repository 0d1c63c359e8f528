#pragma once
// The user interface of tools and tests: no window, questions and alerts answered from a script.
// Each question takes the next scripted answer, or the default answer when the script is used
// up; each alert takes the next scripted button index, or its default button. What was asked,
// shown and posted is kept for inspection.
#include "UUserInterface.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct sNotification {
    std::string fTitle;
    std::string fSubtitle;
    std::string fText;
};

class CUserInterfaceHeadless : public CUserInterface {
public:
    explicit CUserInterfaceHeadless(bool defaultAnswer);

    void AddAnswer(bool answer);
    void AddAlertAnswer(int32_t buttonIndex);
    void SetFullScreen(bool fullScreen) { fFullScreen = fullScreen; }

    // Log the question or alert with its answer.
    bool Confirm(const std::string& question) override;
    int32_t ShowAlert(const sAlert& alert) override;
    void PostNotification(const std::string& title, const std::string& subtitle, const std::string& text) override;
    void RequestTerminate() override;
    bool IsFullScreen() const override { return fFullScreen; }
    void PumpEvents(bool passCancelClicks) override;

    const std::vector<std::string>& GetQuestions() const { return fQuestions; }
    const std::vector<sAlert>& GetAlerts() const { return fAlerts; }
    const std::vector<sNotification>& GetNotifications() const { return fNotifications; }
    int32_t CountTerminateRequests() const { return fTerminateRequests; }
    int32_t CountPumps() const { return fPumps; }

private:
    bool fDefaultAnswer;
    bool fFullScreen = false;
    std::deque<bool> fAnswers;
    std::deque<int32_t> fAlertAnswers;
    std::vector<std::string> fQuestions;
    std::vector<sAlert> fAlerts;
    std::vector<sNotification> fNotifications;
    int32_t fTerminateRequests = 0;
    int32_t fPumps = 0;
};
