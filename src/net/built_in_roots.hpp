#pragma once

// The root certificates built into the launcher: Debian's Mozilla set, or the
// bundle a build named instead (LARKSPUR_CA_BUNDLE). A client trusts these
// unless its settings give others.

#include <string_view>

namespace larkspur::net {

// PEM, certificates one after another, as embedded.
std::string_view built_in_roots();

}  // namespace larkspur::net
