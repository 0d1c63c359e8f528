/*
 * CustomScroller leaves the geometry of knob and arrows to the widget style and only does the
 * painting. Its first paint in the non-overlay form loads ten images under the names
 * ScrollerPartNames picks, and DrawThreeSlices then lays out the track and the knob from them. The
 * pictures of the scroller, the About view and the main view come from the Images folder under
 * XdgFolders::Resources(). FullScreenManager holds one flag for the whole process; changing it
 * moves no window, so windows follow only when an adapt call passes them to SetWindowLevel.
 */
#include "UViews.h"

#include "UXdgFolders.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QVariant>
#include <QWidget>

#include <atomic>

sScrollerParts ScrollerPartNames(Qt::Orientation orientation, int width, bool hasArrows)
{
    sScrollerParts parts;
    if (orientation == Qt::Horizontal) {
        parts = {{"sbh_left", "sbh_mid", hasArrows ? "sbh_right" : "sbh_right_na"},
                 {"sbh_leftknob", "sbh_midknob", "sbh_rightknob"},
                 {"sbh_leftarrow", "sbh_leftarrow_act", "sbh_rightarrow", "sbh_rightarrow_act"}};
    } else {
        // Width 13 gives "sbvs_top", width 14 "sbv_top". The arrows have no small set, and a
        // horizontal scroller ignores the width.
        const QString prefix = width > 13 ? "sbv_" : "sbvs_";
        parts = {{prefix + "top", prefix + "mid", prefix + (hasArrows ? "bottom" : "bottom_na")},
                 {prefix + "topknob", prefix + "midknob", prefix + "bottomknob"},
                 {"sbv_uparrow", "sbv_uparrow_act", "sbv_downarrow", "sbv_downarrow_act"}};
    }
    return parts;
}

void DrawThreeSlices(QPainter& painter, Qt::Orientation orientation, const QImage& start, const QImage& middle,
                     const QImage& end, const QRect& rect)
{
    if (orientation == Qt::Horizontal) {
        painter.drawImage(QRect(rect.x(), rect.y(), start.width(), rect.height()), start);
        // In a rectangle 100 wide with ends of 10 and 12, the middle gets 78 from x + 10 and the
        // end starts at x + 88. At 20 wide the middle would be -2 and is skipped; the end, drawn
        // last, covers 2 pixels of the start.
        const int middleWidth = rect.width() - start.width() - end.width();
        if (middleWidth > 0)
            painter.drawImage(QRect(rect.x() + start.width(), rect.y(), middleWidth, rect.height()), middle);
        painter.drawImage(QRect(rect.x() + rect.width() - end.width(), rect.y(), end.width(), rect.height()), end);
    } else {
        painter.drawImage(QRect(rect.x(), rect.y(), rect.width(), start.height()), start);
        const int middleHeight = rect.height() - start.height() - end.height();
        if (middleHeight > 0)
            painter.drawImage(QRect(rect.x(), rect.y() + start.height(), rect.width(), middleHeight), middle);
        painter.drawImage(QRect(rect.x(), rect.y() + rect.height() - end.height(), rect.width(), end.height()), end);
    }
}

CustomScroller::CustomScroller(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent)
{
}

void CustomScroller::LoadParts()
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    // The style answers with an empty rectangle for the add-line arrow when it shows no arrows,
    // and this picks the matching end of the track.
    const bool hasArrows =
        !style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, this).isEmpty();
    fParts = ScrollerPartNames(orientation(), width(), hasArrows);
    const QString folder = QString::fromStdString(XdgFolders::Resources()) + "/Images/";
    // The order here fixes the indexes paintEvent uses: 0 to 2 track, 3 to 5 knob, 6 to 9 arrows.
    // Keep both in step.
    const QString* names[10] = {&fParts.fTrack[0], &fParts.fTrack[1], &fParts.fTrack[2], &fParts.fKnob[0],
                                &fParts.fKnob[1],  &fParts.fKnob[2],  &fParts.fArrows[0], &fParts.fArrows[1],
                                &fParts.fArrows[2], &fParts.fArrows[3]};
    for (int i = 0; i < 10; ++i)
        fImages[i] = QImage(folder + *names[i] + ".png");
    // Set even when a file could not be read: that image stays null and draws nothing, and the
    // disk is not asked again at each paint.
    fLoaded = true;
}

void CustomScroller::DrawOverlayKnob(QPainter& painter, const QRectF& knob)
{
    QPainterPath path;
    path.addRoundedRect(knob, 3.0, 3.0);
    // The saved state keeps the opacity and the antialiasing from leaking into what the caller
    // draws next.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(0.5);
    painter.fillPath(path, QColor::fromRgbF(0.92f, 0.92f, 0.92f));
    painter.strokePath(path, QPen(QColor::fromRgbF(0.2f, 0.2f, 0.2f)));
    painter.restore();
}

