/*
 * Wraps the PKCS#11 object calls: building attribute templates, finding objects, reading their
 * attributes, creating and destroying them. A Template owns copies of its values and lends the
 * module pointers into them for the length of a call. CreateObject and DestroyObjects also report
 * to NoteCreated and NoteDestroying, so changes to a key's objects belong in them and not in
 * direct module calls. CreateRecord builds on CreateObject and remembers on the Token which form
 * of data object the module takes. The module calls go through P11(), so a module must be loaded
 * first.
 */
#include "Objects.h"

#include "KeyIndex.h"
#include "tarnwick.h"

#include <cstring>
#include <openssl/crypto.h>

namespace tarnwick {

Template::~Template() {
    for (std::vector<unsigned char>& value : m_values) {
        // Values may be secret. A plain memset just before the memory is freed could be optimised
        // away; OPENSSL_cleanse is not.
        OPENSSL_cleanse(value.data(), value.size());
    }
}

// The value is copied, so the caller's buffer may go right after the call, as the local variables
// of AddBool and AddUlong do. A null value is stored as empty, whatever the length says.
Template& Template::Add(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(value);
    m_types.push_back(type);
    m_values.emplace_back(bytes, bytes + (bytes != nullptr ? length : 0));
    return *this;
}

Template& Template::AddBool(CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
    return Add(type, &flag, sizeof flag);
}

Template& Template::AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    return Add(type, &value, sizeof value);
}

// Built anew on each call, because an Add may have moved the values. The pointers hold until the
// next Add or Data, or the end of the template. An empty value points at the static byte with
// length 0, as an empty vector's data() may be null.
CK_ATTRIBUTE* Template::Data() {
    static unsigned char empty = 0;
    m_attributes.clear();
    for (std::size_t i = 0; i < m_types.size(); ++i) {
        std::vector<unsigned char>& value = m_values[i];
        m_attributes.push_back(CK_ATTRIBUTE{m_types[i], value.empty() ? &empty : value.data(), value.size()});
    }
    return m_attributes.empty() ? nullptr : m_attributes.data();
}

// Null means the type was not added; a type added with an empty value gives a pointer to an empty
// vector. Length draws the same line with -1 and 0.
const std::vector<unsigned char>* Template::Value(CK_ATTRIBUTE_TYPE type) const {
    for (std::size_t i = 0; i < m_types.size(); ++i) {
        if (m_types[i] == type) {
            return &m_values[i];
        }
    }
    return nullptr;
}

long Template::Length(CK_ATTRIBUTE_TYPE type) const {
    for (std::size_t i = 0; i < m_types.size(); ++i) {
        if (m_types[i] == type) {
            return static_cast<long>(m_values[i].size());
        }
    }
    return -1;
}

// Leaves out CKA_PRIVATE, so a search finds public and private records alike, whichever form
// CreateRecord had to use.
void DataSearchTemplate(Template& tpl, std::string_view application) {
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    tpl.Add(CKA_CLASS, &dataClass, sizeof dataClass)
        .AddBool(CKA_TOKEN, true)
        .Add(CKA_APPLICATION, application);
}

void DataObjectTemplate(Template& tpl, std::string_view application, std::string_view label,
                        const void* value, std::size_t length) {
    DataSearchTemplate(tpl, application);
    // Not private, so the record can be read before any login.
    tpl.AddBool(CKA_PRIVATE, false).Add(CKA_LABEL, label).Add(CKA_VALUE, value, length);
}

// With 300 matches the module is asked three times, for 256, 44 and 0 handles. On failure `found`
// may hold the handles collected so far.
CK_RV FindObjects(CK_SESSION_HANDLE session, Template& tpl, std::vector<CK_OBJECT_HANDLE>& found) {
    found.clear();
    CK_RV rv = P11().C_FindObjectsInit(session, tpl.Data(), tpl.Count());
    if (rv != CKR_OK) {
        return rv;
    }
    // Each C_FindObjects is a round trip to a forwarded key: one batch holds the objects of
    // a class on most keys. A batch shorter than asked does not end a search (PKCS#11 says
    // only an empty one does), so the last, empty call stays.
    constexpr CK_ULONG kBatch = 256;
    CK_OBJECT_HANDLE batch[kBatch];
    for (;;) {
        CK_ULONG count = 0;
        rv = P11().C_FindObjects(session, batch, kBatch, &count);
        if (rv != CKR_OK || count == 0) {
            break;
        }
        found.insert(found.end(), batch, batch + count);
    }
    // Runs after a failed search too: a session allows one search at a time, and one left open
    // would make the next C_FindObjectsInit fail.
    const CK_RV finalRv = P11().C_FindObjectsFinal(session);
    return rv != CKR_OK ? rv : finalRv;
}

