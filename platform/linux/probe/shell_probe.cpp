// A test program for the desktop shell, not part of the product: it opens the main window on
// the embedded interface and answers a few probe commands, so that an end-to-end test can drive
// the real shell through WebKitWebDriver ("--automation") and check the bridge, the events and
// the navigation policy. Answers come from other threads on purpose.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_context.h"
#include "platform/linux/gtk_shell.h"

namespace {

using orvane::platform::gtk::GtkShell;
using orvane::platform::gtk::Invocation;

// Threads started by the handler, joined once the main loop has ended.
struct Workers {
  // Guards the list, so threads may be added from any thread.
  std::mutex mutex;
  std::vector<std::thread> threads;

  template <class F>
  void start(F fn) {
    std::lock_guard lock(mutex);
    threads.emplace_back(std::move(fn));
  }
  // Holds the lock while it waits, so a worker must not call start itself: it would block on the
  // mutex while this waits for it. The list is emptied afterwards, which makes a second call
  // harmless.
  void join_all() {
    std::lock_guard lock(mutex);
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// One colour all over, four bytes per pixel row by row: size 32 gives 32 * 32 * 4 = 4096 bytes.
orvane::platform::RgbaImage square(int size, std::array<std::uint8_t, 4> rgba) {
  orvane::platform::RgbaImage image{size, size, {}};
  for (int i = 0; i < size * size; ++i) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  return image;
}

orvane::platform::TrayMenuItem item(std::string id, std::string label) {
  orvane::platform::TrayMenuItem i;
  i.id = std::move(id);
  i.label = std::move(label);
  return i;
}

// Gathers what the shell tells about one window. A fact that the shell cannot give is left out of
// the object instead of being set to null, except for the address, whose error text is kept under
// its own key. This lets the same function describe a window that does not exist.
nlohmann::json window_facts(GtkShell& shell, const std::string& label) {
  nlohmann::json facts = nlohmann::json::object();
  facts["exists"] = shell.window_exists(label);
  if (auto v = shell.is_visible(label)) facts["visible"] = *v;
  if (auto f = shell.is_focused(label)) facts["focused"] = *f;
  if (auto size = shell.inner_size(label)) facts["innerSize"] = {size->first, size->second};
  if (auto scale = shell.scale_factor(label)) facts["scale"] = *scale;
  if (auto m = shell.monitor_of(label)) facts["monitor"] = {m->x, m->y, m->width, m->height};
  if (auto url = shell.window_url(label))
    facts["url"] = *url;
  else
    facts["urlError"] = url.error().display();
  return facts;
}

const char* event_name(orvane::platform::WindowEvent event) {
  using orvane::platform::WindowEvent;
  switch (event) {
    case WindowEvent::close_requested:
      return "close_requested";
    case WindowEvent::resized:
      return "resized";
    case WindowEvent::focus_gained:
      return "focus_gained";
    case WindowEvent::focus_lost:
      return "focus_lost";
    case WindowEvent::moved:
      return "moved";
    case WindowEvent::destroyed:
      return "destroyed";
    case WindowEvent::other:
      return "other";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new one is added.
  return "?";
}

// Events of the main window, in order; main thread only.
std::vector<std::string> g_main_events;

// Picks the answer by command name. Quick answers are given at once on the calling thread; the
// others move the invocation into a worker, which then owns the reply. The workers hold the shell
// by reference, so it has to outlive them, and main joins them before it returns.
void handle(GtkShell& shell, Workers& workers, Invocation inv) {
  const std::string& command = inv.command;
  if (command == "platform_settings_get") {
    // resolve takes finished JSON text, while resolve_value takes a value to be turned into JSON.
    inv.reply.resolve("{}");
  } else if (command == "platform_probe_events") {
    inv.reply.resolve_value(g_main_events);
    // Emptied after the answer, so each request gets only the events since the one before.
    g_main_events.clear();
  } else if (command == "platform_probe_window_ops") {
    // The lambda is mutable because the reply is used through the captured invocation, which would
    // otherwise be const.
    workers.start([&shell, inv = std::move(inv)]() mutable {
      nlohmann::json out;
      out["hide"] = static_cast<bool>(shell.hide("main"));
      // An unanswered question counts as the wrong result: true after hiding, false after showing.
      // A failed query thus cannot look like success.
      out["visibleAfterHide"] = shell.is_visible("main").value_or(true);
      out["show"] = static_cast<bool>(shell.show("main"));
      out["visibleAfterShow"] = shell.is_visible("main").value_or(false);
      out["unminimize"] = static_cast<bool>(shell.unminimize("main"));
      out["focus"] = static_cast<bool>(shell.focus("main"));
      out["move"] = static_cast<bool>(shell.move_to("main", 120, 60));
      inv.reply.resolve_value(out);
    });
  } else if (command == "platform_probe_pick_on_main") {
    // Called right here and not on a worker, unlike the other shell calls of this function, to see
    // how the picker answers on the main thread.
    auto picked = shell.pick_folder(std::nullopt);
    inv.reply.resolve_value(picked ? nlohmann::json("picked") : nlohmann::json(picked.error().display()));
  } else if (command == "platform_probe_echo") {
    workers.start([inv = std::move(inv)]() mutable {
      inv.reply.resolve_value(nlohmann::json{{"window", inv.window_label}, {"args", inv.args}});
    });
  } else if (command == "platform_probe_emit") {
    workers.start([&shell, inv = std::move(inv)]() mutable {
      // Without an event name the empty string is sent, and without a payload the JSON text null.
      shell.emit_to_pages(inv.args.value("event", std::string()), inv.args.value("payload", nlohmann::json()).dump());
      inv.reply.resolve("null");
    });
  } else if (command == "platform_probe_state") {
    workers.start([&shell, inv = std::move(inv)]() mutable {
      nlohmann::json state;
      state["main"] = window_facts(shell, "main");
      state["missing"] = window_facts(shell, "no-such-window");
      if (auto m = shell.primary_monitor()) state["primary"] = {m->x, m->y, m->width, m->height};
      // The refusals below are wanted results: the error text goes into the answer so that the
      // test can compare it.
      auto refused = shell.show("no-such-window");
      state["showMissing"] = refused ? "ok" : refused.error().display();
      // The label is already taken by the window that main opened, so this asks for a second one
      // of the same name.
      auto pick = shell.create_window({.label = "main", .title = "again", .url = "orvane-ui://app/index.html"});
      state["createTwice"] = pick ? "ok" : pick.error().display();
      auto opened = shell.open_uri("orvane-no-such-scheme:probe");
      state["openUnknown"] = opened ? "ok" : opened.error().code;
      inv.reply.resolve_value(state);
    });
  } else if (command == "platform_probe_hash") {
    workers.start([&shell, inv = std::move(inv)]() mutable {
      const std::string route = inv.args.value("route", std::string("/"));
      // Dumping the route as JSON gives a quoted and escaped script literal: /updates becomes
      // window.location.hash = "#/updates"; and a quote inside the route cannot end the string
      // early.
      auto done = shell.eval_script("main", "window.location.hash = " + nlohmann::json("#" + route).dump() + ";");
      if (done)
        inv.reply.resolve("null");
      else
        inv.reply.reject(nlohmann::json(done.error().display()).dump());
    });
  } else if (command == "platform_probe_tray") {
    workers.start([&shell, inv = std::move(inv)]() mutable {
      const auto text = [](const orvane::Status& s) { return s ? std::string("ok") : s.error().display(); };
      orvane::platform::TraySpec spec;
      spec.id = "orvane-tray";
      spec.icon = square(32, {0x1f, 0x6f, 0xeb, 0xff});
      spec.tooltip = "orvane";
      auto quit = item("quit", "Quit");
      quit.enabled = false;
      auto pause = item("pause", "Pause");
      pause.checked = false;
      auto more = item("", "More");
      // The item is copied into the submenu, so quit has to be disabled before this point.
      more.submenu = {quit};
      orvane::platform::TrayMenuItem separator;
      separator.separator = true;
      spec.menu = {item("open", "Open"), separator, pause, more};
      nlohmann::json out;
      out["create"] = text(shell.create_tray(spec));
      // The same spec again, to record the answer for an id that is already in use.
      out["createTwice"] = text(shell.create_tray(spec));
      out["icon"] = text(shell.set_tray_icon("orvane-tray", square(24, {0xff, 0x00, 0x00, 0xff})));
      // Too little data on purpose: 4 by 4 pixels at four bytes each need 64 bytes, and three are
      // given.
      out["badIcon"] = text(shell.set_tray_icon("orvane-tray", orvane::platform::RgbaImage{4, 4, {1, 2, 3}}));
      out["tooltip"] = text(shell.set_tray_tooltip("orvane-tray", "orvane: 2 updates"));
      out["menu"] = text(shell.set_tray_menu("orvane-tray", {item("open", "Open")}));
      out["hide"] = text(shell.set_tray_visible("orvane-tray", false));
      // No tray was created under this id, so the answer shows how an unknown one is treated.
      out["missing"] = text(shell.set_tray_visible("no-such-tray", true));
      inv.reply.resolve_value(out);
    });
  } else if (command == "platform_probe_hotkey") {
    workers.start([&shell, inv = std::move(inv)]() mutable {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& combo : inv.args.value("combos", std::vector<std::string>())) {
        // The combos are tried one after another with no release in between; the single unregister
        // call comes after the loop.
        const auto outcome = shell.register_hotkey(combo, [] {});
        out.push_back({{"combo", combo}, {"registered", outcome.registered}, {"conflict", outcome.conflict}});
      }
      shell.unregister_hotkey();
      inv.reply.resolve_value(out);
    });
  } else if (command == "platform_probe_drop") {
    // The invocation is destroyed on the worker without an answer, which shows what the page gets
    // when a command drops its reply.
    workers.start([inv = std::move(inv)]() mutable { (void)inv; });
  } else if (command == "platform_probe_bad_answer") {
    // Deliberately broken JSON, to see what becomes of an answer that cannot be parsed.
    inv.reply.resolve("{not json");
  } else if (command == "platform_probe_twice") {
    // Answers three times, with the last one a rejection, to show how replies after the first are
    // handled.
    workers.start([inv = std::move(inv)]() mutable {
      inv.reply.resolve("1");
      inv.reply.resolve("2");
      inv.reply.reject("\"late\"");
    });
  } else {
    inv.reply.reject_with_text("Command " + command + " not found");
  }
}

// Restarts once and checks the new process: it must get the same arguments and none of the
// old one's descriptors, and an exit request must end it with the code asked for (7).
int restart_check(GtkShell& shell) {
  // The variable tells the two runs apart: it is absent in the first process and handed on through
  // the environment to the restarted one. Exit codes name the step that failed: 3 no pipe, 4 no
  // restart requested, 5 the restart call came back, 6 the descriptor is still open; 7 is the
  // pass.
  const char* generation = std::getenv("ORVANE_PROBE_GENERATION");
  if (generation == nullptr) {
    ::setenv("ORVANE_PROBE_GENERATION", "1", 1);
    int fds[2];
    if (::pipe(fds) != 0) return 3;  // no O_CLOEXEC: the restart has to close them itself
    ::setenv("ORVANE_PROBE_FD", std::to_string(fds[0]).c_str(), 1);
    // Asked from another thread, as the main one is about to be held by run.
    std::thread([&shell] { shell.request_restart(); }).detach();
    shell.run();
    if (!shell.restart_requested()) return 4;
    // Getting past this call at all means that the process was not replaced, so both outcomes end
    // in code 5.
    auto failed = shell.exec_restart();
    std::fprintf(stderr, "shell_probe: %s\n", failed ? "restart returned" : failed.error().display().c_str());
    return 5;
  }
  const char* fd_text = std::getenv("ORVANE_PROBE_FD");
  // F_GETFD fails with EBADF only when the number is not open in this process. A missing variable
  // counts as not closed, so the check cannot pass by accident.
  const bool fd_closed = fd_text != nullptr && ::fcntl(std::atoi(fd_text), F_GETFD) == -1 && errno == EBADF;
  std::thread([&shell, fd_closed] { shell.request_exit(fd_closed ? 7 : 6); }).detach();
  return shell.run();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (auto ready = orvane::platform::gtk::init_gtk(); !ready) {
    std::fprintf(stderr, "shell_probe: %s\n", ready.error().display().c_str());
    return 2;
  }
  const auto context = orvane::config::build_configuration();
  auto options = orvane::platform::gtk::GtkShellOptions::from_context(context, args);
  options.console_to_stdout = true;
  auto made = GtkShell::create(std::move(options));
  if (!made) {
    std::fprintf(stderr, "shell_probe: %s\n", made.error().display().c_str());
    return 2;
  }
  GtkShell& shell = **made;
  // Branches off before a handler or window is set up, since the restart check needs only the main
  // loop.
  if (args.size() > 1 && args[1] == "--restart-check") return restart_check(shell);
  Workers workers;
  // Set before the window is created, so the page finds a handler for its first command.
  shell.set_invoke_handler([&](Invocation inv) { handle(shell, workers, std::move(inv)); });

  auto spec = orvane::platform::gtk::window_spec_from_config(context.main_window());
  spec.visible = true;
  if (auto created = shell.create_window(spec); !created) {
    std::fprintf(stderr, "shell_probe: %s\n", created.error().display().c_str());
    return 2;
  }
  shell.set_window_handler("main", [&](orvane::platform::WindowEvent event) {
    // Recorded before the exit request below, so the close event is in the list too.
    g_main_events.push_back(event_name(event));
    if (event == orvane::platform::WindowEvent::close_requested) shell.request_exit(0);
  });
  const int code = shell.run();
  // Needed before workers goes out of scope: destroying a thread that is still joinable ends the
  // program through std::terminate.
  workers.join_all();
  return code;
}
