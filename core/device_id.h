// The device identifier: "dev_" and 26 hexadecimal digits derived from the machine id, kept in
// "state/device.json"; these functions may run on any thread (callers serialise writers).
#pragma once

#include <filesystem>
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

}  // namespace orvane
