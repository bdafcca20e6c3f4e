/*
 * Turns each request for a file name into a FileDialogRequest and answers it in one place, Run.
 * The Choose functions only fill in the request; Run hands it to the sink if one is set and
 * otherwise shows a modal QFileDialog. An empty result means that no file was chosen.
 */
#include "FileDialogs.h"

#include <QFileDialog>

namespace usbkey {

namespace {
// The one sink pointer, returned by reference so that SetFileDialogSinkForTesting can write it. It
// is not owned: a sink must live until another one or nullptr takes its place.
FileDialogSink*& TestSink() {
    static FileDialogSink* sink = nullptr;
    return sink;
}

QString Run(const FileDialogRequest& request) {
    if (FileDialogSink* sink = TestSink()) {
        return sink->Choose(request);
    }
    QFileDialog dialog(request.owner);
    dialog.setAcceptMode(request.kind == FileDialogRequest::Save ? QFileDialog::AcceptSave
                                                                 : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.kind == FileDialogRequest::Save ? QFileDialog::AnyFile
                                                               : QFileDialog::ExistingFile);
    if (!request.filter.isEmpty()) {
        dialog.setNameFilter(request.filter);
    }
    if (!request.defaultSuffix.isEmpty()) {
        dialog.setDefaultSuffix(request.defaultSuffix);
    }
    if (!request.suggestedName.isEmpty()) {
        dialog.selectFile(request.suggestedName);
    }
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}
} // namespace

QString ChooseOpenFile(QWidget* owner, const QString& filter) {
    return Run({FileDialogRequest::Open, owner, filter, {}, {}});
}

QString ChooseSaveFile(QWidget* owner, const QString& defaultSuffix) {
    return ChooseSaveFile(owner, defaultSuffix, {}, {});
}

QString ChooseSaveFile(QWidget* owner, const QString& defaultSuffix, const QString& filter,
                       const QString& suggestedName) {
    return Run({FileDialogRequest::Save, owner, filter, defaultSuffix, suggestedName});
}

void SetFileDialogSinkForTesting(FileDialogSink* sink) {
    TestSink() = sink;
}

} // namespace usbkey
