// The library inside a GLib main loop: one descriptor, EventFd(), watched with
// g_unix_fd_add; whenever it is readable the watch calls DoPendingWork(), which does
// what is pending and returns without blocking. Nothing else drives the library: the
// look-up, both echoes and the connection time-out (see foreign_loop_exchange.h) all
// happen inside g_main_loop_run.
//
//   example_glib_loop --dns 127.0.0.1:5353 --host echo.test --echo-port 7000
//       --silent-port 7001 --socks-port 1080
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <exception>

#include "foreign_loop_exchange.h"

using namespace KorvexLib;

namespace {

struct LoopState {
  GMainLoop* loop = nullptr;
  // An exception from one of our handlers must not unwind through GLib's C frames: it
  // is kept here, the loop stops, and it is rethrown once g_main_loop_run returned.
  std::exception_ptr failure;
  bool gave_up = false;
};

gboolean OnLibraryReady(gint, GIOCondition, gpointer data) {
  auto* state = static_cast<LoopState*>(data);
  try {
    DoPendingWork();
  } catch (...) {
    state->failure = std::current_exception();
    g_main_loop_quit(state->loop);
  }
  return G_SOURCE_CONTINUE;
}

gboolean OnGiveUp(gpointer data) {
  auto* state = static_cast<LoopState*>(data);
  state->gave_up = true;
  g_main_loop_quit(state->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  korvex_example::ExchangeSettings settings;
  if (!korvex_example::ParseExchangeArguments(argc, argv, &settings)) {
    std::fprintf(stderr, korvex_example::kUsage, argv[0]);
    return 1;
  }

  LoopState state;
  state.loop = g_main_loop_new(nullptr, FALSE);
  // Creating the exchange creates the first library objects, which start the library
  // on this thread; EventFd() exists from then on.
  korvex_example::Exchange exchange(settings, "glib", [&] { g_main_loop_quit(state.loop); });
  guint watch = g_unix_fd_add(EventFd(), G_IO_IN, OnLibraryReady, &state);
  // Only a bound on a broken run; the exchange takes about two seconds.
  guint give_up = g_timeout_add_seconds(20, OnGiveUp, &state);

  if (!exchange.Start()) {
    std::fprintf(stderr, "bad DNS server %s\n", settings.dns_server.c_str());
    return 1;
  }
  g_main_loop_run(state.loop);

  g_source_remove(watch);
  if (!state.gave_up) g_source_remove(give_up);
  g_main_loop_unref(state.loop);
  if (state.failure) std::rethrow_exception(state.failure);

  exchange.PrintReport();
  if (state.gave_up) std::printf("gave up after 20 s\n");
  return exchange.ok() && !state.gave_up ? 0 : 2;
}
