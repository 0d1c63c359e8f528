/*
 * Answers questions and alerts at once from two separate first-in, first-out queues, so the caller
 * does not wait for a person. What was asked or posted is appended to records that only grow,
 * while terminate requests and event pumps are just counted.
 */
#include "UUserInterfaceHeadless.h"

#include "UDebugManager.h"

CUserInterfaceHeadless::CUserInterfaceHeadless(bool defaultAnswer) : fDefaultAnswer(defaultAnswer)
{
}

void CUserInterfaceHeadless::AddAnswer(bool answer)
{
    fAnswers.push_back(answer);
}

void CUserInterfaceHeadless::AddAlertAnswer(int32_t buttonIndex)
{
    fAlertAnswers.push_back(buttonIndex);
}

bool CUserInterfaceHeadless::Confirm(const std::string& question)
{
    bool answer = fDefaultAnswer;
    if (!fAnswers.empty()) {
        answer = fAnswers.front();
        fAnswers.pop_front();
    }
    fQuestions.push_back(question);
    DebugMessage("Question: %s Answer: %s", question.c_str(), answer ? "yes" : "no");
    return answer;
}

int32_t CUserInterfaceHeadless::ShowAlert(const sAlert& alert)
{
    // With no scripted answer left, the result is index 0, the first button.
    int32_t answer = 0;
    if (!fAlertAnswers.empty()) {
        answer = fAlertAnswers.front();
        fAlertAnswers.pop_front();
    }
    fAlerts.push_back(alert);
    // Scripted indexes are not checked when added: 5 for an alert of two buttons logs an empty
    // name, yet 5 is still returned.
    const std::string pressed = answer >= 0 && size_t(answer) < alert.fButtons.size() ? alert.fButtons[answer] : "";
    DebugMessage("Alert: %s Button: %s", alert.fMessage.c_str(), pressed.c_str());
    return answer;
}

void CUserInterfaceHeadless::PostNotification(const std::string& title, const std::string& subtitle,
                                              const std::string& text)
{
    fNotifications.push_back({title, subtitle, text});
}

void CUserInterfaceHeadless::RequestTerminate()
{
    ++fTerminateRequests;
}

void CUserInterfaceHeadless::PumpEvents(bool passCancelClicks)
{
    ++fPumps;
}
