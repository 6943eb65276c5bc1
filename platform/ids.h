// Identity sources: the machine id and random UUIDs; implementations are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace orvane::platform {

class MachineIdSource {
 public:
  virtual ~MachineIdSource() = default;
  // The machine's stable identifier text (trimmed), or nothing when it cannot be read.
  virtual std::optional<std::string> machine_id() const = 0;
};

class UuidSource {
 public:
  virtual ~UuidSource() = default;
  // A new random (version 4) UUID in its 36-character lower-case hyphenated form.
  virtual std::string new_v4() = 0;
};

// /etc/machine-id, else /var/lib/dbus/machine-id.
std::shared_ptr<MachineIdSource> system_machine_id();
// libuuid's random generator.
std::shared_ptr<UuidSource> system_uuid();

}  // namespace orvane::platform
