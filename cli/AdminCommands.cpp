#include "Cli.h"

namespace usbkey::cli {

void AddAdminCommands(std::vector<Command>& /*commands*/) {}

} // namespace usbkey::cli
