/*
 * Shows a certificate in a modal dialog with a general page, a details tree and its PEM text. The
 * entry point at the end validates the call and has the DER bytes decoded, builds the whole dialog
 * inside Guarded, and runs it afterwards under Unthrowing. The page builders read one decoded
 * certificate and copy its values as text into widgets, so the certificate can be freed once the
 * dialog is built. Labels come from a single bilingual table through a Wording object, chosen by
 * the locale variables. OpenSSL printers write into a memory buffer that is turned into a QString.
 */
#include "CertDialog.h"

#include "CertInfo.h"
#include "Internal.h"
#include "tarnwick.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdlib>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

using namespace Qt::Literals::StringLiterals;

namespace tarnwick {

namespace {

// Every text of the dialog in English and in Chinese.
struct Phrase {
    // The initialisers below rely on this order: English first, then Chinese.
    const char16_t* english;
    const char16_t* chinese;
};

// Each text is a member with its own default, so callers name it by pointer to member and a
// mistyped name fails to compile. A new text needs just a new member here, with both languages
// filled in.
struct Texts {
    Phrase title{u"Certificate", u"证书"};
    Phrase general{u"General", u"常规"};
    Phrase details{u"Details", u"详细信息"};
    Phrase pem{u"PEM", u"PEM"};
    Phrase issuedTo{u"Issued to", u"颁发给"};
    Phrase issuedBy{u"Issued by", u"颁发者"};
    Phrase validFrom{u"Valid from", u"有效期自"};
    Phrase validTo{u"Valid to", u"有效期至"};
    Phrase status{u"Status", u"状态"};
    Phrase valid{u"Valid", u"有效"};
    Phrase expired{u"Expired", u"已过期"};
    Phrase notYetValid{u"Not yet valid", u"尚未生效"};
    Phrase serial{u"Serial number", u"序列号"};
    Phrase signatureAlgorithm{u"Signature algorithm", u"签名算法"};
    Phrase publicKey{u"Public key", u"公钥"};
    // Follows a number inside the public key summary, so it is a unit and not a row label.
    Phrase bits{u"bits", u"位"};
    Phrase sha1{u"SHA-1 fingerprint", u"SHA-1 指纹"};
    Phrase sha256{u"SHA-256 fingerprint", u"SHA-256 指纹"};
    Phrase version{u"Version", u"版本"};
    Phrase subject{u"Subject", u"使用者"};
    Phrase issuer{u"Issuer", u"颁发者"};
    Phrase extensions{u"Extensions", u"扩展"};
    Phrase critical{u"critical", u"关键"};
    Phrase field{u"Field", u"字段"};
    Phrase value{u"Value", u"值"};
    Phrase pemHint{u"The certificate in PEM form, to copy into other programs:",
                   u"PEM 格式的证书，可复制到其他程序中："};
    Phrase close{u"Close", u"关闭"};
};
constexpr Texts kTexts;

// The texts in the dialog's language.
class Wording {
public:
    explicit Wording(DialogLanguage language) : m_chinese(language == DialogLanguage::Chinese) {}
    // Selects the phrase through the member pointer, then the language: say(&Texts::close) gives
    // "Close" or "关闭". No length is passed, so the literal is read up to its terminating zero.
    QString operator()(Phrase Texts::*phrase) const {
        const Phrase& text = kTexts.*phrase;
        return QString::fromUtf16(m_chinese ? text.chinese : text.english);
    }

private:
    bool m_chinese;
};

QString Utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Runs an OpenSSL printer into a memory BIO and returns what it wrote.
template <typename Printer> QString PrintToText(Printer&& print) {
    // A printer reports success through its return value. When it fails, whatever it had already
    // written is dropped and the result is empty, which DetailsPage uses to detect extensions
    // OpenSSL cannot print.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || !print(bio.get())) {
        return {};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied into the QString before the BIO is freed on
    // return. Trimming removes the line break that printers leave at the end; PemPage puts one
    // back.
    return length > 0 ? QString::fromUtf8(data, static_cast<qsizetype>(length)).trimmed() : QString();
}

// Gives OpenSSL's long name for an object it knows, else the dotted number. The last argument of
// OBJ_obj2txt forces the numeric form, and the buffer size bounds the text.
QString ObjectName(const ASN1_OBJECT* object) {
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) {
        return QString::fromLatin1(OBJ_nid2ln(nid));
    }
    char oid[128] = "";
    OBJ_obj2txt(oid, sizeof oid, object, 1);
    return QString::fromLatin1(oid);
}

// The algorithm and object pointers are borrowed from the certificate, so nothing is freed here.
QString SignatureAlgorithm(const X509* cert) {
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, cert);
    if (algorithm == nullptr) {
        return {};
    }
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    return object ? ObjectName(object) : QString();
}

