// Shorthand for the record readers of this folder; pure, any thread.
#pragma once

#include <expected>
#include <utility>

// Assigns the value of a Result to `target`, or returns its error from the enclosing function
// (whose return type is a Result).
#define ORVANE_READ(target, expr)                                \
  do {                                                           \
    auto orvane_read_result_ = (expr);                           \
    if (!orvane_read_result_) {                                  \
      return std::unexpected(std::move(orvane_read_result_.error())); \
    }                                                            \
    target = std::move(*orvane_read_result_);                    \
  } while (false)
