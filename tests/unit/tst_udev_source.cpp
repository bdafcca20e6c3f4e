// udev's real monitor, fed by devices scripted in a umockdev test bed: the watcher reads the
// netlink events as it does on a desktop.
// GLib's headers use "signals" as a name, which Qt defines as a keyword: GLib comes first.
// clang-format off
#include <umockdev.h>
// clang-format on

#include "USBPIDUnit.h"

#include <QTest>
#include <unistd.h>
#include <vector>

using namespace usbkey;

namespace {

struct Seen {
    QString kind;
    int32_t pid;
    bool smartCard;
};

} // namespace

class TestUdevSource : public QObject {
    Q_OBJECT
private slots:
    void init() { m_bed = umockdev_testbed_new(); }
    void cleanup() { g_clear_object(&m_bed); }

    void monitorEvents_data();
    void monitorEvents();
    void attributesWhenThereIsNoProductProperty();
    void smartCardInterfaces_data();
    void smartCardInterfaces();

private:
    // A USB device in the test bed; `product` empty leaves out the PRODUCT property.
    QByteArray AddDevice(const char* name, const char* devtype, const char* idProduct, const char* product) {
        gchar* path =
            product != nullptr
                ? umockdev_testbed_add_device(m_bed, "usb", name, nullptr, "idVendor", "1d99", "idProduct",
                                              idProduct, nullptr, "DEVTYPE", devtype, "PRODUCT", product,
                                              nullptr)
                : umockdev_testbed_add_device(m_bed, "usb", name, nullptr, "idVendor", "1d99", "idProduct",
                                              idProduct, nullptr, "DEVTYPE", devtype, nullptr);
        const QByteArray syspath(path);
        g_free(path);
        return syspath;
    }

    // A USB device with the given udev properties (each "NAME", "value", ...).
    QByteArray AddDeviceWith(const char* name, const char* devtype, std::vector<const char*> properties) {
        const char* attributes[] = {"idVendor", "04e6", "idProduct", "5116", nullptr};
        properties.insert(properties.end(), {"DEVTYPE", devtype, nullptr});
        gchar* path =
            umockdev_testbed_add_devicev(m_bed, "usb", name, nullptr, const_cast<gchar**>(attributes),
                                         const_cast<gchar**>(properties.data()));
        const QByteArray syspath(path);
        g_free(path);
        return syspath;
    }

    UMockdevTestbed* m_bed = nullptr;
};

void TestUdevSource::monitorEvents_data() {
    QTest::addColumn<QByteArray>("devtype");
    QTest::addColumn<QByteArray>("product");
    QTest::addColumn<int>("pid");
    QTest::addColumn<bool>("raised");
    QTest::newRow("the token") << QByteArray("usb_device") << QByteArray("1d99/e118/100") << 0xE118 << true;
    QTest::newRow("product id 0") << QByteArray("usb_device") << QByteArray("1d99/0/100") << 0 << true;
    QTest::newRow("a mouse") << QByteArray("usb_device") << QByteArray("46d/c52b/1201") << 0xC52B << true;
    QTest::newRow("an interface of the token")
        << QByteArray("usb_interface") << QByteArray("1d99/e118/100") << 0 << false;
}

void TestUdevSource::monitorEvents() {
    QFETCH(QByteArray, devtype);
    QFETCH(QByteArray, product);
    QFETCH(int, pid);
    QFETCH(bool, raised);
    std::vector<QString> errors;
    TUSB watcher([&](const std::exception& error) { errors.push_back(QString::fromUtf8(error.what())); });
    QVERIFY(watcher.Monitoring());
    std::vector<Seen> seen;
    connect(&watcher, &TUSB::OnArrival, this, [&](TUSB* sender) {
        seen.push_back({QStringLiteral("add"), sender->PID, sender->SmartCard});
    });
    connect(&watcher, &TUSB::OnRemoval, this, [&](TUSB* sender) {
        seen.push_back({QStringLiteral("remove"), sender->PID, sender->SmartCard});
    });

    // Adding a device to the test bed sends its "add".
    const QByteArray syspath = AddDevice("1-1", devtype.constData(), "ffff", product.constData());
    umockdev_testbed_uevent(m_bed, syspath.constData(), "change");
    umockdev_testbed_uevent(m_bed, syspath.constData(), "remove");
    if (raised) {
        QTRY_COMPARE(seen.size(), size_t{2});
        QCOMPARE(seen[0].kind, QStringLiteral("add"));
        QCOMPARE(seen[1].kind, QStringLiteral("remove"));
        QCOMPARE(seen[0].pid, pid);
        QCOMPARE(seen[1].pid, pid);
    } else {
        QTest::qWait(200);
        QVERIFY(seen.empty());
    }
    QVERIFY(errors.empty());
}

