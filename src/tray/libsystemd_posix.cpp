// libsystemd, loaded when the status icon first connects to a session bus instead of at
// program start: an agent without a session bus (a server, a test run) never maps it nor
// the seven libraries it pulls in (about 0.9 MB resident, and most of the dynamic linking
// at start). The tray calls sd-bus as usual; each function below carries sd-bus's own name
// and signature (the header checks them), finds the library's function on first use and
// forwards to it. Without the library every call fails with ELIBACC ("Can not access a
// needed shared library"), which leaves the agent headless. A function the tray starts to
// call needs one line here: until then the program does not link.
#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>

namespace {

void* Library() {
  static void* const handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class F>
F* Find(const char* name) {
  void* const library = Library();
  return library != nullptr ? reinterpret_cast<F*>(::dlsym(library, name)) : nullptr;
}

}  // namespace

// The vtables' format mark. Its address goes into each vtable's start entry only so that a
// program built for this format links against a library that knows it; the library reads
// the format from the entry's other fields and never compares the address.
extern "C" const unsigned sd_bus_object_vtable_format = 242;

#define TAVRO_SD_BUS(ret, name, failed, params, args)   \
  extern "C" ret name params {                          \
    static auto* const real = Find<decltype(name)>(#name); \
    if (real == nullptr) return failed;                 \
    return real args;                                   \
  }

TAVRO_SD_BUS(int, sd_bus_open_user, -ELIBACC, (sd_bus * *ret), (ret))
TAVRO_SD_BUS(sd_bus*, sd_bus_close_unref, nullptr, (sd_bus * bus), (bus))
TAVRO_SD_BUS(int, sd_bus_set_method_call_timeout, -ELIBACC, (sd_bus * bus, uint64_t usec), (bus, usec))
TAVRO_SD_BUS(int, sd_bus_request_name, -ELIBACC, (sd_bus * bus, const char* name, uint64_t flags), (bus, name, flags))
TAVRO_SD_BUS(int, sd_bus_add_match, -ELIBACC,
             (sd_bus * bus, sd_bus_slot** slot, const char* match, sd_bus_message_handler_t callback, void* userdata),
             (bus, slot, match, callback, userdata))
TAVRO_SD_BUS(int, sd_bus_add_object_vtable, -ELIBACC,
             (sd_bus * bus, sd_bus_slot** slot, const char* path, const char* interface, const sd_bus_vtable* vtable,
              void* userdata),
             (bus, slot, path, interface, vtable, userdata))
TAVRO_SD_BUS(int, sd_bus_call_async, -ELIBACC,
             (sd_bus * bus, sd_bus_slot** slot, sd_bus_message* m, sd_bus_message_handler_t callback, void* userdata,
              uint64_t usec),
             (bus, slot, m, callback, userdata, usec))
TAVRO_SD_BUS(int, sd_bus_send, -ELIBACC, (sd_bus * bus, sd_bus_message* m, uint64_t* cookie), (bus, m, cookie))
TAVRO_SD_BUS(int, sd_bus_process, -ELIBACC, (sd_bus * bus, sd_bus_message** r), (bus, r))
TAVRO_SD_BUS(int, sd_bus_flush, -ELIBACC, (sd_bus * bus), (bus))
TAVRO_SD_BUS(int, sd_bus_get_fd, -ELIBACC, (sd_bus * bus), (bus))
TAVRO_SD_BUS(int, sd_bus_get_events, -ELIBACC, (sd_bus * bus), (bus))
TAVRO_SD_BUS(int, sd_bus_get_timeout, -ELIBACC, (sd_bus * bus, uint64_t* timeout_usec), (bus, timeout_usec))
TAVRO_SD_BUS(int, sd_bus_get_n_queued_write, -ELIBACC, (sd_bus * bus, uint64_t* ret), (bus, ret))
TAVRO_SD_BUS(int, sd_bus_error_set, -ELIBACC, (sd_bus_error * e, const char* name, const char* message),
             (e, name, message))

TAVRO_SD_BUS(int, sd_bus_message_new_method_call, -ELIBACC,
             (sd_bus * bus, sd_bus_message** m, const char* destination, const char* path, const char* interface,
              const char* member),
             (bus, m, destination, path, interface, member))
TAVRO_SD_BUS(int, sd_bus_message_new_method_return, -ELIBACC, (sd_bus_message * call, sd_bus_message** m), (call, m))
TAVRO_SD_BUS(sd_bus_message*, sd_bus_message_unref, nullptr, (sd_bus_message * m), (m))
TAVRO_SD_BUS(int, sd_bus_message_get_cookie, -ELIBACC, (sd_bus_message * m, uint64_t* cookie), (m, cookie))
TAVRO_SD_BUS(int, sd_bus_message_get_reply_cookie, -ELIBACC, (sd_bus_message * m, uint64_t* cookie), (m, cookie))
TAVRO_SD_BUS(const sd_bus_error*, sd_bus_message_get_error, nullptr, (sd_bus_message * m), (m))
TAVRO_SD_BUS(int, sd_bus_message_is_method_error, -ELIBACC, (sd_bus_message * m, const char* name), (m, name))
TAVRO_SD_BUS(int, sd_bus_message_append_basic, -ELIBACC, (sd_bus_message * m, char type, const void* p), (m, type, p))
TAVRO_SD_BUS(int, sd_bus_message_append_array, -ELIBACC,
             (sd_bus_message * m, char type, const void* ptr, size_t size), (m, type, ptr, size))
TAVRO_SD_BUS(int, sd_bus_message_open_container, -ELIBACC, (sd_bus_message * m, char type, const char* contents),
             (m, type, contents))
TAVRO_SD_BUS(int, sd_bus_message_close_container, -ELIBACC, (sd_bus_message * m), (m))
TAVRO_SD_BUS(int, sd_bus_message_enter_container, -ELIBACC, (sd_bus_message * m, char type, const char* contents),
             (m, type, contents))
TAVRO_SD_BUS(int, sd_bus_message_exit_container, -ELIBACC, (sd_bus_message * m), (m))
TAVRO_SD_BUS(int, sd_bus_message_read_basic, -ELIBACC, (sd_bus_message * m, char type, void* p), (m, type, p))
TAVRO_SD_BUS(int, sd_bus_message_read_array, -ELIBACC,
             (sd_bus_message * m, char type, const void** ptr, size_t* size), (m, type, ptr, size))
TAVRO_SD_BUS(int, sd_bus_message_skip, -ELIBACC, (sd_bus_message * m, const char* types), (m, types))

// The va_list forms the library offers beside its variadic functions.
TAVRO_SD_BUS(int, sd_bus_message_appendv, -ELIBACC, (sd_bus_message * m, const char* types, va_list ap),
             (m, types, ap))
TAVRO_SD_BUS(int, sd_bus_message_readv, -ELIBACC, (sd_bus_message * m, const char* types, va_list ap), (m, types, ap))
TAVRO_SD_BUS(int, sd_bus_reply_method_returnv, -ELIBACC, (sd_bus_message * call, const char* types, va_list ap),
             (call, types, ap))
TAVRO_SD_BUS(int, sd_bus_reply_method_errorfv, -ELIBACC,
             (sd_bus_message * call, const char* name, const char* format, va_list ap), (call, name, format, ap))

// Each variadic function, over its va_list form above.
#define TAVRO_SD_BUS_VARIADIC(name, params, last, vname, args) \
  extern "C" int name params {                                 \
    va_list ap;                                                \
    va_start(ap, last);                                        \
    const int r = vname args;                                  \
    va_end(ap);                                                \
    return r;                                                  \
  }

TAVRO_SD_BUS_VARIADIC(sd_bus_message_append, (sd_bus_message * m, const char* types, ...), types,
                      sd_bus_message_appendv, (m, types, ap))
TAVRO_SD_BUS_VARIADIC(sd_bus_message_read, (sd_bus_message * m, const char* types, ...), types, sd_bus_message_readv,
                      (m, types, ap))
TAVRO_SD_BUS_VARIADIC(sd_bus_reply_method_return, (sd_bus_message * call, const char* types, ...), types,
                      sd_bus_reply_method_returnv, (call, types, ap))
TAVRO_SD_BUS_VARIADIC(sd_bus_reply_method_errorf, (sd_bus_message * call, const char* name, const char* format, ...),
                      format, sd_bus_reply_method_errorfv, (call, name, format, ap))

#undef TAVRO_SD_BUS_VARIADIC
#undef TAVRO_SD_BUS
