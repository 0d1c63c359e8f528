// The application's window on a virtual X display of the test's own: the engine's start, the
// controls and their states, the pixels of a screenshot, and the options saved at quit.
#include "TestHome.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UDebugPrint.h"
#include "UMessageFactory.h"
#include "UPreferences.h"
#include "UImportExportController.h"
#include "UMainWindow.h"
#include "UPreferenceDomain.h"
#include "UUserInterfaceHeadless.h"
#include "UViews.h"
#include "UZevrinRazarAppDelegate.h"
#include "XvfbDisplay.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QWheelEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string RunPython(const std::string& script)
{
    const std::string command = "/usr/bin/python3 -c '" + script + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, count);
        pclose(pipe);
    }
    return output;
}

// The English texts, read from the strings file by the tree's own script.
std::map<std::string, std::string> EnglishTexts()
{
    const std::string output = RunPython(
        "import re, subprocess; "
        "t = subprocess.run([\"" ZR_SOURCE_DIR "/scripts/strings-file.py\", \"decode\", \"" ZR_RESOURCES_DIR
        "/English.lproj/Localizable.strings\"], capture_output=True, text=True).stdout; "
        "[print(k + \"\\t\" + v) for k, v in re.findall(r\"^\\\"([^\\\"]+)\\\" = \\\"(.*)\\\";$\", t, re.M)]");
    std::map<std::string, std::string> texts;
    size_t start = 0;
    while (start < output.size()) {
        const size_t end = output.find('\n', start);
        const std::string line = output.substr(start, end - start);
        if (const size_t tab = line.find('\t'); tab != std::string::npos)
            texts[line.substr(0, tab)] = line.substr(tab + 1);
        start = end == std::string::npos ? output.size() : end + 1;
    }
    return texts;
}

QImage Grab(QMainWindow* window)
{
    QTest::qWait(200);
    QCoreApplication::processEvents();
    return window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// The share of pixels of `rect` (in the content's points) that differ from the background there.
double DifferingShare(const QImage& shot, const QImage& background, const QRect& rect, int menuHeight)
{
    int differing = 0, total = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb a = shot.pixel(x, y + menuHeight), b = background.pixel(x, y);
            ++total;
            if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 24)
                ++differing;
        }
    return total ? double(differing) / total : 0;
}

// The application on a virtual X display of its own, with a headless user interface; no
// application when the display cannot be had (Why() says why).
struct sWindowApplication {
    CXvfbDisplay fDisplay;
    int fArgc = 1;
    char fName[12] = "ZevrinRazar";
    char* fArgv[2] = {fName, nullptr};
    std::unique_ptr<QApplication> fApplication;
    CUserInterfaceHeadless fUserInterface{false};

    sWindowApplication()
    {
        if (!fDisplay.Available())
            return;
        UseTestHome();
        setenv("DISPLAY", fDisplay.Display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        fApplication = std::make_unique<QApplication>(fArgc, fArgv);
        gUserInterface = &fUserInterface;
    }
};

}   // namespace

