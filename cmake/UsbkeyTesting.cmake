# usbkey_add_test(<name> LABEL <unit|gui|token|e2e> SOURCES ... [LIBS ...] [ENV VAR=value ...])
# One executable per subject, registered with CTest with its label and the environment
# every test runs in (offscreen Qt, a UTF-8 locale, sanitizer settings).
set(USBKEY_LSAN_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/lsan.supp)
# The user's cache folder of the tests: the token library keeps a lock file per key there
# where a test names no runtime folder, and tests make many keys.
set(USBKEY_TEST_CACHE_DIR ${CMAKE_BINARY_DIR}/tests/cache)
file(MAKE_DIRECTORY ${USBKEY_TEST_CACHE_DIR})

function(usbkey_add_test name)
    cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS;ENV" ${ARGN})
    if(NOT T_LABEL)
        message(FATAL_ERROR "usbkey_add_test(${name}): LABEL is required")
    endif()
    add_executable(${name} ${T_SOURCES})
    # Tests include the generated forms of the libraries they test; they have none of their own.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin AUTOUIC OFF)
    target_link_libraries(${name} PRIVATE Qt6::Test usbkey_warnings usbkey_test_support ${T_LIBS})
    # Stamped like the program, so a window under test reads the program's version from it.
    usbkey_stamp_version(${name})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        LABELS ${T_LABEL}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${USBKEY_LSAN_SUPPRESSIONS};UBSAN_OPTIONS=print_stacktrace=1;USBKEY_SOURCE_DIR=${CMAKE_SOURCE_DIR};USBKEY_BIN_DIR=${USBKEY_BIN_DIR};XDG_CACHE_HOME=${USBKEY_TEST_CACHE_DIR};${T_ENV}")
endfunction()
