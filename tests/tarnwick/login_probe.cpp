// A second program using the token library at the same time as a test: it logs in to the
// key of the given label through the given module, with the user PIN read from its
// standard input, prints the login's status and tries left ("<status> <tries>", decimal)
// and exits with 0 when the login worked. Given a container, a kind and a PKCS#12 file, it
// then imports the file there, its password read from the next line of its standard input,
// prints the import's status on a line of its own and exits with 0 when the import worked
// too.
#include "tarnwick.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void Wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 6) {
        std::cerr << "usage: login_probe <module> <key label> [<container> <kind> <PKCS#12 file>]\n"
                     "(PIN, then the file's password, on standard input)\n";
        return 64;
    }
    // Wiped however the probe ends.
    struct Secret {
        std::string text;
        ~Secret() { Wipe(text); }
    } pin, password;
    std::getline(std::cin, pin.text);
    if (argc == 6) {
        std::getline(std::cin, password.text);
    }
    if (init_pkcs11(argv[1]) != 0) {
        return 2;
    }
    int32_t keys[TW_MAX_KEYS] = {};
    int32_t count = TW_MAX_KEYS;
    if (token_find(keys, &count) != 0) {
        return 3;
    }
    for (int32_t key = 0; key < count; ++key) {
        char serial[33] = {};
        char label[129] = {};
        char manufacturer[65] = {};
        char model[65] = {};
        int32_t numbers[8] = {};
        if (token_get_info(key, serial, label, manufacturer, model, &numbers[0], &numbers[1], &numbers[2],
                           &numbers[3], &numbers[4], &numbers[5]) != 0 ||
            std::strcmp(label, argv[2]) != 0) {
            continue;
        }
        int32_t tries = 0;
        const int32_t status = token_login(key, pin.text.c_str(), &tries);
        Wipe(pin.text);
        std::cout << status << ' ' << tries << std::endl;
        if (status != 0 || argc == 3) {
            return status == 0 ? 0 : 4;
        }
        int32_t parsed = 0;
        const int32_t parseStatus = pkcs12_file_parse(argv[5], password.text.c_str(), &parsed);
        Wipe(password.text);
        if (parseStatus != 0 || parsed != 1) {
            return 6;
        }
        const int32_t imported = pkcs12_import_certificate(key, argv[3], std::atoi(argv[4]), 0);
        std::cout << imported << std::endl;
        return imported == 0 ? 0 : 7;
    }
    return 5;
}
