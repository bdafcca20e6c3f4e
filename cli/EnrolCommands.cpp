#include "Cli.h"

namespace usbkey::cli {

void AddEnrolCommands(std::vector<Command>& /*commands*/) {}

} // namespace usbkey::cli
