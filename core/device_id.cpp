#include "core/device_id.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace orvane {

std::filesystem::path device_file_path(const std::filesystem::path& local) { return local / "state" / "device.json"; }

std::string derive_device_id(std::string_view source_text) {
  const std::string input = "orvane-device:" + std::string(source_text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string hex;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) == 1) {
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  } else {
    // The digest only fails when the crypto library cannot run at all; the source's own hex
    // digits still give an id of the right form.
    for (char c : input) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  }
  hex.resize(26, '0');
  return "dev_" + hex;
}

namespace {

std::string new_source_text(const platform::MachineIdSource& machine, platform::UuidSource& uuids) {
  if (auto id = machine.machine_id()) {
    const std::string_view trimmed = trim_unicode(*id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return uuids.new_v4();
}

// The stored id, or why the content is not a usable record.
Result<std::string> stored_id(std::string_view bytes) {
  auto value = parse_json_strict(bytes);
  if (!value) return fail(std::move(value.error()));
  auto record = JsonRecord::open(*value, "DeviceFile", {"deviceId"});
  if (!record) return fail(std::move(record.error()));
  auto id = record->required_string("deviceId");
  if (!id) return fail(std::move(id.error()));
  if (id->empty()) return fail(codes::kIo, "the device id is empty");
  return *id;
}

}  // namespace

std::string load_or_create_device_file(const std::filesystem::path& path, const platform::MachineIdSource& machine,
                                       platform::UuidSource& uuids, const platform::Clock& clock) {
  auto stored = read_for_update(path, stored_id, clock, "no usable device id");
  if (!stored) {
    // Cannot be read now, or could not be kept aside: left as it is, the new id serves this run.
    log("warn", "core", "device.json left as it is, using a derived id for this run: " + stored.error().display());
    return derive_device_id(new_source_text(machine, uuids));
  }
  if (*stored) return std::move(**stored);
  std::string id = derive_device_id(new_source_text(machine, uuids));
  nlohmann::ordered_json file;
  file["deviceId"] = id;
  (void)write_json_pretty(path, file);
  return id;
}

const std::string& DeviceIdentity::get() const {
  std::call_once(made_, [this] {
    if (make_) id_ = make_();
  });
  return id_;
}

}  // namespace orvane
