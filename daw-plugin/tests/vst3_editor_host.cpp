// A small VST3 host with windows, over DPF's travesty headers, for the editor's
// end-to-end test under Xvfb: loads the bundle's module, makes two components,
// activates them (A first, then B once A owns the DAW link), processes one
// block each, opens each one's view ("editor") in an X11 window of its own
// through a plug frame that offers a run loop's timers, and reports what the
// windows show in the same lines as clap_editor_host:
//
//   <A|B> window <width>x<height> reports <the view's width>x<height>
//   <A|B> status <green|amber|red|none>
//   <A|B> whole <yes|no>
//   A turned amber after <ms>        (or: A never turned amber)
//   A resized <width>x<height> saved <the state's editor entry>
//   A resized whole <yes|no>
//
// A loads a state whose editor is 420 × 170. Once both have been looked at, the
// host creates <ready> and waits for the test to stop the app's heartbeat.
// Messages between the view and the controller are not offered (the host
// application creates no objects): DPF's view then logs that it cannot ask for
// parameter updates, which this plug-in does not have.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daw-link/src/lib/link_file.h"
#include "daw-plugin/tests/x11_pictures.h"
#include "travesty/audio_processor.h"
#include "travesty/bstream.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"
#include "travesty/host.h"
#include "travesty/view.h"

namespace {

using namespace std::chrono_literals;
using namespace tova::plugin::testing;
namespace fs = std::filesystem;

// Host objects live for the whole program: reference counts are not kept.
uint32_t V3_API no_ref(void*) { return 1; }

// ---- the host application (the context of initialize) -------------------------------------

struct HostApplication {
  // VST3 passes an object as a pointer to a pointer to its function table, so `vtable` has to stay
  // the first member here and in the other host structs.
  const v3_host_application_cpp* vtable;
};

v3_result V3_API app_query(void* self, const v3_tuid iid, void** obj) {
  if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_host_application_iid)) {
    *obj = self;
    return V3_OK;
  }
  *obj = nullptr;
  return V3_NO_INTERFACE;
}

v3_result V3_API app_name(void*, v3_str_128 name) {
  const char text[] = "Tova Lune editor test host";
  for (std::size_t i = 0; i < sizeof text; ++i) name[i] = static_cast<int16_t>(text[i]);
  return V3_OK;
}

v3_result V3_API app_create_instance(void*, v3_tuid, v3_tuid, void** obj) {
  *obj = nullptr;
  return V3_NOT_IMPLEMENTED;
}

const v3_host_application_cpp APP_VTABLE{{app_query, no_ref, no_ref}, {app_name, app_create_instance}};
HostApplication host_application{&APP_VTABLE};

// ---- the run loop and its timers --------------------------------------------------------------

struct RunLoopVtable : v3_funknown {
  v3_run_loop loop;
};
struct RunLoop {
  const RunLoopVtable* vtable;
  std::vector<v3_timer_handler**> timers;
};

v3_result V3_API loop_query(void* self, const v3_tuid iid, void** obj) {
  if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_run_loop_iid)) {
    *obj = self;
    return V3_OK;
  }
  *obj = nullptr;
  return V3_NO_INTERFACE;
}

// Event handlers are refused, so a view is called back from this loop through timers alone. The
// interval passed with a timer is dropped: run_timers calls each handler once a round, about every
// 16 ms.
const RunLoopVtable LOOP_VTABLE{
    {loop_query, no_ref, no_ref},
    {[](void*, v3_event_handler**, int) -> v3_result { return V3_NOT_IMPLEMENTED; },
     [](void*, v3_event_handler**) -> v3_result { return V3_NOT_IMPLEMENTED; },
     [](void* self, v3_timer_handler** handler, uint64_t) -> v3_result {
       static_cast<RunLoop*>(self)->timers.push_back(handler);
       return V3_OK;
     },
     [](void* self, v3_timer_handler** handler) -> v3_result {
       std::erase(static_cast<RunLoop*>(self)->timers, handler);
       return V3_OK;
     }}};
RunLoop run_loop{&LOOP_VTABLE, {}};

