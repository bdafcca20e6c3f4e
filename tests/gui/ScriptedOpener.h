#pragma once

// Records what the program would open, and answers whether the desktop took it.

#include "UrlOpener.h"

#include <vector>

namespace usbkey {

class ScriptedOpener : public UrlOpenerSink {
public:
    ScriptedOpener() { SetUrlOpenerForTesting(this); }
    ~ScriptedOpener() override { SetUrlOpenerForTesting(nullptr); }

    bool OpenAddress(const QString& address) override {
        opened.push_back(address);
        return desktopAccepts;
    }
    bool StartProgram(const QString& program, const QStringList& arguments) override {
        started.push_back(QStringList{program} + arguments);
        return true;
    }

    bool desktopAccepts = true;
    std::vector<QString> opened;
    std::vector<QStringList> started;
};

} // namespace usbkey
