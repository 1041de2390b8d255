/*
 * Implements a fake bus whose calls are logged and whose configured failures are returned before
 * any success. Replies from the bus are kept as closures in one queue. Export must come first,
 * because it supplies the BusEvents that Process passes each queued reply to. Wait feeds the queue
 * one then() step at a time and blocks until something arrives or Wake is called. All state is
 * guarded by mu_, because replies can be queued from any thread.
 */
#include "fake_bus_ops.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tray {

// Function-local static, so every failure refers to this one error object.
const base::Error& FakeBusOps::NoWatcher() {
  static const base::Error err("The name org.kde.StatusNotifierWatcher was not provided by any .service files");
  return err;
}

const base::Error& FakeBusOps::NoNotifications() {
  static const base::Error err("The name org.freedesktop.Notifications was not provided by any .service files");
  return err;
}

// Locked, because the icon and the test may call in from different threads.
void FakeBusOps::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

void FakeBusOps::arrive(Arrival a) {
  {
    std::lock_guard lock(mu_);
    arrived_.push_back(std::move(a));
  }
  // The waiter is notified after the lock is released, so it can take the lock as soon as it
  // wakes.
  cv_.notify_all();
}

void FakeBusOps::then(Arrival a) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(a));
}

std::vector<std::string> FakeBusOps::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
ItemProperties FakeBusOps::exported() const {
  std::lock_guard lock(mu_);
  return exported_;
}
std::vector<Notification> FakeBusOps::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}
std::vector<std::optional<std::chrono::milliseconds>> FakeBusOps::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

base::Status FakeBusOps::Open() {
  record("Open");
  if (failOpen) return base::Fail(*failOpen);
  return {};
}

base::Status FakeBusOps::RequestName(std::string_view name) {
  record(base::Sprintf("RequestName %s", name));
  if (failRequestName) return base::Fail(*failRequestName);
  return {};
}

base::Status FakeBusOps::Export(const ItemProperties& props, std::string_view watchedName, BusEvents& events) {
  record(base::Sprintf("Export %s", watchedName));
  if (failExport) return base::Fail(*failExport);
  std::lock_guard lock(mu_);
  exported_ = props;
  events_ = &events;
  return {};
}

base::Status FakeBusOps::RegisterStatusNotifierItem(std::string_view service, std::uint32_t attempt) {
  record(base::Sprintf("RegisterStatusNotifierItem %s %d", service, attempt));
  // The flag is read at call time, so changing watcherPresent later does not change replies
  // already queued; the call itself always succeeds, and only the reply carries the error.
  const bool present = watcherPresent;
  arrive([attempt, present](BusEvents& e) {
    e.ItemRegistered(attempt, present ? base::Status{} : base::Status(base::Fail(NoWatcher())));
  });
  return {};
}

base::Status FakeBusOps::Notify(const Notification& n) {
  record("Notify");
  {
    std::lock_guard lock(mu_);
    // The notification is stored before its reply is queued, so a handler running the reply
    // already finds it in notifications().
    notifications_.push_back(n);
  }
  const bool present = notificationsPresent;
  arrive([present](BusEvents& e) {
    e.Notified(present ? base::Status{} : base::Status(base::Fail(NoNotifications())));
  });
  return {};
}

base::Status FakeBusOps::Process() {
  // A configured Process failure is returned before anything queued is handed over.
  if (failProcess) return base::Fail(*failProcess);
  for (;;) {
    Arrival next;
    BusEvents* events = nullptr;
    {
      std::lock_guard lock(mu_);
      // Returns without running anything until Export has set events_, so replies queued before
      // Export stay queued.
      if (arrived_.empty() || events_ == nullptr) return {};
      next = std::move(arrived_.front());
      arrived_.pop_front();
      events = events_;
    }
    // Runs with the lock released, so a handler can call arrive(), record() or then() without
    // deadlocking.
    next(*events);
  }
}

void FakeBusOps::Wait(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mu_);
  waits_.push_back(limit);
  // One scripted step at a time, and only when nothing is already waiting to be handled.
  if (arrived_.empty() && !script_.empty()) {
    arrived_.push_back(std::move(script_.front()));
    script_.pop_front();
  }
  auto ready = [this] { return !arrived_.empty() || woken_; };
  if (limit) {
    cv_.wait_for(lock, *limit, ready);
  } else if (!cv_.wait_for(lock, std::chrono::seconds(10), ready)) {
    ADD_FAILURE() << "Wait: nothing arrived within 10 s";
  }
  // Cleared after every wait, so one Wake ends one Wait; a Wake made before the Wait is not lost.
  woken_ = false;
}

void FakeBusOps::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

base::Status FakeBusOps::OpenFile(const std::string& path) {
  record("OpenFile " + path);
  // A fixed message is returned whenever failOpenFile is set, with no error object to compare
  // against.
  if (failOpenFile) return base::Fail("start xdg-open: No such file or directory");
  return {};
}

}  // namespace tray
