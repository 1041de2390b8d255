// The session bus through sd-bus: the item and menu objects as vtables (sd-bus checks every
// incoming call's signature against them and answers the standard Properties and
// Introspectable interfaces), calls to the watcher and the notification service without
// waiting, one poll over the bus, a wake-up descriptor and the openers' process
// descriptors. Everything handed back to sd-bus from a callback is a return code: no
// exception leaves one.
#include "tray/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <new>
#include <system_error>
#include <variant>

#include "base/child_posix.h"
#include "base/format.h"

namespace tray {
namespace {

constexpr std::uint64_t kUsecPerMsec = 1000;
// Calls made while the tray thread waits (name, match): the local bus daemon answers at once.
constexpr std::uint64_t kBlockingCallUsec = 2'000'000;
// Calls made without waiting: a watcher or notification service started on demand may be slow.
constexpr std::uint64_t kAsyncCallUsec = 5'000'000;
// The most elements read from any array argument; a longer one is refused.
constexpr std::size_t kMaxArrayElements = 1024;
// The most messages handled in one Process, so that a flood cannot hold off a stop.
constexpr int kMaxMessagesPerProcess = 256;
// The most file openers (xdg-open and what it starts in its place) running at once.
constexpr std::size_t kMaxOpeners = 8;
// What of the agent's environment xdg-open gets beyond what any desktop program does
// (base::kDesktopVariables): how it tells which desktop it is on, and its last resort.
constexpr std::string_view kOpenerVariables[] = {
    "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
    "BROWSER",
};

base::Error errnoError(int err) { return base::Error(std::error_code(err, std::generic_category()).message()); }

// The text of an error reply, or of a failure code.
base::Error replyError(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  if (e != nullptr && e->message != nullptr && e->message[0] != '\0') return base::Error(e->message);
  if (e != nullptr && e->name != nullptr) return base::Error(e->name);
  return base::Error("error reply");
}

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Runs fn, the body of an sd-bus callback: an exception becomes a failure code.
template <class F>
int guarded(sd_bus_error* error, F&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "internal error");
  }
}

int refuse(sd_bus_message* m, const base::Error& why) {
  return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "%s", why.Message().c_str());
}

int refuseTooMany(sd_bus_message* m) {
  return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_LIMITS_EXCEEDED, "more than %zu elements in an array",
                                    kMaxArrayElements);
}

// Reads an array of texts; 1 read, 0 too many elements, negative an sd-bus failure.
int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  for (;;) {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, 's', &s);
    if (r < 0) return r;
    if (r == 0) break;
    if (out.size() == kMaxArrayElements) return 0;
    out.emplace_back(s);
  }
  r = sd_bus_message_exit_container(m);
  return r < 0 ? r : 1;
}

// Reads an array of 32-bit numbers; as readStrings.
int readNumbers(sd_bus_message* m, std::vector<std::int32_t>& out) {
  const void* data = nullptr;
  std::size_t size = 0;
  const int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  if (size / sizeof(std::int32_t) > kMaxArrayElements) return 0;
  const auto* numbers = static_cast<const std::int32_t*>(data);
  out.assign(numbers, numbers + size / sizeof(std::int32_t));
  return 1;
}

