// A minimal CLAP host with windows, for the editor's end-to-end test under Xvfb:
// loads a CLAP file, makes two instances and opens both editors at once in
// X11 windows of its own, drives them with host timers (never exposing them),
// looks at what they drew and reports one fact per line:
//
//   <A|B> window <width>x<height> reports <clap.gui's width>x<height>
//   <A|B> status <green|amber|red|none>
//   <A|B> whole <yes|no>
//   A turned amber after <ms>        (or: A never turned amber)
//   A resized <width>x<height> saved <state>
//
// Instance A loads a state whose editor is 420 × 170 and claims the DAW link
// first; the test keeps the app's heartbeat fresh, so A is connected and B finds
// the link taken. Once both have been looked at, the host creates the file
// <ready> and waits for the test to stop the heartbeat: A's window must then turn
// amber by its own repaints. Pictures go to <out-dir> as PNGs. Any failure is
// one line on standard error and exit code 1.
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <clap/entry.h>
#include <clap/ext/gui.h>
#include <clap/ext/state.h>
#include <clap/ext/timer-support.h>
#include <clap/plugin-factory.h>
#include "daw-link/src/lib/link_file.h"
#include "daw-plugin/tests/mini_host.h"
#include "daw-plugin/tests/x11_pictures.h"

namespace {

using namespace std::chrono_literals;
using namespace tova::plugin::testing;
using tova::plugin::testing::TestIStream;
using tova::plugin::testing::TestOStream;
using tova::plugin::testing::TestPort;
namespace fs = std::filesystem;

// ---- the host's side of the two extensions ------------------------------------------------

struct Timer {
  clap_id id;
  const clap_plugin_t* plugin = nullptr;  // set once the instance exists
};

struct HostState {
  std::vector<Timer> timers;
  clap_id next_id = 1;
  const clap_plugin_t* creating = nullptr;
};
HostState host_state;

// Each instance gets its own host record, so a timer knows its instance.
struct InstanceHost {
  clap_host_t record{};
  const clap_plugin_t* plugin = nullptr;
};

const clap_host_timer_support_t HOST_TIMERS{
    [](const clap_host_t* host, uint32_t, clap_id* id) {
      *id = host_state.next_id++;
      host_state.timers.push_back({*id, static_cast<InstanceHost*>(host->host_data)->plugin});
      return true;
    },
    [](const clap_host_t*, clap_id id) {
      std::erase_if(host_state.timers, [id](const Timer& t) { return t.id == id; });
      return true;
    },
};

const clap_host_gui_t HOST_GUI{
    [](const clap_host_t*) {},
    [](const clap_host_t*, uint32_t, uint32_t) { return true; },
    [](const clap_host_t*) { return false; },
    [](const clap_host_t*) { return false; },
    [](const clap_host_t*, bool) {},
};

std::unique_ptr<InstanceHost> make_host() {
  auto h = std::make_unique<InstanceHost>();
  h->record = clap_host_t{
      {1, 2, 2},
      h.get(),
      "Tova Lune editor test host",
      "Tova Lune",
      "",
      "0.1.0",
      [](const clap_host_t*, const char* id) -> const void* {
        if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &HOST_TIMERS;
        if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &HOST_GUI;
        return nullptr;
      },
      [](const clap_host_t*) {},
      [](const clap_host_t*) {},
      [](const clap_host_t*) {},
  };
  return h;
}

// ---- the instances -------------------------------------------------------------------------

struct Instance {
  std::string name;
  std::unique_ptr<InstanceHost> host;
  const clap_plugin_t* plugin = nullptr;
  const clap_plugin_gui_t* gui = nullptr;
  const clap_plugin_timer_support_t* timers = nullptr;
  Window parent = 0;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "clap_editor_host: %s\n", why.c_str());
  return 1;
}

