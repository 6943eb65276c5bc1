// CodeSignatureCheck: verification of the vendor signature embedded in a downloaded Windows
// library before it is kept; implementations are thread-safe.
#pragma once

#include <memory>
#include <string_view>

namespace orvane::platform {

class CodeSignatureCheck {
 public:
  virtual ~CodeSignatureCheck() = default;
  // Whether this system can verify such signatures at all.
  virtual bool can_verify() const = 0;
  // True only for bytes that carry a valid signature of an accepted signer.
  virtual bool verify(std::string_view bytes) const = 0;
};

// The check available here. Linux has no verifier for these signatures, so it fails closed:
// it cannot verify and verifies nothing.
std::shared_ptr<CodeSignatureCheck> system_code_signature_check();

}  // namespace orvane::platform
