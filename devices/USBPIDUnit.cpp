#include "USBPIDUnit.h"

#include "PlatformError.h"

#include <QSocketNotifier>
#include <algorithm>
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

// The USB class of smart-card readers and of tokens that present themselves as one (CCID).
const QLatin1String kSmartCardClass("0b");

// Whether a USB device has a smart-card interface. udev lists the class, subclass and
// protocol of every interface in ID_USB_INTERFACES (":0b0000:030101:"), which the removal
// still carries; without it, the interfaces themselves are asked, which only works while
// the device is there.
bool HasSmartCardInterface(udev_device* device) {
    const QString interfaces = Text(udev_device_get_property_value(device, "ID_USB_INTERFACES"));
    if (!interfaces.isEmpty()) {
        const QStringList entries = interfaces.split(u':', Qt::SkipEmptyParts);
        return std::any_of(entries.begin(), entries.end(), [](const QString& entry) {
            return entry.startsWith(kSmartCardClass, Qt::CaseInsensitive);
        });
    }
    if (Text(udev_device_get_sysattr_value(device, "bDeviceClass")) == kSmartCardClass) {
        return true;
    }
    udev_enumerate* children = udev_enumerate_new(udev_device_get_udev(device));
    if (children == nullptr) {
        return false;
    }
    bool found = false;
    if (udev_enumerate_add_match_parent(children, device) >= 0 &&
        udev_enumerate_add_match_subsystem(children, "usb") >= 0 &&
        udev_enumerate_scan_devices(children) >= 0) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(children)) {
            udev_device* child =
                udev_device_new_from_syspath(udev_device_get_udev(device), udev_list_entry_get_name(entry));
            if (child == nullptr) {
                continue;
            }
            found = found || Text(udev_device_get_sysattr_value(child, "bInterfaceClass")) == kSmartCardClass;
            udev_device_unref(child);
        }
    }
    udev_enumerate_unref(children);
    return found;
}
} // namespace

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
    if (parts.size() >= 2) {
        vendor = parts[0];
        product = parts[1];
    } else {
        vendor = Text(udev_device_get_sysattr_value(device, "idVendor"));
        product = Text(udev_device_get_sysattr_value(device, "idProduct"));
    }
    if (product.isEmpty()) {
        return std::nullopt;
    }
    event.deviceName =
        QStringLiteral("USB#VID_%1&PID_%2#%3")
            .arg(FourDigits(vendor), FourDigits(product), Text(udev_device_get_syspath(device)));
    event.smartCard = HasSmartCardInterface(device);
    return event;
}

void TUSB::ReadMonitor() {
    udev_device* device = udev_monitor_receive_device(m_monitor);
    if (device == nullptr) {
        return;
    }
    const std::optional<UsbDeviceEvent> event = EventFromUdev(device);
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
    SmartCard = event.smartCard;
    if (event.kind == UsbDeviceEvent::Arrival) {
        emit OnArrival(this);
    } else {
        emit OnRemoval(this);
    }
}

} // namespace usbkey
