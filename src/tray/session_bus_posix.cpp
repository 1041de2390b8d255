// The session bus through sd-bus: the connection, the item and menu objects exported from
// their vtables (tray/status_notifier_item_posix.cpp, tray/dbus_menu_posix.cpp; sd-bus
// checks every incoming call's signature against them and answers the standard Properties
// and Introspectable interfaces), calls to the watcher and the notification service
// without waiting, and one poll over the bus, a wake-up descriptor and the file openers'
// process descriptors. Everything handed back to sd-bus from a callback is a return code:
// no exception leaves one.
#include "tray/session_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>

#include "base/fd_posix.h"
#include "base/format.h"
#include "base/system_error.h"
#include "tray/bus_message_posix.h"
#include "tray/dbus_menu_posix.h"
#include "tray/file_opener_posix.h"
#include "tray/status_notifier_item_posix.h"

namespace tray {
namespace {

using namespace std::chrono_literals;

// Calls made while the tray thread waits (name, match): the local bus daemon answers at once.
constexpr std::uint64_t kBlockingCallUsec = 2'000'000;
// Calls made without waiting: a watcher or notification service started on demand may be slow.
constexpr std::uint64_t kAsyncCallUsec = 5'000'000;
// The most messages handled in one Process, so that a flood cannot hold off a stop.
constexpr int kMaxMessagesPerProcess = 256;
// How often the loop looks at openers the kernel gives no process descriptor for.
constexpr std::chrono::milliseconds kOpenerLook = 1s;

}  // namespace

struct SessionBus::Impl {
  sd_bus* bus = nullptr;
  base::Fd wake;
  ItemProperties props;
  BusEvents* events = nullptr;
  std::string watchedName;
  std::map<std::uint64_t, std::uint32_t> registrations;  // call cookie -> attempt
  FileOpeners openers;

  ~Impl() {
    if (bus != nullptr) {
      flushBriefly();
      sd_bus_close_unref(bus);
    }
  }

  // Writes out what is queued (the reply to the menu's Quit, say), waiting at most a second
  // for the socket to take data: a handful of small messages then goes out at once, so the
  // flush does not wait again. More than that, or what a failed flush leaves, is dropped
  // with the connection.
  void flushBriefly() {
    std::uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(bus, &queued) < 0 || queued == 0 || queued > 16) return;
    pollfd p{sd_bus_get_fd(bus), POLLOUT, 0};
    if (p.fd >= 0 && ::poll(&p, 1, 1000) == 1 && (p.revents & POLLOUT) != 0) {
      [[maybe_unused]] const int flushed = sd_bus_flush(bus);
    }
  }

  // How long the next poll may wait: the caller's limit, the bus's next call time-out, and
  // a look at openers without a process descriptor, whichever comes first (-1: no limit).
  int pollTimeout(std::optional<std::chrono::milliseconds> limit, bool unwatchedOpeners) const {
    std::chrono::milliseconds timeout = limit.value_or(std::chrono::milliseconds::max());
    std::uint64_t busDeadline = 0;  // CLOCK_MONOTONIC microseconds, the steady clock's own
    if (sd_bus_get_timeout(bus, &busDeadline) >= 0 && busDeadline != UINT64_MAX) {
      const auto left = std::chrono::microseconds(busDeadline) - std::chrono::steady_clock::now().time_since_epoch();
      timeout = std::min(timeout, std::max(std::chrono::ceil<std::chrono::milliseconds>(left), 0ms));
    }
    if (unwatchedOpeners) timeout = std::min(timeout, kOpenerLook);
    if (timeout == std::chrono::milliseconds::max()) return -1;
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max()));
  }

  // ---- signals and replies

  static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return Guarded(error, [&] {
      const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
      if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;  // not one to act on
      auto* impl = static_cast<Impl*>(userdata);
      if (name != impl->watchedName) return 0;
      impl->events->NameOwnerChanged(name, newOwner);
      return 0;
    });
  }

  static int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error* error) {
    return Guarded(error, [&] {
      auto* impl = static_cast<Impl*>(userdata);
      std::uint64_t cookie = 0;
      if (sd_bus_message_get_reply_cookie(reply, &cookie) < 0) return 0;
      const auto found = impl->registrations.find(cookie);
      if (found == impl->registrations.end()) return 0;
      const std::uint32_t attempt = found->second;
      impl->registrations.erase(found);
      if (sd_bus_message_is_method_error(reply, nullptr)) {
        impl->events->ItemRegistered(attempt, base::Fail(ReplyError(reply)));
      } else {
        impl->events->ItemRegistered(attempt, {});
      }
      return 0;
    });
  }

  static int onNotified(sd_bus_message* reply, void* userdata, sd_bus_error* error) {
    return Guarded(error, [&] {
      auto* impl = static_cast<Impl*>(userdata);
      if (sd_bus_message_is_method_error(reply, nullptr)) {
        impl->events->Notified(base::Fail(ReplyError(reply)));
      } else {
        impl->events->Notified({});
      }
      return 0;
    });
  }
};

SessionBus::SessionBus() : impl_(std::make_unique<Impl>()) {}
SessionBus::~SessionBus() = default;