// Builds the type, the size and, where the key has a named group, that group: a P-256 key reads
// like "EC (256 bits, prime256v1)", while an RSA key ends after the size. The key is borrowed from
// the certificate and must not be freed.
QString PublicKeySummary(X509* cert, const Wording& say) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) {
        // A key type OpenSSL cannot use is still named by its algorithm.
        ASN1_OBJECT* object = nullptr;
        X509_PUBKEY_get0_param(&object, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert));
        return object ? ObjectName(object) : QString();
    }
    const char* type = EVP_PKEY_get0_type_name(key);
    QString summary = QString::fromLatin1(type ? type : "?");
    char group[80] = "";
    std::size_t groupLength = 0;
    QString detail = QString::number(EVP_PKEY_get_bits(key)) + u' ' + say(&Texts::bits);
    // Keys without a named group make this call fail, which is normal and leaves the summary with
    // just the size.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength) == 1) {
        detail += u", "_s + QString::fromLatin1(group);
    }
    return summary + u" ("_s + detail + u')';
}

// An unreadable time gives an empty text, so its row still appears but without a value.
QString UtcText(const ASN1_TIME* time) {
    UtcFields fields{};
    return TimeFields(time, fields) ? Utf8(FormatUtc(fields)) + u" UTC"_s : QString();
}

