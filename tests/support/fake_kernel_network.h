// The kernel's answers about interfaces, as the agent's in-process network queries see them:
// each interface's IPv4 address and mask and the list of interface names. Installed for the
// fake's lifetime.
//
//   testing::FakeKernelNetwork kernel({{"eth0", {"192.0.2.10", "255.255.255.0"}}, {"lo", {}}});
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "network/kernel_queries.h"

namespace trellick::testing {

class FakeKernelNetwork {
 public:
  // Interfaces in the order they are listed, each with its inet entry (empty for none).
  explicit FakeKernelNetwork(std::vector<std::pair<std::string, network::InetEntry>> interfaces)
      : state_(std::make_shared<State>()) {
    state_->interfaces = std::move(interfaces);
    previous_ = network::detail::ReplaceKernelNetwork(
        {[s = state_](const std::string& name) {
           std::lock_guard lock(s->m);
           ++s->inetReads[name];
           for (const auto& i : s->interfaces) {
             if (i.first == name) return i.second;
           }
           return network::InetEntry{};
         },
         [s = state_]() -> base::Result<std::vector<std::string>> {
           std::lock_guard lock(s->m);
           if (s->failList) return base::Fail("no interface list");
           std::vector<std::string> names;
           for (const auto& i : s->interfaces) names.push_back(i.first);
           return names;
         }});
  }
  ~FakeKernelNetwork() { network::detail::ReplaceKernelNetwork(std::move(previous_)); }
  FakeKernelNetwork(const FakeKernelNetwork&) = delete;
  FakeKernelNetwork& operator=(const FakeKernelNetwork&) = delete;

  void Set(std::vector<std::pair<std::string, network::InetEntry>> interfaces) {
    std::lock_guard lock(state_->m);
    state_->interfaces = std::move(interfaces);
  }
  // Interfaces of these names, none with an address.
  void SetNames(const std::vector<std::string>& names) {
    std::lock_guard lock(state_->m);
    state_->interfaces.clear();
    for (const auto& n : names) state_->interfaces.emplace_back(n, network::InetEntry{});
  }
  // Makes the interface list fail, or work again.
  void FailList(bool fail) {
    std::lock_guard lock(state_->m);
    state_->failList = fail;
  }
  // How often the address of `name` was read.
  int InetReads(const std::string& name) const {
    std::lock_guard lock(state_->m);
    auto it = state_->inetReads.find(name);
    return it == state_->inetReads.end() ? 0 : it->second;
  }

 private:
  struct State {
    mutable std::mutex m;
    std::vector<std::pair<std::string, network::InetEntry>> interfaces;
    std::map<std::string, int> inetReads;
    bool failList = false;
  };
  std::shared_ptr<State> state_;
  network::detail::KernelNetwork previous_;
};

}  // namespace trellick::testing
