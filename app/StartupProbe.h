#pragma once

class QWidget;

namespace usbkey {

// For the start-up benchmark (bench/startup.py) only. When the environment variable
// USBKEY_BENCH_QUIT_AT_IDLE is set, the program leaves its event loop the first time the
// loop is about to wait after `window` has been painted, and first prints one line to
// standard output: when that was (CLOCK_MONOTONIC), the processor time and peak resident
// memory used so far, and how many events were handled. Without the variable it does
// nothing. Called before the window is shown.
void QuitAtFirstIdleIfAsked(QWidget& window);

} // namespace usbkey