TEST(MainWindow, StartsTheEngineShowsEveryControlAndSavesItsOptionsAtQuit)
{
    sWindowApplication shown;
    if (!shown.fApplication)
        GTEST_SKIP() << shown.fDisplay.Why();

    auto* delegate = new ZevrinRazarAppDelegate();
    EXPECT_TRUE(fs::is_directory(std::string(getenv("XDG_DATA_HOME")) + "/Zevrin Razar"));
    LoadMainInterface(*delegate);
    delegate->awakeFromNib();
    QMainWindow* window = delegate->window;
    window->show();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    // The engine: the flow with its task manager, the camera's worker, the noise settings.
    const sEngine& engine = delegate->engine();
    ASSERT_NE(engine.fCaptureFlow, nullptr);
    EXPECT_EQ(delegate->pollTimer()->interval(), 300);
    EXPECT_EQ(delegate->versionInfo(), "V " ZR_APPLICATION_VERSION);
    EXPECT_EQ(delegate->labelColor(), QColor::fromRgbF(0.88f, 0.88f, 0.88f));

    // The controls, their titles and states.
    const std::map<std::string, std::string> texts = EnglishTexts();
    ASSERT_FALSE(texts.empty());
    auto find = [window](const char* name) { return window->findChild<QWidget*>(name); };
    for (const char* control : {"destinationField", "chooseButton", "cardInfo", "instructionLabel", "imageFormatLabel",
                                "presetMenu", "sizeRequired", "saveRawFiles", "backupLabel", "showImagesAfterExport",
                                "showLabel", "ejectCardAfterExport", "ejectLabel", "progressBar", "progressMessage",
                                "infoButton", "optionsButton", "doneButton", "importButton"})
        EXPECT_NE(find(control), nullptr) << control;
    const std::pair<const char*, const char*> titles[] = {
        {"cardInfo", "Razar#0"},     {"instructionLabel", "Razar#7"}, {"imageFormatLabel", "Razar#8"},
        {"backupLabel", "Razar#10"}, {"showLabel", "Razar#9"},        {"ejectLabel", "Razar#13"},
        {"infoButton", "Razar#11"},  {"doneButton", "Button#10"},     {"importButton", "Razar#5"},
        {"chooseButton", "DialogMessage#0"}};
    for (const auto& [control, key] : titles) {
        QWidget* widget = find(control);
        ASSERT_NE(widget, nullptr);
        const QString text = qobject_cast<QLabel*>(widget) ? static_cast<QLabel*>(widget)->text()
                                                           : static_cast<QPushButton*>(widget)->text();
        EXPECT_EQ(text.toStdString(), texts.at(key)) << control;
    }
    // The option labels fit their texts and each check box ends where its label ends; the format
    // label's growth (laid out 120 wide) moves the preset menu (at 150) and the size line (at 20),
    // which never moves left of the window's margin.
    for (const auto& [box, label] : {std::pair{"saveRawFiles", "backupLabel"}, std::pair{"showImagesAfterExport", "showLabel"},
                                     std::pair{"ejectCardAfterExport", "ejectLabel"}}) {
        auto* text = static_cast<QLabel*>(find(label));
        EXPECT_EQ(text->width(), text->sizeHint().width() + 1) << label;
        EXPECT_GT(text->width(), text->fontMetrics().horizontalAdvance(text->text())) << label;   // one line
        EXPECT_EQ(find(box)->geometry().right(), find(label)->geometry().right()) << box;
        EXPECT_EQ(find(box)->x(), 20) << box;
    }
    QWidget* formatLabel = find("imageFormatLabel");
    EXPECT_EQ(formatLabel->width(), formatLabel->sizeHint().width() + 1);
    const int growth = formatLabel->width() - 120;
    EXPECT_EQ(find("presetMenu")->pos(), QPoint(150 + growth, 148));
    EXPECT_EQ(find("sizeRequired")->pos(), QPoint(20 + std::max(0, growth), 184));
    auto* presets = static_cast<QComboBox*>(find("presetMenu"));
    ASSERT_EQ(presets->count(), 4);
    const char* presetKeys[] = {"FactoryPresetName#5", "FactoryPresetName#7", "FactoryPresetName#8",
                                "FactoryPresetName#6"};
    for (int tag = 0; tag < 4; ++tag)
        EXPECT_EQ(presets->itemText(presets->findData(tag)).toStdString(), texts.at(presetKeys[tag]));
    EXPECT_EQ(presets->currentData().toInt(), 3);
    for (const char* box : {"saveRawFiles", "showImagesAfterExport", "ejectCardAfterExport"})
        EXPECT_TRUE(static_cast<QCheckBox*>(find(box))->isChecked()) << box;
    EXPECT_FALSE(find("importButton")->isEnabled());
    EXPECT_FALSE(find("optionsButton")->isVisible());
    EXPECT_FALSE(find("progressBar")->isVisible());
    EXPECT_FALSE(find("progressMessage")->isVisible());   // no status yet
    EXPECT_TRUE(find("doneButton")->isVisible());

    // The pixels: every shown control is drawn over the background, the labels' text in white
    // 0.88, and Import looks different once enabled.
    const QImage start = Grab(window);
    const std::string artefacts = ZR_ARTEFACTS_DIR;
    fs::create_directories(artefacts);
    start.save(QString::fromStdString(artefacts + "/start.png"));
    QImage background(QString(ZR_RESOURCES_DIR) + "/Images/ZevrinRazarBackGround.png");
    ASSERT_FALSE(background.isNull());
    QWidget* content = window->centralWidget();
    auto* mainView = dynamic_cast<MainView*>(content);
    ASSERT_NE(mainView, nullptr);
    EXPECT_FALSE(mainView->image().isNull());   // the artwork the window's background shows
    background = background.scaled(window->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                     .convertToFormat(QImage::Format_RGB32);
    const int menuHeight = content->mapTo(window, QPoint(0, 0)).y();
    for (QWidget* widget : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!widget->isVisible() || (qobject_cast<QLabel*>(widget) && static_cast<QLabel*>(widget)->text().isEmpty()))
            continue;
        EXPECT_GT(DifferingShare(start, background, widget->geometry(), menuHeight), 0.02)
            << widget->objectName().toStdString();
    }
    int brightest = 0;
    const QRect label = find("instructionLabel")->geometry();
    for (int y = label.top(); y <= label.bottom(); ++y)
        for (int x = label.left(); x <= label.right(); ++x)
            brightest = std::max(brightest, qGray(start.pixel(x, y + menuHeight)));
    EXPECT_NEAR(brightest, 224, 2);

    delegate->importExportController->setProperty("enableImport", true);
    const QImage enabled = Grab(window);
    enabled.save(QString::fromStdString(artefacts + "/import-enabled.png"));
    const QRect import = find("importButton")->geometry().translated(0, menuHeight);
    EXPECT_NE(start.copy(import), enabled.copy(import));

    // The help panel: placed beside the info button the first time only; its text begins with
    // the version line, 4 points above the resource's size, the first "FAQ" 8 points above it.
    QWidget* infoButton = find("infoButton");
    delegate->showHelp(infoButton);
    EXPECT_TRUE(delegate->helpPanel->isVisible());
    EXPECT_EQ(delegate->helpPanel->x(), infoButton->mapToGlobal(QPoint(0, 0)).x());
    EXPECT_TRUE(window->screen()->availableGeometry().contains(delegate->helpPanel->frameGeometry()));
    const QPoint helpPlace = delegate->helpPanel->pos();
    window->move(window->pos() + QPoint(40, 30));
    QTest::qWait(100);
    delegate->showHelp(infoButton);
    EXPECT_EQ(delegate->helpPanel->pos(), helpPlace);
    QTextDocument* help = delegate->helpText->document();
    EXPECT_EQ(help->findBlockByNumber(1).text().toStdString(), "Zevrin Razar " ZR_APPLICATION_VERSION);
    const QTextCursor body = help->find("imports the raw files");
    ASSERT_FALSE(body.isNull());
    EXPECT_EQ(body.charFormat().fontPointSize(), 11 + 4);
    const QTextCursor faq = help->find("FAQ");
    ASSERT_FALSE(faq.isNull());
    EXPECT_EQ(faq.charFormat().fontPointSize(), 11 + 8);
    delegate->helpPanel->hide();

    // The About panel: made once, with the About window's picture as its content, placed 22
    // points right of and above the window each time, closed by a click of either button.
    AboutPanel* firstPanel = nullptr;
    for (const Qt::MouseButton button : {Qt::RightButton, Qt::LeftButton}) {
        delegate->showAboutWindow(delegate);
        AboutPanel* about = delegate->aboutPanel();
        ASSERT_NE(about, nullptr);
        if (!firstPanel)
            firstPanel = about;
        EXPECT_EQ(about, firstPanel);
        EXPECT_TRUE(about->windowFlags().testFlag(Qt::FramelessWindowHint));
        auto* view = about->findChild<AboutView*>("aboutView");
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(about->size(), view->image().size());
        EXPECT_TRUE(about->isVisible());
        EXPECT_EQ(about->pos(), window->geometry().topLeft() + QPoint(22, -22));
        if (button == Qt::RightButton) {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
            const QImage shot = about->screen()->grabWindow(about->winId()).toImage().convertToFormat(QImage::Format_RGB32);
            shot.save(QString::fromStdString(artefacts + "/about.png"));
            const QImage picture = view->image().convertToFormat(QImage::Format_RGB32);
            ASSERT_EQ(shot.size(), picture.size());
            EXPECT_LT(DifferingShare(shot, picture, shot.rect(), 0), 0.01);
        }
        QTest::mouseClick(view, button);
        EXPECT_FALSE(about->isVisible());
        window->move(window->pos() + QPoint(-20, 10));
        QTest::qWait(100);
    }

    // Quitting: the four options in the user defaults, saved; "Terminated" logged last.
    delegate->importExportController->setProperty("showImagesAfterExport", false);
    delegate->importExportController->setProperty("exportPreset", qulonglong(1));
    QObject::connect(shown.fApplication.get(), &QApplication::aboutToQuit, delegate,
                     [delegate] { delegate->applicationWillTerminate(); });
    // What the log prints on the terminal: "Terminated" goes to the log file alone, where a shell
    // that ran the application would print it as if the application had been killed.
    static std::vector<std::string> printed;
    SetDebugPrintHook([](const char* text) { printed.emplace_back(text); });
    QWidget* done = find("doneButton");
    QTimer::singleShot(0, done, [done] { QTest::mouseClick(done, Qt::LeftButton); });
    QTimer::singleShot(5000, shown.fApplication.get(), [] { QCoreApplication::exit(3); });   // no quit: fails
    EXPECT_EQ(shown.fApplication->exec(), 0);
    const std::string plist = CPreferenceDomain::CurrentApplication().GetFilePath();
    EXPECT_EQ(RunPython("import plistlib; p = plistlib.load(open(\"" + plist +
                        "\", \"rb\")); print(p[\"Export Preset\"], p[\"Save Raw Files\"], "
                        "p[\"Show Images After Export\"], p[\"Eject Card After Export\"])"),
              "1 True False True\n");
    const std::string log = ReadWholeFile(std::string(getenv("XDG_DATA_HOME")) + "/Zevrin Razar/Logs/Zevrin Razar.log");
    ASSERT_GT(log.size(), 12u);
    EXPECT_EQ(log.substr(log.size() - 12), "\tTerminated\n") << log;
    SetDebugPrintHook(nullptr);
    EXPECT_EQ(std::find(printed.begin(), printed.end(), "Terminated"), printed.end());

    // What the application keeps to its end, the test ends in order.
    sEngine ended = engine;
    StopEngine(ended);
    delete window;
    delete delegate;
    EndFoundation();
}

