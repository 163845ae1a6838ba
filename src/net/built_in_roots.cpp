/*
 * Presents the embedded certificate bytes as text without copying, so the view stays valid
 * throughout the run.
 */
#include "net/built_in_roots.hpp"

#include <span>

namespace larkspur::embedded {
extern const std::span<const unsigned char> ca_bundle;
}

namespace larkspur::net {

std::string_view built_in_roots() {
    return {reinterpret_cast<const char*>(embedded::ca_bundle.data()), embedded::ca_bundle.size()};
}

}  // namespace larkspur::net
