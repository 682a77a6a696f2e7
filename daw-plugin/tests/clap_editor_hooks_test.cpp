// The CLAP face without its window code: it offers an editor only through the
// hooks the module's editor part installs, and closes an editor the host left
// open before the instance goes.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <clap/ext/gui.h>
#include <clap/ext/state.h>
#include <clap/ext/timer-support.h>

#include "daw-link/tests/temp_home.h"
#include "daw-plugin/src/clap/editor_hooks.h"
#include "daw-plugin/src/clap/entry.h"
#include "daw-plugin/src/clap/plugin.h"
#include "daw-plugin/tests/mini_host.h"

namespace tova::plugin::clap {
namespace {

using testing::mini_host;

const int GUI_MARKER = 0;
std::vector<const clap_plugin_t*> destroyed_with_editor;

const EditorHooks TEST_HOOKS{
    [](const clap_plugin_t*, const char* id) noexcept -> const void* {
      return std::strcmp(id, CLAP_EXT_GUI) == 0 ? &GUI_MARKER : nullptr;
    },
    [](const clap_plugin_t* plugin) noexcept { destroyed_with_editor.push_back(plugin); },
};

TEST(ClapEditorHooks, TheEditorIsOfferedOnlyThroughTheHooksAndClosedBeforeTheInstanceGoes) {
  daw::testing::TempHome home;
  TovaluneSeams seams;
  seams.link_path = [link = home.link()]() -> Result<std::filesystem::path> { return link; };
  PluginFactory factory(seams);
  const auto create = [&] {
    const clap_plugin_t* p = factory.record()->create_plugin(factory.record(), mini_host(), PLUGIN_ID);
    EXPECT_TRUE(p != nullptr && p->init(p));
    return p;
  };

  const clap_plugin_t* bare = create();
  EXPECT_EQ(bare->get_extension(bare, CLAP_EXT_GUI), nullptr);
  EXPECT_EQ(bare->get_extension(bare, CLAP_EXT_TIMER_SUPPORT), nullptr);
  EXPECT_EQ(host_of(bare), mini_host());
  bare->destroy(bare);

  install_editor_hooks(&TEST_HOOKS);
  const clap_plugin_t* plugin = create();
  EXPECT_EQ(plugin->get_extension(plugin, CLAP_EXT_GUI), &GUI_MARKER);
  // Every other extension is still the face's own.
  EXPECT_EQ(plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT), nullptr);
  EXPECT_NE(plugin->get_extension(plugin, CLAP_EXT_STATE), nullptr);
  EXPECT_EQ(plugin->get_extension(plugin, nullptr), nullptr);
  plugin->destroy(plugin);
  install_editor_hooks(nullptr);
  EXPECT_EQ(destroyed_with_editor, std::vector<const clap_plugin_t*>{plugin});
}

}  // namespace
}  // namespace tova::plugin::clap