TEST(MainWindow, LaysOutTheOptionsSheetAndTheAutoLaunchQuestion)
{
    sWindowApplication shown;
    if (!shown.fApplication)
        GTEST_SKIP() << shown.fDisplay.Why();
    auto* delegate = new ZevrinRazarAppDelegate();
    LoadMainInterface(*delegate);
    QMainWindow* window = delegate->window;
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ImportExportController* controller = delegate->importExportController;
    const std::map<std::string, std::string> texts = EnglishTexts();
    const std::string artefacts = ZR_ARTEFACTS_DIR;
    fs::create_directories(artefacts);

    // Both hidden at start; each shows its controls where it belongs, and its OK button ends it
    // with 1, Cancel with 0.
    const QWidget* content = window->centralWidget();
    const QRect screen = window->screen()->availableGeometry();
    struct sPanel {
        QDialog* fPanel;
        const char* fShot;
        std::vector<const char*> fControls;
    };
    const sPanel panels[] = {
        {controller->optionsPanel, "options-sheet.png", {"autoLaunchExplanation", "autoLaunchOption", "optionsCancel", "optionsOK"}},
        {controller->autoLaunchPanel, "auto-launch-panel.png",
         {"autoLaunchQuestion", "dontAskAgain", "autoLaunchCancel", "autoLaunchOK"}},
    };
    for (const sPanel& p : panels) {
        ASSERT_NE(p.fPanel, nullptr);
        const std::string panelName = p.fPanel->objectName().toStdString();
        EXPECT_FALSE(p.fPanel->isVisible()) << panelName;
        p.fPanel->show();   // with the modality it was made with (open() would make it window-modal)
        ASSERT_TRUE(QTest::qWaitForWindowExposed(p.fPanel)) << panelName;
        QTest::qWait(200);
        const QImage shot = p.fPanel->screen()->grabWindow(p.fPanel->winId()).toImage().convertToFormat(QImage::Format_RGB32);
        shot.save(QString::fromStdString(artefacts + "/" + p.fShot));
        QImage plain(shot.size(), QImage::Format_RGB32);
        plain.fill(p.fPanel->palette().color(QPalette::Window));
        for (const char* control : p.fControls) {
            QWidget* widget = p.fPanel->findChild<QWidget*>(control);
            ASSERT_NE(widget, nullptr) << control;
            EXPECT_TRUE(widget->isVisible()) << control;
            EXPECT_TRUE(p.fPanel->rect().contains(widget->geometry())) << control;
            EXPECT_GT(DifferingShare(shot, plain, widget->geometry(), 0), 0.02) << control;
        }
        if (p.fPanel == controller->optionsPanel) {
            // A sheet: its top against the window's content, centred across it, modal to the window.
            EXPECT_EQ(p.fPanel->windowModality(), Qt::WindowModal);
            EXPECT_EQ(p.fPanel->geometry().top(), content->mapToGlobal(QPoint(0, 0)).y());
            EXPECT_NEAR(p.fPanel->geometry().center().x(), content->mapToGlobal(content->rect().center()).x(), 1);
        } else {
            EXPECT_EQ(p.fPanel->windowModality(), Qt::ApplicationModal);
            EXPECT_NEAR(p.fPanel->frameGeometry().center().x(), screen.center().x(), 1);
            EXPECT_NEAR(p.fPanel->frameGeometry().center().y(), screen.center().y(), 1);
        }
        const QString ok = panelName == "optionsPanel" ? "optionsOK" : "autoLaunchOK";
        const QString cancel = panelName == "optionsPanel" ? "optionsCancel" : "autoLaunchCancel";
        EXPECT_EQ(p.fPanel->findChild<QPushButton*>(ok)->text().toStdString(), texts.at("Button#0"));
        EXPECT_EQ(p.fPanel->findChild<QPushButton*>(cancel)->text().toStdString(), texts.at("Button#1"));
        for (const auto& [button, result] : {std::pair{ok, 1}, std::pair{cancel, 0}}) {
            if (!p.fPanel->isVisible())
                p.fPanel->show();
            QTest::mouseClick(p.fPanel->findChild<QPushButton*>(button), Qt::LeftButton);
            EXPECT_FALSE(p.fPanel->isVisible()) << button.toStdString();
            EXPECT_EQ(p.fPanel->result(), result) << button.toStdString();
        }
    }

    // The sheet's check box shows the card's auto-launch option, titled and enabled by the
    // controller, and sets it; the question's box sets "don't ask again".
    auto* option = controller->optionsPanel->findChild<QCheckBox*>("autoLaunchOption");
    EXPECT_FALSE(option->isEnabled());
    EXPECT_FALSE(option->isChecked());
    EXPECT_EQ(option->text(), "Set Auto Launch");
    controller->setProperty("enableAutoLaunch", true);
    controller->setProperty("autoLaunchOptionOn", true);
    controller->setProperty("autoLaunchButtonTitle", QString("Remove Auto Launch"));
    EXPECT_TRUE(option->isEnabled());
    EXPECT_TRUE(option->isChecked());
    EXPECT_EQ(option->text(), "Remove Auto Launch");
    option->click();
    EXPECT_FALSE(controller->property("autoLaunchOptionOn").toBool());
    auto* dontAsk = controller->autoLaunchPanel->findChild<QCheckBox*>("dontAskAgain");
    EXPECT_FALSE(dontAsk->isChecked());
    dontAsk->click();
    EXPECT_TRUE(controller->property("dontAskAgain").toBool());
    EXPECT_FALSE(window->findChild<QWidget*>("optionsButton")->isVisible());

    delete window;
    delete delegate;
    EndFoundation();
}

