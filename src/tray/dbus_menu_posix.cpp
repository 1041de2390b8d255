/*
 * Serves the com.canonical.dbusmenu object through the sd-bus table kDbusMenuVtable. Four constant
 * properties come from fixed getters. Each method handler reads the caller's arguments, caps
 * arrays at kMaxArrayElements, asks the BusEvents object registered as userdata, and writes the
 * answer with ReplyWith. Every handler body runs inside Guarded, so an exception becomes a failure
 * code instead of leaving the callback. A BusEvents error becomes an invalid-arguments reply, and
 * an oversized array a limits-exceeded reply.
 */
#include "tray/dbus_menu_posix.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tray/bus.h"
#include "tray/bus_message_posix.h"

namespace tray {
namespace {

// Every method is registered with a BusEvents object as userdata; this cast relies on that.
BusEvents& events(void* userdata) { return *static_cast<BusEvents*>(userdata); }

int appendValue(sd_bus_message* m, const MenuValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return sd_bus_message_append(m, "v", "s", text->c_str());
  // sd-bus reads a 'b' argument as an int, so the bool is widened.
  return sd_bus_message_append(m, "v", "b", static_cast<int>(std::get<bool>(value)));
}

// a{sv}
int appendProperties(sd_bus_message* m, const std::vector<MenuProperty>& properties) {
  // Each step runs only while r is non-negative, so the first failure skips the rest and is
  // returned.
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const MenuProperty& p : properties) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', p.Name.c_str());
    if (r >= 0) r = appendValue(m, p.Value);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// An item as (ia{sv}av), its children inside variants.
int appendLayout(sd_bus_message* m, const MenuItem& item) {
  // The two closes at the end shut the child array and then the struct. The recursion follows the
  // item tree, with no depth limit of its own.
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append_basic(m, 'i', &item.Id);
  if (r >= 0) r = appendProperties(m, item.Properties);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  for (const MenuItem& child : item.Children) {
    // Each child is wrapped in a variant of the same struct signature, as av requires.
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
    if (r >= 0) r = appendLayout(m, child);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  const std::uint32_t version = 3;
  return sd_bus_message_append_basic(reply, 'u', &version);
}

int getTextDirection(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append_basic(reply, 's', "ltr");
}

int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append_basic(reply, 's', "normal");
}

int getIconThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  // A count of 0 writes an empty array.
  return sd_bus_message_append(reply, "as", 0);
}

int getLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return Guarded(error, [&] {
    std::int32_t parent = 0, depth = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    // ReadStrings runs only after both numbers were read; its 0 means more than kMaxArrayElements
    // names.
    if (r >= 0) r = ReadStrings(m, names);
    if (r < 0) return r;
    if (r == 0) return RefuseTooMany(m);
    auto layout = events(userdata).GetLayout(parent, depth, names);
    // A BusEvents error becomes an invalid-arguments reply carrying its text.
    if (!layout) return Refuse(m, layout.error());
    return ReplyWith(m, [&](sd_bus_message* reply) {
      const std::uint32_t revision = 1;  // the menu never changes
      const int r = sd_bus_message_append_basic(reply, 'u', &revision);
      return r < 0 ? r : appendLayout(reply, *layout);
    });
  });
}

int getGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return Guarded(error, [&] {
    std::vector<std::int32_t> ids;
    std::vector<std::string> names;
    int r = ReadNumbers(m, ids);
    // The test is r > 0 rather than r >= 0, so an oversized ids array (0) skips the names and goes
    // straight to RefuseTooMany.
    if (r > 0) r = ReadStrings(m, names);
    if (r < 0) return r;
    if (r == 0) return RefuseTooMany(m);
    // There is no error path here: unknown ids are simply missing from the answer.
    const auto items = events(userdata).GetGroupProperties(ids, names);
    return ReplyWith(m, [&](sd_bus_message* reply) {
      int r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
      for (const MenuItem& item : items) {
        if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append_basic(reply, 'i', &item.Id);
        if (r >= 0) r = appendProperties(reply, item.Properties);
        if (r >= 0) r = sd_bus_message_close_container(reply);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    });
  });
}

int getProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return Guarded(error, [&] {
    std::int32_t id = 0;
    const char* name = nullptr;
    const int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    // name points into m and lives as long as the message, which covers this call.
    auto value = events(userdata).GetProperty(id, name);
    if (!value) return Refuse(m, value.error());
    return ReplyWith(m, [&](sd_bus_message* reply) { return appendValue(reply, *value); });
  });
}

// The rest of an event after its id and name: its data (a variant) and time, unused.
int skipEventData(sd_bus_message* m) {
  std::uint32_t timestamp = 0;
  const int r = sd_bus_message_skip(m, "v");
  // The timestamp is read into a local and dropped.
  return r < 0 ? r : sd_bus_message_read_basic(m, 'u', &timestamp);
}

int event(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return Guarded(error, [&] {
    std::int32_t id = 0;
    const char* eventId = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &eventId);
    if (r >= 0) r = skipEventData(m);
    if (r < 0) return r;
    auto done = events(userdata).Event(id, eventId);
    if (!done) return Refuse(m, done.error());
    // An empty signature sends a reply with no values.
    return sd_bus_reply_method_return(m, "");
  });
}

int eventGroup(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return Guarded(error, [&] {
    std::vector<MenuEvent> group;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    // The loop ends when the array runs out (enter returns 0) or a read fails. Only the first case
    // goes on to close the array.
    while (r >= 0) {
      r = sd_bus_message_enter_container(m, 'r', "isvu");
      if (r <= 0) break;
      // Checked after entering the next struct, so the 1025th event is refused before it is read.
      if (group.size() == kMaxArrayElements) return RefuseTooMany(m);
      std::int32_t id = 0;
      const char* eventId = nullptr;
      r = sd_bus_message_read(m, "is", &id, &eventId);
      if (r >= 0) r = skipEventData(m);
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0) group.push_back({id, eventId});
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    // Per BusEvents, this fails only when no id in the group is known; otherwise the unknown ids
    // become the ai reply.
    auto unknown = events(userdata).EventGroup(group);
    if (!unknown) return Refuse(m, unknown.error());
    return ReplyWith(m, [&](sd_bus_message* reply) { return AppendNumbers(reply, *unknown); });
  });
}

int aboutToShow(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return Guarded(error, [&] {
    std::int32_t id = 0;
    const int r = sd_bus_message_read_basic(m, 'i', &id);
    if (r < 0) return r;
    auto update = events(userdata).AboutToShow(id);
    if (!update) return Refuse(m, update.error());
    return sd_bus_reply_method_return(m, "b", static_cast<int>(*update));
  });
}

int aboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return Guarded(error, [&] {
    std::vector<std::int32_t> ids;
    const int r = ReadNumbers(m, ids);
    if (r < 0) return r;
    if (r == 0) return RefuseTooMany(m);
    std::vector<std::int32_t> updates, unknown;
    // Unlike AboutToShow, an unknown id does not fail the call. Example: ids [1,7,9], with 7
    // unknown, 1 needing a refetch and 9 not, give the reply ([1],[7]).
    for (const std::int32_t id : ids) {
      auto update = events(userdata).AboutToShow(id);
      if (!update) {
        unknown.push_back(id);
      } else if (*update) {
        updates.push_back(id);
      }
    }
    return ReplyWith(m, [&](sd_bus_message* reply) {
      const int r = AppendNumbers(reply, updates);
      return r < 0 ? r : AppendNumbers(reply, unknown);
    });
  });
}

}  // namespace

// The properties are marked CONST, so sd-bus sends no change signals for them. Each method's input
// and output signatures match what its handler reads and writes.
const sd_bus_vtable kDbusMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", &getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", &getTextDirection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &getStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", &getIconThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &getLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &getGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", &getProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", &event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &eventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", &aboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &aboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace tray
