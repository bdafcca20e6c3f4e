// Runs the single-instance guard the way the program does, with a stand-in main window.
// Prints "first" or "second"; a first instance starts minimised and prints "restored" when
// a later start brings it forward, then keeps running until its standard input closes or
// ten seconds pass.
#include "RVZ8ProRunOnce.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    usbkey::RunOnceGuard guard;
    if (guard.IsAnotherInstanceRunning()) {
        std::printf("second\n");
        return 0;
    }
    std::printf("first\n");
    std::fflush(stdout);

    QWidget window;
    window.showMinimized();
    guard.SetMainWindow(&window);

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!window.isMinimized()) {
            std::printf("restored\n");
            std::fflush(stdout);
            window.showMinimized();
        }
    });
    poll.start(20);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char c = 0;
        if (read(STDIN_FILENO, &c, 1) <= 0) {
            QApplication::quit();
        }
    });
    QTimer::singleShot(10000, &app, &QApplication::quit);
    return QApplication::exec();
}
