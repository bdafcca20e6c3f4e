// Small helpers over PKCS#11 objects: attribute templates that own their values, and the
// find, read, create and destroy calls the library repeats everywhere.
#pragma once

#include "Module.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// CKA_APPLICATION values of the library's own objects on a key.
inline constexpr std::string_view kProfileApplication = "usbkey-admin key profile";
inline constexpr std::string_view kContainerApplication = "usbkey-admin container";
inline constexpr std::string_view kCdromApplication = "usbkey-admin cdrom";
inline constexpr std::string_view kPendingApplication = "usbkey-admin pending import";

// An attribute template that owns copies of its values. Values may be key material, so
// they are wiped when the template goes.
class Template {
public:
    Template() = default;
    Template(const Template&) = delete;
    Template& operator=(const Template&) = delete;
    ~Template();

    Template& Add(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length);
    Template& Add(CK_ATTRIBUTE_TYPE type, std::string_view value) {
        return Add(type, value.data(), value.size());
    }
    Template& Add(CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& value) {
        return Add(type, value.data(), value.size());
    }
    Template& AddBool(CK_ATTRIBUTE_TYPE type, bool value);
    Template& AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);

    CK_ATTRIBUTE* Data();
    CK_ULONG Count() const { return static_cast<CK_ULONG>(m_types.size()); }
    // Length of an attribute's value, or -1 when the template has no such attribute.
    long Length(CK_ATTRIBUTE_TYPE type) const;
    // The value of an attribute, or null when the template has no such attribute.
    const std::vector<unsigned char>* Value(CK_ATTRIBUTE_TYPE type) const;

private:
    std::vector<CK_ATTRIBUTE_TYPE> m_types;
    std::vector<std::vector<unsigned char>> m_values;
    std::vector<CK_ATTRIBUTE> m_attributes;
};

// A public token data object of the library: CKA_APPLICATION, CKA_LABEL and CKA_VALUE.
// CKA_PRIVATE must be given: the default would make it invisible without a login.
void DataObjectTemplate(Template& tpl, std::string_view application, std::string_view label,
                        const void* value, std::size_t length);

// Creates one of our records, a token data object of `application`: public, so that it is
// read before any login, where the module takes that; on a module that refuses public data
// objects, private, once the user is logged in (before the login such a module takes no
// record, and the module's refusal is returned). What the module takes is kept with the key.
CK_RV CreateRecord(CK_SESSION_HANDLE session, std::string_view application, std::string_view label,
                   const void* value, std::size_t length, CK_OBJECT_HANDLE& created);

// A template that selects the token data objects of one of our applications.
void DataSearchTemplate(Template& tpl, std::string_view application);

CK_RV FindObjects(CK_SESSION_HANDLE session, Template& tpl, std::vector<CK_OBJECT_HANDLE>& found);

// The value of one attribute; CKR_ATTRIBUTE_TYPE_INVALID or _SENSITIVE when it has none to give.
CK_RV ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                    std::vector<unsigned char>& value);
// Several attributes of one object in one call, each into a buffer of its `guess` bytes;
// only those that did not fit are asked again. An attribute the object lacks stays
// absent. Fails only when the object itself cannot be read.
struct AttributeRead {
    AttributeRead(CK_ATTRIBUTE_TYPE attributeType, std::size_t bytes) : type(attributeType), guess(bytes) {}
    CK_ATTRIBUTE_TYPE type = 0;
    std::size_t guess = 0;
    std::vector<unsigned char> value;
    bool present = false;
};
CK_RV ReadAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, std::vector<AttributeRead>& reads);

std::string ReadText(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
CK_RV ReadUlong(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG& value);

// C_CreateObject; a module that runs out of memory answers as a full key does. The key's
// index learns of the new object.
CK_RV CreateObject(CK_SESSION_HANDLE session, Template& tpl, CK_OBJECT_HANDLE& object);

// Destroys objects in turn; the first failure is returned, the rest are still tried. An
// object already gone (CKR_OBJECT_HANDLE_INVALID: another program destroyed it) counts as
// destroyed; `gone`, when given, tells whether any was. The key's index forgets them.
CK_RV DestroyObjects(CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& objects,
                     bool* gone = nullptr);

// A blank-padded PKCS#11 text field without its padding.
std::string FieldText(const unsigned char* field, std::size_t size);

// Copies text into a caller's buffer of `capacity` bytes, cut to fit and zero-terminated.
// With `utf8` set, a cut never splits a UTF-8 sequence.
void CopyOut(std::string_view text, char* out, std::size_t capacity, bool utf8 = false);

// The length of a zero-terminated text in a buffer of `capacity` bytes that may lack the
// terminator.
std::size_t BoundedLength(const char* text, std::size_t capacity);

inline int32_t ClampToInt32(unsigned long value) {
    return value > static_cast<unsigned long>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(value);
}

} // namespace tarnwick
