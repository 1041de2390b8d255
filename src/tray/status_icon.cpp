/*
 * Puts a status icon and its menu on the session bus through BusOps, and answers the bus's menu
 * queries from a fixed list of rows. runStatusIcon builds a StatusIcon and ties stopping the
 * context to ops.Wake() through WakeOnStop. It then calls start(), which connects, fills and
 * exports the properties, claims a per-process name and registers with the watcher, and afterwards
 * hands control to loop(). loop() alternates between processing bus traffic and waiting, and logs
 * once that the agent runs headless if no watcher has taken the icon by the deadline. Registration
 * replies are matched against attempt_, and endTray only raises ended_, which loop() checks.
 */
#include "tray/status_icon.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/unicode.h"

namespace tray {
namespace {

using Clock = std::chrono::steady_clock;

// The widest pixmap sent: panels draw icons of 16 to 64 pixels; the 128- and 256-pixel
// images would only make every property read larger.
constexpr std::int32_t kLargestPixmap = 64;
// Shown by the panel when the embedded picture cannot be read.
constexpr std::string_view kFallbackIconName = "application-x-executable";

// Calls ops.Wake() when ctx is stopped, for as long as it lives.
class WakeOnStop {
 public:
  // Slot is shared with the stop callback, which may run after this object is gone. It then finds
  // ops null and does nothing, instead of calling Wake() through a BusOps that may no longer
  // exist.
  WakeOnStop(const base::StopContext& ctx, BusOps& ops) : slot_(std::make_shared<Slot>()) {
    slot_->ops = &ops;
    ctx.OnStop([slot = slot_] {
      std::lock_guard lock(slot->mu);
      if (slot->ops != nullptr) slot->ops->Wake();
    });
  }
  // Clearing ops under the same mutex means a Wake() already running finishes before destruction
  // returns, and any later callback sees null.
  ~WakeOnStop() {
    std::lock_guard lock(slot_->mu);
    slot_->ops = nullptr;
  }
  WakeOnStop(const WakeOnStop&) = delete;
  WakeOnStop& operator=(const WakeOnStop&) = delete;

