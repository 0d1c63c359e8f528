// The observer that writes the windows' controls and open alerts to a file for whoever drives the
// application from outside: what it lists, that it follows changes by itself, and that an alert
// open in its own event loop is seen with its texts and buttons and gone once answered.
#include "TestHome.h"
#include "UWidgetStateWriter.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QCheckBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

class WidgetStateWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseTestHome();
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        fApplication = std::make_unique<QApplication>(fArgc, fArgv);
        fFolder = QString::fromStdString(NewScratchFolder());
        fPath = fFolder + "/state.json";
    }

    QJsonObject Read() const
    {
        QFile file(fPath);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    // The named control in the last document written, or an empty object.
    static QJsonObject Control(const QJsonObject& document, const QString& name)
    {
        for (const QJsonValue& control : document["controls"].toArray())
            if (control["name"] == name)
                return control.toObject();
        return {};
    }
    // Turns the event loop until the written document satisfies `done` (5 s at most).
    QJsonObject WaitFor(const std::function<bool(const QJsonObject&)>& done) const
    {
        QElapsedTimer clock;
        clock.start();
        QJsonObject document = Read();
        while (!done(document) && clock.elapsed() < 5000) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            document = Read();
        }
        return document;
    }

    int fArgc = 1;
    char fName[12] = "ZevrinRazar";
    char* fArgv[2] = {fName, nullptr};
    std::unique_ptr<QApplication> fApplication;
    QString fFolder;
    QString fPath;
};

QJsonArray Rect(const QWidget* widget)
{
    const QPoint at = widget->mapToGlobal(QPoint(0, 0));
    return QJsonArray{at.x(), at.y(), widget->width(), widget->height()};
}

}   // namespace

TEST_F(WidgetStateWriter, ListsEveryNamedControlWithItsStateAndFollowsChanges)
{
    QWidget window;
    window.setObjectName("testWindow");
    window.setWindowTitle("Test");
    window.setGeometry(100, 120, 400, 300);
    auto* line = new QLabel("before", &window);
    line->setObjectName("line");
    line->setGeometry(10, 10, 200, 20);
    auto* press = new QPushButton("Press", &window);
    press->setObjectName("press");
    press->setGeometry(10, 40, 90, 28);
    press->setEnabled(false);
    auto* menu = new QComboBox(&window);
    menu->setObjectName("menu");
    menu->addItems({"First", "Second"});
    menu->setCurrentIndex(1);
    menu->setGeometry(10, 80, 150, 28);
    auto* bar = new QProgressBar(&window);
    bar->setObjectName("bar");
    bar->setRange(0, 1000);
    bar->setValue(400);
    bar->setGeometry(10, 120, 300, 18);
    auto* option = new QCheckBox("Option", &window);
    option->setObjectName("option");
    option->setChecked(true);
    option->setVisible(false);
    new QLabel("nameless", &window);
    window.show();

    CWidgetStateWriter writer(fPath);
    QJsonObject document = WaitFor([](const QJsonObject& d) { return !d["controls"].toArray().isEmpty(); });
    ASSERT_FALSE(document.isEmpty()) << "no document written";
    EXPECT_TRUE(document["alerts"].toArray().isEmpty());
    EXPECT_EQ(document["controls"].toArray().size(), 6) << "the window and its five named controls, nothing else";

    struct sWanted {
        QWidget* fWidget;
        const char* fClass;
        bool fVisible, fEnabled;
        QString fText;
        QJsonValue fValue, fCurrent;
    };
    const sWanted wanted[] = {
        {&window, "QWidget", true, true, "Test", QJsonValue::Null, QJsonValue::Null},
        {line, "QLabel", true, true, "before", QJsonValue::Null, QJsonValue::Null},
        {press, "QPushButton", true, false, "Press", QJsonValue::Null, QJsonValue::Null},
        {menu, "QComboBox", true, true, "Second", 1, "Second"},
        {bar, "QProgressBar", true, true, bar->text(), 400, QJsonValue::Null},
        {option, "QCheckBox", false, true, "Option", 1, QJsonValue::Null},
    };
    for (const sWanted& w : wanted) {
        const QJsonObject control = Control(document, w.fWidget->objectName());
        SCOPED_TRACE(w.fWidget->objectName().toStdString());
        EXPECT_EQ(control["class"].toString(), w.fClass);
        EXPECT_EQ(control["rect"].toArray(), Rect(w.fWidget));
        EXPECT_EQ(control["visible"].toBool(), w.fVisible);
        EXPECT_EQ(control["enabled"].toBool(), w.fEnabled);
        EXPECT_EQ(control["text"].toString(), w.fText);
        EXPECT_EQ(control["value"], w.fValue);
        EXPECT_EQ(control["current"], w.fCurrent);
    }

    // Changes reach the file without anyone asking, and only the finished file is ever seen.
    line->setText("after");
    bar->setValue(700);
    press->setEnabled(true);
    window.move(140, 160);
    document = WaitFor([](const QJsonObject& d) {
        return Control(d, "line")["text"] == "after" && Control(d, "bar")["value"] == 700 &&
               Control(d, "press")["enabled"] == true && Control(d, "testWindow")["rect"].toArray()[0].toInt() >= 140;
    });
    EXPECT_EQ(Control(document, "line")["text"], "after");
    EXPECT_EQ(Control(document, "bar")["value"], 700);
    EXPECT_EQ(Control(document, "press")["enabled"], true);
    EXPECT_EQ(Control(document, "press")["rect"].toArray(), Rect(press));
    EXPECT_EQ(QDir(fFolder).entryList(QDir::Files | QDir::Hidden), QStringList{"state.json"});
}

