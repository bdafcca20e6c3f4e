#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

class QSocketNotifier;
struct udev;
struct udev_device;
struct udev_monitor;

namespace usbkey {

// One USB device event, as the watcher takes it. The device name carries the product id
// after "PID_" (in any letter case), as "USB#VID_1234&PID_E118#..." does.
struct UsbDeviceEvent {
    enum Kind { Arrival, Removal, Other };
    Kind kind = Other;
    QString deviceName;
    // The device has an interface of the smart-card class (0x0B).
    bool smartCard = false;
};

// Watches USB devices being plugged in and pulled out (udev's monitor, read on the GUI
// thread) and raises OnArrival or OnRemoval with the device's product id in PID. Without a
// udev daemon there are no events, and no error.
class TUSB : public QObject {
    Q_OBJECT
public:
    using ErrorReport = std::function<void(const std::exception&)>;

    // `report` shows an error raised while an event is handled (a product id that is not a
    // number); the event is then dropped.
    explicit TUSB(ErrorReport report, QObject* parent = nullptr);
    ~TUSB() override;

    // Product id of the device of the last arrival or removal.
    int32_t PID = 0;
    // Whether that device has a smart-card interface.
    bool SmartCard = false;

    // The one entry point for device events: the udev monitor and the tests both call it.
    void DeviceChange(const UsbDeviceEvent& event);

    // The event a udev device stands for: an "add" or "remove" of a USB device (not of one
    // of its interfaces), named with its vendor and product id, and whether one of its
    // interfaces is of the smart-card class. Nothing for other devices.
    static std::optional<UsbDeviceEvent> EventFromUdev(udev_device* device);

    // True while the udev monitor is open.
    bool Monitoring() const { return m_monitor != nullptr; }

signals:
    void OnArrival(TUSB* sender);
    void OnRemoval(TUSB* sender);

private:
    void HandleDeviceChange(const UsbDeviceEvent& event);
    void ReadMonitor();

    ErrorReport m_report;
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    QSocketNotifier* m_notifier = nullptr;
};

// The product id in a device name: the up to four characters after the first "PID_" (letter
// case ignored) read as hexadecimal. Throws PlatformError when they are not a number.
int32_t ProductIdFromDeviceName(const QString& deviceName);

} // namespace usbkey
