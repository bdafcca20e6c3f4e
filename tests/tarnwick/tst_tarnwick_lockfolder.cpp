// The lock that serialises our processes on one key: a folder that is not the user's
// alone is never used, nothing at the lock file's place is followed, a user without a
// folder of their own is refused rather than run unserialised, and a lock held by a
// process that hangs answers "in use" instead of hanging its waiters.
#include "LockFolders.h"
#include "SoftHsm.h"
#include "TestFiles.h"
#include "TokenProbe.h"
#include "tarnwick.h"

#include <QDirIterator>
#include <QProcess>
#include <QtTest>
#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace usbkey::test;
using namespace Qt::StringLiterals;

namespace {

constexpr char kLabel[] = "Locked Up";

uid_t Nobody() {
    const passwd* user = ::getpwnam("nobody");
    return user != nullptr ? user->pw_uid : static_cast<uid_t>(65534);
}

// A key with three tries on SoftHSM2 behind the fault module, with the lock's folders in a
// scratch folder: the runtime folder "run" (private) and the home "home", no cache folder
// named.
struct LockSetup {
    SoftHsm hsm;
    FaultModule fault;
    QTemporaryDir scratch;
    ScopedEnvironment environment;
    int32_t key = -1;

    QString path(const QString& relative) const { return scratch.filePath(relative); }

    bool make() {
        if (!hsm.isValid() || !fault.isValid() || !scratch.isValid() ||
            !QDir(scratch.path()).mkpath(u"run"_s) || !QDir(scratch.path()).mkpath(u"home"_s) ||
            ::chmod(QFile::encodeName(path(u"run"_s)), 0700) != 0) {
            return false;
        }
        environment.set("XDG_RUNTIME_DIR", QFile::encodeName(path(u"run"_s)));
        environment.set("HOME", QFile::encodeName(path(u"home"_s)));
        environment.unset("XDG_CACHE_HOME");
        if (init_pkcs11(FaultModule::path().constData()) != 0) {
            return false;
        }
        FormatFields fields;
        fields.label = kLabel;
        fields.userRetries = 3;
        if (hsm.addKey(fields) != 0) {
            return false;
        }
        key = SoftHsm::discover().handleOf(kLabel);
        return key >= 0;
    }

