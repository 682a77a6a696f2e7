// The desktop program, tovalune.

#include "app/src/shell/shell.h"

namespace tova::app {
const AssetTable& app_page_assets();
}

int main(int argc, char** argv) {
  tova::app::ShellHooks hooks;
  // Only the table's address is kept, so the table must outlive run_shell.
  hooks.assets = &tova::app::app_page_assets();
  return tova::app::run_shell(argc, argv, hooks);
}
