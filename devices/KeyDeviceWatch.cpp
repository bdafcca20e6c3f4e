/*
 * Merges USB and smart-card reader events into the single Changed signal, so a receiver needn't
 * know which watcher saw the change.
 */
#include "KeyDeviceWatch.h"

#include "PcscWatcher.h"
#include "USBPIDUnit.h"

namespace usbkey {

namespace {

// The USB watcher and the reader watcher, as their owner.
class SystemDeviceWatch : public KeyDeviceWatch {
public:
    SystemDeviceWatch(ErrorReport report, QObject* parent) : KeyDeviceWatch(parent) {
        auto* usb = new TUSB(std::move(report), this);
        // The sender's PID and SmartCard are overwritten by the next USB event, so both are copied
        // into the change while the signal is being handled.
        const auto forward = [this](KeyDeviceChange::Kind kind, const TUSB* sender) {
            emit Changed({kind, KeyDeviceChange::UsbDevice, sender->PID, sender->SmartCard});
        };
        connect(usb, &TUSB::OnArrival, this,
                [forward](TUSB* sender) { forward(KeyDeviceChange::Arrival, sender); });
        connect(usb, &TUSB::OnRemoval, this,
                [forward](TUSB* sender) { forward(KeyDeviceChange::Removal, sender); });
        auto* readers = new PcscWatcher(this);
        // ReaderChanged is raised on the reader watcher's own thread; passing this as context
        // makes Qt queue the lambda to this object's thread, which needs a running event loop. A
        // reader has no product id, hence 0 and false.
        connect(readers, &PcscWatcher::ReaderChanged, this, [this](bool arrival) {
            emit Changed({arrival ? KeyDeviceChange::Arrival : KeyDeviceChange::Removal,
                          KeyDeviceChange::SmartCardReader, 0, false});
        });
    }
};

} // namespace

KeyDeviceWatch* CreateKeyDeviceWatch(KeyDeviceWatch::ErrorReport report, QObject* parent) {
    return new SystemDeviceWatch(std::move(report), parent);
}

} // namespace usbkey
