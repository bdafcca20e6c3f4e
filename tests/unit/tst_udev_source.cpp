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
        seen.push_back({QStringLiteral("add"), sender->PID});
    });
    connect(&watcher, &TUSB::OnRemoval, this, [&](TUSB* sender) {
        seen.push_back({QStringLiteral("remove"), sender->PID});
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
