// PageEmitter: the application state's event emitter for the real shell; writes each payload
// as JSON text once and hands it to every page through the shell port. Any thread may emit.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/emitter.h"
#include "platform/shell.h"

namespace orvane::shell {

class PageEmitter final : public EventEmitter {
 public:
  // Holds the shell weakly: handlers that the shell keeps may hold the emitter.
  explicit PageEmitter(std::weak_ptr<platform::ShellPort> shell) : shell_(std::move(shell)) {}

  // Text that is not UTF-8 inside the payload is written as U+FFFD; nothing is reported.
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    auto shell = shell_.lock();
    if (!shell) return;
    shell->emit_to_pages(name, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }

 private:
  std::weak_ptr<platform::ShellPort> shell_;
};

}  // namespace orvane::shell
