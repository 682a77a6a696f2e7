#pragma once

// A throw-away certificate authority for the TLS tests, made with the openssl
// program when the test runs: a CA, a server certificate for localhost and
// 127.0.0.1 signed by it, and one for another name signed by it as well.

#include <optional>
#include <string>

#include "tests/support/service_double/service_double.h"

namespace tova::test {

struct TestCa {
  std::string dir;
  std::string ca_file;   // the CA's certificate (PEM): what a client trusts
  TlsFiles localhost;    // valid for localhost and 127.0.0.1
  TlsFiles wrong_name;   // valid only for wrong.example
  std::string other_ca_file;  // an unrelated CA that signed nothing here

  // Makes everything in a fresh temporary folder; empty (with `why`) when the
  // openssl program fails.
  static std::optional<TestCa> make(std::string* why = nullptr);
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) = delete;
  TestCa(const TestCa&) = delete;

 private:
  TestCa() = default;
  bool owns_ = true;
};

}  // namespace tova::test
