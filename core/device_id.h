// The device identifier: "dev_" and 26 hexadecimal digits derived from the machine id, kept in
// "state/device.json"; these functions may run on any thread (callers serialise writers).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/ids.h"

namespace orvane {

// "<local>/state/device.json".
std::filesystem::path device_file_path(const std::filesystem::path& local);

// "dev_" and the first 26 lower-case hexadecimal digits of SHA-256("orvane-device:" + source).
std::string derive_device_id(std::string_view source_text);

// The stored id when "device.json" holds a usable record (a non-empty text under "deviceId",
// returned as it stands). When the file is missing or unusable, a new id is derived from the
// machine id (trimmed), else from a random UUID, written to the file (a failed write is
// ignored) and returned; an unusable file (also a folder or a pipe in its place) is first kept
// aside with a warn line (read_for_update), and when that fails the new id serves this run only.
// When the file exists but cannot be read now (no access, an I/O error), a derived id serves
// this run and the file is left alone. Never fails.
std::string load_or_create_device_file(const std::filesystem::path& path, const platform::MachineIdSource& machine,
                                       platform::UuidSource& uuids,
                                       const platform::Clock& clock = *platform::system_clock());

// The launcher's device id, read or made once per process, on its first use: making it starts
// the crypto library, which the start-up leaves until the application socket answers. Set up
// before the first get(); get() may then be called from any thread, and later callers wait for
// the first.
class DeviceIdentity {
 public:
  // How the id is had: load_or_create_device_file, or a fixed id.
  void make_with(std::function<std::string()> make) { make_ = std::move(make); }
  void set(std::string id) {
    make_ = [id = std::move(id)] { return id; };
  }
  // Empty when nothing was set up.
  const std::string& get() const;

 private:
  std::function<std::string()> make_;
  mutable std::once_flag made_;
  mutable std::string id_;
};

}  // namespace orvane
