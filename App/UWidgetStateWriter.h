#pragma once
// An observer of the application's windows for whoever drives them from outside (a test clicking
// on an X display, a script): it writes a JSON document of every named control of every window
// (class, rectangle in global screen pixels, visibility, enabled state, text, value, current
// item) and of every open alert or dialog (title, text, informative text, buttons, rectangle).
// The document is written to a temporary name and renamed over the file, shortly after anything
// that may change it, and only when it differs from the last one written. It changes nothing in
// the windows it watches.
#include <QByteArray>
#include <QObject>
#include <QString>

class QTimer;

class CWidgetStateWriter : public QObject {
public:
    // Watches every widget of the application from now on; the first document is written on the
    // next turn of the event loop.
    CWidgetStateWriter(const QString& path, QObject* parent = nullptr);
    // The file named by the environment variable "ZR_WIDGET_STATE", or none when it is not set.
    static CWidgetStateWriter* FromEnvironment(QObject* parent = nullptr);

    // The document as it stands now.
    static QByteArray Snapshot();
    // Writes the document now when it changed; false when it could not be written.
    bool WriteNow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString fPath;
    QByteArray fLastWritten;
    QTimer* fCoalesce;
    QTimer* fPoll;
};
