#include <korvex/message_loop.h>

#include "platform/client_exception.h"
#include "platform/message_window.h"

namespace KorvexLib {

// Every loop call is the client's own call: an exception that a handler threw inside it
// comes out here, once the library's own steps for that message are done.

void Run() {
  MessageWindow* window = MessageWindow::Current();
  while (window && window->PumpOnce(-1)) {
    RethrowClientException();
    window = MessageWindow::Current();
  }
  if (window) window->ClearQuit();
  RethrowClientException();
}

bool PumpOnce(int timeout_ms) {
  MessageWindow* window = MessageWindow::Current();
  bool go_on = window && window->PumpOnce(timeout_ms);
  if (window && !go_on) window->ClearQuit();  // the quit is reported once
  RethrowClientException();
  return go_on;
}

void Quit() {
  if (MessageWindow* window = MessageWindow::Current()) window->Quit();
}

void DoEvents() {
  if (MessageWindow* window = MessageWindow::Current()) window->PumpPending();
  RethrowClientException();
}

int EventFd() {
  MessageWindow* window = MessageWindow::Current();
  return window ? window->ExternalFd() : -1;
}

void DoPendingWork() {
  if (MessageWindow* window = MessageWindow::Current()) window->DoPendingWork();
  RethrowClientException();
}

}  // namespace KorvexLib
