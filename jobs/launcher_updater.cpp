/*
 * Turns the configured feed addresses and keys into settings, asks the feeds for a newer version,
 * fetches its package and starts the helper that installs it. The `LauncherUpdate` read from a
 * feed goes through every later stage: its address and size steer the download, its signature and
 * version are what the package is checked against, and its version goes into the helper's request.
 * A caller runs `check`, `download`, `install` and `restart` in that order, and can ask
 * `installable` first to avoid a download that could not be used. Failures travel back as `Result`
 * or `Status` values.
 */
#include "jobs/launcher_updater.h"

// g++ 12 reports the frame allocation of large asio coroutines (aligned_alloc released through
// asio's matching aligned_delete) as mismatched; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <fmt/format.h>

#include "apps/releases.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/semver.h"
#include "core/text.h"
#include "jobs/download.h"
#include "jobs/job_paths_support.h"
#include "jobs/job_service.h"
#include "jobs/launcher_install.h"
#include "platform/processes.h"
#include "platform/self_exe.h"
#include "platform/system.h"
#include "platform/this_process.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

namespace {

// The search goes on behind the inserted text, so a value that contains the placeholder is not
// expanded again and the loop ends. `from` must not be empty, because an empty string is found at
// every position and the loop would never finish.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The address with its scheme and host replaced by `base` (no trailing "/").
std::string on_host(const std::string& address, std::string_view base) {
  const auto scheme = address.find("://");
  const auto path = scheme == std::string::npos ? std::string::npos : address.find('/', scheme + 3);
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + (path == std::string::npos ? std::string("/") : address.substr(path));
}

AppError feed_error(std::string_view what) {
  return AppError::make(codes::kBadRelease, fmt::format("launcher feed: {}", what));
}

}  // namespace

std::string fill_feed_address(std::string_view endpoint, std::string_view target, std::string_view arch,
                              std::string_view version) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", url_encode_component(target));
  replace_all(out, "{{arch}}", url_encode_component(arch));
  replace_all(out, "{{current_version}}", url_encode_component(version));
  return out;
}

Result<UpdaterSettings> updater_settings(const std::vector<std::string>& endpoints, std::string_view pubkey,
                                         std::string_view current_version, const platform::Environment& env,
                                         bool allow_development) {
  UpdaterSettings out;
  out.current_version = std::string(current_version);
  // Stays unset without `allow_development`, so the environment cannot move the feed of a release
  // build. An empty variable counts as not set.
  std::optional<std::string> base;
  if (allow_development) {
    if (auto b = env.get(kDevUpdateBaseVariable); b && !b->empty()) base = *b;
  }
  for (const auto& e : endpoints) {
    std::string address = fill_feed_address(e, "linux", platform::os_arch().arch, current_version);
    out.endpoints.push_back(base ? on_host(address, *base) : address);
  }
  // A configured key that does not parse is no error yet: the extra key below can still fill the
  // list, and only a list that ends up empty fails.
  if (auto key = parse_minisign_public_key(pubkey)) out.keys.push_back(std::move(*key));
  if (allow_development) {
    if (auto text = env.get(kDevUpdateKeyVariable); text && !text->empty()) {
      if (auto key = parse_minisign_public_key(*text)) {
        // The extra key joins the configured one instead of replacing it, so a package signed with
        // either is accepted.
        out.keys.push_back(std::move(*key));
      } else {
        log("warn", "core", fmt::format("{}: {}", kDevUpdateKeyVariable, key.error().message));
      }
    }
  }
  if (out.keys.empty()) return fail(codes::kBadArgument, "no usable public key for launcher updates");
  return out;
}

Result<std::optional<LauncherUpdate>> read_launcher_feed(const nlohmann::json& feed, std::string_view current_version) {
  if (!feed.is_object()) return fail(feed_error("not an object"));
  // Returns a pointer into `feed`, valid as long as the document is. A member of another type
  // counts as missing.
  auto text = [&](const char* key) -> const std::string* {
    auto it = feed.find(key);
    return it != feed.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* version = text("version");
  const std::string* url = text("url");
  const std::string* signature = text("signature");
  if (!version || !url || !signature) return fail(feed_error("version, url and signature are required"));
  // The version becomes part of file names in `download`, so something like "../0.2.0" has to be
  // refused before it gets near a path.
  if (!is_version_folder_name(*version))
    return fail(feed_error(fmt::format("invalid version {}", quote_text(*version))));
  if (!is_allowed_installer_url(*url)) return fail(feed_error("only https addresses are installed from"));
  LauncherUpdate update;
  update.version = *version;
  update.url = *url;
  ORVANE_ASSIGN_OR_RETURN(update.signature, parse_minisign_signature(*signature));
  if (auto it = feed.find("size"); it != feed.end() && !it->is_null()) {
    // The sign is looked at only for a value not stored as unsigned, since a very large unsigned
    // one would turn negative when read as `int64_t`. So 12 passes, while -1 and 12.0 are refused.
    // A null size is treated like a missing one.
    if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
      return fail(feed_error("size must be a non-negative integer"));
    }
    update.size = it->get<std::uint64_t>();
  }
  // Compared last, so a malformed feed is an error even when it names an old version. With 0.2.0
  // offered, a running 0.2.0 or 0.3.0 gets an empty result.
  if (!is_newer_version(update.version, current_version)) return std::nullopt;
  return update;
}

