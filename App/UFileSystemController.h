#pragma once
// Stand-in: keeps the main window, shows the capture folder as the destination and watches no card (startSearchingForCFCards does nothing); replaced by the FileSystemController family.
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

signals:
    void destinationChanged();

private:
    QWidget* fMainWindow = nullptr;
};
