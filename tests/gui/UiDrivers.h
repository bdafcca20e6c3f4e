#pragma once

// What GUI and end-to-end tests use to drive the window without a person at the screen:
// scripted file dialogs, the modal import dialog, and the certificate tree read as text.

#include "FileDialogs.h"
#include "IMfrm.h"
#include "TokenRecords.h"
#include "ui_IMfrm.h"

#include <QApplication>
#include <QStringList>
#include <QTimer>
#include <QTreeWidget>
#include <deque>
#include <functional>
#include <vector>

namespace usbkey {

// Answers open and save dialogs with the paths a test queues; an empty queue cancels.
class ScriptedFileDialogs : public FileDialogSink {
public:
    ScriptedFileDialogs() { SetFileDialogSinkForTesting(this); }
    ~ScriptedFileDialogs() override { SetFileDialogSinkForTesting(nullptr); }

    QString Choose(const FileDialogRequest& request) override {
        requests.push_back(request);
        if (answers.empty()) {
            return {};
        }
        const QString answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::vector<FileDialogRequest> requests;
    std::deque<QString> answers;
};

// The tree as lines, one blank of indentation per level.
inline QStringList TreeLines(QTreeWidget* tree) {
    QStringList lines;
    const std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int level) {
        lines << QString(level, u' ') + item->text(0);
        for (int i = 0; i < item->childCount(); ++i) {
            walk(item->child(i), level + 1);
        }
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        walk(tree->topLevelItem(i), 0);
    }
    return lines;
}

// Runs `act` on a dialog of that class once it is shown modally, then closes it with Cancel
// if `act` left it open, so a failed check never leaves the test waiting on a dialog.
template <typename Dialog> void OnModalDialog(std::function<void(Dialog&)> act) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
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

inline void OnImportDialog(std::function<void(TIMForm&)> act) {
    OnModalDialog<TIMForm>(std::move(act));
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
