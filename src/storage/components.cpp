/*
 * Indexes the product information's components by their text "name" and reads text members from
 * one component; getComponentByType scans that index for a matching "type".
 */
#include "storage/components.h"

namespace trellick::storage {

std::map<std::string, Component> getComponents(const config::ProductInfo& p) {
  std::map<std::string, Component> named;
  for (const Component& component : p.Components) {
    if (!component.is_object()) continue;
    const auto name = component.find("name");
    if (name == component.end() || !name->is_string()) continue;
    // insert_or_assign lets a later component of a duplicate name replace the earlier one.
    named.insert_or_assign(name->get<std::string>(), component);
  }
  return named;
}

std::string getComponentParam(const Component& component, std::string_view paramName) {
  if (!component.is_object()) return {};
  const auto it = component.find(std::string(paramName));
  if (it == component.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string getComponentType(const Component& component) {
  return getComponentParam(component, "type");
}

std::optional<Component> getComponentByType(const config::ProductInfo& p,
                                            std::string_view componentType) {
  // Scans in the map's byte order of names, so among several components of the type the one with
  // the smallest name is given; unnamed components are never found.
  for (auto& [name, component] : getComponents(p)) {
    if (getComponentType(component) == componentType) return std::move(component);
  }
  return std::nullopt;
}

}  // namespace trellick::storage