// Nothing fires timers in the background: they advance only while main is inside this function.
void run_timers(std::chrono::milliseconds period) {
  const auto end = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < end) {
    // The round walks a copy, because a handler may register or unregister timers from within
    // on_timer, which would invalidate iterators into the live list.
    const auto timers = run_loop.timers;
    for (auto** t : timers) v3_cpp_obj(t)->on_timer(t);
    std::this_thread::sleep_for(16ms);
  }
}

// ---- the plug frame: resizes the host's window, then the view -----------------------------

struct Frame {
  const v3_plugin_frame_cpp* vtable;
  Display* display;
  Window parent;
};

v3_result V3_API frame_query(void* self, const v3_tuid iid, void** obj) {
  if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_frame_iid)) {
    *obj = self;
    return V3_OK;
  }
  // The frame is also where a view finds the run loop. The answer is the global object, not the
  // frame, so the timers of A and B land in one list.
  if (v3_tuid_match(iid, v3_run_loop_iid)) {
    *obj = &run_loop;
    return V3_OK;
  }
  *obj = nullptr;
  return V3_NO_INTERFACE;
}

// A view can call this through the frame to ask for a size, and main calls it directly to play a
// host that resizes. Sizes are differences of edges: {0, 0, 460, 180} gives 460 × 180.
v3_result V3_API frame_resize(void* self, v3_plugin_view** view, v3_view_rect* rect) {
  auto* frame = static_cast<Frame*>(self);
  XResizeWindow(frame->display, frame->parent, rect->right - rect->left, rect->bottom - rect->top);
  // Xlib may only queue the request; the sync has the server handle it before the view is told, so
  // the view does not lay itself out in a parent of the old size.
  XSync(frame->display, False);
  return v3_cpp_obj(view)->on_size(view, rect);
}

const v3_plugin_frame_cpp FRAME_VTABLE{{frame_query, no_ref, no_ref}, {frame_resize}};

// ---- a memory stream for the state ---------------------------------------------------------------

struct StreamVtable : v3_funknown {
  v3_bstream stream;
};
struct Stream {
  const StreamVtable* vtable;
  std::string bytes;
  std::size_t at = 0;
};

v3_result V3_API stream_query(void* self, const v3_tuid iid, void** obj) {
  if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_bstream_iid)) {
    *obj = self;
    return V3_OK;
  }
  *obj = nullptr;
  return V3_NO_INTERFACE;
}

