// The scroller drawn from part images and the full-screen window levels, on Qt's offscreen
// platform.
#include "TestHome.h"
#include "UViews.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>

#include <gtest/gtest.h>

#include <memory>

namespace {
// The application object of each test, on the offscreen platform.
class Views : public testing::Test {
protected:
    void SetUp() override
    {
        // Qt chooses its platform when the application object is constructed, so this has to come
        // first.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Qt allows one application object at a time; if one exists already it is used and
        // fApplication stays null.
        if (!QApplication::instance())
            fApplication = std::make_unique<QApplication>(fArgc, fArgv);
    }
    // QApplication keeps references to argc and argv, so they must outlive it. Members are
    // destroyed in reverse order, which is why fApplication is declared last.
    int fArgc = 1;
    // Eleven letters and the terminating zero.
    char fName[12] = "ZevrinRazar";
    char* fArgv[2] = {fName, nullptr};
    std::unique_ptr<QApplication> fApplication;
};

// A style whose scroll bars are overlays.
class COverlayStyle : public QProxyStyle {
public:
    // The proxy style takes ownership of the Fusion style it is given.
    COverlayStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* answer) const override
    {
        // This hint is how a Qt style declares its scroll bars to be overlays; other hints are
        // left to Fusion.
        return hint == SH_ScrollBar_Transient ? 1 : QProxyStyle::styleHint(hint, option, widget, answer);
    }
};
}   // namespace

TEST_F(Views, ScrollerPartsByOrientationWidthAndArrows)
{
    // The vertical rows enclose the limit between the two sets: width 14 still takes the "sbv"
    // parts and 13 the "sbvs" ones, while the arrow names stay the same. Without arrows the end of
    // the track takes the "_na" image.
    const struct {
        Qt::Orientation fOrientation;
        int fWidth;
        bool fArrows;
        const char* fTrackEnd;
        const char* fKnobStart;
        const char* fIncrement;
    } cases[] = {
        {Qt::Horizontal, 200, true, "sbh_right", "sbh_leftknob", "sbh_rightarrow"},
        {Qt::Horizontal, 200, false, "sbh_right_na", "sbh_leftknob", "sbh_rightarrow"},
        {Qt::Vertical, 15, true, "sbv_bottom", "sbv_topknob", "sbv_downarrow"},
        {Qt::Vertical, 14, false, "sbv_bottom_na", "sbv_topknob", "sbv_downarrow"},
        {Qt::Vertical, 13, true, "sbvs_bottom", "sbvs_topknob", "sbv_downarrow"},
        {Qt::Vertical, 11, false, "sbvs_bottom_na", "sbvs_topknob", "sbv_downarrow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fTrackEnd);
        const sScrollerParts parts = ScrollerPartNames(c.fOrientation, c.fWidth, c.fArrows);
        // Track and knob parts are ordered start, middle, end, and the arrows go in pairs, each
        // name followed by its "_act" variant.
        EXPECT_EQ(parts.fTrack[2], c.fTrackEnd);
        EXPECT_EQ(parts.fKnob[0], c.fKnobStart);
        EXPECT_EQ(parts.fArrows[2], c.fIncrement);
        EXPECT_EQ(parts.fArrows[3], QString(c.fIncrement) + "_act");
        // Every part the table names is an image of the application.
        for (const QString* name : {&parts.fTrack[0], &parts.fTrack[1], &parts.fTrack[2], &parts.fKnob[0],
                                    &parts.fKnob[1], &parts.fKnob[2], &parts.fArrows[0], &parts.fArrows[1],
                                    &parts.fArrows[2], &parts.fArrows[3]})
            EXPECT_FALSE(QImage(QString(ZR_RESOURCES_DIR) + "/Images/" + *name + ".png").isNull())
                << name->toStdString();
    }
}

TEST_F(Views, ThreeSlicesPutStartMiddleAndEndInPlace)
{
    auto solid = [](QSize size, QColor colour) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        return image;
    };
    for (const Qt::Orientation orientation : {Qt::Horizontal, Qt::Vertical}) {
        SCOPED_TRACE(orientation == Qt::Horizontal ? "horizontal" : "vertical");
        // Lets one set of positions serve both orientations: they run along x or y, with a
        // thickness of 10 the other way.
        const bool across = orientation == Qt::Horizontal;
        auto size = [across](int length) { return across ? QSize(length, 10) : QSize(10, length); };
        // Samples at 5, halfway through the thickness.
        auto at = [across](const QImage& image, int position) {
            return QColor(across ? image.pixel(position, 5) : image.pixel(5, position));
        };
        // The ends are 8 and 6 long. The middle is a single pixel, so it has to be stretched or
        // repeated to fill the gap.
        const QImage start = solid(size(8), Qt::red), middle = solid(size(1), Qt::green),
                     end = solid(size(6), Qt::blue);
        QImage canvas(size(44), QImage::Format_RGB32);
        canvas.fill(Qt::black);
        {
            // The inner block ends the painter before the pixels are read.
            QPainter painter(&canvas);
            // The rectangle is 40 long and starts at 2 along the tested direction; for the
            // vertical case the translation turns (2, 0) into (0, 2).
            DrawThreeSlices(painter, orientation, start, middle, end, QRect(QPoint(2, 0), size(40)).translated(across ? 0 : -2, across ? 0 : 2));
        }
        // The rectangle covers positions 2 to 41: red 2 to 9, blue 36 to 41, and green the 26
        // between. Positions 1 and 42 lie just outside and must stay black.
        EXPECT_EQ(at(canvas, 1), QColor(Qt::black));
        EXPECT_EQ(at(canvas, 2), QColor(Qt::red));
        EXPECT_EQ(at(canvas, 9), QColor(Qt::red));
        EXPECT_EQ(at(canvas, 10), QColor(Qt::green));
        EXPECT_EQ(at(canvas, 35), QColor(Qt::green));
        EXPECT_EQ(at(canvas, 36), QColor(Qt::blue));
        EXPECT_EQ(at(canvas, 41), QColor(Qt::blue));
        EXPECT_EQ(at(canvas, 42), QColor(Qt::black));

        // Shorter than its two ends: no middle at all.
        QImage shorter(size(12), QImage::Format_RGB32);
        // The ends need 8 + 6 = 14, but the length here is 12.
        shorter.fill(Qt::black);
        {
            QPainter painter(&shorter);
            DrawThreeSlices(painter, orientation, start, middle, end, QRect(QPoint(0, 0), size(12)));
        }
        for (int position = 0; position < 12; ++position)
            EXPECT_NE(at(shorter, position), QColor(Qt::green)) << position;
    }
}