// The label has no parent yet; the form layout it is added to gives it one. The object name is how
// code outside finds the label in a built dialog, so renaming one breaks such lookups.
QLabel* ValueLabel(const QString& text, const char* name, bool monospace = false) {
    auto* label = new QLabel(text);
    label->setObjectName(QLatin1String(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    if (monospace) {
        label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    }
    return label;
}

// A tree row: the value column shows one line, the box below the tree the whole text.
QTreeWidgetItem* AddRow(QTreeWidgetItem* parent, QTreeWidget* tree, const QString& field,
                        const QString& value) {
    // Line breaks would make the row several lines high, so "DNS:a" and "DNS:b" on two lines
    // become "DNS:a; DNS:b" in the column.
    QString line = value;
    line.replace(u'\n', u"; "_s);
    auto* item =
        parent ? new QTreeWidgetItem(parent, {field, line}) : new QTreeWidgetItem(tree, {field, line});
    // The unshortened text, line breaks included, is kept under UserRole of column 1. The
    // selection handler in DetailsPage reads exactly this slot, so both places must change
    // together.
    item->setData(1, Qt::UserRole, value);
    return item;
}

// The short names are shown in the labels and the full distinguished names go into their tooltips.
// Missing values come back as empty texts from the helpers and do not stop the page from being
// built.
QWidget* GeneralPage(X509* cert, const Wording& say) {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    const QString subjectFull = Utf8(Rfc4514Name(X509_get_subject_name(cert)));
    const QString issuerFull = Utf8(Rfc4514Name(X509_get_issuer_name(cert)));
    QLabel* issuedTo = ValueLabel(Utf8(DisplayName(X509_get_subject_name(cert))), "issuedTo");
    issuedTo->setToolTip(subjectFull);
    QLabel* issuedBy = ValueLabel(Utf8(DisplayName(X509_get_issuer_name(cert))), "issuedBy");
    issuedBy->setToolTip(issuerFull);
    form->addRow(say(&Texts::issuedTo), issuedTo);
    form->addRow(say(&Texts::issuedBy), issuedBy);
    form->addRow(say(&Texts::validFrom), ValueLabel(UtcText(X509_get0_notBefore(cert)), "validFrom"));
    form->addRow(say(&Texts::validTo), ValueLabel(UtcText(X509_get0_notAfter(cert)), "validTo"));
    // Holds which phrase to show, not the text itself, so the language is applied once, when the
    // row is added.
    Phrase Texts::*status = &Texts::valid;
    // A result above 0 means the time lies in the future, one below 0 that it has passed. The
    // start is tested first, so a certificate whose period has not begun is reported as such.
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
        status = &Texts::notYetValid;
    } else if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
        status = &Texts::expired;
    }
    form->addRow(say(&Texts::status), ValueLabel(say(status), "status"));
    form->addRow(say(&Texts::serial), ValueLabel(Utf8(SerialHex(cert)), "serialNumber", true));
    form->addRow(say(&Texts::signatureAlgorithm), ValueLabel(SignatureAlgorithm(cert), "signatureAlgorithm"));
    form->addRow(say(&Texts::publicKey), ValueLabel(PublicKeySummary(cert, say), "publicKey"));
    form->addRow(say(&Texts::sha1), ValueLabel(Utf8(Fingerprint(cert, EVP_sha1())), "sha1Fingerprint", true));
    form->addRow(say(&Texts::sha256),
                 ValueLabel(Utf8(Fingerprint(cert, EVP_sha256())), "sha256Fingerprint", true));
    return page;
}

