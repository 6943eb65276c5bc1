// AppsPorts: the operating-system seams that the application registry, the watcher and the
// launch and close commands use, replaceable as a whole by tests; any thread may read them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/code_signature.h"
#include "platform/folder_watch.h"
#include "platform/processes.h"
#include "platform/window_close.h"

namespace orvane {

// Fetches one https address with a whole-request time-out; the body of a 2xx answer, else
// nothing.
using HttpsFetch = std::function<std::optional<std::string>(std::string_view url, std::chrono::seconds timeout)>;

struct AppsPorts {
  std::shared_ptr<platform::Processes> processes;
  std::shared_ptr<platform::WindowCloser> windows;
  platform::FolderWatcherFactory make_watcher;
  std::shared_ptr<platform::CodeSignatureCheck> signatures;
  HttpsFetch fetch;
};

// The real seams: /proc and posix_spawn, X11, inotify, the signature check of this system
// and a libcurl fetch.
AppsPorts system_apps_ports();

// The seams in use: the real ones unless a test replaced them.
AppsPorts apps_ports();

// Replaces the seams in use for the lifetime of the object, then restores the earlier ones.
// Tests only; not for use while another thread runs application code.
class ScopedAppsPorts {
 public:
  explicit ScopedAppsPorts(AppsPorts ports);
  ~ScopedAppsPorts();
  ScopedAppsPorts(const ScopedAppsPorts&) = delete;
  ScopedAppsPorts& operator=(const ScopedAppsPorts&) = delete;

 private:
  AppsPorts previous_;
};

}  // namespace orvane
