// The certificate dialog of helper_show_cert_ui. It is built by a function of its own so
// that it can be inspected without being shown.
#pragma once

#include <cstdint>
#include <memory>

class QDialog;
class QWidget;

namespace tarnwick {

enum class DialogLanguage { English, Chinese };

// Chinese when the user's locale (LC_ALL, else LC_MESSAGES, else LANG) starts with "zh".
DialogLanguage LanguageFromEnvironment();

// The top-level widget whose native window id is `windowId`; null for 0 or when no widget
// of ours has that id.
QWidget* FindOwnerWindow(uintptr_t windowId);

// Builds the dialog for a DER certificate, owned by `owner` (may be null); null when the
// bytes are not a certificate. Needs a QApplication.
std::unique_ptr<QDialog> BuildCertificateDialog(const uint8_t* der, int32_t length, QWidget* owner,
                                                DialogLanguage language);

} // namespace tarnwick
