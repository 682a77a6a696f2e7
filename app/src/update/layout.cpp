/*
 * Resolves the running executable to its real path and accepts it only when the directories above
 * it, the `current` symlink and the prefix's owner and write permission fit the per-user install.
 * The first check that fails decides the error text. Nothing on disk is changed, and the Layout
 * describes only what held during the call.
 */
#include "app/src/update/layout.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tova::app::update {

namespace fs = std::filesystem;

LayoutProbe LayoutProbe::running() { return {"/proc/self/exe", geteuid()}; }

Result<Layout> find_layout(const LayoutProbe& probe) {
  std::error_code ec;
  // Symlinks are resolved first, so a start through P/current/bin/tovalune counts its parents from
  // P/versions/3.16.0/bin/tovalune.
  const fs::path exe = fs::canonical(probe.exe.empty() ? fs::path("/proc/self/exe") : probe.exe, ec);
  if (ec) return fail("找不到執行中的程式:" + ec.message());
  const fs::path bin = exe.parent_path();
  const fs::path version_dir = bin.parent_path();
  const fs::path versions = version_dir.parent_path();
  if (exe.filename() != kProgramName || bin.filename() != "bin" || versions.filename() != "versions") {
    return fail("程式不在 <安裝處>/versions/<版本>/bin/" + std::string(kProgramName) + " 裡");
  }
  Layout layout{versions.parent_path(), version_dir.filename().string()};

  const fs::path current = layout.prefix / "current";
  if (!fs::is_symlink(current, ec)) return fail(current.string() + " 不是符號連結");
  const fs::path target = fs::read_symlink(current, ec);
  // The link's text is compared unresolved: `versions/3.16.0` passes, an absolute link to the same
  // folder does not.
  if (ec || target != fs::path("versions") / layout.version) {
    return fail(current.string() + " 沒有指向執行中的版本 versions/" + layout.version);
  }

  struct stat st {};
  if (::stat(layout.prefix.c_str(), &st) != 0) return fail("讀不到 " + layout.prefix.string());
  if (st.st_uid != probe.uid) return fail(layout.prefix.string() + " 不屬於目前的使用者");
  // Replacing `current` writes to the prefix, adding a version writes to versions/, so both must
  // allow it.
  if (::access(layout.prefix.c_str(), W_OK) != 0 ||
      ::access((layout.prefix / "versions").c_str(), W_OK) != 0) {
    return fail(layout.prefix.string() + " 不能寫入");
  }
  return layout;
}

}  // namespace tova::app::update