// Asks twice: a null pValue makes the module answer the length, then the second call fills a
// buffer of that size.
CK_RV ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                    std::vector<unsigned char>& value) {
    value.clear();
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    CK_RV rv = P11().C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK) {
        return rv;
    }
    // The marker is the largest CK_ULONG, so it must be caught before it is used as a size for
    // resize.
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    value.resize(attribute.ulValueLen);
    attribute.pValue = value.data();
    rv = P11().C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK) {
        value.clear();
        return rv;
    }
    value.resize(attribute.ulValueLen);
    return CKR_OK;
}

// Reads all attributes in one call, into buffers of the guessed sizes, to save round trips. CKR_OK
// does not mean that every value was found: the caller has to look at each `present`.
CK_RV ReadAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, std::vector<AttributeRead>& reads) {
    std::vector<CK_ATTRIBUTE> attributes;
    attributes.reserve(reads.size());
    for (AttributeRead& read : reads) {
        read.value.resize(read.guess);
        read.present = false;
        attributes.push_back(CK_ATTRIBUTE{read.type, read.value.data(), read.value.size()});
    }
    const CK_RV rv = P11().C_GetAttributeValue(session, object, attributes.data(),
                                               static_cast<CK_ULONG>(attributes.size()));
    // With these three codes the module has still worked through the whole template, so the other
    // attributes are good and are sorted out one by one below.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE &&
        rv != CKR_BUFFER_TOO_SMALL) {
        return rv;
    }
    for (std::size_t i = 0; i < reads.size(); ++i) {
        AttributeRead& read = reads[i];
        const CK_ULONG length = attributes[i].ulValueLen;
        // With a guess of 64, a 20-byte value is trimmed to 20 here, while a 100-byte one makes
        // the module answer CKR_BUFFER_TOO_SMALL and is read again on its own.
        if (length != CK_UNAVAILABLE_INFORMATION && length <= read.value.size()) {
            read.value.resize(length);
            read.present = true;
        } else if (rv == CKR_BUFFER_TOO_SMALL) {
            // Too large for the guess, or missing: only a call of its own tells which.
            read.present = ReadAttribute(session, object, read.type, read.value) == CKR_OK;
        } else {
            read.value.clear();
        }
    }
    return CKR_OK;
}

// A failed read and an empty attribute both give an empty string; a caller that must tell them
// apart needs ReadAttribute.
std::string ReadText(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    std::vector<unsigned char> value;
    if (ReadAttribute(session, object, type, value) != CKR_OK) {
        return {};
    }
    return std::string(value.begin(), value.end());
}

CK_RV ReadUlong(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG& value) {
    CK_ATTRIBUTE attribute{type, &value, sizeof value};
    return P11().C_GetAttributeValue(session, object, &attribute, 1);
}

CK_RV CreateObject(CK_SESSION_HANDLE session, Template& tpl, CK_OBJECT_HANDLE& object) {
    object = CK_INVALID_HANDLE;
    const CK_RV rv = P11().C_CreateObject(session, tpl.Data(), tpl.Count(), &object);
    if (rv == CKR_OK) {
        // Called while the template still holds the values the object was made from.
        NoteCreated(session, tpl, object);
    }
    if (rv != CKR_OK) {
        object = CK_INVALID_HANDLE;
    }
    // Codes not named here pass through unchanged; CreateRecord depends on that to recognise a
    // refused public object.
    switch (rv) {
    case CKR_DEVICE_MEMORY:
        return TW_KEY_FULL;
    // A key that takes no new objects, whichever way its module says so: a write-protected
    // token (whose session is then read-only, see RequireSession), or a module that cannot
    // create objects on it at all, as OpenSC's drivers for cards it does not personalise.
    case CKR_TOKEN_WRITE_PROTECTED:
    case CKR_SESSION_READ_ONLY:
    case CKR_FUNCTION_NOT_SUPPORTED:
        return TW_KEY_READ_ONLY;
    default:
        return rv;
    }
}