// Fills the tree from the certificate, then ties the selection to the text box below it. The tree
// and the box are created without a parent and get one when the splitter takes them.
QWidget* DetailsPage(X509* cert, const Wording& say) {
    auto* splitter = new QSplitter(Qt::Vertical);
    auto* tree = new QTreeWidget;
    tree->setObjectName(u"detailsTree"_s);
    tree->setHeaderLabels({say(&Texts::field), say(&Texts::value)});
    tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tree->setAlternatingRowColors(true);
    auto* value = new QPlainTextEdit;
    value->setObjectName(u"detailValue"_s);
    value->setReadOnly(true);
    value->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    // The encoded version counts from zero, so a stored 2 is shown as "V3".
    AddRow(nullptr, tree, say(&Texts::version), u'V' + QString::number(X509_get_version(cert) + 1));
    AddRow(nullptr, tree, say(&Texts::serial), Utf8(SerialHex(cert)));
    AddRow(nullptr, tree, say(&Texts::signatureAlgorithm), SignatureAlgorithm(cert));
    AddRow(nullptr, tree, say(&Texts::issuer), Utf8(Rfc4514Name(X509_get_issuer_name(cert))));
    AddRow(nullptr, tree, say(&Texts::validFrom), UtcText(X509_get0_notBefore(cert)));
    AddRow(nullptr, tree, say(&Texts::validTo), UtcText(X509_get0_notAfter(cert)));
    AddRow(nullptr, tree, say(&Texts::subject), Utf8(Rfc4514Name(X509_get_subject_name(cert))));
    QTreeWidgetItem* key = AddRow(nullptr, tree, say(&Texts::publicKey), PublicKeySummary(cert, say));
    if (EVP_PKEY* pkey = X509_get0_pubkey(cert)) {
        // The column keeps the short summary while the box gets the full key dump, which is why
        // the stored text is replaced after the row was made. A key OpenSSL cannot use keeps the
        // summary in both places.
        key->setData(1, Qt::UserRole,
                     PrintToText([&](BIO* bio) { return EVP_PKEY_print_public(bio, pkey, 0, nullptr) > 0; }));
    }
    const int count = X509_get_ext_count(cert);
    // A certificate without extensions gets no extensions row at all, rather than an empty branch.
    if (count > 0) {
        QTreeWidgetItem* extensions = AddRow(nullptr, tree, say(&Texts::extensions), QString::number(count));
        for (int i = 0; i < count; ++i) {
            X509_EXTENSION* extension = X509_get_ext(cert, i);
            QString name = ObjectName(X509_EXTENSION_get_object(extension));
            if (X509_EXTENSION_get_critical(extension)) {
                name += u" ("_s + say(&Texts::critical) + u')';
            }
            // With flags of 0 the printer fails for an extension it has no format for, instead of
            // writing a placeholder, and that failure leads to the byte form below.
            QString text = PrintToText([&](BIO* bio) { return X509V3_EXT_print(bio, extension, 0, 0) == 1; });
            if (text.isEmpty()) {
                // Unknown extensions are shown as their bytes.
                const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
                // Each byte becomes two capital digits with spaces between: the bytes 10 and 255
                // read "0A FF".
                text =
                    QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                                   ASN1_STRING_length(data))
                                            .toHex(' ')
                                            .toUpper());
            }
            AddRow(extensions, tree, name, text);
        }
        extensions->setExpanded(true);
    }
    AddRow(nullptr, tree, say(&Texts::sha1), Utf8(Fingerprint(cert, EVP_sha1())));
    AddRow(nullptr, tree, say(&Texts::sha256), Utf8(Fingerprint(cert, EVP_sha256())));

    // The box is the context object, so the connection ends when the box is destroyed. The handler
    // also gets a null item when nothing is current, and then empties the box.
    QObject::connect(tree, &QTreeWidget::currentItemChanged, value, [value](QTreeWidgetItem* current) {
        value->setPlainText(current ? current->data(1, Qt::UserRole).toString() : QString());
    });
    // Must come after the connect above: selecting the version row is what fills the box for the
    // first time. The row exists because it is added unconditionally.
    tree->setCurrentItem(tree->topLevelItem(0));
    splitter->addWidget(tree);
    splitter->addWidget(value);
    // Extra height is shared three to one in favour of the tree.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    return splitter;
}

QWidget* PemPage(X509* cert, const Wording& say) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(new QLabel(say(&Texts::pemHint)));
    auto* pem = new QPlainTextEdit;
    pem->setObjectName(u"pemText"_s);
    pem->setReadOnly(true);
    pem->setLineWrapMode(QPlainTextEdit::NoWrap);
    pem->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The line break that PrintToText trims is added again, so the copied text ends with a
    // complete last line.
    pem->setPlainText(PrintToText([&](BIO* bio) { return PEM_write_bio_X509(bio, cert) == 1; }) + u'\n');
    layout->addWidget(pem);
    return page;
}

} // namespace

// The first variable that is set and not empty decides alone: with LC_ALL "en_US.UTF-8" and LANG
// "zh_CN.UTF-8" the result is English. An empty variable counts as unset and the search goes on.
DialogLanguage LanguageFromEnvironment() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return std::strncmp(value, "zh", 2) == 0 ? DialogLanguage::Chinese : DialogLanguage::English;
        }
    }
    return DialogLanguage::English;
}

QWidget* FindOwnerWindow(uintptr_t windowId) {
    // Has to be checked before the loop, because internalWinId is 0 for a widget without a native
    // window and such a widget would match.
    if (windowId == 0) {
        return nullptr;
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // internalWinId does not create a native window for a widget that has none.
        if (static_cast<uintptr_t>(widget->internalWinId()) == windowId) {
            return widget;
        }
    }
    return nullptr;
}

