/*
 * Builds one sh command line from the wrapper script, the setup's flag and the quoted arguments,
 * runs it through popen, and returns the collected output with the exit status. If popen fails,
 * the default result comes back: exit code -1 and empty output.
 */
#include "tests/support/keyring/private_keyring.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace tova::test {

namespace {

// Single quotes for sh, each embedded quote closed, escaped and reopened.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

KeyringRun run_with_private_keyring(KeyringSetup setup, const std::vector<std::string>& args) {
  std::string command = quoted(TOVA_PRIVATE_KEYRING_SCRIPT);
  if (setup == KeyringSetup::bus_without_keyring) command += " --no-daemon";
  if (setup == KeyringSetup::no_bus) command += " --no-bus";
  for (const auto& a : args) command += " " + quoted(a);
  // Popen's read mode carries standard output alone, so this redirect is what brings standard
  // error into the result.
  command += " 2>&1";
  KeyringRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buf{};
  while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) run.output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace tova::test