int appendProperties(sd_bus_message* m, const std::vector<MenuProperty>& properties) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const MenuProperty& p : properties) {
    if (r < 0) return r;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', p.Name.c_str());
    if (r >= 0) {
      if (const auto* text = std::get_if<std::string>(&p.Value)) {
        r = sd_bus_message_append(m, "v", "s", text->c_str());
      } else {
        r = sd_bus_message_append(m, "v", "b", static_cast<int>(std::get<bool>(p.Value)));
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// An item as (ia{sv}av), its children inside variants.
int appendLayout(sd_bus_message* m, const MenuItem& item) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append_basic(m, 'i', &item.Id);
  if (r >= 0) r = appendProperties(m, item.Properties);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  for (const MenuItem& child : item.Children) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
    if (r >= 0) r = appendLayout(m, child);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int appendPixmaps(sd_bus_message* m, const std::vector<Pixmap>& pixmaps) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  for (const Pixmap& p : pixmaps) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", p.Width, p.Height);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.Argb.data(), p.Argb.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

struct SessionBus::Impl {
  sd_bus* bus = nullptr;
  int wake = -1;
  ItemProperties props;
  BusEvents* events = nullptr;
  std::string watchedName;
  std::map<std::uint64_t, std::uint32_t> registrations;  // call cookie -> attempt
  std::vector<base::ChildProcess> children;  // file openers not reaped yet

  ~Impl() {
    if (bus != nullptr) {
      flushBriefly();
      sd_bus_close_unref(bus);
    }
    if (wake >= 0) ::close(wake);
    reapChildren();
    for (base::ChildProcess& c : children) c.Release();  // what the user opened stays open
  }

  // Writes out what is queued (the reply to the menu's Quit, say), waiting at most a second
  // for the socket to take data: a handful of small messages then goes out at once, so the
  // flush does not wait again. More than that is dropped with the connection.
  void flushBriefly() {
    std::uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(bus, &queued) < 0 || queued == 0 || queued > 16) return;
    pollfd p{sd_bus_get_fd(bus), POLLOUT, 0};
    if (p.fd >= 0 && ::poll(&p, 1, 1000) == 1 && (p.revents & POLLOUT) != 0) sd_bus_flush(bus);
  }

  void reapChildren() {
    std::erase_if(children, [](base::ChildProcess& c) {
      const auto ended = c.WaitFor(std::chrono::milliseconds::zero());
      return !ended || *ended;  // reaped, or not ours to wait for any more
    });
  }

  // ---- org.kde.StatusNotifierItem

  template <std::string ItemProperties::*Field>
  static int getText(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                     sd_bus_error* error) {
    return guarded(error, [&] {
      return sd_bus_message_append_basic(reply, 's', (static_cast<Impl*>(userdata)->props.*Field).c_str());
    });
  }
  static int getNoText(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append_basic(reply, 's', "");
  }
  static int getWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    const std::int32_t none = 0;
    return sd_bus_message_append_basic(reply, 'i', &none);
  }
  static int getIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error* error) {
    return guarded(error, [&] { return appendPixmaps(reply, static_cast<Impl*>(userdata)->props.IconPixmap); });
  }
  static int getNoPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error* error) {
    return guarded(error, [&] { return appendPixmaps(reply, {}); });
  }
  static int getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error* error) {
    return guarded(error, [&] {
      const ItemProperties& p = static_cast<Impl*>(userdata)->props;
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append_basic(reply, 's', "");
      if (r >= 0) r = appendPixmaps(reply, {});
      if (r >= 0) r = sd_bus_message_append(reply, "ss", p.ToolTipTitle.c_str(), p.ToolTipText.c_str());
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    });
  }
  static int getItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error*) {
    const int isMenu = static_cast<Impl*>(userdata)->props.ItemIsMenu ? 1 : 0;
    return sd_bus_message_append_basic(reply, 'b', &isMenu);
  }
  static int getMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                     sd_bus_error* error) {
    return guarded(error, [&] {
      return sd_bus_message_append_basic(reply, 'o', static_cast<Impl*>(userdata)->props.Menu.c_str());
    });
  }
  // Activate, SecondaryActivate, ContextMenu, Scroll: the panel shows the menu itself.
  static int doNothing(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // ---- com.canonical.dbusmenu

  static int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    const std::uint32_t version = 3;
    return sd_bus_message_append_basic(reply, 'u', &version);
  }
  static int getTextDirection(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                              sd_bus_error*) {
    return sd_bus_message_append_basic(reply, 's', "ltr");
  }
  static int getMenuStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    return sd_bus_message_append_basic(reply, 's', "normal");
  }
  static int getIconThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                              sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }

  static int getLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      std::int32_t parent = 0, depth = 0;
      std::vector<std::string> names;
      int r = sd_bus_message_read(m, "ii", &parent, &depth);
      if (r >= 0) r = readStrings(m, names);
      if (r < 0) return r;
      if (r == 0) return refuseTooMany(m);
      auto layout = static_cast<Impl*>(userdata)->events->GetLayout(parent, depth, names);
      if (!layout) return refuse(m, layout.error());
      sd_bus_message* raw = nullptr;
      r = sd_bus_message_new_method_return(m, &raw);
      if (r < 0) return r;
      const MessagePtr reply(raw);
      const std::uint32_t revision = 1;  // the menu never changes
      r = sd_bus_message_append_basic(raw, 'u', &revision);
      if (r >= 0) r = appendLayout(raw, *layout);
      if (r >= 0) r = sd_bus_send(nullptr, raw, nullptr);
      return r;
    });
  }

  static int getGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      std::vector<std::int32_t> ids;
      std::vector<std::string> names;
      int r = readNumbers(m, ids);
      if (r > 0) r = readStrings(m, names);
      if (r < 0) return r;
      if (r == 0) return refuseTooMany(m);
      const auto items = static_cast<Impl*>(userdata)->events->GetGroupProperties(ids, names);
      sd_bus_message* raw = nullptr;
      r = sd_bus_message_new_method_return(m, &raw);
      if (r < 0) return r;
      const MessagePtr reply(raw);
      r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
      for (const MenuItem& item : items) {
        if (r >= 0) r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append_basic(raw, 'i', &item.Id);
        if (r >= 0) r = appendProperties(raw, item.Properties);
        if (r >= 0) r = sd_bus_message_close_container(raw);
      }
      if (r >= 0) r = sd_bus_message_close_container(raw);
      if (r >= 0) r = sd_bus_send(nullptr, raw, nullptr);
      return r;
    });
  }

  static int getProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      std::int32_t id = 0;
      const char* name = nullptr;
      const int r = sd_bus_message_read(m, "is", &id, &name);
      if (r < 0) return r;
      auto value = static_cast<Impl*>(userdata)->events->GetProperty(id, name);
      if (!value) return refuse(m, value.error());
      if (const auto* text = std::get_if<std::string>(&*value)) {
        return sd_bus_reply_method_return(m, "v", "s", text->c_str());
      }
      return sd_bus_reply_method_return(m, "v", "b", static_cast<int>(std::get<bool>(*value)));
    });
  }

  static int event(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      std::int32_t id = 0;
      const char* eventId = nullptr;
      std::uint32_t timestamp = 0;
      int r = sd_bus_message_read(m, "is", &id, &eventId);
      if (r >= 0) r = sd_bus_message_skip(m, "v");
      if (r >= 0) r = sd_bus_message_read_basic(m, 'u', &timestamp);
      if (r < 0) return r;
      auto done = static_cast<Impl*>(userdata)->events->Event(id, eventId);
      if (!done) return refuse(m, done.error());
      return sd_bus_reply_method_return(m, "");
    });
  }

  static int eventGroup(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      std::vector<MenuEvent> events;
      int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
      while (r >= 0) {
        r = sd_bus_message_enter_container(m, 'r', "isvu");
        if (r <= 0) break;
        if (events.size() == kMaxArrayElements) return refuseTooMany(m);
        std::int32_t id = 0;
        const char* eventId = nullptr;
        std::uint32_t timestamp = 0;
        r = sd_bus_message_read(m, "is", &id, &eventId);
        if (r >= 0) r = sd_bus_message_skip(m, "v");
        if (r >= 0) r = sd_bus_message_read_basic(m, 'u', &timestamp);
        if (r >= 0) r = sd_bus_message_exit_container(m);
        if (r >= 0) events.push_back({id, eventId});
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
      auto unknown = static_cast<Impl*>(userdata)->events->EventGroup(events);
      if (!unknown) return refuse(m, unknown.error());
      sd_bus_message* raw = nullptr;
      r = sd_bus_message_new_method_return(m, &raw);
      if (r < 0) return r;
      const MessagePtr reply(raw);
      r = sd_bus_message_append_array(raw, 'i', unknown->data(), unknown->size() * sizeof(std::int32_t));
      if (r >= 0) r = sd_bus_send(nullptr, raw, nullptr);
      return r;
    });
  }

  static int aboutToShow(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      std::int32_t id = 0;
      const int r = sd_bus_message_read_basic(m, 'i', &id);
      if (r < 0) return r;
      auto update = static_cast<Impl*>(userdata)->events->AboutToShow(id);
      if (!update) return refuse(m, update.error());
      return sd_bus_reply_method_return(m, "b", static_cast<int>(*update));
    });
  }

  static int aboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      std::vector<std::int32_t> ids;
      int r = readNumbers(m, ids);
      if (r < 0) return r;
      if (r == 0) return refuseTooMany(m);
      std::vector<std::int32_t> updates, unknown;
      for (const std::int32_t id : ids) {
        auto update = static_cast<Impl*>(userdata)->events->AboutToShow(id);
        if (!update) {
          unknown.push_back(id);
        } else if (*update) {
          updates.push_back(id);
        }
      }
      sd_bus_message* raw = nullptr;
      r = sd_bus_message_new_method_return(m, &raw);
      if (r < 0) return r;
      const MessagePtr reply(raw);
      r = sd_bus_message_append_array(raw, 'i', updates.data(), updates.size() * sizeof(std::int32_t));
      if (r >= 0) r = sd_bus_message_append_array(raw, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
      if (r >= 0) r = sd_bus_send(nullptr, raw, nullptr);
      return r;
    });
  }

  // ---- signals and replies

  static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
      if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;  // not one to act on
      auto* impl = static_cast<Impl*>(userdata);
      if (name != impl->watchedName) return 0;
      impl->events->NameOwnerChanged(name, newOwner);
      return 0;
    });
  }

  static int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      auto* impl = static_cast<Impl*>(userdata);
      std::uint64_t cookie = 0;
      if (sd_bus_message_get_reply_cookie(reply, &cookie) < 0) return 0;
      const auto found = impl->registrations.find(cookie);
      if (found == impl->registrations.end()) return 0;
      const std::uint32_t attempt = found->second;
      impl->registrations.erase(found);
      if (sd_bus_message_is_method_error(reply, nullptr)) {
        impl->events->ItemRegistered(attempt, base::Fail(replyError(reply)));
      } else {
        impl->events->ItemRegistered(attempt, {});
      }
      return 0;
    });
  }

  static int onNotified(sd_bus_message* reply, void* userdata, sd_bus_error* error) {
    return guarded(error, [&] {
      auto* impl = static_cast<Impl*>(userdata);
      if (sd_bus_message_is_method_error(reply, nullptr)) {
        impl->events->Notified(base::Fail(replyError(reply)));
      } else {
        impl->events->Notified({});
      }
      return 0;
    });
  }
};

