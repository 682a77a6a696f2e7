#pragma once

// Runs a command against a private Secret Service (private_keyring.sh): a
// session bus and gnome-keyring of its own, temporary HOME and XDG folders.

#include <string>
#include <vector>

namespace tova::test {

enum class KeyringSetup { keyring, bus_without_keyring, no_bus };

struct KeyringRun {
  int exit_code = -1;  // the command's; kKeyringMissing when the peer cannot run
  std::string output;  // standard output and error together
};

// The wrapper's status when dbus-run-session, the keyring or its tools are
// missing or the keyring never appeared on the bus.
inline constexpr int kKeyringMissing = 77;

// Runs `args` (the program first, no shell) in the given setup and waits for it.
KeyringRun run_with_private_keyring(KeyringSetup setup, const std::vector<std::string>& args);

}  // namespace tova::test
