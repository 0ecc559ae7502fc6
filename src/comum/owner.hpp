#pragma once

// The one way the project owns a C library's handle: a std::unique_ptr whose deleter calls the
// library's release function, named as a template argument (no function pointer stored).

#include <memory>

namespace chancela {

template <auto Release> struct ReleaseWith {
    template <typename T> void operator()(T* p) const noexcept { (void)Release(p); }
};

// Owner<X509, X509_free>: a unique_ptr<X509> that calls X509_free on a non-null pointer.
template <typename T, auto Release> using Owner = std::unique_ptr<T, ReleaseWith<Release>>;

} // namespace chancela