Result<std::optional<LauncherUpdate>> check_launcher_feed(const HttpClient& client, const UpdaterSettings& settings) {
  std::optional<AppError> first;
  for (const auto& address : settings.endpoints) {
    auto answer = client.get(address, {}, std::chrono::seconds(8));
    AppError error;
    if (!answer) {
      error = AppError::make(codes::kHttpClient, fmt::format("{}: {}", address, answer.error().message));
    } else if (answer->status == 204) {
      // Tested ahead of the 2xx range because a 204 has no body to parse. It ends the search and
      // drops the failure of an earlier address.
      return std::nullopt;
    } else if (answer->status < 200 || answer->status > 299) {
      error =
          AppError::make(codes::kServerError, fmt::format("{}: HTTP {}", address, http_status_text(answer->status)));
    } else if (auto doc = parse_json_strict(answer->body); !doc) {
      error = feed_error(doc.error().message);
    } else if (auto update = read_launcher_feed(*doc, settings.current_version); !update) {
      error = update.error();
    } else {
      // Also taken when the feed is valid but holds nothing newer: `update` is then a success with
      // an empty optional, and later addresses are not asked.
      return update;
    }
    if (!first) first = error;
  }
  // Without a failure the loop runs to its end only when there are no addresses.
  if (!first) return std::nullopt;
  return fail(*first);
}

std::optional<std::string> trusted_comment_version(std::string_view comment) {
  constexpr std::string_view kKey = "version:";
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    const std::string_view token = comment.substr(i, end - i);
    // The key must start the token: "timestamp:1 version:0.2.0" gives "0.2.0", but
    // "myversion:0.2.0" gives nothing. A bare "version:" gives an empty string, which is not the
    // same as no version.
    if (token.starts_with(kKey)) return std::string(token.substr(kKey.size()));
    i = end;
  }
  return std::nullopt;
}

Status verify_launcher_package(const fs::path& package, const LauncherUpdate& update,
                               const std::vector<MinisignPublicKey>& keys) {
  // A size of 0 is still a given size and is compared; only a feed without one skips this step.
  if (update.size) {
    std::error_code ec;
    const auto size = fs::file_size(package, ec);
    if (ec) return fail(io_error("read " + path_text(package), ec));
    if (size != *update.size) {
      return fail(codes::kDigestMismatch,
                  fmt::format("the update package has {} bytes, the feed says {}", size, *update.size));
    }
  }
  ORVANE_ASSIGN_OR_RETURN(const std::string comment, verify_minisign_file(keys, package, update.signature));
  // Read from the comment that verification returned, not from `update.signature`, which is just
  // what the feed claimed.
  const auto named = trusted_comment_version(comment);
  // The signature alone proves who signed the package, not which release it is. A properly signed
  // 0.1.5 package offered as 0.2.0 passes the step above and is stopped here. The comparison is by
  // exact text.
  if (!named || *named != update.version) {
    return fail(codes::kBadRelease,
                fmt::format("update signature: the package is signed for version {}, the feed offers {}",
                            named ? quote_text(*named) : std::string("(none)"), update.version));
  }
  return {};
}

namespace {

class LinuxLauncherUpdater final : public LauncherUpdater {
 public:
  LinuxLauncherUpdater(UpdaterSettings settings, std::shared_ptr<JobService> service, AppState& state)
      : settings_(std::move(settings)), service_(std::move(service)), state_(state) {}

  Result<std::optional<LauncherUpdate>> check() override {
    ORVANE_ASSIGN_OR_RETURN(auto client, document_client(*service_));
    return check_launcher_feed(*client, settings_);
  }

