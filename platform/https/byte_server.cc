#include "platform/https/byte_server.h"

#include <algorithm>
#include <cstring>

#include "platform/https/engine.h"

namespace quorvane::https {
namespace {

// MemoryStream reads `input` and collects what is written; the input's end is the client closing.
class MemoryStream final : public ConnectionStream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}

  bool is_readable() const override { return !input_.empty(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, input_.size());
    std::memcpy(ptr, input_.data(), n);
    input_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  bool WaitForRequest(std::chrono::milliseconds) override { return !input_.empty(); }

  std::string TakeOutput() { return std::move(output_); }

 private:
  std::string_view input_;
  std::string output_;
};

}  // namespace

ByteServer::ByteServer(Handler handler) : engine_(std::make_unique<Engine>(std::move(handler), EngineOptions{})) {}
ByteServer::~ByteServer() = default;

std::string ByteServer::Serve(std::string_view input) {
  MemoryStream stream(input);
  engine_->ServeConnection(stream, nullptr, [] { return false; });
  return stream.TakeOutput();
}

}  // namespace quorvane::https
