// The status icon's item object, org.kde.StatusNotifierItem: its fixed properties, its
// signals, and methods that do nothing (the panel shows the menu itself).
#pragma once

#include <systemd/sd-bus.h>

namespace tray {

// For sd_bus_add_object_vtable, with a const ItemProperties* (tray/bus.h) as its userdata.
extern const sd_bus_vtable kStatusNotifierItemVtable[];

}  // namespace tray
