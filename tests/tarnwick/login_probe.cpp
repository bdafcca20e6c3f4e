// A second program using the token library at the same time as a test: it logs in to the
// key of the given label through the given module, with the user PIN read from its
// standard input, prints the login's status and tries left ("<status> <tries>", decimal)
// and exits with 0 when the login worked.
#include "tarnwick.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: login_probe <module> <key label> (PIN on standard input)\n";
        return 64;
    }
    // Wiped however the probe ends.
    struct Pin {
        std::string text;
        ~Pin() { std::fill(text.begin(), text.end(), '\0'); }
    } pin;
    std::getline(std::cin, pin.text);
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
        std::cout << status << ' ' << tries << std::endl;
        return status == 0 ? 0 : 4;
    }
    return 5;
}
