/*
 * Builds the parts of a reply that goes on the wire. It caches the Date text per thread, copies a
 * handler's status and headers into a Beast response, makes JSON refusals for the engine, and
 * works out time limits for transfers.
 */
#include "http/reply.h"

#include <cstdio>
#include <exception>

#include "base/json_writer.h"

namespace http {

namespace bhttp = boost::beast::http;

const std::string& HttpDate() {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Cached per thread and keyed by the whole second, so no lock is needed. The returned reference
  // stays valid until the same thread's next call rewrites it.
  thread_local sys_seconds made{};
  thread_local std::string text;
  const auto secs = floor<seconds>(system_clock::now());
  // The empty check covers the first call, when made still holds the epoch.
  if (secs == made && !text.empty()) return text;
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  // The time since midnight, split into hours, minutes and seconds.
  const hh_mm_ss hms{secs - day};
  char out[40];
  // c_encoding counts Sunday as 0, matching kDays; months run 1-12, hence the -1.
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  made = secs;
  text = out;
  return text;
}

bool Fill(bhttp::response<bhttp::string_body>& res, const Response& w) {
  try {
    // Resetting first leaves no fields from earlier use. Only the status and headers are copied
    // here; the body is not.
    res = {};
    res.version(11);
    if (w.status < 100 || w.status > 999) return false;
    res.result(static_cast<unsigned>(w.status));
    for (const auto& [name, value] : w.headers) res.insert(name, value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Response EngineRefusal(int status, std::string_view text) {
  base::JsonWriter j;
  j.BeginObject().Member("error", text).EndObject();
  Response w;
  w.status = status;
  w.Set("Content-Type", "application/json");
  w.body = j.Take();
  w.body += '\n';
  return w;
}

std::chrono::milliseconds Allowance(std::chrono::milliseconds first, std::size_t n, std::size_t atOnce,
                                    std::size_t rate) {
  // With rate 0 there is no per-byte time. For example, first = 5000 ms, n = 100000, atOnce =
  // 10000 and rate = 1000 give 5000 + 90000 * 1000 / 1000 = 95000 ms.
  if (n <= atOnce || rate == 0) return first;
  return first + std::chrono::milliseconds((n - atOnce) * 1000 / rate);
}

}  // namespace http
