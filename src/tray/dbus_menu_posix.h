// The status icon's menu object, com.canonical.dbusmenu: a fixed layout (revision 1, never
// updated) whose calls go to the icon's logic through BusEvents; every array argument is
// read up to kMaxArrayElements.
#pragma once

#include <systemd/sd-bus.h>

namespace tray {

// For sd_bus_add_object_vtable, with a BusEvents* (tray/bus.h) as its userdata.
extern const sd_bus_vtable kDbusMenuVtable[];

}  // namespace tray
