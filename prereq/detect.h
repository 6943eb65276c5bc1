// Applicability and detection of system components, the plan of what a machine still needs and
// the prerequisite check command; pure functions over a SystemProbe that any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "prereq/catalog.h"
#include "prereq/probe.h"

namespace orvane::prereq {

// Whether the component applies to this system: its OS-build bounds (inclusive) and, when it
// names a primary interface language, the user's language id against it and its two lists.
bool component_applies(const Component& component, const SystemProbe& probe);

// Whether the component's detect rule finds it present.
bool evaluate_detect(const Component& component, const SystemProbe& probe);

// Applies and is not present.
bool component_needed(const Component& component, const SystemProbe& probe);

// The needed components, in catalogue order.
std::vector<const Component*> plan_prereqs(const Catalog& catalog, const SystemProbe& probe);

// One component's state as the check command reports it.
struct PrereqStatus {
  std::string id;
  std::string name;
  std::string version;
  std::uint64_t size = 0;
  std::string state;  // "notApplicable", "installed" or "missing"
  bool optional = false;

  bool operator==(const PrereqStatus&) const = default;
};

nlohmann::ordered_json to_json(const PrereqStatus& status);

// Every component's state, in catalogue order (detection only for those that apply).
std::vector<PrereqStatus> prereq_statuses(const Catalog& catalog, const SystemProbe& probe);

// Interface command: the built-in catalogue's states over a probe of the running system. Fails
// with the catalogue's error.
asio::awaitable<Result<nlohmann::ordered_json>> platform_prereq_check(AppState& state);

}  // namespace orvane::prereq