TEST_F(WidgetStateWriter, AnOpenAlertIsListedWithItsTextsAndButtonsUntilAnswered)
{
    QWidget window;
    window.setObjectName("testWindow");
    window.setGeometry(100, 120, 400, 300);
    window.show();
    CWidgetStateWriter writer(fPath);

    QMessageBox box(&window);
    box.setObjectName("alert");
    box.setWindowTitle("Zevrin Razar");
    box.setText("The card was removed.");
    box.setInformativeText("Insert it again to go on.");
    box.addButton("OK", QMessageBox::AcceptRole)->setObjectName("button0");
    box.addButton("Cancel", QMessageBox::RejectRole)->setObjectName("button1");
    // Seen from inside the alert's own loop, as an outside driver sees it while the application waits.
    QJsonObject during;
    QTimer::singleShot(0, &box, [&] {
        during = WaitFor([](const QJsonObject& d) { return !d["alerts"].toArray().isEmpty(); });
        box.findChild<QPushButton*>("button1")->click();
    });
    box.exec();

    const QJsonArray alerts = during["alerts"].toArray();
    ASSERT_EQ(alerts.size(), 1);
    const QJsonObject alert = alerts[0].toObject();
    EXPECT_EQ(alert["title"], "Zevrin Razar");
    EXPECT_EQ(alert["text"], "The card was removed.");
    EXPECT_EQ(alert["informative"], "Insert it again to go on.");
    EXPECT_EQ(alert["buttons"].toArray(), (QJsonArray{"OK", "Cancel"}));
    EXPECT_EQ(alert["rect"].toArray(), Rect(&box));
    // Its buttons are controls too, where a click finds them.
    EXPECT_EQ(Control(during, "button1")["rect"].toArray(), Rect(box.findChild<QPushButton*>("button1")));
    EXPECT_EQ(Control(during, "button1")["visible"], true);

    const QJsonObject after = WaitFor([](const QJsonObject& d) { return d["alerts"].toArray().isEmpty(); });
    EXPECT_TRUE(after["alerts"].toArray().isEmpty());
    EXPECT_EQ(box.clickedButton(), box.findChild<QPushButton*>("button1")) << "the observer took no click";
}
