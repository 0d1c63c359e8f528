#include "UMainWindow.h"

#include "UFileSystemController.h"
#include "UImportExportController.h"
#include "UPlatformStrings.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UViews.h"
#include "UXdgFolders.h"
#include "UZevrinRazarAppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaProperty>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <utility>

namespace {

// Calls its action whenever a property of its source changes (and once at once).
class CPropertyBinding : public QObject {
    Q_OBJECT
public:
    CPropertyBinding(QObject* source, const char* property, QObject* owner, std::function<void(const QVariant&)> apply)
        : QObject(owner), fSource(source), fProperty(property), fApply(std::move(apply))
    {
        const QMetaObject* meta = source->metaObject();
        const QMetaProperty metaProperty = meta->property(meta->indexOfProperty(property));
        connect(source, metaProperty.notifySignal(), this, metaObject()->method(metaObject()->indexOfSlot("changed()")));
        changed();
    }
public slots:
    void changed() { fApply(fSource->property(fProperty)); }

private:
    QObject* fSource;
    const char* fProperty;
    std::function<void(const QVariant&)> fApply;
};

// A sheet: modal to its parent window, its top edge against the top of the window's content,
// centred across it.
class CSheet : public QDialog {
public:
    using QDialog::QDialog;

protected:
    void showEvent(QShowEvent* event) override
    {
        if (auto* window = qobject_cast<QMainWindow*>(parentWidget())) {
            const QWidget* content = window->centralWidget() ? window->centralWidget() : window;
            const QPoint top = content->mapToGlobal(QPoint(0, 0));
            move(top.x() + (content->width() - width()) / 2, top.y());
        }
        QDialog::showEvent(event);
    }
};

// A panel centred on its screen.
class CCentredPanel : public QDialog {
public:
    using QDialog::QDialog;

protected:
    void showEvent(QShowEvent* event) override
    {
        if (QScreen* shown = screen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(shown->availableGeometry().center());
            move(frame.topLeft());
        }
        QDialog::showEvent(event);
    }
};

enum eKind { kLabel, kField, kButton, kCheckBox, kPopUp, kProgress };

// The window's controls: object name, kind, frame in points from the top left, and the
// controller property its title shows.
struct sControl {
    const char* fName;
    eKind fKind;
    int fX, fY, fWidth, fHeight;
    const char* fTitleProperty;
};
constexpr sControl kControls[] = {
    {"destinationField", kField, 20, 24, 420, 24, nullptr},
    {"chooseButton", kButton, 450, 22, 90, 28, nullptr},
    {"cardInfo", kLabel, 20, 66, 520, 22, "cardInfo"},
    {"instructionLabel", kLabel, 20, 94, 520, 44, "instructionLabel"},
    {"imageFormatLabel", kLabel, 20, 150, 120, 24, "imageFormatTitle"},
    {"presetMenu", kPopUp, 150, 148, 220, 28, nullptr},
    // At the window's margin on a row of its own, moving right only when the format label gets
    // wider (see LoadMainInterface): moved left with a narrower label it left the window.
    {"sizeRequired", kLabel, 20, 184, 520, 22, "sizeRequiredTitle"},
    {"saveRawFiles", kCheckBox, 20, 214, 22, 22, nullptr},
    {"backupLabel", kLabel, 46, 214, 300, 22, "backupCheckboxTitle"},
    {"showImagesAfterExport", kCheckBox, 20, 240, 22, 22, nullptr},
    {"showLabel", kLabel, 46, 240, 300, 22, "showCheckboxTitle"},
    {"ejectCardAfterExport", kCheckBox, 20, 266, 22, 22, nullptr},
    {"ejectLabel", kLabel, 46, 266, 300, 22, "ejectCheckboxTitle"},
    {"progressBar", kProgress, 20, 300, 520, 18, nullptr},
    {"progressMessage", kLabel, 20, 322, 520, 22, "progressMessage"},
    {"infoButton", kButton, 20, 352, 80, 28, "infoButtonTitle"},
    {"optionsButton", kButton, 110, 352, 90, 28, nullptr},
    {"doneButton", kButton, 330, 352, 100, 28, "doneButtonTitle"},
    {"importButton", kButton, 440, 352, 100, 28, "importButtonTitle"},
};

// The options sheet: the card's auto-launch setting, OK and Cancel.
constexpr sControl kOptionsControls[] = {
    {"autoLaunchExplanation", kLabel, 20, 16, 380, 40, nullptr},
    {"autoLaunchOption", kCheckBox, 20, 62, 380, 24, "autoLaunchButtonTitle"},
    {"optionsCancel", kButton, 200, 104, 96, 28, nullptr},
    {"optionsOK", kButton, 304, 104, 96, 28, nullptr},
};
constexpr QSize kOptionsSize(420, 148);

// The auto-launch question after a run: the question, "don't ask again", OK and Cancel.
constexpr sControl kAutoLaunchControls[] = {
    {"autoLaunchQuestion", kLabel, 20, 16, 400, 58, nullptr},
    {"dontAskAgain", kCheckBox, 20, 80, 400, 24, nullptr},
    {"autoLaunchCancel", kButton, 220, 120, 96, 28, nullptr},
    {"autoLaunchOK", kButton, 324, 120, 96, 28, nullptr},
};
constexpr QSize kAutoLaunchSize(440, 164);

QWidget* MakeControl(const sControl& c, QWidget* parent, ImportExportController* controller)
{
    QWidget* widget = nullptr;
    switch (c.fKind) {
    case kLabel: {
        auto* label = new QLabel(parent);
        label->setWordWrap(true);
        widget = label;
        break;
    }
    case kField: {
        auto* field = new QLineEdit(parent);
        field->setReadOnly(true);
        widget = field;
        break;
    }
    case kButton: widget = new QPushButton(parent); break;
    case kCheckBox: widget = new QCheckBox(parent); break;
    case kPopUp: widget = new QComboBox(parent); break;
    case kProgress: {
        auto* bar = new QProgressBar(parent);
        bar->setRange(0, 1000);
        bar->setTextVisible(false);
        widget = bar;
        break;
    }
    }
    widget->setObjectName(c.fName);
    widget->setGeometry(c.fX, c.fY, c.fWidth, c.fHeight);
    if (c.fTitleProperty) {
        new CPropertyBinding(controller, c.fTitleProperty, widget, [widget](const QVariant& value) {
            if (auto* label = qobject_cast<QLabel*>(widget))
                label->setText(value.toString());
            else if (auto* button = qobject_cast<QAbstractButton*>(widget))
                button->setText(value.toString());
        });
    }
    return widget;
}

// A check box that shows a boolean property of the controller and sets it when clicked.
void BindCheckBox(QCheckBox* box, ImportExportController* controller, const char* property)
{
    new CPropertyBinding(controller, property, box, [box](const QVariant& value) { box->setChecked(value.toBool()); });
    QObject::connect(box, &QCheckBox::toggled, controller,
                     [controller, property](bool on) { controller->setProperty(property, on); });
}

// A dialog of the given size with its controls; its OK button ends it with 1, Cancel with 0.
template <class tDialog, size_t N>
QDialog* MakePanel(const char* name, QSize size, const sControl (&controls)[N], QWidget* window,
                   ImportExportController* controller, const char* ok, const char* cancel)
{
    auto* panel = new tDialog(window);
    panel->setObjectName(name);
    panel->setWindowTitle(BundleName());
    panel->setFixedSize(size);
    for (const sControl& c : controls)
        MakeControl(c, panel, controller);
    auto* okButton = panel->template findChild<QPushButton*>(ok);
    auto* cancelButton = panel->template findChild<QPushButton*>(cancel);
    okButton->setText(LocalizedNSString("Button", 0));
    okButton->setDefault(true);
    cancelButton->setText(LocalizedNSString("Button", 1));
    QObject::connect(okButton, &QPushButton::clicked, panel, &QDialog::accept);
    QObject::connect(cancelButton, &QPushButton::clicked, panel, &QDialog::reject);
    return panel;
}

// Swallows the mouse wheel over a control: a setting changes only by a click or the keyboard,
// never as the pointer passes over it on the way to scroll something else.
class CWheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Wheel) {
            event->accept();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

// A check box's text beside it: a click on the text toggles the box, as a click on a check box's
// own text does.
class CLabelClick : public QObject {
public:
    CLabelClick(QAbstractButton* box, QObject* parent) : QObject(parent), fBox(box) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && fBox->isEnabled()) {
            fBox->click();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QAbstractButton* fBox;
};

// Every control that shapes a run (the preset menu, the capture folder's Choose button, the three
// options) is enabled only while no run goes on, and no wheel changes it in passing.
void LockWhileRunning(QWidget* control, ImportExportController* controller)
{
    new CPropertyBinding(controller, "enableSettings", control,
                         [control](const QVariant& value) { control->setEnabled(value.toBool()); });
    control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(new CWheelGuard(control));
}

// The rows of the window's table laid out for the texts they hold: a row whose control needs
// more height than the table gives (a larger font, a longer text) grows, and the rows below it
// move down by as much. The content takes the height of its last row plus the table's bottom
// margin.
void FitRowsToTexts(QWidget* content)
{
    int tableBottom = 0;
    for (const sControl& c : kControls)
        tableBottom = std::max(tableBottom, c.fY + c.fHeight);
    const int bottomMargin = kMainWindowHeight - tableBottom;
    std::vector<int> rows;
    for (const sControl& c : kControls)
        if (std::find(rows.begin(), rows.end(), c.fY) == rows.end())
            rows.push_back(c.fY);
    std::sort(rows.begin(), rows.end());
    int shift = 0, bottom = 0;
    for (const int row : rows) {
        int growth = 0;
        for (const sControl& c : kControls) {
            if (c.fY != row)
                continue;
            QWidget* widget = content->findChild<QWidget*>(c.fName);
            const auto* label = qobject_cast<QLabel*>(widget);
            const int needed = label && label->wordWrap() ? label->heightForWidth(widget->width())
                                                          : widget->sizeHint().height();
            growth = std::max(growth, needed - c.fHeight);
        }
        for (const sControl& c : kControls) {
            if (c.fY != row)
                continue;
            QWidget* widget = content->findChild<QWidget*>(c.fName);
            // A control keeps its place in the row, centred in the room the row got.
            const int height = std::max(c.fHeight, widget->sizeHint().height());
            widget->setGeometry(widget->x(), c.fY + shift + (c.fHeight + growth - height) / 2, widget->width(),
                                qobject_cast<QLabel*>(widget) ? c.fHeight + growth : height);
            bottom = std::max(bottom, widget->geometry().bottom() + 1);
        }
        shift += growth;
    }
    content->setFixedSize(kMainWindowWidth, std::max(kMainWindowHeight, bottom + bottomMargin));
}

// The check box takes its label's text as its accessible name, and a click on the label toggles it.
void NameCheckBoxByItsLabel(QCheckBox* box, QLabel* label, ImportExportController* controller, const char* title)
{
    label->setBuddy(box);
    label->installEventFilter(new CLabelClick(box, label));
    new CPropertyBinding(controller, title, box, [box](const QVariant& value) { box->setAccessibleName(value.toString()); });
}

// The menu bar on a plain background of the desktop's own colours, not on the window's artwork,
// where its title could hardly be read.
void MakeMenuReadable(QMainWindow* window)
{
    QMenuBar* bar = window->menuBar();
    const QPalette standard = bar->style()->standardPalette();
    QPalette palette = bar->palette();
    for (const QPalette::ColorRole role : {QPalette::Window, QPalette::WindowText, QPalette::Button,
                                           QPalette::ButtonText, QPalette::Highlight, QPalette::HighlightedText})
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, role, standard.color(group, role));
    bar->setPalette(palette);
    bar->setAutoFillBackground(true);
}

