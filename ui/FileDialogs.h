#pragma once

#include <QString>

class QWidget;

namespace usbkey {

// Every open and save dialog of the program goes through here, so a test can answer them
// without a person at the screen.
struct FileDialogRequest {
    enum Kind { Open, Save };
    Kind kind = Open;
    QWidget* owner = nullptr;
    QString filter;        // empty: no file-type filter
    QString defaultSuffix; // without the dot; added to a saved name that has none
    QString suggestedName; // the file name a save dialog offers; empty: none
};

class FileDialogSink {
public:
    virtual ~FileDialogSink() = default;
    // The chosen file's full path; empty when the user cancels.
    virtual QString Choose(const FileDialogRequest& request) = 0;
};

// An open dialog; the chosen path or an empty text when cancelled.
QString ChooseOpenFile(QWidget* owner, const QString& filter);
// A save dialog that replaces an existing file without asking.
QString ChooseSaveFile(QWidget* owner, const QString& defaultSuffix);
// The same, offering `suggestedName` and listing the files of `filter`.
QString ChooseSaveFile(QWidget* owner, const QString& defaultSuffix, const QString& filter,
                       const QString& suggestedName);

// Replaces the real dialogs; nullptr restores them.
void SetFileDialogSinkForTesting(FileDialogSink* sink);

} // namespace usbkey
