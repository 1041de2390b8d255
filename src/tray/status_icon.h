// The Linux tray: a status icon on the session bus (org.kde.StatusNotifierItem) with the
// shared menu (com.canonical.dbusmenu), registered with the panel's watcher at start and
// again whenever a watcher appears (a panel that starts late or restarts), and the start
// notification. Over BusOps, so that the tests run it against a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/stop.h"
#include "tray/bus.h"
#include "tray/presence.h"
#include "tray/tray.h"

namespace tray {

struct StatusIconSettings {
  // How long a start waits for a watcher to take the icon before it logs that the agent
  // runs headless. A watcher that appears later still gets the icon.
  std::chrono::milliseconds watcherWait{5000};
};

// Runs the status icon on the calling thread until ctx is stopped or Quit is chosen. A
// context that is already stopped makes no icon at all; without a session bus the agent
// runs headless until ctx is stopped.
void runStatusIcon(const base::StopContext& ctx, Options opts, BusOps& ops, std::span<const std::uint8_t> icon,
                   StatusIconSettings settings = {});

// The icon's state and its answers to the bus. Menu item ids: 0 the root, then 1, 2, ...
// for the shared rows in their order.
class StatusIcon final : public BusEvents, public CommandTarget {
 public:
  StatusIcon(BusOps& ops, Options opts, std::span<const std::uint8_t> icon);

  // Connects, exports the icon and its menu, asks the watcher to take the icon and sends
  // the notification; an error leaves the agent headless.
  base::Status start();
  // Handles the bus until ctx is stopped, Quit is chosen or the bus is lost.
  void loop(const base::StopContext& ctx, StatusIconSettings settings);

  const Options& options() const { return opts_; }
  const ItemProperties& properties() const { return props_; }
  // The bus name the icon is registered under.
  const std::string& serviceName() const { return serviceName_; }

  base::Result<MenuItem> GetLayout(std::int32_t parentId, std::int32_t depth,
                                   std::span<const std::string> propertyNames) override;
  std::vector<MenuItem> GetGroupProperties(std::span<const std::int32_t> ids,
                                           std::span<const std::string> propertyNames) override;
  base::Result<MenuValue> GetProperty(std::int32_t id, std::string_view name) override;
  base::Status Event(std::int32_t id, std::string_view eventId) override;
  base::Result<std::vector<std::int32_t>> EventGroup(std::span<const MenuEvent> events) override;
  base::Result<bool> AboutToShow(std::int32_t id) override;
  void NameOwnerChanged(std::string_view name, std::string_view newOwner) override;
  void ItemRegistered(std::uint32_t attempt, base::Status outcome) override;
  void Notified(base::Status outcome) override;

  void endTray() override;
  void openFile(const std::string& path) override;

 private:
  // The item with that id and its properties, children left out; nothing when unknown.
  std::optional<MenuItem> item(std::int32_t id, std::span<const std::string> propertyNames) const;
  void registerItem();

  BusOps& ops_;
  Options opts_;
  std::span<const std::uint8_t> icon_;
  std::vector<MenuRow> rows_;
  ItemProperties props_;
  std::string serviceName_;
  std::uint32_t attempt_ = 0;          // of the registration whose reply counts
  std::optional<base::Error> lastError_;  // of the registration, until the icon is shown once
  bool everAdded_ = false;
  bool headlessLogged_ = false;
  bool ended_ = false;
};

// A menu row's label as dbusmenu shows it: valid UTF-8, and an underscore doubled (a single
// one marks the access key).
std::string menuLabel(std::string_view text);

}  // namespace tray
