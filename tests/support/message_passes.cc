/*
 * Counts passes by posting one message again from its own handler, then runs the stored action; a
 * single action is held, so a second RunInPass replaces the first.
 */
#include "message_passes.h"

#include <utility>

#include "platform/message_window.h"

namespace KorvexLib {
namespace {

constexpr uint32_t kPassMessage = WM_USER + 77;
std::function<void()> g_action;
int g_passes_left = 0;

void OnPass(uint32_t, int32_t, int32_t) {
  if (--g_passes_left > 0) {
    MessageWindow::Current()->Post(kPassMessage, 0, 0, &OnPass);
    return;
  }
  // Emptied before the call, so the action may itself call RunInPass.
  std::function<void()> action = std::exchange(g_action, nullptr);
  if (action) action();
}

}  // namespace

void RunInPass(int pass, std::function<void()> action) {
  g_action = std::move(action);
  g_passes_left = pass;
  MessageWindow::Current()->Post(kPassMessage, 0, 0, &OnPass);
}

bool PassActionWaiting() { return static_cast<bool>(g_action); }

}  // namespace KorvexLib