// Decodes first, so bytes that are no certificate cost no widgets. The certificate and the wording
// live only until this function returns; a signal handler added to a page must not keep references
// to them.
std::unique_ptr<QDialog> BuildCertificateDialog(const uint8_t* der, int32_t length, QWidget* owner,
                                                DialogLanguage language) {
    const X509Ptr cert = DecodeCertificate(der, length);
    if (!cert) {
        return nullptr;
    }
    const Wording say(language);
    auto dialog = std::make_unique<QDialog>(owner);
    dialog->setObjectName(u"certificateDialog"_s);
    dialog->setWindowTitle(say(&Texts::title));
    dialog->resize(620, 560);
    auto* layout = new QVBoxLayout(dialog.get());

    auto* headline = new QLabel(Utf8(DisplayName(X509_get_subject_name(cert.get()))));
    headline->setObjectName(u"headline"_s);
    headline->setTextInteractionFlags(Qt::TextSelectableByMouse);
    headline->setWordWrap(true);
    QFont headlineFont = headline->font();
    headlineFont.setBold(true);
    // The point size is -1 for a font set in pixels, and scaling that would be meaningless, so
    // such a font just becomes bold. A 10 point font grows to 12.5.
    if (headlineFont.pointSizeF() > 0) {
        headlineFont.setPointSizeF(headlineFont.pointSizeF() * 1.25);
    }
    headline->setFont(headlineFont);
    layout->addWidget(headline);

    auto* tabs = new QTabWidget;
    tabs->setObjectName(u"tabs"_s);
    // Each page arrives without a parent and is owned by the tab widget from here on.
    tabs->addTab(GeneralPage(cert.get(), say), say(&Texts::general));
    tabs->addTab(DetailsPage(cert.get(), say), say(&Texts::details));
    tabs->addTab(PemPage(cert.get(), say), say(&Texts::pem));
    layout->addWidget(tabs);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // The library loads no Qt translations, so the button is named here.
    buttons->button(QDialogButtonBox::Close)->setText(say(&Texts::close));
    // The Close button has the reject role, so it arrives here as rejected and ends the event loop
    // that exec started.
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog.get(), &QDialog::reject);
    layout->addWidget(buttons);
    return dialog;
}

} // namespace tarnwick

using namespace tarnwick;

// Works in two phases: checking and building within Guarded, then showing the dialog. The call
// blocks until the dialog is closed and returns TW_OK however it was closed; the other codes come
// from the first phase, before anything is shown.
extern "C" TARNWICK_API int32_t helper_show_cert_ui(uintptr_t ownerWindow, const uint8_t* cert,
                                                    int32_t length) {
    // Declared outside the first phase because it carries the finished dialog into the second.
    QPointer<QDialog> dialog;
    const int32_t status = Guarded([&]() -> int32_t {
        if (cert == nullptr || length <= 0) {
            return TW_ARGUMENTS_BAD;
        }
        // Widgets need the program's QApplication and its thread.
        auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (application == nullptr || QThread::currentThread() != application->thread()) {
            return TW_NOT_SUPPORTED;
        }
        std::unique_ptr<QDialog> built =
            BuildCertificateDialog(cert, length, FindOwnerWindow(ownerWindow), LanguageFromEnvironment());
        // The arguments were checked above, so a null here means that the bytes did not decode.
        if (!built) {
            return TW_CERT_INVALID;
        }
        // QPointer only watches and does not own. After the release the dialog is freed by its
        // owner widget or by the delete below, whichever comes first.
        dialog = built.release();
        return TW_OK;
    });
    if (status != TW_OK) {
        return status;
    }
    // The lock is released before the dialog runs: its event loop lets the program's timers
    // call into the library meanwhile, and this thread must not wait for itself. The dialog
    // holds its own copy of everything it shows. If the owner closes and deletes it during
    // the loop, the QPointer is cleared.
    return Unthrowing([&]() -> int32_t {
        dialog->exec();
        // When the owner has already deleted the dialog this is a delete of null, which does
        // nothing.
        delete dialog.data();
        return TW_OK;
    });
}
