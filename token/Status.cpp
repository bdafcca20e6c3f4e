#include "Status.h"

namespace usbkey {

QString StatusName(int32_t status) {
    switch (status) {
#define USBKEY_STATUS_CASE(name, value)                                                                      \
    case Status::name:                                                                                       \
        return QStringLiteral(#name);
        USBKEY_STATUS_LIST(USBKEY_STATUS_CASE)
#undef USBKEY_STATUS_CASE
    default:
        return QStringLiteral("0x") +
               QStringLiteral("%1").arg(static_cast<uint32_t>(status), 8, 16, QChar(u'0')).toUpper();
    }
}

} // namespace usbkey