TEST_F(Views, OverlayScrollersDrawATranslucentRoundedKnob)
{
    // Declared before the scroller so that it outlives it, since setStyle does not take ownership.
    COverlayStyle style;
    CustomScroller scroller(Qt::Horizontal);
    scroller.setStyle(&style);
    scroller.setRange(0, 100);
    scroller.setPageStep(50);
    scroller.resize(200, 15);
    QImage canvas(scroller.size(), QImage::Format_RGB32);
    canvas.fill(Qt::black);
    // Without the DrawWindowBackground flag the black canvas stays underneath, and the expected
    // colours count on that.
    scroller.render(&canvas, QPoint(), QRegion(), QWidget::DrawChildren);
    QStyleOptionSlider option;
    // Repeats the scroller's orientation, range and position, so that the style works out the same
    // knob rectangle as the one drawn.
    option.initFrom(&scroller);
    option.orientation = Qt::Horizontal;
    option.minimum = 0, option.maximum = 100, option.pageStep = 50, option.sliderPosition = 0;
    const QRect knob = style.subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &scroller);
    ASSERT_FALSE(knob.isEmpty());
    // Over black: the slot white 0.6 at half opacity, the knob white 0.92 at half opacity on it.
    const int slot = qRound(0.6 * 255 * 0.5);
    // With these numbers the slot is 76.5, rounded to 77, and the knob is 38.5 + 117.3 = 155.8,
    // rounded to 156.
    const int inside = qRound(slot * 0.5 + 0.92 * 255 * 0.5);
    EXPECT_NEAR(qRed(canvas.pixel(knob.center())), inside, 3);
    // Looks 20 pixels right of the knob, but no further than 198 to stay inside the 200 wide
    // canvas.
    EXPECT_NEAR(qRed(canvas.pixel(std::min(knob.right() + 20, 198), 7)), slot, 3);
}

