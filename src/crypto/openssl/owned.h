// Ownership of OpenSSL objects: a std::unique_ptr whose deleter calls the object's own free
// function, e.g. Owned<X509, X509_free>.
#pragma once

#include <memory>

namespace crypto::openssl {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace crypto::openssl
