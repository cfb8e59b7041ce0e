#include "app/ui_bridge.h"

#include "app/desktop.h"

namespace {
thread_local bool t_code_thread = false;
}

void ui_bridge::MarkCodeThread() { t_code_thread = true; }

int ui_bridge::Call(int32_t code, int32_t arg) {
  auto it = std::make_shared<item>();
  it->code = code;
  it->arg = arg;
  it->may_queue = t_code_thread;
  bool wait = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(it);
    // A report still waits for the UI thread: this one goes behind it at
    // once, so a run of reports costs the caller one bound, not one each.
    if (!it->may_queue && late_ > 0) {
      it->queued = true;
      ++late_;
      wait = false;
    }
  }
  desktop_.PostToUi([this] { Drain(); });
  if (!wait) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  if (it->may_queue) {
    cv_.wait(lock, [&] { return it->done || ui_waiting_; });
  } else {
    cv_.wait_for(lock, wait_bound_, [&] { return it->done; });
  }
  if (!it->done) {
    it->queued = true;
    if (!it->may_queue) ++late_;
    return 0;
  }
  return it->result;
}

void ui_bridge::BeginWait() {
  std::lock_guard<std::mutex> lock(mutex_);
  ui_waiting_ = true;
  cv_.notify_all();
}

void ui_bridge::EndWait() {
  bool left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ui_waiting_ = false;
    left = !items_.empty();
  }
  // Items left queued meanwhile are handled after the current event.
  if (left) desktop_.PostToUi([this] { Drain(); });
}

void ui_bridge::Drain() {
  for (;;) {
    std::shared_ptr<item> it;
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // While the UI thread waits for the pairing-code threads, their calls
      // stay in the queue for later.
      for (auto i = items_.begin(); i != items_.end(); ++i) {
        if (ui_waiting_ && (*i)->may_queue) continue;
        it = *i;
        items_.erase(i);
        break;
      }
      if (!it) return;
      queued = it->queued;
    }
    // A nested event loop inside the handler may drain further items; each
    // is taken out of the queue once, so none runs twice.
    const int result = handler_(it->code, it->arg, queued);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      it->result = result;
      it->done = true;
      if (it->queued && !it->may_queue) --late_;
    }
    cv_.notify_all();
  }
}
