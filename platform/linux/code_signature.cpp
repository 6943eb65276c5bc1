#include "platform/code_signature.h"

namespace orvane::platform {
namespace {

// No verifier for Windows code signatures exists here, so nothing passes.
class UnavailableSignatureCheck final : public CodeSignatureCheck {
 public:
  bool can_verify() const override { return false; }
  bool verify(std::string_view) const override { return false; }
};

}  // namespace

std::shared_ptr<CodeSignatureCheck> system_code_signature_check() {
  static auto check = std::make_shared<UnavailableSignatureCheck>();
  return check;
}

}  // namespace orvane::platform