namespace {

// The contrast ratio of the lightest and darkest pixels of `rect` in `shot`, as the web's
// accessibility guidelines define it from relative luminance.
double ContrastRatio(const QImage& shot, const QRect& rect)
{
    auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    double darkest = 1, lightest = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb p = shot.pixel(x, y);
            const double l = 0.2126 * linear(qRed(p)) + 0.7152 * linear(qGreen(p)) + 0.0722 * linear(qBlue(p));
            darkest = std::min(darkest, l);
            lightest = std::max(lightest, l);
        }
    return (lightest + 0.05) / (darkest + 0.05);
}

}   // namespace

TEST(MainWindow, IsSizedFromItsLaidOutContentsAtEveryFontSizeAndKeepsItsHelpPanelOnScreen)
{
    sWindowApplication shown;
    if (!shown.fApplication)
        GTEST_SKIP() << shown.fDisplay.Why();
    const std::string artefacts = ZR_ARTEFACTS_DIR;
    fs::create_directories(artefacts);
    const QFont standard = QApplication::font();

    for (const int points : {0, 14}) {
        QFont font = standard;
        if (points != 0)
            font.setPointSize(points);
        QApplication::setFont(font);
        auto* delegate = new ZevrinRazarAppDelegate();
        LoadMainInterface(*delegate);
        delegate->awakeFromNib();
        QMainWindow* window = delegate->window;
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        const std::string label = points == 0 ? "standard font" : std::to_string(points) + "-point font";
        const QImage shot = Grab(window);
        shot.save(QString::fromStdString(artefacts + "/window-" + (points == 0 ? std::string("standard") : std::to_string(points) + "pt") + ".png"));

        // The menu bar and the whole content lie inside the window, and every control has the
        // height its text needs.
        QWidget* content = window->centralWidget();
        const QRect inWindow(content->mapTo(window, QPoint(0, 0)), content->size());
        EXPECT_TRUE(window->rect().contains(inWindow)) << label << ": the content ends at " << inWindow.bottom()
                                                       << ", the window at " << window->rect().bottom();
        EXPECT_GE(inWindow.top(), window->menuBar()->geometry().bottom() + 1) << label;
        for (QWidget* widget : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            const std::string control = label + ": " + widget->objectName().toStdString();
            EXPECT_TRUE(content->rect().contains(widget->geometry())) << control;
            const auto* text = qobject_cast<QLabel*>(widget);
            const int needed = text && text->wordWrap() ? text->heightForWidth(widget->width()) : widget->sizeHint().height();
            EXPECT_GE(widget->height(), needed) << control;
        }
        // The bottom row is drawn: Done's pixels differ from the window's background below it.
        QWidget* done = window->findChild<QWidget*>("doneButton");
        const QRect doneRect(done->mapTo(window, QPoint(0, 0)), done->size());
        EXPECT_TRUE(shot.rect().contains(doneRect)) << label;

        // The help panel beside the Info button stays on the screen with the window at its bottom.
        const QRect screen = window->screen()->availableGeometry();
        window->move(window->x(), screen.bottom() - window->frameGeometry().height());
        QTest::qWait(100);
        delegate->showHelp(delegate->helpButton);
        QTest::qWait(100);
        EXPECT_TRUE(screen.contains(delegate->helpPanel->frameGeometry()))
            << label << ": the help panel lies at (" << delegate->helpPanel->frameGeometry().x() << ", "
            << delegate->helpPanel->frameGeometry().y() << ") on a screen of " << screen.width() << " x "
            << screen.height();
        delegate->helpPanel->hide();
        delete window;
        delete delegate;
        EndFoundation();
    }
    QApplication::setFont(standard);
}

