/*
 * Turns USB hot-plug events from udev into the signals OnArrival and OnRemoval. The constructor
 * opens a monitor whose socket a notifier watches; ReadMonitor takes a device from it,
 * EventFromUdev reduces that to a kind and a device name, and DeviceChange passes this on with
 * errors caught. HandleDeviceChange parses the product ID back out of the name and stores it in
 * PID before it emits, so receivers find it in the object they are handed.
 */
#include "USBPIDUnit.h"

#include "PlatformError.h"

#include <QSocketNotifier>
#include <libudev.h>

namespace usbkey {

namespace {
QString Text(const char* value) {
    return value != nullptr ? QString::fromUtf8(value) : QString();
}

// udev writes ids in lower-case hexadecimal without leading zeros ("46d/c52b/1201").
QString FourDigits(const QString& hex) {
    return hex.rightJustified(4, u'0');
}
} // namespace

// "USB#VID_046d&PID_c52b#..." yields the digits "C52B" and so 50475. Without the marker the digits
// stay empty, the conversion fails and the exception is thrown, as it is for text that is not
// hexadecimal.
int32_t ProductIdFromDeviceName(const QString& deviceName) {
    const QString upper = deviceName.toUpper();
    const qsizetype marker = upper.indexOf(QStringLiteral("PID_"));
    const QString digits = marker >= 0 ? upper.mid(marker + 4, 4) : QString();
    bool ok = false;
    const int32_t value = static_cast<int32_t>(digits.toUInt(&ok, 16));
    if (!ok) {
        throw PlatformError(QStringLiteral("'0x%1' is not a valid integer value").arg(digits));
    }
    return value;
}

// A failure at any step returns with no notifier set: the object is still built, but no events
// reach it from udev.
TUSB::TUSB(ErrorReport report, QObject* parent) : QObject(parent), m_report(std::move(report)) {
    m_udev = udev_new();
    if (m_udev == nullptr) {
        return;
    }
    // The "udev" group carries events after the daemon has processed them, with the device's
    // properties filled in; without a daemon it stays silent.
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (m_monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0) {
        if (m_monitor != nullptr) {
            udev_monitor_unref(m_monitor);
            m_monitor = nullptr;
        }
        return;
    }
    m_notifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TUSB::ReadMonitor);
}

TUSB::~TUSB() {
    // The monitor owns the descriptor that the notifier watches, so the notifier goes first; left
    // to the QObject parent it would outlive the socket.
    delete m_notifier;
    if (m_monitor != nullptr) {
        udev_monitor_unref(m_monitor);
    }
    if (m_udev != nullptr) {
        udev_unref(m_udev);
    }
}

std::optional<UsbDeviceEvent> TUSB::EventFromUdev(udev_device* device) {
    if (device == nullptr || Text(udev_device_get_subsystem(device)) != QLatin1String("usb") ||
        Text(udev_device_get_devtype(device)) != QLatin1String("usb_device")) {
        return std::nullopt;
    }
    const QString action = Text(udev_device_get_action(device));
    UsbDeviceEvent event;
    if (action == QLatin1String("add")) {
        event.kind = UsbDeviceEvent::Arrival;
    } else if (action == QLatin1String("remove")) {
        event.kind = UsbDeviceEvent::Removal;
    } else {
        return std::nullopt;
    }
    // PRODUCT survives the removal of the device's folder; the attributes do not.
    QString vendor;
    QString product;
    const QStringList parts = Text(udev_device_get_property_value(device, "PRODUCT")).split(u'/');
    // "46d/c52b/1201" gives three parts; an absent property gives one empty part and leads to the
    // attributes.
    if (parts.size() >= 2) {
        vendor = parts[0];
        product = parts[1];
    } else {
        vendor = Text(udev_device_get_sysattr_value(device, "idVendor"));
        product = Text(udev_device_get_sysattr_value(device, "idProduct"));
    }
    // Padding would turn an empty ID into "0000", which would pass as product 0.
    if (product.isEmpty()) {
        return std::nullopt;
    }
    event.deviceName =
        QStringLiteral("USB#VID_%1&PID_%2#%3")
            .arg(FourDigits(vendor), FourDigits(product), Text(udev_device_get_syspath(device)));
    return event;
}

void TUSB::ReadMonitor() {
    udev_device* device = udev_monitor_receive_device(m_monitor);
    if (device == nullptr) {
        return;
    }
    const std::optional<UsbDeviceEvent> event = EventFromUdev(device);
    // The event holds its own copies of the strings, so the device can be released before anything
    // is emitted.
    udev_device_unref(device);
    if (event) {
        DeviceChange(*event);
    }
}

void TUSB::DeviceChange(const UsbDeviceEvent& event) {
    // Nothing may escape into the event loop: an error is reported here and the event is
    // taken as handled.
    try {
        HandleDeviceChange(event);
    } catch (const std::exception& error) {
        if (m_report) {
            m_report(error);
        }
    }
}

void TUSB::HandleDeviceChange(const UsbDeviceEvent& event) {
    if (event.kind == UsbDeviceEvent::Other) {
        return;
    }
    PID = ProductIdFromDeviceName(event.deviceName);
    if (event.kind == UsbDeviceEvent::Arrival) {
        emit OnArrival(this);
    } else {
        emit OnRemoval(this);
    }
}

} // namespace usbkey
