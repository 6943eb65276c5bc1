// The machinery that runs one command: decoding its declared arguments from the invocation,
// calling its body and giving the one answer. Templates used by the dispatcher (and by tests with
// bodies of their own); a command's task may run on any runtime worker.
#pragma once

#include <cmath>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "core/error_codes.h"
#include "platform/app_shell.h"

namespace orvane::shell {

// The rejection value of a failed command: the JSON string "<code>: <message>".
nlohmann::json error_to_invoke_string(const AppError& error);

namespace detail {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::CommandReply;
using platform::Invocation;

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<asio::awaitable<T>> : std::true_type {};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, AppError>> : std::true_type {};

// "[json.exception.type_error.302] type must be <what>, but is <type>", as the reader says it.
inline std::string type_mismatch(std::string_view what, const json& value) {
  return json::type_error::create(302, fmt::format("type must be {}, but is {}", what, value.type_name()), &value)
      .what();
}

// Reads one argument value as T; the reason text when it cannot.
template <class T>
std::expected<T, std::string> read_value(const json& value) {
  try {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (value.is_number_unsigned()) return value.get<std::uint64_t>();
      if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
        return std::unexpected(fmt::format("invalid value: {}, expected a non-negative integer", n));
      }
      if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d >= 0 && d < 18446744073709551616.0 && std::trunc(d) == d) return static_cast<std::uint64_t>(d);
        return std::unexpected(fmt::format("invalid value: {}, expected a non-negative integer", value.dump()));
      }
      return std::unexpected(type_mismatch("number", value));
    } else if constexpr (std::is_same_v<T, json>) {
      return value;
    } else {
      return value.template get<T>();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Decodes one declared argument from the arguments object.
template <class A>
std::expected<typename A::type, std::string> decode_arg(const json& args, std::string_view command) {
  const json* value = nullptr;
  if (args.is_object()) {
    if (auto it = args.find(A::key); it != args.end()) value = &*it;
  }
  if constexpr (A::optional) {
    if (!value || value->is_null()) return typename A::type{};
    ORVANE_ASSIGN_OR_RETURN(auto read, read_value<typename A::value_type>(*value));
    return typename A::type{std::move(read)};
  } else {
    if (!value) return std::unexpected(fmt::format("command {} missing required key {}", command, A::key));
    return read_value<typename A::type>(*value);
  }
}

// Every argument of C in declaration order; the first failure gives the rejection text.
template <class C>
std::expected<typename C::values, std::string> decode_args(const json& args) {
  return [&]<class... A>(std::tuple<A...>*) -> std::expected<typename C::values, std::string> {
    std::string failure;
    [[maybe_unused]] auto one = [&]<class Arg>(Arg*) -> std::optional<typename Arg::type> {
      if (!failure.empty()) return std::nullopt;
      auto v = decode_arg<Arg>(args, C::name);
      if (!v) {
        failure = fmt::format("invalid args `{}` for command `{}`: {}", Arg::key, C::name, v.error());
        return std::nullopt;
      }
      return std::move(*v);
    };
    // Braced initialisation evaluates left to right: the first failing key is reported.
    std::tuple<std::optional<typename A::type>...> decoded{one(static_cast<A*>(nullptr))...};
    if (!failure.empty()) return std::unexpected(std::move(failure));
    return std::apply([](auto&... v) { return typename C::values{std::move(*v)...}; }, decoded);
  }(static_cast<typename C::args*>(nullptr));
}

// A body's value as the answer: a record (or a value built as ordered JSON) keeps its fields'
// order, a free-form `json` value converts with its keys in byte order.
template <class V>
Result<ordered_json> to_answer(V&& v) {
  using T = std::remove_cvref_t<V>;
  if constexpr (is_result<T>::value) {
    if (!v) return std::unexpected(std::move(v.error()));
    if constexpr (std::is_void_v<typename T::value_type>) {
      return ordered_json(nullptr);
    } else {
      return ordered_json(std::move(*v));
    }
  } else {
    return ordered_json(std::forward<V>(v));
  }
}

template <class C, auto& body>
asio::awaitable<Result<ordered_json>> call_body(AppState& state, typename C::values& values) {
  static_assert(!std::is_same_v<std::remove_cvref_t<decltype(body)>, std::nullptr_t>, "a command without a body");
  auto invoke = [&](auto&... v) { return std::invoke(body, state, std::move(v)...); };
  using R = decltype(std::apply(invoke, values));
  if constexpr (is_awaitable<R>::value) {
    using V = typename R::value_type;
    if constexpr (std::is_void_v<V>) {
      co_await std::apply(invoke, values);
      co_return ordered_json(nullptr);
    } else {
      co_return to_answer(co_await std::apply(invoke, values));
    }
  } else if constexpr (std::is_void_v<R>) {
    std::apply(invoke, values);
    co_return ordered_json(nullptr);
  } else {
    co_return to_answer(std::apply(invoke, values));
  }
}

// Rejects the invocation when its task ends without having answered (the runtime dropped it).
class AnswerGuard {
 public:
  explicit AnswerGuard(CommandReply reply) : reply_(std::move(reply)) {}
  AnswerGuard(const AnswerGuard&) = delete;
  AnswerGuard& operator=(const AnswerGuard&) = delete;
  ~AnswerGuard() {
    if (!reply_.answered()) {
      reply_.reject(
          error_to_invoke_string(AppError::make(codes::kSystem, "the command was stopped before it answered")));
    }
  }

 private:
  CommandReply reply_;
};

inline void answer(const CommandReply& reply, Result<ordered_json> result) {
  if (!result) {
    reply.reject(error_to_invoke_string(result.error()));
    return;
  }
  try {
    // A value the writer cannot write (text that is not UTF-8) is refused here, with its message.
    (void)result->dump();
  } catch (const std::exception& e) {
    reply.reject(json(e.what()));
    return;
  }
  reply.resolve(std::move(*result));
}

template <class C, auto& body>
asio::awaitable<void> run_command(std::shared_ptr<AppState> state, Invocation inv) {
  AnswerGuard guard(inv.reply);
  try {
    auto values = decode_args<C>(inv.args);
    if (!values) {
      inv.reply.reject(json(std::move(values.error())));
      co_return;
    }
    Result<ordered_json> result = co_await call_body<C, body>(*state, *values);
    answer(inv.reply, std::move(result));
  } catch (const std::exception& e) {
    inv.reply.reject(error_to_invoke_string(AppError::make(codes::kSystem, e.what())));
  } catch (...) {
    inv.reply.reject(error_to_invoke_string(AppError::make(codes::kSystem, "unknown exception")));
  }
}

}  // namespace detail

// Decodes C's arguments, runs `body` with the state and them, and answers the invocation once.
template <class C, auto& body>
asio::awaitable<void> run_command(std::shared_ptr<AppState> state, platform::Invocation invocation) {
  return detail::run_command<C, body>(std::move(state), std::move(invocation));
}

}  // namespace orvane::shell