    // Logs in in another process (login_probe, through SoftHSM2 itself), run as `uid`
    // unless that is our own; its status and tries left as it printed them.
    QByteArray loginElsewhere(const QByteArray& pin, uid_t uid = ::geteuid()) const {
        const QString probe = QCoreApplication::applicationDirPath() + u"/login_probe"_s;
        QStringList arguments{QString::fromLocal8Bit(SoftHsm::modulePath()), QString::fromLatin1(kLabel)};
        QProcess other;
        if (uid == ::geteuid()) {
            other.start(probe, arguments);
        } else {
            other.start(u"setpriv"_s, QStringList{u"--reuid=%1"_s.arg(uid), u"--regid=%1"_s.arg(uid),
                                                  u"--clear-groups"_s, probe} +
                                          arguments);
        }
        other.write(pin + '\n');
        other.closeWriteChannel();
        if (!other.waitForFinished(60000)) {
            return "no answer";
        }
        return other.readAllStandardOutput().trimmed();
    }
};

QByteArray Answer(int32_t status, int32_t tries) {
    return QByteArray::number(status) + ' ' + QByteArray::number(tries);
}

// Ends a forked child however the test ends.
struct ChildProcess {
    pid_t pid = -1;
    ~ChildProcess() { end(); }
    bool end() {
        if (pid <= 0) {
            return false;
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        const bool ended = ::waitpid(pid, &status, 0) == pid;
        pid = -1;
        return ended;
    }
};

bool ChangeOwner(const QString& path, uid_t uid) {
    return ::lchown(QFile::encodeName(path).constData(), uid, static_cast<gid_t>(-1)) == 0;
}

} // namespace

class TarnwickLockFolder : public QObject {
    Q_OBJECT

private slots:
    void folderNotTheUsersAloneIsNotUsed_data();
    void folderNotTheUsersAloneIsNotUsed();
    void nothingAtTheLockPathIsFollowed_data();
    void nothingAtTheLockPathIsFollowed();
    void userWithoutAFolderIsRefused();
    void heldLockAnswersInUse();
};

void TarnwickLockFolder::folderNotTheUsersAloneIsNotUsed_data() {
    QTest::addColumn<QString>("folder"); // below the scratch folder
    QTest::addColumn<bool>("otherUser");
    QTest::addColumn<int>("mode");
    QTest::newRow("lock folder of another user, open to all") << u"run/usbkey-admin"_s << true << 0777;
    QTest::newRow("lock folder of another user, closed") << u"run/usbkey-admin"_s << true << 0700;
    QTest::newRow("our lock folder, open to all") << u"run/usbkey-admin"_s << false << 0777;
    QTest::newRow("our lock folder, readable by others") << u"run/usbkey-admin"_s << false << 0755;
    // sudo keeps the caller's XDG_RUNTIME_DIR, which is not root's.
    QTest::newRow("runtime folder of another user") << u"run"_s << true << 0700;
    QTest::newRow("runtime folder open to all, as /tmp") << u"run"_s << false << 01777;
}

// The lock goes to the user's own cache folder instead, and the count stays exact.
void TarnwickLockFolder::folderNotTheUsersAloneIsNotUsed() {
    QFETCH(QString, folder);
    QFETCH(bool, otherUser);
    QFETCH(int, mode);
    if (otherUser && ::geteuid() != 0) {
        QSKIP("giving a folder to another user needs root");
    }
    LockSetup setup;
    QVERIFY(setup.make());
    // Made afresh: making the key took the lock in the private runtime folder.
    const QString untrusted = setup.path(folder);
    QVERIFY(QDir(untrusted).removeRecursively() && QDir().mkpath(untrusted));
    QCOMPARE(::chmod(QFile::encodeName(untrusted).constData(), static_cast<mode_t>(mode)), 0);
    if (otherUser) {
        QVERIFY(ChangeOwner(untrusted, Nobody()));
    }

    int32_t tries = -1;
    QCOMPARE(token_login(setup.key, "99999999", &tries), TW_PIN_INCORRECT);
    QCOMPARE(tries, 2);
    QCOMPARE(FolderEntries(untrusted), QStringList());
    QCOMPARE(LockFiles(setup.path(u"home/.cache"_s)).size(), 1);
    // Another process finds the same lock: its try counts after ours.
    QCOMPARE(setup.loginElsewhere("99999999"), Answer(TW_PIN_INCORRECT, 1));
    QCOMPARE(FolderEntries(untrusted), QStringList());
    QCOMPARE(ReadPinState(setup.key, TW_PIN_USER).remaining, 1);
}

void TarnwickLockFolder::nothingAtTheLockPathIsFollowed_data() {
    QTest::addColumn<QByteArray>("planted");
    QTest::newRow("link to nowhere") << QByteArray("link to nowhere");
    QTest::newRow("link to a file") << QByteArray("link to a file");
    QTest::newRow("folder") << QByteArray("folder");
    QTest::newRow("named pipe") << QByteArray("named pipe");
}

// What stands at the key's lock file in place of a file of ours: nothing is created or
// opened through it, and no PIN is tried or changed without the lock; reading goes on.
void TarnwickLockFolder::nothingAtTheLockPathIsFollowed() {
    QFETCH(QByteArray, planted);
    LockSetup setup;
    QVERIFY(setup.make());
    int32_t tries = -1;
    QCOMPARE(token_login(setup.key, "99999999", &tries), TW_PIN_INCORRECT);
    const QStringList locks = LockFiles(setup.path(u"run"_s));
    QCOMPARE(locks.size(), 1);
    const QString lockPath = setup.path(u"run/usbkey-admin/"_s + locks.first());
    QVERIFY(QFile::remove(lockPath));
    QVERIFY(QDir().mkpath(setup.path(u"elsewhere"_s)));
    const QString target = setup.path(u"elsewhere/target"_s);
    const QByteArray lockName = QFile::encodeName(lockPath);
    if (planted == "link to nowhere") {
        QCOMPARE(::symlink(QFile::encodeName(target).constData(), lockName.constData()), 0);
    } else if (planted == "link to a file") {
        WriteFixture(setup.scratch, "kept", u"elsewhere/target"_s);
        QCOMPARE(::symlink(QFile::encodeName(target).constData(), lockName.constData()), 0);
    } else if (planted == "folder") {
        QVERIFY(QDir().mkdir(lockPath));
    } else {
        QCOMPARE(::mkfifo(lockName.constData(), 0600), 0);
    }
    const QStringList elsewhere = FolderEntries(setup.path(u"elsewhere"_s));

    const int loginsBefore = setup.fault.calls("C_Login");
    QCOMPARE(token_login(setup.key, kUserPin, &tries), TW_LOCK_UNAVAILABLE);
    QCOMPARE(tries, -1);
    QCOMPARE(token_change_upin(setup.key, kUserPin, "new-user-pin"), TW_LOCK_UNAVAILABLE);
    char label[64] = "Renamed";
    QCOMPARE(token_set_label(setup.key, label), TW_LOCK_UNAVAILABLE);
    QCOMPARE(setup.fault.calls("C_Login"), loginsBefore);
    QCOMPARE(FolderEntries(setup.path(u"elsewhere"_s)), elsewhere);
    if (planted == "link to a file") {
        QCOMPARE(ReadFile(target), QByteArray("kept"));
    }
    const PinState state = ReadPinState(setup.key, TW_PIN_USER);
    QCOMPARE(state.status, 0);
    QCOMPARE(state.remaining, 2);
}

// A user with no folder of their own anywhere (no runtime folder, a home that is not
// theirs, none in the password database): no PIN is tried. With a folder of their own the
// same user's try counts as always.
void TarnwickLockFolder::userWithoutAFolderIsRefused() {
    if (::geteuid() != 0) {
        QSKIP("running a process as another user needs root");
    }
    LockSetup setup;
    QVERIFY(setup.make());
    // The other user works on the same token files.
    const uid_t nobody = Nobody();
    QVERIFY(ChangeOwner(setup.hsm.folder(), nobody));
    for (QDirIterator it(setup.hsm.folder(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        QVERIFY(ChangeOwner(it.next(), nobody));
    }
    QVERIFY(ChangeOwner(setup.scratch.path(), nobody));
    QVERIFY(!QFileInfo::exists(u"/run/user/%1"_s.arg(nobody)));

    setup.environment.unset("XDG_RUNTIME_DIR");
    QCOMPARE(setup.loginElsewhere(kUserPin, nobody), Answer(TW_LOCK_UNAVAILABLE, -1));
    QCOMPARE(ReadPinState(setup.key, TW_PIN_USER).remaining, 3);

    const QString own = setup.path(u"own"_s);
    QVERIFY(QDir().mkdir(own));
    QCOMPARE(::chmod(QFile::encodeName(own).constData(), 0700), 0);
    QVERIFY(ChangeOwner(own, nobody));
    setup.environment.set("XDG_RUNTIME_DIR", QFile::encodeName(own));
    QCOMPARE(setup.loginElsewhere("99999999", nobody), Answer(TW_PIN_INCORRECT, 2));
    QCOMPARE(LockFiles(own).size(), 1);
}

// A process that hangs in the middle of a check keeps the lock: every other process is
// told the key is in use within the wait, and the lock is free once that process is gone.
void TarnwickLockFolder::heldLockAnswersInUse() {
    LockSetup setup;
    QVERIFY(setup.make());
    const QByteArray marker = QFile::encodeName(setup.path(u"in-the-check"_s));
    ChildProcess holder;
    holder.pid = ::fork();
    QVERIFY(holder.pid >= 0);
    if (holder.pid == 0) {
        if (init_pkcs11(FaultModule::path().constData()) != 0) {
            ::_exit(2);
        }
        const int32_t key = SoftHsm::discover().handleOf(kLabel);
        setup.fault.hang("C_Login", marker);
        int32_t tries = 0;
        token_login(key, kUserPin, &tries);
        ::_exit(3); // not reached: the check hangs in the module
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QFile::decodeName(marker)), 20000);

    QCOMPARE(setup.loginElsewhere(kUserPin), Answer(TW_KEY_IN_USE, -1));
    QCOMPARE(ReadPinState(setup.key, TW_PIN_USER).status, TW_KEY_IN_USE);

    QVERIFY(holder.end());
    // The try the holder counted stays used, the refused one was never made: ours is the
    // next.
    int32_t tries = 0;
    QCOMPARE(token_login(setup.key, "99999999", &tries), TW_PIN_INCORRECT);
    QCOMPARE(tries, 1);
}

QTEST_GUILESS_MAIN(TarnwickLockFolder)
#include "tst_tarnwick_lockfolder.moc"
