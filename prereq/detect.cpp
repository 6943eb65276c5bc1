/*
 * Decides for each component whether it applies to this machine and whether it is already there;
 * it is needed when it applies and is not detected. The planner and the status list rest on the
 * same two checks, so they agree on what is missing. Facts about the machine come through the
 * probe passed in, which keeps the decisions free of direct system calls. The asynchronous check
 * loads the built-in catalogue and does the probing on the blocking pool.
 */
#include "prereq/detect.h"

// g++ 12 reports the frame allocation of large asio coroutines (aligned_alloc released through
// asio's matching aligned_delete) as mismatched; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <type_traits>

#include "core/runtime.h"
#include "core/text.h"

namespace orvane::prereq {

namespace {

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// One overload for each kind of rule; a new kind in the variant does not compile until it gets one
// here. It holds references and is meant to live just for the visit.
struct DetectVisitor {
  const Component& component;
  const SystemProbe& probe;

  bool operator()(const Detect::RegistryDwordMin& r) const {
    // The extra value is read from the same key as the main one and must match exactly. With
    // `require` Installed = 1 and `min` 37029, a build value of 37029 counts as present, 37028
    // does not, and an unreadable value counts as absent.
    if (r.require) {
      auto held = probe.read_dword(r.hive, r.view, r.key, r.require->value);
      if (!held || *held != r.require->eq) return false;
    }
    auto v = probe.read_dword(r.hive, r.view, r.key, r.value);
    return v && *v >= r.min;
  }

  bool operator()(const Detect::RegistryNamePrefix& r) const {
    const auto names = probe.value_names(r.hive, r.view, r.key);
    return std::any_of(names.begin(), names.end(), [&r](const std::string& n) { return n.starts_with(r.prefix); });
  }

  // One usable reference is enough. An absent, blank or excluded text just moves on to the next
  // reference: with `not_equal` "0", the text " 0 " is trimmed and passed over.
  bool operator()(const Detect::RegistryString& r) const {
    for (const auto& ref : r.any) {
      auto text = probe.read_string(ref.hive, ref.view, ref.key, ref.value);
      if (!text) continue;
      // The trimmed text is a view, so `text` has to stay alive while it is compared.
      const std::string_view trimmed = trim_unicode(*text);
      if (trimmed.empty()) continue;
      if (r.not_equal && trimmed == *r.not_equal) continue;
      return true;
    }
    return false;
  }

  // Every file must exist in every folder: 2 folders and 8 files mean up to 16 lookups, ending at
  // the first absence. An empty list on either side gives true.
  bool operator()(const Detect::FilesExist& r) const {
    for (const auto& dir : r.dirs) {
      for (const auto& file : r.files) {
        if (!probe.system_file_exists(dir, file)) return false;
      }
    }
    return true;
  }

  bool operator()(const Detect::LauncherMarker&) const { return probe.has_marker(component.id); }
};

}  // namespace

bool component_applies(const Component& c, const SystemProbe& probe) {
  const std::uint32_t build = probe.os_build();
  // Both build limits are inclusive, and an absent limit does not restrict.
  if (c.min_os_build && build < *c.min_os_build) return false;
  if (c.max_os_build && build > *c.max_os_build) return false;
  // Without a primary language the two id lists are not consulted.
  if (!c.ui_primary_lang) return true;
  const std::uint32_t lang = probe.ui_langid();
  // The low ten bits of a Windows language id are its primary language. Ids 2052 and 1028 both
  // give 4, so a component with primary language 4 and the list {2052, 4100} passes this test for
  // both, and the next line turns 1028 away.
  if ((lang & 0x3FF) != *c.ui_primary_lang) return false;
  if (!c.ui_langids.empty() && !contains(c.ui_langids, lang)) return false;
  return !contains(c.ui_langids_not, lang);
}

bool evaluate_detect(const Component& c, const SystemProbe& probe) {
  return std::visit(DetectVisitor{c, probe}, c.detect.rule);
}

bool component_needed(const Component& c, const SystemProbe& probe) {
  return component_applies(c, probe) && !evaluate_detect(c, probe);
}

// Keeps the catalogue's order. The pointers refer to the caller's catalogue, which must outlive
// the plan and stay unchanged.
std::vector<const Component*> plan_prereqs(const Catalog& catalog, const SystemProbe& probe) {
  std::vector<const Component*> plan;
  for (const auto& c : catalog.components) {
    if (component_needed(c, probe)) plan.push_back(&c);
  }
  return plan;
}

nlohmann::ordered_json to_json(const PrereqStatus& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["version"] = s.version;
  j["size"] = s.size;
  j["state"] = s.state;
  j["optional"] = s.optional;
  return j;
}

std::vector<PrereqStatus> prereq_statuses(const Catalog& catalog, const SystemProbe& probe) {
  std::vector<PrereqStatus> out;
  for (const auto& c : catalog.components) {
    // Detection is skipped for a component that does not apply, so one that is present but outside
    // its limits is still "notApplicable".
    std::string state = !component_applies(c, probe) ? "notApplicable"
                        : evaluate_detect(c, probe)  ? "installed"
                                                     : "missing";
    out.push_back(PrereqStatus{c.id, c.name, c.version, c.size, std::move(state), c.optional});
  }
  return out;
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_prereq_check(AppState& state) {
  auto catalog = load_prereq_catalog();
  if (!catalog) co_return fail(catalog.error());
  // The registry and file reads are system queries: they run on the blocking pool.
  auto check = [dirs = state.dirs, catalog = std::move(*catalog)] {
    auto probe = make_system_probe(dirs);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : prereq_statuses(catalog, *probe)) list.push_back(to_json(s));
    return list;
  };
  // The task owns its copy of the folders and the catalogue, so it borrows nothing from `state`
  // while it runs on another thread.
  auto task = state.runtime->spawn_blocking(std::move(check));
  co_return co_await std::move(task);
}

}  // namespace orvane::prereq
