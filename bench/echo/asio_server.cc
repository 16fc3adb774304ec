// The Asio peer of bench_echo, in the shape of Asio's own asynchronous echo server: one
// io_context, a session per connection that reads some and writes it back, then reads
// again. Its buffer is 64 KiB (libuv's suggested size) so that a 16 KiB message is one
// read here as it is for the other servers. Prints `listening <port>` on stderr and
// serves until it is killed.
#include <asio.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

using asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
  void Start() { DoRead(); }

 private:
  void DoRead() {
    auto self(shared_from_this());
    socket_.async_read_some(asio::buffer(data_, kMaxLength),
                            [this, self](std::error_code error, std::size_t length) {
                              if (!error) DoWrite(length);
                            });
  }
  void DoWrite(std::size_t length) {
    auto self(shared_from_this());
    asio::async_write(socket_, asio::buffer(data_, length),
                      [this, self](std::error_code error, std::size_t) {
                        if (!error) DoRead();
                      });
  }

  static constexpr std::size_t kMaxLength = 64 * 1024;
  tcp::socket socket_;
  char data_[kMaxLength];
};

class Server {
 public:
  Server(asio::io_context& context, bool ipv6)
      : acceptor_(context, ipv6 ? tcp::endpoint(asio::ip::address_v6::loopback(), 0)
                                : tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    DoAccept();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void DoAccept() {
    acceptor_.async_accept([this](std::error_code error, tcp::socket socket) {
      if (!error) std::make_shared<Session>(std::move(socket))->Start();
      DoAccept();
    });
  }
  tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  asio::io_context context(1);
  // --ipv6: on ::1 instead of 127.0.0.1.
  Server server(context, argc > 1 && std::string(argv[1]) == "--ipv6");
  std::fprintf(stderr, "listening %u\n", server.port());
  context.run();
  return 0;
}