base::Status SessionBus::Open() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if ((address == nullptr || *address == '\0') && (runtimeDir == nullptr || *runtimeDir == '\0')) {
    return base::Fail("no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
  }
  impl_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl_->wake.get() < 0) return base::Fail(base::Errorf("eventfd: %w", base::SystemError(errno)));
  int r = sd_bus_open_user(&impl_->bus);
  if (r < 0) {
    impl_->bus = nullptr;
    return base::Fail(BusFailure(r));
  }
  r = sd_bus_set_method_call_timeout(impl_->bus, kBlockingCallUsec);
  if (r < 0) return base::Fail(BusFailure(r));
  return {};
}

std::uint32_t SessionBus::ProcessId() { return static_cast<std::uint32_t>(::getpid()); }

base::Status SessionBus::RequestName(std::string_view name) {
  const int r = sd_bus_request_name(impl_->bus, std::string(name).c_str(), 0);
  if (r < 0) return base::Fail(BusFailure(r));
  return {};
}

base::Status SessionBus::Export(const ItemProperties& props, std::string_view watchedName, BusEvents& events) {
  Impl& impl = *impl_;
  impl.props = props;
  impl.events = &events;
  impl.watchedName = watchedName;
  int r = sd_bus_add_object_vtable(impl.bus, nullptr, std::string(kItemPath).c_str(), "org.kde.StatusNotifierItem",
                                   kStatusNotifierItemVtable, &impl.props);
  if (r < 0) return base::Fail(base::Errorf("%s: %w", kItemPath, BusFailure(r)));
  r = sd_bus_add_object_vtable(impl.bus, nullptr, std::string(kMenuPath).c_str(), "com.canonical.dbusmenu",
                               kDbusMenuVtable, impl.events);
  if (r < 0) return base::Fail(base::Errorf("%s: %w", kMenuPath, BusFailure(r)));
  // Only the bus itself sends NameOwnerChanged; the rule names it as the sender.
  const std::string rule = base::Sprintf(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='%s'",
      watchedName);
  r = sd_bus_add_match(impl.bus, nullptr, rule.c_str(), &Impl::onNameOwnerChanged, &impl);
  if (r < 0) return base::Fail(base::Errorf("watch %s: %w", watchedName, BusFailure(r)));
  return {};
}

base::Status SessionBus::RegisterStatusNotifierItem(std::string_view service, std::uint32_t attempt) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(impl_->bus, &raw, std::string(kWatcherName).c_str(), "/StatusNotifierWatcher",
                                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem");
  if (r < 0) return base::Fail(BusFailure(r));
  const MessagePtr call(raw);
  r = sd_bus_message_append_basic(raw, 's', std::string(service).c_str());
  if (r >= 0) r = sd_bus_call_async(impl_->bus, nullptr, raw, &Impl::onRegistered, impl_.get(), kAsyncCallUsec);
  std::uint64_t cookie = 0;
  // Without its cookie the reply could not be told apart: the attempt fails here instead.
  if (r >= 0) r = sd_bus_message_get_cookie(raw, &cookie);
  if (r < 0) return base::Fail(BusFailure(r));
  impl_->registrations[cookie] = attempt;
  return {};
}

base::Status SessionBus::Notify(const Notification& n) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(impl_->bus, &raw, "org.freedesktop.Notifications",
                                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
  if (r < 0) return base::Fail(BusFailure(r));
  const MessagePtr call(raw);
  r = sd_bus_message_append(raw, "susssasa{sv}i", n.AppName.c_str(), 0u, n.AppIcon.c_str(), n.Summary.c_str(),
                            n.Body.c_str(), 0, 0, n.ExpireTimeout);
  if (r >= 0) r = sd_bus_call_async(impl_->bus, nullptr, raw, &Impl::onNotified, impl_.get(), kAsyncCallUsec);
  if (r < 0) return base::Fail(BusFailure(r));
  return {};
}

base::Status SessionBus::Process() {
  for (int i = 0; i < kMaxMessagesPerProcess; ++i) {
    const int r = sd_bus_process(impl_->bus, nullptr);
    if (r < 0) return base::Fail(BusFailure(r));
    if (r == 0) break;
  }
  impl_->openers.Reap();
  return {};
}

void SessionBus::Wait(std::optional<std::chrono::milliseconds> limit) {
  Impl& impl = *impl_;
  const int events = sd_bus_get_events(impl.bus);
  if (events < 0) return;  // closed: Process says so
  std::vector<pollfd> fds{{sd_bus_get_fd(impl.bus), static_cast<short>(events), 0}, {impl.wake.get(), POLLIN, 0}};
  const bool unwatched = impl.openers.Watch(fds);
  const int timeout = impl.pollTimeout(limit, unwatched);
  if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
    // Out of kernel memory for the poll: the loop comes round again after a pause, not at once.
    std::this_thread::sleep_for(std::min(10ms, std::chrono::milliseconds(timeout < 0 ? 10 : timeout)));
  }
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(impl.wake.get(), &count, sizeof count);  // EAGAIN: not woken
}

void SessionBus::Wake() {
  if (impl_->wake.get() < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);  // a full counter wakes too
}

base::Status SessionBus::OpenFile(const std::string& path) { return impl_->openers.Open(path); }

}  // namespace tray