 private:
  struct Slot {
    std::mutex mu;
    BusOps* ops = nullptr;
  };
  std::shared_ptr<Slot> slot_;
};

// An empty list asks for every property: {} matches "label", while {"enabled"} matches only
// "enabled".
bool named(std::span<const std::string> names, std::string_view name) {
  return names.empty() || std::ranges::find(names, name) != names.end();
}

// A separator carries only its type. Every other row gets a label and is enabled only when it is a
// command, so rows of other kinds show as disabled.
std::vector<MenuProperty> rowProperties(const MenuRow& row) {
  if (row.kind == MenuRow::Kind::kSeparator) return {{"type", std::string("separator")}};
  return {{"label", menuLabel(row.text)}, {"enabled", row.kind == MenuRow::Kind::kCommand}};
}

}  // namespace

// Converts to valid UTF-8 first, then doubles each underscore: "a_b" becomes "a__b".
std::string menuLabel(std::string_view text) {
  std::string out;
  for (char c : base::ToValidUTF8(text)) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

StatusIcon::StatusIcon(BusOps& ops, Options opts, std::span<const std::uint8_t> icon)
    : ops_(ops), opts_(std::move(opts)), icon_(icon), rows_(menuRows(opts_)) {}

base::Status StatusIcon::start() {
  // Fails before any property or name is set up, so nothing is exported without a bus.
  if (auto opened = ops_.Open(); !opened) return base::Fail(base::Errorf("connect to the session bus: %w", opened.error()));

  props_.Category = "ApplicationStatus";
  props_.Id = "tavro-sign";
  props_.Title = "TAVRO DSC Signer";
  props_.Status = "Active";
  // When the embedded picture yields no pixmaps, the panel is given the themed name
  // kFallbackIconName instead.
  if (auto pixmaps = iconPixmaps(icon_, kLargestPixmap)) {
    props_.IconPixmap = std::move(*pixmaps);
  } else {
    opts_.Logf("tray icon: %v; falling back to the default", pixmaps.error());
    props_.IconName = kFallbackIconName;
  }
  props_.ToolTipTitle = base::ToValidUTF8(tooltipText(opts_));
  props_.ItemIsMenu = true;  // a left click shows the menu too
  props_.Menu = kMenuPath;

  // The process id keeps each running instance on its own name: pid 4321 gives
  // "org.kde.StatusNotifierItem-4321-1".
  serviceName_ = base::Sprintf("org.kde.StatusNotifierItem-%d-1", ops_.ProcessId());
  if (auto owned = ops_.RequestName(serviceName_); !owned) {
    return base::Fail(base::Errorf("request the name %s: %w", serviceName_, owned.error()));
  }
  if (auto exported = ops_.Export(props_, kWatcherName, *this); !exported) {
    return base::Fail(base::Errorf("export the status icon: %w", exported.error()));
  }
  // A failed send is not fatal. It leaves lastError_ for loop() to report if the deadline passes
  // with no icon shown.
  registerItem();

  Notification n;
  n.AppName = "TAVRO DSC Signer";
  n.AppIcon = "dialog-information";
  n.Summary = kNotificationTitle;
  n.Body = notificationText(opts_);
  // Only a failure to send is handled here, through the same Notified path that logs a failed
  // reply, so a missing notification service never fails start().
  if (auto sent = ops_.Notify(n); !sent) Notified(base::Fail(sent.error()));
  return {};
}

void StatusIcon::registerItem() {
  // Each send gets a new number, so ItemRegistered drops replies to every earlier send.
  ++attempt_;
  if (auto sent = ops_.RegisterStatusNotifierItem(serviceName_, attempt_); !sent) lastError_ = sent.error();
}

void StatusIcon::loop(const base::StopContext& ctx, StatusIconSettings settings) {
  // The deadline is taken once, so the headless message can come at most once. A watcher that
  // appears later still gets the icon through NameOwnerChanged.
  const auto deadline = Clock::now() + settings.watcherWait;
  while (!ctx.Stopped() && !ended_) {
    // A failed Process means the bus is gone. The thread then blocks until ctx is stopped rather
    // than returning early.
    if (auto processed = ops_.Process(); !processed) {
      opts_.Logf("tray unavailable: session bus: %v; running headless", processed.error());
      ctx.Wait();
      return;
    }
    // Process may have delivered Quit (endTray) or the stop may have come meanwhile; checking
    // again avoids starting one more Wait.
    if (ctx.Stopped() || ended_) return;
    std::optional<std::chrono::milliseconds> limit;
    // Wait is bounded only while the first registration is pending. Once the icon has been added
    // or the headless line logged, no limit is passed.
    if (!everAdded_ && !headlessLogged_) {
      const auto now = Clock::now();
      if (now >= deadline) {
        const base::Error why = lastError_ ? base::Errorf("RegisterStatusNotifierItem: %w", *lastError_)
                                           : base::Error("no status notifier watcher answered");
        opts_.Logf("tray unavailable: %v; running headless", why);
        headlessLogged_ = true;
        // Goes round again at once; headlessLogged_ is now set, so the next pass waits with no
        // limit.
        continue;
      }
      // Rounded up so Wait does not end just short of the deadline and spin: 2.3 ms left gives 3
      // ms.
      limit = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    }
    ops_.Wait(limit);
  }
}

// With three rows, id 0 is the root, id 3 reads rows_[2], and id 4 or -1 gives nothing.
std::optional<MenuItem> StatusIcon::item(std::int32_t id, std::span<const std::string> propertyNames) const {
  std::vector<MenuProperty> all;
  if (id == 0) {
    all = {{"children-display", std::string("submenu")}};
  } else if (id > 0 && static_cast<std::size_t>(id) <= rows_.size()) {
    all = rowProperties(rows_[static_cast<std::size_t>(id) - 1]);
  } else {
    return std::nullopt;
  }
  MenuItem out{id, {}, {}};
  for (auto& p : all) {
    if (named(propertyNames, p.Name)) out.Properties.push_back(std::move(p));
  }
  return out;
}

base::Result<MenuItem> StatusIcon::GetLayout(std::int32_t parentId, std::int32_t depth,
                                             std::span<const std::string> propertyNames) {
  auto parent = item(parentId, propertyNames);
  if (!parent) return base::Fail(base::Errorf("no menu item %d", parentId));
  // Only the root has children, and they have none: any depth but 0 shows them all.
  if (parentId == 0 && depth != 0) {
    for (std::size_t i = 1; i <= rows_.size(); ++i) {
      // Every i from 1 to rows_.size() is a known id, so item always returns a value here.
      parent->Children.push_back(*item(static_cast<std::int32_t>(i), propertyNames));
    }
  }
  return *parent;
}

std::vector<MenuItem> StatusIcon::GetGroupProperties(std::span<const std::int32_t> ids,
                                                     std::span<const std::string> propertyNames) {
  std::vector<MenuItem> out;
  // Walks ids 0..n in order rather than the requested order. Requested ids that are unknown are
  // dropped, duplicates come back once, and an empty list returns every item.
  for (std::size_t i = 0; i <= rows_.size(); ++i) {
    const auto id = static_cast<std::int32_t>(i);
    if (ids.empty() || std::ranges::find(ids, id) != ids.end()) out.push_back(*item(id, propertyNames));
  }
  return out;
}

base::Result<MenuValue> StatusIcon::GetProperty(std::int32_t id, std::string_view name) {
  // Empty names give all properties, so any name the item has can be found.
  auto found = item(id, {});
  if (!found) return base::Fail(base::Errorf("no menu item %d", id));
  for (const MenuProperty& p : found->Properties) {
    if (p.Name == name) return p.Value;
  }
  return base::Fail(base::Errorf("menu item %d has no property %q", id, name));
}

base::Status StatusIcon::Event(std::int32_t id, std::string_view eventId) {
  // Id 0 passes this check but does nothing below.
  if (id < 0 || static_cast<std::size_t>(id) > rows_.size()) return base::Fail(base::Errorf("no menu item %d", id));
  // Only "clicked" acts; other events on known items succeed with no effect.
  if (id == 0 || eventId != "clicked") return {};
  const MenuRow& row = rows_[static_cast<std::size_t>(id) - 1];
  // Clicks on separators and disabled rows are ignored.
  if (row.kind == MenuRow::Kind::kCommand) runCommand(row.command, opts_, *this);
  return {};
}

base::Result<std::vector<std::int32_t>> StatusIcon::EventGroup(std::span<const MenuEvent> events) {
  std::vector<std::int32_t> unknown;
  for (const MenuEvent& e : events) {
    // Event fails only for out-of-range ids, so unknown collects exactly those.
    if (!Event(e.Id, e.EventId)) unknown.push_back(e.Id);
  }
  // An error only when every event was unknown; an empty list returns an empty vector.
  if (!events.empty() && unknown.size() == events.size()) return base::Fail("none of the menu items is known");
  return unknown;
}

base::Result<bool> StatusIcon::AboutToShow(std::int32_t id) {
  if (!item(id, {})) return base::Fail(base::Errorf("no menu item %d", id));
  return false;  // the menu never changes
}

void StatusIcon::NameOwnerChanged(std::string_view name, std::string_view newOwner) {
  // A watcher that goes takes the icon with it; the next one to appear gets it again.
  if (name == kWatcherName && !newOwner.empty()) registerItem();
}

void StatusIcon::ItemRegistered(std::uint32_t attempt, base::Status outcome) {
  if (attempt != attempt_) return;  // an earlier watcher's answer
  if (!outcome) {
    if (!everAdded_) lastError_ = outcome.error();
    return;
  }
  // The longer message marks an icon that arrives after an earlier success or after the headless
  // line was logged.
  opts_.Logf(everAdded_ || headlessLogged_ ? "tray icon added (status notifier watcher appeared)" : "tray icon added");
  everAdded_ = true;
}

void StatusIcon::Notified(base::Status outcome) {
  if (!outcome) opts_.Logf("tray notification skipped (Notify: %v)", outcome.error());
}

// Only a flag: loop() sees it after the current Process returns.
void StatusIcon::endTray() { ended_ = true; }

void StatusIcon::openFile(const std::string& path) {
  if (auto opened = ops_.OpenFile(path); !opened) opts_.Logf("tray open log file: %v", opened.error());
}

void runStatusIcon(const base::StopContext& ctx, Options opts, BusOps& ops, std::span<const std::uint8_t> icon,
                   StatusIconSettings settings) {
  // A stop that came while start-up was still busy (the sign-in check) makes no icon.
  if (ctx.Stopped()) return;
  // opts is moved into the icon, so later logging goes through statusIcon.options().
  StatusIcon statusIcon(ops, std::move(opts), icon);
  // Declared after statusIcon so it is destroyed first, which clears the pointer before the icon
  // goes away.
  const WakeOnStop wake(ctx, ops);
  if (auto started = statusIcon.start(); !started) {
    statusIcon.options().Logf("tray unavailable: %v; running headless", started.error());
    // Headless: blocks until ctx is stopped, as the header promises.
    ctx.Wait();
    return;
  }
  statusIcon.loop(ctx, settings);
}

}  // namespace tray
