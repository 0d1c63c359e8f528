#pragma once
// The application without a display: the same delegate, window and controllers on Qt's offscreen
// platform, driven as a photographer would drive the window. It waits for the card below the
// volumes root, then for each of the four presets in turn (fast preview, DNG, full size, half
// size) chooses it in the preset menu and presses Import through the controller. The progress and
// status lines are printed as they change, a picture of the window is saved at each step, and an
// alert is printed and answered with its first button (the auto-launch question is declined: a
// demonstration registers nothing). At the end the pictures' and the exported files' paths are
// printed and the application quits with 0, or 1 when a task failed or no card came.
#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;
class ZevrinRazarAppDelegate;

class CDemoRun : public QObject {
public:
    // `screenshots` is the folder the pictures go to (made when missing).
    CDemoRun(ZevrinRazarAppDelegate& delegate, const QString& screenshots, QObject* parent = nullptr);
    // Starts the demonstration on the running main loop.
    void Start();

private:
    void WaitForCard();
    void ChoosePreset();
    void PressImport();
    void RunEnded();
    void NextWhenSettled();
    void Finish(int result);
    void AnswerAlerts();
    QString Shot(const QString& step, class QWidget* widget = nullptr);
    void Say(const QString& line) const;

    ZevrinRazarAppDelegate& fDelegate;
    QString fScreenshots;
    QTimer* fAlerts;
    QTimer* fDeadline;
    int fStep = 0;            // the number of the next picture
    int fPreset = 0;          // the index of the preset in kOrder
    bool fRunning = false;
    bool fMidShot = false;
    int fLastPercent = -1;
    int fFailures = 0;
    QStringList fShots, fExported;
    // The options as they stood before the demonstration, put back at its end.
    qulonglong fSavedPreset = 3;
    bool fSavedShow = true, fSavedEject = true, fSavedRaw = true;
};