namespace {

// How a module answers a public data object it does not take (tpm2-pkcs11:
// CKR_ATTRIBUTE_VALUE_INVALID for CKA_PRIVATE false).
bool RefusesPublicData(CK_RV rv) {
    // A full or read-only key is not among these, so it never leads to a second attempt.
    return rv == CKR_ATTRIBUTE_VALUE_INVALID || rv == CKR_TEMPLATE_INCONSISTENT ||
           rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

CK_RV CreatePrivateRecord(CK_SESSION_HANDLE session, std::string_view application, std::string_view label,
                          const void* value, std::size_t length, CK_OBJECT_HANDLE& created) {
    Template tpl;
    DataSearchTemplate(tpl, application);
    tpl.AddBool(CKA_PRIVATE, true).Add(CKA_LABEL, label).Add(CKA_VALUE, value, length);
    return CreateObject(session, tpl, created);
}

} // namespace

CK_RV CreateRecord(CK_SESSION_HANDLE session, std::string_view application, std::string_view label,
                   const void* value, std::size_t length, CK_OBJECT_HANDLE& created) {
    Token* key = TokenOfSession(session);
    // Private objects can only be created in a user's login, so without one the public form is
    // tried even if privateRecords is set.
    const bool holder = key != nullptr && LoggedInAs(*key) == CKU_USER;
    if (holder && key->privateRecords) {
        return CreatePrivateRecord(session, application, label, value, length, created);
    }
    Template tpl;
    DataObjectTemplate(tpl, application, label, value, length);
    const CK_RV rv = CreateObject(session, tpl, created);
    if (rv == CKR_OK || !holder || !RefusesPublicData(rv)) {
        return rv;
    }
    if (CreatePrivateRecord(session, application, label, value, length, created) != CKR_OK) {
        // Both forms failed: the answer to the public one is reported, and privateRecords stays
        // unset because nothing was proven.
        return rv;
    }
    key->privateRecords = true;
    return CKR_OK;
}

// Goes through the whole list despite failures and returns the first one. An object that had
// already vanished is no failure and only sets `gone`: answers of OK, CKR_OBJECT_HANDLE_INVALID
// and CKR_DEVICE_ERROR give `gone` true and CKR_DEVICE_ERROR.
CK_RV DestroyObjects(CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& objects, bool* gone) {
    CK_RV first = CKR_OK;
    if (gone != nullptr) {
        *gone = false;
    }
    for (const CK_OBJECT_HANDLE object : objects) {
        // Has to come before the call, while the handle still names an object.
        NoteDestroying(session, object);
        const CK_RV rv = P11().C_DestroyObject(session, object);
        if (rv == CKR_OBJECT_HANDLE_INVALID) {
            if (gone != nullptr) {
                *gone = true;
            }
            continue;
        }
        if (rv != CKR_OK) {
            // Still there after all: what the key holds is read again at the next use.
            if (Token* key = TokenOfSession(session); key != nullptr) {
                ForgetObjects(*key);
            }
            if (first == CKR_OK) {
                first = rv;
            }
        }
    }
    return first;
}

// PKCS#11 pads these fields with blanks and does not terminate them, so the length comes from
// trimming the end. Blanks inside the text stay, and an all-blank field gives an empty string.
std::string FieldText(const unsigned char* field, std::size_t size) {
    std::size_t length = size;
    while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\0')) {
        --length;
    }
    return std::string(reinterpret_cast<const char*>(field), length);
}

void CopyOut(std::string_view text, char* out, std::size_t capacity, bool utf8) {
    if (out == nullptr || capacity == 0) {
        return;
    }
    std::size_t length = std::min(text.size(), capacity - 1);
    // "abcé" is 5 bytes. With a capacity of 5 the cut falls at 4, on the second byte of "é", so it
    // moves back to 3 and "abc" is written.
    if (utf8 && length < text.size()) {
        // Step back over continuation bytes to the start of the cut sequence.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

// A result equal to `capacity` means no terminator was found within it.
std::size_t BoundedLength(const char* text, std::size_t capacity) {
    return ::strnlen(text, capacity);
}

} // namespace tarnwick
