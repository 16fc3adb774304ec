// The libuv peer of bench_echo, in the shape libuv's own guide gives an echo server: one
// loop, a read callback per connection that allocates the suggested buffer and writes
// back what was read, freeing it when the write is done. Prints `listening <port>` on
// stderr and serves until it is killed.
#include <sys/socket.h>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

uv_loop_t* loop;

struct WriteRequest {
  uv_write_t request;
  uv_buf_t buffer;
};

void AllocBuffer(uv_handle_t*, size_t suggested_size, uv_buf_t* buffer) {
  buffer->base = static_cast<char*>(std::malloc(suggested_size));
  buffer->len = suggested_size;
}

void OnClose(uv_handle_t* handle) { std::free(handle); }

void OnWrite(uv_write_t* request, int status) {
  auto* write = reinterpret_cast<WriteRequest*>(request);
  if (status != 0) uv_close(reinterpret_cast<uv_handle_t*>(request->handle), OnClose);
  std::free(write->buffer.base);
  std::free(write);
}

void OnRead(uv_stream_t* client, ssize_t nread, const uv_buf_t* buffer) {
  if (nread > 0) {
    auto* write = static_cast<WriteRequest*>(std::malloc(sizeof(WriteRequest)));
    write->buffer = uv_buf_init(buffer->base, static_cast<unsigned>(nread));
    uv_write(&write->request, client, &write->buffer, 1, OnWrite);
    return;
  }
  if (nread < 0) uv_close(reinterpret_cast<uv_handle_t*>(client), OnClose);
  std::free(buffer->base);
}

void OnNewConnection(uv_stream_t* server, int status) {
  if (status < 0) return;
  auto* client = static_cast<uv_tcp_t*>(std::malloc(sizeof(uv_tcp_t)));
  uv_tcp_init(loop, client);
  if (uv_accept(server, reinterpret_cast<uv_stream_t*>(client)) == 0) {
    uv_read_start(reinterpret_cast<uv_stream_t*>(client), AllocBuffer, OnRead);
  } else {
    uv_close(reinterpret_cast<uv_handle_t*>(client), OnClose);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --ipv6: on ::1 instead of 127.0.0.1.
  const bool ipv6 = argc > 1 && std::string(argv[1]) == "--ipv6";
  loop = uv_default_loop();
  uv_tcp_t server;
  uv_tcp_init(loop, &server);
  sockaddr_storage address{};
  if (ipv6) {
    uv_ip6_addr("::1", 0, reinterpret_cast<sockaddr_in6*>(&address));
  } else {
    uv_ip4_addr("127.0.0.1", 0, reinterpret_cast<sockaddr_in*>(&address));
  }
  uv_tcp_bind(&server, reinterpret_cast<const sockaddr*>(&address), 0);
  if (uv_listen(reinterpret_cast<uv_stream_t*>(&server), SOMAXCONN, OnNewConnection) != 0) {
    return 2;
  }
  sockaddr_storage bound{};
  int length = sizeof bound;
  uv_tcp_getsockname(&server, reinterpret_cast<sockaddr*>(&bound), &length);
  const uint16_t port_be = ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port;
  std::fprintf(stderr, "listening %d\n", ntohs(port_be));
  return uv_run(loop, UV_RUN_DEFAULT);
}
