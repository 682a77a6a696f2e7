#include "daw-link/src/lib/link_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "daw-link/src/sys/unix/os_sync.h"

namespace tova::daw {
namespace {

constexpr std::uint64_t SPLITMIX_INCREMENT = 0x9E3779B97F4A7C15ull;

constexpr std::uint64_t splitmix_finalize(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The system's own text of an errno value and its number, as both ends report it.
Error os_error(int err) {
  return Error(fmt::format("{} (os error {})", std::generic_category().message(err), err));
}

int open_retrying(const char* path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates every missing folder of `folder` with mode 0700; one that exists is
// fine. A non-folder in the way shows up when the file is opened.
std::optional<Error> make_folders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (prefix == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  }
  return std::nullopt;
}

// The file must be ours alone to trust what it carries and what we write into it.
std::optional<Error> check_owner_and_mode(const std::filesystem::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} 不是一般檔案,為了安全不開", path.string()));
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format("{} 的擁有者不是目前的使用者,為了安全不開", path.string()));
  }
  // Any bit for the group or the others is refused, not repaired: a chmod would not
  // close a descriptor or mapping another user opened while the mode allowed it.
  // Both ends create the file 0600, so only a mode changed by hand lands here.
  const mode_t others = st.st_mode & 077;
  if (others == 0) return std::nullopt;
  const char* what = (others & 022) != 0   ? "其他使用者也能寫入"
                     : (others & 044) != 0 ? "其他使用者也能讀取"
                                           : "其他使用者也有權限";
  return Error(fmt::format("{} {}(權限 {:04o}),為了安全不開;改成 0600 就能用", path.string(), what,
                           static_cast<unsigned>(st.st_mode & 07777)));
}

void repair_header(DawLinkHeader& h) noexcept {
  if (h.magic.load(std::memory_order_acquire) == LINK_MAGIC &&
      h.version.load(std::memory_order_acquire) == LINK_VERSION) {
    return;  // a valid header is never reset: running ends keep their claims
  }
  h.plugin_token.store(0, std::memory_order_release);
  h.app_token.store(0, std::memory_order_release);
  h.plugin_heartbeat_ms.store(0, std::memory_order_release);
  h.app_heartbeat_ms.store(0, std::memory_order_release);
  h.version.store(LINK_VERSION, std::memory_order_release);
  // Last: an end that sees the magic sees the cleared ownership too.
  h.magic.store(LINK_MAGIC, std::memory_order_release);
}

}  // namespace

std::filesystem::path link_path_in(const std::filesystem::path& home) {
  return home / ".local" / "share" / "Tova Lune" / "daw-link";
}

std::optional<std::string> choose_home(std::optional<std::string_view> user_database,
                                       std::optional<std::string_view> home_variable) {
  if (user_database && !user_database->empty()) return std::string(*user_database);
  if (home_variable && !home_variable->empty()) return std::string(*home_variable);
  return std::nullopt;
}

std::optional<std::string> home_folder() {
  std::optional<std::string> from_database;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr) from_database = std::string(found->pw_dir);
  const char* variable = std::getenv("HOME");
  return choose_home(from_database, variable ? std::optional<std::string_view>(variable) : std::nullopt);
}

Result<std::filesystem::path> link_path() {
  const auto home = home_folder();
  if (!home) return fail("找不到家目錄(使用者資料庫和 HOME 都沒有),DAW 連結檔不放到別人也能用的資料夾");
  return link_path_in(*home);
}

std::uint64_t wall_ms(std::chrono::system_clock::time_point t) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t now_ms() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::uint64_t new_token() noexcept {
  static const std::uint64_t start_ms = now_ms();
  // The process id is read at every call, not kept with the seed: a process
  // forked after a token was drawn (a DAW's plug-in scanner or sandbox, a test's
  // children) inherits the seed and the counter, and would otherwise draw exactly
  // the tokens of its parent and of its siblings, so two instances would both
  // believe they own the link. Tokens are drawn at open only, never per block.
  const std::uint64_t seed = splitmix_finalize(
      ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) << 32) ^ start_ms) + SPLITMIX_INCREMENT);
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t c = counter.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t t = splitmix_finalize(seed + c + SPLITMIX_INCREMENT);
  return t == 0 ? 1 : t;
}

LinkMapping::LinkMapping(LinkMapping&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), length_(std::exchange(other.length_, 0)) {}

LinkMapping& LinkMapping::operator=(LinkMapping&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) ::munmap(file_, length_);
    file_ = std::exchange(other.file_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

LinkMapping::~LinkMapping() {
  if (file_ != nullptr) ::munmap(file_, length_);
}

Result<OpenedLink> daw_link_open(const std::filesystem::path& path) {
  (void)os_sync();  // resolved before any real-time use

  if (path.has_parent_path()) {
    if (auto e = make_folders(path.parent_path())) return tl::unexpected(*e);
  }

  const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return fail(fmt::format("{} 是符號連結,為了安全不開", path.string()));
    return tl::unexpected(os_error(errno));
  }
  const auto fail_closing = [fd](Error e) {
    ::close(fd);
    return tl::unexpected<Error>(std::move(e));
  };

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_closing(os_error(errno));
  if (auto e = check_owner_and_mode(path, st)) return fail_closing(*e);
  // Every mapped page gets its blocks here, not on first write: on a full disk a
  // page first touched by an audio thread kills the app or the DAW with SIGBUS,
  // where the open can still fail with the disk's error. This also grows a short
  // file, fills the holes of one an older end grew sparse, and never shrinks a
  // longer one. A file whose blocks are all there is left alone (a filesystem
  // without fallocate gets it emulated by writing, which could race the other end).
  if (st.st_size < static_cast<off_t>(LINK_FILE_BYTES) ||
      st.st_blocks * 512 < static_cast<blkcnt_t>(LINK_FILE_BYTES)) {
    int rc;
    do {
      rc = ::posix_fallocate(fd, 0, static_cast<off_t>(LINK_FILE_BYTES));  // returns the error, not errno
    } while (rc == EINTR);
    if (rc != 0) return fail_closing(os_error(rc));
  }

  void* address = ::mmap(nullptr, LINK_FILE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return fail_closing(os_error(errno));
  ::close(fd);  // the mapping stays valid without it

  LinkMapping mapping(std::launder(static_cast<DawLinkFile*>(address)), LINK_FILE_BYTES);
  repair_header(mapping.header());
  return OpenedLink{std::move(mapping), new_token()};
}

}  // namespace tova::daw
