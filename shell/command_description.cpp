/*
 * Unpacks the AllCommands tuple into a JSON array and prints it, so a command added to that tuple
 * is described without a change here.
 */
#include "shell/command_description.h"

#include <tuple>

#include <nlohmann/json.hpp>

#include "shell/command_list.h"

namespace orvane::shell {
namespace {

using nlohmann::ordered_json;

template <class... Args>
ordered_json describe_args(std::tuple<Args...>*) {
  // Starts as an array, so a command without arguments gives [] and not null.
  ordered_json out = ordered_json::array();
  (out.push_back(ordered_json{{"key", Args::key}, {"optional", Args::optional}}), ...);
  return out;
}

template <class... C>
ordered_json describe(std::tuple<C...>*) {
  ordered_json out = ordered_json::array();
  (out.push_back(ordered_json{{"name", C::name}, {"args", describe_args(static_cast<typename C::args*>(nullptr))}}),
   ...);
  return out;
}

}  // namespace

std::string command_description() { return describe(static_cast<AllCommands*>(nullptr)).dump(2) + "\n"; }

}  // namespace orvane::shell