// The window's keys: Return clicks the focused button, else Import when it may start a run;
// Escape cancels the run, or else closes the help panel (which closes on its own Escape too).
class CWindowKeys : public QObject {
public:
    CWindowKeys(ZevrinRazarAppDelegate& delegate, QObject* parent) : QObject(parent), fDelegate(delegate) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const int key = static_cast<QKeyEvent*>(event)->key();
        ImportExportController* controller = fDelegate.importExportController;
        if (watched == fDelegate.helpPanel) {
            if (key != Qt::Key_Escape)
                return false;
            fDelegate.helpPanel->hide();
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
            auto* import = fDelegate.window->findChild<QPushButton*>("importButton");
            QPushButton* target = focused && focused->window() == fDelegate.window ? focused : import;
            if (target && target->isEnabled() && target->isVisible())
                target->click();
            return true;
        }
        if (key == Qt::Key_Escape) {
            if (controller && !controller->fEnableSettings)
                controller->cancel(controller);
            else if (fDelegate.helpPanel && fDelegate.helpPanel->isVisible())
                fDelegate.helpPanel->hide();
            return true;
        }
        return false;
    }

private:
    ZevrinRazarAppDelegate& fDelegate;
};

void AddWindowKeys(ZevrinRazarAppDelegate& delegate)
{
    auto* keys = new CWindowKeys(delegate, delegate.window);
    delegate.window->installEventFilter(keys);
    if (delegate.helpPanel)
        delegate.helpPanel->installEventFilter(keys);
    // A focused button is clicked by Return as well as by Space.
    for (QPushButton* button : delegate.window->findChildren<QPushButton*>())
        button->setAutoDefault(true);
}

