// What the library reports of the module it loaded: nothing before a module is loaded, and
// SoftHSM2's own description once it is.
#include "SoftHsm.h"
#include "tarnwick.h"

#include <QFileInfo>
#include <QtTest>
#include <array>

using namespace usbkey::test;

class TarnwickModuleInfo : public QObject {
    Q_OBJECT

private slots:
    void moduleInfo();
};

void TarnwickModuleInfo::moduleInfo() {
    std::array<char, TW_MODULE_PATH_SIZE> path{};
    std::array<char, 33> manufacturer{};
    std::array<char, 33> description{};
    int32_t version = -1;
    QCOMPARE(module_get_info(path.data(), manufacturer.data(), description.data(), &version),
             int32_t(TW_CRYPTOKI_NOT_INITIALIZED));
    QCOMPARE(version, -1);

    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    for (int missing = 0; missing < 4; ++missing) {
        QCOMPARE(module_get_info(
                     missing == 0 ? nullptr : path.data(), missing == 1 ? nullptr : manufacturer.data(),
                     missing == 2 ? nullptr : description.data(), missing == 3 ? nullptr : &version),
                 int32_t(TW_ARGUMENTS_BAD));
    }
    QCOMPARE(module_get_info(path.data(), manufacturer.data(), description.data(), &version), 0);
    QCOMPARE(QByteArray(path.data()),
             QFileInfo(QString::fromUtf8(SoftHsm::modulePath())).canonicalFilePath().toUtf8());
    // As pkcs11-tool -I shows it for SoftHSM2 2.6: padding removed.
    QCOMPARE(QByteArray(manufacturer.data()), QByteArray("SoftHSM"));
    QCOMPARE(QByteArray(description.data()), QByteArray("Implementation of PKCS11"));
    QCOMPARE(version / 256, 2);
}

QTEST_MAIN(TarnwickModuleInfo)
#include "tst_tarnwick_module_info.moc"
