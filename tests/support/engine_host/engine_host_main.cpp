// The engine host: one engine in a process of its own, started as the shell
// starts it, driven through its standard input and output. Tests that need whole
// engines side by side (engine_host.h drives it) run one host per engine: engine
// start keeps process-wide state, so two engines never share a process.
//
//   engine_host DATA_DIR LOG_DIR [null]
//
// The engine's environment is the host's own (TOVALUNE_API_URL,
// TOVALUNE_DEV_ACCOUNT, JACK_DEFAULT_SERVER, ...); "null" runs it on the null
// audio driver, as the shell's --null-audio does. TOVALUNE_HOST_QUEUE_CAP_MS, read
// by the host alone, replaces the settings' queue cap (the jitter buffers'
// largest target).
//
// Standard input, one request per line:
//   ID JSON     the pair the shell puts on the command channel (ID a decimal u64)
//   release    the engine's release, as the shell's quit does
//   exit       the host ends: exit status 0 once released (it releases first)
// Standard output, one JSON text per line: every UI event text as the engine's
// sink received it, and the host's own events, "host_started" {pid},
// "host_start_failed" {message}, "host_released" {ms}, "host_refused" {line,
// why}. The engine redirects descriptors 1 and 2 into its log at start; the
// events go to a copy of descriptor 1 taken before.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/src/start/start_engine.h"

namespace {

int g_events_fd = -1;
std::mutex g_events_mutex;

void write_line(std::string text) {
  text += '\n';
  const std::lock_guard lock(g_events_mutex);
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(g_events_fd, at, left);
    if (n <= 0) return;  // the test is gone; the death signal follows
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

void host_event(const std::string& type, nlohmann::json data) {
  write_line(nlohmann::json{{"type", type}, {"data", std::move(data)}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tova;
  if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "null")) {
    std::fprintf(stderr, "usage: engine_host DATA_DIR LOG_DIR [null]\n");
    return 2;
  }
  g_events_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (g_events_fd < 0) return 2;

  EngineConfig config;
  config.data_dir = argv[1];
  config.log_dir = argv[2];
  config.app_version = "0.0.0-host";
  if (argc == 4) config.audio = "null";
  if (const char* cap = std::getenv("TOVALUNE_HOST_QUEUE_CAP_MS")) {
    char* end = nullptr;
    const double ms = std::strtod(cap, &end);
    if (end == cap || *end != '\0' || !(ms > 0.0)) {
      std::fprintf(stderr, "engine_host: TOVALUNE_HOST_QUEUE_CAP_MS is not a positive number: %s\n", cap);
      return 2;
    }
    config.queue_cap_ms = ms;
  }
  std::optional<Engine> engine;
  {
    auto started = start_engine(std::move(config), "com.brenwick.tovalune.host",
                                [](std::string text) { write_line(std::move(text)); });
    if (!started) {
      host_event("host_start_failed", {{"message", started.error().full()}});
      return 1;
    }
    engine.emplace(std::move(*started));
  }
  host_event("host_started", {{"pid", ::getpid()}});

  const auto release = [&engine] {
    if (!engine) return;
    const auto before = std::chrono::steady_clock::now();
    tv_engine_free(std::move(engine));
    engine.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    host_event("host_released", {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()}});
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "release") {
      release();
      continue;
    }
    if (line == "exit") break;
    const auto space = line.find(' ');
    std::uint64_t id = 0;
    bool numeric = space != std::string::npos && space > 0 && space <= 20;
    for (std::size_t i = 0; numeric && i < space; ++i) numeric = line[i] >= '0' && line[i] <= '9';
    if (numeric) {
      errno = 0;
      id = std::strtoull(line.c_str(), nullptr, 10);
      numeric = errno == 0;
    }
    if (!numeric) {
      host_event("host_refused", {{"line", line.substr(0, 64)}, {"why", "not ID JSON"}});
      continue;
    }
    if (!engine || !engine->commands_tx) {
      host_event("host_refused", {{"line", line.substr(0, 64)}, {"why", "no engine"}});
      continue;
    }
    // As the shell does: put the pair on the channel and return at once.
    (void)engine->commands_tx->send(CommandRequest{id, line.substr(space + 1)});
  }
  release();
  // Detached process-wide threads ("api", "storage") never end: leave without
  // running the statics' destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
