#pragma once
// The front end's small views: the About panel and its picture, the main window's content, the
// scroller drawn from part images (in the help panel's scroll view) and the switch into a
// full-screen presentation with the window levels above its shield.
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QString>

class QMouseEvent;
class QPainter;
class QWidget;

// The About panel: a borderless window above the main window that still takes the keyboard focus
// and becomes the active window when shown. Its content is the About window's content view.
class AboutPanel : public QWidget {
public:
    // A panel whose content has the size of `contentRect`.
    explicit AboutPanel(const QRect& contentRect, QWidget* parent = nullptr);
    static bool canBecomeMainWindow() { return true; }
    static bool canBecomeKeyWindow() { return true; }
};

// The About picture: the image "about" scaled into the view; a left or a right click anywhere
// closes the view's window.
class AboutView : public QWidget {
public:
    explicit AboutView(QWidget* parent = nullptr);
    const QImage& image() const { return fImage; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QImage fImage;
};

// The part images of a scroller by orientation and width: the track's start, middle and end (the
// end is the "_na" image when the scroller has no arrows), the knob's start, middle and end, and
// the arrows (decrement, decrement pressed, increment, increment pressed). A vertical scroller 13
// points wide or less takes the small images; the start of a vertical one is its top.
struct sScrollerParts {
    QString fTrack[3];
    QString fKnob[3];
    QString fArrows[4];
};
sScrollerParts ScrollerPartNames(Qt::Orientation orientation, int width, bool hasArrows);

// Three-slice drawing: start at the rectangle's start with its own length, end at its end, the
// middle stretched between them only when there is room for it. Horizontal from the left,
// vertical from the top.
void DrawThreeSlices(QPainter& painter, Qt::Orientation orientation, const QImage& start, const QImage& middle,
                     const QImage& end, const QRect& rect);

// A scroll bar drawn from the part images "sbh_...", "sbv_..." and "sbvs_..."; where the style's
// scroll bars are overlays (transient), the style draws it with a translucent rounded knob.
class CustomScroller : public QScrollBar {
public:
    explicit CustomScroller(Qt::Orientation orientation, QWidget* parent = nullptr);
    const sScrollerParts& parts() const { return fParts; }
    // The knob of the overlay form: white 0.92 at opacity 0.5 inside, white 0.2 at 0.5 around.
    static void DrawOverlayKnob(QPainter& painter, const QRectF& knob);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void LoadParts();
    sScrollerParts fParts;
    QImage fImages[10];   // track start, middle, end; knob start, middle, end; the four arrows
    bool fLoaded = false;
};

// The main window's content: it keeps the background artwork and draws nothing itself, so that
// the window's background shows through.
class MainView : public QWidget {
public:
    explicit MainView(QWidget* parent = nullptr);
    const QImage& image() const { return fImage; }

protected:
    void paintEvent(QPaintEvent*) override {}

private:
    QImage fImage;
};

// A scroll area whose two scroll bars are CustomScrollers.
class CustomScrollView : public QScrollArea {
public:
    explicit CustomScrollView(QWidget* parent = nullptr);
};

// Window levels: an integer property "windowLevel" of each window; a level above the normal one
// keeps the window on top.
constexpr int kNormalWindowLevel = 0;
constexpr int kShieldingWindowLevel = 2147483630;
int WindowLevel(const QWidget* window);
void SetWindowLevel(QWidget* window, int level);

// The process's full-screen presentation. Linux desktops offer no way to disable process
// switching, force quit or logout: full-screen mode here is the flag and the window levels.
class FullScreenManager {
public:
    static bool fullScreenMode();
    static void setFullScreenMode();
    static void setNormalScreenMode();
    static void makeShieldWindow(QWidget* window);
    // Shielding level + 1 in full-screen mode, else the given level.
    static void adaptWindowToScreenMode(QWidget* window, int normalLevel);
    // Shielding level + 1 in full-screen mode; otherwise the window keeps its level.
    void adaptWindowToFullScreenMode(QWidget* window);
};
