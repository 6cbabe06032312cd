/*
 * Turns the server's on/off state into the title text, and gives the shell a default for finding
 * the home-network address.
 */
#include "shell.h"

#include "lan_address.h"

namespace obrel {

std::string title_text(bool on) { return on ? "obrel ●" : "obrel ○"; }

std::string Shell::lan_address() { return obrel::lan_address(); }

}  // namespace obrel