void TestUdevSource::attributesWhenThereIsNoProductProperty() {
    TUSB watcher([](const std::exception&) {});
    int32_t arrived = -1;
    connect(&watcher, &TUSB::OnArrival, this, [&](TUSB* sender) { arrived = sender->PID; });
    AddDevice("2-1", "usb_device", "e118", nullptr);
    QTRY_COMPARE(arrived, 0xE118);
}

// A reader or token of any make is known by an interface of the smart-card class (0x0B),
// which udev lists for the device as a whole (and still lists at its removal); without that
// list the device's interfaces are asked.
void TestUdevSource::smartCardInterfaces_data() {
    QTest::addColumn<QByteArray>("interfaces"); // empty: no ID_USB_INTERFACES
    QTest::addColumn<int>("childClass");        // -1: no interface device
    QTest::addColumn<bool>("smartCard");
    QTest::newRow("a CCID reader") << QByteArray(":0b0000:") << -1 << true;
    QTest::newRow("a token with a keyboard interface too") << QByteArray(":030101:0b0000:") << -1 << true;
    QTest::newRow("a mouse") << QByteArray(":030102:") << -1 << false;
    QTest::newRow("class 0x0B only as a subclass") << QByteArray(":030b00:") << -1 << false;
    QTest::newRow("no list: the interface is a reader") << QByteArray() << 0x0B << true;
    QTest::newRow("no list: the interface is a printer") << QByteArray() << 0x07 << false;
}

void TestUdevSource::smartCardInterfaces() {
    QFETCH(QByteArray, interfaces);
    QFETCH(int, childClass);
    QFETCH(bool, smartCard);
    TUSB watcher([](const std::exception&) {});
    std::vector<Seen> seen;
    connect(&watcher, &TUSB::OnArrival, this, [&](TUSB* sender) {
        seen.push_back({QStringLiteral("add"), sender->PID, sender->SmartCard});
    });
    connect(&watcher, &TUSB::OnRemoval, this, [&](TUSB* sender) {
        seen.push_back({QStringLiteral("remove"), sender->PID, sender->SmartCard});
    });
    std::vector<const char*> properties{"PRODUCT", "4e6/5116/100"};
    if (!interfaces.isEmpty()) {
        properties.insert(properties.end(), {"ID_USB_INTERFACES", interfaces.constData()});
    }
    // The interface is in place before the watcher reads the device's "add".
    const QByteArray syspath = AddDeviceWith("3-1", "usb_device", properties);
    if (childClass >= 0) {
        const QByteArray classText = QByteArray::number(childClass, 16).rightJustified(2, '0');
        gchar* child =
            umockdev_testbed_add_device(m_bed, "usb", "3-1:1.0", syspath.constData(), "bInterfaceClass",
                                        classText.constData(), nullptr, "DEVTYPE", "usb_interface", nullptr);
        g_free(child);
    }
    QTRY_COMPARE(seen.size(), size_t{1});
    QCOMPARE(seen[0].pid, 0x5116);
    QCOMPARE(seen[0].smartCard, smartCard);
    if (!interfaces.isEmpty()) {
        umockdev_testbed_uevent(m_bed, syspath.constData(), "remove");
        QTRY_COMPARE(seen.size(), size_t{2});
        QCOMPARE(seen[1].kind, QStringLiteral("remove"));
        QCOMPARE(seen[1].smartCard, smartCard);
    }
}

int main(int argc, char** argv) {
    // The test bed works through a preloaded library; start again under it when it is missing.
    if (!qgetenv("LD_PRELOAD").contains("libumockdev-preload")) {
        qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execvp("umockdev-wrapper", args.data());
        qWarning("umockdev-wrapper cannot be started");
        return 1;
    }
    QCoreApplication app(argc, argv);
    TestUdevSource test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_udev_source.moc"
