#pragma once
// The user interface of tools and tests: no window, questions answered from a script. Each
// question takes the next scripted answer, or the default answer when the script is used up.
#include "UUserInterface.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class CUserInterfaceHeadless : public CUserInterface {
public:
    explicit CUserInterfaceHeadless(bool defaultAnswer);

    void AddAnswer(bool answer);
    // Logs the question with its answer.
    bool Confirm(const std::string& question) override;
    void PumpEvents(bool passCancelClicks) override;

    const std::vector<std::string>& GetQuestions() const { return fQuestions; }
    int32_t CountPumps() const { return fPumps; }

private:
    bool fDefaultAnswer;
    std::deque<bool> fAnswers;
    std::vector<std::string> fQuestions;
    int32_t fPumps = 0;
};
