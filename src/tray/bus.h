// The session-bus calls the Linux status icon makes (sd-bus underneath), as an interface
// with portable values, and the interface by which calls from the bus reach the icon's
// logic, so that the logic runs against a fake on any platform. Names of methods and
// properties mirror the D-Bus interfaces they stand for: org.kde.StatusNotifierItem,
// com.canonical.dbusmenu, org.kde.StatusNotifierWatcher, org.freedesktop.Notifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "tray/icon.h"

namespace tray {

inline constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view kItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kMenuPath = "/MenuBar";

// The item object's properties (org.kde.StatusNotifierItem), fixed for its life.
struct ItemProperties {
  std::string Category;
  std::string Id;
  std::string Title;
  std::string Status;
  std::string IconName;             // a themed icon's name; empty when IconPixmap is given
  std::vector<Pixmap> IconPixmap;   // a(iiay)
  std::string ToolTipTitle;         // ToolTip is (icon name, pixmaps, title, text)
  std::string ToolTipText;
  bool ItemIsMenu = false;
  std::string Menu;                 // the menu's object path
};

// A value of a menu item's property (com.canonical.dbusmenu): "label" and "type" are
// texts, "enabled" and "visible" truth values.
using MenuValue = std::variant<std::string, bool>;

struct MenuProperty {
  std::string Name;
  MenuValue Value;

  bool operator==(const MenuProperty&) const = default;
};

// A menu item with its properties and, in a layout, its children (ia{sv}av).
struct MenuItem {
  std::int32_t Id = 0;
  std::vector<MenuProperty> Properties;
  std::vector<MenuItem> Children;

  bool operator==(const MenuItem&) const = default;
};

// One event of com.canonical.dbusmenu.EventGroup (its data and time are not used).
struct MenuEvent {
  std::int32_t Id = 0;
  std::string EventId;
};

// org.freedesktop.Notifications.Notify's texts; no actions, no hints, never replacing.
struct Notification {
  std::string AppName;
  std::string AppIcon;
  std::string Summary;
  std::string Body;
  std::int32_t ExpireTimeout = -1;  // the server's default
};

// What arrives from the bus. BusOps calls these on the tray thread, from within Process.
// The arguments of method calls come from any process on the session bus: any value may
// be in them. An error becomes the call's error reply.
class BusEvents {
 public:
  // com.canonical.dbusmenu.GetLayout: the item parentId with its children down to depth
  // levels (-1: all of them), each with the named properties (none named: all).
  virtual base::Result<MenuItem> GetLayout(std::int32_t parentId, std::int32_t depth,
                                           std::span<const std::string> propertyNames) = 0;
  // GetGroupProperties: the items named (none named: all of them) without children;
  // unknown ids are left out.
  virtual std::vector<MenuItem> GetGroupProperties(std::span<const std::int32_t> ids,
                                                   std::span<const std::string> propertyNames) = 0;
  virtual base::Result<MenuValue> GetProperty(std::int32_t id, std::string_view name) = 0;
  // Event: fails for an unknown item. EventGroup: the ids that are not known; fails when
  // none is.
  virtual base::Status Event(std::int32_t id, std::string_view eventId) = 0;
  virtual base::Result<std::vector<std::int32_t>> EventGroup(std::span<const MenuEvent> events) = 0;
  // AboutToShow: whether the item must be fetched again (fails for an unknown item).
  virtual base::Result<bool> AboutToShow(std::int32_t id) = 0;

  // The watched name has a new owner; empty: it has none now.
  virtual void NameOwnerChanged(std::string_view name, std::string_view newOwner) = 0;
  // The replies to the calls BusOps made without waiting.
  virtual void ItemRegistered(std::uint32_t attempt, base::Status outcome) = 0;
  virtual void Notified(base::Status outcome) = 0;

 protected:
  ~BusEvents() = default;
};

class BusOps {
 public:
  virtual ~BusOps() = default;

  // Connects to the user's session bus (DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus).
  virtual base::Status Open() = 0;
  virtual std::uint32_t ProcessId() = 0;
  virtual base::Status RequestName(std::string_view name) = 0;
  // Serves the item object at kItemPath with props (Activate, SecondaryActivate,
  // ContextMenu and Scroll do nothing) and the menu at kMenuPath, whose calls go to
  // events; events also receives NameOwnerChanged for watchedName and the replies below.
  virtual base::Status Export(const ItemProperties& props, std::string_view watchedName, BusEvents& events) = 0;
  // org.kde.StatusNotifierWatcher.RegisterStatusNotifierItem(service), without waiting;
  // the outcome reaches ItemRegistered with the same attempt number.
  virtual base::Status RegisterStatusNotifierItem(std::string_view service, std::uint32_t attempt) = 0;
  // org.freedesktop.Notifications.Notify, without waiting; the outcome reaches Notified.
  virtual base::Status Notify(const Notification& n) = 0;
  // Handles everything that has arrived. Fails when the connection is gone.
  virtual base::Status Process() = 0;
  // Waits until something arrives, Wake is called or the time has passed (none: no limit).
  virtual void Wait(std::optional<std::chrono::milliseconds> limit) = 0;
  // Ends a Wait in progress, or the next one. Callable from any thread.
  virtual void Wake() = 0;
  // Opens the file with the desktop's program for it (xdg-open), without waiting.
  virtual base::Status OpenFile(const std::string& path) = 0;
};

}  // namespace tray
