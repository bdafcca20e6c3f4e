#pragma once

// Drives the modal import dialog from a test: a timer finds the dialog once it is shown,
// fills it as a user would and presses OK.

#include "IMfrm.h"
#include "TokenRecords.h"
#include "ui_IMfrm.h"

#include <QApplication>
#include <QTimer>
#include <functional>

namespace usbkey {

// Runs `act` on the import dialog once it is shown modally, then closes it with Cancel if
// `act` left it open, so a failed check never leaves the test waiting on a dialog.
inline void OnImportDialog(std::function<void(TIMForm&)> act) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        auto* dialog = qobject_cast<TIMForm*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        act(*dialog);
        if (dialog->isVisible()) {
            dialog->reject();
        }
    });
    timer->start();
}

// Fills the dialog as a user would and presses OK.
struct ImportChoice {
    QString path;
    QString password;
    QString newContainer; // null: an existing container
    int existing = -1;    // its position in the list, with newContainer empty
    int32_t kind = kCertKindExchange;
};

inline void Choose(TIMForm& dialog, const ImportChoice& choice) {
    Ui::TIMForm& ui = *dialog.ui();
    if (!choice.newContainer.isNull()) {
        ui.rb1->click();
        ui.edtContname->setText(choice.newContainer);
    } else {
        ui.rb2->click();
        ui.cbContName->setCurrentIndex(choice.existing);
    }
    dialog.DropFiles({choice.path});
    ui.edtpwd->setText(choice.password);
    (choice.kind == kCertKindExchange ? ui.rb3 : ui.rb4)->setChecked(true);
    ui.btnOK->click();
}

} // namespace usbkey
