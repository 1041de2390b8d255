// What goes into a reply on the wire: the Date header's text, the Beast message made from a
// handler's Response, the engine's own refusals, and the time a transfer is allowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.h"

namespace http {

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, made at most once a second per thread.
const std::string& HttpDate();

// Puts a handler's status and headers into the message that is sent; false when the writer
// refuses a status or field (a value over its field size, a status outside 100-999).
bool Fill(boost::beast::http::response<boost::beast::http::string_body>& res, const Response& w);

// A refusal of the engine's own, as every refusal of the service: {"error": text} as JSON.
Response EngineRefusal(int status, std::string_view text);

// The limit for n bytes at the given rate (bytes per second) after a first allowance that
// covers atOnce bytes.
std::chrono::milliseconds Allowance(std::chrono::milliseconds first, std::size_t n, std::size_t atOnce,
                                    std::size_t rate);

}  // namespace http
