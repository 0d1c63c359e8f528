// The anchor of the window benchmark: the least Qt 6 Widgets program with a window of the
// application's size, one label on it, that runs until its window is closed.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle("Minimal window");
    window.setFixedSize(560, 424);
    QLabel label("A minimal Qt window", &window);
    label.move(20, 20);
    window.show();
    return application.exec();
}
