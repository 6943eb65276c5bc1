/*
 * Runs the relay and its answering command on a real runtime and checks that an answer reaches
 * exactly the relay it names. A test starts a relay as a task, reads the request id from the
 * recorded event, answers under that id and then waits for the task's result. The state's table of
 * waiting requests ties the two calls together, so the tests also check that it is empty once no
 * relay waits.
 */
#include "link/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/test_support.h"

namespace orvane::link {
namespace {

using nlohmann::json;
using testing::eventually;

class RelayTest : public ::testing::Test {
 protected:
  JoinHandle<std::optional<AppRequestResponse>> relay(std::string app, std::chrono::milliseconds deadline) {
    // The task refers to the fixture's state, so a test must wait for each relay it starts before
    // the fixture goes.
    return f.runtime->spawn(relay_app_request(*f.state, std::move(app), "token.get", deadline));
  }
  // The request id of the n-th event shown to the interface (waits for it).
  std::string shown_id(std::size_t n) {
    // `n` counts from zero, so shown_id(0) needs one event. If it does not come, at() below throws
    // instead of reading past the end.
    EXPECT_TRUE(eventually([&] { return f.emitter->recorder.payloads("platform://app-request").size() > n; }));
    return f.emitter->recorder.payloads("platform://app-request").at(n)["requestId"];
  }
  Result<json> respond(std::string id, AppRequestResponse r) {
    return f.runtime->block_on(platform_respond_app_request(*f.state, std::move(id), std::move(r)));
  }
  bool table_empty() { return f.state->pending_app_requests.load()->empty(); }

  testing::StateFixture f;
  const AppError no_longer_waiting = AppError::make("E-GATE-010", "the app request is no longer waiting (3 s timeout)");
};

TEST_F(RelayTest, AnAnswerInTimeReachesTheRelayOnce) {
  auto waiting = relay("kestro", std::chrono::seconds(30));
  std::string id = shown_id(0);
  EXPECT_THAT(id,
              ::testing::MatchesRegex("kestro-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(f.emitter->recorder.payloads("platform://app-request")[0],
            (json{{"appId", "kestro"}, {"kind", "token.get"}, {"requestId", id}}));
  EXPECT_FALSE(table_empty());

  AppRequestResponse granted{true, json{{"token", "t0k"}}, std::nullopt};
  EXPECT_EQ(respond(id, granted), json(nullptr));
  EXPECT_EQ(waiting.wait(), granted);
  // The first answer ended the wait, so the same id now finds no relay.
  EXPECT_EQ(respond(id, granted), std::unexpected(no_longer_waiting));
  EXPECT_TRUE(table_empty());
}

TEST_F(RelayTest, AnAnswerAfterTheDeadlineFindsNobody) {
  auto waiting = relay("", std::chrono::milliseconds(20));
  std::string id = shown_id(0);
  EXPECT_EQ(id.front(), '-');  // an application without a name
  EXPECT_EQ(waiting.wait(), std::nullopt);
  EXPECT_TRUE(table_empty());
  EXPECT_EQ(respond(id, AppRequestResponse{true, nullptr, std::nullopt}), std::unexpected(no_longer_waiting));
  EXPECT_EQ(respond("never-issued", AppRequestResponse{}), std::unexpected(no_longer_waiting));
}

TEST_F(RelayTest, ManyRelaysWaitSideBySideUnderTheirOwnIds) {
  std::vector<JoinHandle<std::optional<AppRequestResponse>>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(relay("app" + std::to_string(i), std::chrono::seconds(30)));
  // Eight tasks may show their events in any order, so ids are looked up by application and not by
  // position.
  std::map<std::string, std::string> id_of_app;
  for (std::size_t n = 0; n < waiting.size(); ++n) shown_id(n);
  for (const auto& p : f.emitter->recorder.payloads("platform://app-request")) id_of_app[p["appId"]] = p["requestId"];
  // Answered in reverse of the starting order, each with its application's name as error code, so
  // a mixed-up answer would show.
  for (int i = 7; i >= 0; --i) {
    std::string app = "app" + std::to_string(i);
    EXPECT_EQ(respond(id_of_app[app], AppRequestResponse{false, nullptr, app}), json(nullptr));
  }
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(waiting[static_cast<std::size_t>(i)].wait()->errorCode, "app" + std::to_string(i));
  EXPECT_TRUE(table_empty());
}

TEST(AppRequestResponseTest, ReadsTheInterfacesAnswer) {
  auto read = [](const char* text) { return json::parse(text).get<AppRequestResponse>(); };
  EXPECT_EQ(read(R"({"ok":true,"data":{"token":"x"},"extra":1})"),
            (AppRequestResponse{true, json{{"token", "x"}}, std::nullopt}));
  EXPECT_EQ(read(R"({"ok":false,"errorCode":"NOT_SIGNED_IN"})"), (AppRequestResponse{false, nullptr, "NOT_SIGNED_IN"}));
  EXPECT_EQ(read(R"({"ok":false,"errorCode":null})"), (AppRequestResponse{false, nullptr, std::nullopt}));
  // In turn: no "ok", an "ok" of the wrong kind, an "errorCode" of the wrong kind, and two values
  // that are not objects.
  for (const char* bad : {R"({"data":1})", R"({"ok":"yes"})", R"({"ok":true,"errorCode":5})", "[true]", "null"}) {
    EXPECT_THROW(read(bad), nlohmann::json::exception) << bad;
  }
  EXPECT_EQ(json(AppRequestResponse{false, nullptr, "E"}), json::parse(R"({"ok":false,"data":null,"errorCode":"E"})"));
}

}  // namespace
}  // namespace orvane::link
