/*
 * Gives the org.kde.StatusNotifierItem object its sd-bus vtable. Each property getter reads one
 * field of the ItemProperties passed as userdata and writes it into the reply, and fixed empty
 * values fill the attention and overlay properties. The four methods reply with nothing. Getters
 * that build containers or take text run inside Guarded along with the sd_bus_error. Every
 * property is flagged SD_BUS_VTABLE_PROPERTY_CONST, so sd-bus treats them as never changing, and
 * the ItemProperties must stay unchanged and alive while the object is registered.
 */
#include "tray/status_notifier_item_posix.h"

#include <cstdint>
#include <string>
#include <vector>

#include "tray/bus.h"
#include "tray/bus_message_posix.h"

namespace tray {
namespace {

// userdata is the const ItemProperties given to sd_bus_add_object_vtable; it is only read here.
const ItemProperties& props(void* userdata) { return *static_cast<const ItemProperties*>(userdata); }

// Writes a(iiay): one (width, height, ARGB bytes) struct per pixmap. Each step runs only while r
// is non-negative, so the first negative errno is returned and the rest skipped. An empty vector
// gives an empty array, which is how the unused pixmap properties and the tooltip's pixmap are
// filled.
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

// One getter per string field, chosen by member pointer: &ItemProperties::Title reads props.Title.
// c_str() supplies the NUL-terminated text that the 's' type takes.
template <std::string ItemProperties::*Field>
int getText(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error* error) {
  return Guarded(error, [&] { return sd_bus_message_append_basic(reply, 's', (props(userdata).*Field).c_str()); });
}

// Unused name properties are an empty string rather than absent, so a panel reading every property
// gets an answer.
int getNoText(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append_basic(reply, 's', "");
}

// Always 0.
int getWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  const std::int32_t none = 0;
  return sd_bus_message_append_basic(reply, 'i', &none);
}

int getIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                  sd_bus_error* error) {
  return Guarded(error, [&] { return appendPixmaps(reply, props(userdata).IconPixmap); });
}

int getNoPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* error) {
  return Guarded(error, [&] { return appendPixmaps(reply, {}); });
}

// (icon name, pixmaps, title, text): only the texts are ours.
int getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
               sd_bus_error* error) {
  return Guarded(error, [&] {
    const ItemProperties& p = props(userdata);
    // The tooltip struct is an empty icon name, an empty pixmap array, then the title and text,
    // chained with the same stop-at-first-failure rule.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append_basic(reply, 's', "");
    if (r >= 0) r = appendPixmaps(reply, {});
    if (r >= 0) r = sd_bus_message_append(reply, "ss", p.ToolTipTitle.c_str(), p.ToolTipText.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  });
}

int getItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  // sd-bus reads a 'b' value from an int, not a bool, hence the conversion.
  const int isMenu = props(userdata).ItemIsMenu ? 1 : 0;
  return sd_bus_message_append_basic(reply, 'b', &isMenu);
}

int getMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error* error) {
  // The 'o' type takes an object path, so Menu must hold a valid one.
  return Guarded(error, [&] { return sd_bus_message_append_basic(reply, 'o', props(userdata).Menu.c_str()); });
}

// Activate, SecondaryActivate, ContextMenu, Scroll.
int doNothing(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

}  // namespace

// The methods' signatures, such as "ii" and "is", must match what callers send, or sd-bus rejects
// the call before doNothing runs.
const sd_bus_vtable kStatusNotifierItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", &getText<&ItemProperties::Category>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", &getText<&ItemProperties::Id>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", &getText<&ItemProperties::Title>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &getText<&ItemProperties::Status>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", &getWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", &getText<&ItemProperties::IconName>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &getIconPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", &getNoText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &getNoPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", &getNoText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &getNoPixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", &getNoText, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &getToolTip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", &getItemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", &getMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", &doNothing, 0),
    SD_BUS_METHOD("Activate", "ii", "", &doNothing, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", &doNothing, 0),
    SD_BUS_METHOD("Scroll", "is", "", &doNothing, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace tray
