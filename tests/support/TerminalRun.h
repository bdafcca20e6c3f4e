// Running a program on a pseudo-terminal of its own and answering its prompts, as a person
// at a terminal would: the way to hand a PIN to a program that takes one only there, and
// to see what a program shows only on a terminal.
#pragma once

#include "HandedPipes.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <functional>

namespace usbkey::test {

// One exchange: once `prompt` shows (after what the exchange before it saw), `reply` and a
// newline are typed. A secret is typed only once the program has turned echo off, which
// would discard anything typed ahead.
struct TerminalStep {
    QByteArray prompt;
    QByteArray reply;
    bool secret = false;
    // Run once the prompt showed, before the reply is typed: what another program does while
    // the question is open.
    std::function<void()> meanwhile = {};
};

struct TerminalRun {
    int exit = -1;      // -1 when the program did not end normally (or within a minute)
    QByteArray output;  // everything it wrote to the terminal
    int stepsTaken = 0; // how many prompts showed
};

// Runs `program` (a path, or a name looked up on the PATH) with `arguments`; its standard
// input, output and error and its controlling terminal are the pseudo-terminal, and `fds`
// are handed over beside them.
TerminalRun RunOnTerminal(const QByteArray& program, const QStringList& arguments,
                          const QList<TerminalStep>& steps, const QList<HandedFd>& fds = {});

} // namespace usbkey::test
