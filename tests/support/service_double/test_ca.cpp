/*
 * Makes test certificates by running the openssl program through the shell in a new temporary
 * folder. Order matters: the signing CA comes first, because both server certificates are signed
 * with the key and certificate it leaves there. The returned object owns the folder and deletes it
 * on destruction, so the paths it holds are good only while it lives.
 */
#include "tests/support/service_double/test_ca.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tova::test {

namespace {

// Success means exit status 0. The command's own output is discarded, so `why` can name the
// command but not openssl's reason.
bool run(const std::string& command, std::string* why) {
  const std::string line = command + " >/dev/null 2>&1";
  if (std::system(line.c_str()) == 0) return true;
  if (why) *why = "failed: " + command;
  return false;
}

// Key and certificate signed by the CA in `dir`, for the given subjectAltName.
bool issue(const std::string& dir, const std::string& name, const std::string& san, std::string* why) {
  {
    // The inner block closes the stream, so the file is flushed before openssl reads it through
    // -extfile below.
    std::ofstream ext(dir + "/" + name + ".ext");
    ext << "subjectAltName=" << san << "\n"
        << "basicConstraints=CA:FALSE\n"
        << "keyUsage=digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  const std::string p = dir + "/" + name;
  return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + p +
                 ".key -out " + p + ".csr -subj /CN=" + name,
             why) &&
         run("openssl x509 -req -in " + p + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
                 "/ca.key -CAcreateserial -days 2 -out " + p + ".pem -extfile " + p + ".ext",
             why);
}

bool make_ca(const std::string& dir, const std::string& name, std::string* why) {
  return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + dir +
                 "/" + name + ".key -out " + dir + "/" + name + ".pem -subj /CN=" + name +
                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
             why);
}

}  // namespace

std::optional<TestCa> TestCa::make(std::string* why) {
  std::string templ = (std::filesystem::temp_directory_path() / "tovalune-ca-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `templ` holds the real folder name afterwards.
  if (!::mkdtemp(templ.data())) {
    if (why) *why = "mkdtemp failed";
    return std::nullopt;
  }
  TestCa ca;
  // From here on the destructor removes the folder, also on the early return below.
  ca.dir = templ;
  if (!make_ca(ca.dir, "ca", why) || !make_ca(ca.dir, "other-ca", why) ||
      !issue(ca.dir, "localhost", "DNS:localhost,IP:127.0.0.1", why) ||
      !issue(ca.dir, "wrong.example", "DNS:wrong.example", why)) {
    return std::nullopt;
  }
  ca.ca_file = ca.dir + "/ca.pem";
  ca.other_ca_file = ca.dir + "/other-ca.pem";
  ca.localhost = {ca.dir + "/localhost.pem", ca.dir + "/localhost.key"};
  ca.wrong_name = {ca.dir + "/wrong.example.pem", ca.dir + "/wrong.example.key"};
  return ca;
}

TestCa::TestCa(TestCa&& other) noexcept
    : dir(std::move(other.dir)),
      ca_file(std::move(other.ca_file)),
      localhost(std::move(other.localhost)),
      wrong_name(std::move(other.wrong_name)),
      other_ca_file(std::move(other.other_ca_file)),
      owns_(other.owns_) {
  // Ownership moves with the paths: were the flag left set, the source's cleanup would depend on
  // what the move left in its `dir`.
  other.owns_ = false;
}

TestCa::~TestCa() {
  if (owns_ && !dir.empty()) {
    // With the error_code overload a failed removal is ignored instead of thrown out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

}  // namespace tova::test
