/*
 * Describes the live widgets as an indented JSON document and keeps a file in step with it.
 * Snapshot walks the top-level windows and has Control describe the named widgets and Alert the
 * visible dialogs. Two timers lead to WriteNow, which compares the new document with the last one
 * written before it touches the file. The event filter only starts the short timer, so no document
 * is built while an event is being delivered. The application object must exist before a writer is
 * made, and its event loop must run for the timers to fire.
 */
#include "UWidgetStateWriter.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QSaveFile>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

namespace {

// A widget's rectangle on the screen, in device pixels: what a tool clicking on the display uses.
QJsonArray GlobalRect(const QWidget* widget)
{
    const QPoint topLeft = widget->mapToGlobal(QPoint(0, 0));
    const qreal ratio = widget->devicePixelRatioF();
    // The order is x, y, width, height. With a ratio of 2, a 100 by 30 widget at (10, 20) gives
    // [20, 40, 200, 60].
    return QJsonArray{qRound(topLeft.x() * ratio), qRound(topLeft.y() * ratio), qRound(widget->width() * ratio),
                      qRound(widget->height() * ratio)};
}

// The first matching class decides which fields are filled. A field the class has no use for stays
// null, or empty for the text, so the keys are the same for every widget.
QJsonObject Control(const QWidget* widget)
{
    QString text;
    QJsonValue value = QJsonValue::Null;
    QJsonValue current = QJsonValue::Null;
    if (auto* label = qobject_cast<const QLabel*>(widget))
        text = label->text();
    else if (auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        text = button->text();
        // A plain push button keeps a null value, which tells it apart from a checkable one that
        // is off (0).
        if (button->isCheckable())
            value = button->isChecked() ? 1 : 0;
    } else if (auto* field = qobject_cast<const QLineEdit*>(widget))
        text = field->text();
    else if (auto* menu = qobject_cast<const QComboBox*>(widget)) {
        text = menu->currentText();
        value = menu->currentIndex();
        // With nothing selected the index is -1 and "current" stays null, even if an editable box
        // holds typed text.
        if (menu->currentIndex() >= 0)
            current = menu->currentText();
    } else if (auto* bar = qobject_cast<const QProgressBar*>(widget)) {
        text = bar->text();
        // The raw value in the bar's own range: at 50 of 0 to 200 the value is 50, while the
        // default text format shows 25%.
        value = bar->value();
    } else if (auto* slider = qobject_cast<const QAbstractSlider*>(widget))
        value = slider->value();
    else if (auto* spin = qobject_cast<const QAbstractSpinBox*>(widget))
        text = spin->text();
    else if (auto* edit = qobject_cast<const QTextEdit*>(widget))
        text = edit->toPlainText();
    else
        text = widget->windowTitle();
    return QJsonObject{{"name", widget->objectName()},
                       {"class", QString::fromLatin1(widget->metaObject()->className())},
                       {"rect", GlobalRect(widget)},
                       {"visible", widget->isVisible()},
                       {"enabled", widget->isEnabled()},
                       {"text", text},
                       {"value", value},
                       {"current", current}};
}

// Qt's own parts carry names of its own ("qt_..."); they are not the application's controls.
bool Named(const QWidget* widget)
{
    const QString name = widget->objectName();
    return !name.isEmpty() && !name.startsWith(QLatin1String("qt_"));
}

QJsonObject Alert(const QDialog* dialog)
{
    QString text, informative;
    // A message box gives its two texts directly; for other dialogs "informative" stays empty.
    if (auto* box = qobject_cast<const QMessageBox*>(dialog)) {
        text = box->text();
        informative = box->informativeText();
    } else {
        // A panel of the application's own: its labels, top to bottom.
        QStringList lines;
        for (const QLabel* label : dialog->findChildren<QLabel*>())
            if (label->isVisibleTo(dialog) && !label->text().isEmpty())
                lines << label->text();
        text = lines.join('\n');
    }
    QJsonArray buttons;
    // Check boxes are buttons to Qt, so they are left out by name, as are buttons without a text.
    for (const QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(dialog) && !qobject_cast<const QCheckBox*>(button) && !button->text().isEmpty())
            buttons.append(button->text());
    return QJsonObject{{"title", dialog->windowTitle()},
                       {"text", text},
                       {"informative", informative},
                       {"buttons", buttons},
                       {"rect", GlobalRect(dialog)}};
}

}   // namespace

CWidgetStateWriter::CWidgetStateWriter(const QString& path, QObject* parent)
    : QObject(parent), fPath(path), fCoalesce(new QTimer(this)), fPoll(new QTimer(this))
{
    // Changes come in bursts (a run sets the bar, the line and the buttons at once): one
    // document after the burst. The slow poll catches what no event announces.
    fCoalesce->setSingleShot(true);
    fCoalesce->setInterval(20);
    connect(fCoalesce, &QTimer::timeout, this, [this] { WriteNow(); });
    fPoll->setInterval(250);
    connect(fPoll, &QTimer::timeout, this, [this] { WriteNow(); });
    fPoll->start();
    // A filter on the application object sees the events of its widgets before they do, including
    // widgets made later.
    qApp->installEventFilter(this);
    fCoalesce->start();
}

CWidgetStateWriter* CWidgetStateWriter::FromEnvironment(QObject* parent)
{
    // An empty value counts as not set. The writer belongs to the parent; without one the caller
    // must keep and delete it.
    const char* path = std::getenv("ZR_WIDGET_STATE");
    if (!path || !*path)
        return nullptr;
    return new CWidgetStateWriter(QString::fromLocal8Bit(path), parent);
}

QByteArray CWidgetStateWriter::Snapshot()
{
    QJsonArray controls, alerts;
    // Hidden windows are walked too, and their controls carry "visible" false.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (Named(window))
            controls.append(Control(window));
        // A panel is a child of the main window but a window of its own: listed once, with its own.
        for (const QWidget* widget : window->findChildren<QWidget*>())
            if (Named(widget) && widget->window() == window)
                controls.append(Control(widget));
        // A visible dialog that has a name appears in both lists.
        if (auto* dialog = qobject_cast<const QDialog*>(window); dialog && dialog->isVisible())
            alerts.append(Alert(dialog));
    }
    return QJsonDocument(QJsonObject{{"controls", controls}, {"alerts", alerts}}).toJson(QJsonDocument::Indented);
}

bool CWidgetStateWriter::WriteNow()
{
    const QByteArray document = Snapshot();
    // QJsonObject keeps its keys sorted, so an unchanged state gives the same bytes. Nothing to
    // write counts as success.
    if (document == fLastWritten)
        return true;
    QSaveFile file(fPath);
    // Until the commit succeeds the former file stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(document) != document.size() || !file.commit())
        return false;
    // Remembered only after the commit, so a failed write is tried again at the next timer tick.
    fLastWritten = document;
    return true;
}

bool CWidgetStateWriter::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::EnabledChange:
    case QEvent::WindowTitleChange:
    case QEvent::UpdateRequest:
    case QEvent::Paint:
    case QEvent::ChildAdded:
    case QEvent::ChildRemoved:
        // A running timer is not restarted: events at 0, 5 and 15 ms give one document at about 20
        // ms, and steady painting cannot put it off.
        if (watched->isWidgetType() && !fCoalesce->isActive())
            fCoalesce->start();
        break;
    default: break;
    }
    // False lets the event go on to its widget.
    return false;
}
