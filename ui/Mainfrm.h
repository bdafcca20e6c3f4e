#pragma once

#include <QMainWindow>
#include <QTimer>

#include <memory>

namespace Ui {
class TMainForm;
}

namespace usbkey {

// The main window: navigation tree `tv` on the left, the page switch `RPC` on the right.
class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // The language selector's item for a language ID read at start-up: English for 1033,
    // Chinese for everything else (the selector has no item for "none").
    void SelectLanguageItem(int languageId);

    // Clears the tree and adds its three roots: key list, system information, about.
    void BuildTreeRoots();

    bool TokenLibReady() const { return m_tokenLibReady; }
    QTimer* TCloseProject() const { return m_closeProject; }

    Ui::TMainForm* ui() const { return m_ui.get(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();
    void TCloseProjectTimer();

    const std::unique_ptr<Ui::TMainForm> m_ui;
    QTimer* m_closeProject;
    bool m_tokenLibReady = false;
    bool m_shown = false;
};

// The window caption: the application title, two blanks, "V" and the version.
QString MainWindowCaption();

} // namespace usbkey