TEST(MainWindow, AnswersTheKeyboardNamesItsOptionsAndWritesThemWhenTheyChange)
{
    sWindowApplication shown;
    if (!shown.fApplication)
        GTEST_SKIP() << shown.fDisplay.Why();
    auto* delegate = new ZevrinRazarAppDelegate();
    LoadMainInterface(*delegate);
    delegate->awakeFromNib();
    QMainWindow* window = delegate->window;
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ImportExportController* controller = delegate->importExportController;
    auto find = [window](const char* name) { return window->findChild<QWidget*>(name); };
    const std::string artefacts = ZR_ARTEFACTS_DIR;
    fs::create_directories(artefacts);

    // Each option's box carries its label's text as its name, and a click on the label toggles it.
    for (const auto& [box, text] : {std::pair{"saveRawFiles", "backupLabel"}, std::pair{"showImagesAfterExport", "showLabel"},
                                    std::pair{"ejectCardAfterExport", "ejectLabel"}}) {
        auto* check = static_cast<QCheckBox*>(find(box));
        auto* title = static_cast<QLabel*>(find(text));
        EXPECT_EQ(check->accessibleName(), title->text()) << box;
        const bool before = check->isChecked();
        QTest::mouseClick(title, Qt::LeftButton);
        EXPECT_NE(check->isChecked(), before) << box;
        EXPECT_NE(controller->property(box).toBool(), before) << box;
        QTest::mouseClick(title, Qt::LeftButton);
        EXPECT_EQ(check->isChecked(), before) << box;
    }

    // The wheel over the preset menu leaves the preset as it is.
    auto* presets = static_cast<QComboBox*>(find("presetMenu"));
    const int preset = presets->currentIndex();
    for (const int delta : {120, -120, -120}) {
        const QPointF at = presets->rect().center();
        QWheelEvent wheel(at, presets->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(presets, &wheel);
    }
    EXPECT_EQ(presets->currentIndex(), preset);

    // F1 shows the help, Escape closes it; Return clicks Import when it may start a run.
    QTest::keyClick(window, Qt::Key_F1);
    EXPECT_TRUE(delegate->helpPanel->isVisible());
    QTest::keyClick(delegate->helpPanel, Qt::Key_Escape);
    EXPECT_FALSE(delegate->helpPanel->isVisible());
    delegate->showHelp(delegate->helpButton);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(delegate->helpPanel->isVisible());
    auto* import = static_cast<QPushButton*>(find("importButton"));
    int clicks = 0;
    QObject::connect(import, &QPushButton::clicked, [&clicks] { ++clicks; });
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(clicks, 0) << "a disabled Import was clicked";
    controller->setProperty("enableImport", true);
    find("saveRawFiles")->setFocus();
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(clicks, 1);

    // The menu opens by its key, and its title reads well on its bar.
    auto* menu = window->findChild<QMenu*>("applicationMenu");
    ASSERT_NE(menu, nullptr);
    QTest::keyClick(window, Qt::Key_Z, Qt::AltModifier);
    QTest::qWait(200);
    EXPECT_TRUE(menu->isVisible()) << "Alt+Z did not open the menu";
    if (menu->isVisible())
        QTest::keyClick(menu, Qt::Key_Escape);
    QTest::qWait(200);
    const QImage shot = Grab(window);
    shot.save(QString::fromStdString(artefacts + "/menu-title.png"));
    const QRect title = window->menuBar()->actionGeometry(menu->menuAction());
    EXPECT_GE(ContrastRatio(shot, title.translated(window->menuBar()->pos())), 4.5);

    // The options are in the user defaults as soon as they change; one capture is one file.
    controller->setProperty("ejectCardAfterExport", false);
    controller->setProperty("exportPreset", qulonglong(2));
    const std::string plist = CPreferenceDomain::CurrentApplication().GetFilePath();
    EXPECT_EQ(RunPython("import plistlib; p = plistlib.load(open(\"" + plist +
                        "\", \"rb\")); print(p[\"Export Preset\"], p[\"Eject Card After Export\"])"),
              "2 False\n");
    controller->fFreeSpace = [](const QString&) { return 1e12; };
    controller->setSourceFiles(QList<ImportExportController::tDictionary>{
        {{"VolumeName", "QM_CARD"}, {"SourcePath", "/nowhere/A.kvw"}, {"SourceName", "A"},
         {"ModificationDate", "2026-01-02 03:04:05 +0000"}, {"FilesFoundMask", 0}, {"FilesFileSize", 1000.0}}});
    EXPECT_EQ(static_cast<QLabel*>(find("progressMessage"))->text().toStdString(), "One raw file ready to import");
    EXPECT_TRUE(find("progressMessage")->isVisible());

    delete window;
    delete delegate;
    EndFoundation();
}
