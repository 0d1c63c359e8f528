#include "UUserInterfaceHeadless.h"

#include "UDebugManager.h"

CUserInterfaceHeadless::CUserInterfaceHeadless(bool defaultAnswer) : fDefaultAnswer(defaultAnswer)
{
}

void CUserInterfaceHeadless::AddAnswer(bool answer)
{
    fAnswers.push_back(answer);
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

void CUserInterfaceHeadless::PumpEvents(bool passCancelClicks)
{
    ++fPumps;
}
