// Running the NSS command-line tools. The certificate store is changed out of process so
// that NSS never loads the key's PKCS#11 module inside ours: a second C_Initialize and
// C_Finalize of the module in this process would end the sessions the library holds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct ProgramResult {
    bool started = false;  // the program could be started at all
    bool finished = false; // it ended by itself before the timeout
    int exitCode = -1;     // its exit status when it finished normally, else -1
    std::string output;    // standard output and standard error together
};

// Absolute path of a program found in an absolute folder of PATH, else in /usr/bin;
// empty when it is nowhere. Relative PATH entries (and so the current folder) are skipped.
std::string FindProgram(const char* name);

// Starts `program` with `args` (argv[1]...) directly, without a shell, feeds `input` to its
// standard input, collects its output and waits at most `timeout`; a program still running
// then is killed. The environment is inherited.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         std::string_view input, std::chrono::milliseconds timeout);

} // namespace tarnwick
