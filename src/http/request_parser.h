// The engine's request parser: a Beast parser that fills our Request directly, with the
// helpers that turn a request target into a path and query. Internal to the engine.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/message.h"

namespace http {

// Reads one request into a Request: request line, header fields in arrival order, the body
// (plain or chunked). Trailer fields are read and dropped. Field sizes are limited only by
// the header limit of the whole block.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& out) : out_(out) {}

  int http_version() const { return version_; }  // 10 or 11; 0 before the request line
  bool has_host() const { return has_host_; }
  bool expects_continue() const { return expect_continue_; }

 private:
  using error_code = boost::system::error_code;
  using sv = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, sv method, sv target, int version, error_code&) override;
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, sv name, sv value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(sv body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, sv, error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request& out_;
  int version_ = 0;
  bool has_host_ = false;
  bool expect_continue_ = false;
  bool trailer_ = false;
};

// Splits a request target into the decoded path and the raw query. The origin form
// ("/p?q") and the absolute form ("http://host/p?q") are understood, and "*". False when
// the target is neither or its path has a bad percent escape.
bool SplitTarget(std::string_view target, Request& r);

// True when the comma-separated list holds the token (any case).
bool HasToken(std::string_view list, std::string_view token);

// What can be read from the raw bytes of a header the parser refused as a whole (too
// large): the request line's method and target and every complete field line, leniently.
// Only used to give a refusal its context (the Origin for the CORS layer).
void ScanHeaderLines(std::string_view raw, Request& r);

}  // namespace http
