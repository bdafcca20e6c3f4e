#include "Cli.h"

namespace usbkey::cli {

void AddProvisionCommands(std::vector<Command>& /*commands*/) {}

} // namespace usbkey::cli