const StreamVtable STREAM_VTABLE{
    {stream_query, no_ref, no_ref},
    {[](void* self, void* buffer, int32_t n, int32_t* done) -> v3_result {
       auto* s = static_cast<Stream*>(self);
       // A read past the end is cut short, not refused: with 71 bytes and `at` at 60, asking for
       // 32 yields 11. At the end it yields 0, still with V3_OK, so the caller has to look at
       // `done`.
       const auto count = std::min<std::size_t>(static_cast<std::size_t>(n), s->bytes.size() - s->at);
       std::memcpy(buffer, s->bytes.data() + s->at, count);
       s->at += count;
       if (done != nullptr) *done = static_cast<int32_t>(count);
       return V3_OK;
     },
     [](void* self, void* buffer, int32_t n, int32_t* done) -> v3_result {
       auto* s = static_cast<Stream*>(self);
       s->bytes.append(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
       if (done != nullptr) *done = n;
       return V3_OK;
     },
     [](void* self, int64_t pos, int32_t mode, int64_t* result) -> v3_result {
       auto* s = static_cast<Stream*>(self);
       const int64_t base = mode == V3_SEEK_SET ? 0 : mode == V3_SEEK_CUR ? static_cast<int64_t>(s->at)
                                                                           : static_cast<int64_t>(s->bytes.size());
       // Clamping keeps `at` from passing the end, where the subtraction in the read function
       // would wrap to a huge count. In a stream of 71 bytes, seeking by -80 from the end gives 0.
       s->at = static_cast<std::size_t>(std::clamp<int64_t>(base + pos, 0, static_cast<int64_t>(s->bytes.size())));
       if (result != nullptr) *result = static_cast<int64_t>(s->at);
       return V3_OK;
     },
     [](void* self, int64_t* pos) -> v3_result {
       *pos = static_cast<int64_t>(static_cast<Stream*>(self)->at);
       return V3_OK;
     }}};

// ---- the instances ------------------------------------------------------------------------------

struct Instance {
  std::string name;
  v3_component** component = nullptr;
  v3_audio_processor** processor = nullptr;
  v3_edit_controller** controller = nullptr;
  v3_plugin_view** view = nullptr;
  Frame frame{&FRAME_VTABLE, nullptr, 0};
};

int fail(const std::string& why) {
  std::fprintf(stderr, "vst3_editor_host: %s\n", why.c_str());
  return 1;
}

// On success the caller holds a reference that it must release, as main does at the end; a refusal
// gives null.
template <class T>
T** query(v3_component** component, const v3_tuid iid) {
  T** out = nullptr;
  return v3_cpp_obj_query_interface(component, iid, &out) == V3_OK ? out : nullptr;
}

bool activate(Instance& i) {
  v3_process_setup setup{0 /* realtime */, 0 /* 32-bit */, 256, 48000.0};
  // The order is part of VST3: the setup is given while the component is inactive, and processing
  // starts only after activation. The chain stops at the first refusal. The limit of 256 frames is
  // what process_one_block sends.
  return v3_cpp_obj(i.processor)->setup_processing(i.processor, &setup) == V3_OK &&
         v3_cpp_obj(i.component)->set_active(i.component, true) == V3_OK &&
         v3_cpp_obj(i.processor)->set_processing(i.processor, true) == V3_OK;
}

void process_one_block(Instance& i) {
  std::vector<float> channels[4];
  float* pointers[4];
  // Channels 0 and 1 are the input, 2 and 3 the output, hence pointers + 2 below. The vectors must
  // not be resized once their addresses are taken.
  for (int c = 0; c < 4; ++c) {
    channels[c].assign(256, 0.0f);
    pointers[c] = channels[c].data();
  }
  v3_audio_bus_buffers in{};
  in.num_channels = 2;
  in.channel_buffers_32 = pointers;
  v3_audio_bus_buffers out{};
  out.num_channels = 2;
  out.channel_buffers_32 = pointers + 2;
  v3_process_data data{};
  data.nframes = 256;
  data.num_input_buses = 1;
  data.num_output_buses = 1;
  data.inputs = &in;
  data.outputs = &out;
  v3_cpp_obj(i.processor)->process(i.processor, &data);
}

// The editor's entry of a saved state ("" when absent): DPF writes key and value
// as texts ended by a zero.
std::string saved_editor_state(const std::string& state) {
  // The zero is part of the key, so a longer name that begins with the same letters does not
  // match, and the value starts right after it. The result ends at the value's own zero: for the
  // state A loads, it is {"size":[420,170]}.
  const std::string key = std::string("editor-state") + '\0';
  const auto at = state.find(key);
  if (at == std::string::npos) return "";
  return std::string(state.c_str() + at + key.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: vst3_editor_host <bundle.vst3> <out-dir> <ready-file>");
  const fs::path bundle = argv[1];
  const fs::path out_dir = argv[2];
  const fs::path ready = argv[3];
  // For a bundle named Foo.vst3 this is Foo.vst3/Contents/x86_64-linux/Foo.so. A trailing slash on
  // the argument would leave the stem empty.
  const auto path = bundle / "Contents/x86_64-linux" / (bundle.stem().string() + ".so");

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("no X display");

  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail(std::string("dlopen: ") + ::dlerror());
  const auto entry = reinterpret_cast<bool (*)(void*)>(::dlsym(module, "ModuleEntry"));
  const auto exit = reinterpret_cast<bool (*)()>(::dlsym(module, "ModuleExit"));
  const auto get_factory = reinterpret_cast<v3_plugin_factory** (*)()>(::dlsym(module, "GetPluginFactory"));
  // The module's entry is called last, once all three symbols are known to exist, and before the
  // factory is asked for.
  if (entry == nullptr || exit == nullptr || get_factory == nullptr || !entry(module)) return fail("no VST3 entry");
  v3_plugin_factory** factory = get_factory();
  if (factory == nullptr) return fail("no factory");
  v3_tuid class_id{};
  bool found = false;
  for (int32_t c = 0; c < v3_cpp_obj(factory)->num_classes(factory); ++c) {
    v3_class_info info{};
    // The category picks out the audio class among whatever else the factory lists. With several
    // audio classes the last one wins, since the loop runs on.
    if (v3_cpp_obj(factory)->get_class_info(factory, c, &info) == V3_OK &&
        std::strcmp(info.category, "Audio Module Class") == 0) {
      std::memcpy(class_id, info.class_id, sizeof class_id);
      found = true;
    }
  }
  if (!found) return fail("no audio module class");

  const auto* home = std::getenv("HOME");
  auto link = tova::daw::daw_link_open(tova::daw::link_path_in(home != nullptr ? home : "/"));
  if (!link) return fail("no link file: " + link.error().full());
  // A reference into the mapping that `link` owns, so `link` has to outlive the wait for the claim
  // below.
  auto& header = link->mapping.header();

  auto* context = reinterpret_cast<v3_funknown**>(&host_application);
  Instance a, b;
  a.name = "A";
  b.name = "B";
  for (Instance* i : {&a, &b}) {
    if (v3_cpp_obj(factory)->create_instance(factory, class_id, v3_component_iid,
                                             reinterpret_cast<void**>(&i->component)) != V3_OK ||
        v3_cpp_obj_initialize(i->component, context) != V3_OK) {
      return fail("no component " + i->name);
    }
    i->processor = query<v3_audio_processor>(i->component, v3_audio_processor_iid);
    // The controller is asked of the component itself, not created from a class of its own, so
    // this host handles only plug-ins that offer both in one object.
    i->controller = query<v3_edit_controller>(i->component, v3_edit_controller_iid);
    if (i->processor == nullptr || i->controller == nullptr) return fail("no processor or controller");
    v3_cpp_obj_initialize(i->controller, context);
  }
  Stream saved{&STREAM_VTABLE, {}};
  // The length is given because the text holds zeros, and a plain C string would end at the first.
  // The four zero-ended texts take 20 + 13 + 19 + 18 bytes and the final 0xfe one more: 71. An
  // edit that changes the length must change the count too.
  saved.bytes = std::string("__dpf_state_begin__\0editor-state\0{\"size\":[420,170]}\0__dpf_state_end__\0\xfe", 71);
  if (v3_cpp_obj(a.component)->set_state(a.component, reinterpret_cast<v3_bstream**>(&saved)) != V3_OK) {
    return fail("A refused its state");
  }

  if (!activate(a)) return fail("A not activated");
  const auto claim_deadline = std::chrono::steady_clock::now() + 20s;
  // A nonzero token means the link is claimed. B is activated only then, because with both started
  // together either could win, and the lines after the heartbeat stops are about A.
  while (header.plugin_token.load() == 0) {
    if (std::chrono::steady_clock::now() > claim_deadline) return fail("A never claimed the link");
    std::this_thread::sleep_for(10ms);
  }
  if (!activate(b)) return fail("B not activated");
  process_one_block(a);
  process_one_block(b);

  // The windows are stacked with a gap of 40 pixels: A at height 170 puts B at y = 210. They must
  // not overlap, since XGetImage leaves the covered parts of a window undefined.
  int y = 0;
  for (Instance* i : {&a, &b}) {
    i->view = v3_cpp_obj(i->controller)->create_view(i->controller, "editor");
    if (i->view == nullptr) return fail("no view");
    if (v3_cpp_obj(i->view)->is_platform_type_supported(i->view, V3_VIEW_PLATFORM_TYPE_X11) != V3_OK) {
      return fail("X11 embedding not supported");
    }
    i->frame.display = display;
    // The frame has to be known before the view is attached, since it is through the frame that
    // the view reaches the run loop.
    v3_cpp_obj(i->view)->set_frame(i->view, reinterpret_cast<v3_plugin_frame**>(&i->frame));
    v3_view_rect rect{};
    if (v3_cpp_obj(i->view)->get_size(i->view, &rect) != V3_OK) return fail("no size");
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    i->frame.parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, y, w, h, 0, 0, 0);
    XMapWindow(display, i->frame.parent);
    // The window must exist on the server before its id is handed over: the view may use an X
    // connection of its own, and requests on two connections are not ordered against each other.
    XSync(display, False);
    y += h + 40;
    if (v3_cpp_obj(i->view)->attached(i->view, reinterpret_cast<void*>(i->frame.parent),
                                      V3_VIEW_PLATFORM_TYPE_X11) != V3_OK) {
      return fail("attached failed");
    }
  }

  wait_until_drawn(display, {a.frame.parent, b.frame.parent}, [] { run_timers(200ms); }, 30s);
  for (Instance* i : {&a, &b}) {
    v3_view_rect rect{};
    v3_cpp_obj(i->view)->get_size(i->view, &rect);
    // This size comes from the X server and is printed beside the view's own claim, so the two can
    // be compared. Without a child window it is 0x0.
    const auto [cw, ch] = size_of(display, child_of(display, i->frame.parent));
    std::printf("%s window %dx%d reports %dx%d\n", i->name.c_str(), cw, ch, rect.right - rect.left,
                rect.bottom - rect.top);
    const auto picture = grab(display, i->frame.parent);
    std::printf("%s status %s\n", i->name.c_str(), status_colour(picture).c_str());
    std::printf("%s whole %s\n", i->name.c_str(), whole(picture) ? "yes" : "no");
    save_png(out_dir / (i->name + "-first.png"), picture);
  }
  // The report has to be out before the ready file appears: stdout into a pipe is buffered, and
  // the test may go on as soon as it sees the file.
  std::fflush(stdout);
  std::ofstream(ready) << "open\n";

  // The clock starts at the ready file, so the printed time also contains the test's delay in
  // stopping the heartbeat, the polling step of about 100 ms and the saving of the picture.
  const auto since = std::chrono::steady_clock::now();
  bool amber = false;
  Picture last;
  while (!amber && std::chrono::steady_clock::now() - since < 30s) {
    run_timers(100ms);
    last = grab(display, a.frame.parent);
    amber = status_colour(last) == "amber";
  }
  save_png(out_dir / "A-after.png", last);
  if (amber) {
    std::printf("A turned amber after %lld\n", static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count()));
  } else {
    std::printf("A never turned amber\n");
  }

  // The host resizes its window, then the view.
  v3_view_rect wanted{0, 0, 460, 180};
  // The view may alter `wanted` in place, so the size applied next need not be 460 × 180.
  v3_cpp_obj(a.view)->check_size_constraint(a.view, &wanted);
  frame_resize(&a.frame, a.view, &wanted);
  wait_until_drawn(display, {a.frame.parent}, [] { run_timers(200ms); }, 30s);
  const auto [cw, ch] = size_of(display, child_of(display, a.frame.parent));
  Stream state{&STREAM_VTABLE, {}};
  v3_cpp_obj(a.component)->get_state(a.component, reinterpret_cast<v3_bstream**>(&state));
  std::printf("A resized %dx%d saved %s\n", cw, ch, saved_editor_state(state.bytes).c_str());
  const auto resized = grab(display, a.frame.parent);
  std::printf("A resized whole %s\n", whole(resized) ? "yes" : "no");
  save_png(out_dir / "A-resized.png", resized);

  // Each view leaves its parent while the window and display still exist, processing stops before
  // deactivation, and the component goes last because the processor and controller were obtained
  // from it.
  for (Instance* i : {&a, &b}) {
    v3_cpp_obj(i->view)->removed(i->view);
    v3_cpp_obj_unref(i->view);
    v3_cpp_obj(i->processor)->set_processing(i->processor, false);
    v3_cpp_obj(i->component)->set_active(i->component, false);
    v3_cpp_obj_unref(i->processor);
    v3_cpp_obj_terminate(i->controller);
    v3_cpp_obj_unref(i->controller);
    v3_cpp_obj_terminate(i->component);
    v3_cpp_obj_unref(i->component);
  }
  if (!run_loop.timers.empty()) return fail("a timer was left registered");
  // This is the module's ModuleExit, in a local that hides the C library's exit. It belongs after
  // the release of the module's objects.
  exit();
  XCloseDisplay(display);
  return 0;
}