void CustomScroller::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect knob = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    // This form returns before LoadParts, so a scroller that stays an overlay reads no image
    // files.
    if (style()->styleHint(QStyle::SH_ScrollBar_Transient, &option, this)) {
        // The overlay form: a translucent slot and knob.
        QPainterPath slot;
        slot.addRoundedRect(QRectF(rect()), 3.0, 3.0);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(0.5);
        painter.fillPath(slot, QColor::fromRgbF(0.6f, 0.6f, 0.6f));
        painter.restore();
        DrawOverlayKnob(painter, QRectF(knob));
        return;
    }
    if (!fLoaded)
        LoadParts();
    DrawThreeSlices(painter, orientation(), fImages[0], fImages[1], fImages[2], rect());
    DrawThreeSlices(painter, orientation(), fImages[3], fImages[4], fImages[5], knob);
    // The arrows at their own size, centred in their parts.
    const QStyle::SubControl arrows[2] = {QStyle::SC_ScrollBarSubLine, QStyle::SC_ScrollBarAddLine};
    for (int i = 0; i < 2; ++i) {
        const QRect part = style()->subControlRect(QStyle::CC_ScrollBar, &option, arrows[i], this);
        if (part.isEmpty())
            continue;
        // Both tests are needed: the sunken state is also set while the knob or the track is
        // pressed, and the active sub-control tells which part it is.
        const bool pressed = (option.activeSubControls & arrows[i]) && (option.state & QStyle::State_Sunken);
        // Each arrow has its normal image followed by its pressed one: the pressed increment arrow
        // is 6 + 2 * 1 + 1 = 9.
        const QImage& image = fImages[6 + 2 * i + (pressed ? 1 : 0)];
        // An 11 wide image in a part 15 wide starts 2 pixels in.
        painter.drawImage(QPoint(part.x() + (part.width() - image.width()) / 2, part.y() + (part.height() - image.height()) / 2),
                          image);
    }
}

AboutPanel::AboutPanel(const QRect& contentRect, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint)
{
    setObjectName("aboutPanel");
    resize(contentRect.size());
    // Borderless, and still made the active window when shown (the drop shadow is the
    // compositor's where the desktop has one).
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    setFocusPolicy(Qt::StrongFocus);
}

AboutView::AboutView(QWidget* parent)
    : QWidget(parent), fImage(QString::fromStdString(XdgFolders::Resources()) + "/Images/about.png")
{
    // The view takes the picture's own size, so it is drawn unscaled until something resizes the
    // view. Without a picture the default size stays.
    if (!fImage.isNull())
        resize(fImage.size());
}

void AboutView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), fImage);
}

void AboutView::mousePressEvent(QMouseEvent* event)
{
    // window() is the top-level window around the view, so the whole panel closes and not just the
    // picture.
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
        window()->close();
    else
        QWidget::mousePressEvent(event);
}

MainView::MainView(QWidget* parent)
    : QWidget(parent),
      fImage(QString::fromStdString(XdgFolders::Resources()) + "/Images/ZevrinRazarBackGround.png")
{
}

CustomScrollView::CustomScrollView(QWidget* parent) : QScrollArea(parent)
{
    // The scroll area takes ownership of each bar and deletes the one it replaces.
    setVerticalScrollBar(new CustomScroller(Qt::Vertical, this));
    setHorizontalScrollBar(new CustomScroller(Qt::Horizontal, this));
}

namespace {
// Atomic, so the mode can be read and switched from different threads without a lock.
std::atomic<bool> gFullScreen{false};
}

int WindowLevel(const QWidget* window)
{
    // A window that never got a level has no such property; the invalid variant converts to 0,
    // which is kNormalWindowLevel.
    return window ? window->property("windowLevel").toInt() : kNormalWindowLevel;
}

void SetWindowLevel(QWidget* window, int level)
{
    if (!window)
        return;
    window->setProperty("windowLevel", level);
    const bool onTop = level > kNormalWindowLevel;
    // Flags are touched only when the on-top state really changes, because Qt hides a window whose
    // flags change. Going from the shielding level to one above it just updates the property,
    // without flicker.
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != onTop) {
        // Read before the flag changes, as the window is hidden afterwards. A window that was
        // hidden before stays hidden.
        const bool visible = window->isVisible();
        window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
        if (visible)
            window->show();
    }
}

bool FullScreenManager::fullScreenMode()
{
    return gFullScreen;
}

void FullScreenManager::setFullScreenMode()
{
    gFullScreen = true;
}

void FullScreenManager::setNormalScreenMode()
{
    gFullScreen = false;
}

void FullScreenManager::makeShieldWindow(QWidget* window)
{
    SetWindowLevel(window, kShieldingWindowLevel);
}

void FullScreenManager::adaptWindowToScreenMode(QWidget* window, int normalLevel)
{
    // The raised level is 2147483631, which still fits an int. Calling this again after
    // full-screen mode has ended brings the window back to normalLevel.
    SetWindowLevel(window, fullScreenMode() ? kShieldingWindowLevel + 1 : normalLevel);
}

void FullScreenManager::adaptWindowToFullScreenMode(QWidget* window)
{
    // This variant only raises: a window lifted here keeps its level after the mode ends, until
    // another call sets it.
    if (fullScreenMode())
        SetWindowLevel(window, kShieldingWindowLevel + 1);
}
