#pragma once
// The engine's door to the user: questions that need an answer and the event handling that
// keeps the interface alive while the main thread works. The front end implements it with its
// toolkit; tools and tests install a headless implementation with scripted answers.
#include <string>

class CUserInterface {
public:
    CUserInterface() = default;
    CUserInterface(const CUserInterface&) = delete;
    CUserInterface& operator=(const CUserInterface&) = delete;
    virtual ~CUserInterface();

    // Asks a yes/no question and waits for the answer; true when the user accepts. Main thread.
    virtual bool Confirm(const std::string& question) = 0;
    // Handles the events that are waiting, for a moment at most, so that the interface stays
    // responsive during long work on the main thread. With `passCancelClicks`, clicks on a
    // progress view's cancel button reach the button. Main thread.
    virtual void PumpEvents(bool passCancelClicks) = 0;
};

// The user-interface service, set by the platform at start-up; null when there is none.
extern CUserInterface* gUserInterface;