// Calls every timer of every instance for `period`, one round each 30 ms.
void run_timers(std::chrono::milliseconds period) {
  const auto end = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < end) {
    const auto timers = host_state.timers;
    for (const auto& t : timers) {
      const auto* ts = static_cast<const clap_plugin_timer_support_t*>(
          t.plugin->get_extension(t.plugin, CLAP_EXT_TIMER_SUPPORT));
      if (ts != nullptr) ts->on_timer(t.plugin, t.id);
    }
    std::this_thread::sleep_for(30ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: clap_editor_host <file.clap> <out-dir> <ready-file>");
  const std::string path = argv[1];
  const fs::path out_dir = argv[2];
  const fs::path ready = argv[3];

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("no X display");

  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail(std::string("dlopen: ") + ::dlerror());
  const auto* entry = static_cast<const clap_plugin_entry_t*>(::dlsym(module, "clap_entry"));
  if (entry == nullptr || !entry->init(path.c_str())) return fail("no clap_entry");
  const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (factory == nullptr) return fail("no factory");
  const auto* descriptor = factory->get_plugin_descriptor(factory, 0);

  // Without host timers there is no editor: DPF has no loop of its own here.
  {
    const clap_plugin_t* bare =
        factory->create_plugin(factory, tova::plugin::testing::mini_host(), descriptor->id);
    if (bare == nullptr || !bare->init(bare)) return fail("no plug-in");
    if (bare->get_extension(bare, CLAP_EXT_GUI) != nullptr) return fail("an editor offered without timers");
    bare->destroy(bare);
  }

  const auto home = std::getenv("HOME");
  auto link = tova::daw::daw_link_open(tova::daw::link_path_in(home != nullptr ? home : "/"));
  if (!link) return fail("no link file: " + link.error().full());
  auto& header = link->mapping.header();

  Instance a, b;
  a.name = "A";
  b.name = "B";
  for (Instance* i : {&a, &b}) {
    i->host = make_host();
    i->plugin = factory->create_plugin(factory, &i->host->record, descriptor->id);
    if (i->plugin == nullptr || !i->plugin->init(i->plugin)) return fail("no plug-in " + i->name);
    i->host->plugin = i->plugin;
    i->gui = static_cast<const clap_plugin_gui_t*>(i->plugin->get_extension(i->plugin, CLAP_EXT_GUI));
    if (i->gui == nullptr) return fail("no clap.gui");
  }
  const auto* state = static_cast<const clap_plugin_state_t*>(a.plugin->get_extension(a.plugin, CLAP_EXT_STATE));
  TestIStream saved(R"({"editor-state":"{\"size\":[420,170]}"})");
  if (state == nullptr || !state->load(a.plugin, &saved.stream)) return fail("A refused its state");

  // A first, and B only once A owns the link.
  if (!a.plugin->activate(a.plugin, 48000, 1, 256)) return fail("A not activated");
  const auto claim_deadline = std::chrono::steady_clock::now() + 20s;
  while (header.plugin_token.load() == 0) {
    if (std::chrono::steady_clock::now() > claim_deadline) return fail("A never claimed the link");
    std::this_thread::sleep_for(10ms);
  }
  if (!b.plugin->activate(b.plugin, 48000, 1, 256)) return fail("B not activated");
  for (Instance* i : {&a, &b}) {
    TestPort in(2, 256), out(2, 256);
    i->plugin->start_processing(i->plugin);
    tova::plugin::testing::process_block(i->plugin, &in, &out, 256);
  }

  int y = 0;
  for (Instance* i : {&a, &b}) {
    if (!i->gui->is_api_supported(i->plugin, CLAP_WINDOW_API_X11, false) ||
        i->gui->is_api_supported(i->plugin, CLAP_WINDOW_API_X11, true)) {
      return fail("x11 embedding should be the one way");
    }
    if (!i->gui->create(i->plugin, CLAP_WINDOW_API_X11, false)) return fail("gui create failed");
    uint32_t w = 0, h = 0;
    if (!i->gui->get_size(i->plugin, &w, &h)) return fail("no size");
    i->parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, y, w, h, 0, 0, 0);
    XMapWindow(display, i->parent);
    XSync(display, False);
    y += static_cast<int>(h) + 40;
    clap_window_t window{CLAP_WINDOW_API_X11, {}};
    window.x11 = i->parent;
    if (!i->gui->set_parent(i->plugin, &window)) return fail("set_parent failed");
    if (!i->gui->show(i->plugin)) return fail("show failed");
  }

  wait_until_drawn(display, {a.parent, b.parent}, [] { run_timers(200ms); }, 30s);
  for (Instance* i : {&a, &b}) {
    uint32_t w = 0, h = 0;
    i->gui->get_size(i->plugin, &w, &h);
    const auto [cw, ch] = size_of(display, child_of(display, i->parent));
    std::printf("%s window %dx%d reports %ux%u\n", i->name.c_str(), cw, ch, w, h);
    const auto picture = grab(display, i->parent);
    std::printf("%s status %s\n", i->name.c_str(), status_colour(picture).c_str());
    std::printf("%s whole %s\n", i->name.c_str(), whole(picture) ? "yes" : "no");
    save_png(out_dir / (i->name + "-first.png"), picture);
  }
  std::fflush(stdout);
  std::ofstream(ready) << "open\n";

  // The test stops the app's heartbeat now; A must follow on its own.
  const auto since = std::chrono::steady_clock::now();
  bool amber = false;
  Picture last;
  while (!amber && std::chrono::steady_clock::now() - since < 30s) {
    run_timers(100ms);
    last = grab(display, a.parent);
    amber = status_colour(last) == "amber";
  }
  save_png(out_dir / "A-after.png", last);
  if (amber) {
    std::printf("A turned amber after %lld\n", static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count()));
  } else {
    std::printf("A never turned amber\n");
  }

  // A resize by the host is what the project saves.
  uint32_t w = 460, h = 180;
  a.gui->adjust_size(a.plugin, &w, &h);
  XResizeWindow(display, a.parent, w, h);
  XSync(display, False);
  a.gui->set_size(a.plugin, w, h);
  wait_until_drawn(display, {a.parent}, [] { run_timers(200ms); }, 30s);
  const auto [cw, ch] = size_of(display, child_of(display, a.parent));
  TestOStream saved_now;
  state->save(a.plugin, &saved_now.stream);
  std::printf("A resized %dx%d saved %s\n", cw, ch, saved_now.bytes.c_str());
  const auto resized = grab(display, a.parent);
  std::printf("A resized whole %s\n", whole(resized) ? "yes" : "no");
  save_png(out_dir / "A-resized.png", resized);

  // B's editor is left open: destroying the instance must close it and give
  // its timer back.
  a.gui->destroy(a.plugin);
  for (Instance* i : {&a, &b}) {
    i->plugin->stop_processing(i->plugin);
    i->plugin->deactivate(i->plugin);
    i->plugin->destroy(i->plugin);
  }
  entry->deinit();
  if (!host_state.timers.empty()) return fail("a timer was left registered");
  XCloseDisplay(display);
  return 0;
}
