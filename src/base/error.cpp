/*
 * Builds shared error nodes, each holding its cause. Is walks the chain from err downward and
 * compares node identity, so equal messages alone never match.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::make_shared<const Error>(std::move(cause))})) {}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace base
