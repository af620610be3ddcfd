#pragma once

// The certificate store as plug-ins reach it: the view of the plug-in host over the project's certificate store,
// whose parents lead up to the server's store.

#include <memory>

#include <lumo/kivo/plugin_host/certificate_view.hpp>

namespace lumo::iosdk::v2::cert {
class store;
}

namespace lumo::kivo {

// `store` must outlive the backend. Failures are std::system_error of the store's "cert" category. The store has
// no listing, deletion or slot removal yet: those operations fail with "underlying error" (7) and say why.
std::shared_ptr<certificate_store_backend> make_certificate_backend(lumo::iosdk::v2::cert::store& store);

}  // namespace lumo::kivo