// The four options are written to the user defaults as soon as they change, so that a session's
// choices outlive a crash; quitting writes them once more.
void SaveOptionsWhenChanged(ImportExportController* controller)
{
    auto save = [controller] {
        CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
        defaults.SetValue("Export Preset", CPlistValue::UnsignedInteger(controller->fExportPreset));
        defaults.SetValue("Save Raw Files", CPlistValue::Boolean(controller->fSaveRawFiles));
        defaults.SetValue("Show Images After Export", CPlistValue::Boolean(controller->fShowImagesAfterExport));
        defaults.SetValue("Eject Card After Export", CPlistValue::Boolean(controller->fEjectCardAfterExport));
        defaults.Synchronize();
    };
    for (auto signal : {&ImportExportController::exportPresetChanged, &ImportExportController::saveRawFilesChanged,
                        &ImportExportController::showImagesAfterExportChanged,
                        &ImportExportController::ejectCardAfterExportChanged})
        QObject::connect(controller, signal, controller, save);
}

}   // namespace

void LoadMainInterface(ZevrinRazarAppDelegate& delegate)
{
    auto* controller = new ImportExportController();
    auto* fileSystem = new FileSystemController();
    controller->setParent(&delegate);
    fileSystem->setParent(&delegate);
    delegate.importExportController = controller;
    delegate.fileSystemController = fileSystem;

    auto* window = new QMainWindow();
    window->setObjectName("mainWindow");
    window->setWindowTitle(BundleName());
    // The icon the desktop entry names, for the window manager's task list.
    window->setWindowIcon(QIcon(QString::fromStdString(XdgFolders::Resources()) +
                                "/Icons/hicolor/128x128/apps/com.zevrin.Razar.png"));
    auto* content = new MainView(window);
    content->setObjectName("mainView");
    content->setFixedSize(kMainWindowWidth, kMainWindowHeight);
    window->setCentralWidget(content);
    delegate.window = window;

    const QColor labelColor = QColor::fromRgbF(0.88f, 0.88f, 0.88f, 1.0f);
    for (const sControl& c : kControls) {
        QWidget* widget = MakeControl(c, content, controller);
        if (c.fKind == kLabel) {
            QPalette palette = widget->palette();
            palette.setColor(QPalette::WindowText, labelColor);
            widget->setPalette(palette);
        }
    }
    auto child = [content](const char* name) { return content->findChild<QWidget*>(name); };

    // The option labels fitted to their texts on one line, each check box ending where its label
    // ends; the preset menu and the size line move right by the format label's change of width.
    // The size line starts at the window's margin on a row of its own: a label that shrinks
    // leaves it there, where moving it left would cut its text off at the window's edge.
    for (const char* name : {"backupLabel", "showLabel", "ejectLabel", "imageFormatLabel"})
        static_cast<QLabel*>(child(name))->setWordWrap(false);
    for (const auto& [box, label] : {std::pair{"saveRawFiles", "backupLabel"}, std::pair{"showImagesAfterExport", "showLabel"},
                                     std::pair{"ejectCardAfterExport", "ejectLabel"}}) {
        ImportExportController::adjustLabelToTextLength(child(label));
        ImportExportController::adjustCheckboxLengthTolabelLength(child(box), child(label));
    }
    const int32_t formatGrowth = ImportExportController::adjustLabelToTextLength(child("imageFormatLabel"));
    child("presetMenu")->move(child("presetMenu")->x() + formatGrowth, child("presetMenu")->y());
    child("sizeRequired")->move(child("sizeRequired")->x() + std::max(0, formatGrowth), child("sizeRequired")->y());
    FitRowsToTexts(content);

    // The destination and its Choose button.
    auto* destination = static_cast<QLineEdit*>(child("destinationField"));
    new CPropertyBinding(fileSystem, "destination", destination,
                         [destination](const QVariant& value) { destination->setText(value.toString()); });
    auto* choose = static_cast<QPushButton*>(child("chooseButton"));
    choose->setText(LocalizedNSString("DialogMessage", 0));
    fileSystem->importDelegate = controller;
    fileSystem->setMainWindow(window);
    fileSystem->_destinationField = destination;
    fileSystem->_chooseDestinationButton = choose;
    QObject::connect(choose, &QPushButton::clicked, fileSystem, [fileSystem, choose] { fileSystem->selectCaptureDestination(choose); });
    LockWhileRunning(choose, controller);

    // The preset menu, titled by tag, bound to the export preset.
    auto* presets = static_cast<QComboBox*>(child("presetMenu"));
    const QStringList titles = ImportExportController::PresetMenuTitles();
    for (int tag = 0; tag < titles.size(); ++tag)
        presets->addItem(titles[tag], tag);
    new CPropertyBinding(controller, "exportPreset", presets, [presets](const QVariant& value) {
        const int index = presets->findData(int(value.toULongLong() < 3 ? value.toULongLong() : 3));
        presets->setCurrentIndex(index);
    });
    QObject::connect(presets, &QComboBox::currentIndexChanged, controller, [controller, presets](int index) {
        if (index >= 0)
            controller->setProperty("exportPreset", qulonglong(presets->itemData(index).toInt()));
    });
    LockWhileRunning(presets, controller);
    // Once the preset is taken: the card's captures not yet exported with it.
    QObject::connect(presets, &QComboBox::currentIndexChanged, fileSystem, [fileSystem, presets](int index) {
        if (index >= 0)
            fileSystem->exportPresetChanged(presets);
    });

    // The three options.
    struct sOption {
        const char* fBox;
        const char* fLabel;
        const char* fTitle;
    };
    for (const sOption& option : {sOption{"saveRawFiles", "backupLabel", "backupCheckboxTitle"},
                                  sOption{"showImagesAfterExport", "showLabel", "showCheckboxTitle"},
                                  sOption{"ejectCardAfterExport", "ejectLabel", "ejectCheckboxTitle"}}) {
        auto* box = static_cast<QCheckBox*>(child(option.fBox));
        BindCheckBox(box, controller, option.fBox);
        LockWhileRunning(box, controller);
        NameCheckBoxByItsLabel(box, static_cast<QLabel*>(child(option.fLabel)), controller, option.fTitle);
    }

    // Import enabled when the controller says so; the progress bar only during a run.
    QWidget* import = child("importButton");
    new CPropertyBinding(controller, "enableImport", import,
                         [import](const QVariant& value) { import->setEnabled(value.toBool()); });
    auto* bar = static_cast<QProgressBar*>(child("progressBar"));
    new CPropertyBinding(controller, "progressValue", bar,
                         [bar](const QVariant& value) { bar->setValue(int(value.toDouble())); });
    QWidget* message = child("progressMessage");
    // The status line stays when the run ends: its final count and status are read after it.
    new CPropertyBinding(controller, "running", bar, [bar](const QVariant& value) { bar->setVisible(value.toBool()); });
    new CPropertyBinding(controller, "progressMessage", message,
                         [message](const QVariant& value) { message->setVisible(!value.toString().isEmpty()); });
    child("optionsButton")->setVisible(false);
    // Import starts a run; Done cancels it, or quits when none goes on.
    controller->fileSystemController = fileSystem;
    QObject::connect(static_cast<QPushButton*>(import), &QPushButton::clicked, controller,
                     [controller, import] { controller->importFromCFCard(import); });
    QObject::connect(static_cast<QPushButton*>(child("doneButton")), &QPushButton::clicked, controller,
                     [controller](bool) { controller->cancel(controller); });
    QObject::connect(controller, &ImportExportController::terminateRequested, &delegate,
                     [&delegate] { delegate.terminate(); }, Qt::QueuedConnection);

    // The help panel beside the info button.
    auto* help = new QWidget(window, Qt::Tool);
    help->setObjectName("helpPanel");
    help->resize(420, 360);
    auto* helpText = new QTextBrowser(help);
    helpText->setObjectName("helpText");
    helpText->setVerticalScrollBar(new CustomScroller(Qt::Vertical, helpText));
    helpText->setHorizontalScrollBar(new CustomScroller(Qt::Horizontal, helpText));
    (new QVBoxLayout(help))->addWidget(helpText);
    delegate.helpPanel = help;
    delegate.helpText = helpText;
    delegate.helpButton = child("infoButton");
    QObject::connect(static_cast<QPushButton*>(child("infoButton")), &QPushButton::clicked, &delegate,
                     [&delegate] { delegate.showHelp(delegate.helpButton); });

    // The About window: its content view is the picture, which the About panel takes over.
    auto* about = new QWidget(window, Qt::Tool);
    about->setObjectName("aboutWindow");
    auto* picture = new AboutView(about);
    picture->setObjectName("aboutView");
    about->resize(picture->size());
    delegate.aboutWindow = about;

    // The options sheet on the main window: the card's auto-launch setting, shown and enabled as
    // the controller says.
    QDialog* options = MakePanel<CSheet>("optionsPanel", kOptionsSize, kOptionsControls, window, controller,
                                         "optionsOK", "optionsCancel");
    options->setWindowModality(Qt::WindowModal);
    options->setWindowFlag(Qt::Sheet);
    static_cast<QLabel*>(options->findChild<QWidget*>("autoLaunchExplanation"))
        ->setText("Start " + BundleName() + " by itself whenever this card is inserted.");
    auto* autoLaunchOption = options->findChild<QCheckBox*>("autoLaunchOption");
    BindCheckBox(autoLaunchOption, controller, "autoLaunchOptionOn");
    new CPropertyBinding(controller, "enableAutoLaunch", autoLaunchOption, [autoLaunchOption](const QVariant& value) {
        autoLaunchOption->setEnabled(value.toBool());
    });
    controller->optionsPanel = options;

    // The auto-launch question, centred on the screen and modal to the application.
    QDialog* autoLaunch = MakePanel<CCentredPanel>("autoLaunchPanel", kAutoLaunchSize, kAutoLaunchControls, window,
                                                   controller, "autoLaunchOK", "autoLaunchCancel");
    autoLaunch->setWindowModality(Qt::ApplicationModal);
    static_cast<QLabel*>(autoLaunch->findChild<QWidget*>("autoLaunchQuestion"))
        ->setText("Should " + BundleName() + " start by itself whenever this card is inserted?");
    auto* dontAskAgain = autoLaunch->findChild<QCheckBox*>("dontAskAgain");
    dontAskAgain->setText("Don't ask again for this card");
    BindCheckBox(dontAskAgain, controller, "dontAskAgain");
    controller->autoLaunchPanel = autoLaunch;
    fileSystem->awakeFromNib();

    // The menu: Info, the hidden About item with its separator, Quit.
    QMenu* menu = window->menuBar()->addMenu("&" + BundleName());
    menu->setObjectName("applicationMenu");
    delegate.aboutItem = menu->addAction("About " + BundleName());
    delegate.aboutItem->setObjectName("aboutItem");
    QObject::connect(delegate.aboutItem, &QAction::triggered, &delegate, [&delegate] { delegate.showAboutWindow(&delegate); });
    delegate.aboutSeparatorItem = menu->addSeparator();
    QAction* info = menu->addAction(LocalizedNSString("Razar", 11));
    info->setObjectName("infoItem");
    info->setShortcut(QKeySequence(Qt::Key_F1));
    QObject::connect(info, &QAction::triggered, &delegate, [&delegate] { delegate.showHelp(delegate.helpButton); });
    QAction* quit = menu->addAction("Quit " + BundleName());
    quit->setObjectName("quitItem");
    quit->setShortcut(QKeySequence::Quit);
    QObject::connect(quit, &QAction::triggered, &delegate, [&delegate] { delegate.terminate(); },
                     Qt::QueuedConnection);
    MakeMenuReadable(window);
    SaveOptionsWhenChanged(controller);
    AddWindowKeys(delegate);
    // The menu exists now: the window is as high as its menu bar and laid-out content.
    window->setFixedSize(content->width(), content->height() + window->menuBar()->sizeHint().height());
}

#include "UMainWindow.moc"
