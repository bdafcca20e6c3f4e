#pragma once

#include "TokenRecords.h"

#include <array>
#include <cstdint>

namespace usbkey {

// The size of the buffer the library fills with a key's container names.
inline constexpr int32_t kContainerListCapacity = 8192;
// That buffer with one spare zero byte, so that the text always ends inside it.
using ContainerListBuffer = std::array<char, kContainerListCapacity + 1>;

// Turns the library's container list into ContainerCount and ContainerNames: the first
// `length` bytes of `buffer` (a length outside 0..capacity is clamped) hold the names
// separated by zeros. The buffer is changed on the way. At most TZ8Info::kMaxContainerNames
// names are kept, the first ones in the list's order; the unused entries are cleared.
void ParseContainerList(ContainerListBuffer& buffer, int32_t length, TZ8Info& info);

} // namespace usbkey
