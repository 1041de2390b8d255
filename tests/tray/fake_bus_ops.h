// A recording stand-in for the status icon's session-bus table: it logs every call in order,
// plays scripted answers, and keeps what "arrives from the bus" in a queue that Process hands
// to the icon. Replies to RegisterStatusNotifierItem and Notify arrive as soon as they are
// called. Steps given with then() arrive one at a time whenever the icon waits with nothing
// left to handle, so a test can script a whole run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/bus.h"

namespace tray {

class FakeBusOps final : public BusOps {
 public:
  using Arrival = std::function<void(BusEvents&)>;

  // Scripted answers.
  std::optional<base::Error> failOpen;
  std::optional<base::Error> failRequestName;
  std::optional<base::Error> failExport;
  std::optional<base::Error> failProcess;
  bool watcherPresent = true;        // else RegisterStatusNotifierItem's reply is an error
  bool notificationsPresent = true;  // else Notify's reply is an error
  bool failOpenFile = false;

  // What the bus delivers next, from any thread.
  void arrive(Arrival a);
  // Delivered once everything before it has been handled and the icon waits again.
  void then(Arrival a);

  std::vector<std::string> calls() const;
  ItemProperties exported() const;
  std::vector<Notification> notifications() const;
  std::vector<std::optional<std::chrono::milliseconds>> waits() const;

  base::Status Open() override;
  std::uint32_t ProcessId() override { return 4242; }
  base::Status RequestName(std::string_view name) override;
  base::Status Export(const ItemProperties& props, std::string_view watchedName, BusEvents& events) override;
  base::Status RegisterStatusNotifierItem(std::string_view service, std::uint32_t attempt) override;
  base::Status Notify(const Notification& n) override;
  base::Status Process() override;
  void Wait(std::optional<std::chrono::milliseconds> limit) override;
  void Wake() override;
  base::Status OpenFile(const std::string& path) override;

  // The errors of the missing services.
  static const base::Error& NoWatcher();
  static const base::Error& NoNotifications();

 private:
  void record(std::string call);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Arrival> arrived_;
  std::deque<Arrival> script_;
  bool woken_ = false;
  BusEvents* events_ = nullptr;
  std::vector<std::string> calls_;
  ItemProperties exported_;
  std::vector<Notification> notifications_;
  std::vector<std::optional<std::chrono::milliseconds>> waits_;
};

}  // namespace tray
