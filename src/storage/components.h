// The components of the product information, found by their "name" and "type" texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "config/applications.h"

namespace trellick::storage {

// One component: a JSON object that keeps the member order of the file.
using Component = base::json::Value;

// The components that have a text "name", under that name; a later component of the same name
// replaces an earlier one. Components without one (or whose name is not a text) are left out.
std::map<std::string, Component> getComponents(const config::ProductInfo& p);

// The text under `paramName`, or the empty text when the component has none or another kind of
// value there.
std::string getComponentParam(const Component& component, std::string_view paramName);
// The component's "type".
std::string getComponentType(const Component& component);

// A named component whose type is `componentType`, or none. When several have it, which one is
// given is not part of the contract.
std::optional<Component> getComponentByType(const config::ProductInfo& p,
                                            std::string_view componentType);

}  // namespace trellick::storage
