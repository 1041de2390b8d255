// The status icon's operations table over the real session bus (sd-bus from libsystemd),
// and the opening of a file with xdg-open. Linux only. Everything but Wake runs on the tray
// thread; the destructor closes the connection, which takes the icon off the panel.
#pragma once

#include <memory>

#include "tray/bus.h"

namespace tray {

class SessionBus final : public BusOps {
 public:
  SessionBus();
  ~SessionBus() override;
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  base::Status Open() override;
  std::uint32_t ProcessId() override;
  base::Status RequestName(std::string_view name) override;
  base::Status Export(const ItemProperties& props, std::string_view watchedName, BusEvents& events) override;
  base::Status RegisterStatusNotifierItem(std::string_view service, std::uint32_t attempt) override;
  base::Status Notify(const Notification& n) override;
  base::Status Process() override;
  void Wait(std::optional<std::chrono::milliseconds> limit) override;
  void Wake() override;
  base::Status OpenFile(const std::string& path) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tray