  asio::awaitable<Result<fs::path>> download(const LauncherUpdate& update, Chunk chunk) override {
    const fs::path dir = service_->cache_dir / "launcher";
    // Both names lie in the same folder, so the later rename stays within one file system.
    const fs::path package = dir / fmt::format("orvane-{}-linux-{}.tar.gz", update.version, platform::os_arch().arch);
    const fs::path part = dir / fmt::format("orvane-{}.part", update.version);
    ORVANE_CO_ASSIGN_OR_RETURN(auto client, document_client(*service_));
    std::uint64_t last = 0;
    const std::optional<std::uint64_t> total = update.size;
    // Turns the running total into lengths: totals of 100 and 250 give chunks of 100 and 150. If
    // the next total is 40, the count begins again and the chunk is 40, so the chunks of a
    // restarted download can add up to more than `total`. `last` is held by reference and lives in
    // this coroutine's frame, so the transfer must end before the coroutine does.
    DownloadProgress progress = [&last, total, chunk](std::uint64_t done, std::uint64_t) {
      if (done < last) last = 0;  // the file started over
      const std::uint64_t length = done - last;
      last = done;
      if (chunk && length > 0) chunk(length, total);
    };
    auto control = std::make_shared<JobControl>();
    auto transfer = download_part(*service_->runtime, client, update.url, part, control,
                                  service_->timings().retry_delays, std::move(progress), update.size.value_or(0));
    ORVANE_CO_ASSIGN_OR_RETURN(const DownloadOutcome outcome, co_await std::move(transfer));
    if (outcome != DownloadOutcome::Completed)
      co_return fail(codes::kHttpClient, "the update package could not be downloaded");
    // The rename and the reading of the whole package block, so they run off the coroutine's
    // thread. The lambda holds copies of all it uses, the keys included, and depends on nothing in
    // this object.
    auto finishing = service_->runtime->spawn_blocking([part, package, update, keys = settings_.keys]() -> Status {
      std::error_code ec;
      fs::rename(part, package, ec);
      if (ec) return fail(io_error("replace " + path_text(package), ec));
      remove_part_files(part);
      auto checked = verify_launcher_package(package, update, keys);
      // A package that fails a check must not stay under its final name. The outcome of the
      // removal is ignored so that the caller gets the reason for the refusal.
      if (!checked) fs::remove(package, ec);
      return checked;
    });
    if (auto s = co_await std::move(finishing); !s) co_return fail(s.error());
    co_return package;
  }

  Status installable() override {
    // Makes the same layout test as `install`, so the answer here is the one the install would
    // give.
    ORVANE_TRY(installed_layout());
    return {};
  }

  Status install(const LauncherUpdate& update, const fs::path& package) override {
    ORVANE_ASSIGN_OR_RETURN(const platform::LauncherInstall layout, installed_layout());
    const fs::path exe = layout.version_dir / layout.program;
    // The helper runs from a copy, so nothing of an installed version is in use by it.
    const fs::path helper = package.parent_path() / "orvane-update-helper";
    std::error_code ec;
    // `copy_file` refuses an existing target by default, so a helper left by an earlier install
    // has to go first. If the removal fails, the copy reports it.
    fs::remove(helper, ec);
    fs::copy_file(exe, helper, ec);
    if (ec) return fail(io_error("create " + path_text(helper), ec));
    // Replaces the whole mode: the owner can run the helper, group and others get no access.
    fs::permissions(helper, fs::perms::owner_all, ec);
    UpdateHelperRequest request;
    request.package = package;
    request.root = layout.root;
    request.version = update.version;
    request.wait_pid = static_cast<int>(::getpid());
    request.program = layout.program.string();
    request.args = platform::process_arguments();
    // The first argument is the program's own name, which the request carries in `program`.
    // Erasing from an empty list would be undefined, hence the test.
    if (!request.args.empty()) request.args.erase(request.args.begin());
    return start_detached(helper, update_helper_arguments(request));
  }

  void restart() override {
    // The helper was given this process's id to wait for, so the process has to end either way.
    // Without a shell, or when it declines, `_Exit` ends it at once, with no destructors or exit
    // handlers run.
    if (state_.shell && state_.shell->request_exit(0)) return;
    std::_Exit(0);
  }

 private:
  // The per-user layout this program runs from; a launcher started from anywhere else (a build
  // folder) installs no update, since nothing would start the new version in its place.
  static Result<platform::LauncherInstall> installed_layout() {
    if (auto layout = platform::installed_launcher()) return *layout;
    return fail(codes::kSystem,
                "the launcher is not installed per user (no \"current\" link beside its version folder); "
                "install it from its package");
  }

  UpdaterSettings settings_;
  std::shared_ptr<JobService> service_;
  // Not owned: the state must outlive the updater. The job service is shared and stays alive with
  // it.
  AppState& state_;
};

}  // namespace

LauncherUpdaterFactory linux_launcher_updater_factory(UpdaterSettings settings) {
  // The settings are copied into each updater, so the factory can be called more than once.
  return [settings = std::move(settings)](AppState& state) -> Result<std::shared_ptr<LauncherUpdater>> {
    auto service = job_service(state);
    if (!service) return fail(codes::kSystem, "the updater needs the job service");
    return std::shared_ptr<LauncherUpdater>(
        std::make_shared<LinuxLauncherUpdater>(settings, std::move(service), state));
  };
}

}  // namespace orvane::jobs
