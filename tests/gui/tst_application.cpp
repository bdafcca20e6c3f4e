#include "Application.h"
#include "GuiTestSupport.h"
#include "PlatformError.h"

#include <QAction>

using namespace usbkey;

namespace {

// A handler that raises, as one does when a profile cannot be written.
class Raising : public QObject {
public:
    void Execute() {
        ++reached;
        if (reached == 1) {
            throw PlatformError(QStringLiteral("Cannot write \"/x/LanguageConfig.ini\""));
        }
    }
    int reached = 0;
};

} // namespace

class TestApplication : public QObject {
    Q_OBJECT
private slots:
    void errorOfAHandlerIsReportedWhereItsSlotRuns();
};

void TestApplication::errorOfAHandlerIsReportedWhereItsSlotRuns() {
    RecordingMessages messages;
    Application::SetTitle(QStringLiteral("PKI管理工具   "));
    Raising target;
    QAction action;
    QObject::connect(&action, &QAction::triggered, &target, Reported(&target, &Raising::Execute));
    // The error ends the handler inside the slot: nothing passes through the event loop.
    action.trigger();
    QCOMPARE(target.reached, 1);
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("Cannot write \"/x/LanguageConfig.ini\"")});
    QCOMPARE(messages.shown[0].title, QStringLiteral("PKI管理工具   "));
    QCOMPARE(messages.shown[0].icon, QMessageBox::Critical);
    // The application goes on: the next trigger is handled normally.
    action.trigger();
    QCOMPARE(target.reached, 2);
    QCOMPARE(messages.Texts().size(), 1);
}

int main(int argc, char** argv) {
    Application app(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