namespace {

using Impl = SessionBus::Impl;

const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", &Impl::getText<&ItemProperties::Category>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", &Impl::getText<&ItemProperties::Id>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", &Impl::getText<&ItemProperties::Title>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &Impl::getText<&ItemProperties::Status>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", &Impl::getWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", &Impl::getText<&ItemProperties::IconName>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &Impl::getIconPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", &Impl::getNoText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &Impl::getNoPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", &Impl::getNoText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &Impl::getNoPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", &Impl::getNoText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &Impl::getToolTip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", &Impl::getItemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", &Impl::getMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", &Impl::doNothing, 0),
    SD_BUS_METHOD("Activate", "ii", "", &Impl::doNothing, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", &Impl::doNothing, 0),
    SD_BUS_METHOD("Scroll", "is", "", &Impl::doNothing, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", &Impl::getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", &Impl::getTextDirection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &Impl::getMenuStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", &Impl::getIconThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &Impl::getLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &Impl::getGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", &Impl::getProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", &Impl::event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &Impl::eventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", &Impl::aboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &Impl::aboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

SessionBus::SessionBus() : impl_(std::make_unique<Impl>()) {}
SessionBus::~SessionBus() = default;

base::Status SessionBus::Open() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if ((address == nullptr || *address == '\0') && (runtimeDir == nullptr || *runtimeDir == '\0')) {
    return base::Fail("no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
  }
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) return base::Fail(base::Errorf("eventfd: %w", errnoError(errno)));
  int r = sd_bus_open_user(&impl_->bus);
  if (r < 0) {
    impl_->bus = nullptr;
    return base::Fail(errnoError(-r));
  }
  r = sd_bus_set_method_call_timeout(impl_->bus, kBlockingCallUsec);
  if (r < 0) return base::Fail(errnoError(-r));
  return {};
}

std::uint32_t SessionBus::ProcessId() { return static_cast<std::uint32_t>(::getpid()); }

base::Status SessionBus::RequestName(std::string_view name) {
  const int r = sd_bus_request_name(impl_->bus, std::string(name).c_str(), 0);
  if (r < 0) return base::Fail(errnoError(-r));
  return {};
}

base::Status SessionBus::Export(const ItemProperties& props, std::string_view watchedName, BusEvents& events) {
  Impl& impl = *impl_;
  impl.props = props;
  impl.events = &events;
  impl.watchedName = watchedName;
  int r = sd_bus_add_object_vtable(impl.bus, nullptr, std::string(kItemPath).c_str(), "org.kde.StatusNotifierItem",
                                   kItemVtable, &impl);
  if (r < 0) return base::Fail(base::Errorf("%s: %w", kItemPath, errnoError(-r)));
  r = sd_bus_add_object_vtable(impl.bus, nullptr, std::string(kMenuPath).c_str(), "com.canonical.dbusmenu",
                               kMenuVtable, &impl);
  if (r < 0) return base::Fail(base::Errorf("%s: %w", kMenuPath, errnoError(-r)));
  // Only the bus itself sends NameOwnerChanged; the rule names it as the sender.
  const std::string rule = base::Sprintf(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='%s'",
      watchedName);
  r = sd_bus_add_match(impl.bus, nullptr, rule.c_str(), &Impl::onNameOwnerChanged, &impl);
  if (r < 0) return base::Fail(base::Errorf("watch %s: %w", watchedName, errnoError(-r)));
  return {};
}

base::Status SessionBus::RegisterStatusNotifierItem(std::string_view service, std::uint32_t attempt) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(impl_->bus, &raw, std::string(kWatcherName).c_str(), "/StatusNotifierWatcher",
                                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem");
  if (r < 0) return base::Fail(errnoError(-r));
  const MessagePtr call(raw);
  r = sd_bus_message_append_basic(raw, 's', std::string(service).c_str());
  if (r >= 0) r = sd_bus_call_async(impl_->bus, nullptr, raw, &Impl::onRegistered, impl_.get(), kAsyncCallUsec);
  if (r < 0) return base::Fail(errnoError(-r));
  std::uint64_t cookie = 0;
  if (sd_bus_message_get_cookie(raw, &cookie) >= 0) impl_->registrations[cookie] = attempt;
  return {};
}

base::Status SessionBus::Notify(const Notification& n) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(impl_->bus, &raw, "org.freedesktop.Notifications",
                                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
  if (r < 0) return base::Fail(errnoError(-r));
  const MessagePtr call(raw);
  r = sd_bus_message_append(raw, "susssasa{sv}i", n.AppName.c_str(), 0u, n.AppIcon.c_str(), n.Summary.c_str(),
                            n.Body.c_str(), 0, 0, n.ExpireTimeout);
  if (r >= 0) r = sd_bus_call_async(impl_->bus, nullptr, raw, &Impl::onNotified, impl_.get(), kAsyncCallUsec);
  if (r < 0) return base::Fail(errnoError(-r));
  return {};
}

base::Status SessionBus::Process() {
  for (int i = 0; i < kMaxMessagesPerProcess; ++i) {
    const int r = sd_bus_process(impl_->bus, nullptr);
    if (r < 0) return base::Fail(errnoError(-r));
    if (r == 0) break;
  }
  impl_->reapChildren();
  return {};
}

void SessionBus::Wait(std::optional<std::chrono::milliseconds> limit) {
  Impl& impl = *impl_;
  std::vector<pollfd> fds;
  const int events = sd_bus_get_events(impl.bus);
  if (events < 0) return;  // closed: Process says so
  fds.push_back({sd_bus_get_fd(impl.bus), static_cast<short>(events), 0});
  fds.push_back({impl.wake, POLLIN, 0});
  bool unwatched = false;  // a child without a process descriptor: looked at every second
  for (const base::ChildProcess& c : impl.children) {
    if (c.ExitFd() >= 0) {
      fds.push_back({c.ExitFd(), POLLIN, 0});
    } else {
      unwatched = true;
    }
  }

  std::int64_t timeout = limit ? limit->count() : -1;
  std::uint64_t busTimeout = 0;
  if (sd_bus_get_timeout(impl.bus, &busTimeout) >= 0 && busTimeout != UINT64_MAX) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    const auto busMs =
        static_cast<std::int64_t>(busTimeout > nowUsec ? (busTimeout - nowUsec + kUsecPerMsec - 1) / kUsecPerMsec : 0);
    timeout = timeout < 0 ? busMs : std::min(timeout, busMs);
  }
  if (unwatched) timeout = timeout < 0 ? 1000 : std::min<std::int64_t>(timeout, 1000);
  if (timeout > std::numeric_limits<int>::max()) timeout = std::numeric_limits<int>::max();

  ::poll(fds.data(), fds.size(), static_cast<int>(timeout));  // EINTR: the loop comes round again
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(impl.wake, &count, sizeof count);
  impl.reapChildren();
}

void SessionBus::Wake() {
  if (impl_->wake < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake, &one, sizeof one);
}

base::Status SessionBus::OpenFile(const std::string& path) {
  Impl& impl = *impl_;
  impl.reapChildren();
  if (impl.children.size() >= kMaxOpeners) {
    return base::Fail(base::Errorf("%d openers started before are still running", impl.children.size()));
  }
  // An absolute path, so that no name can read as one of xdg-open's options.
  std::error_code ec;
  const std::string file = std::filesystem::absolute(path, ec).string();
  if (ec) return base::Fail(base::Errorf("%s: %s", path, ec.message()));
  // Standard streams on /dev/null, a session of its own (a Ctrl+C in the agent's terminal
  // is not for it).
  auto opener = base::StartChild({.program = "xdg-open",
                                  .args = {file},
                                  .environment = {base::kDesktopVariables, kOpenerVariables},
                                  .ownSession = true});
  if (!opener) return base::Fail(base::Errorf("start xdg-open: %w", opener.error()));
  impl.children.push_back(std::move(*opener));
  return {};
}

}  // namespace tray
