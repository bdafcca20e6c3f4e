#pragma once

#include <QDialog>
#include <QPalette>
#include <cstdint>
#include <memory>

namespace Ui {
class TIMForm;
}

namespace usbkey {

// The import dialog: the file to import with its password, a new or an existing container
// and the certificate kind. A PKCS#12 file is parsed before the dialog closes with OK, and
// the token library keeps what it parsed for the import that follows. The dialog answers
// for that content until the caller takes it for an import: whichever way the dialog goes
// without that, it has the library drop the content (the file's private key) when it goes.
class TIMForm : public QDialog {
    Q_OBJECT
public:
    // 0: a PKCS#12 file, 1: a certificate (".cer") file.
    static constexpr int32_t kImportPfx = 0;
    static constexpr int32_t kImportCertFile = 1;

    explicit TIMForm(QWidget* owner);
    ~TIMForm() override;

    Ui::TIMForm* ui() const { return m_ui.get(); }
    int32_t ImportKind() const { return m_importKind; }
    // Hands the parsed content to the import about to start, which has it dropped once done.
    void TakeParsedPfx() { m_pfxParsed = false; }

    void FormShow();
    void btnpathClick();
    void btnRandomClick();
    void btnOKClick();
    void rb1Click();
    void rb2Click();
    void edtContnameChange();
    void edtpwdChange();
    void edtpwdEnter();
    void edtpwdExit();
    // Files dropped on edtPath, in the order the drop lists them.
    void DropFiles(const QStringList& paths);

    // Whether a path names a certificate file rather than a PKCS#12 file: its extension is
    // exactly ".cer", letter case included.
    static bool IsCertFilePath(const QString& path);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ApplyFileRule(const QString& path);
    void SetPasswordEnabled(bool enabled);

    const std::unique_ptr<Ui::TIMForm> m_ui;
    int32_t m_importKind = kImportPfx;
    bool m_pfxParsed = false; // the library holds the content of the file parsed here
    bool m_shown = false;
    QPalette m_passwordPalette;
};

} // namespace usbkey
