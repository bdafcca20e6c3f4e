#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>

namespace usbkey {

// Every message box of the program goes through here, so a test can read what was shown
// and answer questions without a person at the screen.
struct MessageRequest {
    QPointer<QWidget> owner;
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::Information;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual QMessageBox::StandardButton Show(const MessageRequest& request) = 0;
};

QMessageBox::StandardButton ShowMessageBox(const MessageRequest& request);

// Title `P_MSGTitle`, information icon, OK.
void ShowInfo(QWidget* owner, const QString& text);
// Title `P_MSGTitle`, question icon, Yes and No; true only for Yes.
bool AskYesNo(QWidget* owner, const QString& text);

// Replaces the real message boxes; nullptr restores them.
void SetMessageSinkForTesting(MessageSink* sink);

} // namespace usbkey
