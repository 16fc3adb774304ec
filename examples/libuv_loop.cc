// The library inside a libuv loop: a uv_poll_t watches EventFd(), the one descriptor
// that is readable whenever the library has work, and calls DoPendingWork(), which does
// what is pending and returns without blocking. Nothing else drives the library: the
// look-up, both echoes and the connection time-out (see foreign_loop_exchange.h) all
// happen inside uv_run.
//
//   example_libuv_loop --dns 127.0.0.1:5353 --host echo.test --echo-port 7000
//       --silent-port 7001 --socks-port 1080
#include <uv.h>

#include <cstdio>
#include <exception>

#include "foreign_loop_exchange.h"

using namespace KorvexLib;

namespace {

struct LoopState {
  uv_poll_t watch;
  uv_timer_t give_up;
  // An exception from one of our handlers must not unwind through libuv's C frames: it
  // is kept here, the loop stops, and it is rethrown once uv_run returned.
  std::exception_ptr failure;
  bool gave_up = false;
};

// Closing both handles lets uv_run return: the loop has nothing left to wait for.
void StopLoop(LoopState* state) {
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&state->watch))) {
    uv_close(reinterpret_cast<uv_handle_t*>(&state->watch), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&state->give_up), nullptr);
  }
}

void OnLibraryReady(uv_poll_t* watch, int status, int) {
  auto* state = static_cast<LoopState*>(watch->data);
  if (status < 0) {
    std::fprintf(stderr, "poll: %s\n", uv_strerror(status));
    StopLoop(state);
    return;
  }
  try {
    DoPendingWork();
  } catch (...) {
    state->failure = std::current_exception();
    StopLoop(state);
  }
}

void OnGiveUp(uv_timer_t* timer) {
  auto* state = static_cast<LoopState*>(timer->data);
  state->gave_up = true;
  StopLoop(state);
}

}  // namespace

int main(int argc, char** argv) {
  korvex_example::ExchangeSettings settings;
  if (!korvex_example::ParseExchangeArguments(argc, argv, &settings)) {
    std::fprintf(stderr, korvex_example::kUsage, argv[0]);
    return 1;
  }

  uv_loop_t loop;
  uv_loop_init(&loop);
  LoopState state;
  // Creating the exchange creates the first library objects, which start the library
  // on this thread; EventFd() exists from then on.
  korvex_example::Exchange exchange(settings, "libuv", [&] { StopLoop(&state); });
  uv_poll_init(&loop, &state.watch, EventFd());
  state.watch.data = &state;
  uv_poll_start(&state.watch, UV_READABLE, OnLibraryReady);
  // Only a bound on a broken run; the exchange takes about two seconds.
  uv_timer_init(&loop, &state.give_up);
  state.give_up.data = &state;
  uv_timer_start(&state.give_up, OnGiveUp, 20000, 0);

  if (!exchange.Start()) {
    std::fprintf(stderr, "bad DNS server %s\n", settings.dns_server.c_str());
    return 1;
  }
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  if (state.failure) std::rethrow_exception(state.failure);

  exchange.PrintReport();
  if (state.gave_up) std::printf("gave up after 20 s\n");
  return exchange.ok() && !state.gave_up ? 0 : 2;
}
