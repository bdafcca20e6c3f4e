// Whether this build runs under a sanitizer. The token library then loads PKCS#11 modules
// without RTLD_DEEPBIND, which the sanitizer runtimes refuse (see tarnwick/Module.cpp).
#pragma once

namespace usbkey::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

} // namespace usbkey::test
