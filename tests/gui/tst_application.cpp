#include "Application.h"
#include "GuiTestSupport.h"
#include "PlatformError.h"

using namespace usbkey;

namespace {

// Raises from inside an event handler, as a handler does when a profile cannot be written.
class Raising : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User) {
            reached = true;
            throw PlatformError(QStringLiteral("Cannot write \"/x/LanguageConfig.ini\""));
        }
        afterwards = true;
        return QObject::event(event);
    }
    bool reached = false;
    bool afterwards = false;
};

} // namespace

class TestApplication : public QObject {
    Q_OBJECT
private slots:
    void uncaughtErrorIsReportedAndTheHandlerEnds();
};

void TestApplication::uncaughtErrorIsReportedAndTheHandlerEnds() {
    RecordingMessages messages;
    Application::SetTitle(QStringLiteral("PKI管理工具   "));
    Raising target;
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&target, &event);
    QVERIFY(target.reached);
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("Cannot write \"/x/LanguageConfig.ini\"")});
    QCOMPARE(messages.shown[0].title, QStringLiteral("PKI管理工具   "));
    QCOMPARE(messages.shown[0].icon, QMessageBox::Critical);
    // The application goes on: the next event is handled normally.
    QEvent next(static_cast<QEvent::Type>(QEvent::User + 1));
    QCoreApplication::sendEvent(&target, &next);
    QVERIFY(target.afterwards);
}

int main(int argc, char** argv) {
    Application app(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
