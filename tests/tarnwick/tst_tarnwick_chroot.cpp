// The tests that make mount namespaces run inside a plain chroot, where / is no mount point:
// the rows that need a private mount namespace cannot have one there. They must skip with
// the reason, and the test must stay inside its root: the rows after them run in the chroot.
//
// The chroot is a scratch folder with the system's folders and the source and build trees
// bound into it read-only, in a mount namespace of the child's own (unshare), so nothing of
// it is seen outside. Its temporary folder exists only inside it: a test that left its
// root would also find the system's own folders again, and openCryptoki would come up.
#include "RealModules.h"
#include "ToolRun.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

using namespace usbkey::test;

namespace {

constexpr char kChrootTemp[] = "/chroot-only-tmp";

// $1 the chroot, $2 its temporary folder, $3 the test, then the folders to bind at the same
// path; the test's own arguments follow "--".
constexpr char kSetUp[] = R"(set -eu
root=$1; temp=$2; test=$3; shift 3
for dir in usr etc var dev proc; do mkdir -p "$root/$dir"; done
for link in bin sbin lib lib64; do [ -e "/$link" ] && ln -s "usr/$link" "$root/$link"; done
mount --bind -o ro /usr "$root/usr"
mount --bind -o ro /etc "$root/etc"
mount --bind -o ro /var "$root/var"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
while [ "$1" != "--" ]; do
    mkdir -p "$root$1"
    mount --bind -o ro "$1" "$root$1"
    shift
done
shift
mkdir -m 1777 "$root$temp"
exec chroot "$root" "$test" "$@"
)";

} // namespace

class TarnwickChroot : public QObject {
    Q_OBJECT

private slots:
    void unisolatedRowsSkipAndStayInside_data();
    void unisolatedRowsSkipAndStayInside();
};

// Each test binary that makes a mount namespace, with the functions to run. The rows on
// openCryptoki must skip, every one of them (a row that had left the chroot would bring it
// up outside, on the next row at the latest), and the SoftHSM2 rows must pass inside.
void TarnwickChroot::unisolatedRowsSkipAndStayInside_data() {
    QTest::addColumn<QString>("test");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("skipped");
    QTest::addColumn<QString>("reason"); // in each skip's message
    QTest::addColumn<QStringList>("passed");
    QTest::newRow("library on real modules")
        << QStringLiteral(TARNWICK_MODULES_TEST)
        << QStringList{QStringLiteral("discoveryAndInformation"), QStringLiteral("changePin")}
        << QStringList{QStringLiteral("TarnwickModules::discoveryAndInformation(opencryptoki)"),
                       QStringLiteral("TarnwickModules::changePin(opencryptoki)")}
        << QStringLiteral("not a mount point")
        << QStringList{QStringLiteral("TarnwickModules::discoveryAndInformation(softhsm2)"),
                       QStringLiteral("TarnwickModules::changePin(softhsm2)")};
#ifdef REAL_MODULES_WINDOW_TEST
    QTest::newRow("window on real modules")
        << QStringLiteral(REAL_MODULES_WINDOW_TEST) << QStringList{}
        << QStringList{QStringLiteral("TestRealModulesWindow::keyOfAnotherProgram(opencryptoki)"),
                       QStringLiteral("TestRealModulesWindow::keyOfAnotherProgram(opencryptoki, another "
                                      "program's wrong PIN first)")}
        << QStringLiteral("not a mount point")
        << QStringList{
               QStringLiteral("TestRealModulesWindow::keyOfAnotherProgram(softhsm2)"),
               QStringLiteral("TestRealModulesWindow::keyOfAnotherProgram(softhsm2, another program's "
                              "wrong PIN first)")};
#endif
#ifdef READER_WATCH_TEST
    // pcscd runs in a mount namespace of its own, which unshare cannot make private here.
    QTest::newRow("reader watch") << QStringLiteral(READER_WATCH_TEST) << QStringList{}
                                  << QStringList{QStringLiteral(
                                         "TestReaderWatch::cardInAndOutRediscoversOnce()")}
                                  << QStringLiteral("mount namespace of its own")
                                  << QStringList{QStringLiteral("TestReaderWatch::noWatchWithoutPcscd()")};
#endif
}

void TarnwickChroot::unisolatedRowsSkipAndStayInside() {
    QFETCH(QString, test);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, skipped);
    QFETCH(QString, reason);
    QFETCH(QStringList, passed);
    if (::geteuid() != 0) {
        QSKIP("binding folders into a chroot needs root");
    }
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("chroot"), {QStringLiteral("/usr/sbin")}).isEmpty()) {
        QSKIP("unshare or chroot is not installed");
    }
    // Without openCryptoki no row asks for a mount namespace.
    if (!QFileInfo::exists(QStringLiteral("/usr/sbin/pkcsslotd"))) {
        QSKIP("openCryptoki is not installed");
    }
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString root = scratch.filePath(QStringLiteral("root"));
    QVERIFY(QDir().mkpath(root));

    ToolRun run;
    {
        // Set for the test inside; the scratch folder above is made before.
        ScopedEnvironment environment;
        environment.set("TMPDIR", kChrootTemp);
        run = RunTool(unshare, QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                           QStringLiteral("private"), QStringLiteral("sh"),
                                           QStringLiteral("-c"), QString::fromLatin1(kSetUp),
                                           QStringLiteral("sh"), root, QString::fromLatin1(kChrootTemp), test,
                                           QStringLiteral(USBKEY_TEST_SOURCE_DIR),
                                           QStringLiteral(USBKEY_BUILD_DIR), QStringLiteral("--")} +
                                   arguments);
    }
    // The binds lived in the child's namespace alone: the folders are empty out here, and
    // the scratch folder can go.
    for (const char* bound : {"usr", "etc", "var"}) {
        const bool empty = QDir(root + u'/' + QLatin1String(bound)).isEmpty();
        if (!empty) {
            scratch.setAutoRemove(false);
        }
        QVERIFY2(empty, bound);
    }
    const QString output = QString::fromLocal8Bit(run.output);
    const auto shown = qScopeGuard([&output] {
        if (QTest::currentTestFailed()) {
            qWarning().noquote() << output;
        }
    });
    QCOMPARE(run.exitCode, 0);
    for (const QString& row : skipped) {
        const QRegularExpression skip(QStringLiteral("SKIP +: ") + QRegularExpression::escape(row) +
                                      QStringLiteral(" [^\\n]*") + QRegularExpression::escape(reason));
        QVERIFY2(skip.match(output).hasMatch(), qPrintable(row));
    }
    for (const QString& row : passed) {
        QVERIFY2(output.contains(QStringLiteral("PASS   : ") + row + u'\n'), qPrintable(row));
    }
}

QTEST_GUILESS_MAIN(TarnwickChroot)
#include "tst_tarnwick_chroot.moc"
