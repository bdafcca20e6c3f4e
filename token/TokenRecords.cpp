/*
 * Decodes code-page fields through FromCodePage and wipes the initialisation block, whose
 * destructor goes through Clear.
 */
#include "TokenRecords.h"

#include "CodePage.h"
#include "SecretBytes.h"

namespace usbkey {

QString FixedFieldText(QByteArrayView fieldBytes) {
    return FromCodePage(fieldBytes);
}

TFormatParams::~TFormatParams() {
    Clear();
}

void TFormatParams::Clear() {
    WipeBytes(this, sizeof(*this));
}

} // namespace usbkey
