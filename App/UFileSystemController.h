#pragma once
// Stand-in: keeps the main window, shows the capture folder as the destination and watches no card (startSearchingForCFCards, ejecting and searching do nothing); replaced by the FileSystemController family.
// The controller of the capture folder and the cards.
#include <QObject>
#include <QString>

class QWidget;

class FileSystemController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString destination READ destination NOTIFY destinationChanged)

public:
    // The capture folder's path, from the preferences' capture list.
    QString destination() const;
    void setMainWindow(QWidget* window) { fMainWindow = window; }
    QWidget* mainWindow() const { return fMainWindow; }
    void startSearchingForCFCards() {}
    // The current card's path (none without a card), and what the import controller asks at the
    // end of a run and at quit: ejecting the current card or all cards, and searching for the
    // cards' files again. Nothing is ejected or searched yet.
    QString currentCFPath() const { return fCurrentCFPath; }
    void setCurrentCFPath(const QString& path) { fCurrentCFPath = path; }
    virtual void ejectCurrentCFCard() {}
    virtual void ejectAllCFCards() {}
    virtual void searchForAvailableFiles() {}

signals:
    void destinationChanged();

private:
    QWidget* fMainWindow = nullptr;
    QString fCurrentCFPath;
};
