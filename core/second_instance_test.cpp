/*
 * Feeds argument lists and links to a real AppState and checks the stored values, the emitted
 * events and how often the window was shown. A recording emitter and a counting hook stand at the
 * edges, so no window is needed. Each table case gets a new Fixture, which keeps events and counts
 * from leaking into the next. The summary for the second launch's user is checked against the same
 * cases, so the two cannot drift apart unnoticed.
 */
#include "core/second_instance.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"

namespace orvane {
namespace {

using nlohmann::json;

// The emitter and the counter are shared pointers because the state's dependencies hold them too,
// while the test keeps reading them through the fixture.
struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<std::atomic<int>> shows = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<AppState> state;

  Fixture() {
    AppStateDeps deps;
    deps.emitter = events;
    // The hook captures its own copy of the counter pointer, not the fixture. It also checks that
    // no route is passed, since these hand-offs only bring the window forward.
    deps.shell_hooks.show_main_window = [shows = shows](std::optional<std::string> route) {
      EXPECT_FALSE(route.has_value());
      ++*shows;
    };
    state = std::make_unique<AppState>(DataDirs{dir / "local", dir / "machine"}, deps);
  }
};

// Poisons a guarded value the way a holder that throws does.
template <class T>
void poison(Guarded<T>& g) {
  // The lock holder is destroyed while the exception unwinds the block, and that is what marks the
  // value as poisoned. The final assertion makes sure the setup worked before a test relies on it.
  try {
    auto held = g.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(g.poisoned());
}

TEST(SecondInstance, ArgumentListsDecideEventsLinksAndTheWindow) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> links;       // "platform://deep-link" urls, in order
    std::optional<std::string> open_app;  // "platform://tray-action" appId
    // Each link shows the window once, and the list adds one more unless it asks for the
    // background or opens an app. Two links alone give 3; one link with "--background" gives 1.
    int shows;                            // main window brought forward
  };
  const Case cases[] = {
      {"no arguments", {}, {}, std::nullopt, 1},
      {"background", {"--background"}, {}, std::nullopt, 0},
      {"from an app", {"--from-app=kestro"}, {}, std::nullopt, 0},
      {"background with more after it is not background", {"--background2"}, {}, std::nullopt, 1},
      {"open app", {"--open-app=kestro"}, {}, "kestro", 0},
      {"open app with nothing after it", {"--open-app="}, {}, "", 0},
      {"open app in the background", {"--background", "--open-app=x"}, {}, "x", 0},
      {"only the first open app", {"--open-app=a", "--open-app=b"}, {}, "a", 0},
      // A link is handled once (one event) and brings the window forward; the list does too.
      {"deep link", {"orvane://auth?code=1"}, {"orvane://auth?code=1"}, std::nullopt, 2},
      {"deep link in the background still shows", {"--background", "orvane://x"}, {"orvane://x"}, std::nullopt, 1},
      {"bare scheme is a link", {"orvane://"}, {"orvane://"}, std::nullopt, 2},
      {"not links", {"ORVANE://x", "orvane:/x", "orvane:x", " orvane://x"}, {}, std::nullopt, 1},
      {"two links", {"orvane://a", "orvane://b"}, {"orvane://a", "orvane://b"}, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    Fixture f;
    handle_second_instance(*f.state, c.args);

    EXPECT_EQ(f.state->forwarded_args.load(), c.args) << c.what;
    const auto forwarded = f.events->payloads("platform://single-instance-args");
    // The size is asserted before the first payload is read, so a missing event ends the test
    // instead of indexing an empty list.
    ASSERT_EQ(forwarded.size(), 1u) << c.what;
    EXPECT_EQ(forwarded[0], (json{{"args", c.args}})) << c.what;

    std::vector<std::string> links;
    for (const auto& p : f.events->payloads("platform://deep-link")) links.push_back(p.at("url").get<std::string>());
    EXPECT_EQ(links, c.links) << c.what;
    EXPECT_EQ(f.state->pending_deep_link.load().value(),
              c.links.empty() ? std::nullopt : std::optional<std::string>(c.links.back()))
        << c.what;

    const auto actions = f.events->payloads("platform://tray-action");
    if (c.open_app) {
      ASSERT_EQ(actions.size(), 1u) << c.what;
      EXPECT_EQ(actions[0], (json{{"action", "open-app"}, {"appId", *c.open_app}})) << c.what;
    } else {
      EXPECT_TRUE(actions.empty()) << c.what;
    }
    EXPECT_EQ(f.shows->load(), c.shows) << c.what;

    // What the second launch tells its user matches what the running launcher did.
    const std::string summary = hand_off_summary(c.args);
    // Shows are tested before the app id, in the order hand_off_summary uses: a window that came
    // forward decides the text.
    if (c.shows > 0) {
      EXPECT_EQ(summary, "the running launcher was brought to the front") << c.what;
    } else if (c.open_app) {
      EXPECT_EQ(summary, "the running launcher was asked to open " + *c.open_app) << c.what;
    } else {
      EXPECT_EQ(summary, "the arguments were handed to the running launcher") << c.what;
    }
  }
}

TEST(SecondInstance, EventsComeInOrderArgumentsThenLinks) {
  Fixture f;
  // The link stands first and the app request second, so all three kinds of event come from one
  // call and their order can be compared.
  handle_second_instance(*f.state, {"orvane://x", "--open-app=a"});
  const auto events = f.events->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "platform://single-instance-args");
  EXPECT_EQ(events[1].name, "platform://deep-link");
  EXPECT_EQ(events[2].name, "platform://tray-action");
}

TEST(SecondInstance, BrokenLocksSkipOnlyTheirStore) {
  Fixture f;
  poison(f.state->forwarded_args);
  poison(f.state->pending_deep_link);
  handle_second_instance(*f.state, {"orvane://x"});
  EXPECT_EQ(f.events->payloads("platform://single-instance-args").size(), 1u);
  EXPECT_EQ(f.events->payloads("platform://deep-link").size(), 1u);
  // One show comes from the link and one from the list: neither failed store may stop the steps
  // after it.
  EXPECT_EQ(f.shows->load(), 2);
}

TEST(DeepLink, OnlyLinksOfTheSchemeAreTaken) {
  struct Case {
    std::string url;
    bool taken;
  };
  const Case cases[] = {
      {"orvane://launch/kestro", true},
      {"orvane://", true},
      {"orvane:/", false},
      {"Orvane://x", false},
      {"https://x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // An earlier link is stored first, so a refused text can be seen to leave it untouched, while
    // an accepted one replaces it.
    f.state->pending_deep_link.store("orvane://earlier");
    handle_deep_link(*f.state, c.url);
    EXPECT_EQ(f.events->payloads("platform://deep-link").size(), c.taken ? 1u : 0u) << c.url;
    EXPECT_EQ(*f.state->pending_deep_link.load(), c.taken ? c.url : "orvane://earlier") << c.url;
    EXPECT_EQ(f.shows->load(), c.taken ? 1 : 0) << c.url;
  }
}

}  // namespace
}  // namespace orvane
