#pragma once

// A raw-socket HTTP "server" for replies no real server would send: truncated
// bodies, broken status lines, garbage, or silence. It answers each connection
// with one scripted byte string and records the raw bytes of the request it read.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tova::test {

class RawServer {
 public:
  enum class After {
    Close,  // close the connection once the reply is written
    Hang,   // keep it open and silent until the server is destroyed
  };

  explicit RawServer(std::string reply, After after = After::Close);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "http://127.0.0.1:{port}"
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] int port() const { return port_; }
  // The raw bytes of every request read so far (head and Content-Length body).
  [[nodiscard]] std::vector<std::string> requests() const;
  // The bytes read so far of the request being read now (empty before the first;
  // the whole request once read, until the next connection's first read).
  [[nodiscard]] std::string reading() const;

 private:
  void run();
  void serve(int fd);

  std::string reply_;
  After after_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string reading_;
  std::vector<int> hung_;
};

}  // namespace tova::test
