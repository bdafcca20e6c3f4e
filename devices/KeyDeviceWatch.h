#pragma once

#include <QObject>
#include <cstdint>
#include <exception>
#include <functional>

namespace usbkey {

// A device came or went that may hold a key.
struct KeyDeviceChange {
    enum Kind { Arrival, Removal };
    enum Source {
        UsbDevice,       // a USB device: productId and smartCardClass say what it is
        SmartCardReader, // a PC/SC reader, or the card in one
    };
    Kind kind = Arrival;
    Source source = UsbDevice;
    int32_t productId = 0;
    // The USB device has an interface of the smart-card class (0x0B): a reader or a token
    // of any make.
    bool smartCardClass = false;
};

// What the main window sees of the device watchers: one signal for every change, raised on
// the thread the watch lives on.
class KeyDeviceWatch : public QObject {
    Q_OBJECT
public:
    using ErrorReport = std::function<void(const std::exception&)>;
    using QObject::QObject;

signals:
    void Changed(const KeyDeviceChange& change);
};

// The watchers of this system behind that interface: USB devices through udev, and PC/SC
// readers while pcscd runs. `report` shows an error raised while an event is handled (a
// product id that is not a number); the event is then dropped.
KeyDeviceWatch* CreateKeyDeviceWatch(KeyDeviceWatch::ErrorReport report, QObject* parent);

} // namespace usbkey