TEST_F(Views, FullScreenModeLiftsWindowsAboveTheShield)
{
    QWidget window;
    SetWindowLevel(&window, 5);
    FullScreenManager manager;
    // The mode is static and not tied to the manager object, so the test sets its starting state
    // itself.
    FullScreenManager::setNormalScreenMode();
    EXPECT_FALSE(FullScreenManager::fullScreenMode());
    // Outside full-screen mode this leaves the level alone, so the 5 set above remains.
    manager.adaptWindowToFullScreenMode(&window);
    EXPECT_EQ(WindowLevel(&window), 5);
    FullScreenManager::adaptWindowToScreenMode(&window, kNormalWindowLevel);
    EXPECT_EQ(WindowLevel(&window), kNormalWindowLevel);
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    FullScreenManager::setFullScreenMode();
    EXPECT_TRUE(FullScreenManager::fullScreenMode());
    manager.adaptWindowToFullScreenMode(&window);
    EXPECT_EQ(WindowLevel(&window), kShieldingWindowLevel + 1);
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // In full-screen mode the level passed in gives way to the one above the shield; the same call
    // with 3 takes effect once the mode is normal again.
    FullScreenManager::adaptWindowToScreenMode(&window, 3);
    EXPECT_EQ(WindowLevel(&window), kShieldingWindowLevel + 1);
    QWidget shield;
    // The shield sits exactly one level below the lifted windows, so it does not cover them.
    FullScreenManager::makeShieldWindow(&shield);
    EXPECT_EQ(WindowLevel(&shield), kShieldingWindowLevel);
    FullScreenManager::setNormalScreenMode();
    FullScreenManager::adaptWindowToScreenMode(&window, 3);
    EXPECT_EQ(WindowLevel(&window), 3);
}

TEST_F(Views, AboutViewDrawsItsPictureAndEitherButtonClosesItsPanel)
{
    AboutPanel panel(QRect(0, 0, 120, 80));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(AboutPanel::canBecomeKeyWindow());
    EXPECT_TRUE(AboutPanel::canBecomeMainWindow());
    EXPECT_EQ(panel.size(), QSize(120, 80));
    // The panel is the parent and deletes the view.
    auto* view = new AboutView(&panel);
    ASSERT_FALSE(view->image().isNull());
    view->setGeometry(0, 0, 120, 80);

    // The whole picture, at its own size and scaled into a smaller view (compared on average
    // there: two smooth scalings differ at sharp edges).
    for (const QSize size : {view->image().size(), QSize(120, 80)}) {
        view->resize(size);
        QImage drawn(size, QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        view->render(&drawn);
        const QImage wanted = view->image().scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                  .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        int worst = 0;
        double sum = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                // Compares grey values, which merge the colour channels into one difference per
                // pixel.
                const int difference = std::abs(qGray(drawn.pixel(x, y)) - qGray(wanted.pixel(x, y)));
                worst = std::max(worst, difference);
                sum += difference;
            }
        // At its own size the picture is not scaled, so each pixel must match within 1. For the
        // smaller view just the average is limited, to 3 grey levels.
        if (size == view->image().size())
            EXPECT_LE(worst, 1);
        EXPECT_LE(sum / (size.width() * size.height()), 3.0) << size.width();
    }

    // A middle click leaves the panel; a left or a right click closes it.
    const std::pair<Qt::MouseButton, bool> clicks[] = {
        {Qt::MiddleButton, true}, {Qt::LeftButton, false}, {Qt::RightButton, false}};
    for (const auto& [button, stays] : clicks) {
        // Shown again for each click, because the left click before the last round has closed it.
        panel.show();
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(30, 30), QPointF(30, 30), button, button, Qt::NoModifier);
        // sendEvent delivers at once, so the panel's state can be read on the next line.
        QCoreApplication::sendEvent(view, &press);
        EXPECT_EQ(panel.isVisible(), stays) << button;
    }
}
