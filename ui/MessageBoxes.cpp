/*
 * Sends each request either to an installed sink, which answers in place of a dialog, or to a
 * modal QMessageBox whose pressed button becomes the return value.
 */
#include "MessageBoxes.h"

#include "ResStrs.h"

namespace usbkey {

namespace {
MessageSink*& TestSink() {
    static MessageSink* sink = nullptr;
    return sink;
}
} // namespace

QMessageBox::StandardButton ShowMessageBox(const MessageRequest& request) {
    if (MessageSink* sink = TestSink()) {
        return sink->Show(request);
    }
    QMessageBox box(request.icon, request.title, request.text, request.buttons, request.owner.data());
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void ShowInfo(QWidget* owner, const QString& text) {
    ShowMessageBox({owner, text, ResStr(Res::P_MSGTitle), QMessageBox::Information, QMessageBox::Ok});
}

bool AskYesNo(QWidget* owner, const QString& text) {
    // Closing the box or pressing Escape counts as No, so a dismissed question returns false.
    return ShowMessageBox({owner, text, ResStr(Res::P_MSGTitle), QMessageBox::Question,
                           QMessageBox::Yes | QMessageBox::No}) == QMessageBox::Yes;
}

void SetMessageSinkForTesting(MessageSink* sink) {
    TestSink() = sink;
}

} // namespace usbkey
