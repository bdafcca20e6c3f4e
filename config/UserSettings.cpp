#include "UserSettings.h"

#include "AppPaths.h"
#include "CodePage.h"
#include "PlatformError.h"
#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <memory>
#include <optional>
#include <vector>

namespace usbkey {

namespace {

// Just enough of a document tree to walk from the root to named children.
struct Element {
    QString name;
    QXmlStreamAttributes attributes;
    QString text;
    std::vector<std::unique_ptr<Element>> children;

    const Element* Child(QStringView childName) const {
        for (const auto& child : children) {
            if (child->name == childName) {
                return child.get();
            }
        }
        return nullptr;
    }
};

// The settings are read from the first three levels (the root, BaseInfo and the values in
// it), so deeper elements are read past without being kept: a file nesting elements by the
// hundred thousand would otherwise build a tree whose destruction overflows the stack.
constexpr int kKeptLevels = 3;

std::unique_ptr<Element> ParseDocument(const QString& text) {
    QXmlStreamReader reader(text);
    std::unique_ptr<Element> root;
    std::vector<Element*> open;
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (++depth > kKeptLevels) {
                break;
            }
            auto element = std::make_unique<Element>();
            element->name = reader.name().toString();
            element->attributes = reader.attributes();
            Element* raw = element.get();
            if (open.empty()) {
                root = std::move(element);
            } else {
                open.back()->children.push_back(std::move(element));
            }
            open.push_back(raw);
            break;
        }
        case QXmlStreamReader::EndElement:
            if (depth-- <= kKeptLevels) {
                open.pop_back();
            }
            break;
        case QXmlStreamReader::Characters:
            if (!open.empty() && depth <= kKeptLevels) {
                open.back()->text += reader.text();
            }
            break;
        default:
            break;
        }
    }
    if (reader.hasError() || root == nullptr) {
        return nullptr;
    }
    return root;
}

// The decoder skips every character outside the Base64 alphabet, line breaks and blanks
// included, rather than stopping at the first.
QByteArray DecodeBase64Skipping(const QByteArray& encoded) {
    QByteArray alphabetOnly;
    alphabetOnly.reserve(encoded.size());
    for (const char c : encoded) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
            c == '/' || c == '=') {
            alphabetOnly.append(c);
        }
    }
    return QByteArray::fromBase64(alphabetOnly);
}

std::optional<int32_t> DecimalValue(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? std::optional<int32_t>(value) : std::nullopt;
}

std::optional<int32_t> IntegerAttribute(const Element* element, const QString& attribute) {
    if (element == nullptr || !element->attributes.hasAttribute(attribute)) {
        return std::nullopt;
    }
    return DecimalValue(element->attributes.value(attribute).toString());
}

} // namespace

QString GetSettingsFolder() {
    const QString folder = AppPaths::UserConfigDir() + QStringLiteral("Corvane/Z8/");
    QDir().mkpath(folder);
    return folder;
}

int32_t ReadConfigInfo(const QString& path, TConfigInfo& info) {
    const RegularFileRead read = ReadRegularFile(path);
    if (read.result == RegularFileRead::Missing) {
        return 1;
    }
    if (read.result == RegularFileRead::Failed) {
        throw PlatformError(
            QStringLiteral("Cannot open file \"%1\". %2").arg(QDir::toNativeSeparators(path), read.error));
    }
    const QByteArray& encoded = read.bytes;

    const std::unique_ptr<Element> root = ParseDocument(FromCodePage(DecodeBase64Skipping(encoded)));
    if (root == nullptr) {
        return 1;
    }
    const Element* baseInfo = root->Child(u"BaseInfo");
    const Element* openUrl = baseInfo != nullptr ? baseInfo->Child(u"OpenURL") : nullptr;
    const Element* certEndDay = baseInfo != nullptr ? baseInfo->Child(u"CertEndDay") : nullptr;
    const Element* languageId = baseInfo != nullptr ? baseInfo->Child(u"LanguageID") : nullptr;

    // Stored one by one in the file's order, so the fields before a failure keep what was read.
    const auto openMode = IntegerAttribute(openUrl, QStringLiteral("OpenMode"));
    if (!openMode) {
        return 1;
    }
    info.OpenMode = *openMode;
    info.URL = openUrl->attributes.value(QStringLiteral("URL")).toString();
    const auto browserMode = IntegerAttribute(openUrl, QStringLiteral("BrowserMode"));
    if (!browserMode) {
        return 1;
    }
    info.BrowserMode = *browserMode;
    const auto certDayMode = IntegerAttribute(certEndDay, QStringLiteral("CertDayMode"));
    if (!certDayMode) {
        return 1;
    }
    info.CertDayMode = *certDayMode;
    const auto certDay = IntegerAttribute(certEndDay, QStringLiteral("CertDay"));
    if (!certDay) {
        return 1;
    }
    info.CertDay = *certDay;
    const auto language = languageId != nullptr ? DecimalValue(languageId->text) : std::nullopt;
    if (!language) {
        return 1;
    }
    info.LanguageID = *language;
    return 0;
}

} // namespace usbkey
