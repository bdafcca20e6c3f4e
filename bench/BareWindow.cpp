// The baseline of the start-up benchmark (bench/startup.py): a bare Qt program that shows
// one main window of the size of ours, and nothing else. It links the same idle probe as
// usbkey-admin, so both are timed and measured the same way.
#include "StartupProbe.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setFixedSize(674, 432);
    usbkey::QuitAtFirstIdleIfAsked(window);
    window.show();
    return QApplication::exec();
}
