// The HTTP front: defaults for the configuration, the CORS layer, the exact-route
// multiplexer with its clean-path redirect and plain-text 404, the request gate of the two
// signing routes, the JSON reply writer and the /health endpoint.
#include "httpapi/server.h"

#include <string>
#include <vector>

#include "build_config.h"

namespace httpapi {
namespace {

constexpr std::string_view kHostName = "tavro-sign";

// The lexical cleaning of a rooted path: no doubled slashes, no "." segments, ".." taking
// the segment before it away (never above the root), no trailing slash except at the root.
std::string CleanRooted(std::string_view p) {
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : segs) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// The clean form of a request path: rooted, cleaned, a trailing slash kept when the
// original had one.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanRooted(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

// Percent-encodes a decoded path for a Location header; "/" and the sub-delimiters that a
// path may carry stay as they are.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void NotFound(http::Response& w) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.status = 404;
  w.body = "404 page not found\n";
}

void RedirectClean(const http::Request& r, http::Response& w, const std::string& clean) {
  std::string location = EscapePath(clean);
  if (!r.query.empty()) location += "?" + r.query;
  w.Set("Location", location);
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.status = 301;
  w.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n";
}

// Exact routes; the handlers test methods themselves.
void Route(const Server& s, const http::Request& r, http::Response& w) {
  const std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    RedirectClean(r, w, clean);
  } else if (r.path == "/health") {
    handleHealth(s, r, w);
  } else if (r.path == "/certificates") {
    handleCertificates(s, r, w);
  } else if (r.path == "/sign") {
    handleSign(s, r, w);
  } else {
    NotFound(w);
  }
}

void SetCORS(const Server& s, const http::Request& r, http::Response& w) {
  const std::string_view origin = r.Header("Origin");
  if (!origin.empty() && s.cfg().AllowOrigin(origin)) {
    w.Set("Access-Control-Allow-Origin", origin);
    w.Set("Vary", "Origin");
    w.Set("Access-Control-Allow-Credentials", "true");
    w.Set("Access-Control-Allow-Private-Network", "true");
    w.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.Set("Access-Control-Allow-Headers", "Content-Type, X-Tavro-Sign");
    w.Set("Access-Control-Max-Age", "600");
  }
}

void WithCORS(const Server& s, const http::Request& r, http::Response& w) {
  SetCORS(s, r, w);
  if (r.method == "OPTIONS") {
    w.status = 204;
    w.body.clear();
    return;
  }
  Route(s, r, w);
}

}  // namespace

Server Server::New(Config cfg) {
  if (!cfg.Now) cfg.Now = [] { return std::chrono::system_clock::now(); };
  if (!cfg.AllowOrigin) cfg.AllowOrigin = [](std::string_view) { return false; };
  Server s;
  s.cfg_ = std::move(cfg);
  return s;
}

void Server::SetAutostart(const autostart::State& state) {
  std::lock_guard lock(autostart_->mu);
  autostart_->state = state;
}

std::optional<autostart::State> Server::autostart() const {
  std::lock_guard lock(autostart_->mu);
  return autostart_->state;
}

http::Handler Server::Handler() const {
  auto self = std::make_shared<const Server>(*this);
  return [self](const http::Request& r, http::Response& w) { WithCORS(*self, r, w); };
}

http::Runs Server::Placement(const http::Request& r) {
  if (r.method != "POST") return http::Runs::kInline;  // refused by the gate at once
  if (r.path == "/sign") return http::Runs::kBlocking;
  if (r.path == "/certificates") return http::Runs::kSlow;
  return http::Runs::kInline;
}

http::Handler Server::RefusalHandler() const {
  auto self = std::make_shared<const Server>(*this);
  return [self](const http::Request& r, http::Response& w) {
    if (w.status == 413 && r.path == "/sign") {
      // The body was not kept; the route reads what it has (nothing) and answers.
      w = http::Response{};
      WithCORS(*self, r, w);
      return;
    }
    SetCORS(*self, r, w);
  };
}

void writeJSON(http::Response& w, int status, const base::JsonWriter& value) {
  w.Set("Content-Type", "application/json");
  w.status = status;
  w.body = value.text();
  w.body += '\n';
}

void writeError(http::Response& w, int status, std::string_view message) {
  base::JsonWriter j;
  j.BeginObject().Member("error", message).EndObject();
  writeJSON(w, status, j);
}

std::optional<std::string> requireSigningRequest(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "POST") {
    writeError(w, 405, "POST only");
    return std::nullopt;
  }
  const std::string_view origin = r.Header("Origin");
  if (origin.empty() || !s.cfg().AllowOrigin(origin)) {
    writeError(w, 403, "missing or disallowed Origin");
    return std::nullopt;
  }
  if (r.Header("X-Tavro-Sign").empty()) {
    writeError(w, 403, "missing X-Tavro-Sign header");
    return std::nullopt;
  }
  if (!s.cfg().Store) {
    writeError(w, 503, "no signing store is available");
    return std::nullopt;
  }
  return std::string(origin);
}

void handleHealth(const Server& s, const http::Request& r, http::Response& w) {
  if (r.method != "GET") {
    writeError(w, 405, "GET only");
    return;
  }
  base::JsonWriter j;
  j.BeginObject()
      .Member("ok", true)
      .Member("host", kHostName)
      .Member("version", TAVRO_VERSION)
      .Member("backend", s.cfg().Store ? s.cfg().Store->Name() : std::string())
      .Key("capabilities")
      .BeginArray()
      .String("certificates")
      .String("sign")
      .EndArray();
  if (const auto attached = s.autostart()) {
    j.Key("autostart");
    autostart::WriteJSON(j, *attached);
  }
  j.EndObject();
  writeJSON(w, 200, j);
}

}  // namespace httpapi
