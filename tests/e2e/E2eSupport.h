#pragma once

// What the end-to-end tests share: a message sink that keeps the texts shown (and answers
// Yes to questions), finding a key in the tree by the name it shows, what the key
// information page shows, and exporting a certificate.

#include "../gui/UiDrivers.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "pages/CertPage.h"
#include "pages/KeyInfoPage.h"
#include "pages/LoginPage.h"
#include "ui_KeyInfoPage.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QStringList>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

namespace usbkey::test {

class Messages : public MessageSink {
public:
    Messages() { SetMessageSinkForTesting(this); }
    ~Messages() override { SetMessageSinkForTesting(nullptr); }
    QMessageBox::StandardButton Show(const MessageRequest& request) override {
        texts << request.text;
        return request.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    }
    // The last text shown; forgets every text.
    QString TakeLast() {
        const QString last = texts.isEmpty() ? QString() : texts.takeLast();
        texts.clear();
        return last;
    }
    QStringList texts;
};

// The settings file with the expiry reminder's two values, in `configHome`.
inline void WriteReminderSettings(const QString& configHome, int certDayMode, int certDay) {
    const QByteArray xml = "<?xml version=\"1.0\"?><Config><BaseInfo><OpenURL OpenMode=\"0\" URL=\"\" "
                           "BrowserMode=\"0\"/><CertEndDay CertDayMode=\"" +
                           QByteArray::number(certDayMode) + "\" CertDay=\"" + QByteArray::number(certDay) +
                           "\"/><LanguageID>1033</LanguageID></BaseInfo></Config>";
    QDir().mkpath(configHome + QStringLiteral("/Corvane/Z8"));
    QFile file(configHome + QStringLiteral("/Corvane/Z8/MgrConfig.ini"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(xml.toBase64()) < 0) {
        qFatal("cannot write the settings");
    }
}

// With USBKEY_SCREENSHOT_DIR set, saves the widget there under `name` (the README's pictures).
inline void Snapshot(QWidget& widget, const char* name) {
    const QString dir = qEnvironmentVariable("USBKEY_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QVERIFY(widget.grab().save(dir + u'/' + QLatin1String(name)));
    }
}

// The position of the key the tree shows under that name, -1 when there is none.
inline int KeyPosition(TMainForm& form, const QString& name) {
    QTreeWidgetItem* root = form.tv()->topLevelItem(0);
    for (int i = 0; i < root->childCount(); ++i) {
        if (root->child(i)->text(0) == name) {
            return i;
        }
    }
    return -1;
}

// The value the key information page shows in the row of that field; null when none.
inline QString InfoValue(TMainForm& form, const QString& field) {
    const QTableWidget* table = form.keyInfoPage()->ui()->lv;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0)->text() == field) {
            return table->item(row, 1)->text();
        }
    }
    return {};
}

// The tries the key information page shows for the key: the maximum, then those left.
inline QStringList ShownTries(TMainForm& form, int key) {
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key));
    return {InfoValue(form, ResStr(Res::Admin_label_TryCount)), InfoValue(form, ResStr(Res::S_KeyTryTime))};
}

// Logs in with the test keys' user PIN on the certificates node of the key the tree shows
// under that name; true when the certificate page is then shown.
inline bool LogInOnCertificates(TMainForm& form, const QString& name) {
    const int key = KeyPosition(form, name);
    if (key < 0) {
        return false;
    }
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key)->child(2));
    form.findChild<QLineEdit*>(QStringLiteral("edtUPIN"))->setText(QString::fromLatin1(kUserPin));
    form.loginPage()->AcLoginExecute();
    return form.CurrentPage() == TMainForm::PageCert;
}

// Exports the certificate of that node of the certificate page's tree as the user does,
// the save dialog answered with `path`; the last text shown then.
inline QString ExportCertificate(TMainForm& form, QTreeWidgetItem* node, const QString& path,
                                 Messages& messages) {
    ScriptedFileDialogs save;
    save.answers.push_back(path);
    node->treeWidget()->setCurrentItem(node);
    form.certPage()->AcOutput->trigger();
    return messages.TakeLast();
}

} // namespace usbkey::test
