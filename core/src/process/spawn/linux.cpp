#include "core/src/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <array>
#include <system_error>

extern char** environ;

namespace tova {
namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

// The two posix_spawn records, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int actions_made = -1;
  int attributes_made = -1;

  SpawnSetup() {
    actions_made = posix_spawn_file_actions_init(&actions);
    attributes_made = posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    if (actions_made == 0) posix_spawn_file_actions_destroy(&actions);
    if (attributes_made == 0) posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The file actions, in the order the child runs them: the given descriptors
// onto their streams first (a given descriptor may itself be 0, 1 or 2, which
// an earlier /dev/null would have replaced), then /dev/null, then every other
// descriptor closed. 0 or the first error.
int stream_actions(posix_spawn_file_actions_t& actions, const ChildSpec& spec) {
  const std::array<const ChildStream*, 3> streams = {&spec.input, &spec.output, &spec.errors};
  for (int target = 0; target < 3; ++target) {
    const ChildStream& s = *streams[static_cast<std::size_t>(target)];
    if (s.kind != ChildStream::Kind::descriptor) continue;
    if (const int rc = posix_spawn_file_actions_adddup2(&actions, s.fd, target); rc != 0) return rc;
  }
  for (int target = 0; target < 3; ++target) {
    const ChildStream& s = *streams[static_cast<std::size_t>(target)];
    if (s.kind != ChildStream::Kind::null_device) continue;
    const int mode = target == 0 ? O_RDONLY : O_WRONLY;
    if (const int rc = posix_spawn_file_actions_addopen(&actions, target, "/dev/null", mode, 0); rc != 0) return rc;
  }
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

// The attributes: group or session, and the signals. 0 or the first error.
int attribute_settings(posix_spawnattr_t& attributes, const ChildSpec& spec) {
  short flags = 0;
  if (spec.group == ChildGroup::own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (const int rc = posix_spawnattr_setpgroup(&attributes, 0); rc != 0) return rc;
  } else if (spec.group == ChildGroup::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  if (spec.signals == ChildSignals::fresh) {
    // A caught signal goes back to its default on exec anyway; SETSIGDEF is
    // for the ignored ones, SETSIGMASK for this thread's blocked ones.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (const int rc = posix_spawnattr_setsigmask(&attributes, &none); rc != 0) return rc;
    if (const int rc = posix_spawnattr_setsigdefault(&attributes, &all); rc != 0) return rc;
  }
  return posix_spawnattr_setflags(&attributes, flags);
}

// Pointers into `texts` ending in nullptr, as exec takes them.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

tl::expected<pid_t, std::string> spawn_process(const ChildSpec& spec) {
  SpawnSetup setup;
  if (setup.actions_made != 0) return tl::unexpected(error_text(setup.actions_made));
  if (setup.attributes_made != 0) return tl::unexpected(error_text(setup.attributes_made));
  if (const int rc = stream_actions(setup.actions, spec); rc != 0) return tl::unexpected(error_text(rc));
  if (const int rc = attribute_settings(setup.attributes, spec); rc != 0) return tl::unexpected(error_text(rc));

  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(spec.program.string());
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  const std::vector<char*> argv = c_strings(argv_text);
  std::vector<std::string> env_text = spec.env.value_or(std::vector<std::string>{});
  const std::vector<char*> envp = c_strings(env_text);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &setup.actions, &setup.attributes, argv.data(),
                               spec.env ? envp.data() : environ);
  if (rc != 0) return tl::unexpected(error_text(rc));
  return pid;
}

}  // namespace tova
